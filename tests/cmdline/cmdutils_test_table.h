// A small option table shaped like the transcoder's, with a per-file record,
// for the splitting, storing and preset tests.
#pragma once

#include "zvtools/cmdline/cmdutils.h"

#include <string>

namespace cmdtest {

// Target record for the rows flagged OPT_FIELD_OFFSET, which reach its members through
// field_accessor and not through a global address. Each member's type has to fit the option type
// of its row, such as int64_t for OPT_TYPE_TIME and OPT_TYPE_INT64.
struct TestFileOptions {
    // A list and not a single string, because a per-stream option can be given several times with
    // different specifiers.
    zv::SpecifierOptionList codec{};
    int shortest = 0;
    int64_t duration = 0;
    int frames = 0;
    int64_t file_size = 0;
    float quality = 0;
    double ratio = 0;
    char* title = nullptr;

    // The record owns its list and its title, which must come from the av_malloc family because
    // av_freep releases it.
    ~TestFileOptions() {
        zv::free_specifier_option_list(&codec);
        av_freep(&title);
    }
};

// Inline variables give one shared instance to all test sources that include this header, so
// values persist between tests until reset_test_globals runs.
inline int g_overwrite = 0;
inline char* g_filter_complex = nullptr;
inline int g_help_calls = 0;
inline std::string g_help_topic;

// Stores "(none)" for a null value, so a test can tell a missing topic from an empty one.
inline int test_show_help(void*, const char*, const char* value) {
    g_help_calls++;
    g_help_topic = value ? value : "(none)";
    return 0;
}

inline int test_failing_handler(void*, const char*, const char*) {
    return AVERROR(EINVAL);
}

inline void reset_test_globals() {
    g_overwrite = 0;
    // Frees the string and nulls the pointer, so repeated resets are harmless.
    av_freep(&g_filter_complex);
    g_help_calls = 0;
    g_help_topic.clear();
}

using zv::field_accessor;

inline constexpr int kPerFileIO = zv::OPT_PER_FILE | zv::OPT_FIELD_OFFSET | zv::OPT_FOR_INPUT | zv::OPT_FOR_OUTPUT;
// Adds specifier handling to the per-file flags; "c" and "codec" share it because they fill the
// same list.
inline constexpr int kCodecFlags = kPerFileIO | zv::OPT_SPECIFIED | zv::OPT_PER_STREAM;

// "codec" names "c" as its canonical form and uses the same field. The row with a null name ends
// the table, so new rows go before it.
inline const zv::OptionDefinition kTestTable[] = {
    {"y", zv::OPT_TYPE_BOOL, 0, {.target = &g_overwrite}, "overwrite output files", nullptr, {}},
    {"h", zv::OPT_TYPE_FUNC, zv::OPT_EXIT_AFTER, {.func_arg = test_show_help}, "show help", "topic", {}},
    {"fail", zv::OPT_TYPE_FUNC, zv::OPT_FUNC_TAKES_ARG, {.func_arg = test_failing_handler}, "always fails",
     "x", {}},
    {"filter_complex", zv::OPT_TYPE_STRING, 0, {.target = &g_filter_complex}, "create a complex filtergraph",
     "graph_description", {}},
    {"c", zv::OPT_TYPE_STRING, kCodecFlags,
     {.field_offset = field_accessor<&TestFileOptions::codec>}, "select encoder/decoder", "codec", {}},
    {"codec", zv::OPT_TYPE_STRING, kCodecFlags | zv::OPT_HAS_CANONICAL,
     {.field_offset = field_accessor<&TestFileOptions::codec>}, "alias for -c", "codec",
     {.canonical_name = "c"}},
    {"shortest", zv::OPT_TYPE_BOOL, zv::OPT_PER_FILE | zv::OPT_FIELD_OFFSET | zv::OPT_FOR_OUTPUT,
     {.field_offset = field_accessor<&TestFileOptions::shortest>}, "finish encoding within shortest input",
     nullptr, {}},
    {"t", zv::OPT_TYPE_TIME, kPerFileIO, {.field_offset = field_accessor<&TestFileOptions::duration>},
     "record or transcode duration", "duration", {}},
    {"frames", zv::OPT_TYPE_INT, kPerFileIO, {.field_offset = field_accessor<&TestFileOptions::frames>},
     "number of frames", "number", {}},
    {"fs", zv::OPT_TYPE_INT64, kPerFileIO, {.field_offset = field_accessor<&TestFileOptions::file_size>},
     "size limit", "limit_size", {}},
    {"q", zv::OPT_TYPE_FLOAT, kPerFileIO, {.field_offset = field_accessor<&TestFileOptions::quality>},
     "quality", "q", {}},
    {"ratio", zv::OPT_TYPE_DOUBLE, kPerFileIO, {.field_offset = field_accessor<&TestFileOptions::ratio>},
     "a ratio", "r", {}},
    {"title", zv::OPT_TYPE_STRING, kPerFileIO, {.field_offset = field_accessor<&TestFileOptions::title>},
     "a title", "text", {}},
    {nullptr, 0, 0, {}, nullptr, nullptr, {}},
};

inline const zv::GroupDefinition kTestGroups[] = {
    {"output url", nullptr, zv::OPT_FOR_OUTPUT},
    {"input url", "i", zv::OPT_FOR_INPUT},
    {"loopback decoder", "dec", zv::OPT_FOR_DECODER},
};

inline const zv::OptionDefinition* row(const char* name) {
    return zv::find_option_definition(kTestTable, name);
}

}  // namespace cmdtest
