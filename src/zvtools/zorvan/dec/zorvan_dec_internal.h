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

// Multiview. A sequence with this many views or more is refused.
inline constexpr unsigned kMaxVideoViews = 32;

// Replaces dec->available_views with the views the codec exports in its
// array options "view_ids_available" and "view_pos_available" (positions
// only when both arrays have the same size). codec_obj is the codec context
// (its private options are searched); a codec that exports no view offers
// one, id 0. 0 or a negative error (logged on dec).
int dec_read_available_views(Decoder* dec, void* codec_obj, const char* codec_name);

// The view setup of the format callback: reads the views codec_obj offers,
// matches dec's requests against them, replaces the codec's "view_ids" with
// the wanted ones and makes sure of the spare frame. 0 or a negative error.
int dec_setup_views(Decoder* dec, void* codec_obj, const char* codec_name);

// Matches the requests against the views of a sequence: each view gets the
// outputs of the requests that want it (bit i = output i) and is marked
// wanted; the ids of the wanted views go to wanted_ids (room for
// kMaxVideoViews) in view order. A view that is not there warns and the
// request is skipped, or with xerror fails. Fails when nothing is wanted.
int dec_select_views(void* log_ctx, const DecoderViewRequest* requests, int nb_requests, bool xerror,
                     DecoderAvailableView* views, int nb_views, int* wanted_ids, unsigned* nb_wanted);

// The outputs that want the view of frame (its AV_FRAME_DATA_VIEW_ID, 0
// without one); 0 when the view is not among the available ones.
uint64_t dec_view_outputs(const Decoder* dec, const AVFrame* frame);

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
