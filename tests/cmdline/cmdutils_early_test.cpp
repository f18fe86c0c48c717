// The early scan with the real log-level and report-file handlers. It opens
// a report that stays installed for the process, so it has a program of its
// own.
#include <gtest/gtest.h>

#include <string>

#include "cmdutils_test_support.h"
#include "support/run_program.h"
#include "zvtools/cmdline/cmdutils.h"
#include "zvtools/cmdline/opt_common.h"

namespace {

using cmdtest::Argv;
using cmdtest::ScopedEnv;

const zv::OptionDefinition kNoRows[] = {{nullptr, 0, 0, {}, nullptr, nullptr, {}}};

TEST(CmdEarlyScan, LogLevelBannerAndReport) {
    ScopedEnv no_report("ZVREPORT", nullptr);
    const int old_level = av_log_get_level();

    // -v counts only when -loglevel is absent; the last element has no value.
    Argv quiet({"zorvan", "-v", "error", "-hide_banner", "-v"});
    zv::hide_banner = 0;
    zv::scan_early_options(quiet.argc(), quiet.argv(), kNoRows);
    EXPECT_EQ(av_log_get_level(), AV_LOG_ERROR);
    EXPECT_EQ(zv::hide_banner, 1);
    EXPECT_EQ(zv::report_output, nullptr);

    Argv both({"zorvan", "-v", "error", "-loglevel", "warning"});
    zv::scan_early_options(both.argc(), both.argv(), kNoRows);
    EXPECT_EQ(av_log_get_level(), AV_LOG_WARNING);

    const std::string dir = zvtest::temp_dir();
    const std::string report = dir + "/early.log";
    ScopedEnv env("ZVREPORT", ("file=" + report).c_str());
    Argv args({"zorvan", "-loglevel", "info", "-i", "in put.mkv", "-metadata", "title=a\"b", "out.mkv"});
    zv::scan_early_options(args.argc(), args.argv(), kNoRows);
    ASSERT_NE(zv::report_output, nullptr);
    const std::string content = zvtest::read_file(report);
    EXPECT_NE(content.find("Command line:\n"
                           "zorvan -loglevel info -i \"in put.mkv\" -metadata \"title=a\\\"b\" out.mkv\n"),
              std::string::npos)
        << content;
    av_log_set_level(old_level);
}

}  // namespace
