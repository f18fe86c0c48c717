// Splitting a command line into groups and applying the groups.
#include <gtest/gtest.h>

#include <string>

#include "cmdutils_test_support.h"
#include "cmdutils_test_table.h"
#include "support/run_program.h"
#include "zvtools/cmdline/cmdutils.h"

namespace {

using cmdtest::Argv;
using cmdtest::LogCapture;
using cmdtest::kTestGroups;
using cmdtest::kTestTable;

// Checks how a command line is cut into a global group, per-file groups and leftovers, and what
// happens when those groups are applied. The split cases flatten the result to one string through
// describe_split, so a table row can state the expected outcome as text. The apply cases build an
// AppliedLine, which splits, then applies the global, input and output groups in that order and
// stops at the first negative code. Global options land in shared cmdtest variables, so both the
// fixture and AppliedLine reset them at the end.
std::string describe_dict(const char* name, const AVDictionary* d) {
    std::string out;
    const AVDictionaryEntry* t = nullptr;
    // Iterating a null dictionary yields nothing, so an unused one adds no text. Every entry
    // starts with a space, which describe_group relies on when it joins four results and cuts the
    // first character.
    while ((t = av_dict_iterate(d, t)))
        out += std::string(" ") + name + ":" + t->key + "=" + t->value;
    return out;
}

std::string describe_group(const zv::ParsedGroup& g) {
    // A group without a definition is the one still being collected, and it prints as "current".
    // The global group does have a definition, so its name comes from there.
    std::string out = std::string(g.definition ? g.definition->name : "current") + ":" + (g.arg ? g.arg : "") + "[";
    for (int i = 0; i < g.nb_options; i++) {
        const zv::ParsedOption& o = g.options[i];
        // The key is printed as typed, with its specifier or "no" prefix: -noshortest shows as
        // noshortest=0. A null value shows as (null), which keeps "-h" at the end of the line
        // distinct from an empty argument.
        out += std::string(i ? " " : "") + o.key + "=" + (o.value ? o.value : "(null)");
    }
    out += "]";
    std::string dicts = describe_dict("codec", g.codec_options) + describe_dict("format", g.format_options) +
                        describe_dict("scaler", g.scaler_options) + describe_dict("resampler", g.resampler_options);
    // The braces appear only when some library option was collected, for example
    // out[]{codec:b:v=1M scaler:sws_flags=bicubic}.
    if (!dicts.empty())
        out += "{" + dicts.substr(1) + "}";
    return out;
}

// "global:[...] | input url:in[...] | output url:out[...] | current:[...]",
// leaving out empty lists and an empty current group.
std::string describe_split(const zv::CommandLineSplit& split) {
    std::string out = describe_group(split.global_group);
    // Lists are walked in the order of the group table, not of the command line. That is why the
    // expected strings name outputs before inputs even when -i came first.
    for (int i = 0; i < split.nb_group_lists; i++)
        for (int j = 0; j < split.group_lists[i].nb_groups; j++)
            out += " | " + describe_group(split.group_lists[i].groups[j]);
    // Only stored options make this group visible. "out.mkv -b:v 1M" leaves a library option
    // behind, so no current part is printed, although the trailing-option warning is still logged.
    if (split.current_group.nb_options)
        out += " | " + describe_group(split.current_group);
    return out;
}

struct SplitCase {
    // Becomes the suffix of the generated test name, so it must be unique and made of ASCII
    // letters, digits and underscores.
    const char* name;
    // Copying a case copies only a reference to the list's backing array. The array lives as long
    // as the static table, so the cases must stay in static storage.
    std::initializer_list<const char*> args;
    int ret;
    const char* groups;   // describe_split result, checked on success
    const char* message;  // a line expected in the log ("" for none)
    // Compared only together with a non-empty message. AV_LOG_WARNING has a second effect: it
    // exempts the case from the check that a successful split logs no warnings.
    int level;
};

// In the first case -y goes to the global group wherever it stands, -t 5 waits until "-i in.mkv"
// closes the input group, and both -c options wait for out.mkv. In the double-dash case "--"
// shields just the next element: -weird becomes an output name, while the following -frames is
// read as an option again.
const SplitCase kSplitCases[] = {
    {"files_and_globals",
     {"zorvan", "-y", "-t", "5", "-i", "in.mkv", "-c:v", "libx264", "-c:v:0", "copy", "out.mkv"},
     0,
     "global:[y=1] | output url:out.mkv[c:v=libx264 c:v:0=copy] | input url:in.mkv[t=5]",
     " matched as input url with argument 'in.mkv'.\n",
     AV_LOG_DEBUG},
    {"lone_dash_is_output", {"zorvan", "-i", "a", "-"}, 0, "global:[] | output url:-[] | input url:a[]",
     " matched as output url.\n", AV_LOG_DEBUG},
    {"double_dash_makes_next_plain",
     {"zorvan", "--", "-weird", "-frames", "3", "--", "-x2"},
     0,
     "global:[] | output url:-weird[] | output url:-x2[frames=3]",
     "",
     0},
    {"global_option_anywhere", {"zorvan", "out1", "-y", "out2"}, 0,
     "global:[y=1] | output url:out1[] | output url:out2[]", "", 0},
    {"trailing_per_file_option", {"zorvan", "out.mkv", "-shortest"}, 0,
     "global:[] | output url:out.mkv[] | current:[shortest=1]",
     "Trailing option(s) found in the command: may be ignored.\n", AV_LOG_WARNING},
    {"trailing_library_option", {"zorvan", "out.mkv", "-b:v", "1M"}, 0, "global:[] | output url:out.mkv[]",
     "Trailing option(s) found in the command: may be ignored.\n", AV_LOG_WARNING},
    {"input_without_name", {"zorvan", "-y", "-i"}, AVERROR(EINVAL), "",
     "Missing argument for option 'i'.\n", AV_LOG_ERROR},
    {"option_without_value", {"zorvan", "-t"}, AVERROR(EINVAL), "", "Missing argument for option 't'.\n",
     AV_LOG_ERROR},
    {"no_prefixed_bool", {"zorvan", "-noshortest", "out"}, 0, "global:[] | output url:out[noshortest=0]",
     " matched as option 'shortest' (finish encoding within shortest input) with argument 0.\n",
     AV_LOG_DEBUG},
    {"no_prefixed_non_bool_with_argument", {"zorvan", "-noframes", "3", "out"}, AVERROR_OPTION_NOT_FOUND, "",
     "Unrecognized option 'noframes'.\n", AV_LOG_ERROR},
    {"unknown_option_last_is_not_routed", {"zorvan", "out", "-b"}, AVERROR_OPTION_NOT_FOUND, "",
     "Unrecognized option 'b'.\n", AV_LOG_ERROR},
    {"library_option_into_group", {"zorvan", "-b:v", "1M", "-sws_flags", "bicubic", "out"}, 0,
     "global:[] | output url:out[]{codec:b:v=1M scaler:sws_flags=bicubic}",
     " matched as AVOption 'b:v' with argument '1M'.\n", AV_LOG_DEBUG},
    {"refused_library_option", {"zorvan", "-srcw", "100", "out"}, AVERROR(EINVAL), "",
     "Error parsing option 'srcw' with argument '100'.\n", AV_LOG_ERROR},
    {"exit_after_takes_next_element", {"zorvan", "-h", "-y"}, 0, "global:[h=-y]", "", 0},
    {"exit_after_at_end", {"zorvan", "-h"}, 0, "global:[h=(null)]", "", 0},
    {"loopback_decoder", {"zorvan", "-i", "in", "-dec", "0:0", "out"}, 0,
     "global:[] | output url:out[] | input url:in[] | loopback decoder:0:0[]",
     " matched as loopback decoder with argument '0:0'.\n", AV_LOG_DEBUG},
};

class CmdSplitTest : public testing::TestWithParam<SplitCase> {
protected:
    // Runs for the failing cases too, so free_split_result also gets what a split left behind when
    // it stopped with an error.
    void TearDown() override {
        zv::free_split_result(&split_);
        cmdtest::reset_test_globals();
    }
    zv::CommandLineSplit split_{};
};

TEST_P(CmdSplitTest, SplitsAsExpected) {
    const SplitCase& c = GetParam();
    Argv args(c.args);
    LogCapture log;
    int ret = zv::split_into_groups(&split_, args.argc(), args.argv(), kTestTable, kTestGroups, 3);
    EXPECT_EQ(ret, c.ret) << log.text();
    if (ret >= 0) {
        EXPECT_EQ(describe_split(split_), c.groups);
    }
    // Checked for failing cases as well, since there the message and the code are the whole
    // expected result.
    if (*c.message) {
        EXPECT_TRUE(log.contains(c.message, c.level)) << log.text();
    }
    if (c.ret >= 0 && c.level != AV_LOG_WARNING) {
        EXPECT_EQ(log.text(AV_LOG_WARNING), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CmdSplitTest, testing::ValuesIn(kSplitCases),
                         [](const testing::TestParamInfo<SplitCase>& info) { return info.param.name; });

TEST(CmdSplitLog, DebugLinesOfOneOption) {
    Argv args({"zorvan", "-t", "2", "out"});
    LogCapture log;
    zv::CommandLineSplit split{};
    ASSERT_EQ(zv::split_into_groups(&split, args.argc(), args.argv(), kTestTable, kTestGroups, 3), 0);
    // The complete text is compared, so an added, missing or reordered message fails. "Reading
    // option" ends without a newline and the match text completes that line.
    EXPECT_EQ(log.text(),
              "Splitting the commandline.\n"
              "Reading option '-t' ..."
              " matched as option 't' (record or transcode duration) with argument '2'.\n"
              "Reading option 'out' ..."
              " matched as output url.\n"
              "Finished splitting the commandline.\n");
    zv::free_split_result(&split);
}

// Splits, then applies every group to its own record, in order.
struct AppliedLine {
    zv::CommandLineSplit split{};
    // One record per kind of file. If a line names several outputs, their groups are applied to
    // the same record one after another.
    cmdtest::TestFileOptions input, output;
    int ret = 0;

    explicit AppliedLine(std::initializer_list<const char*> list) {
        Argv args(list);
        ret = zv::split_into_groups(&split, args.argc(), args.argv(), kTestTable, kTestGroups, 3);
        // Global options are applied first and without a record, since their values do not belong
        // to a file.
        if (ret >= 0)
            ret = zv::apply_group(nullptr, &split.global_group, kTestTable);
        // List 1 holds the inputs and list 0 the outputs. The test of ret must come first in the
        // condition: after a failed split it keeps group_lists from being read, and after a failed
        // group it ends both loops.
        for (int i = 0; ret >= 0 && i < split.group_lists[1].nb_groups; i++)
            ret = zv::apply_group(&input, &split.group_lists[1].groups[i], kTestTable);
        for (int i = 0; ret >= 0 && i < split.group_lists[0].nb_groups; i++)
            ret = zv::apply_group(&output, &split.group_lists[0].groups[i], kTestTable);
        // argv strings die with args; the stored values are copies.
        zv::free_split_result(&split);
    }
    // Assertions on cmdtest variables have to run while the AppliedLine still exists, because its
    // end resets them.
    ~AppliedLine() { cmdtest::reset_test_globals(); }
};

// The splitter accepts -shortest in front of -i and puts it in the input's group. The direction is
// checked only when that group is applied, which is why the message can name both the option and
// the file.
TEST(CmdApplyGroup, OutputOptionBeforeInputIsRefused) {
    LogCapture log;
    AppliedLine line({"zorvan", "-shortest", "-i", "in.mkv", "out.mkv"});
    EXPECT_EQ(line.ret, AVERROR(EINVAL));
    EXPECT_TRUE(log.contains("Option shortest (finish encoding within shortest input) cannot be applied to input "
                             "url in.mkv -- you are trying to apply an input option to an output file or vice "
                             "versa. Move this option before the file it belongs to.\n",
                             AV_LOG_ERROR))
        << log.text();
}

TEST(CmdApplyGroup, SpecifierKeysAppendToOneList) {
    LogCapture log;
    AppliedLine line({"zorvan", "-c:v", "libx264", "-c:v:0", "copy", "-codec:a", "aac", "-c", "flac", "out"});
    ASSERT_EQ(line.ret, 0) << log.text();
    // -codec is an alias whose entries join the list of -c, so all four options end up here in
    // command-line order and canonical names the "c" row.
    const zv::SpecifierOptionList& sol = line.output.codec;
    ASSERT_EQ(sol.nb_opt, 4);
    EXPECT_EQ(sol.type, zv::OPT_TYPE_STRING);
    ASSERT_NE(sol.canonical, nullptr);
    EXPECT_STREQ(sol.canonical->name, "c");

    // The specifier is what follows the first colon of the key: c:v:0 gives "v:0", hence video
    // with index 0. A bare -c gives an empty specifier with unknown type, and -1 means that no
    // index was given.
    static const struct {
        const char* specifier;
        const char* value;
        int media_type;
        int idx;
    } want[] = {
        {"v", "libx264", AVMEDIA_TYPE_VIDEO, -1},
        {"v:0", "copy", AVMEDIA_TYPE_VIDEO, 0},
        {"a", "aac", AVMEDIA_TYPE_AUDIO, -1},
        {"", "flac", AVMEDIA_TYPE_UNKNOWN, -1},
    };
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(sol.entries[i].specifier, want[i].specifier);
        EXPECT_STREQ(sol.entries[i].u.text_val, want[i].value);
        EXPECT_EQ(sol.entries[i].stream_spec.media_type, want[i].media_type);
        EXPECT_EQ(sol.entries[i].stream_spec.idx, want[i].idx);
    }
}

TEST(CmdApplyGroup, BadStreamSpecifierInKeyFails) {
    LogCapture log;
    // The specifier here is "a:v", audio and then video, and a specifier may carry only one media
    // type.
    AppliedLine line({"zorvan", "-c:a:v", "aac", "out"});
    EXPECT_EQ(line.ret, AVERROR(EINVAL));
    EXPECT_TRUE(log.contains("Stream type specified multiple times\n", AV_LOG_ERROR)) << log.text();
}

TEST(CmdApplyGroup, ExitAfterRowEndsParsing) {
    {
        // The inner scope ends before the second line is built, so the call count and topic of the
        // first run are reset by then.
        AppliedLine line({"zorvan", "-h"});
        EXPECT_EQ(line.ret, AVERROR_EXIT);
        EXPECT_EQ(cmdtest::g_help_calls, 1);
        EXPECT_EQ(cmdtest::g_help_topic, "(none)");
    }
    AppliedLine line({"zorvan", "-h", "filter"});
    EXPECT_EQ(line.ret, AVERROR_EXIT);
    EXPECT_EQ(cmdtest::g_help_topic, "filter");
}

TEST(CmdApplyGroup, ValueLoadedFromFile) {
    const std::string dir = zvtest::temp_dir();
    const std::string path = dir + "/graph.txt";
    zvtest::write_file(path, "[0:v]scale=320:240[out]\n");
    {
        LogCapture log;
        // A slash before the name makes the argument a path whose content becomes the value. It
        // works for a global row and a per-file row alike, and the file's final newline stays in
        // the value.
        AppliedLine line({"zorvan", "-/filter_complex", path.c_str(), "-/title", path.c_str(), "out"});
        ASSERT_EQ(line.ret, 0) << log.text();
        EXPECT_STREQ(cmdtest::g_filter_complex, "[0:v]scale=320:240[out]\n");
        EXPECT_STREQ(line.output.title, "[0:v]scale=320:240[out]\n");
    }
    {
        LogCapture log;
        AppliedLine line({"zorvan", "-/y", path.c_str()});
        EXPECT_EQ(line.ret, AVERROR(EINVAL));
        EXPECT_TRUE(log.contains(
            "Requested to load an argument from file for an option 'y' which does not take an argument\n",
            AV_LOG_FATAL))
            << log.text();
    }
    {
        const std::string missing = dir + "/missing.txt";
        LogCapture log;
        AppliedLine line({"zorvan", "-/filter_complex", missing.c_str()});
        // The result is EINVAL rather than the system's own error for a missing file. Two messages
        // are expected: the reader names the file, then the option code names the option.
        EXPECT_EQ(line.ret, AVERROR(EINVAL));
        EXPECT_TRUE(log.contains("Error opening file " + missing + ".\n", AV_LOG_ERROR)) << log.text();
        EXPECT_TRUE(log.contains("Error reading the value for option 'filter_complex' from file: " + missing + "\n",
                                 AV_LOG_FATAL))
            << log.text();
    }
}

}  // namespace
