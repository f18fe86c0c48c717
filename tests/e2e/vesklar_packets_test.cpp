// Packets, frames, subtitles, read intervals, counting and the captured log,
// end to end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vesklar_e2e_support.h"

namespace {

using vktest::check_golden;
using vktest::run_in_fixtures;

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size()))
        n++;
    return n;
}

struct GoldenCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> writers;
};

const GoldenCase kGoldenCases[] = {
    {"packets_first", {"-show_packets", "-read_intervals", "%+#1", "tags.wav"}, {"default", "json"}},
    {"packets_and_frames", {"-show_packets", "-show_frames", "-read_intervals", "%+#2", "-select_streams", "a:0",
                            "multi.mkv"},
     {"default", "flat", "ini", "json", "xml"}},
    {"subtitles", {"-show_frames", "-select_streams", "s", "multi.mkv"}, {"default", "json"}},
    {"packet_dump_and_hash", {"-show_packets", "-show_data", "-show_data_hash", "CRC32", "-read_intervals", "%+#1",
                              "tags.wav"},
     {"default"}},
    {"interval_seek", {"-show_entries", "packet=stream_index,pts_time,flags", "-read_intervals", "0.5%+0.1",
                       "-select_streams", "a", "h264_aac.mp4"},
     {"compact"}},
    {"interval_until", {"-show_entries", "packet=pts_time", "-read_intervals", "%0.1", "tags.wav"}, {"compact"}},
    {"two_intervals", {"-show_entries", "packet=pts_time", "-read_intervals", "%+#1,0.05%+#1", "tags.wav"},
     {"compact"}},
    // The second start is relative to the last packet read by the first
    // interval (0.04 s in decoding order), so it seeks to 0.54 s and lands
    // on the keyframe at 0.4 s.
    {"relative_start", {"-show_entries", "packet=stream_index,pts_time", "-read_intervals", "%+#2,+0.5%+#2",
                        "-select_streams", "v", "h264_aac.mp4"},
     {"compact"}},
    {"seek_then_count", {"-show_entries", "packet=stream_index,pts_time", "-read_intervals", "0.5%+#1",
                         "h264_aac.mp4"},
     {"compact"}},
    {"video_frames", {"-show_frames", "tiny.y4m"}, {"compact"}},
    {"count_only", {"-count_frames", "-count_packets", "-show_entries", "stream=index,nb_read_frames,nb_read_packets",
                    "multi.mkv"},
     {"json"}},
};

TEST(VesklarPackets, GoldenOutputs) {
    for (const GoldenCase& c : kGoldenCases) {
        for (const std::string& writer : c.writers) {
            SCOPED_TRACE(std::string(c.name) + " " + writer);
            std::vector<std::string> args = {"-bitexact", "-of", writer};
            args.insert(args.end(), c.args.begin(), c.args.end());
            const auto r = run_in_fixtures(args);
            EXPECT_EQ(r.exit_code, 0) << r.err;
            check_golden(std::string("packets_") + c.name + "." + writer + ".txt", r.out);
            if (writer == "json" || writer == "xml") {
                EXPECT_EQ(vktest::python_parse_error(writer, r.out), "");
            }
        }
    }
}

TEST(VesklarPackets, OnePacketPerSelectedStream) {
    const auto r = run_in_fixtures({"-show_packets", "-read_intervals", "%+#1", "-select_streams", "v", "multi.mkv"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(count_of(r.out, "[PACKET]"), 1u) << r.out;
    EXPECT_NE(r.out.find("stream_index=0\n"), std::string::npos);
    EXPECT_NE(r.out.find("flags=K__\n"), std::string::npos);
}

// Counting alone opens no packet or frame list.
TEST(VesklarPackets, CountingPrintsNoList) {
    const auto r = run_in_fixtures({"-of", "json", "-count_frames", "-show_streams", "tiny.y4m"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.find("\"frames\""), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("packets_and_frames"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"nb_read_frames\": \"5\""), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("nb_read_packets"), std::string::npos) << r.out;  // N/A is left out in json
}

// Decoders keep frames until the end of the input; draining prints them all.
TEST(VesklarPackets, DrainPrintsEveryFrame) {
    const auto r = run_in_fixtures({"-show_frames", "-select_streams", "v", "h264_aac.mp4"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(count_of(r.out, "[FRAME]"), 25u);
}

TEST(VesklarPackets, RelativeStartNeedsAPosition) {
    const auto r = run_in_fixtures({"-show_packets", "-read_intervals", "+0.01%+0.02", "tags.wav"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Could not seek to relative position since current timestamp is not defined\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Could not read packets in interval id:0 start:+0.01 end:+0.02\n"), std::string::npos)
        << r.err;
}

// Only captured messages at or below the -show_log level are printed in a
// frame; the damaged fixture makes the video decoder log errors.
TEST(VesklarPackets, CapturedLogRespectsTheLevel) {
    const auto r = run_in_fixtures(
        {"-show_log", "16", "-show_frames", "-select_streams", "v", "-show_entries", "frame=pts:log", "damaged.mp4"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_GT(count_of(r.out, "[LOG]"), 0u) << r.out;
    EXPECT_EQ(count_of(r.out, "level=16\n"), count_of(r.out, "[LOG]"));
    EXPECT_NE(r.out.find("context=h264\n"), std::string::npos) << r.out;

    const auto none = run_in_fixtures({"-show_frames", "-select_streams", "v", "damaged.mp4"});
    EXPECT_EQ(none.out.find("[LOG]"), std::string::npos);
}

// Capturing the log must not take it away from the report: with a report
// open, every decoder message that reaches the console also reaches the
// report, and the frames still hold their captured lines.
TEST(VesklarPackets, CapturedLogStillReachesTheReport) {
    const std::string report = zvtest::temp_dir() + "/report.log";
    zvtest::RunOptions opts;
    opts.env["ZVREPORT"] = "file=" + report;
    const auto r = run_in_fixtures(
        {"-show_log", "16", "-show_frames", "-select_streams", "v", "-show_entries", "frame=pts:log", "damaged.mp4"},
        opts);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_GT(count_of(r.out, "[LOG]"), 0u) << r.out;
    const std::string content = zvtest::read_file(report);
    size_t decoder_lines = 0;
    for (size_t start = 0, end; (end = r.err.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = r.err.substr(start, end - start + 1);
        if (line.find("[h264 @ ") != 0)
            continue;
        decoder_lines++;
        EXPECT_NE(content.find(line), std::string::npos) << line << "missing in the report:\n" << content;
    }
    EXPECT_GT(decoder_lines, 0u) << r.err;
}

}  // namespace
