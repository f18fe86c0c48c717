// Banner, version, build configuration, licence and the -h topics.
#include <cstring>

#include "build_config.h"
#include "zvtools/cmdline/opt_common.h"
#include "zvtools/cmdline/optional_libs.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/hwcontext.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

namespace zv {

namespace {

// Prints program and library details and resolves help topics. help_option splits "topic=name",
// looks the topic up in a table and calls a show function, which finds the component in the
// libraries and prints its description and options; other topics go to show_help_default. The
// version, build configuration and help handlers first install help_log_callback, so text sent
// through av_log joins the printf output on standard output, whereas print_banner logs through
// whatever callback is in place. The library table feeds both the banner and the version output.
struct LibraryInfo {
    const char* name;  // without "lib"
    int major, minor, micro;  // compiled against
    unsigned (*version)();
    const char* (*configuration)();
    // Null for the libraries every program links; otherwise whether the
    // library could be loaded (it is skipped when not).
    bool (*available)();
};

// Rows print in this order. The last three reach their functions through a library pointer that
// may be null, so available must return true before version or configuration is called.
const LibraryInfo kLibraries[] = {
    {"avutil", LIBAVUTIL_VERSION_MAJOR, LIBAVUTIL_VERSION_MINOR, LIBAVUTIL_VERSION_MICRO, avutil_version,
     avutil_configuration, nullptr},
    {"avcodec", LIBAVCODEC_VERSION_MAJOR, LIBAVCODEC_VERSION_MINOR, LIBAVCODEC_VERSION_MICRO, avcodec_version,
     avcodec_configuration, nullptr},
    {"avformat", LIBAVFORMAT_VERSION_MAJOR, LIBAVFORMAT_VERSION_MINOR, LIBAVFORMAT_VERSION_MICRO,
     avformat_version, avformat_configuration, nullptr},
    {"avfilter", LIBAVFILTER_VERSION_MAJOR, LIBAVFILTER_VERSION_MINOR, LIBAVFILTER_VERSION_MICRO,
     [] { return filter_library()->version(); }, [] { return filter_library()->configuration(); },
     [] { return filter_library() != nullptr; }},
    {"swscale", LIBSWSCALE_VERSION_MAJOR, LIBSWSCALE_VERSION_MINOR, LIBSWSCALE_VERSION_MICRO,
     [] { return scale_library()->version(); }, [] { return scale_library()->configuration(); },
     [] { return scale_library() != nullptr; }},
    {"swresample", LIBSWRESAMPLE_VERSION_MAJOR, LIBSWRESAMPLE_VERSION_MINOR, LIBSWRESAMPLE_VERSION_MICRO,
     [] { return resample_library()->version(); }, [] { return resample_library()->configuration(); },
     [] { return resample_library() != nullptr; }},
};

// Kept for the life of the process, so the warning line appears once even when several calls find
// differences; the configuration lines of the differing libraries are not limited by it.
bool config_mismatch_warned = false;

void print_program_info(int flags) {
    const char* indent = (flags & SHOW_INDENT) ? "  " : "";
    av_log(nullptr, AV_LOG_INFO, "%s version " ZV_PROGRAM_VERSION, program_name);
    av_log(nullptr, AV_LOG_INFO, "\n");
    av_log(nullptr, AV_LOG_INFO, "%sbuilt with %s\n", indent, ZV_CC_IDENT);
    av_log(nullptr, AV_LOG_INFO, "%sconfiguration: %s\n", indent, build_configuration());
}

// Names arrive null for the topic "decoder" and empty for "decoder="; both count as missing.
bool has_name(const char* name) { return name && *name; }

void print_codec_capabilities(const AVCodec* c) {
    static const struct {
        int cap;
        const char* text;
    } kCaps[] = {
        {AV_CODEC_CAP_DRAW_HORIZ_BAND, "horizband "},
        {AV_CODEC_CAP_DR1, "dr1 "},
        {AV_CODEC_CAP_DELAY, "delay "},
        {AV_CODEC_CAP_SMALL_LAST_FRAME, "small "},
        {AV_CODEC_CAP_EXPERIMENTAL, "exp "},
        {AV_CODEC_CAP_CHANNEL_CONF, "chconf "},
        {AV_CODEC_CAP_PARAM_CHANGE, "paramchange "},
        {AV_CODEC_CAP_VARIABLE_FRAME_SIZE, "variable "},
        {AV_CODEC_CAP_FRAME_THREADS | AV_CODEC_CAP_SLICE_THREADS | AV_CODEC_CAP_OTHER_THREADS, "threads "},
        {AV_CODEC_CAP_AVOID_PROBING, "avoidprobe "},
        {AV_CODEC_CAP_HARDWARE, "hardware "},
        {AV_CODEC_CAP_HYBRID, "hybrid "},
    };
    printf("    General capabilities: ");
    // A mask with several bits, like the one for "threads ", matches when at least one of them is
    // set.
    for (const auto& cap : kCaps)
        if (c->capabilities & cap.cap) printf("%s", cap.text);
    if (!c->capabilities) printf("none");
    printf("\n");
}

void print_codec_threading(const AVCodec* c) {
    if (c->type != AVMEDIA_TYPE_VIDEO && c->type != AVMEDIA_TYPE_AUDIO) return;
    const char* text = "none";
    // The masked value is compared as a whole, so frame plus slice needs its own case, and a
    // combination without a case keeps "none".
    switch (c->capabilities & (AV_CODEC_CAP_FRAME_THREADS | AV_CODEC_CAP_SLICE_THREADS | AV_CODEC_CAP_OTHER_THREADS)) {
        case AV_CODEC_CAP_FRAME_THREADS | AV_CODEC_CAP_SLICE_THREADS: text = "frame and slice"; break;
        case AV_CODEC_CAP_FRAME_THREADS: text = "frame"; break;
        case AV_CODEC_CAP_SLICE_THREADS: text = "slice"; break;
        case AV_CODEC_CAP_OTHER_THREADS: text = "other"; break;
        default: break;
    }
    printf("    Threading capabilities: %s\n", text);
}

void print_codec_hw_devices(const AVCodec* c) {
    // Probing index 0 first keeps the heading from being printed for a codec with no hardware
    // configurations.
    if (!avcodec_get_hw_config(c, 0)) return;
    printf("    Supported hardware devices: ");
    for (int i = 0;; i++) {
        const AVCodecHWConfig* config = avcodec_get_hw_config(c, i);
        if (!config) break;
        if (const char* name = av_hwdevice_get_type_name(config->device_type)) printf("%s ", name);
    }
    printf("\n");
}

// Prints one supported-configuration list when the codec declares it.
template <class T, class PrintOne>
void print_supported(const AVCodec* c, AVCodecConfig config, const char* what, PrintOne print_one) {
    const void* list = nullptr;
    int num = 0;
    // A null list with a successful return means the codec states no restriction, so nothing is
    // printed, not even the heading.
    if (avcodec_get_supported_config(nullptr, c, config, 0, &list, &num) < 0 || !list) return;
    printf("    Supported %s:", what);
    // The library returns untyped memory, so T has to be the element type that belongs to config;
    // a wrong pairing would read the array with the wrong element size.
    const T* elems = static_cast<const T*>(list);
    for (int i = 0; i < num; i++) print_one(elems[i]);
    printf("\n");
}

// Pairs each configuration kind with its element type and a printer for one element; a list the
// codec does not declare leaves no line.
void print_codec_configs(const AVCodec* c) {
    print_supported<AVRational>(c, AV_CODEC_CONFIG_FRAME_RATE, "framerates",
                                [](const AVRational& r) { printf(" %d/%d", r.num, r.den); });
    print_supported<AVPixelFormat>(c, AV_CODEC_CONFIG_PIX_FORMAT, "pixel formats",
                                   [](AVPixelFormat f) { printf(" %s", av_get_pix_fmt_name(f)); });
    print_supported<int>(c, AV_CODEC_CONFIG_SAMPLE_RATE, "sample rates", [](int r) { printf(" %d", r); });
    print_supported<AVSampleFormat>(c, AV_CODEC_CONFIG_SAMPLE_FORMAT, "sample formats",
                                    [](AVSampleFormat f) { printf(" %s", av_get_sample_fmt_name(f)); });
    print_supported<AVChannelLayout>(c, AV_CODEC_CONFIG_CHANNEL_LAYOUT, "channel layouts",
                                     [](const AVChannelLayout& l) {
                                         char buf[128];
                                         // A negative result means the layout could not be
                                         // described; a description longer than buf is cut and
                                         // still printed.
                                         int ret = av_channel_layout_describe(&l, buf, sizeof(buf));
                                         printf(" %s", ret < 0 ? "unknown/invalid" : buf);
                                     });
}

// iter is the caller's cursor: null at the start, then passed back unchanged so that a call
// resumes after the codec returned last. A null result ends the walk.
const AVCodec* next_codec_for_id(AVCodecID id, void** iter, bool encoder) {
    while (const AVCodec* c = av_codec_iterate(iter))
        if (c->id == id && (encoder ? av_codec_is_encoder(c) : av_codec_is_decoder(c))) return c;
    return nullptr;
}

void show_help_codec(const char* name, bool encoder) {
    if (!has_name(name)) {
        av_log(nullptr, AV_LOG_ERROR, "No codec name specified.\n");
        return;
    }
    // An exact implementation name wins and prints one entry. Otherwise the name is taken as a
    // codec, and the implementations sharing its id are printed, so a name like "h264" can yield
    // several entries.
    const AVCodec* codec = encoder ? avcodec_find_encoder_by_name(name) : avcodec_find_decoder_by_name(name);
    if (codec) {
        print_codec_details(codec);
        return;
    }
    const AVCodecDescriptor* desc = avcodec_descriptor_get_by_name(name);
    if (!desc) {
        av_log(nullptr, AV_LOG_ERROR, "Codec '%s' is not recognized by Zorvan.\n", name);
        return;
    }
    void* iter = nullptr;
    bool printed = false;
    while ((codec = next_codec_for_id(desc->id, &iter, encoder))) {
        printed = true;
        print_codec_details(codec);
    }
    // Separates a codec that is known but has no implementation in this direction from an unknown
    // name, handled above.
    if (!printed)
        av_log(nullptr, AV_LOG_ERROR,
               "Codec '%s' is known to Zorvan, but no %s for it are available. Zorvan might need to be "
               "recompiled with additional external libraries.\n",
               name, encoder ? "encoders" : "decoders");
}

void print_extensions(const char* extensions) {
    if (extensions) printf("    Common extensions: %s.\n", extensions);
}

void show_help_demuxer(const char* name) {
    const AVInputFormat* fmt = has_name(name) ? av_find_input_format(name) : nullptr;
    if (!fmt) {
        av_log(nullptr, AV_LOG_ERROR, "Unknown format '%s'.\n", name ? name : "");
        return;
    }
    printf("Demuxer %s [%s]:\n", fmt->name, fmt->long_name ? fmt->long_name : "");
    print_extensions(fmt->extensions);
    if (fmt->priv_class) print_class_options(fmt->priv_class, AV_OPT_FLAG_DECODING_PARAM);
}

void print_default_codec(const char* what, AVCodecID id) {
    // AV_CODEC_ID_NONE marks a media type without a default codec in the muxer, and no line is
    // printed for it.
    const AVCodecDescriptor* desc = id != AV_CODEC_ID_NONE ? avcodec_descriptor_get(id) : nullptr;
    if (desc) printf("    Default %s codec: %s.\n", what, desc->name);
}

void show_help_muxer(const char* name) {
    // With no file name or MIME type given, the short name alone decides the match.
    const AVOutputFormat* fmt = has_name(name) ? av_guess_format(name, nullptr, nullptr) : nullptr;
    if (!fmt) {
        av_log(nullptr, AV_LOG_ERROR, "Unknown format '%s'.\n", name ? name : "");
        return;
    }
    printf("Muxer %s [%s]:\n", fmt->name, fmt->long_name ? fmt->long_name : "");
    print_extensions(fmt->extensions);
    if (fmt->mime_type) printf("    Mime type: %s.\n", fmt->mime_type);
    print_default_codec("video", fmt->video_codec);
    print_default_codec("audio", fmt->audio_codec);
    print_default_codec("subtitle", fmt->subtitle_codec);
    if (fmt->priv_class) print_class_options(fmt->priv_class, AV_OPT_FLAG_ENCODING_PARAM);
}

void show_help_protocol(const char* name) {
    if (!has_name(name)) {
        av_log(nullptr, AV_LOG_ERROR, "No protocol name specified.\n");
        return;
    }
    const AVClass* cls = avio_protocol_get_class(name);
    if (!cls) {
        av_log(nullptr, AV_LOG_ERROR, "Unknown protocol '%s'.\n", name);
        return;
    }
    print_class_options(cls, AV_OPT_FLAG_DECODING_PARAM | AV_OPT_FLAG_ENCODING_PARAM);
}

// Relies on filter_library() being non-null, which show_help_filter checks before it calls this
// once per side.
void print_filter_pads(const AVFilter* f, bool outputs) {
    printf(outputs ? "    Outputs:\n" : "    Inputs:\n");
    const AVFilterPad* pads = outputs ? f->outputs : f->inputs;
    const FilterLibrary* lib = filter_library();
    unsigned count = lib->filter_pad_count(f, outputs);
    for (unsigned i = 0; i < count; i++)
        printf("       #%u: %s (%s)\n", i, lib->pad_get_name(pads, static_cast<int>(i)),
               av_get_media_type_string(lib->pad_get_type(pads, static_cast<int>(i))));
    // A dynamic side can also have fixed pads, so this line follows the list; "none" is left for a
    // side with no pads that cannot gain one later.
    if (f->flags & (outputs ? AVFILTER_FLAG_DYNAMIC_OUTPUTS : AVFILTER_FLAG_DYNAMIC_INPUTS))
        printf("        dynamic (depending on the options)\n");
    else if (!count)
        printf(outputs ? "        none (sink filter)\n" : "        none (source filter)\n");
}

void show_help_filter(const char* name) {
    if (!has_name(name)) {
        av_log(nullptr, AV_LOG_ERROR, "No filter name specified.\n");
        return;
    }
    const FilterLibrary* lib = filter_library();
    if (!lib) return;
    const AVFilter* f = lib->get_by_name(name);
    if (!f) {
        av_log(nullptr, AV_LOG_ERROR, "Unknown filter '%s'.\n", name);
        return;
    }
    printf("Filter %s\n", f->name);
    if (f->description) printf("  %s\n", f->description);
    if (f->flags & AVFILTER_FLAG_SLICE_THREADS) printf("    slice threading supported\n");
    print_filter_pads(f, false);
    print_filter_pads(f, true);
    if (f->priv_class)
        print_class_options(f->priv_class,
                            AV_OPT_FLAG_VIDEO_PARAM | AV_OPT_FLAG_FILTERING_PARAM | AV_OPT_FLAG_AUDIO_PARAM);
    if (f->flags & AVFILTER_FLAG_SUPPORT_TIMELINE)
        printf("This filter has support for timeline through the 'enable' option.\n");
}

void show_help_bsf(const char* name) {
    if (!has_name(name)) {
        av_log(nullptr, AV_LOG_ERROR, "No bitstream filter name specified.\n");
        return;
    }
    const AVBitStreamFilter* bsf = av_bsf_get_by_name(name);
    if (!bsf) {
        av_log(nullptr, AV_LOG_ERROR, "Unknown bit stream filter '%s'.\n", name);
        return;
    }
    printf("Bit stream filter %s\n", bsf->name);
    // A null list means the filter is not tied to particular codecs, so the line is left out;
    // otherwise AV_CODEC_ID_NONE ends the list.
    if (bsf->codec_ids) {
        printf("    Supported codecs:");
        for (const AVCodecID* id = bsf->codec_ids; *id != AV_CODEC_ID_NONE; id++) {
            const AVCodecDescriptor* desc = avcodec_descriptor_get(*id);
            printf(" %s", desc ? desc->name : "unknown");
        }
        printf("\n");
    }
    if (bsf->priv_class) print_class_options(bsf->priv_class, AV_OPT_FLAG_BSF_PARAM);
}

}  // namespace

const char* build_configuration() { return ZV_BUILD_CONFIGURATION; }

void print_library_info(int flags) { print_library_info_against(flags, build_configuration()); }

void print_library_info_against(int flags, const char* expected_configuration) {
    const char* indent = (flags & SHOW_INDENT) ? "  " : "";
    for (const LibraryInfo& lib : kLibraries) {
        if (lib.available && !lib.available())
            continue;
        if (flags & SHOW_VERSION) {
            // The number holds micro in its low 8 bits, minor in the next 8 and major above them:
            // 3933028 unpacks to 60, 3 and 100. The line shows the version compiled against left
            // of the slash and the one in use right of it.
            unsigned v = lib.version();
            av_log(nullptr, AV_LOG_INFO, "%slib%-11s %2d.%3d.%3d / %2d.%3d.%3d\n", indent, lib.name, lib.major,
                   lib.minor, lib.micro, static_cast<int>(AV_VERSION_MAJOR(v)), static_cast<int>(AV_VERSION_MINOR(v)),
                   static_cast<int>(AV_VERSION_MICRO(v)));
        }
        if (flags & SHOW_CONFIG) {
            const char* cfg = lib.configuration();
            // Libraries whose text matches print nothing, so a consistent build adds no
            // configuration lines to the one from print_program_info.
            if (strcmp(expected_configuration, cfg)) {
                if (!config_mismatch_warned) {
                    av_log(nullptr, AV_LOG_INFO, "%sWARNING: library configuration mismatch\n", indent);
                    config_mismatch_warned = true;
                }
                av_log(nullptr, AV_LOG_INFO, "%s%-11s configuration: %s\n", indent, lib.name, cfg);
            }
        }
    }
}

void print_banner(int argc, char** argv, const OptionDefinition* options) {
    // With -version on the command line, version_option prints the version details itself, and the
    // banner would repeat them.
    if (hide_banner || find_option_in_argv(argc, argv, options, "version")) return;
    // Everything below is logged at info level. Its library lines load the
    // libraries that a run may otherwise never need, so a run that would
    // show none of it (a script's "-v error") skips it.
    const bool shown = av_log_get_level() >= AV_LOG_INFO || (report_output && report_level >= AV_LOG_INFO);
    // With "-v error" (16) the console side fails against info (32), but an open report at debug
    // (48) still has the banner written.
    if (!shown) return;
    print_program_info(SHOW_INDENT);
    print_library_info(SHOW_INDENT | SHOW_CONFIG);
    print_library_info(SHOW_INDENT | SHOW_VERSION);
}

int version_option(void*, const char*, const char*) {
    // av_log hands messages to the callback without filtering by level, so the version text
    // reaches standard output even under "-v quiet". The callback stays installed after the
    // return.
    av_log_set_callback(help_log_callback);
    print_program_info(0);
    print_library_info(SHOW_VERSION);
    return 0;
}

std::vector<std::string> build_configuration_items(const char* configuration) {
    // configuration must not be null; empty text gives an empty vector.
    std::string str = configuration;
    // Mark option boundaries with "~", then undo that right after
    // "pkg-config" so that an option and its separate value stay together.
    for (size_t p; (p = str.find(" --")) != std::string::npos;) str[p] = '~';
    // For "--a --x='pkg-config --static' --b" the marks give "--a~--x='pkg-config~--static'~--b";
    // undoing the middle one leaves three items, the second with its space intact.
    static constexpr std::string_view kPkgConfig = "pkg-config~";
    // The index is that of the "~" closing the match, offset 10 in the 11-character key. Changing
    // it removes the match, so the loop comes to an end.
    for (size_t p; (p = str.find(kPkgConfig)) != std::string::npos;) str[p + kPkgConfig.size() - 1] = ' ';
    std::vector<std::string> items;
    for (size_t start = 0; start <= str.size();) {
        size_t end = str.find('~', start);
        if (end == std::string::npos) end = str.size();
        // Drops empty pieces, such as the one before a mark at the very start.
        if (end > start) items.push_back(str.substr(start, end - start));
        start = end + 1;
    }
    return items;
}

int buildconf_option(void*, const char*, const char*) {
    av_log_set_callback(help_log_callback);
    const char* indent = "  ";
    av_log(nullptr, AV_LOG_INFO, "\n%sconfiguration:\n", indent);
    for (const std::string& item : build_configuration_items(build_configuration()))
        av_log(nullptr, AV_LOG_INFO, "%s%s%s\n", indent, indent, item.c_str());
    return 0;
}

int license_option(void*, const char*, const char*) {
    // Printed with printf directly, so no callback change is needed; the three program_name
    // arguments match the three "%s".
    printf("%s is free software; you can redistribute it and/or modify\n"
           "it under the terms of the GNU General Public License as published by\n"
           "the Free Software Foundation; either version 3 of the License, or\n"
           "(at your option) any later version.\n"
           "\n"
           "%s is distributed in the hope that it will be useful,\n"
           "but WITHOUT ANY WARRANTY; without even the implied warranty of\n"
           "MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE.  See the\n"
           "GNU General Public License for more details.\n"
           "\n"
           "You should have received a copy of the GNU General Public License\n"
           "along with %s.  If not, see <https://www.gnu.org/licenses/>.\n",
           program_name, program_name, program_name);
    return 0;
}

void print_codec_details(const AVCodec* c) {
    printf("%s %s [%s]:\n", av_codec_is_encoder(c) ? "Encoder" : "Decoder", c->name,
           c->long_name ? c->long_name : "");
    print_codec_capabilities(c);
    print_codec_threading(c);
    print_codec_hw_devices(c);
    print_codec_configs(c);
    if (c->priv_class) print_class_options(c->priv_class, AV_OPT_FLAG_ENCODING_PARAM | AV_OPT_FLAG_DECODING_PARAM);
}

int help_option(void*, const char*, const char* arg) {
    av_log_set_callback(help_log_callback);
    // arg is const and is to be split in place, so a copy is made; null counts as the empty topic.
    char* topic = av_strdup(arg ? arg : "");
    if (!topic) return AVERROR(ENOMEM);
    // Splits at the first "=": "decoder=h264" gives topic "decoder" and name "h264", while "long"
    // leaves name null.
    char* name = strchr(topic, '=');
    if (name) *name++ = 0;

    static const struct {
        const char* topic;
        void (*show)(const char* name);
    } kTopics[] = {
        {"decoder", [](const char* n) { show_help_codec(n, false); }},
        {"encoder", [](const char* n) { show_help_codec(n, true); }},
        {"demuxer", show_help_demuxer},
        {"muxer", show_help_muxer},
        {"protocol", show_help_protocol},
        {"filter", show_help_filter},
        {"bsf", show_help_bsf},
    };
    bool handled = false;
    for (const auto& t : kTopics) {
        if (!strcmp(topic, t.topic)) {
            // The show functions return nothing and log their own errors, so help for an unknown
            // name still ends with 0.
            t.show(name);
            handled = true;
            break;
        }
    }
    // Takes the empty topic, "long", "full" and unknown words alike. name points into topic, so
    // the copy is freed after this call.
    if (!handled && show_help_default) show_help_default(topic, name);
    av_free(topic);
    return 0;
}

}  // namespace zv
