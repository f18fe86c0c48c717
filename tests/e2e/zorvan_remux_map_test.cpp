// Which streams a remux writes: automatic selection, -map with negative and
// optional entries, several inputs and outputs, attachments in and out,
// output bitstream filters, and the "Stream mapping:" block that describes
// the result.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/fixtures_remux.h"
#include "support/remux_support.h"

namespace {

using zvtest::MediaRecord;

// "h264,aac,subrip"-style list of the codecs of a file's streams.
std::string codecs(const MediaRecord& m) {
    std::string s;
    for (const auto& st : m.streams)
        s += (s.empty() ? "" : ",") + st.codec;
    return s;
}

struct MapCase {
    const char* name;
    std::vector<std::string> args;  // "@multi", "@mp4", "@flac" are replaced by fixtures
    std::string codecs;             // of the output, in stream order
    std::string mapping;            // lines of the "Stream mapping:" block
};

const std::vector<MapCase>& map_cases() {
    static const std::vector<MapCase> cases = {
        // One video, the audio stream with most channels, then the first
        // subtitle stream; attachments are never picked automatically.
        {"automatic", {"-i", "@multi"}, "h264,aac,subrip",
         "  Stream #0:0 -> #0:0 (copy)\n  Stream #0:1 -> #0:1 (copy)\n  Stream #0:3 -> #0:2 (copy)\n"},
        {"all", {"-i", "@multi", "-map", "0"}, "h264,aac,mp2,subrip,ttf",
         "  Stream #0:0 -> #0:0 (copy)\n  Stream #0:1 -> #0:1 (copy)\n  Stream #0:2 -> #0:2 (copy)\n"
         "  Stream #0:3 -> #0:3 (copy)\n  Stream #0:4 -> #0:4 (copy)\n"},
        {"negative", {"-i", "@multi", "-map", "0", "-map", "-0:a"}, "h264,subrip,ttf",
         "  Stream #0:0 -> #0:0 (copy)\n  Stream #0:3 -> #0:1 (copy)\n  Stream #0:4 -> #0:2 (copy)\n"},
        {"negative_one", {"-i", "@multi", "-map", "0:v", "-map", "0:a", "-map", "-0:a:0"}, "h264,mp2",
         "  Stream #0:0 -> #0:0 (copy)\n  Stream #0:2 -> #0:1 (copy)\n"},
        {"optional", {"-i", "@mp4", "-map", "0:v", "-map", "0:s?"}, "h264", "  Stream #0:0 -> #0:0 (copy)\n"},
        {"order_of_maps", {"-i", "@multi", "-map", "0:2", "-map", "0:0"}, "mp2,h264",
         "  Stream #0:2 -> #0:0 (copy)\n  Stream #0:0 -> #0:1 (copy)\n"},
        {"two_inputs", {"-i", "@mp4", "-i", "@flac", "-map", "0:v", "-map", "1:a"}, "h264,flac",
         "  Stream #0:0 -> #0:0 (copy)\n  Stream #1:0 -> #0:1 (copy)\n"},
        {"type_switched_off", {"-i", "@multi", "-an", "-sn"}, "h264", "  Stream #0:0 -> #0:0 (copy)\n"},
    };
    return cases;
}

// Failure messages name the case instead of dumping its bytes.
void PrintTo(const MapCase& c, std::ostream* os) { *os << c.name; }

class RemuxMap : public ::testing::TestWithParam<MapCase> {};

TEST_P(RemuxMap, SelectsStreams) {
    const MapCase& c = GetParam();
    const std::string out = zvtest::temp_dir() + "/out.mkv";
    std::vector<std::string> args;
    for (const auto& a : c.args)
        args.push_back(a == "@multi"  ? zvtest::fixture("multi.mkv")
                       : a == "@mp4"  ? zvtest::fixture("h264_aac.mp4")
                       : a == "@flac" ? zvtest::remux_fixture("audio.flac")
                                      : a);
    args.insert(args.end(), {"-c", "copy", out});
    zvtest::TimedResult r = zvtest::zorvan(args);
    ASSERT_FALSE(r.timed_out) << r.err;
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(codecs(zvtest::read_media(out)), c.codecs);
    EXPECT_NE(r.err.find("Stream mapping:\n" + c.mapping), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Maps, RemuxMap, ::testing::ValuesIn(map_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Two outputs from one input each get their own maps and all their packets.
TEST(RemuxOutputs, TwoOutputsOneInput) {
    const std::string dir = zvtest::temp_dir();
    const std::string in = zvtest::remux_fixture("av.nut");
    zvtest::TimedResult r = zvtest::zorvan({"-i", in, "-map", "0:v", "-c", "copy", dir + "/v.nut", "-map", "0:a",
                                            "-c", "copy", dir + "/a.mka"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const MediaRecord src = zvtest::read_media(in), v = zvtest::read_media(dir + "/v.nut"),
                      a = zvtest::read_media(dir + "/a.mka");
    EXPECT_EQ(codecs(v), "h264");
    EXPECT_EQ(codecs(a), "mp2");
    EXPECT_EQ(v.crcs(0), src.crcs(src.find(AVMEDIA_TYPE_VIDEO)));
    EXPECT_EQ(a.crcs(0), src.crcs(src.find(AVMEDIA_TYPE_AUDIO)));
    EXPECT_NE(r.err.find("Stream mapping:\n  Stream #0:0 -> #0:0 (copy)\n  Stream #0:1 -> #1:0 (copy)\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(zvtest::mkvmerge_tracks(dir + "/a.mka"), "audio:MP2");
}

// A dumped attachment equals the attached bytes, with an explicit name or
// with a safe filename tag; tags that would leave the working folder are
// refused and nothing is written.
TEST(RemuxAttachments, DumpAttachment) {
    struct Case {
        const char* name;
        std::string input;
        std::string value;  // -dump_attachment value
        std::string written;  // relative to the working folder, "" = nothing
        std::string payload;
        int exit_code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"explicit_name", zvtest::fixture("multi.mkv"), "dumped.ttf", "dumped.ttf", zvtest::kAttachmentText, 0,
         "Wrote attachment (22 bytes) to 'dumped.ttf'"},
        {"tag_name", zvtest::remux_fixture("att_ok.mkv"), "", "notes.txt", zvtest::kRemuxAttachmentText, 0, ""},
        {"parent_folder", zvtest::remux_fixture("att_dotdot.mkv"), "", "", "", 234,
         "Filename ../zv_escaped_attachment.txt is unsafe"},
        {"absolute", zvtest::remux_fixture("att_abs.mkv"), "", "", "", 234,
         std::string("Filename ") + zvtest::kAbsoluteAttachmentPath + " is unsafe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string top = zvtest::temp_dir();
        const std::string work = top + "/work";
        ASSERT_EQ(system(("mkdir -p " + work).c_str()), 0);
        unlink(zvtest::kAbsoluteAttachmentPath);
        zvtest::ChildOptions o;
        o.cwd = work;
        zvtest::TimedResult r = zvtest::zorvan({"-dump_attachment:t", c.value, "-i", c.input, "-map", "0:a", "-c",
                                                "copy", "-f", "null", "-"},
                                               60, o);
        ASSERT_FALSE(r.timed_out) << r.err;
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        if (!c.written.empty()) {
            EXPECT_EQ(zvtest::read_file(work + "/" + c.written), c.payload);
        }
        EXPECT_FALSE(zvtest::file_exists(top + "/zv_escaped_attachment.txt"));
        EXPECT_FALSE(zvtest::file_exists(zvtest::kAbsoluteAttachmentPath));
    }
}

// -attach adds the file as an attachment stream named after its last path
// component; mkvmerge lists it with its size.
TEST(RemuxAttachments, Attach) {
    const std::string dir = zvtest::temp_dir();
    const std::string payload = "attached notes\nline two\n";
    zvtest::write_file(dir + "/notes.txt", payload);
    const std::string out = dir + "/out.mkv";
    zvtest::TimedResult r = zvtest::zorvan({"-i", zvtest::fixture("h264_aac.mp4"), "-attach", dir + "/notes.txt",
                                            "-metadata:s:t", "mimetype=text/plain", "-c", "copy", out});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The mapping names the attachment by the file name it is stored under.
    EXPECT_NE(r.err.find("  File notes.txt -> Stream #0:2\n"), std::string::npos) << r.err;
    const MediaRecord m = zvtest::read_media(out);
    ASSERT_EQ(m.streams.size(), 3u);
    EXPECT_EQ(m.streams[2].type, AVMEDIA_TYPE_ATTACHMENT);
    EXPECT_EQ(m.streams[2].extradata, payload);
    EXPECT_EQ(m.streams[2].tags.count("filename") ? m.streams[2].tags.at("filename") : "", "notes.txt");
    zvtest::RunResult j = zvtest::run_tool("mkvmerge", {"-J", out});
    EXPECT_EQ(zvtest::json_eval(j.out, "','.join('%s:%d' % (a['file_name'], a['size']) for a in d['attachments'])"),
              "notes.txt:" + std::to_string(payload.size()))
        << j.out;
}

// An output bitstream filter runs on the copied packets: dropping every
// non-keyframe leaves exactly the keyframes, payloads unchanged.
TEST(RemuxBsf, OutputFilterDropsNonKeyframes) {
    const std::string in = zvtest::remux_fixture("cut.nut");
    const std::string out = zvtest::temp_dir() + "/out.nut";
    zvtest::TimedResult r = zvtest::zorvan({"-i", in, "-map", "0:v", "-c", "copy", "-bsf:v", "noise=drop=not(key)", out});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const MediaRecord src = zvtest::read_media(in), m = zvtest::read_media(out);
    std::vector<uint32_t> keys;
    for (const auto& p : src.of(src.find(AVMEDIA_TYPE_VIDEO)))
        if (p.key)
            keys.push_back(p.crc);
    ASSERT_GE(keys.size(), 4u);
    EXPECT_EQ(m.crcs(0), keys);
}

// An MP4 H.264 stream turned into Annex B by a filter named on the command
// line starts with a start code.
TEST(RemuxBsf, Mp4ToAnnexB) {
    const std::string out = zvtest::temp_dir() + "/out.h264";
    zvtest::TimedResult r = zvtest::zorvan({"-i", zvtest::fixture("h264_aac.mp4"), "-map", "0:v", "-c", "copy",
                                            "-bsf:v", "h264_mp4toannexb", "-f", "h264", out});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string bytes = zvtest::read_file(out);
    ASSERT_GE(bytes.size(), 4u);
    EXPECT_EQ(bytes.substr(0, 4), std::string("\0\0\0\1", 4));
    EXPECT_EQ(zvtest::read_media(out).packets.size(), zvtest::read_media(zvtest::fixture("h264_aac.mp4")).of(0).size());
}

}  // namespace
