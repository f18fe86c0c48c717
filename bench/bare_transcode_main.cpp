// The least a transcode program must do: decode the first video and audio
// streams, encode them again (libx264 veryfast at a given bitrate, AAC) and
// mux into MP4, in one loop on one thread. No filter graph: frames go to the
// encoders as decoded (the audio through a FIFO that regroups samples into
// the encoder's frame size). bare_transcode <input> <output> <video kb/s>.
// The process-level transcode benchmark runs it beside zorvan.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cstdlib>

namespace {

// One stream's way through the program: packets enter dec, its frames go to enc, and the encoded
// packets leave through out. The fifo is set for audio alone, and pass_frames relies on that to
// tell the two kinds apart. in_index must be set before open_track fills in the rest.
struct Track {
    int in_index = -1;
    AVCodecContext* dec = nullptr;
    AVCodecContext* enc = nullptr;
    AVStream* out = nullptr;
    AVAudioFifo* fifo = nullptr;
    // Audio samples handed to the encoder so far, which is also the next frame's pts because the
    // audio time base is 1/sample_rate. Video leaves it at 0.
    int64_t next_pts = 0;
};

AVFormatContext* ofmt = nullptr;
AVPacket* opkt = nullptr;

// Called after every frame sent, so the encoder's output never piles up. EAGAIN (it wants more
// input) and EOF (it is flushed) are both normal ends and return 0.
int drain(Track& t) {
    for (;;) {
        int ret = avcodec_receive_packet(t.enc, opkt);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
            return 0;
        if (ret < 0)
            return ret;
        // avformat_write_header may replace the stream's time base with one of the muxer's
        // choosing, so the conversion cannot be skipped even though open_track set both equal.
        av_packet_rescale_ts(opkt, t.enc->time_base, t.out->time_base);
        opkt->stream_index = t.out->index;
        // The muxer takes over the packet's reference and leaves opkt blank, ready for the next
        // receive without an unref.
        if ((ret = av_interleaved_write_frame(ofmt, opkt)) < 0)
            return ret;
    }
}

int encode_audio(Track& t, AVFrame* in, bool flush) {
    if (in && av_audio_fifo_write(t.fifo, reinterpret_cast<void**>(in->extended_data), in->nb_samples) < 0)
        return -1;
    const int size = t.enc->frame_size;
    // With a frame size of 1024 and 1500 samples queued, one frame goes out and 476 samples wait
    // for the next call. On flush those 476 are sent as a short last frame.
    while (av_audio_fifo_size(t.fifo) >= size || (flush && av_audio_fifo_size(t.fifo) > 0)) {
        AVFrame* f = av_frame_alloc();
        f->nb_samples = std::min(size, av_audio_fifo_size(t.fifo));
        f->format = t.enc->sample_fmt;
        f->sample_rate = t.enc->sample_rate;
        av_channel_layout_copy(&f->ch_layout, &t.enc->ch_layout);
        if (av_frame_get_buffer(f, 0) < 0)
            return -1;
        av_audio_fifo_read(t.fifo, reinterpret_cast<void**>(f->data), f->nb_samples);
        // Timestamps come from the running sample count, not from the decoded frame: 0, 1024, 2048
        // and so on for a frame size of 1024.
        f->pts = t.next_pts;
        t.next_pts += f->nb_samples;
        int ret = avcodec_send_frame(t.enc, f);
        // The encoder holds its own reference to the samples, so the frame can go before the
        // result is checked.
        av_frame_free(&f);
        if (ret < 0 || (ret = drain(t)) < 0)
            return ret;
    }
    return 0;
}

int open_track(AVFormatContext* in, Track& t, int kbps) {
    AVStream* st = in->streams[t.in_index];
    const AVCodec* dc = avcodec_find_decoder(st->codecpar->codec_id);
    t.dec = avcodec_alloc_context3(dc);
    avcodec_parameters_to_context(t.dec, st->codecpar);
    t.dec->pkt_timebase = st->time_base;
    if (avcodec_open2(t.dec, dc, nullptr) < 0)
        return -1;
    const bool video = st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
    const AVCodec* ec = avcodec_find_encoder_by_name(video ? "libx264" : "aac");
    if (!ec)
        return -1;
    t.enc = avcodec_alloc_context3(ec);
    if (video) {
        t.enc->width = t.dec->width;
        t.enc->height = t.dec->height;
        // Nothing converts pictures here, so the encoder must accept the decoder's pixel format as
        // it is; otherwise avcodec_open2 below fails.
        t.enc->pix_fmt = t.dec->pix_fmt;
        t.enc->sample_aspect_ratio = t.dec->sample_aspect_ratio;
        // Sharing the input stream's time base lets decoded timestamps reach the encoder unscaled.
        t.enc->time_base = st->time_base;
        t.enc->framerate = st->avg_frame_rate;
        t.enc->bit_rate = int64_t(kbps) * 1000;
        av_opt_set(t.enc->priv_data, "preset", "veryfast", 0);
    } else {
        t.enc->sample_rate = t.dec->sample_rate;
        t.enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
        av_channel_layout_copy(&t.enc->ch_layout, &t.dec->ch_layout);
        t.enc->time_base = {1, t.dec->sample_rate};
    }
    // Such containers, MP4 among them, keep the codec headers once in the file header. The flag
    // has to be set before the encoder is opened.
    if (ofmt->oformat->flags & AVFMT_GLOBALHEADER)
        t.enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(t.enc, ec, nullptr) < 0)
        return -1;
    // The initial size of one sample is only a start, as the FIFO grows on write.
    if (!video && !(t.fifo = av_audio_fifo_alloc(t.enc->sample_fmt, t.enc->ch_layout.nb_channels, 1)))
        return -1;
    t.out = avformat_new_stream(ofmt, nullptr);
    // Must follow avcodec_open2, which fills in the extradata the muxer needs.
    if (!t.out || avcodec_parameters_from_context(t.out->codecpar, t.enc) < 0)
        return -1;
    t.out->time_base = t.enc->time_base;
    return 0;
}

// Decoded frames go straight to the encoder (audio through the FIFO; the
// decoder gives float planar for AAC input, as the encoder wants).
int pass_frames(Track& t, AVFrame* frame, bool flush) {
    for (;;) {
        int ret = avcodec_receive_frame(t.dec, frame);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
            break;
        if (ret < 0)
            return ret;
        if (t.fifo) {
            ret = encode_audio(t, frame, false);
        } else {
            frame->pts = frame->best_effort_timestamp;
            // libx264 would take the decoded picture type as a request to code the frame as that
            // type; clearing it leaves the choice to the encoder.
            frame->pict_type = AV_PICTURE_TYPE_NONE;
            ret = avcodec_send_frame(t.enc, frame);
            if (ret >= 0)
                ret = drain(t);
        }
        av_frame_unref(frame);
        if (ret < 0)
            return ret;
    }
    if (!flush)
        return 0;
    // The order matters: after the null frame the encoder takes no more input, so the samples left
    // in the FIFO have to go first.
    if (t.fifo && encode_audio(t, nullptr, true) < 0)
        return -1;
    avcodec_send_frame(t.enc, nullptr);
    return drain(t);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4)
        return 2;
    av_log_set_level(AV_LOG_QUIET);
    AVFormatContext* in = nullptr;
    if (avformat_open_input(&in, argv[1], nullptr, nullptr) < 0 || avformat_find_stream_info(in, nullptr) < 0)
        return 1;
    if (avformat_alloc_output_context2(&ofmt, nullptr, nullptr, argv[2]) < 0)
        return 1;
    Track tracks[2];
    tracks[0].in_index = av_find_best_stream(in, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    tracks[1].in_index = av_find_best_stream(in, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    // Both kinds of stream are required, and a missing one ends the program. The loop order makes
    // video output stream 0 and audio stream 1.
    for (Track& t : tracks)
        if (t.in_index < 0 || open_track(in, t, std::atoi(argv[3])) < 0)
            return 1;
    if (avio_open(&ofmt->pb, argv[2], AVIO_FLAG_WRITE) < 0 || avformat_write_header(ofmt, nullptr) < 0)
        return 1;
    opkt = av_packet_alloc();
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // Packets of other streams match neither track and are simply released.
    while (av_read_frame(in, pkt) >= 0) {
        for (Track& t : tracks)
            if (pkt->stream_index == t.in_index &&
                (avcodec_send_packet(t.dec, pkt) < 0 || pass_frames(t, frame, false) < 0))
                return 1;
        av_packet_unref(pkt);
    }
    // The null packet puts the decoder into draining, so pass_frames gets its delayed frames
    // before it flushes the encoder.
    for (Track& t : tracks) {
        avcodec_send_packet(t.dec, nullptr);
        if (pass_frames(t, frame, true) < 0)
            return 1;
    }
    if (av_write_trailer(ofmt) < 0)
        return 1;
    for (Track& t : tracks) {
        avcodec_free_context(&t.dec);
        avcodec_free_context(&t.enc);
        if (t.fifo)
            av_audio_fifo_free(t.fifo);
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    av_packet_free(&opkt);
    // avformat_free_context does not close the file that avio_open opened, so this comes first.
    avio_closep(&ofmt->pb);
    avformat_free_context(ofmt);
    avformat_close_input(&in);
    return 0;
}
