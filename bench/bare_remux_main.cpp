// The least a remux program must do: open the input, create the output with
// every stream's parameters copied, and move packets across in one loop.
// bare_remux <input> <output>. The process-level remux benchmark runs it
// beside zorvan -c copy.
extern "C" {
#include <libavformat/avformat.h>
}

#include <vector>

int main(int argc, char** argv) {
    if (argc != 3)
        return 2;
    av_log_set_level(AV_LOG_QUIET);
    AVFormatContext* in = nullptr;
    if (avformat_open_input(&in, argv[1], nullptr, nullptr) < 0 || avformat_find_stream_info(in, nullptr) < 0)
        return 1;
    AVFormatContext* out = nullptr;
    if (avformat_alloc_output_context2(&out, nullptr, nullptr, argv[2]) < 0)
        return 1;
    std::vector<int> map(in->nb_streams, -1);
    for (unsigned i = 0; i < in->nb_streams; i++) {
        const AVCodecParameters* par = in->streams[i]->codecpar;
        if (par->codec_type != AVMEDIA_TYPE_VIDEO && par->codec_type != AVMEDIA_TYPE_AUDIO)
            continue;
        AVStream* st = avformat_new_stream(out, nullptr);
        if (!st || avcodec_parameters_copy(st->codecpar, par) < 0)
            return 1;
        st->codecpar->codec_tag = 0;
        st->time_base = in->streams[i]->time_base;
        map[i] = st->index;
    }
    if (avio_open(&out->pb, argv[2], AVIO_FLAG_WRITE) < 0 || avformat_write_header(out, nullptr) < 0)
        return 1;
    AVPacket* pkt = av_packet_alloc();
    int ret = 0;
    while (av_read_frame(in, pkt) >= 0) {
        const int dst = map[pkt->stream_index];
        if (dst >= 0) {
            av_packet_rescale_ts(pkt, in->streams[pkt->stream_index]->time_base, out->streams[dst]->time_base);
            pkt->stream_index = dst;
            pkt->pos = -1;
            if ((ret = av_interleaved_write_frame(out, pkt)) < 0)
                break;
        }
        av_packet_unref(pkt);
    }
    if (ret >= 0)
        ret = av_write_trailer(out);
    av_packet_free(&pkt);
    avio_closep(&out->pb);
    avformat_free_context(out);
    avformat_close_input(&in);
    return ret < 0 ? 1 : 0;
}
