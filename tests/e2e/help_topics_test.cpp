// Banner, version and help through both programs.
// GCC 12 reports a false maybe-uninitialized inside <regex> when built with
// the sanitizers; the pragma must precede the include.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <gtest/gtest.h>

#include <regex>

#include "support/run_program.h"

namespace {

using zvtest::RunResult;

// Starts the transcoder and the prober as child processes and checks what a user sees of the
// version, banner, licence and help output. Each test goes through run, then judges the exit
// status and the captured standard output and standard error separately, since the banner goes to
// standard error and the requested page to standard output. Most checks compare a prefix or look
// for a row with its newlines, so text that varies with the build can follow. The help pages are
// cut into headed blocks by section, which lets a test tell where a row was printed and not merely
// that it was.
bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }
bool starts_with(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

// Picks the program by flag and takes ZVREPORT out of its environment. With the variable inherited
// from the caller, a run would write a report and announce it on standard error, which would break
// the checks that expect that stream to be empty.
RunResult run(bool prober, const std::vector<std::string>& args) {
    zvtest::RunOptions opts;
    opts.unset_env = {"ZVREPORT"};
    return prober ? zvtest::run_vesklar(args, opts) : zvtest::run_zorvan(args, opts);
}

// regex_match has to consume the whole of standard output, so an extra line anywhere fails the
// test. Build text and version numbers are left open, but exactly six library lines must follow
// the configuration.
TEST(HelpE2E, VersionPrintsProgramLibrariesAndNoBanner) {
    for (bool prober : {false, true}) {
        RunResult r = run(prober, {"-version"});
        EXPECT_EQ(r.exit_code, 0);
        std::string name = prober ? "vesklar" : "zorvan";
        const std::regex want(name +
                              " version 7\\.1\\.5\nbuilt with [^\n]+\nconfiguration: --[^\n]*\n"
                              "(lib(avutil|avcodec|avformat|avfilter|swscale|swresample) +[ 0-9.]+ / [ 0-9.]+\n){6}");
        EXPECT_TRUE(std::regex_match(r.out, want)) << r.out;
        EXPECT_FALSE(contains(r.err, "version 7.1.5")) << "no banner with -version: " << r.err;
    }
}

TEST(HelpE2E, BannerOnStandardErrorUnlessHidden) {
    RunResult shown = run(false, {"-L"});
    EXPECT_EQ(shown.exit_code, 0);
    EXPECT_TRUE(starts_with(shown.err, "zorvan version 7.1.5\n  built with ")) << shown.err;
    // The numbers are padded to fixed columns, which is why 39 appears with a blank before it. The
    // comparison stops at the slash.
    EXPECT_TRUE(contains(shown.err, "\n  libavutil      59. 39.100 / ")) << shown.err;
    EXPECT_TRUE(starts_with(shown.out, "zorvan is free software;"));

    for (bool prober : {false, true}) {
        RunResult hidden = run(prober, {"-hide_banner", "-L"});
        EXPECT_EQ(hidden.exit_code, 0);
        EXPECT_EQ(hidden.err, "");
        // Here the switch comes after the option that prints, so the banner has to be suppressed
        // before the options are carried out in order.
        RunResult late = run(prober, {"-L", "-hide_banner"});
        EXPECT_EQ(late.err, "") << "the banner switch is found anywhere on the line";
    }
}

TEST(HelpE2E, DefaultPageSectionsByMode) {
    static const char* const kBasic[] = {
        "Print help / information / capabilities:",
        "Global options (affect whole program instead of just one file):",
        "Per-file options (input and output):",
        "Per-stream options:",
        "Video options:",
        "Audio options:",
        "Subtitle options:",
    };
    // These headings must be absent from the basic page and present in the long one.
    static const char* const kAdvancedOnly[] = {
        "Advanced information / capabilities:",
        "Advanced global options:",
        "Advanced per-file options (input-only):",
        "Advanced per-file options (output-only):",
        "Advanced Video options:",
        "Advanced Audio options:",
        "Data stream options:",
    };
    // The three pages are kept side by side because the later checks compare them with each other.
    RunResult basic = run(false, {"-hide_banner", "-h"});
    RunResult lng = run(false, {"-hide_banner", "-h", "long"});
    RunResult full = run(false, {"-hide_banner", "-h", "full"});
    for (const RunResult* r : {&basic, &lng, &full}) {
        EXPECT_EQ(r->exit_code, 0);
        EXPECT_TRUE(starts_with(r->out, "Universal media converter\n"
                                        "usage: zorvan [options] [[infile options] -i infile]... "
                                        "{[outfile options] outfile}...\n\nGetting help:\n"
                                        "    -h      -- print basic options\n"))
            << r->out.substr(0, 300);
        EXPECT_TRUE(contains(r->out, "    See man zorvan for detailed description of the options.\n\n"
                                     "Per-stream options can be followed by :<stream_spec> to apply"));
        // Tracks where the previous heading was found, so each one must lie further down the page
        // than the last.
        size_t pos = 0;
        for (const char* h : kBasic) {
            // The newlines on both sides demand a whole line. Without them "Video options:" would
            // also be found inside "Advanced Video options:".
            size_t at = r->out.find(std::string("\n") + h + "\n");
            // This check can't be dropped in favour of the next one: npos is the largest size_t,
            // so a missing heading would pass the greater-than test.
            EXPECT_NE(at, std::string::npos) << h;
            EXPECT_GT(at, pos) << "sections in order: " << h;
            pos = at;
        }
    }
    for (const char* h : kAdvancedOnly) {
        EXPECT_FALSE(contains(basic.out, std::string("\n") + h + "\n")) << h;
        EXPECT_TRUE(contains(lng.out, std::string("\n") + h + "\n")) << h;
    }
    // Rows: "-%-17s  %s".
    EXPECT_TRUE(contains(basic.out, "\n-h <topic>          show help\n"));
    // The name is padded to 17 columns and two blanks follow: "version" has 7 letters, so 10
    // blanks of padding and the 2 fixed ones make 12.
    EXPECT_TRUE(contains(basic.out, "\n-version            show version\n"));
    EXPECT_FALSE(contains(basic.out, "\n-codecs ")) << "advanced rows only in long mode";
    EXPECT_TRUE(contains(lng.out, "\n-codecs             show available codecs\n"));
    EXPECT_TRUE(contains(lng.out, "\n-hwaccels           show available HW acceleration methods\n"));
    // The library option tables belong to the full page alone; the long page stops at the
    // program's own options.
    EXPECT_FALSE(contains(lng.out, "AVCodecContext AVOptions:"));
    EXPECT_TRUE(contains(full.out, "\nAVCodecContext AVOptions:\n"));
    EXPECT_TRUE(contains(full.out, "\nAVFormatContext AVOptions:\n"));
    EXPECT_TRUE(contains(full.out, "\nSWScaler AVOptions:\n"));
    EXPECT_TRUE(contains(full.out, "\nSWResampler AVOptions:\n"));
    EXPECT_TRUE(contains(full.out, "\nAVFilter AVOptions:\n"));
    EXPECT_TRUE(contains(full.out, "\nscale AVOptions:\n")) << "filter classes follow their parent";
    EXPECT_TRUE(contains(full.out, "\nh264_metadata_bsf AVOptions:\n")) << "bitstream-filter classes come last";
    // A missing right-hand heading would give npos and satisfy the comparison, so the order checks
    // rely on the presence checks above them.
    EXPECT_LT(full.out.find("\nAVCodecContext AVOptions:\n"), full.out.find("\nAVFormatContext AVOptions:\n"));
    EXPECT_LT(full.out.find("\nAVFilter AVOptions:\n"), full.out.find("\nh264_metadata_bsf AVOptions:\n"));

    RunResult unknown = run(false, {"-hide_banner", "-h", "foo"});
    EXPECT_EQ(unknown.exit_code, 0);
    EXPECT_TRUE(starts_with(unknown.out, "Unknown help option 'foo'.\nUniversal media converter\n")) << unknown.out;
    std::string basic_page = basic.out;
    // Drops the "Unknown help option" line and compares everything after it with the earlier basic
    // run, so the two pages must agree to the last byte.
    EXPECT_EQ(unknown.out.substr(unknown.out.find("Universal")), basic_page) << "falls back to the basic page";
}

// The rows printed under one heading: up to the blank line that ends it.
std::string section(const std::string& page, const std::string& heading) {
    // Searching with both newlines finds the heading only as a complete line. The position found
    // is that of the newline before it, so the step below adds 2 to the heading's length to pass
    // both newlines.
    size_t at = page.find("\n" + heading + "\n");
    if (at == std::string::npos) return "";
    at += heading.size() + 2;
    // The extra 1 keeps the newline of the last row, so rows can be searched for with their line
    // end. For the page "\nA:\n-x\n\n" and heading "A:", at becomes 4, the blank line is found at
    // 6, and the 3 characters "-x\n" are returned. With no blank line after the rows, the length
    // is huge and substr stops at the end of the page.
    return page.substr(at, page.find("\n\n", at) - at + 1);
}

// Checks the grouping of rows on the long page, where basic and advanced sections both appear.
// Names that fill or exceed the 17 columns, such as "loglevel <loglevel>" with 19 characters, are
// followed by just the two fixed blanks.
TEST(HelpE2E, RowsLandInTheirSection) {
    std::string page = run(false, {"-hide_banner", "-h", "long"}).out;
    static const struct {
        const char* heading;
        const char* row;
    } cases[] = {
        {"Print help / information / capabilities:", "-version            show version\n"},
        {"Advanced information / capabilities:", "-buildconf          show build configuration\n"},
        {"Global options (affect whole program instead of just one file):", "-v <loglevel>       set logging level\n"},
        {"Advanced global options:", "-loglevel <loglevel>  set logging level\n"},
        {"Advanced global options:", "-report             generate a report\n"},
        {"Advanced global options:", "-max_alloc <bytes>  set maximum size of a single allocated block\n"},
        {"Advanced global options:", "-cpuflags <flags>   force specific cpu flags\n"},
        {"Advanced global options:", "-cpucount <count>   force specific cpu count\n"},
        {"Advanced global options:", "-hide_banner <hide_banner>  do not show program banner\n"},
        {"Per-file options (input and output):", "-f <fmt>            force container format (auto-detected otherwise)\n"},
        {"Per-stream options:", "-c[:<stream_spec>] <codec>  "},
        {"Video options:", "-vn                 disable video\n"},
    };
    // An unknown heading yields an empty section, so a renamed heading fails here in the same way
    // as a missing row.
    for (const auto& c : cases)
        EXPECT_NE(section(page, c.heading).find(c.row), std::string::npos) << c.heading << " / " << c.row;
    // An empty section would pass this check too, but the table above has already required the -v
    // row from the same heading.
    EXPECT_EQ(section(page, "Global options (affect whole program instead of just one file):").find("-report"),
              std::string::npos)
        << "advanced rows stay out of the basic sections";
}

// Each topic has the form kind=name, and both programs must give the same opening text for it. An
// unknown or empty name is answered with a message on standard output and still exits with 0, so
// one loop serves good and bad names alike.
TEST(HelpE2E, TopicsForNamedComponents) {
    static const struct {
        const char* topic;
        const char* want_start;
    } cases[] = {
        {"decoder=h264", "Decoder h264 [H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10]:\n    General capabilities: "},
        {"encoder=libx264", "Encoder libx264 [libx264 H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10]:\n"},
        {"filter=scale", "Filter scale\n  Scale the input video size and/or convert the image format.\n    Inputs:\n"},
        {"muxer=matroska", "Muxer matroska [Matroska]:\n    Common extensions: mkv.\n"},
        {"demuxer=mov", "Demuxer mov,mp4,m4a,3gp,3g2,mj2 [QuickTime / MOV]:\n"},
        {"bsf=h264_mp4toannexb", "Bit stream filter h264_mp4toannexb\n    Supported codecs: h264\n"},
        {"protocol=file", "file AVOptions:\n"},
        {"decoder=nosuch", "Codec 'nosuch' is not recognized by Zorvan.\n"},
        {"encoder=", "No codec name specified.\n"},
        {"filter=nosuch", "Unknown filter 'nosuch'.\n"},
        {"muxer=nosuch", "Unknown format 'nosuch'.\n"},
        {"bsf=nosuch", "Unknown bit stream filter 'nosuch'.\n"},
        {"protocol=nosuch", "Unknown protocol 'nosuch'.\n"},
    };
    for (bool prober : {false, true}) {
        for (const auto& c : cases) {
            RunResult r = run(prober, {"-hide_banner", "-h", c.topic});
            EXPECT_EQ(r.exit_code, 0) << c.topic;
            // Just the start is compared, as the option tables that follow depend on the
            // libraries.
            EXPECT_TRUE(starts_with(r.out, c.want_start)) << c.topic << ":\n" << r.out.substr(0, 400);
        }
    }
}

// The comparison ends at "--prefix=" because the path after it depends on how the build was
// configured.
TEST(HelpE2E, BuildconfListsOneOptionPerLine) {
    RunResult r = run(false, {"-hide_banner", "-buildconf"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(starts_with(r.out, "\n  configuration:\n    --prefix=")) << r.out.substr(0, 200);
}

}  // namespace
