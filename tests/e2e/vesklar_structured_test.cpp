// json output must parse with a strict parser and xml output must be well
// formed for every fixture, including inputs that fail to open and runs
// that fail half-way (the root section is closed whatever happens).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vesklar_e2e_support.h"

namespace {

using vktest::python_parse_error;
using vktest::run_in_fixtures;

std::vector<std::string> inputs_to_check() {
    std::vector<std::string> names(std::begin(zvtest::kFixtureNames), std::end(zvtest::kFixtureNames));
    names.push_back("does-not-exist.mkv");
    return names;
}

void expect_well_formed(const std::string& writer, const std::vector<std::string>& extra, const std::string& input,
                        int want_exit) {
    SCOPED_TRACE(writer + " " + input);
    std::vector<std::string> args = {"-of", writer};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(input);
    const auto r = run_in_fixtures(args);
    EXPECT_EQ(r.exit_code, want_exit) << r.err;
    EXPECT_EQ(python_parse_error(writer.substr(0, writer.find('=')), r.out), "") << r.out;
}

const std::vector<std::string> kEverything = {"-show_format", "-show_streams", "-show_programs",
                                              "-show_chapters", "-show_stream_groups", "-show_error"};

TEST(VesklarStructured, EveryFixtureParses) {
    for (const char* writer : {"json", "xml"}) {
        for (const std::string& input : inputs_to_check()) {
            const int want_exit = input == "does-not-exist.mkv" ? 1 : 0;
            expect_well_formed(writer, kEverything, input, want_exit);
            std::vector<std::string> always = kEverything;
            always.insert(always.end(), {"-show_optional_fields", "always"});
            expect_well_formed(writer, always, input, want_exit);
        }
    }
}

TEST(VesklarStructured, CompactAndQualifiedVariantsParse) {
    expect_well_formed("json=compact=1", kEverything, "multi.mkv", 0);
    expect_well_formed("xml=q=1", kEverything, "multi.mkv", 0);
}

// IAMF annotations are text from the file like tags: bytes that are not
// UTF-8 are replaced and control characters escaped (json) or replaced
// (xml), and in fail mode the run fails with the document still closed.
TEST(VesklarStructured, IamfAnnotationsAreValidatedAndEscaped) {
    for (const char* input : {zvtest::kIamfFixtureRaw, zvtest::kIamfFixtureMp4}) {
        zvtest::iamf_fixture(input);
        for (const char* writer : {"json", "xml", "json=sv=fail", "xml=sv=fail"}) {
            SCOPED_TRACE(std::string(writer) + " " + input);
            const auto r = run_in_fixtures({"-of", writer, "-show_stream_groups", input});
            const std::string w = writer;
            const bool fail_mode = w.find("sv=fail") != std::string::npos;
            EXPECT_EQ(r.exit_code, fail_mode ? 1 : 0) << r.err;
            EXPECT_EQ(python_parse_error(w.substr(0, w.find('=')), r.out), "") << r.out;
            EXPECT_NE(r.out.find("IAMF Mix Presentation"), std::string::npos) << r.out;
            for (char raw : {'\xFF', '\x01', '\x1B', '\x0B'})
                EXPECT_EQ(r.out.find(raw), std::string::npos) << r.out;
            if (!fail_mode) {
                EXPECT_NE(r.out.find("element \xEF\xBF\xBD"), std::string::npos) << r.out;
            }
        }
    }
}

// Failing runs still close the document: a tag that fails validation, a
// decoder that cannot be opened, a missing input, a failing read interval.
TEST(VesklarStructured, FailuresKeepDocumentsClosed) {
    struct Case {
        std::string writer;
        std::vector<std::string> args;
        std::string input;
    };
    const Case cases[] = {
        {"json=sv=fail", {"-show_format"}, "tags.wav"},
        {"xml=sv=fail", {"-show_format"}, "tags.wav"},
        {"json", {"-show_streams", "-threads", "bogus"}, "tags.wav"},
        {"xml", {"-show_streams", "-threads", "bogus"}, "tags.wav"},
        {"json", {"-show_error", "-show_format"}, "does-not-exist.mkv"},
        // Reading fails inside the open packets_and_frames list.
        {"json", {"-show_packets", "-show_frames", "-read_intervals", "+0.01%"}, "tags.wav"},
        {"xml", {"-show_packets", "-show_frames", "-read_intervals", "+0.01%"}, "tags.wav"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.writer + " " + c.input);
        std::vector<std::string> args = {"-of", c.writer};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(c.input);
        const auto r = run_in_fixtures(args);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        const std::string kind = c.writer.substr(0, c.writer.find('='));
        EXPECT_EQ(python_parse_error(kind, r.out), "") << r.out;
    }
}

}  // namespace
