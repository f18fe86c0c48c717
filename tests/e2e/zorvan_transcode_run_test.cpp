// End-to-end transcodes, the run around the media: refused graphs and
// encoders with their messages and exit codes, the error-rate limit, the
// -progress blocks and the last status line, a reconfiguration on a size
// change, stopping with SIGINT, and the per-stream options checked on the
// written file, and -shortest with padded, longer and copied audio.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <csignal>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.h"
#include "support/remux_support.h"

extern "C" {
#include <libavutil/error.h>
}

namespace {

using zvtest::MediaRecord;

// Being constexpr, this also needs exit_status to be a constant expression, so the expected codes
// are fixed at compile time.
constexpr int kEinval = zvtest::exit_status(AVERROR(EINVAL));
// Two seconds at 25 frames per second make 50 frames. The checks further down rest on that number:
// 100 frames after -r 50, 50 lines in each of the encoder and muxer statistics files, and at most
// 50 frames out of the scribbled stream.
const char* kClip = "testsrc2=d=2:s=160x120:r=25";

// Each call asks temp_dir() again, so a test that writes a file and reads it back keeps the path
// in a variable.
std::string out_path(const std::string& name) { return zvtest::temp_dir() + "/" + name; }

// Reads in binary because transport streams and MP4 data pass through here as well as text. A file
// that cannot be opened yields an empty string and no failure, so callers have to notice emptiness
// through their own checks.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// One run that must fail: its exit code has to match exactly, and each of the messages has to
// appear somewhere in standard error, in no particular order. The name becomes part of the test's
// name, so it may hold only letters, digits and underscores and must be unique in the table.
struct FailCase {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    std::vector<std::string> messages;
};

// Each case breaks the run at a different stage. A crop of 1000x1000 cannot be taken from a
// 160x120 picture, so the graph parses but does not configure; select=0 drops each frame, so the
// graph closes empty; "bogus" is no value for the muxer's -live option. The word "@y4m" stands for
// a fixture path that the test fills in when it runs.
const FailCase kFailCases[] = {
    {"unknown_filter", {"-filter_complex", std::string(kClip) + ",nosuchfilter", "-f", "null", "-"},
     zvtest::exit_status(AVERROR_FILTER_NOT_FOUND), {"No such filter: 'nosuchfilter'"}},
    {"graph_fails_to_configure", {"-filter_complex", std::string(kClip) + ",crop=w=1000:h=1000", "-c:v", "rawvideo",
                                  "-f", "null", "-"},
     kEinval, {"Error configuring filter graph: Invalid argument", "Conversion failed!"}},
    {"encoder_rejects_parameters", {"-filter_complex", kClip, "-c:v", "libx264", "-profile:v", "nosuch", "-f", "null",
                                    "-"},
     kEinval, {"Error while opening encoder - maybe incorrect parameters such as bit_rate, rate, width or height.",
               "Conversion failed!"}},
    // A negative limit fails every decoder at its end, errors or not.
    {"error_rate_limit", {"-max_error_rate", "-1", "-i", "@y4m", "-f", "null", "-"}, 69,
     {"Decode error rate 0 exceeds maximum -1"}},
    // The graph gives no frame, so the encoder opens, and the header is
    // written, only as the graph closes its output; a failure there used to
    // be dropped, and the run waited forever for a muxer that never started.
    {"header_fails_as_an_empty_graph_closes", {"-filter_complex", std::string(kClip) + ",select=0", "-c:v", "mpeg4",
                                               "-f", "matroska", "-live", "bogus", "-"},
     kEinval, {"Could not write header (incorrect codec parameters ?): Invalid argument", "Conversion failed!"}},
    {"contradictory_rate_mode", {"-filter_complex", kClip, "-fps_mode", "passthrough", "-r", "50", "-f", "null", "-"},
     kEinval, {"One of -r/-fpsmax was specified together a non-CFR -vsync/-fps_mode. This is contradictory."}},
};

class TranscodeFails : public ::testing::TestWithParam<FailCase> {};

// The timeout is checked before the exit code, so a run that hangs instead of failing is reported
// as a hang. That matters most for the empty graph case, where the expected failure comes only as
// the graph closes.
TEST_P(TranscodeFails, MessageAndExitCode) {
    std::vector<std::string> args = GetParam().args;
    // GetParam() is const, so the placeholder is replaced in the local copy of the arguments.
    for (std::string& a : args)
        if (a == "@y4m")
            a = zvtest::fixture("tiny.y4m");
    zvtest::TimedResult r = zvtest::zorvan(args, 60);
    ASSERT_FALSE(r.timed_out) << r.err;
    EXPECT_EQ(r.exit_code, GetParam().exit_code) << r.err;
    for (const std::string& m : GetParam().messages)
        EXPECT_NE(r.err.find(m), std::string::npos) << m << "\n" << r.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, TranscodeFails, ::testing::ValuesIn(kFailCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Returns the part of each line before the first "=", keeping order and duplicates, so comparing
// the result checks the order of the keys as well as their presence. A line without "=" comes back
// whole, because substr then gets npos as its length.
std::vector<std::string> keys_of_block(const std::string& block) {
    std::vector<std::string> keys;
    std::istringstream in(block);
    for (std::string line; std::getline(in, line);)
        keys.push_back(line.substr(0, line.find('=')));
    return keys;
}

TEST(TranscodeProgress, BlocksInKeyOrderEndingWithEnd) {
    const std::string prog = out_path("progress.txt");
    zvtest::TimedResult r = zvtest::zorvan(
        {"-filter_complex", kClip, "-r", "50", "-c:v", "rawvideo", "-progress", prog, "-f", "null", "-"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string text = read_file(prog);
    // "progress=end\n" is 13 characters long. Requiring 14 keeps both subtractions from the size
    // below, 13 and 14, from wrapping around.
    ASSERT_GE(text.size(), 14u);
    EXPECT_EQ(text.substr(text.size() - 13), "progress=end\n") << text;
    // The last block: from the line after the previous "progress=" line.
    const size_t prev = text.rfind("progress=", text.size() - 14);
    // The search for the previous block starts one character before the final "progress=", so it
    // cannot find that one again. If there is no earlier block, the whole text is the last block;
    // otherwise it begins after the newline that ends the previous "progress=" line.
    const std::string last = prev == std::string::npos ? text : text.substr(text.find('\n', prev) + 1);
    const std::vector<std::string> expected = {"frame", "fps", "stream_0_0_q", "bitrate", "total_size",
                                               "out_time_us", "out_time_ms", "out_time", "dup_frames",
                                               "drop_frames", "speed", "progress"};
    EXPECT_EQ(keys_of_block(last), expected) << last;
    // The clip's 50 frames shown at 50 per second for 2 s make 100, so 50 of them are duplicates.
    EXPECT_NE(last.find("frame=100\n"), std::string::npos) << last;
    EXPECT_NE(last.find("dup_frames=50\n"), std::string::npos) << last;
    EXPECT_NE(last.find("out_time=00:00:02.000000\n"), std::string::npos) << last;
    // Every block but the last ends with "continue".
    size_t ends = 0, continues = 0;
    for (size_t at = text.find("progress="); at != std::string::npos; at = text.find("progress=", at + 1))
        (text.compare(at, 13, "progress=end\n") == 0 ? ends : continues)++;
    // Together with the check on the final 13 characters, this means the single "end" is the one
    // that closes the file.
    EXPECT_EQ(ends, 1u) << text;

    // The last status line: the same numbers, "L" before the size.
    const size_t at = r.err.rfind("frame=");
    // The status line is printed repeatedly, so the search runs from the back. The line is then
    // cut at its newline to keep later log output out of the checks.
    ASSERT_NE(at, std::string::npos) << r.err;
    const std::string line = r.err.substr(at, r.err.find('\n', at) - at);
    // rfind with position 0 can match only at the start, which makes this a prefix test. The frame
    // number is padded to five characters, hence two spaces before 100.
    EXPECT_EQ(line.rfind("frame=  100 fps=", 0), 0u) << line;
    for (const char* part : {" q=", " Lsize=", " time=00:00:02.00 ", " bitrate=", " dup=50 drop=0 ", " speed="})
        EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
    // These comparisons fix the order of the fields. They mean something only because the loop
    // above has already looked for each part: a missing one would give npos, which is larger than
    // any real position.
    EXPECT_LT(line.find(" q="), line.find(" Lsize=")) << line;
    EXPECT_LT(line.find(" Lsize="), line.find(" time=")) << line;
    EXPECT_LT(line.find(" bitrate="), line.find(" dup=")) << line;
    EXPECT_LT(line.find(" drop="), line.find(" speed=")) << line;
}

TEST(TranscodeProgress, AudioOnlyLineStartsWithSize) {
    zvtest::TimedResult r = zvtest::zorvan({"-filter_complex", "sine=d=1", "-c:a", "pcm_s16le", "-f", "null", "-"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // No video part, so no "L" marker either: the line is the size onwards.
    const size_t at = r.err.rfind("size=N/A time=00:00:01.00 bitrate=N/A speed=");
    ASSERT_NE(at, std::string::npos) << r.err;
    // The match must begin a line. A status line may follow a carriage return instead of a
    // newline, so both are accepted, as is the very start of the output.
    EXPECT_TRUE(at == 0 || r.err[at - 1] == '\r' || r.err[at - 1] == '\n') << r.err;
    EXPECT_EQ(r.err.find("frame="), std::string::npos) << r.err;
}

// Two H.264 clips of different sizes, one after the other in a transport
// stream: the decoder's frames change size and the graph is rebuilt.
TEST(TranscodeReconfigure, SizeChangeMidStream) {
    // Transport streams have no file-wide header or index, so two of them can be joined byte by
    // byte into one that still demuxes. Each clip has 25 frames.
    const std::string a = out_path("a.ts"), b = out_path("b.ts"), ab = out_path("ab.ts");
    for (const auto& [path, size] : {std::pair{a, "64x48"}, std::pair{b, "96x64"}}) {
        zvtest::TimedResult r = zvtest::zorvan({"-y", "-filter_complex", std::string("testsrc2=d=1:r=25:s=") + size,
                                               "-c:v", "mpeg2video", "-f", "mpegts", path});
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    {
        // The enclosing block destroys the stream, and so flushes and closes the file, before the
        // next run opens it.
        std::ofstream out(ab, std::ios::binary);
        out << read_file(a) << read_file(b);
    }
    const std::string crc = out_path("ab.crc");
    zvtest::TimedResult r = zvtest::zorvan({"-y", "-i", ab, "-c:v", "rawvideo", "-f", "framecrc", crc});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("Reconfiguring filter graph because video parameters changed to yuv420p(tv, unknown), 96x64"),
              std::string::npos)
        << r.err;
    // The scale filter of the rebuilt graph keeps the output size of the first.
    const MediaRecord m = zvtest::read_framecrc(crc);
    // The two clips hold 50 frames together, so the limit of 40 tolerates some loss around the
    // join but still needs frames from the second clip. It is an ASSERT because back() on an empty
    // list is undefined.
    ASSERT_GE(m.count(0), 40);
    // A yuv420p picture takes one and a half bytes per pixel: 64 * 48 * 3 / 2 = 4608. Had the
    // output followed the second clip's 96x64, the last frame would be 9216 bytes.
    EXPECT_EQ(m.of(0).back().size, 64 * 48 * 3 / 2);
}

TEST(TranscodeStop, SigintLeavesAReadableFile) {
    const std::string out = out_path("stopped.mkv");
    // Endless sources held to real time, so the signal comes mid-run.
    zvtest::Child c(ZV_ZORVAN_BIN, {"-hide_banner", "-nostdin", "-y", "-filter_complex",
                                    "testsrc2=s=160x120:r=25,realtime[v];sine,arealtime[a]", "-map", "[v]", "-map", "[a]", "-c:v",
                                    "libx264", "-c:a", "aac", out});
    // Polls for up to 30 s (1500 times 20 ms) until the output has its first bytes. It also stops
    // when the child has ended, so an early failure does not use up the whole wait.
    for (int i = 0; i < 1500 && zvtest::file_size(out) <= 0 && !c.ended(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // First bytes may be no more than a header. At 25 frames per second in real time, another 1.5
    // s is about 37 frames, well above the 10 that the last check has to exceed even if the
    // encoder holds some back.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    c.signal(SIGINT);
    // The file may be examined only after the process has gone, since it is completed during
    // shutdown.
    ASSERT_TRUE(c.wait_for(30)) << c.err();
    EXPECT_EQ(c.exit_code(), 255) << c.err();
    EXPECT_EQ(zvtest::mkvmerge_tracks(out), "video:AVC/H.264/MPEG-4p10,audio:AAC") << c.err();
    if (zvtest::have_tool("mediainfo")) {
        zvtest::RunResult mi = zvtest::run_tool("mediainfo", {"--Output=JSON", out});
        EXPECT_EQ(zvtest::json_eval(mi.out, "','.join(t['@type'] for t in d['media']['track'])"),
                  "General,Video,Audio")
            << mi.out;
    }
    EXPECT_GT(zvtest::read_media(out).count(0), 10);
}

// Damaged inputs: damage inside samples is decoded around (the run
// succeeds, every frame comes out); bytes scribbled over a transport stream
// lose only the pictures they hit; a cut-off MP4 without its index fails at
// opening with the demuxer's error.
TEST(TranscodeDamaged, DecodesAroundOrFailsCleanly) {
    const std::string mkv = out_path("damaged.mkv");
    zvtest::TimedResult r =
        zvtest::zorvan({"-y", "-i", zvtest::fixture("damaged.mp4"), "-c:v", "libx264", "-c:a", "aac", mkv});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(zvtest::mkvmerge_tracks(mkv), "video:AVC/H.264/MPEG-4p10,audio:AAC");
    // All 25 frames of the fixture have to come out, although some of its samples are damaged.
    EXPECT_EQ(zvtest::read_media(mkv).count(0), 25);

    const std::string ts = out_path("clip.ts"), scribbled = out_path("scribbled.ts");
    r = zvtest::zorvan({"-y", "-filter_complex", kClip, "-c:v", "libx264", "-f", "mpegts", ts});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string bytes = read_file(ts);
    // Overwrites 3000 bytes, about 16 transport packets of 188 bytes, starting a third of the way
    // in. The pattern depends only on the position, so the same file gets the same damage each
    // time. The clip has to be larger than about 4500 bytes for the range to fit.
    for (size_t i = bytes.size() / 3; i < bytes.size() / 3 + 3000; i++)
        bytes[i] = static_cast<char>((i * 37) & 0xff);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the program reads it.
    std::ofstream(scribbled, std::ios::binary) << bytes;
    const std::string crc = out_path("scribbled.crc");
    r = zvtest::zorvan({"-y", "-i", scribbled, "-c:v", "rawvideo", "-f", "framecrc", crc});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const int frames = zvtest::read_framecrc(crc).count(0);
    // Out of 50 frames some may be lost, but at least 31 must survive; more than 50 would mean
    // that the damage produced extra pictures.
    EXPECT_GT(frames, 30);
    EXPECT_LE(frames, 50);

    const std::string cut = out_path("cut.mp4");
    std::ofstream(cut, std::ios::binary) << read_file(zvtest::fixture("h264_aac.mp4")).substr(0, 6000);
    r = zvtest::zorvan({"-y", "-i", cut, "-c:v", "libx264", out_path("cut.mkv")});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, zvtest::exit_status(AVERROR_INVALIDDATA)) << r.err;
    EXPECT_NE(r.err.find("Error opening input: Invalid data found when processing input"), std::string::npos) << r.err;
}

// Per-stream options, checked on what mediainfo reads in the written file.
struct OptionCase {
    // Used both as the suffix of the test's name and as the base name of the output file, so it
    // has to be unique and valid for both.
    const char* name;
    // Holds no output file, because the test appends it. Options at the end therefore apply to
    // that file, and "@mp4" is replaced by the fixture's path.
    std::vector<std::string> args;
    std::string expression;  // over mediainfo's JSON, d
    std::string expected;
};

// Python expressions that pick the first track of a type from mediainfo's JSON. Cases append a key
// such as ['Width'] to reach one value.
const char* kVideo = "[t for t in d['media']['track'] if t['@type']=='Video'][0]";
const char* kAudio = "[t for t in d['media']['track'] if t['@type']=='Audio'][0]";

// Expected values are text, because the evaluated expression is compared as a string: 16:9 reads
// "1.778", and the duration is cut to three characters so that only "0.5" has to match. In the
// loopback case a first output encodes to ffv1 and is thrown away, its stream is decoded again and
// scaled to 40x30, and only that second output reaches the file.
const std::vector<OptionCase>& option_cases() {
    static const std::vector<OptionCase> cases = {
        {"vf", {"-i", "@mp4", "-vf", "scale=80:60"}, std::string(kVideo) + "['Width']", "80"},
        {"s", {"-filter_complex", kClip, "-s", "96x72"}, std::string(kVideo) + "['Height']", "72"},
        {"pix_fmt", {"-filter_complex", kClip, "-pix_fmt", "yuv444p"}, std::string(kVideo) + "['ChromaSubsampling']",
         "4:4:4"},
        {"aspect", {"-filter_complex", kClip, "-aspect", "16:9"}, std::string(kVideo) + "['DisplayAspectRatio']",
         "1.778"},
        {"frames", {"-filter_complex", kClip, "-frames:v", "7"}, std::string(kVideo) + "['FrameCount']", "7"},
        {"ar", {"-filter_complex", "sine=d=1", "-ar", "22050"}, std::string(kAudio) + "['SamplingRate']", "22050"},
        {"ac", {"-filter_complex", "sine=d=1", "-ac", "2"}, std::string(kAudio) + "['Channels']", "2"},
        {"af", {"-i", "@mp4", "-af", "atrim=0:0.5"}, std::string(kAudio) + "['Duration'][:3]", "0.5"},
        {"sample_fmt", {"-filter_complex", "sine=d=1", "-c:a", "flac", "-sample_fmt", "s32"},
         std::string(kAudio) + "['BitDepth']", "24"},
        {"loopback_decoder", {"-i", "@mp4", "-map", "0:v", "-c:v", "ffv1", "-f", "null", "-", "-dec", "0:0",
                              "-filter_complex", "[dec:0]scale=40:30[o]", "-map", "[o]"},
         std::string(kVideo) + "['Width']", "40"},
    };
    return cases;
}

class TranscodeOption : public ::testing::TestWithParam<OptionCase> {};

TEST_P(TranscodeOption, ShowsInTheFile) {
    if (!zvtest::have_tool("mediainfo"))
        GTEST_SKIP() << "mediainfo missing";
    const std::string out = out_path(std::string(GetParam().name) + ".mkv");
    std::vector<std::string> args = {"-y"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    for (std::string& a : args)
        if (a == "@mp4")
            a = zvtest::fixture("h264_aac.mp4");
    // The output goes last, after the case's own options, since options apply to the output file
    // that follows them.
    args.push_back(out);
    zvtest::TimedResult r = zvtest::zorvan(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    zvtest::RunResult mi = zvtest::run_tool("mediainfo", {"--Output=JSON", out});
    EXPECT_EQ(zvtest::json_eval(mi.out, GetParam().expression), GetParam().expected) << mi.out;
}

INSTANTIATE_TEST_SUITE_P(Cases, TranscodeOption, ::testing::ValuesIn(option_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// -shortest ends every stream of an output with its video (1 s): audio that
// a graph pads without end, whose frames wait for the video's first frame,
// and a plain longer audio, encoded or copied. Each output names its
// options; several outputs of one run are cut each at its own end. The audio
// may end at most about one AAC frame after the video.
struct ShortestCase {
    const char* name;
    std::vector<std::string> args;  // outputs as "@out:<name>"
    std::vector<std::pair<std::string, double>> outputs;  // name, video duration
};

std::vector<ShortestCase> shortest_cases() {
    // The audio is cut to half a second and then padded without end, so nothing but -shortest can
    // stop it at the video's end.
    const std::vector<std::string> pad = {"-af", "atrim=0:0.5", "-apad", "packet_size=4096", "-shortest", "-c:a", "aac"};
    // Takes the list by value, so pad stays unchanged and can begin more than one case.
    auto with = [](std::vector<std::string> a, std::initializer_list<std::string> more) {
        a.insert(a.end(), more);
        return a;
    };
    // The fixture is input 0, which makes the long audio input 1 in the maps. With several
    // outputs, each option group ends at its "@out:" name. There, multi_b has its video cut by -t,
    // so its audio must end near 0.6 s while its neighbours run to 1 s; multi_c has no padding at
    // all.
    return {
        {"apad", with(pad, {"@out:apad.mkv"}), {{"apad.mkv", 1.0}}},
        {"complex_apad", {"-filter_complex", "[0:a]atrim=0:0.5,apad[a]", "-map", "0:v", "-map", "[a]", "-shortest",
                          "-c:a", "aac", "@out:complex.mkv"}, {{"complex.mkv", 1.0}}},
        {"longer_audio", {"-i", "@long", "-map", "0:v", "-map", "1:a", "-shortest", "-c:a", "aac", "@out:long.mkv"},
         {{"long.mkv", 1.0}}},
        {"longer_audio_copy", {"-i", "@long", "-map", "0:v", "-map", "1:a", "-c", "copy", "-shortest",
                               "@out:long_copy.mkv"}, {{"long_copy.mkv", 1.0}}},
        {"several_outputs", with(with(with(pad, {"@out:multi_a.mkv"}),
                                      {"-af", "atrim=0:0.3", "-apad", "packet_size=4096", "-shortest", "-c:a", "aac",
                                       "-t", "0.6", "@out:multi_b.mkv"}),
                                 {"-c:a", "aac", "-shortest", "@out:multi_c.mkv"}),
         {{"multi_a.mkv", 1.0}, {"multi_b.mkv", 0.6}, {"multi_c.mkv", 1.0}}},
    };
}

// 3 s of AAC, longer than the fixture's video.
std::string long_audio() {
    // The file is made once per process, by the first case that asks for it, and the other reuses
    // the path. A failed run is reported with EXPECT because ASSERT cannot be used in a function
    // that returns a value.
    static const std::string path = [] {
        const std::string p = out_path("shortest_long_audio.m4a");
        zvtest::TimedResult r = zvtest::zorvan({"-y", "-filter_complex", "sine=d=3", "-c:a", "aac", p});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return p;
    }();
    return path;
}

class TranscodeShortest : public ::testing::TestWithParam<ShortestCase> {};

TEST_P(TranscodeShortest, AudioEndsWithTheVideo) {
    if (!zvtest::have_tool("mediainfo"))
        GTEST_SKIP() << "mediainfo missing";
    const std::string dir = zvtest::temp_dir();
    std::vector<std::string> args = {"-y", "-i", zvtest::fixture("h264_aac.mp4")};
    // Replaces "@long" with the path of the generated audio and turns "@out:apad.mkv" into
    // apad.mkv inside dir; other arguments pass through as they are. The 5 is the length of
    // "@out:".
    for (const std::string& a : GetParam().args)
        args.push_back(a == "@long" ? long_audio() : a.rfind("@out:", 0) == 0 ? dir + "/" + a.substr(5) : a);
    zvtest::TimedResult r = zvtest::zorvan(args, 60);
    ASSERT_FALSE(r.timed_out) << r.err;
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // strtod gives 0 for text that is not a number, so an unusable duration fails the comparisons
    // below instead of slipping through.
    auto seconds = [](const std::string& text) { return std::strtod(text.c_str(), nullptr); };
    for (const auto& [name, video] : GetParam().outputs) {
        zvtest::RunResult mi = zvtest::run_tool("mediainfo", {"--Output=JSON", dir + "/" + name});
        const double v = seconds(zvtest::json_eval(mi.out, std::string(kVideo) + "['Duration']"));
        const double a = seconds(zvtest::json_eval(mi.out, std::string(kAudio) + "['Duration']"));
        // The video is held to its nominal length within 0.05 s, a little more than one frame of
        // 40 ms. The audio is then compared with the measured video, not the nominal one. Its
        // upper margin of 0.03 s leaves room for one AAC frame: 1024 samples at 44.1 kHz last
        // about 23 ms.
        EXPECT_NEAR(v, video, 0.05) << name << "\n" << mi.out;
        EXPECT_GE(a, v - 0.05) << name << "\n" << mi.out;
        EXPECT_LE(a, v + 0.03) << name << "\n" << mi.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TranscodeShortest, ::testing::ValuesIn(shortest_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TranscodeStats, TwoPassAndStatisticsFiles) {
    const std::string log = out_path("pass"), out = out_path("twopass.mp4");
    // Both passes get the same log name, since the second needs the statistics that the first
    // leaves there. The order matters, and a failed first pass ends the test. The second pass
    // overwrites the first one's output.
    for (const char* pass : {"1", "2"}) {
        zvtest::TimedResult r = zvtest::zorvan({"-y", "-filter_complex", kClip, "-c:v", "libx264", "-b:v", "200k",
                                               "-pass", pass, "-passlogfile", log, "-f", "mp4", out});
        ASSERT_EQ(r.exit_code, 0) << pass << r.err;
    }
    EXPECT_GT(zvtest::file_size(log + "-0.log"), 0) << "libx264 writes its own stats beside the log name";
    const std::string pre = out_path("pre.txt"), post = out_path("post.txt"), mux = out_path("mux.txt"),
                      vstats = out_path("vstats.txt");
    zvtest::TimedResult r = zvtest::zorvan(
        {"-y", "-vstats_file", vstats, "-filter_complex", kClip, "-c:v", "mpeg4", "-stats_enc_pre", pre,
         "-stats_enc_pre_fmt", "{fidx}:{sidx} {n} {t}", "-stats_enc_post", post, "-stats_enc_post_fmt", "{n} {ni}",
         "-stats_mux_pre", mux, "-stats_mux_pre_fmt", "{n} {size}", out_path("stats.mkv")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string pre_text = read_file(pre), post_text = read_file(post), mux_text = read_file(mux),
                      vstats_text = read_file(vstats);
    // Frame 0 of stream 0 in file 0 has time 0, and the next line is frame 1. The comparison stops
    // right after the decimal point of that frame's time, so the number of digits printed does not
    // matter.
    EXPECT_EQ(pre_text.substr(0, 16), "0:0 0 0\n0:0 1 0.") << pre_text;
    // One line for each of the clip's 50 frames; the same count is expected after encoding and
    // before muxing.
    EXPECT_EQ(std::count(pre_text.begin(), pre_text.end(), '\n'), 50) << pre_text;
    EXPECT_EQ(std::count(post_text.begin(), post_text.end(), '\n'), 50) << post_text;
    EXPECT_EQ(std::count(mux_text.begin(), mux_text.end(), '\n'), 50) << mux_text;
    // Only the beginning of the first line is compared, because the quality value that follows
    // depends on the encoder.
    EXPECT_EQ(vstats_text.rfind("out=  0 st=  0 frame=     0 q=", 0), 0u) << vstats_text;
}

// 'c' on standard input sends a command to the graphs: a volume change
// answered by the graph that holds the filter, simple or complex. Commands
// travel with the frames a graph is fed, so both graphs read an input.
class TranscodeKeys : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(TranscodeKeys, FilterCommandFromAPipe) {
    zvtest::ChildOptions o;
    // Standard input has to be a pipe that the test holds, so that keys can be sent while the
    // program runs.
    o.in = zvtest::ChildOptions::Stdin::Pipe;
    std::vector<std::string> args = {"-hide_banner"};
    for (std::string a : GetParam())
        args.push_back(a == "@mp4" ? zvtest::fixture("h264_aac.mp4") : a);
    args.insert(args.end(), {"-f", "null", "-"});
    zvtest::Child c(ZV_ZORVAN_BIN, args, o);
    // The prompt shows that the program has come far enough to offer its keys, and the short pause
    // lets the run proceed before the first one is sent.
    ASSERT_TRUE(c.wait_for_err("Press [q] to stop", 30)) << c.err();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // A single key without a newline. The command line may follow only after its prompt has
    // appeared, so the wait in between keeps the two inputs apart.
    c.write_stdin("c");
    ASSERT_TRUE(c.wait_for_err("Enter command: <target>|all <time>|-1 <command>[ <argument>]\n", 10)) << c.err();
    // Read against the prompt, the target is "all", the time -1, the command "volume" and its
    // argument 0.5.
    c.write_stdin("all -1 volume 0.5\n");
    // No quit key is sent: the run ends by itself when its looped input does, and it must still
    // succeed after the command.
    ASSERT_TRUE(c.wait_for(30)) << c.err();
    EXPECT_EQ(c.exit_code(), 0) << c.err();
    EXPECT_NE(c.err().find("Command reply for stream "), std::string::npos) << c.err();
    EXPECT_NE(c.err().find(": ret:0 res:\n"), std::string::npos) << c.err();
}

// -re with -stream_loop 2 plays the fixture three times at real-time speed, which keeps frames
// flowing while the command is typed. The test names come from the position in this list, so the
// order matters, and a third entry would need a name of its own because it would also be called
// "complex".
INSTANTIATE_TEST_SUITE_P(
    Graphs, TranscodeKeys,
    ::testing::Values(std::vector<std::string>{"-re", "-stream_loop", "2", "-i", "@mp4", "-map", "0:a", "-af",
                                               "volume@v=1"},
                      std::vector<std::string>{"-re", "-stream_loop", "2", "-i", "@mp4", "-filter_complex", "[0:a]volume@v=1"}),
    [](const auto& info) { return info.index == 0 ? std::string("simple") : std::string("complex"); });

}  // namespace
