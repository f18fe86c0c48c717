// Opening an input: the per-file timing options and their messages, read
// rate settings, demuxer and codec option checks, per-stream options,
// disabled streams and -dump_attachment with its name checks.
#include "support/fixtures.h"
#include "support/fixtures_demux.h"
#include "support/log_capture.h"
#include "demux_harness.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

using namespace demuxtest;
using zvtest::LogCapture;

// Checks what opening an input makes of its options, without ever starting the scheduler. Each
// test gives options to a DemuxRun, opens a small fixture file and compares the return code, the
// fields of the opened file and its streams, and the logged messages. Options must be set before
// the open call, which reads them. Process-wide settings are changed after the DemuxRun is built
// and reset by its destructor, so every case needs a run of its own. Messages with a fixed text
// are matched whole, others by a part of them.
bool logged(const LogCapture& log, int level, const std::string& text) {
    for (const std::string& s : log.at(level))
        if (s == text)
            return true;
    return false;
}

// An option as on the command line, without the dash. The key may carry a stream specifier, as in
// "itsscale:v".
struct Opt {
    const char* key;
    const char* value;
};

TEST(DemuxOpen, NamesAndTimingDefaults) {
    DemuxRun run;
    ASSERT_EQ(run.open(zvtest::timed_fixture()), 0);
    InputFile* f = run.file();
    EXPECT_STREQ(f->log_name, "in#0/nut");
    ASSERT_EQ(f->nb_streams, 2);
    // The name is built from the media type, the file and stream index and the codec, so 0:1 is
    // the second stream of the first input.
    EXPECT_STREQ(run.stream(0)->log_name, "vist#0:0/rawvideo");
    EXPECT_STREQ(run.stream(1)->log_name, "aist#0:1/pcm_s16le");
    EXPECT_EQ(f->start_time, AV_NOPTS_VALUE);
    EXPECT_EQ(f->duration_limit, INT64_MAX);
    EXPECT_EQ(f->timestamp_shift, 0);
    EXPECT_EQ(f->streams_reported, 2);
    EXPECT_EQ(f->readrate, 0.0f);
    // Streams stay unread until something uses them.
    EXPECT_EQ(run.stream(0)->stream->discard, AVDISCARD_ALL);
    // A stream is registered with the scheduler on first use, and -1 marks that this has not
    // happened.
    EXPECT_EQ(run.stream(0)->sched_stream_index, -1);
    EXPECT_EQ(nb_opened_inputs(), 1);
}

// Options, then the expected result, a message at a level, and checks.
struct TimingCase {
    std::vector<Opt> opts;
    int ret;
    // Cases that expect no message use -1 here and a null message, which skips the log check.
    int level;
    const char* message;
    // All three are in microseconds. They are not looked at when ret is an error.
    int64_t start_time, duration_limit, timestamp_shift;
};

TEST(DemuxOpen, TimingOptions) {
    const int64_t unset = AV_NOPTS_VALUE, none = INT64_MAX;
    // With -ss 0.1 and -to 0.3 the start is 100000, the limit is the difference, 300000 - 100000 =
    // 200000, and the shift is -100000, which moves the start to zero. With -itsoffset 2 alone the
    // shift is +2000000. An input that names itself in -isync gets just its own offset, -1000000.
    const TimingCase cases[] = {
        {{{"to", "5"}, {"ss", "10"}}, AVERROR(EINVAL), AV_LOG_ERROR, "-to value smaller than -ss; aborting.\n", 0, 0, 0},
        {{{"ss", "0.1"}, {"to", "0.3"}}, 0, -1, nullptr, 100000, 200000, -100000},
        {{{"t", "3"}, {"to", "15"}}, 0, AV_LOG_WARNING, "-t and -to cannot be used together; using -t.\n", unset,
         3000000, 0},
        {{{"itsoffset", "2"}}, 0, -1, nullptr, unset, none, 2000000},
        {{{"sseof", "0"}}, AVERROR(EINVAL), AV_LOG_ERROR, "-sseof value must be negative; aborting\n", 0, 0, 0},
        {{{"sseof", "-100"}}, 0, AV_LOG_WARNING, "-sseof value seeks to before start of file; ignored\n", unset,
         none, 0},
        {{{"ss", "0.2"}, {"sseof", "-0.1"}}, 0, AV_LOG_WARNING, "Cannot use -ss and -sseof both, using -ss\n", 200000,
         none, -200000},
        {{{"isync", "0"}, {"itsoffset", "-1"}}, 0, -1, nullptr, unset, none, -1000000},
    };
    for (const TimingCase& c : cases) {
        DemuxRun run;
        for (const Opt& o : c.opts)
            run.option(o.key, o.value);
        // Capturing starts after the options are parsed, so the log holds just what opening
        // reports.
        LogCapture log;
        ASSERT_EQ(run.open(zvtest::timed_fixture()), c.ret) << c.opts[0].key;
        if (c.message) {
            EXPECT_TRUE(logged(log, c.level, c.message)) << c.message << log.text();
        }
        // A failed open leaves no file to look at.
        if (c.ret < 0)
            continue;
        EXPECT_EQ(run.file()->start_time, c.start_time) << c.opts[0].key;
        EXPECT_EQ(run.file()->duration_limit, c.duration_limit) << c.opts[0].key;
        EXPECT_EQ(run.file()->timestamp_shift, c.timestamp_shift) << c.opts[0].key;
    }
}

TEST(DemuxOpen, SseofStartsBeforeTheEnd) {
    DemuxRun run;
    run.option("sseof", "-0.1");
    ASSERT_EQ(run.open(zvtest::timed_fixture()), 0);
    const int64_t duration = run.file()->format_context->duration;
    // A file of 0.1 seconds or less would put the seek point at or before its start, and the
    // arithmetic below would not hold.
    ASSERT_GT(duration, 100000);
    // The container duration is in microseconds, so 0.1 seconds before the end is the duration
    // minus 100000.
    EXPECT_EQ(run.file()->start_time, duration - 100000);
    EXPECT_EQ(run.file()->timestamp_shift, -(duration - 100000));
}

TEST(DemuxOpen, CopytsKeepsTheContainerTimeline) {
    DemuxRun run;
    transcoder.settings.copyts = 1;
    run.option("ss", "0.2");
    run.option("itsoffset", "1");
    ASSERT_EQ(run.open(zvtest::timed_fixture()), 0);
    // Without copyts, -ss 0.2 would add -200000 to the shift. With it the start time is left out
    // and just the offset of one second remains.
    EXPECT_EQ(run.file()->timestamp_shift, 1000000);
}

struct RateCase {
    std::vector<Opt> opts;
    int ret;
    int level;
    const char* message;
    float readrate;
    // Seconds of input that may be read at once. It becomes 0.5 when a rate is set without a
    // burst, and stays 0 when there is no rate.
    double burst;
};

TEST(DemuxOpen, ReadRateOptions) {
    // The -re option stands for a rate of 1, and an explicit -readrate wins over it. A burst
    // without any rate is dropped with a warning, while negative values stop the opening.
    const RateCase cases[] = {
        {{{"re", "1"}}, 0, -1, nullptr, 1.0f, 0.5},
        {{{"re", "1"}, {"readrate", "2"}}, 0, AV_LOG_WARNING, "Both -readrate and -re set. Using -readrate 2.000.\n",
         2.0f, 0.5},
        {{{"readrate", "1.5"}, {"readrate_initial_burst", "3"}}, 0, -1, nullptr, 1.5f, 3.0},
        {{{"readrate_initial_burst", "3"}}, 0, AV_LOG_WARNING,
         "Option -readrate_initial_burst ignored since neither -readrate nor -re were given\n", 0.0f, 0.0},
        {{{"readrate", "-1"}}, AVERROR(EINVAL), AV_LOG_ERROR, "Option -readrate is -1.000; it must be non-negative.\n",
         0.0f, 0.0},
        {{{"readrate", "1"}, {"readrate_initial_burst", "-1"}}, AVERROR(EINVAL), AV_LOG_ERROR,
         "Option -readrate_initial_burst is -1.000; it must be non-negative.\n", 0.0f, 0.0},
    };
    for (const RateCase& c : cases) {
        DemuxRun run;
        for (const Opt& o : c.opts)
            run.option(o.key, o.value);
        LogCapture log;
        ASSERT_EQ(run.open(zvtest::timed_fixture()), c.ret) << c.opts[0].key;
        if (c.message) {
            EXPECT_TRUE(logged(log, c.level, c.message)) << c.message << log.text();
        }
        if (c.ret < 0)
            continue;
        // Exact comparison works because 1, 1.5 and 2 have exact binary forms.
        EXPECT_EQ(run.file()->readrate, c.readrate);
        EXPECT_EQ(run.file()->readrate_initial_burst, c.burst);
    }
}

TEST(DemuxOpen, OpeningFailures) {
    {
        DemuxRun run;
        run.option("f", "nosuchformat");
        LogCapture log;
        EXPECT_EQ(run.open(zvtest::timed_fixture()), AVERROR(EINVAL));
        EXPECT_TRUE(logged(log, AV_LOG_FATAL, "Unknown input format: 'nosuchformat'\n"));
    }
    {
        DemuxRun run;
        LogCapture log;
        EXPECT_EQ(run.open("no/such/file.nut"), AVERROR(ENOENT));
        EXPECT_TRUE(logged(log, AV_LOG_ERROR, "Error opening input: No such file or directory\n"));
    }
    {
        DemuxRun run;
        LogCapture log;
        // The text before "://" is taken for a protocol name. The hint shows how to open a local
        // file that has such a name.
        EXPECT_EQ(run.open("nosuchproto://x"), AVERROR_PROTOCOL_NOT_FOUND);
        EXPECT_TRUE(logged(log, AV_LOG_ERROR, "Did you mean file:nosuchproto://x?\n"));
    }
    {
        // Reading a pipe turns keyboard interaction off, whatever happens next.
        DemuxRun run;
        LogCapture log;
        EXPECT_LT(run.open("pipe:99"), 0);
        EXPECT_EQ(transcoder.settings.stdin_interaction, 0);
    }
}

TEST(DemuxOpen, LibraryOptionChecks) {
    {
        DemuxRun run;
        run.format_option("nosuchoption", "1");
        LogCapture log;
        // A format option that nothing has taken by the end of opening is an error, unlike the
        // unused codec option below, which just warns.
        EXPECT_EQ(run.open(zvtest::timed_fixture()), AVERROR_OPTION_NOT_FOUND);
        EXPECT_TRUE(logged(log, AV_LOG_FATAL, "Option nosuchoption not found.\n"));
    }
    {
        // A demuxer option it knows is taken; a decoder option nobody used warns.
        DemuxRun run;
        run.format_option("probesize", "100000");
        run.codec_option("apply_defdispwin", "1");
        LogCapture log;
        EXPECT_EQ(run.open(zvtest::timed_fixture()), 0);
        EXPECT_NE(log.text(AV_LOG_WARNING).find("Codec AVOption apply_defdispwin"), std::string::npos);
    }
}

TEST(DemuxOpen, PerStreamOptions) {
    DemuxRun run;
    run.option("itsscale:v", "2");
    run.option("tag:v", "abcd");
    // Given without a specifier, yet the framerate is checked on the video stream alone, as it has
    // no meaning for audio.
    run.option("r", "10");
    run.option("discard:a", "all");
    ASSERT_EQ(run.open(zvtest::timed_fixture()), 0);
    EXPECT_EQ(run.stream(0)->timestamp_scale, 2.0);
    EXPECT_EQ(run.stream(1)->timestamp_scale, 1.0);
    // MKTAG puts the first letter in the lowest byte, the order in which the four letters of the
    // option are stored.
    EXPECT_EQ(run.stream(0)->stream->codecpar->codec_tag, MKTAG('a', 'b', 'c', 'd'));
    EXPECT_EQ(run.stream(0)->framerate.num, 10);
    EXPECT_EQ(run.stream(1)->user_discard, AVDISCARD_ALL);
    EXPECT_EQ(run.stream(1)->stream->discard, AVDISCARD_ALL);
    EXPECT_TRUE(input_stream_user_discarded(0, 1));
    EXPECT_FALSE(input_stream_user_discarded(0, 0));
    // Created this late so that just the refusal of the copy is captured, not the messages from
    // opening.
    LogCapture log;
    EXPECT_EQ(run.stream(1)->add_output(nullptr, false), AVERROR(EINVAL));
    EXPECT_TRUE(logged(log, AV_LOG_ERROR, "Cannot streamcopy a disabled input stream\n"));
}

TEST(DemuxOpen, BadPerStreamValues) {
    // The bitstream filter message is cut after the colon because an error description follows it.
    // This is why the loop searches for a part of the text instead of comparing whole lines.
    const struct {
        Opt opt;
        const char* message;
    } cases[] = {
        {{"apply_cropping", "bogus"}, "Invalid apply_cropping value 'bogus'.\n"},
        {{"discard:v", "bogus"}, "Error parsing discard bogus.\n"},
        {{"r", "x"}, "Error parsing framerate x.\n"},
        {{"ch_layout:a", "stereo"}, "Specified channel layout 'stereo' has 2 channels, but input has 1 channels.\n"},
        {{"bsf:v", "nosuchbsf"}, "Error parsing bitstream filter sequence 'nosuchbsf': "},
    };
    for (const auto& c : cases) {
        DemuxRun run;
        run.option(c.opt.key, c.opt.value);
        LogCapture log;
        EXPECT_LT(run.open(zvtest::timed_fixture()), 0) << c.opt.key;
        EXPECT_NE(log.text(AV_LOG_ERROR).find(c.message), std::string::npos) << c.message << log.text();
    }
}

TEST(DemuxOpen, VnDisablesVideoForCopy) {
    DemuxRun run;
    run.option("vn", "1");
    ASSERT_EQ(run.open(zvtest::timed_fixture()), 0);
    EXPECT_EQ(run.stream(0)->user_discard, AVDISCARD_ALL);
    EXPECT_EQ(run.stream(1)->user_discard, AVDISCARD_NONE);
    // The result is the stream's number in the scheduler, not in the file. File stream 1 gets 0
    // because the disabled video stream was never registered.
    EXPECT_EQ(run.stream(1)->add_output(nullptr, false), 0);
    EXPECT_TRUE(run.stream(1)->in_use);
    // Adding the first output lifts the discard that opening puts on unused streams.
    EXPECT_EQ(run.stream(1)->stream->discard, AVDISCARD_NONE);
    EXPECT_EQ(run.file()->used_stream_count, 1);
}

// Returns an empty string when the file cannot be opened, so a missing file shows up as a failed
// comparison in the caller.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(DemuxOpen, DumpAttachmentFromTheFilenameTag) {
    const std::string name = "zv_demux_att.bin";
    // Removes a leftover of an earlier run, which could otherwise pass for the file written now.
    std::remove(name.c_str());
    DemuxRun run;
    // Allows overwriting, so an existing file can neither stop the test nor raise a question.
    transcoder.settings.y = 1;
    run.option("dump_attachment:t", "");
    LogCapture log;
    ASSERT_EQ(run.open(zvtest::attachment_fixture(name)), 0) << log.text();
    EXPECT_EQ(read_file(name), "attachment data\n");
    // The 16 bytes are the 15 characters of "attachment data" and the newline.
    EXPECT_TRUE(logged(log, AV_LOG_INFO, "Wrote attachment (16 bytes) to '" + name + "'\n"));
    std::remove(name.c_str());
}

TEST(DemuxOpen, DumpAttachmentRefusesUnsafeNames) {
    // One name for each rule: a step to the parent folder, a reserved Windows device name, which
    // stays reserved with an extension, a leading dot, and a path separator.
    for (const char* tag : {"../x", "con.txt", ".hidden", "a/b"}) {
        DemuxRun run;
        run.option("dump_attachment:t", "");
        LogCapture log;
        EXPECT_EQ(run.open(zvtest::attachment_fixture(tag)), AVERROR(EINVAL)) << tag;
        EXPECT_TRUE(logged(log, AV_LOG_ERROR, std::string("Filename ") + tag + " is unsafe\n")) << tag;
    }
}

// Only names read from the file are checked: the user's own name is used as
// given, in any folder.
TEST(DemuxOpen, DumpAttachmentWritesWhereTheUserAsks) {
    // A writable array, because mkdtemp puts the real name in place of the X characters.
    char dir[] = "/tmp/zv_dump_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // Goes into the new folder, up again and back by its own last component, for example
    // /tmp/d/../d/given.bin. The path has the ".." that is refused in a tag but still ends in the
    // same folder.
    const std::string given = std::string(dir) + "/../" + (strrchr(dir, '/') + 1) + "/given.bin";
    DemuxRun run;
    run.option("dump_attachment:t", given.c_str());
    LogCapture log;
    // The tag in the file would be refused by itself, so success shows that the given name was
    // used instead.
    ASSERT_EQ(run.open(zvtest::attachment_fixture("../unsafe")), 0) << log.text();
    EXPECT_EQ(read_file(std::string(dir) + "/given.bin"), "attachment data\n");
    // The file has to go first, since rmdir removes just empty folders.
    std::remove((std::string(dir) + "/given.bin").c_str());
    rmdir(dir);
}

TEST(DemuxOpen, DumpAttachmentWithoutAnyName) {
    DemuxRun run;
    run.option("dump_attachment:s", "");
    LogCapture log;
    // The subtitle stream has no extradata: skipped with a warning.
    EXPECT_EQ(run.open(zvtest::attachment_fixture("plain.bin")), 0);
    EXPECT_TRUE(logged(log, AV_LOG_WARNING, "No extradata to dump.\n"));
}

}  // namespace
