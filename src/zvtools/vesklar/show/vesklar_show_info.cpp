// Sections that describe the program rather than the input: program and
// library versions, pixel formats, the probing error; and the requested-
// content flags derived from the section selection.
#include <cstring>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "build_config.h"
#include "zvtools/cmdline/opt_common.h"
#include "zvtools/cmdline/optional_libs.h"
#include "zvtools/vesklar/show/vesklar_show.h"

namespace zv {

// Turns the section selection into one flag per kind of content, so that later code can test a
// plain bool instead of walking the selection again; print_pixel_format does so through ctx.want.
// A flag added to RequestedContent needs its own line here, or it keeps whatever value its
// declaration gives it.
RequestedContent compute_requested_content(const SectionSelectionSet& sel) {
    auto any = [&](std::initializer_list<int> ids) {
        // Stops at the first id whose subtree is requested, so the order of ids within a list does
        // not change the result.
        for (int id : ids)
            if (subtree_requested(sel, id))
                return true;
        return false;
    };
    RequestedContent r;
    r.chapters = any({SECTION_ID_CHAPTERS});
    r.error = any({SECTION_ID_ERROR});
    r.format = any({SECTION_ID_FORMAT});
    r.frames = any({SECTION_ID_FRAMES});
    r.library_versions = any({SECTION_ID_LIBRARY_VERSIONS});
    r.packets = any({SECTION_ID_PACKETS});
    r.pixel_formats = any({SECTION_ID_PIXEL_FORMATS});
    r.pixel_format_flags = any({SECTION_ID_PIXEL_FORMAT_FLAGS});
    r.pixel_format_components = any({SECTION_ID_PIXEL_FORMAT_COMPONENTS});
    r.program_version = any({SECTION_ID_PROGRAM_VERSION});
    r.programs = any({SECTION_ID_PROGRAMS});
    r.stream_group_disposition = any({SECTION_ID_STREAM_GROUP_DISPOSITION});
    r.stream_groups = any({SECTION_ID_STREAM_GROUPS});
    r.stream_group_components = any({SECTION_ID_STREAM_GROUP_COMPONENTS});
    r.streams = any({SECTION_ID_STREAMS});
    // Stream dispositions can appear under plain streams, under programs and under stream groups.
    // A request for one of the three places is enough to set the shared flag, so the flag alone
    // does not tell which place was asked for.
    r.stream_disposition = any({SECTION_ID_STREAM_DISPOSITION, SECTION_ID_PROGRAM_STREAM_DISPOSITION,
                                SECTION_ID_STREAM_GROUP_STREAM_DISPOSITION});
    r.chapter_tags = any({SECTION_ID_CHAPTER_TAGS});
    r.format_tags = any({SECTION_ID_FORMAT_TAGS});
    r.frame_tags = any({SECTION_ID_FRAME_TAGS});
    r.program_tags = any({SECTION_ID_PROGRAM_TAGS});
    r.stream_group_tags = any({SECTION_ID_STREAM_GROUP_TAGS});
    // Stream tags share one flag across the same three places as the dispositions above.
    r.stream_tags =
        any({SECTION_ID_STREAM_TAGS, SECTION_ID_PROGRAM_STREAM_TAGS, SECTION_ID_STREAM_GROUP_STREAM_TAGS});
    r.packet_tags = any({SECTION_ID_PACKET_TAGS});
    return r;
}

void print_program_version(Writer* w) {
    w->begin_section(nullptr, SECTION_ID_PROGRAM_VERSION);
    w->print_string("version", ZV_PROGRAM_VERSION, 0);
    // The first year comes from program_birth_year, but the last one is a literal in this call and
    // changes only by editing it.
    w->print_formatted_string("copyright", 0, "Copyright (c) %d-%d the zvtools developers", program_birth_year,
                              2025);
    w->print_string("compiler_ident", ZV_CC_IDENT, 0);
    w->print_string("configuration", build_configuration(), 0);
    w->end_section();
}

namespace {

// One row of the version report. The numbers and the ident are fixed at build time, while
// runtime_version asks the library that is actually loaded, so the two can differ within one
// printed entry.
struct LibraryVersion {
    const char* name;
    int major, minor, micro;  // what the program was built against
    // The version of the library loaded; false when it cannot be loaded.
    bool (*runtime_version)(unsigned* version);
    // Repeats major.minor.micro after a short prefix, as in 59, 39, 100 and "Lavu59.39.100", so
    // both must be changed together.
    const char* ident;
};

// The prober does not link the last three; asking for their version loads them.
template <class Library>
bool optional_version(const Library* lib, unsigned* version) {
    // A null library means it could not be loaded. *version is then left untouched, and the false
    // result tells the caller not to use it.
    if (!lib)
        return false;
    *version = lib->version();
    return true;
}

// Rows are printed in this order. Each lambda captures nothing and so converts to the plain
// function pointer of the row. In the first three the comma operator stores the version and then
// yields true, because those libraries are linked and cannot be absent; the others go through
// optional_version and may yield false.
constexpr LibraryVersion kLibraries[] = {
    {"libavutil", 59, 39, 100, [](unsigned* v) { return *v = avutil_version(), true; }, "Lavu59.39.100"},
    {"libavcodec", 61, 19, 101, [](unsigned* v) { return *v = avcodec_version(), true; }, "Lavc61.19.101"},
    {"libavformat", 61, 7, 103, [](unsigned* v) { return *v = avformat_version(), true; }, "Lavf61.7.103"},
    {"libavfilter", 10, 5, 100, [](unsigned* v) { return optional_version(filter_library(), v); },
     "Lavfi10.5.100"},
    {"libswscale", 8, 3, 100, [](unsigned* v) { return optional_version(scale_library(), v); }, "SwS8.3.100"},
    {"libswresample", 5, 3, 100, [](unsigned* v) { return optional_version(resample_library(), v); },
     "SwR5.3.100"},
};

// Prints all the keys of the table for each format, with 0 for a flag that is not set, so the set
// of keys is the same for every format.
void print_pixel_format_flags(Writer* w, const AVPixFmtDescriptor* desc) {
    static const struct {
        const char* key;
        uint64_t flag;
    } kFlags[] = {
        {"big_endian", AV_PIX_FMT_FLAG_BE}, {"palette", AV_PIX_FMT_FLAG_PAL},
        {"bitstream", AV_PIX_FMT_FLAG_BITSTREAM}, {"hwaccel", AV_PIX_FMT_FLAG_HWACCEL},
        {"planar", AV_PIX_FMT_FLAG_PLANAR}, {"rgb", AV_PIX_FMT_FLAG_RGB},
        {"alpha", AV_PIX_FMT_FLAG_ALPHA},
    };
    w->begin_section(nullptr, SECTION_ID_PIXEL_FORMAT_FLAGS);
    // The double negation reduces the masked bit to 0 or 1. AV_PIX_FMT_FLAG_RGB is 32, for
    // example, and without it an RGB format would print 32 instead of 1.
    for (const auto& f : kFlags)
        w->print_integer(f.key, !!(desc->flags & f.flag));
    w->end_section();
}

void print_pixel_format_components(Writer* w, const AVPixFmtDescriptor* desc) {
    w->begin_section(nullptr, SECTION_ID_PIXEL_FORMAT_COMPONENTS);
    for (int i = 0; i < desc->nb_components; i++) {
        w->begin_section(nullptr, SECTION_ID_PIXEL_FORMAT_COMPONENT);
        // Components are numbered from 1 in the output, while desc->comp is indexed from 0:
        // comp[0] prints as index 1.
        w->print_integer("index", i + 1);
        w->print_integer("bit_depth", desc->comp[i].depth);
        w->end_section();
    }
    w->end_section();
}

void print_pixel_format(const ShowContext& ctx, const AVPixFmtDescriptor* desc) {
    Writer* w = ctx.w;
    w->begin_section(nullptr, SECTION_ID_PIXEL_FORMAT);
    w->print_string("name", desc->name, 0);
    w->print_integer("nb_components", desc->nb_components);
    // Chroma shifts mean something only with separate chroma components, so formats with fewer
    // than three components and RGB formats take the other branch. For yuv420p both shifts are 1,
    // which halves the chroma width and height; yuv444p prints a real 0, which print_optional
    // keeps distinct from "does not apply".
    if (desc->nb_components >= 3 && !(desc->flags & AV_PIX_FMT_FLAG_RGB)) {
        w->print_integer("log2_chroma_w", desc->log2_chroma_w);
        w->print_integer("log2_chroma_h", desc->log2_chroma_h);
    } else {
        w->print_optional("log2_chroma_w");
        w->print_optional("log2_chroma_h");
    }
    // Averages over the subsampled planes: for yuv420p four luma samples and two chroma samples of
    // 8 bits cover 4 pixels, so 48 / 4 = 12. Formats without components, such as opaque hardware
    // formats, give 0, which is treated as no value.
    const int bpp = av_get_bits_per_pixel(desc);
    if (bpp)
        w->print_integer("bits_per_pixel", bpp);
    else
        w->print_optional("bits_per_pixel");
    if (ctx.want.pixel_format_flags)
        print_pixel_format_flags(w, desc);
    // The count is tested as well as the request, so a format without components gets no empty
    // components section.
    if (ctx.want.pixel_format_components && desc->nb_components > 0)
        print_pixel_format_components(w, desc);
    w->end_section();
}

}  // namespace

// Prints one entry per library that can be asked for its version, inside a list section that is
// opened even if some rows are skipped.
void print_library_versions(Writer* w) {
    w->begin_section(nullptr, SECTION_ID_LIBRARY_VERSIONS);
    for (const LibraryVersion& lib : kLibraries) {
        unsigned version = 0;
        // Asked before the entry's section is opened, so a library that cannot be loaded leaves no
        // empty entry behind.
        if (!lib.runtime_version(&version))
            continue;
        w->begin_section(nullptr, SECTION_ID_LIBRARY_VERSION);
        w->print_string("name", lib.name, 0);
        w->print_integer("major", lib.major);
        w->print_integer("minor", lib.minor);
        w->print_integer("micro", lib.micro);
        // This is the loaded library's version packed as major << 16 | minor << 8 | micro, unlike
        // the build-time numbers above it. A loaded 59.39.100 prints 3866624 + 9984 + 100 =
        // 3876708.
        w->print_integer("version", version);
        w->print_string("ident", lib.ident, 0);
        w->end_section();
    }
    w->end_section();
}

void print_pixel_formats(const ShowContext& ctx) {
    ctx.w->begin_section(nullptr, SECTION_ID_PIXEL_FORMATS);
    // Passing null yields the first descriptor and a null result ends the walk. The list comes
    // from the loaded libavutil, so it can hold formats the program was not built with.
    for (const AVPixFmtDescriptor* desc = av_pix_fmt_desc_next(nullptr); desc; desc = av_pix_fmt_desc_next(desc))
        print_pixel_format(ctx, desc);
    ctx.w->end_section();
}

// The code is printed as received, so libav error codes stay negative, next to their text.
void print_error(Writer* w, int err) {
    // av_strerror writes a generic text for codes it does not know.
    char text[64];
    av_strerror(err, text, sizeof(text));
    w->begin_section(nullptr, SECTION_ID_ERROR);
    w->print_integer("code", err);
    w->print_string("string", text, 0);
    w->end_section();
}

}  // namespace zv
