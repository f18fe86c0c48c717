// ObjectPool: reuse order, the idle limit, blank containers on reuse.
#include "zvtools/queues/object_pool.h"
#include "zvtools/base/zv_common.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using zv::ObjectPool;
using zv::ObjectPoolPtr;

TEST(ObjectPool, ReusesTheMostRecentlyReleasedContainer) {
    ObjectPoolPtr pool = ObjectPool::create_packet_pool();
    ASSERT_TRUE(pool);
    AVPacket *a = nullptr, *b = nullptr, *c = nullptr;
    ASSERT_EQ(pool->get(&a), 0);
    ASSERT_EQ(pool->get(&b), 0);
    ASSERT_NE(a, b);
    // count() covers idle containers only, so it is 0 while both are handed out.
    EXPECT_EQ(pool->count(), 0);

    // release() clears the caller's pointer, so the addresses are saved first. Released in the
    // order a, b, they must come back as b, a.
    AVPacket* a_addr = a;
    AVPacket* b_addr = b;
    pool->release(&a);
    pool->release(&b);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(pool->count(), 2);

    ASSERT_EQ(pool->get(&c), 0);
    EXPECT_EQ(c, b_addr);
    ASSERT_EQ(pool->get(&a), 0);
    EXPECT_EQ(a, a_addr);
    EXPECT_EQ(pool->count(), 0);
    pool->release(&a);
    pool->release(&c);
}

TEST(ObjectPool, KeepsAtMostThirtyTwoIdleContainers) {
    // The 33rd release frees its container; AddressSanitizer checks the
    // freed one is not leaked and the kept ones are freed with the pool.
    ObjectPoolPtr pool = ObjectPool::create_frame_pool();
    ASSERT_TRUE(pool);
    std::vector<AVFrame*> frames(ObjectPool::kMaxIdle + 1);
    for (AVFrame*& f : frames)
        ASSERT_EQ(pool->get(&f), 0);
    for (int i = 0; i < ObjectPool::kMaxIdle; i++) {
        pool->release(&frames[i]);
        EXPECT_EQ(pool->count(), i + 1);
    }
    // Kept only for comparing addresses; the frame behind it is gone after the release.
    AVFrame* last = frames.back();
    pool->release(&frames.back());
    EXPECT_EQ(frames.back(), nullptr);
    EXPECT_EQ(pool->count(), ObjectPool::kMaxIdle);

    // None of the kept containers is the freed one.
    std::vector<AVFrame*> again(ObjectPool::kMaxIdle);
    // Exactly kMaxIdle gets are served from the idle containers. No new frame is allocated that
    // could happen to receive the freed address.
    for (AVFrame*& f : again) {
        ASSERT_EQ(pool->get(&f), 0);
        EXPECT_NE(f, last);
    }
    for (AVFrame*& f : again)
        pool->release(&f);
    // Takes the pointer by reference and clears it.
    ObjectPool::destroy(pool);
    EXPECT_FALSE(pool);
}

TEST(ObjectPool, ReleasedContainersComeBackBlankAndDropTheirBuffers) {
    ObjectPoolPtr pool = ObjectPool::create_packet_pool();
    ASSERT_TRUE(pool);
    AVPacket* pkt = nullptr;
    ASSERT_EQ(pool->get(&pkt), 0);
    ASSERT_EQ(av_new_packet(pkt, 64), 0);
    pkt->pts = 5;
    // A second reference makes the buffer's count observable after the packet has gone back. It
    // must drop from 2 to 1 at the release, not at the next get.
    zv::BufferRefPtr held(av_buffer_ref(pkt->buf));
    ASSERT_EQ(av_buffer_get_ref_count(held.get()), 2);

    pool->release(&pkt);
    EXPECT_EQ(av_buffer_get_ref_count(held.get()), 1);

    ASSERT_EQ(pool->get(&pkt), 0);
    EXPECT_EQ(pkt->data, nullptr);
    EXPECT_EQ(pkt->size, 0);
    EXPECT_EQ(pkt->pts, AV_NOPTS_VALUE);
    pool->release(&pkt);
}

TEST(ObjectPool, ReleasingNullDoesNothing) {
    ObjectPoolPtr pool = ObjectPool::create_frame_pool();
    ASSERT_TRUE(pool);
    AVFrame* none = nullptr;
    // The argument is a valid address holding a null pointer, and the idle count must not grow.
    pool->release(&none);
    EXPECT_EQ(pool->count(), 0);
}

}  // namespace
