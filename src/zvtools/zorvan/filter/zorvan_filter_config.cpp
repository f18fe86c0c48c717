// Configuring a filter graph: the real filter-library graph is built from
// the parameters of the frames each input receives, with buffer sources,
// trimming, cropping and rotation in front, and format constraints,
// scaling, padding and trimming before the buffer sinks.
#include <cmath>
#include <cstring>
#include <string>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/avstring.h>
#include <libavutil/bprint.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "zvtools/cmdline/cmdutils.h"
#include "zvtools/zorvan/common/zorvan_hwdev.h"
#include "zvtools/zorvan/common/zorvan_state.h"
#include "zvtools/zorvan/filter/zorvan_filter_internal.h"

namespace zv {

namespace {

// Instance names and scaler arguments are cut to 254 characters.
std::string cut(std::string s) {
    if (s.size() > 254)
        s.resize(254);
    return s;
}

// Links a new filter after *last (at pad *pad) and makes it the last one.
int link_after(AVFilterContext** last, int* pad, AVFilterContext* ctx) {
    // The cursor pair moves only when the link succeeds; after a failure it still names the old
    // end of the chain.
    int ret = avfilter_link(*last, *pad, ctx, 0);
    if (ret < 0)
        return ret;
    *last = ctx;
    *pad = 0;
    return 0;
}

// Callers extend a chain one filter at a time, with last and pad marking its open end. The graph
// owns the new filter, so an error return needs no cleanup here: freeing the graph releases it.
int append_filter(AVFilterGraph* graph, AVFilterContext** last, int* pad, const char* filter_name, const char* args) {
    const AVFilter* f = avfilter_get_by_name(filter_name);
    if (!f)
        return AVERROR_BUG;
    AVFilterContext* ctx = nullptr;
    int ret = avfilter_graph_create_filter(&ctx, f, filter_name, args, nullptr, graph);
    if (ret < 0)
        return ret;
    return link_after(last, pad, ctx);
}

int append_trim(AVFilterGraph* graph, AVFilterContext** last, int* pad, int64_t start, int64_t duration,
                const std::string& name) {
    // With neither a start nor a duration no filter is added and the chain is left as it was.
    if (start == AV_NOPTS_VALUE && duration == INT64_MAX)
        return 0;
    // The type comes from the pad at the end of the chain, so audio and video callers can share
    // this function.
    AVMediaType type = avfilter_pad_get_type((*last)->output_pads, *pad);
    const char* filter_name = type == AVMEDIA_TYPE_VIDEO ? "trim" : "atrim";
    const AVFilter* f = avfilter_get_by_name(filter_name);
    if (!f) {
        av_log(nullptr, AV_LOG_ERROR, "%s filter not present, cannot limit recording time.\n", filter_name);
        return AVERROR_FILTER_NOT_FOUND;
    }
    AVFilterContext* ctx = avfilter_graph_alloc_filter(graph, f, cut(name).c_str());
    if (!ctx)
        return AVERROR(ENOMEM);
    // The options have to be set between allocation and avfilter_init_str, as they take effect at
    // initialisation. Both are in microseconds: a start of 5000000 with no duration sets only
    // "starti" and drops the first five seconds. The child search is needed because the options
    // belong to the filter's private context.
    int ret = 0;
    if (duration != INT64_MAX)
        ret = av_opt_set_int(ctx, "durationi", duration, AV_OPT_SEARCH_CHILDREN);
    if (ret >= 0 && start != AV_NOPTS_VALUE)
        ret = av_opt_set_int(ctx, "starti", start, AV_OPT_SEARCH_CHILDREN);
    if (ret < 0) {
        av_log(ctx, AV_LOG_ERROR, "Error configuring the %s filter", filter_name);
        return ret;
    }
    if ((ret = avfilter_init_str(ctx, nullptr)) < 0)
        return ret;
    return link_after(last, pad, ctx);
}

// ---------------------------------------------------------------- inputs

int configure_audio_input(FilterGraph* fg, AVFilterGraph* graph, InputFilter* ifp, AVFilterInOut* in) {
    BPrint args;
    av_bprintf(args.get(), "time_base=%d/%d:sample_rate=%d:sample_fmt=%s", ifp->time_base.num, ifp->time_base.den,
               ifp->sample_rate, av_get_sample_fmt_name(static_cast<AVSampleFormat>(ifp->format)));
    // A layout is named only if it is valid and its channel order is known; otherwise the source
    // learns just the count, such as "channels=6".
    if (av_channel_layout_check(&ifp->ch_layout) && ifp->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC) {
        av_bprintf(args.get(), ":channel_layout=");
        av_channel_layout_describe_bprint(&ifp->ch_layout, args.get());
    } else {
        av_bprintf(args.get(), ":channels=%d", ifp->ch_layout.nb_channels);
    }
    std::string name = cut(str_printf("graph_%d_in_%s", fg->index, ifp->options.name ? ifp->options.name : ""));
    int ret = avfilter_graph_create_filter(&ifp->buffersrc, avfilter_get_by_name("abuffer"), name.c_str(), args.str(),
                                           nullptr, graph);
    if (ret < 0)
        return ret;
    // From here last and pad mark the open end of the chain. Trimming may extend it, and the final
    // link joins it to the open input that parsing the description left behind.
    AVFilterContext* last = ifp->buffersrc;
    int pad = 0;
    ret = append_trim(graph, &last, &pad, ifp->options.trim_begin_us, ifp->options.trim_length_us,
                      str_printf("trim for input stream %s", ifp->options.name ? ifp->options.name : ""));
    if (ret < 0)
        return ret;
    return avfilter_link(last, pad, in->filter_ctx, in->pad_idx);
}

// Rotation filters that undo the input's display matrix.
int append_rotation(AVFilterGraph* graph, AVFilterContext** last, int* pad, const InputFilter* ifp) {
    // Without a known matrix the angle is zero and the null check on m in the last branch prevents
    // a flip.
    const int32_t* m = ifp->displaymatrix_known ? ifp->displaymatrix : nullptr;
    double theta = m ? display_rotation_degrees(m) : 0.0;
    int ret = 0;
    // Angles within one degree of a quarter turn use the lossless filters. The signs of the matrix
    // entries tell a plain turn from a mirrored one: at 90 degrees a positive m[3] selects
    // "cclock_flip", otherwise "clock".
    if (std::fabs(theta - 90) < 1) {
        ret = append_filter(graph, last, pad, "transpose", m[3] > 0 ? "cclock_flip" : "clock");
    } else if (std::fabs(theta - 180) < 1) {
        // Two negative diagonal entries give both flips, which together make a half turn; a single
        // negative one is just a mirror.
        if (m[0] < 0)
            ret = append_filter(graph, last, pad, "hflip", nullptr);
        if (ret >= 0 && m[4] < 0)
            ret = append_filter(graph, last, pad, "vflip", nullptr);
    } else if (std::fabs(theta - 270) < 1) {
        ret = append_filter(graph, last, pad, "transpose", m[3] < 0 ? "clock_flip" : "cclock");
    } else if (std::fabs(theta) > 1) {
        char rotate_buf[64];
        // Other angles go to the rotate filter as an expression in radians: 45 degrees becomes
        // "45.000000*PI/180".
        snprintf(rotate_buf, sizeof(rotate_buf), "%f*PI/180", theta);
        ret = append_filter(graph, last, pad, "rotate", rotate_buf);
    } else if (m && m[4] < 0) {
        ret = append_filter(graph, last, pad, "vflip", nullptr);
    }
    return ret;
}

// An unknown format counts as not software, so the rotation filters, which work on frames in
// system memory, are added only for formats known to fit.
bool software_format(int format) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
    return desc && !(desc->flags & AV_PIX_FMT_FLAG_HWACCEL);
}

int configure_video_input(FilterGraph* fg, AVFilterGraph* graph, InputFilter* ifp, AVFilterInOut* in) {
    // An aspect ratio with a zero numerator is unknown and is passed on as 0/1.
    AVRational sar = ifp->sample_aspect_ratio.num ? ifp->sample_aspect_ratio : AVRational{0, 1};
    BPrint args;
    av_bprintf(args.get(), "video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d:colorspace=%d:range=%d",
               ifp->width, ifp->height, ifp->format, ifp->time_base.num, ifp->time_base.den, sar.num, sar.den,
               ifp->color_space, ifp->color_range);
    AVRational fr = ifp->options.framerate;
    if (fr.num && fr.den)
        av_bprintf(args.get(), ":frame_rate=%d/%d", fr.num, fr.den);
    std::string name = cut(str_printf("graph %d input from stream %s", fg->index, ifp->options.name ? ifp->options.name : ""));
    // The source is allocated without initialisation, since the hardware frames context cannot
    // travel in the argument string and has to be set through the parameters struct first.
    ifp->buffersrc = avfilter_graph_alloc_filter(graph, avfilter_get_by_name("buffer"), name.c_str());
    if (!ifp->buffersrc)
        return AVERROR(ENOMEM);
    AVBufferSrcParameters* par = av_buffersrc_parameters_alloc();
    if (!par)
        return AVERROR(ENOMEM);
    // AV_PIX_FMT_NONE tells the parameter call to leave the format alone; it comes from pix_fmt in
    // the argument string.
    par->format = AV_PIX_FMT_NONE;
    par->hw_frames_ctx = ifp->hw_frames_ctx;
    int ret = av_buffersrc_parameters_set(ifp->buffersrc, par);
    // Frees only the struct. The hardware frames reference in it was borrowed and still belongs to
    // ifp.
    av_free(par);
    if (ret >= 0)
        ret = avfilter_init_str(ifp->buffersrc, args.str());
    if (ret < 0)
        return ret;
    // A fresh buffer source has seen no canvas, so the timestamps are forgotten and a push is
    // marked as due.
    if (ifp->source_type == AVMEDIA_TYPE_SUBTITLE) {
        ifp->canvas_last_pts = AV_NOPTS_VALUE;
        ifp->canvas_end_pts = AV_NOPTS_VALUE;
        ifp->canvas_needs_push = 1;
    }

    AVFilterContext* last = ifp->buffersrc;
    int pad = 0;
    const InputFilterSettings& o = ifp->options;
    // Cropping comes before rotation because the margins refer to the picture as stored. For
    // 1936x1088 with 8 pixels off the left, right and bottom, the result is 1936-8-8 = 1920 by
    // 1088-0-8 = 1080, taken from x=8, y=0.
    if (o.flags & IFILTER_FLAG_CONTAINER_CROP) {
        char crop_buf[64];
        snprintf(crop_buf, sizeof(crop_buf), "w=iw-%u-%u:h=ih-%u-%u:x=%u:y=%u", o.crop_left, o.crop_right, o.crop_top,
                 o.crop_bottom, o.crop_left, o.crop_top);
        if ((ret = append_filter(graph, &last, &pad, "crop", crop_buf)) < 0)
            return ret;
    }
    // Cleared on every configuration, since the input may have changed to a hardware format for
    // which no rotation is added.
    ifp->displaymatrix_by_graph = 0;
    if ((o.flags & IFILTER_FLAG_AUTO_ROTATE) && software_format(ifp->format)) {
        if ((ret = append_rotation(graph, &last, &pad, ifp)) < 0)
            return ret;
        // Set even if the matrix needed no filter. feed_queued_frames then strips the matrix from
        // the frames, so that nothing after the graph applies the rotation a second time.
        ifp->displaymatrix_by_graph = 1;
    }
    ret = append_trim(graph, &last, &pad, o.trim_begin_us, o.trim_length_us,
                      str_printf("trim_in_%s", o.name ? o.name : ""));
    if (ret < 0)
        return ret;
    return avfilter_link(last, pad, in->filter_ctx, in->pad_idx);
}

// --------------------------------------------------------------- outputs

template <class T, class Print>
void print_list(AVBPrint* bp, const char* key, bool single_set, T single, const T* list, bool (*is_end)(const T&),
                Print print) {
    // Writes one "key=value:" entry of a filter argument string, or nothing when there is no
    // constraint. A single value takes precedence over the list: the formats yuv420p and nv12 give
    // "pix_fmts=yuv420p|nv12:", a fixed yuv420p gives "pix_fmts=yuv420p:". The closing colon lets
    // entries follow one another.
    if (!single_set && !list)
        return;
    av_bprintf(bp, "%s=", key);
    if (single_set) {
        print(bp, single);
    } else {
        for (int i = 0; !is_end(list[i]); i++) {
            if (i)
                av_bprintf(bp, "|");
            print(bp, list[i]);
        }
    }
    av_bprintf(bp, ":");
}

// Builds the chain from the graph's open output through aformat, apad and atrim to the sink. The
// order matters: padding can go on without end, so the trim has to come after it to limit the
// length.
int configure_audio_output(FilterGraph* fg, AVFilterGraph* graph, OutputFilter* ofp, AVFilterInOut* out) {
    std::string name = cut(str_printf("out_%s", ofp->output_name ? ofp->output_name : ""));
    int ret = avfilter_graph_create_filter(&ofp->buffersink, avfilter_get_by_name("abuffersink"), name.c_str(),
                                           nullptr, nullptr, graph);
    if (ret < 0)
        return ret;
    // Lets the sink accept any number of channels; what the encoder demands is enforced by aformat
    // below.
    if ((ret = av_opt_set_int(ofp->buffersink, "all_channel_counts", 1, AV_OPT_SEARCH_CHILDREN)) < 0)
        return ret;
    AVFilterContext* last = out->filter_ctx;
    int pad = out->pad_idx;

    BPrint args;
    print_list<int>(args.get(), "sample_fmts", ofp->format >= 0, ofp->format, ofp->formats,
                    [](const int& v) { return v == AV_SAMPLE_FMT_NONE; },
                    [](AVBPrint* bp, int v) { av_bprintf(bp, "%s", av_get_sample_fmt_name(static_cast<AVSampleFormat>(v))); });
    print_list<int>(args.get(), "sample_rates", ofp->sample_rate > 0, ofp->sample_rate, ofp->sample_rates,
                    [](const int& v) { return v == 0; }, [](AVBPrint* bp, int v) { av_bprintf(bp, "%d", v); });
    // A zeroed layout fails the check, which is how choose_channel_layout signals that the list
    // should be used instead.
    bool layout_set = av_channel_layout_check(&ofp->ch_layout) != 0;
    if (layout_set || ofp->channel_layouts) {
        av_bprintf(args.get(), "channel_layouts=");
        if (layout_set) {
            av_channel_layout_describe_bprint(&ofp->ch_layout, args.get());
        } else {
            for (int i = 0; ofp->channel_layouts[i].nb_channels; i++) {
                if (i)
                    av_bprintf(args.get(), "|");
                av_channel_layout_describe_bprint(&ofp->channel_layouts[i], args.get());
            }
        }
        av_bprintf(args.get(), ":");
    }
    // With no constraint on format, rate or layout the filter is left out.
    if (args.len()) {
        std::string fname = cut(str_printf("format_out_%s", ofp->output_name ? ofp->output_name : ""));
        AVFilterContext* fmt = nullptr;
        ret = avfilter_graph_create_filter(&fmt, avfilter_get_by_name("aformat"), fname.c_str(), args.str(), nullptr,
                                           graph);
        if (ret < 0 || (ret = link_after(&last, &pad, fmt)) < 0)
            return ret;
    }
    if (ofp->apad) {
        av_log(ofp, AV_LOG_INFO, "-apad is forwarded to lavfi similarly to -af apad=%s.\n", ofp->apad);
        AVFilterContext* apad = nullptr;
        ret = avfilter_graph_create_filter(&apad, avfilter_get_by_name("apad"), "apad", ofp->apad, nullptr, graph);
        if (ret < 0 || (ret = link_after(&last, &pad, apad)) < 0)
            return ret;
        fg->has_source_or_apad = 1;
    }
    ret = append_trim(graph, &last, &pad, ofp->trim_begin_us, ofp->trim_length_us,
                      str_printf("trim for output %s", ofp->output_name ? ofp->output_name : ""));
    if (ret < 0)
        return ret;
    return avfilter_link(last, pad, ofp->buffersink, 0);
}

// Runs on every reconfiguration. read_sink_parameters has by then stored the negotiated size and
// format in ofp, so a graph rebuilt after an input change is held to the values of the first one.
int configure_video_output(AVFilterGraph* graph, OutputFilter* ofp, AVFilterInOut* out) {
    std::string name = cut(str_printf("out_%s", ofp->output_name ? ofp->output_name : ""));
    int ret = avfilter_graph_create_filter(&ofp->buffersink, avfilter_get_by_name("buffersink"), name.c_str(),
                                           nullptr, nullptr, graph);
    if (ret < 0)
        return ret;
    AVFilterContext* last = out->filter_ctx;
    int pad = out->pad_idx;

    // One known dimension is enough; the scale filter takes the input's size for a zero, so
    // "1280:0" keeps the input height.
    if ((ofp->flags & OFILTER_FLAG_AUTO_SCALE) && (ofp->width || ofp->height)) {
        std::string args = str_printf("%d:%d", ofp->width, ofp->height);
        const AVDictionaryEntry* e = nullptr;
        // The scaler options follow the size as named arguments, for example
        // "1280:720:flags=bicubic".
        while ((e = av_dict_iterate(ofp->sws_options, e)))
            args += str_printf(":%s=%s", e->key, e->value);
        std::string sname = cut(str_printf("scaler_out_%s", ofp->output_name ? ofp->output_name : ""));
        AVFilterContext* scale = nullptr;
        ret = avfilter_graph_create_filter(&scale, avfilter_get_by_name("scale"), sname.c_str(), cut(args).c_str(),
                                           nullptr, graph);
        if (ret < 0 || (ret = link_after(&last, &pad, scale)) < 0)
            return ret;
    }
    BPrint args;
    // Placed after scaling, so the constraints apply to what the encoder receives. A value already
    // fixed in ofp is used alone and the candidate list is ignored.
    print_list<int>(args.get(), "pix_fmts", ofp->format >= 0, ofp->format, ofp->formats,
                    [](const int& v) { return v == AV_PIX_FMT_NONE; },
                    [](AVBPrint* bp, int v) { av_bprintf(bp, "%s", av_get_pix_fmt_name(static_cast<AVPixelFormat>(v))); });
    print_list<AVColorSpace>(args.get(), "color_spaces", ofp->color_space != AVCOL_SPC_UNSPECIFIED, ofp->color_space,
                             ofp->color_spaces, [](const AVColorSpace& v) { return v == AVCOL_SPC_UNSPECIFIED; },
                             [](AVBPrint* bp, AVColorSpace v) { av_bprintf(bp, "%s", av_color_space_name(v)); });
    print_list<AVColorRange>(args.get(), "color_ranges", ofp->color_range != AVCOL_RANGE_UNSPECIFIED,
                             ofp->color_range, ofp->color_ranges,
                             [](const AVColorRange& v) { return v == AVCOL_RANGE_UNSPECIFIED; },
                             [](AVBPrint* bp, AVColorRange v) { av_bprintf(bp, "%s", av_color_range_name(v)); });
    if (args.len()) {
        AVFilterContext* fmt = nullptr;
        ret = avfilter_graph_create_filter(&fmt, avfilter_get_by_name("format"), "format", args.str(), nullptr, graph);
        if (ret < 0 || (ret = link_after(&last, &pad, fmt)) < 0)
            return ret;
    }
    // The trim is the last filter before the sink, so it limits the output after all conversions.
    ret = append_trim(graph, &last, &pad, ofp->trim_begin_us, ofp->trim_length_us,
                      str_printf("trim_out_%s", ofp->output_name ? ofp->output_name : ""));
    if (ret < 0)
        return ret;
    return avfilter_link(last, pad, ofp->buffersink, 0);
}

// ---------------------------------------------------------- whole graph

std::string dict_to_text(const AVDictionary* d, const char* sep) {
    // Joins the entries as key=value pairs: flags=bicubic and threads=2 with a colon become
    // "flags=bicubic:threads=2". A null dictionary gives an empty string.
    std::string s;
    const AVDictionaryEntry* e = nullptr;
    while ((e = av_dict_iterate(d, e))) {
        if (!s.empty())
            s += sep;
        s += str_printf("%s=%s", e->key, e->value);
    }
    return s;
}

// Has to run before the description is parsed, because filters pick up the graph's thread count
// when they are created. Complex graphs take only that setting from here; the scaler and resampler
// options apply to simple graphs, which must have an output at index 0.
int set_graph_options(FilterGraph* fg, AVFilterGraph* graph) {
    if (!fg->simple_graph) {
        graph->nb_threads = transcoder.settings.filter_complex_threads;
        return 0;
    }
    // The global thread setting wins over the one stored with the graph.
    const char* threads = transcoder.settings.filter_threads ? transcoder.settings.filter_threads : fg->threads_text;
    if (threads) {
        int ret = av_opt_set(graph, "threads", threads, 0);
        if (ret < 0)
            return ret;
    }
    const OutputFilter* ofp = fg->outputs[0];
    std::string sws = dict_to_text(ofp->sws_options, ":");
    // Duplicated with av_strdup because the graph owns this string and frees it itself.
    if (!sws.empty() && !(graph->scale_sws_opts = av_strdup(cut(sws).c_str())))
        return AVERROR(ENOMEM);
    std::string swr = dict_to_text(ofp->swr_options, ":");
    if (!swr.empty())
        return av_opt_set(graph, "aresample_swr_opts", swr.c_str(), 0);
    return 0;
}

// Sources and sinks only hand frames over, so they do not count against the graph. One other
// filter without the metadata-only flag is enough for finish_configuration to clear
// fg->metadata_only.
bool filter_is_metadata_only(const AVFilterContext* f) {
    return (f->filter->flags & AVFILTER_FLAG_METADATA_ONLY) || !f->nb_outputs || !strcmp(f->filter->name, "buffer") ||
           !strcmp(f->filter->name, "abuffer");
}

// Valid only after the graph is configured, when the sink's formats are settled. The results
// replace the requested values in ofp and so become fixed constraints for the next configuration.
void read_sink_parameters(OutputFilter* ofp) {
    AVFilterContext* sink = ofp->buffersink;
    ofp->format = av_buffersink_get_format(sink);
    ofp->width = av_buffersink_get_w(sink);
    ofp->height = av_buffersink_get_h(sink);
    ofp->color_space = av_buffersink_get_colorspace(sink);
    ofp->color_range = av_buffersink_get_color_range(sink);
    ofp->sample_aspect_ratio = av_buffersink_get_sample_aspect_ratio(sink);
    ofp->sample_rate = av_buffersink_get_sample_rate(sink);
    // Released first, as the getter writes a fresh copy and an old custom layout may own memory.
    av_channel_layout_uninit(&ofp->ch_layout);
    av_buffersink_get_ch_layout(sink, &ofp->ch_layout);
    // Once the time base is fixed, a rebuilt graph may not change it, nor does the sink's frame
    // rate get taken over any more.
    if (!ofp->chosen_tb_fixed) {
        ofp->chosen_tb = av_buffersink_get_time_base(sink);
        AVRational fr = av_buffersink_get_frame_rate(sink);
        // A rate that is already set is kept; the sink's rate only fills the gap, and only if it
        // is a valid positive fraction.
        if (!ofp->frame_rate.num && fr.num > 0 && fr.den > 0)
            ofp->frame_rate = fr;
    }
}

// Hands over the frames that were held back until the graph existed, in arrival order. On an error
// the current frame is freed and the rest stay in the queue.
int feed_queued_frames(InputFilter* ifp) {
    AVFrame* f;
    while (av_fifo_read(ifp->pending_frames, &f, 1) >= 0) {
        int ret;
        if (ifp->source_type == AVMEDIA_TYPE_SUBTITLE) {
            ret = send_sub2video(ifp, f, false);
        } else {
            // The graph already rotates the picture, so the matrix must not travel on with the
            // frame.
            if (ifp->displaymatrix_by_graph)
                av_frame_remove_side_data(f, AV_FRAME_DATA_DISPLAYMATRIX);
            ret = av_buffersrc_add_frame(ifp->buffersrc, f);
        }
        // Needed after a successful call too: the source takes over the frame's references but not
        // the frame struct.
        av_frame_free(&f);
        if (ret < 0)
            return ret;
    }
    return 0;
}

// The pointers refer to filters owned by the graph, so they are only cleared, never freed. Do this
// whenever the graph is freed, or they would dangle.
void forget_endpoints(FilterGraph* fg) {
    for (int i = 0; i < fg->nb_inputs; i++)
        fg->inputs[i]->buffersrc = nullptr;
    for (int i = 0; i < fg->nb_outputs; i++)
        fg->outputs[i]->buffersink = nullptr;
}

int build_graph(FilterGraph* fg, FilterGraphRunState* st) {
    int ret = set_graph_options(fg, st->graph);
    if (ret < 0)
        return ret;
    BufferRefPtr hw(HardwareDevice::pick_for_filters());
    AVFilterInOut* inputs = nullptr;
    AVFilterInOut* outputs = nullptr;
    ret = graph_parse(st->graph, fg->description, &inputs, &outputs, hw.get());
    AVFilterInOut* in = inputs;
    // Open pads are paired with fg->inputs by position, so the parser must return them in the
    // order used when the graph was created. The ret test stops at the first failure, and the
    // outputs loop below is then skipped entirely.
    for (int i = 0; ret >= 0 && i < fg->nb_inputs && in; i++, in = in->next) {
        InputFilter* ifp = fg->inputs[i];
        ret = ifp->type == AVMEDIA_TYPE_AUDIO ? configure_audio_input(fg, st->graph, ifp, in)
                                              : configure_video_input(fg, st->graph, ifp, in);
    }
    AVFilterInOut* out = outputs;
    for (int i = 0; ret >= 0 && i < fg->nb_outputs && out; i++, out = out->next) {
        OutputFilter* ofp = fg->outputs[i];
        ret = ofp->type == AVMEDIA_TYPE_AUDIO ? configure_audio_output(fg, st->graph, ofp, out)
                                              : configure_video_output(st->graph, ofp, out);
    }
    // Both lists are freed before the error check so that every path releases them.
    avfilter_inout_free(&inputs);
    avfilter_inout_free(&outputs);
    if (ret < 0)
        return ret;
    // Must precede avfilter_graph_config, which is the step that inserts converters between
    // filters that disagree on formats.
    if (fg->no_auto_conversion)
        avfilter_graph_set_auto_convert(st->graph, AVFILTER_AUTO_CONVERT_NONE);
    return avfilter_graph_config(st->graph, nullptr);
}

// Keeps a strict order: sink parameters first, then queued frames, then end of stream. An input
// accepts nothing more after its end mark, so sending that before the queue would lose the held
// frames.
int finish_configuration(FilterGraph* fg, FilterGraphRunState* st) {
    fg->metadata_only = 1;
    for (unsigned i = 0; i < st->graph->nb_filters; i++)
        if (!filter_is_metadata_only(st->graph->filters[i]))
            fg->metadata_only = 0;
    for (int i = 0; i < fg->nb_outputs; i++)
        read_sink_parameters(fg->outputs[i]);
    for (int i = 0; i < fg->nb_inputs; i++) {
        int ret = feed_queued_frames(fg->inputs[i]);
        if (ret < 0)
            return ret;
    }
    bool closed_any = false;
    for (int i = 0; i < fg->nb_inputs; i++) {
        // Inputs that ended before the graph existed get their end mark now, since the null frame
        // had no source to go to earlier.
        if (!st->input_ended[i])
            continue;
        InputFilter* ifp = fg->inputs[i];
        int ret = ifp->source_type == AVMEDIA_TYPE_SUBTITLE ? send_sub2video(ifp, nullptr, false)
                                                            : av_buffersrc_add_frame(ifp->buffersrc, nullptr);
        if (ret < 0)
            return ret;
        closed_any = true;
    }
    if (closed_any) {
        // Makes the graph act on the end marks at once. End of file and a need for more input are
        // normal answers here, not failures.
        int ret = avfilter_graph_request_oldest(st->graph);
        if (ret < 0 && ret != AVERROR_EOF && ret != AVERROR(EAGAIN))
            return ret;
    }
    return 0;
}

}  // namespace

// A negative format marks an input whose parameters have not arrived yet. A graph without inputs,
// made only of sources, passes immediately.
bool all_inputs_known(const FilterGraph* fg) {
    for (int i = 0; i < fg->nb_inputs; i++)
        if (fg->inputs[i]->format < 0)
            return false;
    return true;
}

// Replaces any existing graph, and whatever is still buffered inside the old one is lost, so take
// its output first. The inputs' parameters must be known by now, as all_inputs_known checks.
int configure_graph(FilterGraph* fg, FilterGraphRunState* st) {
    forget_endpoints(fg);
    avfilter_graph_free(&st->graph);
    st->graph = avfilter_graph_alloc();
    if (!st->graph)
        return AVERROR(ENOMEM);
    int ret = build_graph(fg, st);
    if (ret >= 0)
        ret = finish_configuration(fg, st);
    // After a failure the state matches one with no graph: st->graph is null and no pad points to
    // a filter.
    if (ret < 0) {
        forget_endpoints(fg);
        avfilter_graph_free(&st->graph);
    }
    return ret;
}

}  // namespace zv
