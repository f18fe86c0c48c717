// Standalone (loopback) decoders fed by an encoder (-dec group).
#pragma once

#include "zvtools/zorvan/opt/zorvan_opt.h"

namespace zv {

struct Scheduler;

// Called by the parse flow on the main thread, in command-line order, with
// the applied FileOptions of the group; 0 or a negative error (logged).
int create_loopback_decoder(FileOptions* o, const char* arg, Scheduler* sch);

}  // namespace zv
