// What every stage of the transcoder shares and the entry provides: the
// result codes with a fixed exit status, termination signals and the I/O
// interrupt callback, per-task benchmark lines, the unused-codec-option
// check and iteration over all input and output streams. Nothing here
// includes a stage.
#pragma once

#include <atomic>
#include <cstdint>

#include "zvtools/base/zv_common.h"

namespace zv {

struct InputStream;
struct OutputStream;

// ---------------------------------------------------- results and exits

// Result of a decoder whose error rate exceeded -max_error_rate.
inline constexpr int kErrorRateExceeded = -1145393733;
inline constexpr int kExitErrorRate = 69;
inline constexpr int kExitSignal = 255;
inline constexpr int kExitHardSignal = 123;

// --------------------------------------------------------------- signals

// Last termination signal taken (SIGINT 2, SIGTERM 15), 0 for none.
extern std::atomic<int> received_signal;
// Termination signals taken so far; only grows.
extern std::atomic<int> signal_count;
// 1 from just before the scheduler starts.
extern std::atomic<int> processing_started;
// 1 once cleanup has finished, just before the scheduler is destroyed.
extern std::atomic<int> shutdown_complete;

// Installs the SIGINT and SIGTERM handlers. Main thread.
void install_terminal_handlers();
// Closes any pending repeated-message summary of the logger.
void restore_terminal();

// The I/O interrupt callback: nonzero once more termination signals arrived
// than processing_started counts (before processing one signal interrupts
// blocking I/O, afterwards a second one is needed). Any thread.
int interrupt_requested(void* opaque);
// Callback record handed to every open and read of the transcoder.
extern const AVIOInterruptCB interrupt_callback;

// ------------------------------------------------------------ benchmark

struct BenchmarkSample {
    int64_t wall_us;
    int64_t user_us;
    int64_t sys_us;
};

// The program's timer start, taken just before the stream mapping is printed.
extern BenchmarkSample timer_start;
// Monotonic time (us) of the last keyboard poll; 0 before the first.
extern int64_t last_key_poll_us;

BenchmarkSample take_benchmark_sample();
// Resets the reference point of benchmark_mark (main thread, at start).
void set_benchmark_reference(const BenchmarkSample& s);

// With -benchmark_all, logs "bench: ..." with the time used since the last
// mark and the formatted message (fmt may be null: only moves the reference).
// Any thread; serialised.
void benchmark_mark(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// ------------------------------------------------------- option checks

// Reports options of `opts` that no stream took (a warning), and fails
// with AVERROR(EINVAL) on a codec option of the wrong direction.
int check_codec_options_used(const AVDictionary* opts, const AVDictionary* used, void* logctx, int decode);

// ------------------------------------------------------------ iteration

// All input (output) streams, file by file, stream by stream; null starts,
// null ends.
InputStream* next_input_stream(const InputStream* prev);
OutputStream* next_output_stream(const OutputStream* prev);

}  // namespace zv
