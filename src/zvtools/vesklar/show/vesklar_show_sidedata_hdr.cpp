// HDR metadata: mastering display, content light level, HDR10+ and HDR
// Vivid dynamic metadata, ambient viewing environment.
//
// The counts inside the dynamic metadata come from the bitstream; they are
// bounded by the fixed arrays they index, so a count beyond its array never
// reads past the structure.
#include <algorithm>

extern "C" {
#include <libavutil/ambient_viewing_environment.h>
#include <libavutil/hdr_dynamic_metadata.h>
#include <libavutil/hdr_dynamic_vivid_metadata.h>
#include <libavutil/mastering_display_metadata.h>
}

#include "zvtools/vesklar/show/vesklar_show_sidedata.h"

namespace zv {

namespace {

// Turns the HDR side data payloads into writer keys by viewing each payload as its library
// structure and walking it. The simple kinds print a few fields, guarded by presence flags where
// the structure has them. The dynamic kinds go over their windows in several passes, with helpers
// that print one aspect of one window. Repeated items share a key, so the order of calls is what
// ties values to their window or table cell. Stored counts are printed as they are, while loops
// use the count limited by bounded, which takes the limit from the array's own type.
template <class T, size_t N>
constexpr int bounded(int count, const T (&)[N]) {
    // A negative count gives 0 and one beyond the array gives N: for 25 entries, -1 becomes 0, 10
    // stays 10 and 40 becomes 25. Because the array is passed by reference, a plain pointer does
    // not compile here.
    return std::clamp(count, 0, static_cast<int>(N));
}

// Writes the fraction as stored, numerator and denominator, so no precision is lost to a decimal
// conversion.
void q(Writer* w, const char* key, AVRational v) { w->print_rational(key, v, '/'); }

// Position and ellipse of one window. The caller uses it from window 1 on, as window 0 is the
// whole picture.
void print_hdr_plus_window_geometry(Writer* w, const AVHDRPlusColorTransformParams& p) {
    q(w, "window_upper_left_corner_x", p.window_upper_left_corner_x);
    q(w, "window_upper_left_corner_y", p.window_upper_left_corner_y);
    q(w, "window_lower_right_corner_x", p.window_lower_right_corner_x);
    q(w, "window_lower_right_corner_y", p.window_lower_right_corner_y);
    w->print_integer("center_of_ellipse_x", p.center_of_ellipse_x);
    w->print_integer("center_of_ellipse_y", p.center_of_ellipse_y);
    w->print_integer("rotation_angle", p.rotation_angle);
    w->print_integer("semimajor_axis_internal_ellipse", p.semimajor_axis_internal_ellipse);
    w->print_integer("semimajor_axis_external_ellipse", p.semimajor_axis_external_ellipse);
    w->print_integer("semiminor_axis_external_ellipse", p.semiminor_axis_external_ellipse);
    w->print_integer("overlap_process_option", enum_value(p.overlap_process_option));
}

// Light level statistics of one window, printed for window 0 as well.
void print_hdr_plus_window_levels(Writer* w, const AVHDRPlusColorTransformParams& p) {
    // The components share the key maxscl and are told apart only by their order.
    for (const AVRational& v : p.maxscl)
        q(w, "maxscl", v);
    q(w, "average_maxrgb", p.average_maxrgb);
    w->print_integer("num_distribution_maxrgb_percentiles", p.num_distribution_maxrgb_percentiles);
    // The loop limit is separate from the count just printed, so a damaged count shows in the
    // output but does not drive the reads.
    const int percentiles = bounded(p.num_distribution_maxrgb_percentiles, p.distribution_maxrgb);
    for (int i = 0; i < percentiles; i++) {
        // Percentage and percentile alternate, so each pair stays together under the repeated
        // keys.
        w->print_integer("distribution_maxrgb_percentage", p.distribution_maxrgb[i].percentage);
        q(w, "distribution_maxrgb_percentile", p.distribution_maxrgb[i].percentile);
    }
    q(w, "fraction_bright_pixels", p.fraction_bright_pixels);
}

// The two flags are not printed themselves; a missing group of keys is how the output shows that a
// flag is off.
void print_hdr_plus_window_mapping(Writer* w, const AVHDRPlusColorTransformParams& p) {
    if (p.tone_mapping_flag) {
        q(w, "knee_point_x", p.knee_point_x);
        q(w, "knee_point_y", p.knee_point_y);
        // Shown even when it is 0, in which case no anchor keys follow.
        w->print_integer("num_bezier_curve_anchors", p.num_bezier_curve_anchors);
        const int anchors = bounded(p.num_bezier_curve_anchors, p.bezier_curve_anchors);
        for (int i = 0; i < anchors; i++)
            q(w, "bezier_curve_anchors", p.bezier_curve_anchors[i]);
    }
    if (p.color_saturation_mapping_flag)
        q(w, "color_saturation_weight", p.color_saturation_weight);
}

// rows x cols luminance values of a 25 x 25 table, row by row.
void print_peak_luminance(Writer* w, const char* rows_key, const char* cols_key, const char* key, int rows,
                          int cols, const AVRational (&table)[25][25]) {
    // The dimensions are printed before they are limited: 30 rows by 10 columns is reported as
    // such, but 25 * 10 = 250 values follow.
    w->print_integer(rows_key, rows);
    w->print_integer(cols_key, cols);
    rows = bounded(rows, table);
    // table[0] is a row, so its extent limits the columns, while table itself limits the rows.
    // Mixing them up would go unnoticed while the table is square.
    cols = bounded(cols, table[0]);
    for (int r = 0; r < rows; r++)
        for (int c = 0; c < cols; c++)
            q(w, key, table[r][c]);
}

// One parameter set: the base curve and the spline part are independent, each introduced by its
// own enable flag, which is printed even when off.
void print_vivid_tone_mapping(Writer* w, const AVHDRVividColorToneMappingParams& tm) {
    q(w, "targeted_system_display_maximum_luminance", tm.targeted_system_display_maximum_luminance);
    w->print_integer("base_enable_flag", tm.base_enable_flag);
    if (tm.base_enable_flag) {
        q(w, "base_param_m_p", tm.base_param_m_p);
        q(w, "base_param_m_m", tm.base_param_m_m);
        q(w, "base_param_m_a", tm.base_param_m_a);
        q(w, "base_param_m_b", tm.base_param_m_b);
        q(w, "base_param_m_n", tm.base_param_m_n);
        w->print_integer("base_param_k1", tm.base_param_k1);
        w->print_integer("base_param_k2", tm.base_param_k2);
        w->print_integer("base_param_k3", tm.base_param_k3);
        w->print_integer("base_param_Delta_enable_mode", tm.base_param_Delta_enable_mode);
        q(w, "base_param_Delta", tm.base_param_Delta);
    }
    w->print_integer("3Spline_enable_flag", tm.three_Spline_enable_flag);
    // The return skips the rest of the function, so keys that do not depend on the splines have to
    // be printed above this point.
    if (!tm.three_Spline_enable_flag)
        return;
    w->print_integer("3Spline_num", tm.three_Spline_num);
    const int splines = bounded(tm.three_Spline_num, tm.three_spline);
    for (int i = 0; i < splines; i++) {
        const AVHDRVivid3SplineParams& s = tm.three_spline[i];
        w->print_integer("3Spline_TH_mode", s.th_mode);
        // The MB value is printed for modes 0 and 2 only; with any other mode the key is left out
        // and the remaining spline keys still appear.
        if (s.th_mode == 0 || s.th_mode == 2)
            q(w, "3Spline_TH_enable_MB", s.th_enable_mb);
        q(w, "3Spline_TH_enable", s.th_enable);
        q(w, "3Spline_TH_Delta1", s.th_delta1);
        q(w, "3Spline_TH_Delta2", s.th_delta2);
        q(w, "3Spline_enable_Strength", s.enable_strength);
    }
}

// Tone mapping and saturation of one window. Both flags are printed, unlike in the HDR10+ mapping,
// so a reader sees an explicit 0 when a group is missing.
void print_vivid_window_mapping(Writer* w, const AVHDRVividColorTransformParams& p) {
    w->print_integer("tone_mapping_mode_flag", p.tone_mapping_mode_flag);
    if (p.tone_mapping_mode_flag) {
        w->print_integer("tone_mapping_param_num", p.tone_mapping_param_num);
        const int sets = bounded(p.tone_mapping_param_num, p.tm_params);
        // The sets follow each other without a section around them; each begins with its
        // targeted_system_display_maximum_luminance key.
        for (int i = 0; i < sets; i++)
            print_vivid_tone_mapping(w, p.tm_params[i]);
    }
    w->print_integer("color_saturation_mapping_flag", p.color_saturation_mapping_flag);
    if (p.color_saturation_mapping_flag) {
        w->print_integer("color_saturation_num", p.color_saturation_num);
        const int gains = bounded(p.color_saturation_num, p.color_saturation_gain);
        for (int i = 0; i < gains; i++)
            q(w, "color_saturation_gain", p.color_saturation_gain[i]);
    }
}

}  // namespace

// Primaries and luminance have separate presence flags, so either group can appear alone, and with
// both off nothing is printed.
void print_sd_mastering_display(const SideDataPayload& p) {
    const auto* m = reinterpret_cast<const AVMasteringDisplayMetadata*>(p.data);
    Writer* w = p.w;
    if (m->has_primaries) {
        // The first index picks the primary in the order red, green, blue and the second picks x
        // or y.
        q(w, "red_x", m->display_primaries[0][0]);
        q(w, "red_y", m->display_primaries[0][1]);
        q(w, "green_x", m->display_primaries[1][0]);
        q(w, "green_y", m->display_primaries[1][1]);
        q(w, "blue_x", m->display_primaries[2][0]);
        q(w, "blue_y", m->display_primaries[2][1]);
        q(w, "white_point_x", m->white_point[0]);
        q(w, "white_point_y", m->white_point[1]);
    }
    if (m->has_luminance) {
        q(w, "min_luminance", m->min_luminance);
        q(w, "max_luminance", m->max_luminance);
    }
}

// Both values are printed unconditionally; a 0 is shown as 0 and not left out.
void print_sd_content_light(const SideDataPayload& p) {
    const auto* c = reinterpret_cast<const AVContentLightMetadata*>(p.data);
    p.w->print_integer("max_content", c->MaxCLL);
    p.w->print_integer("max_average", c->MaxFALL);
}

// Follows the order of the bitstream syntax: geometry of the extra windows, target display data,
// levels per window, mastering display data, then mapping per window. Merging the window loops
// would change the order of the repeated keys.
void print_sd_hdr10_plus(const SideDataPayload& p) {
    const auto* m = reinterpret_cast<const AVDynamicHDRPlus*>(p.data);
    Writer* w = p.w;
    w->print_integer("application version", m->application_version);
    w->print_integer("num_windows", m->num_windows);
    // One limited count serves all three window loops, so they agree on how many windows exist.
    const int windows = bounded(m->num_windows, m->params);
    // Starts at 1, so a single window prints no geometry, and 3 windows print it for windows 1 and
    // 2.
    for (int i = 1; i < windows; i++)
        print_hdr_plus_window_geometry(w, m->params[i]);
    q(w, "targeted_system_display_maximum_luminance", m->targeted_system_display_maximum_luminance);
    // Without the flag even the row and column counts are left out.
    if (m->targeted_system_display_actual_peak_luminance_flag)
        print_peak_luminance(w, "num_rows_targeted_system_display_actual_peak_luminance",
                             "num_cols_targeted_system_display_actual_peak_luminance",
                             "targeted_system_display_actual_peak_luminance",
                             m->num_rows_targeted_system_display_actual_peak_luminance,
                             m->num_cols_targeted_system_display_actual_peak_luminance,
                             m->targeted_system_display_actual_peak_luminance);
    for (int i = 0; i < windows; i++)
        print_hdr_plus_window_levels(w, m->params[i]);
    if (m->mastering_display_actual_peak_luminance_flag)
        print_peak_luminance(w, "num_rows_mastering_display_actual_peak_luminance",
                             "num_cols_mastering_display_actual_peak_luminance",
                             "mastering_display_actual_peak_luminance",
                             m->num_rows_mastering_display_actual_peak_luminance,
                             m->num_cols_mastering_display_actual_peak_luminance,
                             m->mastering_display_actual_peak_luminance);
    for (int i = 0; i < windows; i++)
        print_hdr_plus_window_mapping(w, m->params[i]);
}

// Two passes over the windows: the maxrgb statistics of all windows come first, then the mapping
// of each, so the mapping keys of window 0 follow the statistics of the last window.
void print_sd_hdr_vivid(const SideDataPayload& p) {
    const auto* m = reinterpret_cast<const AVDynamicHDRVivid*>(p.data);
    Writer* w = p.w;
    w->print_integer("system_start_code", m->system_start_code);
    w->print_integer("num_windows", m->num_windows);
    const int windows = bounded(m->num_windows, m->params);
    for (int i = 0; i < windows; i++) {
        const AVHDRVividColorTransformParams& params = m->params[i];
        q(w, "minimum_maxrgb", params.minimum_maxrgb);
        q(w, "average_maxrgb", params.average_maxrgb);
        q(w, "variance_maxrgb", params.variance_maxrgb);
        q(w, "maximum_maxrgb", params.maximum_maxrgb);
    }
    for (int i = 0; i < windows; i++)
        print_vivid_window_mapping(w, m->params[i]);
}

// Illuminance and the chromaticity of the ambient light, as exact fractions.
void print_sd_ambient_viewing(const SideDataPayload& p) {
    const auto* a = reinterpret_cast<const AVAmbientViewingEnvironment*>(p.data);
    q(p.w, "ambient_illuminance", a->ambient_illuminance);
    q(p.w, "ambient_light_x", a->ambient_light_x);
    q(p.w, "ambient_light_y", a->ambient_light_y);
}

}  // namespace zv
