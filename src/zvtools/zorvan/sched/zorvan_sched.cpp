// Scheduler setup: node registration, connection, validation, muxer
// initialisation and launch, start, stop and destruction.
#include "zvtools/zorvan/sched/zorvan_sched.h"

#include "zvtools/zorvan/sched/zorvan_sched_internal.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <type_traits>

namespace zv {

// Builds a graph of stage nodes, checks it, runs one thread per node and tears it down again.
// Registration appends heap records to the arrays in SchedulerState, and everything afterwards
// names a node by kind and index. connect() writes each link at both ends, and start() follows
// those links to derive pause sources, finished flags and muxer queues before it launches threads
// from the sinks back to the demuxers. A muxer is initialised only when its last stream is ready,
// either in start() or later in mux_stream_ready(), both under the mux-start lock. stop() shuts
// the gates first and then joins the threads from the demuxers down to the muxers.
ZV_LOG_CONTEXT(Scheduler);
ZV_LOG_CONTEXT(SchLogHead);

namespace {

constexpr AVClass kSchedulerClass = make_log_class("Scheduler");

// Node records name their stage object as the parent log context.
constexpr AVClass node_class(const char* name) {
    // Checks log on `&record->log`, so the offset counts from the log head itself and not from the
    // start of the record.
    return make_log_class(name, av_default_item_name, nullptr, offsetof(SchLogHead, parent));
}
constexpr AVClass kSchDemuxClass = node_class("SchDemux");
constexpr AVClass kSchMuxClass = node_class("SchMux");
constexpr AVClass kSchDecClass = node_class("SchDec");
constexpr AVClass kSchEncClass = node_class("SchEnc");
constexpr AVClass kSchFilterGraphClass = node_class("SchFilterGraph");

template <class T>
std::unique_ptr<T> new_record(const AVClass* cls, void* stage) {
    // The non-throwing form turns a failed allocation into a null result, which callers report as
    // AVERROR(ENOMEM).
    std::unique_ptr<T> r(new (std::nothrow) T());
    if (r) {
        r->log.av_class = cls;
        r->log.parent = stage;
    }
    return r;
}

// `self` must carry the index the record is about to get, so callers read the node count before
// they append. With two demuxers registered the count is 2, and append_record() then also returns
// 2.
void init_task(SchedulerState& s, WorkerTask& t, SchNodeRef self, SchThreadFn fn, void* stage) {
    t.owner = &s;
    t.self_ref = self;
    t.thread_fn = fn;
    t.thread_arg = stage;
}

// Moves a new record into its array; returns its index or ENOMEM.
template <class T>
int append_record(std::vector<std::unique_ptr<T>>& v, std::unique_ptr<T> r) {
    // The arrays hold pointers, so growth moves the pointers and leaves the records in place. Task
    // addresses handed to running threads depend on that.
    if (!r || !try_emplace(v, std::move(r)))
        return AVERROR(ENOMEM);
    return static_cast<int>(v.size() - 1);
}

// Requires a task that is not running. On failure the task stays marked as not running, so a later
// task_stop() does not try to join it.
int task_start(WorkerTask& task) {
    av_log(task.thread_arg, AV_LOG_VERBOSE, "Starting thread...\n");
    ZV_ASSERT(!task.thread_running);
    int err = pthread_create(&task.thread, nullptr, sched::task_wrapper, &task);
    if (err) {
        av_log(task.thread_arg, AV_LOG_ERROR, "pthread_create() failed: %s\n", strerror(err));
        // pthread_create() returns a positive errno value instead of setting errno, so it is
        // converted here to the negative form callers test for.
        return AVERROR(err);
    }
    task.thread_running = 1;
    return 0;
}

// Joins a thread that ran, or finishes a node whose thread never ran.
int task_stop(SchedulerState& s, WorkerTask& task) {
    // Reached for a demuxer without streams, and for nodes whose turn never came because start()
    // failed part-way.
    if (!task.thread_running)
        return sched::node_finish(s, task.self_ref);
    int err = pthread_join(task.thread, nullptr);
    ZV_ASSERT_TEXT(err == 0, "!pthread_join(task->thread, NULL)");
    task.thread_running = 0;
    return task.return_code;
}

}  // namespace

Scheduler::Scheduler() : av_class_(&kSchedulerClass), st_(nullptr) {}

Scheduler::~Scheduler() {
    delete st_;
}

// The early queues hold raw packet pointers, so packets never passed on to a muxer must be freed
// by hand. An end marker is a null entry, which av_packet_free() accepts.
SchedulerState::~SchedulerState() {
    for (auto& mux : mux_)
        for (auto& ms : mux->streams)
            while (!ms.early.pending.empty()) {
                av_packet_free(&ms.early.pending.front());
                ms.early.pending.pop();
            }
}

SchedulerPtr Scheduler::create() {
    SchedulerPtr s(new (std::nothrow) Scheduler());
    if (!s)
        return nullptr;
    s->st_ = new (std::nothrow) SchedulerState();
    if (!s->st_)
        return nullptr;
    // The back pointer gives code that only has the state, such as mux_init(), a context to log
    // on.
    s->st_->self = s.get();
    return s;
}

void SchedulerFree::operator()(Scheduler* s) const noexcept {
    // The state is null when create() failed to allocate it and dropped its half-built scheduler
    // through this deleter. stop() reads the state, so it must not be called then.
    if (s->st_)
        s->stop(nullptr);
    delete s;
}

int Scheduler::set_sdp_filename(const char* path) {
    try {
        st_->sdp_path_ = path ? path : "";
    } catch (...) {
        return AVERROR(ENOMEM);
    }
    // This flag, not the string, tells whether a path was given. It changes only after the copy
    // succeeded, so a failed allocation leaves the old flag in place.
    st_->have_sdp_path_ = path != nullptr;
    return 0;
}

void Scheduler::set_sdp_writer(SchSdpWriteFn fn) {
    st_->sdp_writer_ = fn;
}

// ---- Introspection ----

SchState Scheduler::state() const { return st_->state_; }
uint32_t Scheduler::nb_demux() const { return st_->nb_demux(); }
uint32_t Scheduler::nb_mux() const { return st_->nb_mux(); }
uint32_t Scheduler::nb_dec() const { return st_->nb_dec(); }
uint32_t Scheduler::nb_enc() const { return st_->nb_enc(); }
uint32_t Scheduler::nb_filters() const { return st_->nb_filters(); }

bool Scheduler::demux_paused_for_testing(uint32_t demux_idx) const {
    ZV_ASSERT(demux_idx < nb_demux());
    return st_->demux_[demux_idx]->gate.paused.load() != 0;
}

bool Scheduler::stopping_for_testing() const {
    return st_->stopping_.load() != 0;
}

size_t Scheduler::mux_nb_streams_for_testing(uint32_t mux_idx) const {
    ZV_ASSERT(mux_idx < nb_mux());
    return st_->mux_[mux_idx]->streams.size();
}

size_t Scheduler::mux_early_queue_for_testing(uint32_t mux_idx, MuxStreamIdx stream, bool* ends_with_eof) {
    ZV_ASSERT(mux_idx < nb_mux() && idx_value(stream) < st_->mux_[mux_idx]->streams.size());
    std::lock_guard lock(st_->mux_start_lock_);
    auto& pending = st_->mux_[mux_idx]->streams[idx_value(stream)].early.pending;
    // A null entry is the end marker. The size is tested before the last entry is read, because n
    // - 1 would wrap around on an empty queue.
    const size_t n = pending.size();
    *ends_with_eof = n > 0 && !pending.at(n - 1);
    return n;
}

void Scheduler::encoder_close_input_for_testing(uint32_t enc_idx) {
    ZV_ASSERT(enc_idx < nb_enc());
    // An encoder's queue is created with a single stream, so 0 is its only valid index.
    st_->enc_[enc_idx]->queue->close_receive(0);
}

// ---- Registration ----

int Scheduler::add_demuxer(SchThreadFn fn, void* stage) {
    auto d = new_record<SchDemux>(&kSchDemuxClass, stage);
    if (!d)
        return AVERROR(ENOMEM);
    d->send_pkt.reset(av_packet_alloc());
    if (!d->send_pkt)
        return AVERROR(ENOMEM);
    // Taken before the append, when the count equals the index the new record will get.
    uint32_t idx = nb_demux();
    init_task(*st_, d->task, {SCH_NODE_TYPE_DEMUX, idx, 0}, fn, stage);
    return append_record(st_->demux_, std::move(d));
}

int Scheduler::add_demuxer_stream(uint32_t demux_idx) {
    ZV_ASSERT(demux_idx < nb_demux());
    SchDemux& d = *st_->demux_[demux_idx];
    if (!try_emplace(d.streams))
        return AVERROR(ENOMEM);
    return static_cast<int>(d.streams.size() - 1);
}

int Scheduler::add_decoder(SchThreadFn fn, void* stage, bool send_end_ts) {
    auto dec = new_record<SchDec>(&kSchDecClass, stage);
    // Output 0 exists from the start, so the first add_decoder_output() call returns 1. It also
    // means a decoder with nothing connected to output 0 fails validation.
    if (!dec || !try_emplace(dec->outputs))
        return AVERROR(ENOMEM);
    dec->send_frame.reset(av_frame_alloc());
    dec->queue = StreamThreadQueue::create_packet_queue(1, kSchQueueCapacity);
    if (!dec->send_frame || !dec->queue)
        return AVERROR(ENOMEM);
    if (send_end_ts) {
        AVThreadMessageQueue* q = nullptr;
        // Holds one end timestamp at a time. The queue exists only for decoders asked to report
        // one, so a null `end_ts_queue` marks the others.
        int ret = av_thread_message_queue_alloc(&q, 1, sizeof(EndTimestamp));
        if (ret < 0)
            return ret;
        dec->end_ts_queue.reset(q);
    }
    init_task(*st_, dec->task, {SCH_NODE_TYPE_DEC, nb_dec(), 0}, fn, stage);
    return append_record(st_->dec_, std::move(dec));
}

int Scheduler::add_decoder_output(uint32_t dec_idx) {
    ZV_ASSERT(dec_idx < nb_dec());
    SchDec& dec = *st_->dec_[dec_idx];
    if (!try_emplace(dec.outputs))
        return AVERROR(ENOMEM);
    return static_cast<int>(dec.outputs.size() - 1);
}

int Scheduler::add_filtergraph(uint32_t nb_inputs, uint32_t nb_outputs, SchThreadFn fn,
                               void* stage) {
    auto fg = new_record<SchFilterGraph>(&kSchFilterGraphClass, stage);
    if (!fg || !try_resize(fg->inputs, nb_inputs) || !try_resize(fg->outputs, nb_outputs))
        return AVERROR(ENOMEM);
    // An index one past the last input means that no particular input is wanted yet.
    fg->wanted_input = nb_inputs;
    // The extra stream is the control stream for commands. A graph with two inputs receives frames
    // on streams 0 and 1 and commands on stream 2.
    fg->queue = StreamThreadQueue::create_frame_queue(nb_inputs + 1, kSchQueueCapacity);
    if (!fg->queue)
        return AVERROR(ENOMEM);
    // The graph as a whole goes by the output endpoint type with stream 0; the input type is used
    // only for single inputs.
    init_task(*st_, fg->task, {SCH_NODE_TYPE_FILTER_OUT, nb_filters(), 0}, fn, stage);
    return append_record(st_->filters_, std::move(fg));
}

int Scheduler::add_encoder(SchThreadFn fn, void* stage, SchEncOpenFn open_fn) {
    auto enc = new_record<SchEnc>(&kSchEncClass, stage);
    if (!enc)
        return AVERROR(ENOMEM);
    enc->open_fn = open_fn;
    enc->send_pkt.reset(av_packet_alloc());
    enc->queue = StreamThreadQueue::create_frame_queue(1, kSchQueueCapacity);
    if (!enc->send_pkt || !enc->queue)
        return AVERROR(ENOMEM);
    init_task(*st_, enc->task, {SCH_NODE_TYPE_ENC, nb_enc(), 0}, fn, stage);
    return append_record(st_->enc_, std::move(enc));
}

int Scheduler::add_muxer(SchThreadFn fn, SchMuxInitFn init_fn, void* stage, bool sdp_auto,
                         uint32_t queue_capacity) {
    auto mux = new_record<SchMux>(&kSchMuxClass, stage);
    if (!mux)
        return AVERROR(ENOMEM);
    mux->init_fn = init_fn;
    // The value is only stored here. The queue itself needs the final number of streams, so
    // check_muxers() creates it.
    mux->queue_capacity = queue_capacity;
    init_task(*st_, mux->task, {SCH_NODE_TYPE_MUX, nb_mux(), 0}, fn, stage);
    int ret = append_record(st_->mux_, std::move(mux));
    if (ret >= 0)
        st_->sdp_when_all_ready_ &= sdp_auto ? 1 : 0;
    return ret;
}

int Scheduler::add_muxer_stream(uint32_t mux_idx) {
    ZV_ASSERT(mux_idx < nb_mux());
    SchMux& mux = *st_->mux_[mux_idx];
    SchMuxStream ms;
    // Space for the early queue is reserved before the stream is added, so a failure on either
    // step leaves the muxer's stream list as it was.
    if (ms.early.pending.reserve(kSchEarlyQueueStart) < 0 || !try_emplace(mux.streams, std::move(ms)))
        return AVERROR(ENOMEM);
    return static_cast<int>(mux.streams.size() - 1);
}

void Scheduler::set_mux_stream_buffering(uint32_t mux_idx, MuxStreamIdx stream, size_t bytes_limit,
                                         int packet_limit) {
    ZV_ASSERT(mux_idx < nb_mux());
    SchMux& mux = *st_->mux_[mux_idx];
    ZV_ASSERT(idx_value(stream) < mux.streams.size());
    EarlyPacketQueue& q = mux.streams[idx_value(stream)].early;
    q.bytes_limit = bytes_limit;
    q.packet_limit = packet_limit;
}

int Scheduler::add_subtitle_heartbeat(uint32_t mux_idx, MuxStreamIdx stream, uint32_t dec_idx) {
    ZV_ASSERT(mux_idx < nb_mux());
    SchMux& mux = *st_->mux_[mux_idx];
    ZV_ASSERT(idx_value(stream) < mux.streams.size());
    ZV_ASSERT(dec_idx < nb_dec());
    if (!try_emplace(mux.streams[idx_value(stream)].heartbeat_decoders, dec_idx))
        return AVERROR(ENOMEM);
    // One heartbeat packet serves all streams of the muxer, so it is allocated on the first call
    // only.
    if (!mux.sub_heartbeat_pkt) {
        mux.sub_heartbeat_pkt.reset(av_packet_alloc());
        if (!mux.sub_heartbeat_pkt)
            return AVERROR(ENOMEM);
    }
    return 0;
}

int Scheduler::add_encoder_sync_queue(int64_t buf_size_us, void* logctx) {
    std::unique_ptr<EncoderSyncSlot> slot(new (std::nothrow) EncoderSyncSlot());
    if (!slot)
        return AVERROR(ENOMEM);
    slot->sq = TimestampSyncQueue::create(SYNC_QUEUE_FRAMES, buf_size_us, logctx);
    slot->frame.reset(av_frame_alloc());
    if (!slot->sq || !slot->frame)
        return AVERROR(ENOMEM);
    return append_record(st_->sq_enc_, std::move(slot));
}

int Scheduler::attach_encoder_to_sync_queue(uint32_t sq_idx, uint32_t enc_idx, bool limiting,
                                            int64_t frame_limit) {
    ZV_ASSERT(sq_idx < st_->sq_enc_.size());
    ZV_ASSERT(enc_idx < nb_enc());
    EncoderSyncSlot& slot = *st_->sq_enc_[sq_idx];
    SchEnc& enc = *st_->enc_[enc_idx];
    // A negative value means the encoder belongs to no sync queue. An encoder can join only one,
    // and only once.
    ZV_ASSERT(enc.sq_idx[0] < 0);

    int ret = slot.sq->add_stream(limiting);
    if (ret < 0)
        return ret;
    // Stream numbers in the sync queue must match positions in `enc_idx`, so that a stream number
    // leads back to its encoder. The third encoder attached gets stream 2 while the list holds two
    // entries, and is then stored at position 2.
    ZV_ASSERT(static_cast<size_t>(ret) == slot.enc_idx.size());
    if (!try_emplace(slot.enc_idx, enc_idx))
        return AVERROR(ENOMEM);
    // The pair is the sync queue's index followed by the encoder's stream number inside that
    // queue.
    enc.sq_idx[0] = static_cast<int>(sq_idx);
    enc.sq_idx[1] = ret;
    if (frame_limit != INT64_MAX)
        slot.sq->set_frame_limit(static_cast<unsigned>(ret), static_cast<uint64_t>(frame_limit));
    return 0;
}

// ---- Connection ----

// Packets (from a demuxer or an encoder) go to a mux stream or a decoder.
static SchNodeRef* mux_or_dec_source_slot(SchedulerState& s, SchNodeRef dst) {
    if (dst.type == SCH_NODE_TYPE_MUX) {
        ZV_ASSERT(dst.idx < s.nb_mux() && dst.idx_stream < s.mux_[dst.idx]->streams.size());
        return &s.mux_[dst.idx]->streams[dst.idx_stream].src;
    }
    ZV_ASSERT_TEXT(dst.type == SCH_NODE_TYPE_DEC, "dst.type == SCH_NODE_TYPE_DEC");
    ZV_ASSERT(dst.idx < s.nb_dec());
    return &s.dec_[dst.idx]->src;
}

// Allowed pairs are demuxer or encoder to muxer or decoder, decoder to encoder or filter input,
// and filter output to filter input or encoder. All sources but a filter output may feed several
// destinations and so keep a list.
int Scheduler::connect(SchNodeRef src, SchNodeRef dst) {
    SchDestList* list = nullptr;
    SchNodeRef* dst_src = nullptr;  // the destination's source slot

    switch (src.type) {
    case SCH_NODE_TYPE_DEMUX: {
        ZV_ASSERT(src.idx < nb_demux() && src.idx_stream < st_->demux_[src.idx]->streams.size());
        list = &st_->demux_[src.idx]->streams[src.idx_stream];
        dst_src = mux_or_dec_source_slot(*st_, dst);
        break;
    }
    case SCH_NODE_TYPE_DEC: {
        ZV_ASSERT(src.idx < nb_dec() && src.idx_stream < st_->dec_[src.idx]->outputs.size());
        list = &st_->dec_[src.idx]->outputs[src.idx_stream];
        if (dst.type == SCH_NODE_TYPE_ENC) {
            ZV_ASSERT(dst.idx < nb_enc());
            dst_src = &st_->enc_[dst.idx]->src;
        } else {
            ZV_ASSERT_TEXT(dst.type == SCH_NODE_TYPE_FILTER_IN, "dst.type == SCH_NODE_TYPE_FILTER_IN");
            ZV_ASSERT(dst.idx < nb_filters() && dst.idx_stream < st_->filters_[dst.idx]->nb_inputs());
            dst_src = &st_->filters_[dst.idx]->inputs[dst.idx_stream].src;
        }
        break;
    }
    case SCH_NODE_TYPE_ENC: {
        ZV_ASSERT(src.idx < nb_enc());
        list = &st_->enc_[src.idx]->dsts;
        dst_src = mux_or_dec_source_slot(*st_, dst);
        break;
    }
    case SCH_NODE_TYPE_FILTER_OUT: {
        ZV_ASSERT(src.idx < nb_filters() && src.idx_stream < st_->filters_[src.idx]->outputs.size());
        SchFilterOut& out = st_->filters_[src.idx]->outputs[src.idx_stream];
        // A filter output has room for one destination only, so a second connection from it is a
        // programming error.
        ZV_ASSERT(!out.dst.type);
        if (dst.type == SCH_NODE_TYPE_FILTER_IN) {
            ZV_ASSERT(dst.idx < nb_filters() && dst.idx_stream < st_->filters_[dst.idx]->nb_inputs());
            dst_src = &st_->filters_[dst.idx]->inputs[dst.idx_stream].src;
        } else {
            ZV_ASSERT_TEXT(dst.type == SCH_NODE_TYPE_ENC, "dst.type == SCH_NODE_TYPE_ENC");
            ZV_ASSERT(dst.idx < nb_enc());
            dst_src = &st_->enc_[dst.idx]->src;
        }
        ZV_ASSERT(!dst_src->type);
        out.dst = dst;
        *dst_src = src;
        return 0;
    }
    // These kinds cannot be a source. They leave `list` null, which trips the assertion after the
    // switch.
    case SCH_NODE_TYPE_NONE:
    case SCH_NODE_TYPE_MUX:
    case SCH_NODE_TYPE_FILTER_IN:
        break;
    }
    ZV_ASSERT_TEXT(list, "Invalid source node type?");

    // Type 0 marks a free slot, so this enforces one source per destination.
    ZV_ASSERT(!dst_src->type);
    // The append can fail and the assignment after it cannot. In this order a failure leaves the
    // destination's source slot free.
    if (!try_emplace(list->dst, dst))
        return AVERROR(ENOMEM);
    *dst_src = src;
    return 0;
}

// ---- Muxer initialisation and launch ----

namespace {

// Starts the muxer thread and moves the early queue into its own queue.
int mux_launch(SchMux& mux) {
    // The thread starts before the early packets are moved, because there may be more of them than
    // the bounded queue takes and something must be draining it.
    int ret = task_start(mux.task);
    if (ret < 0)
        return ret;
    for (uint32_t i = 0; i < mux.streams.size(); i++) {
        SchMuxStream& ms = mux.streams[i];
        auto& pending = ms.early.pending;
        while (!pending.empty()) {
            AVPacket* pkt = pending.front();
            pending.pop();
            // A null entry is the stream's end marker. It was queued behind the packets, so
            // closing here keeps the end after the data.
            if (!pkt) {
                mux.queue->close_send(i);
                continue;
            }
            // Once the muxer has refused a packet of this stream with AVERROR_EOF, the remaining
            // ones are dropped without being offered.
            if (!ms.closed_at_start) {
                ret = mux.queue->send(i, pkt);
                if (ret == AVERROR_EOF) {
                    ms.closed_at_start = 1;
                } else if (ret < 0) {
                    av_packet_free(&pkt);
                    return ret;
                }
            }
            // The queue does not take over the container, so it is freed whether the packet was
            // sent or dropped.
            av_packet_free(&pkt);
        }
        ms.early.bytes_held = 0;
    }
    // Set only after every early queue is empty, so a thread that sees it cannot overtake an early
    // packet. A failure above leaves it unset.
    mux.launched.store(1);
    return 0;
}

// Runs the muxer's init (its header); launches it, or every muxer once all
// are initialised when an SDP must be written first. Caller holds the
// mux-start lock (or is start(), before any thread runs).
int mux_init(SchedulerState& s, SchMux& mux) {
    int ret = mux.init_fn(mux.task.thread_arg);
    if (ret < 0)
        return ret;
    s.nb_mux_initialized_++;

    if (!s.have_sdp_path_ && !s.sdp_when_all_ready_)
        return mux_launch(mux);
    // With three muxers and an SDP to write, the first two calls stop here with their muxers
    // initialised but not launched. The third writes the SDP and launches all three.
    if (s.nb_mux_initialized_ < s.nb_mux())
        return 0;

    // A null path asks the writer for standard output. An SDP that is wanted while no writer is
    // set fails with ENOSYS.
    ret = s.sdp_writer_ ? s.sdp_writer_(s.have_sdp_path_ ? s.sdp_path_.c_str() : nullptr)
                        : AVERROR(ENOSYS);
    if (ret < 0) {
        av_log(s.self, AV_LOG_ERROR, "Error writing the SDP.\n");
        return ret;
    }
    for (auto& m : s.mux_) {
        ret = mux_launch(*m);
        if (ret < 0)
            return ret;
    }
    return 0;
}

}  // namespace

int Scheduler::mux_stream_ready(uint32_t mux_idx, MuxStreamIdx stream) {
    ZV_ASSERT(mux_idx < nb_mux());
    SchMux& mux = *st_->mux_[mux_idx];
    ZV_ASSERT(idx_value(stream) < mux.streams.size());

    // Counting and initialising under one lock makes exactly one caller see the count complete,
    // and keeps the count of initialised muxers consistent.
    std::lock_guard lock(st_->mux_start_lock_);
    ZV_ASSERT(mux.nb_streams_ready < mux.streams.size());
    mux.nb_streams_ready++;
    // Before start() a call only counts, and start() then initialises the muxers that are already
    // complete. With three streams, the calls raise the count to 1, 2 and 3, and the third one
    // triggers the initialisation.
    if (mux.nb_streams_ready == mux.streams.size() && st_->state_ != SCH_STATE_UNINIT)
        return mux_init(*st_, mux);
    return 0;
}

// ---- Validation ----

namespace {

// A source's destination list must name at least one sink; its finished
// flags are sized here, once the connections can no longer change. `idx`
// fills the message's %u; a message without one ignores it.
int check_dest_list(void* log_ctx, SchDestList& list, const char* unconnected_msg, uint32_t idx) {
    if (list.dst.empty()) {
        av_log(log_ctx, AV_LOG_ERROR, unconnected_msg, idx);
        return AVERROR(EINVAL);
    }
    // One flag per destination, at the same index as in `dst`.
    return try_resize(list.finished, list.dst.size()) ? 0 : AVERROR(ENOMEM);
}

// A demuxer without streams passes; start() gives it no thread.
int check_demuxers(SchedulerState& s) {
    for (auto& d : s.demux_)
        for (uint32_t i = 0; i < d->streams.size(); i++)
            if (int ret = check_dest_list(&d->log, d->streams[i], "Demuxer stream %u not connected to any sink\n", i))
                return ret;
    return 0;
}

int check_decoders(SchedulerState& s) {
    for (auto& dec : s.dec_) {
        if (!dec->src.type) {
            av_log(&dec->log, AV_LOG_ERROR, "Decoder not connected to a source\n");
            return AVERROR(EINVAL);
        }
        for (uint32_t i = 0; i < dec->outputs.size(); i++)
            if (int ret = check_dest_list(&dec->log, dec->outputs[i], "Decoder output %u not connected to any sink\n", i))
                return ret;
    }
    return 0;
}

int check_encoders(SchedulerState& s) {
    for (auto& enc : s.enc_) {
        if (!enc->src.type) {
            av_log(&enc->log, AV_LOG_ERROR, "Encoder not connected to a source\n");
            return AVERROR(EINVAL);
        }
        if (int ret = check_dest_list(&enc->log, enc->dsts, "Encoder not connected to any sink\n", 0))
            return ret;
    }
    return 0;
}

// The source whose pausing governs a mux stream fed by an encoder.
SchNodeRef encoder_src_sched(SchedulerState& s, const SchEnc& enc) {
    if (enc.src.type == SCH_NODE_TYPE_DEC) {
        const SchDec& dec = *s.dec_[enc.src.idx];
        ZV_ASSERT_TEXT(dec.src.type == SCH_NODE_TYPE_DEMUX, "dec->src.type == SCH_NODE_TYPE_DEMUX");
        return dec.src;
    }
    ZV_ASSERT_TEXT(enc.src.type == SCH_NODE_TYPE_FILTER_OUT,
                   "enc->src.type == SCH_NODE_TYPE_FILTER_OUT");
    return enc.src;
}

int check_muxers(SchedulerState& s) {
    for (auto& mux : s.mux_) {
        for (uint32_t i = 0; i < mux->streams.size(); i++) {
            SchMuxStream& ms = mux->streams[i];
            switch (ms.src.type) {
            case SCH_NODE_TYPE_DEMUX:
                ms.src_sched = ms.src;
                break;
            case SCH_NODE_TYPE_ENC:
                ms.src_sched = encoder_src_sched(s, *s.enc_[ms.src.idx]);
                break;
            case SCH_NODE_TYPE_NONE:  // connect admits no other kind
            case SCH_NODE_TYPE_MUX:
            case SCH_NODE_TYPE_DEC:
            case SCH_NODE_TYPE_FILTER_IN:
            case SCH_NODE_TYPE_FILTER_OUT:
                av_log(&mux->log, AV_LOG_ERROR, "Muxer stream #%u not connected to a source\n", i);
                return AVERROR(EINVAL);
            }
        }
        // A stored capacity of 0 selects the default.
        size_t cap = mux->queue_capacity ? mux->queue_capacity : kSchQueueCapacity;
        mux->queue = StreamThreadQueue::create_packet_queue(
            static_cast<unsigned>(mux->streams.size()), cap);
        if (!mux->queue)
            return AVERROR(ENOMEM);
        // Only a queue of default size may grow, within a packet and a byte limit. A capacity
        // given by the caller stays a fixed bound.
        if (!mux->queue_capacity) {
            int ret = mux->queue->allow_growth(kSchMuxQueueMaxPackets, kSchMuxQueueByteBudget);
            if (ret < 0)
                return ret;
        }
    }
    return 0;
}

// The source whose pausing governs a filter input fed by `src`. An
// encoder fed straight by a decoder (loopback of encoded subtitles) is
// followed back to that decoder's demuxer: stopping at the decoder would
// leave a node that cannot be paused.
SchNodeRef filter_input_src_sched(SchedulerState& s, SchNodeRef src) {
    if (src.type != SCH_NODE_TYPE_DEC)
        return src;
    // For demuxer 0 stream 1 to decoder 0 to encoder 0 to decoder 1 to this input, `src` is
    // decoder 1. Its source is encoder 0, which is fed by decoder 0, so the result is demuxer 0
    // stream 1. Had a filter output fed encoder 0, that output would be the result.
    const SchDec& dec = *s.dec_[src.idx];
    if (dec.src.type != SCH_NODE_TYPE_ENC)
        return dec.src;
    const SchEnc& enc = *s.enc_[dec.src.idx];
    if (enc.src.type == SCH_NODE_TYPE_DEC)
        return s.dec_[enc.src.idx]->src;
    return enc.src;
}

int check_filtergraphs(SchedulerState& s) {
    for (uint32_t g = 0; g < s.nb_filters(); g++) {
        SchFilterGraph& fg = *s.filters_[g];
        for (uint32_t i = 0; i < fg.nb_inputs(); i++) {
            SchFilterIn& in = fg.inputs[i];
            if (!in.src.type) {
                av_log(&fg.log, AV_LOG_ERROR, "Filtergraph input %u not connected to a source\n", i);
                return AVERROR(EINVAL);
            }
            // check_filter_cycles() walks these derived sources, so it must run after this.
            in.src_sched = filter_input_src_sched(s, in.src);
        }
        for (uint32_t i = 0; i < fg.outputs.size(); i++)
            if (!fg.outputs[i].dst.type) {
                av_log(&fg.log, AV_LOG_ERROR, "Filtergraph %u output %u not connected to a sink\n", g, i);
                return AVERROR(EINVAL);
            }
    }
    return 0;
}

// Depth-first walk from every graph over inputs fed by other graphs; a graph
// met again while still on the current path closes a cycle.
int check_filter_cycles(SchedulerState& s) {
    const uint32_t n = s.nb_filters();
    if (!n)
        return 0;
    // 0 means not met under the current root, 1 on the current path, and 2 finished with no cycle
    // below it.
    std::vector<uint8_t> mark;
    std::vector<std::pair<uint32_t, uint32_t>> stack;  // graph, next input to visit
    if (!try_resize(mark, n))
        return AVERROR(ENOMEM);
    try {
        // A graph is pushed only when its mark is 0, so it is on the stack at most once and the
        // depth never exceeds n. With this reserve, the later pushes need no allocation.
        stack.reserve(n);
    } catch (...) {
        return AVERROR(ENOMEM);
    }

    for (uint32_t root = 0; root < n; root++) {
        std::fill(mark.begin(), mark.end(), 0);
        stack.clear();
        stack.emplace_back(root, 0);
        mark[root] = 1;
        while (!stack.empty()) {
            auto& [g, next] = stack.back();
            SchFilterGraph& fg = *s.filters_[g];
            if (next >= fg.nb_inputs()) {
                mark[g] = 2;
                stack.pop_back();
                continue;
            }
            // The input counter advances before any push, so the walk goes on with the next input
            // when it returns to this graph. Following `src_sched` also catches loops through an
            // encoder and a decoder: if graph 0 is encoded, decoded and fed back to itself, its
            // input's source is graph 0, whose mark is 1.
            SchNodeRef src = fg.inputs[next++].src_sched;
            if (src.type != SCH_NODE_TYPE_FILTER_OUT)
                continue;
            if (mark[src.idx] == 1) {
                av_log(&s.filters_[root]->log, AV_LOG_ERROR, "Transcoding graph has a cycle\n");
                return AVERROR(EINVAL);
            }
            if (mark[src.idx] == 0) {
                ZV_ASSERT(stack.size() < n);
                mark[src.idx] = 1;
                stack.emplace_back(src.idx, 0);
            }
        }
    }
    return 0;
}

}  // namespace

// ---- Start and stop ----

int Scheduler::start() {
    int ret;
    // The order matters. The muxer and filter-graph checks follow links through decoder and
    // encoder records, so those are checked first, and the cycle check needs the sources the
    // filter-graph check derives.
    if ((ret = check_demuxers(*st_)) < 0 || (ret = check_decoders(*st_)) < 0 ||
        (ret = check_encoders(*st_)) < 0 || (ret = check_muxers(*st_)) < 0 ||
        (ret = check_filtergraphs(*st_)) < 0 || (ret = check_filter_cycles(*st_)) < 0)
        return ret;

    ZV_ASSERT_TEXT(st_->state_ == SCH_STATE_UNINIT, "sch->state == SCH_STATE_UNINIT");
    // Must be set before anything is launched. mux_stream_ready() initialises muxers only once the
    // state has changed, and stop() on the failure paths below does nothing unless the scheduler
    // is running.
    st_->state_ = SCH_STATE_RUNNING;

    {
        // No stage thread runs yet; the lock only keeps the init path uniform.
        std::lock_guard lock(st_->mux_start_lock_);
        for (auto& mux : st_->mux_) {
            // Muxers still waiting for streams are left to mux_stream_ready(). A muxer without
            // streams counts as ready, since 0 equals 0.
            if (mux->nb_streams_ready != mux->streams.size())
                continue;
            ret = mux_init(*st_, *mux);
            if (ret < 0)
                break;
        }
    }
    // Checked outside the block, so the mux-start lock is released before stop() joins threads.
    // `ret` is still 0 from the checks if no muxer was ready.
    if (ret < 0) {
        stop(nullptr);
        return ret;
    }

    {
        // A demuxer without streams gets no thread: like one whose thread
        // ended, it cannot be unpaused usefully when nothing else can be.
        // Muxer threads launched above may already compute pauses.
        std::lock_guard lock(st_->pause_lock_);
        for (auto& d : st_->demux_)
            if (d->streams.empty())
                d->task_ended = 1;
    }
    auto start_all = [&](auto& records) {
        for (auto& r : records) {
            // Compiled only for demuxer records, so the other record types need no `streams`
            // member.
            if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, SchDemux>)
                if (r->streams.empty())
                    continue;
            int err = task_start(r->task);
            if (err < 0)
                return err;
        }
        return 0;
    };
    // Consumers start before their producers along the main flow, so data sent by a demuxer finds
    // the later stages already running.
    if ((ret = start_all(st_->enc_)) < 0 || (ret = start_all(st_->filters_)) < 0 ||
        (ret = start_all(st_->dec_)) < 0 || (ret = start_all(st_->demux_)) < 0) {
        stop(nullptr);
        return ret;
    }

    std::lock_guard lock(st_->pause_lock_);
    // Computes the pauses anew now that every node thread has been started.
    sched::schedule_update_locked(*st_);
    return 0;
}

int Scheduler::stop(int64_t* finish_ts) {
    // Makes repeated calls harmless, such as the deleter running after an explicit stop.
    if (st_->state_ != SCH_STATE_RUNNING)
        return 0;

    {
        // A pause computation already running on a stage thread would
        // otherwise reopen the gates shut below. Under the pause lock it has
        // either finished or has yet to start, and then sees `stopping`.
        std::lock_guard lock(st_->pause_lock_);
        st_->stopping_.store(1);
    }
    auto wake_gate = [](PauseGate& gate) {
        // Changing the gate and notifying under its lock means a thread that tests the gate under
        // the same lock cannot miss the wake-up. `stopping_` is already set by then, so a woken
        // thread can see why.
        std::lock_guard lock(gate.lock);
        gate.paused.store(1);
        gate.cond.notify_all();
    };
    for (auto& fg : st_->filters_)
        wake_gate(fg->gate);
    for (auto& d : st_->demux_)
        wake_gate(d->gate);

    int ret = 0;
    auto join_all = [&](auto& records) {
        // Every task is stopped even after one has failed, and its result is merged into the
        // total.
        for (auto& r : records)
            ret = merge_result(ret, task_stop(*st_, r->task));
    };
    // Joins follow the main flow of data, so the upstream kinds are over before the threads they
    // feed are waited for.
    join_all(st_->demux_);
    join_all(st_->dec_);
    join_all(st_->filters_);
    join_all(st_->enc_);
    join_all(st_->mux_);
    // End of file is a normal way for a task to end, so it is reported as success.
    if (ret == AVERROR_EOF)
        ret = 0;

    if (finish_ts) {
        // Finished streams count too: the result says how far every output got.
        std::lock_guard lock(st_->pause_lock_);
        *finish_ts = sched::min_latest_dts(*st_, false);
    }

    // Set only after the joins. The state never returns to its initial value, so a stopped
    // scheduler cannot be started again.
    st_->state_ = SCH_STATE_HALTED;
    return ret;
}

}  // namespace zv
