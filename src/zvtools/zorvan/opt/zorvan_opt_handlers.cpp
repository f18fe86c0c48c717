// Handlers of the transcoder's own option rows. Per-file handlers work on the
// FileOptions being filled; global handlers get the scheduler as context and
// write the process-wide settings.
#include <cerrno>
#include <cstring>
#include <ctime>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
}

#include "zvtools/zorvan/common/zorvan_support.h"
#include "zvtools/zorvan/opt/zorvan_opt.h"
#include "zvtools/zorvan/sched/zorvan_sched.h"

namespace zv {

namespace {

// Many handlers rewrite a short or older option as another row of the same table and apply it
// again, so the value ends up in the list of that row with a stream specifier. Others put an entry
// in the group's codec dictionary, change a process-wide setting, or queue devices and graphs that
// the parse flow creates later. The context pointer is cast without a check, so a row must be
// applied with the context its handler expects: FileOptions for per-file rows, the scheduler for
// global ones. Strings that outlive the call are duplicated or handed over to the list that keeps
// them.
FileOptions* file_options(void* ctx) { return static_cast<FileOptions*>(ctx); }

// Applies value as if it had been given under key, so the stored entry
// carries that key's specifier.
int apply_as(void* ctx, const char* key, const char* value) {
    // A positive result is folded to 0, so handlers can return this value directly.
    int ret = parse_single_option(ctx, key, value, zorvan_options);
    return ret < 0 ? ret : 0;
}

// Duplicates before freeing, so a failed allocation leaves the old value in place and value may
// even be the old string itself.
int replace_string(char** dst, const char* value) {
    char* copy = av_strdup(value);
    if (!copy)
        return AVERROR(ENOMEM);
    av_free(*dst);
    *dst = copy;
    return 0;
}

// Takes ownership of owned in every case and frees it if the array cannot grow. A null string is
// reported as ENOMEM, which lets callers pass the result of av_strdup unchecked.
int append_string(char*** array, int* count, char* owned) {
    if (!owned)
        return AVERROR(ENOMEM);
    // On success the count already includes the new slot, so the string goes to index count - 1.
    int ret = grow_array(array, count, *count + 1);
    if (ret < 0) {
        av_free(owned);
        return ret;
    }
    (*array)[*count - 1] = owned;
    return 0;
}

// The key is stored with any specifier it carries, such as "b:v". Without flags, av_dict_set
// copies both strings and replaces an earlier entry of the same key, so the last option wins.
int set_codec_option(void* ctx, const char* key, const char* value) {
    return av_dict_set(&file_options(ctx)->group->codec_options, key, value, 0);
}

}  // namespace

int opt_recording_timestamp(void* ctx, const char* opt, const char* arg) {
    int64_t us = 0;
    // The final 0 makes the text parse as a date instead of a duration. The result is in
    // microseconds.
    int ret = av_parse_time(&us, arg, 0);
    if (ret < 0)
        return ret;
    // Whole seconds only: 1500000 microseconds becomes 1, and the fraction is dropped.
    time_t seconds = static_cast<time_t>(us / 1000000);
    struct tm utc;
    // A date the platform cannot break down (far out of range) is refused
    // rather than formatted from an undefined record.
    if (!gmtime_r(&seconds, &utc))
        return AVERROR(EINVAL);
    char buf[128];
    strftime(buf, sizeof(buf), "creation_time=%Y-%m-%dT%H:%M:%S%z", &utc);
    ret = apply_as(ctx, "metadata", buf);
    av_log(nullptr, AV_LOG_WARNING, "%s is deprecated, set the 'creation_time' metadata tag instead.\n", opt);
    return ret;
}

// These three differ only in the media letter they append, so a video limit of 100 is stored as if
// -frames:v 100 had been given.
int opt_data_frames(void* ctx, const char*, const char* arg) { return apply_as(ctx, "frames:d", arg); }
int opt_video_frames(void* ctx, const char*, const char* arg) { return apply_as(ctx, "frames:v", arg); }
int opt_audio_frames(void* ctx, const char*, const char* arg) { return apply_as(ctx, "frames:a", arg); }

int opt_progress(void*, const char*, const char* arg) {
    // A dash means standard output, which the pipe protocol uses for writing when no descriptor
    // number follows.
    if (!strcmp(arg, "-"))
        arg = "pipe:";
    AVIOContext* avio = nullptr;
    // The new target is opened before the old one is closed, so a failed open leaves the earlier
    // progress output working.
    int ret = avio_open2(&avio, arg, AVIO_FLAG_WRITE, &interrupt_callback, nullptr);
    if (ret < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Failed to open progress URL \"%s\": %s\n", arg, err_str(ret).c_str());
        return ret;
    }
    // A second -progress replaces the first; the earlier one is closed
    // instead of leaking.
    avio_closep(&transcoder.settings.progress_output);
    transcoder.settings.progress_output = avio;
    return 0;
}

// Warns and returns success, so a command line that carries the option still runs.
int opt_timelimit(void*, const char* opt, const char*) {
    av_log(nullptr, AV_LOG_WARNING, "-%s not implemented on this OS\n", opt);
    return 0;
}

int opt_abort_on(void*, const char*, const char* arg) {
    // The named constants share the unit "flags" with the first entry, which is how the evaluator
    // finds them. Names can be joined, as in empty_output+empty_output_stream. The entry with a
    // null name ends the table.
    static const AVOption opts[] = {
        {"abort_on", nullptr, 0, AV_OPT_TYPE_FLAGS, {.i64 = 0}, (double)INT64_MIN, (double)INT64_MAX, 0, "flags"},
        {"empty_output", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = ABORT_ON_FLAG_EMPTY_OUTPUT}, 0, 0, 0, "flags"},
        {"empty_output_stream", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = ABORT_ON_FLAG_EMPTY_OUTPUT_STREAM}, 0, 0, 0,
         "flags"},
        {nullptr, nullptr, 0, AV_OPT_TYPE_FLAGS, {.i64 = 0}, 0, 0, 0, nullptr},
    };
    static const AVClass abort_on_class = [] {
        AVClass c{};
        c.class_name = "";
        c.item_name = av_default_item_name;
        c.option = opts;
        c.version = LIBAVUTIL_VERSION_INT;
        return c;
    }();
    // The option functions expect an object whose first member points to its AVClass. A lone
    // pointer variable is enough to serve as that object.
    const AVClass* pclass = &abort_on_class;
    return av_opt_eval_flags(&pclass, &opts[0], arg, &transcoder.settings.abort_conditions);
}

int opt_qscale(void* ctx, const char* opt, const char* arg) {
    // Without a specifier the quality applies to video. The exact comparison leaves forms such as
    // "qscale:a" to the code below.
    if (!strcmp(opt, "qscale")) {
        av_log(nullptr, AV_LOG_WARNING, "Please use -q:a or -q:v, -qscale is ambiguous\n");
        return apply_as(ctx, "q:v", arg);
    }
    // Keeps whatever follows the name: "qscale:a" leaves ":a" and gives the key "q:a".
    CharPtr key(av_asprintf("q%s", opt + strlen("qscale")));
    if (!key)
        return AVERROR(ENOMEM);
    return apply_as(ctx, key.get(), arg);
}

int opt_profile(void* ctx, const char* opt, const char* arg) {
    // Only the bare name is redirected to video; "profile:a" or a longer specifier is stored as
    // given.
    if (!strcmp(opt, "profile")) {
        av_log(nullptr, AV_LOG_WARNING, "Please use -profile:a or -profile:v, -profile is ambiguous\n");
        opt = "profile:v";
    }
    int ret = set_codec_option(ctx, opt, arg);
    return ret < 0 ? ret : 0;
}

int opt_filter_threads(void*, const char*, const char* arg) {
    return replace_string(&transcoder.settings.filter_threads, arg);
}

// Complex graphs are kept in command-line order; the filter-graph code
// creates them from this list.
int opt_filter_complex(void*, const char*, const char* arg) {
    PendingGlobalActions& p = transcoder.pending;
    return append_string(&p.filter_complex, &p.nb_filter_complex, av_strdup(arg));
}

int opt_filter_complex_script(void*, const char* opt, const char* arg) {
    // The returned buffer is ours and passes to append_string, which keeps or frees it. The graph
    // joins the same list as -filter_complex, so both forms share one command-line order.
    char* graph = read_file_to_string(arg);
    if (!graph)
        return AVERROR(EINVAL);
    av_log(nullptr, AV_LOG_WARNING, "-%s is deprecated, use -/filter_complex %s instead\n", opt, arg);
    PendingGlobalActions& p = transcoder.pending;
    return append_string(&p.filter_complex, &p.nb_filter_complex, graph);
}

int opt_stats_period(void*, const char*, const char* arg) {
    int64_t period = 0;
    // The final 1 selects duration syntax, so "0.5" gives 500000 microseconds.
    int ret = av_parse_time(&period, arg, 1);
    if (ret < 0)
        return ret;
    // Zero and negative durations parse correctly, so they have to be refused separately. The
    // setting is written only after this check.
    if (period <= 0) {
        av_log(nullptr, AV_LOG_ERROR, "stats_period %s must be positive.\n", arg);
        return AVERROR(EINVAL);
    }
    transcoder.settings.stats_period = period;
    av_log(nullptr, AV_LOG_INFO, "zorvan stats and -progress period set to %s.\n", arg);
    return 0;
}

// Records only a copy of the name in the file's record, which frees it along with the rest.
int opt_attach(void* ctx, const char*, const char* arg) {
    FileOptions* o = file_options(ctx);
    return append_string(&o->attachments, &o->nb_attachments, av_strdup(arg));
}

// The codec shorthands all feed the one codec list. opt_preset searches that list by media letter,
// so a codec given before a preset can influence which preset file is found.
int opt_video_codec(void* ctx, const char*, const char* arg) { return apply_as(ctx, "codec:v", arg); }
int opt_audio_codec(void* ctx, const char*, const char* arg) { return apply_as(ctx, "codec:a", arg); }
int opt_subtitle_codec(void* ctx, const char*, const char* arg) { return apply_as(ctx, "codec:s", arg); }
int opt_data_codec(void* ctx, const char*, const char* arg) { return apply_as(ctx, "codec:d", arg); }

// One value goes to two places: a global metadata tag and the codec option gop_timecode. The
// second is set only if the first was accepted.
int opt_timecode(void* ctx, const char*, const char* arg) {
    CharPtr tcr(av_asprintf("timecode=%s", arg));
    if (!tcr)
        return AVERROR(ENOMEM);
    int ret = apply_as(ctx, "metadata:g", tcr.get());
    if (ret >= 0)
        ret = set_codec_option(ctx, "gop_timecode", arg);
    return ret < 0 ? ret : 0;
}

int opt_vstats_file(void*, const char*, const char* arg) {
    return replace_string(&transcoder.settings.vstats_file, arg);
}

int opt_vstats(void* ctx, const char* opt, const char*) {
    time_t now = time(nullptr);
    struct tm local;
    if (!localtime_r(&now, &local)) {
        // errno may be 0 here, and AVERROR(0) would read as success, so EINVAL stands in.
        int err = errno ? errno : EINVAL;
        av_log(nullptr, AV_LOG_FATAL, "Unable to get current time: %s\n", strerror(err));
        return AVERROR(err);
    }
    char filename[40];
    // Local time names the file: 14:05:09 gives vstats_140509.log. The buffer is local, but
    // opt_vstats_file duplicates it.
    snprintf(filename, sizeof(filename), "vstats_%02d%02d%02d.log", local.tm_hour, local.tm_min, local.tm_sec);
    return opt_vstats_file(ctx, opt, filename);
}

int opt_video_filters(void* ctx, const char*, const char* arg) { return apply_as(ctx, "filter:v", arg); }
int opt_audio_filters(void* ctx, const char*, const char* arg) { return apply_as(ctx, "filter:a", arg); }

// vtag -> tag:v, atag -> tag:a, stag -> tag:s
int opt_old2new(void* ctx, const char* opt, const char* arg) {
    // The first character becomes the specifier and the rest the key, so a row using this handler
    // needs exactly one media letter in front of its name.
    CharPtr key(av_asprintf("%s:%c", opt + 1, *opt));
    if (!key)
        return AVERROR(ENOMEM);
    return apply_as(ctx, key.get(), arg);
}

int opt_streamid(void* ctx, const char* opt, const char* arg) {
    // The argument is const and has to be cut in two, so the work is done on a copy that holds up
    // to 15 characters.
    char idx_str[16];
    av_strlcpy(idx_str, arg, sizeof(idx_str));
    char* p = strchr(idx_str, ':');
    if (!p) {
        av_log(nullptr, AV_LOG_FATAL, "Invalid value '%s' for option '%s', required syntax is 'index:value'\n", arg,
               opt);
        return AVERROR(EINVAL);
    }
    *p++ = '\0';
    // For "0:257" the key is "0" and the value "257". Both stay text here, and a second entry for
    // the same index replaces the first.
    int ret = av_dict_set(&file_options(ctx)->streamid, idx_str, p, 0);
    return ret < 0 ? ret : 0;
}

// "ab" becomes "b:a" and a bare "b" becomes "b:v" with a warning. Names that already have a
// specifier pass through unchanged.
int opt_bitrate(void* ctx, const char* opt, const char* arg) {
    if (!strcmp(opt, "ab")) {
        opt = "b:a";
    } else if (!strcmp(opt, "b")) {
        av_log(nullptr, AV_LOG_WARNING, "Please use -b:a or -b:v, -b is ambiguous\n");
        opt = "b:v";
    }
    int ret = set_codec_option(ctx, opt, arg);
    return ret < 0 ? ret : 0;
}

int opt_audio_qscale(void* ctx, const char*, const char* arg) { return apply_as(ctx, "q:a", arg); }

// A global row, so the context is the scheduler and not a FileOptions.
int opt_sdp_file(void* ctx, const char*, const char* arg) {
    return static_cast<Scheduler*>(ctx)->set_sdp_filename(arg);
}

int opt_preset(void* ctx, const char* opt, const char* arg) {
    FileOptions* o = file_options(ctx);
    // The first letter of apre/vpre/spre selects the media type whose codec
    // choice so far names codec-specific preset files; fpre has none.
    const char letter[2] = {opt[0], '\0'};
    // Null when no codec entry has exactly this letter as its specifier, so the codec option must
    // come before the preset to count.
    const char* codec_name = find_type_specific_string(&o->codec, letter);
    // Nonzero exactly while a preset is being applied, and a counter so that presets may nest.
    // There is no return before the decrement, so a failing preset restores it too.
    o->preset_depth++;
    int ret = apply_zvpreset(o, zorvan_options, opt, arg, codec_name, &o->group->codec_options,
                             &o->group->format_options);
    o->preset_depth--;
    return ret;
}

int opt_init_hw_device(void*, const char*, const char* arg) {
    if (!strcmp(arg, "list")) {
        printf("Supported hardware device types:\n");
        // AV_HWDEVICE_TYPE_NONE both starts the iteration and marks its end.
        for (AVHWDeviceType type = av_hwdevice_iterate_types(AV_HWDEVICE_TYPE_NONE); type != AV_HWDEVICE_TYPE_NONE;
             type = av_hwdevice_iterate_types(type))
            printf("%s\n", av_hwdevice_get_type_name(type));
        printf("\n");
        // Listing is a complete request, so the parse stops here and the program ends
        // successfully.
        return AVERROR_EXIT;
    }
    PendingGlobalActions& p = transcoder.pending;
    return append_string(&p.init_hw_device, &p.nb_init_hw_device, av_strdup(arg));
}

int opt_filter_hw_device(void*, const char*, const char* arg) {
    // The device itself is created after all global options, so a second -filter_hw_device on the
    // same command line shows up only as a pending name. Both places are checked.
    if (transcoder.settings.filter_device || transcoder.pending.filter_hw_device) {
        av_log(nullptr, AV_LOG_ERROR, "Only one filter device can be used.\n");
        return AVERROR(EINVAL);
    }
    return replace_string(&transcoder.pending.filter_hw_device, arg);
}

int opt_deprecated_noop(void*, const char* opt, const char*) {
    av_log(nullptr, AV_LOG_WARNING, "Option -%s is deprecated and has no effect\n", opt);
    return 0;
}

int opt_vsync(void*, const char*, const char* arg) {
    av_log(nullptr, AV_LOG_WARNING, "-vsync is deprecated. Use -fps_mode\n");
    // The two -1 indices only fill parameters used by the per-stream error message, which the
    // global form cannot reach.
    return parse_fps_mode(arg, &transcoder.settings.global_fps_mode, -1, -1, 1);
}

// Names match without regard to case. In the per-stream form an unknown name is an error and
// leaves *dst untouched; "auto" is accepted by name only there.
int parse_fps_mode(const char* arg, int* dst, int file_idx, int st_idx, int is_global) {
    if (!av_strcasecmp(arg, "cfr")) {
        *dst = FPS_MODE_CFR;
    } else if (!av_strcasecmp(arg, "vfr")) {
        *dst = FPS_MODE_VFR;
    } else if (!av_strcasecmp(arg, "passthrough")) {
        *dst = FPS_MODE_PASSTHROUGH;
    } else if (!av_strcasecmp(arg, "drop")) {
        av_log(nullptr, AV_LOG_WARNING, "-vsync/fps_mode drop is deprecated\n");
        *dst = FPS_MODE_DROP;
    } else if (!is_global && !av_strcasecmp(arg, "auto")) {
        *dst = FPS_MODE_AUTO;
    } else if (!is_global) {
        av_log(nullptr, AV_LOG_FATAL, "Invalid value %s specified for fps_mode of #%d:%d.\n", arg, file_idx, st_idx);
        return AVERROR(EINVAL);
    }
    // No name accepted in the global form yields FPS_MODE_AUTO, so finding it here means no name
    // matched and *dst still has its earlier value. The text is then read as a number from -1 to
    // 2, and anything else is an error.
    if (is_global && *dst == FPS_MODE_AUTO) {
        double num = 0;
        int ret = parse_numeric_value("vsync", arg, OPT_TYPE_INT, -1, 2, &num);
        if (ret < 0)
            return ret;
        *dst = static_cast<int>(num);
        av_log(nullptr, AV_LOG_WARNING,
               "Passing a number to -vsync is deprecated, use a string argument as described in the manual.\n");
    }
    return 0;
}

}  // namespace zv
