// Options and informational output shared by both programs: log level and
// report file, allocation/CPU settings, banner, version, help and the
// capability listings.
#pragma once

#include <cstdio>

#include "zvtools/cmdutils.h"

namespace zv {

// Name of the running program ("zorvan" or "vesklar"), set by each entry
// before anything is logged or printed.
extern const char* program_name;
extern int program_birth_year;

extern FILE* report_output;
extern int report_level;
extern int hide_banner;

int set_log_level(void* ctx, const char* opt, const char* arg);
int open_report(const char* env, FILE** file);
int set_max_alloc(void* ctx, const char* opt, const char* arg);
int set_cpu_flags(void* ctx, const char* opt, const char* arg);
int set_cpu_count(void* ctx, const char* opt, const char* arg);

void print_banner(int argc, char** argv, const OptionDefinition* options);

}  // namespace zv
