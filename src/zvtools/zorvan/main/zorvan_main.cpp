// The transcoder's entry: prepares the process, has the command line parsed
// into files, runs the scheduler and turns the outcome into the exit code.
#include <csignal>
#include <cstdio>
#include <sys/resource.h>

#include "zvtools/cmdline/opt_common.h"
#include "zvtools/zorvan/common/zorvan_hwdev.h"
#include "zvtools/zorvan/common/zorvan_input.h"
#include "zvtools/zorvan/common/zorvan_output.h"
#include "zvtools/zorvan/dec/zorvan_dec.h"
#include "zvtools/zorvan/enc/zorvan_enc.h"
#include "zvtools/zorvan/filter/zorvan_filter.h"
#include "zvtools/zorvan/main/zorvan_main.h"
#include "zvtools/zorvan/mux/zorvan_mux_init_enc.h"
#include "zvtools/zorvan/mux/zorvan_muxer.h"
#include "zvtools/zorvan/opt/zorvan_opt.h"
#include "zvtools/zorvan/sched/zorvan_sched.h"

namespace zv {

namespace {

// ------------------------------------------------------ stages of a run

int create_scheduler(SchedulerPtr* sch) {
    *sch = Scheduler::create();
    if (!*sch)
        return AVERROR(ENOMEM);
    (*sch)->set_sdp_writer(write_sdp);
    return 0;
}

// A failed start goes straight to the exit code: no supervision, trailers or
// final report.
int run_transcoding(Scheduler* sch) {
    print_stream_mapping();
    processing_started.store(1);
    int ret = sch->start();
    if (ret < 0)
        return ret;
    return supervise_run(sch);
}

int check_files_given() {
    if (transcoder.nb_input_files == 0 && transcoder.nb_output_files == 0) {
        show_usage();
        av_log(nullptr, AV_LOG_WARNING, "Use -h to get full help or, even better, run 'man %s'\n", program_name);
        return 1;
    }
    if (transcoder.nb_output_files == 0) {
        av_log(nullptr, AV_LOG_FATAL, "At least one output file must be specified\n");
        return 1;
    }
    return 0;
}

// Help, version and the listings end the run with AVERROR_EXIT after
// printing to standard output; that only succeeded if the text was written.
int check_printed_output(int ret) {
    if (ret != AVERROR_EXIT)
        return ret;
    const int write_ret = finish_printed_output();
    return write_ret < 0 ? write_ret : ret;
}

int parse_and_run(int argc, char** argv, Scheduler* sch) {
    int ret = check_printed_output(parse_transcoder_command_line(argc, argv, sch));
    if (ret < 0)
        return ret;
    ret = check_files_given();
    if (ret)
        return ret;
    timer_start = take_benchmark_sample();
    set_benchmark_reference(timer_start);
    return run_transcoding(sch);
}

// ------------------------------------------------------------- cleanup

void log_peak_memory() {
    struct rusage ru = {};
    if (!getrusage(RUSAGE_SELF, &ru))
        av_log(nullptr, AV_LOG_INFO, "bench: maxrss=%lldKiB\n", static_cast<long long>(ru.ru_maxrss));
}

int finish(int ret, SchedulerPtr sch) {
    int code = exit_code_for_result(ret);
    if (transcoder.settings.benchmark)
        log_peak_memory();
    free_stage_objects();
    close_vstats_file();
    close_stats_files();
    HardwareDevice::free_all();
    free_transcoder_settings();
    free_library_dictionaries();
    avformat_network_deinit();

    if (int sig = received_signal.load())
        av_log(nullptr, AV_LOG_INFO, "Exiting normally, received signal %d.\n", sig);
    else if (code && processing_started.load())
        av_log(nullptr, AV_LOG_INFO, "Conversion failed!\n");

    restore_terminal();
    shutdown_complete.store(1);
    sch.reset();
    return code;
}

}  // namespace

void free_stage_objects() {
    // Graphs first (they hold references to streams of both sides), then
    // outputs, then inputs, then the decoders that only graphs and outputs
    // read from.
    fg_free_all();
    for (int i = 0; i < transcoder.nb_output_files; i++)
        free_output_file(&transcoder.output_files[i]);
    av_freep(&transcoder.output_files);
    transcoder.nb_output_files = 0;
    for (int i = 0; i < transcoder.nb_input_files; i++)
        InputFile::close(&transcoder.input_files[i]);
    av_freep(&transcoder.input_files);
    transcoder.nb_input_files = 0;
    for (int i = 0; i < transcoder.nb_decoders; i++)
        dec_free(&transcoder.decoders[i]);
    av_freep(&transcoder.decoders);
    transcoder.nb_decoders = 0;
}

int zorvan_main(int argc, char** argv) {
    program_name = "zorvan";
    show_help_default = print_default_help;

    setvbuf(stderr, nullptr, _IONBF, 0);
    // A reader that goes away must fail the write with EPIPE, which the
    // muxer reports, rather than kill the process before the trailers.
    signal(SIGPIPE, SIG_IGN);
    av_log_set_flags(AV_LOG_SKIP_REPEATED);
    scan_early_options(argc, argv, zorvan_options);
    avformat_network_init();
    print_banner(argc, argv, zorvan_options);

    SchedulerPtr sch;
    int ret = create_scheduler(&sch);
    if (ret >= 0)
        ret = parse_and_run(argc, argv, sch.get());
    return finish(ret, std::move(sch));
}

int exit_code_for_result(int ret) {
    if (ret == kErrorRateExceeded)
        ret = kExitErrorRate;
    if (signal_count.load())
        return kExitSignal;
    if (ret == AVERROR_EXIT)
        return 0;
    return ret;
}

}  // namespace zv
