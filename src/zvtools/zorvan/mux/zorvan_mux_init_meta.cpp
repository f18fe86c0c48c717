// The descriptive parts of an output file: what a remux carries over by
// default (the first input's global metadata, the chapters of the first
// input that has any, each copied stream's metadata), explicit -metadata
// entries (an attached file needs its mimetype) and the dispositions (an
// attached picture stays a picture). Metadata maps, programs and stream
// groups come later; until then any -map_metadata switches the default
// metadata copies off.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/opt.h>
}

#include "zvtools/zorvan/common/zorvan_input.h"
#include "zvtools/zorvan/mux/zorvan_mux_init_internal.h"

namespace zv {

namespace {

// Media types shifted by one so that AVMEDIA_TYPE_UNKNOWN has a slot.
constexpr int kTypeSlots = AVMEDIA_TYPE_NB + 1;
int type_slot(AVMediaType type) { return static_cast<int>(type) + 1; }

int set_dispositions(OutputFile* of, FileOptions* o) {
    AVFormatContext* oc = of->format_context;
    int nb_of_type[kTypeSlots] = {};
    bool have_default[kTypeSlots] = {};
    std::vector<const char*> given(static_cast<size_t>(of->nb_streams), nullptr);
    bool have_manual = false;

    for (int i = 0; i < of->nb_streams; i++) {
        OutputStream* ost = of->streams[i];
        nb_of_type[type_slot(ost->type)]++;
        resolve_stream_string(ost, &o->disposition, oc, ost->stream, &given[i]);
        have_manual |= given[i] != nullptr;
        if (ost->input_stream) {
            ost->stream->disposition = ost->input_stream->stream->disposition;
            if (ost->stream->disposition & AV_DISPOSITION_DEFAULT)
                have_default[type_slot(ost->type)] = true;
        }
    }

    if (have_manual) {
        for (int i = 0; i < of->nb_streams; i++) {
            if (!given[i])
                continue;
            int ret = av_opt_set(of->streams[i]->stream, "disposition", given[i], 0);
            if (ret < 0)
                return ret;
        }
        return 0;
    }
    // Without user dispositions, each type with several streams and no
    // default one gets its first real stream marked default.
    for (int t = 0; t < kTypeSlots; t++) {
        if (nb_of_type[t] < 2 || have_default[t])
            continue;
        for (int i = 0; i < of->nb_streams; i++) {
            OutputStream* ost = of->streams[i];
            if (type_slot(ost->type) == t && !(ost->stream->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
                ost->stream->disposition |= AV_DISPOSITION_DEFAULT;
                break;
            }
        }
    }
    return 0;
}

// Chapters of input map_chapters (by default the first input that has
// any), shifted to the output's start and cut at its recording time. A
// failed allocation only stops the copying.
int copy_chapters(OutputFile* of, const FileOptions* o) {
    int src = o->map_chapters;
    if (src >= transcoder.nb_input_files) {
        if (src != INT_MAX) {
            av_log(of, AV_LOG_FATAL, "Invalid input file index %d in chapter mapping.\n", src);
            return AVERROR(EINVAL);
        }
        src = -1;
        for (int i = 0; i < transcoder.nb_input_files && src < 0; i++)
            if (transcoder.input_files[i]->format_context->nb_chapters)
                src = i;
    }
    if (src < 0)
        return 0;
    const InputFile* ifile = transcoder.input_files[src];
    const AVFormatContext* is = ifile->format_context;
    AVFormatContext* os = of->format_context;
    auto** chapters = static_cast<AVChapter**>(
        av_realloc_array(os->chapters, is->nb_chapters + os->nb_chapters, sizeof(*os->chapters)));
    if (!chapters)
        return 0;
    os->chapters = chapters;
    const int64_t start_us = (of->start_time == AV_NOPTS_VALUE ? 0 : of->start_time) - ifile->timestamp_shift;
    for (unsigned i = 0; i < is->nb_chapters; i++) {
        const AVChapter* in = is->chapters[i];
        const int64_t offset = av_rescale_q(start_us, kTimeBaseQ, in->time_base);
        const int64_t limit =
            of->duration_limit == INT64_MAX ? INT64_MAX : av_rescale_q(of->duration_limit, kTimeBaseQ, in->time_base);
        if (in->end < offset)
            continue;
        if (limit != INT64_MAX && in->start > limit + offset)
            break;
        auto* out = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
        if (!out)
            return 0;
        out->id = in->id;
        out->time_base = in->time_base;
        out->start = std::max<int64_t>(0, in->start - offset);
        out->end = std::min(limit, in->end - offset);
        os->chapters[os->nb_chapters++] = out;
        if (!o->map_metadata.nb_opt && av_dict_copy(&out->metadata, in->metadata, 0) < 0)
            return AVERROR(ENOMEM);
    }
    return 0;
}

// The first input's global metadata, less what describes that file alone.
int copy_global_metadata(OutputFile* of, const FileOptions* o) {
    if (o->map_metadata.nb_opt || !transcoder.nb_input_files)
        return 0;
    AVDictionary** m = &of->format_context->metadata;
    int ret = av_dict_copy(m, transcoder.input_files[0]->format_context->metadata, AV_DICT_DONT_OVERWRITE);
    if (ret < 0)
        return ret;
    for (const char* key : {"creation_time", "company_name", "product_name", "product_version"})
        av_dict_set(m, key, nullptr, 0);
    if (of->duration_limit != INT64_MAX)
        av_dict_set(m, "duration", nullptr, 0);
    return 0;
}

// Every stream with an input stream gets that stream's metadata, without
// overwriting. An explicit -map_metadata decides this itself once metadata
// maps exist; until then it switches the default copy off.
int copy_stream_metadata(OutputFile* of, const FileOptions* o) {
    if (o->map_metadata.nb_opt)
        return 0;
    for (int i = 0; i < of->nb_streams; i++) {
        OutputStream* ost = of->streams[i];
        if (!ost->input_stream)
            continue;
        int ret = av_dict_copy(&ost->stream->metadata, ost->input_stream->stream->metadata, AV_DICT_DONT_OVERWRITE);
        if (ret < 0)
            return ret;
        if (ost->enc_ctx)
            av_dict_set(&ost->stream->metadata, "encoder", nullptr, 0);
    }
    return 0;
}

// "g" (also the empty text), "s[:stream specifier]", "c[:index]" or
// "p[:index]".
int parse_metadata_target(void* logctx, const char* spec, char* type, int* index, const char** stream_spec) {
    *type = *spec ? *spec : 'g';
    *index = 0;
    *stream_spec = "";
    switch (*type) {
    case 'g':
        return 0;
    case 's':
        if (spec[1] && spec[1] != ':') {
            av_log(logctx, AV_LOG_FATAL, "Invalid metadata specifier %s.\n", spec + 1);
            return AVERROR(EINVAL);
        }
        *stream_spec = spec[1] ? spec + 2 : "";
        return 0;
    case 'c':
    case 'p':
        if (spec[1] == ':')
            *index = static_cast<int>(strtol(spec + 2, nullptr, 0));
        return 0;
    default:
        av_log(logctx, AV_LOG_FATAL, "Invalid metadata type %c.\n", *type);
        return AVERROR(EINVAL);
    }
}

int set_stream_metadata(OutputFile* of, const char* stream_spec, const char* key, const char* value) {
    AVFormatContext* oc = of->format_context;
    ParsedStreamSpecifier ss{};
    int ret = parse_stream_specifier(&ss, stream_spec, 0, of);
    for (unsigned i = 0; ret >= 0 && i < oc->nb_streams; i++) {
        if (match_stream_specifier(&ss, oc, oc->streams[i], of) > 0)
            ret = av_dict_set(&oc->streams[i]->metadata, key, value, 0);
    }
    release_stream_specifier(&ss);
    return ret < 0 ? ret : 0;
}

// -metadata key=value entries in command-line order; an empty value removes
// the key, later entries overwrite earlier ones.
int add_metadata_options(OutputFile* of, const FileOptions* o) {
    AVFormatContext* oc = of->format_context;
    for (int i = 0; i < o->metadata.nb_opt; i++) {
        const SpecifierOption& e = o->metadata.entries[i];
        const char* text = e.u.text_val;
        const char* eq = strchr(text, '=');
        if (!eq) {
            av_log(of, AV_LOG_FATAL, "No '=' character in metadata string %s.\n", text);
            return AVERROR(EINVAL);
        }
        const std::string key(text, eq);
        const char* value = eq[1] ? eq + 1 : nullptr;
        char type = 0;
        int index = 0;
        const char* stream_spec = nullptr;
        int ret = parse_metadata_target(of, e.specifier, &type, &index, &stream_spec);
        if (ret < 0)
            return ret;
        AVDictionary** dict = nullptr;
        if (type == 's') {
            ret = set_stream_metadata(of, stream_spec, key.c_str(), value);
            if (ret < 0)
                return ret;
            continue;
        }
        if (type == 'g') {
            dict = &oc->metadata;
        } else if (type == 'c') {
            if (index < 0 || static_cast<unsigned>(index) >= oc->nb_chapters) {
                av_log(of, AV_LOG_FATAL, "Invalid chapter index %d in metadata specifier.\n", index);
                return AVERROR(EINVAL);
            }
            dict = &oc->chapters[index]->metadata;
        } else {
            if (index < 0 || static_cast<unsigned>(index) >= oc->nb_programs) {
                av_log(of, AV_LOG_FATAL, "Invalid program index %d in metadata specifier.\n", index);
                return AVERROR(EINVAL);
            }
            dict = &oc->programs[index]->metadata;
        }
        ret = av_dict_set(dict, key.c_str(), value, 0);
        if (ret < 0)
            return ret;
    }
    return 0;
}

}  // namespace

int apply_output_metadata(OutputFile* of, FileOptions* o) {
    int ret = copy_chapters(of, o);
    if (ret < 0 || (ret = copy_global_metadata(of, o)) < 0 || (ret = copy_stream_metadata(of, o)) < 0 ||
        (ret = add_stream_groups(of, o)) < 0 || (ret = add_programs(of, o)) < 0 ||
        (ret = add_metadata_options(of, o)) < 0)
        return ret;
    ret = set_dispositions(of, o);
    if (ret < 0)
        av_log(of, AV_LOG_FATAL, "Error setting output stream dispositions\n");
    return ret;
}

}  // namespace zv
