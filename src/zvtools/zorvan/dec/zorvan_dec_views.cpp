// Multiview decoding: view requests become decoder outputs, the format
// callback tells the codec which views to decode, and the buffer callback
// marks each frame with the outputs that want its view.
#include <cstring>

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/stereo3d.h>
}

#include "zvtools/zorvan/common/zorvan_state.h"
#include "zvtools/zorvan/dec/zorvan_dec_internal.h"

namespace zv {

namespace {

// Two VIEW_ALL requests match whatever their values; otherwise both type and value must agree, so
// index 1 and ID 1 stay separate requests even if they end up naming the same view.
bool same_request(const ViewSelector& a, const ViewSelector& b) {
    if (a.type == VIEW_ALL)
        return b.type == VIEW_ALL;
    return a.type == b.type && a.value == b.value;
}

// Only the implicit request for view index 0 needs no view setup.
bool default_view_only(const Decoder* dec) {
    // With this true, dec_get_format skips the setup. A second request of a different kind, or a
    // sole request for index 1, makes it false.
    return dec->nb_view_requests == 1 && dec->view_requests[0].selector.type == VIEW_INDEX &&
           dec->view_requests[0].selector.value == 0;
}

void want(DecoderAvailableView* v, uint32_t output) {
    // The 64-bit one keeps the shift valid for outputs up to 63. ORing lets several requests share
    // a view: outputs 0 and 2 give the mask 5.
    v->outputs |= uint64_t(1) << output;
    v->wanted = true;
}

// A requested view the sequence does not have: with -xerror an error that
// stops the setup, otherwise a warning and the request is skipped.
struct Unavailable {
    void* log_ctx;
    bool xerror;
    int level() const { return xerror ? AV_LOG_ERROR : AV_LOG_WARNING; }
    // Returning 0 lets the loop in dec_select_views go on to the next request; if every request is
    // skipped this way, its check for an empty selection still fails.
    int result() const { return xerror ? AVERROR(EINVAL) : 0; }
};

// A return of 0 covers both a match and a tolerated miss, so the caller has to look at the wanted
// flags to learn whether anything was selected.
int match_request(const DecoderViewRequest& r, DecoderAvailableView* views, unsigned n, const Unavailable& miss) {
    switch (r.selector.type) {
    case VIEW_INDEX:
        if (r.selector.value < n) {
            want(&views[r.selector.value], r.output);
            return 0;
        }
        av_log(miss.log_ctx, miss.level(),
               "View with index %u requested, but only %u views available in current video sequence (more "
               "views may or may not be available in later sequences).\n",
               r.selector.value, n);
        return miss.result();
    case VIEW_ID:
        for (unsigned i = 0; i < n; i++)
            if (views[i].id == r.selector.value) {
                want(&views[i], r.output);
                return 0;
            }
        av_log(miss.log_ctx, miss.level(),
               "View with ID %u requested, but is not available in the video sequence\n", r.selector.value);
        return miss.result();
    case VIEW_POSITION:
        // A position of -1 means unknown. It is ruled out before the cast, which would otherwise
        // turn it into a huge unsigned value that a selector could equal.
        for (unsigned i = 0; i < n; i++)
            if (views[i].position >= 0 && static_cast<unsigned>(views[i].position) == r.selector.value) {
                want(&views[i], r.output);
                return 0;
            }
        av_log(miss.log_ctx, miss.level(),
               "View position '%s' requested, but is not available in the video sequence\n",
               av_stereo3d_view_name(r.selector.value));
        return miss.result();
    // All views get the same output bit, so that one output receives the frames of each view.
    case VIEW_ALL:
        for (unsigned i = 0; i < n; i++)
            want(&views[i], r.output);
        return 0;
    case VIEW_NONE:
        break;
    }
    return 0;
}

// Element values of array options travel as int64: the option API converts
// any integer element type to and from it, but not between narrower types
// (the exported view arrays are unsigned, "view_ids" is signed).

// The values of the codec's array option `name`, when it has exactly n
// elements; false otherwise.
bool read_view_array(void* codec_obj, const char* name, unsigned n, int64_t* out) {
    // The size is checked before the read because out is filled with n values that the caller
    // pairs with the view ids by index; an array of another length could not be paired.
    unsigned size = 0;
    return av_opt_get_array_size(codec_obj, name, AV_OPT_SEARCH_CHILDREN, &size) >= 0 && size == n &&
           av_opt_get_array(codec_obj, name, AV_OPT_SEARCH_CHILDREN, 0, n, AV_OPT_TYPE_INT64, out) >= 0;
}

// Replaces the codec's "view_ids" with the given ids.
int set_view_ids(void* codec_obj, const int* ids, unsigned n) {
    // n must not exceed kMaxVideoViews. dec_select_views adds at most one id per available view,
    // and dec_read_available_views keeps that count within the limit.
    int64_t values[kMaxVideoViews];
    for (unsigned i = 0; i < n; i++)
        values[i] = ids[i];
    unsigned old = 0;
    // Setting elements at index 0 inserts them before the existing ones, so the old ones are
    // deleted first by passing a null value. Without this, writing 0,1 over an old list of 0 would
    // leave 0,1,0.
    if (av_opt_get_array_size(codec_obj, "view_ids", AV_OPT_SEARCH_CHILDREN, &old) >= 0 && old) {
        int ret = av_opt_set_array(codec_obj, "view_ids", AV_OPT_SEARCH_CHILDREN, 0, old, AV_OPT_TYPE_INT64, nullptr);
        if (ret < 0)
            return ret;
    }
    return av_opt_set_array(codec_obj, "view_ids", AV_OPT_SEARCH_CHILDREN, 0, n, AV_OPT_TYPE_INT64, values);
}

}  // namespace

// The order matters: the available views are read afresh, the requests are matched against them,
// and only then are the chosen ids written to the codec. The spare frame is allocated on the first
// successful pass and kept for later ones.
int dec_setup_views(Decoder* dec, void* codec_obj, const char* codec_name) {
    int ret = dec_read_available_views(dec, codec_obj, codec_name);
    if (ret < 0)
        return ret;
    int wanted[kMaxVideoViews];
    unsigned nb_wanted = 0;
    ret = dec_select_views(dec, dec->view_requests, dec->nb_view_requests, transcoder.settings.xerror != 0,
                           dec->available_views, dec->nb_available_views, wanted, &nb_wanted);
    if (ret < 0)
        return ret;
    if ((ret = set_view_ids(codec_obj, wanted, nb_wanted)) < 0)
        return ret;
    if (!dec->spare_frame && !(dec->spare_frame = av_frame_alloc()))
        return AVERROR(ENOMEM);
    return 0;
}

// Works only on the arrays passed in; wanted_ids needs room for nb_views entries. For example,
// with view ids 0 and 1, a request for index 1 on output 0 and one for all views on output 1 give
// masks 2 and 3, and wanted_ids becomes 0,1.
int dec_select_views(void* log_ctx, const DecoderViewRequest* requests, int nb_requests, bool xerror,
                     DecoderAvailableView* views, int nb_views, int* wanted_ids, unsigned* nb_wanted) {
    const Unavailable miss{log_ctx, xerror};
    *nb_wanted = 0;
    // Marks from an earlier selection are cleared, or views no longer requested would remain
    // wanted.
    for (int i = 0; i < nb_views; i++) {
        views[i].outputs = 0;
        views[i].wanted = false;
    }
    for (int i = 0; i < nb_requests; i++) {
        int ret = match_request(requests[i], views, static_cast<unsigned>(nb_views), miss);
        if (ret < 0)
            return ret;
    }
    // Ids are collected in the order of the views, not of the requests, and a view wanted by
    // several requests is listed once.
    for (int i = 0; i < nb_views; i++)
        if (views[i].wanted)
            wanted_ids[(*nb_wanted)++] = static_cast<int>(views[i].id);
    if (!*nb_wanted) {
        av_log(log_ctx, AV_LOG_ERROR, "No views were selected for decoding\n");
        return AVERROR(EINVAL);
    }
    return 0;
}

int dec_read_available_views(Decoder* dec, void* codec_obj, const char* codec_name) {
    // The old list goes first, so any failure below leaves a null pointer and a zero count rather
    // than views of an earlier sequence.
    av_freep(&dec->available_views);
    dec->nb_available_views = 0;
    unsigned n = 0;
    // A missing option means no multiview support and is an error, while an option that exists but
    // is empty is handled below as a single view.
    if (av_opt_get_array_size(codec_obj, "view_ids_available", AV_OPT_SEARCH_CHILDREN, &n) < 0) {
        av_log(dec, AV_LOG_ERROR, "Multiview decoding requested, but decoder '%s' does not support it\n",
               codec_name);
        return AVERROR(ENOSYS);
    }
    if (n >= kMaxVideoViews) {
        av_log(dec, AV_LOG_ERROR, "Too many views in video: %u\n", n);
        return AVERROR(ENOSYS);
    }
    // The zero fill supplies id 0 when the codec exports no ids and nothing is read into the
    // array.
    int64_t ids[kMaxVideoViews] = {};
    int64_t pos[kMaxVideoViews] = {};
    bool have_pos = false;
    if (n) {
        int ret = av_opt_get_array(codec_obj, "view_ids_available", AV_OPT_SEARCH_CHILDREN, 0, n,
                                   AV_OPT_TYPE_INT64, ids);
        if (ret < 0)
            return ret;
        // Positions are optional: if they cannot be read, each view gets -1 and no request by
        // position matches.
        have_pos = read_view_array(codec_obj, "view_pos_available", n, pos);
    }
    // A codec that exports nothing decodes a single view with id 0.
    const unsigned count = n ? n : 1;
    auto* views = static_cast<DecoderAvailableView*>(av_calloc(count, sizeof(DecoderAvailableView)));
    if (!views)
        return AVERROR(ENOMEM);
    for (unsigned i = 0; i < count; i++) {
        views[i].id = static_cast<unsigned>(ids[i]);
        views[i].position = have_pos ? static_cast<int>(pos[i]) : -1;
    }
    dec->available_views = views;
    dec->nb_available_views = static_cast<int>(count);
    return 0;
}

// Returns a bit mask of outputs. A frame without view side data counts as view 0, and an id that
// is not listed, or that no request wants, gives 0.
uint64_t dec_view_outputs(const Decoder* dec, const AVFrame* frame) {
    const AVFrameSideData* sd = av_frame_get_side_data(frame, AV_FRAME_DATA_VIEW_ID);
    int id = 0;
    if (sd && sd->size >= sizeof(int))
        memcpy(&id, sd->data, sizeof(int));
    for (int i = 0; i < dec->nb_available_views; i++)
        if (dec->available_views[i].id == static_cast<unsigned>(id))
            return dec->available_views[i].outputs;
    return 0;
}

// Turns a view request into a decoder output, reusing the output of an equal earlier request.
// Requests for index 0, index 1 and index 0 again yield output 0, a newly added output, and output
// 0.
int dec_request_view(Decoder* dec, const ViewSelector* vs, SchNodeRef* src) {
    if (dec->views_user_set) {
        if (vs && vs->type != VIEW_NONE) {
            av_log(dec, AV_LOG_ERROR,
                   "Manually selecting views with -view_ids cannot be combined with view selection via stream "
                   "specifiers. It is strongly recommended you always use stream specifiers only.\n");
            return AVERROR(EINVAL);
        }
        *src = SchNodeRef::dec(dec->sched_index, 0);
        return 0;
    }
    // A null or VIEW_NONE selector becomes view index 0, so it shares its output with an explicit
    // request for that index.
    ViewSelector want_vs = (vs && vs->type != VIEW_NONE) ? *vs : ViewSelector{VIEW_INDEX, 0};
    for (int i = 0; i < dec->nb_view_requests; i++)
        if (same_request(want_vs, dec->view_requests[i].selector)) {
            *src = SchNodeRef::dec(dec->sched_index, dec->view_requests[i].output);
            return 0;
        }
    if (dec->nb_view_requests >= kMaxViewRequests) {
        av_log(dec, AV_LOG_ERROR, "Too many view specifiers\n");
        return AVERROR(ENOSYS);
    }
    uint32_t output = 0;
    // The first request takes output 0 without asking the scheduler; only later distinct ones add
    // an output.
    if (dec->nb_view_requests) {
        int ret = dec->scheduler->add_decoder_output(dec->sched_index);
        if (ret < 0)
            return ret;
        output = static_cast<uint32_t>(ret);
    }
    // Stored only once the output exists, so a scheduler failure leaves the table unchanged.
    dec->view_requests[dec->nb_view_requests++] = {want_vs, output};
    *src = SchNodeRef::dec(dec->sched_index, output);
    return 0;
}

// The codec calls this to negotiate a pixel format, and c->opaque must hold the Decoder. Returning
// AV_PIX_FMT_NONE makes the negotiation fail when the views cannot be set up.
AVPixelFormat dec_get_format(AVCodecContext* c, const AVPixelFormat* fmts) {
    auto* dec = static_cast<Decoder*>(c->opaque);
    if (dec->nb_view_requests && !default_view_only(dec)) {
        // With frame threading each worker negotiates on its own copy of
        // the context, and only that copy holds what the current sequence
        // offers and takes the views to decode.
        int ret = dec_setup_views(dec, c, c->codec->name);
        if (ret < 0) {
            av_log(dec, AV_LOG_ERROR, "Error setting up multiview decoding: %s\n", err_str(ret).c_str());
            return AV_PIX_FMT_NONE;
        }
    }
    return dec_choose_hw_format(dec, fmts);
}

int dec_get_buffer(AVCodecContext* c, AVFrame* frame, int flags) {
    auto* dec = static_cast<Decoder*>(c->opaque);
    if (dec->available_views) {
        // A zero mask leaves frame->opaque as it was. The mask is stored in the pointer value
        // itself, so it needs no allocation or freeing.
        if (uint64_t outputs = dec_view_outputs(dec, frame))
            frame->opaque = reinterpret_cast<void*>(static_cast<uintptr_t>(outputs));
    }
    return avcodec_default_get_buffer2(c, frame, flags);
}

}  // namespace zv
