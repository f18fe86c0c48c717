// Encoder sync queues driven through the scheduler: -shortest, frame limits
// and regrouping audio into the encoder's frame size.
#include "sched_harness.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <deque>

using namespace schtest;

namespace {

// The frame lasts one tick of tb, so at 1/25 the frame with pts 5 covers 200 to 240 ms. The
// end-time sums in the tests rest on this.
FramePtr make_video_frame(int64_t pts, AVRational tb) {
    FramePtr f(av_frame_alloc());
    f->format = AV_PIX_FMT_YUV420P;
    f->width = 16;
    f->height = 16;
    if (av_frame_get_buffer(f.get(), 0) < 0)
        abort();
    f->pts = pts;
    f->time_base = tb;
    f->duration = 1;
    return f;
}

// n puppet decoders (the test thread decodes) each feeding an encoder of one
// sync queue, each encoder one stream of one muxer.
struct SyncGraph {
    SchHolder s;
    Puppet demux{"in#0"};
    // The scheduler is given the address of each puppet and encoder. A deque keeps those addresses
    // valid as emplace_back adds more; a vector could move its elements.
    std::deque<Puppet> dec;
    std::deque<EncPass> enc;
    MuxSink mux;
    int sq = -1;

    // The loop index i doubles as the decoder, encoder and stream index, which relies on a fresh
    // scheduler numbering nodes from 0 in the order they are added. open_ret is copied to each
    // EncPass and sets the audio frame size in the regrouping test.
    SyncGraph(int n, bool limiting, int64_t frame_limit, int open_ret) {
        mux.sch = s.sch;
        mux.set_streams(n);
        name_stage(mux, "out#%d", 0);
        s->add_demuxer(Puppet::run, &demux);
        mux.idx = s->add_muxer(MuxSink::run, MuxSink::init, &mux, false, 0);
        // AV_TIME_BASE counts microseconds, so this is ten seconds, far longer than the material
        // any test here sends.
        sq = s->add_encoder_sync_queue(10 * AV_TIME_BASE, &mux);
        for (int i = 0; i < n; i++) {
            Puppet& d = dec.emplace_back("dec");
            EncPass& e = enc.emplace_back();
            e.sch = s.sch;
            e.open_ret = open_ret;
            s->add_demuxer_stream(0);
            s->add_decoder(Puppet::run, &d, false);
            e.idx = s->add_encoder(EncPass::run, &e, EncPass::open);
            s->add_muxer_stream(0);
            s->connect(SchNodeRef::demux(0, DemuxStreamIdx(i)), SchNodeRef::dec(i));
            s->connect(SchNodeRef::dec(i), SchNodeRef::enc(i));
            s->connect(SchNodeRef::enc(i), SchNodeRef::mux(0, MuxStreamIdx(i)));
            s->mux_stream_ready(0, MuxStreamIdx(i));
            // EXPECT rather than ASSERT, because a fatal gtest assertion returns from the function
            // and cannot be used in a constructor.
            EXPECT_EQ(s->attach_encoder_to_sync_queue(sq, i, limiting, frame_limit), 0);
        }
    }
    // The frame is taken by value, so it stays alive for the whole call and is released
    // afterwards.
    int send(int dec_idx, FramePtr f) { return s->decoder_send(dec_idx, 0, f.get()); }
    // Call this after the last send: it opens the gates of the demuxer and the decoders before
    // run_to_end.
    int finish() {
        demux.release.open();
        for (auto& d : dec)
            d.release.open();
        return run_to_end(s.sch);
    }
};

TEST(SchedSync, ShortestEndsTheOtherStreamAtTheFirstLimitingEnd) {
    SyncGraph g(2, true, INT64_MAX, 0);
    ASSERT_EQ(g.s->start(), 0);

    // Audio: ten 1024-sample frames at 48 kHz end at 213.3 ms. Video at
    // 25 fps runs on after that.
    const AVRational atb{1, 48000}, vtb{1, 25};
    int v = 0;
    for (int a = 0; a < 10; a++) {
        ASSERT_EQ(g.send(0, make_audio_frame(1024, a * 1024, atb, 48000)), 0);
        // Sends each video frame that starts before the current audio frame ends. The last audio
        // end is 213.3 ms, so frames 0 to 5 (200 ms) go out and v leaves the loop as 6.
        while (av_compare_ts(v, vtb, (a + 1) * 1024, atb) < 0) {
            ASSERT_EQ(g.send(1, make_video_frame(v, vtb)), 0);
            v++;
        }
    }
    // A null frame marks the end of the audio stream.
    g.s->decoder_send(0, 0, nullptr);

    int refused_at = -1;
    for (; v < 25; v++)
        if (g.send(1, make_video_frame(v, vtb)) == AVERROR_EOF) {
            refused_at = v;
            break;
        }
    ASSERT_GE(refused_at, 0) << "video is ended once the audio has ended";
    // Frame 6 is the first one tried after the audio end, so at most that one may still be
    // accepted.
    EXPECT_LE(refused_at, 7);
    EXPECT_EQ(g.finish(), 0);

    EXPECT_EQ(g.enc[0].frame_pts.size(), 10u);
    ASSERT_FALSE(g.enc[1].frame_pts.empty());
    // Even if the send of frame 6 (240 ms) was accepted, it must not reach the encoder; frame 5 is
    // the last that may.
    for (int64_t pts : g.enc[1].frame_pts)
        EXPECT_LT(av_compare_ts(pts, vtb, 10 * 1024, atb), 0) << "video frame " << pts;
    EXPECT_EQ(g.mux.got[0].size(), 10u);
    EXPECT_EQ(g.mux.got[1].size(), g.enc[1].frame_pts.size());
}

// Frames that wait in the sync queue count for back-pressure: audio from
// one input, held there until the video from another input starts, pauses
// its input instead of letting it run on (an input that pads or generates
// audio would otherwise fill the queue without end).
TEST(SchedSync, FramesHeldInTheSyncQueuePauseTheirSource) {
    SchHolder s;
    // One demuxer per stream, so that the pause state of each input can be checked separately.
    Puppet demux[2] = {Puppet("in#0"), Puppet("in#1")};
    std::deque<Puppet> dec;
    std::deque<EncPass> enc;
    MuxSink mux;
    mux.sch = s.sch;
    mux.set_streams(2);
    name_stage(mux, "out#%d", 0);
    mux.idx = s->add_muxer(MuxSink::run, MuxSink::init, &mux, false, 0);
    const int sq = s->add_encoder_sync_queue(10 * AV_TIME_BASE, &mux);
    for (int i = 0; i < 2; i++) {
        Puppet& d = dec.emplace_back("dec");
        EncPass& e = enc.emplace_back();
        e.sch = s.sch;
        s->add_demuxer(Puppet::run, &demux[i]);
        s->add_demuxer_stream(i);
        s->add_decoder(Puppet::run, &d, false);
        e.idx = s->add_encoder(EncPass::run, &e, EncPass::open);
        s->add_muxer_stream(0);
        s->connect(SchNodeRef::demux(i, DemuxStreamIdx(0)), SchNodeRef::dec(i));
        s->connect(SchNodeRef::dec(i), SchNodeRef::enc(i));
        s->connect(SchNodeRef::enc(i), SchNodeRef::mux(0, MuxStreamIdx(i)));
        s->mux_stream_ready(0, MuxStreamIdx(i));
        ASSERT_EQ(s->attach_encoder_to_sync_queue(sq, i, true, INT64_MAX), 0);
    }
    ASSERT_EQ(s->start(), 0);

    const AVRational atb{1, 48000}, vtb{1, 25};
    ASSERT_EQ(s->decoder_send(0, 0, make_audio_frame(1024, 0, atb, 48000).get()), 0);
    EXPECT_TRUE(s->demux_paused_for_testing(0)) << "its audio waits for a video that has not started";
    EXPECT_FALSE(s->demux_paused_for_testing(1));
    for (int a = 1; a < 10; a++)  // 213 ms held
        ASSERT_EQ(s->decoder_send(0, 0, make_audio_frame(1024, a * 1024, atb, 48000).get()), 0);
    // This frame ends at 40 ms and the held audio at 213.3 ms, which leaves the audio 173 ms
    // ahead.
    ASSERT_EQ(s->decoder_send(1, 0, make_video_frame(0, vtb).get()), 0);
    EXPECT_TRUE(s->demux_paused_for_testing(0)) << "173 ms ahead of the video";
    ASSERT_EQ(s->decoder_send(1, 0, make_video_frame(1, vtb).get()), 0);
    ASSERT_EQ(s->decoder_send(1, 0, make_video_frame(2, vtb).get()), 0);
    // Three video frames end at 120 ms, which cuts the lead to 93 ms. The checks only place the
    // pause threshold between these two leads.
    EXPECT_FALSE(s->demux_paused_for_testing(0)) << "93 ms ahead";

    s->decoder_send(0, 0, nullptr);
    s->decoder_send(1, 0, nullptr);
    for (int i = 0; i < 2; i++) {
        demux[i].release.open();
        dec[i].release.open();
    }
    EXPECT_EQ(run_to_end(s.sch), 0);
}

TEST(SchedSync, FrameLimitEndsTheStreamAfterTheLimit) {
    SyncGraph g(1, true, 10, 0);
    ASSERT_EQ(g.s->start(), 0);
    std::vector<int> results;
    for (int i = 0; i < 12; i++)
        results.push_back(g.send(0, make_video_frame(i, {1, 25})));
    EXPECT_EQ(g.finish(), 0);

    // The result for index 9 is left unchecked on purpose: that frame reaches the limit, so either
    // 0 or AVERROR_EOF would pass.
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(results[i], 0) << i;
    for (int i = 10; i < 12; i++)
        EXPECT_EQ(results[i], AVERROR_EOF) << i;
    // The tenth frame itself is still encoded; only those after it are dropped.
    EXPECT_EQ(g.enc[0].frame_pts, (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(g.mux.seqs(0).size(), 10u);
}

TEST(SchedSync, AudioIsRegroupedInto960SampleFramesForTheEncoder) {
    SyncGraph g(1, false, INT64_MAX, 960);
    ASSERT_EQ(g.s->start(), 0);
    const int kFrames = 14;  // 14336 samples = 14 * 960 + 896
    for (int i = 0; i < kFrames; i++) {
        FramePtr f = make_audio_frame(1024, i * 1024, {1, 48000}, 48000);
        auto* samples = reinterpret_cast<int16_t*>(f->data[0]);
        // Each sample holds its own position in the stream, so a lost, repeated or swapped sample
        // shows up in the final comparison. The highest value, 14335, fits in int16_t.
        for (int k = 0; k < 1024; k++)
            samples[k] = static_cast<int16_t>(i * 1024 + k);
        ASSERT_EQ(g.send(0, std::move(f)), 0);
    }
    // Ending the stream lets the incomplete last group of samples through.
    g.s->decoder_send(0, 0, nullptr);
    EXPECT_EQ(g.finish(), 0);

    const EncPass& e = g.enc[0];
    EXPECT_EQ(e.opened.load(), 1);
    ASSERT_EQ(e.frame_samples.size(), 15u);
    // The short last frame is left out here. Output frame 1, for example, has pts 960 and joins
    // the last 64 samples of the first input frame to 896 of the second.
    for (size_t k = 0; k + 1 < e.frame_samples.size(); k++) {
        EXPECT_EQ(e.frame_samples[k], 960) << k;
        EXPECT_EQ(e.frame_pts[k], static_cast<int64_t>(k) * 960) << k;
    }
    EXPECT_EQ(e.frame_samples.back(), 896) << "the last frame holds what is left";
    std::vector<int16_t> want(kFrames * 1024);
    for (size_t k = 0; k < want.size(); k++)
        want[k] = static_cast<int16_t>(k);
    EXPECT_EQ(e.samples, want) << "every sample arrives once, in order";
}

}  // namespace
