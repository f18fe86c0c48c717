// The prober's Writer: the one object all prober output goes through.
//
// Content code opens and closes sections and prints keys with the typed
// helpers below; the Writer keeps the stack of open sections, applies the
// key selection, the optional-field and string-validation rules, renders
// numbers with units, and forwards each event to the operations of the
// chosen WriterDefinition (default, compact, csv, flat, ini, json, xml),
// which turn them into text. Single-threaded (main thread only).
#pragma once

extern "C" {
#include <libavutil/bprint.h>
#include <libavutil/hash.h>
}

#include <cstring>

#include "zvtools/vesklar/writers/vesklar_sections.h"
#include "zvtools/base/zv_common.h"

namespace zv {

struct Writer;

// WriterDefinition::flags
inline constexpr int WRITER_SHOWS_OPTIONAL_FIELDS = 1 << 0;
inline constexpr int WRITER_PACKETS_AND_FRAMES_TOGETHER = 1 << 1;

// One output format: a table of operations. Absent operations are null.
struct WriterDefinition {
    const AVClass* private_class;  // class of the private option record, or null
    int private_size;              // size of the private record (first member: const AVClass*)
    const char* name;
    int (*init)(Writer* w);        // negative result fails the open
    void (*uninit)(Writer* w);
    void (*begin_section)(Writer* w, const void* data);  // after the push
    void (*end_section)(Writer* w);                      // before the pop
    void (*write_integer)(Writer* w, const char* key, int64_t value);
    void (*write_string)(Writer* w, const char* key, const char* value);
    int flags;
};

extern const WriterDefinition default_writer;
extern const WriterDefinition compact_writer;
extern const WriterDefinition csv_writer;
extern const WriterDefinition flat_writer;
extern const WriterDefinition ini_writer;
extern const WriterDefinition json_writer;
extern const WriterDefinition xml_writer;

// Ordered table of writers with room for 64 entries.
inline constexpr int kMaxWriters = 64;
// Appends one definition; AVERROR(ENOMEM) when the table is full.
int register_writer(const WriterDefinition* def);
// Fills the table with the seven writers in order (first call only).
void register_all_writers();
// Exact-name lookup in the table; null when absent.
const WriterDefinition* find_writer_definition(const char* name);
// The table in order (for generated documentation and completion); null
// past the end.
const WriterDefinition* registered_writer(int index);

// Program-wide print settings, set by the prober's options and read-only
// once parsing is over. Option rows may point straight at these fields.
struct WriterSettings {
    int show_value_unit = 0;               // -unit
    int use_value_prefix = 0;              // -prefix
    int use_byte_value_binary_prefix = 0;  // -byte_binary_prefix
    int use_value_sexagesimal_format = 0;  // -sexagesimal
    int show_optional_fields = -1;         // 1 always, 0 never, -1 auto
    int show_private_data = 1;             // -show_private_data / -private (checked by xml xsd_strict)
    AVHashContext* hash = nullptr;         // -show_data_hash; owned by the entry
};
extern WriterSettings writer_settings;

// Writer::print_string flags.
inline constexpr int STRING_OPTIONAL = 1 << 0;  // placeholder for a missing value
inline constexpr int STRING_VALIDATE = 1 << 1;  // key and value checked as UTF-8

// string_validation modes.
enum StringValidation {
    WRITER_STRING_VALIDATION_FAIL = 0,
    WRITER_STRING_VALIDATION_REPLACE = 1,
    WRITER_STRING_VALIDATION_IGNORE = 2,
};

// Unit texts, compared by identity.
extern const char unit_second_str[];          // "s" (value is a double)
extern const char unit_hertz_str[];           // "Hz"
extern const char unit_byte_str[];            // "byte"
extern const char unit_bit_per_second_str[];  // "bit/s"

struct ValueWithUnit {
    union {
        double d;   // seconds
        int64_t i;  // everything else
    } val;
    const char* unit;
};

// Renders a value with the unit/prefix/sexagesimal settings of
// writer_settings into buf (a 128-byte buffer is enough). Returns buf.
const char* format_value(char* buf, int buf_size, ValueWithUnit uv);

// The stack holds this many levels; a deeper begin_section is refused.
inline constexpr int kMaxSectionLevels = 16;

// The writer context. Standard-layout: logged on with av_log and addressed
// by the option system (string_validation, string_validation_replacement).
struct Writer {
    const AVClass* av_class;
    const WriterDefinition* definition;
    AVIOContext* output;  // -o target, or null for standard output
    void* private_state;  // the kind's private record, or null

    const OutputSection* sections;         // output_sections
    const SectionSelectionSet* selection;  // &section_selection unless replaced
    int section_count;                     // SECTION_ID_COUNT
    int level;                             // innermost open section; -1 when none

    unsigned int item_count[kMaxSectionLevels];
    const OutputSection* open_sections[kMaxSectionLevels];
    AVBPrint level_prefix[kMaxSectionLevels];

    unsigned int packet_count;
    unsigned int frame_count;
    unsigned int packet_frame_index;

    int string_validation;
    char* string_validation_replacement;
    unsigned int utf8_decode_flags;  // the xml writer's init adds AV_UTF8_FLAG_EXCLUDE_XML_INVALID_CONTROL_CODES

    // Sections refused because the stack was full; their events are dropped
    // until the matching end_section.
    int refused_levels;

    // The first failed write of the output with its cause, or 0.
    int write_error;

    // Opens a Writer for def with the writer option text args (may be null)
    // writing to output_name (null: standard output). On success *out owns
    // the Writer (release with close).
    static int open(Writer** out, const WriterDefinition* def, const char* args, const char* output_name);
    // Closes and frees *w (sets it to null); returns the result of closing
    // the output (0 without one).
    static int close(Writer** w);

    // Pushes a section. data is the element data (type names of typed
    // sections); may be null. Returns 0, or AVERROR(EINVAL) when the stack
    // is full (the section is then refused but must still be ended).
    int begin_section(const void* data, int section_id);
    void end_section();

    void print_integer(const char* key, int64_t value);
    // Returns 0 or a validation error (only with STRING_VALIDATE).
    int print_string(const char* key, const char* value, int flags);
    int print_formatted_string(const char* key, int flags, const char* fmt, ...)
        __attribute__((format(printf, 4, 5)));
    // "N/A" as STRING_OPTIONAL.
    void print_optional(const char* key) { print_string(key, "N/A", STRING_OPTIONAL); }
    void print_value_with_unit(const char* key, int64_t value, const char* unit);
    void print_seconds(const char* key, double seconds);
    // "%d%c%d"
    void print_rational(const char* key, AVRational q, char sep);
    void print_time(const char* key, int64_t ts, AVRational time_base, int is_duration);
    void print_timestamp(const char* key, int64_t ts, int is_duration);
    void print_data_dump(const char* key, const uint8_t* data, int size);
    // Nothing without writer_settings.hash.
    void print_data_hash(const char* key, const uint8_t* data, int size);
    // Nothing when dict is null; otherwise the section with every entry
    // validated, stopping at the first error, which is returned.
    int print_tags(const AVDictionary* dict, int section_id);

    // Pushes what was printed so far out to the output and returns
    // write_error, recording the first failure together with its errno: the
    // run stops there (a reader that went away) and reports the real cause.
    int flush_output();

    // Output primitives for the writer kinds. Text collects in out_buf and
    // goes to the output in one write when a section ends (so a packet or
    // frame line is one write), when the buffer fills up, and on close.
    void put_char(char c) {
        if (out_len == sizeof(out_buf))
            emit_output();
        out_buf[out_len++] = c;
    }
    void put_data(const char* data, size_t size) {
        if (size > sizeof(out_buf) - out_len)
            return put_large_data(data, size);
        memcpy(out_buf + out_len, data, size);
        out_len += size;
    }
    void put_text(const char* text) { put_data(text, strlen(text)); }
    void put_text(const AVBPrint& bp) { put_data(bp.str, bp.len); }
    // The decimal digits of value, as printf's "%lld" writes them.
    void put_integer(int64_t value);
    // n spaces, at least one (as printf's "%*c" with ' ').
    void put_indent(int n);
    void put_formatted(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // Hands the collected text to the output.
    void emit_output();

    // Accessors for the writer kinds.
    const OutputSection* section() const { return open_sections[level]; }
    const OutputSection* parent_section() const { return level > 0 ? open_sections[level - 1] : nullptr; }
    bool section_key_selected(const char* key) const;

    size_t out_len;
    char out_buf[8192];

private:
    bool key_wanted(const char* key) const;
    void put_large_data(const char* data, size_t size);
};

// Validates src as UTF-8 with w's mode and flags. On success *dst is an
// av_malloc'ed text (av_free it); returns 0 or AVERROR_INVALIDDATA (in fail
// mode; *dst then holds what was built so far) or AVERROR(ENOMEM).
int validate_utf8_string(Writer* w, char** dst, const char* src);

// Owns a Writer; the deleter closes it and drops the close result.
struct WriterClose {
    void operator()(Writer* w) const noexcept { Writer::close(&w); }
};
using WriterPtr = std::unique_ptr<Writer, WriterClose>;

}  // namespace zv
