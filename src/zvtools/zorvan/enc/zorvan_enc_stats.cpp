// Statistics the encoder writes: the -vstats file, and the lines of the
// -stats_enc_pre, -stats_enc_post and -stats_mux_pre writers.
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <mutex>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/intreadwrite.h>
}

#include "zvtools/zorvan/common/zorvan_encoder.h"
#include "zvtools/zorvan/common/zorvan_frame_trace.h"
#include "zvtools/zorvan/common/zorvan_output.h"
#include "zvtools/zorvan/common/zorvan_state.h"
#include "zvtools/zorvan/enc/zorvan_enc.h"
#include "zvtools/zorvan/enc/zorvan_enc_internal.h"

namespace zv {

namespace {

// Turns encoded packets and frames into text statistics along two separate paths.
// update_video_stats reads the quality side data of a video packet, publishes the quality on the
// output stream and, when a vstats file is configured, adds one line to it. That file is a single
// handle shared by the streams, so opening, writing and closing it happen under one mutex.
// write_stats_line instead formats a prepared list of components into a writer that carries its
// own lock and I/O context.
std::mutex vstats_lock;
FILE* vstats_file = nullptr;  // guarded by vstats_lock; opened on first use

// Opens the file on first use; 0 or the negated system error.
int open_vstats_locked() {
    if (vstats_file)
        return 0;
    vstats_file = fopen(transcoder.settings.vstats_file, "w");
    if (!vstats_file) {
        // Saved before perror, which may itself change errno. The handle stays null on failure, so
        // the next packet tries to open the file again.
        int err = errno;
        perror("fopen");
        return AVERROR(err);
    }
    return 0;
}

void write_vstats_line(OutputStream* ost, const AVPacket* pkt, int quality, int pict_type, double psnr) {
    const Encoder* enc = ost->encoder;
    const AVCodecContext* c = ost->enc_ctx;
    FILE* f = vstats_file;
    float q = quality / 118.0f;
    if (transcoder.settings.vstats_version >= 2)
        fprintf(f, "out= %2d st= %2d frame= %5" PRIu64 " q= %2.1f ", ost->file->index, ost->index, enc->packets_out, q);
    else
        fprintf(f, "frame= %5" PRIu64 " q= %2.1f ", enc->packets_out, q);
    if (!std::isnan(psnr))
        fprintf(f, "PSNR= %6.2f ", psnr);
    fprintf(f, "f_size= %6d ", pkt->size);
    double time = pkt->dts * av_q2d(pkt->time_base);
    // The floor keeps the average bitrate below from dividing by zero or by a negative time while
    // dts is at or before the start.
    if (time < 0.01)
        time = 0.01;
    // Counts the packet as lasting one tick of the encoder time base: 5000 bytes at 1/25 give
    // 40000 / 0.04 / 1000 = 1000 kbits/s.
    double bitrate = pkt->size * 8 / av_q2d(c->time_base) / 1000.0;
    double avg = enc->bytes_encoded * 8 / time / 1000.0;
    fprintf(f, "s_size= %8.0fKiB time= %0.3f br= %7.1fkbits/s avg_br= %7.1fkbits/s ", enc->bytes_encoded / 1024.0,
            time, bitrate, avg);
    fprintf(f, "type= %c\n", av_get_picture_type_char(static_cast<AVPictureType>(pict_type)));
}

}  // namespace

int update_video_stats(OutputStream* ost, const AVPacket* pkt) {
    size_t sd_size = 0;
    const uint8_t* sd = av_packet_get_side_data(pkt, AV_PKT_DATA_QUALITY_STATS, &sd_size);
    int quality = -1;
    int pict_type = AV_PICTURE_TYPE_NONE;
    // The side data starts with a little-endian 32-bit quality and one byte of picture type, hence
    // the minimum of 5 bytes. Without it the quality stays -1.
    if (sd && sd_size >= 5) {
        quality = static_cast<int>(AV_RL32(sd));
        pict_type = sd[4];
    }
    // Stored before the check for a vstats file, so the quality is published even when no line is
    // written.
    ost->last_quality.store(quality);
    double psnr = NAN;
    const AVCodecContext* c = ost->enc_ctx;
    // Byte 5 holds the number of error sums and the first sum fills bytes 8 to 15, so 16 bytes
    // must be present.
    if ((c->flags & AV_CODEC_FLAG_PSNR) && sd && sd_size >= 16 && sd[5]) {
        // Scales the summed squared error by the largest possible one for 8-bit samples. For a
        // 100x100 picture that is 650250000, so a sum of 650250 gives 0.001 and a PSNR of 30 dB.
        double e = AV_RL64(sd + 8) / (static_cast<double>(c->width) * c->height * 255.0 * 255.0);
        if (e >= 0 && e <= 1)
            psnr = -10.0 * log10(e);
    }
    if (!transcoder.settings.vstats_file)
        return 0;
    std::lock_guard<std::mutex> lock(vstats_lock);
    int ret = open_vstats_locked();
    if (ret < 0)
        return ret;
    write_vstats_line(ost, pkt, quality, pict_type, psnr);
    return 0;
}

// Call it after the last packet: with the handle cleared, another update_video_stats would open
// the file again with "w" and truncate it.
void close_vstats_file() {
    std::lock_guard<std::mutex> lock(vstats_lock);
    if (vstats_file)
        fclose(vstats_file);
    vstats_file = nullptr;
}

namespace {

// A given frame supplies the time base and pts in place of the packet. The dts, size, bitrate and
// key frame components read pkt unchecked, and the sample count reads frame unchecked, so the
// component list must suit what the caller passes.
void print_component(AVIOContext* io, const StatsComponent& comp, OutputStream* ost, const AVFrame* frame,
                     const AVPacket* pkt, uint64_t number) {
    AVRational tb = frame ? frame->time_base : pkt->time_base;
    int64_t pts = frame ? frame->pts : pkt->pts;
    const FrameTrace* t = nullptr;
    if (frame && frame->opaque_ref)
        t = reinterpret_cast<const FrameTrace*>(frame->opaque_ref->data);
    else if (pkt && pkt->opaque_ref)
        t = reinterpret_cast<const FrameTrace*>(pkt->opaque_ref->data);
    const Encoder* enc = ost->encoder;
    switch (comp.kind) {
    case STATS_LITERAL: avio_write(io, reinterpret_cast<const unsigned char*>(comp.text), static_cast<int>(comp.len)); break;
    case STATS_FILE_IDX: avio_printf(io, "%d", ost->file->index); break;
    case STATS_STREAM_IDX: avio_printf(io, "%d", ost->index); break;
    case STATS_FRAME_NUM: avio_printf(io, "%" PRIu64, number); break;
    // Without a trace the input-side components print markers instead of values: UINT64_MAX here,
    // and 0/1, INT64_MAX and infinity below.
    case STATS_FRAME_NUM_IN: avio_printf(io, "%" PRIu64, t ? t->decoded_index : UINT64_MAX); break;
    case STATS_TIMEBASE: avio_printf(io, "%d/%d", tb.num, tb.den); break;
    case STATS_TIMEBASE_IN: {
        AVRational dtb = t ? t->decoded_tb : AVRational{0, 1};
        avio_printf(io, "%d/%d", dtb.num, dtb.den);
        break;
    }
    case STATS_PTS: avio_printf(io, "%" PRId64, pts); break;
    case STATS_TIME: avio_printf(io, "%g", pts * av_q2d(tb)); break;
    case STATS_PTS_IN: avio_printf(io, "%" PRId64, t ? t->decoded_pts : INT64_MAX); break;
    case STATS_TIME_IN: avio_printf(io, "%g", t ? t->decoded_pts * av_q2d(t->decoded_tb) : INFINITY); break;
    case STATS_DTS: avio_printf(io, "%" PRId64, pkt->dts); break;
    case STATS_DTS_TIME: avio_printf(io, "%g", pkt->dts * av_q2d(tb)); break;
    case STATS_SAMPLE_NUM: avio_printf(io, "%" PRIu64, ost->encoded_samples); break;
    case STATS_NB_SAMPLES: avio_printf(io, "%d", frame->nb_samples); break;
    case STATS_PKT_SIZE: avio_printf(io, "%d", pkt->size); break;
    case STATS_BITRATE: {
        // A missing duration counts as one tick, which avoids dividing by zero. 1000 bytes over
        // one tick of 1/25 print 200000, in bits per second.
        int64_t duration = pkt->duration < 2 ? 1 : pkt->duration;
        avio_printf(io, "%g", pkt->size * 8 / (duration * av_q2d(tb)));
        break;
    }
    case STATS_AVG_BITRATE: {
        double time = pkt->dts * av_q2d(tb);
        avio_printf(io, "%g", time > 0 && enc ? enc->bytes_encoded * 8 / time : -1.0);
        break;
    }
    case STATS_KEYFRAME: avio_printf(io, "%s", (pkt->flags & AV_PKT_FLAG_KEY) ? "K" : "N"); break;
    default: break;
    }
}

}  // namespace

void write_stats_line(OutputStream* ost, StatsWriter* w, const AVFrame* frame, const AVPacket* pkt,
                      uint64_t number) {
    if (!w->io || (!frame && !pkt))
        return;
    // Held for the whole line, so that threads sharing a writer cannot mix their components within
    // a line.
    std::lock_guard<std::mutex> lock(w->lock);
    for (int i = 0; i < w->nb_components; i++)
        print_component(w->io, w->components[i], ost, frame, pkt, number);
    avio_w8(w->io, '\n');
    avio_flush(w->io);
}

}  // namespace zv
