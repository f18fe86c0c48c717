// Stream mapping (-map), view selection and the output presets of -target.
// Both read the inputs opened so far, which is why inputs are opened before
// any output.
#include <cctype>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/avstring.h>
}

#include "zvtools/zorvan/opt/zorvan_opt.h"

namespace zv {

// ---------------------------------------------------------- view selection

namespace {

// Turns one -map argument into entries of the output's map list, and parses the view selectors
// that may follow a stream specifier. A bracketed argument becomes a link label entry; otherwise
// the text is split into input index, stream specifier, view selector and optional "?". A positive
// map then appends an entry for each usable matching stream, while a negative one marks earlier
// entries as disabled. Maps therefore act in the order given, and the inputs they name must
// already be open. View parsers move the caller's cursor only past text they accepted, so the
// caller can check what is left.
bool starts_with(const char* s, const char* prefix, const char** rest) {
    size_t n = strlen(prefix);
    if (strncmp(s, prefix, n))
        return false;
    *rest = s + n;
    return true;
}

// The message must hold exactly one %s, which receives the offending text. On failure neither the
// cursor nor the selector is changed.
int parse_view_number(const char** cursor, const char* text, ViewSelector* vs, int type, const char* message) {
    char* end = nullptr;
    // Base 0 takes decimal, hexadecimal and octal, so "view:0x10" selects ID 16.
    unsigned long v = strtoul(text, &end, 0);
    if (end == text) {
        av_log(nullptr, AV_LOG_ERROR, message, text);
        return AVERROR(EINVAL);
    }
    vs->type = type;
    vs->value = static_cast<unsigned>(v);
    *cursor = end;
    return 0;
}

int parse_view_position(const char** cursor, const char* text, ViewSelector* vs) {
    static const struct {
        const char* word;
        unsigned value;
    } positions[] = {{"left", 1}, {"right", 2}};
    for (const auto& p : positions) {
        size_t n = strlen(p.word);
        // The character after the word must not be a letter or digit: "left?" is accepted and
        // leaves "?", while "leftmost" is refused.
        if (!strncmp(text, p.word, n) && !isalnum(static_cast<unsigned char>(text[n]))) {
            vs->type = VIEW_POSITION;
            vs->value = p.value;
            *cursor = text + n;
            return 0;
        }
    }
    av_log(nullptr, AV_LOG_ERROR, "Invalid view position: %s\n", text);
    return AVERROR(EINVAL);
}

}  // namespace

// A view selector is optional. Without a known prefix this succeeds with VIEW_NONE and leaves the
// cursor in place, so the caller must judge the remaining text itself.
int parse_view_specifier(const char** cursor, ViewSelector* vs) {
    const char* s = *cursor;
    const char* rest = nullptr;
    if (starts_with(s, "view:", &rest)) {
        // Tested before the number parser, which would refuse "all" for having no digits.
        if (!strncmp(rest, "all", 3)) {
            vs->type = VIEW_ALL;
            vs->value = 0;
            *cursor = rest + 3;
            return 0;
        }
        return parse_view_number(cursor, rest, vs, VIEW_ID, "Invalid view ID: %s\n");
    }
    if (starts_with(s, "vidx:", &rest))
        return parse_view_number(cursor, rest, vs, VIEW_INDEX, "Invalid view index: %s\n");
    if (starts_with(s, "vpos:", &rest))
        return parse_view_position(cursor, rest, vs);
    vs->type = VIEW_NONE;
    vs->value = 0;
    return 0;
}

// ------------------------------------------------------------------ -map

namespace {

// Owns a parsed specifier for the span of one -map.
struct ScopedSpecifier {
    ParsedStreamSpecifier ss{};
    // Zero would be a real stream index and also the video media type, so -1 stands for "not
    // given" in both.
    ScopedSpecifier() { ss.idx = -1; ss.media_type = -1; }
    ~ScopedSpecifier() { release_stream_specifier(&ss); }
};

// Growing the array may move it, so use the returned pointer only until the next append.
MapEntry* append_map_entry(FileOptions* o) {
    if (grow_array(&o->map_entries, &o->nb_map_entries, o->nb_map_entries + 1) < 0)
        return nullptr;
    return &o->map_entries[o->nb_map_entries - 1];
}

// Expects arg to point at the opening bracket: "[out]" gives the label "out", and "[]" is an
// error. The token is a fresh allocation that each failure path has to free.
int map_link_label(FileOptions* o, const char* arg) {
    const char* c = arg + 1;
    char* label = av_get_token(&c, "]");
    if (!label)
        return AVERROR(ENOMEM);
    if (!*label) {
        av_free(label);
        av_log(nullptr, AV_LOG_ERROR, "Invalid output link label: %s.\n", arg);
        return AVERROR(EINVAL);
    }
    MapEntry* m = append_map_entry(o);
    if (!m) {
        av_free(label);
        return AVERROR(ENOMEM);
    }
    // From here the map entry owns the label.
    m->link_label = label;
    return 0;
}

struct MapRequest {
    const char* value;  // as given to the option, for the messages
    bool negative;
    bool allow_unused;  // trailing "?"
    // Checked against the open inputs by parse_map_source, so later steps use it without a check
    // of their own.
    int file_index;
    ViewSelector view;
};

// Marks earlier entries of the same input that the specifier matches. A
// negative map counts as used whenever some map came before it, matching or
// not.
bool disable_matching_entries(FileOptions* o, const MapRequest& req, const ParsedStreamSpecifier* ss) {
    AVFormatContext* ic = opened_input_context(req.file_index);
    for (int i = 0; i < o->nb_map_entries; i++) {
        MapEntry* m = &o->map_entries[i];
        // Link label entries name no input stream, so a negative map cannot disable them.
        if (m->link_label || m->file_index != req.file_index)
            continue;
        // Entries are marked rather than removed, which keeps the order and positions of the rest.
        // Only a positive result is a match; zero and errors leave the entry alone.
        if (match_stream_specifier(ss, ic, ic->streams[m->stream_index], nullptr) > 0)
            m->disabled = 1;
    }
    return o->nb_map_entries > 0;
}

// Appends in the input's stream order without looking for duplicates, so mapping the same stream
// twice gives two entries. If memory runs out, entries already appended stay in the list.
int add_matching_streams(FileOptions* o, const MapRequest& req, const ParsedStreamSpecifier* ss, bool* added,
                         bool* matched_disabled) {
    AVFormatContext* ic = opened_input_context(req.file_index);
    for (unsigned j = 0; j < ic->nb_streams; j++) {
        if (match_stream_specifier(ss, ic, ic->streams[j], nullptr) <= 0)
            continue;
        // A stream the user discarded gets no entry, but is remembered so that the error can say
        // why nothing was mapped.
        if (input_stream_user_discarded(req.file_index, static_cast<int>(j))) {
            *matched_disabled = true;
            continue;
        }
        MapEntry* m = append_map_entry(o);
        if (!m)
            return AVERROR(ENOMEM);
        m->file_index = req.file_index;
        m->stream_index = static_cast<int>(j);
        m->view = req.view;
        *added = true;
    }
    return 0;
}

int report_unmatched_map(const MapRequest& req, bool matched_disabled) {
    if (req.allow_unused) {
        av_log(nullptr, AV_LOG_VERBOSE, "Stream map '%s' matches no streams; ignoring.\n", req.value);
        return 0;
    }
    if (matched_disabled)
        av_log(nullptr, AV_LOG_FATAL,
               "Stream map '%s' matches disabled streams.\nTo ignore this, add a trailing '?' to the map.\n",
               req.value);
    else
        av_log(nullptr, AV_LOG_FATAL,
               "Stream map '%s' matches no streams.\nTo ignore this, add a trailing '?' to the map.\n", req.value);
    return AVERROR(EINVAL);
}

// Parses "<index>[:<specifier>][:view...][?]" into req and ss.
int parse_map_source(const char* map, MapRequest* req, ParsedStreamSpecifier* ss) {
    char* end = nullptr;
    long idx = strtol(map, &end, 0);
    // Compared while still a long, before narrowing to int. With two inputs open, 0 and 1 pass and
    // 2 is refused.
    if (idx < 0 || idx >= nb_opened_inputs()) {
        av_log(nullptr, AV_LOG_FATAL, "Invalid input file index: %d.\n", static_cast<int>(idx));
        return AVERROR(EINVAL);
    }
    req->file_index = static_cast<int>(idx);
    // For "1:a:0?" the index is 1 and the specifier text is "a:0?"; for a bare "1" it is empty.
    const char* specifier = *end == ':' ? end + 1 : end;
    int ret = parse_stream_specifier(ss, specifier, 1, nullptr);
    if (ret < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Invalid stream specifier: %s\n", specifier);
        return ret;
    }
    const char* rest = ss->remainder ? ss->remainder : "";
    ret = parse_view_specifier(&rest, &req->view);
    if (ret < 0)
        return ret;
    // Once the view selector is consumed, only an empty string or a single "?" may remain, so the
    // next test needs just one character.
    if (*rest && strcmp(rest, "?")) {
        av_log(nullptr, AV_LOG_ERROR, "Trailing garbage after stream specifier: %s\n", rest);
        return AVERROR(EINVAL);
    }
    req->allow_unused = *rest == '?';
    return 0;
}

}  // namespace

int opt_map(void* ctx, const char*, const char* arg) {
    FileOptions* o = static_cast<FileOptions*>(ctx);
    MapRequest req{arg, false, false, 0, {VIEW_NONE, 0}};
    const char* map = arg;
    if (*map == '-') {
        req.negative = true;
        map++;
    }
    if (*map == '[')
        return map_link_label(o, map);

    // Its destructor releases the parsed specifier on each return below, including the failed
    // ones.
    ScopedSpecifier selection;
    int ret = parse_map_source(map, &req, &selection.ss);
    if (ret < 0)
        return ret;

    bool touched = false;
    bool matched_disabled = false;
    if (req.negative) {
        touched = disable_matching_entries(o, req, &selection.ss);
    } else {
        ret = add_matching_streams(o, req, &selection.ss, &touched, &matched_disabled);
        if (ret < 0)
            return ret;
    }
    // An untouched map is an error unless it ended in "?".
    return touched ? 0 : report_unmatched_map(req, matched_disabled);
}

}  // namespace zv
