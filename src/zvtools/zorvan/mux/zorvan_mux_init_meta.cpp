// The descriptive parts of an output file. For now only what a copied
// stream needs to stay what it was: its metadata (an attachment is nothing
// without its file name and type, a track loses its language otherwise) and
// its dispositions (an attached picture stays a picture). Metadata maps,
// global metadata, chapters, programs, stream groups and -metadata come
// later.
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

    if (have_manual) {
        for (int i = 0; i < of->nb_streams; i++) {
            if (!given[i])
                continue;
            int ret = av_opt_set(of->streams[i]->stream, "disposition", given[i], 0);
            if (ret < 0)
                return ret;
        }
        return 0;
    }
    // Without user dispositions, each type with several streams and no
    // default one gets its first real stream marked default.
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
    return 0;
}

// Every stream with an input stream gets that stream's metadata, without
// overwriting. An explicit -map_metadata decides this itself once metadata
// maps exist; until then it switches the default copy off.
int copy_stream_metadata(OutputFile* of, const FileOptions* o) {
    if (o->map_metadata.nb_opt)
        return 0;
    for (int i = 0; i < of->nb_streams; i++) {
        OutputStream* ost = of->streams[i];
        if (!ost->input_stream)
            continue;
        int ret = av_dict_copy(&ost->stream->metadata, ost->input_stream->stream->metadata, AV_DICT_DONT_OVERWRITE);
        if (ret < 0)
            return ret;
        if (ost->enc_ctx)
            av_dict_set(&ost->stream->metadata, "encoder", nullptr, 0);
    }
    return 0;
}

}  // namespace

int apply_output_metadata(OutputFile* of, FileOptions* o) {
    int ret = copy_stream_metadata(of, o);
    if (ret < 0)
        return ret;
    ret = set_dispositions(of, o);
    if (ret < 0)
        av_log(of, AV_LOG_FATAL, "Error setting output stream dispositions\n");
    return ret;
}

}  // namespace zv
