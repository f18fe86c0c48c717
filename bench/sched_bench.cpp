// Packets per second through the scheduler: one demuxer stream into one mux
// stream, and into four muxers at once, beside a plain mutex and condition
// variable queue of the same capacity moving the same packets. A long run
// reports resident memory along the way: the pools must recycle, so it
// stays flat.
#include "zvtools/zorvan/sched/zorvan_sched.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace zv;

constexpr AVClass kBenchClass = make_log_class("Bench");

// A packet of 64 bytes that every sent packet references: the producer's
// per-packet work is the same for the baseline and the scheduler.
PacketPtr make_template() {
    PacketPtr p(av_packet_alloc());
    if (av_new_packet(p.get(), 64) < 0)
        abort();
    p->time_base = {1, 1000};
    p->duration = 1;
    return p;
}

// The second number in statm is the resident size in pages. With 4096-byte pages each counts as 4
// kB, so 2500 pages give 10000. Returns 0 if the file cannot be read or parsed.
long current_rss_kb() {
    long pages = 0, resident = 0;
    FILE* f = fopen("/proc/self/statm", "r");
    if (!f)
        return 0;
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2)
        resident = 0;
    fclose(f);
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The peak of the whole process, in kilobytes on Linux. Unlike current_rss_kb it never falls, so
// it also covers benchmarks that ran earlier in the same process.
long max_rss_kb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// ---- Baseline: bounded queue of 8 with one mutex and one condition ----

class PlainQueue {
public:
    // All containers are allocated up front and only their content moves, so sending a packet
    // allocates no container.
    PlainQueue() {
        for (auto& s : slots_)
            s = av_packet_alloc();
    }
    // av_packet_free also drops the content of a slot that was never received.
    ~PlainQueue() {
        for (auto& s : slots_)
            av_packet_free(&s);
    }
    void send(AVPacket* pkt) {
        std::unique_lock l(m_);
        cv_.wait(l, [&] { return count_ < kCap; });
        // The free slot follows the last used one, wrapping at the end: with head_ 6 and count_ 3,
        // slots 6, 7 and 0 are taken and the packet goes into 1. The sender's packet is left blank
        // for reuse.
        av_packet_move_ref(slots_[(head_ + count_) % kCap], pkt);
        count_++;
        cv_.notify_all();
    }
    // Ends the stream without discarding anything; receive still delivers what is queued. Nothing
    // should be sent afterwards, as send does not check closed_.
    void close() {
        std::lock_guard l(m_);
        closed_ = true;
        cv_.notify_all();
    }
    bool receive(AVPacket* pkt) {
        std::unique_lock l(m_);
        cv_.wait(l, [&] { return count_ > 0 || closed_; });
        // After the wait, a count of zero can only mean that the queue was closed, so false is the
        // end and not a temporary lack of packets.
        if (!count_)
            return false;
        av_packet_move_ref(pkt, slots_[head_]);
        head_ = (head_ + 1) % kCap;
        count_--;
        cv_.notify_all();
        return true;
    }

private:
    static constexpr size_t kCap = 8;
    std::mutex m_;
    std::condition_variable cv_;
    AVPacket* slots_[kCap];
    size_t head_ = 0, count_ = 0;
    bool closed_ = false;
};

void BM_PlainQueue(benchmark::State& state) {
    const int64_t n = state.range(0);
    PacketPtr tmpl = make_template();
    for (auto _ : state) {
        PlainQueue q;
        // The consumer has its own thread while the benchmark's thread produces. It uses q by
        // reference, so it is joined before q goes out of scope.
        std::thread consumer([&] {
            PacketPtr pkt(av_packet_alloc());
            while (q.receive(pkt.get()))
                av_packet_unref(pkt.get());
        });
        PacketPtr pkt(av_packet_alloc());
        for (int64_t i = 0; i < n; i++) {
            av_packet_ref(pkt.get(), tmpl.get());
            pkt->dts = pkt->pts = i;
            q.send(pkt.get());
        }
        // Without this the consumer would wait forever on the empty queue and the join would never
        // return.
        q.close();
        consumer.join();
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// The baseline's fan-out: one queue and consumer per destination, every
// packet referenced into each.
void BM_PlainQueueFanOut4(benchmark::State& state) {
    const int64_t n = state.range(0);
    PacketPtr tmpl = make_template();
    for (auto _ : state) {
        std::deque<PlainQueue> qs(4);
        std::vector<std::thread> consumers;
        for (auto& q : qs)
            consumers.emplace_back([&q] {
                PacketPtr pkt(av_packet_alloc());
                while (q.receive(pkt.get()))
                    av_packet_unref(pkt.get());
            });
        PacketPtr pkt(av_packet_alloc());
        for (int64_t i = 0; i < n; i++)
            for (auto& q : qs) {
                // A fresh reference for each queue, because send moves the content out of pkt.
                av_packet_ref(pkt.get(), tmpl.get());
                pkt->dts = pkt->pts = i;
                q.send(pkt.get());
            }
        for (auto& q : qs)
            q.close();
        for (auto& t : consumers)
            t.join();
    }
    // Counts packets produced, not deliveries: with n of 200000 the four queues pass on 800000.
    // BM_SchedFanOut4 counts the same way, so the two rates compare directly.
    state.SetItemsProcessed(state.iterations() * n);
}

// ---- Through the scheduler ----

struct Source {
    // Must stay the first field, since FFmpeg's logging reads an object's class from its first
    // pointer.
    const AVClass* av_class = &kBenchClass;
    Scheduler* sch = nullptr;
    int64_t n = 0;
    // The demuxer's body, handed to add_demuxer together with the Source as its argument. It stops
    // early with the error if a send fails, and otherwise returns 0 after n packets.
    static int run(void* p) {
        auto* self = static_cast<Source*>(p);
        PacketPtr tmpl = make_template();
        PacketPtr pkt(av_packet_alloc());
        for (int64_t i = 0; i < self->n; i++) {
            av_packet_ref(pkt.get(), tmpl.get());
            // The template's time base is 1/1000, so successive packets lie one millisecond apart,
            // matching their duration of 1.
            pkt->dts = pkt->pts = i;
            pkt->stream_index = 0;
            int ret = self->sch->demux_send(0, pkt.get(), 0);
            if (ret < 0)
                return ret;
        }
        return 0;
    }
};

struct Sink {
    const AVClass* av_class = &kBenchClass;
    Scheduler* sch = nullptr;
    uint32_t idx = 0;
    int64_t received = 0;
    // The default of -1 turns sampling off, because received counts up from 0 and never equals it.
    int64_t sample_at = -1;  // record RSS once this many packets arrived
    long rss_at_sample_kb = 0;
    static int init(void*) { return 0; }
    static int run(void* p) {
        auto* self = static_cast<Sink*>(p);
        PacketPtr pkt(av_packet_alloc());
        for (;;) {
            int ret = self->sch->mux_receive(self->idx, pkt.get());
            // Tested before ret: a negative index means that nothing more will come for this
            // muxer. An error with a valid index is skipped and the loop receives again.
            if (pkt->stream_index < 0)
                return 0;
            if (ret < 0)
                continue;
            av_packet_unref(pkt.get());
            // Equality holds for a single packet, so reading /proc happens once per run and does
            // not slow the rest.
            if (++self->received == self->sample_at)
                self->rss_at_sample_kb = current_rss_kb();
        }
    }
};
ZV_LOG_CONTEXT(Source);
ZV_LOG_CONTEXT(Sink);

// Runs n packets from one demuxer stream into `fan` muxers; returns the
// sinks' counts through `sinks`.
void run_scheduler(int64_t n, int fan, std::deque<Sink>& sinks, int64_t sample_at) {
    SchedulerPtr holder = Scheduler::create();
    Scheduler* sch = holder.get();
    Source src;
    src.sch = sch;
    src.n = n;
    // Nodes and streams are added first, then connected, and start comes last. The new demuxer is
    // addressed as 0 below.
    sch->add_demuxer(Source::run, &src);
    sch->add_demuxer_stream(0);
    for (int i = 0; i < fan; i++) {
        // A deque keeps earlier elements in place when it grows, which matters because the
        // scheduler is given the address of each sink.
        Sink& s = sinks.emplace_back();
        s.sch = sch;
        s.sample_at = sample_at;
        // The index has to be stored before start, since Sink::run passes it to mux_receive.
        s.idx = sch->add_muxer(Sink::run, Sink::init, &s, false, 0);
        sch->add_muxer_stream(s.idx);
        sch->connect(SchNodeRef::demux(0, DemuxStreamIdx(0)), SchNodeRef::mux(s.idx, MuxStreamIdx(0)));
        sch->mux_stream_ready(s.idx, MuxStreamIdx(0));
    }
    if (sch->start() < 0)
        abort();
    // Repeats until wait returns nonzero, and only then is the scheduler stopped. A failure in
    // start or stop aborts the program instead of yielding a meaningless time.
    while (!sch->wait(100000, nullptr)) {
    }
    if (sch->stop(nullptr) < 0)
        abort();
}

void BM_SchedSingleHop(benchmark::State& state) {
    const int64_t n = state.range(0);
    for (auto _ : state) {
        // A new deque each iteration, as run_scheduler appends its sinks and sinks[0] must be the
        // one from this run.
        std::deque<Sink> sinks;
        run_scheduler(n, 1, sinks, -1);
        if (sinks[0].received != n)
            state.SkipWithError("packets lost");
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// Each of the four sinks has to receive all n packets; a total would hide a loss in one of them.
void BM_SchedFanOut4(benchmark::State& state) {
    const int64_t n = state.range(0);
    for (auto _ : state) {
        std::deque<Sink> sinks;
        run_scheduler(n, 4, sinks, -1);
        for (auto& s : sinks)
            if (s.received != n)
                state.SkipWithError("packets lost");
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// 10 million packets through one hop; resident memory after the first
// million and at the end must match (the pools recycle).
void BM_SchedSingleHopMemory(benchmark::State& state) {
    const int64_t n = state.range(0);
    long rss_mid = 0, rss_end = 0;
    for (auto _ : state) {
        std::deque<Sink> sinks;
        run_scheduler(n, 1, sinks, 1000000);
        // Remains 0 if the run has fewer than a million packets, as the sample point is then never
        // reached.
        rss_mid = sinks[0].rss_at_sample_kb;
        // Taken after run_scheduler has returned, when its threads have finished and its scheduler
        // is destroyed.
        rss_end = current_rss_kb();
        if (sinks[0].received != n)
            state.SkipWithError("packets lost");
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.counters["rss_after_1M_kB"] = static_cast<double>(rss_mid);
    state.counters["rss_at_end_kB"] = static_cast<double>(rss_end);
    state.counters["max_rss_kB"] = static_cast<double>(max_rss_kb());
}

BENCHMARK(BM_PlainQueue)->Arg(200000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SchedSingleHop)->Arg(200000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainQueueFanOut4)->Arg(200000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SchedFanOut4)->Arg(200000)->Unit(benchmark::kMillisecond)->UseRealTime();
// Fixed at one iteration, so the ten million packets pass once and the memory counters describe
// that single run.
BENCHMARK(BM_SchedSingleHopMemory)
    ->Arg(10000000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
