// The status line and the -progress blocks of a running transcode.
#pragma once

#include <cstdint>

namespace zv {

// Produces a report: the status line (to the log or standard error) and,
// with -progress, a key=value block. Main thread. Times in microseconds;
// transcode_ts in AV_TIME_BASE units, may be AV_NOPTS_VALUE. The last report
// is always produced, ends the status line with a line feed and closes the
// progress output.
void report_progress(bool is_last, int64_t timer_start_us, int64_t now_us, int64_t transcode_ts);

}  // namespace zv
