// Entry of the prober: parse the command line, open the writer, print the
// informational sections, probe the input and print what was asked for.
#include "zvtools/vesklar/vesklar.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/avstring.h>
#include <libavutil/avutil.h>
#include <libavutil/hash.h>
#include <libavutil/mem.h>
}

#include "zvtools/cmdline/opt_common.h"
#include "zvtools/vesklar/vesklar_packets.h"

namespace zv {

namespace {

// Splits "name=options" into the writer name and its option text; both
// point into text, which is modified. name is null when none is given; args
// is null when no "=" follows the name, else the (possibly empty) rest.
void split_output_format(char* text, const char** name, const char** args) {
    char* save = nullptr;
    *name = av_strtok(text, "=", &save);
    // av_strtok leaves save on the terminator when the name ends the text,
    // and past the consumed "=" otherwise.
    *args = *name && save != *name + strlen(*name) ? save : nullptr;
}

int create_hash(const char* name) {
    if (!name)
        return 0;
    const int ret = av_hash_alloc(&writer_settings.hash, name);
    if (ret == AVERROR(EINVAL)) {
        av_log(nullptr, AV_LOG_ERROR, "Unknown hash algorithm '%s'\nKnown algorithms:", name);
        for (int i = 0; const char* n = av_hash_names(i); i++)
            av_log(nullptr, AV_LOG_ERROR, " %s", n);
        av_log(nullptr, AV_LOG_ERROR, "\n");
    }
    return ret < 0 ? ret : 0;
}

bool input_content_requested(const RequestedContent& want) {
    return want.format || want.programs || want.stream_groups || want.streams || want.chapters || want.packets ||
           want.error;
}

int read_packets_and_frames(const ShowContext& ctx, ProbedInput& input, StreamBookkeeping* book) {
    const RequestedContent& want = ctx.want;
    ReadSettings rs;
    rs.read_frames = want.frames || prober_options.count_frames;
    rs.read_packets = want.packets || prober_options.count_packets;
    rs.show_log = prober_options.show_log;
    if (!rs.read_frames && !rs.read_packets)
        return 0;

    int section = SECTION_ID_PACKETS;
    if (want.frames && want.packets &&
        (ctx.w->definition->flags & WRITER_PACKETS_AND_FRAMES_TOGETHER))
        section = SECTION_ID_PACKETS_AND_FRAMES;
    else if (want.frames)
        section = SECTION_ID_FRAMES;
    // Counting alone reads without printing any list.
    const bool open_list = want.frames || want.packets;
    if (open_list)
        ctx.w->begin_section(nullptr, section);
    const int ret = read_intervals(ctx, input, book, prober_options.read_intervals, rs);
    if (open_list)
        ctx.w->end_section();
    return ret;
}

int probe_input(Writer* w, const RequestedContent& want) {
    ProbedInput input;
    InputOpenSettings open_settings;
    open_settings.input_format = prober_options.input_format;
    open_settings.print_filename = prober_options.print_filename;
    open_settings.find_stream_info = prober_options.find_stream_info;
    open_settings.show_log = prober_options.show_log;
    int ret = open_probed_input(&input, prober_options.input_filename, open_settings);
    if (ret < 0)
        return ret;

    StreamBookkeeping book;
    ret = select_streams(&input, &book, prober_options.stream_specifier);
    if (ret < 0)
        return ret;

    ShowContext ctx;
    ctx.w = w;
    ctx.want = want;
    ctx.book = &book;
    ctx.bitexact = prober_options.bitexact;
    ctx.show_data = prober_options.show_data;

    ret = read_packets_and_frames(ctx, input, &book);
    if (ret >= 0 && want.programs)
        ret = print_programs(ctx, input);
    if (ret >= 0 && want.stream_groups)
        ret = print_stream_groups(ctx, input);
    if (ret >= 0 && want.streams)
        ret = print_streams(ctx, input);
    if (ret >= 0 && want.chapters)
        ret = print_chapters(ctx, input);
    if (ret >= 0 && want.format)
        ret = print_format(ctx, input);
    return ret;
}

// Everything printed between opening and closing the root section.
int print_root_content(Writer* w, const RequestedContent& want) {
    if (want.program_version)
        print_program_version(w);
    if (want.library_versions)
        print_library_versions(w);
    if (want.pixel_formats) {
        ShowContext ctx;
        ctx.w = w;
        ctx.want = want;
        print_pixel_formats(ctx);
    }
    if (prober_options.input_filename) {
        const int ret = probe_input(w, want);
        if (ret < 0 && want.error)
            print_error(w, ret);
        return ret;
    }
    if (!input_content_requested(want) &&
        (want.program_version || want.library_versions || want.pixel_formats))
        return 0;
    prober_print_usage();
    av_log(nullptr, AV_LOG_ERROR, "You have to specify one input file.\n");
    av_log(nullptr, AV_LOG_ERROR, "Use -h to get full help or, even better, run 'man %s'.\n", program_name);
    return AVERROR(EINVAL);
}

// Steps after option parsing that may fail before any output is written.
int choose_writer(const RequestedContent& want, const WriterDefinition** def, CharPtr* format_text,
                  const char** args) {
    if (prober_options.bitexact && (want.program_version || want.library_versions)) {
        av_log(nullptr, AV_LOG_ERROR,
               "-bitexact and -show_program_version or -show_library_versions options are incompatible\n");
        return AVERROR(EINVAL);
    }
    register_all_writers();
    format_text->reset(av_strdup(prober_options.output_format ? prober_options.output_format : "default"));
    if (!*format_text)
        return AVERROR(ENOMEM);
    const char* name = nullptr;
    split_output_format(format_text->get(), &name, args);
    if (!name) {
        av_log(nullptr, AV_LOG_ERROR, "No name specified for the output format\n");
        return AVERROR(EINVAL);
    }
    const int ret = create_hash(prober_options.show_data_hash);
    if (ret < 0)
        return ret;
    *def = find_writer_definition(name);
    if (!*def) {
        av_log(nullptr, AV_LOG_ERROR, "Unknown output format with name '%s'\n", name);
        return AVERROR(EINVAL);
    }
    return 0;
}

// The path a name opens when it goes to the file protocol, else null.
const char* local_file_path(const char* name) {
    const char* proto = avio_find_protocol_name(name);
    if (!proto || strcmp(proto, "file"))
        return nullptr;
    av_strstart(name, "file:", &name);
    return name;
}

// Opening the output truncates it, so an output that is the input would
// destroy the input before a byte of it is read. Two names are the same
// file when both exist with the same device and inode.
int refuse_output_over_input(const char* output_name, const char* input_name) {
    if (!output_name || !input_name)
        return 0;
    const char* out_path = local_file_path(output_name);
    const char* in_path = local_file_path(input_name);
    struct stat out_st, in_st;
    if (!out_path || !in_path || stat(out_path, &out_st) != 0 || stat(in_path, &in_st) != 0)
        return 0;
    if (out_st.st_dev != in_st.st_dev || out_st.st_ino != in_st.st_ino)
        return 0;
    av_log(nullptr, AV_LOG_ERROR, "Output '%s' is the same file as the input '%s'; not overwriting it\n", output_name,
           input_name);
    return AVERROR(EINVAL);
}

// The callback the start-up installed: the report's once a report is open.
LogCallback current_log_callback() {
    return report_output ? report_log_callback : av_log_default_callback;
}

int run_after_parsing() {
    if (prober_options.show_log)
        install_capture_log_callback(current_log_callback());
    const RequestedContent want = compute_requested_content(section_selection);

    const WriterDefinition* def = nullptr;
    CharPtr format_text;
    const char* args = nullptr;
    int ret = choose_writer(want, &def, &format_text, &args);
    if (ret < 0)
        return ret;

    ret = refuse_output_over_input(prober_options.output_filename, prober_options.input_filename);
    if (ret < 0)
        return ret;
    Writer* w = nullptr;
    ret = Writer::open(&w, def, args, prober_options.output_filename);
    if (ret < 0)
        return ret;
    if (def == &xml_writer)
        w->utf8_decode_flags |= AV_UTF8_FLAG_EXCLUDE_XML_INVALID_CONTROL_CODES;

    // Whatever fails below, the root section is closed so that structured
    // output stays well formed.
    w->begin_section(nullptr, SECTION_ID_ROOT);
    ret = print_root_content(w, want);
    w->end_section();
    // The first failed write carries the cause; later ones only repeat it
    // as a generic error.
    const int write_ret = w->flush_output();
    int close_ret = Writer::close(&w);
    if (write_ret < 0)
        close_ret = write_ret;
    else if (close_ret >= 0 && !prober_options.output_filename)
        close_ret = flush_standard_output();
    if (close_ret < 0)
        av_log(nullptr, AV_LOG_ERROR, "Writing output failed: %s\n", err_str(close_ret).c_str());
    return FFMIN(ret, close_ret);
}

void clean_up() {
    if (writer_settings.hash)
        av_hash_freep(&writer_settings.hash);
    reset_prober_options();
    free_library_dictionaries();
    free_section_selection(section_selection);
    avformat_network_deinit();
}

}  // namespace

int vesklar_main(int argc, char** argv) {
    program_name = "vesklar";
    show_help_default = prober_show_help_default;
    av_log_set_flags(AV_LOG_SKIP_REPEATED);

    scan_early_options(argc, argv, prober_option_table);
    avformat_network_init();
    print_banner(argc, argv, prober_option_table);

    int ret = parse_all_options(nullptr, argc, argv, prober_option_table, opt_input_file);
    // An option that printed and ended the run (help, version, a listing)
    // succeeded only if its text was written.
    if (ret == AVERROR_EXIT)
        ret = finish_printed_output();
    else if (ret >= 0)
        ret = run_after_parsing();
    clean_up();
    return ret < 0 ? 1 : 0;
}

}  // namespace zv
