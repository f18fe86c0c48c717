// HDR side data: mastering display, content light level, HDR10+, HDR
// Vivid and ambient viewing environment, on packets, streams and frames.
#include <gtest/gtest.h>

#include <cstring>

extern "C" {
#include <libavutil/ambient_viewing_environment.h>
#include <libavutil/hdr_dynamic_metadata.h>
#include <libavutil/hdr_dynamic_vivid_metadata.h>
#include <libavutil/mastering_display_metadata.h>
}

#include "vesklar_sidedata_test_util.h"

namespace {

using namespace zv;
using sdtest::TestStream;

// Writes all the values whatever the flags say, so a group missing from the output is missing
// because of has_primaries or has_luminance and not because its numbers are zero. The luminance
// fractions come to 50/10000 = 0.005 and 10000000/10000 = 1000.
void fill_mastering(AVMasteringDisplayMetadata* m, bool primaries, bool luminance) {
    m->display_primaries[0][0] = AVRational{34000, 50000};
    m->display_primaries[0][1] = AVRational{16000, 50000};
    m->display_primaries[1][0] = AVRational{13250, 50000};
    m->display_primaries[1][1] = AVRational{34500, 50000};
    m->display_primaries[2][0] = AVRational{7500, 50000};
    m->display_primaries[2][1] = AVRational{3000, 50000};
    m->white_point[0] = AVRational{15635, 50000};
    m->white_point[1] = AVRational{16450, 50000};
    m->min_luminance = AVRational{50, 10000};
    m->max_luminance = AVRational{10000000, 10000};
    m->has_primaries = primaries;
    m->has_luminance = luminance;
}

// A packet carrying a structure made by alloc (which reports its size).
template <class T>
PacketPtr packet_with(AVPacketSideDataType type, T* value, size_t size) {
    // On success the packet takes over value and frees it with its other side data, so callers
    // must not free it themselves. value has to come from the library's allocator, and size is the
    // one reported by the alloc call.
    PacketPtr pkt(av_packet_alloc());
    EXPECT_EQ(av_packet_add_side_data(pkt.get(), type, reinterpret_cast<uint8_t*>(value), size), 0);
    return pkt;
}

std::string mastering_packet(const std::string& writer, bool primaries, bool luminance) {
    const TestStream s;
    size_t size = 0;
    // m is handed to the packet below and is not freed here, unlike the stream helpers, which copy
    // their structure and free the original.
    AVMasteringDisplayMetadata* m = av_mastering_display_metadata_alloc_size(&size);
    fill_mastering(m, primaries, luminance);
    PacketPtr pkt = packet_with(AV_PKT_DATA_MASTERING_DISPLAY_METADATA, m, size);
    return sdtest::print_packet(writer, pkt.get(), s.par());
}

// Mastering display and content light level on one frame.
std::string static_hdr_frame(const std::string& writer) {
    const TestStream s;
    FramePtr frame(av_frame_alloc());
    // Both create calls attach their entry to the frame and return a pointer into it, so the
    // values are set in place. The order of the calls is the order of the entries on the frame.
    fill_mastering(av_mastering_display_metadata_create_side_data(frame.get()), true, true);
    AVContentLightMetadata* cll = av_content_light_metadata_create_side_data(frame.get());
    cll->MaxCLL = 1000;
    cll->MaxFALL = 400;
    return sdtest::print_frame(writer, frame.get(), s.st);
}

std::string content_light_stream(const std::string& writer) {
    const TestStream s;
    size_t size = 0;
    AVContentLightMetadata* cll = av_content_light_metadata_alloc(&size);
    cll->MaxCLL = 4000;
    cll->MaxFALL = 120;
    // Stream side data is created empty at the given size, so the structure is copied in and the
    // temporary one freed afterwards.
    AVPacketSideData* sd = av_packet_side_data_new(&s.par()->coded_side_data, &s.par()->nb_coded_side_data,
                                                   AV_PKT_DATA_CONTENT_LIGHT_LEVEL, size, 0);
    memcpy(sd->data, cll, size);
    av_free(cll);
    return sdtest::print_stream(writer, s.par());
}

AVRational r(int num, int den) { return AVRational{num, den}; }

// Two windows, both peak luminance tables, tone mapping on the first
// window only, colour saturation on the second only.
void fill_hdr_plus(AVDynamicHDRPlus* h) {
    h->itu_t_t35_country_code = 0xB5;
    h->application_version = 1;
    h->num_windows = 2;
    // Most values include the window index: window 0 spans (0, 0) to (100, 200) and window 1 spans
    // (10, 20) to (101, 201). Printing one window twice would therefore show.
    for (int i = 0; i < 2; i++) {
        AVHDRPlusColorTransformParams& p = h->params[i];
        p.window_upper_left_corner_x = r(i * 10, 1);
        p.window_upper_left_corner_y = r(i * 20, 1);
        p.window_lower_right_corner_x = r(100 + i, 1);
        p.window_lower_right_corner_y = r(200 + i, 1);
        p.center_of_ellipse_x = 50;
        p.center_of_ellipse_y = 60;
        p.rotation_angle = 12;
        p.semimajor_axis_internal_ellipse = 30;
        p.semimajor_axis_external_ellipse = 40;
        p.semiminor_axis_external_ellipse = 20;
        p.overlap_process_option = AV_HDR_PLUS_OVERLAP_PROCESS_LAYERING;
        // Each colour component gets its own numerator, for example 1000 * 3 + 1 = 3001 for the
        // last component of window 1.
        for (int c = 0; c < 3; c++)
            p.maxscl[c] = r(1000 * (c + 1) + i, 100000);
        p.average_maxrgb = r(500 + i, 100000);
        // The count must match the entries set below it. Each entry pairs a percentage with its
        // value, here 1 with 10/100000 and 99 with 990/100000.
        p.num_distribution_maxrgb_percentiles = 2;
        p.distribution_maxrgb[0] = {1, r(10, 100000)};
        p.distribution_maxrgb[1] = {99, r(990, 100000)};
        p.fraction_bright_pixels = r(3, 1000);
        // The knee point and the anchors are stored for both windows, so their absence from the
        // second one depends on this flag.
        p.tone_mapping_flag = i == 0;
        p.knee_point_x = r(1, 4095);
        p.knee_point_y = r(2, 4095);
        p.num_bezier_curve_anchors = 3;
        for (int a = 0; a < 3; a++)
            p.bezier_curve_anchors[a] = r(100 * (a + 1), 1023);
        // As with tone mapping, the weight is set on both windows and the flag alone separates
        // them.
        p.color_saturation_mapping_flag = i == 1;
        p.color_saturation_weight = r(5, 8);
    }
    h->targeted_system_display_maximum_luminance = r(400, 1);
    h->targeted_system_display_actual_peak_luminance_flag = 1;
    // The table is 2 by 2 and numbered row by row, so [1][0] is 2/15. The mastering table below is
    // 1 by 3 with 7/15, 8/15 and 9/15; the different shapes reveal rows and columns that are mixed
    // up.
    h->num_rows_targeted_system_display_actual_peak_luminance = 2;
    h->num_cols_targeted_system_display_actual_peak_luminance = 2;
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 2; x++)
            h->targeted_system_display_actual_peak_luminance[y][x] = r(y * 2 + x, 15);
    h->mastering_display_actual_peak_luminance_flag = 1;
    h->num_rows_mastering_display_actual_peak_luminance = 1;
    h->num_cols_mastering_display_actual_peak_luminance = 3;
    for (int x = 0; x < 3; x++)
        h->mastering_display_actual_peak_luminance[0][x] = r(x + 7, 15);
}

std::string hdr_plus_frame(const std::string& writer) {
    const TestStream s;
    FramePtr frame(av_frame_alloc());
    fill_hdr_plus(av_dynamic_hdr_plus_create_side_data(frame.get()));
    return sdtest::print_frame(writer, frame.get(), s.st);
}

// Starts from the full two-window metadata and switches parts off again. The tables and the second
// window keep their data, so what disappears from the output does so because of the flags and the
// window count. The window that remains is the one with tone mapping and without saturation.
std::string hdr_plus_packet(const std::string& writer) {
    const TestStream s;
    size_t size = 0;
    AVDynamicHDRPlus* h = av_dynamic_hdr_plus_alloc(&size);
    fill_hdr_plus(h);
    h->targeted_system_display_actual_peak_luminance_flag = 0;
    h->mastering_display_actual_peak_luminance_flag = 0;
    h->num_windows = 1;
    // The packet owns h from here on, so all changes to it are made before this call.
    PacketPtr pkt = packet_with(AV_PKT_DATA_DYNAMIC_HDR10_PLUS, h, size);
    return sdtest::print_packet(writer, pkt.get(), s.par());
}

// One window with two tone mapping sets (base on the first only; splines
// of modes 0 and 1, of which only mode 0 prints TH_enable_MB) and colour
// saturation gains.
std::string hdr_vivid_frame(const std::string& writer) {
    const TestStream s;
    FramePtr frame(av_frame_alloc());
    AVDynamicHDRVivid* v = av_dynamic_hdr_vivid_create_side_data(frame.get());
    // Numerators rise from field to field through this function, so a value printed under a
    // neighbouring key changes the golden text.
    v->system_start_code = 1;
    v->num_windows = 1;
    AVHDRVividColorTransformParams& p = v->params[0];
    p.minimum_maxrgb = r(1, 4095);
    p.average_maxrgb = r(2, 4095);
    p.variance_maxrgb = r(3, 4095);
    p.maximum_maxrgb = r(4, 4095);
    p.tone_mapping_mode_flag = 1;
    p.tone_mapping_param_num = 2;
    for (int i = 0; i < 2; i++) {
        AVHDRVividColorToneMappingParams& tm = p.tm_params[i];
        tm.targeted_system_display_maximum_luminance = r(1000 + i, 4095);
        // The base parameters that follow are stored in both sets; the flag is what separates the
        // first set from the second.
        tm.base_enable_flag = i == 0;
        tm.base_param_m_p = r(5, 16383);
        tm.base_param_m_m = r(6, 10);
        tm.base_param_m_a = r(7, 1023);
        tm.base_param_m_b = r(8, 1023);
        tm.base_param_m_n = r(9, 10);
        tm.base_param_k1 = 1;
        tm.base_param_k2 = 2;
        tm.base_param_k3 = 3;
        tm.base_param_Delta_enable_mode = 4;
        tm.base_param_Delta = r(10, 127);
        tm.three_Spline_enable_flag = 1;
        tm.three_Spline_num = 2;
        for (int k = 0; k < 2; k++) {
            AVHDRVivid3SplineParams& sp = tm.three_spline[k];
            // The loop index doubles as the mode, so spline 0 has mode 0 and spline 1 has mode 1.
            sp.th_mode = k;
            // Stored for both modes, 11/255 and 12/255, so a missing value for mode 1 is the
            // effect of the mode and not of an empty field.
            sp.th_enable_mb = r(11 + k, 255);
            sp.th_enable = r(12 + k, 4095);
            sp.th_delta1 = r(13 + k, 1023);
            sp.th_delta2 = r(14 + k, 1023);
            sp.enable_strength = r(15 + k, 255);
        }
    }
    p.color_saturation_mapping_flag = 1;
    // Two gains are set, 16/128 and 17/128, and the count has to agree with them.
    p.color_saturation_num = 2;
    p.color_saturation_gain[0] = r(16, 128);
    p.color_saturation_gain[1] = r(17, 128);
    return sdtest::print_frame(writer, frame.get(), s.st);
}

// Prints the same three values from a frame and from a packet and joins the texts, frame first, so
// one golden file covers both paths. a points into the frame, while pa is a separate allocation
// that passes to the packet.
std::string ambient_frame_and_packet(const std::string& writer) {
    const TestStream s;
    FramePtr frame(av_frame_alloc());
    AVAmbientViewingEnvironment* a = av_ambient_viewing_environment_create_side_data(frame.get());
    a->ambient_illuminance = r(314, 10000);
    a->ambient_light_x = r(15635, 50000);
    a->ambient_light_y = r(16450, 50000);
    size_t size = 0;
    AVAmbientViewingEnvironment* pa = av_ambient_viewing_environment_alloc(&size);
    *pa = *a;
    PacketPtr pkt = packet_with(AV_PKT_DATA_AMBIENT_VIEWING_ENVIRONMENT, pa, size);
    return sdtest::print_frame(writer, frame.get(), s.st) + sdtest::print_packet(writer, pkt.get(), s.par());
}

const sdtest::GoldenCase kCases[] = {
    {"mastering_packet_both", "default", [](const std::string& w) { return mastering_packet(w, true, true); }},
    {"mastering_packet_luminance_only", "default",
     [](const std::string& w) { return mastering_packet(w, false, true); }},
    {"mastering_packet_neither", "default", [](const std::string& w) { return mastering_packet(w, false, false); }},
    {"static_hdr_frame", "default", static_hdr_frame},
    {"static_hdr_frame", "json", static_hdr_frame},
    {"content_light_stream", "default", content_light_stream},
    {"hdr10plus_frame", "default", hdr_plus_frame},
    {"hdr10plus_frame", "json", hdr_plus_frame},
    {"hdr10plus_packet_one_window", "default", hdr_plus_packet},
    {"hdr_vivid_frame", "default", hdr_vivid_frame},
    {"ambient_viewing", "default", ambient_frame_and_packet},
};

TEST(VesklarSideDataHdr, Golden) { sdtest::run_golden_cases(kCases, std::size(kCases)); }

// Counts beyond the arrays they index print what the arrays hold, never
// memory after them.
TEST(VesklarSideDataHdr, OversizedCountsStayInsideTheirArrays) {
    const TestStream s;
    FramePtr frame(av_frame_alloc());
    AVDynamicHDRPlus* h = av_dynamic_hdr_plus_create_side_data(frame.get());
    h->num_windows = 200;
    h->targeted_system_display_actual_peak_luminance_flag = 1;
    // One column with 255 rows isolates the row limit: the table has 25 rows, and each prints its
    // key once, which gives the 25 lines expected below.
    h->num_rows_targeted_system_display_actual_peak_luminance = 255;
    h->num_cols_targeted_system_display_actual_peak_luminance = 1;
    // Goes over the whole params array and not just up to num_windows, so each window that can be
    // printed carries the oversized counts.
    for (AVHDRPlusColorTransformParams& p : h->params) {
        p.num_distribution_maxrgb_percentiles = 255;
        p.tone_mapping_flag = 1;
        p.num_bezier_curve_anchors = 255;
    }
    std::string out = sdtest::print_frame("default", frame.get(), s.st);
    // out is captured by reference, so the same lambda counts in the HDR Vivid text once out is
    // assigned again further down. The newline before the key and the equals sign after it keep
    // longer keys that contain the same words from being counted.
    auto count = [&](const std::string& key) {
        size_t n = 0;
        for (size_t pos = out.find("\n" + key + "="); pos != std::string::npos; pos = out.find("\n" + key + "=", pos + 1))
            n++;
        return n;
    };
    EXPECT_EQ(count("num_windows"), 1u);
    EXPECT_EQ(count("average_maxrgb"), 3u);
    // Each of the three windows has room for 15 percentiles and 15 anchors, so both counts stop at
    // 45 instead of 3 * 255.
    EXPECT_EQ(count("distribution_maxrgb_percentile"), 3u * 15);
    EXPECT_EQ(count("bezier_curve_anchors"), 3u * 15);
    EXPECT_EQ(count("targeted_system_display_actual_peak_luminance"), 25u);

    // HDR Vivid: three windows, two tone mapping sets of two splines each,
    // eight saturation gains.
    FramePtr vivid_frame(av_frame_alloc());
    AVDynamicHDRVivid* v = av_dynamic_hdr_vivid_create_side_data(vivid_frame.get());
    v->num_windows = 255;
    // Flags and counts are set in every window and every tone mapping set, so each level of the
    // nesting is pushed past its limit at once.
    for (AVHDRVividColorTransformParams& p : v->params) {
        p.tone_mapping_mode_flag = 1;
        p.tone_mapping_param_num = 255;
        for (AVHDRVividColorToneMappingParams& tm : p.tm_params) {
            tm.three_Spline_enable_flag = 1;
            tm.three_Spline_num = 255;
        }
        p.color_saturation_mapping_flag = 1;
        p.color_saturation_num = 255;
    }
    // This has to replace out itself and not go into a new variable, because count reads out.
    out = sdtest::print_frame("default", vivid_frame.get(), s.st);
    EXPECT_EQ(count("num_windows"), 1u);
    EXPECT_EQ(count("minimum_maxrgb"), 3u);
    EXPECT_EQ(count("targeted_system_display_maximum_luminance"), 3u * 2);
    // Three windows with two sets of two splines give 12 lines; the gains below reach 3 * 8 = 24.
    EXPECT_EQ(count("3Spline_TH_mode"), 3u * 2 * 2);
    EXPECT_EQ(count("color_saturation_gain"), 3u * 8);
}

}  // namespace
