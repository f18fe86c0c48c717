// Keyboard commands read from a pipe, as when keys are piped into the
// transcoder: quitting, the help text, log levels and filter command entry.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

#include "support/log_capture.h"
#include "zvtools/zorvan/main/zorvan_main.h"

namespace {

using namespace zv;

// A pipe whose read end a KeyReader polls.
class KeyPipe {
public:
    KeyPipe() { EXPECT_EQ(pipe(fds_), 0); }
    // The write end may already be gone: close_writer() leaves -1 there, and the check keeps the
    // same descriptor from being closed twice.
    ~KeyPipe() {
        close(fds_[0]);
        if (fds_[1] >= 0)
            close(fds_[1]);
    }
    // Nothing reads while this writes, so the keys have to fit in the pipe's own buffer or the
    // test would block here. The short strings used below do.
    void type(const std::string& keys) { EXPECT_EQ(write(fds_[1], keys.data(), keys.size()), (ssize_t)keys.size()); }
    // Gives the reader end-of-file once the typed bytes are used up. Call it at most once, and
    // type nothing afterwards, since the descriptor is then -1.
    void close_writer() {
        close(fds_[1]);
        fds_[1] = -1;
    }
    int reader_fd() const { return fds_[0]; }

private:
    int fds_[2] = {-1, -1};
};

TEST(KeyReader, PollsWithoutBlockingAndSeesTheEnd) {
    KeyPipe p;
    KeyReader keys(p.reader_fd());
    // The writer is still open, so an empty pipe means "no key yet" (-1) and not the end of input.
    EXPECT_EQ(keys.poll(), -1);
    p.type("q");
    EXPECT_EQ(keys.poll(), 'q');
    EXPECT_EQ(keys.poll(), -1);
    p.close_writer();
    // End of input shows up once as 0, then as -1 like an idle pipe. After that only ended() tells
    // the two apart.
    EXPECT_EQ(keys.poll(), 0) << "a failed read yields 0";
    EXPECT_EQ(keys.poll(), -1);
    EXPECT_TRUE(keys.ended());
}

TEST(Keys, QuitAndOtherKeys) {
    KeyPipe p;
    KeyReader keys(p.reader_fd());
    zvtest::LogCapture log;
    // -1 and 0 are what poll() gives for no key and for a failed read, so neither may quit or log
    // anything.
    for (int k : {-1, 0, int('h'), int('s'), int('x')})
        EXPECT_EQ(handle_key(k, keys), KEY_CONTINUE);
    EXPECT_EQ(log.all().size(), 0u);
    EXPECT_EQ(handle_key('q', keys), KEY_QUIT);
    EXPECT_TRUE(log.has(AV_LOG_INFO, "\n\n[q] command received. Exiting.\n\n"));

    // The log level is global to the process. One step up and two down end at level + 10 - 20 =
    // level - 10, and the saved value is put back for the tests that follow.
    const int level = av_log_get_level();
    handle_key('+', keys);
    EXPECT_EQ(av_log_get_level(), level + 10);
    handle_key('-', keys);
    handle_key('-', keys);
    EXPECT_EQ(av_log_get_level(), level - 10);
    av_log_set_level(level);
}

TEST(Keys, HelpListsEveryKey) {
    KeyPipe p;
    KeyReader keys(p.reader_fd());
    testing::internal::CaptureStderr();
    handle_key('?', keys);
    std::string help = testing::internal::GetCapturedStderr();
    EXPECT_EQ(help,
              "key    function\n?      show this help\n+      increase verbosity\n-      decrease verbosity\n"
              "c      Send command to first matching filter supporting it\n"
              "C      Send/Queue command to all matching filters\n"
              "h      dump packets/hex press to cycle through the 3 states\nq      quit\ns      Show QP histogram\n");
}

TEST(FilterCommand, ParsesFieldsAndRejectsShortLines) {
    KeyCommand cmd;
    // The result is the number of fields found. The argument is the rest of the line, so
    // "text=hello world" keeps its space and counts as one field.
    EXPECT_EQ(parse_filter_command("drawtext 1.5 reinit text=hello world", &cmd), 4);
    EXPECT_STREQ(cmd.target, "drawtext");
    EXPECT_DOUBLE_EQ(cmd.time, 1.5);
    EXPECT_STREQ(cmd.command, "reinit");
    EXPECT_STREQ(cmd.arg, "text=hello world");
    EXPECT_EQ(parse_filter_command("all -1 volume", &cmd), 3);
    EXPECT_EQ(parse_filter_command("all 2", &cmd), 2);
    EXPECT_EQ(parse_filter_command("", &cmd), 0);

    KeyPipe p;
    KeyReader keys(p.reader_fd());
    // The line is typed ahead because handle_key() reads the command from the same pipe. The
    // newline ends it and is absent from the string quoted in the error.
    p.type("all 2\n");
    zvtest::LogCapture log;
    testing::internal::CaptureStderr();
    EXPECT_EQ(handle_key('c', keys), KEY_CONTINUE);
    std::string prompt = testing::internal::GetCapturedStderr();
    EXPECT_EQ(prompt, "\nEnter command: <target>|all <time>|-1 <command>[ <argument>]\n\n");
    EXPECT_TRUE(log.has(AV_LOG_ERROR,
                        "Parse error, at least 3 arguments were expected, only 2 given in string 'all 2'\n"))
        << log.text();
}

TEST(FilterCommand, InputEndingMidLineDoesNotHang) {
    KeyPipe p;
    KeyReader keys(p.reader_fd());
    // There is no newline, so the end of the pipe has to stop the read. The text holds three
    // fields, yet 0 are reported: an unfinished line is not run as a command.
    p.type("all 1 vol");
    p.close_writer();
    zvtest::LogCapture log;
    testing::internal::CaptureStderr();
    EXPECT_EQ(handle_key('C', keys), KEY_CONTINUE);
    // The text is not needed, but this call also ends the capture begun above.
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(log.has(AV_LOG_ERROR,
                        "Parse error, at least 3 arguments were expected, only 0 given in string 'all 1 vol'\n"))
        << log.text();
}

}  // namespace
