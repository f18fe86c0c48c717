// Packet throughput of StreamThreadQueue (pooled containers, content moved)
// against a plain bounded mutex + condition variable std::deque of packets
// allocated per item, both with the scheduler's capacity of 8, with one and
// with four producer threads feeding one consumer; and the sync queue's
// audio regrouping.
#include "zvtools/queues/sync_queue.h"
#include "zvtools/queues/thread_queue.h"
#include "zvtools/base/zv_common.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/channel_layout.h>
}

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr size_t kCapacity = 8;
// Packets per iteration over all producers together: four producers send 5000 each.
constexpr int kPacketsPerRun = 20000;

// The simple alternative: one heap packet per item, handed over by pointer.
class DequeQueue {
public:
    // Blocks while the queue is full. The packet belongs to the queue from here on, and whoever
    // pops it must free it.
    void push(AVPacket* pkt) {
        std::unique_lock lock(mutex_);
        cond_.wait(lock, [&] { return items_.size() < kCapacity; });
        items_.push_back(pkt);
        // Producers and the consumer wait on the same condition, so waking just one thread could
        // pick a producer that still has no room while the consumer sleeps on.
        cond_.notify_all();
    }
    // Null once `producers` producers finished and the queue is empty.
    AVPacket* pop() {
        std::unique_lock lock(mutex_);
        cond_.wait(lock, [&] { return !items_.empty() || open_producers_ == 0; });
        // An empty queue after the wait means that the last producer is done. Packets still queued
        // at that moment are handed out before null is.
        if (items_.empty())
            return nullptr;
        AVPacket* pkt = items_.front();
        items_.pop_front();
        cond_.notify_all();
        return pkt;
    }
    // Has to run before the first pop, which would otherwise see no open producers and an empty
    // queue and report the end at once.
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

// The payload is allocated once, and each sent packet only adds a reference to it, so the
// benchmarks measure the queues rather than copying of data.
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
        // Each producer gets a stream of its own, numbered like the thread. Creating the queue and
        // starting the threads are part of the timed iteration, as in the deque version.
        zv::StreamThreadQueuePtr tq =
            zv::StreamThreadQueue::create_packet_queue(static_cast<unsigned>(producers), kCapacity);
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; p++) {
            threads.emplace_back([&, p] {
                zv::PacketPtr pkt(av_packet_alloc());
                for (int i = 0; i < kPacketsPerRun / producers; i++) {
                    // Sending moves the content out, so the same container is blank again and can
                    // be filled on the next turn.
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
            // EOF with a stream number of 0 or more does not end the loop, as other producers may
            // still be sending; only a negative number does.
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
    // Divides and multiplies so as to count what was really sent, even if the producers do not
    // divide the total evenly.
    state.SetItemsProcessed(state.iterations() * (kPacketsPerRun / producers) * producers);
}

void BM_PlainDequeQueue(benchmark::State& state) {
    const int producers = static_cast<int>(state.range(0));
    const zv::PacketPtr tmpl = template_packet();
    for (auto _ : state) {
        DequeQueue q;
        // Set before any thread starts, so that pop cannot mistake a late producer for a finished
        // one.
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
        // Frees the container that av_packet_clone allocated for this item; that pair of heap
        // calls is part of the cost being compared.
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

// Cutting 1024-sample audio frames into 960-sample ones in the sync queue:
// mostly references, a copy where a frame boundary is crossed.
void BM_SyncQueueRegroup(benchmark::State& state) {
    zv::TimestampSyncQueuePtr sq =
        zv::TimestampSyncQueue::create(zv::SYNC_QUEUE_FRAMES, 10000000, nullptr);
    sq->add_stream(true);
    // Fifteen input frames hold 15 * 1024 = 15360 samples, exactly 16 output frames of 960, so the
    // pattern of cuts repeats every 15 inputs.
    sq->set_frame_size(0, 960);
    zv::FramePtr tmpl(av_frame_alloc());
    tmpl->format = AV_SAMPLE_FMT_FLTP;
    tmpl->nb_samples = 1024;
    tmpl->sample_rate = 48000;
    tmpl->time_base = AVRational{1, 48000};
    av_channel_layout_default(&tmpl->ch_layout, 2);
    if (av_frame_get_buffer(tmpl.get(), 0) < 0)
        abort();
    zv::FramePtr in(av_frame_alloc()), out(av_frame_alloc());
    int64_t pts = 0, frames_out = 0;
    for (auto _ : state) {
        av_frame_ref(in.get(), tmpl.get());
        // Advancing by the frame length in a 1/48000 time base keeps the audio free of gaps and
        // overlaps.
        in->pts = pts;
        pts += 1024;
        sq->send(0, in.get());
        // One input can yield no, one or several frames, so the queue is emptied before the next
        // send.
        while (sq->receive(0, out.get()) >= 0) {
            frames_out++;
            av_frame_unref(out.get());
        }
    }
    benchmark::DoNotOptimize(frames_out);
    // Items are input samples here, not frames.
    state.SetItemsProcessed(state.iterations() * 1024);
}

BENCHMARK(BM_SyncQueueRegroup);
// Wall-clock time, because much of the work runs on threads whose CPU time the benchmark's own
// thread does not show.
BENCHMARK(BM_StreamThreadQueue)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainDequeQueue)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
