/*
 * Keeps packet and frame containers for reuse in one untyped stack. Each factory hands the pool
 * the alloc, reset and free functions of its kind, and the rest works on void pointers alone.
 * Getting pops the top slot or allocates when the stack is empty; releasing blanks and pushes a
 * container, or frees it when the stack is full.
 */
#include "zvtools/queues/object_pool.h"

namespace zv {

namespace {

void* alloc_packet() { return av_packet_alloc(); }
void reset_packet(void* p) { av_packet_unref(static_cast<AVPacket*>(p)); }
// av_packet_free() nulls only this local pointer; the pool clears its own copies.
void free_packet(void* p) {
    AVPacket* pkt = static_cast<AVPacket*>(p);
    av_packet_free(&pkt);
}

void* alloc_frame() { return av_frame_alloc(); }
void reset_frame(void* p) { av_frame_unref(static_cast<AVFrame*>(p)); }
void free_frame(void* p) {
    AVFrame* frame = static_cast<AVFrame*>(p);
    av_frame_free(&frame);
}

}  // namespace

std::unique_ptr<ObjectPool> ObjectPool::create_packet_pool() {
    return std::unique_ptr<ObjectPool>(
        new (std::nothrow) ObjectPool(Kind::Packet, alloc_packet, reset_packet, free_packet));
}

std::unique_ptr<ObjectPool> ObjectPool::create_frame_pool() {
    return std::unique_ptr<ObjectPool>(
        new (std::nothrow) ObjectPool(Kind::Frame, alloc_frame, reset_frame, free_frame));
}

ObjectPool::~ObjectPool() {
    for (int i = 0; i < count_; i++)
        free_(slots_[i]);
}

int ObjectPool::get_raw(void** obj) {
    if (count_ > 0) {
        *obj = slots_[--count_];
        slots_[count_] = nullptr;
        return 0;
    }
    *obj = alloc_();
    return *obj ? 0 : AVERROR(ENOMEM);
}

void ObjectPool::release_raw(void** obj) {
    if (!*obj)
        return;
    if (count_ < kMaxIdle) {
        // A kept container must come back blank from get().
        reset_(*obj);
        slots_[count_++] = *obj;
    } else {
        free_(*obj);
    }
    *obj = nullptr;
}

}  // namespace zv
