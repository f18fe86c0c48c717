// The transcoder's process-wide state and its release.
#include "zvtools/zorvan/common/zorvan_state.h"

extern "C" {
#include <libavutil/mem.h>
}

namespace zv {

// Holds the one process-wide state object and releases the strings, string arrays and progress
// output that option handlers stored in it.
TranscoderState transcoder;

// ------------------------------------------------------------ settings

static void free_string_array(char*** array, int* count) {
    // Strings go before the array holding them; av_freep then nulls the caller's pointer, and with
    // the count at 0 a repeated call does nothing.
    for (int i = 0; i < *count; i++)
        av_freep(&(*array)[i]);
    av_freep(array);
    *count = 0;
}

void free_transcoder_settings() {
    TranscoderSettings& s = transcoder.settings;
    av_freep(&s.filter_threads);
    av_freep(&s.vstats_file);
    avio_closep(&s.progress_output);
    PendingGlobalActions& p = transcoder.pending;
    free_string_array(&p.filter_complex, &p.nb_filter_complex);
    free_string_array(&p.init_hw_device, &p.nb_init_hw_device);
    av_freep(&p.filter_hw_device);
}

}  // namespace zv
