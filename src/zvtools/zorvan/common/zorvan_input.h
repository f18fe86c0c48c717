// The input side's objects: one InputFile per -i group and one InputStream
// per stream of its container, with the operations by which configuration
// opens an input and marks its streams as used.
//
// Threads: open, add_output, add_filter_input and close run on the main
// thread (close only after the scheduler has stopped). Once the scheduler
// runs, the timestamp state and the counters belong to the input's demux
// thread alone.
#pragma once

#include <cstdint>
#include <vector>

extern "C" {
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/hwcontext.h>
}

#include "zvtools/base/zv_common.h"
#include "zvtools/zorvan/common/zorvan_types.h"
#include "zvtools/zorvan/opt/zorvan_opt.h"
#include "zvtools/zorvan/sched/zorvan_sched.h"

namespace zv {

class BufferReturn;

// Bits of InputStream::decoding_for.
inline constexpr int DECODING_FOR_STREAM = 1 << 0;
inline constexpr int DECODING_FOR_GRAPH = 1 << 1;

// Values of InputStream::apply_cropping.
enum CropMode : int {
    CROP_NONE = 0,
    CROP_ALL = 1,
    CROP_CODEC = 2,
    CROP_CONTAINER = 3,
};

// Bits of InputFilterSettings::flags.
inline constexpr int IFILTER_FLAG_AUTO_ROTATE = 1 << 0;
inline constexpr int IFILTER_FLAG_REINIT_ON_CHANGE = 1 << 1;
inline constexpr int IFILTER_FLAG_FORCED_RATE = 1 << 2;
inline constexpr int IFILTER_FLAG_CONTAINER_CROP = 1 << 3;

// What InputStream::add_filter_input hands to a filter-graph input.
struct InputFilterSettings {
    int64_t trim_begin_us = AV_NOPTS_VALUE;  // start of the wanted range, or unset
    int64_t trim_length_us = INT64_MAX;      // the file's duration limit
    char* name = nullptr;                    // "file:stream"; av_malloc'ed, owned by the caller
    AVRational framerate = {0, 0};           // video
    uint32_t crop_top = 0, crop_bottom = 0, crop_left = 0, crop_right = 0;
    int canvas_width = 0, canvas_height = 0;  // subtitles rendered as video
    int flags = 0;                            // IFILTER_FLAG_*
    AVFrame* fallback_params = nullptr;       // allocated by the caller, filled here
};

struct InputStream {
    const AVClass* av_class;  // "InputStream"; item name log_name

    InputFile* file;
    int index;               // of the AVStream in the container
    AVStream* stream;        // the container's stream (owned by the context)
    char log_name[32];       // "<type letter>ist#<file>:<stream>/<codec>"

    AVCodecParameters* codec_params;  // owned; after the input bitstream filters
    const AVCodecDescriptor* codec_descriptor;
    const AVCodec* decoder_codec;     // may be null
    AVBSFContext* bsf;                // owned; -bsf chain or null

    bool in_use;
    bool finished;           // every consumer is done (demux thread)
    AVDiscard user_discard;
    int decoding_for;        // DECODING_FOR_*
    bool copy_requested;
    int sched_stream_index;  // in the demuxer node; -1 until registered
    int decoder_index;       // scheduler index of the decoder; -1 until created
    Decoder* decoder;        // owned (dec_free)

    double timestamp_scale;  // -itsscale
    AVRational framerate;    // -r on the input
    int top_field_first;     // -top
    int fix_sub_duration;
    int autorotate;
    int apply_cropping;      // CropMode
    bool user_displaymatrix;
    int reinit_filter;
    bool needs_sub_heartbeat;

    int hwaccel_mode;        // HWAccelMode
    AVHWDeviceType hwaccel_type;
    char* hwaccel_device;    // av_malloc'ed
    AVPixelFormat hwaccel_output_format;

    AVDictionary* decoder_options;  // owned
    AVFrame* decoder_param_frame;   // owned; filled by the decoder

    std::vector<OutputStream*> outputs;  // fed by this stream (borrowed)
    std::vector<InputFilter*> filters;   // fed by this stream (borrowed)

    // Timestamp state of the demux thread (us).
    int first_ts_seen;
    int64_t start_dts;       // dts of the first packet (AV_NOPTS_VALUE)
    int64_t dts;             // current dts
    int64_t predicted_dts;   // expected dts of the next packet (AV_NOPTS_VALUE)
    int wrap_corrected;

    uint64_t packets_read;
    uint64_t bytes_read;

    // Marks the stream used by output stream ost: for decoding when the
    // output has an encoder (has_encoder), for stream copy otherwise.
    // Returns the decoder's scheduler index (connect its output 0) or the
    // demuxer-stream index (connect that stream of the file's demuxer node),
    // or a negative error (logged).
    int add_output(OutputStream* ost, bool has_encoder);
    // Marks the stream decoded for filter input ifilter of a simple graph
    // (simple) or a complex one; fills *opts and the source to connect to
    // the filter input. vs may be null. 0 or a negative error (logged).
    int add_filter_input(InputFilter* ifilter, bool simple, const ViewSelector* vs, InputFilterSettings* opts,
                         SchNodeRef* src);
};

struct InputFile {
    const AVClass* av_class;  // "InputFile"; item name log_name

    int index;                       // among inputs = demuxer index in the scheduler
    AVFormatContext* format_context; // owned
    char log_name[32];               // "in#<index>/<demuxer>"

    int64_t effective_start_time;  // container start time (set by the parse flow)
    int64_t start_time;            // -ss or from -sseof; AV_NOPTS_VALUE if none
    int64_t duration_limit;        // -t, or -to minus -ss; INT64_MAX if none
    int64_t user_ts_offset;        // -itsoffset
    int64_t timestamp_shift;       // added to every packet timestamp
    int sync_ref;                  // -isync
    int accurate_seek;
    int loop_count;                // remaining loops; -1 forever

    std::vector<InputStream*> streams;  // owned; one per container stream at open
    int nb_streams;

    float readrate;                 // multiple of real time; 0 unthrottled
    double readrate_initial_burst;  // seconds read without throttling

    // Timestamp state of the demux thread.
    int64_t discont_offset;        // us
    int64_t last_dts;              // us; previous audio/video dts
    int64_t loop_duration;
    AVRational loop_duration_tb;
    int64_t lowest_pts;
    AVRational lowest_pts_tb;
    int64_t highest_end;
    AVRational highest_end_tb;
    int64_t read_clock_start;      // monotonic us
    int streams_reported;          // container streams known so far

    int used_stream_count;
    int finished_stream_count;     // demux thread
    bool has_audio_decoder;
    bool reading_started;          // the demux thread has begun
    AVPacket* heartbeat_packet;    // owned; subtitle heartbeats to decoders
    // Owned (released by close), or null. Consumers of this file's packets
    // adopt their buffers into it, so that the demux thread frees what it
    // allocated; set before any thread starts.
    BufferReturn* buffer_return;
    // While the demux thread runs: where its packets' records come from.
    AVBufferPool* trace_pool;

    Scheduler* scheduler;          // borrowed; the demuxer node is `index`
    bool bitexact;                 // -bitexact: decoders get the bitexact flag

    // Opens the input of one -i group and appends it to the process-wide
    // list; 0 or a negative error (logged). A partly set-up file stays in
    // the list for close.
    static int open(FileOptions* o, const char* url, Scheduler* sch);
    // Prints the input statistics (when reading began) and frees the file
    // with everything it owns; nulls *pf. Null is allowed.
    static void close(InputFile** pf);
};

// The demuxer node's thread function (the argument is the InputFile).
int demux_worker(void* file);

// The opened input at index, or null.
InputFile* input_file_at(int index);

}  // namespace zv
