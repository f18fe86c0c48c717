// Stand-in until this stage exists: every such file fails cleanly.
#include "zvtools/zorvan/demux/zorvan_demux.h"

namespace zv {

int open_input_file(FileOptions*, const char* url, Scheduler*) {
    av_log(nullptr, AV_LOG_ERROR, "Opening %s '%s' is not available yet.\n", "input file", url);
    return AVERROR(ENOSYS);
}

}  // namespace zv
