// The Decoder record: one per decoded input stream and one per -dec
// loopback decoder. The decoder stage (zorvan/dec/) creates, runs and frees
// it; other stages see it only through the operations of dec/zorvan_dec.h and
// read its statistics after the scheduler stopped.
//
// Threads: created and opened on the main thread (loopback decoders open on
// their own thread on the first packet); afterwards every field belongs to
// the decoder thread, and to the codec's callbacks running inside its calls.
#pragma once

#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
}

#include "zvtools/zorvan/opt/zorvan_opt.h"

namespace zv {

struct Scheduler;
class BufferReturn;

// One view request of a multiview decoder: the selection and the decoder
// output that delivers it.
struct DecoderViewRequest {
    ViewSelector selector;
    uint32_t output;
};

// One view the current video sequence offers, with the outputs that want it
// (bit i = output i).
struct DecoderAvailableView {
    unsigned id;
    int position;  // AVStereo3DView value, or -1 when unknown
    uint64_t outputs;
    bool wanted;
};

inline constexpr int kMaxViewRequests = 64;

struct Decoder {
    const AVClass* av_class;  // "Decoder"; item name log_name; parent log_owner
    void* log_owner;          // the input stream, or null

    AVMediaType media_type;
    uint64_t frames_decoded;
    uint64_t samples_decoded;
    uint64_t decode_errors;

    AVCodecContext* codec_context;  // owned; null until opened
    AVFrame* frame;                 // owned working frame
    AVFrame* spare_frame;           // owned; extra references for fan-out to several outputs
    AVPacket* packet;               // owned working packet

    AVRational sample_aspect_ratio;  // from the codec parameters; overrides frames' when set
    AVRational input_framerate;
    int flags;            // DEC_MODE_*
    int apply_cropping;   // the codec's "apply_cropping" value, applied here
    AVPixelFormat hw_pixel_format;

    int hwaccel_mode;  // HWAccelMode
    AVHWDeviceType hwaccel_type;
    AVPixelFormat hwaccel_output_format;

    // Timestamp prediction.
    int64_t prev_pts;
    int64_t prev_duration_est;
    AVRational prev_tb;
    int prev_sample_rate;
    int64_t rescale_delta_state;

    uint8_t* subtitle_header;  // owned, zero-terminated copy
    int subtitle_header_size;

    Scheduler* scheduler;
    BufferReturn* packet_home;  // borrowed from the feeding demuxer, or null
    int sched_index;
    int loopback_index;  // among -dec decoders, -1 otherwise
    char log_name[32];   // "dec:<codec>"
    char* name;          // "file:stream" or "dec<N>"; owned, may be empty

    AVDictionary* loopback_options;  // owned; -dec only
    const AVCodec* loopback_codec;   // -dec only; null = the default decoder

    // Subtitles with duration fixing.
    AVFrame* sub_pending;
    AVFrame* sub_incoming;
    AVFrame* sub_heartbeat_frame;

    // Multiview.
    DecoderViewRequest view_requests[kMaxViewRequests];
    int nb_view_requests;
    int views_user_set;
    DecoderAvailableView* available_views;  // av_malloc'ed
    int nb_available_views;
    uint64_t finished_outputs;  // bit i: every consumer of output i is done
};

}  // namespace zv
