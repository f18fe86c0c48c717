// The demux thread of one input: reads packets, drops what nobody uses,
// repairs their timestamps, throttles for the read rate, runs the input
// bitstream filters and hands packets to the scheduler; at the end of the
// input it flushes the filters and, when looping, seeks back and shifts the
// next pass behind the last.
#include <cstring>

extern "C" {
#include <libavutil/time.h>
}

#include "zvtools/base/buffer_return.h"
#include "zvtools/zorvan/common/zorvan_frame_trace.h"
#include "zvtools/zorvan/common/zorvan_state.h"
#include "zvtools/zorvan/demux/zorvan_demux_internal.h"

namespace zv {

namespace {

// Waits this long before reading again when the demuxer has nothing yet.
constexpr int64_t kRetryReadUs = 10000;

// One packet to the consumers of ist; what names the packet in messages.
int deliver(InputFile* f, InputStream* ist, AVPacket* pkt, const char* what, bool limit) {
    ZV_ASSERT(ist->sched_stream_index >= 0);
    // A finished stream may still get what its bitstream filter held back.
    if (ist->finished) {
        av_packet_unref(pkt);
        return 0;
    }
    pkt->stream_index = ist->sched_stream_index;
    // What the consumers let go of is freed here, where it was allocated.
    if (f->buffer_return)
        f->buffer_return->collect();
    int ret = f->scheduler->demux_send(f->index, pkt, limit ? DEMUX_SEND_AS_COPY_EOF : 0);
    if (ret == AVERROR_EOF) {
        av_packet_unref(pkt);
        av_log(ist, AV_LOG_VERBOSE, "All consumers of this stream are done\n");
        ist->finished = true;
        if (++f->finished_stream_count == f->used_stream_count) {
            av_log(f, AV_LOG_VERBOSE, "All consumers are done\n");
            return AVERROR_EOF;
        }
        return 0;
    }
    if (ret == AVERROR_EXIT) {
        av_packet_unref(pkt);
        return ret;
    }
    if (ret < 0) {
        av_packet_unref(pkt);
        av_log(ist, AV_LOG_ERROR, "Unable to send %s packet to consumers: %s\n", what, err_str(ret).c_str());
        return ret;
    }
    return 0;
}

// Subtitle streams rendered as video learn from every packet how far the
// input has come.
int send_heartbeats(InputFile* f, const AVPacket* pkt) {
    for (InputStream* ist : f->streams) {
        if (ist->finished || !ist->needs_sub_heartbeat)
            continue;
        AVPacket* hb = f->heartbeat_packet;
        hb->pts = pkt->pts;
        hb->time_base = pkt->time_base;
        hb->opaque = reinterpret_cast<void*>(static_cast<intptr_t>(PACKET_OPAQUE_SUB2VIDEO_HEARTBEAT));
        int ret = deliver(f, ist, hb, "heartbeat", false);
        if (ret < 0)
            return ret;
    }
    return 0;
}

// pkt null flushes the stream's bitstream filter; out is the thread's spare
// packet for filtered output.
int send_packet(InputFile* f, InputStream* ist, AVPacket* pkt, AVPacket* out, bool limit) {
    if (pkt && f->heartbeat_packet && pkt->pts != AV_NOPTS_VALUE) {
        int ret = send_heartbeats(f, pkt);
        if (ret < 0)
            return ret;
    }
    if (!ist->bsf) {
        ZV_ASSERT(pkt);
        return deliver(f, ist, pkt, "demuxed", limit);
    }
    if (pkt)
        av_packet_rescale_ts(pkt, pkt->time_base, ist->bsf->time_base_in);
    int ret = av_bsf_send_packet(ist->bsf, pkt);
    if (ret < 0) {
        if (pkt)
            av_packet_unref(pkt);
        av_log(ist, AV_LOG_ERROR, "Error submitting a packet for filtering: %s\n", err_str(ret).c_str());
        return ret;
    }
    for (;;) {
        ret = av_bsf_receive_packet(ist->bsf, out);
        if (ret == AVERROR(EAGAIN))
            return 0;
        if (ret < 0) {
            if (ret != AVERROR_EOF)
                av_log(ist, AV_LOG_ERROR, "Error applying bitstream filters to a packet: %s\n", err_str(ret).c_str());
            return ret;
        }
        out->time_base = ist->bsf->time_base_out;
        ret = deliver(f, ist, out, "filtered", false);
        if (ret < 0)
            return ret;
    }
}

void log_packet_out(const InputFile* f, const InputStream* ist, const AVPacket* pkt) {
    const AVRational tb = pkt->time_base;
    av_log(nullptr, AV_LOG_INFO,
           "demuxer+zorvan -> ist_index:%d:%d type:%s pkt_pts:%s pkt_pts_time:%s pkt_dts:%s pkt_dts_time:%s "
           "duration:%s duration_time:%s off:%s off_time:%s\n",
           f->index, ist->index, av_get_media_type_string(ist->codec_params->codec_type), ts_str(pkt->pts).c_str(),
           ts_time_str(pkt->pts, tb).c_str(), ts_str(pkt->dts).c_str(), ts_time_str(pkt->dts, tb).c_str(),
           ts_str(pkt->duration).c_str(), ts_time_str(pkt->duration, tb).c_str(), ts_str(f->timestamp_shift).c_str(),
           ts_time_str(f->timestamp_shift, kTimeBaseQ).c_str());
}

void throttle(const InputFile* f) {
    for (const InputStream* ist : f->streams) {
        const int64_t wait = readrate_wait_us(f, ist, av_gettime_relative());
        if (wait > 0)
            av_usleep(static_cast<unsigned>(wait));
    }
}

// The stream a packet belongs to, or null when it is to be dropped.
InputStream* packet_stream(InputFile* f, const AVPacket* pkt) {
    const int idx = pkt->stream_index;
    InputStream* ist = idx < f->nb_streams ? f->streams[idx] : nullptr;
    if (ist && ist->in_use && !ist->finished)
        return ist;
    if (idx >= f->streams_reported) {
        const AVStream* st = f->format_context->streams[idx];
        av_log(f, AV_LOG_WARNING, "New %s stream with index %d at pos:%lld and DTS:%ss\n",
               av_get_media_type_string(st->codecpar->codec_type), idx, static_cast<long long>(pkt->pos),
               ts_time_str(pkt->dts, st->time_base).c_str());
        f->streams_reported = idx + 1;
    }
    return nullptr;
}

int handle_packet(InputFile* f, AVPacket* pkt, AVPacket* out) {
    const TranscoderSettings& s = transcoder.settings;
    AVFormatContext* ic = f->format_context;
    if (s.dump)
        av_pkt_dump_log2(nullptr, AV_LOG_INFO, pkt, s.hex, ic->streams[pkt->stream_index]);
    InputStream* ist = packet_stream(f, pkt);
    if (!ist) {
        av_packet_unref(pkt);
        return 0;
    }
    if (pkt->flags & AV_PKT_FLAG_CORRUPT) {
        av_log(f, s.xerror ? AV_LOG_FATAL : AV_LOG_WARNING, "corrupt input packet in stream %d\n", pkt->stream_index);
        if (s.xerror)
            return AVERROR_INVALIDDATA;
    }
    FrameTrace* trace = packet_trace_writable(pkt, f->trace_pool);
    if (!trace)
        return AVERROR(ENOMEM);
    pkt->time_base = ist->stream->time_base;

    ts_fix_offsets(f, ist, pkt);
    ts_fix_discontinuity(f, ist, pkt);
    ts_predict_next_dts(f, ist, pkt);
    trace->estimated_dts = ist->dts;

    const bool limit = reached_duration_limit(f, ist);
    ist->packets_read++;
    ist->bytes_read += pkt->size;
    trace->probe_times[PROBE_DEMUX] = av_gettime_relative();
    if (s.debug_ts)
        log_packet_out(f, ist, pkt);
    if (f->readrate != 0.0f)
        throttle(f);
    return send_packet(f, ist, pkt, out, limit);
}

// Flushes the input's bitstream filters, resetting them for another pass.
int flush_bitstream_filters(InputFile* f, AVPacket* out, int status) {
    for (InputStream* ist : f->streams) {
        if (!ist->bsf)
            continue;
        int ret = send_packet(f, ist, nullptr, out, false);
        if (ret == AVERROR_EOF) {
            av_bsf_flush(ist->bsf);
            continue;
        }
        const int err = ret < 0 ? ret : AVERROR_BUG;
        av_log(ist, AV_LOG_ERROR, "Error flushing BSFs: %s\n", err_str(err).c_str());
        if (status == 0 || status == AVERROR_EOF)
            status = err;
        break;
    }
    return status;
}

// Seeks back for the next pass and shifts it behind everything played so
// far, as far as the decoders say their output went.
int prepare_next_pass(InputFile* f, AVPacket* pkt) {
    AVFormatContext* ic = f->format_context;
    av_packet_unref(pkt);
    pkt->stream_index = -1;
    int ret = f->scheduler->demux_send(f->index, pkt, 0);
    if (ret < 0)
        return ret;
    const int64_t end_ts = pkt->pts;
    const AVRational end_tb = pkt->time_base;
    av_packet_unref(pkt);

    // Without a known start time (text subtitle files) the target is "as
    // early as possible", and a maximum equal to it would refuse every packet.
    const int64_t max_ts = ic->start_time != AV_NOPTS_VALUE ? ic->start_time : INT64_MAX;
    ret = avformat_seek_file(ic, -1, INT64_MIN, ic->start_time, max_ts, 0);
    if (ret < 0) {
        av_log(f, AV_LOG_ERROR, "Error seeking to the start of the input for looping: %s\n", err_str(ret).c_str());
        return ret;
    }
    update_loop_duration(f, end_ts, end_tb);
    if (f->loop_count > 0)
        f->loop_count--;
    return 0;
}

// After a failed read: the thread's result (*again false) or a new pass
// (*again true).
int end_of_input(InputFile* f, int read_ret, AVPacket* pkt, AVPacket* out, bool* again) {
    *again = false;
    int status;
    if (read_ret == AVERROR_EOF) {
        av_log(f, AV_LOG_VERBOSE, "EOF while reading input\n");
        status = AVERROR_EOF;
    } else {
        av_log(f, AV_LOG_ERROR, "Error during demuxing: %s\n", err_str(read_ret).c_str());
        status = transcoder.settings.xerror ? read_ret : 0;
    }
    status = flush_bitstream_filters(f, out, status);
    const int result = status == AVERROR_EOF ? 0 : status;
    if (f->loop_count == 0)
        return result;
    int ret = prepare_next_pass(f, pkt);
    if (ret < 0)
        return ret;
    *again = true;
    return 0;
}

// Programs none of whose streams is used are not read at all.
void discard_unused_programs(InputFile* f) {
    AVFormatContext* ic = f->format_context;
    for (unsigned i = 0; i < ic->nb_programs; i++) {
        AVProgram* p = ic->programs[i];
        bool used = false;
        for (unsigned j = 0; j < p->nb_stream_indexes && !used; j++) {
            const unsigned idx = p->stream_index[j];
            used = idx < f->streams.size() && f->streams[idx]->in_use;
        }
        p->discard = used ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    }
}

// The reading loop of demux_worker.
int read_and_send(InputFile* f, AVPacket* pkt, AVPacket* out) {
    int ret = 0;
    for (;;) {
        ret = av_read_frame(f->format_context, pkt);
        if (ret == AVERROR(EAGAIN)) {
            av_usleep(kRetryReadUs);
            continue;
        }
        if (ret < 0) {
            bool again = false;
            ret = end_of_input(f, ret, pkt, out, &again);
            if (again)
                continue;
            break;
        }
        ret = handle_packet(f, pkt, out);
        if (ret < 0)
            break;
    }
    return ret;
}

}  // namespace

int demux_worker(void* arg) {
    auto* f = static_cast<InputFile*>(arg);
    PacketPtr pkt(av_packet_alloc());
    PacketPtr out(av_packet_alloc());
    if (!pkt || !out)
        return AVERROR(ENOMEM);
    BufferPoolPtr trace_pool(frame_trace_pool_create());
    if (!trace_pool)
        return AVERROR(ENOMEM);
    f->trace_pool = trace_pool.get();
    discard_unused_programs(f);
    f->reading_started = true;
    f->read_clock_start = av_gettime_relative();

    const int ret = read_and_send(f, pkt.get(), out.get());
    if (f->buffer_return)
        f->buffer_return->detach();
    f->trace_pool = nullptr;
    return ret == AVERROR_EOF || ret == AVERROR_EXIT ? 0 : ret;
}

}  // namespace zv
