// Termination signals and the I/O interrupt callback.
#include <csignal>
#include <unistd.h>

#include "zvtools/zorvan/common/zorvan_support.h"

namespace zv {

std::atomic<int> received_signal{0};
std::atomic<int> signal_count{0};
std::atomic<int> processing_started{0};
std::atomic<int> shutdown_complete{0};

static_assert(std::atomic<int>::is_always_lock_free, "signal handlers need lock-free atomics");

namespace {

// Runs asynchronously: only lock-free atomics, write(2) and _exit.
void termination_signal_handler(int sig) {
    received_signal.store(sig);
    int count = signal_count.fetch_add(1) + 1;
    if (count > 3) {
        static const char msg[] = "Received > 3 system signals, hard exiting\n";
        ssize_t unused = write(STDERR_FILENO, msg, sizeof(msg) - 1);
        (void)unused;
        _exit(kExitHardSignal);
    }
}

void install_handler(int sig) {
    struct sigaction sa = {};
    sa.sa_handler = termination_signal_handler;
    sigemptyset(&sa.sa_mask);
    // Restart interrupted system calls: blocking I/O is stopped through the
    // interrupt callback, not through EINTR.
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, nullptr);
}

}  // namespace

void install_terminal_handlers() {
    install_handler(SIGINT);
    install_handler(SIGTERM);
}

void restore_terminal() { av_log(nullptr, AV_LOG_QUIET, "%s", ""); }

int interrupt_requested(void*) { return signal_count.load() > processing_started.load(); }

const AVIOInterruptCB interrupt_callback = {interrupt_requested, nullptr};

}  // namespace zv
