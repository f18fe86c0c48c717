// `cmake --install` into a fresh prefix: the programs, manual pages,
// schemas and completion land in the standard directories, and the
// installed programs run from there (with the private copy of the
// libraries, through the loader and rpath they were linked with).
#include <gtest/gtest.h>

#include <string>

#include "docgen_test_support.h"

namespace {

TEST(Install, PutsEverythingInPlaceAndTheProgramsRun) {
    const std::string prefix = zvtest::temp_dir() + "/prefix";
    const auto inst = zvtest::run_program(ZV_CMAKE_COMMAND, {"--install", ZV_BUILD_DIR, "--prefix", prefix});
    ASSERT_EQ(inst.exit_code, 0) << inst.out << inst.err;

    const char* const files[] = {
        "bin/zorvan",
        "bin/vesklar",
        "share/man/man1/zorvan.1",
        "share/man/man1/vesklar.1",
        "share/zvtools/vesklar.xsd",
        "share/zvtools/vesklar.schema.json",
        "share/bash-completion/completions/zorvan",
        "share/bash-completion/completions/vesklar",
    };
    for (const char* f : files)
        EXPECT_TRUE(vktest::file_exists(prefix + "/" + f)) << f;
    EXPECT_EQ(zvtest::read_file(prefix + "/share/zvtools/vesklar.xsd"),
              zvtest::read_file(doctest::doc_path("vesklar.xsd")));

    for (const char* prog : {"zorvan", "vesklar"}) {
        SCOPED_TRACE(prog);
        const auto r = zvtest::run_program(prefix + "/bin/" + prog, {"-version"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out.rfind(std::string(prog) + " version ", 0), 0u) << r.out;

        zvtest::RunOptions opts;
        opts.env = {{"MANPAGER", "cat"}, {"PAGER", "cat"}, {"MANWIDTH", "80"}, {"LC_ALL", "C"}};
        const auto m = doctest::run_tool("man", {"-M", prefix + "/share/man", prog}, opts);
        EXPECT_EQ(m.exit_code, 0) << m.err;
        EXPECT_NE(m.out.find("SYNOPSIS"), std::string::npos) << m.out.substr(0, 400);
        EXPECT_NE(m.out.find(std::string("-hide_banner")), std::string::npos);
    }

    // The installed completion registers both programs.
    const auto c = doctest::run_tool(
        "bash", {"--norc", "-c",
                 "source /usr/share/bash-completion/bash_completion; source '" + prefix +
                     "/share/bash-completion/completions/vesklar'; complete -p zorvan vesklar"});
    EXPECT_EQ(c.exit_code, 0) << c.err;
    EXPECT_NE(c.out.find("zorvan"), std::string::npos) << c.out;
    EXPECT_NE(c.out.find("vesklar"), std::string::npos) << c.out;
}

}  // namespace
