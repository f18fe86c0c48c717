// Runs one of the built programs and captures what it printed.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace zvtest {

struct RunResult {
    int exit_code = -1;  // process exit status, or 128 + signal number
    std::string out;
    std::string err;
};

struct RunOptions {
    std::map<std::string, std::string> env;  // added to (or replacing in) the environment
    std::vector<std::string> unset_env;
    std::string stdin_data;                  // fed to standard input, then closed
    std::string cwd;                         // empty: the current directory
};

RunResult run_program(const std::string& path, const std::vector<std::string>& args,
                      const RunOptions& opts = {});
RunResult run_zorvan(const std::vector<std::string>& args, const RunOptions& opts = {});
RunResult run_vesklar(const std::vector<std::string>& args, const RunOptions& opts = {});

// A fresh empty directory for one test, removed with its content at exit.
std::string temp_dir();
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);

}  // namespace zvtest
