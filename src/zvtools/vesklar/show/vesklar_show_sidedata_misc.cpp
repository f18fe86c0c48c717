// Timecodes and the side data of small fixed layouts: audio service type,
// coded picture buffer properties, skip samples, WebVTT texts, MPEG-TS
// stream id, active format, cropping, ICC profile, view id.
#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/defs.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/timecode.h>
}

#include "zvtools/vesklar/vesklar_opt.h"
#include "zvtools/vesklar/show/vesklar_show_sidedata.h"

namespace zv {

namespace {

// Prints side data with small fixed layouts by decoding the payload bytes into writer keys. Words
// in the machine's own byte order go through read_native, fields defined as little-endian through
// AV_RL32, and single bytes are indexed directly. The fixed-layout printers read at set offsets,
// so the caller must pass a payload at least as long as the layout; WebVTT text and the ICC
// profile use p.size instead.
template <class T>
T read_native(const uint8_t* data) {
    T v;
    // Copying avoids the alignment and aliasing rules that a cast pointer would have to meet,
    // since payload bytes need not be aligned for T.
    memcpy(&v, data, sizeof(v));
    return v;
}

}  // namespace

void print_sd_audio_service_type(const SideDataPayload& p) {
    p.w->print_integer("service_type", read_native<int32_t>(p.data));
}

void print_sd_cpb_properties(const SideDataPayload& p) {
    const auto* cpb = reinterpret_cast<const AVCPBProperties*>(p.data);
    Writer* w = p.w;
    w->print_integer("max_bitrate", cpb->max_bitrate);
    w->print_integer("min_bitrate", cpb->min_bitrate);
    w->print_integer("avg_bitrate", cpb->avg_bitrate);
    w->print_integer("buffer_size", cpb->buffer_size);
    // The library stores an unknown delay as UINT64_MAX, which this cast turns into -1 in the
    // output.
    w->print_integer("vbv_delay", static_cast<int64_t>(cpb->vbv_delay));
}

void print_sd_skip_samples(const SideDataPayload& p) {
    Writer* w = p.w;
    // Needs 10 bytes: two 32-bit words at 0 and 4, then one reason byte each at 8 and 9.
    w->print_integer("skip_samples", AV_RL32(p.data));
    w->print_integer("discard_padding", AV_RL32(p.data + 4));
    w->print_integer("skip_reason", p.data[8]);
    w->print_integer("discard_reason", p.data[9]);
}

void print_sd_webvtt(const SideDataPayload& p) {
    // An empty text may have no buffer; hash and dump never see null.
    static const uint8_t empty = 0;
    const uint8_t* data = p.data ? p.data : &empty;
    // The writer takes an int, so a larger size is cut to INT32_MAX and does not turn negative.
    const int size = static_cast<int>(std::min<size_t>(p.size, INT32_MAX));
    // The dump depends on the option, while the hash call below is made either way.
    if (prober_options.show_data)
        p.w->print_data_dump("data", data, size);
    p.w->print_data_hash("data_hash", data, size);
}

void print_sd_mpegts_stream_id(const SideDataPayload& p) { p.w->print_integer("id", p.data[0]); }

void print_sd_afd(const SideDataPayload& p) { p.w->print_integer("active_format", p.data[0]); }

void print_sd_frame_cropping(const SideDataPayload& p) {
    Writer* w = p.w;
    // Needs 16 bytes, one little-endian word per edge.
    w->print_integer("crop_top", AV_RL32(p.data));
    w->print_integer("crop_bottom", AV_RL32(p.data + 4));
    w->print_integer("crop_left", AV_RL32(p.data + 8));
    w->print_integer("crop_right", AV_RL32(p.data + 12));
}

void print_sd_gop_timecode(const SideDataPayload& p) {
    char tcbuf[AV_TIMECODE_STR_SIZE];
    // The payload holds 64 bits, but the library helper takes the 32-bit form, so only the low
    // half is used.
    const auto tc = static_cast<uint32_t>(read_native<int64_t>(p.data));
    av_timecode_make_mpeg_tc_string(tcbuf, tc);
    p.w->print_string("timecode", tcbuf, 0);
}

// Describes the profile by name, when the metadata has one, and by size; the profile bytes are not
// printed.
void print_sd_icc_profile(const SideDataPayload& p) {
    if (const AVDictionaryEntry* name = av_dict_get(p.metadata, "name", nullptr, AV_DICT_MATCH_CASE))
        p.w->print_string(name->key, name->value, 0);
    p.w->print_integer("size", static_cast<int64_t>(p.size));
}

void print_sd_s12m_timecode(const SideDataPayload& p) {
    // The first word counts the codes that follow; the payload has room
    // for three whatever the count says.
    const auto count = read_native<uint32_t>(p.data);
    // Without a stream the rate is 0/1, so the code is formatted with no known frame rate.
    const AVRational rate = p.st ? p.st->avg_frame_rate : AVRational{0, 1};
    Writer* w = p.w;
    w->begin_section(nullptr, SECTION_ID_FRAME_SIDE_DATA_TIMECODE_LIST);
    // Index 0 is the count word, so codes start at 1: a count of 2 reads the words at bytes 4 and
    // 8, and a count of 1000 stops after byte 15.
    for (uint32_t i = 1; i <= std::min<uint32_t>(count, 3); i++) {
        char tcbuf[AV_TIMECODE_STR_SIZE];
        // The two zeros leave drop-frame marking and the field bit in effect.
        av_timecode_make_smpte_tc_string2(tcbuf, rate, read_native<uint32_t>(p.data + 4 * i), 0, 0);
        w->begin_section(nullptr, SECTION_ID_FRAME_SIDE_DATA_TIMECODE);
        w->print_string("value", tcbuf, 0);
        w->end_section();
    }
    w->end_section();
}

void print_sd_view_id(const SideDataPayload& p) { p.w->print_integer("view_id", read_native<int>(p.data)); }

}  // namespace zv
