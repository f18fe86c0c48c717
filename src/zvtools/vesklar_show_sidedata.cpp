// One side-data element of a packet or of a stream's coded parameters.
// Every element names its type first; the keys decoded from the payload
// follow by type.
#include <cmath>
#include <string>

extern "C" {
#include <libavutil/display.h>
}

#include "zvtools/vesklar_show.h"

namespace zv {

namespace {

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

void print_display_matrix(Writer* w, const uint8_t* data, size_t size) {
    if (size < 9 * sizeof(int32_t))
        return;
    const auto* m = reinterpret_cast<const int32_t*>(data);
    w->print_string("displaymatrix", display_matrix_text(m).c_str(), 0);
    const double rotation = av_display_rotation_get(m);
    w->print_integer("rotation", std::isnan(rotation) ? 0 : static_cast<int64_t>(rotation));
}

}  // namespace

void print_packet_side_data(Writer* w, const AVCodecParameters*, const AVPacketSideData* sd, int section_id) {
    w->begin_section(sd, section_id);
    const char* name = av_packet_side_data_name(sd->type);
    w->print_string("side_data_type", name ? name : "unknown", 0);
    switch (sd->type) {
    case AV_PKT_DATA_DISPLAYMATRIX: print_display_matrix(w, sd->data, sd->size); break;
    default: break;
    }
}

void print_frame_side_data(Writer* w, const AVFrame* frame, const AVStream*) {
    w->begin_section(nullptr, SECTION_ID_FRAME_SIDE_DATA_LIST);
    for (int i = 0; i < frame->nb_side_data; i++) {
        const AVFrameSideData* sd = frame->side_data[i];
        w->begin_section(sd, SECTION_ID_FRAME_SIDE_DATA);
        const char* name = av_frame_side_data_name(sd->type);
        w->print_string("side_data_type", name ? name : "unknown", 0);
        switch (sd->type) {
        case AV_FRAME_DATA_DISPLAYMATRIX: print_display_matrix(w, sd->data, sd->size); break;
        default: break;
        }
        w->end_section();
    }
    w->end_section();
}

}  // namespace zv
