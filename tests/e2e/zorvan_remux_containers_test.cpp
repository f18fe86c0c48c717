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

extern "C" {
#include <libavutil/crc.h>
}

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

// The earliest pts of a file: muxers that cannot store negative times shift
// every stream by the same amount, so times are compared from there.
double start_s(const MediaRecord& m) {
    double first = NAN;
    for (const auto& p : m.packets)
        if (!std::isnan(p.pts_s()) && !(p.pts_s() >= first))
            first = p.pts_s();
    return std::isnan(first) ? 0.0 : first;
}

// H.264 payloads as a list of NAL unit checksums: Matroska and MP4 store
// length-prefixed units where NUT and MPEG-TS keep start codes, and their
// muxers convert, so the units are compared, not the framing.
// An avcC record as extradata (first byte 1) says the units are
// length-prefixed.
std::vector<uint32_t> h264_units(const MediaRecord& m, int stream, const std::string& path) {
    const std::string& extra = m.streams[static_cast<size_t>(stream)].extradata;
    const bool annexb = extra.empty() || extra[0] != 1;
    std::vector<uint32_t> out;
    const AVCRC* table = av_crc_get_table(AV_CRC_32_IEEE_LE);
    for (const std::string& payload : zvtest::read_payloads(path, stream)) {
        const auto* d = reinterpret_cast<const uint8_t*>(payload.data());
        const size_t n = payload.size();
        std::vector<std::pair<size_t, size_t>> units;  // offset, size
        if (annexb) {
            size_t start = std::string::npos;
            for (size_t i = 0; i + 2 < n; i++)
                if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
                    if (start != std::string::npos) {
                        size_t end = i;
                        while (end > start && d[end - 1] == 0)
                            end--;
                        units.emplace_back(start, end - start);
                    }
                    start = i + 3;
                    i += 2;
                }
            if (start != std::string::npos && start < n)
                units.emplace_back(start, n - start);
        } else {
            for (size_t i = 0; i + 4 <= n;) {
                const size_t len = (size_t{d[i]} << 24) | (size_t{d[i + 1]} << 16) | (size_t{d[i + 2]} << 8) | d[i + 3];
                if (i + 4 + len > n)
                    break;
                units.emplace_back(i + 4, len);
                i += 4 + len;
            }
        }
        // Trailing zero bytes after a unit are padding, which converters drop.
        for (auto [off, len] : units) {
            while (len > 0 && d[off + len - 1] == 0)
                len--;
            out.push_back(av_crc(table, UINT32_MAX, d + off, len) ^ UINT32_MAX);
        }
        out.push_back(0);  // packet boundary
    }
    return out;
}

// AAC payloads without their ADTS header: MPEG-TS carries one per frame,
// Matroska and MP4 none, and their muxers strip it.
std::vector<uint32_t> aac_frames(int stream, const std::string& path) {
    std::vector<uint32_t> out;
    const AVCRC* table = av_crc_get_table(AV_CRC_32_IEEE_LE);
    for (const std::string& payload : zvtest::read_payloads(path, stream)) {
        const auto* d = reinterpret_cast<const uint8_t*>(payload.data());
        size_t skip = 0;
        if (payload.size() >= 7 && d[0] == 0xff && (d[1] & 0xf6) == 0xf0)
            skip = (d[1] & 1) ? 7 : 9;
        out.push_back(av_crc(table, UINT32_MAX, d + skip, payload.size() - skip) ^ UINT32_MAX);
    }
    return out;
}

// Every stream with packets keeps them all, in order, with the same
// payloads, and each pts keeps its distance from the earliest one of its file
// (to within one tick of the coarser time base).
void expect_same_packets(const MediaRecord& in, const MediaRecord& out, bool same_container,
                         const std::string& in_path, const std::string& out_path) {
    ASSERT_EQ(out.streams.size(), in.streams.size());
    for (size_t s = 0; s < in.streams.size(); s++) {
        const int i = static_cast<int>(s);
        SCOPED_TRACE("stream " + std::to_string(s) + " " + in.streams[s].codec);
        EXPECT_EQ(out.streams[s].codec, in.streams[s].codec);
        const auto a = in.of(i), b = out.of(i);
        ASSERT_EQ(b.size(), a.size());
        if (in.streams[s].codec == "h264" && !same_container) {
            EXPECT_EQ(h264_units(out, i, out_path), h264_units(in, i, in_path));
        } else if (in.streams[s].codec == "aac" && !same_container) {
            EXPECT_EQ(aac_frames(i, out_path), aac_frames(i, in_path));
        } else {
            EXPECT_EQ(out.crcs(i), in.crcs(i));
        }
        // Two ticks: stream-copied audio is placed on its sample grid first.
        const double tol = 2 * std::max(av_q2d(a.empty() ? AVRational{1, 1000} : a[0].time_base),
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
    expect_same_packets(a, b, in_ext == out_ext, in, out);

    // mediainfo sees the audio and video tracks of every format here but NUT,
    // which it does not read.
    if (b.format == "nut")
        return;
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
