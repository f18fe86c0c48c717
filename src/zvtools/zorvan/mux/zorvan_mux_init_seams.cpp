// Where output setup meets the encoder and filter stages: creating a
// stream's encoder, binding an encoded stream to its filter graph (a simple
// graph of its own or a complex-graph output), streams for unlabeled
// complex-graph outputs, and forced keyframes.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/eval.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
}

#include "zvtools/zorvan/common/zorvan_filter_types.h"
#include "zvtools/zorvan/enc/zorvan_enc.h"
#include "zvtools/zorvan/filter/zorvan_filter.h"
#include "zvtools/zorvan/mux/zorvan_mux_init_internal.h"

namespace zv {

// Prepares encoded streams for running: the encoder comes first, then its link to a filter source
// and to the muxer, and finally its keyframe rules. Binding reads the codec context and the
// scheduler index held in the OutputStream, so create_stream_encoder has to succeed before
// bind_encoder_to_filter. The two graph searches walk the global filter graph list and pass over
// outputs already marked bound. Keyframe parsing fills ost->kf and reads the chapters of the
// output, so those must be in place by then. Errors are returned at once, leaving whatever was set
// up so far in the stream.
int create_stream_encoder(OutputFile* of, OutputStream* ost, const AVCodec* codec) {
    ost->enc_ctx = avcodec_alloc_context3(codec);
    if (!ost->enc_ctx)
        return AVERROR(ENOMEM);
    // Zero is a valid timestamp, so an unset value needs AV_NOPTS_VALUE.
    ost->kf.first_kf_pts = AV_NOPTS_VALUE;
    int ret = enc_create(ost, of->scheduler);
    if (ret < 0)
        return ret;
    // Added only once creation has succeeded; the size argument makes a long name get cut instead
    // of overrunning log_name.
    av_strlcatf(ost->log_name, sizeof(ost->log_name), "/%s", codec->name);
    return 0;
}

namespace {

// A null result covers two cases, a failed query and an encoder that reports no restriction, and
// callers can't tell them apart. T has to be the element type FFmpeg uses for `what`, because the
// void pointer is cast unchecked. The list belongs to libavcodec and must not be freed.
template <class T>
const T* supported(const AVCodecContext* c, AVCodecConfig what) {
    const void* list = nullptr;
    if (avcodec_get_supported_config(c, nullptr, what, 0, &list, nullptr) < 0)
        return nullptr;
    return static_cast<const T*>(list);
}

// Translates stream, file and option state into the settings both kinds of graph take. `name` must
// hold 16 bytes and outlive *s, which keeps a pointer to it; file 0, stream 1 gives "#0:1". Any
// type other than video is handled as audio.
void fill_filter_settings(OutputFile* of, OutputStream* ost, const EncoderFilterBinding& b, FileOptions* o,
                          char* name, OutputFilterSettings* s) {
    const AVCodecContext* c = ost->enc_ctx;
    snprintf(name, 16, "#%d:%d", of->index, ost->index);
    s->name = name;
    s->encoder = c->codec;
    s->trim_begin_us = of->start_time;
    s->trim_length_us = of->duration_limit;
    // AV_NOPTS_VALUE is a huge negative number, so a missing start must become a shift of 0, while
    // trim_begin_us keeps the marker to say that no start was given.
    s->timestamp_shift = of->start_time == AV_NOPTS_VALUE ? 0 : of->start_time;
    s->requested_tb = b.enc_tb;
    s->sws_options = o->group->scaler_options;
    s->swr_options = o->group->resampler_options;
    // Codecs such as pcm_s24le take 32-bit samples but store 24, which the sample format alone
    // doesn't show; hence the flag derived from the codec id.
    s->flags = (b.keep_pix_fmt ? OFILTER_FLAG_DISABLE_CONVERT : 0) |
               (av_get_exact_bits_per_sample(c->codec_id) == 24 ? OFILTER_FLAG_24BIT_SAMPLES : 0) |
               (b.autoscale ? OFILTER_FLAG_AUTO_SCALE : 0);
    s->fps_mode = b.fps_mode;
    s->view = b.vs ? *b.vs : ViewSelector{VIEW_NONE, 0};
    if (ost->type == AVMEDIA_TYPE_VIDEO) {
        s->format = c->pix_fmt;
        s->width = c->width;
        s->height = c->height;
        s->color_space = c->colorspace;
        s->color_range = c->color_range;
        // With keep_pix_fmt the list stays unset, in step with the flag above that disables
        // conversion.
        if (!b.keep_pix_fmt)
            s->formats = reinterpret_cast<const int*>(supported<AVPixelFormat>(c, AV_CODEC_CONFIG_PIX_FORMAT));
        // A forced frame rate must not be narrowed to the rates the encoder lists.
        if (!ost->force_fps)
            s->frame_rates = supported<AVRational>(c, AV_CODEC_CONFIG_FRAME_RATE);
        s->color_spaces = supported<AVColorSpace>(c, AV_CODEC_CONFIG_COLOR_SPACE);
        s->color_ranges = supported<AVColorRange>(c, AV_CODEC_CONFIG_COLOR_RANGE);
    } else {
        s->format = c->sample_fmt;
        s->sample_rate = c->sample_rate;
        s->ch_layout = c->ch_layout;
        s->formats = reinterpret_cast<const int*>(supported<AVSampleFormat>(c, AV_CODEC_CONFIG_SAMPLE_FORMAT));
        s->sample_rates = supported<int>(c, AV_CODEC_CONFIG_SAMPLE_RATE);
        s->channel_layouts = supported<AVChannelLayout>(c, AV_CODEC_CONFIG_CHANNEL_LAYOUT);
    }
}

}  // namespace

// Needs enc_ctx and enc_sched_index from create_stream_encoder. The name, the settings and the
// threads text live in this frame and are gone on return.
int bind_encoder_to_filter(OutputFile* of, FileOptions* o, OutputStream* ost, const EncoderFilterBinding& b) {
    char name[16];
    OutputFilterSettings settings;
    fill_filter_settings(of, ost, b, o, name, &settings);
    CharPtr threads;
    if (b.threads_given) {
        uint8_t* text = nullptr;
        // av_opt_get allocates the string, so `threads` takes ownership; if the query fails,
        // threads_text is simply null.
        if (av_opt_get(ost->enc_ctx, "threads", 0, &text) >= 0)
            threads.reset(reinterpret_cast<char*>(text));
        settings.threads_text = threads.get();
    }
    int ret;
    if (b.ofilter) {
        ost->filter = b.ofilter;
        ret = ofilter_bind_output_stream(b.ofilter, ost, ost->enc_sched_index, &settings);
    } else {
        // No complex graph feeds this stream, so it gets a graph of its own, reading from its
        // input stream through filter_desc.
        ret = fg_create_simple(ost->input_stream, ost, b.filter_desc, of->scheduler, ost->enc_sched_index, &settings);
    }
    if (ret < 0)
        return ret;
    // The filter side is attached above; this adds the remaining edge, from the encoder to this
    // stream's slot in the muxer.
    return of->scheduler->connect(SchNodeRef::enc(static_cast<uint32_t>(ost->enc_sched_index)),
                                  SchNodeRef::mux(static_cast<uint32_t>(of->sched_index),
                                                  static_cast<MuxStreamIdx>(ost->mux_sched_index)));
}

int output_filter_set_apad(OutputFilter* ofilter, const char* apad) {
    // av_freep also clears the pointer, so a repeated call replaces the value and a failed copy
    // leaves null, not a dangling pointer.
    av_freep(&ofilter->apad);
    ofilter->apad = av_strdup(apad);
    return ofilter->apad ? 0 : AVERROR(ENOMEM);
}

// Bits in *auto_disable are numbered by media type: a video output (0) sets 1 and an audio output
// (1) sets 2, so one of each gives 3. Bits already set are kept.
int map_unlabeled_graph_outputs(OutputFile* of, FileOptions* o, unsigned* auto_disable) {
    for (int g = 0; g < transcoder.nb_filtergraphs; g++) {
        FilterGraph* fg = transcoder.filtergraphs[g];
        for (int i = 0; i < fg->nb_outputs; i++) {
            OutputFilter* ofp = fg->outputs[i];
            // Labelled outputs are left for find_graph_output_by_label.
            if (ofp->link_label || ofp->bound)
                continue;
            const char* type = av_get_media_type_string(ofp->type);
            av_log(of, AV_LOG_VERBOSE, "Creating output stream from unlabeled output of complex filtergraph %d.",
                   fg->index);
            if (!o->nb_map_entries)
                av_log(of, AV_LOG_VERBOSE, " This overrides automatic %s mapping.", type ? type : "unknown");
            av_log(of, AV_LOG_VERBOSE, "\n");
            *auto_disable |= 1u << ofp->type;
            int ret = add_output_stream(of, o, ofp->type, nullptr, ofp, nullptr, nullptr);
            if (ret < 0)
                return ret;
        }
    }
    return 0;
}

// Compares labels exactly and returns the first unbound match in graph order, so if two outputs
// share a label, the second is found once the first is bound.
OutputFilter* find_graph_output_by_label(const char* label, int* graph_index, AVMediaType* type) {
    for (int g = 0; g < transcoder.nb_filtergraphs; g++) {
        FilterGraph* fg = transcoder.filtergraphs[g];
        for (int i = 0; i < fg->nb_outputs; i++) {
            OutputFilter* ofp = fg->outputs[i];
            if (ofp->bound || !ofp->link_label || strcmp(ofp->link_label, label))
                continue;
            *graph_index = fg->index;
            *type = ofp->type;
            return ofp;
        }
    }
    *graph_index = -1;
    *type = AVMEDIA_TYPE_UNKNOWN;
    return nullptr;
}

// ------------------------------------------------------ forced keyframes

namespace {

// The evaluator pairs names with values by position, so this order must agree with the KF_ indices
// into expr_const_values; the null ends the list.
const char* const kKeyframeConstNames[] = {"n", "n_forced", "prev_forced_n", "prev_forced_t", "t", nullptr};

int parse_keyframe_expression(OutputStream* ost, const char* text) {
    KeyframeForcing* kf = &ost->kf;
    int ret = av_expr_parse(&kf->expression, text, kKeyframeConstNames, nullptr, nullptr, nullptr, nullptr, 0, nullptr);
    if (ret < 0) {
        av_log(ost, AV_LOG_ERROR, "Invalid force_key_frames expression '%s'\n", text);
        return ret;
    }
    kf->expr_const_values[KF_NN] = 0;
    kf->expr_const_values[KF_N_FORCED] = 0;
    // NAN means that no keyframe has been forced yet, which an expression can test:
    // if(isnan(prev_forced_t),gte(t,13),gte(t,prev_forced_t+5)).
    kf->expr_const_values[KF_PREV_FORCED_N] = NAN;
    kf->expr_const_values[KF_PREV_FORCED_T] = NAN;
    return 0;
}

// Appends the times of one list item; "chapters[offset]" stands for every
// chapter start of the output plus the offset.
int parse_keyframe_item(OutputFile* of, OutputStream* ost, const char* item, int64_t* times, int* n) {
    if (!strncmp(item, "chapters", 8)) {
        int64_t offset = 0;
        // A bare "chapters" keeps offset 0. The offset may be negative: "chapters-0.1" gives
        // -100000, so a chapter starting at 60 s yields 59900000.
        if (item[8] && av_parse_time(&offset, item + 8, 1) < 0) {
            av_log(ost, AV_LOG_ERROR, "Invalid chapter time offset: %s\n", item + 8);
            return AVERROR(EINVAL);
        }
        AVFormatContext* oc = of->format_context;
        for (unsigned c = 0; c < oc->nb_chapters; c++) {
            const AVChapter* ch = oc->chapters[c];
            times[(*n)++] = av_rescale_q(ch->start, ch->time_base, kTimeBaseQ) + offset;
        }
        return 0;
    }
    int64_t t = 0;
    // The last argument selects duration syntax, with the result in microseconds: "00:01:30"
    // becomes 90000000.
    if (av_parse_time(&t, item, 1) < 0) {
        av_log(ost, AV_LOG_ERROR, "Invalid keyframe time: %s\n", item);
        return AVERROR(EINVAL);
    }
    times[(*n)++] = t;
    return 0;
}

int parse_keyframe_list(OutputFile* of, OutputStream* ost, const char* text) {
    int items = 1;
    int chapter_items = 0;
    for (const char* p = text; *p; p++)
        items += *p == ',';
    for (const char* p = text; (p = strstr(p, "chapters")); p += 8)
        chapter_items++;
    // A chapter item was already counted once as an item, hence the -1. For "0,chapters,30" and 4
    // chapters this is 3 + 1 * (4 - 1) = 6; with no chapters, "chapters" alone gives 0.
    int64_t size = items + static_cast<int64_t>(chapter_items) *
                               (static_cast<int64_t>(of->format_context->nb_chapters) - 1);
    if (size > INT_MAX)
        return AVERROR(ERANGE);
    // A size of 0 is legal, so at least one element is requested and a null result can only mean
    // failed allocation.
    auto* times = static_cast<int64_t*>(av_malloc_array(std::max<int64_t>(size, 1), sizeof(int64_t)));
    if (!times)
        return AVERROR(ENOMEM);
    // Splitting writes terminators into the text, and the option string must stay intact because
    // other streams may resolve to it.
    CharPtr copy(av_strdup(text));
    if (!copy) {
        av_free(times);
        return AVERROR(ENOMEM);
    }
    int n = 0;
    // Every comma separates an item, empty ones included (they are refused
    // as times), so the count matches the size computed above.
    for (char* item = copy.get();;) {
        char* comma = strchr(item, ',');
        if (comma)
            *comma = 0;
        int ret = parse_keyframe_item(of, ost, item, times, &n);
        if (ret < 0) {
            av_free(times);
            return ret;
        }
        if (!comma)
            break;
        item = comma + 1;
    }
    ZV_ASSERT_TEXT(n == size, "index == size");
    // Times may be given in any order and chapter starts can fall between them, as in
    // "30,chapters,5". Duplicates are kept.
    std::sort(times, times + n);
    // Ownership of the array passes to the stream here; before this point each error path frees
    // it.
    ost->kf.pts = times;
    ost->kf.nb_pts = n;
    return 0;
}

}  // namespace

// Skips streams without an encoder, as a copied stream's keyframes can't be chosen. Each remaining
// stream parses its own value, and the first failure ends the loop.
int parse_forced_keyframes(OutputFile* of, FileOptions* o) {
    for (int i = 0; i < of->nb_streams; i++) {
        OutputStream* ost = of->streams[i];
        if (ost->type != AVMEDIA_TYPE_VIDEO || !ost->enc_ctx)
            continue;
        const char* text = nullptr;
        resolve_stream_string(ost, &o->force_key_frames, of->format_context, ost->stream, &text);
        if (!text)
            continue;
        int ret = 0;
        // The keywords must match in full, whereas "expr:" is a prefix. Anything else is read as a
        // time list, so a misspelt keyword is reported as an invalid keyframe time.
        if (!strncmp(text, "expr:", 5)) {
            ret = parse_keyframe_expression(ost, text + 5);
        } else if (!strcmp(text, "source")) {
            ost->kf.kind = KF_FORCE_SOURCE;
        } else if (!strcmp(text, "source_no_drop")) {
            av_log(ost, AV_LOG_WARNING,
                   "The 'source_no_drop' value for -force_key_frames is deprecated, use just 'source'\n");
            ost->kf.kind = KF_FORCE_SOURCE;
        } else {
            ret = parse_keyframe_list(of, ost, text);
        }
        if (ret < 0)
            return ret;
    }
    return 0;
}

}  // namespace zv
