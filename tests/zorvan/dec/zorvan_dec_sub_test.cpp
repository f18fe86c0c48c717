// Subtitle decoding between the test's own demuxer and encoder: cues as
// decoded, -fix_sub_duration (shortening, dropping, the last cue at the end
// of input, a loop flush in between) and the heartbeats of a video stream
// that split a pending cue.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zvtools/zorvan/common/zorvan_state.h"
#include "zvtools/zorvan/common/zorvan_support.h"
#include "zvtools/zorvan/dec/zorvan_dec.h"
#include "zvtools/zorvan/sched/zorvan_sched.h"
#include "dec_harness.h"

using namespace zv;
using zvtest::Gate;

namespace {

constexpr AVRational kMs = {1, 1000};

// What reached the encoder: times in milliseconds and the cue text.
struct Cue {
    int64_t pts_ms;
    int64_t start_ms, end_ms;  // display times
    std::string text;
    bool operator==(const Cue&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Cue& c) {
    return os << "{" << c.pts_ms << " " << c.start_ms << "-" << c.end_ms << " \"" << c.text << "\"}";
}

// One step of the input: a cue packet, a heartbeat of the video stream, or
// the flush request a looping input sends between passes.
struct Step {
    enum Kind { kCue, kHeartbeat, kFlush } kind;
    int64_t ms = 0;
    int64_t duration_ms = 0;
    const char* text = "";
};

Step cue(int64_t ms, int64_t duration_ms, const char* text) { return {Step::kCue, ms, duration_ms, text}; }
Step heartbeat(int64_t ms) { return {Step::kHeartbeat, ms}; }
Step flush() { return {Step::kFlush}; }

// The text of a decoded SubRip cue: the last field of its ASS event line.
std::string text_of(const AVSubtitle* sub) {
    if (!sub->num_rects || !sub->rects[0]->ass)
        return "";
    std::string ass = sub->rects[0]->ass;
    return ass.substr(ass.rfind(',') + 1);
}

// demux -> SubRip decoder -> encoder, with the decoder registered for the
// heartbeats of mux stream 0.
struct Chain : zvtest::DecChain {
    void start(int flags) {
        AVCodecParameters* par = avcodec_parameters_alloc();
        par->codec_type = AVMEDIA_TYPE_SUBTITLE;
        par->codec_id = AV_CODEC_ID_SUBRIP;
        wire(par, kMs, flags);
        avcodec_parameters_free(&par);
        if (::testing::Test::HasFatalFailure())
            return;
        ASSERT_EQ(sch->add_subtitle_heartbeat(0, MuxStreamIdx(0), 0), 0);
        ASSERT_EQ(sch->start(), 0);
    }

    void send(const Step& s) {
        PacketPtr pkt(av_packet_alloc());
        if (s.kind == Step::kCue) {
            ASSERT_EQ(av_new_packet(pkt.get(), static_cast<int>(strlen(s.text))), 0);
            memcpy(pkt->data, s.text, strlen(s.text));
        }
        pkt->time_base = kMs;
        pkt->pts = pkt->dts = s.ms;
        switch (s.kind) {
        case Step::kCue:
            pkt->duration = s.duration_ms;
            pkt->flags = AV_PKT_FLAG_KEY;
            EXPECT_EQ(sch->demux_send(0, pkt.get(), 0), 0);
            break;
        case Step::kHeartbeat:
            pkt->opaque = reinterpret_cast<void*>(PACKET_OPAQUE_FIX_SUB_DURATION_HEARTBEAT);
            EXPECT_EQ(sch->send_subtitle_heartbeat(0, MuxStreamIdx(0), pkt.get()), 0);
            break;
        case Step::kFlush:
            pkt->pts = pkt->dts = AV_NOPTS_VALUE;
            pkt->stream_index = -1;
            EXPECT_EQ(sch->demux_send(0, pkt.get(), 0), 0);
            break;
        }
    }

    // Subtitles reaching the encoder until the decoder ends.
    std::vector<Cue> collect() {
        std::vector<Cue> seen;
        FramePtr f(av_frame_alloc());
        while (sch->encoder_receive(0, f.get()) == 0) {
            if (f->buf[0]) {
                const auto* sub = reinterpret_cast<const AVSubtitle*>(f->buf[0]->data);
                seen.push_back({av_rescale_q(sub->pts, kTimeBaseQ, kMs), sub->start_display_time, sub->end_display_time,
                                text_of(sub)});
            }
            av_frame_unref(f.get());
        }
        return seen;
    }

    std::vector<Cue> run(const std::vector<Step>& steps) {
        std::thread sender([&] {
            for (const Step& s : steps)
                send(s);
            demux.release();
        });
        std::vector<Cue> seen = collect();
        sender.join();
        enc.release();
        mux.release();
        EXPECT_EQ(sch->stop(nullptr), 0);
        return seen;
    }
};

struct Case {
    const char* what;
    int flags;
    std::vector<Step> steps;
    std::vector<Cue> want;
};

}  // namespace

TEST(DecoderSubtitles, CuesLeaveTheDecoderAsTheTableSays) {
    const int fix = DEC_MODE_FIX_SUB_DURATION;
    const Case cases[] = {
        {"without fixing, cues keep their times and heartbeats change nothing",
         0,
         {cue(1000, 5000, "A"), heartbeat(2500), cue(3000, 1000, "B")},
         {{1000, 0, 5000, "A"}, {3000, 0, 1000, "B"}}},
        {"a cue ends where the next starts; the last one keeps its own time",
         fix,
         {cue(1000, 5000, "A"), cue(3000, 1000, "B"), cue(5500, 1750, "C")},
         {{1000, 0, 2000, "A"}, {3000, 0, 1000, "B"}, {5500, 0, 1750, "C"}}},
        {"a cue followed by one at the same time is dropped",
         fix,
         {cue(1000, 2000, "A"), cue(1000, 3000, "B"), cue(5000, 500, "C")},
         {{1000, 0, 3000, "B"}, {5000, 0, 500, "C"}}},
        {"a heartbeat splits the pending cue; the rest lasts until the original end",
         fix,
         {cue(1000, 5000, "A"), heartbeat(2500), cue(7000, 1000, "B")},
         {{1000, 0, 1500, "A"}, {2500, 0, 3500, "A"}, {7000, 0, 1000, "B"}}},
        {"a heartbeat after the pending cue ended does not show it again",
         fix,
         {cue(1000, 1000, "A"), heartbeat(2500), cue(3000, 1000, "B")},
         {{1000, 0, 1000, "A"}, {3000, 0, 1000, "B"}}},
        {"a loop flush keeps the pending cue for the next pass to end",
         fix,
         {cue(1000, 5000, "A"), flush(), cue(4000, 1000, "B")},
         {{1000, 0, 3000, "A"}, {4000, 0, 1000, "B"}}},
        {"a single cue survives the end of input", fix, {cue(1000, 700, "Only")}, {{1000, 0, 700, "Only"}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Chain c;
        c.start(k.flags);
        EXPECT_EQ(c.run(k.steps), k.want);
    }
}
