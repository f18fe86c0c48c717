// The json writer: one document, sections as objects and arrays, integers
// as numbers and everything else as strings.
#include <cstddef>
#include <cstring>

#include "zvtools/vesklar/writers/vesklar_writer.h"
#include "zvtools/vesklar/writers/vesklar_writers.h"

namespace zv {

namespace {

// Writes the sections as one json document, with item_count deciding where commas go and
// indent_level tracking the depth. Opening a section raises indent_level and closing it lowers it,
// so begin and end calls must pair up. json_init must run first, because it turns the compact
// option into the separator and line-end strings that the section and key functions print. Keys
// and string values share one table-driven escape, which the exported json_escape_str also uses.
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

// Four spaces per level: inside the root wrapper an array starts at column 4, its elements at 8
// and their keys at 12.
void json_indent(Writer* w) { w->put_indent(json_ctx(w)->indent_level * 4); }

// Hands the json form of src to put(data, size), each run of characters
// that need no escape in one piece.
// Characters that end a plain run: controls (the terminator among them),
// the double quote and the backslash.
constexpr struct JsonSpecials {
    bool at[256] = {};
    constexpr JsonSpecials() {
        // Starts at 0 so that the terminator is in the table; the scan in json_escape relies on it
        // to stop at the end of the string.
        for (int c = 0; c < 0x20; c++)
            at[c] = true;
        at[static_cast<unsigned char>('"')] = at[static_cast<unsigned char>('\\')] = true;
    }
} kJsonSpecials;

template <class Put>
void json_escape(const char* src, Put&& put) {
    static constexpr char kHex[] = "0123456789abcdef";
    // Start of the plain characters not yet handed out. They are passed on in one call when a
    // special character or the end is reached.
    const char* run = src;
    for (const char* p = src;; p++) {
        while (!kJsonSpecials.at[static_cast<unsigned char>(*p)])
            p++;
        const unsigned char c = *p;
        // Must come before the test for the end, or the plain text after the last escape would be
        // lost.
        if (p > run)
            put(run, static_cast<size_t>(p - run));
        if (!c)
            return;
        run = p + 1;
        switch (c) {
        case '"': put("\\\"", 2); break;
        case '\\': put("\\\\", 2); break;
        case '\b': put("\\b", 2); break;
        case '\f': put("\\f", 2); break;
        case '\n': put("\\n", 2); break;
        case '\r': put("\\r", 2); break;
        case '\t': put("\\t", 2); break;
        default: {
            const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
            put(u, sizeof(u));
        }
        }
    }
}

// A quoted, escaped string.
void json_put_string(Writer* w, const char* text) {
    w->put_char('"');
    json_escape(text, [w](const char* data, size_t size) { w->put_data(data, size); });
    w->put_char('"');
}

bool in_packets_and_frames(const Writer* w) {
    const OutputSection* parent = w->parent_section();
    return parent && parent->id == SECTION_ID_PACKETS_AND_FRAMES;
}

int json_init(Writer* w) {
    JsonContext* ctx = json_ctx(w);
    // Compact output still separates items with ", ", but keeps the keys of an object on one line.
    ctx->item_sep = ctx->compact ? ", " : ",\n";
    ctx->item_start_end = ctx->compact ? " " : "\n";
    return 0;
}

// Picks the opening by context: a wrapper is a bare brace, an array or an object outside an array
// gets its name as key, and an object inside an array has no name.
void json_begin_section(Writer* w, const void*) {
    JsonContext* ctx = json_ctx(w);
    const OutputSection* section = w->section();
    const OutputSection* parent = w->parent_section();
    // The comma belongs to the parent's list, hence the count of the level above.
    if (parent && w->item_count[w->level - 1])
        w->put_data(",\n", 2);
    if (section->flags & SECTION_WRAPPER) {
        w->put_data("{\n", 2);
        ctx->indent_level++;
        return;
    }
    json_indent(w);
    ctx->indent_level++;
    if (section->flags & SECTION_ARRAY) {
        json_put_string(w, section->name);
        w->put_data(": [\n", 4);
    } else if (!parent || !(parent->flags & SECTION_ARRAY)) {
        json_put_string(w, section->name);
        w->put_data(": {", 3);
        w->put_text(ctx->item_start_end);
    } else {
        w->put_char('{');
        w->put_text(ctx->item_start_end);
        // Packets and frames share one array here and its elements have no names, so a "type"
        // member tells a reader which kind each one is.
        if (in_packets_and_frames(w)) {
            if (!ctx->compact)
                json_indent(w);
            w->put_data("\"type\": \"", 9);
            w->put_text(section->name);
            w->put_char('"');
            // Counts the member just written, so that a child section opened next puts a comma
            // before itself.
            w->item_count[w->level]++;
        }
    }
}

void json_end_section(Writer* w) {
    JsonContext* ctx = json_ctx(w);
    const OutputSection* section = w->section();
    // The root's brace stands at column 0, so it needs no indentation.
    if (w->level == 0) {
        ctx->indent_level--;
        w->put_data("\n}\n", 3);
    } else if (section->flags & SECTION_ARRAY) {
        w->put_char('\n');
        // Lowered before indenting, so the bracket lines up with the line that opened the array.
        ctx->indent_level--;
        json_indent(w);
        w->put_char(']');
    } else {
        w->put_text(ctx->item_start_end);
        ctx->indent_level--;
        // In compact mode the brace follows the last key on the same line, so no indentation is
        // wanted.
        if (!ctx->compact)
            json_indent(w);
        w->put_char('}');
    }
}

// Separator, indentation and the quoted key with its colon.
void json_key(Writer* w, const char* key) {
    JsonContext* ctx = json_ctx(w);
    // An element of packets_and_frames already holds its "type" member, so even its first key
    // needs a separator.
    if (w->item_count[w->level] || in_packets_and_frames(w))
        w->put_text(ctx->item_sep);
    if (!ctx->compact)
        json_indent(w);
    json_put_string(w, key);
    w->put_data(": ", 2);
}

void json_write_integer(Writer* w, const char* key, int64_t value) {
    json_key(w, key);
    w->put_integer(value);
}

void json_write_string(Writer* w, const char* key, const char* value) {
    json_key(w, key);
    json_put_string(w, value);
}

}  // namespace

// Runs the same escape as the writer but appends to dst. The result has no surrounding quotes;
// json_put_string adds those itself.
const char* json_escape_str(AVBPrint* dst, const char* src) {
    json_escape(src, [dst](const char* data, size_t size) {
        av_bprint_append_data(dst, data, static_cast<unsigned>(size));
    });
    return dst->str;
}

// json_init is required here: without it the separator strings would not be set when the first
// section opens.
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
