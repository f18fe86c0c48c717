// Per-task benchmark lines, the unused codec option check and the iterators
// over all input and output streams.
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <sys/resource.h>

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/time.h>
}

#include "zvtools/zorvan/common/zorvan_support.h"
#include "zvtools/zorvan/common/zorvan_state.h"

namespace zv {

// ------------------------------------------------------------ benchmark

namespace {

std::mutex benchmark_lock;
BenchmarkSample last_benchmark_sample{};  // guarded by benchmark_lock

int64_t timeval_us(const struct timeval& tv) { return tv.tv_sec * 1000000LL + tv.tv_usec; }

}  // namespace

BenchmarkSample take_benchmark_sample() {
    BenchmarkSample s{};
    s.wall_us = av_gettime_relative();
    struct rusage ru = {};
    if (!getrusage(RUSAGE_SELF, &ru)) {
        s.user_us = timeval_us(ru.ru_utime);
        s.sys_us = timeval_us(ru.ru_stime);
    }
    return s;
}

void set_benchmark_reference(const BenchmarkSample& s) {
    std::lock_guard<std::mutex> lock(benchmark_lock);
    last_benchmark_sample = s;
}

void benchmark_mark(const char* fmt, ...) {
    if (!transcoder.settings.benchmark_all)
        return;
    std::lock_guard<std::mutex> lock(benchmark_lock);
    BenchmarkSample now = take_benchmark_sample();
    if (fmt) {
        char msg[1024];
        va_list va;
        va_start(va, fmt);
        vsnprintf(msg, sizeof(msg), fmt, va);
        va_end(va);
        av_log(nullptr, AV_LOG_INFO, "bench: %8llu user %8llu sys %8llu real %s \n",
               static_cast<unsigned long long>(now.user_us - last_benchmark_sample.user_us),
               static_cast<unsigned long long>(now.sys_us - last_benchmark_sample.sys_us),
               static_cast<unsigned long long>(now.wall_us - last_benchmark_sample.wall_us), msg);
    }
    last_benchmark_sample = now;
}

// ------------------------------------------------------- option checks

int check_codec_options_used(const AVDictionary* opts, const AVDictionary* used, void* logctx, int decode) {
    const AVClass* codec_class = avcodec_get_class();
    const AVClass* format_class = avformat_get_class();
    constexpr int search = AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ;
    const int wanted = decode ? AV_OPT_FLAG_DECODING_PARAM : AV_OPT_FLAG_ENCODING_PARAM;

    const AVDictionaryEntry* e = nullptr;
    while ((e = av_dict_iterate(opts, e))) {
        if (av_dict_get(used, e->key, nullptr, 0))
            continue;
        CharPtr name(av_strdup(e->key));
        if (!name)
            return AVERROR(ENOMEM);
        if (char* colon = strchr(name.get(), ':'))
            *colon = '\0';
        const AVOption* option = av_opt_find(&codec_class, name.get(), nullptr, 0, search);
        const AVOption* format_option = av_opt_find(&format_class, name.get(), nullptr, 0, search);
        if (!option || format_option)
            continue;
        if (!(option->flags & wanted)) {
            av_log(logctx, AV_LOG_ERROR, "Codec AVOption %s (%s) is not a %s option.\n", e->key,
                   option->help ? option->help : "", decode ? "decoding" : "encoding");
            return AVERROR(EINVAL);
        }
        av_log(logctx, AV_LOG_WARNING,
               "Codec AVOption %s (%s) has not been used for any stream. The most likely reason is either wrong "
               "type (e.g. a video option with no video streams) or that it is a private option of some decoder "
               "which was not actually used for any stream.\n",
               e->key, option->help ? option->help : "");
    }
    return 0;
}

// ------------------------------------------------------------ iteration
// The walk itself is generic; where a stream sits and how many streams a
// file has come from the file records, which the input and output stages
// define. Until those exist the file arrays are empty.

namespace {

struct StreamPosition {
    int file;
    int index;
};

template <class Stream>
struct StreamWalk {
    int (*nb_files)();
    int (*nb_streams)(int file);
    Stream* (*stream_at)(int file, int index);
    StreamPosition (*position_of)(const Stream* st);
};

template <class Stream>
Stream* next_stream(const StreamWalk<Stream>& walk, const Stream* prev) {
    StreamPosition pos = prev ? walk.position_of(prev) : StreamPosition{0, -1};
    for (int f = pos.file; f < walk.nb_files(); f++) {
        int next = f == pos.file ? pos.index + 1 : 0;
        if (next < walk.nb_streams(f))
            return walk.stream_at(f, next);
    }
    return nullptr;
}

int nb_input_files() { return transcoder.nb_input_files; }
int nb_output_files() { return transcoder.nb_output_files; }
int no_streams(int) { return 0; }
template <class Stream>
Stream* no_stream(int, int) { return nullptr; }
template <class Stream>
StreamPosition start_position(const Stream*) { return {0, -1}; }

const StreamWalk<InputStream> input_walk = {nb_input_files, no_streams, no_stream<InputStream>,
                                            start_position<InputStream>};
const StreamWalk<OutputStream> output_walk = {nb_output_files, no_streams, no_stream<OutputStream>,
                                              start_position<OutputStream>};

}  // namespace

InputStream* next_input_stream(const InputStream* prev) { return next_stream(input_walk, prev); }
OutputStream* next_output_stream(const OutputStream* prev) { return next_stream(output_walk, prev); }

}  // namespace zv
