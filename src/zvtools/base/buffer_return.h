// Buffers that one thread allocates and others let go of come back to that
// thread to be freed. The C allocator keeps the memory of a thread's
// allocations in that thread's arena, and a free from another thread must
// take the arena's lock: with a demuxer allocating every packet and a muxer
// or decoder freeing it, the two threads fight over that lock for every
// packet and put each other to sleep.
#pragma once

extern "C" {
#include <libavutil/buffer.h>
}

#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

namespace zv {

// Threads: wrap(), collect() and detach() belong to the owner thread; the
// wrappers' last references may go on any thread.
//
// Ownership: create() returns the owner's reference, which detach() gives
// up; every wrapper holds another, so the object lives until the owner has
// detached and the last wrapper is gone.
class BufferReturn {
public:
    // A new object, or null on memory failure.
    static BufferReturn* create();

    BufferReturn(const BufferReturn&) = delete;
    BufferReturn& operator=(const BufferReturn&) = delete;

    // Replaces *ref (a buffer the caller owns) by a wrapper of the same
    // data and size, writable only if *ref was. When the wrapper's last
    // reference goes, the original reference comes back here and the next
    // collect() releases it, or it is released at once after detach(). On
    // memory failure *ref stays as it was and the error is returned; the
    // buffer then works as before, only freed wherever it ends.
    int wrap(AVBufferRef** ref);

    // Releases what came back since the last call.
    void collect();

    // Releases what came back; from now on returns are released where they
    // happen. Gives up the owner's reference: the object must not be used
    // by the owner afterwards.
    void detach();

private:
    struct Node {
        BufferReturn* home;
        AVBufferRef* original;
    };

    BufferReturn() = default;
    ~BufferReturn();
    static void on_release(void* opaque, uint8_t* data);
    void unref_self();
    void release_nodes(std::vector<Node*>& nodes);

    std::atomic<long> refs_{1};
    std::atomic<size_t> nb_returned_{0};  // a hint that spares collect() the lock

    std::mutex mutex_;
    std::vector<Node*> returned_;  // guarded by mutex_
    bool detached_ = false;        // guarded by mutex_

    // The owner's alone.
    std::vector<Node*> collecting_;
    std::vector<Node*> spare_nodes_;
};

}  // namespace zv
