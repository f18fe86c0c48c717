// One side-data element of a packet, of a stream's coded parameters or of a
// decoded frame. Every element names its type first; the keys decoded from
// the payload follow by type. The tables below say, per type, how large the
// payload must be before its structure is read: a payload that is too small
// (a damaged file, a foreign muxer) prints only its type name instead of
// reading past its end.
#include "zvtools/vesklar/show/vesklar_show_sidedata.h"

extern "C" {
#include <libavcodec/defs.h>
#include <libavutil/ambient_viewing_environment.h>
#include <libavutil/dovi_meta.h>
#include <libavutil/film_grain_params.h>
#include <libavutil/hdr_dynamic_metadata.h>
#include <libavutil/hdr_dynamic_vivid_metadata.h>
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/spherical.h>
#include <libavutil/stereo3d.h>
}

namespace zv {

namespace {

// Nine 32-bit values, 36 bytes. print_sd_display_matrix copies exactly that many bytes out of the
// payload, so a smaller minimum here would let it read past the end.
constexpr size_t kDisplayMatrixSize = 9 * sizeof(int32_t);

// Ties a packet side-data type to its size check and printer. Frame types belong to a different
// enumeration with its own numbering, hence the separate row type and table for frames.
struct PacketSideDataRow {
    AVPacketSideDataType type;
    SideDataRule rule;
};

// A type without a row prints only its name, so supporting a new one takes a printer and a row
// here. Library structures use "at least" because a newer library may append fields: a larger
// payload still passes. An exact rule is stricter, so skip samples of 11 bytes are rejected just
// like 9.
const PacketSideDataRow packet_side_data_rows[] = {
    {AV_PKT_DATA_DISPLAYMATRIX, {SD_SIZE_AT_LEAST, kDisplayMatrixSize, print_sd_display_matrix}},
    {AV_PKT_DATA_STEREO3D, {SD_SIZE_AT_LEAST, sizeof(AVStereo3D), print_sd_stereo3d}},
    {AV_PKT_DATA_AUDIO_SERVICE_TYPE, {SD_SIZE_AT_LEAST, sizeof(int32_t), print_sd_audio_service_type}},
    {AV_PKT_DATA_CPB_PROPERTIES, {SD_SIZE_AT_LEAST, sizeof(AVCPBProperties), print_sd_cpb_properties}},
    {AV_PKT_DATA_SKIP_SAMPLES, {SD_SIZE_EXACTLY, 10, print_sd_skip_samples}},
    {AV_PKT_DATA_WEBVTT_IDENTIFIER, {SD_SIZE_ANY, 0, print_sd_webvtt}},
    {AV_PKT_DATA_WEBVTT_SETTINGS, {SD_SIZE_ANY, 0, print_sd_webvtt}},
    {AV_PKT_DATA_MPEGTS_STREAM_ID, {SD_SIZE_AT_LEAST, 1, print_sd_mpegts_stream_id}},
    {AV_PKT_DATA_MASTERING_DISPLAY_METADATA,
     {SD_SIZE_AT_LEAST, sizeof(AVMasteringDisplayMetadata), print_sd_mastering_display}},
    {AV_PKT_DATA_SPHERICAL, {SD_SIZE_AT_LEAST, sizeof(AVSphericalMapping), print_sd_spherical}},
    {AV_PKT_DATA_CONTENT_LIGHT_LEVEL, {SD_SIZE_AT_LEAST, sizeof(AVContentLightMetadata), print_sd_content_light}},
    {AV_PKT_DATA_AFD, {SD_SIZE_AT_LEAST, 1, print_sd_afd}},
    {AV_PKT_DATA_DOVI_CONF, {SD_SIZE_AT_LEAST, sizeof(AVDOVIDecoderConfigurationRecord), print_sd_dovi_conf}},
    {AV_PKT_DATA_DYNAMIC_HDR10_PLUS, {SD_SIZE_AT_LEAST, sizeof(AVDynamicHDRPlus), print_sd_hdr10_plus}},
    {AV_PKT_DATA_AMBIENT_VIEWING_ENVIRONMENT,
     {SD_SIZE_AT_LEAST, sizeof(AVAmbientViewingEnvironment), print_sd_ambient_viewing}},
    {AV_PKT_DATA_FRAME_CROPPING, {SD_SIZE_AT_LEAST, 4 * sizeof(uint32_t), print_sd_frame_cropping}},
};

struct FrameSideDataRow {
    AVFrameSideDataType type;
    SideDataRule rule;
};

// Kinds that exist for packets and frames alike, such as the display matrix, share one printer and
// must keep the same minimum size in both tables. For Dolby Vision metadata the size here covers
// only the leading structure; its printer checks the offsets to the rest itself.
const FrameSideDataRow frame_side_data_rows[] = {
    {AV_FRAME_DATA_DISPLAYMATRIX, {SD_SIZE_AT_LEAST, kDisplayMatrixSize, print_sd_display_matrix}},
    {AV_FRAME_DATA_AFD, {SD_SIZE_AT_LEAST, 1, print_sd_afd}},
    {AV_FRAME_DATA_MASTERING_DISPLAY_METADATA,
     {SD_SIZE_AT_LEAST, sizeof(AVMasteringDisplayMetadata), print_sd_mastering_display}},
    {AV_FRAME_DATA_GOP_TIMECODE, {SD_SIZE_AT_LEAST, sizeof(int64_t), print_sd_gop_timecode}},
    {AV_FRAME_DATA_CONTENT_LIGHT_LEVEL, {SD_SIZE_AT_LEAST, sizeof(AVContentLightMetadata), print_sd_content_light}},
    {AV_FRAME_DATA_ICC_PROFILE, {SD_SIZE_ANY, 0, print_sd_icc_profile}},
    {AV_FRAME_DATA_S12M_TIMECODE, {SD_SIZE_EXACTLY, 4 * sizeof(uint32_t), print_sd_s12m_timecode}},
    {AV_FRAME_DATA_DYNAMIC_HDR_PLUS, {SD_SIZE_AT_LEAST, sizeof(AVDynamicHDRPlus), print_sd_hdr10_plus}},
    {AV_FRAME_DATA_FILM_GRAIN_PARAMS, {SD_SIZE_AT_LEAST, sizeof(AVFilmGrainParams), print_sd_film_grain}},
    {AV_FRAME_DATA_DOVI_METADATA, {SD_SIZE_AT_LEAST, sizeof(AVDOVIMetadata), print_sd_dovi_metadata}},
    {AV_FRAME_DATA_DYNAMIC_HDR_VIVID, {SD_SIZE_AT_LEAST, sizeof(AVDynamicHDRVivid), print_sd_hdr_vivid}},
    {AV_FRAME_DATA_AMBIENT_VIEWING_ENVIRONMENT,
     {SD_SIZE_AT_LEAST, sizeof(AVAmbientViewingEnvironment), print_sd_ambient_viewing}},
    {AV_FRAME_DATA_VIEW_ID, {SD_SIZE_AT_LEAST, sizeof(int), print_sd_view_id}},
};

// Linear search in which the first matching row wins. The pointer refers to the static table, so
// it stays valid and is not freed; null means that the type has no printer.
const SideDataRule* packet_rule(AVPacketSideDataType type) {
    for (const PacketSideDataRow& row : packet_side_data_rows)
        if (row.type == type)
            return &row.rule;
    return nullptr;
}

const SideDataRule* frame_rule(AVFrameSideDataType type) {
    for (const FrameSideDataRow& row : frame_side_data_rows)
        if (row.type == type)
            return &row.rule;
    return nullptr;
}

// An empty payload may come without a buffer; only the types that accept
// any size then print (an ICC profile of size 0, an empty WebVTT text).
void print_payload(const SideDataRule* rule, const SideDataPayload& p) {
    // The rule is tested for null before it is dereferenced. A null buffer with a nonzero size is
    // refused whatever the rule. With a null buffer and size 0, a minimum of 1 fails (0 >= 1 is
    // false), while SD_SIZE_ANY passes, so its printers must cope with null data.
    if (rule && (p.data || !p.size) && side_data_size_ok(*rule, p.size))
        rule->print(p);
}

}  // namespace

// The section opened here is still open on return, so closing it is left to the caller;
// print_frame_side_data closes its own. par may be null, and printers that use it need a fallback.
void print_packet_side_data(Writer* w, const AVCodecParameters* par, const AVPacketSideData* sd, int section_id) {
    w->begin_section(sd, section_id);
    const char* name = av_packet_side_data_name(sd->type);
    // The library returns null for a type it has no name for, and that must not reach
    // print_string.
    w->print_string("side_data_type", name ? name : "unknown", 0);
    // The stream and the metadata dictionary are supplied only on the frame path, so a printer
    // listed in both tables cannot rely on them.
    const SideDataPayload payload{w, sd->data, sd->size, par, nullptr, nullptr};
    print_payload(packet_rule(sd->type), payload);
}

// Opens one list section and, inside it, one section per element, in the order the frame stores
// them. The list is written even when the frame has no side data.
void print_frame_side_data(Writer* w, const AVFrame* frame, const AVStream* st) {
    w->begin_section(nullptr, SECTION_ID_FRAME_SIDE_DATA_LIST);
    for (int i = 0; i < frame->nb_side_data; i++) {
        const AVFrameSideData* sd = frame->side_data[i];
        w->begin_section(sd, SECTION_ID_FRAME_SIDE_DATA);
        const char* name = av_frame_side_data_name(sd->type);
        w->print_string("side_data_type", name ? name : "unknown", 0);
        // A null stream is accepted: the codec parameters then become null too instead of being
        // read through it.
        const SideDataPayload payload{w, sd->data, sd->size, st ? st->codecpar : nullptr, st, sd->metadata};
        print_payload(frame_rule(sd->type), payload);
        // Closed whether or not the payload was printed, so a rejected or unlisted element still
        // forms a complete entry holding just its type.
        w->end_section();
    }
    w->end_section();
}

}  // namespace zv
