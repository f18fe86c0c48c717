// The "Stream mapping:" block and the stream iterators over hand-built
// input and output files.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/mem.h>
}

#include "support/log_capture.h"
#include "zvtools/zorvan/common/zorvan_input.h"
#include "zvtools/zorvan/common/zorvan_output.h"
#include "zvtools/zorvan/common/zorvan_state.h"
#include "zvtools/zorvan/main/zorvan_main.h"

namespace {

using namespace zv;

// Input and output files with the given stream counts, installed as the
// process-wide arrays while the fixture lives.
class Files {
public:
    // Each number is the stream count of one file, so {2, 0, 1} builds three files with the middle
    // one empty. Indexes are set by hand to match the positions, because the tests identify
    // streams by them.
    Files(std::vector<int> inputs, std::vector<int> outputs) {
        for (size_t i = 0; i < inputs.size(); i++) {
            auto* f = new InputFile{};
            f->index = static_cast<int>(i);
            for (int s = 0; s < inputs[i]; s++) {
                auto* ist = new InputStream{};
                ist->file = f;
                ist->index = s;
                f->streams.push_back(ist);
            }
            f->nb_streams = inputs[i];
            in_.push_back(f);
        }
        for (size_t i = 0; i < outputs.size(); i++) {
            OutputFile* of = output_file_alloc(static_cast<int>(i));
            // The spare zeroed slot gives a file without streams a real array too, holding one
            // null pointer.
            of->streams = static_cast<OutputStream**>(av_calloc(outputs[i] + 1, sizeof(OutputStream*)));
            for (int s = 0; s < outputs[i]; s++)
                of->streams[s] = output_stream_alloc(of, s, AVMEDIA_TYPE_VIDEO);
            of->nb_streams = outputs[i];
            out_.push_back(of);
        }
        // The globals point straight into the vectors' storage, so they are set only after both
        // loops: a later push_back could move the elements and leave them dangling.
        transcoder.input_files = in_.data();
        transcoder.nb_input_files = static_cast<int>(in_.size());
        transcoder.output_files = out_.data();
        transcoder.nb_output_files = static_cast<int>(out_.size());
    }
    ~Files() {
        // The globals are detached first, so they never refer to files that are being freed or to
        // vectors about to go away.
        transcoder.input_files = nullptr;
        transcoder.nb_input_files = 0;
        transcoder.output_files = nullptr;
        transcoder.nb_output_files = 0;
        for (InputFile* f : in_) {
            for (InputStream* ist : f->streams)
                delete ist;
            delete f;
        }
        // Taken by reference because free_output_file() wants the address of the pointer itself.
        for (OutputFile*& of : out_)
            free_output_file(&of);
    }

    // Both indexes are unchecked and must lie within the counts given to the constructor.
    InputStream* ist(int f, int s) { return in_[f]->streams[s]; }
    OutputStream* ost(int f, int s) { return out_[f]->streams[s]; }

private:
    std::vector<InputFile*> in_;
    std::vector<OutputFile*> out_;
};

TEST(StreamIteration, WalksFilesInOrderAndSkipsEmptyOnes) {
    // Empty files sit in the middle of the inputs, and at the start and in the middle of the
    // outputs. So the walk has to skip them both when it starts from nullptr and when it moves on
    // from a file's last stream.
    Files files({2, 0, 1}, {0, 1, 0, 2});
    std::vector<std::pair<int, int>> seen;
    for (InputStream* ist = next_input_stream(nullptr); ist; ist = next_input_stream(ist))
        seen.emplace_back(ist->file->index, ist->index);
    EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{0, 0}, {0, 1}, {2, 0}}));
    seen.clear();
    for (OutputStream* ost = next_output_stream(nullptr); ost; ost = next_output_stream(ost))
        seen.emplace_back(ost->file->index, ost->index);
    EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{1, 0}, {3, 0}, {3, 1}}));
}

TEST(StreamMapping, CopyEncodeAndAttachmentLines) {
    Files files({1, 3}, {4});
    // An input stream without an encoder context is what makes this line a copy.
    files.ost(0, 0)->input_stream = files.ist(1, 2);  // copy

    // Encoded, with a decoder whose name differs from its codec's.
    const AVCodec* dec = avcodec_find_decoder_by_name("mp3float");
    const AVCodec* enc = avcodec_find_encoder_by_name("pcm_s16le");
    // Both lookups return null when the linked libavcodec lacks the codec, so the test stops here
    // before using them.
    ASSERT_TRUE(dec && enc);
    // The decoder mp3float differs in name from its codec mp3, so both are printed. The encoder
    // shares the name pcm_s16le with its codec and is shown as "native".
    files.ist(0, 0)->decoder_codec = dec;
    files.ost(0, 1)->input_stream = files.ist(0, 0);
    files.ost(0, 1)->enc_ctx = avcodec_alloc_context3(enc);

    // Encoded from a stream without a decoder.
    files.ost(0, 2)->input_stream = files.ist(1, 0);
    // With no decoder_codec on stream 1:0, the codec and decoder names both come out as "?".
    files.ost(0, 2)->enc_ctx = avcodec_alloc_context3(enc);

    // An attachment has no input stream, so its line names the file instead. The string is
    // allocated with av_strdup, as a literal could not be freed.
    files.ost(0, 3)->attachment_filename = av_strdup("cover.png");

    zvtest::LogCapture log;
    print_stream_mapping();
    // Numbers read file:stream, with the input on the left, and the lines follow the order of the
    // output streams.
    EXPECT_EQ(log.text(AV_LOG_INFO),
              "Stream mapping:\n"
              "  Stream #1:2 -> #0:0 (copy)\n"
              "  Stream #0:0 -> #0:1 (mp3 (mp3float) -> pcm_s16le (native))\n"
              "  Stream #1:0 -> #0:2 (? (?) -> pcm_s16le (native))\n"
              "  File cover.png -> Stream #0:3\n");
}

}  // namespace
