// Helpers for the prober Writer tests: log capture, golden files, running a
// writer into a file and checking documents with python3's parsers.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "support/golden.h"
#include "support/log_capture.h"
#include "support/run_program.h"
#include "zvtools/vesklar/writers/vesklar_writer.h"

namespace vwtest {

// The shared log capture, showing only messages at or below max_level.
class LogCapture : public zvtest::LogCapture {
public:
    explicit LogCapture(int max_level = AV_LOG_INFO) : max_level_(max_level) {}
    std::string text() const { return zvtest::LogCapture::text(max_level_); }

private:
    int max_level_;
};

// Sets writer_settings for one test and restores the defaults afterwards.
struct SettingsGuard {
    SettingsGuard() { zv::writer_settings = zv::WriterSettings{}; }
    ~SettingsGuard() { zv::writer_settings = zv::WriterSettings{}; }
};

inline void check_golden(const std::string& name, const std::string& actual) {
    zvtest::check_golden("vesklar_writers", name, actual);
}

struct WriterRun {
    int open_ret = 0;
    int close_ret = 0;
    std::string out;
};

// Opens def with opts writing to a temporary file, lets body drive it with
// selection (every section fully shown when null), closes it and returns
// what was written.
inline WriterRun run_writer(const zv::WriterDefinition* def, const char* opts,
                            const std::function<void(zv::Writer*)>& body,
                            const zv::SectionSelectionSet* selection = nullptr) {
    static zv::SectionSelectionSet all = [] {
        zv::SectionSelectionSet s{};
        zv::mark_section(s, zv::SECTION_ID_ROOT, 1, nullptr);
        zv::mark_section(s, zv::SECTION_ID_PACKETS_AND_FRAMES, 1, nullptr);
        return s;
    }();
    static int counter;
    WriterRun run;
    const std::string path = zvtest::temp_dir() + "/out" + std::to_string(counter++) + ".txt";
    zv::Writer* w = nullptr;
    run.open_ret = zv::Writer::open(&w, def, opts, path.c_str());
    if (run.open_ret < 0)
        return run;
    w->selection = selection ? selection : &all;
    body(w);
    EXPECT_EQ(w->level, -1);
    run.close_ret = zv::Writer::close(&w);
    run.out = zvtest::read_file(path);
    return run;
}

// Feeds text to a python3 snippet; true when it exits with status 0.
inline bool python_accepts(const char* code, const std::string& text) {
    const std::string cmd = std::string("python3 -c '") + code + "' >/dev/null 2>&1";
    FILE* p = popen(cmd.c_str(), "w");
    if (!p)
        return false;
    fwrite(text.data(), 1, text.size(), p);
    return pclose(p) == 0;
}

inline bool is_strict_json(const std::string& text) {
    return python_accepts("import json,sys; json.load(sys.stdin)", text);
}

inline bool is_wellformed_xml(const std::string& text) {
    return python_accepts("import sys, xml.dom.minidom as m; m.parseString(sys.stdin.buffer.read())", text);
}

}  // namespace vwtest
