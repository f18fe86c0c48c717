// What the files of the encoder stage share among themselves.
#pragma once

extern "C" {
#include <libavcodec/packet.h>
}

namespace zv {

struct OutputStream;

// Takes the quality of an encoded video packet, and writes its -vstats
// line when a statistics file is named. 0 or a negative error.
int update_video_stats(OutputStream* ost, const AVPacket* pkt);

}  // namespace zv
