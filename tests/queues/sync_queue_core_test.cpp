// TimestampSyncQueue: release order against the slowest limiting stream,
// -shortest, frame limits, the overflow nudge and the non-limiting streams.
#include "sync_queue_support.h"

#include <string>
#include <vector>

namespace {

using sqtest::timed_frame;
using sqtest::timed_packet;
using zv::FramePtr;
using zv::PacketPtr;
using zv::TimestampSyncQueue;
using zv::TimestampSyncQueuePtr;

constexpr AVRational kVideoTb{1, 25};
constexpr AVRational kAudioTb{1, 48000};
constexpr int64_t kTenSeconds = 10000000;

// Video frame k covers [k, k+1) in 1/25.
int send_video(TimestampSyncQueue& sq, unsigned stream, int64_t k) {
    FramePtr f = timed_frame(k, 1, kVideoTb);
    return sq.send(stream, f.get());
}

// Audio "frame" without samples covering [start, start+len) in 1/48000.
int send_audio_span(TimestampSyncQueue& sq, unsigned stream, int64_t start, int64_t len) {
    FramePtr f = timed_frame(start, len, kAudioTb);
    return sq.send(stream, f.get());
}

struct Out {
    int ret;
    int64_t pts;
};

Out receive_one(TimestampSyncQueue& sq, int stream = -1) {
    FramePtr f(av_frame_alloc());
    const int ret = sq.receive(stream, f.get());
    return Out{ret, ret >= 0 ? f->pts : AV_NOPTS_VALUE};
}

// Receives until the queue stops giving items; returns (stream, pts) pairs
// and leaves the final result in *last.
std::vector<std::pair<int, int64_t>> drain(TimestampSyncQueue& sq, int* last, int stream = -1) {
    std::vector<std::pair<int, int64_t>> got;
    for (;;) {
        Out o = receive_one(sq, stream);
        if (o.ret < 0) {
            *last = o.ret;
            return got;
        }
        got.emplace_back(o.ret, o.pts);
    }
}

TEST(SyncQueue, ReleasesOnlyUpToTheSlowestLimitingStream) {
    TimestampSyncQueuePtr sq = TimestampSyncQueue::create(zv::SYNC_QUEUE_FRAMES, kTenSeconds, nullptr);
    ASSERT_TRUE(sq);
    ASSERT_EQ(sq->add_stream(true), 0);
    ASSERT_EQ(sq->add_stream(true), 1);

    // Until every limiting stream has a timestamp nothing timed may go.
    for (int k = 0; k < 5; k++)
        ASSERT_EQ(send_video(*sq, 0, k), 0);
    EXPECT_EQ(receive_one(*sq).ret, AVERROR(EAGAIN));

    // Audio reaches 0.1 s: video frames ending at or before it are released.
    ASSERT_EQ(send_audio_span(*sq, 1, 0, 4800), 0);
    int last = 0;
    auto got = drain(*sq, &last);
    EXPECT_EQ(last, AVERROR(EAGAIN));
    // Stream 1's item (end 0.1 s) is at the slowest end and goes too.
    EXPECT_EQ(got, (std::vector<std::pair<int, int64_t>>{{0, 0}, {0, 1}, {1, 0}}));

    // Audio reaches 0.2 s: video is now the slowest at 0.2 s.
    ASSERT_EQ(send_audio_span(*sq, 1, 4800, 4800), 0);
    got = drain(*sq, &last);
    EXPECT_EQ(got, (std::vector<std::pair<int, int64_t>>{{0, 2}, {0, 3}, {0, 4}, {1, 4800}}));
}

TEST(SyncQueue, ItemsWithoutTimestampsPassAtOnce) {
    TimestampSyncQueuePtr sq = TimestampSyncQueue::create(zv::SYNC_QUEUE_FRAMES, kTenSeconds, nullptr);
    ASSERT_TRUE(sq);
    ASSERT_EQ(sq->add_stream(true), 0);
    ASSERT_EQ(sq->add_stream(true), 1);
    FramePtr untimed = timed_frame(AV_NOPTS_VALUE, 0, kVideoTb);
    ASSERT_EQ(sq->send(0, untimed.get()), 0);
    Out o = receive_one(*sq);
    EXPECT_EQ(o.ret, 0);
    EXPECT_EQ(o.pts, AV_NOPTS_VALUE);
    ASSERT_EQ(send_video(*sq, 0, 0), 0);
    EXPECT_EQ(receive_one(*sq).ret, AVERROR(EAGAIN));
}

// -shortest: the first limiting stream to end ends every stream that got as
// far, and what lies beyond its end is never released.
TEST(SyncQueue, ShortestLimitingStreamEndsAll) {
    const struct {
        int video_frames;    // sent before audio ends at 0.2 s
        int released_video;  // of them, released
        bool video_accepts_more;
        int released_audio;  // of 5
    } cases[] = {
        {5, 5, false, 5},  // video exactly at 0.2 s: ended with audio
        {9, 5, false, 5},  // video ahead: frames after 0.2 s stay behind
        {3, 3, true, 4},   // video behind: it may still catch up to 0.2 s,
                           // and holds the last audio frame until it does
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.video_frames);
        TimestampSyncQueuePtr sq =
            TimestampSyncQueue::create(zv::SYNC_QUEUE_FRAMES, kTenSeconds, nullptr);
        ASSERT_TRUE(sq);
        ASSERT_EQ(sq->add_stream(true), 0);
        ASSERT_EQ(sq->add_stream(true), 1);
        for (int k = 0; k < c.video_frames; k++)
            ASSERT_EQ(send_video(*sq, 0, k), 0);
        for (int k = 0; k < 5; k++)
            ASSERT_EQ(send_audio_span(*sq, 1, k * 1920, 1920), 0);
        ASSERT_EQ(sq->send(1, nullptr), 0);
        EXPECT_EQ(send_audio_span(*sq, 1, 9600, 1920), AVERROR_EOF);

        const int next = send_video(*sq, 0, c.video_frames);
        EXPECT_EQ(next == 0, c.video_accepts_more);
        int last = 0;
        auto got = drain(*sq, &last);
        int video = 0, audio = 0;
        for (auto& [s, pts] : got)
            (s == 0 ? video : audio)++;
        EXPECT_EQ(audio, c.released_audio);
        EXPECT_EQ(video, c.released_video + (c.video_accepts_more ? 1 : 0));
        EXPECT_EQ(last, c.video_accepts_more ? AVERROR(EAGAIN) : AVERROR_EOF);
    }
}

TEST(SyncQueue, VideoBehindAnEndedLimitingStreamEndsWhenItPassesIt) {
    TimestampSyncQueuePtr sq = TimestampSyncQueue::create(zv::SYNC_QUEUE_FRAMES, kTenSeconds, nullptr);
    ASSERT_TRUE(sq);
    ASSERT_EQ(sq->add_stream(true), 0);
    ASSERT_EQ(sq->add_stream(false), 1);
    ASSERT_EQ(send_audio_span(*sq, 0, 0, 9600), 0);  // 0.2 s
    ASSERT_EQ(sq->send(0, nullptr), 0);
    EXPECT_EQ(send_video(*sq, 1, 0), 0);
    EXPECT_EQ(send_video(*sq, 1, 4), 0) << "ends at 0.2 s: accepted, and the stream ends";
    EXPECT_EQ(send_video(*sq, 1, 5), AVERROR_EOF);
    int last = 0;
    auto got = drain(*sq, &last);
    EXPECT_EQ(got.size(), 3u);
    EXPECT_EQ(last, AVERROR_EOF);
}

TEST(SyncQueue, FrameLimitEndsTheStream) {
    TimestampSyncQueuePtr sq = TimestampSyncQueue::create(zv::SYNC_QUEUE_FRAMES, kTenSeconds, nullptr);
    ASSERT_TRUE(sq);
    ASSERT_EQ(sq->add_stream(false), 0);
    ASSERT_EQ(sq->add_stream(false), 1);
    sq->set_frame_limit(0, 10);
    for (int k = 0; k < 10; k++)
        ASSERT_EQ(send_video(*sq, 0, k), 0) << k;
    FramePtr eleventh = timed_frame(10, 1, kVideoTb);
    EXPECT_EQ(sq->send(0, eleventh.get()), AVERROR_EOF);
    EXPECT_EQ(eleventh->pts, 10) << "the caller keeps a refused frame";

    // The other stream is unaffected (neither is limiting).
    EXPECT_EQ(send_video(*sq, 1, 0), 0);
    int last = 0;
    EXPECT_EQ(drain(*sq, &last, 0).size(), 10u);
    EXPECT_EQ(last, AVERROR_EOF);
}

TEST(SyncQueue, LoweringTheFrameLimitBelowWhatWasSentEndsAtOnce) {
    TimestampSyncQueuePtr sq = TimestampSyncQueue::create(zv::SYNC_QUEUE_FRAMES, kTenSeconds, nullptr);
    ASSERT_TRUE(sq);
    ASSERT_EQ(sq->add_stream(false), 0);
    for (int k = 0; k < 6; k++)
        ASSERT_EQ(send_video(*sq, 0, k), 0);
    sq->set_frame_limit(0, 5);
    EXPECT_EQ(send_video(*sq, 0, 6), AVERROR_EOF);
}

// One stream far ahead of a silent one: once its buffered span reaches
// max_buffer_us, the silent stream's end is pushed just past the oldest
// queued item, which releases it.
TEST(SyncQueue, OverflowNudgesTheSilentStream) {
    TimestampSyncQueuePtr sq = TimestampSyncQueue::create(zv::SYNC_QUEUE_FRAMES, 1000000, nullptr);
    ASSERT_TRUE(sq);
    ASSERT_EQ(sq->add_stream(true), 0);
    ASSERT_EQ(sq->add_stream(true), 1);
    ASSERT_EQ(send_audio_span(*sq, 1, 0, 1920), 0);  // then silence at 0.04 s
    ASSERT_EQ(send_video(*sq, 0, 0), 0);
    int last = 0;
    EXPECT_EQ(drain(*sq, &last).size(), 2u);  // both end at 0.04 s

    // Frames 1..25 span 0.08 .. 1.04 s: 0.96 s, below the limit.
    for (int k = 1; k <= 25; k++)
        ASSERT_EQ(send_video(*sq, 0, k), 0);
    EXPECT_EQ(receive_one(*sq).ret, AVERROR(EAGAIN));

    // Frame 26 makes it 1 s: the audio end moves to just past 0.08 s (in
    // 1/25: 2 + 1 = 3, i.e. 0.12 s), so frames ending at 0.08 and 0.12 go.
    ASSERT_EQ(send_video(*sq, 0, 26), 0);
    auto got = drain(*sq, &last);
    EXPECT_EQ(got, (std::vector<std::pair<int, int64_t>>{{0, 1}, {0, 2}}));
    EXPECT_EQ(last, AVERROR(EAGAIN)) << "0.92 s left buffered is below the limit";
}

TEST(SyncQueue, OverflowNudgeAlsoServesAStreamThatNeverSent) {
    TimestampSyncQueuePtr sq = TimestampSyncQueue::create(zv::SYNC_QUEUE_FRAMES, 1000000, nullptr);
    ASSERT_TRUE(sq);
    ASSERT_EQ(sq->add_stream(true), 0);
    ASSERT_EQ(sq->add_stream(true), 1);
    for (int k = 0; k < 60; k++)
        ASSERT_EQ(send_video(*sq, 0, k), 0);
    // A few receives are enough, however coarse the silent stream's time
    // base is; nothing is released out of order.
    std::vector<int64_t> pts;
    for (int i = 0; i < 100 && pts.size() < 10; i++) {
        Out o = receive_one(*sq);
        if (o.ret >= 0)
            pts.push_back(o.pts);
    }
    ASSERT_FALSE(pts.empty());
    for (size_t i = 0; i < pts.size(); i++)
        EXPECT_EQ(pts[i], static_cast<int64_t>(i));
}

// A stream that never sent has no time base of its own: nudged in seconds it
// would let a whole second of the other stream go at once, past a video that
// has not started yet. Nudged in the busy stream's steps, only what lies
// beyond the buffer leaves.
TEST(SyncQueue, OverflowNudgesANeverSentStreamInTheBusyStreamsSteps) {
    TimestampSyncQueuePtr sq = TimestampSyncQueue::create(zv::SYNC_QUEUE_FRAMES, 1000000, nullptr);
    ASSERT_TRUE(sq);
    ASSERT_EQ(sq->add_stream(true), 0);  // video, silent
    ASSERT_EQ(sq->add_stream(true), 1);  // audio, 60 frames of 20 ms: 1.2 s
    for (int k = 0; k < 60; k++)
        ASSERT_EQ(send_audio_span(*sq, 1, 960 * k, 960), 0);
    int last = 0;
    auto got = drain(*sq, &last);
    EXPECT_EQ(last, AVERROR(EAGAIN));
    // Frames ending at 0.02 .. 0.2 s leave; 1 s stays buffered.
    ASSERT_EQ(got.size(), 10u);
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i], std::make_pair(1, static_cast<int64_t>(960 * i)));

    // The video's first frame then takes its own time base; its end, as far
    // as the nudges moved it (0.2 s), ends the audio queued after it.
    ASSERT_EQ(send_video(*sq, 0, 0), 0);
    ASSERT_EQ(sq->send(0, nullptr), 0);
    got = drain(*sq, &last);
    EXPECT_EQ(got, (std::vector<std::pair<int, int64_t>>{{0, 0}}));
    EXPECT_EQ(last, AVERROR_EOF);
}

// ---- non-limiting streams ----

TEST(SyncQueue, WithoutLimitingStreamsEverythingPasses) {
    TimestampSyncQueuePtr sq = TimestampSyncQueue::create(zv::SYNC_QUEUE_FRAMES, kTenSeconds, nullptr);
    ASSERT_TRUE(sq);
    ASSERT_EQ(sq->add_stream(false), 0);
    ASSERT_EQ(sq->add_stream(false), 1);
    ASSERT_EQ(send_video(*sq, 0, 100), 0);
    Out o = receive_one(*sq);
    EXPECT_EQ(o.ret, 0);
    EXPECT_EQ(o.pts, 100);
    // A non-limiting stream's end ends nobody else.
    ASSERT_EQ(sq->send(1, nullptr), 0);
    EXPECT_EQ(send_video(*sq, 0, 101), 0);
    EXPECT_EQ(receive_one(*sq, 1).ret, AVERROR_EOF);
}

TEST(SyncQueue, NonLimitingStreamWaitsForTheLimitingOneButNeverHoldsIt) {
    TimestampSyncQueuePtr sq = TimestampSyncQueue::create(zv::SYNC_QUEUE_FRAMES, kTenSeconds, nullptr);
    ASSERT_TRUE(sq);
    ASSERT_EQ(sq->add_stream(true), 0);   // audio, limiting
    ASSERT_EQ(sq->add_stream(false), 1);  // video, not limiting

    ASSERT_EQ(send_video(*sq, 1, 0), 0);
    ASSERT_EQ(send_video(*sq, 1, 12), 0);  // ends at 0.52 s
    EXPECT_EQ(receive_one(*sq).ret, AVERROR(EAGAIN));

    // Audio moves alone (the silent-ish video does not hold it back).
    ASSERT_EQ(send_audio_span(*sq, 0, 0, 9600), 0);  // 0.2 s
    int last = 0;
    auto got = drain(*sq, &last);
    EXPECT_EQ(got, (std::vector<std::pair<int, int64_t>>{{0, 0}, {1, 0}}));
    ASSERT_EQ(send_audio_span(*sq, 0, 9600, 19200), 0);  // 0.6 s
    got = drain(*sq, &last);
    EXPECT_EQ(got, (std::vector<std::pair<int, int64_t>>{{0, 9600}, {1, 12}}));

    // The non-limiting stream ending lets the limiting one go on.
    ASSERT_EQ(sq->send(1, nullptr), 0);
    EXPECT_EQ(send_audio_span(*sq, 0, 28800, 4800), 0);
}

// ---- packets and time bases ----

TEST(SyncQueue, PacketsFollowTheSameRules) {
    TimestampSyncQueuePtr sq = TimestampSyncQueue::create(zv::SYNC_QUEUE_PACKETS, kTenSeconds, nullptr);
    ASSERT_TRUE(sq);
    ASSERT_EQ(sq->add_stream(true), 0);
    ASSERT_EQ(sq->add_stream(true), 1);
    PacketPtr a = timed_packet(0, 3600, AVRational{1, 90000}, 8);  // 0.04 s
    PacketPtr b = timed_packet(0, 20, AVRational{1, 1000});        // 0.02 s
    ASSERT_EQ(sq->send(0, a.get()), 0);
    EXPECT_EQ(a->size, 0) << "the content moved in";
    ASSERT_EQ(sq->send(1, b.get()), 0);

    PacketPtr out(av_packet_alloc());
    EXPECT_EQ(sq->receive(-1, out.get()), 1);
    EXPECT_EQ(out->time_base.den, 1000);
    av_packet_unref(out.get());
    EXPECT_EQ(sq->receive(-1, out.get()), AVERROR(EAGAIN));
    ASSERT_EQ(sq->send(1, nullptr), 0);
    // Stream 1 ended at 0.02 s, so stream 0 (at 0.04 s) is ended with it.
    EXPECT_EQ(sq->receive(-1, out.get()), AVERROR_EOF);
}

TEST(SyncQueue, TimeBaseChangeKeepsTheStreamEnd) {
    TimestampSyncQueuePtr sq = TimestampSyncQueue::create(zv::SYNC_QUEUE_PACKETS, kTenSeconds, nullptr);
    ASSERT_TRUE(sq);
    ASSERT_EQ(sq->add_stream(true), 0);
    ASSERT_EQ(sq->add_stream(false), 1);
    PacketPtr p = timed_packet(0, 100, AVRational{1, 1000});  // to 0.1 s
    ASSERT_EQ(sq->send(0, p.get()), 0);
    PacketPtr out(av_packet_alloc());
    ASSERT_EQ(sq->receive(0, out.get()), 0);
    av_packet_unref(out.get());

    // The next packet ends earlier (0.09 s) in a finer time base: the end
    // stays at 0.1 s, so stream 1's packet ending there is released.
    PacketPtr q = timed_packet(0, 8100, AVRational{1, 90000});
    ASSERT_EQ(sq->send(0, q.get()), 0);
    PacketPtr r = timed_packet(0, 10, AVRational{1, 100});
    ASSERT_EQ(sq->send(1, r.get()), 0);
    EXPECT_EQ(sq->receive(1, out.get()), 1);
}

TEST(SyncQueueDeathTest, MisuseStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* name;
        void (*misuse)();
        const char* message;
    } cases[] = {
        {"frame size on packets",
         [] {
             TimestampSyncQueuePtr sq =
                 TimestampSyncQueue::create(zv::SYNC_QUEUE_PACKETS, kTenSeconds, nullptr);
             sq->add_stream(true);
             sq->set_frame_size(0, 1024);
         },
         "Assertion sq->type == SYNC_QUEUE_FRAMES failed at src/zvtools/sync_queue.cpp:"},
        {"time base change with items queued",
         [] {
             TimestampSyncQueuePtr sq =
                 TimestampSyncQueue::create(zv::SYNC_QUEUE_FRAMES, kTenSeconds, nullptr);
             sq->add_stream(true);
             sq->add_stream(true);
             send_video(*sq, 0, 0);
             send_audio_span(*sq, 0, 0, 100);
         },
         "Assertion .* failed at src/zvtools/sync_queue.cpp:"},
        {"stream out of range",
         [] {
             TimestampSyncQueuePtr sq =
                 TimestampSyncQueue::create(zv::SYNC_QUEUE_FRAMES, kTenSeconds, nullptr);
             sq->add_stream(true);
             send_video(*sq, 1, 0);
         },
         "Assertion .* failed at src/zvtools/sync_queue.cpp:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(c.misuse(), c.message);
    }
}

}  // namespace
