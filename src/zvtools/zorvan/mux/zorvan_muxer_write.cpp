// Per-packet rules of the muxer thread: the stream-copy cut-offs, the size
// limit, timestamp repairs against the previous written dts, the -debug_ts
// line with its latency breakdown, and the interleaved write.
#include <algorithm>
#include <cinttypes>
#include <cstring>

extern "C" {
#include <libavutil/mathematics.h>
#include <libavutil/time.h>
}

#include "zvtools/base/zv_common.h"
#include "zvtools/zorvan/common/zorvan_frame_trace.h"
#include "zvtools/zorvan/common/zorvan_state.h"
#include "zvtools/zorvan/enc/zorvan_enc.h"
#include "zvtools/zorvan/mux/zorvan_muxer.h"

namespace zv {

namespace {

// The demuxer's dts estimate of a packet, or AV_NOPTS_VALUE when it carries
// no trace (read without attaching one).
int64_t estimated_dts_of(const AVPacket* pkt) {
    if (!pkt->opaque_ref || pkt->opaque_ref->size != sizeof(FrameTrace))
        return AV_NOPTS_VALUE;
    return reinterpret_cast<const FrameTrace*>(pkt->opaque_ref->data)->estimated_dts;
}

const FrameTrace* trace_of(const AVPacket* pkt) {
    if (!pkt->opaque_ref || pkt->opaque_ref->size != sizeof(FrameTrace))
        return nullptr;
    return reinterpret_cast<const FrameTrace*>(pkt->opaque_ref->data);
}

// Not yet copying: the first packet must be a keyframe (unless -copyinkf)
// and lie at or after the wanted start.
bool before_copy_start(const OutputFile* of, const OutputStream* ost, const AVPacket* pkt, int64_t dts) {
    if (!(pkt->flags & AV_PKT_FLAG_KEY) && !ost->copy_initial_nonkeyframes)
        return true;
    // Only an explicit -copypriorss 0 drops packets before the copy start:
    // by default (-1) packets with early pts, such as reordered frames or
    // audio priming at the start of a file, are kept.
    if (ost->copy_prior_start == 0 && ost->copy_start_us != AV_NOPTS_VALUE) {
        if (pkt->pts != AV_NOPTS_VALUE) {
            if (pkt->pts < av_rescale_q(ost->copy_start_us, kTimeBaseQ, pkt->time_base))
                return true;
        } else if (dts != AV_NOPTS_VALUE && dts < ost->copy_start_us) {
            return true;
        }
    }
    return of->start_time != AV_NOPTS_VALUE && dts != AV_NOPTS_VALUE && dts < of->start_time;
}

// Asking the I/O layer for the size costs a system call, once per packet;
// the size of what this context writes can only change when it flushes
// bytes out, so the last answer stands until then.
int64_t file_size_now(OutputFile* of) {
    AVIOContext* pb = of->format_context->pb;
    if (!pb)
        return -1;
    if (pb->bytes_written != of->queried_at_written) {
        of->queried_io_size = avio_size(pb);
        of->queried_at_written = pb->bytes_written;
    }
    return of->queried_io_size < 1 ? avio_tell(pb) : of->queried_io_size;
}

int64_t median3(int64_t a, int64_t b, int64_t c) {
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// Stream-copied audio keeps sample-accurate timestamps through a coarser
// stream time base by carrying the rounding remainder from packet to packet.
void rescale_copied_audio(OutputStream* ost, AVPacket* pkt) {
    const AVCodecParameters* par = ost->initial_codec_params;
    const AVRational st_tb = ost->stream->time_base;
    if (pkt->dts == AV_NOPTS_VALUE || par->sample_rate <= 0) {
        av_packet_rescale_ts(pkt, pkt->time_base, st_tb);
        return;
    }
    int duration = av_get_audio_frame_duration2(const_cast<AVCodecParameters*>(par), pkt->size);
    if (!duration)
        duration = par->frame_size;
    pkt->dts = av_rescale_delta(pkt->time_base, pkt->dts, AVRational{1, par->sample_rate}, std::max(duration, 0),
                                &ost->rescale_delta_last, st_tb);
    pkt->pts = pkt->dts;
    pkt->duration = av_rescale_q(pkt->duration, pkt->time_base, st_tb);
}

bool checks_monotonic_dts(AVMediaType type) {
    return type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_SUBTITLE;
}

void repair_monotonic_dts(OutputStream* ost, AVPacket* pkt, int format_flags, bool* reject) {
    const int64_t last = ost->prev_written_dts;
    const int64_t min_dts = (format_flags & AVFMT_TS_NONSTRICT) ? last : last + 1;
    if (pkt->dts >= min_dts)
        return;
    const bool xerror = transcoder.settings.xerror;
    int level = AV_LOG_WARNING;
    if (xerror)
        level = AV_LOG_ERROR;
    else if (ost->type != AVMEDIA_TYPE_VIDEO && min_dts - pkt->dts <= 2)
        level = AV_LOG_DEBUG;
    av_log(ost, level, "Non-monotonic DTS; previous: %" PRId64 ", current: %" PRId64 "; ", last, pkt->dts);
    if (xerror) {
        *reject = true;
        return;
    }
    av_log(ost, level, "changing to %" PRId64 ". This may result in incorrect timestamps in the output file.\n",
           min_dts);
    if (pkt->pts >= pkt->dts)
        pkt->pts = std::max(pkt->pts, min_dts);
    pkt->dts = min_dts;
}

// ----------------------------------------------------------- latency text

constexpr const char* kProbeNames[PROBE_COUNT] = {"demux", "decode", "decode", "filter",
                                                  "filter", "encode", "encode"};

void append(std::string& text, const std::string& piece) {
    constexpr size_t kMaxLatencyText = 511;
    if (text.size() < kMaxLatencyText)
        text += piece.substr(0, kMaxLatencyText - text.size());
}

}  // namespace

// Where a packet spent its time, from the stage probes of its trace: the
// total since the first probe, then every step that took more than 5 %.
std::string latency_text(const FrameTrace& t, int64_t now) {
    std::string text;
    int64_t total = 0;
    int i = 0;
    while (i < PROBE_COUNT && t.probe_times[i] == INT64_MIN)
        i++;
    if (i == PROBE_COUNT)
        return text;
    total = now - t.probe_times[i];
    append(text, str_printf("total:%gms", total / 1000.0));
    while (i < PROBE_COUNT) {
        int j = i + 1;
        while (j < PROBE_COUNT && t.probe_times[j] == INT64_MIN)
            j++;
        const int64_t next = j < PROBE_COUNT ? t.probe_times[j] : now;
        const char* next_name = j < PROBE_COUNT ? kProbeNames[j] : "mux";
        const int64_t diff = next - t.probe_times[i];
        if (100 * diff > 5 * total) {
            append(text, ", ");
            if (!strcmp(kProbeNames[i], next_name))
                append(text, kProbeNames[i]);
            else
                append(text, str_printf("%s-%s:", kProbeNames[i], next_name));
            append(text, str_printf(" %gms/%d%%", diff / 1000.0, static_cast<int>(diff * 100 / total)));
        }
        i = j;
    }
    return text;
}

CopyDecision apply_streamcopy_rules(OutputFile* of, OutputStream* ost, AVPacket* pkt) {
    const int64_t dts = estimated_dts_of(pkt);
    const int64_t start = of->start_time == AV_NOPTS_VALUE ? 0 : of->start_time;
    if (of->duration_limit != INT64_MAX && dts != AV_NOPTS_VALUE && dts >= of->duration_limit + start)
        return COPY_END;
    if (!ost->copy_begun && before_copy_start(of, ost, pkt, dts))
        return COPY_SKIP;

    const int64_t offset = av_rescale_q(start, kTimeBaseQ, pkt->time_base);
    if (pkt->pts != AV_NOPTS_VALUE)
        pkt->pts -= offset;
    if (pkt->dts == AV_NOPTS_VALUE) {
        if (dts != AV_NOPTS_VALUE)
            pkt->dts = av_rescale_q(dts, kTimeBaseQ, pkt->time_base);
    } else if (ost->type == AVMEDIA_TYPE_AUDIO) {
        pkt->pts = pkt->dts - offset;
    }
    if (pkt->dts != AV_NOPTS_VALUE)
        pkt->dts -= offset;
    ost->copy_begun = 1;
    return COPY_WRITE;
}

int fix_packet_timestamps(OutputStream* ost, AVPacket* pkt, int format_flags) {
    if (ost->type == AVMEDIA_TYPE_VIDEO && ost->fps_mode == FPS_MODE_DROP) {
        pkt->pts = AV_NOPTS_VALUE;
        pkt->dts = AV_NOPTS_VALUE;
    }
    if (ost->type == AVMEDIA_TYPE_AUDIO && !ost->enc_ctx)
        rescale_copied_audio(ost, pkt);
    else
        av_packet_rescale_ts(pkt, pkt->time_base, ost->stream->time_base);
    pkt->time_base = ost->stream->time_base;

    if (!(format_flags & AVFMT_NOTIMESTAMPS)) {
        if (pkt->pts != AV_NOPTS_VALUE && pkt->dts != AV_NOPTS_VALUE && pkt->pts < pkt->dts) {
            av_log(ost, AV_LOG_WARNING, "Invalid DTS: %" PRId64 " PTS: %" PRId64 ", replacing by guess\n", pkt->dts,
                   pkt->pts);
            // With no previous dts the guess is the smaller of the two.
            const int64_t prev_next =
                ost->prev_written_dts == AV_NOPTS_VALUE ? INT64_MIN : ost->prev_written_dts + 1;
            pkt->pts = pkt->dts = median3(pkt->pts, pkt->dts, prev_next);
        }
        if (checks_monotonic_dts(ost->type) && pkt->dts != AV_NOPTS_VALUE &&
            ost->prev_written_dts != AV_NOPTS_VALUE) {
            bool reject = false;
            repair_monotonic_dts(ost, pkt, format_flags, &reject);
            if (reject) {
                av_packet_unref(pkt);
                return AVERROR(EINVAL);
            }
        }
    }
    ost->prev_written_dts = pkt->dts;
    return 0;
}

namespace {

std::string ts_or_nopts(int64_t ts) { return ts == AV_NOPTS_VALUE ? "NOPTS" : str_printf("%" PRId64, ts); }

void log_debug_ts(OutputStream* ost, const AVPacket* pkt) {
    const AVRational tb = ost->stream->time_base;
    std::string latency;
    if (const FrameTrace* t = trace_of(pkt))
        latency = latency_text(*t, av_gettime_relative());
    av_log(ost, AV_LOG_INFO,
           "muxer <- pts:%s pts_time:%s dts:%s dts_time:%s duration:%s duration_time:%s size:%d latency(%s)\n",
           ts_or_nopts(pkt->pts).c_str(), ts_time_str(pkt->pts, tb).c_str(), ts_or_nopts(pkt->dts).c_str(),
           ts_time_str(pkt->dts, tb).c_str(), ts_or_nopts(pkt->duration).c_str(),
           ts_time_str(pkt->duration, tb).c_str(), pkt->size, latency.empty() ? "N/A" : latency.c_str());
}

// The NUT muxer's index stops the whole program (a failed assertion) when
// a stream's keyframe timestamps do not rise, which damaged inputs can give.
// Such a keyframe is written as an ordinary packet instead: its data stays,
// seeking only does not start there.
void keep_nut_keyframes_rising(const AVFormatContext* fc, OutputStream* ost, AVPacket* pkt) {
    if (!(pkt->flags & AV_PKT_FLAG_KEY) || pkt->pts == AV_NOPTS_VALUE || strcmp(fc->oformat->name, "nut"))
        return;
    if (ost->prev_key_pts != AV_NOPTS_VALUE && pkt->pts <= ost->prev_key_pts) {
        av_log(ost, AV_LOG_WARNING,
               "Keyframe with PTS %" PRId64 " not after the previous one (%" PRId64
               "); written as a non-keyframe, as the NUT index needs.\n",
               pkt->pts, ost->prev_key_pts);
        pkt->flags &= ~AV_PKT_FLAG_KEY;
        return;
    }
    ost->prev_key_pts = pkt->pts;
}

}  // namespace

int write_packet(OutputFile* of, OutputStream* ost, AVPacket* pkt) {
    AVFormatContext* fc = of->format_context;
    const int64_t size = file_size_now(of);
    of->current_file_size.store(size);
    if (size >= of->size_limit) {
        av_packet_unref(pkt);
        return AVERROR_EOF;
    }

    int ret = fix_packet_timestamps(ost, pkt, fc->oformat->flags);
    if (ret < 0)
        return ret;
    keep_nut_keyframes_rising(fc, ost, pkt);
    if (transcoder.settings.debug_ts)
        log_debug_ts(ost, pkt);

    ost->bytes_muxed += pkt->size;
    const uint64_t number = ost->packets_muxed.fetch_add(1);
    pkt->stream_index = ost->index;
    if (ost->mux_stats.io)
        write_stats_line(ost, &ost->mux_stats, nullptr, pkt, number);

    ret = av_interleaved_write_frame(fc, pkt);
    if (ret < 0) {
        av_log(ost, AV_LOG_ERROR, "Error submitting a packet to the muxer: %s\n", err_str(ret).c_str());
        av_packet_unref(pkt);
        return ret;
    }
    return 0;
}

int64_t output_file_size(const OutputFile* of) { return of->current_file_size.load(); }

void update_output_file_size(OutputFile* of) { of->current_file_size.store(file_size_now(of)); }

}  // namespace zv
