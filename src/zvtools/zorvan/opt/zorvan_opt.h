// The transcoder's configuration: its option table, the per-file option
// record FileOptions, the process-wide settings filled by global options, the
// per-stream resolution helpers and the parse flow that turns the command
// line into opened inputs, outputs and loopback decoders.
//
// Everything here runs on the main thread before the scheduler starts; the
// settings are read-only afterwards.
#pragma once

#include <climits>
#include <cstdint>

#include "zvtools/cmdline/cmdutils.h"
#include "zvtools/zorvan/common/zorvan_state.h"

namespace zv {

struct Scheduler;

// ------------------------------------------------------------- option table

// The transcoder's table: 187 rows and the terminating row.
extern const OptionDefinition zorvan_options[];
inline constexpr int kZorvanOptionCount = 187;

// Group kinds of the splitter, index 0 closed by a plain argument.
enum ZorvanGroupKind { GROUP_OUTFILE = 0, GROUP_INFILE = 1, GROUP_DECODER = 2 };
extern const GroupDefinition zorvan_groups[3];

// The groups of the help page, in page order: a group lists the rows that
// have every required flag and none of the rejected ones, from the help
// level min_mode on. Ends with a null heading. The manual page is generated
// from the same groups.
enum HelpMode { HELP_BASIC = 0, HELP_LONG = 1, HELP_FULL = 2 };
struct HelpSection {
    const char* heading;
    int required;
    int rejected;
    HelpMode min_mode;
};
extern const HelpSection zorvan_help_sections[];

// ------------------------------------------------------------ FileOptions

enum ViewSpecifierType {
    VIEW_NONE = 0,
    VIEW_INDEX = 1,
    VIEW_ID = 2,
    VIEW_POSITION = 3,
    VIEW_ALL = 4,
};

struct ViewSelector {
    int type;  // ViewSpecifierType
    unsigned value;
};

// One -map entry of an output file.
struct MapEntry {
    int disabled;  // removed by a later negative map
    int file_index;
    int stream_index;
    char* link_label;  // av_malloc'ed; set instead of the indices for a filter-graph output
    ViewSelector view;
};

// The options of one file group (input, output or loopback decoder). It lives
// only while that file is opened; the opening code copies what it keeps, so
// nothing may point into it afterwards. Fields are named after their rows and
// addressed by rows through field_accessor; strings are av_malloc'ed and
// owned here; free_file_options releases everything.
struct FileOptions {
    ParsedGroup* group;  // the group being applied (borrowed)

    // per-file values
    char* f;
    int map_chapters;
    int64_t t;
    int64_t to;
    int64_t fs;
    int64_t ss;
    int64_t sseof;
    int seek_timestamp;
    int accurate_seek;
    int isync;
    int64_t itsoffset;
    int re;
    float readrate;
    double readrate_initial_burst;
    int shortest;
    float shortest_buf_duration;
    int bitexact;
    int stream_loop;
    int thread_queue_size;
    int find_stream_info;
    int vn;
    int an;
    int sn;
    int dn;
    float muxdelay;
    float muxpreload;

    // per-stream and per-specifier values
    SpecifierOptionList codec;  // rows c and codec
    SpecifierOptionList pre;
    SpecifierOptionList map_metadata;
    SpecifierOptionList itsscale;
    SpecifierOptionList metadata;
    SpecifierOptionList program;
    SpecifierOptionList stream_group;
    SpecifierOptionList copyinkf;
    SpecifierOptionList copypriorss;
    SpecifierOptionList frames;
    SpecifierOptionList tag;
    SpecifierOptionList q;
    SpecifierOptionList filter;
    SpecifierOptionList filter_script;
    SpecifierOptionList reinit_filter;
    SpecifierOptionList dump_attachment;
    SpecifierOptionList discard;
    SpecifierOptionList disposition;
    SpecifierOptionList bits_per_raw_sample;
    SpecifierOptionList stats_enc_pre;
    SpecifierOptionList stats_enc_post;
    SpecifierOptionList stats_mux_pre;
    SpecifierOptionList stats_enc_pre_fmt;
    SpecifierOptionList stats_enc_post_fmt;
    SpecifierOptionList stats_mux_pre_fmt;
    SpecifierOptionList r;
    SpecifierOptionList fpsmax;
    SpecifierOptionList s;
    SpecifierOptionList aspect;
    SpecifierOptionList pix_fmt;
    SpecifierOptionList display_rotation;
    SpecifierOptionList display_hflip;
    SpecifierOptionList display_vflip;
    SpecifierOptionList rc_override;
    SpecifierOptionList pass;
    SpecifierOptionList passlogfile;
    SpecifierOptionList intra_matrix;
    SpecifierOptionList inter_matrix;
    SpecifierOptionList chroma_intra_matrix;
    SpecifierOptionList fps_mode;
    SpecifierOptionList force_fps;
    SpecifierOptionList force_key_frames;
    SpecifierOptionList hwaccel;
    SpecifierOptionList hwaccel_device;
    SpecifierOptionList hwaccel_output_format;
    SpecifierOptionList autorotate;
    SpecifierOptionList autoscale;
    SpecifierOptionList apply_cropping;
    SpecifierOptionList fix_sub_duration_heartbeat;
    SpecifierOptionList ar;
    SpecifierOptionList ac;
    SpecifierOptionList apad;
    SpecifierOptionList sample_fmt;
    SpecifierOptionList channel_layout;  // rows channel_layout and ch_layout
    SpecifierOptionList guess_layout_max;
    SpecifierOptionList fix_sub_duration;
    SpecifierOptionList canvas_size;
    SpecifierOptionList time_base;
    SpecifierOptionList enc_time_base;
    SpecifierOptionList bsf;
    SpecifierOptionList max_muxing_queue_size;
    SpecifierOptionList muxing_queue_data_threshold;
    SpecifierOptionList top;

    // filled by handlers
    MapEntry* map_entries;
    int nb_map_entries;
    char** attachments;  // av_malloc'ed names
    int nb_attachments;
    AVDictionary* streamid;  // output stream index -> stream id
    int preset_depth;
};

// Zeroes the record, sets the defaults and the group.
void init_file_options(FileOptions* o, ParsedGroup* group);
// Frees everything the record owns and leaves it zeroed.
void free_file_options(FileOptions* o);

// Owns a FileOptions for the span of one file's opening.
class ScopedFileOptions {
public:
    explicit ScopedFileOptions(ParsedGroup* group) { init_file_options(&o_, group); }
    ~ScopedFileOptions() { free_file_options(&o_); }
    ScopedFileOptions(const ScopedFileOptions&) = delete;
    ScopedFileOptions& operator=(const ScopedFileOptions&) = delete;
    FileOptions* get() { return &o_; }
    FileOptions* operator->() { return &o_; }
private:
    FileOptions o_;
};

// ------------------------------------------------- per-stream resolution

// 1-based index of the entry of sol that applies to st (the last matching
// entry wins; a warning names the ignored ones), or 0.
int resolve_stream_option(void* logctx, int type, const SpecifierOptionList* sol, AVFormatContext* fc,
                          AVStream* st);
// Typed forms: *out is left unchanged when no entry applies.
void resolve_stream_string(void* logctx, const SpecifierOptionList* sol, AVFormatContext* fc, AVStream* st,
                           const char** out);
void resolve_stream_int(void* logctx, const SpecifierOptionList* sol, AVFormatContext* fc, AVStream* st,
                        int* out);
void resolve_stream_int64(void* logctx, const SpecifierOptionList* sol, AVFormatContext* fc, AVStream* st,
                          int64_t* out);
void resolve_stream_double(void* logctx, const SpecifierOptionList* sol, AVFormatContext* fc, AVStream* st,
                           double* out);

// Value of the first entry whose specifier is exactly the media letter
// ("v", "a", "s" or "d"), or null. Borrowed from the list.
const char* find_type_specific_string(const SpecifierOptionList* sol, const char* media_letter);

// The codec to use for name, or a negative error (logged).
int find_codec_by_name(void* logctx, const char* name, AVMediaType type, int encoder, const AVCodec** codec);

// Parses a frame-rate mode text into *dst. is_global selects the -vsync form.
int parse_fps_mode(const char* arg, int* dst, int file_idx, int st_idx, int is_global);

// ------------------------------------------------------------- parse flow

// Splits and applies the command line, opening every input, output and
// loopback decoder. 0, a negative error (logged with its stage) or
// AVERROR_EXIT (the program ends successfully).
int parse_transcoder_command_line(int argc, char** argv, Scheduler* sch);

// 0 when path may be written, AVERROR(EINVAL) or AVERROR_EXIT otherwise. May
// ask on the terminal.
int check_output_overwrite(const char* path);

// Reads an optional view selection at *cursor and advances it.
int parse_view_specifier(const char** cursor, ViewSelector* vs);

// What option handlers (-map, -target) and the overwrite check need to know
// about the inputs opened so far. The input stage installs its catalogue
// once inputs can be opened; until then the list is empty.
// The timing fields of one opened input that the parse flow adjusts after
// all inputs are open. The pointers address the input's own fields.
struct InputTiming {
    const AVFormatContext* ctx;
    int64_t* effective_start_time;
    int64_t* timestamp_shift;
    int64_t user_ts_offset;  // -itsoffset
    int64_t start_time;      // -ss, AV_NOPTS_VALUE when unset
    int sync_ref;            // -isync, -1 when unset
};

struct OpenedInputCatalog {
    int (*count)();
    AVFormatContext* (*context)(int file_index);
    // True when the user set the stream to be discarded entirely (-discard all).
    bool (*user_discarded)(int file_index, int stream_index);
    // Fills *out for the input; false when it has no timing record.
    bool (*timing)(int file_index, InputTiming* out);
};
// Installs the catalogue (null: the empty one). Main thread.
void set_opened_input_catalog(const OpenedInputCatalog* catalog);

int nb_opened_inputs();
AVFormatContext* opened_input_context(int file_index);
bool input_stream_user_discarded(int file_index, int stream_index);
bool opened_input_timing(int file_index, InputTiming* out);

// After all inputs are open: sets each input's effective start time from its
// streams when its format has timestamp discontinuities, and its timestamp
// shift accordingly.
void correct_input_start_times();
// Shifts inputs given -isync onto their reference input; 0 or AVERROR(EINVAL).
int apply_isync_offsets();

// ------------------------------------------------ handlers of the table
// Per-file handlers get the FileOptions being filled as ctx, global ones the
// Scheduler. Each returns 0 or a negative error.

int opt_map(void* ctx, const char* opt, const char* arg);
int opt_recording_timestamp(void* ctx, const char* opt, const char* arg);
int opt_data_frames(void* ctx, const char* opt, const char* arg);
int opt_video_frames(void* ctx, const char* opt, const char* arg);
int opt_audio_frames(void* ctx, const char* opt, const char* arg);
int opt_progress(void* ctx, const char* opt, const char* arg);
int opt_timelimit(void* ctx, const char* opt, const char* arg);
int opt_target(void* ctx, const char* opt, const char* arg);
int opt_abort_on(void* ctx, const char* opt, const char* arg);
int opt_qscale(void* ctx, const char* opt, const char* arg);
int opt_profile(void* ctx, const char* opt, const char* arg);
int opt_filter_threads(void* ctx, const char* opt, const char* arg);
int opt_filter_complex(void* ctx, const char* opt, const char* arg);
int opt_filter_complex_script(void* ctx, const char* opt, const char* arg);
int opt_stats_period(void* ctx, const char* opt, const char* arg);
int opt_attach(void* ctx, const char* opt, const char* arg);
int opt_video_codec(void* ctx, const char* opt, const char* arg);
int opt_audio_codec(void* ctx, const char* opt, const char* arg);
int opt_subtitle_codec(void* ctx, const char* opt, const char* arg);
int opt_data_codec(void* ctx, const char* opt, const char* arg);
int opt_timecode(void* ctx, const char* opt, const char* arg);
int opt_vstats(void* ctx, const char* opt, const char* arg);
int opt_vstats_file(void* ctx, const char* opt, const char* arg);
int opt_video_filters(void* ctx, const char* opt, const char* arg);
int opt_audio_filters(void* ctx, const char* opt, const char* arg);
int opt_old2new(void* ctx, const char* opt, const char* arg);
int opt_streamid(void* ctx, const char* opt, const char* arg);
int opt_bitrate(void* ctx, const char* opt, const char* arg);
int opt_audio_qscale(void* ctx, const char* opt, const char* arg);
int opt_sdp_file(void* ctx, const char* opt, const char* arg);
int opt_preset(void* ctx, const char* opt, const char* arg);
int opt_init_hw_device(void* ctx, const char* opt, const char* arg);
int opt_filter_hw_device(void* ctx, const char* opt, const char* arg);
int opt_deprecated_noop(void* ctx, const char* opt, const char* arg);
int opt_vsync(void* ctx, const char* opt, const char* arg);

// ---------------------------------------------------------------- help
// Written in zorvan_opt_help.cpp.

// Usage lines of the transcoder ("Universal media converter" and the usage
// line), at info level.
void show_usage();
// The transcoder's default help page for topic ("", "long", "full" or
// other); the entry installs it as show_help_default.
void print_default_help(const char* topic, const char* arg);

}  // namespace zv
