// Encoder creation and opening from the first frame.
#include "zvtools/zorvan/enc/zorvan_enc.h"

#include <algorithm>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/pixdesc.h>
}

#include "zvtools/zorvan/common/zorvan_decoder.h"
#include "zvtools/zorvan/common/zorvan_encoder.h"
#include "zvtools/zorvan/common/zorvan_frame_trace.h"
#include "zvtools/zorvan/common/zorvan_hwdev.h"
#include "zvtools/zorvan/common/zorvan_input.h"
#include "zvtools/zorvan/common/zorvan_output.h"
#include "zvtools/zorvan/mux/zorvan_muxer.h"
#include "zvtools/zorvan/sched/zorvan_sched.h"

namespace zv {

// Ties an output stream to a codec encoder in two phases. enc_create allocates a zeroed Encoder,
// hangs it on the stream and registers it with the scheduler, whose index both structures keep.
// Later open_encoder fills enc_ctx through setup_from_frame, picks hardware support with setup_hw
// and only then calls avcodec_open2, because the codec reads those fields while opening. After a
// successful open it copies the codec parameters to the stream and reports the stream ready to its
// output file. Both phases meet in ost->encoder and ost->enc_ctx, and is_open keeps a second call
// from opening again.
int enc_create(OutputStream* ost, Scheduler* sch) {
    auto* enc = static_cast<Encoder*>(av_mallocz(sizeof(Encoder)));
    if (!enc)
        return AVERROR(ENOMEM);
    ost->encoder = enc;
    enc->scheduler = sch;
    bool lazy = ost->type == AVMEDIA_TYPE_AUDIO || ost->type == AVMEDIA_TYPE_VIDEO;
    int ret = sch->add_encoder(run_encoder, ost, lazy ? open_encoder : nullptr);
    if (ret < 0)
        return ret;
    enc->sched_index = ret;
    ost->enc_sched_index = ret;
    return 0;
}

int share_encoder_output(Encoder* enc) {
    // after_packet reads this flag while packets_out is still zero. The index returned below is
    // set by enc_create, which must have succeeded first.
    enc->share_params = 1;
    return enc->sched_index;
}

namespace {

void copy_global_side_data(AVCodecContext* c, const AVFrame* frame) {
    for (int i = 0; i < frame->nb_side_data; i++) {
        const AVFrameSideData* sd = frame->side_data[i];
        const AVSideDataDescriptor* desc = av_frame_side_data_desc(sd->type);
        // Only side data that may describe a whole stream belongs in the codec context; other
        // types stay with their frame.
        if (!desc || !(desc->props & AV_SIDE_DATA_PROP_GLOBAL))
            continue;
        // With the unique flag a new entry replaces an earlier one of the same type instead of
        // joining it.
        av_frame_side_data_clone(&c->decoded_side_data, &c->nb_decoded_side_data, sd, AV_FRAME_SIDE_DATA_FLAG_UNIQUE);
    }
}

void set_encoder_tag(OutputStream* ost) {
    AVDictionary** md = &ost->stream->metadata;
    // A tag already present in the metadata wins.
    if (av_dict_get(*md, "encoder", nullptr, 0))
        return;
    // Either switch leaves the library version out of the tag, which with libx264 then reads "Lavc
    // libx264".
    bool bitexact = ost->file->bitexact || ost->bitexact;
    char* tag = av_asprintf("%s%s", bitexact ? "Lavc " : "Lavc61.19.101 ", ost->enc_ctx->codec->name);
    // The dictionary takes ownership of the string, so it is not freed here. If the allocation
    // failed, the stream goes without a tag and opening continues.
    if (tag)
        av_dict_set(md, "encoder", tag, AV_DICT_DONT_STRDUP_VAL);
}

// A negative top_field_first means no override. Zero or more forces the field order and also makes
// a progressive frame count as interlaced: 0 gives AV_FIELD_BB for MJPEG and AV_FIELD_BT for other
// codecs. With -1, the frame's own flags decide the order.
int field_order(const OutputStream* ost, const AVFrame* frame) {
    const AVCodecContext* c = ost->enc_ctx;
    bool interlaced = (c->flags & (AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME)) ||
                      (frame->flags & AV_FRAME_FLAG_INTERLACED) || ost->top_field_first >= 0;
    if (!interlaced)
        return AV_FIELD_PROGRESSIVE;
    bool tff = ost->top_field_first >= 0 ? ost->top_field_first != 0
                                         : (frame->flags & AV_FRAME_FLAG_TOP_FIELD_FIRST) != 0;
    if (c->codec->id == AV_CODEC_ID_MJPEG)
        return tff ? AV_FIELD_TT : AV_FIELD_BB;
    return tff ? AV_FIELD_TB : AV_FIELD_BT;
}

int setup_video(OutputStream* ost, const AVFrame* frame, const FrameTrace* trace) {
    AVCodecContext* c = ost->enc_ctx;
    if (frame->format < 0 || frame->width <= 0 || frame->height <= 0) {
        av_log(ost, AV_LOG_ERROR, "Video frame without format or size cannot open the encoder\n");
        return AVERROR(EINVAL);
    }
    c->width = frame->width;
    c->height = frame->height;
    AVRational sar = frame->sample_aspect_ratio;
    // Turns a display aspect ratio into a sample aspect ratio, hence height over width: 16:9 at
    // 720x576 gives 16/9 * 576/720 = 64/45. The size must already be in c.
    if (ost->frame_aspect_ratio.num > 0)
        sar = av_mul_q(ost->frame_aspect_ratio, AVRational{c->height, c->width});
    c->sample_aspect_ratio = ost->stream->sample_aspect_ratio = sar;
    c->pix_fmt = static_cast<AVPixelFormat>(frame->format);
    if (ost->bits_per_raw_sample) {
        c->bits_per_raw_sample = ost->bits_per_raw_sample;
    } else {
        const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(c->pix_fmt);
        int depth = desc ? desc->comp[0].depth : 0;
        // The traced depth is capped by what the pixel format can hold: 10 traced bits in an 8-bit
        // format give 8. Without a descriptor the cap is 0.
        c->bits_per_raw_sample = std::min(trace->raw_sample_bits, depth);
    }
    c->color_range = frame->color_range;
    c->color_primaries = frame->color_primaries;
    c->color_trc = frame->color_trc;
    c->colorspace = frame->colorspace;
    c->chroma_sample_location = frame->chroma_location;
    c->field_order = static_cast<AVFieldOrder>(field_order(ost, frame));
    return 0;
}

int setup_audio(OutputStream* ost, const AVFrame* frame, const FrameTrace* trace) {
    AVCodecContext* c = ost->enc_ctx;
    if (frame->format < 0 || frame->sample_rate <= 0 || frame->ch_layout.nb_channels <= 0) {
        av_log(ost, AV_LOG_ERROR, "Audio frame without format, rate or channels cannot open the encoder\n");
        return AVERROR(EINVAL);
    }
    c->sample_fmt = static_cast<AVSampleFormat>(frame->format);
    c->sample_rate = frame->sample_rate;
    int ret = av_channel_layout_copy(&c->ch_layout, &frame->ch_layout);
    if (ret < 0)
        return ret;
    // An explicit setting wins; otherwise the traced depth is capped by the sample size. 24 traced
    // bits stay 24 in a 4-byte format but become 16 in a 2-byte one.
    if (ost->bits_per_raw_sample)
        c->bits_per_raw_sample = ost->bits_per_raw_sample;
    else
        c->bits_per_raw_sample = std::min(trace->raw_sample_bits, 8 * av_get_bytes_per_sample(c->sample_fmt));
    return 0;
}

int setup_subtitle(OutputStream* ost) {
    AVCodecContext* c = ost->enc_ctx;
    c->time_base = kTimeBaseQ;
    InputStream* ist = ost->input_stream;
    // A width already set on the context is kept together with its height; only a zero width takes
    // both from the input stream.
    if (!c->width && ist) {
        c->width = ist->codec_params->width;
        c->height = ist->codec_params->height;
    }
    Decoder* dec = ist ? ist->decoder : nullptr;
    if (!dec) {
        av_log(ost, AV_LOG_ERROR, "Subtitle encoding needs a decoded subtitle stream as its source\n");
        return AVERROR(EINVAL);
    }
    if (dec->subtitle_header) {
        // The extra zeroed byte terminates the header text, while subtitle_header_size below
        // leaves it out of the count. The copy belongs to the codec context.
        c->subtitle_header = static_cast<uint8_t*>(av_mallocz(dec->subtitle_header_size + 1));
        if (!c->subtitle_header)
            return AVERROR(ENOMEM);
        memcpy(c->subtitle_header, dec->subtitle_header, dec->subtitle_header_size);
        c->subtitle_header_size = dec->subtitle_header_size;
    }
    return 0;
}

int hw_reference_failed(OutputStream* ost) {
    av_log(ost, AV_LOG_ERROR, "Encoding hardware device setup failed: %s\n", err_str(AVERROR(ENOMEM)).c_str());
    return AVERROR(ENOMEM);
}

// Prefers the frame's own hardware frames context, then a device of a type the codec supports. It
// compares against c->pix_fmt, so setup_from_frame has to run first.
int setup_hw(OutputStream* ost, const AVFrame* frame) {
    AVCodecContext* c = ost->enc_ctx;
    if (frame && frame->hw_frames_ctx) {
        auto* fc = reinterpret_cast<AVHWFramesContext*>(frame->hw_frames_ctx->data);
        if (fc->format == c->pix_fmt) {
            for (int i = 0; const AVCodecHWConfig* cfg = avcodec_get_hw_config(c->codec, i); i++) {
                if (!(cfg->methods & AV_CODEC_HW_CONFIG_METHOD_HW_FRAMES_CTX))
                    continue;
                // A config with AV_PIX_FMT_NONE names no particular format and is accepted for
                // every one.
                if (cfg->pix_fmt != AV_PIX_FMT_NONE && cfg->pix_fmt != c->pix_fmt)
                    continue;
                // The codec context gets a reference of its own, independent of the lifetime of
                // the frame.
                c->hw_frames_ctx = av_buffer_ref(frame->hw_frames_ctx);
                if (!c->hw_frames_ctx)
                    return hw_reference_failed(ost);
                av_log(ost, AV_LOG_VERBOSE, "Using input frames context (format %s) with %s encoder.\n",
                       av_get_pix_fmt_name(c->pix_fmt), c->codec->name);
                return 0;
            }
        }
    }
    // Configs are tried in the codec's order and the first one with a matching device ends the
    // search.
    for (int i = 0; const AVCodecHWConfig* cfg = avcodec_get_hw_config(c->codec, i); i++) {
        if (!(cfg->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX))
            continue;
        HardwareDevice* dev = HardwareDevice::find_by_type(cfg->device_type);
        if (!dev)
            continue;
        av_log(ost, AV_LOG_VERBOSE, "Using device %s (type %s) with %s encoder.\n", dev->name,
               av_hwdevice_get_type_name(dev->type), c->codec->name);
        c->hw_device_ctx = av_buffer_ref(dev->device_context);
        return c->hw_device_ctx ? 0 : hw_reference_failed(ost);
    }
    // Finding no device is not an error: the encoder is then opened without hardware contexts.
    return 0;
}

int setup_from_frame(OutputStream* ost, const AVFrame* frame) {
    AVCodecContext* c = ost->enc_ctx;
    if (!frame) {
        // Audio and video cannot be configured without a frame, so a null one here is an internal
        // error of the caller.
        if (ost->type == AVMEDIA_TYPE_AUDIO || ost->type == AVMEDIA_TYPE_VIDEO)
            return AVERROR_BUG;
        return ost->type == AVMEDIA_TYPE_SUBTITLE ? setup_subtitle(ost) : 0;
    }
    const FrameTrace* trace = frame_trace_readonly(const_cast<AVFrame*>(frame));
    if (!trace)
        return AVERROR(ENOMEM);
    copy_global_side_data(c, frame);
    // Timestamps of the packets will be in this time base, since drain_packets stamps them with
    // c->time_base.
    c->time_base = frame->time_base;
    c->framerate = ost->stream->avg_frame_rate = trace->graph_frame_rate;
    if (ost->type == AVMEDIA_TYPE_VIDEO)
        return setup_video(ost, frame, trace);
    if (ost->type == AVMEDIA_TYPE_AUDIO)
        return setup_audio(ost, frame, trace);
    return 0;
}

}  // namespace

int open_encoder(void* stage, const AVFrame* frame) {
    auto* ost = static_cast<OutputStream*>(stage);
    Encoder* enc = ost->encoder;
    AVCodecContext* c = ost->enc_ctx;
    if (enc->is_open)
        return 0;
    set_encoder_tag(ost);
    int ret = setup_from_frame(ost, frame);
    if (ret < 0)
        return ret;
    if (ost->file->bitexact || ost->bitexact)
        c->flags |= AV_CODEC_FLAG_BITEXACT;
    c->flags |= AV_CODEC_FLAG_FRAME_DURATION;
    // Copying opaque data from frames to their packets is requested only where the codec declares
    // that it can do so despite reordering.
    if (c->codec->capabilities & AV_CODEC_CAP_ENCODER_REORDERED_OPAQUE)
        c->flags |= AV_CODEC_FLAG_COPY_OPAQUE;
    if ((ret = setup_hw(ost, frame)) < 0)
        return ret;

    ret = avcodec_open2(c, c->codec, nullptr);
    if (ret < 0) {
        // An experimental codec is refused for a reason other than its parameters, so the hint
        // about bit rate or size is withheld and just the code is returned.
        if (ret != AVERROR_EXPERIMENTAL)
            av_log(ost, AV_LOG_ERROR,
                   "Error while opening encoder - maybe incorrect parameters such as bit_rate, rate, width or "
                   "height.\n");
        return ret;
    }
    enc->is_open = 1;
    enc->frame_size = c->frame_size;
    // Catches values such as 128 given for 128k. Codec2 is exempt because it really runs below
    // 1000 bits/s.
    if (c->bit_rate > 0 && c->bit_rate < 1000 && c->codec_id != AV_CODEC_ID_CODEC2)
        av_log(ost, AV_LOG_WARNING, "The bitrate parameter is set too low. It takes bits/s as argument, not kbits/s\n");

    // The parameters are taken after the open, when the codec has filled in fields such as
    // extradata, and before output_stream_ready announces the stream.
    ret = avcodec_parameters_from_context(ost->initial_codec_params, c);
    if (ret < 0) {
        av_log(ost, AV_LOG_FATAL, "Error initializing the output stream codec context.\n");
        return ret;
    }
    // A valid time base already chosen for the stream is kept.
    if (ost->stream->time_base.num <= 0 || ost->stream->time_base.den <= 0)
        ost->stream->time_base = c->time_base;
    ret = output_stream_ready(ost->file, ost);
    if (ret < 0)
        return ret;
    // An AAC encoder returns its 1024 samples here, whereas codecs that accept frames of varying
    // size return 0, as does video.
    return ost->type == AVMEDIA_TYPE_AUDIO && !(c->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE)
               ? enc->frame_size
               : 0;
}

}  // namespace zv
