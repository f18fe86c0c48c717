// One stream section on streams built in memory: keys that depend on the
// decoder, the container's id flag, -bitexact, the aspect-ratio
// placeholders and the side-data list that stays even when its keys are not
// selected.
#include <gtest/gtest.h>

#include <string>

extern "C" {
#include <libavutil/display.h>
}

#include "e2e/vesklar_e2e_support.h"
#include "zvtools/vesklar/show/vesklar_show.h"

namespace {

using namespace zv;

// An input-like context with one video stream and no decoder.
struct OneStream {
    // Owns the context; st and the entry in input.streams point into it and are valid only as long
    // as this object lives.
    ProbedInput input;
    StreamBookkeeping book;
    AVStream* st = nullptr;

    // format_name picks the demuxer whose flags decide whether stream ids are shown. The
    // parameters are filled in directly and no decoder is opened, so the values come from codecpar
    // alone.
    explicit OneStream(const char* format_name) {
        AVFormatContext* fmt = avformat_alloc_context();
        fmt->iformat = av_find_input_format(format_name);
        input.format_context.reset(fmt);
        st = avformat_new_stream(fmt, nullptr);
        // Printed in hexadecimal where the format shows ids: 256 appears as 0x100.
        st->id = 256;
        st->time_base = {1, 90000};
        AVCodecParameters* par = st->codecpar;
        par->codec_type = AVMEDIA_TYPE_VIDEO;
        par->codec_id = AV_CODEC_ID_H264;
        par->profile = AV_PROFILE_H264_HIGH;
        par->width = 64;
        par->height = 48;
        par->format = AV_PIX_FMT_YUV420P;
        // A numerator of 0 means the aspect ratio is unknown, which leads to the N/A placeholders
        // checked below.
        par->sample_aspect_ratio = {0, 1};
        ProbedStream ps;
        ps.stream = st;
        input.streams.push_back(std::move(ps));
        book.reset(1);
        book.stream_selected[0] = 1;
    }
    ~OneStream() {
        // The entries pointing into the context are dropped before it is freed, and release keeps
        // the smart pointer's deleter from running on a context that was never opened.
        input.streams.clear();
        AVFormatContext* fmt = input.format_context.release();
        fmt->iformat = nullptr;
        avformat_free_context(fmt);
    }
    // A display matrix is nine 32-bit integers, 36 bytes. The side data belongs to codecpar and is
    // freed with the stream.
    void add_display_matrix() {
        AVPacketSideData* sd = av_packet_side_data_new(&st->codecpar->coded_side_data,
                                                       &st->codecpar->nb_coded_side_data,
                                                       AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t), 0);
        av_display_rotation_set(reinterpret_cast<int32_t*>(sd->data), 90);
    }
};

// Sets the global selection for one test and clears it afterwards. A null entries selects the
// streams section directly, while a string goes through the same parser as the show_entries
// option.
struct Selection {
    explicit Selection(const char* entries) {
        free_section_selection(section_selection);
        if (entries)
            parse_show_entries(section_selection, "show_entries", entries);
        else
            mark_section(section_selection, SECTION_ID_STREAMS, 1, nullptr);
    }
    ~Selection() { free_section_selection(section_selection); }
};

// The requested content is computed from the global selection at each call, so a Selection must be
// alive here. Every call writes to a new directory, which lets one test print the same stream
// several times.
std::string print(OneStream& s, const WriterDefinition* def, bool bitexact) {
    const std::string path = zvtest::temp_dir() + "/stream.txt";
    Writer* w = nullptr;
    EXPECT_EQ(Writer::open(&w, def, nullptr, path.c_str()), 0);
    ShowContext ctx;
    ctx.w = w;
    ctx.want = compute_requested_content(section_selection);
    ctx.book = &s.book;
    ctx.bitexact = bitexact;
    w->begin_section(nullptr, SECTION_ID_ROOT);
    EXPECT_EQ(print_streams(ctx, s.input), 0);
    w->end_section();
    Writer::close(&w);
    return zvtest::read_file(path);
}

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

TEST(VesklarShowStreams, StreamWithoutDecoder) {
    Selection selection(nullptr);
    OneStream s("mpegts");
    const std::string out = print(s, &default_writer, false);
    EXPECT_TRUE(has(out, "codec_name=h264\ncodec_long_name=H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10\nprofile=High\n"))
        << out;
    // These keys need a decoder context, so they must be missing altogether rather than printed as
    // N/A.
    for (const char* absent : {"coded_width", "coded_height", "closed_captions", "film_grain", "refs="})
        EXPECT_FALSE(has(out, absent)) << absent;
    for (const char* present : {"max_bit_rate=N/A\n", "bits_per_raw_sample=N/A\n", "sample_aspect_ratio=N/A\n",
                                "display_aspect_ratio=N/A\n", "id=0x100\n", "start_time=N/A\n",
                                "DISPOSITION:default=0\n"})
        EXPECT_TRUE(has(out, present)) << present;
}

TEST(VesklarShowStreams, BitexactAndIdsPerFormat) {
    Selection selection(nullptr);
    OneStream s("matroska");
    // With bitexact the long codec name is left out and the profile is printed as its number, 100
    // for High. Matroska does not show stream ids, hence N/A.
    const std::string plain = print(s, &default_writer, true);
    EXPECT_FALSE(has(plain, "codec_long_name"));
    EXPECT_TRUE(has(plain, "profile=100\n"));
    EXPECT_TRUE(has(plain, "id=N/A\n"));
    // JSON leaves out optional values that are not known, where the default writer prints N/A, so
    // the same stream has no such keys here.
    const std::string json = print(s, &json_writer, true);
    EXPECT_FALSE(has(json, "\"id\""));
    EXPECT_FALSE(has(json, "sample_aspect_ratio"));
    EXPECT_FALSE(has(json, "\"start_time\""));
    EXPECT_EQ(vktest::python_parse_error("json", json), "");
}

// The side-data element is opened whatever the selection, so the default
// writer shows its header even when only the index is asked for.
TEST(VesklarShowStreams, SideDataHeadersStayWithSelectedKeys) {
    Selection selection("stream=index");
    OneStream s("mpegts");
    s.add_display_matrix();
    EXPECT_EQ(print(s, &default_writer, false), "[STREAM]\nindex=0\n[SIDE_DATA]\n[/SIDE_DATA]\n[/STREAM]\n");
}

TEST(VesklarShowStreams, UnknownProfileAndUnselectedStreams) {
    Selection selection(nullptr);
    OneStream s("mpegts");
    s.st->codecpar->profile = AV_PROFILE_UNKNOWN;
    // An unknown profile follows the same split between writers: a placeholder in the default
    // output, no key at all in JSON.
    EXPECT_TRUE(has(print(s, &default_writer, false), "profile=unknown\n"));
    EXPECT_FALSE(has(print(s, &json_writer, false), "profile"));
    // The flag in the bookkeeping overrides the section selection: the section is still selected,
    // yet nothing is printed for the stream.
    s.book.stream_selected[0] = 0;
    EXPECT_EQ(print(s, &default_writer, false), "");
}

}  // namespace
