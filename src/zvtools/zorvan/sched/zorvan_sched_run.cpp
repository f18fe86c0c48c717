// Scheduler runtime: the send and receive operations of the node threads,
// fan-out, end-of-stream in both directions, early queues, encoder sync
// queues, back-pressure, the task wrapper and node finish.
#include "zvtools/zorvan/sched/zorvan_sched.h"

#include "zvtools/zorvan/sched/zorvan_sched_internal.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace zv {

namespace {

// An empty packet reaching a decoder: a demuxer's flush request unless it
// carries one of the heartbeat markers.
bool is_flush_request(const AVPacket* pkt) {
    const intptr_t marker = reinterpret_cast<intptr_t>(pkt->opaque);
    return !pkt->data && !pkt->side_data_elems && marker != PACKET_OPAQUE_SUB2VIDEO_HEARTBEAT &&
           marker != PACKET_OPAQUE_FIX_SUB_DURATION_HEARTBEAT;
}

// ---- Fan-out ----

// The reference a non-last destination receives: packets always share the
// data; a frame without data is copied by its properties.
int make_fanout_ref(AVPacket* dst, const AVPacket* src) {
    return av_packet_ref(dst, src);
}
int make_fanout_ref(AVFrame* dst, const AVFrame* src) {
    if (src->buf[0])
        return av_frame_ref(dst, src);
    return av_frame_copy_props(dst, src);
}
void unref(AVPacket* p) { av_packet_unref(p); }
void unref(AVFrame* f) { av_frame_unref(f); }

// Sends `item` (or the end, for null) to every destination of `list`: all
// but the last get a new reference made in `spare`, the last the item
// itself. `send_one(dst, item)` delivers to one destination and returns 0,
// AVERROR_EOF (finished) or an error; `end_one(dst)` ends a destination.
// Returns AVERROR_EOF when every destination is done.
template <class T, class Send, class End>
int fan_out(SchDestList& list, T* item, T* spare, Send send_one, End end_one) {
    const size_t n = list.dst.size();
    size_t nb_done = 0;
    for (size_t i = 0; i < n; i++) {
        if (list.finished[i]) {
            nb_done++;
            continue;
        }
        T* to_send = item;
        if (item && i + 1 < n) {
            int ret = make_fanout_ref(spare, item);
            if (ret < 0)
                return ret;
            to_send = spare;
        }
        int ret = to_send ? send_one(list.dst[i], to_send) : AVERROR_EOF;
        if (to_send)
            unref(to_send);
        if (ret == AVERROR_EOF) {
            end_one(list.dst[i]);
            list.finished[i] = 1;
            nb_done++;
        } else if (ret < 0) {
            return ret;
        }
    }
    // When the last destination was already done the item went nowhere;
    // the caller's object is still left blank.
    if (item)
        unref(item);
    return nb_done == n ? AVERROR_EOF : 0;
}

// Ends every destination not done yet (a finished node's outputs).
template <class End>
void end_all(SchDestList& list, End end_one) {
    for (size_t i = 0; i < list.dst.size(); i++)
        if (!list.finished[i]) {
            end_one(list.dst[i]);
            list.finished[i] = 1;
        }
}

// ---- Back-pressure ----

void unpause_upstream(SchedulerState& s, SchNodeRef src);

void unpause_downstream(SchedulerState& s, SchNodeRef dst) {
    switch (dst.type) {
    case SCH_NODE_TYPE_MUX:
        return;  // muxers are never paused
    case SCH_NODE_TYPE_DEC:
        for (auto& out : s.dec_[dst.idx]->outputs)
            for (auto& d : out.dst)
                unpause_downstream(s, d);
        return;
    case SCH_NODE_TYPE_ENC:
        for (auto& d : s.enc_[dst.idx]->dsts.dst)
            unpause_downstream(s, d);
        return;
    case SCH_NODE_TYPE_FILTER_IN: {
        // A graph waiting on another input is only helped by unpausing that
        // input's source. Through an input that has ended the source feeds
        // the graph nothing more, so it is no reason to run the graph (a
        // graph padding or generating on its own would run away).
        SchFilterGraph& fg = *s.filters_[dst.idx];
        if (fg.inputs[dst.idx_stream].ended)
            return;
        if (fg.wanted_input == fg.nb_inputs())
            fg.gate.paused_after = 0;
        else
            unpause_upstream(s, fg.inputs[fg.wanted_input].src_sched);
        return;
    }
    case SCH_NODE_TYPE_NONE:
    case SCH_NODE_TYPE_DEMUX:
    case SCH_NODE_TYPE_FILTER_OUT:
        break;
    }
    ZV_ASSERT_TEXT(false, "Invalid destination node type?");
}

void unpause_upstream(SchedulerState& s, SchNodeRef src) {
    if (src.type == SCH_NODE_TYPE_DEMUX) {
        SchDemux& d = *s.demux_[src.idx];
        if (!d.gate.paused_after)
            return;  // also ends cycles through shared consumers
        d.gate.paused_after = 0;
        for (auto& st : d.streams)
            for (auto& dst : st.dst)
                unpause_downstream(s, dst);
        return;
    }
    ZV_ASSERT_TEXT(src.type == SCH_NODE_TYPE_FILTER_OUT, "src.type == SCH_NODE_TYPE_FILTER_OUT");
    SchFilterGraph& fg = *s.filters_[src.idx];
    if (fg.wanted_input == fg.nb_inputs()) {
        fg.gate.paused_after = 0;
        return;
    }
    unpause_upstream(s, fg.inputs[fg.wanted_input].src_sched);
}

void switch_gate(PauseGate& gate) {
    if (gate.paused_after == gate.paused_before)
        return;
    std::lock_guard lock(gate.lock);
    gate.paused.store(gate.paused_after);
    gate.cond.notify_all();
}

// ---- Delivery to one node ----

void mark_filter_input_ended(SchedulerState& s, SchFilterIn& in) {
    std::lock_guard lock(s.pause_lock_);
    in.ended = 1;
}

// Filter input closing: the sending side of the input's stream, and of the
// control stream once every input is closed.
void filter_input_close(SchedulerState& s, SchFilterGraph& fg, uint32_t in_idx) {
    SchFilterIn& in = fg.inputs[in_idx];
    if (in.closed)
        return;
    in.closed = 1;
    mark_filter_input_ended(s, in);
    fg.queue->close_send(in_idx);
    if (fg.nb_inputs_closed.fetch_add(1) + 1 == fg.nb_inputs())
        fg.queue->close_send(fg.nb_inputs());
}

int send_to_enc_thread(SchEnc& enc, AVFrame* frame) {
    if (!frame) {
        enc.queue->close_send(0);
        return 0;
    }
    if (enc.input_closed)
        return AVERROR_EOF;
    int ret = enc.queue->send(0, frame);
    if (ret < 0)
        enc.input_closed = 1;
    return ret;
}

int send_to_mux(SchedulerState& s, SchMux& mux, uint32_t stream, AVPacket* pkt);

// End of a frame in microseconds, or AV_NOPTS_VALUE.
int64_t frame_end_us(const AVFrame* frame) {
    if (frame->pts == AV_NOPTS_VALUE || frame->time_base.num <= 0 || frame->time_base.den <= 0)
        return AV_NOPTS_VALUE;
    int64_t duration = frame->duration;
    if (frame->nb_samples > 0 && frame->sample_rate > 0)
        duration = av_rescale_q(frame->nb_samples, AVRational{1, frame->sample_rate}, frame->time_base);
    return av_rescale_q(frame->pts + duration, frame->time_base, kTimeBaseQ);
}

// The frames an encoder's sync queue holds count as the stream's progress
// for back-pressure, as its packets do: a source whose frames wait there
// for a slower stream (a padded or generated audio stream waiting for the
// video) would otherwise never be paused, and would flood the queue until
// its overflow step released audio past the end of the video.
void note_held_frame(SchedulerState& s, const SchEnc& enc, int64_t end_us) {
    std::lock_guard lock(s.pause_lock_);
    bool changed = false;
    for (auto& dst : enc.dsts.dst) {
        if (dst.type != SCH_NODE_TYPE_MUX)
            continue;
        SchMuxStream& ms = s.mux_[dst.idx]->streams[dst.idx_stream];
        if (ms.held_end == AV_NOPTS_VALUE || end_us > ms.held_end) {
            ms.held_end = end_us;
            changed = true;
        }
    }
    if (changed)
        sched::schedule_update_locked(s);
}

// Frames of an encoder in a sync queue pass through it; whatever it releases
// goes to the member encoders, under the slot's lock so that the queue and
// the members' input_closed flags stay consistent.
int send_to_enc_sq(SchedulerState& s, SchEnc& enc, AVFrame* frame) {
    EncoderSyncSlot& slot = *s.sq_enc_[enc.sq_idx[0]];

    const int64_t frame_end = frame ? frame_end_us(frame) : AV_NOPTS_VALUE;
    std::lock_guard lock(slot.lock);
    int ret = frame ? slot.sq->send(static_cast<unsigned>(enc.sq_idx[1]), frame)
                    : slot.sq->send(static_cast<unsigned>(enc.sq_idx[1]), nullptr);
    if (ret < 0)
        return ret;
    if (frame_end != AV_NOPTS_VALUE)
        note_held_frame(s, enc, frame_end);

    // The sync queue may hold back this stream's end until the others
    // finish; back-pressure must not keep waiting for it meanwhile. Told
    // only once the queue has the end, so that streams which -shortest ends
    // with this one are not unpaused in between to run ahead for nothing.
    if (!frame)
        for (auto& dst : enc.dsts.dst)
            if (dst.type == SCH_NODE_TYPE_MUX) {
                std::lock_guard pause_lock(s.pause_lock_);
                s.mux_[dst.idx]->streams[dst.idx_stream].source_done = 1;
                sched::schedule_update_locked(s);
            }

    for (;;) {
        ret = slot.sq->receive(-1, slot.frame.get());
        if (ret == AVERROR(EAGAIN)) {
            ret = 0;
            break;
        }
        if (ret < 0)
            break;
        SchEnc& member = *s.enc_[slot.enc_idx[ret]];
        ret = send_to_enc_thread(member, slot.frame.get());
        if (ret == AVERROR_EOF) {
            av_frame_unref(slot.frame.get());
            slot.sq->send(static_cast<unsigned>(member.sq_idx[1]), nullptr);
            continue;
        }
        if (ret < 0) {  // send_to_enc_thread has marked the member's input closed
            av_frame_unref(slot.frame.get());
            break;
        }
    }

    if (ret < 0)
        for (uint32_t idx : slot.enc_idx)
            s.enc_[idx]->queue->close_send(0);
    return ret;
}

// Encoder delivery of a frame or of the end (null).
int send_to_enc(SchedulerState& s, SchEnc& enc, AVFrame* frame) {
    if (enc.open_fn && frame && !enc.open_done) {
        int ret = enc.open_fn(enc.task.thread_arg, frame);
        if (ret < 0)
            return ret;
        // A fixed audio frame size only matters to an encoder whose input is
        // regrouped by its sync queue; others have no use for it.
        if (ret > 0 && enc.sq_idx[0] >= 0) {
            EncoderSyncSlot& slot = *s.sq_enc_[enc.sq_idx[0]];
            std::lock_guard lock(slot.lock);
            slot.sq->set_frame_size(static_cast<unsigned>(enc.sq_idx[1]), ret);
        }
        enc.open_done = 1;
        if (!frame->buf[0]) {  // served only to open the encoder
            av_frame_unref(frame);
            return 0;
        }
    }
    if (enc.sq_idx[0] >= 0)
        return send_to_enc_sq(s, enc, frame);
    return send_to_enc_thread(enc, frame);
}

// Early queue insertion, under the mux-start lock.
int early_queue_insert(SchMux& mux, SchMuxStream& ms, AVPacket* pkt) {
    EarlyPacketQueue& q = ms.early;
    if (q.pending.full()) {
        const size_t n = q.pending.size();
        const size_t size = pkt ? static_cast<size_t>(pkt->size) : 0;
        size_t new_cap = 2 * n;
        if (q.bytes_held + size > q.bytes_limit)
            new_cap = std::min(new_cap, static_cast<size_t>(std::max(q.packet_limit, 0)));
        // The end marker holds no data and must never be refused: losing it
        // would leave the stream open for ever once the muxer launches.
        if (!pkt && new_cap <= n)
            new_cap = n + 1;
        if (new_cap <= n) {
            av_log(&mux.log, AV_LOG_ERROR, "Too many packets buffered for output stream.\n");
            return AVERROR(ENOSPC);
        }
        int ret = q.pending.reserve(new_cap);
        if (ret < 0)
            return ret;
    }
    if (!pkt) {
        q.pending.push(nullptr);
        return 0;
    }
    AVPacket* held = av_packet_alloc();
    if (!held)
        return AVERROR(ENOMEM);
    av_packet_move_ref(held, pkt);
    q.bytes_held += static_cast<size_t>(held->size);
    q.pending.push(held);
    return 0;
}

// Muxer delivery of a packet or of the end (null) to one mux stream.
int send_to_mux(SchedulerState& s, SchMux& mux, uint32_t stream, AVPacket* pkt) {
    SchMuxStream& ms = mux.streams[stream];
    int64_t end_ts = AV_NOPTS_VALUE;
    if (pkt && pkt->dts != AV_NOPTS_VALUE)
        end_ts = av_rescale_q(pkt->dts + pkt->duration, pkt->time_base, kTimeBaseQ);

    bool queued = false;
    if (!mux.launched.load()) {
        std::lock_guard lock(s.mux_start_lock_);
        // Launch may have happened while we waited for the lock.
        if (!mux.launched.load()) {
            int ret = early_queue_insert(mux, ms, pkt);
            if (ret < 0)
                return ret;
            queued = true;
        }
    }
    if (!queued) {
        if (pkt) {
            if (ms.closed_at_start)
                return AVERROR_EOF;
            int ret = mux.queue->send(stream, pkt);
            if (ret < 0)
                return ret;
        } else {
            mux.queue->close_send(stream);
        }
    }

    if (end_ts != AV_NOPTS_VALUE || !pkt) {
        std::lock_guard lock(s.pause_lock_);
        if (pkt)
            ms.latest_dts = end_ts;
        else
            ms.source_done = 1;
        sched::schedule_update_locked(s);
    }
    return 0;
}

void end_mux_or_dec(SchedulerState& s, SchNodeRef dst) {
    if (dst.type == SCH_NODE_TYPE_MUX)
        send_to_mux(s, *s.mux_[dst.idx], dst.idx_stream, nullptr);
    else
        s.dec_[dst.idx]->queue->close_send(0);
}

int send_to_mux_or_dec(SchedulerState& s, SchNodeRef dst, AVPacket* pkt) {
    if (dst.type == SCH_NODE_TYPE_MUX)
        return send_to_mux(s, *s.mux_[dst.idx], dst.idx_stream, pkt);
    return s.dec_[dst.idx]->queue->send(0, pkt);
}

void end_filter_in_or_enc(SchedulerState& s, SchNodeRef dst) {
    if (dst.type == SCH_NODE_TYPE_FILTER_IN)
        filter_input_close(s, *s.filters_[dst.idx], dst.idx_stream);
    else
        send_to_enc(s, *s.enc_[dst.idx], nullptr);
}

// ---- Demuxer flush (looping) ----

// Sends the flush request to every live decoder of the demuxer and collects
// the latest end timestamp they report.
int demux_flush(SchedulerState& s, SchDemux& d, AVPacket* pkt) {
    ZV_ASSERT_TEXT(!pkt->data && !pkt->side_data_elems, "!pkt->data && !pkt->side_data_elems");
    EndTimestamp latest;
    for (auto& st : d.streams)
        for (size_t i = 0; i < st.dst.size(); i++) {
            SchNodeRef dst = st.dst[i];
            if (st.finished[i] || dst.type != SCH_NODE_TYPE_DEC)
                continue;
            SchDec& dec = *s.dec_[dst.idx];
            int ret = dec.queue->send(0, pkt);
            if (ret == AVERROR_EOF) {
                // The decoder has finished: it is done, not a failure, and
                // has no end timestamp to report.
                dec.queue->close_send(0);
                st.finished[i] = 1;
                continue;
            }
            if (ret < 0)
                return ret;
            if (!dec.end_ts_queue)
                continue;
            EndTimestamp ts;
            ret = av_thread_message_queue_recv(dec.end_ts_queue.get(), &ts, 0);
            if (ret == AVERROR_EOF)
                continue;
            if (ret < 0)
                return ret;
            if (latest.ts == AV_NOPTS_VALUE ||
                (ts.ts != AV_NOPTS_VALUE && av_compare_ts(latest.ts, latest.tb, ts.ts, ts.tb) < 0))
                latest = ts;
        }
    pkt->pts = latest.ts;
    pkt->time_base = latest.tb;
    return 0;
}

// ---- Node finish ----

int demux_finish(SchedulerState& s, SchDemux& d) {
    for (auto& st : d.streams)
        end_all(st, [&](SchNodeRef dst) { end_mux_or_dec(s, dst); });
    std::lock_guard lock(s.pause_lock_);
    d.task_ended = 1;
    sched::schedule_update_locked(s);
    return 0;
}

int mux_finish(SchedulerState& s, SchMux& mux) {
    {
        std::lock_guard lock(s.pause_lock_);
        for (uint32_t i = 0; i < mux.streams.size(); i++) {
            if (mux.queue)
                mux.queue->close_receive(i);
            mux.streams[i].source_done = 1;
        }
        sched::schedule_update_locked(s);
    }
    std::lock_guard lock(s.done_lock_);
    s.nb_mux_done_++;
    ZV_ASSERT(s.nb_mux_done_ <= s.nb_mux());
    s.done_cond_.notify_all();
    return 0;
}

int dec_finish(SchedulerState& s, SchDec& dec) {
    dec.queue->close_receive(0);
    // Release a demuxer waiting for this decoder's end timestamp.
    if (dec.end_ts_queue)
        av_thread_message_queue_set_err_recv(dec.end_ts_queue.get(), AVERROR_EOF);
    for (auto& out : dec.outputs)
        end_all(out, [&](SchNodeRef dst) { end_filter_in_or_enc(s, dst); });
    return 0;
}

int enc_finish(SchedulerState& s, SchEnc& enc) {
    enc.queue->close_receive(0);
    end_all(enc.dsts, [&](SchNodeRef dst) { end_mux_or_dec(s, dst); });
    return 0;
}

int filter_finish(SchedulerState& s, SchFilterGraph& fg) {
    for (uint32_t i = 0; i <= fg.nb_inputs(); i++)
        fg.queue->close_receive(i);
    int ret = 0;
    for (auto& out : fg.outputs) {
        if (out.dst.type == SCH_NODE_TYPE_ENC) {
            int err = send_to_enc(s, *s.enc_[out.dst.idx], nullptr);
            if (err < 0 && err != AVERROR_EOF && ret >= 0)
                ret = err;
        } else {
            filter_input_close(s, *s.filters_[out.dst.idx], out.dst.idx_stream);
        }
    }
    std::lock_guard lock(s.pause_lock_);
    fg.task_ended = 1;
    sched::schedule_update_locked(s);
    return ret;
}

}  // namespace

// ---- Shared with setup ----

namespace sched {

namespace {

// A minimum over the mux streams that stays unknown once one of them has
// no value yet.
struct TrailingMin {
    int64_t min = INT64_MAX;
    bool unknown = false;
    void add(int64_t v) {
        if (v == AV_NOPTS_VALUE)
            unknown = true;
        else
            min = std::min(min, v);
    }
    int64_t result() const { return unknown || min == INT64_MAX ? AV_NOPTS_VALUE : min; }
};

// How far a stream got for back-pressure: its packets, or the frames its
// encoder sync queue accepted when those are further.
int64_t stream_progress(const SchMuxStream& ms) {
    if (ms.latest_dts == AV_NOPTS_VALUE)
        return ms.held_end;
    return ms.held_end == AV_NOPTS_VALUE ? ms.latest_dts : std::max(ms.latest_dts, ms.held_end);
}

}  // namespace

int64_t min_latest_dts(const SchedulerState& s, bool skip_source_done) {
    TrailingMin dts;
    for (auto& mux : s.mux_)
        for (auto& ms : mux->streams)
            if (!skip_source_done || !ms.source_done)
                dts.add(ms.latest_dts);
    return dts.result();
}

void schedule_update_locked(SchedulerState& s) {
    if (s.stopping_.load())
        return;

    // One walk gives both the progress report's trailing dts and the
    // trailing progress that back-pressure compares against.
    TrailingMin dts, progress;
    for (auto& mux : s.mux_)
        for (auto& ms : mux->streams)
            if (!ms.source_done) {
                dts.add(ms.latest_dts);
                progress.add(stream_progress(ms));
            }
    s.progress_dts_.store(dts.result());
    const int64_t trailing = progress.result();

    for (auto& d : s.demux_) {
        d->gate.paused_before = d->gate.paused.load();
        d->gate.paused_after = 1;
    }
    for (auto& fg : s.filters_) {
        fg->gate.paused_before = fg->gate.paused.load();
        fg->gate.paused_after = 1;
    }

    bool have_unpaused = false;
    for (auto& mux : s.mux_)
        for (auto& ms : mux->streams) {
            if (ms.source_done)
                continue;
            const int64_t progress = stream_progress(ms);
            if (trailing == AV_NOPTS_VALUE ? progress != AV_NOPTS_VALUE
                                           : progress - trailing >= kSchPauseTolerance)
                continue;
            unpause_upstream(s, ms.src_sched);
            have_unpaused = true;
        }

    // Someone must always make progress, or nothing will ever change again.
    if (!have_unpaused) {
        bool unpaused = false;
        for (auto& d : s.demux_)
            if (!d->task_ended) {
                d->gate.paused_after = 0;
                unpaused = true;
                break;
            }
        if (!unpaused)
            for (auto& fg : s.filters_)
                if (!fg->task_ended) {
                    fg->gate.paused_after = 0;
                    break;
                }
    }

    for (auto& d : s.demux_)
        switch_gate(d->gate);
    for (auto& fg : s.filters_)
        switch_gate(fg->gate);
}

int node_finish(SchedulerState& s, SchNodeRef node) {
    switch (node.type) {
    case SCH_NODE_TYPE_DEMUX:
        return demux_finish(s, *s.demux_[node.idx]);
    case SCH_NODE_TYPE_MUX:
        return mux_finish(s, *s.mux_[node.idx]);
    case SCH_NODE_TYPE_DEC:
        return dec_finish(s, *s.dec_[node.idx]);
    case SCH_NODE_TYPE_ENC:
        return enc_finish(s, *s.enc_[node.idx]);
    case SCH_NODE_TYPE_FILTER_OUT:
        return filter_finish(s, *s.filters_[node.idx]);
    case SCH_NODE_TYPE_NONE:
    case SCH_NODE_TYPE_FILTER_IN:  // a graph's task is named by its outputs
        break;
    }
    ZV_ASSERT_TEXT(false, "Invalid node type?");
}

// Names the calling thread after its stage's item name ("dec:0:1", "out#0"),
// so that gdb, top and sanitizer reports say which stage a thread runs, as
// the log prefix does. The kernel keeps 15 bytes of a thread name.
static void name_thread_after(void* stage) {
    const AVClass* cls = *static_cast<const AVClass**>(stage);
    const char* name = cls->item_name ? cls->item_name(stage) : cls->class_name;
    char comm[16];
    snprintf(comm, sizeof(comm), "%s", name ? name : "");
    pthread_setname_np(pthread_self(), comm);
}

void* task_wrapper(void* arg) {
    WorkerTask& task = *static_cast<WorkerTask*>(arg);
    SchedulerState& s = *task.owner;
    name_thread_after(task.thread_arg);

    int ret = task.thread_fn(task.thread_arg);
    if (ret < 0)
        av_log(task.thread_arg, AV_LOG_ERROR, "Task finished with error code: %d (%s)\n", ret,
               err_str(ret).c_str());

    // The finish result counts unless the thread already failed; the end of
    // stream and non-negative codes are success.
    ret = merge_result(ret, node_finish(s, task.self_ref));
    if (ret >= 0 || ret == AVERROR_EOF)
        ret = 0;

    if (ret < 0) {
        av_log(task.thread_arg, AV_LOG_ERROR, "Terminating thread with return code %d (%s)\n", ret,
               err_str(ret).c_str());
        s.any_task_failed_.store(1);
        // Wake the supervision loop now rather than at its next time-out.
        std::lock_guard lock(s.done_lock_);
        s.done_cond_.notify_all();
    } else {
        av_log(task.thread_arg, AV_LOG_VERBOSE, "Terminating thread with return code %d (%s)\n",
               ret, "success");
    }
    task.return_code = ret;
    return nullptr;
}

}  // namespace sched

// ---- Operations of the node threads ----

int Scheduler::demux_send(uint32_t demux_idx, AVPacket* pkt, unsigned flags) {
    ZV_ASSERT(demux_idx < nb_demux());
    SchDemux& d = *st_->demux_[demux_idx];

    if (d.gate.paused.load()) {
        std::unique_lock lock(d.gate.lock);
        d.gate.cond.wait(lock, [&] { return !d.gate.paused.load() || st_->stopping_.load(); });
    }
    if (st_->stopping_.load()) {
        av_packet_unref(pkt);  // refused, but taken like every sent packet
        return AVERROR_EXIT;
    }

    if (pkt->stream_index == -1)
        return demux_flush(*st_, d, pkt);

    ZV_ASSERT(pkt->stream_index >= 0 && static_cast<size_t>(pkt->stream_index) < d.streams.size());
    SchDestList& st = d.streams[pkt->stream_index];
    return fan_out(
        st, pkt, d.send_pkt.get(),
        [&](SchNodeRef dst, AVPacket* p) {
            // A streamcopy destination that must end gets the end instead.
            if (dst.type == SCH_NODE_TYPE_MUX && (flags & DEMUX_SEND_AS_COPY_EOF))
                return AVERROR_EOF;
            return send_to_mux_or_dec(*st_, dst, p);
        },
        [&](SchNodeRef dst) { end_mux_or_dec(*st_, dst); });
}

int Scheduler::decoder_receive(uint32_t dec_idx, AVPacket* pkt) {
    ZV_ASSERT(dec_idx < nb_dec());
    SchDec& dec = *st_->dec_[dec_idx];

    if (dec.awaiting_end_ts) {
        EndTimestamp ts{pkt->pts, pkt->time_base};
        dec.awaiting_end_ts = 0;
        int ret = av_thread_message_queue_send(dec.end_ts_queue.get(), &ts, 0);
        if (ret < 0)
            return ret;
    }

    av_packet_unref(pkt);  // the queue moves into a blank packet
    int stream = -1;
    int ret = dec.queue->receive(&stream, pkt);
    // Only a flush request is answered with an end timestamp: answering a
    // heartbeat too would leave a stale answer for the demuxer's next flush.
    if (ret >= 0 && dec.end_ts_queue && is_flush_request(pkt))
        dec.awaiting_end_ts = 1;
    return ret;
}

int Scheduler::decoder_send(uint32_t dec_idx, uint32_t output, AVFrame* frame) {
    ZV_ASSERT(dec_idx < nb_dec());
    SchDec& dec = *st_->dec_[dec_idx];
    ZV_ASSERT(output < dec.outputs.size());
    return fan_out(
        dec.outputs[output], frame, dec.send_frame.get(),
        [&](SchNodeRef dst, AVFrame* f) {
            if (dst.type == SCH_NODE_TYPE_FILTER_IN)
                return st_->filters_[dst.idx]->queue->send(dst.idx_stream, f);
            return send_to_enc(*st_, *st_->enc_[dst.idx], f);
        },
        [&](SchNodeRef dst) { end_filter_in_or_enc(*st_, dst); });
}

int Scheduler::filter_receive(uint32_t fg_idx, FilterInIdx* in_idx, AVFrame* frame) {
    ZV_ASSERT(fg_idx < nb_filters());
    SchFilterGraph& fg = *st_->filters_[fg_idx];
    const uint32_t wanted = idx_value(*in_idx);
    ZV_ASSERT(wanted <= fg.nb_inputs());

    if (wanted != fg.wanted_input) {
        std::lock_guard lock(st_->pause_lock_);
        fg.wanted_input = wanted;
        sched::schedule_update_locked(*st_);
    }

    if (wanted == fg.nb_inputs()) {
        // No input in particular: the graph runs its own sources unless
        // back-pressure holds it.
        if (!fg.gate.paused.load())
            return AVERROR(EAGAIN);
        std::unique_lock lock(fg.gate.lock);
        fg.gate.cond.wait(lock, [&] { return !fg.gate.paused.load() || st_->stopping_.load(); });
        return st_->stopping_.load() ? AVERROR_EOF : AVERROR(EAGAIN);
    }

    for (;;) {
        int stream = -1;
        int ret = fg.queue->receive(&stream, frame);
        // The end of one input travels in-band; only the end of all counts.
        if (ret == AVERROR_EOF && stream >= 0)
            continue;
        if (ret < 0)
            return ret;
        *in_idx = static_cast<FilterInIdx>(stream);
        return 0;
    }
}

void Scheduler::filter_input_done(uint32_t fg_idx, FilterInIdx in_idx) {
    ZV_ASSERT(fg_idx < nb_filters());
    SchFilterGraph& fg = *st_->filters_[fg_idx];
    const uint32_t i = idx_value(in_idx);
    ZV_ASSERT(i < fg.nb_inputs());
    SchFilterIn& in = fg.inputs[i];
    if (in.done_receiving)
        return;
    in.done_receiving = 1;
    mark_filter_input_ended(*st_, in);
    fg.queue->close_receive(i);
    if (++fg.nb_inputs_done == fg.nb_inputs())
        fg.queue->close_receive(fg.nb_inputs());
}

int Scheduler::filter_send(uint32_t fg_idx, uint32_t output, AVFrame* frame) {
    ZV_ASSERT(fg_idx < nb_filters());
    SchFilterGraph& fg = *st_->filters_[fg_idx];
    ZV_ASSERT(output < fg.outputs.size());
    SchNodeRef dst = fg.outputs[output].dst;
    SchFilterGraph* dst_fg = dst.type == SCH_NODE_TYPE_FILTER_IN ? st_->filters_[dst.idx].get() : nullptr;
    if (dst_fg && !frame) {
        filter_input_close(*st_, *dst_fg, dst.idx_stream);
        return 0;
    }
    int ret = dst_fg ? dst_fg->queue->send(dst.idx_stream, frame)
                     : send_to_enc(*st_, *st_->enc_[dst.idx], frame);
    // A refused frame is dropped as well: after any send the caller's frame
    // is blank and ready for reuse.
    if (frame)
        av_frame_unref(frame);
    return ret;
}

int Scheduler::filter_command(uint32_t fg_idx, AVFrame* frame) {
    ZV_ASSERT(fg_idx < nb_filters());
    SchFilterGraph& fg = *st_->filters_[fg_idx];
    int ret = fg.queue->send(fg.nb_inputs(), frame);
    av_frame_unref(frame);  // blank after the send, refused or not
    return ret;
}

int Scheduler::encoder_receive(uint32_t enc_idx, AVFrame* frame) {
    ZV_ASSERT(enc_idx < nb_enc());
    int stream = -1;
    return st_->enc_[enc_idx]->queue->receive(&stream, frame);
}

int Scheduler::encoder_send(uint32_t enc_idx, AVPacket* pkt) {
    ZV_ASSERT(enc_idx < nb_enc());
    SchEnc& enc = *st_->enc_[enc_idx];
    int ret = fan_out(
        enc.dsts, pkt, enc.send_pkt.get(),
        [&](SchNodeRef dst, AVPacket* p) { return send_to_mux_or_dec(*st_, dst, p); },
        [&](SchNodeRef dst) { end_mux_or_dec(*st_, dst); });
    return ret == AVERROR_EOF ? 0 : ret;
}

int Scheduler::mux_receive(uint32_t mux_idx, AVPacket* pkt) {
    ZV_ASSERT(mux_idx < nb_mux());
    int stream = -1;
    int ret = st_->mux_[mux_idx]->queue->receive(&stream, pkt);
    pkt->stream_index = stream;
    return ret;
}

void Scheduler::mux_stream_done(uint32_t mux_idx, MuxStreamIdx stream) {
    ZV_ASSERT(mux_idx < nb_mux());
    SchMux& mux = *st_->mux_[mux_idx];
    const uint32_t i = idx_value(stream);
    ZV_ASSERT(i < mux.streams.size());
    mux.queue->close_receive(i);
    std::lock_guard lock(st_->pause_lock_);
    mux.streams[i].source_done = 1;
    sched::schedule_update_locked(*st_);
}

int Scheduler::send_subtitle_heartbeat(uint32_t mux_idx, MuxStreamIdx stream, const AVPacket* pkt) {
    ZV_ASSERT(mux_idx < nb_mux());
    SchMux& mux = *st_->mux_[mux_idx];
    ZV_ASSERT(idx_value(stream) < mux.streams.size());
    for (uint32_t dec_idx : mux.streams[idx_value(stream)].heartbeat_decoders) {
        AVPacket* hb = mux.sub_heartbeat_pkt.get();
        int ret = av_packet_copy_props(hb, pkt);
        if (ret < 0)
            return ret;
        st_->dec_[dec_idx]->queue->send(0, hb);
        av_packet_unref(hb);
    }
    return 0;
}

int Scheduler::wait(int64_t timeout_us, int64_t* transcode_ts) {
    bool all_done;
    {
        std::unique_lock lock(st_->done_lock_);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(timeout_us);
        st_->done_cond_.wait_until(lock, deadline, [&] {
            return st_->nb_mux_done_ >= nb_mux() || st_->any_task_failed_.load();
        });
        all_done = st_->nb_mux_done_ == nb_mux();
    }
    if (transcode_ts)
        *transcode_ts = st_->progress_dts_.load();
    return (all_done || st_->any_task_failed_.load()) ? 1 : 0;
}

}  // namespace zv
