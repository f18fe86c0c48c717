// Interim definitions: every common row has a handler so that option tables
// built from ZV_COMMON_OPTIONS link; the full versions replace these.
#include "zvtools/opt_common.h"

namespace zv {

const char* program_name = "zorvan";
int program_birth_year = 2000;
FILE* report_output = nullptr;
int report_level = AV_LOG_DEBUG;
int hide_banner = 0;
// Null until something assigns it, so any call through this pointer has to come after that
// assignment.
void (*show_help_default)(const char* topic, const char* arg) = nullptr;

// Reads none of its arguments and changes no state, so null or malformed text gives 0 just as a
// valid level does.
int set_log_level(void*, const char*, const char*) { return 0; }
// Clears *file when a pointer is given, so the caller never goes on with an uninitialised handle.
// A return of 0 with a null *file means that no report is open.
int open_report(const char*, FILE** file) {
    if (file) *file = nullptr;
    return 0;
}
// Both arguments are null, which open_report() accepts, and report_output stays as it was.
int report_option(void*, const char*, const char*) { return open_report(nullptr, nullptr); }
int set_max_alloc(void*, const char*, const char*) { return 0; }
int set_cpu_flags(void*, const char*, const char*) { return 0; }
int set_cpu_count(void*, const char*, const char*) { return 0; }
// Level filtering is left to FFmpeg's default callback. The call uses up vl, so the caller can't
// read it again without a va_copy.
void report_log_callback(void* ptr, int level, const char* fmt, va_list vl) { av_log_default_callback(ptr, level, fmt, vl); }
// Ignores the level, so text of every level goes to stdout.
void help_log_callback(void*, int, const char* fmt, va_list vl) { vprintf(fmt, vl); }
void print_banner(int, char**, const OptionDefinition*) {}
void print_library_info(int) {}
// The result is a literal: never null, and not to be freed.
const char* build_configuration() { return ""; }
void print_codec_details(const AVCodec*) {}
int license_option(void*, const char*, const char*) { return 0; }
int version_option(void*, const char*, const char*) { return 0; }
int buildconf_option(void*, const char*, const char*) { return 0; }
int help_option(void*, const char*, const char*) { return 0; }
int show_formats(void*, const char*, const char*) { return 0; }
int show_muxers(void*, const char*, const char*) { return 0; }
int show_demuxers(void*, const char*, const char*) { return 0; }
int show_devices(void*, const char*, const char*) { return 0; }
int show_codecs(void*, const char*, const char*) { return 0; }
int show_decoders(void*, const char*, const char*) { return 0; }
int show_encoders(void*, const char*, const char*) { return 0; }
int show_bsfs(void*, const char*, const char*) { return 0; }
int show_protocols(void*, const char*, const char*) { return 0; }
int show_filters(void*, const char*, const char*) { return 0; }
int show_pix_fmts(void*, const char*, const char*) { return 0; }
int show_layouts(void*, const char*, const char*) { return 0; }
int show_sample_fmts(void*, const char*, const char*) { return 0; }
int show_dispositions(void*, const char*, const char*) { return 0; }
int show_colors(void*, const char*, const char*) { return 0; }
int show_hwaccels(void*, const char*, const char*) { return 0; }

}  // namespace zv
