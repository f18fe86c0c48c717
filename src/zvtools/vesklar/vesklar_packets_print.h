// Packet, frame, subtitle and captured-log sections. Main thread only.
#pragma once

#include <cstdint>

#include "zvtools/vesklar/show/vesklar_show.h"

namespace zv {

// Carried by every packet handed to a decoder (its opaque_ref) and so by
// every frame decoded from it.
struct PacketOrigin {
    int64_t pos;
    int size;
};

void print_packet(const ShowContext& ctx, const AVPacket* pkt, const AVStream* st);
// show_log: the most verbose captured level printed inside the frame (0: none).
void print_frame(const ShowContext& ctx, AVFrame* frame, AVStream* st, AVFormatContext* fmt, int show_log);
void print_subtitle(const ShowContext& ctx, const AVSubtitle* sub, const AVStream* st, const AVFormatContext* fmt);

// Prints and drops the messages captured since the last clear.
void print_captured_log(Writer* w, int show_log);

}  // namespace zv
