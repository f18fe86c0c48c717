// Film grain side data of frames: AV1 and H.274 parameters, their
// component and piece sections (which carry no type name) in every writer
// that renders type names.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/film_grain_params.h>
}

#include "vesklar_sidedata_test_util.h"

namespace {

using namespace zv;
using sdtest::TestStream;

// Sets the fields shared by the grain types and leaves the codec-specific part alone, so callers
// fill that afterwards. type is an int because one test passes 7, which the enumeration does not
// list.
void fill_common(AVFilmGrainParams* g, int type) {
    sdtest::set_raw(g->type, type);
    g->seed = 18446744073709551615ull;  // the full unsigned range prints
    g->width = 1920;
    g->height = 1080;
    g->subsampling_x = 1;
    g->subsampling_y = 1;
    g->color_range = AVCOL_RANGE_MPEG;
    g->color_primaries = AVCOL_PRI_BT709;
    g->color_trc = AVCOL_TRC_BT709;
    sdtest::set_raw(g->color_space, 99);  // has no name: "unknown"
    // The two depths differ, so printing one in place of the other would be noticed.
    g->bit_depth_luma = 10;
    g->bit_depth_chroma = 8;
}

// Lag 1: four luma coefficients, five per chroma plane with luma points.
void fill_av1(AVFilmGrainParams* g, bool luma, bool cb, bool cfl) {
    fill_common(g, AV_FILM_GRAIN_PARAMS_AV1);
    AVFilmGrainAOMParams& a = g->codec.aom;
    // The points below are written even when luma is false; the count alone then says that there
    // are none. With luma they are (0, 20), (100, 21) and (200, 22).
    a.num_y_points = luma ? 3 : 0;
    for (int i = 0; i < 3; i++) {
        a.y_points[i][0] = static_cast<uint8_t>(i * 100);
        a.y_points[i][1] = static_cast<uint8_t>(20 + i);
    }
    a.chroma_scaling_from_luma = cfl;
    // Cb alone can have points here. The second chroma plane stays at zero, so the full case
    // covers a plane with points and one without.
    a.num_uv_points[0] = cb ? 2 : 0;
    a.num_uv_points[1] = 0;
    for (int i = 0; i < 2; i++) {
        a.uv_points[0][i][0] = static_cast<uint8_t>(i * 255);
        a.uv_points[0][i][1] = static_cast<uint8_t>(40 + i);
    }
    a.scaling_shift = 8;
    // A lag of n takes 2 * n * (n + 1) luma coefficients, so lag 1 gives 2 * 1 * 2 = 4, and chroma
    // adds one more when there are luma points.
    a.ar_coeff_lag = 1;
    // The array is filled to its full 24 entries although lag 1 uses the first four, -2, -1, 0 and
    // 1. A printer that ignored the lag would show the surplus values.
    for (int i = 0; i < 24; i++)
        a.ar_coeffs_y[i] = static_cast<int8_t>(i - 2);
    // Plane 0 starts 0, -1, -2 and plane 1 starts -10, -11, -12, so the planes can be told apart
    // in the output.
    for (int p = 0; p < 2; p++)
        for (int i = 0; i < 25; i++)
            a.ar_coeffs_uv[p][i] = static_cast<int8_t>(-(i + 10 * p));
    a.ar_coeff_shift = 7;
    a.grain_scale_shift = 0;
    a.uv_mult[0] = 128;
    a.uv_mult_luma[0] = 192;
    a.uv_offset[0] = 256;
    a.uv_mult[1] = 1;
    a.uv_mult_luma[1] = 2;
    a.uv_offset[1] = 3;
    a.overlap_flag = 1;
    a.limit_output_range = 0;
}

std::string av1_frame(const std::string& writer, bool luma, bool cb, bool cfl) {
    const TestStream s;
    FramePtr frame(av_frame_alloc());
    // The returned structure belongs to the frame's side data, so it is filled in place and needs
    // neither a copy nor a free.
    fill_av1(av_film_grain_params_create_side_data(frame.get()), luma, cb, cfl);
    return sdtest::print_frame(writer, frame.get(), s.st);
}

// Models for the components in present; two intervals each, three model
// values.
std::string h274_frame(const std::string& writer, std::initializer_list<int> present) {
    const TestStream s;
    FramePtr frame(av_frame_alloc());
    AVFilmGrainParams* g = av_film_grain_params_create_side_data(frame.get());
    fill_common(g, AV_FILM_GRAIN_PARAMS_H274);
    AVFilmGrainH274Params& h = g->codec.h274;
    h.model_id = 0;
    h.blending_mode_id = 0;
    h.log2_scale_factor = 5;
    // The listed numbers index three-element arrays and must be 0, 1 or 2. Components left out
    // keep their zeroed flag and counts.
    for (int c : present) {
        h.component_model_present[c] = 1;
        h.num_intensity_intervals[c] = 2;
        h.num_model_values[c] = 3;
        for (int i = 0; i < 2; i++) {
            // The two intervals are 0 to 127 and 128 to 255, which together cover the 8-bit range
            // without overlap.
            h.intensity_interval_lower_bound[c][i] = static_cast<uint8_t>(i * 128);
            h.intensity_interval_upper_bound[c][i] = static_cast<uint8_t>(i * 128 + 127);
            // The value encodes its own position: component 2, interval 1, value 2 holds 200 + 10
            // + 2 - 5 = 207. The -5 makes the first values of component 0 negative, so signed
            // printing is covered as well.
            for (int v = 0; v < 3; v++)
                h.comp_model_value[c][i][v] = static_cast<int16_t>(c * 100 + i * 10 + v - 5);
        }
    }
    return sdtest::print_frame(writer, frame.get(), s.st);
}

std::string h274_luma_only(const std::string& writer) { return h274_frame(writer, {0}); }
std::string h274_all(const std::string& writer) { return h274_frame(writer, {0, 1, 2}); }
std::string av1_full(const std::string& writer) { return av1_frame(writer, true, true, false); }

const sdtest::GoldenCase kCases[] = {
    {"film_grain_av1", "default", av1_full},
    {"film_grain_av1", "json", av1_full},
    {"film_grain_av1", "compact", av1_full},
    {"film_grain_av1", "xml", av1_full},
    {"film_grain_av1", "flat", av1_full},
    // Chroma scaling from luma: both chroma planes print without points.
    {"film_grain_av1_cfl_no_luma", "default",
     [](const std::string& w) { return av1_frame(w, false, false, true); }},
    {"film_grain_h274_luma_only", "default", h274_luma_only},
    {"film_grain_h274_luma_only", "json", h274_luma_only},
    {"film_grain_h274_luma_only", "xml", h274_luma_only},
    {"film_grain_h274_luma_only", "compact", h274_luma_only},
    {"film_grain_h274_luma_only", "ini", h274_luma_only},
    {"film_grain_h274_all", "default", h274_all},
    {"film_grain_h274_all", "csv", h274_all},
};

TEST(VesklarSideDataGrain, Golden) { sdtest::run_golden_cases(kCases, std::size(kCases)); }

TEST(VesklarSideDataGrain, TypesWithoutParameters) {
    const TestStream s;
    // Type none: the common keys and no components.
    FramePtr none(av_frame_alloc());
    // Both frames in this test get the same common fields, so the difference in what they print
    // comes from the type alone.
    fill_common(av_film_grain_params_create_side_data(none.get()), AV_FILM_GRAIN_PARAMS_NONE);
    const std::string out = sdtest::side_data_lines(sdtest::print_frame("default", none.get(), s.st));
    EXPECT_EQ(out.find("type=none\nseed=18446744073709551615\nwidth=1920\n"), out.find("type=none"));
    EXPECT_NE(out.find("color_space=unknown\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("COMPONENT"), std::string::npos) << out;
    // A type this program does not know: nothing beyond the type name.
    FramePtr other(av_frame_alloc());
    fill_common(av_film_grain_params_create_side_data(other.get()), 7);
    EXPECT_EQ(sdtest::side_data_lines(sdtest::print_frame("default", other.get(), s.st)),
              "side_data_type=Film grain parameters\n");
}

// Point, coefficient, interval and model-value counts beyond the arrays
// they index print what the arrays hold, never memory after them.
TEST(VesklarSideDataGrain, OversizedCountsStayInsideTheirArrays) {
    const TestStream s;
    FramePtr av1(av_frame_alloc());
    AVFilmGrainParams* g = av_film_grain_params_create_side_data(av1.get());
    fill_common(g, AV_FILM_GRAIN_PARAMS_AV1);
    g->codec.aom.num_y_points = 255;
    g->codec.aom.num_uv_points[0] = 255;
    g->codec.aom.num_uv_points[1] = 255;
    // Taken at face value, lag 200 would ask for 2 * 200 * 201 = 80400 luma coefficients. The
    // expected 24 is what the same formula gives for lag 3.
    g->codec.aom.ar_coeff_lag = 200;
    const std::string out = sdtest::side_data_lines(sdtest::print_frame("default", av1.get(), s.st));
    // 14 luma points, 10 per chroma plane, lag 3: 24 luma and 25 chroma
    // coefficients.
    auto zeros = [](int n) {
        // The first zero is written outside the loop since it has no separator before it, so n
        // must be at least 1.
        std::string text = "0";
        for (int i = 1; i < n; i++)
            text += " 0";
        return text;
    };
    // The closing newline makes the count exact: one zero too many or too few and the text is not
    // found.
    EXPECT_NE(out.find("\ny_points_value=" + zeros(14) + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nar_coeffs_y=" + zeros(24) + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nuv_points_scaling=" + zeros(10) + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nar_coeffs_uv=" + zeros(25) + "\n"), std::string::npos) << out;

    FramePtr h274(av_frame_alloc());
    // g now points into the second frame's side data; the first frame keeps its own.
    g = av_film_grain_params_create_side_data(h274.get());
    fill_common(g, AV_FILM_GRAIN_PARAMS_H274);
    // Component 2 is the last index of the per-component arrays, so running over its intervals
    // would leave the array instead of landing in another component.
    g->codec.h274.component_model_present[2] = 1;
    g->codec.h274.num_intensity_intervals[2] = 65535;
    g->codec.h274.num_model_values[2] = 255;
    const std::string pieces = sdtest::print_frame("default", h274.get(), s.st);
    const std::string six_values = "\ncomp_model_value=" + zeros(6) + "\n";
    size_t n = 0;
    // Stepping by one character keeps matches that share a newline, since the pattern both starts
    // and ends with one.
    for (size_t pos = pieces.find(six_values); pos != std::string::npos; pos = pieces.find(six_values, pos + 1))
        n++;
    // One component is present, and 65535 intervals are cut to the 256 its arrays hold, each with
    // six values instead of 255.
    EXPECT_EQ(n, 256u);
}

}  // namespace
