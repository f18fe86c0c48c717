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

#include "zvtools/zorvan/common/zorvan_input.h"
#include "zvtools/zorvan/common/zorvan_output.h"
#include "zvtools/zorvan/common/zorvan_state.h"
#include "zvtools/zorvan/common/zorvan_support.h"

namespace zv {

// ------------------------------------------------------------ benchmark

namespace {

// Measures time between benchmark marks, checks for codec options left unused, and walks all
// streams. Each mark is compared with one shared reference sample, which it then replaces, so
// marks from several threads divide the elapsed time among them. The option check compares the
// given options with those taken and asks libavutil's option tables what the rest are. The
// iterators keep no state: they find the next stream from the indices stored in the previous one
// and the global file arrays.
std::mutex benchmark_lock;
BenchmarkSample last_benchmark_sample{};  // guarded by benchmark_lock

// 2 s and 500000 us give 2500000; the LL constant keeps the product in 64 bits.
int64_t timeval_us(const struct timeval& tv) { return tv.tv_sec * 1000000LL + tv.tv_usec; }

}  // namespace

BenchmarkSample take_benchmark_sample() {
    BenchmarkSample s{};
    s.wall_us = av_gettime_relative();
    struct rusage ru = {};
    // If the query fails, both CPU times stay 0 while the wall time is still valid.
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
    // The lock is taken before sampling, so samples are stored in the order they were taken.
    // Sampling first could let a thread store an older sample over a newer one and make the next
    // difference negative.
    std::lock_guard<std::mutex> lock(benchmark_lock);
    BenchmarkSample now = take_benchmark_sample();
    if (fmt) {
        char msg[1024];
        va_list va;
        va_start(va, fmt);
        // Longer messages are cut to 1023 characters plus the terminator.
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
    // The lookups below pass the address of a class pointer instead of a real object, which needs
    // the fake-object flag; searching children also reaches the private options of single codecs.
    constexpr int search = AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ;
    const int wanted = decode ? AV_OPT_FLAG_DECODING_PARAM : AV_OPT_FLAG_ENCODING_PARAM;

    const AVDictionaryEntry* e = nullptr;
    while ((e = av_dict_iterate(opts, e))) {
        // The whole key is looked up, specifier included, so "b:v" being used does not cover
        // "b:a".
        if (av_dict_get(used, e->key, nullptr, 0))
            continue;
        CharPtr name(av_strdup(e->key));
        if (!name)
            return AVERROR(ENOMEM);
        // Option tables know only bare names, so "b:v" is cut to "b" in a copy; the messages still
        // show the full key.
        if (char* colon = strchr(name.get(), ':'))
            *colon = '\0';
        const AVOption* option = av_opt_find(&codec_class, name.get(), nullptr, 0, search);
        const AVOption* format_option = av_opt_find(&format_class, name.get(), nullptr, 0, search);
        // Names unknown to the codecs, and names the format layer also has, are passed over
        // without a message.
        if (!option || format_option)
            continue;
        // A wrong direction fails at once, leaving later entries unchecked, whereas an unused
        // option of the right direction only warns.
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

namespace {

// The first stream of the first file at or after file_index that has one.
template <class File, class Stream>
Stream* first_stream_from(File* const* files, int nb_files, int file_index, int (*nb_streams)(const File*),
                          Stream* (*stream_at)(const File*, int)) {
    // Files without streams are skipped, so they do not end the iteration early.
    for (int f = file_index; f < nb_files; f++)
        if (nb_streams(files[f]) > 0)
            return stream_at(files[f], 0);
    return nullptr;
}

int input_count(const InputFile* f) { return f->nb_streams; }
InputStream* input_at(const InputFile* f, int i) { return f->streams[i]; }
int output_count(const OutputFile* f) { return f->nb_streams; }
OutputStream* output_at(const OutputFile* f, int i) { return f->streams[i]; }

}  // namespace

InputStream* next_input_stream(const InputStream* prev) {
    const int file = prev ? prev->file->index : 0;
    // The indices in the records serve as array positions, so they must match. With files of 2, 0
    // and 1 streams, stream 1 of file 0 has no successor there; the search starts at file 1, skips
    // it and returns stream 0 of file 2.
    if (prev && prev->index + 1 < prev->file->nb_streams)
        return prev->file->streams[prev->index + 1];
    return first_stream_from(transcoder.input_files, transcoder.nb_input_files, prev ? file + 1 : 0, input_count,
                             input_at);
}

OutputStream* next_output_stream(const OutputStream* prev) {
    const int file = prev ? prev->file->index : 0;
    if (prev && prev->index + 1 < prev->file->nb_streams)
        return prev->file->streams[prev->index + 1];
    // After the last stream of the last file the search starts past the end of the array and
    // returns null.
    return first_stream_from(transcoder.output_files, transcoder.nb_output_files, prev ? file + 1 : 0, output_count,
                             output_at);
}

}  // namespace zv
