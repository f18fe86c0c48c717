// The data of the bash completion script: option names of both tables, the
// options that take a value, and the value sets the libraries and the
// prober know (formats, codecs by media type, log levels, writers and
// sections).
#include <set>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "docgen.h"
#include "zvtools/vesklar/vesklar_opt.h"
#include "zvtools/vesklar/writers/vesklar_sections.h"
#include "zvtools/vesklar/writers/vesklar_writer.h"
#include "zvtools/zorvan/opt/zorvan_opt.h"

namespace zvdoc {

namespace {

using Names = std::set<std::string>;

bool takes_value(const zv::OptionDefinition& row) {
    if (row.type == zv::OPT_TYPE_FUNC)
        return row.flags & zv::OPT_FUNC_TAKES_ARG;
    return row.type != zv::OPT_TYPE_BOOL;
}

// Demuxer names may list several names separated by commas.
void add_split(Names& names, const char* list) {
    std::string item;
    for (const char* p = list;; p++) {
        if (!*p || *p == ',') {
            if (!item.empty())
                names.insert(item);
            item.clear();
            if (!*p)
                return;
        } else {
            item += *p;
        }
    }
}

Names muxer_names() {
    Names n;
    void* it = nullptr;
    while (const AVOutputFormat* f = av_muxer_iterate(&it))
        add_split(n, f->name);
    return n;
}

Names demuxer_names() {
    Names n;
    void* it = nullptr;
    while (const AVInputFormat* f = av_demuxer_iterate(&it))
        add_split(n, f->name);
    return n;
}

// Encoders and decoders of one media type (the libraries' implementation
// names, such as libx264, and the codec names, such as h264).
Names codec_names(AVMediaType type) {
    Names n;
    void* it = nullptr;
    while (const AVCodec* c = av_codec_iterate(&it)) {
        if (c->type != type)
            continue;
        n.insert(c->name);
        if (const AVCodecDescriptor* d = avcodec_descriptor_get(c->id))
            n.insert(d->name);
    }
    return n;
}

std::string assign(const std::string& var, const Names& names, const std::string& prefix = "") {
    std::string out = var + "='";
    bool first = true;
    for (const std::string& name : names) {
        // Shell-safe values only; names with quotes or blanks are not
        // completable words anyway.
        if (name.find_first_of("' \t\n\\") != std::string::npos)
            continue;
        out += (first ? "" : " ") + prefix + name;
        first = false;
    }
    return out + "'\n";
}

void table_vars(const std::string& prog, const zv::OptionDefinition* table, std::string& out) {
    Names all, with_value;
    for (const zv::OptionDefinition* row = table; row->name; row++) {
        all.insert(row->name);
        if (takes_value(*row))
            with_value.insert(row->name);
    }
    out += assign("_zv_" + prog + "_options", all, "-");
    out += assign("_zv_" + prog + "_value_options", with_value);
}

}  // namespace

std::string completion_data() {
    std::string out;
    table_vars("zorvan", zv::zorvan_options, out);
    table_vars("vesklar", zv::prober_option_table, out);
    out += assign("_zv_muxers", muxer_names());
    out += assign("_zv_demuxers", demuxer_names());
    out += assign("_zv_codecs_v", codec_names(AVMEDIA_TYPE_VIDEO));
    out += assign("_zv_codecs_a", codec_names(AVMEDIA_TYPE_AUDIO));
    out += assign("_zv_codecs_s", codec_names(AVMEDIA_TYPE_SUBTITLE));
    out += assign("_zv_codecs_d", codec_names(AVMEDIA_TYPE_DATA));
    out += assign("_zv_loglevels",
                  {"quiet", "panic", "fatal", "error", "warning", "info", "verbose", "debug", "trace"});
    Names writers;
    zv::register_all_writers();
    for (int i = 0; const zv::WriterDefinition* def = zv::registered_writer(i); i++)
        writers.insert(def->name);
    out += assign("_zv_writers", writers);
    Names sections;
    for (const zv::OutputSection& s : zv::output_sections) {
        sections.insert(s.name);
        if (s.unique_name)
            sections.insert(s.unique_name);
    }
    out += assign("_zv_sections", sections);
    return out;
}

}  // namespace zvdoc
