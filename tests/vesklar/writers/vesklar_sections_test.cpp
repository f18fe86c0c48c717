// The section tree as data, -show_entries parsing and marking, and the
// -sections listing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "vesklar_writer_test_util.h"
#include "zvtools/vesklar/writers/vesklar_sections.h"

namespace {

using namespace zv;

// Owns a selection for one test.
struct Selection {
    // The empty braces zero the set, so a test starts with no section marked and no key dictionary
    // behind any entry. The destructor frees dictionaries that parsing adds, also when an ASSERT
    // leaves the test early.
    SectionSelectionSet set{};
    ~Selection() { free_section_selection(set); }
};

// Ids come back as an ordered set, so the comparison with a table row doesn't depend on the order
// in which sections were marked.
std::set<int> fully_marked(const SectionSelectionSet& set) {
    std::set<int> ids;
    for (int i = 0; i < SECTION_ID_COUNT; i++)
        if (set.sections[i].show_all_keys)
            ids.insert(i);
    return ids;
}

// av_dict_count gives 0 for a null dictionary, so sections that never received a key need no
// separate check. A section that is shown in full but has no key list is absent here and appears
// in fully_marked instead.
std::set<int> with_keys(const SectionSelectionSet& set) {
    std::set<int> ids;
    for (int i = 0; i < SECTION_ID_COUNT; i++)
        if (av_dict_count(set.sections[i].selected_keys))
            ids.insert(i);
    return ids;
}

// Other tests index output_sections by section id, which works only while row i holds id i. Each
// children list ends with -1, and the inner loop relies on that terminator to stop.
TEST(SectionTable, RowsSitAtTheirIdsAndChildrenAreValid) {
    std::vector<int> parents(SECTION_ID_COUNT, 0);
    for (int i = 0; i < SECTION_ID_COUNT; i++) {
        const OutputSection& s = output_sections[i];
        EXPECT_EQ(s.id, i);
        int n = 0;
        for (const int* c = s.children; *c != -1; c++, n++) {
            // These two are ASSERTs because the next statement uses the child id as an index into
            // parents. A bad id must end the test before it writes outside the vector.
            ASSERT_GE(*c, 0);
            ASSERT_LT(*c, SECTION_ID_COUNT);
            parents[*c]++;
        }
        EXPECT_LE(n, kMaxSectionChildren);
        // Comparing two booleans checks both directions: a typed section must have a naming
        // function, and an untyped one must not have one. The variable-fields check below goes one
        // way only.
        EXPECT_EQ(!!(s.flags & SECTION_TYPED), s.type_name_of != nullptr) << s.name;
        if (s.flags & SECTION_VARIABLE_FIELDS) {
            EXPECT_NE(s.member_name, nullptr) << s.name;
        }
    }
    // Only root and packets_and_frames have no parent; packet has two.
    for (int i = 0; i < SECTION_ID_COUNT; i++) {
        // A section left out of all children lists counts 0, and one listed twice counts 2, so a
        // forgotten or doubled entry in the tree shows up as a wrong number here.
        const int want = i == SECTION_ID_ROOT || i == SECTION_ID_PACKETS_AND_FRAMES ? 0
                         : i == SECTION_ID_PACKET                                  ? 2
                                                                                   : 1;
        EXPECT_EQ(parents[i], want) << output_sections[i].name;
    }
}

// The argument of type_name_of is an untyped pointer, so the caller must pass what that section's
// function expects: a frame side data struct, a packet side data struct for both packets and
// streams, or, for a stream group block, the name itself, which is handed straight back.
TEST(SectionTable, TypeNamesOfElements) {
    AVFrameSideData fsd{};
    fsd.type = AV_FRAME_DATA_DISPLAYMATRIX;
    AVPacketSideData psd{};
    psd.type = AV_PKT_DATA_DISPLAYMATRIX;
    EXPECT_STREQ(output_sections[SECTION_ID_FRAME_SIDE_DATA].type_name_of(&fsd), "3x3 displaymatrix");
    EXPECT_STREQ(output_sections[SECTION_ID_PACKET_SIDE_DATA].type_name_of(&psd), "Display Matrix");
    EXPECT_STREQ(output_sections[SECTION_ID_STREAM_SIDE_DATA].type_name_of(&psd), "Display Matrix");
    // AV_PKT_DATA_NB is the number of types and not a type of its own, so it has no name in the
    // library. The function must then return printable text and not null.
    psd.type = AV_PKT_DATA_NB;
    EXPECT_STREQ(packet_side_data_type_name(&psd), "unknown");
    EXPECT_STREQ(output_sections[SECTION_ID_STREAM_GROUP_BLOCK].type_name_of("IAMF Recon Gain"), "IAMF Recon Gain");
}

TEST(SectionListing, MatchesGoldenFile) {
    char* buf = nullptr;
    size_t size = 0;
    // The memory stream sets buf and size reliably only after a flush or close, so both are read
    // after fclose. The buffer belongs to the caller, which copies it into text and then frees it.
    FILE* f = open_memstream(&buf, &size);
    ASSERT_NE(f, nullptr);
    print_section_listing(f);
    fclose(f);
    const std::string text(buf, size);
    free(buf);
    vwtest::check_golden("sections_listing.txt", text);
    // 7 legend lines, then every section but packets_and_frames.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 7 + 65);
    // The two leading spaces and the trailing newline pin the whole name. Without them a search
    // for "subpiece" would also succeed on the "subpieces" line.
    for (const char* name : {"subcomponents", "subcomponent", "subpieces", "subpiece", "blocks", "block"}) {
        EXPECT_NE(text.find(std::string("  ") + name + "\n"), std::string::npos) << name;
    }
    EXPECT_EQ(text.find("packets_and_frames"), std::string::npos);
}

TEST(SectionListing, OptionExitsAfterPrinting) {
    testing::internal::CaptureStdout();
    // AVERROR_EXIT is a negative code, which lets an option handler end the run after its output
    // although nothing went wrong.
    const int ret = opt_sections(nullptr, "sections", nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ret, AVERROR_EXIT);
    EXPECT_EQ(out.rfind("Sections:\n", 0), 0u);
    // The expected piece covers flags, indentation and names at once. Indentation grows from root
    // to chapter_tags and falls back for format, which sits at the same depth as chapters. A
    // section whose element name differs from its unique name shows both, as in tags/chapter_tags.
    EXPECT_NE(out.find("W...   root\n.A..      chapters\n....          chapter\n..V.              tags/chapter_tags\n"
                       "....      format\n"),
              std::string::npos);
}

// A row gives the whole effect of one argument on an untouched selection: the return value, the
// two kinds of mark and the log text. A section in neither set must have stayed unmarked.
struct ShowEntriesCase {
    const char* arg;
    int result;                // > 0: sections matched by the last section entry
    std::set<int> full;        // sections with show_all_keys afterwards
    std::set<int> keyed;       // sections with selected keys afterwards
    const char* log;           // expected error/verbose text (substring), may be empty
};

// Nine sections share the element name "tags", so the entry "tags=title" reaches all of them and
// returns 9. The unique name "stream_tags" matches just one.
const std::set<int> kAllTags = {SECTION_ID_CHAPTER_TAGS,      SECTION_ID_FORMAT_TAGS,
                                SECTION_ID_FRAME_TAGS,        SECTION_ID_PACKET_TAGS,
                                SECTION_ID_PROGRAM_STREAM_TAGS, SECTION_ID_PROGRAM_TAGS,
                                SECTION_ID_STREAM_GROUP_STREAM_TAGS, SECTION_ID_STREAM_GROUP_TAGS,
                                SECTION_ID_STREAM_TAGS};

// A name without "=" marks the matched sections and everything below them: "stream" matches 3
// sections but marks 11. With a key list only the matched sections get keys. In
// "frame=pts:stream=index" the result is 3 and not 4, since only the last entry counts. Entries
// before a failing one keep their effect, so "format:foo:chapters" leaves format marked and never
// reaches chapters.
const ShowEntriesCase kShowEntries[] = {
    {"format", 1, {SECTION_ID_FORMAT, SECTION_ID_FORMAT_TAGS}, {}, ""},
    {"format=duration,size", 1, {}, {SECTION_ID_FORMAT},
     "Adding 'duration' to the entries to show in section 'format'\n"
     "Adding 'size' to the entries to show in section 'format'\n"},
    {"tags=title", 9, {}, kAllTags, ""},
    {"stream_tags:format_tags", 1, {SECTION_ID_STREAM_TAGS, SECTION_ID_FORMAT_TAGS}, {}, ""},
    {"stream", 3,
     {SECTION_ID_STREAM, SECTION_ID_STREAM_DISPOSITION, SECTION_ID_STREAM_TAGS, SECTION_ID_STREAM_SIDE_DATA_LIST,
      SECTION_ID_STREAM_SIDE_DATA, SECTION_ID_PROGRAM_STREAM, SECTION_ID_PROGRAM_STREAM_DISPOSITION,
      SECTION_ID_PROGRAM_STREAM_TAGS, SECTION_ID_STREAM_GROUP_STREAM, SECTION_ID_STREAM_GROUP_STREAM_DISPOSITION,
      SECTION_ID_STREAM_GROUP_STREAM_TAGS},
     {}, ""},
    {"frame=pts:stream=index", 3, {}, {SECTION_ID_FRAME, SECTION_ID_STREAM, SECTION_ID_PROGRAM_STREAM,
                                       SECTION_ID_STREAM_GROUP_STREAM}, ""},
    {" 'stream_tags' = 'lang uage' , title ", 1, {}, {SECTION_ID_STREAM_TAGS},
     "Adding 'lang uage' to the entries to show in section 'stream_tags'\n"},
    {"format=", 1, {}, {}, ""},
    {"foo", AVERROR(EINVAL), {}, {}, "No match for section 'foo'\n"},
    {"=x", AVERROR(EINVAL), {}, {}, "No match for section ''\n"},
    {"format:foo:chapters", AVERROR(EINVAL), {SECTION_ID_FORMAT, SECTION_ID_FORMAT_TAGS}, {},
     "No match for section 'foo'\n"},
};

TEST(ShowEntries, ParsesAndMarks) {
    for (const ShowEntriesCase& c : kShowEntries) {
        SCOPED_TRACE(c.arg);
        // Declared inside the loop so that each row starts from an empty set and frees its
        // dictionaries before the next one.
        Selection sel;
        // Captures down to verbose level because the "Adding ..." lines are not errors and a
        // stricter level would drop them.
        vwtest::LogCapture log(AV_LOG_VERBOSE);
        EXPECT_EQ(parse_show_entries(sel.set, "show_entries", c.arg), c.result);
        EXPECT_EQ(fully_marked(sel.set), c.full);
        EXPECT_EQ(with_keys(sel.set), c.keyed);
        EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
    }
}

// Lookup takes neither a different case nor a prefix, and a key given for format does not carry
// over to its child format_tags.
TEST(ShowEntries, KeysAreExactAndCaseSensitive) {
    Selection sel;
    vwtest::LogCapture quiet(AV_LOG_QUIET);
    ASSERT_GT(parse_show_entries(sel.set, "show_entries", "format=duration,size:stream_tags=language"), 0);
    EXPECT_TRUE(key_selected(sel.set, SECTION_ID_FORMAT, "duration"));
    EXPECT_TRUE(key_selected(sel.set, SECTION_ID_FORMAT, "size"));
    EXPECT_FALSE(key_selected(sel.set, SECTION_ID_FORMAT, "Size"));
    EXPECT_FALSE(key_selected(sel.set, SECTION_ID_FORMAT, "dur"));
    EXPECT_FALSE(key_selected(sel.set, SECTION_ID_FORMAT_TAGS, "duration"));
    // A nested key makes its enclosing content requested.
    EXPECT_TRUE(subtree_requested(sel.set, SECTION_ID_STREAMS));
    // Requests are seen from any ancestor: root counts as requested because marks lie below it,
    // while programs and chapters have none in their subtrees.
    EXPECT_TRUE(subtree_requested(sel.set, SECTION_ID_ROOT));
    EXPECT_FALSE(subtree_requested(sel.set, SECTION_ID_PROGRAMS));
    EXPECT_FALSE(subtree_requested(sel.set, SECTION_ID_CHAPTERS));
}

// The name matches, so the result is 1, yet neither show_all_keys nor a key is set. A positive
// return therefore does not mean that anything will be printed.
TEST(ShowEntries, EmptyKeyListRequestsNothing) {
    Selection sel;
    vwtest::LogCapture quiet(AV_LOG_QUIET);
    EXPECT_EQ(parse_show_entries(sel.set, "show_entries", "format="), 1);
    EXPECT_FALSE(subtree_requested(sel.set, SECTION_ID_FORMAT));
    EXPECT_FALSE(subtree_requested(sel.set, SECTION_ID_ROOT));
}

TEST(ShowEntries, MarksAccumulateAndAKeyListTurnsShowAllOff) {
    Selection sel;
    vwtest::LogCapture quiet(AV_LOG_QUIET);
    mark_section(sel.set, SECTION_ID_STREAMS, 1, nullptr);  // -show_streams
    // The key list clears show_all_keys on the three sections named stream and leaves their
    // parents and children alone. If the flag stayed set, "codec_name" would still count as
    // selected below.
    ASSERT_EQ(parse_show_entries(sel.set, "show_entries", "stream=index"), 3);
    EXPECT_FALSE(sel.set.sections[SECTION_ID_STREAM].show_all_keys);
    EXPECT_TRUE(sel.set.sections[SECTION_ID_STREAMS].show_all_keys);
    EXPECT_TRUE(sel.set.sections[SECTION_ID_STREAM_TAGS].show_all_keys);  // the subtree keeps its marks
    EXPECT_TRUE(key_selected(sel.set, SECTION_ID_STREAM, "index"));
    EXPECT_FALSE(key_selected(sel.set, SECTION_ID_STREAM, "codec_name"));
    // A later list for the same section adds to its dictionary, so "index" from the first call
    // must survive.
    ASSERT_EQ(parse_show_entries(sel.set, "show_entries", "stream=codec_name"), 3);
    EXPECT_TRUE(key_selected(sel.set, SECTION_ID_STREAM, "index"));
    EXPECT_TRUE(key_selected(sel.set, SECTION_ID_STREAM, "codec_name"));
}

// The overloads without a set argument work on the global section_selection, which outlives the
// test. It has to be emptied at the end or the marks would leak into later tests of this process.
TEST(ShowEntries, GlobalHandlerUsesTheProcessSelection) {
    vwtest::LogCapture quiet(AV_LOG_QUIET);
    EXPECT_EQ(opt_show_entries(nullptr, "show_entries", "error"), 1);
    EXPECT_TRUE(subtree_requested(SECTION_ID_ERROR));
    mark_section_shown(SECTION_ID_PIXEL_FORMATS);
    EXPECT_TRUE(section_selection.sections[SECTION_ID_PIXEL_FORMAT_FLAGS].show_all_keys);
    free_section_selection(section_selection);
    // Holds only if freeing also clears the show_all_keys flags and not just the dictionaries,
    // since the pixel format marks were made without keys.
    EXPECT_FALSE(subtree_requested(SECTION_ID_ROOT));
}

}  // namespace
