/*
 * Turns error codes, timestamps, FourCC codes and printf arguments into std::string values, and
 * stops the program on failed assertions. The libavutil wrappers fill a local buffer and copy it
 * out, so callers have nothing to free.
 */
#include "zvtools/base/zv_common.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

extern "C" {
#include <libavutil/timestamp.h>
}

namespace zv {

std::string err_str(int errnum) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_make_error_string(buf, sizeof(buf), errnum);
    return buf;
}

std::string ts_str(int64_t ts) {
    char buf[AV_TS_MAX_STRING_SIZE] = {0};
    av_ts_make_string(buf, ts);
    return buf;
}

std::string ts_time_str(int64_t ts, AVRational tb) {
    char buf[AV_TS_MAX_STRING_SIZE] = {0};
    av_ts_make_time_string(buf, ts, &tb);
    return buf;
}

std::string fourcc_str(uint32_t fourcc) {
    char buf[AV_FOURCC_MAX_STRING_SIZE] = {0};
    av_fourcc_make_string(buf, fourcc);
    return buf;
}

void assert_fail(const char* cond, const char* file_name, int line) {
    std::string path = std::string("src/zvtools/") + file_name;
    av_log(nullptr, AV_LOG_PANIC, "Assertion %s failed at %s:%d\n", cond, path.c_str(), line);
    abort();
}

std::string str_printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    // The measuring vsnprintf consumes ap, so the writing pass needs its own copy.
    va_copy(ap2, ap);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string out;
    if (n > 0) {
        out.resize(static_cast<size_t>(n));
        // For "%d" with 42, n is 2 and the size passed is 3, as vsnprintf counts the terminator.
        vsnprintf(out.data(), static_cast<size_t>(n) + 1, fmt, ap2);
    }
    va_end(ap2);
    return out;
}

}  // namespace zv
