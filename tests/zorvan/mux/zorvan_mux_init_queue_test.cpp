// The early-queue limits of an output stream at run time: packets of a
// copied stream wait for the muxer's header in their early queue, which
// grows freely up to -muxing_queue_data_threshold bytes and from then on only
// up to -max_muxing_queue_size packets.
#include "zorvan_mux_init_test_support.h"

namespace {

using namespace zv;
using zvtest::fixture;
using zvtest::MuxInit;

class EarlyQueueLimits : public MuxInit {
protected:
    // Copies the 25 video packets of the fixture into an output whose header
    // cannot be written, because a second mux stream (fed by a demuxer stream
    // that never gets packets) is never ready. Returns the result of stopping
    // the scheduler once the demuxer ended or a task failed.
    int run_with_limits(const char* max_packets, const char* data_threshold) {
        int ret = open({"-i", fixture("h264_aac.mp4"), "-map", "0:v", "-c", "copy", "-max_muxing_queue_size",
                        max_packets, "-muxing_queue_data_threshold", data_threshold, out("q.mkv")});
        if (ret < 0)
            return ret;
        const int extra_mux = sch_->add_muxer_stream(0);
        const int extra_demux = sch_->add_demuxer_stream(0);
        if (extra_mux < 0 || extra_demux < 0)
            return AVERROR(ENOMEM);
        ret = sch_->connect(SchNodeRef::demux(0, static_cast<DemuxStreamIdx>(extra_demux)),
                            SchNodeRef::mux(0, static_cast<MuxStreamIdx>(extra_mux)));
        if (ret < 0 || (ret = sch_->start()) < 0)
            return ret;
        // The muxer never finishes, so wait returns only for a failed task;
        // a demuxer that read everything says so when its thread ends.
        for (int i = 0; i < 200; i++) {
            if (sch_->wait(50000, nullptr) || log_.contains("Terminating thread with return code", AV_LOG_VERBOSE) ||
                log_.contains("Terminating thread with return code", AV_LOG_ERROR))
                break;
        }
        return sch_->stop(nullptr);
    }
};

TEST_F(EarlyQueueLimits, PacketLimitCountsOnceTheDataThresholdIsPassed) {
    const char* kTooMany = "Too many packets buffered for output stream.\n";
    // 8, then 16 packets fit; the 17th of 25 does not.
    EXPECT_EQ(run_with_limits("16", "0"), AVERROR(ENOSPC));
    EXPECT_TRUE(log_.has(AV_LOG_ERROR, kTooMany));

    // Room for 32 packets holds all 25 (and the end of the stream).
    log_.clear();
    EXPECT_EQ(run_with_limits("32", "0"), 0);
    EXPECT_FALSE(log_.has(AV_LOG_ERROR, kTooMany)) << log_.text(AV_LOG_ERROR);

    // Below the data threshold the packet limit does not count.
    log_.clear();
    EXPECT_EQ(run_with_limits("4", "1000000"), 0);
    EXPECT_FALSE(log_.has(AV_LOG_ERROR, kTooMany)) << log_.text(AV_LOG_ERROR);
}

}  // namespace
