// The transcoder's own option handlers: values applied "as" other keys, the
// codec-option handlers, the global settings they write, and FileOptions
// defaults and release.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/run_program.h"
#include "zvtools/zorvan/opt/zorvan_opt.h"

namespace {

using namespace zv;

using zvtest::LogCapture;

// A FileOptions for an output group, with the group's dictionaries.
class OutputOptions : public ::testing::Test {
protected:
    // group_ is declared before opts_, so it is already zeroed when its address goes to the
    // record. It is also destroyed after opts_, so the record never holds a pointer to a dead
    // group. Swapping the two declarations would break both.
    OutputOptions() : opts_(&group_) {}
    // This body runs before opts_ and group_ are destroyed. The dictionaries have to be freed by
    // hand because group_ only holds pointers to them. The transcoder is a global shared by the
    // tests of the process, so its settings go back to their defaults here, or one test's options
    // would show up in the next.
    ~OutputOptions() override {
        av_dict_free(&group_.codec_options);
        av_dict_free(&group_.format_options);
        // The order matters: the assignment below overwrites the pointers held in the settings, so
        // whatever they own has to be released first.
        free_transcoder_settings();
        transcoder.settings = TranscoderSettings{};
    }
    // Goes through the real option table with the test's own record as the target. A negative
    // result is an error, and success may be any value from 0 up, which is why callers test for >=
    // 0 rather than == 0.
    int apply(const char* key, const char* value) { return parse_single_option(o(), key, value, zorvan_options); }
    FileOptions* o() { return opts_.get(); }
    // With flags 0 the lookup compares the whole key, so "b" does not find an entry stored as
    // "b:v". The returned text belongs to the dictionary and stays valid only while that entry
    // does. A missing key gives null, which EXPECT_STREQ reports as a plain mismatch.
    const char* codec_opt(const char* key) {
        const AVDictionaryEntry* e = av_dict_get(group_.codec_options, key, nullptr, 0);
        return e ? e->value : nullptr;
    }
    // Options are appended, so the last entry is the one applied most recently. The list must not
    // be empty: with nb_opt at 0 the index would be -1.
    static const SpecifierOption& last(const SpecifierOptionList& sol) { return sol.entries[sol.nb_opt - 1]; }

    ParsedGroup group_{};
    ScopedFileOptions opts_;
};

// The unset values are chosen outside the useful range. AV_NOPTS_VALUE leaves 0 usable as a real
// seek position, the INT64_MAX limits can never be reached, and -1 for isync cannot be mistaken
// for input 0. A record that was merely zeroed would fail most of these checks.
TEST_F(OutputOptions, DefaultsBeforeAnyOption) {
    EXPECT_EQ(o()->group, &group_);
    EXPECT_EQ(o()->ss, AV_NOPTS_VALUE);
    EXPECT_EQ(o()->sseof, AV_NOPTS_VALUE);
    EXPECT_EQ(o()->t, INT64_MAX);
    EXPECT_EQ(o()->to, INT64_MAX);
    EXPECT_EQ(o()->fs, INT64_MAX);
    EXPECT_EQ(o()->map_chapters, INT_MAX);
    EXPECT_EQ(o()->accurate_seek, 1);
    EXPECT_EQ(o()->isync, -1);
    EXPECT_EQ(o()->find_stream_info, 1);
    EXPECT_FLOAT_EQ(o()->muxdelay, 0.7f);
    EXPECT_FLOAT_EQ(o()->shortest_buf_duration, 10.0f);
    EXPECT_EQ(o()->f, nullptr);
    EXPECT_EQ(o()->codec.nb_opt, 0);
}

// Handlers that re-apply their value under another key store it exactly as
// that key would, specifier included.
TEST_F(OutputOptions, ValuesAppliedAsOtherKeys) {
    struct Case {
        const char* key;
        const char* value;
        // A pointer to member lets one loop check different lists of the record. Each row names
        // the list its value must land in, whatever key was used to set it.
        SpecifierOptionList FileOptions::*list;
        const char* specifier;
    };
    const Case cases[] = {
        {"vcodec", "libx264", &FileOptions::codec, "v"},  {"acodec", "aac", &FileOptions::codec, "a"},
        {"scodec", "mov_text", &FileOptions::codec, "s"}, {"dcodec", "copy", &FileOptions::codec, "d"},
        {"c:v:0", "h264", &FileOptions::codec, "v:0"},     {"codec:a", "mp3", &FileOptions::codec, "a"},
        {"vtag", "avc1", &FileOptions::tag, "v"},          {"atag", "mp4a", &FileOptions::tag, "a"},
        {"stag", "tx3g", &FileOptions::tag, "s"},          {"vf", "scale=2:2", &FileOptions::filter, "v"},
        {"af", "anull", &FileOptions::filter, "a"},        {"ch_layout:a", "stereo", &FileOptions::channel_layout, "a"},
        {"pix_fmt", "yuv420p", &FileOptions::pix_fmt, ""},
    };
    // The rows share one record, so the lists grow as the loop runs; codec alone ends with six
    // entries. Each check therefore looks at the newest entry and not at a fixed index.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        ASSERT_GE(apply(c.key, c.value), 0);
        const SpecifierOptionList& sol = o()->*c.list;
        EXPECT_STREQ(last(sol).specifier, c.specifier);
        EXPECT_STREQ(last(sol).u.text_val, c.value);
    }
    // Messages about the codec list name the row that carries the aliases.
    EXPECT_STREQ(o()->codec.canonical->name, "codec");
    EXPECT_STREQ(o()->channel_layout.canonical->name, "channel_layout");
}

// The key is split at its first colon, so "frames:v:1" stores the specifier "v:1", while "vframes"
// supplies "v" by itself. The value is converted while parsing and must be read from the union as
// int64_val, not as text.
TEST_F(OutputOptions, FrameCountAliases) {
    const struct {
        const char* key;
        const char* value;
        const char* specifier;
        int64_t want;
    } cases[] = {{"vframes", "5", "v", 5}, {"aframes", "7", "a", 7}, {"dframes", "1", "d", 1}, {"frames:v:1", "9", "v:1", 9}};
    for (const auto& c : cases) {
        ASSERT_GE(apply(c.key, c.value), 0) << c.key;
        EXPECT_STREQ(last(o()->frames).specifier, c.specifier);
        EXPECT_EQ(last(o()->frames).u.int64_val, c.want);
    }
    EXPECT_STREQ(o()->frames.canonical->name, "frames");
}

TEST_F(OutputOptions, QualityScale) {
    LogCapture log;
    // A bare qscale names no media type. It is stored for video, with a warning, instead of being
    // refused.
    ASSERT_GE(apply("qscale", "3"), 0);
    EXPECT_TRUE(log.has(AV_LOG_WARNING, "Please use -q:a or -q:v, -qscale is ambiguous\n"));
    EXPECT_STREQ(last(o()->q).specifier, "v");
    EXPECT_DOUBLE_EQ(last(o()->q).u.double_val, 3.0);

    // A second capture is opened so that the warning from the bare key above cannot count against
    // the two unambiguous forms below.
    LogCapture quiet;
    ASSERT_GE(apply("qscale:a", "4"), 0);
    ASSERT_GE(apply("aq", "5"), 0);
    EXPECT_FALSE(quiet.any_at(AV_LOG_WARNING));
    // The list now holds three entries: v=3, a=4 and a=5. Giving the same specifier again appends
    // a new entry and leaves the old one in place, so both audio values can be checked.
    EXPECT_STREQ(o()->q.entries[1].specifier, "a");
    EXPECT_DOUBLE_EQ(o()->q.entries[1].u.double_val, 4.0);
    EXPECT_STREQ(last(o()->q).specifier, "a");
    EXPECT_DOUBLE_EQ(last(o()->q).u.double_val, 5.0);
}

// These options end up in the group's codec dictionary, not in a list of the record, and their
// text is kept as typed: "1M" is not expanded to a number. Keys without a media type are stored
// for video with a warning, "ab" becomes "b:a" silently, and keys that already have a specifier
// pass through unchanged.
TEST_F(OutputOptions, BitrateAndProfileGoToCodecOptions) {
    const struct {
        const char* key;
        const char* value;
        const char* stored_as;
        const char* warning;
    } cases[] = {
        {"b", "1M", "b:v", "Please use -b:a or -b:v, -b is ambiguous\n"},
        {"ab", "128k", "b:a", nullptr},
        {"b:a:1", "96k", "b:a:1", nullptr},
        {"profile", "high", "profile:v", "Please use -profile:a or -profile:v, -profile is ambiguous\n"},
        {"profile:a", "aac_low", "profile:a", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        // A new capture for each row keeps the warning of "b" from being seen while the silent
        // rows are checked.
        LogCapture log;
        ASSERT_GE(apply(c.key, c.value), 0);
        EXPECT_STREQ(codec_opt(c.stored_as), c.value);
        // A null warning in the table means the row must produce no warning at all, not that the
        // log is left unchecked.
        if (c.warning)
            EXPECT_TRUE(log.has(AV_LOG_WARNING, c.warning));
        else
            EXPECT_FALSE(log.any_at(AV_LOG_WARNING));
    }
}

TEST_F(OutputOptions, StreamIdIsCutBeforeSplitting) {
    ASSERT_GE(apply("streamid", "0:1234"), 0);
    // 15 characters survive: "12345678901234:" keeps its colon, empty id.
    ASSERT_GE(apply("streamid", "12345678901234:99"), 0);
    // The part before the colon is the dictionary key, kept as text, and the rest is the value.
    EXPECT_STREQ(av_dict_get(o()->streamid, "0", nullptr, 0)->value, "1234");
    EXPECT_STREQ(av_dict_get(o()->streamid, "12345678901234", nullptr, 0)->value, "");

    LogCapture log;
    // Here the first 15 characters are all digits, so the colon is lost in the cut and there is
    // nothing to split on. The message still quotes the full argument and not the shortened copy.
    EXPECT_EQ(apply("streamid", "123456789012345:5"), AVERROR(EINVAL));
    EXPECT_TRUE(log.has(AV_LOG_FATAL,
                        "Invalid value '123456789012345:5' for option 'streamid', required syntax is 'index:value'\n"));
}

// One -timecode has two effects: a metadata entry with specifier "g" and the gop_timecode codec
// option. -timestamp only adds metadata, with an empty specifier, and rewrites the date with a "T"
// separator and a zone suffix. Both use the "key=value" form of an ordinary -metadata argument.
TEST_F(OutputOptions, TimecodeAndTimestampBecomeMetadata) {
    ASSERT_GE(apply("timecode", "01:00:00:00"), 0);
    EXPECT_STREQ(last(o()->metadata).specifier, "g");
    EXPECT_STREQ(last(o()->metadata).u.text_val, "timecode=01:00:00:00");
    EXPECT_STREQ(codec_opt("gop_timecode"), "01:00:00:00");

    LogCapture log;
    ASSERT_GE(apply("timestamp", "2000-01-02 03:04:05"), 0);
    EXPECT_STREQ(last(o()->metadata).specifier, "");
    EXPECT_STREQ(last(o()->metadata).u.text_val, "creation_time=2000-01-02T03:04:05+0000");
    EXPECT_TRUE(log.has(AV_LOG_WARNING, "timestamp is deprecated, set the 'creation_time' metadata tag instead.\n"));
}

// Attachments keep the order of the command line. Link labels are stored without their brackets,
// and a leading minus does not stop "-[out1]" from adding an entry. A label names no input stream,
// so these maps succeed although no input is open.
TEST_F(OutputOptions, AttachmentsAndLinkLabelsAreOwned) {
    ASSERT_GE(apply("attach", "a.ttf"), 0);
    ASSERT_GE(apply("attach", "b.ttf"), 0);
    ASSERT_EQ(o()->nb_attachments, 2);
    EXPECT_STREQ(o()->attachments[0], "a.ttf");
    EXPECT_STREQ(o()->attachments[1], "b.ttf");
    ASSERT_GE(apply("map", "[out0]"), 0);
    ASSERT_GE(apply("map", "-[out1]"), 0);
    ASSERT_EQ(o()->nb_map_entries, 2);
    EXPECT_STREQ(o()->map_entries[0].link_label, "out0");
    EXPECT_STREQ(o()->map_entries[1].link_label, "out1");
}

// Everything the record owns is released and the record left empty
// (leaks show under the address sanitizer).
TEST_F(OutputOptions, FreeReleasesEverything) {
    // The set covers the different ways the record holds memory: plain strings, option lists,
    // dictionaries, attachments and link labels. "f" is given twice so that the first string has
    // to be released when it is replaced, and the alias pairs put two entries into one list.
    const char* const args[][2] = {
        {"f", "matroska"}, {"c:v", "libx264"}, {"codec:a", "aac"}, {"metadata", "title=x"}, {"map_metadata", "0:g"},
        {"s", "2x2"},      {"r", "25"},         {"ar", "48000"},   {"frames", "3"},          {"itsscale", "2"},
        {"f", "mp4"},      {"attach", "x"},     {"map", "[l]"},    {"streamid", "0:1"},      {"ch_layout", "mono"},
        {"channel_layout", "stereo"}, {"disposition:v", "default"}, {"ss", "1"},
    };
    for (const auto& a : args)
        ASSERT_GE(apply(a[0], a[1]), 0) << a[0];
    EXPECT_STREQ(o()->f, "mp4");
    // Times are kept in microseconds, so "1" becomes 1000000.
    EXPECT_EQ(o()->ss, 1000000);
    free_file_options(o());
    FileOptions zero;
    // The comparison below is bytewise and includes padding, so the reference object is filled
    // with memset; an initialiser need not clear the padding. The result must be all zeros and not
    // the defaults: ss is 0 afterwards, not AV_NOPTS_VALUE.
    memset(static_cast<void*>(&zero), 0, sizeof(zero));
    EXPECT_EQ(memcmp(static_cast<void*>(o()), static_cast<void*>(&zero), sizeof(zero)), 0);
}

// A stream map needs an opened input to refer to, so index 0 is out of range here. A lone "[" is
// taken as a link label and fails for having no name, at error level instead of fatal. Neither
// failure may leave a half-filled entry behind.
TEST_F(OutputOptions, MapWithoutOpenedInputs) {
    LogCapture log;
    EXPECT_EQ(apply("map", "0:v"), AVERROR(EINVAL));
    EXPECT_TRUE(log.has(AV_LOG_FATAL, "Invalid input file index: 0.\n"));
    EXPECT_EQ(apply("map", "["), AVERROR(EINVAL));
    EXPECT_TRUE(log.has(AV_LOG_ERROR, "Invalid output link label: [.\n"));
    EXPECT_EQ(o()->nb_map_entries, 0);
}

// The preset handler finds codec-specific files through the codec chosen so
// far for the option's media type, and applies codec keys as options.
TEST_F(OutputOptions, PresetFiles) {
    std::string dir = zvtest::temp_dir();
    // Lines starting with '#' are skipped. A codec key is applied like the option of that name,
    // while other keys go straight to the codec dictionary. That is why b=1000 is found under
    // plain "b" below, whereas -b on the command line would be stored as "b:v".
    zvtest::write_file(dir + "/direct.zvpreset", "# comment\nacodec=aac\nb=1000\n");
    zvtest::write_file(dir + "/libx264-fast.zvpreset", "vcodec=libx264\ng=12\n");
    std::string old_datadir = getenv("ZORVAN_DATADIR") ? getenv("ZORVAN_DATADIR") : "";
    // The environment belongs to the whole process, so the earlier value is saved above and put
    // back at the end of the test.
    setenv("ZORVAN_DATADIR", dir.c_str(), 1);

    ASSERT_GE(apply("fpre", (dir + "/direct.zvpreset").c_str()), 0);
    EXPECT_STREQ(last(o()->codec).specifier, "a");
    EXPECT_STREQ(last(o()->codec).u.text_val, "aac");
    EXPECT_STREQ(codec_opt("b"), "1000");

    // The codec has to be chosen before the preset. "fast" is resolved through the current video
    // codec to libx264-fast.zvpreset, and the test writes no file called fast.zvpreset.
    ASSERT_GE(apply("c:v", "libx264"), 0);
    ASSERT_GE(apply("vpre", "fast"), 0);
    EXPECT_STREQ(codec_opt("g"), "12");
    // The preset itself applied an option, vcodec, from inside its handler. The depth counter must
    // be back at 0 once the file is done, or later presets would start from a wrong nesting level.
    EXPECT_EQ(o()->preset_depth, 0);

    LogCapture log;
    EXPECT_EQ(apply("apre", "missing"), AVERROR(ENOENT));
    EXPECT_TRUE(log.has(AV_LOG_FATAL, "File for preset 'missing' not found\n"));

    if (old_datadir.empty())
        unsetenv("ZORVAN_DATADIR");
    else
        setenv("ZORVAN_DATADIR", old_datadir.c_str(), 1);
}

// ------------------------------------------------------- global handlers

class GlobalOptions : public ::testing::Test {
protected:
    ~GlobalOptions() override {
        free_transcoder_settings();
        transcoder.settings = TranscoderSettings{};
    }
    // Global options write to the transcoder and need no per-file record, so null is passed as the
    // target.
    static int apply(const char* key, const char* value) {
        return parse_single_option(nullptr, key, value, zorvan_options);
    }
    // A reference and not a copy, so the tests see each handler's writes at once. It stays valid
    // when the settings are reset, because that assigns to the same object.
    TranscoderSettings& s = transcoder.settings;
};

// For copytb, stats and the frame rate mode, -1 means that nothing was chosen, which keeps it
// apart from an explicit 0 or 1. Options without an argument are applied with a null value, and a
// "no" prefix, as in nostdin, stores 0 for the same setting.
TEST_F(GlobalOptions, PlainSettingsAndDefaults) {
    EXPECT_EQ(s.stdin_interaction, 1);
    EXPECT_EQ(s.copytb, -1);
    EXPECT_EQ(s.stats, -1);
    EXPECT_EQ(s.auto_conversion_filters, 1);
    EXPECT_FLOAT_EQ(s.dts_delta_threshold, 10.0f);
    EXPECT_FLOAT_EQ(s.dts_error_threshold, 108000.0f);
    EXPECT_EQ(s.max_error_rate, 0.6666667f);
    EXPECT_EQ(s.vstats_version, 2);
    EXPECT_EQ(s.stats_period, 500000);
    EXPECT_EQ(s.global_fps_mode, -1);

    ASSERT_GE(apply("y", nullptr), 0);
    ASSERT_GE(apply("nostdin", nullptr), 0);
    ASSERT_GE(apply("copytb", "1"), 0);
    ASSERT_GE(apply("max_error_rate", "0.5"), 0);
    EXPECT_EQ(s.y, 1);
    EXPECT_EQ(s.stdin_interaction, 0);
    EXPECT_EQ(s.copytb, 1);
    EXPECT_FLOAT_EQ(s.max_error_rate, 0.5f);
}

// The argument is in seconds and the setting in microseconds: 1.5 becomes 1500000, and the default
// of 500000 is half a second. Zero is refused before anything is stored, so the default must still
// be there after the failure.
TEST_F(GlobalOptions, StatsPeriod) {
    LogCapture log;
    EXPECT_EQ(apply("stats_period", "0"), AVERROR(EINVAL));
    EXPECT_TRUE(log.has(AV_LOG_ERROR, "stats_period 0 must be positive.\n"));
    EXPECT_EQ(s.stats_period, 500000);
    ASSERT_GE(apply("stats_period", "1.5"), 0);
    EXPECT_EQ(s.stats_period, 1500000);
    EXPECT_TRUE(log.has(AV_LOG_INFO, "zorvan stats and -progress period set to 1.5.\n"));
}

// Names joined by '+' are combined into one mask with a bitwise or. An unknown name is an error
// and is not skipped; only the sign of the result is checked, as the exact code is not part of
// what is tested.
TEST_F(GlobalOptions, AbortOnFlags) {
    ASSERT_GE(apply("abort_on", "empty_output_stream"), 0);
    EXPECT_EQ(s.abort_conditions, ABORT_ON_FLAG_EMPTY_OUTPUT_STREAM);
    ASSERT_GE(apply("abort_on", "empty_output+empty_output_stream"), 0);
    EXPECT_EQ(s.abort_conditions, ABORT_ON_FLAG_EMPTY_OUTPUT | ABORT_ON_FLAG_EMPTY_OUTPUT_STREAM);
    EXPECT_LT(apply("abort_on", "nonsense"), 0);
}

// Numbers and words follow different rules. A number only fills in a mode that has not been set,
// and it brings a second deprecation warning. A word replaces whatever mode is there, as "drop"
// does after "cfr".
TEST_F(GlobalOptions, VsyncKeepsAnEarlierMode) {
    LogCapture log;
    ASSERT_GE(apply("vsync", "1"), 0);
    EXPECT_EQ(s.global_fps_mode, FPS_MODE_CFR);
    EXPECT_TRUE(log.has(AV_LOG_WARNING, "-vsync is deprecated. Use -fps_mode\n"));
    EXPECT_TRUE(log.has(AV_LOG_WARNING,
                        "Passing a number to -vsync is deprecated, use a string argument as described in the "
                        "manual.\n"));
    // The mode is already CFR from the number above. Without this reset, the check after "cfr"
    // could not show that the word had any effect.
    transcoder.settings.global_fps_mode = FPS_MODE_AUTO;
    ASSERT_GE(apply("vsync", "cfr"), 0);
    ASSERT_GE(apply("vsync", "2"), 0);  // ignored: a mode is already set
    EXPECT_EQ(s.global_fps_mode, FPS_MODE_CFR);
    ASSERT_GE(apply("vsync", "drop"), 0);
    EXPECT_EQ(s.global_fps_mode, FPS_MODE_DROP);
    EXPECT_TRUE(log.has(AV_LOG_WARNING, "-vsync/fps_mode drop is deprecated\n"));
}

TEST(ParseFpsMode, PerStreamWords) {
    const struct {
        const char* text;
        int want_ret;
        int want;
    } cases[] = {
        {"cfr", 0, FPS_MODE_CFR},        {"VFR", 0, FPS_MODE_VFR},   {"passthrough", 0, FPS_MODE_PASSTHROUGH},
        {"drop", 0, FPS_MODE_DROP},      {"auto", 0, FPS_MODE_AUTO}, {"bogus", AVERROR(EINVAL), 99},
        {"1", AVERROR(EINVAL), 99},
    };
    for (const auto& c : cases) {
        // 99 is a marker that no row expects on success, so it shows that a failed parse leaves
        // the caller's variable untouched.
        int mode = 99;
        LogCapture log;
        // The 0 and 1 after the pointer are the file and stream numbers that appear as "#0:1" in
        // the message. With the final argument at 0, the numeric form that -vsync accepts is
        // refused. Matching ignores case, as "VFR" shows.
        EXPECT_EQ(parse_fps_mode(c.text, &mode, 0, 1, 0), c.want_ret) << c.text;
        EXPECT_EQ(mode, c.want) << c.text;
        if (c.want_ret < 0) {
            EXPECT_TRUE(log.has(AV_LOG_FATAL, std::string("Invalid value ") + c.text +
                                                  " specified for fps_mode of #0:1.\n"));
        }
    }
}

TEST_F(GlobalOptions, GraphsDevicesAndFilesAreKept) {
    // -filter_complex, -lavfi and -filter_complex_script all append to one pending list in
    // command-line order. For the script form, the entry is the content of the file and not its
    // path.
    ASSERT_GE(apply("filter_complex", "nullsrc[v]"), 0);
    ASSERT_GE(apply("lavfi", "anullsrc[a]"), 0);
    std::string script = zvtest::temp_dir() + "/graph.txt";
    zvtest::write_file(script, "testsrc[x]");
    LogCapture log;
    ASSERT_GE(apply("filter_complex_script", script.c_str()), 0);
    EXPECT_TRUE(log.has(AV_LOG_WARNING,
                        "-filter_complex_script is deprecated, use -/filter_complex " + script + " instead\n"));
    // An unreadable script must add nothing, which the count of 3 below confirms.
    EXPECT_EQ(apply("filter_complex_script", "/nonexistent/graph.txt"), AVERROR(EINVAL));
    const PendingGlobalActions& p = transcoder.pending;
    ASSERT_EQ(p.nb_filter_complex, 3);
    EXPECT_STREQ(p.filter_complex[0], "nullsrc[v]");
    EXPECT_STREQ(p.filter_complex[1], "anullsrc[a]");
    EXPECT_STREQ(p.filter_complex[2], "testsrc[x]");

    // The filter device can be given only once, and a second one is an error. The thread count
    // below behaves differently: a later value replaces the earlier one.
    ASSERT_GE(apply("filter_hw_device", "dev0"), 0);
    EXPECT_EQ(apply("filter_hw_device", "dev1"), AVERROR(EINVAL));
    EXPECT_TRUE(log.has(AV_LOG_ERROR, "Only one filter device can be used.\n"));

    ASSERT_GE(apply("filter_threads", "4"), 0);
    ASSERT_GE(apply("filter_threads", "2"), 0);
    EXPECT_STREQ(s.filter_threads, "2");
    ASSERT_GE(apply("vstats", nullptr), 0);
    // Copied into a string because -vstats_file replaces the setting further down.
    std::string name = s.vstats_file;
    EXPECT_EQ(name.size(), strlen("vstats_hhmmss.log")) << name;
    EXPECT_EQ(name.rfind("vstats_", 0), 0u) << name;
    // The name depends on the clock, so only its shape is checked. "vstats_" takes positions 0 to
    // 6 and the six digits take 7 to 12, which puts the first non-digit at 13, where ".log"
    // begins.
    EXPECT_EQ(name.find_first_not_of("0123456789", 7), 13u) << name;
    EXPECT_EQ(name.substr(13), ".log");
    ASSERT_GE(apply("vstats_file", "v.log"), 0);
    EXPECT_STREQ(s.vstats_file, "v.log");
}

// Options without effect still succeed, so that existing command lines keep working, and they only
// log a warning. adrift_threshold must still consume its argument, while qphist has none.
TEST_F(GlobalOptions, NoticesAndListings) {
    LogCapture log;
    EXPECT_GE(apply("timelimit", "10"), 0);
    EXPECT_TRUE(log.has(AV_LOG_WARNING, "-timelimit not implemented on this OS\n"));
    EXPECT_GE(apply("adrift_threshold", "1"), 0);
    EXPECT_EQ(apply("qphist", nullptr), 0);
    EXPECT_TRUE(log.has(AV_LOG_WARNING, "Option -adrift_threshold is deprecated and has no effect\n"));
    EXPECT_TRUE(log.has(AV_LOG_WARNING, "Option -qphist is deprecated and has no effect\n"));
    testing::internal::CaptureStdout();
    // The listing goes to standard output and not to the log. AVERROR_EXIT tells the caller to
    // stop although nothing went wrong. The device types depend on how the libraries were built,
    // so only the heading and the closing blank line are compared.
    EXPECT_EQ(apply("init_hw_device", "list"), AVERROR_EXIT);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("Supported hardware device types:\n", 0), 0u);
    EXPECT_EQ(out.substr(out.size() - 2), "\n\n");
}

TEST_F(GlobalOptions, ProgressOutput) {
    std::string path = zvtest::temp_dir() + "/progress.txt";
    ASSERT_GE(apply("progress", path.c_str()), 0);
    ASSERT_NE(s.progress_output, nullptr);
    // Writes through an AVIOContext are buffered, so these four bytes may not be in the file yet.
    // They can be relied on only after the second -progress has closed, and so flushed, the first
    // output.
    avio_write(s.progress_output, reinterpret_cast<const unsigned char*>("x=1\n"), 4);
    // A second -progress closes the first.
    std::string second = zvtest::temp_dir() + "/progress2.txt";
    ASSERT_GE(apply("progress", second.c_str()), 0);
    EXPECT_EQ(zvtest::read_file(path), "x=1\n");

    LogCapture log;
    EXPECT_LT(apply("progress", "/nonexistent/dir/p.txt"), 0);
    // The message ends with the system's own error text, which differs between platforms, so only
    // the part before it is searched for.
    EXPECT_NE(log.text().find("Failed to open progress URL \"/nonexistent/dir/p.txt\": "), std::string::npos);
}

}  // namespace
