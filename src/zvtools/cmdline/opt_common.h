// Options and informational output shared by both programs: log level and
// report file, allocation/CPU settings, banner, version, help and the
// capability listings.
//
// Everything here runs on the main thread during start-up, except
// report_log_callback, which the library calls from any thread.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "zvtools/cmdline/cmdutils.h"

namespace zv {

// Name of the running program ("zorvan" or "vesklar"), set by each entry
// before anything is logged or printed.
extern const char* program_name;
extern int program_birth_year;

// The open report file (null until -report or ZVREPORT opens it) and the
// most verbose level written to it.
extern FILE* report_output;
extern int report_level;
// Set by -hide_banner; read by print_banner.
extern int hide_banner;

// The program's default help page (topic "", "long", "full" or anything
// unknown; arg is the text after "=", may be null). Each entry sets it
// before parsing; help_option calls it.
extern void (*show_help_default)(const char* topic, const char* arg);

// ------------------------------------------------ logging and global options

// -loglevel / -v: [+|-]repeat, [+|-]level flags followed by a level name or
// number. 0 or AVERROR(EINVAL).
int set_log_level(void* ctx, const char* opt, const char* arg);
// Opens the report once per process. env is the ZVREPORT text (may be null);
// *file (when file is given) receives the open handle, still owned here.
int open_report(const char* env, FILE** file);
// Row handler of -report.
int report_option(void* ctx, const char* opt, const char* arg);
int set_max_alloc(void* ctx, const char* opt, const char* arg);
int set_cpu_flags(void* ctx, const char* opt, const char* arg);
int set_cpu_count(void* ctx, const char* opt, const char* arg);

// Second log sink installed once a report is open: forwards to the default
// callback, then writes lines at or below report_level to the report.
void report_log_callback(void* ptr, int level, const char* fmt, va_list vl);
// Prints log messages to standard output without prefix or level filter.
void help_log_callback(void* ptr, int level, const char* fmt, va_list vl);

// Flushes standard output; 0, or the error of a write to it that failed (a
// full disk, a closed descriptor, a reader that went away). Help, version
// and listings are printed there and parsed by scripts, so losing them must
// not end a program as a success.
int flush_standard_output();
// For an option that printed and ended the run (help, version, a listing):
// flush_standard_output, and on failure log "Error writing to standard
// output: %s" through the console or report callback (help leaves its own,
// which writes to the stream that failed) and return the error.
int finish_printed_output();

// ---------------------------------------------------- version, banner, help

inline constexpr int SHOW_INDENT = 1;
inline constexpr int SHOW_VERSION = 2;
inline constexpr int SHOW_CONFIG = 4;

void print_banner(int argc, char** argv, const OptionDefinition* options);
void print_library_info(int flags);
// print_library_info comparing each library's configuration with the given
// text instead of the build's own (the mismatch warning is still printed
// once per process).
void print_library_info_against(int flags, const char* expected_configuration);
// The build configuration text the program was built with.
const char* build_configuration();
// The configuration split into its options as -buildconf prints them: at
// every " --", except that "pkg-config --static" and the like stay whole.
std::vector<std::string> build_configuration_items(const char* configuration);
void print_codec_details(const AVCodec* codec);

int license_option(void* ctx, const char* opt, const char* arg);
int version_option(void* ctx, const char* opt, const char* arg);
int buildconf_option(void* ctx, const char* opt, const char* arg);
int help_option(void* ctx, const char* opt, const char* arg);

// ----------------------------------------------------- capability listings

int show_formats(void* ctx, const char* opt, const char* arg);
int show_muxers(void* ctx, const char* opt, const char* arg);
int show_demuxers(void* ctx, const char* opt, const char* arg);
int show_devices(void* ctx, const char* opt, const char* arg);
int show_codecs(void* ctx, const char* opt, const char* arg);
int show_decoders(void* ctx, const char* opt, const char* arg);
int show_encoders(void* ctx, const char* opt, const char* arg);
int show_bsfs(void* ctx, const char* opt, const char* arg);
int show_protocols(void* ctx, const char* opt, const char* arg);
int show_filters(void* ctx, const char* opt, const char* arg);
int show_pix_fmts(void* ctx, const char* opt, const char* arg);
int show_layouts(void* ctx, const char* opt, const char* arg);
int show_sample_fmts(void* ctx, const char* opt, const char* arg);
int show_dispositions(void* ctx, const char* opt, const char* arg);
int show_colors(void* ctx, const char* opt, const char* arg);
int show_hwaccels(void* ctx, const char* opt, const char* arg);

// The pad column of the -filters listing, from one media-type letter per
// input and output pad: at most 60 pad letters in all, "N" (dynamic) or "|"
// for a side without letters, "->" between the sides.
std::string filter_pad_descriptor(std::string_view inputs, bool dynamic_inputs, std::string_view outputs,
                                  bool dynamic_outputs);

}  // namespace zv

// The rows both programs' option tables begin with, in order; use inside a
// constant OptionDefinition array: { ZV_COMMON_OPTIONS, <own rows>, { nullptr } }.
#define ZV_COMMON_INFO_ROW(name, handler, flags, help, arg) \
    { name, ::zv::OPT_TYPE_FUNC, ::zv::OPT_EXIT_AFTER | (flags), {.func_arg = handler}, help, arg, {} }

#define ZV_COMMON_OPTIONS                                                                                    \
    ZV_COMMON_INFO_ROW("L", ::zv::license_option, 0, "show license", nullptr),                              \
    ZV_COMMON_INFO_ROW("h", ::zv::help_option, 0, "show help", "topic"),                                     \
    ZV_COMMON_INFO_ROW("?", ::zv::help_option, ::zv::OPT_ADVANCED, "show help", "topic"),                    \
    ZV_COMMON_INFO_ROW("help", ::zv::help_option, ::zv::OPT_ADVANCED, "show help", "topic"),                 \
    ZV_COMMON_INFO_ROW("-help", ::zv::help_option, ::zv::OPT_ADVANCED, "show help", "topic"),                \
    ZV_COMMON_INFO_ROW("version", ::zv::version_option, 0, "show version", nullptr),                         \
    ZV_COMMON_INFO_ROW("buildconf", ::zv::buildconf_option, ::zv::OPT_ADVANCED, "show build configuration",  \
                       nullptr),                                                                             \
    ZV_COMMON_INFO_ROW("formats", ::zv::show_formats, ::zv::OPT_ADVANCED, "show available formats", nullptr), \
    ZV_COMMON_INFO_ROW("muxers", ::zv::show_muxers, 0, "show available muxers", nullptr),                    \
    ZV_COMMON_INFO_ROW("demuxers", ::zv::show_demuxers, 0, "show available demuxers", nullptr),              \
    ZV_COMMON_INFO_ROW("devices", ::zv::show_devices, 0, "show available devices", nullptr),                 \
    ZV_COMMON_INFO_ROW("codecs", ::zv::show_codecs, ::zv::OPT_ADVANCED, "show available codecs", nullptr),   \
    ZV_COMMON_INFO_ROW("decoders", ::zv::show_decoders, 0, "show available decoders", nullptr),              \
    ZV_COMMON_INFO_ROW("encoders", ::zv::show_encoders, 0, "show available encoders", nullptr),              \
    ZV_COMMON_INFO_ROW("bsfs", ::zv::show_bsfs, ::zv::OPT_ADVANCED, "show available bit stream filters",     \
                       nullptr),                                                                             \
    ZV_COMMON_INFO_ROW("protocols", ::zv::show_protocols, ::zv::OPT_ADVANCED, "show available protocols",    \
                       nullptr),                                                                             \
    ZV_COMMON_INFO_ROW("filters", ::zv::show_filters, 0, "show available filters", nullptr),                 \
    ZV_COMMON_INFO_ROW("pix_fmts", ::zv::show_pix_fmts, 0, "show available pixel formats", nullptr),         \
    ZV_COMMON_INFO_ROW("layouts", ::zv::show_layouts, 0, "show standard channel layouts", nullptr),          \
    ZV_COMMON_INFO_ROW("sample_fmts", ::zv::show_sample_fmts, 0, "show available audio sample formats",      \
                       nullptr),                                                                             \
    ZV_COMMON_INFO_ROW("dispositions", ::zv::show_dispositions, ::zv::OPT_ADVANCED,                          \
                       "show available stream dispositions", nullptr),                                       \
    ZV_COMMON_INFO_ROW("colors", ::zv::show_colors, ::zv::OPT_ADVANCED, "show available color names",        \
                       nullptr),                                                                             \
    {"loglevel", ::zv::OPT_TYPE_FUNC, ::zv::OPT_FUNC_TAKES_ARG | ::zv::OPT_ADVANCED,                        \
     {.func_arg = ::zv::set_log_level}, "set logging level", "loglevel", {}},                                \
    {"v", ::zv::OPT_TYPE_FUNC, ::zv::OPT_FUNC_TAKES_ARG, {.func_arg = ::zv::set_log_level},                 \
     "set logging level", "loglevel", {}},                                                                   \
    {"report", ::zv::OPT_TYPE_FUNC, ::zv::OPT_ADVANCED, {.func_arg = ::zv::report_option},                  \
     "generate a report", nullptr, {}},                                                                      \
    {"max_alloc", ::zv::OPT_TYPE_FUNC, ::zv::OPT_FUNC_TAKES_ARG | ::zv::OPT_ADVANCED,                       \
     {.func_arg = ::zv::set_max_alloc}, "set maximum size of a single allocated block", "bytes", {}},       \
    {"cpuflags", ::zv::OPT_TYPE_FUNC, ::zv::OPT_FUNC_TAKES_ARG | ::zv::OPT_ADVANCED,                        \
     {.func_arg = ::zv::set_cpu_flags}, "force specific cpu flags", "flags", {}},                            \
    {"cpucount", ::zv::OPT_TYPE_FUNC, ::zv::OPT_FUNC_TAKES_ARG | ::zv::OPT_ADVANCED,                        \
     {.func_arg = ::zv::set_cpu_count}, "force specific cpu count", "count", {}},                            \
    {"hide_banner", ::zv::OPT_TYPE_BOOL, ::zv::OPT_ADVANCED, {.target = &::zv::hide_banner},                \
     "do not show program banner", "hide_banner", {}}

// The transcoder's -hwaccels row (its place in the transcoder's own table).
#define ZV_HWACCELS_OPTION                                                                                   \
    ZV_COMMON_INFO_ROW("hwaccels", ::zv::show_hwaccels, ::zv::OPT_ADVANCED,                                  \
                       "show available HW acceleration methods", nullptr)
