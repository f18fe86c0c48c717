// BufferReturn: a buffer adopted and let go of on a consumer thread is freed
// on the owner's thread at its next collect, or where it is let go of once
// the owner has detached; the wrapper shows the same bytes and is writable
// only when the original was; the object outlives its owner's release while
// wrappers live.
#include "zvtools/base/buffer_return.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/mem.h>
}

namespace {

using zv::BufferReturn;

// Where and whether the original buffer was freed.
struct FreeRecord {
    bool freed = false;
    std::thread::id on;
};

void record_free(void* opaque, uint8_t* data) {
    auto* r = static_cast<FreeRecord*>(opaque);
    r->freed = true;
    r->on = std::this_thread::get_id();
    av_free(data);
}

AVBufferRef* recorded_buffer(FreeRecord* r, int size = 64) {
    auto* data = static_cast<uint8_t*>(av_malloc(size));
    memset(data, 0x5a, size);
    return av_buffer_create(data, size, record_free, r, 0);
}

// A consumer thread adopts ref and lets go of the wrapper.
void adopt_and_drop_elsewhere(BufferReturn* home, AVBufferRef* ref) {
    std::thread([home, ref]() mutable {
        EXPECT_EQ(home->adopt(&ref), 0);
        av_buffer_unref(&ref);
    }).join();
}

TEST(BufferReturn, AdoptedElsewhereIsFreedOnTheOwnerAtCollect) {
    BufferReturn* home = BufferReturn::create();
    ASSERT_TRUE(home);
    FreeRecord rec;
    AVBufferRef* ref = recorded_buffer(&rec);
    AVBufferRef* seen = nullptr;
    uint8_t* data = ref->data;
    std::thread([&] {
        ASSERT_EQ(home->adopt(&ref), 0);
        seen = ref;
        EXPECT_EQ(ref->data, data);
        EXPECT_EQ(ref->size, 64u);
        av_buffer_unref(&ref);
    }).join();
    EXPECT_TRUE(seen);
    EXPECT_FALSE(rec.freed) << "freed before the owner collected it";
    home->collect();
    EXPECT_TRUE(rec.freed);
    EXPECT_EQ(rec.on, std::this_thread::get_id());
    home->release();
}

TEST(BufferReturn, AfterDetachReleasesFreeWhereTheyHappenAndAdoptLeavesRefs) {
    BufferReturn* home = BufferReturn::create();
    ASSERT_TRUE(home);
    FreeRecord came_back, outlived, late;
    adopt_and_drop_elsewhere(home, recorded_buffer(&came_back));
    AVBufferRef* second = recorded_buffer(&outlived);
    ASSERT_EQ(home->adopt(&second), 0);

    home->detach();  // frees what came back; `second` is still out
    EXPECT_TRUE(came_back.freed);
    EXPECT_FALSE(outlived.freed);

    AVBufferRef* third = recorded_buffer(&late);
    AVBufferRef* before = third;
    EXPECT_EQ(home->adopt(&third), 0);
    EXPECT_EQ(third, before) << "nobody collects any more: nothing to wrap for";
    av_buffer_unref(&third);
    EXPECT_TRUE(late.freed);

    home->release();  // the object lives on for `second`
    std::thread::id releaser;
    std::thread([&] {
        releaser = std::this_thread::get_id();
        av_buffer_unref(&second);
    }).join();
    EXPECT_TRUE(outlived.freed);
    EXPECT_EQ(outlived.on, releaser);
}

TEST(BufferReturn, WrapperIsWritableOnlyWhenTheOriginalWas) {
    BufferReturn* home = BufferReturn::create();
    ASSERT_TRUE(home);
    FreeRecord own, shared_rec;
    AVBufferRef* exclusive = recorded_buffer(&own);
    AVBufferRef* shared = recorded_buffer(&shared_rec);
    AVBufferRef* other = av_buffer_ref(shared);  // a second packet cut from the same buffer
    ASSERT_EQ(home->adopt(&exclusive), 0);
    ASSERT_EQ(home->adopt(&shared), 0);
    EXPECT_TRUE(av_buffer_is_writable(exclusive));
    EXPECT_FALSE(av_buffer_is_writable(shared));
    av_buffer_unref(&exclusive);
    av_buffer_unref(&shared);
    home->collect();
    EXPECT_TRUE(own.freed);
    EXPECT_FALSE(shared_rec.freed) << "the other reference still holds it";
    av_buffer_unref(&other);
    EXPECT_TRUE(shared_rec.freed);
    home->release();
}

TEST(BufferReturn, PacketDataAndTraceRecordBothComeBack) {
    BufferReturn* home = BufferReturn::create();
    ASSERT_TRUE(home);
    FreeRecord data_rec, trace_rec;
    AVPacket* pkt = av_packet_alloc();
    ASSERT_TRUE(pkt);
    pkt->buf = recorded_buffer(&data_rec);
    pkt->data = pkt->buf->data;
    pkt->size = pkt->buf->size;
    pkt->opaque_ref = recorded_buffer(&trace_rec, 16);
    std::thread([&] {
        EXPECT_EQ(home->adopt_packet(pkt), 0);
        EXPECT_EQ(pkt->data, pkt->buf->data);
        av_packet_unref(pkt);
    }).join();
    EXPECT_FALSE(data_rec.freed);
    EXPECT_FALSE(trace_rec.freed);
    home->collect();
    EXPECT_TRUE(data_rec.freed);
    EXPECT_TRUE(trace_rec.freed);
    EXPECT_EQ(trace_rec.on, std::this_thread::get_id());
    av_packet_free(&pkt);
    home->release();
}

TEST(BufferReturn, ManyRoundsFromSeveralConsumersFreeEverythingOnce) {
    BufferReturn* home = BufferReturn::create();
    ASSERT_TRUE(home);
    constexpr int kConsumers = 3, kRounds = 200;
    static FreeRecord recs[kConsumers][kRounds];
    std::vector<std::thread> consumers;
    for (int c = 0; c < kConsumers; c++)
        consumers.emplace_back([&, c] {
            for (int i = 0; i < kRounds; i++) {
                AVBufferRef* ref = recorded_buffer(&recs[c][i]);
                EXPECT_EQ(home->adopt(&ref), 0);
                av_buffer_unref(&ref);
            }
        });
    for (int i = 0; i < 50; i++)
        home->collect();  // the owner collects while the consumers run
    for (auto& t : consumers)
        t.join();
    home->collect();
    for (auto& row : recs)
        for (auto& r : row) {
            EXPECT_TRUE(r.freed);
            EXPECT_EQ(r.on, std::this_thread::get_id());
        }
    home->release();
}

}  // namespace
