// The transcoder's process-wide state: the settings that global options
// fill and the arrays of input files, output files, complex filter graphs and
// loopback decoders that the parse flow fills. Written only on the main
// thread while the command line is parsed; read-only once the scheduler has
// started, except for what the stage objects themselves guard.
#pragma once

#include <cstdint>

extern "C" {
#include <libavformat/avio.h>
}

#include "zvtools/zorvan/common/zorvan_types.h"

namespace zv {

// --------------------------------------------------- process-wide settings

// Frame-rate modes of -fps_mode and -vsync.
enum FpsMode {
    FPS_MODE_AUTO = -1,
    FPS_MODE_PASSTHROUGH = 0,
    FPS_MODE_CFR = 1,
    FPS_MODE_VFR = 2,
    FPS_MODE_VSCFR = 3,  // a cfr variant chosen when output streams resolve their mode
    FPS_MODE_DROP = 4,
};

// Bits of abort_conditions (-abort_on).
inline constexpr int ABORT_ON_FLAG_EMPTY_OUTPUT = 1 << 0;
inline constexpr int ABORT_ON_FLAG_EMPTY_OUTPUT_STREAM = 1 << 1;

// Settings filled by global rows (named after them) and by global handlers.
// Written only while the command line is parsed; read-only once the
// scheduler has started.
struct TranscoderSettings {
    // rows with a global destination (hide_banner lives with the common options)
    int y = 0;
    int n = 0;
    int ignore_unknown = 0;
    int copy_unknown = 0;
    int recast_media = 0;
    int benchmark = 0;
    int benchmark_all = 0;
    int stdin_interaction = 1;  // row "stdin"
    int dump = 0;
    int hex = 0;
    float frame_drop_threshold = 0.0f;
    int copyts = 0;
    int start_at_zero = 0;
    int copytb = -1;
    float dts_delta_threshold = 10.0f;
    float dts_error_threshold = 108000.0f;
    int xerror = 0;
    int filter_complex_threads = 0;
    int auto_conversion_filters = 1;
    int stats = -1;
    int debug_ts = 0;
    float max_error_rate = 2.0f / 3;
    int vstats_version = 2;

    // filled by handlers
    char* filter_threads = nullptr;
    char* vstats_file = nullptr;
    AVIOContext* progress_output = nullptr;
    int64_t stats_period = 500000;
    int global_fps_mode = FPS_MODE_AUTO;
    int abort_conditions = 0;
    HardwareDevice* filter_device = nullptr;
};

// Values of global handlers whose consumers are built later; they are kept
// here in command-line order until the parse flow hands them on.
struct PendingGlobalActions {
    char** filter_complex;  // graph descriptions of -filter_complex, -lavfi, -filter_complex_script
    int nb_filter_complex;
    char** init_hw_device;  // device descriptions of -init_hw_device
    int nb_init_hw_device;
    char* filter_hw_device;  // device name of -filter_hw_device
};

// The transcoder's process-wide state: settings and the arrays the parse flow
// fills. The arrays own their elements.
struct TranscoderState {
    TranscoderSettings settings;
    PendingGlobalActions pending{};
    InputFile** input_files = nullptr;
    int nb_input_files = 0;
    OutputFile** output_files = nullptr;
    int nb_output_files = 0;
    FilterGraph** filtergraphs = nullptr;
    int nb_filtergraphs = 0;
    Decoder** decoders = nullptr;
    int nb_decoders = 0;
};

extern TranscoderState transcoder;

// Frees the handler-filled settings and pending values (not the file arrays).
void free_transcoder_settings();

}  // namespace zv
