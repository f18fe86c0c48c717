// Per-stream resolution of specifier lists and the codec lookup by name.
#include <cinttypes>
#include <cstring>

extern "C" {
#include <libavutil/avstring.h>
}

#include "zvtools/zorvan/opt/zorvan_opt.h"

namespace zv {

namespace {

// "-codec/-c/-acodec/..." for the warning about ignored entries.
void describe_option_names(const OptionDefinition* po, char* buf, size_t size) {
    snprintf(buf, size, "-%s", po->name);
    // alias_names sits in a union, so it may be read only when this flag is set. The list ends
    // with a null pointer.
    if (po->flags & OPT_HAS_ALIASES)
        for (const char* const* a = po->u1.alias_names; *a; a++)
            av_strlcatf(buf, size, "/-%s", *a);
}

// The type must be the one the list was filled with, as it picks the union member to read. Other
// types give an empty text.
std::string entry_value_text(int type, const SpecifierOptionValue& v) {
    switch (type) {
    case OPT_TYPE_INT:
        return str_printf("%d", v.int_val);
    case OPT_TYPE_INT64:
        return str_printf("%lld", static_cast<long long>(v.int64_val));
    case OPT_TYPE_FLOAT:
        return str_printf("%f", v.float_val);
    case OPT_TYPE_DOUBLE:
        return str_printf("%f", v.double_val);
    case OPT_TYPE_STRING:
        // A std::string must not be built from a null pointer.
        return v.text_val ? v.text_val : "";
    default:
        return "";
    }
}

void warn_multiple_matches(void* logctx, const SpecifierOptionList* sol, const AVStream* st,
                           const SpecifierOption* winner) {
    // Longer alias lists are cut to fit, since both writers are bounded by this size.
    char names[128];
    const OptionDefinition* canonical = sol->canonical;
    describe_option_names(canonical, names, sizeof(names));
    // The colon is printed only for a non-empty specifier, giving "-codec:a" or plain "-codec".
    // The temporary value string lives until the call ends.
    av_log(logctx, AV_LOG_WARNING,
           "Multiple %s options specified for stream %d, only the last option '-%s%s%s %s' will be used.\n", names,
           st->index, canonical->name, winner->specifier[0] ? ":" : "", winner->specifier,
           entry_value_text(sol->type, winner->u).c_str());
}

}  // namespace

// Returns the position of the last matching entry plus one, leaving 0 to mean no match. If entries
// 0 and 2 match, last is 2, the result is 3 and callers read entries[2].
int resolve_stream_option(void* logctx, int type, const SpecifierOptionList* sol, AVFormatContext* fc,
                          AVStream* st) {
    // The typed wrappers read a union member by this type, so a mismatch would misread the value.
    // An empty list is exempt because nothing is read from it.
    ZV_ASSERT_TEXT((type == sol->type) || !sol->nb_opt, "(type == sol->type) || !sol->nb_opt");
    int matches = 0;
    int last = -1;
    for (int i = 0; i < sol->nb_opt; i++) {
        if (match_stream_specifier(&sol->entries[i].stream_spec, fc, st, logctx) > 0) {
            matches++;
            last = i;
        }
    }
    if (!matches)
        return 0;
    // Without a canonical option there is no name to report, so the last match wins silently.
    if (matches > 1 && sol->canonical)
        warn_multiple_matches(logctx, sol, st, &sol->entries[last]);
    return last + 1;
}

// Without a match *out is left alone, so the caller sets the default beforehand. The text is not
// copied: it still belongs to the list and must not outlive it.
void resolve_stream_string(void* logctx, const SpecifierOptionList* sol, AVFormatContext* fc, AVStream* st,
                           const char** out) {
    int idx = resolve_stream_option(logctx, OPT_TYPE_STRING, sol, fc, st);
    if (idx)
        *out = sol->entries[idx - 1].u.text_val;
}

// As with the string form, no match keeps the caller's value, which lets 0 be a genuine setting.
void resolve_stream_int(void* logctx, const SpecifierOptionList* sol, AVFormatContext* fc, AVStream* st,
                        int* out) {
    int idx = resolve_stream_option(logctx, OPT_TYPE_INT, sol, fc, st);
    if (idx)
        *out = sol->entries[idx - 1].u.int_val;
}

void resolve_stream_int64(void* logctx, const SpecifierOptionList* sol, AVFormatContext* fc, AVStream* st,
                          int64_t* out) {
    int idx = resolve_stream_option(logctx, OPT_TYPE_INT64, sol, fc, st);
    if (idx)
        *out = sol->entries[idx - 1].u.int64_val;
}

void resolve_stream_double(void* logctx, const SpecifierOptionList* sol, AVFormatContext* fc, AVStream* st,
                           double* out) {
    int idx = resolve_stream_option(logctx, OPT_TYPE_DOUBLE, sol, fc, st);
    if (idx)
        *out = sol->entries[idx - 1].u.double_val;
}

// Compares the specifier as text, not against a stream: "a" finds an entry written as "a" but not
// "a:0". Unlike resolve_stream_option, the first hit wins.
const char* find_type_specific_string(const SpecifierOptionList* sol, const char* media_letter) {
    ZV_ASSERT_TEXT(!sol->nb_opt || sol->type == OPT_TYPE_STRING, "!sol->nb_opt || sol->type == OPT_TYPE_STRING");
    for (int i = 0; i < sol->nb_opt; i++)
        if (!strcmp(sol->entries[i].specifier, media_letter))
            return sol->entries[i].u.text_val;
    return nullptr;
}

// On success stores the codec in *pcodec; on failure leaves it untouched and returns a negative
// error.
int find_codec_by_name(void* logctx, const char* name, AVMediaType type, int encoder, const AVCodec** pcodec) {
    const char* kind = encoder ? "encoder" : "decoder";
    const AVCodec* codec = encoder ? avcodec_find_encoder_by_name(name) : avcodec_find_decoder_by_name(name);
    if (!codec) {
        // The name may be that of a codec rather than of an implementation. The descriptor then
        // supplies the ID, and the library's default encoder or decoder for that ID is taken.
        const AVCodecDescriptor* desc = avcodec_descriptor_get_by_name(name);
        if (desc) {
            codec = encoder ? avcodec_find_encoder(desc->id) : avcodec_find_decoder(desc->id);
            if (codec)
                av_log(logctx, AV_LOG_VERBOSE, "Matched %s '%s' for codec '%s'.\n", kind, codec->name, desc->name);
        }
    }
    if (!codec) {
        av_log(logctx, AV_LOG_FATAL, "Unknown %s '%s'\n", kind, name);
        return encoder ? AVERROR_ENCODER_NOT_FOUND : AVERROR_DECODER_NOT_FOUND;
    }
    // A codec of another media type is refused unless the recast_media setting allows it.
    if (codec->type != type && !transcoder.settings.recast_media) {
        av_log(logctx, AV_LOG_FATAL, "Invalid %s type '%s'\n", kind, name);
        return AVERROR(EINVAL);
    }
    *pcodec = codec;
    return 0;
}

}  // namespace zv
