// Keeps the streams of one output file together: items are released so that
// no stream runs ahead of the slowest limiting stream. It also ends streams
// at a frame limit, ends every stream when the first limiting stream ends
// (-shortest), and cuts audio into frames of exactly the encoder's size.
#pragma once

#include "zvtools/queues/object_pool.h"

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/rational.h>
}

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zv {

enum SyncQueueType {
    SYNC_QUEUE_PACKETS = 0,
    SYNC_QUEUE_FRAMES = 1,
};

// Threads: the queue has no lock. Its users serialise every call: the
// scheduler holds the encoder sync slot's lock around each call for the
// frames kind; a muxer thread uses its packets queue alone. Nothing blocks.
//
// Ownership: send() moves the content of the caller's AVFrame*/AVPacket* into
// a pooled container (av_frame_move_ref / av_packet_move_ref) and leaves the
// caller's object blank; on AVERROR_EOF the caller keeps its object. receive()
// moves the released content into the caller's (blank) object.
//
// Programming errors stop the program (assertion): a stream index out of
// range, a time base that is not positive, a time base change while items
// are queued, an item type that does not match the kind, and
// set_frame_size() on a packets queue.
class TimestampSyncQueue {
public:
    // max_buffer_us: how far (microseconds) a stream's newest item may lie
    // ahead of its oldest queued one before lagging streams are nudged
    // forward. log_target: the av_log context of the debug messages (may be
    // null). Null on memory failure.
    static std::unique_ptr<TimestampSyncQueue> create(SyncQueueType type, int64_t max_buffer_us,
                                                      void* log_target);
    // Frees the queued items (back to the pool), the streams and the pool.
    static void destroy(std::unique_ptr<TimestampSyncQueue>& sq) { sq.reset(); }

    TimestampSyncQueue(const TimestampSyncQueue&) = delete;
    TimestampSyncQueue& operator=(const TimestampSyncQueue&) = delete;
    ~TimestampSyncQueue();

    // Adds a stream; a limiting stream's progress limits the others and its
    // end ends the others (at its end timestamp). Returns the new stream's
    // index or AVERROR(ENOMEM).
    int add_stream(bool limiting);
    // The stream ends once this many frames were sent (counted in fixed-size
    // frames when a frame size is set); at once if already reached.
    void set_frame_limit(unsigned stream, uint64_t max_frames);
    // Frames kind only: audio of this stream leaves in frames of exactly
    // `frame_samples` samples (the last one may be shorter).
    void set_frame_size(unsigned stream, int frame_samples);

    // Queues an item, or ends the stream for a null item (then returns 0).
    // Returns 0; AVERROR_EOF when the stream is done (frame limit, end sent,
    // or ended by a limiting stream), the caller keeping its item; or an
    // error, the caller keeping its item.
    int send(unsigned stream, AVFrame* frame);
    int send(unsigned stream, AVPacket* pkt);
    int send(unsigned stream, std::nullptr_t) { return send_end(stream); }

    // Releases the next item of `stream`, or of any stream for -1. Returns
    // the index of the stream the item belongs to (its content now in the
    // caller's object); AVERROR(EAGAIN) when nothing may be released yet;
    // AVERROR_EOF when the stream (for -1: every stream) is done and drained,
    // or the whole queue is done; or an allocation error.
    int receive(int stream, AVFrame* frame);
    int receive(int stream, AVPacket* pkt);

    SyncQueueType type() const { return type_; }
    unsigned nb_streams() const { return static_cast<unsigned>(streams_.size()); }

private:
    struct Stream {
        Ring<void*> fifo;                   // queued containers, oldest first
        AVRational time_base{1, 1};         // of the stream's items, from the first one
        uint64_t samples_queued = 0;        // audio samples held in fifo
        int64_t latest_end_ts = AV_NOPTS_VALUE;  // largest item end seen, in time_base
        bool is_limiting = false;
        bool is_done = false;               // no more items are accepted
        uint64_t sent_frames = 0;
        uint64_t sent_samples = 0;
        uint64_t frame_limit = UINT64_MAX;
        int fixed_frame_samples = 0;        // 0: frames pass as they are
    };
    TimestampSyncQueue() = default;

    int send_end(unsigned stream);
    int send_item(unsigned stream, void* item);
    int receive_item(int stream, void* dst);
    int receive_any(int stream, void* dst);
    int take_item(unsigned stream, void* dst);
    int take_fixed_size(Stream& st, unsigned n, void* dst);
    int assemble_frame(Stream& st, unsigned n, AVFrame* dst);
    bool same_sample_layout(const Stream& st, unsigned n) const;
    void advance_end(unsigned stream, int64_t ts);
    void recompute_slowest();
    void close_stream(unsigned stream);
    bool overflow_nudge(int stream);
    bool frame_aligned(const AVFrame* frame) const;
    // Negative, zero or positive as stream a's end is before, at or after
    // stream b's (across their time bases).
    int compare_ends(const Stream& a, const Stream& b) const;

    SyncQueueType type_ = SYNC_QUEUE_FRAMES;
    void* log_target_ = nullptr;
    bool all_done_ = false;
    int slowest_limiting_ = -1;
    int earliest_done_limiting_ = -1;
    int64_t max_buffer_us_ = 0;
    std::vector<Stream> streams_;
    ObjectPoolPtr pool_;
    bool have_limiting_ = false;
    unsigned align_mask_ = 0;
};

using TimestampSyncQueuePtr = std::unique_ptr<TimestampSyncQueue>;

}  // namespace zv
