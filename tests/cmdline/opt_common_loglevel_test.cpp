// Log level and flag parsing, and the allocation/CPU overrides.
#include <climits>

#include "opt_common_test_support.h"
#include "zvtools/cmdline/opt_common.h"

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/mem.h>
}

namespace {

// The flag works against the word: the "repeat" token asks for repeated lines to be shown and so
// clears SKIP, while "-repeat" sets it. "level" sets PLEV directly.
constexpr int SKIP = AV_LOG_SKIP_REPEATED;
constexpr int PLEV = AV_LOG_PRINT_LEVEL;

// Log flags and level belong to the whole process, so the fixture saves them before each test and
// puts them back afterwards.
class LogLevelTest : public testing::Test {
protected:
    void SetUp() override {
        saved_flags_ = av_log_get_flags();
        saved_level_ = av_log_get_level();
    }
    void TearDown() override {
        av_log_set_flags(saved_flags_);
        av_log_set_level(saved_level_);
    }

private:
    int saved_flags_ = 0, saved_level_ = 0;
};

TEST_F(LogLevelTest, AcceptsNamesNumbersAndFlagPrefixes) {
    static const struct {
        const char* arg;
        int start_flags;
        int start_level;
        int want_flags;
        int want_level;
    } cases[] = {
        {"quiet", SKIP, 32, SKIP, -8},
        {"panic", 0, 32, 0, 0},
        {"fatal", 0, 32, 0, 8},
        {"error", 0, 32, 0, 16},
        {"warning", 0, 32, 0, 24},
        {"info", 0, 16, 0, 32},
        {"verbose", 0, 32, 0, 40},
        {"debug", 0, 32, 0, 48},
        {"trace", 0, 32, 0, 56},
        {"99", SKIP, 32, SKIP, 99},
        {"-8", SKIP, 32, SKIP, -8},
        {"+16", SKIP, 32, SKIP, 16},
        // Unsigned first token replaces the flags.
        {"repeat+level+verbose", SKIP, 32, PLEV, 40},
        {"repeat", SKIP | PLEV, 32, 0, 32},
        {"level", SKIP, 32, PLEV, 32},
        // Signed tokens adjust the current flags and keep the level.
        {"+level", SKIP, 24, SKIP | PLEV, 24},
        {"-repeat", 0, 32, SKIP, 32},
        {"+repeat", SKIP | PLEV, 32, PLEV, 32},
        {"-level", SKIP | PLEV, 32, SKIP, 32},
        {"-repeat+level", 0, 32, SKIP | PLEV, 32},
        {"-repeat-level+debug", PLEV, 32, SKIP, 48},
        {"+levelrepeat", SKIP, 32, PLEV, 32},
        {"-repeatinfo", 0, 48, SKIP, 32},
        {"", SKIP, 24, SKIP, 24},
    };
    // Both values are set anew for each row, so no row depends on the one before. Taking
    // "-repeat-level+debug" from PLEV: the first token sets SKIP, the second clears PLEV, and
    // debug gives level 48. In "+levelrepeat" no sign is needed between the tokens: PLEV is set,
    // then SKIP is cleared.
    for (const auto& c : cases) {
        av_log_set_flags(c.start_flags);
        av_log_set_level(c.start_level);
        EXPECT_EQ(zv::set_log_level(nullptr, "loglevel", c.arg), 0) << c.arg;
        EXPECT_EQ(av_log_get_flags(), c.want_flags) << c.arg;
        EXPECT_EQ(av_log_get_level(), c.want_level) << c.arg;
    }
}

TEST_F(LogLevelTest, RejectsUnknownLevelWithListOfNames) {
    // An unknown name, a number with trailing text, a sign with nothing after it, a valid name
    // with trailing text, and a number beyond the range of int.
    static const char* const bad[] = {"loud", "12x", "+", "verbose2", "99999999999"};
    for (const char* arg : bad) {
        av_log_set_flags(SKIP);
        av_log_set_level(32);
        // Created inside the loop so that the captured text belongs to this argument alone.
        octest::LogCapture log;
        EXPECT_EQ(zv::set_log_level(nullptr, "v", arg), AVERROR(EINVAL)) << arg;
        EXPECT_EQ(av_log_get_level(), 32) << "level unchanged after " << arg;
        EXPECT_EQ(av_log_get_flags(), SKIP);
        // The message quotes what is left after a leading '+', so the argument "+" is reported as
        // an empty pair of quotes.
        std::string want = std::string("Invalid loglevel \"") + (arg[0] == '+' ? arg + 1 : arg) +
                           "\". Possible levels are numbers or:\n"
                           "\"quiet\"\n\"panic\"\n\"fatal\"\n\"error\"\n\"warning\"\n\"info\"\n"
                           "\"verbose\"\n\"debug\"\n\"trace\"\n";
        EXPECT_EQ(log.text(), want) << arg;
        for (const auto& l : log.all()) EXPECT_EQ(l.level, AV_LOG_FATAL);
    }
}

TEST(MaxAllocTest, NeedsAPlainNumber) {
    octest::LogCapture log;
    // A unit suffix is not understood; the whole argument has to be a number.
    EXPECT_EQ(zv::set_max_alloc(nullptr, "max_alloc", "1k"), AVERROR(EINVAL));
    EXPECT_EQ(log.text(), "Invalid max_alloc \"1k\".\n");
    EXPECT_EQ(log.all().at(0).level, AV_LOG_FATAL);

    // A limit takes effect for the next allocation; restore a large one.
    EXPECT_EQ(zv::set_max_alloc(nullptr, "max_alloc", "4096"), 0);
    void* big = av_malloc(8192);
    // 8192 bytes exceed the limit of 4096, so the allocation must return null; av_free accepts
    // null.
    EXPECT_EQ(big, nullptr);
    av_free(big);
    // The limit applies to the whole process and would otherwise make larger allocations fail in
    // the tests that follow.
    EXPECT_EQ(zv::set_max_alloc(nullptr, "max_alloc", "2147483647"), 0);
    void* ok = av_malloc(8192);
    EXPECT_NE(ok, nullptr);
    av_free(ok);
}

TEST(CpuTest, CountAcceptsNumbersAndExpressions) {
    EXPECT_EQ(zv::set_cpu_count(nullptr, "cpucount", "4"), 0);
    EXPECT_EQ(av_cpu_count(), 4);
    // The argument is evaluated as an expression, so the forced count is the product, 6.
    EXPECT_EQ(zv::set_cpu_count(nullptr, "cpucount", "2*3"), 0);
    EXPECT_EQ(av_cpu_count(), 6);
    {
        // Catches the messages of the two rejected values so they stay out of the test output.
        octest::LogCapture log;
        EXPECT_LT(zv::set_cpu_count(nullptr, "cpucount", "-5"), 0);
        EXPECT_LT(zv::set_cpu_count(nullptr, "cpucount", "many"), 0);
    }
    EXPECT_EQ(av_cpu_count(), 6) << "a rejected count leaves the forced one";
    // -1 is accepted where -5 is not: it removes the forced count, so later tests see the real
    // number of processors.
    EXPECT_EQ(zv::set_cpu_count(nullptr, "cpucount", "-1"), 0);
}

TEST(CpuTest, FlagsAreParsedAndForced) {
    // Taken before anything is forced, as the value that has to come back at the end.
    int before = av_get_cpu_flags();
    EXPECT_EQ(zv::set_cpu_flags(nullptr, "cpuflags", "0"), 0);
    EXPECT_EQ(av_get_cpu_flags(), 0);
    {
        octest::LogCapture log;
        EXPECT_LT(zv::set_cpu_flags(nullptr, "cpuflags", "nosuchflag"), 0);
    }
    // A name that cannot be parsed must leave the earlier mask of 0 in force.
    EXPECT_EQ(av_get_cpu_flags(), 0);
    // -1 drops the forced mask, and the next query detects the processor's flags again.
    av_force_cpu_flags(-1);
    EXPECT_EQ(av_get_cpu_flags(), before);
}

}  // namespace
