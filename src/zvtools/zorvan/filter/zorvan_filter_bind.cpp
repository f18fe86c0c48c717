// Binding the open pads of filter graphs: inputs to input streams, loopback
// decoders and outputs of other graphs; outputs to encoders.
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/mem.h>
}

#include "zvtools/cmdline/cmdutils.h"
#include "zvtools/zorvan/common/zorvan_output.h"
#include "zvtools/zorvan/common/zorvan_state.h"
#include "zvtools/zorvan/dec/zorvan_dec.h"
#include "zvtools/zorvan/filter/zorvan_filter_internal.h"
#include "zvtools/zorvan/sched/zorvan_sched.h"

namespace zv {

namespace {

// Connects the open pads of filter graphs to their sources and consumers and registers each
// connection with the scheduler. bind_filtergraph_endpoints walks the complex graphs and sends
// each unbound input through bind_input, which chooses a decoder, another graph's output or an
// input stream from the pad's label. ofilter_bind_output_stream handles the other end, copying the
// encoder's constraints into the output pad for the later graph configuration. The bound flags and
// link labels are the shared state: a bound output loses its label, so no second input can find
// it.
const char* type_name(AVMediaType t) {
    const char* s = av_get_media_type_string(t);
    return s ? s : "unknown";
}

SchNodeRef filter_in(const InputFilter* ifp) {
    return SchNodeRef::filter_in(ifp->graph->sched_index, FilterInIdx(ifp->index));
}

template <class T>
int count_of(const T* list, T end) {
    int n = 0;
    while (list && !(list[n] == end))
        n++;
    return n;
}

// The list ends at the first entry with zero channels; a null list counts as empty.
int count_layouts(const AVChannelLayout* list) {
    int n = 0;
    while (list && list[n].nb_channels)
        n++;
    return n;
}

// Fixes one layout in ofp->ch_layout, or leaves that field alone and hands over the list of
// choices when no channel count was requested. The list is shared by pointer, not copied, so it
// must stay alive as long as the graph may be configured.
void choose_channel_layout(OutputFilter* ofp, const OutputFilterSettings* opts) {
    const AVChannelLayout& want = opts->ch_layout;
    if (!want.nb_channels) {
        ofp->channel_layouts = opts->channel_layouts;
        return;
    }
    if (want.order != AV_CHANNEL_ORDER_UNSPEC) {
        av_channel_layout_copy(&ofp->ch_layout, &want);
        return;
    }
    // Only a channel count is known here, so the first listed layout with that count wins. A
    // request for 6 channels against a list of stereo and 5.1 takes 5.1; if nothing matches, the
    // library's default layout for the count is used.
    for (int i = 0; i < count_layouts(opts->channel_layouts); i++)
        if (opts->channel_layouts[i].nb_channels == want.nb_channels) {
            av_channel_layout_copy(&ofp->ch_layout, &opts->channel_layouts[i]);
            return;
        }
    av_channel_layout_default(&ofp->ch_layout, want.nb_channels);
}

bool is_mpeg4(const AVCodec* c) { return c && c->id == AV_CODEC_ID_MPEG4; }

}  // namespace

// Accepts a stream of the pad's own type, or a subtitle stream on a video pad, which is then
// rendered onto a canvas. vs may be null when no view was asked for, as bind_unlabelled does.
int ifilter_bind_input_stream(InputFilter* ifp, InputStream* ist, const ViewSelector* vs) {
    FilterGraph* fg = ifp->graph;
    ifp->bound = 1;
    AVMediaType st_type = ist->codec_params->codec_type;
    if (st_type != ifp->type && !(st_type == AVMEDIA_TYPE_SUBTITLE && ifp->type == AVMEDIA_TYPE_VIDEO)) {
        av_log(fg, AV_LOG_ERROR, "Tried to connect %s stream to %s filtergraph input\n", type_name(st_type),
               type_name(ifp->type));
        return AVERROR(EINVAL);
    }
    ifp->source_type = st_type;
    // Allocated before add_filter_input, which is handed the whole options struct and also returns
    // the scheduler node that feeds this pad.
    ifp->options.fallback_params = av_frame_alloc();
    if (!ifp->options.fallback_params)
        return AVERROR(ENOMEM);
    SchNodeRef src;
    int ret = ist->add_filter_input(ifp, fg->simple_graph != 0, vs, &ifp->options, &src);
    if (ret < 0)
        return ret;
    ret = fg->scheduler->connect(src, filter_in(ifp));
    if (ret < 0)
        return ret;
    // Subtitle packets carry no picture format, so the pad's format is fixed here from the canvas
    // size in the options. A non-negative format also means all_inputs_known does not hold the
    // graph back for this pad.
    if (st_type == AVMEDIA_TYPE_SUBTITLE) {
        ifp->canvas_frame = av_frame_alloc();
        if (!ifp->canvas_frame)
            return AVERROR(ENOMEM);
        ifp->format = AV_PIX_FMT_BGRA;
        ifp->width = ifp->options.canvas_width;
        ifp->height = ifp->options.canvas_height;
        ifp->time_base = kTimeBaseQ;
        av_log(fg, AV_LOG_VERBOSE, "sub2video: using %dx%d canvas\n", ifp->width, ifp->height);
    }
    return 0;
}

// The pad must still be unbound and of the stream's type, both asserted. Values the encoder fixes
// are copied, while the format, rate, layout and colour lists are shared by pointer and must
// outlive the graph's configurations.
int ofilter_bind_output_stream(OutputFilter* ofp, OutputStream* ost, int enc_sched_index,
                               const OutputFilterSettings* opts) {
    FilterGraph* fg = ofp->owner;
    ZV_ASSERT(!ofp->bound);
    ZV_ASSERT(ofp->type == ost->type);
    ofp->bound = 1;
    // find_labelled_output skips pads without a label, so dropping it takes this output off the
    // market for other graphs.
    av_freep(&ofp->link_label);
    ofp->flags = opts->flags;
    ofp->timestamp_shift = opts->timestamp_shift;
    ofp->requested_tb = opts->requested_tb;
    ofp->trim_begin_us = opts->trim_begin_us;
    ofp->trim_length_us = opts->trim_length_us;
    ofp->enc_sched_index = enc_sched_index;
    ofp->output_name = av_strdup(opts->name ? opts->name : "");
    if (!ofp->output_name)
        return AVERROR(ENOMEM);
    if (av_dict_copy(&ofp->sws_options, opts->sws_options, 0) < 0 ||
        av_dict_copy(&ofp->swr_options, opts->swr_options, 0) < 0)
        return AVERROR(ENOMEM);
    if ((ofp->flags & OFILTER_FLAG_24BIT_SAMPLES) && av_dict_set(&ofp->swr_options, "output_sample_bits", "24", 0) < 0)
        return AVERROR(ENOMEM);

    // A simple graph logs under the graph's own name, while an output of a complex graph appends
    // its target's name. Since graph is nulled here, code that needs the filter graph has to go
    // through ofp->owner.
    if (fg->simple_graph) {
        av_strlcpy(ofp->log_name, fg->log_name, sizeof(ofp->log_name));
        ofp->graph = nullptr;
    } else {
        av_strlcatf(ofp->log_name, sizeof(ofp->log_name), "->%s", ofp->output_name);
    }

    if (ofp->type == AVMEDIA_TYPE_AUDIO) {
        ofp->format = opts->format;
        // A negative format means the encoder has not fixed one, and only then is the list of
        // candidates offered. The sample rate follows the same pattern with zero as the unset
        // value, and the colour properties with their unspecified constants.
        if (ofp->format < 0)
            ofp->formats = opts->formats;
        ofp->sample_rate = opts->sample_rate;
        if (!ofp->sample_rate)
            ofp->sample_rates = opts->sample_rates;
        choose_channel_layout(ofp, opts);
    } else if (ofp->type == AVMEDIA_TYPE_VIDEO) {
        ofp->width = opts->width;
        ofp->height = opts->height;
        ofp->format = opts->format;
        if (ofp->format < 0)
            ofp->formats = opts->formats;
        ofp->color_space = opts->color_space;
        if (ofp->color_space == AVCOL_SPC_UNSPECIFIED)
            ofp->color_spaces = opts->color_spaces;
        ofp->color_range = opts->color_range;
        if (ofp->color_range == AVCOL_RANGE_UNSPECIFIED)
            ofp->color_ranges = opts->color_ranges;
        // The switch belongs to the graph, not to the pad: one output that forbids conversion
        // turns off automatic converters for every output of this graph.
        if (ofp->flags & OFILTER_FLAG_DISABLE_CONVERT)
            fg->no_auto_conversion = 1;
        ofp->previous_frame = av_frame_alloc();
        if (!ofp->previous_frame)
            return AVERROR(ENOMEM);
        ofp->fps_mode = opts->fps_mode;
        ofp->frame_rate = ost->frame_rate;
        ofp->max_frame_rate = ost->max_frame_rate;
        // With a forced frame rate the encoder's list of supported rates is withheld, so the pad
        // carries no list to match the rate against.
        ofp->supported_rates = ost->force_fps ? nullptr : opts->frame_rates;
        // MPEG-4 Part 2 stores its time base denominator in 16 bits, hence the limit of 65535;
        // zero stands for no limit.
        ofp->max_rate_denominator = is_mpeg4(opts->encoder) ? 65535 : 0;
        ofp->dup_warn_level = 1000;
    }
    return fg->scheduler->connect(SchNodeRef::filter_out(fg->sched_index, ofp->index),
                                  SchNodeRef::enc(enc_sched_index));
}

namespace {

// ------------------------------------------------- remaining inputs

int bind_to_decoder(InputFilter* ifp, const char* label) {
    // The caller has already matched the "dec:" prefix, so the number starts at label + 4. Base 0
    // lets strtol also accept hexadecimal and octal forms.
    FilterGraph* fg = ifp->graph;
    char* end = nullptr;
    long idx = strtol(label + 4, &end, 0);
    if (idx < 0 || idx >= transcoder.nb_decoders) {
        av_log(fg, AV_LOG_ERROR, "Invalid decoder index %d in filtergraph description %s\n", static_cast<int>(idx),
               fg->description);
        return AVERROR(EINVAL);
    }
    ViewSelector vs{VIEW_NONE, 0};
    if (ifp->type == AVMEDIA_TYPE_VIDEO) {
        // Text after the index selects a view: for "dec:1:" followed by a specifier, idx is 1 and
        // the cursor starts behind the second colon. Only video pads have it parsed.
        const char* cursor = *end == ':' ? end + 1 : end;
        int ret = parse_view_specifier(&cursor, &vs);
        if (ret < 0)
            return ret;
    }
    Decoder* dec = transcoder.decoders[idx];
    AVMediaType dec_type = dec_media_type(dec);
    if (dec_type != ifp->type) {
        av_log(fg, AV_LOG_ERROR, "Tried to connect %s decoder to %s filtergraph input\n", type_name(dec_type),
               type_name(ifp->type));
        return AVERROR(EINVAL);
    }
    ifp->bound = 1;
    ifp->source_type = dec_type;
    // Any earlier name is released before the pad takes the name of its source, such as "dec1" for
    // decoder 1.
    av_freep(&ifp->options.name);
    ifp->options.name = av_asprintf("dec%ld", idx);
    ifp->options.fallback_params = av_frame_alloc();
    if (!ifp->options.name || !ifp->options.fallback_params)
        return AVERROR(ENOMEM);
    SchNodeRef src;
    int ret = dec_request_view(dec, &vs, &src);
    if (ret < 0)
        return ret;
    return fg->scheduler->connect(src, filter_in(ifp));
}

// An unbound output of another complex graph with the same label.
OutputFilter* find_labelled_output(const FilterGraph* self, const char* label) {
    // Graphs are searched in index order and the first unbound match wins. The graph itself is
    // skipped, so it can never feed its own input.
    for (int g = 0; g < transcoder.nb_filtergraphs; g++) {
        FilterGraph* fg = transcoder.filtergraphs[g];
        if (fg == self)
            continue;
        for (int o = 0; o < fg->nb_outputs; o++) {
            OutputFilter* ofp = fg->outputs[o];
            if (!ofp->bound && ofp->link_label && !strcmp(ofp->link_label, label))
                return ofp;
        }
    }
    return nullptr;
}

int bind_to_graph_output(InputFilter* ifp, OutputFilter* ofp) {
    FilterGraph* fg = ifp->graph;
    av_log(fg, AV_LOG_VERBOSE, "Binding input with label '%s' to filtergraph output %d:%d\n", ifp->link_label,
           ofp->owner->index, ofp->index);
    if (ofp->type != ifp->type) {
        av_log(fg, AV_LOG_ERROR, "Tried to connect %s output to %s input\n", type_name(ofp->type),
               type_name(ifp->type));
        av_log(fg, AV_LOG_ERROR, "Error binding filtergraph input %s\n", ifp->link_label);
        return AVERROR(EINVAL);
    }
    ofp->bound = 1;
    av_freep(&ofp->link_label);
    // The link is named after its consumer: input 0 of graph 1 gives "fg:1:0". The same text
    // becomes the input's option name below, so logs of both graphs show the same link.
    ofp->output_name = av_asprintf("fg:%d:%d", fg->index, ifp->index);
    if (!ofp->output_name)
        return AVERROR(ENOMEM);
    av_strlcatf(ofp->log_name, sizeof(ofp->log_name), "->%s", ofp->output_name);
    ifp->bound = 1;
    ifp->source_type = ofp->type;
    // This output never passes through ofilter_bind_output_stream, so the frame that function
    // would allocate has to be created here.
    if (ofp->type == AVMEDIA_TYPE_VIDEO && !ofp->previous_frame && !(ofp->previous_frame = av_frame_alloc()))
        return AVERROR(ENOMEM);
    // No encoder sits behind this output, so no frame rate is imposed between the two graphs.
    ofp->fps_mode = FPS_MODE_PASSTHROUGH;
    if (!(ifp->options.name = av_strdup(ofp->output_name)))
        return AVERROR(ENOMEM);
    return fg->scheduler->connect(SchNodeRef::filter_out(ofp->owner->sched_index, ofp->index), filter_in(ifp));
}

bool stream_fits(const InputFilter* ifp, const InputStream* ist) {
    AVMediaType t = ist->codec_params->codec_type;
    return t == ifp->type || (t == AVMEDIA_TYPE_SUBTITLE && ifp->type == AVMEDIA_TYPE_VIDEO);
}

int bind_to_labelled_stream(InputFilter* ifp) {
    FilterGraph* fg = ifp->graph;
    const char* label = ifp->link_label;
    char* end = nullptr;
    long file_idx = strtol(label, &end, 0);
    // end == label catches labels without a leading number, which at this point match no open
    // output of another graph either.
    if (end == label || file_idx < 0 || file_idx >= transcoder.nb_input_files) {
        av_log(fg, AV_LOG_FATAL, "Invalid file index %d in filtergraph description %s.\n", static_cast<int>(file_idx),
               fg->description);
        return AVERROR(EINVAL);
    }
    // For the label "0:v:1" the file index is 0 and the specifier becomes "v:1".
    const char* spec_text = *end == ':' ? end + 1 : end;
    ParsedStreamSpecifier ss{};
    int ret = parse_stream_specifier(&ss, spec_text, 1, fg);
    if (ret < 0) {
        av_log(fg, AV_LOG_ERROR, "Invalid stream specifier: %s\n", spec_text);
        return ret;
    }
    ViewSelector vs{VIEW_NONE, 0};
    if (ifp->type == AVMEDIA_TYPE_VIDEO) {
        // The view specifier is what the stream specifier parser left over. That text belongs to
        // ss, so ss may be released only after parsing it and matching the streams.
        const char* cursor = ss.remainder ? ss.remainder : "";
        ret = parse_view_specifier(&cursor, &vs);
        if (ret < 0) {
            release_stream_specifier(&ss);
            return ret;
        }
    }
    InputFile* f = transcoder.input_files[file_idx];
    InputStream* found = nullptr;
    // The first matching stream in file order wins. Unlike bind_unlabelled, this does not look at
    // in_use, so one stream can be named by several inputs.
    for (int i = 0; i < f->nb_streams && !found; i++) {
        InputStream* ist = f->streams[i];
        if (stream_fits(ifp, ist) && match_stream_specifier(&ss, f->format_context, ist->stream, fg) > 0)
            found = ist;
    }
    release_stream_specifier(&ss);
    if (!found) {
        av_log(fg, AV_LOG_FATAL, "Stream specifier '%s' in filtergraph description %s matches no streams.\n", spec_text,
               fg->description);
        return AVERROR(EINVAL);
    }
    av_log(fg, AV_LOG_VERBOSE, "Binding input with label '%s' to input stream %d:%d\n", label, found->file->index,
           found->index);
    return ifilter_bind_input_stream(ifp, found, &vs);
}

int bind_unlabelled(InputFilter* ifp) {
    FilterGraph* fg = ifp->graph;
    for (int f = 0; f < transcoder.nb_input_files; f++) {
        InputFile* file = transcoder.input_files[f];
        for (int i = 0; i < file->nb_streams; i++) {
            InputStream* ist = file->streams[i];
            // The type must match exactly, so a subtitle stream is never picked for a video pad
            // without a label. With two audio streams of which the first is in use, the second is
            // taken.
            if (ist->codec_params->codec_type != ifp->type || ist->in_use || ist->user_discard == AVDISCARD_ALL)
                continue;
            av_log(fg, AV_LOG_VERBOSE, "Binding unlabeled input %d to input stream %d:%d\n", ifp->index, f, i);
            return ifilter_bind_input_stream(ifp, ist, nullptr);
        }
    }
    av_log(fg, AV_LOG_FATAL, "Cannot find a matching stream for unlabeled input pad %s\n", ifp->name);
    return AVERROR(EINVAL);
}

// The order of the attempts decides between equal names: "dec:" labels come first, then outputs of
// other graphs, then input files. An unbound output labelled "0:v" in another graph therefore
// hides the video stream of file 0.
int bind_input(InputFilter* ifp) {
    const char* label = ifp->link_label;
    if (label && !strncmp(label, "dec:", 4)) {
        int ret = bind_to_decoder(ifp, label);
        if (ret < 0)
            av_log(ifp->graph, AV_LOG_ERROR, "Error binding a decoder to filtergraph input %s\n", ifp->name);
        return ret;
    }
    if (label) {
        if (OutputFilter* ofp = find_labelled_output(ifp->graph, label))
            return bind_to_graph_output(ifp, ofp);
    }
    int ret = label ? bind_to_labelled_stream(ifp) : bind_unlabelled(ifp);
    if (ret < 0)
        av_log(ifp->graph, AV_LOG_ERROR, "Error binding an input stream to complex filtergraph input %s.\n",
               ifp->name);
    return ret;
}

}  // namespace

int bind_filtergraph_endpoints(Scheduler*) {
    for (int g = 0; g < transcoder.nb_filtergraphs; g++) {
        FilterGraph* fg = transcoder.filtergraphs[g];
        for (int i = 0; i < fg->nb_inputs; i++) {
            if (fg->inputs[i]->bound)
                continue;
            int ret = bind_input(fg->inputs[i]);
            if (ret < 0)
                return ret;
        }
    }
    // A separate pass, since an input of a later graph may still consume an output of an earlier
    // one. Only when all inputs are bound does an unbound output really lack a consumer.
    for (int g = 0; g < transcoder.nb_filtergraphs; g++) {
        FilterGraph* fg = transcoder.filtergraphs[g];
        for (int o = 0; o < fg->nb_outputs; o++) {
            OutputFilter* ofp = fg->outputs[o];
            if (ofp->bound)
                continue;
            av_log(fg, AV_LOG_FATAL, "Filter '%s' has output %d (%s) unconnected\n", ofp->name, o,
                   ofp->link_label ? ofp->link_label : "unlabeled");
            return AVERROR(EINVAL);
        }
    }
    return 0;
}

}  // namespace zv
