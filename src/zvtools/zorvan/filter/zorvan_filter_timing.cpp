// Output timing of filtered frames: the output time base, timestamps moved
// onto it, frame-rate conversion by duplicating and dropping video frames,
// continuous audio timestamps, and the end of each output.
#include <cstdint>
#include <algorithm>
#include <cmath>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavutil/mathematics.h>
#include <libavutil/time.h>
}

#include "zvtools/zorvan/common/zorvan_frame_trace.h"
#include "zvtools/zorvan/common/zorvan_state.h"
#include "zvtools/zorvan/filter/zorvan_filter_internal.h"
#include "zvtools/zorvan/sched/zorvan_sched.h"

namespace zv {

namespace {

// Gives filtered frames their final timestamps and sends them to the scheduler.
// process_output_frame is the way in: the first frame fixes chosen_tb, then video passes through
// plan_video, account_plan and send_copies, while audio is retimed and sent once. expected_pts,
// counted in chosen_tb, is the position the next frame should take and ties successive calls
// together. A null frame marks the end; it leads to close_output, which sends a frame of bare
// parameters first if the graph never delivered anything.
bool positive(AVRational q) { return q.num > 0 && q.den > 0; }

AVRational sink_frame_rate(const OutputFilter* ofp) {
    return ofp->buffersink ? av_buffersink_get_frame_rate(ofp->buffersink) : AVRational{0, 1};
}

// Starts from the configured rate, then the sink's, and applies the limits in turn: the maximum,
// the nearest supported rate, the largest denominator. A numerator of 0 means unknown and can be
// returned in modes that do not need a constant rate.
AVRational video_frame_rate(OutputFilter* ofp) {
    AVRational fr = ofp->frame_rate;
    if (!fr.num) {
        AVRational sink = sink_frame_rate(ofp);
        if (positive(sink))
            fr = sink;
    }
    bool cfr_like = ofp->fps_mode == FPS_MODE_CFR || ofp->fps_mode == FPS_MODE_VSCFR;
    if (cfr_like) {
        if (!fr.num && !ofp->max_frame_rate.num) {
            fr = {25, 1};
            av_log(ofp, AV_LOG_WARNING,
                   "No information about the input framerate is available. Falling back to a default value of "
                   "25fps. Use the -r option if you want a different framerate.\n");
        }
        // The maximum also stands in for an unknown rate, which is why the 25 fps default above
        // applies only without one. A rate of 60 with a maximum of 30 becomes 30.
        if (ofp->max_frame_rate.num && (!fr.num || av_q2d(fr) > av_q2d(ofp->max_frame_rate)))
            fr = ofp->max_frame_rate;
    }
    if (fr.num) {
        if (ofp->supported_rates)
            fr = ofp->supported_rates[av_find_nearest_q_idx(fr, ofp->supported_rates)];
        if (ofp->max_rate_denominator)
            av_reduce(&fr.num, &fr.den, fr.num, fr.den, ofp->max_rate_denominator);
    }
    return fr;
}

}  // namespace

// Decided once per output, since frames already sent are counted in this time base and a later
// change would make their timestamps disagree with new ones. After an error nothing is fixed.
int choose_output_time_base(OutputFilter* ofp, const AVFrame* frame) {
    if (ofp->chosen_tb_fixed)
        return 0;
    AVRational sink_tb = ofp->buffersink ? av_buffersink_get_time_base(ofp->buffersink) : frame->time_base;
    AVRational t = {0, 0};
    // The numerator selects the source: -2 takes the sink's time base, -1 the one recorded in the
    // frame's trace, and a positive value is used as it is. Otherwise t stays 0/0 and the defaults
    // below apply.
    if (ofp->requested_tb.num == -2) {
        t = sink_tb;
    } else if (ofp->requested_tb.num == -1) {
        const FrameTrace* trace = frame_trace_readonly(const_cast<AVFrame*>(frame));
        if (!trace || !positive(trace->decoded_tb)) {
            av_log(ofp, AV_LOG_ERROR, "Demuxing timebase not available - cannot use it for encoding\n");
            av_log(ofp, AV_LOG_ERROR, "Could not choose an output time base\n");
            return AVERROR(EINVAL);
        }
        t = trace->decoded_tb;
    } else if (ofp->requested_tb.num > 0) {
        t = ofp->requested_tb;
    }
    AVRational tb;
    if (ofp->type == AVMEDIA_TYPE_AUDIO) {
        tb = t.num ? t : AVRational{1, frame->sample_rate};
    } else {
        AVRational fr = video_frame_rate(ofp);
        // By default one tick is one video frame, so 25 fps gives 1/25. The sink's time base is
        // the last resort, when no rate is known.
        if (positive(t))
            tb = t;
        else if (positive(fr))
            tb = av_inv_q(fr);
        else
            tb = sink_tb;
        // Stored even if a requested time base won, because the rate is also sent along in the
        // frame traces.
        ofp->frame_rate = fr;
    }
    ofp->chosen_tb = tb;
    ofp->chosen_tb_fixed = 1;
    return 0;
}

namespace {

// ------------------------------------------------------------ delivery

void mark_output_done(FilterGraph* fg, OutputFilter* ofp) {
    if (ofp->closed)
        return;
    ofp->closed = 1;
    fg->outputs_done_count++;
}

// Sends frame (moved) to the output's consumer. A refusal closes the
// output; AVERROR_EOF (consumers done) is then not an error.
int deliver(FilterGraph* fg, OutputFilter* ofp, AVFrame* frame) {
    int ret = fg->scheduler->filter_send(fg->sched_index, ofp->index, frame);
    if (ret < 0) {
        av_frame_unref(frame);
        // Set on real errors too, so that send_copies stops its loop and later frames for this
        // output are discarded.
        mark_output_done(fg, ofp);
        return ret == AVERROR_EOF ? 0 : ret;
    }
    return 0;
}

void fill_trace(FilterGraph* fg, OutputFilter* ofp, AVFrame* frame) {
    // Failing to get a trace is tolerated here: the frame goes out without the timing data.
    if (FrameTrace* t = frame_trace_writable(frame)) {
        t->probe_times[PROBE_FILTER_OUT] = av_gettime_relative();
        if (ofp->type == AVMEDIA_TYPE_VIDEO)
            t->graph_frame_rate = ofp->frame_rate;
        if (!fg->metadata_only)
            t->raw_sample_bits = 0;
    }
}

// ------------------------------------------------------- frame rates

int64_t median3(const int64_t* h) {
    int64_t a = h[0], b = h[1], c = h[2];
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// n is the total number of frames to send and p the part of it taken from the previous frame, so n
// = 3 with p = 1 sends the previous frame once and this one twice.
struct RatePlan {
    int64_t n = 1;  // copies of this frame
    int64_t p = 0;  // copies of the previous frame first
};

// Moves the frame onto chosen_tb and returns its exact timestamp.
double exact_timestamp(const OutputFilter* ofp, AVFrame* frame) {
    if (frame->pts == AV_NOPTS_VALUE)
        return static_cast<double>(INT64_MIN);
    AVRational tb = ofp->chosen_tb;
    // Extra bits of precision let the position keep its fraction, while the finer denominator
    // stays below 2^30. A denominator of 25 gets the full 16 bits and 48000 gets 14. A pts of 50
    // in 1/1000 then comes out as 1.25 in 1/25.
    int extra_bits = std::clamp(29 - av_log2(tb.den), 0, 16);
    AVRational fine = {tb.num, tb.den << extra_bits};
    double s = static_cast<double>(av_rescale_q(frame->pts, frame->time_base, fine) -
                                   av_rescale_q(ofp->timestamp_shift, kTimeBaseQ, fine)) /
               (1 << extra_bits);
    // Moves fractions slightly away from zero so that exact halves do not reach llrint, which by
    // default rounds ties to even: 2.5 would give 2, but with the nudge gives 3.
    if (s != std::floor(s))
        s += s > 0 ? 1.0 / (1 << 17) : -1.0 / (1 << 17);
    frame->pts = av_rescale_q(frame->pts, frame->time_base, tb) - av_rescale_q(ofp->timestamp_shift, kTimeBaseQ, tb);
    frame->time_base = tb;
    return s;
}

// Decides how often this frame and the one before it are sent, and moves expected_pts where the
// mode calls for it. The counting of drops and duplicates is left mainly to account_plan.
RatePlan plan_video(FilterGraph* fg, OutputFilter* ofp, AVFrame* frame) {
    RatePlan plan;
    if (!frame) {
        // At the end there is no next frame to measure against, so the last picture is repeated by
        // the median of the three latest previous-frame counts. With n equal to p, the copies come
        // from previous_frame.
        plan.n = plan.p = median3(ofp->copy_history);
        if (!plan.n && ofp->prev_dropped) {
            ofp->drop_count++;
            ofp->prev_dropped++;
        }
        return plan;
    }
    // Must come before exact_timestamp, which changes the frame's time base but not its duration.
    // A duration of 40 in 1/1000 is 1.0 in 1/25.
    double d = frame->duration * av_q2d(frame->time_base) / av_q2d(ofp->chosen_tb);
    double s = exact_timestamp(ofp, frame);
    if (transcoder.settings.debug_ts)
        av_log(ofp, AV_LOG_INFO, "filter -> pts:%s pts_time:%s exact:%f time_base:%d/%d\n", ts_str(frame->pts).c_str(),
               ts_time_str(frame->pts, frame->time_base).c_str(), s, frame->time_base.num, frame->time_base.den);
    // delta0 is the distance from the expected position to the frame's start, and delta the
    // distance to its end.
    double delta0 = s - ofp->expected_pts;
    double delta = delta0 + d;
    int mode = ofp->fps_mode;
    bool converting = mode == FPS_MODE_CFR || mode == FPS_MODE_VFR || mode == FPS_MODE_VSCFR;
    // A frame that starts too early but ends after the expected position is cut at the front.
    // Expected at 10, a frame at 9.7 with duration 1 becomes one at 10 with duration 0.7.
    if (delta0 < 0 && delta > 0 && converting) {
        if (delta0 < -0.6)
            av_log(ofp, AV_LOG_VERBOSE, "Past duration %f too large\n", -delta0);
        else
            av_log(ofp, AV_LOG_DEBUG, "Clipping frame in rate conversion by %f\n", -delta0);
        s = ofp->expected_pts;
        d = delta;
        delta0 = 0;
        delta = d;
    }
    switch (mode) {
    case FPS_MODE_VFR:
        // A frame ending at least 0.6 ticks before the expected position is dropped. One reaching
        // more than 0.6 past it sets the position from its own timestamp, and anything between
        // goes out at the position already expected.
        if (delta <= -0.6)
            plan.n = 0;
        else if (delta > 0.6)
            ofp->expected_pts = std::llrint(s);
        frame->duration = std::llrint(d);
        break;
    case FPS_MODE_VSCFR:
        // A late first frame moves the start of the output instead of being repeated to fill the
        // gap; after that the constant-rate rules apply.
        if (delta0 >= 0.5 && !ofp->frames_out) {
            av_log(ofp, AV_LOG_DEBUG, "Not duplicating %d initial frames\n", static_cast<int>(std::lrint(delta0)));
            ofp->expected_pts = std::llrint(s);
            delta0 = 0;
            delta = d;
        }
        [[fallthrough]];
    case FPS_MODE_CFR: {
        float threshold = transcoder.settings.frame_drop_threshold;
        if ((threshold && delta < threshold && ofp->frames_out) || delta < -1.1) {
            plan.n = 0;
        } else if (delta > 1.1) {
            // Expected at 10, a frame at 12 with duration 1 has delta0 = 2 and delta = 3, so n = 3
            // and p = lrintf(1.4) = 1: the previous frame fills 10, and this one takes 11 and 12.
            plan.n = std::lrintf(static_cast<float>(delta));
            if (delta0 > 1.1)
                plan.p = std::lrintf(static_cast<float>(delta0 - 0.6));
        }
        frame->duration = 1;
        break;
    }
    default:  // passthrough and drop
        // Taking the frame's own position as the expected one makes send_copies keep its
        // timestamp, gaps included.
        ofp->expected_pts = std::llrint(s);
        frame->duration = std::llrint(d);
        break;
    }
    (void)fg;
    return plan;
}

// Counts and reports duplicates and drops; false when the frame is to be
// skipped entirely (a duplication too large to be sane).
bool account_plan(OutputFilter* ofp, AVFrame* frame, RatePlan* plan) {
    std::copy_backward(ofp->copy_history, ofp->copy_history + 2, ofp->copy_history + 3);
    ofp->copy_history[0] = plan->p;
    // A skipped frame is counted as dropped only now. It was kept as previous_frame and could
    // still have been sent as filler, which p > 0 would mean.
    if (!plan->p && ofp->prev_dropped) {
        ofp->drop_count++;
        av_log(ofp, AV_LOG_VERBOSE, "*** dropping frame %lld at ts %lld\n", static_cast<long long>(ofp->frames_out),
               static_cast<long long>(ofp->previous_frame->pts));
    }
    // x is the number of sends that show a picture for the first time. With n = 3 and p = 1 it is
    // 1, leaving 2 duplicates; if the previous frame had been skipped, x is 2 and only 1 is a
    // duplicate.
    int64_t x = (plan->p > 0 && ofp->prev_dropped) + (plan->n > plan->p);
    if (plan->n > x) {
        if (plan->n > 30.0f * transcoder.settings.dts_error_threshold) {
            av_log(ofp, AV_LOG_ERROR, "%lld frame duplication too large, skipping\n", static_cast<long long>(plan->n - 1));
            ofp->drop_count++;
            plan->n = 0;
            return false;
        }
        uint64_t before = ofp->dup_count.fetch_add(plan->n - x);
        av_log(ofp, AV_LOG_VERBOSE, "*** %lld dup!\n", static_cast<long long>(plan->n - 1));
        if (before > ofp->dup_warn_level) {
            av_log(ofp, AV_LOG_WARNING, "More than %llu frames duplicated\n",
                   static_cast<unsigned long long>(ofp->dup_warn_level));
            // Raising the limit tenfold keeps a long run of duplicates from warning again each
            // time.
            ofp->dup_warn_level *= 10;
        }
    }
    // n equal to p means that this frame was not sent itself. If it was a key frame, dropped_key
    // passes the flag on to the next frame sent. With a null frame prev_dropped is false, so the
    // flags are not read.
    ofp->prev_dropped = frame && plan->n == plan->p;
    if (ofp->prev_dropped && (frame->flags & AV_FRAME_FLAG_KEY))
        ofp->dropped_key = 1;
    return true;
}

int send_copies(FilterGraph* fg, OutputFilter* ofp, AVFrame* frame, const RatePlan& plan) {
    AVFrame* out = fg->spare_frame;
    for (int64_t i = 0; i < plan.n && !ofp->closed; i++) {
        // The first p copies use the previous frame if it holds a picture, otherwise the current
        // one. At the end of the stream there is only the previous frame.
        AVFrame* src = (i < plan.p && ofp->previous_frame->buf[0]) || !frame ? ofp->previous_frame : frame;
        if (!src->buf[0])
            break;
        av_frame_unref(out);
        int ret = av_frame_ref(out, src);
        if (ret < 0)
            return ret;
        out->pts = ofp->expected_pts;
        if (ofp->dropped_key) {
            out->flags |= AV_FRAME_FLAG_KEY;
            ofp->dropped_key = 0;
        }
        ofp->frames_out++;
        ofp->expected_pts++;
        // Cleared after the first copy has taken its own flags, so further copies of the same
        // picture are not marked as key frames.
        if (frame && i == plan.p)
            frame->flags &= ~AV_FRAME_FLAG_KEY;
        fill_trace(fg, ofp, out);
        fg->any_frame_sent = 1;
        if ((ret = deliver(fg, ofp, out)) < 0)
            return ret;
    }
    return 0;
}

int process_video(FilterGraph* fg, OutputFilter* ofp, AVFrame* frame) {
    // plan_video needs a duration to find where the frame ends, so a missing one is taken from the
    // sink's rate: 25 fps in 1/1000 gives 40.
    if (frame && frame->duration <= 0 && ofp->buffersink) {
        AVRational fr = av_buffersink_get_frame_rate(ofp->buffersink);
        if (positive(fr))
            frame->duration = av_rescale_q(1, av_inv_q(fr), frame->time_base);
    }
    RatePlan plan = plan_video(fg, ofp, frame);
    if (!account_plan(ofp, frame, &plan))
        return 0;
    int ret = send_copies(fg, ofp, frame, plan);
    if (ret < 0 || !frame)
        return ret;
    // Kept even if the plan skipped it, since it may still fill a gap or be repeated at the end.
    av_frame_unref(ofp->previous_frame);
    av_frame_move_ref(ofp->previous_frame, frame);
    return 0;
}

int process_audio(FilterGraph* fg, OutputFilter* ofp, AVFrame* frame) {
    AVRational tb = ofp->chosen_tb;
    // A frame without a timestamp continues where the last one ended. With 1024 samples per frame
    // and a time base of 1/48000, a frame at 2048 sets the next position to 3072.
    if (frame->pts == AV_NOPTS_VALUE)
        frame->pts = ofp->expected_pts;
    else
        frame->pts = av_rescale_q(frame->pts, frame->time_base, tb) - av_rescale_q(ofp->timestamp_shift, kTimeBaseQ, tb);
    frame->time_base = tb;
    frame->duration = av_rescale_q(frame->nb_samples, AVRational{1, frame->sample_rate}, tb);
    ofp->expected_pts = frame->pts + frame->duration;
    fill_trace(fg, ofp, frame);
    fg->any_frame_sent = 1;
    return deliver(fg, ofp, frame);
}

// Sends a frame with parameters but no data buffer, so the consumer can still set itself up. It
// borrows spare_frame, which send_copies uses as well.
int send_parameter_frame(FilterGraph* fg, OutputFilter* ofp) {
    AVFrame* f = fg->spare_frame;
    av_frame_unref(f);
    f->time_base = ofp->chosen_tb;
    f->format = ofp->format;
    f->width = ofp->width;
    f->height = ofp->height;
    f->sample_aspect_ratio = ofp->sample_aspect_ratio;
    f->sample_rate = ofp->sample_rate;
    if (ofp->ch_layout.nb_channels) {
        int ret = av_channel_layout_copy(&f->ch_layout, &ofp->ch_layout);
        if (ret < 0)
            return ret;
    }
    FrameTrace* t = frame_trace_writable(f);
    if (!t)
        return AVERROR(ENOMEM);
    t->graph_frame_rate = ofp->frame_rate;
    av_log(ofp, AV_LOG_WARNING, "No filtered frames for output stream, trying to initialize anyway.\n");
    return deliver(fg, ofp, f);
}

}  // namespace

int close_output(FilterGraph* fg, OutputFilter* ofp) {
    if (ofp->closed)
        return 0;
    if (!fg->any_frame_sent) {
        // No frame ever fixed the time base here, so audio with a known rate counts in samples and
        // other outputs keep the value chosen_tb already holds.
        if (!ofp->chosen_tb_fixed) {
            ofp->chosen_tb = ofp->type == AVMEDIA_TYPE_AUDIO && ofp->sample_rate ? AVRational{1, ofp->sample_rate}
                                                                                   : ofp->chosen_tb;
            ofp->chosen_tb_fixed = 1;
        }
        int ret = send_parameter_frame(fg, ofp);
        if (ret < 0)
            return ret;
    }
    // Sending the parameter frame may itself have closed the output, and then no end is sent.
    if (ofp->closed)
        return 0;
    // Marked before the null frame goes out, so that another close returns at the top and does not
    // signal the end again.
    mark_output_done(fg, ofp);
    int ret = fg->scheduler->filter_send(fg->sched_index, ofp->index, nullptr);
    return ret == AVERROR_EOF ? 0 : ret;
}

int process_output_frame(FilterGraph* fg, OutputFilter* ofp, AVFrame* frame) {
    if (!frame) {
        // The last video frame may still be due some repeats, which have to be sent before the
        // output is closed.
        if (ofp->type == AVMEDIA_TYPE_VIDEO && fg->any_frame_sent) {
            int ret = process_video(fg, ofp, nullptr);
            if (ret < 0)
                return ret;
        }
        return close_output(fg, ofp);
    }
    int ret = choose_output_time_base(ofp, frame);
    if (ret < 0)
        return ret;
    if (ofp->type == AVMEDIA_TYPE_VIDEO)
        return process_video(fg, ofp, frame);
    return process_audio(fg, ofp, frame);
}

}  // namespace zv
