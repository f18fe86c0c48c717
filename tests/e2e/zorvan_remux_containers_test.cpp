// Stream copy of every generated container that stream copy can carry:
// every packet arrives with its payload and its timestamp (relative to the
// start of its file), read back with libavformat and with the independent
// readers mkvmerge and mediainfo.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/fixtures_remux.h"
#include "support/remux_support.h"

namespace {

using zvtest::MediaRecord;

struct ContainerCase {
    const char* name;
    const char* input;  // "remux/" prefix: a file of the remux set
    const char* output;
    const char* format;  // what libavformat reads back
};

const ContainerCase kCases[] = {
    {"mp4_to_mp4", "h264_aac.mp4", "out.mp4", "mov,mp4,m4a,3gp,3g2,mj2"},
    {"mp4_to_mkv", "h264_aac.mp4", "out.mkv", "matroska,webm"},
    {"mkv_to_mkv", "multi.mkv", "out.mkv", "matroska,webm"},
    {"nut_to_nut", "remux/av.nut", "out.nut", "nut"},
    {"nut_to_mkv", "remux/av.nut", "out.mkv", "matroska,webm"},
    {"ts_to_ts", "two_programs.ts", "out.ts", "mpegts"},
    {"ts_to_mkv", "two_programs.ts", "out.mkv", "matroska,webm"},
    {"wav_to_wav", "tags.wav", "out.wav", "wav"},
    {"flac_to_flac", "remux/audio.flac", "out.flac", "flac"},
    {"flac_to_mka", "remux/audio.flac", "out.mka", "matroska,webm"},
    {"ogg_to_ogg", "remux/audio.ogg", "out.ogg", "ogg"},
    {"ogg_to_mkv", "remux/audio.ogg", "out.mkv", "matroska,webm"},
};

std::string input_path(const std::string& name) {
    if (name.rfind("remux/", 0) == 0)
        return zvtest::remux_fixture(name.substr(6));
    return zvtest::fixture(name);
}

double start_s(const MediaRecord& m) {
    return m.start_time == AV_NOPTS_VALUE ? 0.0 : static_cast<double>(m.start_time) / 1e6;
}

// Every stream with packets keeps them all, in order, with the same
// payloads, and each pts keeps its distance from the start of its file
// (to within one tick of the coarser time base).
void expect_same_packets(const MediaRecord& in, const MediaRecord& out, bool same_container) {
    ASSERT_EQ(out.streams.size(), in.streams.size());
    for (size_t s = 0; s < in.streams.size(); s++) {
        const int i = static_cast<int>(s);
        SCOPED_TRACE("stream " + std::to_string(s) + " " + in.streams[s].codec);
        EXPECT_EQ(out.streams[s].codec, in.streams[s].codec);
        const auto a = in.of(i), b = out.of(i);
        ASSERT_EQ(b.size(), a.size());
        EXPECT_EQ(out.crcs(i), in.crcs(i));
        const double tol = std::max(av_q2d(a.empty() ? AVRational{1, 1000} : a[0].time_base),
                                    av_q2d(b.empty() ? AVRational{1, 1000} : b[0].time_base)) + 1e-6;
        for (size_t k = 0; k < a.size(); k++) {
            if (std::isnan(a[k].pts_s()))
                continue;
            ASSERT_NEAR(b[k].pts_s() - start_s(out), a[k].pts_s() - start_s(in), tol) << "packet " << k;
            if (same_container && !std::isnan(a[k].dts_s())) {
                ASSERT_NEAR(b[k].dts_s() - start_s(out), a[k].dts_s() - start_s(in), tol) << "packet " << k;
            }
        }
    }
}

// Failure messages name the case instead of dumping its bytes.
void PrintTo(const ContainerCase& c, std::ostream* os) { *os << c.name; }

class RemuxContainer : public ::testing::TestWithParam<ContainerCase> {};

TEST_P(RemuxContainer, KeepsEveryPacket) {
    const ContainerCase& c = GetParam();
    const std::string in = input_path(c.input);
    const std::string out = zvtest::temp_dir() + "/" + c.output;
    zvtest::TimedResult r = zvtest::zorvan({"-i", in, "-map", "0", "-c", "copy", out});
    ASSERT_FALSE(r.timed_out) << r.err;
    ASSERT_EQ(r.exit_code, 0) << r.err;

    const MediaRecord a = zvtest::read_media(in);
    const MediaRecord b = zvtest::read_media(out);
    ASSERT_EQ(a.error, 0);
    ASSERT_EQ(b.error, 0) << zvtest::read_file(out).size() << " bytes written";
    EXPECT_EQ(b.format, c.format);
    const std::string in_ext = std::string(c.input).substr(std::string(c.input).rfind('.'));
    const std::string out_ext = std::string(c.output).substr(std::string(c.output).rfind('.'));
    expect_same_packets(a, b, in_ext == out_ext);

    // mediainfo sees the audio and video tracks of every format here.
    int av_streams = 0;
    for (const auto& s : b.streams)
        av_streams += s.type == AVMEDIA_TYPE_VIDEO || s.type == AVMEDIA_TYPE_AUDIO;
    zvtest::RunResult mi = zvtest::run_tool("mediainfo", {"--Output=JSON", out});
    EXPECT_EQ(zvtest::json_eval(mi.out, "len([t for t in d['media']['track'] "
                                        "if t['@type'] in ('Video', 'Audio')])"),
              std::to_string(av_streams))
        << mi.out;
    if (b.format == "matroska,webm") {
        EXPECT_NE(zvtest::mkvmerge_tracks(out).find(':'), std::string::npos) << zvtest::mkvmerge_tracks(out);
    }
}

INSTANTIATE_TEST_SUITE_P(Containers, RemuxContainer, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The multi-stream Matroska file keeps its languages, titles, subtitles and
// attachment as mkvmerge reports them.
TEST(RemuxContainerTracks, MatroskaTracksAsMkvmergeSeesThem) {
    const std::string out = zvtest::temp_dir() + "/multi.mkv";
    zvtest::TimedResult r = zvtest::zorvan({"-i", zvtest::fixture("multi.mkv"), "-map", "0", "-c", "copy", out});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    zvtest::RunResult j = zvtest::run_tool("mkvmerge", {"-J", out});
    EXPECT_EQ(zvtest::json_eval(j.out, "','.join(t['type'] + ':' + t['properties'].get('language', '') "
                                       "for t in d['tracks'])"),
              "video:und,audio:eng,audio:ger,subtitles:eng")
        << j.out;
    EXPECT_EQ(zvtest::json_eval(j.out, "','.join(a['file_name'] for a in d['attachments'])"), "fixture.ttf");
    EXPECT_EQ(zvtest::json_eval(j.out, "d['tracks'][1]['properties'].get('track_name')"), "Main audio");
    zvtest::RunResult info = zvtest::run_tool("mkvinfo", {out});
    EXPECT_EQ(info.exit_code, 0) << info.out << info.err;
    EXPECT_NE(info.out.find("Chapters"), std::string::npos) << info.out;
}

// The per-packet checksum muxer sees one line per packet of the remuxed file,
// with the sizes libavformat reads.
TEST(RemuxContainerTracks, FramecrcListsEveryPacket) {
    const std::string out = zvtest::temp_dir() + "/out.nut";
    ASSERT_EQ(zvtest::zorvan({"-i", zvtest::remux_fixture("av.nut"), "-c", "copy", out}).exit_code, 0);
    zvtest::TimedResult r = zvtest::zorvan({"-i", out, "-c", "copy", "-f", "framecrc", "-"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const MediaRecord m = zvtest::read_media(out);
    std::vector<std::string> sizes;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        // "stream, dts, pts, duration, size, crc"
        std::istringstream fields(line);
        std::string field;
        for (int f = 0; f < 5 && std::getline(fields, field, ','); f++) {
        }
        sizes.push_back(std::to_string(std::stoi(field)));
    }
    std::vector<std::string> expected;
    for (const auto& p : m.packets)
        expected.push_back(std::to_string(p.size));
    std::sort(sizes.begin(), sizes.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sizes, expected) << r.out;
}

}  // namespace
