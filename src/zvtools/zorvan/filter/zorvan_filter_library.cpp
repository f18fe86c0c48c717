// The transcoder reaches libavfilter through the dynamic loader, opened the
// first time a filter graph, a filter listing or the filter options need
// it. A stream copy never does, and loading libavfilter with all it pulls
// in (libswscale, libswresample, and the renderers, fonts and GPU loaders
// behind its filters) is about a fifth of the run time of a short remux.
//
// The functions below carry the library's own names and signatures, so
// the filter code calls them as it would call the library; each forwards
// to the library's function, all of them looked up together on the first
// call. The program does not link libavfilter, so these are the only
// definitions it has; a test program that links the library as well finds
// these first and still ends up in the library's own functions, since the
// lookup goes to the library's handle.
#include <cstdlib>
#include <iterator>

#include "zvtools/cmdline/optional_libs.h"

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/macros.h>
}

// Return type, name, parameters, arguments of every libavfilter function
// the transcoder calls.
#define ZV_FILTER_FUNCTIONS(X)                                                                                     \
    X(int, av_buffersink_get_ch_layout, (const AVFilterContext* ctx, AVChannelLayout* layout), (ctx, layout))     \
    X(enum AVColorRange, av_buffersink_get_color_range, (const AVFilterContext* ctx), (ctx))                     \
    X(enum AVColorSpace, av_buffersink_get_colorspace, (const AVFilterContext* ctx), (ctx))                      \
    X(int, av_buffersink_get_format, (const AVFilterContext* ctx), (ctx))                                        \
    X(int, av_buffersink_get_frame_flags, (AVFilterContext* ctx, AVFrame* frame, int flags), (ctx, frame, flags)) \
    X(AVRational, av_buffersink_get_frame_rate, (const AVFilterContext* ctx), (ctx))                             \
    X(int, av_buffersink_get_h, (const AVFilterContext* ctx), (ctx))                                             \
    X(AVRational, av_buffersink_get_sample_aspect_ratio, (const AVFilterContext* ctx), (ctx))                    \
    X(int, av_buffersink_get_sample_rate, (const AVFilterContext* ctx), (ctx))                                   \
    X(AVRational, av_buffersink_get_time_base, (const AVFilterContext* ctx), (ctx))                              \
    X(int, av_buffersink_get_w, (const AVFilterContext* ctx), (ctx))                                             \
    X(int, av_buffersrc_add_frame, (AVFilterContext* ctx, AVFrame* frame), (ctx, frame))                         \
    X(int, av_buffersrc_add_frame_flags, (AVFilterContext* ctx, AVFrame* frame, int flags), (ctx, frame, flags)) \
    X(int, av_buffersrc_close, (AVFilterContext* ctx, int64_t pts, unsigned flags), (ctx, pts, flags))           \
    X(unsigned, av_buffersrc_get_nb_failed_requests, (AVFilterContext* ctx), (ctx))                              \
    X(int, av_buffersrc_get_status, (AVFilterContext* ctx), (ctx))                                               \
    X(AVBufferSrcParameters*, av_buffersrc_parameters_alloc, (void), ())                                          \
    X(int, av_buffersrc_parameters_set, (AVFilterContext* ctx, AVBufferSrcParameters* par), (ctx, par))          \
    X(unsigned, avfilter_filter_pad_count, (const AVFilter* filter, int is_output), (filter, is_output))         \
    X(const AVFilter*, avfilter_get_by_name, (const char* name), (name))                                         \
    X(const AVClass*, avfilter_get_class, (void), ())                                                             \
    X(AVFilterGraph*, avfilter_graph_alloc, (void), ())                                                           \
    X(AVFilterContext*, avfilter_graph_alloc_filter, (AVFilterGraph* graph, const AVFilter* filter, const char* name), \
      (graph, filter, name))                                                                                      \
    X(int, avfilter_graph_config, (AVFilterGraph* graph, void* log_ctx), (graph, log_ctx))                       \
    X(int, avfilter_graph_create_filter,                                                                          \
      (AVFilterContext** ctx, const AVFilter* filter, const char* name, const char* args, void* opaque,          \
       AVFilterGraph* graph),                                                                                     \
      (ctx, filter, name, args, opaque, graph))                                                                   \
    X(void, avfilter_graph_free, (AVFilterGraph** graph), (graph))                                               \
    X(int, avfilter_graph_queue_command,                                                                          \
      (AVFilterGraph* graph, const char* target, const char* cmd, const char* arg, int flags, double ts),        \
      (graph, target, cmd, arg, flags, ts))                                                                       \
    X(int, avfilter_graph_request_oldest, (AVFilterGraph* graph), (graph))                                       \
    X(int, avfilter_graph_segment_apply,                                                                          \
      (AVFilterGraphSegment* seg, int flags, AVFilterInOut** inputs, AVFilterInOut** outputs),                   \
      (seg, flags, inputs, outputs))                                                                              \
    X(int, avfilter_graph_segment_create_filters, (AVFilterGraphSegment* seg, int flags), (seg, flags))          \
    X(void, avfilter_graph_segment_free, (AVFilterGraphSegment** seg), (seg))                                    \
    X(int, avfilter_graph_segment_parse,                                                                          \
      (AVFilterGraph* graph, const char* text, int flags, AVFilterGraphSegment** seg), (graph, text, flags, seg)) \
    X(int, avfilter_graph_send_command,                                                                           \
      (AVFilterGraph* graph, const char* target, const char* cmd, const char* arg, char* res, int res_len,       \
       int flags),                                                                                                \
      (graph, target, cmd, arg, res, res_len, flags))                                                             \
    X(void, avfilter_graph_set_auto_convert, (AVFilterGraph* graph, unsigned flags), (graph, flags))             \
    X(int, avfilter_init_str, (AVFilterContext* ctx, const char* args), (ctx, args))                             \
    X(void, avfilter_inout_free, (AVFilterInOut** inout), (inout))                                               \
    X(int, avfilter_link, (AVFilterContext* src, unsigned srcpad, AVFilterContext* dst, unsigned dstpad),        \
      (src, srcpad, dst, dstpad))                                                                                 \
    X(const char*, avfilter_pad_get_name, (const AVFilterPad* pads, int pad_idx), (pads, pad_idx))               \
    X(enum AVMediaType, avfilter_pad_get_type, (const AVFilterPad* pads, int pad_idx), (pads, pad_idx))

namespace {

struct FilterFunctions {
#define ZV_FIELD_OF(ret, name, params, args) decltype(&::name) name = nullptr;
    ZV_FILTER_FUNCTIONS(ZV_FIELD_OF)
#undef ZV_FIELD_OF
};

FilterFunctions load() {
    FilterFunctions fns;
    const zv::LibrarySymbol symbols[] = {
#define ZV_SYMBOL_OF(ret, name, params, args) zv::library_symbol(#name, &fns.name),
        ZV_FILTER_FUNCTIONS(ZV_SYMBOL_OF)
#undef ZV_SYMBOL_OF
    };
    // Without the library nothing that filters can go on; this is what the
    // program did when the loader could not find it at start.
    if (!zv::open_optional_library("libavfilter.so." AV_STRINGIFY(LIBAVFILTER_VERSION_MAJOR), symbols,
                                   std::size(symbols)))
        exit(1);
    return fns;
}

const FilterFunctions& functions() {
    static const FilterFunctions fns = load();
    return fns;
}

}  // namespace

extern "C" {
#define ZV_FORWARD(ret, name, params, args) \
    ret name params { return functions().name args; }
ZV_FILTER_FUNCTIONS(ZV_FORWARD)
#undef ZV_FORWARD
}
