// StreamThreadQueue: ordering, per-stream and whole-queue end of stream,
// closing from either side, and back-pressure shown without sleeps.
#include "zvtools/queues/thread_queue.h"
#include "zvtools/base/zv_common.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace {

using zv::PacketPtr;
using zv::FramePtr;
using zv::StreamThreadQueue;
using zv::StreamThreadQueuePtr;

// The pts carries the whole tag and all 16 payload bytes carry its low byte: tag 258 gives pts 258
// and bytes of 2. receive_one compares the two, so an entry whose data and timing came from
// different packets would fail there.
PacketPtr make_packet(int64_t tag) {
    PacketPtr pkt(av_packet_alloc());
    EXPECT_EQ(av_new_packet(pkt.get(), 16), 0);
    memset(pkt->data, static_cast<int>(tag & 0xff), 16);
    // Must follow av_new_packet, which resets the packet's fields; a pts set earlier would be
    // lost.
    pkt->pts = tag;
    return pkt;
}

// Sends a tagged packet; the caller's packet must come out blank on success.
int send_tag(StreamThreadQueue& tq, unsigned stream, int64_t tag) {
    PacketPtr pkt = make_packet(tag);
    int ret = tq.send(stream, pkt.get());
    if (ret == 0) {
        EXPECT_EQ(pkt->data, nullptr);
        EXPECT_EQ(pkt->size, 0);
    } else {
        EXPECT_EQ(pkt->pts, tag) << "a refused send must leave the object with the caller";
    }
    return ret;
}

// tag is -1 unless ret is 0. With AVERROR_EOF, stream tells the two kinds of end apart: an index
// means that one stream ended, -1 that the whole queue did.
struct Received {
    int ret;
    int stream;
    int64_t tag;
};

Received receive_one(StreamThreadQueue& tq) {
    PacketPtr pkt(av_packet_alloc());
    Received r{};
    r.ret = tq.receive(&r.stream, pkt.get());
    r.tag = r.ret == 0 ? pkt->pts : -1;
    if (r.ret == 0) {
        EXPECT_EQ(pkt->size, 16);
        EXPECT_EQ(pkt->data[15], static_cast<uint8_t>(r.tag & 0xff));
    }
    return r;
}

TEST(ThreadQueue, EntriesOfAllStreamsComeOutInSendOrder) {
    StreamThreadQueuePtr tq = StreamThreadQueue::create_packet_queue(3, 8);
    ASSERT_TRUE(tq);
    // The streams are interleaved on purpose: a queue that drained stream by stream would return
    // tag 13 straight after 10.
    const struct { unsigned stream; int64_t tag; } sends[] = {{0, 10}, {2, 11}, {1, 12}, {0, 13}};
    for (const auto& s : sends)
        ASSERT_EQ(send_tag(*tq, s.stream, s.tag), 0);
    for (const auto& s : sends) {
        Received r = receive_one(*tq);
        EXPECT_EQ(r.ret, 0);
        EXPECT_EQ(r.stream, static_cast<int>(s.stream));
        EXPECT_EQ(r.tag, s.tag);
    }
}

TEST(ThreadQueue, EndOfEachStreamIsReportedOnceThenTheQueueEnds) {
    StreamThreadQueuePtr tq = StreamThreadQueue::create_packet_queue(2, 8);
    ASSERT_TRUE(tq);
    tq->close_send(1);
    tq->close_send(0);
    // The closes ran as 1, then 0, yet the ends are expected by ascending index. Once both are
    // reported, each further receive keeps returning the queue's own end with stream -1.
    const struct { int ret; int stream; } want[] = {
        {AVERROR_EOF, 0}, {AVERROR_EOF, 1}, {AVERROR_EOF, -1}, {AVERROR_EOF, -1}};
    for (const auto& w : want) {
        Received r = receive_one(*tq);
        EXPECT_EQ(r.ret, w.ret);
        EXPECT_EQ(r.stream, w.stream);
    }
}

TEST(ThreadQueue, StreamEndComesAfterItsQueuedEntries) {
    StreamThreadQueuePtr tq = StreamThreadQueue::create_packet_queue(2, 8);
    ASSERT_TRUE(tq);
    ASSERT_EQ(send_tag(*tq, 0, 1), 0);
    ASSERT_EQ(send_tag(*tq, 0, 2), 0);
    tq->close_send(0);
    // Sending after one's own close_send is misuse at the first attempt, so it gives EINVAL and
    // not EOF. Tag 3 must not be queued either: the third receive below expects the end of the
    // stream.
    EXPECT_EQ(send_tag(*tq, 0, 3), AVERROR(EINVAL));

    // Declarators in one declaration are initialized from left to right, so these three receives
    // run in that order.
    Received a = receive_one(*tq), b = receive_one(*tq), end = receive_one(*tq);
    EXPECT_EQ(a.tag, 1);
    EXPECT_EQ(b.tag, 2);
    EXPECT_EQ(end.ret, AVERROR_EOF);
    EXPECT_EQ(end.stream, 0);

    // Stream 1 is still open: the queue is not finished yet.
    ASSERT_EQ(send_tag(*tq, 1, 4), 0);
    Received c = receive_one(*tq);
    EXPECT_EQ(c.ret, 0);
    EXPECT_EQ(c.stream, 1);
}

TEST(ThreadQueue, ConsumerCloseRefusesSendsOnceThenTreatsThemAsMisuse) {
    StreamThreadQueuePtr tq = StreamThreadQueue::create_packet_queue(2, 8);
    ASSERT_TRUE(tq);
    ASSERT_EQ(send_tag(*tq, 0, 1), 0);
    ASSERT_EQ(send_tag(*tq, 1, 2), 0);
    tq->close_receive(0);
    // The first refused send learns through EOF that the consumer has gone; a producer that goes
    // on after that gets EINVAL.
    EXPECT_EQ(send_tag(*tq, 0, 3), AVERROR_EOF);
    EXPECT_EQ(send_tag(*tq, 0, 4), AVERROR(EINVAL));

    // The queued entry of stream 0 is dropped; stream 1's still arrives.
    Received r = receive_one(*tq);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.stream, 1);
    EXPECT_EQ(r.tag, 2);
    // Stream 0's end was already known to the consumer: not reported again.
    tq->close_send(1);
    Received end1 = receive_one(*tq), end = receive_one(*tq);
    EXPECT_EQ(end1.ret, AVERROR_EOF);
    EXPECT_EQ(end1.stream, 1);
    EXPECT_EQ(end.ret, AVERROR_EOF);
    EXPECT_EQ(end.stream, -1);
}

TEST(ThreadQueue, FramesMoveThroughWithTheirData) {
    StreamThreadQueuePtr tq = StreamThreadQueue::create_frame_queue(1, 2);
    ASSERT_TRUE(tq);
    FramePtr in(av_frame_alloc());
    in->format = AV_SAMPLE_FMT_S16;
    in->nb_samples = 32;
    av_channel_layout_default(&in->ch_layout, 1);
    ASSERT_EQ(av_frame_get_buffer(in.get(), 0), 0);
    in->pts = 77;
    // Remembered before the send, which leaves the frame blank; comparing it with the received
    // pointer shows that the samples were not copied.
    uint8_t* data = in->data[0];

    ASSERT_EQ(tq->send(0, in.get()), 0);
    EXPECT_EQ(in->buf[0], nullptr);
    EXPECT_EQ(in->nb_samples, 0);

    FramePtr out(av_frame_alloc());
    // Neither a stream index nor the -1 of a finished queue, so a 0 afterwards must have been
    // written by receive.
    int stream = -2;
    ASSERT_EQ(tq->receive(&stream, out.get()), 0);
    EXPECT_EQ(stream, 0);
    EXPECT_EQ(out->pts, 77);
    EXPECT_EQ(out->nb_samples, 32);
    EXPECT_EQ(out->data[0], data) << "moved, not copied";
}

TEST(ThreadQueue, DestroyReleasesQueuedEntries) {
    // Run under AddressSanitizer: queued packets must not leak.
    StreamThreadQueuePtr tq = StreamThreadQueue::create_packet_queue(2, 8);
    ASSERT_TRUE(tq);
    // Exactly fills the 8 entries. A ninth send would block this thread with no consumer to wake
    // it.
    for (int i = 0; i < 8; i++)
        ASSERT_EQ(send_tag(*tq, i % 2, i), 0);
    StreamThreadQueue::destroy(tq);
    EXPECT_FALSE(tq);
}

// ---- back-pressure and shutdown across threads ----

TEST(ThreadQueue, FullQueueBlocksEveryProducerUntilTheConsumerReads) {
    StreamThreadQueuePtr tq = StreamThreadQueue::create_packet_queue(2, 8);
    ASSERT_TRUE(tq);
    for (int i = 0; i < 8; i++)
        ASSERT_EQ(send_tag(*tq, 0, i), 0);

    // The entries all belong to stream 0 while the blocked sender uses stream 1, which shows that
    // the limit is shared between streams. launch::async is needed: a deferred call would not
    // start before get(), and the wait below would never end.
    std::future<int> blocked = std::async(std::launch::async, [&] { return send_tag(*tq, 1, 100); });
    // Returns once the sender is waiting inside the queue, so the zero-length poll that follows
    // cannot just catch a thread that has not started.
    tq->wait_for_blocked_senders(1);
    EXPECT_NE(blocked.wait_for(std::chrono::seconds(0)), std::future_status::ready);

    Received first = receive_one(*tq);
    EXPECT_EQ(first.tag, 0);
    EXPECT_EQ(blocked.get(), 0);

    for (int i = 1; i < 8; i++)
        EXPECT_EQ(receive_one(*tq).tag, i);
    Received last = receive_one(*tq);
    EXPECT_EQ(last.stream, 1);
    EXPECT_EQ(last.tag, 100);
}

// With growth allowed, how many packets of a size a producer gets in
// before it blocks: small ones up to the entry limit, large ones as soon as
// the capacity is used and the byte budget reached.
TEST(ThreadQueue, GrowthHoldsSmallPacketsUpToTheByteBudget) {
    struct Case {
        int size;
        int accepted;
    };
    // The capacity is 4, growth goes up to 16 entries and the budget is 1000 bytes. Sixteen
    // 16-byte packets hold only 256 bytes, so the entry limit stops them; ten of 100 bytes reach
    // the budget. Three of 300 make 900, the fourth makes 1200, and the fifth blocks. Empty
    // packets use no budget and stop at 16 entries.
    const Case cases[] = {{16, 16}, {100, 10}, {300, 4}, {0, 16}};
    for (const Case& c : cases) {
        StreamThreadQueuePtr tq = StreamThreadQueue::create_packet_queue(1, 4);
        ASSERT_TRUE(tq);
        ASSERT_EQ(tq->allow_growth(16, 1000), 0);
        std::atomic<int> sent{0};
        std::future<int> producer = std::async(std::launch::async, [&] {
            for (;;) {
                PacketPtr pkt(av_packet_alloc());
                if (c.size && av_new_packet(pkt.get(), c.size) < 0)
                    return AVERROR(ENOMEM);
                int ret = tq->send(0, pkt.get());
                if (ret < 0)
                    return ret;
                // Runs before the next send starts, so once the producer is seen blocked, the
                // count covers each accepted packet and not the waiting one.
                sent++;
            }
        });
        tq->wait_for_blocked_senders(1);
        EXPECT_EQ(sent.load(), c.accepted) << c.size << "-byte packets";
        // Ends the producer's endless loop: its blocked send returns EOF. Without this, get()
        // would wait forever.
        tq->close_receive(0);
        EXPECT_EQ(producer.get(), AVERROR_EOF);
    }
}

TEST(ThreadQueue, ConsumerCloseReleasesABlockedProducerWithEof) {
    StreamThreadQueuePtr tq = StreamThreadQueue::create_packet_queue(2, 8);
    ASSERT_TRUE(tq);
    for (int i = 0; i < 8; i++)
        ASSERT_EQ(send_tag(*tq, 0, i), 0);

    std::future<int> blocked = std::async(std::launch::async, [&] { return send_tag(*tq, 0, 8); });
    tq->wait_for_blocked_senders(1);
    tq->close_receive(0);
    // The blocked send uses up the single EOF of stream 0, which is why the next send on it gets
    // EINVAL.
    EXPECT_EQ(blocked.get(), AVERROR_EOF);

    EXPECT_EQ(send_tag(*tq, 0, 9), AVERROR(EINVAL));

    // The next receive drops all 8 entries of stream 0, which also makes
    // room for stream 1's producer, and returns stream 1's entry.
    std::future<Received> consumer = std::async(std::launch::async, [&] { return receive_one(*tq); });
    // May wait until the other thread's receive has made room, so the two calls cannot share one
    // thread.
    EXPECT_EQ(send_tag(*tq, 1, 50), 0);
    Received r = consumer.get();
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.stream, 1);
    EXPECT_EQ(r.tag, 50);
}

TEST(ThreadQueue, ClosingOneStreamReleasesOnlyItsOwnBlockedProducer) {
    StreamThreadQueuePtr tq = StreamThreadQueue::create_packet_queue(3, 4);
    ASSERT_TRUE(tq);
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(send_tag(*tq, 2, i), 0);

    std::future<int> p0 = std::async(std::launch::async, [&] { return send_tag(*tq, 0, 10); });
    std::future<int> p1 = std::async(std::launch::async, [&] { return send_tag(*tq, 1, 11); });
    // Both producers must be waiting before the close; otherwise p0 could get its EOF without ever
    // having blocked.
    tq->wait_for_blocked_senders(2);
    tq->close_receive(0);
    EXPECT_EQ(p0.get(), AVERROR_EOF);
    EXPECT_NE(p1.wait_for(std::chrono::seconds(0)), std::future_status::ready)
        << "the FIFO is still full for stream 1";

    EXPECT_EQ(receive_one(*tq).tag, 0);
    EXPECT_EQ(p1.get(), 0);
}

TEST(ThreadQueue, ProducerCloseWakesABlockedConsumer) {
    StreamThreadQueuePtr tq = StreamThreadQueue::create_packet_queue(2, 8);
    ASSERT_TRUE(tq);
    std::future<Received> consumer = std::async(std::launch::async, [&] { return receive_one(*tq); });
    // Stream 0 stays open, so the consumer must get the end of stream 1 and not that of the queue.
    // The result is the same if the receive starts only after this close.
    tq->close_send(1);
    Received r = consumer.get();
    EXPECT_EQ(r.ret, AVERROR_EOF);
    EXPECT_EQ(r.stream, 1);
}

TEST(ThreadQueue, ManyProducersKeepPerStreamOrderAndAllEnds) {
    constexpr unsigned kStreams = 4;
    constexpr int kPerStream = 2000;
    StreamThreadQueuePtr tq = StreamThreadQueue::create_packet_queue(kStreams, 8);
    ASSERT_TRUE(tq);

    std::vector<std::thread> producers;
    std::vector<int> results(kStreams, 0);
    for (unsigned s = 0; s < kStreams; s++) {
        // s is captured by value because the loop changes it while the threads run. Each thread
        // writes only its own element of results.
        producers.emplace_back([&, s] {
            for (int i = 0; i < kPerStream && results[s] == 0; i++)
                results[s] = send_tag(*tq, s, i);
            // Also reached after a failed send, since the consumer loop below ends only when all
            // streams are closed.
            tq->close_send(s);
        });
    }

    std::vector<int64_t> next(kStreams, 0);
    std::vector<int> ends(kStreams, 0);
    for (;;) {
        Received r = receive_one(*tq);
        // Checked before the per-stream end: both carry AVERROR_EOF, and a stream of -1 must not
        // be used as an index.
        if (r.ret == AVERROR_EOF && r.stream < 0)
            break;
        ASSERT_GE(r.stream, 0);
        if (r.ret == AVERROR_EOF) {
            ends[r.stream]++;
            continue;
        }
        ASSERT_EQ(r.ret, 0);
        // next holds the tag due on each stream, so a lost, repeated or reordered packet shows as
        // a mismatch.
        EXPECT_EQ(r.tag, next[r.stream]++);
    }
    // Joined before results is read, and because destroying a joinable std::thread terminates the
    // program.
    for (std::thread& t : producers)
        t.join();
    for (unsigned s = 0; s < kStreams; s++) {
        EXPECT_EQ(results[s], 0);
        EXPECT_EQ(next[s], kPerStream);
        EXPECT_EQ(ends[s], 1);
    }
}

TEST(ThreadQueueDeathTest, StreamIndexOutOfRangeStops) {
    // In this style the child process runs the test binary afresh instead of continuing from a
    // plain fork, which matters in a program that starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    StreamThreadQueuePtr tq = StreamThreadQueue::create_packet_queue(2, 8);
    ASSERT_TRUE(tq);
    PacketPtr pkt = make_packet(1);
    // With 2 streams the valid indices are 0 and 1, so 2 is the first one outside. The pattern
    // includes the source path, so moving that file means changing this text.
    EXPECT_DEATH(tq->send(2, pkt.get()),
                 "Assertion stream < tq->nb_streams failed at src/zvtools/thread_queue.cpp:");
}

}  // namespace
