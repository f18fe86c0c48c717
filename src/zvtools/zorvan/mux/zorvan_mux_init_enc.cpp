// Setup of encoded output streams: encoder options and presets, statistics
// writers, video encoder settings and the frame-rate mode.
#include "zvtools/zorvan/mux/zorvan_mux_init_enc.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
}

#include "zvtools/cmdline/cmdutils.h"
#include "zvtools/zorvan/common/zorvan_input.h"
#include "zvtools/zorvan/common/zorvan_support.h"

namespace zv {

namespace {

// Null means that the option was not given for this stream, and callers then keep their default.
// The text is borrowed and must not be freed.
const char* resolved(OutputFile* of, const SpecifierOptionList* sol, OutputStream* ost) {
    const char* s = nullptr;
    resolve_stream_string(ost, sol, of->format_context, ost->stream, &s);
    return s;
}

// -pre: key=value lines of an encoder preset file, added without replacing
// what the command line gave.
int apply_encoder_preset(OutputStream* ost, const char* name, AVDictionary** opts) {
    char filename[kPresetPathSize];
    FILE* f = find_preset_file(filename, sizeof(filename), name, 0, ost->enc_ctx->codec->name);
    if (!f) {
        av_log(ost, AV_LOG_FATAL, "Preset %s specified, but could not be opened.\n", name);
        return AVERROR(ENOENT);
    }
    int ret = 0;
    std::string line;
    for (int c = 0; ret >= 0;) {
        // A newline, a NUL byte and the end of the file all end a line. The end of the file is
        // tested only after the collected line has been handled, so a last line without a newline
        // still counts.
        c = fgetc(f);
        if (c != EOF && c != '\n' && c != 0) {
            line += static_cast<char>(c);
            continue;
        }
        if (!line.empty() && line[0] != '#') {
            // Only the first equals sign separates, so "params=a=b" gives the key "params" and the
            // value "a=b".
            size_t eq = line.find('=');
            if (eq == std::string::npos) {
                av_log(ost, AV_LOG_FATAL, "Invalid line found in the preset file.\n");
                ret = AVERROR(EINVAL);
                break;
            }
            // With crf=20 on the command line, crf=23 in the preset has no effect. For a key
            // repeated within the preset the first line wins for the same reason.
            ret = av_dict_set(opts, line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), AV_DICT_DONT_OVERWRITE);
        }
        line.clear();
        if (c == EOF)
            break;
    }
    fclose(f);
    return ret < 0 ? ret : 0;
}

// Fills up to three writers, each with its own path and format option. A writer without a path is
// left alone, even if a format was given for it.
int setup_stats_writers(OutputFile* of, FileOptions* o, OutputStream* ost) {
    if (ost->type != AVMEDIA_TYPE_VIDEO && ost->type != AVMEDIA_TYPE_AUDIO)
        return 0;
    constexpr const char* kDefaultFormat = "{fidx} {sidx} {n} {t}";
    struct Writer {
        SpecifierOptionList* path;
        SpecifierOptionList* format;
        StatsWriter* w;
        bool pre;
    };
    // The last field tells parse_stats_format which directives to accept. Only the first writer
    // sees frames before encoding; the other two deal with packets, so packet directives such as
    // "size" are valid there.
    const Writer writers[] = {
        {&o->stats_enc_pre, &o->stats_enc_pre_fmt, &ost->enc_stats_pre, true},
        {&o->stats_enc_post, &o->stats_enc_post_fmt, &ost->enc_stats_post, false},
        {&o->stats_mux_pre, &o->stats_mux_pre_fmt, &ost->mux_stats, false},
    };
    for (const Writer& w : writers) {
        const char* path = resolved(of, w.path, ost);
        if (!path)
            continue;
        const char* format = resolved(of, w.format, ost);
        int ret = parse_stats_format(ost, w.w, w.pre, path, format ? format : kDefaultFormat);
        if (ret < 0)
            return ret;
    }
    return 0;
}

int parse_enc_time_base(OutputStream* ost, const char* text, AVRational* tb) {
    if (ost->type == AVMEDIA_TYPE_SUBTITLE) {
        av_log(ost, AV_LOG_WARNING, "-enc_time_base not supported for subtitles, ignoring\n");
        return 0;
    }
    // The two keywords are stored as marker values with a zero denominator. A parsed ratio can
    // never look like them, because the check below rejects any denominator under 1.
    if (!strcmp(text, "demux")) {
        *tb = {-1, 0};
        return 0;
    }
    if (!strcmp(text, "filter")) {
        *tb = {-2, 0};
        return 0;
    }
    // A text such as "1:90000" becomes 1/90000. A negative numerator draws a warning but is still
    // stored.
    AVRational q;
    int ret = av_parse_ratio(&q, text, INT_MAX, 0, nullptr);
    if (ret < 0 || q.den < 1) {
        av_log(ost, AV_LOG_FATAL, "Invalid time base: %s\n", text);
        return ret < 0 ? ret : AVERROR(EINVAL);
    }
    if (q.num < 0)
        av_log(ost, AV_LOG_WARNING, "-enc_time_base -1 is deprecated, use -enc_time_base demux\n");
    *tb = q;
    return 0;
}

}  // namespace

// Collects the options in a dictionary, first those of the command line, then those of the preset,
// which may only fill gaps. The encoder takes what it knows, and check_unused_options decides on
// what remains. Options matched here are also noted in used_codec_options, which
// open_output_file_steps checks once all streams exist.
int apply_encoder_options(OutputFile* of, FileOptions* o, OutputStream* ost, EncoderOptionResult* res) {
    AVCodecContext* c = ost->enc_ctx;
    Dict opts;
    int ret = codec_options_for_stream(o->group->codec_options, c->codec_id, of->format_context, ost->stream,
                                       c->codec, opts.addr(), &of->used_codec_options);
    if (ret < 0)
        return ret;
    if (const char* preset = resolved(of, &o->pre, ost)) {
        if ((ret = apply_encoder_preset(ost, preset, opts.addr())) < 0)
            return ret;
    }
    resolve_stream_int(ost, &o->autoscale, of->format_context, ost->stream, &res->autoscale);
    if ((ret = setup_stats_writers(of, o, ost)) < 0)
        return ret;
    if (const char* tb = resolved(of, &o->enc_time_base, ost)) {
        if ((ret = parse_enc_time_base(ost, tb, &res->enc_tb)) < 0)
            return ret;
    }
    // Must be asked before av_opt_set_dict2, which removes each entry it applies. A "threads" line
    // in the preset counts as given too.
    res->threads_given = av_dict_get(opts.get(), "threads", nullptr, 0) != nullptr;
    // The child search is what reaches the encoder's private options besides the generic ones.
    ret = av_opt_set_dict2(c, opts.addr(), AV_OPT_SEARCH_CHILDREN);
    if (ret < 0) {
        av_log(ost, AV_LOG_ERROR, "Error applying encoder options: %s\n", err_str(ret).c_str());
        return ret;
    }
    if ((ret = check_unused_options(opts.get())) < 0)
        return ret;
    // Zero lets libavcodec choose the number of threads; a value from the user or the preset
    // stays.
    if (!res->threads_given)
        c->thread_count = 0;
    return 0;
}

// ------------------------------------------------------------ video

namespace {

// The list must not be null and ends with AV_PIX_FMT_NONE.
bool format_supported(const AVPixelFormat* list, AVPixelFormat f) {
    for (int i = 0; list[i] != AV_PIX_FMT_NONE; i++)
        if (list[i] == f)
            return true;
    return false;
}

// An encoder that lacks the requested format gets the other-endian form of
// it, else the closest format it supports.
int choose_pixel_format(OutputStream* ost, const char* name) {
    AVCodecContext* c = ost->enc_ctx;
    AVPixelFormat fmt = av_get_pix_fmt(name);
    if (fmt == AV_PIX_FMT_NONE) {
        av_log(ost, AV_LOG_FATAL, "Unknown pixel format requested: %s.\n", name);
        c->pix_fmt = AV_PIX_FMT_NONE;
        return AVERROR(EINVAL);
    }
    const void* cfg = nullptr;
    if (avcodec_get_supported_config(c, nullptr, AV_CODEC_CONFIG_PIX_FORMAT, 0, &cfg, nullptr) < 0)
        return AVERROR(EINVAL);
    const auto* list = static_cast<const AVPixelFormat*>(cfg);
    // A null list means that the encoder states no restriction, so the requested format is used as
    // it is.
    if (list && !format_supported(list, fmt)) {
        const char* canonical = av_get_pix_fmt_name(fmt);
        size_t len = strlen(canonical);
        // Applies only to names given without their byte order. On a little-endian machine
        // "yuv420p10" resolves to "yuv420p10le"; if the encoder lacks that, "yuv420p10be" is
        // tried. A request for "yuv420p10le" equals the canonical name and goes straight to the
        // closest match.
        if (strcmp(name, canonical) && len > 2 &&
            (!strcmp(canonical + len - 2, "le") || !strcmp(canonical + len - 2, "be"))) {
            std::string other = std::string(name) + (!strcmp(canonical + len - 2, "le") ? "be" : "le");
            AVPixelFormat alt = av_get_pix_fmt(other.c_str());
            if (alt != AV_PIX_FMT_NONE && format_supported(list, alt)) {
                av_log(ost, AV_LOG_VERBOSE, "Mapping pixel format %s->%s\n", name, other.c_str());
                fmt = alt;
            }
        }
        if (!format_supported(list, fmt)) {
            const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(fmt);
            // An even number of components is taken as having alpha: 2 for gray with alpha, 4 for
            // RGBA, but 3 for yuv420p. It makes the loss of alpha count in the comparison.
            int has_alpha = desc ? desc->nb_components % 2 == 0 : 0;
            // Each supported format is compared with the best so far. Starting from
            // AV_PIX_FMT_NONE, the first entry wins its round by default.
            AVPixelFormat best = AV_PIX_FMT_NONE;
            for (int i = 0; list[i] != AV_PIX_FMT_NONE; i++)
                best = av_find_best_pix_fmt_of_2(best, list[i], fmt, has_alpha, nullptr);
            av_log(nullptr, AV_LOG_WARNING, "Incompatible pixel format '%s' for codec '%s', auto-selecting format '%s'\n",
                   av_get_pix_fmt_name(fmt), c->codec->name, av_get_pix_fmt_name(best));
            fmt = best;
        }
    }
    c->pix_fmt = fmt;
    return 0;
}

// Reads 64 comma-separated coefficients into dest, which must have room for all of them. The loop
// ends before looking for a comma after number 63, so text behind the last coefficient is ignored.
// The index in the error message is that of the last number read.
int parse_matrix(OutputStream* ost, uint16_t* dest, const char* str) {
    const char* p = str;
    for (int i = 0;; i++) {
        dest[i] = static_cast<uint16_t>(atoi(p));
        if (i == 63)
            break;
        p = strchr(p, ',');
        if (!p) {
            av_log(ost, AV_LOG_FATAL, "Syntax error in matrix \"%s\" at coeff %d\n", str, i);
            return AVERROR(EINVAL);
        }
        p++;
    }
    return 0;
}

int apply_matrix(OutputFile* of, OutputStream* ost, SpecifierOptionList* sol, uint16_t** dest) {
    const char* text = resolved(of, sol, ost);
    if (!text)
        return 0;
    *dest = static_cast<uint16_t*>(av_calloc(64, sizeof(**dest)));
    if (!*dest)
        return AVERROR(ENOMEM);
    return parse_matrix(ost, *dest, text);
}

// Entries have the form start,end,q and are separated by slashes. "0,99,20/100,199,-50" gives
// frames 0 to 99 a fixed qscale of 20 and frames 100 to 199 a quality factor of 0.5.
int parse_rc_override(OutputStream* ost, const char* text) {
    AVCodecContext* c = ost->enc_ctx;
    int count = 0;
    for (const char* p = text; p; count++) {
        int start, end, q;
        if (sscanf(p, "%d,%d,%d", &start, &end, &q) != 3) {
            av_log(ost, AV_LOG_FATAL, "error parsing rc_override\n");
            return AVERROR(EINVAL);
        }
        auto* grown = static_cast<RcOverride*>(av_realloc_array(c->rc_override, count + 1, sizeof(RcOverride)));
        if (!grown) {
            av_log(ost, AV_LOG_FATAL, "Could not (re)allocate memory for rc_override.\n");
            return AVERROR(ENOMEM);
        }
        // The old array may have moved, so the context gets the new address at once; it then owns
        // the entries even if a later one fails to parse.
        c->rc_override = grown;
        grown[count].start_frame = start;
        grown[count].end_frame = end;
        // A positive q is a quantizer; zero or a negative q is a percentage with its sign turned,
        // stored as a factor.
        if (q > 0) {
            grown[count].qscale = q;
            grown[count].quality_factor = 1.0f;
        } else {
            grown[count].qscale = 0;
            grown[count].quality_factor = -q / 100.0f;
        }
        p = strchr(p, '/');
        if (p)
            p++;
    }
    // Set only after the whole text was read, so a failed parse never publishes a partial count.
    c->rc_override_count = count;
    return 0;
}

// Numbers streams across all output files. If files 0 and 1 have 2 and 3 streams, stream 1 of file
// 2 gets 1 + 2 + 3 = 6. The earlier files must have all their streams by then, or the number would
// not be unique.
int global_stream_index(const OutputFile* of, const OutputStream* ost) {
    int index = ost->index;
    for (int i = 0; i < of->index; i++)
        index += transcoder.output_files[i]->nb_streams;
    return index;
}

// The value is a pair of bits: 1 for the first pass, 2 for the second, 3 for both at once. The log
// name ends in the global stream index, so both passes need the same layout of files and streams
// to find the same log.
int apply_pass(OutputFile* of, FileOptions* o, OutputStream* ost) {
    AVCodecContext* c = ost->enc_ctx;
    int pass = 0;
    resolve_stream_int(ost, &o->pass, of->format_context, ost->stream, &pass);
    if (pass & 1)
        c->flags |= AV_CODEC_FLAG_PASS1;
    if (pass & 2)
        c->flags |= AV_CODEC_FLAG_PASS2;
    if (const char* prefix = resolved(of, &o->passlogfile, ost)) {
        av_freep(&ost->logfile_prefix);
        if (!(ost->logfile_prefix = av_strdup(prefix)))
            return AVERROR(ENOMEM);
    }
    if (!pass)
        return 0;
    std::string name = str_printf("%s-%d.log", ost->logfile_prefix ? ost->logfile_prefix : "zorvan2pass",
                                  global_stream_index(of, ost));
    const char* codec = c->codec->name;
    // These encoders handle their statistics file themselves and only need its name. A "stats"
    // option that the user has set is respected; the value fetched here serves only to see that
    // the option exists.
    if (!strcmp(codec, "libx264") || !strcmp(codec, "libvvenc")) {
        uint8_t* current = nullptr;
        if (av_opt_get(c, "stats", AV_OPT_SEARCH_CHILDREN, &current) >= 0) {
            bool is_default = av_opt_is_set_to_default_by_name(c, "stats", AV_OPT_SEARCH_CHILDREN) > 0;
            av_free(current);
            if (is_default)
                av_opt_set(c, "stats", name.c_str(), AV_OPT_SEARCH_CHILDREN);
        }
        return 0;
    }
    // With both bits set the old log has to be read before the block below runs, because opening
    // it with "wb" empties it.
    if (pass & 2) {
        char* text = read_file_to_string(name.c_str());
        if (!text) {
            av_log(ost, AV_LOG_FATAL, "Error reading log file '%s' for pass-2 encoding\n", name.c_str());
            return AVERROR(EIO);
        }
        c->stats_in = text;
    }
    if (pass & 1) {
        ost->logfile = fopen(name.c_str(), "wb");
        if (!ost->logfile) {
            // Saved at once, since logging may change errno.
            int err = errno;
            av_log(ost, AV_LOG_FATAL, "Cannot write log file '%s' for pass-1 encoding: %s\n", name.c_str(),
                   strerror(err));
            return AVERROR(err);
        }
    }
    return 0;
}

// The frame-rate mode from the rate options and the output format.
int resolve_fps_mode(OutputFile* of, OutputStream* ost, int* mode) {
    // A given rate turns the automatic mode into CFR and refuses any explicit mode other than CFR
    // or VSCFR. Without a rate, an explicit mode is final and returns here, so only the automatic
    // mode looks at the output format.
    if (ost->frame_rate.num || ost->max_frame_rate.num) {
        if (*mode == FPS_MODE_AUTO) {
            *mode = FPS_MODE_CFR;
        } else if (*mode != FPS_MODE_CFR && *mode != FPS_MODE_VSCFR) {
            av_log(ost, AV_LOG_FATAL,
                   "One of -r/-fpsmax was specified together a non-CFR -vsync/-fps_mode. This is contradictory.\n");
            return AVERROR(EINVAL);
        }
    } else if (*mode != FPS_MODE_AUTO) {
        if (*mode == FPS_MODE_DROP)
            ost->drop_timestamps = 1;
        return 0;
    } else {
        const AVOutputFormat* fmt = of->format_context->oformat;
        // Tested by name ahead of the flags, so avi gets VFR whatever its flags say.
        if (!strcmp(fmt->name, "avi"))
            *mode = FPS_MODE_VFR;
        else if (fmt->flags & AVFMT_VARIABLE_FPS)
            *mode = (fmt->flags & AVFMT_NOTIMESTAMPS) ? FPS_MODE_PASSTHROUGH : FPS_MODE_VFR;
        else
            *mode = FPS_MODE_CFR;
    }
    // Reached by a CFR chosen automatically or one combined with a rate; an explicit cfr without a
    // rate has already returned. It becomes VSCFR if the input file has just one stream and no
    // user timestamp offset, or if timestamps are copied.
    if (*mode == FPS_MODE_CFR) {
        const InputStream* ist = ost->input_stream;
        bool single = ist && ist->file->nb_streams == 1 && !ist->file->user_ts_offset;
        if (single || transcoder.settings.copyts)
            *mode = FPS_MODE_VSCFR;
    }
    return 0;
}

}  // namespace

// Both pointers are read and written: an option that is not given leaves the caller's value, and
// fps_mode is then resolved further. The rates in ost must already be set, because
// resolve_fps_mode depends on them.
int apply_video_encoder_settings(OutputFile* of, FileOptions* o, OutputStream* ost, int* keep_pix_fmt,
                                 int* fps_mode) {
    AVCodecContext* c = ost->enc_ctx;
    int ret;
    if (const char* size = resolved(of, &o->s, ost)) {
        if (av_parse_video_size(&c->width, &c->height, size) < 0) {
            av_log(ost, AV_LOG_FATAL, "Invalid frame size: %s.\n", size);
            return AVERROR(EINVAL);
        }
    }
    if (const char* pix = resolved(of, &o->pix_fmt, ost)) {
        // A leading plus sets the keep flag. "+yuv420p" also selects that format, while "+" alone
        // leaves pix_fmt as it is.
        if (*pix == '+') {
            *keep_pix_fmt = 1;
            pix++;
        }
        if (*pix && (ret = choose_pixel_format(ost, pix)) < 0)
            return ret;
    }
    if ((ret = apply_matrix(of, ost, &o->intra_matrix, &c->intra_matrix)) < 0 ||
        (ret = apply_matrix(of, ost, &o->inter_matrix, &c->inter_matrix)) < 0 ||
        (ret = apply_matrix(of, ost, &o->chroma_intra_matrix, &c->chroma_intra_matrix)) < 0)
        return ret;
    if (const char* rc = resolved(of, &o->rc_override, ost)) {
        if ((ret = parse_rc_override(ost, rc)) < 0)
            return ret;
    }
    if ((ret = apply_pass(of, o, ost)) < 0)
        return ret;
    resolve_stream_int(ost, &o->force_fps, of->format_context, ost->stream, &ost->force_fps);
    // Minus one marks the option as not given, so the warning appears only for a value of 0 or
    // more.
    ost->top_field_first = -1;
    resolve_stream_int(ost, &o->top, of->format_context, ost->stream, &ost->top_field_first);
    if (ost->top_field_first >= 0)
        av_log(ost, AV_LOG_WARNING, "-top is deprecated, use the setfield filter instead\n");
    if (const char* mode = resolved(of, &o->fps_mode, ost)) {
        if ((ret = parse_fps_mode(mode, fps_mode, of->index, ost->index, 0)) < 0)
            return ret;
    }
    if ((ret = resolve_fps_mode(of, ost, fps_mode)) < 0)
        return ret;
    ost->fps_mode = *fps_mode;
    return 0;
}

// ------------------------------------------------------ statistics files

namespace {

// Owns the open context. The io pointer in a StatsWriter is only borrowed from here.
struct StatsFile {
    std::string path;
    AVIOContext* io;
};
std::vector<StatsFile> stats_files;  // main thread while parsing; closed at exit

struct Directive {
    int kind;
    const char* name;
    int only;  // 0 any, 1 pre only, 2 post only
    bool needs_input;
};

// Names are matched as a whole, so "n" and "ni" do not clash and the order of entries does not
// matter. Entries marked 2 describe an encoded packet, those marked 1 the samples of a frame.
const Directive kDirectives[] = {
    {STATS_FILE_IDX, "fidx", 0, false},     {STATS_STREAM_IDX, "sidx", 0, false},
    {STATS_FRAME_NUM, "n", 0, false},       {STATS_FRAME_NUM_IN, "ni", 0, true},
    {STATS_TIMEBASE, "tb", 0, false},       {STATS_TIMEBASE_IN, "tbi", 0, true},
    {STATS_PTS, "pts", 0, false},           {STATS_TIME, "t", 0, false},
    {STATS_PTS_IN, "ptsi", 0, true},        {STATS_TIME_IN, "ti", 0, true},
    {STATS_DTS, "dts", 2, false},           {STATS_DTS_TIME, "dt", 2, false},
    {STATS_SAMPLE_NUM, "sn", 1, false},     {STATS_NB_SAMPLES, "samp", 1, false},
    {STATS_PKT_SIZE, "size", 2, false},     {STATS_BITRATE, "br", 2, false},
    {STATS_AVG_BITRATE, "abr", 2, false},   {STATS_KEYFRAME, "key", 2, false},
};

int add_component(StatsWriter* w, int kind, const std::string& text) {
    auto* grown = static_cast<StatsComponent*>(
        av_realloc_array(w->components, w->nb_components + 1, sizeof(StatsComponent)));
    if (!grown)
        return AVERROR(ENOMEM);
    // The array may have moved, so it is stored before anything else can fail. The count goes up
    // only at the end, which keeps a slot whose text could not be copied out of use.
    w->components = grown;
    StatsComponent& c = grown[w->nb_components];
    c.kind = kind;
    c.text = nullptr;
    c.len = 0;
    if (kind == STATS_LITERAL) {
        c.text = av_strdup(text.c_str());
        if (!c.text)
            return AVERROR(ENOMEM);
        c.len = text.size();
    }
    w->nb_components++;
    return 0;
}

// Reads up to stop (or the end) with backslash escapes; *p moves past it.
std::string read_segment(const char** p, char stop, bool* found_stop) {
    std::string out;
    *found_stop = false;
    while (**p) {
        char ch = **p;
        // A backslash makes the next character literal, so "\{" yields a brace instead of starting
        // a directive. A lone backslash at the end of the text is kept.
        if (ch == '\\' && (*p)[1]) {
            out += (*p)[1];
            *p += 2;
            continue;
        }
        if (ch == stop) {
            *found_stop = true;
            (*p)++;
            return out;
        }
        out += ch;
        (*p)++;
    }
    return out;
}

int add_directive(OutputStream* ost, StatsWriter* w, bool is_pre, const std::string& name, const char* format) {
    if (name.empty()) {
        av_log(ost, AV_LOG_ERROR, "Empty formatting directive in: %s\n", format);
        return AVERROR(EINVAL);
    }
    for (const Directive& d : kDirectives) {
        if (name != d.name)
            continue;
        // For example, "size" is refused before encoding, as there is no packet yet, and "samp" is
        // refused after it.
        if ((d.only == 2 && is_pre) || (d.only == 1 && !is_pre)) {
            av_log(ost, AV_LOG_ERROR, "Format directive '%s' may only be used %s-encoding\n", d.name,
                   d.only == 2 ? "post" : "pre");
            return AVERROR(EINVAL);
        }
        // Only a warning: the component is still added and the run goes on.
        if (d.needs_input && !ost->input_stream)
            av_log(ost, AV_LOG_WARNING,
                   "Format directive '%s' is unavailable, because this output stream has no associated input "
                   "stream\n",
                   d.name);
        return add_component(w, d.kind, "");
    }
    av_log(ost, AV_LOG_ERROR, "Invalid format directive: %s\n", name.c_str());
    return AVERROR(EINVAL);
}

int open_stats_output(OutputStream* ost, StatsWriter* w, const char* path) {
    // Writers with the same path share one context, so their output goes into one file instead of
    // each truncating it. Paths are compared as text, so "a.log" and "./a.log" count as different.
    for (const StatsFile& f : stats_files)
        if (f.path == path) {
            w->io = f.io;
            return 0;
        }
    AVIOContext* io = nullptr;
    int ret = avio_open2(&io, path, AVIO_FLAG_WRITE, &interrupt_callback, nullptr);
    if (ret < 0) {
        av_log(ost, AV_LOG_ERROR, "Error opening stats file '%s': %s\n", path, err_str(ret).c_str());
        return ret;
    }
    // Growing the vector may throw. The context is not owned by anything yet, so it is closed here
    // and the exception becomes an error code.
    try {
        stats_files.push_back({path, io});
    } catch (...) {
        avio_closep(&io);
        return AVERROR(ENOMEM);
    }
    w->io = io;
    return 0;
}

}  // namespace

// Splits the format into alternating literals and directives. "{fidx} {n}" gives three components:
// the file index, a literal space and the frame number. Components added before an error stay in
// the writer.
int parse_stats_format(OutputStream* ost, StatsWriter* w, bool is_pre, const char* path, const char* format) {
    for (const char* p = format; *p;) {
        bool brace = false;
        std::string literal = read_segment(&p, '{', &brace);
        int ret;
        if (!literal.empty() && (ret = add_component(w, STATS_LITERAL, literal)) < 0)
            return ret;
        // The text ended without another brace, so the literal just added was the last component.
        if (!brace)
            break;
        bool closed = false;
        std::string name = read_segment(&p, '}', &closed);
        if (!closed) {
            av_log(ost, AV_LOG_ERROR, "Missing closing brace in: %s\n", format);
            return AVERROR(EINVAL);
        }
        if ((ret = add_directive(ost, w, is_pre, name, format)) < 0)
            return ret;
    }
    // Opened last, so that a malformed format neither creates nor truncates a file.
    return open_stats_output(ost, w, path);
}

// Each context is closed once, however many writers share it. The writers' io pointers are not
// cleared, so nothing may write statistics after this call.
void close_stats_files() {
    for (StatsFile& f : stats_files)
        avio_closep(&f.io);
    stats_files.clear();
}

}  // namespace zv
