// Reading packets and frames of the probed input: read intervals, packet,
// frame and subtitle sections, per-stream counting, and the captured log.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <vector>

#include "zvtools/vesklar/vesklar_opt.h"
#include "zvtools/vesklar/show/vesklar_show.h"

namespace zv {

// What reading does besides counting.
struct ReadSettings {
    bool read_packets = false;  // packets requested or counted
    bool read_frames = false;   // frames requested or counted
    int show_log = 0;           // non-zero: print captured log lines inside frames
};

// Reads every interval in order (one unbounded interval when the list is
// empty), stopping at the first failure. Main thread only.
int read_intervals(const ShowContext& ctx, ProbedInput& input, StreamBookkeeping* book,
                   const std::vector<IntervalSpec>& intervals, const ReadSettings& settings);

using LogCallback = void (*)(void* ptr, int level, const char* fmt, va_list vl);

// Installs the log callback that keeps a copy of every message for the
// frame being decoded. Each message is first handed to previous, the
// callback in effect until now (the libraries cannot be asked for it), so
// that the console and an open report still receive everything. Main
// thread, before any other thread logs.
void install_capture_log_callback(LogCallback previous);
// The installed callback itself. Callable from any thread.
void capture_log_callback(void* ptr, int level, const char* fmt, va_list vl);
// Drops every captured message.
void clear_captured_log();
// The number of messages captured since the last clear.
size_t captured_log_count();

}  // namespace zv
