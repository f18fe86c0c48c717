// Encoding and muxing helpers of the fixture generator.
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/fixtures_gen.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

namespace zvtest::gen {

std::string temp_name(const std::string& path) {
    // A hidden name in the same folder (so that rename() is atomic) keeping
    // the extension, made unique by process id and counter: CTest starts
    // several test programs at once, and threads of one program may race.
    static std::atomic<unsigned> counter{0};
    std::filesystem::path p(path);
    // For example, the first call in process 1234 turns /d/multi.mkv into
    // /d/.multi.tmp-1234-0.mkv.
    std::string name = zv::str_printf(".%s.tmp-%ld-%u%s", p.stem().c_str(),
                                      static_cast<long>(getpid()), counter.fetch_add(1),
                                      p.extension().c_str());
    return (p.parent_path() / name).string();
}

int write_bytes_atomically(const std::string& path, const std::string& bytes) {
    std::string tmp = temp_name(path);
    {
        // The inner block closes the stream before the rename below.
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Stream errors persist, so this one test also catches a failed open or a failed write.
        if (!f.flush()) {
            unlink(tmp.c_str());
            return AVERROR(EIO);
        }
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        // errno is saved first because unlink() may overwrite it.
        int err = AVERROR(errno);
        unlink(tmp.c_str());
        return err;
    }
    return 0;
}

// An empty result can mean an unreadable file or one with no bytes; callers can't tell these
// apart.
std::string read_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// tmp_path_ is set before anything can fail, and ctx_ takes the context as soon as it exists, so
// the destructor can clean up after an error at any point. The muxer is chosen by format, not
// guessed from the file extension.
int OutputFile::open(const char* format, const std::string& path) {
    final_path_ = path;
    tmp_path_ = temp_name(path);
    AVFormatContext* s = nullptr;
    int ret = avformat_alloc_output_context2(&s, nullptr, format, tmp_path_.c_str());
    if (ret < 0)
        return ret;
    ctx_.reset(s);
    s->flags |= AVFMT_FLAG_BITEXACT;
    // Muxers with AVFMT_NOFILE do without an AVIOContext from the caller, so pb stays unset for
    // them.
    if (!(s->oformat->flags & AVFMT_NOFILE)) {
        ret = avio_open(&s->pb, tmp_path_.c_str(), AVIO_FLAG_WRITE);
        if (ret < 0)
            return ret;
    }
    return 0;
}

// All streams must have been added by now. The muxer may change their time bases here, which is
// why drain() rescales packets later.
int OutputFile::write_header() {
    return avformat_write_header(ctx_.get(), nullptr);
}

int OutputFile::commit() {
    int ret = av_write_trailer(ctx_.get());
    ctx_.reset();  // closes the file before it is renamed
    if (ret < 0)
        return ret;
    if (rename(tmp_path_.c_str(), final_path_.c_str()) != 0)
        return AVERROR(errno);
    // An empty name tells the destructor there is nothing to delete. On the error returns above it
    // stays set, so the temporary file is removed.
    tmp_path_.clear();
    return 0;
}

OutputFile::~OutputFile() {
    ctx_.reset();
    if (!tmp_path_.empty())
        unlink(tmp_path_.c_str());
}

const char* h264_encoder_name() {
    // ZV_FIXTURE_NO_X264=1 takes the fallback on purpose, to test it.
    const char* no_x264 = getenv("ZV_FIXTURE_NO_X264");
    if (no_x264 && !strcmp(no_x264, "1"))
        return "mpeg4";
    return avcodec_find_encoder_by_name("libx264") ? "libx264" : "mpeg4";
}

namespace {

// The first sample format the encoder accepts.
AVSampleFormat first_sample_format(const AVCodec* codec) {
    const void* configs = nullptr;
    int n = 0;
    // The call can succeed with a null list and a count of 0 when the encoder states no
    // restriction, hence the test on n as well as on the result.
    if (avcodec_get_supported_config(nullptr, codec, AV_CODEC_CONFIG_SAMPLE_FORMAT, 0, &configs,
                                     &n) < 0 || n <= 0)
        return AV_SAMPLE_FMT_S16;
    return static_cast<const AVSampleFormat*>(configs)[0];
}

// With a time base of 1/fps a timestamp is simply the frame index, which send_next_frame() relies
// on. The encoder-specific options are private to each encoder, so they are selected by its name.
void configure_video(AVCodecContext* c, const TrackSpec& spec) {
    c->width = spec.width;
    c->height = spec.height;
    c->pix_fmt = spec.pix_fmt;
    c->time_base = AVRational{1, spec.fps};
    c->framerate = AVRational{spec.fps, 1};
    c->sample_aspect_ratio = AVRational{1, 1};
    c->gop_size = spec.gop;
    c->max_b_frames = spec.max_b_frames;
    if (spec.bit_rate)
        c->bit_rate = spec.bit_rate;
    if (!strcmp(c->codec->name, "libx264")) {
        // Fixed settings; single-threaded so the output does not depend on
        // scheduling.
        av_opt_set(c->priv_data, "preset", "fast", 0);
        av_opt_set(c->priv_data, "crf", "30", 0);
        // The macroblock-tree pass reads uninitialised lookahead memory on
        // frames this small, which makes the output vary with heap content.
        av_opt_set(c->priv_data, "x264-params", "threads=1:lookahead-threads=1:mbtree=0:log=-1", 0);
    } else if (!strcmp(c->codec->name, "libx265")) {
        // Single-threaded and quiet for the same reason.
        av_opt_set(c->priv_data, "x265-params", "pools=none:frame-threads=1:log-level=none", 0);
    }
}

void configure_audio(AVCodecContext* c, const TrackSpec& spec) {
    c->sample_rate = spec.sample_rate;
    // fill_audio_frame() writes float, 32-bit and otherwise 16-bit samples; an encoder whose first
    // format is another one needs a case there.
    c->sample_fmt = first_sample_format(c->codec);
    av_channel_layout_default(&c->ch_layout, spec.channels);
    // Timestamps count samples, matching the pts computed in send_next_frame().
    c->time_base = AVRational{1, spec.sample_rate};
    c->bit_rate = spec.bit_rate ? spec.bit_rate : 64000;
}

// The encoder sets frame_size when it is opened, so this is meaningful only after add_track(). It
// stays 0 for encoders that take any size, such as PCM; then the spec's value applies, or 1024 if
// that is 0.
int samples_per_frame(const Track& t) {
    if (t.enc->frame_size > 0)
        return t.enc->frame_size;
    return t.spec.frame_samples > 0 ? t.spec.frame_samples : 1024;
}

// Time (µs) of the next frame a track would send.
int64_t next_frame_time(const Track& t) {
    // Times are derived from the total sent, so rounding does not build up. Video frame 10 at 25
    // fps is due at 400000; audio frame 10 of 1024 samples at 44100 Hz is due at 232200.
    if (t.spec.type == AVMEDIA_TYPE_VIDEO)
        return av_rescale(t.frames_sent, AV_TIME_BASE, t.spec.fps);
    return av_rescale(t.frames_sent * samples_per_frame(t), AV_TIME_BASE, t.spec.sample_rate);
}

// Zeroes the whole buffers, padding included: encoders may read past the
// visible width or sample count, and heap garbage there would make the output
// differ between runs.
void clear_frame(AVFrame* frame) {
    for (int i = 0; i < AV_NUM_DATA_POINTERS && frame->buf[i]; i++)
        memset(frame->buf[i]->data, 0, frame->buf[i]->size);
}

// Writes out whatever packets the encoder has ready. EAGAIN (it wants more input) and EOF (it is
// fully flushed) are the normal ends and count as success.
int drain(AVFormatContext* out, Track& t, AVPacket* pkt) {
    for (;;) {
        int ret = avcodec_receive_packet(t.enc.get(), pkt);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
            return 0;
        if (ret < 0)
            return ret;
        // The encoder's time base and the one the muxer settled on can differ: pts 3 in 1/25
        // becomes 1536 if the stream uses 1/12800.
        av_packet_rescale_ts(pkt, t.enc->time_base, t.st->time_base);
        pkt->stream_index = t.st->index;
        // The muxer takes over the packet's reference and leaves pkt blank, so the same packet can
        // be filled again on the next turn.
        ret = av_interleaved_write_frame(out, pkt);
        if (ret < 0)
            return ret;
    }
}

int send_next_frame(AVFormatContext* out, Track& t, AVFrame* frame, AVPacket* pkt) {
    // The encoder may still hold a reference to the previous picture or samples, so each frame
    // drops its buffers and gets new ones below instead of being overwritten.
    av_frame_unref(frame);
    if (t.spec.type == AVMEDIA_TYPE_VIDEO) {
        frame->format = t.enc->pix_fmt;
        frame->width = t.enc->width;
        frame->height = t.enc->height;
        frame->pts = t.frames_sent;
    } else {
        frame->format = t.enc->sample_fmt;
        frame->sample_rate = t.enc->sample_rate;
        frame->nb_samples = samples_per_frame(t);
        // Multiplying by the count works because every audio frame of a track has the same size.
        frame->pts = t.frames_sent * frame->nb_samples;
        int ret = av_channel_layout_copy(&frame->ch_layout, &t.enc->ch_layout);
        if (ret < 0)
            return ret;
    }
    int ret = av_frame_get_buffer(frame, 0);
    if (ret < 0)
        return ret;
    // This has to come before the fill, since it wipes the visible data along with the padding.
    clear_frame(frame);
    if (t.spec.type == AVMEDIA_TYPE_VIDEO)
        fill_video_frame(frame, t.frames_sent);
    else
        fill_audio_frame(frame, frame->pts);
    ret = avcodec_send_frame(t.enc.get(), frame);
    if (ret < 0)
        return ret;
    // Counted only once the encoder has accepted the frame, as the next pts and next_frame_time()
    // both follow from it. Draining after every frame keeps the encoder's output from piling up
    // until it refuses input.
    t.frames_sent++;
    return drain(out, t, pkt);
}

}  // namespace

// The track owns its encoder, while the stream belongs to out, so track.st must not be used after
// out is freed.
int add_track(AVFormatContext* out, const TrackSpec& spec, Track& track) {
    track.spec = spec;
    const AVCodec* codec = avcodec_find_encoder_by_name(spec.encoder);
    if (!codec)
        return AVERROR_ENCODER_NOT_FOUND;
    track.enc.reset(avcodec_alloc_context3(codec));
    if (!track.enc)
        return AVERROR(ENOMEM);
    AVCodecContext* c = track.enc.get();
    c->thread_count = 1;
    c->flags |= AV_CODEC_FLAG_BITEXACT;
    // Encoders report their settings at info level; keep test output quiet.
    c->log_level_offset = AV_LOG_VERBOSE - AV_LOG_INFO;
    // Containers such as MP4 keep codec headers in the file header instead of in the packets. The
    // flag must be set before avcodec_open2(), which is when the encoder produces them.
    if (out->oformat->flags & AVFMT_GLOBALHEADER)
        c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (spec.type == AVMEDIA_TYPE_VIDEO)
        configure_video(c, spec);
    else
        configure_audio(c, spec);
    int ret = avcodec_open2(c, codec, nullptr);
    if (ret < 0)
        return ret;
    track.st = avformat_new_stream(out, nullptr);
    if (!track.st)
        return AVERROR(ENOMEM);
    // Copied after opening, because the encoder fills in extradata and frame size only then.
    ret = avcodec_parameters_from_context(track.st->codecpar, c);
    if (ret < 0)
        return ret;
    track.st->time_base = c->time_base;
    if (spec.type == AVMEDIA_TYPE_VIDEO) {
        track.st->avg_frame_rate = c->framerate;
        track.st->r_frame_rate = c->framerate;
    }
    track.st->disposition = spec.disposition;
    if (spec.language)
        av_dict_set(&track.st->metadata, "language", spec.language, 0);
    if (spec.title)
        av_dict_set(&track.st->metadata, "title", spec.title, 0);
    return 0;
}

// Keeps the tracks in step by always feeding the one whose next frame is earliest, so the muxer
// has little to buffer. Expects add_track() for each track and a written header.
int encode_tracks(AVFormatContext* out, std::vector<Track>& tracks) {
    zv::FramePtr frame(av_frame_alloc());
    zv::PacketPtr pkt(av_packet_alloc());
    if (!frame || !pkt)
        return AVERROR(ENOMEM);
    for (;;) {
        Track* next = nullptr;
        // On equal times the earlier track wins. A track drops out once its next frame would start
        // at or after its duration: for 1 s, video at 25 fps stops after 25 frames, and 44100 Hz
        // audio in frames of 1024 stops after 44, slightly past the second.
        for (Track& t : tracks)
            if (next_frame_time(t) < t.spec.duration_us &&
                (!next || next_frame_time(t) < next_frame_time(*next)))
                next = &t;
        if (!next)
            break;
        int ret = send_next_frame(out, *next, frame.get(), pkt.get());
        if (ret < 0)
            return ret;
    }
    for (Track& t : tracks) {
        // A null frame starts draining, which releases pictures held back for B-frames and
        // buffered audio. The encoder accepts no further frames afterwards.
        int ret = avcodec_send_frame(t.enc.get(), nullptr);
        if (ret < 0)
            return ret;
        ret = drain(out, t, pkt.get());
        if (ret < 0)
            return ret;
        t.flushed = true;
    }
    return 0;
}

int write_encoded_file(const std::string& path, const char* format, const std::vector<TrackSpec>& wanted) {
    OutputFile out;
    std::vector<Track> tracks(wanted.size());
    int ret = out.open(format, path);
    // After the first error every later step is skipped, and the destructor of out discards the
    // partial file.
    for (size_t i = 0; ret >= 0 && i < wanted.size(); i++)
        ret = add_track(out.ctx(), wanted[i], tracks[i]);
    if (ret >= 0)
        ret = out.write_header();
    if (ret >= 0)
        ret = encode_tracks(out.ctx(), tracks);
    if (ret >= 0)
        ret = out.commit();
    return ret;
}

int write_raw_packet(AVFormatContext* out, int stream_index, const std::string& data,
                     int64_t pts, int64_t duration, bool key) {
    zv::PacketPtr pkt(av_packet_alloc());
    if (!pkt)
        return AVERROR(ENOMEM);
    int ret = av_new_packet(pkt.get(), static_cast<int>(data.size()));
    if (ret < 0)
        return ret;
    memcpy(pkt->data, data.data(), data.size());
    // Equal pts and dts mean no reordering, so callers must pass the packets of a stream in
    // presentation order.
    pkt->pts = pkt->dts = pts;
    pkt->duration = duration;
    pkt->stream_index = stream_index;
    if (key)
        pkt->flags |= AV_PKT_FLAG_KEY;
    return av_interleaved_write_frame(out, pkt.get());
}

// Expects 8-bit 4:2:0 planar frames: one full-size luma plane and two chroma planes of half the
// width and height.
void fill_video_frame(AVFrame* frame, int64_t index) {
    const int w = frame->width, h = frame->height;
    const int i = static_cast<int>(index);
    // A diagonal gradient moving right plus a bright square moving down, so
    // that consecutive frames differ and motion estimation has work to do.
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            // In a 64x48 frame the square covers columns 16 to 23. Frame 5 puts it at rows 10 to
            // 17, and frame 24 starts again from row 0; near the bottom edge it is cut off.
            bool square = x >= w / 4 && x < w / 4 + 8 && y >= (i * 2) % h && y < (i * 2) % h + 8;
            frame->data[0][y * frame->linesize[0] + x] =
                static_cast<uint8_t>(square ? 235 : 16 + ((x * 3 + y * 2 + i * 5) % 200));
        }
    for (int y = 0; y < h / 2; y++)
        for (int x = 0; x < w / 2; x++) {
            // Both chroma planes stay within 64 to 191, around the neutral value 128.
            frame->data[1][y * frame->linesize[1] + x] = static_cast<uint8_t>(64 + (x * 4 + i) % 128);
            frame->data[2][y * frame->linesize[2] + x] = static_cast<uint8_t>(64 + (y * 4 + i * 2) % 128);
        }
}

// The phase comes from the absolute sample position, so the tone runs on without a jump from one
// frame to the next.
void fill_audio_frame(AVFrame* frame, int64_t first_sample) {
    const auto fmt = static_cast<AVSampleFormat>(frame->format);
    const int channels = frame->ch_layout.nb_channels;
    const bool planar = av_sample_fmt_is_planar(fmt);
    for (int n = 0; n < frame->nb_samples; n++)
        for (int ch = 0; ch < channels; ch++) {
            // A 440 Hz tone, an octave higher on each further channel.
            double t = static_cast<double>(first_sample + n) / frame->sample_rate;
            // An amplitude of 0.3 leaves headroom: 16-bit samples peak at about 9830.
            double v = 0.3 * std::sin(2 * M_PI * 440.0 * (ch + 1) * t);
            // Planar formats have one buffer per channel, packed ones interleave channels in a
            // single buffer. In stereo, sample 5 of channel 1 is index 5 of plane 1, or index 11
            // of plane 0.
            int plane = planar ? ch : 0;
            int idx = planar ? n : n * channels + ch;
            // Reducing to the packed format lets the planar and packed variants of a type share
            // one case.
            switch (av_get_packed_sample_fmt(fmt)) {
            case AV_SAMPLE_FMT_FLT:
                reinterpret_cast<float*>(frame->extended_data[plane])[idx] = static_cast<float>(v);
                break;
            case AV_SAMPLE_FMT_S32:
                reinterpret_cast<int32_t*>(frame->extended_data[plane])[idx] =
                    static_cast<int32_t>(v * 2147483647.0);
                break;
            default:
                reinterpret_cast<int16_t*>(frame->extended_data[plane])[idx] =
                    static_cast<int16_t>(std::lrint(v * 32767.0));
                break;
            }
        }
}

// Any packet out held before is replaced. w and h must both be at least 2, because the gradient
// divides by w - 1 and h - 1.
int encode_picture(const char* encoder_name, int w, int h, zv::PacketPtr& out) {
    const AVCodec* codec = avcodec_find_encoder_by_name(encoder_name);
    if (!codec)
        return AVERROR_ENCODER_NOT_FOUND;
    zv::CodecContextPtr c(avcodec_alloc_context3(codec));
    zv::FramePtr frame(av_frame_alloc());
    out.reset(av_packet_alloc());
    if (!c || !frame || !out)
        return AVERROR(ENOMEM);
    c->width = w;
    c->height = h;
    c->pix_fmt = AV_PIX_FMT_RGB24;
    c->time_base = AVRational{1, 25};
    c->thread_count = 1;
    c->flags |= AV_CODEC_FLAG_BITEXACT;
    // An offset of 8 turns info messages into verbose ones, which the default log level hides,
    // while warnings still show.
    c->log_level_offset = AV_LOG_VERBOSE - AV_LOG_INFO;
    int ret = avcodec_open2(c.get(), codec, nullptr);
    if (ret < 0)
        return ret;
    frame->format = AV_PIX_FMT_RGB24;
    frame->width = w;
    frame->height = h;
    frame->pts = 0;
    if ((ret = av_frame_get_buffer(frame.get(), 0)) < 0)
        return ret;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            uint8_t* p = frame->data[0] + y * frame->linesize[0] + x * 3;
            // Scales the column to the full byte range: at width 16, column 5 gives 85 and column
            // 15 gives 255.
            p[0] = static_cast<uint8_t>(x * 255 / (w - 1));
            p[1] = static_cast<uint8_t>(y * 255 / (h - 1));
            p[2] = static_cast<uint8_t>((x + y) % 2 ? 200 : 40);
        }
    if ((ret = avcodec_send_frame(c.get(), frame.get())) < 0)
        return ret;
    // Signalling the end makes an encoder with delay hand over its only picture, so a single
    // receive call is enough.
    if ((ret = avcodec_send_frame(c.get(), nullptr)) < 0)
        return ret;
    return avcodec_receive_packet(c.get(), out.get());
}

}  // namespace zvtest::gen
