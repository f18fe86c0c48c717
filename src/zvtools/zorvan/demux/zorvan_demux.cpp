// Opening one input: format forcing, demuxer options, stream information,
// the start position and timestamp base, the read rate, then the streams,
// the unused-option checks and the attachments.
#include "zvtools/zorvan/demux/zorvan_demux.h"

#include <cstring>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/opt.h>
}

#include "zvtools/base/buffer_return.h"
#include "zvtools/zorvan/common/zorvan_input.h"
#include "zvtools/zorvan/common/zorvan_state.h"
#include "zvtools/zorvan/common/zorvan_support.h"
#include "zvtools/zorvan/demux/zorvan_demux_internal.h"

namespace zv {

namespace {

// Seeking a stream with decoding delay lands this far before the wanted
// point, so that the frames before it can still be decoded.
constexpr int64_t kSeekDelayMargin = 3 * AV_TIME_BASE / 23;

// The recording time of -t/-to; INT64_MAX for none.
int resolve_duration_limit(InputFile* f, const FileOptions* o, int64_t* limit) {
    *limit = o->t;
    // The limit already holds -t here, so giving both options is only a warning and -t wins.
    if (o->t != INT64_MAX && o->to != INT64_MAX) {
        av_log(f, AV_LOG_WARNING, "-t and -to cannot be used together; using -t.\n");
        return 0;
    }
    if (o->to == INT64_MAX)
        return 0;
    // -to names a position while the limit is a length, so the start is taken off; an unset -ss
    // counts as 0. With -ss at 10000000 and -to at 25000000 microseconds the limit becomes
    // 15000000.
    const int64_t start = o->ss == AV_NOPTS_VALUE ? 0 : o->ss;
    // Equal values are refused too, so a limit derived from -to is at least one microsecond.
    if (start >= o->to) {
        av_log(f, AV_LOG_ERROR, "-to value smaller than -ss; aborting.\n");
        return AVERROR(EINVAL);
    }
    *limit = o->to - start;
    return 0;
}

// Returns a pointer into the option list itself, or null when the option was not given.
const SpecifierOption* last_entry(const SpecifierOptionList& sol) {
    return sol.nb_opt ? &sol.entries[sol.nb_opt - 1] : nullptr;
}

// AV_OPT_SEARCH_FAKE_OBJ lets the lookup work on the class pointer alone, so no demuxer instance
// has to exist yet. Without a forced format fmt is null and the answer is false, so the options
// guarded by this test are set only together with -f.
bool has_private_option(const AVInputFormat* fmt, const char* name) {
    return fmt && fmt->priv_class &&
           av_opt_find(const_cast<AVClass**>(&fmt->priv_class), name, nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ);
}

// Demuxer options that per-stream options stand for; only the last value
// of each counts.
void set_demuxer_options(const FileOptions* o, const AVInputFormat* fmt, AVDictionary** fmt_opts) {
    // The sample rate, frame size and pixel format are set without asking the demuxer. A key it
    // does not take stays in the dictionary after opening and is dealt with at the end of
    // open_container.
    if (const SpecifierOption* e = last_entry(o->ar))
        av_dict_set_int(fmt_opts, "sample_rate", e->u.int_val, 0);
    // A count of 2 becomes "2C", which libavutil reads as two channels in no particular order.
    if (const SpecifierOption* e = last_entry(o->ac); e && has_private_option(fmt, "ch_layout"))
        av_dict_set(fmt_opts, "ch_layout", str_printf("%dC", e->u.int_val).c_str(), 0);
    // Handled after the channel count because both write ch_layout and the later av_dict_set
    // replaces the earlier value, so an explicit layout wins.
    if (const SpecifierOption* e = last_entry(o->channel_layout); e && has_private_option(fmt, "ch_layout"))
        av_dict_set(fmt_opts, "ch_layout", e->u.text_val, 0);
    if (const SpecifierOption* e = last_entry(o->r); e && has_private_option(fmt, "framerate"))
        av_dict_set(fmt_opts, "framerate", e->u.text_val, 0);
    if (const SpecifierOption* e = last_entry(o->s))
        av_dict_set(fmt_opts, "video_size", e->u.text_val, 0);
    if (const SpecifierOption* e = last_entry(o->pix_fmt))
        av_dict_set(fmt_opts, "pixel_format", e->u.text_val, 0);
}

// -c:v, -c:a, -c:s and -c:d force the demuxer's codec of that type.
int force_codecs(InputFile* f, const FileOptions* o, AVFormatContext* ic) {
    // Ties an option letter to the two context fields that must change together: the codec pointer
    // and its id.
    struct Slot {
        const char* letter;
        AVMediaType type;
        const AVCodec** codec;
        AVCodecID* id;
    };
    const Slot slots[] = {
        {"v", AVMEDIA_TYPE_VIDEO, &ic->video_codec, &ic->video_codec_id},
        {"a", AVMEDIA_TYPE_AUDIO, &ic->audio_codec, &ic->audio_codec_id},
        {"s", AVMEDIA_TYPE_SUBTITLE, &ic->subtitle_codec, &ic->subtitle_codec_id},
        {"d", AVMEDIA_TYPE_DATA, &ic->data_codec, &ic->data_codec_id},
    };
    for (const Slot& s : slots) {
        const char* name = find_type_specific_string(&o->codec, s.letter);
        // No name for this type leaves the context's fields alone, and the demuxer's own choice
        // stands.
        if (!name)
            continue;
        const AVCodec* codec = nullptr;
        int ret = find_codec_by_name(f, name, s.type, 0, &codec);
        if (ret < 0)
            return ret;
        *s.codec = codec;
        *s.id = codec->id;
    }
    return 0;
}

// "pipe:" is compared as a prefix, so "pipe:0" matches as well, while the other two names must
// match in full. A plain "-" has already been turned into "fd:" by InputFile::open.
bool is_standard_input(const char* name) {
    return av_strstart(name, "pipe:", nullptr) || !strcmp(name, "fd:") || !strcmp(name, "/dev/stdin");
}

// The context belongs to this function until avformat_open_input succeeds; after that
// f->format_context holds it and InputFile::close closes it.
int open_container(InputFile* f, FileOptions* o, const char* filename) {
    ParsedGroup* g = o->group;
    const AVInputFormat* fmt = nullptr;
    // Without -f the format stays null and libavformat probes the input to find it.
    if (o->f && !(fmt = av_find_input_format(o->f))) {
        av_log(f, AV_LOG_FATAL, "Unknown input format: '%s'\n", o->f);
        return AVERROR(EINVAL);
    }
    AVFormatContext* ic = avformat_alloc_context();
    if (!ic)
        return AVERROR(ENOMEM);
    set_demuxer_options(o, fmt, &g->format_options);
    int ret = force_codecs(f, o, ic);
    if (ret < 0) {
        // The context is not yet stored in f, so this early exit has to free it itself.
        avformat_free_context(ic);
        return ret;
    }
    ic->flags |= AVFMT_FLAG_NONBLOCK;
    if (o->bitexact)
        ic->flags |= AVFMT_FLAG_BITEXACT;
    // Must be set before the open call, since opening can already block on input and has to be
    // interruptible.
    ic->interrupt_callback = interrupt_callback;

    // Every program of a transport stream is wanted unless the user says
    // otherwise; the key is ours, not the user's, so it goes again after.
    const bool scan_all_pmts_set = !av_dict_get(g->format_options, "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE);
    if (scan_all_pmts_set)
        av_dict_set(&g->format_options, "scan_all_pmts", "1", AV_DICT_DONT_OVERWRITE);
    // On success the dictionary is left holding just the entries that nobody consumed. On failure
    // libavformat frees the context passed in, so the error path below must not free it again.
    ret = avformat_open_input(&ic, filename, fmt, &g->format_options);
    if (ret < 0) {
        av_log(f, AV_LOG_ERROR, "Error opening input: %s\n", err_str(ret).c_str());
        if (ret == AVERROR_PROTOCOL_NOT_FOUND)
            av_log(f, AV_LOG_ERROR, "Did you mean file:%s?\n", filename);
        return ret;
    }
    f->format_context = ic;
    // A null value deletes the entry. A demuxer without this option leaves it behind, and it would
    // then look like an unused option of the user's.
    if (scan_all_pmts_set)
        av_dict_set(&g->format_options, "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE);
    // Extends the log name with the demuxer that was chosen, for example from "in#0" to
    // "in#0/wav".
    av_strlcatf(f->log_name, sizeof(f->log_name), "/%s", ic->iformat->name);

    // Codec options reach the format dictionary too; what is left beyond
    // them was meant for the demuxer and no demuxer took it.
    remove_used_options(&g->format_options, g->codec_options);
    return check_unused_options(g->format_options);
}

// Per-stream -c values decide the stream's codec before probing.
int force_stream_codecs(InputFile* f, FileOptions* o) {
    // Runs on the streams known right after opening; those that first appear while probing are not
    // visited here.
    AVFormatContext* ic = f->format_context;
    for (unsigned i = 0; i < ic->nb_streams; i++) {
        AVStream* st = ic->streams[i];
        const char* name = nullptr;
        resolve_stream_string(f, &o->codec, ic, st, &name);
        if (!name)
            continue;
        const AVCodec* codec = nullptr;
        int ret = find_codec_by_name(f, name, st->codecpar->codec_type, 0, &codec);
        if (ret < 0)
            return ret;
        st->codecpar->codec_id = codec->id;
        // Without recast_media the container's media type stays even if the forced codec is of
        // another type; with it the type follows the codec.
        if (transcoder.settings.recast_media && st->codecpar->codec_type != codec->type)
            st->codecpar->codec_type = codec->type;
    }
    return 0;
}

int find_stream_info(InputFile* f, FileOptions* o) {
    AVFormatContext* ic = f->format_context;
    AVDictionary** opts = nullptr;
    // The result is an array with one dictionary for each stream present now, and it may be null.
    int ret = stream_info_options(ic, o->group->codec_options, &opts);
    if (ret < 0)
        return ret;
    // Probing can add streams and raise nb_streams. The array was sized for the old count, so
    // freeing it by the new one would run past its end.
    const unsigned orig_nb_streams = ic->nb_streams;
    ret = avformat_find_stream_info(ic, opts);
    if (opts) {
        for (unsigned i = 0; i < orig_nb_streams; i++)
            av_dict_free(&opts[i]);
        av_freep(&opts);
    }
    if (ret < 0) {
        av_log(f, AV_LOG_FATAL, "could not find codec parameters\n");
        // A probing error ends the opening only when there are no streams at all; otherwise it is
        // logged and the streams found so far are used.
        if (!ic->nb_streams)
            return ret;
    }
    return 0;
}

// The start position from -ss or -sseof; AV_NOPTS_VALUE for none.
int resolve_start(InputFile* f, const FileOptions* o, int64_t* start) {
    *start = o->ss;
    if (o->sseof == AV_NOPTS_VALUE)
        return 0;
    // The start already holds -ss, so returning here is what makes it win.
    if (o->ss != AV_NOPTS_VALUE) {
        av_log(f, AV_LOG_WARNING, "Cannot use -ss and -sseof both, using -ss\n");
        return 0;
    }
    if (o->sseof >= 0) {
        av_log(f, AV_LOG_ERROR, "-sseof value must be negative; aborting\n");
        return AVERROR(EINVAL);
    }
    const int64_t duration = f->format_context->duration;
    // -sseof counts back from the end and needs a duration. Without one the start stays
    // AV_NOPTS_VALUE, as -ss is known to be unset here, and no seek takes place.
    if (duration <= 0 || duration == AV_NOPTS_VALUE) {
        av_log(f, AV_LOG_WARNING, "Cannot use -sseof, file duration not known\n");
        return 0;
    }
    *start = o->sseof + duration;
    // With -sseof at -10 seconds a 60 second file starts at 50 seconds. An 8 second file gives -2
    // seconds, which is dropped, and reading begins at the file's start.
    if (*start < 0) {
        av_log(f, AV_LOG_WARNING, "-sseof value seeks to before start of file; ignored\n");
        *start = AV_NOPTS_VALUE;
    }
    return 0;
}

// Seeks to start (when set) and returns the position in the container's
// timeline that becomes time zero.
int64_t seek_to_start(InputFile* f, const FileOptions* o, int64_t start) {
    AVFormatContext* ic = f->format_context;
    int64_t timestamp = start == AV_NOPTS_VALUE ? 0 : start;
    // Normally the start counts from the beginning of the file, so the container's first timestamp
    // is added: 5 seconds into a file that begins at 1.4 gives 6400000. With seek_timestamp the
    // value is taken as a container timestamp already.
    if (!o->seek_timestamp && ic->start_time != AV_NOPTS_VALUE)
        timestamp += ic->start_time;
    // No seek, but the container's start time may still be in the result, so that the file's first
    // timestamps are moved to about zero.
    if (start == AV_NOPTS_VALUE)
        return timestamp;
    int64_t target = timestamp;
    // Formats without AVFMT_SEEK_TO_PTS may seek by decoding time, which runs behind presentation
    // time when frames are reordered. One delayed stream is enough to move the target back, once:
    // 6400000 becomes 6269566.
    if (!(ic->iformat->flags & AVFMT_SEEK_TO_PTS)) {
        for (unsigned i = 0; i < ic->nb_streams; i++) {
            if (ic->streams[i]->codecpar->video_delay) {
                target -= kSeekDelayMargin;
                break;
            }
        }
    }
    // The upper bound equals the target, so the seek should not land after it. A failed seek is
    // only a warning. The value returned is the wanted position, not the target, so the margin
    // never shifts time zero.
    if (avformat_seek_file(ic, -1, INT64_MIN, target, target, 0) < 0)
        av_log(f, AV_LOG_WARNING, "could not seek to position %0.3f\n", timestamp / 1000000.0);
    return timestamp;
}

int setup_readrate(InputFile* f, const FileOptions* o) {
    f->readrate = o->readrate;
    if (f->readrate < 0.0f) {
        av_log(f, AV_LOG_ERROR, "Option -readrate is %0.3f; it must be non-negative.\n", f->readrate);
        return AVERROR(EINVAL);
    }
    // -re means a rate of 1, but an explicit nonzero -readrate takes precedence over it.
    if (o->re) {
        if (f->readrate != 0.0f)
            av_log(f, AV_LOG_WARNING, "Both -readrate and -re set. Using -readrate %0.3f.\n", f->readrate);
        else
            f->readrate = 1.0f;
    }
    // Zero means no rate limit, in which case a burst setting has nothing to act on.
    if (f->readrate != 0.0f) {
        // Zero cannot be told apart from an unset option here, so it also selects 0.5.
        f->readrate_initial_burst = o->readrate_initial_burst ? o->readrate_initial_burst : 0.5;
        if (f->readrate_initial_burst < 0) {
            av_log(f, AV_LOG_ERROR, "Option -readrate_initial_burst is %0.3f; it must be non-negative.\n",
                   f->readrate_initial_burst);
            return AVERROR(EINVAL);
        }
    } else if (o->readrate_initial_burst) {
        av_log(f, AV_LOG_WARNING,
               "Option -readrate_initial_burst ignored since neither -readrate nor -re were given\n");
    }
    return 0;
}

// Steps from the opened container to the per-file timing fields.
int setup_timing(InputFile* f, const FileOptions* o) {
    const TranscoderSettings& s = transcoder.settings;
    AVFormatContext* ic = f->format_context;
    int64_t start = AV_NOPTS_VALUE;
    int ret = resolve_start(f, o, &start);
    if (ret < 0)
        return ret;
    const int64_t timestamp = seek_to_start(f, o, start);

    // This is the start as the user counts it, without the container's start time; trim_begin in
    // zorvan_demux_bind.cpp adds that where it is needed.
    f->start_time = start;
    f->sync_ref = o->isync;
    f->user_ts_offset = o->itsoffset;
    f->accurate_seek = o->accurate_seek;
    f->loop_count = o->stream_loop;
    f->streams_reported = static_cast<int>(ic->nb_streams);
    f->effective_start_time = ic->start_time;
    // The base is what gets subtracted from timestamps. With -ss 5, a container start of 1.4 and
    // no offset, the shift is -6.4 seconds and a packet at 6.4 lands on 0. With copyts the base is
    // 0 and it stays at 6.4; adding start_at_zero makes the base 1.4 and it lands on 5.
    int64_t base = timestamp;
    if (s.copyts)
        base = s.start_at_zero && ic->start_time != AV_NOPTS_VALUE ? ic->start_time : 0;
    f->timestamp_shift = o->itsoffset - base;
    return setup_readrate(f, o);
}

}  // namespace

// The new file joins the process-wide list at once, so the error returns below leave it there,
// partly opened, rather than free it.
int InputFile::open(FileOptions* o, const char* url, Scheduler* sch) {
    install_input_catalog();
    InputFile* f = input_file_append();
    if (!f)
        return AVERROR(ENOMEM);
    f->scheduler = sch;
    f->bitexact = o->bitexact;
    f->buffer_return = BufferReturn::create();  // without it packets are freed where they end
    int ret = sch->add_demuxer(demux_worker, f);
    if (ret < 0)
        return ret;
    // Inputs and demuxer nodes are numbered alike; sends name the file index.
    ZV_ASSERT_TEXT(ret == f->index, "ret == f->index");

    ret = resolve_duration_limit(f, o, &f->duration_limit);
    if (ret < 0)
        return ret;

    const char* filename = !strcmp(url, "-") ? "fd:" : url;
    // Standard input now carries media, so it cannot serve for interaction at the same time.
    if (is_standard_input(filename))
        transcoder.settings.stdin_interaction = 0;

    if ((ret = open_container(f, o, filename)) < 0 || (ret = force_stream_codecs(f, o)) < 0)
        return ret;
    if (o->find_stream_info && (ret = find_stream_info(f, o)) < 0)
        return ret;
    // Comes after probing because it reads the duration, start time and video delay, which probing
    // may fill in.
    if ((ret = setup_timing(f, o)) < 0)
        return ret;

    // Gathers the codec option keys that the streams take, so the check further down has to wait
    // until all streams are created.
    Dict used_codec_opts;
    if ((ret = create_input_streams(f, o, used_codec_opts.addr())) < 0)
        return ret;
    av_dump_format(f->format_context, f->index, filename, 0);
    ret = check_codec_options_used(o->group->codec_options, used_codec_opts.get(), f, 1);
    if (ret < 0)
        return ret;
    return dump_attachments(f, o);
}

int open_input_file(FileOptions* o, const char* url, Scheduler* sch) { return InputFile::open(o, url, sch); }

}  // namespace zv
