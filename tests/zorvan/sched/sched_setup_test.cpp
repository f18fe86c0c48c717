// Scheduler graph setup: validation messages, cycles, muxer initialisation
// with SDP, start/stop lifecycle, final timestamp and result merging.
#include "sched_harness.h"

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <deque>
#include <memory>

using namespace schtest;

namespace {

// Stage objects of a graph that never starts.
struct Puppets {
    // A deque keeps its elements in place when it grows at the end, so the pointers handed to the
    // scheduler stay valid as more puppets are made. A vector could move them.
    std::deque<Puppet> all;
    // The returned pointer belongs to this container, which must outlive each use the scheduler
    // makes of the stage object.
    Puppet* make(const char* name) { return &all.emplace_back(name); }
};

// One broken graph. The build function starts from the complete copy path and adds a single
// defect, so that just one complaint can be expected. The message is compared as a whole, with its
// trailing newline, and record_class with the class of the log record.
struct ValidationCase {
    const char* name;
    std::function<void(Scheduler*, Puppets&)> build;
    const char* message;
    const char* record_class;
};

// demux 0 stream 0 -> mux 0 stream 0 (a complete streamcopy path).
void copy_path(Scheduler* s, Puppets& p) {
    // On an empty scheduler the demuxer, the muxer and their streams all get index 0. The cases
    // below rely on that: they call this first and then use literal zeros for these nodes, and
    // whatever they add to the same demuxer or muxer gets index 1.
    int d = s->add_demuxer(Puppet::run, p.make("in#0"));
    int ds = s->add_demuxer_stream(d);
    int m = s->add_muxer(Puppet::run, Puppet::init, p.make("out#0"), false, 0);
    int ms = s->add_muxer_stream(m);
    s->connect(SchNodeRef::demux(d, DemuxStreamIdx(ds)), SchNodeRef::mux(m, MuxStreamIdx(ms)));
}

const ValidationCase kValidationCases[] = {
    {"unused_demuxer_stream",
     [](Scheduler* s, Puppets& p) {
         copy_path(s, p);
         // The second stream of demuxer 0 gets index 1 and is left unconnected, hence the 1 in the
         // message.
         s->add_demuxer_stream(0);
     },
     "Demuxer stream 1 not connected to any sink\n", "SchDemux"},
    {"decoder_without_source",
     [](Scheduler* s, Puppets& p) {
         copy_path(s, p);
         int dec = s->add_decoder(Puppet::run, p.make("dec0"), false);
         int enc = s->add_encoder(Puppet::run, p.make("enc0"), nullptr);
         // The encoder gets a muxer stream of its own, so that the missing decoder source is the
         // only defect left to report.
         int ms = s->add_muxer_stream(0);
         s->connect(SchNodeRef::dec(dec), SchNodeRef::enc(enc));
         s->connect(SchNodeRef::enc(enc), SchNodeRef::mux(0, MuxStreamIdx(ms)));
     },
     "Decoder not connected to a source\n", "SchDec"},
    {"decoder_output_without_sink",
     [](Scheduler* s, Puppets& p) {
         copy_path(s, p);
         int dec = s->add_decoder(Puppet::run, p.make("dec0"), false);
         s->connect(SchNodeRef::demux(0, DemuxStreamIdx(0)), SchNodeRef::dec(dec));
     },
     "Decoder output 0 not connected to any sink\n", "SchDec"},
    {"encoder_without_source",
     [](Scheduler* s, Puppets& p) {
         copy_path(s, p);
         int enc = s->add_encoder(Puppet::run, p.make("enc0"), nullptr);
         int ms = s->add_muxer_stream(0);
         // The encoder's output is connected, which leaves its input as the sole gap.
         s->connect(SchNodeRef::enc(enc), SchNodeRef::mux(0, MuxStreamIdx(ms)));
     },
     "Encoder not connected to a source\n", "SchEnc"},
    {"encoder_without_sink",
     [](Scheduler* s, Puppets& p) {
         copy_path(s, p);
         int dec = s->add_decoder(Puppet::run, p.make("dec0"), false);
         int enc = s->add_encoder(Puppet::run, p.make("enc0"), nullptr);
         s->connect(SchNodeRef::demux(0, DemuxStreamIdx(0)), SchNodeRef::dec(dec));
         s->connect(SchNodeRef::dec(dec), SchNodeRef::enc(enc));
     },
     "Encoder not connected to any sink\n", "SchEnc"},
    {"mux_stream_without_source",
     [](Scheduler* s, Puppets& p) {
         copy_path(s, p);
         // Stream 0 is already fed by the copy path, so this one is stream 1, the number in the
         // message.
         s->add_muxer_stream(0);
     },
     "Muxer stream #1 not connected to a source\n", "SchMux"},
    {"filter_input_without_source",
     [](Scheduler* s, Puppets& p) {
         copy_path(s, p);
         int dec = s->add_decoder(Puppet::run, p.make("dec0"), false);
         // Two inputs are declared but only input 0 is connected below, so the message must name
         // input 1.
         int fg = s->add_filtergraph(2, 1, Puppet::run, p.make("fc#0"));
         int enc = s->add_encoder(Puppet::run, p.make("enc0"), nullptr);
         int ms = s->add_muxer_stream(0);
         s->connect(SchNodeRef::demux(0, DemuxStreamIdx(0)), SchNodeRef::dec(dec));
         s->connect(SchNodeRef::dec(dec), SchNodeRef::filter_in(fg, FilterInIdx(0)));
         s->connect(SchNodeRef::filter_out(fg, 0), SchNodeRef::enc(enc));
         s->connect(SchNodeRef::enc(enc), SchNodeRef::mux(0, MuxStreamIdx(ms)));
     },
     "Filtergraph input 1 not connected to a source\n", "SchFilterGraph"},
    {"filter_output_without_sink",
     [](Scheduler* s, Puppets& p) {
         copy_path(s, p);
         int dec = s->add_decoder(Puppet::run, p.make("dec0"), false);
         int fg = s->add_filtergraph(1, 1, Puppet::run, p.make("fc#0"));
         s->connect(SchNodeRef::demux(0, DemuxStreamIdx(0)), SchNodeRef::dec(dec));
         s->connect(SchNodeRef::dec(dec), SchNodeRef::filter_in(fg, FilterInIdx(0)));
     },
     "Filtergraph 0 output 0 not connected to a sink\n", "SchFilterGraph"},
    {"graphs_feeding_each_other",
     [](Scheduler* s, Puppets& p) {
         copy_path(s, p);
         int dec = s->add_decoder(Puppet::run, p.make("dec0"), false);
         // Input 0 takes the decoder and output 1 feeds the encoder, while output 0 goes through
         // the second graph and returns as input 1. Every input and output is connected, so the
         // checks for missing links have nothing to report and only the cycle remains.
         int fg0 = s->add_filtergraph(2, 2, Puppet::run, p.make("fc#0"));
         int fg1 = s->add_filtergraph(1, 1, Puppet::run, p.make("fc#1"));
         int enc = s->add_encoder(Puppet::run, p.make("enc0"), nullptr);
         int ms = s->add_muxer_stream(0);
         s->connect(SchNodeRef::demux(0, DemuxStreamIdx(0)), SchNodeRef::dec(dec));
         s->connect(SchNodeRef::dec(dec), SchNodeRef::filter_in(fg0, FilterInIdx(0)));
         s->connect(SchNodeRef::filter_out(fg0, 0), SchNodeRef::filter_in(fg1, FilterInIdx(0)));
         // This link closes the loop from graph 0 to graph 1 and back.
         s->connect(SchNodeRef::filter_out(fg1, 0), SchNodeRef::filter_in(fg0, FilterInIdx(1)));
         s->connect(SchNodeRef::filter_out(fg0, 1), SchNodeRef::enc(enc));
         s->connect(SchNodeRef::enc(enc), SchNodeRef::mux(0, MuxStreamIdx(ms)));
     },
     "Transcoding graph has a cycle\n", "SchFilterGraph"},
};

class SchedValidation : public testing::TestWithParam<ValidationCase> {};

TEST_P(SchedValidation, StartRefusesTheGraphWithItsMessage) {
    LogCapture log;
    Puppets puppets;
    // Declared after the puppets and therefore destroyed before them, so the stage objects still
    // exist while the scheduler is torn down.
    SchHolder s;
    GetParam().build(s.sch, puppets);
    EXPECT_EQ(s->start(), AVERROR(EINVAL));
    // A graph refused by validation stays in the initial state. A muxer that fails to initialise
    // during start leaves the scheduler halted instead, as a later test checks.
    EXPECT_EQ(s->state(), SCH_STATE_UNINIT);
    // The expectations inside the loop run only for records with the right text. Without this flag
    // the test would pass when the message was not logged at all.
    bool found = false;
    for (auto& l : LogCapture::all())
        if (l.text == GetParam().message) {
            found = true;
            EXPECT_EQ(l.level, AV_LOG_ERROR);
            EXPECT_EQ(l.cls, GetParam().record_class);
            EXPECT_FALSE(l.parent.empty()) << "a node record names its stage as parent";
        }
    EXPECT_TRUE(found) << GetParam().message;
    for (auto& p : puppets.all)
        EXPECT_EQ(p.ran.load(), 0) << "nothing is started";
}

// The case name becomes the last part of the test name, so it must be unique in the table and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Defects, SchedValidation, testing::ValuesIn(kValidationCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Misuse of the registration interface is a programming error: the program
// stops with the assertion message naming this unit.
struct MisuseCase {
    const char* name;
    // Runs on a scheduler that already holds the copy path, so demuxer 0, muxer 0 and stream 0 of
    // each exist and are connected.
    std::function<void(Scheduler*)> misuse;
};
const MisuseCase kMisuseCases[] = {
    {"second_source_for_a_mux_stream",
     [](Scheduler* s) {
         // The copy path has already made this same link, so muxer stream 0 would get a source
         // twice.
         s->connect(SchNodeRef::demux(0, DemuxStreamIdx(0)), SchNodeRef::mux(0, MuxStreamIdx(0)));
     }},
    {"muxer_as_source",
     [](Scheduler* s) { s->connect(SchNodeRef::mux(0, MuxStreamIdx(0)), SchNodeRef::dec(0)); }},
    {"demuxer_stream_out_of_range", [](Scheduler* s) {
         // Demuxer 0 has one stream, so index 5 is past the end.
         s->connect(SchNodeRef::demux(0, DemuxStreamIdx(5)), SchNodeRef::mux(0, MuxStreamIdx(0)));
     }},
    {"demuxer_into_encoder", [](Scheduler* s) {
         // The first encoder gets index 0, used on the next line. A null stage object is enough,
         // because the process is expected to die in connect, before a thread could use it.
         s->add_encoder(Puppet::run, nullptr, nullptr);
         s->connect(SchNodeRef::demux(0, DemuxStreamIdx(0)), SchNodeRef::enc(0));
     }},
};

class SchedMisuse : public testing::TestWithParam<MisuseCase> {};

TEST_P(SchedMisuse, StopsWithTheAssertionMessage) {
    // In this style the child process runs the test binary anew up to the death statement, rather
    // than going on from a plain fork, which is unreliable once the process has other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The graph is built inside the statement, so it exists only in the child. The pattern is
    // matched against the child's stderr and leaves the condition and line number open.
    EXPECT_DEATH(
        {
            SchHolder s;
            Puppets p;
            copy_path(s.sch, p);
            GetParam().misuse(s.sch);
        },
        "Assertion .+ failed at src/zvtools/zorvan_sched");
}

INSTANTIATE_TEST_SUITE_P(Programming, SchedMisuse, testing::ValuesIn(kMisuseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// demux -> dec -> graph 0 -> graph 1 -> enc -> mux, plus a demuxer without
// streams that must never get a thread.
TEST(SchedSetup, GraphChainFedByDemuxerRunsAndStreamlessDemuxerGetsNoThread) {
    SchHolder s;
    Puppet idle("in#1");
    DemuxSource src;
    DecPass dec;
    GraphPass g0, g1;
    EncPass enc;
    MuxSink mux;
    src.sch = dec.sch = g0.sch = g1.sch = enc.sch = mux.sch = s.sch;
    src.streams = {StreamScript{}};
    mux.set_streams(1);

    src.idx = s->add_demuxer(DemuxSource::run, &src);
    // Demuxer indexes follow the order of registration: src took 0, so this one must be 1. It is
    // given no streams, and the test later checks that its body never ran.
    ASSERT_EQ(s->add_demuxer(Puppet::run, &idle), 1);
    s->add_demuxer_stream(src.idx);
    dec.idx = s->add_decoder(DecPass::run, &dec, false);
    g0.idx = s->add_filtergraph(1, 1, GraphPass::run, &g0);
    g1.idx = s->add_filtergraph(1, 1, GraphPass::run, &g1);
    enc.idx = s->add_encoder(EncPass::run, &enc, nullptr);
    mux.idx = s->add_muxer(MuxSink::run, MuxSink::init, &mux, false, 0);
    int ms = s->add_muxer_stream(mux.idx);
    s->connect(SchNodeRef::demux(0, DemuxStreamIdx(0)), SchNodeRef::dec(dec.idx));
    s->connect(SchNodeRef::dec(dec.idx), SchNodeRef::filter_in(g0.idx, FilterInIdx(0)));
    s->connect(SchNodeRef::filter_out(g0.idx, 0), SchNodeRef::filter_in(g1.idx, FilterInIdx(0)));
    s->connect(SchNodeRef::filter_out(g1.idx, 0), SchNodeRef::enc(enc.idx));
    s->connect(SchNodeRef::enc(enc.idx), SchNodeRef::mux(mux.idx, MuxStreamIdx(ms)));
    // The only muxer stream is declared ready before start, so the muxer can be initialised during
    // start. The check at the end expects exactly one init call.
    s->mux_stream_ready(mux.idx, MuxStreamIdx(ms));

    ASSERT_EQ(s->start(), 0);
    EXPECT_EQ(run_to_end(s.sch), 0);
    EXPECT_EQ(mux.seqs(0), iota_vec(10));
    EXPECT_EQ(idle.ran.load(), 0);
    EXPECT_EQ(mux.init_calls.load(), 1);
}

TEST(SchedSetup, StopBeforeStartAndRepeatedStopReturnZero) {
    SchHolder s;
    Puppets p;
    copy_path(s.sch, p);
    // Stopping a graph that was never started must change nothing: the state stays initial, and
    // the same scheduler can still be started below.
    EXPECT_EQ(s->stop(nullptr), 0);
    EXPECT_EQ(s->state(), SCH_STATE_UNINIT);
    s->mux_stream_ready(0, MuxStreamIdx(0));
    ASSERT_EQ(s->start(), 0);
    // The latches are opened before stop so that the puppet bodies can return. The second stop
    // after that meets an already halted scheduler and must also return 0.
    for (auto& pp : p.all)
        pp.release.open();
    EXPECT_EQ(s->stop(nullptr), 0);
    EXPECT_EQ(s->state(), SCH_STATE_HALTED);
    EXPECT_EQ(s->stop(nullptr), 0);
}

// ---- Muxer initialisation and SDP ----

std::mutex g_events_mu;
// Shared by the test thread and the muxer threads, so access from running stages goes through
// event() and events(), which take the mutex.
std::vector<std::string> g_events;
void event(const std::string& e) {
    std::lock_guard l(g_events_mu);
    g_events.push_back(e);
}
// Returns a copy made under the lock, so a test can compare or sort it while stages may still be
// adding events.
std::vector<std::string> events() {
    std::lock_guard l(g_events_mu);
    return g_events;
}
// What the recording writer returns. It outlives a single test, so a test that changes it has to
// put 0 back, or later graphs would see a failing writer.
int g_sdp_ret = 0;
int record_sdp(const char* path) {
    // A null path means that no filename was set. It is recorded as text so that it can be
    // compared like the others.
    event(std::string("sdp:") + (path ? path : "(stdout)"));
    return g_sdp_ret;
}

struct LoggedMux {
    // Must stay the first member. SdpGraph registers MuxSink::init with a pointer to the whole
    // LoggedMux, which works only while the sink lies at the same address.
    MuxSink sink;
    static int run(void* p) {
        auto* self = static_cast<LoggedMux*>(p);
        // Recorded before the sink starts its work. With the stage named "0" the event reads
        // "run0".
        event("run" + std::string(self->sink.head.name));
        return MuxSink::run(&self->sink);
    }
};

// Three muxers, each fed by one puppet demuxer stream; an SDP file is set.
struct SdpGraph {
    SchHolder s;
    Puppet demux{"in#0"};
    LoggedMux mux[3];

    SdpGraph() {
        // The list is global, so events of an earlier test must be dropped before this graph adds
        // its own.
        g_events.clear();
        // The recorder takes the place of the real writer, so the call shows up among the init and
        // run events and its result is under the test's control.
        s->set_sdp_writer(record_sdp);
        int d = s->add_demuxer(Puppet::run, &demux);
        for (int i = 0; i < 3; i++) {
            LoggedMux& m = mux[i];
            name_stage(m.sink, "%d", i);
            m.sink.sch = s.sch;
            m.sink.set_streams(1);
            // The index is captured by value because the callback runs long after the loop
            // variable is gone.
            m.sink.on_init = [i](MuxSink&) { event("init" + std::to_string(i)); };
            // The flag is true here and false for the muxers of the other tests. With it the
            // writer is expected to be called even when no filename is set, as the failure test
            // below shows.
            m.sink.idx = s->add_muxer(LoggedMux::run, MuxSink::init, &m, true, 0);
            int ds = s->add_demuxer_stream(d);
            s->add_muxer_stream(m.sink.idx);
            // Uses i as the muxer index, which holds because the muxers are registered in order on
            // an empty scheduler.
            s->connect(SchNodeRef::demux(d, DemuxStreamIdx(ds)), SchNodeRef::mux(i, MuxStreamIdx(0)));
        }
    }
};

TEST(SchedMuxInit, SdpIsWrittenOnceAfterEveryMuxerIsInitialisedAndBeforeAnyLaunch) {
    SdpGraph g;
    ASSERT_EQ(g.s->set_sdp_filename("out.sdp"), 0);
    // Muxers 0 and 1 are made ready and muxer 2 is held back, so start can initialise two of the
    // three and the SDP has to wait.
    g.s->mux_stream_ready(0, MuxStreamIdx(0));
    g.s->mux_stream_ready(1, MuxStreamIdx(0));
    ASSERT_EQ(g.s->start(), 0);
    EXPECT_EQ(events(), (std::vector<std::string>{"init0", "init1"}));

    // Packets for muxers not launched wait in their early queues.
    g.s->set_mux_stream_buffering(0, MuxStreamIdx(0), 1 << 20, 16);
    PacketPtr pkt = make_packet(0, 0, 0, 40, {1, 1000});
    // The test thread sends in place of the demuxer, whose puppet is still held by its latch.
    EXPECT_EQ(g.s->demux_send(0, pkt.get(), 0), 0);
    // Still the two init events: sending a packet to muxer 0 must not launch it before the SDP is
    // written.
    EXPECT_EQ(events().size(), 2u);

    // This call completes the set, so it is expected to trigger the third init, the SDP and then
    // the launches.
    ASSERT_EQ(g.s->mux_stream_ready(2, MuxStreamIdx(0)), 0);
    g.demux.release.open();
    EXPECT_EQ(run_to_end(g.s.sch), 0);

    auto ev = events();
    // Three inits, one SDP and three runs.
    ASSERT_EQ(ev.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(ev.begin(), ev.begin() + 4),
              (std::vector<std::string>{"init0", "init1", "init2", "sdp:out.sdp"}));
    // Each muxer runs on its own thread, so the order of the run events is not fixed. Only the
    // last three are sorted; the first four must appear in exactly the order given.
    std::sort(ev.begin() + 4, ev.end());
    EXPECT_EQ(std::vector<std::string>(ev.begin() + 4, ev.end()),
              (std::vector<std::string>{"run0", "run1", "run2"}));
    // The packet sent before the launch must arrive exactly once.
    EXPECT_EQ(g.mux[0].sink.seqs(0), std::vector<int>{0});
}

TEST(SchedMuxInit, SdpFailureIsReportedToWhoeverTriggeredIt) {
    LogCapture log;
    SdpGraph g;
    g_sdp_ret = AVERROR(EIO);
    // All muxers are ready before start, so start is the call that triggers the SDP and must
    // return its error. Had the last one become ready later, that call would be the one concerned.
    for (int i = 0; i < 3; i++)
        g.s->mux_stream_ready(i, MuxStreamIdx(0));
    EXPECT_EQ(g.s->start(), AVERROR(EIO));
    g_sdp_ret = 0;
    EXPECT_TRUE(LogCapture::logged("Error writing the SDP.\n", "Scheduler"));
    // The absence of run events is part of the check: after a failed SDP no muxer may be launched.
    EXPECT_EQ(events(), (std::vector<std::string>{"init0", "init1", "init2", "sdp:(stdout)"}));
}

TEST(SchedMuxInit, MuxerInitFailureAtStartStopsEverything) {
    SchHolder s;
    DemuxSource src;
    MuxSink mux;
    src.sch = mux.sch = s.sch;
    src.streams = {StreamScript{}};
    mux.set_streams(1);
    // The stream is made ready before start, so the init function runs within start and this error
    // is what start must return.
    mux.init_ret = AVERROR(EIO);
    src.idx = s->add_demuxer(DemuxSource::run, &src);
    s->add_demuxer_stream(0);
    mux.idx = s->add_muxer(MuxSink::run, MuxSink::init, &mux, false, 0);
    s->add_muxer_stream(0);
    s->connect(SchNodeRef::demux(0, DemuxStreamIdx(0)), SchNodeRef::mux(0, MuxStreamIdx(0)));
    s->mux_stream_ready(0, MuxStreamIdx(0));
    EXPECT_EQ(s->start(), AVERROR(EIO));
    EXPECT_EQ(s->state(), SCH_STATE_HALTED);
}

// ---- Stop: final timestamp and merged results ----

// demux (test thread sends) -> two mux streams of one muxer.
struct TwoStreamCopy {
    SchHolder s;
    // Only holds the demuxer's place in the graph. The packets come from send(), and the demuxer's
    // task ends once a test opens this latch.
    Puppet demux{"in#0"};
    MuxSink mux;
    TwoStreamCopy() {
        mux.sch = s.sch;
        mux.set_streams(2);
        s->add_demuxer(Puppet::run, &demux);
        mux.idx = s->add_muxer(MuxSink::run, MuxSink::init, &mux, false, 0);
        for (int i = 0; i < 2; i++) {
            s->add_demuxer_stream(0);
            s->add_muxer_stream(0);
            s->connect(SchNodeRef::demux(0, DemuxStreamIdx(i)), SchNodeRef::mux(0, MuxStreamIdx(i)));
            // Every stream is ready before start, so the tests using this graph need no further
            // step than start.
            s->mux_stream_ready(0, MuxStreamIdx(i));
        }
    }
    // Sends one 40 ms packet on the demuxer's behalf, with times in milliseconds. A negative
    // dts_ms is a marker for a packet without timestamps. The assertion inside returns only from
    // this method, not from the calling test.
    void send(int stream, int seq, int64_t dts_ms) {
        PacketPtr p = make_packet(seq, stream, dts_ms, 40, {1, 1000});
        if (dts_ms < 0)
            p->dts = p->pts = AV_NOPTS_VALUE;
        ASSERT_EQ(s->demux_send(0, p.get(), 0), 0);
    }
};

TEST(SchedStop, FinalTimestampCountsFinishedStreams) {
    TwoStreamCopy g;
    ASSERT_EQ(g.s->start(), 0);
    for (int i = 0; i < 3; i++)
        g.send(0, i, i * 40);  // ends at 120 ms
    g.send(1, 0, 0);           // ends at 40 ms
    g.demux.release.open();
    int64_t ts = 0;
    EXPECT_EQ(run_to_end(g.s.sch, &ts), 0);
    // Stream 0 ends at 80 + 40 = 120 ms and stream 1 at 0 + 40 = 40 ms. The earlier end wins even
    // though both streams have finished, and it is given in microseconds: 40 ms is 40000.
    EXPECT_EQ(ts, 40000);
}

TEST(SchedStop, StreamWithoutTimedPacketMakesFinalTimestampUnknown) {
    TwoStreamCopy g;
    ASSERT_EQ(g.s->start(), 0);
    g.send(0, 0, 0);
    g.send(1, 0, -1);  // no dts: does not time the stream
    g.demux.release.open();
    int64_t ts = 0;
    EXPECT_EQ(run_to_end(g.s.sch, &ts), 0);
    // Stream 0 alone would give 40000, but one stream with no known end makes the whole result
    // unknown.
    EXPECT_EQ(ts, AV_NOPTS_VALUE);
}

struct MergeCase {
    const char* name;
    int demux_ret;
    int mux_ret;
    int want;
};
// The first real failure in node order, demuxer before muxer, is the result, and end of file
// counts as success. With EIO and then ENOSPC the result is EIO; with end of file and then ENOSPC
// it is ENOSPC.
const MergeCase kMergeCases[] = {
    {"all_succeed", 0, 0, 0},
    {"eof_is_success", AVERROR_EOF, AVERROR_EOF, 0},
    {"demuxer_fails", AVERROR(EIO), 0, AVERROR(EIO)},
    {"muxer_fails", 0, AVERROR(ENOSPC), AVERROR(ENOSPC)},
    {"earlier_failure_stands", AVERROR(EIO), AVERROR(ENOSPC), AVERROR(EIO)},
    {"failure_replaces_eof", AVERROR_EOF, AVERROR(ENOSPC), AVERROR(ENOSPC)},
};

class SchedMerge : public testing::TestWithParam<MergeCase> {};

TEST_P(SchedMerge, StopMergesTaskResultsInNodeOrder) {
    LogCapture log;
    const MergeCase& c = GetParam();
    SchHolder s;
    // The puppet returns the case's code once its latch is opened, so the demuxer's result is
    // known in advance.
    Puppet demux("in#0", c.demux_ret);
    MuxSink mux;
    mux.sch = s.sch;
    mux.ret = c.mux_ret;
    mux.set_streams(1);
    s->add_demuxer(Puppet::run, &demux);
    s->add_demuxer_stream(0);
    mux.idx = s->add_muxer(MuxSink::run, MuxSink::init, &mux, false, 0);
    s->add_muxer_stream(0);
    s->connect(SchNodeRef::demux(0, DemuxStreamIdx(0)), SchNodeRef::mux(0, MuxStreamIdx(0)));
    s->mux_stream_ready(0, MuxStreamIdx(0));
    ASSERT_EQ(s->start(), 0);
    demux.release.open();
    // A wait that times out returns 0, so the loop goes on until completion is reported. Stopping
    // only then lets both tasks deliver their own results.
    while (!s->wait(1000000, nullptr)) {
    }
    EXPECT_EQ(s->stop(nullptr), c.want);

    // End of file is negative like the real errors, so it has to be excluded by name.
    const bool failed = c.demux_ret < 0 && c.demux_ret != AVERROR_EOF;
    const std::string text = "Task finished with error code: " + std::to_string(c.demux_ret) + " (" +
                             err_str(c.demux_ret) + ")\n";
    // This line is expected for every negative code, end of file included. In the eof_is_success
    // case the log therefore reports an error code here, while the termination line below reports
    // 0.
    EXPECT_EQ(LogCapture::logged(text, "TestStage"), c.demux_ret < 0);
    const std::string term = failed ? "Terminating thread with return code " +
                                          std::to_string(c.demux_ret) + " (" +
                                          err_str(c.demux_ret) + ")\n"
                                    : "Terminating thread with return code 0 (success)\n";
    EXPECT_TRUE(LogCapture::logged(term, "TestStage"));
}

INSTANTIATE_TEST_SUITE_P(Results, SchedMerge, testing::ValuesIn(kMergeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SchedWait, TimesOutWhileMuxersRunAndReportsCompletion) {
    TwoStreamCopy g;
    ASSERT_EQ(g.s->start(), 0);
    int64_t ts = 0;
    g.send(0, 0, 0);
    g.send(1, 0, 0);
    // The demuxer's latch is still closed, so the muxer cannot finish and the wait must time out.
    // The timestamp is filled in all the same: both streams end at 40 ms.
    EXPECT_EQ(g.s->wait(1000, &ts), 0);
    EXPECT_EQ(ts, 40000);
    g.demux.release.open();
    while (!g.s->wait(1000000, &ts)) {
    }
    EXPECT_EQ(g.s->stop(nullptr), 0);
}

// ---- Thread names ----

// The names of this process's threads, as top and gdb show them.
std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    // Linux lists each thread of the process here as a directory. Where it cannot be opened the
    // list stays empty, and the name checks of the test below fail.
    DIR* dir = opendir("/proc/self/task");
    if (!dir)
        return names;
    while (dirent* e = readdir(dir)) {
        // Skips the entries "." and "..", which are not threads.
        if (e->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        // A thread may exit between the listing and this read. Its file then cannot be read and
        // the entry is left out. getline also drops the newline that ends the name.
        if (std::getline(comm, name))
            names.push_back(name);
    }
    closedir(dir);
    return names;
}

TEST(SchedThreads, EachStageThreadIsNamedAfterItsStage) {
    SchHolder s;
    // The encoder's name is longer than Linux allows: a thread name holds at most 15 characters.
    // "enc:0:0:" takes 8 and "a_long_" the other 7, which gives the shortened name looked for
    // below.
    Puppet demux{"in#0"}, dec{"dec:0:1"}, enc{"enc:0:0:a_long_encoder_name"}, mux{"out#0"};
    s->add_demuxer(Puppet::run, &demux);
    s->add_demuxer_stream(0);
    s->add_decoder(Puppet::run, &dec, false);
    s->add_encoder(Puppet::run, &enc, nullptr);
    s->add_muxer(Puppet::run, Puppet::init, &mux, false, 0);
    s->add_muxer_stream(0);
    s->connect(SchNodeRef::demux(0, DemuxStreamIdx(0)), SchNodeRef::dec(0));
    s->connect(SchNodeRef::dec(0), SchNodeRef::enc(0));
    s->connect(SchNodeRef::enc(0), SchNodeRef::mux(0, MuxStreamIdx(0)));
    ASSERT_EQ(s->mux_stream_ready(0, MuxStreamIdx(0)), 0);
    ASSERT_EQ(s->start(), 0);

    Puppet* all[] = {&demux, &dec, &enc, &mux};
    // A stage's body must have begun before the names are read. The check relies on the thread
    // having been named by then.
    for (Puppet* p : all)
        while (!p->ran.load())
            std::this_thread::yield();
    const std::vector<std::string> names = thread_names();
    for (const char* want : {"in#0", "dec:0:1", "enc:0:0:a_long_", "out#0"})
        EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;

    // Released only after the names were read, because a thread that has ended disappears from the
    // listing.
    for (Puppet* p : all)
        p->release.open();
    EXPECT_EQ(run_to_end(s.sch), 0);
}

}  // namespace
