// Small deterministic media files generated with the libraries at test time.
#pragma once

#include <string>

namespace zvtest {

// Writes every fixture into dir (created when missing). Returns 0 or a
// negative library error.
int write_all_fixtures(const std::string& dir);

// Path of a named fixture (for example "h264_aac.mp4"), generating the whole
// set on first use into $ZV_FIXTURE_DIR or a temporary folder.
std::string fixture(const std::string& name);

}  // namespace zvtest
