// The decoder stage between the test's own demuxer and encoder: timestamp
// repair of video and audio, the end-timestamp frame, the end timestamp a
// looping input asks for, and the error-rate limit.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
}

#include "zvtools/zorvan/common/zorvan_decoder.h"
#include "zvtools/zorvan/common/zorvan_state.h"
#include "zvtools/zorvan/common/zorvan_support.h"
#include "zvtools/zorvan/dec/zorvan_dec.h"
#include "zvtools/zorvan/sched/zorvan_sched.h"
#include "dec_harness.h"

using namespace zv;
using zvtest::Gate;

namespace {

// Plain copies of the fields, because collect() reuses one frame and unrefs it after each receive.
struct SeenFrame {
    int64_t pts;
    AVRational tb;
    bool end_marker;
};

// The order is start(), then sending from a second thread while collect() reads, then finish().
struct Chain : zvtest::DecChain {
    // Registers demux -> decoder -> encoder -> muxer and starts.
    void start(const AVCodecParameters* par, AVRational tb, int flags, AVRational framerate = {0, 0}) {
        wire(par, tb, flags, framerate);
        // An ASSERT inside wire() returns only from wire(), so its failure has to be looked for
        // here before a half-connected scheduler is started.
        if (::testing::Test::HasFatalFailure())
            return;
        ASSERT_EQ(sch->start(), 0);
    }

    int send(AVPacket* pkt) { return sch->demux_send(0, pkt, 0); }

    // Frames reaching the encoder until the decoder ends.
    std::vector<SeenFrame> collect() {
        std::vector<SeenFrame> seen;
        FramePtr f(av_frame_alloc());
        while (sch->encoder_receive(0, f.get()) == 0) {
            // The end marker is a frame without a buffer whose opaque field holds the tag. It must
            // be read before the unref, which resets these fields.
            bool marker = !f->buf[0] && reinterpret_cast<intptr_t>(f->opaque) == FRAME_OPAQUE_END_TIMESTAMP;
            seen.push_back({f->pts, f->time_base, marker});
            av_frame_unref(f.get());
        }
        return seen;
    }

    // Ends the input, waits for the decoder and returns the run's result.
    int finish() {
        // The node threads sit in Gate::run until their gate opens, so all three are released
        // before the stop. Releasing demux a second time after run_video() changes nothing.
        demux.release();
        enc.release();
        mux.release();
        return sch->stop(nullptr);
    }
};

using ParametersPtr = std::unique_ptr<AVCodecParameters, FreePP<avcodec_parameters_free>>;

// Raw GRAY8 has one byte per pixel and one frame per packet, so a 16x16 picture is exactly the 256
// bytes that run_video() sends.
ParametersPtr gray_video(int w, int h) {
    ParametersPtr par(avcodec_parameters_alloc());
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = AV_CODEC_ID_RAWVIDEO;
    par->format = AV_PIX_FMT_GRAY8;
    par->width = w;
    par->height = h;
    return par;
}

// One channel of 16-bit samples takes 2 bytes per sample, so a packet of 160 bytes holds 80
// samples, or 10 ms at 8000 Hz.
ParametersPtr mono_pcm(int rate) {
    ParametersPtr par(avcodec_parameters_alloc());
    par->codec_type = AVMEDIA_TYPE_AUDIO;
    par->codec_id = AV_CODEC_ID_PCM_S16LE;
    par->format = AV_SAMPLE_FMT_S16;
    par->sample_rate = rate;
    av_channel_layout_default(&par->ch_layout, 1);
    return par;
}

PacketPtr data_packet(int size, int64_t pts, int64_t duration, AVRational tb) {
    PacketPtr pkt(av_packet_alloc());
    EXPECT_EQ(av_new_packet(pkt.get(), size), 0);
    memset(pkt->data, 0x40, size);
    pkt->stream_index = 0;
    // Passing AV_NOPTS_VALUE removes both timestamps, so the decoder cannot fall back on the dts.
    pkt->pts = pkt->dts = pts;
    pkt->duration = duration;
    pkt->time_base = tb;
    pkt->flags = AV_PKT_FLAG_KEY;
    return pkt;
}

// Sends count video packets with the given pts (AV_NOPTS_VALUE: none) from
// another thread, then ends the input.
std::vector<SeenFrame> run_video(Chain& c, int count, int64_t step, AVRational tb, bool with_pts) {
    // Sending and receiving can each block on the scheduler's queues, so they run on separate
    // threads.
    std::thread sender([&] {
        for (int i = 0; i < count; i++) {
            // Without timestamps the duration is 0 as well, leaving the decoder nothing in the
            // packet to time the frame by.
            PacketPtr pkt = data_packet(16 * 16, with_pts ? i * step : AV_NOPTS_VALUE, with_pts ? step : 0, tb);
            EXPECT_EQ(c.send(pkt.get()), 0);
        }
        // Ending the demuxer's thread is what ends the input; without it collect() would keep
        // waiting for more frames.
        c.demux.release();
    });
    std::vector<SeenFrame> seen = c.collect();
    sender.join();
    return seen;
}

// Copies all settings and puts them back on leaving the scope, also after a failed ASSERT.
struct SettingsGuard {
    TranscoderSettings saved = transcoder.settings;
    ~SettingsGuard() { transcoder.settings = saved; }
};

}  // namespace

TEST(Decoder, VideoFramesKeepTheirTimestampsAndEndWithTheEndTimestamp) {
    Chain c;
    ParametersPtr par = gray_video(16, 16);
    c.start(par.get(), {1, 50}, 0);
    std::vector<SeenFrame> seen = run_video(c, 5, 2, {1, 50}, true);
    // Five pictures and the end marker. This is an ASSERT because the lines below index into the
    // vector.
    ASSERT_EQ(seen.size(), 6u);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(seen[i].pts, i * 2) << i;
        EXPECT_EQ(av_cmp_q(seen[i].tb, AVRational{1, 50}), 0);
        EXPECT_FALSE(seen[i].end_marker);
    }
    EXPECT_TRUE(seen[5].end_marker);
    // The last packet has pts 4 * 2 = 8 and a duration of 2, so the stream ends at 10.
    EXPECT_EQ(seen[5].pts, 10) << "last pts plus its duration";
    EXPECT_EQ(c.finish(), 0);
    // Read after finish(), when the decoder's thread is no longer counting.
    EXPECT_EQ(dec_stats(c.dec).frames_decoded, 5u);
}

TEST(Decoder, VideoWithoutTimestampsIsNumberedByPredictionOrByTheForcedRate) {
    struct Case {
        int flags;
        AVRational framerate;
        AVRational want_tb;
    };
    // In the first case frames are numbered in the packets' own time base. In the second the
    // forced rate of 25 sets the time base to 1/25, so frame 3 with pts 3 lies at 120 ms.
    const Case cases[] = {
        {0, {0, 0}, {1, 90000}},
        {DEC_MODE_FORCED_RATE, {25, 1}, {1, 25}},
    };
    for (const Case& k : cases) {
        Chain c;
        ParametersPtr par = gray_video(16, 16);
        c.start(par.get(), {1, 90000}, k.flags, k.framerate);
        std::vector<SeenFrame> seen = run_video(c, 4, 0, {1, 90000}, false);
        ASSERT_EQ(seen.size(), 5u);
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(seen[i].pts, i) << "flags " << k.flags << " frame " << i;
            EXPECT_EQ(av_cmp_q(seen[i].tb, k.want_tb), 0) << "flags " << k.flags;
        }
        EXPECT_EQ(c.finish(), 0);
    }
}

TEST(Decoder, AudioTimelineIsContinuousAndAFlushReportsItsEnd) {
    Chain c;
    ParametersPtr par = mono_pcm(8000);
    // With this flag the decoder answers a flush by writing its end timestamp into the flush
    // packet.
    c.start(par.get(), {1, 8000}, DEC_MODE_REPORT_END_TS);
    // Written by the sender thread and read only after the join, so no lock is needed.
    int64_t flush_answer = 0;
    AVRational flush_tb{0, 0};
    std::thread sender([&] {
        for (int i = 0; i < 3; i++) {
            // 80 samples each; the second packet has no timestamp.
            PacketPtr pkt = data_packet(160, i == 1 ? AV_NOPTS_VALUE : i * 80, 80, {1, 8000});
            EXPECT_EQ(c.send(pkt.get()), 0);
        }
        PacketPtr flush(av_packet_alloc());
        // An empty packet with stream index -1 is the flush request a looping input sends between
        // passes.
        flush->stream_index = -1;
        EXPECT_EQ(c.send(flush.get()), 0);
        // The answer is in the packet as soon as the send returns.
        flush_answer = flush->pts;
        flush_tb = flush->time_base;
        c.demux.release();
    });
    std::vector<SeenFrame> seen = c.collect();
    sender.join();
    ASSERT_EQ(seen.size(), 4u);
    // The packets carry 0, none and 160. The middle frame must be placed at 0 + 80 = 80, where the
    // first one ends.
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(seen[i].pts, i * 80) << i;
        EXPECT_EQ(av_cmp_q(seen[i].tb, AVRational{1, 8000}), 0);
    }
    EXPECT_TRUE(seen[3].end_marker);
    // The last frame starts at 160 and lasts 80 samples, which gives 240. The answer comes with
    // its own time base, so it is converted before comparing.
    EXPECT_EQ(av_rescale_q(flush_answer, flush_tb, AVRational{1, 8000}), 240) << "end of the last frame";
    EXPECT_EQ(c.finish(), 0);
}

TEST(Decoder, ErrorRateAboveTheLimitFailsTheDecoderAtItsEnd) {
    // Declared before the chain and so destroyed after it: the changed limit stays in force until
    // the decoder is gone.
    SettingsGuard guard;
    // Two good frames give an error rate of 0, which is above -1.
    transcoder.settings.max_error_rate = -1.0f;  // every decoder fails, even without errors
    Chain c;
    ParametersPtr par = gray_video(16, 16);
    c.start(par.get(), {1, 50}, 0);
    run_video(c, 2, 1, {1, 50}, true);
    // The frames themselves arrive normally; the failure shows only in the result of the stop.
    EXPECT_EQ(c.finish(), kErrorRateExceeded);
}

TEST(Decoder, UnknownDecoderOptionFailsTheOpen) {
    SchedulerPtr owner = Scheduler::create();
    Scheduler* sch = owner.get();
    ParametersPtr par = gray_video(16, 16);
    DecoderParams p;
    p.codec = avcodec_find_decoder(par->codec_id);
    p.codec_params = par.get();
    p.time_base = {1, 25};
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "no_such_option", "1", 0);
    Decoder* dec = nullptr;
    // The open fails before a decoder is handed out, so dec stays null and there is nothing to
    // free except the dictionary, which still belongs to the caller.
    EXPECT_EQ(dec_open(&dec, sch, &opts, &p, nullptr), AVERROR_OPTION_NOT_FOUND);
    EXPECT_EQ(dec, nullptr);
    av_dict_free(&opts);
}
