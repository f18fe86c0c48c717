// The prober's -show_format -show_streams against a bare open-and-probe
// with the same libraries, and its json output over inputs with more and
// more tagged streams (the cost per stream should stay flat).
//
// Each comparison times the baselines and the prober in the same iteration,
// one after the other, so that load from elsewhere on the machine hits them
// alike; the counters give the times and the ratios (prober / baseline).
// "ratio" is against the bare open-and-probe; "ratio_decoders_bare" against
// a baseline that also opens every stream's decoder, which the prober must
// do before it prints and which dominates its extra cost on short inputs.
//
// BM_ProcessFormatStreamsVsBare times whole processes: vesklar against a
// bare program that only opens and probes the input (vesklar_bare_probe,
// linked with libavformat, libavcodec and libavutil alone), start-up and
// library loading included, as a user running either sees it.
//
// Inputs: the test fixtures, and NUT files of raw video and PCM written at
// start-up (no encoder needed, so the probing work is the container's).
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "vesklar_bench_support.h"
#include "zvtools/base/zv_common.h"

namespace {

using zv::str_printf;

struct MuxStream {
    AVMediaType type;
    int packets;
    int packet_size;
    int64_t packet_duration;
    AVRational time_base;
};

int write_nut(const std::string& path, const std::vector<MuxStream>& streams, int tags_per_stream) {
    AVFormatContext* raw = nullptr;
    int ret = avformat_alloc_output_context2(&raw, nullptr, "nut", path.c_str());
    if (ret < 0)
        return ret;
    zv::OutputFormatPtr oc(raw);
    av_dict_set(&oc->metadata, "title", "bench input", 0);
    for (size_t i = 0; i < streams.size(); i++) {
        const MuxStream& m = streams[i];
        AVStream* st = avformat_new_stream(oc.get(), nullptr);
        if (!st)
            return AVERROR(ENOMEM);
        st->time_base = m.time_base;
        AVCodecParameters* par = st->codecpar;
        par->codec_type = m.type;
        if (m.type == AVMEDIA_TYPE_VIDEO) {
            par->codec_id = AV_CODEC_ID_RAWVIDEO;
            par->width = 64;
            par->height = 48;
            par->format = AV_PIX_FMT_YUV420P;
        } else {
            par->codec_id = AV_CODEC_ID_PCM_S16LE;
            par->sample_rate = 44100;
            par->format = AV_SAMPLE_FMT_S16;
            av_channel_layout_default(&par->ch_layout, 2);
        }
        for (int t = 0; t < tags_per_stream; t++)
            av_dict_set(&st->metadata, str_printf("key%d", t).c_str(), str_printf("value %zu/%d", i, t).c_str(), 0);
    }
    ret = avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE);
    if (ret >= 0)
        ret = avformat_write_header(oc.get(), nullptr);
    zv::PacketPtr pkt(av_packet_alloc());
    for (int n = 0; ret >= 0; n++) {
        bool any = false;
        for (size_t i = 0; i < streams.size() && ret >= 0; i++) {
            const MuxStream& m = streams[i];
            if (n >= m.packets)
                continue;
            any = true;
            ret = av_new_packet(pkt.get(), m.packet_size);
            if (ret < 0)
                break;
            for (int b = 0; b < m.packet_size; b++)
                pkt->data[b] = static_cast<uint8_t>(b * 7 + n);
            pkt->stream_index = static_cast<int>(i);
            pkt->pts = pkt->dts = n * m.packet_duration;
            pkt->duration = m.packet_duration;
            pkt->time_base = m.time_base;
            pkt->flags |= AV_PKT_FLAG_KEY;
            av_packet_rescale_ts(pkt.get(), m.time_base, oc->streams[i]->time_base);
            ret = av_interleaved_write_frame(oc.get(), pkt.get());
        }
        if (!any)
            break;
    }
    if (ret >= 0)
        ret = av_write_trailer(oc.get());
    return ret;
}

std::string bench_dir() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/vesklar-bench-XXXXXX";
        const char* d = mkdtemp(tmpl);
        return std::string(d ? d : "/tmp");
    }();
    return dir;
}

// One second of 64x48 raw video at 25 fps and stereo PCM in 1024-sample packets.
const std::string& av_input() {
    static const std::string path = [] {
        const std::string p = bench_dir() + "/av.nut";
        const std::vector<MuxStream> streams = {
            {AVMEDIA_TYPE_VIDEO, 25, 64 * 48 * 3 / 2, 1, {1, 25}},
            {AVMEDIA_TYPE_AUDIO, 44, 4096, 1024, {1, 44100}},
        };
        if (write_nut(p, streams, 4) < 0)
            abort();
        return p;
    }();
    return path;
}

const std::string& many_stream_input(int nb_streams) {
    static std::map<int, std::string> paths;
    auto it = paths.find(nb_streams);
    if (it != paths.end())
        return it->second;
    const std::string p = bench_dir() + str_printf("/streams_%d.nut", nb_streams);
    std::vector<MuxStream> streams(nb_streams, {AVMEDIA_TYPE_AUDIO, 2, 4096, 1024, {1, 44100}});
    if (write_nut(p, streams, 8) < 0)
        abort();
    return paths[nb_streams] = p;
}

// What any prober must do at least: open the input and probe its streams.
// With open_decoders it also opens a decoder for every stream, as the
// prober does before printing anything; the difference between the two
// baselines is the libraries' decoder set-up.
bool bare_open_and_probe(const std::string& path, bool open_decoders = false) {
    AVFormatContext* fmt = nullptr;
    bool ok = avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) >= 0 &&
              avformat_find_stream_info(fmt, nullptr) >= 0;
    for (unsigned i = 0; ok && open_decoders && i < fmt->nb_streams; i++) {
        const AVStream* st = fmt->streams[i];
        const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
        if (!codec)
            continue;
        AVCodecContext* dec = avcodec_alloc_context3(codec);
        ok = dec && avcodec_parameters_to_context(dec, st->codecpar) >= 0;
        if (ok) {
            dec->pkt_timebase = st->time_base;
            ok = avcodec_open2(dec, codec, nullptr) >= 0;
        }
        avcodec_free_context(&dec);
    }
    if (ok)
        benchmark::DoNotOptimize(fmt->nb_streams);
    avformat_close_input(&fmt);
    return ok;
}

struct SideBySide {
    double bare = 0;
    double decoders_bare = 0;
    double prober = 0;
};

// One iteration: both baselines, then the prober; the prober's time is the
// benchmark's time.
bool time_side_by_side(benchmark::State& state, SideBySide* sum, const std::string& path,
               const std::vector<std::string>& prober_args) {
    const double t0 = vkbench::now_seconds();
    const bool bare_ok = bare_open_and_probe(path);
    const double t1 = vkbench::now_seconds();
    const bool decoders_ok = bare_open_and_probe(path, true);
    const double t2 = vkbench::now_seconds();
    const int ret = vkbench::run_prober(prober_args);
    const double t3 = vkbench::now_seconds();
    if (!bare_ok || !decoders_ok || ret != 0) {
        state.SkipWithError(ret != 0 ? "prober failed" : "cannot probe the input");
        return false;
    }
    state.SetIterationTime(t3 - t2);
    sum->bare += t1 - t0;
    sum->decoders_bare += t2 - t1;
    sum->prober += t3 - t2;
    return true;
}

void report(benchmark::State& state, const SideBySide& sum, double per, const std::string& suffix = "") {
    const double n = static_cast<double>(state.iterations()) * per;
    if (n <= 0 || sum.bare <= 0 || sum.decoders_bare <= 0)
        return;
    state.counters["bare_us" + suffix] = sum.bare / n * 1e6;
    state.counters["decoders_bare_us" + suffix] = sum.decoders_bare / n * 1e6;
    state.counters["prober_us" + suffix] = sum.prober / n * 1e6;
    state.counters["ratio"] = sum.prober / sum.bare;
    state.counters["ratio_decoders_bare"] = sum.prober / sum.decoders_bare;
}

void BM_FormatStreamsVsBare(benchmark::State& state, const std::string& path) {
    av_log_set_level(AV_LOG_QUIET);
    SideBySide sum;
    for (auto _ : state)
        if (!time_side_by_side(state, &sum, path, {"-show_format", "-show_streams", path}))
            break;
    report(state, sum, 1);
}

// Runs a program to its end with standard output and error discarded;
// true when it exits with status 0.
bool run_process(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    return spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// With banner, the run prints the library versions and so loads all six
// libraries; a script's run ("-v error") shows no banner and loads three.
void BM_ProcessFormatStreamsVsBare(benchmark::State& state, const std::string& path, bool banner) {
    std::vector<std::string> args = {ZV_VESKLAR_PATH, "-show_format", "-show_streams", path};
    if (!banner)
        args.insert(args.begin() + 1, {"-v", "error"});
    double bare = 0, prober = 0;
    for (auto _ : state) {
        const double t0 = vkbench::now_seconds();
        const bool bare_ok = run_process({ZV_BARE_PROBE_PATH, path});
        const double t1 = vkbench::now_seconds();
        const bool prober_ok = run_process(args);
        const double t2 = vkbench::now_seconds();
        if (!bare_ok || !prober_ok) {
            state.SkipWithError(prober_ok ? "bare probe failed" : "prober failed");
            break;
        }
        state.SetIterationTime(t2 - t1);
        bare += t1 - t0;
        prober += t2 - t1;
    }
    const double n = static_cast<double>(state.iterations());
    if (n > 0 && bare > 0) {
        state.counters["bare_ms"] = bare / n * 1e3;
        state.counters["prober_ms"] = prober / n * 1e3;
        state.counters["ratio"] = prober / bare;
    }
}

void register_fixture_runs() {
    static const char* const names[] = {"h264_aac.mp4", "multi.mkv", "two_programs.ts", "tags.wav", "cover.m4a"};
    for (const char* name : names)
        benchmark::RegisterBenchmark((std::string("BM_FormatStreamsVsBare/") + name).c_str(),
                                     [path = zvtest::fixture(name)](benchmark::State& st) {
                                         BM_FormatStreamsVsBare(st, path);
                                     })
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
    for (const bool banner : {false, true})
        for (const char* name : names)
            benchmark::RegisterBenchmark(
                (std::string("BM_ProcessFormatStreamsVsBare/") + name + (banner ? "/banner" : "/scripted")).c_str(),
                [path = zvtest::fixture(name), banner](benchmark::State& st) {
                    BM_ProcessFormatStreamsVsBare(st, path, banner);
                })
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_FormatStreamsVsBare/rawvideo_pcm.nut",
                                 [](benchmark::State& st) { BM_FormatStreamsVsBare(st, av_input()); })
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
}

// Counters are per stream here: flat values across the range mean linear cost.
void BM_JsonManyStreams(benchmark::State& state) {
    av_log_set_level(AV_LOG_QUIET);
    const int nb = static_cast<int>(state.range(0));
    const std::string path = many_stream_input(nb);
    SideBySide sum;
    for (auto _ : state)
        if (!time_side_by_side(state, &sum, path, {"-of", "json", "-show_format", "-show_streams", path}))
            break;
    report(state, sum, nb, "_per_stream");
    state.SetComplexityN(nb);
}
BENCHMARK(BM_JsonManyStreams)
    ->Arg(8)
    ->Arg(32)
    ->Arg(128)
    ->Arg(512)
    ->Complexity(benchmark::oN)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    register_fixture_runs();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
