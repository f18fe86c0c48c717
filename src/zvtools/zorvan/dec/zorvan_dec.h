// Decoders: one per decoded input stream (created by the input stage when a
// stream is first bound for decoding) and the standalone (loopback) decoders
// fed by an encoder (-dec group). Each is a scheduler node with its own
// thread.
#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/pixfmt.h>
}

#include "zvtools/zorvan/opt/zorvan_opt.h"
#include "zvtools/zorvan/sched/zorvan_sched.h"

namespace zv {

struct Decoder;
class BufferReturn;

// Decoder flags, set by the creator.
inline constexpr int DEC_MODE_FIX_SUB_DURATION = 1 << 0;
inline constexpr int DEC_MODE_UNRELIABLE_TS = 1 << 1;
inline constexpr int DEC_MODE_FORCED_RATE = 1 << 2;
inline constexpr int DEC_MODE_SET_TOP_FIELD = 1 << 3;
inline constexpr int DEC_MODE_REPORT_END_TS = 1 << 4;
inline constexpr int DEC_MODE_BITEXACT = 1 << 5;

// Hardware acceleration of a decoded video stream (-hwaccel).
enum HWAccelMode : int {
    HWACCEL_NONE = 0,
    HWACCEL_AUTO = 1,
    HWACCEL_GENERIC = 2,
};

// What the creator of a decoder passes. Everything is borrowed for the
// duration of the call; the decoder copies what it keeps.
struct DecoderParams {
    int flags = 0;                      // DEC_MODE_*
    const char* name = nullptr;         // "file:stream", or null
    void* log_owner = nullptr;          // log parent (the input stream)
    const AVCodec* codec = nullptr;
    const AVCodecParameters* codec_params = nullptr;
    int hwaccel_mode = HWACCEL_NONE;    // HWAccelMode
    AVHWDeviceType hwaccel_type = AV_HWDEVICE_TYPE_NONE;
    const char* hwaccel_device = nullptr;
    AVPixelFormat hwaccel_output_format = AV_PIX_FMT_NONE;
    AVRational framerate = {0, 0};
    AVRational time_base = {0, 0};      // becomes the codec context's packet time base
    BufferReturn* packet_home = nullptr;  // the demuxer's, which the packets' buffers go back to, or null
};

// Main thread. Creates the decoder of an input stream, registers it with the
// scheduler and returns its scheduler index, or a negative error (logged).
// *pdec receives the decoder, owned by the caller (dec_free). dec_opts holds
// the options for the codec; the keys it takes are removed. param_out (may
// be null) is filled with the decoder's output parameters once known.
int dec_open(Decoder** pdec, Scheduler* sch, AVDictionary** dec_opts, const DecoderParams* p, AVFrame* param_out);

// Frees the decoder and nulls *pdec; null is allowed.
void dec_free(Decoder** pdec);

// The decoder output that delivers the view vs selects (null: the default
// view) as a scheduler source; 0 or a negative error.
int dec_request_view(Decoder* dec, const ViewSelector* vs, SchNodeRef* src);

// The media type the decoder produces.
AVMediaType dec_media_type(const Decoder* dec);

// Statistics of a decoder, read after its thread ended.
struct DecoderStats {
    uint64_t frames_decoded = 0;
    uint64_t samples_decoded = 0;
    uint64_t decode_errors = 0;
};
DecoderStats dec_stats(const Decoder* dec);

// Called by the parse flow on the main thread, in command-line order, with
// the applied FileOptions of the group; 0 or a negative error (logged).
int create_loopback_decoder(FileOptions* o, const char* arg, Scheduler* sch);

}  // namespace zv
