// -report, ZVREPORT and -loglevel through both programs.
// GCC 12 reports a false maybe-uninitialized inside <regex> when built with
// the sanitizers; the pragma must precede the include.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "support/run_program.h"

namespace {

using zvtest::RunResult;

// Checks the report file and the log level options by running the programs in temporary folders
// and looking at what they leave there. run_in sets the working folder and the ZVREPORT variable,
// files_in then lists the folder, and the tests compare the file names, the contents and the
// console output. Because the report and the console have separate levels, several checks ask for
// a message in one and its absence in the other.
bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // A directory iterator returns entries in no specified order; sorting makes the list
    // comparable.
    std::sort(names.begin(), names.end());
    return names;
}

// Reports with a relative name land in dir, so an empty dir beforehand means that whatever is
// found there came from this run. A null zvreport removes the variable, which differs from setting
// it to an empty value, and keeps the caller's own setting out.
RunResult run_in(const std::string& dir, bool prober, const std::vector<std::string>& args, const char* zvreport) {
    zvtest::RunOptions opts;
    opts.cwd = dir;
    if (zvreport)
        opts.env["ZVREPORT"] = zvreport;
    else
        opts.unset_env = {"ZVREPORT"};
    return prober ? zvtest::run_vesklar(args, opts) : zvtest::run_zorvan(args, opts);
}

TEST(ReportE2E, ReportOptionWritesProgramTimeLogAtDebugLevel) {
    for (bool prober : {false, true}) {
        std::string name = prober ? "vesklar" : "zorvan";
        std::string dir = zvtest::temp_dir();
        RunResult r = run_in(dir, prober, {"-report", "-hide_banner", "-L"}, nullptr);
        EXPECT_EQ(r.exit_code, 0);
        std::vector<std::string> files = files_in(dir);
        ASSERT_EQ(files.size(), 1u);
        // The name holds the date and time of the start, so only its shape can be checked.
        EXPECT_TRUE(std::regex_match(files[0], std::regex(name + "-[0-9]{8}-[0-9]{6}\\.log"))) << files[0];
        std::string content = zvtest::read_file(dir + "/" + files[0]);
        // The header must repeat the name of the file that was actually found. The open part
        // before the program name in the command line allows for its path, and the final [^]* also
        // matches newlines, which a dot would not.
        const std::regex head(name +
                              " started on [0-9]{4}-[0-9]{2}-[0-9]{2} at [0-9]{2}:[0-9]{2}:[0-9]{2}\n"
                              "Report written to \"" +
                              files[0] + "\"\nLog level: 48\nCommand line:\n[^\n]*" + name +
                              " -report -hide_banner -L\n[^]*");
        EXPECT_TRUE(std::regex_match(content, head)) << content.substr(0, 400);
        // Debug messages of the transcoder's option splitting reach the
        // report but not the console.
        if (!prober) {
            EXPECT_TRUE(contains(content, "matched as option 'report'")) << content.substr(0, 600);
        }
        EXPECT_FALSE(contains(r.err, "matched as option"));
        // The opening message is an info line on the console too.
        EXPECT_TRUE(contains(r.err, "Report written to \"" + files[0] + "\"\n"));
    }
}

// Pairs in the variable are separated by colons, and %p in the file name stands for the program,
// so "run-%p.log" becomes "run-zorvan.log".
TEST(ReportE2E, EnvironmentNamesFileAndLevel) {
    std::string dir = zvtest::temp_dir();
    RunResult r = run_in(dir, false, {"-hide_banner", "-L"}, "file=run-%p.log:level=32");
    EXPECT_EQ(r.exit_code, 0);
    // Comparing the whole list also shows that no second report with the default name was written.
    ASSERT_EQ(files_in(dir), std::vector<std::string>{"run-zorvan.log"});
    std::string content = zvtest::read_file(dir + "/run-zorvan.log");
    EXPECT_TRUE(contains(content, "Report written to \"run-zorvan.log\"\nLog level: 32\nCommand line:\n"));
    EXPECT_FALSE(contains(content, "matched as option")) << "debug lines stay out at level 32";

    std::string dir2 = zvtest::temp_dir();
    // A bare value without a key still turns the report on, with the default name.
    RunResult bare = run_in(dir2, false, {"-hide_banner", "-L"}, "1");
    EXPECT_EQ(bare.exit_code, 0);
    std::vector<std::string> files = files_in(dir2);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(std::regex_match(files[0], std::regex("zorvan-[0-9]{8}-[0-9]{6}\\.log"))) << files[0];
}

// The file count tells how far each run got. A bad level or a folder that does not exist leaves no
// report, while an unknown key or a stray word draws a message and the named file is still
// created.
TEST(ReportE2E, MalformedEnvironmentMessages) {
    static const struct {
        const char* env;
        const char* want_err;
        size_t want_files;
    } cases[] = {
        {"level=loud", "Invalid report file level\n", 0},
        {"file=a.log:size=3", "Unknown key 'size' in ZVREPORT\n", 1},
        {"file=b.log:junk", "Failed to parse ZVREPORT environment variable: ", 1},
        {"file=no/such/dir/x.log", "Failed to open report \"no/such/dir/x.log\": No such file or directory\n", 0},
    };
    for (const auto& c : cases) {
        // A new folder for each case keeps the count free of files from earlier ones.
        std::string dir = zvtest::temp_dir();
        RunResult r = run_in(dir, false, {"-hide_banner", "-L"}, c.env);
        EXPECT_TRUE(contains(r.err, c.want_err)) << c.env << ": " << r.err;
        EXPECT_EQ(files_in(dir).size(), c.want_files) << c.env;
    }
}

TEST(LogLevelE2E, NamesNumbersAndFlagPrefixes) {
    std::string dir = zvtest::temp_dir();
    // The banner is an info message: it shows with level prefixes once
    // "level" is on, and disappears below info.
    RunResult prefixed = run_in(dir, false, {"-loglevel", "repeat+level+verbose", "-L"}, nullptr);
    EXPECT_EQ(prefixed.exit_code, 0);
    EXPECT_TRUE(contains(prefixed.err, "[info] zorvan version 7.1.5\n")) << prefixed.err;
    // "+level" adds the prefix flag and leaves the level as it was, so the banner is still shown.
    RunResult plus_level = run_in(dir, false, {"-v", "+level", "-L"}, nullptr);
    EXPECT_TRUE(contains(plus_level.err, "[info] zorvan version")) << plus_level.err;
    // 16 is the error level and the banner is logged at info, 32, so nothing reaches the console.
    RunResult quiet_num = run_in(dir, false, {"-v", "16", "-L"}, nullptr);
    EXPECT_EQ(quiet_num.err, "");
    // Numbers need not match a named level: 99 lies above debug, 48, so debug messages are shown.
    RunResult loud = run_in(dir, false, {"-v", "99", "-L"}, nullptr);
    EXPECT_TRUE(contains(loud.err, "matched as option 'L'")) << "debug output at level 99";

    for (bool prober : {false, true}) {
        // A word that is neither a number nor a known name must end in failure and list the
        // accepted names, in both programs.
        RunResult bad = run_in(dir, prober, {"-hide_banner", "-v", "loud", "-L"}, nullptr);
        EXPECT_NE(bad.exit_code, 0);
        EXPECT_TRUE(contains(bad.err, "Invalid loglevel \"loud\". Possible levels are numbers or:\n\"quiet\"\n"
                                      "\"panic\"\n\"fatal\"\n\"error\"\n\"warning\"\n\"info\"\n\"verbose\"\n"
                                      "\"debug\"\n\"trace\"\n"))
            << bad.err;
    }
}

}  // namespace
