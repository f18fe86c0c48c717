// Small deterministic media files generated with the libraries at test time.
//
// Every file is made with the media libraries alone (bit-exact flags, fixed
// encoder settings, single-threaded encoders, no wall-clock times), so two
// generations give identical bytes. Video is a moving gradient, audio a sine.
//
// The default set (names for fixture()):
//
//   "h264_aac.mp4"     MP4: H.264 64x48 yuv420p 25 fps, 25 frames, GOP 10 with
//                      B-frames (mpeg4 when libx264 is missing) + AAC-LC 44100 Hz
//                      stereo, 1 s; tags title "Fixture clip", artist "zv tests",
//                      comment "one second", date "2024"
//   "rotated.mp4"      the same as h264_aac.mp4 plus a display matrix on the video
//                      stream rotating by 90 degrees clockwise
//                      (av_display_rotation_set(m, 90); av_display_rotation_get
//                      gives -90, the counterclockwise angle)
//   "multi.mkv"        Matroska, 1 s: #0 H.264 64x48 (as above); #1 AAC 48000 Hz
//                      stereo, language "eng", title "Main audio", default;
//                      #2 MP2 48000 Hz mono, language "ger", title "Kommentar";
//                      #3 SubRip, language "eng", title "Subtitles", 3 cues
//                      (the texts of subs.srt); #4 attachment "fixture.ttf"
//                      (codec ttf, mimetype "application/x-truetype-font",
//                      payload kAttachmentText, not a real font); 3 chapters
//                      "Opening" [0,0.4 s), "Middle" [0.4,0.7 s), "End"
//                      [0.7,1 s); tag title "Multi"
//   "tags.wav"         WAV pcm_s16le 8000 Hz mono, 0.1 s (800 samples), LIST/INFO
//                      tags: title (INAM) kWavTitle, artist (IART) kWavArtist,
//                      comment (ICMT) kWavComment, genre (IGNR) "Test"; the values
//                      hold commas, double quotes, newlines, backslashes and
//                      invalid UTF-8 bytes
//   "two_programs.ts"  MPEG-TS, 1 s, two programs: id 1 service_name "Alpha One"
//                      (mpeg2video 64x48 25 fps + MP2 48000 Hz stereo), id 2
//                      service_name "Beta Two" (H.264 64x48 + AAC 44100 Hz
//                      stereo, language "fra"); service_provider "zv tests"
//   "tiny.y4m"         YUV4MPEG2 rawvideo 32x24 yuv420p 25 fps, 5 frames
//   "subs.srt"         SubRip text, 3 cues: 0.100-0.400 "First cue",
//                      0.450-0.700 "Second cue,\nsecond line", 0.750-0.950
//                      "Third cue"
//   "cover.m4a"        M4A: AAC-LC 44100 Hz mono 0.5 s + attached picture stream
//                      (PNG 16x16 rgb24, AV_DISPOSITION_ATTACHED_PIC); tags title
//                      "Cover song", artist "zv tests", album "Fixtures"; the mp4
//                      reader logs the warning "stream 0, timescale not set" on
//                      opening it, as for any such file with cover art
//   "damaged.mp4"      h264_aac.mp4 with bytes inside several video samples
//                      overwritten (the container stays valid; decoding the video
//                      logs errors)
//
// Not in the default set: long_fixture(packets), a NUT file of tiny pcm_s16le
// packets for benchmarks.
#pragma once

#include <cstdint>
#include <string>

namespace zvtest {

// The names of the default set, in generation order.
inline constexpr const char* kFixtureNames[] = {
    "h264_aac.mp4", "rotated.mp4", "multi.mkv", "tags.wav", "two_programs.ts",
    "tiny.y4m",     "subs.srt",    "cover.m4a", "damaged.mp4",
};

// Tag values of tags.wav (bytes \xff\xfe are not valid UTF-8).
inline constexpr const char* kWavTitle = "Comma, \"quoted\" value";
inline constexpr const char* kWavArtist = "Line one\nline two";
inline constexpr const char* kWavComment = "back\\slash and bad \xff\xfe bytes";

// Payload of the attachment in multi.mkv.
inline constexpr const char* kAttachmentText = "zv fixture attachment\n";

// Writes every fixture of the default set into dir (created when missing).
// Each file goes to a unique temporary name first and is renamed into place,
// so readers never see a partial file. Returns 0 or a negative library error.
int write_all_fixtures(const std::string& dir);

// Writes the set into dir unless it is complete there and its stamp file
// ("fixtures.stamp", naming the generator version and library builds) is
// current; files are never rewritten otherwise. Returns 0 or a negative error.
int ensure_fixtures(const std::string& dir);

// Writes one named fixture of the default set into dir; AVERROR(EINVAL) for an
// unknown name.
int write_fixture(const std::string& dir, const std::string& name);

// Path of a named fixture (for example "h264_aac.mp4"), generating the whole
// set once per process into $ZV_FIXTURE_DIR (or, when unset, "fixtures" next to
// the running program) unless it
// is already there from an identical generator. Safe when several test
// programs start at once. Fails the calling test when generation fails or the
// name is not one of kFixtureNames.
std::string fixture(const std::string& name);

// Folder fixture() uses.
std::string fixture_dir();

// Path of "long_<packets>.nut" in fixture_dir(), generated on the first request:
// one pcm_s16le 8000 Hz mono stream with `packets` packets of 4 samples each.
std::string long_fixture(int64_t packets);

// Not in the default set either: two IAMF files, one stereo FLAC audio
// element (group id 1, 48000 Hz, 0.2 s) and one mix
// presentation (group id 2) whose own annotations and whose submix
// element's annotations map "en-us" to "<what> \xFF\xFE\xC0\x80 bytes" and
// "de-de" to "<what> \x01\x02\x1B\x0B controls" (<what> is "mix" or
// "element"): bytes that are not UTF-8 and raw control characters.
inline constexpr const char* kIamfFixtureRaw = "annotated.iamf";
inline constexpr const char* kIamfFixtureMp4 = "annotated_iamf.mp4";

// Writes both IAMF files into dir (which must exist).
int write_iamf_fixtures(const std::string& dir);

// Path of one of the two IAMF files in fixture_dir(), generated on the first
// request.
std::string iamf_fixture(const std::string& name);

// Whether H.264 fixtures really hold H.264 (libx264 present) or mpeg4 (no
// libx264, or ZV_FIXTURE_NO_X264=1 in the environment).
bool have_h264_encoder();

}  // namespace zvtest
