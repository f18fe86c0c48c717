// Whole-process remux: zorvan -c copy from MP4 into Matroska beside a bare
// single-loop remux program on the same libraries (zorvan_bare_remux), and
// on a long input beside mkvmerge. Each iteration runs the programs one
// after the other, first one and then the next taking the lead, so load
// from elsewhere on the machine hits them alike;
// the counters give the medians over the iterations and their ratios, and
// the peak resident size of each run, to show that memory does
// not grow with the length of the input.
//
// Inputs are written at start-up with the libraries: 10 s of 1920x1080
// H.264 (libx264, about 6 Mb/s, noisy content so packets have realistic
// sizes) and AAC 48000 Hz stereo; the 40 s and 2-minute inputs repeat those
// packets with shifted timestamps (stream copy does not look at the
// content).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

const std::string& bench_dir() { return zvbench::bench_dir("zorvan-remux-bench"); }

void fill_video(AVFrame* f, int64_t n) {
    zvbench::fill_noisy_luma(f, n, 24, 0x3f);
    for (int p = 1; p < 3; p++)
        for (int y = 0; y < f->height / 2; y++)
            for (int x = 0; x < f->width / 2; x++)
                f->data[p][y * f->linesize[p] + x] = static_cast<uint8_t>(128 + ((x + n) % 32) - 16);
}

void fill_audio(AVFrame* f, int64_t first) {
    for (int c = 0; c < f->ch_layout.nb_channels; c++) {
        auto* d = reinterpret_cast<float*>(f->data[c]);
        for (int i = 0; i < f->nb_samples; i++)
            d[i] = 0.3f * static_cast<float>(__builtin_sin(2 * 3.14159265 * 440 * static_cast<double>(first + i) / 48000));
    }
}

// 10 s of 1080p H.264 and AAC in MP4.
int write_base(const std::string& path) {
    AVFormatContext* raw = nullptr;
    int ret = avformat_alloc_output_context2(&raw, nullptr, "mp4", path.c_str());
    if (ret < 0)
        return ret;
    zv::OutputFormatPtr oc(raw);
    Enc v, a;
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
    V->rc_max_rate = 6000000;
    V->rc_buffer_size = 12000000;
    V->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_opt_set(V->priv_data, "preset", "ultrafast", 0);
    AVCodecContext* A = a.ctx.get();
    A->sample_rate = 48000;
    A->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&A->ch_layout, 2);
    A->bit_rate = 128000;
    A->time_base = {1, 48000};
    A->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if ((ret = avcodec_open2(V, vc, nullptr)) < 0 || (ret = avcodec_open2(A, ac, nullptr)) < 0)
        return ret;
    for (Enc* e : {&v, &a}) {
        e->st = avformat_new_stream(oc.get(), nullptr);
        if (!e->st)
            return AVERROR(ENOMEM);
        if ((ret = avcodec_parameters_from_context(e->st->codecpar, e->ctx.get())) < 0)
            return ret;
        e->st->time_base = e->ctx->time_base;
    }
    if ((ret = avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE)) < 0 ||
        (ret = avformat_write_header(oc.get(), nullptr)) < 0)
        return ret;
    zv::FramePtr frame(av_frame_alloc());
    zv::PacketPtr pkt(av_packet_alloc());
    const int64_t frames = 250, samples = 480000;
    while (ret >= 0 && (v.next < frames || a.next < samples)) {
        const bool video = v.next < frames && (a.next >= samples || v.next * 48000 / 25 <= a.next);
        Enc& e = video ? v : a;
        av_frame_unref(frame.get());
        if (video) {
            frame->format = V->pix_fmt;
            frame->width = V->width;
            frame->height = V->height;
            frame->pts = v.next;
        } else {
            frame->format = A->sample_fmt;
            frame->nb_samples = A->frame_size;
            frame->sample_rate = 48000;
            av_channel_layout_copy(&frame->ch_layout, &A->ch_layout);
            frame->pts = a.next;
        }
        if ((ret = av_frame_get_buffer(frame.get(), 0)) < 0)
            break;
        if (video) {
            fill_video(frame.get(), v.next);
            v.next++;
        } else {
            fill_audio(frame.get(), a.next);
            a.next += A->frame_size;
        }
        if ((ret = avcodec_send_frame(e.ctx.get(), frame.get())) >= 0)
            ret = drain(oc.get(), e, pkt.get());
    }
    for (Enc* e : {&v, &a})
        if (ret >= 0 && (ret = avcodec_send_frame(e->ctx.get(), nullptr)) >= 0)
            ret = drain(oc.get(), *e, pkt.get());
    if (ret >= 0)
        ret = av_write_trailer(oc.get());
    return ret;
}

// The base file's packets `copies` times, each copy shifted by the length
// of its stream.
int write_repeated(const std::string& base, const std::string& path, int copies) {
    AVFormatContext* raw_in = nullptr;
    int ret = avformat_open_input(&raw_in, base.c_str(), nullptr, nullptr);
    if (ret < 0)
        return ret;
    zv::InputFormatPtr in(raw_in);
    if ((ret = avformat_find_stream_info(in.get(), nullptr)) < 0)
        return ret;
    std::vector<zv::PacketPtr> packets;
    std::vector<int64_t> length(in->nb_streams, 0), first(in->nb_streams, AV_NOPTS_VALUE);
    for (;;) {
        zv::PacketPtr p(av_packet_alloc());
        if (av_read_frame(in.get(), p.get()) < 0)
            break;
        const int s = p->stream_index;
        if (first[s] == AV_NOPTS_VALUE)
            first[s] = p->dts;
        length[s] = std::max(length[s], p->dts + p->duration - first[s]);
        packets.push_back(std::move(p));
    }
    AVFormatContext* raw = nullptr;
    if ((ret = avformat_alloc_output_context2(&raw, nullptr, "mp4", path.c_str())) < 0)
        return ret;
    zv::OutputFormatPtr oc(raw);
    for (unsigned i = 0; i < in->nb_streams; i++) {
        AVStream* st = avformat_new_stream(oc.get(), nullptr);
        if (!st || (ret = avcodec_parameters_copy(st->codecpar, in->streams[i]->codecpar)) < 0)
            return st ? ret : AVERROR(ENOMEM);
        st->codecpar->codec_tag = 0;
        st->time_base = in->streams[i]->time_base;
    }
    if ((ret = avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE)) < 0 ||
        (ret = avformat_write_header(oc.get(), nullptr)) < 0)
        return ret;
    zv::PacketPtr out(av_packet_alloc());
    for (int c = 0; c < copies && ret >= 0; c++)
        for (const zv::PacketPtr& p : packets) {
            if ((ret = av_packet_ref(out.get(), p.get())) < 0)
                break;
            const int s = p->stream_index;
            out->pts += c * length[s];
            out->dts += c * length[s];
            av_packet_rescale_ts(out.get(), in->streams[s]->time_base, oc->streams[s]->time_base);
            out->pos = -1;
            if ((ret = av_interleaved_write_frame(oc.get(), out.get())) < 0)
                break;
        }
    if (ret >= 0)
        ret = av_write_trailer(oc.get());
    return ret;
}

// Runs fn in a forked child and reports whether it returned 0 or more. The
// encoder's buffers would otherwise stay in this process, and a spawned
// program's peak resident size starts from that of the process that
// spawned it (the kernel carries it over at exec), which would hide the
// figures measured here.
template <class Fn>
bool in_child(Fn&& fn) {
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0)
        _exit(fn() >= 0 ? 0 : 1);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Path of the input that lasts `copies` times 10 s, written on first use.
const std::string& input(int copies) {
    static std::string paths[13];
    std::string& p = paths[copies];
    if (!p.empty())
        return p;
    const std::string base = bench_dir() + "/in_10s.mp4";
    static const bool base_ok = in_child([&] { return write_base(base); });
    if (!base_ok) {
        fprintf(stderr, "cannot write %s\n", base.c_str());
        abort();
    }
    p = copies == 1 ? base : bench_dir() + zv::str_printf("/in_%ds.mp4", copies * 10);
    if (copies != 1 && !in_child([&] { return write_repeated(base, p, copies); })) {
        fprintf(stderr, "cannot write %s\n", p.c_str());
        abort();
    }
    return p;
}

std::vector<std::string> zorvan_remux(const std::string& in, const std::string& out) {
    return {ZV_ZORVAN_PATH, "-hide_banner", "-nostdin", "-v", "error", "-y", "-i", in, "-c", "copy", out};
}

void BM_Remux10sVsBare(benchmark::State& state) {
    const std::string& in = input(1);
    std::vector<Contender> all = {
        {"zorvan", zorvan_remux(in, bench_dir() + "/z.mkv")},
        {"bare", {ZV_BARE_REMUX_PATH, in, bench_dir() + "/b.mkv"}},
    };
    side_by_side(state, all, bench_dir() + "/maxrss.txt");
}
BENCHMARK(BM_Remux10sVsBare)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);

// Peak memory of a remux should not depend on the input's length: the
// queues between the stages hold a bounded number of packets.
void BM_PeakRss1xVs4x(benchmark::State& state) {
    std::vector<Contender> all = {
        {"zorvan_4x", zorvan_remux(input(4), bench_dir() + "/z4.mkv")},
        {"zorvan_1x", zorvan_remux(input(1), bench_dir() + "/z1.mkv")},
        {"bare_4x", {ZV_BARE_REMUX_PATH, input(4), bench_dir() + "/b4.mkv"}},
    };
    side_by_side(state, all, bench_dir() + "/maxrss.txt");
    if (!all[1].rss.empty())
        state.counters["rss_ratio_4x_vs_1x"] = median(all[0].rss) / median(all[1].rss);
}
BENCHMARK(BM_PeakRss1xVs4x)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Remux2minVsMkvmerge(benchmark::State& state) {
    const std::string& in = input(12);
    std::vector<Contender> all = {
        {"zorvan", zorvan_remux(in, bench_dir() + "/z.mkv")},
        {"mkvmerge", {"mkvmerge", "-q", "-o", bench_dir() + "/m.mkv", in}},
        {"bare", {ZV_BARE_REMUX_PATH, in, bench_dir() + "/b.mkv"}},
    };
    side_by_side(state, all, bench_dir() + "/maxrss.txt");
}
BENCHMARK(BM_Remux2minVsMkvmerge)->Iterations(21)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    av_log_set_level(AV_LOG_ERROR);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const std::string dir = bench_dir();
    if (dir.rfind("/tmp/zorvan-remux-bench-", 0) == 0)
        std::system(("rm -rf '" + dir + "'").c_str());
    return 0;
}
