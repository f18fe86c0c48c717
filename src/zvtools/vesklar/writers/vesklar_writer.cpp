/*
 * Runs the output side of the prober: it keeps the table of writer kinds, creates and closes a
 * Writer, and passes sections and key/value pairs to the hooks of its kind. Calls come in the
 * order open, begin_section, prints, end_section, close, with each begin matched by an end. A
 * print is checked against the open section and the user's key selection, rendered to text where
 * needed, and given to the definition's write hook. Output text gathers in a buffer that goes to a
 * file or standard output when a section ends. The selection and writer_settings are shared
 * process-wide state that is only read here.
 */
#include "zvtools/vesklar/writers/vesklar_writer.h"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <iterator>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

namespace zv {

// Process-wide settings consulted while printing: print_string reads the optional-field mode,
// print_data_hash the hash context, and format_value the unit, prefix and sexagesimal switches.
WriterSettings writer_settings;

// format_value recognises seconds and bytes by comparing addresses, not text. Pass these arrays
// themselves; another "s" string would be taken for an integer unit.
const char unit_second_str[] = "s";
const char unit_hertz_str[] = "Hz";
const char unit_byte_str[] = "byte";
const char unit_bit_per_second_str[] = "bit/s";

// ---------------------------------------------------------------- writer table

namespace {

// Filled from the front; entries from writer_table_size on are unused. The table stores pointers
// only, so a definition must outlive it.
const WriterDefinition* writer_table[kMaxWriters];
int writer_table_size;

// This order becomes the order of registration, and so the order in which registered_writer hands
// the kinds out.
const WriterDefinition* const builtin_writers[] = {
    &default_writer, &compact_writer, &csv_writer, &flat_writer, &ini_writer, &json_writer, &xml_writer,
};

}  // namespace

// A full table refuses the entry and stays unchanged. Names are not compared here; if two
// definitions share one, find_writer_definition returns the earlier.
int register_writer(const WriterDefinition* def) {
    if (writer_table_size >= kMaxWriters)
        return AVERROR(ENOMEM);
    writer_table[writer_table_size++] = def;
    return 0;
}

// The static flag makes repeated calls harmless; without it each call would add the built-in kinds
// again and use up the table.
void register_all_writers() {
    static bool done;
    if (done)
        return;
    done = true;
    for (const WriterDefinition* def : builtin_writers)
        register_writer(def);
}

// The name must match exactly, case included. Before any registration the table is empty and the
// result is null.
const WriterDefinition* find_writer_definition(const char* name) {
    for (int i = 0; i < writer_table_size; i++)
        if (!strcmp(writer_table[i]->name, name))
            return writer_table[i];
    return nullptr;
}

// Null for an index outside the table lets a caller count up from 0 until it gets null.
const WriterDefinition* registered_writer(int index) {
    return index >= 0 && index < writer_table_size ? writer_table[index] : nullptr;
}

// ------------------------------------------------------------ the Writer class

namespace {

// libavutil calls this when it logs with the Writer as context, so definition has to be set before
// the first message; open does that right after the allocation.
const char* writer_item_name(void* obj) { return static_cast<Writer*>(obj)->definition->name; }

// Lets AV_OPT_SEARCH_CHILDREN reach the kind's private options.
void* writer_child_next(void* obj, void* prev) {
    Writer* w = static_cast<Writer*>(obj);
    // There is at most one child. The first call, with a null prev, returns it, and the next call,
    // with that child as prev, ends the iteration.
    if (!prev && w->definition && w->definition->private_class && w->private_state)
        return w->private_state;
    return nullptr;
}

const AVClass* writer_child_class_iterate(void** iter) {
    // The opaque iterator holds the index to resume from, starting at null for 0. A class found at
    // index 2, say, stores 3. Kinds without private options are skipped.
    uintptr_t i = reinterpret_cast<uintptr_t>(*iter);
    for (; i < std::size(builtin_writers); i++) {
        if (const AVClass* cls = builtin_writers[i]->private_class) {
            *iter = reinterpret_cast<void*>(i + 1);
            return cls;
        }
    }
    *iter = reinterpret_cast<void*>(i);
    // The stored index is now the array size, so further calls also give null.
    return nullptr;
}

// Shared by the string_validation rows and their named constants.
constexpr int kSvFlags = 0;

// The "sv" unit ties the three named constants to both spellings of the option, so "sv=fail" and
// "string_validation=fail" set the same field. The range 0 to 2 rejects other numbers. The list
// must end with the null-name row.
const AVOption writer_options[] = {
    {"string_validation", "set string validation mode", offsetof(Writer, string_validation), AV_OPT_TYPE_INT,
     {.i64 = WRITER_STRING_VALIDATION_REPLACE}, 0, 2, kSvFlags, "sv"},
    {"sv", "set string validation mode", offsetof(Writer, string_validation), AV_OPT_TYPE_INT,
     {.i64 = WRITER_STRING_VALIDATION_REPLACE}, 0, 2, kSvFlags, "sv"},
    {"ignore", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = WRITER_STRING_VALIDATION_IGNORE}, 0, 0, kSvFlags, "sv"},
    {"replace", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = WRITER_STRING_VALIDATION_REPLACE}, 0, 0, kSvFlags, "sv"},
    {"fail", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = WRITER_STRING_VALIDATION_FAIL}, 0, 0, kSvFlags, "sv"},
    // Both rows address one field; defaults are applied in table order, so
    // the alias's U+FFFD is the effective default.
    {"string_validation_replacement", "set string validation replacement string",
     offsetof(Writer, string_validation_replacement), AV_OPT_TYPE_STRING, {.str = ""}, 0, 0, 0, nullptr},
    {"svr", "set string validation replacement string", offsetof(Writer, string_validation_replacement),
     AV_OPT_TYPE_STRING, {.str = "\xEF\xBF\xBD"}, 0, 0, 0, nullptr},
    {nullptr, nullptr, 0, AV_OPT_TYPE_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};

// The AVOption functions find this class through a pointer at the very start of the object, so
// av_class has to remain the first member of Writer.
constexpr AVClass writer_class = [] {
    AVClass c{};
    c.class_name = "Writer";
    c.item_name = writer_item_name;
    c.option = writer_options;
    c.version = LIBAVUTIL_VERSION_INT;
    c.child_next = writer_child_next;
    c.child_class_iterate = writer_child_class_iterate;
    return c;
}();

// "0X" and each byte as two upper-case hex digits.
void bprint_bytes(AVBPrint* bp, const uint8_t* p, size_t n) {
    av_bprintf(bp, "0X");
    for (size_t i = 0; i < n; i++)
        av_bprintf(bp, "%02X", p[i]);
}

// Decodes the replacement text once at set-up, so that repairing a string later cannot insert
// bytes that are invalid themselves. An unset or empty replacement passes.
int check_replacement(Writer* w) {
    const char* text = w->string_validation_replacement ? w->string_validation_replacement : "";
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
    const uint8_t* end = p + strlen(text);
    while (p < end) {
        const uint8_t* p0 = p;
        int32_t code;
        int ret = av_utf8_decode(&code, &p, end, w->utf8_decode_flags);
        if (ret < 0) {
            AVBPrint bp;
            av_bprint_init(&bp, 0, AV_BPRINT_SIZE_AUTOMATIC);
            // The decoder moves p past the bytes it rejected, so p - p0 is their count. A lone FF
            // byte is reported as 0XFF.
            bprint_bytes(&bp, p0, p - p0);
            av_log(w, AV_LOG_ERROR, "Invalid UTF8 sequence %s found in string validation replace '%s'\n", bp.str,
                   text);
            av_bprint_finalize(&bp, nullptr);
            return ret;
        }
    }
    return 0;
}

// Takes "key=value:key=value" text. Options before a bad one are already set when it fails, which
// does not matter because open then discards the whole Writer.
int apply_writer_options(Writer* w, const char* args) {
    Dict opts;
    int ret = av_dict_parse_string(opts.addr(), args, "=", ":", 0);
    if (ret < 0) {
        av_log(w, AV_LOG_ERROR, "Failed to parse option string '%s' provided to writer context\n", args);
        return ret;
    }
    const AVDictionaryEntry* e = nullptr;
    while ((e = av_dict_iterate(opts.get(), e))) {
        // The child search lets one argument string mix the Writer's own options with those of the
        // chosen kind.
        ret = av_opt_set(w, e->key, e->value, AV_OPT_SEARCH_CHILDREN);
        if (ret < 0) {
            av_log(w, AV_LOG_ERROR, "Failed to set option '%s' with value '%s' provided to writer context\n", e->key,
                   e->value);
            return ret;
        }
    }
    return 0;
}

// The order matters: defaults, then the user's options over them, then the check of the final
// replacement text, then the output, and init last so that it finds options and output ready.
// Nothing is undone here on failure; open calls close for that.
int setup_writer(Writer* w, const char* args, const char* output_name) {
    if (w->definition->private_size > 0) {
        // Zeroed memory gives the private state known contents before its defaults are applied and
        // before uninit might see it.
        w->private_state = av_mallocz(w->definition->private_size);
        if (!w->private_state)
            return AVERROR(ENOMEM);
    }
    av_opt_set_defaults(w);
    // The option functions read the class from the start of the object, so it is stored before the
    // defaults are set. A kind with a private_class therefore needs a private_size above 0 and a
    // class pointer as its first member.
    if (w->definition->private_class) {
        *static_cast<const AVClass**>(w->private_state) = w->definition->private_class;
        av_opt_set_defaults(w->private_state);
    }
    int ret;
    if (args && (ret = apply_writer_options(w, args)) < 0)
        return ret;
    if ((ret = check_replacement(w)) < 0)
        return ret;
    // Without a name, output stays null and the text goes to standard output.
    if (output_name) {
        ret = avio_open(&w->output, output_name, AVIO_FLAG_WRITE);
        if (ret < 0) {
            av_log(w, AV_LOG_ERROR, "Failed to open output '%s' with error: %s\n", output_name, err_str(ret).c_str());
            return ret;
        }
    }
    if (w->definition->init && (ret = w->definition->init(w)) < 0)
        return ret;
    return 0;
}

}  // namespace

// On success the caller owns *out and ends it with close; on failure *out is null and the error is
// returned.
int Writer::open(Writer** out, const WriterDefinition* def, const char* args, const char* output_name) {
    *out = nullptr;
    // No constructor runs, so every field starts as zero bits; only fields that need another value
    // are set below.
    Writer* w = static_cast<Writer*>(av_mallocz(sizeof(Writer)));
    if (!w)
        return AVERROR(ENOMEM);
    w->av_class = &writer_class;
    w->definition = def;
    w->sections = output_sections;
    w->selection = &section_selection;
    w->section_count = SECTION_ID_COUNT;
    // -1 means that no section is open, so the first begin_section moves to level 0.
    w->level = -1;
    // The buffers are set up first so that close is safe from any failure.
    for (AVBPrint& bp : w->level_prefix)
        av_bprint_init(&bp, 1, AV_BPRINT_SIZE_UNLIMITED);
    int ret = setup_writer(w, args, output_name);
    if (ret < 0) {
        // The result of close is dropped so that the caller gets the error that stopped the
        // set-up.
        close(&w);
        return ret;
    }
    *out = w;
    return 0;
}

// Accepts a pointer to null and sets the caller's pointer to null at the end, so a second call
// does nothing.
int Writer::close(Writer** pw) {
    Writer* w = *pw;
    if (!w)
        return 0;
    // This also runs after a failed set-up, even when init was never called or the private state
    // was not allocated, so an uninit hook must cope with both.
    if (w->definition->uninit)
        w->definition->uninit(w);
    // Comes after uninit so that text the hook may still add is sent, and before the output is
    // closed.
    w->emit_output();
    for (AVBPrint& bp : w->level_prefix)
        av_bprint_finalize(&bp, nullptr);
    // Frees the strings held by options, which needs the class and fields intact, so it precedes
    // freeing the memory that contains them.
    if (w->definition->private_class && w->private_state)
        av_opt_free(w->private_state);
    av_freep(&w->private_state);
    av_opt_free(w);
    int ret = 0;
    if (w->output) {
        // Pushes out what the AVIOContext still holds. The close result is the only error returned
        // here; with standard output the function returns 0.
        avio_flush(w->output);
        ret = avio_close(w->output);
    }
    av_freep(pw);
    return ret;
}

// ------------------------------------------------------------------- output

// Only the thread that runs the writer prints to standard output (the log
// goes to standard error), so the stream lock is skipped.
void Writer::emit_output() {
    if (!out_len)
        return;
    // Write results are not examined here. The AVIOContext and stdout both remember a failure, and
    // flush_output picks it up from there.
    if (output)
        avio_write(output, reinterpret_cast<const unsigned char*>(out_buf), static_cast<int>(out_len));
    else
        fwrite_unlocked(out_buf, 1, out_len, stdout);
    out_len = 0;
}

void Writer::put_large_data(const char* data, size_t size) {
    // Pending text goes first, or the new data would overtake it.
    emit_output();
    // Data that fits starts the emptied buffer instead of being written at once, which keeps the
    // number of writes down.
    if (size <= sizeof(out_buf)) {
        memcpy(out_buf, data, size);
        out_len = size;
        return;
    }
    // Larger than the whole buffer (a long tag, a data dump): straight out.
    if (output) {
        // avio_write takes an int length, so the data goes in pieces of at most 2^30 bytes: 3 GiB
        // takes three writes.
        for (size_t done = 0; done < size;) {
            const int n = static_cast<int>(std::min<size_t>(size - done, 1 << 30));
            avio_write(output, reinterpret_cast<const unsigned char*>(data + done), n);
            done += n;
        }
    } else {
        fwrite_unlocked(data, 1, size, stdout);
    }
}

// The longest value, -9223372036854775808, has 20 characters and fits. std::to_chars adds no
// terminator, so the length comes from its end pointer.
void Writer::put_integer(int64_t value) {
    char digits[24];
    put_data(digits, std::to_chars(digits, digits + sizeof(digits), value).ptr - digits);
}

// Writes at least one space, as printf's "%*c" does for a width of 0. Long indents go out in full
// runs: kRun + 6 gives one run and then 6 spaces.
void Writer::put_indent(int n) {
    static constexpr char kSpaces[] = "                                                                ";
    // The subtraction leaves out the string's terminating zero.
    constexpr int kRun = sizeof(kSpaces) - 1;
    if (n < 1)
        n = 1;
    while (n > kRun) {
        put_data(kSpaces, kRun);
        n -= kRun;
    }
    put_data(kSpaces, static_cast<size_t>(n));
}

// The text is rendered in full first and then added through put_text, so it keeps its place among
// the other output.
void Writer::put_formatted(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    BPrint text;
    av_vbprintf(text.get(), fmt, ap);
    va_end(ap);
    put_text(*text.get());
}

// The first error sticks: later calls return it without trying to write again. Zero means that no
// error has shown up so far.
int Writer::flush_output() {
    if (write_error < 0)
        return write_error;
    emit_output();
    if (output) {
        // Only a negative error counts as a failure. Bytes that the AVIOContext has buffered but
        // not yet written are flushed by close.
        write_error = output->error < 0 ? output->error : 0;
        return write_error;
    }
    // A failed flush leaves the error flag but an empty buffer, so the
    // cause is only known now.
    errno = 0;
    // ferror also catches a write that failed earlier, when the flush itself has nothing left to
    // do. In that case errno is still 0 and EIO stands in for the unknown cause.
    if (fflush(stdout) != 0 || ferror(stdout))
        write_error = AVERROR(errno ? errno : EIO);
    return write_error;
}

// ----------------------------------------------------------------- sections

int Writer::begin_section(const void* data, int section_id) {
    // The id is used as an index into sections on the lines below.
    ZV_ASSERT(section_id >= 0 && section_id < section_count);
    // A section deeper than the stack is refused, together with everything
    // inside it, rather than written past the per-level arrays.
    if (refused_levels > 0 || level + 1 >= kMaxSectionLevels) {
        // Logged for the outermost refused section only; those nested in it are just counted.
        if (refused_levels == 0)
            av_log(this, AV_LOG_ERROR, "Section '%s' nested too deeply (more than %d levels), not printed\n",
                   sections[section_id].name, kMaxSectionLevels);
        // Counts refused sections still open, so that end_section can pair them off. Callers must
        // call end_section even after this error: two refused begins need two ends before an end
        // closes a real section again.
        refused_levels++;
        return AVERROR(EINVAL);
    }
    // The level and its state are set before the hook runs, so the hook sees the new section as
    // the open one, with no items in it yet.
    level++;
    item_count[level] = 0;
    open_sections[level] = &sections[section_id];
    if (section_id == SECTION_ID_PACKETS_AND_FRAMES) {
        // The counters start again with each combined list.
        packet_count = frame_count = packet_frame_index = 0;
    } else if (level > 0 && open_sections[level - 1]->id == SECTION_ID_PACKETS_AND_FRAMES) {
        // Packets and frames are numbered separately: the sequence packet, frame, packet gets the
        // indices 0, 0, 1. Any child that is not a packet uses the frame counter.
        packet_frame_index = section_id == SECTION_ID_PACKET ? packet_count : frame_count;
    }
    // data is what a typed section's type_name_of works on, so its type must suit the section.
    if (definition->begin_section)
        definition->begin_section(this, data);
    // The document's opening goes out at once: the entry may print its usage
    // text straight to standard output inside it.
    if (level == 0)
        emit_output();
    return 0;
}

void Writer::end_section() {
    if (refused_levels > 0) {
        // A refused section never raised level, so nothing else is to be undone.
        refused_levels--;
        return;
    }
    ZV_ASSERT(level >= 0);
    if (level > 0) {
        // The parent's count rises before the hook runs, so a hook that reads it finds this
        // section included.
        item_count[level - 1]++;
        if (open_sections[level - 1]->id == SECTION_ID_PACKETS_AND_FRAMES) {
            if (open_sections[level]->id == SECTION_ID_PACKET)
                packet_count++;
            else
                frame_count++;
        }
    }
    if (definition->end_section)
        definition->end_section(this);
    // Lowered only after the hook, which still needs the closing section as the current one.
    level--;
    // Each finished section is sent on, so output appears as the probing proceeds rather than at
    // the end.
    emit_output();
}

// ------------------------------------------------------------------- printing

bool Writer::section_key_selected(const char* key) const {
    // Reads open_sections[level], so callers must first make sure that a section is open.
    return key_selected(*selection, open_sections[level]->id, key);
}

// A print inside a refused section, or with no section open, is dropped silently.
void Writer::print_integer(const char* key, int64_t value) {
    if (refused_levels > 0 || level < 0)
        return;
    if (section_key_selected(key)) {
        definition->write_integer(this, key, value);
        // Raised after the write, so the hook sees 0 for the first item of a section and can tell
        // whether a separator is needed.
        item_count[level]++;
    }
}

// Returns 0 both for a printed string and for one left out; a negative value means that validation
// failed.
int Writer::print_string(const char* key, const char* value, int flags) {
    if (refused_levels > 0 || level < 0)
        return 0;
    const int mode = writer_settings.show_optional_fields;
    if (mode == 0)
        return 0;
    // Mode -1 leaves the decision to the writer kind: strings marked optional appear only if its
    // definition has WRITER_SHOWS_OPTIONAL_FIELDS.
    if (mode == -1 && (flags & STRING_OPTIONAL) && !(definition->flags & WRITER_SHOWS_OPTIONAL_FIELDS))
        return 0;
    if (!section_key_selected(key))
        return 0;
    int ret = 0;
    if (flags & STRING_VALIDATE) {
        // Both start as null so that they can be freed below whichever validation fails; if the
        // key fails, the value is not tried.
        char* key1 = nullptr;
        char* val1 = nullptr;
        ret = validate_utf8_string(this, &key1, key);
        if (ret >= 0)
            ret = validate_utf8_string(this, &val1, value);
        if (ret >= 0)
            definition->write_string(this, key1, val1);
        else
            av_log(this, AV_LOG_ERROR, "Invalid key=value string combination %s=%s in section %s\n", key, value,
                   section_unique_name(*open_sections[level]));
        av_free(key1);
        av_free(val1);
    } else {
        definition->write_string(this, key, value);
    }
    // A key that failed validation was not written; counting it would put
    // the next key's separator where nothing precedes it.
    if (ret >= 0)
        item_count[level]++;
    return ret;
}

// The helpers below look the key up before rendering anything, so that
// deselected keys cost one dictionary lookup.
bool Writer::key_wanted(const char* key) const {
    // The order of the tests matters: the lookup indexes by level and must not run while level is
    // -1.
    return refused_levels == 0 && level >= 0 && section_key_selected(key);
}

// Renders the text only for a wanted key, then hands it to print_string, which applies the
// optional-field rules and any validation asked for in flags.
int Writer::print_formatted_string(const char* key, int flags, const char* fmt, ...) {
    if (!key_wanted(key))
        return 0;
    AVBPrint buf;
    av_bprint_init(&buf, 0, AV_BPRINT_SIZE_UNLIMITED);
    va_list ap;
    va_start(ap, fmt);
    av_vbprintf(&buf, fmt, ap);
    va_end(ap);
    int ret = print_string(key, buf.str, flags);
    av_bprint_finalize(&buf, nullptr);
    return ret;
}

// For integer units only. format_value reads the floating-point member when it is given
// unit_second_str, so times must go through print_seconds.
void Writer::print_value_with_unit(const char* key, int64_t value, const char* unit) {
    if (!key_wanted(key))
        return;
    char buf[128];
    ValueWithUnit uv;
    uv.val.i = value;
    uv.unit = unit;
    print_string(key, format_value(buf, sizeof(buf), uv), 0);
}

void Writer::print_seconds(const char* key, double seconds) {
    if (!key_wanted(key))
        return;
    char buf[128];
    ValueWithUnit uv;
    uv.val.d = seconds;
    uv.unit = unit_second_str;
    print_string(key, format_value(buf, sizeof(buf), uv), 0);
}

// Prints both numbers as they are, without reducing or dividing, so a zero denominator is
// harmless. 30000 and 1001 with '/' give "30000/1001".
void Writer::print_rational(const char* key, AVRational q, char sep) {
    print_formatted_string(key, 0, "%d%c%d", q.num, sep, q.den);
}

// A timestamp is missing when it is AV_NOPTS_VALUE, a duration when it is 0. So timestamp 0 prints
// as a time while duration 0 goes to print_optional. 90000 ticks of 1/90000 are 1 second.
void Writer::print_time(const char* key, int64_t ts, AVRational time_base, int is_duration) {
    if ((!is_duration && ts == AV_NOPTS_VALUE) || (is_duration && ts == 0))
        print_optional(key);
    else
        print_seconds(key, ts * av_q2d(time_base));
}

// Uses the same rules for missing values as print_time, but prints the raw ticks.
void Writer::print_timestamp(const char* key, int64_t ts, int is_duration) {
    if ((!is_duration && ts == AV_NOPTS_VALUE) || (is_duration && ts == 0))
        print_optional(key);
    else
        print_integer(key, ts);
}

void Writer::print_data_dump(const char* key, const uint8_t* data, int size) {
    if (!key_wanted(key))
        return;
    AVBPrint bp;
    av_bprint_init(&bp, 0, AV_BPRINT_SIZE_UNLIMITED);
    // The leading line break starts the first row on a line of its own; with size 0 it is the
    // whole value.
    av_bprintf(&bp, "\n");
    for (int offset = 0; offset < size; offset += 16) {
        const int n = size - offset < 16 ? size - offset : 16;
        av_bprintf(&bp, "%08x: ", offset);
        for (int i = 0; i < n; i++)
            av_bprintf(&bp, i & 1 ? "%02x " : "%02x", data[offset + i]);
        // Pads the hex part to 41 columns so that the text column lines up. A byte takes two
        // digits and each pair a space: 16 bytes use 40 columns and get 1 space, 5 bytes use 12
        // and get 29.
        av_bprint_chars(&bp, ' ', 41 - 2 * n - n / 2);
        for (int i = 0; i < n; i++) {
            // Printable ASCII is shown as it is, anything else as a dot.
            const uint8_t c = data[offset + i];
            av_bprint_chars(&bp, c >= 0x20 && c <= 0x7e ? c : '.', 1);
        }
        av_bprintf(&bp, "\n");
    }
    print_string(key, bp.str, 0);
    av_bprint_finalize(&bp, nullptr);
}

void Writer::print_data_hash(const char* key, const uint8_t* data, int size) {
    AVHashContext* hash = writer_settings.hash;
    // Without a configured hash the key is not printed at all.
    if (!hash || !key_wanted(key))
        return;
    char buf[192];
    // One context is shared by all calls, so it must be restarted here or the previous data would
    // count towards this hash.
    av_hash_init(hash);
    av_hash_update(hash, data, size);
    snprintf(buf, sizeof(buf), "%s:", av_hash_get_name(hash));
    const size_t len = strlen(buf);
    // The digest is written right after the "name:" prefix, with only the remaining space as its
    // limit.
    av_hash_final_hex(hash, reinterpret_cast<uint8_t*>(buf + len), static_cast<int>(sizeof(buf) - len));
    print_string(key, buf, 0);
}

int Writer::print_tags(const AVDictionary* dict, int section_id) {
    // No dictionary means no section at all, rather than an empty one.
    if (!dict)
        return 0;
    begin_section(nullptr, section_id);
    int ret = 0;
    const AVDictionaryEntry* e = nullptr;
    while ((e = av_dict_iterate(dict, e))) {
        ret = print_string(e->key, e->value, STRING_VALIDATE);
        // The first failure ends the list, but end_section below still runs to keep the sections
        // balanced.
        if (ret < 0)
            break;
    }
    end_section();
    return ret;
}

// ---------------------------------------------------------- value rendering

namespace {

// One scaling step, with the divisor and prefix for powers of 1024 and for powers of 1000.
struct UnitPrefix {
    double bin_val;
    double dec_val;
    const char* bin_str;
    const char* dec_str;
};

// The index is the power: row 2 is 1024^2 or 1000^2. format_value clamps its index to the last
// row, 5, so a new row needs that limit changed too.
constexpr UnitPrefix si_prefixes[] = {
    {1.0, 1.0, "", ""},
    {1.024e3, 1e3, "Ki", "K"},
    {1.048576e6, 1e6, "Mi", "M"},
    {1.073741824e9, 1e9, "Gi", "G"},
    {1.099511627776e12, 1e12, "Ti", "T"},
    {1.125899906842624e15, 1e15, "Pi", "P"},
};

// printf's "%f" for every time printed: three per packet. The library's
// conversion gives the same digits, rounded the same way, without parsing a
// format or taking the locale.
void format_fixed6(char* buf, int buf_size, double value) {
    // One byte is held back for the terminator, which to_chars does not write. A number too long
    // for the buffer takes the snprintf path, which cuts it to fit.
    const std::to_chars_result r = std::to_chars(buf, buf + buf_size - 1, value, std::chars_format::fixed, 6);
    if (r.ec == std::errc())
        *r.ptr = 0;
    else
        snprintf(buf, buf_size, "%f", value);
}

}  // namespace

// Renders into buf and returns it, so the result lives only as long as the caller's buffer.
// Seconds are read from val.d, anything else from val.i.
const char* format_value(char* buf, int buf_size, ValueWithUnit uv) {
    const WriterSettings& s = writer_settings;
    const bool seconds = uv.unit == unit_second_str;
    if (seconds && s.use_value_sexagesimal_format) {
        double secs = uv.val.d;
        // Truncating through int would overflow past 68 years (a damaged
        // duration easily gets there) and print garbage; a value that no
        // integer holds (not finite, or beyond 2^63 s) stays plain seconds.
        if (!(fabs(secs) < 9.2e18)) {
            // The test is negated because comparisons with NaN are false, so NaN ends up here as
            // well.
            snprintf(buf, buf_size, "%f", secs);
            return buf;
        }
        // 3661.5 seconds gives 61 minutes and a remainder of 1.5, then 1 hour and 1 minute:
        // "1:01:01.500000".
        int64_t mins = static_cast<int64_t>(secs) / 60;
        secs = secs - static_cast<double>(mins) * 60;
        const int64_t hours = mins / 60;
        mins %= 60;
        snprintf(buf, buf_size, "%lld:%02d:%09.6f", static_cast<long long>(hours), static_cast<int>(mins), secs);
        return buf;
    }
    double vald = seconds ? uv.val.d : static_cast<double>(uv.val.i);
    int64_t vali = seconds ? 0 : uv.val.i;
    const char* prefix = "";
    // An infinite value (a time base with a zero denominator) has no
    // logarithm to pick a prefix from, and converting it to an integer is
    // undefined.
    if (s.use_value_prefix && vald > 1 && std::isfinite(vald)) {
        const bool binary = uv.unit == unit_byte_str && s.use_byte_value_binary_prefix;
        // Every 10 binary or 3 decimal orders of magnitude move one row on. 1536 bytes with binary
        // prefixes has log2 of about 10.6, so row 1, and becomes 1.5 with "Ki". 2000000 has log10
        // of about 6.3, so row 2, and becomes 2 with "M".
        int64_t index = binary ? static_cast<int64_t>(log2(vald)) / 10 : static_cast<int64_t>(log10(vald)) / 3;
        index = index < 0 ? 0 : index > 5 ? 5 : index;
        vald /= binary ? si_prefixes[index].bin_val : si_prefixes[index].dec_val;
        prefix = binary ? si_prefixes[index].bin_str : si_prefixes[index].dec_str;
        vali = static_cast<int64_t>(vald);
    }
    // Times always get six decimals, other values only when scaling left a fraction. Testing
    // seconds first also keeps an infinite time away from the integer cast. The plain integer path
    // needs room for 20 characters and a terminator.
    if (seconds || (s.use_value_prefix && vald != static_cast<double>(static_cast<int64_t>(vald))))
        format_fixed6(buf, buf_size, vald);
    else if (buf_size > 20)
        *std::to_chars(buf, buf + buf_size - 1, vali).ptr = 0;
    else
        snprintf(buf, buf_size, "%lld", static_cast<long long>(vali));
    // The prefix joins the unit after one space, as in "2 Mbit/s"; with units switched off, "2 M"
    // remains.
    if (*prefix || s.show_value_unit)
        av_strlcatf(buf, buf_size, " %s%s", prefix, s.show_value_unit ? uv.unit : "");
    return buf;
}

// -------------------------------------------------------- string validation

int validate_utf8_string(Writer* w, char** dst, const char* src) {
    // Builds a checked copy of src in *dst, which the caller frees even after a failed validation,
    // when it may hold the part before the bad bytes. Only running out of memory sets it to null.
    AVBPrint out;
    av_bprint_init(&out, 0, AV_BPRINT_SIZE_UNLIMITED);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(src);
    const uint8_t* end = p + strlen(src);
    int invalid = 0;
    int ret = 0;
    while (p < end) {
        const uint8_t* p0 = p;
        int32_t code;
        // The decoder moves p forward on failure too, so the loop always ends. Valid characters
        // are copied byte for byte.
        if (av_utf8_decode(&code, &p, end, w->utf8_decode_flags) >= 0) {
            av_bprint_append_data(&out, reinterpret_cast<const char*>(p0), p - p0);
            continue;
        }
        AVBPrint seq;
        av_bprint_init(&seq, 0, AV_BPRINT_SIZE_AUTOMATIC);
        bprint_bytes(&seq, p0, p - p0);
        av_log(w, AV_LOG_DEBUG, "Invalid UTF-8 sequence %s found in string '%s'\n", seq.str, src);
        av_bprint_finalize(&seq, nullptr);
        invalid++;
        // In this mode the first bad sequence ends the check; the other two carry on to the end of
        // the string.
        if (w->string_validation == WRITER_STRING_VALIDATION_FAIL) {
            av_log(w, AV_LOG_ERROR, "Invalid UTF-8 sequence found in string '%s'\n", src);
            ret = AVERROR_INVALIDDATA;
            break;
        }
        // An "a", a stray FF byte and a "b" become "a", the replacement and "b" here; the ignore
        // mode below keeps the original bytes.
        if (w->string_validation == WRITER_STRING_VALIDATION_REPLACE)
            av_bprintf(&out, "%s", w->string_validation_replacement ? w->string_validation_replacement : "");
        else
            av_bprint_append_data(&out, reinterpret_cast<const char*>(p0), p - p0);
    }
    // One warning with the total per string; the single sequences are logged at debug level only.
    if (ret >= 0 && w->string_validation == WRITER_STRING_VALIDATION_REPLACE && invalid)
        av_log(w, AV_LOG_WARNING, "%d invalid UTF-8 sequence(s) found in string '%s', replaced with '%s'\n", invalid,
               src, w->string_validation_replacement);
    // The append calls report no errors, so a failed allocation shows up only here, as text that
    // was cut short.
    if (!av_bprint_is_complete(&out)) {
        av_bprint_finalize(&out, nullptr);
        *dst = nullptr;
        return AVERROR(ENOMEM);
    }
    av_bprint_finalize(&out, dst);
    return ret;
}

}  // namespace zv
