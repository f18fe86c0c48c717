// The muxer's per-packet rules on hand-built output streams: stream-copy
// cut-offs, timestamp repairs, the size limit and the latency text.
#include "zorvan/mux/zorvan_muxer_test_support.h"

#include "support/log_capture.h"

namespace muxtest {
namespace {

// Feeds single packets to the muxer's rules and compares the changed packet, the stream state and
// the log with expected values. Two tables cover the stream-copy decision and the timestamp
// repair, with a fresh output file built for each row. The repair depends on prev_written_dts,
// which the table sets by hand to imitate an earlier packet. The writing tests go through
// write_packet on a real temporary file and need the stream made ready and the header written
// first. The last test checks the latency text on a bare frame trace.
constexpr AVRational kMs{1, 1000};

// ------------------------------------------------------- stream copy

struct CopyCase {
    const char* name;
    int64_t file_start;     // us, AV_NOPTS_VALUE = none
    int64_t file_limit;     // us, INT64_MAX = none
    // Nonzero lets a copied stream begin with a non-key packet, which is otherwise skipped until a
    // key packet arrives.
    int copyinkf;
    // With 0, packets before copy_start_us are dropped; the -1 used by the other rows keeps them.
    int copy_prior_start;
    // Start that early packets are measured against, in microseconds. AV_NOPTS_VALUE leaves that
    // check without a reference.
    int64_t copy_start_us;
    bool begun;             // a packet was copied already
    bool key;
    int64_t pts, dts;       // ms, in the packet
    // Carried in the packet's trace, apart from its dts. The start and limit checks work on this
    // value, and it also fills in a missing dts.
    int64_t est_dts;        // us
    CopyDecision want;
    int64_t want_pts, want_dts;  // ms after the rules (when written)
};

// The limit is counted from the file start: with a start of 2 s and a limit of 5 s the stream ends
// at 7 s. An estimate of 6.9 s is still written, with 6900 ms shifted to 4900, while exactly 7.0 s
// gives COPY_END. The comparison is inclusive, so 4999999 us passes a 5000000 us limit and 5000000
// us does not.
const CopyCase kCopyCases[] = {
    {"plain copy", AV_NOPTS_VALUE, INT64_MAX, 0, -1, AV_NOPTS_VALUE, false, true, 40, 20, 20000, COPY_WRITE, 40, 20},
    {"first non-key skipped", AV_NOPTS_VALUE, INT64_MAX, 0, -1, AV_NOPTS_VALUE, false, false, 0, 0, 0, COPY_SKIP, 0, 0},
    {"first non-key with copyinkf", AV_NOPTS_VALUE, INT64_MAX, 1, -1, AV_NOPTS_VALUE, false, false, 0, 0, 0,
     COPY_WRITE, 0, 0},
    {"non-key after start", AV_NOPTS_VALUE, INT64_MAX, 0, -1, AV_NOPTS_VALUE, true, false, 50, 50, 50000, COPY_WRITE,
     50, 50},
    {"limit reached", AV_NOPTS_VALUE, 5000000, 0, -1, AV_NOPTS_VALUE, true, true, 5000, 5000, 5000000, COPY_END, 0, 0},
    {"just below limit", AV_NOPTS_VALUE, 5000000, 0, -1, AV_NOPTS_VALUE, true, true, 4999, 4999, 4999999, COPY_WRITE,
     4999, 4999},
    {"limit counts from -ss", 2000000, 5000000, 0, -1, AV_NOPTS_VALUE, true, true, 6900, 6900, 6900000, COPY_WRITE,
     4900, 4900},
    {"limit from -ss reached", 2000000, 5000000, 0, -1, AV_NOPTS_VALUE, true, true, 7000, 7000, 7000000, COPY_END, 0,
     0},
    {"before -ss skipped", 2000000, INT64_MAX, 0, -1, AV_NOPTS_VALUE, false, true, 1000, 1000, 1000000, COPY_SKIP, 0,
     0},
    {"at -ss shifted to zero", 2000000, INT64_MAX, 0, -1, AV_NOPTS_VALUE, false, true, 2040, 2000, 2000000,
     COPY_WRITE, 40, 0},
    {"early pts kept by default", AV_NOPTS_VALUE, INT64_MAX, 0, -1, 0, false, true, -20, -40, -40000, COPY_WRITE, -20,
     -40},
    {"early pts dropped with copypriorss 0", AV_NOPTS_VALUE, INT64_MAX, 0, 0, 0, false, true, -20, -40, -40000,
     COPY_SKIP, 0, 0},
    {"missing dts from the estimate", AV_NOPTS_VALUE, INT64_MAX, 0, -1, AV_NOPTS_VALUE, false, true, 80,
     AV_NOPTS_VALUE, 60000, COPY_WRITE, 80, 60},
};

TEST(StreamCopyRules, Table) {
    for (const CopyCase& c : kCopyCases) {
        SCOPED_TRACE(c.name);
        OutputFixture f("matroska", false);
        // Video is used because copied audio gets its pts replaced by the dts, which would hide
        // the separate pts column.
        OutputStream* ost = f.add_stream(AVMEDIA_TYPE_VIDEO, kMs);
        f.of()->start_time = c.file_start;
        f.of()->duration_limit = c.file_limit;
        ost->copy_initial_nonkeyframes = c.copyinkf;
        ost->copy_prior_start = c.copy_prior_start;
        ost->copy_start_us = c.copy_start_us;
        ost->copy_begun = c.begun;
        PacketPtr pkt = make_packet(c.pts, c.dts, kMs, 16, c.key);
        set_estimated_dts(pkt.get(), c.est_dts);

        EXPECT_EQ(apply_streamcopy_rules(f.of(), ost, pkt.get()), c.want);
        // Packets that are skipped or end the stream are not written, so their timestamp columns
        // are placeholders and are not compared.
        if (c.want == COPY_WRITE) {
            EXPECT_EQ(pkt->pts, c.want_pts);
            EXPECT_EQ(pkt->dts, c.want_dts);
            // Set by the first packet that is written. From then on non-key packets pass, as the
            // "non-key after start" row shows.
            EXPECT_TRUE(ost->copy_begun);
        }
    }
}

TEST(StreamCopyRules, AudioPtsFollowsDtsAndNoTraceMeansNoCutOff) {
    OutputFixture f("matroska", false);
    OutputStream* ost = f.add_stream(AVMEDIA_TYPE_AUDIO, kMs);
    f.of()->start_time = 1000000;
    PacketPtr pkt = make_packet(1500, 1490, kMs);
    set_estimated_dts(pkt.get(), 1490000);
    ASSERT_EQ(apply_streamcopy_rules(f.of(), ost, pkt.get()), COPY_WRITE);
    // 1490 ms less the 1000 ms file start is 490. The pts takes the same value, although 1500 on
    // its own would have become 500.
    EXPECT_EQ(pkt->dts, 490);
    EXPECT_EQ(pkt->pts, 490);

    // Without a trace there is no dts estimate: the recording limit cannot
    // end the stream.
    f.of()->duration_limit = 1;
    // At 9 s this packet is far beyond the limit of one microsecond, so being written shows that
    // its own dts is not used for the cut-off.
    PacketPtr bare = make_packet(9000, 9000, kMs);
    EXPECT_EQ(apply_streamcopy_rules(f.of(), ost, bare.get()), COPY_WRITE);
}

// ---------------------------------------------------- timestamp repair

struct TsCase {
    const char* name;
    AVMediaType type;
    // Passed to the function directly, so a row can try format flags that the fixture's matroska
    // context does not have.
    int format_flags;
    int xerror;
    // The dts written before this packet, in stream ticks, or AV_NOPTS_VALUE when nothing was
    // written yet.
    int64_t prev;
    int64_t pts, dts;
    int ret;
    int64_t want_pts, want_dts;
    int log_level;          // level of the message expected, or 0 for none
    const char* message;    // its first part
};

// Two repairs are covered. If pts is below dts, both become the median of pts, dts and previous +
// 1: for 5, 20 and 11 that is 11. If dts does not exceed the previous one, it is raised to
// previous + 1 and pts is lifted only when it would fall below: dts 9 after 10 becomes 11, while
// pts 40 stays. A format flagged as non-strict also accepts a dts equal to the previous one.
const TsCase kTsCases[] = {
    {"in order", AVMEDIA_TYPE_VIDEO, 0, 0, 10, 30, 20, 0, 30, 20, 0, nullptr},
    {"pts below dts, no previous: pts wins", AVMEDIA_TYPE_VIDEO, 0, 0, AV_NOPTS_VALUE, 5, 20, 0, 5, 5,
     AV_LOG_WARNING, "Invalid DTS: 20 PTS: 5, replacing by guess\n"},
    {"pts below dts: median with previous + 1", AVMEDIA_TYPE_VIDEO, 0, 0, 10, 5, 20, 0, 11, 11, AV_LOG_WARNING,
     "Invalid DTS: 20 PTS: 5, replacing by guess\n"},
    {"equal dts on video raised by one", AVMEDIA_TYPE_VIDEO, 0, 0, 10, 10, 10, 0, 11, 11, AV_LOG_WARNING,
     "Non-monotonic DTS; previous: 10, current: 10; "},
    {"pts above the new dts stays", AVMEDIA_TYPE_VIDEO, 0, 0, 10, 40, 9, 0, 40, 11, AV_LOG_WARNING,
     "Non-monotonic DTS; previous: 10, current: 9; "},
    {"audio slightly behind is a debug message", AVMEDIA_TYPE_AUDIO, 0, 0, 10, 9, 9, 0, 11, 11, AV_LOG_DEBUG,
     "Non-monotonic DTS; previous: 10, current: 9; "},
    {"audio far behind warns", AVMEDIA_TYPE_AUDIO, 0, 0, 10, 5, 5, 0, 11, 11, AV_LOG_WARNING,
     "Non-monotonic DTS; previous: 10, current: 5; "},
    {"non-strict format accepts equal dts", AVMEDIA_TYPE_VIDEO, AVFMT_TS_NONSTRICT, 0, 10, 10, 10, 0, 10, 10, 0,
     nullptr},
    {"data streams are not checked", AVMEDIA_TYPE_DATA, 0, 0, 10, 3, 3, 0, 3, 3, 0, nullptr},
    {"no timestamps format repairs nothing", AVMEDIA_TYPE_VIDEO, AVFMT_NOTIMESTAMPS, 0, 10, 5, 20, 0, 5, 20, 0,
     nullptr},
    {"xerror fails", AVMEDIA_TYPE_VIDEO, 0, 1, 10, 10, 10, AVERROR(EINVAL), 0, 0, AV_LOG_ERROR,
     "Non-monotonic DTS; previous: 10, current: 10; "},
};

TEST(TimestampRepair, Table) {
    SettingsGuard guard;
    for (const TsCase& c : kTsCases) {
        SCOPED_TRACE(c.name);
        transcoder.settings.xerror = c.xerror;
        OutputFixture f("matroska", false);
        OutputStream* ost = f.add_stream(c.type, kMs);
        ost->enc_ctx = nullptr;
        ost->prev_written_dts = c.prev;
        PacketPtr pkt = make_packet(c.pts, c.dts, kMs);
        zvtest::LogCapture log;
        ASSERT_EQ(fix_packet_timestamps(ost, pkt.get(), c.format_flags), c.ret);
        if (c.ret == 0) {
            EXPECT_EQ(pkt->pts, c.want_pts);
            EXPECT_EQ(pkt->dts, c.want_dts);
            // The stored value is the repaired one, so the next packet is compared with what was
            // really written. Rows that skip the check update it as well.
            EXPECT_EQ(ost->prev_written_dts, c.want_dts);
        } else {
            // A size of 0 shows that the packet's data was released, so a caller cannot write it
            // by mistake.
            EXPECT_EQ(pkt->size, 0) << "the rejected packet is dropped";
        }
        if (c.message) {
            EXPECT_TRUE(log.has(c.log_level, c.message)) << log.text();
        } else {
            EXPECT_FALSE(log.any_at(AV_LOG_WARNING)) << log.text();
        }
        // 13 is the length of "Non-monotonic". The text can name 11 for all of these rows because
        // each has a previous dts of 10; a row with another value would need its own number. With
        // xerror nothing is changed, so that part of the message is not expected.
        if (c.message && !strncmp(c.message, "Non-monotonic", 13) && !c.xerror) {
            EXPECT_TRUE(log.has(c.log_level, "changing to 11. This may result in incorrect timestamps in the "
                                             "output file.\n"));
        }
    }
}

TEST(TimestampRepair, RescalesIntoTheStreamTimeBase) {
    OutputFixture f("matroska", false);
    OutputStream* video = f.add_stream(AVMEDIA_TYPE_VIDEO, kMs);
    // One millisecond is 90 ticks of this time base, so 180000 becomes 2000 and 90000 becomes
    // 1000.
    PacketPtr pkt = make_packet(180000, 90000, AVRational{1, 90000});
    ASSERT_EQ(fix_packet_timestamps(video, pkt.get(), 0), 0);
    EXPECT_EQ(pkt->pts, 2000);
    EXPECT_EQ(pkt->dts, 1000);
    // The packet's own time base must change together with its timestamps, or a later conversion
    // would scale them a second time.
    EXPECT_EQ(av_cmp_q(pkt->time_base, kMs), 0);

    // Copied audio: pts follows dts, and 1024-sample frames at 44.1 kHz keep
    // their exact spacing on average in a millisecond time base.
    OutputStream* audio = f.add_stream(AVMEDIA_TYPE_AUDIO, kMs, AV_CODEC_ID_PCM_S16LE);
    // The length of an audio packet is worked out from these parameters, so rate, frame size and
    // channel count have to agree with the packets made below.
    audio->initial_codec_params->sample_rate = 44100;
    audio->initial_codec_params->frame_size = 1024;
    audio->initial_codec_params->ch_layout.nb_channels = 1;
    int64_t last = 0;
    for (int i = 0; i < 100; i++) {
        // 2048 bytes are 1024 mono samples of 16 bits, which matches the frame size set above.
        PacketPtr a = make_packet(AV_NOPTS_VALUE, i * 1024, AVRational{1, 44100}, 2048);
        ASSERT_EQ(fix_packet_timestamps(audio, a.get(), 0), 0);
        EXPECT_EQ(a->pts, a->dts);
        last = a->dts;
    }
    // A frame lasts about 23.22 ms. Rounding each step to 23 would end at 2277, while the exact
    // position of the last frame is 2298.8, so a tolerance of 1 catches errors that add up.
    EXPECT_NEAR(last, 99 * 1024 * 1000 / 44100, 1);
}

TEST(TimestampRepair, FrameRateModeDropLosesVideoTimestamps) {
    OutputFixture f("matroska", false);
    OutputStream* ost = f.add_stream(AVMEDIA_TYPE_VIDEO, kMs);
    // In this mode both timestamps are cleared, yet the packet itself is accepted and the call
    // returns 0.
    ost->fps_mode = FPS_MODE_DROP;
    PacketPtr pkt = make_packet(30, 20, kMs);
    ASSERT_EQ(fix_packet_timestamps(ost, pkt.get(), 0), 0);
    EXPECT_EQ(pkt->pts, AV_NOPTS_VALUE);
    EXPECT_EQ(pkt->dts, AV_NOPTS_VALUE);
}

// ------------------------------------------------------------- writing

TEST(WritePacket, SizeLimitDropsPacketsOnceReached) {
    OutputFixture f("rawvideo", true);
    OutputStream* ost = f.add_stream(AVMEDIA_TYPE_VIDEO, kMs, AV_CODEC_ID_RAWVIDEO);
    // The size is compared before each write. It is 0, 100 and 200 for the first three packets,
    // and 300 for the fourth, which is refused. The file may therefore pass the limit by part of
    // one packet.
    f.of()->size_limit = 250;
    ASSERT_EQ(output_stream_ready(f.of(), ost), 0);
    ASSERT_EQ(avformat_write_header(f.of()->format_context, nullptr), 0);
    int results[5];
    for (int i = 0; i < 5; i++) {
        PacketPtr pkt = make_packet(i, i, kMs, 100);
        results[i] = write_packet(f.of(), ost, pkt.get());
    }
    EXPECT_EQ(results[0], 0);
    EXPECT_EQ(results[2], 0);
    // The limit is reported as end of file and not as a failure, and later packets get the same
    // answer.
    EXPECT_EQ(results[3], AVERROR_EOF);
    EXPECT_EQ(results[4], AVERROR_EOF);
    EXPECT_EQ(ost->packets_muxed.load(), 3u);
    EXPECT_EQ(ost->bytes_muxed, 300u);
    EXPECT_EQ(output_file_size(f.of()), 300);
}

// The size is asked of the I/O layer only when bytes went out since the
// last answer; every flush must still show in the next figure and limit.
TEST(WritePacket, SizeFollowsEveryFlush) {
    OutputFixture f("rawvideo", true);
    OutputStream* ost = f.add_stream(AVMEDIA_TYPE_VIDEO, kMs, AV_CODEC_ID_RAWVIDEO);
    // Before the fourth packet the file holds 300 bytes, still below 350, so it is written. The
    // fifth finds 400 and is refused.
    f.of()->size_limit = 350;
    ASSERT_EQ(output_stream_ready(f.of(), ost), 0);
    ASSERT_EQ(avformat_write_header(f.of()->format_context, nullptr), 0);
    std::vector<int64_t> sizes;
    std::vector<int> results;
    for (int i = 0; i < 6; i++) {
        PacketPtr pkt = make_packet(i, i, kMs, 100);
        results.push_back(write_packet(f.of(), ost, pkt.get()));
        sizes.push_back(output_file_size(f.of()));
        // Pushes the buffered packet out to the file, so the size read during the next
        // write_packet call has to include it.
        avio_flush(f.of()->format_context->pb);
    }
    // Each figure is the file as flushed before that packet went in.
    EXPECT_EQ(sizes, (std::vector<int64_t>{0, 100, 200, 300, 400, 400}));
    EXPECT_EQ(results, (std::vector<int>{0, 0, 0, 0, AVERROR_EOF, AVERROR_EOF}));
    // Nothing was written since the last answer, so asking again must give the same 400 bytes.
    update_output_file_size(f.of());
    EXPECT_EQ(output_file_size(f.of()), 400);
}

TEST(WritePacket, DebugTsLineShowsTimesAndLatency) {
    SettingsGuard guard;
    transcoder.settings.debug_ts = 1;
    OutputFixture f("rawvideo", true);
    OutputStream* ost = f.add_stream(AVMEDIA_TYPE_VIDEO, kMs, AV_CODEC_ID_RAWVIDEO);
    ASSERT_EQ(output_stream_ready(f.of(), ost), 0);
    ASSERT_EQ(avformat_write_header(f.of()->format_context, nullptr), 0);
    // The packet has no dts and no trace, so the line must print NOPTS and N/A. The duration of 1
    // is the default from make_packet, 0.001 s in milliseconds.
    PacketPtr pkt = make_packet(1500, AV_NOPTS_VALUE, kMs, 7);
    zvtest::LogCapture log;
    ASSERT_EQ(write_packet(f.of(), ost, pkt.get()), 0);
    EXPECT_TRUE(log.has(AV_LOG_INFO, "muxer <- pts:1500 pts_time:1.5 dts:NOPTS dts_time:NOPTS duration:1 "
                                     "duration_time:0.001 size:7 latency(N/A)\n"))
        << log.text();
}

// ---------------------------------------------------------- latency

TEST(LatencyText, NamesTheStepsThatTookTime) {
    FrameTrace t = frame_trace_initial();
    // No probe has been passed yet, so there is no starting point to measure from and the text is
    // empty.
    EXPECT_EQ(latency_text(t, 1000), "");

    // Zero counts as a real probe time and not as "unset", so the whole 10000 us fall to the step
    // from demuxing to muxing.
    t.probe_times[PROBE_DEMUX] = 0;
    EXPECT_EQ(latency_text(t, 10000), "total:10ms, demux-mux: 10ms/100%");

    // Decoding in and out are one stage: its step prints a single name;
    // steps of at most 5 % are left out.
    t.probe_times[PROBE_DECODE_IN] = 200;
    // Of 10000 us, decoding takes 6200 - 200 = 6000 (60%) and the rest up to muxing 3800 (38%).
    // The 200 us before decoding are 2% and are left out.
    t.probe_times[PROBE_DECODE_OUT] = 6200;
    EXPECT_EQ(latency_text(t, 10000), "total:10ms, decode 6ms/60%, decode-mux: 3.8ms/38%");
}

}  // namespace
}  // namespace muxtest
