// View selection of multiview video from the command line: view selectors
// in -map and in filter-graph labels, -view_ids given to the decoder, and
// what a real HEVC decoder makes of them on a single-view stream (one view,
// id 0, position unknown; the libraries cannot encode a multiview one).
#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/fixtures_gen.h"
#include "support/remux_support.h"

namespace {

using zvtest::exit_status;

// Whether err holds text as a whole line, after the "[name @ 0x...] "
// prefixes of the contexts it was logged on.
bool has_line(const std::string& err, const std::string& text) {
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
        while (line.size() > 1 && line[0] == '[') {
            size_t end = line.find("] ");
            if (end == std::string::npos || line.find(" @ ") > end)
                break;
            line.erase(0, end + 2);
        }
        if (line == text)
            return true;
    }
    return false;
}

// A single-view HEVC clip (64x48, 25 fps, 5 frames) made with libx265;
// empty when the library has no such encoder.
const std::string& hevc_clip() {
    static const std::string path = [] {
        if (!avcodec_find_encoder_by_name("libx265"))
            return std::string();
        std::string p = zvtest::temp_dir() + "/single_view.mkv";
        zvtest::gen::TrackSpec video;
        video.encoder = "libx265";
        video.max_b_frames = 0;
        video.duration_us = 200000;
        const int ret = zvtest::gen::write_encoded_file(p, "matroska", {video});
        EXPECT_GE(ret, 0) << zv::err_str(ret);
        return ret >= 0 ? p : std::string();
    }();
    return path;
}

// "@mp4" (H.264, or mpeg4 without libx264, plus AAC), "@y4m" (raw video)
// and "@hevc" stand for the fixtures.
std::vector<std::string> with_inputs(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    for (const auto& a : args)
        out.push_back(a == "@mp4"    ? zvtest::fixture("h264_aac.mp4")
                      : a == "@y4m"  ? zvtest::fixture("tiny.y4m")
                      : a == "@hevc" ? hevc_clip()
                                     : a);
    return out;
}

struct ViewCase {
    const char* name;
    std::vector<std::string> args;  // before "-f null -"
    int exit_code;
    std::vector<std::string> lines;  // whole lines of standard error
    std::vector<std::string> absent;
};

void PrintTo(const ViewCase& c, std::ostream* os) { *os << c.name; }

void run_case(const ViewCase& c) {
    std::vector<std::string> args = with_inputs(c.args);
    args.insert(args.end(), {"-f", "null", "-"});
    zvtest::TimedResult r = zvtest::zorvan(args);
    ASSERT_FALSE(r.timed_out) << r.err;
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    for (const auto& line : c.lines)
        EXPECT_TRUE(has_line(r.err, line)) << "missing line: " << line << "\n" << r.err;
    for (const auto& text : c.absent)
        EXPECT_EQ(r.err.find(text), std::string::npos) << text << "\n" << r.err;
}

const int kInvalid = exit_status(AVERROR(EINVAL));
const std::string kBadOutput = "Error opening output files: Invalid argument";
const std::string kBadBinding = "Error binding filtergraph inputs/outputs: Invalid argument";
const std::string kGraphInput = "Error binding an input stream to complex filtergraph input null:default.";

std::vector<std::string> map_failure(const char* map, const std::string& message) {
    return {message, std::string("Failed to set value '") + map + "' for option 'map': Invalid argument",
            "Error parsing options for output file -.", kBadOutput};
}

// Selectors the command line refuses before anything is decoded.
const std::vector<ViewCase>& parse_cases() {
    static const std::vector<ViewCase> cases = {
        {"map_position_word", {"-i", "@mp4", "-map", "0:v:vpos:up"}, kInvalid,
         map_failure("0:v:vpos:up", "Invalid view position: up"), {}},
        {"map_position_prefix", {"-i", "@mp4", "-map", "0:v:vpos:leftmost"}, kInvalid,
         map_failure("0:v:vpos:leftmost", "Invalid view position: leftmost"), {}},
        {"map_view_id", {"-i", "@mp4", "-map", "0:v:view:first"}, kInvalid,
         map_failure("0:v:view:first", "Invalid view ID: first"), {}},
        {"map_view_index", {"-i", "@mp4", "-map", "0:v:vidx:"}, kInvalid,
         map_failure("0:v:vidx:", "Invalid view index: "), {}},
        {"map_trailing", {"-i", "@mp4", "-map", "0:v:vidx:1x?"}, kInvalid,
         map_failure("0:v:vidx:1x?", "Trailing garbage after stream specifier: x?"), {}},
        {"map_audio_view", {"-i", "@mp4", "-map", "0:a:vidx:0"}, kInvalid,
         {"View specifier given for mapping a audio input stream", "Error opening output file -.", kBadOutput}, {}},
        // Without a stream type the selection reaches the audio stream too.
        {"map_every_stream", {"-i", "@mp4", "-map", "0:view:all"}, kInvalid,
         {"View specifier given for mapping a audio input stream", kBadOutput}, {}},
        {"label_position", {"-i", "@mp4", "-filter_complex", "[0:v:vpos:up]null[o]", "-map", "[o]"}, kInvalid,
         {"Invalid view position: up", kGraphInput, kBadBinding}, {}},
        {"label_view_id", {"-i", "@mp4", "-filter_complex", "[0:v:view:-]null[o]", "-map", "[o]"}, kInvalid,
         {"Invalid view ID: -", kGraphInput, kBadBinding}, {}},
        {"label_decoder_view",
         {"-i", "@y4m", "-filter_complex", "[dec:0:vidx:z]null[o]", "-map", "0:v", "-c:v", "mpeg4", "-f", "null", "-",
          "-dec", "0:0", "-map", "[o]"},
         kInvalid,
         {"Invalid view index: z", "Error binding a decoder to filtergraph input null:default", kBadBinding},
         {}},
    };
    return cases;
}

class ViewSelectorParse : public ::testing::TestWithParam<ViewCase> {};

TEST_P(ViewSelectorParse, FailsWithTheMessagesOfTheSelector) { run_case(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Cases, ViewSelectorParse, ::testing::ValuesIn(parse_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

const std::string kManualWarning =
    "Manually selecting views with -view_ids is not recommended, use view specifiers instead";
const std::string kManualConflict =
    "Manually selecting views with -view_ids cannot be combined with view selection via stream specifiers. It is "
    "strongly recommended you always use stream specifiers only.";
const std::string kIndex1 =
    "View with index 1 requested, but only 1 views available in current video sequence (more views may or may not "
    "be available in later sequences).";
const std::string kNoViews = "No views were selected for decoding";
const std::string kSetupFailed = "Error setting up multiview decoding: Invalid argument";
constexpr int kErrorRate = 69;  // exit code of a decoder over its error-rate limit

// What the decoder makes of the selectors of a single-view HEVC stream.
const std::vector<ViewCase>& hevc_cases() {
    static const std::vector<ViewCase> cases = {
        {"index_missing", {"-i", "@hevc", "-map", "0:v:vidx:1"}, kErrorRate, {kIndex1, kNoViews, kSetupFailed}, {}},
        {"position_unknown", {"-i", "@hevc", "-map", "0:v:vpos:left"}, kErrorRate,
         {"View position 'left' requested, but is not available in the video sequence", kNoViews, kSetupFailed}, {}},
        {"missing_view_skipped", {"-i", "@hevc", "-map", "0:v:view:7", "-map", "0:v"}, 0,
         {"View with ID 7 requested, but is not available in the video sequence"}, {kNoViews}},
        // With -xerror the first missing view already fails the setup; the
        // codec then reports its own error.
        {"missing_view_xerror", {"-xerror", "-i", "@hevc", "-map", "0:v:vidx:1", "-map", "0:v"},
         exit_status(AVERROR(EPERM)), {kIndex1, kSetupFailed}, {kNoViews}},
        {"view_ids_alone", {"-view_ids", "0", "-i", "@hevc", "-map", "0:v"}, 0, {kManualWarning}, {kManualConflict}},
        {"view_ids_and_map_selector", {"-view_ids", "0", "-i", "@hevc", "-map", "0:v:vpos:left"}, kInvalid,
         {kManualWarning, kManualConflict, "Error opening output file -.", kBadOutput}, {}},
        {"view_ids_and_label_selector",
         {"-view_ids", "0", "-i", "@hevc", "-filter_complex", "[0:v:view:0]null[o]", "-map", "[o]"}, kInvalid,
         {kManualWarning, kManualConflict, kGraphInput, kBadBinding}, {}},
    };
    return cases;
}

class HevcViews : public ::testing::TestWithParam<ViewCase> {
protected:
    void SetUp() override {
        if (hevc_clip().empty())
            GTEST_SKIP() << "no libx265 to make an HEVC clip";
    }
};

TEST_P(HevcViews, DecodesOrRefusesTheSelectedViews) { run_case(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Cases, HevcViews, ::testing::ValuesIn(hevc_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Views, OneDecodedViewFeedsEverySelectorThatWantsIt) {
    if (hevc_clip().empty())
        GTEST_SKIP() << "no libx265 to make an HEVC clip";
    const std::string out = zvtest::temp_dir() + "/views.nut";
    // Index 0, all views and id 0 are three decoder outputs; a plain map
    // shares the output of index 0; the label takes the output of id 0.
    zvtest::TimedResult r = zvtest::zorvan({"-i", hevc_clip(), "-filter_complex", "[0:v:view:0]null[o]", "-map",
                                            "0:v:vidx:0", "-map", "0:v:view:all", "-map", "0:v", "-map", "[o]",
                                            "-c:v", "rawvideo", out});
    ASSERT_FALSE(r.timed_out) << r.err;
    ASSERT_EQ(r.exit_code, 0) << r.err;
    zvtest::MediaRecord m = zvtest::read_media(out);
    ASSERT_EQ(m.error, 0);
    ASSERT_EQ(m.streams.size(), 4u);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(m.count(i), 5) << "stream " << i;
    // The one view is the same picture on every output.
    for (int i = 1; i < 4; i++)
        EXPECT_EQ(m.crcs(i), m.crcs(0)) << "stream " << i;
}

TEST(Views, SelectorsNeedADecoderWithViews) {
    const char* decoder = zvtest::have_h264_encoder() ? "h264" : "mpeg4";
    run_case({"h264",
              {"-i", "@mp4", "-map", "0:v:view:all"},
              kErrorRate,
              {std::string("Multiview decoding requested, but decoder '") + decoder + "' does not support it",
               "Error setting up multiview decoding: Function not implemented"},
              {}});
}

}  // namespace
