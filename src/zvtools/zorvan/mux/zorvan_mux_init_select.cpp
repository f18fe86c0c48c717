// Which input streams an output file gets: the explicit -map entries, or
// the automatic choice of one video, one audio, every matching data and one
// subtitle stream.
#include "zvtools/zorvan/common/zorvan_input.h"
#include "zvtools/zorvan/mux/zorvan_mux_init_internal.h"

namespace zv {

namespace {

// map_manual treats a true result as a quiet skip, not an error. Attachments and streams of
// unknown type have no switch here, so they are never reported as disabled.
bool type_disabled(const FileOptions* o, AVMediaType type) {
    switch (type) {
    case AVMEDIA_TYPE_VIDEO:
        return o->vn;
    case AVMEDIA_TYPE_AUDIO:
        return o->an;
    case AVMEDIA_TYPE_SUBTITLE:
        return o->sn;
    case AVMEDIA_TYPE_DATA:
        return o->dn;
    default:
        return false;
    }
}

AVMediaType stream_type(const InputStream* ist) { return ist->stream->codecpar->codec_type; }

// Streams the user switched off entirely are never chosen automatically.
bool selectable(const InputStream* ist, AVMediaType type) {
    return ist->user_discard != AVDISCARD_ALL && stream_type(ist) == type;
}

// The URL is passed along with the format because for some muxers, image2 for one, av_guess_codec
// derives the codec from the file name. When this is false, select_video and select_audio return
// 0: a format without such a codec is no failure.
bool format_has_codec(const OutputFile* of, AVMediaType type) {
    const AVFormatContext* oc = of->format_context;
    return av_guess_codec(oc->oformat, nullptr, oc->url, nullptr, type) != AV_CODEC_ID_NONE;
}

// The map entry does not say what the label carries, so the media type comes back from the lookup.
// The stream is created with a null input stream, and determine_filter_description later relies on
// that to tell graph-fed streams from ordinary ones.
int map_graph_output(OutputFile* of, FileOptions* o, const MapEntry* map) {
    int graph_index = -1;
    AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
    OutputFilter* ofilter = find_graph_output_by_label(map->link_label, &graph_index, &type);
    if (!ofilter) {
        av_log(of, AV_LOG_FATAL,
               "Output with label '%s' does not exist in any defined filter graph, or was already used elsewhere.\n",
               map->link_label);
        return AVERROR(EINVAL);
    }
    av_log(of, AV_LOG_VERBOSE, "Creating output stream from an explicitly mapped complex filtergraph %d, output [%s]\n",
           graph_index, map->link_label);
    return add_output_stream(of, o, type, nullptr, ofilter, nullptr, nullptr);
}

// Best stream of one input file for a video output, with its score.
InputStream* best_video_of_file(const InputFile* ifile, bool apic_only, int64_t* file_score) {
    InputStream* best = nullptr;
    int64_t best_score = 0;
    for (InputStream* ist : ifile->streams) {
        if (!selectable(ist, AVMEDIA_TYPE_VIDEO))
            continue;
        const AVStream* st = ist->stream;
        const bool pic = st->disposition & AV_DISPOSITION_ATTACHED_PIC;
        if (apic_only && !pic)
            continue;
        // Received packets outweigh everything else, then the default flag competes with the
        // picture area. A default 1280x720 stream scores 921600 + 5000000 = 5921600 and beats a
        // plain 1920x1080 one with 2073600, but loses to a plain 7680x4320 one with 33177600. The
        // cast makes the area a 64-bit product.
        int64_t score = static_cast<int64_t>(ist->codec_params->width) * ist->codec_params->height +
                        100000000 * !!(st->event_flags & AVSTREAM_EVENT_FLAG_NEW_PACKETS) +
                        5000000 * !!(st->disposition & AV_DISPOSITION_DEFAULT);
        // Cover art gets the lowest score that can still win, so it is taken only if the file has
        // no real video with a positive score. Its default flag is not subtracted below, as none
        // was counted in the 1.
        if (!apic_only && pic)
            score = 1;
        // The strict comparison keeps the earlier stream on a tie. A stream scoring 0, with no
        // known size and neither flag, is never chosen.
        if (score > best_score) {
            best_score = score;
            best = ist;
        }
    }
    // Across files the default flag does not count.
    if (best && (apic_only || !(best->stream->disposition & AV_DISPOSITION_ATTACHED_PIC)))
        best_score -= 5000000 * !!(best->stream->disposition & AV_DISPOSITION_DEFAULT);
    *file_score = best_score;
    return best;
}

// Works like the video choice, with the channel count in place of the picture area. Within a file
// a default stereo stream (5000002) beats a plain 5.1 one (6), but the score handed back is 2, so
// a plain 5.1 stream of another file wins over it.
InputStream* best_audio_of_file(const InputFile* ifile, int* file_score) {
    InputStream* best = nullptr;
    int best_score = 0;
    for (InputStream* ist : ifile->streams) {
        if (!selectable(ist, AVMEDIA_TYPE_AUDIO))
            continue;
        const AVStream* st = ist->stream;
        const int score = ist->codec_params->ch_layout.nb_channels +
                          100000000 * !!(st->event_flags & AVSTREAM_EVENT_FLAG_NEW_PACKETS) +
                          5000000 * !!(st->disposition & AV_DISPOSITION_DEFAULT);
        if (score > best_score) {
            best_score = score;
            best = ist;
        }
    }
    if (best)
        best_score -= 5000000 * !!(best->stream->disposition & AV_DISPOSITION_DEFAULT);
    *file_score = best_score;
    return best;
}

// Subtitles are converted only text to text or bitmap to bitmap; a codec
// with neither property (teletext) may go to any encoder.
bool subtitle_compatible(const InputStream* ist, const AVCodec* enc) {
    const AVCodecDescriptor* in = avcodec_descriptor_get(ist->stream->codecpar->codec_id);
    const AVCodecDescriptor* out = enc ? avcodec_descriptor_get(enc->id) : nullptr;
    constexpr int kSubProps = AV_CODEC_PROP_TEXT_SUB | AV_CODEC_PROP_BITMAP_SUB;
    const int in_props = in ? in->props & kSubProps : 0;
    const int out_props = out ? out->props & kSubProps : 0;
    // The first half needs a shared kind: text against bitmap gives 0. The second half looks at
    // the unmasked properties, so a codec passes that way only if it has no property at all, and
    // both descriptors must exist.
    return (in_props & out_props) || (in && out && (!in->props || !out->props));
}

}  // namespace

int map_manual(OutputFile* of, FileOptions* o, const MapEntry* map) {
    if (map->disabled)
        return 0;
    if (map->link_label)
        return map_graph_output(of, o, map);

    // Both indices are used as they stand, so the entry must already have been checked against the
    // opened inputs.
    InputStream* ist = transcoder.input_files[map->file_index]->streams[map->stream_index];
    // An explicit request for a switched-off stream is an error, whereas the automatic selection
    // simply passes over it.
    if (ist->user_discard == AVDISCARD_ALL) {
        av_log(of, AV_LOG_FATAL, "Stream #%d:%d is disabled and cannot be mapped.\n", map->file_index,
               map->stream_index);
        return AVERROR(EINVAL);
    }
    const AVMediaType type = stream_type(ist);
    if (type_disabled(o, type))
        return 0;
    const TranscoderSettings& s = transcoder.settings;
    // copy_unknown is tested first and wins if both settings are on. With ignore_unknown alone the
    // entry is skipped with a warning, and with neither the mapping fails.
    if (type == AVMEDIA_TYPE_UNKNOWN && !s.copy_unknown) {
        av_log(of, s.ignore_unknown ? AV_LOG_WARNING : AV_LOG_FATAL, "Cannot map stream #%d:%d - unsupported type.\n",
               map->file_index, map->stream_index);
        if (s.ignore_unknown)
            return 0;
        av_log(of, AV_LOG_FATAL,
               "If you want unsupported types ignored instead of failing, please use the -ignore_unknown option\n"
               "If you want them copied, please use -copy_unknown\n");
        return AVERROR(EINVAL);
    }
    if (map->view.type != VIEW_NONE && type != AVMEDIA_TYPE_VIDEO) {
        av_log(of, AV_LOG_ERROR, "View specifier given for mapping a %s input stream\n",
               av_get_media_type_string(type));
        return AVERROR(EINVAL);
    }
    // The view specifier is passed as a pointer into the map entry, or as null if none was given,
    // so the entry has to outlive the call.
    return add_output_stream(of, o, type, ist, nullptr, map->view.type != VIEW_NONE ? &map->view : nullptr,
                             nullptr);
}

int select_video(OutputFile* of, FileOptions* o) {
    if (!format_has_codec(of, AVMEDIA_TYPE_VIDEO))
        return 0;
    const AVOutputFormat* fmt = of->format_context->oformat;
    // A muxer answers with this tag when the only video it accepts is attached pictures, as MP3
    // does. Ordinary video streams are then left out altogether.
    const bool apic_only = avformat_query_codec(fmt, fmt->video_codec, 0) == MKTAG('A', 'P', 'I', 'C');
    InputStream* best = nullptr;
    int64_t best_score = 0;
    for (int i = 0; i < transcoder.nb_input_files; i++) {
        int64_t score = 0;
        InputStream* ist = best_video_of_file(transcoder.input_files[i], apic_only, &score);
        // On equal scores the earlier input file wins. The scores compared here no longer contain
        // the default flag for real video, so being default in one file gives no advantage over
        // another file.
        if (ist && score > best_score) {
            best_score = score;
            best = ist;
        }
    }
    return best ? add_output_stream(of, o, AVMEDIA_TYPE_VIDEO, best, nullptr, nullptr, nullptr) : 0;
}

int select_audio(OutputFile* of, FileOptions* o) {
    if (!format_has_codec(of, AVMEDIA_TYPE_AUDIO))
        return 0;
    InputStream* best = nullptr;
    int best_score = 0;
    for (int i = 0; i < transcoder.nb_input_files; i++) {
        int score = 0;
        InputStream* ist = best_audio_of_file(transcoder.input_files[i], &score);
        if (ist && score > best_score) {
            best_score = score;
            best = ist;
        }
    }
    return best ? add_output_stream(of, o, AVMEDIA_TYPE_AUDIO, best, nullptr, nullptr, nullptr) : 0;
}

int select_data(OutputFile* of, FileOptions* o) {
    const AVFormatContext* oc = of->format_context;
    const AVCodecID id = av_guess_codec(oc->oformat, nullptr, oc->url, nullptr, AVMEDIA_TYPE_DATA);
    if (id == AV_CODEC_ID_NONE)
        return 0;
    for (int i = 0; i < transcoder.nb_input_files; i++) {
        for (InputStream* ist : transcoder.input_files[i]->streams) {
            if (!selectable(ist, AVMEDIA_TYPE_DATA) || ist->stream->codecpar->codec_id != id)
                continue;
            // Every matching stream is added, not just the best one. A failure stops the loop but
            // leaves the streams added before it in the output file.
            int ret = add_output_stream(of, o, AVMEDIA_TYPE_DATA, ist, nullptr, nullptr, nullptr);
            if (ret < 0)
                return ret;
        }
    }
    return 0;
}

// Unlike the other selectors this one does not ask the format for a default
// codec first: MP4 has none, yet -c:s mov_text must still pick the stream.
int select_subtitle(OutputFile* of, FileOptions* o) {
    const bool codec_given = find_type_specific_string(&o->codec, "s") != nullptr;
    const AVCodec* enc = avcodec_find_encoder(of->format_context->oformat->subtitle_codec);
    if (!codec_given && !enc)
        return 0;
    for (int i = 0; i < transcoder.nb_input_files; i++) {
        for (InputStream* ist : transcoder.input_files[i]->streams) {
            if (!selectable(ist, AVMEDIA_TYPE_SUBTITLE))
                continue;
            // With a subtitle codec given by the user, the first selectable stream is taken and
            // enc may be null. Otherwise enc is set, and the first stream it can convert is taken;
            // there is no scoring.
            if (codec_given || subtitle_compatible(ist, enc))
                return add_output_stream(of, o, AVMEDIA_TYPE_SUBTITLE, ist, nullptr, nullptr, nullptr);
        }
    }
    return 0;
}

}  // namespace zv
