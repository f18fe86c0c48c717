// What the prober prints for each kind of object: format, programs, stream
// groups, streams, chapters and the informational sections. Everything goes
// through the Writer; nothing here writes text itself. Main thread only.
#pragma once

extern "C" {
#include <libavutil/iamf.h>
}

#include "zvtools/vesklar/vesklar_input.h"
#include "zvtools/vesklar/writers/vesklar_sections.h"
#include "zvtools/vesklar/writers/vesklar_writer.h"

namespace zv {

// Which kinds of content the selection asks for: a flag is raised when its
// section, or any section below it, has keys selected or is fully shown.
struct RequestedContent {
    bool chapters = false;
    bool error = false;
    bool format = false;
    bool frames = false;
    bool library_versions = false;
    bool packets = false;
    bool pixel_formats = false;
    bool pixel_format_flags = false;
    bool pixel_format_components = false;
    bool program_version = false;
    bool programs = false;
    bool stream_group_disposition = false;
    bool stream_groups = false;
    bool stream_group_components = false;
    bool streams = false;
    bool stream_disposition = false;
    bool chapter_tags = false;
    bool format_tags = false;
    bool frame_tags = false;
    bool program_tags = false;
    bool stream_group_tags = false;
    bool stream_tags = false;
    bool packet_tags = false;
};

RequestedContent compute_requested_content(const SectionSelectionSet& selection);

// Everything the content printers read besides the object they print.
struct ShowContext {
    Writer* w = nullptr;
    RequestedContent want;
    const StreamBookkeeping* book = nullptr;  // per-stream selection and counters
    bool bitexact = false;                    // leave out long names and profile names
    bool show_data = false;                   // hex dumps of extradata
};

// Container kinds of print_stream: which sections a stream is printed in.
enum StreamContainerKind {
    STREAM_IN_STREAMS = 0,
    STREAM_IN_PROGRAM = 1,
    STREAM_IN_STREAM_GROUP = 2,
};

// Each returns 0 or the first error (tags validation in fail mode).
int print_programs(const ShowContext& ctx, ProbedInput& input);
int print_stream_groups(const ShowContext& ctx, ProbedInput& input);
int print_streams(const ShowContext& ctx, ProbedInput& input);
int print_stream(const ShowContext& ctx, AVFormatContext* fmt, int index, ProbedStream& ps, int container_kind);
int print_chapters(const ShowContext& ctx, ProbedInput& input);
int print_format(const ShowContext& ctx, ProbedInput& input);

// Helpers shared by the printers.
void print_private_data(Writer* w, void* obj);  // the AV_OPT_FLAG_EXPORT options of obj
void print_disposition(Writer* w, int disposition, int section_id);
// Colour description keys, shared by streams and frames (which print them
// in different orders). Unspecified or unnamed values print as optional.
// The fields are taken by reference and read as integers, because they may
// hold values their enumeration does not list.
void print_color_range(Writer* w, const AVColorRange& field);
void print_color_space(Writer* w, const AVColorSpace& field);
void print_color_primaries(Writer* w, const AVColorPrimaries& field);
void print_color_trc(Writer* w, const AVColorTransferCharacteristic& field);
void print_chroma_location(Writer* w, const AVChromaLocation& field);

// Stream groups (vesklar_show_groups.cpp).
int print_stream_group(const ShowContext& ctx, ProbedInput& input, const AVStreamGroup* group);
// An IAMF parameter definition in section_id, its subblocks in the list
// section below it.
void print_iamf_param_definition(Writer* w, const char* name, const AVIAMFParamDefinition* param,
                                 int section_id);

// One side-data element of a packet or of a stream's codec parameters, in
// section_id (packet_side_data or stream_side_data); opens the section, the
// caller closes it.
void print_packet_side_data(Writer* w, const AVCodecParameters* par, const AVPacketSideData* sd,
                            int section_id);

// The side data of a decoded frame: frame_side_data_list with one
// frame_side_data element per entry.
void print_frame_side_data(Writer* w, const AVFrame* frame, const AVStream* st);

// Informational sections directly under root.
void print_program_version(Writer* w);
void print_library_versions(Writer* w);
void print_pixel_formats(const ShowContext& ctx);
void print_error(Writer* w, int err);

}  // namespace zv
