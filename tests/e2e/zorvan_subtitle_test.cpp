// End-to-end subtitles: SubRip to ASS and to mov_text in MP4 and back,
// bitmap subtitles re-encoded as other bitmap formats, the refused
// text/bitmap conversions, -fix_sub_duration (also across -stream_loop),
// and subtitles rendered onto video in an overlay (heartbeats, the canvas
// size, the warning for text subtitles). Outputs are read back with the
// prober and, where they carry subtitles, with mkvmerge and mediainfo.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/fixtures_subtitles.h"
#include "support/remux_support.h"

extern "C" {
#include <libavutil/error.h>
}

namespace {

std::string path_of(const std::string& name) {
    static const std::string dir = zvtest::temp_dir();
    return dir + "/" + name;
}

// A cue as a file states it: times in milliseconds and its text.
struct Cue {
    int64_t start_ms, end_ms;
    std::string text;
    bool operator==(const Cue&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Cue& c) {
    return os << "{" << c.start_ms << "-" << c.end_ms << " \"" << c.text << "\"}";
}

std::string srt_time(int64_t ms) {
    char buf[32];
    snprintf(buf, sizeof buf, "%02d:%02d:%02d,%03d", static_cast<int>(ms / 3600000), static_cast<int>(ms / 60000 % 60),
             static_cast<int>(ms / 1000 % 60), static_cast<int>(ms % 1000));
    return buf;
}

std::string write_srt(const std::string& name, const std::vector<Cue>& cues) {
    std::string text;
    int n = 1;
    for (const Cue& c : cues)
        text +=
            std::to_string(n++) + "\n" + srt_time(c.start_ms) + " --> " + srt_time(c.end_ms) + "\n" + c.text + "\n\n";
    const std::string path = path_of(name);
    zvtest::write_file(path, text);
    return path;
}

int64_t parse_srt_time(const std::string& t) {
    int h = 0, m = 0, s = 0, ms = 0;
    sscanf(t.c_str(), "%d:%d:%d,%d", &h, &m, &s, &ms);
    return ((h * 60 + m) * 60 + s) * 1000LL + ms;
}

// The cues of a SubRip file as written (numbered blocks separated by blank
// lines; multi-line texts joined with "\n").
std::vector<Cue> read_srt(const std::string& path) {
    std::vector<Cue> cues;
    std::istringstream in(zvtest::read_file(path));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        std::string times;
        std::getline(in, times);
        const size_t arrow = times.find(" --> ");
        if (arrow == std::string::npos)
            break;
        Cue c{parse_srt_time(times.substr(0, arrow)), parse_srt_time(times.substr(arrow + 5)), ""};
        // The SubRip encoder ends the lines inside a cue with "\r\n".
        while (std::getline(in, line) && !line.empty()) {
            if (line.back() == '\r')
                line.pop_back();
            c.text += (c.text.empty() ? "" : "\n") + line;
        }
        cues.push_back(c);
    }
    return cues;
}

// One line per packet or frame of the selected (by default subtitle) streams of a file, as the prober prints the
// selected entries in csv.
std::vector<std::string> probe(const std::string& path, const char* section, const char* entries,
                               const char* streams = "s") {
    zvtest::RunResult r = zvtest::run_vesklar(
        {"-v", "error", section, "-select_streams", streams, "-show_entries", entries, "-of", "csv=p=0", path});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

std::string mediainfo_text(const std::string& path, const std::string& field) {
    zvtest::RunResult mi = zvtest::run_tool("mediainfo", {"--Output=JSON", path});
    return zvtest::json_eval(
        mi.out, "[t for t in d['media']['track'] if t['@type']=='Text'][0].get('" + field + "', '<none>')");
}

zvtest::TimedResult zorvan_ok(const std::vector<std::string>& args) {
    std::vector<std::string> a = {"-y"};
    a.insert(a.end(), args.begin(), args.end());
    zvtest::TimedResult r = zvtest::zorvan(a);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(r.timed_out);
    return r;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

const std::vector<Cue> kSeparateCues = {
    {1000, 2500, "First cue"},
    {3000, 4000, "Second cue\nwith two lines"},
    {5500, 7250, "Last cue"},
};

// The first cue overlaps the second.
const std::vector<Cue> kOverlappingCues = {
    {1000, 6000, "First cue"},
    {3000, 4000, "Second cue"},
    {5500, 7250, "Last cue"},
};

}  // namespace

TEST(SubtitleText, SubRipToAssKeepsEveryCueWithItsTimes) {
    const std::string in = write_srt("to_ass.srt", kOverlappingCues);
    const std::string out = path_of("to_ass.ass");
    zorvan_ok({"-i", in, out});
    const std::string ass = zvtest::read_file(out);
    EXPECT_TRUE(contains(ass, "[Events]")) << ass;
    EXPECT_TRUE(contains(ass, "Dialogue: 0,0:00:01.00,0:00:06.00,Default,,0,0,0,,First cue\n")) << ass;
    EXPECT_TRUE(contains(ass, "Dialogue: 0,0:00:03.00,0:00:04.00,Default,,0,0,0,,Second cue\n")) << ass;
    EXPECT_TRUE(contains(ass, "Dialogue: 0,0:00:05.50,0:00:07.25,Default,,0,0,0,,Last cue\n")) << ass;
    EXPECT_EQ(probe(out, "-show_packets", "packet=pts_time,duration_time"),
              (std::vector<std::string>{"1.000000,5.000000", "3.000000,1.000000", "5.500000,1.750000"}));
    if (zvtest::have_tool("mkvmerge")) {
        EXPECT_EQ(zvtest::mkvmerge_tracks(out), "subtitles:SubStationAlpha");
    }
}

TEST(SubtitleText, MovTextInMp4RoundTripsToTheSameSubRip) {
    const std::string in = write_srt("round.srt", kSeparateCues);
    const std::string mp4 = path_of("round.mp4");
    // No -map: naming the codec is enough for the MP4 output to take the
    // subtitle stream.
    zorvan_ok({"-i", in, "-c:s", "mov_text", mp4});
    EXPECT_EQ(probe(mp4, "-show_frames", "subtitle=pts_time,end_display_time,num_rects"),
              (std::vector<std::string>{"1.000000,1500,1", "3.000000,1000,1", "5.500000,1750,1"}));
    if (zvtest::have_tool("mediainfo")) {
        EXPECT_EQ(mediainfo_text(mp4, "Format"), "Timed Text");
        EXPECT_EQ(mediainfo_text(mp4, "Duration"), "7.250");
    }
    const std::string back = path_of("round_back.srt");
    zorvan_ok({"-i", mp4, back});
    EXPECT_EQ(read_srt(back), kSeparateCues);
}

// The cues live on the output's timeline: -ss drops the ones starting
// before it and moves the rest back, -t ends at the first starting after it.
TEST(SubtitleText, OutputStartAndDurationCutTheCues) {
    const std::string in = write_srt("cut.srt", kSeparateCues);
    struct Case {
        std::vector<std::string> output_options;
        std::vector<Cue> want;
    };
    const Case cases[] = {
        {{"-ss", "2"}, {{1000, 2000, "Second cue\nwith two lines"}, {3500, 5250, "Last cue"}}},
        {{"-t", "5"}, {kSeparateCues[0], kSeparateCues[1]}},
        {{"-ss", "2", "-t", "3"}, {{1000, 2000, "Second cue\nwith two lines"}}},
    };
    int n = 0;
    for (const Case& k : cases) {
        std::string options;
        for (const std::string& o : k.output_options)
            options += o + " ";
        SCOPED_TRACE(options);
        const std::string out = path_of("cut" + std::to_string(n++) + ".srt");
        std::vector<std::string> args = {"-i", in};
        args.insert(args.end(), k.output_options.begin(), k.output_options.end());
        args.push_back(out);
        zorvan_ok(args);
        EXPECT_EQ(read_srt(out), k.want);
    }
}

TEST(SubtitleFixDuration, CuesEndWhereTheNextStartsAndTheLastSurvives) {
    const std::string in = write_srt("fix.srt", kOverlappingCues);
    struct Case {
        const char* what;
        std::vector<std::string> input_options;
        std::vector<Cue> want;
    };
    const Case cases[] = {
        {"without the option the overlap stays", {}, kOverlappingCues},
        {"the first cue ends at the second; the last keeps its end",
         {"-fix_sub_duration"},
         {{1000, 3000, "First cue"}, {3000, 4000, "Second cue"}, {5500, 7250, "Last cue"}}},
        // The second pass starts where the first ended (the end of its last
        // cue, 6.25 s after the first cue started), so nothing is shortened
        // across the loop, and neither pass loses its last cue.
        {"looped once, each pass is fixed and the final cue survives",
         {"-fix_sub_duration", "-stream_loop", "1"},
         {{1000, 3000, "First cue"},
          {3000, 4000, "Second cue"},
          {5500, 7250, "Last cue"},
          {7250, 9250, "First cue"},
          {9250, 10250, "Second cue"},
          {11750, 13500, "Last cue"}}},
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const std::string out = path_of("fixed" + std::to_string(n++) + ".srt");
        std::vector<std::string> args = k.input_options;
        args.insert(args.end(), {"-i", in, out});
        zorvan_ok(args);
        EXPECT_EQ(read_srt(out), k.want);
    }
}

TEST(SubtitleRefusal, TextAndBitmapDoNotConvertIntoEachOther) {
    const std::string srt = write_srt("refuse.srt", kSeparateCues);
    const std::string dvd = path_of("refuse_dvd.mkv");
    zvtest::BitmapSubtitleSpec spec;
    spec.cues = {{200, 400}};
    ASSERT_EQ(zvtest::write_bitmap_subtitles(dvd, spec), 0);
    struct Case {
        std::string input;
        const char* encoder;
        const char* output;
    };
    const Case cases[] = {
        {srt, "dvdsub", "to_dvd.mkv"},
        {srt, "dvbsub", "to_dvb.ts"},
        {dvd, "srt", "to_text.srt"},
        {dvd, "mov_text", "to_text.mp4"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.output);
        zvtest::TimedResult r = zvtest::zorvan({"-y", "-i", k.input, "-c:s", k.encoder, path_of(k.output)});
        EXPECT_EQ(r.exit_code, zvtest::exit_status(AVERROR(EINVAL))) << r.err;
        EXPECT_TRUE(
            contains(r.err, "Subtitle encoding currently only possible from text to text or bitmap to bitmap\n"))
            << r.err;
    }
}

TEST(SubtitleBitmap, DvdSubtitlesBecomeDvdOrDvbSubtitles) {
    const std::string in = path_of("bitmap_in.mkv");
    zvtest::BitmapSubtitleSpec spec;
    spec.cues = {{200, 400, 8, 8, 16, 8}, {600, 900, 40, 32, 16, 8}};
    ASSERT_EQ(zvtest::write_bitmap_subtitles(in, spec), 0);
    // DVD subtitles count display times in steps of 1024/90000 s, so the
    // cues come out of the decoder 193 and 295 ms long.
    struct Case {
        const char* encoder;
        const char* output;
        std::vector<std::string> packets;  // pts_time,duration_time
        std::vector<std::string> frames;   // pts_time,num_rects
        const char* mkvmerge;              // the track mkvmerge sees, or null
        const char* mediainfo;             // the text format mediainfo sees, or null
    };
    const Case cases[] = {
        {"dvdsub",
         "dvd.mkv",
         {"0.200000,0.193000", "0.600000,0.295000"},
         {"0.200000,1", "0.600000,1"},
         "subtitles:VobSub",
         nullptr},
        // DVB subtitles are drawn by one packet and taken away by another.
        // (mkvmerge wants codec private data the Matroska muxer does not
        // write for them, so only mediainfo reads them here.)
        {"dvbsub",
         "dvb.mkv",
         {"0.200000,0.193000", "0.393000,0.193000", "0.600000,0.295000", "0.895000,0.295000"},
         {"0.200000,1", "0.393000,0", "0.600000,1", "0.895000,0"},
         nullptr,
         "DVB Subtitle"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.output);
        const std::string out = path_of(k.output);
        zorvan_ok({"-i", in, "-c:s", k.encoder, out});
        EXPECT_EQ(probe(out, "-show_packets", "packet=pts_time,duration_time"), k.packets);
        EXPECT_EQ(probe(out, "-show_frames", "subtitle=pts_time,num_rects"), k.frames);
        if (k.mkvmerge && zvtest::have_tool("mkvmerge")) {
            EXPECT_EQ(zvtest::mkvmerge_tracks(out), k.mkvmerge);
        }
        if (k.mediainfo && zvtest::have_tool("mediainfo")) {
            EXPECT_EQ(mediainfo_text(out, "Format"), k.mediainfo);
        }
    }
}

namespace {

constexpr int kWidth = 64, kHeight = 48;  // the video of the fixtures

// A cue rectangle and the time it is on screen, as decoded.
struct Shown {
    int x, y, w, h;
    int64_t start_ms, end_ms;
};

// Decodes the video of args into rgb24 frames (rawvideo in NUT); the
// program's standard error goes to *err.
std::vector<std::string> rgb_frames(std::vector<std::string> args, const std::string& name,
                                    std::string* err = nullptr) {
    const std::string out = path_of(name);
    args.insert(args.end(), {"-pix_fmt", "rgb24", "-c:v", "rawvideo", out});
    zvtest::TimedResult r = zorvan_ok(args);
    if (err)
        *err = r.err;
    return zvtest::read_payloads(out, 0);
}

// Each frame (25 per second) must be the plain video except for the
// rectangles on screen at its time, which are white.
void expect_overlay(const std::vector<std::string>& got, const std::vector<std::string>& plain,
                    const std::vector<Shown>& cues) {
    ASSERT_EQ(got.size(), plain.size());
    for (size_t i = 0; i < got.size(); i++) {
        ASSERT_EQ(got[i].size(), static_cast<size_t>(kWidth * kHeight * 3));
        const int64_t t = 40 * static_cast<int64_t>(i);
        int wrong = 0;
        std::string first;
        for (int y = 0; y < kHeight; y++)
            for (int x = 0; x < kWidth; x++) {
                bool white = false;
                for (const Shown& c : cues)
                    white |= t >= c.start_ms && t < c.end_ms && x >= c.x && x < c.x + c.w && y >= c.y && y < c.y + c.h;
                const size_t at = (static_cast<size_t>(y) * kWidth + x) * 3;
                bool ok = true;
                for (int ch = 0; ch < 3; ch++)
                    ok &= white ? static_cast<uint8_t>(got[i][at + ch]) >= 250 : got[i][at + ch] == plain[i][at + ch];
                if (!ok && !wrong++)
                    first =
                        std::to_string(x) + "," + std::to_string(y) + (white ? " should be white" : " should be video");
            }
        EXPECT_EQ(wrong, 0) << "frame " << i << " at " << t << " ms, first at " << first;
    }
}

// The two cues of the bitmap fixtures as the DVD subtitle decoder shows
// them (display times in steps of 1024/90000 s). They start between video
// frames, so which of two canvases with equal times the overlay takes does
// not matter.
const std::vector<zvtest::BitmapCue> kBitmapCues = {{210, 410, 8, 8, 16, 8}, {610, 910, 40, 32, 16, 8}};
const Shown kFirstShown = {8, 8, 16, 8, 210, 403};
const Shown kSecondShown = {40, 32, 16, 8, 610, 905};

// width x height: the size the subtitle stream declares (0x0 none).
std::string bitmap_file(const std::string& name, int width, int height, bool with_video) {
    zvtest::BitmapSubtitleSpec spec;
    spec.cues = kBitmapCues;
    spec.canvas_width = width;
    spec.canvas_height = height;
    spec.video_us = with_video ? 1000000 : 0;
    const std::string path = path_of(name);
    EXPECT_EQ(zvtest::write_bitmap_subtitles(path, spec), 0);
    return path;
}

}  // namespace

// Between and after cues only heartbeats (one per packet read from the
// subtitle stream's file) take the cue off the canvas: without them the
// first cue would stay until the second arrives.
TEST(SubtitleOverlay, BitmapCuesAppearOnTheirCanvasWhileTheyLast) {
    const std::string video = zvtest::fixture("h264_aac.mp4");
    const std::string with_video = bitmap_file("ov_video.mkv", 0, 0, true);
    const std::string declared = bitmap_file("ov_declared.mkv", 128, 96, true);
    const std::string alone = bitmap_file("ov_alone.mkv", 0, 0, false);
    const std::string overlay_same = "[0:v][0:s]overlay";
    const std::string overlay_two = "[0:v][1:s]overlay";
    struct Case {
        const char* what;
        std::vector<std::string> inputs;
        std::string graph;
        const char* canvas;  // the size the log names
        std::vector<Shown> shown;
        const char* warning;  // or null
    };
    const Case cases[] = {
        {"one file with both: the canvas is the video's size",
         {"-i", with_video},
         overlay_same,
         "64x48",
         {kFirstShown, kSecondShown},
         nullptr},
        {"the size the subtitle stream declares comes first",
         {"-i", declared},
         overlay_same,
         "128x96",
         {kFirstShown, kSecondShown},
         nullptr},
        {"-canvas_size sets the canvas of a stream without a size",
         {"-canvas_size", "32x24", "-i", with_video},
         overlay_same,
         "32x24",
         {kFirstShown},
         "sub2video: rectangle (40 32 16 8) overflowing 32 24"},
        {"subtitles from a file without video get the default canvas",
         {"-i", video, "-i", alone},
         overlay_two,
         "720x576",
         {kFirstShown, kSecondShown},
         nullptr},
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const std::string source = k.inputs.back() == alone ? video : k.inputs.back();
        const std::vector<std::string> plain =
            rgb_frames({"-i", source, "-map", "0:v"}, "plain" + std::to_string(n) + ".nut");
        ASSERT_EQ(plain.size(), 25u);
        std::vector<std::string> args = {"-v", "verbose"};
        args.insert(args.end(), k.inputs.begin(), k.inputs.end());
        args.insert(args.end(), {"-filter_complex", k.graph});
        std::string err;
        const std::vector<std::string> got = rgb_frames(args, "overlay" + std::to_string(n++) + ".nut", &err);
        EXPECT_TRUE(contains(err, std::string("sub2video: using ") + k.canvas + " canvas\n")) << err;
        if (k.warning) {
            EXPECT_TRUE(contains(err, k.warning)) << err;
        } else {
            EXPECT_FALSE(contains(err, "overflowing")) << err;
        }
        expect_overlay(got, plain, k.shown);
    }
}

TEST(SubtitleOverlay, TextSubtitlesAreNotDrawnAndSaySo) {
    const std::string video = zvtest::fixture("h264_aac.mp4");
    const std::string srt = write_srt("overlay.srt", {{200, 600, "Not drawn"}});
    const std::vector<std::string> plain = rgb_frames({"-i", video, "-map", "0:v"}, "text_plain.nut");
    std::string err;
    const std::vector<std::string> got =
        rgb_frames({"-i", video, "-i", srt, "-filter_complex", "[0:v][1:s]overlay"}, "text_overlay.nut", &err);
    EXPECT_TRUE(contains(err, "sub2video: non-bitmap subtitle\n")) << err;
    EXPECT_EQ(probe(path_of("text_overlay.nut"), "-show_frames", "frame=pts_time", "v").size(), 25u);
    expect_overlay(got, plain, {});
}
