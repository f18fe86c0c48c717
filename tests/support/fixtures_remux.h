// Media files for the end-to-end remux tests, generated with the libraries
// next to the default set (fixtures.h) in fixture_dir()/remux.
//
//   "av.nut"          NUT: H.264 64x48 25 fps (GOP 10, B-frames) + MP2 48000 Hz
//                     stereo, 1 s
//   "audio.flac"      FLAC 44100 Hz mono, 1 s
//   "audio.ogg"       Ogg Vorbis 44100 Hz stereo, 1 s
//   "cut.nut"         NUT, 4 s: H.264 320x240 25 fps, GOP 25, no B-frames, about
//                     1 Mb/s; pcm_s16le 8000 Hz mono in packets of 800 samples
//                     (0.1 s). Every timestamp is exact in both time bases.
//   "att_dotdot.mkv"  Matroska: MP2 audio 0.2 s + an attachment whose
//                     filename tag is "../zv_escaped_attachment.txt"
//   "att_abs.mkv"     the same with the filename tag kAbsoluteAttachmentPath
//   "att_ok.mkv"      the same with the filename tag "notes.txt"
//   "late_audio.nut"  NUT, 3 s: H.264 64x48 25 fps (75 packets from 0 s) and
//                     pcm_s16le 8000 Hz mono whose 10 packets of 0.1 s start at
//                     2 s, so 50 video packets come before the first audio one
//
// The attachments hold kRemuxAttachmentText.
#pragma once

#include <string>

namespace zvtest {

inline constexpr const char* kRemuxFixtureNames[] = {
    "av.nut", "audio.flac", "audio.ogg", "cut.nut", "att_dotdot.mkv", "att_abs.mkv", "att_ok.mkv",
    "late_audio.nut",
};

inline constexpr const char* kRemuxAttachmentText = "remux attachment payload\n\x01\x02\xff bytes\n";
inline constexpr const char* kAbsoluteAttachmentPath = "/tmp/zv_absolute_attachment.txt";

// Path of a named file of the set above, generating the whole set once per
// process unless an identical generator already left it there. Fails the
// calling test when generation fails or the name is unknown.
std::string remux_fixture(const std::string& name);

// Writes the set into dir; 0 or a negative library error.
int write_remux_fixtures(const std::string& dir);

}  // namespace zvtest
