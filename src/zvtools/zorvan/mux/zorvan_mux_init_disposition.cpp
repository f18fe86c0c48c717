// Stream dispositions of an output file: copied from the input streams,
// replaced or edited by -disposition, or, when the user gave none, a
// default stream chosen for each media type that has several streams but
// no default one.
#include <vector>

extern "C" {
#include <libavutil/opt.h>
}

#include "zvtools/zorvan/common/zorvan_input.h"
#include "zvtools/zorvan/mux/zorvan_mux_init_internal.h"

namespace zv {

namespace {

// Media types shifted by one so that AVMEDIA_TYPE_UNKNOWN has a slot.
constexpr int kTypeSlots = AVMEDIA_TYPE_NB + 1;
int type_slot(AVMediaType type) { return static_cast<int>(type) + 1; }

// The first stream of each type in need of a default that is not an
// attached picture becomes the default one.
void choose_default_streams(OutputFile* of, const int* nb_of_type, const bool* have_default) {
    for (int t = 0; t < kTypeSlots; t++) {
        if (nb_of_type[t] < 2 || have_default[t])
            continue;
        for (int i = 0; i < of->nb_streams; i++) {
            OutputStream* ost = of->streams[i];
            if (type_slot(ost->type) == t && !(ost->stream->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
                ost->stream->disposition |= AV_DISPOSITION_DEFAULT;
                break;
            }
        }
    }
}

}  // namespace

int set_dispositions(OutputFile* of, FileOptions* o) {
    AVFormatContext* oc = of->format_context;
    int nb_of_type[kTypeSlots] = {};
    bool have_default[kTypeSlots] = {};
    std::vector<const char*> given(static_cast<size_t>(of->nb_streams), nullptr);
    bool have_manual = false;

    for (int i = 0; i < of->nb_streams; i++) {
        OutputStream* ost = of->streams[i];
        nb_of_type[type_slot(ost->type)]++;
        resolve_stream_string(ost, &o->disposition, oc, ost->stream, &given[i]);
        have_manual |= given[i] != nullptr;
        if (ost->input_stream) {
            ost->stream->disposition = ost->input_stream->stream->disposition;
            if (ost->stream->disposition & AV_DISPOSITION_DEFAULT)
                have_default[type_slot(ost->type)] = true;
        }
    }
    if (!have_manual) {
        choose_default_streams(of, nb_of_type, have_default);
        return 0;
    }
    // Through the stream's own "disposition" option, so that the flag
    // syntax works: "+forced" adds to the copied flags, "forced" replaces them.
    for (int i = 0; i < of->nb_streams; i++) {
        if (!given[i])
            continue;
        int ret = av_opt_set(of->streams[i]->stream, "disposition", given[i], 0);
        if (ret < 0)
            return ret;
    }
    return 0;
}

}  // namespace zv
