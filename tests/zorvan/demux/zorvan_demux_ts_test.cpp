// The demux thread's timestamp rules on hand-made packets: wrap correction,
// offset then scale, discontinuity repair in containers with and without
// timestamp discontinuities (and with -copyts), next-dts prediction, the
// duration limit, the read-rate clock and the loop shift.
#include "support/log_capture.h"
#include <gtest/gtest.h>

#include "zvtools/zorvan/common/zorvan_state.h"
#include "zvtools/zorvan/demux/zorvan_demux_internal.h"

namespace {

using namespace zv;
using zvtest::LogCapture;

constexpr AVRational k90k{1, 90000};

// One input with one stream over a context that is never opened: only its
// format's flags and the stream's fields are read.
class TsRules : public ::testing::Test {
protected:
    void make(const char* format, AVMediaType type, AVRational tb, int wrap_bits = 33) {
        ic_ = avformat_alloc_context();
        ic_->iformat = av_find_input_format(format);
        ASSERT_TRUE(ic_->iformat);
        AVStream* st = avformat_new_stream(ic_, nullptr);
        st->time_base = tb;
        st->pts_wrap_bits = wrap_bits;
        st->codecpar->codec_type = type;
        f_ = input_file_append();
        f_->format_context = ic_;
        ist_ = input_stream_append(f_, st);
        ist_->codec_params = avcodec_parameters_alloc();
        avcodec_parameters_copy(ist_->codec_params, st->codecpar);
    }
    void TearDown() override {
        if (f_)
            f_->format_context = nullptr;
        for (int i = 0; i < transcoder.nb_input_files; i++)
            InputFile::close(&transcoder.input_files[i]);
        av_freep(&transcoder.input_files);
        transcoder.nb_input_files = 0;
        transcoder.settings = TranscoderSettings{};
        avformat_free_context(ic_);
    }
    // Runs the three repair steps on a packet; returns it.
    PacketPtr feed(int64_t dts, int64_t pts, int64_t duration = 0) {
        PacketPtr pkt(av_packet_alloc());
        pkt->dts = dts;
        pkt->pts = pts;
        pkt->duration = duration;
        pkt->time_base = ist_->stream->time_base;
        ts_fix_offsets(f_, ist_, pkt.get());
        ts_fix_discontinuity(f_, ist_, pkt.get());
        ts_predict_next_dts(f_, ist_, pkt.get());
        return pkt;
    }

    AVFormatContext* ic_ = nullptr;
    InputFile* f_ = nullptr;
    InputStream* ist_ = nullptr;
};

TEST_F(TsRules, WrappedTimestampsBeforeTheStartComeBackBelowIt) {
    make("mpegts", AVMEDIA_TYPE_VIDEO, k90k);
    f_->effective_start_time = 1000000;  // 90000 in 1/90000
    const int64_t wrap = 1LL << 33;
    PacketPtr p = feed(wrap + 81000, wrap + 84600);
    EXPECT_EQ(p->dts, 81000);
    EXPECT_EQ(p->pts, 84600);
    EXPECT_EQ(ist_->wrap_corrected, 0);  // retried on the next packet
    p = feed(wrap + 84600, wrap + 88200);
    EXPECT_EQ(p->dts, 84600);
    p = feed(91800, 91800);
    EXPECT_EQ(p->dts, 91800);
    EXPECT_EQ(ist_->wrap_corrected, 1);
    // Settled: a later large value is left alone.
    ist_->predicted_dts = AV_NOPTS_VALUE;
    f_->last_dts = AV_NOPTS_VALUE;
    p = feed(wrap + 90000, wrap + 90000);
    EXPECT_EQ(p->dts, wrap + 90000);
}

TEST_F(TsRules, OffsetIsAddedBeforeScalingAndLoopShiftAfter) {
    make("nut", AVMEDIA_TYPE_VIDEO, {1, 25});
    f_->timestamp_shift = 2000000;  // 50 frames
    ist_->timestamp_scale = 2.0;
    f_->loop_duration = 10;
    f_->loop_duration_tb = {1, 25};
    PacketPtr p = feed(3, 3, 1);
    EXPECT_EQ(p->pts, (3 + 50) * 2 + 10);
    EXPECT_EQ(p->dts, (3 + 50) * 2 + 10);
    EXPECT_EQ(f_->highest_end, 117);
    EXPECT_EQ(f_->lowest_pts, 116);
    // A scaled value beyond int64 is unknown, not wrapped.
    ist_->timestamp_scale = 1e300;
    p = feed(5, 5, 1);
    EXPECT_EQ(p->pts, AV_NOPTS_VALUE);
    EXPECT_EQ(p->dts, AV_NOPTS_VALUE);
}

TEST_F(TsRules, DiscontinuousContainerAbsorbsJumpsForwardAndBack) {
    make("mpegts", AVMEDIA_TYPE_VIDEO, k90k);
    ist_->stream->id = 256;
    feed(0, 0, 3600);
    LogCapture log;
    // 20 s ahead of the prediction (0.04 s).
    PacketPtr p = feed(3600 + 20 * 90000, 3600 + 20 * 90000, 3600);
    EXPECT_EQ(p->dts, 3600);
    EXPECT_EQ(f_->discont_offset, -20000000);
    ASSERT_EQ(log.at(AV_LOG_WARNING).size(), 1u);
    EXPECT_EQ(log.at(AV_LOG_WARNING)[0], "timestamp discontinuity (stream id=256): 20000000, new offset= -20000000\n");
    // Later packets keep the offset.
    p = feed(7200 + 20 * 90000, 7200 + 20 * 90000, 3600);
    EXPECT_EQ(p->dts, 7200);
    // 0.2 s behind the current dts (0.08 s): absorbed as well.
    p = feed(7200 + 20 * 90000 - 18000 - 7200, AV_NOPTS_VALUE, 3600);
    EXPECT_EQ(p->dts, 10800);
    EXPECT_EQ(log.at(AV_LOG_WARNING).size(), 2u);
    // The expected next packet is no discontinuity.
    p = feed(14400 - f_->discont_offset * 9 / 100, AV_NOPTS_VALUE, 3600);
    EXPECT_EQ(p->dts, 14400);
    EXPECT_EQ(log.at(AV_LOG_WARNING).size(), 2u);
}

TEST_F(TsRules, OtherContainersDropOnlyAbsurdTimestamps) {
    make("nut", AVMEDIA_TYPE_AUDIO, {1, 1000});
    ist_->codec_params->sample_rate = 0;
    feed(0, 0, 40);
    LogCapture log;
    PacketPtr p = feed(20000, 20000, 40);  // 20 s jump: kept
    EXPECT_EQ(p->dts, 20000);
    EXPECT_TRUE(log.at(AV_LOG_WARNING).empty());
    const int64_t absurd = 31LL * 3600 * 1000;
    p = feed(absurd, absurd, 40);
    EXPECT_EQ(p->dts, AV_NOPTS_VALUE);
    EXPECT_EQ(p->pts, AV_NOPTS_VALUE);
    ASSERT_EQ(log.at(AV_LOG_WARNING).size(), 2u);
    EXPECT_EQ(log.at(AV_LOG_WARNING)[0], "DTS 111600000, next:20040000 st:0 invalid dropping\n");
    EXPECT_EQ(log.at(AV_LOG_WARNING)[1], "PTS 111600000, next:20040000 invalid dropping st:0\n");
    EXPECT_EQ(f_->last_dts, AV_NOPTS_VALUE);
}

TEST_F(TsRules, CopytsRepairsOnlyJumpsAWrapExplains) {
    transcoder.settings.copyts = 1;
    make("mpegts", AVMEDIA_TYPE_VIDEO, k90k);
    const int64_t wrap = 1LL << 33;
    feed(wrap - 7200, wrap - 7200, 3600);
    // Not explained by a wrap: left alone.
    PacketPtr p = feed(wrap - 3600 + 20 * 90000, AV_NOPTS_VALUE, 3600);
    EXPECT_EQ(p->dts, wrap - 3600 + 20 * 90000);
    EXPECT_EQ(f_->discont_offset, 0);
    // Restart just after the wrap point: shifted back onto the timeline.
    ist_->predicted_dts = av_rescale_q(wrap - 3600, k90k, kTimeBaseQ);
    ist_->dts = ist_->predicted_dts;
    p = feed(0, 0, 3600);
    EXPECT_NEAR(static_cast<double>(p->dts), static_cast<double>(wrap - 3600), 1.0);
}

TEST_F(TsRules, InterStreamJumpOnAStreamsFirstPacket) {
    make("mpegts", AVMEDIA_TYPE_AUDIO, k90k);
    f_->last_dts = 1000000;
    LogCapture log;
    PacketPtr p = feed(90000 * 30, 90000 * 30);
    EXPECT_EQ(p->dts, 90000);
    EXPECT_EQ(f_->discont_offset, -29000000);
    EXPECT_EQ(log.at(AV_LOG_DEBUG).back(), "Inter stream timestamp discontinuity 29000000, new offset= -29000000\n");
}

TEST_F(TsRules, NextDtsPrediction) {
    make("nut", AVMEDIA_TYPE_AUDIO, {1, 48000});
    ist_->codec_params->sample_rate = 48000;
    ist_->codec_params->frame_size = 1024;
    feed(AV_NOPTS_VALUE, AV_NOPTS_VALUE, 1024);
    EXPECT_EQ(ist_->dts, 0);
    EXPECT_EQ(ist_->predicted_dts, 21333);
    feed(AV_NOPTS_VALUE, AV_NOPTS_VALUE, 1024);
    EXPECT_EQ(ist_->dts, 21333);  // no dts: the prediction stands in
}

TEST_F(TsRules, VideoPredictionFollowsForcedRateDurationOrDelay) {
    make("nut", AVMEDIA_TYPE_VIDEO, {1, 1000});
    ist_->stream->avg_frame_rate = {25, 1};
    ist_->codec_params->video_delay = 2;
    feed(AV_NOPTS_VALUE, 100, 0);
    EXPECT_EQ(ist_->start_dts, 100000 - 80000);  // two frames of delay before the first pts
    ist_->framerate = {10, 1};
    feed(AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    EXPECT_EQ(ist_->predicted_dts, 100000);  // the next 1/10 s boundary after 0.02 s
    ist_->framerate = {0, 0};
    feed(500, 500, 40);
    EXPECT_EQ(ist_->predicted_dts, 540000);
}

TEST_F(TsRules, DurationLimitCountsTheStartOnlyWithCopyts) {
    make("nut", AVMEDIA_TYPE_VIDEO, {1, 25});
    f_->duration_limit = 1000000;
    f_->start_time = 500000;
    f_->effective_start_time = 2000000;
    ist_->dts = 1000000;
    EXPECT_TRUE(reached_duration_limit(f_, ist_));
    transcoder.settings.copyts = 1;
    EXPECT_FALSE(reached_duration_limit(f_, ist_));
    ist_->dts = 3500000;
    EXPECT_TRUE(reached_duration_limit(f_, ist_));
    transcoder.settings.start_at_zero = 1;
    ist_->dts = 1400000;
    EXPECT_FALSE(reached_duration_limit(f_, ist_));
    f_->duration_limit = INT64_MAX;
    ist_->dts = INT64_MAX / 2;
    EXPECT_FALSE(reached_duration_limit(f_, ist_));
}

TEST_F(TsRules, ReadRateLetsTheBurstThroughThenFollowsTheClock) {
    make("nut", AVMEDIA_TYPE_VIDEO, {1, 25});
    f_->readrate = 1.0f;
    f_->readrate_initial_burst = 0.5;
    f_->read_clock_start = 1000000;
    ist_->start_dts = 0;
    ist_->dts = 400000;
    EXPECT_EQ(readrate_wait_us(f_, ist_, 1000000), 0);  // inside the burst
    ist_->dts = 1500000;
    EXPECT_EQ(readrate_wait_us(f_, ist_, 1500000), 500000);
    f_->readrate = 2.0f;
    EXPECT_EQ(readrate_wait_us(f_, ist_, 1500000), 0);
    EXPECT_EQ(readrate_wait_us(f_, ist_, 1000000), 1000000);
    ist_->start_dts = 1000000;  // the stream's own start counts as time zero
    EXPECT_EQ(readrate_wait_us(f_, ist_, 1000000), 0);
}

TEST_F(TsRules, LoopShiftIsEverythingPlayedSoFar) {
    make("nut", AVMEDIA_TYPE_VIDEO, {1, 25});
    update_loop_duration(f_, AV_NOPTS_VALUE, {0, 0});
    EXPECT_EQ(f_->loop_duration, 0);
    f_->lowest_pts = 2;
    f_->lowest_pts_tb = {1, 25};
    f_->highest_end = 12;
    f_->highest_end_tb = {1, 25};
    update_loop_duration(f_, AV_NOPTS_VALUE, {0, 0});
    EXPECT_EQ(f_->loop_duration, 10);
    // A decoder that reports a later end (decoded audio) wins.
    update_loop_duration(f_, 520000, kTimeBaseQ);
    EXPECT_EQ(f_->loop_duration, 520000 - 80000);
    EXPECT_EQ(f_->loop_duration_tb.den, 1000000);
}

}  // namespace
