// The xml writer: plain sections as elements whose keys are attributes;
// arrays and variable-fields sections as elements holding one child element
// per key.
#include <cstddef>
#include <cstring>

#include "zvtools/vesklar/writers/vesklar_writer.h"
#include "zvtools/vesklar/writers/vesklar_writers.h"

namespace zv {

namespace {

// Writes nested elements whose attributes are the keys of a section. A plain section leaves its
// start tag open so that attributes can follow, and within_tag records this until a child section
// or the section's own end closes the tag; keys must therefore come before child sections.
// Sections with variable fields close their tag at once and write one child element per key. Text
// taken from keys or values of such fields, and other string values, passes through the xml escape
// on the way out.
constexpr const char* kSchemaNamespace = "https://zvtools.example.org/schema/vesklar";

struct XmlContext {
    const AVClass* av_class;
    int within_tag;  // a start tag is still open: attributes may follow
    // Raised by xml_begin_section for sections below the root and lowered again when they end. The
    // root does not count, so its children are indented by 4 spaces.
    int indent_level;
    // Puts the vesklar prefix and the schema attributes on the root element. Set by the option, or
    // by xml_init when xsd_strict is on.
    int fully_qualified;
    int xsd_strict;
};

#define OFFSET(x) offsetof(XmlContext, x)
const AVOption xml_options[] = {
    {"fully_qualified", "specify if the output should be fully qualified", OFFSET(fully_qualified),
     AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, 0, nullptr},
    {"q", "specify if the output should be fully qualified", OFFSET(fully_qualified), AV_OPT_TYPE_BOOL,
     {.i64 = 0}, 0, 1, 0, nullptr},
    {"xsd_strict", "ensure that the output is XSD compliant", OFFSET(xsd_strict), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0,
     1, 0, nullptr},
    {"x", "ensure that the output is XSD compliant", OFFSET(xsd_strict), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, 0,
     nullptr},
    {nullptr, nullptr, 0, AV_OPT_TYPE_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFFSET

constexpr AVClass xml_class = make_writer_class("xml", xml_options);

XmlContext* xml_ctx(Writer* w) { return static_cast<XmlContext*>(w->private_state); }

void xml_indent(Writer* w) { w->put_indent(xml_ctx(w)->indent_level * 4); }

// Characters that the attribute escape replaces with entities.
constexpr char kXmlSpecials[] = "&<>\"";

// An attribute value: most have nothing to escape and go out as they are.
void xml_put_escaped(Writer* w, const char* text) {
    // strcspn returns the full length when nothing matches, so a terminator at that index means
    // the text can go out unchanged.
    const size_t plain = strcspn(text, kXmlSpecials);
    if (!text[plain]) {
        w->put_data(text, plain);
        return;
    }
    BPrint buf;
    xml_escape_str(buf.get(), text);
    w->put_text(*buf.get());
}

int xml_init(Writer* w) {
    XmlContext* ctx = xml_ctx(w);
    if (ctx->xsd_strict) {
        // Strict mode overrides the user's choice, as the schema is named just on the qualified
        // root element.
        ctx->fully_qualified = 1;
        const struct {
            int on;
            const char* name;
        } noncompliant[] = {
            {writer_settings.show_private_data, "private"},
            {writer_settings.show_value_unit, "unit"},
            {writer_settings.use_value_prefix, "prefix"},
        };
        // Stops at the first setting that is on and returns AVERROR(EINVAL), so the message names
        // one option even if several are set.
        for (const auto& opt : noncompliant) {
            if (!opt.on)
                continue;
            av_log(w, AV_LOG_ERROR,
                   "XSD-compliant output selected but option '%s' was selected, XML output may be non-compliant.\n"
                   "You need to disable such option with '-no%s'\n",
                   opt.name, opt.name);
            return AVERROR(EINVAL);
        }
    }
    // Control characters that XML forbids count as invalid sequences in
    // validated strings, so tags cannot make the document ill-formed.
    w->utf8_decode_flags |= AV_UTF8_FLAG_EXCLUDE_XML_INVALID_CONTROL_CODES;
    return 0;
}

void xml_begin_section(Writer* w, const void* data) {
    XmlContext* ctx = xml_ctx(w);
    const OutputSection* section = w->section();
    const OutputSection* parent = w->parent_section();
    // The root writes the declaration and its own tag in full and returns early, leaving
    // indent_level and within_tag alone. This also means that parent is not read for a section
    // without one.
    if (w->level == 0) {
        w->put_text("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
        if (ctx->fully_qualified)
            w->put_formatted("<vesklar:vesklar xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                             "xmlns:vesklar=\"%s\" xsi:schemaLocation=\"%s vesklar.xsd\">\n",
                             kSchemaNamespace, kSchemaNamespace);
        else
            w->put_text("<vesklar>\n");
        return;
    }
    // The parent's start tag is still open. It has to be closed before a child begins, or the
    // child's tag would land among the attributes.
    if (ctx->within_tag) {
        ctx->within_tag = 0;
        w->put_text(">\n");
    }
    // A blank line separates the later children of a wrapper from those before them.
    if ((parent->flags & SECTION_WRAPPER) && w->item_count[w->level - 1])
        w->put_char('\n');
    ctx->indent_level++;
    xml_indent(w);
    w->put_char('<');
    w->put_text(section->name);
    // These elements hold children rather than attributes, so their start tag is finished at once
    // and within_tag stays 0.
    if (section->flags & (SECTION_ARRAY | SECTION_VARIABLE_FIELDS)) {
        // An element opened without data has no type name: no attribute.
        if ((section->flags & SECTION_TYPED) && data && section->type_name_of) {
            w->put_data(" type=\"", 7);
            xml_put_escaped(w, section->type_name_of(data));
            w->put_char('"');
        }
        w->put_data(">\n", 2);
    } else {
        // This space already parts the element name from the first attribute; xml_write_value adds
        // one just for later attributes.
        w->put_char(' ');
        ctx->within_tag = 1;
    }
}

void xml_end_section(Writer* w) {
    XmlContext* ctx = xml_ctx(w);
    if (w->level == 0) {
        // Must follow the same fully_qualified choice as the opening tag, or the two names would
        // not match.
        w->put_formatted("</%svesklar>\n", ctx->fully_qualified ? "vesklar:" : "");
    } else if (ctx->within_tag) {
        ctx->within_tag = 0;
        w->put_text("/>\n");
        ctx->indent_level--;
    } else {
        // Indents before lowering the level, so the closing tag lines up with the opening one.
        xml_indent(w);
        w->put_data("</", 2);
        w->put_text(w->section()->name);
        w->put_data(">\n", 2);
        ctx->indent_level--;
    }
}

// Writes one key: what put_value writes is the attribute's text.
template <class PutValue>
void xml_write_value(Writer* w, const char* key, PutValue&& put_value) {
    XmlContext* ctx = xml_ctx(w);
    const OutputSection* section = w->section();
    // The key becomes data here, not an attribute name, so it may hold any text once escaped. With
    // member_name "tag", title=x gives <tag key="title" value="x"/>.
    if (section->flags & SECTION_VARIABLE_FIELDS) {
        // Raised for this one line, as the child element sits a level below its section.
        ctx->indent_level++;
        xml_indent(w);
        w->put_char('<');
        w->put_text(section->member_name);
        w->put_data(" key=\"", 6);
        xml_put_escaped(w, key);
        w->put_data("\" value=\"", 9);
        put_value();
        w->put_data("\"/>\n", 4);
        ctx->indent_level--;
        return;
    }
    if (w->item_count[w->level])
        w->put_char(' ');
    // Here the key is the attribute's name and goes out unescaped, so it must be a valid xml name.
    w->put_text(key);
    w->put_data("=\"", 2);
    put_value();
    w->put_char('"');
}

void xml_write_integer(Writer* w, const char* key, int64_t value) {
    // Digits and a minus sign need no escaping, so the number is written directly.
    xml_write_value(w, key, [w, value] { w->put_integer(value); });
}

void xml_write_string(Writer* w, const char* key, const char* value) {
    xml_write_value(w, key, [w, value] { xml_put_escaped(w, value); });
}

}  // namespace

// The double-quote flag adds " to the characters replaced, which an attribute value in double
// quotes needs. kXmlSpecials must list the same characters, or xml_put_escaped would skip this
// call for text that needs it.
const char* xml_escape_str(AVBPrint* dst, const char* src) {
    av_bprint_escape(dst, src, nullptr, AV_ESCAPE_MODE_XML, AV_ESCAPE_FLAG_XML_DOUBLE_QUOTES);
    return dst->str;
}

// xml_init does more than check options: it also changes the utf8_decode_flags of the Writer, so
// it is needed even when xsd_strict is off.
const WriterDefinition xml_writer = {
    &xml_class,
    sizeof(XmlContext),
    "xml",
    xml_init,
    nullptr,
    xml_begin_section,
    xml_end_section,
    xml_write_integer,
    xml_write_string,
    WRITER_PACKETS_AND_FRAMES_TOGETHER,
};

}  // namespace zv
