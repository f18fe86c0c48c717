// Helpers for the tests of the shared informational options: standard
// output capture, a log capture, golden-file comparison and running a check
// in a child process (for process-wide state such as the report file).
#pragma once

#include "support/golden.h"
#include "support/log_capture.h"
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

namespace octest {

// Runs fn with standard output redirected to a temporary file (no pipe, so
// long outputs cannot block) and returns what it printed.
inline std::string capture_stdout(const std::function<void()>& fn) {
    fflush(stdout);
    FILE* tmp = tmpfile();
    if (!tmp) return "<tmpfile failed>";
    int saved = dup(STDOUT_FILENO);
    dup2(fileno(tmp), STDOUT_FILENO);
    fn();
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string out;
    rewind(tmp);
    char buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof(buf), tmp)) > 0;) out.append(buf, n);
    fclose(tmp);
    return out;
}

using zvtest::LogCapture;
using zvtest::LogLine;

inline std::string read_text_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Compares text with tests/golden/opt_common/<name>.txt.
inline void expect_golden(const std::string& name, const std::string& text) {
    zvtest::check_golden("opt_common", name + ".txt", text);
}

// Runs fn in a forked child and returns its exit status (fn's result), or
// 128 + signal. Used where a check changes process-wide state for good.
inline int run_in_child(const std::function<int()>& fn) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int rc = fn();
        fflush(nullptr);
        _exit(rc);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

// Splits text into lines without their line breaks.
inline std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

}  // namespace octest
