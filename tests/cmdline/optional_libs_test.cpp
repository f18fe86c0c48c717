// The on-demand loading of libavfilter, libswscale and libswresample.
#include <gtest/gtest.h>

#include <string>

#include "support/log_capture.h"
#include "zvtools/cmdline/optional_libs.h"

namespace {

// The test program links all six libraries, so whatever the loader finds
// must be the very functions linked here.
TEST(OptionalLibs, TablesResolveToTheLinkedLibraries) {
    const zv::FilterLibrary* filter = zv::filter_library();
    // Fatal, unlike the EXPECT checks, because the next lines call through the pointer.
    ASSERT_NE(filter, nullptr);
    EXPECT_EQ(filter->version(), avfilter_version());
    // Compares addresses, not contents: a second loaded copy of the library would return its own
    // filter object, even if its version number matched.
    EXPECT_EQ(filter->get_by_name("scale"), avfilter_get_by_name("scale"));
    const zv::ScaleLibrary* scale = zv::scale_library();
    ASSERT_NE(scale, nullptr);
    EXPECT_EQ(scale->get_class(), sws_get_class());
    EXPECT_EQ(scale->is_supported_input(AV_PIX_FMT_YUV420P), sws_isSupportedInput(AV_PIX_FMT_YUV420P));
    const zv::ResampleLibrary* resample = zv::resample_library();
    ASSERT_NE(resample, nullptr);
    EXPECT_EQ(resample->get_class(), swr_get_class());
    EXPECT_EQ(zv::filter_library(), filter);  // opened once
}

TEST(OptionalLibs, FailuresAreReportedWithTheLibraryAndTheCause) {
    void* slot = nullptr;
    // Both entries share one slot because the test never reads the resolved addresses. The count
    // in each case decides how many entries the loader is given: with 2, the lookup gets past
    // avutil_version and fails on the second.
    const zv::LibrarySymbol missing_function[] = {{"avutil_version", &slot}, {"zv_no_such_function", &slot}};
    const struct {
        const char* soname;
        const zv::LibrarySymbol* symbols;
        size_t count;
        std::string expected_start;
    } cases[] = {
        {"libzv-not-installed.so.1", missing_function, 1, "Cannot load libzv-not-installed.so.1: "},
        {"libavutil.so.59", missing_function, 2,
         "Cannot load libavutil.so.59: function zv_no_such_function not found ("},
    };
    for (const auto& c : cases) {
        // Declared inside the loop so that the count of one error below concerns this case's call
        // alone.
        zvtest::LogCapture log;
        EXPECT_FALSE(zv::open_optional_library(c.soname, c.symbols, c.count)) << c.soname;
        const std::vector<std::string> errors = log.at(AV_LOG_ERROR);
        // Stops the test before errors[0] is read from an empty list.
        ASSERT_EQ(errors.size(), 1u) << c.soname;
        // Searching backwards from position 0 can match only at the start, so the cause that
        // follows the prefix may vary.
        EXPECT_EQ(errors[0].rfind(c.expected_start, 0), 0u) << errors[0];
        EXPECT_EQ(errors[0].back(), '\n');
    }
}

}  // namespace
