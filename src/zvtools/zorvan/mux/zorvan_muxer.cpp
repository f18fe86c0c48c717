// Stream readiness, the header and the muxer thread: packets arrive from the
// scheduler, pass the stream-copy rules, the output bitstream filters and the
// muxing sync queue, and are written.
#include "zvtools/zorvan/mux/zorvan_muxer.h"

#include "zvtools/base/buffer_return.h"
#include "zvtools/base/zv_common.h"
#include "zvtools/queues/sync_queue.h"
#include "zvtools/zorvan/common/zorvan_input.h"
#include "zvtools/zorvan/common/zorvan_state.h"
#include "zvtools/zorvan/sched/zorvan_sched.h"

namespace zv {

std::atomic<int> outputs_described{0};

// -------------------------------------------------------------- readiness

namespace {

int init_output_bsf(OutputStream* ost) {
    AVBSFContext* bsf = ost->bsf_ctx;
    int ret = avcodec_parameters_copy(bsf->par_in, ost->initial_codec_params);
    if (ret < 0)
        return ret;
    bsf->time_base_in = ost->stream->time_base;
    ret = av_bsf_init(bsf);
    if (ret < 0) {
        av_log(ost, AV_LOG_ERROR, "Error initializing bitstream filter: %s\n", bsf->filter->name);
        return ret;
    }
    ret = avcodec_parameters_copy(ost->stream->codecpar, bsf->par_out);
    if (ret < 0)
        return ret;
    ost->stream->time_base = bsf->time_base_out;
    ost->bsf_packet = av_packet_alloc();
    return ost->bsf_packet ? 0 : AVERROR(ENOMEM);
}

}  // namespace

int output_stream_ready(OutputFile* of, OutputStream* ost) {
    int ret = ost->bsf_ctx ? init_output_bsf(ost)
                           : avcodec_parameters_copy(ost->stream->codecpar, ost->initial_codec_params);
    if (ret < 0)
        return ret;
    if (ost->stream_duration)
        ost->stream->duration = av_rescale_q(ost->stream_duration, ost->stream_duration_tb, ost->stream->time_base);
    if (ost->mux_sched_index < 0)
        return 0;
    return of->scheduler->mux_stream_ready(of->sched_index, MuxStreamIdx(ost->mux_sched_index));
}

int mux_write_header(void* file) {
    auto* of = static_cast<OutputFile*>(file);
    AVFormatContext* fc = of->format_context;
    int ret = avformat_write_header(fc, &of->format_options);
    if (ret < 0) {
        av_log(of, AV_LOG_ERROR, "Could not write header (incorrect codec parameters ?): %s\n", err_str(ret).c_str());
        return ret;
    }
    of->header_done = 1;
    av_dump_format(fc, of->index, fc->url, 1);
    outputs_described.fetch_add(1);
    return 0;
}

// ------------------------------------------------------------ the thread

namespace {

// The thread's two packets: the one received and the heartbeat it sends.
struct MuxThreadPackets {
    PacketPtr pkt{av_packet_alloc()};
    PacketPtr heartbeat{av_packet_alloc()};
};

// Sends pkt (null: the stream's end) through the muxing sync queue, if the
// stream has one, and writes whatever the queue releases; otherwise writes
// pkt directly. AVERROR_EOF with *stream_eof: this stream is done;
// AVERROR_EOF alone: the whole file is done.
int sync_queue_process(OutputFile* of, OutputStream* ost, AVPacket* pkt, bool* stream_eof) {
    if (ost->mux_sync_index < 0)
        return pkt ? write_packet(of, ost, pkt) : 0;

    TimestampSyncQueue* sq = of->mux_sync_queue;
    int ret = pkt ? sq->send(static_cast<unsigned>(ost->mux_sync_index), pkt)
                  : sq->send(static_cast<unsigned>(ost->mux_sync_index), nullptr);
    if (ret < 0) {
        if (pkt)
            av_packet_unref(pkt);
        if (ret == AVERROR_EOF)
            *stream_eof = true;
        return ret;
    }
    for (;;) {
        ret = sq->receive(-1, of->mux_sync_packet);
        if (ret < 0)
            return ret == AVERROR(EAGAIN) ? 0 : ret;
        // The queue's stream indices are the file's stream indices: every
        // interleaved stream was added in stream order.
        OutputStream* dst = nullptr;
        for (int i = 0; i < of->nb_streams && !dst; i++)
            if (of->streams[i]->mux_sync_index == ret)
                dst = of->streams[i];
        ZV_ASSERT(dst);
        ret = write_packet(of, dst, of->mux_sync_packet);
        if (ret < 0)
            return ret;
    }
}

int log_stage_error(OutputStream* ost, const char* what, int ret) {
    if (ret != AVERROR_EOF)
        av_log(ost, AV_LOG_ERROR, "Error %s: %s\n", what, err_str(ret).c_str());
    return ret;
}

// Runs pkt (null: the stream ended) through the output bitstream filters.
int bsf_process(OutputFile* of, OutputStream* ost, AVPacket* pkt, bool* stream_eof) {
    AVBSFContext* bsf = ost->bsf_ctx;
    if (pkt)
        av_packet_rescale_ts(pkt, pkt->time_base, bsf->time_base_in);
    int ret = av_bsf_send_packet(bsf, pkt);
    if (ret < 0) {
        if (pkt)
            av_packet_unref(pkt);
        return log_stage_error(ost, "submitting a packet for bitstream filtering", ret);
    }
    for (;;) {
        ret = av_bsf_receive_packet(bsf, ost->bsf_packet);
        if (ret == AVERROR(EAGAIN))
            return 0;
        const bool bsf_eof = ret == AVERROR_EOF;
        if (ret < 0 && !bsf_eof) {
            av_log(ost, AV_LOG_ERROR, "Error applying bitstream filters to a packet: %s", err_str(ret).c_str());
            if (transcoder.settings.xerror)
                return ret;
            continue;
        }
        if (!bsf_eof)
            ost->bsf_packet->time_base = bsf->time_base_out;
        ret = sync_queue_process(of, ost, bsf_eof ? nullptr : ost->bsf_packet, stream_eof);
        if (ret < 0)
            return log_stage_error(ost, "submitting a packet to the muxer", ret);
        if (bsf_eof) {
            *stream_eof = true;
            return AVERROR_EOF;
        }
    }
}

// A copied stream's packets come from its demuxer's thread; their buffers
// go back there (see BufferReturn).
void adopt_copied_packet(const OutputStream* ost, AVPacket* pkt) {
    if (ost->encoder || !ost->input_stream)
        return;
    if (BufferReturn* home = ost->input_stream->file->buffer_return)
        home->adopt_packet(pkt);  // on failure the packet is only freed here
}

// One received packet (null: its stream ended) of ost. AVERROR_EOF with
// *stream_eof: the stream takes no more packets.
int process_packet(OutputFile* of, OutputStream* ost, AVPacket* pkt, AVPacket* heartbeat, bool* stream_eof) {
    if (pkt && !ost->enc_ctx) {
        CopyDecision d = apply_streamcopy_rules(of, ost, pkt);
        if (d == COPY_SKIP)
            return 0;
        if (d == COPY_END) {
            av_packet_unref(pkt);
            pkt = nullptr;
            *stream_eof = true;
        }
    }
    // Decoders fixing subtitle durations need to know about random access
    // points of this stream.
    if (pkt && (pkt->flags & AV_PKT_FLAG_KEY)) {
        heartbeat->opaque = reinterpret_cast<void*>(static_cast<intptr_t>(PACKET_OPAQUE_FIX_SUB_DURATION_HEARTBEAT));
        heartbeat->pts = pkt->pts;
        heartbeat->time_base = pkt->time_base;
        int ret = of->scheduler->send_subtitle_heartbeat(of->sched_index, MuxStreamIdx(ost->mux_sched_index), heartbeat);
        if (ret < 0)
            return log_stage_error(ost, "submitting a packet to the muxer", ret);
    }
    if (ost->bsf_ctx)
        return bsf_process(of, ost, pkt, stream_eof);
    int ret = sync_queue_process(of, ost, pkt, stream_eof);
    if (ret < 0)
        return log_stage_error(ost, "submitting a packet to the muxer", ret);
    return *stream_eof ? AVERROR_EOF : 0;
}

}  // namespace

int muxer_thread(void* file) {
    auto* of = static_cast<OutputFile*>(file);
    MuxThreadPackets p;
    if (!p.pkt || !p.heartbeat)
        return AVERROR(ENOMEM);

    for (;;) {
        int ret = of->scheduler->mux_receive(of->sched_index, p.pkt.get());
        const int mux_stream = p.pkt->stream_index;
        if (mux_stream < 0) {
            av_log(of, AV_LOG_VERBOSE, "All streams finished\n");
            return 0;
        }
        ZV_ASSERT(mux_stream < of->nb_sch_stream_idx);
        OutputStream* ost = of->streams[of->sch_stream_idx[mux_stream]];
        p.pkt->stream_index = ost->index;
        p.pkt->flags &= ~AV_PKT_FLAG_TRUSTED;
        if (ret >= 0)
            adopt_copied_packet(ost, p.pkt.get());

        bool stream_eof = false;
        ret = process_packet(of, ost, ret < 0 ? nullptr : p.pkt.get(), p.heartbeat.get(), &stream_eof);
        av_packet_unref(p.pkt.get());
        if (ret == AVERROR_EOF) {
            if (!stream_eof) {
                av_log(of, AV_LOG_VERBOSE, "Muxer returned EOF\n");
                return 0;
            }
            of->scheduler->mux_stream_done(of->sched_index, MuxStreamIdx(mux_stream));
        } else if (ret < 0) {
            av_log(of, AV_LOG_ERROR, "Error muxing a packet\n");
            return ret;
        }
    }
}

}  // namespace zv
