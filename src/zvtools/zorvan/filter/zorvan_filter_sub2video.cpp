// Subtitles rendered as video (sub2video): bitmap subtitles are painted on a
// transparent canvas that is pushed into a video input, and heartbeats keep
// the canvas flowing between subtitles so the graph never waits on them.
#include <cstdint>
#include <cstring>

extern "C" {
#include <libavfilter/buffersrc.h>
#include <libavutil/mathematics.h>
}

#include "zvtools/zorvan/filter/zorvan_filter_internal.h"

namespace zv {

namespace {

// Turns bitmap subtitles into full-size video frames for a buffer source. send_sub2video is the
// way in: a subtitle goes to render, which clears the canvas, draws the rectangles and pushes the
// result, while a heartbeat pushes the same canvas again or blanks one that has expired.
// canvas_last_pts and canvas_end_pts carry the state between calls, in the input's time base, with
// INT64_MAX for an end still open.
void push_canvas(InputFilter* ifp) {
    int ret = av_buffersrc_add_frame_flags(ifp->buffersrc, ifp->canvas_frame,
                                           AV_BUFFERSRC_FLAG_KEEP_REF | AV_BUFFERSRC_FLAG_PUSH);
    if (ret < 0 && ret != AVERROR_EOF)
        av_log(ifp->graph, AV_LOG_WARNING, "Error while add the frame to buffer source(%s).\n", err_str(ret).c_str());
}

int blank_canvas(InputFilter* ifp) {
    AVFrame* c = ifp->canvas_frame;
    // Frames pushed earlier may still share the old buffer, so a new one is allocated instead of
    // clearing it in place. The unref also resets format and size, which must be set again first.
    av_frame_unref(c);
    c->format = ifp->format;
    c->width = ifp->width;
    c->height = ifp->height;
    c->colorspace = ifp->color_space;
    c->color_range = ifp->color_range;
    int ret = av_frame_get_buffer(c, 0);
    if (ret < 0)
        return ret;
    // Zero is a transparent pixel. At four bytes each, a 720 pixel row clears 2880 bytes, whatever
    // the line size.
    for (int y = 0; y < c->height; y++)
        memset(c->data[0] + y * c->linesize[0], 0, c->width * 4);
    return 0;
}

void draw_rect(InputFilter* ifp, const AVSubtitleRect* r) {
    AVFrame* c = ifp->canvas_frame;
    if (r->type != SUBTITLE_BITMAP) {
        av_log(ifp->graph, AV_LOG_WARNING, "sub2video: non-bitmap subtitle\n");
        return;
    }
    // A rectangle that does not fit is skipped whole, not clipped: x 700 with width 40 reaches 740
    // on a canvas of 720.
    if (r->x < 0 || r->y < 0 || r->x + r->w > c->width || r->y + r->h > c->height) {
        av_log(ifp->graph, AV_LOG_WARNING, "sub2video: rectangle (%d %d %d %d) overflowing %d %d\n", r->x, r->y, r->w,
               r->h, c->width, c->height);
        return;
    }
    const uint32_t* palette = reinterpret_cast<const uint32_t*>(r->data[1]);
    for (int y = 0; y < r->h; y++) {
        const uint8_t* src = r->data[0] + y * r->linesize[0];
        // The row offset is in bytes, but r->x is added after the cast and counts pixels.
        auto* dst = reinterpret_cast<uint32_t*>(c->data[0] + (r->y + y) * c->linesize[0]) + r->x;
        for (int x = 0; x < r->w; x++)
            dst[x] = palette[src[x]];
    }
}

void render(InputFilter* ifp, int64_t heartbeat_pts, const AVSubtitle* sub) {
    int64_t start, end;
    if (sub) {
        // Subtitle pts is in microseconds and display times in milliseconds: 2000000 with a start
        // of 500 gives 2500000.
        start = av_rescale_q(sub->pts + sub->start_display_time * 1000LL, kTimeBaseQ, ifp->time_base);
        end = av_rescale_q(sub->pts + sub->end_display_time * 1000LL, kTimeBaseQ, ifp->time_base);
    } else {
        // A blank canvas starts where the last subtitle ended, or at the heartbeat if nothing was
        // pushed yet.
        start = ifp->canvas_needs_push ? heartbeat_pts : ifp->canvas_end_pts;
        end = INT64_MAX;
    }
    if (blank_canvas(ifp) < 0) {
        av_log(ifp->graph, AV_LOG_ERROR, "Impossible to get a blank canvas.\n");
        return;
    }
    if (sub)
        for (unsigned i = 0; i < sub->num_rects; i++)
            draw_rect(ifp, sub->rects[i]);
    ifp->canvas_frame->pts = start;
    ifp->canvas_last_pts = start;
    push_canvas(ifp);
    ifp->canvas_end_pts = end;
    ifp->canvas_needs_push = 0;
}

int queue_for_later(InputFilter* ifp, AVFrame* frame) {
    AVFrame* copy = av_frame_alloc();
    if (!copy)
        return AVERROR(ENOMEM);
    if (frame)
        av_frame_move_ref(copy, frame);
    if (av_fifo_write(ifp->pending_frames, &copy, 1) < 0) {
        av_frame_free(&copy);
        return AVERROR(ENOMEM);
    }
    return 0;
}

}  // namespace

int send_sub2video(InputFilter* ifp, AVFrame* frame, bool buffer_only) {
    if (buffer_only)
        return frame ? queue_for_later(ifp, frame) : 0;
    if (!frame) {
        // Blanks a subtitle with a known end, so it does not stay over the rest of the video.
        if (ifp->canvas_end_pts != AV_NOPTS_VALUE && ifp->canvas_end_pts < INT64_MAX)
            render(ifp, INT64_MAX, nullptr);
        return av_buffersrc_add_frame(ifp->buffersrc, nullptr);
    }
    if (frame->buf[0]) {
        if (frame->width && frame->height && (frame->width != ifp->width || frame->height != ifp->height)) {
            ifp->width = frame->width;
            ifp->height = frame->height;
        }
        render(ifp, AV_NOPTS_VALUE, reinterpret_cast<const AVSubtitle*>(frame->buf[0]->data));
        return 0;
    }
    int64_t pts = av_rescale_q(frame->pts, frame->time_base, ifp->time_base);
    // For a heartbeat at 100 with the last push at 40, an end of 80 blanks the canvas from 80 on,
    // while an end of 150 repeats it at 99. If the last push was at 99 or later, nothing is sent.
    if (ifp->canvas_last_pts == AV_NOPTS_VALUE || ifp->canvas_last_pts < pts - 1) {
        if (ifp->canvas_end_pts == AV_NOPTS_VALUE || ifp->canvas_end_pts < pts || ifp->canvas_needs_push) {
            render(ifp, pts, nullptr);
        } else if (ifp->canvas_frame->buf[0]) {
            ifp->canvas_frame->pts = pts - 1;
            push_canvas(ifp);
            ifp->canvas_last_pts = pts - 1;
        }
    }
    return 0;
}

}  // namespace zv
