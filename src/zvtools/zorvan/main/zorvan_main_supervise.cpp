// The main thread's part of a run: it waits for the scheduler, polls the
// keyboard and reports progress until the run is over, then stops the
// scheduler and finishes every output file.
#include "zvtools/zorvan/common/zorvan_output.h"
#include "zvtools/zorvan/common/zorvan_state.h"
#include "zvtools/zorvan/main/zorvan_main.h"
#include "zvtools/zorvan/main/zorvan_main_progress.h"
#include "zvtools/zorvan/mux/zorvan_muxer.h"
#include "zvtools/zorvan/sched/zorvan_sched.h"

extern "C" {
#include <libavutil/time.h>
}

namespace zv {

BenchmarkSample timer_start{};
int64_t last_key_poll_us = 0;

namespace {

constexpr int64_t kKeyPollInterval = 100000;

// Waits until every muxer is done, a task failed, a signal came or q was
// pressed.
void wait_for_end(Scheduler* sch) {
    const TranscoderSettings& s = transcoder.settings;
    int64_t transcode_ts = AV_NOPTS_VALUE;
    while (!sch->wait(s.stats_period, &transcode_ts)) {
        const int64_t now = av_gettime_relative();
        if (signal_count.load())
            break;
        if (s.stdin_interaction && now - last_key_poll_us >= kKeyPollInterval) {
            const int key = poll_key();
            last_key_poll_us = now;
            if (handle_stdin_key(key) == KEY_QUIT)
                break;
        }
        report_progress(false, timer_start.wall_us, now, transcode_ts);
    }
}

// Trailers of every output in order; a failure that came first stands.
int finish_output_files(int ret) {
    for (int i = 0; i < transcoder.nb_output_files; i++) {
        const int r = finish_output_file(transcoder.output_files[i]);
        ret = merge_result(ret, r);
    }
    return ret < 0 ? ret : 0;
}

void log_run_benchmark() {
    BenchmarkSample now = take_benchmark_sample();
    av_log(nullptr, AV_LOG_INFO, "bench: utime=%0.3fs stime=%0.3fs rtime=%0.3fs\n",
           (now.user_us - timer_start.user_us) / 1e6, (now.sys_us - timer_start.sys_us) / 1e6,
           (now.wall_us - timer_start.wall_us) / 1e6);
}

}  // namespace

int supervise_run(Scheduler* sch) {
    const TranscoderSettings& s = transcoder.settings;
    if (s.stdin_interaction)
        av_log(nullptr, AV_LOG_INFO, "Press [q] to stop, [?] for help\n");
    wait_for_end(sch);
    // The terminal gets its mode back before the final lines are printed.
    release_key_reader();

    int64_t finish_ts = AV_NOPTS_VALUE;
    int ret = sch->stop(&finish_ts);
    ret = finish_output_files(ret);

    restore_terminal();
    report_progress(true, timer_start.wall_us, av_gettime_relative(), finish_ts);
    if (s.benchmark && ret >= 0)
        log_run_benchmark();
    return ret;
}

}  // namespace zv
