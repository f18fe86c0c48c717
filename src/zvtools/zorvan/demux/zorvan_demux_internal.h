// Pieces of the input stage shared by its files: stream creation, the
// attachment writer and the timestamp rules of the demux thread.
#pragma once

#include "zvtools/zorvan/common/zorvan_input.h"

namespace zv {

// ---- lifecycle (common/zorvan_input.cpp) ----

// A zeroed file with its defaults, appended to the process-wide list
// (index = position). Null on memory failure.
InputFile* input_file_append();
// A stream record with its defaults for container stream st, appended to
// f->streams. Null on memory failure.
InputStream* input_stream_append(InputFile* f, AVStream* st);
// Makes the input catalogue of the parse flow read the opened inputs.
void install_input_catalog();

// ---- opening (zorvan_demux_streams.cpp) ----

// Creates the InputStream of every container stream with its per-stream
// options; decoder keys taken are added to *used_codec_opts.
int create_input_streams(InputFile* f, FileOptions* o, AVDictionary** used_codec_opts);
// Writes the -dump_attachment files of the input.
int dump_attachments(InputFile* f, FileOptions* o);

// ---- the demux thread's rules (zorvan_demux_ts.cpp) ----

// Steps of the timestamp repair of one packet in the stream's time base;
// pkt->time_base is set. They change pkt and the file's and stream's state.
void ts_fix_offsets(InputFile* f, InputStream* ist, AVPacket* pkt);
void ts_fix_discontinuity(InputFile* f, InputStream* ist, AVPacket* pkt);
void ts_predict_next_dts(InputFile* f, InputStream* ist, const AVPacket* pkt);

// Whether the packet of ist reached the input's -t/-to limit.
bool reached_duration_limit(const InputFile* f, const InputStream* ist);

// Microseconds to sleep so that stream ist of f does not run ahead of the
// read rate at monotonic time now_us (0: no wait).
int64_t readrate_wait_us(const InputFile* f, const InputStream* ist, int64_t now_us);

// The shift of the next loop pass from the material played so far and the
// decoders' answered end timestamp (end_ts may be AV_NOPTS_VALUE).
void update_loop_duration(InputFile* f, int64_t end_ts, AVRational end_tb);

}  // namespace zv
