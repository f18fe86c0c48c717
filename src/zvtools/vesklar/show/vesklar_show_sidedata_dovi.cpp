// Dolby Vision: the decoder configuration record of a stream and the RPU
// metadata of a frame (header, reshaping curves, colour metadata).
//
// The metadata is a header of offsets into its own payload; each part is
// read only when it lies wholly inside the payload. Counts inside the
// curves are bounded by the arrays they index.
#include <algorithm>

extern "C" {
#include <libavutil/dovi_meta.h>
}

#include "zvtools/vesklar/show/vesklar_show_sidedata.h"

namespace zv {

namespace {

// Prints two kinds of Dolby Vision side data as key/value pairs on the payload's Writer. The
// stream record is one flat structure printed key by key. The frame metadata goes through
// dovi_part, which resolves the three offsets, and then through header, mapping and colour
// printing in that order. The mapping step opens nested sections: a component list, a component
// per curve, and a piece list inside each component. Since sections nest by call order, a
// begin_section without its end_section would misplace whatever is printed next.
const char* compression_name(int compression) {
    static const char* const names[] = {"none", "limited", "reserved", "extended"};
    // The literal 4 has to stay equal to the number of names above; a value outside 0 to 3 is
    // answered before the array is indexed.
    return compression >= 0 && compression < 4 ? names[compression] : "unknown";
}

// Takes the number rather than the enumeration, so a value the library does not list ends in the
// default case. print_mapping prints the raw number beside this name, which keeps such a value
// visible.
const char* nlq_method_name(int method) {
    switch (method) {
    case AV_DOVI_NLQ_NONE: return "none";
    case AV_DOVI_NLQ_LINEAR_DZ: return "linear_dz";
    default: return "unknown";
    }
}

// The part at offset when it fits wholly inside the payload, else null.
template <class Part>
const Part* dovi_part(const SideDataPayload& p, size_t offset) {
    // The first test keeps the subtraction from wrapping: with size 100 and offset 120, size_t
    // arithmetic would give a huge remainder and let the part through. An offset equal to the size
    // passes the first test but fails the second, since 0 bytes remain.
    if (offset > p.size || p.size - offset < sizeof(Part))
        return nullptr;
    // The result points into the payload and owns nothing, so it is valid only as long as p.data
    // is.
    return reinterpret_cast<const Part*>(p.data + offset);
}

// Opens no section of its own: the keys land in whichever section the caller has open, ahead of
// the mapping and colour keys.
void print_header(Writer* w, const AVDOVIRpuDataHeader& h) {
    w->print_integer("rpu_type", h.rpu_type);
    w->print_integer("rpu_format", h.rpu_format);
    w->print_integer("vdr_rpu_profile", h.vdr_rpu_profile);
    w->print_integer("vdr_rpu_level", h.vdr_rpu_level);
    w->print_integer("chroma_resampling_explicit_filter_flag", h.chroma_resampling_explicit_filter_flag);
    w->print_integer("coef_data_type", h.coef_data_type);
    w->print_integer("coef_log2_denom", h.coef_log2_denom);
    w->print_integer("vdr_rpu_normalized_idc", h.vdr_rpu_normalized_idc);
    w->print_integer("bl_video_full_range_flag", h.bl_video_full_range_flag);
    w->print_integer("bl_bit_depth", h.bl_bit_depth);
    w->print_integer("el_bit_depth", h.el_bit_depth);
    w->print_integer("vdr_bit_depth", h.vdr_bit_depth);
    w->print_integer("spatial_resampling_filter_flag", h.spatial_resampling_filter_flag);
    w->print_integer("el_spatial_resampling_filter_flag", h.el_spatial_resampling_filter_flag);
    w->print_integer("disable_residual_flag", h.disable_residual_flag);
}

// This text is handed to begin_section as the type name of a piece, while the shorter
// mapping_idc_name values are printed as a key inside it.
const char* piece_type_name(int method) {
    switch (method) {
    case AV_DOVI_MAPPING_POLYNOMIAL: return "Polynomial mapping";
    case AV_DOVI_MAPPING_MMR: return "MMR mapping";
    default: return "Unknown mapping";
    }
}

// Prints piece i of a curve, choosing the coefficient layout by that piece's own mapping_idc, so
// one curve may mix both kinds. The caller keeps i below AV_DOVI_MAX_PIECES; it is not checked
// again here.
void print_piece(Writer* w, const AVDOVIReshapingCurve& curve, int i) {
    const int method = enum_value(curve.mapping_idc[i]);
    w->begin_section(piece_type_name(method), SECTION_ID_FRAME_SIDE_DATA_PIECE);
    w->print_integer("mapping_idc", method);
    if (method == AV_DOVI_MAPPING_POLYNOMIAL) {
        w->print_string("mapping_idc_name", "polynomial", 0);
        w->print_integer("poly_order", curve.poly_order[i]);
        long long coef[3];
        // A polynomial of order k has k + 1 coefficients: order 1 gives 2 and order 2 gives 3. A
        // larger order is cut to the 3 that coef can hold, while poly_order above is printed as
        // stored.
        const int n = std::min<int>(curve.poly_order[i] + 1, 3);
        std::copy(curve.poly_coef[i], curve.poly_coef[i] + n, coef);
        w->print_string("poly_coef", list_lli(coef, n).c_str(), 0);
    } else if (method == AV_DOVI_MAPPING_MMR) {
        w->print_string("mapping_idc_name", "mmr", 0);
        w->print_integer("mmr_order", curve.mmr_order[i]);
        w->print_integer("mmr_constant", curve.mmr_constant[i]);
        long long coef[3 * 7];
        // Both the source rows and the local buffer have room for 3 orders, so the count is capped
        // before the copy; an order of 0 yields an empty list.
        const int orders = std::min<int>(curve.mmr_order[i], 3);
        // Flattens the rows of 7 one after another, order j starting at j * 7. With mmr_order 2
        // the string holds 14 values, indices 0 to 6 from the first order and 7 to 13 from the
        // second.
        for (int j = 0; j < orders; j++)
            std::copy(curve.mmr_coef[i][j], curve.mmr_coef[i][j] + 7, coef + j * 7);
        w->print_string("mmr_coef", list_lli(coef, orders * 7).c_str(), 0);
    } else {
        w->print_string("mapping_idc_name", "unknown", 0);
    }
    w->end_section();
}

// Prints curve c with its pivots, its pieces and, when an NLQ method is set, the parameters of the
// same component. c indexes both m.curves and m.nlq.
void print_component(Writer* w, const AVDOVIDataMapping& m, int c) {
    const AVDOVIReshapingCurve& curve = m.curves[c];
    w->begin_section("Reshaping curve", SECTION_ID_FRAME_SIDE_DATA_COMPONENT);
    // There is one more pivot than there are pieces, hence the + 1 in both the limit and the
    // buffer below.
    const int pivots = std::min<int>(curve.num_pivots, AV_DOVI_MAX_PIECES + 1);
    unsigned pivot_values[AV_DOVI_MAX_PIECES + 1];
    std::copy(curve.pivots, curve.pivots + pivots, pivot_values);
    w->print_string("pivots", list_unsigned(pivot_values, pivots).c_str(), 0);
    w->begin_section(nullptr, SECTION_ID_FRAME_SIDE_DATA_PIECE_LIST);
    // Pieces lie between neighbouring pivots: 3 pivots give pieces 0 and 1. With 0 or 1 pivots the
    // loop does not run and the piece list stays empty.
    for (int i = 0; i < pivots - 1; i++)
        print_piece(w, curve, i);
    w->end_section();
    // The method is stored once for the whole mapping, while its parameters are stored per
    // component. These keys follow the closed piece list and so belong to the component section.
    const int nlq_method = enum_value(m.nlq_method_idc);
    if (nlq_method != AV_DOVI_NLQ_NONE) {
        const AVDOVINLQParams& nlq = m.nlq[c];
        w->print_integer("nlq_offset", nlq.nlq_offset);
        w->print_integer("vdr_in_max", static_cast<int64_t>(nlq.vdr_in_max));
        // The deadzone pair is printed for the linear method only; an unlisted method still shows
        // the offset and maximum.
        if (nlq_method == AV_DOVI_NLQ_LINEAR_DZ) {
            w->print_integer("linear_deadzone_slope", static_cast<int64_t>(nlq.linear_deadzone_slope));
            w->print_integer("linear_deadzone_threshold", static_cast<int64_t>(nlq.linear_deadzone_threshold));
        }
    }
    w->end_section();
}

void print_mapping(Writer* w, const AVDOVIDataMapping& m) {
    w->print_integer("vdr_rpu_id", m.vdr_rpu_id);
    w->print_integer("mapping_color_space", m.mapping_color_space);
    w->print_integer("mapping_chroma_format_idc", m.mapping_chroma_format_idc);
    w->print_integer("nlq_method_idc", enum_value(m.nlq_method_idc));
    w->print_string("nlq_method_idc_name", nlq_method_name(enum_value(m.nlq_method_idc)), 0);
    w->print_integer("num_x_partitions", m.num_x_partitions);
    w->print_integer("num_y_partitions", m.num_y_partitions);
    w->begin_section(nullptr, SECTION_ID_FRAME_SIDE_DATA_COMPONENT_LIST);
    // The component count is fixed at 3, so no count from the payload is involved here.
    for (int c = 0; c < 3; c++)
        print_component(w, m, c);
    w->end_section();
}

// Matrices are printed as flat lists, 9 values for a matrix and 3 for the offset, with lengths
// fixed by the structure and not read from the payload.
void print_color(Writer* w, const AVDOVIColorMetadata& color) {
    w->print_integer("dm_metadata_id", color.dm_metadata_id);
    w->print_integer("scene_refresh_flag", color.scene_refresh_flag);
    w->print_string("ycc_to_rgb_matrix", list_rational(color.ycc_to_rgb_matrix, 9).c_str(), 0);
    w->print_string("ycc_to_rgb_offset", list_rational(color.ycc_to_rgb_offset, 3).c_str(), 0);
    w->print_string("rgb_to_lms_matrix", list_rational(color.rgb_to_lms_matrix, 9).c_str(), 0);
    w->print_integer("signal_eotf", color.signal_eotf);
    w->print_integer("signal_eotf_param0", color.signal_eotf_param0);
    w->print_integer("signal_eotf_param1", color.signal_eotf_param1);
    w->print_integer("signal_eotf_param2", color.signal_eotf_param2);
    w->print_integer("signal_bit_depth", color.signal_bit_depth);
    w->print_integer("signal_color_space", color.signal_color_space);
    w->print_integer("signal_chroma_format", color.signal_chroma_format);
    w->print_integer("signal_full_range_flag", color.signal_full_range_flag);
    w->print_integer("source_min_pq", color.source_min_pq);
    w->print_integer("source_max_pq", color.source_max_pq);
    w->print_integer("source_diagonal", color.source_diagonal);
}

}  // namespace

// Reads the payload directly as the record, so the caller must supply one that holds the whole
// structure.
void print_sd_dovi_conf(const SideDataPayload& p) {
    const auto* c = reinterpret_cast<const AVDOVIDecoderConfigurationRecord*>(p.data);
    Writer* w = p.w;
    w->print_integer("dv_version_major", c->dv_version_major);
    w->print_integer("dv_version_minor", c->dv_version_minor);
    w->print_integer("dv_profile", c->dv_profile);
    w->print_integer("dv_level", c->dv_level);
    w->print_integer("rpu_present_flag", c->rpu_present_flag);
    w->print_integer("el_present_flag", c->el_present_flag);
    w->print_integer("bl_present_flag", c->bl_present_flag);
    w->print_integer("dv_bl_signal_compatibility_id", c->dv_bl_signal_compatibility_id);
    w->print_string("dv_md_compression", compression_name(c->dv_md_compression), 0);
}

// The offsets are read from the start of the payload, which must therefore hold a complete
// AVDOVIMetadata before this is called.
void print_sd_dovi_metadata(const SideDataPayload& p) {
    const auto* meta = reinterpret_cast<const AVDOVIMetadata*>(p.data);
    // Resolve the three parts before the first key is written; output already sent to the writer
    // could not be taken back if a later part failed to fit.
    const auto* header = dovi_part<AVDOVIRpuDataHeader>(p, meta->header_offset);
    const auto* mapping = dovi_part<AVDOVIDataMapping>(p, meta->mapping_offset);
    const auto* color = dovi_part<AVDOVIColorMetadata>(p, meta->color_offset);
    // All three parts or nothing: a half-printed RPU would look like a
    // different, valid one.
    if (!header || !mapping || !color)
        return;
    print_header(p.w, *header);
    print_mapping(p.w, *mapping);
    print_color(p.w, *color);
}

}  // namespace zv
