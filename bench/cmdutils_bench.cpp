// Cost of the command-line library's hot spots: matching one specifier
// against every stream of a file with many streams (done per stream and per
// option while files are opened), and splitting a long command line.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "zvtools/cmdline/cmdutils.h"

namespace {

using FormatPtr = std::unique_ptr<AVFormatContext, zv::FreeP<avformat_free_context>>;

// Builds the streams in memory, with no file behind them. Every third one is video and the odd
// ones are English: stream 1 is English audio, 3 English video and 4 German audio, so neither type
// nor language alone settles a match.
FormatPtr make_file(int nb_streams) {
    FormatPtr s(avformat_alloc_context());
    for (int i = 0; i < nb_streams; i++) {
        AVStream* st = avformat_new_stream(s.get(), nullptr);
        st->codecpar->codec_type = i % 3 ? AVMEDIA_TYPE_AUDIO : AVMEDIA_TYPE_VIDEO;
        av_dict_set(&st->metadata, "language", i % 2 ? "eng" : "ger", 0);
    }
    return s;
}

void BM_MatchEveryStream(benchmark::State& state) {
    FormatPtr s = make_file(static_cast<int>(state.range(0)));
    zv::ParsedStreamSpecifier ss;
    // Parsed once outside the loop, so that only matching is timed.
    zv::parse_stream_specifier(&ss, "a:m:language:eng:5", 1, nullptr);
    for (auto _ : state) {
        int matched = 0;
        for (unsigned i = 0; i < s->nb_streams; i++)
            matched += zv::match_stream_specifier(&ss, s.get(), s->streams[i], nullptr);
        benchmark::DoNotOptimize(matched);
    }
    zv::release_stream_specifier(&ss);
}
BENCHMARK(BM_MatchEveryStream)->Arg(8)->Arg(64)->Arg(512);

int plain_bench_handler(void*, const char*, const char*) { return 0; }

// The entry with a null name ends the table. The -t option carries both the input and the output
// flag because the command line below uses it in both places.
const zv::OptionDefinition kBenchTable[] = {
    {"y", zv::OPT_TYPE_BOOL, 0, {.target = nullptr}, "overwrite", nullptr, {}},  // only split, never stored
    {"t", zv::OPT_TYPE_FUNC, zv::OPT_FUNC_TAKES_ARG | zv::OPT_PER_FILE | zv::OPT_FOR_INPUT | zv::OPT_FOR_OUTPUT,
     {.func_arg = plain_bench_handler}, "duration", "duration", {}},
    {nullptr, 0, 0, {}, nullptr, nullptr, {}},
};

// This table has no end marker; its length is the 2 passed to split_into_groups.
const zv::GroupDefinition kBenchGroups[] = {
    {"output url", nullptr, zv::OPT_FOR_OUTPUT},
    {"input url", "i", zv::OPT_FOR_INPUT},
};

void BM_SplitCommandLine(benchmark::State& state) {
    std::vector<std::string> words = {"zorvan"};
    // Each round adds nine words after the program name, so an argument of 32 gives 1 + 9 * 32 =
    // 289 words.
    for (int i = 0; i < state.range(0); i++) {
        for (const char* w : {"-t", "5", "-b:v", "1M", "-i", "in.mkv", "-t", "3", "out.mkv"})
            words.emplace_back(w);
    }
    // Pointers are taken only once words is complete, since growing that vector may move the
    // strings and leave them dangling. The closing null is not counted in the size passed on.
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    av_log_set_level(AV_LOG_QUIET);
    for (auto _ : state) {
        zv::CommandLineSplit split{};
        int ret = zv::split_into_groups(&split, static_cast<int>(words.size()), argv.data(), kBenchTable,
                                        kBenchGroups, 2);
        benchmark::DoNotOptimize(ret);
        zv::free_split_result(&split);
    }
}
BENCHMARK(BM_SplitCommandLine)->Arg(1)->Arg(32);

}  // namespace

BENCHMARK_MAIN();
