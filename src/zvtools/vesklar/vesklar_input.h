// The prober's opened input: the container with its streams and one opened
// decoder per stream where the libraries have one, plus the per-stream
// bookkeeping that reading fills and the stream sections print.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "zvtools/base/zv_common.h"

namespace zv {

struct ProbedStream {
    AVStream* stream = nullptr;       // borrowed from the format context
    CodecContextPtr decoder_context;  // opened decoder, or null when none could be used
};

// Owns the format context and the decoders. Decoders go first on close
// because they were set up from the streams of the context.
struct ProbedInput {
    InputFormatPtr format_context;
    std::vector<ProbedStream> streams;

    int nb_streams() const { return static_cast<int>(streams.size()); }
    ~ProbedInput() { close(); }
    void close();
};

// What open_probed_input needs from the command line.
struct InputOpenSettings {
    const AVInputFormat* input_format = nullptr;  // forced with -f, or null to probe
    const char* print_filename = nullptr;         // replaces the URL in the output, or null
    bool find_stream_info = true;
    int show_log = 0;                             // non-zero: decoders run single-threaded
};

// Opens name, probes its streams when asked, logs the summary and opens a
// decoder for every stream with a known codec. Uses and consumes the
// process-wide format_options / codec_options. On failure the input is left
// closed and the error (already logged) is returned; it never exits.
int open_probed_input(ProbedInput* input, const char* name, const InputOpenSettings& settings);

// Per-stream bookkeeping, sized to the stream count once the input is open.
struct StreamBookkeeping {
    std::vector<int> stream_selected;     // 1: matches -select_streams (or none given)
    std::vector<uint64_t> packets_read;   // per stream
    std::vector<uint64_t> frames_decoded; // per stream

    void reset(int nb_streams);
    // Grows to nb_streams, new streams zero-filled (and so not selected).
    void grow(int nb_streams);
    int size() const { return static_cast<int>(stream_selected.size()); }
};

// Applies -select_streams: unmatched streams are discarded and unselected.
// specifier may be null (every stream selected). Returns 0 or the matcher's error.
int select_streams(ProbedInput* input, StreamBookkeeping* book, const char* specifier);

}  // namespace zv
