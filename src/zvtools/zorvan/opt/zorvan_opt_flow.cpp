// The transcoder's parse flow: split the command line, apply the global
// group, then initialise, apply and open one FileOptions per input, output
// and loopback-decoder group, in that order.
#include <csignal>
#include <cstring>

extern "C" {
#include <libavutil/avstring.h>
}

#include "zvtools/zorvan/common/zorvan_hwdev.h"
#include "zvtools/zorvan/common/zorvan_support.h"
#include "zvtools/zorvan/dec/zorvan_dec.h"
#include "zvtools/zorvan/demux/zorvan_demux.h"
#include "zvtools/zorvan/filter/zorvan_filter.h"
#include "zvtools/zorvan/mux/zorvan_mux_init.h"
#include "zvtools/zorvan/opt/zorvan_opt.h"

namespace zv {

namespace {

// The queries about opened inputs go through a replaceable table of function pointers that starts
// out empty, so handlers can ask about inputs before one exists. The parse itself is a chain of
// stages that stops at the first negative result, which is logged with the name of its stage.
// Recorded devices and complex graphs are created between the global options and the first file,
// and timestamps are adjusted last, when every input is known. The overwrite check uses the same
// input queries.
int no_inputs() { return 0; }
AVFormatContext* no_context(int) { return nullptr; }
bool not_discarded(int, int) { return false; }
bool no_timing(int, InputTiming*) { return false; }

const OpenedInputCatalog kEmptyCatalog = {no_inputs, no_context, not_discarded, no_timing};
// Never null, because the setter turns null into the empty catalogue, so the wrappers below call
// through it unchecked.
const OpenedInputCatalog* opened_inputs = &kEmptyCatalog;

}  // namespace

// Keeps the pointer without copying, so the catalogue must outlive its last query.
void set_opened_input_catalog(const OpenedInputCatalog* catalog) {
    opened_inputs = catalog ? catalog : &kEmptyCatalog;
}

int nb_opened_inputs() { return opened_inputs->count(); }
AVFormatContext* opened_input_context(int file_index) { return opened_inputs->context(file_index); }
bool input_stream_user_discarded(int file_index, int stream_index) {
    return opened_inputs->user_discarded(file_index, stream_index);
}

bool opened_input_timing(int file_index, InputTiming* out) { return opened_inputs->timing(file_index, out); }

// ------------------------------------------------------------- the flow

namespace {

// Frees the split on every return path. Each FileOptions borrows its group from here, so this
// object has to outlive the opening of all files.
struct SplitResult {
    CommandLineSplit split{};
    ~SplitResult() { free_split_result(&split); }
};

// AVERROR_EXIT asks for a successful end, so it is passed on without an error line. The code is
// returned unchanged for the caller to tell the two apart.
int stage_failed(int ret, const char* stage) {
    if (ret != AVERROR_EXIT)
        av_log(nullptr, AV_LOG_FATAL, "Error %s: %s\n", stage, err_str(ret).c_str());
    return ret;
}

using OpenFileFn = int (*)(FileOptions* o, const char* url, Scheduler* sch);

// One pass over a kind of file group. kind indexes the split's group_lists, so it must agree with
// the order of zorvan_groups.
struct FileGroupStep {
    int kind;               // ZorvanGroupKind
    const char* kind_word;  // for the messages
    OpenFileFn open;
    const char* stage;
};

// Inputs come first so that output options (-map, -target) can refer to all
// input streams; loopback decoders read from opened outputs.
constexpr FileGroupStep kFileGroupSteps[] = {
    {GROUP_INFILE, "input", open_input_file, "opening input files"},
    {GROUP_OUTFILE, "output", open_output_file, "opening output files"},
    {GROUP_DECODER, "decoder", create_loopback_decoder, "creating loopback decoders"},
};

// The options record exists only inside this call and is released on success and failure alike.
// Nothing is opened unless all options of the group were applied.
int open_one_file(const FileGroupStep& step, ParsedGroup* g, Scheduler* sch) {
    ScopedFileOptions o(g);
    int ret = apply_group(o.get(), g, zorvan_options);
    if (ret < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Error parsing options for %s file %s.\n", step.kind_word, g->arg);
        return ret;
    }
    av_log(nullptr, AV_LOG_DEBUG, "Opening an %s file: %s.\n", step.kind_word, g->arg);
    ret = step.open(o.get(), g->arg, sch);
    if (ret < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Error opening %s file %s.\n", step.kind_word, g->arg);
        return ret;
    }
    av_log(nullptr, AV_LOG_DEBUG, "Successfully opened the file.\n");
    return 0;
}

int open_files_of_kind(CommandLineSplit* split, const FileGroupStep& step, Scheduler* sch) {
    ParsedGroupList* list = &split->group_lists[step.kind];
    for (int i = 0; i < list->nb_groups; i++) {
        int ret = open_one_file(step, &list->groups[i], sch);
        if (ret < 0)
            return ret;
    }
    return 0;
}

// Global handlers only record devices and complex graphs; they are created
// here, each kind in command-line order, once every global option is known
// (a graph may name a device chosen by a later option).
int create_global_objects(Scheduler* sch) {
    PendingGlobalActions& p = transcoder.pending;
    // Devices come first: the filter device and the graphs below may refer to them by name.
    for (int i = 0; i < p.nb_init_hw_device; i++) {
        int ret = HardwareDevice::create_from_spec(p.init_hw_device[i], nullptr);
        if (ret < 0)
            return ret;
    }
    // Chosen only after the loop, so -filter_hw_device may stand before the -init_hw_device it
    // names.
    if (p.filter_hw_device) {
        int ret = HardwareDevice::set_filter_device(p.filter_hw_device);
        if (ret < 0)
            return ret;
    }
    for (int i = 0; i < p.nb_filter_complex; i++) {
        int ret = fg_create(p.filter_complex[i], sch);
        if (ret < 0)
            return ret;
    }
    return 0;
}

}  // namespace

int parse_transcoder_command_line(int argc, char** argv, Scheduler* sch) {
    SplitResult r;
    int ret = split_into_groups(&r.split, argc, argv, zorvan_options, zorvan_groups,
                                static_cast<int>(std::size(zorvan_groups)));
    if (ret < 0)
        return stage_failed(ret, "splitting the argument list");

    // Handlers of global rows receive the scheduler as their context, where per-file rows receive
    // a FileOptions.
    ret = apply_group(sch, &r.split.global_group, zorvan_options);
    if (ret >= 0)
        ret = create_global_objects(sch);
    if (ret < 0)
        return stage_failed(ret, "parsing global options");

    // Must precede the opening of outputs, since the overwrite prompt undoes this setup while it
    // waits and then installs it again.
    install_terminal_handlers();

    for (const FileGroupStep& step : kFileGroupSteps) {
        ret = open_files_of_kind(&r.split, step, sch);
        if (ret < 0)
            return stage_failed(ret, step.stage);
    }

    // Graphs were created before any file was opened, so their ends are bound only now that
    // inputs, outputs and decoders exist.
    ret = bind_filtergraph_endpoints(sch);
    if (ret < 0)
        return stage_failed(ret, "binding filtergraph inputs/outputs");

    // Runs before the -isync step because it may itself change an input's timestamp shift.
    correct_input_start_times();
    ret = apply_isync_offsets();
    if (ret < 0)
        return stage_failed(ret, "");
    return 0;
}

// -------------------------------------------------------- overwrite check

static bool output_exists_and_refused(const char* path) {
    const TranscoderSettings& s = transcoder.settings;
    // With -n, or with terminal interaction off, nobody can be asked, so an existing file counts
    // as refused.
    if (!s.stdin_interaction || s.n) {
        av_log(nullptr, AV_LOG_FATAL, "File '%s' already exists. Exiting.\n", path);
        return true;
    }
    fprintf(stderr, "File '%s' already exists. Overwrite? [y/N] ", path);
    fflush(stderr);
    // The prompt needs normal terminal input, and with the default SIGINT action Ctrl-C ends the
    // program at once while it waits.
    restore_terminal();
    signal(SIGINT, SIG_DFL);
    if (!ask_yes_no()) {
        av_log(nullptr, AV_LOG_FATAL, "Not overwriting - exiting\n");
        return true;
    }
    // Reached only after a yes. A refusal ends the program, so the handlers are not put back in
    // that case.
    install_terminal_handlers();
    return false;
}

int check_output_overwrite(const char* path) {
    const TranscoderSettings& s = transcoder.settings;
    const char* proto = avio_find_protocol_name(path);
    // Contradictory flags are an error for every output, so this comes before the path is looked
    // at.
    if (s.y && s.n) {
        fprintf(stderr, "Error, both -y and -n supplied. Exiting.\n");
        return AVERROR(EINVAL);
    }
    if (!proto)
        return 0;
    const bool is_file = !strcmp(proto, "file");
    // The prompt is the last operand, so it appears only for an existing local file without -y.
    // avio_check with no access flags tests existence alone.
    if (!s.y && is_file && avio_check(path, 0) == 0 && output_exists_and_refused(path))
        return AVERROR_EXIT;
    if (!is_file)
        return 0;
    // Applies even with -y, since opening the output would destroy an input that is still to be
    // read.
    for (int i = 0; i < nb_opened_inputs(); i++) {
        const AVFormatContext* in = opened_input_context(i);
        // Formats with AVFMT_NOFILE do not read through a file of their own, so their url is not
        // compared as a path.
        if (in->iformat->flags & AVFMT_NOFILE)
            continue;
        if (!strcmp(path, in->url)) {
            av_log(nullptr, AV_LOG_FATAL, "Output %s same as Input #%d - exiting\n", path, i);
            av_log(nullptr, AV_LOG_WARNING, "Zorvan cannot edit existing files in-place.\n");
            return AVERROR(EINVAL);
        }
    }
    return 0;
}

}  // namespace zv
