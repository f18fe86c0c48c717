// The manual pages: every row of each option table is listed with its
// argument and help text, in the groups of the help page; both pages render
// without warnings; the examples run as written (the transcoder's only
// where they need no transcoding, which is built elsewhere).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "docgen_test_support.h"
#include "support/fixtures.h"
#include "zvtools/vesklar/vesklar_opt.h"
#include "zvtools/zorvan/opt/zorvan_opt.h"

namespace {

using doctest::doc_path;

std::string roff_plain(std::string s) {
    static const char* const kEscapes[][2] = {
        {"\\fB", ""}, {"\\fI", ""}, {"\\fR", ""}, {"\\fP", ""}, {"\\&", ""}, {"\\-", "-"}, {"\\e", "\\"},
        {"\\(aq", "'"},
    };
    for (const auto& e : kEscapes)
        for (size_t at; (at = s.find(e[0])) != std::string::npos;)
            s.replace(at, strlen(e[0]), e[1]);
    return s;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

struct PageOption {
    std::string item;  // the tag line, plain text
    std::string help;
};

// The OPTIONS section of a page: group heading -> options in order.
struct PageOptions {
    std::vector<std::string> group_order;
    std::map<std::string, std::vector<std::string>> groups;
    std::map<std::string, PageOption> options;  // by row name
};

PageOptions page_options(const std::string& page) {
    PageOptions out;
    const std::vector<std::string> lines = lines_of(zvtest::read_file(page));
    std::string section, group;
    for (size_t i = 0; i < lines.size(); i++) {
        const std::string& l = lines[i];
        if (l.rfind(".SH ", 0) == 0)
            section = l.substr(4);
        else if (section == "OPTIONS" && l.rfind(".SS ", 0) == 0) {
            group = roff_plain(l.substr(5, l.size() - 6));  // quoted heading
            out.group_order.push_back(group);
        } else if (section == "OPTIONS" && l == ".TP" && i + 2 < lines.size()) {
            const std::string item = roff_plain(lines[i + 1]);
            EXPECT_EQ(item[0], '-') << lines[i + 1];
            const std::string name = item.substr(1, item.find_first_of(" [") - 1);
            out.groups[group].push_back(name);
            out.options[name] = {item, roff_plain(lines[i + 2])};
        }
    }
    return out;
}

// The groups of a help page: heading (without its colon) -> option names.
std::map<std::string, std::vector<std::string>> help_groups(const std::string& text) {
    std::map<std::string, std::vector<std::string>> groups;
    std::string heading;
    for (const std::string& l : lines_of(text)) {
        if (!l.empty() && l[0] != '-' && l[0] != ' ' && l.back() == ':') {
            heading = l.substr(0, l.size() - 1);
        } else if (l.size() > 1 && l[0] == '-' && !heading.empty()) {
            groups[heading].push_back(l.substr(1, l.find_first_of(" [", 1) - 1));
        }
    }
    return groups;
}

void expect_rows_listed(const zv::OptionDefinition* table, const PageOptions& page) {
    std::set<std::string> rows;
    for (const zv::OptionDefinition* row = table; row->name; row++) {
        rows.insert(row->name);
        SCOPED_TRACE(row->name);
        const auto it = page.options.find(row->name);
        ASSERT_NE(it, page.options.end()) << "option -" << row->name << " missing from the page";
        if (row->arg_name) {
            EXPECT_NE(it->second.item.find(std::string(" ") + row->arg_name), std::string::npos) << it->second.item;
        }
        if (row->flags & zv::OPT_PER_STREAM) {
            EXPECT_NE(it->second.item.find("[:stream_spec]"), std::string::npos) << it->second.item;
        }
        EXPECT_EQ(it->second.help, row->help ? row->help : "(no description)");
    }
    for (const auto& [name, opt] : page.options)
        EXPECT_TRUE(rows.count(name)) << "the page lists -" << name << ", which is no row of the table";
}

TEST(ManPages, EveryRowOfTheTablesIsListed) {
    expect_rows_listed(zv::zorvan_options, page_options(doc_path("zorvan.1")));
    expect_rows_listed(zv::prober_option_table, page_options(doc_path("vesklar.1")));
}

// The page's groups are the help page's, with the same options in the
// same order (the transcoder's long help shows every group), and rows of
// no group are listed under "Other options".
TEST(ManPages, GroupsFollowTheHelpPages) {
    struct Case {
        std::string page;
        std::vector<std::string> help_args;
        bool zorvan;
    };
    const Case cases[] = {
        {"zorvan.1", {"-hide_banner", "-h", "long"}, true},
        {"vesklar.1", {"-hide_banner", "-h"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.page);
        const auto r = c.zorvan ? zvtest::run_zorvan(c.help_args) : zvtest::run_vesklar(c.help_args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const auto help = help_groups(r.out);
        const PageOptions page = page_options(doc_path(c.page));
        ASSERT_FALSE(page.group_order.empty());
        std::set<std::string> on_help_page;
        for (const auto& [group, names] : help)
            on_help_page.insert(names.begin(), names.end());
        for (const std::string& group : page.group_order) {
            SCOPED_TRACE(group);
            // Rows that no help group shows (such as -s, a video and
            // subtitle option) are listed at the end of the page.
            if (group == "Other options") {
                for (const std::string& name : page.groups.at(group))
                    EXPECT_FALSE(on_help_page.count(name)) << name;
                continue;
            }
            const auto it = help.find(group);
            ASSERT_NE(it, help.end()) << "no such group on the help page";
            EXPECT_EQ(page.groups.at(group), it->second);
        }
        for (const auto& [group, names] : help)
            EXPECT_TRUE(page.groups.count(group)) << "help group missing from the page: " << group;
    }
}

TEST(ManPages, RenderWithoutWarnings) {
    for (const char* page : {"zorvan.1", "vesklar.1"}) {
        SCOPED_TRACE(page);
        const auto g = doctest::run_tool("groff", {"-man", "-ww", "-z", doc_path(page)});
        EXPECT_EQ(g.exit_code, 0);
        EXPECT_EQ(g.err, "");
        zvtest::RunOptions opts;
        opts.env = {{"MANWIDTH", "80"}, {"MANPAGER", "cat"}, {"PAGER", "cat"}, {"LC_ALL", "C"}};
        const auto m = doctest::run_tool("man", {"--warnings", "-l", doc_path(page)}, opts);
        EXPECT_EQ(m.exit_code, 0) << m.err;
        EXPECT_EQ(m.err, "");
        for (const char* heading : {"NAME", "SYNOPSIS", "OPTIONS", "EXIT STATUS", "EXAMPLES"})
            EXPECT_NE(m.out.find(std::string("\n") + heading + "\n"), std::string::npos) << heading;
    }
}

// The example command lines of a page (the .EX blocks of EXAMPLES).
std::vector<std::vector<std::string>> examples(const std::string& page) {
    std::vector<std::vector<std::string>> out;
    std::string section;
    bool in_example = false;
    for (const std::string& l : lines_of(zvtest::read_file(doc_path(page)))) {
        if (l.rfind(".SH ", 0) == 0)
            section = l.substr(4);
        else if (l == ".EX")
            in_example = true;
        else if (l == ".EE")
            in_example = false;
        else if (in_example && section == "EXAMPLES")
            out.push_back(doctest::shell_words(roff_plain(l)));
    }
    return out;
}

// The examples name their inputs after the kind of file; each is a link
// to the fixture of that kind in the example's working folder.
std::string example_folder() {
    const std::string dir = zvtest::temp_dir();
    const char* const links[][2] = {
        {"input.mp4", "h264_aac.mp4"}, {"input.mkv", "multi.mkv"}, {"input.ts", "two_programs.ts"},
    };
    for (const auto& l : links)
        EXPECT_EQ(symlink(zvtest::fixture(l[1]).c_str(), (dir + "/" + l[0]).c_str()), 0) << l[0];
    return dir;
}

TEST(ManPages, ExamplesRunAsWritten) {
    const std::string dir = example_folder();
    int ran = 0;
    for (const char* page : {"vesklar.1", "zorvan.1"}) {
        const auto list = examples(page);
        ASSERT_GE(list.size(), 5u) << page;
        for (const auto& words : list) {
            ASSERT_FALSE(words.empty());
            const std::string line = [&] {
                std::string s;
                for (const std::string& w : words)
                    s += w + " ";
                return s;
            }();
            SCOPED_TRACE(line);
            ASSERT_TRUE(words[0] == "zorvan" || words[0] == "vesklar");
            const bool transcodes = std::find(words.begin(), words.end(), "-i") != words.end();
            if (words[0] == "zorvan" && transcodes)
                continue;
            zvtest::RunOptions opts;
            opts.cwd = dir;
            const std::vector<std::string> args(words.begin() + 1, words.end());
            const auto r = words[0] == "zorvan" ? zvtest::run_zorvan(args, opts) : zvtest::run_vesklar(args, opts);
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_FALSE(r.out.empty());
            ran++;
        }
    }
    EXPECT_GE(ran, 10);
}

}  // namespace
