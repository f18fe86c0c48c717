// The "Stream mapping:" block printed before the run starts: where every
// output stream comes from and how it is made.
#include <cstring>

#include "zvtools/zorvan/common/zorvan_filter_types.h"
#include "zvtools/zorvan/common/zorvan_input.h"
#include "zvtools/zorvan/common/zorvan_output.h"
#include "zvtools/zorvan/common/zorvan_state.h"
#include "zvtools/zorvan/main/zorvan_main.h"

namespace zv {

namespace {

// A coder whose name is its codec's name prints as "native".
struct CoderNames {
    // The question marks survive when there is no coder, or when its codec has no descriptor.
    const char* codec = "?";
    const char* coder = "?";
};

// For codec h264, a decoder also named h264 yields the pair "h264" and "native", while the encoder
// libx264 yields "h264" and "libx264".
CoderNames coder_names(const AVCodec* coder) {
    CoderNames n;
    if (!coder)
        return n;
    n.coder = coder->name;
    if (const AVCodecDescriptor* desc = avcodec_descriptor_get(coder->id))
        n.codec = desc->name;
    if (!strcmp(n.coder, n.codec))
        n.coder = "native";
    return n;
}

// With several complex graphs each graph-fed line says which one.
void print_graph_index(const FilterGraph* fg) {
    if (transcoder.nb_filtergraphs > 1)
        av_log(nullptr, AV_LOG_INFO, " (graph %d)", fg->index);
}

// One stream may feed several filters and gets a line for each. Simple graphs are skipped because
// print_output_stream_line shows those streams as a direct input-to-output line.
void print_graph_inputs(const InputStream* ist) {
    for (const InputFilter* ifilter : ist->filters) {
        if (ifilter->graph->simple_graph)
            continue;
        av_log(nullptr, AV_LOG_INFO, "  Stream #%d:%d (%s) -> %s", ist->file->index, ist->index,
               ist->decoder_codec ? ist->decoder_codec->name : "?", ifilter->name);
        print_graph_index(ifilter->graph);
        av_log(nullptr, AV_LOG_INFO, "\n");
    }
}

// Falls back to "?" when the stream has no encoder context or the context has no codec set.
const char* encoder_name(const OutputStream* ost) {
    return ost->enc_ctx && ost->enc_ctx->codec ? ost->enc_ctx->codec->name : "?";
}

// Tries three origins in order: an attached file, a complex graph, then an input stream. A stream
// with none of them prints nothing.
void print_output_stream_line(const OutputStream* ost) {
    const OutputFile* of = ost->file;
    if (ost->attachment_filename) {
        av_log(nullptr, AV_LOG_INFO, "  File %s -> Stream #%d:%d\n", ost->attachment_filename, of->index, ost->index);
        return;
    }
    // A stream fed by a simple graph fails this test on purpose and goes on to the input stream
    // line, since its source is a single input stream.
    if (ost->filter && ost->filter->owner && !ost->filter->owner->simple_graph) {
        av_log(nullptr, AV_LOG_INFO, "  %s", ost->filter->name);
        print_graph_index(ost->filter->owner);
        av_log(nullptr, AV_LOG_INFO, " -> Stream #%d:%d (%s)\n", of->index, ost->index, encoder_name(ost));
        return;
    }
    const InputStream* ist = ost->input_stream;
    if (!ist)
        return;
    av_log(nullptr, AV_LOG_INFO, "  Stream #%d:%d -> #%d:%d", ist->file->index, ist->index, of->index, ost->index);
    // An encoder context is what tells re-encoding from copying. Copying stream 1 of input 0 to
    // the first output stream prints "Stream #0:1 -> #0:0 (copy)".
    if (ost->enc_ctx) {
        const CoderNames in = coder_names(ist->decoder_codec);
        const CoderNames out = coder_names(ost->enc_ctx->codec);
        av_log(nullptr, AV_LOG_INFO, " (%s (%s) -> %s (%s))", in.codec, in.coder, out.codec, out.coder);
    } else {
        av_log(nullptr, AV_LOG_INFO, " (copy)");
    }
    av_log(nullptr, AV_LOG_INFO, "\n");
}

}  // namespace

// A complex graph shows up in both passes: its inputs are listed first, and its outputs appear
// with the output streams they feed.
void print_stream_mapping() {
    av_log(nullptr, AV_LOG_INFO, "Stream mapping:\n");
    for (const InputStream* ist = next_input_stream(nullptr); ist; ist = next_input_stream(ist))
        print_graph_inputs(ist);
    for (const OutputStream* ost = next_output_stream(nullptr); ost; ost = next_output_stream(ost))
        print_output_stream_line(ost);
}

}  // namespace zv
