// The flat writer (one path.key=value line per key) and the ini writer
// (one [path] block per section).
#include <charconv>
#include <cstddef>
#include <cstring>

#include "zvtools/vesklar/writers/vesklar_writer.h"
#include "zvtools/vesklar/writers/vesklar_writers.h"

namespace zv {

namespace {

// Writes keys under dotted paths, either repeated in front of each key (flat) or once in a
// bracketed header (ini). Opening a section extends the path of the level above into level_prefix,
// adding an index for array elements, so the outer levels must be opened first. The escapes are
// templates over a sink, which lets the same code write straight to the Writer or append to an
// AVBPrint for the functions exported at the end. Neither writer has anything to close, so both
// leave the end function null.
constexpr int kContainerFlags = SECTION_WRAPPER | SECTION_ARRAY;

// Index of the element just opened inside an array: packets and frames are
// numbered separately inside packets_and_frames.
unsigned int element_index(const Writer* w) {
    // The parent must exist, which holds because both begin functions return early for the root.
    if (w->parent_section()->id == SECTION_ID_PACKETS_AND_FRAMES)
        return w->packet_frame_index;
    return w->item_count[w->level - 1];
}

void append_text(AVBPrint* bp, const char* text) {
    av_bprint_append_data(bp, text, static_cast<unsigned>(strlen(text)));
}

void append_index(AVBPrint* bp, unsigned int index) {
    // A 32-bit index takes at most 10 digits. std::to_chars adds no terminator, so the length
    // comes from the end pointer it returns.
    char digits[16];
    av_bprint_append_data(bp, digits, static_cast<unsigned>(std::to_chars(digits, digits + 16, index).ptr - digits));
}

// The flat and ini escapes: escape_one(sink, c) writes the escape of one
// character; runs of characters that need none (those not in specials) go
// in one piece.
template <class Sink, class EscapeOne>
void escape_runs(const char* src, const char* specials, Sink&& sink, EscapeOne&& escape_one) {
    // Alternates plain runs with single escapes: for a=b and a set holding '=', the sink gets a,
    // then the escape of '=', then b. strcspn also stops at the terminator, which ends the loop.
    for (const char* p = src;;) {
        const size_t plain = strcspn(p, specials);
        if (plain)
            sink(p, plain);
        p += plain;
        if (!*p)
            return;
        // The unsigned type matters to callers that use c >> 4 as a table index.
        escape_one(sink, static_cast<unsigned char>(*p++));
    }
}

// Every control character, for the ini escape's set.
constexpr char kIniSpecials[] = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f"
                                "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f"
                                "#=:\\";

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

template <class Sink>
void flat_escape_key(const char* src, Sink&& sink) {
    // Puts out one underscore per replaced byte, not per run, so "a--b" becomes "a__b". Bytes
    // outside ASCII are replaced as well.
    for (const char* p = src; *p;) {
        const char* run = p;
        while (is_ascii_alnum(*p))
            p++;
        if (p > run)
            sink(run, static_cast<size_t>(p - run));
        for (; *p && !is_ascii_alnum(*p); p++)
            sink("_", 1);
    }
}

template <class Sink>
void flat_escape_value(const char* src, Sink&& sink) {
    // The value ends up between double quotes, so a quote or backslash in it must be escaped; the
    // backtick and the dollar sign keep a meaning inside double quotes in a shell. The text 5$
    // becomes 5\$.
    escape_runs(src, "\n\r\\\"`$", sink, [](auto& put, unsigned char c) {
        if (c == '\n')
            put("\\n", 2);
        else if (c == '\r')
            put("\\r", 2);
        else {
            const char pair[] = {'\\', static_cast<char>(c)};
            put(pair, 2);
        }
    });
}

template <class Sink>
void ini_escape(const char* src, Sink&& sink) {
    escape_runs(src, kIniSpecials, sink, [](auto& put, unsigned char c) {
        switch (c) {
        case '\b': put("\\b", 2); break;
        case '\t': put("\\t", 2); break;
        case '\n': put("\\n", 2); break;
        case '\f': put("\\f", 2); break;
        case '\r': put("\\r", 2); break;
        // These have a meaning of their own in ini syntax, as comment mark, separators and escape
        // character, so they get a backslash: a=b becomes a\=b.
        case '#':
        case '=':
        case ':':
        case '\\': {
            const char pair[] = {'\\', static_cast<char>(c)};
            put(pair, 2);
            break;
        }
        default: {
            static constexpr char kHex[] = "0123456789abcdef";
            // Control characters without a short form get four hex digits. The first two are fixed
            // at 0 since the value is below 0x20: 0x1b becomes \x001b.
            const char code[] = {'\\', 'x', '0', '0', kHex[c >> 4], kHex[c & 15]};
            put(code, sizeof(code));
        }
        }
    });
}

// ------------------------------------------------------------------- flat

struct FlatContext {
    const AVClass* av_class;
    char* sep_str;
    // Set from sep_str by flat_init; the path itself is joined with sep_str, which is then known
    // to be one byte long.
    char sep;
    int hierarchical;
};

#define OFFSET(x) offsetof(FlatContext, x)
const AVOption flat_options[] = {
    {"sep_char", "set separator", OFFSET(sep_str), AV_OPT_TYPE_STRING, {.str = "."}, 0, 0, 0, nullptr},
    {"s", "set separator", OFFSET(sep_str), AV_OPT_TYPE_STRING, {.str = "."}, 0, 0, 0, nullptr},
    {"hierarchical", "specify if the section specification should be hierarchical", OFFSET(hierarchical),
     AV_OPT_TYPE_BOOL, {.i64 = 1}, 0, 1, 0, nullptr},
    {"h", "specify if the section specification should be hierarchical", OFFSET(hierarchical), AV_OPT_TYPE_BOOL,
     {.i64 = 1}, 0, 1, 0, nullptr},
    {nullptr, nullptr, 0, AV_OPT_TYPE_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFFSET

constexpr AVClass flat_class = make_writer_class("flat", flat_options);

FlatContext* flat_ctx(Writer* w) { return static_cast<FlatContext*>(w->private_state); }

int flat_init(Writer* w) {
    FlatContext* ctx = flat_ctx(w);
    // Counts bytes, so an empty string and a multi-byte character are both refused with
    // AVERROR(EINVAL).
    if (strlen(ctx->sep_str) != 1) {
        av_log(w, AV_LOG_ERROR, "Item separator '%s' specified, but must contain a single character\n",
               ctx->sep_str);
        return AVERROR(EINVAL);
    }
    ctx->sep = ctx->sep_str[0];
    return 0;
}

// With the defaults, an array "streams" gets the prefix "streams." and its first element "stream"
// gets "streams.stream.0.", so a key reads streams.stream.0.index=0.
void flat_begin_section(Writer* w, const void*) {
    FlatContext* ctx = flat_ctx(w);
    const OutputSection* section = w->section();
    const OutputSection* parent = w->parent_section();
    AVBPrint* prefix = &w->level_prefix[w->level];
    av_bprint_clear(prefix);
    // The root keeps an empty prefix, so its name does not appear in the paths.
    if (!parent)
        return;
    append_text(prefix, w->level_prefix[w->level - 1].str);
    // Without hierarchical, wrappers and arrays drop out of the path and the element above becomes
    // "stream.0.". The index is still added, as it depends on the parent's flags.
    if (ctx->hierarchical || !(section->flags & kContainerFlags)) {
        append_text(prefix, section->name);
        append_text(prefix, ctx->sep_str);
        if (parent->flags & SECTION_ARRAY) {
            append_index(prefix, element_index(w));
            append_text(prefix, ctx->sep_str);
        }
    }
}

void flat_write_integer(Writer* w, const char* key, int64_t value) {
    w->put_text(w->level_prefix[w->level]);
    w->put_text(key);
    w->put_char('=');
    // Integers go out bare, whereas flat_write_string puts its values in quotes.
    w->put_integer(value);
    w->put_char('\n');
}

void flat_write_string(Writer* w, const char* key, const char* value) {
    auto sink = [w](const char* data, size_t size) { w->put_data(data, size); };
    w->put_text(w->level_prefix[w->level]);
    // The prefix is written as it stands because escaping it would turn the separators in it into
    // underscores.
    flat_escape_key(key, sink);
    w->put_data("=\"", 2);
    flat_escape_value(value, sink);
    w->put_data("\"\n", 2);
}

// -------------------------------------------------------------------- ini

struct IniContext {
    const AVClass* av_class;
    int hierarchical;
};

#define OFFSET(x) offsetof(IniContext, x)
const AVOption ini_options[] = {
    {"hierarchical", "specify if the section specification should be hierarchical", OFFSET(hierarchical),
     AV_OPT_TYPE_BOOL, {.i64 = 1}, 0, 1, 0, nullptr},
    {"h", "specify if the section specification should be hierarchical", OFFSET(hierarchical), AV_OPT_TYPE_BOOL,
     {.i64 = 1}, 0, 1, 0, nullptr},
    {nullptr, nullptr, 0, AV_OPT_TYPE_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFFSET

constexpr AVClass ini_class = make_writer_class("ini", ini_options);

// Adds the section to the path and prints it as a header, for example [streams.stream.0]. Unlike
// the flat prefix, the path has no trailing separator.
void ini_begin_section(Writer* w, const void*) {
    const IniContext* ctx = static_cast<IniContext*>(w->private_state);
    const OutputSection* section = w->section();
    const OutputSection* parent = w->parent_section();
    AVBPrint* prefix = &w->level_prefix[w->level];
    av_bprint_clear(prefix);
    if (!parent) {
        w->put_text("# vesklar output\n\n");
        return;
    }
    // Puts a blank line before this section if the parent level already has an item, so blocks
    // stay apart.
    if (w->item_count[w->level - 1])
        w->put_char('\n');
    append_text(prefix, w->level_prefix[w->level - 1].str);
    if (ctx->hierarchical || !(section->flags & kContainerFlags)) {
        // Directly below the root the path is still empty, and a dot here would give ".streams".
        if (prefix->str[0])
            av_bprint_chars(prefix, '.', 1);
        append_text(prefix, section->name);
        if (parent->flags & SECTION_ARRAY) {
            av_bprint_chars(prefix, '.', 1);
            append_index(prefix, element_index(w));
        }
    }
    // Wrappers and arrays may lengthen the path but get no header, since the elements inside them
    // print their own.
    if (!(section->flags & kContainerFlags)) {
        w->put_char('[');
        w->put_text(*prefix);
        w->put_data("]\n", 2);
    }
}

void ini_write_integer(Writer* w, const char* key, int64_t value) {
    // The path is left out because the last header printed already states it; keys therefore
    // belong to the block opened last.
    w->put_text(key);
    w->put_char('=');
    w->put_integer(value);
    w->put_char('\n');
}

void ini_write_string(Writer* w, const char* key, const char* value) {
    auto sink = [w](const char* data, size_t size) { w->put_data(data, size); };
    // Keys are escaped by the same rules as values, so an equals sign in a key cannot be taken for
    // the one that ends it.
    ini_escape(key, sink);
    w->put_char('=');
    ini_escape(value, sink);
    w->put_char('\n');
}

}  // namespace

// Appends to dst, keeping what it holds, and returns the text of the whole buffer. The pointer
// belongs to dst and may change when dst grows.
const char* flat_escape_key_str(AVBPrint* dst, const char* src) {
    flat_escape_key(src, BPrintSink{dst});
    return dst->str;
}

const char* flat_escape_value_str(AVBPrint* dst, const char* src) {
    flat_escape_value(src, BPrintSink{dst});
    return dst->str;
}

const char* ini_escape_str(AVBPrint* dst, const char* src) {
    ini_escape(src, BPrintSink{dst});
    return dst->str;
}

// Each line is complete once its key is written, so the slot for an end function is null.
const WriterDefinition flat_writer = {
    &flat_class,
    sizeof(FlatContext),
    "flat",
    flat_init,
    nullptr,
    flat_begin_section,
    nullptr,
    flat_write_integer,
    flat_write_string,
    WRITER_SHOWS_OPTIONAL_FIELDS | WRITER_PACKETS_AND_FRAMES_TOGETHER,
};

// The init slot is null too: the one option, hierarchical, is used as it is.
const WriterDefinition ini_writer = {
    &ini_class,
    sizeof(IniContext),
    "ini",
    nullptr,
    nullptr,
    ini_begin_section,
    nullptr,
    ini_write_integer,
    ini_write_string,
    WRITER_SHOWS_OPTIONAL_FIELDS | WRITER_PACKETS_AND_FRAMES_TOGETHER,
};

}  // namespace zv
