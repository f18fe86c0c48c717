// The json writer: one document, sections as objects and arrays, integers
// as numbers and everything else as strings.
#include <cstddef>
#include <cstring>

#include "zvtools/vesklar/writers/vesklar_writer.h"
#include "zvtools/vesklar/writers/vesklar_writers.h"

namespace zv {

namespace {

struct JsonContext {
    const AVClass* av_class;
    int indent_level;
    int compact;
    const char* item_sep;
    const char* item_start_end;
};

#define OFFSET(x) offsetof(JsonContext, x)
const AVOption json_options[] = {
    {"compact", "enable compact output", OFFSET(compact), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, 0, nullptr},
    {"c", "enable compact output", OFFSET(compact), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, 0, nullptr},
    {nullptr, nullptr, 0, AV_OPT_TYPE_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFFSET

constexpr AVClass json_class = make_writer_class("json", json_options);

JsonContext* json_ctx(Writer* w) { return static_cast<JsonContext*>(w->private_state); }

void json_indent(Writer* w) { w->put_formatted("%*c", json_ctx(w)->indent_level * 4, ' '); }

bool in_packets_and_frames(const Writer* w) {
    const OutputSection* parent = w->parent_section();
    return parent && parent->id == SECTION_ID_PACKETS_AND_FRAMES;
}

int json_init(Writer* w) {
    JsonContext* ctx = json_ctx(w);
    ctx->item_sep = ctx->compact ? ", " : ",\n";
    ctx->item_start_end = ctx->compact ? " " : "\n";
    return 0;
}

void json_begin_section(Writer* w, const void*) {
    JsonContext* ctx = json_ctx(w);
    const OutputSection* section = w->section();
    const OutputSection* parent = w->parent_section();
    if (parent && w->item_count[w->level - 1])
        w->put_text(",\n");
    if (section->flags & SECTION_WRAPPER) {
        w->put_text("{\n");
        ctx->indent_level++;
        return;
    }
    AVBPrint buf;
    av_bprint_init(&buf, 1, AV_BPRINT_SIZE_UNLIMITED);
    json_indent(w);
    ctx->indent_level++;
    if (section->flags & SECTION_ARRAY) {
        w->put_formatted("\"%s\": [\n", json_escape_str(&buf, section->name));
    } else if (!parent || !(parent->flags & SECTION_ARRAY)) {
        w->put_formatted("\"%s\": {%s", json_escape_str(&buf, section->name), ctx->item_start_end);
    } else {
        w->put_formatted("{%s", ctx->item_start_end);
        if (in_packets_and_frames(w)) {
            if (!ctx->compact)
                json_indent(w);
            w->put_formatted("\"type\": \"%s\"", section->name);
            w->item_count[w->level]++;
        }
    }
    av_bprint_finalize(&buf, nullptr);
}

void json_end_section(Writer* w) {
    JsonContext* ctx = json_ctx(w);
    const OutputSection* section = w->section();
    if (w->level == 0) {
        ctx->indent_level--;
        w->put_text("\n}\n");
    } else if (section->flags & SECTION_ARRAY) {
        w->put_char('\n');
        ctx->indent_level--;
        json_indent(w);
        w->put_char(']');
    } else {
        w->put_text(ctx->item_start_end);
        ctx->indent_level--;
        if (!ctx->compact)
            json_indent(w);
        w->put_char('}');
    }
}

// Separator and indentation before a key.
void json_key_start(Writer* w) {
    JsonContext* ctx = json_ctx(w);
    if (w->item_count[w->level] || in_packets_and_frames(w))
        w->put_text(ctx->item_sep);
    if (!ctx->compact)
        json_indent(w);
}

void json_write_integer(Writer* w, const char* key, int64_t value) {
    json_key_start(w);
    AVBPrint buf;
    av_bprint_init(&buf, 1, AV_BPRINT_SIZE_UNLIMITED);
    w->put_formatted("\"%s\": %lld", json_escape_str(&buf, key), static_cast<long long>(value));
    av_bprint_finalize(&buf, nullptr);
}

void json_write_string(Writer* w, const char* key, const char* value) {
    json_key_start(w);
    AVBPrint buf;
    av_bprint_init(&buf, 1, AV_BPRINT_SIZE_UNLIMITED);
    w->put_formatted("\"%s\":", json_escape_str(&buf, key));
    av_bprint_clear(&buf);
    w->put_formatted(" \"%s\"", json_escape_str(&buf, value));
    av_bprint_finalize(&buf, nullptr);
}

}  // namespace

const char* json_escape_str(AVBPrint* dst, const char* src) {
    static const char escaped[] = {'"', '\\', '\b', '\f', '\n', '\r', '\t', 0};
    static const char letters[] = {'"', '\\', 'b', 'f', 'n', 'r', 't', 0};
    for (const char* p = src; *p; p++) {
        const char* hit = strchr(escaped, *p);
        if (hit) {
            av_bprint_chars(dst, '\\', 1);
            av_bprint_chars(dst, letters[hit - escaped], 1);
        } else if (static_cast<unsigned char>(*p) < 0x20) {
            av_bprintf(dst, "\\u00%02x", static_cast<unsigned char>(*p));
        } else {
            av_bprint_chars(dst, *p, 1);
        }
    }
    return dst->str;
}

const WriterDefinition json_writer = {
    &json_class,
    sizeof(JsonContext),
    "json",
    json_init,
    nullptr,
    json_begin_section,
    json_end_section,
    json_write_integer,
    json_write_string,
    WRITER_PACKETS_AND_FRAMES_TOGETHER,
};

}  // namespace zv
