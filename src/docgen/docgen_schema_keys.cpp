// The keys the prober prints in each section of fixed keys, with the form
// of their values. The section tree itself (nesting, arrays, variable-field
// sections) comes from the prober's table; this list adds what the tree
// does not hold. Keep it in step with the printers under
// src/zvtools/vesklar/: the schema tests fail on any key printed but not
// listed here.
#include "docgen_schema.h"

#include "zvtools/vesklar/writers/vesklar_sections.h"

namespace zvdoc {

namespace {

using namespace zv;

// Shared by the plain stream section and by the stream sections inside programs and stream groups.
// A kind follows the printed form, not the meaning: width is KEY_INT, so json shows 1920, while
// sample_rate is KEY_INT_TEXT, so json shows "48000" in quotes. Here duration is in seconds and
// duration_ts holds the integer count.
constexpr SchemaKey kStreamKeys[] = {
    {"index", KEY_INT}, {"codec_name", KEY_TEXT}, {"codec_long_name", KEY_TEXT}, {"profile", KEY_TEXT},
    {"codec_type", KEY_TEXT}, {"codec_tag_string", KEY_TEXT}, {"codec_tag", KEY_HEX},
    {"width", KEY_INT}, {"height", KEY_INT}, {"coded_width", KEY_INT}, {"coded_height", KEY_INT},
    {"closed_captions", KEY_INT}, {"film_grain", KEY_INT}, {"has_b_frames", KEY_INT},
    {"sample_aspect_ratio", KEY_RATIO}, {"display_aspect_ratio", KEY_RATIO}, {"pix_fmt", KEY_TEXT},
    {"level", KEY_INT}, {"color_range", KEY_TEXT}, {"color_space", KEY_TEXT}, {"color_transfer", KEY_TEXT},
    {"color_primaries", KEY_TEXT}, {"chroma_location", KEY_TEXT}, {"field_order", KEY_TEXT}, {"refs", KEY_INT},
    {"sample_fmt", KEY_TEXT}, {"sample_rate", KEY_INT_TEXT}, {"channels", KEY_INT}, {"channel_layout", KEY_TEXT},
    {"bits_per_sample", KEY_INT}, {"initial_padding", KEY_INT}, {"id", KEY_HEX},
    {"r_frame_rate", KEY_RATIO}, {"avg_frame_rate", KEY_RATIO}, {"time_base", KEY_RATIO},
    {"start_pts", KEY_INT}, {"start_time", KEY_SECONDS}, {"duration_ts", KEY_INT}, {"duration", KEY_SECONDS},
    {"bit_rate", KEY_INT_TEXT}, {"max_bit_rate", KEY_INT_TEXT}, {"bits_per_raw_sample", KEY_INT_TEXT},
    {"nb_frames", KEY_INT_TEXT}, {"nb_read_frames", KEY_INT_TEXT}, {"nb_read_packets", KEY_INT_TEXT},
    {"extradata", KEY_TEXT}, {"extradata_size", KEY_INT}, {"extradata_hash", KEY_TEXT},
};

// Both size and bit_rate are integers printed as text, so json quotes them, unlike the stream
// counts and probe_score beside them.
constexpr SchemaKey kFormatKeys[] = {
    {"filename", KEY_TEXT}, {"nb_streams", KEY_INT}, {"nb_programs", KEY_INT}, {"nb_stream_groups", KEY_INT},
    {"format_name", KEY_TEXT}, {"format_long_name", KEY_TEXT}, {"start_time", KEY_SECONDS},
    {"duration", KEY_SECONDS}, {"size", KEY_INT_TEXT}, {"bit_rate", KEY_INT_TEXT}, {"probe_score", KEY_INT},
};

// The plain names pts, dts and duration are integer counts, and the _time twins hold seconds. So
// duration is KEY_INT here but KEY_SECONDS in the stream and format tables; an entry copied
// between them would give the wrong json type.
constexpr SchemaKey kPacketKeys[] = {
    {"codec_type", KEY_TEXT}, {"stream_index", KEY_INT}, {"pts", KEY_INT}, {"pts_time", KEY_SECONDS},
    {"dts", KEY_INT}, {"dts_time", KEY_SECONDS}, {"duration", KEY_INT}, {"duration_time", KEY_SECONDS},
    {"size", KEY_INT_TEXT}, {"pos", KEY_INT_TEXT}, {"flags", KEY_TEXT}, {"data", KEY_TEXT},
    {"data_hash", KEY_TEXT},
};

// One list covers audio and video frames, so it holds both sample_fmt and pix_fmt, and a single
// frame need not carry every key. As with packets, duration is an integer and duration_time the
// seconds, while pkt_pos and pkt_size are quoted in json.
constexpr SchemaKey kFrameKeys[] = {
    {"media_type", KEY_TEXT}, {"stream_index", KEY_INT}, {"key_frame", KEY_INT}, {"pts", KEY_INT},
    {"pts_time", KEY_SECONDS}, {"pkt_dts", KEY_INT}, {"pkt_dts_time", KEY_SECONDS},
    {"best_effort_timestamp", KEY_INT}, {"best_effort_timestamp_time", KEY_SECONDS}, {"duration", KEY_INT},
    {"duration_time", KEY_SECONDS}, {"pkt_pos", KEY_INT_TEXT}, {"pkt_size", KEY_INT_TEXT},
    {"sample_fmt", KEY_TEXT}, {"nb_samples", KEY_INT}, {"channels", KEY_INT}, {"channel_layout", KEY_TEXT},
    {"width", KEY_INT}, {"height", KEY_INT}, {"crop_top", KEY_INT}, {"crop_bottom", KEY_INT},
    {"crop_left", KEY_INT}, {"crop_right", KEY_INT}, {"pix_fmt", KEY_TEXT}, {"sample_aspect_ratio", KEY_RATIO},
    {"pict_type", KEY_TEXT}, {"interlaced_frame", KEY_INT}, {"top_field_first", KEY_INT},
    {"repeat_pict", KEY_INT}, {"color_range", KEY_TEXT}, {"color_space", KEY_TEXT},
    {"color_primaries", KEY_TEXT}, {"color_transfer", KEY_TEXT}, {"chroma_location", KEY_TEXT},
};

// The names mislead here: format is a number, not a format name, and start_display_time and
// end_display_time are integers despite the _time ending that marks seconds elsewhere.
constexpr SchemaKey kSubtitleKeys[] = {
    {"media_type", KEY_TEXT}, {"pts", KEY_INT}, {"pts_time", KEY_SECONDS}, {"format", KEY_INT},
    {"start_display_time", KEY_INT}, {"end_display_time", KEY_INT}, {"num_rects", KEY_INT},
};

// The integers start and end count units of time_base: with a time_base of 1/1000, a start of 1500
// goes with a start_time of "1.500000". The id is a plain integer here, whereas streams and stream
// groups write theirs in hex.
constexpr SchemaKey kChapterKeys[] = {
    {"id", KEY_INT}, {"time_base", KEY_RATIO}, {"start", KEY_INT}, {"start_time", KEY_SECONDS},
    {"end", KEY_INT}, {"end_time", KEY_SECONDS},
};

constexpr SchemaKey kProgramKeys[] = {
    {"program_id", KEY_INT}, {"program_num", KEY_INT}, {"nb_streams", KEY_INT},
    {"pmt_pid", KEY_INT}, {"pcr_pid", KEY_INT},
};

// Within one section index is a json number, while id is hex text and therefore a json string.
constexpr SchemaKey kStreamGroupKeys[] = {
    {"index", KEY_INT}, {"id", KEY_HEX}, {"nb_streams", KEY_INT}, {"type", KEY_TEXT},
};

constexpr SchemaKey kErrorKeys[] = {{"code", KEY_INT}, {"string", KEY_TEXT}};

constexpr SchemaKey kLogKeys[] = {
    {"context", KEY_TEXT}, {"level", KEY_INT}, {"category", KEY_INT}, {"parent_context", KEY_TEXT},
    {"parent_category", KEY_INT}, {"message", KEY_TEXT},
};

constexpr SchemaKey kProgramVersionKeys[] = {
    {"version", KEY_TEXT}, {"copyright", KEY_TEXT}, {"compiler_ident", KEY_TEXT}, {"configuration", KEY_TEXT},
};

// Here version is one integer, unlike the program's version above, which is text.
constexpr SchemaKey kLibraryVersionKeys[] = {
    {"name", KEY_TEXT}, {"major", KEY_INT}, {"minor", KEY_INT}, {"micro", KEY_INT},
    {"version", KEY_INT}, {"ident", KEY_TEXT},
};

constexpr SchemaKey kPixelFormatKeys[] = {
    {"name", KEY_TEXT}, {"nb_components", KEY_INT}, {"log2_chroma_w", KEY_INT},
    {"log2_chroma_h", KEY_INT}, {"bits_per_pixel", KEY_INT},
};

// The flags are integers, so json carries numbers rather than true or false.
constexpr SchemaKey kPixelFormatFlagKeys[] = {
    {"big_endian", KEY_INT}, {"palette", KEY_INT}, {"bitstream", KEY_INT}, {"hwaccel", KEY_INT},
    {"planar", KEY_INT}, {"rgb", KEY_INT}, {"alpha", KEY_INT},
};

constexpr SchemaKey kPixelFormatComponentKeys[] = {{"index", KEY_INT}, {"bit_depth", KEY_INT}};

constexpr SchemaKey kTimecodeKeys[] = {{"value", KEY_TEXT}};

// Taking the array by reference lets the compiler deduce N, so the count follows the table when
// keys are added: kErrorKeys gives a count of 2. The result points into the table without copying
// it, which stays valid after the return because the tables have static storage.
template <size_t N>
constexpr SchemaKeyList list(const SchemaKey (&keys)[N]) {
    return {keys, static_cast<int>(N)};
}

}  // namespace

// The parameter is a plain int, so any value may be passed, and one without a case gets the empty
// list. A new table has no effect until a case here returns it.
SchemaKeyList section_keys(int section_id) {
    switch (section_id) {
    // All three ids return the same table, so a key added to kStreamKeys enters the schema of
    // each.
    case SECTION_ID_STREAM:
    case SECTION_ID_PROGRAM_STREAM:
    case SECTION_ID_STREAM_GROUP_STREAM: return list(kStreamKeys);
    case SECTION_ID_FORMAT: return list(kFormatKeys);
    case SECTION_ID_PACKET: return list(kPacketKeys);
    case SECTION_ID_FRAME: return list(kFrameKeys);
    case SECTION_ID_SUBTITLE: return list(kSubtitleKeys);
    case SECTION_ID_CHAPTER: return list(kChapterKeys);
    case SECTION_ID_PROGRAM: return list(kProgramKeys);
    case SECTION_ID_STREAM_GROUP: return list(kStreamGroupKeys);
    case SECTION_ID_ERROR: return list(kErrorKeys);
    case SECTION_ID_FRAME_LOG: return list(kLogKeys);
    case SECTION_ID_PROGRAM_VERSION: return list(kProgramVersionKeys);
    case SECTION_ID_LIBRARY_VERSION: return list(kLibraryVersionKeys);
    case SECTION_ID_PIXEL_FORMAT: return list(kPixelFormatKeys);
    case SECTION_ID_PIXEL_FORMAT_FLAGS: return list(kPixelFormatFlagKeys);
    case SECTION_ID_PIXEL_FORMAT_COMPONENT: return list(kPixelFormatComponentKeys);
    case SECTION_ID_FRAME_SIDE_DATA_TIMECODE: return list(kTimecodeKeys);
    // The null pointer always comes with a count of 0, so a loop bounded by count never reads
    // through it.
    default: return {nullptr, 0};
    }
}

}  // namespace zvdoc
