// RAII holders for library objects, and nothing else. Every library handle
// that a unit keeps gets its holder here, so ownership shows in the type.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/bprint.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/threadmessage.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <memory>

namespace zv {

// Deleters for library objects freed through a pointer to the pointer.
template <auto F>
struct FreePP {
    template <class T>
    void operator()(T* p) const noexcept { F(&p); }
};
// Deleters for library objects freed through the pointer itself.
template <auto F>
struct FreeP {
    template <class T>
    void operator()(T* p) const noexcept { F(p); }
};

using PacketPtr = std::unique_ptr<AVPacket, FreePP<av_packet_free>>;
using FramePtr = std::unique_ptr<AVFrame, FreePP<av_frame_free>>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, FreePP<avcodec_free_context>>;
using InputFormatPtr = std::unique_ptr<AVFormatContext, FreePP<avformat_close_input>>;
using FilterGraphPtr = std::unique_ptr<AVFilterGraph, FreePP<avfilter_graph_free>>;
using BsfPtr = std::unique_ptr<AVBSFContext, FreePP<av_bsf_free>>;
using SwsPtr = std::unique_ptr<SwsContext, FreeP<sws_freeContext>>;
using SwrPtr = std::unique_ptr<SwrContext, FreePP<swr_free>>;
using BufferRefPtr = std::unique_ptr<AVBufferRef, FreePP<av_buffer_unref>>;
using BufferPoolPtr = std::unique_ptr<AVBufferPool, FreePP<av_buffer_pool_uninit>>;
using CharPtr = std::unique_ptr<char, FreeP<av_free>>;

// An output format context: closes its I/O unless the format has no file.
struct OutputFormatFree {
    void operator()(AVFormatContext* s) const noexcept {
        if (s && s->oformat && !(s->oformat->flags & AVFMT_NOFILE))
            avio_closep(&s->pb);
        avformat_free_context(s);
    }
};
using OutputFormatPtr = std::unique_ptr<AVFormatContext, OutputFormatFree>;

// Owns an AVDictionary.
class Dict {
public:
    Dict() = default;
    explicit Dict(AVDictionary* d) : d_(d) {}
    Dict(const Dict&) = delete;
    Dict& operator=(const Dict&) = delete;
    Dict(Dict&& o) noexcept : d_(o.release()) {}
    Dict& operator=(Dict&& o) noexcept { reset(o.release()); return *this; }
    ~Dict() { av_dict_free(&d_); }
    AVDictionary* get() const { return d_; }
    AVDictionary** addr() { return &d_; }
    AVDictionary* release() { AVDictionary* d = d_; d_ = nullptr; return d; }
    void reset(AVDictionary* d = nullptr) { av_dict_free(&d_); d_ = d; }
    int count() const { return av_dict_count(d_); }
private:
    AVDictionary* d_ = nullptr;
};

using ThreadMessageQueuePtr = std::unique_ptr<AVThreadMessageQueue, FreePP<av_thread_message_queue_free>>;

// An AVBPrint that is finalized when it goes out of scope. The buffer is
// unlimited (AV_BPRINT_SIZE_UNLIMITED) unless a limit is given.
class BPrint {
public:
    explicit BPrint(unsigned size_max = AV_BPRINT_SIZE_UNLIMITED) { av_bprint_init(&bp_, 0, size_max); }
    BPrint(const BPrint&) = delete;
    BPrint& operator=(const BPrint&) = delete;
    ~BPrint() { av_bprint_finalize(&bp_, nullptr); }
    AVBPrint* get() { return &bp_; }
    AVBPrint* operator->() { return &bp_; }
    const char* str() const { return bp_.str; }
    unsigned len() const { return bp_.len; }
    // False when an allocation failed and the text is truncated.
    bool complete() const { return av_bprint_is_complete(&bp_) != 0; }
    void clear() { av_bprint_clear(&bp_); }
    // Hands the text over as an av_malloc'ed string (null on failure) and
    // leaves the holder empty.
    char* release() {
        char* s = nullptr;
        av_bprint_finalize(&bp_, &s);
        av_bprint_init(&bp_, 0, AV_BPRINT_SIZE_UNLIMITED);
        return s;
    }
private:
    AVBPrint bp_;
};

}  // namespace zv
