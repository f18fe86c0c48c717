// Golden-file comparison shared by every test that checks whole texts.
#include "support/golden.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "support/run_program.h"

namespace zvtest {

namespace {

bool update_requested() {
    const char* update = getenv("ZV_UPDATE_GOLDEN");
    return update && !strcmp(update, "1");
}

// `diff -u expected actual`, the actual text written beside the temporary
// files so that it can be inspected after the run.
std::string unified_diff(const std::string& path, const std::string& name, const std::string& actual) {
    const std::string got = temp_dir() + "/" + std::filesystem::path(name).filename().string() + ".actual";
    write_file(got, actual);
    std::string diff;
    if (FILE* p = popen(("diff -u '" + path + "' '" + got + "'").c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
            diff.append(buf, n);
        pclose(p);
    }
    return diff;
}

}  // namespace

std::string golden_path(const std::string& folder, const std::string& name) {
    return std::string(ZV_TEST_SRC_DIR) + "/golden/" + folder + "/" + name;
}

void check_golden(const std::string& folder, const std::string& name, const std::string& actual) {
    const std::string path = golden_path(folder, name);
    if (update_requested()) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        write_file(path, actual);
        return;
    }
    if (!std::filesystem::exists(path)) {
        ADD_FAILURE() << "missing golden file " << path << " (run with ZV_UPDATE_GOLDEN=1)";
        return;
    }
    const std::string expected = read_file(path);
    if (expected != actual)
        ADD_FAILURE() << "output differs from " << path << ":\n" << unified_diff(path, name, actual);
}

}  // namespace zvtest
