// Building blocks of the fixture generator: an output file written under a
// temporary name, encoded tracks of synthetic audio and video, and the
// individual fixture writers.
#pragma once

#include <string>
#include <vector>

#include "zvtools/base/zv_common.h"

namespace zvtest::gen {

// An output file being written: the muxer writes to a unique temporary name
// next to the final one; commit() renames it into place so that concurrent
// readers see either nothing or the complete file.
class OutputFile {
public:
    // Opens the muxer `format` for final path `path` with bit-exact flags.
    int open(const char* format, const std::string& path);
    AVFormatContext* ctx() const { return ctx_.get(); }
    int write_header();
    // Writes the trailer, closes the file and renames it to the final path.
    int commit();
    ~OutputFile();

private:
    zv::OutputFormatPtr ctx_;
    std::string tmp_path_;
    std::string final_path_;
};

// A unique temporary name next to `path` (same folder, so rename() is atomic).
std::string temp_name(const std::string& path);
// Writes bytes to path via a temporary name and rename().
int write_bytes_atomically(const std::string& path, const std::string& bytes);
// Reads a whole file; empty on failure.
std::string read_bytes(const std::string& path);
// Appends a chapter with times in milliseconds and a title to s.
int add_chapter(AVFormatContext* s, int64_t id, int64_t start_ms, int64_t end_ms, const char* title);

// What one encoded track carries.
struct TrackSpec {
    AVMediaType type = AVMEDIA_TYPE_VIDEO;
    const char* encoder = nullptr;  // encoder name, e.g. "aac"; see h264_encoder_name()
    int width = 64, height = 48;    // video
    int fps = 25;
    int gop = 10;
    int max_b_frames = 2;
    AVPixelFormat pix_fmt = AV_PIX_FMT_YUV420P;
    int sample_rate = 44100;        // audio
    int channels = 2;
    int frame_samples = 0;          // used when the encoder takes any frame size
    int64_t bit_rate = 0;           // 0: encoder default
    int64_t duration_us = 1000000;  // frames are sent until this time is covered
    const char* language = nullptr;
    const char* title = nullptr;
    int disposition = 0;
};

// An encoder feeding one output stream.
struct Track {
    TrackSpec spec;
    zv::CodecContextPtr enc;
    AVStream* st = nullptr;
    int64_t frames_sent = 0;
    bool flushed = false;
};

// "libx264" when the library has it, else "mpeg4".
const char* h264_encoder_name();

// Opens an encoder for spec and adds its stream to out (before the header).
int add_track(AVFormatContext* out, const TrackSpec& spec, Track& track);

// Encodes all tracks until each has covered its duration, in time order, and
// flushes them; packets go through av_interleaved_write_frame.
int encode_tracks(AVFormatContext* out, std::vector<Track>& tracks);

// A whole file of `format` at path with one encoded track for each entry of
// wanted, in that order.
int write_encoded_file(const std::string& path, const char* format, const std::vector<TrackSpec>& wanted);

// Writes one packet copied from data with timestamps in the stream time base.
int write_raw_packet(AVFormatContext* out, int stream_index, const std::string& data,
                     int64_t pts, int64_t duration, bool key = true);

// Synthetic content: a moving gradient and a sine tone.
void fill_video_frame(AVFrame* frame, int64_t index);
void fill_audio_frame(AVFrame* frame, int64_t first_sample);

// Encodes one still picture (rgb24 gradient, size w x h) with encoder_name.
int encode_picture(const char* encoder_name, int w, int h, zv::PacketPtr& out);

// The fixture writers; each writes one final path.
int write_h264_aac_mp4(const std::string& path, bool rotated);
int write_multi_mkv(const std::string& path);
int write_tags_wav(const std::string& path);
int write_two_programs_ts(const std::string& path);
int write_tiny_y4m(const std::string& path);
int write_subs_srt(const std::string& path);
int write_cover_m4a(const std::string& path);
int write_damaged_mp4(const std::string& path);
int write_long_nut(const std::string& path, int64_t packets);
// An IAMF file for the muxer `format` ("iamf" or "mp4"); see iamf_fixture().
int write_annotated_iamf(const std::string& path, const char* format);

}  // namespace zvtest::gen
