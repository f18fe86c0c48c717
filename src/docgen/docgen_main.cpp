// zv_docgen <kind> <template or -> <output>: fills a template's "@NAME@"
// lines (a line holding only the marker, possibly behind a roff or shell
// comment) with generated text, or writes the generated text alone when the
// template is "-".
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "docgen.h"

namespace {

using Generator = std::function<std::string()>;

const std::map<std::string, std::map<std::string, Generator>> kKinds = {
    {"zorvan.1", {{"OPTIONS", zvdoc::man_zorvan_options}}},
    {"vesklar.1",
     {{"OPTIONS", zvdoc::man_vesklar_options},
      {"WRITERS", zvdoc::man_vesklar_writers},
      {"SECTIONS", zvdoc::man_vesklar_sections}}},
    {"completion", {{"DATA", zvdoc::completion_data}}},
    {"xsd", {{"SCHEMA", zvdoc::xml_schema}}},
    {"json-schema", {{"SCHEMA", zvdoc::json_schema}}},
};

// The marker of a template line ("@NAME@" alone, maybe after a comment
// leader), or "" when the line is ordinary text.
std::string marker_of(const std::string& line) {
    const size_t at = line.find('@');
    if (at == std::string::npos || line.size() < at + 3 || line.back() != '@')
        return "";
    const std::string lead = line.substr(0, at);
    if (lead != "" && lead != ".\\\" " && lead != "# ")
        return "";
    return line.substr(at + 1, line.size() - at - 2);
}

int fill(const std::map<std::string, Generator>& gens, const char* tmpl, std::ostream& out) {
    if (!strcmp(tmpl, "-")) {
        for (const auto& [name, gen] : gens)
            out << gen();
        return 0;
    }
    std::ifstream in(tmpl);
    if (!in) {
        fprintf(stderr, "zv_docgen: cannot read %s\n", tmpl);
        return 1;
    }
    std::string line;
    while (std::getline(in, line)) {
        const std::string mark = marker_of(line);
        const auto it = gens.find(mark);
        if (mark.empty() || it == gens.end())
            out << line << '\n';
        else
            out << it->second();
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 || !kKinds.count(argv[1])) {
        fprintf(stderr, "usage: zv_docgen {zorvan.1|vesklar.1|completion|xsd|json-schema} <template|-> <output>\n");
        return 2;
    }
    std::ostringstream text;
    if (int ret = fill(kKinds.at(argv[1]), argv[2], text))
        return ret;
    // Written in one piece so that an interrupted build leaves no half file.
    const std::string tmp = std::string(argv[3]) + ".tmp";
    std::ofstream out(tmp, std::ios::binary);
    out << text.str();
    out.close();
    if (!out || std::rename(tmp.c_str(), argv[3])) {
        fprintf(stderr, "zv_docgen: cannot write %s\n", argv[3]);
        return 1;
    }
    return 0;
}
