// The demux thread inside a live scheduler, stream-copying into a recording
// muxer: timestamps as read, shifted (-itsoffset, -itsscale, -ss), looped
// without gaps (-stream_loop), cut by -t, through a bitstream filter, the
// early stop when every consumer is done, and the final statistics.
#include "support/fixtures.h"
#include "support/fixtures_demux.h"
#include "support/log_capture.h"
#include "demux_harness.h"

namespace {

using namespace demuxtest;
using zvtest::LogCapture;
using zvtest::kTimedFrames;
using zvtest::kTimedSamplesPerPacket;

int64_t us(int64_t ts, AVRational tb) { return av_rescale_q(ts, tb, kTimeBaseQ); }

// Video pts in microseconds, in arrival order.
std::vector<int64_t> pts_us(const std::vector<Received>& got) {
    std::vector<int64_t> out;
    for (const Received& r : got)
        out.push_back(us(r.pts, r.tb));
    return out;
}

std::vector<int64_t> frame_times(int first, int count, int64_t offset_us = 0, int64_t frame_us = 40000) {
    std::vector<int64_t> out;
    for (int i = first; i < first + count; i++)
        out.push_back(offset_us + i * frame_us);
    return out;
}

TEST(DemuxThread, CopiesEveryPacketWithItsTimestamps) {
    DemuxRun run;
    ASSERT_EQ(run.open(zvtest::timed_fixture()), 0);
    ASSERT_EQ(run.copy({0, 1}), 0);
    ASSERT_EQ(run.run(), 0);
    EXPECT_EQ(pts_us(run.got(0)), frame_times(0, kTimedFrames));
    EXPECT_EQ(pts_us(run.got(1)), frame_times(0, kTimedFrames));  // 320 samples = 40 ms
    for (const Received& r : run.got(0))
        EXPECT_EQ(r.estimated_dts, us(r.dts, r.tb));
    EXPECT_EQ(run.stream(0)->packets_read, static_cast<uint64_t>(kTimedFrames));
    EXPECT_EQ(run.stream(1)->bytes_read, static_cast<uint64_t>(kTimedFrames * kTimedSamplesPerPacket * 2));
}

TEST(DemuxThread, OffsetAndScale) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> opts;
        std::vector<int64_t> video;
    };
    const Case cases[] = {
        {{{"itsoffset", "2"}}, frame_times(0, kTimedFrames, 2000000)},
        // The scale applies after the offset: (t + 1 s) * 2.
        {{{"itsoffset", "1"}, {"itsscale:v", "2"}}, frame_times(0, kTimedFrames, 2000000, 80000)},
    };
    for (const Case& c : cases) {
        DemuxRun run;
        for (auto& [k, v] : c.opts)
            run.option(k, v);
        ASSERT_EQ(run.open(zvtest::timed_fixture()), 0);
        ASSERT_EQ(run.copy({0}), 0);
        ASSERT_EQ(run.run(), 0);
        EXPECT_EQ(pts_us(run.got(0)), c.video) << c.opts[0].first;
    }
}

TEST(DemuxThread, SeekStartBecomesTimeZero) {
    DemuxRun run;
    run.option("ss", "0.2");
    ASSERT_EQ(run.open(zvtest::timed_fixture()), 0);
    ASSERT_EQ(run.copy({0}), 0);
    ASSERT_EQ(run.run(), 0);
    // Where the demuxer lands is its business; every packet is shifted by
    // the requested start, and the last one is 0.36 s - 0.2 s.
    std::vector<int64_t> got = pts_us(run.got(0));
    ASSERT_GE(got.size(), 5u);
    EXPECT_EQ(got.back(), 160000);
    for (int64_t t : got)
        EXPECT_EQ((t + 200000) % 40000, 0) << t;
}

TEST(DemuxThread, StreamLoopContinuesWithoutGaps) {
    DemuxRun run;
    run.option("stream_loop", "2");
    ASSERT_EQ(run.open(zvtest::timed_fixture()), 0);
    ASSERT_EQ(run.copy({0, 1}), 0);
    ASSERT_EQ(run.run(), 0);
    EXPECT_EQ(pts_us(run.got(0)), frame_times(0, 3 * kTimedFrames));
    EXPECT_EQ(pts_us(run.got(1)), frame_times(0, 3 * kTimedFrames));
    EXPECT_EQ(run.file()->loop_count, 0);
    EXPECT_EQ(run.stream(0)->packets_read, static_cast<uint64_t>(3 * kTimedFrames));
}

TEST(DemuxThread, BitstreamFilterPathAndItsFlushAcrossLoops) {
    DemuxRun run;
    run.option("bsf:v", "null");
    run.option("stream_loop", "1");
    ASSERT_EQ(run.open(zvtest::timed_fixture()), 0);
    ASSERT_EQ(run.copy({0}), 0);
    ASSERT_EQ(run.run(), 0);
    EXPECT_EQ(pts_us(run.got(0)), frame_times(0, 2 * kTimedFrames));
}

TEST(DemuxThread, DurationLimitEndsCopyAndStopsReading) {
    DemuxRun run;
    run.option("t", "0.2");
    ASSERT_EQ(run.open(zvtest::timed_fixture()), 0);
    ASSERT_EQ(run.copy({0}), 0);
    LogCapture log;
    ASSERT_EQ(run.run(), 0);
    EXPECT_EQ(pts_us(run.got(0)), frame_times(0, 5));
    EXPECT_TRUE(run.stream(0)->finished);
    const std::string verbose = log.text(AV_LOG_VERBOSE);
    EXPECT_NE(verbose.find("All consumers of this stream are done\n"), std::string::npos);
    EXPECT_NE(verbose.find("All consumers are done\n"), std::string::npos);
    EXPECT_EQ(verbose.find("EOF while reading input\n"), std::string::npos);
}

TEST(DemuxThread, ReadingStopsWhenEveryConsumerIsDone) {
    DemuxRun run;
    ASSERT_EQ(run.open(zvtest::long_fixture(4000)), 0);
    ASSERT_EQ(run.copy({0}, {3}), 0);
    ASSERT_EQ(run.run(), 0);
    EXPECT_EQ(run.got(0).size(), 3u);
    // The demuxer learns that its only consumer is done from its next send,
    // which marks the stream finished, unless the scheduler's stop (once the
    // muxer has ended) reaches it first on a busy machine.
    if (run.stream(0)->finished)
        EXPECT_EQ(run.file()->finished_stream_count, 1);
    else
        EXPECT_EQ(run.file()->finished_stream_count, 0);
    // Far fewer than the 4000 packets of the file: what the muxer's queue
    // holds (up to 256 small packets) and what is read before the muxer's
    // close reaches the demuxer.
    EXPECT_LT(run.stream(0)->packets_read, 400u);
}

TEST(DemuxThread, UnusedStreamsAreNotSentAndStatisticsCountUsedOnes) {
    DemuxRun run;
    ASSERT_EQ(run.open(zvtest::timed_fixture()), 0);
    ASSERT_EQ(run.copy({1}), 0);
    ASSERT_EQ(run.run(), 0);
    EXPECT_EQ(run.got(0).size(), static_cast<size_t>(kTimedFrames));
    EXPECT_EQ(run.stream(0)->packets_read, 0u);
    LogCapture log;
    InputFile::close(&transcoder.input_files[0]);
    std::vector<std::string> lines = log.at(AV_LOG_VERBOSE);
    lines.resize(std::min<size_t>(lines.size(), 5));  // the library's own I/O statistics follow
    const std::string url = zvtest::timed_fixture();
    const std::vector<std::string> want = {
        "Input file #0 (" + url + "):\n",
        "  Input stream #0:1 (audio): ",
        "10 packets read (6400 bytes); ",
        "\n",
        "  Total: 10 packets (6400 bytes) demuxed\n",
    };
    EXPECT_EQ(lines, want);
}

TEST(DemuxThread, DebugTsLinesShowEachStage) {
    DemuxRun run;
    transcoder.settings.debug_ts = 1;
    run.option("itsoffset", "1");
    ASSERT_EQ(run.open(zvtest::timed_fixture()), 0);
    ASSERT_EQ(run.copy({0}), 0);
    LogCapture log;
    ASSERT_EQ(run.run(), 0);
    const std::string info = log.text(AV_LOG_INFO);
    // The second frame (0.04 s), in the stream's time base, before and after
    // the 1 s offset.
    const AVRational tb = run.stream(0)->stream->time_base;
    const long long frame = av_rescale_q(1, AVRational{1, 25}, tb), shifted = frame + av_rescale_q(1, {1, 1}, tb);
    const std::string raw = str_printf("demuxer -> ist_index:0:0 type:video pkt_pts:%lld pkt_pts_time:0.04 pkt_dts:%lld "
                                       "pkt_dts_time:0.04 duration:%lld duration_time:0.04\n",
                                       frame, frame, frame);
    const std::string fixed = str_printf("demuxer+tsfixup -> ist_index:0:0 type:video pkt_pts:%lld pkt_pts_time:1.04 "
                                         "pkt_dts:%lld pkt_dts_time:1.04 duration:%lld duration_time:0.04\n",
                                         shifted, shifted, frame);
    const std::string sent = str_printf("demuxer+zorvan -> ist_index:0:0 type:video pkt_pts:%lld pkt_pts_time:1.04 "
                                        "pkt_dts:%lld pkt_dts_time:1.04 duration:%lld duration_time:0.04 "
                                        "off:1000000 off_time:1\n",
                                        shifted, shifted, frame);
    for (const std::string& line : {raw, fixed, sent})
        EXPECT_NE(info.find(line), std::string::npos) << line << info;
}

}  // namespace
