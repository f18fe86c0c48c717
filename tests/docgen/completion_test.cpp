// The bash completion script, driven through bash-completion's own entry
// points as an interactive shell would: the words of the line are split at
// bash's word-break characters, COMP_* set, and the function that
// `complete -p` names for the program is called.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "docgen_test_support.h"

namespace {

constexpr const char* kBashCompletion = "/usr/share/bash-completion/bash_completion";
constexpr const char* kWordBreaks = "\"'><=;|&(:";

// COMP_WORDS as readline builds them: blanks separate words, and each run
// of word-break characters is a word of its own.
std::vector<std::string> comp_words(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    bool breaks = false;
    for (char c : line) {
        const bool is_break = strchr(kWordBreaks, c) != nullptr;
        if (c == ' ' || (!word.empty() && is_break != breaks)) {
            if (!word.empty())
                words.push_back(word);
            word.clear();
        }
        if (c != ' ') {
            word += c;
            breaks = is_break;
        }
    }
    words.push_back(word);  // the word at the cursor, maybe empty
    return words;
}

std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The candidates bash would offer for the line (the cursor at its end).
std::vector<std::string> complete(const std::string& line, const std::string& cwd = "") {
    const std::vector<std::string> words = comp_words(line);
    std::string script = "source " + std::string(kBashCompletion) + "\nsource " +
                         quoted(doctest::doc_path("zvtools.bash")) + "\nCOMP_WORDS=(";
    for (const std::string& w : words)
        script += quoted(w) + " ";
    const std::string prog = words[0];
    const std::string prev = words.size() > 1 ? words[words.size() - 2] : "";
    script += ")\nCOMP_CWORD=" + std::to_string(words.size() - 1) + "\nCOMP_LINE=" + quoted(line) +
              "\nCOMP_POINT=${#COMP_LINE}\nCOMP_TYPE=9\nCOMP_KEY=9\n"
              "fn=$(complete -p " + prog + " | sed -n 's/.*-F \\([^ ]*\\) .*/\\1/p')\n"
              "[ -n \"$fn\" ] || { echo 'no completion for " + prog + "' >&2; exit 1; }\n"
              "\"$fn\" " + prog + " " + quoted(words.back()) + " " + quoted(prev) +
              "\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
    zvtest::RunOptions opts;
    opts.cwd = cwd;
    const auto r = doctest::run_tool("bash", {"--norc", "--noprofile", "-c", script}, opts);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> out;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);)
        if (!l.empty())
            out.push_back(l);
    std::sort(out.begin(), out.end());
    return out;
}

bool has(const std::vector<std::string>& v, const std::string& s) { return std::count(v.begin(), v.end(), s) > 0; }

std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& x : v)
        s += x + " ";
    return s;
}

TEST(Completion, CodecsOfTheSpecifiersMediaType) {
    const auto got = complete("zorvan -c:v libx2");
    for (const char* enc : {"libx264", "libx265"}) {
        if (avcodec_find_encoder_by_name(enc)) {
            EXPECT_TRUE(has(got, enc)) << joined(got);
        }
    }
    for (const std::string& c : got)
        EXPECT_EQ(c.rfind("libx2", 0), 0u) << c;
    // Audio codecs for -c:a and -acodec, no video codecs; copy everywhere.
    EXPECT_TRUE(has(complete("zorvan -c:a:0 aa"), "aac"));
    EXPECT_TRUE(complete("zorvan -c:a h26").empty());
    EXPECT_TRUE(has(complete("zorvan -acodec pcm_s16l"), "pcm_s16le"));
    EXPECT_TRUE(has(complete("zorvan -c:s co"), "copy"));
    EXPECT_TRUE(has(complete("zorvan -codec h26"), "h264"));
}

TEST(Completion, ValueSets) {
    struct Case {
        std::string line;
        std::vector<std::string> want;  // exactly these candidates
    };
    const Case cases[] = {
        {"vesklar -of j", {"json"}},
        {"vesklar -print_format x", {"xml"}},
        {"vesklar -v war", {"warning"}},
        {"zorvan -loglevel ver", {"verbose"}},
        {"vesklar -f matros", {"matroska"}},
        // After a colon only the text past it is replaced.
        {"vesklar -show_entries stream=index:format_", {"format_tags"}},
        {"vesklar -show_entries program_stream_t", {"program_stream_tags"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(complete(c.line), c.want) << c.line;
    // Muxers for the transcoder's -f; the prober reads only.
    EXPECT_TRUE(has(complete("zorvan -f mp"), "mp4"));
    EXPECT_FALSE(has(complete("vesklar -f ip"), "ipod"));
}

TEST(Completion, OptionNamesAndFiles) {
    EXPECT_EQ(complete("zorvan -filter_comp"), (std::vector<std::string>{"-filter_complex", "-filter_complex_script",
                                                                         "-filter_complex_threads"}));
    EXPECT_EQ(complete("vesklar -show_stream"), (std::vector<std::string>{"-show_stream_groups", "-show_streams"}));
    // Options of the other program are not offered.
    EXPECT_TRUE(complete("vesklar -filter_comp").empty());
    // File names where no value set is known: inputs, outputs, -i.
    const std::string dir = zvtest::temp_dir();
    zvtest::write_file(dir + "/clip.mkv", "");
    EXPECT_EQ(complete("zorvan -i cl", dir), std::vector<std::string>{"clip.mkv"});
    EXPECT_EQ(complete("vesklar -show_format cl", dir), std::vector<std::string>{"clip.mkv"});
}

}  // namespace
