// The transcoder's option table, its group kinds, the FileOptions record's
// defaults and release, and the process-wide settings.
#include "zvtools/zorvan/opt/zorvan_opt.h"

#include <cstring>

#include "zvtools/cmdline/opt_common.h"

namespace zv {


// Each row pairs a group name with the option that opens it and the OPT_FOR_* bit of the options
// it accepts. Input files are introduced by "i" and loopback decoders by "dec", while the output
// row has a null there because an output URL has no introducing option. The bits are the same ones
// the k* masks below put into the option rows, so a row and its groups have to be kept in
// agreement.
const GroupDefinition zorvan_groups[3] = {
    {"output url", nullptr, OPT_FOR_OUTPUT},
    {"input url", "i", OPT_FOR_INPUT},
    {"loopback decoder", "dec", OPT_FOR_DECODER},
};

namespace {

// The masks below only shorten the table rows. A direction mask brings OPT_PER_FILE with it, so a
// row built from kIn or kOut is marked as belonging to one file. The ZV_GLOBAL rows use neither,
// because their value is process-wide.
constexpr int kIn = OPT_PER_FILE | OPT_FOR_INPUT;
constexpr int kOut = OPT_PER_FILE | OPT_FOR_OUTPUT;
// Both masks contain OPT_PER_FILE, and since they are joined with a bitwise or, the result holds
// that bit once plus both direction bits. Adding the masks instead would carry into a neighbouring
// bit.
constexpr int kInOut = kIn | kOut;
// Used by the "c" and "codec" rows, which makes codec selection acceptable in the loopback decoder
// group as well as for input and output files.
constexpr int kInOutDec = kInOut | OPT_FOR_DECODER;
// OPT_SPECIFIED changes how the field is stored: it is a SpecifierOptionList rather than a single
// value, whatever the row's type says. A row with this mask must therefore name a list member of
// FileOptions, because free_field_of_row casts on the strength of this bit alone.
constexpr int kStream = OPT_SPECIFIED | OPT_PER_STREAM;
// Same list storage and same release as kStream, but without OPT_PER_STREAM, for options whose
// specifier is not simply a stream. For example "metadata" and "program" keep a list of values,
// yet are not marked as per-stream options.
constexpr int kFreeSpecifier = OPT_SPECIFIED;
// Needed on ZV_FUNC rows whose handler expects a value, since OPT_TYPE_FUNC by itself does not say
// whether one follows. Rows such as "vstats" and "qphist" leave it out and so stand alone on the
// command line. Field and global rows don't use it, as their type already describes the value.
constexpr int kArg = OPT_FUNC_TAKES_ARG;
constexpr int kAdv = OPT_ADVANCED;
// The media bits can be combined: the "s" row carries both kV and kS, since a frame size applies
// to video and to subtitles.
constexpr int kV = OPT_FOR_VIDEO;
constexpr int kA = OPT_FOR_AUDIO;
constexpr int kS = OPT_FOR_SUBTITLE;
constexpr int kD = OPT_FOR_DATA;
// Set together with ZV_CANON on a row that is another spelling of a main option. The flag
// announces that canonical_name is filled in, so the two must be added or removed together.
constexpr int kCanon = OPT_HAS_CANONICAL;
// The counterpart of kCanon, set together with ZV_ALIASES on the main row. No row here carries
// both flags, so a name is either a main option or an alias, and chains of aliases don't arise.
constexpr int kAlias = OPT_HAS_ALIASES;

// Each alias list ends in a null pointer because no length is stored beside it; dropping the null
// would let a reader run past the array. The links go both ways: every name listed here has its
// own row with ZV_CANON("codec"), so renaming or adding an alias means changing the list and the
// row. "c" writes the same field as "codec", while the four others go through handlers.
const char* const codec_aliases[] = {"c", "acodec", "vcodec", "scodec", "dcodec", nullptr};
// "pre" itself is a per-stream string field, whereas these three names all run opt_preset and
// differ in the media bit on their rows.
const char* const pre_aliases[] = {"apre", "vpre", "spre", nullptr};
// "frames" is a per-stream INT64 field. Its aliases are handler rows, each with its own function
// for one kind of media.
const char* const frames_aliases[] = {"aframes", "vframes", "dframes", nullptr};
// All three names share the handler opt_old2new, so that handler has to tell them apart by the
// option name. "vtag" is accepted for input and output, the other two for output.
const char* const tag_aliases[] = {"atag", "vtag", "stag", nullptr};
// Here the main name is the handler and the alias is the field: "qscale" runs opt_qscale, while
// "q" is the row that stores a double in the per-stream list. The other lists have the field on
// the main row.
const char* const qscale_aliases[] = {"q", nullptr};
const char* const filter_aliases[] = {"af", "vf", nullptr};
// Both spellings are field rows on the same member, channel_layout, so a value given under either
// name lands in one list. Their types and storage flags must stay equal, or one row would read or
// free the list in the wrong form.
const char* const channel_layout_aliases[] = {"ch_layout", nullptr};

}  // namespace

// A row stored in the FileOptions field `member`.
#define ZV_FIELD(name, type, flags, member, help, arg, ...) \
    {name, type, (flags) | OPT_FIELD_OFFSET, {.field_offset = field_accessor<&FileOptions::member>}, help, arg, {__VA_ARGS__}}
// A row stored in the process-wide setting `member`.
#define ZV_GLOBAL(name, type, flags, member, help, arg) \
    {name, type, flags, {.target = &transcoder.settings.member}, help, arg, {}}
// A row run by a handler.
#define ZV_FUNC(name, flags, handler, help, arg, ...) \
    {name, OPT_TYPE_FUNC, flags, {.func_arg = handler}, help, arg, {__VA_ARGS__}}
// Passed as the trailing argument of ZV_FIELD or ZV_FUNC, this lands inside the row's last braces:
// ZV_CANON("codec") becomes {.canonical_name = "codec"}. Without a trailing argument the braces
// are empty and the names stay null. ZV_GLOBAL has no such argument, so a global row can't take
// part in an alias pair.
#define ZV_CANON(n) .canonical_name = n
#define ZV_ALIASES(list) .alias_names = list

// A row holds its destination in one of three forms: an accessor into FileOptions, the address of
// a process-wide setting, or a handler. The flags and type say which form applies, so they must
// match the macro used. The table also drives release: free_file_options walks it, which means a
// new string or list field is freed as soon as it has a ZV_FIELD row. The last row, with a null
// name, ends that walk and must stay last; rows placed after it would not be seen.
const OptionDefinition zorvan_options[] = {
    ZV_COMMON_OPTIONS,
    ZV_FIELD("f", OPT_TYPE_STRING, kInOut, f, "force container format (auto-detected otherwise)", "fmt"),
    ZV_GLOBAL("y", OPT_TYPE_BOOL, 0, y, "overwrite output files", nullptr),
    ZV_GLOBAL("n", OPT_TYPE_BOOL, 0, n, "never overwrite output files", nullptr),
    ZV_GLOBAL("ignore_unknown", OPT_TYPE_BOOL, kAdv, ignore_unknown, "Ignore unknown stream types", nullptr),
    ZV_GLOBAL("copy_unknown", OPT_TYPE_BOOL, kAdv, copy_unknown, "Copy unknown stream types", nullptr),
    ZV_GLOBAL("recast_media", OPT_TYPE_BOOL, kAdv, recast_media,
              "allow recasting stream type in order to force a decoder of different media type", nullptr),
    ZV_FIELD("c", OPT_TYPE_STRING, kInOutDec | kStream | kCanon, codec,
             "select encoder/decoder ('copy' to copy stream without reencoding)", "codec", ZV_CANON("codec")),
    ZV_FIELD("codec", OPT_TYPE_STRING, kInOutDec | kStream | kAdv | kAlias, codec,
             "alias for -c (select encoder/decoder)", "codec", ZV_ALIASES(codec_aliases)),
    ZV_FIELD("pre", OPT_TYPE_STRING, kOut | kStream | kAdv | kAlias, pre, "preset name", "preset",
             ZV_ALIASES(pre_aliases)),
    ZV_FUNC("map", kOut | kArg | kAdv, opt_map, "set input stream mapping",
            "[-]input_file_id[:stream_specifier][,sync_file_id[:stream_specifier]]"),
    ZV_FIELD("map_metadata", OPT_TYPE_STRING, kOut | kFreeSpecifier | kAdv, map_metadata,
             "set metadata information of outfile from infile", "outfile[,metadata]:infile[,metadata]"),
    ZV_FIELD("map_chapters", OPT_TYPE_INT, kOut | kAdv, map_chapters, "set chapters mapping", "input_file_index"),
    ZV_FIELD("t", OPT_TYPE_TIME, kInOut, t, "stop transcoding after specified duration", "duration"),
    ZV_FIELD("to", OPT_TYPE_TIME, kInOut, to, "stop transcoding after specified time is reached", "time_stop"),
    ZV_FIELD("fs", OPT_TYPE_INT64, kOut | kAdv, fs, "set the limit file size in bytes", "limit_size"),
    ZV_FIELD("ss", OPT_TYPE_TIME, kInOut, ss, "start transcoding at specified time", "time_off"),
    ZV_FIELD("sseof", OPT_TYPE_TIME, kIn | kAdv, sseof, "set the start time offset relative to EOF", "time_off"),
    ZV_FIELD("seek_timestamp", OPT_TYPE_INT, kIn | kAdv, seek_timestamp,
             "enable/disable seeking by timestamp with -ss", nullptr),
    ZV_FIELD("accurate_seek", OPT_TYPE_BOOL, kIn | kAdv, accurate_seek, "enable/disable accurate seeking with -ss",
             nullptr),
    ZV_FIELD("isync", OPT_TYPE_INT, kIn | kAdv, isync, "Indicate the input index for sync reference", "sync ref"),
    ZV_FIELD("itsoffset", OPT_TYPE_TIME, kIn | kAdv, itsoffset, "set the input ts offset", "time_off"),
    ZV_FIELD("itsscale", OPT_TYPE_DOUBLE, kIn | kStream | kAdv, itsscale, "set the input ts scale", "scale"),
    ZV_FUNC("timestamp", kOut | kArg | kAdv, opt_recording_timestamp,
            "set the recording timestamp ('now' to set the current time)", "time"),
    ZV_FIELD("metadata", OPT_TYPE_STRING, kOut | kFreeSpecifier, metadata, "add metadata", "key=value"),
    ZV_FIELD("program", OPT_TYPE_STRING, kOut | kFreeSpecifier | kAdv, program, "add program with specified streams",
             "title=string:st=number..."),
    ZV_FIELD("stream_group", OPT_TYPE_STRING, kOut | kFreeSpecifier | kAdv, stream_group,
             "add stream group with specified streams and group type-specific arguments", "id=number:st=number..."),
    ZV_FUNC("dframes", kOut | kArg | kAdv | kCanon, opt_data_frames, "set the number of data frames to output",
            "number", ZV_CANON("frames")),
    ZV_GLOBAL("benchmark", OPT_TYPE_BOOL, kAdv, benchmark, "add timings for benchmarking", nullptr),
    ZV_GLOBAL("benchmark_all", OPT_TYPE_BOOL, kAdv, benchmark_all, "add timings for each task", nullptr),
    ZV_FUNC("progress", kArg | kAdv, opt_progress, "write program-readable progress information", "url"),
    ZV_GLOBAL("stdin", OPT_TYPE_BOOL, kAdv, stdin_interaction, "enable or disable interaction on standard input",
              nullptr),
    ZV_FUNC("timelimit", kArg | kAdv, opt_timelimit, "set max runtime in seconds in CPU user time", "limit"),
    ZV_GLOBAL("dump", OPT_TYPE_BOOL, kAdv, dump, "dump each input packet", nullptr),
    ZV_GLOBAL("hex", OPT_TYPE_BOOL, kAdv, hex, "when dumping packets, also dump the payload", nullptr),
    ZV_FIELD("re", OPT_TYPE_BOOL, kIn | kAdv, re, "read input at native frame rate; equivalent to -readrate 1", ""),
    ZV_FIELD("readrate", OPT_TYPE_FLOAT, kIn | kAdv, readrate, "read input at specified rate", "speed"),
    ZV_FIELD("readrate_initial_burst", OPT_TYPE_DOUBLE, kIn | kAdv, readrate_initial_burst,
             "The initial amount of input to burst read before imposing any readrate", "seconds"),
    ZV_FUNC("target", kOut | kArg | kAdv, opt_target,
            "specify target file type (\"vcd\", \"svcd\", \"dvd\", \"dv\" or \"dv50\" with optional prefixes "
            "\"pal-\", \"ntsc-\" or \"film-\")",
            "type"),
    ZV_GLOBAL("frame_drop_threshold", OPT_TYPE_FLOAT, kAdv, frame_drop_threshold, "frame drop threshold", ""),
    ZV_GLOBAL("copyts", OPT_TYPE_BOOL, kAdv, copyts, "copy timestamps", nullptr),
    ZV_GLOBAL("start_at_zero", OPT_TYPE_BOOL, kAdv, start_at_zero,
              "shift input timestamps to start at 0 when using copyts", nullptr),
    ZV_GLOBAL("copytb", OPT_TYPE_INT, kAdv, copytb, "copy input stream time base when stream copying", "mode"),
    ZV_FIELD("shortest", OPT_TYPE_BOOL, kOut | kAdv, shortest, "finish encoding within shortest input", nullptr),
    ZV_FIELD("shortest_buf_duration", OPT_TYPE_FLOAT, kOut | kAdv, shortest_buf_duration,
             "maximum buffering duration (in seconds) for the -shortest option", nullptr),
    ZV_FIELD("bitexact", OPT_TYPE_BOOL, kInOut | kAdv, bitexact, "bitexact mode", nullptr),
    ZV_GLOBAL("dts_delta_threshold", OPT_TYPE_FLOAT, kAdv, dts_delta_threshold,
              "timestamp discontinuity delta threshold", "threshold"),
    ZV_GLOBAL("dts_error_threshold", OPT_TYPE_FLOAT, kAdv, dts_error_threshold, "timestamp error delta threshold",
              "threshold"),
    ZV_GLOBAL("xerror", OPT_TYPE_BOOL, kAdv, xerror, "exit on error", "error"),
    ZV_FUNC("abort_on", kArg | kAdv, opt_abort_on, "abort on the specified condition flags", "flags"),
    ZV_FIELD("copyinkf", OPT_TYPE_BOOL, kOut | kStream | kAdv, copyinkf, "copy initial non-keyframes", nullptr),
    ZV_FIELD("copypriorss", OPT_TYPE_INT, kOut | kStream | kAdv, copypriorss,
             "copy or discard frames before start time", nullptr),
    ZV_FIELD("frames", OPT_TYPE_INT64, kOut | kStream | kAdv | kAlias, frames, "set the number of frames to output",
             "number", ZV_ALIASES(frames_aliases)),
    ZV_FIELD("tag", OPT_TYPE_STRING, kInOut | kStream | kAdv | kAlias, tag, "force codec tag/fourcc", "fourcc/tag",
             ZV_ALIASES(tag_aliases)),
    ZV_FIELD("q", OPT_TYPE_DOUBLE, kOut | kStream | kAdv | kCanon, q, "use fixed quality scale (VBR)", "q",
             ZV_CANON("qscale")),
    ZV_FUNC("qscale", kOut | kArg | kAdv | kAlias, opt_qscale, "use fixed quality scale (VBR)", "q",
            ZV_ALIASES(qscale_aliases)),
    ZV_FUNC("profile", kOut | kArg | kAdv, opt_profile, "set profile", "profile"),
    ZV_FIELD("filter", OPT_TYPE_STRING, kOut | kStream | kAlias, filter, "apply specified filters to audio/video",
             "filter_graph", ZV_ALIASES(filter_aliases)),
    ZV_FUNC("filter_threads", kArg | kAdv, opt_filter_threads, "number of non-complex filter threads", nullptr),
    ZV_FIELD("filter_script", OPT_TYPE_STRING, kOut | kStream | kAdv, filter_script, "deprecated, use -/filter",
             "filename"),
    ZV_FIELD("reinit_filter", OPT_TYPE_INT, kIn | kStream | kAdv, reinit_filter,
             "reinit filtergraph on input parameter changes", ""),
    ZV_FUNC("filter_complex", kArg | kAdv, opt_filter_complex, "create a complex filtergraph", "graph_description"),
    ZV_GLOBAL("filter_complex_threads", OPT_TYPE_INT, kAdv, filter_complex_threads,
              "number of threads for -filter_complex", nullptr),
    ZV_FUNC("lavfi", kArg | kAdv, opt_filter_complex, "create a complex filtergraph", "graph_description"),
    ZV_FUNC("filter_complex_script", kArg | kAdv, opt_filter_complex_script,
            "deprecated, use -/filter_complex instead", "filename"),
    ZV_GLOBAL("auto_conversion_filters", OPT_TYPE_BOOL, kAdv, auto_conversion_filters,
              "enable automatic conversion filters globally", nullptr),
    ZV_GLOBAL("stats", OPT_TYPE_BOOL, 0, stats, "print progress report during encoding", nullptr),
    ZV_FUNC("stats_period", kArg | kAdv, opt_stats_period,
            "set the period at which zorvan updates stats and -progress output", "time"),
    ZV_FUNC("attach", kOut | kArg | kAdv, opt_attach, "add an attachment to the output file", "filename"),
    ZV_FIELD("dump_attachment", OPT_TYPE_STRING, kIn | kFreeSpecifier | kAdv, dump_attachment,
             "extract an attachment into a file", "filename"),
    ZV_FIELD("stream_loop", OPT_TYPE_INT, kIn | kAdv, stream_loop,
             "set number of times input stream shall be looped", "loop count"),
    ZV_GLOBAL("debug_ts", OPT_TYPE_BOOL, kAdv, debug_ts, "print timestamp debugging info", nullptr),
    ZV_GLOBAL("max_error_rate", OPT_TYPE_FLOAT, kAdv, max_error_rate,
              "ratio of decoding errors (0.0: no errors, 1.0: 100% errors) above which zorvan returns an error "
              "instead of success.",
              "maximum error rate"),
    ZV_FIELD("discard", OPT_TYPE_STRING, kIn | kStream | kAdv, discard, "discard", ""),
    ZV_FIELD("disposition", OPT_TYPE_STRING, kOut | kStream | kAdv, disposition, "disposition", ""),
    ZV_FIELD("thread_queue_size", OPT_TYPE_INT, kInOut | kAdv, thread_queue_size,
             "set the maximum number of queued packets from the demuxer", nullptr),
    ZV_FIELD("find_stream_info", OPT_TYPE_BOOL, kIn | kAdv, find_stream_info,
             "read and decode the streams to fill missing information with heuristics", nullptr),
    ZV_FIELD("bits_per_raw_sample", OPT_TYPE_INT, kOut | kStream | kAdv, bits_per_raw_sample,
             "set the number of bits per raw sample", "number"),
    ZV_FIELD("stats_enc_pre", OPT_TYPE_STRING, kOut | kStream | kAdv, stats_enc_pre,
             "write encoding stats before encoding", nullptr),
    ZV_FIELD("stats_enc_post", OPT_TYPE_STRING, kOut | kStream | kAdv, stats_enc_post,
             "write encoding stats after encoding", nullptr),
    ZV_FIELD("stats_mux_pre", OPT_TYPE_STRING, kOut | kStream | kAdv, stats_mux_pre,
             "write packets stats before muxing", nullptr),
    ZV_FIELD("stats_enc_pre_fmt", OPT_TYPE_STRING, kOut | kStream | kAdv, stats_enc_pre_fmt,
             "format of the stats written with -stats_enc_pre", nullptr),
    ZV_FIELD("stats_enc_post_fmt", OPT_TYPE_STRING, kOut | kStream | kAdv, stats_enc_post_fmt,
             "format of the stats written with -stats_enc_post", nullptr),
    ZV_FIELD("stats_mux_pre_fmt", OPT_TYPE_STRING, kOut | kStream | kAdv, stats_mux_pre_fmt,
             "format of the stats written with -stats_mux_pre", nullptr),

    // video
    ZV_FUNC("vframes", kOut | kArg | kV | kAdv | kCanon, opt_video_frames, "set the number of video frames to output",
            "number", ZV_CANON("frames")),
    ZV_FIELD("r", OPT_TYPE_STRING, kInOut | kStream | kV, r,
             "override input framerate/convert to given output framerate (Hz value, fraction or abbreviation)",
             "rate"),
    ZV_FIELD("fpsmax", OPT_TYPE_STRING, kOut | kStream | kV | kAdv, fpsmax,
             "set max frame rate (Hz value, fraction or abbreviation)", "rate"),
    ZV_FIELD("s", OPT_TYPE_STRING, kInOut | kStream | kV | kS, s, "set frame size (WxH or abbreviation)", "size"),
    ZV_FIELD("aspect", OPT_TYPE_STRING, kOut | kStream | kV, aspect, "set aspect ratio (4:3, 16:9 or 1.3333, 1.7777)",
             "aspect"),
    ZV_FIELD("pix_fmt", OPT_TYPE_STRING, kInOut | kStream | kV | kAdv, pix_fmt, "set pixel format", "format"),
    ZV_FIELD("display_rotation", OPT_TYPE_DOUBLE, kIn | kStream | kV | kAdv, display_rotation,
             "set pure counter-clockwise rotation in degrees for stream(s)", "angle"),
    ZV_FIELD("display_hflip", OPT_TYPE_BOOL, kIn | kStream | kV | kAdv, display_hflip,
             "set display horizontal flip for stream(s) (overrides any display rotation if it is not set)", nullptr),
    ZV_FIELD("display_vflip", OPT_TYPE_BOOL, kIn | kStream | kV | kAdv, display_vflip,
             "set display vertical flip for stream(s) (overrides any display rotation if it is not set)", nullptr),
    ZV_FIELD("vn", OPT_TYPE_BOOL, kInOut | kV, vn, "disable video", nullptr),
    ZV_FIELD("rc_override", OPT_TYPE_STRING, kOut | kStream | kV | kAdv, rc_override,
             "rate control override for specific intervals", "override"),
    ZV_FUNC("vcodec", kInOut | kArg | kV | kCanon, opt_video_codec,
            "alias for -c:v (select encoder/decoder for video streams)", "codec", ZV_CANON("codec")),
    ZV_FUNC("timecode", kOut | kArg | kV | kAdv, opt_timecode, "set initial TimeCode value.", "hh:mm:ss[:;.]ff"),
    ZV_FIELD("pass", OPT_TYPE_INT, kOut | kStream | kV | kAdv, pass, "select the pass number (1 to 3)", "n"),
    ZV_FIELD("passlogfile", OPT_TYPE_STRING, kOut | kStream | kV | kAdv, passlogfile,
             "select two pass log file name prefix", "prefix"),
    ZV_FUNC("vstats", kV | kAdv, opt_vstats, "dump video coding statistics to file", nullptr),
    ZV_FUNC("vstats_file", kArg | kV | kAdv, opt_vstats_file, "dump video coding statistics to file", "file"),
    ZV_GLOBAL("vstats_version", OPT_TYPE_INT, kV | kAdv, vstats_version, "Version of the vstats format to use.",
              nullptr),
    ZV_FUNC("vf", kOut | kArg | kV | kCanon, opt_video_filters, "alias for -filter:v (apply filters to video streams)",
            "filter_graph", ZV_CANON("filter")),
    ZV_FIELD("intra_matrix", OPT_TYPE_STRING, kOut | kStream | kV | kAdv, intra_matrix, "specify intra matrix coeffs",
             "matrix"),
    ZV_FIELD("inter_matrix", OPT_TYPE_STRING, kOut | kStream | kV | kAdv, inter_matrix, "specify inter matrix coeffs",
             "matrix"),
    ZV_FIELD("chroma_intra_matrix", OPT_TYPE_STRING, kOut | kStream | kV | kAdv, chroma_intra_matrix,
             "specify intra matrix coeffs", "matrix"),
    ZV_FUNC("vtag", kInOut | kArg | kV | kAdv | kCanon, opt_old2new, "force video tag/fourcc", "fourcc/tag",
            ZV_CANON("tag")),
    ZV_FIELD("fps_mode", OPT_TYPE_STRING, kOut | kStream | kV | kAdv, fps_mode,
             "set framerate mode for matching video streams; overrides vsync", nullptr),
    ZV_FIELD("force_fps", OPT_TYPE_BOOL, kOut | kStream | kV | kAdv, force_fps,
             "force the selected framerate, disable the best supported framerate selection", nullptr),
    ZV_FUNC("streamid", kOut | kArg | kV | kAdv, opt_streamid, "set the value of an outfile streamid",
            "streamIndex:value"),
    ZV_FIELD("force_key_frames", OPT_TYPE_STRING, kOut | kStream | kV | kAdv, force_key_frames,
             "force key frames at specified timestamps", "timestamps"),
    ZV_FUNC("b", kOut | kArg | kV, opt_bitrate, "video bitrate (please use -b:v)", "bitrate"),
    ZV_FIELD("hwaccel", OPT_TYPE_STRING, kIn | kStream | kV | kAdv, hwaccel, "use HW accelerated decoding",
             "hwaccel name"),
    ZV_FIELD("hwaccel_device", OPT_TYPE_STRING, kIn | kStream | kV | kAdv, hwaccel_device,
             "select a device for HW acceleration", "devicename"),
    ZV_FIELD("hwaccel_output_format", OPT_TYPE_STRING, kIn | kStream | kV | kAdv, hwaccel_output_format,
             "select output format used with HW accelerated decoding", "format"),
    ZV_HWACCELS_OPTION,
    ZV_FIELD("autorotate", OPT_TYPE_BOOL, kIn | kStream | kV | kAdv, autorotate,
             "automatically insert correct rotate filters", nullptr),
    ZV_FIELD("autoscale", OPT_TYPE_BOOL, kOut | kStream | kV | kAdv, autoscale,
             "automatically insert a scale filter at the end of the filter graph", nullptr),
    ZV_FIELD("apply_cropping", OPT_TYPE_STRING, kIn | kStream | kV | kAdv, apply_cropping,
             "select the cropping to apply", nullptr),
    ZV_FIELD("fix_sub_duration_heartbeat", OPT_TYPE_BOOL, kOut | kStream | kV | kAdv, fix_sub_duration_heartbeat,
             "set this video output stream to be a heartbeat stream for fix_sub_duration, according to which "
             "subtitles should be split at random access points",
             nullptr),

    // audio
    ZV_FUNC("aframes", kOut | kArg | kA | kAdv | kCanon, opt_audio_frames, "set the number of audio frames to output",
            "number", ZV_CANON("frames")),
    ZV_FUNC("aq", kOut | kArg | kA, opt_audio_qscale, "set audio quality (codec-specific)", "quality"),
    ZV_FIELD("ar", OPT_TYPE_INT, kInOut | kStream | kA, ar, "set audio sampling rate (in Hz)", "rate"),
    ZV_FIELD("ac", OPT_TYPE_INT, kInOut | kStream | kA, ac, "set number of audio channels", "channels"),
    ZV_FIELD("an", OPT_TYPE_BOOL, kInOut | kA, an, "disable audio", nullptr),
    ZV_FUNC("acodec", kInOut | kArg | kA | kCanon, opt_audio_codec,
            "alias for -c:a (select encoder/decoder for audio streams)", "codec", ZV_CANON("codec")),
    ZV_FUNC("ab", kOut | kArg | kA, opt_bitrate, "alias for -b:a (select bitrate for audio streams)", "bitrate"),
    ZV_FIELD("apad", OPT_TYPE_STRING, kOut | kStream | kA | kAdv, apad, "audio pad", ""),
    ZV_FUNC("atag", kOut | kArg | kA | kAdv | kCanon, opt_old2new, "force audio tag/fourcc", "fourcc/tag",
            ZV_CANON("tag")),
    ZV_FIELD("sample_fmt", OPT_TYPE_STRING, kInOut | kStream | kA | kAdv, sample_fmt, "set sample format", "format"),
    ZV_FIELD("channel_layout", OPT_TYPE_STRING, kInOut | kStream | kA | kAdv | kAlias, channel_layout,
             "set channel layout", "layout", ZV_ALIASES(channel_layout_aliases)),
    ZV_FIELD("ch_layout", OPT_TYPE_STRING, kInOut | kStream | kA | kAdv | kCanon, channel_layout,
             "set channel layout", "layout", ZV_CANON("channel_layout")),
    ZV_FUNC("af", kOut | kArg | kA | kCanon, opt_audio_filters, "alias for -filter:a (apply filters to audio streams)",
            "filter_graph", ZV_CANON("filter")),
    ZV_FIELD("guess_layout_max", OPT_TYPE_INT, kIn | kStream | kA | kAdv, guess_layout_max,
             "set the maximum number of channels to try to guess the channel layout", nullptr),

    // subtitle
    ZV_FIELD("sn", OPT_TYPE_BOOL, kInOut | kS, sn, "disable subtitle", nullptr),
    ZV_FUNC("scodec", kInOut | kArg | kS | kCanon, opt_subtitle_codec,
            "alias for -c:s (select encoder/decoder for subtitle streams)", "codec", ZV_CANON("codec")),
    ZV_FUNC("stag", kOut | kArg | kS | kAdv | kCanon, opt_old2new, "force subtitle tag/fourcc", "fourcc/tag",
            ZV_CANON("tag")),
    ZV_FIELD("fix_sub_duration", OPT_TYPE_BOOL, kIn | kStream | kS | kAdv, fix_sub_duration, "fix subtitles duration",
             nullptr),
    ZV_FIELD("canvas_size", OPT_TYPE_STRING, kIn | kStream | kS | kAdv, canvas_size,
             "set canvas size (WxH or abbreviation)", "size"),

    // muxing
    ZV_FIELD("muxdelay", OPT_TYPE_FLOAT, kOut | kAdv, muxdelay, "set the maximum demux-decode delay", "seconds"),
    ZV_FIELD("muxpreload", OPT_TYPE_FLOAT, kOut | kAdv, muxpreload, "set the initial demux-decode delay", "seconds"),
    ZV_FUNC("sdp_file", kArg | kAdv, opt_sdp_file, "specify a file in which to print sdp information", "file"),
    ZV_FIELD("time_base", OPT_TYPE_STRING, kOut | kStream | kAdv, time_base,
             "set the desired time base hint for output stream (1:24, 1:48000 or 0.04166, 2.0833e-5)", "ratio"),
    ZV_FIELD("enc_time_base", OPT_TYPE_STRING, kOut | kStream | kAdv, enc_time_base,
             "set the desired time base for the encoder (1:24, 1:48000 or 0.04166, 2.0833e-5). two special values "
             "are defined - 0 = use frame rate (video) or sample rate (audio),-1 = match source time base",
             "ratio"),
    ZV_FIELD("bsf", OPT_TYPE_STRING, kInOut | kStream | kAdv, bsf, "A comma-separated list of bitstream filters",
             "bitstream_filters"),
    ZV_FUNC("apre", kOut | kArg | kA | kAdv | kCanon, opt_preset, "set the audio options to the indicated preset",
            "preset", ZV_CANON("pre")),
    ZV_FUNC("vpre", kOut | kArg | kV | kAdv | kCanon, opt_preset, "set the video options to the indicated preset",
            "preset", ZV_CANON("pre")),
    ZV_FUNC("spre", kOut | kArg | kS | kAdv | kCanon, opt_preset, "set the subtitle options to the indicated preset",
            "preset", ZV_CANON("pre")),
    ZV_FUNC("fpre", kOut | kArg | kAdv | kCanon, opt_preset, "set options from indicated preset file", "filename",
            ZV_CANON("pre")),
    ZV_FIELD("max_muxing_queue_size", OPT_TYPE_INT, kOut | kStream | kAdv, max_muxing_queue_size,
             "maximum number of packets that can be buffered while waiting for all streams to initialize", "packets"),
    ZV_FIELD("muxing_queue_data_threshold", OPT_TYPE_INT, kOut | kStream | kAdv, muxing_queue_data_threshold,
             "set the threshold after which max_muxing_queue_size is taken into account", "bytes"),

    // data
    ZV_FUNC("dcodec", kInOut | kArg | kD | kAdv | kCanon, opt_data_codec,
            "alias for -c:d (select encoder/decoder for data streams)", "codec", ZV_CANON("codec")),
    ZV_FIELD("dn", OPT_TYPE_BOOL, kInOut | kD, dn, "disable data", nullptr),

    // hardware and deprecated
    ZV_FUNC("init_hw_device", kArg | kAdv, opt_init_hw_device, "initialise hardware device", "args"),
    ZV_FUNC("filter_hw_device", kArg | kAdv, opt_filter_hw_device, "set hardware device used when filtering",
            "device"),
    ZV_FUNC("adrift_threshold", kArg | kAdv, opt_deprecated_noop, "deprecated, does nothing", "threshold"),
    ZV_FIELD("top", OPT_TYPE_INT, kInOut | kStream | kV | kAdv, top, "deprecated, use the setfield video filter", ""),
    ZV_FUNC("qphist", kV | kAdv, opt_deprecated_noop, "deprecated, does nothing", nullptr),
    ZV_FUNC("vsync", kArg | kAdv, opt_vsync, "set video sync method globally; deprecated, use -fps_mode", ""),

    {nullptr, 0, 0, {}, nullptr, nullptr, {}},
};

#undef ZV_FIELD
#undef ZV_GLOBAL
#undef ZV_FUNC
#undef ZV_CANON
#undef ZV_ALIASES

// ------------------------------------------------------------ FileOptions

void init_file_options(FileOptions* o, ParsedGroup* group) {
    // FileOptions holds only C strings, plain values and plain records, so
    // zeroing is a valid empty state.
    memset(static_cast<void*>(o), 0, sizeof(*o));
    // The record borrows the group: free_file_options clears this pointer without releasing what
    // it points to. Note that the zeroing above also drops any pointers already held, so a record
    // that has been filled must go through free_file_options before it is initialised again. The
    // assignments below cover the fields for which zero would be a real setting or the wrong
    // default.
    o->group = group;
    // Zero is a valid start time, so "not given" needs a value of its own. With this marker, "-ss
    // 0" can still be told apart from no -ss at all.
    o->ss = AV_NOPTS_VALUE;
    // Kept apart from ss because this offset counts from the end of the file, where zero is again
    // a meaningful position.
    o->sseof = AV_NOPTS_VALUE;
    // The largest value stands for no limit, so a comparison against the duration works without a
    // separate flag. Left at zero, it would read as a request for no output.
    o->t = INT64_MAX;
    o->to = INT64_MAX;
    // The limit is in bytes, and INT64_MAX is beyond any real file size, so by default it never
    // cuts off an output.
    o->fs = INT64_MAX;
    // Zero would name the first input file, so the unset state is an index that no real input
    // reaches.
    o->map_chapters = INT_MAX;
    o->accurate_seek = 1;
    // An input index of zero is valid, so -1 marks that no sync reference was chosen.
    o->isync = -1;
    o->find_stream_info = 1;
    // In seconds, as the "muxdelay" row states. muxpreload has no line here and starts at zero.
    o->muxdelay = 0.7f;
    // Also in seconds; it bounds the buffering done for -shortest and has no bearing while that
    // option is off.
    o->shortest_buf_duration = 10.0f;
}

// Frees what one field row owns, choosing the method from flags and type. Three cases: "c" has
// OPT_SPECIFIED, so its whole list is released; "f" is a plain string, so its pointer is freed;
// "ss" is a time held by value, so nothing happens. A new type that owns heap memory without being
// a list would need a branch here.
static void free_field_of_row(FileOptions* o, const OptionDefinition* po) {
    // field_offset is an accessor that returns the member's address in this record, not a number.
    // It is filled in by ZV_FIELD; other rows keep a setting's address or a handler in u, so the
    // caller must have checked OPT_FIELD_OFFSET first.
    void* dst = po->u.field_offset(o);
    // This test has to come before the type test. The "c" row is also OPT_TYPE_STRING, but its
    // field is a list; with the order reversed, the start of the list record would be freed as if
    // it were a string pointer.
    if (po->flags & OPT_SPECIFIED) {
        // Rows sharing a field (c/codec, channel_layout/ch_layout) see an
        // already emptied list the second time.
        free_specifier_option_list(static_cast<SpecifierOptionList*>(dst));
    } else if (po->type == OPT_TYPE_STRING) {
        // av_freep takes the address of the pointer, frees the string and sets the pointer to
        // null, and it accepts a null string, so an option that was never given needs no check.
        // The string must come from the av_malloc family.
        av_freep(static_cast<char**>(dst));
    }
}

// Releases everything the record owns in three stages: the fields described by the option table,
// then the members no field row describes, then a final wipe. A heap member added without a row
// needs its own release here. The record ends up all zero, which is not the same as its defaults:
// ss is 0 rather than AV_NOPTS_VALUE, for instance, so init_file_options must run before it is
// used again. A second call on the wiped record finds nothing to free.
void free_file_options(FileOptions* o) {
    // Global rows are skipped because their values belong to the process and outlive any one
    // file's record. Handler rows are skipped because they name no field.
    for (const OptionDefinition* po = zorvan_options; po->name; po++)
        if (po->flags & OPT_FIELD_OFFSET)
            free_field_of_row(o, po);
    // Each entry owns its link_label, so the labels go first; once the array is freed they can no
    // longer be reached. With a count of zero the loop is skipped.
    for (int i = 0; i < o->nb_map_entries; i++)
        av_freep(&o->map_entries[i].link_label);
    av_freep(&o->map_entries);
    // An array of separately allocated pointers, so each element is freed before the array that
    // holds them.
    for (int i = 0; i < o->nb_attachments; i++)
        av_freep(&o->attachments[i]);
    av_freep(&o->attachments);
    // Frees the dictionary with its keys and values and nulls the pointer; a null dictionary, when
    // no stream id was set, is accepted.
    av_dict_free(&o->streamid);
    // The arrays are gone but nb_map_entries and nb_attachments still hold their old counts.
    // Clearing them matters: with a count of 2 left over, another call would index a null array.
    // This also drops the borrowed group pointer and the plain values.
    memset(static_cast<void*>(o), 0, sizeof(*o));
}

}  // namespace zv
