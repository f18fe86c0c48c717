// Fuzzing driver for the prober: vesklar_fuzz <input-file>
//
// Runs the prober's entry on one file with packets, frames and streams in
// json, the widest path through reading, decoding and printing. The driver
// is meant for a fork-server fuzzer (AFL++): every input runs in a fresh
// child forked from a process that has done nothing yet, so the prober's
// process-wide option, section and writer state starts clean each time, and
// its documented early exits on undecodable streams are ordinary outcomes
// instead of being mistaken for crashes. Built with any compiler it is also
// the replay tool for a saved input.
#include <string>
#include <vector>

#include <cstdio>

#include "zvtools/vesklar/vesklar.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <input-file>\n", argc > 0 ? argv[0] : "vesklar_fuzz");
        return 2;
    }
    std::vector<std::string> args = {"vesklar",      "-hide_banner",  "-v",           "error",
                                     "-show_packets", "-show_frames", "-show_streams", "-of",
                                     "json",          argv[1]};
    std::vector<char*> cargs;
    for (std::string& a : args)
        cargs.push_back(a.data());
    cargs.push_back(nullptr);
    return zv::vesklar_main(static_cast<int>(args.size()), cargs.data());
}
