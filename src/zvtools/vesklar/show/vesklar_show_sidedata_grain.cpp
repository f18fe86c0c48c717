// Film grain synthesis parameters, AV1 and H.274 flavours. Components and
// pieces are opened without element data: they carry no type name.
//
// Point, coefficient and interval counts come from the bitstream; they are
// bounded by the arrays they index.
#include <algorithm>

extern "C" {
#include <libavutil/film_grain_params.h>
#include <libavutil/pixdesc.h>
}

#include "zvtools/vesklar/show/vesklar_show_sidedata.h"

namespace zv {

namespace {

// The library's name for a colour property stored in field, or "unknown";
// values past the last one listed are never converted to the enumeration.
template <class E, class NameFn>
const char* color_name(const E& field, E count, NameFn name_of) {
    // Work on the integer until the range is known; only a value from 0 to count - 1 is cast to E.
    const int v = enum_value(field);
    const char* name = v >= 0 && v < count ? name_of(static_cast<E>(v)) : nullptr;
    // Also covers a value inside the range for which the library returns no name, so callers can
    // print the result without a null test.
    return name ? name : "unknown";
}

// The list helpers return a temporary string; binding it by reference keeps it alive until
// print_string has used the character pointer.
void print_list(Writer* w, const char* key, const std::string& text) { w->print_string(key, text.c_str(), 0); }

// One column (value or scaling) of up to 14 (value, scaling) points.
std::string point_column(const uint8_t (*points)[2], int count, int column) {
    unsigned values[14];
    // A negative count becomes 0 and gives an empty list. The limit of 14 matches the luma table
    // and the local buffer, but points arrives as a bare pointer, so a caller with a shorter table
    // must bound the count itself.
    count = std::clamp(count, 0, 14);
    for (int i = 0; i < count; i++)
        values[i] = points[i][column];
    return list_unsigned(values, count);
}

// Widens the 8-bit coefficients to int for list_int. The 25 entries fit the largest request: 24
// for lag 3 plus the extra chroma coefficient.
std::string coefficients(const int8_t* coeffs, int count) {
    int values[25];
    count = std::clamp(count, 0, 25);
    std::copy(coeffs, coeffs + count, values);
    return list_int(values, count);
}

// Reads the aom member of the codec union, so it may be called only when the type is AV1. Scalar
// keys come first, followed by a component list that can hold luma and two chroma entries.
void print_aom(Writer* w, const AVFilmGrainParams& fgp) {
    const AVFilmGrainAOMParams& aom = fgp.codec.aom;
    w->print_integer("chroma_scaling_from_luma", aom.chroma_scaling_from_luma);
    w->print_integer("scaling_shift", aom.scaling_shift);
    w->print_integer("ar_coeff_lag", aom.ar_coeff_lag);
    w->print_integer("ar_coeff_shift", aom.ar_coeff_shift);
    w->print_integer("grain_scale_shift", aom.grain_scale_shift);
    w->print_integer("overlap_flag", aom.overlap_flag);
    w->print_integer("limit_output_range", aom.limit_output_range);

    // The lag is printed above as stored, but clamped here since it sizes the reads from the
    // coefficient arrays.
    const int lag = std::clamp(aom.ar_coeff_lag, 0, 3);
    // Number of earlier neighbours the autoregressive filter uses: lag 0 gives 0, lag 1 gives 4,
    // lag 2 gives 12 and lag 3 gives 2 * 3 * 4 = 24, the length of the luma array.
    const int luma_coeffs = 2 * lag * (lag + 1);
    const int y_points = std::min(aom.num_y_points, 14);
    w->begin_section(nullptr, SECTION_ID_FRAME_SIDE_DATA_COMPONENT_LIST);
    // Without luma points there is no luma component, so the first entry of the list may be a
    // chroma one; the bit_depth_luma and bit_depth_chroma keys tell them apart.
    if (aom.num_y_points) {
        w->begin_section(nullptr, SECTION_ID_FRAME_SIDE_DATA_COMPONENT);
        w->print_integer("bit_depth_luma", fgp.bit_depth_luma);
        print_list(w, "y_points_value", point_column(aom.y_points, y_points, 0));
        print_list(w, "y_points_scaling", point_column(aom.y_points, y_points, 1));
        print_list(w, "ar_coeffs_y", coefficients(aom.ar_coeffs_y, luma_coeffs));
        w->end_section();
    }
    for (int uv = 0; uv < 2; uv++) {
        // A chroma plane without points of its own still gets a component when its scaling is
        // taken from luma; its two point lists are then empty.
        if (!aom.num_uv_points[uv] && !aom.chroma_scaling_from_luma)
            continue;
        // The chroma tables have 10 rows, fewer than the 14 that point_column allows, so this
        // bound cannot be left to the helper.
        const int uv_points = std::min(aom.num_uv_points[uv], 10);
        w->begin_section(nullptr, SECTION_ID_FRAME_SIDE_DATA_COMPONENT);
        w->print_integer("bit_depth_chroma", fgp.bit_depth_chroma);
        print_list(w, "uv_points_value", point_column(aom.uv_points[uv], uv_points, 0));
        print_list(w, "uv_points_scaling", point_column(aom.uv_points[uv], uv_points, 1));
        // When luma has points, each chroma plane carries one more coefficient, for the luma
        // contribution. Lag 2 gives 12 + 1 = 13 values then, and 12 without luma points.
        print_list(w, "ar_coeffs_uv", coefficients(aom.ar_coeffs_uv[uv], luma_coeffs + !!aom.num_y_points));
        w->print_integer("uv_mult", aom.uv_mult[uv]);
        w->print_integer("uv_mult_luma", aom.uv_mult_luma[uv]);
        w->print_integer("uv_offset", aom.uv_offset[uv]);
        w->end_section();
    }
    w->end_section();
}

// Prints the intensity intervals of component c as pieces. The number of model values is one per
// component and applies to each of its intervals.
void print_h274_intervals(Writer* w, const AVFilmGrainH274Params& h274, int c) {
    const int intervals = std::min<int>(h274.num_intensity_intervals[c], 256);
    const int model_values = std::min<int>(h274.num_model_values[c], 6);
    w->begin_section(nullptr, SECTION_ID_FRAME_SIDE_DATA_PIECE_LIST);
    for (int i = 0; i < intervals; i++) {
        w->begin_section(nullptr, SECTION_ID_FRAME_SIDE_DATA_PIECE);
        w->print_integer("intensity_interval_lower_bound", h274.intensity_interval_lower_bound[c][i]);
        w->print_integer("intensity_interval_upper_bound", h274.intensity_interval_upper_bound[c][i]);
        int values[6];
        // The limit of 6 on model_values covers both the source row and this buffer; a count of 0
        // copies nothing and prints an empty list.
        std::copy(h274.comp_model_value[c][i], h274.comp_model_value[c][i] + model_values, values);
        print_list(w, "comp_model_value", list_int(values, model_values));
        w->end_section();
    }
    w->end_section();
}

// Counterpart of print_aom for the h274 member of the union, valid only for that type.
void print_h274(Writer* w, const AVFilmGrainParams& fgp) {
    const AVFilmGrainH274Params& h274 = fgp.codec.h274;
    w->print_integer("model_id", h274.model_id);
    w->print_integer("blending_mode_id", h274.blending_mode_id);
    w->print_integer("log2_scale_factor", h274.log2_scale_factor);
    w->begin_section(nullptr, SECTION_ID_FRAME_SIDE_DATA_COMPONENT_LIST);
    for (int c = 0; c < 3; c++) {
        // Absent components are skipped without a placeholder, so a position in the printed list
        // need not equal c.
        if (!h274.component_model_present[c])
            continue;
        w->begin_section(nullptr, SECTION_ID_FRAME_SIDE_DATA_COMPONENT);
        if (c == 0)
            w->print_integer("bit_depth_luma", fgp.bit_depth_luma);
        else
            w->print_integer("bit_depth_chroma", fgp.bit_depth_chroma);
        print_h274_intervals(w, h274, c);
        w->end_section();
    }
    w->end_section();
}

// Returns null for an unlisted type, unlike color_name, because the caller uses null as the signal
// to print nothing.
const char* grain_type_name(int type) {
    switch (type) {
    case AV_FILM_GRAIN_PARAMS_NONE: return "none";
    case AV_FILM_GRAIN_PARAMS_AV1: return "av1";
    case AV_FILM_GRAIN_PARAMS_H274: return "h274";
    default: return nullptr;
    }
}

}  // namespace

void print_sd_film_grain(const SideDataPayload& p) {
    const auto* fgp = reinterpret_cast<const AVFilmGrainParams*>(p.data);
    Writer* w = p.w;
    const int grain_type = enum_value(fgp->type);
    const char* type = grain_type_name(grain_type);
    // Leave before the first key: with an unlisted type it is not known which member of the union
    // is valid.
    if (!type)
        return;
    w->print_string("type", type, 0);
    // The seed is an unsigned 64-bit value; this format keeps one of 2^63 or more from appearing
    // negative.
    w->print_formatted_string("seed", 0, "%llu", static_cast<unsigned long long>(fgp->seed));
    w->print_integer("width", fgp->width);
    w->print_integer("height", fgp->height);
    w->print_integer("subsampling_x", fgp->subsampling_x);
    w->print_integer("subsampling_y", fgp->subsampling_y);
    w->print_string("color_range", color_name(fgp->color_range, AVCOL_RANGE_NB, av_color_range_name), 0);
    w->print_string("color_primaries", color_name(fgp->color_primaries, AVCOL_PRI_NB, av_color_primaries_name), 0);
    w->print_string("color_trc", color_name(fgp->color_trc, AVCOL_TRC_NB, av_color_transfer_name), 0);
    w->print_string("color_space", color_name(fgp->color_space, AVCOL_SPC_NB, av_color_space_name), 0);
    // Type "none" matches neither branch and ends with the common keys above.
    if (grain_type == AV_FILM_GRAIN_PARAMS_AV1)
        print_aom(w, *fgp);
    else if (grain_type == AV_FILM_GRAIN_PARAMS_H274)
        print_h274(w, *fgp);
}

}  // namespace zv
