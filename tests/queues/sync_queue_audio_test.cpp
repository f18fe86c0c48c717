// TimestampSyncQueue: cutting audio into frames of the encoder's size, by
// reference where the data allows it, with exact timestamps and samples.
#include "sync_queue_support.h"

#include <vector>

namespace {

using sqtest::audio_frame;
using sqtest::first_mismatch;
using zv::FramePtr;
using zv::TimestampSyncQueue;
using zv::TimestampSyncQueuePtr;

// One test parameter: the sample format, which decides between interleaved and planar data, and
// the channel count.
struct Layout {
    AVSampleFormat fmt;
    int channels;
};

class SyncQueueRegroup : public ::testing::TestWithParam<Layout> {};

// 15 frames of 1024 samples are exactly 16 frames of 960.
TEST_P(SyncQueueRegroup, ThousandTwentyFourIntoNineSixtyKeepsEverySample) {
    const Layout lay = GetParam();
    // The buffer limit is in microseconds. Ten seconds is far above the 0.32 s sent here, so the
    // overflow handling stays out of play.
    TimestampSyncQueuePtr sq = TimestampSyncQueue::create(zv::SYNC_QUEUE_FRAMES, 10000000, nullptr);
    ASSERT_TRUE(sq);
    ASSERT_EQ(sq->add_stream(true), 0);
    sq->set_frame_size(0, 960);

    std::vector<const uint8_t*> sent_data;
    std::vector<FramePtr> out;
    // Draining after every send makes the cuts happen while input still arrives. Each input leaves
    // 64 samples more than one output needs, so after 15 inputs the surplus is 15 * 64 = 960, the
    // sixteenth frame.
    for (int k = 0; k < 15; k++) {
        FramePtr in = audio_frame(lay.fmt, lay.channels, 1024, k * 1024);
        // Noted before the send, which moves the content out of the frame.
        sent_data.push_back(in->data[0]);
        ASSERT_EQ(sq->send(0, in.get()), 0);
        EXPECT_EQ(in->buf[0], nullptr) << "the queue takes the content";
        for (;;) {
            FramePtr f(av_frame_alloc());
            const int ret = sq->receive(-1, f.get());
            if (ret == AVERROR(EAGAIN))
                break;
            ASSERT_EQ(ret, 0);
            out.push_back(std::move(f));
        }
    }
    // A null frame ends the stream. No samples remain, so the next receive reports the end and not
    // a short frame.
    ASSERT_EQ(sq->send(0, nullptr), 0);
    FramePtr rest(av_frame_alloc());
    EXPECT_EQ(sq->receive(-1, rest.get()), AVERROR_EOF);

    ASSERT_EQ(out.size(), 16u);
    for (size_t i = 0; i < out.size(); i++) {
        SCOPED_TRACE(i);
        const int64_t start = static_cast<int64_t>(i) * 960;
        EXPECT_EQ(out[i]->nb_samples, 960);
        EXPECT_EQ(out[i]->pts, start);
        EXPECT_EQ(out[i]->duration, 960);
        EXPECT_EQ(out[i]->sample_rate, 48000);
        EXPECT_EQ(out[i]->format, lay.fmt);
        EXPECT_EQ(out[i]->ch_layout.nb_channels, lay.channels);
        EXPECT_EQ(first_mismatch(out[i].get(), start), -1);
    }
    // The first output is the first input cut short, not a copy; the second
    // joins 64 old and 896 new samples, so it needs a buffer of its own.
    EXPECT_EQ(out[0]->data[0], sent_data[0]);
    EXPECT_NE(out[1]->buf[0]->buffer, out[0]->buf[0]->buffer);
    EXPECT_NE(out[1]->data[0], sent_data[1]);
}

// Interleaved, planar and mono data take different paths through the plane pointers. Ten planar
// channels exceed the 8 entries of AVFrame.data, so the last two can be reached only through
// extended_data.
INSTANTIATE_TEST_SUITE_P(Layouts, SyncQueueRegroup,
                         ::testing::Values(Layout{AV_SAMPLE_FMT_S16, 2},
                                           Layout{AV_SAMPLE_FMT_FLTP, 2},
                                           Layout{AV_SAMPLE_FMT_S32, 1},
                                           Layout{AV_SAMPLE_FMT_S16P, 10}));

TEST(SyncQueueAudio, FirstCutIsByReferenceSecondIsAssembled) {
    TimestampSyncQueuePtr sq = TimestampSyncQueue::create(zv::SYNC_QUEUE_FRAMES, 10000000, nullptr);
    ASSERT_TRUE(sq);
    ASSERT_EQ(sq->add_stream(true), 0);
    sq->set_frame_size(0, 960);

    FramePtr in0 = audio_frame(AV_SAMPLE_FMT_S16, 2, 1024, 0);
    AVBufferRef* buf0 = in0->buf[0];
    // The extra reference keeps the first buffer alive for the whole test, so a later buffer can't
    // reuse its address and spoil the comparisons.
    zv::BufferRefPtr held(av_buffer_ref(buf0));
    ASSERT_EQ(sq->send(0, in0.get()), 0);

    FramePtr a(av_frame_alloc()), b(av_frame_alloc());
    ASSERT_EQ(sq->receive(0, a.get()), 0);
    EXPECT_EQ(a->buf[0]->buffer, held->buffer) << "shares the input's buffer";
    EXPECT_EQ(a->nb_samples, 960);
    EXPECT_EQ(sq->receive(0, b.get()), AVERROR(EAGAIN)) << "64 samples are not a frame";

    FramePtr in1 = audio_frame(AV_SAMPLE_FMT_S16, 2, 1024, 1024);
    ASSERT_EQ(sq->send(0, in1.get()), 0);
    // Joins the 64 samples left from the first input with 896 of the second, so it starts at
    // sample 960 and can't share either input's buffer.
    ASSERT_EQ(sq->receive(0, b.get()), 0);
    EXPECT_NE(b->buf[0]->buffer, held->buffer);
    EXPECT_EQ(b->nb_samples, 960);
    EXPECT_EQ(b->pts, 960);
    EXPECT_EQ(b->duration, 960);
    EXPECT_EQ(first_mismatch(b.get(), 960), -1);
}

TEST(SyncQueueAudio, DoneStreamReleasesItsShortRemainder) {
    TimestampSyncQueuePtr sq = TimestampSyncQueue::create(zv::SYNC_QUEUE_FRAMES, 10000000, nullptr);
    ASSERT_TRUE(sq);
    ASSERT_EQ(sq->add_stream(true), 0);
    sq->set_frame_size(0, 960);

    // 1060 samples are one full frame and 100 more. The 100 are held back with EAGAIN until the
    // stream is ended, and then come out as a short frame with a matching duration.
    FramePtr in = audio_frame(AV_SAMPLE_FMT_FLTP, 2, 1060, 0);
    ASSERT_EQ(sq->send(0, in.get()), 0);
    FramePtr a(av_frame_alloc()), b(av_frame_alloc()), c(av_frame_alloc());
    ASSERT_EQ(sq->receive(0, a.get()), 0);
    EXPECT_EQ(sq->receive(0, b.get()), AVERROR(EAGAIN));
    ASSERT_EQ(sq->send(0, nullptr), 0);
    ASSERT_EQ(sq->receive(0, b.get()), 0);
    EXPECT_EQ(b->nb_samples, 100);
    EXPECT_EQ(b->pts, 960);
    EXPECT_EQ(b->duration, 100);
    EXPECT_EQ(first_mismatch(b.get(), 960), -1);
    EXPECT_EQ(sq->receive(0, c.get()), AVERROR_EOF);
}

TEST(SyncQueueAudio, MisalignedFrameIsCopiedNotPassedOn) {
    TimestampSyncQueuePtr sq = TimestampSyncQueue::create(zv::SYNC_QUEUE_FRAMES, 10000000, nullptr);
    ASSERT_TRUE(sq);
    ASSERT_EQ(sq->add_stream(true), 0);
    sq->set_frame_size(0, 960);

    // 961 samples whose first one is dropped: the data starts 4 bytes into
    // the buffer, which no encoder may be handed as an aligned frame.
    FramePtr in = audio_frame(AV_SAMPLE_FMT_S16, 2, 961, -1);
    // One S16 stereo sample takes 2 * 2 = 4 bytes. The frame was generated from sample -1, so
    // after the shift it begins with sample 0, which the final check expects. Pointers, line size,
    // sample count and pts must all change together.
    in->extended_data[0] += 4;
    in->data[0] = in->extended_data[0];
    in->linesize[0] -= 4;
    in->nb_samples = 960;
    in->pts = 0;
    const uint8_t* shifted = in->data[0];
    ASSERT_EQ(sq->send(0, in.get()), 0);

    FramePtr out(av_frame_alloc());
    ASSERT_EQ(sq->receive(0, out.get()), 0);
    // A different address proves the copy, even though the 960 samples already fit the frame size
    // exactly.
    EXPECT_NE(out->data[0], shifted);
    EXPECT_EQ(out->nb_samples, 960);
    EXPECT_EQ(out->pts, 0);
    EXPECT_EQ(first_mismatch(out.get(), 0), -1);
}

TEST(SyncQueueAudio, FrameSizeChangesHowTheFrameLimitCounts) {
    // With a frame size, the limit counts encoder-sized frames.
    TimestampSyncQueuePtr sq = TimestampSyncQueue::create(zv::SYNC_QUEUE_FRAMES, 10000000, nullptr);
    ASSERT_TRUE(sq);
    ASSERT_EQ(sq->add_stream(true), 0);
    sq->set_frame_size(0, 960);
    sq->set_frame_limit(0, 2);
    FramePtr a = audio_frame(AV_SAMPLE_FMT_S16, 2, 1024, 0);
    FramePtr b = audio_frame(AV_SAMPLE_FMT_S16, 2, 1024, 1024);
    FramePtr c = audio_frame(AV_SAMPLE_FMT_S16, 2, 1024, 2048);
    EXPECT_EQ(sq->send(0, a.get()), 0);  // 1024 samples: 1 frame of 960
    EXPECT_EQ(sq->send(0, b.get()), 0);  // 2048: 2 frames, the limit
    EXPECT_EQ(sq->send(0, c.get()), AVERROR_EOF);
    EXPECT_NE(c->buf[0], nullptr) << "a refused frame stays with the caller";

    // Everything sent still comes out: 2 full frames and the 128 left over.
    std::vector<int> sizes;
    // No null frame is sent first: reaching the limit has already ended the stream, so the queue
    // gives up its 2048 samples and then reports the end.
    for (;;) {
        FramePtr f(av_frame_alloc());
        const int ret = sq->receive(-1, f.get());
        if (ret < 0) {
            EXPECT_EQ(ret, AVERROR_EOF);
            break;
        }
        sizes.push_back(f->nb_samples);
    }
    EXPECT_EQ(sizes, (std::vector<int>{960, 960, 128}));
}

TEST(SyncQueueAudio, FramesOfDifferentLayoutsAreNotJoined) {
    // Joining 500 stereo and 460 mono samples would read past the mono
    // frame; the receive fails instead and leaves the queued frames alone.
    TimestampSyncQueuePtr sq = TimestampSyncQueue::create(zv::SYNC_QUEUE_FRAMES, 10000000, nullptr);
    ASSERT_TRUE(sq);
    ASSERT_EQ(sq->add_stream(true), 0);
    sq->set_frame_size(0, 960);
    FramePtr stereo = audio_frame(AV_SAMPLE_FMT_S16, 2, 500, 0);
    FramePtr mono = audio_frame(AV_SAMPLE_FMT_S16, 1, 1024, 500);
    ASSERT_EQ(sq->send(0, stereo.get()), 0);
    ASSERT_EQ(sq->send(0, mono.get()), 0);
    // Silences the error message the two failing receives are expected to log. The level is
    // process-wide, so it is set back afterwards.
    av_log_set_level(AV_LOG_QUIET);
    FramePtr out(av_frame_alloc());
    EXPECT_EQ(sq->receive(0, out.get()), AVERROR(EINVAL));
    // The same answer a second time shows that the failed call did not consume the queued frames.
    EXPECT_EQ(sq->receive(0, out.get()), AVERROR(EINVAL));
    av_log_set_level(AV_LOG_INFO);
    EXPECT_EQ(out->buf[0], nullptr);
}

}  // namespace
