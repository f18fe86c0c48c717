// The filter-graph records: a FilterGraph with one InputFilter per open input
// pad and one OutputFilter per open output pad, and the settings an output
// stream hands to the output pad it binds. The filter stage (zorvan/filter/)
// creates, binds, runs and frees them.
//
// Threads: created and bound on the main thread while the command line is
// parsed; afterwards only the graph's thread touches the runtime fields,
// except the duplication and drop counters, which the progress report reads.
#pragma once

#include <atomic>
#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavutil/fifo.h>
}

#include "zvtools/zorvan/common/zorvan_input.h"
#include "zvtools/zorvan/common/zorvan_types.h"

namespace zv {

struct Scheduler;

// Bits of OutputFilter::flags and OutputFilterSettings::flags.
inline constexpr int OFILTER_FLAG_DISABLE_CONVERT = 1 << 0;
inline constexpr int OFILTER_FLAG_24BIT_SAMPLES = 1 << 1;
inline constexpr int OFILTER_FLAG_AUTO_SCALE = 1 << 2;

// What output-stream creation hands to the output pad it binds. Lists are
// terminated as the library does (AV_PIX_FMT_NONE, AV_SAMPLE_FMT_NONE, 0,
// a zeroed layout, {0, 0}); null means no restriction. All borrowed.
struct OutputFilterSettings {
    const char* name = nullptr;  // "#file:stream"
    const AVCodec* encoder = nullptr;
    int64_t trim_begin_us = AV_NOPTS_VALUE;
    int64_t trim_length_us = INT64_MAX;
    int64_t timestamp_shift = 0;
    AVRational requested_tb = {0, 0};  // num > 0 explicit; 0 derive; -1 demuxer; -2 sink
    const AVDictionary* sws_options = nullptr;
    const AVDictionary* swr_options = nullptr;
    const char* threads_text = nullptr;
    int flags = 0;  // OFILTER_FLAG_*
    int format = -1;
    int width = 0;
    int height = 0;
    AVColorSpace color_space = AVCOL_SPC_UNSPECIFIED;
    AVColorRange color_range = AVCOL_RANGE_UNSPECIFIED;
    int fps_mode = -1;  // FpsMode
    int sample_rate = 0;
    AVChannelLayout ch_layout = {};
    const int* formats = nullptr;
    const int* sample_rates = nullptr;
    const AVChannelLayout* channel_layouts = nullptr;
    const AVColorSpace* color_spaces = nullptr;
    const AVColorRange* color_ranges = nullptr;
    const AVRational* frame_rates = nullptr;
    ViewSelector view = {VIEW_NONE, 0};
};

struct InputFilter {
    const AVClass* av_class;  // "InputFilter"; item name name; parent graph
    FilterGraph* graph;
    int index;
    char* name;        // pad description; av_malloc'ed
    char* link_label;  // av_malloc'ed or null
    AVMediaType type;
    AVMediaType source_type;
    int bound;
    InputFilterSettings options;  // name and fallback_params owned here

    // Parameters of the frames now flowing.
    int format;  // -1 unknown
    int width, height;
    AVRational sample_aspect_ratio;
    AVColorSpace color_space;
    AVColorRange color_range;
    int sample_rate;
    AVChannelLayout ch_layout;
    AVRational time_base;
    AVBufferRef* hw_frames_ctx;
    int32_t displaymatrix[9];
    int displaymatrix_known;
    int displaymatrix_by_graph;
    AVFilterContext* buffersrc;

    AVFifo* pending_frames;  // of AVFrame*
    AVFrame* frame;

    // Subtitles rendered as video.
    AVFrame* canvas_frame;
    int64_t canvas_last_pts;
    int64_t canvas_end_pts;
    int canvas_needs_push;
};

struct OutputFilter {
    const AVClass* av_class;  // "OutputFilter"; item name log_name; parent graph (complex only)
    FilterGraph* graph;       // log parent; null for simple graphs
    FilterGraph* owner;
    int index;
    AVMediaType type;
    char* name;        // pad description; av_malloc'ed
    char* link_label;  // av_malloc'ed or null
    char log_name[32];
    int bound;
    char* output_name;  // av_malloc'ed

    // Requested parameters (free: -1 / 0 / unspecified) and their lists.
    int format, width, height, sample_rate;
    AVChannelLayout ch_layout;
    AVColorSpace color_space;
    AVColorRange color_range;
    const int* formats;
    const int* sample_rates;
    const AVChannelLayout* channel_layouts;
    const AVColorSpace* color_spaces;
    const AVColorRange* color_ranges;
    const AVRational* supported_rates;
    AVDictionary* sws_options;
    AVDictionary* swr_options;

    int64_t trim_begin_us, trim_length_us, timestamp_shift;
    AVRational requested_tb;
    int flags;
    int fps_mode;
    AVRational frame_rate, max_frame_rate;
    int max_rate_denominator;
    char* apad;  // av_malloc'ed

    // Runtime.
    AVFilterContext* buffersink;
    AVRational sample_aspect_ratio;
    AVRational chosen_tb;
    int chosen_tb_fixed;
    int64_t expected_pts;
    int64_t frames_out;
    AVFrame* previous_frame;
    int64_t copy_history[3];
    int prev_dropped;
    int dropped_key;
    uint64_t dup_warn_level;
    std::atomic<uint64_t> dup_count;
    std::atomic<uint64_t> drop_count;
    int closed;
    int enc_sched_index;
};

struct FilterGraph {
    const AVClass* av_class;  // "FilterGraph"; item name log_name
    int index;                // among complex graphs; -1 for a simple graph
    char log_name[32];
    char* description;  // av_malloc'ed copy
    InputFilter** inputs;
    int nb_inputs;
    OutputFilter** outputs;
    int nb_outputs;
    int simple_graph;
    int has_source_or_apad;
    int no_auto_conversion;
    char* threads_text;  // av_malloc'ed or null
    AVFrame* command_frame;
    AVFrame* spare_frame;
    Scheduler* scheduler;
    int sched_index;

    // Runtime (graph thread).
    int metadata_only;
    int outputs_done_count;
    int any_frame_sent;
};

}  // namespace zv
