// Reading packets and frames of the probed input.
#include "zvtools/vesklar_packets.h"

namespace zv {

int read_intervals(const ShowContext&, ProbedInput&, StreamBookkeeping*, const std::vector<IntervalSpec>&,
                   const ReadSettings&) {
    return 0;
}

void capture_log_callback(void* ptr, int level, const char* fmt, va_list vl) {
    av_log_default_callback(ptr, level, fmt, vl);
}

void clear_captured_log() {}

}  // namespace zv
