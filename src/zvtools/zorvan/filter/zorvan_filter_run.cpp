// The filter graph thread: receive frames, (re)configure the graph when the
// parameters of an input change, feed buffer sources, execute commands and
// read the sinks.
#include <cstdio>
#include <cstring>
#include <string>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/bprint.h>
#include <libavutil/pixdesc.h>
#include <libavutil/time.h>
}

#include "zvtools/zorvan/common/zorvan_frame_trace.h"
#include "zvtools/zorvan/common/zorvan_state.h"
#include "zvtools/zorvan/filter/zorvan_filter_internal.h"
#include "zvtools/zorvan/sched/zorvan_sched.h"

namespace zv {

namespace {

// Runs one filter graph as a thread body: frames and commands come in from the scheduler, the
// graph is configured or rebuilt when an input's stored parameters no longer fit its frames, and
// finished frames are read from the sinks. Control goes from filter_graph_worker into run_loop,
// which handles what it received and then calls read_outputs. The two sides meet in wanted_input,
// which read_outputs sets and the next filter_receive is given. While st->graph is null, data
// frames wait in pending_frames until the parameters of all inputs are known. AVERROR_EOF is
// mostly a normal end signal, and its meaning depends on the call that returned it.
enum ChangeFlags { CHANGE_AUDIO = 1, CHANGE_VIDEO = 2, CHANGE_DISPLAYMATRIX = 4, CHANGE_HW = 8 };

// Side data shorter than nine 32-bit values (36 bytes) counts as no matrix, so callers need no
// size check of their own. The pointer leads into the frame's own side data and is good only while
// the frame keeps it.
const int32_t* frame_displaymatrix(const AVFrame* f) {
    const AVFrameSideData* sd = av_frame_get_side_data(f, AV_FRAME_DATA_DISPLAYMATRIX);
    return sd && sd->size >= 9 * sizeof(int32_t) ? reinterpret_cast<const int32_t*>(sd->data) : nullptr;
}

// Returns a mask of ChangeFlags for the differences between the frame and the parameters last
// stored for the input. Hardware frames are left to hw_changed, because handle_data_frame may
// discard this result but must still act on that one.
int detect_changes(const InputFilter* ifp, const AVFrame* f) {
    int changes = 0;
    if (ifp->type == AVMEDIA_TYPE_AUDIO) {
        // The layout comparison gives 0 for equal layouts, so both a difference and a negative
        // error code count as a change.
        if (ifp->format != f->format || ifp->sample_rate != f->sample_rate ||
            av_channel_layout_compare(&ifp->ch_layout, &f->ch_layout))
            changes |= CHANGE_AUDIO;
    } else {
        if (ifp->format != f->format || ifp->width != f->width || ifp->height != f->height ||
            ifp->color_space != f->colorspace || ifp->color_range != f->color_range)
            changes |= CHANGE_VIDEO;
    }
    const int32_t* m = frame_displaymatrix(f);
    // Three cases count: a matrix that appeared, one that vanished, and one whose values differ.
    // The stored matrix is compared only when the first two tests have failed, so stale contents
    // are not read while displaymatrix_known is 0.
    if ((m && !ifp->displaymatrix_known) || (!m && ifp->displaymatrix_known) ||
        (m && memcmp(m, ifp->displaymatrix, sizeof(ifp->displaymatrix))))
        changes |= CHANGE_DISPLAYMATRIX;
    return changes;
}

int hw_changed(const InputFilter* ifp, const AVFrame* f) {
    if (!!ifp->hw_frames_ctx != !!f->hw_frames_ctx)
        return CHANGE_HW;
    if (ifp->hw_frames_ctx && f->hw_frames_ctx) {
        auto* a = reinterpret_cast<const AVHWFramesContext*>(ifp->hw_frames_ctx->data);
        auto* b = reinterpret_cast<const AVHWFramesContext*>(f->hw_frames_ctx->data);
        if (a->device_ctx != b->device_ctx)
            return CHANGE_HW;
    }
    return 0;
}

// Makes the frame's parameters the input's own, which detect_changes compares with later and
// configure_graph builds from. The old hardware reference and channel layout are released before
// the new ones are taken. An error return can leave the input partly updated, and callers pass
// that error up.
int store_parameters(InputFilter* ifp, const AVFrame* f) {
    av_buffer_unref(&ifp->hw_frames_ctx);
    if (f->hw_frames_ctx && !(ifp->hw_frames_ctx = av_buffer_ref(f->hw_frames_ctx)))
        return AVERROR(ENOMEM);
    // Audio counts in samples, for example 1/48000. Video with a forced rate gets the inverse of
    // that rate, so 25/1 gives 1/25, and other video keeps the time base of its frames.
    if (ifp->type == AVMEDIA_TYPE_AUDIO)
        ifp->time_base = {1, f->sample_rate};
    else if (ifp->options.flags & IFILTER_FLAG_FORCED_RATE)
        ifp->time_base = av_inv_q(ifp->options.framerate);
    else
        ifp->time_base = f->time_base;
    ifp->format = f->format;
    ifp->width = f->width;
    ifp->height = f->height;
    ifp->sample_aspect_ratio = f->sample_aspect_ratio;
    ifp->color_space = f->colorspace;
    ifp->color_range = f->color_range;
    ifp->sample_rate = f->sample_rate;
    av_channel_layout_uninit(&ifp->ch_layout);
    int ret = av_channel_layout_copy(&ifp->ch_layout, &f->ch_layout);
    if (ret < 0)
        return ret;
    const int32_t* m = frame_displaymatrix(f);
    ifp->displaymatrix_known = m != nullptr;
    if (m)
        memcpy(ifp->displaymatrix, m, sizeof(ifp->displaymatrix));
    return 0;
}

// Must run after store_parameters, since the values it prints are the new ones, taken from the
// input and not from the frame.
void log_reconfiguration(FilterGraph* fg, const InputFilter* ifp, int changes) {
    BPrint reason;
    if (changes & CHANGE_AUDIO) {
        av_bprintf(reason.get(), "audio parameters changed to %d Hz, ", ifp->sample_rate);
        av_channel_layout_describe_bprint(&ifp->ch_layout, reason.get());
        const char* fmt = av_get_sample_fmt_name(static_cast<AVSampleFormat>(ifp->format));
        av_bprintf(reason.get(), ", %s, ", fmt ? fmt : "unknown");
    }
    if (changes & CHANGE_VIDEO) {
        const char* pix = av_get_pix_fmt_name(static_cast<AVPixelFormat>(ifp->format));
        const char* range = av_color_range_name(ifp->color_range);
        const char* space = av_color_space_name(ifp->color_space);
        av_bprintf(reason.get(), "video parameters changed to %s(%s, %s), %dx%d, ", pix ? pix : "unknown",
                   range ? range : "unknown", space ? space : "unknown", ifp->width, ifp->height);
    }
    if (changes & CHANGE_DISPLAYMATRIX)
        av_bprintf(reason.get(), "display matrix changed, ");
    if (changes & CHANGE_HW)
        av_bprintf(reason.get(), "hwaccel changed, ");
    // Each reason above ends in a comma and a space, so the last two characters are cut: "hwaccel
    // changed, " becomes "hwaccel changed".
    std::string text(reason.str(), reason.len());
    if (text.size() >= 2)
        text.resize(text.size() - 2);
    av_log(fg, AV_LOG_INFO, "Reconfiguring filter graph%s%s\n", text.empty() ? "" : " because ", text.c_str());
}

// ------------------------------------------------------------ outputs

int choose_next_input(FilterGraph* fg, FilterGraphRunState* st) {
    int best = fg->nb_inputs;
    unsigned most = 0;
    for (int i = 0; i < fg->nb_inputs; i++) {
        if (st->input_ended[i])
            continue;
        unsigned failed = av_buffersrc_get_nb_failed_requests(fg->inputs[i]->buffersrc);
        if (best == fg->nb_inputs || failed > most) {
            best = i;
            most = failed;
        }
    }
    st->wanted_input = best;
    return fg->outputs_done_count == fg->nb_outputs ? AVERROR_EOF : 0;
}

// Empties one sink without making the graph do more work, as NO_REQUEST returns only frames
// already waiting there. Both EAGAIN and the end of the stream return 0, so the caller goes on to
// the next sink.
int drain_sink(FilterGraph* fg, OutputFilter* ofp, AVFrame* frame) {
    for (;;) {
        int ret = av_buffersink_get_frame_flags(ofp->buffersink, frame, AV_BUFFERSINK_FLAG_NO_REQUEST);
        if (ret == AVERROR(EAGAIN))
            return 0;
        if (ret == AVERROR_EOF) {
            // The end can be seen again on later calls; the closed test keeps the output from
            // being flushed twice.
            if (!ofp->closed && (ret = process_output_frame(fg, ofp, nullptr)) < 0)
                return ret;
            return 0;
        }
        if (ret < 0) {
            av_log(ofp, AV_LOG_WARNING, "Error in retrieving a frame from the filtergraph: %s\n", err_str(ret).c_str());
            return ret;
        }
        // A closed output still has its frames taken out and thrown away, so they do not pile up
        // in the sink while other outputs go on.
        if (ofp->closed) {
            av_frame_unref(frame);
            continue;
        }
        frame->time_base = av_buffersink_get_time_base(ofp->buffersink);
        if (transcoder.settings.debug_ts)
            av_log(fg, AV_LOG_INFO, "filter_raw -> pts:%s pts_time:%s time_base:%d/%d\n", ts_str(frame->pts).c_str(),
                   ts_time_str(frame->pts, frame->time_base).c_str(), frame->time_base.num, frame->time_base.den);
        ret = process_output_frame(fg, ofp, frame);
        av_frame_unref(frame);
        if (ret < 0)
            return ret;
    }
}

int read_outputs(FilterGraph* fg, FilterGraphRunState* st) {
    // Without a graph there is nothing to read, so the next frame is asked from the first open
    // input whose format is still below zero, meaning its parameters are unknown.
    if (!st->graph) {
        st->wanted_input = fg->nb_inputs;
        for (int i = 0; i < fg->nb_inputs; i++)
            if (fg->inputs[i]->format < 0 && !st->input_ended[i]) {
                st->wanted_input = i;
                break;
            }
        return 0;
    }
    for (bool first = true;; first = false) {
        if (fg->outputs_done_count == fg->nb_outputs)
            return AVERROR_EOF;
        // A result of 0 means that the graph made progress and a sink may hold a frame. EAGAIN
        // means that it cannot go on without more input, which ends the loop and leads to
        // choose_next_input.
        int ret = avfilter_graph_request_oldest(st->graph);
        if (ret == AVERROR(EAGAIN))
            break;
        if (ret == AVERROR_EOF) {
            av_log(fg, AV_LOG_VERBOSE, "Filtergraph returned EOF, finishing\n");
            return ret;
        }
        if (ret < 0) {
            av_log(fg, AV_LOG_ERROR, "Error requesting a frame from the filtergraph: %s\n", err_str(ret).c_str());
            return ret;
        }
        // Progress without new input means that no input is wanted for now.
        st->wanted_input = fg->nb_inputs;
        // A graph that makes its own frames might never report EAGAIN and would hold the thread
        // here. It therefore returns on the second round, and the frame just produced stays in its
        // sink until the next call drains it.
        if (fg->has_source_or_apad && !first)
            return 0;
        for (int o = 0; o < fg->nb_outputs; o++)
            if ((ret = drain_sink(fg, fg->outputs[o], st->frame)) < 0)
                return ret;
    }
    // A request that ended in EAGAIN can still have left frames in a sink, so the sinks are
    // drained once more before an input is chosen.
    for (int o = 0; o < fg->nb_outputs; o++) {
        int ret = drain_sink(fg, fg->outputs[o], st->frame);
        if (ret < 0)
            return ret;
    }
    return choose_next_input(fg, st);
}

// ------------------------------------------------------------- inputs

int queue_frame(InputFilter* ifp, AVFrame* frame) {
    AVFrame* copy = av_frame_alloc();
    if (!copy)
        return AVERROR(ENOMEM);
    av_frame_move_ref(copy, frame);
    if (av_fifo_write(ifp->pending_frames, &copy, 1) < 0) {
        av_frame_free(&copy);
        return AVERROR(ENOMEM);
    }
    return 0;
}

int push_frame(FilterGraph* fg, InputFilter* ifp, AVFrame* frame) {
    // Both values are converted before time_base is overwritten, since they are still counted in
    // the old one. A pts of 20 in 1/1000 becomes 960 in 1/48000.
    frame->pts = av_rescale_q(frame->pts, frame->time_base, ifp->time_base);
    frame->duration = av_rescale_q(frame->duration, frame->time_base, ifp->time_base);
    frame->time_base = ifp->time_base;
    // A matrix the graph takes care of must not travel on with the frame, or a later consumer
    // could apply it again. detect_changes has already looked at it, so removing it here does not
    // count as a change.
    if (ifp->displaymatrix_by_graph)
        av_frame_remove_side_data(frame, AV_FRAME_DATA_DISPLAYMATRIX);
    FrameTrace* t = frame_trace_writable(frame);
    if (!t)
        return AVERROR(ENOMEM);
    t->probe_times[PROBE_FILTER_IN] = av_gettime_relative();
    // PUSH runs the frame through the graph at once, so an error here can come from a filter
    // further down. AVERROR_EOF is not logged: it tells run_loop that this input takes no more
    // data.
    int ret = av_buffersrc_add_frame_flags(ifp->buffersrc, frame, AV_BUFFERSRC_FLAG_PUSH);
    if (ret < 0 && ret != AVERROR_EOF)
        av_log(fg, AV_LOG_ERROR, "Error while filtering: %s\n", err_str(ret).c_str());
    av_frame_unref(frame);
    return ret;
}

// Feeds the frame straight in while its parameters match the running graph. Otherwise it stores
// the new parameters and then either queues the frame, if another input is still unknown, or
// configures the graph and pushes the frame into it.
int handle_data_frame(FilterGraph* fg, FilterGraphRunState* st, InputFilter* ifp, AVFrame* frame) {
    int changes = detect_changes(ifp, frame);
    // Without the reinit option a running graph ignores changed parameters. The hardware check
    // comes after this line so that it still forces a rebuild.
    if (!(ifp->options.flags & IFILTER_FLAG_REINIT_ON_CHANGE) && st->graph)
        changes = 0;
    changes |= hw_changed(ifp, frame);
    if (!changes && st->graph)
        return push_frame(fg, ifp, frame);
    // Stored before all_inputs_known is asked, because this input may be the last one that was
    // missing.
    int ret = store_parameters(ifp, frame);
    if (ret < 0)
        return ret;
    if (!all_inputs_known(fg))
        return queue_frame(ifp, frame);
    if (st->graph) {
        // Frames the old graph has finished are taken out before configure_graph sets up the next
        // one. AVERROR_EOF from this read does not stop the reconfiguration.
        if ((ret = read_outputs(fg, st)) < 0 && ret != AVERROR_EOF)
            return ret;
        log_reconfiguration(fg, ifp, changes);
    }
    if ((ret = configure_graph(fg, st)) < 0) {
        av_log(fg, AV_LOG_ERROR, "Error reinitializing filters!\n");
        return ret;
    }
    return push_frame(fg, ifp, frame);
}

// Having no fallback is not an error here: format stays below zero, and handle_end_frame reports
// it.
int take_fallback_parameters(InputFilter* ifp) {
    const AVFrame* p = ifp->options.fallback_params;
    if (!p)
        return 0;
    ifp->format = p->format;
    ifp->sample_rate = p->sample_rate;
    ifp->width = p->width;
    ifp->height = p->height;
    ifp->sample_aspect_ratio = p->sample_aspect_ratio;
    ifp->color_space = p->colorspace;
    ifp->color_range = p->color_range;
    ifp->time_base = p->time_base;
    av_channel_layout_uninit(&ifp->ch_layout);
    return av_channel_layout_copy(&ifp->ch_layout, &p->ch_layout);
}

// Ends an input once; a repeated end frame returns 0 at the top. With a graph the buffer source is
// closed at the end timestamp. Without one, an input that never had a frame must get its
// parameters from the fallback, or the graph could not be configured at all.
int handle_end_frame(FilterGraph* fg, FilterGraphRunState* st, int i, const AVFrame* frame) {
    if (st->input_ended[i])
        return 0;
    st->input_ended[i] = 1;
    InputFilter* ifp = fg->inputs[i];
    if (st->graph) {
        // PASS_MINMAX hands INT64_MIN and INT64_MAX through unscaled, so an end frame without a
        // timestamp keeps AV_NOPTS_VALUE.
        int64_t pts = av_rescale_q_rnd(frame->pts, frame->time_base, ifp->time_base,
                                       static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
        return av_buffersrc_close(ifp->buffersrc, pts, AV_BUFFERSRC_FLAG_PUSH);
    }
    if (ifp->format >= 0)
        return 0;
    int ret = take_fallback_parameters(ifp);
    if (ret < 0)
        return ret;
    if (ifp->format < 0) {
        av_log(fg, AV_LOG_ERROR, "Cannot determine format of input %s after EOF\n",
               ifp->options.name ? ifp->options.name : "");
        return AVERROR_INVALIDDATA;
    }
    // This end may have settled the last unknown input, in which case no later data frame might
    // come to start the graph.
    if (all_inputs_known(fg) && (ret = configure_graph(fg, st)) < 0) {
        av_log(fg, AV_LOG_ERROR, "Error initializing filters!\n");
        return ret;
    }
    return 0;
}

int handle_input_frame(FilterGraph* fg, FilterGraphRunState* st, int i, AVFrame* frame) {
    InputFilter* ifp = fg->inputs[i];
    if (ifp->source_type == AVMEDIA_TYPE_SUBTITLE) {
        // A heartbeat has no data buffer, just like an end frame, and only the marker in opaque
        // tells the two apart. It has to be tested before the input is marked as ended.
        bool heartbeat = reinterpret_cast<intptr_t>(frame->opaque) == FRAME_OPAQUE_SUBTITLE_HEARTBEAT;
        if (frame->buf[0] || heartbeat)
            return send_sub2video(ifp, frame, !st->graph);
        st->input_ended[i] = 1;
        return send_sub2video(ifp, nullptr, !st->graph);
    }
    if (frame->buf[0])
        return handle_data_frame(fg, st, ifp, frame);
    int ret = handle_end_frame(fg, st, i, frame);
    av_frame_unref(frame);
    return ret;
}

// Commands that arrive before the graph exists are dropped, not kept for later. Failures are
// printed and do not end the thread.
void run_command(FilterGraph* fg, FilterGraphRunState* st, AVFrame* frame) {
    const char *target, *command, *arg;
    double time;
    int all;
    bool is_command = fg_read_command(frame, &target, &command, &arg, &time, &all);
    if (!is_command || !st->graph) {
        av_frame_unref(frame);
        return;
    }
    // A negative time means now, and the reply is printed. Other times are queued in the graph,
    // which works only for commands meant for all matching filters.
    if (time < 0) {
        char answer[4096] = "";
        int ret = avfilter_graph_send_command(st->graph, target, command, arg, answer, sizeof(answer),
                                              all ? 0 : AVFILTER_CMD_FLAG_ONE);
        fprintf(stderr, "Command reply for stream %d: ret:%d res:\n%s", fg->index, ret, answer);
    } else if (all) {
        int ret = avfilter_graph_queue_command(st->graph, target, command, arg, 0, time);
        if (ret < 0)
            fprintf(stderr, "Queuing command failed with error %s\n", err_str(ret).c_str());
    } else {
        fprintf(stderr, "Queuing commands only on filters supporting the specific command is unsupported\n");
    }
    // The command strings were read from this frame, so it is released after the calls that use
    // them.
    av_frame_unref(frame);
}

// Flushes the outputs still open when the loop ends. One failure does not stop the others from
// being closed, and merge_result combines the codes. Without a graph nothing is sent and the
// result is 0.
int close_remaining_outputs(FilterGraph* fg, FilterGraphRunState* st) {
    int result = 0;
    for (int o = 0; o < fg->nb_outputs; o++) {
        OutputFilter* ofp = fg->outputs[o];
        if (ofp->closed)
            continue;
        if (st->graph)
            result = merge_result(result, process_output_frame(fg, ofp, nullptr));
    }
    return result;
}

// A filter can stop reading an input before its stream ends. A nonzero buffer source status shows
// this, and input_ended is set along with the report so that it is made once and choose_next_input
// passes the input over.
void report_closed_inputs(FilterGraph* fg, FilterGraphRunState* st) {
    if (!st->graph)
        return;
    for (int i = 0; i < fg->nb_inputs; i++) {
        InputFilter* ifp = fg->inputs[i];
        if (!st->input_ended[i] && ifp->buffersrc && av_buffersrc_get_status(ifp->buffersrc)) {
            st->input_ended[i] = 1;
            fg->scheduler->filter_input_done(fg->sched_index, FilterInIdx(i));
        }
    }
}

int run_loop(FilterGraph* fg, FilterGraphRunState* st) {
    for (;;) {
        FilterInIdx in_idx = FilterInIdx(st->wanted_input);
        int ret = fg->scheduler->filter_receive(fg->sched_index, &in_idx, st->frame);
        if (ret == AVERROR_EOF) {
            av_log(fg, AV_LOG_VERBOSE, "Filtering thread received EOF\n");
            return close_remaining_outputs(fg, st);
        }
        // EAGAIN brings no frame and goes straight to read_outputs, which lets the graph work on
        // what it already has.
        if (ret != AVERROR(EAGAIN)) {
            if (ret < 0)
                return ret;
            int i = static_cast<int>(idx_value(in_idx));
            // The index one past the last input stands for the command queue.
            if (i == fg->nb_inputs) {
                run_command(fg, st, st->frame);
                continue;
            }
            ret = handle_input_frame(fg, st, i, st->frame);
            // The handlers may have moved, released or kept the frame's contents; this leaves it
            // empty for the next receive on all of those paths.
            av_frame_unref(st->frame);
            // The end of one input is not the end of the graph, so the scheduler is told and the
            // loop goes on.
            if (ret == AVERROR_EOF) {
                av_log(fg, AV_LOG_VERBOSE, "Input %u no longer accepts new data\n", static_cast<unsigned>(i));
                fg->scheduler->filter_input_done(fg->sched_index, in_idx);
                continue;
            }
            if (ret < 0)
                return ret;
        }
        ret = read_outputs(fg, st);
        if (ret == AVERROR_EOF) {
            av_log(fg, AV_LOG_VERBOSE, "All consumers returned EOF\n");
            // Closing an output that never had a frame opens its encoder and
            // may write the file's header; a failure there must end the
            // run, or the muxer that never starts is waited for forever.
            return close_remaining_outputs(fg, st);
        }
        if (ret < 0) {
            av_log(fg, AV_LOG_ERROR, "Error sending frames to consumers: %s\n", err_str(ret).c_str());
            return ret;
        }
        report_closed_inputs(fg, st);
    }
}

}  // namespace

int filter_graph_worker(void* graph) {
    auto* fg = static_cast<FilterGraph*>(graph);
    FilterGraphRunState st;
    st.frame = av_frame_alloc();
    if (!st.frame)
        return AVERROR(ENOMEM);
    // Only the allocation inside assign is expected to throw here; it is turned into an error code
    // so that no exception leaves the worker.
    try {
        st.input_ended.assign(fg->nb_inputs, 0);
    } catch (...) {
        av_frame_free(&st.frame);
        return AVERROR(ENOMEM);
    }
    st.wanted_input = fg->nb_inputs;
    int ret = 0;
    // If the parameters are already known, the graph starts before any frame arrives. Otherwise
    // the first configuration happens in handle_data_frame or handle_end_frame.
    if (all_inputs_known(fg)) {
        ret = configure_graph(fg, &st);
        if (ret < 0)
            av_log(fg, AV_LOG_ERROR, "Error configuring filter graph: %s\n", err_str(ret).c_str());
    }
    if (ret >= 0)
        ret = run_loop(fg, &st);
    avfilter_graph_free(&st.graph);
    av_frame_free(&st.frame);
    // Reaching the end is how a graph normally finishes, so it is reported as success.
    return ret == AVERROR_EOF ? 0 : ret;
}

}  // namespace zv
