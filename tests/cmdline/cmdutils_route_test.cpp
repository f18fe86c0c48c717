// Routing of library options, per-stream filtering of codec options, and
// the two preset searches.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

extern "C" {
#include <libavutil/opt.h>
}

#include "build_config.h"
#include "cmdutils_test_support.h"
#include "cmdutils_test_table.h"
#include "support/run_program.h"
#include "zvtools/cmdline/cmdutils.h"

namespace {

using cmdtest::LogCapture;
using cmdtest::ScopedEnv;

using FormatPtr = std::unique_ptr<AVFormatContext, zv::FreeP<avformat_free_context>>;

// Joins the entries as `key=value` with single spaces, in dictionary order, so one string
// comparison checks keys, values and order together. A null dictionary gives an empty string.
std::string describe(const AVDictionary* d) {
    std::string out;
    const AVDictionaryEntry* t = nullptr;
    while ((t = av_dict_iterate(d, t)))
        out += std::string(out.empty() ? "" : " ") + t->key + "=" + t->value;
    return out;
}

class CmdRouteTest : public testing::Test {
protected:
    // The library dictionaries are globals of the process; entries left behind would show up in
    // the next test's expectations.
    void TearDown() override { zv::free_library_dictionaries(); }
};

TEST_F(CmdRouteTest, OptionsLandInTheirDictionaries) {
    // The last four columns are the describe() text of each dictionary after one call. Keys are
    // stored as typed: `b:v` keeps its specifier and `vb` its prefix, and both are resolved only
    // later, by codec_options_for_stream.
    static const struct {
        const char* name;
        const char* value;
        int ret;
        const char* codec;
        const char* format;
        const char* scaler;
        const char* resampler;
    } cases[] = {
        {"b:v", "1M", 0, "b:v=1M", "", "", ""},
        {"vb", "2M", 0, "vb=2M", "", "", ""},
        {"ab", "64k", 0, "ab=64k", "", "", ""},
        {"fflags", "+genpts", 0, "", "fflags=+genpts", "", ""},
        {"sws_flags", "bicubic", 0, "", "", "sws_flags=bicubic", ""},
        {"resampler", "soxr", 0, "", "", "", "resampler=soxr"},
        {"no_such_option_zv", "1", AVERROR_OPTION_NOT_FOUND, "", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        EXPECT_EQ(zv::route_library_option(nullptr, c.name, c.value), c.ret);
        EXPECT_EQ(describe(zv::codec_options), c.codec);
        EXPECT_EQ(describe(zv::format_options), c.format);
        EXPECT_EQ(describe(zv::scaler_options), c.scaler);
        EXPECT_EQ(describe(zv::resampler_options), c.resampler);
        // Each row expects at most one entry, and TearDown runs only after the whole loop, so the
        // dictionaries are emptied here too.
        zv::free_library_dictionaries();
    }
}

TEST_F(CmdRouteTest, ScalerGeometryIsRefused) {
    for (const char* name : {"srcw", "srch", "dstw", "dsth", "src_format", "dst_format"}) {
        // A capture per name keeps the messages apart, so the whole text can be compared and a
        // second message would fail the test.
        LogCapture log;
        EXPECT_EQ(zv::route_library_option(nullptr, name, "100"), AVERROR(EINVAL)) << name;
        EXPECT_EQ(log.text(),
                  "Directly using swscale dimensions/format options is not supported, please use the -s or "
                  "-pix_fmt options\n");
        // A refused option must leave no trace, not even an allocated dictionary.
        EXPECT_EQ(zv::scaler_options, nullptr);
    }
}

TEST_F(CmdRouteTest, FlagsAccumulateOtherValuesReplace) {
    // A flags value with a leading sign is appended to the stored text, while the plain option `b`
    // simply takes its last value.
    ASSERT_EQ(zv::route_library_option(nullptr, "flags", "+global_header"), 0);
    ASSERT_EQ(zv::route_library_option(nullptr, "flags", "+bitexact"), 0);
    ASSERT_EQ(zv::route_library_option(nullptr, "b", "1M"), 0);
    ASSERT_EQ(zv::route_library_option(nullptr, "b", "2M"), 0);
    EXPECT_EQ(describe(zv::codec_options), "flags=+global_header+bitexact b=2M");
    // Without a sign the value replaces all that was gathered. av_dict_set fills the removed
    // entry's slot with the last entry and adds the new one at the end, which is why `b` now comes
    // first.
    ASSERT_EQ(zv::route_library_option(nullptr, "flags", "bitexact"), 0);
    EXPECT_EQ(describe(zv::codec_options), "b=2M flags=bitexact");
}

// The first option name the codec and the format classes share.
std::string option_in_both_classes() {
    // Looking the name up at run time spares the test from relying on one that the linked
    // libraries might not share.
    const AVClass* cc = avcodec_get_class();
    const AVClass* fc = avformat_get_class();
    for (const AVOption* o = cc->option; o && o->name; o++) {
        // The search flags let av_opt_find work on a pointer to a class instead of a real object,
        // and also look into the child classes.
        const AVOption* f = av_opt_find(&fc, o->name, nullptr, 0, AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ);
        // Named constants are values of other options and cannot be set themselves. `f` needs no
        // such check, since a null unit makes av_opt_find pass over constants.
        if (o->type != AV_OPT_TYPE_CONST && o->flags && f && f->flags)
            return o->name;
    }
    return "";
}

TEST_F(CmdRouteTest, SharedOptionGoesToBothLayers) {
    const std::string name = option_in_both_classes();
    ASSERT_FALSE(name.empty());
    LogCapture log;
    ASSERT_EQ(zv::route_library_option(nullptr, name.c_str(), "1"), 0);
    EXPECT_EQ(describe(zv::codec_options), name + "=1");
    EXPECT_EQ(describe(zv::format_options), name + "=1");
    EXPECT_TRUE(log.contains("Routing option " + name + " to both codec and muxer layer\n", AV_LOG_VERBOSE))
        << log.text();
}

TEST_F(CmdRouteTest, DebugRaisesTheLogLevel) {
    const int old = av_log_get_level();
    // Starting below debug makes the raise visible; the level belongs to the whole process, so the
    // old one is put back at the end.
    av_log_set_level(AV_LOG_INFO);
    ASSERT_EQ(zv::route_library_option(nullptr, "debug", "pict"), 0);
    EXPECT_EQ(av_log_get_level(), AV_LOG_DEBUG);
    av_log_set_level(old);
}

// ------------------------------------------------------- per-stream filtering

// An output context (encoding options) or an input one, with a video and an
// audio stream.
FormatPtr make_context(bool output) {
    // The Matroska context has `oformat` set and the plain one does not; that is the only thing
    // telling the two directions apart.
    AVFormatContext* s = nullptr;
    if (output)
        avformat_alloc_output_context2(&s, nullptr, "matroska", nullptr);
    else
        s = avformat_alloc_context();
    // Takes ownership of the context together with the streams added below. Neither kind is ever
    // opened, so freeing the context is enough. Tests rely on the order: stream 0 is video, stream
    // 1 audio.
    FormatPtr holder(s);
    AVStream* v = avformat_new_stream(s, nullptr);
    v->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    AVStream* a = avformat_new_stream(s, nullptr);
    a->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    return holder;
}

struct FilterCase {
    const char* name;
    bool output;
    int stream;          // 0 video, 1 audio
    bool with_codec;     // pass the raw encoder/decoder of the stream's type
    const char* taken;   // resulting dictionary
    // Holds the keys as originally typed, with empty values, in the form remove_used_options
    // takes. Input rows request no such dictionary.
    const char* used;    // used-keys dictionary
};

// For audio output, `b:v` fails on its specifier, `vb` on its prefix and `g` as a video option,
// leaving threads and `b:a`, stored as `b`. With no codec there is nothing to check names against,
// so `vb` and `g` pass unchanged and only `b:a` is dropped. The audio decoder row loses `b` as
// well, an encoding option.
const FilterCase kFilterCases[] = {
    // vb arrives as b and replaces the value of b:v.
    {"video_output", true, 0, true, "b=3M threads=2 g=12", "b:v= vb= threads= g="},
    {"audio_output", true, 1, true, "threads=2 b=64k", "threads= b:a="},
    {"video_input_no_codec", false, 0, false, "b=1M vb=3M threads=2 g=12", ""},
    {"audio_input_with_decoder", false, 1, true, "threads=2", ""},
};

TEST(CmdCodecOptionsForStream, FiltersByTypeDirectionAndSpecifier) {
    for (const FilterCase& c : kFilterCases) {
        SCOPED_TRACE(c.name);
        FormatPtr s = make_context(c.output);
        AVDictionary* opts = nullptr;
        // The order of these calls matters: `vb` comes after `b:v`, so for video output 3M is the
        // value that remains.
        av_dict_set(&opts, "b:v", "1M", 0);
        av_dict_set(&opts, "vb", "3M", 0);
        av_dict_set(&opts, "threads", "2", 0);
        av_dict_set(&opts, "b:a", "64k", 0);
        av_dict_set(&opts, "g", "12", 0);  // a video encoding option
        const bool video = c.stream == 0;
        const AVCodec* codec = nullptr;
        if (c.with_codec)
            codec = c.output ? avcodec_find_encoder(video ? AV_CODEC_ID_RAWVIDEO : AV_CODEC_ID_PCM_S16LE)
                             : avcodec_find_decoder(video ? AV_CODEC_ID_RAWVIDEO : AV_CODEC_ID_PCM_S16LE);
        if (c.with_codec) {
            ASSERT_NE(codec, nullptr);
        }
        AVDictionary* dst = nullptr;
        AVDictionary* used = nullptr;
        AVStream* st = s->streams[c.stream];
        // make_context sets only the media type, so the codec id is still AV_CODEC_ID_NONE and the
        // codec can be known only through `codec`.
        ASSERT_EQ(zv::codec_options_for_stream(opts, st->codecpar->codec_id, s.get(), st, codec, &dst,
                                               c.output ? &used : nullptr),
                  0);
        EXPECT_EQ(describe(dst), c.taken);
        EXPECT_EQ(describe(used), c.used);
        av_dict_free(&opts);
        av_dict_free(&dst);
        av_dict_free(&used);
    }
}

TEST(CmdCodecOptionsForStream, BadSpecifierIsReturned) {
    FormatPtr s = make_context(true);
    AVDictionary* opts = nullptr;
    // The specifier `a:v` asks for two media types. That is malformed, not merely a mismatch, so
    // the call must fail instead of skipping the entry.
    av_dict_set(&opts, "b:a:v", "1M", 0);
    AVDictionary* dst = nullptr;
    LogCapture log;
    EXPECT_EQ(zv::codec_options_for_stream(opts, AV_CODEC_ID_NONE, s.get(), s->streams[0], nullptr, &dst, nullptr),
              AVERROR(EINVAL));
    EXPECT_EQ(dst, nullptr);
    av_dict_free(&opts);
}

TEST(CmdStreamInfoOptions, OneDictionaryPerStream) {
    FormatPtr s = make_context(false);
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "threads", "2", 0);
    // The specifier limits this entry to the audio stream and is cut from the key. The leading `a`
    // of `ab` stays, as `vb` does in the no-codec row above.
    av_dict_set(&opts, "ab:a", "9", 0);
    AVDictionary** per_stream = nullptr;
    ASSERT_EQ(zv::stream_info_options(s.get(), opts, &per_stream), 0);
    ASSERT_NE(per_stream, nullptr);
    EXPECT_EQ(describe(per_stream[0]), "threads=2");
    EXPECT_EQ(describe(per_stream[1]), "threads=2 ab=9");
    // The caller owns both levels: first each stream's dictionary, then the array that holds them.
    for (unsigned i = 0; i < s->nb_streams; i++)
        av_dict_free(&per_stream[i]);
    av_freep(&per_stream);

    FormatPtr empty(avformat_alloc_context());
    // A non-null start value proves that the null checked below was written by the call. The
    // pointer is never dereferenced.
    per_stream = reinterpret_cast<AVDictionary**>(1);
    ASSERT_EQ(zv::stream_info_options(empty.get(), opts, &per_stream), 0);
    EXPECT_EQ(per_stream, nullptr);
    av_dict_free(&opts);
}

TEST(CmdUsedOptions, RemoveAndReportLeftovers) {
    zv::Dict a, b;
    av_dict_set(a.addr(), "b:v", "1M", 0);
    av_dict_set(a.addr(), "Threads", "2", 0);
    av_dict_set(a.addr(), "g", "12", 0);
    av_dict_set(b.addr(), "b:v", "", 0);
    av_dict_set(b.addr(), "threads", "", 0);  // other case: stays
    zv::remove_used_options(a.addr(), b.get());
    // Removing `b:v` moves the last entry into its slot, so `g` now stands before `Threads`.
    EXPECT_EQ(describe(a.get()), "g=12 Threads=2");
    LogCapture log;
    // The message names `g` because it is the first entry left after that reordering.
    EXPECT_EQ(zv::check_unused_options(a.get()), AVERROR_OPTION_NOT_FOUND);
    EXPECT_TRUE(log.contains("Option g not found.\n", AV_LOG_FATAL));
    EXPECT_EQ(zv::check_unused_options(nullptr), 0);
}

// ------------------------------------------------------- preset search

std::string executable_dir() {
    char buf[4096];
    // readlink adds no terminating zero, so the string below is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0)
        return "";
    std::string path(buf, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/'));
}

std::string make_dir(const std::string& path) {
    // Creates one level only, so the parent must exist. The result is ignored, which lets a
    // directory that is already there pass.
    mkdir(path.c_str(), 0755);
    return path;
}

std::string read_stream(FILE* f) {
    std::string out;
    // An int keeps EOF distinct from the byte 0xff. The stream is closed here, so callers must not
    // use it again.
    int c;
    while ((c = fgetc(f)) != EOF)
        out += static_cast<char>(c);
    fclose(f);
    return out;
}

TEST(CmdPresetSearch, OrderOfBasesAndNames) {
    // A temporary HOME keeps presets of the account running the tests out of the search.
    const std::string home = zvtest::temp_dir();
    const std::string user_dir = make_dir(home + "/.zorvan");
    const std::string data_dir = make_dir(zvtest::temp_dir() + "/data");
    ScopedEnv env_home("HOME", home.c_str());
    ScopedEnv env_data("ZORVAN_DATADIR", nullptr);
    // Receives the path of the last file tried, also when the search fails, which is how the tests
    // below see the order.
    char name[zv::kPresetPathSize];

    // Nothing anywhere: the last name tried is the codec-specific one beside
    // the executable.
    EXPECT_EQ(zv::find_preset_file(name, sizeof(name), "fast", 0, "libx264"), nullptr);
    EXPECT_EQ(std::string(name), executable_dir() + "/zvpresets/libx264-fast.zvpreset");
    EXPECT_EQ(zv::find_preset_file(name, sizeof(name), "fast", 0, nullptr), nullptr);
    EXPECT_EQ(std::string(name), executable_dir() + "/zvpresets/fast.zvpreset");

    // Each file has its own content, so the text read back tells which one was opened. Without a
    // codec name the same file is not considered, as the null result below shows.
    zvtest::write_file(user_dir + "/libx264-fast.zvpreset", "specific\n");
    FILE* f = zv::find_preset_file(name, sizeof(name), "fast", 0, "libx264");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_stream(f), "specific\n");
    EXPECT_EQ(std::string(name), user_dir + "/libx264-fast.zvpreset");
    EXPECT_EQ(zv::find_preset_file(name, sizeof(name), "fast", 0, nullptr), nullptr);

    // Both names now exist under HOME and the generic one wins: within a base it is tried first.
    // Both names are tried in one base before the search moves to the next.
    zvtest::write_file(user_dir + "/fast.zvpreset", "generic\n");
    f = zv::find_preset_file(name, sizeof(name), "fast", 0, "libx264");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_stream(f), "generic\n");
    EXPECT_EQ(std::string(name), user_dir + "/fast.zvpreset");

    // The data directory comes first, and a codec-specific file there beats a
    // generic one under HOME.
    ScopedEnv env_data2("ZORVAN_DATADIR", data_dir.c_str());
    zvtest::write_file(data_dir + "/libx264-fast.zvpreset", "data specific\n");
    f = zv::find_preset_file(name, sizeof(name), "fast", 0, "libx264");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_stream(f), "data specific\n");
    EXPECT_EQ(std::string(name), data_dir + "/libx264-fast.zvpreset");

    // A path is opened as given.
    f = zv::find_preset_file(name, sizeof(name), (user_dir + "/fast.zvpreset").c_str(), 1, "libx264");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_stream(f), "generic\n");
}

std::string read_avio(AVIOContext* pb) {
    std::string out;
    int c;
    // avio_r8 gives 0 at the end of the data, which ends the loop; a zero byte would end it too,
    // so this suits text only.
    while (!avio_feof(pb) && (c = avio_r8(pb)))
        out += static_cast<char>(c);
    // Only this function's copy of the pointer becomes null. The caller's still holds the closed
    // context until the next open replaces it.
    avio_closep(&pb);
    return out;
}

TEST(CmdEncoderPresetSearch, CodecSpecificFirstPerBase) {
    const std::string home = zvtest::temp_dir();
    const std::string user_dir = make_dir(home + "/.korvel");
    const std::string data_dir = make_dir(zvtest::temp_dir() + "/korvel_data");
    ScopedEnv env_home("HOME", home.c_str());
    ScopedEnv env_data("KORVEL_DATADIR", nullptr);
    AVIOContext* pb = nullptr;
    char name[zv::kPresetPathSize];

    LogCapture quiet;
    int ret = zv::open_encoder_preset(&pb, "zvslow", "libzv", nullptr, name, sizeof(name));
    EXPECT_LT(ret, 0);
    EXPECT_EQ(pb, nullptr);
    // The last candidate is the generic name in the built-in data directory. Names go the other
    // way round than in find_preset_file, where the codec-specific one comes last.
    EXPECT_EQ(std::string(name), std::string(ZV_DATADIR) + "/zvslow.avpreset");

    zvtest::write_file(user_dir + "/zvslow.avpreset", "g=1\n");
    ASSERT_EQ(zv::open_encoder_preset(&pb, "zvslow", "libzv", nullptr, name, sizeof(name)), 0);
    EXPECT_EQ(read_avio(pb), "g=1\n");
    // The generic file stays in place, so reading `g=2` shows that the codec-specific name is
    // tried first; with a null codec name the result returns to `g=1`.
    zvtest::write_file(user_dir + "/libzv-zvslow.avpreset", "g=2\n");
    ASSERT_EQ(zv::open_encoder_preset(&pb, "zvslow", "libzv", nullptr, name, sizeof(name)), 0);
    EXPECT_EQ(read_avio(pb), "g=2\n");
    EXPECT_EQ(std::string(name), user_dir + "/libzv-zvslow.avpreset");
    ASSERT_EQ(zv::open_encoder_preset(&pb, "zvslow", nullptr, nullptr, name, sizeof(name)), 0);
    EXPECT_EQ(read_avio(pb), "g=1\n");

    // KORVEL_DATADIR is searched first; its generic file beats HOME's
    // codec-specific one.
    ScopedEnv env_data2("KORVEL_DATADIR", data_dir.c_str());
    zvtest::write_file(data_dir + "/zvslow.avpreset", "g=3\n");
    // A null callback function never interrupts, so this only shows that a non-null structure is
    // accepted.
    AVIOInterruptCB cb{nullptr, nullptr};
    ASSERT_EQ(zv::open_encoder_preset(&pb, "zvslow", "libzv", &cb, name, sizeof(name)), 0);
    EXPECT_EQ(read_avio(pb), "g=3\n");
}

// ------------------------------------------------------- option presets

struct CmdPresetFixture : testing::Test {
    void TearDown() override {
        av_dict_free(&group_codec);
        av_dict_free(&group_format);
        zv::free_library_dictionaries();
    }
    std::string write_preset(const std::string& content) {
        std::string path = zvtest::temp_dir() + "/p.zvpreset";
        zvtest::write_file(path, content);
        return path;
    }
    // With `fpre` the argument is a path opened as given, so no codec name is needed; the `vpre`
    // tests below go through the search instead.
    int apply(const std::string& path) {
        return zv::apply_zvpreset(&opts, cmdtest::kTestTable, "fpre", path.c_str(), nullptr, &group_codec,
                                  &group_format);
    }
    cmdtest::TestFileOptions opts;
    AVDictionary* group_codec = nullptr;
    AVDictionary* group_format = nullptr;
};

TEST_F(CmdPresetFixture, AppliesCodecKeysAndRoutesTheRest) {
    // Comments and blank lines are skipped, with either line ending. The last line ends in `\r\n`,
    // and its value must arrive without the carriage return.
    const std::string path = write_preset(
        "# a comment\n\n\r\nvcodec=libx264\nacodec=aac\nb=1M\nflags=+global_header\nfflags=+genpts\r\n");
    // This global entry must come through unchanged and alone: the preset's options belong in the
    // group dictionaries, although they are routed by the same rules.
    av_dict_set(&zv::codec_options, "kept", "1", 0);
    // An earlier value in the group gives way to the preset's, so 5M becomes 1M.
    av_dict_set(&group_codec, "b", "5M", 0);
    LogCapture log;
    ASSERT_EQ(apply(path), 0) << log.text();
    // `vcodec` and `acodec` are options of the program itself: they become two entries of one
    // list, told apart by specifier, and reach no dictionary.
    ASSERT_EQ(opts.codec.nb_opt, 2);
    EXPECT_STREQ(opts.codec.entries[0].specifier, "v");
    EXPECT_STREQ(opts.codec.entries[0].u.text_val, "libx264");
    EXPECT_EQ(opts.codec.entries[0].stream_spec.media_type, AVMEDIA_TYPE_VIDEO);
    EXPECT_STREQ(opts.codec.entries[1].specifier, "a");
    EXPECT_EQ(describe(group_codec), "b=1M flags=+global_header");
    EXPECT_EQ(describe(group_format), "fflags=+genpts");
    EXPECT_EQ(describe(zv::codec_options), "kept=1");
    EXPECT_EQ(zv::format_options, nullptr);
    EXPECT_TRUE(log.contains("zvpreset[" + path + "]: set 'b' = '1M'\n", AV_LOG_DEBUG)) << log.text();
}

TEST_F(CmdPresetFixture, BadLines) {
    // Messages quote the raw line with its newline, so the closing quote falls on the next line.
    // In the first row the valid `b=1M` does not save the preset. An unknown name, which routing
    // reports as AVERROR_OPTION_NOT_FOUND, comes back from here as EINVAL.
    static const struct {
        const char* content;
        const char* message;  // after "<path>: "
    } cases[] = {
        {"b=1M\nnovalue\n", "Invalid syntax: 'novalue\n'\n"},
        {"key=\n", "Invalid syntax: 'key=\n'\n"},
        {"=value\n", "Invalid syntax: '=value\n'\n"},
        {"bogus_zv_option=1\n", "Invalid option or argument: 'bogus_zv_option=1\n', parsed as 'bogus_zv_option' = '1'\n"},
        {"srcw=5\n", "Invalid option or argument: 'srcw=5\n', parsed as 'srcw' = '5'\n"},
    };
    for (const auto& c : cases) {
        const std::string path = write_preset(c.content);
        LogCapture log;
        EXPECT_EQ(apply(path), AVERROR(EINVAL)) << c.content;
        EXPECT_TRUE(log.contains(path + ": " + c.message, AV_LOG_FATAL)) << log.text();
    }
}

TEST_F(CmdPresetFixture, MissingPreset) {
    const std::string home = zvtest::temp_dir();
    ScopedEnv env_home("HOME", home.c_str());
    ScopedEnv env_data("ZORVAN_DATADIR", nullptr);
    // Both rows return ENOENT and differ only in the text: the lossless name gets a hint about its
    // replacement instead of the not-found message.
    static const struct {
        const char* name;
        const char* message;
    } cases[] = {
        {"zv_nothere", "File for preset 'zv_nothere' not found\n"},
        {"libx264-lossless_fast", "Please use -preset <speed> -qp 0\n"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        EXPECT_EQ(zv::apply_zvpreset(&opts, cmdtest::kTestTable, "vpre", c.name, "libx264", &group_codec,
                                     &group_format),
                  AVERROR(ENOENT));
        EXPECT_EQ(log.text(), c.message);
    }
}

TEST_F(CmdPresetFixture, NamedPresetUsesTheCodecName) {
    const std::string home = zvtest::temp_dir();
    make_dir(home + "/.zorvan");
    // Only the codec-specific file exists, so `fast` can be found only if the codec name is handed
    // on to the search.
    zvtest::write_file(home + "/.zorvan/libzv-fast.zvpreset", "g=25\n");
    ScopedEnv env_home("HOME", home.c_str());
    ScopedEnv env_data("ZORVAN_DATADIR", nullptr);
    ASSERT_EQ(zv::apply_zvpreset(&opts, cmdtest::kTestTable, "vpre", "fast", "libzv", &group_codec, &group_format),
              0);
    EXPECT_EQ(describe(group_codec), "g=25");
}

}  // namespace
