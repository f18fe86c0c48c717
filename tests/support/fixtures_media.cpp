// The individual fixture files.
#include <unistd.h>

#include <cstring>

#include "support/fixtures.h"
#include "support/fixtures_gen.h"

extern "C" {
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
}

namespace zvtest::gen {

namespace {

// Writes small media files in various containers for the tests. A writer opens an OutputFile, adds
// its streams, tags and chapters, writes the header, hands over the packets and commits. Encoded
// tracks go from a TrackSpec through add_track to encode_tracks, while subtitles, the cover
// picture and raw samples are handed over as finished packets. Errors travel up as negative
// AVERROR codes, and an early return skips the commit. The damaged clip takes another path: it is
// made from the bytes of a finished MP4.
TrackSpec video_spec(const char* encoder) {
    TrackSpec s;
    s.type = AVMEDIA_TYPE_VIDEO;
    s.encoder = encoder;
    s.bit_rate = 200000;
    return s;
}

TrackSpec audio_spec(const char* encoder, int sample_rate, int channels) {
    TrackSpec s;
    s.type = AVMEDIA_TYPE_AUDIO;
    s.encoder = encoder;
    s.sample_rate = sample_rate;
    s.channels = channels;
    return s;
}

// Keeps tracks[i] paired with specs[i], so callers can reach the stream of a spec by its position.
// Stops at the first failure.
int add_tracks(AVFormatContext* out, const std::vector<TrackSpec>& specs,
               std::vector<Track>& tracks) {
    // Sized once up front, so no element moves while add_track fills them one after another.
    tracks.resize(specs.size());
    for (size_t i = 0; i < specs.size(); i++) {
        int ret = add_track(out, specs[i], tracks[i]);
        if (ret < 0)
            return ret;
    }
    return 0;
}

// Attaches a display matrix to the stream parameters; the coded pictures themselves are not
// turned. The stream must exist, so this runs after add_tracks.
int set_rotation(AVStream* st, double degrees) {
    // The matrix is 3x3 values of 32 bits, 36 bytes in all. codecpar owns the side data and frees
    // it.
    AVPacketSideData* sd =
        av_packet_side_data_new(&st->codecpar->coded_side_data, &st->codecpar->nb_coded_side_data,
                                AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t), 0);
    if (!sd)
        return AVERROR(ENOMEM);
    av_display_rotation_set(reinterpret_cast<int32_t*>(sd->data), degrees);
    return 0;
}


// The extradata carries the whole content of an attachment, so no packet is written for this
// stream. The payload is copied byte for byte, whatever the codec id says.
int add_attachment(AVFormatContext* s, const char* filename, const char* mimetype,
                   const std::string& payload) {
    AVStream* st = avformat_new_stream(s, nullptr);
    if (!st)
        return AVERROR(ENOMEM);
    st->codecpar->codec_type = AVMEDIA_TYPE_ATTACHMENT;
    st->codecpar->codec_id = AV_CODEC_ID_TTF;
    // FFmpeg expects zeroed padding behind extradata, which av_mallocz supplies; extradata_size
    // counts the payload alone. codecpar frees the buffer, so it must come from FFmpeg's
    // allocator.
    st->codecpar->extradata =
        static_cast<uint8_t*>(av_mallocz(payload.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!st->codecpar->extradata)
        return AVERROR(ENOMEM);
    memcpy(st->codecpar->extradata, payload.data(), payload.size());
    st->codecpar->extradata_size = static_cast<int>(payload.size());
    av_dict_set(&st->metadata, "filename", filename, 0);
    return av_dict_set(&st->metadata, "mimetype", mimetype, 0);
}

// Returns null when no stream can be allocated; callers turn that into ENOMEM. The time base is
// only a request, which the muxer may replace in write_header.
AVStream* add_subrip_stream(AVFormatContext* s) {
    AVStream* st = avformat_new_stream(s, nullptr);
    if (!st)
        return nullptr;
    st->codecpar->codec_type = AVMEDIA_TYPE_SUBTITLE;
    st->codecpar->codec_id = AV_CODEC_ID_SUBRIP;
    st->time_base = AVRational{1, 1000};
    return st;
}

struct Cue {
    int64_t start_ms, duration_ms;
    const char* text;
};
// Sorted by start and free of overlaps: 100-400, 450-700 and 750-950 ms. Keep the order, since
// write_cues sends them as listed.
constexpr Cue kCues[] = {
    {100, 300, "First cue"},
    {450, 250, "Second cue,\nsecond line"},
    {750, 200, "Third cue"},
};

// Call it after write_header, when the time base of the stream is final.
int write_cues(AVFormatContext* s, AVStream* st) {
    for (const Cue& c : kCues) {
        // In a time base of 1/90000 the start 450 becomes 40500; in 1/1000 it stays 450.
        int64_t pts = av_rescale_q(c.start_ms, AVRational{1, 1000}, st->time_base);
        int64_t dur = av_rescale_q(c.duration_ms, AVRational{1, 1000}, st->time_base);
        int ret = write_raw_packet(s, st->index, c.text, pts, dur);
        if (ret < 0)
            return ret;
    }
    return 0;
}

// Takes the address of the dictionary pointer because the first av_dict_set allocates the
// dictionary. With flags 0 a repeated key replaces the earlier value.
void set_tags(AVDictionary** d, std::initializer_list<std::pair<const char*, const char*>> tags) {
    for (const auto& [k, v] : tags)
        av_dict_set(d, k, v, 0);
}

}  // namespace

// Takes times in milliseconds, whatever time base the streams use. The callers add chapters before
// write_header, so that the muxer knows them when it writes the header.
int add_chapter(AVFormatContext* s, int64_t id, int64_t start_ms, int64_t end_ms,
                const char* title) {
    // Chapters belong to the context, which frees them with their metadata.
    auto* ch = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
    if (!ch)
        return AVERROR(ENOMEM);
    int ret = av_dynarray_add_nofree(&s->chapters, reinterpret_cast<int*>(&s->nb_chapters), ch);
    if (ret < 0) {
        // The list did not take the chapter, so it is still owned here. Once added it belongs to
        // the context and must not be freed here, even if setting the title fails.
        av_free(ch);
        return ret;
    }
    ch->id = id;
    ch->time_base = AVRational{1, 1000};
    ch->start = start_ms;
    ch->end = end_ms;
    return av_dict_set(&ch->metadata, "title", title, 0);
}

// The rotated form differs only by a 90 degree display matrix on the video stream.
// write_damaged_mp4 uses the plain form as its source, so a change here alters that file too.
int write_h264_aac_mp4(const std::string& path, bool rotated) {
    OutputFile f;
    int ret = f.open("mp4", path);
    if (ret < 0)
        return ret;
    AVFormatContext* s = f.ctx();
    set_tags(&s->metadata, {{"title", "Fixture clip"}, {"artist", "zv tests"},
                            {"comment", "one second"}, {"date", "2024"}});
    std::vector<Track> tracks;
    if ((ret = add_tracks(s, {video_spec(h264_encoder_name()), audio_spec("aac", 44100, 2)},
                          tracks)) < 0)
        return ret;
    if (rotated && (ret = set_rotation(tracks[0].st, 90)) < 0)
        return ret;
    if ((ret = f.write_header()) < 0 || (ret = encode_tracks(s, tracks)) < 0)
        return ret;
    return f.commit();
}

// The packets come from two sources: encode_tracks serves the three encoded tracks and write_cues
// the subtitles. The attachment gets none.
int write_multi_mkv(const std::string& path) {
    OutputFile f;
    int ret = f.open("matroska", path);
    if (ret < 0)
        return ret;
    AVFormatContext* s = f.ctx();
    set_tags(&s->metadata, {{"title", "Multi"}});
    TrackSpec main_audio = audio_spec("aac", 48000, 2);
    main_audio.language = "eng";
    main_audio.title = "Main audio";
    main_audio.disposition = AV_DISPOSITION_DEFAULT;
    TrackSpec commentary = audio_spec("mp2", 48000, 1);
    commentary.language = "ger";
    commentary.title = "Kommentar";
    std::vector<Track> tracks;
    if ((ret = add_tracks(s, {video_spec(h264_encoder_name()), main_audio, commentary}, tracks)) < 0)
        return ret;
    tracks[0].st->disposition = AV_DISPOSITION_DEFAULT;
    AVStream* subs = add_subrip_stream(s);
    if (!subs)
        return AVERROR(ENOMEM);
    set_tags(&subs->metadata, {{"language", "eng"}, {"title", "Subtitles"}});
    if ((ret = add_attachment(s, "fixture.ttf", "application/x-truetype-font", kAttachmentText)) < 0)
        return ret;
    // The chapters join without gaps: 0-400, 400-700 and 700-1000 ms.
    if ((ret = add_chapter(s, 1, 0, 400, "Opening")) < 0 ||
        (ret = add_chapter(s, 2, 400, 700, "Middle")) < 0 ||
        (ret = add_chapter(s, 3, 700, 1000, "End")) < 0)
        return ret;
    if ((ret = f.write_header()) < 0)
        return ret;
    // The interleaver holds the cues until the other streams catch up.
    if ((ret = write_cues(s, subs)) < 0 || (ret = encode_tracks(s, tracks)) < 0)
        return ret;
    return f.commit();
}

int write_tags_wav(const std::string& path) {
    OutputFile f;
    int ret = f.open("wav", path);
    if (ret < 0)
        return ret;
    AVFormatContext* s = f.ctx();
    set_tags(&s->metadata, {{"title", kWavTitle}, {"artist", kWavArtist},
                            {"comment", kWavComment}, {"genre", "Test"}});
    TrackSpec pcm = audio_spec("pcm_s16le", 8000, 1);
    // At 8000 Hz 160 samples last 20 ms, a fifth of the 100 ms duration set below.
    pcm.frame_samples = 160;
    pcm.duration_us = 100000;
    std::vector<Track> tracks;
    if ((ret = add_tracks(s, {pcm}, tracks)) < 0)
        return ret;
    if ((ret = f.write_header()) < 0 || (ret = encode_tracks(s, tracks)) < 0)
        return ret;
    return f.commit();
}

int write_two_programs_ts(const std::string& path) {
    OutputFile f;
    int ret = f.open("mpegts", path);
    if (ret < 0)
        return ret;
    AVFormatContext* s = f.ctx();
    TrackSpec aac = audio_spec("aac", 44100, 2);
    aac.language = "fra";
    std::vector<Track> tracks;
    if ((ret = add_tracks(s, {video_spec("mpeg2video"), audio_spec("mp2", 48000, 2),
                              video_spec(h264_encoder_name()), aac},
                          tracks)) < 0)
        return ret;
    struct ProgramSpec {
        int id;
        const char* name;
        int first_stream;
    };
    // Membership goes by stream index, which has to follow the order of the specs above: Alpha One
    // gets streams 0 and 1, Beta Two 2 and 3. Reordering the specs means changing first_stream as
    // well.
    for (const ProgramSpec& p : {ProgramSpec{1, "Alpha One", 0}, ProgramSpec{2, "Beta Two", 2}}) {
        AVProgram* prog = av_new_program(s, p.id);
        if (!prog)
            return AVERROR(ENOMEM);
        set_tags(&prog->metadata, {{"service_name", p.name}, {"service_provider", "zv tests"}});
        av_program_add_stream_index(s, p.id, static_cast<unsigned>(p.first_stream));
        av_program_add_stream_index(s, p.id, static_cast<unsigned>(p.first_stream + 1));
    }
    if ((ret = f.write_header()) < 0 || (ret = encode_tracks(s, tracks)) < 0)
        return ret;
    return f.commit();
}

// The format stores raw pictures, so no encoder is involved and the stream parameters are filled
// in by hand.
int write_tiny_y4m(const std::string& path) {
    OutputFile f;
    int ret = f.open("yuv4mpegpipe", path);
    if (ret < 0)
        return ret;
    AVFormatContext* s = f.ctx();
    constexpr int kW = 32, kH = 24, kFrames = 5;
    AVStream* st = avformat_new_stream(s, nullptr);
    if (!st)
        return AVERROR(ENOMEM);
    st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    st->codecpar->codec_id = AV_CODEC_ID_RAWVIDEO;
    st->codecpar->format = AV_PIX_FMT_YUV420P;
    st->codecpar->width = kW;
    st->codecpar->height = kH;
    st->time_base = AVRational{1, 25};
    st->avg_frame_rate = AVRational{25, 1};
    if ((ret = f.write_header()) < 0)
        return ret;
    zv::FramePtr frame(av_frame_alloc());
    if (!frame)
        return AVERROR(ENOMEM);
    // av_frame_get_buffer sizes the planes from format, width and height, so these must be set
    // first.
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = kW;
    frame->height = kH;
    if ((ret = av_frame_get_buffer(frame.get(), 0)) < 0)
        return ret;
    // With alignment 1 the planes are packed without padding: 768 luma bytes and two chroma planes
    // of 192 make 1152.
    int size = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, kW, kH, 1);
    std::string bytes(static_cast<size_t>(size), '\0');
    for (int i = 0; i < kFrames; i++) {
        fill_video_frame(frame.get(), i);
        // Rows in the frame may be padded to linesize, so the planes cannot be taken over as one
        // block; this call drops the padding.
        av_image_copy_to_buffer(reinterpret_cast<uint8_t*>(bytes.data()), size, frame->data,
                                frame->linesize, AV_PIX_FMT_YUV420P, kW, kH, 1);
        int64_t pts = av_rescale_q(i, AVRational{1, 25}, st->time_base);
        int64_t dur = av_rescale_q(1, AVRational{1, 25}, st->time_base);
        if ((ret = write_raw_packet(s, st->index, bytes, pts, dur)) < 0)
            return ret;
    }
    return f.commit();
}

int write_subs_srt(const std::string& path) {
    OutputFile f;
    int ret = f.open("srt", path);
    if (ret < 0)
        return ret;
    AVStream* st = add_subrip_stream(f.ctx());
    if (!st)
        return AVERROR(ENOMEM);
    if ((ret = f.write_header()) < 0 || (ret = write_cues(f.ctx(), st)) < 0)
        return ret;
    return f.commit();
}

int write_cover_m4a(const std::string& path) {
    OutputFile f;
    int ret = f.open("ipod", path);
    if (ret < 0)
        return ret;
    AVFormatContext* s = f.ctx();
    set_tags(&s->metadata, {{"title", "Cover song"}, {"artist", "zv tests"}, {"album", "Fixtures"}});
    TrackSpec aac = audio_spec("aac", 44100, 1);
    aac.duration_us = 500000;
    std::vector<Track> tracks;
    if ((ret = add_tracks(s, {aac}, tracks)) < 0)
        return ret;
    zv::PacketPtr picture;
    if ((ret = encode_picture("png", 16, 16, picture)) < 0)
        return ret;
    AVStream* pic = avformat_new_stream(s, nullptr);
    if (!pic)
        return AVERROR(ENOMEM);
    // No encoder context fills these in, so size and codec must agree with the encode_picture call
    // above.
    pic->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    pic->codecpar->codec_id = AV_CODEC_ID_PNG;
    pic->codecpar->width = 16;
    pic->codecpar->height = 16;
    pic->codecpar->format = AV_PIX_FMT_RGB24;
    pic->disposition = AV_DISPOSITION_ATTACHED_PIC;
    pic->time_base = AVRational{1, 90000};
    if ((ret = f.write_header()) < 0)
        return ret;
    // Ties the packet to the cover stream. Time 0 is the same in any time base, so nothing needs
    // rescaling.
    picture->stream_index = pic->index;
    picture->pts = picture->dts = 0;
    picture->flags |= AV_PKT_FLAG_KEY;
    // This call takes over the packet's reference and leaves picture blank, so it cannot be sent
    // twice.
    if ((ret = av_interleaved_write_frame(s, picture.get())) < 0 ||
        (ret = encode_tracks(s, tracks)) < 0)
        return ret;
    return f.commit();
}

namespace {

// Fills bytes[from, to) with a pattern that depends on the offset alone, so the same input gives
// the same damage. The caller must keep the range inside the string.
void garble(std::string& bytes, size_t from, size_t to) {
    for (size_t i = from; i < to; i++)
        bytes[i] = static_cast<char>(0x5a ^ (i * 37));
}

// Overwrites the back part of the slice data in one sample at bytes[pos,
// pos+size). H.264 samples are walked NAL by NAL (4-byte lengths) so that the
// lengths and slice headers survive and the decoder reaches the broken
// macroblocks; other codecs lose the second half of the sample.
void garble_sample(std::string& bytes, size_t pos, size_t size, bool h264) {
    if (!h264) {
        // A sample of 100 bytes keeps bytes 0-49 and loses 50-99.
        garble(bytes, pos + size / 2, pos + size);
        return;
    }
    // Five bytes must be left: four for the length and one for the NAL header read below.
    for (size_t off = 0; off + 5 <= size;) {
        // The length is big-endian. The casts to uint8_t keep bytes from 0x80 up from being
        // sign-extended where char is signed.
        size_t len = (static_cast<uint8_t>(bytes[pos + off]) << 24) |
                     (static_cast<uint8_t>(bytes[pos + off + 1]) << 16) |
                     (static_cast<uint8_t>(bytes[pos + off + 2]) << 8) |
                     static_cast<uint8_t>(bytes[pos + off + 3]);
        size_t nal = pos + off + 4;
        // An empty NAL or one that would run past the sample ends the walk; what was garbled
        // before stays so.
        if (len == 0 || off + 4 + len > size)
            return;
        // The low five bits are the NAL type: 0x65 gives 5, an IDR slice, and 1 is a non-IDR
        // slice. Parameter sets have other types and stay intact.
        int type = bytes[nal] & 0x1f;
        // With len 300 the first 100 bytes of the NAL stay and the other 200 are garbled. NALs of
        // up to 8 bytes are left whole.
        if ((type == 1 || type == 5) && len > 8)
            garble(bytes, nal + len / 3, nal + len);
        off += 4 + len;
    }
}

}  // namespace

int write_damaged_mp4(const std::string& path) {
    // Start from an intact clip, then garble every fourth video sample in
    // place: the container stays readable, the slices do not.
    std::string source = temp_name(path);
    int ret = write_h264_aac_mp4(source, false);
    if (ret < 0)
        return ret;
    std::string bytes = read_bytes(source);
    zv::InputFormatPtr in;
    {
        // avformat_open_input leaves the pointer null on failure, so handing it to the owner is
        // right in both cases.
        AVFormatContext* ic = nullptr;
        ret = avformat_open_input(&ic, source.c_str(), nullptr, nullptr);
        in.reset(ic);
    }
    zv::PacketPtr pkt(av_packet_alloc());
    if (!pkt)
        ret = AVERROR(ENOMEM);
    // An earlier failure is still in ret and keeps the loop from running. The normal way out is
    // AVERROR_EOF, which the check after the cleanup takes as success.
    for (int video_index = 0; ret >= 0;) {
        ret = av_read_frame(in.get(), pkt.get());
        if (ret < 0)
            break;
        const AVCodecParameters* par = in->streams[pkt->stream_index]->codecpar;
        if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
            // Hits video samples 0, 4, 8 and so on. pos is the offset in the source file, negative
            // when unknown, and fits bytes because that is a copy of the same file. The demuxer
            // keeps reading the intact source.
            if (video_index % 4 == 0 && pkt->pos >= 0 &&
                static_cast<size_t>(pkt->pos + pkt->size) <= bytes.size())
                garble_sample(bytes, static_cast<size_t>(pkt->pos), static_cast<size_t>(pkt->size),
                              par->codec_id == AV_CODEC_ID_H264);
            video_index++;
        }
        av_packet_unref(pkt.get());
    }
    // Closes the input before its file is removed. Both steps come before ret is checked, so a
    // failed read leaves no temporary file either.
    in.reset();
    unlink(source.c_str());
    if (ret != AVERROR_EOF)
        return ret;
    return write_bytes_atomically(path, bytes);
}

// A packet holds four samples, half a millisecond, so 10000 packets make 5 s of audio. With a
// count of zero the loop adds none.
int write_long_nut(const std::string& path, int64_t packets) {
    OutputFile f;
    int ret = f.open("nut", path);
    if (ret < 0)
        return ret;
    AVFormatContext* s = f.ctx();
    constexpr int kSamples = 4;
    AVStream* st = avformat_new_stream(s, nullptr);
    if (!st)
        return AVERROR(ENOMEM);
    st->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    st->codecpar->codec_id = AV_CODEC_ID_PCM_S16LE;
    st->codecpar->sample_rate = 8000;
    st->codecpar->block_align = 2;
    st->codecpar->bits_per_coded_sample = 16;
    av_channel_layout_default(&st->codecpar->ch_layout, 1);
    st->time_base = AVRational{1, 8000};
    if ((ret = f.write_header()) < 0)
        return ret;
    zv::PacketPtr pkt(av_packet_alloc());
    if (!pkt)
        return AVERROR(ENOMEM);
    for (int64_t i = 0; i < packets; i++) {
        if ((ret = av_new_packet(pkt.get(), kSamples * 2)) < 0)
            return ret;
        // Packet 1 holds the bytes 7 to 14; packet 40 starts at 280, which wraps to 24.
        for (int n = 0; n < kSamples * 2; n++)
            pkt->data[n] = static_cast<uint8_t>((i * 7 + n) & 0xff);
        // Packet 3 starts at sample 12, which is 1.5 ms; the rescaling covers a muxer that chose
        // another time base.
        pkt->pts = pkt->dts = av_rescale_q(i * kSamples, AVRational{1, 8000}, st->time_base);
        pkt->duration = av_rescale_q(kSamples, AVRational{1, 8000}, st->time_base);
        pkt->flags |= AV_PKT_FLAG_KEY;
        pkt->stream_index = st->index;
        // A single stream needs no interleaving; av_write_frame keeps it cheap.
        ret = av_write_frame(s, pkt.get());
        // av_write_frame leaves the packet with the caller. Dropping it before ret is checked
        // covers the error path too.
        av_packet_unref(pkt.get());
        if (ret < 0)
            return ret;
    }
    return f.commit();
}

}  // namespace zvtest::gen
