// Stream specifiers: parsing errors and matching against a format context
// built in memory with programs, stream groups, dispositions, metadata,
// an attached picture and streams with incomplete parameters.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cmdutils_test_support.h"
#include "zvtools/cmdline/cmdutils.h"

namespace {

using cmdtest::LogCapture;

using FormatPtr = std::unique_ptr<AVFormatContext, zv::FreeP<avformat_free_context>>;

// Holds what make_test_file copies onto one AVStream. The position of a row in kStreams becomes
// the stream index, so moving or inserting a row changes the expected lists in kMatchCases and the
// indices added to programs and groups.
struct StreamSetup {
    AVMediaType type;
    // Rows of other types use -1 here, the value of both AV_PIX_FMT_NONE and AV_SAMPLE_FMT_NONE.
    int width, height, format;  // video: size and pixel format; audio: format is the sample format
    // Zero stands for a missing parameter: stream 2 has a sample format and one channel but rate
    // 0, which is why the "u" cases leave it out.
    int sample_rate, channels;
    int disposition;
    // nullptr adds no tag at all, so such a stream fails even "m:language", which asks only for
    // the key.
    const char* language;
    // Differs from the index in each row, so a "#" or "i:" case cannot pass by comparing indices.
    // The cases use both bases: "i:258" is 0x102, stream 2.
    int id;
};

// Streams of the test file, by index:
//  0 video 64x48 yuv420p default eng     4 subtitle eng
//  1 audio 48 kHz stereo default+forced  5 data
//    eng                                 6 unknown type
//  2 audio without sample rate, forced  7 attachment
//    fre
//  3 video cover picture (attached pic)
// Programs: id 3 holds streams 2, 1, 0 (in that order); id 1 holds 4.
// Stream groups: index 0 with id 5 holds streams 0 and 3; index 1 with id 9
// holds stream 1.
const StreamSetup kStreams[] = {
    {AVMEDIA_TYPE_VIDEO, 64, 48, AV_PIX_FMT_YUV420P, 0, 0, AV_DISPOSITION_DEFAULT, "eng", 0x100},
    {AVMEDIA_TYPE_AUDIO, 0, 0, AV_SAMPLE_FMT_FLTP, 48000, 2, AV_DISPOSITION_DEFAULT | AV_DISPOSITION_FORCED, "eng",
     0x101},
    {AVMEDIA_TYPE_AUDIO, 0, 0, AV_SAMPLE_FMT_S16, 0, 1, AV_DISPOSITION_FORCED, "fre", 0x102},
    {AVMEDIA_TYPE_VIDEO, 16, 16, AV_PIX_FMT_RGB24, 0, 0, AV_DISPOSITION_ATTACHED_PIC, nullptr, 0x103},
    {AVMEDIA_TYPE_SUBTITLE, 0, 0, -1, 0, 0, 0, "eng", 0x104},
    {AVMEDIA_TYPE_DATA, 0, 0, -1, 0, 0, 0, nullptr, 0x105},
    {AVMEDIA_TYPE_UNKNOWN, 0, 0, -1, 0, 0, 0, nullptr, 0x106},
    {AVMEDIA_TYPE_ATTACHMENT, 0, 0, -1, 0, 0, 0, nullptr, 0x107},
};

// Builds the context wholly in memory, without opening a file or probing. The returned pointer
// owns the streams, programs and groups, so the pointers that tests take from it are valid only
// while it lives.
FormatPtr make_test_file() {
    FormatPtr s(avformat_alloc_context());
    for (const StreamSetup& setup : kStreams) {
        // Each call appends to s->streams, so the loop gives stream i the values of row i.
        AVStream* st = avformat_new_stream(s.get(), nullptr);
        st->id = setup.id;
        st->codecpar->codec_type = setup.type;
        st->codecpar->width = setup.width;
        st->codecpar->height = setup.height;
        st->codecpar->format = setup.format;
        st->codecpar->sample_rate = setup.sample_rate;
        // Streams without channels keep the layout that came with the new codec parameters.
        if (setup.channels)
            av_channel_layout_default(&st->codecpar->ch_layout, setup.channels);
        st->disposition = setup.disposition;
        if (setup.language)
            av_dict_set(&st->metadata, "language", setup.language, 0);
    }
    // The program must exist before indices are added, because av_program_add_stream_index looks
    // it up by ID.
    AVProgram* p3 = av_new_program(s.get(), 3);
    // The descending order is deliberate. With 2, 1, 0 in the program, "p:3:a:0" has to give
    // stream 2; counting in file order would give stream 1 and the case would fail.
    for (unsigned idx : {2u, 1u, 0u})
        av_program_add_stream_index(s.get(), 3, idx);
    // Program 1 is created second, so its ID is not the number of its place in creation order plus
    // one, and a lookup by position would pick the wrong program.
    av_new_program(s.get(), 1);
    av_program_add_stream_index(s.get(), 1, 4);
    (void)p3;

    // Groups get their index from creation order, so g0 must come first. IDs 5 and 9 match neither
    // index: "g:1" finds the second group by index, while "g:#1" finds nothing.
    AVStreamGroup* g0 = avformat_stream_group_create(s.get(), AV_STREAM_GROUP_PARAMS_TILE_GRID, nullptr);
    g0->id = 5;
    // Position inside the group is what a trailing index counts: "g:0:1" means the second stream
    // added here, which is stream 3.
    avformat_stream_group_add_stream(g0, s->streams[0]);
    avformat_stream_group_add_stream(g0, s->streams[3]);
    AVStreamGroup* g1 = avformat_stream_group_create(s.get(), AV_STREAM_GROUP_PARAMS_TILE_GRID, nullptr);
    g1->id = 9;
    avformat_stream_group_add_stream(g1, s->streams[1]);
    return s;
}

// Comma-separated indices of the streams the specifier matches.
std::string matching_streams(AVFormatContext* s, const char* spec) {
    std::string out;
    for (unsigned i = 0; i < s->nb_streams; i++) {
        // The specifier is handed over as text for each stream, so one call covers both parsing
        // and matching.
        int ret = zv::stream_matches_specifier(s, s->streams[i], spec);
        // An error ends the scan and replaces the list. The text starts with "error", so it can
        // never equal an expected list of indices, not even the empty one.
        if (ret < 0)
            return "error " + zv::err_str(ret);
        if (ret)
            out += (out.empty() ? "" : ",") + std::to_string(i);
    }
    return out;
}

// The expected list is compared as a whole string, so it must be ascending and without spaces. An
// empty string means that nothing matches and that no error occurs.
struct MatchCase {
    const char* spec;
    const char* streams;
};

// Conditions combine first and the index counts what is left: "a:disp:forced:1" keeps audio
// streams 1 and 2, both forced, and takes the second. "V" drops the cover picture, so "V:1" is
// empty although "v:1" is stream 3. Numbers too large for any stream give no match, not an error.
const MatchCase kMatchCases[] = {
    {"", "0,1,2,3,4,5,6,7"},
    {"v", "0,3"},
    {"V", "0"},
    {"v:0", "0"},
    {"v:1", "3"},
    {"V:1", ""},
    {"a", "1,2"},
    {"a:1", "2"},
    {"s", "4"},
    {"d", "5"},
    {"t", "7"},
    {"1", "1"},
    {"0x3", "3"},
    {"010", ""},  // octal 8: no such stream
    {"4294967295", ""},
    {"a:99999999999", ""},
    {"#0x101", "1"},
    {"i:258", "2"},
    {"#999", ""},
    {"p:3", "0,1,2"},
    {"p:3:a:0", "2"},  // counted in program order
    {"p:3:a:1", "1"},
    {"p:3:1", "1"},
    {"p:1:s", "4"},
    {"p:7", ""},
    {"g:i:5", "0,3"},
    {"g:#5", "0,3"},
    {"g:#5:V", "0"},
    {"g:0:1", "3"},
    {"g:1", "1"},
    {"g:5", ""},
    {"g:#1", ""},
    {"disp:default", "0,1"},
    {"disp:default+forced", "1"},
    {"disp:forced", "1,2"},
    {"a:disp:forced:1", "2"},
    {"disp:attached_pic", "3"},
    {"m:language:eng", "0,1,4"},
    {"m:language", "0,1,2,4"},
    {"m:LANGUAGE:eng", "0,1,4"},  // keys match case-insensitively
    {"m:language:ENG", ""},       // values exactly
    {"a:m:language:fre", "2"},
    {"u", "0,1,3,4,5,7"},
    {"a:u", "1"},
    {"V:u", "0"},
    {"p:3:u", "0,1"},
};

// All cases share one context, built once for the suite. The cases only match against it, so their
// order does not matter; a test that changed the context would affect the others.
class CmdMatchTest : public testing::TestWithParam<MatchCase> {
protected:
    // release() hands ownership from the smart pointer to the raw static member, and
    // TearDownTestSuite frees it.
    static void SetUpTestSuite() { file_ = make_test_file().release(); }
    static void TearDownTestSuite() { avformat_free_context(file_); }
    // Static because gtest creates a new fixture object for each case, while the context has to
    // outlast them.
    static AVFormatContext* file_;
};
AVFormatContext* CmdMatchTest::file_ = nullptr;

TEST_P(CmdMatchTest, SelectsStreams) {
    // Specifiers such as "p:7" log a warning for each stream tried, and the capture takes those
    // lines.
    LogCapture quiet;
    EXPECT_EQ(matching_streams(file_, GetParam().spec), GetParam().streams) << "specifier '" << GetParam().spec << "'";
}

INSTANTIATE_TEST_SUITE_P(Cases, CmdMatchTest, testing::ValuesIn(kMatchCases));

// The message is looked up among lines logged at error level, so a row checks text and level as
// well as the return code.
struct ParseErrorCase {
    const char* spec;
    int ret;
    const char* message;
};

// A stream index or ID ends the specifier, so in "#2:v" and "0:v" the leftover ":v" is garbage,
// while "v:0" is valid. The same holds after "u".
const ParseErrorCase kParseErrors[] = {
    {"a:v", AVERROR(EINVAL), "Stream type specified multiple times\n"},
    {"p:1:#2", AVERROR(EINVAL), "Cannot combine multiple program/group designators in a single stream specifier"},
    {"g:5:p:3", AVERROR(EINVAL), "Cannot combine multiple program/group designators in a single stream specifier"},
    {"#2:v", AVERROR(EINVAL), "Trailing garbage at the end of a stream specifier: :v\n"},
    {"disp:default:disp:forced", AVERROR(EINVAL), "Multiple disposition specifiers\n"},
    {"disp:nosuchthing", AVERROR(EINVAL), "Invalid disposition specifier\n"},
    {"p:x", AVERROR(EINVAL), "Expected program ID, got: x\n"},
    {"p:", AVERROR(EINVAL), "Expected program ID, got: \n"},
    {"g:i:x", AVERROR(EINVAL), "Expected stream group idx/ID, got: x\n"},
    {"g:", AVERROR(EINVAL), "Expected stream group idx/ID, got: \n"},
    {"#x", AVERROR(EINVAL), "Expected stream ID, got: x\n"},
    {"x", AVERROR(EINVAL), "Trailing garbage at the end of a stream specifier: x\n"},
    {"vv", AVERROR(EINVAL), "Trailing garbage at the end of a stream specifier: vv\n"},
    {"0:v", AVERROR(EINVAL), "Trailing garbage at the end of a stream specifier: :v\n"},
    {"u:v", AVERROR(EINVAL), "Trailing garbage at the end of a stream specifier: :v\n"},
};

TEST(CmdStreamSpecParse, ErrorsAreReportedAndReleased) {
    for (const ParseErrorCase& c : kParseErrors) {
        LogCapture log;
        zv::ParsedStreamSpecifier ss;
        // The third argument 0 forbids leftover text; with 1 the same kind of text is returned in
        // remainder instead.
        EXPECT_EQ(zv::parse_stream_specifier(&ss, c.spec, 0, nullptr), c.ret) << c.spec;
        EXPECT_TRUE(log.contains(c.message, AV_LOG_ERROR)) << c.spec << ": " << log.text(AV_LOG_ERROR);
        // A failed parse leaves no strings behind, so this test makes no release call.
        EXPECT_EQ(ss.meta_key, nullptr);
        EXPECT_EQ(ss.remainder, nullptr);
    }
}

TEST(CmdStreamSpecParse, ParsedFields) {
    zv::ParsedStreamSpecifier ss;
    // Each part fills its own field: "p:3" the selector, "V" the media type and the picture flag,
    // "disp:" a mask of two bits, and the final "2" the index.
    ASSERT_EQ(zv::parse_stream_specifier(&ss, "p:3:V:disp:default+forced:2", 0, nullptr), 0);
    EXPECT_EQ(ss.selector_kind, zv::STREAM_LIST_PROGRAM);
    EXPECT_EQ(ss.selector_id, 3);
    EXPECT_EQ(ss.media_type, AVMEDIA_TYPE_VIDEO);
    EXPECT_EQ(ss.no_attached_pictures, 1);
    EXPECT_EQ(ss.disposition, AV_DISPOSITION_DEFAULT | AV_DISPOSITION_FORCED);
    EXPECT_EQ(ss.idx, 2);
    zv::release_stream_specifier(&ss);

    // The same object is parsed again after its release, so program 3 and index 2 from the first
    // specifier must be gone. An index of -1 means that none was given.
    ASSERT_EQ(zv::parse_stream_specifier(&ss, "", 0, nullptr), 0);
    EXPECT_EQ(ss.idx, -1);
    EXPECT_EQ(ss.media_type, AVMEDIA_TYPE_UNKNOWN);
    EXPECT_EQ(ss.selector_kind, zv::STREAM_LIST_ALL);
    zv::release_stream_specifier(&ss);

    // The doubled backslash is C++ escaping; the parser sees a\:b.
    ASSERT_EQ(zv::parse_stream_specifier(&ss, "m:title:a\\:b", 0, nullptr), 0);
    EXPECT_STREQ(ss.meta_key, "title");
    EXPECT_STREQ(ss.meta_val, "a:b");  // an escaped colon stays in the value
    zv::release_stream_specifier(&ss);
    EXPECT_EQ(ss.meta_key, nullptr);
}

// With leftovers allowed, parsing stops at the first part it cannot use and succeeds. The
// separating colon is dropped, so "v:0:rest" yields "rest", and "q" comes back whole.
TEST(CmdStreamSpecParse, RemainderWhenAllowed) {
    static const struct {
        const char* spec;
        const char* remainder;  // nullptr: none
    } cases[] = {
        {"v:0:rest", "rest"},
        {"m:key:val:more:x", "more:x"},
        {"#5:tail", "tail"},
        {"a", nullptr},
        {"q", "q"},
    };
    for (const auto& c : cases) {
        zv::ParsedStreamSpecifier ss;
        ASSERT_EQ(zv::parse_stream_specifier(&ss, c.spec, 1, nullptr), 0) << c.spec;
        if (c.remainder)
            EXPECT_STREQ(ss.remainder, c.remainder) << c.spec;
        else
            EXPECT_EQ(ss.remainder, nullptr) << c.spec;
        zv::release_stream_specifier(&ss);
    }
}

TEST(CmdStreamSpecParse, TraceLines) {
    // One capture spans all four parses, so the expected text is their output joined in order.
    LogCapture log;
    zv::ParsedStreamSpecifier ss;
    ASSERT_EQ(zv::parse_stream_specifier(&ss, "g:#5:a:disp:forced:m:language", 1, nullptr), 0);
    zv::release_stream_specifier(&ss);
    ASSERT_EQ(zv::parse_stream_specifier(&ss, "p:3:u", 0, nullptr), 0);
    zv::release_stream_specifier(&ss);
    ASSERT_EQ(zv::parse_stream_specifier(&ss, "i:7", 0, nullptr), 0);
    zv::release_stream_specifier(&ss);
    ASSERT_EQ(zv::parse_stream_specifier(&ss, "1", 0, nullptr), 0);
    zv::release_stream_specifier(&ss);
    // The metadata line ends without a newline, so the next "Parsing" follows on the same line.
    // 0x40 is AV_DISPOSITION_FORCED.
    EXPECT_EQ(log.text(),
              "Parsing stream specifier: g:#5:a:disp:forced:m:language\n"
              "Parsed stream group ID: 5; remainder: :a:disp:forced:m:language\n"
              "Parsed media type: audio; remainder: :disp:forced:m:language\n"
              "Parsed disposition: 0x40; remainder: :m:language\n"
              "Parsed metadata: language:<any value>; remainder: "
              "Parsing stream specifier: p:3:u\n"
              "Parsed program ID: 3; remainder: :u\n"
              "Parsed 'usable only'\n"
              "Parsing stream specifier: i:7\n"
              "Parsed stream ID: 7; remainder: \n"
              "Parsing stream specifier: 1\n"
              "Parsed index: 1; remainder: \n");
    for (const cmdtest::LogLine& l : log.all())
        EXPECT_EQ(l.level, AV_LOG_TRACE) << l.text;
}

TEST(CmdStreamSpecMatch, MissingProgramOrGroupWarnsPerAttempt) {
    FormatPtr s = make_test_file();
    static const struct {
        const char* spec;
        const char* warning;
    } cases[] = {
        {"p:7", "No program with ID 7 exists, stream specifier can never match\n"},
        {"g:#1", "No stream group with group ID 1 exists, stream specifier can never match\n"},
        {"g:5", "No stream group with group index 5 exists, stream specifier can never match\n"},
    };
    for (const auto& c : cases) {
        zv::ParsedStreamSpecifier ss;
        // Parsing succeeds because it has no format context to look the program or group up in.
        // The capture starts after it, so the log holds only what matching writes.
        ASSERT_EQ(zv::parse_stream_specifier(&ss, c.spec, 0, nullptr), 0);
        LogCapture log;
        EXPECT_EQ(zv::match_stream_specifier(&ss, s.get(), s->streams[0], nullptr), 0);
        EXPECT_EQ(zv::match_stream_specifier(&ss, s.get(), s->streams[1], nullptr), 0);
        // Two attempts must give two warnings; a warning kept to once per specifier would count 1.
        EXPECT_EQ(log.count(c.warning), 2u) << log.text();
        EXPECT_TRUE(log.contains(c.warning, AV_LOG_WARNING));
        zv::release_stream_specifier(&ss);
    }
}

TEST(CmdStreamSpecMatch, ParseErrorIsReturned) {
    FormatPtr s = make_test_file();
    LogCapture log;
    EXPECT_EQ(zv::stream_matches_specifier(s.get(), s->streams[0], "a:v"), AVERROR(EINVAL));
}

TEST(CmdStreamSpecMatch, Alphanumerics) {
    static const struct {
        // An int, so 0xe9 arrives as 233 and not as a negative char. It is a letter in Latin-1 but
        // must not count as alphanumeric.
        int c;
        bool want;
    } cases[] = {{'a', true}, {'Z', true}, {'5', true}, {'_', false}, {':', false}, {0, false}, {0xe9, false}};
    for (const auto& c : cases)
        EXPECT_EQ(zv::is_alphanumeric(c.c), c.want) << c.c;
}

}  // namespace
