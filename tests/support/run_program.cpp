/*
 * Starts a child with fork and execv, feeds its input and gathers both outputs over pipes, then
 * reduces the wait status to one exit code. run_program does the process work and leaves the pipe
 * traffic to drain; run_zorvan and run_vesklar only fix the program path. The file helpers stand
 * apart, with temp_dir keeping one shared list of directories to delete at normal exit.
 */
#include "support/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zvtest {

namespace {

// A descriptor is set to -1 once closed, which drops it from the next poll. The loop ends when
// both outputs are closed, even if input is left over; with no input the pipe is closed at once so
// the child reads end of file.
void drain(int out_fd, int err_fd, int in_fd, const std::string& input, RunResult& r) {
    size_t written = 0;
    if (in_fd >= 0 && input.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    char buf[65536];
    while (out_fd >= 0 || err_fd >= 0) {
        pollfd fds[3];
        int n = 0;
        if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
        if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
        if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < n; i++) {
            if (!fds[i].revents) continue;
            int fd = fds[i].fd;
            if (fd == in_fd) {
                ssize_t w = write(fd, input.data() + written, input.size() - written);
                if (w > 0) written += static_cast<size_t>(w);
                if (w < 0 || written == input.size()) {
                    close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            ssize_t k = read(fd, buf, sizeof buf);
            if (k <= 0) {
                close(fd);
                (fd == out_fd ? out_fd : err_fd) = -1;
            } else {
                (fd == out_fd ? r.out : r.err).append(buf, static_cast<size_t>(k));
            }
        }
    }
    if (in_fd >= 0) close(in_fd);
}

}  // namespace

RunResult run_program(const std::string& path, const std::vector<std::string>& args, const RunOptions& opts) {
    int out_pipe[2], err_pipe[2], in_pipe[2];
    if (pipe(out_pipe) || pipe(err_pipe) || pipe(in_pipe)) return {};
    // Without this, writing to a child that has closed its input would kill the test process;
    // instead write fails and drain drops the rest of the input.
    signal(SIGPIPE, SIG_IGN);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], in_pipe[0], in_pipe[1]}) close(fd);
        for (const auto& name : opts.unset_env) unsetenv(name.c_str());
        for (const auto& [k, v] : opts.env) setenv(k.c_str(), v.c_str(), 1);
        // The directory changes before execv, so a relative program path is looked up from
        // opts.cwd. A failure gives 127, as a failed execv does.
        if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(127);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(path.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    // The parent must drop its own copies of the write ends, or drain would never see end of file.
    close(out_pipe[1]);
    close(err_pipe[1]);
    close(in_pipe[0]);
    RunResult r;
    drain(out_pipe[0], err_pipe[0], in_pipe[1], opts.stdin_data, r);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by SIGKILL (9) reports 128 + 9 = 137.
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

RunResult run_zorvan(const std::vector<std::string>& args, const RunOptions& opts) {
    return run_program(ZV_ZORVAN_BIN, args, opts);
}

RunResult run_vesklar(const std::vector<std::string>& args, const RunOptions& opts) {
    return run_program(ZV_VESKLAR_BIN, args, opts);
}

std::string temp_dir() {
    static int counter = 0;
    auto base = std::filesystem::temp_directory_path() /
                ("zvtest-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base);
    // Constructed before atexit is called, so the handler runs before the list is destroyed. The
    // empty check registers it only with the first directory.
    static std::vector<std::filesystem::path> made;
    if (made.empty())
        atexit([] {
            for (auto& p : made) std::filesystem::remove_all(p);
        });
    made.push_back(base);
    return base.string();
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream f(path, std::ios::binary);
    f << content;
}

}  // namespace zvtest
