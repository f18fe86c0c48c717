// Every writer, driven directly with small synthetic section sequences,
// compared byte for byte with golden files; json and xml output is also
// checked with python3's strict parsers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vesklar_writer_test_util.h"

namespace {

using namespace zv;

// With this time base a timestamp of 250 is 250 / 25 = 10 seconds, and packet or frame 1, whose
// pts is 2, lies at 0.08 seconds.
constexpr AVRational kStreamTb{1, 25};

// Owned dictionary built from key/value pairs.
Dict make_dict(std::initializer_list<std::pair<const char*, const char*>> entries) {
    Dict d;
    // With flags 0 av_dict_set copies key and value, so callers may pass pointers that end with
    // the call; a repeated key would replace the earlier entry.
    for (const auto& [k, v] : entries)
        av_dict_set(d.addr(), k, v, 0);
    return d;
}

// Index 0 gives the video stream and any other index the audio stream. The two take different
// branches, so a document needs both to cover set and missing start times, the sample rate and the
// side data. A changed field here alters the golden files of all cases that use structure_doc.
void write_stream(Writer* w, int index) {
    w->begin_section(nullptr, SECTION_ID_STREAM);
    w->print_integer("index", index);
    w->print_string("codec_name", index ? "aac" : "h264", 0);
    // Names a field that has no value; the two OPTIONAL settings exist to switch how such fields
    // are treated.
    w->print_optional("profile");
    w->print_string("codec_type", index ? "audio" : "video", 0);
    // The width in the format is a minimum: 0xff becomes 0x00ff, while the video tag keeps its
    // eight digits as 0x31637661.
    w->print_formatted_string("codec_tag", 0, "0x%04x", index ? 0xff : 0x31637661);
    w->print_rational("time_base", kStreamTb, '/');
    w->print_rational("sample_aspect_ratio", AVRational{16, 15}, ':');
    // The audio stream passes AV_NOPTS_VALUE both here and to print_time below, so the raw and the
    // seconds form of a missing timestamp are both covered.
    w->print_timestamp("start_pts", index ? AV_NOPTS_VALUE : 0, 0);
    w->print_time("start_time", index ? AV_NOPTS_VALUE : 0, kStreamTb, 0);
    w->print_timestamp("duration_ts", 250, 1);
    // The last argument is 1 for the two duration fields and 0 for the start fields. Video gives
    // 250 / 25 = 10 seconds; audio passes 0, which puts a zero through the duration form.
    w->print_time("duration", index ? 0 : 250, kStreamTb, 1);
    w->print_value_with_unit("bit_rate", 128000, unit_bit_per_second_str);
    if (index)
        w->print_value_with_unit("sample_rate", 48000, unit_hertz_str);
    // Opened while the stream is still open, so that it nests inside it; the stream's own plain
    // fields have all been printed by then.
    w->begin_section(nullptr, SECTION_ID_STREAM_DISPOSITION);
    w->print_integer("default", !index);
    w->print_integer("dub", 0);
    w->end_section();
    Dict tags = make_dict({{"language", "und"}, {"title", index ? "Audio" : "Video"}});
    w->print_tags(tags.get(), SECTION_ID_STREAM_TAGS);
    if (!index) {
        AVPacketSideData sd{};
        sd.type = AV_PKT_DATA_DISPLAYMATRIX;
        // The list and its element are separate sections, so two end_section calls must follow.
        // The element receives the side data struct as its section data, and sd stays in scope
        // until both are closed.
        w->begin_section(nullptr, SECTION_ID_STREAM_SIDE_DATA_LIST);
        w->begin_section(&sd, SECTION_ID_STREAM_SIDE_DATA);
        w->print_string("side_data_type", "Display Matrix", 0);
        w->print_integer("rotation", -90);
        w->end_section();
        w->end_section();
    }
    w->end_section();
}

// Packet 0 is the one with the K flag and the data dump, packet 1 the one with a side data list.
void write_packet(Writer* w, int n) {
    // Mixes letters with unprintable bytes and has values on both sides of the printable ASCII
    // limit, '~' (0x7e) and 0x7f, so the dump meets both kinds. Its 20 bytes are also the printed
    // size.
    static const uint8_t payload[20] = {0x00, 0x00, 0x00, 0x01, 0x67, 0x64, 'h', 'e', 'l', 'l',
                                        'o', ' ', '~', 0x7f, 0x80, 0xff, 'w', 'o', 'r', 'd'};
    w->begin_section(nullptr, SECTION_ID_PACKET);
    w->print_string("codec_type", "video", 0);
    w->print_integer("stream_index", 0);
    w->print_timestamp("pts", n * 2, 0);
    w->print_time("pts_time", n * 2, kStreamTb, 0);
    w->print_timestamp("dts", AV_NOPTS_VALUE, 0);
    w->print_time("dts_time", AV_NOPTS_VALUE, kStreamTb, 0);
    w->print_value_with_unit("size", sizeof(payload), unit_byte_str);
    w->print_string("flags", n ? "__" : "K_", 0);
    if (!n)
        w->print_data_dump("data", payload, sizeof(payload));
    if (n) {
        AVPacketSideData sd{};
        sd.type = AV_PKT_DATA_NEW_EXTRADATA;
        w->begin_section(nullptr, SECTION_ID_PACKET_SIDE_DATA_LIST);
        w->begin_section(&sd, SECTION_ID_PACKET_SIDE_DATA);
        w->print_string("side_data_type", "New Extradata", 0);
        w->end_section();
        w->end_section();
    }
    w->end_section();
}

// Frame 0 carries tags and the deeply nested side data, frame 1 carries log entries instead.
void write_frame(Writer* w, int n) {
    w->begin_section(nullptr, SECTION_ID_FRAME);
    w->print_string("media_type", "video", 0);
    w->print_integer("key_frame", !n);
    w->print_timestamp("pts", n * 2, 0);
    w->print_time("pts_time", n * 2, kStreamTb, 0);
    w->print_optional("pkt_dts_time");
    if (!n) {
        Dict tags = make_dict({{"lavfi.scene_score", "0.5"}});
        w->print_tags(tags.get(), SECTION_ID_FRAME_TAGS);
        AVFrameSideData sd{};
        sd.type = AV_FRAME_DATA_FILM_GRAIN_PARAMS;
        // Six sections are opened from here and closed by the six calls that end this branch. With
        // the root, the surrounding array and the frame, nine sections are open at the innermost
        // piece, the deepest nesting in these documents.
        w->begin_section(nullptr, SECTION_ID_FRAME_SIDE_DATA_LIST);
        w->begin_section(&sd, SECTION_ID_FRAME_SIDE_DATA);
        w->print_string("side_data_type", "Film grain parameters", 0);
        w->print_integer("seed", 7);
        w->begin_section(nullptr, SECTION_ID_FRAME_SIDE_DATA_COMPONENT_LIST);
        // The section data is a plain string here, not a side data struct: what may be passed
        // depends on the section id, so the two must be changed together.
        w->begin_section("Y Plane 1", SECTION_ID_FRAME_SIDE_DATA_COMPONENT);
        w->print_integer("num_points", 2);
        w->begin_section(nullptr, SECTION_ID_FRAME_SIDE_DATA_PIECE_LIST);
        // A typed element opened without data: it has no type name.
        w->begin_section(nullptr, SECTION_ID_FRAME_SIDE_DATA_PIECE);
        w->print_integer("intensity", 16);
        w->end_section();
        w->end_section();
        w->end_section();
        w->end_section();
        w->end_section();
        w->end_section();
    } else {
        w->begin_section(nullptr, SECTION_ID_FRAME_LOGS);
        w->begin_section(nullptr, SECTION_ID_FRAME_LOG);
        w->print_string("context", "h264", 0);
        w->print_integer("level", 24);
        // The trailing line break is intended content: it makes the structure documents contain a
        // character that line-based output has to deal with.
        w->print_string("message", "concealing errors\n", 0);
        w->end_section();
        w->end_section();
    }
    w->end_section();
}

void write_format(Writer* w) {
    w->begin_section(nullptr, SECTION_ID_FORMAT);
    w->print_string("filename", "in put.mkv", STRING_VALIDATE);
    w->print_integer("nb_streams", 2);
    w->print_string("format_name", "matroska,webm", 0);
    w->print_time("start_time", 0, kTimeBaseQ, 0);
    // Needs a 64-bit literal, as the number exceeds a signed 32-bit int. Read as microseconds it
    // is 3725.5 seconds, or 1:02:05.5, so a sexagesimal form has non-zero hours, minutes and
    // seconds.
    w->print_time("duration", 3725500000LL, kTimeBaseQ, 0);
    // 1536 is 1.5 times 1024, so a binary prefix gives a short fraction.
    w->print_value_with_unit("size", 1536, unit_byte_str);
    w->print_optional("bit_rate");
    w->print_integer("probe_score", 100);
    Dict tags = make_dict({{"encoder", "zv"}, {"title", "Demo"}});
    w->print_tags(tags.get(), SECTION_ID_FORMAT_TAGS);
    w->end_section();
}

// Streams, interleaved packets and frames (one shared array for writers that
// want them together, inside frames otherwise, as the prober does) and the
// format.
void structure_doc(Writer* w) {
    w->begin_section(nullptr, SECTION_ID_ROOT);
    // The choice comes from the writer's definition, not from the case table, so a single document
    // function serves all writers.
    const bool together = w->definition->flags & WRITER_PACKETS_AND_FRAMES_TOGETHER;
    w->begin_section(nullptr, together ? SECTION_ID_PACKETS_AND_FRAMES : SECTION_ID_FRAMES);
    // Packets and frames alternate under one parent, which makes the writer switch element type
    // between neighbours. Numbers 0 and 1 are both needed, since they take opposite branches in
    // write_packet and write_frame.
    write_packet(w, 0);
    write_frame(w, 0);
    write_packet(w, 1);
    write_frame(w, 1);
    w->end_section();
    w->begin_section(nullptr, SECTION_ID_STREAMS);
    write_stream(w, 0);
    write_stream(w, 1);
    w->end_section();
    write_format(w);
    w->end_section();
}

// Values and keys that every writer has to escape in its own way.
void escape_doc(Writer* w) {
    w->begin_section(nullptr, SECTION_ID_ROOT);
    w->begin_section(nullptr, SECTION_ID_FORMAT);
    // The byte 0xff cannot occur in valid UTF-8, so this field gives STRING_VALIDATE something to
    // act on; the other fields of this section pass 0.
    w->print_string("filename", "bad\xff" "name.mkv", STRING_VALIDATE);
    // Includes the semicolon because one case selects it as the separator with s=; and the value
    // then contains that separator too.
    w->print_string("separators", "a|b,c;d:e=f#g.h_i", 0);
    w->print_string("quotes", "say \"hi\" and 'bye'", 0);
    w->print_string("whitespace", "tab\there\nnew\rret", 0);
    w->print_string("symbols", "back\\slash `tick` $dollar & <lt> >gt", 0);
    // A valid two-byte UTF-8 sequence, in contrast to the broken byte in filename.
    w->print_string("utf8", "caf\xc3\xa9", 0);
    // The keys need escaping here as well as the values. The ctrl literal is split before "end"
    // because the e would otherwise be read as another hex digit of \x1f.
    Dict tags = make_dict({
        {"key=with:colon#hash", "v"},
        {"space key", "line1\nline2"},
        {"ctrl", "b\bf\fone\x01us\x1f" "end"},
        {"quote", "\"q\",x"},
    });
    w->print_tags(tags.get(), SECTION_ID_FORMAT_TAGS);
    w->end_section();
    w->end_section();
}

// Long values whose escapes sit at the start, in the middle and at the
// end, so that the plain runs between them are long; one value is longer
// than the writer's output buffer. The cluster holds what any writer
// escapes; control characters that xml forbids go only into tags, whose
// validation replaces them there.
std::string long_value(size_t plain_run, bool controls = false) {
    // 17 characters without the controls and 21 with them.
    const std::string cluster = std::string("\"\\\n\r\t|,;:=#$`&<>'") + (controls ? "\b\f\x01\x1f" : "");
    std::string run;
    // Whole pieces are appended, so the run may overshoot: for 40 the pieces of 13 characters give
    // 13, 26, 39 and then 52. The value is then 3 * 17 + 2 * 52 = 155 characters long. The counter
    // in the text makes a lost or repeated stretch show up in the output.
    for (size_t i = 0; run.size() < plain_run; i++)
        run += "plain text " + std::to_string(i) + " ";
    return cluster + run + cluster + run + cluster;
}

void long_escape_doc(Writer* w) {
    w->begin_section(nullptr, SECTION_ID_ROOT);
    w->begin_section(nullptr, SECTION_ID_PACKETS);
    w->begin_section(nullptr, SECTION_ID_PACKET);
    // The temporary string lives until the end of the statement, so the pointer is valid for the
    // whole print_string call.
    w->print_string("short_run", long_value(40).c_str(), 0);
    w->print_string("long_run", long_value(300).c_str(), 0);
    w->print_string("past_the_buffer", long_value(5000).c_str(), 0);
    // The opposite extreme: escapes directly next to each other, with no plain run between them.
    w->print_string("escapes_only", "\"\"\\\\\n\n", 0);
    w->end_section();
    w->end_section();
    w->begin_section(nullptr, SECTION_ID_FORMAT);
    // Passes true for the controls, which is allowed here because the text goes into a tag.
    const std::string tag = long_value(120, true);
    Dict tags = make_dict({
        {"=key:with#escapes\" ", "x"},
        {"key", tag.c_str()},
    });
    w->print_tags(tags.get(), SECTION_ID_FORMAT_TAGS);
    w->end_section();
    w->end_section();
}

// Opens and closes the root with nothing inside, which shows what a writer emits for the document
// frame alone.
void empty_doc(Writer* w) {
    w->begin_section(nullptr, SECTION_ID_ROOT);
    w->end_section();
}

// PLAIN keeps the defaults that SettingsGuard has just restored; the others change a few fields on
// top of them, so a changed default can alter their output too.
enum Settings { PLAIN, PRETTY, OPTIONAL_ALWAYS, OPTIONAL_NEVER, NO_PRIVATE };

struct GoldenCase {
    // Name of the expected file. The part before the first dot also becomes the test name, so it
    // must be unique in the table and consist of letters, digits and underscores.
    const char* golden;
    const WriterDefinition* def;
    // Writer options as key=value pairs joined by colons, such as nk=1:p=0, or null for none.
    const char* options;
    void (*doc)(Writer*);
    Settings settings;
    const char* show_entries = nullptr;  // a -show_entries selection; every section when null
};

// Some keys of some sections: the rest of each section is left out, while
// the sections themselves are still opened by the content.
constexpr const char* kSelection = "packet=pts,flags:frame=pts_time:stream=index,codec_name:stream_tags=language:"
                                   "format=filename,probe_score:stream_side_data=rotation";

// A row runs one document through one writer, first with default options, then with escapes, long
// values, writer options, global settings, selections and an empty root. A new row needs its own
// golden file. Rows without a sixth value leave show_entries null.
const GoldenCase kCases[] = {
    {"default.txt", &default_writer, nullptr, structure_doc, PLAIN},
    {"compact.txt", &compact_writer, nullptr, structure_doc, PLAIN},
    {"csv.txt", &csv_writer, nullptr, structure_doc, PLAIN},
    {"flat.txt", &flat_writer, nullptr, structure_doc, PLAIN},
    {"ini.txt", &ini_writer, nullptr, structure_doc, PLAIN},
    {"json.txt", &json_writer, nullptr, structure_doc, PLAIN},
    {"xml.txt", &xml_writer, nullptr, structure_doc, PLAIN},

    {"default_escape.txt", &default_writer, nullptr, escape_doc, PLAIN},
    {"compact_escape.txt", &compact_writer, nullptr, escape_doc, PLAIN},
    {"compact_escape_none.txt", &compact_writer, "e=none", escape_doc, PLAIN},
    {"compact_escape_csv_semicolon.txt", &compact_writer, "e=csv:s=;", escape_doc, PLAIN},
    {"csv_escape.txt", &csv_writer, nullptr, escape_doc, PLAIN},
    {"flat_escape.txt", &flat_writer, nullptr, escape_doc, PLAIN},
    {"ini_escape.txt", &ini_writer, nullptr, escape_doc, PLAIN},
    {"json_escape.txt", &json_writer, nullptr, escape_doc, PLAIN},
    {"xml_escape.txt", &xml_writer, nullptr, escape_doc, PLAIN},

    {"default_long_escape.txt", &default_writer, nullptr, long_escape_doc, PLAIN},
    {"compact_long_escape.txt", &compact_writer, nullptr, long_escape_doc, PLAIN},
    {"compact_long_escape_csv.txt", &compact_writer, "e=csv", long_escape_doc, PLAIN},
    {"csv_long_escape.txt", &csv_writer, nullptr, long_escape_doc, PLAIN},
    {"flat_long_escape.txt", &flat_writer, nullptr, long_escape_doc, PLAIN},
    {"ini_long_escape.txt", &ini_writer, nullptr, long_escape_doc, PLAIN},
    {"json_long_escape.txt", &json_writer, nullptr, long_escape_doc, PLAIN},
    {"xml_long_escape.txt", &xml_writer, nullptr, long_escape_doc, PLAIN},

    {"default_nw.txt", &default_writer, "nw=1", structure_doc, PLAIN},
    {"default_nk.txt", &default_writer, "nk=1", structure_doc, PLAIN},
    {"compact_semicolon.txt", &compact_writer, "s=;", structure_doc, PLAIN},
    {"compact_nokey_nosection.txt", &compact_writer, "nk=1:p=0", structure_doc, PLAIN},
    {"csv_p0_semicolon.txt", &csv_writer, "p=0:s=;", structure_doc, PLAIN},
    {"csv_keys.txt", &csv_writer, "nokey=0", structure_doc, PLAIN},
    {"flat_underscore.txt", &flat_writer, "s=_", structure_doc, PLAIN},
    {"flat_not_hierarchical.txt", &flat_writer, "h=0", structure_doc, PLAIN},
    {"ini_not_hierarchical.txt", &ini_writer, "hierarchical=0", structure_doc, PLAIN},
    {"json_compact.txt", &json_writer, "c=1", structure_doc, PLAIN},
    {"xml_qualified.txt", &xml_writer, "q=1", structure_doc, PLAIN},
    {"xml_xsd_strict.txt", &xml_writer, "x=1", structure_doc, NO_PRIVATE},

    {"default_pretty.txt", &default_writer, nullptr, structure_doc, PRETTY},
    {"json_pretty.txt", &json_writer, nullptr, structure_doc, PRETTY},
    {"default_optional_never.txt", &default_writer, nullptr, structure_doc, OPTIONAL_NEVER},
    {"json_optional_never.txt", &json_writer, nullptr, structure_doc, OPTIONAL_NEVER},
    {"json_optional_always.txt", &json_writer, nullptr, structure_doc, OPTIONAL_ALWAYS},
    {"xml_optional_always.txt", &xml_writer, nullptr, structure_doc, OPTIONAL_ALWAYS},

    {"default_selected.txt", &default_writer, nullptr, structure_doc, PLAIN, kSelection},
    {"compact_selected.txt", &compact_writer, nullptr, structure_doc, PLAIN, kSelection},
    {"flat_selected.txt", &flat_writer, nullptr, structure_doc, PLAIN, kSelection},
    {"ini_selected.txt", &ini_writer, nullptr, structure_doc, PLAIN, kSelection},
    {"json_selected.txt", &json_writer, nullptr, structure_doc, PLAIN, kSelection},
    {"xml_selected.txt", &xml_writer, nullptr, structure_doc, PLAIN, kSelection},

    {"default_empty.txt", &default_writer, nullptr, empty_doc, PLAIN},
    {"flat_empty.txt", &flat_writer, nullptr, empty_doc, PLAIN},
    {"ini_empty.txt", &ini_writer, nullptr, empty_doc, PLAIN},
    {"json_empty.txt", &json_writer, nullptr, empty_doc, PLAIN},
    {"xml_empty.txt", &xml_writer, nullptr, empty_doc, PLAIN},
};

// Changes the global writer_settings, so it must run after SettingsGuard is constructed, which
// would otherwise reset the changes, and before run_writer.
void apply_settings(Settings s) {
    WriterSettings& ws = writer_settings;
    switch (s) {
    case PLAIN: break;
    case PRETTY:
        // All four switches go on together, so the pretty cases cover units, prefixes and
        // sexagesimal times in one output.
        ws.show_value_unit = ws.use_value_prefix = ws.use_byte_value_binary_prefix = 1;
        ws.use_value_sexagesimal_format = 1;
        break;
    case OPTIONAL_ALWAYS: ws.show_optional_fields = 1; break;
    case OPTIONAL_NEVER: ws.show_optional_fields = 0; break;
    case NO_PRIVATE: ws.show_private_data = 0; break;
    }
}

class WriterGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(WriterGolden, MatchesGoldenFile) {
    const GoldenCase& c = GetParam();
    // Declared first so that its destructor restores the global settings even when an ASSERT below
    // returns early; otherwise one case would leak its settings into the next.
    vwtest::SettingsGuard guard;
    vwtest::LogCapture quiet(AV_LOG_QUIET);  // keeps expected warnings off the test log
    apply_settings(c.settings);
    SectionSelectionSet selection{};
    if (c.show_entries) {
        // A result of zero or less ends the test here, before a writer is opened with a selection
        // that chose nothing.
        ASSERT_GT(parse_show_entries(selection, "show_entries", c.show_entries), 0);
    }
    // A null selection makes run_writer fall back to its own set, which shows all sections in
    // full.
    vwtest::WriterRun run = vwtest::run_writer(c.def, c.options, c.doc, c.show_entries ? &selection : nullptr);
    // Must come after run_writer, because the writer holds a pointer to the selection until it is
    // closed. The output is a separate string in run and is not affected.
    free_section_selection(selection);
    // Stops before the comparison, since after a failed open the output is empty and close_ret
    // still has its initial 0.
    ASSERT_EQ(run.open_ret, 0);
    EXPECT_EQ(run.close_ret, 0);
    vwtest::check_golden(c.golden, run.out);
    // Compares the definition, so rows with options, settings or selections are parsed as well.
    // This check does not depend on the golden file: malformed output fails even if the stored
    // file contains the same text.
    if (c.def == &json_writer) {
        EXPECT_TRUE(vwtest::is_strict_json(run.out)) << run.out;
    }
    if (c.def == &xml_writer) {
        EXPECT_TRUE(vwtest::is_wellformed_xml(run.out)) << run.out;
    }
}

std::string case_name(const ::testing::TestParamInfo<GoldenCase>& info) {
    std::string name = info.param.golden;
    // Turns json_pretty.txt into json_pretty, as a dot is not allowed in a test name. Without a
    // dot, find returns npos and the whole name is kept.
    name = name.substr(0, name.find('.'));
    return name;
}

// The names come out as AllWriters/WriterGolden.MatchesGoldenFile/json_pretty, which can be used
// to filter for a single case.
INSTANTIATE_TEST_SUITE_P(AllWriters, WriterGolden, ::testing::ValuesIn(kCases), case_name);

}  // namespace
