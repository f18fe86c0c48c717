// Small stages of the scheduler tests' own: sources that emit numbered
// packets with chosen timestamps, passthrough decoders, graphs and encoders,
// and sinks that record what arrives. Every packet and frame carries its
// sequence number in its first four data bytes.
#pragma once

#include "support/log_capture.h"
#include "zvtools/zorvan/sched/zorvan_sched.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

// libavutil is not built with the thread sanitizer, so it cannot see the
// atomic reference counts of shared buffers: the free of the last reference
// looks unordered with a read made through another reference on another
// thread. Fan-out shares buffers by design, so these reports are silenced.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
    return "race:av_buffer_unref\n";
}
#endif

namespace schtest {

using namespace zv;

inline const char* stage_item_name(void* ctx);

inline constexpr AVClass kStageClass = make_log_class("TestStage", stage_item_name);

// Head of every test stage: an av_log context named after the stage.
struct StageHead {
    const AVClass* av_class = &kStageClass;
    char name[32] = {};
};
inline const char* stage_item_name(void* ctx) { return static_cast<StageHead*>(ctx)->name; }

// ---- Log capture ----

using zvtest::LogCapture;
using zvtest::LogLine;

// ---- Items ----

inline int item_seq(const uint8_t* data) {
    int seq;
    memcpy(&seq, data, sizeof(seq));
    return seq;
}

inline PacketPtr make_packet(int seq, int stream_index, int64_t dts, int64_t duration,
                             AVRational tb, int size = 16) {
    PacketPtr pkt(av_packet_alloc());
    if (av_new_packet(pkt.get(), std::max(size, 4)) < 0)
        abort();
    memset(pkt->data, 0, pkt->size);
    memcpy(pkt->data, &seq, sizeof(seq));
    pkt->stream_index = stream_index;
    pkt->pts = pkt->dts = dts;
    pkt->duration = duration;
    pkt->time_base = tb;
    return pkt;
}

// A mono s16 audio frame; sample i holds first_value + i (seq in the first
// four bytes when nb_samples >= 2 and first_value is left to the caller).
inline FramePtr make_audio_frame(int nb_samples, int64_t pts, AVRational tb, int sample_rate) {
    FramePtr f(av_frame_alloc());
    f->format = AV_SAMPLE_FMT_S16;
    f->nb_samples = nb_samples;
    f->sample_rate = sample_rate;
    av_channel_layout_default(&f->ch_layout, 1);
    if (av_frame_get_buffer(f.get(), 0) < 0)
        abort();
    f->pts = pts;
    f->time_base = tb;
    f->duration = av_rescale_q(nb_samples, AVRational{1, sample_rate}, tb);
    return f;
}

inline FramePtr frame_from_packet(const AVPacket* pkt) {
    FramePtr f = make_audio_frame(2, pkt->pts, pkt->time_base, 1000);
    memcpy(f->data[0], pkt->data, sizeof(int));
    f->duration = pkt->duration;
    return f;
}

inline PacketPtr packet_from_frame(const AVFrame* f) {
    PacketPtr p = make_packet(item_seq(f->data[0]), 0, f->pts, f->duration, f->time_base);
    return p;
}

// Marker of the in-band end of a decoder output (a frame without data).
inline constexpr intptr_t kEndMarker = 2;

inline void random_pause(std::mt19937& rng, int max_us) {
    if (max_us <= 0)
        return;
    int us = std::uniform_int_distribution<int>(0, max_us)(rng);
    if (us > max_us / 2)
        std::this_thread::sleep_for(std::chrono::microseconds(us));
}

// ---- A latch the test thread and stage threads meet at ----

class Latch {
public:
    void open() {
        std::lock_guard l(m_);
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock l(m_);
        cv_.wait(l, [&] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

// A node whose thread only waits until released and returns `ret`; the test
// thread performs the node's sends and receives itself.
struct Puppet {
    StageHead head;
    Latch release;
    int ret = 0;
    std::atomic<int> ran{0};

    explicit Puppet(const char* name, int r = 0) : ret(r) { snprintf(head.name, sizeof(head.name), "%s", name); }
    static int init(void*) { return 0; }
    static int run(void* p) {
        auto* self = static_cast<Puppet*>(p);
        self->ran = 1;
        self->release.wait();
        return self->ret;
    }
};

// ---- Demuxer source ----

struct StreamScript {
    int count = 10;
    int64_t start = 0;
    int64_t duration = 40;
    AVRational tb{1, 1000};
    int size = 16;
};

struct DemuxSource {
    StageHead head;
    Scheduler* sch = nullptr;
    uint32_t idx = 0;
    std::vector<StreamScript> streams;
    unsigned flags = 0;
    int sleep_us = 0;
    uint32_t seed = 1;
    int ret = 0;  // returned at the end
    int flush_every = 0;  // send a flush request (as when looping) this often
    int flushes = 0;
    // Results, per stream: how many were sent with 0, the first EOF index.
    std::vector<int> sent_ok;
    std::vector<int> eof_at;
    int exit_seen = 0;

    static int run(void* p) { return static_cast<DemuxSource*>(p)->body(); }

    int body() {
        std::mt19937 rng(seed);
        const size_t n = streams.size();
        sent_ok.assign(n, 0);
        eof_at.assign(n, -1);
        std::vector<int> next(n, 0);
        int since_flush = 0;
        for (;;) {
            // Interleave by timestamp, as a container would.
            int best = -1;
            for (size_t i = 0; i < n; i++) {
                if (next[i] >= streams[i].count || eof_at[i] >= 0)
                    continue;
                if (best < 0 || av_compare_ts(dts_of(i, next[i]), streams[i].tb,
                                              dts_of(best, next[best]), streams[best].tb) < 0)
                    best = static_cast<int>(i);
            }
            if (best < 0)
                break;
            const StreamScript& st = streams[best];
            PacketPtr pkt = make_packet(next[best], best, dts_of(best, next[best]), st.duration,
                                        st.tb, st.size);
            random_pause(rng, sleep_us);
            if (flush_every && ++since_flush == flush_every) {
                since_flush = 0;
                PacketPtr flush(av_packet_alloc());
                flush->stream_index = -1;
                int r = sch->demux_send(idx, flush.get(), 0);
                if (r == AVERROR_EXIT) {
                    exit_seen = 1;
                    break;
                }
                if (r < 0)
                    return r;
                flushes++;
            }
            int r = sch->demux_send(idx, pkt.get(), flags);
            if (r == AVERROR_EXIT) {
                exit_seen = 1;
                break;
            }
            if (r == AVERROR_EOF) {
                eof_at[best] = next[best];
            } else if (r < 0) {
                return r;
            } else {
                sent_ok[best]++;
            }
            next[best]++;
        }
        return ret;
    }
    int64_t dts_of(size_t s, int i) const { return streams[s].start + i * streams[s].duration; }
};

// ---- Passthrough decoder: one frame per packet, on every output ----

struct DecPass {
    StageHead head;
    Scheduler* sch = nullptr;
    uint32_t idx = 0;
    uint32_t nb_outputs = 1;
    int sleep_us = 0;
    uint32_t seed = 2;
    bool send_end_marker = true;
    std::atomic<int> packets{0};
    std::thread::id thread;

    static int run(void* p) { return static_cast<DecPass*>(p)->body(); }
    int body() {
        thread = std::this_thread::get_id();
        std::mt19937 rng(seed);
        PacketPtr pkt(av_packet_alloc());
        std::vector<bool> out_done(nb_outputs, false);
        int64_t last_end = AV_NOPTS_VALUE;
        AVRational last_tb{1, 1000};
        for (;;) {
            int r = sch->decoder_receive(idx, pkt.get());
            if (r == AVERROR_EOF)
                break;
            if (r < 0)
                return r;
            if (!pkt->data) {  // flush request or heartbeat: nothing decoded
                pkt->pts = last_end;
                pkt->time_base = last_tb;
                continue;
            }
            packets++;
            last_end = pkt->pts + pkt->duration;
            last_tb = pkt->time_base;
            random_pause(rng, sleep_us);
            bool all_done = true;
            for (uint32_t o = 0; o < nb_outputs; o++) {
                if (out_done[o])
                    continue;
                FramePtr f = frame_from_packet(pkt.get());
                r = sch->decoder_send(idx, o, f.get());
                if (r == AVERROR_EOF)
                    out_done[o] = true;
                else if (r < 0)
                    return r;
                all_done = all_done && out_done[o];
            }
            av_packet_unref(pkt.get());
            if (all_done)
                break;
        }
        if (send_end_marker)
            for (uint32_t o = 0; o < nb_outputs; o++) {
                FramePtr f(av_frame_alloc());
                f->opaque = reinterpret_cast<void*>(kEndMarker);
                f->pts = last_end;
                f->time_base = last_tb;
                sch->decoder_send(idx, o, f.get());
            }
        return 0;
    }
};

// ---- Passthrough graph: input i goes to output i ----

struct GraphPass {
    StageHead head;
    Scheduler* sch = nullptr;
    uint32_t idx = 0;
    uint32_t nb_inputs = 1;
    int sleep_us = 0;
    uint32_t seed = 3;
    std::atomic<int> commands{0};

    static int run(void* p) { return static_cast<GraphPass*>(p)->body(); }
    int body() {
        std::mt19937 rng(seed);
        FramePtr f(av_frame_alloc());
        std::vector<bool> ended(nb_inputs, false), out_done(nb_inputs, false);
        std::vector<int64_t> last(nb_inputs, INT64_MIN);
        for (;;) {
            // Like a merging graph: ask for the open input that lags most.
            uint32_t want = nb_inputs;
            for (uint32_t i = 0; i < nb_inputs; i++)
                if (!ended[i] && (want == nb_inputs || last[i] < last[want]))
                    want = i;
            if (want == nb_inputs)
                break;
            FilterInIdx in = static_cast<FilterInIdx>(want);
            int r = sch->filter_receive(idx, &in, f.get());
            if (r == AVERROR_EOF)
                break;
            if (r == AVERROR(EAGAIN))
                continue;
            if (r < 0)
                return r;
            uint32_t i = idx_value(in);
            if (i == nb_inputs) {
                commands++;
                av_frame_unref(f.get());
                continue;
            }
            if (!f->buf[0]) {
                if (reinterpret_cast<intptr_t>(f->opaque) == kEndMarker) {
                    ended[i] = true;
                    if (!out_done[i])
                        sch->filter_send(idx, i, nullptr);
                }
                av_frame_unref(f.get());
                continue;
            }
            last[i] = av_rescale_q(f->pts, f->time_base, kTimeBaseQ);
            random_pause(rng, sleep_us);
            if (out_done[i]) {
                av_frame_unref(f.get());
                continue;
            }
            r = sch->filter_send(idx, i, f.get());
            av_frame_unref(f.get());
            if (r == AVERROR_EOF) {
                out_done[i] = true;
                sch->filter_input_done(idx, in);
                ended[i] = true;
            } else if (r < 0) {
                return r;
            }
        }
        return 0;
    }
};

// ---- Passthrough encoder ----

struct EncPass {
    StageHead head;
    Scheduler* sch = nullptr;
    uint32_t idx = 0;
    int sleep_us = 0;
    uint32_t seed = 4;
    int open_ret = 0;  // returned by open()
    std::atomic<int> opened{0};
    std::thread::id open_thread;
    std::mutex m;
    std::vector<int> frame_samples;  // nb_samples of each frame received
    std::vector<int> first_sample;   // value of each frame's first sample
    std::vector<int64_t> frame_pts;
    std::vector<int16_t> samples;     // every s16 sample received, in order

    static int run(void* p) { return static_cast<EncPass*>(p)->body(); }
    static int open(void* p, const AVFrame*) {
        auto* self = static_cast<EncPass*>(p);
        self->opened++;
        self->open_thread = std::this_thread::get_id();
        return self->open_ret;
    }
    int body() {
        std::mt19937 rng(seed);
        FramePtr f(av_frame_alloc());
        for (;;) {
            int r = sch->encoder_receive(idx, f.get());
            if (r == AVERROR_EOF)
                break;
            if (r < 0)
                return r;
            if (!f->buf[0]) {  // an in-band marker, nothing to encode
                av_frame_unref(f.get());
                continue;
            }
            {
                std::lock_guard l(m);
                frame_samples.push_back(f->nb_samples);
                first_sample.push_back(f->nb_samples ? reinterpret_cast<int16_t*>(f->data[0])[0] : 0);
                frame_pts.push_back(f->pts);
                if (f->format == AV_SAMPLE_FMT_S16 && f->nb_samples)
                    samples.insert(samples.end(), reinterpret_cast<int16_t*>(f->data[0]),
                                   reinterpret_cast<int16_t*>(f->data[0]) + f->nb_samples);
            }
            random_pause(rng, sleep_us);
            PacketPtr pkt = packet_from_frame(f.get());
            av_frame_unref(f.get());
            r = sch->encoder_send(idx, pkt.get());
            if (r < 0)
                return r;
        }
        return 0;
    }
};

// ---- Muxer sink ----

struct Received {
    int seq;
    int64_t dts;
    const AVBufferRef* buf;
    const uint8_t* data;
};

// A test hook that leaves its owner standard-layout (std::function is not):
// assigned like a std::function, held through a pointer.
template <class Sig>
class Hook {
public:
    template <class F>
    Hook& operator=(F&& f) {
        fn_ = std::make_unique<std::function<Sig>>(std::forward<F>(f));
        return *this;
    }
    explicit operator bool() const { return fn_ && *fn_; }
    template <class... A>
    void operator()(A&&... a) const { (*fn_)(std::forward<A>(a)...); }

private:
    std::unique_ptr<std::function<Sig>> fn_;
};

struct MuxSink {
    StageHead head;
    Scheduler* sch = nullptr;
    uint32_t idx = 0;
    int sleep_us = 0;
    uint32_t seed = 5;
    int ret = 0;
    int init_ret = 0;
    int fail_after = -1;  // fail with AVERROR(EIO) after this many packets
    int total = 0;
    // Per stream: call mux_stream_done after this many packets (-1 never).
    std::vector<int> stop_after;
    std::mutex m;
    std::vector<std::vector<Received>> got;
    std::atomic<int> init_calls{0};
    Hook<void(MuxSink&)> on_init;
    Hook<void(MuxSink&, int)> on_packet;  // (stream)

    void set_streams(size_t n) {
        got.assign(n, {});
        stop_after.resize(n, -1);
    }
    static int init(void* p) {
        auto* self = static_cast<MuxSink*>(p);
        self->init_calls++;
        if (self->on_init)
            self->on_init(*self);
        return self->init_ret;
    }
    static int run(void* p) { return static_cast<MuxSink*>(p)->body(); }
    int body() {
        std::mt19937 rng(seed);
        PacketPtr pkt(av_packet_alloc());
        for (;;) {
            int r = sch->mux_receive(idx, pkt.get());
            if (pkt->stream_index < 0)
                break;
            if (r == AVERROR_EOF)
                continue;
            if (r < 0)
                return r;
            int s = pkt->stream_index;
            size_t n;
            {
                std::lock_guard l(m);
                got[s].push_back({item_seq(pkt->data), pkt->dts, pkt->buf, pkt->data});
                n = got[s].size();
            }
            if (on_packet)
                on_packet(*this, s);
            av_packet_unref(pkt.get());
            if (++total == fail_after)
                return AVERROR(EIO);
            if (stop_after[s] >= 0 && static_cast<int>(n) == stop_after[s])
                sch->mux_stream_done(idx, static_cast<MuxStreamIdx>(s));
            random_pause(rng, sleep_us);
        }
        return ret;
    }
    std::vector<int> seqs(size_t s) {
        std::lock_guard l(m);
        std::vector<int> v;
        for (auto& r : got[s])
            v.push_back(r.seq);
        return v;
    }
};

inline std::vector<int> iota_vec(int n, int from = 0) {
    std::vector<int> v;
    for (int i = 0; i < n; i++)
        v.push_back(from + i);
    return v;
}

template <class T>
void name_stage(T& st, const char* fmt, int i) {
    snprintf(st.head.name, sizeof(st.head.name), fmt, i);
}

// Every test stage is handed to the scheduler as a log context.
ZV_LOG_CONTEXT(Puppet);
ZV_LOG_CONTEXT(DemuxSource);
ZV_LOG_CONTEXT(DecPass);
ZV_LOG_CONTEXT(GraphPass);
ZV_LOG_CONTEXT(EncPass);
ZV_LOG_CONTEXT(MuxSink);

// Owns a scheduler for one test; destroys it at the end.
struct SchHolder {
    SchedulerPtr owner = Scheduler::create();
    Scheduler* sch = owner.get();
    Scheduler* operator->() { return sch; }
};

// Waits until every muxer is done (or a task failed), then stops.
inline int run_to_end(Scheduler* sch, int64_t* finish_ts = nullptr) {
    while (!sch->wait(100000, nullptr)) {
    }
    return sch->stop(finish_ts);
}

}  // namespace schtest
