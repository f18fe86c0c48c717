// The Encoder record of an encoded output stream. The encoder stage
// (zorvan/enc/) creates, opens and runs it; the output stream owns it.
//
// Threads: created on the main thread; opened on the thread that delivers
// the first frame (a decoder or filter thread) before the encoder thread
// receives anything, or by the encoder thread itself for subtitles; after
// that only the encoder thread touches it. Counters are read by the main
// thread after the scheduler stopped.
#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/mem.h>
}

namespace zv {

struct Scheduler;

struct Encoder {
    uint64_t bytes_encoded;
    uint64_t packets_out;
    int is_open;
    int share_params;   // attach the codec parameters to the first packet (loopback decoders)
    int frame_size;     // the codec's fixed audio frame size after opening, 0 otherwise
    Scheduler* scheduler;
    int sched_index;
};

// Frees the encoder and nulls *penc; null is allowed. The codec context is
// the output stream's and freed with it.
inline void enc_free(Encoder** penc) { av_freep(penc); }

}  // namespace zv
