// Entry of the prober.
#pragma once

namespace zv {

// Runs the prober and returns the process exit code (0 or 1).
int vesklar_main(int argc, char** argv);

}  // namespace zv
