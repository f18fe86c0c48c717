// The bounded, blocking queue through which every scheduler node receives its
// packets or frames, several streams sharing one capacity.
#pragma once

#include "zvtools/queues/object_pool.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace zv {

// Per-stream state bits.
enum : int {
    TQ_SEND_CLOSED = 1 << 0,  // the producer will send no more
    TQ_RECV_CLOSED = 1 << 1,  // the consumer takes no more, or its end was reported
};

// Threads: any number of producer threads may call send() and close_send();
// one consumer thread calls receive(); close_receive() may come from any
// thread. create() and destroy() run when no other thread uses the queue.
//
// Locking: one mutex guards every field; one condition variable serves both
// producers waiting for room and the consumer waiting for data, so it is
// always broadcast, and every waiter re-checks its state after waking. It is
// broadcast only when a waiter has something to find: a new entry when the
// consumer sleeps, room once the FIFO is down to half when producers are
// blocked (they also recheck on their own every few milliseconds), and every
// closing. Both sides spin briefly on the lock before they sleep on it,
// since a sleep and wake-up cost far more than the few moves it is held for.
//
// Ownership: send() and receive() take a caller-owned AVPacket*/AVFrame* and
// move its content (av_packet_move_ref / av_frame_move_ref); containers never
// change hands. The queue's internal containers come from its ObjectPool,
// which the queue owns and uses only under its lock.
//
// A stream index at or above nb_streams() stops the program (assertion).
class StreamThreadQueue {
public:
    // Moves the content of src into dst, leaving src blank.
    using MoveFn = void (*)(void* dst, void* src);
    static void move_packet(void* dst, void* src);
    static void move_frame(void* dst, void* src);

    // A queue of nb_streams streams sharing `capacity` entries, or null on
    // failure. Takes ownership of `pool` (leaving it null) only on success;
    // on failure the caller still owns it.
    static std::unique_ptr<StreamThreadQueue> create(unsigned nb_streams, size_t capacity,
                                                     ObjectPoolPtr& pool, MoveFn move);
    // Shorthands with a packet or frame pool of their own.
    static std::unique_ptr<StreamThreadQueue> create_packet_queue(unsigned nb_streams,
                                                                  size_t capacity);
    static std::unique_ptr<StreamThreadQueue> create_frame_queue(unsigned nb_streams,
                                                                 size_t capacity);
    // Releases every object still queued back to the pool, frees the FIFO,
    // the pool and the queue; nulls the pointer.
    static void destroy(std::unique_ptr<StreamThreadQueue>& tq) { tq.reset(); }

    StreamThreadQueue(const StreamThreadQueue&) = delete;
    StreamThreadQueue& operator=(const StreamThreadQueue&) = delete;
    ~StreamThreadQueue();

    // Producer side. Blocks while the FIFO is full and the consumer has not
    // closed the stream. Returns:
    //   0                the content was moved in; the caller's object is blank
    //   AVERROR_EOF      the consumer closed the stream; the caller keeps its
    //                    object, and the stream's producer side is now closed
    //   AVERROR(EINVAL)  the producer side was already closed
    //   AVERROR(ENOMEM)  no container; nothing changed
    // The object type must match the queue's pool (assertion).
    int send(unsigned stream, AVPacket* pkt);
    int send(unsigned stream, AVFrame* frame);

    // Consumer side. Blocks until an entry of an open stream or an end is
    // available; never returns AVERROR(EAGAIN). Returns:
    //   0            *stream is the entry's stream; the content is in the
    //                caller's object (which must be blank)
    //   AVERROR_EOF  *stream >= 0: that stream's producer closed it and
    //                everything it sent was received (reported once per
    //                stream); *stream == -1: every stream is closed for the
    //                consumer, so the queue is finished
    // Entries of streams closed with close_receive() are dropped.
    int receive(int* stream, AVPacket* pkt);
    int receive(int* stream, AVFrame* frame);

    // The producer of `stream` is done; the consumer drains what is queued
    // and then gets AVERROR_EOF for it. Never blocks.
    void close_send(unsigned stream);
    // The consumer takes no more from `stream`: blocked and later senders of
    // it get AVERROR_EOF, and its queued entries are dropped. Never blocks.
    void close_receive(unsigned stream);

    unsigned nb_streams() const { return nb_streams_; }

    // Packet queues only, before first use: the FIFO may hold up to
    // `max_entries` (more than its capacity) while the packets it holds
    // stay below `byte_budget` bytes in all. Small packets then travel in
    // longer runs, so producer and consumer wake each other less often;
    // large ones are still held to the capacity. 0 or AVERROR(ENOMEM).
    int allow_growth(size_t max_entries, size_t byte_budget);

    // Waits until at least n producers are blocked in send() on a full FIFO.
    // For tests and diagnostics: it lets a test prove that back-pressure
    // holds a producer without sleeping. Producers only signal it while
    // someone waits here.
    void wait_for_blocked_senders(unsigned n);

private:
    struct Entry {
        void* obj = nullptr;
        unsigned stream = 0;
        size_t bytes = 0;  // payload of a packet, counted against byte_budget_
    };

    StreamThreadQueue() = default;
    int send_object(unsigned stream, void* obj, ObjectPool::Kind kind);
    int receive_object(int* stream, void* obj, ObjectPool::Kind kind);
    // Both run under mutex_; they return true when they produced a result.
    bool take_entry(int* stream, void* obj, int* ret);
    bool take_end(int* stream, int* ret);
    // Under mutex_: no room for another entry; down to the level at which
    // blocked producers are told there is room again.
    bool no_room() const;
    bool below_resume_level() const;
    void pop_front();
    // Takes mutex_, spinning briefly first: it is held only for a few
    // moves, and sleeping on it costs a wake-up round trip.
    void lock_spinning(std::unique_lock<std::mutex>& lock);


    // How long a producer blocked on a full FIFO waits before it looks for
    // room again without being told.
    static constexpr std::chrono::milliseconds kRoomRecheck{5};

    unsigned nb_streams_ = 0;
    size_t capacity_ = 0;      // entries, whatever their size
    size_t max_entries_ = 0;   // entries while under byte_budget_ (>= capacity_)
    size_t byte_budget_ = 0;   // 0: no growth
    MoveFn move_ = nullptr;

    // Everything below is guarded by mutex_.
    std::mutex mutex_;
    std::condition_variable cond_;
    std::unique_ptr<int[]> states_;  // TQ_* bits per stream
    Ring<Entry> fifo_;               // fixed capacity, shared by all streams
    size_t bytes_ = 0;               // sum of the entries' bytes
    ObjectPoolPtr pool_;
    unsigned blocked_senders_ = 0;   // producers waiting for room
    unsigned blocked_observers_ = 0; // callers of wait_for_blocked_senders()
    bool consumer_waiting_ = false;  // the consumer sleeps in receive()
};

using StreamThreadQueuePtr = std::unique_ptr<StreamThreadQueue>;

}  // namespace zv
