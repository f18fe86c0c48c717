// The default writer (bracketed blocks of key=value lines) and the compact
// and csv writers (one line per section), which share their operations.
#include <cctype>
#include <cstddef>
#include <cstring>

#include "zvtools/vesklar/writers/vesklar_writer.h"
#include "zvtools/vesklar/writers/vesklar_writers.h"

namespace zv {

namespace {

// Writes sections as text in two layouts: blocks of key=value lines under a bracketed name, or
// single lines whose items are joined by a separator. Opening a section builds its level_prefix
// entry from the entry one level up, and the key functions print that entry later, so a section
// must be begun before its keys are written. A flag per level records whether a section is nested
// in its parent's output, and the end function reads it back. The compact and csv definitions use
// the same functions and differ in their option defaults, which compact_init turns into a
// separator character and an escape function.
constexpr int kContainerFlags = SECTION_WRAPPER | SECTION_ARRAY;

// Upper-cased copy of src, at most 31 characters.
struct UpperName {
    // Holds 31 characters and the terminator. The callers use a temporary UpperName, which lives
    // until the end of the full expression, so .text stays valid for the call it is passed to but
    // must not be kept.
    char text[32];
    explicit UpperName(const char* src) {
        size_t i = 0;
        // Stops at the terminator or at index 31, whichever comes first, so a 40-character name
        // keeps its first 31. Just a to z are changed, whatever the locale: 'a' (97) becomes 'A'
        // (65).
        for (; src[i] && i < sizeof(text) - 1; i++)
            text[i] = src[i] >= 'a' && src[i] <= 'z' ? src[i] - 32 : src[i];
        text[i] = 0;
    }
};

// ------------------------------------------------------------------ default

struct DefaultContext {
    // AVOption code finds an object's options through the AVClass pointer at its start, so this
    // has to stay the first member.
    const AVClass* av_class;
    int nokey;
    int noprint_wrappers;
    // Set to 1 by default_begin_section when the parent is a plain section, whose block then also
    // takes in this section's keys. default_end_section reads it at the same level.
    int nested_section[kMaxSectionLevels];
};

#define OFFSET(x) offsetof(DefaultContext, x)
// The long and the short name of an option point at the same field, so the one set last wins. The
// entry with a null name ends the list.
const AVOption default_options[] = {
    {"noprint_wrappers", "do not print headers and footers", OFFSET(noprint_wrappers), AV_OPT_TYPE_BOOL,
     {.i64 = 0}, 0, 1, 0, nullptr},
    {"nw", "do not print headers and footers", OFFSET(noprint_wrappers), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, 0,
     nullptr},
    {"nokey", "force no key printing", OFFSET(nokey), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, 0, nullptr},
    {"nk", "force no key printing", OFFSET(nokey), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, 0, nullptr},
    {nullptr, nullptr, 0, AV_OPT_TYPE_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFFSET

constexpr AVClass default_class = make_writer_class("default", default_options);

DefaultContext* default_ctx(Writer* w) { return static_cast<DefaultContext*>(w->private_state); }

// Builds the key prefix first and then decides about the header. Under a plain parent with an
// empty prefix, member_name "tag" gives "TAG:", and a further section "sub" without a member_name
// inside it gives "TAG:SUB:".
void default_begin_section(Writer* w, const void*) {
    DefaultContext* ctx = default_ctx(w);
    const OutputSection* section = w->section();
    const OutputSection* parent = w->parent_section();
    AVBPrint* prefix = &w->level_prefix[w->level];
    // Sibling sections reuse a level, so the prefix and the flag left by the previous one must be
    // reset before anything is added.
    av_bprint_clear(prefix);
    ctx->nested_section[w->level] = 0;
    // Wrappers and arrays print no block of their own, so a section under one starts with an empty
    // prefix and its own header. The root has no parent, and this test also keeps level - 1 from
    // being used at level 0.
    if (parent && !(parent->flags & kContainerFlags)) {
        ctx->nested_section[w->level] = 1;
        const AVBPrint& outer = w->level_prefix[w->level - 1];
        av_bprint_append_data(prefix, outer.str, outer.len);
        av_bprintf(prefix, "%s:", UpperName(section->member_name ? section->member_name : section->name).text);
    }
    // Leaving here skips the header but not the prefix, which still tells a nested section's keys
    // apart from those of the enclosing block.
    if (ctx->noprint_wrappers || ctx->nested_section[w->level])
        return;
    if (!(section->flags & kContainerFlags)) {
        w->put_char('[');
        w->put_text(UpperName(section->name).text);
        w->put_data("]\n", 2);
    }
}

void default_end_section(Writer* w) {
    DefaultContext* ctx = default_ctx(w);
    const OutputSection* section = w->section();
    // Same tests as in default_begin_section, so that a closing line pairs with an opening one. A
    // change to one function needs the same change in the other.
    if (ctx->noprint_wrappers || ctx->nested_section[w->level])
        return;
    if (!(section->flags & kContainerFlags)) {
        w->put_data("[/", 2);
        w->put_text(UpperName(section->name).text);
        w->put_data("]\n", 2);
    }
}

void default_key(Writer* w, const char* key) {
    // With nokey the prefix and the equals sign go as well, leaving the bare value on its line.
    if (default_ctx(w)->nokey)
        return;
    w->put_text(w->level_prefix[w->level]);
    w->put_text(key);
    w->put_char('=');
}

void default_write_integer(Writer* w, const char* key, int64_t value) {
    default_key(w, key);
    w->put_integer(value);
    w->put_char('\n');
}

void default_write_string(Writer* w, const char* key, const char* value) {
    default_key(w, key);
    w->put_text(value);
    w->put_char('\n');
}

// ------------------------------------------------------------ compact / csv

using EscapeFn = const char* (*)(AVBPrint* dst, const char* src, char sep);

// Takes the same arguments as c_escape_str and csv_escape_str so that compact_init can store it in
// the same pointer; the separator is ignored.
const char* none_escape_str(AVBPrint* dst, const char* src, char) {
    av_bprint_append_data(dst, src, static_cast<unsigned>(strlen(src)));
    return dst->str;
}

struct CompactContext {
    const AVClass* av_class;
    char* item_sep_str;
    // First byte of item_sep_str, filled in by compact_init. The section and key functions print
    // this one, not the option text.
    char item_sep;
    int nokey;
    int print_section;
    char* escape_mode_str;
    // Chosen by compact_init from escape_mode_str, so init must have succeeded before a string
    // value is written.
    EscapeFn escape_str;
    // Set to 1 for a section whose keys continue the line of an enclosing section;
    // compact_end_section then leaves out the newline.
    int nested_section[kMaxSectionLevels];
};

#define OFFSET(x) offsetof(CompactContext, x)
// Gives both tables the same eight option names; the arguments are the defaults that differ.
// Defaults are applied entry by entry, so the two names of one option must carry the same default
// or the later entry would override the earlier.
#define COMPACT_OPTIONS(SEP, NOKEY, ESCAPE)                                                                       \
    {"item_sep", "set item separator", OFFSET(item_sep_str), AV_OPT_TYPE_STRING, {.str = SEP}, 0, 0, 0, nullptr}, \
        {"s", "set item separator", OFFSET(item_sep_str), AV_OPT_TYPE_STRING, {.str = SEP}, 0, 0, 0, nullptr},    \
        {"nokey", "force no key printing", OFFSET(nokey), AV_OPT_TYPE_BOOL, {.i64 = NOKEY}, 0, 1, 0, nullptr},   \
        {"nk", "force no key printing", OFFSET(nokey), AV_OPT_TYPE_BOOL, {.i64 = NOKEY}, 0, 1, 0, nullptr},      \
        {"escape", "set escape mode", OFFSET(escape_mode_str), AV_OPT_TYPE_STRING, {.str = ESCAPE}, 0, 0, 0,     \
         nullptr},                                                                                                \
        {"e", "set escape mode", OFFSET(escape_mode_str), AV_OPT_TYPE_STRING, {.str = ESCAPE}, 0, 0, 0, nullptr}, \
        {"print_section", "print section name", OFFSET(print_section), AV_OPT_TYPE_BOOL, {.i64 = 1}, 0, 1, 0,    \
         nullptr},                                                                                                \
        {"p", "print section name", OFFSET(print_section), AV_OPT_TYPE_BOOL, {.i64 = 1}, 0, 1, 0, nullptr},      \
    {                                                                                                             \
        nullptr, nullptr, 0, AV_OPT_TYPE_INT, {.i64 = 0}, 0, 0, 0, nullptr                                        \
    }

// A section "stream" with index 0 and title a|b comes out as stream|index=0|title=a\|b.
const AVOption compact_options[] = {COMPACT_OPTIONS("|", 0, "c")};
// With keys off and csv escaping, a section "stream" with the values 0 and a,b comes out as
// stream,0,"a,b".
const AVOption csv_options[] = {COMPACT_OPTIONS(",", 1, "csv")};
#undef COMPACT_OPTIONS
#undef OFFSET

constexpr AVClass compact_class = make_writer_class("compact", compact_options);
constexpr AVClass csv_class = make_writer_class("csv", csv_options);

CompactContext* compact_ctx(Writer* w) { return static_cast<CompactContext*>(w->private_state); }

// Checks the options and derives item_sep and escape_str from them. A bad separator or an unknown
// mode is logged and returned as AVERROR(EINVAL).
int compact_init(Writer* w) {
    CompactContext* ctx = compact_ctx(w);
    // strlen counts bytes, so an empty separator is refused and so is a single character that
    // takes several bytes in UTF-8.
    if (strlen(ctx->item_sep_str) != 1) {
        av_log(w, AV_LOG_ERROR, "Item separator '%s' specified, but must contain a single character\n",
               ctx->item_sep_str);
        return AVERROR(EINVAL);
    }
    ctx->item_sep = ctx->item_sep_str[0];
    if (!strcmp(ctx->escape_mode_str, "none")) {
        ctx->escape_str = none_escape_str;
    } else if (!strcmp(ctx->escape_mode_str, "c")) {
        ctx->escape_str = c_escape_str;
    } else if (!strcmp(ctx->escape_mode_str, "csv")) {
        ctx->escape_str = csv_escape_str;
    } else {
        av_log(w, AV_LOG_ERROR, "Unknown escape mode '%s'\n", ctx->escape_mode_str);
        return AVERROR(EINVAL);
    }
    return 0;
}

// The element's type name for key prefixes: ASCII letters lower-cased,
// digits kept, anything else '_'.
void append_type_name(AVBPrint* prefix, const char* type_name) {
    // "Display Matrix 2" becomes "display_matrix_2". The loop works on bytes, so a two-byte UTF-8
    // character turns into two underscores.
    for (const char* p = type_name; *p; p++) {
        const unsigned char c = *p;
        const bool upper = c >= 'A' && c <= 'Z';
        const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        av_bprint_chars(prefix, upper ? c + 32 : keep ? c : '_', 1);
    }
}

// Takes one of two ways: a nested section gets a prefix and writes nothing yet, while any other
// section may write a separator and its name at the start of its line.
void compact_begin_section(Writer* w, const void* data) {
    CompactContext* ctx = compact_ctx(w);
    const OutputSection* section = w->section();
    const OutputSection* parent = w->parent_section();
    AVBPrint* prefix = &w->level_prefix[w->level];
    av_bprint_clear(prefix);
    ctx->nested_section[w->level] = 0;
    const bool typed = section->flags & SECTION_TYPED;
    // Typed sections are nested whatever their parent, even inside an array. An untyped one is
    // nested when it is no array and its parent is a plain section.
    if (parent && (typed || (!(section->flags & SECTION_ARRAY) && !(parent->flags & kContainerFlags)))) {
        ctx->nested_section[w->level] = 1;
        const AVBPrint& outer = w->level_prefix[w->level - 1];
        av_bprint_append_data(prefix, outer.str, outer.len);
        const char* name = section->member_name ? section->member_name : section->name;
        av_bprint_append_data(prefix, name, static_cast<unsigned>(strlen(name)));
        // An element opened without data has no type name; its prefix then
        // carries no "/" part at all.
        if (typed && data && section->type_name_of) {
            // With an empty outer prefix, the name "side_data" and the type "Display Matrix", the
            // prefix becomes "side_data/display_matrix:".
            av_bprint_chars(prefix, '/', 1);
            append_type_name(prefix, section->type_name_of(data));
        }
        av_bprint_chars(prefix, ':', 1);
        // The keys go on the parent's line, so the count continues from there: if the parent has
        // written 3 items, the first nested key sees 3 and puts a separator before itself.
        w->item_count[w->level] = w->item_count[w->level - 1];
        return;
    }
    // Of the sections that get this far, just an untyped array can have a plain parent. Its
    // separator is written here, and a first typed element that copies a count of 0 from the array
    // level then adds no second one.
    if (parent && !(parent->flags & kContainerFlags) && w->item_count[w->level - 1])
        w->put_char(ctx->item_sep);
    // The separator follows the name at once, because compact_key writes none before the first
    // item, when the count is 0.
    if (ctx->print_section && !(section->flags & kContainerFlags)) {
        w->put_text(section->name);
        w->put_char(ctx->item_sep);
    }
}

void compact_end_section(Writer* w) {
    CompactContext* ctx = compact_ctx(w);
    // A nested section leaves the line open for the section that started it, and wrappers and
    // arrays have no line to end.
    if (!ctx->nested_section[w->level] && !(w->section()->flags & kContainerFlags))
        w->put_char('\n');
}

void compact_key(Writer* w, const char* key) {
    CompactContext* ctx = compact_ctx(w);
    // Separators go before an item rather than after it, so a line does not end with one. This
    // applies with nokey too, where just the values are left.
    if (w->item_count[w->level])
        w->put_char(ctx->item_sep);
    if (!ctx->nokey) {
        w->put_text(w->level_prefix[w->level]);
        w->put_text(key);
        w->put_char('=');
    }
}

void compact_write_integer(Writer* w, const char* key, int64_t value) {
    compact_key(w, key);
    w->put_integer(value);
}

// Neither the c nor the csv escaping changes a value without these.
bool needs_compact_escape(const char* value, char sep) {
    // Built on each call because sep is known just at run time. The final 0 ends the set for
    // strcspn, which returns the index of the terminator when nothing matches.
    const char triggers[] = {'\b', '\f', '\n', '\r', '\\', '"', sep, 0};
    return value[strcspn(value, triggers)] != 0;
}

void compact_write_string(Writer* w, const char* key, const char* value) {
    CompactContext* ctx = compact_ctx(w);
    compact_key(w, key);
    // Skips the buffer for values that would come out unchanged. A new escape mode that alters
    // other characters would need them added to needs_compact_escape, or its work would be
    // bypassed.
    if (!needs_compact_escape(value, ctx->item_sep)) {
        w->put_text(value);
        return;
    }
    // The unlimited size lets the buffer grow with the value, where a bounded one would cut a long
    // text.
    BPrint buf(AV_BPRINT_SIZE_UNLIMITED);
    ctx->escape_str(buf.get(), value, ctx->item_sep);
    w->put_text(*buf.get());
}

}  // namespace

// Appends to dst without clearing it and returns the whole buffer text. With sep '|', the value
// a|b becomes a\|b, and a newline becomes a backslash and an n.
const char* c_escape_str(AVBPrint* dst, const char* src, char sep) {
    for (const char* p = src; *p; p++) {
        // Runs of characters that need no escape are copied in one go.
        const char specials[] = {'\b', '\f', '\n', '\r', '\\', sep, 0};
        const size_t plain = strcspn(p, specials);
        if (plain) {
            av_bprint_append_data(dst, p, plain);
            // Moves to the special character that ended the run. At the terminator the loop has to
            // stop here, since the p++ of the for statement would step past the end.
            p += plain;
            if (!*p)
                break;
        }
        switch (*p) {
        case '\b': av_bprint_append_data(dst, "\\b", 2); break;
        case '\f': av_bprint_append_data(dst, "\\f", 2); break;
        case '\n': av_bprint_append_data(dst, "\\n", 2); break;
        case '\r': av_bprint_append_data(dst, "\\r", 2); break;
        case '\\': av_bprint_append_data(dst, "\\\\", 2); break;
        default:
            // A separator that has no case of its own above arrives here and gets a backslash
            // before it.
            if (*p == sep)
                av_bprint_chars(dst, '\\', 1);
            av_bprint_chars(dst, *p, 1);
        }
    }
    return dst->str;
}

// Puts the field in quotes if it holds the separator, a double quote or a line break, and
// otherwise copies it as it is. An empty value yields no quotes.
const char* csv_escape_str(AVBPrint* dst, const char* src, char sep) {
    const char quote_triggers[] = {sep, '"', '\n', '\r', 0};
    const bool quote = src[strcspn(src, quote_triggers)] != 0;
    if (quote)
        av_bprint_chars(dst, '"', 1);
    // Each double quote is doubled: the run up to and including it, then
    // the quote once more.
    for (const char* p = src; *p;) {
        const char* q = strchr(p, '"');
        if (!q) {
            av_bprint_append_data(dst, p, static_cast<unsigned>(strlen(p)));
            break;
        }
        // For the source a"b this first copies a" and then adds one more quote; the next round
        // copies b, giving "a""b" with the outer quotes.
        av_bprint_append_data(dst, p, static_cast<unsigned>(q - p + 1));
        av_bprint_chars(dst, '"', 1);
        p = q + 1;
    }
    if (quote)
        av_bprint_chars(dst, '"', 1);
    return dst->str;
}

// The size must be that of the struct default_ctx casts private_state to. The slot where
// compact_writer has compact_init is null, as this writer derives nothing from its options.
const WriterDefinition default_writer = {
    &default_class,
    sizeof(DefaultContext),
    "default",
    nullptr,
    nullptr,
    default_begin_section,
    default_end_section,
    default_write_integer,
    default_write_string,
    WRITER_SHOWS_OPTIONAL_FIELDS,
};

// compact_init belongs here because the section and key functions use item_sep and escape_str,
// which it alone sets.
const WriterDefinition compact_writer = {
    &compact_class,
    sizeof(CompactContext),
    "compact",
    compact_init,
    nullptr,
    compact_begin_section,
    compact_end_section,
    compact_write_integer,
    compact_write_string,
    WRITER_SHOWS_OPTIONAL_FIELDS,
};

// Names its own class, and so csv_options, but shares CompactContext and the functions with
// compact_writer; a change to them alters both outputs.
const WriterDefinition csv_writer = {
    &csv_class,
    sizeof(CompactContext),
    "csv",
    compact_init,
    nullptr,
    compact_begin_section,
    compact_end_section,
    compact_write_integer,
    compact_write_string,
    WRITER_SHOWS_OPTIONAL_FIELDS,
};

}  // namespace zv
