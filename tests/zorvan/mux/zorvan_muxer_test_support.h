// Output files built by hand for the muxer tests: a format context (with a
// temporary file as output when asked), streams with chosen time bases, and
// packets with a demuxer dts estimate.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include "zvtools/base/zv_common.h"
#include "zvtools/zorvan/common/zorvan_frame_trace.h"
#include "zvtools/zorvan/common/zorvan_output.h"
#include "zvtools/zorvan/common/zorvan_state.h"
#include "zvtools/zorvan/mux/zorvan_muxer.h"

namespace muxtest {

using namespace zv;

// Restores the process-wide settings the muxer reads.
struct SettingsGuard {
    // Copied when the guard is created, so it has to be declared before the test changes a
    // setting.
    TranscoderSettings saved = transcoder.settings;
    // Puts back these three fields only. Other settings keep whatever value the test gave them.
    ~SettingsGuard() {
        transcoder.settings.xerror = saved.xerror;
        transcoder.settings.debug_ts = saved.debug_ts;
        transcoder.settings.abort_conditions = saved.abort_conditions;
    }
};

class OutputFixture {
public:
    // `with_file`: open a temporary file as the output's I/O.
    OutputFixture(const char* format, bool with_file) {
        // The index 0 is what appears as "#0" in the messages the tests look for.
        of_ = output_file_alloc(0);
        if (with_file) {
            char tmpl[] = "/tmp/zv_muxer_test_XXXXXX";
            // Creates the file to reserve a unique name. The descriptor is closed because
            // libavformat opens the path itself below.
            int fd = mkstemp(tmpl);
            EXPECT_GE(fd, 0);
            close(fd);
            path_ = tmpl;
        }
        // Without a file, "out" is merely a name: nothing is opened and pb stays null.
        const char* url = with_file ? path_.c_str() : "out";
        EXPECT_GE(avformat_alloc_output_context2(&of_->format_context, nullptr, format, url), 0);
        of_->url = av_strdup(url);
        // Formats with AVFMT_NOFILE do their own I/O and must not be given a pb.
        if (with_file && !(of_->format_context->oformat->flags & AVFMT_NOFILE)) {
            EXPECT_GE(avio_open2(&of_->format_context->pb, url, AVIO_FLAG_WRITE, nullptr, nullptr), 0);
        }
    }
    ~OutputFixture() {
        // The output file is released before its path is unlinked. The path is empty when no
        // temporary file was made.
        free_output_file(&of_);
        if (!path_.empty())
            unlink(path_.c_str());
    }
    // The fixture owns the output file and the temporary path, and a copy would release both
    // twice.
    OutputFixture(const OutputFixture&) = delete;
    OutputFixture& operator=(const OutputFixture&) = delete;

    OutputStream* add_stream(AVMediaType type, AVRational tb, AVCodecID codec = AV_CODEC_ID_NONE) {
        AVStream* st = avformat_new_stream(of_->format_context, nullptr);
        // The stream's index is the current count, so it matches its position in the array filled
        // below.
        OutputStream* ost = output_stream_alloc(of_, of_->nb_streams, type);
        ost->stream = st;
        st->time_base = tb;
        st->codecpar->codec_type = type;
        st->codecpar->codec_id = codec;
        // The codec is set both here and on the stream, while the picture size exists only here. A
        // test can thus see whether the parameters were carried over to the stream.
        ost->initial_codec_params = avcodec_parameters_alloc();
        ost->initial_codec_params->codec_type = type;
        ost->initial_codec_params->codec_id = codec;
        if (type == AVMEDIA_TYPE_VIDEO) {
            ost->initial_codec_params->width = 16;
            ost->initial_codec_params->height = 16;
            ost->initial_codec_params->format = AV_PIX_FMT_GRAY8;
        }
        of_->streams = static_cast<OutputStream**>(
            av_realloc_array(of_->streams, of_->nb_streams + 1, sizeof(*of_->streams)));
        // The array grows by one slot per call, and the count is raised after the new stream has
        // been stored.
        of_->streams[of_->nb_streams++] = ost;
        return ost;
    }

    OutputFile* of() { return of_; }
    const std::string& path() const { return path_; }

private:
    OutputFile* of_ = nullptr;
    std::string path_;
};

// A packet of `size` zero bytes with the given timestamps and time base.
inline PacketPtr make_packet(int64_t pts, int64_t dts, AVRational tb, int size = 16, bool key = true) {
    PacketPtr pkt(av_packet_alloc());
    EXPECT_GE(av_new_packet(pkt.get(), size), 0);
    memset(pkt->data, 0, size);
    pkt->pts = pts;
    pkt->dts = dts;
    pkt->time_base = tb;
    // One tick of the packet's time base; tests that need real spacing set their own duration.
    pkt->duration = 1;
    if (key)
        pkt->flags |= AV_PKT_FLAG_KEY;
    return pkt;
}

// Takes microseconds. Packets that never pass through here have no trace, and so no estimate for
// the cut-off rules.
inline void set_estimated_dts(AVPacket* pkt, int64_t us) { packet_trace_writable(pkt)->estimated_dts = us; }

}  // namespace muxtest
