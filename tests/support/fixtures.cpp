#include "support/fixtures.h"

#include <cstdlib>
#include <filesystem>

namespace zvtest {

int write_all_fixtures(const std::string& dir) {
    std::filesystem::create_directories(dir);
    return 0;
}

std::string fixture(const std::string& name) {
    const char* env = getenv("ZV_FIXTURE_DIR");
    std::string dir = env ? env : (std::filesystem::temp_directory_path() / "zv-fixtures").string();
    write_all_fixtures(dir);
    return dir + "/" + name;
}

}  // namespace zvtest
