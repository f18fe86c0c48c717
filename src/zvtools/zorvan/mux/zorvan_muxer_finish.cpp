// The end of an output file: trailer, closing the output, the file's final
// statistics with the emptiness checks of -abort_on; and the SDP of the
// "rtp" outputs.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

extern "C" {
#include <libavformat/avio.h>
}

#include "zvtools/base/zv_common.h"
#include "zvtools/zorvan/common/zorvan_state.h"
#include "zvtools/zorvan/common/zorvan_support.h"
#include "zvtools/zorvan/mux/zorvan_muxer.h"

namespace zv {

namespace {

// Sums over the streams of one output file, filled by add_stream_bytes and used for a single log
// pass. bytes equals video + audio + subtitle + other; extradata stays outside it, so codec
// headers stored in the file count as muxing overhead.
struct ByteTotals {
    uint64_t video = 0, audio = 0, subtitle = 0, other = 0, extradata = 0;
    uint64_t packets = 0, bytes = 0;
};

// The type comes from the output stream's codec parameters. Data, attachment and unknown streams
// land in other, so no muxed byte is missing from the per-type figures.
void add_stream_bytes(ByteTotals& t, const OutputStream* ost) {
    const AVCodecParameters* par = ost->stream->codecpar;
    const uint64_t s = ost->bytes_muxed;
    switch (par->codec_type) {
        case AVMEDIA_TYPE_VIDEO: t.video += s; break;
        case AVMEDIA_TYPE_AUDIO: t.audio += s; break;
        case AVMEDIA_TYPE_SUBTITLE: t.subtitle += s; break;
        default: t.other += s; break;
    }
    t.extradata += par->extradata_size;
    t.bytes += s;
    t.packets += ost->packets_muxed.load();
}

// One log line is built from several av_log calls, and only the last one ends it with a newline.
// Streams without an encoder context, such as copied ones, show no encoded counts.
void log_stream_line(OutputFile* of, const OutputStream* ost) {
    const AVMediaType type = ost->stream->codecpar->codec_type;
    const char* type_name = av_get_media_type_string(type);
    av_log(of, AV_LOG_VERBOSE, "  Output stream #%d:%d (%s): ", of->index, ost->index,
           type_name ? type_name : "unknown");
    if (ost->enc_ctx) {
        av_log(of, AV_LOG_VERBOSE, "%llu frames encoded",
               static_cast<unsigned long long>(ost->encoded_frames));
        if (type == AVMEDIA_TYPE_AUDIO)
            av_log(of, AV_LOG_VERBOSE, " (%llu samples)",
                   static_cast<unsigned long long>(ost->encoded_samples));
        av_log(of, AV_LOG_VERBOSE, "; ");
    }
    av_log(of, AV_LOG_VERBOSE, "%llu packets muxed (%llu bytes); ",
           static_cast<unsigned long long>(ost->packets_muxed.load()),
           static_cast<unsigned long long>(ost->bytes_muxed));
    av_log(of, AV_LOG_VERBOSE, "\n");
}

// Container bytes relative to payload bytes: a total of 1000 in a file of 1050 gives "5.000000%".
std::string overhead_text(uint64_t total, int64_t file_size) {
    // The zero test protects the division. The sign test must come before the cast, since a size
    // of -1 (no I/O context) would turn into a huge unsigned value and pass the last comparison.
    if (!total || file_size <= 0 || static_cast<uint64_t>(file_size) < total)
        return "unknown";
    return str_printf("%f%%", (file_size - static_cast<int64_t>(total)) * 100.0 / total);
}

// A file whose every encoder runs the first of two passes writes nothing
// on purpose; the hint about cut-off options would mislead then.
bool only_first_pass_encoders(const OutputFile* of) {
    for (int i = 0; i < of->nb_streams; i++) {
        const AVCodecContext* enc = of->streams[i]->enc_ctx;
        // Both pass bits are masked so that only PASS1 alone matches; an encoder with both set
        // makes the result false. Streams without an encoder don't influence it.
        if (enc && (enc->flags & (AV_CODEC_FLAG_PASS1 | AV_CODEC_FLAG_PASS2)) != AV_CODEC_FLAG_PASS1)
            return false;
    }
    return true;
}

// Two independent conditions: one concerns the file as a whole, the other each stream. With two
// streams of 10 and 0 packets, only the per-stream flag gives an error; if both have 0, either
// flag does.
int check_empty_output(OutputFile* of) {
    const int abort_on = transcoder.settings.abort_conditions;
    const bool abort_empty = abort_on & ABORT_ON_FLAG_EMPTY_OUTPUT;
    if (!of->nb_streams) {
        av_log(of, abort_empty ? AV_LOG_FATAL : AV_LOG_WARNING, "Output file is empty, nothing was encoded%s\n", "");
        return abort_empty ? AVERROR(EINVAL) : 0;
    }
    int ret = 0;
    bool any_written = false;
    for (int i = 0; i < of->nb_streams; i++) {
        OutputStream* ost = of->streams[i];
        if (ost->packets_muxed.load()) {
            any_written = true;
            continue;
        }
        if (abort_on & ABORT_ON_FLAG_EMPTY_OUTPUT_STREAM) {
            av_log(ost, AV_LOG_FATAL, "Empty output stream\n");
            ret = AVERROR(EINVAL);
        }
    }
    if (!any_written) {
        av_log(of, abort_empty ? AV_LOG_FATAL : AV_LOG_WARNING, "Output file is empty, nothing was encoded%s\n",
               only_first_pass_encoders(of) ? "" : "(check -ss / -t / -frames parameters if used)");
        if (abort_empty && !ret)
            ret = AVERROR(EINVAL);
    }
    return ret;
}

}  // namespace

// The overhead uses the stored current_file_size, so the caller has to refresh it after the
// trailer is written.
int log_output_file_stats(OutputFile* of) {
    av_log(of, AV_LOG_VERBOSE, "Output file #%d (%s):\n", of->index, of->url ? of->url : "");
    ByteTotals t;
    for (int i = 0; i < of->nb_streams; i++) {
        add_stream_bytes(t, of->streams[i]);
        log_stream_line(of, of->streams[i]);
    }
    av_log(of, AV_LOG_VERBOSE, "  Total: %llu packets (%llu bytes) muxed\n", static_cast<unsigned long long>(t.packets),
           static_cast<unsigned long long>(t.bytes));
    av_log(of, AV_LOG_INFO,
           "video:%1.0fKiB audio:%1.0fKiB subtitle:%1.0fKiB other streams:%1.0fKiB global headers:%1.0fKiB "
           "muxing overhead: %s\n",
           t.video / 1024.0, t.audio / 1024.0, t.subtitle / 1024.0, t.other / 1024.0, t.extradata / 1024.0,
           overhead_text(t.bytes, of->current_file_size.load()).c_str());
    return check_empty_output(of);
}

// A failing step doesn't stop the later ones: after a trailer error the output is still closed and
// the statistics are still logged, and the errors are merged.
int finish_output_file(OutputFile* of) {
    if (!of->header_done) {
        av_log(of, AV_LOG_ERROR,
               "Nothing was written into output file, because at least one of its streams received no packets.\n");
        return AVERROR(EINVAL);
    }
    AVFormatContext* fc = of->format_context;
    int result = av_write_trailer(fc);
    if (result < 0)
        av_log(of, AV_LOG_ERROR, "Error writing trailer: %s\n", err_str(result).c_str());
    // Must sit between trailer and close: the trailer can add bytes, and avio_closep clears pb,
    // after which the size would read as -1 and the overhead as "unknown".
    update_output_file_size(of);
    // Formats with AVFMT_NOFILE handle their own I/O, so there is no pb to close here.
    if (!(fc->oformat->flags & AVFMT_NOFILE)) {
        int ret = avio_closep(&fc->pb);
        if (ret < 0) {
            av_log(of, AV_LOG_ERROR, "Error closing file: %s\n", err_str(ret).c_str());
            result = merge_result(result, ret);
        }
    }
    return merge_result(result, log_output_file_stats(of));
}

// ------------------------------------------------------------------ SDP

int write_sdp(const char* path) {
    // Borrowed pointers; the contexts still belong to their output files.
    std::vector<AVFormatContext*> rtp;
    for (int i = 0; i < transcoder.nb_output_files; i++) {
        AVFormatContext* fc = transcoder.output_files[i]->format_context;
        if (fc && !strcmp(fc->oformat->name, "rtp"))
            rtp.push_back(fc);
    }
    if (rtp.empty()) {
        av_log(nullptr, AV_LOG_ERROR, "No output streams in the SDP.\n");
        return AVERROR(EINVAL);
    }
    std::vector<char> sdp(16384);
    int ret = av_sdp_create(rtp.data(), static_cast<int>(rtp.size()), sdp.data(), static_cast<int>(sdp.size()));
    if (ret < 0)
        return ret;
    if (!path) {
        // The flush matters when standard output is a pipe, where the text could otherwise sit in
        // the buffer while the program runs.
        printf("SDP:\n%s\n", sdp.data());
        fflush(stdout);
        return 0;
    }
    AVIOContext* pb = nullptr;
    ret = avio_open2(&pb, path, AVIO_FLAG_WRITE, &interrupt_callback, nullptr);
    if (ret < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Failed to open sdp file '%s'\n", path);
        return ret;
    }
    // avio_write returns nothing and may only buffer, so a failed write is reported through the
    // result of avio_closep. strlen leaves the terminating null out of the file.
    avio_write(pb, reinterpret_cast<const unsigned char*>(sdp.data()), static_cast<int>(strlen(sdp.data())));
    return avio_closep(&pb);
}

}  // namespace zv
