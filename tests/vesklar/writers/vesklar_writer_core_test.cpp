// The Writer framework: value rendering, string validation, key selection,
// opening failures, the writer table and the nesting limit.
#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <string>

#include "vesklar_writer_test_util.h"
#include "zvtools/vesklar/writers/vesklar_writers.h"

namespace {

using namespace zv;

// ----------------------------------------------------------- format_value

enum : int { UNIT = 1, PREFIX = 2, BINARY = 4, SEXAGESIMAL = 8 };

// Describes one rendering: a number, its unit and a bit mask of the settings above. Only one of
// seconds and value is read, chosen by the unit, and the other is left at 0.
struct ValueCase {
    double seconds;  // used when unit is seconds
    int64_t value;
    const char* unit;
    int settings;
    const char* want;
};

// The divisor depends on unit and settings: 1536 bytes become 1536/1024 = 1.5 with the binary
// prefix and 1536/1000 = 1.536 without. Whole results drop their decimals, hence "128 K". Past the
// last prefix the number just grows: 2^60 / 2^50 = 1024 Pi. In sexagesimal form 3725.5 s is 1 h
// (3600) + 2 min (120) + 5.5 s, and no unit is added. For 4e9 s, 1111111 h take 3999999600 s,
// leaving 400 s = 6:40.
const ValueCase kValues[] = {
    {0, 128000, unit_bit_per_second_str, 0, "128000"},
    {0, 128000, unit_bit_per_second_str, PREFIX, "128 K"},
    {0, 128000, unit_bit_per_second_str, PREFIX | UNIT, "128 Kbit/s"},
    {0, 128000, unit_bit_per_second_str, UNIT, "128000 bit/s"},
    {0, 1536, unit_byte_str, PREFIX | BINARY, "1.500000 Ki"},
    {0, 1536, unit_byte_str, PREFIX, "1.536000 K"},
    {0, 1536, unit_bit_per_second_str, PREFIX | BINARY, "1.536000 K"},  // binary applies to bytes only
    {0, 1024, unit_byte_str, PREFIX | BINARY | UNIT, "1 Kibyte"},
    {0, 1, unit_byte_str, PREFIX | UNIT, "1 byte"},  // not above 1: no prefix
    {0, 0, unit_hertz_str, UNIT, "0 Hz"},
    {0, 48000, unit_hertz_str, PREFIX | UNIT, "48 KHz"},
    {0, INT64_C(1) << 60, unit_byte_str, PREFIX | BINARY, "1024 Pi"},  // the table ends at P
    {0, INT64_C(5000000000000000000), unit_bit_per_second_str, PREFIX, "5000 P"},
    {3725.5, 0, unit_second_str, 0, "3725.500000"},
    {3725.5, 0, unit_second_str, UNIT, "3725.500000 s"},
    {3725.5, 0, unit_second_str, SEXAGESIMAL, "1:02:05.500000"},
    {3725.5, 0, unit_second_str, SEXAGESIMAL | UNIT, "1:02:05.500000"},
    {0.04, 0, unit_second_str, SEXAGESIMAL, "0:00:00.040000"},
    {1500.0, 0, unit_second_str, PREFIX | UNIT, "1.500000 Ks"},
    // Beyond what an int holds (4e9 s): hours keep counting.
    {4e9, 0, unit_second_str, SEXAGESIMAL, "1111111:06:40.000000"},
    // No integer holds these: plain seconds, as without the setting.
    {HUGE_VAL, 0, unit_second_str, SEXAGESIMAL, "inf"},
    {1e19, 0, unit_second_str, SEXAGESIMAL, "10000000000000000000.000000"},
    {HUGE_VAL, 0, unit_second_str, PREFIX | UNIT, "inf s"},
};

TEST(FormatValue, RendersWithSettings) {
    for (const ValueCase& c : kValues) {
        SCOPED_TRACE(c.want);
        vwtest::SettingsGuard guard;
        // All four settings are assigned for each row, so nothing carries over from the previous
        // one. The double negation turns a bit such as 8 into 1.
        writer_settings.show_value_unit = !!(c.settings & UNIT);
        writer_settings.use_value_prefix = !!(c.settings & PREFIX);
        writer_settings.use_byte_value_binary_prefix = !!(c.settings & BINARY);
        writer_settings.use_value_sexagesimal_format = !!(c.settings & SEXAGESIMAL);
        ValueWithUnit uv;
        // Compares addresses and not text, which works because the table rows hold this very
        // pointer. The unit decides whether the value is stored as a double or as an integer, so
        // the wrong member would give a meaningless number.
        if (c.unit == unit_second_str)
            uv.val.d = c.seconds;
        else
            uv.val.i = c.value;
        uv.unit = c.unit;
        char buf[128];
        EXPECT_STREQ(format_value(buf, sizeof(buf), uv), c.want);
    }
}

// -------------------------------------------------- printing through default

// Runs body inside root/format with the default writer, keys shown.
vwtest::WriterRun run_default(const char* opts, const std::function<void(Writer*)>& body) {
    // The wrapper opens and closes both sections itself, so body must leave the nesting level as
    // it found it. Most callers pass "nw=1", which drops the [FORMAT] header and footer and leaves
    // only the lines that body prints.
    return vwtest::run_writer(&default_writer, opts, [&](Writer* w) {
        w->begin_section(nullptr, SECTION_ID_ROOT);
        w->begin_section(nullptr, SECTION_ID_FORMAT);
        body(w);
        w->end_section();
        w->end_section();
    });
}

// The last argument says whether the value is a duration. A zero duration counts as unknown and
// prints N/A, while time zero is valid and prints 0.000000. The scaled case is 1001 * 1/30000 =
// 0.0333667, rounded to 0.033367.
TEST(WriterPrint, TimesTimestampsAndRationals) {
    vwtest::SettingsGuard guard;
    auto run = run_default("nw=1", [](Writer* w) {
        w->print_time("t_nopts", AV_NOPTS_VALUE, AVRational{1, 1000}, 0);
        w->print_time("t_zero", 0, AVRational{1, 1000}, 0);
        w->print_time("d_zero", 0, AVRational{1, 1000}, 1);
        w->print_time("d", 1001, AVRational{1, 30000}, 1);
        w->print_timestamp("ts_nopts", AV_NOPTS_VALUE, 0);
        w->print_timestamp("ts_zero_dur", 0, 1);
        w->print_timestamp("ts", -5, 0);
        w->print_rational("q1", AVRational{-1, 3}, '/');
        w->print_rational("q2", AVRational{4, 3}, ':');
        // INT64_MIN is the same bit pattern as AV_NOPTS_VALUE. As a plain integer it must come out
        // as a number; only the time and timestamp functions turn it into N/A.
        w->print_integer("i", INT64_MIN);
    });
    EXPECT_EQ(run.out,
              "t_nopts=N/A\nt_zero=0.000000\nd_zero=N/A\n"
              "d=0.033367\nts_nopts=N/A\nts_zero_dur=N/A\nts=-5\nq1=-1/3\nq2=4:3\n"
              "i=-9223372036854775808\n");
}

// A row shows 16 bytes, so 20 bytes need a second row with 4, starting at offset 0x10. Short rows
// are padded to keep the text column aligned. Bytes outside the printable range show as a dot:
// 0x7e is still "~", 0x7f is not. The dump starts with a line break of its own after "=", which is
// why a size of 0 still leaves an empty line.
TEST(WriterPrint, DataDumpLayout) {
    const uint8_t bytes[20] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 10, 11, 12, 13, 14, 15,
                               0x20, 0x7e, 0x7f, 0x41};
    auto run = run_default("nw=1", [&](Writer* w) {
        w->print_data_dump("empty", bytes, 0);
        w->print_data_dump("three", bytes, 3);
        w->print_data_dump("twenty", bytes, 20);
    });
    EXPECT_EQ(run.out,
              "empty=\n\n"
              "three=\n00000000: 3031 32                                  012\n\n"
              "twenty=\n00000000: 3031 3233 3435 3637 3839 0a0b 0c0d 0e0f  0123456789......\n"
              "00000010: 207e 7f41                                 ~.A\n\n");
}

// With no hash context set, the field is left out altogether, key included. With one, the value is
// the algorithm's name, a colon and the hex digest, and data of size 0 still gets a digest.
TEST(WriterPrint, DataHashOnlyWithAHash) {
    vwtest::SettingsGuard guard;
    auto without = run_default("nw=1", [](Writer* w) {
        w->print_data_hash("h", reinterpret_cast<const uint8_t*>("abc"), 3);
    });
    EXPECT_EQ(without.out, "");
    ASSERT_EQ(av_hash_alloc(&writer_settings.hash, "MD5"), 0);
    auto with = run_default("nw=1", [](Writer* w) {
        w->print_data_hash("h", reinterpret_cast<const uint8_t*>("abc"), 3);
        w->print_data_hash("h", reinterpret_cast<const uint8_t*>(""), 0);
    });
    // The context was allocated by this test and not by the guard, so it is freed here. The call
    // also nulls the pointer, so the settings keep no stale address for the rest of the test.
    av_hash_freep(&writer_settings.hash);
    EXPECT_EQ(with.out, "h=MD5:900150983cd24fb0d6963f7d28e17f72\nh=MD5:d41d8cd98f00b204e9800998ecf8427e\n");
}

// ------------------------------------------------------- string validation

struct ValidationCase {
    // Handed to the default writer as its option string, so it picks the validation mode along
    // with "nw=1".
    const char* opts;
    const char* want_out;
    // Expected result of the whole print_tags call, not of a single tag.
    int want_ret;
    const char* want_log;
};

// The string has two bad bytes, each replaced on its own, so the message counts 2. Replace mode is
// the default; ignore lets the bytes through silently; fail stops at the bad tag, so "after" is
// missing and the error is returned. Literals are split as "\xff" "b" because a hex escape takes
// all hex digits that follow, and "b" is one.
const ValidationCase kValidation[] = {
    {"nw=1", "TAG:ok=x\nTAG:bad=a\xEF\xBF\xBD" "b\xEF\xBF\xBD\nTAG:after=y\n", 0,
     "2 invalid UTF-8 sequence(s) found in string 'a\xff" "b\xfe', replaced with '\xEF\xBF\xBD'\n"},
    {"nw=1:svr=abc", "TAG:ok=x\nTAG:bad=aabcbabc\nTAG:after=y\n", 0,
     "2 invalid UTF-8 sequence(s) found in string 'a\xff" "b\xfe', replaced with 'abc'\n"},
    {"nw=1:sv=ignore", "TAG:ok=x\nTAG:bad=a\xff" "b\xfe\nTAG:after=y\n", 0, ""},
    {"nw=1:string_validation=fail", "TAG:ok=x\n", AVERROR_INVALIDDATA,
     "Invalid UTF-8 sequence found in string 'a\xff" "b\xfe'\n"
     "Invalid key=value string combination bad=a\xff" "b\xfe in section format_tags\n"},
};

TEST(StringValidation, ModesOnTags) {
    for (const ValidationCase& c : kValidation) {
        SCOPED_TRACE(c.opts);
        vwtest::LogCapture log(AV_LOG_WARNING);
        Dict tags;
        // The bad tag sits between two good ones, so the output tells whether printing went on
        // after it. The dictionary keeps insertion order, on which the expected text depends.
        av_dict_set(tags.addr(), "ok", "x", 0);
        av_dict_set(tags.addr(), "bad", "a\xff" "b\xfe", 0);
        av_dict_set(tags.addr(), "after", "y", 0);
        // Starts at 1, a value no row expects, so a body that never ran could not pass for
        // success.
        int ret = 1;
        auto run = run_default(c.opts, [&](Writer* w) { ret = w->print_tags(tags.get(), SECTION_ID_FORMAT_TAGS); });
        EXPECT_EQ(run.out, c.want_out);
        EXPECT_EQ(ret, c.want_ret);
        EXPECT_EQ(log.text(), c.want_log);
    }
}

TEST(StringValidation, InvalidKeyAndDebugMessage) {
    vwtest::LogCapture log(AV_LOG_DEBUG);
    auto run = run_default("nw=1:sv=fail", [&](Writer* w) {
        // 0xC3 opens a two-byte sequence, and the string ends before the second byte. The value
        // "v" is fine, so the error shows that the key is checked as well.
        EXPECT_EQ(w->print_string("k\xc3", "v", STRING_VALIDATE), AVERROR_INVALIDDATA);
        // Even in fail mode, a call without STRING_VALIDATE passes its bytes through unchanged, so
        // the caller decides per field whether text is checked.
        EXPECT_EQ(w->print_string("raw", "\xff", 0), 0);  // not validated
    });
    EXPECT_EQ(run.out, "raw=\xff\n");
    EXPECT_NE(log.text().find("Invalid UTF-8 sequence 0XC3 found in string 'k\xc3'\n"), std::string::npos);
    EXPECT_NE(log.text().find("Invalid key=value string combination k\xc3=v in section format\n"), std::string::npos);
}

// A key refused in fail mode is not written and so must not count as an
// item: the next key's separator would otherwise follow the section's start.
TEST(StringValidation, RefusedFirstKeyLeavesNoSeparator) {
    // One struct serves two kinds of check: line-based writers compare exact text, while JSON and
    // XML are parsed, since a stray separator there makes the document malformed.
    struct Case {
        const WriterDefinition* def;
        const char* opts;
        const char* want;  // null: check the document with a parser instead
    };
    // The section name is followed by one separator and then the first accepted key. Had the
    // refused key been counted, a second separator would follow. CSV prints no keys by default, so
    // just the value 1 remains.
    const Case cases[] = {
        {&compact_writer, "sv=fail", "format|nb_streams=1\n"},
        {&csv_writer, "sv=fail", "format,1\n"},
        {&json_writer, "sv=fail", nullptr},
        {&json_writer, "sv=fail:compact=1", nullptr},
        {&xml_writer, "sv=fail", nullptr},
    };
    vwtest::LogCapture quiet(AV_LOG_QUIET);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.def->name) + " " + c.opts);
        auto run = vwtest::run_writer(c.def, c.opts, [](Writer* w) {
            w->begin_section(nullptr, SECTION_ID_ROOT);
            w->begin_section(nullptr, SECTION_ID_FORMAT);
            // The first field of the section has to be the bad one, because the separator is
            // decided by how many items were printed before.
            EXPECT_EQ(w->print_string("filename", "bad\xff" "name", STRING_VALIDATE), AVERROR_INVALIDDATA);
            w->print_integer("nb_streams", 1);
            w->end_section();
            w->end_section();
        });
        if (c.want) {
            EXPECT_EQ(run.out, c.want);
            continue;
        }
        if (c.def == &json_writer)
            EXPECT_TRUE(vwtest::is_strict_json(run.out)) << run.out;
        else
            EXPECT_TRUE(vwtest::is_wellformed_xml(run.out)) << run.out;
        // Not even the key may appear, so validation has to finish before the writer outputs any
        // part of the pair.
        EXPECT_EQ(run.out.find("filename"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("nb_streams"), std::string::npos) << run.out;
    }
}

TEST(StringValidation, XmlRefusesForbiddenControlCodes) {
    Writer* w = nullptr;
    ASSERT_EQ(Writer::open(&w, &xml_writer, nullptr, (zvtest::temp_dir() + "/x.xml").c_str()), 0);
    char* out = nullptr;
    vwtest::LogCapture quiet(AV_LOG_QUIET);
    EXPECT_EQ(validate_utf8_string(w, &out, "a\x01" "b\tc"), 0);
    EXPECT_STREQ(out, "a\xEF\xBF\xBD" "b\tc");
    // The result is allocated for the caller on each call, also when the text is unchanged, so it
    // must be released before out is reused.
    av_free(out);
    Writer::close(&w);
    ASSERT_EQ(Writer::open(&w, &json_writer, nullptr, (zvtest::temp_dir() + "/x.json").c_str()), 0);
    EXPECT_EQ(validate_utf8_string(w, &out, "a\x01" "b"), 0);
    EXPECT_STREQ(out, "a\x01" "b");
    av_free(out);
    EXPECT_EQ(validate_utf8_string(w, &out, ""), 0);
    EXPECT_STREQ(out, "");
    av_free(out);
    Writer::close(&w);
}

// -------------------------------------------------- selection and optional

TEST(WriterPrint, SelectionAndOptionalFields) {
    // Needed because show_optional_fields is changed twice below, and later tests expect its
    // initial value.
    vwtest::SettingsGuard guard;
    SectionSelectionSet sel{};
    vwtest::LogCapture quiet(AV_LOG_QUIET);
    // Selects two keys in format and one in the stream sections. The body offers codec_name and
    // nb_streams too, and neither was asked for, so the stream section comes out empty and
    // nb_streams is missing.
    ASSERT_GT(parse_show_entries(sel, "show_entries", "format=duration,probe_score:stream=index"), 0);
    auto body = [](Writer* w) {
        w->begin_section(nullptr, SECTION_ID_ROOT);
        w->begin_section(nullptr, SECTION_ID_STREAMS);
        w->begin_section(nullptr, SECTION_ID_STREAM);
        w->print_string("codec_name", "h264", 0);
        w->end_section();
        w->end_section();
        w->begin_section(nullptr, SECTION_ID_FORMAT);
        // Stands for a field that has no value. Whether it appears as N/A depends on the
        // selection, the writer's own flag and the global setting together.
        w->print_optional("duration");
        w->print_integer("nb_streams", 1);
        w->print_integer("probe_score", 100);
        w->end_section();
        w->end_section();
    };
    EXPECT_EQ(vwtest::run_writer(&default_writer, nullptr, body, &sel).out,
              "[STREAM]\n[/STREAM]\n[FORMAT]\nduration=N/A\nprobe_score=100\n[/FORMAT]\n");
    // Same body and selection, but XML does not carry the optional-fields flag, so duration is
    // dropped where the default writer printed N/A.
    EXPECT_EQ(vwtest::run_writer(&xml_writer, nullptr, body, &sel).out,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<vesklar>\n    <streams>\n        <stream />\n"
              "    </streams>\n\n    <format probe_score=\"100\"/>\n</vesklar>\n");
    // The setting overrides the writer's flag in both directions. At 0 it hides the field in flat,
    // which would show it; at 1 it forces the field into JSON, which would leave it out.
    writer_settings.show_optional_fields = 0;
    EXPECT_EQ(vwtest::run_writer(&flat_writer, nullptr, body, &sel).out, "format.probe_score=100\n");
    writer_settings.show_optional_fields = 1;
    EXPECT_EQ(vwtest::run_writer(&json_writer, "c=1", body, &sel).out,
              "{\n    \"streams\": [\n        {  }\n    ],\n"
              "    \"format\": { \"duration\": \"N/A\", \"probe_score\": 100 }\n}\n");
    free_section_selection(sel);
}

// ------------------------------------------------------------------ opening

struct OpenCase {
    // Together with opts and settings this is the full input of one open call. The other two
    // fields are what must come back.
    const WriterDefinition* def;
    const char* opts;
    int settings;  // 1: private data off, 2: unit on, 4: prefix on
    int want_ret;
    const char* want_log;
};

// Two rows show the two parsing steps. In "s=::" the colons are option separators, so parsing
// already fails; written as "\:\:" they reach the writer as "::", which is refused for its length.
// In "\xc3(" the lead byte needs a continuation byte, and "(" is not one. XSD mode checks private
// data, then unit, then prefix, and reports the first conflict: settings 2|4 leave private data
// on, so that one is named, while 1|2|4 gets as far as unit.
const OpenCase kOpen[] = {
    {&json_writer, "foo=1", 0, AVERROR_OPTION_NOT_FOUND,
     "Failed to set option 'foo' with value '1' provided to writer context\n"},
    {&default_writer, "sv=sometimes", 0, AVERROR(EINVAL), "Failed to set option 'sv' with value 'sometimes'"},
    {&default_writer, "nokey", 0, AVERROR(EINVAL), "Failed to parse option string 'nokey' provided to writer context\n"},
    {&flat_writer, "s=::", 0, AVERROR(EINVAL), "Failed to parse option string 's=::' provided to writer context\n"},
    {&compact_writer, "s=\\:\\:", 0, AVERROR(EINVAL),
     "Item separator '::' specified, but must contain a single character\n"},
    {&csv_writer, "item_sep=ab", 0, AVERROR(EINVAL),
     "Item separator 'ab' specified, but must contain a single character\n"},
    {&flat_writer, "sep_char=ab", 0, AVERROR(EINVAL),
     "Item separator 'ab' specified, but must contain a single character\n"},
    {&compact_writer, "e=html", 0, AVERROR(EINVAL), "Unknown escape mode 'html'\n"},
    {&default_writer, "svr=\xc3(", 0, AVERROR(EILSEQ),
     "Invalid UTF8 sequence 0XC3 found in string validation replace '\xc3('\n"},
    {&xml_writer, "x=1", 0, AVERROR(EINVAL),
     "XSD-compliant output selected but option 'private' was selected, XML output may be non-compliant.\n"
     "You need to disable such option with '-noprivate'\n"},
    {&xml_writer, "xsd_strict=1", 1 | 2, AVERROR(EINVAL), "option 'unit' was selected"},
    {&xml_writer, "x=1", 1 | 4, AVERROR(EINVAL), "with '-noprefix'\n"},
    {&xml_writer, "x=1", 2 | 4, AVERROR(EINVAL), "option 'private' was selected"},  // checked in this order
    {&xml_writer, "x=1", 1 | 2 | 4, AVERROR(EINVAL), "with '-nounit'\n"},
    {&xml_writer, "x=1", 1, 0, ""},
    {&json_writer, "compact=1", 0, 0, ""},
    {&csv_writer, "p=0:s=;", 0, 0, ""},
    {&xml_writer, "x=1:q=1", 1, 0, ""},
    {&default_writer, "", 0, 0, ""},
};

TEST(WriterOpen, OptionsAndFailures) {
    for (const OpenCase& c : kOpen) {
        SCOPED_TRACE(std::string(c.def->name) + "=" + c.opts);
        vwtest::SettingsGuard guard;
        // This bit works the other way round from its neighbours: set means off. With settings 0,
        // private data is therefore shown, which is enough to make "x=1" fail.
        writer_settings.show_private_data = !(c.settings & 1);
        writer_settings.show_value_unit = !!(c.settings & 2);
        writer_settings.use_value_prefix = !!(c.settings & 4);
        vwtest::LogCapture log(AV_LOG_ERROR);
        // Fresh and null for each row, so the check after open can tell a failed call, which must
        // leave it null, from a successful one.
        Writer* w = nullptr;
        EXPECT_EQ(Writer::open(&w, c.def, c.opts, (zvtest::temp_dir() + "/o").c_str()), c.want_ret);
        EXPECT_EQ(w != nullptr, c.want_ret == 0);
        EXPECT_NE(log.text().find(c.want_log), std::string::npos) << log.text();
        // The substring check above would let extra messages through, so a successful open is also
        // required to log nothing at all.
        if (!c.want_ret) {
            EXPECT_EQ(log.text(), "");
        }
        Writer::close(&w);
    }
}

// The directory does not exist, so the file cannot be created, and the system's error code must
// come back unchanged. The message names the path and the reason, and is compared in full.
TEST(WriterOpen, OutputThatCannotBeOpened) {
    vwtest::LogCapture log(AV_LOG_ERROR);
    Writer* w = nullptr;
    EXPECT_EQ(Writer::open(&w, &ini_writer, nullptr, "/nonexistent-dir/out.ini"), AVERROR(ENOENT));
    EXPECT_EQ(log.text(), "Failed to open output '/nonexistent-dir/out.ini' with error: No such file or directory\n");
}

// One option string feeds two objects: "sv" belongs to the writer itself, "nk" to the private
// state of the CSV kind. The log name comes from item_name, so messages carry "csv" although the
// class is called "Writer".
TEST(WriterOpen, LogsUnderTheKindNameAndReachesPrivateOptions) {
    Writer* w = nullptr;
    ASSERT_EQ(Writer::open(&w, &csv_writer, "sv=ignore:nk=0", (zvtest::temp_dir() + "/o").c_str()), 0);
    EXPECT_STREQ(w->av_class->class_name, "Writer");
    EXPECT_STREQ(w->av_class->item_name(w), "csv");
    EXPECT_EQ(w->string_validation, WRITER_STRING_VALIDATION_IGNORE);
    EXPECT_STREQ(w->string_validation_replacement, "\xEF\xBF\xBD");
    int64_t nokey = -1;
    // AV_OPT_SEARCH_CHILDREN lets the lookup go from the writer into its private options; without
    // it "nokey" would not be found. The value was set as "nk", so this also shows that both names
    // share one field. CSV's default is true, so 0 can only come from the option string.
    EXPECT_EQ(av_opt_get_int(w, "nokey", AV_OPT_SEARCH_CHILDREN, &nokey), 0);
    EXPECT_EQ(nokey, 0);
    uint8_t* sep = nullptr;
    // Left out of the option string, so this reads the default. av_opt_get returns an allocated
    // copy, which the test has to free.
    EXPECT_EQ(av_opt_get(w, "item_sep", AV_OPT_SEARCH_CHILDREN, &sep), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(sep), ",");
    av_free(sep);
    EXPECT_EQ(Writer::close(&w), 0);
    // Close takes the address of the pointer and clears it, so the same variable can be passed to
    // open again.
    EXPECT_EQ(w, nullptr);
}

// A null output name selects standard output. This test opens the writer by hand and so must also
// supply a selection itself.
TEST(WriterOpen, WritesToStandardOutputWithoutAName) {
    Writer* w = nullptr;
    ASSERT_EQ(Writer::open(&w, &default_writer, "nw=1", nullptr), 0);
    SectionSelectionSet all{};
    mark_section(all, SECTION_ID_ROOT, 1, nullptr);
    // The writer is given only the address of the set, so the set is freed after the writer is
    // closed.
    w->selection = &all;
    testing::internal::CaptureStdout();
    w->begin_section(nullptr, SECTION_ID_ROOT);
    w->begin_section(nullptr, SECTION_ID_ERROR);
    w->print_integer("code", -2);
    w->print_string("string", "No such file or directory", 0);
    w->end_section();
    w->end_section();
    // Pushes buffered text to the captured descriptor before the capture is read back. The writer
    // is still open here, so this does not depend on what close does.
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "code=-2\nstring=No such file or directory\n");
    EXPECT_EQ(Writer::close(&w), 0);
    free_section_selection(all);
}

// ------------------------------------------------------------------ nesting

// The deepest path the stream-group printing opens: 13 levels.
const int kBlockPath[] = {
    SECTION_ID_ROOT,
    SECTION_ID_STREAM_GROUPS,
    SECTION_ID_STREAM_GROUP,
    SECTION_ID_STREAM_GROUP_COMPONENTS,
    SECTION_ID_STREAM_GROUP_COMPONENT,
    SECTION_ID_STREAM_GROUP_SUBCOMPONENTS,
    SECTION_ID_STREAM_GROUP_SUBCOMPONENT,
    SECTION_ID_STREAM_GROUP_PIECES,
    SECTION_ID_STREAM_GROUP_PIECE,
    SECTION_ID_STREAM_GROUP_SUBPIECES,
    SECTION_ID_STREAM_GROUP_SUBPIECE,
    SECTION_ID_STREAM_GROUP_BLOCKS,
    SECTION_ID_STREAM_GROUP_BLOCK,
};

// Opens the path from the outside in. Data has to match the section: the naming function of a
// typed section receives this pointer, so null or a pointer of the wrong kind would be read as
// something it is not.
TEST(WriterNesting, ThirteenLevelsArePrinted) {
    AVStreamGroup group{};
    group.type = AV_STREAM_GROUP_PARAMS_IAMF_MIX_PRESENTATION;
    for (const WriterDefinition* def : {&json_writer, &xml_writer, &flat_writer, &compact_writer}) {
        SCOPED_TRACE(def->name);
        auto run = vwtest::run_writer(def, nullptr, [&](Writer* w) {
            for (int id : kBlockPath) {
                // The component section takes its type name from a stream group, so it gets the
                // struct. The other typed sections on the path take the name itself as a string,
                // and untyped ones need no data.
                const void* data = id == SECTION_ID_STREAM_GROUP_COMPONENT ? static_cast<const void*>(&group)
                                   : output_sections[id].flags & SECTION_TYPED ? "IAMF Mix Gain Parameters"
                                                                                 : nullptr;
                EXPECT_EQ(w->begin_section(data, id), 0);
            }
            // Levels count from 0: root is 0, so the thirteenth open section is level 12.
            EXPECT_EQ(w->level, 12);
            w->print_integer("subblock_duration", 960);
            // One end for each begin, or the writers would leave brackets and tags open and the
            // parsers below would fail.
            for (size_t i = 0; i < std::size(kBlockPath); i++)
                w->end_section();
        });
        EXPECT_NE(run.out.find("subblock_duration"), std::string::npos) << run.out;
        if (def == &json_writer) {
            EXPECT_TRUE(vwtest::is_strict_json(run.out)) << run.out;
        }
        if (def == &xml_writer) {
            EXPECT_TRUE(vwtest::is_wellformed_xml(run.out)) << run.out;
        }
    }
}

// Callers do not have to check the result of begin_section: a refused section still takes its
// matching end_section, and whatever is printed in between is dropped. Otherwise those two ends
// would close real sections and the document would break.
TEST(WriterNesting, DeeperThanTheStackIsRefusedAndOutputStaysWellFormed) {
    vwtest::LogCapture log(AV_LOG_ERROR);
    for (const WriterDefinition* def : {&json_writer, &xml_writer}) {
        SCOPED_TRACE(def->name);
        // The capture is shared by both passes, and the text is compared in full below, so the
        // first pass must not leave its message behind.
        log.clear();
        auto run = vwtest::run_writer(def, nullptr, [&](Writer* w) {
            EXPECT_EQ(w->begin_section(nullptr, SECTION_ID_ROOT), 0);
            // Root takes level 0 and this loop levels 1 to 15, alternating the two ids and ending
            // with frame, since 15 is odd. That fills all 16 places.
            for (int i = 1; i < kMaxSectionLevels; i++)
                EXPECT_EQ(w->begin_section(nullptr, i % 2 ? SECTION_ID_FRAME : SECTION_ID_FRAMES), 0);
            // The last available level must still accept fields, so the limit is shown to start
            // one section later.
            w->print_integer("deepest", 1);
            EXPECT_EQ(w->begin_section(nullptr, SECTION_ID_FRAMES), AVERROR(EINVAL));
            EXPECT_EQ(w->begin_section(nullptr, SECTION_ID_FRAME), AVERROR(EINVAL));
            w->print_integer("refused", 1);
            // Inside a refused section printing is no error: the call returns 0 and writes
            // nothing.
            EXPECT_EQ(w->print_string("refused_too", "x", 0), 0);
            w->end_section();
            w->end_section();
            // Both ends were used up by the refused sections, so the writer is still in the
            // innermost real one at level 15, and "after" lands there.
            EXPECT_EQ(w->level, kMaxSectionLevels - 1);
            w->print_integer("after", 2);
            for (int i = 0; i < kMaxSectionLevels; i++)
                w->end_section();
        });
        // Two sections were refused but only one message is expected: the outermost refused one
        // reports, and those inside it stay quiet.
        EXPECT_EQ(log.text(), "Section 'frames' nested too deeply (more than 16 levels), not printed\n");
        EXPECT_NE(run.out.find("deepest"), std::string::npos);
        EXPECT_NE(run.out.find("after"), std::string::npos);
        EXPECT_EQ(run.out.find("refused"), std::string::npos);
        if (def == &json_writer) {
            EXPECT_TRUE(vwtest::is_strict_json(run.out)) << run.out;
        } else {
            EXPECT_TRUE(vwtest::is_wellformed_xml(run.out)) << run.out;
        }
    }
}

// ------------------------------------------------------------ writer table

TEST(WriterTable, SevenWritersInOrderAndAFullTableRefuses) {
    register_all_writers();
    // Calling again has to be harmless, since more than one part of a process may ask for the
    // table to be set up.
    register_all_writers();  // a second call adds nothing
    const char* names[] = {"default", "compact", "csv", "flat", "ini", "json", "xml"};
    for (const char* name : names) {
        const WriterDefinition* def = find_writer_definition(name);
        ASSERT_NE(def, nullptr) << name;
        EXPECT_STREQ(def->name, name);
    }
    // Names must match whole and in the same case; neither a different case nor a prefix finds a
    // writer.
    EXPECT_EQ(find_writer_definition("JSON"), nullptr);
    EXPECT_EQ(find_writer_definition("js"), nullptr);
    EXPECT_EQ(find_writer_definition(""), nullptr);
    // The flags tell how a kind behaves without an explicit setting. Flat and ini have both, while
    // JSON and XML leave optional fields out by default.
    const int shows = WRITER_SHOWS_OPTIONAL_FIELDS, together = WRITER_PACKETS_AND_FRAMES_TOGETHER;
    EXPECT_EQ(default_writer.flags, shows);
    EXPECT_EQ(compact_writer.flags, shows);
    EXPECT_EQ(csv_writer.flags, shows);
    EXPECT_EQ(flat_writer.flags, shows | together);
    EXPECT_EQ(ini_writer.flags, shows | together);
    EXPECT_EQ(json_writer.flags, together);
    EXPECT_EQ(xml_writer.flags, together);
    int ret = 0;
    // register_writer does not look for duplicates, so adding the same definition fills the
    // remaining places. The seven writers already take some, so kMaxWriters more calls are sure to
    // run into the limit. The table stays full for the rest of the process.
    for (int i = 0; i < kMaxWriters && ret == 0; i++)
        ret = register_writer(&json_writer);
    EXPECT_EQ(ret, AVERROR(ENOMEM));
    EXPECT_EQ(find_writer_definition("default"), &default_writer);
}

// ------------------------------------------------------------- escaping

TEST(Escaping, EachFunctionOnItsOwn) {
    // All functions are reached through one pointer type with two arguments, so one loop can run
    // them.
    struct Case {
        const char* (*fn)(AVBPrint*, const char*);
        const char* in;
        const char* want;
    };
    // These lambdas fix the separator argument. They capture nothing, which is what lets them
    // convert to the plain function pointer in Case.
    auto c_bar = [](AVBPrint* b, const char* s) { return c_escape_str(b, s, '|'); };
    auto csv_comma = [](AVBPrint* b, const char* s) { return csv_escape_str(b, s, ','); };
    auto csv_semi = [](AVBPrint* b, const char* s) { return csv_escape_str(b, s, ';'); };
    // Rows include characters that must stay as they are. C escaping keeps a tab; CSV quotes a
    // comma only when the comma is the separator, and doubles inner quotes. Flat keys turn dot,
    // dash and space into underscores, so different keys can end up the same. JSON leaves "/",
    // 0x7f and multi-byte text alone, and XML leaves the apostrophe.
    const Case cases[] = {
        {c_bar, "a|b\\c\td\n\r\b\f", "a\\|b\\\\c\td\\n\\r\\b\\f"},
        {csv_comma, "plain;text", "plain;text"},
        {csv_comma, "a,b", "\"a,b\""},
        {csv_comma, "say \"x\"", "\"say \"\"x\"\"\""},
        {csv_comma, "cr\r", "\"cr\r\""},
        {csv_semi, "a,b;c", "\"a,b;c\""},
        {flat_escape_key_str, "lavfi.r128-I x", "lavfi_r128_I_x"},
        {flat_escape_value_str, "a\\b\"c`d$e\nf\rg\t", "a\\\\b\\\"c\\`d\\$e\\nf\\rg\t"},
        {ini_escape_str, "k=v:w#x\\y", "k\\=v\\:w\\#x\\\\y"},
        {ini_escape_str, "\b\t\n\f\r\x01\x1f ", "\\b\\t\\n\\f\\r\\x0001\\x001f "},
        {json_escape_str, "\"\\/\b\f\n\r\t\x01\x1f\x7f\xc3\xa9", "\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9"},
        {xml_escape_str, "<a href=\"x\">&'\n", "&lt;a href=&quot;x&quot;&gt;&amp;'\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        AVBPrint b;
        // Starts with a buffer of one byte and no upper limit, so almost any result makes it grow.
        av_bprint_init(&b, 1, AV_BPRINT_SIZE_UNLIMITED);
        EXPECT_STREQ(c.fn(&b, c.in), c.want);
        // A null target just discards the text and frees the buffer, so this has to come after the
        // result has been compared.
        av_bprint_finalize(&b, nullptr);
    }
}

}  // namespace

// ------------------------------------------------------------ option tables

namespace {

// "name:help:default" for every option of obj's class, in table order.
std::string describe_options(void* obj) {
    // The text shows current values, which equal the defaults only if the object was opened
    // without options, as the caller below does.
    std::string out;
    const AVOption* o = nullptr;
    // av_opt_next returns the first option when given null and null after the last. It stays
    // within the class of obj, so a writer's private options need a call of their own.
    while ((o = av_opt_next(obj, o))) {
        out += o->name;
        out += ':';
        out += o->help ? o->help : "";
        // Constants name the values of another option and have no field to read, so their line
        // ends after the help text, as in "ignore:".
        if (o->type != AV_OPT_TYPE_CONST) {
            uint8_t* val = nullptr;
            if (av_opt_get(obj, o->name, 0, &val) >= 0) {
                out += ':';
                out += reinterpret_cast<char*>(val);
            }
            // Runs after a failed read too, where val is still null, which av_free accepts.
            av_free(val);
        }
        out += '\n';
    }
    return out;
}

// Pairs a writer with the full description of its private options, so a renamed, moved or
// re-defaulted option fails the comparison.
struct OptionTableCase {
    const WriterDefinition* def;
    const char* want;
};

// A short alias is a table entry of its own with the same help and default, so it gets its own
// line after the long name. Compact and CSV list the same options and differ only in defaults: "|"
// against ",", keys printed against hidden, and escape mode c against csv.
const OptionTableCase kOptionTables[] = {
    {&default_writer,
     "noprint_wrappers:do not print headers and footers:false\nnw:do not print headers and footers:false\n"
     "nokey:force no key printing:false\nnk:force no key printing:false\n"},
    {&compact_writer,
     "item_sep:set item separator:|\ns:set item separator:|\nnokey:force no key printing:false\n"
     "nk:force no key printing:false\nescape:set escape mode:c\ne:set escape mode:c\n"
     "print_section:print section name:true\np:print section name:true\n"},
    {&csv_writer,
     "item_sep:set item separator:,\ns:set item separator:,\nnokey:force no key printing:true\n"
     "nk:force no key printing:true\nescape:set escape mode:csv\ne:set escape mode:csv\n"
     "print_section:print section name:true\np:print section name:true\n"},
    {&flat_writer,
     "sep_char:set separator:.\ns:set separator:.\n"
     "hierarchical:specify if the section specification should be hierarchical:true\n"
     "h:specify if the section specification should be hierarchical:true\n"},
    {&ini_writer,
     "hierarchical:specify if the section specification should be hierarchical:true\n"
     "h:specify if the section specification should be hierarchical:true\n"},
    {&json_writer, "compact:enable compact output:false\nc:enable compact output:false\n"},
    {&xml_writer,
     "fully_qualified:specify if the output should be fully qualified:false\n"
     "q:specify if the output should be fully qualified:false\n"
     "xsd_strict:ensure that the output is XSD compliant:false\nx:ensure that the output is XSD compliant:false\n"},
};

TEST(WriterOptions, TablesNamesHelpAndDefaults) {
    vwtest::SettingsGuard guard;
    writer_settings.show_private_data = 0;
    for (const OptionTableCase& c : kOptionTables) {
        SCOPED_TRACE(c.def->name);
        Writer* w = nullptr;
        ASSERT_EQ(Writer::open(&w, c.def, nullptr, (zvtest::temp_dir() + "/o").c_str()), 0);
        // The private class carries the writer's own name, in contrast to the outer class, which
        // is "Writer" for all kinds.
        EXPECT_STREQ(c.def->private_class->class_name, c.def->name);
        EXPECT_EQ(describe_options(w->private_state), c.want);
        // The writer's own options come out the same for each kind. The validation mode prints as
        // the number 1 because the option is an integer with named constants, listed below it
        // without values.
        EXPECT_EQ(describe_options(w),
                  "string_validation:set string validation mode:1\nsv:set string validation mode:1\n"
                  "ignore:\nreplace:\nfail:\n"
                  "string_validation_replacement:set string validation replacement string:\xEF\xBF\xBD\n"
                  "svr:set string validation replacement string:\xEF\xBF\xBD\n");
        Writer::close(&w);
    }
}

}  // namespace
