/*
 * Holds the constant tree of output sections and turns the user's choice of sections and keys into
 * marks on that tree. An option argument goes to parse_show_entries, which splits it into section
 * entries; match_section finds the rows bearing each name, and mark_section writes the marks.
 * Printing code then asks key_selected and subtree_requested, which only read them. A section id
 * is used directly as a row index, so the rows must stay in enum order, and the recursive walks
 * rely on child lists that end with -1 and form no cycle. The marks own dictionaries, which
 * free_section_selection releases.
 */
#include "zvtools/vesklar/writers/vesklar_sections.h"

#include <cstring>

extern "C" {
#include <libavutil/avstring.h>
}

namespace zv {

namespace {

// Short forms for the flags column of the table, combined with | where a section has several
// traits, as in V | T. print_section_row shows the same letters in the listing.
constexpr int W = SECTION_WRAPPER;
constexpr int A = SECTION_ARRAY;
constexpr int V = SECTION_VARIABLE_FIELDS;
constexpr int T = SECTION_TYPED;

// Child lists end with -1; the aggregate initialiser fills the rest with 0,
// but nothing reads past the first -1.
#define KIDS(...) { __VA_ARGS__ __VA_OPT__(,) -1 }

}  // namespace

// The library returns null for a type it has no name for; the fallback gives writers a printable
// string in that case too.
const char* frame_side_data_type_name(const void* data) {
    const char* name = av_frame_side_data_name(static_cast<const AVFrameSideData*>(data)->type);
    return name ? name : "unknown";
}

// Serves the packet and the stream side data rows alike, since both sections are given
// AVPacketSideData elements.
const char* packet_side_data_type_name(const void* data) {
    const char* name = av_packet_side_data_name(static_cast<const AVPacketSideData*>(data)->type);
    return name ? name : "unknown";
}

// Takes the whole group and reads only its type, so the component section gets the AVStreamGroup
// itself as its data.
const char* stream_group_type_name(const void* data) {
    const char* name = avformat_stream_group_name(static_cast<const AVStreamGroup*>(data)->type);
    return name ? name : "unknown";
}

// Returns the caller's pointer without copying, so the text must stay valid for as long as the
// type name is in use.
const char* given_type_name(const void* data) { return static_cast<const char*>(data); }

// Columns follow OutputSection: id, name, flags, children, member name, unique name, type name
// function. Several rows share a name, so the unique name tells them apart: "tags" is the name of
// nine rows, while "stream_tags" belongs to one. A new section needs its row at the position of
// its enum value and its id in the parent's child list, otherwise walks from the root do not reach
// it. The longest list is the root's, with 11 children and the closing -1 in 13 slots.
const OutputSection output_sections[SECTION_ID_COUNT] = {
    {SECTION_ID_CHAPTER, "chapter", 0, KIDS(SECTION_ID_CHAPTER_TAGS), nullptr, nullptr, nullptr},
    {SECTION_ID_CHAPTER_TAGS, "tags", V, KIDS(), "tag", "chapter_tags", nullptr},
    {SECTION_ID_CHAPTERS, "chapters", A, KIDS(SECTION_ID_CHAPTER), nullptr, nullptr, nullptr},
    {SECTION_ID_ERROR, "error", 0, KIDS(), nullptr, nullptr, nullptr},
    {SECTION_ID_FORMAT, "format", 0, KIDS(SECTION_ID_FORMAT_TAGS), nullptr, nullptr, nullptr},
    {SECTION_ID_FORMAT_TAGS, "tags", V, KIDS(), "tag", "format_tags", nullptr},
    {SECTION_ID_FRAME, "frame", 0,
     KIDS(SECTION_ID_FRAME_TAGS, SECTION_ID_FRAME_SIDE_DATA_LIST, SECTION_ID_FRAME_LOGS), nullptr, nullptr, nullptr},
    {SECTION_ID_FRAMES, "frames", A, KIDS(SECTION_ID_FRAME, SECTION_ID_SUBTITLE), nullptr, nullptr, nullptr},
    {SECTION_ID_FRAME_TAGS, "tags", V, KIDS(), "tag", "frame_tags", nullptr},
    {SECTION_ID_FRAME_SIDE_DATA_LIST, "side_data_list", A, KIDS(SECTION_ID_FRAME_SIDE_DATA), "side_data",
     "frame_side_data_list", nullptr},
    {SECTION_ID_FRAME_SIDE_DATA, "side_data", V | T,
     KIDS(SECTION_ID_FRAME_SIDE_DATA_TIMECODE_LIST, SECTION_ID_FRAME_SIDE_DATA_COMPONENT_LIST), "side_datum",
     "frame_side_data", frame_side_data_type_name},
    {SECTION_ID_FRAME_SIDE_DATA_TIMECODE_LIST, "timecodes", A, KIDS(SECTION_ID_FRAME_SIDE_DATA_TIMECODE), nullptr,
     nullptr, nullptr},
    {SECTION_ID_FRAME_SIDE_DATA_TIMECODE, "timecode", 0, KIDS(), nullptr, nullptr, nullptr},
    {SECTION_ID_FRAME_SIDE_DATA_COMPONENT_LIST, "components", A, KIDS(SECTION_ID_FRAME_SIDE_DATA_COMPONENT),
     "component", "frame_side_data_components", nullptr},
    {SECTION_ID_FRAME_SIDE_DATA_COMPONENT, "component", V | T, KIDS(SECTION_ID_FRAME_SIDE_DATA_PIECE_LIST),
     "component_entry", "frame_side_data_component", given_type_name},
    {SECTION_ID_FRAME_SIDE_DATA_PIECE_LIST, "pieces", A, KIDS(SECTION_ID_FRAME_SIDE_DATA_PIECE), "piece",
     "frame_side_data_pieces", nullptr},
    {SECTION_ID_FRAME_SIDE_DATA_PIECE, "piece", V | T, KIDS(), "piece_entry", "frame_side_data_piece",
     given_type_name},
    {SECTION_ID_FRAME_LOG, "log", 0, KIDS(), nullptr, nullptr, nullptr},
    {SECTION_ID_FRAME_LOGS, "logs", A, KIDS(SECTION_ID_FRAME_LOG), nullptr, nullptr, nullptr},
    {SECTION_ID_LIBRARY_VERSION, "library_version", 0, KIDS(), nullptr, nullptr, nullptr},
    {SECTION_ID_LIBRARY_VERSIONS, "library_versions", A, KIDS(SECTION_ID_LIBRARY_VERSION), nullptr, nullptr,
     nullptr},
    {SECTION_ID_PACKET, "packet", 0, KIDS(SECTION_ID_PACKET_TAGS, SECTION_ID_PACKET_SIDE_DATA_LIST), nullptr,
     nullptr, nullptr},
    {SECTION_ID_PACKET_TAGS, "tags", V, KIDS(), "tag", "packet_tags", nullptr},
    {SECTION_ID_PACKETS, "packets", A, KIDS(SECTION_ID_PACKET), nullptr, nullptr, nullptr},
    {SECTION_ID_PACKETS_AND_FRAMES, "packets_and_frames", A, KIDS(SECTION_ID_PACKET), nullptr, nullptr, nullptr},
    {SECTION_ID_PACKET_SIDE_DATA_LIST, "side_data_list", A, KIDS(SECTION_ID_PACKET_SIDE_DATA), "side_data",
     "packet_side_data_list", nullptr},
    {SECTION_ID_PACKET_SIDE_DATA, "side_data", V | T, KIDS(), "side_datum", "packet_side_data",
     packet_side_data_type_name},
    {SECTION_ID_PIXEL_FORMAT, "pixel_format", 0,
     KIDS(SECTION_ID_PIXEL_FORMAT_FLAGS, SECTION_ID_PIXEL_FORMAT_COMPONENTS), nullptr, nullptr, nullptr},
    {SECTION_ID_PIXEL_FORMAT_FLAGS, "flags", 0, KIDS(), nullptr, "pixel_format_flags", nullptr},
    {SECTION_ID_PIXEL_FORMAT_COMPONENT, "component", 0, KIDS(), nullptr, nullptr, nullptr},
    {SECTION_ID_PIXEL_FORMAT_COMPONENTS, "components", A, KIDS(SECTION_ID_PIXEL_FORMAT_COMPONENT), nullptr,
     "pixel_format_components", nullptr},
    {SECTION_ID_PIXEL_FORMATS, "pixel_formats", A, KIDS(SECTION_ID_PIXEL_FORMAT), nullptr, nullptr, nullptr},
    {SECTION_ID_PROGRAM_STREAM_DISPOSITION, "disposition", 0, KIDS(), nullptr, "program_stream_disposition",
     nullptr},
    {SECTION_ID_PROGRAM_STREAM_TAGS, "tags", V, KIDS(), "tag", "program_stream_tags", nullptr},
    {SECTION_ID_PROGRAM, "program", 0, KIDS(SECTION_ID_PROGRAM_TAGS, SECTION_ID_PROGRAM_STREAMS), nullptr, nullptr,
     nullptr},
    {SECTION_ID_PROGRAM_STREAMS, "streams", A, KIDS(SECTION_ID_PROGRAM_STREAM), nullptr, "program_streams",
     nullptr},
    {SECTION_ID_PROGRAM_STREAM, "stream", 0,
     KIDS(SECTION_ID_PROGRAM_STREAM_DISPOSITION, SECTION_ID_PROGRAM_STREAM_TAGS), nullptr, "program_stream",
     nullptr},
    {SECTION_ID_PROGRAM_TAGS, "tags", V, KIDS(), "tag", "program_tags", nullptr},
    {SECTION_ID_PROGRAM_VERSION, "program_version", 0, KIDS(), nullptr, nullptr, nullptr},
    {SECTION_ID_PROGRAMS, "programs", A, KIDS(SECTION_ID_PROGRAM), nullptr, nullptr, nullptr},
    {SECTION_ID_STREAM_GROUP_STREAM_DISPOSITION, "disposition", 0, KIDS(), nullptr,
     "stream_group_stream_disposition", nullptr},
    {SECTION_ID_STREAM_GROUP_STREAM_TAGS, "tags", V, KIDS(), "tag", "stream_group_stream_tags", nullptr},
    {SECTION_ID_STREAM_GROUP, "stream_group", 0,
     KIDS(SECTION_ID_STREAM_GROUP_TAGS, SECTION_ID_STREAM_GROUP_DISPOSITION, SECTION_ID_STREAM_GROUP_COMPONENTS,
          SECTION_ID_STREAM_GROUP_STREAMS),
     nullptr, nullptr, nullptr},
    {SECTION_ID_STREAM_GROUP_COMPONENTS, "components", A, KIDS(SECTION_ID_STREAM_GROUP_COMPONENT), "component",
     "stream_group_components", nullptr},
    {SECTION_ID_STREAM_GROUP_COMPONENT, "component", V | T, KIDS(SECTION_ID_STREAM_GROUP_SUBCOMPONENTS),
     "component_entry", "stream_group_component", stream_group_type_name},
    {SECTION_ID_STREAM_GROUP_SUBCOMPONENTS, "subcomponents", A, KIDS(SECTION_ID_STREAM_GROUP_SUBCOMPONENT),
     "component", nullptr, nullptr},
    {SECTION_ID_STREAM_GROUP_SUBCOMPONENT, "subcomponent", V | T, KIDS(SECTION_ID_STREAM_GROUP_PIECES),
     "subcomponent_entry", nullptr, given_type_name},
    {SECTION_ID_STREAM_GROUP_PIECES, "pieces", A, KIDS(SECTION_ID_STREAM_GROUP_PIECE), "piece",
     "stream_group_pieces", nullptr},
    {SECTION_ID_STREAM_GROUP_PIECE, "piece", V | T, KIDS(SECTION_ID_STREAM_GROUP_SUBPIECES), "piece_entry",
     "stream_group_piece", given_type_name},
    {SECTION_ID_STREAM_GROUP_SUBPIECES, "subpieces", A, KIDS(SECTION_ID_STREAM_GROUP_SUBPIECE), "subpiece",
     nullptr, nullptr},
    {SECTION_ID_STREAM_GROUP_SUBPIECE, "subpiece", V | T, KIDS(SECTION_ID_STREAM_GROUP_BLOCKS), "subpiece_entry",
     nullptr, given_type_name},
    {SECTION_ID_STREAM_GROUP_BLOCKS, "blocks", A, KIDS(SECTION_ID_STREAM_GROUP_BLOCK), "block", nullptr, nullptr},
    {SECTION_ID_STREAM_GROUP_BLOCK, "block", V | T, KIDS(), "block_entry", nullptr, given_type_name},
    {SECTION_ID_STREAM_GROUP_STREAMS, "streams", A, KIDS(SECTION_ID_STREAM_GROUP_STREAM), nullptr,
     "stream_group_streams", nullptr},
    {SECTION_ID_STREAM_GROUP_STREAM, "stream", 0,
     KIDS(SECTION_ID_STREAM_GROUP_STREAM_DISPOSITION, SECTION_ID_STREAM_GROUP_STREAM_TAGS), nullptr,
     "stream_group_stream", nullptr},
    {SECTION_ID_STREAM_GROUP_DISPOSITION, "disposition", 0, KIDS(), nullptr, "stream_group_disposition", nullptr},
    {SECTION_ID_STREAM_GROUP_TAGS, "tags", V, KIDS(), "tag", "stream_group_tags", nullptr},
    {SECTION_ID_STREAM_GROUPS, "stream_groups", A, KIDS(SECTION_ID_STREAM_GROUP), nullptr, nullptr, nullptr},
    {SECTION_ID_ROOT, "root", W,
     KIDS(SECTION_ID_CHAPTERS, SECTION_ID_FORMAT, SECTION_ID_FRAMES, SECTION_ID_PROGRAMS, SECTION_ID_STREAM_GROUPS,
          SECTION_ID_STREAMS, SECTION_ID_PACKETS, SECTION_ID_ERROR, SECTION_ID_PROGRAM_VERSION,
          SECTION_ID_LIBRARY_VERSIONS, SECTION_ID_PIXEL_FORMATS),
     nullptr, nullptr, nullptr},
    {SECTION_ID_STREAM, "stream", 0, KIDS(SECTION_ID_STREAM_DISPOSITION, SECTION_ID_STREAM_TAGS,
                                           SECTION_ID_STREAM_SIDE_DATA_LIST),
     nullptr, nullptr, nullptr},
    {SECTION_ID_STREAM_DISPOSITION, "disposition", 0, KIDS(), nullptr, "stream_disposition", nullptr},
    {SECTION_ID_STREAMS, "streams", A, KIDS(SECTION_ID_STREAM), nullptr, nullptr, nullptr},
    {SECTION_ID_STREAM_TAGS, "tags", V, KIDS(), "tag", "stream_tags", nullptr},
    {SECTION_ID_STREAM_SIDE_DATA_LIST, "side_data_list", A, KIDS(SECTION_ID_STREAM_SIDE_DATA), "side_data",
     "stream_side_data_list", nullptr},
    {SECTION_ID_STREAM_SIDE_DATA, "side_data", V | T, KIDS(), "side_datum", "stream_side_data",
     packet_side_data_type_name},
    {SECTION_ID_SUBTITLE, "subtitle", 0, KIDS(), nullptr, nullptr, nullptr},
};

#undef KIDS

// Every row sits at its own id; checked once at start-up of any test or run
// that touches the table through these functions.
static bool table_rows_in_order() {
    // The id column repeats the row's position. A row added or moved without the same change in
    // the enum makes the two differ, and lookups by id would then read the wrong section.
    for (int i = 0; i < SECTION_ID_COUNT; i++)
        if (output_sections[i].id != i)
            return false;
    return true;
}

// Static storage starts zeroed, which is the valid empty state: no dictionary, no show-all mark,
// so no key is selected until an option marks a section.
SectionSelectionSet section_selection;

// The result points into the constant table and must not be freed.
const char* section_unique_name(const OutputSection& section) {
    return section.unique_name ? section.unique_name : section.name;
}

// The two modes differ in reach: show_all spreads down the tree, while a key list touches this
// section alone, because its keys mean nothing to the child sections.
void mark_section(SectionSelectionSet& set, int section_id, int show_all, const AVDictionary* keys) {
    // The id indexes both the selection and the section table, so a bad one would read and write
    // outside them.
    ZV_ASSERT(section_id >= 0 && section_id < SECTION_ID_COUNT);
    SectionSelection& sel = set.sections[section_id];
    // selected_keys is left as it was. It has no effect while show_all_keys is set, but counts
    // again if a later key list clears the flag.
    if (show_all) {
        sel.show_all_keys = 1;
        // Each child repeats this for its own children. Marking "format", for example, also marks
        // its "format_tags" child, so the tags are printed without being named.
        for (const int* child = output_sections[section_id].children; *child != -1; child++)
            mark_section(set, *child, show_all, keys);
        return;
    }
    // A key list narrows the section even if it was fully shown before. For "format:format=size"
    // the first entry shows everything and the second leaves only size in the format section,
    // while format_tags keeps its mark from the first.
    sel.show_all_keys = 0;
    const AVDictionaryEntry* e = nullptr;
    // Keys are merged, not replaced, so "format=size:format=duration" selects both. av_dict_set
    // duplicates the key, which lets the caller free its own dictionary afterwards. A null or
    // empty keys adds nothing.
    while ((e = av_dict_iterate(keys, e)))
        av_dict_set(&sel.selected_keys, e->key, "", 0);
}

// Lets a caller learn whether a section needs visiting at all. A parent without marks still counts
// when something below it is marked: with only "stream_tags" selected, "streams" and "stream" both
// give true.
bool subtree_requested(const SectionSelectionSet& set, int section_id) {
    const SectionSelection& sel = set.sections[section_id];
    // Tested before the children, so the walk ends at the first mark found. av_dict_count gives 0
    // for a null dictionary.
    if (sel.show_all_keys || av_dict_count(sel.selected_keys) > 0)
        return true;
    for (const int* child = output_sections[section_id].children; *child != -1; child++)
        if (subtree_requested(set, *child))
            return true;
    return false;
}

bool key_selected(const SectionSelectionSet& set, int section_id, const char* key) {
    const SectionSelection& sel = set.sections[section_id];
    // A show-all mark wins without a lookup. Without AV_DICT_MATCH_CASE the dictionary search
    // would ignore case. A null dictionary holds no match, so an unmarked section selects nothing.
    return sel.show_all_keys || av_dict_get(sel.selected_keys, key, nullptr, AV_DICT_MATCH_CASE);
}

// Returns the set to its zeroed starting state, so it can be filled again or freed a second time.
void free_section_selection(SectionSelectionSet& set) {
    for (SectionSelection& sel : set.sections) {
        // av_dict_free also sets the pointer to null, so no freed dictionary stays reachable.
        av_dict_free(&sel.selected_keys);
        sel.show_all_keys = 0;
    }
}

// Marks every section whose name or unique name is name; returns the count.
static int match_section(SectionSelectionSet& set, const char* name, int show_all, const AVDictionary* keys) {
    // Has to hold before marking: the loop passes section.id on to mark_section, which uses it as
    // a row index.
    ZV_ASSERT(table_rows_in_order());
    int matches = 0;
    for (const OutputSection& section : output_sections) {
        // One name can hit several rows. "streams" matches three: the top-level list and those of
        // programs and stream groups, whose unique names are "program_streams" and
        // "stream_group_streams". The latter two names match one row each.
        if (strcmp(section.name, name) != 0 && !(section.unique_name && !strcmp(section.unique_name, name)))
            continue;
        matches++;
        av_log(nullptr, AV_LOG_DEBUG, "'%s' matches section with unique name '%s'\n", name,
               section_unique_name(section));
        // Each match gets its own copy of the keys, so the sections stay independent when a later
        // entry adds to one of them.
        mark_section(set, section.id, show_all, keys);
    }
    return matches;
}

// Reads the keys after "name=" up to the end or a ':' into keys.
static int read_section_keys(const char** p, const char* section_name, AVDictionary** keys) {
    // A ':' is left in place for the caller, which steps over it to reach the next section. An
    // empty list, as in "format=", adds no key and succeeds.
    while (**p && **p != ':') {
        // av_get_token honours quotes and backslash escapes, so a key may contain ',' or ':' if
        // quoted or escaped. It moves *p to the delimiter and returns an allocated string.
        char* key = av_get_token(p, ",:");
        if (!key)
            return AVERROR(ENOMEM);
        av_log(nullptr, AV_LOG_VERBOSE, "Adding '%s' to the entries to show in section '%s'\n", key, section_name);
        // The dictionary takes over the key string, and frees it itself if the call fails, so it
        // must not be freed here on either path.
        int ret = av_dict_set(keys, key, "", AV_DICT_DONT_STRDUP_KEY);
        if (ret < 0)
            return ret;
        // Only the comma is stepped over; without this the next token would be empty and the loop
        // would never move on.
        if (**p == ',')
            (*p)++;
    }
    return 0;
}

// The grammar is section[=key,key...] entries joined by ':'. For
// "format=duration,size:stream_tags" the first pass marks duration and size in the format section;
// the second finds no '=' and marks stream_tags as fully shown. The return value there is 1, for
// the single row matched last.
int parse_show_entries(SectionSelectionSet& set, const char* opt, const char* arg) {
    const char* p = arg;
    int ret = 0;
    while (*p) {
        CharPtr section_name(av_get_token(&p, "=:"));
        if (!section_name) {
            av_log(nullptr, AV_LOG_ERROR, "Missing section name for option '%s'\n", opt);
            return AVERROR(EINVAL);
        }
        Dict keys;
        // A name with no '=' after it asks for the whole section, subtree included.
        int show_all = 1;
        if (*p == '=') {
            p++;
            show_all = 0;
            // p moves on past the keys, to a ':' or the end of the argument.
            int r = read_section_keys(&p, section_name.get(), keys.addr());
            if (r < 0)
                return r;
        }
        ret = match_section(set, section_name.get(), show_all, keys.get());
        // A misspelt section name is an error rather than a silent no-op, since the user would
        // otherwise get output with the section missing and no hint why.
        if (ret == 0) {
            av_log(nullptr, AV_LOG_ERROR, "No match for section '%s'\n", section_name.get());
            return AVERROR(EINVAL);
        }
        // p stands on the ':' between two entries here; a nonzero character is stepped over and
        // the end of the string stops the loop.
        if (*p)
            p++;
    }
    return ret;
}

// Prints one section and then its descendants, depth first, in the order of the child lists.
static void print_section_row(FILE* out, int id, int depth) {
    const OutputSection& section = output_sections[id];
    fprintf(out, "%c%c%c%c", section.flags & SECTION_WRAPPER ? 'W' : '.', section.flags & SECTION_ARRAY ? 'A' : '.',
            section.flags & SECTION_VARIABLE_FIELDS ? 'V' : '.', section.flags & SECTION_TYPED ? 'T' : '.');
    // The width sets the indent: depth 1 pads to 4 columns, depth 2 to 8. At depth 0 "%*c" still
    // prints its one space, so the root line reads "W...", three spaces, "root".
    fprintf(out, "%*c  %s", depth * 4, ' ', section.name);
    if (section.unique_name)
        fprintf(out, "/%s", section.unique_name);
    fprintf(out, "\n");
    for (const int* child = section.children; *child != -1; child++)
        print_section_row(out, *child, depth + 1);
}

// The legend explains the four flag columns in the order in which print_section_row prints them,
// so the two must change together.
void print_section_listing(FILE* out) {
    fputs("Sections:\n"
          "W... = Section is a wrapper (contains other sections, no local entries)\n"
          ".A.. = Section contains an array of elements of the same type\n"
          "..V. = Section may contain a variable number of fields with variable keys\n"
          "...T = Section contain a unique type\n"
          "FLAGS NAME/UNIQUE_NAME\n"
          "----\n",
          out);
    // Only sections reachable from the root appear; packets_and_frames is in no child list.
    print_section_row(out, SECTION_ID_ROOT, 0);
}

// Repeated options add up, because each one is applied to the same process-wide selection.
int opt_show_entries(void*, const char* opt, const char* arg) { return parse_show_entries(section_selection, opt, arg); }

int opt_sections(void*, const char*, const char*) {
    // The listing is the whole job of this option; AVERROR_EXIT is libavutil's code for an
    // immediate exit request, not a failure.
    print_section_listing(stdout);
    return AVERROR_EXIT;
}

}  // namespace zv
