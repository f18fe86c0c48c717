// Helpers for the tests of the generated manual pages, schemas and
// completion script: where the build put them, running system tools, and
// reading shell words.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/vesklar_e2e_support.h"
#include "support/run_program.h"

namespace doctest {

// A file zv_docgen wrote into the build's doc folder.
inline std::string doc_path(const std::string& name) { return std::string(ZV_DOC_DIR) + "/" + name; }

// Runs a tool found in PATH; a missing tool fails the calling test.
inline zvtest::RunResult run_tool(const std::string& tool, const std::vector<std::string>& args,
                                  const zvtest::RunOptions& opts = {}) {
    const std::string path = vktest::find_in_path(tool);
    EXPECT_FALSE(path.empty()) << tool << " not found in PATH";
    if (path.empty())
        return {};
    return zvtest::run_program(path, args, opts);
}

// Splits a command line as the shell does for the simple cases the manual
// pages use: blanks separate words, single and double quotes group.
inline std::vector<std::string> shell_words(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    char quote = 0;
    for (char c : line) {
        if (quote) {
            if (c == quote)
                quote = 0;
            else
                word += c;
        } else if (c == '\'' || c == '"') {
            quote = c;
            in_word = true;
        } else if (c == ' ' || c == '\t') {
            if (in_word)
                words.push_back(word);
            word.clear();
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (in_word)
        words.push_back(word);
    return words;
}

}  // namespace doctest
