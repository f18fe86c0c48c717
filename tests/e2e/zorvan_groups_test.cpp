// Programs and stream groups written by the real program: a transport
// stream program read back by the prober and mediainfo, IAMF audio elements
// and a mix presentation made from two audio inputs in MP4, the same groups
// re-created from that file with "map=", and refused entries with their
// message and exit code.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/remux_support.h"

extern "C" {
#include <libavutil/error.h>
}

namespace {

using zvtest::json_eval;

constexpr int kEinval = zvtest::exit_status(AVERROR(EINVAL));

// Two generated tones of `seconds` seconds as WAV files: a.wav mono, b.wav stereo.
struct TwoTones {
    // Members are initialized in the order they are declared, so dir has to stay ahead of a and b,
    // which are built from it.
    std::string dir = zvtest::temp_dir();
    std::string a = dir + "/a.wav", b = dir + "/b.wav";
    // Both files come from a filter source, so no fixture is needed. A failure here is recorded
    // but does not stop the test, because the ASSERT macros cannot be used in a constructor.
    explicit TwoTones(const char* seconds) {
        const std::string d = std::string("duration=") + seconds + ":sample_rate=48000";
        zvtest::TimedResult r =
            zvtest::zorvan({"-y", "-filter_complex", "sine=frequency=440:" + d, "-c:a", "pcm_s16le", a});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // The sine source is mono; aformat is what makes this file stereo.
        r = zvtest::zorvan({"-y", "-filter_complex", "sine=frequency=660:" + d + ",aformat=channel_layouts=stereo",
                            "-c:a", "pcm_s16le", b});
        EXPECT_EQ(r.exit_code, 0) << r.err;
    }
};

// `section` is a single -show_... option. The output is returned even when the prober fails, so
// the checks of the caller then report on whatever was printed.
std::string probe_json(const std::string& path, const char* section) {
    zvtest::RunResult r = zvtest::run_vesklar({"-v", "error", section, "-of", "json", path});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

// One program holding both streams, titled: the transport stream names its
// service after the title.
TEST(OutputPrograms, TitledProgramInTransportStream) {
    // st= counts output streams, whose order follows the -map options: 0 is the mono tone and 1
    // the stereo one. The description gives no program number, and the file is expected to come
    // back with number 1.
    TwoTones in("2");
    const std::string out = in.dir + "/p.ts";
    zvtest::TimedResult r = zvtest::zorvan({"-y", "-i", in.a, "-i", in.b, "-map", "0", "-map", "1", "-c:a", "mp2",
                                            "-program", "title=Main:st=0:st=1", "-f", "mpegts", out});
    ASSERT_EQ(r.exit_code, 0) << r.err;

    const std::string j = probe_json(out, "-show_programs");
    EXPECT_EQ(json_eval(j, "len(d['programs'])"), "1") << j;
    EXPECT_EQ(json_eval(j, "d['programs'][0]['program_num']"), "1") << j;
    EXPECT_EQ(json_eval(j, "d['programs'][0]['nb_streams']"), "2") << j;
    EXPECT_EQ(json_eval(j, "[s['index'] for s in d['programs'][0]['streams']]"), "[0, 1]") << j;
    EXPECT_EQ(json_eval(j, "d['programs'][0]['tags']['service_name']"), "Main") << j;

    // This second opinion is optional: where the tool is not installed, the prober's checks above
    // stand alone.
    if (zvtest::have_tool("mediainfo")) {
        zvtest::RunResult mi = zvtest::run_tool("mediainfo", {"--Output=JSON", out});
        const std::string menu = "[t for t in d['media']['track'] if t['@type'] == 'Menu'][0]";
        EXPECT_EQ(json_eval(mi.out, menu + "['MenuID']"), "1") << mi.out;
        EXPECT_EQ(json_eval(mi.out, menu + "['ServiceName']"), "Main") << mi.out;
        EXPECT_EQ(json_eval(mi.out, menu + "['List_StreamPos']"), "0 / 1") << mi.out;
    }
}

// The three IAMF groups made from the two tones: one audio element per
// input and a mix of both. Stream ids must differ: they are the substream
// ids inside the IAMF track.
std::vector<std::string> iamf_args(const TwoTones& in, const std::string& out) {
    // A comma separates the keys of the group from its layer or submix, and "|" separates the
    // parts inside a submix. stg= is the position of a group on the command line, not its id, so
    // the two audio elements must stay ahead of the mix and in this order. "-streamid 1:1" gives
    // output stream 1 the id 1.
    return {"-y", "-i", in.a, "-i", in.b, "-map", "0", "-map", "1", "-c:a", "flac", "-streamid", "1:1",
            "-stream_group", "type=iamf_audio_element:id=1:st=0,layer=ch_layout=mono",
            "-stream_group", "type=iamf_audio_element:id=2:st=1,layer=ch_layout=stereo",
            "-stream_group",
            "type=iamf_mix_presentation:id=3:stg=0:stg=1:annotations=en-us=Both,"
            "submix=parameter_id=100:parameter_rate=48000"
            "|element=stg=0:parameter_id=101:parameter_rate=48000:annotations=en-us=Low"
            "|element=stg=1:parameter_id=102:parameter_rate=48000:annotations=en-us=High"
            "|layout=sound_system=stereo",
            out};
}

TEST(OutputStreamGroups, IamfMixOfTwoInputs) {
    TwoTones in("0.5");
    const std::string out = in.dir + "/mix.mp4";
    zvtest::TimedResult r = zvtest::zorvan(iamf_args(in, out));
    ASSERT_EQ(r.exit_code, 0) << r.err;

    const std::string j = probe_json(out, "-show_stream_groups");
    // Ids are printed in hexadecimal. The mix names no stream itself; its two streams come in
    // through stg=0 and stg=1.
    EXPECT_EQ(json_eval(j, "[(g['id'], g['type'], g['nb_streams']) for g in d['stream_groups']]"),
              "[('0x1', 'IAMF Audio Element', 1), ('0x2', 'IAMF Audio Element', 1), "
              "('0x3', 'IAMF Mix Presentation', 2)]")
        << j;
    // The slice leaves out the third group, the mix, whose components hold submixes and not
    // layers.
    EXPECT_EQ(json_eval(j, "[[l['channel_layout'] for l in g['components'][0]['subcomponents']] "
                           "for g in d['stream_groups'][:2]]"),
              "[['mono'], ['stereo']]")
        << j;
    const std::string submix = "d['stream_groups'][2]['components'][0]['subcomponents'][1]";
    // Two values separated by a comma come back joined by a blank, hence "2 1".
    EXPECT_EQ(json_eval(j, submix + "['nb_elements'], " + submix + "['nb_layouts']"), "2 1") << j;
    // The pieces of a submix hold elements and layouts side by side, so each check filters on a
    // key that just one kind has. The stream_id values match the id= numbers of the audio elements
    // (1 and 2), not their positions 0 and 1.
    EXPECT_EQ(json_eval(j, "[(p['stream_id'], p['subpieces'][0]['en-us']) for p in " + submix +
                               "['pieces'] if 'stream_id' in p]"),
              "[(1, 'Low'), (2, 'High')]")
        << j;
    EXPECT_EQ(json_eval(j, "[p['sound_system'] for p in " + submix + "['pieces'] if 'sound_system' in p]"),
              "['stereo']")
        << j;

    // Both substreams carry their packets.
    const zvtest::MediaRecord m = zvtest::read_media(out);
    // The counts below index streams 0 and 1, so both must exist before going on.
    ASSERT_EQ(m.streams.size(), 2u);
    EXPECT_GT(m.count(0), 0);
    // Both tones have the same length, sample rate and encoder, so they must yield the same number
    // of packets.
    EXPECT_EQ(m.count(1), m.count(0));
    if (zvtest::have_tool("mediainfo")) {
        zvtest::RunResult mi = zvtest::run_tool("mediainfo", {"--Output=JSON", out});
        // The prober shows two streams, but mediainfo is expected to see one audio track that
        // holds both substreams.
        EXPECT_EQ(json_eval(mi.out, "[t['Format'] for t in d['media']['track'] if t['@type'] == 'Audio']"), "['iamf']")
            << mi.out;
    }
}

// A single layer= token: an audio element with one layer.
TEST(OutputStreamGroups, AudioElementWithOneLayer) {
    // Only the stereo tone is an input, so st=0 is that file here. The mix refers to the element
    // by its position, stg=0, although the element's id is 7.
    TwoTones in("0.5");
    const std::string out = in.dir + "/element.mp4";
    zvtest::TimedResult r =
        zvtest::zorvan({"-y", "-i", in.b, "-c:a", "flac", "-stream_group",
                        "type=iamf_audio_element:id=7:st=0,layer=ch_layout=stereo", "-stream_group",
                        "type=iamf_mix_presentation:stg=0,submix=parameter_rate=48000|element=stg=0:parameter_rate="
                        "48000|layout=sound_system=stereo",
                        out});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string j = probe_json(out, "-show_stream_groups");
    EXPECT_EQ(json_eval(j, "d['stream_groups'][0]['id'], d['stream_groups'][0]['components'][0]['nb_layers']"),
              "0x7 1")
        << j;
}

// "map=" re-creates every group of the IAMF file: the prober prints the same
// groups for the copy as for the original, and the packets are the same.
TEST(OutputStreamGroups, MapRecreatesInputGroups) {
    // "map=0=1" names input file 0 and its group 1. The st= and stg= keys that follow tie the new
    // group to streams and groups of the output, so the elements again come before the mix.
    TwoTones in("0.5");
    const std::string src = in.dir + "/mix.mp4", copy = in.dir + "/copy.mp4";
    zvtest::TimedResult r = zvtest::zorvan(iamf_args(in, src));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Stream copy keeps the packet checksums comparable, and -streamid is repeated so that the
    // copy gets the same ids as the source.
    r = zvtest::zorvan({"-y", "-i", src, "-map", "0", "-c", "copy", "-streamid", "1:1", "-stream_group",
                        "map=0=0:st=0", "-stream_group", "map=0=1:st=1", "-stream_group", "map=0=2:stg=0:stg=1",
                        copy});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string want = probe_json(src, "-show_stream_groups");
    // Without this check, two files that both lack groups would pass the comparison below.
    EXPECT_EQ(json_eval(want, "len(d['stream_groups'])"), "3") << want;
    EXPECT_EQ(probe_json(copy, "-show_stream_groups"), want);
    const zvtest::MediaRecord a = zvtest::read_media(src), b = zvtest::read_media(copy);
    // Comparing the checksums stream by stream also catches substreams that were swapped in the
    // copy.
    EXPECT_EQ(b.crcs(0), a.crcs(0));
    EXPECT_EQ(b.crcs(1), a.crcs(1));
}

// ------------------------------------------------------------------ refusals

struct RefusedCase {
    // Becomes the last part of the test's name, so it must be unique and use only letters, digits
    // and underscores.
    const char* name;
    std::vector<std::string> options;  // before the output
    std::string message;               // a whole line of standard error, after the context prefix
};

// GoogleTest finds this by argument lookup and prints the case name instead of the bytes of the
// struct.
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedEntries : public ::testing::TestWithParam<RefusedCase> {};

// Every case shares one command and differs only in the options put just before the output, which
// therefore apply to refused.mp4. Both the specific message and the stage that gave up must
// appear.
TEST_P(RefusedEntries, FailWithTheirMessage) {
    // Static, so that the cases run in one process generate the tones once; they only read them.
    static const TwoTones in("0.1");
    const RefusedCase& c = GetParam();
    std::vector<std::string> args = {"-y", "-i", in.a, "-i", in.b, "-map", "0", "-map", "1", "-c:a", "flac"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(in.dir + "/refused.mp4");
    zvtest::TimedResult r = zvtest::zorvan(args);
    EXPECT_EQ(r.exit_code, kEinval) << r.err;
    // The "] " that ends the context prefix anchors the message to its start, so extra words in
    // front of it would fail the test.
    EXPECT_NE(r.err.find("] " + c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Error opening output files: Invalid argument\n"), std::string::npos) << r.err;
}

// A complete element description, so the case that uses it gets past its first group and fails in
// the mix.
const std::string kElement = "type=iamf_audio_element:id=1:st=0,layer=ch_layout=mono";

// The inputs give output streams 0 and 1, so st=2 is the first index out of range. In the mix case
// the element is group 0 and the mix asks for stg=2, which does not exist. WAV inputs have no
// stream groups, so even "map=0=0" finds nothing to copy.
INSTANTIATE_TEST_SUITE_P(
    Groups, RefusedEntries,
    ::testing::Values(
        RefusedCase{"unknown_program_key", {"-program", "title=Main:name=x:st=0"}, "Unknown program key name.\n"},
        RefusedCase{"program_syntax", {"-program", "st"}, "Error parsing program description st\n"},
        RefusedCase{"group_without_type", {"-stream_group", "st=0"},
                    "No type specified for Stream Group in \"st=0\"\n"},
        RefusedCase{"group_type_unknown", {"-stream_group", "type=tile_grid:st=0"},
                    "Invalid group type \"tile_grid\"\n"},
        RefusedCase{"stream_out_of_range", {"-stream_group", "type=iamf_audio_element:st=2,layer="},
                    "Invalid stream index 2\n"},
        RefusedCase{"element_without_layer", {"-stream_group", "type=iamf_audio_element:st=0"},
                    "No layer in audio element description\n"},
        RefusedCase{"unknown_layer_key", {"-stream_group", "type=iamf_audio_element:st=0,layer=channels=2"},
                    "Unknown layer key channels.\n"},
        RefusedCase{"mix_element_group_missing",
                    {"-stream_group", kElement, "-stream_group", "type=iamf_mix_presentation,submix=element=stg=2"},
                    "Invalid or missing stream group index in submix element description \"stg=2\"\n"},
        RefusedCase{"unknown_group_key", {"-stream_group", "type=iamf_audio_element:st=0:lang=en,layer="},
                    "Unknown group key lang.\n"},
        RefusedCase{"map_without_group", {"-stream_group", "map=0=0"}, "Invalid input stream group index: 0.\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
