// Golden files: expected text output kept under tests/golden/<folder>/.
// ZV_UPDATE_GOLDEN=1 rewrites the files instead of comparing, after which
// the diff is read and committed like any change.
#pragma once

#include <string>

namespace zvtest {

// tests/golden/<folder>/<name> in the source tree.
std::string golden_path(const std::string& folder, const std::string& name);

// Compares actual with tests/golden/<folder>/<name> and adds a test failure
// showing a unified diff when they differ, or naming the file when it is
// missing. With ZV_UPDATE_GOLDEN=1 writes actual there instead.
void check_golden(const std::string& folder, const std::string& name, const std::string& actual);

}  // namespace zvtest
