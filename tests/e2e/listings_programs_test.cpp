// The capability listings through both programs: exit status, legends and
// a few rows whose content this build's libraries fix.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "support/run_program.h"

namespace {

using zvtest::RunResult;

// Runs the listing options of both programs and checks the text and exit status that scripts
// depend on. One table drives the normal case, pairing each option with the start of its output
// and, where given, a row from further down. A second test sends standard output to targets that
// cannot be written and expects a failure status with the cause on standard error. The last test
// covers the one listing that the prober does not print.
bool starts_with(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }
bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

TEST(ListingsE2E, EveryListingRunsAndExits) {
    static const struct {
        const char* opt;
        const char* want_start;
        // A leading newline ties the row to the start of a line; rows without one leave out the
        // flag columns before the name. Null means that only the start of the listing is compared.
        const char* want_row;
    } cases[] = {
        {"-formats", "Formats:\n D.. = Demuxing supported\n", "\n DE  mp3             MP3 (MPEG audio layer 3)\n"},
        {"-muxers", "Formats:\n", "\n  E  matroska        Matroska\n"},
        {"-demuxers", "Formats:\n", "\n D   matroska,webm   Matroska / WebM\n"},
        {"-devices", "Devices:\n D. = Demuxing supported\n .E = Muxing supported\n ---\n", nullptr},
        {"-codecs", "Codecs:\n D..... = Decoding supported\n", "\n D.VI.S 012v                 Uncompressed 4:2:2 10-bit\n"},
        {"-decoders", "Decoders:\n V..... = Video\n", " mp3float             MP3 (MPEG audio layer 3) (codec mp3)\n"},
        {"-encoders", "Encoders:\n V..... = Video\n", " libx264              libx264 H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10 (codec h264)\n"},
        {"-bsfs", "Bitstream filters:\n", "\nh264_mp4toannexb\n"},
        {"-protocols", "Supported file protocols:\nInput:\n", "\nOutput:\n"},
        {"-filters", "Filters:\n  T.. = Timeline support\n", " testsrc           |->V       Generate test pattern.\n"},
        {"-pix_fmts", "Pixel formats:\n", "\nIO... yuv420p                3             12      8-8-8\n"},
        {"-layouts", "Individual channels:\nNAME           DESCRIPTION\nFL             front left\n",
         "\nstereo         FL+FR\n"},
        {"-sample_fmts", "name   depth\nu8        8 \n", nullptr},
        {"-dispositions", "default\ndub\noriginal\n", nullptr},
        {"-colors", "name                             #RRGGBB\nAliceBlue                        #f0f8ff\n", nullptr},
    };
    for (bool prober : {false, true}) {
        for (const auto& c : cases) {
            zvtest::RunOptions opts;
            // An inherited ZVREPORT would make every run write a report file.
            opts.unset_env = {"ZVREPORT"};
            RunResult r = prober ? zvtest::run_vesklar({"-hide_banner", c.opt}, opts)
                                 : zvtest::run_zorvan({"-hide_banner", c.opt}, opts);
            EXPECT_EQ(r.exit_code, 0) << c.opt;
            EXPECT_TRUE(starts_with(r.out, c.want_start)) << c.opt << ":\n" << r.out.substr(0, 300);
            if (c.want_row) {
                EXPECT_TRUE(contains(r.out, c.want_row)) << c.opt;
            }
        }
    }
}

// Scripts parse these texts: one that cannot be written (a full disk, a
// closed standard output) fails with the cause on standard error, the
// transcoder with the error code of the write, the prober with 1.
TEST(ListingsE2E, FailedWriteOfStandardOutputFails) {
    struct Case {
        bool prober;
        // Pasted into a shell command without quotes, so "-h full" arrives as two arguments.
        const char* args;
    };
    const Case cases[] = {
        {false, "-codecs"}, {false, "-h full"}, {false, "-version"},
        {true, "-version"}, {true, "-h"},       {true, "-formats"},
    };
    const struct {
        const char* redirect;
        const char* cause;
        // An exit status keeps only the low 8 bits of the negative error code. On Linux ENOSPC is
        // 28, so -28 becomes 256 - 28 = 228, and EBADF, which is 9, gives 247.
        int zorvan_exit;  // AVERROR(errno) as an exit status
    } targets[] = {
        {">/dev/full", "No space left on device", 256 - ENOSPC},
        {">&-", "Bad file descriptor", 256 - EBADF},
    };
    for (const Case& c : cases) {
        for (const auto& t : targets) {
            const std::string program = c.prober ? ZV_VESKLAR_BIN : ZV_ZORVAN_BIN;
            // The shell is needed for the redirection: each write to /dev/full fails as if the
            // disk were full, and ">&-" closes the descriptor before the program starts. Standard
            // error is left alone, so the message can still be captured. With exec the program
            // replaces the shell, and the status is directly its own.
            const std::string cmd = "exec '" + program + "' -hide_banner " + c.args + " " + t.redirect;
            SCOPED_TRACE(cmd);
            zvtest::RunOptions opts;
            opts.unset_env = {"ZVREPORT"};
            const RunResult r = zvtest::run_program("/bin/sh", {"-c", cmd}, opts);
            EXPECT_EQ(r.exit_code, c.prober ? 1 : t.zorvan_exit) << r.err;
            EXPECT_TRUE(contains(r.err, std::string("Error writing to standard output: ") + t.cause)) << r.err;
        }
    }
}

TEST(ListingsE2E, HwaccelsOnlyInTheTranscoder) {
    RunResult z = zvtest::run_zorvan({"-hide_banner", "-hwaccels"});
    EXPECT_EQ(z.exit_code, 0);
    EXPECT_TRUE(starts_with(z.out, "Hardware acceleration methods:\n"));
    // The listing must end in a blank line. The size test comes first because size() - 2 would
    // wrap around on shorter output and make substr throw.
    EXPECT_TRUE(z.out.size() >= 2 && z.out.substr(z.out.size() - 2) == "\n\n");
    RunResult v = zvtest::run_vesklar({"-hide_banner", "-hwaccels"});
    // For the prober only the absence of the listing is fixed; its exit status is left open.
    EXPECT_FALSE(starts_with(v.out, "Hardware acceleration methods:"));
}

}  // namespace
