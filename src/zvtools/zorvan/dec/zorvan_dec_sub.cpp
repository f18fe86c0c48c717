// Subtitle decoding: AVSubtitle records travel inside frames, heartbeats
// keep subtitle rendering and duration fixing moving, and -fix_sub_duration
// holds each subtitle back until the next one says when it ends.
#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

#include "zvtools/zorvan/common/zorvan_state.h"
#include "zvtools/zorvan/dec/zorvan_dec_internal.h"

namespace zv {

namespace {

void free_subtitle_buffer(void*, uint8_t* data) {
    auto* sub = reinterpret_cast<AVSubtitle*>(data);
    avsubtitle_free(sub);
    av_free(sub);
}

// Moves *sub into frame (which must be blank); on failure *sub is freed.
int wrap_subtitle(const Decoder* dec, AVSubtitle* sub, AVFrame* frame) {
    auto* owned = static_cast<AVSubtitle*>(av_malloc(sizeof(AVSubtitle)));
    if (!owned) {
        avsubtitle_free(sub);
        return AVERROR(ENOMEM);
    }
    *owned = *sub;
    memset(sub, 0, sizeof(*sub));
    frame->buf[0] = av_buffer_create(reinterpret_cast<uint8_t*>(owned), sizeof(*owned), free_subtitle_buffer,
                                     nullptr, 0);
    if (!frame->buf[0]) {
        free_subtitle_buffer(nullptr, reinterpret_cast<uint8_t*>(owned));
        return AVERROR(ENOMEM);
    }
    frame->data[0] = frame->buf[0]->data;
    frame->width = dec->codec_context->width;
    frame->height = dec->codec_context->height;
    frame->pts = owned->pts;
    frame->time_base = kTimeBaseQ;
    return 0;
}

AVSubtitle* subtitle_of(AVFrame* frame) {
    return frame->buf[0] ? reinterpret_cast<AVSubtitle*>(frame->buf[0]->data) : nullptr;
}

int send_subtitle(Decoder* dec, AVFrame* frame) {
    int ret = dec->scheduler->decoder_send(dec->sched_index, 0, frame);
    if (ret < 0)
        av_frame_unref(frame);
    return ret;
}

// -fix_sub_duration: the incoming subtitle becomes pending and ends the one
// pending before it, which is sent unless it ends before it starts.
int process_with_fixed_duration(Decoder* dec, AVFrame* incoming) {
    AVSubtitle* s = subtitle_of(incoming);
    AVSubtitle* p = subtitle_of(dec->sub_pending);
    int64_t end = 1;
    if (p) {
        end = av_rescale(s->pts - p->pts, 1000, AV_TIME_BASE);
        if (static_cast<uint64_t>(end) < p->end_display_time) {
            av_log(dec, AV_LOG_DEBUG, "Subtitle duration reduced from %d to %d%s\n",
                   static_cast<int>(p->end_display_time), static_cast<int>(end), end < 1 ? ", dropping it" : "");
            p->end_display_time = static_cast<uint32_t>(end);
        }
    }
    // The pending frame takes the incoming subtitle; the old one moves to
    // the incoming frame to be sent.
    std::swap(dec->sub_pending, dec->sub_incoming);
    av_frame_unref(dec->sub_pending);
    av_frame_move_ref(dec->sub_pending, incoming);
    if (!p || end < 1) {
        av_frame_unref(dec->sub_incoming);
        return 0;
    }
    return send_subtitle(dec, dec->sub_incoming);
}

int process_subtitle(Decoder* dec, AVFrame* frame) {
    if (!(dec->flags & DEC_MODE_FIX_SUB_DURATION))
        return send_subtitle(dec, frame);
    return process_with_fixed_duration(dec, frame);
}

int copy_rect(AVSubtitleRect* dst, const AVSubtitleRect* src) {
    dst->x = src->x;
    dst->y = src->y;
    dst->w = src->w;
    dst->h = src->h;
    dst->nb_colors = src->nb_colors;
    dst->type = src->type;
    dst->flags = src->flags;
    if (src->type == SUBTITLE_BITMAP) {
        for (int i = 0; i < 2; i++) {
            if (!src->data[i])
                continue;
            size_t size = i == 1 ? 1024 : static_cast<size_t>(src->linesize[i]) * src->h;
            dst->data[i] = static_cast<uint8_t*>(av_memdup(src->data[i], size));
            if (!dst->data[i])
                return AVERROR(ENOMEM);
            dst->linesize[i] = src->linesize[i];
        }
    }
    if (src->text && !(dst->text = av_strdup(src->text)))
        return AVERROR(ENOMEM);
    if (src->ass && !(dst->ass = av_strdup(src->ass)))
        return AVERROR(ENOMEM);
    return 0;
}

// A deep copy of src with the given pts; on failure *dst is freed.
int copy_subtitle(const AVSubtitle* src, int64_t pts, AVSubtitle* dst) {
    memset(dst, 0, sizeof(*dst));
    dst->format = src->format;
    dst->start_display_time = src->start_display_time;
    dst->end_display_time = src->end_display_time;
    dst->pts = pts;
    dst->rects = static_cast<AVSubtitleRect**>(av_calloc(src->num_rects, sizeof(*dst->rects)));
    if (!dst->rects)
        return AVERROR(ENOMEM);
    for (unsigned i = 0; i < src->num_rects; i++) {
        dst->rects[i] = static_cast<AVSubtitleRect*>(av_mallocz(sizeof(AVSubtitleRect)));
        if (!dst->rects[i]) {
            avsubtitle_free(dst);
            return AVERROR(ENOMEM);
        }
        dst->num_rects = i + 1;
        if (copy_rect(dst->rects[i], src->rects[i]) < 0) {
            avsubtitle_free(dst);
            return AVERROR(ENOMEM);
        }
    }
    return 0;
}

int fix_duration_heartbeat(Decoder* dec, const AVPacket* pkt) {
    if (!(dec->flags & DEC_MODE_FIX_SUB_DURATION))
        return 0;
    const AVSubtitle* p = subtitle_of(dec->sub_pending);
    int64_t t = av_rescale_q(pkt->pts, pkt->time_base, kTimeBaseQ);
    if (!p || !p->num_rects || p->pts >= t)
        return 0;
    // The copy shows what is left of the pending subtitle from t on: its
    // display times move back by the time already passed, so the two parts
    // together last as long as the original, and a subtitle that is already
    // over is not shown again.
    int64_t passed = av_rescale(t - p->pts, 1000, AV_TIME_BASE);
    if (passed >= p->end_display_time)
        return 0;
    AVSubtitle copy;
    int ret = copy_subtitle(p, t, &copy);
    if (ret < 0)
        return ret;
    copy.start_display_time = static_cast<uint32_t>(std::max<int64_t>(p->start_display_time - passed, 0));
    copy.end_display_time = static_cast<uint32_t>(p->end_display_time - passed);
    av_frame_unref(dec->sub_heartbeat_frame);
    ret = wrap_subtitle(dec, &copy, dec->sub_heartbeat_frame);
    if (ret < 0)
        return ret;
    return process_subtitle(dec, dec->sub_heartbeat_frame);
}

// At the final end of input the subtitle still held back is sent with the
// end time it was decoded with: nothing follows that could shorten it, and
// dropping it would lose the last cue.
int send_last_pending(Decoder* dec) {
    if (!dec->sub_pending || !subtitle_of(dec->sub_pending))
        return 0;
    int ret = send_subtitle(dec, dec->sub_pending);
    return ret == AVERROR_EOF ? 0 : ret;
}

}  // namespace

int dec_subtitle_packet(Decoder* dec, const AVPacket* pkt, bool final_drain) {
    PacketPtr empty;
    if (!pkt) {
        empty.reset(av_packet_alloc());
        if (!empty)
            return AVERROR(ENOMEM);
    }
    AVSubtitle sub;
    int got = 0;
    int ret = avcodec_decode_subtitle2(dec->codec_context, &sub, &got, pkt ? const_cast<AVPacket*>(pkt) : empty.get());
    if (ret < 0) {
        av_log(dec, AV_LOG_ERROR, "Error decoding subtitles: %s\n", err_str(ret).c_str());
        dec->decode_errors++;
        return transcoder.settings.xerror ? ret : 0;
    }
    if (!got) {
        if (pkt)
            return 0;
        if (final_drain && (ret = send_last_pending(dec)) < 0)
            return ret;
        return AVERROR_EOF;
    }
    dec->frames_decoded++;
    AVFrame* frame = dec->frame;
    av_frame_unref(frame);
    ret = wrap_subtitle(dec, &sub, frame);
    if (ret < 0)
        return ret;
    return process_subtitle(dec, frame);
}

int dec_subtitle_heartbeat(Decoder* dec, const AVPacket* pkt) {
    auto marker = reinterpret_cast<intptr_t>(pkt->opaque);
    if (marker == PACKET_OPAQUE_FIX_SUB_DURATION_HEARTBEAT)
        return fix_duration_heartbeat(dec, pkt);
    AVFrame* frame = dec->frame;
    av_frame_unref(frame);
    frame->opaque = reinterpret_cast<void*>(FRAME_OPAQUE_SUBTITLE_HEARTBEAT);
    frame->pts = pkt->pts;
    frame->time_base = pkt->time_base;
    return dec->scheduler->decoder_send(dec->sched_index, 0, frame);
}

}  // namespace zv
