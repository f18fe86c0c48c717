// The shared rules of base/: how task and trailer results merge, the text of
// the assertion stop, and the log-class builder.
#include <gtest/gtest.h>

#include <string>

#include "zvtools/base/zv_common.h"

extern "C" {
#include <libavutil/opt.h>
}

namespace {

using zv::merge_result;

// `earlier` is the result held so far and `later` the one that arrives after it; `what` is printed
// when a row fails, so it states the rule the row pins.
struct MergeCase {
    const char* what;
    int earlier, later, merged;
};

// The end of stream ranks between success and failure: it replaces 0 but gives way to a real
// error. With 0 and then 3 the result stays 0, so a positive later code is dropped.
const MergeCase kMergeCases[] = {
    {"both succeed", 0, 0, 0},
    {"a later failure replaces success", 0, AVERROR(EIO), AVERROR(EIO)},
    {"a later failure replaces a positive code", 5, AVERROR(EIO), AVERROR(EIO)},
    {"a later failure replaces the end of stream", AVERROR_EOF, AVERROR(EIO), AVERROR(EIO)},
    {"the end of stream replaces success", 0, AVERROR_EOF, AVERROR_EOF},
    {"an earlier failure stands against a later one", AVERROR(EIO), AVERROR(ENOMEM), AVERROR(EIO)},
    {"an earlier failure stands against the end of stream", AVERROR(EIO), AVERROR_EOF, AVERROR(EIO)},
    {"an earlier failure stands against success", AVERROR(EIO), 0, AVERROR(EIO)},
    {"the end of stream stands against success", AVERROR_EOF, 0, AVERROR_EOF},
    {"a later positive code does not replace", 0, 3, 0},
    {"the end of stream twice", AVERROR_EOF, AVERROR_EOF, AVERROR_EOF},
};

TEST(MergeResult, EarlierFailuresStandLaterFailuresReplaceTheRest) {
    for (const MergeCase& c : kMergeCases)
        EXPECT_EQ(merge_result(c.earlier, c.later), c.merged) << c.what;
}

// The stop names the file as src/zvtools/<file name> whatever folder the unit
// sits in, and quotes the condition's own text or the one given.
TEST(AssertionStopDeathTest, NamesTheFileBelowSrcZvtoolsAndQuotesTheCondition) {
    // Captureless lambdas convert to plain function pointers, which lets the rows sit in a static
    // table.
    struct Case {
        void (*fire)();
        int line;
        const char* condition;
    };
    // Keep each row on a single source line: the `__LINE__` beside the lambda has to equal the
    // line the macro reports from inside it.
    static const Case cases[] = {
        {[] { int one = 1; ZV_ASSERT(one == 2); }, __LINE__, "one == 2"},
        {[] { ZV_ASSERT_TEXT(false, "sch->state == SCH_STATE_UNINIT"); }, __LINE__, "sch->state == SCH_STATE_UNINIT"},
    };
    for (const Case& c : cases) {
        // The death test matches this as a regular expression, hence the escaped dot in the file
        // name.
        const std::string want = std::string("Assertion ") + c.condition +
                                 " failed at src/zvtools/zv_common_test\\.cpp:" + std::to_string(c.line) + "\n";
        // The statement runs in a child process, so the loop survives the stop and goes on to the
        // next row.
        EXPECT_DEATH(c.fire(), want) << c.condition;
    }
}

// Only the addresses of these three functions matter; the test compares pointers and never calls
// them.
void* next_child(void*, void*) { return nullptr; }
const AVClass* no_children(void**) { return nullptr; }
const char* item_of(void*) { return "item"; }

TEST(MakeLogClass, SetsWhatIsGivenAndLeavesTheRestZero) {
    // Being constexpr, a builder that stops working in constant expressions breaks the build here.
    constexpr AVClass plain = zv::make_log_class("Plain");
    static_assert(plain.version == LIBAVUTIL_VERSION_INT && plain.parent_log_context_offset == 0);
    EXPECT_STREQ(plain.class_name, "Plain");
    EXPECT_EQ(plain.item_name, &av_default_item_name);
    EXPECT_EQ(plain.option, nullptr);
    EXPECT_EQ(plain.child_next, nullptr);

    // The single zeroed entry has a null name, which ends an option table. Static storage gives
    // the array an address a constexpr object may hold.
    static const AVOption opts[] = {{}};
    constexpr AVClass full = zv::make_log_class(
        {.name = "Full", .item_name = item_of, .options = opts, .parent_offset = 8, .child_next = next_child,
         .child_class_iterate = no_children});
    EXPECT_EQ(full.item_name, &item_of);
    EXPECT_EQ(full.option, opts);
    EXPECT_EQ(full.parent_log_context_offset, 8);
    EXPECT_EQ(full.child_next, &next_child);
    EXPECT_EQ(full.child_class_iterate, &no_children);
    // The category was not among the given fields, so it must still be the zero value.
    EXPECT_EQ(full.category, AV_CLASS_CATEGORY_NA);
}

}  // namespace
