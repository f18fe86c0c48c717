// The captured log in process: messages still reach the callback that was
// in effect before, and reading without decoding keeps nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fixtures.h"
#include "zvtools/cmdline/cmdutils.h"
#include "zvtools/vesklar/vesklar_packets.h"

namespace {

using namespace zv;

std::vector<std::string> forwarded;

void remember(void*, int level, const char* fmt, va_list vl) {
    if (level > AV_LOG_INFO)
        return;
    char line[256];
    vsnprintf(line, sizeof(line), fmt, vl);
    forwarded.push_back(line);
}

// Installs the capture for one test and puts the default callback back.
struct Capturing {
    explicit Capturing(LogCallback previous) {
        forwarded.clear();
        install_capture_log_callback(previous);
        clear_captured_log();
    }
    ~Capturing() {
        av_log_set_callback(av_log_default_callback);
        clear_captured_log();
    }
};

TEST(VesklarPacketsLog, MessagesGoOnToThePreviousCallback) {
    Capturing capture(remember);
    av_log(nullptr, AV_LOG_ERROR, "first %d\n", 1);
    av_log(nullptr, AV_LOG_WARNING, "second\n");
    EXPECT_EQ(forwarded, (std::vector<std::string>{"first 1\n", "second\n"}));
    EXPECT_EQ(captured_log_count(), 2u);
    clear_captured_log();
    EXPECT_EQ(captured_log_count(), 0u);
}

// Counting packets with -show_log decodes nothing, so no frame would ever
// print what was captured meanwhile.
TEST(VesklarPacketsLog, ReadingWithoutDecodingKeepsNothing) {
    Capturing capture(remember);
    ProbedInput input;
    InputOpenSettings open_settings;
    open_settings.show_log = AV_LOG_INFO;
    ASSERT_EQ(open_probed_input(&input, zvtest::fixture("tags.wav").c_str(), open_settings), 0);
    StreamBookkeeping book;
    ASSERT_EQ(select_streams(&input, &book, nullptr), 0);
    av_log(nullptr, AV_LOG_ERROR, "logged before reading\n");
    ASSERT_GT(captured_log_count(), 0u);

    ShowContext ctx;  // nothing requested: packets are only counted
    ctx.book = &book;
    ReadSettings settings;
    settings.read_packets = true;
    settings.show_log = AV_LOG_INFO;
    ASSERT_EQ(read_intervals(ctx, input, &book, {}, settings), 0);
    EXPECT_GT(book.packets_read[0], 0u);
    EXPECT_EQ(captured_log_count(), 0u);
    free_library_dictionaries();
}

}  // namespace
