// Buffers that one thread allocates and others let go of go back to that
// thread to be freed. The C allocator keeps the memory of a thread's
// allocations in that thread's arena. A free from another thread must take
// the arena's lock; worse, a small block freed on another thread stays in
// that thread's cache of free blocks and is handed out to its next request
// of that size. A muxer whose cluster buffer begins in such a block grows
// it, megabytes of copies, inside the demuxer's arena and under the
// demuxer's lock, and the two threads put each other to sleep. So the
// consumer of another thread's packets adopts each buffer as it arrives:
// the references it and its libraries hold and free are its own, and the
// producer's reference goes back to the producer's thread to be dropped
// there, with the data, once the consumer is done with it.
#pragma once

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/buffer.h>
}

#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

namespace zv {

// Threads: collect() and detach() belong to the owner (the producing
// thread); adopt() runs on any thread, and a wrapper's last reference may
// go on any thread. release() runs once the owner thread has ended or never
// started, and once no thread adopts any more.
//
// Ownership: create() returns the owner's reference, which release() gives
// up; every wrapper holds another, so the object lives until both are gone.
class BufferReturn {
public:
    // A new object, or null on memory failure.
    static BufferReturn* create();

    BufferReturn(const BufferReturn&) = delete;
    BufferReturn& operator=(const BufferReturn&) = delete;

    // Replaces *ref (a reference the caller owns, made on the owner's
    // thread) by a wrapper of the same data and size, allocated on the
    // calling thread and writable only if *ref was. When the wrapper's last
    // reference goes, the original comes back here and the owner's next
    // collect() releases it, or it is released at once after detach().
    // After detach(), for a null *ref and on memory failure *ref stays as it
    // was; the buffer then works as before, only freed wherever it ends. 0 or
    // the memory error.
    int adopt(AVBufferRef** ref);

    // adopt() for what a packet carries: its data and its trace record
    // (opaque_ref). Side data, rare, stays as it is.
    int adopt_packet(AVPacket* pkt);

    // Releases what came back since the last call.
    void collect();

    // Releases what came back; from now on returns are released where they
    // happen and adopt() leaves references as they are.
    void detach();

    // Detaches if that was not done, and gives up the owner's reference: the
    // object must not be used by the owner afterwards.
    void release();

private:
    struct Node {
        BufferReturn* home;
        AVBufferRef* original;
    };

    BufferReturn() = default;
    ~BufferReturn();
    static void on_release(void* opaque, uint8_t* data);
    void unref_self();
    Node* take_spare_node();
    void keep_spare_node(Node* node);
    void release_collected();

    std::atomic<long> refs_{1};
    std::atomic<size_t> nb_returned_{0};  // a hint that spares collect() the lock

    // Nodes go round between adopters, returns and the owner, and are freed
    // only with the object, so no thread frees what another allocated.
    std::mutex mutex_;
    std::vector<Node*> returned_;     // guarded by mutex_
    std::vector<Node*> spare_nodes_;  // guarded by mutex_
    bool detached_ = false;           // guarded by mutex_

    std::vector<Node*> collecting_;  // the owner's alone
};

}  // namespace zv
