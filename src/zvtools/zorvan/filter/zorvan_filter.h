// Filter graphs: complex graphs created by the parse flow, simple graphs
// created with their output streams, the binding of graph inputs and outputs
// to streams, decoders, other graphs and encoders, and the graph thread.
//
// Threads: creation, binding, commands and freeing run on the main thread;
// filter_graph_worker is the graph's own thread.
#pragma once

#include "zvtools/zorvan/common/zorvan_filter_types.h"

namespace zv {

struct Scheduler;

// Creates a complex graph from description and appends it to the list of
// complex graphs (-filter_complex, -lavfi, -filter_complex_script); 0 or a
// negative error (logged).
int fg_create(const char* description, Scheduler* sch);

// Creates the simple graph of ost fed by ist (-vf/-af/-filter or the
// implicit null graph), bound to the encoder at enc_sched_index. The graph
// is kept in the list of simple graphs and freed with the others.
int fg_create_simple(InputStream* ist, OutputStream* ost, const char* description, Scheduler* sch,
                     int enc_sched_index, const OutputFilterSettings* opts);

// Binds an unbound output pad of a complex graph to ost and its encoder.
int ofilter_bind_output_stream(OutputFilter* ofp, OutputStream* ost, int enc_sched_index,
                               const OutputFilterSettings* opts);

// Binds the inputs of complex graphs that the files left unbound and checks
// that every output is bound. Main thread, after every file is open; 0 or a
// negative error (logged).
int bind_filtergraph_endpoints(Scheduler* sch);

// Queues a filter command for the graph (keyboard 'c'/'C'); time < 0 means
// now. Failures to allocate drop the command.
void fg_send_command(FilterGraph* fg, double time, const char* target, const char* command, const char* arg,
                     int all_filters);

// Frees a graph and nulls *pfg; null is allowed.
void fg_free(FilterGraph** pfg);
// Frees every complex and simple graph (program end, after the scheduler
// stopped).
void fg_free_all();

// The graph node's thread function (the argument is the FilterGraph).
int filter_graph_worker(void* graph);

}  // namespace zv
