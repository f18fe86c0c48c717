// A decoder between the test's own demuxer, encoder and muxer nodes: the
// scheduler runs the decoder's thread while the test thread sends packets
// and receives what reaches the encoder.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "zvtools/zorvan/common/zorvan_support.h"
#include "zvtools/zorvan/dec/zorvan_dec.h"
#include "zvtools/zorvan/sched/zorvan_sched.h"

namespace zvtest {

inline constexpr AVClass kDecHarnessClass = zv::make_log_class("DecHarness");

// A node whose thread waits until released; the test thread does its work.
struct Gate {
    const AVClass* av_class = &kDecHarnessClass;
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    static int run(void* p) {
        auto* g = static_cast<Gate*>(p);
        std::unique_lock l(g->m);
        g->cv.wait(l, [&] { return g->open; });
        return 0;
    }
    static int init(void*) { return 0; }
    void release() {
        std::lock_guard l(m);
        open = true;
        cv.notify_all();
    }
};

// demux -> decoder -> encoder -> muxer, registered but not started.
struct DecChain {
    zv::SchedulerPtr owner = zv::Scheduler::create();
    zv::Scheduler* sch = owner.get();
    Gate demux, enc, mux;
    zv::Decoder* dec = nullptr;

    ~DecChain() {
        for (Gate* g : {&demux, &enc, &mux})
            g->release();
        sch->stop(nullptr);
        zv::dec_free(&dec);
    }

    // Decoder "0:0" for par with the given time base, flags and frame rate.
    void wire(const AVCodecParameters* par, AVRational tb, int flags, AVRational framerate = {0, 0}) {
        using namespace zv;
        DecoderParams p;
        p.flags = flags;
        p.name = "0:0";
        p.codec = avcodec_find_decoder(par->codec_id);
        p.codec_params = par;
        p.time_base = tb;
        p.framerate = framerate;
        ASSERT_EQ(sch->add_demuxer(Gate::run, &demux), 0);
        ASSERT_EQ(sch->add_demuxer_stream(0), 0);
        AVDictionary* opts = nullptr;
        int ret = dec_open(&dec, sch, &opts, &p, nullptr);
        av_dict_free(&opts);
        ASSERT_GE(ret, 0);
        ASSERT_EQ(sch->add_encoder(Gate::run, &enc, nullptr), 0);
        ASSERT_EQ(sch->add_muxer(Gate::run, Gate::init, &mux, false, 0), 0);
        ASSERT_EQ(sch->add_muxer_stream(0), 0);
        ASSERT_EQ(sch->connect(SchNodeRef::demux(0, DemuxStreamIdx(0)), SchNodeRef::dec(0)), 0);
        ASSERT_EQ(sch->connect(SchNodeRef::dec(0), SchNodeRef::enc(0)), 0);
        ASSERT_EQ(sch->connect(SchNodeRef::enc(0), SchNodeRef::mux(0, MuxStreamIdx(0))), 0);
    }
};

}  // namespace zvtest
