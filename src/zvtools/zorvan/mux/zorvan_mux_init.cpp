// Opening one output file: the muxer context and its node, the streams,
// the output I/O, the descriptive parts, the sync queues, and readying the
// streams that need no encoder. Nothing is written here; the header waits
// until every stream is ready.
#include "zvtools/zorvan/mux/zorvan_mux_init.h"

#include <cstring>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/opt.h>
}

#include "zvtools/zorvan/common/zorvan_input.h"
#include "zvtools/zorvan/common/zorvan_support.h"
#include "zvtools/zorvan/mux/zorvan_mux_init_internal.h"
#include "zvtools/zorvan/mux/zorvan_muxer.h"
#include "zvtools/zorvan/sched/zorvan_sched.h"

namespace zv {

namespace {

// The array slot index equals the file's own index, so both are taken from nb_output_files before
// it grows. On success the array owns the file and *pof only borrows it; on failure the count is
// unchanged and *pof is not set.
int append_output_file(OutputFile** pof) {
    const int index = transcoder.nb_output_files;
    OutputFile* of = output_file_alloc(index);
    if (!of)
        return AVERROR(ENOMEM);
    auto** files = static_cast<OutputFile**>(
        av_realloc_array(transcoder.output_files, index + 1, sizeof(*transcoder.output_files)));
    if (!files) {
        // A failed av_realloc_array leaves the old array valid, so only the new file has to be
        // freed here.
        free_output_file(&of);
        return AVERROR(ENOMEM);
    }
    transcoder.output_files = files;
    files[index] = of;
    transcoder.nb_output_files++;
    *pof = of;
    return 0;
}

// INT64_MAX stands for an absent -t or -to, and as the result it means no limit. AV_NOPTS_VALUE
// stands for an absent -ss. With -ss at 10000000 and -to at 25000000 the limit becomes 15000000;
// with -t given as well, -t wins and -to is ignored.
int set_recording_time(OutputFile* of, const FileOptions* o) {
    int64_t recording_time = o->t;
    if (o->t != INT64_MAX && o->to != INT64_MAX) {
        av_log(of, AV_LOG_WARNING, "-t and -to cannot be used together; using -t.\n");
    } else if (o->to != INT64_MAX) {
        // AV_NOPTS_VALUE must be replaced by zero before the subtraction, since it is the smallest
        // int64_t and would overflow it.
        const int64_t start = o->ss == AV_NOPTS_VALUE ? 0 : o->ss;
        if (o->to <= start) {
            av_log(of, AV_LOG_ERROR, "-to value smaller than -ss; aborting.\n");
            return AVERROR(EINVAL);
        }
        recording_time = o->to - start;
    }
    of->duration_limit = recording_time;
    of->start_time = o->ss;
    of->size_limit = o->fs;
    // The file works on its own copy, because later steps add "preload" to it and let avio_open2
    // take entries out of it.
    return av_dict_copy(&of->format_options, o->group->format_options, 0);
}

int create_muxer_context(OutputFile* of, const FileOptions* o, const char* url) {
    AVFormatContext* oc = nullptr;
    int ret = avformat_alloc_output_context2(&oc, nullptr, o->f, url);
    if (!oc) {
        // A missing context always has to reach the caller as a negative code, even if the call
        // itself reported none.
        if (ret >= 0)
            ret = AVERROR(ENOMEM);
        av_log(of, AV_LOG_FATAL, "Error initializing the muxer for %s: %s\n", url, err_str(ret).c_str());
        return ret;
    }
    of->format_context = oc;
    av_strlcatf(of->log_name, sizeof(of->log_name), "/%s", oc->oformat->name);
    if (of->duration_limit != INT64_MAX)
        oc->duration = of->duration_limit;
    // Has to be in place before open_output_io, which hands this callback on to avio_open2.
    oc->interrupt_callback = interrupt_callback;
    return 0;
}

// The -bitexact option sets the flag on the context directly. Otherwise an "fflags" entry among
// the format options is evaluated into a local value just to learn whether it asks for bitexact;
// the entry stays in the dictionary and the context's flags are not touched here.
void decide_bitexact(OutputFile* of, const FileOptions* o) {
    AVFormatContext* oc = of->format_context;
    if (o->bitexact) {
        oc->flags |= AVFMT_FLAG_BITEXACT;
        of->bitexact = 1;
        return;
    }
    const AVDictionaryEntry* e = av_dict_get(of->format_options, "fflags", nullptr, 0);
    const AVOption* opt = e ? av_opt_find(oc, "fflags", nullptr, 0, 0) : nullptr;
    int flags = 0;
    if (opt && av_opt_eval_flags(oc, opt, e->value, &flags) >= 0 && (flags & AVFMT_FLAG_BITEXACT))
        of->bitexact = 1;
}

// Runs before any stream is created, because sched_index is what add_subtitle_heartbeats later
// passes back to the scheduler to name this muxer.
int register_muxer(OutputFile* of, const FileOptions* o, Scheduler* sch) {
    const bool sdp = !strcmp(of->format_context->oformat->name, "rtp");
    int ret = sch->add_muxer(muxer_thread, mux_write_header, of, sdp, static_cast<uint32_t>(o->thread_queue_size));
    if (ret < 0)
        return ret;
    // Output files and muxers are registered together, so the indices agree.
    ZV_ASSERT(ret == of->index);
    of->scheduler = sch;
    of->sched_index = ret;
    return 0;
}

// Media types switched off for automatic selection, as a bit per type.
unsigned disabled_types(const FileOptions* o) {
    // Bits are numbered by AVMediaType, where video is 0 and subtitle is 3, so -vn with -sn gives
    // 1 | 8 = 9.
    unsigned mask = 0;
    if (o->vn)
        mask |= 1u << AVMEDIA_TYPE_VIDEO;
    if (o->an)
        mask |= 1u << AVMEDIA_TYPE_AUDIO;
    if (o->dn)
        mask |= 1u << AVMEDIA_TYPE_DATA;
    if (o->sn)
        mask |= 1u << AVMEDIA_TYPE_SUBTITLE;
    return mask;
}

// Unlabeled filter graph outputs come first and get the mask by pointer, so a type they change
// there is seen by the automatic selection below. Explicit maps end the function early, so the
// mask does not limit them in this function.
int create_streams(OutputFile* of, FileOptions* o) {
    unsigned auto_disable = disabled_types(o);
    int ret = map_unlabeled_graph_outputs(of, o, &auto_disable);
    if (ret < 0)
        return ret;

    if (o->nb_map_entries) {
        av_log(of, AV_LOG_VERBOSE, "Adding streams from explicit maps...\n");
        for (int i = 0; i < o->nb_map_entries; i++) {
            ret = map_manual(of, o, &o->map_entries[i]);
            if (ret < 0)
                return ret;
        }
        return 0;
    }

    av_log(of, AV_LOG_VERBOSE, "No explicit maps, mapping streams automatically...\n");
    // The table order is the order in which automatically selected streams are added: video,
    // audio, data, subtitle.
    static constexpr struct {
        AVMediaType type;
        int (*select)(OutputFile*, FileOptions*);
    } kSelectors[] = {
        {AVMEDIA_TYPE_VIDEO, select_video},
        {AVMEDIA_TYPE_AUDIO, select_audio},
        {AVMEDIA_TYPE_DATA, select_data},
        {AVMEDIA_TYPE_SUBTITLE, select_subtitle},
    };
    for (const auto& s : kSelectors) {
        if (auto_disable & (1u << s.type))
            continue;
        ret = s.select(of, o);
        if (ret < 0)
            return ret;
    }
    return 0;
}

// Streams whose subtitles are split at random access points of a heartbeat
// stream get that stream's packets forwarded to their decoder.
int add_subtitle_heartbeats(OutputFile* of) {
    // Tries each ordered pair of streams: one flagged heartbeat stream and two suitable subtitle
    // streams lead to two registrations. It needs the complete stream list, so it runs after
    // create_streams.
    for (int i = 0; i < of->nb_streams; i++) {
        const OutputStream* hb = of->streams[i];
        // A negative index means the stream has no place in the scheduler's muxer; skipping it
        // also keeps the cast below valid.
        if (!hb->fix_sub_duration_heartbeat || hb->mux_sched_index < 0)
            continue;
        for (int j = 0; j < of->nb_streams; j++) {
            const OutputStream* sub = of->streams[j];
            // Only subtitles that are re-encoded from an input with fix_sub_duration qualify;
            // copied ones have no enc_ctx.
            if (sub == hb || sub->type != AVMEDIA_TYPE_SUBTITLE || !sub->enc_ctx || !sub->input_stream ||
                !sub->input_stream->fix_sub_duration)
                continue;
            int ret = of->scheduler->add_subtitle_heartbeat(
                of->sched_index, static_cast<MuxStreamIdx>(hb->mux_sched_index),
                static_cast<uint32_t>(sub->src_sched_index));
            if (ret < 0)
                return ret;
        }
    }
    return 0;
}

// Padding is passed to the audio filter only with -shortest and a video stream in the file. Video
// is looked for in a pass of its own, because it may come after the audio stream in the list.
int hand_over_apad(OutputFile* of, const FileOptions* o) {
    bool have_video = false;
    for (int i = 0; i < of->nb_streams; i++)
        have_video |= of->streams[i]->type == AVMEDIA_TYPE_VIDEO;
    for (int i = 0; i < of->nb_streams; i++) {
        OutputStream* ost = of->streams[i];
        if (o->shortest && have_video && ost->type == AVMEDIA_TYPE_AUDIO && ost->filter && ost->apad) {
            int ret = output_filter_set_apad(ost->filter, ost->apad);
            if (ret < 0)
                return ret;
        }
        // Freed for each stream, used or not, so the filter must not hold on to this pointer.
        av_freep(&ost->apad);
    }
    return 0;
}

// Has to follow add_attachments, since an attachment counts as a stream too. Formats flagged
// AVFMT_NOSTREAMS may go on with none.
int check_has_streams(OutputFile* of, const char* url) {
    AVFormatContext* oc = of->format_context;
    if (oc->nb_streams || (oc->oformat->flags & AVFMT_NOSTREAMS))
        return 0;
    av_dump_format(oc, of->index, url, 1);
    av_log(of, AV_LOG_ERROR, "Output file does not contain any stream\n");
    return AVERROR(EINVAL);
}

int open_output_io(OutputFile* of, const char* url) {
    AVFormatContext* oc = of->format_context;
    const AVOutputFormat* fmt = oc->oformat;
    // For such formats "img%03d.png" passes and "img.png" is refused.
    if ((fmt->flags & AVFMT_NEEDNUMBER) && !av_filename_number_test(url)) {
        av_log(of, AV_LOG_FATAL,
               "Output filename '%s' does not contain a numeric pattern like '%%d', which is required by output "
               "format '%s'.\n",
               url, fmt->name);
        return AVERROR(EINVAL);
    }
    if (!(fmt->flags & AVFMT_NOFILE)) {
        // The overwrite check must come first, as opening for writing would already truncate an
        // existing file.
        int ret = check_output_overwrite(url);
        if (ret < 0)
            return ret;
        // avio_open2 removes the options it uses from format_options and leaves the rest there for
        // the muxer.
        ret = avio_open2(&oc->pb, url, AVIO_FLAG_WRITE, &oc->interrupt_callback, &of->format_options);
        if (ret < 0) {
            av_log(of, AV_LOG_FATAL, "Error opening output %s: %s\n", url, err_str(ret).c_str());
            return ret;
        }
    } else if (!strcmp(fmt->name, "image2") && !av_filename_number_test(url)) {
        // The image2 muxer opens its files itself, so only the overwrite check is left to do, and
        // only for a plain name; a numbered pattern does not name one single file.
        return check_output_overwrite(url);
    }
    return 0;
}

// Both values are given in seconds and stored in AV_TIME_BASE units, so 0.5 becomes 500000. A zero
// muxpreload adds no entry, which leaves a "preload" from the format options in force.
int set_mux_delays(OutputFile* of, const FileOptions* o) {
    if (o->muxpreload) {
        int ret = av_dict_set_int(&of->format_options, "preload",
                                  static_cast<int64_t>(o->muxpreload * static_cast<float>(AV_TIME_BASE)), 0);
        if (ret < 0)
            return ret;
    }
    of->format_context->max_delay = static_cast<int>(o->muxdelay * static_cast<float>(AV_TIME_BASE));
    return 0;
}

// Must stay the last step of opening. In a file without encoders this loop readies all streams,
// and the header waits for nothing else from them, so metadata, sync queues and url have to be set
// by then.
int ready_streams_without_encoder(OutputFile* of) {
    for (int i = 0; i < of->nb_streams; i++) {
        OutputStream* ost = of->streams[i];
        if (ost->enc_ctx)
            continue;  // readied by its encoder once it opens
        int ret = output_stream_ready(of, ost);
        if (ret < 0)
            return ret;
    }
    return 0;
}

int fatal_on_failure(OutputFile* of, int ret, const char* msg) {
    if (ret < 0)
        av_log(of, AV_LOG_FATAL, "%s", msg);
    return ret;
}

// Each chain stops at the first step that fails and keeps its code in ret. The order matters: the
// context comes before the muxer that uses it, and the streams before the steps that walk over
// them.
int open_output_file_steps(OutputFile* of, FileOptions* o, const char* url) {
    int ret = create_muxer_context(of, o, url);
    if (ret < 0)
        return ret;
    decide_bitexact(of, o);
    if ((ret = register_muxer(of, o, of->scheduler)) < 0 || (ret = create_streams(of, o)) < 0 ||
        (ret = add_attachments(of, o)) < 0 || (ret = add_subtitle_heartbeats(of)) < 0 ||
        (ret = hand_over_apad(of, o)) < 0 || (ret = check_has_streams(of, url)) < 0)
        return ret;

    // Possible only now, because used_codec_options is filled while the streams are set up. It is
    // freed before ret is tested so that both outcomes release it. Checking before open_output_io
    // means a rejected option does not touch the output file.
    ret = check_codec_options_used(o->group->codec_options, of->used_codec_options, of, 0);
    av_dict_free(&of->used_codec_options);
    if (ret < 0)
        return ret;

    if ((ret = open_output_io(of, url)) < 0 || (ret = set_mux_delays(of, o)) < 0 ||
        (ret = apply_output_metadata(of, o)) < 0)
        return ret;
    ret = fatal_on_failure(of, parse_forced_keyframes(of, o), "Error processing forced keyframes\n");
    if (ret < 0)
        return ret;
    const auto buf_size_us = static_cast<int64_t>(o->shortest_buf_duration * static_cast<float>(AV_TIME_BASE));
    ret = fatal_on_failure(of, setup_sync_queues(of, buf_size_us, o->shortest), "Error setting up output sync queues\n");
    if (ret < 0)
        return ret;

    of->url = av_strdup(url);
    if (!of->url)
        return AVERROR(ENOMEM);
    return ready_streams_without_encoder(of);
}

}  // namespace

int open_output_file(FileOptions* o, const char* url, Scheduler* sch) {
    OutputFile* of = nullptr;
    int ret = append_output_file(&of);
    if (ret < 0)
        return ret;
    // A failed file stays in the array; the final cleanup frees it.
    ret = set_recording_time(of, o);
    if (ret < 0)
        return ret;
    // open_output_file_steps takes the scheduler from the file, so it must be stored first. A url
    // of "-" is opened as "pipe:", which is standard output.
    of->scheduler = sch;
    return open_output_file_steps(of, o, strcmp(url, "-") ? url : "pipe:");
}

}  // namespace zv
