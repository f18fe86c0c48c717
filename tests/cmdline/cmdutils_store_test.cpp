// Storing option values, one-pass parsing, row lookup, the table checks and
// the small utilities of the command-line library.
#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <cstdio>
#include <string>

extern "C" {
#include <libavutil/display.h>
#include <libavutil/opt.h>
}

#include "cmdutils_test_support.h"
#include "cmdutils_test_table.h"
#include "support/run_program.h"
#include "zvtools/cmdline/cmdutils.h"

namespace {

using cmdtest::Argv;
using cmdtest::LogCapture;
using cmdtest::kTestTable;
using cmdtest::TestFileOptions;

// --------------------------------------------------------------- storing

struct StoreCase {
    // Used twice: to look up the table row and as the key text that the messages quote.
    const char* key;
    const char* value;
    int ret;
    const char* message;  // expected log text ("" when silent)
    int level;
};

// Range is tested before wholeness: 1e19 gets the range message, while 1.5 lies in range and fails
// as not whole. As a double, the largest int64 rounds up to 9223372036854775808, so that very
// value passes the range test and is stopped by the int64 check. nan gets past the range test too,
// as comparisons with it are false. For frames the limits are those of int, although its message
// says int64.
const StoreCase kStoreCases[] = {
    {"frames", "12", 0, "", 0},
    {"frames", "1k", 0, "", 0},
    {"frames", "12abc", AVERROR(EINVAL), "Expected number for frames but found: 12abc\n", AV_LOG_FATAL},
    {"frames", "1.5", AVERROR(EINVAL), "Expected int64 for frames but found 1.5\n", AV_LOG_FATAL},
    {"frames", "2147483648", AVERROR(EINVAL),
     "The value for frames was 2147483648 which is not within -2147483648.000000 - 2147483647.000000\n",
     AV_LOG_FATAL},
    {"frames", "-2147483649", AVERROR(EINVAL),
     "The value for frames was -2147483649 which is not within -2147483648.000000 - 2147483647.000000\n",
     AV_LOG_FATAL},
    {"fs", "1e19", AVERROR(EINVAL),
     "The value for fs was 1e19 which is not within -9223372036854775808.000000 - 9223372036854775808.000000\n",
     AV_LOG_FATAL},
    {"fs", "9223372036854775808", AVERROR(EINVAL), "Expected int64 for fs but found 9223372036854775808\n",
     AV_LOG_FATAL},
    {"fs", "nan", AVERROR(EINVAL), "Expected int64 for fs but found nan\n", AV_LOG_FATAL},
    {"fs", "2M", 0, "", 0},
    {"q", "abc", AVERROR(EINVAL), "Expected number for q but found: abc\n", AV_LOG_FATAL},
    {"q", "2.5", 0, "", 0},
    {"ratio", "1e300", 0, "", 0},
    {"t", "bad", AVERROR(EINVAL), "Invalid duration for option t: bad\n", AV_LOG_ERROR},
    {"t", "1:30", 0, "", 0},
    {"fail", "x", AVERROR(EINVAL), "Failed to set value 'x' for option 'fail': Invalid argument\n", AV_LOG_ERROR},
};

class CmdStoreTest : public testing::TestWithParam<StoreCase> {};

TEST_P(CmdStoreTest, ConvertsOrReports) {
    const StoreCase& c = GetParam();
    TestFileOptions opts;
    LogCapture log;
    // Each case starts from a fresh record, so no earlier value can influence the conversion.
    int ret = zv::store_option_value(&opts, cmdtest::row(c.key), c.key, c.value, kTestTable);
    EXPECT_EQ(ret, c.ret);
    if (*c.message) {
        // Stops the test unless there is exactly one entry, which also keeps the two reads of
        // element 0 valid.
        ASSERT_EQ(log.all().size(), 1u) << log.text();
        EXPECT_EQ(log.all()[0].text, c.message);
        EXPECT_EQ(log.all()[0].level, c.level);
    } else {
        EXPECT_EQ(log.text(), "");
    }
}

// No name generator is given, so the cases are numbered. The keys could not serve as names because
// several of them repeat.
INSTANTIATE_TEST_SUITE_P(Cases, CmdStoreTest, testing::ValuesIn(kStoreCases));

// A handler that ends the program on purpose passes AVERROR_EXIT through
// without the failure message; other handler errors keep it.
TEST(CmdStore, HandlerEndingTheProgramIsNoFailure) {
    // A private table with one handler row. The last row's null name ends it, as lookups walk
    // until they meet one.
    const zv::OptionDefinition table[] = {
        {"stop", zv::OPT_TYPE_FUNC, zv::OPT_FUNC_TAKES_ARG,
         {.func_arg = [](void*, const char*, const char*) { return AVERROR_EXIT; }}, "stops", "x", {}},
        {nullptr, 0, 0, {}, nullptr, nullptr, {}},
    };
    LogCapture log;
    EXPECT_EQ(zv::store_option_value(nullptr, &table[0], "stop", "list", table), AVERROR_EXIT);
    // The same handler is reached through the key lookup. AVERROR_EXIT must come back unchanged
    // here too, not as a count of consumed arguments.
    EXPECT_EQ(zv::parse_single_option(nullptr, "stop", "list", table), AVERROR_EXIT);
    // One capture spans both calls, so neither path may print the "Failed to set value" message.
    EXPECT_EQ(log.text(), "");
}

TEST(CmdStore, ValuesLandInTheirFields) {
    TestFileOptions opts;
    // title appears twice on purpose: the second store must replace the first string.
    struct {
        const char* key;
        const char* value;
    } settings[] = {{"frames", "1k"}, {"fs", "2M"}, {"q", "2.5"}, {"ratio", "0.25"},
                    {"t", "1:30"},    {"title", "a"}, {"title", "b"}, {"shortest", "1"}};
    for (const auto& s : settings)
        ASSERT_EQ(zv::store_option_value(&opts, cmdtest::row(s.key), s.key, s.value, kTestTable), 0) << s.key;
    // Suffixes are decimal: 1k is 1000 and 2M is 2000000, not 1024-based.
    EXPECT_EQ(opts.frames, 1000);
    EXPECT_EQ(opts.file_size, 2000000);
    EXPECT_FLOAT_EQ(opts.quality, 2.5f);
    EXPECT_DOUBLE_EQ(opts.ratio, 0.25);
    // Durations are kept in microseconds: 1:30 is 90 seconds, hence 90000000.
    EXPECT_EQ(opts.duration, 90000000);
    EXPECT_STREQ(opts.title, "b");  // the earlier string was freed
    EXPECT_EQ(opts.shortest, 1);
}

TEST(CmdStore, IntAndTimeListsKeepTheirStoredType) {
    // Both lists must start out zeroed, because storing appends to whatever count and pointer they
    // hold.
    struct Rec {
        zv::SpecifierOptionList ints{};
        zv::SpecifierOptionList times{};
    } rec;
    // With OPT_SPECIFIED the field is a list and not a single value, and the accessor finds it
    // inside the record.
    const zv::OptionDefinition table[] = {
        {"n", zv::OPT_TYPE_BOOL, zv::OPT_FIELD_OFFSET | zv::OPT_SPECIFIED,
         {.field_offset = zv::field_accessor<&Rec::ints>}, "n", nullptr, {}},
        {"ss", zv::OPT_TYPE_TIME, zv::OPT_FIELD_OFFSET | zv::OPT_SPECIFIED,
         {.field_offset = zv::field_accessor<&Rec::times>}, "ss", nullptr, {}},
        {nullptr, 0, 0, {}, nullptr, nullptr, {}},
    };
    ASSERT_EQ(zv::store_option_value(&rec, &table[0], "n:a", "1", table), 0);
    ASSERT_EQ(zv::store_option_value(&rec, &table[1], "ss:v", "2.5", table), 0);
    // The list records how the value is held, not how the row was declared: a bool row is held as
    // int and a time row as int64 microseconds, so 2.5 seconds becomes 2500000. A reader of the
    // union must pick its member by this type.
    EXPECT_EQ(rec.ints.type, zv::OPT_TYPE_INT);
    EXPECT_EQ(rec.ints.entries[0].u.int_val, 1);
    EXPECT_STREQ(rec.ints.entries[0].specifier, "a");
    EXPECT_EQ(rec.times.type, zv::OPT_TYPE_INT64);
    EXPECT_EQ(rec.times.entries[0].u.int64_val, 2500000);
    // Rec has no destructor to release its lists, so the test frees them itself.
    zv::free_specifier_option_list(&rec.ints);
    zv::free_specifier_option_list(&rec.times);
}

TEST(CmdParseNumber, IntTypeHasItsOwnMessage) {
    LogCapture log;
    double d = 0;
    // 2.5 lies inside 0 to 10, so only the wholeness check can refuse it. The wording follows the
    // requested type: "int" here, "int64" for the int64 type.
    EXPECT_EQ(zv::parse_numeric_value("vsync", "2.5", zv::OPT_TYPE_INT, 0, 10, &d), AVERROR(EINVAL));
    EXPECT_EQ(log.text(), "Expected int for vsync but found 2.5\n");
    EXPECT_EQ(zv::parse_numeric_value("vsync", "2", zv::OPT_TYPE_INT, 0, 10, &d), 0);
    EXPECT_EQ(d, 2);
}

// --------------------------------------------------------------- one pass

struct OnePass {
    std::vector<std::string> plain;
    // Static so that it fits a plain function pointer. The context arrives untyped and must be the
    // OnePass that was handed to parse_all_options; returning 0 lets parsing go on.
    static int collect(void* ctx, const char* arg) {
        static_cast<OnePass*>(ctx)->plain.push_back(arg);
        return 0;
    }
};

TEST(CmdParseAll, OptionsAndPlainArguments) {
    LogCapture log;
    OnePass ctx;
    // Global rows only: the context is not a file record here.
    Argv args({"vesklar", "-y", "in.mkv", "-filter_complex", "null", "-", "--", "-y", "-noy"});
    ASSERT_EQ(zv::parse_all_options(&ctx, args.argc(), args.argv(), kTestTable, OnePass::collect), 0) << log.text();
    // A lone "-" counts as a plain argument. Here "--" ends option parsing for the rest of the
    // line, so both -y and -noy after it are collected; in split_into_groups it covers only the
    // next element.
    EXPECT_EQ(ctx.plain, (std::vector<std::string>{"in.mkv", "-", "-y", "-noy"}));
    EXPECT_EQ(cmdtest::g_overwrite, 1);
    EXPECT_STREQ(cmdtest::g_filter_complex, "null");
    cmdtest::reset_test_globals();

    Argv negated({"vesklar", "-noy", "x"});
    // Set to 1 beforehand, so the 0 expected below can come only from -noy and not from the
    // default.
    cmdtest::g_overwrite = 1;
    // With no callback the plain argument "x" is dropped and parsing still succeeds.
    ASSERT_EQ(zv::parse_all_options(&ctx, negated.argc(), negated.argv(), kTestTable, nullptr), 0);
    EXPECT_EQ(cmdtest::g_overwrite, 0);
}

TEST(CmdParseAll, Failures) {
    // The wording differs from the splitter's: an unknown option is reported as a failed set, and
    // the missing-argument message has no full stop. A deliberate exit through -h logs no error.
    static const struct {
        std::initializer_list<const char*> args;
        int ret;
        const char* message;
    } cases[] = {
        {{"vesklar", "-filter_complex"}, AVERROR(EINVAL), "Missing argument for option 'filter_complex'\n"},
        {{"vesklar", "-bogus_zv", "1"}, AVERROR_OPTION_NOT_FOUND,
         "Failed to set value '1' for option 'bogus_zv': Option not found\n"},
        {{"vesklar", "-h"}, AVERROR_EXIT, ""},
    };
    for (const auto& c : cases) {
        LogCapture log;
        Argv args(c.args);
        EXPECT_EQ(zv::parse_all_options(nullptr, args.argc(), args.argv(), kTestTable, nullptr), c.ret);
        EXPECT_EQ(log.text(AV_LOG_ERROR), c.message);
    }
    cmdtest::reset_test_globals();
}

// The result is the number of further elements used: 0 for the flag y, which leaves "next" alone,
// and 1 for an option that took its value. A caller advances by it.
TEST(CmdParseSingle, ReportsConsumedArguments) {
    EXPECT_EQ(zv::parse_single_option(nullptr, "y", "next", kTestTable), 0);
    EXPECT_EQ(zv::parse_single_option(nullptr, "filter_complex", "null", kTestTable), 1);
    EXPECT_EQ(zv::parse_single_option(nullptr, "b", "1M", kTestTable), 1);  // library passthrough
    // The passthrough of "b" left an entry in dictionaries shared by the whole program, so it is
    // removed before another test can see it.
    zv::free_library_dictionaries();
    cmdtest::reset_test_globals();
}

// --------------------------------------------------------------- lookup

TEST(CmdFindOption, NamesAndColonSuffixes) {
    // A key matches a row when the names are equal up to the end or the first colon, after an
    // optional leading slash. A shared prefix is not enough: "cx" does not find c, and "ti" does
    // not find title.
    static const struct {
        const char* key;
        const char* row;  // nullptr: the terminating row
    } cases[] = {
        {"c:v", "c"}, {"/c:v", "c"}, {"codec", "codec"}, {"codec:a:0", "codec"}, {"cx", nullptr},
        {"t", "t"},   {"title", "title"}, {"ti", nullptr},
    };
    for (const auto& c : cases) {
        // A failed lookup returns the terminating row and not a null pointer, so callers test the
        // name instead.
        const zv::OptionDefinition* po = zv::find_option_definition(kTestTable, c.key);
        if (c.row)
            EXPECT_STREQ(po->name, c.row) << c.key;
        else
            EXPECT_EQ(po->name, nullptr) << c.key;
    }
}

TEST(CmdFindOption, InRawArguments) {
    // The search has to step over option values to avoid false hits. In the first case -t at 1
    // takes element 2, so the hit is at 3. A "no" prefix also counts, so -noy is found when y is
    // asked for. 0 means not found, which is unambiguous because element 0 is the program name.
    static const struct {
        std::initializer_list<const char*> args;
        const char* name;
        int want;
    } cases[] = {
        {{"p", "-t", "-loglevel", "-loglevel", "debug"}, "loglevel", 3},  // the first is t's value
        {{"p", "-y", "-loglevel", "debug"}, "loglevel", 2},
        {{"p", "-noy"}, "y", 1},
        {{"p", "-unknown", "-report", "-report"}, "report", 3},  // unknown rows skip one element
        {{"p", "in.mkv", "-hide_banner"}, "hide_banner", 2},
        {{"p", "-y"}, "report", 0},
    };
    for (const auto& c : cases) {
        Argv args(c.args);
        EXPECT_EQ(zv::find_option_in_argv(args.argc(), args.argv(), kTestTable, c.name), c.want) << c.name;
    }
}

// --------------------------------------------------------------- table checks

std::string escaped_regex(const std::string& s) {
    std::string out;
    for (char ch : s) {
        // The assertion text is full of parentheses, bars and stars of a regular expression's
        // syntax. A backslash before each such character makes the pattern match it literally.
        if (std::string("()[]{}.*+?^$|\\").find(ch) != std::string::npos)
            out += '\\';
        out += ch;
    }
    return out;
}

TEST(CmdTableCheckDeathTest, BrokenRowsStopTheProgram) {
    static int target;
    static const struct {
        zv::OptionDefinition bad;
        // The source text of the failed assertion after macro expansion, so flags appear as shifts
        // such as (1 << 11). Changing the bit of a flag named here means changing this string as
        // well.
        const char* condition;
    } cases[] = {
        {{"perfile", zv::OPT_TYPE_BOOL, zv::OPT_PER_FILE, {.target = &target}, "x", nullptr, {}},
         "po->flags & ((1 << 11) | (1 << 12) | (1 << 15))"},
        {{"func", zv::OPT_TYPE_FUNC, zv::OPT_SPECIFIED, {.func_arg = cmdtest::test_show_help}, "x", nullptr, {}},
         "!(po->flags & ((1 << 8) | (1 << 9)))"},
        {{"takes", zv::OPT_TYPE_INT, zv::OPT_FUNC_TAKES_ARG, {.target = &target}, "x", nullptr, {}},
         "(po->type == OPT_TYPE_FUNC) || !(po->flags & (1 << 0))"},
    };
    // The threadsafe style starts the test program anew for the dying child instead of only
    // forking, which avoids trouble with other running threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const auto& c : cases) {
        // The broken row stands behind a sound one, so the check has to walk the table and not
        // just look at its first row.
        const zv::OptionDefinition table[] = {kTestTable[0], c.bad, {nullptr, 0, 0, {}, nullptr, nullptr, {}}};
        Argv args({"zorvan", "-y"});
        // EXPECT_DEATH searches the child's stderr for this pattern, so the pattern may stop
        // partway through the file path.
        EXPECT_DEATH(zv::scan_early_options(args.argc(), args.argv(), table),
                     escaped_regex(std::string("Assertion ") + c.condition + " failed at src/zvtools/cmdutils"));
    }
    Argv args({"zorvan", "-y"});
    // There is nothing to compare: returning at all shows that no assertion fired.
    zv::scan_early_options(args.argc(), args.argv(), kTestTable);  // a sound table passes
}

// --------------------------------------------------------------- report dump

TEST(CmdCommandLineDump, QuotesWhatNeedsQuoting) {
    // One argument for each rule: a space, a double quote, the characters $, ` and \, which get a
    // backslash inside quotes, bytes outside printable ASCII, which become \x escapes, and a run
    // of characters that needs no quoting. The empty last argument prints as nothing after its
    // separating space.
    Argv args({"zorvan", "-i", "in put.mkv", "-metadata", "title=a\"b", "a$b`c\\d", "x\x01\xc3\xa9",
               "plain+,-./:@_AZaz09", ""});
    char* buf = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buf, &size);
    ASSERT_NE(f, nullptr);
    zv::write_command_line_dump(f, args.argc(), args.argv());
    // The buffer and size are valid only after a flush or close, so the stream is closed before
    // they are read.
    fclose(f);
    EXPECT_EQ(std::string(buf, size),
              "Command line:\n"
              "zorvan -i \"in put.mkv\" -metadata \"title=a\\\"b\" \"a\\$b\\`c\\\\d\" \"x\\x01\\xc3\\xa9\" "
              "plain+,-./:@_AZaz09 \n");
    // open_memstream allocates with malloc, so this buffer is released with free and not av_free.
    free(buf);
}

// --------------------------------------------------------------- utilities

TEST(CmdUtilities, ExtendArrayZeroFillsAndRefusesHugeSizes) {
    int* arr = nullptr;
    int nb = 0;
    ASSERT_EQ(zv::grow_array(&arr, &nb, 3), 0);
    EXPECT_EQ(nb, 3);
    arr[0] = 7;
    // Growing from 3 to 5 keeps the old elements and zeroes only the new ones, indexes 3 and 4.
    ASSERT_EQ(zv::grow_array(&arr, &nb, 5), 0);
    EXPECT_EQ(arr[0], 7);
    EXPECT_EQ(arr[3], 0);
    EXPECT_EQ(arr[4], 0);
    ASSERT_EQ(zv::grow_array(&arr, &nb, 2), 0);  // never shrinks
    EXPECT_EQ(nb, 5);
    LogCapture log;
    // With a 4-byte int this asks for 536870911 elements, which is refused before anything
    // changes: the count stays 5 and the old array remains valid, so it can still be freed below.
    EXPECT_EQ(zv::grow_array(&arr, &nb, INT_MAX / static_cast<int>(sizeof(int))), AVERROR(ERANGE));
    EXPECT_EQ(log.text(), "Array too big.\n");
    EXPECT_EQ(log.all()[0].level, AV_LOG_ERROR);
    EXPECT_EQ(nb, 5);
    av_free(arr);

    struct Elem {
        int a;
        double b;
    };
    Elem** elems = nullptr;
    int nb_elems = 0;
    for (int i = 0; i < 3; i++) {
        // Each call allocates a separate zeroed element, appends its pointer to the array and
        // raises the count. Since only the pointer array is resized, earlier elements keep their
        // addresses.
        auto* e = static_cast<Elem*>(zv::append_zeroed_element(reinterpret_cast<void***>(&elems), sizeof(Elem), &nb_elems));
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->a, 0);
        e->a = i;
    }
    ASSERT_EQ(nb_elems, 3);
    EXPECT_EQ(elems[2]->a, 2);
    // Ownership has two levels: every element first, then the array that holds the pointers.
    for (int i = 0; i < nb_elems; i++)
        av_free(elems[i]);
    av_free(elems);
}

TEST(CmdUtilities, ReadFileToString) {
    const std::string path = zvtest::temp_dir() + "/value.bin";
    std::string content("line one\nline two\n", 18);
    zvtest::write_file(path, content);
    char* s = zv::read_file_to_string(path.c_str());
    ASSERT_NE(s, nullptr);
    // Building a string from the bare pointer works only if the reader adds a terminating zero,
    // because the 18 bytes in the file contain none.
    EXPECT_EQ(std::string(s), content);
    av_free(s);
    LogCapture log;
    // Failure is a null result plus one logged error, so callers need no message of their own for
    // the open.
    EXPECT_EQ(zv::read_file_to_string("/nonexistent/zv_value"), nullptr);
    EXPECT_EQ(log.text(AV_LOG_ERROR), "Error opening file /nonexistent/zv_value.\n");
}

TEST(CmdUtilities, EnvironmentLookup) {
    {
        cmdtest::ScopedEnv env("ZV_TEST_VALUE", "h\xc3\xa9llo");
        // The result is a copy owned by the caller, hence the av_free. The two-byte character must
        // come through unchanged.
        char* v = zv::get_environment_utf8("ZV_TEST_VALUE");
        ASSERT_NE(v, nullptr);
        EXPECT_STREQ(v, "h\xc3\xa9llo");
        av_free(v);
    }
    // The guard's scope has ended, and an unset variable has to give a null pointer, not an empty
    // string.
    EXPECT_EQ(zv::get_environment_utf8("ZV_TEST_VALUE"), nullptr);
}

TEST(CmdUtilities, AskYesNo) {
    const std::string path = zvtest::temp_dir() + "/answers";
    // Each call reads one whole line and judges it by its first letter in either case. If the rest
    // of "yes please" were left unread, the second call would see it instead of "No". The last
    // line has no newline, so the reader must also stop at the end of input.
    zvtest::write_file(path, "yes please\nNo\nY\nabc");
    ASSERT_NE(freopen(path.c_str(), "r", stdin), nullptr);
    EXPECT_TRUE(zv::ask_yes_no());
    EXPECT_FALSE(zv::ask_yes_no());
    EXPECT_TRUE(zv::ask_yes_no());
    EXPECT_FALSE(zv::ask_yes_no());
    EXPECT_FALSE(zv::ask_yes_no());  // end of input
}

TEST(CmdUtilities, OptionHelpRows) {
    testing::internal::CaptureStdout();
    // The last two arguments are flags a row must have and flags it must not have. Among the
    // per-file rows only shortest passes both tests.
    zv::print_option_help(kTestTable, "Per-file options:", zv::OPT_PER_FILE, zv::OPT_FOR_INPUT);
    // No row matches, so the title "Nothing:" is missing from the expected output; only the
    // closing blank line remains.
    zv::print_option_help(kTestTable, "Nothing:", zv::OPT_ADVANCED, 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "Per-file options:\n"
              "-shortest           finish encoding within shortest input\n"
              "\n"
              "\n");
    testing::internal::CaptureStdout();
    zv::print_option_help(kTestTable, "Codec:", zv::OPT_PER_STREAM, 0);
    // A required mask of 0 accepts every row, so the rejected mask alone selects here. Short names
    // are padded to a common column, while longer ones are simply followed by two spaces.
    zv::print_option_help(kTestTable, "Global:", 0, zv::OPT_PER_FILE | zv::OPT_FUNC_TAKES_ARG | zv::OPT_EXIT_AFTER);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "Codec:\n"
              "-c[:<stream_spec>] <codec>  select encoder/decoder\n"
              "-codec[:<stream_spec>] <codec>  alias for -c\n"
              "\n"
              "Global:\n"
              "-y                  overwrite output files\n"
              "-filter_complex <graph_description>  create a complex filtergraph\n"
              "\n");
}

struct HelpChild {
    // AVOption code expects the class pointer as the first member of an object, so it has to stay
    // at the front.
    const AVClass* cls;
    int depth;
};
struct HelpParent {
    const AVClass* cls;
    int width;
};
ZV_LOG_CONTEXT(HelpChild);
ZV_LOG_CONTEXT(HelpParent);
// The empty entry ends the list. The flags must include the one the test asks for, or the option
// would be left out of the printed help.
const AVOption kChildOptions[] = {
    {.name = "depth", .help = "how deep", .offset = offsetof(HelpChild, depth), .type = AV_OPT_TYPE_INT,
     .default_val = {.i64 = 0}, .min = 0, .max = 10, .flags = AV_OPT_FLAG_ENCODING_PARAM, .unit = nullptr},
    {},
};
const AVOption kParentOptions[] = {
    {.name = "width", .help = "how wide", .offset = offsetof(HelpParent, width), .type = AV_OPT_TYPE_INT,
     .default_val = {.i64 = 0}, .min = 0, .max = 10, .flags = AV_OPT_FLAG_ENCODING_PARAM, .unit = nullptr},
    {},
};
const AVClass kChildClass = zv::make_log_class({.name = "zvchild", .options = kChildOptions});
// FFmpeg calls this repeatedly with the same slot, which starts out null. The first call returns
// the child and marks the slot; the second sees the mark and returns null, which ends the
// iteration. Without the mark the loop would never finish.
const AVClass* iterate_one_child(void** iter) {
    if (*iter)
        return nullptr;
    *iter = const_cast<AVClass*>(&kChildClass);
    return &kChildClass;
}

TEST(CmdUtilities, ClassOptionsRecurseIntoChildren) {
    static const AVClass parent =
        zv::make_log_class({.name = "zvparent", .options = kParentOptions, .child_class_iterate = iterate_one_child});
    LogCapture log;
    testing::internal::CaptureStdout();
    zv::print_class_options(&parent, AV_OPT_FLAG_ENCODING_PARAM);
    // The option tables go to the log, and stdout gets just one newline per class: one for the
    // parent and one for the child.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n\n");
    const std::string text = log.text();
    const size_t parent_at = text.find("zvparent AVOptions:");
    const size_t child_at = text.find("zvchild AVOptions:");
    ASSERT_NE(parent_at, std::string::npos) << text;
    ASSERT_NE(child_at, std::string::npos) << text;
    // A class is printed before its children, so the parent's heading must come first in the log.
    EXPECT_LT(parent_at, child_at);
    EXPECT_NE(text.find("how wide"), std::string::npos);
    EXPECT_NE(text.find("how deep"), std::string::npos);
}

TEST(CmdUtilities, DisplayRotation) {
    // Angles are rounded and brought into 0 to 359: -719 plus 720 is 1, and 1.4 becomes 1. The
    // warning depends on the distance to the nearest quarter turn: 359 is one degree off and stays
    // silent, while 267 and 273 are three degrees off 270 and are reported.
    static const struct {
        double set_angle;  // for av_display_rotation_set; NAN: no matrix
        double want;
        bool odd;
    } cases[] = {
        {NAN, 0, false},     {0, 0, false},      {90, 90, false}, {-90, 270, false},
        {180, 180, false},   {-1, 359, false},   {1.4, 1, false}, {45, 45, true},
        {-93, 267, true},    {-87, 273, true}, {-719, 1, false},
    };
    for (const auto& c : cases) {
        int32_t matrix[9];
        if (!std::isnan(c.set_angle))
            av_display_rotation_set(matrix, c.set_angle);
        LogCapture log;
        // NAN never equals itself, so the no-matrix case has to be detected with isnan. It passes
        // a null pointer, which must yield 0 without a warning.
        EXPECT_DOUBLE_EQ(zv::display_rotation_degrees(std::isnan(c.set_angle) ? nullptr : matrix), c.want)
            << c.set_angle;
        EXPECT_EQ(log.contains("Odd rotation angle.\n", AV_LOG_WARNING), c.odd) << c.set_angle;
    }
}

}  // namespace
