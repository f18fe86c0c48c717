// Stream specifiers: parsed once into a ParsedStreamSpecifier, then matched
// against streams as often as needed.
#include "zvtools/cmdline/cmdutils.h"

#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

namespace zv {

// Parses stream specifiers such as "v:0" or "p:1:a" and decides whether a given stream meets them.
// parse_stream_specifier runs SpecParser, which reads components from left to right and stores
// each in the shared ParsedStreamSpecifier. match_stream_specifier then chooses the list of
// streams to search and counts those that pass the conditions until it reaches the stream in
// question. A successfully parsed specifier owns strings and must go to release_stream_specifier
// after its last match. stream_matches_specifier performs all these steps for a single check.
bool is_alphanumeric(int c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The index starts at -1 because 0 is a valid index. Old pointers are overwritten without being
// freed, so a specifier must be released before it is parsed into again.
static void reset_stream_specifier(ParsedStreamSpecifier* ss) {
    memset(ss, 0, sizeof(*ss));
    ss->idx = -1;
    ss->media_type = AVMEDIA_TYPE_UNKNOWN;
    ss->selector_kind = STREAM_LIST_ALL;
}

// Leaves everything zero, so a second call frees nothing. The index is then 0 rather than -1, so
// the struct needs a new parse before it can be matched.
void release_stream_specifier(ParsedStreamSpecifier* ss) {
    av_freep(&ss->meta_key);
    av_freep(&ss->meta_val);
    av_freep(&ss->remainder);
    memset(ss, 0, sizeof(*ss));
}

namespace {

// Outcome of one component: go on with the next, stop reading components,
// or fail with an error (already logged).
enum class Step { next, stop, combine_error, error };

// spec is the read position. Each component method relies on component() having checked its
// lead-in, and moves spec past what it has read. The error field counts only when a step returned
// Step::error; a combine_error is logged and turned into a code by run().
struct SpecParser {
    ParsedStreamSpecifier* ss;
    const char* spec;
    void* logctx;
    int error = 0;

    Step fail(int err) {
        error = err;
        return Step::error;
    }

    // An index ends the specifier, and whatever follows is left as the remainder. Base 0 also
    // accepts hexadecimal and octal, so "010" means 8. component() has seen a digit, so the number
    // cannot be negative and end must have moved.
    Step index() {
        char* end = nullptr;
        // An index too large for an int selects no stream; letting it wrap
        // could turn it negative, which would mean "no index" and match all.
        long value = strtol(spec, &end, 0);
        ss->idx = value > INT_MAX ? INT_MAX : static_cast<int>(value);
        ZV_ASSERT(end > spec);
        spec = end;
        av_log(logctx, AV_LOG_TRACE, "Parsed index: %d; remainder: %s\n", ss->idx, spec);
        return Step::stop;
    }

    Step media_type() {
        // A second type, as in "v:a", is an error, since a stream has just one.
        if (ss->media_type != AVMEDIA_TYPE_UNKNOWN) {
            av_log(logctx, AV_LOG_ERROR, "Stream type specified multiple times\n");
            return fail(AVERROR(EINVAL));
        }
        switch (*spec++) {
        case 'v': ss->media_type = AVMEDIA_TYPE_VIDEO; break;
        case 'a': ss->media_type = AVMEDIA_TYPE_AUDIO; break;
        case 's': ss->media_type = AVMEDIA_TYPE_SUBTITLE; break;
        case 'd': ss->media_type = AVMEDIA_TYPE_DATA; break;
        case 't': ss->media_type = AVMEDIA_TYPE_ATTACHMENT; break;
        // Capital V means video without attached pictures such as cover art; candidate_passes
        // tests the extra flag.
        case 'V':
            ss->media_type = AVMEDIA_TYPE_VIDEO;
            ss->no_attached_pictures = 1;
            break;
        default: ZV_ASSERT_TEXT(0, "media type letter");
        }
        av_log(logctx, AV_LOG_TRACE, "Parsed media type: %s; remainder: %s\n",
               av_get_media_type_string(static_cast<AVMediaType>(ss->media_type)), spec);
        return Step::next;
    }

    // Reads the number of a selector; false when there are no digits.
    bool selector_number() {
        char* end = nullptr;
        // On failure spec stays where it was, so the caller's message shows the text that was not
        // a number. A minus sign is accepted, which is why find_stream_group checks the lower
        // bound.
        ss->selector_id = strtol(spec, &end, 0);
        if (end == spec)
            return false;
        spec = end;
        return true;
    }

    // Reads "g:2" as a group index, and "g:#5" or "g:i:5" as a group ID. Like a program or stream
    // ID it fills the single selector, so only one of these may appear.
    Step group() {
        if (ss->selector_kind != STREAM_LIST_ALL)
            return Step::combine_error;
        spec += 2;
        if (*spec == '#' || (*spec == 'i' && spec[1] == ':')) {
            ss->selector_kind = STREAM_LIST_GROUP_ID;
            // Skips one character for "#" and two for "i:".
            spec += 1 + (*spec == 'i');
        } else {
            ss->selector_kind = STREAM_LIST_GROUP_IDX;
        }
        if (!selector_number()) {
            av_log(logctx, AV_LOG_ERROR, "Expected stream group idx/ID, got: %s\n", spec);
            return fail(AVERROR(EINVAL));
        }
        av_log(logctx, AV_LOG_TRACE, "Parsed stream group %s: %lld; remainder: %s\n",
               ss->selector_kind == STREAM_LIST_GROUP_ID ? "ID" : "index",
               static_cast<long long>(ss->selector_id), spec);
        return Step::next;
    }

    // Parsing goes on after the number, so "p:1:a:0" means the first audio stream within program
    // 1.
    Step program() {
        if (ss->selector_kind != STREAM_LIST_ALL)
            return Step::combine_error;
        ss->selector_kind = STREAM_LIST_PROGRAM;
        spec += 2;
        if (!selector_number()) {
            av_log(logctx, AV_LOG_ERROR, "Expected program ID, got: %s\n", spec);
            return fail(AVERROR(EINVAL));
        }
        av_log(logctx, AV_LOG_TRACE, "Parsed program ID: %lld; remainder: %s\n",
               static_cast<long long>(ss->selector_id), spec);
        return Step::next;
    }

    Step disposition() {
        if (ss->disposition) {
            av_log(logctx, AV_LOG_ERROR, "Multiple disposition specifiers\n");
            return fail(AVERROR(EINVAL));
        }
        const AVClass* st_class = av_stream_get_class();
        // The stream class's own option supplies the flag names, so the names accepted are those
        // the library knows.
        const AVOption* o = av_opt_find(&st_class, "disposition", nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ);
        ZV_ASSERT(o);
        spec += 5;
        size_t len = 0;
        // '+' joins several flags, and the colon before the next component ends the list:
        // "disp:default+forced:a" yields "default+forced".
        while (is_alphanumeric(spec[len]) || spec[len] == '_' || spec[len] == '+')
            len++;
        CharPtr names(av_strndup(spec, len));
        if (!names)
            return fail(AVERROR(ENOMEM));
        int ret = av_opt_eval_flags(&st_class, o, names.get(), &ss->disposition);
        if (ret < 0) {
            av_log(logctx, AV_LOG_ERROR, "Invalid disposition specifier\n");
            return fail(ret);
        }
        spec += len;
        av_log(logctx, AV_LOG_TRACE, "Parsed disposition: 0x%x; remainder: %s\n", ss->disposition, spec);
        return Step::next;
    }

    // Reads "#5" or "i:5" and ends the specifier. No index can therefore follow, which
    // select_candidates asserts.
    Step stream_id() {
        if (ss->selector_kind != STREAM_LIST_ALL)
            return Step::combine_error;
        ss->selector_kind = STREAM_LIST_STREAM_ID;
        spec += 1 + (*spec == 'i');
        if (!selector_number()) {
            av_log(logctx, AV_LOG_ERROR, "Expected stream ID, got: %s\n", spec);
            return fail(AVERROR(EINVAL));
        }
        av_log(logctx, AV_LOG_TRACE, "Parsed stream ID: %lld; remainder: %s\n",
               static_cast<long long>(ss->selector_id), spec);
        return Step::stop;
    }

    // Reads "m:key" or "m:key:value" and ends the specifier. av_get_token stops at a colon unless
    // it is quoted or escaped, and allocates each string, which the specifier then owns. A null
    // meta_val means that the tag only has to exist.
    Step metadata() {
        spec += 2;
        ss->meta_key = av_get_token(&spec, ":");
        if (!ss->meta_key)
            return fail(AVERROR(ENOMEM));
        if (*spec == ':') {
            spec++;
            ss->meta_val = av_get_token(&spec, ":");
            if (!ss->meta_val)
                return fail(AVERROR(ENOMEM));
        }
        av_log(logctx, AV_LOG_TRACE, "Parsed metadata: %s:%s; remainder: %s", ss->meta_key,
               ss->meta_val ? ss->meta_val : "<any value>", spec);
        return Step::stop;
    }

    Step usable() {
        ss->usable_only = 1;
        spec++;
        av_log(logctx, AV_LOG_TRACE, "Parsed 'usable only'\n");
        return Step::stop;
    }

    Step component() {
        const char c = *spec;
        if (c >= '0' && c <= '9')
            return index();
        // The letter must stand alone: in "disp:default" the 'd' is followed by 'i', so the text
        // falls through to the disposition test instead of being read as a data type. c is tested
        // first because strchr also finds the terminating zero.
        if (c && strchr("vasdtV", c) && !is_alphanumeric(spec[1]))
            return media_type();
        if (c == 'g' && spec[1] == ':')
            return group();
        if (c == 'p' && spec[1] == ':')
            return program();
        if (!strncmp(spec, "disp:", 5))
            return disposition();
        if (c == '#' || (c == 'i' && spec[1] == ':'))
            return stream_id();
        if (c == 'm' && spec[1] == ':')
            return metadata();
        if (c == 'u' && (spec[1] == '\0' || spec[1] == ':'))
            return usable();
        // Unknown text is not an error yet; run() decides whether it may stay as the remainder.
        return Step::stop;
    }

    // For "v:0", media_type() leaves ":0", the colon is skipped, index() reads 0 and stops, and
    // nothing remains.
    int run(int allow_remainder) {
        while (*spec) {
            Step step = component();
            if (step == Step::combine_error) {
                av_log(logctx, AV_LOG_ERROR,
                       "Cannot combine multiple program/group designators in a single stream specifier");
                return AVERROR(EINVAL);
            }
            if (step == Step::error)
                return error;
            if (step == Step::stop)
                break;
            if (*spec == ':')
                spec++;
        }
        if (!*spec)
            return 0;
        // Only a caller that asks for it may have text left over, as with "0:foo", where the
        // remainder becomes "foo" without its colon.
        if (!allow_remainder) {
            av_log(logctx, AV_LOG_ERROR, "Trailing garbage at the end of a stream specifier: %s\n", spec);
            return AVERROR(EINVAL);
        }
        if (*spec == ':')
            spec++;
        ss->remainder = av_strdup(spec);
        if (!ss->remainder)
            return AVERROR(EINVAL);
        return 0;
    }
};

}  // namespace

// The caller releases the specifier after success; after a failure everything is already freed. An
// empty text sets no condition and so matches every stream.
int parse_stream_specifier(ParsedStreamSpecifier* ss, const char* spec, int allow_remainder, void* logctx) {
    reset_stream_specifier(ss);
    av_log(logctx, AV_LOG_TRACE, "Parsing stream specifier: %s\n", spec);
    SpecParser parser{ss, spec, logctx};
    int ret = parser.run(allow_remainder);
    if (ret < 0)
        release_stream_specifier(ss);
    return ret;
}

namespace {

// Audio needs a rate, channels and a sample format, and video needs a size and a pixel format.
// Other known types have nothing to check here, while an unknown type is unusable.
bool codec_parameters_usable(const AVCodecParameters* par) {
    switch (par->codec_type) {
    case AVMEDIA_TYPE_AUDIO:
        return par->sample_rate && par->ch_layout.nb_channels && par->format != AV_SAMPLE_FMT_NONE;
    case AVMEDIA_TYPE_VIDEO:
        return par->width && par->height && par->format != AV_PIX_FMT_NONE;
    case AVMEDIA_TYPE_UNKNOWN:
        return false;
    default:
        return true;
    }
}

// Every condition of the specifier except the index and the stream list.
bool candidate_passes(const ParsedStreamSpecifier* ss, const AVStream* candidate) {
    if (ss->media_type != AVMEDIA_TYPE_UNKNOWN) {
        if (ss->media_type != candidate->codecpar->codec_type)
            return false;
        if (ss->no_attached_pictures && (candidate->disposition & AV_DISPOSITION_ATTACHED_PIC))
            return false;
    }
    if (ss->meta_key) {
        // The tag name is compared without regard to case, but the value below must match exactly.
        const AVDictionaryEntry* tag = av_dict_get(candidate->metadata, ss->meta_key, nullptr, 0);
        if (!tag)
            return false;
        if (ss->meta_val && strcmp(tag->value, ss->meta_val))
            return false;
    }
    if (ss->usable_only && !codec_parameters_usable(candidate->codecpar))
        return false;
    // All requested flags must be set, so "default+forced" rejects a stream that is only default.
    if (ss->disposition && (candidate->disposition & ss->disposition) != ss->disposition)
        return false;
    return true;
}

// The streams a specifier searches, in the order its index counts them.
struct CandidateList {
    // At most one of program and group is set. With neither, a position in the list is the stream
    // index itself.
    const AVProgram* program = nullptr;
    const AVStreamGroup* group = nullptr;
    unsigned start = 0;
    unsigned end = 0;

    // Returns null for an index outside the file's streams, and match_stream_specifier skips such
    // entries without counting them.
    const AVStream* at(const AVFormatContext* s, unsigned i) const {
        unsigned stream_index = i;
        if (group)
            stream_index = group->streams[i]->index;
        else if (program)
            stream_index = program->stream_index[i];
        // Program tables come from the file; never index past the streams.
        return stream_index < s->nb_streams ? s->streams[stream_index] : nullptr;
    }
};

// With an ID the first group carrying it wins; otherwise the number is a position, and one out of
// range finds nothing.
const AVStreamGroup* find_stream_group(const ParsedStreamSpecifier* ss, const AVFormatContext* s) {
    if (ss->selector_kind == STREAM_LIST_GROUP_ID) {
        for (unsigned i = 0; i < s->nb_stream_groups; i++)
            if (s->stream_groups[i]->id == ss->selector_id)
                return s->stream_groups[i];
        return nullptr;
    }
    if (ss->selector_id >= 0 && ss->selector_id < s->nb_stream_groups)
        return s->stream_groups[ss->selector_id];
    return nullptr;
}

// Fills the candidate list; false when the specifier can never match st.
bool select_candidates(const ParsedStreamSpecifier* ss, const AVFormatContext* s, const AVStream* st,
                       void* logctx, CandidateList* list) {
    const unsigned st_index = static_cast<unsigned>(st->index);
    switch (ss->selector_kind) {
    case STREAM_LIST_ALL:
        // An index has to be counted from the first stream, but without one it is enough to look
        // at st alone. Streams after st cannot change the answer, so the list ends there: for
        // stream 3, "v:1" scans 0 to 3 and "v" just 3.
        list->start = ss->idx >= 0 ? 0 : st_index;
        list->end = st_index + 1;
        return true;
    case STREAM_LIST_STREAM_ID:
        // The grammar ends a specifier at a stream id, so no index can follow.
        ZV_ASSERT(ss->idx < 0);
        if (st->id != ss->selector_id)
            return false;
        list->start = st_index;
        list->end = st_index + 1;
        return true;
    case STREAM_LIST_PROGRAM:
        for (unsigned i = 0; i < s->nb_programs && !list->program; i++)
            if (s->programs[i]->id == ss->selector_id)
                list->program = s->programs[i];
        if (!list->program) {
            av_log(logctx, AV_LOG_WARNING, "No program with ID %lld exists, stream specifier can never match\n",
                   static_cast<long long>(ss->selector_id));
            return false;
        }
        // The whole program is listed, because its table has its own order and st may be anywhere
        // in it or absent. The start stays 0.
        list->end = list->program->nb_stream_indexes;
        return true;
    case STREAM_LIST_GROUP_ID:
    case STREAM_LIST_GROUP_IDX:
        list->group = find_stream_group(ss, s);
        if (!list->group) {
            av_log(logctx, AV_LOG_WARNING,
                   "No stream group with group %s %lld exists, stream specifier can never match\n",
                   ss->selector_kind == STREAM_LIST_GROUP_ID ? "ID" : "index",
                   static_cast<long long>(ss->selector_id));
            return false;
        }
        list->end = list->group->nb_streams;
        return true;
    default:
        ZV_ASSERT_TEXT(0, "valid stream list kind");
    }
}

}  // namespace

// Returns 1 or 0. st must be one of the streams of s, since it is recognised by its pointer.
int match_stream_specifier(const ParsedStreamSpecifier* ss, const AVFormatContext* s, const AVStream* st,
                           void* logctx) {
    CandidateList list;
    if (!select_candidates(ss, s, st, logctx, &list))
        return 0;
    int nb_matched = 0;
    for (unsigned i = list.start; i < list.end; i++) {
        const AVStream* candidate = list.at(s, i);
        if (!candidate || !candidate_passes(ss, candidate))
            continue;
        // nb_matched is the number of passing streams before st, so it is the position of st. With
        // video, audio, video and "v:1", stream 0 raises it to 1, the audio stream is passed over,
        // and stream 2 matches at position 1.
        if (candidate == st)
            return ss->idx < 0 || ss->idx == nb_matched;
        nb_matched++;
    }
    return 0;
}

// Gives 1 or 0, or a negative error for a malformed specifier, so callers must test for below zero
// first. Trailing text counts as malformed. The text is parsed anew on each call; for many
// streams, parse once and call match_stream_specifier.
int stream_matches_specifier(AVFormatContext* s, AVStream* st, const char* spec) {
    ParsedStreamSpecifier ss;
    int ret = parse_stream_specifier(&ss, spec, 0, nullptr);
    if (ret < 0)
        return ret;
    ret = match_stream_specifier(&ss, s, st, nullptr);
    release_stream_specifier(&ss);
    return ret;
}

}  // namespace zv
