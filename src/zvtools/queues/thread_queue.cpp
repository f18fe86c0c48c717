#include "zvtools/queues/thread_queue.h"

#include <algorithm>

#include "zvtools/base/zv_common.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace zv {

namespace {

// Tries before sleeping on a held queue lock: enough to outlast a critical
// section (a few moves), far less than a sleep and wake-up round trip.
constexpr int kLockSpins = 200;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

}  // namespace

void StreamThreadQueue::lock_spinning(std::unique_lock<std::mutex>& lock) {
    for (int i = 0; i < kLockSpins; i++) {
        if (lock.try_lock())
            return;
        cpu_relax();
    }
    lock.lock();
}

void StreamThreadQueue::move_packet(void* dst, void* src) {
    av_packet_move_ref(static_cast<AVPacket*>(dst), static_cast<AVPacket*>(src));
}

void StreamThreadQueue::move_frame(void* dst, void* src) {
    av_frame_move_ref(static_cast<AVFrame*>(dst), static_cast<AVFrame*>(src));
}

std::unique_ptr<StreamThreadQueue> StreamThreadQueue::create(unsigned nb_streams, size_t capacity,
                                                             ObjectPoolPtr& pool, MoveFn move) {
    if (!pool || !move || capacity == 0)
        return nullptr;
    std::unique_ptr<StreamThreadQueue> tq(new (std::nothrow) StreamThreadQueue());
    if (!tq)
        return nullptr;
    tq->states_.reset(new (std::nothrow) int[nb_streams ? nb_streams : 1]());
    if (!tq->states_ || tq->fifo_.reserve(capacity) < 0)
        return nullptr;
    tq->nb_streams_ = nb_streams;
    tq->capacity_ = capacity;
    tq->max_entries_ = capacity;
    tq->move_ = move;
    tq->pool_ = std::move(pool);
    return tq;
}

std::unique_ptr<StreamThreadQueue> StreamThreadQueue::create_packet_queue(unsigned nb_streams,
                                                                          size_t capacity) {
    ObjectPoolPtr pool = ObjectPool::create_packet_pool();
    if (!pool)
        return nullptr;
    return create(nb_streams, capacity, pool, move_packet);
}

std::unique_ptr<StreamThreadQueue> StreamThreadQueue::create_frame_queue(unsigned nb_streams,
                                                                         size_t capacity) {
    ObjectPoolPtr pool = ObjectPool::create_frame_pool();
    if (!pool)
        return nullptr;
    return create(nb_streams, capacity, pool, move_frame);
}

int StreamThreadQueue::allow_growth(size_t max_entries, size_t byte_budget) {
    ZV_ASSERT_TEXT(pool_->kind() == ObjectPool::Kind::Packet, "only packets have a size");
    std::lock_guard lock(mutex_);
    if (max_entries <= capacity_ || byte_budget == 0)
        return 0;
    int ret = fifo_.reserve(max_entries);
    if (ret < 0)
        return ret;
    max_entries_ = max_entries;
    byte_budget_ = byte_budget;
    return 0;
}

bool StreamThreadQueue::no_room() const {
    const size_t n = fifo_.size();
    return n >= max_entries_ || (n >= capacity_ && bytes_ >= byte_budget_);
}

bool StreamThreadQueue::below_resume_level() const {
    const size_t n = fifo_.size();
    return n <= max_entries_ / 2 && (n <= capacity_ / 2 || bytes_ <= byte_budget_ / 2);
}

void StreamThreadQueue::pop_front() {
    bytes_ -= fifo_.front().bytes;
    fifo_.pop();
}

StreamThreadQueue::~StreamThreadQueue() {
    while (!fifo_.empty()) {
        pool_->release_raw(&fifo_.front().obj);
        pop_front();
    }
}

int StreamThreadQueue::send(unsigned stream, AVPacket* pkt) {
    return send_object(stream, pkt, ObjectPool::Kind::Packet);
}

int StreamThreadQueue::send(unsigned stream, AVFrame* frame) {
    return send_object(stream, frame, ObjectPool::Kind::Frame);
}

int StreamThreadQueue::receive(int* stream, AVPacket* pkt) {
    return receive_object(stream, pkt, ObjectPool::Kind::Packet);
}

int StreamThreadQueue::receive(int* stream, AVFrame* frame) {
    return receive_object(stream, frame, ObjectPool::Kind::Frame);
}

int StreamThreadQueue::send_object(unsigned stream, void* obj, ObjectPool::Kind kind) {
    ZV_ASSERT_TEXT(stream < nb_streams_, "stream < tq->nb_streams");
    ZV_ASSERT_TEXT(pool_->kind() == kind, "object type matches the queue");

    std::unique_lock lock(mutex_, std::defer_lock);
    lock_spinning(lock);
    int& state = states_[stream];
    if (state & TQ_SEND_CLOSED)
        return AVERROR(EINVAL);

    if (!(state & TQ_RECV_CLOSED) && no_room()) {
        blocked_senders_++;
        if (blocked_observers_)
            cond_.notify_all();
        // The consumer announces room only once it has drained down to
        // half, so a producer that outruns it wakes once for several
        // entries instead of once for each. The time limit keeps a
        // producer going when its consumer stops short of that level
        // (held up elsewhere) while there is room already.
        while (!(state & TQ_RECV_CLOSED) && no_room())
            cond_.wait_for(lock, kRoomRecheck);
        blocked_senders_--;
    }

    if (state & TQ_RECV_CLOSED) {
        // The consumer is done with this stream: tell the producer once, and
        // treat any later send as a use after close.
        state |= TQ_SEND_CLOSED;
        return AVERROR_EOF;
    }

    Entry entry;
    entry.stream = stream;
    if (kind == ObjectPool::Kind::Packet)
        entry.bytes = static_cast<size_t>(std::max(static_cast<AVPacket*>(obj)->size, 0));
    int ret = pool_->get_raw(&entry.obj);
    if (ret < 0)
        return ret;
    move_(entry.obj, obj);
    fifo_.push(entry);
    bytes_ += entry.bytes;
    // Woken under the lock, the consumer would at once block again on it.
    const bool wake = consumer_waiting_;
    lock.unlock();
    if (wake)
        cond_.notify_all();
    return 0;
}

// Takes the first entry of a stream the consumer still wants; entries of
// streams it closed are dropped on the way.
bool StreamThreadQueue::take_entry(int* stream, void* obj, int* ret) {
    while (!fifo_.empty()) {
        Entry entry = fifo_.front();
        pop_front();
        if (states_[entry.stream] & TQ_RECV_CLOSED) {
            pool_->release_raw(&entry.obj);
            continue;
        }
        move_(obj, entry.obj);
        pool_->release_raw(&entry.obj);
        *stream = static_cast<int>(entry.stream);
        *ret = 0;
        return true;
    }
    return false;
}

// With the FIFO empty: reports the end of the first stream whose producer
// finished and whose end was not reported yet, or the end of the queue.
bool StreamThreadQueue::take_end(int* stream, int* ret) {
    bool all_recv_closed = true;
    for (unsigned i = 0; i < nb_streams_; i++) {
        int& state = states_[i];
        if (!state) {
            all_recv_closed = false;
            continue;
        }
        if ((state & TQ_SEND_CLOSED) && !(state & TQ_RECV_CLOSED)) {
            state |= TQ_RECV_CLOSED;
            *stream = static_cast<int>(i);
            *ret = AVERROR_EOF;
            return true;
        }
        if (!(state & TQ_RECV_CLOSED))
            all_recv_closed = false;
    }
    if (all_recv_closed) {
        *ret = AVERROR_EOF;
        return true;
    }
    return false;
}

int StreamThreadQueue::receive_object(int* stream, void* obj, ObjectPool::Kind kind) {
    ZV_ASSERT_TEXT(pool_->kind() == kind, "object type matches the queue");
    *stream = -1;

    std::unique_lock lock(mutex_, std::defer_lock);
    lock_spinning(lock);
    for (;;) {
        const size_t fill_before = fifo_.size();
        int ret = 0;
        bool have_result = take_entry(stream, obj, &ret);
        if (!have_result)
            have_result = take_end(stream, &ret);
        // Dropped or taken entries made room for blocked producers; they
        // are told once the FIFO is down to half.
        const bool wake = blocked_senders_ && fifo_.size() != fill_before && below_resume_level();
        if (have_result) {
            lock.unlock();
            if (wake)
                cond_.notify_all();
            return ret;
        }
        if (wake)
            cond_.notify_all();
        consumer_waiting_ = true;
        cond_.wait(lock);
        consumer_waiting_ = false;
    }
}

void StreamThreadQueue::wait_for_blocked_senders(unsigned n) {
    std::unique_lock lock(mutex_);
    blocked_observers_++;
    cond_.wait(lock, [&] { return blocked_senders_ >= n; });
    blocked_observers_--;
}

void StreamThreadQueue::close_send(unsigned stream) {
    ZV_ASSERT_TEXT(stream < nb_streams_, "stream < tq->nb_streams");
    std::lock_guard lock(mutex_);
    states_[stream] |= TQ_SEND_CLOSED;
    cond_.notify_all();
}

void StreamThreadQueue::close_receive(unsigned stream) {
    ZV_ASSERT_TEXT(stream < nb_streams_, "stream < tq->nb_streams");
    std::lock_guard lock(mutex_);
    states_[stream] |= TQ_RECV_CLOSED;
    cond_.notify_all();
}

}  // namespace zv
