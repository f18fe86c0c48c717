// One InputStream per container stream, with its per-stream options, and
// the attachment files of -dump_attachment.
#include <cctype>
#include <climits>
#include <cstring>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
}

#include "zvtools/zorvan/common/zorvan_state.h"
#include "zvtools/zorvan/common/zorvan_support.h"
#include "zvtools/zorvan/dec/zorvan_dec.h"
#include "zvtools/zorvan/demux/zorvan_demux_internal.h"

namespace zv {

namespace {

// What resolving one stream needs: the file, its options and the stream.
struct StreamCtx {
    InputFile* f;
    FileOptions* o;
    InputStream* ist;
    AVFormatContext* ic() const { return f->format_context; }
    AVStream* st() const { return ist->stream; }
    // This is the container stream's own parameter block, not a copy, so what one step writes here
    // (tag, codec id, canvas size) is seen by the steps after it and ends up in the copy taken by
    // export_parameters.
    AVCodecParameters* par() const { return ist->stream->codecpar; }

    // The default goes in by address and comes back as whatever the resolver left there. Callers
    // rely on the null default to tell "option not given" from a given text.
    const char* str(const SpecifierOptionList& sol, const char* def = nullptr) const {
        resolve_stream_string(ist, &sol, ic(), st(), &def);
        return def;
    }
    int integer(const SpecifierOptionList& sol, int def) const {
        resolve_stream_int(ist, &sol, ic(), st(), &def);
        return def;
    }
};

// Accepts one of four names or the matching number. On a bad value the stream keeps its earlier
// setting and the caller gets EINVAL.
int parse_apply_cropping(InputStream* ist, const char* text) {
    struct Name {
        const char* name;
        int value;
    };
    static constexpr Name kNames[] = {
        {"none", CROP_NONE}, {"all", CROP_ALL}, {"codec", CROP_CODEC}, {"container", CROP_CONTAINER}};
    for (const Name& n : kNames) {
        if (!strcmp(text, n.name)) {
            ist->apply_cropping = n.value;
            return 0;
        }
    }
    char* end = nullptr;
    long v = strtol(text, &end, 0);
    // The three tests reject an empty text (nothing consumed), trailing characters such as "1x",
    // and numbers outside CROP_NONE to CROP_CONTAINER. Base 0 also admits hex and octal spellings.
    if (end != text && !*end && v >= CROP_NONE && v <= CROP_CONTAINER) {
        ist->apply_cropping = static_cast<int>(v);
        return 0;
    }
    av_log(ist, AV_LOG_ERROR, "Invalid apply_cropping value '%s'.\n", text);
    return AVERROR(EINVAL);
}

// A number, or up to four characters read as a little-endian fourcc.
uint32_t parse_codec_tag(const char* text) {
    char* end = nullptr;
    uint32_t tag = static_cast<uint32_t>(strtol(text, &end, 0));
    // Leftover text means it was not a pure number, so the whole text is taken as characters, even
    // if it starts with a digit like "3IV2". "avc1" gives the bytes 61 76 63 31 and so 0x31637661,
    // while "1234" stays the number 1234.
    if (*end) {
        uint8_t buf[4] = {0};
        // Longer texts are cut to four bytes and shorter ones stay zero-padded: "ab" becomes
        // 0x6261.
        memcpy(buf, text, FFMIN(sizeof(buf), strlen(text)));
        tag = AV_RL32(buf);
    }
    return tag;
}

// Runs before the decoder is chosen and before the parameters are exported, so a forced tag is
// part of what export_parameters copies. An option that is not given leaves the stream's present
// value alone.
int apply_common_options(const StreamCtx& c) {
    InputStream* ist = c.ist;
    resolve_stream_double(ist, &c.o->itsscale, c.ic(), c.st(), &ist->timestamp_scale);
    ist->autorotate = c.integer(c.o->autorotate, ist->autorotate);
    if (const char* crop = c.str(c.o->apply_cropping)) {
        int ret = parse_apply_cropping(ist, crop);
        if (ret < 0)
            return ret;
    }
    if (const char* tag = c.str(c.o->tag))
        c.par()->codec_tag = parse_codec_tag(tag);
    return 0;
}

// Turns the rotation and flip options into a display matrix stored as side data on the stream's
// parameters. It has to run before export_parameters, which copies those parameters. With none of
// the three options given, the container's own matrix is left as it is.
int apply_display_matrix(const StreamCtx& c) {
    InputStream* ist = c.ist;
    // The result is an entry index plus one, with 0 for no match, which is why the entries below
    // are read at index - 1.
    const int rot_idx = resolve_stream_option(ist, OPT_TYPE_DOUBLE, &c.o->display_rotation, c.ic(), c.st());
    const int hflip_idx = resolve_stream_option(ist, OPT_TYPE_BOOL, &c.o->display_hflip, c.ic(), c.st());
    const int vflip_idx = resolve_stream_option(ist, OPT_TYPE_BOOL, &c.o->display_vflip, c.ic(), c.st());
    if (!rot_idx && !hflip_idx && !vflip_idx)
        return 0;
    const double rotation = rot_idx ? c.o->display_rotation.entries[rot_idx - 1].u.double_val : 0.0;
    const int hflip = hflip_idx ? c.o->display_hflip.entries[hflip_idx - 1].u.int_val : 0;
    const int vflip = vflip_idx ? c.o->display_vflip.entries[vflip_idx - 1].u.int_val : 0;
    AVCodecParameters* par = c.par();
    // An existing display matrix on the stream is replaced, not combined with the new one.
    AVPacketSideData* sd = av_packet_side_data_new(&par->coded_side_data, &par->nb_coded_side_data,
                                                   AV_PKT_DATA_DISPLAYMATRIX, sizeof(int32_t) * 9, 0);
    if (!sd) {
        av_log(ist, AV_LOG_FATAL, "Failed to generate a display matrix!\n");
        return AVERROR(ENOMEM);
    }
    auto* matrix = reinterpret_cast<int32_t*>(sd->data);
    // The library call takes a clockwise angle, so the negation makes a positive option value turn
    // counterclockwise. The flips are then applied on top of the rotated matrix.
    av_display_rotation_set(matrix, -rotation);
    av_display_matrix_flip(matrix, hflip, vflip);
    // set_decoder_options reads this flag to make the decoder prefer this matrix over one carried
    // in the coded stream.
    ist->user_displaymatrix = true;
    return 0;
}

void log_supported_hwaccels() {
    av_log(nullptr, AV_LOG_FATAL, "Supported hwaccels: ");
    AVHWDeviceType type = AV_HWDEVICE_TYPE_NONE;
    // AV_HWDEVICE_TYPE_NONE is both the value that starts the iteration and the one that ends it.
    while ((type = av_hwdevice_iterate_types(type)) != AV_HWDEVICE_TYPE_NONE)
        av_log(nullptr, AV_LOG_FATAL, "%s ", av_hwdevice_get_type_name(type));
    av_log(nullptr, AV_LOG_FATAL, "\n");
}

// Old command lines named a hwaccel and meant its frames to stay on the device.
void default_hwaccel_output_format(InputStream* ist, const char* hwaccel) {
    struct Legacy {
        const char* name;
        AVPixelFormat format;
        bool warn;
    };
    static constexpr Legacy kLegacy[] = {
        {"cuvid", AV_PIX_FMT_CUDA, true}, {"qsv", AV_PIX_FMT_QSV, true}, {"mediacodec", AV_PIX_FMT_MEDIACODEC, false}};
    for (const Legacy& l : kLegacy) {
        if (strcmp(hwaccel, l.name))
            continue;
        ist->hwaccel_output_format = l.format;
        if (l.warn) {
            const char* fmt = av_get_pix_fmt_name(l.format);
            av_log(ist, AV_LOG_WARNING,
                   "WARNING: defaulting hwaccel_output_format to %s for compatibility with old commandlines. This "
                   "behaviour is DEPRECATED and will be removed in the future. Please explicitly set "
                   "\"-hwaccel_output_format %s\".\n",
                   fmt, fmt);
        }
        return;
    }
}

// Settles three things: the pixel format of decoded frames, the acceleration mode with its device
// type, and the device name. choose_decoder depends on the mode and type set here, so this must
// come first.
int apply_hwaccel(const StreamCtx& c) {
    InputStream* ist = c.ist;
    const char* hwaccel = c.str(c.o->hwaccel);
    if (const char* fmt = c.str(c.o->hwaccel_output_format)) {
        ist->hwaccel_output_format = av_get_pix_fmt(fmt);
        if (ist->hwaccel_output_format == AV_PIX_FMT_NONE)
            av_log(ist, AV_LOG_FATAL, "Unrecognised hwaccel output format: %s\n", fmt);
    } else if (hwaccel) {
        // This must see the name as the user typed it, before the aliases below are rewritten:
        // "cuvid" gets AV_PIX_FMT_CUDA here and only afterwards becomes "cuda". "nvdec" becomes
        // "cuda" too but gets no default format. An explicit output format skips this step.
        default_hwaccel_output_format(ist, hwaccel);
    }
    if (hwaccel) {
        if (!strcmp(hwaccel, "nvdec") || !strcmp(hwaccel, "cuvid"))
            hwaccel = "cuda";
        if (!strcmp(hwaccel, "none")) {
            ist->hwaccel_mode = HWACCEL_NONE;
        } else if (!strcmp(hwaccel, "auto")) {
            ist->hwaccel_mode = HWACCEL_AUTO;
        } else {
            AVHWDeviceType type = av_hwdevice_find_type_by_name(hwaccel);
            if (type == AV_HWDEVICE_TYPE_NONE) {
                av_log(ist, AV_LOG_FATAL, "Unrecognized hwaccel: %s.\n", hwaccel);
                log_supported_hwaccels();
                return AVERROR(EINVAL);
            }
            // Only a named device type leads to the generic mode, so hwaccel_type is meaningful
            // just in that mode; "none" and "auto" leave it untouched.
            ist->hwaccel_mode = HWACCEL_GENERIC;
            ist->hwaccel_type = type;
        }
    }
    if (const char* device = c.str(c.o->hwaccel_device)) {
        // The stream keeps its own copy of the device name instead of pointing into the option
        // list.
        ist->hwaccel_device = av_strdup(device);
        if (!ist->hwaccel_device)
            return AVERROR(ENOMEM);
    }
    return 0;
}

// The first decoder of the codec that can use the requested device type.
const AVCodec* decoder_for_hwaccel(InputStream* ist, AVCodecID id) {
    void* it = nullptr;
    while (const AVCodec* codec = av_codec_iterate(&it)) {
        if (codec->id != id || !av_codec_is_decoder(codec))
            continue;
        // The library lists a codec's hardware configurations by index and returns null past the
        // last one, which ends this loop and moves on to the next codec. Since the first match
        // wins, the library's codec order decides between several candidates.
        for (int j = 0;; j++) {
            const AVCodecHWConfig* config = avcodec_get_hw_config(codec, j);
            if (!config)
                break;
            if (config->device_type == ist->hwaccel_type) {
                av_log(ist, AV_LOG_VERBOSE, "Selecting decoder '%s' because of requested hwaccel method %s\n",
                       codec->name, av_hwdevice_get_type_name(ist->hwaccel_type));
                return codec;
            }
        }
    }
    return nullptr;
}

// A decoder named by the user wins over the hardware choice; otherwise a generic hwaccel is tried
// first and the library's default decoder second. Finding none is not an error: decoder_codec
// stays null and the caller skips the per-codec options.
int choose_decoder(const StreamCtx& c) {
    InputStream* ist = c.ist;
    AVCodecParameters* par = c.par();
    if (const char* name = c.str(c.o->codec)) {
        int ret = find_codec_by_name(ist, name, par->codec_type, 0, &ist->decoder_codec);
        if (ret < 0)
            return ret;
        // The stream takes over the codec id of the named decoder, so option matching and the
        // exported parameters agree with what will really decode it.
        par->codec_id = ist->decoder_codec->id;
        // With recast_media the stream also changes its media type. apply_discard and
        // apply_type_options switch on codec_type later and so treat it as the new type.
        if (transcoder.settings.recast_media && par->codec_type != ist->decoder_codec->type)
            par->codec_type = ist->decoder_codec->type;
        return 0;
    }
    if (par->codec_type == AVMEDIA_TYPE_VIDEO && ist->hwaccel_mode == HWACCEL_GENERIC)
        ist->decoder_codec = decoder_for_hwaccel(ist, par->codec_id);
    if (!ist->decoder_codec)
        ist->decoder_codec = avcodec_find_decoder(par->codec_id);
    return 0;
}

// First sets user_discard from the per-type disable flags, then lets an explicit discard option
// override it. A video stream with both vn and discard "none" therefore ends up with
// AVDISCARD_NONE. Types outside the four cases keep their present value.
int apply_discard(const StreamCtx& c) {
    InputStream* ist = c.ist;
    const FileOptions* o = c.o;
    switch (c.par()->codec_type) {
    case AVMEDIA_TYPE_VIDEO: ist->user_discard = o->vn ? AVDISCARD_ALL : AVDISCARD_NONE; break;
    case AVMEDIA_TYPE_AUDIO: ist->user_discard = o->an ? AVDISCARD_ALL : AVDISCARD_NONE; break;
    case AVMEDIA_TYPE_SUBTITLE: ist->user_discard = o->sn ? AVDISCARD_ALL : AVDISCARD_NONE; break;
    case AVMEDIA_TYPE_DATA: ist->user_discard = o->dn ? AVDISCARD_ALL : AVDISCARD_NONE; break;
    default: break;
    }
    if (const char* discard = c.str(o->discard)) {
        // The stream's own "discard" option serves as the parser for the text: the value is
        // written into the stream, read back into user_discard, and then the stream is set to
        // discard everything again.
        if (av_opt_set(c.st(), "discard", discard, 0) < 0) {
            av_log(ist, AV_LOG_ERROR, "Error parsing discard %s.\n", discard);
            return AVERROR(EINVAL);
        }
        ist->user_discard = c.st()->discard;
        // The stream stays unread until something uses it.
        c.st()->discard = AVDISCARD_ALL;
    }
    return 0;
}

// Adds to the decoder options that create_input_stream has just assigned. Called earlier, its
// entries would be lost when that assignment replaces the dictionary.
int set_decoder_options(const StreamCtx& c) {
    InputStream* ist = c.ist;
    AVDictionary** opts = &ist->decoder_options;
    // The decoder is told to crop only for "all" and "codec"; for "none" and "container" it gets
    // 0. This overwrites a value the user passed under the same key.
    av_dict_set_int(opts, "apply_cropping", ist->apply_cropping == CROP_ALL || ist->apply_cropping == CROP_CODEC, 0);
    if (ist->user_displaymatrix) {
        const AVDictionaryEntry* e = av_dict_get(*opts, "side_data_prefer_packet", nullptr, 0);
        // Appends to a list the user may have given, so "a" becomes "a,displaymatrix". The text is
        // built in full before the set call, which replaces the entry e points to.
        std::string value = e ? std::string(e->value) + ",displaymatrix" : "displaymatrix";
        av_dict_set(opts, "side_data_prefer_packet", value.c_str(), 0);
    }
    // An attached picture is a single image, so frame threading would bring delay without gain.
    // The leading minus removes that one flag and keeps the other thread types.
    if (c.st()->disposition & AV_DISPOSITION_ATTACHED_PIC)
        av_dict_set(opts, "thread_type", "-frame", 0);
    return 0;
}

int apply_audio_layout(const StreamCtx& c) {
    InputStream* ist = c.ist;
    AVCodecParameters* par = c.par();
    if (const char* text = c.str(c.o->channel_layout)) {
        AVChannelLayout layout{};
        if (av_channel_layout_from_string(&layout, text) < 0) {
            av_log(ist, AV_LOG_ERROR, "Error parsing channel layout %s.\n", text);
            return AVERROR(EINVAL);
        }
        // The count is compared only when the input states one: "5.1" on a stereo input fails with
        // 6 against 2, while an input with 0 channels accepts any layout.
        if (par->ch_layout.nb_channels > 0 && par->ch_layout.nb_channels != layout.nb_channels) {
            av_log(ist, AV_LOG_ERROR, "Specified channel layout '%s' has %d channels, but input has %d channels.\n",
                   text, layout.nb_channels, par->ch_layout.nb_channels);
            av_channel_layout_uninit(&layout);
            return AVERROR(EINVAL);
        }
        av_channel_layout_uninit(&par->ch_layout);
        // The plain assignment hands over whatever the parsed layout owns, so the local must not
        // be released on this path, unlike on the error path above.
        par->ch_layout = layout;
        return 0;
    }
    const int guess_layout_max = c.integer(c.o->guess_layout_max, INT_MAX);
    // Guessing applies only when the channel order is unknown and the count is within the limit.
    // The default INT_MAX lets every count through; a limit of 2 guesses stereo but leaves six
    // channels unspecified.
    if (par->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC && par->ch_layout.nb_channels <= guess_layout_max) {
        // The count is saved first because the uninit call clears it together with the rest of the
        // layout.
        const int channels = par->ch_layout.nb_channels;
        av_channel_layout_uninit(&par->ch_layout);
        av_channel_layout_default(&par->ch_layout, channels);
        char desc[256];
        av_channel_layout_describe(&par->ch_layout, desc, sizeof(desc));
        av_log(ist, AV_LOG_WARNING, "Guessed Channel Layout: %s\n", desc);
    }
    return 0;
}

int apply_type_options(const StreamCtx& c) {
    InputStream* ist = c.ist;
    switch (c.par()->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
        if (const char* rate = c.str(c.o->r)) {
            // A rate forced here also steers the demux thread: advance_video steps the predicted
            // dts along this rate's frame grid instead of using packet durations.
            if (av_parse_video_rate(&ist->framerate, rate) < 0) {
                av_log(ist, AV_LOG_ERROR, "Error parsing framerate %s.\n", rate);
                return AVERROR(EINVAL);
            }
        }
        ist->top_field_first = c.integer(c.o->top, ist->top_field_first);
        return 0;
    case AVMEDIA_TYPE_AUDIO:
        return apply_audio_layout(c);
    case AVMEDIA_TYPE_DATA:
    case AVMEDIA_TYPE_SUBTITLE:
        ist->fix_sub_duration = c.integer(c.o->fix_sub_duration, ist->fix_sub_duration);
        if (const char* canvas = c.str(c.o->canvas_size)) {
            // The canvas size goes into the stream's width and height, so it must be set before
            // export_parameters takes its copy.
            if (av_parse_video_size(&c.par()->width, &c.par()->height, canvas) < 0) {
                av_log(ist, AV_LOG_FATAL, "Invalid canvas size: %s.\n", canvas);
                return AVERROR(EINVAL);
            }
        }
        return 0;
    default:
        return 0;
    }
}

// Builds the stream's filter chain between its exported parameters and its consumers. Without a
// chain bsf stays null, and send_packet delivers packets directly.
int setup_bitstream_filters(const StreamCtx& c) {
    InputStream* ist = c.ist;
    const char* chain = c.str(c.o->bsf);
    if (!chain)
        return 0;
    int ret = av_bsf_list_parse_str(chain, &ist->bsf);
    if (ret < 0) {
        av_log(ist, AV_LOG_ERROR, "Error parsing bitstream filter sequence '%s': %s\n", chain, err_str(ret).c_str());
        return ret;
    }
    ret = avcodec_parameters_copy(ist->bsf->par_in, ist->codec_params);
    if (ret < 0)
        return ret;
    // Input parameters and time base must be in place before av_bsf_init, which derives the output
    // side from them. send_packet rescales each packet to this same time base.
    ist->bsf->time_base_in = c.st()->time_base;
    ret = av_bsf_init(ist->bsf);
    if (ret < 0) {
        av_log(ist, AV_LOG_ERROR, "Error initializing bitstream filters: %s\n", err_str(ret).c_str());
        return ret;
    }
    // Filters may change the parameters, such as the extradata, so the output side is copied back
    // for everyone who reads codec_params later.
    return avcodec_parameters_copy(ist->codec_params, ist->bsf->par_out);
}

int export_parameters(const StreamCtx& c) {
    InputStream* ist = c.ist;
    ist->codec_params = avcodec_parameters_alloc();
    if (!ist->codec_params || avcodec_parameters_copy(ist->codec_params, c.par()) < 0) {
        av_log(ist, AV_LOG_ERROR, "Error exporting stream parameters.\n");
        return AVERROR(ENOMEM);
    }
    // A sample aspect ratio set on the stream itself takes precedence over the one in the codec
    // parameters; a zero numerator means it is unknown.
    if (c.st()->sample_aspect_ratio.num)
        ist->codec_params->sample_aspect_ratio = c.st()->sample_aspect_ratio;
    int ret = setup_bitstream_filters(c);
    if (ret < 0)
        return ret;
    // Looked up after the filters are set up, since the codec id may come from their output.
    ist->codec_descriptor = avcodec_descriptor_get(ist->codec_params->codec_id);
    return 0;
}

// The order of the steps matters: hwaccel before the decoder choice, the decoder before its
// options, and the export last so that its copy holds every change made to the stream's
// parameters. The first failure ends the setup of this stream.
int create_input_stream(InputFile* f, FileOptions* o, AVStream* st, AVDictionary** used_codec_opts) {
    InputStream* ist = input_stream_append(f, st);
    if (!ist)
        return AVERROR(ENOMEM);
    st->discard = AVDISCARD_ALL;
    const StreamCtx c{f, o, ist};
    // Taken before choose_decoder can recast the stream, so the display matrix and hwaccel options
    // follow the type the container reported.
    const bool video = st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
    int ret = apply_common_options(c);
    if (ret >= 0 && video)
        ret = apply_display_matrix(c);
    if (ret >= 0 && video)
        ret = apply_hwaccel(c);
    if (ret >= 0)
        ret = choose_decoder(c);
    if (ret >= 0 && ist->decoder_codec) {
        AVDictionary* opts = nullptr;
        ret = codec_options_for_stream(o->group->codec_options, st->codecpar->codec_id, f->format_context, st,
                                       ist->decoder_codec, &opts, used_codec_opts);
        ist->decoder_options = opts;
    }
    if (ret < 0)
        return ret;
    ist->reinit_filter = c.integer(o->reinit_filter, ist->reinit_filter);
    if ((ret = apply_discard(c)) < 0 || (ret = set_decoder_options(c)) < 0 || (ret = apply_type_options(c)) < 0)
        return ret;
    return export_parameters(c);
}

}  // namespace

int create_input_streams(InputFile* f, FileOptions* o, AVDictionary** used_codec_opts) {
    AVFormatContext* ic = f->format_context;
    // Streams are appended in container order because packet_stream later finds them by the
    // packet's stream index.
    for (unsigned i = 0; i < ic->nb_streams; i++) {
        int ret = create_input_stream(f, o, ic->streams[i], used_codec_opts);
        if (ret < 0) {
            // On failure the collected options are freed here; on success they stay with the
            // caller.
            av_dict_free(used_codec_opts);
            return ret;
        }
    }
    return 0;
}

// ------------------------------------------------------------ attachments

namespace {

// Device names that some systems treat specially whatever the folder.
bool is_reserved_component(const char* comp, size_t len) {
    // Holds at most five characters plus the terminator. Five are enough to tell "COM1" from
    // longer names: "CONSOLE" is cut to "CONSO" and does not match.
    char head[6] = {0};
    size_t n = 0;
    for (; n < len && n < 5 && comp[n] != '.'; n++)
        head[n] = comp[n];
    // Folds the numbered devices into one entry each: "com7.txt" is cut at the dot to "com7",
    // becomes "com1" and matches COM1 regardless of case. "COM10" keeps its fifth character and
    // does not match.
    for (size_t i = 0; i < n; i++) {
        if (head[i] >= '1' && head[i] <= '9') {
            head[i] = '1';
            break;
        }
    }
    static constexpr const char* kReserved[] = {"AUX", "CON", "NUL", "PRN", "COM1", "LPT1"};
    for (const char* r : kReserved)
        if (!av_strcasecmp(head, r))
            return true;
    return false;
}

// A name taken from the file itself must be a plain, harmless file name.
bool is_safe_tag_filename(const char* name) {
    if (!*name)
        return false;
    for (const char* p = name; *p;) {
        size_t len = strcspn(p, "/\\");
        if (is_reserved_component(p, len))
            return false;
        p += len;
        if (*p)
            p++;
    }
    // The first character may not be a dot, which rules out ".." and hidden names; separators,
    // colons and spaces fail at any position. So "logo.png" passes and "../logo.png" does not. The
    // unsigned char parameters matter because isalnum is undefined for negative values.
    const auto ok_first = [](unsigned char ch) { return isalnum(ch) || ch == '-' || ch == '_'; };
    const auto ok_rest = [](unsigned char ch) { return isalnum(ch) || ch == '-' || ch == '.' || ch == '_'; };
    if (!ok_first(static_cast<unsigned char>(name[0])))
        return false;
    for (const char* p = name + 1; *p; p++)
        if (!ok_rest(static_cast<unsigned char>(*p)))
            return false;
    return true;
}

// Writes the stream's extradata, which is where an attachment's content is kept, to a file. An
// empty value means the name comes from the stream's "filename" tag, and only such a name goes
// through the check above. A stream without extradata is skipped with a warning and does not stop
// the others.
int dump_one_attachment(InputStream* ist, const char* value) {
    AVStream* st = ist->stream;
    AVCodecParameters* par = st->codecpar;
    if (!par->extradata_size) {
        av_log(ist, AV_LOG_WARNING, "No extradata to dump.\n");
        return 0;
    }
    const char* filename = value;
    if (!*value) {
        const AVDictionaryEntry* e = av_dict_get(st->metadata, "filename", nullptr, AV_DICT_MATCH_CASE);
        if (!e) {
            av_log(ist, AV_LOG_FATAL, "No filename specified and no 'filename' tag\n");
            return AVERROR(EINVAL);
        }
        filename = e->value;
        if (!is_safe_tag_filename(filename)) {
            av_log(ist, AV_LOG_ERROR, "Filename %s is unsafe\n", filename);
            return AVERROR(EINVAL);
        }
    }
    // Asked before the open, because opening for writing would already truncate an existing file.
    int ret = check_output_overwrite(filename);
    if (ret < 0)
        return ret;
    AVIOContext* out = nullptr;
    ret = avio_open2(&out, filename, AVIO_FLAG_WRITE, &interrupt_callback, nullptr);
    if (ret < 0) {
        av_log(ist, AV_LOG_FATAL, "Could not open file %s for writing.\n", filename);
        return ret;
    }
    avio_write(out, par->extradata, par->extradata_size);
    // avio_write reports nothing itself; a failed write shows up in the result of the close, so
    // success is logged only after it.
    ret = avio_closep(&out);
    if (ret < 0)
        return ret;
    av_log(ist, AV_LOG_INFO, "Wrote attachment (%d bytes) to '%s'\n", par->extradata_size, filename);
    return 0;
}

}  // namespace

// Goes through the options in order and, for each, through the file's streams, so a stream matched
// by two options is written twice. A negative match result, as opposed to 0 for no match, ends the
// whole dump.
int dump_attachments(InputFile* f, FileOptions* o) {
    for (int i = 0; i < o->dump_attachment.nb_opt; i++) {
        const SpecifierOption& e = o->dump_attachment.entries[i];
        for (InputStream* ist : f->streams) {
            int match = stream_matches_specifier(f->format_context, ist->stream, e.specifier);
            if (match < 0)
                return match;
            if (!match)
                continue;
            int ret = dump_one_attachment(ist, e.u.text_val ? e.u.text_val : "");
            if (ret < 0)
                return ret;
        }
    }
    return 0;
}

}  // namespace zv
