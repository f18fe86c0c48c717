// Generates the fixture set once per process and hands out paths.
#include "support/fixtures.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "support/fixtures_gen.h"

namespace zvtest {

namespace {

// Bumped whenever a writer changes what it produces, so that a folder filled
// by an older generator is refreshed.
constexpr int kGeneratorVersion = 3;
constexpr const char* kStampName = "fixtures.stamp";

struct Writer {
    const char* name;
    int (*write)(const std::string& path);
};

int write_h264_aac(const std::string& path) { return gen::write_h264_aac_mp4(path, false); }
int write_rotated(const std::string& path) { return gen::write_h264_aac_mp4(path, true); }

constexpr Writer kWriters[] = {
    {"h264_aac.mp4", write_h264_aac},
    {"rotated.mp4", write_rotated},
    {"multi.mkv", gen::write_multi_mkv},
    {"tags.wav", gen::write_tags_wav},
    {"two_programs.ts", gen::write_two_programs_ts},
    {"tiny.y4m", gen::write_tiny_y4m},
    {"subs.srt", gen::write_subs_srt},
    {"cover.m4a", gen::write_cover_m4a},
    {"damaged.mp4", gen::write_damaged_mp4},
};
static_assert(std::size(kWriters) == std::size(kFixtureNames));

// What the files depend on besides this code: the library builds and whether
// H.264 is really H.264.
std::string stamp_text() {
    return zv::str_printf("zv fixtures %d avcodec %u avformat %u avutil %u video %s\n",
                          kGeneratorVersion, avcodec_version(), avformat_version(),
                          avutil_version(), gen::h264_encoder_name());
}

bool set_is_current(const std::string& dir) {
    if (gen::read_bytes(dir + "/" + kStampName) != stamp_text())
        return false;
    for (const char* name : kFixtureNames)
        if (access((dir + "/" + name).c_str(), R_OK) != 0)
            return false;
    return true;
}

int make_dir(const std::string& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return ec ? AVERROR(ec.value()) : 0;
}

}  // namespace

int ensure_fixtures(const std::string& dir) {
    if (set_is_current(dir))
        return 0;
    return write_all_fixtures(dir);
}

int write_fixture(const std::string& dir, const std::string& name) {
    for (const Writer& w : kWriters)
        if (name == w.name)
            return w.write(dir + "/" + name);
    return AVERROR(EINVAL);
}

int write_all_fixtures(const std::string& dir) {
    int ret = make_dir(dir);
    if (ret < 0)
        return ret;
    for (const Writer& w : kWriters) {
        ret = w.write(dir + "/" + w.name);
        if (ret < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Cannot write fixture %s: %s\n", w.name,
                   zv::err_str(ret).c_str());
            return ret;
        }
    }
    // The stamp comes last: its presence says every file above is complete.
    return gen::write_bytes_atomically(dir + "/" + kStampName, stamp_text());
}

bool have_h264_encoder() {
    return std::string(gen::h264_encoder_name()) == "libx264";
}

std::string fixture_dir() {
    const char* env = getenv("ZV_FIXTURE_DIR");
    if (env && *env)
        return env;
    // Next to the running program, so that each build folder keeps its own
    // set (as <build>/tests/fixtures would be given by the test driver).
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec)
        return (exe.parent_path() / "fixtures").string();
    return (std::filesystem::temp_directory_path() /
            zv::str_printf("zv-fixtures-%ld", static_cast<long>(getuid())))
        .string();
}

std::string fixture(const std::string& name) {
    static std::once_flag once;
    static int result = 0;
    const std::string dir = fixture_dir();
    std::call_once(once, [&] { result = ensure_fixtures(dir); });
    if (result < 0)
        ADD_FAILURE() << "cannot generate the fixtures in " << dir << ": " << zv::err_str(result);
    if (std::find(std::begin(kFixtureNames), std::end(kFixtureNames), name) == std::end(kFixtureNames))
        ADD_FAILURE() << "no fixture named " << name;
    return dir + "/" + name;
}

std::string long_fixture(int64_t packets) {
    static std::mutex lock;
    const std::string dir = fixture_dir();
    const std::string path = zv::str_printf("%s/long_%lld.nut", dir.c_str(),
                                            static_cast<long long>(packets));
    std::lock_guard<std::mutex> hold(lock);
    if (access(path.c_str(), R_OK) == 0)
        return path;
    int ret = make_dir(dir);
    if (ret >= 0)
        ret = gen::write_long_nut(path, packets);
    if (ret < 0)
        ADD_FAILURE() << "cannot generate " << path << ": " << zv::err_str(ret);
    return path;
}

}  // namespace zvtest
