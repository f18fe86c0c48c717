// Opening the probed input in process: decoder set-up from the library
// option dictionaries, the single-thread rule of -show_log, streams
// without decoders, the printed name and failures that leave nothing open.
#include <gtest/gtest.h>

#include "support/fixtures.h"
#include "zvtools/cmdline/cmdutils.h"
#include "zvtools/vesklar/vesklar_input.h"

namespace {

using namespace zv;

// The option dictionaries are global to the process. Clearing them on entry keeps out what an
// earlier test left, and clearing them in the destructor also works when an ASSERT returns early.
struct DictionaryReset {
    DictionaryReset() { free_library_dictionaries(); }
    ~DictionaryReset() { free_library_dictionaries(); }
};

// Silences the library's log for the scope. The old level is read in the initialiser list, before
// the body changes it, and is put back on destruction.
struct QuietLog {
    QuietLog() : saved(av_log_get_level()) { av_log_set_level(AV_LOG_QUIET); }
    ~QuietLog() { av_log_set_level(saved); }
    int saved;
};

TEST(VesklarOptInput, DecodersCopyOpaqueAndKeepUserFlags) {
    DictionaryReset reset;
    QuietLog quiet;
    // The leading plus adds the flag to those already set instead of replacing them, so the test
    // can see both flags side by side.
    av_dict_set(&codec_options, "flags", "+low_delay", 0);
    ProbedInput input;
    ASSERT_EQ(open_probed_input(&input, zvtest::fixture("h264_aac.mp4").c_str(), {}), 0);
    ASSERT_EQ(input.nb_streams(), 2);
    for (const ProbedStream& ps : input.streams) {
        ASSERT_TRUE(ps.decoder_context);
        EXPECT_TRUE(ps.decoder_context->flags & AV_CODEC_FLAG_COPY_OPAQUE);
        EXPECT_TRUE(ps.decoder_context->flags & AV_CODEC_FLAG_LOW_DELAY);
        EXPECT_EQ(ps.decoder_context->pkt_timebase.den, ps.stream->time_base.den);
    }

    ProbedInput plain;
    // Drops the user's flags before the second open, which shows that copy-opaque is set without
    // them too.
    free_library_dictionaries();
    ASSERT_EQ(open_probed_input(&plain, zvtest::fixture("h264_aac.mp4").c_str(), {}), 0);
    for (const ProbedStream& ps : plain.streams) {
        EXPECT_TRUE(ps.decoder_context->flags & AV_CODEC_FLAG_COPY_OPAQUE);
    }
}

// With -show_log the decoders opened after the first run single-threaded;
// the first keeps what it was given (here a user setting of 3 threads).
TEST(VesklarOptInput, ShowLogMakesLaterDecodersSingleThreaded) {
    DictionaryReset reset;
    QuietLog quiet;
    InputOpenSettings settings;
    settings.show_log = AV_LOG_INFO;
    av_dict_set(&codec_options, "threads", "3", 0);
    ProbedInput input;
    ASSERT_EQ(open_probed_input(&input, zvtest::fixture("multi.mkv").c_str(), settings), 0);
    // The open rewrites the global dictionary itself, so the user's 3 has become 1 by now and
    // would apply to further opens until the dictionary is cleared.
    const AVDictionaryEntry* t = av_dict_get(codec_options, "threads", nullptr, 0);
    ASSERT_TRUE(t);
    EXPECT_STREQ(t->value, "1");
    ASSERT_GE(input.nb_streams(), 3);
    EXPECT_EQ(input.streams[1].decoder_context->thread_count, 1);
    EXPECT_EQ(input.streams[2].decoder_context->thread_count, 1);
    // The first decoder was opened while the entry still said 3.
    EXPECT_EQ(input.streams[0].decoder_context->thread_count, 3);
}

TEST(VesklarOptInput, StreamsWithoutDecoderAndPrintedName) {
    DictionaryReset reset;
    QuietLog quiet;
    InputOpenSettings settings;
    settings.print_filename = "shown.mkv";
    ProbedInput input;
    ASSERT_EQ(open_probed_input(&input, zvtest::fixture("multi.mkv").c_str(), settings), 0);
    EXPECT_STREQ(input.format_context->url, "shown.mkv");
    ASSERT_EQ(input.nb_streams(), 5);
    EXPECT_FALSE(input.streams[4].decoder_context);  // the attachment
    // A stream without a decoder keeps its slot, so indexes into input.streams match those of the
    // format context.
    EXPECT_EQ(input.streams[4].stream, input.format_context->streams[4]);
    // The option added for transport streams does not outlive the open.
    EXPECT_FALSE(av_dict_get(format_options, "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE));
}

TEST(VesklarOptInput, FailuresLeaveNothingOpen) {
    DictionaryReset reset;
    QuietLog quiet;
    ProbedInput missing;
    EXPECT_EQ(open_probed_input(&missing, "/nonexistent/file.mkv", {}), AVERROR(ENOENT));
    EXPECT_FALSE(missing.format_context);
    EXPECT_TRUE(missing.streams.empty());

    // This file exists, so the error arises from the decoder option, after the container was
    // opened. The format context and any stream entries made by then must be undone.
    av_dict_set(&codec_options, "threads", "bogus", 0);
    ProbedInput bad_decoder;
    EXPECT_LT(open_probed_input(&bad_decoder, zvtest::fixture("tags.wav").c_str(), {}), 0);
    EXPECT_FALSE(bad_decoder.format_context);
    EXPECT_TRUE(bad_decoder.streams.empty());
}

TEST(VesklarOptInput, SelectStreamsDiscardsTheRest) {
    DictionaryReset reset;
    QuietLog quiet;
    ProbedInput input;
    ASSERT_EQ(open_probed_input(&input, zvtest::fixture("multi.mkv").c_str(), {}), 0);
    StreamBookkeeping book;
    ASSERT_EQ(select_streams(&input, &book, "a"), 0);
    // Streams 1 and 2 are the audio streams of the five; the bookkeeping has one entry for each
    // stream.
    EXPECT_EQ(book.stream_selected, (std::vector<int>{0, 1, 1, 0, 0}));
    EXPECT_EQ(input.streams[0].stream->discard, AVDISCARD_ALL);
    EXPECT_NE(input.streams[1].stream->discard, AVDISCARD_ALL);
    // Growing from five to seven appends zeroed entries, so a stream added this way counts as not
    // selected and has no packets read.
    book.grow(7);
    EXPECT_EQ(book.size(), 7);
    EXPECT_EQ(book.stream_selected[6], 0);
    EXPECT_EQ(book.packets_read[6], 0u);

    // Without a specifier every stream is selected. The vector is back to five entries, so
    // selecting again rebuilds the bookkeeping rather than adding to the grown one.
    ASSERT_EQ(select_streams(&input, &book, nullptr), 0);
    EXPECT_EQ(book.stream_selected, (std::vector<int>(5, 1)));
    EXPECT_LT(select_streams(&input, &book, "k:k:k"), 0);
}

}  // namespace
