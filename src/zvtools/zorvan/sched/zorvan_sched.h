// The transcoder's scheduler: a graph of demuxer, decoder, filter-graph,
// encoder and muxer nodes, one thread per node, bounded queues between them,
// back-pressure and end-of-stream propagation in both directions.
//
// Stages plug in as task functions: a plain function pointer plus the stage
// object it runs on. The scheduler owns its node records and queues, never the
// stage objects. Every stage object must be an av_log context (its first
// member a `const AVClass*`, declared with ZV_LOG_CONTEXT): the scheduler
// logs on it ("Starting thread..."), names it as the parent log context of
// the node's own record, and names the node's thread after its item name.
//
// Threads: registration, connect, start, stop and freeing run on the main
// thread; the send and receive operations run on the node threads named in
// each comment; `wait` and `filter_command` run on the main thread.
//
// Ownership of packets and frames: every send moves the *content* of the
// caller's object into the scheduler and leaves the caller's object blank;
// the container itself never changes hands. When a send returns AVERROR_EOF
// the destination is finished; the producer stops feeding it (not an error).
#pragma once

#include "zvtools/base/zv_common.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zv {

enum SchNodeType : uint32_t {
    SCH_NODE_TYPE_NONE = 0,
    SCH_NODE_TYPE_DEMUX = 1,
    SCH_NODE_TYPE_MUX = 2,
    SCH_NODE_TYPE_DEC = 3,
    SCH_NODE_TYPE_ENC = 4,
    SCH_NODE_TYPE_FILTER_IN = 5,
    SCH_NODE_TYPE_FILTER_OUT = 6,
};

// Markers in the opaque value of packets and frames that carry no data.
// An empty packet with a heartbeat marker is not a flush request, even
// though it looks like one.
enum FrameOpaque : intptr_t {
    FRAME_OPAQUE_SUBTITLE_HEARTBEAT = 1,
    FRAME_OPAQUE_END_TIMESTAMP = 2,
    FRAME_OPAQUE_SEND_COMMAND = 3,
};
enum PacketOpaque : intptr_t {
    PACKET_OPAQUE_SUB2VIDEO_HEARTBEAT = 1,
    PACKET_OPAQUE_FIX_SUB_DURATION_HEARTBEAT = 2,
};

// Stream indices of different kinds are different types, so that a
// demuxer-stream index (sched_stream_index) can never be passed where a
// mux-stream index or a filter-graph input is expected.
enum class DemuxStreamIdx : uint32_t {};
enum class MuxStreamIdx : uint32_t {};
enum class FilterInIdx : uint32_t {};

template <class E>
constexpr uint32_t idx_value(E e) { return static_cast<uint32_t>(e); }

// A node endpoint. `idx` is the node's index among nodes of its kind;
// `idx_stream` the demuxer/muxer stream, decoder output, or filter-graph
// input/output (0 otherwise). Compared and copied as a plain value.
struct SchNodeRef {
    SchNodeType type = SCH_NODE_TYPE_NONE;
    uint32_t idx = 0;
    uint32_t idx_stream = 0;

    friend bool operator==(const SchNodeRef&, const SchNodeRef&) = default;

    static constexpr SchNodeRef demux(uint32_t demux_idx, DemuxStreamIdx s) {
        return {SCH_NODE_TYPE_DEMUX, demux_idx, idx_value(s)};
    }
    static constexpr SchNodeRef mux(uint32_t mux_idx, MuxStreamIdx s) {
        return {SCH_NODE_TYPE_MUX, mux_idx, idx_value(s)};
    }
    static constexpr SchNodeRef dec(uint32_t dec_idx, uint32_t output = 0) {
        return {SCH_NODE_TYPE_DEC, dec_idx, output};
    }
    static constexpr SchNodeRef enc(uint32_t enc_idx) { return {SCH_NODE_TYPE_ENC, enc_idx, 0}; }
    static constexpr SchNodeRef filter_in(uint32_t fg_idx, FilterInIdx in) {
        return {SCH_NODE_TYPE_FILTER_IN, fg_idx, idx_value(in)};
    }
    static constexpr SchNodeRef filter_out(uint32_t fg_idx, uint32_t output) {
        return {SCH_NODE_TYPE_FILTER_OUT, fg_idx, output};
    }
};

// Flags of Scheduler::demux_send.
// Streamcopy destinations end instead of receiving this packet.
inline constexpr unsigned DEMUX_SEND_AS_COPY_EOF = 1;

enum SchState : int {
    SCH_STATE_UNINIT = 0,
    SCH_STATE_RUNNING = 1,
    SCH_STATE_HALTED = 2,
};

// The end timestamp a decoder reports to its looping demuxer.
struct EndTimestamp {
    int64_t ts = AV_NOPTS_VALUE;
    AVRational tb = {0, 0};
};

// Thread function of a node: takes the stage object; negative = failure,
// AVERROR_EOF counts as success.
using SchThreadFn = int (*)(void* stage);
// A muxer's initialisation (header writing); runs under the mux-start lock
// on whichever thread made the muxer's last stream ready.
using SchMuxInitFn = int (*)(void* stage);
// An encoder's first-frame open; runs on the thread that delivers the
// encoder's first frame. Returns a negative error, 0, or a positive audio
// frame size that the encoder's sync queue must cut frames to.
using SchEncOpenFn = int (*)(void* stage, const AVFrame* frame);
// Writes the SDP of all "rtp" outputs to `path` (null: standard output).
using SchSdpWriteFn = int (*)(const char* path);

struct Scheduler;
// The node records, queues and locks; defined in zorvan_sched_internal.h,
// which only the scheduler's own units and tests include.
struct SchedulerState;

// Stops the scheduler if it runs and frees it.
struct SchedulerFree {
    void operator()(Scheduler* s) const noexcept;
};
using SchedulerPtr = std::unique_ptr<Scheduler, SchedulerFree>;

struct Scheduler {
    // ---- Creation and registration (main thread, before start) ----

    // An empty scheduler; null on memory failure. Dropping the holder
    // stops the scheduler if it runs and frees everything.
    static SchedulerPtr create();

    // Replaces the stored SDP file name; AVERROR(ENOMEM) on failure.
    int set_sdp_filename(const char* path);
    // The function that writes the SDP once every muxer is initialised.
    void set_sdp_writer(SchSdpWriteFn fn);

    // Each returns the new node's (or stream's) index, dense from 0 in
    // registration order, or a negative AVERROR.
    int add_demuxer(SchThreadFn fn, void* stage);
    int add_demuxer_stream(uint32_t demux_idx);
    // `send_end_ts`: the decoder reports its end timestamp on flush requests
    // (looping inputs).
    int add_decoder(SchThreadFn fn, void* stage, bool send_end_ts);
    int add_decoder_output(uint32_t dec_idx);
    int add_filtergraph(uint32_t nb_inputs, uint32_t nb_outputs, SchThreadFn fn, void* stage);
    // `open_fn` may be null (the encoder opens itself on its thread).
    int add_encoder(SchThreadFn fn, void* stage, SchEncOpenFn open_fn);
    // `sdp_auto`: this muxer wants the SDP printed once all muxers are ready.
    // `queue_capacity` 0 = the default of 8 packets, or up to 256 while
    // they hold less than 8 MiB.
    int add_muxer(SchThreadFn fn, SchMuxInitFn init_fn, void* stage, bool sdp_auto,
                  uint32_t queue_capacity);
    int add_muxer_stream(uint32_t mux_idx);
    // Early-queue limits of a mux stream (bytes first, then packets).
    void set_mux_stream_buffering(uint32_t mux_idx, MuxStreamIdx stream, size_t bytes_limit,
                                  int packet_limit);
    // Muxer packets of `stream` are forwarded, without data, to decoder
    // `dec_idx` as subtitle heartbeats.
    int add_subtitle_heartbeat(uint32_t mux_idx, MuxStreamIdx stream, uint32_t dec_idx);
    // A frames-kind sync queue in front of encoders; returns its index.
    int add_encoder_sync_queue(int64_t buf_size_us, void* logctx);
    // `frame_limit` INT64_MAX = none.
    int attach_encoder_to_sync_queue(uint32_t sq_idx, uint32_t enc_idx, bool limiting,
                                     int64_t frame_limit);
    // Joins two endpoints; a pair not allowed, an index out of range or a
    // second source for one endpoint is a programming error (assertion).
    int connect(SchNodeRef src, SchNodeRef dst);

    // ---- Lifecycle ----

    // A mux stream's parameters are final. The last stream of a muxer
    // triggers its initialisation (and launch) once the scheduler runs.
    // Any thread; serialised on the mux-start lock.
    int mux_stream_ready(uint32_t mux_idx, MuxStreamIdx stream);
    // Validates the graph and starts the node threads. AVERROR(EINVAL) with
    // a message for a defective graph.
    int start();
    // Stops and joins every thread and returns the merged task results.
    // `finish_ts` (may be null): the smallest end timestamp over all mux
    // streams, AV_NOPTS_VALUE when unknown. Does nothing unless running.
    int stop(int64_t* finish_ts);
    // Main thread: waits at most `timeout_us` for every muxer to finish.
    // Returns 1 when all muxers are done or a task failed, else 0;
    // `transcode_ts` (may be null) gets the trailing timestamp.
    int wait(int64_t timeout_us, int64_t* transcode_ts);

    // ---- Runtime (node threads) ----

    // Demuxer thread. `pkt->stream_index` is the demuxer-stream index, or -1
    // with an empty packet for a flush request (looping), which is answered
    // in pkt's pts and time_base with the decoders' latest end timestamp.
    // Returns 0, AVERROR_EOF when every destination of the stream is done,
    // AVERROR_EXIT when stopping, or an error.
    int demux_send(uint32_t demux_idx, AVPacket* pkt, unsigned flags);
    // Decoder thread. Before calling after a flush request the decoder
    // leaves its end timestamp in pkt's pts and time_base. 0 or AVERROR_EOF.
    int decoder_receive(uint32_t dec_idx, AVPacket* pkt);
    // Decoder thread. AVERROR_EOF when every destination of `output` is done.
    int decoder_send(uint32_t dec_idx, uint32_t output, AVFrame* frame);
    // Filter-graph thread. `*in_idx` on entry: the input wanted next
    // (nb_inputs = none in particular); on return the input the frame came
    // from (nb_inputs = the control stream). 0, AVERROR(EAGAIN) (run the
    // graph's own sources) or AVERROR_EOF.
    int filter_receive(uint32_t fg_idx, FilterInIdx* in_idx, AVFrame* frame);
    // Filter-graph thread: the graph takes no more frames on `in_idx`.
    void filter_input_done(uint32_t fg_idx, FilterInIdx in_idx);
    // Filter-graph thread. Null frame ends the output.
    int filter_send(uint32_t fg_idx, uint32_t output, AVFrame* frame);
    // Main thread: queues a command frame on the graph's control stream.
    int filter_command(uint32_t fg_idx, AVFrame* frame);
    // Encoder thread. 0 or AVERROR_EOF.
    int encoder_receive(uint32_t enc_idx, AVFrame* frame);
    // Encoder thread. 0 or an error (finished destinations are not reported).
    int encoder_send(uint32_t enc_idx, AVPacket* pkt);
    // Muxer thread. pkt->stream_index becomes the mux stream, -1 together
    // with AVERROR_EOF when every stream is finished.
    int mux_receive(uint32_t mux_idx, AVPacket* pkt);
    // Muxer thread: the muxer takes no more packets on `stream`.
    void mux_stream_done(uint32_t mux_idx, MuxStreamIdx stream);
    // Muxer thread: forwards pkt's properties (not its data) to the
    // heartbeat decoders of `stream`.
    int send_subtitle_heartbeat(uint32_t mux_idx, MuxStreamIdx stream, const AVPacket* pkt);

    // ---- Introspection (any thread) ----
    SchState state() const;
    uint32_t nb_demux() const;
    uint32_t nb_mux() const;
    uint32_t nb_dec() const;
    uint32_t nb_enc() const;
    uint32_t nb_filters() const;

    // ---- For the scheduler's own tests only ----
    bool demux_paused_for_testing(uint32_t demux_idx) const;
    bool stopping_for_testing() const;
    size_t mux_nb_streams_for_testing(uint32_t mux_idx) const;
    // Entries in a mux stream's early queue, taken under the mux-start lock;
    // `*ends_with_eof` tells whether the last one is the end marker.
    size_t mux_early_queue_for_testing(uint32_t mux_idx, MuxStreamIdx stream, bool* ends_with_eof);
    // Closes the receiving side of an encoder's queue, as its thread's end does.
    void encoder_close_input_for_testing(uint32_t enc_idx);

    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

private:
    friend struct SchedulerFree;
    Scheduler();
    ~Scheduler();

    // Both members private: standard layout needs equal access, not public
    // access. av_log reads the class pointer at offset 0 ("Scheduler");
    // stages see nothing of the records behind `st_`.
    const AVClass* av_class_;
    SchedulerState* st_;
};

}  // namespace zv
