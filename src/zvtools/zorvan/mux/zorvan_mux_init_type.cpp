// Settings that depend on the media type, the filter description of a
// stream, and the parameters of a stream-copied stream.
#include <cstring>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
}

#include "zvtools/zorvan/common/zorvan_input.h"
#include "zvtools/zorvan/mux/zorvan_mux_init_enc.h"
#include "zvtools/zorvan/mux/zorvan_mux_init_internal.h"

namespace zv {

namespace {

// Returns null if no option applies to the stream, which the callers use as the test for \"not
// given\".
const char* resolved_string(OutputFile* of, const SpecifierOptionList* sol, OutputStream* ost) {
    const char* s = nullptr;
    resolve_stream_string(ost, sol, of->format_context, ost->stream, &s);
    return s;
}

}  // namespace

// ---------------------------------------------------------------- video

int apply_video_settings(OutputFile* of, FileOptions* o, OutputStream* ost, int* keep_pix_fmt, int* fps_mode) {
    *keep_pix_fmt = 0;
    *fps_mode = transcoder.settings.global_fps_mode;

    // Frame rate and aspect ratio are handled before the encoder check because copied streams use
    // them too: copy_frame_rate_and_time_base and copy_video_geometry read the stored values.
    const char* rate = resolved_string(of, &o->r, ost);
    if (rate && av_parse_video_rate(&ost->frame_rate, rate) < 0) {
        av_log(ost, AV_LOG_FATAL, "Invalid framerate value: %s\n", rate);
        return AVERROR(EINVAL);
    }
    const char* max_rate = resolved_string(of, &o->fpsmax, ost);
    if (max_rate && av_parse_video_rate(&ost->max_frame_rate, max_rate) < 0) {
        av_log(ost, AV_LOG_FATAL, "Invalid maximum framerate value: %s\n", max_rate);
        return AVERROR(EINVAL);
    }
    // One option fixes the rate and the other only caps it, so the pair is refused even if both
    // values are valid.
    if (rate && max_rate) {
        av_log(ost, AV_LOG_ERROR, "Only one of -fpsmax and -r can be set for a stream.\n");
        return AVERROR(EINVAL);
    }
    const char* aspect = resolved_string(of, &o->aspect, ost);
    if (aspect) {
        AVRational q;
        // The ratio is held to terms of at most 255, so \"16:9\" is stored as 16/9. Zero and
        // negative results get through the parser and are rejected here.
        if (av_parse_ratio(&q, aspect, 255, 0, nullptr) < 0 || q.num <= 0 || q.den <= 0) {
            av_log(ost, AV_LOG_FATAL, "Invalid aspect ratio: %s\n", aspect);
            return AVERROR(EINVAL);
        }
        ost->frame_aspect_ratio = q;
    }
    if (!ost->enc_ctx)
        return 0;
    return apply_video_encoder_settings(of, o, ost, keep_pix_fmt, fps_mode);
}

// ---------------------------------------------------------------- audio

int apply_audio_settings(OutputFile* of, FileOptions* o, OutputStream* ost) {
    AVCodecContext* enc = ost->enc_ctx;
    if (!enc)
        return 0;
    int channels = 0;
    resolve_stream_int(ost, &o->ac, of->format_context, ost->stream, &channels);
    // Only a count is known at this point, so the layout is marked as unspecified. The old layout
    // is released first, as it may own a channel map.
    if (channels) {
        av_channel_layout_uninit(&enc->ch_layout);
        enc->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
        enc->ch_layout.nb_channels = channels;
    }
    // A named layout comes second and therefore replaces the one made from the channel count, even
    // if the two disagree.
    if (const char* layout = resolved_string(of, &o->channel_layout, ost)) {
        av_channel_layout_uninit(&enc->ch_layout);
        if (av_channel_layout_from_string(&enc->ch_layout, layout) < 0) {
            av_log(ost, AV_LOG_FATAL, "Unknown channel layout: %s\n", layout);
            return AVERROR(EINVAL);
        }
    }
    if (const char* fmt = resolved_string(of, &o->sample_fmt, ost)) {
        enc->sample_fmt = av_get_sample_fmt(fmt);
        if (enc->sample_fmt == AV_SAMPLE_FMT_NONE) {
            av_log(ost, AV_LOG_FATAL, "Invalid sample format '%s'\n", fmt);
            return AVERROR(EINVAL);
        }
    }
    resolve_stream_int(ost, &o->ar, of->format_context, ost->stream, &enc->sample_rate);
    if (const char* apad = resolved_string(of, &o->apad, ost)) {
        // The stream owns its copy of the string, so an earlier one is freed before it is
        // replaced.
        av_freep(&ost->apad);
        ost->apad = av_strdup(apad);
        if (!ost->apad)
            return AVERROR(ENOMEM);
    }
    return 0;
}

// ------------------------------------------------------------- subtitle

int apply_subtitle_settings(OutputFile* of, FileOptions* o, OutputStream* ost) {
    AVCodecContext* enc = ost->enc_ctx;
    if (!enc)
        return 0;
    if (const char* size = resolved_string(of, &o->s, ost)) {
        int ret = av_parse_video_size(&enc->width, &enc->height, size);
        if (ret < 0) {
            av_log(ost, AV_LOG_FATAL, "Invalid frame size: %s.\n", size);
            return ret;
        }
    }
    // A stream without an input has no descriptor. Its property mask is then 0, and the check
    // below lets it through.
    const InputStream* ist = ost->input_stream;
    const AVCodecDescriptor* in_desc = ist ? ist->codec_descriptor : nullptr;
    const AVCodecDescriptor* out_desc = avcodec_descriptor_get(enc->codec_id);
    constexpr int kSubProps = AV_CODEC_PROP_TEXT_SUB | AV_CODEC_PROP_BITMAP_SUB;
    const int in_props = in_desc ? in_desc->props & kSubProps : 0;
    const int out_props = out_desc ? out_desc->props & kSubProps : 0;
    // Only a clear mismatch is refused, such as text input with a bitmap encoder. If either side
    // has neither property, nothing can be said about the pair and the encoder is left to cope.
    if (in_props && out_props && in_props != out_props) {
        av_log(ost, AV_LOG_ERROR,
               "Subtitle encoding currently only possible from text to text or bitmap to bitmap\n");
        return AVERROR(EINVAL);
    }
    return 0;
}

// ---------------------------------------------------- filter description

int determine_filter_description(FileOptions* o, AVFormatContext* fc, OutputStream* ost, char** desc) {
    *desc = nullptr;
    // Both options are looked up even when neither can be used, so that a copied or graph-fed
    // stream reports the conflict and does not silently ignore the filter. If both are set in
    // those cases, the message names -filter.
    const char* filter = nullptr;
    const char* script = nullptr;
    resolve_stream_string(ost, &o->filter, fc, ost->stream, &filter);
    resolve_stream_string(ost, &o->filter_script, fc, ost->stream, &script);
    const char* kind = filter ? "Filtergraph" : "Filtergraph script";
    const char* given = filter ? filter : script;

    if (!ost->enc_ctx) {
        if (given) {
            av_log(ost, AV_LOG_ERROR,
                   "%s '%s' was specified, but codec copy was selected. Filtering and streamcopy cannot be used "
                   "together.\n",
                   kind, given);
            return AVERROR(ENOSYS);
        }
        // No description and no error: *desc stays null, and apply_type_settings stops there for a
        // copied stream.
        return 0;
    }
    if (!ost->input_stream) {
        if (given) {
            av_log(ost, AV_LOG_ERROR,
                   "%s '%s' was specified for a stream fed from a complex filtergraph. Simple and complex filtering "
                   "cannot be used together for the same stream.\n",
                   kind, given);
            return AVERROR(EINVAL);
        }
        // The complex graph already does the filtering, so the encoder is bound with a null
        // description.
        return 0;
    }
    if (filter && script) {
        av_log(ost, AV_LOG_ERROR, "Both -filter and -filter_script set\n");
        return AVERROR(EINVAL);
    }
    // The caller owns the resulting string in either case. Without any option a pass-through
    // filter is used, \"null\" for video and \"anull\" for audio, so that each simply encoded
    // stream still runs through a graph.
    if (script)
        *desc = read_file_to_string(script);
    else
        *desc = av_strdup(filter ? filter : ost->type == AVMEDIA_TYPE_VIDEO ? "null" : "anull");
    return *desc ? 0 : AVERROR(ENOMEM);
}

// ------------------------------------------------------------ stream copy

namespace {

// Sends the input's parameters through a temporary codec context, because the user's codec options
// can be applied to a context but not to plain parameters. Options that are recognised leave the
// dictionary; the rest remain in it for the caller.
int copy_reference_params(OutputStream* ost, AVDictionary** codec_opts) {
    CodecContextPtr ctx(avcodec_alloc_context3(nullptr));
    if (!ctx)
        return AVERROR(ENOMEM);
    int ret = avcodec_parameters_to_context(ctx.get(), ost->input_stream->codec_params);
    if (ret >= 0)
        ret = av_opt_set_dict(ctx.get(), codec_opts);
    if (ret < 0) {
        av_log(ost, AV_LOG_FATAL, "Error setting up codec context options.\n");
        return ret;
    }
    // This overwrites the whole target, including a tag stored there earlier, which is why
    // setup_stream_copy saves the tag beforehand.
    ret = avcodec_parameters_from_context(ost->initial_codec_params, ctx.get());
    if (ret < 0)
        av_log(ost, AV_LOG_FATAL, "Error getting reference codec parameters.\n");
    return ret;
}

// The input's tag survives unless the output format maps it to another
// codec while knowing a tag of its own for this one.
uint32_t choose_copy_tag(const AVOutputFormat* fmt, const AVCodecParameters* par, uint32_t user_tag) {
    if (user_tag)
        return user_tag;
    unsigned tag = 0;
    // The input's tag is kept in three cases: the format has no tag table, the table maps the tag
    // to this same codec, or the table has no entry for the codec and so offers nothing better.
    if (!fmt->codec_tag || av_codec_get_id(fmt->codec_tag, par->codec_tag) == par->codec_id ||
        !av_codec_get_tag2(fmt->codec_tag, par->codec_id, &tag))
        return par->codec_tag;
    // With a zero tag the muxer picks its own from the table when it writes the header.
    return 0;
}

void copy_frame_rate_and_time_base(OutputStream* ost) {
    const InputStream* ist = ost->input_stream;
    AVStream* st = ost->stream;
    // The user's rate comes first, then the one forced on the input, and last the average rate of
    // the input stream. That last one is only passed on as information and does not shape the time
    // base below.
    AVRational fr = ost->frame_rate;
    if (!fr.num)
        fr = ist->framerate;
    st->avg_frame_rate = fr.num ? fr : ist->stream->avg_frame_rate;
    // A time base from apply_time_base is kept. Otherwise a known rate is inverted, 30000/1001
    // giving 1001/30000. Adding 0/1 leaves the input's time base equal in value but reduces the
    // fraction, so 2/180000 becomes 1/90000.
    if (st->time_base.num <= 0 || st->time_base.den <= 0)
        st->time_base = fr.num ? av_inv_q(fr) : av_add_q(ist->stream->time_base, AVRational{0, 1});
}

void set_copy_start(const OutputFile* of, OutputStream* ost) {
    // A nonzero value means that packets before the start are wanted, so no start point is worked
    // out.
    if (ost->copy_prior_start != 0)
        return;
    const InputFile* ifile = ost->input_stream->file;
    ost->copy_start_us = of->start_time == AV_NOPTS_VALUE ? 0 : of->start_time;
    // With copied timestamps the input does not begin at 0, so its own start counts as well and
    // the later one wins. With no output start time, an input start of 5000000 and no shift,
    // copying begins at 5000000 microseconds.
    if (transcoder.settings.copyts && ifile->start_time != AV_NOPTS_VALUE)
        ost->copy_start_us = std::max(ost->copy_start_us, ifile->start_time + ifile->timestamp_shift);
}

int copy_coded_side_data(OutputStream* ost) {
    const AVCodecParameters* in = ost->input_stream->stream->codecpar;
    AVCodecParameters* out = ost->stream->codecpar;
    for (int i = 0; i < in->nb_coded_side_data; i++) {
        const AVPacketSideData& src = in->coded_side_data[i];
        // The new entry and its buffer belong to the output's parameters, so the bytes are copied
        // and nothing is shared with the input, which may be closed independently.
        AVPacketSideData* dst =
            av_packet_side_data_new(&out->coded_side_data, &out->nb_coded_side_data, src.type, src.size, 0);
        if (!dst)
            return AVERROR(ENOMEM);
        memcpy(dst->data, src.data, src.size);
    }
    return 0;
}

void copy_video_geometry(OutputStream* ost) {
    AVCodecParameters* par = ost->initial_codec_params;
    const AVStream* in = ost->input_stream->stream;
    AVRational sar;
    if (ost->frame_aspect_ratio.num) {
        // Turns the display ratio the user gave into a pixel ratio: 16:9 at 720x576 gives 16/9 *
        // 576/720 = 64/45. The size comes from the reference parameters, so these must be filled
        // in already.
        sar = av_mul_q(ost->frame_aspect_ratio, AVRational{par->height, par->width});
        av_log(ost, AV_LOG_WARNING, "Overriding aspect ratio with stream copy may produce invalid files\n");
    } else {
        sar = in->sample_aspect_ratio.num ? in->sample_aspect_ratio : par->sample_aspect_ratio;
    }
    // Container and codec parameters both carry the ratio and are set together so that they cannot
    // contradict each other.
    par->sample_aspect_ratio = sar;
    ost->stream->sample_aspect_ratio = sar;
    ost->stream->r_frame_rate = in->r_frame_rate;
}

// Block alignments that only describe the input's packetisation would make
// the output claim a fixed block size its packets do not have.
void fix_audio_block_align(AVCodecParameters* par) {
    const int ba = par->block_align;
    // 576 and 1152 are the sample counts of an MP3 frame, not byte sizes. Any other MP3 value is
    // kept, while AC-3 is cleared in every case.
    if (par->codec_id == AV_CODEC_ID_AC3 ||
        (par->codec_id == AV_CODEC_ID_MP3 && (ba == 1 || ba == 576 || ba == 1152)))
        par->block_align = 0;
}

}  // namespace

// Expects input_stream to be set and the common options to be applied. The reference parameters
// are filled in first because the tag, the geometry and the block alignment are all worked out
// from them.
int setup_stream_copy(OutputFile* of, OutputStream* ost, AVDictionary** codec_opts) {
    const uint32_t user_tag = ost->initial_codec_params->codec_tag;  // from -tag, 0 otherwise
    int ret = copy_reference_params(ost, codec_opts);
    if (ret < 0)
        return ret;
    AVCodecParameters* par = ost->initial_codec_params;
    // At this point par holds the input's tag again, so the user's choice has to be passed in
    // separately.
    par->codec_tag = choose_copy_tag(of->format_context->oformat, par, user_tag);

    copy_frame_rate_and_time_base(ost);
    set_copy_start(of, ost);
    if ((ret = copy_coded_side_data(ost)) < 0)
        return ret;
    if (ost->type == AVMEDIA_TYPE_VIDEO)
        copy_video_geometry(ost);
    else if (ost->type == AVMEDIA_TYPE_AUDIO)
        fix_audio_block_align(par);
    return 0;
}

}  // namespace zv
