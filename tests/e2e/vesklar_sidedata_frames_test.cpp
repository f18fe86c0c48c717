// Side data end to end: the display matrix of rotated.mp4 as the stream
// carries it and as the decoder hands it on to every frame. (The whole
// -show_streams output of the file is covered by the golden tests.)
#include <gtest/gtest.h>

#include <string>

#include "vesklar_e2e_support.h"

namespace {

using vktest::run_in_fixtures;

const char* const kMatrixRows =
    "displaymatrix=\n"
    "00000000:            0       65536           0\n"
    "00000001:       -65536           0           0\n"
    "00000002:            0           0  1073741824\n"
    "\n"
    "rotation=-90\n";

TEST(VesklarSideDataFrames, DecodedFramesCarryTheDisplayMatrix) {
    const auto r = run_in_fixtures({"-show_frames", "-show_streams", "-select_streams", "v", "-read_intervals",
                                    "%+#1", "rotated.mp4"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const size_t frame_matrix = r.out.find(std::string("side_data_type=3x3 displaymatrix\n") + kMatrixRows);
    const size_t stream_matrix = r.out.find(std::string("side_data_type=Display Matrix\n") + kMatrixRows);
    EXPECT_NE(frame_matrix, std::string::npos) << r.out;
    EXPECT_NE(stream_matrix, std::string::npos) << r.out;
    // Frames come before the streams.
    EXPECT_LT(frame_matrix, stream_matrix);
}

// Selecting side-data keys alone prints just those keys, inside their typed
// element in the compact writer.
TEST(VesklarSideDataFrames, SelectedSideDataKeys) {
    const auto r = run_in_fixtures({"-of", "compact", "-show_entries",
                                    "stream_side_data=rotation:frame_side_data=side_data_type,rotation",
                                    "-select_streams", "v", "-read_intervals", "%+#1", "rotated.mp4"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("frame|side_datum/3x3_displaymatrix:side_data_type=3x3 displaymatrix|"
                         "side_datum/3x3_displaymatrix:rotation=-90"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("stream|side_datum/display_matrix:rotation=-90\n"), std::string::npos) << r.out;
}

}  // namespace
