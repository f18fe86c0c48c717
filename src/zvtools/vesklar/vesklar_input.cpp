#include "zvtools/vesklar/vesklar_input.h"

#include "zvtools/cmdline/cmdutils.h"
#include "zvtools/cmdline/opt_common.h"

namespace zv {

void ProbedInput::close() {
    streams.clear();
    format_context.reset();
}

namespace {

// The probing options are one dictionary per stream, owned here until freed.
void free_stream_info_options(AVDictionary** opts, unsigned nb) {
    if (!opts)
        return;
    for (unsigned i = 0; i < nb; i++)
        av_dict_free(&opts[i]);
    av_freep(&opts);
}

int run_find_stream_info(AVFormatContext* fmt, const char* name) {
    AVDictionary** opts = nullptr;
    const unsigned nb_before = fmt->nb_streams;
    int ret = stream_info_options(fmt, codec_options, &opts);
    if (ret < 0)
        return ret;
    ret = avformat_find_stream_info(fmt, opts);
    free_stream_info_options(opts, nb_before);
    if (ret < 0) {
        av_log(nullptr, AV_LOG_ERROR, "%s: %s\n", name, err_str(ret).c_str());
        return ret;
    }
    return 0;
}

// Opens the decoder of one stream. A stream the libraries cannot decode is
// not an error: it simply has no decoder. Failures are returned rather than
// ending the process, so that the caller can still close its output.
int open_stream_decoder(AVFormatContext* fmt, ProbedStream* ps, int index, int show_log) {
    AVStream* st = ps->stream;
    const AVCodecID id = st->codecpar->codec_id;
    if (id == AV_CODEC_ID_PROBE) {
        av_log(nullptr, AV_LOG_WARNING, "Failed to probe codec for input stream %d\n", index);
        return 0;
    }
    const AVCodec* codec = avcodec_find_decoder(id);
    if (!codec) {
        av_log(nullptr, AV_LOG_WARNING, "Unsupported codec with id %d for input stream %d\n", static_cast<int>(id),
               index);
        return 0;
    }

    Dict opts;
    int ret = codec_options_for_stream(codec_options, id, fmt, st, codec, opts.addr(), nullptr);
    if (ret < 0)
        return ret;
    CodecContextPtr dec(avcodec_alloc_context3(codec));
    if (!dec)
        return AVERROR(ENOMEM);
    ret = avcodec_parameters_to_context(dec.get(), st->codecpar);
    if (ret < 0)
        return ret;

    // Captured log lines are attributed to one frame at a time, which only
    // holds when decoding happens on the calling thread. This applies to the
    // option sets derived for the streams after this one.
    if (show_log) {
        ret = av_dict_set(&codec_options, "threads", "1", 0);
        if (ret < 0)
            return ret;
    }
    // Frames must carry the opaque origin record of their packet. When the
    // user set flags of their own, the addition goes after them in the
    // option set, so that an absolute value cannot clear it; otherwise the
    // flag is set directly, which spares a search of the option table.
    if (av_dict_get(opts.get(), "flags", nullptr, 0)) {
        ret = av_dict_set(opts.addr(), "flags", "+copy_opaque", AV_DICT_MULTIKEY);
        if (ret < 0)
            return ret;
    } else {
        dec->flags |= AV_CODEC_FLAG_COPY_OPAQUE;
    }
    dec->pkt_timebase = st->time_base;

    ret = avcodec_open2(dec.get(), codec, opts.addr());
    if (ret < 0) {
        av_log(nullptr, AV_LOG_WARNING, "Could not open codec for input stream %d\n", index);
        return ret;
    }
    if (const AVDictionaryEntry* t = av_dict_iterate(opts.get(), nullptr)) {
        av_log(nullptr, AV_LOG_ERROR, "Option %s for input stream %d not found\n", t->key, index);
        return AVERROR_OPTION_NOT_FOUND;
    }
    ps->decoder_context = std::move(dec);
    return 0;
}

// The summary is only log text; building it costs several codec contexts,
// so it is skipped when no sink would receive it (the console level filters
// it out, no report is written and no log is captured).
bool summary_is_wanted(int show_log) {
    return av_log_get_level() >= AV_LOG_INFO || report_output || show_log;
}

// Demuxer options nobody took are only worth a warning.
void warn_unused_format_options() {
    const AVDictionaryEntry* t = nullptr;
    while ((t = av_dict_iterate(format_options, t)))
        av_log(nullptr, AV_LOG_WARNING, "Option %s skipped - not known to demuxer.\n", t->key);
}

int open_container(ProbedInput* input, const char* name, const InputOpenSettings& settings) {
    AVFormatContext* fmt = avformat_alloc_context();
    if (!fmt)
        return AVERROR(ENOMEM);

    // Transport streams announce their programs over time; without this the
    // later programs would be missed.
    bool scan_all_pmts_added = false;
    if (!av_dict_get(format_options, "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE)) {
        av_dict_set(&format_options, "scan_all_pmts", "1", AV_DICT_DONT_OVERWRITE);
        scan_all_pmts_added = true;
    }
    // avformat_open_input frees the context itself on failure.
    int ret = avformat_open_input(&fmt, name, settings.input_format, &format_options);
    if (ret < 0) {
        av_log(nullptr, AV_LOG_ERROR, "%s: %s\n", name, err_str(ret).c_str());
        return ret;
    }
    input->format_context.reset(fmt);

    if (settings.print_filename) {
        char* url = av_strdup(settings.print_filename);
        if (!url)
            return AVERROR(ENOMEM);
        av_freep(&fmt->url);
        fmt->url = url;
    }
    if (scan_all_pmts_added)
        av_dict_set(&format_options, "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE);
    warn_unused_format_options();
    return 0;
}

}  // namespace

int open_probed_input(ProbedInput* input, const char* name, const InputOpenSettings& settings) {
    int ret = open_container(input, name, settings);
    if (ret >= 0 && settings.find_stream_info)
        ret = run_find_stream_info(input->format_context.get(), name);
    if (ret < 0) {
        input->close();
        return ret;
    }
    AVFormatContext* fmt = input->format_context.get();
    if (summary_is_wanted(settings.show_log))
        av_dump_format(fmt, 0, name, 0);

    input->streams.resize(fmt->nb_streams);
    for (unsigned i = 0; i < fmt->nb_streams; i++) {
        ProbedStream& ps = input->streams[i];
        ps.stream = fmt->streams[i];
        ret = open_stream_decoder(fmt, &ps, static_cast<int>(i), settings.show_log);
        if (ret < 0) {
            input->close();
            return ret;
        }
    }
    return 0;
}

void StreamBookkeeping::reset(int nb_streams) {
    stream_selected.assign(nb_streams, 0);
    packets_read.assign(nb_streams, 0);
    frames_decoded.assign(nb_streams, 0);
}

void StreamBookkeeping::grow(int nb_streams) {
    if (nb_streams <= size())
        return;
    stream_selected.resize(nb_streams, 0);
    packets_read.resize(nb_streams, 0);
    frames_decoded.resize(nb_streams, 0);
}

int select_streams(ProbedInput* input, StreamBookkeeping* book, const char* specifier) {
    AVFormatContext* fmt = input->format_context.get();
    book->reset(input->nb_streams());
    for (int i = 0; i < input->nb_streams(); i++) {
        AVStream* st = input->streams[i].stream;
        if (!specifier) {
            book->stream_selected[i] = 1;
            continue;
        }
        const int ret = avformat_match_stream_specifier(fmt, st, specifier);
        if (ret < 0)
            return ret;
        book->stream_selected[i] = ret > 0;
        if (!ret)
            st->discard = AVDISCARD_ALL;
    }
    return 0;
}

}  // namespace zv
