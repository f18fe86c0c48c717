// Scheduler runtime: fan-out references, end of stream travelling upstream,
// back-pressure pausing, early queues, looping flushes, heartbeats, the
// graph control stream and lazy encoder opening.
#include "sched_harness.h"

using namespace schtest;

namespace {

bool gate_paused(Scheduler* s, uint32_t demux_idx) {
    return s->demux_paused_for_testing(demux_idx);
}

// ---- Fan-out ----

// One demuxer stream feeding a decoder and a muxer stream, connected in the
// order given; the test thread is the demuxer and the decoder.
struct CopyAndDecode {
    // Members are destroyed in reverse order, so the stage objects go before the scheduler held
    // here. There is no destructor to join the threads, so a test must run the scheduler to its
    // end before the fixture goes out of scope.
    SchHolder s;
    Puppet demux{"in#0"}, dec{"dec0"}, enc{"enc0"};
    MuxSink mux;
    // `mux_first` decides only where the muxer stands in the source's list of destinations. The
    // copied packets go to mux stream 0 and the encoder's output to mux stream 1 in both orders.
    explicit CopyAndDecode(bool mux_first) {
        mux.sch = s.sch;
        mux.set_streams(2);
        s->add_demuxer(Puppet::run, &demux);
        s->add_demuxer_stream(0);
        s->add_decoder(Puppet::run, &dec, false);
        s->add_encoder(Puppet::run, &enc, nullptr);
        mux.idx = s->add_muxer(MuxSink::run, MuxSink::init, &mux, false, 0);
        s->add_muxer_stream(0);
        s->add_muxer_stream(0);
        const SchNodeRef src = SchNodeRef::demux(0, DemuxStreamIdx(0));
        if (mux_first)
            s->connect(src, SchNodeRef::mux(0, MuxStreamIdx(0)));
        s->connect(src, SchNodeRef::dec(0));
        if (!mux_first)
            s->connect(src, SchNodeRef::mux(0, MuxStreamIdx(0)));
        s->connect(SchNodeRef::dec(0), SchNodeRef::enc(0));
        s->connect(SchNodeRef::enc(0), SchNodeRef::mux(0, MuxStreamIdx(1)));
        // Marking both streams ready before the start keeps packets out of the early queue, so the
        // sink receives them as they are sent.
        s->mux_stream_ready(0, MuxStreamIdx(0));
        s->mux_stream_ready(0, MuxStreamIdx(1));
    }
    // The puppet threads stay alive until their latch opens. This has to come before
    // `run_to_end()`, which could not finish while the demuxer, decoder and encoder are still
    // held.
    void release_all() {
        demux.release.open();
        dec.release.open();
        enc.release.open();
    }
};

// The parameter is `mux_first`: true connects the muxer before the decoder, which makes the
// decoder the last destination.
class SchedFanOut : public testing::TestWithParam<bool> {};

// Plays one packet through the fan-out and finds out by pointer comparison which side got the
// caller's own reference. Each new reference has its own AVBufferRef while the data pointer stays
// shared, so `buf` tells original and copy apart and `data` shows that nothing was duplicated.
TEST_P(SchedFanOut, LastConnectedDestinationGetsTheOriginalOthersANewReference) {
    const bool mux_first = GetParam();
    CopyAndDecode g(mux_first);
    ASSERT_EQ(g.s->start(), 0);

    PacketPtr pkt = make_packet(7, 0, 0, 40, {1, 1000});
    // Both pointers must be noted before the send, because the packet is blank afterwards. They
    // are later compared as addresses.
    const AVBufferRef* orig_buf = pkt->buf;
    const uint8_t* orig_data = pkt->data;
    ASSERT_EQ(g.s->demux_send(0, pkt.get(), 0), 0);
    EXPECT_EQ(pkt->data, nullptr) << "the caller's packet is left blank";

    PacketPtr got(av_packet_alloc());
    ASSERT_EQ(g.s->decoder_receive(0, got.get()), 0);
    EXPECT_EQ(item_seq(got->data), 7);
    EXPECT_EQ(got->data, orig_data) << "references share the data";
    const bool dec_has_original = got->buf == orig_buf;

    g.release_all();
    EXPECT_EQ(run_to_end(g.s.sch), 0);
    ASSERT_EQ(g.mux.got[0].size(), 1u);
    const Received& r = g.mux.got[0][0];
    EXPECT_EQ(r.data, orig_data);
    const bool mux_has_original = r.buf == orig_buf;
    // The two results must be opposite. With `mux_first` true the decoder was connected last, so
    // it holds the original and the muxer a new reference; with false it is the other way round.
    EXPECT_EQ(dec_has_original, mux_first);
    EXPECT_EQ(mux_has_original, !mux_first);
}

INSTANTIATE_TEST_SUITE_P(ConnectOrder, SchedFanOut, testing::Bool(),
                         [](const auto& info) { return info.param ? "mux_first" : "dec_first"; });

// A decoder output feeding two inputs of one graph; the test thread is the
// decoder and the graph.
struct DecoderToTwoInputs {
    // The scheduler is destroyed after the puppets declared below it, whose threads may still be
    // using them. That is why the destructor joins the threads in its body, before any member is
    // destroyed.
    SchHolder s;
    Puppet demux{"in#0"}, dec{"dec0"}, fg{"fc#0"}, enc{"enc0"}, mux{"out#0"};
    DecoderToTwoInputs() {
        s->add_demuxer(Puppet::run, &demux);
        s->add_demuxer_stream(0);
        s->add_decoder(Puppet::run, &dec, false);
        s->add_filtergraph(2, 1, Puppet::run, &fg);
        s->add_encoder(Puppet::run, &enc, nullptr);
        s->add_muxer(Puppet::run, Puppet::init, &mux, false, 0);
        s->add_muxer_stream(0);
        s->connect(SchNodeRef::demux(0, DemuxStreamIdx(0)), SchNodeRef::dec(0));
        // Input 0 is connected before input 1, so input 1 is the last destination and the one
        // expected to get the original frame.
        s->connect(SchNodeRef::dec(0), SchNodeRef::filter_in(0, FilterInIdx(0)));
        s->connect(SchNodeRef::dec(0), SchNodeRef::filter_in(0, FilterInIdx(1)));
        s->connect(SchNodeRef::filter_out(0, 0), SchNodeRef::enc(0));
        s->connect(SchNodeRef::enc(0), SchNodeRef::mux(0, MuxStreamIdx(0)));
        s->mux_stream_ready(0, MuxStreamIdx(0));
    }
    // The latches are opened first because `stop()` joins the stage threads, and a puppet that was
    // not released would keep it waiting.
    ~DecoderToTwoInputs() {
        for (Puppet* p : {&demux, &dec, &fg, &enc, &mux})
            p->release.open();
        s->stop(nullptr);
    }
    // Asks for input 0 but reports the input the frame really came from, since `filter_receive()`
    // overwrites `in`. A caller can therefore take the frames in arrival order and check where
    // each belongs.
    FramePtr receive(uint32_t* input) {
        FramePtr f(av_frame_alloc());
        FilterInIdx in = FilterInIdx(0);
        EXPECT_EQ(s->filter_receive(0, &in, f.get()), 0);
        *input = idx_value(in);
        return f;
    }
};

// Sends a frame with buffers and then one without through the same fan-out. The first must be
// shared by reference, the second must arrive at both inputs with its properties and still without
// buffers.
TEST(SchedFanOutFrames, FrameWithDataIsReferencedAndFrameWithoutDataCopiedByProperties) {
    DecoderToTwoInputs g;
    ASSERT_EQ(g.s->start(), 0);

    FramePtr f = make_audio_frame(4, 100, {1, 1000}, 1000);
    const AVBufferRef* orig_buf = f->buf[0];
    ASSERT_EQ(g.s->decoder_send(0, 0, f.get()), 0);
    uint32_t in0, in1;
    // The two initialisers run from left to right, so `a` is the first frame received and `b` the
    // second.
    FramePtr a = g.receive(&in0), b = g.receive(&in1);
    EXPECT_EQ(in0, 0u);
    EXPECT_EQ(in1, 1u);
    // Input 0 got a new reference and input 1 the original, while both point to the same samples.
    EXPECT_NE(a->buf[0], orig_buf);
    EXPECT_EQ(a->data[0], b->data[0]);
    EXPECT_EQ(b->buf[0], orig_buf);

    // This frame has no buffers at all, so its pts, time base and opaque value are everything
    // there is to carry over. They are set to values a blank frame would not have.
    FramePtr marker(av_frame_alloc());
    marker->pts = 1234;
    marker->time_base = {1, 90000};
    marker->opaque = reinterpret_cast<void*>(intptr_t{7});
    ASSERT_EQ(g.s->decoder_send(0, 0, marker.get()), 0);
    for (uint32_t want : {0u, 1u}) {
        uint32_t in;
        FramePtr m = g.receive(&in);
        EXPECT_EQ(in, want);
        EXPECT_EQ(m->buf[0], nullptr);
        EXPECT_EQ(m->pts, 1234);
        EXPECT_EQ(av_cmp_q(m->time_base, AVRational{1, 90000}), 0);
        EXPECT_EQ(reinterpret_cast<intptr_t>(m->opaque), 7);
    }
}

// ---- End of stream travelling upstream ----

TEST(SchedEof, FinishedMuxStreamIsEofForItsOnlySource) {
    SchHolder s;
    Puppet demux("in#0");
    MuxSink mux;
    Latch done;
    mux.sch = s.sch;
    mux.set_streams(1);
    // Finishes the stream on its first packet and then opens the latch, so that the test knows the
    // stream is done before it sends again.
    mux.on_packet = [&](MuxSink& m, int stream) {
        m.sch->mux_stream_done(m.idx, MuxStreamIdx(stream));
        done.open();
    };
    s->add_demuxer(Puppet::run, &demux);
    s->add_demuxer_stream(0);
    mux.idx = s->add_muxer(MuxSink::run, MuxSink::init, &mux, false, 0);
    s->add_muxer_stream(0);
    s->connect(SchNodeRef::demux(0, DemuxStreamIdx(0)), SchNodeRef::mux(0, MuxStreamIdx(0)));
    s->mux_stream_ready(0, MuxStreamIdx(0));
    ASSERT_EQ(s->start(), 0);

    PacketPtr p0 = make_packet(0, 0, 0, 40, {1, 1000});
    ASSERT_EQ(s->demux_send(0, p0.get(), 0), 0);
    // Without this wait the second packet could be sent before the stream is marked done, and it
    // would be accepted instead of refused.
    done.wait();
    PacketPtr p1 = make_packet(1, 0, 40, 40, {1, 1000});
    EXPECT_EQ(s->demux_send(0, p1.get(), 0), AVERROR_EOF);
    EXPECT_EQ(p1->data, nullptr) << "the packet is consumed even when refused";
    // A further send checks that the end of stream stays in force and is not reported just once.
    PacketPtr p2 = make_packet(2, 0, 80, 40, {1, 1000});
    EXPECT_EQ(s->demux_send(0, p2.get(), 0), AVERROR_EOF);
    demux.release.open();
    EXPECT_EQ(run_to_end(s.sch), 0);
    EXPECT_EQ(mux.seqs(0), std::vector<int>{0});
}

// Finishes the two destinations one after the other. The source must still get 0 after the first
// has ended and AVERROR_EOF after the second.
TEST(SchedEof, SourceSeesEofOnlyOnceEveryDestinationIsDone) {
    CopyAndDecode g(false);
    Latch done;
    // The puppet encoder sends nothing, so the stream that arrives here is the copied stream 0,
    // and only that destination is finished.
    g.mux.on_packet = [&](MuxSink& m, int stream) {
        m.sch->mux_stream_done(m.idx, MuxStreamIdx(stream));
        done.open();
    };
    ASSERT_EQ(g.s->start(), 0);
    PacketPtr p = make_packet(0, 0, 0, 40, {1, 1000});
    ASSERT_EQ(g.s->demux_send(0, p.get(), 0), 0);
    done.wait();
    p = make_packet(1, 0, 40, 40, {1, 1000});
    EXPECT_EQ(g.s->demux_send(0, p.get(), 0), 0) << "the decoder still wants packets";

    // The decoder finishing closes its queue: now nobody is left.
    g.dec.release.open();
    PacketPtr got(av_packet_alloc());
    int r = 0;
    // Opening the latch lets the decoder thread end, but its queue closes at some later moment.
    // Sends may still succeed until then, so they are repeated until one is refused, with an upper
    // bound so that a missing end of stream fails the test instead of looping forever.
    for (int i = 2; r == 0 && i < 100; i++) {
        p = make_packet(i, 0, 40 * i, 40, {1, 1000});
        r = g.s->demux_send(0, p.get(), 0);
    }
    EXPECT_EQ(r, AVERROR_EOF);
    g.release_all();
    EXPECT_EQ(run_to_end(g.s.sch), 0);
}

// One send has to mean two things: the muxer stream ends without receiving the packet, while the
// decoder receives the same packet as usual.
TEST(SchedEof, CopyEofFlagEndsStreamcopyDestinationsOnly) {
    CopyAndDecode g(false);
    ASSERT_EQ(g.s->start(), 0);
    PacketPtr p = make_packet(0, 0, 0, 40, {1, 1000});
    ASSERT_EQ(g.s->demux_send(0, p.get(), DEMUX_SEND_AS_COPY_EOF), 0);
    PacketPtr got(av_packet_alloc());
    ASSERT_EQ(g.s->decoder_receive(0, got.get()), 0);
    EXPECT_EQ(item_seq(got->data), 0);
    g.release_all();
    EXPECT_EQ(run_to_end(g.s.sch), 0);
    // The flagged packet was the first one sent, so an empty list shows that it was withheld from
    // the copy and not written before the end.
    EXPECT_TRUE(g.mux.got[0].empty());
}

// ---- Back-pressure ----

// Two puppet demuxers, each with one stream copied into its own stream of
// one muxer. The test thread sends for both.
struct TwoSources {
    SchHolder s;
    Puppet demux[2] = {Puppet("in#0"), Puppet("in#1")};
    MuxSink mux;
    // Demuxer i feeds mux stream i, so a test can speak of a source and its stream by the same
    // index. Both streams are ready before the start, and the early queues play no part.
    TwoSources() {
        mux.sch = s.sch;
        mux.set_streams(2);
        mux.idx = s->add_muxer(MuxSink::run, MuxSink::init, &mux, false, 0);
        for (int i = 0; i < 2; i++) {
            s->add_demuxer(Puppet::run, &demux[i]);
            s->add_demuxer_stream(i);
            s->add_muxer_stream(0);
            s->connect(SchNodeRef::demux(i, DemuxStreamIdx(0)), SchNodeRef::mux(0, MuxStreamIdx(i)));
            s->mux_stream_ready(0, MuxStreamIdx(i));
        }
    }
    // Releases the puppets before `stop()` joins them. A test may already have stopped the
    // scheduler itself, so this relies on a second `stop()` being allowed.
    ~TwoSources() {
        demux[0].release.open();
        demux[1].release.open();
        s->stop(nullptr);
    }
    // A packet of `ms` ms at dts `dts_ms` (no dts when negative).
    int send(uint32_t d, int64_t dts_ms, int64_t ms = 40) {
        // The sequence number is 0 for each packet because these tests look at gates and results
        // and never at the order of the output.
        PacketPtr p = make_packet(0, 0, dts_ms, ms, {1, 1000});
        if (dts_ms < 0)
            p->dts = p->pts = AV_NOPTS_VALUE;
        return s->demux_send(d, p.get(), 0);
    }
};

// Follows the gate of demuxer 0 as its stream moves ahead of stream 1. What is compared is the end
// of the last packet, dts plus duration: a packet at 80 ms lasting 40 ms puts its stream at 120
// ms.
TEST(SchedPause, SourceRunningAheadIsPausedUntilTheSlowStreamCatchesUp) {
    TwoSources g;
    ASSERT_EQ(g.s->start(), 0);
    EXPECT_FALSE(gate_paused(g.s.sch, 0));
    EXPECT_FALSE(gate_paused(g.s.sch, 1));

    // Until the second stream has a timestamp, the timed one waits for it.
    ASSERT_EQ(g.send(0, 0), 0);
    EXPECT_TRUE(gate_paused(g.s.sch, 0));
    EXPECT_FALSE(gate_paused(g.s.sch, 1));
    ASSERT_EQ(g.send(1, 0), 0);  // both end at 40 ms
    EXPECT_FALSE(gate_paused(g.s.sch, 0));

    // Stream 1 stays at 40 ms during the next three sends, so the lead of stream 0 is 40, then 80,
    // then 120 ms. The gate closes only at the last step, which is the first to exceed 100 ms.
    ASSERT_EQ(g.send(0, 40), 0);
    ASSERT_EQ(g.send(0, 80), 0);  // 120 ms: 80 ms ahead, still within 0.1 s
    EXPECT_FALSE(gate_paused(g.s.sch, 0));
    ASSERT_EQ(g.send(0, 120), 0);  // 160 ms: 120 ms ahead
    EXPECT_TRUE(gate_paused(g.s.sch, 0));
    EXPECT_FALSE(gate_paused(g.s.sch, 1)) << "the slowest stream's source always runs";

    // Packets without dts do not move the trailing timestamp.
    int64_t ts = 0;
    ASSERT_EQ(g.send(1, -1), 0);
    // `wait()` serves here to read the trailing timestamp, which is in microseconds. Stream 1
    // still ends at 40 ms, hence 40000.
    g.s->wait(0, &ts);
    EXPECT_EQ(ts, 40000);
    EXPECT_TRUE(gate_paused(g.s.sch, 0));

    // A paused source blocks in its send until the other one catches up.
    int blocked_result = 1;
    // The send runs on its own thread because it may block, and the test thread must stay free to
    // move stream 1. The initial 1 is not a result the send should give, so the later check for 0
    // shows that it returned.
    std::thread t([&] { blocked_result = g.send(0, 160); });
    // The gap shrinks from 160 - 40 = 120 ms to 160 - 80 = 80 ms, which opens the gate. The
    // outcome is the same if this send comes before the other thread reaches the gate.
    ASSERT_EQ(g.send(1, 40), 0);  // 80 ms: 80 ms behind
    t.join();
    EXPECT_EQ(blocked_result, 0);
}

// Once both mux streams are done, no stream is left that could ask for a source. One demuxer must
// run all the same, since a source that stays paused could not find out that its destinations have
// ended.
TEST(SchedPause, WhenNothingCanBeUnpausedTheFirstRunningDemuxerIs) {
    TwoSources g;
    ASSERT_EQ(g.s->start(), 0);
    ASSERT_EQ(g.send(0, 0), 0);
    ASSERT_EQ(g.send(1, 0), 0);
    // Stream 0 stays at 40 ms while stream 1 goes on to 160 ms, a lead of 120 ms that pauses
    // demuxer 1.
    ASSERT_EQ(g.send(1, 40), 0);
    ASSERT_EQ(g.send(1, 80), 0);
    ASSERT_EQ(g.send(1, 120), 0);
    EXPECT_TRUE(gate_paused(g.s.sch, 1));
    g.s->mux_stream_done(0, MuxStreamIdx(0));
    g.s->mux_stream_done(0, MuxStreamIdx(1));
    EXPECT_FALSE(gate_paused(g.s.sch, 0));
    EXPECT_TRUE(gate_paused(g.s.sch, 1));
    // Demuxer 0 passes its gate without blocking and learns from the send that its destination is
    // finished.
    EXPECT_EQ(g.send(0, 40), AVERROR_EOF);
}

// An input without streams (a metadata file, say) gets no thread; it is not
// a running demuxer and must not absorb the unpausing of the rule above.
TEST(SchedPause, DemuxerWithoutStreamsIsNotTheOneUnpausedWhenNothingElseCan) {
    SchHolder s;
    Puppet meta("in#0"), demux[2] = {Puppet("in#1"), Puppet("in#2")};
    MuxSink mux;
    mux.sch = s.sch;
    mux.set_streams(2);
    mux.idx = s->add_muxer(MuxSink::run, MuxSink::init, &mux, false, 0);
    // The demuxer without streams takes index 0, in front of the two that have streams, so a rule
    // that simply picked the first index would pick this one.
    s->add_demuxer(Puppet::run, &meta);
    for (int i = 0; i < 2; i++) {
        s->add_demuxer(Puppet::run, &demux[i]);
        // Scheduler indices are one higher than the array indices here: `demux[0]` is demuxer 1
        // and `demux[1]` is demuxer 2.
        s->add_demuxer_stream(1 + i);
        s->add_muxer_stream(0);
        s->connect(SchNodeRef::demux(1 + i, DemuxStreamIdx(0)), SchNodeRef::mux(0, MuxStreamIdx(i)));
        s->mux_stream_ready(0, MuxStreamIdx(i));
    }
    ASSERT_EQ(s->start(), 0);
    // `d` is the scheduler's demuxer index, so 1 or 2, not the position in the `demux` array.
    auto send = [&](uint32_t d, int64_t dts_ms) {
        PacketPtr p = make_packet(0, 0, dts_ms, 40, {1, 1000});
        return s->demux_send(d, p.get(), 0);
    };
    ASSERT_EQ(send(2, 0), 0);
    // These packets end at 40, 80, 120 and 160 ms against 40 ms for the other stream. The gate
    // closes only after the last one, so no send blocks the test thread.
    for (int64_t t : {0, 40, 80, 120})
        ASSERT_EQ(send(1, t), 0);
    ASSERT_TRUE(gate_paused(s.sch, 1));
    s->mux_stream_done(0, MuxStreamIdx(0));
    s->mux_stream_done(0, MuxStreamIdx(1));
    EXPECT_FALSE(gate_paused(s.sch, 1)) << "the first demuxer that runs is unpaused";
    // The thread function of the demuxer without streams was never entered.
    EXPECT_EQ(meta.ran.load(), 0);
    for (Puppet* p : {&meta, &demux[0], &demux[1]})
        p->release.open();
    EXPECT_EQ(s->stop(nullptr), 0);
}

// A source may be blocked at its gate with nobody left to open it. `stop()` has to wake it, and
// the send must report the shutdown instead of success.
TEST(SchedPause, StopWakesAPausedSourceWithExit) {
    TwoSources g;
    ASSERT_EQ(g.s->start(), 0);
    ASSERT_EQ(g.send(0, 0), 0);
    ASSERT_TRUE(gate_paused(g.s.sch, 0));
    int result = 0;
    // The packet is created outside the thread so that it can still be inspected after the send
    // has returned.
    PacketPtr pkt = make_packet(1, 0, 40, 40, {1, 1000});
    std::thread t([&] { result = g.s->demux_send(0, pkt.get(), 0); });
    // stop() joins the demuxer threads, which end only once released; the
    // test thread plays demuxer 0 and must be out of its send by then.
    std::thread stopper([&] { g.s->stop(nullptr); });
    // The sender is joined before the latches are opened, which shows that `stop()` alone got it
    // out of its send. Whichever of the two threads gets going first, the result has to be
    // AVERROR_EXIT.
    t.join();
    EXPECT_EQ(result, AVERROR_EXIT);
    EXPECT_EQ(pkt->data, nullptr) << "the refused packet is taken like any other";
    g.demux[0].release.open();
    g.demux[1].release.open();
    // `stop()` must have returned before `g` is destroyed, as the destructor calls it again and
    // then destroys the stage objects.
    stopper.join();
}

// ---- Early queues ----

struct EarlyCase {
    const char* name;
    // The packet limit does not apply while the buffered data stays under this amount. With 0 it
    // applies from the start.
    size_t bytes_limit;
    // Limits how far the queue may grow and not what it can hold at the start: a limit of 4 still
    // takes 8 packets, while a limit of 16 takes 16.
    int packet_limit;
    int accepted;  // packets taken before "Too many packets"
};
// In the first two cases the packet after the accepted ones must be refused. In the last case 200
// is just the number the test sends, far above the limit of 4 but under the data threshold, so no
// refusal is expected.
const EarlyCase kEarlyCases[] = {
    {"no_data_threshold_16_packets", 0, 16, 16},
    {"limit_below_start_capacity", 0, 4, 8},
    {"under_the_data_threshold", 1 << 20, 4, 200},
};

class SchedEarlyQueue : public testing::TestWithParam<EarlyCase> {};

// The stream is deliberately not marked ready before the start, so whatever the test sends is held
// in the stream's early queue until the header can be written.
TEST_P(SchedEarlyQueue, PacketsWaitForTheHeaderUpToTheLimits) {
    LogCapture log;
    const EarlyCase& c = GetParam();
    SchHolder s;
    Puppet demux("in#0");
    MuxSink mux;
    mux.sch = s.sch;
    mux.set_streams(1);
    s->add_demuxer(Puppet::run, &demux);
    s->add_demuxer_stream(0);
    mux.idx = s->add_muxer(MuxSink::run, MuxSink::init, &mux, false, 0);
    s->add_muxer_stream(0);
    s->set_mux_stream_buffering(0, MuxStreamIdx(0), c.bytes_limit, c.packet_limit);
    s->connect(SchNodeRef::demux(0, DemuxStreamIdx(0)), SchNodeRef::mux(0, MuxStreamIdx(0)));
    ASSERT_EQ(s->start(), 0);

    for (int i = 0; i < c.accepted; i++) {
        PacketPtr p = make_packet(i, 0, i * 40, 40, {1, 1000});
        ASSERT_EQ(s->demux_send(0, p.get(), 0), 0) << i;
    }
    EXPECT_FALSE(LogCapture::logged("Too many packets buffered for output stream.\n"));
    // Only the cases with a data threshold of 0 reach the packet limit, so only they send one
    // packet more to see it refused.
    const bool limited = c.bytes_limit == 0;
    if (limited) {
        PacketPtr p = make_packet(c.accepted, 0, c.accepted * 40, 40, {1, 1000});
        EXPECT_EQ(s->demux_send(0, p.get(), 0), AVERROR(ENOSPC));
        EXPECT_TRUE(LogCapture::logged("Too many packets buffered for output stream.\n", "SchMux"));
    }
    // The header must not be written while the stream is not ready, however full the queue is.
    EXPECT_EQ(mux.init_calls.load(), 0);

    // The demuxer's end still fits behind a full queue; the header then
    // releases everything in order.
    demux.release.open();
    // The end of stream is queued by the demuxer's own thread at some point after its release, so
    // the test polls for it. The queue then holds the accepted packets plus one end marker, 16 + 1
    // = 17 in the first case. Going on earlier could let the end arrive after the header and leave
    // the full queue untested.
    for (;;) {
        bool ends_with_eof = false;
        const size_t n = s->mux_early_queue_for_testing(0, MuxStreamIdx(0), &ends_with_eof);
        if (n == static_cast<size_t>(c.accepted) + 1 && ends_with_eof)
            break;
    }
    ASSERT_EQ(s->mux_stream_ready(0, MuxStreamIdx(0)), 0);
    EXPECT_EQ(run_to_end(s.sch), 0);
    EXPECT_EQ(mux.init_calls.load(), 1);
    // The sequence ends at the last accepted packet, so the refused one left no trace in the
    // output.
    EXPECT_EQ(mux.seqs(0), iota_vec(c.accepted));
}

INSTANTIATE_TEST_SUITE_P(Limits, SchedEarlyQueue, testing::ValuesIn(kEarlyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A muxer whose header is never written: stopping and destroying the
// scheduler frees what its early queue holds (checked by the leak checker).
TEST(SchedEarlyQueueTeardown, PacketsOfAMuxerNeverLaunchedAreFreed) {
    SchHolder s;
    Puppet demux("in#0"), mux("out#0");
    s->add_demuxer(Puppet::run, &demux);
    s->add_demuxer_stream(0);
    s->add_muxer(Puppet::run, Puppet::init, &mux, false, 0);
    s->add_muxer_stream(0);
    s->set_mux_stream_buffering(0, MuxStreamIdx(0), 1 << 20, 16);
    s->connect(SchNodeRef::demux(0, DemuxStreamIdx(0)), SchNodeRef::mux(0, MuxStreamIdx(0)));
    ASSERT_EQ(s->start(), 0);
    // Five packets stay below both the limit of 16 and the data threshold, so they are all queued
    // and still there at the stop.
    for (int i = 0; i < 5; i++) {
        PacketPtr p = make_packet(i, 0, i * 40, 40, {1, 1000}, 4096);
        ASSERT_EQ(s->demux_send(0, p.get(), 0), 0);
    }
    demux.release.open();
    mux.release.open();
    int64_t ts = 0;
    // `stop()` reports how far the streams got in microseconds, and queued packets count although
    // they were never written. The last one starts at 4 * 40 = 160 ms and ends at 200 ms, hence
    // 200000.
    EXPECT_EQ(s->stop(&ts), 0);
    EXPECT_EQ(ts, 200000);
    EXPECT_EQ(mux.ran.load(), 0) << "the muxer thread never started";
}

// ---- Looping inputs: end timestamps of the decoders ----

TEST(SchedLoop, FlushRequestReturnsTheLatestDecoderEndTimestamp) {
    SchHolder s;
    Puppet demux("in#0");
    DecPass dec[2];
    EncPass enc[2];
    MuxSink mux;
    mux.sch = s.sch;
    mux.set_streams(3);
    s->add_demuxer(Puppet::run, &demux);
    mux.idx = s->add_muxer(MuxSink::run, MuxSink::init, &mux, false, 0);
    for (int i = 0; i < 2; i++) {
        dec[i].sch = enc[i].sch = s.sch;
        dec[i].send_end_marker = false;
        s->add_demuxer_stream(0);
        // The last argument is true for the decoders in these tests whose end timestamp a flush
        // waits for, and false elsewhere.
        dec[i].idx = s->add_decoder(DecPass::run, &dec[i], true);
        enc[i].idx = s->add_encoder(EncPass::run, &enc[i], nullptr);
        s->add_muxer_stream(0);
        s->connect(SchNodeRef::demux(0, DemuxStreamIdx(i)), SchNodeRef::dec(i));
        s->connect(SchNodeRef::dec(i), SchNodeRef::enc(i));
        s->connect(SchNodeRef::enc(i), SchNodeRef::mux(0, MuxStreamIdx(i)));
    }
    s->add_demuxer_stream(0);  // a streamcopy stream: skipped by flushes
    s->add_muxer_stream(0);
    s->connect(SchNodeRef::demux(0, DemuxStreamIdx(2)), SchNodeRef::mux(0, MuxStreamIdx(2)));
    for (int i = 0; i < 3; i++)
        s->mux_stream_ready(0, MuxStreamIdx(i));
    ASSERT_EQ(s->start(), 0);

    // A packet without data and with stream index -1 is a flush of the whole demuxer. The send
    // returns once the decoders have answered and leaves the latest end timestamp in the packet
    // itself. Results go out through pointers because ASSERT_EQ needs a function that returns
    // void.
    auto flush = [&](int64_t* pts, AVRational* tb) {
        PacketPtr f(av_packet_alloc());
        f->stream_index = -1;
        ASSERT_EQ(s->demux_send(0, f.get(), 0), 0);
        *pts = f->pts;
        *tb = f->time_base;
    };
    int64_t pts;
    AVRational tb;
    flush(&pts, &tb);
    EXPECT_EQ(pts, AV_NOPTS_VALUE) << "no decoder has a timestamp yet";

    // Stream 0 ends at 400 ms (ms units), stream 1 at 0.5 s (1/48000).
    for (int i = 0; i < 10; i++) {
        PacketPtr p = make_packet(i, 0, i * 40, 40, {1, 1000});
        ASSERT_EQ(s->demux_send(0, p.get(), 0), 0);
    }
    for (int i = 0; i < 5; i++) {
        // Five packets of 4800 units end at 24000, which is 0.5 s at 1/48000.
        PacketPtr p = make_packet(i, 1, i * 4800, 4800, {1, 48000});
        ASSERT_EQ(s->demux_send(0, p.get(), 0), 0);
    }
    flush(&pts, &tb);
    // 24000 / 48000 = 0.5 s is later than the 400 ms of stream 0, so stream 1 provides both the
    // value and the time base.
    EXPECT_EQ(pts, 24000);
    EXPECT_EQ(av_cmp_q(tb, AVRational{1, 48000}), 0);

    demux.release.open();
    EXPECT_EQ(run_to_end(s.sch), 0);
    // Everything sent before and between the flushes still comes out complete and in order, so a
    // flush neither drops packets nor ends the streams.
    EXPECT_EQ(mux.seqs(0), iota_vec(10));
    EXPECT_EQ(mux.seqs(1), iota_vec(5));
}

// Heartbeats and flushes both reach the decoder as packets without data. If a heartbeat were
// answered like a flush, a surplus answer would be left behind and each later flush would read the
// one before its own.
TEST(SchedLoop, HeartbeatIsNotAnsweredAsAFlushRequest) {
    SchHolder s;
    Puppet demux("in#0");
    DecPass dec;
    EncPass enc;
    MuxSink mux;
    dec.sch = enc.sch = mux.sch = s.sch;
    dec.send_end_marker = false;
    mux.set_streams(1);
    s->add_demuxer(Puppet::run, &demux);
    s->add_demuxer_stream(0);
    mux.idx = s->add_muxer(MuxSink::run, MuxSink::init, &mux, false, 0);
    s->add_muxer_stream(0);
    dec.idx = s->add_decoder(DecPass::run, &dec, true);
    enc.idx = s->add_encoder(EncPass::run, &enc, nullptr);
    s->connect(SchNodeRef::demux(0, DemuxStreamIdx(0)), SchNodeRef::dec(0));
    s->connect(SchNodeRef::dec(0), SchNodeRef::enc(0));
    s->connect(SchNodeRef::enc(0), SchNodeRef::mux(0, MuxStreamIdx(0)));
    s->mux_stream_ready(0, MuxStreamIdx(0));
    ASSERT_EQ(s->start(), 0);

    auto send_packets = [&](int first, int count) {
        for (int i = first; i < first + count; i++) {
            PacketPtr p = make_packet(i, 0, i * 40, 40, {1, 1000});
            ASSERT_EQ(s->demux_send(0, p.get(), 0), 0);
        }
    };
    // Returns the end timestamp in ms, since the packets use a time base of 1/1000. It uses
    // EXPECT_EQ because a lambda that returns a value cannot use the ASSERT macros.
    auto flush_end = [&] {
        PacketPtr f(av_packet_alloc());
        f->stream_index = -1;
        EXPECT_EQ(s->demux_send(0, f.get(), 0), 0);
        return f->pts;
    };
    int first = 0;
    for (PacketOpaque marker : {PACKET_OPAQUE_SUB2VIDEO_HEARTBEAT, PACKET_OPAQUE_FIX_SUB_DURATION_HEARTBEAT}) {
        SCOPED_TRACE(static_cast<int>(marker));
        send_packets(first, 5);
        PacketPtr hb(av_packet_alloc());
        // Unlike a flush, the heartbeat names a real stream and carries its marker in `opaque`.
        hb->stream_index = 0;
        hb->opaque = reinterpret_cast<void*>(static_cast<intptr_t>(marker));
        ASSERT_EQ(s->demux_send(0, hb.get(), 0), 0);
        // In the first round this is (0 + 5) * 40 = 200. A surplus answer would go unnoticed here,
        // because the heartbeat's answer would be 200 as well.
        EXPECT_EQ(flush_end(), (first + 5) * 40);
        send_packets(first + 5, 5);
        // This is the check that catches a surplus answer: the right value in the first round is
        // 400, while a leftover answer would still say 200.
        EXPECT_EQ(flush_end(), (first + 10) * 40) << "the answer to this flush, not a stale one";
        first += 10;
    }
    demux.release.open();
    EXPECT_EQ(run_to_end(s.sch), 0);
    // Two markers with ten packets each give 20 packets, and the heartbeats add nothing to the
    // output.
    EXPECT_EQ(mux.seqs(0), iota_vec(20));
}

TEST(SchedLoop, DecoderThatEndsReleasesADemuxerWaitingForItsEndTimestamp) {
    SchHolder s;
    Puppet demux("in#0"), dec("dec0"), enc("enc0"), mux("out#0");
    s->add_demuxer(Puppet::run, &demux);
    s->add_demuxer_stream(0);
    s->add_decoder(Puppet::run, &dec, true);
    s->add_encoder(Puppet::run, &enc, nullptr);
    s->add_muxer(Puppet::run, Puppet::init, &mux, false, 0);
    s->add_muxer_stream(0);
    s->connect(SchNodeRef::demux(0, DemuxStreamIdx(0)), SchNodeRef::dec(0));
    s->connect(SchNodeRef::dec(0), SchNodeRef::enc(0));
    s->connect(SchNodeRef::enc(0), SchNodeRef::mux(0, MuxStreamIdx(0)));
    ASSERT_EQ(s->start(), 0);

    // Both variables start with values that differ from the expected ones, so the checks below
    // show that the send really returned and wrote its answer.
    int result = 1;
    int64_t pts = 0;
    // The puppet decoder never answers a flush, so this send can block until the decoder has
    // ended. It needs a thread of its own because the test thread has to release the decoder.
    std::thread flusher([&] {
        PacketPtr f(av_packet_alloc());
        f->stream_index = -1;
        result = s->demux_send(0, f.get(), 0);
        pts = f->pts;
    });
    dec.release.open();  // the decoder ends without answering
    flusher.join();
    EXPECT_EQ(result, 0) << "a finished decoder is not a failure of the demuxer";
    EXPECT_EQ(pts, AV_NOPTS_VALUE);
    for (Puppet* p : {&demux, &enc, &mux})
        p->release.open();
    // The stage objects die before the holder: join their threads first.
    EXPECT_EQ(s->stop(nullptr), 0);
}

// ---- Subtitle heartbeats, control stream, wanted input ----

TEST(SchedHeartbeat, MuxerHeartbeatReachesRegisteredDecoderWithoutData) {
    SchHolder s;
    Puppet demux("in#0"), dec("dec0"), enc("enc0"), mux("out#0");
    s->add_demuxer(Puppet::run, &demux);
    s->add_demuxer_stream(0);
    s->add_demuxer_stream(0);
    s->add_decoder(Puppet::run, &dec, false);
    s->add_encoder(Puppet::run, &enc, nullptr);
    s->add_muxer(Puppet::run, Puppet::init, &mux, false, 0);
    s->add_muxer_stream(0);
    s->add_muxer_stream(0);
    s->connect(SchNodeRef::demux(0, DemuxStreamIdx(0)), SchNodeRef::mux(0, MuxStreamIdx(0)));
    s->connect(SchNodeRef::demux(0, DemuxStreamIdx(1)), SchNodeRef::dec(0));
    s->connect(SchNodeRef::dec(0), SchNodeRef::enc(0));
    s->connect(SchNodeRef::enc(0), SchNodeRef::mux(0, MuxStreamIdx(1)));
    // Registers decoder 0 as a receiver for the heartbeats of mux stream 0, the copied one. The
    // decoder itself is fed by the other demuxer stream.
    ASSERT_EQ(s->add_subtitle_heartbeat(0, MuxStreamIdx(0), 0), 0);
    ASSERT_EQ(s->start(), 0);

    PacketPtr key = make_packet(3, 0, 5000, 40, {1, 1000});
    // The opaque value is only a mark to recognise: it has to come out of the decoder's queue
    // unchanged, together with the pts.
    key->opaque = reinterpret_cast<void*>(intptr_t{2});
    ASSERT_EQ(s->send_subtitle_heartbeat(0, MuxStreamIdx(0), key.get()), 0);
    PacketPtr got(av_packet_alloc());
    // Nothing has been sent through the demuxer, so the first packet the decoder receives has to
    // be the heartbeat.
    ASSERT_EQ(s->decoder_receive(0, got.get()), 0);
    EXPECT_EQ(got->data, nullptr);
    EXPECT_EQ(got->pts, 5000);
    EXPECT_EQ(reinterpret_cast<intptr_t>(got->opaque), 2);
    for (Puppet* p : {&demux, &dec, &enc, &mux})
        p->release.open();
    EXPECT_EQ(s->stop(nullptr), 0);
}

TEST(SchedFilter, CommandsArriveOnTheControlStreamAndDoneInputsRefuseFrames) {
    DecoderToTwoInputs g;
    ASSERT_EQ(g.s->start(), 0);

    FramePtr cmd(av_frame_alloc());
    cmd->opaque = reinterpret_cast<void*>(intptr_t{3});
    ASSERT_EQ(g.s->filter_command(0, cmd.get()), 0);
    uint32_t in;
    FramePtr got = g.receive(&in);
    EXPECT_EQ(in, 2u) << "the control stream follows the inputs";
    EXPECT_EQ(reinterpret_cast<intptr_t>(got->opaque), 3);

    // No input in particular, and not paused: the graph runs its sources.
    FilterInIdx none = FilterInIdx(2);
    // Asking with the index just past the two inputs means that no input is preferred. With
    // nothing queued the call returns AVERROR(EAGAIN) at once instead of blocking.
    FramePtr f(av_frame_alloc());
    EXPECT_EQ(g.s->filter_receive(0, &none, f.get()), AVERROR(EAGAIN));

    // Both inputs hang on the same decoder, so both have to be done before its send can report the
    // end of stream. With one still open the frame would have a taker.
    g.s->filter_input_done(0, FilterInIdx(0));
    g.s->filter_input_done(0, FilterInIdx(1));
    FramePtr data = make_audio_frame(4, 0, {1, 1000}, 1000);
    EXPECT_EQ(g.s->decoder_send(0, 0, data.get()), AVERROR_EOF);
}

// A graph whose output 0 feeds an encoder and output 1 another graph; the
// test thread plays both graphs. A refused send still takes the frame, as
// every send does, so that the graph can reuse its frame as it is.
TEST(SchedFilter, RefusedSendsStillLeaveTheFrameBlank) {
    SchHolder s;
    Puppet demux("in#0"), dec("dec0"), fg0("fc#0"), fg1("fc#1"), enc0("enc0"), enc1("enc1"),
        mux("out#0");
    s->add_demuxer(Puppet::run, &demux);
    s->add_demuxer_stream(0);
    s->add_decoder(Puppet::run, &dec, false);
    // One input and two outputs: output 0 meets a closed encoder and output 1 a finished graph
    // input, so a single graph reaches both kinds of refusal.
    s->add_filtergraph(1, 2, Puppet::run, &fg0);
    s->add_filtergraph(1, 1, Puppet::run, &fg1);
    s->add_encoder(Puppet::run, &enc0, nullptr);
    s->add_encoder(Puppet::run, &enc1, nullptr);
    s->add_muxer(Puppet::run, Puppet::init, &mux, false, 0);
    s->add_muxer_stream(0);
    s->add_muxer_stream(0);
    s->connect(SchNodeRef::demux(0, DemuxStreamIdx(0)), SchNodeRef::dec(0));
    s->connect(SchNodeRef::dec(0), SchNodeRef::filter_in(0, FilterInIdx(0)));
    s->connect(SchNodeRef::filter_out(0, 0), SchNodeRef::enc(0));
    s->connect(SchNodeRef::filter_out(0, 1), SchNodeRef::filter_in(1, FilterInIdx(0)));
    s->connect(SchNodeRef::filter_out(1, 0), SchNodeRef::enc(1));
    s->connect(SchNodeRef::enc(0), SchNodeRef::mux(0, MuxStreamIdx(0)));
    s->connect(SchNodeRef::enc(1), SchNodeRef::mux(0, MuxStreamIdx(1)));
    ASSERT_EQ(s->start(), 0);

    // The encoder takes no more (as when its thread has ended), and the
    // second graph is done with its input.
    s->encoder_close_input_for_testing(0);
    s->filter_input_done(1, FilterInIdx(0));
    struct Case {
        const char* what;
        std::function<int(AVFrame*)> send;
    };
    // The cases run in this order and share the scheduler's state. The second repeats the first to
    // check that the frame is still taken when the output has already been refused once.
    const Case cases[] = {
        {"to a finished encoder", [&](AVFrame* f) { return s->filter_send(0, 0, f); }},
        {"to the same encoder again", [&](AVFrame* f) { return s->filter_send(0, 0, f); }},
        {"to a graph input that is done", [&](AVFrame* f) { return s->filter_send(0, 1, f); }},
    };
    for (const Case& c : cases) {
        // Each case starts with a new frame that owns buffers, so a null `buf[0]` afterwards can
        // only come from the send.
        FramePtr f = make_audio_frame(4, 0, {1, 1000}, 1000);
        EXPECT_EQ(c.send(f.get()), AVERROR_EOF) << c.what;
        EXPECT_EQ(f->buf[0], nullptr) << c.what;
    }
    for (Puppet* p : {&demux, &dec, &fg0, &fg1, &enc0, &enc1, &mux})
        p->release.open();
    EXPECT_EQ(s->stop(nullptr), 0);
}

// Demuxer A feeds a streamcopy stream and graph input 0, demuxer B graph
// input 1; the graph's output is encoded into a second mux stream. Which of
// the two demuxers runs follows the input the graph asks for.
TEST(SchedFilter, WantedInputSteersWhichSourceRuns) {
    SchHolder s;
    Puppet demux_a("in#0"), demux_b("in#1"), dec_a("dec0"), dec_b("dec1"), fg("fc#0"), enc("enc0");
    MuxSink mux;
    mux.sch = s.sch;
    mux.set_streams(2);
    s->add_demuxer(Puppet::run, &demux_a);
    s->add_demuxer(Puppet::run, &demux_b);
    s->add_demuxer_stream(0);
    s->add_demuxer_stream(0);
    s->add_demuxer_stream(1);
    // Decoder i feeds graph input i, and demuxer A and B feed decoder 0 and 1. The lambda `want()`
    // below depends on these indices matching.
    s->add_decoder(Puppet::run, &dec_a, false);
    s->add_decoder(Puppet::run, &dec_b, false);
    s->add_filtergraph(2, 1, Puppet::run, &fg);
    s->add_encoder(Puppet::run, &enc, nullptr);
    mux.idx = s->add_muxer(MuxSink::run, MuxSink::init, &mux, false, 0);
    s->add_muxer_stream(0);
    s->add_muxer_stream(0);
    s->connect(SchNodeRef::demux(0, DemuxStreamIdx(0)), SchNodeRef::mux(0, MuxStreamIdx(0)));
    s->connect(SchNodeRef::demux(0, DemuxStreamIdx(1)), SchNodeRef::dec(0));
    s->connect(SchNodeRef::demux(1, DemuxStreamIdx(0)), SchNodeRef::dec(1));
    s->connect(SchNodeRef::dec(0), SchNodeRef::filter_in(0, FilterInIdx(0)));
    s->connect(SchNodeRef::dec(1), SchNodeRef::filter_in(0, FilterInIdx(1)));
    s->connect(SchNodeRef::filter_out(0, 0), SchNodeRef::enc(0));
    s->connect(SchNodeRef::enc(0), SchNodeRef::mux(0, MuxStreamIdx(1)));
    s->mux_stream_ready(0, MuxStreamIdx(0));
    s->mux_stream_ready(0, MuxStreamIdx(1));
    ASSERT_EQ(s->start(), 0);

    // The copied stream gets a timestamp; the encoded one has none yet, so
    // only the graph (which wants no input in particular) may run.
    PacketPtr p = make_packet(0, 0, 0, 40, {1, 1000});
    ASSERT_EQ(s->demux_send(0, p.get(), 0), 0);
    EXPECT_TRUE(gate_paused(s.sch, 0));
    EXPECT_TRUE(gate_paused(s.sch, 1));

    // Puts a frame on the input first, so that the following `filter_receive()` for that input has
    // something to return and does not block the test thread. The receive is what tells the
    // scheduler which input the graph wants, so the gates can be checked as soon as it returns.
    auto want = [&](uint32_t input) {
        FramePtr f = make_audio_frame(2, 0, {1, 1000}, 1000);
        ASSERT_EQ(s->decoder_send(input, 0, f.get()), 0);
        FilterInIdx in = FilterInIdx(input);
        FramePtr got(av_frame_alloc());
        ASSERT_EQ(s->filter_receive(0, &in, got.get()), 0);
        EXPECT_EQ(idx_value(in), input);
    };
    want(1);
    EXPECT_TRUE(gate_paused(s.sch, 0));
    EXPECT_FALSE(gate_paused(s.sch, 1)) << "the graph waits for demuxer B";
    // Changing the wanted input must also pause the source that ran before, not just open the gate
    // of the new one.
    want(0);
    EXPECT_FALSE(gate_paused(s.sch, 0));
    EXPECT_TRUE(gate_paused(s.sch, 1));

    for (Puppet* x : {&demux_a, &demux_b, &dec_a, &dec_b, &fg, &enc})
        x->release.open();
    EXPECT_EQ(run_to_end(s.sch), 0);
}

// ---- Lazy encoder open ----

TEST(SchedEncoderOpen, OpenRunsOnTheSendersThreadOnce) {
    // The stages here do their work on their own threads instead of being puppets, because the
    // test is about which thread makes the call.
    SchHolder s;
    DemuxSource src;
    DecPass dec;
    EncPass enc;
    MuxSink mux;
    src.sch = dec.sch = enc.sch = mux.sch = s.sch;
    // Five packets mean that several frames reach the encoder, so opening it per frame would show
    // up in the counter.
    src.streams = {StreamScript{5}};
    dec.send_end_marker = false;
    mux.set_streams(1);
    src.idx = s->add_demuxer(DemuxSource::run, &src);
    s->add_demuxer_stream(0);
    dec.idx = s->add_decoder(DecPass::run, &dec, false);
    enc.idx = s->add_encoder(EncPass::run, &enc, EncPass::open);
    mux.idx = s->add_muxer(MuxSink::run, MuxSink::init, &mux, false, 0);
    s->add_muxer_stream(0);
    s->connect(SchNodeRef::demux(0, DemuxStreamIdx(0)), SchNodeRef::dec(0));
    s->connect(SchNodeRef::dec(0), SchNodeRef::enc(0));
    s->connect(SchNodeRef::enc(0), SchNodeRef::mux(0, MuxStreamIdx(0)));
    s->mux_stream_ready(0, MuxStreamIdx(0));
    ASSERT_EQ(s->start(), 0);
    EXPECT_EQ(run_to_end(s.sch), 0);
    EXPECT_EQ(enc.opened.load(), 1);
    // The decoder sends the encoder its first frame, so its thread has to be the one that ran the
    // open callback. The ids are compared after `run_to_end()`, when both stages have finished
    // recording them.
    EXPECT_EQ(enc.open_thread, dec.thread);
    EXPECT_EQ(mux.seqs(0), iota_vec(5));
}

// The open callback ignores its arguments, so the count is kept at file scope. It outlives a test,
// and the test that uses it must set it back to 0 first.
std::atomic<int> g_opens{0};
// Stands in for a real open callback and reports success with 0.
int count_open(void*, const AVFrame*) {
    g_opens++;
    return 0;
}

TEST(SchedEncoderOpen, FrameWithoutDataOnlyOpensTheEncoder) {
    SchHolder s;
    Puppet demux("in#0"), dec("dec0"), enc("enc0"), mux("out#0");
    g_opens = 0;
    s->add_demuxer(Puppet::run, &demux);
    s->add_demuxer_stream(0);
    s->add_decoder(Puppet::run, &dec, false);
    s->add_encoder(Puppet::run, &enc, count_open);
    s->add_muxer(Puppet::run, Puppet::init, &mux, false, 0);
    s->add_muxer_stream(0);
    s->connect(SchNodeRef::demux(0, DemuxStreamIdx(0)), SchNodeRef::dec(0));
    s->connect(SchNodeRef::dec(0), SchNodeRef::enc(0));
    s->connect(SchNodeRef::enc(0), SchNodeRef::mux(0, MuxStreamIdx(0)));
    ASSERT_EQ(s->start(), 0);

    // This frame has a pts but no buffers. It should trigger the open callback and go no further.
    FramePtr opener(av_frame_alloc());
    opener->pts = 1;
    ASSERT_EQ(s->decoder_send(0, 0, opener.get()), 0);
    // No waiting is needed before reading the counter, because the open callback runs inside the
    // send on the calling thread.
    EXPECT_EQ(g_opens.load(), 1);
    FramePtr data = make_audio_frame(4, 2, {1, 1000}, 1000);
    ASSERT_EQ(s->decoder_send(0, 0, data.get()), 0);
    // The frame with data finds the encoder already open, so the count stays at 1.
    EXPECT_EQ(g_opens.load(), 1);
    FramePtr got(av_frame_alloc());
    // The opening frame had pts 1 and the data frame has pts 2, so the first frame received shows
    // whether the opener was queued.
    ASSERT_EQ(s->encoder_receive(0, got.get()), 0);
    EXPECT_EQ(got->pts, 2) << "the opening frame was not queued";
    for (Puppet* p : {&demux, &dec, &enc, &mux})
        p->release.open();
    EXPECT_EQ(s->stop(nullptr), 0);
}

}  // namespace
