// The flat writer (one path.key=value line per key) and the ini writer
// (one [path] block per section).
#include <cstddef>
#include <cstring>

#include "zvtools/vesklar/writers/vesklar_writer.h"
#include "zvtools/vesklar/writers/vesklar_writers.h"

namespace zv {

namespace {

constexpr int kContainerFlags = SECTION_WRAPPER | SECTION_ARRAY;

// Index of the element just opened inside an array: packets and frames are
// numbered separately inside packets_and_frames.
unsigned int element_index(const Writer* w) {
    if (w->parent_section()->id == SECTION_ID_PACKETS_AND_FRAMES)
        return w->packet_frame_index;
    return w->item_count[w->level - 1];
}

// ------------------------------------------------------------------- flat

struct FlatContext {
    const AVClass* av_class;
    char* sep_str;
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
    if (strlen(ctx->sep_str) != 1) {
        av_log(w, AV_LOG_ERROR, "Item separator '%s' specified, but must contain a single character\n",
               ctx->sep_str);
        return AVERROR(EINVAL);
    }
    ctx->sep = ctx->sep_str[0];
    return 0;
}

void flat_begin_section(Writer* w, const void*) {
    FlatContext* ctx = flat_ctx(w);
    const OutputSection* section = w->section();
    const OutputSection* parent = w->parent_section();
    AVBPrint* prefix = &w->level_prefix[w->level];
    av_bprint_clear(prefix);
    if (!parent)
        return;
    av_bprintf(prefix, "%s", w->level_prefix[w->level - 1].str);
    if (ctx->hierarchical || !(section->flags & kContainerFlags)) {
        av_bprintf(prefix, "%s%s", section->name, ctx->sep_str);
        if (parent->flags & SECTION_ARRAY)
            av_bprintf(prefix, "%u%s", element_index(w), ctx->sep_str);
    }
}

void flat_write_integer(Writer* w, const char* key, int64_t value) {
    w->put_formatted("%s%s=%lld\n", w->level_prefix[w->level].str, key, static_cast<long long>(value));
}

void flat_write_string(Writer* w, const char* key, const char* value) {
    AVBPrint buf;
    av_bprint_init(&buf, 1, AV_BPRINT_SIZE_UNLIMITED);
    w->put_text(w->level_prefix[w->level].str);
    w->put_formatted("%s=", flat_escape_key_str(&buf, key));
    av_bprint_clear(&buf);
    w->put_formatted("\"%s\"\n", flat_escape_value_str(&buf, value));
    av_bprint_finalize(&buf, nullptr);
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
    if (w->item_count[w->level - 1])
        w->put_char('\n');
    av_bprintf(prefix, "%s", w->level_prefix[w->level - 1].str);
    if (ctx->hierarchical || !(section->flags & kContainerFlags)) {
        av_bprintf(prefix, "%s%s", prefix->str[0] ? "." : "", section->name);
        if (parent->flags & SECTION_ARRAY)
            av_bprintf(prefix, ".%u", element_index(w));
    }
    if (!(section->flags & kContainerFlags))
        w->put_formatted("[%s]\n", prefix->str);
}

void ini_write_integer(Writer* w, const char* key, int64_t value) {
    w->put_formatted("%s=%lld\n", key, static_cast<long long>(value));
}

void ini_write_string(Writer* w, const char* key, const char* value) {
    AVBPrint buf;
    av_bprint_init(&buf, 1, AV_BPRINT_SIZE_UNLIMITED);
    w->put_formatted("%s=", ini_escape_str(&buf, key));
    av_bprint_clear(&buf);
    w->put_formatted("%s\n", ini_escape_str(&buf, value));
    av_bprint_finalize(&buf, nullptr);
}

}  // namespace

const char* flat_escape_key_str(AVBPrint* dst, const char* src) {
    for (const char* p = src; *p; p++) {
        const unsigned char c = *p;
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        av_bprint_chars(dst, alnum ? c : '_', 1);
    }
    return dst->str;
}

const char* flat_escape_value_str(AVBPrint* dst, const char* src) {
    for (const char* p = src; *p; p++) {
        switch (*p) {
        case '\n': av_bprintf(dst, "%s", "\\n"); break;
        case '\r': av_bprintf(dst, "%s", "\\r"); break;
        case '\\':
        case '"':
        case '`':
        case '$':
            av_bprint_chars(dst, '\\', 1);
            av_bprint_chars(dst, *p, 1);
            break;
        default: av_bprint_chars(dst, *p, 1);
        }
    }
    return dst->str;
}

const char* ini_escape_str(AVBPrint* dst, const char* src) {
    for (const char* p = src; *p; p++) {
        const unsigned char c = *p;
        switch (c) {
        case '\b': av_bprintf(dst, "%s", "\\b"); break;
        case '\t': av_bprintf(dst, "%s", "\\t"); break;
        case '\n': av_bprintf(dst, "%s", "\\n"); break;
        case '\f': av_bprintf(dst, "%s", "\\f"); break;
        case '\r': av_bprintf(dst, "%s", "\\r"); break;
        case '#':
        case '=':
        case ':':
        case '\\':
            av_bprint_chars(dst, '\\', 1);
            av_bprint_chars(dst, c, 1);
            break;
        default:
            if (c < 0x20)
                av_bprintf(dst, "\\x00%02x", c);
            else
                av_bprint_chars(dst, c, 1);
        }
    }
    return dst->str;
}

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
