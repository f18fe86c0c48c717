// The prober's -show_frames -of json over a 1080p clip against a bare loop
// that reads and decodes the same packets with the libraries and prints
// nothing. Decoding dominates both, so the ratio (prober / bare) shows what
// the prober's frame sections add on top. Both run in the same iteration,
// one after the other, with standard output discarded.
//
// The clip (one second of 1920x1080 H.264 at 25 fps, mpeg4 without libx264)
// is written once into the fixture folder.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/fixtures_gen.h"
#include "vesklar_bench_support.h"

namespace {

const std::string& clip_1080p() {
    static const std::string path = [] {
        const std::string p = zvtest::fixture_dir() + "/bench_1080p.mp4";
        if (access(p.c_str(), R_OK) == 0)
            return p;
        zvtest::gen::TrackSpec video;
        video.encoder = zvtest::gen::h264_encoder_name();
        video.width = 1920;
        video.height = 1080;
        video.bit_rate = 4000000;
        if (zvtest::gen::write_encoded_file(p, "mp4", {video}) < 0)
            abort();
        return p;
    }();
    return path;
}

// Opens the input, opens a decoder for its video stream with the library
// defaults (as the prober does) and decodes every frame; returns the count.
int64_t bare_decode_loop(const std::string& path) {
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0)
        return -1;
    zv::InputFormatPtr input(fmt);
    if (avformat_find_stream_info(fmt, nullptr) < 0 || fmt->nb_streams < 1)
        return -1;
    const AVStream* st = fmt->streams[0];
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    zv::CodecContextPtr dec(avcodec_alloc_context3(codec));
    if (!dec || avcodec_parameters_to_context(dec.get(), st->codecpar) < 0)
        return -1;
    dec->pkt_timebase = st->time_base;
    if (avcodec_open2(dec.get(), codec, nullptr) < 0)
        return -1;
    zv::PacketPtr pkt(av_packet_alloc());
    zv::FramePtr frame(av_frame_alloc());
    int64_t frames = 0;
    auto drain = [&] {
        while (avcodec_receive_frame(dec.get(), frame.get()) >= 0) {
            benchmark::DoNotOptimize(frame->pts);
            av_frame_unref(frame.get());
            frames++;
        }
    };
    while (av_read_frame(fmt, pkt.get()) >= 0) {
        if (pkt->stream_index == 0 && avcodec_send_packet(dec.get(), pkt.get()) >= 0)
            drain();
        av_packet_unref(pkt.get());
    }
    avcodec_send_packet(dec.get(), nullptr);
    drain();
    return frames;
}

void BM_JsonFramesVsBareDecode(benchmark::State& state) {
    av_log_set_level(AV_LOG_QUIET);
    const std::string& path = clip_1080p();
    double bare = 0, prober = 0;
    for (auto _ : state) {
        const double t0 = vkbench::now_seconds();
        const int64_t n = bare_decode_loop(path);
        const double t1 = vkbench::now_seconds();
        const int ret = vkbench::run_prober({"-show_frames", "-of", "json", path});
        const double t2 = vkbench::now_seconds();
        if (n <= 0 || ret != 0) {
            state.SkipWithError(ret != 0 ? "prober failed" : "bare loop decoded nothing");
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
BENCHMARK(BM_JsonFramesVsBareDecode)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
