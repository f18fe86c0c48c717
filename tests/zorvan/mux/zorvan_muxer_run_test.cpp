// The muxer thread under the real scheduler, fed by a small source stage:
// whole runs that end normally, by a cut-off, by the size limit, by a
// timestamp error with -xerror, and by failing writes (a full device, a
// pipe nobody reads), which must end the run with the error, not hang it.
#include "zorvan/mux/zorvan_muxer_test_support.h"

#include <atomic>
#include <csignal>
#include <fcntl.h>

#include "support/log_capture.h"
#include "zvtools/zorvan/sched/zorvan_sched.h"

namespace muxtest {
namespace {

// Runs the muxer thread inside the real scheduler and checks how a whole run ends. A source thread
// makes evenly spaced packets and sends them to the scheduler, which passes them to muxer_thread
// for the fixture's single stream. MuxRun wires the two ends together in its constructor, then
// starts the run, waits, stops the scheduler and writes the trailer. Endless sources are used on
// purpose: such a run can finish only if the limit or error in the muxer travels back to the
// source.
constexpr AVRational kMs{1, 1000};

const char* source_name(void*) { return "source"; }
// Gives the source a logging context. The remaining fields stay zero from the empty initializer.
const AVClass kSourceClass = [] {
    AVClass c{};
    c.class_name = "TestSource";
    c.item_name = source_name;
    c.version = LIBAVUTIL_VERSION_INT;
    return c;
}();

// Sends packets of one stream, 100 ms apart, until `count` or until the
// scheduler says the stream is done; count < 0 runs until then.
struct Source {
    // Must stay the first member: av_log reads the class pointer from the start of the object it
    // is given.
    const AVClass* av_class = &kSourceClass;
    Scheduler* sch = nullptr;
    int count = 10;
    int size = 64;
    bool equal_dts = false;  // every packet gets dts 0
    // Atomic because the source thread counts while the test's thread may read.
    std::atomic<int> sent{0};
};

int source_thread(void* arg) {
    auto* s = static_cast<Source*>(arg);
    for (int i = 0; s->count < 0 || i < s->count; i++) {
        const int64_t ts = s->equal_dts ? 0 : i * 100;
        PacketPtr pkt = make_packet(ts, ts, kMs, s->size);
        pkt->duration = 100;
        pkt->stream_index = 0;
        // The timestamps are in milliseconds and the estimate is in microseconds, hence the factor
        // of 1000.
        set_estimated_dts(pkt.get(), ts * 1000);
        int ret = s->sch->demux_send(0, pkt.get(), 0);
        // These two codes mean that nobody wants more packets, so the thread ends normally. Other
        // negative values are passed on as errors.
        if (ret == AVERROR_EOF || ret == AVERROR_EXIT)
            return 0;
        if (ret < 0)
            return ret;
        s->sent++;
    }
    return 0;
}

struct RunResult {
    int stop = 0;
    int trailer = 0;
};

// One source stream copied into one video stream of the fixture's file.
class MuxRun {
public:
    // The nodes are created first and connected last, because connect refers to them by index.
    // Each kind has a single node and stream, so all indexes are 0. The scheduler is held as a raw
    // pointer and handed back to a SchedulerPtr in the destructor.
    explicit MuxRun(OutputFixture& f) : f_(f), sch_(Scheduler::create().release()) {
        OutputFile* of = f.of();
        ost_ = f.add_stream(AVMEDIA_TYPE_VIDEO, kMs, AV_CODEC_ID_RAWVIDEO);
        source.sch = sch_;
        EXPECT_EQ(sch_->add_demuxer(source_thread, &source), 0);
        EXPECT_EQ(sch_->add_demuxer_stream(0), 0);
        of->scheduler = sch_;
        of->sched_index = sch_->add_muxer(muxer_thread, mux_write_header, of, false, 0);
        EXPECT_EQ(of->sched_index, 0);
        EXPECT_EQ(sch_->add_muxer_stream(0), 0);
        of->sch_stream_idx = static_cast<int*>(av_malloc(sizeof(int)));
        of->sch_stream_idx[0] = 0;
        of->nb_sch_stream_idx = 1;
        ost_->mux_sched_index = 0;
        EXPECT_EQ(sch_->connect(SchNodeRef::demux(0, DemuxStreamIdx(0)), SchNodeRef::mux(0, MuxStreamIdx(0))), 0);
    }
    // Tests declare the fixture before the MuxRun, so the scheduler is destroyed first, while the
    // output file it refers to still exists.
    ~MuxRun() { SchedulerPtr(sch_).reset();
        sch_ = nullptr; }

    OutputStream* ost() { return ost_; }

    RunResult run() {
        RunResult r;
        // Done after the nodes are connected and before the start, as the muxer cannot write a
        // header until its stream is ready.
        EXPECT_EQ(output_stream_ready(f_.of(), ost_), 0);
        EXPECT_EQ(sch_->start(), 0);
        while (!sch_->wait(50000, nullptr)) {
        }
        r.stop = sch_->stop(nullptr);
        // The trailer comes after the scheduler has stopped, and its result is kept apart from the
        // run's own, because a failed write can show up in both.
        r.trailer = finish_output_file(f_.of());
        return r;
    }

    Source source;

private:
    OutputFixture& f_;
    Scheduler* sch_;
    OutputStream* ost_ = nullptr;
};

TEST(MuxerRun, CopiesEveryPacketAndWritesTheTrailer) {
    OutputFixture f("rawvideo", true);
    MuxRun run(f);
    zvtest::LogCapture log;
    RunResult r = run.run();
    EXPECT_EQ(r.stop, 0);
    EXPECT_EQ(r.trailer, 0);
    EXPECT_EQ(run.ost()->packets_muxed.load(), 10u);
    // 10 packets of 64 bytes, with nothing added by the rawvideo muxer.
    EXPECT_EQ(output_file_size(f.of()), 640);
    EXPECT_TRUE(log.has(AV_LOG_VERBOSE, "All streams finished\n"));
    EXPECT_TRUE(log.has(AV_LOG_VERBOSE, "  Total: 10 packets (640 bytes) muxed\n"));
    EXPECT_TRUE(log.contains("muxing overhead: 0.000000%", AV_LOG_INFO)) << log.text();
    EXPECT_EQ(outputs_described.load() >= 1, true);
}

TEST(MuxerRun, RecordingTimeEndsTheCopiedStreamAndStopsItsSource) {
    OutputFixture f("rawvideo", true);
    f.of()->duration_limit = 500000;
    MuxRun run(f);
    run.source.count = -1;
    RunResult r = run.run();
    EXPECT_EQ(r.stop, 0);
    EXPECT_EQ(r.trailer, 0);
    // The packets at 0, 100, 200, 300 and 400 ms are written. The one at 500 ms reaches the 500000
    // us limit and ends the stream.
    EXPECT_EQ(run.ost()->packets_muxed.load(), 5u);
}

TEST(MuxerRun, SizeLimitEndsTheFileQuietly) {
    OutputFixture f("rawvideo", true);
    f.of()->size_limit = 200;
    MuxRun run(f);
    run.source.count = -1;
    zvtest::LogCapture log;
    RunResult r = run.run();
    EXPECT_EQ(r.stop, 0);
    EXPECT_EQ(r.trailer, 0);
    // Sizes before each write are 0, 64, 128 and 192, all below 200. The fifth packet finds 256
    // bytes and is turned away.
    EXPECT_EQ(run.ost()->packets_muxed.load(), 4u);
    EXPECT_TRUE(log.has(AV_LOG_VERBOSE, "Muxer returned EOF\n"));
}

TEST(MuxerRun, NonMonotonicDtsWithXerrorFailsTheRun) {
    SettingsGuard guard;
    transcoder.settings.xerror = 1;
    // The rawvideo format is flagged as having no timestamps, which switches the dts check off, so
    // this test needs a format that does check.
    OutputFixture f("nut", true);
    MuxRun run(f);
    run.source.equal_dts = true;
    run.source.count = -1;
    zvtest::LogCapture log;
    RunResult r = run.run();
    EXPECT_EQ(r.stop, AVERROR(EINVAL));
    // The first packet with dts 0 has nothing before it and passes. The second repeats that dts
    // and fails the run.
    EXPECT_EQ(run.ost()->packets_muxed.load(), 1u);
    EXPECT_TRUE(log.has(AV_LOG_ERROR, "Error submitting a packet to the muxer: Invalid argument\n")) << log.text();
    EXPECT_TRUE(log.has(AV_LOG_ERROR, "Error muxing a packet\n"));
}

// An output whose I/O is replaced by `url` opened for writing.
void reopen_output(OutputFixture& f, const std::string& url) {
    AVFormatContext* fc = f.of()->format_context;
    // The temporary file is closed but not removed here; the fixture still deletes it by its path.
    avio_closep(&fc->pb);
    ASSERT_GE(avio_open2(&fc->pb, url.c_str(), AVIO_FLAG_WRITE, nullptr, nullptr), 0);
}

struct WriteFailure {
    const char* name;
    int error;
};

TEST(MuxerRun, FailingWritesEndAnEndlessRunWithTheError) {
    // Writing to a pipe without a reader raises SIGPIPE, which would kill the test process.
    // Ignored, the write returns EPIPE instead.
    signal(SIGPIPE, SIG_IGN);
    for (const WriteFailure& c : {WriteFailure{"full device", AVERROR(ENOSPC)}, WriteFailure{"closed pipe",
                                                                                             AVERROR(EPIPE)}}) {
        SCOPED_TRACE(c.name);
        OutputFixture f("rawvideo", true);
        int fds[2] = {-1, -1};
        if (c.error == AVERROR(ENOSPC)) {
            if (access("/dev/full", W_OK) != 0)
                GTEST_SKIP() << "no /dev/full";
            // This device accepts being opened but answers writes with ENOSPC, so the error
            // appears only once the muxer sends data out.
            reopen_output(f, "/dev/full");
        } else {
            ASSERT_EQ(pipe(fds), 0);
            // The read end is closed before the run, so the pipe has no reader from the first
            // write on.
            close(fds[0]);
            reopen_output(f, "pipe:" + std::to_string(fds[1]));
        }
        MuxRun run(f);
        run.source.count = -1;
        // Larger packets fill the output buffer sooner, so the failing write is reached after
        // fewer of them.
        run.source.size = 4096;
        zvtest::LogCapture log;
        RunResult r = run.run();
        EXPECT_EQ(r.stop, c.error);
        // The trailer reports the same error as the run, so a failed file is not taken for a
        // finished one.
        EXPECT_EQ(r.trailer, c.error);
        EXPECT_TRUE(log.has(AV_LOG_ERROR, "Error submitting a packet to the muxer: " + err_str(c.error) + "\n"))
            << log.text();
        EXPECT_TRUE(log.has(AV_LOG_ERROR, "Error muxing a packet\n"));
        if (fds[1] >= 0)
            close(fds[1]);
    }
}

}  // namespace
}  // namespace muxtest
