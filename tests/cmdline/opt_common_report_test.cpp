// The report file: ZVREPORT items, the file-name template, the level and
// what the report sink writes. The report stays open for the life of a
// process, so every case runs in a child process of its own.
#include <dirent.h>
#include <fcntl.h>

#include <thread>

#include "opt_common_test_support.h"
#include "zvtools/cmdline/opt_common.h"

namespace {

// What the parent learns about one child run, filled in by open_report_in_child. The child shares
// no memory with the test, so the result comes from its exit code and the rest from the files it
// leaves behind.
struct ReportRun {
    int rc = -1;      // open_report's result
    std::vector<std::string> files;  // names created in the directory, sorted
    std::string console;             // what reached standard error
};

// mkdtemp writes the unique name into the template, which is why it is a local array and not a
// string literal. On failure the result is empty, and the child then stops at its chdir.
std::string make_temp_dir() {
    char tmpl[] = "/tmp/zv_report_XXXXXX";
    const char* d = mkdtemp(tmpl);
    return d ? d : "";
}

// Skips names starting with a dot, which covers "." and "..", and sorts the rest because readdir
// promises no order. A directory that cannot be opened gives an empty list.
std::vector<std::string> list_dir(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Opens a report in a fresh directory from a child process, then runs
// after_open there (logging into the report). Standard error is kept in
// the directory as "console" and left out of the file list.
ReportRun open_report_in_child(const std::string& dir, const char* env, int console_level,
                               const std::function<void()>& after_open = {}) {
    ReportRun run;
    int code = octest::run_in_child([&] {
        // Must come first: the report's relative file name and "console" both resolve against the
        // working directory. 250 lies above the range used for errors, so the parent can tell this
        // failure apart.
        if (chdir(dir.c_str())) return 250;
        int fd = open("console", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, STDERR_FILENO);
        close(fd);
        // Without flags, no level prefix is added and repeated lines are not collapsed, so the
        // tests can compare the text exactly.
        av_log_set_flags(0);
        // Has to be set before the report is opened, because a console level above the report's
        // default raises the report level.
        av_log_set_level(console_level);
        zv::program_name = "zorvan";
        FILE* f = nullptr;
        int ret = zv::open_report(env, &f);
        // The stream handed to the caller must be the same one the log sink writes to; 251 reports
        // a difference.
        if (ret == 0 && f != zv::report_output) return 251;
        if (ret == 0 && after_open) after_open();
        // Results travel as the exit code: 0 success, 1..100 = -error.
        return ret == 0 ? 0 : (-ret < 100 ? -ret : 100);
    });
    // Undoes the encoding above: exit code 22 becomes -22, which is AVERROR(EINVAL) on Linux,
    // while 250 and 251 stay positive and so never equal an expected result.
    run.rc = code <= 100 ? -code : code;
    for (const std::string& n : list_dir(dir))
        if (n != "console") run.files.push_back(n);
    run.console = octest::read_text_file(dir + "/console");
    return run;
}

// A small pattern match (std::regex trips a compiler warning under the
// sanitizer builds): '#' is one decimal digit, '%' one lowercase hex digit,
// '*' any run of characters; everything else matches itself.
bool like(const char* text, const char* pattern) {
    // Pattern and text advance together. The check after the loop also requires the text to be
    // used up, so "abc" does not match "ab".
    for (; *pattern; pattern++, text++) {
        if (*pattern == '*') {
            // Tries each possible length for the run, starting with none, and matches the rest of
            // the pattern from there. For "1f] x" against "*] x" the attempts at '1' and 'f' fail
            // and the one at ']' succeeds. The end of the text is tried too, so a final '*' can
            // match nothing.
            for (const char* t = text;; t++) {
                if (like(t, pattern + 1)) return true;
                if (!*t) return false;
            }
        }
        if (!*text) return false;
        // The expression is true on a mismatch. isxdigit also accepts capitals, so those are ruled
        // out separately, and the casts are needed because these functions are undefined for
        // negative characters.
        if (*pattern == '#' ? !isdigit(static_cast<unsigned char>(*text))
            : *pattern == '%' ? !isxdigit(static_cast<unsigned char>(*text)) || isupper(static_cast<unsigned char>(*text))
                              : *pattern != *text)
            return false;
    }
    return !*text;
}
bool like(const std::string& text, const std::string& pattern) { return like(text.c_str(), pattern.c_str()); }

// Eight date digits and six time digits, as in 20240102-030405.
const std::string kStamp = "########-######";
const std::string kDateTime = "####-##-## at ##:##:##";

TEST(ReportTest, PatternHelper) {
    EXPECT_TRUE(like("run-20240102-030405.log", "run-" + kStamp + ".log"));
    // The date has only seven digits, so the hyphen falls on the eighth '#'.
    EXPECT_FALSE(like("run-2024010-030405.log", "run-" + kStamp + ".log"));
    EXPECT_TRUE(like("[w @ 0x1f] x", "[w @ 0x*] x"));
    EXPECT_FALSE(like("abc", "ab"));
}

TEST(ReportTest, FileTemplateAndLevelFromEnvironment) {
    std::string dir = make_temp_dir();
    // The console is quiet while the report has level 32, so info (32) and error (16) reach the
    // file and verbose (40) does not.
    ReportRun run = open_report_in_child(dir, "file=run-%t.log:level=32", AV_LOG_QUIET, [] {
        av_log(nullptr, AV_LOG_INFO, "info line\n");
        av_log(nullptr, AV_LOG_VERBOSE, "verbose line\n");
        av_log(nullptr, AV_LOG_ERROR, "error line\n");
    });
    ASSERT_EQ(run.rc, 0);
    ASSERT_EQ(run.files.size(), 1u);
    EXPECT_TRUE(like(run.files[0], "run-" + kStamp + ".log")) << run.files[0];
    std::string content = octest::read_text_file(dir + "/" + run.files[0]);
    // Matches the whole file: three header lines, then just the two accepted messages, so any
    // extra line would fail.
    EXPECT_TRUE(like(content, "zorvan started on " + kDateTime + "\nReport written to \"" + run.files[0] +
                                  "\"\nLog level: 32\ninfo line\nerror line\n"))
        << content;
    EXPECT_EQ(run.console, "") << "console stays quiet";
}

TEST(ReportTest, DefaultsNameAfterProgramAndTime) {
    static const struct {
        const char* env;
        int console_level;
        // The higher of 48 and the console level: quiet (-8) leaves 48, trace (56) raises it to
        // 56.
        int want_level;
    } cases[] = {
        {"1", AV_LOG_QUIET, 48},      // a bare value turns the report on
        {nullptr, AV_LOG_QUIET, 48},  // -report itself
        {"", AV_LOG_TRACE, 56},       // the console level when it is higher
    };
    for (const auto& c : cases) {
        std::string dir = make_temp_dir();
        ReportRun run = open_report_in_child(dir, c.env, c.console_level, [] {
            av_log(nullptr, AV_LOG_DEBUG, "debug line\n");
            av_log(nullptr, AV_LOG_TRACE, "trace line\n");
        });
        ASSERT_EQ(run.rc, 0);
        ASSERT_EQ(run.files.size(), 1u);
        EXPECT_TRUE(like(run.files[0], "zorvan-" + kStamp + ".log")) << run.files[0];
        std::string content = octest::read_text_file(dir + "/" + run.files[0]);
        EXPECT_NE(content.find("Log level: " + std::to_string(c.want_level) + "\n"), std::string::npos) << content;
        EXPECT_NE(content.find("debug line\n"), std::string::npos);
        // Compares presence with expectation, so a trace line is required at level 56 and
        // forbidden at 48.
        EXPECT_EQ(content.find("trace line\n") != std::string::npos, c.want_level >= 56);
        // The console gets the messages through the default callback.
        EXPECT_EQ(run.console.find("debug line") != std::string::npos, c.console_level >= AV_LOG_DEBUG);
    }
}

TEST(ReportTest, TemplateEscapes) {
    static const struct {
        const char* env;
        const char* want_name;
    } cases[] = {
        {"file=%x%%", "%"},
        {"file=a%pb.log", "azorvanb.log"},
        {"file=ab%", "ab"},
        {"file=x%%%y.txt", "x%.txt"},
    };
    // An unknown escape disappears, "%%" gives one percent sign, and a lone '%' at the end is
    // dropped. In "x%%%y.txt" the first pair becomes '%', then "%y" vanishes, leaving "x%.txt".
    for (const auto& c : cases) {
        std::string dir = make_temp_dir();
        ReportRun run = open_report_in_child(dir, c.env, AV_LOG_QUIET);
        ASSERT_EQ(run.rc, 0) << c.env;
        ASSERT_EQ(run.files.size(), 1u) << c.env;
        EXPECT_EQ(run.files[0], c.want_name) << c.env;
    }
}

TEST(ReportTest, MalformedItemsGiveTheirMessages) {
    static const struct {
        const char* env;
        int want_rc;
        const char* want_console;
        // A bad level fails before a file is created. An unknown key or an item without a value is
        // only reported, and the report still opens under the name already read.
        size_t want_files;
    } cases[] = {
        {"level=abc", AVERROR(EINVAL), "Invalid report file level\n", 0},
        {"level=", AVERROR(EINVAL), "Invalid report file level\n", 0},
        {"file=a.log:color=red", 0, "Unknown key 'color' in ZVREPORT\n", 1},
        {"file=b.log:bogus", 0, "Failed to parse ZVREPORT environment variable: Invalid argument\n", 1},
        {"file=/nonexistent-dir/r.log", AVERROR(ENOENT),
         "Failed to open report \"/nonexistent-dir/r.log\": No such file or directory\n", 0},
    };
    for (const auto& c : cases) {
        std::string dir = make_temp_dir();
        ReportRun run = open_report_in_child(dir, c.env, AV_LOG_ERROR);
        EXPECT_EQ(run.rc, c.want_rc) << c.env;
        // Only the start is compared, so the console may hold more text after the expected
        // message.
        EXPECT_EQ(run.console.substr(0, strlen(c.want_console)), c.want_console) << c.env;
        EXPECT_EQ(run.files.size(), c.want_files) << c.env;
    }
}

TEST(ReportTest, OpensOnlyOnceAndKeepsLinesWholeAcrossThreads) {
    std::string dir = make_temp_dir();
    ReportRun run = open_report_in_child(dir, "file=threads.log", AV_LOG_QUIET, [] {
        // A second call must succeed without opening another file, and it may pass null for the
        // stream. Leaving with 99 would reach the parent as rc -99.
        if (zv::open_report("file=second.log", nullptr) != 0) _exit(99);
        static constexpr AVClass cls = zv::make_log_class("worker");
        // av_log expects a context to begin with a pointer to its class; the class name and the
        // address form the "[worker @ 0x...]" prefix.
        struct Ctx {
            const AVClass* cls;
        } ctx{&cls};
        ZV_LOG_CONTEXT(Ctx);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; t++)
            threads.emplace_back([t, &ctx] {
                for (int i = 0; i < 200; i++) av_log(&ctx, AV_LOG_INFO, "thread %d line %d\n", t, i);
            });
        // The threads hold a reference to ctx, so they must finish before this function returns.
        for (auto& th : threads) th.join();
    });
    ASSERT_EQ(run.rc, 0);
    // second.log must not exist, which shows that the second call created nothing.
    ASSERT_EQ(run.files, std::vector<std::string>{"threads.log"});
    EXPECT_EQ(run.console, "") << "quiet console; sanitizer reports would land here";
    std::vector<std::string> lines = octest::split_lines(octest::read_text_file(dir + "/threads.log"));
    // Three header lines plus four threads with 200 messages each.
    ASSERT_EQ(lines.size(), 3u + 800u);
    // The pattern covers the full line, so two messages mixed into one would fail. The order in
    // which the threads write is left open.
    for (size_t i = 3; i < lines.size(); i++)
        EXPECT_TRUE(like(lines[i], "[worker @ 0x*] thread # line *")) << lines[i];
}

}  // namespace
