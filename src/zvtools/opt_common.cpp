// Placeholder definitions so that the command-line library links while the
// logging and report-file code is written; replaced by the full versions.
#include "zvtools/opt_common.h"

namespace zv {

const char* program_name = "zorvan";
int program_birth_year = 2000;
FILE* report_output = nullptr;
int report_level = AV_LOG_DEBUG;
int hide_banner = 0;

int set_log_level(void*, const char*, const char*) { return 0; }
int open_report(const char*, FILE** file) {
    if (file) *file = nullptr;
    return 0;
}
int set_max_alloc(void*, const char*, const char*) { return 0; }
int set_cpu_flags(void*, const char*, const char*) { return 0; }
int set_cpu_count(void*, const char*, const char*) { return 0; }
void print_banner(int, char**, const OptionDefinition*) {}

}  // namespace zv
