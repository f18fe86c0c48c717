// Bitmap subtitle files for the subtitle end-to-end tests, encoded with the
// libraries' own bitmap subtitle encoders (there is no text-to-bitmap path
// in the transcoder to derive them from).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zvtest {

// One cue: an opaque white rectangle shown from start_ms to end_ms.
struct BitmapCue {
    int start_ms = 0, end_ms = 0;
    int x = 0, y = 0, w = 8, h = 8;
};

struct BitmapSubtitleSpec {
    const char* format = "matroska";
    const char* encoder = "dvdsub";
    // Frame size the subtitle stream declares; 0x0 declares none.
    int canvas_width = 64, canvas_height = 48;
    // Positive: a 64x48 25 fps video track of this length comes first (the
    // moving gradient of the default fixtures, without B-frames).
    int64_t video_us = 0;
    std::vector<BitmapCue> cues;
};

// The ARGB colour of every cue rectangle.
inline constexpr uint32_t kCueColour = 0xffffffff;

// Writes the file described by spec to path; 0 or a negative library error.
int write_bitmap_subtitles(const std::string& path, const BitmapSubtitleSpec& spec);

}  // namespace zvtest
