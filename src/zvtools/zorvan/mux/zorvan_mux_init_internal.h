// The steps of output-file opening, shared by the zorvan_mux_init_*.cpp
// files. Main thread only, while the command line is parsed. Every function
// returns 0 or a negative error that it has logged.
#pragma once

#include "zvtools/base/av_handles.h"
#include "zvtools/zorvan/common/zorvan_output.h"
#include "zvtools/zorvan/opt/zorvan_opt.h"

namespace zv {

// ------------------------------------------------------ stream creation

// Creates one output stream of `type` in `of`, fed by `ist` (map or
// automatic selection), by `ofilter` (a complex graph's output) or by
// neither (an attachment). vs may be null; *post (when post is given)
// receives the new stream.
int add_output_stream(OutputFile* of, FileOptions* o, AVMediaType type, InputStream* ist, OutputFilter* ofilter,
                      const ViewSelector* vs, OutputStream** post);

// One -map entry.
int map_manual(OutputFile* of, FileOptions* o, const MapEntry* map);
// Automatic selection, one media type each.
int select_video(OutputFile* of, FileOptions* o);
int select_audio(OutputFile* of, FileOptions* o);
int select_data(OutputFile* of, FileOptions* o);
int select_subtitle(OutputFile* of, FileOptions* o);

// The -attach files, in order.
int add_attachments(OutputFile* of, FileOptions* o);

// ----------------------------------------------------- per-type settings

// keep_pix_fmt and fps_mode receive what the filter binding needs.
int apply_video_settings(OutputFile* of, FileOptions* o, OutputStream* ost, int* keep_pix_fmt, int* fps_mode);
int apply_audio_settings(OutputFile* of, FileOptions* o, OutputStream* ost);
int apply_subtitle_settings(OutputFile* of, FileOptions* o, OutputStream* ost);
// *desc receives the filter description of a video or audio stream
// (av_malloc'ed), or null when the stream has none.
int determine_filter_description(FileOptions* o, AVFormatContext* fc, OutputStream* ost, char** desc);
// Parameters of a stream-copied stream from its input stream; codec_opts
// are the stream's codec options.
int setup_stream_copy(OutputFile* of, OutputStream* ost, AVDictionary** codec_opts);

// -------------------------------------------------------- file-level steps

// Metadata, chapters, stream groups, programs and dispositions: the steps
// below in the order copy_input_metadata, stream groups, programs,
// add_metadata_options, set_dispositions.
int apply_output_metadata(OutputFile* of, FileOptions* o);

// A metadata specifier: "g" global, "s" streams, "c" a chapter, "p" a program.
struct MetadataTarget {
    char type = 'g';
    int index = 0;                // chapter or program
    const char* stream_spec = "";  // for "s": points into the parsed text
};
// Fails with AVERROR(EINVAL) on an unknown type or a stream target not
// followed by ":" or the end.
int parse_metadata_target(void* logctx, const char* spec, MetadataTarget* target);

// -map_metadata entries, chapters (-map_chapters or the first input that
// has any) and the default copies of global and stream metadata.
int copy_input_metadata(OutputFile* of, FileOptions* o);
// -metadata entries, written into oc.
int add_metadata_options(OutputFile* of, FileOptions* o, AVFormatContext* oc);
// Copied dispositions, -disposition, or an automatic default stream per type.
int set_dispositions(OutputFile* of, FileOptions* o);
// The -stream_group entries, then the -program entries, in command-line
// order.
int add_stream_groups(OutputFile* of, FileOptions* o);
int add_programs(OutputFile* of, FileOptions* o);

// ------------------------------------------------- IAMF stream groups

// The part of a -stream_group entry after its first comma (null when there
// is none) for a new audio element or mix presentation group.
int parse_iamf_audio_element(OutputFile* of, AVStreamGroup* stg, const char* part);
int parse_iamf_mix_presentation(OutputFile* of, AVStreamGroup* stg, const char* part);
// Appends the non-default options of obj (and of its children) as
// "key=value:...".
int serialize_group_options(OutputFile* of, void* obj, BPrint* out);
// Appends the type-specific part that re-creates input group `in` in the
// output; elements of a mix presentation name the output groups that carry
// their audio element ids.
int describe_mapped_group(OutputFile* of, const AVStreamGroup* in, BPrint* out);
// The encoder and muxing sync queues of a file whose streams all exist.
int setup_sync_queues(OutputFile* of, int64_t buf_size_us, int shortest);

// --------------------------------------------- seams of later stages
// Each fails with "... is not available yet" until its stage exists.

// Creates a stream in `of` for every unlabeled, unbound output of the
// complex filter graphs, adding each output's media type to *auto_disable
// (a bit per AVMediaType).
int map_unlabeled_graph_outputs(OutputFile* of, FileOptions* o, unsigned* auto_disable);
// The unbound complex-graph output labelled `label`, or null; *graph_index
// and *type describe it.
OutputFilter* find_graph_output_by_label(const char* label, int* graph_index, AVMediaType* type);
// Creates the encoder of an encoded stream: codec context, scheduler node,
// Encoder record, "/<encoder>" in the log name.
int create_stream_encoder(OutputFile* of, OutputStream* ost, const AVCodec* codec);
// Parameters handed to the filter side for an encoded video or audio stream.
struct EncoderFilterBinding {
    OutputFilter* ofilter;  // feeding complex-graph output, or null (simple graph)
    char* filter_desc;      // borrowed
    AVRational enc_tb;      // -enc_time_base: 0/0, -1/0 demux, -2/0 filter, or a ratio
    int fps_mode;
    int keep_pix_fmt;
    int autoscale;
    int threads_given;
    const ViewSelector* vs;
};
int bind_encoder_to_filter(OutputFile* of, FileOptions* o, OutputStream* ost, const EncoderFilterBinding& b);
// Hands an -apad value to the output filter of an audio stream.
int output_filter_set_apad(OutputFilter* ofilter, const char* apad);
// Parses -force_key_frames for the encoded video streams of the file.
int parse_forced_keyframes(OutputFile* of, FileOptions* o);

}  // namespace zv
