// Stream readiness, the trailer with its merged results, the final
// statistics with the -abort_on checks, and the SDP writer.
#include "zorvan/mux/zorvan_muxer_test_support.h"

#include <fstream>
#include <sstream>

#include "support/log_capture.h"

namespace muxtest {
namespace {

// Checks the end of an output file's life, from stream setup to the trailer, the statistics and
// the SDP text. The tests build output files by hand through the fixture, so most of them set
// counters directly instead of running a muxer thread. The full path appears once: a stream is
// made ready, the header is written, packets go in, and then the file is finished and its log read
// back. Log text is part of what is tested, so messages and their levels must match exactly. The
// SDP tests publish their files through the global transcoder state.
constexpr AVRational kMs{1, 1000};

TEST(StreamReady, OutputBitstreamFilterSetsTheStreamParameters) {
    OutputFixture f("matroska", false);
    OutputStream* ost = f.add_stream(AVMEDIA_TYPE_VIDEO, kMs, AV_CODEC_ID_RAWVIDEO);
    ost->stream_duration = 90000;
    ost->stream_duration_tb = AVRational{1, 90000};
    // The "null" filter passes packets through unchanged, so whatever reaches the stream
    // afterwards was copied through the filter's parameters.
    ASSERT_GE(av_bsf_list_parse_str("null", &ost->bsf_ctx), 0);
    ASSERT_EQ(output_stream_ready(f.of(), ost), 0);
    EXPECT_EQ(ost->stream->codecpar->codec_id, AV_CODEC_ID_RAWVIDEO);
    // The fixture puts the width on initial_codec_params and not on the stream, so 16 here proves
    // that the parameters were carried over.
    EXPECT_EQ(ost->stream->codecpar->width, 16);
    // 90000 ticks of 1/90000 s are one second, which is 1000 in the stream's millisecond time
    // base.
    EXPECT_EQ(ost->stream->duration, 1000);
    EXPECT_NE(ost->bsf_packet, nullptr);

    OutputStream* bad = f.add_stream(AVMEDIA_TYPE_VIDEO, kMs, AV_CODEC_ID_RAWVIDEO);
    // Parsing succeeds because the filter exists. It is the later initialization that fails, since
    // the stream holds raw video and not H.264.
    ASSERT_GE(av_bsf_list_parse_str("h264_mp4toannexb", &bad->bsf_ctx), 0);
    zvtest::LogCapture log;
    EXPECT_LT(output_stream_ready(f.of(), bad), 0);
    EXPECT_TRUE(log.has(AV_LOG_ERROR, "Error initializing bitstream filter: h264_mp4toannexb\n")) << log.text();
}

TEST(Trailer, WithoutHeaderNothingWasWritten) {
    OutputFixture f("matroska", false);
    f.add_stream(AVMEDIA_TYPE_VIDEO, kMs);
    zvtest::LogCapture log;
    // The stream was never made ready and no header was written, so finishing reports EINVAL
    // instead of writing a trailer.
    EXPECT_EQ(finish_output_file(f.of()), AVERROR(EINVAL));
    EXPECT_TRUE(log.has(AV_LOG_ERROR, "Nothing was written into output file, because at least one of its streams "
                                      "received no packets.\n"));
}

TEST(Trailer, WritesClosesAndReportsTheFile) {
    // The rawvideo muxer adds no framing of its own, so the file size must equal the payload: 3
    // packets of 1000 bytes.
    OutputFixture f("rawvideo", true);
    OutputStream* ost = f.add_stream(AVMEDIA_TYPE_VIDEO, kMs, AV_CODEC_ID_RAWVIDEO);
    ASSERT_EQ(output_stream_ready(f.of(), ost), 0);
    ASSERT_EQ(mux_write_header(f.of()), 0);
    EXPECT_EQ(f.of()->header_done, 1);
    for (int i = 0; i < 3; i++) {
        PacketPtr pkt = make_packet(i, i, kMs, 1000);
        ASSERT_EQ(write_packet(f.of(), ost, pkt.get()), 0);
    }
    // Capture starts after the packets are written, so the messages checked below come from
    // finishing the file.
    zvtest::LogCapture log;
    EXPECT_EQ(finish_output_file(f.of()), 0);
    EXPECT_EQ(f.of()->format_context->pb, nullptr);
    // The I/O context is already closed and null here, so the size has to come from a value kept
    // on the output file.
    EXPECT_EQ(output_file_size(f.of()), 3000);
    EXPECT_TRUE(log.has(AV_LOG_VERBOSE, "Output file #0 (" + f.path() + "):\n"));
    EXPECT_TRUE(log.has(AV_LOG_VERBOSE, "  Output stream #0:0 (video): ")) << log.text();
    EXPECT_TRUE(log.has(AV_LOG_VERBOSE, "3 packets muxed (3000 bytes); "));
    // 3000 bytes are about 2.93 KiB and print as 3. The overhead is zero because file size and
    // payload are equal.
    EXPECT_TRUE(log.has(AV_LOG_INFO, "video:3KiB audio:0KiB subtitle:0KiB other streams:0KiB global headers:0KiB "
                                     "muxing overhead: 0.000000%\n"));
}

// ------------------------------------------------------ final statistics

struct EmptyCase {
    const char* name;
    int nb_streams;
    int packets_of_first;  // packets written to the first stream (of two)
    int abort_on;
    // Return value expected from log_output_file_stats: 0 unless an abort condition matches.
    int want;
    const char* message;  // expected at `level`, or null
    int level;
};

const char kEmpty[] = "Output file is empty, nothing was encoded\n";
// The hint follows the first sentence without a space or newline, and the comparison depends on
// that exact text.
const char kEmptyHint[] = "Output file is empty, nothing was encoded(check -ss / -t / -frames parameters if used)\n";

// Two abort flags are told apart: one reacts to a file with no packets at all, the other to a
// single stream without packets. With 3 packets on the first of two streams the file is not empty,
// so only the per-stream flag fails that row.
const EmptyCase kEmptyCases[] = {
    {"no streams", 0, 0, 0, 0, kEmpty, AV_LOG_WARNING},
    {"no streams, abort", 0, 0, ABORT_ON_FLAG_EMPTY_OUTPUT, AVERROR(EINVAL), kEmpty, AV_LOG_FATAL},
    {"nothing written", 2, 0, 0, 0, kEmpty, AV_LOG_WARNING},
    {"nothing written, abort", 2, 0, ABORT_ON_FLAG_EMPTY_OUTPUT, AVERROR(EINVAL), kEmpty, AV_LOG_FATAL},
    {"one empty stream", 2, 3, 0, 0, nullptr, 0},
    {"one empty stream, abort", 2, 3, ABORT_ON_FLAG_EMPTY_OUTPUT_STREAM, AVERROR(EINVAL), "Empty output stream\n",
     AV_LOG_FATAL},
};

TEST(FinalStats, EmptinessChecks) {
    SettingsGuard guard;
    for (const EmptyCase& c : kEmptyCases) {
        SCOPED_TRACE(c.name);
        transcoder.settings.abort_conditions = c.abort_on;
        OutputFixture f("matroska", false);
        for (int i = 0; i < c.nb_streams; i++)
            f.add_stream(i ? AVMEDIA_TYPE_AUDIO : AVMEDIA_TYPE_VIDEO, kMs);
        // The counter is set by hand, so no packet is written. The check on the count keeps
        // streams[0] from being read when the file has no streams.
        if (c.nb_streams)
            f.of()->streams[0]->packets_muxed = c.packets_of_first;
        zvtest::LogCapture log;
        EXPECT_EQ(log_output_file_stats(f.of()), c.want);
        if (c.message) {
            EXPECT_TRUE(log.has(c.level, c.message)) << log.text();
        }
        EXPECT_FALSE(log.has(AV_LOG_WARNING, kEmptyHint)) << "stream copy has no encoder to blame";
        // Without a known file size there is no overhead figure.
        EXPECT_TRUE(log.contains("muxing overhead: unknown\n", AV_LOG_INFO));
    }
}

TEST(FinalStats, TotalsByStreamType) {
    OutputFixture f("matroska", false);
    const AVMediaType types[] = {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_SUBTITLE, AVMEDIA_TYPE_DATA,
                                 AVMEDIA_TYPE_ATTACHMENT};
    for (int i = 0; i < 5; i++) {
        OutputStream* ost = f.add_stream(types[i], kMs);
        // The streams get 1, 2, 3, 4 and 5 KiB, 15360 bytes together. Data and attachment have no
        // column of their own and add up to the 9 KiB of "other streams".
        ost->bytes_muxed = (i + 1) * 1024;
        ost->packets_muxed = 1;
    }
    f.of()->streams[4]->stream->codecpar->extradata_size = 2048;
    // 20 KiB of file around 15 KiB of packets leaves 5 KiB, and 5/15 is the 33.333333% expected
    // below. The 2 KiB of extradata are listed separately and do not enter that figure.
    f.of()->current_file_size = 20 * 1024;
    zvtest::LogCapture log;
    EXPECT_EQ(log_output_file_stats(f.of()), 0);
    EXPECT_TRUE(log.has(AV_LOG_VERBOSE, "  Total: 5 packets (15360 bytes) muxed\n"));
    EXPECT_TRUE(log.has(AV_LOG_INFO, "video:1KiB audio:2KiB subtitle:3KiB other streams:9KiB global headers:2KiB "
                                     "muxing overhead: 33.333333%\n"))
        << log.text();
}

// ------------------------------------------------------------------ SDP

class OutputFilesGuard {
public:
    // The array is borrowed, so it must outlive the guard. The tests declare it first for that
    // reason.
    explicit OutputFilesGuard(OutputFile** files, int n) {
        transcoder.output_files = files;
        transcoder.nb_output_files = n;
    }
    // Clears the globals without freeing the files, which still belong to the test.
    ~OutputFilesGuard() {
        transcoder.output_files = nullptr;
        transcoder.nb_output_files = 0;
    }
};

TEST(Sdp, NeedsAnRtpOutput) {
    OutputFixture f("matroska", false);
    OutputFile* files[] = {f.of()};
    OutputFilesGuard g(files, 1);
    zvtest::LogCapture log;
    EXPECT_EQ(write_sdp(nullptr), AVERROR(EINVAL));
    EXPECT_TRUE(log.has(AV_LOG_ERROR, "No output streams in the SDP.\n"));
}

TEST(Sdp, WritesTheDescriptionToTheFile) {
    AVFormatContext* fc = nullptr;
    // Allocating the context opens no connection. The URL only supplies the port that the
    // description must show.
    ASSERT_GE(avformat_alloc_output_context2(&fc, nullptr, "rtp", "rtp://127.0.0.1:5004"), 0);
    OutputFile* of = output_file_alloc(0);
    of->format_context = fc;
    AVStream* st = avformat_new_stream(fc, nullptr);
    st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    st->codecpar->codec_id = AV_CODEC_ID_MPEG4;
    OutputFile* files[] = {of};
    {
        // The inner block ends the guard before the file is freed below, so the globals never
        // point at a freed output file.
        OutputFilesGuard g(files, 1);
        char path[] = "/tmp/zv_sdp_test_XXXXXX";
        // mkstemp is used for its unique name. Its descriptor is closed at once because write_sdp
        // opens the path itself.
        close(mkstemp(path));
        EXPECT_EQ(write_sdp(path), 0);
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        // Removed before the expectation, once the text is in memory, so a mismatch leaves no file
        // behind.
        unlink(path);
        // 5004 comes from the URL, and 96 is the first dynamic RTP payload type, used because
        // MPEG-4 video has no static one.
        EXPECT_NE(text.str().find("m=video 5004 RTP/AVP 96"), std::string::npos) << text.str();

        zvtest::LogCapture log;
        EXPECT_LT(write_sdp("/nonexistent-dir/x.sdp"), 0);
        EXPECT_TRUE(log.has(AV_LOG_ERROR, "Failed to open sdp file '/nonexistent-dir/x.sdp'\n"));
    }
    free_output_file(&of);
}

}  // namespace
}  // namespace muxtest
