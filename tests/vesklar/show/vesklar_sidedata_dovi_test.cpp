// Dolby Vision side data: the configuration record of a stream and the RPU
// metadata of a frame, with its component and piece sections.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/dovi_meta.h>
}

#include "vesklar_sidedata_test_util.h"

namespace {

using namespace zv;
using sdtest::TestStream;

// Allocates a record with the library, fills it, copies it into a new side data entry on the
// stream's codec parameters and prints the stream. Only compression varies between callers; it
// lands in an 8-bit field, so 255 is the largest value that survives unchanged.
std::string dovi_conf_stream(const std::string& writer, int compression) {
    const TestStream s;
    size_t size = 0;
    AVDOVIDecoderConfigurationRecord* c = av_dovi_alloc(&size);
    c->dv_version_major = 1;
    c->dv_version_minor = 0;
    c->dv_profile = 8;
    c->dv_level = 6;
    c->rpu_present_flag = 1;
    c->el_present_flag = 0;
    c->bl_present_flag = 1;
    c->dv_bl_signal_compatibility_id = 1;
    c->dv_md_compression = compression;
    AVPacketSideData* sd = av_packet_side_data_new(&s.par()->coded_side_data, &s.par()->nb_coded_side_data,
                                                   AV_PKT_DATA_DOVI_CONF, size, 0);
    // The side data entry has its own buffer of size bytes, so the record is copied whole and the
    // temporary one still has to be freed here.
    memcpy(sd->data, c, size);
    av_free(c);
    return sdtest::print_stream(writer, s.par());
}

// 4 is the first value past the named ones and 255 the largest the field holds. The newlines
// around the searched text force a whole line to match, so a longer name that merely starts the
// same way would fail.
TEST(VesklarSideDataDovi, CompressionNames) {
    const struct {
        int value;
        const char* name;
    } cases[] = {{0, "none"}, {1, "limited"}, {2, "reserved"}, {3, "extended"}, {4, "unknown"}, {255, "unknown"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const std::string out = dovi_conf_stream("default", c.value);
        EXPECT_NE(out.find(std::string("\ndv_md_compression=") + c.name + "\n"), std::string::npos) << out;
    }
}

// Component 0: a polynomial and an MMR piece; component 1: one piece of an
// unknown method; component 2: one second-order polynomial piece.
void fill_mapping(AVDOVIDataMapping* m, int nlq) {
    m->vdr_rpu_id = 0;
    m->mapping_color_space = 0;
    m->mapping_chroma_format_idc = 0;
    AVDOVIReshapingCurve& y = m->curves[0];
    // Pivots delimit pieces, so n pivots make n - 1 pieces: 0, 512 and 1023 give piece 0 from 0 to
    // 512 and piece 1 from 512 to 1023. The per-piece arrays below are indexed by that piece
    // number.
    y.num_pivots = 3;
    y.pivots[0] = 0;
    y.pivots[1] = 512;
    y.pivots[2] = 1023;
    y.mapping_idc[0] = AV_DOVI_MAPPING_POLYNOMIAL;
    // A polynomial of order n has n + 1 coefficients, so order 1 uses two. 8388608 is 2^23, which
    // is 1.0 under the coef_log2_denom of 23 that dovi_frame sets.
    y.poly_order[0] = 1;
    y.poly_coef[0][0] = -7;
    y.poly_coef[0][1] = 8388608;
    y.mapping_idc[1] = AV_DOVI_MAPPING_MMR;
    // Order 2 means two rows of seven coefficients, 100 to 106 and 200 to 206, so a wrong row or
    // column shows in the printed numbers.
    y.mmr_order[1] = 2;
    y.mmr_constant[1] = 42;
    for (int j = 0; j < 2; j++)
        for (int k = 0; k < 7; k++)
            y.mmr_coef[1][j][k] = (j + 1) * 100 + k;
    AVDOVIReshapingCurve& cb = m->curves[1];
    // pivots[0] is not set: the library hands out the metadata zeroed, so this curve runs from 0
    // to 1023.
    cb.num_pivots = 2;
    cb.pivots[1] = 1023;
    // 5 is neither of the mapping methods used for the other pieces, which makes this the piece
    // with an unknown method.
    sdtest::set_raw(cb.mapping_idc[0], 5);
    AVDOVIReshapingCurve& cr = m->curves[2];
    cr.num_pivots = 2;
    cr.pivots[0] = 16;
    cr.pivots[1] = 940;
    cr.mapping_idc[0] = AV_DOVI_MAPPING_POLYNOMIAL;
    cr.poly_order[0] = 2;
    cr.poly_coef[0][0] = 1;
    cr.poly_coef[0][1] = 2;
    cr.poly_coef[0][2] = 3;
    // nlq arrives as a plain int because the golden cases also pass 3, a value without a name in
    // the enumeration.
    sdtest::set_raw(m->nlq_method_idc, nlq);
    m->num_x_partitions = 1;
    m->num_y_partitions = 1;
    // These parameters are filled whatever the method is, so in the cases without a known method
    // their absence from the output comes from nlq_method_idc and not from empty data. The
    // component number is added to each value, for example offsets 64, 65 and 66.
    for (int c = 0; c < 3; c++) {
        m->nlq[c].nlq_offset = 64 + c;
        m->nlq[c].vdr_in_max = 1000000 + c;
        m->nlq[c].linear_deadzone_slope = 2000 + c;
        m->nlq[c].linear_deadzone_threshold = 3000 + c;
    }
}

void fill_color(AVDOVIColorMetadata* c) {
    c->dm_metadata_id = 0;
    c->scene_refresh_flag = 1;
    // Each matrix entry gets its own numerator, 0 to 8000 in the first matrix and 1 to 801 in the
    // second, so a transposed or swapped matrix changes the golden text.
    for (int i = 0; i < 9; i++) {
        c->ycc_to_rgb_matrix[i] = AVRational{i * 1000, 8192};
        c->rgb_to_lms_matrix[i] = AVRational{i * 100 + 1, 16384};
    }
    for (int i = 0; i < 3; i++)
        c->ycc_to_rgb_offset[i] = AVRational{i << 20, 1 << 28};
    c->signal_eotf = 65535;
    c->signal_eotf_param0 = 1;
    c->signal_eotf_param1 = 2;
    c->signal_eotf_param2 = 3;
    c->signal_bit_depth = 12;
    c->signal_color_space = 0;
    c->signal_chroma_format = 0;
    c->signal_full_range_flag = 1;
    c->source_min_pq = 62;
    c->source_max_pq = 3696;
    c->source_diagonal = 42;
}

// A frame carrying RPU metadata; with keep, only the first keep bytes of
// the payload.
FramePtr dovi_frame(int nlq, size_t keep = 0) {
    // The header, mapping and colour parts live in one allocation and are found through offsets
    // stored at its start. size covers the whole block, which is why a single copy further down
    // moves everything.
    size_t size = 0;
    AVDOVIMetadata* meta = av_dovi_metadata_alloc(&size);
    AVDOVIRpuDataHeader* h = av_dovi_get_header(meta);
    h->rpu_type = 2;
    h->rpu_format = 18;
    h->vdr_rpu_profile = 1;
    h->vdr_rpu_level = 0;
    h->chroma_resampling_explicit_filter_flag = 0;
    h->coef_data_type = 0;
    h->coef_log2_denom = 23;
    h->vdr_rpu_normalized_idc = 1;
    h->bl_video_full_range_flag = 0;
    h->bl_bit_depth = 10;
    h->el_bit_depth = 10;
    h->vdr_bit_depth = 12;
    h->spatial_resampling_filter_flag = 0;
    h->el_spatial_resampling_filter_flag = 0;
    h->disable_residual_flag = 1;
    fill_mapping(av_dovi_get_mapping(meta), nlq);
    fill_color(av_dovi_get_color(meta));
    FramePtr frame(av_frame_alloc());
    // A keep of zero stands for the whole payload. The minimum stops the copy below from reading
    // past the end of meta when keep is larger than the block.
    if (keep)
        size = std::min(size, keep);
    AVFrameSideData* sd = av_frame_new_side_data(frame.get(), AV_FRAME_DATA_DOVI_METADATA, size);
    memcpy(sd->data, meta, size);
    av_free(meta);
    return frame;
}

std::string dovi_metadata(const std::string& writer, int nlq) {
    const TestStream s;
    // The frame is a temporary that lives until the end of this full expression, so the raw
    // pointer stays valid while print_frame runs.
    return sdtest::print_frame(writer, dovi_frame(nlq).get(), s.st);
}

const sdtest::GoldenCase kCases[] = {
    {"dovi_conf_stream", "default", [](const std::string& w) { return dovi_conf_stream(w, 1); }},
    {"dovi_conf_stream", "json", [](const std::string& w) { return dovi_conf_stream(w, 1); }},
    {"dovi_metadata_linear_dz", "default", [](const std::string& w) { return dovi_metadata(w, AV_DOVI_NLQ_LINEAR_DZ); }},
    {"dovi_metadata_linear_dz", "json", [](const std::string& w) { return dovi_metadata(w, AV_DOVI_NLQ_LINEAR_DZ); }},
    {"dovi_metadata_linear_dz", "compact",
     [](const std::string& w) { return dovi_metadata(w, AV_DOVI_NLQ_LINEAR_DZ); }},
    {"dovi_metadata_linear_dz", "xml", [](const std::string& w) { return dovi_metadata(w, AV_DOVI_NLQ_LINEAR_DZ); }},
    {"dovi_metadata_no_nlq", "default", [](const std::string& w) { return dovi_metadata(w, AV_DOVI_NLQ_NONE); }},
    {"dovi_metadata_nlq_unknown", "default",
     [](const std::string& w) { return dovi_metadata(w, 3); }},
};

TEST(VesklarSideDataDovi, Golden) { sdtest::run_golden_cases(kCases, std::size(kCases)); }

// A payload cut inside one of its parts prints only the type, not the
// parts before the cut followed by bytes past the end.
TEST(VesklarSideDataDovi, TruncatedMetadataPrintsOnlyItsType) {
    // The block is allocated just to read its part offsets, which are runtime fields of the
    // structure. They must be taken before it is freed.
    size_t size = 0;
    AVDOVIMetadata* meta = av_dovi_metadata_alloc(&size);
    const size_t part_ends[] = {meta->header_offset + sizeof(AVDOVIRpuDataHeader),
                                meta->mapping_offset + sizeof(AVDOVIDataMapping),
                                meta->color_offset + sizeof(AVDOVIColorMetadata)};
    av_free(meta);
    const TestStream s;
    for (size_t end : part_ends) {
        SCOPED_TRACE(end);
        // One byte less than the end of a part leaves that part incomplete. The result is never
        // zero, which dovi_frame would take as a request for the full payload.
        const std::string out = sdtest::print_frame("default", dovi_frame(AV_DOVI_NLQ_NONE, end - 1).get(), s.st);
        EXPECT_EQ(sdtest::side_data_lines(out), "side_data_type=Dolby Vision Metadata\n") << out;
    }
}

// Pivot and order counts beyond the arrays they index print what the
// arrays hold, never memory after them: nine pivots, eight pieces, three
// polynomial and 3 x 7 MMR coefficients.
TEST(VesklarSideDataDovi, OversizedCountsStayInsideTheirArrays) {
    size_t size = 0;
    AVDOVIMetadata* meta = av_dovi_metadata_alloc(&size);
    AVDOVIDataMapping* m = av_dovi_get_mapping(meta);
    // The block starts zeroed and zero is AV_DOVI_NLQ_LINEAR_DZ, so without this line the check
    // for a missing nlq_offset at the end would not hold.
    sdtest::set_raw(m->nlq_method_idc, AV_DOVI_NLQ_NONE);
    for (AVDOVIReshapingCurve& curve : m->curves) {
        curve.num_pivots = 255;
        for (int i = 0; i < AV_DOVI_MAX_PIECES; i++) {
            // Even pieces are polynomial and odd ones MMR, which gives four of each per curve and
            // twelve of each over the three curves.
            curve.mapping_idc[i] = i % 2 ? AV_DOVI_MAPPING_MMR : AV_DOVI_MAPPING_POLYNOMIAL;
            curve.poly_order[i] = 255;
            curve.mmr_order[i] = 255;
        }
    }
    FramePtr frame(av_frame_alloc());
    AVFrameSideData* sd = av_frame_new_side_data(frame.get(), AV_FRAME_DATA_DOVI_METADATA, size);
    memcpy(sd->data, meta, size);
    av_free(meta);
    const TestStream s;
    const std::string out = sdtest::print_frame("default", frame.get(), s.st);
    auto lines_with = [&](const std::string& prefix) {
        size_t n = 0;
        // The search resumes one character on, not after the match, because a prefix ending in a
        // newline shares that newline with the start of the next line. Skipping the whole match
        // would miss every second one of adjacent equal lines.
        for (size_t pos = out.find("\n" + prefix); pos != std::string::npos; pos = out.find("\n" + prefix, pos + 1))
            n++;
        return n;
    };
    EXPECT_EQ(lines_with("pivots=0 0 0 0 0 0 0 0 0\n"), 3u) << out;
    EXPECT_EQ(lines_with("[PIECE]\n"), 3u * AV_DOVI_MAX_PIECES);
    EXPECT_EQ(lines_with("poly_coef=0 0 0\n"), 3u * AV_DOVI_MAX_PIECES / 2);
    std::string want_mmr = "mmr_coef=0";
    for (int i = 1; i < 21; i++)
        want_mmr += " 0";
    EXPECT_EQ(lines_with(want_mmr + "\n"), 3u * AV_DOVI_MAX_PIECES / 2);
    EXPECT_EQ(out.find("nlq_offset"), std::string::npos);
}

}  // namespace
