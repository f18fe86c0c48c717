// Node records of the scheduler, the state behind every Scheduler, and the
// helpers its setup and runtime halves share. Only zorvan/sched/ and its
// tests include this.
#pragma once

#include "zvtools/queues/sync_queue.h"
#include "zvtools/queues/thread_queue.h"
#include "zvtools/zorvan/sched/zorvan_sched.h"

extern "C" {
#include <libavutil/threadmessage.h>
}

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

// Lock nesting (outer first); any other order risks deadlock:
//   sync slot lock   -> member encoders' queue locks (sends may block)
//   mux-start lock   -> muxer queue lock (launch drains early queues, may
//                       block until the muxer thread reads); init_fn runs
//                       under it and may write a header
//   pause lock       -> gate locks; -> queue locks (a muxer's finish closes
//                       its queue while holding it)
// The pause and done locks are never taken while a queue lock is held, and
// a sender never holds the pause lock while it sends.

namespace zv {

// Back-pressure tolerance: a mux stream this far ahead (AV_TIME_BASE units)
// of the trailing timestamp does not unpause its source.
inline constexpr int64_t kSchPauseTolerance = 100000;
// Capacity of every node queue unless a muxer asks for another.
inline constexpr size_t kSchQueueCapacity = 8;
// A muxer queue of the default capacity may hold this many packets while
// they stay under the byte budget. With eight, a demuxer feeding a muxer by
// stream copy would stop and be woken every four packets, and each such
// round trip costs more than moving the packets. A muxer also works in
// bursts (Matroska checksums and writes a whole cluster when the next one
// begins); the queue lets the demuxer read on through such a burst instead
// of waiting for it.
inline constexpr size_t kSchMuxQueueMaxPackets = 256;
inline constexpr size_t kSchMuxQueueByteBudget = 8 << 20;
static_assert(kSchMuxQueueMaxPackets <= ObjectPool::kMaxIdle, "a drained queue keeps all its containers");
// Room of an early queue before it first grows.
inline constexpr size_t kSchEarlyQueueStart = 8;

// The av_log context of every node record (messages name `&record.log`),
// whose parent context is the node's stage object, so that messages carry
// the stage's own prefix. Being a context of its own, the head stays valid
// whatever the record holds: the library holders beside it are not
// standard-layout for every compiler.
struct SchLogHead {
    const AVClass* av_class = nullptr;
    void* parent = nullptr;
};

struct WorkerTask {
    SchedulerState* owner = nullptr;
    SchNodeRef self_ref;
    SchThreadFn thread_fn = nullptr;
    void* thread_arg = nullptr;
    pthread_t thread{};
    // Set by whoever starts the thread: the main thread, or for a muxer the
    // thread that launches it under the mux-start lock. stop() reads a
    // muxer's only after joining every thread that could launch it.
    int thread_running = 0;
    int return_code = 0;     // written by the thread, read after join
};

// Where a paused source waits. paused_before/paused_after live under the
// scheduler's pause lock; `paused` is switched under `lock` and read
// without it by the source's fast path.
struct PauseGate {
    std::mutex lock;
    std::condition_variable cond;
    std::atomic<int> paused{0};
    int paused_before = 0;
    int paused_after = 0;
};

// One output's destinations; `finished` flags are allocated at start and
// touched only by the node sending on this output (or by its finish).
struct SchDestList {
    std::vector<SchNodeRef> dst;
    std::vector<uint8_t> finished;
};

struct SchDemux {
    SchLogHead log;
    std::vector<SchDestList> streams;
    WorkerTask task;
    PauseGate gate;
    PacketPtr send_pkt;  // fan-out references
    int task_ended = 0;  // pause lock
};

// Packets held for a muxer that has not written its header yet. Null
// entries mark the end of the stream.
struct EarlyPacketQueue {
    Ring<AVPacket*> pending;
    int packet_limit = 0;
    size_t bytes_held = 0;
    size_t bytes_limit = 0;
};

struct SchMuxStream {
    SchNodeRef src;
    SchNodeRef src_sched;  // whose pausing governs this stream; set at start
    std::vector<uint32_t> heartbeat_decoders;
    EarlyPacketQueue early;  // mux-start lock
    int closed_at_start = 0; // mux-start lock until launched, then read-only
    // Pause lock.
    int64_t latest_dts = AV_NOPTS_VALUE;
    // End of the newest frame its encoder's sync queue accepted (microseconds):
    // frames waiting there count as progress too.
    int64_t held_end = AV_NOPTS_VALUE;
    int source_done = 0;
};

struct SchMux {
    SchLogHead log;
    std::vector<SchMuxStream> streams;
    uint32_t nb_streams_ready = 0;  // mux-start lock
    SchMuxInitFn init_fn = nullptr;
    WorkerTask task;
    std::atomic<int> launched{0};
    StreamThreadQueuePtr queue;  // created at start
    uint32_t queue_capacity = 0;
    PacketPtr sub_heartbeat_pkt;  // muxer thread only
};


struct SchDec {
    SchLogHead log;
    SchNodeRef src;
    std::vector<SchDestList> outputs;
    WorkerTask task;
    StreamThreadQueuePtr queue;
    ThreadMessageQueuePtr end_ts_queue;  // of EndTimestamp; looping inputs only
    int awaiting_end_ts = 0;             // decoder thread only
    FramePtr send_frame;                 // fan-out references
};

struct SchEnc {
    SchLogHead log;
    SchNodeRef src;
    SchDestList dsts;
    int sq_idx[2] = {-1, -1};  // sync slot, stream within it
    SchEncOpenFn open_fn = nullptr;
    int open_done = 0;          // the sending thread only
    WorkerTask task;
    StreamThreadQueuePtr queue;
    int input_closed = 0;       // sender, or under the sync slot's lock
    PacketPtr send_pkt;         // fan-out references
};

struct SchFilterIn {
    SchNodeRef src;
    SchNodeRef src_sched;
    int closed = 0;          // the sending thread only
    int done_receiving = 0;  // the graph thread only
    int ended = 0;           // pause lock: nothing more reaches the graph here
};

struct SchFilterOut {
    SchNodeRef dst;
};

struct SchFilterGraph {
    SchLogHead log;
    std::vector<SchFilterIn> inputs;
    std::atomic<uint32_t> nb_inputs_closed{0};
    uint32_t nb_inputs_done = 0;
    std::vector<SchFilterOut> outputs;
    WorkerTask task;
    StreamThreadQueuePtr queue;  // nb_inputs + 1 streams, control last
    PauseGate gate;
    uint32_t wanted_input = 0;   // written under the pause lock by the graph thread
    int task_ended = 0;          // pause lock

    uint32_t nb_inputs() const { return static_cast<uint32_t>(inputs.size()); }
};

struct EncoderSyncSlot {
    TimestampSyncQueuePtr sq;
    FramePtr frame;
    std::mutex lock;  // held around every use of sq, and while feeding members
    std::vector<uint32_t> enc_idx;  // member encoder of each sync stream
};

// Everything a Scheduler owns. The public Scheduler is only a log context
// pointing here, so that stages cannot reach another node's records.
struct SchedulerState {
    Scheduler* self = nullptr;  // the log context of the scheduler's own messages

    std::vector<std::unique_ptr<SchDemux>> demux_;
    std::vector<std::unique_ptr<SchMux>> mux_;
    std::vector<std::unique_ptr<SchDec>> dec_;
    std::vector<std::unique_ptr<SchEnc>> enc_;
    std::vector<std::unique_ptr<EncoderSyncSlot>> sq_enc_;
    std::vector<std::unique_ptr<SchFilterGraph>> filters_;

    std::string sdp_path_;
    bool have_sdp_path_ = false;
    SchSdpWriteFn sdp_writer_ = nullptr;
    int sdp_when_all_ready_ = 1;

    SchState state_ = SCH_STATE_UNINIT;
    std::atomic<int> stopping_{0};
    std::atomic<int> any_task_failed_{0};

    // Guards muxer initialisation and launch against packets that arrive
    // for muxers not launched yet; also guards nb_mux_initialized_.
    std::mutex mux_start_lock_;
    uint32_t nb_mux_initialized_ = 0;

    // Guards nb_mux_done_; signalled when a muxer thread ends.
    std::mutex done_lock_;
    std::condition_variable done_cond_;
    uint32_t nb_mux_done_ = 0;

    // Guards all back-pressure state: latest_dts, source_done, gates'
    // paused_before/paused_after, wanted_input, task_ended.
    std::mutex pause_lock_;
    std::atomic<int64_t> progress_dts_{AV_NOPTS_VALUE};

    uint32_t nb_demux() const { return static_cast<uint32_t>(demux_.size()); }
    uint32_t nb_mux() const { return static_cast<uint32_t>(mux_.size()); }
    uint32_t nb_dec() const { return static_cast<uint32_t>(dec_.size()); }
    uint32_t nb_enc() const { return static_cast<uint32_t>(enc_.size()); }
    uint32_t nb_filters() const { return static_cast<uint32_t>(filters_.size()); }

    SchedulerState() = default;
    SchedulerState(const SchedulerState&) = delete;
    SchedulerState& operator=(const SchedulerState&) = delete;
    ~SchedulerState();  // frees packets still held in early queues
};

// Appends without letting an allocation failure escape as an exception.
template <class V, class... A>
bool try_emplace(V& v, A&&... args) noexcept {
    try {
        v.emplace_back(std::forward<A>(args)...);
        return true;
    } catch (...) {
        return false;
    }
}

template <class V>
bool try_resize(V& v, size_t n) noexcept {
    try {
        v.resize(n);
        return true;
    } catch (...) {
        return false;
    }
}

// Shared between the setup and runtime halves.
namespace sched {

// Body of every node thread.
void* task_wrapper(void* arg);
// Ends a node's outputs as a finished thread does; returns its result.
int node_finish(SchedulerState& s, SchNodeRef node);
// The smallest latest_dts over the mux streams (those not source_done only,
// when asked): the trailing timestamp of back-pressure and the final
// timestamp of stop. AV_NOPTS_VALUE when a counted stream has none yet or
// no stream counts. The caller holds the pause lock.
int64_t min_latest_dts(const SchedulerState& s, bool skip_source_done);
// The pause computation; the caller holds the pause lock.
void schedule_update_locked(SchedulerState& s);

}  // namespace sched

}  // namespace zv
