// Helpers for the prober's benchmarks: running the prober's entry in
// process with its standard output discarded, and a wall-clock stopwatch
// for benchmarks that time a baseline and the prober in the same iteration.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "zvtools/vesklar/vesklar.h"

namespace vkbench {

// Standard output is where both the prober and the baselines print. Make it
// fully buffered whatever it is connected to, so a terminal does not turn
// every printed line into a write for one side only.
inline void use_full_buffering() {
    static const bool done = [] {
        setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
        return true;
    }();
    (void)done;
}

// Runs fn with standard output sent to /dev/null.
template <class Fn>
auto with_stdout_discarded(Fn&& fn) {
    use_full_buffering();
    fflush(stdout);
    static const int devnull = open("/dev/null", O_WRONLY);
    const int saved = dup(STDOUT_FILENO);
    dup2(devnull, STDOUT_FILENO);
    auto ret = fn();
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    return ret;
}

// Runs the prober's entry on args (no program name) quietly; its output is
// discarded. Returns the prober's exit code.
inline int run_prober(std::vector<std::string> args) {
    args.insert(args.begin(), {"vesklar", "-hide_banner", "-v", "quiet"});
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return with_stdout_discarded([&] { return zv::vesklar_main(static_cast<int>(args.size()), argv.data()); });
}

inline double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace vkbench
