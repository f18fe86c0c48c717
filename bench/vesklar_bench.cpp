// The prober against a bare open-and-probe with the same libraries, side by
// side in one run, and the prober's json output over inputs with more and
// more tagged streams (its cost should grow linearly).
//
// Inputs are NUT files of raw video and PCM written at start-up, so no
// encoder is needed and the probing work is the container's.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "zvtools/vesklar.h"
#include "zvtools/zv_common.h"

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

// Runs the prober in process with its standard output (where it normally
// writes) sent to /dev/null, so the benchmark's own report stays readable.
int run_prober(std::vector<std::string> args) {
    args.insert(args.begin(), {"vesklar", "-hide_banner", "-v", "quiet"});
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    fflush(stdout);
    static const int devnull = open("/dev/null", O_WRONLY);
    const int saved = dup(STDOUT_FILENO);
    dup2(devnull, STDOUT_FILENO);
    const int ret = zv::vesklar_main(static_cast<int>(args.size()), argv.data());
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    return ret;
}

// What any prober must do at least: open the input and probe its streams.
void bare_open_and_probe(benchmark::State& state, const std::string& path) {
    av_log_set_level(AV_LOG_QUIET);
    for (auto _ : state) {
        AVFormatContext* fmt = nullptr;
        if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0 ||
            avformat_find_stream_info(fmt, nullptr) < 0) {
            state.SkipWithError("cannot probe the input");
            avformat_close_input(&fmt);
            break;
        }
        benchmark::DoNotOptimize(fmt->nb_streams);
        avformat_close_input(&fmt);
    }
}

void BM_BareOpenAndProbe(benchmark::State& state) { bare_open_and_probe(state, av_input()); }
BENCHMARK(BM_BareOpenAndProbe)->Unit(benchmark::kMicrosecond);

void BM_ProberFormatAndStreams(benchmark::State& state) {
    const std::string path = av_input();
    for (auto _ : state) {
        if (run_prober({"-show_format", "-show_streams", path}) != 0) {
            state.SkipWithError("prober failed");
            break;
        }
    }
}
BENCHMARK(BM_ProberFormatAndStreams)->Unit(benchmark::kMicrosecond);

void BM_ProberJsonManyStreams(benchmark::State& state) {
    const int nb = static_cast<int>(state.range(0));
    const std::string path = many_stream_input(nb);
    for (auto _ : state) {
        if (run_prober({"-of", "json", "-show_format", "-show_streams", path}) != 0) {
            state.SkipWithError("prober failed");
            break;
        }
    }
    state.SetComplexityN(nb);
    state.SetItemsProcessed(state.iterations() * nb);
}
// The libraries' own share of the many-stream runs.
void BM_BareManyStreams(benchmark::State& state) {
    const int nb = static_cast<int>(state.range(0));
    bare_open_and_probe(state, many_stream_input(nb));
    state.SetComplexityN(nb);
}
BENCHMARK(BM_BareManyStreams)
    ->RangeMultiplier(4)
    ->Range(8, 512)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_ProberJsonManyStreams)
    ->RangeMultiplier(4)
    ->Range(8, 512)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
