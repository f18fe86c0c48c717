// The table-driven command-line library shared by both programs: option
// rows, splitting into groups, one-pass parsing, value storage, stream
// specifiers, library option routing and presets.
//
// Everything here runs on the main thread before worker threads exist.
// Records are plain structs with explicit free operations because handlers
// and the option system address them by field.
#pragma once

#include <cstdint>
#include <cstdio>

#include "zvtools/base/zv_common.h"

namespace zv {

// ---------------------------------------------------------------- option rows

enum OptionType {
    OPT_TYPE_FUNC = 0,
    OPT_TYPE_BOOL = 1,
    OPT_TYPE_STRING = 2,
    OPT_TYPE_INT = 3,
    OPT_TYPE_INT64 = 4,
    OPT_TYPE_FLOAT = 5,
    OPT_TYPE_DOUBLE = 6,
    OPT_TYPE_TIME = 7,
};

inline constexpr int OPT_FUNC_TAKES_ARG = 1 << 0;
inline constexpr int OPT_EXIT_AFTER = 1 << 1;
inline constexpr int OPT_ADVANCED = 1 << 2;
inline constexpr int OPT_FOR_VIDEO = 1 << 3;
inline constexpr int OPT_FOR_AUDIO = 1 << 4;
inline constexpr int OPT_FOR_SUBTITLE = 1 << 5;
inline constexpr int OPT_FOR_DATA = 1 << 6;
inline constexpr int OPT_PER_FILE = 1 << 7;
inline constexpr int OPT_FIELD_OFFSET = 1 << 8;
inline constexpr int OPT_SPECIFIED = 1 << 9;
inline constexpr int OPT_PER_STREAM = 1 << 10;
inline constexpr int OPT_FOR_INPUT = 1 << 11;
inline constexpr int OPT_FOR_OUTPUT = 1 << 12;
inline constexpr int OPT_HAS_ALIASES = 1 << 13;
inline constexpr int OPT_HAS_CANONICAL = 1 << 14;
inline constexpr int OPT_FOR_DECODER = 1 << 15;

// Handler of an OPT_TYPE_FUNC row: (context, key as written without a
// leading slash, value) -> 0 or a negative error.
using OptionHandler = int (*)(void* ctx, const char* key, const char* value);

// Addresses one field of the context record (the FileOptions being filled).
// Generated per field by field_accessor<&Record::member>, so records need not
// be standard-layout.
using OptionFieldAccessor = void* (*)(void* ctx);

template <class>
struct MemberClass;
template <class C, class M>
struct MemberClass<M C::*> {
    using type = C;
};

template <auto Member>
void* field_accessor(void* ctx) {
    return &(static_cast<typename MemberClass<decltype(Member)>::type*>(ctx)->*Member);
}

union OptionDestination {
    OptionHandler func_arg;                  // OPT_TYPE_FUNC
    void* target;                            // a global variable
    OptionFieldAccessor field_offset;        // OPT_FIELD_OFFSET
};

union OptionSecondName {
    const char* canonical_name;              // OPT_HAS_CANONICAL
    const char* const* alias_names;          // OPT_HAS_ALIASES, null-terminated
};

// One row of a program's option table; a table ends with a row whose name is
// null. Storage by type: BOOL and INT int, STRING char* (av_malloc'ed, owned
// by the destination, previous value av_freep'ed), INT64 and TIME int64_t,
// FLOAT float, DOUBLE double; OPT_SPECIFIED rows store a SpecifierOptionList.
struct OptionDefinition {
    const char* name;
    int type;
    int flags;
    OptionDestination u;
    const char* help;
    const char* arg_name;
    OptionSecondName u1;
};

// ----------------------------------------------------------- stream specifiers

enum StreamSelectorKind {
    STREAM_LIST_ALL = 0,
    STREAM_LIST_STREAM_ID = 1,
    STREAM_LIST_PROGRAM = 2,
    STREAM_LIST_GROUP_ID = 3,
    STREAM_LIST_GROUP_IDX = 4,
};

// A parsed stream specifier. A zeroed record with idx -1 and media_type -1
// matches every stream. The texts are owned and freed by
// release_stream_specifier.
struct ParsedStreamSpecifier {
    int idx;
    int selector_kind;
    int64_t selector_id;
    int media_type;  // AVMediaType
    uint8_t no_attached_pictures;
    uint8_t usable_only;
    int disposition;
    char* meta_key;
    char* meta_val;
    char* remainder;
};

int parse_stream_specifier(ParsedStreamSpecifier* ss, const char* spec, int allow_remainder, void* logctx);
int match_stream_specifier(const ParsedStreamSpecifier* ss, const AVFormatContext* s, const AVStream* st,
                           void* logctx);
int stream_matches_specifier(AVFormatContext* s, AVStream* st, const char* spec);
void release_stream_specifier(ParsedStreamSpecifier* ss);
bool is_alphanumeric(int c);

// ------------------------------------------------------ specifier value lists

union SpecifierOptionValue {
    char* text_val;
    int int_val;
    int64_t int64_val;
    float float_val;
    double double_val;
};

struct SpecifierOption {
    char* specifier;                 // text after the first colon of the key, "" when none
    ParsedStreamSpecifier stream_spec;  // OPT_PER_STREAM rows only
    SpecifierOptionValue u;
};

// Every occurrence of an OPT_SPECIFIED option appends one entry.
struct SpecifierOptionList {
    SpecifierOption* entries;
    int nb_opt;
    const OptionDefinition* canonical;  // the row messages name
    int type;                           // stored value type
};

void free_specifier_option_list(SpecifierOptionList* sol);

// ------------------------------------------------------------------- groups

struct GroupDefinition {
    const char* name;
    const char* separator;  // null: closed by a plain argument
    int flags;
};

struct ParsedOption {
    const OptionDefinition* definition;
    const char* key;    // points into argv
    const char* value;  // points into argv, or a literal "1"/"0"; may be null
};

struct ParsedGroup {
    const GroupDefinition* definition;
    const char* arg;
    ParsedOption* options;
    int nb_options;
    AVDictionary* codec_options;
    AVDictionary* format_options;
    AVDictionary* scaler_options;
    AVDictionary* resampler_options;
};

struct ParsedGroupList {
    const GroupDefinition* definition;
    ParsedGroup* groups;
    int nb_groups;
};

struct CommandLineSplit {
    ParsedGroup global_group;
    ParsedGroupList* group_lists;
    int nb_group_lists;
    ParsedGroup current_group;
};

// Process-wide dictionaries of routed library options; moved into each
// group as it closes.
extern AVDictionary* codec_options;
extern AVDictionary* format_options;
extern AVDictionary* scaler_options;
extern AVDictionary* resampler_options;

// ------------------------------------------------------------- operations
//
// All of these run on the main thread. Failures are logged through av_log
// with no object and returned as negative error codes; AVERROR_EXIT from an
// OPT_EXIT_AFTER row means "stop, successfully".

// Arguments already arrive as UTF-8 on this platform: a no-op.
void convert_arguments_to_utf8(int* argc, char*** argv);
// Checks the table (a broken row is an assertion stop), applies -loglevel/-v,
// opens the report for -report or ZVREPORT and sets hide_banner.
void scan_early_options(int argc, char** argv, const OptionDefinition* table);
// Writes "Command line:\n" and the quoted arguments to the report file f.
void write_command_line_dump(FILE* f, int argc, char** argv);
// Index of the element naming option name (skipping option values), or 0.
int find_option_in_argv(int argc, char** argv, const OptionDefinition* table, const char* name);
// First row whose name is a prefix of name ending at its end or a colon (a
// leading slash is skipped); the terminating row (name null) when none.
const OptionDefinition* find_option_definition(const OptionDefinition* table, const char* name);
// True when the row consumes a value: every type but bool, and function
// rows only with OPT_FUNC_TAKES_ARG.
bool option_takes_argument(const OptionDefinition* po);
void check_option_table(const OptionDefinition* table);

// Splits argv into the global group and one group per file; groups[0] is
// the kind closed by a plain argument. Keys and values of the recorded
// options point into argv, which must outlive the split. Call
// free_split_result afterwards, also when splitting failed.
int split_into_groups(CommandLineSplit* split, int argc, char** argv, const OptionDefinition* table,
                      const GroupDefinition* groups, int nb_groups);
// Stores every option of group into ctx (the file's record, or the global
// context), refusing rows that lack the group's applicability flag.
int apply_group(void* ctx, ParsedGroup* group, const OptionDefinition* table);
// Frees the groups, their dictionaries and the process-wide dictionaries.
void free_split_result(CommandLineSplit* split);

// One-pass parsing: options are stored as they come, every other element
// (and all after "--") goes to plain_arg (may be null).
int parse_all_options(void* ctx, int argc, char** argv, const OptionDefinition* table,
                      int (*plain_arg)(void* ctx, const char* arg));
// Applies key (without its dash) with the next element arg (may be null);
// unknown keys go to route_library_option. Returns the number of elements
// consumed (0 or 1) or an error.
int parse_single_option(void* ctx, const char* key, const char* arg, const OptionDefinition* table);
// Converts value by the row's type and stores it in its destination (a
// field of ctx with OPT_FIELD_OFFSET, else the row's target). A key with a
// leading slash means value names a file whose content is the value.
int store_option_value(void* ctx, const OptionDefinition* po, const char* key, const char* value,
                       const OptionDefinition* table);
// Reads numstr with av_strtod into *dst, checking min/max and, for
// OPT_TYPE_INT/OPT_TYPE_INT64, integrality; context names it in messages.
int parse_numeric_value(const char* context, const char* numstr, int type, double min, double max,
                        double* dst);

char* read_file_to_string(const char* path);  // av_free the result
FILE* open_file_utf8(const char* path);
char* get_environment_utf8(const char* name);  // av_free the result
// Reads one answer line from standard input; true when it starts with y/Y.
int ask_yes_no();

// Grows *array (av_realloc'ed) to new_size zero-filled elements; never
// shrinks. "Array too big." and AVERROR(ERANGE) past INT_MAX / elem_size.
int extend_array(void** array, int elem_size, int* nb_elems, int new_size);
// Appends a pointer to a new zeroed av_malloc'ed element; null on failure.
void* append_zeroed_element(void*** array, int elem_size, int* nb_elems);

template <class T>
int grow_array(T** array, int* nb_elems, int new_size) {
    return extend_array(reinterpret_cast<void**>(array), sizeof(T), nb_elems, new_size);
}

// Prints the rows carrying all of req_flags and none of rej_flags.
void print_option_help(const OptionDefinition* table, const char* heading, int req_flags, int rej_flags);
// Prints the AVOptions of cls and, recursively, of its child classes.
void print_class_options(const AVClass* cls, int flags);
void free_library_dictionaries();
// Clockwise rotation of a display matrix in whole degrees 0..359 (0 for a
// null matrix); warns about angles that are not near a multiple of 90.
double display_rotation_degrees(const int32_t* matrix);

// -------------------------------------------------- library option routing

// Offers name=value to the codec, format, scaler and resampler option
// classes and adds it to the matching process-wide dictionaries (ctx is
// ignored). 0, AVERROR_OPTION_NOT_FOUND, or AVERROR(EINVAL) for refused
// scaler geometry options.
int route_library_option(void* ctx, const char* name, const char* value);
// Selects from opts the codec options meant for stream st of s (an output
// context when s->oformat is set): by stream specifier suffix, direction,
// media type and codec (null: every matching entry). *dst is a new
// dictionary owned by the caller; used (may be null) receives the full keys
// taken, with empty values.
int codec_options_for_stream(AVDictionary* opts, AVCodecID codec_id, AVFormatContext* s, AVStream* st,
                             const AVCodec* codec, AVDictionary** dst, AVDictionary** used);
// One dictionary per stream of s for avformat_find_stream_info, or null when
// s has no streams. The caller frees each dictionary and the array
// (av_freep).
int stream_info_options(AVFormatContext* s, AVDictionary* codec_opts, AVDictionary*** dst);
// Deletes from *a every key of b (exact case).
void remove_used_options(AVDictionary** a, const AVDictionary* b);
// 0 when d is empty; otherwise "Option %s not found." for its first key and
// AVERROR_OPTION_NOT_FOUND.
int check_unused_options(const AVDictionary* d);
// Opens a ".zvpreset" file for reading: preset_name itself when is_path,
// else searched in ZORVAN_DATADIR, HOME/.zorvan and the executable's folder
// + "/zvpresets", "<name>.zvpreset" before "<codec>-<name>.zvpreset".
// filename receives the last name tried. Null when nothing opens.
FILE* find_preset_file(char* filename, size_t filename_size, const char* preset_name, int is_path,
                       const char* codec_name);

// Buffer size callers give find_preset_file.
inline constexpr size_t kPresetPathSize = 1000;

// Applies one option preset (".zvpreset") for the handler of apre/vpre/spre/
// fpre: finds the file (opt_name "fpre" means value is a path; otherwise
// value is a preset name and codec_name, may be null, the codec chosen so far
// for that media type), reads its key=value lines, applies acodec/vcodec/
// scodec/dcodec as codec:a/v/s/d through parse_single_option on ctx with
// table, and routes every other key through route_library_option into the
// group's dictionaries (existing keys replaced). The process-wide library
// dictionaries are left as they were. The caller raises its own preset
// nesting counter around the call. Returns 0, AVERROR(ENOENT) when no file
// was found, AVERROR(EINVAL) on a bad line or option, or a parse error.
int apply_zvpreset(void* ctx, const OptionDefinition* table, const char* opt_name, const char* value,
                   const char* codec_name, AVDictionary** group_codec_opts, AVDictionary** group_format_opts);

// Opens the encoder preset (".avpreset") named preset_name for reading:
// searched in KORVEL_DATADIR, HOME/.korvel and the build's data directory,
// "<encoder>-<preset>.avpreset" before "<preset>.avpreset" when encoder_name
// is given. int_cb (may be null) is passed to avio_open2. On success *s owns
// the opened context (close with avio_closep) and 0 is returned; otherwise
// *s is null and the last open error (AVERROR(ENOENT) when nothing was
// tried) is returned. filename, when given, receives the last name tried.
int open_encoder_preset(AVIOContext** s, const char* preset_name, const char* encoder_name,
                        const AVIOInterruptCB* int_cb, char* filename = nullptr, size_t filename_size = 0);

}  // namespace zv
