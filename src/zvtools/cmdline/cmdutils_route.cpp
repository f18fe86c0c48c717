// Options that no table row knows are offered to the media libraries' own
// option classes and collected in the four library dictionaries; later the
// codec options are filtered per stream.
#include "zvtools/cmdline/cmdutils.h"
#include "zvtools/cmdline/optional_libs.h"

#include <algorithm>
#include <cstring>
#include <string>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/opt.h>
}

namespace zv {

namespace {

// An option whose own flags are 0 is not meant to be set by users.
const AVOption* find_class_option(const AVClass* cls, const char* name, int search_flags) {
    // av_opt_find expects an object whose first member is a class pointer. The address of cls
    // stands in for one, which requires AV_OPT_SEARCH_FAKE_OBJ in search_flags; all callers here
    // pass it.
    const AVOption* o = av_opt_find(&cls, name, nullptr, 0, search_flags);
    if (o && !o->flags)
        return nullptr;
    return o;
}

// Flags options given as "+x" or "-x" add to or remove from what earlier
// occurrences set, so they accumulate instead of replacing.
int dict_flags_for(const AVOption* o, const char* value) {
    // Appending joins the texts, so "+a" followed by "+b" is stored as "+a+b" and evaluated as one
    // value later.
    if (o->type == AV_OPT_TYPE_FLAGS && value && (value[0] == '-' || value[0] == '+'))
        return AV_DICT_APPEND;
    return 0;
}

bool is_scaler_geometry_option(const char* name) {
    static const char* const refused[] = {"srcw", "srch", "dstw", "dsth", "src_format", "dst_format"};
    for (const char* r : refused)
        if (!strcmp(name, r))
            return true;
    return false;
}

// Searching child classes lets the generic codec or format class also find the private options of
// single codecs and formats.
constexpr int kSearchChildren = AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ;

// Offers the option to the codec and format layers, and both may take it. The scaler and then the
// resampler are asked only while nobody has. An option found is stored as text, so its value is
// not checked here.
int route_option(const char* name, const char* value) {
    if (!strcmp(name, "debug") || !strcmp(name, "fdebug"))
        av_log_set_level(AV_LOG_DEBUG);

    // Codec options may carry a stream specifier, which the class lookup must not see: "b:v:0" has
    // its colon at index 1, so two bytes are allowed and "b" is copied. The min keeps a long name
    // within the buffer.
    char stripped[128];
    const char* colon = strchr(name, ':');
    size_t stripped_len = colon ? static_cast<size_t>(colon - name) : strlen(name);
    av_strlcpy(stripped, name, std::min(sizeof(stripped), stripped_len + 1));

    bool consumed = false;
    const AVClass* cc = avcodec_get_class();
    const AVOption* o = find_class_option(cc, stripped, kSearchChildren);
    // Accepts the older form with a media letter in front, so "ab" is looked up as "b". Child
    // classes are left out, which limits this form to the generic codec options.
    if (!o && (name[0] == 'v' || name[0] == 'a' || name[0] == 's'))
        o = find_class_option(cc, name + 1, AV_OPT_SEARCH_FAKE_OBJ);
    if (o) {
        // The key keeps its specifier and letter, because codec_options_for_stream needs both to
        // decide which streams it applies to.
        int ret = av_dict_set(&codec_options, name, value, dict_flags_for(o, value));
        if (ret < 0)
            return ret;
        consumed = true;
    }

    if ((o = find_class_option(avformat_get_class(), name, kSearchChildren))) {
        int ret = av_dict_set(&format_options, name, value, dict_flags_for(o, value));
        if (ret < 0)
            return ret;
        if (consumed)
            av_log(nullptr, AV_LOG_VERBOSE, "Routing option %s to both codec and muxer layer\n", name);
        consumed = true;
    }

    // The scaler and resampler libraries are loaded only for an option that
    // neither the codec nor the format layer took.
    const ScaleLibrary* sws = consumed ? nullptr : scale_library();
    if (sws && (o = find_class_option(sws->get_class(), name, kSearchChildren))) {
        // The scaler class knows these names, so without this check they would be stored like its
        // other options.
        if (is_scaler_geometry_option(name)) {
            av_log(nullptr, AV_LOG_ERROR,
                   "Directly using swscale dimensions/format options is not supported, please use the -s or "
                   "-pix_fmt options\n");
            return AVERROR(EINVAL);
        }
        int ret = av_dict_set(&scaler_options, name, value, dict_flags_for(o, value));
        if (ret < 0)
            return ret;
        consumed = true;
    }

    const ResampleLibrary* swr = consumed ? nullptr : resample_library();
    if (swr && (o = find_class_option(swr->get_class(), name, kSearchChildren))) {
        int ret = av_dict_set(&resampler_options, name, value, dict_flags_for(o, value));
        if (ret < 0)
            return ret;
        consumed = true;
    }

    // split_option takes this code as "unknown here" and goes on to its "no" prefix check, while
    // other errors end the split.
    return consumed ? 0 : AVERROR_OPTION_NOT_FOUND;
}

}  // namespace

// The context argument is ignored. Results land in the global dictionaries, which close_group
// later moves into a file's group and route_into_group swaps out for a preset entry.
int route_library_option(void*, const char* name, const char* value) { return route_option(name, value); }

namespace {

struct StreamOptionFilter {
    int flags = 0;
    char prefix = 0;
};

// A context with an output format is being written, so encoder options apply; otherwise decoder
// options do. Streams that are not video, audio or subtitle keep prefix 0, which turns off the
// letter form.
StreamOptionFilter filter_for_stream(const AVFormatContext* s, const AVStream* st) {
    StreamOptionFilter f;
    f.flags = s->oformat ? AV_OPT_FLAG_ENCODING_PARAM : AV_OPT_FLAG_DECODING_PARAM;
    switch (st->codecpar->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
        f.prefix = 'v';
        f.flags |= AV_OPT_FLAG_VIDEO_PARAM;
        break;
    case AVMEDIA_TYPE_AUDIO:
        f.prefix = 'a';
        f.flags |= AV_OPT_FLAG_AUDIO_PARAM;
        break;
    case AVMEDIA_TYPE_SUBTITLE:
        f.prefix = 's';
        f.flags |= AV_OPT_FLAG_SUBTITLE_PARAM;
        break;
    default:
        break;
    }
    return f;
}

// An option must carry all the given flags to be found. Child classes are not searched, so a
// codec's private options have to be asked for through its priv_class.
bool class_has_option(const AVClass* cls, const char* name, int flags) {
    return av_opt_find(&cls, name, nullptr, flags, AV_OPT_SEARCH_FAKE_OBJ) != nullptr;
}

}  // namespace

// Builds the dictionary for one stream from the options whose specifier and class fit it. *dst is
// written only on success, and the caller then owns it.
int codec_options_for_stream(AVDictionary* opts, AVCodecID, AVFormatContext* s, AVStream* st,
                             const AVCodec* codec, AVDictionary** dst, AVDictionary** used) {
    const StreamOptionFilter filter = filter_for_stream(s, st);
    const AVClass* cc = avcodec_get_class();
    Dict result;
    const AVDictionaryEntry* t = nullptr;
    while ((t = av_dict_iterate(opts, t))) {
        const char* colon = strchr(t->key, ':');
        if (colon) {
            // For "b:v:0" the specifier is "v:0". A malformed one fails the whole call, while one
            // that names other streams just skips the entry.
            int match = stream_matches_specifier(s, st, colon + 1);
            if (match < 0)
                return match;
            if (!match)
                continue;
        }
        const std::string name = colon ? std::string(t->key, static_cast<size_t>(colon - t->key)) : std::string(t->key);

        const char* taken_as = nullptr;
        // The full name is tried before the letter form. On an audio stream "ab" is unknown as
        // such, so the 'a' is dropped and "b" is stored. Without a codec, names are taken
        // unchanged and unfiltered.
        if (class_has_option(cc, name.c_str(), filter.flags) || !codec ||
            (codec->priv_class && class_has_option(codec->priv_class, name.c_str(), filter.flags)))
            taken_as = name.c_str();
        else if (filter.prefix && name[0] == filter.prefix &&
                 class_has_option(cc, name.c_str() + 1, filter.flags))
            taken_as = name.c_str() + 1;
        if (!taken_as)
            continue;

        // A later matching entry replaces an earlier one: "b=1M" followed by "b:v:1=2M" gives the
        // second video stream 2M.
        int ret = av_dict_set(result.addr(), taken_as, t->value, 0);
        // The original key is recorded, specifier included, so that remove_used_options can find
        // the same entry again.
        if (ret >= 0 && used)
            ret = av_dict_set(used, t->key, "", 0);
        if (ret < 0)
            return ret;
    }
    *dst = result.release();
    return 0;
}

// Gives the caller an array with one dictionary per stream, to be freed entry by entry and then as
// a whole. Without streams it succeeds and *dst stays null.
int stream_info_options(AVFormatContext* s, AVDictionary* codec_opts, AVDictionary*** dst) {
    *dst = nullptr;
    if (!s->nb_streams)
        return 0;
    AVDictionary** opts = static_cast<AVDictionary**>(av_calloc(s->nb_streams, sizeof(*opts)));
    if (!opts)
        return AVERROR(ENOMEM);
    for (unsigned i = 0; i < s->nb_streams; i++) {
        AVStream* st = s->streams[i];
        int ret = codec_options_for_stream(codec_opts, st->codecpar->codec_id, s, st, nullptr, &opts[i], nullptr);
        if (ret < 0) {
            // Entry i was not written, since the failed call sets its output only on success, so
            // freeing the ones before it is enough.
            for (unsigned j = 0; j < i; j++)
                av_dict_free(&opts[j]);
            av_freep(&opts);
            return ret;
        }
    }
    *dst = opts;
    return 0;
}

// Setting a null value deletes the entry. Case must match, because dictionary lookups ignore it by
// default and could remove a different key.
void remove_used_options(AVDictionary** a, const AVDictionary* b) {
    const AVDictionaryEntry* t = nullptr;
    while ((t = av_dict_iterate(b, t)))
        av_dict_set(a, t->key, nullptr, AV_DICT_MATCH_CASE);
}

// Reports the first entry left over, so it belongs after the used options have been removed.
int check_unused_options(const AVDictionary* d) {
    const AVDictionaryEntry* t = av_dict_iterate(d, nullptr);
    if (t) {
        av_log(nullptr, AV_LOG_FATAL, "Option %s not found.\n", t->key);
        return AVERROR_OPTION_NOT_FOUND;
    }
    return 0;
}

}  // namespace zv
