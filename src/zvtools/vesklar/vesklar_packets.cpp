// Reading the probed input packet by packet within the read intervals,
// decoding, counting per stream, and printing packets, frames and
// subtitles as they come.
#include "zvtools/vesklar/vesklar_packets.h"

#include <cstdio>

extern "C" {
#include <libavutil/timestamp.h>
}

#include "zvtools/vesklar/vesklar_packets_print.h"

namespace zv {

namespace {

std::string seconds_text(int64_t us) { return ts_time_str(us, kTimeBaseQ); }

// The per-run state one interval works on.
struct Reader {
    const ShowContext& ctx;
    ProbedInput& input;
    StreamBookkeeping* book;
    const ReadSettings& settings;
};

// Sends the packet (while it is new) and takes at most one frame or
// subtitle out. Returns > 0 while there may be more to get for this packet,
// 0 when done, or a decode error (which only ends the repetition).
int decode_step(Reader& r, AVFrame* frame, const AVPacket* pkt, bool* packet_new) {
    ProbedStream& ps = r.input.streams[pkt->stream_index];
    AVCodecContext* dec = ps.decoder_context.get();
    const AVMediaType type = ps.stream->codecpar->codec_type;
    AVSubtitle sub;
    int got = 0;
    int ret = 0;

    clear_captured_log();
    if (dec && (type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO)) {
        if (*packet_new) {
            ret = avcodec_send_packet(dec, pkt);
            if (ret == AVERROR(EAGAIN)) {
                ret = 0;
            } else if (ret >= 0 || ret == AVERROR_EOF) {
                ret = 0;
                *packet_new = false;
            }
        }
        if (ret >= 0) {
            ret = avcodec_receive_frame(dec, frame);
            if (ret >= 0)
                got = 1;
            else if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
                ret = 0;
        }
    } else if (dec && type == AVMEDIA_TYPE_SUBTITLE) {
        if (*packet_new)
            ret = avcodec_decode_subtitle2(dec, &sub, &got, pkt);
        *packet_new = false;
    } else {
        *packet_new = false;
    }
    if (ret < 0)
        return ret;

    if (got) {
        const bool is_sub = type == AVMEDIA_TYPE_SUBTITLE;
        r.book->frames_decoded[pkt->stream_index]++;
        if (r.ctx.want.frames) {
            AVFormatContext* fmt = r.input.format_context.get();
            if (is_sub)
                print_subtitle(r.ctx, &sub, ps.stream, fmt);
            else
                print_frame(r.ctx, frame, ps.stream, fmt, r.settings.show_log);
        }
        if (is_sub)
            avsubtitle_free(&sub);
        av_frame_unref(frame);
    }
    return got || *packet_new;
}

// Frames carry the byte position and size of the packet they came from.
int attach_packet_origin(AVPacket* pkt) {
    av_buffer_unref(&pkt->opaque_ref);
    pkt->opaque_ref = av_buffer_allocz(sizeof(PacketOrigin));
    if (!pkt->opaque_ref)
        return AVERROR(ENOMEM);
    auto* origin = reinterpret_cast<PacketOrigin*>(pkt->opaque_ref->data);
    origin->pos = pkt->pos;
    origin->size = pkt->size;
    return 0;
}

// Decoders hold frames back until the end: empty packets get them out.
void drain_decoders(Reader& r, AVFrame* frame, AVPacket* pkt) {
    for (int i = 0; i < r.input.nb_streams(); i++) {
        av_packet_unref(pkt);
        pkt->data = nullptr;
        pkt->size = 0;
        pkt->stream_index = i;
        bool packet_new = true;
        while (decode_step(r, frame, pkt, &packet_new) > 0)
            packet_new = true;
        if (AVCodecContext* dec = r.input.streams[i].decoder_context.get())
            avcodec_flush_buffers(dec);
    }
}

int seek_to_interval_start(AVFormatContext* fmt, const IntervalSpec& iv, int64_t running_us) {
    int64_t target = iv.start;
    if (iv.start_relative) {
        if (running_us == AV_NOPTS_VALUE) {
            av_log(nullptr, AV_LOG_ERROR,
                   "Could not seek to relative position since current timestamp is not defined\n");
            return AVERROR(EINVAL);
        }
        target += running_us;
    }
    av_log(nullptr, AV_LOG_VERBOSE, "Seeking to read interval start point %s\n", seconds_text(target).c_str());
    const int ret = avformat_seek_file(fmt, -1, -INT64_MAX, target, INT64_MAX, 0);
    if (ret < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Could not seek to position %lld: %s\n", static_cast<long long>(iv.start),
               err_str(ret).c_str());
        return ret;
    }
    return 0;
}

// Where the interval stands while its packets are read.
struct IntervalProgress {
    int64_t packets = 0;
    int64_t start = AV_NOPTS_VALUE;  // actual start, in microseconds
    bool has_end = false;
    int64_t end = 0;
};

// Updates the running position from pkt and tells whether the interval
// ends before this packet.
bool interval_ends_at(const IntervalSpec& iv, IntervalProgress* p, const AVPacket* pkt, AVRational tb,
                      int64_t* running_us) {
    const int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
    if (ts != AV_NOPTS_VALUE)
        *running_us = av_rescale_q(ts, tb, kTimeBaseQ);
    if (p->start == AV_NOPTS_VALUE && *running_us != AV_NOPTS_VALUE)
        p->start = *running_us;
    if (p->start != AV_NOPTS_VALUE && !p->has_end && iv.end_relative) {
        p->end = p->start + iv.end;
        p->has_end = true;
    }
    if (iv.end_relative && iv.end_in_packets)
        return p->packets >= iv.end;
    return p->has_end && *running_us != AV_NOPTS_VALUE && *running_us >= p->end;
}

int handle_packet(Reader& r, AVFrame* frame, AVPacket* pkt) {
    AVStream* st = r.input.format_context->streams[pkt->stream_index];
    if (r.settings.read_packets) {
        if (r.ctx.want.packets)
            print_packet(r.ctx, pkt, st);
        r.book->packets_read[pkt->stream_index]++;
    }
    if (r.settings.read_frames) {
        const int ret = attach_packet_origin(pkt);
        if (ret < 0)
            return ret;
        bool packet_new = true;
        while (decode_step(r, frame, pkt, &packet_new) > 0) {
        }
    }
    return 0;
}

// The first failed write of the output, or 0 (also when only counting,
// without a writer).
int writer_error(const Reader& r) { return r.ctx.w ? r.ctx.w->write_error : 0; }

int read_packets_in(Reader& r, const IntervalSpec& iv, int64_t* running_us, AVFrame* frame, AVPacket* pkt) {
    AVFormatContext* fmt = r.input.format_context.get();
    IntervalProgress progress;
    progress.has_end = iv.end_given && !iv.end_relative;
    progress.end = iv.end;
    while (!av_read_frame(fmt, pkt)) {
        // A frame only shows what its own decode step captured, so what was
        // logged while reading is never printed; dropping it here keeps a
        // run that reads without decoding from holding every message (the
        // demuxers log per packet at trace level) until it ends.
        if (r.settings.show_log)
            clear_captured_log();
        // Streams that appear while reading are counted but never selected.
        if (static_cast<int>(fmt->nb_streams) > r.book->size())
            r.book->grow(static_cast<int>(fmt->nb_streams));
        const int idx = pkt->stream_index;
        if (r.book->stream_selected[idx]) {
            if (interval_ends_at(iv, &progress, pkt, fmt->streams[idx]->time_base, running_us)) {
                av_packet_unref(pkt);
                break;
            }
            progress.packets++;
            int ret = handle_packet(r, frame, pkt);
            // Output that cannot be written (a reader that went away) ends
            // the reading: decoding on would only produce more of it.
            if (ret >= 0)
                ret = writer_error(r);
            if (ret < 0) {
                av_packet_unref(pkt);
                return ret;
            }
        }
        av_packet_unref(pkt);
    }
    if (r.settings.read_frames)
        drain_decoders(r, frame, pkt);
    return 0;
}

int read_interval(Reader& r, const IntervalSpec& iv, int64_t* running_us) {
    av_log(nullptr, AV_LOG_VERBOSE, "Processing read interval ");
    log_interval(iv, AV_LOG_VERBOSE);
    int ret = 0;
    if (iv.start_given)
        ret = seek_to_interval_start(r.input.format_context.get(), iv, *running_us);
    if (ret >= 0) {
        FramePtr frame(av_frame_alloc());
        PacketPtr pkt(av_packet_alloc());
        ret = frame && pkt ? read_packets_in(r, iv, running_us, frame.get(), pkt.get()) : AVERROR(ENOMEM);
    }
    // A failed write is reported once, by the entry, with its cause.
    if (ret < 0 && ret != writer_error(r)) {
        av_log(nullptr, AV_LOG_ERROR, "Could not read packets in interval ");
        log_interval(iv, AV_LOG_ERROR);
    }
    return ret;
}

}  // namespace

int read_intervals(const ShowContext& ctx, ProbedInput& input, StreamBookkeeping* book,
                   const std::vector<IntervalSpec>& intervals, const ReadSettings& settings) {
    Reader r{ctx, input, book, settings};
    int64_t running_us = input.format_context->start_time;
    if (intervals.empty()) {
        const IntervalSpec whole;
        return read_interval(r, whole, &running_us);
    }
    for (const IntervalSpec& iv : intervals) {
        const int ret = read_interval(r, iv, &running_us);
        if (ret < 0)
            return ret;
    }
    return 0;
}

}  // namespace zv
