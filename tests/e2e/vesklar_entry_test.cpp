// The prober's command line end to end: informational exits, input and
// output names, writer choice, the refusals with their exact messages, and
// the exit status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "vesklar_e2e_support.h"

namespace {

using zvtest::RunResult;

// Takes both parameters by value, so the edits below stay local and a caller can hand the same
// options to several runs. A case lists just the arguments it is about: {"-h"} reaches the prober
// as -hide_banner -h.
RunResult run(std::vector<std::string> args, zvtest::RunOptions opts = {}) {
    // The returned path is dropped because cases name fixtures relative to the working directory.
    zvtest::fixture("h264_aac.mp4");
    args.insert(args.begin(), "-hide_banner");
    // A working directory set by the caller wins; the tests that write their own input rely on
    // this to name it without a path.
    if (opts.cwd.empty())
        opts.cwd = zvtest::fixture_dir();
    return zvtest::run_vesklar(args, opts);
}

// One command line and what it must give. Texts are matched as substrings, so a row pins the
// message it is about and tolerates other output around it.
struct EntryCase {
    // Goes only into the failure trace, so it has no effect on the run.
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    // Empty does not mean that standard error must be empty: missing_input_without_error_section,
    // for one, checks nothing but the exit status.
    std::string err_has;  // substring of standard error ("" = not checked)
    std::string out_has;  // substring of standard output ("" = not checked)
    // The default lets a row leave this out; the initializers are positional, so it has to stay
    // the last member.
    std::string err_lacks = "";  // must not appear on standard error
};

// Several rows work as pairs that mark a boundary. Two plain inputs end with status 1, while two
// -i options log the same message, keep tags.wav and end with 0. Likewise -show_optional_fields 2
// is refused alone but accepted after the word never. Keep both halves when changing one.
const EntryCase kCases[] = {
    {"sections", {"-sections"}, 0, "", "FLAGS NAME/UNIQUE_NAME\n----\nW...   root\n.A..      chapters\n"},
    {"help", {"-h"}, 0, "",
     "Simple multimedia streams analyzer\nusage: vesklar [OPTIONS] INPUT_FILE\n\nMain options:\n"},
    {"help_lists_own_rows", {"-h"}, 0, "", "-show_entries <entry_list>"},
    {"version", {"-version"}, 0, "", "vesklar version 7.1.5\n"},
    {"program_version_alone", {"-show_program_version"}, 0, "", "[PROGRAM_VERSION]\nversion=7.1.5\n"},
    {"library_versions_alone", {"-show_library_versions", "-of", "compact"}, 0, "",
     "library_version|name=libavutil|major=59|minor=39|micro=100|version="},
    {"versions_idents", {"-show_versions"}, 0, "", "ident=SwR5.3.100\n"},
    {"no_input_with_content", {"-show_format"}, 1,
     "Simple multimedia streams analyzer\nusage: vesklar [OPTIONS] INPUT_FILE\n\nYou have to specify one input "
     "file.\nUse -h to get full help or, even better, run 'man vesklar'.\n",
     ""},
    {"no_arguments", {}, 1, "You have to specify one input file.\n", ""},
    {"two_plain_inputs", {"tags.wav", "tiny.y4m"}, 1,
     "Argument 'tiny.y4m' provided as input filename, but 'tags.wav' was already specified.\n", ""},
    {"two_dash_i_keeps_first", {"-i", "tags.wav", "-i", "tiny.y4m", "-show_entries", "format=filename"}, 0,
     "Argument 'tiny.y4m' provided as input filename, but 'tags.wav' was already specified.\n",
     "filename=tags.wav\n"},
    {"two_outputs", {"-o", "a.txt", "-o", "b.txt", "tags.wav"}, 1,
     "Argument 'b.txt' provided as output filename, but 'a.txt' was already specified.\n", ""},
    {"empty_writer_name", {"-of", "=", "tags.wav"}, 1, "No name specified for the output format\n", ""},
    {"only_equals_writer_name", {"-of", "===", "tags.wav"}, 1, "No name specified for the output format\n", ""},
    {"unknown_writer", {"-of", "nope", "tags.wav"}, 1, "Unknown output format with name 'nope'\n", ""},
    {"writer_with_options", {"-of", "json=compact=1", "-show_entries", "format=nb_streams", "tags.wav"}, 0, "",
     "\"nb_streams\": 1 }"},
    {"writer_bad_option", {"-of", "json=foo=1", "tags.wav"}, 1,
     "Failed to set option 'foo' with value '1' provided to writer context\n", ""},
    {"bitexact_with_versions", {"-bitexact", "-show_library_versions"}, 1,
     "-bitexact and -show_program_version or -show_library_versions options are incompatible\n", ""},
    {"bitexact_with_program_version", {"-bitexact", "-show_versions", "tags.wav"}, 1,
     "-bitexact and -show_program_version or -show_library_versions options are incompatible\n", ""},
    {"unknown_hash", {"-show_data_hash", "nosuch", "tags.wav"}, 1,
     "Unknown hash algorithm 'nosuch'\nKnown algorithms: MD5 ", ""},
    {"known_hash", {"-show_data_hash", "CRC32", "-show_entries", "stream=extradata_hash", "h264_aac.mp4"}, 0, "",
     "extradata_hash=CRC32:"},
    {"unknown_input_format", {"-f", "nosuchfmt", "tags.wav"}, 1, "Unknown input format: nosuchfmt\n", ""},
    {"forced_input_format", {"-f", "wav", "-show_entries", "format=format_name", "tags.wav"}, 0, "",
     "format_name=wav\n"},
    {"missing_input_error_section", {"-show_error", "missing.wav"}, 1, "missing.wav: No such file or directory\n",
     "[ERROR]\ncode=-2\nstring=No such file or directory\n[/ERROR]\n"},
    {"missing_input_without_error_section", {"-show_format", "missing.wav"}, 1, "", ""},
    {"optional_fields_out_of_range", {"-show_optional_fields", "2", "tags.wav"}, 1, "show_optional_fields", ""},
    {"optional_fields_number_ignored_after_word",
     {"-show_optional_fields", "never", "-show_optional_fields", "2", "-show_entries", "format=size", "tags.wav"}, 0,
     "", "[FORMAT]\n[/FORMAT]\n"},
    {"optional_fields_numeric", {"-show_optional_fields", "0", "-show_entries", "format=size", "tags.wav"}, 0, "",
     "[FORMAT]\n[/FORMAT]\n"},
    {"optional_fields_word_case", {"-show_optional_fields", "ALWAYS", "-of", "json", "-show_entries",
                                   "stream=id", "tags.wav"},
     0, "", "\"id\": \"N/A\""},
    {"unknown_section", {"-show_entries", "nosuch", "tags.wav"}, 1, "No match for section 'nosuch'\n", ""},
    {"bad_stream_specifier", {"-select_streams", "k:k:k", "-show_streams", "tags.wav"}, 1, "", ""},
    {"decoder_open_failure", {"-show_streams", "-threads", "bogus", "tags.wav"}, 1,
     "Could not open codec for input stream 0\n", ""},
    {"bad_read_interval", {"-read_intervals", "10%20,", "tags.wav"}, 1,
     "Invalid empty interval specification\nError parsing read interval #1 ''\n", ""},
    {"bad_read_interval_count", {"-read_intervals", "%+#abc", "tags.wav"}, 1,
     "Invalid or negative value 'abc' for duration number of frames\n", ""},
    {"print_filename", {"-print_filename", "other.wav", "-show_entries", "format=filename", "tags.wav"}, 0, "",
     "filename=other.wav\n"},
    {"print_filename_in_summary_too", {"-print_filename", "other.wav", "tags.wav"}, 0, "from 'tags.wav'", ""},
    {"unknown_option", {"-foo_not_an_option", "1", "tags.wav"}, 1, "", ""},
    {"unused_format_option", {"-framerate", "10", "-show_entries", "format=format_name", "tags.wav"}, 0,
     "Option framerate skipped - not known to demuxer.\n", "format_name=wav\n"},
    // The option added for transport streams is not reported as unused.
    {"scan_all_pmts_not_reported", {"-show_entries", "format=nb_programs", "two_programs.ts"}, 0, "",
     "nb_programs=2\n", "skipped"},
    {"dash_o_stdout", {"-o", "-", "-show_entries", "format=format_name", "tags.wav"}, 0, "",
     "[FORMAT]\nformat_name=wav\n[/FORMAT]\n"},
    {"unwritable_output", {"-o", "/nonexistent-dir/out.txt", "tags.wav"}, 1,
     "Failed to open output '/nonexistent-dir/out.txt' with error: ", ""},
};

// Uses EXPECT throughout, so one failing row does not hide the results of the rows after it.
TEST(VesklarEntry, CommandLineCases) {
    for (const EntryCase& c : kCases) {
        // The assertions are shared by the whole table, so without the trace a failure would not
        // tell which row it belongs to.
        SCOPED_TRACE(c.name);
        const RunResult r = run(c.args);
        // Standard error is attached because a wrong status is usually explained there.
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        if (!c.err_has.empty()) {
            EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
        }
        // This guard is essential: find("") returns 0 rather than npos, so without it each row
        // that leaves err_lacks empty would fail.
        if (!c.err_lacks.empty()) {
            EXPECT_EQ(r.err.find(c.err_lacks), std::string::npos) << r.err;
        }
        if (!c.out_has.empty()) {
            EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
        }
    }
}

// Checks both sides of -o: the text arrives in the file and none of it goes to standard output.
TEST(VesklarEntry, OutputFileReceivesEverything) {
    // An absolute path, since the run's working directory is the fixture directory and a relative
    // name would put the file there.
    const std::string path = zvtest::temp_dir() + "/probe.json";
    const RunResult r = run({"-v", "error", "-o", path, "-of", "json", "-show_format", "tags.wav"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Compared exactly, as a substring check would miss text written to both places.
    EXPECT_EQ(r.out, "");
    const std::string written = zvtest::read_file(path);
    EXPECT_NE(written.find("\"format_name\": \"wav\""), std::string::npos) << written;
    // The search above proves just one fragment. Parsing the whole file also shows that the
    // closing brackets were written before exit. An empty result means that it parsed.
    EXPECT_EQ(vktest::python_parse_error("json", written), "");
}

// "-" reads standard input through the file-descriptor protocol; a pipe
// opened as pipe: has no size.
TEST(VesklarEntry, StandardInputAndPipes) {
    zvtest::RunOptions opts;
    // Read through the full path here because this is the test process, whose working directory is
    // not the one given to the prober.
    opts.stdin_data = zvtest::read_file(zvtest::fixture("tags.wav"));
    RunResult r = run({"-v", "error", "-show_entries", "format=filename,format_name", "-"}, opts);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The whole output is compared: the name shown is the protocol's fd: and not the "-" that was
    // typed, and the format is still recognised from the content.
    EXPECT_EQ(r.out, "[FORMAT]\nfilename=fd:\nformat_name=wav\n[/FORMAT]\n");

    // The same options serve again, so this run gets the complete file on its standard input too.
    r = run({"-v", "error", "-show_entries", "format=size", "pipe:0"}, opts);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // An unknown size has to appear as N/A; a missing line or a 0 would fail this comparison.
    EXPECT_EQ(r.out, "[FORMAT]\nsize=N/A\n[/FORMAT]\n");
}

// A chapter whose tags fail validation fails the run even when the chapters
// after it print fine.
TEST(VesklarEntry, EarlierChapterErrorFailsTheRun) {
    const std::string dir = zvtest::temp_dir();
    // The byte \xff can never occur in UTF-8, which makes the first title invalid. With a time
    // base of 1/1000 the chapters cover 0 to 0.5 s and 0.5 to 1 s. The space after \xff matters,
    // as it ends the hex escape.
    zvtest::write_file(dir + "/chapters.txt",
                       ";FFMETADATA1\ntitle=Chapters\n"
                       "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=500\ntitle=bad \xff title\n"
                       "[CHAPTER]\nTIMEBASE=1/1000\nSTART=500\nEND=1000\ntitle=good title\n");
    zvtest::RunOptions opts;
    // Replaces the fixture directory that run() would otherwise choose, so chapters.txt is found
    // by its bare name.
    opts.cwd = dir;
    // sv=fail makes the default writer treat an invalid string as an error instead of replacing
    // the bad bytes.
    RunResult r = run({"-v", "error", "-of", "default=sv=fail", "-show_chapters", "chapters.txt"}, opts);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    // The expected text stops just before the invalid byte, so the check does not depend on how
    // that byte is shown in the log.
    EXPECT_NE(r.err.find("Invalid UTF-8 sequence found in string 'bad "), std::string::npos) << r.err;
    // The second title is valid, yet it must not reach standard output once the first has failed.
    EXPECT_EQ(r.out.find("good title"), std::string::npos) << r.out;

    // Replacement (the default) prints both chapters and succeeds.
    r = run({"-v", "error", "-show_chapters", "chapters.txt"}, opts);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("TAG:title=good title"), std::string::npos) << r.out;
    // EF BF BD is the UTF-8 form of U+FFFD, the replacement character: one bad byte gives one of
    // them and the text on both sides survives.
    EXPECT_NE(r.out.find("TAG:title=bad \xef\xbf\xbd title"), std::string::npos) << r.out;
}

// Control characters that XML forbids count as invalid in validated texts
// of the xml writer only; json escapes them.
TEST(VesklarEntry, XmlReplacesForbiddenControlCharacters) {
    const std::string dir = zvtest::temp_dir();
    // An octal escape takes at most three digits, so \001 ends before "char". Written as \x01 it
    // would swallow the c, which is a hex digit.
    zvtest::write_file(dir + "/ctl.txt", ";FFMETADATA1\ntitle=ctl\001char\n");
    zvtest::RunOptions opts;
    opts.cwd = dir;
    RunResult r = run({"-v", "error", "-of", "xml", "-show_entries", "format_tags", "ctl.txt"}, opts);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The literal is split for the same reason: joined, \xbd would run on into the c of "char".
    EXPECT_NE(r.out.find("value=\"ctl\xef\xbf\xbd" "char\""), std::string::npos) << r.out;
    // XML 1.0 does not allow U+0001 even as a character reference, so a parser would reject the
    // output if the character had got through in either form.
    EXPECT_EQ(vktest::python_parse_error("xml", r.out), "");
    r = run({"-v", "error", "-of", "json", "-show_entries", "format_tags", "ctl.txt"}, opts);
    EXPECT_NE(r.out.find("\"ctl\\u0001char\""), std::string::npos) << r.out;
}

// -select_streams a: the video stream is neither read nor printed.
TEST(VesklarEntry, SelectStreamsDiscardsOthers) {
    // Counting packets forces the file to be read, so the selection is exercised in the reading
    // loop as well as in the printing.
    const RunResult r = run({"-v", "error", "-select_streams", "a", "-count_packets", "-show_entries",
                             "stream=index,nb_read_packets", "h264_aac.mp4"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.find("index=0"), std::string::npos) << r.out;
    // The line end keeps index=1 from matching a longer number such as index=10.
    EXPECT_NE(r.out.find("index=1\n"), std::string::npos) << r.out;
}

// Text that cannot be written fails the run instead of vanishing with a
// successful exit, and the message names the cause of the failed write
// (small outputs too, whose one write happens when an element is flushed).
TEST(VesklarEntry, FailedWriteToStandardOutputFails) {
    // This test needs a shell for the redirection and so bypasses run(); it has to repeat the
    // fixture and working directory setup.
    zvtest::fixture("tags.wav");
    zvtest::RunOptions opts;
    opts.cwd = zvtest::fixture_dir();
    const std::string prober = ZV_VESKLAR_BIN;
    // The three cases are a small output, a larger one with packets and frames, and one where -o
    // opens the full device itself. The strings are pasted unquoted into the command so that the
    // shell splits them into words.
    for (const char* args : {"-show_format", "-show_packets -show_frames -of json", "-show_format -o /dev/full"}) {
        SCOPED_TRACE(args);
        // Writes to /dev/full fail with ENOSPC. exec puts the prober in the shell's place, so the
        // status seen is its own, and the single quotes keep a program path with spaces in one
        // piece.
        const RunResult r = zvtest::run_program(
            "/bin/sh", {"-c", "exec '" + prober + "' -hide_banner -v error " + args + " tags.wav >/dev/full"}, opts);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_NE(r.err.find("Writing output failed: No space left on device\n"), std::string::npos) << r.err;
    }
    // The control run: the same request with a working output succeeds silently, so the failures
    // above come from the writing and not from the input.
    const RunResult ok = run({"-v", "error", "-show_format", "tags.wav"});
    EXPECT_EQ(ok.exit_code, 0) << ok.err;
    EXPECT_EQ(ok.err, "");
}

// Opening the output truncates it, so an output that is the input (by name,
// through the file protocol's prefix or through a link) is refused before
// anything is opened, and the input stays whole.
TEST(VesklarEntry, OutputThatIsTheInputIsRefused) {
    // Works on a copy, so a prober that does truncate its input damages nothing that other tests
    // read.
    const std::string dir = zvtest::temp_dir();
    const std::string original = zvtest::read_file(zvtest::fixture("tags.wav"));
    const std::string input = dir + "/in.wav";
    zvtest::write_file(input, original);
    // Fatal on failure, because the third case means nothing without the link.
    ASSERT_EQ(symlink(input.c_str(), (dir + "/link.wav").c_str()), 0);
    // Each pair names the same file. In the last one the output goes through the link and the
    // input has an extra "./", so no comparison of the two strings could find the match.
    const struct {
        std::string output;
        std::string input;
    } cases[] = {
        {input, input},
        {"file:" + input, input},
        {dir + "/link.wav", dir + "/./in.wav"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output + " <- " + c.input);
        const RunResult r = run({"-v", "error", "-show_format", "-o", c.output, c.input});
        EXPECT_EQ(r.exit_code, 1) << r.err;
        // The message must quote both names as they were typed, not in a resolved form.
        EXPECT_NE(r.err.find("Output '" + c.output + "' is the same file as the input '" + c.input +
                             "'; not overwriting it\n"),
                  std::string::npos)
            << r.err;
        // Read again after each case, so the case that damaged the file is the one reported.
        EXPECT_EQ(zvtest::read_file(input), original);
    }
}

// Runs the prober with standard output a pipe whose reader is gone and
// SIGPIPE ignored (as a parent process may leave it), standard error going
// to a file. Returns the exit status and standard error.
RunResult run_into_closed_pipe(const std::vector<std::string>& args) {
    RunResult result;
    int fds[2];
    if (pipe(fds) != 0) {
        // The function returns a value, which rules out the ASSERT macros; it records the failure
        // and returns early instead.
        ADD_FAILURE() << "pipe";
        return result;
    }
    // Closed before the spawn so that the child cannot inherit a reading end. With one still open,
    // its writes would succeed until the pipe filled and then block.
    close(fds[0]);
    const std::string err_path = zvtest::temp_dir() + "/stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    // Standard error goes to a file rather than a second pipe, so nobody has to drain it while the
    // child runs. O_TRUNC removes the text of an earlier run.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // This path does not go through run(), so the banner has to be switched off here as well.
    std::vector<std::string> full = {ZV_VESKLAR_BIN, "-hide_banner"};
    full.insert(full.end(), args.begin(), args.end());
    // Holds pointers into the strings of full, which must not be changed or resized until the
    // spawn is done.
    std::vector<char*> argv;
    for (std::string& a : full)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // An ignored signal stays ignored across exec.
    struct sigaction ignore = {}, saved = {};
    ignore.sa_handler = SIG_IGN;
    // With the default action the first failed write would kill the prober, giving 128 + 13 = 141
    // here, and it could never report the error. The old action is saved because this setting
    // affects the whole test process.
    sigaction(SIGPIPE, &ignore, &saved);
    pid_t pid = -1;
    // The error number is the return value, not errno. The null attributes leave the ignored
    // SIGPIPE as the child inherits it.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    sigaction(SIGPIPE, &saved, nullptr);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0) {
        ADD_FAILURE() << "posix_spawn";
        return result;
    }
    int status = 0;
    // The log is complete only once the child has ended, so the wait must come before the file is
    // read.
    waitpid(pid, &status, 0);
    // Follows the shell's convention, so a crash cannot pass for an ordinary status: signal 11
    // gives 139.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.err = zvtest::read_file(err_path);
    return result;
}

// A reader that went away ends the run at the first failed write: the
// input is not read (and decoded) to its end first. The input's byte count
// at close shows how far reading went.
TEST(VesklarEntry, ReaderThatWentAwayStopsTheRun) {
    // The input must be much larger than what is read before the first write fails, or the limit
    // at the end would prove nothing.
    const std::string input = zvtest::long_fixture(50000);
    struct stat st;
    ASSERT_EQ(stat(input.c_str(), &st), 0);
    for (const char* format : {"default", "json"}) {
        SCOPED_TRACE(format);
        // The verbose level is needed for the Statistics line that is parsed below; the other
        // tests run at error level.
        const RunResult r = run_into_closed_pipe({"-v", "verbose", "-of", format, "-show_packets", "-show_frames",
                                                  input});
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_NE(r.err.find("Writing output failed: Broken pipe\n"), std::string::npos) << r.err;
        // Stopping because of the output must not be reported as a failure to read the input.
        EXPECT_EQ(r.err.find("Could not read packets"), std::string::npos) << r.err;
        const size_t at = r.err.find("Statistics: ");
        // Fatal, as the offset is used to index the log just below.
        ASSERT_NE(at, std::string::npos) << r.err;
        long long bytes_read = -1;
        ASSERT_EQ(sscanf(r.err.c_str() + at, "Statistics: %lld bytes read", &bytes_read), 1) << r.err;
        // A quarter leaves room for probing and buffering: for a file of 4000000 bytes the run
        // must stop before 1000000.
        EXPECT_LT(bytes_read, static_cast<long long>(st.st_size) / 4) << r.err;
    }
}

}  // namespace
