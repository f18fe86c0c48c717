// Whole-process benchmarks: run programs side by side, one after the other
// in each iteration so that load from elsewhere on the machine hits them
// alike, and report the medians, their ratios and the peak resident sizes.
#pragma once

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace zvbench {

struct Run {
    bool ok = false;
    double seconds = 0;
    double cpu_seconds = 0;  // user + system, its waited-for children included
    double maxrss_mib = 0;
};

// Runs a program to its end with standard output and error discarded. With
// rss_file (a scratch path) the peak resident size comes from /usr/bin/time
// when it is installed: the kernel starts a spawned program's figure at the
// spawning process's own size, so a small process in between gives the
// program's true figure. Without it the figure is the kernel's.
inline Run run_process(const std::vector<std::string>& program, const std::string& rss_file = "") {
    static const bool time_installed = access("/usr/bin/time", X_OK) == 0;
    const bool have_time = time_installed && !rss_file.empty();
    std::vector<std::string> args = program;
    if (have_time)
        args.insert(args.begin(), {"/usr/bin/time", "-f", "%M", "-o", rss_file});
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    Run r;
    int status = 0;
    rusage ru{};
    if (spawned != 0 || wait4(pid, &status, 0, &ru) != pid)
        return r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    r.cpu_seconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                    static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    r.maxrss_mib = static_cast<double>(ru.ru_maxrss) / 1024.0;
    if (have_time) {
        FILE* f = fopen(rss_file.c_str(), "r");
        long kib = 0;
        if (f && fscanf(f, "%ld", &kib) == 1)
            r.maxrss_mib = static_cast<double>(kib) / 1024.0;
        if (f)
            fclose(f);
    }
    return r;
}

inline double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One named program of a side-by-side comparison and its samples.
struct Contender {
    Contender(const char* n, std::vector<std::string> a) : name(n), args(std::move(a)) {}
    const char* name;
    std::vector<std::string> args;
    std::vector<double> seconds, cpu_seconds, rss;
};

// Runs every contender once per iteration, the transcoder (the first)
// giving the iteration time; reports medians, ratios to the transcoder and
// peak memory. The order turns by one each iteration: a program started
// right after another finds the processors awake and runs faster (for two
// 80 ms remuxes, the two fixed orders gave ratios 4% apart), so a fixed
// order would favour whoever comes later. ratio_vs_X divides the medians of
// wall time; paired_ratio_vs_X is the median of the iterations' own ratios,
// which a machine whose speed drifts during the run moves less;
// cpu_ratio_vs_X divides the medians of user plus system time.
inline void side_by_side(benchmark::State& state, std::vector<Contender>& all, const std::string& rss_file = "") {
    size_t first = 0;
    for (auto _ : state) {
        for (size_t k = 0; k < all.size(); k++) {
            Contender& c = all[(first + k) % all.size()];
            const Run r = run_process(c.args, rss_file);
            if (!r.ok) {
                state.SkipWithError((std::string(c.name) + " failed").c_str());
                return;
            }
            c.seconds.push_back(r.seconds);
            c.cpu_seconds.push_back(r.cpu_seconds);
            c.rss.push_back(r.maxrss_mib);
        }
        state.SetIterationTime(all[0].seconds.back());
        first = (first + 1) % all.size();
    }
    const Contender& lead = all[0];
    for (const Contender& c : all) {
        const std::string name = c.name;
        state.counters[name + "_ms"] = median(c.seconds) * 1e3;
        state.counters[name + "_cpu_ms"] = median(c.cpu_seconds) * 1e3;
        state.counters[name + "_rss_MiB"] = median(c.rss);
        if (&c == &lead)
            continue;
        state.counters["ratio_vs_" + name] = median(lead.seconds) / median(c.seconds);
        state.counters["cpu_ratio_vs_" + name] = median(lead.cpu_seconds) / median(c.cpu_seconds);
        std::vector<double> pairs;
        for (size_t i = 0; i < c.seconds.size() && i < lead.seconds.size(); i++)
            pairs.push_back(lead.seconds[i] / c.seconds[i]);
        state.counters["paired_ratio_vs_" + name] = median(pairs);
    }
}

}  // namespace zvbench
