// The decoder thread: receive packets, decode, repair frame timestamps and
// deliver frames; flush requests of a looping input reset the codec and
// report the end timestamp.
#include <climits>
#include <cstring>

extern "C" {
#include <libavutil/mathematics.h>
#include <libavutil/pixdesc.h>
#include <libavutil/time.h>
}

#include "zvtools/base/buffer_return.h"
#include "zvtools/zorvan/common/zorvan_frame_trace.h"
#include "zvtools/zorvan/common/zorvan_state.h"
#include "zvtools/zorvan/common/zorvan_support.h"
#include "zvtools/zorvan/dec/zorvan_dec_internal.h"

namespace zv {

namespace {

// Internal result: every consumer of the decoder is done.
constexpr int kConsumersDone = AVERROR_EXIT;

// True for packets that carry no input for the codec. Such a packet is either a heartbeat or a
// flush request, and is_heartbeat tells the two apart.
bool packet_is_empty(const AVPacket* pkt) { return !pkt->data && !pkt->side_data_elems; }

// ------------------------------------------------------------ video

int download_hw_frame(Decoder* dec, AVFrame* frame) {
    // Software frames need no transfer, and neither do hardware frames when the requested output
    // is that same hardware format. With software decoding hw_pixel_format stays unset and matches
    // no frame.
    if (frame->format != dec->hw_pixel_format || frame->format == dec->hwaccel_output_format)
        return 0;
    FramePtr out(av_frame_alloc());
    if (!out)
        return AVERROR(ENOMEM);
    out->format = dec->hwaccel_output_format;
    int ret = av_hwframe_transfer_data(out.get(), frame, 0);
    if (ret < 0) {
        av_log(dec->codec_context, AV_LOG_ERROR, "Failed to transfer data to output frame: %d.\n", ret);
        return ret;
    }
    // The transfer moves only picture data; timestamps, flags and the output mask in opaque have
    // to be copied separately.
    ret = av_frame_copy_props(out.get(), frame);
    if (ret < 0)
        return ret;
    av_frame_unref(frame);
    av_frame_move_ref(frame, out.get());
    return 0;
}

// Duration of the frame in its time base as the codec's frame rate gives
// it (repeat_pict + 2 fields), or 0 when the rate is unknown.
int64_t codec_duration(const Decoder* dec, const AVFrame* frame) {
    AVRational fr = dec->codec_context->framerate;
    if (fr.num <= 0 || fr.den <= 0)
        return 0;
    // A field lasts half a frame. At 25 fps it is 1/50 s, so repeat_pict 0 gives 3600 ticks of
    // 1/90000 and repeat_pict 1 gives 5400.
    AVRational field = av_inv_q(av_mul_q(fr, AVRational{2, 1}));
    return av_rescale_q(frame->repeat_pict + 2, field, frame->time_base);
}

// Picks the best available duration, in the frame's time base. The result also predicts the next
// timestamp when a frame arrives without one, so it must not be zero or negative.
int64_t estimate_video_duration(const Decoder* dec, const AVFrame* frame, int64_t pts_diff) {
    if (dec->flags & DEC_MODE_FORCED_RATE)
        return frame->duration;
    bool reliable = !(dec->flags & DEC_MODE_UNRELIABLE_TS);
    // A duration of 1 is taken as a placeholder when the timestamps lie further apart: with
    // duration 1 and a distance of 40, the distance is used instead.
    if (frame->duration > 0 && reliable && !(frame->duration == 1 && pts_diff > 2))
        return frame->duration;
    int64_t c = codec_duration(dec, frame);
    // With unreliable timestamps the codec's frame rate ranks above both the distance and the
    // frame's own duration.
    if (!reliable && c > 0)
        return c;
    if (pts_diff > 0)
        return pts_diff;
    if (frame->duration > 0)
        return frame->duration;
    if (c > 0)
        return c;
    AVRational in = dec->input_framerate;
    if (in.num > 0 && in.den > 0) {
        int64_t d = av_rescale_q(1, av_inv_q(in), frame->time_base);
        if (d > 0)
            return d;
    }
    // The last resort repeats the previous estimate, with 1 as the floor so that the timeline
    // keeps advancing.
    return dec->prev_duration_est > 1 ? dec->prev_duration_est : 1;
}

void debug_video_ts(Decoder* dec, const AVFrame* f) {
    av_log(dec, AV_LOG_INFO,
           "decoder -> pts:%s pts_time:%s pkt_dts:%s pkt_dts_time:%s duration:%s duration_time:%s "
           "keyframe:%d frame_type:%d time_base:%d/%d\n",
           ts_str(f->pts).c_str(), ts_time_str(f->pts, f->time_base).c_str(), ts_str(f->pkt_dts).c_str(),
           ts_time_str(f->pkt_dts, f->time_base).c_str(), ts_str(f->duration).c_str(),
           ts_time_str(f->duration, f->time_base).c_str(), !!(f->flags & AV_FRAME_FLAG_KEY), f->pict_type,
           f->time_base.num, f->time_base.den);
}

// Brings the frame into its output format, then gives it a timestamp and updates prev_pts,
// prev_duration_est and prev_tb, from which the next frame's timestamp and the final end timestamp
// are derived.
int process_video(Decoder* dec, AVFrame* frame) {
    int ret = download_hw_frame(dec, frame);
    if (ret >= 0 && (dec->flags & DEC_MODE_SET_TOP_FIELD)) {
        av_log(dec, AV_LOG_WARNING, "-top is deprecated, use the setfield filter instead\n");
        frame->flags |= AV_FRAME_FLAG_TOP_FIELD_FIRST;
    }
    if (ret < 0) {
        av_log(dec, AV_LOG_FATAL, "Error while processing the decoded data\n");
        return ret;
    }

    frame->pts = frame->best_effort_timestamp;
    // A forced rate discards the stream's timing and counts frames instead: at 25 fps the time
    // base is 1/25 and the frames get 0, 1, 2 and so on.
    if (dec->flags & DEC_MODE_FORCED_RATE) {
        frame->pts = AV_NOPTS_VALUE;
        frame->duration = 1;
        frame->time_base = av_inv_q(dec->input_framerate);
    }
    bool had_pts = frame->pts != AV_NOPTS_VALUE;
    // A missing timestamp continues from the previous frame's end, or starts at zero for the first
    // frame.
    if (!had_pts)
        frame->pts = dec->prev_pts == AV_NOPTS_VALUE ? 0 : dec->prev_pts + dec->prev_duration_est;
    // Stays at -1 for the first frame, which tells the estimate that no distance is known.
    int64_t pts_diff = -1;
    if (dec->prev_pts != AV_NOPTS_VALUE)
        pts_diff = had_pts ? frame->pts - dec->prev_pts : dec->prev_duration_est;

    // The estimate may fall back on the previous value of prev_duration_est, so it is computed
    // before that field is overwritten.
    dec->prev_duration_est = estimate_video_duration(dec, frame, pts_diff);
    dec->prev_pts = frame->pts;
    dec->prev_tb = frame->time_base;

    if (transcoder.settings.debug_ts)
        debug_video_ts(dec, frame);
    // An aspect ratio from the stream parameters takes precedence over the one the codec reports.
    if (dec->sample_aspect_ratio.num)
        frame->sample_aspect_ratio = dec->sample_aspect_ratio;
    // Runs after the hardware download, so the crop works on the frame that is actually passed on.
    // The codec's own cropping was turned off when it was opened.
    if (dec->apply_cropping) {
        ret = av_frame_apply_cropping(frame, AV_FRAME_CROP_UNALIGNED);
        if (ret < 0) {
            av_log(dec, AV_LOG_ERROR, "Error applying decoder cropping\n");
            av_log(dec, AV_LOG_FATAL, "Error while processing the decoded data\n");
            return ret;
        }
    }
    return 0;
}

// ------------------------------------------------------------ audio

// A sample-rate change moves the audio timeline to a time base that holds
// both the old timestamps and the new samples exactly, when one exists.
void adapt_audio_time_base(Decoder* dec, const AVFrame* frame) {
    int rate = frame->sample_rate;
    int d = dec->prev_tb.den;
    // Dividing by the common divisor gives the least common multiple of the two rates. From
    // 1/48000 to 44100 Hz the divisor is 300, so the new base is 1/(44100 * 160) = 1/7056000. For
    // the first frame the old base is 1/1 and the result is simply 1/rate.
    int g = static_cast<int>(av_gcd(d, rate));
    AVRational tb;
    // Compares by division because the product rate * (d / g) could overflow an int.
    if (d / g < INT_MAX / rate) {
        tb = {1, rate * (d / g)};
    } else {
        av_log(dec, AV_LOG_WARNING, "Audio timestamps cannot be represented exactly after sample rate change: %d -> %d\n",
               d, rate);
        tb = {1, 28224000};
    }
    // A finer frame time base that is an exact multiple loses nothing, so it is preferred: 1/96000
    // replaces 1/48000.
    if (frame->time_base.num == 1 && frame->time_base.den > tb.den && frame->time_base.den % tb.den == 0)
        tb = frame->time_base;
    // The running timestamp and duration move to the new base together with prev_tb; otherwise the
    // next prediction would mix units.
    if (dec->prev_pts != AV_NOPTS_VALUE)
        dec->prev_pts = av_rescale_q(dec->prev_pts, dec->prev_tb, tb);
    dec->prev_duration_est = av_rescale_q(dec->prev_duration_est, dec->prev_tb, tb);
    dec->prev_tb = tb;
    dec->prev_sample_rate = rate;
}

// Keeps the running timeline in prev_tb but sends the frame out in units of 1/sample_rate, with
// the sample count as its duration. The time base has to be adapted first, since the steps below
// calculate in prev_tb.
void process_audio(Decoder* dec, AVFrame* frame) {
    dec->samples_decoded += frame->nb_samples;
    if (frame->sample_rate != dec->prev_sample_rate)
        adapt_audio_time_base(dec, frame);

    if (dec->prev_pts != AV_NOPTS_VALUE) {
        // The end of the previous frame is where this one should start. Rounding it up keeps a
        // coarse time base from looking like a gap: 1024 samples at 48 kHz are 21.33 ms, so 22 ms
        // still continues the run and 23 ms starts a new one.
        int64_t predicted = dec->prev_pts + dec->prev_duration_est;
        if (frame->pts == AV_NOPTS_VALUE) {
            frame->pts = predicted;
            frame->time_base = dec->prev_tb;
        } else if (frame->pts > av_rescale_q_rnd(predicted, dec->prev_tb, frame->time_base, AV_ROUND_UP)) {
            dec->rescale_delta_state = AV_NOPTS_VALUE;  // a gap: start a new run
        }
    } else if (frame->pts == AV_NOPTS_VALUE) {
        frame->pts = 0;
        frame->time_base = dec->prev_tb;
    }

    AVRational sample_tb = {1, frame->sample_rate};
    // Uses the sample count to smooth the jitter of coarse timestamps. The state remembers where
    // the next frame should begin, and resetting it makes the function follow the given timestamp
    // again.
    int64_t pts = av_rescale_delta(frame->time_base, frame->pts, sample_tb, frame->nb_samples,
                                   &dec->rescale_delta_state, dec->prev_tb);
    dec->prev_pts = pts;
    dec->prev_duration_est = av_rescale_q(frame->nb_samples, sample_tb, dec->prev_tb);

    frame->pts = av_rescale_q(pts, dec->prev_tb, sample_tb);
    frame->duration = frame->nb_samples;
    frame->time_base = sample_tb;
}

// ------------------------------------------------------------ decoding

void trace_decoded(Decoder* dec, AVFrame* frame) {
    if (FrameTrace* t = frame_trace_writable(frame)) {
        // The codec's counter already includes this frame, so subtracting 1 gives a zero-based
        // index.
        t->decoded_index = dec->codec_context->frame_num - 1;
        t->decoded_pts = frame->pts;
        t->decoded_tb = dec->codec_context->pkt_timebase;
        t->raw_sample_bits = dec->codec_context->bits_per_raw_sample;
        t->probe_times[PROBE_DECODE_OUT] = av_gettime_relative();
    }
}

// Handles one decoded frame; 0, kConsumersDone or an error.
int handle_frame(Decoder* dec, AVFrame* frame) {
    if (frame->decode_error_flags || (frame->flags & AV_FRAME_FLAG_CORRUPT)) {
        int level = transcoder.settings.xerror ? AV_LOG_FATAL : AV_LOG_WARNING;
        av_log(dec, level, "corrupt decoded frame\n");
        if (transcoder.settings.xerror)
            return AVERROR_INVALIDDATA;
    }
    // Taken before the timestamps are repaired, so the trace records what the codec delivered.
    trace_decoded(dec, frame);
    frame->time_base = dec->codec_context->pkt_timebase;
    if (dec->media_type == AVMEDIA_TYPE_VIDEO) {
        int ret = process_video(dec, frame);
        if (ret < 0)
            return ret;
    } else if (dec->media_type == AVMEDIA_TYPE_AUDIO) {
        process_audio(dec, frame);
    }
    dec->frames_decoded++;
    int ret = dec_deliver(dec, frame);
    // The end of all consumers gets its own code because AVERROR_EOF from the codec means that
    // draining is complete, and only that case allows a reset for the next loop.
    return ret == AVERROR_EOF ? kConsumersDone : ret;
}

int submit_packet(Decoder* dec, AVPacket* pkt) {
    int ret = avcodec_send_packet(dec->codec_context, pkt);
    // Draining a codec that is already draining reports EOF, which is harmless here.
    if (ret >= 0 || (ret == AVERROR_EOF && !pkt))
        return 0;
    // decode_packet reads frames until the codec asks for more input, so a full codec at this
    // point breaks the expected protocol.
    if (ret == AVERROR(EAGAIN)) {
        av_log(dec, AV_LOG_FATAL, "A decoder returned an unexpected error code. This is a bug, please report it.\n");
        return AVERROR_BUG;
    }
    av_log(dec, AV_LOG_ERROR, "Error submitting %s to decoder: %s\n", pkt ? "packet" : "EOF", err_str(ret).c_str());
    if (ret == AVERROR_EOF)
        return ret;
    // A rejected packet counts towards the error rate, but decoding goes on unless xerror is set.
    dec->decode_errors++;
    return transcoder.settings.xerror ? ret : 0;
}

int receive_one(Decoder* dec, AVFrame* frame) {
    if (!transcoder.settings.benchmark_all)
        return avcodec_receive_frame(dec->codec_context, frame);
    benchmark_mark(nullptr);
    int ret = avcodec_receive_frame(dec->codec_context, frame);
    benchmark_mark("decode_%s %s", av_get_media_type_string(dec->media_type), dec->name);
    return ret;
}

// Decodes one packet (null drains) of audio or video. 0, AVERROR_EOF,
// kConsumersDone or an error.
int decode_packet(Decoder* dec, AVPacket* pkt) {
    // The codec would take a packet without data and side data as a drain request and accept no
    // further input.
    if (pkt && !pkt->size && !pkt->side_data_elems)
        return 0;
    if (pkt) {
        // Clearing the timestamps keeps the codec from deriving a best-effort value from them, so
        // process_video builds the timeline itself.
        if (dec->flags & DEC_MODE_UNRELIABLE_TS)
            pkt->pts = pkt->dts = AV_NOPTS_VALUE;
        FrameTrace* t = packet_trace_writable(pkt);
        if (!t)
            return AVERROR(ENOMEM);
        t->probe_times[PROBE_DECODE_IN] = av_gettime_relative();
    }
    int ret = submit_packet(dec, pkt);
    if (ret < 0)
        return ret;

    AVFrame* frame = dec->frame;
    for (;;) {
        ret = receive_one(dec, frame);
        if (ret == AVERROR(EAGAIN)) {
            // While draining, the codec can only return frames, an error or EOF; a request for
            // more input makes no sense.
            if (!pkt) {
                av_log(dec, AV_LOG_FATAL, "A decoder returned an unexpected error code. This is a bug, please report it.\n");
                return AVERROR_BUG;
            }
            return 0;
        }
        if (ret == AVERROR_EOF)
            return ret;
        if (ret < 0) {
            av_log(dec, AV_LOG_ERROR, "Decoding error: %s\n", err_str(ret).c_str());
            dec->decode_errors++;
            if (transcoder.settings.xerror)
                return ret;
            // A decoding error does not end the packet, as the codec may still hold frames that
            // can be read.
            continue;
        }
        ret = handle_frame(dec, frame);
        // The one working frame is reused for each receive, so it is emptied before the result is
        // checked, on success and failure alike.
        av_frame_unref(frame);
        if (ret < 0)
            return ret;
    }
}

// Decodes one packet; a null packet drains the codec (final_drain: the
// input has ended for good, not just for one loop).
int decode_any(Decoder* dec, AVPacket* pkt, bool final_drain) {
    if (dec->media_type != AVMEDIA_TYPE_SUBTITLE)
        return decode_packet(dec, pkt);
    if (pkt)
        return dec_subtitle_packet(dec, pkt, false);
    int ret;
    // A null packet drains subtitles one step at a time; the loop repeats until EOF or an error
    // comes back.
    while (!(ret = dec_subtitle_packet(dec, nullptr, final_drain))) {
    }
    return ret;
}

// ------------------------------------------------------------ the thread

// The end of the decoded timeline, in prev_tb; unset before any frame.
int64_t end_timestamp(const Decoder* dec) {
    return dec->prev_pts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : dec->prev_pts + dec->prev_duration_est;
}

// Goes straight to output 0 rather than through dec_deliver, which would read the marker in opaque
// as an output mask. A consumer that has already finished is not an error.
int send_end_timestamp(Decoder* dec) {
    AVFrame* frame = dec->frame;
    av_frame_unref(frame);
    frame->opaque = reinterpret_cast<void*>(FRAME_OPAQUE_END_TIMESTAMP);
    frame->pts = end_timestamp(dec);
    frame->time_base = dec->prev_tb;
    int ret = dec->scheduler->decoder_send(dec->sched_index, 0, frame);
    if (ret < 0 && ret != AVERROR_EOF) {
        av_log(dec, AV_LOG_FATAL, "Error signalling EOF timestamp: %s\n", err_str(ret).c_str());
        return ret;
    }
    return 0;
}

int check_error_rate(Decoder* dec) {
    uint64_t total = dec->frames_decoded + dec->decode_errors;
    // With 5 errors and 95 frames the rate is 0.05. A run without frames or errors counts as 0,
    // which avoids a division by zero; a rate equal to the maximum still passes.
    double rate = total ? static_cast<double>(dec->decode_errors) / total : 0.0;
    double max = transcoder.settings.max_error_rate;
    if (rate > max) {
        av_log(dec, AV_LOG_FATAL, "Decode error rate %g exceeds maximum %g\n", rate, max);
        return kErrorRateExceeded;
    }
    if (rate)
        av_log(dec, AV_LOG_VERBOSE, "Decode error rate %g\n", rate);
    return 0;
}

// Opens a loopback decoder from the parameters its encoder attached to the
// first packet.
int open_loopback_from_packet(Decoder* dec, AVPacket* pkt) {
    const FrameTrace* t = packet_trace_readonly(pkt);
    // The encoder parameters are the only description of the stream, so without them on the first
    // packet nothing can be opened.
    if (!t || !t->encoder_params)
        return AVERROR_BUG;
    const AVCodec* codec = dec->loopback_codec ? dec->loopback_codec : avcodec_find_decoder(t->encoder_params->codec_id);
    if (!codec) {
        const AVCodecDescriptor* desc = avcodec_descriptor_get(t->encoder_params->codec_id);
        av_log(dec, AV_LOG_ERROR, "Cannot find a decoder for codec ID '%s'\n", desc ? desc->name : "?");
        return AVERROR_DECODER_NOT_FOUND;
    }
    char name[16];
    snprintf(name, sizeof(name), "dec%d", dec->loopback_index);
    DecoderParams p;
    p.codec = codec;
    p.codec_params = t->encoder_params;
    p.name = name;
    p.time_base = pkt->time_base;
    // The stored options move out of the decoder, so dec_free will not release the same dictionary
    // again.
    AVDictionary* opts = dec->loopback_options;
    dec->loopback_options = nullptr;
    Dict owned(opts);
    return dec_open_codec(dec, owned.addr(), &p, nullptr);
}

// Ends the decoding run: 0 when finished (the caller sends the end
// timestamp), or the error.
int decode_flush(Decoder* dec, bool reset_after) {
    int ret = decode_any(dec, nullptr, !reset_after);
    if (ret == AVERROR_EOF || ret == kConsumersDone) {
        av_log(dec, AV_LOG_VERBOSE, "Decoder returned EOF, %s\n", reset_after && ret == AVERROR_EOF ? "resetting" : "finishing");
        // Only a codec that drained fully is reset, since it accepts no packets until its buffers
        // are flushed. When the consumers are done another loop has no purpose, and the run ends
        // with 0 even if a reset was requested.
        if (reset_after && ret == AVERROR_EOF) {
            avcodec_flush_buffers(dec->codec_context);
            return 1;  // go on after the reset
        }
        return 0;
    }
    if (ret < 0)
        av_log(dec, AV_LOG_ERROR, "Error processing packet in decoder: %s\n", err_str(ret).c_str());
    return ret < 0 ? ret : 0;
}

// Leaves the audio end timestamp in pkt, which the next receive hands to
// the looping demuxer.
void leave_end_timestamp(const Decoder* dec, AVPacket* pkt) {
    // Unreferencing also resets the timestamp to unset, so for video and subtitles the demuxer
    // gets no end time.
    av_packet_unref(pkt);
    if (dec->media_type != AVMEDIA_TYPE_AUDIO)
        return;
    pkt->pts = end_timestamp(dec);
    pkt->time_base = dec->prev_tb;
}

bool is_heartbeat(const AVPacket* pkt) {
    auto marker = reinterpret_cast<intptr_t>(pkt->opaque);
    return marker == PACKET_OPAQUE_SUB2VIDEO_HEARTBEAT || marker == PACKET_OPAQUE_FIX_SUB_DURATION_HEARTBEAT;
}

// End of input (input_ended) or a flush request of a looping input. 0 when
// the decoder is finished, 1 to go on receiving, or an error.
int handle_end_or_flush(Decoder* dec, AVPacket* pkt, bool input_ended) {
    av_log(dec, AV_LOG_VERBOSE, "Decoder thread received %s packet\n", input_ended ? "EOF" : "flush");
    // Only a loopback decoder that has received no data packet lacks a context here. At the end of
    // input that is an error; a flush has nothing to reset and is skipped.
    if (!dec->codec_context) {
        if (input_ended) {
            av_log(dec, AV_LOG_ERROR, "Cannot initialize a standalone decoder\n");
            return AVERROR_EOF;
        }
        av_packet_unref(pkt);
        return 1;
    }
    int ret = decode_flush(dec, !input_ended);
    if (ret > 0)
        leave_end_timestamp(dec, pkt);
    return ret;
}

int handle_packet(Decoder* dec, AVPacket* pkt) {
    // decode_loop has already diverted flush requests, so an empty packet that reaches this point
    // is a heartbeat. It is handled first because it carries no parameters to open a codec from.
    if (packet_is_empty(pkt))
        return dec_subtitle_heartbeat(dec, pkt);
    if (!dec->codec_context) {
        int ret = open_loopback_from_packet(dec, pkt);
        if (ret < 0)
            return ret;
    }
    return decode_any(dec, pkt, false);
}

// The receive loop. 0 (or AVERROR_EOF for a loopback decoder that never
// opened) when decoding ended normally, else the error.
int decode_loop(Decoder* dec) {
    AVPacket* pkt = dec->packet;
    for (;;) {
        int ret = dec->scheduler->decoder_receive(dec->sched_index, pkt);
        if (ret < 0 && ret != AVERROR_EOF)
            return ret;
        if (ret == AVERROR_EOF || (packet_is_empty(pkt) && !is_heartbeat(pkt))) {
            ret = handle_end_or_flush(dec, pkt, ret == AVERROR_EOF);
            if (ret <= 0)
                return ret;
            // Skips the unref at the end of the loop body on purpose: the packet now holds the end
            // timestamp for the next receive call.
            continue;
        }
        // Packets come from the demuxer's thread; their buffers go back
        // there (see BufferReturn). On failure they are only freed here.
        if (dec->packet_home)
            dec->packet_home->adopt_packet(pkt);
        ret = handle_packet(dec, pkt);
        av_packet_unref(pkt);
        if (ret == AVERROR_EOF || ret == kConsumersDone) {
            av_log(dec, AV_LOG_VERBOSE, "Decoder returned EOF, finishing\n");
            return 0;
        }
        if (ret < 0) {
            av_log(dec, AV_LOG_ERROR, "Error processing packet in decoder: %s\n", err_str(ret).c_str());
            return ret;
        }
    }
}

}  // namespace

// Every output of the decoder: output 0 and those of the view requests.
static uint64_t all_outputs(const Decoder* dec) {
    uint64_t all = 1;
    for (int i = 0; i < dec->nb_view_requests; i++)
        all |= uint64_t(1) << dec->view_requests[i].output;
    return all;
}

int dec_deliver(Decoder* dec, AVFrame* frame) {
    // Bit i selects output i, so a mask of 5 means outputs 0 and 2. Without a mask the frame goes
    // to output 0.
    uint64_t mask = reinterpret_cast<uintptr_t>(frame->opaque);
    if (!mask)
        mask = 1;
    // Cleared before sending because opaque also carries markers such as the end timestamp, and a
    // leftover mask could be mistaken for one.
    frame->opaque = nullptr;
    // Outputs whose consumers are done get nothing more; the frame goes to
    // the others, and only when every output is done does the decoder end,
    // so one view that ends early does not cut off the other views.
    mask &= ~dec->finished_outputs;
    for (int out = 0; mask; out++) {
        const uint64_t bit = uint64_t(1) << out;
        if (!(mask & bit))
            continue;
        mask &= ~bit;
        AVFrame* to_send = frame;
        // While further outputs remain, a new reference is sent and the original is kept for the
        // last one. With mask 5, output 0 gets the spare frame and output 2 the original. The
        // spare frame must therefore exist whenever more than one bit is set.
        if (mask) {
            av_frame_unref(dec->spare_frame);
            int ret = av_frame_ref(dec->spare_frame, frame);
            if (ret < 0)
                return ret;
            to_send = dec->spare_frame;
        }
        int ret = dec->scheduler->decoder_send(dec->sched_index, out, to_send);
        if (ret == AVERROR_EOF) {
            dec->finished_outputs |= bit;
            continue;
        }
        if (ret < 0)
            return ret;
    }
    const uint64_t all = all_outputs(dec);
    // Checks every output of the decoder, not just those this frame was meant for, so one finished
    // view does not end decoding.
    return (dec->finished_outputs & all) == all ? AVERROR_EOF : 0;
}

// Runs the loop to its end, then sends the end timestamp and checks the error rate, in that order,
// so consumers learn the end time even when the rate turns out too high. Other errors from the
// loop skip both steps.
int decoder_worker(void* decoder) {
    auto* dec = static_cast<Decoder*>(decoder);
    int ret = decode_loop(dec);
    if (ret == 0 || ret == AVERROR_EOF) {
        int end_ret = send_end_timestamp(dec);
        if (end_ret < 0)
            return end_ret;
        // A loopback decoder that never opened has no frames to judge and passes its EOF on.
        if (ret == AVERROR_EOF && !dec->codec_context)
            return ret;
        ret = check_error_rate(dec);
    }
    return ret;
}

}  // namespace zv
