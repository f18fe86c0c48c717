// Records every av_log message with its level, the class of the context it
// was logged on and that context's parent, while alive, so tests can check
// exact message texts and where they came from. Thread-safe: stage threads
// may log too. One capture for every test program.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

namespace zvtest {

struct LogLine {
    int level;
    std::string text;
    std::string cls;     // class name of the context logged on, if any
    std::string parent;  // item name of that context's parent context, if any
};

class LogCapture {
public:
    LogCapture() {
        clear();
        av_log_set_callback(&LogCapture::callback);
    }
    ~LogCapture() { av_log_set_callback(av_log_default_callback); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // A copy of every message so far, in order.
    static std::vector<LogLine> all() {
        std::lock_guard<std::mutex> lock(mutex());
        return lines();
    }
    // Every message at or above (numerically at or below) max_level, joined.
    std::string text(int max_level = AV_LOG_TRACE) const {
        std::string out;
        for (const LogLine& l : all())
            if (l.level <= max_level)
                out += l.text;
        return out;
    }
    // The messages logged at exactly this level.
    std::vector<std::string> at(int level) const {
        std::vector<std::string> out;
        for (const LogLine& l : all())
            if (l.level == level)
                out.push_back(l.text);
        return out;
    }
    // The messages at error level or more severe.
    std::vector<std::string> errors() const {
        std::vector<std::string> out;
        for (const LogLine& l : all())
            if (l.level <= AV_LOG_ERROR)
                out.push_back(l.text);
        return out;
    }
    bool has(int level, const std::string& text) const {
        for (const LogLine& l : all())
            if (l.level == level && l.text == text)
                return true;
        return false;
    }
    bool contains(const std::string& needle, int level) const {
        for (const LogLine& l : all())
            if (l.level == level && l.text.find(needle) != std::string::npos)
                return true;
        return false;
    }
    bool any_at(int level) const { return !at(level).empty(); }
    // Whether `text` was logged, on a context of class `cls` when given.
    static bool logged(const std::string& text, const char* cls = nullptr) {
        for (const LogLine& l : all())
            if (l.text == text && (!cls || l.cls == cls))
                return true;
        return false;
    }
    size_t count(const std::string& text) const {
        size_t n = 0;
        for (const LogLine& l : all())
            if (l.text == text)
                n++;
        return n;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex());
        lines().clear();
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<LogLine>& lines() {
        static std::vector<LogLine> l;
        return l;
    }
    static void callback(void* ctx, int level, const char* fmt, va_list vl) {
        char buf[8192];
        vsnprintf(buf, sizeof(buf), fmt, vl);
        LogLine line{level, buf, "", ""};
        if (const AVClass* cls = ctx ? *static_cast<const AVClass**>(ctx) : nullptr) {
            line.cls = cls->class_name ? cls->class_name : "";
            if (cls->parent_log_context_offset) {
                void* parent = *reinterpret_cast<void**>(static_cast<char*>(ctx) + cls->parent_log_context_offset);
                if (const AVClass* pc = parent ? *static_cast<const AVClass**>(parent) : nullptr)
                    line.parent = pc->item_name(parent);
            }
        }
        std::lock_guard<std::mutex> lock(mutex());
        lines().push_back(std::move(line));
    }
};

}  // namespace zvtest
