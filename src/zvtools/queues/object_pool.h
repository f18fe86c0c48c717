// A small stack of idle packet or frame containers, so that queues reuse
// containers instead of allocating one per item, and the pointer ring that the
// queues keep their pooled containers in.
#pragma once

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace zv {

// Threads: none of its own. An ObjectPool has no lock; every user serialises
// access (a StreamThreadQueue touches its pool only under the queue lock, a
// TimestampSyncQueue under its caller's lock).
//
// Ownership: the pool owns only its idle containers. get() hands a blank
// container to the caller, who owns it until release() takes it back.
class ObjectPool {
public:
    // At most this many idle containers are kept; more are freed on release.
    // It covers the largest queue a muxer gets by default, so that a queue
    // that fills up and drains does not free half its containers and
    // allocate them again.
    static constexpr int kMaxIdle = 256;

    enum class Kind { Packet, Frame };

    // A new empty pool, or null on memory failure.
    static std::unique_ptr<ObjectPool> create_packet_pool();
    static std::unique_ptr<ObjectPool> create_frame_pool();
    // Frees every idle container and the pool; nulls the pointer.
    static void destroy(std::unique_ptr<ObjectPool>& pool) { pool.reset(); }

    ObjectPool(const ObjectPool&) = delete;
    ObjectPool& operator=(const ObjectPool&) = delete;
    ~ObjectPool();

    // Pops the most recently released idle container, or allocates a new one
    // when none is idle. Returns 0 or AVERROR(ENOMEM) (then *obj is null).
    int get_raw(void** obj);
    // Nothing for a null *obj; otherwise unreferences the container's content
    // and keeps it if fewer than kMaxIdle are idle, else frees it. *obj
    // becomes null either way.
    void release_raw(void** obj);

    // Typed forms; T must match the pool's kind.
    template <class T>
    int get(T** obj) {
        void* p = nullptr;
        int ret = get_raw(&p);
        *obj = static_cast<T*>(p);
        return ret;
    }
    template <class T>
    void release(T** obj) {
        void* p = *obj;
        release_raw(&p);
        *obj = nullptr;
    }

    Kind kind() const { return kind_; }
    // Number of idle containers held, 0 to kMaxIdle.
    int count() const { return count_; }

private:
    using AllocFn = void* (*)();
    using ResetFn = void (*)(void*);
    using FreeFn = void (*)(void*);
    ObjectPool(Kind kind, AllocFn alloc, ResetFn reset, FreeFn free)
        : kind_(kind), alloc_(alloc), reset_(reset), free_(free) {}

    Kind kind_;
    AllocFn alloc_;
    ResetFn reset_;
    FreeFn free_;
    void* slots_[kMaxIdle] = {};
    int count_ = 0;
};

using ObjectPoolPtr = std::unique_ptr<ObjectPool>;

// A ring buffer of plain values (pointers, small records) that never throws:
// a fixed-capacity FIFO for the thread queue, a growing one for the sync
// queue. Not thread-safe; its owner's lock guards it.
template <class T>
class Ring {
public:
    Ring() = default;
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;
    Ring(Ring&& o) noexcept
        : buf_(std::move(o.buf_)), cap_(o.cap_), head_(o.head_), size_(o.size_) {
        o.cap_ = o.head_ = o.size_ = 0;
    }

    // Allocates room for `capacity` entries (at least one). AVERROR(ENOMEM).
    int reserve(size_t capacity) {
        if (capacity <= cap_)
            return 0;
        std::unique_ptr<T[]> buf(new (std::nothrow) T[capacity]);
        if (!buf)
            return AVERROR(ENOMEM);
        for (size_t i = 0; i < size_; i++)
            buf[i] = at(i);
        buf_ = std::move(buf);
        cap_ = capacity;
        head_ = 0;
        return 0;
    }

    size_t size() const { return size_; }
    size_t capacity() const { return cap_; }
    bool empty() const { return size_ == 0; }
    bool full() const { return size_ == cap_; }

    // Appends to a ring that has room; false when full.
    bool push(const T& v) {
        if (full())
            return false;
        buf_[(head_ + size_) % cap_] = v;
        size_++;
        return true;
    }
    // Appends, doubling the capacity when full. 0 or AVERROR(ENOMEM), after
    // which the ring is unchanged.
    int push_growing(const T& v) {
        if (full()) {
            int ret = reserve(cap_ ? cap_ * 2 : 1);
            if (ret < 0)
                return ret;
        }
        push(v);
        return 0;
    }

    T& front() { return buf_[head_]; }
    const T& front() const { return buf_[head_]; }
    // The i-th entry from the front (i < size()).
    T& at(size_t i) { return buf_[(head_ + i) % cap_]; }
    const T& at(size_t i) const { return buf_[(head_ + i) % cap_]; }
    void pop() {
        head_ = (head_ + 1) % cap_;
        size_--;
    }

private:
    std::unique_ptr<T[]> buf_;
    size_t cap_ = 0;
    size_t head_ = 0;
    size_t size_ = 0;
};

}  // namespace zv
