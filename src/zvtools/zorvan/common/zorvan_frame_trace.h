// The side record every packet and frame of the transcoder carries in its
// opaque_ref buffer. Each stage fills its own fields (the demuxer the dts
// estimate, the decoder the decoded index, pts and time base, the filter the
// graph frame rate, the encoder its probe times and parameters) and later
// stages read them. The integer `opaque` of packets and frames is left for
// the data-less markers of the scheduler.
//
// The buffer is shared between references to the same packet or frame, so
// writers go through the *_writable accessors, which copy a shared record
// before handing it out.
#pragma once

#include <cstdint>

extern "C" {
#include <libavcodec/codec_par.h>
#include <libavcodec/packet.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/rational.h>
}

namespace zv {

// Stage timestamps in probe_times, in pipeline order.
enum ProbeStage : int {
    PROBE_DEMUX = 0,
    PROBE_DECODE_IN = 1,
    PROBE_DECODE_OUT = 2,
    PROBE_FILTER_IN = 3,
    PROBE_FILTER_OUT = 4,
    PROBE_ENCODE_IN = 5,
    PROBE_ENCODE_OUT = 6,
    PROBE_COUNT = 7,
};

// A plain record: it is copied byte-wise (except encoder_params, which each
// copy owns), so it holds no C++ objects.
struct FrameTrace {
    int64_t estimated_dts;            // us; the demuxer's dts estimate (0)
    uint64_t decoded_index;           // decoder's running frame number (UINT64_MAX)
    int64_t decoded_pts;              // pts as it left the decoder (AV_NOPTS_VALUE)
    AVRational decoded_tb;            // time base of decoded_pts (0/0)
    AVRational graph_frame_rate;      // frame rate of the filter graph output (0/0)
    int raw_sample_bits;              // bits per raw sample of the source (0)
    int64_t probe_times[PROBE_COUNT]; // monotonic us; INT64_MIN = unset
    AVCodecParameters* encoder_params;  // owned; null unless an encoder shares its parameters
};

// Values of a fresh record.
FrameTrace frame_trace_initial();

// The record of the object, made or copied so that the caller may change it;
// null on memory failure. A record without a buffer gets a fresh one; a
// shared buffer is replaced by a private copy (encoder_params deep-copied).
FrameTrace* frame_trace_writable(AVFrame* frame);
FrameTrace* packet_trace_writable(AVPacket* pkt);

// A source of packet records for one producing thread: a record comes back
// to the pool when its last reference goes, instead of being freed on the
// consuming thread and allocated anew for the next packet. The pool may be
// uninitialized while records are out; they are freed as they come back.
AVBufferPool* frame_trace_pool_create();
// Like packet_trace_writable, but a packet without a record gets one with
// the initial values from pool.
FrameTrace* packet_trace_writable(AVPacket* pkt, AVBufferPool* pool);

// The record of the object for reading; one with the initial values is
// attached when it has none. Null on memory failure.
const FrameTrace* frame_trace_readonly(AVFrame* frame);
const FrameTrace* packet_trace_readonly(AVPacket* pkt);

}  // namespace zv
