// Copy-on-write side records in the opaque_ref buffer of packets and frames.
#include "zvtools/zorvan/common/zorvan_frame_trace.h"

#include <climits>
#include <cstring>

extern "C" {
#include <libavutil/mem.h>
}

namespace zv {

namespace {

void free_trace(void*, uint8_t* data) {
    auto* t = reinterpret_cast<FrameTrace*>(data);
    avcodec_parameters_free(&t->encoder_params);
    av_free(data);
}

// A new buffer holding a copy of src (or the initial values); null on
// memory failure.
AVBufferRef* new_trace_buffer(const FrameTrace* src) {
    auto* t = static_cast<FrameTrace*>(av_malloc(sizeof(FrameTrace)));
    if (!t)
        return nullptr;
    *t = src ? *src : frame_trace_initial();
    t->encoder_params = nullptr;
    if (src && src->encoder_params) {
        t->encoder_params = avcodec_parameters_alloc();
        if (!t->encoder_params || avcodec_parameters_copy(t->encoder_params, src->encoder_params) < 0) {
            free_trace(nullptr, reinterpret_cast<uint8_t*>(t));
            return nullptr;
        }
    }
    AVBufferRef* buf = av_buffer_create(reinterpret_cast<uint8_t*>(t), sizeof(*t), free_trace, nullptr, 0);
    if (!buf)
        free_trace(nullptr, reinterpret_cast<uint8_t*>(t));
    return buf;
}

// The record in *ref, made or replaced as the access needs. A buffer of any
// other size is not ours and is replaced by a fresh record.
FrameTrace* trace_in(AVBufferRef** ref, bool readonly) {
    const bool ours = *ref && (*ref)->size == sizeof(FrameTrace);
    if (ours && (readonly || av_buffer_is_writable(*ref)))
        return reinterpret_cast<FrameTrace*>((*ref)->data);
    AVBufferRef* fresh = new_trace_buffer(ours ? reinterpret_cast<const FrameTrace*>((*ref)->data) : nullptr);
    if (!fresh)
        return nullptr;
    av_buffer_unref(ref);
    *ref = fresh;
    return reinterpret_cast<FrameTrace*>(fresh->data);
}

// The pool's own buffers: zeroed records whose free function also frees
// what a record still owns when the pool lets it go.
AVBufferRef* alloc_pooled_trace(void*, size_t size) {
    auto* t = static_cast<uint8_t*>(av_mallocz(size));
    if (!t)
        return nullptr;
    AVBufferRef* buf = av_buffer_create(t, size, free_trace, nullptr, 0);
    if (!buf)
        av_free(t);
    return buf;
}

}  // namespace

AVBufferPool* frame_trace_pool_create() {
    return av_buffer_pool_init2(sizeof(FrameTrace), nullptr, alloc_pooled_trace, nullptr);
}

FrameTrace* packet_trace_writable(AVPacket* pkt, AVBufferPool* pool) {
    if (pkt->opaque_ref || !pool)
        return packet_trace_writable(pkt);
    AVBufferRef* buf = av_buffer_pool_get(pool);
    if (!buf)
        return nullptr;
    auto* t = reinterpret_cast<FrameTrace*>(buf->data);
    // A record an encoder wrote to in place comes back owning its parameters.
    avcodec_parameters_free(&t->encoder_params);
    *t = frame_trace_initial();
    pkt->opaque_ref = buf;
    return t;
}

FrameTrace frame_trace_initial() {
    FrameTrace t;
    memset(&t, 0, sizeof(t));
    t.estimated_dts = 0;
    t.decoded_index = UINT64_MAX;
    t.decoded_pts = AV_NOPTS_VALUE;
    t.decoded_tb = {0, 0};
    t.graph_frame_rate = {0, 0};
    t.raw_sample_bits = 0;
    for (int64_t& p : t.probe_times)
        p = INT64_MIN;
    t.encoder_params = nullptr;
    return t;
}

FrameTrace* frame_trace_writable(AVFrame* frame) { return trace_in(&frame->opaque_ref, false); }
FrameTrace* packet_trace_writable(AVPacket* pkt) { return trace_in(&pkt->opaque_ref, false); }
const FrameTrace* frame_trace_readonly(AVFrame* frame) { return trace_in(&frame->opaque_ref, true); }
const FrameTrace* packet_trace_readonly(AVPacket* pkt) { return trace_in(&pkt->opaque_ref, true); }

}  // namespace zv
