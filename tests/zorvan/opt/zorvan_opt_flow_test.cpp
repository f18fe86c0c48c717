// The parse flow in-process: the order in which groups are applied and
// opened, and the stage named when a step fails.
#include "support/log_capture.h"
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "zvtools/zorvan/opt/zorvan_opt.h"
#include "zvtools/zorvan/sched/zorvan_sched.h"

namespace {

using namespace zv;

using zvtest::LogCapture;

// Runs the command-line parser inside the test process and compares its return code and error
// messages with what each stage should report. run_flow does a complete cycle for one argument
// list: it builds argv, creates a scheduler, parses, and then tears everything down, so the next
// call starts from default settings. The tests read the order of the stages from the messages,
// since the first error shows what was attempted first and the last one names the stage that gave
// up.
struct Flow {
    int ret;
    std::vector<std::string> errors;
};

Flow run_flow(std::vector<std::string> args) {
    // The parser expects the program name in argv[0], so tests list only the real arguments.
    args.insert(args.begin(), "zorvan");
    std::vector<char*> argv;
    // The pointers refer to the strings inside args, so args must not change or go away until
    // parsing is done.
    for (std::string& a : args)
        argv.push_back(a.data());
    // argv ends with a null pointer as in main. It is not included in the argument count.
    argv.push_back(nullptr);
    SchedulerPtr sch = Scheduler::create();
    LogCapture log;
    int ret = parse_transcoder_command_line(static_cast<int>(args.size()), argv.data(), sch.get());
    // The errors are copied before the teardown, so messages from cleaning up cannot mix with
    // those of the parser.
    Flow f{ret, log.errors()};
    sch.reset();
    free_transcoder_settings();
    // The settings are global. Without fresh defaults, an option from one run would still be set
    // in the next.
    transcoder.settings = TranscoderSettings{};
    return f;
}

TEST(ParseFlow, StagesOfFailures) {
    // Each list holds all the errors in the order logged: the cause first, the failed stage last.
    // In the "-t abc" row the value is rejected while the options for in.mkv are applied, so no
    // message about opening that file appears.
    const struct {
        std::vector<std::string> args;
        int want;
        std::vector<std::string> errors;
    } cases[] = {
        {{"-i"},
         AVERROR(EINVAL),
         {"Missing argument for option 'i'.\n", "Error splitting the argument list: Invalid argument\n"}},
        {{"-stats_period", "-1", "out.mkv"},
         AVERROR(EINVAL),
         {"stats_period -1 must be positive.\n", "Failed to set value '-1' for option 'stats_period': Invalid argument\n",
          "Error parsing global options: Invalid argument\n"}},
        {{"-t", "abc", "-i", "in.mkv"},
         AVERROR(EINVAL),
         {"Invalid duration for option t: abc\n", "Error parsing options for input file in.mkv.\n",
          "Error opening input files: Invalid argument\n"}},
        {{"-ar", "x", "out.mkv"},
         AVERROR(EINVAL),
         {"Expected number for ar but found: x\n", "Error parsing options for output file out.mkv.\n",
          "Error opening output files: Invalid argument\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        Flow f = run_flow(c.args);
        EXPECT_EQ(f.ret, c.want);
        EXPECT_EQ(f.errors, c.errors);
    }
}

// Inputs open before outputs, outputs before loopback decoders, whatever the
// order on the command line.
TEST(ParseFlow, OpeningOrder) {
    Flow out_first = run_flow({"out.mkv", "-i", "/nonexistent/in.mkv"});
    ASSERT_FALSE(out_first.errors.empty());
    // The output stands first on the command line, yet the missing input is reported, so inputs
    // are opened before outputs.
    EXPECT_EQ(out_first.errors[0], "Error opening input: No such file or directory\n");
    EXPECT_EQ(out_first.errors.back(), "Error opening input files: No such file or directory\n");

    Flow dec_first = run_flow({"-dec", "0:0", "-f", "matroska", "/nonexistent/out.mkv"});
    ASSERT_FALSE(dec_first.errors.empty());
    // The failure concerns the output although the decoder is written first. The output gets no
    // streams because there is no input.
    EXPECT_EQ(dec_first.errors[0], "Output file does not contain any stream\n");
    EXPECT_EQ(dec_first.errors.back(), "Error opening output files: Invalid argument\n");

    Flow dec_only = run_flow({"-c", "h264", "-dec", "0:0"});
    // With neither input nor output given, the run reaches the last stage, where the decoder has
    // no output stream to attach to.
    EXPECT_EQ(dec_only.errors.back(), "Error creating loopback decoders: Invalid argument\n");
}

// Devices and complex graphs given as global options are created within the
// global step, so their failures name it.
TEST(ParseFlow, GlobalObjectsFailInTheGlobalStep) {
    Flow device = run_flow({"-filter_hw_device", "nosuchdevice", "out.mkv"});
    EXPECT_EQ(device.ret, AVERROR(EINVAL));
    // The whole list is compared, so an attempt to open out.mkv after the failure would show up as
    // an extra message.
    EXPECT_EQ(device.errors, (std::vector<std::string>{"Invalid filter device nosuchdevice.\n",
                                                       "Error parsing global options: Invalid argument\n"}));

    Flow graph = run_flow({"-filter_complex", "nosuchfilter", "out.mkv"});
    EXPECT_EQ(graph.ret, AVERROR_FILTER_NOT_FOUND);
    ASSERT_FALSE(graph.errors.empty());
    EXPECT_EQ(graph.errors.back(), "Error parsing global options: Filter not found\n");
}

TEST(ParseFlow, EndingTheProgramIsNotAnError) {
    // The list of device types goes to standard output. It is captured and dropped to keep it out
    // of the test report.
    testing::internal::CaptureStdout();
    Flow f = run_flow({"-init_hw_device", "list", "out.mkv"});
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(f.ret, AVERROR_EXIT);
    // An orderly end is reported by neither the option layer nor the flow.
    EXPECT_TRUE(f.errors.empty()) << f.errors[0];
}

TEST(ParseFlow, NothingToOpen) {
    // Options without any file are a valid command line for the parser, which returns 0 and opens
    // nothing.
    Flow f = run_flow({"-y", "-sdp_file", "x.sdp"});
    EXPECT_EQ(f.ret, 0);
    EXPECT_TRUE(f.errors.empty());
}

}  // namespace
