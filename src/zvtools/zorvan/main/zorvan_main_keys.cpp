// Keyboard commands of a running transcoder: a non-blocking key reader on
// standard input (a terminal in non-canonical mode, or a pipe read byte by
// byte) and what each key does.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <poll.h>
#include <unistd.h>

#include "zvtools/zorvan/common/zorvan_filter_types.h"
#include "zvtools/zorvan/common/zorvan_output.h"
#include "zvtools/zorvan/common/zorvan_state.h"
#include "zvtools/zorvan/filter/zorvan_filter.h"
#include "zvtools/zorvan/main/zorvan_main.h"

namespace zv {

// ------------------------------------------------------------ key reader

KeyReader::KeyReader(int fd) : fd_(fd) {
    if (!isatty(fd_) || tcgetattr(fd_, &saved_) != 0)
        return;
    // Keys without Enter and without echo; signals keep working so that
    // Ctrl+C still ends the run through the signal handler.
    struct termios raw = saved_;
    // Without ICANON the terminal hands over bytes before a line end; ISIG is left as it was,
    // which is what keeps the signal keys alive.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    // VMIN 1 with VTIME 0 lets a read return as soon as one byte is there and sets no timer; time
    // limits come from wait_readable instead.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // Stays false unless the mode was really changed, so restore() never writes an unfilled saved_
    // to a pipe or file.
    terminal_ = tcsetattr(fd_, TCSANOW, &raw) == 0;
}

KeyReader::~KeyReader() { restore(); }

// Clearing terminal_ makes a second call do nothing, so an explicit restore followed by the
// destructor is fine.
void KeyReader::restore() {
    if (terminal_)
        tcsetattr(fd_, TCSANOW, &saved_);
    terminal_ = false;
}

// Returns 1 when a read will not block, 0 on timeout and a negative value on failure. A timeout of
// 0 only looks.
int KeyReader::wait_readable(int timeout_ms) const {
    struct pollfd p = {fd_, POLLIN, 0};
    int n = ::poll(&p, 1, timeout_ms);
    if (n <= 0)
        return n;
    // A hang-up counts as readable so that read_one runs, meets the end of input and sets ended_.
    return (p.revents & (POLLIN | POLLHUP)) ? 1 : -1;
}

// The byte is unsigned, so 0xFF comes back as 255 and cannot be mistaken for the -1 that means no
// key.
int KeyReader::read_one() {
    unsigned char c = 0;
    ssize_t n = read(fd_, &c, 1);
    if (n == 1)
        return c;
    if (n == 0)
        ended_ = true;
    return 0;
}

int KeyReader::poll() {
    // ended_ is tested first because a descriptor at end of file keeps polling as readable and
    // would yield 0 on each call.
    if (ended_ || wait_readable(0) <= 0)
        return -1;
    return read_one();
}

int KeyReader::read_blocking() {
    // Waits in slices so that a termination signal ends the entry.
    while (!ended_ && !signal_count.load()) {
        // Slices of 100 ms bound how long a raised signal_count can go unnoticed when the wait
        // itself is not interrupted.
        int r = wait_readable(100);
        if (r > 0)
            return read_one();
        if (r < 0 && errno != EINTR)
            return 0;
    }
    return 0;
}

namespace {

// Holds null until first use and again after release_key_reader, so callers must check it before
// dereferencing.
std::unique_ptr<KeyReader>& stdin_reader() {
    static std::unique_ptr<KeyReader> reader;
    return reader;
}

}  // namespace

int poll_key() {
    auto& reader = stdin_reader();
    if (!reader)
        reader = std::make_unique<KeyReader>(STDIN_FILENO);
    return reader->poll();
}

// Destroying the reader is what restores the terminal; references to it taken earlier are invalid
// afterwards.
void release_key_reader() { stdin_reader().reset(); }

// --------------------------------------------------------- filter commands

int parse_filter_command(const char* line, KeyCommand* cmd) {
    *cmd = KeyCommand{};
    // Each width is one less than its array, leaving room for the terminator. "all -1 volume 0.5"
    // gives 4 fields, and "all -1 volume" gives 3 with an empty arg. The last field runs to the
    // line end, so an argument may contain spaces.
    int n = sscanf(line, "%63[^ ] %lf %255[^ ] %255[^\n]", cmd->target, &cmd->time, cmd->command, cmd->arg);
    // sscanf returns EOF for an empty line, which counts here as no fields.
    return n < 0 ? 0 : n;
}

namespace {

// Reads a command line key by key, up to a line end or the buffer's size.
// False when the input ended (or a signal came) before a line end.
bool read_command_line(KeyReader& keys, char* buf, size_t size) {
    size_t n = 0;
    int k = 0;
    for (;;) {
        k = keys.read_blocking();
        // Tested before storing, so the last byte stays free for the terminator: a 4096-byte
        // buffer takes at most 4095 characters.
        if (k == '\n' || k == '\r' || n >= size - 1)
            break;
        if (k > 0)
            buf[n++] = static_cast<char>(k);
        else if (keys.ended() || signal_count.load())
            break;
    }
    buf[n] = '\0';
    fprintf(stderr, "\n");
    return k == '\n' || k == '\r' || n >= size - 1;
}

void enter_filter_command(KeyReader& keys, bool all_filters) {
    fprintf(stderr, "\nEnter command: <target>|all <time>|-1 <command>[ <argument>]\n");
    char buf[4096];
    bool complete = read_command_line(keys, buf, sizeof(buf));
    KeyCommand cmd;
    // An entry cut short by end of input or a signal is not parsed and falls into the error below
    // with 0 fields.
    int fields = complete ? parse_filter_command(buf, &cmd) : 0;
    if (fields < 3) {
        av_log(nullptr, AV_LOG_ERROR,
               "Parse error, at least 3 arguments were expected, only %d given in string '%s'\n", fields, buf);
        return;
    }
    av_log(nullptr, AV_LOG_DEBUG, "Processing command target:%s time:%f command:%s arg:%s", cmd.target, cmd.time,
           cmd.command, cmd.arg);
    const int all = all_filters ? 1 : 0;
    // Only simple graphs are addressed through their output streams. Without that test, a complex
    // graph feeding two outputs would get the command once for each, besides its turn in the list
    // below.
    for (OutputStream* ost = next_output_stream(nullptr); ost; ost = next_output_stream(ost)) {
        if (ost->filter && ost->filter->owner && ost->filter->owner->simple_graph)
            fg_send_command(ost->filter->owner, cmd.time, cmd.target, cmd.command, cmd.arg, all);
    }
    for (int i = 0; i < transcoder.nb_filtergraphs; i++)
        fg_send_command(transcoder.filtergraphs[i], cmd.time, cmd.target, cmd.command, cmd.arg, all);
}

constexpr const char kKeyHelp[] =
    "key    function\n"
    "?      show this help\n"
    "+      increase verbosity\n"
    "-      decrease verbosity\n"
    "c      Send command to first matching filter supporting it\n"
    "C      Send/Queue command to all matching filters\n"
    "h      dump packets/hex press to cycle through the 3 states\n"
    "q      quit\n"
    "s      Show QP histogram\n";

}  // namespace

KeyAction handle_key(int key, KeyReader& keys) {
    switch (key) {
        case 'q':
            av_log(nullptr, AV_LOG_INFO, "\n\n[q] command received. Exiting.\n\n");
            return KEY_QUIT;
        case '+':
            // From AV_LOG_INFO (32) one press gives 42, which lets verbose messages (40) through;
            // '-' from 32 gives 22, which hides warnings (24).
            av_log_set_level(av_log_get_level() + 10);
            break;
        case '-':
            av_log_set_level(av_log_get_level() - 10);
            break;
        case 'c':
        case 'C':
            enter_filter_command(keys, key == 'C');
            break;
        case '?':
            fputs(kKeyHelp, stderr);
            break;
        default:
            break;
    }
    return KEY_CONTINUE;
}

// Passes on the same reader that poll_key uses, so the text after 'c' is read from where the key
// itself came.
KeyAction handle_stdin_key(int key) {
    auto& reader = stdin_reader();
    if (!reader)
        reader = std::make_unique<KeyReader>(STDIN_FILENO);
    return handle_key(key, *reader);
}

}  // namespace zv
