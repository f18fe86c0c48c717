// Refused command lines of a remux: each prints its documented message and
// ends with its exit code (the low byte of the negative error code, so
// EINVAL gives 234 and ENOENT 254). Also the overwrite check with -y, -n
// and the interactive question.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/fixtures_remux.h"
#include "support/remux_support.h"

extern "C" {
#include <libavutil/error.h>
}

namespace {

// Runs the command-line program with arguments it has to refuse, or with an output that already
// exists, and compares exit code, stderr text and files left behind with what is expected. The
// refusals are rows of a table; one parameterised test fills the placeholders of a row with paths
// from a fresh folder, in the arguments and in the expected messages alike, so both name the same
// files. The overwrite test needs control over standard input, which the table has no field for,
// so it loops over its own rows and reuses a single output path.
constexpr int kEinval = zvtest::exit_status(AVERROR(EINVAL));
// EINVAL is 22, so the low byte of -22 is 256 - 22 = 234; ENOENT is 2, which gives 254. Rows of
// the table use 254 as a literal, and these checks stop the build if the helper or the errno
// values no longer agree with it.
static_assert(kEinval == 234);
static_assert(zvtest::exit_status(AVERROR(ENOENT)) == 254);

// "@in" is replaced by the H.264/AAC MP4 fixture, "@wav" by the WAV one,
// "@out" by a fresh output path in the test's folder.
struct ErrorCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    std::vector<std::string> args;
    // Compared exactly. The two usage rows at the top expect a plain 1, the others a status taken
    // from an error code.
    int exit_code;
    // Each entry must occur somewhere in stderr. They are searched separately, so their order and
    // the text between them are not checked; an entry ending in a newline also pins the end of its
    // line.
    std::vector<std::string> messages;
};

// The table is a local static, built on the first call, so it is complete whenever the suite's
// instantiation asks for it.
const std::vector<ErrorCase>& error_cases() {
    static const std::vector<ErrorCase> cases = {
        {"no_arguments", {}, 1, {"Use -h to get full help or, even better, run 'man zorvan'\n"}},
        {"no_output", {"-i", "@in"}, 1, {"At least one output file must be specified\n"}},
        {"missing_input", {"-i", "@missing", "-c", "copy", "@out"}, 254,
         {"Error opening input: No such file or directory", "Error opening input file @missing.",
          "Error opening input files: No such file or directory"}},
        {"unknown_protocol", {"-i", "nosuchproto://x", "-c", "copy", "@out"},
         zvtest::exit_status(AVERROR_PROTOCOL_NOT_FOUND),
         {"Error opening input: Protocol not found", "Did you mean file:nosuchproto://x?"}},
        {"unknown_input_format", {"-f", "nosuchformat", "-i", "@in", "-c", "copy", "@out"}, kEinval,
         {"Unknown input format: 'nosuchformat'"}},
        {"unknown_output_format", {"-i", "@in", "-c", "copy", "-f", "nosuchformat", "@out"}, kEinval,
         {"Error initializing the muxer for @out: Invalid argument"}},
        {"map_file_index", {"-i", "@in", "-map", "1", "-c", "copy", "@out"}, kEinval,
         {"Invalid input file index: 1.\n"}},
        {"map_no_match", {"-i", "@wav", "-map", "0:v", "-c", "copy", "@out"}, kEinval,
         {"Stream map '0:v' matches no streams.\nTo ignore this, add a trailing '?' to the map.\n"}},
        {"negative_map_first", {"-i", "@in", "-map", "-0:a", "-c", "copy", "@out"}, kEinval,
         {"Stream map '-0:a' matches no streams.\nTo ignore this, add a trailing '?' to the map.\n"}},
        {"map_trailing_garbage", {"-i", "@in", "-map", "0:v:0:junk", "-c", "copy", "@out"}, kEinval,
         {"Trailing garbage after stream specifier: junk\n"}},
        {"map_disabled", {"-vn", "-i", "@in", "-map", "0:v", "-c", "copy", "@out"}, kEinval,
         {"Stream map '0:v' matches disabled streams.\nTo ignore this, add a trailing '?' to the map.\n"}},
        {"all_types_off", {"-i", "@wav", "-vn", "-an", "-sn", "-dn", "@out"}, kEinval,
         {"Output file does not contain any stream\n"}},
        {"target_norm", {"-i", "@wav", "-target", "vcd", "@out"}, kEinval,
         {"Could not determine norm (PAL/NTSC/NTSC-Film) for target.\n",
          "Please prefix target with \"pal-\", \"ntsc-\" or \"film-\",\n", "or set a framerate with \"-r xxx\".\n"}},
        {"target_unknown", {"-i", "@in", "-target", "pal-bogus", "@out"}, kEinval, {"Unknown target: bogus\n"}},
        {"output_to_before_ss", {"-i", "@in", "-ss", "2", "-to", "1", "-c", "copy", "@out"}, kEinval,
         {"-to value smaller than -ss; aborting.\n"}},
        {"input_to_before_ss", {"-ss", "2", "-to", "1", "-i", "@in", "-c", "copy", "@out"}, kEinval,
         {"-to value smaller than -ss; aborting."}},
        {"sseof_positive", {"-sseof", "0", "-i", "@in", "-c", "copy", "@out"}, kEinval,
         {"-sseof value must be negative; aborting"}},
        {"readrate_negative", {"-readrate", "-1", "-i", "@in", "-c", "copy", "@out"}, kEinval,
         {"Option -readrate is -1.000; it must be non-negative."}},
        {"isync_missing_input", {"-isync", "5", "-i", "@in", "-c", "copy", "@out"}, kEinval,
         {"-isync for input 0 references non-existent input 5.\n"}},
        {"isync_with_copyts", {"-copyts", "-i", "@in", "-isync", "0", "-i", "@wav", "-c", "copy", "@out"}, kEinval,
         {"Use of -isync requires that start_at_zero be set if copyts is set.\n"}},
        {"bad_bsf", {"-i", "@in", "-c", "copy", "-bsf:v", "nosuchbsf", "@out"},
         zvtest::exit_status(AVERROR_BSF_NOT_FOUND), {"Error parsing bitstream filter sequence 'nosuchbsf': "}},
        {"filter_with_copy", {"-i", "@in", "-c", "copy", "-vf", "null", "@out"}, zvtest::exit_status(AVERROR(ENOSYS)),
         {"Filtergraph 'null' was specified, but codec copy was selected. Filtering and streamcopy cannot be used together.\n"}},
        {"empty_attachment", {"-i", "@in", "-c", "copy", "-attach", "@empty", "@out"},
         zvtest::exit_status(AVERROR_INVALIDDATA), {"Could not get size of the attachment @empty.\n"}},
        {"missing_attachment", {"-i", "@in", "-c", "copy", "-attach", "@missing", "@out"}, 254,
         {"Could not open attachment file @missing.\n"}},
        {"both_y_and_n", {"-y", "-n", "-i", "@in", "-c", "copy", "@out"}, kEinval,
         {"Error, both -y and -n supplied. Exiting.\n"}},
        {"output_is_input", {"-y", "-i", "@copy", "-c", "copy", "@copy"}, kEinval,
         {"Output @copy same as Input #0 - exiting\n", "Zorvan cannot edit existing files in-place.\n"}},
    };
    return cases;
}

// Replaces every occurrence of each key, searching from the start again after each replacement. A
// value must therefore not contain its own key, or the loop would never end. With "@missing"
// mapped to "/tmp/a/missing.mp4", "Error opening input file @missing." becomes "Error opening
// input file /tmp/a/missing.mp4.".
std::string substitute(std::string s, const std::map<std::string, std::string>& values) {
    // The map yields its keys in sorted order, so a key that begins with another comes after it: a
    // new "@input" would already have lost its "@in". No key in use is the start of another.
    for (const auto& [key, value] : values)
        for (size_t pos; (pos = s.find(key)) != std::string::npos;)
            s.replace(pos, key.size(), value);
    return s;
}

// Failure messages name the case instead of dumping its bytes.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class RemuxErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(RemuxErrors, MessageAndExitCode) {
    const ErrorCase& c = GetParam();
    const std::string dir = zvtest::temp_dir();
    zvtest::write_file(dir + "/empty.bin", "");
    // The row whose output is its own input passes -y, so it works on a private copy; if the
    // refusal ever failed, the shared fixture would stay intact.
    zvtest::write_file(dir + "/copy.mp4", zvtest::read_file(zvtest::fixture("h264_aac.mp4")));
    // Longest keys first, so "@in" does not eat the start of another key.
    const std::map<std::string, std::string> values = {
        {"@in", zvtest::fixture("h264_aac.mp4")}, {"@wav", zvtest::fixture("tags.wav")},
        {"@out", dir + "/out.mkv"},               {"@missing", dir + "/missing.mp4"},
        {"@empty", dir + "/empty.bin"},           {"@copy", dir + "/copy.mp4"},
    };
    std::vector<std::string> args;
    for (const auto& a : c.args)
        args.push_back(substitute(a, values));
    // Only the no_arguments row has an empty list. It sets the fourth argument, the one the
    // overwrite test fills from keep_stdin, to true.
    zvtest::TimedResult r = c.args.empty() ? zvtest::zorvan({}, 30, {}, true) : zvtest::zorvan(args);
    ASSERT_FALSE(r.timed_out) << r.err;
    // A crash is reported as a signal here, apart from a wrong exit code.
    EXPECT_EQ(r.term_signal, 0) << r.err;
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    for (const auto& m : c.messages)
        EXPECT_NE(r.err.find(substitute(m, values)), std::string::npos) << "missing: " << m << "\nin:\n" << r.err;
    // A missing or zero-length out.mkv passes; only written data counts as left behind. Rows that
    // name another output are not covered by this check.
    EXPECT_FALSE(zvtest::file_exists(dir + "/out.mkv") && zvtest::file_size(dir + "/out.mkv") > 0 && c.exit_code != 0)
        << "a refused run left an output behind";
}

INSTANTIATE_TEST_SUITE_P(Refused, RemuxErrors, ::testing::ValuesIn(error_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// An existing output: -n and a non-interactive run leave it alone and end
// successfully; -y replaces it; the question accepts y and refuses n.
TEST(RemuxOverwrite, ExistingOutput) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        // Rows with true feed the answer through standard input and expect the question; rows with
        // false must finish without asking.
        bool keep_stdin;
        std::string answer;
        // Whether the marker text written before the run must be gone afterwards.
        bool overwritten;
        std::string message;
    };
    const std::string dir = zvtest::temp_dir();
    const std::string out = dir + "/out.mkv";
    // A row holds one message, so the refusal by "n" is run twice: once to look for the question
    // and once for the closing line.
    const std::vector<Case> cases = {
        {"n", {"-n"}, false, "", false, "File '" + out + "' already exists. Exiting.\n"},
        {"nostdin", {}, false, "", false, "File '" + out + "' already exists. Exiting.\n"},
        {"answer_no", {}, true, "n\n", false, "File '" + out + "' already exists. Overwrite? [y/N] "},
        {"answer_no_text", {}, true, "n\n", false, "Not overwriting - exiting\n"},
        {"answer_yes", {}, true, "y\n", true, "File '" + out + "' already exists. Overwrite? [y/N] "},
        {"y", {"-y"}, false, "", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows share this path, so the marker is restored each time. Otherwise the file left by
        // answer_yes would make the -y row look overwritten even if nothing was written.
        zvtest::write_file(out, "old content");
        std::vector<std::string> args = c.options;
        // The row's options stay in front of -i, ahead of the input and output they apply to.
        args.insert(args.end(), {"-i", zvtest::fixture("h264_aac.mp4"), "-c", "copy", out});
        zvtest::ChildOptions o;
        std::string tmp_in;
        // The answer comes from a file, so the program meets end of file after that one line
        // instead of waiting for more input.
        if (c.keep_stdin) {
            tmp_in = dir + "/answer.txt";
            zvtest::write_file(tmp_in, c.answer);
            o.in = zvtest::ChildOptions::Stdin::File;
            o.stdin_path = tmp_in;
        }
        zvtest::TimedResult r = zvtest::zorvan(args, 60, o, c.keep_stdin);
        ASSERT_FALSE(r.timed_out) << r.err;
        // Declining to overwrite counts as success, so even the rows that keep the old file expect
        // 0.
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Checks both directions: a refused run must leave the marker exactly as it was, an
        // accepted one must have changed it.
        EXPECT_EQ(zvtest::read_file(out) != "old content", c.overwritten) << r.err;
        // Changed content alone could be a broken file, so an overwritten output must also open as
        // media. The marker text of the other rows is not media.
        if (c.overwritten) {
            EXPECT_EQ(zvtest::read_media(out).error, 0);
        }
    }
}

}  // namespace
