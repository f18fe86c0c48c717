// The prober's option table and handlers, parsed in process.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "zvtools/cmdline/opt_common.h"
#include "zvtools/vesklar/vesklar_opt.h"
#include "zvtools/vesklar/writers/vesklar_sections.h"
#include "zvtools/vesklar/writers/vesklar_writer.h"

namespace {

using namespace zv;

// Parses args (program name added) with the prober's table into fresh
// settings; returns the parser's result.
int parse(std::vector<std::string> args) {
    // Both globals are cleared first, so the outcome of a call depends on its own arguments and
    // not on the case before it.
    reset_prober_options();
    free_section_selection(section_selection);
    // The name goes in before any pointers are taken, as the insertion moves the strings and would
    // leave earlier pointers dangling.
    args.insert(args.begin(), "vesklar");
    // These pointers lead into args, which dies when parse returns. The checks read string
    // settings after that, so the option handlers must keep copies of their own.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    // The terminating null follows the usual argv convention and is not part of the count passed
    // below.
    argv.push_back(nullptr);
    return parse_all_options(nullptr, static_cast<int>(args.size()), argv.data(), prober_option_table,
                             opt_input_file);
}

// parse clears the settings before each case, so this is needed for what the last case leaves
// behind. Being a destructor, it also runs when a test returns early.
struct Cleanup {
    ~Cleanup() {
        reset_prober_options();
        free_section_selection(section_selection);
    }
};

TEST(VesklarOptTable, OwnRowsFollowTheCommonRowsInOrder) {
    check_option_table(prober_option_table);
    const std::vector<std::string> own = {
        "f", "unit", "prefix", "byte_binary_prefix", "sexagesimal", "pretty", "output_format", "print_format",
        "of", "select_streams", "sections", "show_data", "show_data_hash", "show_error", "show_format",
        "show_frames", "show_entries", "show_log", "show_packets", "show_programs", "show_stream_groups",
        "show_streams", "show_chapters", "count_frames", "count_packets", "show_program_version",
        "show_library_versions", "show_versions", "show_pixel_formats", "show_optional_fields",
        "show_private_data", "private", "bitexact", "read_intervals", "i", "o", "print_filename",
        "find_stream_info"};
    const std::vector<std::string> common_tail = {"cpuflags", "cpucount", "hide_banner"};
    std::vector<std::string> names;
    // The table ends at the row whose name is null.
    for (const OptionDefinition* po = prober_option_table; po->name; po++)
        names.push_back(po->name);
    // Guards the iterator arithmetic below: counting back own.size() + 3 rows from the end must
    // not pass the beginning.
    ASSERT_GE(names.size(), own.size() + 29);
    EXPECT_EQ(names.front(), "L");
    // Rows are compared from the end, so common rows can be added ahead of the last three without
    // touching this test, while a new row of the prober's own has to be listed above.
    const std::vector<std::string> tail(names.end() - static_cast<long>(own.size()), names.end());
    EXPECT_EQ(tail, own);
    const std::vector<std::string> before(names.end() - static_cast<long>(own.size() + 3),
                                          names.end() - static_cast<long>(own.size()));
    EXPECT_EQ(before, common_tail);
    EXPECT_STREQ(find_option_definition(prober_option_table, "sections")->help,
                 "print sections structure and section information, and exit");
    EXPECT_TRUE(find_option_definition(prober_option_table, "find_stream_info")->flags & OPT_ADVANCED);
}

TEST(VesklarOptTable, HandlersStoreTheirSettings) {
    Cleanup cleanup;
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int want_ret;  // 0, or the expected negative result
        std::function<void()> check;
    };
    // For -show_optional_fields a number is ignored once a word was given: "never" then "1" stays
    // 0, but "never" then "auto" becomes -1. Refused cases have empty checks, since their return
    // value is all that is tested.
    const Case cases[] = {
        {"pretty", {"-pretty"}, 0, [] {
             // A single option switches on four settings.
             EXPECT_EQ(writer_settings.show_value_unit, 1);
             EXPECT_EQ(writer_settings.use_value_prefix, 1);
             EXPECT_EQ(writer_settings.use_byte_value_binary_prefix, 1);
             EXPECT_EQ(writer_settings.use_value_sexagesimal_format, 1);
         }},
        {"dash_is_fd", {"-o", "-", "-"}, 0, [] {
             // A lone dash is stored as "fd:" for the input as well as the output.
             EXPECT_STREQ(prober_options.input_filename, "fd:");
             EXPECT_STREQ(prober_options.output_filename, "fd:");
         }},
        {"dash_i_keeps_first", {"-i", "a", "-i", "b"}, 0, [] { EXPECT_STREQ(prober_options.input_filename, "a"); }},
        {"plain_second_refused", {"a", "b"}, AVERROR(EINVAL), [] {}},
        {"second_output_refused", {"-o", "x", "-o", "y"}, AVERROR(EINVAL), [] {}},
        {"print_filename_replaced", {"-print_filename", "one", "-print_filename", "two"}, 0,
         [] { EXPECT_STREQ(prober_options.print_filename, "two"); }},
        {"optional_always", {"-show_optional_fields", "Always"}, 0,
         [] { EXPECT_EQ(writer_settings.show_optional_fields, 1); }},
        {"optional_number", {"-show_optional_fields", "0"}, 0,
         [] { EXPECT_EQ(writer_settings.show_optional_fields, 0); }},
        {"optional_number_after_word_ignored", {"-show_optional_fields", "never", "-show_optional_fields", "1"}, 0,
         [] { EXPECT_EQ(writer_settings.show_optional_fields, 0); }},
        {"optional_word_after_word", {"-show_optional_fields", "never", "-show_optional_fields", "auto"}, 0,
         [] { EXPECT_EQ(writer_settings.show_optional_fields, -1); }},
        {"optional_out_of_range", {"-show_optional_fields", "-2"}, AVERROR(EINVAL), [] {}},
        {"no_private", {"-noprivate"}, 0, [] { EXPECT_EQ(writer_settings.show_private_data, 0); }},
        {"no_find_stream_info", {"-nofind_stream_info"}, 0, [] { EXPECT_EQ(prober_options.find_stream_info, 0); }},
        {"forced_format", {"-f", "wav"}, 0, [] {
             // An ASSERT in a lambda leaves just that lambda. It keeps the next line from reading
             // through null, and the loop over the cases goes on.
             ASSERT_TRUE(prober_options.input_format);
             EXPECT_STREQ(prober_options.input_format->name, "wav");
         }},
        {"unknown_format", {"-f", "no-such-format"}, AVERROR(EINVAL), [] {}},
        {"of_aliases_share_a_setting", {"-print_format", "csv", "-of", "json=c=1"}, 0,
         [] { EXPECT_STREQ(prober_options.output_format, "json=c=1"); }},
        {"show_versions_marks_both", {"-show_versions"}, 0, [] {
             // One option has to request two separate sections, and the format section must stay
             // unrequested.
             EXPECT_TRUE(subtree_requested(SECTION_ID_PROGRAM_VERSION));
             EXPECT_TRUE(subtree_requested(SECTION_ID_LIBRARY_VERSIONS));
             EXPECT_FALSE(subtree_requested(SECTION_ID_FORMAT));
         }},
        {"show_streams_marks_subtree", {"-show_streams"}, 0, [] {
             // The key is made up: a whole subtree is selected, so any key below it counts as
             // selected, even in the nested tags section.
             EXPECT_TRUE(key_selected(section_selection, SECTION_ID_STREAM_TAGS, "anything"));
             EXPECT_FALSE(subtree_requested(SECTION_ID_PROGRAMS));
         }},
        {"sections_exits", {"-sections"}, AVERROR_EXIT, [] {}},
        {"counting_and_log", {"-count_frames", "-count_packets", "-show_log", "24", "-bitexact", "-show_data"}, 0,
         [] {
             EXPECT_EQ(prober_options.count_frames, 1);
             EXPECT_EQ(prober_options.count_packets, 1);
             EXPECT_EQ(prober_options.show_log, 24);
             EXPECT_EQ(prober_options.bitexact, 1);
             EXPECT_EQ(prober_options.show_data, 1);
         }},
    };
    // The capture spans the whole loop and has to be ended after it, so the loop body uses EXPECT;
    // an ASSERT there would return with stdout still captured.
    testing::internal::CaptureStdout();  // -sections prints its listing
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse(c.args), c.want_ret);
        c.check();
    }
    testing::internal::GetCapturedStdout();
}

TEST(VesklarOptTable, ReadIntervalsParse) {
    // Times are in microseconds, so 1.5 seconds is 1500000. With end_in_packets set, end is a
    // packet count instead. The given flags tell an absent bound from one that is really 0.
    struct Want {
        int64_t start, end;
        int start_given, end_given, start_relative, end_relative, end_in_packets;
    };
    struct Case {
        const char* arg;
        std::vector<Want> want;
    };
    // A relative end is stored as the offset, not added to the start: "10%+20" gives start
    // 10000000 and end 20000000. Text without a percent sign sets the start alone, and a comma
    // begins a further interval.
    const Case cases[] = {
        {"10%+20", {{10000000, 20000000, 1, 1, 0, 1, 0}}},
        {"%+#50", {{0, 50, 0, 1, 0, 1, 1}}},
        {"+5%+2,60%", {{5000000, 2000000, 1, 1, 1, 1, 0}, {60000000, 0, 1, 0, 0, 0, 0}}},
        {"30%", {{30000000, 0, 1, 0, 0, 0, 0}}},
        {"%30", {{0, 30000000, 0, 1, 0, 0, 0}}},
        {"1.5", {{1500000, 0, 1, 0, 0, 0, 0}}},
        {"%#5", {{0, 0, 0, 1, 0, 0, 0}}},  // "#" counts only after "+"
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arg);
        std::vector<IntervalSpec> got;
        const int ret = parse_read_intervals(&got, c.arg);
        // This row is in the table for its error, so its expected values are never compared.
        if (std::string(c.arg) == "%#5") {
            EXPECT_LT(ret, 0);  // "#5" is no time
            continue;
        }
        ASSERT_EQ(ret, 0);
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); i++) {
            // The id is the interval's position in the list, counted from 0.
            EXPECT_EQ(got[i].id, static_cast<int>(i));
            EXPECT_EQ(got[i].start, c.want[i].start);
            EXPECT_EQ(got[i].end, c.want[i].end);
            EXPECT_EQ(got[i].start_given, c.want[i].start_given);
            EXPECT_EQ(got[i].end_given, c.want[i].end_given);
            EXPECT_EQ(got[i].start_relative, c.want[i].start_relative);
            EXPECT_EQ(got[i].end_relative, c.want[i].end_relative);
            EXPECT_EQ(got[i].end_in_packets, c.want[i].end_in_packets);
        }
    }
    // Besides text that is no number, the list covers an empty interval after a comma, a negative
    // packet count, trailing characters after a count and a sign with no time behind it.
    for (const char* bad : {"10%20,", ",", "", "%+#abc", "%+#-3", "%+#5x", "abc%", "%xyz", "+%"}) {
        SCOPED_TRACE(bad);
        std::vector<IntervalSpec> got;
        EXPECT_LT(parse_read_intervals(&got, bad), 0);
        // A failure must not hand back part of the list: in "10%20," the first interval is valid,
        // yet nothing may remain.
        EXPECT_TRUE(got.empty());
    }
}

}  // namespace
