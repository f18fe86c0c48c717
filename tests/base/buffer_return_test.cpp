// BufferReturn: a wrapped buffer let go of on another thread is freed on the
// owner's thread at its next collect, or where it is let go of once the
// owner has detached; the wrapper shows the same bytes and is writable only
// when the original was.
#include "zvtools/base/buffer_return.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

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

AVBufferRef* wrapped_buffer(BufferReturn* home, FreeRecord* r) {
    AVBufferRef* ref = recorded_buffer(r);
    EXPECT_EQ(home->wrap(&ref), 0);
    return ref;
}

void unref_on_other_thread(AVBufferRef* ref) {
    std::thread([ref]() mutable { av_buffer_unref(&ref); }).join();
}

TEST(BufferReturn, ReleasedElsewhereIsFreedOnTheOwnerAtCollect) {
    BufferReturn* home = BufferReturn::create();
    ASSERT_TRUE(home);
    FreeRecord rec;
    AVBufferRef* ref = recorded_buffer(&rec);
    uint8_t* data = ref->data;
    ASSERT_EQ(home->wrap(&ref), 0);
    EXPECT_EQ(ref->data, data);
    EXPECT_EQ(ref->size, 64u);

    unref_on_other_thread(ref);
    EXPECT_FALSE(rec.freed) << "freed before the owner collected it";
    home->collect();
    EXPECT_TRUE(rec.freed);
    EXPECT_EQ(rec.on, std::this_thread::get_id());
    home->detach();
}

TEST(BufferReturn, AfterDetachReleasesFreeWhereTheyHappen) {
    BufferReturn* home = BufferReturn::create();
    ASSERT_TRUE(home);
    FreeRecord came_back, outlived;
    unref_on_other_thread(wrapped_buffer(home, &came_back));
    AVBufferRef* second = wrapped_buffer(home, &outlived);

    home->detach();  // frees what came back; the object lives on for `second`
    EXPECT_TRUE(came_back.freed);
    EXPECT_FALSE(outlived.freed);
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
    AVBufferRef* exclusive = wrapped_buffer(home, &own);
    AVBufferRef* shared = recorded_buffer(&shared_rec);
    AVBufferRef* other = av_buffer_ref(shared);  // a second packet cut from the same buffer
    ASSERT_EQ(home->wrap(&shared), 0);
    EXPECT_TRUE(av_buffer_is_writable(exclusive));
    EXPECT_FALSE(av_buffer_is_writable(shared));
    av_buffer_unref(&exclusive);
    av_buffer_unref(&shared);
    home->collect();
    EXPECT_TRUE(own.freed);
    EXPECT_FALSE(shared_rec.freed) << "the other reference still holds it";
    av_buffer_unref(&other);
    EXPECT_TRUE(shared_rec.freed);
    home->detach();
}

}  // namespace
