// Creating one output stream: its AVStream and record, the muxer stream
// node, the choice between stream copy and encoding, the options common to
// every media type, and the connection to its source.
#include <climits>
#include <cstring>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/parseutils.h>
}

#include "zvtools/zorvan/common/zorvan_input.h"
#include "zvtools/zorvan/mux/zorvan_mux_init_enc.h"
#include "zvtools/zorvan/mux/zorvan_mux_init_internal.h"
#include "zvtools/zorvan/sched/zorvan_sched.h"

namespace zv {

namespace {

// The libraries' quantiser-to-lambda factor.
constexpr int kQp2Lambda = 118;
// Both values are starting points that apply_early_queue_limits lets the user override per stream:
// a number of packets, and 52428800 bytes.
constexpr int kDefaultMaxMuxingQueueSize = 128;
constexpr int kDefaultMuxingQueueDataThreshold = 50 * 1024 * 1024;

const char* media_type_name(AVMediaType type) {
    const char* name = av_get_media_type_string(type);
    return name ? name : "unknown";
}

// Adds the library's stream and the matching record as a pair. nb_streams grows only once the
// record exists, so loops over of->streams never meet an empty slot.
int append_stream(OutputFile* of, AVMediaType type, OutputStream** post) {
    AVFormatContext* oc = of->format_context;
    AVStream* st = avformat_new_stream(oc, nullptr);
    if (!st)
        return AVERROR(ENOMEM);
    // The result goes into a separate variable first because a failed reallocation leaves the old
    // array valid, and of->streams must keep pointing to it.
    auto** streams = static_cast<OutputStream**>(av_realloc_array(of->streams, of->nb_streams + 1, sizeof(OutputStream*)));
    if (!streams)
        return AVERROR(ENOMEM);
    of->streams = streams;
    OutputStream* ost = output_stream_alloc(of, st->index, type);
    if (!ost)
        return AVERROR(ENOMEM);
    ost->stream = st;
    streams[of->nb_streams++] = ost;
    *post = ost;
    return 0;
}

// Only streams fed by packets are registered, so the scheduler's numbering can differ from the
// output file's. With video, attachment and audio as streams 0, 1 and 2, the scheduler knows 0 and
// 1, and sch_stream_idx holds {0, 2}. Each record keeps its own number in mux_sched_index.
int register_mux_stream(OutputFile* of, OutputStream* ost) {
    auto* idx = static_cast<int*>(av_realloc_array(of->sch_stream_idx, of->nb_sch_stream_idx + 1, sizeof(int)));
    if (!idx)
        return AVERROR(ENOMEM);
    of->sch_stream_idx = idx;
    of->nb_sch_stream_idx++;
    int ret = of->scheduler->add_muxer_stream(static_cast<uint32_t>(of->sched_index));
    if (ret < 0)
        return ret;
    // The array slot was reserved before the scheduler gave out its number, so the two must
    // advance in step, or the write below would hit the wrong slot.
    ZV_ASSERT_TEXT(ret == of->nb_sch_stream_idx - 1, "ret == mux->nb_sch_stream_idx - 1");
    idx[ret] = ost->index;
    ost->mux_sched_index = ret;
    return 0;
}

int apply_stream_id(const FileOptions* o, OutputStream* ost) {
    char key[16];
    snprintf(key, sizeof(key), "%d", ost->index);
    const AVDictionaryEntry* e = av_dict_get(o->streamid, key, nullptr, 0);
    if (!e)
        return 0;
    char* end = nullptr;
    // Base 0 accepts decimal, octal and hexadecimal, so \"0x101\" gives 257. Trailing characters
    // make the value invalid, as in \"12ab\".
    const long id = strtol(e->value, &end, 0);
    if (!*e->value || *end) {
        av_log(ost, AV_LOG_FATAL, "Invalid stream id: %s\n", e->value);
        return AVERROR(EINVAL);
    }
    ost->stream->id = static_cast<int>(id);
    return 0;
}

// *enc stays null for stream copy.
int choose_encoder(const OutputFile* of, FileOptions* o, OutputStream* ost, const AVCodec** enc) {
    AVFormatContext* oc = of->format_context;
    const AVMediaType type = ost->type;
    const char* name = nullptr;
    // A null name afterwards means that no codec was requested, which is not the same as \"copy\":
    // for video, audio and subtitles it leads to the format's default encoder.
    resolve_stream_string(ost, &o->codec, oc, ost->stream, &name);
    *enc = nullptr;

    if (type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_SUBTITLE) {
        if (!name) {
            const AVCodecID id = av_guess_codec(oc->oformat, nullptr, oc->url, nullptr, type);
            ost->initial_codec_params->codec_id = id;
            *enc = avcodec_find_encoder(id);
            if (!*enc) {
                av_log(ost, AV_LOG_FATAL,
                       "Automatic encoder selection failed Default encoder for format %s (codec %s) is probably "
                       "disabled. Please choose an encoder manually.\n",
                       oc->oformat->name, avcodec_get_name(id));
                return AVERROR_ENCODER_NOT_FOUND;
            }
        } else if (strcmp(name, "copy")) {
            // The codec id is taken from the encoder found, since the user names an encoder and
            // several encoders can produce the same codec.
            int ret = find_codec_by_name(ost, name, type, 1, enc);
            if (ret < 0)
                return ret;
            ost->initial_codec_params->codec_id = (*enc)->id;
        }
    } else if ((type == AVMEDIA_TYPE_DATA || type == AVMEDIA_TYPE_ATTACHMENT) && name && strcmp(name, "copy")) {
        av_log(ost, AV_LOG_FATAL, "Encoder '%s' specified, but only '-codec copy' supported for %s streams\n", name,
               media_type_name(type));
        return AVERROR(ENOSYS);
    }
    return 0;
}

void log_created(const OutputStream* ost, const InputStream* ist, OutputFilter* ofilter, int graph_index,
                 const char* graph_output) {
    std::string from;
    if (ist)
        from = str_printf("input stream %d:%d", ist->file->index, ist->index);
    else if (ofilter)
        from = str_printf("complex filtergraph %d:[%s]\n", graph_index, graph_output);
    else if (ost->type == AVMEDIA_TYPE_ATTACHMENT)
        from = "attached file";
    av_log(const_cast<OutputStream*>(ost), AV_LOG_VERBOSE, "Created %s stream from %s\n", media_type_name(ost->type),
           from.c_str());
}

// A time base set here takes precedence for copied streams: copy_frame_rate_and_time_base derives
// one only while the stream's own is not positive.
int apply_time_base(OutputFile* of, FileOptions* o, OutputStream* ost) {
    const char* text = nullptr;
    resolve_stream_string(ost, &o->time_base, of->format_context, ost->stream, &text);
    if (!text)
        return 0;
    AVRational q;
    // The sign is checked separately because av_parse_ratio also accepts zero, negative and
    // infinite ratios, none of which can serve as a time base.
    if (av_parse_ratio(&q, text, INT_MAX, 0, nullptr) < 0 || q.num <= 0 || q.den <= 0) {
        av_log(ost, AV_LOG_FATAL, "Invalid time base: %s\n", text);
        return AVERROR(EINVAL);
    }
    ost->stream->time_base = q;
    return 0;
}

void apply_frame_limit(OutputFile* of, FileOptions* o, OutputStream* ost) {
    resolve_stream_int64(ost, &o->frames, of->format_context, ost->stream, &ost->max_frames);
    if (ost->type == AVMEDIA_TYPE_VIDEO)
        return;
    // The limit has already been applied; this only warns. An empty specifier matches every
    // stream, so a -frames meant for the video also cuts audio or subtitles. One warning per
    // stream is enough, hence the break.
    for (int i = 0; i < o->frames.nb_opt; i++) {
        if (!o->frames.entries[i].specifier[0]) {
            av_log(ost, AV_LOG_WARNING, "Applying unspecific -frames to non video streams, maybe you meant -vframes ?\n");
            break;
        }
    }
}

int apply_bsf(OutputFile* of, FileOptions* o, OutputStream* ost) {
    const char* bsf = nullptr;
    resolve_stream_string(ost, &o->bsf, of->format_context, ost->stream, &bsf);
    // An empty string counts as no filter, like an absent option, and leaves bsf_ctx untouched.
    if (!bsf || !*bsf)
        return 0;
    int ret = av_bsf_list_parse_str(bsf, &ost->bsf_ctx);
    if (ret < 0)
        av_log(ost, AV_LOG_ERROR, "Error parsing bitstream filter sequence '%s': %s\n", bsf, err_str(ret).c_str());
    return ret;
}

// A number, or else up to four characters taken as a little-endian tag.
uint32_t parse_codec_tag(const char* text) {
    char* next = nullptr;
    auto tag = static_cast<uint32_t>(strtol(text, &next, 0));
    // Leftover text means the value was not a pure number, so the digits already parsed are
    // dropped. \"avc1\" becomes 0x31637661, and \"3IVD\" is read as four characters and not as 3.
    // Shorter names are padded with zero bytes, longer ones cut after four.
    if (*next) {
        uint8_t buf[4] = {0, 0, 0, 0};
        memcpy(buf, text, std::min(sizeof(buf), strlen(text)));
        tag = AV_RL32(buf);
    }
    return tag;
}

void apply_codec_tag(OutputFile* of, FileOptions* o, OutputStream* ost) {
    const char* text = nullptr;
    resolve_stream_string(ost, &o->tag, of->format_context, ost->stream, &text);
    if (!text)
        return;
    const uint32_t tag = parse_codec_tag(text);
    // The tag is stored in each place that is read later: setup_stream_copy takes it from
    // initial_codec_params for a copied stream, and an encoder has it in its own context.
    ost->stream->codecpar->codec_tag = tag;
    ost->initial_codec_params->codec_tag = tag;
    if (ost->enc_ctx)
        ost->enc_ctx->codec_tag = tag;
}

void apply_qscale(OutputFile* of, FileOptions* o, OutputStream* ost) {
    if (!ost->enc_ctx)
        return;
    // A negative start value marks the option as absent, because 0 is a valid quality. A value of
    // 2.5 is stored as 118 * 2.5 = 295.
    double q = -1;
    resolve_stream_double(ost, &o->q, of->format_context, ost->stream, &q);
    if (q >= 0) {
        ost->enc_ctx->flags |= AV_CODEC_FLAG_QSCALE;
        ost->enc_ctx->global_quality = static_cast<int>(kQp2Lambda * q);
    }
}

// The byte threshold goes where the scheduler expects bytes and the packet
// count where it expects packets: the early queue grows freely up to the
// threshold and only then is capped at the packet count.
void apply_early_queue_limits(OutputFile* of, FileOptions* o, OutputStream* ost) {
    // A stream that was never registered with the scheduler, such as an attachment, has no early
    // queue to configure.
    if (ost->mux_sched_index < 0)
        return;
    int max_packets = kDefaultMaxMuxingQueueSize;
    int data_threshold = kDefaultMuxingQueueDataThreshold;
    resolve_stream_int(ost, &o->max_muxing_queue_size, of->format_context, ost->stream, &max_packets);
    resolve_stream_int(ost, &o->muxing_queue_data_threshold, of->format_context, ost->stream, &data_threshold);
    of->scheduler->set_mux_stream_buffering(static_cast<uint32_t>(of->sched_index),
                                            static_cast<MuxStreamIdx>(ost->mux_sched_index),
                                            static_cast<size_t>(data_threshold), max_packets);
}

int apply_common_options(OutputFile* of, FileOptions* o, OutputStream* ost) {
    AVFormatContext* oc = of->format_context;
    AVStream* st = ost->stream;
    // The file-wide setting wins. Otherwise the encoder's flag decides, so the encoder options
    // must have been applied before this point; a copied stream has no such flag and gets 0.
    ost->bitexact = of->bitexact ? 1 : (ost->enc_ctx ? !!(ost->enc_ctx->flags & AV_CODEC_FLAG_BITEXACT) : 0);
    int ret = apply_time_base(of, o, ost);
    if (ret < 0)
        return ret;
    apply_frame_limit(of, o, ost);
    resolve_stream_int(ost, &o->copypriorss, oc, st, &ost->copy_prior_start);
    if ((ret = apply_bsf(of, o, ost)) < 0)
        return ret;
    apply_codec_tag(of, o, ost);
    apply_qscale(of, o, ost);
    apply_early_queue_limits(of, o, ost);
    resolve_stream_int(ost, &o->bits_per_raw_sample, oc, st, &ost->bits_per_raw_sample);
    resolve_stream_int(ost, &o->fix_sub_duration_heartbeat, oc, st, &ost->fix_sub_duration_heartbeat);
    resolve_stream_int(ost, &o->copyinkf, oc, st, &ost->copy_initial_nonkeyframes);
    // Such containers keep codec headers once, in the file header, so the encoder has to put them
    // into its extradata and not into the packets. The flag must be set before the encoder is
    // opened.
    if (ost->enc_ctx && (oc->oformat->flags & AVFMT_GLOBALHEADER))
        ost->enc_ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    return 0;
}

// Video and audio: the filter description, and for an encoded stream the
// binding to its filter (which also connects the encoder to the muxer).
// *bound tells whether that binding happened.
int apply_type_settings(OutputFile* of, FileOptions* o, OutputStream* ost, OutputFilter* ofilter,
                        const ViewSelector* vs, const EncoderOptionResult& enc_opts, bool* bound) {
    int keep_pix_fmt = 0;
    int fps_mode = FPS_MODE_AUTO;
    int ret = 0;
    *bound = false;
    switch (ost->type) {
    case AVMEDIA_TYPE_VIDEO:
        ret = apply_video_settings(of, o, ost, &keep_pix_fmt, &fps_mode);
        break;
    case AVMEDIA_TYPE_AUDIO:
        ret = apply_audio_settings(of, o, ost);
        break;
    case AVMEDIA_TYPE_SUBTITLE:
        // Subtitles have no filter, so *bound stays false and create_stream connects them to their
        // input itself.
        return apply_subtitle_settings(of, o, ost);
    default:
        return 0;
    }
    if (ret < 0)
        return ret;
    if (ost->type != AVMEDIA_TYPE_VIDEO && ost->type != AVMEDIA_TYPE_AUDIO)
        return 0;
    char* desc = nullptr;
    ret = determine_filter_description(o, of->format_context, ost, &desc);
    // The description is allocated by the callee. It is handed to the holder before the result is
    // checked, so that each return path below releases it.
    CharPtr desc_holder(desc);
    // For a copied stream the call above served only to reject filter options; there is no encoder
    // to bind.
    if (ret < 0 || !ost->enc_ctx)
        return ret;
    EncoderFilterBinding b{};
    b.ofilter = ofilter;
    b.filter_desc = desc;
    b.enc_tb = enc_opts.enc_tb;
    b.fps_mode = fps_mode;
    b.keep_pix_fmt = keep_pix_fmt;
    b.autoscale = enc_opts.autoscale;
    b.threads_given = enc_opts.threads_given;
    b.vs = vs;
    *bound = true;
    return bind_encoder_to_filter(of, o, ost, b);
}

// Needs mux_sched_index, so register_mux_stream must have run. The number returned by add_output
// depends on its second argument: it is used as a decoder index if the stream is encoded, and as a
// stream index within the demuxer if it is copied.
int connect_to_input(OutputFile* of, OutputStream* ost, InputStream* ist) {
    int ret = ist->add_output(ost, ost->enc_ctx != nullptr);
    if (ret < 0) {
        av_log(ost, AV_LOG_ERROR, "Error binding an input stream\n");
        return ret;
    }
    ost->src_sched_index = ret;
    Scheduler* sch = of->scheduler;
    const SchNodeRef mux = SchNodeRef::mux(static_cast<uint32_t>(of->sched_index),
                                           static_cast<MuxStreamIdx>(ost->mux_sched_index));
    if (ost->enc_ctx) {
        const SchNodeRef enc = SchNodeRef::enc(static_cast<uint32_t>(ost->enc_sched_index));
        // Encoded data takes two links, decoder to encoder and encoder to muxer. The second is
        // made only if the first succeeded.
        ret = sch->connect(SchNodeRef::dec(static_cast<uint32_t>(ost->src_sched_index)), enc);
        return ret < 0 ? ret : sch->connect(enc, mux);
    }
    return sch->connect(SchNodeRef::demux(static_cast<uint32_t>(ist->file->index),
                                          static_cast<DemuxStreamIdx>(ost->src_sched_index)),
                        mux);
}

// The order matters. The parameters must exist before the encoder is chosen, the encoder context
// before its options, those before the common and type-specific settings, and the copy setup comes
// last because it reads what the settings stored. Any error ends the sequence at once.
int create_stream(OutputFile* of, FileOptions* o, OutputStream* ost, InputStream* ist, OutputFilter* ofilter,
                  const ViewSelector* vs) {
    AVFormatContext* oc = of->format_context;
    int ret = 0;
    // A stream with neither source, such as an attachment, gets no muxer node, since no packets
    // will arrive for it through the scheduler.
    if ((ist || ofilter) && (ret = register_mux_stream(of, ost)) < 0)
        return ret;
    if ((ret = apply_stream_id(o, ost)) < 0)
        return ret;

    // choose_encoder writes the codec id into this structure and apply_codec_tag the tag, so it
    // has to be allocated before either runs.
    ost->initial_codec_params = avcodec_parameters_alloc();
    if (!ost->initial_codec_params)
        return AVERROR(ENOMEM);
    // Stays null for graph-fed streams and attachments. The filter, subtitle and copy settings
    // below read the source from here and not from a parameter.
    ost->input_stream = ist;
    ost->initial_codec_params->codec_type = ost->type;
    ost->stream->codecpar->codec_type = ost->type;

    const AVCodec* enc = nullptr;
    ret = choose_encoder(of, o, ost, &enc);
    if (ret < 0) {
        av_log(ost, AV_LOG_FATAL, "Error selecting an encoder\n");
        return ret;
    }
    if (enc) {
        if ((ret = create_stream_encoder(of, ost, enc)) < 0)
            return ret;
    } else if (ofilter) {
        // Graph output consists of raw frames, which cannot be written without an encoder.
        av_log(ost, AV_LOG_ERROR,
               "Streamcopy requested for output stream fed from a complex filtergraph. Filtering and streamcopy "
               "cannot be used together.\n");
        return AVERROR(EINVAL);
    } else {
        av_strlcat(ost->log_name, "/copy", sizeof(ost->log_name));
    }
    log_created(ost, ist, ofilter, -1, "");

    ost->packet = av_packet_alloc();
    if (!ost->packet)
        return AVERROR(ENOMEM);

    // An encoder takes its options now; a copied stream's options only
    // shape its codec parameters.
    Dict codec_opts;
    EncoderOptionResult enc_opts;
    if (enc)
        ret = apply_encoder_options(of, o, ost, &enc_opts);
    else
        ret = codec_options_for_stream(o->group->codec_options, AV_CODEC_ID_NONE, oc, ost->stream, nullptr,
                                       codec_opts.addr(), nullptr);
    if (ret < 0)
        return ret;

    if ((ret = apply_common_options(of, o, ost)) < 0)
        return ret;
    bool bound = false;
    if ((ret = apply_type_settings(of, o, ost, ofilter, vs, enc_opts, &bound)) < 0)
        return ret;
    // This covers copied streams and encoded subtitles. Video and audio with an encoder were bound
    // to their filter already, and connecting them again would give the encoder a second source.
    if (!bound && ist && (ret = connect_to_input(of, ost, ist)) < 0)
        return ret;

    if (ist) {
        // Runs after apply_common_options on purpose: a user tag, time base or start setting has
        // to be in place when the copied parameters are worked out.
        if (!ost->enc_ctx && (ret = setup_stream_copy(of, ost, codec_opts.addr())) < 0)
            return ret;
        // The duration is stored with the input's time base, as the number means nothing without
        // it. An unknown or zero duration leaves both fields alone.
        if (ist->stream->duration > 0) {
            ost->stream_duration = ist->stream->duration;
            ost->stream_duration_tb = ist->stream->time_base;
        }
    }
    return 0;
}

}  // namespace

// The record joins of->streams before it is fully set up. If a later step fails it stays there
// half built, and *post is not written. Callers with no use for the new stream may pass null for
// post.
int add_output_stream(OutputFile* of, FileOptions* o, AVMediaType type, InputStream* ist, OutputFilter* ofilter,
                      const ViewSelector* vs, OutputStream** post) {
    OutputStream* ost = nullptr;
    int ret = append_stream(of, type, &ost);
    if (ret < 0)
        return ret;
    ret = create_stream(of, o, ost, ist, ofilter, vs);
    if (ret < 0)
        return ret;
    if (post)
        *post = ost;
    return 0;
}

}  // namespace zv
