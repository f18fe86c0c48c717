// Helpers for the prober's end-to-end tests: running vesklar next to the
// fixtures (so printed file names are stable), golden files and document
// checks with python3's strict parsers.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/golden.h"
#include "support/run_program.h"

namespace vktest {

// Runs vesklar in the fixture folder with a quiet log and no banner, so
// inputs can be named relatively and the output does not depend on where
// the fixtures were generated.
inline zvtest::RunResult run_in_fixtures(std::vector<std::string> args, zvtest::RunOptions opts = {}) {
    zvtest::fixture("h264_aac.mp4");  // generates the set once
    std::vector<std::string> full = {"-hide_banner", "-v", "error"};
    full.insert(full.end(), args.begin(), args.end());
    if (opts.cwd.empty())
        opts.cwd = zvtest::fixture_dir();
    return zvtest::run_vesklar(full, opts);
}

inline bool file_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

inline void check_golden(const std::string& name, const std::string& actual) {
    zvtest::check_golden("vesklar", name, actual);
}

inline std::string find_in_path(const std::string& prog) {
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        const size_t end = dirs.find(':', start);
        const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + prog;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return {};
}

// Parses text with python3 ("json": json.loads, "xml": minidom). Returns an
// empty string when the document is well formed, else the parser's message.
inline std::string python_parse_error(const std::string& kind, const std::string& text) {
    const std::string python = find_in_path("python3");
    if (python.empty())
        return "python3 not found";
    const std::string dir = zvtest::temp_dir();
    const std::string doc = dir + "/doc." + kind;
    zvtest::write_file(doc, text);
    const std::string script = kind == "json"
                                   ? "import json,sys\njson.loads(open(sys.argv[1],'rb').read().decode('utf-8'))\n"
                                   : "import sys\nfrom xml.dom import minidom\nminidom.parse(sys.argv[1])\n";
    const auto r = zvtest::run_program(python, {"-c", script, doc});
    return r.exit_code == 0 ? std::string() : r.err.empty() ? "parser failed" : r.err;
}

}  // namespace vktest
