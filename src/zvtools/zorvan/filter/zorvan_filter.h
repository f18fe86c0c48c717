// Filter graphs: complex graphs created by the parse flow, simple graphs
// created with their output streams, and the binding of graph inputs and
// outputs to streams.
#pragma once

namespace zv {

struct Scheduler;

// Binds the inputs and outputs of complex graphs that the files left
// unbound. Main thread, after every file is open; 0 or a negative error.
int bind_filtergraph_endpoints(Scheduler* sch);

}  // namespace zv
