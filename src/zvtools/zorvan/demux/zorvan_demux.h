// Opening one input (-i group): the container, its streams and the demuxer node.
#pragma once

#include "zvtools/zorvan/opt/zorvan_opt.h"

namespace zv {

struct Scheduler;

// Called by the parse flow on the main thread, in command-line order, with
// the applied FileOptions of the group; 0 or a negative error (logged).
int open_input_file(FileOptions* o, const char* url, Scheduler* sch);

}  // namespace zv
