// The packet, frame and subtitle sections.
#include "zvtools/vesklar/vesklar_packets_print.h"

#include <charconv>
#include <cstdio>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/pixdesc.h>
}

namespace zv {

namespace {

// Writes one section for each packet, frame or subtitle that the reading loop hands over. The
// three public functions open a section on ctx.w, print its keys in a fixed order with the help of
// the small functions above them, then close the section and flush. They use the writer without
// checking it, so they may be called only when there is one. Values that are unknown still go to
// the writer, marked as optional.
void print_media_type(Writer* w, const char* key, AVMediaType type) {
    if (const char* name = av_get_media_type_string(type))
        w->print_string(key, name, 0);
    else
        w->print_string(key, "unknown", STRING_OPTIONAL);
}

// Timestamp keys come in pairs: the raw value and the same in seconds.
void print_ts_pair(Writer* w, const char* key, const char* time_key, int64_t ts, AVRational tb, int is_duration) {
    // Both calls get the same raw value, and the time base gives it its meaning: 180000 with a
    // time base of 1/90000 is 2 seconds.
    w->print_timestamp(key, ts, is_duration);
    w->print_time(time_key, ts, tb, is_duration);
}

void print_packet_tags(Writer* w, const AVPacket* pkt) {
    size_t size = 0;
    const uint8_t* data = av_packet_get_side_data(pkt, AV_PKT_DATA_STRINGS_METADATA, &size);
    if (!data || !size)
        return;
    AVDictionary* dict = nullptr;
    if (av_packet_unpack_dictionary(data, size, &dict) >= 0)
        w->print_tags(dict, SECTION_ID_PACKET_TAGS);
    // Runs after a failed unpack too, because entries added before the error would otherwise leak.
    // The side data itself belongs to the packet and is not freed.
    av_dict_free(&dict);
}

void print_audio_frame_keys(Writer* w, const AVFrame* frame) {
    const char* fmt_name = av_get_sample_fmt_name(static_cast<AVSampleFormat>(frame->format));
    if (fmt_name)
        w->print_string("sample_fmt", fmt_name, 0);
    else
        w->print_string("sample_fmt", "unknown", STRING_OPTIONAL);
    w->print_integer("nb_samples", frame->nb_samples);
    w->print_integer("channels", frame->ch_layout.nb_channels);
    // With an unspecified order only the number of channels is known, so there is no layout to
    // describe.
    if (frame->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC) {
        char buf[128];
        av_channel_layout_describe(&frame->ch_layout, buf, sizeof(buf));
        w->print_string("channel_layout", buf, 0);
    } else {
        w->print_string("channel_layout", "unknown", STRING_OPTIONAL);
    }
}

void print_video_frame_keys(Writer* w, AVFrame* frame, AVStream* st, AVFormatContext* fmt) {
    w->print_integer("width", frame->width);
    w->print_integer("height", frame->height);
    w->print_integer("crop_top", static_cast<int64_t>(frame->crop_top));
    w->print_integer("crop_bottom", static_cast<int64_t>(frame->crop_bottom));
    w->print_integer("crop_left", static_cast<int64_t>(frame->crop_left));
    w->print_integer("crop_right", static_cast<int64_t>(frame->crop_right));
    if (const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(frame->format)))
        w->print_string("pix_fmt", name, 0);
    else
        w->print_string("pix_fmt", "unknown", STRING_OPTIONAL);
    // Weighs the container's ratio against the one in the stream and frame. A numerator of 0 means
    // that neither is known.
    const AVRational sar = av_guess_sample_aspect_ratio(fmt, st, frame);
    if (sar.num)
        w->print_rational("sample_aspect_ratio", sar, ':');
    else
        w->print_optional("sample_aspect_ratio");
    w->print_formatted_string("pict_type", 0, "%c", av_get_picture_type_char(frame->pict_type));
    // The flag is a single bit of a mask; without the double negation an interlaced frame would
    // print 8 instead of 1.
    w->print_integer("interlaced_frame", !!(frame->flags & AV_FRAME_FLAG_INTERLACED));
    w->print_integer("top_field_first", !!(frame->flags & AV_FRAME_FLAG_TOP_FIELD_FIRST));
    w->print_integer("repeat_pict", frame->repeat_pict);
    print_color_range(w, frame->color_range);
    print_color_space(w, frame->colorspace);
    print_color_primaries(w, frame->color_primaries);
    print_color_trc(w, frame->color_trc);
    print_chroma_location(w, frame->chroma_location);
}

void print_frame_origin(Writer* w, const AVFrame* frame) {
    // attach_packet_origin puts this record on the packet, and a decoder passes it on to the frame
    // when AV_CODEC_FLAG_COPY_OPAQUE is set. A frame without the buffer, or with one too small for
    // the record, prints both keys as optional.
    const PacketOrigin* origin =
        frame->opaque_ref && frame->opaque_ref->size >= static_cast<size_t>(sizeof(PacketOrigin))
            ? reinterpret_cast<const PacketOrigin*>(frame->opaque_ref->data)
            : nullptr;
    if (origin && origin->pos != -1)
        w->print_formatted_string("pkt_pos", 0, "%lld", static_cast<long long>(origin->pos));
    else
        w->print_optional("pkt_pos");
    if (origin && origin->size != -1)
        w->print_value_with_unit("pkt_size", origin->size, unit_byte_str);
    else
        w->print_optional("pkt_size");
}

}  // namespace

// st must be the stream the packet came from, since its time base scales the timestamps.
void print_packet(const ShowContext& ctx, const AVPacket* pkt, const AVStream* st) {
    Writer* w = ctx.w;
    const AVRational tb = st->time_base;
    w->begin_section(nullptr, SECTION_ID_PACKET);
    print_media_type(w, "codec_type", st->codecpar->codec_type);
    w->print_integer("stream_index", pkt->stream_index);
    print_ts_pair(w, "pts", "pts_time", pkt->pts, tb, 0);
    print_ts_pair(w, "dts", "dts_time", pkt->dts, tb, 0);
    print_ts_pair(w, "duration", "duration_time", pkt->duration, tb, 1);
    w->print_value_with_unit("size", pkt->size, unit_byte_str);
    if (pkt->pos != -1) {
        // The longest 64-bit value takes 20 characters including the minus sign. to_chars writes
        // no terminator, so one byte is held back for the zero stored at the end it returns.
        char pos[24];
        *std::to_chars(pos, pos + sizeof(pos) - 1, pkt->pos).ptr = 0;
        w->print_string("pos", pos, 0);
    } else {
        w->print_optional("pos");
    }
    // Built by hand: this runs for every packet, where a formatted print
    // of three characters is a noticeable share of the line.
    const char flags[] = {pkt->flags & AV_PKT_FLAG_KEY ? 'K' : '_', pkt->flags & AV_PKT_FLAG_DISCARD ? 'D' : '_',
                          pkt->flags & AV_PKT_FLAG_CORRUPT ? 'C' : '_', 0};
    // Each flag has a fixed place: a key packet that is also corrupt prints "K_C".
    w->print_string("flags", flags, 0);
    if (ctx.show_data)
        w->print_data_dump("data", pkt->data, pkt->size);
    w->print_data_hash("data_hash", pkt->data, pkt->size);
    if (pkt->side_data_elems) {
        // Packet tags are unpacked from side data, so a packet without side data has none to
        // print.
        if (ctx.want.packet_tags)
            print_packet_tags(w, pkt);
        w->begin_section(nullptr, SECTION_ID_PACKET_SIDE_DATA_LIST);
        for (int i = 0; i < pkt->side_data_elems; i++) {
            print_packet_side_data(w, st->codecpar, &pkt->side_data[i], SECTION_ID_PACKET_SIDE_DATA);
            // print_packet_side_data leaves the section it opened for the entry open, so each pass
            // closes it before the list itself is closed below.
            w->end_section();
        }
        w->end_section();
    }
    w->end_section();
    // Flushing here lets the output appear while reading goes on; read_packets_in checks the
    // writer for a failed write after each packet.
    w->flush_output();
}

void print_frame(const ShowContext& ctx, AVFrame* frame, AVStream* st, AVFormatContext* fmt, int show_log) {
    Writer* w = ctx.w;
    const AVRational tb = st->time_base;
    w->begin_section(nullptr, SECTION_ID_FRAME);
    print_media_type(w, "media_type", st->codecpar->codec_type);
    w->print_integer("stream_index", st->index);
    w->print_integer("key_frame", !!(frame->flags & AV_FRAME_FLAG_KEY));
    print_ts_pair(w, "pts", "pts_time", frame->pts, tb, 0);
    print_ts_pair(w, "pkt_dts", "pkt_dts_time", frame->pkt_dts, tb, 0);
    print_ts_pair(w, "best_effort_timestamp", "best_effort_timestamp_time", frame->best_effort_timestamp, tb, 0);
    print_ts_pair(w, "duration", "duration_time", frame->duration, tb, 1);
    print_frame_origin(w, frame);
    switch (st->codecpar->codec_type) {
    case AVMEDIA_TYPE_AUDIO: print_audio_frame_keys(w, frame); break;
    case AVMEDIA_TYPE_VIDEO: print_video_frame_keys(w, frame, st, fmt); break;
    default: break;
    }
    if (ctx.want.frame_tags)
        w->print_tags(frame->metadata, SECTION_ID_FRAME_TAGS);
    // decode_step clears the captured log before it decodes, so the messages held now date from
    // this step. Printing takes them out and skips levels above show_log: 32 keeps info and
    // everything more severe.
    if (show_log)
        print_captured_log(w, show_log);
    if (frame->nb_side_data)
        print_frame_side_data(w, frame, st);
    w->end_section();
    w->flush_output();
}

void print_subtitle(const ShowContext& ctx, const AVSubtitle* sub, const AVStream*, const AVFormatContext*) {
    Writer* w = ctx.w;
    w->begin_section(nullptr, SECTION_ID_SUBTITLE);
    w->print_string("media_type", "subtitle", 0);
    w->print_timestamp("pts", sub->pts, 0);
    // Decoded subtitles carry their pts in microseconds whatever the stream's time base is, so
    // 3500000 is 3.5 seconds. This is why the stream argument is not used.
    w->print_time("pts_time", sub->pts, kTimeBaseQ, 0);
    w->print_integer("format", sub->format);
    w->print_integer("start_display_time", sub->start_display_time);
    w->print_integer("end_display_time", sub->end_display_time);
    w->print_integer("num_rects", sub->num_rects);
    w->end_section();
    w->flush_output();
}

}  // namespace zv
