// -map, view selection, -target and the overwrite check against a catalogue
// of opened inputs made of bare format contexts.
#include <gtest/gtest.h>

#include <cstdarg>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/log_capture.h"
#include "support/run_program.h"
#include "zvtools/zorvan/opt/zorvan_opt.h"

namespace {

using namespace zv;

using zvtest::LogCapture;

// ------------------------------------------------------- fake inputs

struct FakeTiming {
    // The two values the code under test may change come first; the others are inputs to it. The
    // tests fill this record by position, so the order of the fields matters. By default no start
    // time is known and sync_ref is -1, meaning no reference.
    int64_t effective_start_time = AV_NOPTS_VALUE;
    int64_t timestamp_shift = 0;
    int64_t user_ts_offset = 0;
    int64_t start_time = AV_NOPTS_VALUE;
    int sync_ref = -1;
};

// contexts and timing run in parallel: entry i of both describes input i, so they must grow
// together. discarded holds (input, stream) pairs.
struct FakeInputs {
    std::vector<AVFormatContext*> contexts;
    std::vector<FakeTiming> timing;
    std::set<std::pair<int, int>> discarded;
};
// Global because the catalogue consists of plain function pointers, which cannot carry any state
// of their own.
FakeInputs fake;

int fake_count() { return static_cast<int>(fake.contexts.size()); }
AVFormatContext* fake_context(int i) { return fake.contexts[i]; }
bool fake_discarded(int f, int s) { return fake.discarded.count({f, s}) > 0; }
// The effective start and the shift are handed out as pointers into fake.timing, so corrections
// made by the code under test can be read back there. The other values are copies. Adding an input
// can move the vector's storage, so these pointers must not be kept across add_input.
bool fake_timing(int i, InputTiming* out) {
    FakeTiming& t = fake.timing[i];
    *out = {fake.contexts[i], &t.effective_start_time, &t.timestamp_shift, t.user_ts_offset, t.start_time, t.sync_ref};
    return true;
}
const OpenedInputCatalog kFakeCatalog = {fake_count, fake_context, fake_discarded, fake_timing};

// Start time and discard have defaults, so most streams need only a type and a time base.
struct StreamDesc {
    AVMediaType type;
    AVRational time_base;
    int64_t start_time = AV_NOPTS_VALUE;
    AVDiscard discard = AVDISCARD_DEFAULT;
};

// Builds an input without opening any file. Stream indexes follow the order of the list. The
// context is owned by fake and freed by the fixture, so callers may change the returned pointer's
// fields but normally do not free it.
AVFormatContext* add_input(const char* url, std::initializer_list<StreamDesc> streams,
                           const char* format = "matroska") {
    AVFormatContext* fc = avformat_alloc_context();
    // The format is looked up for real because start time correction treats formats differently:
    // mpegts is corrected and matroska is not.
    fc->iformat = av_find_input_format(format);
    // avformat_free_context releases the url with the library's own allocator, so it has to be a
    // copy made by av_strdup.
    fc->url = av_strdup(url);
    for (const StreamDesc& d : streams) {
        AVStream* st = avformat_new_stream(fc, nullptr);
        st->codecpar->codec_type = d.type;
        st->time_base = d.time_base;
        st->start_time = d.start_time;
        st->discard = d.discard;
    }
    fake.contexts.push_back(fc);
    fake.timing.emplace_back();
    return fc;
}

constexpr StreamDesc kVideo25{AVMEDIA_TYPE_VIDEO, {1, 25}};
// The inverse of this time base, 30000/1001, is about 29.97 frames per second.
constexpr StreamDesc kVideoNtsc{AVMEDIA_TYPE_VIDEO, {1001, 30000}};
constexpr StreamDesc kAudio{AVMEDIA_TYPE_AUDIO, {1, 48000}};

class WithInputs : public ::testing::Test {
protected:
    WithInputs() : opts_(&group_) { set_opened_input_catalog(&kFakeCatalog); }
    ~WithInputs() override {
        // The catalogue is withdrawn first, so nothing can reach the contexts through it once they
        // are freed. Clearing fake afterwards drops the dangling pointers and leaves the next test
        // with no inputs.
        set_opened_input_catalog(nullptr);
        for (AVFormatContext* fc : fake.contexts)
            avformat_free_context(fc);
        fake = {};
        av_dict_free(&group_.codec_options);
        av_dict_free(&group_.format_options);
        free_library_dictionaries();
        transcoder.settings = TranscoderSettings{};
    }
    int apply(const char* key, const char* value) { return parse_single_option(o(), key, value, zorvan_options); }
    FileOptions* o() { return opts_.get(); }
    const MapEntry& entry(int i) { return o()->map_entries[i]; }
    static const char* dict(AVDictionary* d, const char* key) {
        const AVDictionaryEntry* e = av_dict_get(d, key, nullptr, 0);
        return e ? e->value : nullptr;
    }
    // Returns null for an empty list, so a missing option fails the comparison instead of reading
    // before the first entry.
    static const char* last_text(const SpecifierOptionList& sol) {
        return sol.nb_opt ? sol.entries[sol.nb_opt - 1].u.text_val : nullptr;
    }
    // The loop does not stop at the first match, so the newest entry wins when a specifier was
    // given more than once.
    static const char* text_for(const SpecifierOptionList& sol, const char* specifier) {
        const char* found = nullptr;
        for (int i = 0; i < sol.nb_opt; i++)
            if (!strcmp(sol.entries[i].specifier, specifier))
                found = sol.entries[i].u.text_val;
        return found;
    }

    ParsedGroup group_{};
    ScopedFileOptions opts_;
};

// ------------------------------------------------------------- -map

TEST_F(WithInputs, PositiveMapsAddEntriesInStreamOrder) {
    add_input("a.mkv", {kVideo25, kAudio, kAudio});
    add_input("b.mkv", {kAudio});
    ASSERT_GE(apply("map", "0:a"), 0);
    ASSERT_GE(apply("map", "1"), 0);
    ASSERT_EQ(o()->nb_map_entries, 3);
    EXPECT_EQ(entry(0).file_index, 0);
    EXPECT_EQ(entry(0).stream_index, 1);
    EXPECT_EQ(entry(1).stream_index, 2);
    EXPECT_EQ(entry(2).file_index, 1);
    EXPECT_EQ(entry(2).stream_index, 0);
    EXPECT_EQ(entry(2).view.type, VIEW_NONE);
}

// A negative map does not remove anything. The audio entry stays in the list, marked as disabled,
// so the count is still 2 and the positions of the other entries do not move.
TEST_F(WithInputs, NegativeMapDisablesEarlierEntries) {
    add_input("a.mkv", {kVideo25, kAudio});
    ASSERT_GE(apply("map", "0"), 0);
    ASSERT_GE(apply("map", "-0:a"), 0);
    ASSERT_EQ(o()->nb_map_entries, 2);
    EXPECT_EQ(entry(0).disabled, 0);
    EXPECT_EQ(entry(1).disabled, 1);
}

TEST_F(WithInputs, MapsThatMatchNothing) {
    add_input("a.mkv", {kAudio});
    // The only stream is audio and is disabled. "0:v" therefore matches nothing, while "0:a" finds
    // a stream it may not use, which is reported with a different message.
    fake.discarded.insert({0, 0});
    const struct {
        const char* map;
        int want;
        int level;
        const char* message;
    } cases[] = {
        {"0:v?", 0, AV_LOG_VERBOSE, "Stream map '0:v?' matches no streams; ignoring.\n"},
        {"0:v", AVERROR(EINVAL), AV_LOG_FATAL,
         "Stream map '0:v' matches no streams.\nTo ignore this, add a trailing '?' to the map.\n"},
        {"0:a", AVERROR(EINVAL), AV_LOG_FATAL,
         "Stream map '0:a' matches disabled streams.\nTo ignore this, add a trailing '?' to the map.\n"},
        // A negative map before any positive one has nothing to remove.
        {"-0:a", AVERROR(EINVAL), AV_LOG_FATAL,
         "Stream map '-0:a' matches no streams.\nTo ignore this, add a trailing '?' to the map.\n"},
        {"-0:a?", 0, AV_LOG_VERBOSE, "Stream map '-0:a?' matches no streams; ignoring.\n"},
        {"1", AVERROR(EINVAL), AV_LOG_FATAL, "Invalid input file index: 1.\n"},
        {"-1:v", AVERROR(EINVAL), AV_LOG_FATAL, "Invalid input file index: 1.\n"},
        {"0:v:0:junk", AVERROR(EINVAL), AV_LOG_ERROR, "Trailing garbage after stream specifier: junk\n"},
        {"0:v:vpos:up", AVERROR(EINVAL), AV_LOG_ERROR, "Invalid view position: up\n"},
    };
    // A trailing '?' turns a failed match into a verbose note and success. In "-1:v" the minus is
    // the negation and not part of the number, so the message speaks of index 1.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.map);
        LogCapture log;
        int ret = apply("map", c.map);
        // Any result from 0 up is success, so it is reduced to 0 before the comparison.
        EXPECT_EQ(ret < 0 ? ret : 0, c.want);
        EXPECT_TRUE(log.has(c.level, c.message));
    }
    EXPECT_EQ(o()->nb_map_entries, 0);
}

// The view selection follows the stream specifier, and an optional '?' may still come after it.
// Both maps pick the same stream, yet each keeps its own entry with its own view. Position "right"
// is stored as 2.
TEST_F(WithInputs, MapWithViewSelection) {
    add_input("a.mkv", {kVideo25});
    ASSERT_GE(apply("map", "0:v:0:view:1"), 0);
    ASSERT_GE(apply("map", "0:v:vpos:right?"), 0);
    ASSERT_EQ(o()->nb_map_entries, 2);
    EXPECT_EQ(entry(0).view.type, VIEW_ID);
    EXPECT_EQ(entry(0).view.value, 1u);
    EXPECT_EQ(entry(1).view.type, VIEW_POSITION);
    EXPECT_EQ(entry(1).view.value, 2u);
}

// The cursor must stop right after the part that was understood. "view:3?" leaves "?" for the map
// parser, and text that is no view specifier is left whole with type VIEW_NONE. Numbers may be
// hexadecimal, so 0x10 gives 16. A position word must end where the word ends, hence "leftx" is
// refused.
TEST(ViewSpecifier, Forms) {
    const struct {
        const char* text;
        int want_ret;
        int type;
        unsigned value;
        const char* rest;
        const char* error;
    } cases[] = {
        {"view:all", 0, VIEW_ALL, 0, "", nullptr},
        {"view:3?", 0, VIEW_ID, 3, "?", nullptr},
        {"vidx:0x10", 0, VIEW_INDEX, 16, "", nullptr},
        {"vpos:left", 0, VIEW_POSITION, 1, "", nullptr},
        {"vpos:right", 0, VIEW_POSITION, 2, "", nullptr},
        {"other", 0, VIEW_NONE, 0, "other", nullptr},
        {"", 0, VIEW_NONE, 0, "", nullptr},
        {"view:x", AVERROR(EINVAL), -1, 0, nullptr, "Invalid view ID: x\n"},
        {"vidx:", AVERROR(EINVAL), -1, 0, nullptr, "Invalid view index: \n"},
        {"vpos:leftx", AVERROR(EINVAL), -1, 0, nullptr, "Invalid view position: leftx\n"},
        {"vpos:right1", AVERROR(EINVAL), -1, 0, nullptr, "Invalid view position: right1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        LogCapture log;
        // Starting at -1 shows that the parser really writes VIEW_NONE when there is no view
        // specifier, instead of leaving the field as it was.
        ViewSelector vs{-1, 0};
        const char* cursor = c.text;
        EXPECT_EQ(parse_view_specifier(&cursor, &vs), c.want_ret);
        if (c.want_ret < 0) {
            EXPECT_TRUE(log.has(AV_LOG_ERROR, c.error));
            // After a failure only the result and the message are checked. The type, value and
            // rest columns of those rows are fillers.
            continue;
        }
        EXPECT_EQ(vs.type, c.type);
        EXPECT_EQ(vs.value, c.value);
        EXPECT_STREQ(cursor, c.rest);
    }
}

// ----------------------------------------------------------- -target

TEST_F(WithInputs, TargetFilmDvd) {
    // The "film-" prefix settles the norm, so no input is needed. The target is expanded into
    // ordinary options, which end up in three places: the file record, the codec dictionary and,
    // for the muxer settings, the format dictionary.
    ASSERT_GE(apply("target", "film-dvd"), 0);
    EXPECT_STREQ(text_for(o()->codec, "v"), "mpeg2video");
    EXPECT_STREQ(text_for(o()->codec, "a"), "ac3");
    EXPECT_STREQ(o()->f, "dvd");
    EXPECT_STREQ(last_text(o()->s), "720x480");
    EXPECT_STREQ(last_text(o()->r), "24000/1001");
    EXPECT_STREQ(last_text(o()->pix_fmt), "yuv420p");
    EXPECT_EQ(o()->ar.entries[0].u.int_val, 48000);
    EXPECT_STREQ(dict(group_.codec_options, "g"), "18");
    EXPECT_STREQ(dict(group_.codec_options, "b:v"), "6000000");
    EXPECT_STREQ(dict(group_.codec_options, "b:a"), "448000");
    EXPECT_STREQ(dict(group_.format_options, "packetsize"), "2048");
    EXPECT_STREQ(dict(group_.format_options, "muxrate"), "10080000");
}

TEST_F(WithInputs, TargetNormFromInputTimeBase) {
    // Without a prefix the norm comes from the frame rate of an input's video. The audio stream
    // does not count, and a time base of 0/1 gives no usable rate, so the search has to go on to
    // the third stream. Its 1/25 means 25 frames per second, hence PAL with 576 lines.
    add_input("a.mkv", {kAudio, {AVMEDIA_TYPE_VIDEO, {0, 1}}, kVideo25});
    LogCapture log;
    ASSERT_GE(apply("target", "dvd"), 0);
    EXPECT_TRUE(log.has(AV_LOG_INFO, "Assuming PAL for target.\n"));
    EXPECT_STREQ(last_text(o()->s), "720x576");
    EXPECT_STREQ(last_text(o()->r), "25");
    EXPECT_STREQ(dict(group_.codec_options, "g"), "15");
}

// The time base 1001/30000 stands for 30000/1001 frames per second, so NTSC is assumed. VCD also
// sets the mux preload, a field of the record itself and not a dictionary entry.
TEST_F(WithInputs, TargetNtscFromInputAndVcdPreload) {
    add_input("a.mkv", {kVideoNtsc});
    LogCapture log;
    ASSERT_GE(apply("target", "vcd"), 0);
    EXPECT_TRUE(log.has(AV_LOG_INFO, "Assuming NTSC for target.\n"));
    EXPECT_STREQ(last_text(o()->s), "352x240");
    EXPECT_STREQ(last_text(o()->r), "30000/1001");
    EXPECT_FLOAT_EQ(o()->muxpreload, 0.44f);
    EXPECT_STREQ(dict(group_.format_options, "muxrate"), "1411200");
}

TEST_F(WithInputs, TargetDvPixelFormats) {
    const struct {
        const char* target;
        const char* pix_fmt;
        const char* size;
    } cases[] = {
        {"pal-dv", "yuv420p", "720x576"},
        {"ntsc-dv", "yuv411p", "720x480"},
        {"ntsc-dv50", "yuv422p", "720x480"},
        {"pal-dv50", "yuv422p", "720x576"},
    };
    // The rows reuse one record. Each -target replaces the format string but appends to the size
    // and pixel format lists, so the newest entries are compared.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        ASSERT_GE(apply("target", c.target), 0);
        EXPECT_STREQ(o()->f, "dv");
        EXPECT_STREQ(last_text(o()->pix_fmt), c.pix_fmt);
        EXPECT_STREQ(last_text(o()->s), c.size);
    }
}

TEST_F(WithInputs, TargetKeepsTheUsersOwnValues) {
    // Stored before -target runs, as if the user had given a video bitrate. The target may only
    // fill in keys that are still absent: b:v keeps 1234, while maxrate:v, which was not given,
    // gets the target's value.
    av_dict_set(&group_.codec_options, "b:v", "1234", 0);
    ASSERT_GE(apply("target", "pal-svcd"), 0);
    EXPECT_STREQ(dict(group_.codec_options, "b:v"), "1234");
    EXPECT_STREQ(dict(group_.codec_options, "maxrate:v"), "2516000");
}

// With no prefix and no input there is nothing to derive a norm from, and the advice is logged as
// three separate messages. For "pal-laserdisc" the prefix is valid and already stripped, so the
// error names only "laserdisc".
TEST_F(WithInputs, TargetFailures) {
    LogCapture log;
    EXPECT_EQ(apply("target", "dvd"), AVERROR(EINVAL));
    EXPECT_TRUE(log.has(AV_LOG_FATAL, "Could not determine norm (PAL/NTSC/NTSC-Film) for target.\n"));
    EXPECT_TRUE(log.has(AV_LOG_FATAL, "Please prefix target with \"pal-\", \"ntsc-\" or \"film-\",\n"));
    EXPECT_TRUE(log.has(AV_LOG_FATAL, "or set a framerate with \"-r xxx\".\n"));
    EXPECT_EQ(apply("target", "pal-laserdisc"), AVERROR(EINVAL));
    EXPECT_TRUE(log.has(AV_LOG_ERROR, "Unknown target: laserdisc\n"));
}

// ------------------------------------------------------ overwrite check

class Overwrite : public WithInputs {
protected:
    Overwrite() : existing_(zvtest::temp_dir() + "/exists.mkv") { zvtest::write_file(existing_, "x"); }
    // Feeds answer to the next read of standard input.
    static void answer(const char* text) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        ASSERT_EQ(write(fds[1], text, strlen(text)), static_cast<ssize_t>(strlen(text)));
        // Once the write end is closed, a reader sees end of file after the answer instead of
        // waiting for more. The text is far smaller than a pipe's buffer, so writing it before
        // anyone reads does not block.
        close(fds[1]);
        dup2(fds[0], STDIN_FILENO);
        close(fds[0]);
        // An earlier read may have left the end-of-file flag set on stdin. Without clearing it, a
        // second answer in the same test might never be read.
        clearerr(stdin);
    }
    std::string existing_;
};

// A return of 0 means the output may be written. A file that does not exist passes, and so does
// the udp address, which names no local file. For an existing file -n refuses, -y allows, and with
// standard input disabled and neither flag set the answer is to exit, since nobody can be asked.
TEST_F(Overwrite, Decisions) {
    TranscoderSettings& s = transcoder.settings;
    std::string fresh = zvtest::temp_dir() + "/new.mkv";
    EXPECT_EQ(check_output_overwrite(fresh.c_str()), 0);
    EXPECT_EQ(check_output_overwrite("udp://127.0.0.1:1234"), 0);

    LogCapture log;
    s.n = 1;
    EXPECT_EQ(check_output_overwrite(existing_.c_str()), AVERROR_EXIT);
    EXPECT_TRUE(log.has(AV_LOG_FATAL, "File '" + existing_ + "' already exists. Exiting.\n"));
    s.y = 1;  // both: refused even for a file that does not exist
    EXPECT_EQ(check_output_overwrite(fresh.c_str()), AVERROR(EINVAL));
    // Clears both flags, so that the next check depends only on standard input being disabled.
    s = TranscoderSettings{};
    s.stdin_interaction = 0;
    EXPECT_EQ(check_output_overwrite(existing_.c_str()), AVERROR_EXIT);
    s.y = 1;
    EXPECT_EQ(check_output_overwrite(existing_.c_str()), 0);
}

// With neither -y nor -n set, the decision is read from standard input. "Yes" in full and with a
// capital is accepted as well as a single letter.
TEST_F(Overwrite, AsksOnTheTerminal) {
    answer("n\n");
    LogCapture log;
    EXPECT_EQ(check_output_overwrite(existing_.c_str()), AVERROR_EXIT);
    EXPECT_TRUE(log.has(AV_LOG_FATAL, "Not overwriting - exiting\n"));
    answer("Yes\n");
    EXPECT_EQ(check_output_overwrite(existing_.c_str()), 0);
}

TEST_F(Overwrite, OutputSameAsInput) {
    add_input(existing_.c_str(), {kAudio});
    // -y is set to show that it does not help here: writing over a file that is also being read is
    // refused even when overwriting is allowed.
    transcoder.settings.y = 1;
    LogCapture log;
    EXPECT_EQ(check_output_overwrite(existing_.c_str()), AVERROR(EINVAL));
    EXPECT_TRUE(log.has(AV_LOG_FATAL, "Output " + existing_ + " same as Input #0 - exiting\n"));
    EXPECT_TRUE(log.has(AV_LOG_WARNING, "Zorvan cannot edit existing files in-place.\n"));
}

// ------------------------------------------------------ input timing

TEST_F(WithInputs, StartTimeCorrection) {
    constexpr AVRational k90k{1, 90000};
    const struct {
        const char* name;
        int copyts, start_at_zero;
        int64_t ss, user_offset;
        int64_t want_shift;
    } cases[] = {
        {"plain", 0, 0, AV_NOPTS_VALUE, 0, -1200000},
        {"seek beyond the streams' start", 0, 0, 500000, 0, -1500000},
        {"user offset", 0, 0, AV_NOPTS_VALUE, 300, -1200000 + 300},
        {"copyts", 1, 0, AV_NOPTS_VALUE, 300, 300},
        {"copyts from zero", 1, 1, AV_NOPTS_VALUE, 0, -1200000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // At 90000 ticks per second the streams start at 1.5 s, 1.2 s and 0.5 s. The last is
        // discarded and the data stream has no start, so the earliest usable start is 1.2 s. That
        // is 200000 us after the container's 1 s, the amount in the log message.
        AVFormatContext* ic = add_input("a.ts",
                                        {{AVMEDIA_TYPE_VIDEO, k90k, 135000},
                                         {AVMEDIA_TYPE_AUDIO, k90k, 108000},
                                         {AVMEDIA_TYPE_AUDIO, k90k, 45000, AVDISCARD_ALL},
                                         {AVMEDIA_TYPE_DATA, k90k}},
                                        "mpegts");
        ic->start_time = 1000000;
        // This start_time is the requested seek position, counted from the container's start.
        // 1000000 + 500000 lies beyond the streams' 1200000, so that row shifts by -1500000. With
        // copyts only the user offset remains, unless start_at_zero is set as well.
        fake.timing[0].start_time = c.ss;
        fake.timing[0].user_ts_offset = c.user_offset;
        transcoder.settings.copyts = c.copyts;
        transcoder.settings.start_at_zero = c.start_at_zero;
        LogCapture log;
        correct_input_start_times();
        EXPECT_TRUE(log.has(AV_LOG_VERBOSE, "Correcting start time of Input #0 by 200000 us.\n"));
        EXPECT_EQ(fake.timing[0].effective_start_time, 1200000);
        EXPECT_EQ(fake.timing[0].timestamp_shift, c.want_shift);
        // Freed inside the loop so that the next row's input is number 0 again. fake must be
        // cleared as well, or the fixture would free the same context a second time.
        avformat_free_context(ic);
        fake = {};
    }
}

TEST_F(WithInputs, StartTimeLeftAlone) {
    // A format without discontinuities keeps the container start.
    AVFormatContext* mkv = add_input("a.mkv", {{AVMEDIA_TYPE_AUDIO, {1, 1000}, 5000}});
    // The stream starts at 5000/1000 = 5 s, but for this format that is ignored and the effective
    // start stays at the container's 1 s.
    mkv->start_time = 1000000;
    // No stream start known: nothing to correct by.
    AVFormatContext* ts = add_input("b.ts", {{AVMEDIA_TYPE_AUDIO, {1, 90000}}}, "mpegts");
    ts->start_time = 2000000;
    // A recognisable value, to show that the shift is not even recomputed when no stream start is
    // known.
    fake.timing[1].timestamp_shift = 7;
    correct_input_start_times();
    EXPECT_EQ(fake.timing[0].effective_start_time, 1000000);
    EXPECT_EQ(fake.timing[0].timestamp_shift, 0);
    EXPECT_EQ(fake.timing[1].effective_start_time, 2000000);
    EXPECT_EQ(fake.timing[1].timestamp_shift, 7);
}

TEST_F(WithInputs, IsyncShiftsOntoTheReference) {
    add_input("a.mkv", {kAudio});
    add_input("b.mkv", {kAudio});
    // The fields are effective start, shift, user offset, seek position and reference. Input 1
    // follows input 0, which follows nothing.
    fake.timing[0] = {1000000, 0, 100, 200000, -1};
    fake.timing[1] = {3000000, 50, 0, 500000, 0};
    LogCapture log;
    ASSERT_EQ(apply_isync_offsets(), 0);
    // (3 s - 1 s) + (0.5 s - 0.2 s) + the reference's own offset.
    EXPECT_EQ(fake.timing[1].timestamp_shift, 50 + 2000000 + 300000 + 100);
    // The message gives only the adjustment, 2000000 + 300000 + 100. The 50 that input 1 already
    // had is kept in its shift but not counted here.
    EXPECT_TRUE(log.has(AV_LOG_INFO, "Adjusted ts offset for Input #1 by 2300100 us to sync with Input #0.\n"));
    EXPECT_EQ(fake.timing[0].timestamp_shift, 0);

    // Wall-clock starts win over effective starts; with copyts the seek
    // positions do not count.
    fake.contexts[0]->start_time_realtime = 10000000;
    fake.contexts[1]->start_time_realtime = 10000400;
    fake.timing[1].timestamp_shift = 0;
    transcoder.settings.copyts = 1;
    // Needed along with copyts, because -isync is refused when copyts is set without it. The
    // result is the 400 us between the two wall-clock starts plus the reference's own offset of
    // 100.
    transcoder.settings.start_at_zero = 1;
    ASSERT_EQ(apply_isync_offsets(), 0);
    EXPECT_EQ(fake.timing[1].timestamp_shift, 400 + 100);
}

TEST_F(WithInputs, IsyncRefusals) {
    add_input("a.mkv", {kAudio});
    add_input("b.mkv", {kAudio});
    // Both starts are known here, so each row fails because of its reference or the copyts setting
    // and not for lack of a start time.
    fake.timing[0].effective_start_time = 0;
    fake.timing[1].effective_start_time = 0;
    const struct {
        int ref0, ref1;
        int copyts;
        int want;
        int level;
        const char* message;
    } cases[] = {
        {-1, 5, 0, AVERROR(EINVAL), AV_LOG_FATAL, "-isync for input 1 references non-existent input 5.\n"},
        {-1, -2, 0, AVERROR(EINVAL), AV_LOG_FATAL, "-isync for input 1 references non-existent input -2.\n"},
        {-1, 0, 1, AVERROR(EINVAL), AV_LOG_FATAL,
         "Use of -isync requires that start_at_zero be set if copyts is set.\n"},
        {1, 0, 0, 0, AV_LOG_ERROR, "-isync for input 0 references a resynced input 1. Sync not set.\n"},
    };
    // Only -1 means no reference; -2 is reported as a missing input. An input may not follow one
    // that is itself being shifted: that is logged as an error, but the call still returns 0 and
    // goes on without syncing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        fake.timing[0].sync_ref = c.ref0;
        fake.timing[1].sync_ref = c.ref1;
        transcoder.settings.copyts = c.copyts;
        LogCapture log;
        EXPECT_EQ(apply_isync_offsets(), c.want);
        EXPECT_TRUE(log.has(c.level, c.message));
        EXPECT_EQ(fake.timing[0].timestamp_shift, 0);
        EXPECT_EQ(fake.timing[1].timestamp_shift, 0);
    }
    transcoder.settings.copyts = 0;
    // Resetting the records brings back the unknown start times that were replaced by 0 above.
    // With neither start known there is nothing to compute, which is reported as information and
    // not as a failure.
    fake.timing[0] = {};
    fake.timing[1] = {};
    fake.timing[1].sync_ref = 0;
    LogCapture log;
    EXPECT_EQ(apply_isync_offsets(), 0);
    EXPECT_TRUE(log.has(AV_LOG_INFO,
                        "Unable to identify start times for Inputs #1 and 0 both. No sync adjustment made.\n"));
}

}  // namespace
