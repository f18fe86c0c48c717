// Raw-packet fixtures of the input-stage tests.
#include "support/fixtures_demux.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <unistd.h>

#include "support/fixtures.h"
#include "support/fixtures_gen.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace zvtest {

namespace {

// Returns null when the stream can't be allocated, which write_timed_nut checks for both streams
// at once. The stream belongs to s and is freed with it.
AVStream* add_raw_video(AVFormatContext* s) {
    AVStream* st = avformat_new_stream(s, nullptr);
    if (!st)
        return nullptr;
    st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    st->codecpar->codec_id = AV_CODEC_ID_RAWVIDEO;
    // GRAY8 takes one byte a pixel, so a 2x2 picture is exactly 4 bytes. write_timed_nut builds
    // its video packets with that size, so the format, the dimensions and the packet length have
    // to change together.
    st->codecpar->format = AV_PIX_FMT_GRAY8;
    st->codecpar->width = 2;
    st->codecpar->height = 2;
    st->time_base = AVRational{1, 25};
    st->avg_frame_rate = AVRational{25, 1};
    return st;
}

AVStream* add_pcm_audio(AVFormatContext* s) {
    AVStream* st = avformat_new_stream(s, nullptr);
    if (!st)
        return nullptr;
    st->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    st->codecpar->codec_id = AV_CODEC_ID_PCM_S16LE;
    st->codecpar->sample_rate = 8000;
    // One channel of 16 bits gives 2 bytes per sample frame.
    st->codecpar->block_align = 2;
    st->codecpar->bits_per_coded_sample = 16;
    av_channel_layout_default(&st->codecpar->ch_layout, 1);
    st->time_base = AVRational{1, 8000};
    return st;
}

// Nothing appears under path until commit() succeeds; each early return leaves it to the
// OutputFile destructor to remove the temporary file.
int write_timed_nut(const std::string& path) {
    gen::OutputFile f;
    int ret = f.open("nut", path);
    if (ret < 0)
        return ret;
    AVFormatContext* s = f.ctx();
    AVStream* v = add_raw_video(s);
    AVStream* a = add_pcm_audio(s);
    if (!v || !a)
        return AVERROR(ENOMEM);
    // Writing the header may replace the time bases chosen above, so the loop rescales its
    // timestamps to v->time_base and a->time_base, read after this call.
    if ((ret = f.write_header()) < 0)
        return ret;
    for (int i = 0; i < kTimedFrames; i++) {
        // The fill bytes depend on i, so a packet can be told from its neighbours by content:
        // packet 3 holds video bytes of 60 and 640 audio bytes of 3.
        const std::string frame(4, static_cast<char>(i * 20));
        const std::string samples(kTimedSamplesPerPacket * 2, static_cast<char>(i));
        ret = gen::write_raw_packet(s, v->index, frame, av_rescale_q(i, {1, 25}, v->time_base),
                                    av_rescale_q(1, {1, 25}, v->time_base));
        // Both streams advance 0.04 s per turn: audio packet 3 starts at sample 960, which is 0.12
        // s, the same instant as video frame 3.
        if (ret >= 0)
            ret = gen::write_raw_packet(s, a->index, samples,
                                        av_rescale_q(i * kTimedSamplesPerPacket, {1, 8000}, a->time_base),
                                        av_rescale_q(kTimedSamplesPerPacket, {1, 8000}, a->time_base));
        if (ret < 0)
            return ret;
    }
    return f.commit();
}

int write_attachment_mkv(const std::string& path, const std::string& tag) {
    gen::OutputFile f;
    int ret = f.open("matroska", path);
    if (ret < 0)
        return ret;
    AVFormatContext* s = f.ctx();
    AVStream* sub = avformat_new_stream(s, nullptr);
    AVStream* att = avformat_new_stream(s, nullptr);
    if (!sub || !att)
        return AVERROR(ENOMEM);
    sub->codecpar->codec_type = AVMEDIA_TYPE_SUBTITLE;
    sub->codecpar->codec_id = AV_CODEC_ID_SUBRIP;
    sub->time_base = AVRational{1, 1000};
    const std::string payload = "attachment data\n";
    att->codecpar->codec_type = AVMEDIA_TYPE_ATTACHMENT;
    att->codecpar->codec_id = AV_CODEC_ID_BIN_DATA;
    // The stream parameters own this buffer and release it with the libav allocator, so it must
    // come from there too. The zeroed padding is required by libavcodec and is not counted in
    // extradata_size.
    att->codecpar->extradata = static_cast<uint8_t*>(av_mallocz(payload.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!att->codecpar->extradata)
        return AVERROR(ENOMEM);
    memcpy(att->codecpar->extradata, payload.data(), payload.size());
    att->codecpar->extradata_size = static_cast<int>(payload.size());
    av_dict_set(&att->metadata, "filename", tag.c_str(), 0);
    av_dict_set(&att->metadata, "mimetype", "application/octet-stream", 0);
    if ((ret = f.write_header()) < 0)
        return ret;
    // Times go in without rescaling: 100 and 300 are milliseconds in the 1/1000 time base, so the
    // cue runs from 0.1 s to 0.4 s.
    if ((ret = gen::write_raw_packet(s, sub->index, "cue", 100, 300)) < 0)
        return ret;
    return f.commit();
}

// Generates path once per process with write unless it exists.
template <class Write>
std::string generated(const std::string& path, Write write) {
    // Each instantiation of the template has its own mutex, so timed and attachment files don't
    // block each other. It covers threads only; between processes, the rename in commit() keeps a
    // half-written file from being seen.
    static std::mutex lock;
    std::lock_guard<std::mutex> hold(lock);
    if (access(path.c_str(), R_OK) == 0)
        return path;
    // The error code is not examined, because a folder that could not be made shows up as a
    // failure of write below.
    std::error_code ec;
    std::filesystem::create_directories(fixture_dir(), ec);
    // A failure is recorded without ending the test, and path is returned even though the file may
    // be absent.
    int ret = write(path);
    if (ret < 0)
        ADD_FAILURE() << "cannot generate " << path << ": " << zv::err_str(ret);
    return path;
}

}  // namespace

std::string timed_fixture() { return generated(fixture_dir() + "/timed.nut", write_timed_nut); }

std::string attachment_fixture(const std::string& filename_tag) {
    // Only the file name uses the changed copy. A tag of "a/b" gives attach_a_b.mkv, while the
    // stream's metadata keeps "a/b".
    std::string safe = filename_tag;
    std::replace(safe.begin(), safe.end(), '/', '_');
    return generated(fixture_dir() + "/attach_" + safe + ".mkv",
                     [&](const std::string& path) { return write_attachment_mkv(path, filename_tag); });
}

}  // namespace zvtest
