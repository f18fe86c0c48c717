// Bitmap subtitle files: each cue is one AVSubtitle with a single bitmap
// rectangle, encoded with the named encoder and muxed next to an optional
// video track.
#include "support/fixtures_subtitles.h"

#include <cstring>

#include "support/fixtures_gen.h"

namespace zvtest {

namespace {

// Opens the subtitle encoder with the canvas it should declare.
int open_subtitle_encoder(const BitmapSubtitleSpec& spec, AVFormatContext* s, zv::CodecContextPtr& enc) {
    const AVCodec* codec = avcodec_find_encoder_by_name(spec.encoder);
    if (!codec)
        return AVERROR_ENCODER_NOT_FOUND;
    enc.reset(avcodec_alloc_context3(codec));
    if (!enc)
        return AVERROR(ENOMEM);
    enc->width = spec.canvas_width;
    enc->height = spec.canvas_height;
    enc->time_base = AV_TIME_BASE_Q;
    enc->flags |= AV_CODEC_FLAG_BITEXACT;
    if (s->oformat->flags & AVFMT_GLOBALHEADER)
        enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    return avcodec_open2(enc.get(), codec, nullptr);
}

// Encodes one subtitle (rects may be empty: a clearing packet) into bytes.
int encode(AVCodecContext* enc, AVSubtitle* sub, std::string* out) {
    std::vector<uint8_t> buf(1 << 20);
    int size = avcodec_encode_subtitle(enc, buf.data(), static_cast<int>(buf.size()), sub);
    if (size < 0)
        return size;
    out->assign(reinterpret_cast<const char*>(buf.data()), size);
    return 0;
}

int write_cue(AVFormatContext* s, AVStream* st, AVCodecContext* enc, const BitmapCue& cue) {
    std::vector<uint8_t> pixels(static_cast<size_t>(cue.w) * cue.h, 1);
    uint32_t palette[256] = {0, kCueColour, 0xff000000, 0xff808080};
    AVSubtitleRect rect{};
    rect.x = cue.x;
    rect.y = cue.y;
    rect.w = cue.w;
    rect.h = cue.h;
    rect.nb_colors = 4;
    rect.type = SUBTITLE_BITMAP;
    rect.data[0] = pixels.data();
    rect.linesize[0] = cue.w;
    rect.data[1] = reinterpret_cast<uint8_t*>(palette);
    rect.linesize[1] = 4;
    AVSubtitleRect* rects[] = {&rect};
    AVSubtitle sub{};
    sub.end_display_time = static_cast<uint32_t>(cue.end_ms - cue.start_ms);
    sub.num_rects = 1;
    sub.rects = rects;
    sub.pts = int64_t{cue.start_ms} * 1000;
    std::string bytes;
    int ret = encode(enc, &sub, &bytes);
    if (ret < 0)
        return ret;
    const AVRational ms = {1, 1000};
    const int64_t pts = av_rescale_q(cue.start_ms, ms, st->time_base);
    ret = gen::write_raw_packet(s, st->index, bytes, pts, av_rescale_q(cue.end_ms - cue.start_ms, ms, st->time_base));
    if (ret < 0 || enc->codec_id != AV_CODEC_ID_DVB_SUBTITLE)
        return ret;
    // DVB subtitles are taken off the screen by a packet of their own.
    sub.num_rects = 0;
    if ((ret = encode(enc, &sub, &bytes)) < 0)
        return ret;
    return gen::write_raw_packet(s, st->index, bytes, av_rescale_q(cue.end_ms, ms, st->time_base), 0);
}

}  // namespace

int write_bitmap_subtitles(const std::string& path, const BitmapSubtitleSpec& spec) {
    gen::OutputFile f;
    int ret = f.open(spec.format, path);
    if (ret < 0)
        return ret;
    AVFormatContext* s = f.ctx();
    std::vector<gen::Track> tracks;
    if (spec.video_us > 0) {
        gen::TrackSpec v;
        v.encoder = gen::h264_encoder_name();
        v.bit_rate = 200000;
        v.duration_us = spec.video_us;
        // Packets in presentation order: the heartbeats a reader sends for
        // subtitles carry packet times, which B-frames would put ahead of
        // the cues read after them.
        v.max_b_frames = 0;
        tracks.resize(1);
        if ((ret = gen::add_track(s, v, tracks[0])) < 0)
            return ret;
    }
    zv::CodecContextPtr enc;
    if ((ret = open_subtitle_encoder(spec, s, enc)) < 0)
        return ret;
    AVStream* st = avformat_new_stream(s, nullptr);
    if (!st)
        return AVERROR(ENOMEM);
    if ((ret = avcodec_parameters_from_context(st->codecpar, enc.get())) < 0)
        return ret;
    st->time_base = AVRational{1, 1000};
    if ((ret = f.write_header()) < 0)
        return ret;
    // The interleaver holds the cues until the video catches up.
    for (const BitmapCue& cue : spec.cues)
        if ((ret = write_cue(s, st, enc.get(), cue)) < 0)
            return ret;
    if ((ret = gen::encode_tracks(s, tracks)) < 0)
        return ret;
    return f.commit();
}

}  // namespace zvtest
