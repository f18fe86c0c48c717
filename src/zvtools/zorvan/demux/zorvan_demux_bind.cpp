// Marking input streams as used: by an output stream (stream copy or
// decoding) and by a filter-graph input. The first use registers the stream
// with the demuxer node; the first decoding use creates its decoder.
#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/intreadwrite.h>
}

#include "zvtools/zorvan/common/zorvan_state.h"
#include "zvtools/zorvan/dec/zorvan_dec.h"
#include "zvtools/zorvan/demux/zorvan_demux_internal.h"

namespace zv {

namespace {

int decoder_flags(const InputStream* ist) {
    const InputFile* f = ist->file;
    const AVFormatContext* ic = f->format_context;
    int flags = 0;
    if (ist->fix_sub_duration)
        flags |= DEC_MODE_FIX_SUB_DURATION;
    // Formats flagged AVFMT_NOTIMESTAMPS carry no timestamps, so theirs count as unreliable unless
    // the wall clock supplies them.
    if ((ic->iformat->flags & AVFMT_NOTIMESTAMPS) && !ic->use_wallclock_as_timestamps)
        flags |= DEC_MODE_UNRELIABLE_TS;
    // A zero numerator is the default and means that no rate was forced.
    if (ist->framerate.num)
        flags |= DEC_MODE_FORCED_RATE;
    // Zero is a real choice here; unset is -1, hence the comparison instead of a truth test.
    if (ist->top_field_first >= 0)
        flags |= DEC_MODE_SET_TOP_FIELD;
    // A looping input needs to know where its audio ended in order to work out the shift of the
    // next pass.
    if (ist->codec_params->codec_type == AVMEDIA_TYPE_AUDIO && f->loop_count)
        flags |= DEC_MODE_REPORT_END_TS;
    if (f->bitexact)
        flags |= DEC_MODE_BITEXACT;
    return flags;
}

// Runs once for a stream, from enable_stream on its first decoding use. The stream must already
// have its scheduler index and its decoding_for bit, since both are read here.
int create_decoder(InputStream* ist) {
    InputFile* f = ist->file;
    if (ist->codec_params->codec_id == AV_CODEC_ID_DVB_SUBTITLE && (ist->decoding_for & DECODING_FOR_STREAM)) {
        // AV_DICT_DONT_OVERWRITE keeps a compute_edt value that the user has set.
        av_dict_set(&ist->decoder_options, "compute_edt", "1", AV_DICT_DONT_OVERWRITE);
        if (ist->decoding_for & DECODING_FOR_GRAPH)
            av_log(ist, AV_LOG_WARNING,
                   "Warning using DVB subtitles for filtering and output at the same time is not fully supported, "
                   "also see -compute_edt [0|1]\n");
    }
    // Handed to dec_open below and kept with the stream; fill_fallback_params later copies from it
    // for filter inputs.
    ist->decoder_param_frame = av_frame_alloc();
    if (!ist->decoder_param_frame)
        return AVERROR(ENOMEM);
    // The name, such as "0:1", lives in this local buffer, so p.name is valid only until this
    // function returns.
    char name[16];
    snprintf(name, sizeof(name), "%d:%d", f->index, ist->index);
    DecoderParams p;
    p.flags = decoder_flags(ist);
    p.name = name;
    p.log_owner = ist;
    p.codec = ist->decoder_codec;
    p.codec_params = ist->codec_params;
    p.hwaccel_mode = ist->hwaccel_mode;
    p.hwaccel_type = ist->hwaccel_type;
    p.hwaccel_device = ist->hwaccel_device;
    p.hwaccel_output_format = ist->hwaccel_output_format;
    // A forced rate goes first, then the container's average rate.
    p.framerate = ist->framerate.num ? ist->framerate : ist->stream->avg_frame_rate;
    p.time_base = ist->stream->time_base;
    p.packet_home = f->buffer_return;
    // A result of zero or more is the decoder's index in the scheduler, which the connection below
    // needs.
    int ret = dec_open(&ist->decoder, f->scheduler, &ist->decoder_options, &p, ist->decoder_param_frame);
    if (ret < 0)
        return ret;
    ist->decoder_index = ret;
    ret = f->scheduler->connect(SchNodeRef::demux(f->index, DemuxStreamIdx(ist->sched_stream_index)),
                                SchNodeRef::dec(ist->decoder_index));
    if (ret < 0)
        return ret;
    if (ist->codec_params->codec_type == AVMEDIA_TYPE_AUDIO)
        f->has_audio_decoder = true;
    return 0;
}

// decode: 0 for stream copy, else the DECODING_FOR_* bit.
int enable_stream(InputStream* ist, int decode, const ViewSelector* vs, SchNodeRef* src) {
    InputFile* f = ist->file;
    // Both refusals come before any state changes, so a rejected request neither registers nor
    // counts the stream.
    if (ist->user_discard == AVDISCARD_ALL) {
        av_log(ist, AV_LOG_ERROR, "Cannot %s a disabled input stream\n", decode ? "decode" : "streamcopy");
        return AVERROR(EINVAL);
    }
    if (decode && !ist->decoder_codec) {
        av_log(ist, AV_LOG_ERROR, "Decoding requested, but no decoder found for: %s\n",
               avcodec_get_name(ist->codec_params->codec_id));
        return AVERROR(EINVAL);
    }
    // A negative index means not registered yet. Later uses skip this step and share the same
    // scheduler stream.
    if (ist->sched_stream_index < 0) {
        int ret = f->scheduler->add_demuxer_stream(f->index);
        if (ret < 0)
            return ret;
        ist->sched_stream_index = ret;
    }
    // The flag keeps a stream with several outputs or filters from being counted more than once in
    // the file's total.
    if (!ist->in_use) {
        ist->in_use = true;
        f->used_stream_count++;
    }
    ist->stream->discard = ist->user_discard;
    // Has to be worked out before the bit is set below; afterwards decoding_for is nonzero and the
    // decoder would never be created.
    const bool first_decode = decode && !ist->decoding_for;
    if (decode)
        ist->decoding_for |= decode;
    else
        ist->copy_requested = true;
    if (first_decode) {
        int ret = create_decoder(ist);
        if (ret < 0)
            return ret;
    }
    // Stream copy takes packets straight from the demuxer node, even if the stream is also being
    // decoded.
    if (!decode) {
        *src = SchNodeRef::demux(f->index, DemuxStreamIdx(ist->sched_stream_index));
        return 0;
    }
    // For video the decoder chooses the output that serves the requested view, with VIEW_NONE
    // standing in when the caller names none. Other types use decoder output 0.
    if (ist->codec_params->codec_type == AVMEDIA_TYPE_VIDEO) {
        const ViewSelector none{VIEW_NONE, 0};
        return dec_request_view(ist->decoder, vs ? vs : &none, src);
    }
    *src = SchNodeRef::dec(ist->decoder_index, 0);
    return 0;
}

// The largest frame size over the video streams of the file, for a subtitle
// stream that declares none.
void subtitle_canvas(const InputStream* ist, int* w, int* h) {
    *w = ist->codec_params->width;
    *h = ist->codec_params->height;
    // Width and height are maximised separately, so videos of 1920x800 and 1440x1080 give a canvas
    // of 1920x1080, which need not be the size of any one of them.
    if (!*w || !*h) {
        for (const InputStream* other : ist->file->streams) {
            if (other->codec_params && other->codec_params->codec_type == AVMEDIA_TYPE_VIDEO) {
                *w = std::max(*w, other->codec_params->width);
                *h = std::max(*h, other->codec_params->height);
            }
        }
    }
    // Reached when no video supplied the missing dimension; 720x576 is then the minimum.
    if (!*w || !*h) {
        *w = std::max(*w, 720);
        *h = std::max(*h, 576);
    }
}

void container_cropping(const InputStream* ist, InputFilterSettings* opts) {
    const AVCodecParameters* par = ist->codec_params;
    const AVPacketSideData* sd =
        av_packet_side_data_get(par->coded_side_data, par->nb_coded_side_data, AV_PKT_DATA_FRAME_CROPPING);
    // The side data holds four 32-bit little-endian values, so fewer than 16 bytes cannot be read.
    if (!sd || sd->size < 16)
        return;
    opts->crop_top = AV_RL32(sd->data + 0);
    opts->crop_bottom = AV_RL32(sd->data + 4);
    opts->crop_left = AV_RL32(sd->data + 8);
    opts->crop_right = AV_RL32(sd->data + 12);
    // The four values are stored either way; the flag alone tells whether they are to be applied.
    // It needs a cropping mode that includes the container's values and at least one nonzero edge.
    const bool wanted = ist->apply_cropping == CROP_ALL || ist->apply_cropping == CROP_CONTAINER;
    if (wanted && (opts->crop_top | opts->crop_bottom | opts->crop_left | opts->crop_right))
        opts->flags |= IFILTER_FLAG_CONTAINER_CROP;
}

// Does nothing and reports success when either frame is absent.
int fill_fallback_params(const InputStream* ist, AVFrame* fb) {
    const AVFrame* src = ist->decoder_param_frame;
    if (!fb || !src)
        return 0;
    int ret = av_frame_copy_props(fb, src);
    if (ret < 0)
        return ret;
    // av_frame_copy_props copies metadata but not the format, size or channel layout, so these are
    // carried over separately.
    fb->format = src->format;
    fb->width = src->width;
    fb->height = src->height;
    return av_channel_layout_copy(&fb->ch_layout, &src->ch_layout);
}

// AV_NOPTS_VALUE means that nothing is cut at the start, either because no start was asked for or
// because accurate seeking is off.
int64_t trim_begin(const InputFile* f) {
    if (f->start_time == AV_NOPTS_VALUE || !f->accurate_seek)
        return AV_NOPTS_VALUE;
    const TranscoderSettings& s = transcoder.settings;
    // Without copyts the file's shift has already moved the wanted start to zero.
    if (!s.copyts)
        return 0;
    int64_t begin = f->start_time;
    const int64_t container_start = f->format_context->start_time;
    // Mirrors the base chosen in setup_timing. With -ss 5 and a container start of 1.4, trimming
    // begins at 6.4 seconds, or at 5 when start_at_zero has removed the container's start.
    if (!s.start_at_zero && container_start != AV_NOPTS_VALUE)
        begin += container_start;
    return begin;
}

}  // namespace

int InputStream::add_output(OutputStream* ost, bool has_encoder) {
    SchNodeRef src;
    int ret = enable_stream(this, has_encoder ? DECODING_FOR_STREAM : 0, nullptr, &src);
    if (ret < 0)
        return ret;
    outputs.push_back(ost);
    // The index is that of a decoder when encoding and of a demuxer stream when copying, so the
    // caller must read it according to has_encoder.
    return has_encoder ? decoder_index : sched_stream_index;
}

int InputStream::add_filter_input(InputFilter* ifilter, bool simple, const ViewSelector* vs,
                                  InputFilterSettings* opts, SchNodeRef* src) {
    int ret = enable_stream(this, simple ? DECODING_FOR_STREAM : DECODING_FOR_GRAPH, vs, src);
    if (ret < 0)
        return ret;
    // The filter is recorded before the steps below, so it stays in the list even if one of them
    // fails.
    filters.push_back(ifilter);

    const AVMediaType type = codec_params->codec_type;
    if (type == AVMEDIA_TYPE_SUBTITLE) {
        subtitle_canvas(this, &opts->canvas_width, &opts->canvas_height);
        // One heartbeat packet serves the whole file; the first subtitle filter allocates it and
        // InputFile::close frees it.
        if (!file->heartbeat_packet && !(file->heartbeat_packet = av_packet_alloc()))
            return AVERROR(ENOMEM);
        needs_sub_heartbeat = true;
    }
    if (type == AVMEDIA_TYPE_VIDEO) {
        if (framerate.num) {
            opts->framerate = framerate;
            opts->flags |= IFILTER_FLAG_FORCED_RATE;
        } else {
            // With no forced rate the guess fills the field but leaves the flag unset, so the two
            // cases can be told apart.
            opts->framerate = av_guess_frame_rate(file->format_context, stream, nullptr);
        }
        container_cropping(this, opts);
    }
    if ((ret = fill_fallback_params(this, opts->fallback_params)) < 0)
        return ret;
    opts->trim_begin_us = trim_begin(file);
    opts->trim_length_us = file->duration_limit;
    // The string is allocated with av_asprintf and handed over in opts; no pointer to it is kept
    // here.
    opts->name = av_asprintf("%d:%d", file->index, index);
    if (!opts->name)
        return AVERROR(ENOMEM);
    if (autorotate)
        opts->flags |= IFILTER_FLAG_AUTO_ROTATE;
    // The default of -1 is nonzero, so an unset option counts as on and only an explicit 0 turns
    // it off.
    if (reinit_filter)
        opts->flags |= IFILTER_FLAG_REINIT_ON_CHANGE;
    return 0;
}

}  // namespace zv
