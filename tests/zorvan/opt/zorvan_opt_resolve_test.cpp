// Per-stream resolution (last match wins, with a warning naming the option
// and all its names), per-type lookup, and the codec lookup by name.
#include "support/log_capture.h"
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "zvtools/zorvan/opt/zorvan_opt.h"

namespace {

using namespace zv;

using zvtest::LogCapture;

// avformat_free_context also frees the streams added to the context, so the raw AVStream pointers
// handed out by the fixture die with it.
struct FormatFree {
    void operator()(AVFormatContext* s) const { avformat_free_context(s); }
};
using FormatPtr = std::unique_ptr<AVFormatContext, FormatFree>;

// Streams: 0 video, 1 audio, 2 video.
FormatPtr make_context() {
    FormatPtr fc(avformat_alloc_context());
    // avformat_new_stream appends, so this order fixes the indices. With two video streams, "v"
    // matches 0 and 2 while "v:0" matches only 0.
    for (AVMediaType t : {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_VIDEO})
        avformat_new_stream(fc.get(), nullptr)->codecpar->codec_type = t;
    return fc;
}

class Resolve : public ::testing::Test {
protected:
    // Members are built in declaration order, so group_ must stay declared before opts_, which
    // takes its address.
    Resolve() : fc_(make_context()), opts_(&group_) {}
    // The body runs before the members are destroyed, so group_ is still alive here. av_dict_free
    // accepts a null dictionary, the state group_ starts in.
    ~Resolve() override { av_dict_free(&group_.codec_options); }
    // ASSERT_GE needs a void function and leaves only this helper: after a failed parse the
    // calling test goes on. Entries pile up in call order, which decides the winner.
    void apply(const char* key, const char* value) {
        ASSERT_GE(parse_single_option(opts_.get(), key, value, zorvan_options), 0) << key;
    }
    // The index is not checked; only 0 to 2 exist.
    AVStream* st(int i) { return fc_->streams[i]; }
    FileOptions* o() { return opts_.get(); }

    FormatPtr fc_;
    ParsedGroup group_{};
    ScopedFileOptions opts_;
};

TEST_F(Resolve, LastMatchingEntryWinsWithWarning) {
    apply("c:v", "libx264");
    apply("c:v:0", "h264");
    LogCapture log;
    const char* codec = "preset";
    // The "preset" start value shows whether the resolver wrote to the variable.
    resolve_stream_string(nullptr, &o()->codec, fc_.get(), st(0), &codec);
    EXPECT_STREQ(codec, "h264");
    ASSERT_EQ(log.at(AV_LOG_WARNING).size(), 1u);
    // The message uses the canonical name with the specifier of the winning entry: what was given
    // as "c:v:0" is printed as "-codec:v:0".
    EXPECT_EQ(log.at(AV_LOG_WARNING)[0],
              "Multiple -codec/-c/-acodec/-vcodec/-scodec/-dcodec options specified for stream 0, only the last "
              "option '-codec:v:0 h264' will be used.\n");
}

TEST_F(Resolve, SingleOrNoMatch) {
    apply("c:v", "libx264");
    apply("c:v:0", "h264");
    LogCapture log;
    const char* codec = "preset";
    // Stream 2 is the second video stream, so "v:0" misses it and "c:v" is the single match, which
    // draws no warning.
    resolve_stream_string(nullptr, &o()->codec, fc_.get(), st(2), &codec);
    EXPECT_STREQ(codec, "libx264");
    codec = "preset";
    resolve_stream_string(nullptr, &o()->codec, fc_.get(), st(1), &codec);
    EXPECT_STREQ(codec, "preset");  // untouched: no entry applies
    EXPECT_EQ(resolve_stream_option(nullptr, OPT_TYPE_STRING, &o()->codec, fc_.get(), st(1)), 0);
    EXPECT_EQ(resolve_stream_option(nullptr, OPT_TYPE_STRING, &o()->codec, fc_.get(), st(2)), 1);
    EXPECT_TRUE(log.at(AV_LOG_WARNING).empty());
}

// Each list gets two entries that fit the stream asked for, so each resolver call picks the second
// and logs one warning.
TEST_F(Resolve, TypedValuesInWarnings) {
    apply("ar", "44100");
    apply("ar:a", "48000");
    apply("frames", "10");
    apply("vframes", "20");
    apply("itsscale", "1.5");
    apply("itsscale:0", "2");
    // Capture starts after parsing, so the count below covers only the resolver calls.
    LogCapture log;
    int ar = 0;
    resolve_stream_int(nullptr, &o()->ar, fc_.get(), st(1), &ar);
    EXPECT_EQ(ar, 48000);
    int64_t frames = 0;
    resolve_stream_int64(nullptr, &o()->frames, fc_.get(), st(0), &frames);
    // "vframes" is stored in the frames list as if given as "frames:v", as the second warning
    // shows.
    EXPECT_EQ(frames, 20);
    double scale = 0;
    resolve_stream_double(nullptr, &o()->itsscale, fc_.get(), st(0), &scale);
    EXPECT_DOUBLE_EQ(scale, 2.0);
    std::vector<std::string> w = log.at(AV_LOG_WARNING);
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0], "Multiple -ar options specified for stream 1, only the last option '-ar:a 48000' will be used.\n");
    EXPECT_EQ(w[1],
              "Multiple -frames/-aframes/-vframes/-dframes options specified for stream 0, only the last option "
              "'-frames:v 20' will be used.\n");
    // Doubles are printed with six decimals, so "2" comes back as 2.000000.
    EXPECT_EQ(w[2],
              "Multiple -itsscale options specified for stream 0, only the last option '-itsscale:0 2.000000' will "
              "be used.\n");
}

TEST_F(Resolve, WrongKindIsAProgrammingError) {
    apply("c:v", "libx264");
    // The death test runs the call in a child process, so the abort does not end the test program.
    // Parentheses and bars are escaped because the text is a regular expression.
    EXPECT_DEATH(resolve_stream_option(nullptr, OPT_TYPE_INT, &o()->codec, fc_.get(), st(0)),
                 "Assertion \\(type == sol->type\\) \\|\\| !sol->nb_opt failed at src/zvtools/zorvan_opt_resolve");
    // An empty list of any kind resolves to nothing.
    EXPECT_EQ(resolve_stream_option(nullptr, OPT_TYPE_INT, &o()->tag, fc_.get(), st(0)), 0);
}

// "v:0" and "0" also fit a video stream but are not the bare letter, so "a" and "b" are passed
// over. Of the two "c:v" entries the first wins, unlike in per-stream resolution.
TEST_F(Resolve, TypeSpecificStringTakesFirstExactLetter) {
    apply("c:v:0", "a");
    apply("c:0", "b");
    apply("c:v", "first");
    apply("c:v", "second");
    apply("c:a", "aac");
    EXPECT_STREQ(find_type_specific_string(&o()->codec, "v"), "first");
    EXPECT_STREQ(find_type_specific_string(&o()->codec, "a"), "aac");
    EXPECT_EQ(find_type_specific_string(&o()->codec, "s"), nullptr);
    // The assertion lets an empty list pass whatever its type, so the int list needs an entry
    // first.
    apply("ar", "1");
    EXPECT_DEATH(find_type_specific_string(&o()->ar, "a"),
                 "Assertion !sol->nb_opt \\|\\| sol->type == OPT_TYPE_STRING failed");
}

TEST(FindCodecByName, Lookups) {
    struct Case {
        const char* name;
        AVMediaType type;
        int encoder;
        int want_ret;
        const char* fatal;  // expected fatal message, if any
    };
    // The last row finds a decoder by name, but its media type is not the requested one, which
    // gives EINVAL instead of a not-found error.
    const Case cases[] = {
        {"h264", AVMEDIA_TYPE_VIDEO, 0, 0, nullptr},
        {"mpeg4", AVMEDIA_TYPE_VIDEO, 1, 0, nullptr},
        {"no_such_codec", AVMEDIA_TYPE_VIDEO, 0, AVERROR_DECODER_NOT_FOUND, "Unknown decoder 'no_such_codec'\n"},
        {"no_such_codec", AVMEDIA_TYPE_AUDIO, 1, AVERROR_ENCODER_NOT_FOUND, "Unknown encoder 'no_such_codec'\n"},
        {"h264", AVMEDIA_TYPE_AUDIO, 0, AVERROR(EINVAL), "Invalid decoder type 'h264'\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        const AVCodec* codec = nullptr;
        EXPECT_EQ(find_codec_by_name(nullptr, c.name, c.type, c.encoder, &codec), c.want_ret);
        if (c.want_ret == 0) {
            ASSERT_NE(codec, nullptr);
            EXPECT_STREQ(codec->name, c.name);
        }
        if (c.fatal) {
            ASSERT_EQ(log.at(AV_LOG_FATAL).size(), 1u);
            EXPECT_EQ(log.at(AV_LOG_FATAL)[0], c.fatal);
        }
    }
}

TEST(FindCodecByName, DescriptorNameAndRecast) {
    LogCapture log;
    const AVCodec* codec = nullptr;
    // No encoder is called "h264": the codec's default encoder is taken.
    ASSERT_EQ(find_codec_by_name(nullptr, "h264", AVMEDIA_TYPE_VIDEO, 1, &codec), 0);
    ASSERT_NE(codec, nullptr);
    EXPECT_EQ(codec->id, AV_CODEC_ID_H264);
    ASSERT_EQ(log.at(AV_LOG_VERBOSE).size(), 1u);
    // Which encoder is the default depends on the libavcodec build, so the expected text takes the
    // name from the result.
    EXPECT_EQ(log.at(AV_LOG_VERBOSE)[0], std::string("Matched encoder '") + codec->name + "' for codec 'h264'.\n");

    // The same lookup fails with EINVAL in the table above; this setting lets the type mismatch
    // through.
    transcoder.settings.recast_media = 1;
    // EXPECT rather than ASSERT, since leaving the test here would keep the global setting on for
    // later tests.
    EXPECT_EQ(find_codec_by_name(nullptr, "h264", AVMEDIA_TYPE_AUDIO, 0, &codec), 0);
    transcoder.settings.recast_media = 0;
}

}  // namespace
