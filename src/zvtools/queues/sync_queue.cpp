/*
 * Holds packets or frames of several streams and lets them out in step. Sending moves an item into
 * a pooled container, queues it and advances its stream's end; an item with a timestamp may leave
 * once its end is no later than that of the limiting stream furthest behind. Ends only move
 * forward, and a limiting stream that finishes also finishes the streams that have got as far.
 * When nothing can leave, receiving may push silent streams' ends forward and try once more.
 * Streams have to be added before their index is used in any other call.
 */
#include "zvtools/queues/sync_queue.h"

#include "zvtools/base/zv_common.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/cpu.h>
#include <libavutil/mathematics.h>
#include <libavutil/samplefmt.h>
}

#include <algorithm>
#include <new>

namespace zv {

namespace {

AVRational samples_tb(const AVFrame* frame) { return AVRational{1, frame->sample_rate}; }

// Drops the first k samples of a queued audio frame by moving its plane
// pointers, so the rest can still be passed on by reference.
void skip_samples(AVFrame* frame, int k) {
    const AVSampleFormat fmt = static_cast<AVSampleFormat>(frame->format);
    const int bps = av_get_bytes_per_sample(fmt);
    const bool planar = av_sample_fmt_is_planar(fmt);
    const int channels = frame->ch_layout.nb_channels;
    ZV_ASSERT_TEXT(bps > 0, "bps > 0");
    // At least one sample must remain; a frame that is used up has to be released by the caller
    // instead.
    ZV_ASSERT_TEXT(k < frame->nb_samples, "k < frame->nb_samples");

    // Interleaved samples of all channels share one plane, so k counts once per channel there.
    // Skipping 100 samples of 16-bit stereo moves the pointer by 100 * 2 * 2 = 400 bytes if
    // interleaved, and each of the two pointers by 200 if planar.
    const ptrdiff_t offset = static_cast<ptrdiff_t>(k) * bps * (planar ? 1 : channels);
    const int planes = planar ? channels : 1;
    for (int i = 0; i < planes; i++)
        frame->extended_data[i] += offset;
    // Assigns instead of adding the offset again, because extended_data usually points at data
    // itself, and a second addition would then skip twice.
    for (int i = 0; i < std::min(planes, AV_NUM_DATA_POINTERS); i++)
        frame->data[i] = frame->extended_data[i];
    // Audio uses only linesize[0]. It shrinks with the plane so that it doesn't reach past the
    // buffer's end, and frame_aligned() tests the new value later.
    frame->linesize[0] -= static_cast<int>(offset);
    frame->nb_samples -= k;
    frame->duration = av_rescale_q(frame->nb_samples, samples_tb(frame), frame->time_base);
    if (frame->pts != AV_NOPTS_VALUE)
        frame->pts += av_rescale_q(k, samples_tb(frame), frame->time_base);
}

// ---- item accessors: the queue holds AVFrame or AVPacket containers ----

struct ItemOps {
    // Lets the queue logic run on void pointers without knowing the item type. A samples() result
    // of 0 marks an item that is handled whole, outside the sample accounting.
    AVRational (*time_base)(const void*);
    int64_t (*pts)(const void*);
    int64_t (*duration)(const void*);
    int (*samples)(const void*);
    int (*sample_rate)(const void*);
    void (*move)(void* dst, void* src);
};

const ItemOps kFrameOps = {
    [](const void* p) { return static_cast<const AVFrame*>(p)->time_base; },
    [](const void* p) { return static_cast<const AVFrame*>(p)->pts; },
    [](const void* p) { return static_cast<const AVFrame*>(p)->duration; },
    [](const void* p) { return static_cast<const AVFrame*>(p)->nb_samples; },
    [](const void* p) { return static_cast<const AVFrame*>(p)->sample_rate; },
    [](void* d, void* s) { av_frame_move_ref(static_cast<AVFrame*>(d), static_cast<AVFrame*>(s)); },
};

// Zero samples keep packets out of the branch in send_item() that casts the container to AVFrame.
const ItemOps kPacketOps = {
    [](const void* p) { return static_cast<const AVPacket*>(p)->time_base; },
    [](const void* p) { return static_cast<const AVPacket*>(p)->pts; },
    [](const void* p) { return static_cast<const AVPacket*>(p)->duration; },
    [](const void*) { return 0; },
    [](const void*) { return 0; },
    [](void* d, void* s) {
        av_packet_move_ref(static_cast<AVPacket*>(d), static_cast<AVPacket*>(s));
    },
};

const ItemOps& ops_for(SyncQueueType type) {
    return type == SYNC_QUEUE_FRAMES ? kFrameOps : kPacketOps;
}

// pts + duration, or pts + nb_samples samples when nb_samples is nonzero.
int64_t item_end_ts(const ItemOps& ops, const void* item, unsigned nb_samples) {
    // With pts 1000 in a 1/1000 time base, 480 samples at 48000 Hz last 10 ticks, so the end is
    // 1010. The item's own duration is used only when nb_samples is 0.
    const int64_t pts = ops.pts(item);
    if (pts == AV_NOPTS_VALUE)
        return AV_NOPTS_VALUE;
    if (nb_samples)
        return pts + av_rescale_q(nb_samples, AVRational{1, ops.sample_rate(item)},
                                  ops.time_base(item));
    return pts + ops.duration(item);
}

}  // namespace

// ---- lifecycle and configuration ----

std::unique_ptr<TimestampSyncQueue> TimestampSyncQueue::create(SyncQueueType type,
                                                               int64_t max_buffer_us,
                                                               void* log_target) {
    std::unique_ptr<TimestampSyncQueue> sq(new (std::nothrow) TimestampSyncQueue());
    if (!sq)
        return nullptr;
    sq->type_ = type;
    sq->max_buffer_us_ = max_buffer_us;
    sq->log_target_ = log_target;
    sq->pool_ = type == SYNC_QUEUE_FRAMES ? ObjectPool::create_frame_pool()
                                          : ObjectPool::create_packet_pool();
    // The half-built queue is destroyed here with a null pool_, which its destructor doesn't touch
    // because there are no streams yet.
    if (!sq->pool_)
        return nullptr;
    return sq;
}

// The queue owns the containers in its fifos. They go back while pool_ still exists, since members
// are destroyed only after this body has run.
TimestampSyncQueue::~TimestampSyncQueue() {
    for (Stream& st : streams_) {
        while (!st.fifo.empty()) {
            pool_->release_raw(&st.fifo.front());
            st.fifo.pop();
        }
    }
}

// The returned index is the stream's identity in every later call.
int TimestampSyncQueue::add_stream(bool limiting) {
    Stream st;
    st.is_limiting = limiting;
    if (st.fifo.reserve(1) < 0)
        return AVERROR(ENOMEM);
    try {
        // Moved, because the stream's Ring can't be copied.
        streams_.push_back(std::move(st));
    } catch (const std::bad_alloc&) {
        return AVERROR(ENOMEM);
    }
    // Updated only after the stream is stored, so a failed call doesn't leave the queue waiting
    // for a limiting stream that isn't there.
    have_limiting_ = have_limiting_ || limiting;
    return static_cast<int>(streams_.size() - 1);
}

void TimestampSyncQueue::set_frame_limit(unsigned stream, uint64_t max_frames) {
    ZV_ASSERT_TEXT(stream < streams_.size(), "stream < sq->nb_streams");
    Stream& st = streams_[stream];
    st.frame_limit = max_frames;
    // The limit may arrive after items were sent, so it is checked at once; a limit of 0 finishes
    // the stream before its first item.
    if (st.sent_frames >= st.frame_limit)
        close_stream(stream);
}

void TimestampSyncQueue::set_frame_size(unsigned stream, int frame_samples) {
    ZV_ASSERT_TEXT(stream < streams_.size(), "stream < sq->nb_streams");
    ZV_ASSERT_TEXT(type_ == SYNC_QUEUE_FRAMES, "sq->type == SYNC_QUEUE_FRAMES");
    ZV_ASSERT_TEXT(frame_samples >= 0, "frame_samples >= 0");
    // From now on the stream's output is cut or joined to this many samples; 0 passes frames on as
    // they were sent.
    streams_[stream].fixed_frame_samples = frame_samples;
    // The alignment is a power of two, so subtracting 1 gives a mask of the low bits: 32 becomes
    // 31. It is needed only for fixed sizes, hence set here.
    align_mask_ = static_cast<unsigned>(av_cpu_max_align()) - 1;
}

// ---- stream ends and the limiting streams ----

int TimestampSyncQueue::compare_ends(const Stream& a, const Stream& b) const {
    // Both ends must be set, since AV_NOPTS_VALUE would compare as a huge negative time; the
    // callers check this first.
    return av_compare_ts(a.latest_end_ts, a.time_base, b.latest_end_ts, b.time_base);
}

// Marks a stream as finished but leaves its queued items to be received. Repeated calls are
// allowed and log only the first time.
void TimestampSyncQueue::close_stream(unsigned stream) {
    Stream& st = streams_[stream];
    if (!st.is_done)
        av_log(log_target_, AV_LOG_DEBUG, "sq: finish %u; head ts %s\n", stream,
               ts_time_str(st.latest_end_ts, st.time_base).c_str());
    st.is_done = true;

    // A limiting stream that ended ends every stream that got as far (-shortest).
    if (st.is_limiting && st.latest_end_ts != AV_NOPTS_VALUE) {
        // Keeps the finished limiting stream with the smallest end. If one ended at 5 s and
        // another now ends at 4 s, the limit becomes 4 s, and a stream already at 4.5 s is
        // finished below.
        if (earliest_done_limiting_ < 0 ||
            compare_ends(st, streams_[earliest_done_limiting_]) < 0)
            earliest_done_limiting_ = static_cast<int>(stream);
        const Stream& limit = streams_[earliest_done_limiting_];
        for (unsigned i = 0; i < streams_.size(); i++) {
            Stream& other = streams_[i];
            // Streams without an end or still short of the limit stay open; advance_end() finishes
            // them when they reach it.
            if (i == stream || other.latest_end_ts == AV_NOPTS_VALUE ||
                compare_ends(other, limit) < 0)
                continue;
            if (!other.is_done)
                av_log(log_target_, AV_LOG_DEBUG, "sq: finish secondary %u; head ts %s\n", i,
                       ts_time_str(other.latest_end_ts, other.time_base).c_str());
            other.is_done = true;
        }
    }

    const bool every_done =
        std::all_of(streams_.begin(), streams_.end(), [](const Stream& s) { return s.is_done; });
    // Once every stream is done, no end can move any more, so take_item() may report EOF instead
    // of asking the caller to wait.
    if (every_done && !all_done_) {
        all_done_ = true;
        av_log(log_target_, AV_LOG_DEBUG, "sq: finish queue\n");
    }
}

// Finds the limiting stream with the smallest end, which decides what may leave. With ends at 2 s
// and 3 s the first is slowest; when it moves to 4 s, the scan picks the second.
void TimestampSyncQueue::recompute_slowest() {
    if (slowest_limiting_ < 0) {
        // Nothing can be compared until every limiting stream has an end.
        for (const Stream& st : streams_)
            if (st.is_limiting && st.latest_end_ts == AV_NOPTS_VALUE)
                return;
        for (unsigned i = 0; i < streams_.size() && slowest_limiting_ < 0; i++)
            if (streams_[i].is_limiting)
                slowest_limiting_ = static_cast<int>(i);
        // Holds because advance_end() calls this only for a limiting stream.
        ZV_ASSERT_TEXT(slowest_limiting_ >= 0, "sq->slowest_limiting >= 0");
    }
    for (unsigned i = 0; i < streams_.size(); i++) {
        const Stream& st = streams_[i];
        if (st.is_limiting && st.latest_end_ts != AV_NOPTS_VALUE &&
            compare_ends(st, streams_[slowest_limiting_]) < 0)
            slowest_limiting_ = static_cast<int>(i);
    }
}

// Moves a stream's end forward only. An item whose end is not later, as with packets out of pts
// order, changes nothing here.
void TimestampSyncQueue::advance_end(unsigned stream, int64_t ts) {
    Stream& st = streams_[stream];
    if (ts == AV_NOPTS_VALUE ||
        (st.latest_end_ts != AV_NOPTS_VALUE && ts <= st.latest_end_ts))
        return;
    // Stored before the checks below, as both close_stream() and recompute_slowest() read it.
    st.latest_end_ts = ts;

    if (earliest_done_limiting_ >= 0 &&
        av_compare_ts(streams_[earliest_done_limiting_].latest_end_ts,
                      streams_[earliest_done_limiting_].time_base, ts, st.time_base) <= 0)
        close_stream(stream);

    // Ends only grow, so a limiting stream that isn't the slowest can't become it by moving; a
    // rescan is needed only when the slowest itself moved or none is chosen yet.
    if (st.is_limiting && (slowest_limiting_ < 0 || slowest_limiting_ == static_cast<int>(stream)))
        recompute_slowest();
}

// ---- send ----

int TimestampSyncQueue::send(unsigned stream, AVFrame* frame) {
    // A null frame means end of stream, whatever the queue's item type.
    if (!frame)
        return send_end(stream);
    ZV_ASSERT_TEXT(type_ == SYNC_QUEUE_FRAMES, "sq->type == SYNC_QUEUE_FRAMES");
    return send_item(stream, frame);
}

int TimestampSyncQueue::send(unsigned stream, AVPacket* pkt) {
    if (!pkt)
        return send_end(stream);
    ZV_ASSERT_TEXT(type_ == SYNC_QUEUE_PACKETS, "sq->type == SYNC_QUEUE_PACKETS");
    return send_item(stream, pkt);
}

int TimestampSyncQueue::send_end(unsigned stream) {
    ZV_ASSERT_TEXT(stream < streams_.size(), "stream < sq->nb_streams");
    av_log(log_target_, AV_LOG_DEBUG, "sq: %u EOF\n", stream);
    close_stream(stream);
    return 0;
}

int TimestampSyncQueue::send_item(unsigned stream, void* item) {
    ZV_ASSERT_TEXT(stream < streams_.size(), "stream < sq->nb_streams");
    const ItemOps& ops = ops_for(type_);
    Stream& st = streams_[stream];
    // The item is left untouched with the caller when the stream has finished.
    if (st.is_done)
        return AVERROR_EOF;

    const AVRational tb = ops.time_base(item);
    ZV_ASSERT_TEXT(tb.num > 0 && tb.den > 0, "tb.num > 0 && tb.den > 0");
    // Queued timestamps are read in the stream's time base, so it may change only while the fifo
    // is empty. The end is converted to keep its meaning: 48000 in 1/48000 becomes 1000 in 1/1000.
    if (av_cmp_q(tb, st.time_base)) {
        ZV_ASSERT_TEXT(st.fifo.empty(), "st->fifo is empty");
        if (st.latest_end_ts != AV_NOPTS_VALUE)
            st.latest_end_ts = av_rescale_q(st.latest_end_ts, st.time_base, tb);
        st.time_base = tb;
    }

    void* obj = nullptr;
    int ret = pool_->get_raw(&obj);
    if (ret < 0)
        return ret;
    // The content now belongs to the queue, and the caller's item is blank but still the caller's
    // container.
    ops.move(obj, item);

    // For audio the duration is derived from the sample count, replacing what the sender set; the
    // end computed below depends on it.
    const int nb_samples = ops.samples(obj);
    if (nb_samples) {
        AVFrame* frame = static_cast<AVFrame*>(obj);
        ZV_ASSERT_TEXT(frame->sample_rate > 0, "frame->sample_rate > 0");
        frame->duration = av_rescale_q(nb_samples, samples_tb(frame), tb);
    }

    const int64_t ts = item_end_ts(ops, obj, 0);
    av_log(log_target_, AV_LOG_DEBUG, "sq: send %u ts %s\n", stream, ts_time_str(ts, tb).c_str());

    // Queued before any end or counter changes, so that a failure can hand the content back and
    // leave the stream's accounting as it was.
    ret = st.fifo.push_growing(obj);
    if (ret < 0) {
        ops.move(item, obj);
        pool_->release_raw(&obj);
        return ret;
    }

    advance_end(stream, ts);

    st.samples_queued += nb_samples;
    st.sent_samples += nb_samples;
    // With a fixed size, frames are counted as whole output frames: 2500 samples at a size of 1024
    // count as 2. Otherwise each item counts as one.
    st.sent_frames = st.fixed_frame_samples ? st.sent_samples / st.fixed_frame_samples
                                            : st.sent_frames + 1;
    // The item that reaches the limit is already queued and can still be received; only later
    // sends get AVERROR_EOF.
    if (st.sent_frames >= st.frame_limit) {
        av_log(log_target_, AV_LOG_DEBUG, "sq: %u frames_max %llu reached\n", stream,
               static_cast<unsigned long long>(st.frame_limit));
        close_stream(stream);
    }
    return 0;
}

// ---- receive ----

int TimestampSyncQueue::receive(int stream, AVFrame* frame) {
    ZV_ASSERT_TEXT(type_ == SYNC_QUEUE_FRAMES, "sq->type == SYNC_QUEUE_FRAMES");
    return receive_item(stream, frame);
}

int TimestampSyncQueue::receive(int stream, AVPacket* pkt) {
    ZV_ASSERT_TEXT(type_ == SYNC_QUEUE_PACKETS, "sq->type == SYNC_QUEUE_PACKETS");
    return receive_item(stream, pkt);
}

int TimestampSyncQueue::receive_item(int stream, void* dst) {
    ZV_ASSERT_TEXT(stream >= -1 && stream < static_cast<int>(streams_.size()),
                   "stream >= -1 && stream < sq->nb_streams");
    int ret = receive_any(stream, dst);
    // Tries again once, and only when waiting was the answer; EOF and errors go straight back to
    // the caller.
    if (ret == AVERROR(EAGAIN) && overflow_nudge(stream))
        ret = receive_any(stream, dst);
    return ret;
}

int TimestampSyncQueue::receive_any(int stream, void* dst) {
    if (stream >= 0)
        return take_item(static_cast<unsigned>(stream), dst);

    bool every_eof = true;
    // Lower indices are served first, not the earliest timestamp; the order across streams is kept
    // only through the release rule in take_item().
    for (unsigned i = 0; i < streams_.size(); i++) {
        const int ret = take_item(i, dst);
        if (ret >= 0)
            return ret;
        if (ret != AVERROR_EOF && ret != AVERROR(EAGAIN))
            return ret;
        if (ret != AVERROR_EOF)
            every_eof = false;
    }
    // EOF needs every stream to report it; one that may still deliver turns the answer into
    // EAGAIN.
    return every_eof ? AVERROR_EOF : AVERROR(EAGAIN);
}

// Returns the stream index on success, so 0 is a valid result and failures are negative.
int TimestampSyncQueue::take_item(unsigned stream, void* dst) {
    const ItemOps& ops = ops_for(type_);
    Stream& st = streams_[stream];
    unsigned n = static_cast<unsigned>(st.fixed_frame_samples);

    // With no fixed size n is 0, and any queued item passes the sample test. A finished stream may
    // give a short last frame: with 300 samples left and a size of 1024, n becomes 300.
    if (!st.fifo.empty() && (st.samples_queued >= n || st.is_done)) {
        if (st.is_done)
            n = static_cast<unsigned>(std::min<uint64_t>(n, st.samples_queued));

        const int64_t ts = item_end_ts(ops, st.fifo.front(), n);
        const Stream* slowest = slowest_limiting_ >= 0 ? &streams_[slowest_limiting_] : nullptr;
        // An item without a timestamp can't be compared and leaves at once, as does everything
        // when no stream is limiting. While a limiting stream still has no end, slowest is null
        // and timed items wait.
        const bool releasable =
            ts == AV_NOPTS_VALUE || !have_limiting_ ||
            (slowest && av_compare_ts(ts, st.time_base, slowest->latest_end_ts,
                                      slowest->time_base) <= 0);
        if (releasable) {
            if (n) {
                const int ret = take_fixed_size(st, n, dst);
                if (ret < 0)
                    return ret;
            } else {
                void* head = st.fifo.front();
                // Read before the move, which blanks the head and would make the count 0.
                st.samples_queued -= ops.samples(head);
                ops.move(dst, head);
                pool_->release_raw(&head);
                st.fifo.pop();
            }
            av_log(log_target_, AV_LOG_DEBUG, "sq: receive %u ts %s queue head %d ts %s\n",
                   stream, ts_time_str(item_end_ts(ops, dst, 0), st.time_base).c_str(),
                   slowest_limiting_,
                   slowest ? ts_time_str(slowest->latest_end_ts, slowest->time_base).c_str()
                           : "N/A");
            return static_cast<int>(stream);
        }
    }

    if (all_done_)
        return AVERROR_EOF;
    // A finished stream with items left isn't at its end: they wait for the slowest limiting
    // stream to catch up.
    if (st.is_done)
        return st.fifo.empty() ? AVERROR_EOF : AVERROR(EAGAIN);
    return AVERROR(EAGAIN);
}

// Tests the first plane's address and line size against the mask, and that the line holds at least
// one full unit. After skipping 441 samples of 16-bit mono, the address moves by 882 bytes, no
// multiple of 32, so a 32-byte alignment fails and the samples get copied instead.
bool TimestampSyncQueue::frame_aligned(const AVFrame* frame) const {
    return (reinterpret_cast<uintptr_t>(frame->data[0]) & align_mask_) == 0 &&
           (static_cast<unsigned>(frame->linesize[0]) & align_mask_) == 0 &&
           static_cast<unsigned>(frame->linesize[0]) > align_mask_;
}

// Releases exactly n samples: the head frame itself when it fits, a cut-down
// reference to it when it is larger, otherwise a copy assembled from as many
// queued frames as needed.
int TimestampSyncQueue::take_fixed_size(Stream& st, unsigned n, void* dst_item) {
    AVFrame* dst = static_cast<AVFrame*>(dst_item);
    AVFrame* head = static_cast<AVFrame*>(st.fifo.front());
    const unsigned head_samples = static_cast<unsigned>(head->nb_samples);

    if (head_samples == n && frame_aligned(head)) {
        av_frame_move_ref(dst, head);
        void* container = head;
        pool_->release_raw(&container);
        st.fifo.pop();
        st.samples_queued -= n;
    } else if (head_samples > n && frame_aligned(head)) {
        // The reference is taken before the head is advanced, so dst starts at the old first
        // sample. Both share one buffer, and a failure leaves the queue unchanged.
        const int ret = av_frame_ref(dst, head);
        if (ret < 0)
            return ret;
        dst->nb_samples = static_cast<int>(n);
        skip_samples(head, static_cast<int>(n));
        st.samples_queued -= n;
    } else {
        const int ret = assemble_frame(st, n, dst);
        if (ret < 0)
            return ret;
    }
    // A cut or joined frame still carries the duration of the frame it came from, so it is set
    // again for n samples.
    dst->duration = av_rescale_q(n, samples_tb(dst), dst->time_base);
    return 0;
}

// Whether the queued frames that will provide the next n samples all share
// the first one's sample format and channel count.
bool TimestampSyncQueue::same_sample_layout(const Stream& st, unsigned n) const {
    const AVFrame* first = static_cast<const AVFrame*>(st.fifo.front());
    uint64_t missing = n;
    for (size_t i = 0; i < st.fifo.size() && missing > 0; i++) {
        const AVFrame* f = static_cast<const AVFrame*>(st.fifo.at(i));
        if (f->format != first->format || f->ch_layout.nb_channels != first->ch_layout.nb_channels)
            return false;
        // Stops once n samples are covered, so a format change further back doesn't matter;
        // std::min keeps the unsigned count from wrapping.
        missing -= std::min<uint64_t>(missing, static_cast<uint64_t>(f->nb_samples));
    }
    return true;
}

int TimestampSyncQueue::assemble_frame(Stream& st, unsigned n, AVFrame* dst) {
    const AVFrame* first = static_cast<const AVFrame*>(st.fifo.front());

    // Joining frames of different layouts would read past the planes or
    // samples of the smaller one.
    if (!same_sample_layout(st, n)) {
        av_log(log_target_, AV_LOG_ERROR,
               "sq: audio frames to join differ in sample format or channel count\n");
        return AVERROR(EINVAL);
    }

    // Everything that can fail happens before any queued frame is touched.
    AVFrame* out = nullptr;
    int ret = pool_->get(&out);
    if (ret < 0)
        return ret;
    // av_frame_get_buffer() sizes the planes from format, sample count and channel layout, so
    // these come first. The other properties, pts among them, are the first frame's, as the output
    // begins with its first sample.
    out->format = first->format;
    out->nb_samples = static_cast<int>(n);
    ret = av_channel_layout_copy(&out->ch_layout, &first->ch_layout);
    if (ret >= 0)
        ret = av_frame_get_buffer(out, 0);
    if (ret >= 0)
        ret = av_frame_copy_props(out, first);
    if (ret < 0) {
        pool_->release(&out);
        return ret;
    }
    out->sample_rate = first->sample_rate;

    const AVSampleFormat fmt = static_cast<AVSampleFormat>(out->format);
    const int channels = out->ch_layout.nb_channels;
    unsigned copied = 0;
    // For n = 1024 and two queued frames of 600, this takes 600 and then 424, leaving 176 in the
    // second. From here on first must not be used, since its container may already be back in the
    // pool.
    while (copied < n) {
        AVFrame* src = static_cast<AVFrame*>(st.fifo.front());
        const unsigned take = std::min(n - copied, static_cast<unsigned>(src->nb_samples));
        av_samples_copy(out->extended_data, src->extended_data, static_cast<int>(copied), 0,
                        static_cast<int>(take), channels, fmt);
        if (take < static_cast<unsigned>(src->nb_samples)) {
            skip_samples(src, static_cast<int>(take));
        } else {
            // A used-up frame is released, because skip_samples() requires a remainder.
            void* container = src;
            pool_->release_raw(&container);
            st.fifo.pop();
        }
        copied += take;
    }
    st.samples_queued -= copied;

    av_frame_move_ref(dst, out);
    pool_->release(&out);
    return 0;
}

// ---- overflow nudge ----

// When one stream's buffered span exceeds max_buffer_us while others are
// silent, move the silent streams' ends forward so that the buffered items
// can go; otherwise a stream that sends nothing would hold everything.
bool TimestampSyncQueue::overflow_nudge(int stream) {
    const ItemOps& ops = ops_for(type_);
    int idx = stream;
    // Without a given stream, the one whose end is furthest ahead is examined, as it is the
    // likeliest to hold a long backlog.
    if (idx < 0) {
        for (unsigned i = 0; i < streams_.size(); i++) {
            const Stream& st = streams_[i];
            if (st.latest_end_ts != AV_NOPTS_VALUE &&
                (idx < 0 || compare_ends(st, streams_[idx]) > 0))
                idx = static_cast<int>(i);
        }
        if (idx < 0)
            return false;
    }

    const Stream& st = streams_[idx];
    // Becomes the end of the first queued item that has a timestamp; the span runs from there to
    // the stream's latest end.
    int64_t tail = AV_NOPTS_VALUE;
    for (size_t i = 0; i < st.fifo.size() && tail == AV_NOPTS_VALUE; i++)
        tail = item_end_ts(ops, st.fifo.at(i), 0);
    // With max_buffer_us_ at 10000000, a head ending at 1 s and a latest end of 12 s give an 11 s
    // span, so the others are moved. A span equal to the maximum is enough.
    if (tail == AV_NOPTS_VALUE || st.latest_end_ts == AV_NOPTS_VALUE ||
        tail >= st.latest_end_ts ||
        av_rescale_q(st.latest_end_ts - tail, st.time_base, kTimeBaseQ) < max_buffer_us_)
        return false;

    // The target lies just past the head item, not at the end of the backlog, so silent streams
    // are moved no further than needed.
    tail++;
    for (unsigned i = 0; i < streams_.size(); i++) {
        Stream& other = streams_[i];
        if (static_cast<int>(i) == idx || other.is_done)
            continue;
        if (other.latest_end_ts != AV_NOPTS_VALUE &&
            av_compare_ts(other.latest_end_ts, other.time_base, tail, st.time_base) >= 0)
            continue;
        // A stream that never had an item has no time base of its own yet;
        // in the placeholder 1/1 its end would move in whole seconds and
        // release that much at once. It takes the nudging stream's instead
        // (its first item may still change it, nothing being queued).
        if (other.latest_end_ts == AV_NOPTS_VALUE && other.fifo.empty())
            other.time_base = st.time_base;
        int64_t new_end = av_rescale_q(tail, st.time_base, other.time_base);
        // Rescaling to a coarser time base can land on the old end, which advance_end() would
        // ignore. A tail of 1001 in 1/1000 gives 25 in 1/25; if the end is already 25, it becomes
        // 26.
        if (other.latest_end_ts != AV_NOPTS_VALUE)
            new_end = std::max(new_end, other.latest_end_ts + 1);
        av_log(log_target_, AV_LOG_DEBUG, "sq: %u overflow heardbeat %s -> %s\n", i,
               ts_time_str(other.latest_end_ts, other.time_base).c_str(),
               ts_time_str(new_end, other.time_base).c_str());
        // Goes through advance_end() so that the slowest stream and the finish limit are updated
        // as for a real item.
        advance_end(i, new_end);
    }
    return true;
}

}  // namespace zv
