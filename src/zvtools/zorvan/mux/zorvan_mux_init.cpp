// Stand-in until this stage exists: every such file fails cleanly.
#include "zvtools/zorvan/mux/zorvan_mux_init.h"

namespace zv {

int open_output_file(FileOptions*, const char* url, Scheduler*) {
    av_log(nullptr, AV_LOG_ERROR, "Opening %s '%s' is not available yet.\n", "output file", url);
    return AVERROR(ENOSYS);
}

}  // namespace zv
