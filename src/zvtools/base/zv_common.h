// Helpers shared by every unit of both programs: C++ replacements for the
// library macros that are not valid C++, the assertion stop and the
// result-merge rule. The RAII holders of library objects live in
// av_handles.h, which this header includes for convenience.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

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

// What an AVClass of ours sets; the rest of the class stays zero.
struct LogClassFields {
    const char* name = nullptr;
    const char* (*item_name)(void*) = av_default_item_name;
    const AVOption* options = nullptr;
    // Where the context holds a pointer to its parent log context (0: none).
    int parent_offset = 0;
    void* (*child_next)(void* obj, void* prev) = nullptr;
    const AVClass* (*child_class_iterate)(void** iter) = nullptr;
    // The stage the messages belong to (demuxer, decoder, filter ...).
    AVClassCategory category = AV_CLASS_CATEGORY_NA;
};

// The one builder of log classes, usable in constant initialisation:
// make_log_class("Scheduler") or make_log_class({.name = ..., .options = ...}).
constexpr AVClass make_log_class(const LogClassFields& fields) {
    AVClass c{};
    c.class_name = fields.name;
    c.item_name = fields.item_name;
    c.option = fields.options;
    c.version = LIBAVUTIL_VERSION_INT;
    c.parent_log_context_offset = fields.parent_offset;
    c.child_next = fields.child_next;
    c.child_class_iterate = fields.child_class_iterate;
    c.category = fields.category;
    return c;
}
constexpr AVClass make_log_class(const char* name, const char* (*item_name)(void*) = av_default_item_name,
                                 const AVOption* options = nullptr, int parent_offset = 0) {
    return make_log_class(LogClassFields{name, item_name, options, parent_offset});
}

// printf-style formatting into a std::string.
std::string str_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace zv

// ZV_ASSERT(expr, "printed condition"): stops the program on a programming
// error. The printed text is separate because messages quote fixed texts.
#define ZV_ASSERT_TEXT(expr, text) \
    do { if (!(expr)) ::zv::assert_fail(text, __FILE_NAME__, __LINE__); } while (0)
#define ZV_ASSERT(expr) ZV_ASSERT_TEXT(expr, #expr)

// Declares T an av_log context: av_log reads a `const AVClass*` at the
// start of the object, which the language only promises for a
// standard-layout type whose first member it is. Place it after the type.
#define ZV_LOG_CONTEXT(T) \
    static_assert(std::is_standard_layout_v<T>, #T " is an av_log context and must be standard-layout")
