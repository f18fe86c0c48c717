// Helpers shared by every unit of both programs: C++ replacements for the
// library macros that are not valid C++, RAII holders for library objects,
// the assertion stop and the result-merge rule.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <cstdint>
#include <memory>
#include <string>

namespace zv {

// AV_TIME_BASE_Q is a compound literal in the headers.
inline constexpr AVRational kTimeBaseQ{1, AV_TIME_BASE};

// av_err2str / av_ts2str / av_ts2timestr / av_fourcc2str replacements.
std::string err_str(int errnum);
std::string ts_str(int64_t ts);
std::string ts_time_str(int64_t ts, AVRational tb);
std::string fourcc_str(uint32_t fourcc);

// Merges a later task or trailer result into an earlier one: a negative later
// code replaces an earlier one that is not negative or is AVERROR_EOF; an
// earlier failure otherwise stands.
inline int merge_result(int earlier, int later) {
    if (later < 0 && (earlier >= 0 || earlier == AVERROR_EOF))
        return later;
    return earlier;
}

// Logs "Assertion %s failed at %s:%d\n" at panic level and aborts. The path
// printed is "src/zvtools/<file name>", whatever folder the unit sits in, so
// messages stay stable when units move.
[[noreturn]] void assert_fail(const char* cond, const char* file_name, int line);

// printf-style formatting into a std::string.
std::string str_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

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

}  // namespace zv

// ZV_ASSERT(expr, "printed condition"): stops the program on a programming
// error. The printed text is separate because messages quote fixed texts.
#define ZV_ASSERT_TEXT(expr, text) \
    do { if (!(expr)) ::zv::assert_fail(text, __FILE_NAME__, __LINE__); } while (0)
#define ZV_ASSERT(expr) ZV_ASSERT_TEXT(expr, #expr)
