// Stand-in until this stage exists: every such file fails cleanly.
#include "zvtools/zorvan/dec/zorvan_dec.h"

namespace zv {

int create_loopback_decoder(FileOptions*, const char* arg, Scheduler*) {
    av_log(nullptr, AV_LOG_ERROR, "Opening %s '%s' is not available yet.\n", "loopback decoder", arg);
    return AVERROR(ENOSYS);
}

}  // namespace zv
