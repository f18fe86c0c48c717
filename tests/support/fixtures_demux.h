// Fixtures of the input-stage tests: files whose every packet timestamp is
// known, written from raw packets (no encoder involved).
#pragma once

#include <string>

namespace zvtest {

// "timed.nut": #0 rawvideo gray 2x2 (4-byte packets), 10 frames at 25 fps,
// pts 0..9 in 1/25, duration 1; #1 pcm_s16le 8000 Hz mono, 10 packets of
// 320 samples (0.04 s), pts 0, 320, ... in 1/8000. 0.4 s in all.
inline constexpr int kTimedFrames = 10;
inline constexpr int kTimedSamplesPerPacket = 320;

// Path of the file, generated into fixture_dir() on the first request.
std::string timed_fixture();

// "attach_<tag>.mkv": one attachment stream (extradata "attachment data\n")
// whose "filename" tag is `filename_tag`, plus a short SubRip stream.
// Generated on the first request for each tag; the tag must be usable in a
// file name after '/' is replaced by '_'.
std::string attachment_fixture(const std::string& filename_tag);

}  // namespace zvtest
