// Packet throughput of StreamThreadQueue (pooled containers, content moved)
// against a plain bounded mutex + condition variable std::deque of packets
// allocated per item, both with the scheduler's capacity of 8, with one and
// with four producer threads feeding one consumer.
#include "zvtools/thread_queue.h"
#include "zvtools/zv_common.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr size_t kCapacity = 8;
constexpr int kPacketsPerRun = 20000;

// The simple alternative: one heap packet per item, handed over by pointer.
class DequeQueue {
public:
    void push(AVPacket* pkt) {
        std::unique_lock lock(mutex_);
        cond_.wait(lock, [&] { return items_.size() < kCapacity; });
        items_.push_back(pkt);
        cond_.notify_all();
    }
    // Null once `producers` producers finished and the queue is empty.
    AVPacket* pop() {
        std::unique_lock lock(mutex_);
        cond_.wait(lock, [&] { return !items_.empty() || open_producers_ == 0; });
        if (items_.empty())
            return nullptr;
        AVPacket* pkt = items_.front();
        items_.pop_front();
        cond_.notify_all();
        return pkt;
    }
    void set_producers(int n) {
        std::lock_guard lock(mutex_);
        open_producers_ = n;
    }
    void producer_done() {
        std::lock_guard lock(mutex_);
        open_producers_--;
        cond_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    std::deque<AVPacket*> items_;
    int open_producers_ = 0;
};

zv::PacketPtr template_packet() {
    zv::PacketPtr pkt(av_packet_alloc());
    if (av_new_packet(pkt.get(), 188) < 0)
        abort();
    pkt->pts = pkt->dts = 0;
    pkt->duration = 1;
    return pkt;
}

void BM_StreamThreadQueue(benchmark::State& state) {
    const int producers = static_cast<int>(state.range(0));
    const zv::PacketPtr tmpl = template_packet();
    for (auto _ : state) {
        zv::StreamThreadQueuePtr tq =
            zv::StreamThreadQueue::create_packet_queue(static_cast<unsigned>(producers), kCapacity);
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; p++) {
            threads.emplace_back([&, p] {
                zv::PacketPtr pkt(av_packet_alloc());
                for (int i = 0; i < kPacketsPerRun / producers; i++) {
                    av_packet_ref(pkt.get(), tmpl.get());
                    tq->send(static_cast<unsigned>(p), pkt.get());
                }
                tq->close_send(static_cast<unsigned>(p));
            });
        }
        zv::PacketPtr out(av_packet_alloc());
        int stream = 0;
        int64_t received = 0;
        for (;;) {
            const int ret = tq->receive(&stream, out.get());
            if (ret == AVERROR_EOF && stream < 0)
                break;
            if (ret == 0) {
                received++;
                av_packet_unref(out.get());
            }
        }
        for (std::thread& t : threads)
            t.join();
        benchmark::DoNotOptimize(received);
    }
    state.SetItemsProcessed(state.iterations() * (kPacketsPerRun / producers) * producers);
}

void BM_PlainDequeQueue(benchmark::State& state) {
    const int producers = static_cast<int>(state.range(0));
    const zv::PacketPtr tmpl = template_packet();
    for (auto _ : state) {
        DequeQueue q;
        q.set_producers(producers);
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; p++) {
            threads.emplace_back([&] {
                for (int i = 0; i < kPacketsPerRun / producers; i++)
                    q.push(av_packet_clone(tmpl.get()));
                q.producer_done();
            });
        }
        int64_t received = 0;
        while (AVPacket* pkt = q.pop()) {
            received++;
            av_packet_free(&pkt);
        }
        for (std::thread& t : threads)
            t.join();
        benchmark::DoNotOptimize(received);
    }
    state.SetItemsProcessed(state.iterations() * (kPacketsPerRun / producers) * producers);
}

BENCHMARK(BM_StreamThreadQueue)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainDequeQueue)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
