// The captured library log: every message is kept (besides being printed
// as usual) so that the messages produced while decoding a frame can be
// printed inside that frame.
#include <cstdarg>
#include <mutex>
#include <string>
#include <vector>

#include "zvtools/vesklar/vesklar_packets.h"
#include "zvtools/vesklar/vesklar_packets_print.h"

namespace zv {

namespace {

struct LogEntry {
    bool has_context = false;
    std::string context_name;
    int level = 0;
    std::string message;
    int category = 0;
    bool has_parent = false;
    std::string parent_name;
    int parent_category = 0;
};

// The libraries' worker threads log too.
std::mutex captured_log_lock;
// Guarded by captured_log_lock.
std::vector<LogEntry> captured_log;
int print_prefix = 1;
// Set once before the callback is installed, read-only afterwards.
LogCallback forward_to = av_log_default_callback;

int class_category(const AVClass* avc, void* obj) {
    return avc->get_category ? static_cast<int>(avc->get_category(obj)) : static_cast<int>(avc->category);
}

void describe_context(LogEntry* e, void* ptr) {
    const AVClass* avc = ptr ? *static_cast<const AVClass**>(ptr) : nullptr;
    if (!avc)
        return;
    e->has_context = true;
    e->context_name = avc->item_name(ptr);
    e->category = class_category(avc, ptr);
    if (avc->parent_log_context_offset) {
        void* parent = *reinterpret_cast<void**>(static_cast<uint8_t*>(ptr) + avc->parent_log_context_offset);
        const AVClass* pavc = parent ? *static_cast<const AVClass**>(parent) : nullptr;
        if (pavc) {
            e->has_parent = true;
            e->parent_name = pavc->item_name(parent);
            e->parent_category = class_category(pavc, parent);
        }
    }
}

}  // namespace

void install_capture_log_callback(LogCallback previous) {
    forward_to = previous ? previous : av_log_default_callback;
    av_log_set_callback(capture_log_callback);
}

void capture_log_callback(void* ptr, int level, const char* fmt, va_list vl) {
    va_list copy;
    va_copy(copy, vl);
    forward_to(ptr, level, fmt, vl);

    std::lock_guard<std::mutex> hold(captured_log_lock);
    char line[1024];
    av_log_format_line(ptr, level, fmt, copy, line, sizeof(line), &print_prefix);
    va_end(copy);
    // A message that cannot be stored is dropped; nothing may escape into C.
    try {
        LogEntry e;
        describe_context(&e, ptr);
        e.level = level;
        e.message = line;
        while (!e.message.empty() && e.message.back() == '\n')
            e.message.pop_back();
        captured_log.push_back(std::move(e));
    } catch (...) {
    }
}

void clear_captured_log() {
    std::lock_guard<std::mutex> hold(captured_log_lock);
    captured_log.clear();
}

size_t captured_log_count() {
    std::lock_guard<std::mutex> hold(captured_log_lock);
    return captured_log.size();
}

void print_captured_log(Writer* w, int show_log) {
    // Printing may itself log; take the entries out first so that the
    // callback never waits on this thread.
    std::vector<LogEntry> entries;
    {
        std::lock_guard<std::mutex> hold(captured_log_lock);
        entries.swap(captured_log);
    }
    if (entries.empty())
        return;
    w->begin_section(nullptr, SECTION_ID_FRAME_LOGS);
    for (const LogEntry& e : entries) {
        if (e.level > show_log)
            continue;
        w->begin_section(nullptr, SECTION_ID_FRAME_LOG);
        if (e.has_context)
            w->print_string("context", e.context_name.c_str(), 0);
        else
            w->print_optional("context");
        w->print_integer("level", e.level);
        w->print_integer("category", e.category);
        if (e.has_parent) {
            w->print_string("parent_context", e.parent_name.c_str(), 0);
            w->print_integer("parent_category", e.parent_category);
        } else {
            w->print_optional("parent_context");
            w->print_optional("parent_category");
        }
        w->print_string("message", e.message.c_str(), 0);
        w->end_section();
    }
    w->end_section();
}

}  // namespace zv
