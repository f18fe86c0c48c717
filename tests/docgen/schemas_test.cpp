// The shipped schemas: the xml output (fully qualified, and xsd_strict
// without private data) validates with xmllint against vesklar.xsd, and the
// json output with python3-jsonschema against vesklar.schema.json, for every
// fixture and every show option; documents with a wrong type, an unknown
// key or an unknown section are refused, so the schemas are not vacuous.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "docgen_test_support.h"
#include "support/fixtures.h"
#include "zvtools/vesklar/vesklar_opt.h"

namespace {

using doctest::doc_path;

// Probes that together use every show option of the table: all sections
// that do not read packets in one run, then the shapes that reading
// changes (packets alone, frames with their log, packets and frames
// interleaved, data dumps and hashes) and a key selection with counters.
std::vector<std::vector<std::string>> probes() {
    std::vector<std::string> sections;
    for (const zv::OptionDefinition* row = zv::prober_option_table; row->name; row++) {
        const std::string name = row->name;
        if (name.rfind("show_", 0) == 0 && row->type == zv::OPT_TYPE_FUNC &&
            !(row->flags & zv::OPT_FUNC_TAKES_ARG) && name != "show_packets" && name != "show_frames")
            sections.push_back("-" + name);
    }
    return {
        sections,
        {"-show_packets"},
        {"-show_frames", "-show_log", "56"},
        {"-show_packets", "-show_frames"},
        {"-show_packets", "-show_streams", "-show_data", "-show_data_hash", "SHA256"},
        {"-count_frames", "-count_packets", "-show_entries", "stream=index,nb_read_frames:format_tags"},
    };
}

TEST(Schemas, ProbesUseEveryShowOption) {
    const auto all = probes();
    for (const zv::OptionDefinition* row = zv::prober_option_table; row->name; row++) {
        if (strncmp(row->name, "show_", 5) || row->type != zv::OPT_TYPE_FUNC || (row->flags & zv::OPT_FUNC_TAKES_ARG))
            continue;
        const std::string opt = std::string("-") + row->name;
        bool used = false;
        for (const auto& probe : all)
            used = used || std::find(probe.begin(), probe.end(), opt) != probe.end();
        EXPECT_TRUE(used) << opt;
    }
}

// Runs every probe on every fixture with the writer arguments and writes
// each output into its own file of dir; returns the file names.
std::vector<std::string> write_outputs(const std::vector<std::string>& writer, const std::string& dir,
                                       const char* ext) {
    std::vector<std::string> files;
    int n = 0;
    for (const char* fixture : zvtest::kFixtureNames) {
        for (const auto& probe : probes()) {
            std::vector<std::string> args = writer;
            args.insert(args.end(), probe.begin(), probe.end());
            args.push_back(fixture);
            const auto r = vktest::run_in_fixtures(args);
            std::string what = fixture;
            for (const std::string& a : probe)
                what += " " + a;
            // damaged.mp4 may fail while decoding; the document must still
            // be complete and valid.
            if (std::string(fixture) != "damaged.mp4") {
                EXPECT_EQ(r.exit_code, 0) << what << "\n" << r.err;
            }
            EXPECT_FALSE(r.out.empty()) << what;
            const std::string file = dir + "/" + std::to_string(n++) + "." + ext;
            zvtest::write_file(file, r.out);
            files.push_back(file);
        }
    }
    return files;
}

// "" when every file validates, else the validator's report.
std::string xml_invalid(const std::vector<std::string>& files) {
    std::vector<std::string> args = {"--noout", "--schema", doc_path("vesklar.xsd")};
    args.insert(args.end(), files.begin(), files.end());
    const auto r = doctest::run_tool("xmllint", args);
    return r.exit_code == 0 ? std::string() : r.err.empty() ? "xmllint failed" : r.err;
}

constexpr const char* kJsonValidator = R"(import json, sys, jsonschema
schema = json.load(open(sys.argv[1]))
jsonschema.Draft7Validator.check_schema(schema)
validator = jsonschema.Draft7Validator(schema)
bad = 0
for name in sys.argv[2:]:
    for error in validator.iter_errors(json.load(open(name, 'rb'))):
        bad += 1
        print(name, list(error.absolute_path), error.message[:300], file=sys.stderr)
sys.exit(1 if bad else 0)
)";

std::string json_invalid(const std::vector<std::string>& files) {
    std::vector<std::string> args = {"-c", kJsonValidator, doc_path("vesklar.schema.json")};
    args.insert(args.end(), files.begin(), files.end());
    // The system interpreter: python3-jsonschema is a Debian package.
    const auto r = zvtest::run_program("/usr/bin/python3", args);
    return r.exit_code == 0 ? std::string() : r.err.empty() ? "validator failed" : r.err;
}

TEST(Schemas, FullyQualifiedXmlValidates) {
    const std::string dir = zvtest::temp_dir();
    const auto files = write_outputs({"-of", "xml=fully_qualified=1"}, dir, "xml");
    EXPECT_EQ(xml_invalid(files), "");
}

TEST(Schemas, StrictXmlValidates) {
    const std::string dir = zvtest::temp_dir();
    const auto files = write_outputs({"-of", "xml=xsd_strict=1", "-noprivate"}, dir, "xml");
    EXPECT_EQ(xml_invalid(files), "");
}

TEST(Schemas, JsonValidates) {
    const std::string dir = zvtest::temp_dir();
    const auto files = write_outputs({"-of", "json"}, dir, "json");
    EXPECT_EQ(json_invalid(files), "");
}

// One edit of a valid document that the schema must refuse.
struct Fault {
    const char* what;
    const char* find;
    const char* replace;
};

std::string apply(std::string doc, const Fault& f) {
    const size_t at = doc.find(f.find);
    EXPECT_NE(at, std::string::npos) << f.what;
    if (at != std::string::npos)
        doc.replace(at, strlen(f.find), f.replace);
    return doc;
}

TEST(Schemas, RefuseFaultyDocuments) {
    const std::string dir = zvtest::temp_dir();
    const std::vector<std::string> probe = {"-show_streams", "-show_format", "-show_packets", "h264_aac.mp4"};
    std::vector<std::string> xml_args = {"-of", "xml=q=1"}, json_args = {"-of", "json"};
    xml_args.insert(xml_args.end(), probe.begin(), probe.end());
    json_args.insert(json_args.end(), probe.begin(), probe.end());
    const std::string xml = vktest::run_in_fixtures(xml_args).out;
    const std::string json = vktest::run_in_fixtures(json_args).out;
    zvtest::write_file(dir + "/good.xml", xml);
    zvtest::write_file(dir + "/good.json", json);
    ASSERT_EQ(xml_invalid({dir + "/good.xml"}), "");
    ASSERT_EQ(json_invalid({dir + "/good.json"}), "");

    const Fault xml_faults[] = {
        {"text in an integer key", "<stream index=\"0\"", "<stream index=\"zero\""},
        {"an unknown key", "<stream index=\"0\"", "<stream bogus_key=\"1\" index=\"0\""},
        {"a malformed rational", "time_base=\"1/", "time_base=\"1-"},
        {"an unknown section", "<streams>", "<streams>\n<bogus/>"},
        {"a section in the wrong place", "<packets>", "<packets>\n<stream index=\"0\"/>"},
    };
    for (const Fault& f : xml_faults) {
        const std::string file = dir + "/bad.xml";
        zvtest::write_file(file, apply(xml, f));
        EXPECT_NE(xml_invalid({file}), "") << "accepted " << f.what;
    }
    const Fault json_faults[] = {
        {"text in an integer key", "\"index\": 0", "\"index\": \"0\""},
        {"an unknown key", "\"index\": 0", "\"bogus_key\": 1, \"index\": 0"},
        {"a number where text is printed", "\"codec_type\": \"video\"", "\"codec_type\": 1"},
        {"a malformed time", "\"duration\": \"", "\"duration\": \"x"},
        {"an object in place of an array", "\"streams\": [", "\"streams\": {}, \"x\": ["},
    };
    for (const Fault& f : json_faults) {
        const std::string file = dir + "/bad.json";
        zvtest::write_file(file, apply(json, f));
        EXPECT_NE(json_invalid({file}), "") << "accepted " << f.what;
    }
}

}  // namespace
