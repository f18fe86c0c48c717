// Many scheduler graphs of random shape, run to the end: several demuxers,
// streams, decoders, filter graphs and encoders, fan-out, stages of mixed
// speeds, inputs that flush their decoders as when looping, encoders behind
// sync queues. Every mux stream must receive the packets of its demuxer
// stream exactly once and in order, except for the documented drops:
//   - a muxer that calls mux_stream_done after N packets gets exactly N;
//   - after a task fails, the run is stopped and each stream got a prefix.
// A watchdog ends the program instead of letting a deadlock hang the suite.
//
// ZV_SCHED_STRESS_ITERATIONS raises the number of graphs (default 40).
#include "sched_harness.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>

using namespace schtest;

namespace {

class Watchdog {
public:
    Watchdog(int seconds, std::string what) : what_(std::move(what)) {
        thread_ = std::thread([this, seconds] {
            std::unique_lock lock(m_);
            if (!cv_.wait_for(lock, std::chrono::seconds(seconds), [&] { return done_; })) {
                fprintf(stderr, "watchdog: %s did not finish within %d s (deadlock?)\n",
                        what_.c_str(), seconds);
                fflush(stderr);
                std::_Exit(2);
            }
        });
    }
    ~Watchdog() {
        {
            std::lock_guard lock(m_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::string what_;
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

struct Origin {
    int demux;
    int stream;
};

struct OutInfo {
    int mux;
    int stream;
    Origin origin;
};

struct RandomGraph {
    SchHolder s;
    std::deque<DemuxSource> demux;
    std::deque<DecPass> dec;
    std::deque<GraphPass> fg;
    std::deque<EncPass> enc;
    std::deque<MuxSink> mux;
    std::vector<OutInfo> outs;
    std::vector<int> enc_first_mux;  // the muxer of each encoder's first stream
    std::vector<int> late_mux;  // muxers made ready only after start
    bool inject_failure = false;
    int fail_mux = -1;
    std::mt19937 rng;

    explicit RandomGraph(uint32_t seed) : rng(seed) { build(); }

    int rand(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
    int speed() { return rand(0, 1) ? rand(0, 300) : 0; }

    SchNodeRef new_mux_stream(Origin o) {
        int m = rand(0, static_cast<int>(mux.size()) - 1);
        int ms = s->add_muxer_stream(m);
        s->set_mux_stream_buffering(m, MuxStreamIdx(ms), 52428800, 128);
        outs.push_back({m, ms, o});
        return SchNodeRef::mux(m, MuxStreamIdx(ms));
    }

    void new_encoder(SchNodeRef src, Origin o) {
        EncPass& e = enc.emplace_back();
        e.sch = s.sch;
        e.sleep_us = speed();
        e.seed = rng();
        name_stage(e, "enc%d", static_cast<int>(enc.size()) - 1);
        e.idx = s->add_encoder(EncPass::run, &e, rand(0, 1) ? EncPass::open : nullptr);
        s->connect(src, SchNodeRef::enc(e.idx));
        int fan = rand(0, 3) ? 1 : 2;
        for (int i = 0; i < fan; i++)
            s->connect(SchNodeRef::enc(e.idx), new_mux_stream(o));
        enc_first_mux.push_back(outs[outs.size() - fan].mux);
    }

    // Some muxers put their encoders behind a sync queue. No stream is
    // limiting, so every frame must still come through, in order.
    void add_sync_queues() {
        for (auto& m : mux) {
            if (rand(0, 2))
                continue;
            int sq = -1;
            for (size_t e = 0; e < enc.size(); e++) {
                if (enc_first_mux[e] != static_cast<int>(m.idx))
                    continue;
                if (sq < 0)
                    sq = s->add_encoder_sync_queue(rand(0, 1) ? 100000 : 10 * AV_TIME_BASE, &m);
                EXPECT_EQ(s->attach_encoder_to_sync_queue(sq, enc[e].idx, false, INT64_MAX), 0);
            }
        }
    }

    GraphPass& new_graph(uint32_t n) {
        GraphPass& g = fg.emplace_back();
        g.sch = s.sch;
        g.nb_inputs = n;
        g.sleep_us = speed();
        g.seed = rng();
        name_stage(g, "fc#%d", static_cast<int>(fg.size()) - 1);
        g.idx = s->add_filtergraph(n, n, GraphPass::run, &g);
        return g;
    }

    void build() {
        const int nm = rand(1, 3);
        for (int m = 0; m < nm; m++) {
            MuxSink& x = mux.emplace_back();
            x.sch = s.sch;
            x.sleep_us = speed();
            x.seed = rng();
            name_stage(x, "out#%d", m);
            x.idx = s->add_muxer(MuxSink::run, MuxSink::init, &x, false, rand(0, 1) ? 0 : rand(1, 32));
        }

        struct Pending {
            SchNodeRef src;
            Origin o;
        };
        std::vector<Pending> dec_outputs, graph_inputs;
        const int nd = rand(1, 3);
        for (int d = 0; d < nd; d++) {
            DemuxSource& src = demux.emplace_back();
            src.sch = s.sch;
            src.sleep_us = speed();
            src.seed = rng();
            name_stage(src, "in#%d", d);
            src.flush_every = rand(0, 2) ? 0 : rand(5, 60);
            src.idx = s->add_demuxer(DemuxSource::run, &src);
            static const AVRational tbs[] = {{1, 1000}, {1, 90000}, {1, 48000}};
            static const int64_t durations_ms[] = {20, 33, 40, 64};
            const int ns = rand(1, 3);
            for (int i = 0; i < ns; i++) {
                StreamScript st;
                st.count = rand(20, 200);
                st.tb = tbs[rand(0, 2)];
                st.duration = av_rescale_q(durations_ms[rand(0, 3)], {1, 1000}, st.tb);
                st.start = av_rescale_q(rand(0, 100), {1, 1000}, st.tb);
                src.streams.push_back(st);
                s->add_demuxer_stream(src.idx);
                const SchNodeRef ref = SchNodeRef::demux(src.idx, DemuxStreamIdx(i));
                const Origin o{d, i};
                const int n_dst = rand(1, 3);
                for (int k = 0; k < n_dst; k++) {
                    if (rand(0, 1)) {
                        s->connect(ref, new_mux_stream(o));
                        continue;
                    }
                    DecPass& x = dec.emplace_back();
                    x.sch = s.sch;
                    x.sleep_us = speed();
                    x.seed = rng();
                    name_stage(x, "dec%d", static_cast<int>(dec.size()) - 1);
                    x.idx = s->add_decoder(DecPass::run, &x, rand(0, 1) != 0);
                    s->connect(ref, SchNodeRef::dec(x.idx));
                    dec_outputs.push_back({SchNodeRef::dec(x.idx), o});
                }
            }
        }

        for (auto& p : dec_outputs) {
            const int n = rand(1, 2);
            for (int k = 0; k < n; k++) {
                if (rand(0, 1))
                    new_encoder(p.src, p.o);
                else
                    graph_inputs.push_back(p);
            }
        }
        std::shuffle(graph_inputs.begin(), graph_inputs.end(), rng);
        for (size_t i = 0; i < graph_inputs.size();) {
            const uint32_t k = static_cast<uint32_t>(std::min<size_t>(rand(1, 2), graph_inputs.size() - i));
            GraphPass& g = new_graph(k);
            for (uint32_t j = 0; j < k; j++) {
                s->connect(graph_inputs[i + j].src, SchNodeRef::filter_in(g.idx, FilterInIdx(j)));
                SchNodeRef out = SchNodeRef::filter_out(g.idx, j);
                if (rand(0, 3) == 0) {  // a chain: graph output into another graph
                    GraphPass& chain = new_graph(1);
                    s->connect(out, SchNodeRef::filter_in(chain.idx, FilterInIdx(0)));
                    out = SchNodeRef::filter_out(chain.idx, 0);
                }
                new_encoder(out, graph_inputs[i + j].o);
            }
            i += k;
        }

        add_sync_queues();
        for (auto& m : mux)
            m.set_streams(s->mux_nb_streams_for_testing(m.idx));
        for (auto& o : outs) {
            const int count = demux[o.origin.demux].streams[o.origin.stream].count;
            if (rand(0, 6) == 0)
                mux[o.mux].stop_after[o.stream] = rand(1, count - 1);
        }
        inject_failure = rand(0, 11) == 0;
        if (inject_failure) {
            fail_mux = rand(0, nm - 1);
            mux[fail_mux].fail_after = rand(1, 60);
        }

        for (auto& m : mux) {
            if (rand(0, 3) == 0) {
                late_mux.push_back(static_cast<int>(m.idx));
                continue;
            }
            for (uint32_t i = 0; i < s->mux_nb_streams_for_testing(m.idx); i++)
                s->mux_stream_ready(m.idx, MuxStreamIdx(i));
        }
    }

    std::string describe() const {
        return str_printf("%zu demuxers, %zu decoders, %zu graphs, %zu encoders, %zu muxers, %zu mux streams",
                          demux.size(), dec.size(), fg.size(), enc.size(), mux.size(), outs.size());
    }
};

int iterations() {
    const char* env = getenv("ZV_SCHED_STRESS_ITERATIONS");
    return env ? std::max(1, atoi(env)) : 40;
}

TEST(SchedStress, RandomGraphsDeliverEveryPacketOnceAndInOrder) {
    const int n = iterations();
    av_log_set_level(AV_LOG_FATAL);  // injected failures log errors by design
    for (int it = 0; it < n; it++) {
        const uint32_t seed = 1000 + it;
        SCOPED_TRACE("seed " + std::to_string(seed));
        RandomGraph g(seed);
        Watchdog dog(120, "stress graph seed " + std::to_string(seed) + " (" + g.describe() + ")");

        ASSERT_EQ(g.s->start(), 0) << g.describe();
        for (int m : g.late_mux) {
            std::this_thread::sleep_for(std::chrono::microseconds(g.rand(0, 2000)));
            for (uint32_t i = 0; i < g.s->mux_nb_streams_for_testing(m); i++)
                ASSERT_EQ(g.s->mux_stream_ready(m, MuxStreamIdx(i)), 0);
        }
        int64_t finish_ts = 0;
        const int ret = run_to_end(g.s.sch, &finish_ts);
        // A muxer given fewer packets than its failure point ends normally.
        if (g.inject_failure && g.mux[g.fail_mux].total < g.mux[g.fail_mux].fail_after)
            g.inject_failure = false;

        if (g.inject_failure) {
            EXPECT_EQ(ret, AVERROR(EIO)) << g.describe();
        } else {
            EXPECT_EQ(ret, 0) << g.describe();
        }
        for (auto& o : g.outs) {
            const int count = g.demux[o.origin.demux].streams[o.origin.stream].count;
            const int stop = g.mux[o.mux].stop_after[o.stream];
            const std::vector<int> got = g.mux[o.mux].seqs(o.stream);
            const int want = stop >= 0 ? stop : count;
            if (g.inject_failure) {
                ASSERT_LE(got.size(), static_cast<size_t>(want));
                EXPECT_EQ(got, iota_vec(static_cast<int>(got.size())))
                    << "mux " << o.mux << " stream " << o.stream;
            } else {
                EXPECT_EQ(got, iota_vec(want)) << "mux " << o.mux << " stream " << o.stream << " of "
                                               << g.describe();
            }
        }
        if (HasFailure())
            return;
    }
}

}  // namespace

namespace {

// A graph without inputs (its own sources, as a test pattern generator):
// it produces whenever its gate lets it, and learns of a stop only through
// its gate. It gives up on its own once it has run on for long after the
// scheduler began stopping, so that a gate left open fails the test
// instead of hanging it.
struct SourceGraph {
    static constexpr int kRunOnLimit = 20000;
    StageHead head;
    Scheduler* sch = nullptr;
    uint32_t idx = 0;
    std::atomic<int> ran_on_after_stop{0};

    static int run(void* p) { return static_cast<SourceGraph*>(p)->body(); }
    int body() {
        FramePtr got(av_frame_alloc());
        int after_stop = 0;
        for (int seq = 0;; seq++) {
            FilterInIdx in = FilterInIdx(0);  // no inputs: none in particular
            int r = sch->filter_receive(idx, &in, got.get());
            if (r == AVERROR_EOF)
                return 0;
            if (r != AVERROR(EAGAIN))
                return r < 0 ? r : AVERROR_BUG;
            if (sch->stopping_for_testing() && ++after_stop > kRunOnLimit) {
                ran_on_after_stop = 1;
                return 0;
            }
            FramePtr f = make_audio_frame(2, int64_t{seq} * 40, {1, 1000}, 1000);
            memcpy(f->data[0], &seq, sizeof(seq));
            f->duration = 40;
            r = sch->filter_send(idx, 0, f.get());
            if (r == AVERROR_EOF)
                return 0;
            if (r < 0)
                return r;
        }
    }
};

// Stop arrives while the sources keep changing each other's gates: a pause
// computation running on a stage thread at that moment must not reopen a
// gate that stop has shut.
TEST(SchedStressStop, StopWhileGatesChangeLeavesEveryGateShut) {
    const int n = iterations() * 25;  // the window is narrow: many tries
    for (int it = 0; it < n; it++) {
        SCOPED_TRACE("iteration " + std::to_string(it));
        Watchdog dog(120, "stop with a source graph, iteration " + std::to_string(it));
        SchHolder s;
        DemuxSource src;
        SourceGraph graph;
        EncPass enc;
        MuxSink mux;
        Latch flowing;
        std::atomic<int> counts[2] = {0, 0};
        src.sch = graph.sch = enc.sch = mux.sch = s.sch;
        src.streams = {StreamScript{1 << 30}};
        src.seed = static_cast<uint32_t>(it);
        mux.set_streams(2);
        mux.on_packet = [&](MuxSink&, int stream) {
            if (++counts[stream] >= 20 && counts[1 - stream] >= 20)
                flowing.open();
        };
        src.idx = s->add_demuxer(DemuxSource::run, &src);
        s->add_demuxer_stream(src.idx);
        graph.idx = s->add_filtergraph(0, 1, SourceGraph::run, &graph);
        enc.idx = s->add_encoder(EncPass::run, &enc, nullptr);
        mux.idx = s->add_muxer(MuxSink::run, MuxSink::init, &mux, false, 0);
        s->add_muxer_stream(mux.idx);
        s->add_muxer_stream(mux.idx);
        s->connect(SchNodeRef::filter_out(graph.idx, 0), SchNodeRef::enc(enc.idx));
        s->connect(SchNodeRef::enc(enc.idx), SchNodeRef::mux(mux.idx, MuxStreamIdx(0)));
        s->connect(SchNodeRef::demux(src.idx, DemuxStreamIdx(0)), SchNodeRef::mux(mux.idx, MuxStreamIdx(1)));
        s->mux_stream_ready(mux.idx, MuxStreamIdx(0));
        s->mux_stream_ready(mux.idx, MuxStreamIdx(1));
        ASSERT_EQ(s->start(), 0);
        flowing.wait();
        EXPECT_EQ(s->stop(nullptr), 0);
        EXPECT_EQ(graph.ran_on_after_stop.load(), 0) << "the graph's gate was reopened after stop";
        if (HasFailure())
            return;
    }
}

}  // namespace
