// Fuzzing driver for the prober: vesklar_fuzz <input-file>
//
// Runs the prober's entry on one file with packets, frames, streams and
// stream groups, once in json and once in xml, the widest path through
// reading, decoding and printing. Each run happens in a child of its own
// (the prober's process-wide option, section and writer state then starts
// clean, and its documented early exits on undecodable streams are ordinary
// outcomes), with standard output in a memory file. A run that ends with
// status 0 must have written a well-formed document; anything else than
// status 0 or 1 (a signal, a sanitizer's status) is a finding too. Findings
// abort the driver, which is what a fork-server fuzzer (AFL++) records as a
// crash; the children share its coverage map. Built with any compiler it is
// also the replay tool for a saved input.
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "output_check.h"
#include "zvtools/vesklar/vesklar.h"

namespace {

[[noreturn]] void run_child(int out_fd, const char* format, const char* input) {
    // A child left behind by a driver the fuzzer killed for a time-out
    // must not go on running.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (dup2(out_fd, STDOUT_FILENO) < 0)
        _exit(3);
    close(out_fd);
    std::vector<std::string> args = {"vesklar",       "-hide_banner",  "-v",
                                     "error",         "-show_packets", "-show_frames",
                                     "-show_streams", "-show_stream_groups", "-of",
                                     format,          input};
    std::vector<char*> cargs;
    for (std::string& a : args)
        cargs.push_back(a.data());
    cargs.push_back(nullptr);
    // exit, not _exit: a leak check (when enabled) runs at exit.
    exit(zv::vesklar_main(static_cast<int>(args.size()), cargs.data()));
}

std::string read_all(int fd) {
    std::string text;
    if (lseek(fd, 0, SEEK_SET) < 0)
        return text;
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;)
        text.append(buf, static_cast<size_t>(n));
    return text;
}

[[noreturn]] void finding(const char* format, const std::string& what) {
    fprintf(stderr, "vesklar_fuzz: %s run: %s\n", format, what.c_str());
    abort();
}

// Runs one format and checks its outcome; returns the prober's status.
int run_format(const char* format, const char* input) {
    const int fd = memfd_create("vesklar_out", MFD_CLOEXEC);
    if (fd < 0) {
        perror("vesklar_fuzz: memfd_create");
        exit(2);
    }
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        perror("vesklar_fuzz: fork");
        exit(2);
    }
    if (pid == 0)
        run_child(fd, format, input);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    const std::string out = read_all(fd);
    close(fd);
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        fprintf(stderr, "vesklar_fuzz: %s run: killed by signal %d\n", format, sig);
        // The same signal, so the finding is classified as the child's was.
        signal(sig, SIG_DFL);
        raise(sig);
        abort();
    }
    const int code = WEXITSTATUS(status);
    if (code != 0 && code != 1)
        finding(format, "exit status " + std::to_string(code));
    if (code == 0) {
        const std::string error = std::string(format) == "json" ? fuzzcheck::check_json(out)
                                                                : fuzzcheck::check_xml(out);
        if (!error.empty())
            finding(format, "exit status 0 but the output is not well formed: " + error);
    }
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && (std::string(argv[1]) == "--check-json" || std::string(argv[1]) == "--check-xml")) {
        // Checks a saved document: vesklar_fuzz --check-json|--check-xml <file>
        FILE* f = fopen(argv[2], "rb");
        if (!f) {
            perror(argv[2]);
            return 2;
        }
        std::string text;
        char buf[65536];
        for (size_t n; (n = fread(buf, 1, sizeof(buf), f)) > 0;)
            text.append(buf, n);
        fclose(f);
        const std::string error =
            std::string(argv[1]) == "--check-json" ? fuzzcheck::check_json(text) : fuzzcheck::check_xml(text);
        if (!error.empty())
            fprintf(stderr, "%s: %s\n", argv[2], error.c_str());
        return error.empty() ? 0 : 1;
    }
    if (argc != 2) {
        fprintf(stderr, "usage: %s <input-file>\n       %s --check-json|--check-xml <document>\n",
                argc > 0 ? argv[0] : "vesklar_fuzz", argc > 0 ? argv[0] : "vesklar_fuzz");
        return 2;
    }
    const int json = run_format("json", argv[1]);
    const int xml = run_format("xml", argv[1]);
    return json > xml ? json : xml;
}
