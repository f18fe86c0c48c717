// Decoder creation, opening and release.
#include "zvtools/zorvan/dec/zorvan_dec.h"

#include <cstring>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/opt.h>
}

#include "zvtools/zorvan/common/zorvan_decoder.h"
#include "zvtools/zorvan/common/zorvan_hwdev.h"
#include "zvtools/zorvan/common/zorvan_state.h"
#include "zvtools/zorvan/dec/zorvan_dec_internal.h"

namespace zv {

namespace {

// Creates, opens and tears down the decoder object and its codec context. A stream decoder passes
// through dec_open, which registers the scheduler node with dec_alloc and opens the codec right
// after; the loopback path uses the same two steps, but with time between them. The codec open has
// a fixed order: parameters and callbacks first, then the hardware device, the caller's options,
// the settings that must override those options, and finally avcodec_open2. A step that fails
// leaves a partly built decoder, which dec_free can release.
const char* decoder_item_name(void* obj) { return static_cast<Decoder*>(obj)->log_name; }

const AVClass decoder_class = make_log_class({.name = "Decoder",
                                              .item_name = decoder_item_name,
                                              .parent_offset = offsetof(Decoder, log_owner),
                                              .category = AV_CLASS_CATEGORY_DECODER});
ZV_LOG_CONTEXT(Decoder);

}  // namespace

// ------------------------------------------------------------- creation

int dec_alloc(Decoder** pdec, Scheduler* sch, bool send_end_ts) {
    // Zeroed memory makes every pointer member null from the start, so dec_free can run after a
    // failure at any later point.
    auto* dec = static_cast<Decoder*>(av_mallocz(sizeof(Decoder)));
    if (!dec)
        return AVERROR(ENOMEM);
    *pdec = dec;
    dec->av_class = &decoder_class;
    av_strlcpy(dec->log_name, "dec", sizeof(dec->log_name));
    dec->frame = av_frame_alloc();
    dec->packet = av_packet_alloc();
    if (!dec->frame || !dec->packet)
        return AVERROR(ENOMEM);
    // The unset marker means that no frame has been seen yet; zero would pass for a real
    // timestamp. The 1/1 time base keeps rescaling valid until the first frame replaces it.
    dec->prev_pts = AV_NOPTS_VALUE;
    dec->prev_tb = {1, 1};
    dec->rescale_delta_state = AV_NOPTS_VALUE;
    dec->hw_pixel_format = AV_PIX_FMT_NONE;
    dec->hwaccel_output_format = AV_PIX_FMT_NONE;
    dec->loopback_index = -1;
    dec->scheduler = sch;
    int ret = sch->add_decoder(decoder_worker, dec, send_end_ts);
    if (ret < 0)
        return ret;
    // A non-negative result of add_decoder is the node's index, which the later send, receive and
    // connect calls need.
    dec->sched_index = ret;
    return 0;
}

void dec_free(Decoder** pdec) {
    Decoder* dec = *pdec;
    if (!dec)
        return;
    avcodec_free_context(&dec->codec_context);
    av_frame_free(&dec->frame);
    av_frame_free(&dec->spare_frame);
    av_packet_free(&dec->packet);
    av_dict_free(&dec->loopback_options);
    av_frame_free(&dec->sub_pending);
    av_frame_free(&dec->sub_incoming);
    av_frame_free(&dec->sub_heartbeat_frame);
    av_freep(&dec->subtitle_header);
    av_freep(&dec->name);
    av_freep(&dec->available_views);
    av_freep(pdec);
}

AVMediaType dec_media_type(const Decoder* dec) { return dec->media_type; }

DecoderStats dec_stats(const Decoder* dec) {
    if (!dec)
        return {};
    return {dec->frames_decoded, dec->samples_decoded, dec->decode_errors};
}

// Notes "view_ids" among the options: views chosen by hand exclude view
// selection through stream specifiers.
static void note_manual_views(Decoder* dec, const AVDictionary* opts) {
    // Looks only for the key and leaves it in the dictionary, so the codec still receives the
    // option.
    if (!av_dict_get(opts, "view_ids", nullptr, 0))
        return;
    av_log(dec, AV_LOG_WARNING,
           "Manually selecting views with -view_ids is not recommended, use view specifiers instead\n");
    dec->views_user_set = 1;
}

// ---------------------------------------------------------------- opening

// Applies the options to the context; a key nobody took fails the open.
static int apply_decoder_options(Decoder* dec, AVDictionary** opts) {
    // The call leaves in *opts only the entries that no option matched, and the child search
    // extends to the codec's private options. With "threads" and an unknown "foo", just "foo"
    // remains and is reported below.
    int ret = av_opt_set_dict2(dec->codec_context, opts, AV_OPT_SEARCH_CHILDREN);
    if (ret < 0) {
        av_log(dec, AV_LOG_ERROR, "Error applying decoder options: %s\n", err_str(ret).c_str());
        return ret;
    }
    // An empty key with the ignore-suffix flag matches any entry, so this finds the first
    // leftover.
    if (const AVDictionaryEntry* e = av_dict_get(*opts, "", nullptr, AV_DICT_IGNORE_SUFFIX)) {
        av_log(dec, AV_LOG_ERROR, "Option %s not found.\n", e->key);
        return AVERROR_OPTION_NOT_FOUND;
    }
    return 0;
}

// Frames allocated before a failure stay in the decoder and are released by dec_free.
static int alloc_sub_frames(Decoder* dec) {
    dec->sub_pending = av_frame_alloc();
    dec->sub_incoming = av_frame_alloc();
    dec->sub_heartbeat_frame = av_frame_alloc();
    if (!dec->sub_pending || !dec->sub_incoming || !dec->sub_heartbeat_frame)
        return AVERROR(ENOMEM);
    return 0;
}

// A subtitle decoder gets only the time base, as the other fields have no meaning for it.
static void fill_param_frame(const Decoder* dec, AVFrame* f) {
    const AVCodecContext* c = dec->codec_context;
    if (c->codec_type == AVMEDIA_TYPE_VIDEO) {
        f->format = c->pix_fmt;
        f->width = c->width;
        f->height = c->height;
        f->sample_aspect_ratio = c->sample_aspect_ratio;
        f->colorspace = c->colorspace;
        f->color_range = c->color_range;
    } else if (c->codec_type == AVMEDIA_TYPE_AUDIO) {
        f->format = c->sample_fmt;
        f->sample_rate = c->sample_rate;
        av_channel_layout_copy(&f->ch_layout, &c->ch_layout);
    }
    f->time_base = c->pkt_timebase;
}

static int keep_subtitle_header(Decoder* dec) {
    const AVCodecContext* c = dec->codec_context;
    if (!c->subtitle_header)
        return 0;
    // One extra byte holds a terminating zero that the recorded size leaves out: a 100-byte header
    // takes 101 bytes and is recorded as 100.
    dec->subtitle_header = static_cast<uint8_t*>(av_malloc(c->subtitle_header_size + 1));
    if (!dec->subtitle_header)
        return AVERROR(ENOMEM);
    memcpy(dec->subtitle_header, c->subtitle_header, c->subtitle_header_size);
    dec->subtitle_header[c->subtitle_header_size] = 0;
    dec->subtitle_header_size = c->subtitle_header_size;
    return 0;
}

int dec_open_codec(Decoder* dec, AVDictionary** opts, const DecoderParams* p, AVFrame* param_out) {
    dec->flags = p->flags;
    dec->hwaccel_mode = p->hwaccel_mode;
    dec->hwaccel_type = p->hwaccel_type;
    dec->hwaccel_output_format = p->hwaccel_output_format;
    dec->input_framerate = p->framerate;
    snprintf(dec->log_name, sizeof(dec->log_name), "dec:%s", p->codec->name);
    av_freep(&dec->name);
    dec->name = av_strdup(p->name ? p->name : "");
    if (!dec->name)
        return AVERROR(ENOMEM);
    dec->media_type = p->codec->type;
    if (dec->media_type == AVMEDIA_TYPE_SUBTITLE && (dec->flags & DEC_MODE_FIX_SUB_DURATION)) {
        int ret = alloc_sub_frames(dec);
        if (ret < 0)
            return ret;
    }

    dec->sample_aspect_ratio = p->codec_params->sample_aspect_ratio;
    dec->codec_context = avcodec_alloc_context3(p->codec);
    if (!dec->codec_context)
        return AVERROR(ENOMEM);
    AVCodecContext* c = dec->codec_context;
    int ret = avcodec_parameters_to_context(c, p->codec_params);
    if (ret < 0) {
        av_log(dec, AV_LOG_ERROR, "Error initializing the decoder context.\n");
        return ret;
    }
    // The codec hands its callbacks only the codec context, so opaque is their way back to the
    // decoder.
    c->opaque = dec;
    c->get_format = dec_get_format;
    c->get_buffer2 = dec_get_buffer;
    c->pkt_timebase = p->time_base;

    // Automatic threading is only a default; a "threads" value from the caller stays as it is.
    if (!av_dict_get(*opts, "threads", nullptr, 0))
        av_dict_set(opts, "threads", "auto", 0);

    // The device context has to be attached before avcodec_open2, and the choice reads the codec
    // from the context allocated above.
    ret = dec_setup_hw_device(dec, p->hwaccel_device);
    if (ret < 0)
        return ret;
    ret = apply_decoder_options(dec, opts);
    if (ret < 0)
        return ret;

    // Makes the codec carry a packet's opaque fields over to the frames decoded from it. Set after
    // the options, so that a "flags" option cannot clear it.
    c->flags |= AV_CODEC_FLAG_COPY_OPAQUE;
    if (dec->flags & DEC_MODE_BITEXACT)
        c->flags |= AV_CODEC_FLAG_BITEXACT;
    int64_t crop = 0;
    // Cropping moves from the codec to process_video. The requested value is read once the options
    // are applied, then switched off in the codec so that a frame is not cropped twice.
    if (av_opt_get_int(c, "apply_cropping", 0, &crop) >= 0) {
        dec->apply_cropping = static_cast<int>(crop);
        av_opt_set_int(c, "apply_cropping", 0, 0);
    }

    ret = avcodec_open2(c, nullptr, nullptr);
    if (ret < 0) {
        av_log(dec, AV_LOG_ERROR, "Error while opening decoder: %s\n", err_str(ret).c_str());
        return ret;
    }
    // Leaves room in the hardware pool for frames held outside the codec: a requested 4 becomes
    // 12, while zero or a negative value becomes 8.
    if (c->hw_device_ctx)
        c->extra_hw_frames = c->extra_hw_frames > 0 ? c->extra_hw_frames + 8 : 8;

    ret = keep_subtitle_header(dec);
    if (ret < 0)
        return ret;
    if (param_out)
        fill_param_frame(dec, param_out);
    return 0;
}

int dec_open(Decoder** pdec, Scheduler* sch, AVDictionary** dec_opts, const DecoderParams* p, AVFrame* param_out) {
    *pdec = nullptr;
    Decoder* dec = nullptr;
    int ret = dec_alloc(&dec, sch, (p->flags & DEC_MODE_REPORT_END_TS) != 0);
    if (ret >= 0) {
        dec->log_owner = p->log_owner;
        dec->packet_home = p->packet_home;
        // Has to come before the codec open, which removes the keys it takes from the dictionary.
        note_manual_views(dec, *dec_opts);
        ret = dec_open_codec(dec, dec_opts, p, param_out);
    }
    if (ret < 0) {
        dec_free(&dec);
        return ret;
    }
    *pdec = dec;
    return dec->sched_index;
}

}  // namespace zv
