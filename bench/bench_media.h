// Building blocks for the benchmarks' generated inputs: a scratch folder,
// noisy synthetic pictures (so packets have realistic sizes) and an encoder
// whose packets go straight into a muxer.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include "zvtools/base/av_handles.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace zvbench {

// A folder made once per program under /tmp, named after `name`.
inline const std::string& bench_dir(const char* name) {
    static const std::string dir = [name] {
        std::string tmpl = std::string("/tmp/") + name + "-XXXXXX";
        const char* d = mkdtemp(tmpl.data());
        return std::string(d ? d : "/tmp");
    }();
    return dir;
}

// The luma plane of picture n: a moving ramp plus deterministic noise taken
// from bits `noise_shift` upward of a linear congruential sequence.
inline void fill_noisy_luma(AVFrame* f, int64_t n, int noise_shift, unsigned noise_mask) {
    uint32_t seed = static_cast<uint32_t>(n) * 2654435761u + 1;
    for (int y = 0; y < f->height; y++) {
        uint8_t* row = f->data[0] + y * f->linesize[0];
        for (int x = 0; x < f->width; x++) {
            seed = seed * 1664525u + 1013904223u;
            row[x] = static_cast<uint8_t>(((x + y + n * 4) & 0xff) / 2 + ((seed >> noise_shift) & noise_mask));
        }
    }
}

struct Enc {
    zv::CodecContextPtr ctx;
    AVStream* st = nullptr;
    int64_t next = 0;  // frames (video) or samples (audio) sent
};

// Writes every packet the encoder has ready into oc.
inline int drain(AVFormatContext* oc, Enc& e, AVPacket* pkt) {
    for (;;) {
        int ret = avcodec_receive_packet(e.ctx.get(), pkt);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
            return 0;
        if (ret < 0)
            return ret;
        av_packet_rescale_ts(pkt, e.ctx->time_base, e.st->time_base);
        pkt->stream_index = e.st->index;
        if ((ret = av_interleaved_write_frame(oc, pkt)) < 0)
            return ret;
    }
}

}  // namespace zvbench
