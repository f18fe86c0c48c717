// The XML Schema and the JSON Schema of the prober's xml and json output,
// built from the section tree: arrays hold any sequence of their element
// sections, sections with fixed keys take them as attributes (xml) or
// members (json), variable-field sections hold entries with any key.
#include <set>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include "docgen.h"
#include "docgen_schema.h"
#include "zvtools/vesklar/writers/vesklar_sections.h"

namespace zvdoc {

namespace {

using zv::OutputSection;
using zv::output_sections;

// The namespace the xml writer names in fully qualified output (the
// schema tests fail when the two differ: the root element would not be
// the schema's).
constexpr const char* kNamespace = "https://zvtools.example.org/schema/vesklar";

struct Key {
    std::string name;
    SchemaKeyKind kind;
};

void add_export_options(const AVClass* cls, std::set<std::string>& names) {
    if (!cls || !cls->option)
        return;
    for (const AVOption* o = cls->option; o->name; o++)
        if (o->flags & AV_OPT_FLAG_EXPORT)
            names.insert(o->name);
}

// The exported options of every decoder and demuxer: the stream's private
// data keys, printed as text when private data is shown.
std::set<std::string> private_stream_keys() {
    std::set<std::string> names;
    void* it = nullptr;
    while (const AVCodec* c = av_codec_iterate(&it))
        if (av_codec_is_decoder(c))
            add_export_options(c->priv_class, names);
    it = nullptr;
    while (const AVInputFormat* f = av_demuxer_iterate(&it))
        add_export_options(f->priv_class, names);
    return names;
}

bool is_stream_section(int id) {
    return id == zv::SECTION_ID_STREAM || id == zv::SECTION_ID_PROGRAM_STREAM ||
           id == zv::SECTION_ID_STREAM_GROUP_STREAM;
}

bool is_disposition_section(int id) {
    return id == zv::SECTION_ID_STREAM_DISPOSITION || id == zv::SECTION_ID_PROGRAM_STREAM_DISPOSITION ||
           id == zv::SECTION_ID_STREAM_GROUP_STREAM_DISPOSITION || id == zv::SECTION_ID_STREAM_GROUP_DISPOSITION;
}

std::vector<Key> keys_of(int id) {
    std::vector<Key> keys;
    std::set<std::string> seen;
    const SchemaKeyList list = section_keys(id);
    for (int i = 0; i < list.count; i++) {
        keys.push_back({list.keys[i].name, list.keys[i].kind});
        seen.insert(list.keys[i].name);
    }
    if (is_disposition_section(id)) {
        for (int bit = 0; bit < 32; bit++)
            if (const char* name = av_disposition_to_string(static_cast<int>(1u << bit)))
                keys.push_back({name, KEY_INT});
    }
    if (is_stream_section(id)) {
        for (const std::string& name : private_stream_keys())
            if (!seen.count(name))
                keys.push_back({name, KEY_TEXT});
    }
    return keys;
}

// Element sections of an array. Frames and subtitles share the frames
// list, and the combined list holds all three kinds.
std::vector<int> children_of(int id) {
    if (id == zv::SECTION_ID_PACKETS_AND_FRAMES)
        return {zv::SECTION_ID_PACKET, zv::SECTION_ID_FRAME, zv::SECTION_ID_SUBTITLE};
    std::vector<int> out;
    for (const int* c = output_sections[id].children; *c >= 0; c++)
        out.push_back(*c);
    if (id == zv::SECTION_ID_ROOT)
        out.push_back(zv::SECTION_ID_PACKETS_AND_FRAMES);
    // Streams listed in programs and stream groups print their coded side
    // data in the same list as top-level streams, which the tree does not
    // show as their child.
    if (id == zv::SECTION_ID_PROGRAM_STREAM || id == zv::SECTION_ID_STREAM_GROUP_STREAM)
        out.push_back(zv::SECTION_ID_STREAM_SIDE_DATA_LIST);
    return out;
}

std::string type_name(int id) { return std::string(zv::section_unique_name(output_sections[id])) + "Type"; }

// ------------------------------------------------------------------ xsd

const char* xsd_type(SchemaKeyKind kind) {
    switch (kind) {
    case KEY_INT:
    case KEY_INT_TEXT: return "xsd:long";
    case KEY_SECONDS: return "xsd:double";
    case KEY_RATIO: return "vesklar:ratioType";
    case KEY_HEX: return "vesklar:hexType";
    case KEY_TEXT: break;
    }
    return "xsd:string";
}

std::string xsd_child(int child, const char* min = "0", const char* max = nullptr) {
    std::string out = "        <xsd:element name=\"" + std::string(output_sections[child].name) + "\" type=\"vesklar:" +
                      type_name(child) + "\" minOccurs=\"" + min + "\"";
    if (max)
        out += std::string(" maxOccurs=\"") + max + "\"";
    return out + "/>\n";
}

std::string xsd_section(int id) {
    const OutputSection& s = output_sections[id];
    std::string out = "    <xsd:complexType name=\"" + type_name(id) + "\">\n";
    const std::vector<int> children = children_of(id);
    if (s.flags & (zv::SECTION_ARRAY | zv::SECTION_VARIABLE_FIELDS)) {
        // Elements (and entries) in any number and order.
        out += "      <xsd:choice minOccurs=\"0\" maxOccurs=\"unbounded\">\n";
        if (s.flags & zv::SECTION_VARIABLE_FIELDS)
            out += "        <xsd:element name=\"" + std::string(s.member_name) + "\" type=\"vesklar:entryType\"/>\n";
        for (int c : children)
            out += xsd_child(c, "1");
        out += "      </xsd:choice>\n";
        if (s.flags & zv::SECTION_TYPED)
            out += "      <xsd:attribute name=\"type\" type=\"xsd:string\"/>\n";
    } else {
        // Each nested section at most once, in the order the prober
        // prints them (which is not always the tree's order).
        if (!children.empty()) {
            out += "      <xsd:all>\n";
            for (int c : children)
                out += "  " + xsd_child(c);
            out += "      </xsd:all>\n";
        }
        for (const Key& k : keys_of(id))
            out += "      <xsd:attribute name=\"" + k.name + "\" type=\"" + xsd_type(k.kind) + "\"/>\n";
    }
    return out + "    </xsd:complexType>\n\n";
}

// ----------------------------------------------------------------- json

std::string json_key_schema(SchemaKeyKind kind) {
    switch (kind) {
    case KEY_INT: return "{\"type\": \"integer\"}";
    case KEY_INT_TEXT: return "{\"$ref\": \"#/definitions/intText\"}";
    case KEY_SECONDS: return "{\"$ref\": \"#/definitions/seconds\"}";
    case KEY_RATIO: return "{\"$ref\": \"#/definitions/ratio\"}";
    case KEY_HEX: return "{\"$ref\": \"#/definitions/hex\"}";
    case KEY_TEXT: break;
    }
    return "{\"type\": \"string\"}";
}

std::string json_ref(int id) { return "{\"$ref\": \"#/definitions/" + type_name(id) + "\"}"; }

// A nested section as a member of its parent object: arrays as lists of
// their elements, other sections as objects.
std::string json_member(int child) {
    return "\"" + std::string(output_sections[child].name) + "\": " + json_ref(child);
}

std::string join(const std::vector<std::string>& items, const std::string& sep) {
    std::string out;
    for (size_t i = 0; i < items.size(); i++)
        out += (i ? sep : "") + items[i];
    return out;
}

std::string json_section(int id) {
    const OutputSection& s = output_sections[id];
    const std::vector<int> children = children_of(id);
    const std::string pad = "\n                ";
    std::string body;
    if (s.flags & zv::SECTION_ARRAY) {
        std::vector<std::string> items;
        for (int c : children)
            items.push_back(json_ref(c));
        body = "\"type\": \"array\", \"items\": {\"anyOf\": [" + join(items, ", ") + "]}";
    } else {
        std::vector<std::string> props;
        for (const Key& k : keys_of(id))
            props.push_back("\"" + k.name + "\": " + json_key_schema(k.kind));
        // Elements of the combined packets and frames list name their kind.
        if (id == zv::SECTION_ID_PACKET || id == zv::SECTION_ID_FRAME || id == zv::SECTION_ID_SUBTITLE)
            props.push_back("\"type\": {\"const\": \"" + std::string(s.name) + "\"}");
        for (int c : children)
            props.push_back(json_member(c));
        const std::string extra = (s.flags & zv::SECTION_VARIABLE_FIELDS)
                                      ? "{\"type\": [\"string\", \"integer\"]}"
                                      : std::string("false");
        body = "\"type\": \"object\"," + pad + "\"properties\": {" + pad + "    " + join(props, "," + pad + "    ") +
               pad + "}," + pad + "\"additionalProperties\": " + extra;
        if (props.empty())
            body = "\"type\": \"object\", \"additionalProperties\": " + extra;
    }
    return "        \"" + type_name(id) + "\": {" + pad + body + "\n        }";
}

}  // namespace

std::string xml_schema() {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!-- Schema of the xml output of vesklar (-of xml=fully_qualified=1, or xsd_strict=1 with -noprivate).\n"
        "     Generated from the prober's section tree; do not edit. -->\n"
        "<xsd:schema xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"\n"
        "    xmlns:vesklar=\"" + std::string(kNamespace) + "\"\n"
        "    targetNamespace=\"" + kNamespace + "\">\n\n"
        "    <xsd:element name=\"vesklar\" type=\"vesklar:rootType\"/>\n\n"
        "    <xsd:simpleType name=\"ratioType\">\n"
        "      <xsd:restriction base=\"xsd:string\"><xsd:pattern value=\"-?[0-9]+[:/]-?[0-9]+\"/></xsd:restriction>\n"
        "    </xsd:simpleType>\n\n"
        "    <xsd:simpleType name=\"hexType\">\n"
        "      <xsd:restriction base=\"xsd:string\"><xsd:pattern value=\"0x[0-9a-f]+\"/></xsd:restriction>\n"
        "    </xsd:simpleType>\n\n"
        "    <xsd:complexType name=\"entryType\">\n"
        "      <xsd:attribute name=\"key\" type=\"xsd:string\" use=\"required\"/>\n"
        "      <xsd:attribute name=\"value\" type=\"xsd:string\" use=\"required\"/>\n"
        "    </xsd:complexType>\n\n";
    for (int id = 0; id < zv::SECTION_ID_COUNT; id++)
        out += xsd_section(id);
    return out + "</xsd:schema>\n";
}

std::string json_schema() {
    std::vector<std::string> defs = {
        "        \"intText\": {\"type\": \"string\", \"pattern\": \"^-?[0-9]+$\"}",
        "        \"seconds\": {\"type\": \"string\", \"pattern\": \"^-?[0-9]+\\\\.[0-9]+$\"}",
        "        \"ratio\": {\"type\": \"string\", \"pattern\": \"^-?[0-9]+[:/]-?[0-9]+$\"}",
        "        \"hex\": {\"type\": \"string\", \"pattern\": \"^0x[0-9a-f]+$\"}",
    };
    for (int id = 0; id < zv::SECTION_ID_COUNT; id++)
        defs.push_back(json_section(id));
    return "{\n"
           "    \"$schema\": \"http://json-schema.org/draft-07/schema#\",\n"
           "    \"$id\": \"" + std::string(kNamespace) + ".schema.json\",\n"
           "    \"title\": \"vesklar json output\",\n"
           "    \"description\": \"Generated from the prober's section tree; do not edit.\",\n"
           "    \"$ref\": \"#/definitions/rootType\",\n"
           "    \"definitions\": {\n" + join(defs, ",\n") + "\n    }\n}\n";
}

}  // namespace zvdoc
