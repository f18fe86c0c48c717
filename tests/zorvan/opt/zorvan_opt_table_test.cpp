// Checks the transcoder's option table row by row against the documented
// table: names, order, types, flags, argument names, second names and help
// texts, and that every row's destination is sound.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include "zvtools/cmdline/cmdutils.h"
#include "zvtools/zorvan/opt/zorvan_opt.h"

extern "C" {
#include <libavutil/error.h>
}

namespace {

using namespace zv;

// The expected state of one option row, in words. The helpers below turn the flags of the real row
// into the same words, so a mismatch prints as readable text. Rows are filled by position, so the
// order of the members must not change. Only arg_name may be null: the other strings are compared
// with a std::string or against a text that has to be there.
struct ExpectedRow {
    const char* name;
    // One of the words of type_text.
    const char* type;
    // The kinds are joined in the fixed order input, output, decoder, so "output+input" would
    // never match.
    const char* applies;   // "global" or input/output/decoder joined with "+"
    // "stream" needs both OPT_SPECIFIED and OPT_PER_STREAM, "text" only the first. An option such
    // as -t, which takes no specifier at all, has "".
    const char* specifier; // "stream" (stream specifier), "text" (free text) or ""
    // An option can belong to several groups: -s has "video,subtitle". It is empty for options
    // tied to no media type.
    const char* group;     // video/audio/subtitle/data joined with ","
    bool advanced;
    // The two endings of "handler" appear in this order when both apply. Taking an argument is
    // separate from having an argument name: -h has the name "topic" but no "takes argument".
    const char* dest;      // "field", "global" or "handler[, ends program][, takes argument]"
    // Null and "" are different expectations: -seek_timestamp has no name at all, while -re has
    // one that is empty.
    const char* arg_name;  // nullptr: none
    // The aliases must be listed in the order of the option's own alias array.
    const char* other;     // "canonical x" or "aliases a, b"
    const char* help;
};

// Row i here is compared with row i of zorvan_options, so an option that is added, removed or
// moved there needs the same change at the same position here. The terminating entry of the real
// table has no row. Second names appear on both sides: "codec" lists c, acodec, vcodec, scodec and
// dcodec, and each of these five rows says "canonical codec". The link can also run one way, as
// for "fpre", which points to "pre" without being among its aliases.
const ExpectedRow kExpected[] = {
    {"L", "func", "global", "", "", false, "handler, ends program", nullptr, "",
     "show license"},
    {"h", "func", "global", "", "", false, "handler, ends program", "topic", "",
     "show help"},
    {"?", "func", "global", "", "", true, "handler, ends program", "topic", "",
     "show help"},
    {"help", "func", "global", "", "", true, "handler, ends program", "topic", "",
     "show help"},
    {"-help", "func", "global", "", "", true, "handler, ends program", "topic", "",
     "show help"},
    {"version", "func", "global", "", "", false, "handler, ends program", nullptr, "",
     "show version"},
    {"buildconf", "func", "global", "", "", true, "handler, ends program", nullptr, "",
     "show build configuration"},
    {"formats", "func", "global", "", "", true, "handler, ends program", nullptr, "",
     "show available formats"},
    {"muxers", "func", "global", "", "", false, "handler, ends program", nullptr, "",
     "show available muxers"},
    {"demuxers", "func", "global", "", "", false, "handler, ends program", nullptr, "",
     "show available demuxers"},
    {"devices", "func", "global", "", "", false, "handler, ends program", nullptr, "",
     "show available devices"},
    {"codecs", "func", "global", "", "", true, "handler, ends program", nullptr, "",
     "show available codecs"},
    {"decoders", "func", "global", "", "", false, "handler, ends program", nullptr, "",
     "show available decoders"},
    {"encoders", "func", "global", "", "", false, "handler, ends program", nullptr, "",
     "show available encoders"},
    {"bsfs", "func", "global", "", "", true, "handler, ends program", nullptr, "",
     "show available bit stream filters"},
    {"protocols", "func", "global", "", "", true, "handler, ends program", nullptr, "",
     "show available protocols"},
    {"filters", "func", "global", "", "", false, "handler, ends program", nullptr, "",
     "show available filters"},
    {"pix_fmts", "func", "global", "", "", false, "handler, ends program", nullptr, "",
     "show available pixel formats"},
    {"layouts", "func", "global", "", "", false, "handler, ends program", nullptr, "",
     "show standard channel layouts"},
    {"sample_fmts", "func", "global", "", "", false, "handler, ends program", nullptr, "",
     "show available audio sample formats"},
    {"dispositions", "func", "global", "", "", true, "handler, ends program", nullptr, "",
     "show available stream dispositions"},
    {"colors", "func", "global", "", "", true, "handler, ends program", nullptr, "",
     "show available color names"},
    {"loglevel", "func", "global", "", "", true, "handler, takes argument", "loglevel", "",
     "set logging level"},
    {"v", "func", "global", "", "", false, "handler, takes argument", "loglevel", "",
     "set logging level"},
    {"report", "func", "global", "", "", true, "handler", nullptr, "",
     "generate a report"},
    {"max_alloc", "func", "global", "", "", true, "handler, takes argument", "bytes", "",
     "set maximum size of a single allocated block"},
    {"cpuflags", "func", "global", "", "", true, "handler, takes argument", "flags", "",
     "force specific cpu flags"},
    {"cpucount", "func", "global", "", "", true, "handler, takes argument", "count", "",
     "force specific cpu count"},
    {"hide_banner", "bool", "global", "", "", true, "global", "hide_banner", "",
     "do not show program banner"},
    {"f", "string", "input+output", "", "", false, "field", "fmt", "",
     "force container format (auto-detected otherwise)"},
    {"y", "bool", "global", "", "", false, "global", nullptr, "",
     "overwrite output files"},
    {"n", "bool", "global", "", "", false, "global", nullptr, "",
     "never overwrite output files"},
    {"ignore_unknown", "bool", "global", "", "", true, "global", nullptr, "",
     "Ignore unknown stream types"},
    {"copy_unknown", "bool", "global", "", "", true, "global", nullptr, "",
     "Copy unknown stream types"},
    {"recast_media", "bool", "global", "", "", true, "global", nullptr, "",
     "allow recasting stream type in order to force a decoder of different media type"},
    {"c", "string", "input+output+decoder", "stream", "", false, "field", "codec", "canonical codec",
     "select encoder/decoder ('copy' to copy stream without reencoding)"},
    {"codec", "string", "input+output+decoder", "stream", "", true, "field", "codec", "aliases c, acodec, vcodec, scodec, dcodec",
     "alias for -c (select encoder/decoder)"},
    {"pre", "string", "output", "stream", "", true, "field", "preset", "aliases apre, vpre, spre",
     "preset name"},
    {"map", "func", "output", "", "", true, "handler, takes argument", "[-]input_file_id[:stream_specifier][,sync_file_id[:stream_specifier]]", "",
     "set input stream mapping"},
    {"map_metadata", "string", "output", "text", "", true, "field", "outfile[,metadata]:infile[,metadata]", "",
     "set metadata information of outfile from infile"},
    {"map_chapters", "int", "output", "", "", true, "field", "input_file_index", "",
     "set chapters mapping"},
    {"t", "time", "input+output", "", "", false, "field", "duration", "",
     "stop transcoding after specified duration"},
    {"to", "time", "input+output", "", "", false, "field", "time_stop", "",
     "stop transcoding after specified time is reached"},
    {"fs", "int64", "output", "", "", true, "field", "limit_size", "",
     "set the limit file size in bytes"},
    {"ss", "time", "input+output", "", "", false, "field", "time_off", "",
     "start transcoding at specified time"},
    {"sseof", "time", "input", "", "", true, "field", "time_off", "",
     "set the start time offset relative to EOF"},
    {"seek_timestamp", "int", "input", "", "", true, "field", nullptr, "",
     "enable/disable seeking by timestamp with -ss"},
    {"accurate_seek", "bool", "input", "", "", true, "field", nullptr, "",
     "enable/disable accurate seeking with -ss"},
    {"isync", "int", "input", "", "", true, "field", "sync ref", "",
     "Indicate the input index for sync reference"},
    {"itsoffset", "time", "input", "", "", true, "field", "time_off", "",
     "set the input ts offset"},
    {"itsscale", "double", "input", "stream", "", true, "field", "scale", "",
     "set the input ts scale"},
    {"timestamp", "func", "output", "", "", true, "handler, takes argument", "time", "",
     "set the recording timestamp ('now' to set the current time)"},
    {"metadata", "string", "output", "text", "", false, "field", "key=value", "",
     "add metadata"},
    {"program", "string", "output", "text", "", true, "field", "title=string:st=number...", "",
     "add program with specified streams"},
    {"stream_group", "string", "output", "text", "", true, "field", "id=number:st=number...", "",
     "add stream group with specified streams and group type-specific arguments"},
    {"dframes", "func", "output", "", "", true, "handler, takes argument", "number", "canonical frames",
     "set the number of data frames to output"},
    {"benchmark", "bool", "global", "", "", true, "global", nullptr, "",
     "add timings for benchmarking"},
    {"benchmark_all", "bool", "global", "", "", true, "global", nullptr, "",
     "add timings for each task"},
    {"progress", "func", "global", "", "", true, "handler, takes argument", "url", "",
     "write program-readable progress information"},
    {"stdin", "bool", "global", "", "", true, "global", nullptr, "",
     "enable or disable interaction on standard input"},
    {"timelimit", "func", "global", "", "", true, "handler, takes argument", "limit", "",
     "set max runtime in seconds in CPU user time"},
    {"dump", "bool", "global", "", "", true, "global", nullptr, "",
     "dump each input packet"},
    {"hex", "bool", "global", "", "", true, "global", nullptr, "",
     "when dumping packets, also dump the payload"},
    {"re", "bool", "input", "", "", true, "field", "", "",
     "read input at native frame rate; equivalent to -readrate 1"},
    {"readrate", "float", "input", "", "", true, "field", "speed", "",
     "read input at specified rate"},
    {"readrate_initial_burst", "double", "input", "", "", true, "field", "seconds", "",
     "The initial amount of input to burst read before imposing any readrate"},
    {"target", "func", "output", "", "", true, "handler, takes argument", "type", "",
     "specify target file type (\"vcd\", \"svcd\", \"dvd\", \"dv\" or \"dv50\" with optional prefixes \"pal-\", \"ntsc-\" or \"film-\")"},
    {"frame_drop_threshold", "float", "global", "", "", true, "global", "", "",
     "frame drop threshold"},
    {"copyts", "bool", "global", "", "", true, "global", nullptr, "",
     "copy timestamps"},
    {"start_at_zero", "bool", "global", "", "", true, "global", nullptr, "",
     "shift input timestamps to start at 0 when using copyts"},
    {"copytb", "int", "global", "", "", true, "global", "mode", "",
     "copy input stream time base when stream copying"},
    {"shortest", "bool", "output", "", "", true, "field", nullptr, "",
     "finish encoding within shortest input"},
    {"shortest_buf_duration", "float", "output", "", "", true, "field", nullptr, "",
     "maximum buffering duration (in seconds) for the -shortest option"},
    {"bitexact", "bool", "input+output", "", "", true, "field", nullptr, "",
     "bitexact mode"},
    {"dts_delta_threshold", "float", "global", "", "", true, "global", "threshold", "",
     "timestamp discontinuity delta threshold"},
    {"dts_error_threshold", "float", "global", "", "", true, "global", "threshold", "",
     "timestamp error delta threshold"},
    {"xerror", "bool", "global", "", "", true, "global", "error", "",
     "exit on error"},
    {"abort_on", "func", "global", "", "", true, "handler, takes argument", "flags", "",
     "abort on the specified condition flags"},
    {"copyinkf", "bool", "output", "stream", "", true, "field", nullptr, "",
     "copy initial non-keyframes"},
    {"copypriorss", "int", "output", "stream", "", true, "field", nullptr, "",
     "copy or discard frames before start time"},
    {"frames", "int64", "output", "stream", "", true, "field", "number", "aliases aframes, vframes, dframes",
     "set the number of frames to output"},
    {"tag", "string", "input+output", "stream", "", true, "field", "fourcc/tag", "aliases atag, vtag, stag",
     "force codec tag/fourcc"},
    {"q", "double", "output", "stream", "", true, "field", "q", "canonical qscale",
     "use fixed quality scale (VBR)"},
    {"qscale", "func", "output", "", "", true, "handler, takes argument", "q", "aliases q",
     "use fixed quality scale (VBR)"},
    {"profile", "func", "output", "", "", true, "handler, takes argument", "profile", "",
     "set profile"},
    {"filter", "string", "output", "stream", "", false, "field", "filter_graph", "aliases af, vf",
     "apply specified filters to audio/video"},
    {"filter_threads", "func", "global", "", "", true, "handler, takes argument", nullptr, "",
     "number of non-complex filter threads"},
    {"filter_script", "string", "output", "stream", "", true, "field", "filename", "",
     "deprecated, use -/filter"},
    {"reinit_filter", "int", "input", "stream", "", true, "field", "", "",
     "reinit filtergraph on input parameter changes"},
    {"filter_complex", "func", "global", "", "", true, "handler, takes argument", "graph_description", "",
     "create a complex filtergraph"},
    {"filter_complex_threads", "int", "global", "", "", true, "global", nullptr, "",
     "number of threads for -filter_complex"},
    {"lavfi", "func", "global", "", "", true, "handler, takes argument", "graph_description", "",
     "create a complex filtergraph"},
    {"filter_complex_script", "func", "global", "", "", true, "handler, takes argument", "filename", "",
     "deprecated, use -/filter_complex instead"},
    {"auto_conversion_filters", "bool", "global", "", "", true, "global", nullptr, "",
     "enable automatic conversion filters globally"},
    {"stats", "bool", "global", "", "", false, "global", nullptr, "",
     "print progress report during encoding"},
    {"stats_period", "func", "global", "", "", true, "handler, takes argument", "time", "",
     "set the period at which zorvan updates stats and -progress output"},
    {"attach", "func", "output", "", "", true, "handler, takes argument", "filename", "",
     "add an attachment to the output file"},
    {"dump_attachment", "string", "input", "text", "", true, "field", "filename", "",
     "extract an attachment into a file"},
    {"stream_loop", "int", "input", "", "", true, "field", "loop count", "",
     "set number of times input stream shall be looped"},
    {"debug_ts", "bool", "global", "", "", true, "global", nullptr, "",
     "print timestamp debugging info"},
    {"max_error_rate", "float", "global", "", "", true, "global", "maximum error rate", "",
     "ratio of decoding errors (0.0: no errors, 1.0: 100% errors) above which zorvan returns an error instead of success."},
    {"discard", "string", "input", "stream", "", true, "field", "", "",
     "discard"},
    {"disposition", "string", "output", "stream", "", true, "field", "", "",
     "disposition"},
    {"thread_queue_size", "int", "input+output", "", "", true, "field", nullptr, "",
     "set the maximum number of queued packets from the demuxer"},
    {"find_stream_info", "bool", "input", "", "", true, "field", nullptr, "",
     "read and decode the streams to fill missing information with heuristics"},
    {"bits_per_raw_sample", "int", "output", "stream", "", true, "field", "number", "",
     "set the number of bits per raw sample"},
    {"stats_enc_pre", "string", "output", "stream", "", true, "field", nullptr, "",
     "write encoding stats before encoding"},
    {"stats_enc_post", "string", "output", "stream", "", true, "field", nullptr, "",
     "write encoding stats after encoding"},
    {"stats_mux_pre", "string", "output", "stream", "", true, "field", nullptr, "",
     "write packets stats before muxing"},
    {"stats_enc_pre_fmt", "string", "output", "stream", "", true, "field", nullptr, "",
     "format of the stats written with -stats_enc_pre"},
    {"stats_enc_post_fmt", "string", "output", "stream", "", true, "field", nullptr, "",
     "format of the stats written with -stats_enc_post"},
    {"stats_mux_pre_fmt", "string", "output", "stream", "", true, "field", nullptr, "",
     "format of the stats written with -stats_mux_pre"},
    {"vframes", "func", "output", "", "video", true, "handler, takes argument", "number", "canonical frames",
     "set the number of video frames to output"},
    {"r", "string", "input+output", "stream", "video", false, "field", "rate", "",
     "override input framerate/convert to given output framerate (Hz value, fraction or abbreviation)"},
    {"fpsmax", "string", "output", "stream", "video", true, "field", "rate", "",
     "set max frame rate (Hz value, fraction or abbreviation)"},
    {"s", "string", "input+output", "stream", "video,subtitle", false, "field", "size", "",
     "set frame size (WxH or abbreviation)"},
    {"aspect", "string", "output", "stream", "video", false, "field", "aspect", "",
     "set aspect ratio (4:3, 16:9 or 1.3333, 1.7777)"},
    {"pix_fmt", "string", "input+output", "stream", "video", true, "field", "format", "",
     "set pixel format"},
    {"display_rotation", "double", "input", "stream", "video", true, "field", "angle", "",
     "set pure counter-clockwise rotation in degrees for stream(s)"},
    {"display_hflip", "bool", "input", "stream", "video", true, "field", nullptr, "",
     "set display horizontal flip for stream(s) (overrides any display rotation if it is not set)"},
    {"display_vflip", "bool", "input", "stream", "video", true, "field", nullptr, "",
     "set display vertical flip for stream(s) (overrides any display rotation if it is not set)"},
    {"vn", "bool", "input+output", "", "video", false, "field", nullptr, "",
     "disable video"},
    {"rc_override", "string", "output", "stream", "video", true, "field", "override", "",
     "rate control override for specific intervals"},
    {"vcodec", "func", "input+output", "", "video", false, "handler, takes argument", "codec", "canonical codec",
     "alias for -c:v (select encoder/decoder for video streams)"},
    {"timecode", "func", "output", "", "video", true, "handler, takes argument", "hh:mm:ss[:;.]ff", "",
     "set initial TimeCode value."},
    {"pass", "int", "output", "stream", "video", true, "field", "n", "",
     "select the pass number (1 to 3)"},
    {"passlogfile", "string", "output", "stream", "video", true, "field", "prefix", "",
     "select two pass log file name prefix"},
    {"vstats", "func", "global", "", "video", true, "handler", nullptr, "",
     "dump video coding statistics to file"},
    {"vstats_file", "func", "global", "", "video", true, "handler, takes argument", "file", "",
     "dump video coding statistics to file"},
    {"vstats_version", "int", "global", "", "video", true, "global", nullptr, "",
     "Version of the vstats format to use."},
    {"vf", "func", "output", "", "video", false, "handler, takes argument", "filter_graph", "canonical filter",
     "alias for -filter:v (apply filters to video streams)"},
    {"intra_matrix", "string", "output", "stream", "video", true, "field", "matrix", "",
     "specify intra matrix coeffs"},
    {"inter_matrix", "string", "output", "stream", "video", true, "field", "matrix", "",
     "specify inter matrix coeffs"},
    {"chroma_intra_matrix", "string", "output", "stream", "video", true, "field", "matrix", "",
     "specify intra matrix coeffs"},
    {"vtag", "func", "input+output", "", "video", true, "handler, takes argument", "fourcc/tag", "canonical tag",
     "force video tag/fourcc"},
    {"fps_mode", "string", "output", "stream", "video", true, "field", nullptr, "",
     "set framerate mode for matching video streams; overrides vsync"},
    {"force_fps", "bool", "output", "stream", "video", true, "field", nullptr, "",
     "force the selected framerate, disable the best supported framerate selection"},
    {"streamid", "func", "output", "", "video", true, "handler, takes argument", "streamIndex:value", "",
     "set the value of an outfile streamid"},
    {"force_key_frames", "string", "output", "stream", "video", true, "field", "timestamps", "",
     "force key frames at specified timestamps"},
    {"b", "func", "output", "", "video", false, "handler, takes argument", "bitrate", "",
     "video bitrate (please use -b:v)"},
    {"hwaccel", "string", "input", "stream", "video", true, "field", "hwaccel name", "",
     "use HW accelerated decoding"},
    {"hwaccel_device", "string", "input", "stream", "video", true, "field", "devicename", "",
     "select a device for HW acceleration"},
    {"hwaccel_output_format", "string", "input", "stream", "video", true, "field", "format", "",
     "select output format used with HW accelerated decoding"},
    {"hwaccels", "func", "global", "", "", true, "handler, ends program", nullptr, "",
     "show available HW acceleration methods"},
    {"autorotate", "bool", "input", "stream", "video", true, "field", nullptr, "",
     "automatically insert correct rotate filters"},
    {"autoscale", "bool", "output", "stream", "video", true, "field", nullptr, "",
     "automatically insert a scale filter at the end of the filter graph"},
    {"apply_cropping", "string", "input", "stream", "video", true, "field", nullptr, "",
     "select the cropping to apply"},
    {"fix_sub_duration_heartbeat", "bool", "output", "stream", "video", true, "field", nullptr, "",
     "set this video output stream to be a heartbeat stream for fix_sub_duration, according to which subtitles should be split at random access points"},
    {"aframes", "func", "output", "", "audio", true, "handler, takes argument", "number", "canonical frames",
     "set the number of audio frames to output"},
    {"aq", "func", "output", "", "audio", false, "handler, takes argument", "quality", "",
     "set audio quality (codec-specific)"},
    {"ar", "int", "input+output", "stream", "audio", false, "field", "rate", "",
     "set audio sampling rate (in Hz)"},
    {"ac", "int", "input+output", "stream", "audio", false, "field", "channels", "",
     "set number of audio channels"},
    {"an", "bool", "input+output", "", "audio", false, "field", nullptr, "",
     "disable audio"},
    {"acodec", "func", "input+output", "", "audio", false, "handler, takes argument", "codec", "canonical codec",
     "alias for -c:a (select encoder/decoder for audio streams)"},
    {"ab", "func", "output", "", "audio", false, "handler, takes argument", "bitrate", "",
     "alias for -b:a (select bitrate for audio streams)"},
    {"apad", "string", "output", "stream", "audio", true, "field", "", "",
     "audio pad"},
    {"atag", "func", "output", "", "audio", true, "handler, takes argument", "fourcc/tag", "canonical tag",
     "force audio tag/fourcc"},
    {"sample_fmt", "string", "input+output", "stream", "audio", true, "field", "format", "",
     "set sample format"},
    {"channel_layout", "string", "input+output", "stream", "audio", true, "field", "layout", "aliases ch_layout",
     "set channel layout"},
    {"ch_layout", "string", "input+output", "stream", "audio", true, "field", "layout", "canonical channel_layout",
     "set channel layout"},
    {"af", "func", "output", "", "audio", false, "handler, takes argument", "filter_graph", "canonical filter",
     "alias for -filter:a (apply filters to audio streams)"},
    {"guess_layout_max", "int", "input", "stream", "audio", true, "field", nullptr, "",
     "set the maximum number of channels to try to guess the channel layout"},
    {"sn", "bool", "input+output", "", "subtitle", false, "field", nullptr, "",
     "disable subtitle"},
    {"scodec", "func", "input+output", "", "subtitle", false, "handler, takes argument", "codec", "canonical codec",
     "alias for -c:s (select encoder/decoder for subtitle streams)"},
    {"stag", "func", "output", "", "subtitle", true, "handler, takes argument", "fourcc/tag", "canonical tag",
     "force subtitle tag/fourcc"},
    {"fix_sub_duration", "bool", "input", "stream", "subtitle", true, "field", nullptr, "",
     "fix subtitles duration"},
    {"canvas_size", "string", "input", "stream", "subtitle", true, "field", "size", "",
     "set canvas size (WxH or abbreviation)"},
    {"muxdelay", "float", "output", "", "", true, "field", "seconds", "",
     "set the maximum demux-decode delay"},
    {"muxpreload", "float", "output", "", "", true, "field", "seconds", "",
     "set the initial demux-decode delay"},
    {"sdp_file", "func", "global", "", "", true, "handler, takes argument", "file", "",
     "specify a file in which to print sdp information"},
    {"time_base", "string", "output", "stream", "", true, "field", "ratio", "",
     "set the desired time base hint for output stream (1:24, 1:48000 or 0.04166, 2.0833e-5)"},
    {"enc_time_base", "string", "output", "stream", "", true, "field", "ratio", "",
     "set the desired time base for the encoder (1:24, 1:48000 or 0.04166, 2.0833e-5). two special values are defined - 0 = use frame rate (video) or sample rate (audio),-1 = match source time base"},
    {"bsf", "string", "input+output", "stream", "", true, "field", "bitstream_filters", "",
     "A comma-separated list of bitstream filters"},
    {"apre", "func", "output", "", "audio", true, "handler, takes argument", "preset", "canonical pre",
     "set the audio options to the indicated preset"},
    {"vpre", "func", "output", "", "video", true, "handler, takes argument", "preset", "canonical pre",
     "set the video options to the indicated preset"},
    {"spre", "func", "output", "", "subtitle", true, "handler, takes argument", "preset", "canonical pre",
     "set the subtitle options to the indicated preset"},
    {"fpre", "func", "output", "", "", true, "handler, takes argument", "filename", "canonical pre",
     "set options from indicated preset file"},
    {"max_muxing_queue_size", "int", "output", "stream", "", true, "field", "packets", "",
     "maximum number of packets that can be buffered while waiting for all streams to initialize"},
    {"muxing_queue_data_threshold", "int", "output", "stream", "", true, "field", "bytes", "",
     "set the threshold after which max_muxing_queue_size is taken into account"},
    {"dcodec", "func", "input+output", "", "data", true, "handler, takes argument", "codec", "canonical codec",
     "alias for -c:d (select encoder/decoder for data streams)"},
    {"dn", "bool", "input+output", "", "data", false, "field", nullptr, "",
     "disable data"},
    {"init_hw_device", "func", "global", "", "", true, "handler, takes argument", "args", "",
     "initialise hardware device"},
    {"filter_hw_device", "func", "global", "", "", true, "handler, takes argument", "device", "",
     "set hardware device used when filtering"},
    {"adrift_threshold", "func", "global", "", "", true, "handler, takes argument", "threshold", "",
     "deprecated, does nothing"},
    {"top", "int", "input+output", "stream", "video", true, "field", "", "",
     "deprecated, use the setfield video filter"},
    {"qphist", "func", "global", "", "video", true, "handler", nullptr, "",
     "deprecated, does nothing"},
    {"vsync", "func", "global", "", "", true, "handler, takes argument", "", "",
     "set video sync method globally; deprecated, use -fps_mode"},
};

// Gives the word for an option type. A value outside the list becomes "?", which no expected row
// uses as its type, so an unknown type shows up as a mismatch instead of a read past the array.
std::string type_text(int type) {
    // The position of each word must equal the numeric value of its OPT_TYPE constant. A type
    // inserted in the middle of the constants would shift the words after it and fail many rows at
    // once.
    static const char* const names[] = {"func", "bool", "string", "int", "int64", "float", "double", "time"};
    // The bound 8 is the number of words above and has to grow with them.
    return type >= 0 && type < 8 ? names[type] : "?";
}

// Lists the words whose bit is set, in the order of the pairs and not of the bit values, so the
// text does not depend on how the constants are numbered. Bits without a pair are left out
// silently, and no match at all gives an empty string. For the row "s" with the group pairs, video
// is added first, audio is skipped, then the separator and subtitle follow: "video,subtitle".
std::string join_flags(int flags, std::initializer_list<std::pair<int, const char*>> bits, const char* sep) {
    std::string out;
    for (const auto& [bit, word] : bits) {
        // This tests for any common bit, so each pair should hold a single flag; a mask of several
        // would match on one of them.
        if (!(flags & bit))
            continue;
        // An empty result means no word has been written yet, so the separator goes only between
        // words, never at the start or the end.
        if (!out.empty())
            out += sep;
        out += word;
    }
    return out;
}

// Names the places where an option may be given. OPT_PER_FILE decides first, and the three kinds
// are looked at only when it is set.
std::string applies_text(const OptionDefinition& po) {
    // A row with a file kind but without OPT_PER_FILE also reads as "global" here.
    // UsesOnlyKnownFlagCombinations catches that case.
    if (!(po.flags & OPT_PER_FILE))
        return "global";
    // For -codec all three bits are set, which gives "input+output+decoder"; for -ss the result is
    // "input+output". A per-file row without any kind would give "", which no expected row has.
    return join_flags(po.flags, {{OPT_FOR_INPUT, "input"}, {OPT_FOR_OUTPUT, "output"}, {OPT_FOR_DECODER, "decoder"}},
                      "+");
}

// Tells what may follow the colon after the option name: a stream specifier as in -c:v, free text
// as in -metadata, or nothing.
std::string specifier_kind(const OptionDefinition& po) {
    // OPT_PER_STREAM has no effect on the text unless OPT_SPECIFIED is set too; the flag
    // combination test checks that the two go together.
    if (!(po.flags & OPT_SPECIFIED))
        return "";
    // The & binds tighter than the ?:, so the whole flag test is the condition.
    return po.flags & OPT_PER_STREAM ? "stream" : "text";
}

// Names the media groups of an option, or gives "" when it has none. This is separate from the
// stream specifier: -vn is in the video group but takes no specifier, while -c takes one and is in
// no group.
std::string group_text(const OptionDefinition& po) {
    return join_flags(po.flags,
                      {{OPT_FOR_VIDEO, "video"}, {OPT_FOR_AUDIO, "audio"}, {OPT_FOR_SUBTITLE, "subtitle"},
                       {OPT_FOR_DATA, "data"}},
                      ",");
}

// Describes where the value goes, in the order field, global variable, handler. The order matters
// because the first two are settled without looking at the handler flags.
std::string dest_text(const OptionDefinition& po) {
    // This flag is tested before the type, so a handler row that carried it by mistake would read
    // "field" and fail against its expected "handler" text.
    if (po.flags & OPT_FIELD_OFFSET)
        return "field";
    // What is neither a field nor a handler writes straight to a variable, as -y and -stats do.
    if (po.type != OPT_TYPE_FUNC)
        return "global";
    // A handler with neither flag stays plain "handler", as for -report and -vstats.
    std::string out = "handler";
    // Ending the program comes before taking an argument, the order the expected strings must
    // follow.
    if (po.flags & OPT_EXIT_AFTER)
        out += ", ends program";
    if (po.flags & OPT_FUNC_TAKES_ARG)
        out += ", takes argument";
    return out;
}

// Describes the link between an option and its other names. The flags say which kind of name is
// present, so each is tested before the name is read; without a flag neither may be touched.
std::string other_text(const OptionDefinition& po) {
    // The canonical name is tried first, so a row with both flags would show only that one. The
    // flag combination test rejects such rows.
    if (po.flags & OPT_HAS_CANONICAL)
        return std::string("canonical ") + po.u1.canonical_name;
    if (po.flags & OPT_HAS_ALIASES) {
        std::string out = "aliases ";
        // The alias array has no count and ends with a null pointer. Comparing the pointer with
        // the start of the array leaves the separator out before the first name: for "frames" the
        // text grows from "aliases aframes" to "aliases aframes, vframes" and then "aliases
        // aframes, vframes, dframes".
        for (const char* const* a = po.u1.alias_names; *a; a++)
            out += std::string(a == po.u1.alias_names ? "" : ", ") + *a;
        return out;
    }
    return "";
}

// Compares three lengths before any name: the expected rows, kZorvanOptionCount, and the rows
// found by walking to the terminator. The tests below rely on all three being equal, since they
// index both tables with the same number.
TEST(ZorvanOptTable, HasEveryRowInOrder) {
    // A fatal check, because the name loop would otherwise read past the shorter table.
    ASSERT_EQ(std::size(kExpected), static_cast<size_t>(kZorvanOptionCount));
    int n = 0;
    // The table ends with a row whose name is null. The loop has no other bound, so a missing
    // terminator would send it past the end.
    while (zorvan_options[n].name)
        n++;
    // Catches a terminator that sits too early, which would hide the rows behind it from code that
    // walks the table by name.
    ASSERT_EQ(n, kZorvanOptionCount);
    // Reports each misplaced row. One inserted option shifts the rest, so the first failing row is
    // the one to look at. Rows are counted from 1 in the message.
    for (int i = 0; i < n; i++)
        EXPECT_STREQ(zorvan_options[i].name, kExpected[i].name) << "row " << i + 1;
}

// Checks each property of a row on its own, so one wrong flag fails only the columns it affects.
// It does not compare the names; that is left to HasEveryRowInOrder, whose failure should be
// looked at first because shifted rows fail here as well.
TEST(ZorvanOptTable, RowsMatchTheirDescription) {
    // The index is also used for kExpected without a check of its size in this test.
    for (int i = 0; i < kZorvanOptionCount; i++) {
        const OptionDefinition& po = zorvan_options[i];
        const ExpectedRow& want = kExpected[i];
        // The trace lives until the end of the iteration and is attached to each failure in it, so
        // the checks below need no message of their own.
        SCOPED_TRACE(std::string("row ") + std::to_string(i + 1) + " -" + want.name);
        // The helper returns a std::string, so this and the similar lines compare the characters
        // and not two pointers.
        EXPECT_EQ(type_text(po.type), want.type);
        EXPECT_EQ(applies_text(po), want.applies);
        EXPECT_EQ(specifier_kind(po), want.specifier);
        EXPECT_EQ(group_text(po), want.group);
        // The masked value is the bit itself and not 1, so it is turned into a bool before the
        // comparison.
        EXPECT_EQ((po.flags & OPT_ADVANCED) != 0, want.advanced);
        EXPECT_EQ(dest_text(po), want.dest);
        EXPECT_EQ(other_text(po), want.other);
        // Both sides are C strings here, which EXPECT_EQ would compare by address.
        EXPECT_STREQ(po.help, want.help);
        // This tests the pointer and not the text. A row with "" takes the first branch and
        // demands an empty but present name; a row with null demands that the table has none.
        if (want.arg_name)
            EXPECT_STREQ(po.arg_name, want.arg_name);
        else
            EXPECT_EQ(po.arg_name, nullptr);
    }
}

// Checks rules between flags that the row texts can hide, such as a file kind on a row that reads
// as "global". It uses only the real table, so it also holds for a new row before its expected
// text is written correctly.
TEST(ZorvanOptTable, UsesOnlyKnownFlagCombinations) {
    // The bits that say where a per-file option applies; at least one of them must accompany
    // OPT_PER_FILE.
    constexpr int kFileKinds = OPT_FOR_INPUT | OPT_FOR_OUTPUT | OPT_FOR_DECODER;
    for (int i = 0; i < kZorvanOptionCount; i++) {
        const OptionDefinition& po = zorvan_options[i];
        // The checks below do not stop the loop, so all broken rows are reported in one run, each
        // with its name.
        SCOPED_TRACE(po.name);
        // Applicability without OPT_PER_FILE (or the reverse) would be ignored.
        EXPECT_EQ((po.flags & OPT_PER_FILE) != 0, (po.flags & kFileKinds) != 0);
        // A per-stream option has to accept a specifier. The reverse is allowed: -metadata and
        // -map_metadata take free text without being per stream.
        EXPECT_FALSE((po.flags & OPT_PER_STREAM) && !(po.flags & OPT_SPECIFIED));
        // An option is either the main name with aliases or a second name that points to one, not
        // both, so a lookup of the canonical name never has to follow a chain.
        EXPECT_FALSE((po.flags & OPT_HAS_ALIASES) && (po.flags & OPT_HAS_CANONICAL));
        // Per-file values live in FileOptions, global ones outside it.
        if (po.type != OPT_TYPE_FUNC) {
            // For rows that store a value, both flags must be set or both clear. Handlers are left
            // out because they may be per file, as -map is, without writing to a field by
            // themselves.
            EXPECT_EQ((po.flags & OPT_FIELD_OFFSET) != 0, (po.flags & OPT_PER_FILE) != 0);
        }
    }
    check_option_table(zorvan_options);  // stops the program on a broken table
}

// Follows each second name to its main row. A typing error in a canonical name would otherwise go
// unnoticed by the table walk, as the name is only text inside the row.
TEST(ZorvanOptTable, CanonicalNamesNameRows) {
    for (int i = 0; i < kZorvanOptionCount; i++) {
        const OptionDefinition& po = zorvan_options[i];
        if (!(po.flags & OPT_HAS_CANONICAL))
            continue;
        // A failed search is seen from a null name in the returned definition, not from a null
        // pointer, so the result can be read directly.
        const OptionDefinition* canonical = find_option_definition(zorvan_options, po.u1.canonical_name);
        // Stops at the first unknown name, as there would be no string to compare afterwards. The
        // message adds the row that holds the wrong name.
        ASSERT_NE(canonical->name, nullptr) << po.name;
        // Makes sure the search returned the row with exactly this name and not another one it
        // accepts for it.
        EXPECT_STREQ(canonical->name, po.u1.canonical_name);
    }
}

// Every field row addresses a distinct member inside FileOptions, except
// the two documented pairs that share one; global rows name a variable.
TEST(ZorvanOptTable, DestinationsAreSound) {
    // A real object is needed only for its address and size; no value is read from it or written
    // to it.
    FileOptions o;
    // Addresses are compared as bytes, so that adding sizeof counts bytes and not whole objects.
    auto* base = reinterpret_cast<unsigned char*>(&o);
    // Kept across the whole loop, so two rows that share a member are found however far apart they
    // stand.
    std::set<void*> seen;
    // These are the later rows of the two pairs: "c" comes before "codec" and "channel_layout"
    // before "ch_layout". Swapping a pair in the table means naming the other row here, even
    // though the sharing itself stays the same.
    std::set<std::string> shared_second = {"codec", "ch_layout"};
    for (int i = 0; i < kZorvanOptionCount; i++) {
        const OptionDefinition& po = zorvan_options[i];
        SCOPED_TRACE(po.name);
        if (po.flags & OPT_FIELD_OFFSET) {
            // The row holds a function that turns the address of an object into the address of one
            // member, so the check works for any member type.
            void* p = po.u.field_offset(&o);
            auto* b = static_cast<unsigned char*>(p);
            // The end is excluded, since the byte at base + sizeof(o) is already outside. Only the
            // start of the member is checked, not its length.
            EXPECT_TRUE(b >= base && b < base + sizeof(o));
            // The second part of the insert result is false when the address was already in the
            // set.
            bool fresh = seen.insert(p).second;
            // Works in both directions. For "c" the address is new and the name is not listed, so
            // true meets true. For "codec" the address is known and the name is listed, so false
            // meets false. An unplanned sharing fails, and so does a listed row that no longer
            // shares.
            EXPECT_EQ(fresh, !shared_second.count(po.name));
        } else if (po.type == OPT_TYPE_FUNC) {
            // The row is only checked for having a handler; calling it would run the option, and
            // some handlers end the program.
            EXPECT_NE(po.u.func_arg, nullptr);
        } else {
            // What remains are global rows, which need a variable to write to.
            EXPECT_NE(po.u.target, nullptr);
        }
    }
}

// Reads the groups through their GROUP constants, so an array whose order no longer fits the
// constants fails here. The name, separator and flags of one group must stay together, because
// they describe the same kind of file.
TEST(ZorvanOptTable, GroupDefinitions) {
    EXPECT_STREQ(zorvan_groups[GROUP_OUTFILE].name, "output url");
    // An output has no introducing option: it is given as a bare url, while inputs and decoders
    // are opened by -i and -dec.
    EXPECT_EQ(zorvan_groups[GROUP_OUTFILE].separator, nullptr);
    EXPECT_EQ(zorvan_groups[GROUP_OUTFILE].flags, OPT_FOR_OUTPUT);
    EXPECT_STREQ(zorvan_groups[GROUP_INFILE].name, "input url");
    // The separator is stored without its dash.
    EXPECT_STREQ(zorvan_groups[GROUP_INFILE].separator, "i");
    // Compared for equality and not as a mask, so a group that also accepted another file kind
    // would fail.
    EXPECT_EQ(zorvan_groups[GROUP_INFILE].flags, OPT_FOR_INPUT);
    EXPECT_STREQ(zorvan_groups[GROUP_DECODER].name, "loopback decoder");
    EXPECT_STREQ(zorvan_groups[GROUP_DECODER].separator, "dec");
    EXPECT_EQ(zorvan_groups[GROUP_DECODER].flags, OPT_FOR_DECODER);
}

// The split takes "-no<row>" as the negated bool row without asking the
// libraries first; that gives the same result only while no codec, format,
// scaler or resampler option has such a name.
TEST(ZorvanOptTable, NoLibraryOptionIsNamedLikeANegatedBoolRow) {
    // Counts the names that were really tried, so that the loop cannot pass by finding nothing to
    // check.
    int bool_rows = 0;
    // Walks to the null name instead of using the row count, so a new bool row is covered without
    // any change here.
    for (const OptionDefinition* po = zorvan_options; po->name; po++) {
        // Only bool options have a negated form; other types are skipped.
        if (po->type != OPT_TYPE_BOOL)
            continue;
        bool_rows++;
        // The prefix is put straight before the name: "stdin" gives "nostdin" and "autorotate"
        // gives "noautorotate". Short rows give short names, "y" becoming "noy", so they are tried
        // as well.
        const std::string negated = std::string("no") + po->name;
        // Only the not-found code passes. A library that knew the name but refused the value "1"
        // would return another error, and that has to fail too, because the name would be taken.
        EXPECT_EQ(route_library_option(nullptr, negated.c_str(), "1"), AVERROR_OPTION_NOT_FOUND) << negated;
        // Cleared after each name, so that an option accepted by mistake does not stay in the
        // library dictionaries for the next name or for a later test.
        free_library_dictionaries();
    }
    // A lower limit and not the exact number, so that bool rows can come and go. The expected
    // table has 34 of them; at least 21 must be seen.
    EXPECT_GT(bool_rows, 20);
}

}  // namespace
