// The prober's fixed tree of named output sections, the user's key
// selection held beside it, the -show_entries grammar and the -sections
// listing.
//
// The tree is constant data indexed by SectionId. The selection (which keys
// of which sections are printed) is a separate table, written only while
// options are parsed and read-only afterwards. Everything here runs on the
// main thread.
#pragma once

#include <cstdio>

#include "zvtools/base/zv_common.h"

namespace zv {

// Section ids: the row index of a section in output_sections. Names follow
// the section's unique name where it has one.
enum SectionId {
    SECTION_ID_CHAPTER = 0,
    SECTION_ID_CHAPTER_TAGS,
    SECTION_ID_CHAPTERS,
    SECTION_ID_ERROR,
    SECTION_ID_FORMAT,
    SECTION_ID_FORMAT_TAGS,
    SECTION_ID_FRAME,
    SECTION_ID_FRAMES,
    SECTION_ID_FRAME_TAGS,
    SECTION_ID_FRAME_SIDE_DATA_LIST,
    SECTION_ID_FRAME_SIDE_DATA,                  // 10
    SECTION_ID_FRAME_SIDE_DATA_TIMECODE_LIST,
    SECTION_ID_FRAME_SIDE_DATA_TIMECODE,
    SECTION_ID_FRAME_SIDE_DATA_COMPONENT_LIST,
    SECTION_ID_FRAME_SIDE_DATA_COMPONENT,
    SECTION_ID_FRAME_SIDE_DATA_PIECE_LIST,
    SECTION_ID_FRAME_SIDE_DATA_PIECE,
    SECTION_ID_FRAME_LOG,
    SECTION_ID_FRAME_LOGS,
    SECTION_ID_LIBRARY_VERSION,
    SECTION_ID_LIBRARY_VERSIONS,                 // 20
    SECTION_ID_PACKET,
    SECTION_ID_PACKET_TAGS,
    SECTION_ID_PACKETS,
    SECTION_ID_PACKETS_AND_FRAMES,
    SECTION_ID_PACKET_SIDE_DATA_LIST,
    SECTION_ID_PACKET_SIDE_DATA,
    SECTION_ID_PIXEL_FORMAT,
    SECTION_ID_PIXEL_FORMAT_FLAGS,
    SECTION_ID_PIXEL_FORMAT_COMPONENT,
    SECTION_ID_PIXEL_FORMAT_COMPONENTS,          // 30
    SECTION_ID_PIXEL_FORMATS,
    SECTION_ID_PROGRAM_STREAM_DISPOSITION,
    SECTION_ID_PROGRAM_STREAM_TAGS,
    SECTION_ID_PROGRAM,
    SECTION_ID_PROGRAM_STREAMS,
    SECTION_ID_PROGRAM_STREAM,
    SECTION_ID_PROGRAM_TAGS,
    SECTION_ID_PROGRAM_VERSION,
    SECTION_ID_PROGRAMS,
    SECTION_ID_STREAM_GROUP_STREAM_DISPOSITION,  // 40
    SECTION_ID_STREAM_GROUP_STREAM_TAGS,
    SECTION_ID_STREAM_GROUP,
    SECTION_ID_STREAM_GROUP_COMPONENTS,
    SECTION_ID_STREAM_GROUP_COMPONENT,
    SECTION_ID_STREAM_GROUP_SUBCOMPONENTS,
    SECTION_ID_STREAM_GROUP_SUBCOMPONENT,
    SECTION_ID_STREAM_GROUP_PIECES,
    SECTION_ID_STREAM_GROUP_PIECE,
    SECTION_ID_STREAM_GROUP_SUBPIECES,
    SECTION_ID_STREAM_GROUP_SUBPIECE,            // 50
    SECTION_ID_STREAM_GROUP_BLOCKS,
    SECTION_ID_STREAM_GROUP_BLOCK,
    SECTION_ID_STREAM_GROUP_STREAMS,
    SECTION_ID_STREAM_GROUP_STREAM,
    SECTION_ID_STREAM_GROUP_DISPOSITION,
    SECTION_ID_STREAM_GROUP_TAGS,
    SECTION_ID_STREAM_GROUPS,
    SECTION_ID_ROOT,
    SECTION_ID_STREAM,
    SECTION_ID_STREAM_DISPOSITION,               // 60
    SECTION_ID_STREAMS,
    SECTION_ID_STREAM_TAGS,
    SECTION_ID_STREAM_SIDE_DATA_LIST,
    SECTION_ID_STREAM_SIDE_DATA,
    SECTION_ID_SUBTITLE,
    SECTION_ID_COUNT                             // 66
};

// Section flags.
inline constexpr int SECTION_WRAPPER = 1 << 0;          // W: holds sections, no keys of its own
inline constexpr int SECTION_ARRAY = 1 << 1;            // A: a sequence of elements of one type
inline constexpr int SECTION_VARIABLE_FIELDS = 1 << 2;  // V: keys not known in advance
inline constexpr int SECTION_TYPED = 1 << 3;            // T: elements carry a type name

inline constexpr int kMaxSectionChildren = 12;

// Gives the type name of one element of a typed section from the element
// data handed to Writer::begin_section (never null when called).
using SectionTypeNameFn = const char* (*)(const void* data);

// One row of the section tree. children ends at the first -1.
struct OutputSection {
    int id;
    const char* name;
    int flags;
    int children[kMaxSectionChildren + 1];
    const char* member_name;  // may be null
    const char* unique_name;  // may be null
    SectionTypeNameFn type_name_of;  // typed sections only, else null
};

extern const OutputSection output_sections[SECTION_ID_COUNT];

// unique_name when the section has one, else name.
const char* section_unique_name(const OutputSection& section);

// Element type names of typed sections (see the type_name_of column).
const char* frame_side_data_type_name(const void* data);   // AVFrameSideData*
const char* packet_side_data_type_name(const void* data);  // AVPacketSideData*
const char* stream_group_type_name(const void* data);      // AVStreamGroup*
const char* given_type_name(const void* data);             // the data is the text

// The user's choice for one section.
struct SectionSelection {
    AVDictionary* selected_keys;  // keys only, empty values; owned
    int show_all_keys;
};

// The choices for every section, indexed by SectionId.
struct SectionSelectionSet {
    SectionSelection sections[SECTION_ID_COUNT];
};

// The process-wide selection that the option handlers fill and the Writer
// reads by default.
extern SectionSelectionSet section_selection;

// With show_all: sets show_all_keys on the section and its whole subtree
// (keys ignored). Without: clears the section's show_all_keys and merges a
// copy of every key of keys into its selected_keys (no recursion).
void mark_section(SectionSelectionSet& set, int section_id, int show_all, const AVDictionary* keys);

// Marks a section and its subtree fully shown (the -show_format family).
inline void mark_section_shown(int section_id) { mark_section(section_selection, section_id, 1, nullptr); }

// True when the section or any section below it has show_all_keys or
// selected keys.
bool subtree_requested(const SectionSelectionSet& set, int section_id);
inline bool subtree_requested(int section_id) { return subtree_requested(section_selection, section_id); }

// True when the key is printed in the section (exact, case-sensitive).
bool key_selected(const SectionSelectionSet& set, int section_id, const char* key);

// Frees every selected_keys dictionary and clears all marks.
void free_section_selection(SectionSelectionSet& set);

// Applies one -show_entries argument to set. opt is the option name used in
// messages. Returns the number of sections matched by the last
// section entry (> 0) or AVERROR(EINVAL); entries before a failing one stay
// applied.
int parse_show_entries(SectionSelectionSet& set, const char* opt, const char* arg);

// Writes the -sections listing (legend and tree, packets_and_frames left
// out) to out.
void print_section_listing(FILE* out);

// Option handlers (OPT_TYPE_FUNC rows). opt_show_entries works on
// section_selection; opt_sections prints the listing to standard output and
// returns AVERROR_EXIT.
int opt_show_entries(void* ctx, const char* opt, const char* arg);
int opt_sections(void* ctx, const char* opt, const char* arg);

}  // namespace zv
