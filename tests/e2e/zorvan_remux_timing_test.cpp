// Cutting, offsets, looping and limits on stream copy: packet counts and
// first timestamps of the copied streams, derived from the input's own
// packet list (keyframe positions come from the encoder, so they are read,
// not assumed). The input is cut.nut: 4 s of 25 fps video (GOP 25, no
// B-frames) and 0.1 s PCM packets. The output is the framecrc muxer's
// list, which shows exactly what the muxer was given (containers such as
// NUT would shift negative times after a seek).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/fixtures_remux.h"
#include "support/remux_support.h"

namespace {

using zvtest::MediaRecord;
using zvtest::PacketRecord;
using Packets = std::vector<PacketRecord>;

constexpr double kTol = 1e-6;

const MediaRecord& cut_input() {
    static const MediaRecord m = zvtest::read_media(zvtest::remux_fixture("cut.nut"));
    return m;
}

Packets video_of(const MediaRecord& m) { return m.of(m.find(AVMEDIA_TYPE_VIDEO)); }
Packets audio_of(const MediaRecord& m) { return m.of(m.find(AVMEDIA_TYPE_AUDIO)); }

// Index of the first keyframe at or after t (video), or of the last one at
// or before t.
size_t first_key_from(const Packets& v, double t) {
    for (size_t i = 0; i < v.size(); i++)
        if (v[i].key && v[i].dts_s() >= t - kTol)
            return i;
    return v.size();
}

int count_before(const Packets& p, double t) {
    int n = 0;
    for (const auto& x : p)
        n += x.dts_s() < t - kTol;
    return n;
}

// The output's packets of one stream are the input's packets [from, from +
// count) shifted by `shift` seconds and scaled by `scale`, payloads included.
void expect_slice(const Packets& in, const Packets& out, size_t from, size_t count, double shift,
                  double scale = 1.0) {
    ASSERT_EQ(out.size(), count);
    for (size_t k = 0; k < count; k++) {
        ASSERT_LT(from + k, in.size());
        ASSERT_EQ(out[k].adler, in[from + k].adler) << "packet " << k;
        ASSERT_NEAR(out[k].pts_s(), in[from + k].pts_s() * scale + shift, kTol) << "packet " << k;
    }
}

struct TimingCase {
    const char* name;
    std::vector<std::string> input_options;
    std::vector<std::string> output_options;
    std::function<void(const MediaRecord& in, const MediaRecord& out)> check;
};

const std::vector<TimingCase>& timing_cases() {
    static const std::vector<TimingCase> cases = {
        {"plain", {}, {}, [](const MediaRecord& in, const MediaRecord& out) {
             expect_slice(video_of(in), video_of(out), 0, 100, 0);
             expect_slice(audio_of(in), audio_of(out), 0, 40, 0);
         }},
        {"output_t", {}, {"-t", "1"}, [](const MediaRecord& in, const MediaRecord& out) {
             expect_slice(video_of(in), video_of(out), 0, 25, 0);
             expect_slice(audio_of(in), audio_of(out), 0, 10, 0);
         }},
        {"output_to", {}, {"-to", "1.5"}, [](const MediaRecord& in, const MediaRecord& out) {
             expect_slice(video_of(in), video_of(out), 0, 38, 0);
             expect_slice(audio_of(in), audio_of(out), 0, 15, 0);
         }},
        {"input_t", {"-t", "1"}, {}, [](const MediaRecord& in, const MediaRecord& out) {
             expect_slice(video_of(in), video_of(out), 0, 25, 0);
             expect_slice(audio_of(in), audio_of(out), 0, 10, 0);
         }},
        {"input_to", {"-to", "2"}, {}, [](const MediaRecord& in, const MediaRecord& out) {
             expect_slice(video_of(in), video_of(out), 0, 50, 0);
             expect_slice(audio_of(in), audio_of(out), 0, 20, 0);
         }},
        // Output -ss drops everything before the start and waits for a
        // keyframe on video; timestamps start again at 0.
        {"output_ss", {}, {"-ss", "1"}, [](const MediaRecord& in, const MediaRecord& out) {
             const Packets v = video_of(in);
             const size_t k = first_key_from(v, 1.0);
             expect_slice(v, video_of(out), k, v.size() - k, -1.0);
             expect_slice(audio_of(in), audio_of(out), 10, 30, -1.0);
         }},
        {"output_ss_t", {}, {"-ss", "1", "-t", "1"}, [](const MediaRecord& in, const MediaRecord& out) {
             const Packets v = video_of(in);
             const size_t k = first_key_from(v, 1.0);
             expect_slice(v, video_of(out), k, static_cast<size_t>(count_before(v, 2.0)) - k, -1.0);
             expect_slice(audio_of(in), audio_of(out), 10, 10, -1.0);
         }},
        // Input -ss seeks to the keyframe at or before the point; the copy
        // keeps that keyframe, so video may start before 0.
        {"input_ss", {"-ss", "2"}, {}, [](const MediaRecord& in, const MediaRecord& out) {
             const Packets v = video_of(in), o = video_of(out);
             ASSERT_FALSE(o.empty());
             EXPECT_TRUE(o[0].key);
             EXPECT_LE(o[0].pts_s(), kTol);
             const size_t from = static_cast<size_t>(std::lround((o[0].pts_s() + 2.0) * 25));
             EXPECT_TRUE(v[from].key);
             expect_slice(v, o, from, v.size() - from, -2.0);
             const Packets a = audio_of(out);
             ASSERT_FALSE(a.empty());
             EXPECT_LE(a[0].pts_s(), kTol);
             EXPECT_NEAR(a.back().pts_s(), 3.9 - 2.0, kTol);
         }},
        {"input_sseof", {"-sseof", "-1"}, {}, [](const MediaRecord& in, const MediaRecord& out) {
             const double start = static_cast<double>(in.duration) / 1e6 - 1.0;
             const Packets v = video_of(in), o = video_of(out);
             ASSERT_FALSE(o.empty());
             EXPECT_TRUE(o[0].key);
             EXPECT_LE(o[0].pts_s(), kTol);
             const size_t from = static_cast<size_t>(std::lround((o[0].pts_s() + start) * 25));
             expect_slice(v, o, from, v.size() - from, -start);
         }},
        {"itsoffset", {"-itsoffset", "2"}, {}, [](const MediaRecord& in, const MediaRecord& out) {
             expect_slice(video_of(in), video_of(out), 0, 100, 2.0);
             expect_slice(audio_of(in), audio_of(out), 0, 40, 2.0);
         }},
        {"itsscale", {"-itsscale", "2"}, {}, [](const MediaRecord& in, const MediaRecord& out) {
             expect_slice(video_of(in), video_of(out), 0, 100, 0, 2.0);
             expect_slice(audio_of(in), audio_of(out), 0, 40, 0, 2.0);
         }},
        // Three passes; each continues where the previous one ended
        // (largest pts + duration = 4 s), without a gap.
        {"stream_loop", {"-stream_loop", "2"}, {}, [](const MediaRecord& in, const MediaRecord& out) {
             const Packets v = video_of(in), a = audio_of(in), ov = video_of(out), oa = audio_of(out);
             ASSERT_EQ(ov.size(), 3 * v.size());
             ASSERT_EQ(oa.size(), 3 * a.size());
             for (size_t k = 0; k < ov.size(); k++) {
                 ASSERT_NEAR(ov[k].pts_s(), 0.04 * static_cast<double>(k), kTol) << k;
                 ASSERT_EQ(ov[k].adler, v[k % v.size()].adler) << k;
             }
             for (size_t k = 0; k < oa.size(); k++)
                 ASSERT_NEAR(oa[k].pts_s(), 0.1 * static_cast<double>(k), kTol) << k;
         }},
        // -copyts keeps the input's timestamps after an input seek.
        {"copyts_input_ss", {"-ss", "2"}, {"-copyts"}, [](const MediaRecord& in, const MediaRecord& out) {
             const Packets v = video_of(in), o = video_of(out);
             ASSERT_FALSE(o.empty());
             EXPECT_TRUE(o[0].key);
             EXPECT_LE(o[0].pts_s(), 2.0 + kTol);
             EXPECT_GT(o[0].pts_s(), 2.0 - 1.0 - kTol);
             const size_t from = static_cast<size_t>(std::lround(o[0].pts_s() * 25));
             expect_slice(v, o, from, v.size() - from, 0);
         }},
        // A frame limit ends the video at 10 packets (0.4 s); the packet
        // sync queue ends the audio at the same time.
        {"frames_v", {}, {"-frames:v", "10"}, [](const MediaRecord& in, const MediaRecord& out) {
             expect_slice(video_of(in), video_of(out), 0, 10, 0);
             expect_slice(audio_of(in), audio_of(out), 0, 4, 0);
         }},
    };
    return cases;
}

// Failure messages name the case instead of dumping its bytes.
void PrintTo(const TimingCase& c, std::ostream* os) { *os << c.name; }

class RemuxTiming : public ::testing::TestWithParam<TimingCase> {};

TEST_P(RemuxTiming, CountsAndTimestamps) {
    const TimingCase& c = GetParam();
    const std::string out = zvtest::temp_dir() + "/out.crc";
    std::vector<std::string> args;
    // -copyts is global; it goes with the output options of the table only
    // for readability.
    std::vector<std::string> output_options;
    for (const auto& o : c.output_options)
        (o == "-copyts" ? args : output_options).push_back(o);
    args.insert(args.end(), c.input_options.begin(), c.input_options.end());
    args.insert(args.end(), {"-i", zvtest::remux_fixture("cut.nut"), "-c", "copy"});
    args.insert(args.end(), output_options.begin(), output_options.end());
    args.insert(args.end(), {"-f", "framecrc", out});
    zvtest::TimedResult r = zvtest::zorvan(args);
    ASSERT_FALSE(r.timed_out) << r.err;
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const MediaRecord m = zvtest::read_framecrc(out);
    ASSERT_EQ(m.error, 0);
    ASSERT_EQ(cut_input().error, 0);
    ASSERT_EQ(video_of(cut_input()).size(), 100u);
    ASSERT_EQ(audio_of(cut_input()).size(), 40u);
    c.check(cut_input(), m);
}

INSTANTIATE_TEST_SUITE_P(Cuts, RemuxTiming, ::testing::ValuesIn(timing_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// -shortest with two copied streams of different length: the longer video
// stops with the last packet that ends by the end of the 1 s audio.
TEST(RemuxTimingMore, ShortestEndsWithTheShorterStream) {
    const std::string out = zvtest::temp_dir() + "/out.nut";
    const std::string flac = zvtest::remux_fixture("audio.flac");
    zvtest::TimedResult r = zvtest::zorvan({"-i", zvtest::remux_fixture("cut.nut"), "-i", flac, "-map", "0:v",
                                            "-map", "1:a", "-c", "copy", "-shortest", out});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const MediaRecord a = zvtest::read_media(flac), m = zvtest::read_media(out);
    const double audio_end = a.packets.back().end_s();
    int expected = 0;
    for (const auto& p : video_of(cut_input()))
        expected += p.end_s() <= audio_end + kTol;
    EXPECT_EQ(static_cast<int>(video_of(m).size()), expected);
    EXPECT_EQ(audio_of(m).size(), a.packets.size());
}

// -copyts keeps a transport stream's start offset; with -start_at_zero the
// mapped stream's start (the correction uses only streams in use) is 0.
TEST(RemuxTimingMore, CopytsAndStartAtZero) {
    const std::string ts = zvtest::fixture("two_programs.ts");
    const MediaRecord in = zvtest::read_media(ts);
    ASSERT_EQ(in.error, 0);
    const int v = in.find(AVMEDIA_TYPE_VIDEO);
    ASSERT_GE(v, 0);
    const double first = in.of(v)[0].pts_s();
    const double stream_start = static_cast<double>(in.streams[v].start_time) * av_q2d(in.streams[v].time_base);
    for (const bool at_zero : {false, true}) {
        SCOPED_TRACE(at_zero ? "start_at_zero" : "copyts");
        const std::string out = zvtest::temp_dir() + "/out.crc";
        std::vector<std::string> args = {"-copyts"};
        if (at_zero)
            args.push_back("-start_at_zero");
        args.insert(args.end(), {"-i", ts, "-map", "0:v:0", "-c", "copy", "-f", "framecrc", out});
        zvtest::TimedResult r = zvtest::zorvan(args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const MediaRecord m = zvtest::read_framecrc(out);
        ASSERT_FALSE(m.packets.empty());
        EXPECT_NEAR(m.packets[0].pts_s(), at_zero ? first - stream_start : first, 1e-4);
        EXPECT_EQ(m.packets.size(), in.of(v).size());
    }
}

// -isync 0 on a second input shifts it by the difference of the two
// inputs' start times (here the transport stream's mapped video starts
// later than the NUT file), and says so.
TEST(RemuxTimingMore, IsyncShiftsTheSecondInput) {
    const std::string ts = zvtest::fixture("two_programs.ts");
    const MediaRecord in = zvtest::read_media(ts);
    const int v = in.find(AVMEDIA_TYPE_VIDEO);
    ASSERT_GE(v, 0);
    const int64_t ts_start = av_rescale_q(in.streams[v].start_time, in.streams[v].time_base, AVRational{1, 1000000});
    const std::string out = zvtest::temp_dir() + "/out.crc";
    zvtest::TimedResult r = zvtest::zorvan({"-i", zvtest::remux_fixture("cut.nut"), "-isync", "0", "-i", ts,
                                            "-map", "0:v", "-map", "1:v:0", "-c", "copy", "-f", "framecrc", out});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("Adjusted ts offset for Input #1 by " + std::to_string(ts_start) +
                         " us to sync with Input #0."),
              std::string::npos)
        << r.err;
    const MediaRecord m = zvtest::read_framecrc(out);
    ASSERT_EQ(m.streams.size(), 2u);
    ASSERT_GT(m.count(1), 0);
    // Shifted to 0 by the start-time correction, then back by the sync.
    const double start = static_cast<double>(ts_start) / 1e6;
    EXPECT_NEAR(m.of(1)[0].pts_s(), in.of(v)[0].pts_s() - start + (start - 0.0), 1e-4);
    EXPECT_NEAR(m.of(0)[0].pts_s(), 0.0, 1e-6);
}

// -fs ends the file quietly near the limit (one I/O buffer and a packet may
// follow the last check), with a valid trailer.
TEST(RemuxTimingMore, SizeLimitEndsTheFile) {
    const std::string out = zvtest::temp_dir() + "/out.mkv";
    const int64_t limit = 40000;
    zvtest::TimedResult r = zvtest::zorvan({"-i", zvtest::remux_fixture("cut.nut"), "-c", "copy", "-fs",
                                            std::to_string(limit), out});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const int64_t size = zvtest::file_size(out);
    EXPECT_LT(size, limit + 32768 + 65536);
    EXPECT_LT(size, zvtest::file_size(zvtest::remux_fixture("cut.nut")));
    const MediaRecord m = zvtest::read_media(out);
    ASSERT_EQ(m.error, 0);
    EXPECT_LT(m.packets.size(), cut_input().packets.size());
    EXPECT_GT(m.packets.size(), 0u);
    EXPECT_EQ(zvtest::mkvmerge_tracks(out), "video:AVC/H.264/MPEG-4p10,audio:PCM");
}

// -re reads at about real time, -readrate 2 at twice that; both after an
// initial burst of 0.5 s. Only lower bounds: a loaded machine is slower.
TEST(RemuxTimingMore, ReadRateFollowsTheClock) {
    struct Rate {
        std::vector<std::string> options;
        double min_seconds;
    };
    const double media = 4.0, burst = 0.5;
    for (const Rate& rate : {Rate{{"-re"}, 0.8 * (media - burst)}, Rate{{"-readrate", "2"}, 0.8 * (media / 2 - burst)}}) {
        SCOPED_TRACE(rate.options[0]);
        std::vector<std::string> args = rate.options;
        args.insert(args.end(), {"-i", zvtest::remux_fixture("cut.nut"), "-c", "copy", zvtest::temp_dir() + "/o.nut"});
        zvtest::TimedResult r = zvtest::zorvan(args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_GE(r.seconds, rate.min_seconds);
    }
}

// -target sets the format and its muxer settings; a copied stream stays
// copied, packet for packet.
TEST(RemuxTimingMore, TargetWithCopiedVideo) {
    const std::string ts = zvtest::fixture("two_programs.ts");
    const std::string out = zvtest::temp_dir() + "/out.mpg";
    zvtest::TimedResult r = zvtest::zorvan({"-i", ts, "-map", "0:v:0", "-target", "pal-vcd", "-c:v", "copy", out});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const MediaRecord in = zvtest::read_media(ts), m = zvtest::read_media(out);
    ASSERT_EQ(m.error, 0);
    EXPECT_EQ(m.format, "mpeg");
    ASSERT_EQ(m.streams.size(), 1u);
    EXPECT_EQ(m.streams[0].codec, "mpeg2video");
    EXPECT_EQ(m.crcs(0), in.crcs(in.find(AVMEDIA_TYPE_VIDEO)));
}

}  // namespace
