// Output-stream setup that only encoded streams need: the encoder's options
// (with presets and statistics files), the video encoder settings and the
// frame-rate mode, and the statistics format parser.
#pragma once

#include "zvtools/zorvan/mux/zorvan_mux_init_internal.h"

namespace zv {

// What the encoder options decide for the filter binding.
struct EncoderOptionResult {
    AVRational enc_tb = {0, 0};  // 0/0 not set, -1/0 demux, -2/0 filter, or a ratio
    int autoscale = 1;
    int threads_given = 0;
};

// Filters the group's codec options for the stream's encoder, adds an
// encoder preset (-pre), sets up the -stats_* writers, reads -enc_time_base
// and applies everything to enc_ctx. 0 or a negative error (logged).
int apply_encoder_options(OutputFile* of, FileOptions* o, OutputStream* ost, EncoderOptionResult* res);

// The settings of an encoded video stream after the ones stream copy
// shares (-s, -pix_fmt, matrices, -rc_override, -pass, -force_fps, -top),
// and its frame-rate mode (*fps_mode comes in as the global mode).
int apply_video_encoder_settings(OutputFile* of, FileOptions* o, OutputStream* ost, int* keep_pix_fmt,
                                 int* fps_mode);

// Parses a -stats_* format into w and opens (or shares) its output file.
// is_pre: the writer sees frames before encoding.
int parse_stats_format(OutputStream* ost, StatsWriter* w, bool is_pre, const char* path, const char* format);

// Closes the shared statistics outputs (program end).
void close_stats_files();

}  // namespace zv
