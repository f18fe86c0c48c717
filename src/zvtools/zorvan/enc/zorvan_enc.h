// Encoders: one per encoded output stream, each a scheduler node with its own
// thread. Audio and video encoders open on their first frame, which alone
// tells the final format, size, rate and time base; subtitle encoders open
// when their thread starts.
#pragma once

#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace zv {

struct Encoder;
struct OutputStream;
struct Scheduler;
struct StatsWriter;

// Creates the encoder of ost (whose enc_ctx is configured) and registers it
// with the scheduler; ost->encoder and ost->enc_sched_index are set. Main
// thread. 0 or a negative error.
int enc_create(OutputStream* ost, Scheduler* sch);

// Makes the encoder attach its codec parameters to its first packet (for a
// loopback decoder) and returns its scheduler index, or a negative error.
// Main thread, before the scheduler starts.
int share_encoder_output(Encoder* enc);

// The scheduler's open function (stage = the OutputStream): opens the
// encoder from its first frame (null only for types other than audio and
// video). A negative error, or the fixed audio frame size (0 if none).
int open_encoder(void* stage, const AVFrame* frame);
// The encoder node's thread function (stage = the OutputStream).
int run_encoder(void* stage);

// Writes one line of a -stats_* writer for a frame (before encoding) or a
// packet (after encoding or before muxing); number is the count of items
// before this one. Any thread; serialised per writer.
void write_stats_line(OutputStream* ost, StatsWriter* w, const AVFrame* frame, const AVPacket* pkt,
                      uint64_t number);

// Closes the -vstats file (program end).
void close_vstats_file();

}  // namespace zv
