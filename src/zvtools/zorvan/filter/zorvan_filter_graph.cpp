// Filter graph creation: parsing a description to find its open pads,
// creating the graph records and registering them with the scheduler;
// commands and freeing.
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include "zvtools/cmdline/cmdutils.h"
#include "zvtools/zorvan/common/zorvan_output.h"
#include "zvtools/zorvan/common/zorvan_state.h"
#include "zvtools/zorvan/common/zorvan_support.h"
#include "zvtools/zorvan/filter/zorvan_filter_internal.h"
#include "zvtools/zorvan/sched/zorvan_sched.h"

namespace zv {

namespace {

// Turns a textual filter description into a FilterGraph record with one input or output record per
// open pad, and registers it with the scheduler. Both creation functions run alloc_graph, put the
// record in an owning list, then call register_graph, which parses the text to learn the pads.
// Since a record is listed before it is registered, a later failure leaves it there for
// fg_free_all to release. Commands reach a running graph as frames whose buffer owns the command's
// strings, which fg_read_command lends out again.
const char* graph_item_name(void* obj) { return static_cast<FilterGraph*>(obj)->log_name; }
const char* ofilter_item_name(void* obj) { return static_cast<OutputFilter*>(obj)->log_name; }
const char* ifilter_item_name(void* obj) {
    auto* ifp = static_cast<InputFilter*>(obj);
    return ifp->name ? ifp->name : "input";
}

const AVClass graph_class =
    make_log_class({.name = "FilterGraph", .item_name = graph_item_name, .category = AV_CLASS_CATEGORY_FILTER});
// parent_offset lets av_log follow the graph pointer and print the owning graph's name as well, so
// graph must hold a valid FilterGraph before anything is logged on a pad record.
const AVClass ofilter_class = make_log_class({.name = "OutputFilter",
                                              .item_name = ofilter_item_name,
                                              .parent_offset = offsetof(OutputFilter, graph),
                                              .category = AV_CLASS_CATEGORY_FILTER});
const AVClass ifilter_class = make_log_class({.name = "InputFilter",
                                              .item_name = ifilter_item_name,
                                              .parent_offset = offsetof(InputFilter, graph),
                                              .category = AV_CLASS_CATEGORY_FILTER});
ZV_LOG_CONTEXT(FilterGraph);
ZV_LOG_CONTEXT(InputFilter);
ZV_LOG_CONTEXT(OutputFilter);

// Owns the graphs made by fg_create_simple. They carry index -1 and do not appear in
// transcoder.filtergraphs, so fg_free_all has to walk both lists.
std::vector<FilterGraph*> simple_graphs;  // main thread only

// ------------------------------------------------------------ parsing

int load_option_file(void* logctx, AVFilterContext* filter, const char* key, const char* path) {
    // The option's type decides how the file is read: binary options take the raw bytes, all
    // others take the contents as text and let av_opt_set parse it.
    const AVOption* o = av_opt_find(filter, key, nullptr, 0, AV_OPT_SEARCH_CHILDREN);
    if (!o)
        return AVERROR_OPTION_NOT_FOUND;
    int ret;
    if (o->type == AV_OPT_TYPE_BINARY) {
        AVIOContext* io = nullptr;
        ret = avio_open2(&io, path, AVIO_FLAG_READ, &interrupt_callback, nullptr);
        if (ret < 0) {
            av_log(logctx, AV_LOG_ERROR, "Cannot open file '%s': %s\n", path, err_str(ret).c_str());
            return ret;
        }
        int64_t size = avio_size(io);
        // The read and the option setter below both take an int length, so larger sizes are
        // refused. A negative size means the length could not be determined.
        if (size < 0 || size >= INT_MAX) {
            av_log(logctx, AV_LOG_ERROR, "Cannot obtain size of file %s\n", path);
            avio_closep(&io);
            return AVERROR(EIO);
        }
        // An empty file still asks for one byte, so a null result can only mean that memory ran
        // out.
        uint8_t* data = static_cast<uint8_t*>(av_malloc(size ? size : 1));
        if (!data) {
            avio_closep(&io);
            return AVERROR(ENOMEM);
        }
        int got = avio_read(io, data, static_cast<int>(size));
        avio_closep(&io);
        // A short read counts as failure too: 60 bytes out of 100 gives EIO, while a negative
        // result is passed on as it is.
        if (got != size) {
            av_log(logctx, AV_LOG_ERROR, "Error reading file %s\n", path);
            av_free(data);
            return got < 0 ? got : AVERROR(EIO);
        }
        // av_opt_set_bin makes its own copy, so the buffer is freed whether or not the call
        // succeeded.
        ret = av_opt_set_bin(filter, key, data, static_cast<int>(size), AV_OPT_SEARCH_CHILDREN);
        av_free(data);
        return ret;
    }
    char* text = read_file_to_string(path);
    if (!text)
        return AVERROR(EIO);
    ret = av_opt_set(filter, key, text, AV_OPT_SEARCH_CHILDREN);
    av_free(text);
    return ret;
}

// Sets a parsed filter's options one by one and stops at the first failure. The filter must
// already be created but not yet initialised.
int apply_filter_options(void* logctx, AVFilterParams* p) {
    AVFilterContext* filter = p->filter;
    const AVDictionaryEntry* e = nullptr;
    while ((e = av_dict_iterate(p->opts, e))) {
        int ret = av_opt_set(filter, e->key, e->value, AV_OPT_SEARCH_CHILDREN);
        // The key is tried literally first; only an unknown key with a leading slash is read from
        // a file. For example, "/text" with value "a.txt" sets option "text" to the contents of
        // a.txt.
        if (ret == AVERROR_OPTION_NOT_FOUND && e->key[0] == '/') {
            ret = load_option_file(logctx, filter, e->key + 1, e->value);
            if (ret < 0) {
                av_log(logctx, AV_LOG_ERROR, "Error loading value for option '%s' from file '%s'\n", e->key + 1,
                       e->value);
                return ret;
            }
            continue;
        }
        if (ret < 0) {
            av_log(logctx, AV_LOG_ERROR, "Error applying option '%s' to filter '%s': %s\n", e->key,
                   filter->filter->name, err_str(ret).c_str());
            return ret;
        }
    }
    // The entries are used up here; if they stayed, avfilter_graph_segment_apply would process
    // them a second time.
    av_dict_free(&p->opts);
    return 0;
}

}  // namespace

// Works through the segment API in separate steps because the device and the options have to be
// set after a filter is created and before it is initialised. The first error in ret skips the
// remaining steps but not the final cleanup.
int graph_parse(AVFilterGraph* graph, const char* description, AVFilterInOut** inputs, AVFilterInOut** outputs,
                AVBufferRef* hw_device) {
    AVFilterGraphSegment* seg = nullptr;
    int ret = avfilter_graph_segment_parse(graph, description, 0, &seg);
    if (ret >= 0)
        ret = avfilter_graph_segment_create_filters(seg, 0);
    // Testing ret first also protects seg, which is still null when parsing failed.
    for (size_t c = 0; ret >= 0 && c < seg->nb_chains; c++) {
        AVFilterChain* chain = seg->chains[c];
        for (size_t f = 0; ret >= 0 && f < chain->nb_filters; f++) {
            AVFilterParams* p = chain->filters[f];
            if (!p->filter)
                continue;
            // Each filter gets a reference of its own, released along with the filter, so the
            // caller keeps its hw_device reference.
            if (hw_device && (p->filter->filter->flags & AVFILTER_FLAG_HWDEVICE)) {
                p->filter->hw_device_ctx = av_buffer_ref(hw_device);
                if (!p->filter->hw_device_ctx)
                    ret = AVERROR(ENOMEM);
            }
            if (ret >= 0)
                ret = apply_filter_options(graph, p);
        }
    }
    // This initialises the filters and makes the links; the pads left unconnected come back in the
    // two lists.
    if (ret >= 0)
        ret = avfilter_graph_segment_apply(seg, 0, inputs, outputs);
    // Frees only the parsed description. The created filters belong to graph and outlive it.
    avfilter_graph_segment_free(&seg);
    return ret;
}

char* describe_pad(const AVFilterInOut* io, bool is_output) {
    const AVFilterContext* ctx = io->filter_ctx;
    unsigned nb = is_output ? ctx->nb_outputs : ctx->nb_inputs;
    // For example, a filter "overlay" with two inputs gives just "overlay", while a "scale" with
    // the single pad "default" gives "scale:default".
    if (nb > 1)
        return av_strdup(ctx->filter->name);
    const AVFilterPad* pads = is_output ? ctx->output_pads : ctx->input_pads;
    return av_asprintf("%s:%s", ctx->filter->name, avfilter_pad_get_name(pads, io->pad_idx));
}

namespace {

// ------------------------------------------------------------ records

bool has_source_or_apad(const AVFilterGraph* graph) {
    for (unsigned i = 0; i < graph->nb_filters; i++) {
        const AVFilter* f = graph->filters[i]->filter;
        // No declared input pads normally marks a source. Filters with dynamic inputs may also
        // declare none and receive them at initialisation, so they are excluded.
        if ((!avfilter_filter_pad_count(f, 0) && !(f->flags & AVFILTER_FLAG_DYNAMIC_INPUTS)) ||
            !strcmp(f->name, "apad"))
            return true;
    }
    return false;
}

// Grows the array by one pointer and stores item at the end. On failure the list and its count are
// unchanged and item still belongs to the caller. The array may move, but the records it points to
// do not.
template <class T>
bool append(T*** list, int* count, T* item) {
    auto** grown = static_cast<T**>(av_realloc_array(*list, *count + 1, sizeof(**list)));
    if (!grown)
        return false;
    *list = grown;
    grown[(*count)++] = item;
    return true;
}

// Once append succeeds the graph owns the record, so later errors simply return and leave the
// half-filled record to fg_free.
int add_input(FilterGraph* fg, const AVFilterInOut* io) {
    auto* ifp = static_cast<InputFilter*>(av_mallocz(sizeof(InputFilter)));
    if (!ifp || !append(&fg->inputs, &fg->nb_inputs, ifp)) {
        av_free(ifp);
        return AVERROR(ENOMEM);
    }
    ifp->av_class = &ifilter_class;
    ifp->graph = fg;
    // append has already raised the count, so the first input gets 1 - 1 = 0.
    ifp->index = fg->nb_inputs - 1;
    ifp->format = -1;
    ifp->color_space = AVCOL_SPC_UNSPECIFIED;
    ifp->color_range = AVCOL_RANGE_UNSPECIFIED;
    // Zero would be a valid trim position, so "no start" and "no limit" need these special values.
    ifp->options.trim_begin_us = AV_NOPTS_VALUE;
    ifp->options.trim_length_us = INT64_MAX;
    ifp->name = describe_pad(io, false);
    ifp->link_label = io->name ? av_strdup(io->name) : nullptr;
    ifp->type = avfilter_pad_get_type(io->filter_ctx->input_pads, io->pad_idx);
    ifp->frame = av_frame_alloc();
    // Holds frame pointers, not frames, and grows beyond the initial 8 entries as needed.
    ifp->pending_frames = av_fifo_alloc2(8, sizeof(AVFrame*), AV_FIFO_FLAG_AUTO_GROW);
    // An unlabelled pad is legal, so a null link_label is an error only when there was a label to
    // copy.
    if (!ifp->name || (io->name && !ifp->link_label) || !ifp->frame || !ifp->pending_frames)
        return AVERROR(ENOMEM);
    if (ifp->type != AVMEDIA_TYPE_VIDEO && ifp->type != AVMEDIA_TYPE_AUDIO) {
        av_log(fg, AV_LOG_FATAL, "Only video and audio filters supported currently.\n");
        return AVERROR(ENOSYS);
    }
    return 0;
}

int add_output(FilterGraph* fg, const AVFilterInOut* io) {
    void* mem = av_mallocz(sizeof(OutputFilter));
    // OutputFilter needs its constructor run, but the memory comes from av_mallocz so that
    // av_freep can release it. free_output therefore calls the destructor by hand.
    OutputFilter* ofp = mem ? new (mem) OutputFilter() : nullptr;
    if (!ofp || !append(&fg->outputs, &fg->nb_outputs, ofp)) {
        av_free(mem);
        return AVERROR(ENOMEM);
    }
    ofp->av_class = &ofilter_class;
    ofp->graph = fg;
    ofp->owner = fg;
    ofp->index = fg->nb_outputs - 1;
    ofp->type = avfilter_pad_get_type(io->filter_ctx->output_pads, io->pad_idx);
    ofp->format = -1;
    ofp->color_space = AVCOL_SPC_UNSPECIFIED;
    ofp->color_range = AVCOL_RANGE_UNSPECIFIED;
    ofp->trim_begin_us = AV_NOPTS_VALUE;
    ofp->trim_length_us = INT64_MAX;
    ofp->enc_sched_index = -1;
    ofp->dup_warn_level = 1000;
    const char* letter = av_get_media_type_string(ofp->type);
    // The first output of a graph, if video, is named "vo0"; a second one carrying audio is "ao1".
    snprintf(ofp->log_name, sizeof(ofp->log_name), "%co%d", letter ? letter[0] : '?', ofp->index);
    ofp->name = describe_pad(io, true);
    ofp->link_label = io->name ? av_strdup(io->name) : nullptr;
    if (!ofp->name || (io->name && !ofp->link_label))
        return AVERROR(ENOMEM);
    return 0;
}

// Parses the description in a throw-away graph and makes one record per
// open pad.
int create_pads(FilterGraph* fg) {
    FilterGraphPtr graph(avfilter_graph_alloc());
    if (!graph)
        return AVERROR(ENOMEM);
    // One thread is enough, as no frame ever passes through this graph.
    graph->nb_threads = 1;
    AVFilterInOut* inputs = nullptr;
    AVFilterInOut* outputs = nullptr;
    int ret = graph_parse(graph.get(), fg->description, &inputs, &outputs, nullptr);
    if (ret >= 0) {
        // Has to be worked out now, because the filters disappear with the temporary graph when
        // this function returns.
        fg->has_source_or_apad = has_source_or_apad(graph.get());
        // The order of the open-pad list fixes each record's index. add_input and add_output copy
        // what they need, since the pads refer to filters of the temporary graph.
        for (AVFilterInOut* io = inputs; ret >= 0 && io; io = io->next)
            ret = add_input(fg, io);
        for (AVFilterInOut* io = outputs; ret >= 0 && io; io = io->next)
            ret = add_output(fg, io);
    }
    avfilter_inout_free(&inputs);
    avfilter_inout_free(&outputs);
    return ret;
}

// Hands the record to the caller before the allocations that can still fail, so on error the
// caller must call fg_free, which accepts both a null and a half-built graph.
int alloc_graph(FilterGraph** pfg, const char* description, Scheduler* sch, int index) {
    auto* fg = static_cast<FilterGraph*>(av_mallocz(sizeof(FilterGraph)));
    if (!fg)
        return AVERROR(ENOMEM);
    *pfg = fg;
    fg->av_class = &graph_class;
    fg->index = index;
    fg->scheduler = sch;
    // Stays -1 until register_graph stores the index given by the scheduler.
    fg->sched_index = -1;
    snprintf(fg->log_name, sizeof(fg->log_name), "fc#%d", index);
    fg->no_auto_conversion = !transcoder.settings.auto_conversion_filters;
    fg->description = av_strdup(description);
    fg->command_frame = av_frame_alloc();
    fg->spare_frame = av_frame_alloc();
    if (!fg->description || !fg->command_frame || !fg->spare_frame)
        return AVERROR(ENOMEM);
    return 0;
}

// The pads must be created first, because the scheduler is told how many inputs and outputs the
// graph has.
int register_graph(FilterGraph* fg) {
    int ret = create_pads(fg);
    if (ret < 0)
        return ret;
    if (!fg->nb_outputs) {
        av_log(fg, AV_LOG_FATAL, "A filtergraph has zero outputs, this is not supported\n");
        return AVERROR(ENOSYS);
    }
    ret = fg->scheduler->add_filtergraph(fg->nb_inputs, fg->nb_outputs, filter_graph_worker, fg);
    if (ret < 0)
        return ret;
    // A non-negative result is the graph's scheduler index, which fg_send_command later uses to
    // address it.
    fg->sched_index = ret;
    return 0;
}

// Also handles a record that add_input left incomplete: fields never set are null from av_mallocz.
void free_input(InputFilter** pifp) {
    InputFilter* ifp = *pifp;
    if (!ifp)
        return;
    if (ifp->pending_frames) {
        AVFrame* f;
        // The queue owns the frames it points to, and freeing the queue alone would leak them.
        while (av_fifo_read(ifp->pending_frames, &f, 1) >= 0)
            av_frame_free(&f);
        av_fifo_freep2(&ifp->pending_frames);
    }
    av_frame_free(&ifp->frame);
    av_frame_free(&ifp->canvas_frame);
    av_frame_free(&ifp->options.fallback_params);
    av_freep(&ifp->options.name);
    av_buffer_unref(&ifp->hw_frames_ctx);
    av_channel_layout_uninit(&ifp->ch_layout);
    av_freep(&ifp->name);
    av_freep(&ifp->link_label);
    av_freep(pifp);
}

void free_output(OutputFilter** pofp) {
    OutputFilter* ofp = *pofp;
    if (!ofp)
        return;
    av_frame_free(&ofp->previous_frame);
    av_channel_layout_uninit(&ofp->ch_layout);
    av_dict_free(&ofp->sws_options);
    av_dict_free(&ofp->swr_options);
    av_freep(&ofp->name);
    av_freep(&ofp->link_label);
    av_freep(&ofp->output_name);
    av_freep(&ofp->apad);
    // Must come after the fields above are released and before the memory goes, as the members no
    // longer exist once the destructor has run.
    ofp->~OutputFilter();
    av_freep(pofp);
}

}  // namespace

int fg_create(const char* description, Scheduler* sch) {
    FilterGraph* fg = nullptr;
    // The current count is the position append will use, so index matches the place in
    // transcoder.filtergraphs: with two graphs present, the new one gets index 2 and the log name
    // "fc#2".
    int ret = alloc_graph(&fg, description, sch, transcoder.nb_filtergraphs);
    // A record that failed allocation is never listed, so freeing it here cannot leave a stale
    // pointer in the list.
    if (ret < 0 || !append(&transcoder.filtergraphs, &transcoder.nb_filtergraphs, fg)) {
        fg_free(&fg);
        return ret < 0 ? ret : AVERROR(ENOMEM);
    }
    return register_graph(fg);
}

// Makes a graph with exactly one input and one output and binds it to the two streams. After the
// graph is in simple_graphs, errors return without freeing it.
int fg_create_simple(InputStream* ist, OutputStream* ost, const char* description, Scheduler* sch,
                     int enc_sched_index, const OutputFilterSettings* opts) {
    FilterGraph* fg = nullptr;
    int ret = alloc_graph(&fg, description, sch, -1);
    if (ret >= 0) {
        // push_back reports lack of memory by throwing, which is turned into an error code here.
        // The vector is then unchanged, so fg_free below is the only release.
        try {
            simple_graphs.push_back(fg);
        } catch (...) {
            ret = AVERROR(ENOMEM);
        }
    }
    if (ret < 0) {
        fg_free(&fg);
        return ret;
    }
    fg->simple_graph = 1;
    const char* letter = av_get_media_type_string(ost->type);
    // Replaces the "fc#-1" set by alloc_graph before register_graph can log anything: a video
    // stream with the name "#0:1" gives "vf#0:1".
    snprintf(fg->log_name, sizeof(fg->log_name), "%cf%s", letter ? letter[0] : '?', opts->name ? opts->name : "");
    if ((ret = register_graph(fg)) < 0)
        return ret;
    if (fg->nb_inputs != 1 || fg->nb_outputs != 1) {
        av_log(fg, AV_LOG_ERROR,
               "Simple filtergraph '%s' was expected to have exactly 1 input and 1 output. However, it had %d "
               "input(s) and %d output(s). Please adjust, or use a complex filtergraph (-filter_complex) instead.\n",
               description, fg->nb_inputs, fg->nb_outputs);
        return AVERROR(EINVAL);
    }
    OutputFilter* ofp = fg->outputs[0];
    if (ofp->type != ost->type) {
        av_log(fg, AV_LOG_ERROR, "Filtergraph has a %s output, cannot connect it to %s output stream\n",
               av_get_media_type_string(ofp->type), av_get_media_type_string(ost->type));
        return AVERROR(EINVAL);
    }
    // The stream only borrows this record; it remains owned by the graph and goes away in fg_free.
    ost->filter = ofp;
    ret = ifilter_bind_input_stream(fg->inputs[0], ist, &opts->view);
    if (ret >= 0)
        ret = ofilter_bind_output_stream(ofp, ost, enc_sched_index, opts);
    if (ret >= 0 && opts->threads_text && !(fg->threads_text = av_strdup(opts->threads_text)))
        ret = AVERROR(ENOMEM);
    return ret;
}

namespace {

// Payload of a command frame. It owns its three strings, and free_command releases everything when
// the last reference to the buffer is dropped.
struct FilterCommand {
    char* target;
    char* command;
    char* arg;
    double time;
    int all_filters;
};

void free_command(void*, uint8_t* data) {
    auto* cmd = reinterpret_cast<FilterCommand*>(data);
    av_free(cmd->target);
    av_free(cmd->command);
    av_free(cmd->arg);
    av_free(cmd);
}

}  // namespace

// Reports no result: if memory runs out or the scheduler refuses the frame, the command is dropped
// silently.
void fg_send_command(FilterGraph* fg, double time, const char* target, const char* command, const char* arg,
                     int all_filters) {
    auto* cmd = static_cast<FilterCommand*>(av_mallocz(sizeof(FilterCommand)));
    if (!cmd)
        return;
    cmd->target = av_strdup(target);
    cmd->command = av_strdup(command);
    cmd->arg = av_strdup(arg);
    cmd->time = time;
    cmd->all_filters = all_filters;
    AVFrame* frame = fg->command_frame;
    // command_frame is reused for every command, so whatever an earlier call left in it is
    // released first.
    av_frame_unref(frame);
    frame->buf[0] = av_buffer_create(reinterpret_cast<uint8_t*>(cmd), sizeof(*cmd), free_command, nullptr, 0);
    // A failed av_strdup is only noticed here, once it is known who owns cmd. Without a buffer it
    // is freed directly; with one, av_frame_unref does it through free_command. Doing both would
    // free it twice.
    if (!cmd->target || !cmd->command || !cmd->arg || !frame->buf[0]) {
        if (!frame->buf[0])
            free_command(nullptr, reinterpret_cast<uint8_t*>(cmd));
        av_frame_unref(frame);
        return;
    }
    frame->data[0] = frame->buf[0]->data;
    // This tag is how fg_read_command tells a command from other frames.
    frame->opaque = reinterpret_cast<void*>(FRAME_OPAQUE_SEND_COMMAND);
    if (fg->scheduler->filter_command(fg->sched_index, frame) < 0)
        av_frame_unref(frame);
}

bool fg_read_command(const AVFrame* frame, const char** target, const char** command, const char** arg,
                     double* time, int* all_filters) {
    if (reinterpret_cast<intptr_t>(frame->opaque) != FRAME_OPAQUE_SEND_COMMAND || !frame->buf[0])
        return false;
    // The strings handed out are not copies; they stay valid only while the frame's buffer is
    // referenced.
    const auto* cmd = reinterpret_cast<const FilterCommand*>(frame->buf[0]->data);
    *target = cmd->target;
    *command = cmd->command;
    *arg = cmd->arg;
    *time = cmd->time;
    *all_filters = cmd->all_filters;
    return true;
}

// Frees the pad records, then the arrays holding them, then the graph, and sets the caller's
// pointer to null. It does not remove the graph from either list; fg_free_all does that.
void fg_free(FilterGraph** pfg) {
    FilterGraph* fg = *pfg;
    if (!fg)
        return;
    for (int i = 0; i < fg->nb_inputs; i++)
        free_input(&fg->inputs[i]);
    av_freep(&fg->inputs);
    for (int i = 0; i < fg->nb_outputs; i++)
        free_output(&fg->outputs[i]);
    av_freep(&fg->outputs);
    av_freep(&fg->description);
    av_freep(&fg->threads_text);
    av_frame_free(&fg->command_frame);
    av_frame_free(&fg->spare_frame);
    av_freep(pfg);
}

void fg_free_all() {
    for (int i = 0; i < transcoder.nb_filtergraphs; i++)
        fg_free(&transcoder.filtergraphs[i]);
    av_freep(&transcoder.filtergraphs);
    // With the list null and the count zero, a second call finds nothing to free.
    transcoder.nb_filtergraphs = 0;
    for (FilterGraph*& fg : simple_graphs)
        fg_free(&fg);
    simple_graphs.clear();
}

}  // namespace zv
