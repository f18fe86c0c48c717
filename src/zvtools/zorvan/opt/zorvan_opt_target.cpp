// -target: format presets for VCD, SVCD, DVD and DV outputs. Options go
// through the output's FileOptions, library values through the process-wide
// dictionaries, which are then merged into the output's group without
// overriding what the user gave for this output.
#include <cstring>

#include "zvtools/zorvan/opt/zorvan_opt.h"

namespace zv {

namespace {

enum TargetNorm { NORM_PAL = 0, NORM_NTSC = 1, NORM_FILM = 2, NORM_UNKNOWN = -1 };

// How a setting's value is chosen.
enum ValueKind { FIXED, FRAME_SIZE, FRAME_RATE, GOP_SIZE, DV_PIX_FMT };

struct TargetSetting {
    bool library;  // routed to the library dictionaries instead of FileOptions
    const char* key;
    ValueKind kind;
    const char* value;       // FIXED: the value; FRAME_SIZE: the PAL size
    const char* ntsc_value;  // FRAME_SIZE: the NTSC (and film) size
};

struct TargetPreset {
    const char* name;
    bool prefix_match;  // "dv" covers every name starting with it
    const TargetSetting* settings;
    size_t nb_settings;
    float muxpreload;  // 0: left alone
};

constexpr TargetSetting kVcd[] = {
    {false, "codec:v", FIXED, "mpeg1video", nullptr},
    {false, "codec:a", FIXED, "mp2", nullptr},
    {false, "f", FIXED, "vcd", nullptr},
    {false, "s", FRAME_SIZE, "352x288", "352x240"},
    {false, "r", FRAME_RATE, nullptr, nullptr},
    {true, "g", GOP_SIZE, nullptr, nullptr},
    {true, "b:v", FIXED, "1150000", nullptr},
    {true, "maxrate:v", FIXED, "1150000", nullptr},
    {true, "minrate:v", FIXED, "1150000", nullptr},
    {true, "bufsize:v", FIXED, "327680", nullptr},
    {true, "b:a", FIXED, "224000", nullptr},
    {false, "ar", FIXED, "44100", nullptr},
    {false, "ac", FIXED, "2", nullptr},
    {true, "packetsize", FIXED, "2324", nullptr},
    {true, "muxrate", FIXED, "1411200", nullptr},
};

constexpr TargetSetting kSvcd[] = {
    {false, "codec:v", FIXED, "mpeg2video", nullptr},
    {false, "codec:a", FIXED, "mp2", nullptr},
    {false, "f", FIXED, "svcd", nullptr},
    {false, "s", FRAME_SIZE, "480x576", "480x480"},
    {false, "r", FRAME_RATE, nullptr, nullptr},
    {false, "pix_fmt", FIXED, "yuv420p", nullptr},
    {true, "g", GOP_SIZE, nullptr, nullptr},
    {true, "b:v", FIXED, "2040000", nullptr},
    {true, "maxrate:v", FIXED, "2516000", nullptr},
    {true, "minrate:v", FIXED, "0", nullptr},
    {true, "bufsize:v", FIXED, "1835008", nullptr},
    {true, "scan_offset", FIXED, "1", nullptr},
    {true, "b:a", FIXED, "224000", nullptr},
    {false, "ar", FIXED, "44100", nullptr},
    {true, "packetsize", FIXED, "2324", nullptr},
};

constexpr TargetSetting kDvd[] = {
    {false, "codec:v", FIXED, "mpeg2video", nullptr},
    {false, "codec:a", FIXED, "ac3", nullptr},
    {false, "f", FIXED, "dvd", nullptr},
    {false, "s", FRAME_SIZE, "720x576", "720x480"},
    {false, "r", FRAME_RATE, nullptr, nullptr},
    {false, "pix_fmt", FIXED, "yuv420p", nullptr},
    {true, "g", GOP_SIZE, nullptr, nullptr},
    {true, "b:v", FIXED, "6000000", nullptr},
    {true, "maxrate:v", FIXED, "9000000", nullptr},
    {true, "minrate:v", FIXED, "0", nullptr},
    {true, "bufsize:v", FIXED, "1835008", nullptr},
    {true, "packetsize", FIXED, "2048", nullptr},
    {true, "muxrate", FIXED, "10080000", nullptr},
    {true, "b:a", FIXED, "448000", nullptr},
    {false, "ar", FIXED, "48000", nullptr},
};

constexpr TargetSetting kDv[] = {
    {false, "f", FIXED, "dv", nullptr},
    {false, "s", FRAME_SIZE, "720x576", "720x480"},
    {false, "pix_fmt", DV_PIX_FMT, nullptr, nullptr},
    {false, "r", FRAME_RATE, nullptr, nullptr},
    {false, "ar", FIXED, "48000", nullptr},
    {false, "ac", FIXED, "2", nullptr},
};

// Exact names are tried before the "dv" prefix so that "dvd" is not DV.
constexpr TargetPreset kTargets[] = {
    {"vcd", false, kVcd, std::size(kVcd), 0.44f},
    {"svcd", false, kSvcd, std::size(kSvcd), 0.0f},
    {"dvd", false, kDvd, std::size(kDvd), 0.0f},
    {"dv", true, kDv, std::size(kDv), 0.0f},
};

const TargetPreset* find_target(const char* name) {
    for (const TargetPreset& t : kTargets)
        if (t.prefix_match ? !strncmp(name, t.name, strlen(t.name)) : !strcmp(name, t.name))
            return &t;
    return nullptr;
}

// The norm of the first input video stream whose time base reads as 25,
// 29.97 or 23.976 per second.
int guess_norm_from_inputs() {
    for (int j = 0; j < nb_opened_inputs(); j++) {
        const AVFormatContext* ic = opened_input_context(j);
        for (unsigned i = 0; i < ic->nb_streams; i++) {
            const AVStream* st = ic->streams[i];
            // A stream without a valid time base cannot decide (and must not
            // be divided by).
            if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO || st->time_base.num <= 0)
                continue;
            int64_t fr = st->time_base.den * 1000LL / st->time_base.num;
            if (fr == 25000)
                return NORM_PAL;
            if (fr == 29970 || fr == 23976)
                return NORM_NTSC;
        }
    }
    return NORM_UNKNOWN;
}

int choose_norm(const char** name) {
    static const struct {
        const char* prefix;
        int norm;
    } prefixes[] = {{"pal-", NORM_PAL}, {"ntsc-", NORM_NTSC}, {"film-", NORM_FILM}};
    for (const auto& p : prefixes) {
        size_t n = strlen(p.prefix);
        if (!strncmp(*name, p.prefix, n)) {
            *name += n;
            return p.norm;
        }
    }
    int norm = guess_norm_from_inputs();
    if (norm != NORM_UNKNOWN)
        av_log(nullptr, AV_LOG_INFO, "Assuming %s for target.\n", norm == NORM_PAL ? "PAL" : "NTSC");
    return norm;
}

const char* setting_value(const TargetSetting& s, int norm, const char* target_name) {
    static const char* const rates[] = {"25", "30000/1001", "24000/1001"};
    switch (s.kind) {
    case FIXED:
        return s.value;
    case FRAME_SIZE:
        return norm == NORM_PAL ? s.value : s.ntsc_value;
    case FRAME_RATE:
        return rates[norm];
    case GOP_SIZE:
        return norm == NORM_PAL ? "15" : "18";
    case DV_PIX_FMT:
        if (!strncmp(target_name, "dv50", 4))
            return "yuv422p";
        return norm == NORM_PAL ? "yuv420p" : "yuv411p";
    }
    return nullptr;
}

}  // namespace

int opt_target(void* ctx, const char*, const char* arg) {
    FileOptions* o = static_cast<FileOptions*>(ctx);
    const char* name = arg;
    int norm = choose_norm(&name);
    if (norm == NORM_UNKNOWN) {
        av_log(nullptr, AV_LOG_FATAL, "Could not determine norm (PAL/NTSC/NTSC-Film) for target.\n");
        av_log(nullptr, AV_LOG_FATAL, "Please prefix target with \"pal-\", \"ntsc-\" or \"film-\",\n");
        av_log(nullptr, AV_LOG_FATAL, "or set a framerate with \"-r xxx\".\n");
        return AVERROR(EINVAL);
    }
    const TargetPreset* target = find_target(name);
    if (!target) {
        av_log(nullptr, AV_LOG_ERROR, "Unknown target: %s\n", name);
        return AVERROR(EINVAL);
    }
    // Each setting's own result is deliberately not checked: a preset value
    // that a library does not know must not stop the others.
    for (size_t i = 0; i < target->nb_settings; i++) {
        const TargetSetting& s = target->settings[i];
        const char* value = setting_value(s, norm, name);
        if (s.library)
            route_library_option(nullptr, s.key, value);
        else
            parse_single_option(o, s.key, value, zorvan_options);
    }
    if (target->muxpreload != 0.0f)
        o->muxpreload = target->muxpreload;

    av_dict_copy(&o->group->codec_options, codec_options, AV_DICT_DONT_OVERWRITE);
    av_dict_copy(&o->group->format_options, format_options, AV_DICT_DONT_OVERWRITE);
    return 0;
}

}  // namespace zv
