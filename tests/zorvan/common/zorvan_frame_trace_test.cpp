// The side record of packets and frames: initial values, copy on write
// between references (with a deep copy of the encoder parameters), and
// read-only access that never copies; records from a pool come back to it
// and start over with the initial values.
#include <gtest/gtest.h>

#include <climits>

#include "zvtools/zorvan/common/zorvan_frame_trace.h"
#include "zvtools/base/av_handles.h"

namespace {

using namespace zv;

TEST(FrameTrace, FreshRecordHasTheInitialValues) {
    PacketPtr pkt(av_packet_alloc());
    const FrameTrace* t = packet_trace_readonly(pkt.get());
    ASSERT_TRUE(t);
    EXPECT_EQ(t->estimated_dts, 0);
    EXPECT_EQ(t->decoded_index, UINT64_MAX);
    EXPECT_EQ(t->decoded_pts, AV_NOPTS_VALUE);
    EXPECT_EQ(t->decoded_tb.den, 0);
    for (int64_t p : t->probe_times)
        EXPECT_EQ(p, INT64_MIN);
    EXPECT_EQ(t->encoder_params, nullptr);
    // Reading again gives the same record.
    EXPECT_EQ(packet_trace_readonly(pkt.get()), t);
}

TEST(FrameTrace, WritingASharedRecordCopiesIt) {
    PacketPtr a(av_packet_alloc());
    FrameTrace* ta = packet_trace_writable(a.get());
    ASSERT_TRUE(ta);
    ta->estimated_dts = 40000;
    ta->encoder_params = avcodec_parameters_alloc();
    ta->encoder_params->width = 64;
    PacketPtr b(av_packet_alloc());
    ASSERT_EQ(av_packet_ref(b.get(), a.get()), 0);
    // Read access shares; write access makes b's own copy.
    EXPECT_EQ(packet_trace_readonly(b.get()), ta);
    FrameTrace* tb = packet_trace_writable(b.get());
    ASSERT_TRUE(tb);
    EXPECT_NE(tb, ta);
    EXPECT_EQ(tb->estimated_dts, 40000);
    ASSERT_TRUE(tb->encoder_params);
    EXPECT_NE(tb->encoder_params, ta->encoder_params);
    EXPECT_EQ(tb->encoder_params->width, 64);
    tb->estimated_dts = 80000;
    EXPECT_EQ(ta->estimated_dts, 40000);
    // A sole owner writes in place.
    EXPECT_EQ(packet_trace_writable(a.get()), ta);
}

TEST(FrameTrace, FramesCarryItToo) {
    FramePtr f(av_frame_alloc());
    FrameTrace* t = frame_trace_writable(f.get());
    ASSERT_TRUE(t);
    t->raw_sample_bits = 10;
    FramePtr g(av_frame_alloc());
    ASSERT_EQ(av_frame_copy_props(g.get(), f.get()), 0);
    EXPECT_EQ(frame_trace_readonly(g.get())->raw_sample_bits, 10);
    frame_trace_writable(g.get())->raw_sample_bits = 12;
    EXPECT_EQ(frame_trace_readonly(f.get())->raw_sample_bits, 10);
}

// A record returned to its pool is handed out again with the initial
// values, also when an encoder had set parameters in it in place (the
// leak checker of the sanitizer build sees whether those are freed); the
// pool may go while a record is still out.
TEST(FrameTrace, PooledRecordsComeBackFresh) {
    BufferPoolPtr pool(frame_trace_pool_create());
    ASSERT_TRUE(pool);
    PacketPtr pkt(av_packet_alloc());
    FrameTrace* t = packet_trace_writable(pkt.get(), pool.get());
    ASSERT_TRUE(t);
    t->estimated_dts = 40000;
    t->probe_times[PROBE_DEMUX] = 7;
    t->encoder_params = avcodec_parameters_alloc();
    av_packet_unref(pkt.get());

    FrameTrace* again = packet_trace_writable(pkt.get(), pool.get());
    ASSERT_TRUE(again);
    EXPECT_EQ(again, t);
    EXPECT_EQ(again->estimated_dts, 0);
    EXPECT_EQ(again->probe_times[PROBE_DEMUX], INT64_MIN);
    EXPECT_EQ(again->encoder_params, nullptr);
    // A packet that has a record keeps it.
    EXPECT_EQ(packet_trace_writable(pkt.get(), pool.get()), again);

    again->encoder_params = avcodec_parameters_alloc();
    pool.reset();
    EXPECT_EQ(packet_trace_readonly(pkt.get()), again);
}

}  // namespace
