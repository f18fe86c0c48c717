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

bool same_request(const ViewSelector& a, const ViewSelector& b) {
    if (a.type == VIEW_ALL)
        return b.type == VIEW_ALL;
    return a.type == b.type && a.value == b.value;
}

// Only the implicit request for view index 0 needs no view setup.
bool default_view_only(const Decoder* dec) {
    return dec->nb_view_requests == 1 && dec->view_requests[0].selector.type == VIEW_INDEX &&
           dec->view_requests[0].selector.value == 0;
}

// A requested view the sequence does not have: an error with -xerror,
// otherwise a warning and the request is skipped.
int view_unavailable() {
    return transcoder.settings.xerror ? AVERROR(EINVAL) : 0;
}

int log_unavailable_level() { return transcoder.settings.xerror ? AV_LOG_ERROR : AV_LOG_WARNING; }

void want(DecoderAvailableView* v, uint32_t output) {
    v->outputs |= uint64_t(1) << output;
    v->wanted = true;
}

int match_request(Decoder* dec, const DecoderViewRequest& r) {
    DecoderAvailableView* views = dec->available_views;
    unsigned n = static_cast<unsigned>(dec->nb_available_views);
    switch (r.selector.type) {
    case VIEW_INDEX:
        if (r.selector.value < n) {
            want(&views[r.selector.value], r.output);
            return 0;
        }
        av_log(dec, log_unavailable_level(),
               "View with index %u requested, but only %u views available in current video sequence (more "
               "views may or may not be available in later sequences).\n",
               r.selector.value, n);
        return view_unavailable();
    case VIEW_ID:
        for (unsigned i = 0; i < n; i++)
            if (views[i].id == r.selector.value) {
                want(&views[i], r.output);
                return 0;
            }
        av_log(dec, log_unavailable_level(), "View with ID %u requested, but is not available in the video sequence\n",
               r.selector.value);
        return view_unavailable();
    case VIEW_POSITION:
        for (unsigned i = 0; i < n; i++)
            if (views[i].position >= 0 && static_cast<unsigned>(views[i].position) == r.selector.value) {
                want(&views[i], r.output);
                return 0;
            }
        av_log(dec, log_unavailable_level(),
               "View position '%s' requested, but is not available in the video sequence\n",
               av_stereo3d_view_name(r.selector.value));
        return view_unavailable();
    case VIEW_ALL:
        for (unsigned i = 0; i < n; i++)
            want(&views[i], r.output);
        return 0;
    case VIEW_NONE:
        break;
    }
    return 0;
}

// Reads the views the codec offers for the current sequence.
int read_available_views(Decoder* dec) {
    AVCodecContext* c = dec->codec_context;
    av_freep(&dec->available_views);
    dec->nb_available_views = 0;
    unsigned n = 0;
    if (av_opt_get_array_size(c, "view_ids_available", AV_OPT_SEARCH_CHILDREN, &n) < 0) {
        av_log(dec, AV_LOG_ERROR, "Multiview decoding requested, but decoder '%s' does not support it\n",
               c->codec->name);
        return AVERROR(ENOSYS);
    }
    if (n >= 32) {
        av_log(dec, AV_LOG_ERROR, "Too many views in video: %u\n", n);
        return AVERROR(ENOSYS);
    }
    unsigned count = n ? n : 1;
    auto* views = static_cast<DecoderAvailableView*>(av_calloc(count, sizeof(DecoderAvailableView)));
    if (!views)
        return AVERROR(ENOMEM);
    dec->available_views = views;
    dec->nb_available_views = static_cast<int>(count);
    for (unsigned i = 0; i < count; i++)
        views[i].position = -1;
    if (!n)
        return 0;

    int ids[32] = {};
    int ret = av_opt_get_array(c, "view_ids_available", AV_OPT_SEARCH_CHILDREN, 0, n, AV_OPT_TYPE_INT, ids);
    if (ret < 0)
        return ret;
    unsigned npos = 0;
    int pos[32] = {};
    bool have_pos = av_opt_get_array_size(c, "view_pos_available", AV_OPT_SEARCH_CHILDREN, &npos) >= 0 &&
                    npos == n &&
                    av_opt_get_array(c, "view_pos_available", AV_OPT_SEARCH_CHILDREN, 0, n, AV_OPT_TYPE_INT, pos) >= 0;
    for (unsigned i = 0; i < n; i++) {
        views[i].id = static_cast<unsigned>(ids[i]);
        if (have_pos)
            views[i].position = pos[i];
    }
    return 0;
}

int setup_views(Decoder* dec) {
    int ret = read_available_views(dec);
    if (ret < 0)
        return ret;
    for (int i = 0; i < dec->nb_view_requests; i++)
        if ((ret = match_request(dec, dec->view_requests[i])) < 0)
            return ret;

    int wanted[32];
    unsigned nb_wanted = 0;
    for (int i = 0; i < dec->nb_available_views; i++)
        if (dec->available_views[i].wanted)
            wanted[nb_wanted++] = static_cast<int>(dec->available_views[i].id);
    if (!nb_wanted) {
        av_log(dec, AV_LOG_ERROR, "No views were selected for decoding\n");
        return AVERROR(EINVAL);
    }
    AVCodecContext* c = dec->codec_context;
    unsigned old = 0;
    if (av_opt_get_array_size(c, "view_ids", AV_OPT_SEARCH_CHILDREN, &old) >= 0 && old)
        av_opt_set_array(c, "view_ids", AV_OPT_SEARCH_CHILDREN, 0, old, AV_OPT_TYPE_INT, nullptr);
    ret = av_opt_set_array(c, "view_ids", AV_OPT_SEARCH_CHILDREN, 0, nb_wanted, AV_OPT_TYPE_INT, wanted);
    if (ret < 0)
        return ret;
    if (!dec->spare_frame && !(dec->spare_frame = av_frame_alloc()))
        return AVERROR(ENOMEM);
    return 0;
}

}  // namespace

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
    if (dec->nb_view_requests) {
        int ret = dec->scheduler->add_decoder_output(dec->sched_index);
        if (ret < 0)
            return ret;
        output = static_cast<uint32_t>(ret);
    }
    dec->view_requests[dec->nb_view_requests++] = {want_vs, output};
    *src = SchNodeRef::dec(dec->sched_index, output);
    return 0;
}

AVPixelFormat dec_get_format(AVCodecContext* c, const AVPixelFormat* fmts) {
    auto* dec = static_cast<Decoder*>(c->opaque);
    if (dec->nb_view_requests && !default_view_only(dec)) {
        int ret = setup_views(dec);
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
        const AVFrameSideData* sd = av_frame_get_side_data(frame, AV_FRAME_DATA_VIEW_ID);
        unsigned id = sd && sd->size >= sizeof(int) ? static_cast<unsigned>(*reinterpret_cast<const int*>(sd->data)) : 0;
        for (int i = 0; i < dec->nb_available_views; i++)
            if (dec->available_views[i].id == id) {
                frame->opaque = reinterpret_cast<void*>(static_cast<uintptr_t>(dec->available_views[i].outputs));
                break;
            }
    }
    return avcodec_default_get_buffer2(c, frame, flags);
}

}  // namespace zv
