// Stand-in until filter graphs exist: with no graphs there is nothing to bind.
#include "zvtools/zorvan/filter/zorvan_filter.h"

namespace zv {

int bind_filtergraph_endpoints(Scheduler*) { return 0; }

}  // namespace zv
