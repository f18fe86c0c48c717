// The sync queues of one output file: an encoder sync queue in front of
// the encoded audio and video streams and a muxing sync queue in front of
// packet writing, so that -shortest and -frames cut every stream where
// they should.
#include "zvtools/queues/sync_queue.h"
#include "zvtools/zorvan/mux/zorvan_mux_init_internal.h"
#include "zvtools/zorvan/sched/zorvan_sched.h"

namespace zv {

namespace {

// Attachments carry no packets that could be ordered by time, so they take no part in either
// queue.
bool is_interleaved(const OutputStream* ost) { return ost->type != AVMEDIA_TYPE_ATTACHMENT; }
bool is_av_encoded(const OutputStream* ost) {
    return ost->enc_ctx && (ost->type == AVMEDIA_TYPE_VIDEO || ost->type == AVMEDIA_TYPE_AUDIO);
}
// INT64_MAX stands for no limit.
bool is_frame_limited(const OutputStream* ost) { return ost->max_frames != INT64_MAX; }
// Audio encoders that take only frames of one size need the queue to cut them.
bool is_fixed_frame_audio(const OutputStream* ost) {
    return ost->enc_ctx && ost->type == AVMEDIA_TYPE_AUDIO &&
           !(ost->enc_ctx->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE);
}

// The sums and flags that setup_sync_queues decides on, gathered in one pass. The av_encoded
// streams are a subset of the interleaved ones.
struct StreamCounts {
    int interleaved = 0;
    int av_encoded = 0;
    int fixed_frame_audio = 0;
    bool frame_limited = false;
    bool av_encoded_frame_limited = false;
};

StreamCounts count_streams(const OutputFile* of) {
    StreamCounts c;
    for (int i = 0; i < of->nb_streams; i++) {
        const OutputStream* ost = of->streams[i];
        c.interleaved += is_interleaved(ost);
        c.av_encoded += is_av_encoded(ost);
        c.fixed_frame_audio += is_fixed_frame_audio(ost);
        c.frame_limited |= is_frame_limited(ost);
        c.av_encoded_frame_limited |= is_frame_limited(ost) && is_av_encoded(ost);
    }
    return c;
}

int setup_encoder_sync_queue(OutputFile* of, int64_t buf_size_us, int shortest) {
    Scheduler* sch = of->scheduler;
    int sq = sch->add_encoder_sync_queue(buf_size_us, of);
    if (sq < 0)
        return sq;
    for (int i = 0; i < of->nb_streams; i++) {
        const OutputStream* ost = of->streams[i];
        if (!is_av_encoded(ost))
            continue;
        // The third argument marks a stream whose end may cut the others: with -shortest that is
        // each stream, otherwise only those with a frame limit.
        int ret = sch->attach_encoder_to_sync_queue(static_cast<uint32_t>(sq),
                                                    static_cast<uint32_t>(ost->enc_sched_index),
                                                    shortest || is_frame_limited(ost), ost->max_frames);
        if (ret < 0)
            return ret;
    }
    return 0;
}

int setup_muxing_sync_queue(OutputFile* of, int64_t buf_size_us, int shortest) {
    // The queue stays in this local owner until each stream has been added, so an early return
    // destroys it and of->mux_sync_queue is not set.
    auto sq = TimestampSyncQueue::create(SYNC_QUEUE_PACKETS, buf_size_us, of);
    if (!sq)
        return AVERROR(ENOMEM);
    of->mux_sync_packet = av_packet_alloc();
    if (!of->mux_sync_packet)
        return AVERROR(ENOMEM);
    for (int i = 0; i < of->nb_streams; i++) {
        OutputStream* ost = of->streams[i];
        if (!is_interleaved(ost))
            continue;
        int idx = sq->add_stream(shortest || is_frame_limited(ost));
        if (idx < 0)
            return idx;
        ost->mux_sync_index = idx;
        // Here the limit is a separate call, made only for limited streams, while the encoder
        // queue is simply given INT64_MAX.
        if (is_frame_limited(ost))
            sq->set_frame_limit(static_cast<unsigned>(idx), static_cast<uint64_t>(ost->max_frames));
    }
    of->mux_sync_queue = sq.release();
    return 0;
}

}  // namespace

// Must run after all streams exist and their encoders and frame limits are set, because it counts
// them. Without a reason to synchronise, no queue is created at all.
int setup_sync_queues(OutputFile* of, int64_t buf_size_us, int shortest) {
    const StreamCounts c = count_streams(of);
    if (!((c.interleaved > 1 && shortest) || (c.interleaved > 0 && c.frame_limited) || c.fixed_frame_audio))
        return 0;
    // A frame limit on a copied stream does not count here, since no encoder queue could enforce
    // it.
    if ((shortest && c.av_encoded > 1) || c.av_encoded_frame_limited || c.fixed_frame_audio) {
        int ret = setup_encoder_sync_queue(of, buf_size_us, shortest);
        if (ret < 0)
            return ret;
    }
    // True if some stream bypasses the encoder queue, being copied or a subtitle. Encoded video
    // plus encoded audio gives 2 > 2 and needs no second queue; encoded video plus copied audio
    // gives 2 > 1, and the muxing queue then takes in both.
    if (c.interleaved > c.av_encoded)
        return setup_muxing_sync_queue(of, buf_size_us, shortest);
    return 0;
}

}  // namespace zv
