/*
 * Fills tables of function pointers from shared libraries opened at run time. Each accessor keeps
 * its table in a static local, whose initialiser runs the matching loader. The loader lists symbol
 * names with the addresses of its table's fields, and open_optional_library writes through them. A
 * null version field carries failure back to the accessor, which then returns null.
 */
#include "zvtools/cmdline/optional_libs.h"

#include <dlfcn.h>

#include <iterator>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/macros.h>
}

namespace zv {

namespace {

// Adjacent literals join into one name: major 9 of avfilter would give "libavfilter.so.9". The
// major comes from the headers compiled against, so the pointer types match the library opened.
#define ZV_SONAME(lib, major) "lib" lib ".so." AV_STRINGIFY(major)

FilterLibrary load_filter() {
    FilterLibrary lib{};
    const LibrarySymbol symbols[] = {
        library_symbol("avfilter_version", &lib.version),
        library_symbol("avfilter_configuration", &lib.configuration),
        library_symbol("av_filter_iterate", &lib.iterate),
        library_symbol("avfilter_get_by_name", &lib.get_by_name),
        library_symbol("avfilter_filter_pad_count", &lib.filter_pad_count),
        library_symbol("avfilter_pad_get_name", &lib.pad_get_name),
        library_symbol("avfilter_pad_get_type", &lib.pad_get_type),
    };
    // version is resolved first and may already be set when a later symbol fails, so it must be
    // cleared explicitly.
    if (!open_optional_library(ZV_SONAME("avfilter", LIBAVFILTER_VERSION_MAJOR), symbols, std::size(symbols)))
        lib.version = nullptr;
    return lib;
}

ScaleLibrary load_scale() {
    ScaleLibrary lib{};
    const LibrarySymbol symbols[] = {
        library_symbol("swscale_version", &lib.version),
        library_symbol("swscale_configuration", &lib.configuration),
        library_symbol("sws_get_class", &lib.get_class),
        library_symbol("sws_isSupportedInput", &lib.is_supported_input),
        library_symbol("sws_isSupportedOutput", &lib.is_supported_output),
    };
    if (!open_optional_library(ZV_SONAME("swscale", LIBSWSCALE_VERSION_MAJOR), symbols, std::size(symbols)))
        lib.version = nullptr;
    return lib;
}

ResampleLibrary load_resample() {
    ResampleLibrary lib{};
    const LibrarySymbol symbols[] = {
        library_symbol("swresample_version", &lib.version),
        library_symbol("swresample_configuration", &lib.configuration),
        library_symbol("swr_get_class", &lib.get_class),
    };
    if (!open_optional_library(ZV_SONAME("swresample", LIBSWRESAMPLE_VERSION_MAJOR), symbols, std::size(symbols)))
        lib.version = nullptr;
    return lib;
}

#undef ZV_SONAME

}  // namespace

bool open_optional_library(const char* soname, const LibrarySymbol* symbols, size_t count) {
    // Lazy binding: of a library this size the prober calls a handful of
    // functions, so resolving the rest up front would be wasted start-up.
    void* handle = dlopen(soname, RTLD_LAZY | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        av_log(nullptr, AV_LOG_ERROR, "Cannot load %s: %s\n", soname, why ? why : "unknown error");
        return false;
    }
    for (size_t i = 0; i < count; i++) {
        // Drops any older error, so the message read below belongs to this lookup.
        dlerror();
        *symbols[i].slot = dlsym(handle, symbols[i].name);
        // A null address is refused even if the loader reports no error, since the field could not
        // be called.
        if (!*symbols[i].slot) {
            const char* why = dlerror();
            av_log(nullptr, AV_LOG_ERROR, "Cannot load %s: function %s not found (%s)\n", soname, symbols[i].name,
                   why ? why : "null address");
            return false;
        }
    }
    return true;
}

// The table is complete exactly when its first field is set.
const FilterLibrary* filter_library() {
    // Initialised once, even with concurrent callers. A failure is kept too, so later calls
    // neither retry nor log again.
    static const FilterLibrary lib = load_filter();
    return lib.version ? &lib : nullptr;
}

const ScaleLibrary* scale_library() {
    static const ScaleLibrary lib = load_scale();
    return lib.version ? &lib : nullptr;
}

const ResampleLibrary* resample_library() {
    static const ResampleLibrary lib = load_resample();
    return lib.version ? &lib : nullptr;
}

}  // namespace zv
