// Progress reporting of a run. The status line and the -progress blocks are
// not written yet; the supervision loop already calls this at every wake-up
// and once at the end, so they plug in here.
#include "zvtools/zorvan/main/zorvan_main.h"

namespace zv {

void report_progress(bool, int64_t, int64_t, int64_t) {}

}  // namespace zv
