// Helpers for the command-line library tests: a log capture that records
// every av_log line with its level, and scoped environment changes.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

namespace cmdtest {

struct LogLine {
    int level;
    std::string text;
};

// Records av_log output while alive (objects given to av_log are ignored).
// Pieces logged without a line break are joined into one line.
class LogCapture {
public:
    LogCapture() {
        lines().clear();
        av_log_set_callback(&LogCapture::callback);
    }
    ~LogCapture() { av_log_set_callback(av_log_default_callback); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything at or above (numerically at or below) max_level, joined.
    std::string text(int max_level = AV_LOG_TRACE) const {
        std::string out;
        for (const LogLine& l : lines())
            if (l.level <= max_level)
                out += l.text;
        return out;
    }
    bool contains(const std::string& needle, int level) const {
        for (const LogLine& l : lines())
            if (l.level == level && l.text.find(needle) != std::string::npos)
                return true;
        return false;
    }
    size_t count(const std::string& needle) const {
        size_t n = 0;
        for (const LogLine& l : lines())
            if (l.text == needle)
                n++;
        return n;
    }
    void clear() { lines().clear(); }
    const std::vector<LogLine>& all() const { return lines(); }

private:
    static std::vector<LogLine>& lines() {
        static std::vector<LogLine> l;
        return l;
    }
    static void callback(void*, int level, const char* fmt, va_list vl) {
        char buf[4096];
        vsnprintf(buf, sizeof(buf), fmt, vl);
        lines().push_back({level, buf});
    }
};

// Sets or unsets one environment variable for the lifetime of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = getenv(name))
            old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_.c_str(), old_->c_str(), 1);
        else
            unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// argv-style vector over string literals; element 0 is the program name.
class Argv {
public:
    Argv(std::initializer_list<const char*> args) {
        for (const char* a : args)
            store_.emplace_back(a);
        for (std::string& s : store_)
            ptrs_.push_back(s.data());
        ptrs_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(ptrs_.size()) - 1; }
    char** argv() { return ptrs_.data(); }

private:
    std::vector<std::string> store_;
    std::vector<char*> ptrs_;
};

}  // namespace cmdtest
