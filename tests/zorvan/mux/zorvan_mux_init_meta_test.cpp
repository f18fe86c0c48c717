// Metadata specifiers, metadata maps, chapters, the default metadata copies,
// -metadata entries and dispositions of an output file, looked at in the
// records the parse flow leaves (nothing is written).
#include "zorvan_mux_init_test_support.h"

#include <climits>
#include <map>

#include "support/fixtures_metadata.h"
#include "zvtools/zorvan/mux/zorvan_mux_init_internal.h"

namespace {

using namespace zv;
using zvtest::fixture;
using zvtest::metadata_fixture;
using zvtest::MuxInit;

// "<value>" of a key, "-" when it is missing.
std::string tag(const AVDictionary* d, const char* key) {
    const AVDictionaryEntry* e = av_dict_get(d, key, nullptr, 0);
    return e ? e->value : "-";
}

// ---------------------------------------------------------- specifier texts

TEST(ParseMetadataTarget, Table) {
    struct Case {
        const char* spec;
        int ret;
        char type;
        int index;
        const char* stream_spec;
        const char* message;  // logged at fatal level, or ""
    };
    const Case cases[] = {
        {"", 0, 'g', 0, "", ""},
        {"g", 0, 'g', 0, "", ""},
        {"ganything", 0, 'g', 0, "", ""},
        {"s", 0, 's', 0, "", ""},
        {"s:a:0", 0, 's', 0, "a:0", ""},
        {"s:", 0, 's', 0, "", ""},
        {"sa", AVERROR(EINVAL), 's', 0, "", "Invalid metadata specifier a.\n"},
        {"c", 0, 'c', 0, "", ""},
        {"c:2", 0, 'c', 2, "", ""},
        {"c:0x10", 0, 'c', 16, "", ""},  // base 0, as strtol reads it
        {"c7", 0, 'c', 0, "", ""},       // without ":" the rest is ignored
        {"c:-1", 0, 'c', -1, "", ""},
        {"c:99999999999", 0, 'c', INT_MAX, "", ""},  // no wrap to a small index
        {"p", 0, 'p', 0, "", ""},
        {"p:3x", 0, 'p', 3, "", ""},
        {"x", AVERROR(EINVAL), 'x', 0, "", "Invalid metadata type x.\n"},
        {"G", AVERROR(EINVAL), 'G', 0, "", "Invalid metadata type G.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spec);
        zvtest::LogCapture log;
        MetadataTarget t;
        EXPECT_EQ(parse_metadata_target(nullptr, c.spec, &t), c.ret);
        EXPECT_EQ(t.type, c.type);
        if (c.ret < 0) {
            EXPECT_TRUE(log.has(AV_LOG_FATAL, c.message)) << log.text();
            continue;
        }
        EXPECT_EQ(t.index, c.index);
        EXPECT_STREQ(t.stream_spec, c.stream_spec);
        EXPECT_FALSE(log.any_at(AV_LOG_FATAL));
    }
}

// ------------------------------------------------------------ the records

class OutputMetadata : public MuxInit {
protected:
    const AVFormatContext* oc() const { return of()->format_context; }
    const AVDictionary* stream_tags(int i) const { return ost(i)->stream->metadata; }
    // "<title> <start>-<end>" in milliseconds per output chapter.
    std::vector<std::string> chapters() const {
        std::vector<std::string> v;
        for (unsigned i = 0; i < oc()->nb_chapters; i++) {
            const AVChapter* c = oc()->chapters[i];
            v.push_back(tag(c->metadata, "title") + " " +
                        std::to_string(av_rescale_q(c->start, c->time_base, AVRational{1, 1000})) + "-" +
                        std::to_string(av_rescale_q(c->end, c->time_base, AVRational{1, 1000})));
        }
        return v;
    }
    // Opens meta.nut with all its streams copied to out.mkv plus `extra`.
    int open_meta(std::vector<std::string> extra, std::vector<std::string> before = {}) {
        std::vector<std::string> args = before;
        args.insert(args.end(), {"-i", metadata_fixture("meta.nut"), "-map", "0", "-c", "copy"});
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(out("out.mkv"));
        return open(args);
    }
};

// Without maps: the first input's global tags less those describing that
// file alone, each copied stream's tags, the chapters with their titles.
TEST_F(OutputMetadata, DefaultCopies) {
    ASSERT_EQ(open_meta({}), 0) << log_.text(AV_LOG_ERROR);
    EXPECT_EQ(tag(oc()->metadata, "title"), "Meta source");
    EXPECT_EQ(tag(oc()->metadata, "artist"), "zv tests");
    for (const char* gone : {"creation_time", "company_name", "product_name", "product_version"})
        EXPECT_EQ(tag(oc()->metadata, gone), "-") << gone;
    EXPECT_EQ(tag(oc()->metadata, "duration"), "3") << "kept without a recording time";
    EXPECT_EQ(tag(stream_tags(0), "comment"), "video comment");
    EXPECT_EQ(tag(stream_tags(1), "title"), "First");
    EXPECT_EQ(tag(stream_tags(1), "encoder"), "Old encoder") << "a copied stream keeps it";
    EXPECT_EQ(tag(stream_tags(2), "language"), "ger");
    EXPECT_EQ(chapters(), (std::vector<std::string>{"One 0-1000", "Two 1000-2000", "Three 2000-3000"}));

    // A recording time drops "duration"; an encoded stream drops "encoder".
    ASSERT_EQ(open_meta({"-t", "2", "-c:a:0", "mp2"}), 0) << log_.text(AV_LOG_ERROR);
    EXPECT_EQ(tag(oc()->metadata, "duration"), "-");
    ASSERT_NE(ost(1)->enc_ctx, nullptr);
    EXPECT_EQ(tag(stream_tags(1), "encoder"), "-");
    EXPECT_EQ(tag(stream_tags(1), "title"), "First");
}

// What each map copies and which default copies it switches off.
TEST_F(OutputMetadata, MetadataMaps) {
    // -1: nothing is copied by default, chapters stay (without titles).
    ASSERT_EQ(open_meta({"-map_metadata", "-1"}), 0);
    EXPECT_EQ(av_dict_count(oc()->metadata), 0);
    EXPECT_EQ(av_dict_count(stream_tags(1)), 0);
    EXPECT_EQ(chapters(), (std::vector<std::string>{"- 0-1000", "- 1000-2000", "- 2000-3000"}));

    // Into every audio stream, without overwriting what an earlier map put
    // there; the global copy stays, as no map names "g".
    ASSERT_EQ(open_meta({"-map_metadata:s:a", "0:s:a:1", "-map_metadata:s:a", "0:s:v"}), 0);
    for (int i : {1, 2}) {
        EXPECT_EQ(tag(stream_tags(i), "title"), "Second") << i;
        EXPECT_EQ(tag(stream_tags(i), "comment"), "video comment") << i;
    }
    EXPECT_EQ(av_dict_count(stream_tags(0)), 0) << "the video stream is not a target";
    EXPECT_EQ(tag(oc()->metadata, "title"), "Meta source");
    EXPECT_EQ(chapters().front(), "One 0-1000");

    // A chapter's tags become global ones; chapter tags count as set up.
    ASSERT_EQ(open_meta({"-map_metadata", "0:c:1"}), 0);
    EXPECT_EQ(tag(oc()->metadata, "title"), "Two");
    EXPECT_EQ(tag(oc()->metadata, "artist"), "-");
    EXPECT_EQ(tag(stream_tags(1), "title"), "First");
    EXPECT_EQ(chapters().front(), "- 0-1000");

    // Only the global copy is off: ":g -1".
    ASSERT_EQ(open_meta({"-map_metadata:g", "-1"}), 0);
    EXPECT_EQ(av_dict_count(oc()->metadata), 0);
    EXPECT_EQ(tag(stream_tags(1), "title"), "First");
    EXPECT_EQ(chapters().front(), "One 0-1000");

    // Any one separator character; the named input's global tags replace
    // the first input's.
    ASSERT_EQ(open_meta({"-map_metadata", "1,g"}, {"-i", fixture("h264_aac.mp4")}), 0);
    EXPECT_EQ(tag(oc()->metadata, "title"), "Meta source");
    EXPECT_EQ(tag(oc()->metadata, "comment"), "-");

    // A program's tags (the program's number is not its index).
    ASSERT_EQ(open({"-i", fixture("two_programs.ts"), "-map", "0", "-c", "copy", "-map_metadata", "0:p:1",
                    out("p.mkv")}),
              0);
    EXPECT_EQ(tag(oc()->metadata, "service_name"), "Beta Two");
}

TEST_F(OutputMetadata, MetadataMapFailures) {
    struct Case {
        std::vector<std::string> args;
        int ret;
        int level;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"-map_metadata", "1"}, AVERROR(EINVAL), AV_LOG_FATAL,
         "Invalid input file index 1 while processing metadata maps\n"},
        {{"-map_metadata", "0:c:3"}, AVERROR(EINVAL), AV_LOG_FATAL,
         "Invalid chapter index 3 while processing metadata maps.\n"},
        // Output chapters do not exist yet while maps are applied.
        {{"-map_metadata:c:0", "0:c:0"}, AVERROR(EINVAL), AV_LOG_FATAL,
         "Invalid chapter index 0 while processing metadata maps.\n"},
        {{"-map_metadata", "0:p:0"}, AVERROR(EINVAL), AV_LOG_FATAL,
         "Invalid program index 0 while processing metadata maps.\n"},
        {{"-map_metadata", "0:s:s"}, AVERROR(EINVAL), AV_LOG_FATAL,
         "Stream specifier s does not match  any streams.\n"},
        {{"-map_metadata", "0:s:a:v"}, AVERROR(EINVAL), AV_LOG_ERROR, "Stream type specified multiple times\n"},
        {{"-map_metadata:s:v:a", "0"}, AVERROR(EINVAL), AV_LOG_ERROR, "Stream type specified multiple times\n"},
        {{"-map_metadata", "0:sv"}, AVERROR(EINVAL), AV_LOG_FATAL, "Invalid metadata specifier v.\n"},
        {{"-map_metadata:q", "0"}, AVERROR(EINVAL), AV_LOG_FATAL, "Invalid metadata type q.\n"},
        // The targets are checked even when no input is named.
        {{"-map_metadata:q", "-1"}, AVERROR(EINVAL), AV_LOG_FATAL, "Invalid metadata type q.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        EXPECT_EQ(open_meta(c.args), c.ret);
        EXPECT_TRUE(log_.has(c.level, c.message)) << log_.text(AV_LOG_ERROR);
    }
}

// -map_chapters chooses the input, -1 none; -ss and -t shift and cut.
TEST_F(OutputMetadata, Chapters) {
    ASSERT_EQ(open_meta({"-ss", "0.5", "-t", "1"}), 0);
    EXPECT_EQ(chapters(), (std::vector<std::string>{"One 0-500", "Two 500-1000"}));
    ASSERT_EQ(open_meta({"-ss", "1.5"}), 0);
    EXPECT_EQ(chapters(), (std::vector<std::string>{"Two 0-500", "Three 500-1500"}));
    ASSERT_EQ(open_meta({"-map_chapters", "-1"}), 0);
    EXPECT_TRUE(chapters().empty());

    // By default the first input that has chapters; -map_chapters picks one.
    const std::string mp4 = fixture("h264_aac.mp4"), multi = fixture("multi.mkv");
    ASSERT_EQ(open_meta({}, {"-i", mp4}), 0);
    EXPECT_EQ(chapters().size(), 3u);
    EXPECT_EQ(chapters().front(), "One 0-1000");
    ASSERT_EQ(open_meta({"-map_chapters", "0"}, {"-i", multi}), 0);
    EXPECT_EQ(chapters().front().substr(0, 8), "Opening ");
    ASSERT_EQ(open_meta({"-map_chapters", "0"}, {"-i", mp4}), 0);
    EXPECT_TRUE(chapters().empty()) << "the chosen input has none";

    EXPECT_EQ(open_meta({"-map_chapters", "2"}, {"-i", mp4}), AVERROR(EINVAL));
    EXPECT_TRUE(log_.has(AV_LOG_FATAL, "Invalid input file index 2 in chapter mapping.\n"));
}

TEST_F(OutputMetadata, MetadataOptions) {
    ASSERT_EQ(open_meta({"-metadata", "title=", "-metadata:s:a:0", "comment=first only", "-metadata:c:1",
                         "title=Middle part", "-metadata:s:v", "comment=", "-metadata", "key=a=b", "-metadata:g",
                         "artist=x", "-metadata", "artist=y"}),
              0)
        << log_.text(AV_LOG_ERROR);
    EXPECT_EQ(tag(oc()->metadata, "title"), "-");
    EXPECT_EQ(tag(oc()->metadata, "key"), "a=b") << "the value is what follows the first =";
    EXPECT_EQ(tag(oc()->metadata, "artist"), "y") << "later entries overwrite";
    EXPECT_EQ(tag(stream_tags(1), "comment"), "first only");
    EXPECT_EQ(tag(stream_tags(2), "comment"), "-");
    EXPECT_EQ(tag(stream_tags(0), "comment"), "-");
    EXPECT_EQ(chapters()[1], "Middle part 1000-2000");

    struct Case {
        std::vector<std::string> args;
        int level;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"-metadata", "novalue"}, AV_LOG_FATAL, "No '=' character in metadata string novalue.\n"},
        {{"-metadata:c:3", "title=x"}, AV_LOG_FATAL, "Invalid chapter index 3 in metadata specifier.\n"},
        {{"-metadata:c:-1", "title=x"}, AV_LOG_FATAL, "Invalid chapter index -1 in metadata specifier.\n"},
        {{"-metadata:p:0", "title=x"}, AV_LOG_FATAL, "Invalid program index 0 in metadata specifier.\n"},
        {{"-metadata:sa", "title=x"}, AV_LOG_FATAL, "Invalid metadata specifier a.\n"},
        {{"-metadata:z", "title=x"}, AV_LOG_FATAL, "Invalid metadata type z.\n"},
        {{"-metadata:s:a:v", "title=x"}, AV_LOG_ERROR, "Stream type specified multiple times\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        EXPECT_EQ(open_meta(c.args), AVERROR(EINVAL));
        EXPECT_TRUE(log_.has(c.level, c.message)) << log_.text(AV_LOG_ERROR);
    }
}

TEST_F(OutputMetadata, Dispositions) {
    const auto dispositions = [this]() {
        std::vector<int> v;
        for (int i = 0; i < of()->nb_streams; i++)
            v.push_back(ost(i)->stream->disposition);
        return v;
    };
    constexpr int kDefault = AV_DISPOSITION_DEFAULT, kForced = AV_DISPOSITION_FORCED;
    // The video stream keeps its default; of the two audio streams without
    // one the first becomes default.
    ASSERT_EQ(open_meta({}), 0);
    EXPECT_EQ(dispositions(), (std::vector<int>{kDefault, kDefault, 0}));
    // Any given disposition switches the automatic choice off; the flag
    // syntax adds to or replaces the copied flags.
    ASSERT_EQ(open_meta({"-disposition:a:1", "forced"}), 0);
    EXPECT_EQ(dispositions(), (std::vector<int>{kDefault, 0, kForced}));
    ASSERT_EQ(open_meta({"-disposition:v", "+forced"}), 0);
    EXPECT_EQ(dispositions(), (std::vector<int>{kDefault | kForced, 0, 0}));
    ASSERT_EQ(open_meta({"-disposition:v", "0"}), 0);
    EXPECT_EQ(dispositions(), (std::vector<int>{0, 0, 0}));
    // An entry that matches no stream of the file is not a given disposition.
    ASSERT_EQ(open_meta({"-disposition:s", "forced"}), 0);
    EXPECT_EQ(dispositions(), (std::vector<int>{kDefault, kDefault, 0}));
    // An attached picture is passed over when a default video stream is
    // chosen.
    ASSERT_EQ(open({"-i", fixture("cover.m4a"), "-i", fixture("tiny.y4m"), "-map", "0", "-map", "1", "-c", "copy",
                    out("c.mkv")}),
              0);
    ASSERT_EQ(of()->nb_streams, 3);
    EXPECT_EQ(ost(1)->stream->disposition, AV_DISPOSITION_ATTACHED_PIC);
    EXPECT_EQ(ost(2)->stream->disposition, kDefault);

    EXPECT_LT(open_meta({"-disposition:a", "nosuchflag"}), 0);
    EXPECT_TRUE(log_.has(AV_LOG_FATAL, "Error setting output stream dispositions\n"));
}

}  // namespace
