// Entry of the transcoder: start-up, the exit-code mapping, the stream
// mapping and the supervision of a started run. What the stages share with
// the entry (signals, interrupt callback, benchmark lines, iterators) lives in
// zorvan/common/zorvan_support.h; nothing outside zorvan/main/ includes this.
#pragma once

#include <cstdint>

#include <termios.h>

#include "zvtools/zorvan/common/zorvan_support.h"

namespace zv {

struct Scheduler;

// Runs the transcoder and returns the process exit code.
int zorvan_main(int argc, char** argv);

// Maps the merged result of the run to the process exit status.
int exit_code_for_result(int ret);

// ------------------------------------------------------------ the run

// Prints the "Stream mapping:" block. Main thread, before the start.
void print_stream_mapping();
// Supervises a started run until every output is done, a task fails or a
// signal arrives, then stops the scheduler; the merged result of the run.
int supervise_run(Scheduler* sch);

// Frees every stage object in teardown order: filter graphs, output
// files, input files (which print their statistics), loopback decoders.
// Main thread, after the scheduler stopped.
void free_stage_objects();

// ------------------------------------------------------------ keyboard

// Non-blocking key reader on one descriptor. A terminal is switched to
// non-canonical input without echo while the reader lives (signals still
// work); a pipe or file is read byte by byte. Main thread only.
class KeyReader {
public:
    explicit KeyReader(int fd);
    ~KeyReader();
    KeyReader(const KeyReader&) = delete;
    KeyReader& operator=(const KeyReader&) = delete;

    // The next key, -1 when none is waiting, 0 when the read failed or the
    // input ended (afterwards always -1).
    int poll();
    // Waits for the next key; 0 once the input ended or a termination
    // signal arrived.
    int read_blocking();
    bool ended() const { return ended_; }
    // Gives the terminal its original mode back (also done on destruction).
    void restore();

private:
    int wait_readable(int timeout_ms) const;
    int read_one();

    int fd_;
    bool terminal_ = false;
    bool ended_ = false;
    struct termios saved_ {};
};

// The next key on standard input, or -1 (the reader is created on first use).
int poll_key();
// Restores standard input's terminal mode; the next poll_key starts afresh.
void release_key_reader();

enum KeyAction { KEY_CONTINUE = 0, KEY_QUIT = 1 };
// Acts on one key; 'c' and 'C' read the rest of a command from `keys`.
KeyAction handle_key(int key, KeyReader& keys);
// handle_key with standard input's reader.
KeyAction handle_stdin_key(int key);

// A filter command typed after 'c' or 'C'.
struct KeyCommand {
    char target[64];
    double time;
    char command[256];
    char arg[256];
};
// Splits "<target> <time> <command>[ <argument>]"; the number of fields read.
int parse_filter_command(const char* line, KeyCommand* cmd);

}  // namespace zv
