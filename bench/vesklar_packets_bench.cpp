// The prober's -show_packets -of compact over a long input against a bare
// loop that reads the same packets with the libraries and prints the same
// fields with printf. Both run in the same iteration, one after the other,
// with standard output discarded; the counters give both times, the time per
// packet and their ratio (prober / bare).
//
// The prober flushes standard output after every packet, so that a reader
// on a pipe sees each packet as soon as it is read; that costs one write per
// packet. A second baseline flushes the same way, and ratio_flushing_bare
// shows what remains once that cost is on both sides.
//
// BM_JsonPacketsVsCompact prints the same packets as json and as compact
// lines, one after the other.
#include <benchmark/benchmark.h>

#include <cinttypes>
#include <cstdio>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

#include "support/fixtures.h"
#include "vesklar_bench_support.h"

namespace {

constexpr int64_t kPackets = 100000;

void print_ts(const char* key, int64_t ts) {
    if (ts == AV_NOPTS_VALUE)
        printf("|%s=N/A", key);
    else
        printf("|%s=%" PRId64, key, ts);
}

void print_time(const char* key, int64_t ts, AVRational tb) {
    if (ts == AV_NOPTS_VALUE)
        printf("|%s=N/A", key);
    else
        printf("|%s=%f", key, ts * av_q2d(tb));
}

// The fields of a compact packet line, in the prober's order.
void print_packet_line(const AVPacket* pkt, const AVStream* st) {
    const char* type = av_get_media_type_string(st->codecpar->codec_type);
    printf("packet|codec_type=%s|stream_index=%d", type ? type : "unknown", pkt->stream_index);
    print_ts("pts", pkt->pts);
    print_time("pts_time", pkt->pts, st->time_base);
    print_ts("dts", pkt->dts);
    print_time("dts_time", pkt->dts, st->time_base);
    print_ts("duration", pkt->duration ? pkt->duration : AV_NOPTS_VALUE);
    print_time("duration_time", pkt->duration ? pkt->duration : AV_NOPTS_VALUE, st->time_base);
    printf("|size=%d", pkt->size);
    if (pkt->pos == -1)
        printf("|pos=N/A");
    else
        printf("|pos=%" PRId64, pkt->pos);
    printf("|flags=%c%c%c\n", pkt->flags & AV_PKT_FLAG_KEY ? 'K' : '_', pkt->flags & AV_PKT_FLAG_DISCARD ? 'D' : '_',
           pkt->flags & AV_PKT_FLAG_CORRUPT ? 'C' : '_');
}

// Opens and probes the input as the prober does, then prints every packet.
int64_t bare_packet_loop(const std::string& path, bool flush_each) {
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0)
        return -1;
    int64_t count = -1;
    AVPacket* pkt = av_packet_alloc();
    if (pkt && avformat_find_stream_info(fmt, nullptr) >= 0) {
        count = 0;
        while (av_read_frame(fmt, pkt) >= 0) {
            print_packet_line(pkt, fmt->streams[pkt->stream_index]);
            if (flush_each)
                fflush(stdout);
            av_packet_unref(pkt);
            count++;
        }
    }
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    return count;
}

void BM_CompactPacketsVsBare(benchmark::State& state) {
    av_log_set_level(AV_LOG_QUIET);
    const std::string path = zvtest::long_fixture(kPackets);
    double bare = 0, flushing_bare = 0, prober = 0;
    for (auto _ : state) {
        const double t0 = vkbench::now_seconds();
        const int64_t n = vkbench::with_stdout_discarded([&] { return bare_packet_loop(path, false); });
        const double t1 = vkbench::now_seconds();
        const int64_t nf = vkbench::with_stdout_discarded([&] { return bare_packet_loop(path, true); });
        const double t2 = vkbench::now_seconds();
        const int ret = vkbench::run_prober({"-show_packets", "-of", "compact", path});
        const double t3 = vkbench::now_seconds();
        if (n != kPackets || nf != kPackets || ret != 0) {
            state.SkipWithError(ret != 0 ? "prober failed" : "bare loop did not read every packet");
            break;
        }
        state.SetIterationTime(t3 - t2);
        bare += t1 - t0;
        flushing_bare += t2 - t1;
        prober += t3 - t2;
    }
    const double n = static_cast<double>(state.iterations());
    if (n > 0 && bare > 0 && flushing_bare > 0) {
        state.counters["bare_ms"] = bare / n * 1e3;
        state.counters["flushing_bare_ms"] = flushing_bare / n * 1e3;
        state.counters["prober_ms"] = prober / n * 1e3;
        state.counters["prober_ns_per_packet"] = prober / n / kPackets * 1e9;
        state.counters["ratio"] = prober / bare;
        state.counters["ratio_flushing_bare"] = prober / flushing_bare;
    }
}
BENCHMARK(BM_CompactPacketsVsBare)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same packets as json, which scripts ask for most: its escaping,
// quoting and indentation against the compact line; ratio is json / compact.
void BM_JsonPacketsVsCompact(benchmark::State& state) {
    av_log_set_level(AV_LOG_QUIET);
    const std::string path = zvtest::long_fixture(kPackets);
    double compact = 0, json = 0;
    for (auto _ : state) {
        const double t0 = vkbench::now_seconds();
        const int compact_ret = vkbench::run_prober({"-show_packets", "-of", "compact", path});
        const double t1 = vkbench::now_seconds();
        const int json_ret = vkbench::run_prober({"-show_packets", "-of", "json", path});
        const double t2 = vkbench::now_seconds();
        if (compact_ret != 0 || json_ret != 0) {
            state.SkipWithError("prober failed");
            break;
        }
        state.SetIterationTime(t2 - t1);
        compact += t1 - t0;
        json += t2 - t1;
    }
    const double n = static_cast<double>(state.iterations());
    if (n > 0 && compact > 0) {
        state.counters["compact_ms"] = compact / n * 1e3;
        state.counters["json_ms"] = json / n * 1e3;
        state.counters["ratio"] = json / compact;
    }
}
BENCHMARK(BM_JsonPacketsVsCompact)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
