// Damaged inputs (cut short, or with bytes flipped after the first
// kilobyte) either remux or fail with a message; none crashes, hangs or
// trips a sanitizer (the suite also runs in an address and undefined
// behaviour sanitizer build).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "support/fixtures.h"
#include "support/fixtures_remux.h"
#include "support/remux_support.h"

namespace {

struct Damage {
    const char* name;
    std::string (*apply)(const std::string& bytes);
};

std::string truncate_half(const std::string& b) { return b.substr(0, b.size() / 2); }
std::string truncate_tail(const std::string& b) { return b.substr(0, b.size() * 9 / 10); }
std::string truncate_header(const std::string& b) { return b.substr(0, std::min<size_t>(b.size(), 300)); }
std::string flip_bytes(const std::string& b) {
    std::string out = b;
    for (size_t i = 1024; i < out.size(); i += 97)
        out[i] = static_cast<char>(out[i] ^ 0x55);
    return out;
}
std::string flip_dense(const std::string& b) {
    std::string out = b;
    for (size_t i = 64; i < out.size(); i += 13)
        out[i] = static_cast<char>(~out[i]);
    return out;
}

constexpr Damage kDamages[] = {
    {"half", truncate_half},       {"tail", truncate_tail}, {"header", truncate_header},
    {"flipped", flip_bytes},       {"flipped_dense", flip_dense},
};

struct Source {
    const char* name;
    bool remux_set;
};

constexpr Source kSources[] = {
    {"h264_aac.mp4", false}, {"multi.mkv", false},  {"two_programs.ts", false}, {"tags.wav", false},
    {"av.nut", true},        {"audio.flac", true},  {"audio.ogg", true},
};

using Param = std::tuple<Source, Damage>;

void PrintTo(const Source& s, std::ostream* os) { *os << s.name; }
void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

class RemuxDamaged : public ::testing::TestWithParam<Param> {};

TEST_P(RemuxDamaged, RemuxesOrFailsCleanly) {
    const auto& [source, damage] = GetParam();
    const std::string src = source.remux_set ? zvtest::remux_fixture(source.name) : zvtest::fixture(source.name);
    const std::string dir = zvtest::temp_dir();
    const std::string in = dir + "/damaged_" + source.name;
    zvtest::write_file(in, damage.apply(zvtest::read_file(src)));
    const std::string out = dir + "/out.mkv";
    zvtest::TimedResult r = zvtest::zorvan({"-i", in, "-map", "0", "-c", "copy", out}, 120);
    ASSERT_FALSE(r.timed_out) << r.err;
    EXPECT_EQ(r.term_signal, 0) << r.err;
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("runtime error:"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Assertion"), std::string::npos) << r.err;
    if (r.exit_code != 0) {
        EXPECT_FALSE(r.err.empty()) << "failed without a message";
    } else if (r.err.find("Output file is empty, nothing was encoded") == std::string::npos) {
        // A run that wrote packets left a file its own reader opens; one
        // that found no packets says so (a header alone may not be a
        // readable file).
        const zvtest::MediaRecord m = zvtest::read_media(out);
        EXPECT_EQ(m.error, 0) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, RemuxDamaged,
                         ::testing::Combine(::testing::ValuesIn(kSources), ::testing::ValuesIn(kDamages)),
                         [](const auto& info) {
                             std::string n = std::string(std::get<0>(info.param).name) + "_" +
                                             std::get<1>(info.param).name;
                             for (char& ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return n;
                         });

// A streamable file cut short remuxes, and the prober reads the result.
TEST(RemuxDamagedOutput, ProberReadsTheResult) {
    const std::string dir = zvtest::temp_dir();
    const std::string in = dir + "/cut.nut";
    zvtest::write_file(in, truncate_tail(zvtest::read_file(zvtest::remux_fixture("av.nut"))));
    const std::string out = dir + "/out.mkv";
    zvtest::TimedResult r = zvtest::zorvan({"-i", in, "-c", "copy", out});
    ASSERT_EQ(r.exit_code, 0) << "a NUT file cut at 90% still remuxes:\n" << r.err;
    zvtest::RunResult p = zvtest::run_vesklar({"-v", "error", "-show_streams", out});
    EXPECT_EQ(p.exit_code, 0) << p.err;
}

// Found by fuzzing: one composition-offset entry of the video track turned
// into 228 samples 65280 ticks early sends keyframes back in time. The NUT
// muxer's index would stop the program on them; they arrive as ordinary
// packets and the file stays whole.
TEST(RemuxDamagedOutput, KeyframesGoingBackReachNutAsPlainPackets) {
    std::string bytes = zvtest::read_file(zvtest::fixture("h264_aac.mp4"));
    const size_t ctts = bytes.find("ctts");
    ASSERT_NE(ctts, std::string::npos);
    const size_t entry8 = ctts + 12 + 8 * 8;  // after type, version and flags, entry count
    ASSERT_LT(entry8 + 8, bytes.size());
    bytes.replace(entry8, 8, std::string("\x00\x00\x00\xe4\xff\xff\x01\x00", 8));
    const std::string dir = zvtest::temp_dir();
    const std::string in = dir + "/ctts.mp4";
    zvtest::write_file(in, bytes);

    const std::string out = dir + "/out.nut";
    zvtest::TimedResult r = zvtest::zorvan({"-i", in, "-c", "copy", out}, 120);
    ASSERT_FALSE(r.timed_out) << r.err;
    EXPECT_EQ(r.term_signal, 0) << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err.find("Assertion"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("written as a non-keyframe, as the NUT index needs."), std::string::npos) << r.err;

    const zvtest::MediaRecord src = zvtest::read_media(in);
    const zvtest::MediaRecord m = zvtest::read_media(out);
    ASSERT_EQ(m.error, 0) << r.err;
    ASSERT_EQ(m.streams.size(), src.streams.size());
    for (int i = 0; i < static_cast<int>(src.streams.size()); i++)
        EXPECT_EQ(m.crcs(i), src.crcs(i)) << "stream " << i << " lost or changed packets";
}

}  // namespace
