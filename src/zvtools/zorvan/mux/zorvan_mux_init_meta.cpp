// The descriptive parts of an output file, in the order later steps rely on:
// metadata maps, chapters and the default metadata copies first (a map that
// sets something up by hand switches the matching default copy off), then
// stream groups and programs, then -metadata entries (which may tag those)
// and last the dispositions.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zvtools/zorvan/common/zorvan_input.h"
#include "zvtools/zorvan/mux/zorvan_mux_init_internal.h"

namespace zv {

namespace {

// strtol's result as an int, clamped so that a huge number cannot wrap
// around to a valid index.
int clamped_strtol(const char* text, char** rest) {
    return static_cast<int>(std::clamp<long>(strtol(text, rest, 0), INT_MIN, INT_MAX));
}

// Which kinds of metadata the user set up by hand for this file; each one
// switches off the corresponding default copy.
struct ManualMetadata {
    bool global = false;
    bool streams = false;
    bool chapters = false;
};

// ------------------------------------------------------------ metadata maps

// The dictionary of a "g", "c" or "p" target in ctx.
int target_dictionary(OutputFile* of, AVFormatContext* ctx, const MetadataTarget& t, AVDictionary*** dict) {
    if (t.type == 'g') {
        *dict = &ctx->metadata;
        return 0;
    }
    const bool chapter = t.type == 'c';
    const unsigned count = chapter ? ctx->nb_chapters : ctx->nb_programs;
    if (t.index < 0 || static_cast<unsigned>(t.index) >= count) {
        av_log(of, AV_LOG_FATAL, "Invalid %s index %d while processing metadata maps.\n",
               chapter ? "chapter" : "program", t.index);
        return AVERROR(EINVAL);
    }
    *dict = chapter ? &ctx->chapters[t.index]->metadata : &ctx->programs[t.index]->metadata;
    return 0;
}

// The metadata of the first stream of ctx that stream_spec matches.
int first_matching_stream(OutputFile* of, AVFormatContext* ctx, const char* stream_spec, AVDictionary*** dict) {
    ParsedStreamSpecifier ss{};
    int ret = parse_stream_specifier(&ss, stream_spec, 0, of);
    for (unsigned i = 0; ret >= 0 && i < ctx->nb_streams; i++) {
        ret = match_stream_specifier(&ss, ctx, ctx->streams[i], of);
        if (ret > 0) {
            *dict = &ctx->streams[i]->metadata;
            release_stream_specifier(&ss);
            return 0;
        }
    }
    release_stream_specifier(&ss);
    if (ret < 0)
        return ret;
    av_log(of, AV_LOG_FATAL, "Stream specifier %s does not match  any streams.\n", stream_spec);
    return AVERROR(EINVAL);
}

// Copies src into every stream of oc that stream_spec matches, keeping keys
// a stream already has.
int copy_to_matching_streams(OutputFile* of, AVFormatContext* oc, const char* stream_spec, const AVDictionary* src) {
    ParsedStreamSpecifier ss{};
    int ret = parse_stream_specifier(&ss, stream_spec, 0, of);
    for (unsigned i = 0; ret >= 0 && i < oc->nb_streams; i++) {
        ret = match_stream_specifier(&ss, oc, oc->streams[i], of);
        if (ret > 0)
            ret = av_dict_copy(&oc->streams[i]->metadata, src, AV_DICT_DONT_OVERWRITE);
    }
    release_stream_specifier(&ss);
    return ret < 0 ? ret : 0;
}

// One -map_metadata entry: the specifier is the output-side target, the
// value "<input index>[<one separator><input-side target>]". A negative
// input index copies nothing and only switches defaults off.
int apply_metadata_map(OutputFile* of, const SpecifierOption& e, ManualMetadata* manual) {
    const char* value = e.u.text_val ? e.u.text_val : "";
    char* rest = nullptr;
    const int file_index = clamped_strtol(value, &rest);
    if (file_index >= transcoder.nb_input_files) {
        av_log(of, AV_LOG_FATAL, "Invalid input file index %d while processing metadata maps\n", file_index);
        return AVERROR(EINVAL);
    }
    const char* in_spec = *rest ? rest + 1 : rest;
    MetadataTarget out_t, in_t;
    int ret = parse_metadata_target(of, e.specifier, &out_t);
    if (ret < 0 || (ret = parse_metadata_target(of, in_spec, &in_t)) < 0)
        return ret;
    const auto either = [&](char type) { return out_t.type == type || in_t.type == type; };
    manual->global |= either('g');
    manual->streams |= either('s');
    manual->chapters |= either('c');
    if (!*e.specifier && file_index < 0)
        *manual = ManualMetadata{true, true, true};
    if (file_index < 0)
        return 0;

    AVFormatContext* oc = of->format_context;
    AVFormatContext* ic = transcoder.input_files[file_index]->format_context;
    AVDictionary** dst = nullptr;
    AVDictionary** src = nullptr;
    if (out_t.type != 's' && (ret = target_dictionary(of, oc, out_t, &dst)) < 0)
        return ret;
    if (in_t.type != 's' && (ret = target_dictionary(of, ic, in_t, &src)) < 0)
        return ret;
    if (in_t.type == 's' && (ret = first_matching_stream(of, ic, in_t.stream_spec, &src)) < 0)
        return ret;
    if (out_t.type == 's')
        return copy_to_matching_streams(of, oc, out_t.stream_spec, *src);
    ret = av_dict_copy(dst, *src, AV_DICT_DONT_OVERWRITE);
    return ret < 0 ? ret : 0;
}

// ----------------------------------------------------------------- chapters

// The input whose chapters the file gets, -1 for none.
int chapter_source(OutputFile* of, const FileOptions* o, int* src) {
    *src = o->map_chapters;
    if (*src < transcoder.nb_input_files)
        return 0;
    if (*src != INT_MAX) {
        av_log(of, AV_LOG_FATAL, "Invalid input file index %d in chapter mapping.\n", *src);
        return AVERROR(EINVAL);
    }
    *src = -1;
    for (int i = 0; i < transcoder.nb_input_files && *src < 0; i++)
        if (transcoder.input_files[i]->format_context->nb_chapters)
            *src = i;
    return 0;
}

// Chapters of the chosen input, shifted to the output's start and cut at its
// recording time. A failed allocation only stops the copying.
int copy_chapters(OutputFile* of, const FileOptions* o, bool copy_metadata) {
    int src = -1;
    int ret = chapter_source(of, o, &src);
    if (ret < 0 || src < 0)
        return ret;
    const InputFile* ifile = transcoder.input_files[src];
    const AVFormatContext* is = ifile->format_context;
    AVFormatContext* os = of->format_context;
    auto** chapters = static_cast<AVChapter**>(
        av_realloc_array(os->chapters, is->nb_chapters + os->nb_chapters, sizeof(*os->chapters)));
    if (!chapters)
        return 0;
    os->chapters = chapters;
    // The input's timestamps move by timestamp_shift, its chapters with them.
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
        if (copy_metadata && av_dict_copy(&out->metadata, in->metadata, 0) < 0)
            return AVERROR(ENOMEM);
    }
    return 0;
}

// ---------------------------------------------------------- default copies

// The first input's global metadata, less what describes that file alone.
int copy_global_metadata(OutputFile* of) {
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
// overwriting; an encoded stream will name its own encoder.
int copy_stream_metadata(OutputFile* of) {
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

// -------------------------------------------------------- -metadata entries

int set_stream_metadata(OutputFile* of, AVFormatContext* oc, const char* stream_spec, const char* key,
                        const char* value) {
    ParsedStreamSpecifier ss{};
    int ret = parse_stream_specifier(&ss, stream_spec, 0, of);
    for (unsigned i = 0; ret >= 0 && i < oc->nb_streams; i++) {
        ret = match_stream_specifier(&ss, oc, oc->streams[i], of);
        if (ret > 0)
            ret = av_dict_set(&oc->streams[i]->metadata, key, value, 0);
    }
    release_stream_specifier(&ss);
    return ret < 0 ? ret : 0;
}

// The dictionary of a "g", "c" or "p" target of a -metadata entry.
int metadata_option_dictionary(OutputFile* of, AVFormatContext* oc, const MetadataTarget& t, AVDictionary*** dict) {
    switch (t.type) {
    case 'c':
        if (t.index < 0 || static_cast<unsigned>(t.index) >= oc->nb_chapters) {
            av_log(of, AV_LOG_FATAL, "Invalid chapter index %d in metadata specifier.\n", t.index);
            return AVERROR(EINVAL);
        }
        *dict = &oc->chapters[t.index]->metadata;
        return 0;
    case 'p':
        if (t.index < 0 || static_cast<unsigned>(t.index) >= oc->nb_programs) {
            av_log(of, AV_LOG_FATAL, "Invalid program index %d in metadata specifier.\n", t.index);
            return AVERROR(EINVAL);
        }
        *dict = &oc->programs[t.index]->metadata;
        return 0;
    default:
        *dict = &oc->metadata;
        return 0;
    }
}

}  // namespace

// "g" (also the empty text; anything may follow), "s" alone or followed by
// ":" and a stream specifier, "c" or "p" optionally followed by ":" and an
// index (anything else after the letter is ignored).
int parse_metadata_target(void* logctx, const char* spec, MetadataTarget* target) {
    *target = MetadataTarget{};
    target->type = *spec ? *spec : 'g';
    switch (target->type) {
    case 'g':
        return 0;
    case 's':
        if (spec[1] && spec[1] != ':') {
            av_log(logctx, AV_LOG_FATAL, "Invalid metadata specifier %s.\n", spec + 1);
            return AVERROR(EINVAL);
        }
        target->stream_spec = spec[1] ? spec + 2 : "";
        return 0;
    case 'c':
    case 'p':
        if (spec[1] == ':')
            target->index = clamped_strtol(spec + 2, nullptr);
        return 0;
    default:
        av_log(logctx, AV_LOG_FATAL, "Invalid metadata type %c.\n", target->type);
        return AVERROR(EINVAL);
    }
}

int copy_input_metadata(OutputFile* of, FileOptions* o) {
    ManualMetadata manual;
    for (int i = 0; i < o->map_metadata.nb_opt; i++) {
        int ret = apply_metadata_map(of, o->map_metadata.entries[i], &manual);
        if (ret < 0)
            return ret;
    }
    int ret = copy_chapters(of, o, !manual.chapters);
    if (ret < 0)
        return ret;
    if (!manual.global && transcoder.nb_input_files && (ret = copy_global_metadata(of)) < 0)
        return ret;
    if (!manual.streams && (ret = copy_stream_metadata(of)) < 0)
        return ret;
    return 0;
}

// Entries in command-line order, so later ones overwrite earlier ones; an
// empty value removes the key.
int add_metadata_options(OutputFile* of, FileOptions* o, AVFormatContext* oc) {
    for (int i = 0; i < o->metadata.nb_opt; i++) {
        const SpecifierOption& e = o->metadata.entries[i];
        const char* text = e.u.text_val ? e.u.text_val : "";
        const char* eq = strchr(text, '=');
        if (!eq) {
            av_log(of, AV_LOG_FATAL, "No '=' character in metadata string %s.\n", text);
            return AVERROR(EINVAL);
        }
        const std::string key(text, eq);
        const char* value = eq[1] ? eq + 1 : nullptr;
        MetadataTarget t;
        int ret = parse_metadata_target(of, e.specifier, &t);
        if (ret < 0)
            return ret;
        if (t.type == 's') {
            ret = set_stream_metadata(of, oc, t.stream_spec, key.c_str(), value);
        } else {
            AVDictionary** dict = nullptr;
            ret = metadata_option_dictionary(of, oc, t, &dict);
            if (ret >= 0)
                ret = av_dict_set(dict, key.c_str(), value, 0);
        }
        if (ret < 0)
            return ret;
    }
    return 0;
}

int apply_output_metadata(OutputFile* of, FileOptions* o) {
    int ret = copy_input_metadata(of, o);
    if (ret < 0)
        return ret;
    // Stream groups and programs come after the copies from the inputs and
    // before the -metadata entries, which may name a program.
    if ((ret = add_stream_groups(of, o)) < 0 || (ret = add_programs(of, o)) < 0 ||
        (ret = add_metadata_options(of, o, of->format_context)) < 0)
        return ret;
    ret = set_dispositions(of, o);
    if (ret < 0)
        av_log(of, AV_LOG_FATAL, "Error setting output stream dispositions\n");
    return ret;
}

}  // namespace zv
