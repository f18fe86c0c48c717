// The few functions of libavfilter, libswscale and libswresample that the
// shared command-line code calls, reached through the dynamic loader.
//
// The prober needs these libraries only for their version numbers, their
// option classes and a few listings, while loading libavfilter (and what it
// pulls in) costs more than a whole probe of a small file. So the prober
// does not link them: each is opened the first time one of its functions is
// asked for. The transcoder does the same, and opens libavfilter for its
// filter graphs through open_optional_library as well.
//
// The library is looked up by its soname, through the same search path as
// the program's own libraries (its rpath when built against a private copy,
// the system's otherwise).
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace zv {

struct FilterLibrary {
    decltype(&avfilter_version) version;
    decltype(&avfilter_configuration) configuration;
    decltype(&av_filter_iterate) iterate;
    decltype(&avfilter_get_by_name) get_by_name;
    decltype(&avfilter_filter_pad_count) filter_pad_count;
    decltype(&avfilter_pad_get_name) pad_get_name;
    decltype(&avfilter_pad_get_type) pad_get_type;
};

struct ScaleLibrary {
    decltype(&swscale_version) version;
    decltype(&swscale_configuration) configuration;
    decltype(&sws_get_class) get_class;
    decltype(&sws_isSupportedInput) is_supported_input;
    decltype(&sws_isSupportedOutput) is_supported_output;
};

struct ResampleLibrary {
    decltype(&swresample_version) version;
    decltype(&swresample_configuration) configuration;
    decltype(&swr_get_class) get_class;
};

// Each opens its library on the first call and returns the same table from
// then on; null when the library cannot be opened or lacks one of the
// functions, which the first call logs as an error ("Cannot load ...").
const FilterLibrary* filter_library();
const ScaleLibrary* scale_library();
const ResampleLibrary* resample_library();

// One function to resolve: its name and where its address goes.
struct LibrarySymbol {
    const char* name;
    void** slot;
};

// A function pointer field seen as the void* that dlsym fills; the loader
// gives data and function addresses one representation on every platform
// the programs build for.
template <class F>
LibrarySymbol library_symbol(const char* name, F* field) {
    static_assert(sizeof(F) == sizeof(void*));
    return {name, reinterpret_cast<void**>(field)};
}

// Opens soname and fills every slot; false, after logging why, when the
// library cannot be opened or a function is missing (the slots are then
// unspecified). The handle stays open for the life of the process.
bool open_optional_library(const char* soname, const LibrarySymbol* symbols, size_t count);

}  // namespace zv
