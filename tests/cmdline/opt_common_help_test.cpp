// Banner, -version, -buildconf, -L and the -h topics.
// GCC 12 reports a false maybe-uninitialized inside <regex> when built with
// the sanitizers; the pragma must precede the include.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>

#include "build_config.h"
#include "opt_common_test_support.h"
#include "zvtools/cmdline/opt_common.h"

namespace {

// The macro supplies the shared rows and the null name ends the table. Only print_banner receives
// it here; the handlers are called directly.
const zv::OptionDefinition kTable[] = {
    ZV_COMMON_OPTIONS,
    {nullptr, 0, 0, {}, nullptr, nullptr, {}},
};

// Runs a row handler the way the parser would and captures standard output;
// restores the default log callback the handlers replace.
std::string run_handler(int (*handler)(void*, const char*, const char*), const char* opt, const char* arg) {
    // The check sits inside the captured call, so each use of this helper also requires the
    // handler to return 0, even where the output is an error message.
    std::string out = octest::capture_stdout([&] { EXPECT_EQ(handler(nullptr, opt, arg), 0); });
    // Without this, the replaced callback would stay in place for later tests, since the log
    // callback is global to the process.
    av_log_set_callback(av_log_default_callback);
    return out;
}

// A null argument stands for -h without a topic, which differs from an empty string.
std::string help(const char* arg) { return run_handler(zv::help_option, "h", arg); }

bool starts_with(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }
bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The optional two spaces let one pattern serve both -version, which does not indent, and the
// banner, which does. Numbers are padded with spaces to widths 2, 3 and 3, as in "59. 39.100", so
// each place accepts a space or a digit.
const std::regex kLibraryLine(
    "(  )?lib(avutil|avcodec|avformat|avfilter|swscale|swresample) +[ 0-9]{2}\\.[ 0-9]{3}\\.[ 0-9]{3} / "
    "[ 0-9]{2}\\.[ 0-9]{3}\\.[ 0-9]{3}");

TEST(VersionTest, PrintsProgramBuildConfigurationAndLibraries) {
    // Nine lines are the version, the compiler, the configuration and six libraries. The fatal
    // check on the count protects the indexing below.
    std::vector<std::string> lines = octest::split_lines(run_handler(zv::version_option, "version", nullptr));
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[0], "zorvan version 7.1.5");
    EXPECT_EQ(lines[1], std::string("built with ") + ZV_CC_IDENT);
    // The recorded configuration is the one the linked libraries report.
    EXPECT_EQ(lines[2], std::string("configuration: ") + avutil_configuration());
    static const char* const kNames[] = {"avutil", "avcodec", "avformat", "avfilter", "swscale", "swresample"};
    for (int i = 0; i < 6; i++) {
        EXPECT_TRUE(std::regex_match(lines[3 + i], kLibraryLine)) << lines[3 + i];
        EXPECT_TRUE(starts_with(lines[3 + i], std::string("lib") + kNames[i])) << lines[3 + i];
    }
    // Compiled-against and run-time versions of this build agree.
    EXPECT_EQ(lines[3], "libavutil      59. 39.100 / 59. 39.100");
    // These literals pin the library versions, so they need updating whenever the linked libraries
    // change.
    EXPECT_EQ(lines[4], "libavcodec     61. 19.101 / 61. 19.101");
    EXPECT_EQ(lines[5], "libavformat    61.  7.103 / 61.  7.103");
    EXPECT_EQ(lines[6], "libavfilter    10.  5.100 / 10.  5.100");
    EXPECT_EQ(lines[7], "libswscale      8.  3.100 /  8.  3.100");
    EXPECT_EQ(lines[8], "libswresample   5.  3.100 /  5.  3.100");
}

// The banner depends on the hide flag and on whether -version is really an option. In the last
// case "-i" takes the next word as its value, so a plain search of the arguments for "-version"
// would wrongly suppress the banner.
TEST(BannerTest, PrintedAtInfoUnlessHiddenOrVersionRequested) {
    static const struct {
        std::vector<std::string> args;
        int hide;
        bool want_banner;
    } cases[] = {
        {{"zorvan", "-i", "in.mkv", "out.mkv"}, 0, true},
        {{"zorvan", "-version"}, 0, false},
        {{"zorvan", "-loglevel", "debug", "-version"}, 0, false},
        {{"zorvan", "-h"}, 1, false},
        {{"zorvan", "-i", "-version"}, 0, true},  // a file named -version is no option
    };
    for (const auto& c : cases) {
        // A writable copy, because argv needs char* and the table is const. It is filled
        // completely before any pointer is taken, and it must outlive argv.
        std::vector<std::string> store = c.args;
        std::vector<char*> argv;
        for (std::string& a : store) argv.push_back(a.data());
        // Ends the array as main's argv does; the count passed below leaves this entry out.
        argv.push_back(nullptr);
        // A process-wide flag, set for this call and cleared right after it, so neither the next
        // case nor a failed assertion below inherits it.
        zv::hide_banner = c.hide;
        octest::LogCapture log;
        zv::print_banner(static_cast<int>(store.size()), argv.data(), kTable);
        zv::hide_banner = 0;
        std::string text = log.text();
        EXPECT_EQ(!text.empty(), c.want_banner) << c.args.back();
        // The line checks apply only to a printed banner; a suppressed one is fully covered by the
        // empty log.
        if (!c.want_banner) continue;
        for (const auto& l : log.all()) EXPECT_EQ(l.level, AV_LOG_INFO);
        // Same nine lines as -version, but all except the first are indented by two spaces.
        std::vector<std::string> lines = octest::split_lines(text);
        ASSERT_EQ(lines.size(), 9u) << text;
        EXPECT_EQ(lines[0], "zorvan version 7.1.5");
        EXPECT_EQ(lines[1], std::string("  built with ") + ZV_CC_IDENT);
        EXPECT_EQ(lines[2], std::string("  configuration: ") + zv::build_configuration());
        for (int i = 3; i < 9; i++) EXPECT_TRUE(std::regex_match(lines[i], kLibraryLine)) << lines[i];
        EXPECT_TRUE(starts_with(lines[3], "  libavutil"));
    }
}

TEST(BannerTest, ConfigurationMismatchWarnsOncePerProcess) {
    // The warning flag is process-wide, so the check runs in a child.
    std::string want;
    static const char* const kNames[] = {"avutil", "avcodec", "avformat", "avfilter", "swscale", "swresample"};
    for (const char* n : kNames) {
        char line[64];
        // The name is padded to 11 columns: "avutil" gets five extra spaces and "swresample" one,
        // so the word "configuration" lines up.
        snprintf(line, sizeof(line), "  %-11s configuration: ", n);
        want += line;
        // All six entries expect the text from avutil, so the test requires libraries that were
        // built together with one configuration.
        want += avutil_configuration();
        want += "\n";
    }
    // Results travel back as exit codes, because a gtest failure recorded in the child would not
    // reach the parent. 1 is a wrong first output, 2 a wrong second one, and 3 a wrong log level.
    int rc = octest::run_in_child([&] {
        octest::LogCapture log;
        zv::print_library_info_against(zv::SHOW_INDENT | zv::SHOW_CONFIG, "--not-this-build");
        if (log.text() != "  WARNING: library configuration mismatch\n" + want) return 1;
        zv::print_library_info_against(zv::SHOW_INDENT | zv::SHOW_CONFIG, "--not-this-build");
        // The log accumulates, so the full text after two calls is one warning followed by the
        // configuration block twice. A repeated warning would show up between the blocks.
        if (log.text() != "  WARNING: library configuration mismatch\n" + want + want) return 2;
        for (const auto& l : log.all())
            if (l.level != AV_LOG_INFO) return 3;
        return 0;
    });
    EXPECT_EQ(rc, 0);
    octest::LogCapture log;
    // Runs in the parent, where the child's calls have not touched the flag. With matching
    // configurations even SHOW_CONFIG prints nothing.
    zv::print_library_info(zv::SHOW_CONFIG);
    EXPECT_EQ(log.text(), "") << "this build's libraries match their recorded configuration";
}

TEST(BuildconfTest, OneOptionPerLine) {
    std::string out = run_handler(zv::buildconf_option, "buildconf", nullptr);
    std::vector<std::string> lines = octest::split_lines(out);
    // Requires a blank line, the heading and at least one option, so the loop below cannot pass
    // without checking anything.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], "  configuration:");
    std::string joined;
    for (size_t i = 2; i < lines.size(); i++) {
        EXPECT_TRUE(starts_with(lines[i], "    --")) << lines[i];
        // Drops the four spaces of indentation and joins the options with single spaces, so the
        // comparison after the loop shows that splitting lost, added or reordered nothing.
        joined += (i > 2 ? " " : "") + lines[i].substr(4);
    }
    EXPECT_EQ(joined, zv::build_configuration());
}

// A new item normally starts at a space followed by "--". In the third row "--static" is the value
// of "--pkg-config" and must stay with it, while in the second row the value follows "=" and has
// no space to split at.
TEST(BuildconfTest, SplittingKeepsPkgConfigValuesTogether) {
    static const struct {
        const char* cfg;
        std::vector<std::string> want;
    } cases[] = {
        {"--prefix=/usr --enable-gpl", {"--prefix=/usr", "--enable-gpl"}},
        {"--a --pkg-config-flags=--static --b", {"--a", "--pkg-config-flags=--static", "--b"}},
        {"--pkg-config --static --x", {"--pkg-config --static", "--x"}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(zv::build_configuration_items(c.cfg), c.want) << c.cfg;
}

TEST(LicenseTest, NamesTheProgramAndGplVersion3OrLater) {
    octest::expect_golden("license", run_handler(zv::license_option, "L", nullptr));
}

// These messages arrive through the captured standard output, and help() also requires a zero
// return, so an unknown name is reported without failing the option. "4xm" differs from
// "nosuchcodec" because its codec is known but has no encoder here.
TEST(HelpTopicTest, ErrorsForMissingAndUnknownNames) {
    static const struct {
        const char* arg;
        const char* want;
    } cases[] = {
        {"decoder", "No codec name specified.\n"},
        {"encoder=", "No codec name specified.\n"},
        {"decoder=nosuchcodec", "Codec 'nosuchcodec' is not recognized by Zorvan.\n"},
        {"encoder=4xm",
         "Codec '4xm' is known to Zorvan, but no encoders for it are available. Zorvan might need to be "
         "recompiled with additional external libraries.\n"},
        {"demuxer=nosuchformat", "Unknown format 'nosuchformat'.\n"},
        {"muxer=nosuchformat", "Unknown format 'nosuchformat'.\n"},
        {"demuxer", "Unknown format ''.\n"},
        {"protocol", "No protocol name specified.\n"},
        {"protocol=nosuchproto", "Unknown protocol 'nosuchproto'.\n"},
        {"filter=", "No filter name specified.\n"},
        {"filter=nosuchfilter", "Unknown filter 'nosuchfilter'.\n"},
        {"bsf", "No bitstream filter name specified.\n"},
        {"bsf=nosuchbsf", "Unknown bit stream filter 'nosuchbsf'.\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(help(c.arg), c.want) << c.arg;
}

TEST(HelpTopicTest, CodecDetails) {
    std::string h264 = help("decoder=h264");
    // Compares only up to the label of the hardware list, since the devices that follow depend on
    // how the library was built.
    EXPECT_TRUE(starts_with(h264, "Decoder h264 [H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10]:\n"
                                  "    General capabilities: dr1 delay threads \n"
                                  "    Threading capabilities: frame and slice\n"
                                  "    Supported hardware devices: "))
        << h264;
    EXPECT_TRUE(contains(h264, "\nH264 Decoder AVOptions:\n"));

    std::string x264 = help("encoder=libx264");
    EXPECT_TRUE(starts_with(x264, "Encoder libx264 [libx264 H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10]:\n"));
    // The pattern needs at least one format name but leaves the set open; the next check then asks
    // for yuv420p.
    EXPECT_TRUE(std::regex_search(x264, std::regex("\n    Supported pixel formats:( [a-z0-9]+)+\n"))) << x264;
    EXPECT_TRUE(contains(x264, " yuv420p "));

    // A descriptor name lists every encoder of the codec.
    std::string by_id = help("encoder=h264");
    // "h264" is no encoder's own name here but a codec name, so both libx264 variants must be
    // printed.
    EXPECT_TRUE(contains(by_id, "Encoder libx264 ["));
    EXPECT_TRUE(contains(by_id, "Encoder libx264rgb ["));

    std::string ac3 = help("encoder=ac3");
    // Ends with a newline, so the list must hold exactly these three rates in this order.
    EXPECT_TRUE(std::regex_search(ac3, std::regex("\n    Supported sample rates: 48000 44100 32000\n"))) << ac3;
    EXPECT_TRUE(contains(ac3, "\n    Supported sample formats: fltp\n"));
    EXPECT_TRUE(contains(ac3, "\n    Supported channel layouts: mono stereo "));
    EXPECT_TRUE(contains(ac3, "    Threading capabilities: none\n"));

    std::string mpeg1 = help("encoder=mpeg1video");
    EXPECT_TRUE(contains(mpeg1, "\n    Supported framerates: 24000/1001 24/1 25/1 30000/1001 "));

    std::string srt = help("decoder=srt");
    // Checks that the line is absent, unlike ac3 above, which prints "none".
    EXPECT_FALSE(contains(srt, "Threading capabilities")) << "only audio and video codecs show threading";
}

TEST(HelpTopicTest, FormatsFiltersBsfsAndProtocols) {
    EXPECT_TRUE(starts_with(help("muxer=matroska"), "Muxer matroska [Matroska]:\n"
                                                    "    Common extensions: mkv.\n"
                                                    "    Mime type: video/x-matroska.\n"
                                                    "    Default video codec: h264.\n"
                                                    "    Default audio codec: vorbis.\n"
                                                    "    Default subtitle codec: ass.\n"
                                                    "matroska/webm muxer AVOptions:\n"));
    // The muxer is guessed from the short name.
    EXPECT_TRUE(starts_with(help("muxer=mp4"), "Muxer mp4 [MP4 (MPEG-4 Part 14)]:\n"));
    // One name out of the comma-separated list "matroska,webm" is enough to find the demuxer.
    EXPECT_TRUE(starts_with(help("demuxer=matroska"),
                            "Demuxer matroska,webm [Matroska / WebM]:\n    Common extensions: mkv,mk3d,mka,mks,webm.\n"));
    EXPECT_EQ(help("bsf=h264_mp4toannexb"), "Bit stream filter h264_mp4toannexb\n    Supported codecs: h264\n");
    EXPECT_TRUE(starts_with(help("protocol=file"), "file AVOptions:\n"));

    EXPECT_TRUE(starts_with(help("filter=scale"), "Filter scale\n"
                                                  "  Scale the input video size and/or convert the image format.\n"
                                                  "    Inputs:\n"
                                                  "       #0: default (video)\n"));
    // The options heading follows the outputs directly, so this also shows that nothing is printed
    // in between.
    EXPECT_TRUE(contains(help("filter=scale"), "    Outputs:\n       #0: default (video)\nscale AVOptions:\n"));
    std::string testsrc = help("filter=testsrc");
    // A source has no inputs, a sink no outputs, and amix has an input count set by its options.
    // Each needs its own text where the pads would be listed.
    EXPECT_TRUE(contains(testsrc, "    Inputs:\n        none (source filter)\n    Outputs:\n       #0: default (video)\n"))
        << testsrc;
    EXPECT_TRUE(contains(help("filter=nullsink"), "    Outputs:\n        none (sink filter)\n"));
    EXPECT_TRUE(contains(help("filter=amix"), "    Inputs:\n        dynamic (depending on the options)\n"));
    std::string hflip = help("filter=hflip");
    EXPECT_TRUE(contains(hflip, "\n    slice threading supported\n    Inputs:\n"));
    std::string timeline = "This filter has support for timeline through the 'enable' option.\n";
    // Compares the tail of the output, so the timeline sentence has to come last, after the
    // options.
    EXPECT_EQ(hflip.substr(hflip.size() - timeline.size()), timeline);
}

// Keeps copies, because the hook receives bare pointers. The separate flag preserves whether the
// argument was null, which the string alone cannot show.
struct DefaultHelpCall {
    std::string topic;
    std::string arg;
    bool arg_null;
};
// At namespace scope because the hook below captures nothing and so can reach only globals.
std::vector<DefaultHelpCall> default_calls;

TEST(HelpTopicTest, OtherTopicsGoToTheProgramsDefaultPage) {
    zv::show_help_default = [](const char* topic, const char* arg) {
        // A null argument becomes an empty string here, since building a std::string from null is
        // undefined. The topic gets no such guard, so it must never be null; the first case
        // expects "" for a null argument.
        default_calls.push_back({topic, arg ? arg : "", arg == nullptr});
    };
    // The split is at the first "=", so "foo=bar=baz" gives topic "foo" and argument "bar=baz",
    // and "=x" gives an empty topic with argument "x".
    static const struct {
        const char* arg;
        const char* topic;
        const char* name;  // null: no "="
    } cases[] = {
        {nullptr, "", nullptr},   {"", "", nullptr},          {"long", "long", nullptr},
        {"full", "full", nullptr}, {"foo", "foo", nullptr},   {"foo=bar=baz", "foo", "bar=baz"},
        {"=x", "", "x"},
    };
    for (const auto& c : cases) {
        default_calls.clear();
        help(c.arg);
        // Exactly one call, checked fatally because the lines below read element 0.
        ASSERT_EQ(default_calls.size(), 1u) << (c.arg ? c.arg : "(null)");
        EXPECT_EQ(default_calls[0].topic, c.topic);
        EXPECT_EQ(default_calls[0].arg_null, c.name == nullptr);
        if (c.name) {
            EXPECT_EQ(default_calls[0].arg, c.name);
        }
    }
    // Removes the hook, which is global and would otherwise keep recording calls from later tests.
    zv::show_help_default = nullptr;
}

}  // namespace
