// Helpers shared by every unit of both programs: C++ replacements for the
// library macros that are not valid C++, the assertion stop and the
// result-merge rule. The RAII holders of library objects live in
// av_handles.h, which this header includes for convenience.
#pragma once

#include <cstdint>
#include <string>

#include "zvtools/base/av_handles.h"

namespace zv {

// AV_TIME_BASE_Q is a compound literal in the headers.
inline constexpr AVRational kTimeBaseQ{1, AV_TIME_BASE};

// av_err2str / av_ts2str / av_ts2timestr / av_fourcc2str replacements.
std::string err_str(int errnum);
std::string ts_str(int64_t ts);
std::string ts_time_str(int64_t ts, AVRational tb);
std::string fourcc_str(uint32_t fourcc);

// Merges a later task or trailer result into an earlier one: a negative later
// code replaces an earlier one that is not negative or is AVERROR_EOF; an
// earlier failure otherwise stands.
inline int merge_result(int earlier, int later) {
    if (later < 0 && (earlier >= 0 || earlier == AVERROR_EOF))
        return later;
    return earlier;
}

// Logs "Assertion %s failed at %s:%d\n" at panic level and aborts. The path
// printed is "src/zvtools/<file name>", whatever folder the unit sits in, so
// messages stay stable when units move.
[[noreturn]] void assert_fail(const char* cond, const char* file_name, int line);

// printf-style formatting into a std::string.
std::string str_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace zv

// ZV_ASSERT(expr, "printed condition"): stops the program on a programming
// error. The printed text is separate because messages quote fixed texts.
#define ZV_ASSERT_TEXT(expr, text) \
    do { if (!(expr)) ::zv::assert_fail(text, __FILE_NAME__, __LINE__); } while (0)
#define ZV_ASSERT(expr) ZV_ASSERT_TEXT(expr, #expr)
