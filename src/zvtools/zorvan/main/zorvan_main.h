// Entry of the transcoder: start-up, the exit-code mapping, the stream
// mapping and the supervision of a started run. What the stages share with
// the entry (signals, interrupt callback, benchmark lines, iterators) lives in
// zorvan/common/zorvan_support.h; nothing outside zorvan/main/ includes this.
#pragma once

#include "zvtools/zorvan/common/zorvan_support.h"

namespace zv {

struct Scheduler;

// Runs the transcoder and returns the process exit code.
int zorvan_main(int argc, char** argv);

// Maps the merged result of the run to the process exit status.
int exit_code_for_result(int ret);

// ------------------------------------------------------------ the run

// Prints the "Stream mapping:" block. Main thread, before the start.
void print_stream_mapping();
// Supervises a started run until every output is done, a task fails or a
// signal arrives, then stops the scheduler; the merged result of the run.
int supervise_run(Scheduler* sch);

}  // namespace zv
