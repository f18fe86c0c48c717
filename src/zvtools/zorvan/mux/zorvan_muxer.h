// The muxer of one output file at run time: stream readiness, the header,
// the muxer thread that checks, cuts and writes packets, the trailer with
// the file's final statistics, and the SDP of "rtp" outputs.
//
// Threads: output_stream_ready runs on the main thread (stream copy, during
// output opening) or on an encoder's opening thread; the header is written by
// whichever thread makes the last stream ready, under the scheduler's
// mux-start lock (or by the main thread in Scheduler::start). After that only
// the muxer thread touches the format context, until the scheduler has
// stopped and the main thread writes the trailer.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

extern "C" {
#include <libavcodec/packet.h>
}

#include "zvtools/zorvan/common/zorvan_frame_trace.h"
#include "zvtools/zorvan/common/zorvan_output.h"

namespace zv {

// Output files whose header is written and whose description was printed;
// the progress report waits for all of them before its first line.
extern std::atomic<int> outputs_described;

// Thread function of Scheduler::add_muxer; `file` is the OutputFile. 0 when
// every stream finished or the file ended early (size limit, sync queue),
// else the error that stopped writing (logged).
int muxer_thread(void* file);
// Initialisation function of Scheduler::add_muxer: writes the header with
// the file's format options and prints the output description.
int mux_write_header(void* file);

// The stream's parameters are final: initialises its output bitstream
// filters, fills the AVStream's codec parameters and tells the scheduler.
// 0 or a negative error (logged). Also the error of a header write that
// this call triggered.
int output_stream_ready(OutputFile* of, OutputStream* ost);

// Main thread, after the scheduler stopped: writes the trailer, closes the
// output and logs the file's statistics. 0 or the merged error.
int finish_output_file(OutputFile* of);

// The latest known size of the output in bytes, -1 when it has no I/O
// context. Any thread.
int64_t output_file_size(const OutputFile* of);

// Writes the SDP of every "rtp" output to `path`, or to standard output when
// null. The scheduler calls it once every muxer is initialised.
int write_sdp(const char* path);

// ------------------------------------------------------------ internals
// The per-packet rules of the muxer thread, exposed for their tests.

// What the stream-copy rules decide for one packet.
enum CopyDecision {
    COPY_WRITE = 0,  // copy it (timestamps shifted by the file's start)
    COPY_SKIP = 1,   // drop it and go on
    COPY_END = 2,    // drop it and end the stream (recording time reached)
};
// Applies -ss/-t of the file and -copyinkf/-copypriorss of the stream to a
// packet of a stream-copied stream. Muxer thread.
CopyDecision apply_streamcopy_rules(OutputFile* of, OutputStream* ost, AVPacket* pkt);

// Rescales pkt into the stream's time base and repairs its pts and dts
// against the previous written dts. `format_flags`: the output format's
// flags. AVERROR(EINVAL) (packet unreferenced) for a non-monotonic dts with
// -xerror, else 0. Updates prev_written_dts.
int fix_packet_timestamps(OutputStream* ost, AVPacket* pkt, int format_flags);

// Writes one packet of `ost` into the file: size limit, timestamp repairs,
// counters, then the interleaved write. AVERROR_EOF (packet dropped) once
// the file reached its size limit; a write error is logged.
int write_packet(OutputFile* of, OutputStream* ost, AVPacket* pkt);

// Stores the output's current size (its I/O size, or position when the size
// is unknown; -1 without I/O) in current_file_size.
void update_output_file_size(OutputFile* of);

// The -debug_ts latency breakdown of a packet's stage probes at time `now`
// (monotonic us): "total:..ms" and the steps above 5 % of it; empty when no
// probe is set. At most 511 characters.
std::string latency_text(const FrameTrace& t, int64_t now);

// Logs the final statistics of the file and runs the emptiness checks of
// -abort_on; 0 or AVERROR(EINVAL).
int log_output_file_stats(OutputFile* of);

}  // namespace zv
