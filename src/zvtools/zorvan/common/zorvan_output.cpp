// Creation and release of the output records.
#include "zvtools/zorvan/common/zorvan_output.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <type_traits>

extern "C" {
#include <libavutil/mem.h>
}

#include "zvtools/base/zv_common.h"
#include "zvtools/queues/sync_queue.h"
#include "zvtools/zorvan/common/zorvan_encoder.h"

namespace zv {

// av_log reads the AVClass pointer at the start of each record.
static_assert(std::is_standard_layout_v<OutputFile> && std::is_standard_layout_v<OutputStream>);

namespace {

// Builds the output records and takes them apart. The two alloc functions zero a record, overwrite
// the fields whose unset value is not zero, and give it a name that av_log fetches through the
// classes below. Release runs from the top: free_output_file drops the sync queue, frees each
// stream in its array through free_output_stream, then the tables, dictionaries and format
// context. A new stream is not put into that array here, so until the caller does so, freeing the
// file does not free it.
const char* output_file_item_name(void* obj) { return static_cast<OutputFile*>(obj)->log_name; }
const char* output_stream_item_name(void* obj) { return static_cast<OutputStream*>(obj)->log_name; }

const AVClass kOutputFileClass = make_log_class(
    {.name = "OutputFile", .item_name = output_file_item_name, .category = AV_CLASS_CATEGORY_MUXER});
const AVClass kOutputStreamClass = make_log_class(
    {.name = "OutputStream", .item_name = output_stream_item_name, .category = AV_CLASS_CATEGORY_MUXER});

// Directive components have a null text, which av_freep accepts, so the kind need not be checked.
// The writer itself is embedded in the stream and goes with it.
void free_stats_writer(StatsWriter& w) {
    for (int i = 0; i < w.nb_components; i++)
        av_freep(&w.components[i].text);
    av_freep(&w.components);
    w.nb_components = 0;
    w.io = nullptr;  // shared by path; closed with the other statistics outputs
}

void free_keyframe_forcing(KeyframeForcing& kf) {
    av_freep(&kf.pts);
    kf.nb_pts = 0;
    av_expr_free(kf.expression);
    kf.expression = nullptr;
}

}  // namespace

OutputFile* output_file_alloc(int index) {
    auto* of = new (std::nothrow) OutputFile{};
    if (!of)
        return nullptr;
    of->av_class = &kOutputFileClass;
    of->index = index;
    // Zero would be a real limit, time or index in these fields, so each unset value is written
    // over the zeroed record.
    of->duration_limit = INT64_MAX;
    of->start_time = AV_NOPTS_VALUE;
    of->size_limit = INT64_MAX;
    of->sched_index = -1;
    of->current_file_size.store(-1);
    of->queried_at_written = -1;
    snprintf(of->log_name, sizeof(of->log_name), "out#%d", index);
    return of;
}

OutputStream* output_stream_alloc(OutputFile* of, int index, AVMediaType type) {
    auto* ost = new (std::nothrow) OutputStream{};
    if (!ost)
        return nullptr;
    ost->av_class = &kOutputStreamClass;
    ost->file = of;
    ost->index = index;
    ost->type = type;
    ost->mux_sched_index = -1;
    ost->enc_sched_index = -1;
    ost->src_sched_index = -1;
    ost->max_frames = INT64_MAX;
    ost->mux_sync_index = -1;
    ost->copy_prior_start = -1;
    ost->prev_written_dts = AV_NOPTS_VALUE;
    ost->prev_key_pts = AV_NOPTS_VALUE;
    ost->top_field_first = -1;
    ost->copy_start_us = AV_NOPTS_VALUE;
    ost->kf.first_kf_pts = AV_NOPTS_VALUE;
    ost->last_quality.store(-1);
    const char* type_name = av_get_media_type_string(type);
    // A video stream 1 of file 0 becomes "vost#0:1"; a type without a name gets '?' as its letter.
    snprintf(ost->log_name, sizeof(ost->log_name), "%cost#%d:%d", type_name ? type_name[0] : '?', of->index,
             index);
    return ost;
}

void free_output_stream(OutputStream** post) {
    OutputStream* ost = *post;
    if (!ost)
        return;
    enc_free(&ost->encoder);  // before the codec context it uses
    avcodec_free_context(&ost->enc_ctx);
    avcodec_parameters_free(&ost->initial_codec_params);
    av_bsf_free(&ost->bsf_ctx);
    av_packet_free(&ost->packet);
    av_packet_free(&ost->bsf_packet);
    av_freep(&ost->attachment_filename);
    av_freep(&ost->apad);
    av_freep(&ost->logfile_prefix);
    free_stats_writer(ost->enc_stats_pre);
    free_stats_writer(ost->enc_stats_post);
    free_stats_writer(ost->mux_stats);
    free_keyframe_forcing(ost->kf);
    if (ost->logfile) {
        // fclose writes out what is still buffered, so a full disk may show up only here; the
        // failure is logged and the release goes on.
        if (fclose(ost->logfile))
            av_log(ost, AV_LOG_ERROR, "Error closing logfile, loss of information possible: %s\n",
                   err_str(AVERROR(errno)).c_str());
        ost->logfile = nullptr;
    }
    delete ost;
    *post = nullptr;
}

void free_output_file(OutputFile** pof) {
    OutputFile* of = *pof;
    if (!of)
        return;
    // The holder takes over the raw pointer, and the field is nulled before the queue is
    // destroyed, so the record never points at a dead queue.
    TimestampSyncQueuePtr sq(of->mux_sync_queue);
    of->mux_sync_queue = nullptr;
    sq.reset();
    // Streams go before the format context, which owns the AVStream each of them points to.
    for (int i = 0; i < of->nb_streams; i++)
        free_output_stream(&of->streams[i]);
    av_freep(&of->streams);
    of->nb_streams = 0;
    av_freep(&of->sch_stream_idx);
    of->nb_sch_stream_idx = 0;
    av_dict_free(&of->format_options);
    av_dict_free(&of->used_codec_options);
    av_packet_free(&of->mux_sync_packet);
    av_freep(&of->url);
    OutputFormatFree{}(of->format_context);
    of->format_context = nullptr;
    delete of;
    *pof = nullptr;
}

}  // namespace zv
