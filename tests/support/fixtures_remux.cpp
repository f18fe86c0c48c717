// Generator of the remux test set (fixtures_remux.h).
#include "support/fixtures_remux.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "support/fixtures.h"
#include "support/fixtures_gen.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

namespace zvtest {

namespace {

// Bumped whenever a writer changes what it produces.
constexpr int kRemuxGeneratorVersion = 1;

// Takes the duration in microseconds. The encoder depends on what h264_encoder_name returns, which
// is why stamp_text includes that name.
gen::TrackSpec video(int w, int h, int gop, int b_frames, int64_t bit_rate, int64_t duration_us) {
    gen::TrackSpec s;
    s.type = AVMEDIA_TYPE_VIDEO;
    s.encoder = gen::h264_encoder_name();
    s.width = w;
    s.height = h;
    s.gop = gop;
    s.max_b_frames = b_frames;
    s.bit_rate = bit_rate;
    s.duration_us = duration_us;
    return s;
}

// frame_samples matters for PCM, whose encoder has no frame size of its own; the other callers
// leave it at 0.
gen::TrackSpec audio(const char* encoder, int rate, int channels, int64_t duration_us,
                     int frame_samples = 0) {
    gen::TrackSpec s;
    s.type = AVMEDIA_TYPE_AUDIO;
    s.encoder = encoder;
    s.sample_rate = rate;
    s.channels = channels;
    s.duration_us = duration_us;
    s.frame_samples = frame_samples;
    return s;
}

// Serves the files that consist of encoded tracks alone. Streams are created in the order of
// specs, and any failure returns before the commit.
int write_encoded(const char* format, const std::string& path,
                  const std::vector<gen::TrackSpec>& specs) {
    gen::OutputFile f;
    int ret = f.open(format, path);
    if (ret < 0)
        return ret;
    std::vector<gen::Track> tracks(specs.size());
    for (size_t i = 0; i < specs.size(); i++)
        if ((ret = gen::add_track(f.ctx(), specs[i], tracks[i])) < 0)
            return ret;
    if ((ret = f.write_header()) < 0 || (ret = gen::encode_tracks(f.ctx(), tracks)) < 0)
        return ret;
    return f.commit();
}

// A GOP of 10 with up to two B-frames lets decoding order differ from display order, unlike in
// cut.nut.
int write_av_nut(const std::string& path) {
    return write_encoded("nut", path, {video(64, 48, 10, 2, 200000, 1000000),
                                       audio("mp2", 48000, 2, 1000000)});
}

int write_flac(const std::string& path) {
    return write_encoded("flac", path, {audio("flac", 44100, 1, 1000000)});
}

int write_ogg(const std::string& path) {
    return write_encoded("ogg", path, {audio("libvorbis", 44100, 2, 1000000)});
}

// Without B-frames and with a GOP of 25, the 4 s of video have several key frames. The PCM blocks
// of 800 samples last 100 ms each.
int write_cut_nut(const std::string& path) {
    return write_encoded("nut", path, {video(320, 240, 25, 0, 1000000, 4000000),
                                       audio("pcm_s16le", 8000, 1, 4000000, 800)});
}

// filename goes into the stream's tag exactly as given and has no influence on where the fixture
// is written; that is path alone. The short audio track gives the file some ordinary packets.
int write_attachment_mkv(const std::string& path, const char* filename) {
    gen::OutputFile f;
    int ret = f.open("matroska", path);
    if (ret < 0)
        return ret;
    std::vector<gen::Track> tracks(1);
    if ((ret = gen::add_track(f.ctx(), audio("mp2", 48000, 1, 200000), tracks[0])) < 0)
        return ret;
    AVStream* st = avformat_new_stream(f.ctx(), nullptr);
    if (!st)
        return AVERROR(ENOMEM);
    const std::string payload = kRemuxAttachmentText;
    st->codecpar->codec_type = AVMEDIA_TYPE_ATTACHMENT;
    st->codecpar->codec_id = AV_CODEC_ID_TEXT;
    // The zeroed padding behind the payload is what FFmpeg expects of extradata; the size set
    // below leaves it out.
    st->codecpar->extradata =
        static_cast<uint8_t*>(av_mallocz(payload.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!st->codecpar->extradata)
        return AVERROR(ENOMEM);
    memcpy(st->codecpar->extradata, payload.data(), payload.size());
    st->codecpar->extradata_size = static_cast<int>(payload.size());
    av_dict_set(&st->metadata, "filename", filename, 0);
    av_dict_set(&st->metadata, "mimetype", "text/plain", 0);
    if ((ret = f.write_header()) < 0 || (ret = gen::encode_tracks(f.ctx(), tracks)) < 0)
        return ret;
    return f.commit();
}

// The three variants differ only in the stored name: one climbs to the parent folder, one is an
// absolute path and one is a plain file name.
int write_att_dotdot(const std::string& path) {
    return write_attachment_mkv(path, "../zv_escaped_attachment.txt");
}
int write_att_abs(const std::string& path) { return write_attachment_mkv(path, kAbsoluteAttachmentPath); }
int write_att_ok(const std::string& path) { return write_attachment_mkv(path, "notes.txt"); }

// The video runs from 0 to 3 s, while the audio covers only the last second. The audio stream is
// filled by hand because its packets must start late, which the loop below sets through their
// timestamps.
int write_late_audio(const std::string& path) {
    gen::OutputFile f;
    int ret = f.open("nut", path);
    if (ret < 0)
        return ret;
    std::vector<gen::Track> tracks(1);
    if ((ret = gen::add_track(f.ctx(), video(64, 48, 25, 0, 200000, 3000000), tracks[0])) < 0)
        return ret;
    AVStream* st = avformat_new_stream(f.ctx(), nullptr);
    if (!st)
        return AVERROR(ENOMEM);
    st->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    st->codecpar->codec_id = AV_CODEC_ID_PCM_S16LE;
    st->codecpar->sample_rate = 8000;
    st->codecpar->format = AV_SAMPLE_FMT_S16;
    st->codecpar->bits_per_coded_sample = 16;
    av_channel_layout_default(&st->codecpar->ch_layout, 1);
    st->time_base = AVRational{1, 8000};
    if ((ret = f.write_header()) < 0 || (ret = gen::encode_tracks(f.ctx(), tracks)) < 0)
        return ret;
    for (int k = 0; k < 10; k++) {
        // 1600 bytes are 800 mono samples of 16 bits, or 100 ms. The mask keeps each byte within 0
        // to 127: byte 200 of packet 1 is 2607, which becomes 47.
        std::string samples(1600, '\0');
        for (size_t i = 0; i < samples.size(); i++)
            samples[i] = static_cast<char>((i * 13 + static_cast<size_t>(k) * 7) & 0x7f);
        // Sample 16000 is 2 s, and packet 3 starts at 18400, which is 2.3 s. The tenth packet ends
        // at 3 s, together with the video.
        const int64_t pts = av_rescale_q(16000 + k * 800, AVRational{1, 8000}, st->time_base);
        const int64_t dur = av_rescale_q(800, AVRational{1, 8000}, st->time_base);
        if ((ret = gen::write_raw_packet(f.ctx(), st->index, samples, pts, dur)) < 0)
            return ret;
    }
    return f.commit();
}

// Pairs a file name with the function that writes it, so that write_remux_fixtures can run through
// one table.
struct Writer {
    const char* name;
    int (*write)(const std::string& path);
};

constexpr Writer kWriters[] = {
    {"av.nut", write_av_nut},           {"audio.flac", write_flac},
    {"audio.ogg", write_ogg},           {"cut.nut", write_cut_nut},
    {"att_dotdot.mkv", write_att_dotdot}, {"att_abs.mkv", write_att_abs},
    {"att_ok.mkv", write_att_ok},       {"late_audio.nut", write_late_audio},
};
// This compares the counts only. The names must be kept equal by hand: set_is_current looks for
// those in kRemuxFixtureNames, and one that no writer produces would cause the set to be written
// again in each process.
static_assert(std::size(kWriters) == std::size(kRemuxFixtureNames));

// Holds what the content of the files depends on, so that a change of library or encoder makes an
// existing set outdated.
std::string stamp_text() {
    return zv::str_printf("zv remux fixtures %d avcodec %u avformat %u video %s\n",
                          kRemuxGeneratorVersion, avcodec_version(), avformat_version(),
                          gen::h264_encoder_name());
}

// Needs both the exact stamp and a readable file for each name. One missing file is enough to have
// the whole set rewritten.
bool set_is_current(const std::string& dir) {
    if (gen::read_bytes(dir + "/remux.stamp") != stamp_text())
        return false;
    for (const char* name : kRemuxFixtureNames)
        if (access((dir + "/" + name).c_str(), R_OK) != 0)
            return false;
    return true;
}

}  // namespace

// Writes the whole set without looking at what is there and stops at the first failure. The stamp
// follows after the last file, so a run that broke off does not write one.
int write_remux_fixtures(const std::string& dir) {
    std::error_code ec;
    // A folder that exists already is no error, and with ec given, failures are reported there
    // instead of thrown.
    std::filesystem::create_directories(dir, ec);
    if (ec)
        return AVERROR(ec.value());
    for (const Writer& w : kWriters) {
        int ret = w.write(dir + "/" + w.name);
        if (ret < 0) {
            // The returned code does not tell which file failed, so the name is logged here.
            av_log(nullptr, AV_LOG_ERROR, "Cannot write fixture %s: %s\n", w.name,
                   zv::err_str(ret).c_str());
            return ret;
        }
    }
    return gen::write_bytes_atomically(dir + "/remux.stamp", stamp_text());
}

// The set is checked at most once per process, whichever file is asked for first. Other threads
// wait in call_once until that is done, so they read the final result.
std::string remux_fixture(const std::string& name) {
    static std::once_flag once;
    static int result = 0;
    const std::string dir = fixture_dir() + "/remux";
    std::call_once(once, [&] {
        if (!set_is_current(dir))
            result = write_remux_fixtures(dir);
    });
    if (result < 0)
        ADD_FAILURE() << "cannot generate the remux fixtures in " << dir << ": " << zv::err_str(result);
    // Comparing through std::string checks the characters, not the pointers. An unknown name fails
    // the test but still yields a path.
    if (std::find_if(std::begin(kRemuxFixtureNames), std::end(kRemuxFixtureNames),
                     [&](const char* n) { return name == n; }) == std::end(kRemuxFixtureNames))
        ADD_FAILURE() << "no remux fixture named " << name;
    return dir + "/" + name;
}

}  // namespace zvtest
