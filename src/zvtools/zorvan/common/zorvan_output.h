// The output side's records: one OutputFile per output of the command line
// and one OutputStream per stream of it. Output-file opening creates and
// fills them on the main thread; the muxer thread, the encoder threads and
// the progress report read them afterwards. Fields that several threads
// touch at run time are atomics and say so.
//
// Both records are av_log contexts: `av_class` is their first member and
// they stay standard-layout, so no virtual functions, no base classes and no
// library holders (their layout is not guaranteed). What they own is freed
// by free_output_file.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/eval.h>
}

#include "zvtools/zorvan/common/zorvan_types.h"

namespace zv {

struct Scheduler;
struct Encoder;
class TimestampSyncQueue;

// ------------------------------------------------------ statistics writers

// Directive kinds of the -stats_* formats; 0 is literal text.
enum StatsComponentKind {
    STATS_LITERAL = 0,
    STATS_FILE_IDX = 1,
    STATS_STREAM_IDX = 2,
    STATS_FRAME_NUM = 3,
    STATS_FRAME_NUM_IN = 4,
    STATS_TIMEBASE = 5,
    STATS_TIMEBASE_IN = 6,
    STATS_PTS = 7,
    STATS_TIME = 8,
    STATS_PTS_IN = 9,
    STATS_TIME_IN = 10,
    STATS_DTS = 11,
    STATS_DTS_TIME = 12,
    STATS_SAMPLE_NUM = 13,
    STATS_NB_SAMPLES = 14,
    STATS_PKT_SIZE = 15,
    STATS_BITRATE = 16,
    STATS_AVG_BITRATE = 17,
    STATS_KEYFRAME = 18,
};

struct StatsComponent {
    int kind;    // StatsComponentKind
    char* text;  // literal text (kind 0), av_malloc'ed; null for directives
    size_t len;
};

// One -stats_enc_pre, -stats_enc_post or -stats_mux_pre writer of a stream.
// The output is shared by path with other writers (not owned here).
struct StatsWriter {
    StatsComponent* components;  // av_malloc'ed array
    int nb_components;
    std::mutex lock;  // serialises the lines of writers sharing one output
    AVIOContext* io;
};

// ----------------------------------------------------- forced keyframes

enum KeyframeForcingKind {
    KF_FORCE_TIMES = 0,   // none, or a list of times / an expression
    KF_FORCE_SOURCE = 1,  // force where the source has keyframes
};

// Order of the constants of a -force_key_frames expression.
enum KeyframeConst {
    KF_NN = 0,
    KF_N_FORCED = 1,
    KF_PREV_FORCED_N = 2,
    KF_PREV_FORCED_T = 3,
    KF_T = 4,
    KF_NB_CONST = 5,
};

struct KeyframeForcing {
    int kind;                           // KeyframeForcingKind
    int64_t* pts;                       // sorted, microseconds; av_malloc'ed
    int nb_pts;
    AVExpr* expression;                 // owned
    double expr_const_values[KF_NB_CONST];
    // encoder state
    int64_t first_kf_pts;               // AV_NOPTS_VALUE until the first frame
    int index;                          // next entry of pts
};

// ------------------------------------------------------------ streams

struct OutputStream {
    const AVClass* av_class;  // "OutputStream"; item name is log_name

    OutputFile* file;
    int index;  // in the file, equal to the AVStream index
    AVMediaType type;
    char log_name[32];  // "%cost#%d:%d/<encoder or copy>"

    AVStream* stream;                          // owned by the file's format context
    InputStream* input_stream;                 // source, or null
    AVCodecParameters* initial_codec_params;   // before output bitstream filtering; owned

    Encoder* encoder;         // null for stream copy; owned
    AVCodecContext* enc_ctx;  // null for stream copy; owned
    OutputFilter* filter;     // feeding the encoder, or null (owned by its graph)

    int mux_sched_index;  // among the muxer's scheduler streams; -1 for attachments
    int enc_sched_index;  // -1 without encoder
    int src_sched_index;  // decoder index or demuxer-stream index returned by the input binding

    int64_t max_frames;  // -frames; INT64_MAX = none
    int mux_sync_index;  // in the file's muxing sync queue; -1 = none

    int copy_prior_start;           // -copypriorss; -1 = not given
    int copy_initial_nonkeyframes;  // -copyinkf
    int bitexact;
    int bits_per_raw_sample;  // 0 = not given
    int fix_sub_duration_heartbeat;

    AVBSFContext* bsf_ctx;  // output bitstream filter list, or null; owned
    AVPacket* packet;       // working packet; owned

    int64_t stream_duration;  // of the input stream when positive, else 0
    AVRational stream_duration_tb;

    int64_t prev_written_dts;  // stream time base; AV_NOPTS_VALUE initially
    int64_t prev_key_pts;      // of the last packet written as a keyframe; likewise

    char* attachment_filename;  // av_malloc'ed
    char* apad;                 // -apad, until handed to the filter; av_malloc'ed

    StatsWriter enc_stats_pre;
    StatsWriter enc_stats_post;
    StatsWriter mux_stats;

    // per-type settings
    AVRational frame_rate;          // -r; 0/0 = not set
    AVRational max_frame_rate;      // -fpsmax; 0/0 = not set
    AVRational frame_aspect_ratio;  // -aspect; 0/0 = not set
    int force_fps;
    int top_field_first;            // -1 = not given
    char* logfile_prefix;           // -passlogfile; av_malloc'ed
    FILE* logfile;                  // pass-1 log; owned
    int fps_mode;                   // FpsMode
    int drop_timestamps;            // the muxer drops this stream's timestamps
    int64_t copy_start_us;          // stream copy: first wanted time; AV_NOPTS_VALUE = none
    KeyframeForcing kf;

    // muxer runtime
    AVPacket* bsf_packet;         // output of bsf_ctx; owned
    int copy_begun;               // a packet of the stream copy was written
    int64_t rescale_delta_last;   // audio remainder of av_rescale_delta
    uint64_t bytes_muxed;         // muxer thread only
    std::atomic<uint64_t> packets_muxed;  // read by the progress report

    // encoder runtime
    uint64_t encoded_frames;
    uint64_t encoded_samples;
    std::atomic<int> last_quality;  // -1 before any packet
};

// -------------------------------------------------------------- files

struct OutputFile {
    const AVClass* av_class;  // "OutputFile"; item name is log_name

    int index;  // among output files; also the muxer's scheduler index
    char* url;  // as opened ("-" becomes "pipe:"); av_malloc'ed
    OutputStream** streams;  // in creation order = AVStream order; owned
    int nb_streams;

    int64_t duration_limit;  // us; INT64_MAX = unlimited (-t / -to)
    int64_t start_time;      // us; AV_NOPTS_VALUE = unset (-ss)
    int bitexact;
    char log_name[32];  // "out#%d/<format>"

    AVFormatContext* format_context;  // owned

    Scheduler* scheduler;
    int sched_index;
    int* sch_stream_idx;  // mux stream index -> OutputStream index; av_malloc'ed
    int nb_sch_stream_idx;

    AVDictionary* format_options;      // muxer options until the header; owned
    AVDictionary* used_codec_options;  // during opening only; owned
    int64_t size_limit;                // bytes; INT64_MAX = none (-fs)

    // muxer runtime
    std::atomic<int64_t> current_file_size;  // -1 without I/O; read by the progress report
    // The I/O size last queried and the count of bytes flushed through the
    // I/O context at that time (-1 before the first query): the size can
    // only change with the count.
    int64_t queried_io_size;
    int64_t queried_at_written;
    int header_done;

    TimestampSyncQueue* mux_sync_queue;  // packets kind, or null; owned
    AVPacket* mux_sync_packet;           // its spare packet; owned
};

// ----------------------------------------------------------- operations

// A new zeroed file with its log class and index set; null on memory failure.
OutputFile* output_file_alloc(int index);
// A new zeroed stream of `of` with its log class, index and media type, the
// scheduler indices at -1 and log_name "%cost#%d:%d"; null on memory failure.
// It is not yet in of->streams.
OutputStream* output_stream_alloc(OutputFile* of, int index, AVMediaType type);

// Frees the stream's resources and the stream; nulls *post. Closes the
// pass-1 log (an error logged on failure). Null is fine.
void free_output_stream(OutputStream** post);
// Frees the sync queue, every stream, the tables, dictionaries and spare
// packet, closes the I/O unless the format has no file and frees the
// format context; nulls *pof. Null is fine. Main thread, after the
// scheduler stopped.
void free_output_file(OutputFile** pof);

}  // namespace zv
