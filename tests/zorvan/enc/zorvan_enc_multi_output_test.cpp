// A small transcode run in process, so the thread sanitizer sees every
// stage at once: one complex graph split to two encoded outputs, and a
// loopback decoder reading one encoder's packets back into another graph.
// The codecs run without threads of their own: libavcodec's frame threads
// hand buffers over with atomics the sanitizer cannot see (it is not built
// with it), which would be reported as races that are not ours.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/run_program.h"
#include "zvtools/zorvan/main/zorvan_main.h"

// The media libraries are not built with the thread sanitizer either: it
// cannot see their atomic reference counts of shared buffers (nor the
// filter library's own hand-overs), so frees after the last unref in another
// thread look like races.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
    return "race:av_buffer_unref\nrace:av_buffer_pool_uninit\nrace:libavfilter.so\n";
}
#endif

namespace {

int run(std::vector<std::string> args) {
    args.insert(args.begin(), {"zorvan", "-hide_banner", "-nostdin", "-v", "error", "-y"});
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return zv::zorvan_main(static_cast<int>(args.size()), argv.data());
}

TEST(EncoderMultiOutput, TwoOutputsAndALoopbackDecoderInOneRun) {
    const std::string dir = zvtest::temp_dir();
    EXPECT_EQ(run({"-filter_complex", "testsrc2=d=1:s=96x64:r=25,split[v1][v2];sine=d=1,asplit[a1][a2]",
                   "-map", "[v1]", "-map", "[a1]", "-c:v", "mpeg4", "-threads", "1", "-c:a", "mp2", dir + "/one.nut",
                   "-map", "[v2]", "-map", "[a2]", "-c:v", "rawvideo", "-c:a", "pcm_s16le",
                   dir + "/two.mkv", "-dec", "1:0", "-filter_complex", "[dec:0]scale=48:32[s]",
                   "-map", "[s]", "-c:v", "rawvideo", "-f", "framecrc", dir + "/three.crc"}),
              0);
    for (const char* name : {"/one.nut", "/two.mkv", "/three.crc"}) {
        std::error_code ec;
        EXPECT_GT(std::filesystem::file_size(dir + name, ec), 0u) << name;
    }
}

}  // namespace
