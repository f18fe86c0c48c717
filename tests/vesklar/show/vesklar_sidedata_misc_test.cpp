// Timecodes and the small fixed-layout side data (skip samples, audio
// service type, CPB properties, WebVTT, MPEG-TS stream id, AFD, cropping,
// ICC profile, view id), types that print only their name, and the size
// checks made before any payload is read.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/defs.h>
#include <libavutil/ambient_viewing_environment.h>
#include <libavutil/dovi_meta.h>
#include <libavutil/film_grain_params.h>
#include <libavutil/hdr_dynamic_metadata.h>
#include <libavutil/hdr_dynamic_vivid_metadata.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/spherical.h>
#include <libavutil/stereo3d.h>
#include <libavutil/timecode.h>
}

#include "vesklar_sidedata_test_util.h"
#include "zvtools/vesklar/vesklar_opt.h"

namespace {

using namespace zv;
using sdtest::TestStream;

// A packet with one entry of the given bytes.
PacketPtr packet_with_bytes(AVPacketSideDataType type, const std::vector<uint8_t>& bytes) {
    PacketPtr pkt(av_packet_alloc());
    uint8_t* data = av_packet_new_side_data(pkt.get(), type, bytes.size());
    // An empty vector may hand out a null data() pointer, and memcpy must not be given null even
    // for zero bytes, so the copy is skipped.
    if (!bytes.empty())
        memcpy(data, bytes.data(), bytes.size());
    return pkt;
}

// Frame counterpart of packet_with_bytes: the library allocates a buffer of the requested size,
// and the frame owns it, so the entry is released together with the returned pointer.
FramePtr frame_with_bytes(AVFrameSideDataType type, const std::vector<uint8_t>& bytes) {
    FramePtr frame(av_frame_alloc());
    AVFrameSideData* sd = av_frame_new_side_data(frame.get(), type, bytes.size());
    if (!bytes.empty())
        memcpy(sd->data, bytes.data(), bytes.size());
    return frame;
}

// Serialises the words little-endian whatever the host's byte order: 1024 becomes the bytes 00 04
// 00 00, and two words give eight bytes.
std::vector<uint8_t> le32s(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> bytes;
    for (uint32_t v : words) {
        uint8_t b[4];
        AV_WL32(b, v);
        bytes.insert(bytes.end(), b, b + 4);
    }
    return bytes;
}

// Copies the object as it lies in memory, so unlike le32s the result follows the host's byte order
// and includes padding. T must be trivially copyable. An array argument keeps its array type, so
// sizeof(T) covers all its elements: 16 bytes for the four words in s12m.
template <class T>
std::vector<uint8_t> bytes_of(const T& v) {
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    return std::vector<uint8_t>(p, p + sizeof(T));
}

// Prints a single packet entry and keeps the text between its section marks. The writer has to be
// "default", because side_data_lines searches for [SIDE_DATA] and returns an empty string without
// it. The temporary packet lives until the full expression ends, so it outlasts the printing.
std::string packet_keys(AVPacketSideDataType type, const std::vector<uint8_t>& bytes) {
    const TestStream s;
    return sdtest::side_data_lines(sdtest::print_packet("default", packet_with_bytes(type, bytes).get(), s.par()));
}

// Without a third argument a new 1920x1080, 25 fps stream is built for the call; a caller that
// loops can pass its own and share it.
std::string frame_keys(AVFrameSideDataType type, const std::vector<uint8_t>& bytes, const TestStream& s = {}) {
    return sdtest::side_data_lines(sdtest::print_frame("default", frame_with_bytes(type, bytes).get(), s.st));
}

TEST(VesklarSideDataMisc, SkipSamplesNeedExactlyTenBytes) {
    // The two words fill eight bytes, and the two reason bytes pushed after them bring the payload
    // to ten.
    std::vector<uint8_t> ten = le32s({1024, 300});
    ten.push_back(1);
    ten.push_back(2);
    EXPECT_EQ(packet_keys(AV_PKT_DATA_SKIP_SAMPLES, ten),
              "side_data_type=Skip Samples\nskip_samples=1024\ndiscard_padding=300\nskip_reason=1\n"
              "discard_reason=2\n");
    for (size_t size : {9, 11}) {
        std::vector<uint8_t> other = ten;
        // At 9 bytes the discard reason is cut off; at 11 a zero byte is appended. A payload that
        // is too long must lose its keys just like one that is too short.
        other.resize(size);
        EXPECT_EQ(packet_keys(AV_PKT_DATA_SKIP_SAMPLES, other), "side_data_type=Skip Samples\n") << size;
    }
}

// Four native-endian 32-bit words: the count and three codes at 25 fps.
std::vector<uint8_t> s12m(uint32_t count, size_t size = 16) {
    // The 0 after the rate in the calls below is the drop-frame flag. The count goes into the
    // first word as given, so a test can claim more codes than the three that follow.
    const AVRational rate{25, 1};
    const uint32_t words[4] = {count, av_timecode_get_smpte(rate, 0, 10, 11, 12, 13),
                               av_timecode_get_smpte(rate, 0, 1, 2, 3, 4),
                               av_timecode_get_smpte(rate, 0, 23, 59, 59, 24)};
    std::vector<uint8_t> bytes = bytes_of(words);
    // Size 15 truncates the last code and size 17 appends a zero byte; the count word stays intact
    // in both, so the printer has to judge by the payload size.
    bytes.resize(size);
    return bytes;
}

// The first word counts the codes; at most three are printed, and only
// from a payload of exactly four words. (The default writer prints no line
// for the timecodes list itself.)
TEST(VesklarSideDataMisc, S12MTimecodes) {
    const char* codes[] = {"10:11:12:13", "01:02:03:04", "23:59:59:24"};
    // A count of 5 must stop at the three codes that fit in 16 bytes, while the rows with 15 and
    // 17 bytes must yield no codes although their count of 2 is plausible.
    struct Case {
        uint32_t count;
        size_t size;
        int want_codes;  // -1: nothing beyond the type
    } cases[] = {{5, 16, 3}, {3, 16, 3}, {2, 16, 2}, {0, 16, 0}, {2, 15, -1}, {2, 17, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " codes in " << c.size << " bytes");
        std::string want = "side_data_type=SMPTE 12-1 timecode\n";
        // For both 0 and -1 the loop does not run, so an empty list and a refused payload expect
        // the same text, the type line alone.
        for (int i = 0; i < c.want_codes; i++)
            want += std::string("[TIMECODE]\nvalue=") + codes[i] + "\n[/TIMECODE]\n";
        EXPECT_EQ(frame_keys(AV_FRAME_DATA_S12M_TIMECODE, s12m(c.count, c.size)), want);
    }
}

TEST(VesklarSideDataMisc, GopTimecodeAndSmallValues) {
    // 25-bit GOP time code 01:02:03:04 in the low bits of a 64-bit value
    // whose high bits are ignored.
    const int64_t gop = (int64_t{1} << 40) | (1 << 19) | (2 << 13) | (1 << 12) | (3 << 6) | 4;
    // Hours start at bit 19, minutes at bit 13, seconds at bit 6 and frames at bit 0. The values
    // set at bits 12 and 40 must not show up in the printed time.
    EXPECT_EQ(frame_keys(AV_FRAME_DATA_GOP_TIMECODE, bytes_of(gop)),
              "side_data_type=GOP timecode\ntimecode=01:02:03:04\n");
    // Seven bytes are one short of the 64-bit value, so no time code may be read.
    EXPECT_EQ(frame_keys(AV_FRAME_DATA_GOP_TIMECODE, std::vector<uint8_t>(7)), "side_data_type=GOP timecode\n");
    EXPECT_EQ(frame_keys(AV_FRAME_DATA_VIEW_ID, bytes_of(int{1})), "side_data_type=View ID\nview_id=1\n");
    EXPECT_EQ(frame_keys(AV_FRAME_DATA_AFD, {10}), "side_data_type=Active format description\nactive_format=10\n");
    EXPECT_EQ(frame_keys(AV_FRAME_DATA_AFD, {}), "side_data_type=Active format description\n");
    // The format is taken from the first byte and extra bytes are tolerated: {9, 1} prints 9,
    // while the empty payload above prints no key.
    EXPECT_EQ(packet_keys(AV_PKT_DATA_AFD, {9, 1}), "side_data_type=Active Format Description data\nactive_format=9\n");
    EXPECT_EQ(packet_keys(AV_PKT_DATA_MPEGTS_STREAM_ID, {0xbd}), "side_data_type=MPEGTS Stream ID\nid=189\n");
    EXPECT_EQ(packet_keys(AV_PKT_DATA_AUDIO_SERVICE_TYPE, bytes_of(int32_t{AV_AUDIO_SERVICE_TYPE_KARAOKE})),
              "side_data_type=Audio Service Type\nservice_type=8\n");
    EXPECT_EQ(packet_keys(AV_PKT_DATA_FRAME_CROPPING, le32s({1, 2, 3, 4})),
              "side_data_type=Frame Cropping\ncrop_top=1\ncrop_bottom=2\ncrop_left=3\ncrop_right=4\n");
    std::vector<uint8_t> short_crop = le32s({1, 2, 3, 4});
    // Leaves 15 bytes. Three crop values would still be complete, but none of them may be printed.
    short_crop.pop_back();
    EXPECT_EQ(packet_keys(AV_PKT_DATA_FRAME_CROPPING, short_crop), "side_data_type=Frame Cropping\n");
}

TEST(VesklarSideDataMisc, TypesWithoutKeysPrintTheirNameOnly) {
    // The payload size plays no part here: these types have no keys to print, whatever their bytes
    // hold.
    EXPECT_EQ(packet_keys(AV_PKT_DATA_REPLAYGAIN, std::vector<uint8_t>(16)), "side_data_type=Replay Gain\n");
    EXPECT_EQ(packet_keys(AV_PKT_DATA_NEW_EXTRADATA, {1, 2, 3}), "side_data_type=New Extradata\n");
    EXPECT_EQ(frame_keys(AV_FRAME_DATA_REPLAYGAIN, std::vector<uint8_t>(16)),
              "side_data_type=AVReplayGain\n");
    // A type the library has no name for.
    EXPECT_EQ(packet_keys(static_cast<AVPacketSideDataType>(AV_PKT_DATA_NB + 5), {1}), "side_data_type=unknown\n");
}

TEST(VesklarSideDataMisc, IccProfileNameIsCaseSensitive) {
    for (const char* key : {"name", "Name"}) {
        SCOPED_TRACE(key);
        const TestStream s;
        FramePtr frame = frame_with_bytes(AV_FRAME_DATA_ICC_PROFILE, std::vector<uint8_t>(300));
        // The dictionary hangs on the side data entry and is freed with the frame. Dictionary
        // lookups ignore case unless told otherwise, so "Name" would be found by a plain lookup
        // for "name".
        av_dict_set(&frame->side_data[0]->metadata, key, "sRGB built-in", 0);
        // strcmp returns non-zero for "Name", which drops the name line from the expected text;
        // the size line is expected for both spellings.
        const std::string want = std::string("side_data_type=ICC profile\n") +
                                 (strcmp(key, "name") ? "" : "name=sRGB built-in\n") + "size=300\n";
        EXPECT_EQ(sdtest::side_data_lines(sdtest::print_frame("default", frame.get(), s.st)), want);
    }
}

// Empty payloads without a buffer (entries not made by the allocators):
// the types that take any size still print, nothing reads through null.
TEST(VesklarSideDataMisc, EmptyPayloadWithoutBuffer) {
    const TestStream s;
    // These entries live on the stack and belong to no packet, so they are handed to the printer
    // directly instead of through print_packet.
    AVPacketSideData vtt{nullptr, 0, AV_PKT_DATA_WEBVTT_SETTINGS};
    AVPacketSideData matrix{nullptr, 0, AV_PKT_DATA_DISPLAYMATRIX};
    zv::WriterSettings settings;
    // The test owns the hash context. run copies the settings structure, and with it just the
    // pointer, so the context must stay alive until run has returned.
    ASSERT_EQ(av_hash_alloc(&settings.hash, "MD5"), 0);
    // run restores the writer settings but not prober_options, so this global is set back by hand
    // below; otherwise later tests would print dumps.
    prober_options.show_data = 1;
    const std::string out = sdtest::run("default", [&](Writer* w) {
        for (const AVPacketSideData* sd : {&vtt, &matrix}) {
            print_packet_side_data(w, s.par(), sd, SECTION_ID_STREAM_SIDE_DATA);
            // print_packet_side_data leaves the section it opened for the entry open, and the
            // caller has to close it.
            w->end_section();
        }
    }, settings);
    prober_options.show_data = 0;
    av_hash_freep(&settings.hash);
    // The whole text is compared because side_data_lines would return just the first entry. The
    // digest is the MD5 of zero bytes, which shows that the hash was computed over an empty
    // payload. The display matrix has no valid empty form and prints its type alone.
    EXPECT_EQ(out, "[SIDE_DATA]\nside_data_type=WebVTT Settings\ndata=\n\ndata_hash=MD5:d41d8cd98f00b204e9800998ecf8427e\n"
                   "[/SIDE_DATA]\n[SIDE_DATA]\nside_data_type=Display Matrix\n[/SIDE_DATA]\n");

    AVFrameSideData icc{};
    icc.type = AV_FRAME_DATA_ICC_PROFILE;
    AVFrameSideData* entries[] = {&icc};
    FramePtr frame(av_frame_alloc());
    // The frame borrows a stack array here, so its destructor must not see it. The check below is
    // an EXPECT: a failing ASSERT would return before the pointers are taken out again.
    frame->side_data = entries;
    frame->nb_side_data = 1;
    EXPECT_EQ(sdtest::side_data_lines(sdtest::print_frame("default", frame.get(), s.st)),
              "side_data_type=ICC profile\nsize=0\n");
    frame->side_data = nullptr;  // not the frame's own allocation
    // The count is cleared along with the pointer, so that freeing the frame does not walk entries
    // that are no longer there.
    frame->nb_side_data = 0;
}

// Builds the properties through the library's allocator, which also reports their size, as the
// structure may grow between library versions. UINT64_MAX is the library's mark for an unspecified
// delay.
std::string cpb_packet(const std::string& writer) {
    const TestStream s;
    size_t size = 0;
    AVCPBProperties* cpb = av_cpb_properties_alloc(&size);
    cpb->max_bitrate = 8000000;
    cpb->min_bitrate = 0;
    cpb->avg_bitrate = 4000000;
    cpb->buffer_size = 16000000;
    cpb->vbv_delay = UINT64_MAX;
    PacketPtr pkt(av_packet_alloc());
    // On success the packet takes ownership of cpb, so it is not freed here.
    av_packet_add_side_data(pkt.get(), AV_PKT_DATA_CPB_PROPERTIES, reinterpret_cast<uint8_t*>(cpb), size);
    return sdtest::print_packet(writer, pkt.get(), s.par());
}

// WebVTT cue texts: a dump only with -show_data, a hash only with a hash.
std::string webvtt_packet(const std::string& writer, bool show_data, bool hash) {
    const TestStream s;
    const std::string text = "cue-1\nline:0 align:start";
    PacketPtr pkt(av_packet_alloc());
    // The identifier is the first 5 bytes, "cue-1". The settings packet below starts at offset 6,
    // so the newline between them belongs to neither payload, and 24 - 6 = 18 bytes remain for it.
    memcpy(av_packet_new_side_data(pkt.get(), AV_PKT_DATA_WEBVTT_IDENTIFIER, 5), text.data(), 5);
    zv::WriterSettings settings;
    if (hash) {
        // ASSERT macros need a function returning void, so a failure is recorded here without
        // stopping.
        EXPECT_EQ(av_hash_alloc(&settings.hash, "MD5"), 0);
    }
    prober_options.show_data = show_data;
    std::string out = sdtest::print_packet(writer, pkt.get(), s.par(), settings);
    PacketPtr settings_pkt(av_packet_alloc());
    memcpy(av_packet_new_side_data(settings_pkt.get(), AV_PKT_DATA_WEBVTT_SETTINGS, text.size() - 6),
           text.data() + 6, text.size() - 6);
    // The result is two complete writer documents one after the other, the identifier's and then
    // the settings'. That suits the text cases that use it but would not be a single JSON or XML
    // document.
    out += sdtest::print_packet(writer, settings_pkt.get(), s.par(), settings);
    prober_options.show_data = 0;
    // Both print calls use the same hash context, so it is released only after the second.
    av_hash_freep(&settings.hash);
    return out;
}

// Claims five codes while the payload has room for three, so the golden files also pin the cap on
// the count in every writer listed below.
std::string s12m_frame(const std::string& writer) {
    const TestStream s;
    return sdtest::print_frame(writer, frame_with_bytes(AV_FRAME_DATA_S12M_TIMECODE, s12m(5)).get(), s.st);
}

// run_golden_cases appends the writer to the name, so rows may share a stem: the json row of
// s12m_five_codes_frame is compared with s12m_five_codes_frame.json.txt.
const sdtest::GoldenCase kCases[] = {
    {"cpb_properties_packet", "default", cpb_packet},
    {"webvtt_packet_plain", "default", [](const std::string& w) { return webvtt_packet(w, false, false); }},
    {"webvtt_packet_dump_and_hash", "default", [](const std::string& w) { return webvtt_packet(w, true, true); }},
    {"s12m_five_codes_frame", "default", s12m_frame},
    {"s12m_five_codes_frame", "json", s12m_frame},
    {"s12m_five_codes_frame", "xml", s12m_frame},
    {"s12m_five_codes_frame", "flat", s12m_frame},
    {"s12m_five_codes_frame", "ini", s12m_frame},
};

TEST(VesklarSideDataMisc, Golden) { sdtest::run_golden_cases(kCases, std::size(kCases)); }

// Every type whose payload is a structure: one byte short prints only the
// type name, the full size prints keys.
TEST(VesklarSideDataMisc, PayloadsSmallerThanTheirStructurePrintOnlyTheType) {
    // Sizes come from sizeof where the payload is a library structure, so the table follows the
    // headers it is built with. The display matrix is nine 32-bit values, hence 36.
    const struct {
        AVPacketSideDataType type;
        size_t size;
    } packet_cases[] = {
        {AV_PKT_DATA_DISPLAYMATRIX, 36},
        {AV_PKT_DATA_STEREO3D, sizeof(AVStereo3D)},
        {AV_PKT_DATA_AUDIO_SERVICE_TYPE, 4},
        {AV_PKT_DATA_CPB_PROPERTIES, sizeof(AVCPBProperties)},
        {AV_PKT_DATA_MPEGTS_STREAM_ID, 1},
        {AV_PKT_DATA_MASTERING_DISPLAY_METADATA, sizeof(AVMasteringDisplayMetadata)},
        {AV_PKT_DATA_SPHERICAL, sizeof(AVSphericalMapping)},
        {AV_PKT_DATA_CONTENT_LIGHT_LEVEL, sizeof(AVContentLightMetadata)},
        {AV_PKT_DATA_AFD, 1},
        {AV_PKT_DATA_DOVI_CONF, sizeof(AVDOVIDecoderConfigurationRecord)},
        {AV_PKT_DATA_DYNAMIC_HDR10_PLUS, sizeof(AVDynamicHDRPlus)},
        {AV_PKT_DATA_AMBIENT_VIEWING_ENVIRONMENT, sizeof(AVAmbientViewingEnvironment)},
        {AV_PKT_DATA_FRAME_CROPPING, 16},
    };
    // Zeroed mastering metadata has neither primaries nor luminance, so it
    // prints no keys at full size either; it is checked with the flags set.
    for (const auto& c : packet_cases) {
        SCOPED_TRACE(av_packet_side_data_name(c.type));
        const std::string type_only = std::string("side_data_type=") + av_packet_side_data_name(c.type) + "\n";
        std::vector<uint8_t> full(c.size);
        if (c.type == AV_PKT_DATA_MASTERING_DISPLAY_METADATA)
            reinterpret_cast<AVMasteringDisplayMetadata*>(full.data())->has_luminance = 1;
        // At full size it is enough that something follows the type line; the values themselves
        // are not compared.
        EXPECT_NE(packet_keys(c.type, full), type_only);
        // Drops one byte, so the second check runs on the same content and differs in size alone.
        full.pop_back();
        EXPECT_EQ(packet_keys(c.type, full), type_only);
    }
    const struct {
        AVFrameSideDataType type;
        size_t size;
    } frame_cases[] = {
        {AV_FRAME_DATA_DISPLAYMATRIX, 36},
        {AV_FRAME_DATA_AFD, 1},
        {AV_FRAME_DATA_MASTERING_DISPLAY_METADATA, sizeof(AVMasteringDisplayMetadata)},
        {AV_FRAME_DATA_GOP_TIMECODE, 8},
        {AV_FRAME_DATA_CONTENT_LIGHT_LEVEL, sizeof(AVContentLightMetadata)},
        {AV_FRAME_DATA_DYNAMIC_HDR_PLUS, sizeof(AVDynamicHDRPlus)},
        {AV_FRAME_DATA_FILM_GRAIN_PARAMS, sizeof(AVFilmGrainParams)},
        {AV_FRAME_DATA_DYNAMIC_HDR_VIVID, sizeof(AVDynamicHDRVivid)},
        {AV_FRAME_DATA_AMBIENT_VIEWING_ENVIRONMENT, sizeof(AVAmbientViewingEnvironment)},
        {AV_FRAME_DATA_VIEW_ID, sizeof(int)},
    };
    for (const auto& c : frame_cases) {
        SCOPED_TRACE(av_frame_side_data_name(c.type));
        const std::string type_only = std::string("side_data_type=") + av_frame_side_data_name(c.type) + "\n";
        std::vector<uint8_t> full(c.size);
        // The flag is set through the byte buffer because the payload is built as raw bytes;
        // without it the full-size check would fail for lack of keys.
        if (c.type == AV_FRAME_DATA_MASTERING_DISPLAY_METADATA)
            reinterpret_cast<AVMasteringDisplayMetadata*>(full.data())->has_luminance = 1;
        EXPECT_NE(frame_keys(c.type, full), type_only);
        full.pop_back();
        EXPECT_EQ(frame_keys(c.type, full), type_only);
    }
    // RPU metadata smaller than its offset header.
    EXPECT_EQ(frame_keys(AV_FRAME_DATA_DOVI_METADATA, std::vector<uint8_t>(sizeof(AVDOVIMetadata) - 1)),
              "side_data_type=Dolby Vision Metadata\n");
}

// Payloads of every type, of sizes around their structures, filled with
// one byte value: all-ones counts, enumerations and offsets must stay
// inside the payload and its arrays (checked by the sanitizer builds).
TEST(VesklarSideDataMisc, EveryTypeSurvivesFilledPayloads) {
    const TestStream s;
    // 9 and 10 lie on both sides of the skip-samples size, 16 fits the time codes and the
    // cropping, 36 the display matrix. The last entry leaves a spherical mapping with three stray
    // bytes behind it.
    const size_t sizes[] = {0, 1, 9, 10, 16, 36, sizeof(AVDOVIMetadata), sizeof(AVDynamicHDRPlus),
                            sizeof(AVDynamicHDRVivid), sizeof(AVFilmGrainParams), sizeof(AVSphericalMapping) + 3};
    // In a 32-bit field 0x7f gives the large positive 0x7f7f7f7f, and 0xff gives -1 or the largest
    // unsigned value, so counts and offsets are tried from both ends.
    for (uint8_t fill : {uint8_t{0x00}, uint8_t{0x01}, uint8_t{0x7f}, uint8_t{0xff}}) {
        for (size_t size : sizes) {
            SCOPED_TRACE(testing::Message() << "fill " << int{fill} << ", " << size << " bytes");
            const std::vector<uint8_t> bytes(size, fill);
            for (int type = 0; type < AV_PKT_DATA_NB; type++) {
                const std::string out = packet_keys(static_cast<AVPacketSideDataType>(type), bytes);
                // rfind with position 0 can match only at the very start, so this is a prefix
                // test. An empty result gives npos and fails, which also catches an entry that
                // printed no section.
                EXPECT_EQ(out.rfind("side_data_type=", 0), 0u) << type;
            }
            // The frame enumeration has no count member, so the last type covered is named here;
            // types added after it are left out until this bound is moved.
            for (int type = 0; type <= AV_FRAME_DATA_VIEW_ID; type++) {
                const std::string out = frame_keys(static_cast<AVFrameSideDataType>(type), bytes, s);
                EXPECT_EQ(out.rfind("side_data_type=", 0), 0u) << type;
            }
        }
    }
}

}  // namespace
