// Exit-code mapping, termination signals and the interrupt callback (in
// child processes, since signal_count only grows), benchmark lines and the
// unused codec option check.
#include "support/log_capture.h"
#include <gtest/gtest.h>

#include <csignal>
#include <cstdarg>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/opt.h>
}

#include "zvtools/zorvan/common/zorvan_support.h"
#include "zvtools/zorvan/main/zorvan_main.h"
#include "zvtools/zorvan/opt/zorvan_opt.h"

namespace {

using namespace zv;

using zvtest::LogCapture;

TEST(ExitCode, WithoutSignals) {
    // The expected codes hold only while no signal has been counted. The signal tests raise theirs
    // in child processes, so the count here stays 0 whatever the test order.
    ASSERT_EQ(signal_count.load(), 0);
    const struct {
        int result;
        int code;
    } cases[] = {
        {0, 0}, {1, 1}, {AVERROR_EXIT, 0}, {AVERROR(EINVAL), AVERROR(EINVAL)}, {kErrorRateExceeded, 69},
        {AVERROR_EOF, AVERROR_EOF},
    };
    // AVERROR_EXIT counts as success and an exceeded error rate becomes 69; the other results,
    // negative ones included, pass through unchanged.
    for (const auto& c : cases)
        EXPECT_EQ(exit_code_for_result(c.result), c.code) << c.result;
}

TEST(Signals, OneSignalMeans255AndInterruptsOpening) {
    // The child can only report through its exit status, so each check is folded into ok, and one
    // failure keeps it false to the end. The interrupt answers fit "signals received >
    // processing_started": 1 > 0 interrupts, 1 > 1 does not, 2 > 1 does again.
    EXPECT_EXIT(
        {
            install_terminal_handlers();
            bool ok = interrupt_requested(nullptr) == 0;
            raise(SIGINT);
            ok = ok && received_signal.load() == SIGINT && signal_count.load() == 1;
            // Before processing one signal interrupts blocking I/O ...
            ok = ok && interrupt_requested(nullptr) != 0;
            // ... afterwards a second one is needed.
            processing_started.store(1);
            ok = ok && interrupt_requested(nullptr) == 0;
            raise(SIGTERM);
            ok = ok && received_signal.load() == SIGTERM && interrupt_requested(nullptr) != 0;
            ok = ok && exit_code_for_result(AVERROR_EXIT) == 255 && exit_code_for_result(kErrorRateExceeded) == 255;
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Signals, FourthSignalExitsHard) {
    // SIGTERM and SIGINT alternate, so the limit must count both kinds together. The fourth one
    // ends the process with 123 before the _exit(0) is reached, and the pattern, anchored at both
    // ends, allows no other output on stderr.
    EXPECT_EXIT(
        {
            install_terminal_handlers();
            for (int i = 0; i < 4; i++)
                raise(i % 2 ? SIGINT : SIGTERM);
            _exit(0);
        },
        ::testing::ExitedWithCode(123), "^Received > 3 system signals, hard exiting\n$");
}

class Benchmark : public ::testing::Test {
protected:
    // The setting is global. Resetting it in the destructor also covers tests that leave early
    // through an ASSERT.
    ~Benchmark() override { transcoder.settings.benchmark_all = 0; }
};

TEST_F(Benchmark, MarksOnlyWithBenchmarkAll) {
    LogCapture log;
    benchmark_mark("ignored %d", 1);
    EXPECT_TRUE(log.at(AV_LOG_INFO).empty());

    transcoder.settings.benchmark_all = 1;
    // Gives the following marks a starting point to measure from.
    set_benchmark_reference(take_benchmark_sample());
    // A null format logs nothing even while the setting is on.
    benchmark_mark(nullptr);
    EXPECT_TRUE(log.at(AV_LOG_INFO).empty());
    benchmark_mark("decode_video %d", 3);
    ASSERT_EQ(log.at(AV_LOG_INFO).size(), 1u);
    const std::string line = log.at(AV_LOG_INFO)[0];
    unsigned long long user = 0, sys = 0, real = 0;
    char rest[64] = {};
    // The width 63 leaves room for the terminator in rest[64]. The scan stops before the newline,
    // which is therefore checked on its own below.
    ASSERT_EQ(sscanf(line.c_str(), "bench: %8llu user %8llu sys %8llu real %63[^\n]", &user, &sys, &real, rest), 4)
        << line;
    // The line has a space between the label and the newline, and the scan set keeps it.
    EXPECT_STREQ(rest, "decode_video 3 ");
    EXPECT_EQ(line.back(), '\n');
}

TEST_F(Benchmark, MarksFromSeveralThreads) {
    transcoder.settings.benchmark_all = 1;
    LogCapture log;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([t] {
            // t is captured by value because the loop variable changes while the threads run.
            for (int i = 0; i < 50; i++)
                benchmark_mark("task %d", t);
        });
    for (auto& th : threads)
        th.join();
    // 4 threads with 50 marks each: no line may be lost or merged when they log at the same time.
    EXPECT_EQ(log.at(AV_LOG_INFO).size(), 200u);
}

// Takes the help text from the linked libavcodec, so the expected messages do not depend on its
// wording in one release.
std::string codec_option_help(const char* name) {
    const AVClass* cls = avcodec_get_class();
    // With the fake-object flag, the address of a class pointer stands in for a real object, so no
    // codec context has to be allocated.
    const AVOption* o = av_opt_find(&cls, name, nullptr, 0, AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ);
    return o && o->help ? o->help : "";
}

TEST(CheckCodecOptionsUsed, ReportsWhatNoStreamTook) {
    // opts is what the user gave and used is what the streams took. g is in both and stays silent;
    // b:v is only in opts and is reported. The stream specifier after the colon is not part of the
    // option name, hence the lookup of b.
    Dict opts, used;
    av_dict_set(opts.addr(), "b:v", "1000", 0);
    av_dict_set(opts.addr(), "g", "12", 0);
    av_dict_set(opts.addr(), "probesize", "100", 0);  // a format option: not this check's business
    av_dict_set(used.addr(), "g", "12", 0);
    LogCapture log;
    // An unused option is only a warning, so the result is still 0.
    EXPECT_EQ(check_codec_options_used(opts.get(), used.get(), nullptr, 0), 0);
    std::vector<std::string> w = log.at(AV_LOG_WARNING);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0], "Codec AVOption b:v (" + codec_option_help("b") +
                        ") has not been used for any stream. The most likely reason is either wrong type (e.g. a "
                        "video option with no video streams) or that it is a private option of some decoder which "
                        "was not actually used for any stream.\n");
}

TEST(CheckCodecOptionsUsed, WrongDirectionFails) {
    Dict opts;
    av_dict_set(opts.addr(), "lowres", "1", 0);
    LogCapture log;
    // The last argument is 0 for encoding and 1 for decoding. lowres exists only for decoding, so
    // here it is an error and not just unused. A null used dictionary means that no stream took
    // anything.
    EXPECT_EQ(check_codec_options_used(opts.get(), nullptr, nullptr, 0), AVERROR(EINVAL));
    std::vector<std::string> e = log.at(AV_LOG_ERROR);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0], "Codec AVOption lowres (" + codec_option_help("lowres") + ") is not a encoding option.\n");
    // The same option is fine when decoding (only unused).
    EXPECT_EQ(check_codec_options_used(opts.get(), nullptr, nullptr, 1), 0);
}

TEST(StreamIteration, EmptyFileArrays) {
    // Null asks for the first stream; with no files there is none, so the iteration ends at once.
    EXPECT_EQ(next_input_stream(nullptr), nullptr);
    EXPECT_EQ(next_output_stream(nullptr), nullptr);
}

}  // namespace
