// Entry of the transcoder.
#pragma once

namespace zv {

// Runs the transcoder and returns the process exit code.
int zorvan_main(int argc, char** argv);

}  // namespace zv
