// End-to-end transcodes: generated sources through complex graphs into
// H.264/AAC read back by mediainfo, lossless round trips compared frame by
// frame, frame-rate conversion counted on the framecrc muxer's list (and in
// the last status line), audio regrouping for fixed-size encoders, forced
// keyframes, and the refused runs with their messages and exit codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/fixtures_remux.h"
#include "support/remux_support.h"
#include "support/run_program.h"

extern "C" {
#include <libavutil/error.h>
}

namespace {

using zvtest::MediaRecord;
using zvtest::PacketRecord;

std::string out_path(const std::string& name) { return zvtest::temp_dir() + "/" + name; }

// The last status line (after the final carriage return or line feed that
// starts it).
std::string last_status(const std::string& err) {
    const size_t at = err.rfind("frame=");
    const size_t s = err.rfind("size=");
    size_t from = at != std::string::npos ? at : s;
    if (from == std::string::npos)
        return "";
    const size_t end = err.find('\n', from);
    return err.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// "dup=N"-style counter of a status line, -1 when it is absent.
long status_counter(const std::string& line, const std::string& key) {
    const size_t at = line.find(" " + key + "=");
    if (at == std::string::npos)
        return -1;
    return std::stol(line.substr(at + key.size() + 2));
}

std::string mediainfo(const std::string& path, const std::string& expression) {
    zvtest::RunResult mi = zvtest::run_tool("mediainfo", {"--Output=JSON", path});
    return zvtest::json_eval(mi.out, expression);
}

// Payload checksums of the first stream of a framecrc list.
std::vector<uint32_t> crcs_of(const MediaRecord& m) { return m.crcs(0); }

// The video frame list of a 25 fps testsrc2 clip (every frame differs at
// this size), straight from the graph.
const char* kClip = "testsrc2=d=2:s=160x120:r=25";

MediaRecord framecrc_run(const std::vector<std::string>& args, zvtest::TimedResult* result = nullptr) {
    static int n = 0;
    const std::string out = out_path("list" + std::to_string(n++) + ".crc");
    std::vector<std::string> a = {"-y"};
    a.insert(a.end(), args.begin(), args.end());
    a.insert(a.end(), {"-f", "framecrc", out});
    zvtest::TimedResult r = zvtest::zorvan(a);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(r.timed_out);
    if (result)
        *result = r;
    return zvtest::read_framecrc(out);
}

TEST(TranscodeGenerated, H264AacMp4AsMediainfoSeesIt) {
    if (!zvtest::have_tool("mediainfo"))
        GTEST_SKIP() << "mediainfo missing";
    const std::string out = out_path("g.mp4");
    zvtest::TimedResult r = zvtest::zorvan({"-y", "-filter_complex", "testsrc2=d=2:s=320x240:r=25[v];sine=d=2[a]",
                                           "-map", "[v]", "-map", "[a]", "-c:v", "libx264", "-c:a", "aac", out});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const char* v = "[t for t in d['media']['track'] if t['@type']=='Video'][0]";
    const char* a = "[t for t in d['media']['track'] if t['@type']=='Audio'][0]";
    EXPECT_EQ(mediainfo(out, std::string(v) + "['Format']"), "AVC");
    EXPECT_EQ(mediainfo(out, std::string(v) + "['Width'] + 'x' + " + v + "['Height']"), "320x240");
    EXPECT_EQ(mediainfo(out, std::string(v) + "['FrameRate']"), "25.000");
    EXPECT_EQ(mediainfo(out, std::string(v) + "['FrameCount']"), "50");
    EXPECT_EQ(mediainfo(out, std::string(v) + "['Duration']"), "2.000");
    EXPECT_EQ(mediainfo(out, std::string(a) + "['Format']"), "AAC");
    EXPECT_EQ(mediainfo(out, std::string(a) + "['SamplingRate']"), "44100");
    EXPECT_EQ(mediainfo(out, std::string(a) + "['Duration']"), "2.000");
    EXPECT_NE(last_status(r.err).find("frame=   50 "), std::string::npos) << r.err;
}

// libavfilter (and what it pulls in) is loaded when something is filtered,
// not for a stream copy, and a negated bool option such as -nostdin does not
// load the scaler; the loader's own trace tells what was loaded.
TEST(FilterLibrary, LoadedOnlyWhenSomethingIsFiltered) {
    const std::string in = zvtest::remux_fixture("av.nut");
    const struct {
        std::vector<std::string> args;
        bool filters;
    } cases[] = {
        {{"-hide_banner", "-nostdin", "-y", "-i", in, "-c", "copy", out_path("copy.mkv")}, false},
        {{"-hide_banner", "-nostdin", "-y", "-i", in, "-c:v", "ffv1", "-an", out_path("enc.mkv")}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[6]);
        zvtest::RunOptions opts;
        opts.env["LD_DEBUG"] = "files";
        zvtest::RunResult r = zvtest::run_zorvan(c.args, opts);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err.find("file=libavfilter.so") != std::string::npos, c.filters);
        const bool scaler_loaded = r.err.find("file=libswscale.so") != std::string::npos;
        EXPECT_TRUE(c.filters || !scaler_loaded);
    }
}

// Decoded frame checksums of a file, as the framemd5 muxer lists them.
std::vector<std::string> frame_md5s(const std::string& path) {
    zvtest::TimedResult r = zvtest::zorvan({"-i", path, "-f", "framemd5", "-"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> md5s;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#')
            md5s.push_back(line.substr(line.rfind(',') + 1));
    return md5s;
}

class TranscodeLossless : public ::testing::TestWithParam<const char*> {};

TEST_P(TranscodeLossless, DecodesToTheSourceFrames) {
    const std::string in = zvtest::fixture("tiny.y4m");
    const std::string out = out_path(std::string("lossless_") + GetParam() + ".mkv");
    zvtest::TimedResult r = zvtest::zorvan({"-y", "-i", in, "-c:v", GetParam(), out});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::vector<std::string> src = frame_md5s(in);
    ASSERT_EQ(src.size(), 5u);
    EXPECT_EQ(frame_md5s(out), src);
    EXPECT_NE(zvtest::mkvmerge_tracks(out).find("video:"), std::string::npos) << zvtest::mkvmerge_tracks(out);
}

INSTANTIATE_TEST_SUITE_P(Codecs, TranscodeLossless, ::testing::Values("ffv1", "rawvideo"));

// Frame-rate conversion of the 50-frame 25 fps clip: which source frames
// the output holds, and the counters of the last status line.
struct RateCase {
    const char* name;
    std::vector<std::string> options;
    std::function<std::vector<int>()> expected;  // source frame index of each output frame
    long dup, drop;
};

const std::vector<RateCase>& rate_cases() {
    static const std::vector<RateCase> cases = {
        {"double_rate", {"-r", "50"}, [] {
             std::vector<int> v;
             for (int i = 0; i < 50; i++)
                 v.insert(v.end(), {i, i});
             return v;
         }, 50, 0},
        {"half_rate", {"-r", "12.5"}, [] {
             std::vector<int> v = {0, 1, 2, 3};
             for (int i = 5; i < 50; i += 2)
                 v.push_back(i);
             return v;
         }, 0, 23},
        {"passthrough", {"-fps_mode", "passthrough"}, [] {
             std::vector<int> v;
             for (int i = 0; i < 50; i++)
                 v.push_back(i);
             return v;
         }, 0, 0},
    };
    return cases;
}

class TranscodeRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(TranscodeRate, FramesAndCounters) {
    const RateCase& c = GetParam();
    static const std::vector<uint32_t> source =
        crcs_of(framecrc_run({"-filter_complex", kClip, "-fps_mode", "passthrough", "-c:v", "rawvideo"}));
    ASSERT_EQ(source.size(), 50u);
    std::vector<std::string> args = {"-filter_complex", kClip};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"-c:v", "rawvideo"});
    zvtest::TimedResult r;
    const MediaRecord out = framecrc_run(args, &r);
    std::vector<uint32_t> expected;
    for (int i : c.expected())
        expected.push_back(source[i]);
    EXPECT_EQ(crcs_of(out), expected);
    const std::vector<PacketRecord> p = out.of(0);
    for (size_t i = 0; i < p.size(); i++)
        ASSERT_EQ(p[i].pts, static_cast<int64_t>(i)) << "frame " << i;
    const std::string line = last_status(r.err);
    char frames[32];
    snprintf(frames, sizeof frames, "frame=%5zu ", p.size());
    EXPECT_EQ(line.rfind(frames, 0), 0u) << line;
    // The counters show once either is nonzero.
    EXPECT_EQ(std::max(status_counter(line, "dup"), 0L), c.dup) << line;
    EXPECT_EQ(std::max(status_counter(line, "drop"), 0L), c.drop) << line;
}

INSTANTIATE_TEST_SUITE_P(Modes, TranscodeRate, ::testing::ValuesIn(rate_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TranscodeAudio, FixedSizeEncoderGetsWholeFrames) {
    const MediaRecord m =
        framecrc_run({"-filter_complex", "sine=d=1:samples_per_frame=1000", "-c:a", "mp2"});
    const std::vector<PacketRecord> p = m.of(0);
    ASSERT_GE(p.size(), 38u);  // 44100 samples in packets of 1152
    for (size_t i = 0; i < p.size(); i++) {
        if (i + 1 < p.size()) {  // the last one holds what is left: 44100 - 38 * 1152
            ASSERT_EQ(p[i].duration, 1152) << "packet " << i;
        }
        if (i) {
            ASSERT_EQ(p[i].pts - p[i - 1].pts, 1152) << "packet " << i;
        }
    }
}

// Key frames of an H.264 encode with a GOP longer than the clip: only the
// first frame and the forced ones.
struct KeyCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<int64_t> keys;  // pts in frames
};

class TranscodeForcedKeys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(TranscodeForcedKeys, LandWhereAsked) {
    std::vector<std::string> args = GetParam().args;
    for (std::string& a : args)
        if (a == "@multi")
            a = zvtest::fixture("multi.mkv");
    args.insert(args.end(), {"-c:v", "libx264", "-g", "1000", "-bf", "0"});
    const MediaRecord m = framecrc_run(args);
    std::vector<int64_t> keys;
    for (const PacketRecord& p : m.of(0))
        if (p.key)
            keys.push_back(p.pts);
    EXPECT_EQ(keys, GetParam().keys);
}

const KeyCase kKeyCases[] = {
    {"times", {"-filter_complex", kClip, "-force_key_frames", "0.4,1.2"}, {0, 10, 30}},
    {"expression", {"-filter_complex", kClip, "-force_key_frames", "expr:gte(t,n_forced*0.5)"}, {0, 13, 25, 38}},
    // multi.mkv starts at -21 ms and its chapters at 0, 0.4 and 0.7 s move
    // with the timestamps to 21, 421 and 721 ms: the first frames at or after
    // them are 1, 11 and 19 (frame 0 is a key frame anyway).
    {"chapters", {"-i", "@multi", "-map", "0:v", "-r", "25", "-force_key_frames", "chapters"}, {0, 1, 11, 19}},
};

INSTANTIATE_TEST_SUITE_P(Kinds, TranscodeForcedKeys, ::testing::ValuesIn(kKeyCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
