// The transcoder's start-up as seen from outside: usage, splitting errors,
// trailing and misplaced options, debug tracing of the splitter, global
// option failures, the report file and listings that end the program.
#include <gtest/gtest.h>

#include <dirent.h>
#include <cstring>
#include <string>
#include <vector>

#include "support/run_program.h"

extern "C" {
#include <libavutil/error.h>
}

namespace {

using zvtest::run_zorvan;

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// The exit status of a negative error code.
int status_of(int err) { return err & 0xff; }

// Ends with a blank line, so appending kHint gives the full text printed when no file is named.
const char kUsage[] =
    "Universal media converter\n"
    "usage: zorvan [options] [[infile options] -i infile]... {[outfile options] outfile}...\n"
    "\n";
const char kHint[] = "Use -h to get full help or, even better, run 'man zorvan'\n";

// Both runs name no file. The run without -hide_banner may print other text first, so the loop
// only searches for the usage.
TEST(ZorvanCli, NoFilesPrintsUsageAndHint) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"-hide_banner"}}) {
        auto r = run_zorvan(args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(contains(r.err, std::string(kUsage) + kHint)) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // With the banner hidden nothing else may reach standard error, so here the whole text is
    // compared.
    auto quiet = run_zorvan({"-hide_banner"});
    EXPECT_EQ(quiet.err, std::string(kUsage) + kHint);
}

// Each row must fail while the arguments are being split. An unknown option in last place is
// reported as unrecognized, not as lacking its argument. The status is the low byte of the
// negative error code: -22 for an invalid argument gives 256 - 22 = 234, and the option-not-found
// code, whose tag has 0xF8 in its low byte, gives 8.
TEST(ZorvanCli, SplittingFailures) {
    const struct {
        std::vector<std::string> args;
        std::string err;
        int status;
    } cases[] = {
        {{"-hide_banner", "-i"},
         "Missing argument for option 'i'.\nError splitting the argument list: Invalid argument\n", 234},
        {{"-hide_banner", "-nosuchopt", "1", "out.mkv"},
         "Unrecognized option 'nosuchopt'.\nError splitting the argument list: Option not found\n",
         status_of(AVERROR_OPTION_NOT_FOUND)},
        {{"-hide_banner", "-nosuchopt"},
         "Unrecognized option 'nosuchopt'.\nError splitting the argument list: Option not found\n",
         status_of(AVERROR_OPTION_NOT_FOUND)},
        {{"-hide_banner", "-c:v"},
         "Missing argument for option 'c:v'.\nError splitting the argument list: Invalid argument\n", 234},
    };
    for (const auto& c : cases) {
        // The last argument differs in every row (-i, out.mkv, -nosuchopt, -c:v), so it is enough
        // to tell which one failed.
        SCOPED_TRACE(c.args.back());
        auto r = run_zorvan(c.args);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.exit_code, c.status);
    }
}

// Options belong to the file that follows them, so -ss 1 after the only output has no owner. The
// command also has no input, and the test asks just for a failing status, not for a particular
// one.
TEST(ZorvanCli, TrailingOptionsWarn) {
    auto r = run_zorvan({"-hide_banner", "-y", "out.mkv", "-ss", "1"});
    EXPECT_TRUE(contains(r.err, "Trailing option(s) found in the command: may be ignored.\n")) << r.err;
    EXPECT_NE(r.exit_code, 0);
    // A global option after the last file is not trailing.
    auto g = run_zorvan({"-hide_banner", "out.mkv", "-y"});
    EXPECT_FALSE(contains(g.err, "Trailing option(s)")) << g.err;
}

// -i closes the group that holds -map, so an output option lands on an input. The expected text is
// complete and has no complaint about opening in.mkv, which the test does not create: the options
// are checked before the file is touched.
TEST(ZorvanCli, OptionAppliedToTheWrongKindOfFile) {
    auto r = run_zorvan({"-hide_banner", "-map", "0", "-i", "in.mkv", "out.mkv"});
    EXPECT_EQ(r.err,
              "Option map (set input stream mapping) cannot be applied to input url in.mkv -- you are trying to "
              "apply an input option to an output file or vice versa. Move this option before the file it belongs "
              "to.\n"
              "Error parsing options for input file in.mkv.\n"
              "Error opening input files: Invalid argument\n");
    EXPECT_EQ(r.exit_code, 234);
}

// -dec closes an option group as -i does, so -ss 1 is applied to decoder 0:0. The advice about
// input and output files keeps the same wording although the target is a decoder.
TEST(ZorvanCli, LoopbackDecoderTakesOnlyADecoderChoice) {
    auto r = run_zorvan({"-hide_banner", "-ss", "1", "-dec", "0:0"});
    EXPECT_EQ(r.err,
              "Option ss (start transcoding at specified time) cannot be applied to loopback decoder 0:0 -- you are "
              "trying to apply an input option to an output file or vice versa. Move this option before the file it "
              "belongs to.\n"
              "Error parsing options for decoder file 0:0.\n"
              "Error creating loopback decoders: Invalid argument\n");
    EXPECT_EQ(r.exit_code, 234);
}

// A flag without a value is traced with argument '1'. A stream specifier is dropped when the name
// is looked up ('-c:a' matches 'c') but comes back when the option is applied ('c:a'). The global
// group is parsed before the output's group.
TEST(ZorvanCli, DebugLevelTracesTheSplitter) {
    auto r = run_zorvan({"-loglevel", "debug", "-hide_banner", "-y", "-c:a", "aac", "out.mkv"});
    const char* const lines[] = {
        "Splitting the commandline.\n",
        "Reading option '-loglevel' ... matched as option 'loglevel' (set logging level) with argument 'debug'.\n",
        "Reading option '-y' ... matched as option 'y' (overwrite output files) with argument '1'.\n",
        "Reading option '-c:a' ... matched as option 'c' (select encoder/decoder ('copy' to copy stream without "
        "reencoding)) with argument 'aac'.\n",
        "Reading option 'out.mkv' ... matched as output url.\n",
        "Finished splitting the commandline.\n",
        "Parsing a group of options: global .\n",
        "Applying option y (overwrite output files) with argument 1.\n",
        "Successfully parsed a group of options.\n",
        "Parsing a group of options: output url out.mkv.\n",
        "Applying option c:a (select encoder/decoder ('copy' to copy stream without reencoding)) with argument "
        "aac.\n",
        "Opening an output file: out.mkv.\n",
    };
    // Each search starts behind the previous match, which enforces the order while allowing other
    // debug lines in between.
    size_t pos = 0;
    for (const char* line : lines) {
        size_t at = r.err.find(line, pos);
        // This has to stop the test: npos plus the line length would wrap round to a small offset,
        // and later searches would start from a meaningless place.
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << line << "\nin:\n" << r.err;
        pos = at + strlen(line);
    }
}

// The three lines go from the inside out: the check of the value, the option being set, then the
// start-up stage that gave up.
TEST(ZorvanCli, GlobalOptionFailureNamesTheStage) {
    auto r = run_zorvan({"-hide_banner", "-stats_period", "0", "out.mkv"});
    EXPECT_EQ(r.err,
              "stats_period 0 must be positive.\n"
              "Failed to set value '0' for option 'stats_period': Invalid argument\n"
              "Error parsing global options: Invalid argument\n");
    EXPECT_EQ(r.exit_code, 234);
}

// out.mkv has no input to be made from, so status 0 without any error text shows that the program
// stopped after the listing.
TEST(ZorvanCli, ListingEndsTheProgramSuccessfully) {
    auto r = run_zorvan({"-hide_banner", "-init_hw_device", "list", "out.mkv"});
    EXPECT_EQ(r.exit_code, 0);
    // Searching backwards from position 0 can match only at position 0, which makes this a prefix
    // test.
    EXPECT_EQ(r.out.rfind("Supported hardware device types:\n", 0), 0u) << r.out;
    EXPECT_FALSE(contains(r.err, "Error")) << r.err;
    EXPECT_FALSE(contains(r.err, "Failed")) << r.err;
}

// Skipping names that start with a dot removes "." and ".." but also hidden files. A directory
// that cannot be opened gives an empty list, and the order is whatever readdir returns.
std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// Covers both ways to ask for a report: the environment variable with a chosen path, and -report,
// which picks a name in the working directory. The first command fails on the bare -i, so the
// report has to be open before splitting ends in order to hold the error.
TEST(ZorvanCli, ReportFileHoldsTheCommandLine) {
    std::string dir = zvtest::temp_dir();
    std::string report = dir + "/run.log";
    zvtest::RunOptions env;
    env.env["ZVREPORT"] = "file=" + report;
    auto r = run_zorvan({"-hide_banner", "-metadata", "title=a b", "-i"}, env);
    EXPECT_EQ(r.exit_code, 234);
    std::string text = zvtest::read_file(report);
    size_t at = text.find("Command line:\n");
    ASSERT_NE(at, std::string::npos) << text;
    // 14 is the length of "Command line:\n"; the rest of the expression cuts out the one line that
    // follows it.
    std::string line = text.substr(at + 14, text.find('\n', at + 14) - at - 14);
    // An argument with a space is written in quotes. The leading blank in the pattern stands after
    // the program's own name.
    EXPECT_NE(line.find(" -hide_banner -metadata \"title=a b\" -i"), std::string::npos) << line;
    EXPECT_TRUE(contains(text, "Error splitting the argument list: Invalid argument")) << text;

    zvtest::RunOptions in_dir;
    in_dir.cwd = zvtest::temp_dir();
    // A variable inherited from the environment of the test run could otherwise redirect the
    // report.
    in_dir.unset_env.push_back("ZVREPORT");
    auto flagged = run_zorvan({"-report", "-hide_banner"}, in_dir);
    EXPECT_EQ(flagged.exit_code, 1);
    std::vector<std::string> names = files_in(in_dir.cwd);
    // Must stop the test on failure, since names[0] is read next. The fresh directory should hold
    // the report alone.
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind("zorvan-", 0), 0u) << names[0];
    EXPECT_TRUE(contains(zvtest::read_file(in_dir.cwd + "/" + names[0]), "Command line:\n"));
}

}  // namespace
