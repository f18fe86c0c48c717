// Times are printed with a fixed-point conversion of their own rather than
// printf's "%f"; the digits and the rounding must stay exactly printf's.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include "vesklar_writer_test_util.h"

namespace {

std::string as_seconds(double v) {
    char buf[128];
    zv::ValueWithUnit uv;
    uv.val.d = v;
    uv.unit = zv::unit_second_str;
    return zv::format_value(buf, sizeof(buf), uv);
}

std::string printf_f(double v) {
    char buf[512];
    snprintf(buf, sizeof(buf), "%f", v);
    return std::string(buf).substr(0, 127);  // format_value's buffer holds 127 characters
}

TEST(TimeDigits, SameAsPrintfForEdgeValues) {
    vwtest::SettingsGuard guard;
    const double inf = std::numeric_limits<double>::infinity();
    const double cases[] = {
        0.0, -0.0, 1.0, -1.0, 0.5, 1e-7, 4e-7, 5e-7, 6e-7, 0.0000005, 0.0000015, 0.0000025, 2.5e-6,
        0.1234565, 0.1234575, 1.0000005, 999999.9999995, 1e15 + 0.5, 4503599627370495.5, 9.2e18, 1e22,
        1e300, -1e300, 5e-324, std::nextafter(0.5e-6, 1.0), std::nextafter(0.5e-6, 0.0), inf, -inf,
        std::nan(""), -std::nan(""), 3600 * 1001 / 30000.0, 12345 / 90000.0, 44100 / 44100.0,
    };
    for (double v : cases)
        EXPECT_EQ(as_seconds(v), printf_f(v)) << "value " << v;
}

// Timestamps as the prober computes them (ts * time base), and doubles of
// every magnitude from a fixed pseudo-random sequence.
TEST(TimeDigits, SameAsPrintfForTimestampsAndRandomDoubles) {
    vwtest::SettingsGuard guard;
    const AVRational bases[] = {{1, 90000}, {1, 44100}, {1, 1000}, {1001, 30000}, {1, 25}, {1, 48000}, {1, 1}};
    uint64_t state = 0x9e3779b97f4a7c15ull;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    int mismatches = 0;
    for (int i = 0; i < 200000 && mismatches < 5; i++) {
        const AVRational tb = bases[i % std::size(bases)];
        const int64_t ts = static_cast<int64_t>(next() % 20000000000ull) - 1000000;
        double v = ts * av_q2d(tb);
        if (i % 2) {
            const uint64_t bits = next();
            memcpy(&v, &bits, sizeof(v));
        }
        const std::string got = as_seconds(v), want = printf_f(v);
        if (got != want) {
            ADD_FAILURE() << "value " << want << " printed as " << got;
            mismatches++;
        }
    }
}

}  // namespace
