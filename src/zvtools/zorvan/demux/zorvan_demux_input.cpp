// The input objects' log classes and lifecycle, the process-wide lookup,
// the catalogue the parse flow reads and the final statistics.
#include "zvtools/zorvan/common/zorvan_input.h"

#include <cinttypes>
#include <cstring>
#include <new>
#include <type_traits>

#include "zvtools/base/buffer_return.h"
#include "zvtools/zorvan/common/zorvan_state.h"
#include "zvtools/zorvan/dec/zorvan_dec.h"
#include "zvtools/zorvan/demux/zorvan_demux_internal.h"

namespace zv {

// In a standard-layout type the first member sits at offset zero, which is how av_log finds the
// AVClass pointer from a plain object pointer. It also makes the offsetof below well defined.
static_assert(std::is_standard_layout_v<InputFile> && std::is_standard_layout_v<InputStream>,
              "log contexts need their AVClass pointer first");

namespace {

const char* file_item_name(void* obj) { return static_cast<InputFile*>(obj)->log_name; }
const char* stream_item_name(void* obj) { return static_cast<InputStream*>(obj)->log_name; }

const AVClass kInputFileClass =
    make_log_class({.name = "InputFile", .item_name = file_item_name, .category = AV_CLASS_CATEGORY_DEMUXER});
// A stream's messages name its file first.
const AVClass kInputStreamClass = make_log_class({.name = "InputStream",
                                                  .item_name = stream_item_name,
                                                  .parent_offset = offsetof(InputStream, file),
                                                  .category = AV_CLASS_CATEGORY_DEMUXER});

}  // namespace

// An index outside the list gives null, so callers may pass an unchecked number and test the
// result.
InputFile* input_file_at(int index) {
    if (index < 0 || index >= transcoder.nb_input_files)
        return nullptr;
    return transcoder.input_files[index];
}

InputFile* input_file_append() {
    auto* grown = static_cast<InputFile**>(
        av_realloc_array(transcoder.input_files, transcoder.nb_input_files + 1, sizeof(InputFile*)));
    if (!grown)
        return nullptr;
    // Stored at once because reallocation may have moved the array and freed the old one. The
    // count grows only at the end, so if creating the file fails there is just one spare slot.
    transcoder.input_files = grown;
    auto* f = new (std::nothrow) InputFile{};
    if (!f)
        return nullptr;
    f->av_class = &kInputFileClass;
    // The index is taken before the count is raised, so it equals the file's position in the list.
    f->index = transcoder.nb_input_files;
    snprintf(f->log_name, sizeof(f->log_name), "in#%d", f->index);
    // The braces have zeroed the record; the assignments here cover fields whose neutral value is
    // not zero. AV_NOPTS_VALUE marks a time as unknown, because 0 is a valid time.
    f->effective_start_time = AV_NOPTS_VALUE;
    f->start_time = AV_NOPTS_VALUE;
    f->duration_limit = INT64_MAX;
    f->sync_ref = -1;
    f->accurate_seek = 1;
    f->last_dts = AV_NOPTS_VALUE;
    // Time bases start as 1/1 because a zeroed one would have a denominator of zero and could not
    // be used for rescaling.
    f->loop_duration_tb = {1, 1};
    f->lowest_pts = AV_NOPTS_VALUE;
    f->lowest_pts_tb = {1, 1};
    f->highest_end = AV_NOPTS_VALUE;
    f->highest_end_tb = {1, 1};
    transcoder.input_files[transcoder.nb_input_files++] = f;
    return f;
}

InputStream* input_stream_append(InputFile* f, AVStream* st) {
    auto* ist = new (std::nothrow) InputStream{};
    if (!ist)
        return nullptr;
    ist->av_class = &kInputStreamClass;
    ist->file = f;
    ist->index = st->index;
    ist->stream = st;
    // The type string is null for an unknown type, which then shows as '?'. A video stream reads
    // like "vist#0:1/h264", with the codec as it is known at this moment.
    const char* type = av_get_media_type_string(st->codecpar->codec_type);
    snprintf(ist->log_name, sizeof(ist->log_name), "%cist#%d:%d/%s", type ? type[0] : '?', f->index, st->index,
             avcodec_get_name(st->codecpar->codec_id));
    ist->user_discard = AVDISCARD_NONE;
    // Zero is a valid index, so -1 marks a stream without a scheduler entry; enable_stream tests
    // for it.
    ist->sched_stream_index = -1;
    ist->decoder_index = -1;
    ist->timestamp_scale = 1.0;
    ist->framerate = {0, 0};
    // -1 means not set, since 0 and 1 both name a field order.
    ist->top_field_first = -1;
    ist->autorotate = 1;
    ist->apply_cropping = CROP_ALL;
    ist->reinit_filter = -1;
    ist->hwaccel_mode = HWACCEL_NONE;
    ist->hwaccel_type = AV_HWDEVICE_TYPE_NONE;
    ist->hwaccel_output_format = AV_PIX_FMT_NONE;
    ist->start_dts = AV_NOPTS_VALUE;
    ist->predicted_dts = AV_NOPTS_VALUE;
    // Growing the vector can throw. The record is deleted and the failure becomes a null result,
    // leaving the file's stream list as it was.
    try {
        f->streams.push_back(ist);
    } catch (const std::bad_alloc&) {
        delete ist;
        return nullptr;
    }
    // Keeps the plain count equal to the vector's size, which catalog_user_discarded relies on for
    // its bounds check.
    f->nb_streams = static_cast<int>(f->streams.size());
    return ist;
}

// ------------------------------------------------------------- catalogue

namespace {

int catalog_count() { return transcoder.nb_input_files; }

AVFormatContext* catalog_context(int i) {
    InputFile* f = input_file_at(i);
    // Also null for a file that is in the list but whose container has not been opened.
    return f ? f->format_context : nullptr;
}

bool catalog_user_discarded(int i, int s) {
    InputFile* f = input_file_at(i);
    // An unknown file or stream counts as not discarded.
    if (!f || s < 0 || s >= f->nb_streams)
        return false;
    return f->streams[s]->user_discard == AVDISCARD_ALL;
}

bool catalog_timing(int i, InputTiming* out) {
    InputFile* f = input_file_at(i);
    if (!f || !f->format_context)
        return false;
    out->ctx = f->format_context;
    // The start time and shift are passed as pointers into the file, so the receiver can change
    // them in place; the fields after them are copies. The pointers are valid only as long as the
    // file exists.
    out->effective_start_time = &f->effective_start_time;
    out->timestamp_shift = &f->timestamp_shift;
    out->user_ts_offset = f->user_ts_offset;
    out->start_time = f->start_time;
    out->sync_ref = f->sync_ref;
    return true;
}

// The functions are matched to the struct's members by position, so their order must follow its
// declaration.
const OpenedInputCatalog kInputCatalog = {catalog_count, catalog_context, catalog_user_discarded, catalog_timing};

}  // namespace

// The table is static and reads the list at each call, so installing it again for every input
// changes nothing.
void install_input_catalog() { set_opened_input_catalog(&kInputCatalog); }

// ---------------------------------------------------- statistics, close

namespace {

using ull = unsigned long long;

void print_input_statistics(InputFile* f) {
    uint64_t total_packets = 0, total_size = 0;
    av_log(f, AV_LOG_VERBOSE, "Input file #%d (%s):\n", f->index, f->format_context->url);
    for (InputStream* ist : f->streams) {
        // The stream's own parameters may be absent, in which case the container's are used.
        const AVMediaType type = ist->codec_params ? ist->codec_params->codec_type : ist->stream->codecpar->codec_type;
        // Skipped streams are left out of the totals as well as the listing.
        if (!ist->in_use || type == AVMEDIA_TYPE_ATTACHMENT)
            continue;
        total_packets += ist->packets_read;
        total_size += ist->bytes_read;
        av_log(f, AV_LOG_VERBOSE, "  Input stream #%d:%d (%s): ", f->index, ist->index, av_get_media_type_string(type));
        av_log(f, AV_LOG_VERBOSE, "%llu packets read (%llu bytes); ", ull(ist->packets_read), ull(ist->bytes_read));
        // Decoder counts appear only for streams that were decoded; a copied stream has no decoder
        // to ask.
        if (ist->decoding_for && ist->decoder) {
            DecoderStats ds = dec_stats(ist->decoder);
            av_log(f, AV_LOG_VERBOSE, "%llu frames decoded; %llu decode errors", ull(ds.frames_decoded),
                   ull(ds.decode_errors));
            if (type == AVMEDIA_TYPE_AUDIO)
                av_log(f, AV_LOG_VERBOSE, " (%llu samples)", ull(ds.samples_decoded));
            av_log(f, AV_LOG_VERBOSE, "; ");
        }
        av_log(f, AV_LOG_VERBOSE, "\n");
    }
    av_log(f, AV_LOG_VERBOSE, "  Total: %llu packets (%llu bytes) demuxed\n", ull(total_packets), ull(total_size));
}

// The container stream in ist->stream is not freed here, because it belongs to the format context
// that InputFile::close closes later.
void free_input_stream(InputStream* ist) {
    dec_free(&ist->decoder);
    av_dict_free(&ist->decoder_options);
    avcodec_parameters_free(&ist->codec_params);
    av_frame_free(&ist->decoder_param_frame);
    av_bsf_free(&ist->bsf);
    av_freep(&ist->hwaccel_device);
    delete ist;
}

}  // namespace

void InputFile::close(InputFile** pf) {
    InputFile* f = *pf;
    if (!f)
        return;
    // Has to come first, as it reads the streams, their decoders and the container's URL, all of
    // which are released below.
    if (f->reading_started && f->format_context)
        print_input_statistics(f);
    for (InputStream*& ist : f->streams) {
        free_input_stream(ist);
        ist = nullptr;
    }
    f->streams.clear();
    f->nb_streams = 0;
    // Closed after the stream records, which hold pointers to streams inside this context.
    avformat_close_input(&f->format_context);
    av_packet_free(&f->heartbeat_packet);
    // Released, not deleted, and only after the decoders, which were given it as packet_home. It
    // is null when its creation failed.
    if (f->buffer_return)
        f->buffer_return->release();
    delete f;
    *pf = nullptr;
}

}  // namespace zv
