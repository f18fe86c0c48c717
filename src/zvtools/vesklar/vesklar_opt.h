// The prober's option table and the settings its rows fill.
//
// Settings are written only while the command line is parsed (main thread)
// and read-only afterwards. The print settings (-unit, -prefix, ...) live
// in writer_settings (vesklar_writer.h); the section selection in
// section_selection (vesklar_sections.h).
#pragma once

#include <cstdint>
#include <vector>

#include "zvtools/cmdline/cmdutils.h"

namespace zv {

// One item of -read_intervals: [start][%[end]].
struct IntervalSpec {
    int id = 0;
    int64_t start = 0;  // microseconds; an offset when start_relative
    int64_t end = 0;    // microseconds, a duration when end_relative, a count when end_in_packets
    int start_given = 0;
    int end_given = 0;
    int start_relative = 0;
    int end_relative = 0;
    int end_in_packets = 0;
};

struct ProberOptions {
    const AVInputFormat* input_format = nullptr;  // -f
    char* output_format = nullptr;                // -of / -output_format / -print_format
    char* stream_specifier = nullptr;             // -select_streams
    int show_data = 0;
    char* show_data_hash = nullptr;
    int show_log = 0;
    int count_frames = 0;
    int count_packets = 0;
    int bitexact = 0;
    std::vector<IntervalSpec> read_intervals;
    char* input_filename = nullptr;   // "-" is stored as "fd:"
    char* output_filename = nullptr;  // -o; "-" is stored as "fd:"
    char* print_filename = nullptr;
    int find_stream_info = 1;
};

extern ProberOptions prober_options;

// The common rows followed by the prober's own rows; ends with a null name.
extern const OptionDefinition prober_option_table[];

// The plain-argument callback of parse_all_options: stores the input name.
int opt_input_file(void* ctx, const char* arg);

// Parses a -read_intervals argument into intervals (replacing its content).
// 0 or a negative error (logged).
int parse_read_intervals(std::vector<IntervalSpec>* intervals, const char* arg);
// Logs the interval as "id:%d start:... end:...\n" at level.
void log_interval(const IntervalSpec& interval, int log_level);

// The prober's default help page and its usage lines.
void prober_show_help_default(const char* topic, const char* arg);
void prober_print_usage();

// Frees the texts and resets every setting to its default (for repeated
// runs in one process, such as tests).
void reset_prober_options();

}  // namespace zv
