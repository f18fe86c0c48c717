// Stream sections: the common keys, the per-type keys, private options,
// dispositions, tags and coded side data of one stream.
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "zvtools/vesklar/show/vesklar_show.h"

namespace zv {

namespace {

// Prints one stream, or the list of selected streams, as nested writer sections. print_stream
// opens the section, writes identity and per-type keys, then private options, timing and counters,
// and finally disposition, tags and side data before closing it. The section ids come from a small
// table, so the same code serves streams listed on their own, within a program or within a stream
// group. Much of the data comes from the codec parameters; the decoder context is optional, and
// keys that need it are left out or printed as optional without it. The colour printers have
// external linkage because frames use them too.
struct StreamSectionIds {
    int stream;
    int disposition;
    int tags;
};

// print_stream indexes this table with container_kind, so the order of the rows must match the
// values of those constants.
constexpr StreamSectionIds kStreamSections[] = {
    {SECTION_ID_STREAM, SECTION_ID_STREAM_DISPOSITION, SECTION_ID_STREAM_TAGS},
    {SECTION_ID_PROGRAM_STREAM, SECTION_ID_PROGRAM_STREAM_DISPOSITION, SECTION_ID_PROGRAM_STREAM_TAGS},
    {SECTION_ID_STREAM_GROUP_STREAM, SECTION_ID_STREAM_GROUP_STREAM_DISPOSITION,
     SECTION_ID_STREAM_GROUP_STREAM_TAGS},
};

// The text when the library names the value, else the optional "unknown".
void print_name_or_unknown(Writer* w, const char* key, const char* name) {
    if (name)
        w->print_string(key, name, 0);
    else
        w->print_string(key, "unknown", STRING_OPTIONAL);
}

void print_codec_identity(const ShowContext& ctx, const AVCodecParameters* par) {
    Writer* w = ctx.w;
    // The descriptor is null for a codec id the library does not list; both names below allow for
    // that.
    const AVCodecDescriptor* desc = avcodec_descriptor_get(par->codec_id);
    print_name_or_unknown(w, "codec_name", desc ? desc->name : nullptr);
    if (!ctx.bitexact) {
        // A listed codec without a long name prints a plain "unknown", while an unlisted codec
        // prints the optional one.
        if (desc)
            w->print_string("codec_long_name", desc->long_name ? desc->long_name : "unknown", 0);
        else
            w->print_string("codec_long_name", "unknown", STRING_OPTIONAL);
    }
    // In bitexact mode the name is withheld, so the number is printed instead: H.264 profile 100
    // appears as 100, not as High. An unknown profile prints "unknown" in either mode.
    const char* profile = ctx.bitexact ? nullptr : avcodec_profile_name(par->codec_id, par->profile);
    if (profile)
        w->print_string("profile", profile, 0);
    else if (par->profile == AV_PROFILE_UNKNOWN)
        w->print_string("profile", "unknown", STRING_OPTIONAL);
    else
        w->print_formatted_string("profile", 0, "%d", par->profile);
    print_name_or_unknown(w, "codec_type", av_get_media_type_string(par->codec_type));
    w->print_string("codec_tag_string", fourcc_str(par->codec_tag).c_str(), 0);
    // At least four hex digits: a tag of 0 gives 0x0000, and the tag avc1 gives 0x31637661, its
    // first character in the lowest byte.
    w->print_formatted_string("codec_tag", 0, "0x%04x", par->codec_tag);
}

// Unspecified values print as "unknown" like values the library cannot name.
void print_color_name(Writer* w, const char* key, int value, int unspecified, const char* name) {
    // The library has names for some unspecified values; dropping the name here makes them take
    // the optional path as well.
    print_name_or_unknown(w, key, value == unspecified ? nullptr : name);
}

// Decoders and demuxers pass on colour values from the bitstream that the
// enumeration may not list (damaged or newer streams). Loading such a value
// as the enumeration type is undefined, so the field is read as an integer
// and only values below the library's count are converted back for naming;
// the library has no name for the others either.
template <class E>
int stored_value(const E& field) {
    // The copy below moves sizeof(int) bytes, so an enumeration of another size would be read
    // wrongly; this stops the build instead.
    static_assert(sizeof(E) == sizeof(int));
    int v;
    memcpy(&v, &field, sizeof(v));
    return v;
}

// E is deduced from the naming function, so the cast matches the enumeration that function
// expects.
template <class E>
const char* listed_name(int v, int count, const char* (*name_of)(E)) {
    return v >= 0 && v < count ? name_of(static_cast<E>(v)) : nullptr;
}

}  // namespace

// Shared with frame printing: the colour description keys in the given order.
void print_color_range(Writer* w, const AVColorRange& field) {
    // The field arrives by reference since passing it by value would already load it as an
    // enumeration, which stored_value is there to avoid.
    const int v = stored_value(field);
    print_color_name(w, "color_range", v, AVCOL_RANGE_UNSPECIFIED, listed_name(v, AVCOL_RANGE_NB, av_color_range_name));
}
void print_color_space(Writer* w, const AVColorSpace& field) {
    const int v = stored_value(field);
    print_color_name(w, "color_space", v, AVCOL_SPC_UNSPECIFIED, listed_name(v, AVCOL_SPC_NB, av_color_space_name));
}
void print_color_primaries(Writer* w, const AVColorPrimaries& field) {
    const int v = stored_value(field);
    print_color_name(w, "color_primaries", v, AVCOL_PRI_UNSPECIFIED,
                     listed_name(v, AVCOL_PRI_NB, av_color_primaries_name));
}
void print_color_trc(Writer* w, const AVColorTransferCharacteristic& field) {
    const int v = stored_value(field);
    // The key is color_transfer, although the field and this function say trc.
    print_color_name(w, "color_transfer", v, AVCOL_TRC_UNSPECIFIED,
                     listed_name(v, AVCOL_TRC_NB, av_color_transfer_name));
}
void print_chroma_location(Writer* w, const AVChromaLocation& field) {
    const int v = stored_value(field);
    // Unspecified and unlisted values both end up as a null name and share the optional text
    // below, which is "unspecified" here and not "unknown" as for the other colour keys.
    const char* name =
        v == AVCHROMA_LOC_UNSPECIFIED ? nullptr : listed_name(v, AVCHROMA_LOC_NB, av_chroma_location_name);
    if (name)
        w->print_string("chroma_location", name, 0);
    else
        w->print_string("chroma_location", "unspecified", STRING_OPTIONAL);
}

namespace {

// An unknown or unlisted order gives null, which print_name_or_unknown turns into the optional
// "unknown".
const char* field_order_name(AVFieldOrder order) {
    switch (order) {
    case AV_FIELD_PROGRESSIVE: return "progressive";
    case AV_FIELD_TT: return "tt";
    case AV_FIELD_BB: return "bb";
    case AV_FIELD_TB: return "tb";
    case AV_FIELD_BT: return "bt";
    default: return nullptr;
    }
}

// dec may be null when no decoder was opened; the coded size, the property flags and refs are then
// missing from the output.
void print_video_keys(Writer* w, AVFormatContext* fmt, AVStream* st, const AVCodecContext* dec) {
    const AVCodecParameters* par = st->codecpar;
    w->print_integer("width", par->width);
    w->print_integer("height", par->height);
    if (dec) {
        w->print_integer("coded_width", dec->coded_width);
        w->print_integer("coded_height", dec->coded_height);
        // The double negation reduces the masked bit to 0 or 1.
        w->print_integer("closed_captions", !!(dec->properties & FF_CODEC_PROPERTY_CLOSED_CAPTIONS));
        w->print_integer("film_grain", !!(dec->properties & FF_CODEC_PROPERTY_FILM_GRAIN));
    }
    w->print_integer("has_b_frames", par->video_delay);
    // Lets the library weigh the container's aspect ratio against the codec's; no frame is given,
    // so only stream data counts.
    const AVRational sar = av_guess_sample_aspect_ratio(fmt, st, nullptr);
    // A numerator of 0 means the ratio is unknown, and a display ratio cannot be derived from it.
    if (sar.num) {
        AVRational dar;
        // Display ratio is width * sar.num to height * sar.den: 720x576 with 16:15 gives
        // 11520:8640, reduced to 4:3. The products are formed in 64 bits so large pictures do not
        // overflow, and av_reduce keeps both terms within 1024 * 1024.
        av_reduce(&dar.num, &dar.den, static_cast<int64_t>(par->width) * sar.num,
                  static_cast<int64_t>(par->height) * sar.den, 1024 * 1024);
        w->print_rational("sample_aspect_ratio", sar, ':');
        w->print_rational("display_aspect_ratio", dar, ':');
    } else {
        w->print_optional("sample_aspect_ratio");
        w->print_optional("display_aspect_ratio");
    }
    print_name_or_unknown(w, "pix_fmt", av_get_pix_fmt_name(static_cast<AVPixelFormat>(par->format)));
    w->print_integer("level", par->level);
    print_color_range(w, par->color_range);
    print_color_space(w, par->color_space);
    print_color_trc(w, par->color_trc);
    print_color_primaries(w, par->color_primaries);
    print_chroma_location(w, par->chroma_location);
    print_name_or_unknown(w, "field_order", field_order_name(par->field_order));
    if (dec)
        w->print_integer("refs", dec->refs);
}

void print_audio_keys(Writer* w, const AVCodecParameters* par) {
    // format is a plain integer whose meaning depends on the codec type: a sample format here, a
    // pixel format in print_video_keys.
    print_name_or_unknown(w, "sample_fmt", av_get_sample_fmt_name(static_cast<AVSampleFormat>(par->format)));
    w->print_value_with_unit("sample_rate", par->sample_rate, unit_hertz_str);
    w->print_integer("channels", par->ch_layout.nb_channels);
    // With an unspecified order only the channel count is known, so there is no layout to
    // describe.
    if (par->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC) {
        char buf[128];
        av_channel_layout_describe(&par->ch_layout, buf, sizeof(buf));
        w->print_string("channel_layout", buf, 0);
    } else {
        w->print_string("channel_layout", "unknown", STRING_OPTIONAL);
    }
    // This depends on the codec id alone and is 0 for codecs without a fixed sample size.
    w->print_integer("bits_per_sample", av_get_bits_per_sample(par->codec_id));
    w->print_integer("initial_padding", par->initial_padding);
}

// Subtitles may have no picture size; a stored 0 counts as unknown and goes out as an optional
// key.
void print_subtitle_keys(Writer* w, const AVCodecParameters* par) {
    if (par->width)
        w->print_integer("width", par->width);
    else
        w->print_optional("width");
    if (par->height)
        w->print_integer("height", par->height);
    else
        w->print_optional("height");
}

// Zero stands for "not counted", so a counter that really reached 0 looks the same as one that was
// not kept.
void print_counter(Writer* w, const char* key, uint64_t n) {
    if (n)
        w->print_formatted_string(key, 0, "%llu", static_cast<unsigned long long>(n));
    else
        w->print_optional(key);
}

void print_stream_timing_and_rates(const ShowContext& ctx, AVFormatContext* fmt, int index, const ProbedStream& ps) {
    Writer* w = ctx.w;
    const AVStream* st = ps.stream;
    const AVCodecParameters* par = st->codecpar;
    const AVCodecContext* dec = ps.decoder_context.get();
    // Only formats that declare their stream ids meaningful get a real id key.
    if (fmt->iformat->flags & AVFMT_SHOW_IDS)
        w->print_formatted_string("id", 0, "0x%x", st->id);
    else
        w->print_optional("id");
    w->print_rational("r_frame_rate", st->r_frame_rate, '/');
    w->print_rational("avg_frame_rate", st->avg_frame_rate, '/');
    w->print_rational("time_base", st->time_base, '/');
    // Start and duration are printed twice, first in raw time base units and then converted with
    // the stream's time base.
    w->print_timestamp("start_pts", st->start_time, 0);
    w->print_time("start_time", st->start_time, st->time_base, 0);
    w->print_timestamp("duration_ts", st->duration, 0);
    w->print_time("duration", st->duration, st->time_base, 0);
    if (par->bit_rate > 0)
        w->print_value_with_unit("bit_rate", par->bit_rate, unit_bit_per_second_str);
    else
        w->print_optional("bit_rate");
    // dec is tested first, as it may be null here.
    if (dec && dec->rc_max_rate > 0)
        w->print_value_with_unit("max_bit_rate", dec->rc_max_rate, unit_bit_per_second_str);
    else
        w->print_optional("max_bit_rate");
    if (dec && dec->bits_per_raw_sample > 0)
        w->print_formatted_string("bits_per_raw_sample", 0, "%d", dec->bits_per_raw_sample);
    else
        w->print_optional("bits_per_raw_sample");
    if (st->nb_frames)
        w->print_formatted_string("nb_frames", 0, "%lld", static_cast<long long>(st->nb_frames));
    else
        w->print_optional("nb_frames");
    // The book may be absent or cover fewer streams than the file has; both cases pass 0 to
    // print_counter, which prints the optional form.
    const bool counted = ctx.book && index < ctx.book->size();
    print_counter(w, "nb_read_frames", counted ? ctx.book->frames_decoded[index] : 0);
    print_counter(w, "nb_read_packets", counted ? ctx.book->packets_read[index] : 0);
    if (ctx.show_data)
        w->print_data_dump("extradata", par->extradata, par->extradata_size);
    if (par->extradata_size > 0) {
        w->print_integer("extradata_size", par->extradata_size);
        w->print_data_hash("extradata_hash", par->extradata, par->extradata_size);
    }
}

// The list section is opened only when there are entries, so a stream without coded side data
// shows no empty list.
void print_stream_side_data_list(Writer* w, const AVCodecParameters* par) {
    if (par->nb_coded_side_data <= 0)
        return;
    w->begin_section(nullptr, SECTION_ID_STREAM_SIDE_DATA_LIST);
    for (int i = 0; i < par->nb_coded_side_data; i++) {
        print_packet_side_data(w, par, &par->coded_side_data[i], SECTION_ID_STREAM_SIDE_DATA);
        // Closes the section that print_packet_side_data opened with the id passed to it and left
        // open; without this call the next entry would nest inside this one.
        w->end_section();
    }
    w->end_section();
}

}  // namespace

// obj must be an object that the option API accepts, one whose first member points to an AVClass.
// Passing null for the previous option starts the walk.
void print_private_data(Writer* w, void* obj) {
    const AVOption* opt = nullptr;
    while ((opt = av_opt_next(obj, opt))) {
        // Only options marked for export are printed; ordinary settings are passed over.
        if (!(opt->flags & AV_OPT_FLAG_EXPORT))
            continue;
        uint8_t* str = nullptr;
        // On success the library hands over an allocated string that this function must free;
        // options that cannot be read are skipped without an error.
        if (av_opt_get(obj, opt->name, 0, &str) >= 0) {
            w->print_string(opt->name, reinterpret_cast<const char*>(str), 0);
            av_free(str);
        }
    }
}

// Walks the bits and prints a 0 or 1 for each one the library can name, so unset flags appear too
// and the set of keys does not depend on the stream.
void print_disposition(Writer* w, int disposition, int section_id) {
    w->begin_section(nullptr, section_id);
    for (int bit = 0; bit < 32; bit++) {
        // The shift is done on an unsigned value because bit 31 does not fit a signed int.
        const int flag = static_cast<int>(1u << bit);
        if (const char* name = av_disposition_to_string(flag))
            w->print_integer(name, !!(disposition & flag));
    }
    w->end_section();
}

// Prints one stream section and returns the result of printing the tags, or 0 when tags are not
// wanted. A negative result does not cut the section short: side data, closing and flushing still
// follow.
int print_stream(const ShowContext& ctx, AVFormatContext* fmt, int index, ProbedStream& ps, int container_kind) {
    Writer* w = ctx.w;
    const StreamSectionIds& ids = kStreamSections[container_kind];
    AVStream* st = ps.stream;
    const AVCodecParameters* par = st->codecpar;
    AVCodecContext* dec = ps.decoder_context.get();

    w->begin_section(nullptr, ids.stream);
    w->print_integer("index", index);
    print_codec_identity(ctx, par);
    switch (par->codec_type) {
    case AVMEDIA_TYPE_VIDEO: print_video_keys(w, fmt, st, dec); break;
    case AVMEDIA_TYPE_AUDIO: print_audio_keys(w, par); break;
    case AVMEDIA_TYPE_SUBTITLE: print_subtitle_keys(w, par); break;
    // Other types, such as data and attachments, get only the common keys.
    default: break;
    }
    if (writer_settings.show_private_data) {
        // Decoder options need both a class that describes them and allocated private data; the
        // demuxer's options are tested the same way, and both sets can be printed.
        if (dec && dec->codec->priv_class && dec->priv_data)
            print_private_data(w, dec->priv_data);
        if (fmt->iformat->priv_class && fmt->priv_data)
            print_private_data(w, fmt->priv_data);
    }
    print_stream_timing_and_rates(ctx, fmt, index, ps);

    int ret = 0;
    if (ctx.want.stream_disposition)
        print_disposition(w, st->disposition, ids.disposition);
    if (ctx.want.stream_tags)
        ret = w->print_tags(st->metadata, ids.tags);
    print_stream_side_data_list(w, par);
    w->end_section();
    // Flushing per stream hands over finished sections before the next one starts.
    w->flush_output();
    return ret;
}

// Prints the selected streams in index order and returns the last result. ctx.book must be set
// here, although the counters in print_stream can do without it.
int print_streams(const ShowContext& ctx, ProbedInput& input) {
    Writer* w = ctx.w;
    AVFormatContext* fmt = input.format_context.get();
    int ret = 0;
    w->begin_section(nullptr, SECTION_ID_STREAMS);
    // A negative result ends the loop, and the enclosing section is still closed below so the
    // output stays balanced.
    for (int i = 0; i < input.nb_streams() && ret >= 0; i++) {
        if (ctx.book->stream_selected[i])
            ret = print_stream(ctx, fmt, i, input.streams[i], STREAM_IN_STREAMS);
    }
    w->end_section();
    return ret;
}

}  // namespace zv
