// The prober's option rows and their handlers.
#include "zvtools/vesklar/vesklar_opt.h"

#include <cstdio>
#include <cstring>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include "zvtools/cmdline/opt_common.h"
#include "zvtools/vesklar/writers/vesklar_sections.h"
#include "zvtools/vesklar/writers/vesklar_writer.h"

namespace zv {

// Turns the prober's command line into settings. The rows of prober_option_table link the prober's
// own option names either straight to a field of prober_options or writer_settings, or to a
// handler that returns 0 or a negative error. Names given without an option arrive through
// opt_input_file, and the choice of sections goes to mark_section_shown instead of a field. The
// text fields are owned heap copies held by raw pointers, so a handler here refuses or frees an
// old text before it stores a new one, and reset_prober_options frees them all before a new run.
ProberOptions prober_options;

namespace {

// The demuxer descriptions belong to libavformat and are static, so the pointer is stored as it is
// and reset_prober_options has nothing to free for it. An unknown name leaves the field null, even
// if an earlier -f had set it.
int opt_format(void*, const char*, const char* arg) {
    prober_options.input_format = av_find_input_format(arg);
    if (!prober_options.input_format) {
        av_log(nullptr, AV_LOG_ERROR, "Unknown input format: %s\n", arg);
        return AVERROR(EINVAL);
    }
    return 0;
}

// Writes the same four fields that the unit, prefix, byte_binary_prefix and sexagesimal rows point
// at, so afterwards nothing tells -pretty from those four options given one by one.
int opt_pretty(void*, const char*, const char*) {
    writer_settings.show_value_unit = 1;
    writer_settings.use_value_prefix = 1;
    writer_settings.use_byte_value_binary_prefix = 1;
    writer_settings.use_value_sexagesimal_format = 1;
    return 0;
}

// "-" means standard input / output through the file-descriptor protocol.
int store_name(char** dst, const char* arg) {
    *dst = av_strdup(!strcmp(arg, "-") ? "fd:" : arg);
    // The old value of *dst is overwritten without being freed, so callers must check that the
    // slot is empty first. On failure the slot holds null and reads as not given.
    return *dst ? 0 : AVERROR(ENOMEM);
}

// A second input name is refused; -i keeps the first one and goes on, while
// a plain argument fails (see opt_input_file).
int opt_input_file_i(void*, const char*, const char* arg) {
    if (prober_options.input_filename) {
        av_log(nullptr, AV_LOG_ERROR,
               "Argument '%s' provided as input filename, but '%s' was already specified.\n", arg,
               prober_options.input_filename);
        return 0;
    }
    return store_name(&prober_options.input_filename, arg);
}

// Unlike a repeated -i, a repeated -o is an error that reaches the caller.
int opt_output_file_o(void*, const char*, const char* arg) {
    if (prober_options.output_filename) {
        av_log(nullptr, AV_LOG_ERROR,
               "Argument '%s' provided as output filename, but '%s' was already specified.\n", arg,
               prober_options.output_filename);
        return AVERROR(EINVAL);
    }
    return store_name(&prober_options.output_filename, arg);
}

int opt_print_filename(void*, const char*, const char* arg) {
    // The copy is made before the old name is freed, so running out of memory leaves the earlier
    // name in place. Here the last option given wins, whereas the input and output names keep the
    // first.
    char* copy = av_strdup(arg);
    if (!copy)
        return AVERROR(ENOMEM);
    av_freep(&prober_options.print_filename);
    prober_options.print_filename = copy;
    return 0;
}

// The mode is 1 for always, 0 for never and -1 for auto. The words match in upper or lower case,
// so "Never" also gives 0.
int opt_show_optional_fields(void*, const char*, const char* arg) {
    int& mode = writer_settings.show_optional_fields;
    if (!av_strcasecmp(arg, "always"))
        mode = 1;
    else if (!av_strcasecmp(arg, "never"))
        mode = 0;
    else if (!av_strcasecmp(arg, "auto"))
        mode = -1;
    else if (mode == -1) {
        double num = 0;
        // The limits -1 and 1 span the same three modes as the words: the text "1" gives num 1.0
        // and then mode 1, as "always" does. The mode is written only after the check, so a
        // rejected text does not change it.
        const int ret = parse_numeric_value("show_optional_fields", arg, OPT_TYPE_INT, -1, 1, &num);
        if (ret < 0)
            return ret;
        mode = static_cast<int>(num);
    }
    return 0;
}

// A repeated option replaces the earlier list rather than adding to it, because the parser clears
// the vector first.
int opt_read_intervals(void*, const char*, const char* arg) {
    return parse_read_intervals(&prober_options.read_intervals, arg);
}

// Show options mark a whole subtree of sections as printed.
template <int Section>
int opt_show_section(void*, const char*, const char*) {
    // The section id is a template argument because a show row passes on nothing but its handler.
    // Each id therefore yields a function of its own with the common handler signature.
    mark_section_shown(Section);
    return 0;
}

// The row exits after its handler; the handler itself only prints, so that
// the exit is not reported as a failed option.
int opt_sections_listing(void*, const char*, const char*) {
    // The listing goes to stdout directly, even when -o has named an output file.
    print_section_listing(stdout);
    return 0;
}

int opt_show_versions(void*, const char*, const char*) {
    mark_section_shown(SECTION_ID_PROGRAM_VERSION);
    mark_section_shown(SECTION_ID_LIBRARY_VERSION);
    return 0;
}

// A handler that reads arg needs OPT_FUNC_TAKES_ARG in flags, as the "f" row has. Handlers whose
// rows lack that flag, such as opt_pretty, must ignore arg.
constexpr OptionDefinition func_row(const char* name, int flags, OptionHandler fn, const char* help,
                                    const char* arg_name = nullptr) {
    return {name, OPT_TYPE_FUNC, flags, {.func_arg = fn}, help, arg_name, {}};
}
// The target loses its type here, so the compiler cannot notice a row whose type does not fit its
// field. In ProberOptions the string rows point at char* fields, and the bool and int rows at int
// fields.
constexpr OptionDefinition value_row(const char* name, int type, int flags, void* target, const char* help,
                                     const char* arg_name = nullptr) {
    return {name, type, flags, {.target = target}, help, arg_name, {}};
}
constexpr OptionDefinition show_row(const char* name, OptionHandler fn, const char* help) {
    return func_row(name, 0, fn, help);
}

}  // namespace

// Shares input_filename with -i, so the order of the arguments matters: "-i a b" fails at b, while
// "b -i a" logs an error, keeps b and goes on.
int opt_input_file(void*, const char* arg) {
    if (prober_options.input_filename) {
        av_log(nullptr, AV_LOG_ERROR,
               "Argument '%s' provided as input filename, but '%s' was already specified.\n", arg,
               prober_options.input_filename);
        return AVERROR(EINVAL);
    }
    return store_name(&prober_options.input_filename, arg);
}

// Rows hold addresses inside prober_options and writer_settings, so both objects must stay where
// they are; reset_prober_options assigns into them for that reason. Aliases such as "of" and
// "output_format" share one target and cannot hold different values.
const OptionDefinition prober_option_table[] = {
    ZV_COMMON_OPTIONS,
    func_row("f", OPT_FUNC_TAKES_ARG, opt_format, "force format", "format"),
    value_row("unit", OPT_TYPE_BOOL, 0, &writer_settings.show_value_unit, "show unit of the displayed values"),
    value_row("prefix", OPT_TYPE_BOOL, 0, &writer_settings.use_value_prefix,
              "use SI prefixes for the displayed values"),
    value_row("byte_binary_prefix", OPT_TYPE_BOOL, 0, &writer_settings.use_byte_value_binary_prefix,
              "use binary prefixes for byte units"),
    value_row("sexagesimal", OPT_TYPE_BOOL, 0, &writer_settings.use_value_sexagesimal_format,
              "use sexagesimal format HOURS:MM:SS.MICROSECONDS for time units"),
    func_row("pretty", 0, opt_pretty, "prettify the format of displayed values, make it more human readable"),
    value_row("output_format", OPT_TYPE_STRING, 0, &prober_options.output_format,
              "set the output printing format (available formats are: default, compact, csv, flat, ini, json, "
              "xml)",
              "format"),
    value_row("print_format", OPT_TYPE_STRING, 0, &prober_options.output_format,
              "alias for -output_format (deprecated)"),
    value_row("of", OPT_TYPE_STRING, 0, &prober_options.output_format, "alias for -output_format", "format"),
    value_row("select_streams", OPT_TYPE_STRING, 0, &prober_options.stream_specifier,
              "select the specified streams", "stream_specifier"),
    func_row("sections", OPT_EXIT_AFTER, opt_sections_listing,
             "print sections structure and section information, and exit"),
    value_row("show_data", OPT_TYPE_BOOL, 0, &prober_options.show_data, "show packets data"),
    value_row("show_data_hash", OPT_TYPE_STRING, 0, &prober_options.show_data_hash, "show packets data hash"),
    show_row("show_error", opt_show_section<SECTION_ID_ERROR>, "show probing error"),
    show_row("show_format", opt_show_section<SECTION_ID_FORMAT>, "show format/container info"),
    show_row("show_frames", opt_show_section<SECTION_ID_FRAMES>, "show frames info"),
    func_row("show_entries", OPT_FUNC_TAKES_ARG, opt_show_entries, "show a set of specified entries",
             "entry_list"),
    value_row("show_log", OPT_TYPE_INT, 0, &prober_options.show_log, "show log"),
    show_row("show_packets", opt_show_section<SECTION_ID_PACKETS>, "show packets info"),
    show_row("show_programs", opt_show_section<SECTION_ID_PROGRAMS>, "show programs info"),
    show_row("show_stream_groups", opt_show_section<SECTION_ID_STREAM_GROUPS>, "show stream groups info"),
    show_row("show_streams", opt_show_section<SECTION_ID_STREAMS>, "show streams info"),
    show_row("show_chapters", opt_show_section<SECTION_ID_CHAPTERS>, "show chapters info"),
    value_row("count_frames", OPT_TYPE_BOOL, 0, &prober_options.count_frames,
              "count the number of frames per stream"),
    value_row("count_packets", OPT_TYPE_BOOL, 0, &prober_options.count_packets,
              "count the number of packets per stream"),
    show_row("show_program_version", opt_show_section<SECTION_ID_PROGRAM_VERSION>, "show vesklar version"),
    show_row("show_library_versions", opt_show_section<SECTION_ID_LIBRARY_VERSIONS>, "show library versions"),
    show_row("show_versions", opt_show_versions, "show program and library versions"),
    show_row("show_pixel_formats", opt_show_section<SECTION_ID_PIXEL_FORMATS>, "show pixel format descriptions"),
    func_row("show_optional_fields", OPT_FUNC_TAKES_ARG, opt_show_optional_fields, "show optional fields"),
    value_row("show_private_data", OPT_TYPE_BOOL, 0, &writer_settings.show_private_data, "show private data"),
    value_row("private", OPT_TYPE_BOOL, 0, &writer_settings.show_private_data, "same as show_private_data"),
    value_row("bitexact", OPT_TYPE_BOOL, 0, &prober_options.bitexact, "force bitexact output"),
    func_row("read_intervals", OPT_FUNC_TAKES_ARG, opt_read_intervals, "set read intervals", "read_intervals"),
    func_row("i", OPT_FUNC_TAKES_ARG, opt_input_file_i, "read specified file", "input_file"),
    func_row("o", OPT_FUNC_TAKES_ARG, opt_output_file_o, "write to specified output", "output_file"),
    func_row("print_filename", OPT_FUNC_TAKES_ARG, opt_print_filename, "override the printed input filename",
             "print_file"),
    value_row("find_stream_info", OPT_TYPE_BOOL, OPT_ADVANCED | OPT_FOR_INPUT, &prober_options.find_stream_info,
              "read and decode the streams to fill missing information with heuristics"),
    {nullptr, 0, 0, {}, nullptr, nullptr, {}},
};

// Printed at info level, so with the default log callback a quieter log level hides these lines.
void prober_print_usage() {
    av_log(nullptr, AV_LOG_INFO, "Simple multimedia streams analyzer\n");
    av_log(nullptr, AV_LOG_INFO, "usage: %s [OPTIONS] INPUT_FILE\n", program_name);
    av_log(nullptr, AV_LOG_INFO, "\n");
}

void prober_show_help_default(const char*, const char*) {
    // Must come before the usage lines, which are printed through av_log. The callback is still
    // installed when this function returns.
    av_log_set_callback(help_log_callback);
    prober_print_usage();
    print_option_help(prober_option_table, "Main options:", 0, 0);
    printf("\n");
    // The flag limits the listing to options that apply when reading, since the prober does not
    // encode.
    print_class_options(avformat_get_class(), AV_OPT_FLAG_DECODING_PARAM);
    print_class_options(avcodec_get_class(), AV_OPT_FLAG_DECODING_PARAM);
}

void reset_prober_options() {
    // av_freep accepts a null pointer and sets the field to null afterwards, so options that were
    // never given and repeated resets cause no trouble.
    av_freep(&prober_options.output_format);
    av_freep(&prober_options.stream_specifier);
    av_freep(&prober_options.show_data_hash);
    av_freep(&prober_options.input_filename);
    av_freep(&prober_options.output_filename);
    av_freep(&prober_options.print_filename);
    // Has to follow the frees, because it overwrites the raw pointers. It also empties the
    // interval list and turns find_stream_info back on, as its default is 1.
    prober_options = ProberOptions{};
    const AVHashContext* hash = writer_settings.hash;
    // The hash context is not released here, so it must be gone already; the assignment below
    // would overwrite the pointer to it.
    ZV_ASSERT(!hash);
    writer_settings = WriterSettings{};
}

}  // namespace zv
