// Where output setup meets stages that do not exist yet: encoders and
// filter graphs. Each seam fails cleanly, so a command line that needs
// encoding or filtering stops before anything runs; the stages replace
// these functions when they arrive.
#include "zvtools/zorvan/mux/zorvan_mux_init_internal.h"

namespace zv {

int create_stream_encoder(OutputFile*, OutputStream* ost, const AVCodec* codec) {
    av_log(ost, AV_LOG_ERROR, "Encoding with %s is not available yet; use -c copy.\n", codec->name);
    return AVERROR(ENOSYS);
}

int bind_encoder_to_filter(OutputFile*, FileOptions*, OutputStream* ost, const EncoderFilterBinding&) {
    av_log(ost, AV_LOG_ERROR, "Filtering is not available yet.\n");
    return AVERROR(ENOSYS);
}

int output_filter_set_apad(OutputFilter*, const char*) {
    av_log(nullptr, AV_LOG_ERROR, "Filtering is not available yet.\n");
    return AVERROR(ENOSYS);
}

// No complex graph exists before the filter stage does.
int map_unlabeled_graph_outputs(OutputFile*, FileOptions*, unsigned*) {
    if (transcoder.nb_filtergraphs) {
        av_log(nullptr, AV_LOG_ERROR, "Filtering is not available yet.\n");
        return AVERROR(ENOSYS);
    }
    return 0;
}

OutputFilter* find_graph_output_by_label(const char*, int* graph_index, AVMediaType* type) {
    *graph_index = -1;
    *type = AVMEDIA_TYPE_UNKNOWN;
    return nullptr;
}

// Keyframes are forced only on encoded video, which needs the encoder stage.
int parse_forced_keyframes(OutputFile*, FileOptions*) { return 0; }

}  // namespace zv
