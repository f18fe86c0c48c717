// Generator of the metadata test file (fixtures_metadata.h).
#include "support/fixtures_metadata.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include "support/fixtures.h"
#include "support/fixtures_gen.h"

extern "C" {
#include <libavutil/mem.h>
}

namespace zvtest {

namespace {

// Bumped whenever the writer changes what it produces.
constexpr int kMetadataGeneratorVersion = 1;

// Both audio tracks share these settings and differ only in title and language. The 3 s match the
// video track and the end of the last chapter.
gen::TrackSpec mp2_track(const char* title, const char* language) {
    gen::TrackSpec s;
    s.type = AVMEDIA_TYPE_AUDIO;
    s.encoder = "mp2";
    s.sample_rate = 48000;
    s.channels = 1;
    s.duration_us = 3000000;
    s.title = title;
    s.language = language;
    return s;
}


int write_meta_nut(const std::string& path) {
    gen::OutputFile f;
    int ret = f.open("nut", path);
    if (ret < 0)
        return ret;
    AVFormatContext* s = f.ctx();
    // The first entry spells out std::pair so that the element type of the list can be deduced;
    // the bare braces after it have no type of their own.
    for (const auto& [k, v] : {std::pair{"title", "Meta source"},
                               {"artist", "zv tests"},
                               {"creation_time", "2024-01-02T03:04:05.000000Z"},
                               {"company_name", "Acme"},
                               {"product_name", "Recorder"},
                               {"product_version", "1.0"},
                               {"duration", "3"}})
        av_dict_set(&s->metadata, k, v, 0);
    gen::TrackSpec video;
    video.encoder = gen::h264_encoder_name();
    // At 25 fps a GOP of 25 puts key frames at 0, 1 and 2 s, where the chapters start.
    video.gop = 25;
    video.max_b_frames = 0;
    video.bit_rate = 100000;
    video.duration_us = 3000000;
    video.title = "Picture";
    video.disposition = AV_DISPOSITION_DEFAULT;
    std::vector<gen::Track> tracks(3);
    if ((ret = gen::add_track(s, video, tracks[0])) < 0 ||
        (ret = gen::add_track(s, mp2_track("First", "eng"), tracks[1])) < 0 ||
        (ret = gen::add_track(s, mp2_track("Second", "ger"), tracks[2])) < 0)
        return ret;
    // These tags need the streams made by add_track and must be in place before write_header.
    av_dict_set(&tracks[0].st->metadata, "comment", "video comment", 0);
    av_dict_set(&tracks[1].st->metadata, "encoder", "Old encoder", 0);
    if ((ret = gen::add_chapter(s, 1, 0, 1000, "One")) < 0 || (ret = gen::add_chapter(s, 2, 1000, 2000, "Two")) < 0 ||
        (ret = gen::add_chapter(s, 3, 2000, 3000, "Three")) < 0)
        return ret;
    if ((ret = f.write_header()) < 0 || (ret = gen::encode_tracks(s, tracks)) < 0)
        return ret;
    return f.commit();
}

}  // namespace

// The first call checks or writes the file, and later calls in the process reuse the outcome. A
// failure stays in result, so each later caller fails as well instead of trying again.
std::string metadata_fixture(const std::string& name) {
    static std::once_flag once;
    static int result = 0;
    const std::string dir = fixture_dir() + "/metadata";
    // Another generator version, library version or video encoder changes this text, and the file
    // is then written anew.
    const std::string stamp =
        zv::str_printf("zv metadata fixtures %d avcodec %u avformat %u video %s\n", kMetadataGeneratorVersion,
                       avcodec_version(), avformat_version(), gen::h264_encoder_name());
    std::call_once(once, [&] {
        // Both must hold: a matching stamp without a readable file still leads to a new one.
        // Returning here leaves result at 0.
        if (gen::read_bytes(dir + "/metadata.stamp") == stamp && access((dir + "/meta.nut").c_str(), R_OK) == 0)
            return;
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        result = ec ? AVERROR(ec.value()) : write_meta_nut(dir + "/meta.nut");
        // The stamp comes last, so that it is written only after the file was completed.
        if (result >= 0)
            result = gen::write_bytes_atomically(dir + "/metadata.stamp", stamp);
    });
    if (result < 0)
        ADD_FAILURE() << "cannot generate the metadata fixtures in " << dir << ": " << zv::err_str(result);
    // ADD_FAILURE does not end the function, so the path is returned even for an unknown name.
    if (name != "meta.nut")
        ADD_FAILURE() << "no metadata fixture named " << name;
    return dir + "/" + name;
}

}  // namespace zvtest
