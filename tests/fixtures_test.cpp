// The generated fixtures hold what their descriptions promise, and generating
// them is deterministic and safe to run concurrently.
#include "support/fixtures.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <filesystem>
#include <thread>
#include <vector>

#include "support/run_program.h"
#include "zvtools/base/zv_common.h"

extern "C" {
#include <libavutil/display.h>
}

namespace {

using zvtest::fixture;

// Owns an opened input and forwards the arrow to the raw context, so tests can write in->streams.
// The arrow yields null after a failed open, which is why each test asserts in.ctx before using
// it.
struct Opened {
    zv::InputFormatPtr ctx;
    AVFormatContext* operator->() const { return ctx.get(); }
};

// Records a failed open as a non-fatal failure and returns an empty Opened, because
// avformat_open_input() leaves the pointer null on error. If only the stream probing fails, the
// failure is recorded but the context is still returned.
Opened open_path(const std::string& path) {
    Opened o;
    AVFormatContext* ic = nullptr;
    int ret = avformat_open_input(&ic, path.c_str(), nullptr, nullptr);
    EXPECT_GE(ret, 0) << path << ": " << zv::err_str(ret);
    // Ownership moves here before probing, so the context is released with the returned object
    // however the next step ends.
    o.ctx.reset(ic);
    if (ic) {
        // Probing reads ahead to fill in codec parameters. MPEG-TS has no global header, so its
        // stream list can be complete only after this step.
        ret = avformat_find_stream_info(ic, nullptr);
        EXPECT_GE(ret, 0) << path << ": " << zv::err_str(ret);
    }
    return o;
}

Opened open_fixture(const std::string& name) { return open_path(fixture(name)); }

// The zv_fixtures program next to this test program; empty when not built.
std::string generator_program() {
    // The link names the running binary itself, so the lookup does not depend on the working
    // directory. It needs a Linux-style /proc, and read_symlink() throws where the link can't be
    // read.
    std::string path = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "zv_fixtures";
    return std::filesystem::exists(path) ? path : std::string();
}

std::string tag(const AVDictionary* d, const char* key) {
    const AVDictionaryEntry* e = av_dict_get(d, key, nullptr, AV_DICT_MATCH_CASE);
    return e ? e->value : "<none>";
}

// Gives the codec expected wherever a layout row says AV_CODEC_ID_NONE, so the same table serves
// builds with and without an H.264 encoder.
AVCodecID video_codec() {
    return zvtest::have_h264_encoder() ? AV_CODEC_ID_H264 : AV_CODEC_ID_MPEG4;
}

// Stream layouts: type and codec of each stream in order.
struct StreamWant {
    AVMediaType type;
    AVCodecID codec;  // AV_CODEC_ID_NONE: the H.264 slot (mpeg4 without libx264)
};

TEST(Fixtures, StreamLayouts) {
    // The streams are listed in index order, and the row order does not matter. Other tests in the
    // file rely on the same indexes, such as subtitles at 3 and the attachment at 4 in multi.mkv.
    const struct {
        const char* name;
        const char* format;  // start of iformat->name
        std::vector<StreamWant> streams;
    } cases[] = {
        {"h264_aac.mp4", "mov,mp4",
         {{AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_NONE}, {AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC}}},
        {"rotated.mp4", "mov,mp4",
         {{AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_NONE}, {AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC}}},
        {"damaged.mp4", "mov,mp4",
         {{AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_NONE}, {AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC}}},
        {"multi.mkv", "matroska",
         {{AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_NONE},
          {AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC},
          {AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_MP2},
          {AVMEDIA_TYPE_SUBTITLE, AV_CODEC_ID_SUBRIP},
          {AVMEDIA_TYPE_ATTACHMENT, AV_CODEC_ID_TTF}}},
        {"tags.wav", "wav", {{AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_PCM_S16LE}}},
        {"two_programs.ts", "mpegts",
         {{AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_MPEG2VIDEO},
          {AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_MP2},
          {AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_NONE},
          {AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC}}},
        {"tiny.y4m", "yuv4mpegpipe", {{AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_RAWVIDEO}}},
        {"subs.srt", "srt", {{AVMEDIA_TYPE_SUBTITLE, AV_CODEC_ID_SUBRIP}}},
        {"cover.m4a", "mov,mp4",
         {{AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC}, {AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_PNG}}},
    };
    // Fails when a fixture is added to kFixtureNames without a row here. Only the counts are
    // compared, so a misspelt name shows up later as a failed open.
    ASSERT_EQ(std::size(cases), std::size(zvtest::kFixtureNames));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Opened in = open_fixture(c.name);
        ASSERT_TRUE(in.ctx);
        EXPECT_LT(std::filesystem::file_size(fixture(c.name)), 300u * 1024);  // small by design
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The MP4 demuxer's name is a comma-separated list, and "mov,mp4" covers just its
        // beginning.
        EXPECT_EQ(std::string(in->iformat->name).rfind(c.format, 0), 0u) << in->iformat->name;
        // Fatal on a mismatch, because the loop below uses one index for both lists.
        ASSERT_EQ(in->nb_streams, c.streams.size());
        for (size_t i = 0; i < c.streams.size(); i++) {
            const AVCodecParameters* par = in->streams[i]->codecpar;
            AVCodecID want = c.streams[i].codec == AV_CODEC_ID_NONE ? video_codec() : c.streams[i].codec;
            EXPECT_EQ(par->codec_type, c.streams[i].type) << "stream " << i;
            EXPECT_EQ(par->codec_id, want) << "stream " << i << ": " << avcodec_get_name(par->codec_id);
        }
    }
}

// The two clips must agree in everything but the display matrix, so one loop checks both and
// branches on the name only for the rotation.
TEST(Fixtures, Mp4ClipTagsTimingAndRotation) {
    for (const char* name : {"h264_aac.mp4", "rotated.mp4"}) {
        SCOPED_TRACE(name);
        Opened in = open_fixture(name);
        ASSERT_TRUE(in.ctx);
        EXPECT_EQ(tag(in->metadata, "title"), "Fixture clip");
        EXPECT_EQ(tag(in->metadata, "artist"), "zv tests");
        EXPECT_EQ(tag(in->metadata, "comment"), "one second");
        EXPECT_EQ(tag(in->metadata, "date"), "2024");
        // The container duration is in microseconds. The tolerance leaves room for audio that ends
        // on a whole AAC frame: 1024 samples at 44100 Hz are about 23 ms.
        EXPECT_NEAR(in->duration / 1e6, 1.0, 0.1);
        const AVCodecParameters* v = in->streams[0]->codecpar;
        EXPECT_EQ(v->width, 64);
        EXPECT_EQ(v->height, 48);
        // The MP4 demuxer takes this count from the file's sample tables, so nothing is decoded
        // here. decode_video() later confirms that 25 frames really come out.
        EXPECT_EQ(in->streams[0]->nb_frames, 25);
        EXPECT_EQ(in->streams[1]->codecpar->sample_rate, 44100);
        EXPECT_EQ(in->streams[1]->codecpar->ch_layout.nb_channels, 2);
        // Returns null when the stream carries no display matrix. That is an error for the rotated
        // clip but acceptable for the plain one, which may also carry a matrix with angle 0.
        const AVPacketSideData* sd = av_packet_side_data_get(
            v->coded_side_data, v->nb_coded_side_data, AV_PKT_DATA_DISPLAYMATRIX);
        if (std::string(name) == "rotated.mp4") {
            ASSERT_NE(sd, nullptr);
            // 90 degrees clockwise; the getter reports the counterclockwise angle.
            EXPECT_DOUBLE_EQ(av_display_rotation_get(reinterpret_cast<const int32_t*>(sd->data)), -90);
        } else if (sd) {
            EXPECT_DOUBLE_EQ(av_display_rotation_get(reinterpret_cast<const int32_t*>(sd->data)), 0);
        }
    }
}

// Counts the key frames and the packets whose dts differs from their pts.
TEST(Fixtures, Mp4VideoHasThreeGopsAndReordering) {
    Opened in = open_fixture("h264_aac.mp4");
    ASSERT_TRUE(in.ctx);
    zv::PacketPtr pkt(av_packet_alloc());
    int keys = 0, reordered = 0;
    // Packets arrive in decoding order. A frame that is stored before the frames shown ahead of it
    // has a pts different from its dts, so one such packet is enough to prove reordering.
    while (av_read_frame(in.ctx.get(), pkt.get()) >= 0) {
        if (pkt->stream_index == 0) {
            keys += (pkt->flags & AV_PKT_FLAG_KEY) != 0;
            reordered += pkt->pts != pkt->dts;
        }
        // Audio packets are dropped here too, so the unref stays outside the stream check. The
        // packet must give up its buffer before it is read into again.
        av_packet_unref(pkt.get());
    }
    EXPECT_EQ(keys, 3);
    EXPECT_GT(reordered, 0);
}

TEST(Fixtures, MatroskaLanguagesChaptersAttachment) {
    Opened in = open_fixture("multi.mkv");
    ASSERT_TRUE(in.ctx);
    ASSERT_EQ(in->nb_streams, 5u);
    EXPECT_EQ(tag(in->metadata, "title"), "Multi");
    // Streams 0 and 4, the video and the attachment, have no row because no language is checked
    // for them.
    const struct {
        int index;
        const char* language;
        const char* title;
        bool is_default;
    } streams[] = {
        {1, "eng", "Main audio", true},
        {2, "ger", "Kommentar", false},
        {3, "eng", "Subtitles", false},
    };
    for (const auto& s : streams) {
        SCOPED_TRACE(s.index);
        const AVStream* st = in->streams[s.index];
        EXPECT_EQ(tag(st->metadata, "language"), s.language);
        EXPECT_EQ(tag(st->metadata, "title"), s.title);
        // The disposition is a bit set, so the flag is masked out and turned into a bool before it
        // is compared with the expected value.
        EXPECT_EQ((st->disposition & AV_DISPOSITION_DEFAULT) != 0, s.is_default);
    }
    EXPECT_EQ(in->streams[2]->codecpar->ch_layout.nb_channels, 1);

    const struct {
        const char* title;
        double start, end;
    } chapters[] = {{"Opening", 0, 0.4}, {"Middle", 0.4, 0.7}, {"End", 0.7, 1.0}};
    // Guards the indexing of in->chapters below.
    ASSERT_EQ(in->nb_chapters, std::size(chapters));
    for (size_t i = 0; i < std::size(chapters); i++) {
        const AVChapter* ch = in->chapters[i];
        EXPECT_EQ(tag(ch->metadata, "title"), chapters[i].title);
        // Start and end are integers in the chapter's own time base, so they are converted to
        // seconds first. The comparison allows only rounding in the last places, so the file has
        // to store 0.4 and 0.7 exactly.
        EXPECT_DOUBLE_EQ(ch->start * av_q2d(ch->time_base), chapters[i].start);
        EXPECT_DOUBLE_EQ(ch->end * av_q2d(ch->time_base), chapters[i].end);
    }

    const AVStream* att = in->streams[4];
    EXPECT_EQ(tag(att->metadata, "filename"), "fixture.ttf");
    EXPECT_EQ(tag(att->metadata, "mimetype"), "application/x-truetype-font");
    // An attachment yields no packets: its bytes are the stream's extradata. The explicit length
    // compares all of them, even past a zero byte.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(att->codecpar->extradata),
                          static_cast<size_t>(att->codecpar->extradata_size)),
              zvtest::kAttachmentText);
}

// Collects the raw packet payloads of one stream without decoding them. After a failed open the
// list is empty, so the caller's comparison fails as well.
std::vector<std::string> subtitle_texts(const std::string& name, int stream_index) {
    Opened in = open_fixture(name);
    std::vector<std::string> texts;
    if (!in.ctx)
        return texts;
    zv::PacketPtr pkt(av_packet_alloc());
    while (av_read_frame(in.ctx.get(), pkt.get()) >= 0) {
        if (pkt->stream_index == stream_index)
            texts.emplace_back(reinterpret_cast<const char*>(pkt->data), static_cast<size_t>(pkt->size));
        av_packet_unref(pkt.get());
    }
    return texts;
}

TEST(Fixtures, SubtitleCues) {
    // One list serves both containers, so the Matroska stream and the plain file must carry the
    // same cues. The second cue checks that a line break inside a cue survives.
    const std::vector<std::string> want = {"First cue", "Second cue,\nsecond line", "Third cue"};
    EXPECT_EQ(subtitle_texts("multi.mkv", 3), want);
    EXPECT_EQ(subtitle_texts("subs.srt", 0), want);
    // The packet comparison looks at text only. This one fixes the numbering, the times and the
    // blank line after each cue, including the last.
    EXPECT_EQ(zvtest::read_file(fixture("subs.srt")),
              "1\n00:00:00,100 --> 00:00:00,400\nFirst cue\n\n"
              "2\n00:00:00,450 --> 00:00:00,700\nSecond cue,\nsecond line\n\n"
              "3\n00:00:00,750 --> 00:00:00,950\nThird cue\n\n");
}

TEST(Fixtures, WavInfoTagsKeepAwkwardBytes) {
    Opened in = open_fixture("tags.wav");
    ASSERT_TRUE(in.ctx);
    // The expected strings are the generator's own constants, so every byte has to survive the
    // trip through the WAV tags and back.
    EXPECT_EQ(tag(in->metadata, "title"), zvtest::kWavTitle);
    EXPECT_EQ(tag(in->metadata, "artist"), zvtest::kWavArtist);
    EXPECT_EQ(tag(in->metadata, "comment"), zvtest::kWavComment);
    EXPECT_EQ(tag(in->metadata, "genre"), "Test");
    const AVCodecParameters* a = in->streams[0]->codecpar;
    EXPECT_EQ(a->sample_rate, 8000);
    EXPECT_EQ(a->ch_layout.nb_channels, 1);
    // 0.1 s at 8000 Hz is 800 samples, and the tolerance of 1 ms is 8 samples.
    EXPECT_NEAR(in->duration / 1e6, 0.1, 0.001);
}

TEST(Fixtures, TransportStreamPrograms) {
    Opened in = open_fixture("two_programs.ts");
    ASSERT_TRUE(in.ctx);
    // The stream numbers are indexes into in->streams, not transport PIDs: the first program owns
    // 0 and 1, the second 2 and 3.
    const struct {
        int id;
        const char* name;
        std::vector<unsigned> streams;
    } programs[] = {{1, "Alpha One", {0, 1}}, {2, "Beta Two", {2, 3}}};
    ASSERT_EQ(in->nb_programs, std::size(programs));
    for (size_t i = 0; i < std::size(programs); i++) {
        const AVProgram* p = in->programs[i];
        SCOPED_TRACE(p->id);
        EXPECT_EQ(p->id, programs[i].id);
        EXPECT_EQ(tag(p->metadata, "service_name"), programs[i].name);
        EXPECT_EQ(tag(p->metadata, "service_provider"), "zv tests");
        // The program holds a plain array and a count, so it is copied into a vector to compare
        // length, order and values at once.
        EXPECT_EQ(std::vector<unsigned>(p->stream_index, p->stream_index + p->nb_stream_indexes),
                  programs[i].streams);
    }
    EXPECT_EQ(tag(in->streams[3]->metadata, "language"), "fra");
}

TEST(Fixtures, RawY4m) {
    Opened in = open_fixture("tiny.y4m");
    ASSERT_TRUE(in.ctx);
    const AVCodecParameters* v = in->streams[0]->codecpar;
    EXPECT_EQ(v->width, 32);
    EXPECT_EQ(v->height, 24);
    EXPECT_EQ(v->format, AV_PIX_FMT_YUV420P);
    zv::PacketPtr pkt(av_packet_alloc());
    int frames = 0;
    while (av_read_frame(in.ctx.get(), pkt.get()) >= 0) {
        // YUV 4:2:0 stores a full luma plane and two quarter-size chroma planes: 768 + 192 + 192 =
        // 1152 bytes for 32x24. The packet holds the picture alone, without the FRAME line before
        // it.
        EXPECT_EQ(pkt->size, 32 * 24 * 3 / 2);
        frames++;
        av_packet_unref(pkt.get());
    }
    EXPECT_EQ(frames, 5);
}

TEST(Fixtures, CoverArtIsAnAttachedPngPicture) {
    Opened in = open_fixture("cover.m4a");
    ASSERT_TRUE(in.ctx);
    EXPECT_EQ(tag(in->metadata, "title"), "Cover song");
    EXPECT_EQ(tag(in->metadata, "artist"), "zv tests");
    EXPECT_EQ(tag(in->metadata, "album"), "Fixtures");
    ASSERT_EQ(in->nb_streams, 2u);
    const AVStream* pic = in->streams[1];
    // This flag separates cover art from a real video track. The demuxer then offers the picture
    // in attached_pic, with no packet to read.
    EXPECT_TRUE(pic->disposition & AV_DISPOSITION_ATTACHED_PIC);
    EXPECT_EQ(pic->codecpar->width, 16);
    EXPECT_EQ(pic->codecpar->height, 16);
    // Fatal on failure, because the next check reads 8 bytes, the length of the PNG signature.
    ASSERT_GT(pic->attached_pic.size, 8);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pic->attached_pic.data), 8),
              std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_NEAR(in->duration / 1e6, 0.5, 0.1);
}

// Library messages at error level or worse while decode_video() runs.
std::atomic<int> g_error_logs{0};

// Has the signature av_log_set_callback() requires. More severe levels have smaller numbers, hence
// the <= test. The counter is atomic because the library may log from several threads.
void count_errors(void* avcl, int level, const char* fmt, va_list vl) {
    if (level <= AV_LOG_ERROR)
        g_error_logs++;
    (void)avcl;
    (void)fmt;
    (void)vl;
}

// Frames and errors from decoding the first stream of a file.
struct DecodeResult {
    int frames = 0;
    int errors = 0;  // failed sends/receives plus error-level log lines
};

// Feeds every packet of stream 0 to a decoder and goes on after errors, so one bad packet does not
// hide the rest. If the file or decoder can't be opened, both counts stay 0, which fails the
// callers' checks for 25 frames or for some errors.
DecodeResult decode_video(const std::string& path) {
    DecodeResult r;
    Opened in = open_path(path);
    if (!in.ctx)
        return r;
    const AVCodecParameters* par = in->streams[0]->codecpar;
    zv::CodecContextPtr dec(avcodec_alloc_context3(avcodec_find_decoder(par->codec_id)));
    avcodec_parameters_to_context(dec.get(), par);
    // With a single thread the decoder does not spread frames over worker threads, so its errors
    // surface in this call sequence.
    dec->thread_count = 1;
    if (avcodec_open2(dec.get(), nullptr, nullptr) < 0)
        return r;
    zv::PacketPtr pkt(av_packet_alloc());
    zv::FramePtr frame(av_frame_alloc());
    // Cleared just before the callback goes in, so messages from opening the file are not counted.
    // Counter and callback are both process-wide, so two calls must not overlap.
    g_error_logs = 0;
    av_log_set_callback(count_errors);
    // Takes every frame that is ready. EAGAIN (more input needed) and EOF (fully drained) are the
    // normal ways to stop, and any other code counts as one error.
    auto receive_all = [&] {
        int ret;
        while ((ret = avcodec_receive_frame(dec.get(), frame.get())) >= 0)
            r.frames++;
        if (ret != AVERROR(EAGAIN) && ret != AVERROR_EOF)
            r.errors++;
    };
    while (av_read_frame(in.ctx.get(), pkt.get()) >= 0) {
        if (pkt->stream_index == 0) {
            if (avcodec_send_packet(dec.get(), pkt.get()) < 0)
                r.errors++;
            receive_all();
        }
        av_packet_unref(pkt.get());
    }
    // A null packet tells the decoder that the input is over. It then releases the frames it held
    // back for reordering, which would otherwise be missing from the count.
    avcodec_send_packet(dec.get(), nullptr);
    receive_all();
    av_log_set_callback(av_log_default_callback);
    // A failure that is both returned and logged is counted more than once, so callers should
    // compare the total with 0 and not with an exact number.
    r.errors += g_error_logs;
    return r;
}

TEST(Fixtures, DamagedClipFailsToDecodeCleanly) {
    DecodeResult intact = decode_video(fixture("h264_aac.mp4"));
    EXPECT_EQ(intact.frames, 25);
    EXPECT_EQ(intact.errors, 0);
    DecodeResult damaged = decode_video(fixture("damaged.mp4"));
    EXPECT_GT(damaged.errors, 0);
    EXPECT_GT(damaged.frames, 0);  // the container still delivers every sample
    EXPECT_TRUE(zvtest::read_file(fixture("h264_aac.mp4")) != zvtest::read_file(fixture("damaged.mp4")));
}

// Joins names and contents into one string, so a missing, extra or renamed file shows up as well
// as a changed byte. Directory order is unspecified, hence the sort.
std::string dir_listing_and_bytes(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    std::string all;
    for (const std::string& n : names)
        all += n + "\n" + zvtest::read_file(dir + "/" + n) + "\n";
    return all;
}

TEST(Fixtures, GenerationIsBitExact) {
    std::string a = zvtest::temp_dir(), b = zvtest::temp_dir();
    ASSERT_EQ(zvtest::write_all_fixtures(a), 0);
    ASSERT_EQ(zvtest::write_all_fixtures(b), 0);
    // Comparing inside EXPECT_TRUE keeps the binary contents out of the failure message, which
    // EXPECT_EQ would print in full.
    EXPECT_TRUE(dir_listing_and_bytes(a) == dir_listing_and_bytes(b));
    for (const char* name : zvtest::kFixtureNames)
        EXPECT_TRUE(zvtest::read_file(a + "/" + name) == zvtest::read_file(fixture(name))) << name;
}

// Concurrent writers into one folder (as parallel test programs do) leave
// complete files and no temporaries behind.
TEST(Fixtures, ConcurrentGenerationIntoOneFolder) {
    std::string reference = zvtest::temp_dir(), shared = zvtest::temp_dir();
    ASSERT_EQ(zvtest::write_all_fixtures(reference), 0);
    // Starting at -1 makes a writer that stored no result count as failed. The vector is never
    // resized, so the reference each thread holds to its own element stays valid.
    std::vector<int> results(4, -1);
    std::vector<std::thread> writers;
    for (int& r : results)
        writers.emplace_back([&r, &shared] { r = zvtest::write_all_fixtures(shared); });
    for (std::thread& t : writers)
        t.join();
    for (int r : results)
        EXPECT_EQ(r, 0);
    // The listing includes file names, so a leftover temporary file makes the two strings differ.
    EXPECT_TRUE(dir_listing_and_bytes(reference) == dir_listing_and_bytes(shared));
}

// Heap garbage must not leak into the files: the generator program, run with
// freshly allocated memory filled with a pattern, writes the same bytes.
TEST(Fixtures, OutputDoesNotDependOnHeapContent) {
    std::string generator = generator_program();
    if (generator.empty())
        GTEST_SKIP() << "zv_fixtures is not built";
    std::string dir = zvtest::temp_dir();
    // 85 and 170 are 0x55 and 0xAA, bitwise complements. An uninitialised byte that reached a file
    // would therefore take different values in the two runs, and could not match the reference in
    // both.
    for (const char* perturb : {"85", "170"}) {
        SCOPED_TRACE(perturb);
        zvtest::RunOptions opts;
        // glibc reads its tunables at program start, so the setting can't be applied to this test
        // process and a child has to be run.
        opts.env["GLIBC_TUNABLES"] = std::string("glibc.malloc.perturb=") + perturb;
        zvtest::RunResult r = zvtest::run_program(generator, {dir}, opts);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        for (const char* name : zvtest::kFixtureNames)
            EXPECT_TRUE(zvtest::read_file(dir + "/" + name) == zvtest::read_file(fixture(name))) << name;
    }
}

// Without libx264 the H.264 slots hold mpeg4, and the damaged clip is still
// damaged.
TEST(Fixtures, Mpeg4FallbackWithoutX264) {
    std::string generator = generator_program();
    if (generator.empty())
        GTEST_SKIP() << "zv_fixtures is not built";
    std::string dir = zvtest::temp_dir();
    zvtest::RunOptions opts;
    opts.env["ZV_FIXTURE_NO_X264"] = "1";
    zvtest::RunResult r = zvtest::run_program(generator, {dir}, opts);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The stamp records the video codec, so a set written with the fallback can be told from an
    // H.264 one.
    EXPECT_NE(zvtest::read_file(dir + "/fixtures.stamp").find("video mpeg4"), std::string::npos);
    // These are the slots that StreamLayouts marks with AV_CODEC_ID_NONE; keep both tables in
    // step.
    const struct {
        const char* name;
        unsigned stream;
    } slots[] = {{"h264_aac.mp4", 0}, {"rotated.mp4", 0}, {"damaged.mp4", 0},
                 {"multi.mkv", 0},    {"two_programs.ts", 2}};
    for (const auto& s : slots) {
        SCOPED_TRACE(s.name);
        Opened in = open_path(dir + "/" + s.name);
        ASSERT_TRUE(in.ctx);
        ASSERT_GT(in->nb_streams, s.stream);
        EXPECT_EQ(in->streams[s.stream]->codecpar->codec_id, AV_CODEC_ID_MPEG4);
    }
    DecodeResult intact = decode_video(dir + "/h264_aac.mp4");
    EXPECT_EQ(intact.frames, 25);
    EXPECT_EQ(intact.errors, 0);
    EXPECT_GT(decode_video(dir + "/damaged.mp4").errors, 0);
}

TEST(Fixtures, UnknownNameFailsTheTest) {
    // The macro intercepts the failure that fixture() records and passes only if there is exactly
    // one and it contains this text.
    EXPECT_NONFATAL_FAILURE(fixture("no_such_file.avi"), "no fixture named no_such_file.avi");
}

// Returns 0 if the file can't be examined, so callers first assert that they got a real number.
ino_t inode(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A complete, current set is left alone; a missing file or a stale stamp makes
// the whole set be written again.
TEST(Fixtures, StampDecidesRegeneration) {
    std::string dir = zvtest::temp_dir();
    ASSERT_EQ(zvtest::ensure_fixtures(dir), 0);
    const std::string stamp = zvtest::read_file(dir + "/fixtures.stamp");
    EXPECT_NE(stamp.find("zv fixtures"), std::string::npos);
    const std::string mkv = dir + "/multi.mkv";
    // The inode number shows whether a file was replaced. A rewrite in place would keep it, so the
    // checks below rely on regeneration putting a new file under the name.
    const ino_t first = inode(mkv);
    ASSERT_NE(first, 0u);

    ASSERT_EQ(zvtest::ensure_fixtures(dir), 0);
    EXPECT_EQ(inode(mkv), first);

    // One file is removed and a different one is examined, which shows that the whole set is
    // rewritten and not just the gap filled.
    std::filesystem::remove(dir + "/tags.wav");
    ASSERT_EQ(zvtest::ensure_fixtures(dir), 0);
    EXPECT_TRUE(std::filesystem::exists(dir + "/tags.wav"));
    EXPECT_NE(inode(mkv), first);

    const ino_t second = inode(mkv);
    // All files are present this time, so the outdated stamp alone has to trigger the rewrite.
    // Afterwards the stamp must be back to its first content.
    zvtest::write_file(dir + "/fixtures.stamp", "zv fixtures 0\n");
    ASSERT_EQ(zvtest::ensure_fixtures(dir), 0);
    EXPECT_NE(inode(mkv), second);
    EXPECT_EQ(zvtest::read_file(dir + "/fixtures.stamp"), stamp);
}

TEST(Fixtures, SingleFixtureByName) {
    std::string dir = zvtest::temp_dir();
    EXPECT_EQ(zvtest::write_fixture(dir, "tiny.y4m"), 0);
    EXPECT_TRUE(zvtest::read_file(dir + "/tiny.y4m") == zvtest::read_file(fixture("tiny.y4m")));
    // An unknown name is reported as an error code, without a test failure as in fixture(), and
    // must leave no file behind.
    EXPECT_EQ(zvtest::write_fixture(dir, "missing.avi"), AVERROR(EINVAL));
    EXPECT_FALSE(std::filesystem::exists(dir + "/missing.avi"));
}

TEST(Fixtures, LongFixtureHasTheRequestedPacketCount) {
    const int64_t want = 100000;
    std::string path = zvtest::long_fixture(want);
    AVFormatContext* ic = nullptr;
    ASSERT_GE(avformat_open_input(&ic, path.c_str(), nullptr, nullptr), 0);
    // Takes ownership at once, so later failures still release the context. The raw pointer stays
    // usable for reading while this object lives.
    zv::InputFormatPtr in(ic);
    zv::PacketPtr pkt(av_packet_alloc());
    int64_t packets = 0, last_pts = -1;
    while (av_read_frame(ic, pkt.get()) >= 0) {
        // Starting from -1, the first pts must be at least 0 and each later one strictly larger. A
        // missing timestamp is the smallest int64_t and fails too.
        EXPECT_GT(pkt->pts, last_pts);
        last_pts = pkt->pts;
        packets++;
        av_packet_unref(pkt.get());
    }
    EXPECT_EQ(packets, want);
}

}  // namespace
