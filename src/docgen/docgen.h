// Build-time generator of the files shipped beside the programs: the option
// lists of the manual pages, the bash completion script and the schemas of
// the prober's xml and json output. It links the programs' own option
// tables, help groups, section tree and writer table, so the generated text
// cannot drift from what the programs accept and print.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zvtools/cmdline/cmdutils.h"

namespace zvdoc {

// Text with roff's special characters neutralised: backslashes, hyphens
// (as \-) and a leading period or apostrophe.
std::string roff_escape(std::string_view text);

// The option list of one program's manual page, grouped as on its help page.
std::string man_zorvan_options();
std::string man_vesklar_options();
// The prober's writers with their private options.
std::string man_vesklar_writers();
// The prober's section tree as an indented list.
std::string man_vesklar_sections();

// The data part of the bash completion script (shell variable assignments).
std::string completion_data();

// The prober's output schemas.
std::string xml_schema();
std::string json_schema();

// Names of the option rows of a table, in table order.
std::vector<std::string> option_names(const zv::OptionDefinition* table);

}  // namespace zvdoc
