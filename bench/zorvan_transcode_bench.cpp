// Whole-process transcode: zorvan decoding 1080p H.264/AAC and encoding it
// again (libx264 veryfast at 4000 kb/s, AAC) beside a bare decode-encode
// loop on the same libraries and settings (zorvan_bare_transcode); one
// input into two outputs at once against one output; and the peak resident
// size for a 4 s and a 12 s input, which should not differ much (the queues
// between the stages are bounded). Each iteration runs the programs one
// after the other, so load from elsewhere hits them alike; the counters are
// medians and their ratios.
//
// The inputs are written at start-up with the libraries: 1920x1080 25 fps
// H.264 (libx264 ultrafast, noisy moving content) and a 48000 Hz stereo
// sine in AAC.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench_media.h"
#include "whole_process_bench.h"
#include "zvtools/base/zv_common.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

extern char** environ;

using zvbench::Contender;
using zvbench::drain;
using zvbench::Enc;
using zvbench::median;
using zvbench::side_by_side;

namespace {

const std::string& bench_dir() { return zvbench::bench_dir("zorvan-transcode-bench"); }

void fill_video(AVFrame* f, int64_t n) {
    zvbench::fill_noisy_luma(f, n, 26, 0x0f);
    for (int p = 1; p < 3; p++)
        for (int y = 0; y < f->height / 2; y++)
            memset(f->data[p] + y * f->linesize[p], 128 + static_cast<int>((y + n) % 32) - 16, f->width / 2);
}

int open_encoders(AVFormatContext* oc, Enc& v, Enc& a) {
    const AVCodec* vc = avcodec_find_encoder_by_name("libx264");
    const AVCodec* ac = avcodec_find_encoder_by_name("aac");
    if (!vc || !ac)
        return AVERROR_ENCODER_NOT_FOUND;
    v.ctx.reset(avcodec_alloc_context3(vc));
    a.ctx.reset(avcodec_alloc_context3(ac));
    AVCodecContext* V = v.ctx.get();
    V->width = 1920;
    V->height = 1080;
    V->pix_fmt = AV_PIX_FMT_YUV420P;
    V->time_base = {1, 25};
    V->framerate = {25, 1};
    V->gop_size = 50;
    V->bit_rate = 6000000;
    V->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_opt_set(V->priv_data, "preset", "ultrafast", 0);
    AVCodecContext* A = a.ctx.get();
    A->sample_rate = 48000;
    A->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&A->ch_layout, 2);
    A->bit_rate = 128000;
    A->time_base = {1, 48000};
    A->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int ret;
    if ((ret = avcodec_open2(V, vc, nullptr)) < 0 || (ret = avcodec_open2(A, ac, nullptr)) < 0)
        return ret;
    for (Enc* e : {&v, &a}) {
        if (!(e->st = avformat_new_stream(oc, nullptr)))
            return AVERROR(ENOMEM);
        if ((ret = avcodec_parameters_from_context(e->st->codecpar, e->ctx.get())) < 0)
            return ret;
        e->st->time_base = e->ctx->time_base;
    }
    return 0;
}

// `seconds` of 1080p H.264 and AAC in MP4.
int write_input(const std::string& path, int seconds) {
    AVFormatContext* raw = nullptr;
    int ret = avformat_alloc_output_context2(&raw, nullptr, "mp4", path.c_str());
    if (ret < 0)
        return ret;
    zv::OutputFormatPtr oc(raw);
    Enc v, a;
    if ((ret = open_encoders(oc.get(), v, a)) < 0)
        return ret;
    if ((ret = avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE)) < 0 ||
        (ret = avformat_write_header(oc.get(), nullptr)) < 0)
        return ret;
    zv::FramePtr frame(av_frame_alloc());
    zv::PacketPtr pkt(av_packet_alloc());
    const int64_t frames = 25LL * seconds, samples = 48000LL * seconds;
    int64_t vn = 0, an = 0;
    while (vn < frames || an < samples) {
        const bool video = vn < frames && (an >= samples || vn * 48000 / 25 <= an);
        Enc& e = video ? v : a;
        av_frame_unref(frame.get());
        if (video) {
            frame->format = AV_PIX_FMT_YUV420P;
            frame->width = 1920;
            frame->height = 1080;
        } else {
            frame->format = AV_SAMPLE_FMT_FLTP;
            frame->sample_rate = 48000;
            frame->nb_samples = a.ctx->frame_size;
            av_channel_layout_default(&frame->ch_layout, 2);
        }
        if ((ret = av_frame_get_buffer(frame.get(), 0)) < 0)
            return ret;
        if (video) {
            fill_video(frame.get(), vn);
            frame->pts = vn++;
        } else {
            for (int c = 0; c < 2; c++)
                for (int i = 0; i < frame->nb_samples; i++)
                    reinterpret_cast<float*>(frame->data[c])[i] =
                        0.3f * static_cast<float>(std::sin(2 * M_PI * 440 * static_cast<double>(an + i) / 48000));
            frame->pts = an;
            an += frame->nb_samples;
        }
        if ((ret = avcodec_send_frame(e.ctx.get(), frame.get())) < 0 || (ret = drain(oc.get(), e, pkt.get())) < 0)
            return ret;
    }
    for (Enc* e : {&v, &a})
        if ((ret = avcodec_send_frame(e->ctx.get(), nullptr)) < 0 || (ret = drain(oc.get(), *e, pkt.get())) < 0)
            return ret;
    return av_write_trailer(oc.get());
}

const std::string& input(int seconds) {
    static std::map<int, std::string> paths;
    std::string& p = paths[seconds];
    if (p.empty()) {
        p = bench_dir() + zv::str_printf("/in_%ds.mp4", seconds);
        if (write_input(p, seconds) < 0) {
            fprintf(stderr, "cannot write %s\n", p.c_str());
            abort();
        }
    }
    return p;
}

// The encoder settings of both programs, for one output.
std::vector<std::string> encode_args(const std::string& out) {
    return {"-c:v", "libx264", "-preset", "veryfast", "-b:v", "4000k", "-c:a", "aac", out};
}

std::vector<std::string> zorvan_transcode(const std::string& in, const std::vector<std::string>& outs) {
    std::vector<std::string> args = {ZV_ZORVAN_PATH, "-hide_banner", "-nostdin", "-v", "error", "-y", "-i", in};
    for (const std::string& o : outs)
        for (const std::string& a : encode_args(o))
            args.push_back(a);
    return args;
}

void BM_Transcode1080pVsBare(benchmark::State& state) {
    const std::string& in = input(4);
    std::vector<Contender> all = {
        {"zorvan", zorvan_transcode(in, {bench_dir() + "/z.mp4"})},
        {"bare", {ZV_BARE_TRANSCODE_PATH, in, bench_dir() + "/b.mp4", "4000"}},
    };
    side_by_side(state, all);
}
BENCHMARK(BM_Transcode1080pVsBare)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// Two outputs from one input encode in parallel: the wall time should stay
// well below twice that of one output.
void BM_TwoOutputsVsOne(benchmark::State& state) {
    const std::string& in = input(4);
    std::vector<Contender> all = {
        {"two_outputs", zorvan_transcode(in, {bench_dir() + "/t1.mp4", bench_dir() + "/t2.mp4"})},
        {"one_output", zorvan_transcode(in, {bench_dir() + "/o.mp4"})},
    };
    side_by_side(state, all);
}
BENCHMARK(BM_TwoOutputsVsOne)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PeakRss12sVs4s(benchmark::State& state) {
    std::vector<Contender> all = {
        {"zorvan_12s", zorvan_transcode(input(12), {bench_dir() + "/l.mp4"})},
        {"zorvan_4s", zorvan_transcode(input(4), {bench_dir() + "/s.mp4"})},
    };
    side_by_side(state, all);
    if (!all[1].rss.empty())
        state.counters["rss_ratio_12s_vs_4s"] = median(all[0].rss) / median(all[1].rss);
}
BENCHMARK(BM_PeakRss12sVs4s)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    av_log_set_level(AV_LOG_ERROR);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const std::string dir = bench_dir();
    if (dir.rfind("/tmp/zorvan-transcode-bench-", 0) == 0)
        std::system(("rm -rf '" + dir + "'").c_str());
    return 0;
}
