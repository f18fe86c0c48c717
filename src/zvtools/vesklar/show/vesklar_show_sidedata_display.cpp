// How a picture is to be shown: the display matrix, stereo packing and
// spherical projection. Also the list texts every family uses.
#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/display.h>
#include <libavutil/spherical.h>
#include <libavutil/stereo3d.h>
}

#include "zvtools/vesklar/show/vesklar_show_sidedata.h"

namespace zv {

namespace {

template <class T, class F>
std::string join_values(const T* v, size_t n, F format_one) {
    std::string text;
    for (size_t i = 0; i < n; i++) {
        if (i)
            text += ' ';
        text += format_one(v[i]);
    }
    return text;
}

// Three rows of three values, each row prefixed with its index.
std::string display_matrix_text(const int32_t* m) {
    std::string text = "\n";
    for (int r = 0; r < 3; r++) {
        text += str_printf("%08x: ", r);
        for (int c = 0; c < 3; c++)
            text += str_printf(" %11d", m[r * 3 + c]);
        text += "\n";
    }
    return text;
}

// The library's name for a projection. Values past the last one it lists
// are never converted to the enumeration; the library calls them "unknown".
const char* projection_name(int projection) {
    if (projection < 0 || projection > AV_SPHERICAL_FISHEYE)
        return "unknown";
    return av_spherical_projection_name(static_cast<AVSphericalProjection>(projection));
}

// Whether the tile's bounds, 0.32 fractions cropped from each side, leave
// some of the picture. av_spherical_tile_bounds divides by what is left
// of 2^32 - 1 after both sides of an axis; when that is nothing it divides
// by zero, and when the sides overlap it works on a wrapped-around value.
// The demuxers refuse such bounds, so only a mapping made in memory has them.
bool tile_bounds_leave_picture(const AVSphericalMapping& s) {
    return uint64_t{s.bound_left} + s.bound_right < UINT32_MAX && uint64_t{s.bound_top} + s.bound_bottom < UINT32_MAX;
}

// 16.16 fixed point to whole degrees, truncated toward zero.
int64_t fixed_16_16_to_int(int32_t v) { return v / (1 << 16); }

}  // namespace

std::string list_unsigned(const unsigned* v, size_t n) {
    return join_values(v, n, [](unsigned x) { return str_printf("%u", x); });
}

std::string list_int(const int* v, size_t n) {
    return join_values(v, n, [](int x) { return str_printf("%d", x); });
}

std::string list_lli(const long long* v, size_t n) {
    return join_values(v, n, [](long long x) { return str_printf("%lli", x); });
}

std::string list_rational(const AVRational* v, size_t n) {
    return join_values(v, n, [](AVRational q) { return str_printf("%d/%d", q.num, q.den); });
}

void print_sd_display_matrix(const SideDataPayload& p) {
    // Copied out: the payload carries no alignment promise for int32_t.
    int32_t m[9];
    memcpy(m, p.data, sizeof(m));
    p.w->print_string("displaymatrix", display_matrix_text(m).c_str(), 0);
    const double rotation = av_display_rotation_get(m);
    p.w->print_integer("rotation", std::isnan(rotation) ? 0 : static_cast<int64_t>(rotation));
}

void print_sd_stereo3d(const SideDataPayload& p) {
    const auto* s = reinterpret_cast<const AVStereo3D*>(p.data);
    Writer* w = p.w;
    w->print_string("type", av_stereo3d_type_name(enum_value(s->type)), 0);
    w->print_integer("inverted", !!(s->flags & AV_STEREO3D_FLAG_INVERT));
    w->print_string("view", av_stereo3d_view_name(enum_value(s->view)), 0);
    w->print_string("primary_eye", av_stereo3d_primary_eye_name(enum_value(s->primary_eye)), 0);
    w->print_integer("baseline", s->baseline);
    w->print_rational("horizontal_disparity_adjustment", s->horizontal_disparity_adjustment, '/');
    w->print_rational("horizontal_field_of_view", s->horizontal_field_of_view, '/');
}

void print_sd_spherical(const SideDataPayload& p) {
    const auto* s = reinterpret_cast<const AVSphericalMapping*>(p.data);
    Writer* w = p.w;
    const int projection = enum_value(s->projection);
    w->print_string("projection", projection_name(projection), 0);
    if (projection == AV_SPHERICAL_EQUIRECTANGULAR_TILE && tile_bounds_leave_picture(*s)) {
        size_t left = 0, top = 0, right = 0, bottom = 0;
        av_spherical_tile_bounds(s, p.par ? p.par->width : 0, p.par ? p.par->height : 0, &left, &top, &right,
                                 &bottom);
        w->print_integer("bound_left", static_cast<int64_t>(left));
        w->print_integer("bound_top", static_cast<int64_t>(top));
        w->print_integer("bound_right", static_cast<int64_t>(right));
        w->print_integer("bound_bottom", static_cast<int64_t>(bottom));
    } else if (projection == AV_SPHERICAL_CUBEMAP) {
        w->print_integer("padding", s->padding);
    }
    w->print_integer("yaw", fixed_16_16_to_int(s->yaw));
    w->print_integer("pitch", fixed_16_16_to_int(s->pitch));
    w->print_integer("roll", fixed_16_16_to_int(s->roll));
}

}  // namespace zv
