// Display matrix, stereo 3D and spherical side data of packets, streams and
// frames, built with the libraries' allocators and printed through real
// writers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/display.h>
#include <libavutil/spherical.h>
#include <libavutil/stereo3d.h>
}

#include "vesklar_sidedata_test_util.h"

namespace {

using namespace zv;
using sdtest::TestStream;

// A packet carrying one display matrix payload of size bytes: the first 36
// bytes are a matrix rotated by angle degrees, the rest zero.
PacketPtr packet_with_matrix(double angle, size_t size) {
    PacketPtr pkt(av_packet_alloc());
    uint8_t* data = av_packet_new_side_data(pkt.get(), AV_PKT_DATA_DISPLAYMATRIX, size);
    memset(data, 0, size);
    int32_t m[9];
    av_display_rotation_set(m, angle);
    memcpy(data, m, std::min(size, sizeof(m)));
    return pkt;
}

TEST(VesklarSideDataDisplay, MatrixRowsAndRotation) {
    const TestStream s;
    // The set angle is counterclockwise, the printed rotation clockwise;
    // fractions truncate toward zero.
    struct Case {
        double angle;
        int want_rotation;
    } cases[] = {{90, -90}, {-90, 90}, {45.7, -45}, {-30.9, 30}, {0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.angle);
        PacketPtr pkt = packet_with_matrix(c.angle, 36);
        const std::string out = sdtest::print_packet("default", pkt.get(), s.par());
        EXPECT_NE(out.find("displaymatrix=\n00000000: "), std::string::npos) << out;
        EXPECT_NE(out.find("\n00000001: "), std::string::npos);
        EXPECT_NE(out.find("\n00000002: "), std::string::npos);
        EXPECT_NE(out.find("rotation=" + std::to_string(c.want_rotation) + "\n"), std::string::npos) << out;
    }
}

TEST(VesklarSideDataDisplay, ShortOrDegenerateMatrix) {
    const TestStream s;
    // 35 bytes: too short to hold a matrix, only the type is printed.
    PacketPtr short_pkt = packet_with_matrix(90, 35);
    EXPECT_EQ(sdtest::side_data_lines(sdtest::print_packet("default", short_pkt.get(), s.par())),
              "side_data_type=Display Matrix\n");
    // An all-zero matrix has no angle: rotation 0.
    PacketPtr zero(av_packet_alloc());
    memset(av_packet_new_side_data(zero.get(), AV_PKT_DATA_DISPLAYMATRIX, 36), 0, 36);
    const std::string out = sdtest::print_packet("default", zero.get(), s.par());
    EXPECT_NE(out.find("rotation=0\n"), std::string::npos) << out;
}

FramePtr frame_with_matrix(double angle) {
    FramePtr frame(av_frame_alloc());
    AVFrameSideData* sd = av_frame_new_side_data(frame.get(), AV_FRAME_DATA_DISPLAYMATRIX, 36);
    av_display_rotation_set(reinterpret_cast<int32_t*>(sd->data), angle);
    return frame;
}

// Stream side data through av_packet_side_data_new on the codec parameters.
template <class T>
void add_stream_side_data(AVCodecParameters* par, AVPacketSideDataType type, const T& value) {
    AVPacketSideData* sd =
        av_packet_side_data_new(&par->coded_side_data, &par->nb_coded_side_data, type, sizeof(T), 0);
    memcpy(sd->data, &value, sizeof(T));
}

std::string stereo3d_packet(const std::string& writer) {
    const TestStream s;
    size_t size = 0;
    AVStereo3D* st3d = av_stereo3d_alloc_size(&size);
    st3d->type = AV_STEREO3D_SIDEBYSIDE;
    st3d->flags = AV_STEREO3D_FLAG_INVERT;
    st3d->view = AV_STEREO3D_VIEW_PACKED;
    st3d->primary_eye = AV_PRIMARY_EYE_LEFT;
    st3d->baseline = 63000;
    st3d->horizontal_disparity_adjustment = AVRational{-1, 50};
    st3d->horizontal_field_of_view = AVRational{90, 1};
    PacketPtr pkt(av_packet_alloc());
    av_packet_add_side_data(pkt.get(), AV_PKT_DATA_STEREO3D, reinterpret_cast<uint8_t*>(st3d), size);
    return sdtest::print_packet(writer, pkt.get(), s.par());
}

AVSphericalMapping spherical(AVSphericalProjection projection) {
    size_t size = 0;
    AVSphericalMapping* m = av_spherical_alloc(&size);
    AVSphericalMapping copy = *m;
    av_free(m);
    copy.projection = projection;
    // -90.75, 45.5 and 0.25 degrees: whole degrees truncate toward zero.
    copy.yaw = static_cast<int32_t>(-90.75 * 65536);
    copy.pitch = static_cast<int32_t>(45.5 * 65536);
    copy.roll = static_cast<int32_t>(0.25 * 65536);
    return copy;
}

// Stream side data holds one entry per type, so each projection gets its
// own stream.
std::string spherical_stream(const std::string& writer, const AVSphericalMapping& mapping) {
    const TestStream s(3840, 1920);
    add_stream_side_data(s.par(), AV_PKT_DATA_SPHERICAL, mapping);
    return sdtest::print_stream(writer, s.par());
}

std::string spherical_tile(const std::string& writer) {
    AVSphericalMapping tile = spherical(AV_SPHERICAL_EQUIRECTANGULAR_TILE);
    // Bounds are 0.32 fixed-point fractions of the picture size.
    tile.bound_left = 0x40000000;    // a quarter
    tile.bound_top = 0x20000000;     // an eighth
    tile.bound_right = 0x40000000;
    tile.bound_bottom = 0x80000000;  // a half
    return spherical_stream(writer, tile);
}

std::string spherical_cubemap(const std::string& writer) {
    AVSphericalMapping cube = spherical(AV_SPHERICAL_CUBEMAP);
    cube.padding = 8;
    return spherical_stream(writer, cube);
}

std::string spherical_plain(const std::string& writer) {
    return spherical_stream(writer, spherical(AV_SPHERICAL_EQUIRECTANGULAR));
}

// Values the library does not list are named "unknown" and print no
// projection-specific keys.
TEST(VesklarSideDataDisplay, UnlistedEnumerationValues) {
    AVSphericalMapping m = spherical(AV_SPHERICAL_CUBEMAP);
    sdtest::set_raw(m.projection, 42);
    EXPECT_EQ(sdtest::side_data_lines(spherical_stream("default", m)),
              "side_data_type=Spherical Mapping\nprojection=unknown\nyaw=-90\npitch=45\nroll=0\n");
    const TestStream s;
    size_t size = 0;
    AVStereo3D* st3d = av_stereo3d_alloc_size(&size);
    sdtest::set_raw(st3d->type, 99);
    sdtest::set_raw(st3d->view, 99);
    sdtest::set_raw(st3d->primary_eye, 99);
    PacketPtr pkt(av_packet_alloc());
    av_packet_add_side_data(pkt.get(), AV_PKT_DATA_STEREO3D, reinterpret_cast<uint8_t*>(st3d), size);
    const std::string out = sdtest::print_packet("default", pkt.get(), s.par());
    EXPECT_NE(out.find("\ntype=unknown\ninverted=0\nview=unknown\nprimary_eye=unknown\n"), std::string::npos) << out;
}

// Bounds whose two sides of an axis add up to the whole picture or more
// leave nothing to convert to pixels (the library would divide by zero):
// the bound keys are left out, the rest of the mapping still prints.
TEST(VesklarSideDataDisplay, TileBoundsLeavingNoPicture) {
    const struct {
        uint32_t left, right, top, bottom;
        bool want_bounds;
    } cases[] = {
        {0x80000000u, 0x7fffffffu, 0, 0, false},                  // exactly all of the width
        {0, 0, 0xffffffffu, 0, false},                            // all of the height from one side
        {0xc0000000u, 0xc0000000u, 0, 0, false},                  // the sides overlap
        {0, 0, 0x40000000u, 0xc0000000u, false},                  // overlap that wraps to zero
        {0x80000000u, 0x7ffffffeu, 0x7ffffffeu, 0x80000000u, true},  // one 2^-32 left on each axis
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.left << " " << c.right << " " << c.top << " " << c.bottom);
        AVSphericalMapping tile = spherical(AV_SPHERICAL_EQUIRECTANGULAR_TILE);
        tile.bound_left = c.left;
        tile.bound_right = c.right;
        tile.bound_top = c.top;
        tile.bound_bottom = c.bottom;
        const std::string out = sdtest::side_data_lines(spherical_stream("default", tile));
        if (c.want_bounds) {
            EXPECT_NE(out.find("\nbound_left="), std::string::npos) << out;
            EXPECT_NE(out.find("\nbound_bottom="), std::string::npos) << out;
        } else {
            EXPECT_EQ(out, "side_data_type=Spherical Mapping\nprojection=tiled equirectangular\nyaw=-90\npitch=45\n"
                           "roll=0\n");
        }
    }
}

const sdtest::GoldenCase kCases[] = {
    {"displaymatrix_packet", "default",
     [](const std::string& w) {
         const TestStream s;
         return sdtest::print_packet(w, packet_with_matrix(90, 36).get(), s.par());
     }},
    {"displaymatrix_packet", "json",
     [](const std::string& w) {
         const TestStream s;
         return sdtest::print_packet(w, packet_with_matrix(90, 36).get(), s.par());
     }},
    {"displaymatrix_frame", "default",
     [](const std::string& w) {
         const TestStream s;
         return sdtest::print_frame(w, frame_with_matrix(-90).get(), s.st);
     }},
    {"displaymatrix_frame", "xml",
     [](const std::string& w) {
         const TestStream s;
         return sdtest::print_frame(w, frame_with_matrix(-90).get(), s.st);
     }},
    {"stereo3d_packet", "default", stereo3d_packet},
    {"stereo3d_packet", "compact", stereo3d_packet},
    {"spherical_tile_stream", "default", spherical_tile},
    {"spherical_tile_stream", "json", spherical_tile},
    {"spherical_cubemap_stream", "default", spherical_cubemap},
    {"spherical_equirectangular_stream", "default", spherical_plain},
};

TEST(VesklarSideDataDisplay, Golden) { sdtest::run_golden_cases(kCases, std::size(kCases)); }

}  // namespace
