// What the files of the decoder stage share among themselves.
#pragma once

#include "zvtools/zorvan/common/zorvan_decoder.h"
#include "zvtools/zorvan/dec/zorvan_dec.h"

namespace zv {

// Allocates a decoder with its working frame and packet and registers it
// with the scheduler. On failure *pdec may hold a partly built decoder for
// dec_free.
int dec_alloc(Decoder** pdec, Scheduler* sch, bool send_end_ts);
// Opens the codec of dec as P describes (shared by stream and loopback
// decoders). 0 or a negative error (logged).
int dec_open_codec(Decoder* dec, AVDictionary** opts, const DecoderParams* p, AVFrame* param_out);
// Chooses and attaches the hardware device of the decoder's hwaccel
// settings; device_name may be null. 0 or a negative error (logged).
int dec_setup_hw_device(Decoder* dec, const char* device_name);

// The hardware output format among fmts for the decoder's device type, or
// the first software format.
AVPixelFormat dec_choose_hw_format(Decoder* dec, const AVPixelFormat* fmts);

// Codec callbacks: output format negotiation (views, hardware format) and
// frame buffers (view routing).
AVPixelFormat dec_get_format(AVCodecContext* c, const AVPixelFormat* fmts);
int dec_get_buffer(AVCodecContext* c, AVFrame* frame, int flags);

// Subtitle path of the decoder thread: one packet (null drains one step;
// final_drain: the input ended for good), or a heartbeat packet. 0,
// AVERROR_EOF (drained or consumers done) or an error.
int dec_subtitle_packet(Decoder* dec, const AVPacket* pkt, bool final_drain);
int dec_subtitle_heartbeat(Decoder* dec, const AVPacket* pkt);

// Sends frame on the outputs in its opaque mask (output 0 when none).
// AVERROR_EOF when every consumer is done.
int dec_deliver(Decoder* dec, AVFrame* frame);

// The decoder node's thread function (the argument is the Decoder).
int decoder_worker(void* decoder);

}  // namespace zv
