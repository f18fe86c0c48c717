// The main thread's part of a run: the stream mapping and the supervision
// loop that waits for the scheduler, leaves on a signal and stops the run.
// Keyboard commands, the progress line and output trailers plug in here.
#include "zvtools/zorvan/main/zorvan_main.h"
#include "zvtools/zorvan/opt/zorvan_opt.h"
#include "zvtools/zorvan/sched/zorvan_sched.h"

extern "C" {
#include <libavutil/time.h>
}

namespace zv {

BenchmarkSample timer_start{};
int64_t last_key_poll_us = 0;

void print_stream_mapping() { av_log(nullptr, AV_LOG_INFO, "Stream mapping:\n"); }

int supervise_run(Scheduler* sch) {
    const TranscoderSettings& s = transcoder.settings;
    if (s.stdin_interaction)
        av_log(nullptr, AV_LOG_INFO, "Press [q] to stop, [?] for help\n");
    while (!sch->wait(s.stats_period, nullptr)) {
        if (signal_count.load())
            break;
    }
    int64_t finish_ts = AV_NOPTS_VALUE;
    int ret = sch->stop(&finish_ts);
    restore_terminal();
    if (s.benchmark && ret >= 0) {
        BenchmarkSample now = take_benchmark_sample();
        av_log(nullptr, AV_LOG_INFO, "bench: utime=%0.3fs stime=%0.3fs rtime=%0.3fs\n",
               (now.user_us - timer_start.user_us) / 1e6, (now.sys_us - timer_start.sys_us) / 1e6,
               (now.wall_us - timer_start.wall_us) / 1e6);
    }
    return ret;
}

}  // namespace zv
