// Option lists, writer options and the section tree of the manual pages.
#include <cstdio>
#include <cstring>
#include <string>

extern "C" {
#include <libavutil/opt.h>
}

#include "docgen.h"
#include "zvtools/vesklar/vesklar_opt.h"
#include "zvtools/vesklar/writers/vesklar_sections.h"
#include "zvtools/vesklar/writers/vesklar_writer.h"
#include "zvtools/zorvan/opt/zorvan_opt.h"

namespace zvdoc {

using zv::OptionDefinition;

std::string roff_escape(std::string_view text) {
    std::string out;
    bool line_start = true;
    for (char c : text) {
        if (line_start && (c == '.' || c == '\''))
            out += "\\&";
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
        line_start = c == '\n';
    }
    return out;
}

namespace {

bool row_in_group(const OptionDefinition& row, int required, int rejected) {
    return (row.flags & required) == required && !(row.flags & rejected);
}

// One row as a tagged paragraph: the option as the help page writes it
// (name, specifier suffix, argument), then the help text.
std::string option_item(const OptionDefinition& row) {
    std::string out = ".TP\n\\fB\\-" + roff_escape(row.name) + "\\fR";
    if (row.flags & zv::OPT_PER_STREAM)
        out += "[\\fB:\\fR\\fIstream_spec\\fR]";
    else if (row.flags & zv::OPT_SPECIFIED)
        out += "[\\fB:\\fR\\fIspec\\fR]";
    if (row.arg_name)
        out += " \\fI" + roff_escape(row.arg_name) + "\\fR";
    out += "\n";
    out += row.help && *row.help ? roff_escape(row.help) : std::string("(no description)");
    out += "\n";
    return out;
}

std::string heading(const char* text) {
    std::string h = text;
    if (!h.empty() && h.back() == ':')
        h.pop_back();
    return ".SS \"" + roff_escape(h) + "\"\n";
}

std::string group_items(const OptionDefinition* table, int required, int rejected) {
    std::string out;
    for (const OptionDefinition* row = table; row->name; row++)
        if (row_in_group(*row, required, rejected))
            out += option_item(*row);
    return out;
}

const char* writer_option_type(const AVOption& o) {
    switch (o.type) {
    case AV_OPT_TYPE_BOOL: return "bool";
    case AV_OPT_TYPE_INT: return "int";
    case AV_OPT_TYPE_STRING: return "string";
    default: return "value";
    }
}

std::string writer_option_default(const AVOption& o) {
    if (o.type == AV_OPT_TYPE_STRING)
        return std::string("\"") + (o.default_val.str ? o.default_val.str : "") + "\"";
    return std::to_string(o.default_val.i64);
}

// The private options of one writer, aliases (rows addressing the same
// field) folded into the first row's item.
std::string writer_options(const AVClass* cls) {
    std::string out;
    if (!cls || !cls->option)
        return out;
    for (const AVOption* o = cls->option; o->name; o++) {
        if (o->type == AV_OPT_TYPE_CONST || (o != cls->option && o[-1].offset == o->offset))
            continue;
        out += ".TP\n\\fB" + roff_escape(o->name) + "\\fR";
        for (const AVOption* a = o + 1; a->name && a->offset == o->offset && a->type != AV_OPT_TYPE_CONST; a++)
            out += ", \\fB" + roff_escape(a->name) + "\\fR";
        out += " (" + std::string(writer_option_type(*o)) + ", default " + roff_escape(writer_option_default(*o)) +
               ")\n" + roff_escape(o->help ? o->help : "") + "\n";
    }
    return out;
}

void section_tree(int id, int depth, std::string& out) {
    const zv::OutputSection& s = zv::output_sections[id];
    std::string flags;
    if (s.flags & zv::SECTION_WRAPPER) flags += "wrapper ";
    if (s.flags & zv::SECTION_ARRAY) flags += "array ";
    if (s.flags & zv::SECTION_VARIABLE_FIELDS) flags += "variable fields ";
    if (s.flags & zv::SECTION_TYPED) flags += "typed ";
    if (!flags.empty())
        flags.pop_back();
    out += std::string(static_cast<size_t>(depth) * 2, ' ') + roff_escape(s.name);
    if (s.unique_name)
        out += " (" + roff_escape(s.unique_name) + ")";
    if (!flags.empty())
        out += " [" + flags + "]";
    out += "\n";
    for (const int* c = s.children; *c >= 0; c++)
        section_tree(*c, depth + 1, out);
}

}  // namespace

std::vector<std::string> option_names(const OptionDefinition* table) {
    std::vector<std::string> names;
    for (const OptionDefinition* row = table; row->name; row++)
        names.emplace_back(row->name);
    return names;
}

std::string man_zorvan_options() {
    std::string out;
    for (const zv::HelpSection* s = zv::zorvan_help_sections; s->heading; s++) {
        const std::string items = group_items(zv::zorvan_options, s->required, s->rejected);
        if (!items.empty())
            out += heading(s->heading) + items;
    }
    // Rows the help groups leave out still belong in the manual.
    std::string rest;
    for (const OptionDefinition* row = zv::zorvan_options; row->name; row++) {
        bool listed = false;
        for (const zv::HelpSection* s = zv::zorvan_help_sections; s->heading && !listed; s++)
            listed = row_in_group(*row, s->required, s->rejected);
        if (!listed)
            rest += option_item(*row);
    }
    if (!rest.empty())
        out += heading("Other options:") + rest;
    return out;
}

std::string man_vesklar_options() {
    return heading("Main options:") + group_items(zv::prober_option_table, 0, 0);
}

std::string man_vesklar_writers() {
    zv::register_all_writers();
    std::string out;
    for (int i = 0; const zv::WriterDefinition* def = zv::registered_writer(i); i++) {
        out += ".SS " + roff_escape(def->name) + "\n";
        const std::string opts = writer_options(def->private_class);
        out += opts.empty() ? std::string("No private options.\n") : opts;
    }
    return out;
}

std::string man_vesklar_sections() {
    std::string out = ".nf\n";
    section_tree(zv::SECTION_ID_ROOT, 0, out);
    return out + ".fi\n";
}

}  // namespace zvdoc
