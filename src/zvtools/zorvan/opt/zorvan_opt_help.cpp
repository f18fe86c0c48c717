// The transcoder's usage lines and default help page.
#include <cstring>

#include "zvtools/cmdline/opt_common.h"
#include "zvtools/cmdline/optional_libs.h"
#include "zvtools/zorvan/opt/zorvan_opt.h"

extern "C" {
#include <libavutil/opt.h>
}

namespace zv {

namespace {

// Builds the help text from a table of sections, each holding a heading, two flag masks and the
// lowest help mode that shows it. The topic given to -h is first turned into a mode, then the
// usage line, the fixed introduction and the matching sections are printed in table order. Full
// mode adds the options that the linked libraries declare about themselves. The masks sort the
// program's own options into sections, so an option's flags decide where it is listed.
constexpr HelpMode kBasic = HELP_BASIC, kLong = HELP_LONG, kFull = HELP_FULL;

// Short names keep each table row on one line; the underscore in FILE_ keeps it apart from the
// FILE of stdio.
constexpr int EXIT = OPT_EXIT_AFTER, ADV = OPT_ADVANCED, FILE_ = OPT_PER_FILE, IN = OPT_FOR_INPUT,
              OUT = OPT_FOR_OUTPUT, STREAM = OPT_PER_STREAM, V = OPT_FOR_VIDEO, A = OPT_FOR_AUDIO,
              S = OPT_FOR_SUBTITLE, D = OPT_FOR_DATA;
// Rejected by the general per-file and per-stream rows, which leaves options tied to a media type
// to the rows further down.
constexpr int kAnyType = D | S | A | V;

}  // namespace

// Basic and advanced rows come in pairs that differ by moving ADV from the rejected mask to the
// required one. Data options have a single row that does neither. The null heading ends the walk
// in print_default_help, so new rows must go before it.
const HelpSection zorvan_help_sections[] = {
    {"Print help / information / capabilities:", EXIT, ADV, kBasic},
    {"Advanced information / capabilities:", EXIT | ADV, 0, kLong},
    {"Global options (affect whole program instead of just one file):", 0, FILE_ | ADV | EXIT, kBasic},
    {"Advanced global options:", ADV, FILE_ | EXIT, kLong},
    {"Per-file options (input and output):", FILE_ | IN | OUT, STREAM | kAnyType | ADV | EXIT, kBasic},
    {"Advanced per-file options (input and output):", FILE_ | IN | OUT | ADV, STREAM | kAnyType | EXIT, kLong},
    {"Per-file options (input-only):", FILE_ | IN, OUT | STREAM | kAnyType | ADV | EXIT, kBasic},
    {"Advanced per-file options (input-only):", FILE_ | IN | ADV, OUT | STREAM | kAnyType | EXIT, kLong},
    {"Per-file options (output-only):", FILE_ | OUT, IN | STREAM | kAnyType | ADV | EXIT, kBasic},
    {"Advanced per-file options (output-only):", FILE_ | OUT | ADV, IN | STREAM | kAnyType | EXIT, kLong},
    {"Per-stream options:", STREAM, kAnyType | ADV | EXIT, kBasic},
    {"Advanced per-stream options:", STREAM | ADV, kAnyType | EXIT, kLong},
    {"Video options:", V, D | S | A | ADV, kBasic},
    {"Advanced Video options:", V | ADV, D | S | A, kLong},
    {"Audio options:", A, D | S | V | ADV, kBasic},
    {"Advanced Audio options:", A | ADV, D | S | V, kLong},
    {"Subtitle options:", S, D | A | V | ADV, kBasic},
    {"Advanced Subtitle options:", S | ADV, D | A | V, kLong},
    {"Data stream options:", D, S | A | V, kLong},
    {nullptr, 0, 0, kBasic},
};

namespace {

// A missing or empty topic means basic help. An unknown one is logged but also yields basic help,
// so the page is still printed.
HelpMode help_mode(const char* topic) {
    if (!topic || !*topic) return kBasic;
    if (!strcmp(topic, "long")) return kLong;
    if (!strcmp(topic, "full")) return kFull;
    av_log(nullptr, AV_LOG_ERROR, "Unknown help option '%s'.\n", topic);
    return kBasic;
}

void print_library_class_options() {
    const int codec_flags = AV_OPT_FLAG_DECODING_PARAM | AV_OPT_FLAG_ENCODING_PARAM;
    print_class_options(avcodec_get_class(), codec_flags);
    print_class_options(avformat_get_class(), codec_flags);
    // Scaling and resampling are optional libraries: a null table means there is no class to print
    // and the block is skipped.
    if (const ScaleLibrary* sws = scale_library())
        print_class_options(sws->get_class(), codec_flags);
    if (const ResampleLibrary* swr = resample_library())
        print_class_options(swr->get_class(), AV_OPT_FLAG_AUDIO_PARAM);
    print_class_options(avfilter_get_class(),
                        AV_OPT_FLAG_VIDEO_PARAM | AV_OPT_FLAG_AUDIO_PARAM | AV_OPT_FLAG_FILTERING_PARAM);
    print_class_options(av_bsf_get_class(),
                        AV_OPT_FLAG_BSF_PARAM | AV_OPT_FLAG_VIDEO_PARAM | AV_OPT_FLAG_AUDIO_PARAM);
}

}  // namespace

void show_usage() {
    av_log(nullptr, AV_LOG_INFO, "Universal media converter\n");
    av_log(nullptr, AV_LOG_INFO,
           "usage: %s [options] [[infile options] -i infile]... {[outfile options] outfile}...\n", program_name);
    av_log(nullptr, AV_LOG_INFO, "\n");
}

void print_default_help(const char* topic, const char*) {
    HelpMode mode = help_mode(topic);
    show_usage();
    printf("Getting help:\n"
           "    -h      -- print basic options\n"
           "    -h long -- print more options\n"
           "    -h full -- print all options (including all format and codec specific options, very long)\n"
           "    -h type=name -- print all options for the named decoder/encoder/demuxer/muxer/filter/bsf/protocol\n"
           "    See man %s for detailed description of the options.\n"
           "\n"
           "Per-stream options can be followed by :<stream_spec> to apply that option to specific streams only. "
           "<stream_spec> can be a stream index, or v/a/s for video/audio/subtitle (see manual for full syntax).\n"
           "\n",
           program_name);
    // Modes are compared by order, so basic must stay below long and long below full. With "-h
    // long", rows marked kBasic and kLong both pass.
    for (const HelpSection* s = zorvan_help_sections; s->heading; s++)
        if (mode >= s->min_mode) print_option_help(zorvan_options, s->heading, s->required, s->rejected);
    printf("\n");
    // No table row asks for kFull, so long and full list the same sections and differ only in this
    // step.
    if (mode == kFull) print_library_class_options();
}

}  // namespace zv
