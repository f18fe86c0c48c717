// Output-file opening in-process: the parse flow opens generated inputs and
// one or two outputs, and the tests look at the OutputFile and OutputStream
// records that result (nothing is started or written).
#include "zorvan_mux_init_test_support.h"

#include <fstream>

#include "zvtools/queues/sync_queue.h"

namespace {

using namespace zv;
using zvtest::fixture;
using zvtest::MuxInit;
namespace fs = std::filesystem;

// ---------------------------------------------------------------- streams

TEST_F(MuxInit, WhichStreamsAnOutputGets) {
    // The expected maps below rest on the stream layout of these inputs: h264_aac.mp4 has video 0
    // and audio 1; multi.mkv has video 0, audio 1 and 2, subtitle 3 and attachment 4; cover.m4a
    // has audio 0 and the picture as stream 1. A change to the order of streams in a fixture
    // changes the right-hand side of the expected strings.
    const std::string av = fixture("h264_aac.mp4");
    const std::string multi = fixture("multi.mkv");
    const std::string cover = fixture("cover.m4a");
    // Each row is one command line and the exact list that stream_map must return for it. In
    // "vost#0:0/copy <- 1:1" the left part is the stream's log name with output file and stream
    // index, the right part the input file and stream it reads from.
    const struct {
        const char* name;
        std::vector<std::string> args;  // output appended
        // The extension picks the output format, which matters for the choice of streams: the
        // picture is taken for j.mp3 but loses to the video for i.mkv.
        const char* out_name;
        std::vector<std::string> want;
    } cases[] = {
        {"automatic video then audio", {"-i", av, "-c", "copy"}, "a.mkv", {"vost#0:0/copy <- 0:0", "aost#0:1/copy <- 0:1"}},
        // Subtitles come after the (first) audio stream; the stereo audio
        // wins over the mono one, attachments are never chosen.
        {"automatic from a rich input", {"-i", multi, "-c", "copy"}, "b.mkv",
         {"vost#0:0/copy <- 0:0", "aost#0:1/copy <- 0:1", "sost#0:2/copy <- 0:3"}},
        {"disabled types", {"-i", multi, "-c", "copy", "-sn", "-an"}, "c.mkv", {"vost#0:0/copy <- 0:0"}},
        {"maps keep their order", {"-i", av, "-map", "0:a", "-map", "0:v", "-c", "copy"}, "d.mkv",
         {"aost#0:0/copy <- 0:1", "vost#0:1/copy <- 0:0"}},
        {"map all, attachment included", {"-i", multi, "-map", "0", "-c", "copy"}, "e.mkv",
         {"vost#0:0/copy <- 0:0", "aost#0:1/copy <- 0:1", "aost#0:2/copy <- 0:2", "sost#0:3/copy <- 0:3",
          "aost#0:4/copy <- 0:4"}},
        {"negative map", {"-i", multi, "-map", "0", "-map", "-0:a:1", "-map", "-0:t", "-c", "copy"}, "f.mkv",
         {"vost#0:0/copy <- 0:0", "aost#0:1/copy <- 0:1", "sost#0:2/copy <- 0:3"}},
        {"a map skips a type switched off", {"-i", av, "-map", "0", "-an", "-c", "copy"}, "g.mkv",
         {"vost#0:0/copy <- 0:0"}},
        // Equal streams: the first input wins.
        {"two equal inputs", {"-i", av, "-i", av, "-c", "copy"}, "h.mkv",
         {"vost#0:0/copy <- 0:0", "aost#0:1/copy <- 0:1"}},
        // A cover picture scores 1 against an ordinary video stream ...
        {"cover loses to video", {"-i", cover, "-i", av, "-c", "copy", "-an"}, "i.mkv", {"vost#0:0/copy <- 1:0"}},
        // ... unless the format stores pictures as attached pictures.
        {"cover for a picture format", {"-i", av, "-i", cover, "-c", "copy", "-an"}, "j.mp3",
         {"vost#0:0/copy <- 1:1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        // The output name has to come last, since options apply to the output that follows them.
        args.push_back(out(c.out_name));
        ASSERT_EQ(open(args), 0) << log_.text(AV_LOG_ERROR);
        EXPECT_EQ(stream_map(), c.want);
        // Fetched anew in each round, because open first frees the records of the round before and
        // a pointer kept across it would dangle.
        const OutputFile* f = of();
        // A mapped attachment is scheduled like the other streams, so in these cases the counts
        // agree and both directions of the index table are the identity. Only a stream made by
        // -attach breaks this, as the Attachments test shows. The assertion also keeps the loop
        // within the existing streams.
        ASSERT_EQ(f->nb_sch_stream_idx, f->nb_streams);
        for (int i = 0; i < f->nb_sch_stream_idx; i++) {
            EXPECT_EQ(f->sch_stream_idx[i], i);
            EXPECT_EQ(ost(i)->mux_sched_index, i);
        }
    }
}

// Options belong to the output they precede. The -map 0:a applies to a.mka alone, so b.mkv falls
// back to the automatic choice and gets both streams, and -c copy has to be given a second time.
TEST_F(MuxInit, SecondOutputSelectsIndependently) {
    const std::string av = fixture("h264_aac.mp4");
    ASSERT_EQ(open({"-i", av, "-c", "copy", "-map", "0:a", out("a.mka"), "-c", "copy", out("b.mkv")}), 0);
    EXPECT_EQ(stream_map(0), std::vector<std::string>{"aost#0:0/copy <- 0:1"});
    EXPECT_EQ(stream_map(1), (std::vector<std::string>{"vost#1:0/copy <- 0:0", "aost#1:1/copy <- 0:1"}));
    // The log name carries the index of the output and the muxer's name, which is "matroska" and
    // not the extension "mkv".
    EXPECT_STREQ(of(1)->log_name, "out#1/matroska");
    EXPECT_EQ(of(1)->sched_index, 1);
}

// --------------------------------------------------------------- timing

TEST_F(MuxInit, RecordingTimeAndStart) {
    const std::string av = fixture("h264_aac.mp4");
    const struct {
        std::vector<std::string> opts;
        int want_ret;
        // In microseconds; INT64_MAX stands for no limit. With -ss and -to the limit is the
        // difference: 20 s - 5 s = 15 s, hence 15000000.
        int64_t duration;
        // In microseconds as well, and AV_NOPTS_VALUE when -ss was not given, which differs from
        // an explicit start at 0.
        int64_t start;
        const char* message;  // at the level below, or null
        int level;
    } cases[] = {
        {{}, 0, INT64_MAX, AV_NOPTS_VALUE, nullptr, 0},
        {{"-t", "10", "-to", "20"}, 0, 10000000, AV_NOPTS_VALUE, "-t and -to cannot be used together; using -t.\n",
         AV_LOG_WARNING},
        {{"-ss", "5", "-to", "20"}, 0, 15000000, 5000000, nullptr, 0},
        {{"-to", "7"}, 0, 7000000, AV_NOPTS_VALUE, nullptr, 0},
        {{"-ss", "30", "-to", "20"}, AVERROR(EINVAL), 0, 0, "-to value smaller than -ss; aborting.\n", AV_LOG_ERROR},
        {{"-ss", "20", "-to", "20"}, AVERROR(EINVAL), 0, 0, "-to value smaller than -ss; aborting.\n", AV_LOG_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.opts));
        // The two failing rows expect the same message, so without clearing, the text logged for
        // the first would also satisfy the second.
        log_.clear();
        std::vector<std::string> args = {"-i", av, "-c", "copy"};
        args.insert(args.end(), c.opts.begin(), c.opts.end());
        args.push_back(out("t.mkv"));
        ASSERT_EQ(open(args), c.want_ret);
        if (c.message) {
            EXPECT_TRUE(log_.has(c.level, c.message)) << log_.text(AV_LOG_WARNING);
        }
        // A failed open leaves no finished output to look at; duration and start in the failing
        // rows are only fillers.
        if (c.want_ret < 0)
            continue;
        EXPECT_EQ(of()->duration_limit, c.duration);
        EXPECT_EQ(of()->start_time, c.start);
        // The limit is also handed to the format context as its duration, but only a real one; the
        // INT64_MAX of an unlimited output is left out of the comparison.
        if (c.duration != INT64_MAX) {
            EXPECT_EQ(of()->format_context->duration, c.duration);
        }
    }
}

// Only -copypriorss 0 sets a copy start; with -ss it is the output start.
TEST_F(MuxInit, CopyStartAndLimits) {
    const std::string av = fixture("h264_aac.mp4");
    // The :a and :v specifiers split the options between the streams: stream 0 is the video and
    // gets only the frame limit, stream 1 is the audio and gets only the copy start. The checks
    // below look at both streams, so an option that leaked to the other one would show.
    ASSERT_EQ(open({"-i", av, "-c", "copy", "-ss", "0.5", "-copypriorss:a", "0", "-fs", "4096", "-frames:v", "7",
                    out("c.mkv")}),
              0);
    EXPECT_EQ(ost(0)->copy_start_us, AV_NOPTS_VALUE);
    // -1 means the option was not given for this stream, as distinct from the explicit 0 of the
    // audio stream below.
    EXPECT_EQ(ost(0)->copy_prior_start, -1);
    // The 0.5 s of -ss in microseconds.
    EXPECT_EQ(ost(1)->copy_start_us, 500000);
    EXPECT_EQ(ost(1)->copy_prior_start, 0);
    EXPECT_EQ(of()->size_limit, 4096);
    EXPECT_EQ(ost(0)->max_frames, 7);
    EXPECT_EQ(ost(1)->max_frames, INT64_MAX);
    EXPECT_GT(ost(0)->stream_duration, 0);
    // stream_duration can only be read together with its own time base, which for a copied stream
    // is that of the input stream. av_cmp_q returns 0 for equal values, even if the fractions are
    // written differently.
    EXPECT_EQ(av_cmp_q(ost(0)->stream_duration_tb, ost(0)->input_stream->stream->time_base), 0);
}

// --------------------------------------------------------------- sync queues

TEST_F(MuxInit, MuxingSyncQueueDecisions) {
    const std::string av = fixture("h264_aac.mp4");
    const std::string multi = fixture("multi.mkv");
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::vector<int> sync_index;  // per output stream; empty: no queue
    } cases[] = {
        {"nothing asks for one", {"-i", av}, {}},
        {"-shortest with two streams", {"-i", av, "-shortest"}, {0, 1}},
        {"-shortest with one stream", {"-i", av, "-map", "0:v", "-shortest"}, {}},
        {"a frame limit alone", {"-i", av, "-map", "0:v", "-frames:v", "3"}, {0}},
        {"a frame limit on one of two", {"-i", av, "-frames:a", "3"}, {0, 1}},
        // Attachments are not interleaved: one stream plus one attachment is
        // not enough for -shortest.
        {"attachment does not count", {"-i", multi, "-map", "0:v", "-map", "0:t", "-shortest"}, {}},
        {"attachment stays out", {"-i", multi, "-map", "0:v", "-map", "0:t", "-map", "0:s", "-shortest"}, {0, -1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        // Copying is forced for every case, so no encoder takes part and the muxing queue alone
        // has to do the work of -shortest and -frames.
        args.insert(args.end(), {"-c", "copy", out("s.mkv")});
        ASSERT_EQ(open(args), 0) << log_.text(AV_LOG_ERROR);
        const OutputFile* f = of();
        // Without a queue, the packet that goes with it must be absent too, and each stream must
        // carry -1, the mark for not being in a queue.
        if (c.sync_index.empty()) {
            EXPECT_EQ(f->mux_sync_queue, nullptr);
            EXPECT_EQ(f->mux_sync_packet, nullptr);
            for (int i = 0; i < f->nb_streams; i++)
                EXPECT_EQ(ost(i)->mux_sync_index, -1);
            continue;
        }
        // Asserted rather than expected, since the queue is dereferenced two lines further down.
        ASSERT_NE(f->mux_sync_queue, nullptr);
        EXPECT_NE(f->mux_sync_packet, nullptr);
        EXPECT_EQ(f->mux_sync_queue->type(), SYNC_QUEUE_PACKETS);
        // Guards the loop below, which indexes the expected list by output stream. The values are
        // positions within the queue, not stream indexes: with video, attachment and subtitle the
        // list is {0, -1, 1}, so the subtitle is output stream 2 but queue stream 1.
        ASSERT_EQ(f->nb_streams, static_cast<int>(c.sync_index.size()));
        for (int i = 0; i < f->nb_streams; i++)
            EXPECT_EQ(ost(i)->mux_sync_index, c.sync_index[i]) << i;
    }
}

// Encoded audio and video streams are kept together by the encoders' sync
// queue; the muxing queue is only for streams that bypass it.
TEST_F(MuxInit, SyncQueuesWithEncoders) {
    const std::string multi = fixture("multi.mkv");
    // Both mapped streams are encoded here. The list is kept without an output name so that the
    // second half can add a copied stream to the same options.
    const std::vector<std::string> encode = {"-i", multi, "-map", "0:v", "-map", "0:a:0", "-c:v", "mpeg4",
                                             "-c:a", "pcm_s16le", "-shortest"};
    std::vector<std::string> args = encode;
    args.push_back(out("e.mkv"));
    ASSERT_EQ(open(args), 0) << log_.text(AV_LOG_ERROR);
    EXPECT_STREQ(ost(0)->log_name, "vost#0:0/mpeg4");
    EXPECT_NE(ost(0)->enc_ctx, nullptr);
    EXPECT_GE(ost(1)->enc_sched_index, 0);
    // -shortest with two streams would create a muxing queue if they were copied, as in the test
    // above; with both of them encoded it must not.
    EXPECT_EQ(of()->mux_sync_queue, nullptr);

    args = encode;
    // The copied subtitle never passes an encoder, so the encoders' queue cannot hold it back. The
    // muxing queue then takes in all three streams, the two encoded ones included, because the
    // subtitle has to be matched against them.
    args.insert(args.end(), {"-map", "0:s", "-c:s", "copy", out("e.mkv")});
    ASSERT_EQ(open(args), 0) << log_.text(AV_LOG_ERROR);
    ASSERT_NE(of()->mux_sync_queue, nullptr);
    EXPECT_EQ(of()->mux_sync_queue->nb_streams(), 3u);
    EXPECT_EQ(ost(2)->mux_sync_index, 2);
}

// ------------------------------------------------------ per-stream options

TEST_F(MuxInit, CommonStreamOptions) {
    const std::string av = fixture("h264_aac.mp4");
    // Options with a stream specifier are checked on the stream they name and, for -bsf and
    // -copyinkf, also on the other one, which must keep its default.
    ASSERT_EQ(open({"-i", av, "-c", "copy", "-streamid", "0:0x10", "-tag:v", "avc1", "-time_base:a", "1/1000",
                    "-bsf:v", "null", "-copyinkf:a", "-bitexact", out("o.mkv")}),
              0);
    // The option reads "output stream index:id", and the id may be hexadecimal: 0:0x10 gives
    // stream 0 the id 16.
    EXPECT_EQ(ost(0)->stream->id, 16);
    EXPECT_EQ(ost(0)->initial_codec_params->codec_tag, MKTAG('a', 'v', 'c', '1'));
    EXPECT_NE(ost(0)->bsf_ctx, nullptr);
    EXPECT_EQ(ost(1)->bsf_ctx, nullptr);
    EXPECT_EQ(ost(1)->copy_initial_nonkeyframes, 1);
    EXPECT_EQ(ost(0)->copy_initial_nonkeyframes, 0);
    EXPECT_EQ(av_cmp_q(ost(1)->stream->time_base, AVRational{1, 1000}), 0);
    // -bitexact reaches three places: the output record, the flags of the format context and the
    // single streams.
    EXPECT_EQ(of()->bitexact, 1);
    EXPECT_TRUE(of()->format_context->flags & AVFMT_FLAG_BITEXACT);
    EXPECT_EQ(ost(1)->bitexact, 1);

    // The same tag written as a number.
    ASSERT_EQ(open({"-i", av, "-c", "copy", "-tag:v", "0x31637661", out("o.mkv")}), 0);
    // MKTAG puts the first character into the lowest byte, so the number reads backwards: 0x61
    // 'a', 0x76 'v', 0x63 'c', 0x31 '1'.
    EXPECT_EQ(ost(0)->initial_codec_params->codec_tag, MKTAG('a', 'v', 'c', '1'));
    // Bit-exact through the format flags.
    ASSERT_EQ(open({"-i", av, "-c", "copy", "-fflags", "+bitexact", out("o.mkv")}), 0);
    EXPECT_EQ(of()->bitexact, 1);
    // Here the two ways differ: after opening with -fflags the output record says bit-exact, but
    // the flag is not set in the format context, as it is with -bitexact.
    EXPECT_FALSE(of()->format_context->flags & AVFMT_FLAG_BITEXACT);
}

// A copied stream takes the input's parameters, frame rate and time base;
// the container tag of another format does not follow it.
TEST_F(MuxInit, StreamCopyParameters) {
    const std::string av = fixture("h264_aac.mp4");
    ASSERT_EQ(open({"-i", av, "-c", "copy", out("p.mkv")}), 0);
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        const OutputStream* s = ost(i);
        const AVStream* in = s->input_stream->stream;
        EXPECT_EQ(s->initial_codec_params->codec_id, in->codecpar->codec_id);
        // initial_codec_params holds what opening collected for the stream, while codecpar belongs
        // to the muxer's own stream. Both must name the input's codec once open returns.
        EXPECT_EQ(s->stream->codecpar->codec_id, in->codecpar->codec_id) << "readied";
        // Numerator and denominator are compared one by one, because a stream without a frame rate
        // has 0/0, and av_cmp_q does not return 0 for two such values.
        EXPECT_EQ(s->stream->avg_frame_rate.num, in->avg_frame_rate.num);
        EXPECT_EQ(s->stream->avg_frame_rate.den, in->avg_frame_rate.den);
        EXPECT_EQ(av_cmp_q(s->stream->time_base, in->time_base), 0);
        EXPECT_EQ(s->enc_ctx, nullptr);
        EXPECT_NE(s->packet, nullptr);
    }
    // A tag the output format knows for the codec stays, one it would read
    // as another codec goes.
    EXPECT_EQ(ost(0)->initial_codec_params->codec_tag, MKTAG('a', 'v', 'c', '1'));
    // Both tags come from the MP4 input. The codec id of the audio stream is still the input's, as
    // the loop has checked, so dropping the tag loses only the container's own label.
    EXPECT_EQ(ost(1)->initial_codec_params->codec_tag, 0u) << "mp4a is no Matroska audio tag";
    EXPECT_EQ(ost(0)->initial_codec_params->width, 64);
    EXPECT_EQ(av_cmp_q(ost(0)->stream->r_frame_rate, ost(0)->input_stream->stream->r_frame_rate), 0);

    // -r sets frame rate and, for a stream without time base, its inverse.
    ASSERT_EQ(open({"-i", av, "-map", "0:v", "-c", "copy", "-r", "50", out("p.mkv")}), 0);
    // The values are compared with av_cmp_q, so an equal rate in another notation, such as 100/2,
    // would pass too.
    EXPECT_EQ(av_cmp_q(ost(0)->stream->avg_frame_rate, AVRational{50, 1}), 0);
    EXPECT_EQ(av_cmp_q(ost(0)->stream->time_base, AVRational{1, 50}), 0);
    // -aspect overrides the sample aspect ratio with a warning.
    ASSERT_EQ(open({"-i", av, "-map", "0:v", "-c", "copy", "-aspect", "16:9", out("p.mkv")}), 0);
    EXPECT_TRUE(log_.has(AV_LOG_WARNING, "Overriding aspect ratio with stream copy may produce invalid files\n"));
    // 16:9 on 64x48: 16/9 * 48/64 = 4/3.
    EXPECT_EQ(av_cmp_q(ost(0)->stream->sample_aspect_ratio, AVRational{4, 3}), 0);
}

// cover.m4a is mapped whole, so output stream 0 is the audio and stream 1 the picture.
TEST_F(MuxInit, DispositionsFollowTheInput) {
    const std::string cover = fixture("cover.m4a");
    ASSERT_EQ(open({"-i", cover, "-map", "0", "-c", "copy", out("d.mkv")}), 0);
    ASSERT_EQ(of()->nb_streams, 2);
    // The mask looks at one flag only, so further flags on the picture stream would not fail the
    // test.
    EXPECT_EQ(ost(1)->stream->disposition & AV_DISPOSITION_ATTACHED_PIC, AV_DISPOSITION_ATTACHED_PIC);
    // A given disposition replaces the automatic choice.
    ASSERT_EQ(open({"-i", cover, "-map", "0", "-c", "copy", "-disposition:a", "forced", out("d.mkv")}), 0);
    // Compared without a mask: "forced" must be the only flag left, with no default flag added to
    // it.
    EXPECT_EQ(ost(0)->stream->disposition, AV_DISPOSITION_FORCED);
    // A bad disposition fails the file.
    EXPECT_LT(open({"-i", cover, "-c", "copy", "-disposition:a", "nosuchflag", out("d.mkv")}), 0);
    EXPECT_TRUE(log_.has(AV_LOG_FATAL, "Error setting output stream dispositions\n"));
}

// Copied streams keep their metadata; -metadata entries come on top, in
// order, and an empty value removes a key.
TEST_F(MuxInit, StreamMetadata) {
    const std::string multi = fixture("multi.mkv");
    // s:a:1 names the second audio stream only, s:a both of them, and a plain -metadata the file.
    // So the language changes on one stream, while the empty title is removed from both.
    ASSERT_EQ(open({"-i", multi, "-map", "0:a", "-c", "copy", "-metadata:s:a:1", "language=fra", "-metadata:s:a",
                    "title=", "-metadata", "comment=x", "-metadata", "comment=y", out("m.mkv")}),
              0)
        << log_.text(AV_LOG_ERROR);
    auto tag = [](const AVDictionary* d, const char* key) {
        const AVDictionaryEntry* e = av_dict_get(d, key, nullptr, 0);
        return std::string(e ? e->value : "<none>");
    };
    EXPECT_EQ(tag(ost(0)->stream->metadata, "language"), "eng");
    EXPECT_EQ(tag(ost(1)->stream->metadata, "language"), "fra");
    EXPECT_EQ(tag(ost(0)->stream->metadata, "title"), "<none>");
    EXPECT_EQ(tag(ost(1)->stream->metadata, "title"), "<none>");
    // Both comments go to the same key, and the later one replaces the earlier.
    EXPECT_EQ(tag(of()->format_context->metadata, "comment"), "y");
    EXPECT_EQ(tag(of()->format_context->metadata, "title"), "Multi") << "the input's global metadata";

    // The log is not cleared between the three failing calls; this works because each expects a
    // different message. Index 5 is out of range since multi.mkv has three chapters.
    EXPECT_EQ(open({"-i", multi, "-c", "copy", "-metadata", "novalue", out("m.mkv")}), AVERROR(EINVAL));
    EXPECT_TRUE(log_.has(AV_LOG_FATAL, "No '=' character in metadata string novalue.\n"));
    EXPECT_EQ(open({"-i", multi, "-c", "copy", "-metadata:c:5", "title=x", out("m.mkv")}), AVERROR(EINVAL));
    EXPECT_TRUE(log_.has(AV_LOG_FATAL, "Invalid chapter index 5 in metadata specifier.\n"));
    EXPECT_EQ(open({"-i", multi, "-c", "copy", "-metadata:x", "title=x", out("m.mkv")}), AVERROR(EINVAL));
    EXPECT_TRUE(log_.has(AV_LOG_FATAL, "Invalid metadata type x.\n"));
}

// Chapters come from the first input that has any, shifted by -ss and cut
// at the recording time; -map_chapters -1 drops them.
TEST_F(MuxInit, Chapters) {
    const std::string multi = fixture("multi.mkv");
    const std::string av = fixture("h264_aac.mp4");
    // Describes each chapter of the current output as "title start-end" in milliseconds, whatever
    // time base the chapter uses. It reads the format context of the first output, so it may only
    // be called after a successful open.
    auto chapters = [this]() {
        std::vector<std::string> v;
        const AVFormatContext* oc = of()->format_context;
        for (unsigned i = 0; i < oc->nb_chapters; i++) {
            const AVChapter* c = oc->chapters[i];
            const AVDictionaryEntry* t = av_dict_get(c->metadata, "title", nullptr, 0);
            v.push_back(std::string(t ? t->value : "") + " " +
                        std::to_string(av_rescale_q(c->start, c->time_base, AVRational{1, 1000})) + "-" +
                        std::to_string(av_rescale_q(c->end, c->time_base, AVRational{1, 1000})));
        }
        return v;
    };
    // Video is mapped from input 0, which has no chapters, and the chapters still come from input
    // 1: their choice does not depend on the mapped streams.
    ASSERT_EQ(open({"-i", av, "-i", multi, "-map", "0:v", "-c", "copy", out("c.mkv")}), 0);
    // The input starts at -21 ms, so its timestamps and chapters move by 21 ms.
    EXPECT_EQ(chapters(), (std::vector<std::string>{"Opening 21-421", "Middle 421-721", "End 721-1021"}));
    ASSERT_EQ(open({"-i", multi, "-map", "0:v", "-c", "copy", "-ss", "0.5", "-t", "0.1", out("c.mkv")}), 0);
    // From 479 ms of the input's chapter time for 100 ms: "Opening" ends
    // before, "End" starts after.
    EXPECT_EQ(chapters(), std::vector<std::string>{"Middle 0-100"});
    ASSERT_EQ(open({"-i", multi, "-map", "0:v", "-c", "copy", "-map_chapters", "-1", out("c.mkv")}), 0);
    EXPECT_TRUE(chapters().empty());
    // The only input has index 0, so 5 is refused, unlike -1, which is a valid way to ask for no
    // chapters.
    EXPECT_EQ(open({"-i", multi, "-map", "0:v", "-c", "copy", "-map_chapters", "5", out("c.mkv")}), AVERROR(EINVAL));
    EXPECT_TRUE(log_.has(AV_LOG_FATAL, "Invalid input file index 5 in chapter mapping.\n"));
}

// ---------------------------------------------------------------- attachments

TEST_F(MuxInit, Attachments) {
    const std::string av = fixture("h264_aac.mp4");
    // The file lies in a subfolder so that its path and its bare name differ; the stored name must
    // be "notes.txt" without the folders.
    fs::create_directories(dir_ / "sub");
    const std::string path = (dir_ / "sub" / "notes.txt").string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before open reads it.
    std::ofstream(path, std::ios::binary) << "attached\n";
    ASSERT_EQ(open({"-i", av, "-map", "0:v", "-c", "copy", "-attach", path, "-metadata:s:t", "mimetype=text/plain",
                    out("a.mkv")}),
              0);
    ASSERT_EQ(of()->nb_streams, 2);
    const OutputStream* t = ost(1);
    EXPECT_STREQ(t->log_name, "aost#0:1/copy");  // "attachment" starts with a
    // An attachment made by -attach has its content at once and gets no packets, so the scheduler
    // does not know it: its index is -1, and only one of the two output streams is counted as
    // scheduled.
    EXPECT_EQ(t->mux_sched_index, -1);
    EXPECT_EQ(of()->nb_sch_stream_idx, 1);
    EXPECT_STREQ(t->attachment_filename, "notes.txt");
    const AVDictionaryEntry* e = av_dict_get(t->stream->metadata, "filename", nullptr, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->value, "notes.txt");
    e = av_dict_get(t->stream->metadata, "mimetype", nullptr, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->value, "text/plain");
    // The whole file is held as the stream's extradata: the 8 letters of "attached" and the
    // newline make 9 bytes.
    ASSERT_EQ(t->stream->codecpar->extradata_size, 9);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(t->stream->codecpar->extradata), 9), "attached\n");
    EXPECT_TRUE(log_.has(AV_LOG_VERBOSE, "Creating attachment stream from file " + path + "\n"));
}

// --------------------------------------------------------------- failures

TEST_F(MuxInit, FailuresAndTheirMessages) {
    const std::string av = fixture("h264_aac.mp4");
    const std::string multi = fixture("multi.mkv");
    const std::string empty = out("empty.bin");
    // Opening the stream for writing is what creates the file; nothing is put into it, so its size
    // is 0. The path in "missing" is only a name and no file is made for it, which separates the
    // two attachment errors.
    std::ofstream(empty, std::ios::binary).flush();
    const std::string missing = out("missing.bin");
    const struct {
        const char* name;
        std::vector<std::string> args;  // output o.mkv appended unless "!" ends it
        int want;
        std::string message;
        int level;
    } cases[] = {
        {"no stream left", {"-i", multi, "-vn", "-an", "-sn", "-dn", "-c", "copy"}, AVERROR(EINVAL),
         "Output file does not contain any stream\n", AV_LOG_ERROR},
        {"bad stream id", {"-i", av, "-c", "copy", "-streamid", "0:abc"}, AVERROR(EINVAL), "Invalid stream id: abc\n",
         AV_LOG_FATAL},
        {"empty stream id", {"-i", av, "-c", "copy", "-streamid", "1:"}, AVERROR(EINVAL), "Invalid stream id: \n",
         AV_LOG_FATAL},
        {"encoder for attachments",
         {"-i", av, "-map", "0:v", "-c:v", "copy", "-attach", av, "-c:t", "mpeg4"},
         AVERROR(ENOSYS),
         "Encoder 'mpeg4' specified, but only '-codec copy' supported for attachment streams\n",
         AV_LOG_FATAL},
        {"unknown encoder", {"-i", av, "-c:v", "nosuchcodec"}, AVERROR_ENCODER_NOT_FOUND, "Error selecting an encoder\n",
         AV_LOG_FATAL},
        {"filter with copy", {"-i", av, "-c", "copy", "-vf", "scale=32:24"}, AVERROR(ENOSYS),
         "Filtergraph 'scale=32:24' was specified, but codec copy was selected. Filtering and streamcopy cannot be "
         "used together.\n",
         AV_LOG_ERROR},
        {"bad time base", {"-i", av, "-c", "copy", "-time_base:v", "0/1"}, AVERROR(EINVAL), "Invalid time base: 0/1\n",
         AV_LOG_FATAL},
        {"bad bsf", {"-i", av, "-c", "copy", "-bsf:v", "nosuchbsf"}, AVERROR_BSF_NOT_FOUND,
         "Error parsing bitstream filter sequence 'nosuchbsf': Bitstream filter not found\n", AV_LOG_ERROR},
        {"bad frame rate", {"-i", av, "-c", "copy", "-r:v", "fast"}, AVERROR(EINVAL), "Invalid framerate value: fast\n",
         AV_LOG_FATAL},
        {"rate and max rate", {"-i", av, "-c", "copy", "-r:v", "25", "-fpsmax:v", "30"}, AVERROR(EINVAL),
         "Only one of -fpsmax and -r can be set for a stream.\n", AV_LOG_ERROR},
        {"bad aspect", {"-i", av, "-c", "copy", "-aspect", "0:1"}, AVERROR(EINVAL), "Invalid aspect ratio: 0:1\n",
         AV_LOG_FATAL},
        {"unknown label", {"-i", av, "-map", "[out]"}, AVERROR(EINVAL),
         "Output with label 'out' does not exist in any defined filter graph, or was already used elsewhere.\n",
         AV_LOG_FATAL},
        {"view on audio", {"-i", av, "-c", "copy", "-map", "0:a:view:1"}, AVERROR(EINVAL),
         "View specifier given for mapping a audio input stream\n", AV_LOG_ERROR},
        {"empty attachment", {"-i", av, "-c", "copy", "-attach", empty}, AVERROR_INVALIDDATA,
         "Could not get size of the attachment " + empty + ".\n", AV_LOG_FATAL},
        {"missing attachment", {"-i", av, "-c", "copy", "-attach", missing}, AVERROR(ENOENT),
         "Could not open attachment file " + missing + ".\n", AV_LOG_FATAL},
        {"unknown muxer", {"-i", av, "-c", "copy", "-f", "nosuchformat"}, AVERROR(EINVAL),
         "Error initializing the muxer for " + out("o.mkv") + ": Invalid argument\n", AV_LOG_FATAL},
    };
    // Code and message are both checked, since many rows share AVERROR(EINVAL) and only the text
    // shows that the intended check refused the command line. The expectations do not abort, so
    // one wrong row does not hide the rest.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Keeps a message of an earlier row from being taken for one of this row.
        log_.clear();
        std::vector<std::string> args = c.args;
        args.push_back(out("o.mkv"));
        EXPECT_EQ(open(args), c.want);
        EXPECT_TRUE(log_.has(c.level, c.message)) << log_.text(AV_LOG_VERBOSE);
    }
}

// A format that needs a number pattern refuses a name without one.
TEST_F(MuxInit, NumberPatternRequired) {
    const AVOutputFormat* fmt = nullptr;
    void* it = nullptr;
    // The iterator keeps its position in "it" and returns null after the last muxer, so fmt is
    // null after the loop exactly when no format has the flag.
    while ((fmt = av_muxer_iterate(&it)))
        if (fmt->flags & AVFMT_NEEDNUMBER)
            break;
    // Which muxers exist depends on how the library was built, so a missing one skips the test
    // instead of failing it.
    if (!fmt)
        GTEST_SKIP() << "no muxer needs a number pattern";
    const std::string av = fixture("h264_aac.mp4");
    const std::string name = out("frame.bin");
    // The format is forced with -f, as the name "frame.bin" is chosen for having no pattern and
    // not for its extension.
    EXPECT_EQ(open({"-i", av, "-map", "0:v", "-c", "copy", "-f", fmt->name, name}), AVERROR(EINVAL));
    EXPECT_TRUE(log_.has(AV_LOG_FATAL, "Output filename '" + name +
                                           "' does not contain a numeric pattern like '%d', which is required by "
                                           "output format '" + fmt->name + "'.\n"));
}

// "-" has no extension to derive a format from, so -f names the muxer. The output is only opened,
// so the test writes no media data to standard output.
TEST_F(MuxInit, StandardOutputIsAPipe) {
    const std::string av = fixture("h264_aac.mp4");
    ASSERT_EQ(open({"-i", av, "-c", "copy", "-f", "matroska", "-"}), 0);
    EXPECT_STREQ(of()->url, "pipe:");
}

TEST_F(MuxInit, UnspecificFramesWarnOncePerNonVideoStream) {
    const std::string av = fixture("h264_aac.mp4");
    // Without a stream specifier -frames applies to both streams, and of the two values given the
    // last one counts.
    ASSERT_EQ(open({"-i", av, "-c", "copy", "-frames", "5", "-frames", "6", out("f.mkv")}), 0);
    // An exact count: the two -frames options and two streams give a single warning, for the audio
    // stream. The limit is applied to that stream all the same.
    EXPECT_EQ(log_.count("Applying unspecific -frames to non video streams, maybe you meant -vframes ?\n"), 1u);
    EXPECT_EQ(ost(0)->max_frames, 6);
    EXPECT_EQ(ost(1)->max_frames, 6);
}

}  // namespace
