// Per-type printers of side-data payloads, shared by the packet, stream
// and frame paths of vesklar_show_sidedata.cpp. Each printer gets a
// payload whose size has already been checked against its table row, so
// it may read the structure it expects. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "zvtools/vesklar/show/vesklar_show.h"

namespace zv {

// One payload to decode and what a few types need besides its bytes.
struct SideDataPayload {
    Writer* w;
    const uint8_t* data;
    size_t size;
    const AVCodecParameters* par;  // the stream's parameters; may be null
    const AVStream* st;            // frames only; may be null
    const AVDictionary* metadata;  // frame entries only; may be null
};

using SideDataPrinter = void (*)(const SideDataPayload& p);

// How a payload's size is checked before its printer reads it. A payload
// that fails the check prints nothing beyond its type name.
enum SideDataSizeRule {
    SD_SIZE_ANY,
    SD_SIZE_AT_LEAST,
    SD_SIZE_EXACTLY,
};

struct SideDataRule {
    SideDataSizeRule rule;
    size_t size;
    SideDataPrinter print;
};

inline bool side_data_size_ok(const SideDataRule& r, size_t size) {
    switch (r.rule) {
    case SD_SIZE_AT_LEAST: return size >= r.size;
    case SD_SIZE_EXACTLY: return size == r.size;
    default: return true;
    }
}

// The stored value of an enumeration field of a payload. Payloads may hold
// values the enumeration does not list (newer library, damaged data);
// reading them as the enumeration type is undefined, so read the integer.
template <class E>
int enum_value(const E& field) {
    static_assert(sizeof(E) == sizeof(int));
    int v;
    memcpy(&v, &field, sizeof(v));
    return v;
}

// Texts of values separated by single blanks.
std::string list_unsigned(const unsigned* v, size_t n);  // "%u"
std::string list_int(const int* v, size_t n);            // "%d"
std::string list_lli(const long long* v, size_t n);      // "%lli"
std::string list_rational(const AVRational* v, size_t n);  // "%d/%d"

// Display, stereo and spherical video (vesklar_show_sidedata_display.cpp).
void print_sd_display_matrix(const SideDataPayload& p);  // 36 bytes at least
void print_sd_stereo3d(const SideDataPayload& p);        // AVStereo3D
void print_sd_spherical(const SideDataPayload& p);       // AVSphericalMapping

// HDR metadata (vesklar_show_sidedata_hdr.cpp).
void print_sd_mastering_display(const SideDataPayload& p);  // AVMasteringDisplayMetadata
void print_sd_content_light(const SideDataPayload& p);      // AVContentLightMetadata
void print_sd_hdr10_plus(const SideDataPayload& p);         // AVDynamicHDRPlus
void print_sd_hdr_vivid(const SideDataPayload& p);          // AVDynamicHDRVivid
void print_sd_ambient_viewing(const SideDataPayload& p);    // AVAmbientViewingEnvironment

// Dolby Vision (vesklar_show_sidedata_dovi.cpp).
void print_sd_dovi_conf(const SideDataPayload& p);  // AVDOVIDecoderConfigurationRecord
// AVDOVIMetadata; checks its own offsets against the payload size.
void print_sd_dovi_metadata(const SideDataPayload& p);

// Film grain (vesklar_show_sidedata_grain.cpp).
void print_sd_film_grain(const SideDataPayload& p);  // AVFilmGrainParams

// Timecodes and the small fixed layouts (vesklar_show_sidedata_misc.cpp).
void print_sd_audio_service_type(const SideDataPayload& p);  // 32-bit value
void print_sd_cpb_properties(const SideDataPayload& p);      // AVCPBProperties
void print_sd_skip_samples(const SideDataPayload& p);        // exactly 10 bytes
void print_sd_webvtt(const SideDataPayload& p);              // any bytes
void print_sd_mpegts_stream_id(const SideDataPayload& p);    // 1 byte
void print_sd_afd(const SideDataPayload& p);                 // 1 byte
void print_sd_frame_cropping(const SideDataPayload& p);      // 16 bytes at least
void print_sd_gop_timecode(const SideDataPayload& p);        // 8 bytes at least
void print_sd_icc_profile(const SideDataPayload& p);         // any bytes
void print_sd_s12m_timecode(const SideDataPayload& p);       // exactly 16 bytes
void print_sd_view_id(const SideDataPayload& p);             // int

}  // namespace zv
