// What a remux writes besides the packets: chapters cut by -ss and -t,
// -map_metadata, -map_chapters, -metadata, dispositions and attachments,
// read back from Matroska, MP4 and MPEG-TS outputs with mkvmerge, mkvinfo
// and mediainfo, and with our own prober.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/fixtures_metadata.h"
#include "support/remux_support.h"

namespace {

std::string meta_input() { return zvtest::metadata_fixture("meta.nut"); }

// Remuxes every stream of meta.nut into out with `extra` options.
void remux(const std::vector<std::string>& extra, const std::string& out) {
    std::vector<std::string> args = {"-i", meta_input(), "-map", "0", "-c", "copy"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(out);
    zvtest::TimedResult r = zvtest::zorvan(args);
    ASSERT_FALSE(r.timed_out);
    ASSERT_EQ(r.exit_code, 0) << r.err;
}

std::string vesklar_json(const std::string& path, const std::string& sections) {
    zvtest::RunResult r = zvtest::run_vesklar({"-v", "error", "-of", "json", sections, path});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

// "One 0.000000-0.500000,Two ..." as the prober lists a file's chapters.
std::string probed_chapters(const std::string& path) {
    return zvtest::json_eval(vesklar_json(path, "-show_chapters"),
                             "','.join(c.get('tags', {}).get('title', '-') + ' ' + c['start_time'] + '-' + "
                             "c['end_time'] for c in d['chapters'])");
}

// One value per stream of the prober's stream list: the tag `key` in any
// case (Matroska stores tag names in capitals), "-" when missing.
std::string probed_stream_tags(const std::string& path, const std::string& key) {
    return zvtest::json_eval(vesklar_json(path, "-show_streams"),
                             "','.join({k.lower(): v for k, v in s.get('tags', {}).items()}.get('" + key +
                                 "', '-') for s in d['streams'])");
}

// The chapter starts and names of the first menu track mediainfo reports.
std::string mediainfo_chapters(const std::string& path) {
    zvtest::RunResult r = zvtest::run_tool("mediainfo", {"--Output=JSON", path});
    return zvtest::json_eval(r.out, "next(','.join(k[1:] + '=' + v for k, v in sorted(t['extra'].items()) "
                                    "if k.startswith('_')) for t in d['media']['track'] if t['@type'] == 'Menu')");
}

// The value of `field` of every audio track mediainfo reports.
std::string mediainfo_audio(const std::string& path, const std::string& field) {
    zvtest::RunResult r = zvtest::run_tool("mediainfo", {"--Output=JSON", path});
    return zvtest::json_eval(r.out, "','.join(t.get('" + field + "', '-') for t in d['media']['track'] "
                                    "if t['@type'] == 'Audio')");
}

std::string mediainfo_general(const std::string& path, const std::string& field) {
    zvtest::RunResult r = zvtest::run_tool("mediainfo", {"--Output=JSON", path});
    return zvtest::json_eval(r.out, "d['media']['track'][0].get('" + field + "', '-')");
}

// Evaluates expression over mkvmerge's description of path.
std::string mkvmerge(const std::string& path, const std::string& expression) {
    zvtest::RunResult r = zvtest::run_tool("mkvmerge", {"-J", path});
    return zvtest::json_eval(r.out, expression);
}

// "<start>-<end>" of every chapter as mkvinfo prints them.
std::string mkvinfo_chapter_times(const std::string& path) {
    zvtest::RunResult r = zvtest::run_tool("mkvinfo", {path});
    std::string times;
    size_t pos = 0;
    const std::string start = "Chapter time start: ", end = "Chapter time end: ";
    while ((pos = r.out.find(start, pos)) != std::string::npos) {
        const size_t e = r.out.find(end, pos);
        if (e == std::string::npos)
            break;
        times += (times.empty() ? "" : ",") + r.out.substr(pos + start.size(), 12) + "-" +
                 r.out.substr(e + end.size(), 12);
        pos = e;
    }
    return times;
}

// ------------------------------------------------------------------ chapters

// Chapters 0-1, 1-2 and 2-3 s with -ss 0.5 -t 1: the first is cut to
// 0-0.5 s, the second moves to 0.5-1 s, the third starts after the end.
TEST(OutputChapters, CutByStartAndDuration) {
    for (const char* name : {"out.mkv", "out.mp4"}) {
        SCOPED_TRACE(name);
        const std::string out = zvtest::temp_dir() + "/" + name;
        remux({"-ss", "0.5", "-t", "1"}, out);
        EXPECT_EQ(probed_chapters(out), "One 0.000000-0.500000,Two 0.500000-1.000000");
        EXPECT_EQ(mediainfo_chapters(out), "00_00_00_000=One,00_00_00_500=Two");
        if (std::string(name) == "out.mkv") {
            EXPECT_EQ(mkvmerge(out, "d['chapters'][0]['num_entries']"), "2");
            EXPECT_EQ(mkvinfo_chapter_times(out), "00:00:00.000-00:00:00.500,00:00:00.500-00:00:01.000");
        }
    }
}

// -map_chapters -1 writes none; an input that does not exist fails.
TEST(OutputChapters, MapChapters) {
    const std::string dir = zvtest::temp_dir();
    remux({"-map_chapters", "-1"}, dir + "/none.mkv");
    EXPECT_EQ(mkvmerge(dir + "/none.mkv", "len(d['chapters'])"), "0");
    EXPECT_EQ(probed_chapters(dir + "/none.mkv"), "");

    zvtest::TimedResult r = zvtest::zorvan({"-i", meta_input(), "-i", meta_input(), "-map_chapters", "5", "-c",
                                            "copy", dir + "/bad.mkv"});
    EXPECT_EQ(r.exit_code, zvtest::exit_status(AVERROR(EINVAL))) << r.err;
    EXPECT_NE(r.err.find("Invalid input file index 5 in chapter mapping.\n"), std::string::npos) << r.err;
    EXPECT_FALSE(zvtest::file_exists(dir + "/bad.mkv") && zvtest::file_size(dir + "/bad.mkv") > 0);
}

// ------------------------------------------------------------ metadata maps

struct MapCase {
    const char* name;
    std::vector<std::string> args;
    std::string title;        // global title as mkvmerge reads it, "None" when absent
    std::string track_names;  // per track, as mkvmerge reads them
    std::string comments;     // stream tag "comment" per stream, as the prober reads it
    std::string chapters;     // chapter titles, as the prober reads them
};

void PrintTo(const MapCase& c, std::ostream* os) { *os << c.name; }

const std::vector<MapCase>& map_cases() {
    static const std::vector<MapCase> cases = {
        {"default", {}, "Meta source", "Picture,First,Second", "video comment,-,-", "One,Two,Three"},
        // No default copies at all, but the chapters themselves stay.
        {"minus_one", {"-map_metadata", "-1"}, "None", "None,None,None", "-,-,-", "-,-,-"},
        // The first video stream's tags go into every audio stream.
        {"video_into_audio", {"-map_metadata:s:a", "0:s:v"}, "Meta source", "None,Picture,Picture",
         "-,video comment,video comment", "One,Two,Three"},
        // ... without overwriting what an earlier map put there.
        {"no_overwrite", {"-map_metadata:s:a", "0:s:a:1", "-map_metadata:s:a", "0:s:v"}, "Meta source",
         "None,Second,Second", "-,video comment,video comment", "One,Two,Three"},
        {"chapter_into_global", {"-map_metadata", "0:c:2"}, "Three", "Picture,First,Second", "video comment,-,-",
         "-,-,-"},
    };
    return cases;
}

class OutputMetadataMaps : public ::testing::TestWithParam<MapCase> {};

TEST_P(OutputMetadataMaps, Matroska) {
    const MapCase& c = GetParam();
    const std::string out = zvtest::temp_dir() + "/out.mkv";
    remux(c.args, out);
    EXPECT_EQ(mkvmerge(out, "d['container']['properties'].get('title')"), c.title);
    EXPECT_EQ(mkvmerge(out, "','.join(str(t['properties'].get('track_name')) for t in d['tracks'])"),
              c.track_names);
    EXPECT_EQ(probed_stream_tags(out, "comment"), c.comments);
    EXPECT_EQ(zvtest::json_eval(vesklar_json(out, "-show_chapters"),
                                "','.join(c.get('tags', {}).get('title', '-') for c in d['chapters'])"),
              c.chapters);
}

INSTANTIATE_TEST_SUITE_P(Maps, OutputMetadataMaps, ::testing::ValuesIn(map_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------- -metadata entries

// An empty value removes the title; a stream entry tags only the streams
// it names. Each container as its own reader sees it.
TEST(OutputMetadataOptions, TitleRemovedAndFirstAudioTagged) {
    const std::vector<std::string> opts = {"-metadata", "title=", "-metadata:s:a:0", "language=fra"};
    const std::string dir = zvtest::temp_dir();

    remux(opts, dir + "/out.mkv");
    EXPECT_EQ(mkvmerge(dir + "/out.mkv", "d['container']['properties'].get('title')"), "None");
    EXPECT_EQ(mkvmerge(dir + "/out.mkv", "','.join(t['properties'].get('language', '-') for t in d['tracks'])"),
              "und,fre,ger");
    EXPECT_EQ(probed_stream_tags(dir + "/out.mkv", "language"), "-,fra,ger");

    remux(opts, dir + "/out.mp4");
    EXPECT_EQ(mediainfo_general(dir + "/out.mp4", "Title"), "-");
    EXPECT_EQ(mediainfo_audio(dir + "/out.mp4", "Language"), "fr,de");

    // MPEG-TS carries no chapters or titles, but languages and the service.
    remux({"-map", "-0:v", "-metadata:s:a:0", "language=fra", "-metadata", "service_name=ZV Service"},
          dir + "/out.ts");
    EXPECT_EQ(mediainfo_audio(dir + "/out.ts", "Language"), "fr,de");
    zvtest::RunResult mi = zvtest::run_tool("mediainfo", {"--Output=JSON", dir + "/out.ts"});
    EXPECT_EQ(zvtest::json_eval(mi.out, "','.join(t.get('ServiceName', '-') for t in d['media']['track'] "
                                        "if t['@type'] == 'Menu')"),
              "ZV Service")
        << mi.out;
}

// ------------------------------------------------------------ dispositions

TEST(OutputDispositions, AutomaticDefaultAndGivenFlags) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string defaults;  // default_track per track, as mkvmerge reads it
        std::string forced;
    };
    const std::vector<Case> cases = {
        // Two audio streams, neither default: the first becomes default.
        {"automatic", {}, "True,True,False", "False,False,False"},
        {"audio_only", {"-map", "-0:v"}, "True,False", "False,False"},
        // Any given disposition turns the automatic choice off everywhere.
        {"given", {"-disposition:a:1", "forced"}, "True,False,False", "False,False,True"},
        {"added", {"-disposition:v", "+forced"}, "True,False,False", "True,False,False"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = zvtest::temp_dir() + "/out.mkv";
        remux(c.args, out);
        EXPECT_EQ(mkvmerge(out, "','.join(str(t['properties']['default_track']) for t in d['tracks'])"),
                  c.defaults);
        EXPECT_EQ(mkvmerge(out, "','.join(str(t['properties']['forced_track']) for t in d['tracks'])"), c.forced);
    }
    // The prober sees the same flags.
    const std::string out = zvtest::temp_dir() + "/out.mkv";
    remux({}, out);
    EXPECT_EQ(zvtest::json_eval(vesklar_json(out, "-show_streams"),
                                "','.join(str(s['disposition']['default']) for s in d['streams'])"),
              "1,1,0");
}

// ------------------------------------------------------------- attachments

std::string binary_payload() {
    std::string p;
    for (int i = 0; i < 600; i++)
        p += static_cast<char>((i * 7 + i / 256) & 0xff);
    return p;
}

// An attached file comes back byte for byte when it is dumped, under its
// stored name or a given one.
TEST(OutputAttachments, AttachThenDump) {
    const std::string dir = zvtest::temp_dir();
    const std::string payload = binary_payload();
    zvtest::write_file(dir + "/blob.bin", payload);
    const std::string out = dir + "/out.mkv";
    remux({"-attach", dir + "/blob.bin", "-metadata:s:t", "mimetype=application/octet-stream"}, out);
    EXPECT_EQ(mkvmerge(out, "','.join('%s:%s:%d' % (a['file_name'], a['content_type'], a['size']) "
                            "for a in d['attachments'])"),
              "blob.bin:application/octet-stream:" + std::to_string(payload.size()));

    const std::string work = dir + "/work";
    ASSERT_EQ(system(("mkdir -p '" + work + "'").c_str()), 0);
    zvtest::ChildOptions o;
    o.cwd = work;
    zvtest::TimedResult r = zvtest::zorvan(
        {"-dump_attachment:t", "", "-dump_attachment:t", "given.bin", "-i", out, "-f", "null", "-"}, 60, o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("Wrote attachment (600 bytes) to 'blob.bin'"), std::string::npos) << r.err;
    EXPECT_EQ(zvtest::read_file(work + "/blob.bin"), payload);
    EXPECT_EQ(zvtest::read_file(work + "/given.bin"), payload);
}

// A stored name that would leave the working folder is refused and nothing
// is written anywhere, whichever way the name tries to get out.
TEST(OutputAttachments, UnsafeStoredNamesAreRefused) {
    const std::string top = zvtest::temp_dir();
    const std::string work = top + "/work";
    ASSERT_EQ(system(("mkdir -p '" + work + "'").c_str()), 0);
    zvtest::write_file(top + "/blob.bin", binary_payload());
    const std::string absolute = top + "/absolute.bin";
    for (const std::string& name : {std::string("../escaped.bin"), absolute, std::string("sub/inner.bin")}) {
        SCOPED_TRACE(name);
        const std::string out = top + "/hostile.mkv";
        remux({"-y", "-attach", top + "/blob.bin", "-metadata:s:t", "mimetype=application/octet-stream",
               "-metadata:s:t", "filename=" + name},
              out);
        EXPECT_EQ(mkvmerge(out, "d['attachments'][0]['file_name']"), name);
        zvtest::ChildOptions o;
        o.cwd = work;
        zvtest::TimedResult r = zvtest::zorvan({"-dump_attachment:t", "", "-i", out, "-f", "null", "-"}, 60, o);
        EXPECT_EQ(r.exit_code, zvtest::exit_status(AVERROR(EINVAL))) << r.err;
        EXPECT_NE(r.err.find("Filename " + name + " is unsafe\n"), std::string::npos) << r.err;
        EXPECT_FALSE(zvtest::file_exists(top + "/escaped.bin"));
        EXPECT_FALSE(zvtest::file_exists(absolute));
        EXPECT_FALSE(zvtest::file_exists(work + "/sub/inner.bin"));
    }
}

// ----------------------------------------------------------------- failures

// The program stops before writing anything, with the message on standard
// error and the error's exit status.
TEST(OutputMetadataFailures, MessagesAndExitStatus) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"-map_metadata", "3"}, "Invalid input file index 3 while processing metadata maps\n"},
        {{"-map_metadata", "0:s:s"}, "Stream specifier s does not match  any streams.\n"},
        {{"-map_metadata", "0:c:9"}, "Invalid chapter index 9 while processing metadata maps.\n"},
        {{"-metadata", "novalue"}, "No '=' character in metadata string novalue.\n"},
        {{"-metadata:c:7", "title=x"}, "Invalid chapter index 7 in metadata specifier.\n"},
        {{"-metadata:sv", "title=x"}, "Invalid metadata specifier v.\n"},
        {{"-metadata:k", "title=x"}, "Invalid metadata type k.\n"},
        {{"-disposition:a", "nosuchflag"}, "Error setting output stream dispositions\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const std::string out = zvtest::temp_dir() + "/out.mkv";
        std::vector<std::string> args = {"-i", meta_input(), "-c", "copy"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(out);
        zvtest::TimedResult r = zvtest::zorvan(args);
        EXPECT_EQ(r.exit_code, zvtest::exit_status(AVERROR(EINVAL))) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(zvtest::file_size(out) > 0);
    }
}

}  // namespace
