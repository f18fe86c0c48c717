// Keys of the prober's sections with fixed keys, for the output schemas.
#pragma once

namespace zvdoc {

// How a key's value is written. json writes KEY_INT as a number and every
// other kind as a string; xml writes all as attribute text.
enum SchemaKeyKind {
    KEY_INT,       // an integer
    KEY_INT_TEXT,  // an integer printed as text (values with units, counters)
    KEY_SECONDS,   // a time in seconds with six decimals
    KEY_RATIO,     // "num:den" or "num/den"
    KEY_HEX,       // "0x" and lowercase hex digits
    KEY_TEXT,      // any text
};

struct SchemaKey {
    const char* name;
    SchemaKeyKind kind;
};

struct SchemaKeyList {
    const SchemaKey* keys;
    int count;
};

// The keys of a section (by SectionId); empty for arrays, wrappers and
// variable-field sections.
SchemaKeyList section_keys(int section_id);

}  // namespace zvdoc
