#include <gtest/gtest.h>

#include "support/fixtures.h"
#include "support/run_program.h"

using zvtest::run_vesklar;
using zvtest::run_zorvan;

TEST(Startup, BothProgramsRun) {
    auto z = run_zorvan({});
    EXPECT_EQ(z.exit_code, 1);
    auto v = run_vesklar({});
    EXPECT_EQ(v.exit_code, 1);
}

// The prober links libavformat, libavcodec and libavutil only; the other
// three are opened when a run prints or uses something of theirs. The
// loader's own trace (LD_DEBUG=files) shows which files a run opened.
TEST(Startup, ProberLoadsTheOtherLibrariesOnlyWhenNeeded) {
    const std::string input = zvtest::fixture("h264_aac.mp4");
    const struct {
        std::vector<std::string> args;
        bool filter, scale;
    } cases[] = {
        {{"-hide_banner", "-show_format", "-show_streams", input}, false, false},
        {{"-v", "error", "-of", "json", "-show_packets", input}, false, false},
        {{"-show_format", input}, true, true},  // the banner lists every library
        {{"-hide_banner", "-show_library_versions"}, true, true},
        {{"-hide_banner", "-filters"}, true, true},  // libavfilter needs libswscale
        {{"-hide_banner", "-pix_fmts"}, false, true},
        {{"-hide_banner", "-sws_flags", "bicubic", "-show_format", input}, false, true},
    };
    zvtest::RunOptions opts;
    opts.env["LD_DEBUG"] = "files";
    for (const auto& c : cases) {
        const zvtest::RunResult r = run_vesklar(c.args, opts);
        std::string what;
        for (const std::string& a : c.args)
            what += a + " ";
        EXPECT_EQ(r.exit_code, 0) << what;
        EXPECT_EQ(r.err.find("file=libavfilter.so") != std::string::npos, c.filter) << what;
        EXPECT_EQ(r.err.find("file=libswscale.so") != std::string::npos, c.scale) << what;
    }
}
