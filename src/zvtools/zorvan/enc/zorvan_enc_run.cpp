// The encoder thread: frames in, forced keyframes and field flags applied,
// packets out; subtitles are encoded one AVSubtitle at a time.
#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/eval.h>
#include <libavutil/time.h>
}

#include "zvtools/zorvan/common/zorvan_encoder.h"
#include "zvtools/zorvan/common/zorvan_frame_trace.h"
#include "zvtools/zorvan/common/zorvan_output.h"
#include "zvtools/zorvan/common/zorvan_state.h"
#include "zvtools/zorvan/common/zorvan_support.h"
#include "zvtools/zorvan/enc/zorvan_enc.h"
#include "zvtools/zorvan/enc/zorvan_enc_internal.h"
#include "zvtools/zorvan/sched/zorvan_sched.h"

namespace zv {

namespace {

// Runs an encoder as a loop that takes frames from the scheduler and sends packets back to it.
// Audio and video pass through encode_frame, which prepares the frame, submits it and lets
// drain_packets collect whatever is finished; after_packet then completes and sends each packet.
// Subtitles take a separate path that turns one AVSubtitle into one or more packets. run_encoder
// reuses a single frame and a single packet, so both are cleared after each round. Input end and
// the recording limit both lead to flush_encoder, which brings out packets the codec still holds.
const char* media_name(AVMediaType type) {
    const char* s = av_get_media_type_string(type);
    return s ? s : "unknown";
}

// ------------------------------------------------------ forced keyframes

bool force_keyframe(OutputStream* ost, const AVFrame* frame) {
    // Tries the list of times first, then the expression, then the source's key flags, and stops
    // at the first that applies. The index and the expression values persist between frames, so
    // frames must come in order and each be passed once.
    KeyframeForcing* kf = &ost->kf;
    if (kf->first_kf_pts == AV_NOPTS_VALUE)
        kf->first_kf_pts = frame->pts;
    // Seconds since the first frame seen here, used by the expression and the log; the list below
    // is compared with the unshifted pts.
    double t = (frame->pts - kf->first_kf_pts) * av_q2d(frame->time_base);
    bool force = false;
    if (kf->index < kf->nb_pts && av_compare_ts(frame->pts, frame->time_base, kf->pts[kf->index], kTimeBaseQ) >= 0) {
        // One frame uses up at most one entry. With times 1.00 and 1.01 at 25 fps, the frame at
        // 1.00 takes the first and the frame at 1.04 the second.
        kf->index++;
        force = true;
    } else if (kf->expression) {
        double* v = kf->expr_const_values;
        v[KF_T] = t;
        double res = av_expr_eval(kf->expression, v, nullptr);
        av_log(ost, AV_LOG_TRACE,
               "force_key_frame: n:%f n_forced:%f prev_forced_n:%f t:%f prev_forced_t:%f -> res:%f\n", v[KF_NN],
               v[KF_N_FORCED], v[KF_PREV_FORCED_N], v[KF_T], v[KF_PREV_FORCED_T], res);
        // Counted after the evaluation, so the expression sees 0 for its first frame. This is why
        // the number stored below is KF_NN - 1: a third evaluated frame that is forced is recorded
        // as 2.
        v[KF_NN] += 1;
        // A result that is not a number forces a keyframe just as a nonzero one does.
        if (res || std::isnan(res)) {
            v[KF_PREV_FORCED_N] = v[KF_NN] - 1;
            v[KF_PREV_FORCED_T] = v[KF_T];
            v[KF_N_FORCED] += 1;
            force = true;
        }
    } else if (kf->kind == KF_FORCE_SOURCE) {
        force = (frame->flags & AV_FRAME_FLAG_KEY) != 0;
    }
    if (force)
        av_log(ost, AV_LOG_DEBUG, "Forced keyframe at time %f\n", t);
    return force;
}

// --------------------------------------------------------------- packets

int after_packet(OutputStream* ost, AVPacket* pkt) {
    // Completes a packet from drain_packets and passes it on. The steps that depend on packets_out
    // come before its increment, so the first packet is still seen as number 0.
    Encoder* enc = ost->encoder;
    AVCodecContext* c = ost->enc_ctx;
    FrameTrace* t = packet_trace_writable(pkt);
    if (!t)
        return AVERROR(ENOMEM);
    t->probe_times[PROBE_ENCODE_OUT] = av_gettime_relative();
    // Parameters already hanging on the trace are dropped first, so that only the first packet of
    // a sharing encoder carries any.
    avcodec_parameters_free(&t->encoder_params);
    if (enc->share_params && !enc->packets_out) {
        t->encoder_params = avcodec_parameters_alloc();
        if (!t->encoder_params)
            return AVERROR(ENOMEM);
        int ret = avcodec_parameters_from_context(t->encoder_params, c);
        if (ret < 0)
            return ret;
    }
    pkt->flags |= AV_PKT_FLAG_TRUSTED;
    if (ost->type == AVMEDIA_TYPE_VIDEO) {
        int ret = update_video_stats(ost, pkt);
        if (ret < 0)
            return ret;
    }
    write_stats_line(ost, &ost->enc_stats_post, nullptr, pkt, enc->packets_out);
    if (transcoder.settings.debug_ts)
        av_log(ost, AV_LOG_INFO,
               "encoder -> type:%s pkt_pts:%s pkt_pts_time:%s pkt_dts:%s pkt_dts_time:%s duration:%s "
               "duration_time:%s\n",
               media_name(ost->type), ts_str(pkt->pts).c_str(), ts_time_str(pkt->pts, pkt->time_base).c_str(),
               ts_str(pkt->dts).c_str(), ts_time_str(pkt->dts, pkt->time_base).c_str(),
               ts_str(pkt->duration).c_str(), ts_time_str(pkt->duration, pkt->time_base).c_str());
    enc->bytes_encoded += pkt->size;
    enc->packets_out++;
    // If sending fails, the payload is released here and the caller gets the error with an empty
    // packet.
    int ret = enc->scheduler->encoder_send(enc->sched_index, pkt);
    if (ret < 0)
        av_packet_unref(pkt);
    return ret;
}

void append_pass_log(OutputStream* ost) {
    if (ost->logfile && ost->enc_ctx->stats_out)
        fprintf(ost->logfile, "%s", ost->enc_ctx->stats_out);
}

// Collects packets until the codec wants more input (0) or is finished (AVERROR_EOF). One frame
// may yield no packet, because of encoder delay, or several.
int drain_packets(OutputStream* ost, AVPacket* pkt, bool flushing) {
    AVCodecContext* c = ost->enc_ctx;
    for (;;) {
        int ret = avcodec_receive_packet(c, pkt);
        benchmark_mark("%s_%s %d.%d", flushing ? "flush" : "encode", media_name(ost->type), ost->file->index,
                       ost->index);
        // The codec leaves this to the caller, and the statistics and debug output in after_packet
        // need it to turn timestamps into seconds.
        pkt->time_base = c->time_base;
        // Two-pass statistics are also written at the end of the stream, as a codec may deliver
        // its last ones without a packet.
        if (ret >= 0 || ret == AVERROR_EOF)
            append_pass_log(ost);
        if (ret == AVERROR(EAGAIN))
            return 0;
        if (ret == AVERROR_EOF)
            return ret;
        if (ret < 0) {
            av_log(ost, AV_LOG_ERROR, "%s encoding failed\n", media_name(ost->type));
            return ret;
        }
        ret = after_packet(ost, pkt);
        if (ret < 0)
            return ret;
    }
}

// ---------------------------------------------------------------- frames

bool past_recording_time(const OutputStream* ost, const AVFrame* frame) {
    int64_t limit = ost->file->duration_limit;
    // INT64_MAX stands for no limit. The limit itself is already outside: with 10 seconds, a frame
    // at pts 250 in a 1/25 time base is refused and one at 249 is encoded.
    return limit != INT64_MAX && av_compare_ts(frame->pts, frame->time_base, limit, kTimeBaseQ) >= 0;
}

// 1 when the frame is to be encoded, 0 when it is dropped, or an error.
int prepare_frame(OutputStream* ost, AVFrame* frame) {
    AVCodecContext* c = ost->enc_ctx;
    if (ost->type == AVMEDIA_TYPE_VIDEO) {
        frame->quality = c->global_quality;
        // Without a forced keyframe the type is reset, so the picture type left by the source's
        // decoder does not dictate the encoder's choice.
        frame->pict_type = force_keyframe(ost, frame) ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        if (ost->top_field_first >= 0) {
            if (ost->top_field_first)
                frame->flags |= AV_FRAME_FLAG_TOP_FIELD_FIRST;
            else
                frame->flags &= ~AV_FRAME_FLAG_TOP_FIELD_FIRST;
        }
    } else if (ost->type == AVMEDIA_TYPE_AUDIO) {
        // Only a changed channel count is checked. Returning 0 makes encode_frame skip this frame
        // while the stream goes on.
        if (!(c->codec->capabilities & AV_CODEC_CAP_PARAM_CHANGE) &&
            frame->ch_layout.nb_channels != c->ch_layout.nb_channels) {
            av_log(ost, AV_LOG_ERROR, "Audio channel count changed and encoder does not support parameter changes\n");
            return 0;
        }
    }
    FrameTrace* t = frame_trace_writable(frame);
    if (!t)
        return AVERROR(ENOMEM);
    t->probe_times[PROBE_ENCODE_IN] = av_gettime_relative();
    // The count is passed before it is raised, so the first frame is line number 0.
    write_stats_line(ost, &ost->enc_stats_pre, frame, nullptr, ost->encoded_frames);
    ost->encoded_frames++;
    ost->encoded_samples += frame->nb_samples;
    if (transcoder.settings.debug_ts)
        av_log(ost, AV_LOG_INFO, "encoder <- type:%s frame_pts:%s frame_pts_time:%s time_base:%d/%d\n",
               media_name(ost->type), ts_str(frame->pts).c_str(), ts_time_str(frame->pts, c->time_base).c_str(),
               c->time_base.num, c->time_base.den);
    // Lets a changed aspect ratio reach the encoder in mid-stream. An unknown ratio (numerator 0)
    // changes nothing, and one fixed by the output option is left in force.
    if (frame->sample_aspect_ratio.num && !ost->frame_aspect_ratio.num)
        c->sample_aspect_ratio = frame->sample_aspect_ratio;
    return 1;
}

// Encodes one audio or video frame; null flushes. 0, AVERROR_EOF or an error.
int encode_frame(OutputStream* ost, AVFrame* frame, AVPacket* pkt) {
    if (frame) {
        // Checked before anything is submitted or counted. The AVERROR_EOF makes run_encoder
        // flush, so frames accepted earlier still come out.
        if (past_recording_time(ost, frame))
            return AVERROR_EOF;
        int ret = prepare_frame(ost, frame);
        if (ret <= 0)
            return ret;
    }
    benchmark_mark(nullptr);
    int ret = avcodec_send_frame(ost->enc_ctx, frame);
    // A codec that has already been flushed answers a second null frame with AVERROR_EOF, which is
    // harmless, for instance when run_encoder flushes after the encoder itself reported the end.
    // For a real frame the same code is an error.
    if (ret < 0 && !(ret == AVERROR_EOF && !frame)) {
        av_log(ost, AV_LOG_ERROR, "Error submitting %s frame to the encoder\n", media_name(ost->type));
        return ret;
    }
    return drain_packets(ost, pkt, !frame);
}

// ------------------------------------------------------------- subtitles

int encode_one_subtitle(OutputStream* ost, const AVSubtitle* sub, int i, int64_t shifted, AVPacket* pkt) {
    // Writes packet number i of one subtitle. As an example, take shifted at 5 s, a start display
    // time of 200 ms and an end of 3200 ms.
    AVCodecContext* c = ost->enc_ctx;
    Encoder* enc = ost->encoder;
    int64_t limit = ost->file->duration_limit;
    if (limit != INT64_MAX && shifted >= limit)
        return AVERROR_EOF;
    constexpr int kSubtitleOutMax = 1024 * 1024;
    // The subtitle encoder writes into a buffer supplied by the caller and cannot enlarge it, so a
    // large one is allocated and cut to the real size afterwards.
    int ret = av_new_packet(pkt, kSubtitleOutMax);
    if (ret < 0)
        return AVERROR(ENOMEM);
    // A shallow copy: the rectangles remain those of the source, and only the copy's own fields
    // are changed.
    AVSubtitle local = *sub;
    // The encoder requires a start display time of 0, so the offset moves into the pts: the
    // example becomes 5.2 s with a display time from 0 to 3000 ms.
    local.pts = shifted + av_rescale_q(sub->start_display_time, AVRational{1, 1000}, kTimeBaseQ);
    local.end_display_time -= sub->start_display_time;
    local.start_display_time = 0;
    bool dvb = c->codec_id == AV_CODEC_ID_DVB_SUBTITLE;
    // The second DVB packet has no rectangles and thereby clears the screen.
    if (dvb && i == 1)
        local.num_rects = 0;
    // Each ASS rectangle becomes its own packet, so the copy shows the encoder just rectangle i.
    if (c->codec_id == AV_CODEC_ID_ASS) {
        local.num_rects = 1;
        local.rects = sub->rects + i;
    }
    ost->encoded_frames++;
    int size = avcodec_encode_subtitle(c, pkt->data, pkt->size, &local);
    if (size < 0) {
        av_log(ost, AV_LOG_FATAL, "Subtitle encoding failed\n");
        av_packet_unref(pkt);
        return size;
    }
    av_shrink_packet(pkt, size);
    pkt->time_base = kTimeBaseQ;
    // On the output's timeline, like the filtered streams beside it: an
    // output start time (-ss) moves the subtitles back by as much.
    pkt->pts = shifted;
    pkt->duration = av_rescale_q(sub->end_display_time, AVRational{1, 1000}, kTimeBaseQ);
    // DVB packets carry the moment of the change itself: in the example drawing is at 5.2 s and
    // clearing at 8.2 s. Other formats keep 5 s.
    if (dvb)
        pkt->pts += av_rescale_q(i == 0 ? sub->start_display_time : sub->end_display_time, AVRational{1, 1000},
                                 kTimeBaseQ);
    pkt->dts = pkt->pts;
    enc->bytes_encoded += pkt->size;
    enc->packets_out++;
    ret = enc->scheduler->encoder_send(enc->sched_index, pkt);
    if (ret < 0)
        av_packet_unref(pkt);
    return ret;
}

int encode_subtitle(OutputStream* ost, AVFrame* frame, AVPacket* pkt) {
    // The frame is only a carrier here: its first buffer holds an AVSubtitle instead of picture or
    // sound data.
    const AVSubtitle* sub = frame->buf[0] ? reinterpret_cast<const AVSubtitle*>(frame->buf[0]->data) : nullptr;
    if (!sub || !sub->num_rects)
        return 0;
    if (sub->pts == AV_NOPTS_VALUE) {
        av_log(ost, AV_LOG_ERROR, "Subtitle packets must have a pts\n");
        // A missing pts costs just this subtitle unless the setting turns such errors into a stop.
        return transcoder.settings.xerror ? AVERROR(EINVAL) : 0;
    }
    int64_t start = ost->file->start_time;
    if (start != AV_NOPTS_VALUE && sub->pts < start)
        return 0;
    AVCodecID id = ost->enc_ctx->codec_id;
    // DVB needs one packet to draw and one to clear, ASS one per rectangle, and other formats a
    // single packet for the whole subtitle.
    int count = id == AV_CODEC_ID_DVB_SUBTITLE ? 2 : id == AV_CODEC_ID_ASS ? static_cast<int>(sub->num_rects) : 1;
    // With an output start of 10 s, a subtitle at 15 s moves to 5 s; earlier ones than the start
    // were dropped above.
    int64_t shifted = sub->pts - (start != AV_NOPTS_VALUE ? start : 0);
    for (int i = 0; i < count; i++) {
        int ret = encode_one_subtitle(ost, sub, i, shifted, pkt);
        if (ret < 0)
            return ret;
    }
    return 0;
}

int encode_any(OutputStream* ost, AVFrame* frame, AVPacket* pkt) {
    // Subtitle encoding holds nothing back between calls, so a flush has nothing to drain and ends
    // at once.
    if (ost->type == AVMEDIA_TYPE_SUBTITLE)
        return frame ? encode_subtitle(ost, frame, pkt) : AVERROR_EOF;
    return encode_frame(ost, frame, pkt);
}

int flush_encoder(OutputStream* ost, AVPacket* pkt) {
    int ret = encode_any(ost, nullptr, pkt);
    // AVERROR_EOF is the normal end of draining and becomes 0, so the thread finishes with
    // success.
    if (ret < 0 && ret != AVERROR_EOF) {
        av_log(ost, AV_LOG_ERROR, "Error flushing encoder: %s\n", err_str(ret).c_str());
        return ret;
    }
    return 0;
}

}  // namespace

int run_encoder(void* stage) {
    auto* ost = static_cast<OutputStream*>(stage);
    Encoder* enc = ost->encoder;
    FramePtr frame(av_frame_alloc());
    PacketPtr pkt(av_packet_alloc());
    if (!frame || !pkt)
        return AVERROR(ENOMEM);
    // enc_create registered no open function for these types, so the thread opens them itself
    // before it asks for input.
    if (ost->type != AVMEDIA_TYPE_AUDIO && ost->type != AVMEDIA_TYPE_VIDEO) {
        int ret = open_encoder(ost, nullptr);
        if (ret < 0)
            return ret;
    }
    for (;;) {
        int ret = enc->scheduler->encoder_receive(enc->sched_index, frame.get());
        if (ret == AVERROR_EOF) {
            av_log(ost, AV_LOG_VERBOSE, "Encoder thread received EOF\n");
            // Reached when the input ended without delivering a frame that could open the encoder;
            // there is nothing to flush then.
            if (!enc->is_open) {
                av_log(ost, AV_LOG_ERROR, "Could not open encoder before EOF\n");
                return AVERROR(EINVAL);
            }
            return flush_encoder(ost, pkt.get());
        }
        if (ret < 0) {
            av_log(ost, AV_LOG_ERROR, "Error receiving a frame for encoding: %s\n", err_str(ret).c_str());
            return ret;
        }
        ret = encode_any(ost, frame.get(), pkt.get());
        // Both are cleared whatever the result, since they are filled again in the next round and
        // some paths, such as a dropped frame, leave their references in place.
        av_packet_unref(pkt.get());
        av_frame_unref(frame.get());
        // The end can come before the input is exhausted, for example at the recording limit.
        // Leaving directly would lose the packets still delayed in the codec.
        if (ret == AVERROR_EOF) {
            av_log(ost, AV_LOG_VERBOSE, "Encoder returned EOF, finishing\n");
            return flush_encoder(ost, pkt.get());
        }
        if (ret < 0) {
            av_log(ost, AV_LOG_ERROR, "Error encoding a frame: %s\n", err_str(ret).c_str());
            return ret;
        }
    }
}

}  // namespace zv
