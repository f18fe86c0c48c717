// What the files of the filter stage share among themselves.
#pragma once

#include <vector>

#include "zvtools/zorvan/filter/zorvan_filter.h"

namespace zv {

// Parses description into graph: creates its filters (giving those that
// want one a reference to hw_device, which may be null), applies the
// options written in the description (a key starting with "/" reads the
// value from a file) and links them. The open pads come back in *inputs
// and *outputs. 0 or a negative error (logged).
int graph_parse(AVFilterGraph* graph, const char* description, AVFilterInOut** inputs, AVFilterInOut** outputs,
                AVBufferRef* hw_device);

// The pad description of a filter's pad: the filter's name when it has two
// or more pads of that direction, else "name:pad". av_malloc'ed.
char* describe_pad(const AVFilterInOut* io, bool is_output);

// Binding an input pad to an input stream (with a view selection, may be
// null). 0 or a negative error (logged).
int ifilter_bind_input_stream(InputFilter* ifp, InputStream* ist, const ViewSelector* vs);

// The command a command frame carries; false for any other frame.
bool fg_read_command(const AVFrame* frame, const char** target, const char** command, const char** arg,
                     double* time, int* all_filters);

// The per-thread state of a running graph.
struct FilterGraphRunState {
    AVFilterGraph* graph = nullptr;
    AVFrame* frame = nullptr;
    int wanted_input = 0;
    std::vector<char> input_ended;
};

// Builds the filter-library graph from the inputs' current parameters and
// feeds the frames that waited for it. 0 or a negative error.
int configure_graph(FilterGraph* fg, FilterGraphRunState* st);
// True when every input knows its format.
bool all_inputs_known(const FilterGraph* fg);

// Sub2video: frame is a subtitle, a heartbeat or null (end of stream);
// buffer_only queues it until the graph exists.
int send_sub2video(InputFilter* ifp, AVFrame* frame, bool buffer_only);

// Output timing: processes one frame taken from the sink of ofp (null at
// end of stream) and delivers it. 0 or a negative error.
int process_output_frame(FilterGraph* fg, OutputFilter* ofp, AVFrame* frame);
// Closes the output (end of stream): a parameter-only frame first when the
// graph never produced anything, then the end. 0 or a negative error.
int close_output(FilterGraph* fg, OutputFilter* ofp);
// Chooses the output time base on the first frame; 0 or AVERROR(EINVAL).
int choose_output_time_base(OutputFilter* ofp, const AVFrame* frame);

}  // namespace zv
