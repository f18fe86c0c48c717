// The exact output of the prober on the fixtures, per writer, checked
// against golden files (ZV_UPDATE_GOLDEN=1 regenerates them). -bitexact
// keeps library long names and versions out of the goldens.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vesklar_e2e_support.h"

namespace {

using vktest::check_golden;
using vktest::run_in_fixtures;

// Each name is used twice, as the value of -of and as part of the golden file's name. The table
// below copies this list during start-up, so it has to stay defined above it.
const std::vector<std::string> kAllWriters = {"default", "compact", "csv", "flat", "ini", "json", "xml"};

// Asks for the sections about the container and its streams. Packets and frames are left out,
// which keeps the goldens short.
const std::vector<std::string> kShowEverything = {"-show_format", "-show_streams", "-show_programs",
                                                  "-show_chapters", "-show_stream_groups"};

// One fixture printed in full by each listed writer, with one golden file per pair.
struct FullCase {
    // Serves as the input argument and as the stem of the golden's name, so renaming a fixture
    // means renaming its goldens.
    const char* fixture;
    std::vector<std::string> writers;
};

// Five fixtures with seven writers and two with two give 39 runs and as many golden files. A new
// row needs its goldens generated before it can pass.
const FullCase kFullCases[] = {
    {"multi.mkv", kAllWriters},
    {"tags.wav", kAllWriters},
    {"two_programs.ts", kAllWriters},
    {"rotated.mp4", kAllWriters},
    {"cover.m4a", kAllWriters},
    {"tiny.y4m", {"default", "json"}},
    {"subs.srt", {"default", "json"}},
};

// Only standard output is compared with the golden; standard error is shown when the status is
// wrong.
TEST(VesklarGolden, EverySectionPerWriter) {
    for (const FullCase& c : kFullCases) {
        for (const std::string& writer : c.writers) {
            SCOPED_TRACE(std::string(c.fixture) + " " + writer);
            std::vector<std::string> args = {"-bitexact", "-of", writer};
            args.insert(args.end(), kShowEverything.begin(), kShowEverything.end());
            args.push_back(c.fixture);
            const auto r = run_in_fixtures(args);
            EXPECT_EQ(r.exit_code, 0) << r.err;
            // The name joins fixture and writer, for example multi.mkv.json.txt.
            check_golden(std::string(c.fixture) + "." + writer + ".txt", r.out);
        }
    }
}

// Key selections and print settings: name, arguments, writers.
struct SelectionCase {
    // More than a label: it names the golden file, and the prefix error_ makes the test expect a
    // failing exit status. It must be unique in the table, or two rows would share a golden.
    const char* name;
    // Holds the input file too, usually at the end; the pixel format rows have none, as they need
    // no input.
    std::vector<std::string> args;
    // Limited to the writers whose output is of interest for the row, since each one adds a golden
    // file.
    std::vector<std::string> writers;
};

// Some rows are meant to be read together: no_private_data and private_data make the same
// selection and differ in one switch, so their goldens show what it removes. Version options
// cannot be added here, because the prober refuses them together with the -bitexact that the test
// puts in front.
const SelectionCase kSelectionCases[] = {
    // A nested selection alone requests its enclosing content.
    {"stream_tags_language", {"-show_entries", "stream_tags=language", "multi.mkv"}, {"default", "json", "xml"}},
    {"format_duration_size", {"-show_entries", "format=duration,size", "h264_aac.mp4"}, {"default", "flat"}},
    // Side-data element headers stay even when none of their keys is selected.
    {"stream_index_side_data", {"-show_entries", "stream=index", "rotated.mp4"}, {"default", "compact", "json"}},
    // The title key in every tags section; everything holding tags appears,
    // packets and frames included (two packets are enough to show them).
    {"tags_title", {"-show_entries", "tags=title", "-read_intervals", "%+#2", "multi.mkv"}, {"default", "ini"}},
    {"two_specs", {"-show_entries", "stream=index,codec_type:format=nb_streams", "two_programs.ts"},
     {"default", "csv"}},
    // Programs count their streams from the container but list only selected ones.
    {"programs_select_v0", {"-select_streams", "v:0", "-show_programs", "two_programs.ts"}, {"default", "json"}},
    {"select_audio", {"-select_streams", "a", "-show_entries", "stream=index,codec_type", "multi.mkv"},
     {"default"}},
    {"pretty", {"-pretty", "-show_format", "-show_streams", "h264_aac.mp4"}, {"default"}},
    {"unit_prefix", {"-unit", "-prefix", "-byte_binary_prefix", "-show_entries", "format=size,bit_rate:stream=sample_rate,bit_rate", "h264_aac.mp4"},
     {"default"}},
    {"sexagesimal", {"-sexagesimal", "-show_entries", "format=duration:stream=start_time,duration", "multi.mkv"},
     {"default"}},
    {"optional_always", {"-show_optional_fields", "always", "-show_streams", "tags.wav"}, {"json", "xml"}},
    {"optional_never", {"-show_optional_fields", "never", "-show_format", "-show_streams", "tags.wav"},
     {"default", "json"}},
    {"no_private_data", {"-noshow_private_data", "-show_entries", "stream=index,is_avc,nal_length_size", "h264_aac.mp4"},
     {"default"}},
    {"private_data", {"-show_entries", "stream=index,is_avc,nal_length_size", "h264_aac.mp4"}, {"default"}},
    {"print_filename", {"-print_filename", "shown name.mp4", "-show_entries", "format=filename", "h264_aac.mp4"},
     {"default", "json"}},
    {"extradata", {"-show_data", "-show_data_hash", "MD5", "-show_entries",
                   "stream=index,extradata,extradata_size,extradata_hash", "h264_aac.mp4"},
     {"default", "json"}},
    {"no_find_stream_info", {"-nofind_stream_info", "-show_entries", "stream=index,codec_name,nb_frames",
                             "tiny.y4m"},
     {"default"}},
    {"pixel_formats", {"-show_pixel_formats", "-show_entries", "pixel_format=name,nb_components,bits_per_pixel"},
     {"compact"}},
    {"pixel_format_details", {"-show_entries", "pixel_format=name:pixel_format_flags:pixel_format_components"},
     {"json"}},
    {"dispositions_only", {"-show_entries", "stream_disposition=default,attached_pic", "cover.m4a"}, {"default"}},
    {"chapters_sv_replace", {"-show_chapters", "multi.mkv"}, {"default"}},
    {"error_missing", {"-show_error", "missing.mp4"}, {"default", "json", "xml"}},
};

// Works like the test above, but each row brings its own options and input, and a row may expect
// the run to fail.
TEST(VesklarGolden, SelectionsAndSettings) {
    for (const SelectionCase& c : kSelectionCases) {
        for (const std::string& writer : c.writers) {
            SCOPED_TRACE(std::string(c.name) + " " + writer);
            std::vector<std::string> args = {"-bitexact", "-of", writer};
            args.insert(args.end(), c.args.begin(), c.args.end());
            const auto r = run_in_fixtures(args);
            // rfind with position 0 can match only at the start, so this is a prefix test:
            // error_missing expects status 1, while a name with error_ further inside would still
            // expect 0.
            const bool expect_failure = std::string(c.name).rfind("error_", 0) == 0;
            EXPECT_EQ(r.exit_code, expect_failure ? 1 : 0) << r.err;
            // Checked for failing runs as well, since the error section they print goes to
            // standard output. The name is built as in stream_tags_language.xml.txt.
            check_golden(std::string(c.name) + "." + writer + ".txt", r.out);
        }
    }
}

}  // namespace
