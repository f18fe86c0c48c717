// Running the input stage for real: a FileOptions filled through the option
// table, InputFile::open, and a recording muxer node that stream-copies the
// chosen streams, so the demux thread runs inside a live scheduler.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "zvtools/zorvan/common/zorvan_frame_trace.h"
#include "zvtools/zorvan/common/zorvan_input.h"
#include "zvtools/zorvan/common/zorvan_state.h"
#include "zvtools/zorvan/demux/zorvan_demux.h"
#include "zvtools/zorvan/opt/zorvan_opt.h"
#include "zvtools/zorvan/sched/zorvan_sched.h"

// libavutil is not built with the thread sanitizer, so it cannot see the
// atomic reference counts of shared buffers, nor the one of the demux
// thread's pool of packet records: when a consumer hands a record back
// after the thread has let go of the pool, the pool's end (its last records
// freed, its lock destroyed) looks unordered with the consumer's use.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
    return "race:av_buffer_unref\nrace:av_buffer_pool_uninit\n";
}
#endif

namespace demuxtest {

using namespace zv;

struct Received {
    int64_t pts, dts, duration;
    AVRational tb;
    int64_t estimated_dts;  // from the packet's FrameTrace
};

inline const char* recorder_name(void*) { return "recorder"; }
inline const AVClass kRecorderClass = [] {
    AVClass c{};
    c.class_name = "Recorder";
    c.item_name = recorder_name;
    c.version = LIBAVUTIL_VERSION_INT;
    return c;
}();

// A muxer node that records every packet per mux stream. stop_after[s] >= 0
// ends stream s after that many packets.
struct Recorder {
    const AVClass* av_class = &kRecorderClass;
    Scheduler* sch = nullptr;
    uint32_t idx = 0;
    std::mutex m;
    std::vector<std::vector<Received>> got;
    std::vector<int> stop_after;

    static int init(void*) { return 0; }
    static int run(void* p) { return static_cast<Recorder*>(p)->body(); }
    int body() {
        PacketPtr pkt(av_packet_alloc());
        for (;;) {
            int r = sch->mux_receive(idx, pkt.get());
            if (pkt->stream_index < 0)
                return 0;
            if (r == AVERROR_EOF)
                continue;
            if (r < 0)
                return r;
            const int s = pkt->stream_index;
            const FrameTrace* t = packet_trace_readonly(pkt.get());
            size_t n;
            {
                std::lock_guard<std::mutex> l(m);
                got[s].push_back({pkt->pts, pkt->dts, pkt->duration, pkt->time_base,
                                  t ? t->estimated_dts : INT64_MIN});
                n = got[s].size();
            }
            av_packet_unref(pkt.get());
            if (stop_after[s] >= 0 && static_cast<int>(n) == stop_after[s])
                sch->mux_stream_done(idx, static_cast<MuxStreamIdx>(s));
        }
    }
};

// One test's input: options, the opened file, the scheduler around it.
// Everything process-wide it touches (inputs, settings) is reset at the end.
class DemuxRun {
public:
    DemuxRun() : sch_(Scheduler::create().release()), opts_(&group_) {}
    ~DemuxRun() {
        SchedulerPtr(sch_).reset();
        sch_ = nullptr;
        for (int i = 0; i < transcoder.nb_input_files; i++)
            InputFile::close(&transcoder.input_files[i]);
        av_freep(&transcoder.input_files);
        transcoder.nb_input_files = 0;
        transcoder.settings = TranscoderSettings{};
        av_dict_free(&group_.codec_options);
        av_dict_free(&group_.format_options);
        set_opened_input_catalog(nullptr);
    }
    DemuxRun(const DemuxRun&) = delete;
    DemuxRun& operator=(const DemuxRun&) = delete;

    // An option of the input group, as on the command line.
    void option(const char* key, const char* value) {
        ASSERT_GE(parse_single_option(opts_.get(), key, value, zorvan_options), 0) << key;
    }
    // A library option routed into the group's dictionaries.
    void format_option(const char* key, const char* value) { av_dict_set(&group_.format_options, key, value, 0); }
    void codec_option(const char* key, const char* value) { av_dict_set(&group_.codec_options, key, value, 0); }

    int open(const std::string& url) { return open_input_file(opts_.get(), url.c_str(), sch_); }
    InputFile* file() const { return transcoder.nb_input_files ? transcoder.input_files[0] : nullptr; }
    InputStream* stream(int i) const { return file()->streams[i]; }
    Scheduler* sch() const { return sch_; }

    // Stream-copies the given input streams into the recorder (mux stream
    // k = streams[k]); stop_after per stream as in Recorder.
    int copy(const std::vector<int>& streams, const std::vector<int>& stop_after = {}) {
        rec_.sch = sch_;
        int m = sch_->add_muxer(Recorder::run, Recorder::init, &rec_, false, 0);
        if (m < 0)
            return m;
        rec_.idx = static_cast<uint32_t>(m);
        rec_.got.assign(streams.size(), {});
        rec_.stop_after.assign(streams.size(), -1);
        for (size_t k = 0; k < streams.size(); k++) {
            if (k < stop_after.size())
                rec_.stop_after[k] = stop_after[k];
            int src = stream(streams[k])->add_output(nullptr, false);
            if (src < 0)
                return src;
            int ms = sch_->add_muxer_stream(rec_.idx);
            if (ms < 0)
                return ms;
            int ret = sch_->connect(SchNodeRef::demux(file()->index, DemuxStreamIdx(src)),
                                    SchNodeRef::mux(rec_.idx, MuxStreamIdx(ms)));
            if (ret < 0)
                return ret;
        }
        return 0;
    }

    // Starts the scheduler and waits until every muxer is done; returns the
    // merged task results.
    int run() {
        for (size_t k = 0; k < rec_.got.size(); k++) {
            int ret = sch_->mux_stream_ready(rec_.idx, MuxStreamIdx(k));
            if (ret < 0)
                return ret;
        }
        int ret = sch_->start();
        if (ret < 0)
            return ret;
        while (!sch_->wait(100000, nullptr)) {
        }
        return sch_->stop(nullptr);
    }

    const std::vector<Received>& got(size_t k) const { return rec_.got[k]; }

private:
    Scheduler* sch_;
    ParsedGroup group_{};
    ScopedFileOptions opts_;
    Recorder rec_;
};

}  // namespace demuxtest
