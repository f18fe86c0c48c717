// The capability listings: fixed column layouts that scripts parse.
#include <cstdlib>
#include <cstring>

#include "zvtools/cmdline/opt_common.h"
#include "zvtools/cmdline/optional_libs.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/hwcontext.h>
#include <libavutil/mem.h>
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
}

namespace zv {

namespace {

// Gives the single character that the flag columns and pad strings are built from. Attachments
// take 'T' because 'A' already means audio, and an unlisted type becomes '?', so the column is one
// character wide whatever the type. The legends printed by the listings spell out these letters
// and have to change with them.
char media_type_letter(AVMediaType type) {
    switch (type) {
        case AVMEDIA_TYPE_VIDEO: return 'V';
        case AVMEDIA_TYPE_AUDIO: return 'A';
        case AVMEDIA_TYPE_DATA: return 'D';
        case AVMEDIA_TYPE_SUBTITLE: return 'S';
        case AVMEDIA_TYPE_ATTACHMENT: return 'T';
        default: return '?';
    }
}

// All codec descriptors, by media type and then by name. Owned by the
// caller (av_free); returns the count or AVERROR(ENOMEM).
int sorted_codec_descriptors(const AVCodecDescriptor*** out) {
    // The descriptors are walked twice, first to size the array and then to fill it; a null
    // pointer starts each walk.
    unsigned nb = 0;
    for (const AVCodecDescriptor* d = nullptr; (d = avcodec_descriptor_next(d));) nb++;
    // Asking for at least one element keeps a null result meaning failed allocation, never an
    // empty table.
    auto** list = static_cast<const AVCodecDescriptor**>(av_calloc(nb ? nb : 1, sizeof(const AVCodecDescriptor*)));
    // On failure *out is left untouched, so a caller's null pointer stays null and can still be
    // freed.
    if (!list) return AVERROR(ENOMEM);
    unsigned i = 0;
    for (const AVCodecDescriptor* d = nullptr; (d = avcodec_descriptor_next(d));) list[i++] = d;
    qsort(list, nb, sizeof(*list), [](const void* a, const void* b) {
        const AVCodecDescriptor* da = *static_cast<const AVCodecDescriptor* const*>(a);
        const AVCodecDescriptor* db = *static_cast<const AVCodecDescriptor* const*>(b);
        // Types sort by enum value, which puts video first, then audio, data, subtitle and
        // attachment.
        if (da->type != db->type) return da->type < db->type ? -1 : 1;
        return strcmp(da->name, db->name);
    });
    *out = list;
    return static_cast<int>(nb);
}

// Frees the sorted array on every return path, including the early error return, where list is
// still null and av_free does nothing. Only the array is owned; the descriptors it points to
// belong to libavcodec. A copy would free the same array twice, so it is used as a plain local. nb
// holds a negative error code when sorting failed.
struct DescriptorList {
    const AVCodecDescriptor** list = nullptr;
    int nb = 0;
    ~DescriptorList() { av_free(list); }
};

// Resumes the codec walk from *iter, which must be null for the first call, and returns the next
// encoder or decoder with this id. Since the cursor moves past codecs that don't match, each id
// and each direction needs a fresh one.
const AVCodec* next_codec_for_id(AVCodecID id, void** iter, bool encoder) {
    while (const AVCodec* c = av_codec_iterate(iter))
        if (c->id == id && (encoder ? av_codec_is_encoder(c) : av_codec_is_decoder(c))) return c;
    return nullptr;
}

// Lists the codecs of an id when any of them is named unlike the codec.
void print_codec_names_if_renamed(const AVCodecDescriptor* desc, bool encoder) {
    // One walk decides whether anything is printed and a second prints every codec, including one
    // that shares the descriptor's name. A descriptor "foo" with decoders "foo" and "libfoo" gives
    // " (decoders: foo libfoo)"; with "foo" alone it gives nothing.
    void* iter = nullptr;
    bool renamed = false;
    while (const AVCodec* c = next_codec_for_id(desc->id, &iter, encoder))
        if (strcmp(c->name, desc->name)) renamed = true;
    if (!renamed) return;
    printf(" (%s:", encoder ? "encoders" : "decoders");
    // The first walk ran the cursor to its end, so the second has to start again from null.
    iter = nullptr;
    while (const AVCodec* c = next_codec_for_id(desc->id, &iter, encoder)) printf(" %s", c->name);
    printf(")");
}

int print_codec_list(bool encoder) {
    DescriptorList codecs;
    codecs.nb = sorted_codec_descriptors(&codecs.list);
    // Returning here, before the heading, means a failed allocation prints no partial listing.
    if (codecs.nb < 0) return codecs.nb;
    printf("%s:\n"
           " V..... = Video\n"
           " A..... = Audio\n"
           " S..... = Subtitle\n"
           " .F.... = Frame-level multithreading\n"
           " ..S... = Slice-level multithreading\n"
           " ...X.. = Codec is experimental\n"
           " ....B. = Supports draw_horiz_band\n"
           " .....D = Supports direct rendering method 1\n"
           " ------\n",
           encoder ? "Encoders" : "Decoders");
    for (int i = 0; i < codecs.nb; i++) {
        const AVCodecDescriptor* desc = codecs.list[i];
        void* iter = nullptr;
        // Each implementation gets its own row, so a descriptor with three decoders fills three
        // rows and one with none is left out.
        while (const AVCodec* c = next_codec_for_id(desc->id, &iter, encoder)) {
            int caps = c->capabilities;
            // Position carries the meaning, so an absent capability prints a dot. A video decoder
            // with frame and slice threading and direct rendering shows " VFS..D".
            printf(" %c%c%c%c%c%c", media_type_letter(desc->type), (caps & AV_CODEC_CAP_FRAME_THREADS) ? 'F' : '.',
                   (caps & AV_CODEC_CAP_SLICE_THREADS) ? 'S' : '.', (caps & AV_CODEC_CAP_EXPERIMENTAL) ? 'X' : '.',
                   (caps & AV_CODEC_CAP_DRAW_HORIZ_BAND) ? 'B' : '.', (caps & AV_CODEC_CAP_DR1) ? 'D' : '.');
            printf(" %-20s %s", c->name, c->long_name ? c->long_name : "");
            if (strcmp(c->name, desc->name)) printf(" (codec %s)", desc->name);
            printf("\n");
        }
    }
    return 0;
}

// Formats without private options may have no class; null counts as not a device.
bool is_device(const AVClass* cls) {
    return cls && (AV_IS_INPUT_DEVICE(cls->category) || AV_IS_OUTPUT_DEVICE(cls->category));
}

enum FormatSides { kMuxersAndDemuxers, kMuxersOnly, kDemuxersOnly };

// Merges muxers and demuxers into one name-ordered list without building
// it: each round picks the smallest name above the previous one.
int print_format_list(bool devices_only, FormatSides sides) {
    // Device rows have two flag columns and format rows three, so the legend gets its third
    // character only for formats.
    const char* placeholder = devices_only ? "" : ".";
    printf("%s:\n"
           " D.%s = Demuxing supported\n"
           " .E%s = Muxing supported\n"
           "%s"
           " ---\n",
           devices_only ? "Devices" : "Formats", placeholder, placeholder,
           devices_only ? "" : " ..d = Is a device\n");
    // Starting bound for the name search. Only names that compare above it are listed: "3g2"
    // passes because '3' sorts after '0'.
    const char* last_name = "000";
    for (;;) {
        // Example with muxers flac and wav, demuxers aac and flac. Round one picks flac, then aac
        // replaces it, giving "D " for aac. Round two takes flac from the muxers and matches it
        // among the demuxers, giving "DE". Round three gives " E" for wav, and round four finds
        // nothing.
        bool decode = false, encode = false, device = false;
        const char* name = nullptr;
        const char* long_name = nullptr;
        if (sides != kDemuxersOnly) {
            void* it = nullptr;
            while (const AVOutputFormat* f = av_muxer_iterate(&it)) {
                bool dev = is_device(f->priv_class);
                if (!dev && devices_only) continue;
                // The strict comparison with last_name makes each round advance, and folds several
                // muxers of one name into a single row.
                if ((!name || strcmp(f->name, name) < 0) && strcmp(f->name, last_name) > 0) {
                    name = f->name;
                    long_name = f->long_name;
                    encode = true;
                    device = dev;
                }
            }
        }
        if (sides != kMuxersOnly) {
            void* it = nullptr;
            while (const AVInputFormat* f = av_demuxer_iterate(&it)) {
                bool dev = is_device(f->priv_class);
                if (!dev && devices_only) continue;
                // A demuxer with a smaller name displaces the muxer candidate, so encode is
                // cleared: it described the other name, which returns in a later round.
                if ((!name || strcmp(f->name, name) < 0) && strcmp(f->name, last_name) > 0) {
                    name = f->name;
                    long_name = f->long_name;
                    encode = false;
                    device = dev;
                }
                // Catches both the candidate just taken above and a muxer's name found earlier.
                // This is why muxers must be walked before demuxers.
                if (name && !strcmp(f->name, name)) {
                    decode = true;
                    device = dev;
                }
            }
        }
        if (!name) break;
        // Only the pointer is kept; the name is the format's own string, which outlives the loop.
        last_name = name;
        printf(" %c%c%s %-15s %s\n", decode ? 'D' : ' ', encode ? 'E' : ' ',
               devices_only ? "" : (device ? "d" : " "), name, long_name ? long_name : " ");
    }
    return 0;
}

}  // namespace

// Builds the pad column of the filter listing. One video pad on each side gives "V->V", and a
// source with one video output gives "|->V". 'N' stands in only when a dynamic side has no letters
// to show; one with listed pads shows just those. The limit applies to the whole string, arrow
// included, so the result has at most 60 + 2 + 1 = 63 characters.
std::string filter_pad_descriptor(std::string_view inputs, bool dynamic_inputs, std::string_view outputs,
                                  bool dynamic_outputs) {
    // Pads stop being listed at 60 characters so that the column stays
    // bounded for filters with very many pads.
    constexpr size_t kMaxLetters = 60;
    std::string descr;
    auto add_side = [&](std::string_view letters, bool dynamic) {
        size_t added = 0;
        for (char c : letters) {
            if (descr.size() >= kMaxLetters) break;
            descr += c;
            added++;
        }
        if (!added) descr += dynamic ? 'N' : '|';
    };
    add_side(inputs, dynamic_inputs);
    descr += "->";
    add_side(outputs, dynamic_outputs);
    return descr;
}

// These four differ only in the filter and the sides they pass on; the handler arguments are
// ignored.
int show_formats(void*, const char*, const char*) { return print_format_list(false, kMuxersAndDemuxers); }
int show_muxers(void*, const char*, const char*) { return print_format_list(false, kMuxersOnly); }
int show_demuxers(void*, const char*, const char*) { return print_format_list(false, kDemuxersOnly); }
int show_devices(void*, const char*, const char*) { return print_format_list(true, kMuxersAndDemuxers); }

// Prints one row per descriptor, even when no codec implements it, whereas the encoder and decoder
// listings print one per implementation.
int show_codecs(void*, const char*, const char*) {
    DescriptorList codecs;
    codecs.nb = sorted_codec_descriptors(&codecs.list);
    if (codecs.nb < 0) return codecs.nb;
    printf("Codecs:\n"
           " D..... = Decoding supported\n"
           " .E.... = Encoding supported\n"
           " ..V... = Video codec\n"
           " ..A... = Audio codec\n"
           " ..S... = Subtitle codec\n"
           " ..D... = Data codec\n"
           " ..T... = Attachment codec\n"
           " ...I.. = Intra frame-only codec\n"
           " ....L. = Lossy compression\n"
           " .....S = Lossless compression\n"
           " -------\n");
    for (int i = 0; i < codecs.nb; i++) {
        const AVCodecDescriptor* desc = codecs.list[i];
        if (strstr(desc->name, "_deprecated")) continue;
        // The lossy and lossless flags are independent: a video codec with both, a decoder and an
        // encoder shows " DEV.LS".
        printf(" %c%c%c%c%c%c", avcodec_find_decoder(desc->id) ? 'D' : '.',
               avcodec_find_encoder(desc->id) ? 'E' : '.', media_type_letter(desc->type),
               (desc->props & AV_CODEC_PROP_INTRA_ONLY) ? 'I' : '.', (desc->props & AV_CODEC_PROP_LOSSY) ? 'L' : '.',
               (desc->props & AV_CODEC_PROP_LOSSLESS) ? 'S' : '.');
        printf(" %-20s %s", desc->name, desc->long_name ? desc->long_name : "");
        print_codec_names_if_renamed(desc, false);
        print_codec_names_if_renamed(desc, true);
        printf("\n");
    }
    return 0;
}

int show_decoders(void*, const char*, const char*) { return print_codec_list(false); }
int show_encoders(void*, const char*, const char*) { return print_codec_list(true); }

int show_bsfs(void*, const char*, const char*) {
    printf("Bitstream filters:\n");
    void* it = nullptr;
    while (const AVBitStreamFilter* bsf = av_bsf_iterate(&it)) printf("%s\n", bsf->name);
    printf("\n");
    return 0;
}

int show_protocols(void*, const char*, const char*) {
    printf("Supported file protocols:\nInput:\n");
    void* it = nullptr;
    while (const char* name = avio_enum_protocols(&it, 0)) printf("  %s\n", name);
    printf("Output:\n");
    // The output walk needs its own start, so the cursor goes back to null.
    it = nullptr;
    while (const char* name = avio_enum_protocols(&it, 1)) printf("  %s\n", name);
    return 0;
}

int show_filters(void*, const char*, const char*) {
    const FilterLibrary* lib = filter_library();
    // Nothing has been printed yet; the reason was logged when the load was first tried.
    if (!lib) return AVERROR(ENOSYS);
    printf("Filters:\n"
           "  T.. = Timeline support\n"
           "  .S. = Slice threading\n"
           "  ..C = Command support\n"
           "  A = Audio input/output\n"
           "  V = Video input/output\n"
           "  N = Dynamic number and/or type of input/output\n"
           "  | = Source or sink filter\n");
    void* it = nullptr;
    while (const AVFilter* f = lib->iterate(&it)) {
        // Index 0 collects inputs and index 1 outputs, matching the flag passed to
        // filter_pad_count.
        std::string letters[2];
        for (int out = 0; out < 2; out++) {
            const AVFilterPad* pads = out ? f->outputs : f->inputs;
            unsigned nb = lib->filter_pad_count(f, out);
            for (unsigned j = 0; j < nb; j++)
                letters[out] += media_type_letter(lib->pad_get_type(pads, static_cast<int>(j)));
        }
        std::string descr = filter_pad_descriptor(letters[0], f->flags & AVFILTER_FLAG_DYNAMIC_INPUTS, letters[1],
                                                  f->flags & AVFILTER_FLAG_DYNAMIC_OUTPUTS);
        // The widths are minimums: a long name or pad string pushes the description right and is
        // not cut.
        printf(" %c%c%c %-17s %-10s %s\n", (f->flags & AVFILTER_FLAG_SUPPORT_TIMELINE) ? 'T' : '.',
               (f->flags & AVFILTER_FLAG_SLICE_THREADS) ? 'S' : '.', f->process_command ? 'C' : '.', f->name,
               descr.c_str(), f->description ? f->description : "");
    }
    return 0;
}

int show_pix_fmts(void*, const char*, const char*) {
    const ScaleLibrary* sws = scale_library();
    if (!sws) return AVERROR(ENOSYS);
    printf("Pixel formats:\n"
           "I.... = Supported Input  format for conversion\n"
           ".O... = Supported Output format for conversion\n"
           "..H.. = Hardware accelerated format\n"
           "...P. = Paletted format\n"
           "....B = Bitstream format\n"
           "FLAGS NAME            NB_COMPONENTS BITS_PER_PIXEL BIT_DEPTHS\n"
           "-----\n");
    for (const AVPixFmtDescriptor* d = nullptr; (d = av_pix_fmt_desc_next(d));) {
        AVPixelFormat fmt = av_pix_fmt_desc_get_id(d);
        // The first depth is printed here and the rest below with dashes, so yuv420p ends in
        // "8-8-8". A format without components prints a single 0.
        printf("%c%c%c%c%c %-16s       %d            %3d      %d", sws->is_supported_input(fmt) ? 'I' : '.',
               sws->is_supported_output(fmt) ? 'O' : '.', (d->flags & AV_PIX_FMT_FLAG_HWACCEL) ? 'H' : '.',
               (d->flags & AV_PIX_FMT_FLAG_PAL) ? 'P' : '.', (d->flags & AV_PIX_FMT_FLAG_BITSTREAM) ? 'B' : '.',
               d->name, d->nb_components, av_get_bits_per_pixel(d), d->comp[0].depth);
        for (unsigned i = 1; i < d->nb_components; i++) printf("-%d", d->comp[i].depth);
        printf("\n");
    }
    return 0;
}

int show_layouts(void*, const char*, const char*) {
    char name[128], descr[128];
    printf("Individual channels:\nNAME           DESCRIPTION\n");
    for (int i = 0; i < 63; i++) {
        av_channel_name(name, sizeof(name), static_cast<AVChannel>(i));
        // Ids without a defined channel are given a name starting with "USR", which marks the gaps
        // in the range.
        if (strstr(name, "USR")) continue;
        av_channel_description(descr, sizeof(descr), static_cast<AVChannel>(i));
        printf("%-14s %s\n", name, descr);
    }
    printf("\nStandard channel layouts:\nNAME           DECOMPOSITION\n");
    void* it = nullptr;
    while (const AVChannelLayout* layout = av_channel_layout_standard(&it)) {
        av_channel_layout_describe(layout, descr, sizeof(descr));
        printf("%-14s ", descr);
        for (int i = 0; i < 63; i++) {
            // The index is the channel's position in the layout, negative when absent. Position 0
            // gets no plus sign, so stereo reads "FL+FR".
            int idx = av_channel_layout_index_from_channel(layout, static_cast<AVChannel>(i));
            if (idx < 0) continue;
            av_channel_name(name, sizeof(name), static_cast<AVChannel>(i));
            printf("%s%s", idx ? "+" : "", name);
        }
        printf("\n");
    }
    return 0;
}

int show_sample_fmts(void*, const char*, const char*) {
    char buf[128];
    // Starting at -1 is deliberate: for a negative format av_get_sample_fmt_string returns the
    // column header.
    for (int i = -1; i < AV_SAMPLE_FMT_NB; i++)
        printf("%s\n", av_get_sample_fmt_string(buf, sizeof(buf), static_cast<AVSampleFormat>(i)));
    return 0;
}

int show_dispositions(void*, const char*, const char*) {
    // Tries each bit of a 32-bit mask and skips those without a name. The shift is unsigned
    // because bit 31 does not fit a signed int.
    for (int i = 0; i < 32; i++)
        if (const char* name = av_disposition_to_string(static_cast<int>(1U << i))) printf("%s\n", name);
    return 0;
}

int show_colors(void*, const char*, const char*) {
    printf("%-32s #RRGGBB\n", "name");
    const uint8_t* rgb = nullptr;
    // Each call points rgb at the colour's three bytes; a null name ends the table.
    for (int i = 0; const char* name = av_get_known_color_name(i, &rgb); i++)
        printf("%-32s #%02x%02x%02x\n", name, rgb[0], rgb[1], rgb[2]);
    return 0;
}

int show_hwaccels(void*, const char*, const char*) {
    printf("Hardware acceleration methods:\n");
    // AV_HWDEVICE_TYPE_NONE both starts the iteration and marks its end.
    for (AVHWDeviceType t = AV_HWDEVICE_TYPE_NONE; (t = av_hwdevice_iterate_types(t)) != AV_HWDEVICE_TYPE_NONE;)
        printf("%s\n", av_hwdevice_get_type_name(t));
    printf("\n");
    return 0;
}

}  // namespace zv
