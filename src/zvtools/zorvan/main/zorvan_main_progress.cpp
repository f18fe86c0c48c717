// The status line and -progress blocks: one set of numbers, two texts.
#include "zvtools/zorvan/main/zorvan_main_progress.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/bprint.h>
}

#include "zvtools/zorvan/common/zorvan_filter_types.h"
#include "zvtools/zorvan/common/zorvan_output.h"
#include "zvtools/zorvan/common/zorvan_state.h"
#include "zvtools/zorvan/common/zorvan_support.h"
#include "zvtools/zorvan/mux/zorvan_muxer.h"

namespace zv {

namespace {

// Main thread only.
int64_t last_report_us = -1;
// Cleared at the end of the first report that gets through; until then report_due waits for the
// outputs rather than for the period.
bool first_report_pending = true;
// Base subtracted from reported times under copyts; unset until report_progress sees a usable
// timestamp.
int64_t copyts_first_ts = AV_NOPTS_VALUE;

// Not a pure test: it starts the period clock on the first call that gets this far and moves it
// whenever a periodic report is granted. The last report skips all conditions.
bool report_due(bool is_last, int64_t now_us) {
    const TranscoderSettings& s = transcoder.settings;
    if (is_last)
        return true;
    if (!s.stats && !s.progress_output)
        return false;
    if (last_report_us == -1)
        last_report_us = now_us;
    if (!first_report_pending && now_us - last_report_us < s.stats_period)
        return false;
    // The first report ignores the period but is held back until every output file has been
    // described, so the status line does not precede those descriptions.
    if (first_report_pending && outputs_described.load() < transcoder.nb_output_files)
        return false;
    last_report_us = now_us;
    return true;
}

struct FrameCounts {
    int64_t dup = 0;
    int64_t drop = 0;
};

// The video part of both texts.
FrameCounts describe_streams(AVBPrint* status, AVBPrint* block, bool is_last, float elapsed) {
    FrameCounts counts;
    bool first_video = true;
    for (OutputStream* ost = next_output_stream(nullptr); ost; ost = next_output_stream(ost)) {
        if (ost->type != AVMEDIA_TYPE_VIDEO)
            continue;
        // A stream without an encoder has no quality to show and reports -1.0.
        float q = ost->enc_ctx ? ost->last_quality.load() / 118.0f : -1.0f;
        // Frame count, fps, dup and drop come from the first video stream alone; later ones add
        // just their q value.
        if (first_video) {
            int64_t frames = static_cast<int64_t>(ost->packets_muxed.load());
            // The rate stays 0 through the first second, where dividing by a tiny elapsed time
            // would give wild figures.
            float fps = elapsed > 1 ? frames / elapsed : 0;
            // The comparison serves as the precision: 7.5 prints as "7.5", while 25 prints as "
            // 25". The limit is 9.95 because 9.96 with one decimal would round to "10.0" and
            // outgrow the three columns.
            av_bprintf(status, "frame=%5" PRId64 " fps=%3.*f q=%3.1f ", frames, fps < 9.95, fps, q);
            if (is_last)
                av_bprintf(status, "L");
            av_bprintf(block, "frame=%" PRId64 "\nfps=%.2f\n", frames, fps);
            if (ost->filter) {
                counts.dup = static_cast<int64_t>(ost->filter->dup_count.load());
                counts.drop = static_cast<int64_t>(ost->filter->drop_count.load());
            }
            first_video = false;
        } else {
            av_bprintf(status, "q=%2.1f ", q);
        }
        av_bprintf(block, "stream_%d_%d_q=%.1f\n", ost->file->index, ost->index, q);
    }
    return counts;
}

// Times are in microseconds: 3723450000 splits into 1 hour, 2 minutes, 3 seconds and 450000 us,
// shown as 01:02:03.45 in the status and 01:02:03.450000 in the block.
void describe_time(AVBPrint* status, AVBPrint* block, int64_t ts, int64_t size) {
    bool ts_set = ts != AV_NOPTS_VALUE;
    // The parts are taken from the absolute value and the sign is printed once in front, so -1.5 s
    // reads -00:00:01.50.
    int64_t abs_ts = ts_set ? llabs(ts) : 0;
    const char* sign = ts_set && ts < 0 ? "-" : "";
    int64_t hours = abs_ts / 3600000000LL;
    int mins = static_cast<int>(abs_ts / 60000000 % 60);
    int secs = static_cast<int>(abs_ts / 1000000 % 60);
    int us = static_cast<int>(abs_ts % 1000000);
    // Bits per millisecond equal kbit/s: 1000000 bytes over 8000000 us is 8000000 / 8000 = 1000. A
    // zero time would divide by zero, so it takes the -1 that prints as N/A.
    double bitrate = ts_set && ts && size >= 0 ? size * 8 / (ts / 1000.0) : -1;

    if (size >= 0)
        av_bprintf(status, "size=%8.0fKiB time=", size / 1024.0);
    else
        av_bprintf(status, "size=N/A time=");
    if (ts_set)
        av_bprintf(status, "%s%02" PRId64 ":%02d:%02d.%02d ", sign, hours, mins, secs, us / 10000);
    else
        av_bprintf(status, "N/A ");
    if (bitrate < 0) {
        av_bprintf(status, "bitrate=N/A");
        av_bprintf(block, "bitrate=N/A\n");
    } else {
        av_bprintf(status, "bitrate=%6.1fkbits/s", bitrate);
        av_bprintf(block, "bitrate=%6.1fkbits/s\n", bitrate);
    }
    if (size >= 0)
        av_bprintf(block, "total_size=%" PRId64 "\n", size);
    else
        av_bprintf(block, "total_size=N/A\n");
    if (ts_set)
        av_bprintf(block, "out_time_us=%" PRId64 "\nout_time_ms=%" PRId64 "\nout_time=%s%02" PRId64 ":%02d:%02d.%06d\n",
                   ts, ts, sign, hours, mins, secs, us);
    else
        av_bprintf(block, "out_time_us=N/A\nout_time_ms=N/A\nout_time=N/A\n");
}

// Media seconds per wall-clock second: 30 s of output after 12 s gives 2.5. The -1 stands for
// unknown, and the caller prints negative results as N/A.
double speed_of(int64_t ts, float elapsed) {
    return ts != AV_NOPTS_VALUE && elapsed != 0 ? ts / 1000000.0 / elapsed : -1;
}

void emit_status(const AVBPrint* status, bool is_last) {
    const TranscoderSettings& s = transcoder.settings;
    if (!is_last && !s.stats)
        return;
    // A carriage return lets the next status overwrite this one, and the four spaces before it
    // cover leftovers of a slightly longer line. The final newline keeps the last status visible.
    char end = is_last ? '\n' : '\r';
    // At a log level below info av_log would drop the line, so it is written straight to stderr
    // when stats is 1.
    if (s.stats == 1 && av_log_get_level() < AV_LOG_INFO)
        fprintf(stderr, "%s    %c", status->str, end);
    else
        av_log(nullptr, AV_LOG_INFO, "%s    %c", status->str, end);
    fflush(stderr);
}

void emit_block(const AVBPrint* block, bool is_last) {
    // Bound by reference so that avio_closep nulls the setting itself, and later calls find no
    // progress output.
    AVIOContext*& out = transcoder.settings.progress_output;
    if (!out)
        return;
    avio_write(out, reinterpret_cast<const unsigned char*>(block->str), static_cast<int>(block->len));
    avio_flush(out);
    if (!is_last)
        return;
    int ret = avio_closep(&out);
    if (ret < 0)
        av_log(nullptr, AV_LOG_ERROR, "Error closing progress log, loss of information possible: %s\n",
               err_str(ret).c_str());
}

}  // namespace

void report_progress(bool is_last, int64_t timer_start_us, int64_t now_us, int64_t transcode_ts) {
    if (!report_due(is_last, now_us))
        return;
    float elapsed = static_cast<float>((now_us - timer_start_us) / 1000000.0);
    BPrint status;
    BPrint block;
    FrameCounts counts = describe_streams(status.get(), block.get(), is_last, elapsed);

    int64_t ts = transcode_ts;
    // With copyts the timestamps may start far from zero. If the first usable one is 10000000, a
    // later 12500000 is reported as 2.5 s; without the base, time, bitrate and speed would include
    // the offset.
    if (transcoder.settings.copyts) {
        if (copyts_first_ts == AV_NOPTS_VALUE && ts != AV_NOPTS_VALUE && ts > 1)
            copyts_first_ts = ts;
        if (copyts_first_ts != AV_NOPTS_VALUE && ts != AV_NOPTS_VALUE)
            ts -= copyts_first_ts;
    }
    // Only the first output file's size is reported; -1 leads to N/A when there are no outputs.
    int64_t size = transcoder.nb_output_files ? transcoder.output_files[0]->current_file_size.load() : -1;
    describe_time(status.get(), block.get(), ts, size);
    // The status line mentions these counts only once one is nonzero, whereas the block below
    // carries both keys each time so its readers see a fixed set.
    if (counts.dup || counts.drop)
        av_bprintf(status.get(), " dup=%" PRId64 " drop=%" PRId64, counts.dup, counts.drop);
    double speed = speed_of(ts, elapsed);
    if (speed < 0) {
        av_bprintf(status.get(), " speed=N/A");
    } else {
        av_bprintf(status.get(), " speed=%4.3gx", speed);
    }
    av_bprintf(block.get(), "dup_frames=%" PRId64 "\ndrop_frames=%" PRId64 "\n", counts.dup, counts.drop);
    if (speed < 0)
        av_bprintf(block.get(), "speed=N/A\n");
    else
        av_bprintf(block.get(), "speed=%4.3gx\n", speed);
    // Written last in each block, so a reader can take this key as the block's end and "end" as
    // the final block.
    av_bprintf(block.get(), "progress=%s\n", is_last ? "end" : "continue");

    emit_status(status.get(), is_last);
    emit_block(block.get(), is_last);
    first_report_pending = false;
}

}  // namespace zv
