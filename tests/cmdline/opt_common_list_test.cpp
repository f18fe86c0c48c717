// The capability listings: exact legends, row layouts and the ordering and
// merging rules; rows are checked against the libraries rather than frozen.
// GCC 12 reports a false maybe-uninitialized inside <regex> when built with
// the sanitizers; the pragma must precede the include.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <map>
#include <regex>
#include <set>

#include "opt_common_test_support.h"
#include "zvtools/cmdline/opt_common.h"

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
}

namespace {

using Handler = int (*)(void*, const char*, const char*);

// Calls the handler the way an option without a value would, with a null context and a null
// argument. A non-zero return marks the test failed but does not stop it, so whatever was printed
// still comes back to the caller.
std::vector<std::string> listing(Handler h) {
    return octest::split_lines(octest::capture_stdout([&] { EXPECT_EQ(h(nullptr, "", nullptr), 0); }));
}

// The legend is every line up to and including the one that starts with
// the separator; checked against a golden file per listing.
TEST(ListingTest, LegendsAreExact) {
    static const struct {
        const char* name;
        Handler handler;
        // Number of leading lines compared with the golden file. The row tests below start reading
        // at the same index (12 for codecs, 10 for decoders and encoders, 8 for filters and pixel
        // formats, 5 for formats), so a legend that grows or shrinks must be changed in both
        // places.
        size_t legend_lines;
    } cases[] = {
        {"codecs_legend", zv::show_codecs, 12},   {"decoders_legend", zv::show_decoders, 10},
        {"encoders_legend", zv::show_encoders, 10}, {"formats_legend", zv::show_formats, 5},
        {"muxers_legend", zv::show_muxers, 5},    {"demuxers_legend", zv::show_demuxers, 5},
        {"devices_legend", zv::show_devices, 4},  {"filters_legend", zv::show_filters, 8},
        {"pix_fmts_legend", zv::show_pix_fmts, 8}, {"layouts_legend", zv::show_layouts, 2},
        {"bsfs_legend", zv::show_bsfs, 1},        {"protocols_legend", zv::show_protocols, 2},
        {"colors_legend", zv::show_colors, 1},    {"hwaccels_legend", zv::show_hwaccels, 1},
        {"sample_fmts_legend", zv::show_sample_fmts, 1},
    };
    for (const auto& c : cases) {
        std::vector<std::string> lines = listing(c.handler);
        // Must stop here when the listing is too short, because the loop below indexes the lines
        // without a check of its own.
        ASSERT_GE(lines.size(), c.legend_lines) << c.name;
        std::string legend;
        // Splitting removed the line ends, so each one is put back before the text is compared.
        for (size_t i = 0; i < c.legend_lines; i++) legend += lines[i] + "\n";
        octest::expect_golden(c.name, legend);
    }
}

// Collects the implementations of one codec in one direction, in the library's iteration order,
// each with a space in front: two decoders a and b give " a b". The result can therefore follow
// "(decoders:" directly, and the listing has to name them in this same order.
std::string codec_names(AVCodecID id, bool encoder) {
    std::string names;
    // The iterator keeps its position in this pointer, and null means start from the first codec.
    void* it = nullptr;
    while (const AVCodec* c = av_codec_iterate(&it))
        if (c->id == id && (encoder ? av_codec_is_encoder(c) : av_codec_is_decoder(c))) names += " " + std::string(c->name);
    return names;
}

// Walks the rows once, comparing each with its library descriptor and with the row before it, and
// keeps them by name for the spot checks on decoder and encoder lists at the end.
TEST(ListingTest, CodecsSortedByTypeThenNameWithRenamedCodecLists) {
    std::vector<std::string> lines = listing(zv::show_codecs);
    // Groups 1 to 6 are the flag columns, 7 is the name and 8 is the description with any appended
    // lists.
    const std::regex row(" ([D.])([E.])([VADST?])([I.])([L.])([S.]) (\\S+) +(.*)");
    // Video, the first media type, has the value 0, so starting from -1 lets the first row pass
    // the order check.
    int prev_type = -1;
    std::string prev_name;
    std::map<std::string, std::string> rows;
    for (size_t i = 12; i < lines.size(); i++) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, row)) << lines[i];
        std::string name = m[7];
        const AVCodecDescriptor* desc = avcodec_descriptor_get_by_name(name.c_str());
        ASSERT_NE(desc, nullptr) << name;
        EXPECT_EQ(name.find("_deprecated"), std::string::npos);
        // Name column 20 wide.
        if (name.size() < 20) {
            // The name starts at offset 8, after a space, six flags and another space. The 21
            // characters are the 20-wide column plus one separator, so "4xm" is followed by 18
            // spaces. Longer names push the description to the right and are not checked here.
            EXPECT_EQ(lines[i].substr(8, 21), name + std::string(21 - name.size(), ' '));
        }
        // Types follow the numeric order of the media type enum. Within a type the comparison is
        // strict, so a name listed twice in a row fails as well as one out of order.
        EXPECT_TRUE(desc->type > prev_type || (desc->type == prev_type && name > prev_name)) << name;
        prev_type = desc->type;
        prev_name = name;
        // Comparing two booleans checks both directions: a missing letter fails, and so does a
        // letter with no decoder behind it.
        EXPECT_EQ(m[1] == "D", avcodec_find_decoder(desc->id) != nullptr) << name;
        EXPECT_EQ(m[2] == "E", avcodec_find_encoder(desc->id) != nullptr) << name;
        EXPECT_EQ(m[4] == "I", (desc->props & AV_CODEC_PROP_INTRA_ONLY) != 0) << name;
        rows[name] = lines[i];
    }
    // The number of codecs depends on the libraries in use, so only a floor is set; a listing that
    // breaks off early would fall below it.
    EXPECT_GT(rows.size(), 400u);
    // Several decoders, one named like the codec: all are listed.
    EXPECT_TRUE(rows["h264"].find(" (decoders:" + codec_names(AV_CODEC_ID_H264, false) + ")") != std::string::npos)
        << rows["h264"];
    EXPECT_TRUE(rows["h264"].find(" (encoders:" + codec_names(AV_CODEC_ID_H264, true) + ")") != std::string::npos);
    // The only decoder carries the codec's name: no list.
    ASSERT_TRUE(rows.count("4xm"));
    EXPECT_EQ(rows["4xm"], " D.V.L. 4xm                  4X Movie");
    EXPECT_EQ(rows["ffv1"].find("("), std::string::npos) << rows["ffv1"];
    EXPECT_TRUE(rows.count("mp3"));
}

// Runs the same checks for decoders and then encoders: each row against the codec found under its
// name, and the number of rows against a walk over the registered codecs. The order of the rows is
// not tested.
TEST(ListingTest, DecodersAndEncodersRows) {
    for (bool encoder : {false, true}) {
        std::vector<std::string> lines = listing(encoder ? zv::show_encoders : zv::show_decoders);
        const std::regex row(" ([VADST?])([F.])([S.])([X.])([B.])([D.]) (\\S+) +(.*)");
        size_t n = 0;
        // Row index and row count advance together, so n ends as the number of lines after the
        // legend.
        for (size_t i = 10; i < lines.size(); i++, n++) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(lines[i], m, row)) << lines[i];
            std::string name = m[7];
            // One name can belong to both a decoder and an encoder with different capabilities, so
            // the lookup has to follow the direction of the listing.
            const AVCodec* c = encoder ? avcodec_find_encoder_by_name(name.c_str())
                                       : avcodec_find_decoder_by_name(name.c_str());
            ASSERT_NE(c, nullptr) << name;
            EXPECT_EQ(m[2] == "F", (c->capabilities & AV_CODEC_CAP_FRAME_THREADS) != 0) << name;
            EXPECT_EQ(m[4] == "X", (c->capabilities & AV_CODEC_CAP_EXPERIMENTAL) != 0) << name;
            const char* codec = avcodec_descriptor_get(c->id)->name;
            // True when the implementation is not called like the codec it handles. The decoder
            // mp3float handles mp3, so its row must end in " (codec mp3)"; a row whose two names
            // agree must not have such an ending.
            bool renamed = strcmp(codec, c->name) != 0;
            std::string suffix = std::string(" (codec ") + codec + ")";
            // The size test comes first because the subtraction is unsigned and would wrap on a
            // line shorter than the suffix.
            EXPECT_EQ(lines[i].size() > suffix.size() &&
                          lines[i].compare(lines[i].size() - suffix.size(), suffix.size(), suffix) == 0,
                      renamed)
                << lines[i];
        }
        // Counts the codecs of this direction that have a descriptor. Those without one have no
        // codec name to show and are not expected in the listing.
        size_t total = 0;
        void* it = nullptr;
        while (const AVCodec* c = av_codec_iterate(&it))
            if ((encoder ? av_codec_is_encoder(c) : av_codec_is_decoder(c)) && avcodec_descriptor_get(c->id)) total++;
        EXPECT_EQ(n, total);
    }
    std::vector<std::string> dec = listing(zv::show_decoders);
    bool found = false;
    for (const std::string& l : dec)
        if (l.find(" mp3float ") != std::string::npos) {
            found = true;
            // The suffix " (codec mp3)" is 12 characters long, and the size test keeps the start
            // offset from wrapping.
            EXPECT_TRUE(l.size() > 12 && l.substr(l.size() - 12) == " (codec mp3)") << l;
        }
    // Without this the loop would pass when no row mentions mp3float at all.
    EXPECT_TRUE(found);
}

// One parsed row of a format listing. The three characters hold the column's letter, or a space
// where the flag is not set.
struct FormatRow {
    char d, e, dev;
    std::string name;
};

// Parses the lines after the legend of a formats, muxers or demuxers listing. The function returns
// a value, so it cannot use the ASSERT macros: a line that does not match is reported and still
// adds a row, which keeps the row count equal to the line count.
std::vector<FormatRow> format_rows(Handler h, size_t legend) {
    std::vector<FormatRow> rows;
    std::vector<std::string> lines = listing(h);
    const std::regex row(" ([D ])([E ])([d ]) (\\S+) +(.*)");
    for (size_t i = legend; i < lines.size(); i++) {
        std::smatch m;
        EXPECT_TRUE(std::regex_match(lines[i], m, row)) << lines[i];
        std::string name = m[4];
        if (name.size() < 15) {
            // The name starts at offset 5, after a space, three flags and a space, and fills 15
            // columns plus a separator: "mp3" is followed by 13 spaces.
            EXPECT_EQ(lines[i].substr(5, 16), name + std::string(16 - name.size(), ' ')) << lines[i];
        }
        rows.push_back({m[1].str()[0], m[2].str()[0], m[3].str()[0], name});
    }
    return rows;
}

// Builds the expected set of names from the library's own muxers and demuxers, compares the merged
// listing with it, then checks that the two one-sided listings set only their own flag.
TEST(ListingTest, FormatsMergeMuxersAndDemuxersByName) {
    std::set<std::string> muxers, demuxers;
    void* it = nullptr;
    while (const AVOutputFormat* f = av_muxer_iterate(&it)) muxers.insert(f->name);
    // The two walks use separate iterators, so the position left by the muxers must be cleared
    // before the demuxers start.
    it = nullptr;
    while (const AVInputFormat* f = av_demuxer_iterate(&it)) demuxers.insert(f->name);

    std::vector<FormatRow> rows = format_rows(zv::show_formats, 5);
    std::set<std::string> all(muxers);
    all.insert(demuxers.begin(), demuxers.end());
    // upper_bound points past "000" itself, so an exact match goes too. A name such as "3gp" sorts
    // above the mark because '3' is greater than '0', and it stays.
    all.erase(all.begin(), all.upper_bound("000"));  // names at or below the start mark are never listed
    // A name that is both muxer and demuxer appears once in the set, so listing it twice would
    // make the counts differ.
    ASSERT_EQ(rows.size(), all.size());
    std::string prev = "000";
    for (const FormatRow& r : rows) {
        EXPECT_GT(r.name, prev) << "listed once, in ascending order";
        prev = r.name;
        EXPECT_EQ(r.d == 'D', demuxers.count(r.name) == 1) << r.name;
        EXPECT_EQ(r.e == 'E', muxers.count(r.name) == 1) << r.name;
        EXPECT_EQ(r.dev, ' ') << "no device library is linked";
    }
    auto mp3 = std::find_if(rows.begin(), rows.end(), [](const FormatRow& r) { return r.name == "mp3"; });
    ASSERT_NE(mp3, rows.end());
    // The empty string in front turns the sum into concatenation; adding the two characters alone
    // would be integer arithmetic.
    EXPECT_EQ(std::string() + mp3->d + mp3->e, "DE");

    // The other flag stays blank even for a format that exists in both directions, as mp3 does.
    for (const FormatRow& r : format_rows(zv::show_muxers, 5)) {
        EXPECT_EQ(r.d, ' ');
        EXPECT_EQ(r.e, 'E');
    }
    for (const FormatRow& r : format_rows(zv::show_demuxers, 5)) {
        EXPECT_EQ(r.d, 'D');
        EXPECT_EQ(r.e, ' ');
    }
}

TEST(ListingTest, FilterRowsAndPadDescriptors) {
    std::vector<std::string> lines = listing(zv::show_filters);
    // Groups 1 to 3 are flags, 4 is the filter name, 5 the pad descriptor and 6 the description.
    // The second flag is only matched by form, not compared with the library.
    const std::regex row(" ([T.])([S.])([C.]) (\\S+) +(\\S+) +(.*)");
    std::map<std::string, std::string> descr;
    for (size_t i = 8; i < lines.size(); i++) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, row)) << lines[i];
        const AVFilter* f = avfilter_get_by_name(m[4].str().c_str());
        ASSERT_NE(f, nullptr) << lines[i];
        EXPECT_EQ(m[1] == "T", (f->flags & AVFILTER_FLAG_SUPPORT_TIMELINE) != 0) << lines[i];
        EXPECT_EQ(m[3] == "C", f->process_command != nullptr) << lines[i];
        descr[m[4]] = m[5];
        if (m[4].length() < 17) {
            // Offset 5 again follows a space, three flags and a space; the 18 characters are a
            // 17-wide column and its separator.
            EXPECT_EQ(lines[i].substr(5, 18), m[4].str() + std::string(18 - m[4].length(), ' '));
        }
    }
    // These six cover a source, a sink, dynamic inputs, dynamic pads on both sides, two fixed
    // inputs and an audio source. A filter absent from the listing yields an empty string here and
    // fails.
    EXPECT_EQ(descr["testsrc"], "|->V");
    EXPECT_EQ(descr["nullsink"], "V->|");
    EXPECT_EQ(descr["amix"], "N->A");
    EXPECT_EQ(descr["concat"], "N->N");
    EXPECT_EQ(descr["overlay"], "VV->V");
    EXPECT_EQ(descr["anullsrc"], "|->A");
}

TEST(ListingTest, PadDescriptorCapsLetters) {
    static const struct {
        std::string in;
        bool dyn_in;
        std::string out;
        bool dyn_out;
        // A side shows its pad letters, 'N' when its pads are dynamic, or '|' when nothing was
        // written for it. With 70 inputs the letters stop at 60, and the arrow takes the text to
        // 62, so the single output letter no longer fits and the right side ends in '|', or in 'N'
        // when it is dynamic.
        std::string want;
    } cases[] = {
        {"", false, "V", false, "|->V"},
        {"", true, "A", false, "N->A"},
        {"V", false, "", true, "V->N"},
        {"VA", false, "", false, "VA->|"},
        {std::string(70, 'V'), false, "V", false, std::string(60, 'V') + "->|"},
        {std::string(70, 'A'), false, "A", true, std::string(60, 'A') + "->N"},
        // The arrow counts towards the 60: one output letter still fits after
        // 57 inputs, none after 58.
        {std::string(57, 'V'), false, "ADS", false, std::string(57, 'V') + "->A"},
        {std::string(58, 'V'), false, "ADS", true, std::string(58, 'V') + "->N"},
    };
    for (const auto& c : cases) EXPECT_EQ(zv::filter_pad_descriptor(c.in, c.dyn_in, c.out, c.dyn_out), c.want);
}

TEST(ListingTest, PixelFormatRows) {
    std::vector<std::string> lines = listing(zv::show_pix_fmts);
    size_t n = 0;
    // Passing null asks for the first descriptor, and null comes back after the last one.
    for (const AVPixFmtDescriptor* d = nullptr; (d = av_pix_fmt_desc_next(d));) n++;
    // The exact count means one row for each pixel format the library describes, with nothing
    // after the last.
    ASSERT_EQ(lines.size(), 8 + n);
    // These rows have no leading space, unlike the codec and filter rows. The depth list needs at
    // least one number, so a format without components must still print one.
    const std::regex row("([I.])([O.])([H.])([P.])([B.]) (\\S+) +([0-9]) +([0-9]+) +([0-9]+(-[0-9]+)*)");
    for (size_t i = 8; i < lines.size(); i++) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, row)) << lines[i];
    }
    // yuv420p is the format with value 0, so it comes first. Its 12 bits per pixel are 8 for luma
    // plus 2 for each of the two chroma planes, which hold a quarter of the samples.
    EXPECT_EQ(lines[8], "IO... yuv420p                3             12      8-8-8");
}

TEST(ListingTest, LayoutsSampleFormatsDispositionsColorsAndHwaccels) {
    std::vector<std::string> layouts = listing(zv::show_layouts);
    EXPECT_EQ(layouts[2], "FL             front left");
    // The library names channels it has no name for with a USR prefix, and those must be left out.
    for (const std::string& l : layouts) EXPECT_EQ(l.find("USR"), std::string::npos);
    EXPECT_NE(std::find(layouts.begin(), layouts.end(), "stereo         FL+FR"), layouts.end());
    EXPECT_NE(std::find(layouts.begin(), layouts.end(), "5.1            FL+FR+FC+LFE+BL+BR"), layouts.end());
    auto std_head = std::find(layouts.begin(), layouts.end(), "Standard channel layouts:");
    ASSERT_NE(std_head, layouts.end());
    // A blank line separates the individual channels from the standard layouts, which then have a
    // column header of their own.
    EXPECT_EQ(*(std_head - 1), "");
    EXPECT_EQ(*(std_head + 1), "NAME           DECOMPOSITION");

    std::vector<std::string> fmts = listing(zv::show_sample_fmts);
    // One header line and twelve sample formats.
    ASSERT_EQ(fmts.size(), 13u);
    EXPECT_EQ(fmts[1], "u8        8 ");

    std::vector<std::string> want_disp;
    // Tests each bit by itself. Bits without a name give null and are skipped, and the unsigned
    // shift keeps bit 31 well defined.
    for (int i = 0; i < 32; i++)
        if (const char* s = av_disposition_to_string(static_cast<int>(1U << i))) want_disp.push_back(s);
    std::vector<std::string> disp = listing(zv::show_dispositions);
    // This listing has no legend: the whole output is the names, lowest bit first.
    EXPECT_EQ(disp, want_disp);
    ASSERT_FALSE(disp.empty());
    EXPECT_EQ(disp[0], "default");

    std::vector<std::string> colors = listing(zv::show_colors);
    ASSERT_GT(colors.size(), 100u);
    EXPECT_EQ(colors[1], "AliceBlue                        #f0f8ff");
    // Names are padded to 32 columns and followed by one space, which puts '#' at index 33 in each
    // row: "AliceBlue" is followed by 24 spaces.
    for (size_t i = 1; i < colors.size(); i++)
        EXPECT_TRUE(std::regex_match(colors[i], std::regex("\\S+ +#[0-9a-f]{6}")) && colors[i][32] == ' ' &&
                    colors[i][33] == '#')
            << colors[i];

    std::vector<std::string> hw = listing(zv::show_hwaccels);
    std::vector<std::string> want_hw{"Hardware acceleration methods:"};
    // The same value serves as start and end: passing NONE gives the first type, and getting NONE
    // back ends the walk.
    for (AVHWDeviceType t = AV_HWDEVICE_TYPE_NONE; (t = av_hwdevice_iterate_types(t)) != AV_HWDEVICE_TYPE_NONE;)
        want_hw.push_back(av_hwdevice_get_type_name(t));
    // The listing closes with a blank line, which shows up as an empty last element.
    want_hw.push_back("");
    EXPECT_EQ(hw, want_hw);
}

TEST(ListingTest, BitstreamFiltersAndProtocols) {
    std::vector<std::string> bsfs = listing(zv::show_bsfs);
    // The smallest acceptable listing is a heading, one filter and the closing blank line.
    ASSERT_GE(bsfs.size(), 3u);
    EXPECT_EQ(bsfs.back(), "");
    EXPECT_NE(std::find(bsfs.begin(), bsfs.end(), "h264_mp4toannexb"), bsfs.end());

    std::vector<std::string> protos = listing(zv::show_protocols);
    auto out = std::find(protos.begin(), protos.end(), "Output:");
    ASSERT_NE(out, protos.end());
    // The two searches split the listing at "Output:", so the file protocol has to appear under
    // both headings. The first search returns its end, out, when it finds nothing.
    EXPECT_NE(std::find(protos.begin(), out, "  file"), out);
    EXPECT_NE(std::find(out, protos.end(), "  file"), protos.end());
    // Skips the two legend lines; the "Output:" heading is then the only line allowed without the
    // two-space indent.
    for (auto p = protos.begin() + 2; p != protos.end(); ++p)
        if (p != out) {
            EXPECT_TRUE(std::regex_match(*p, std::regex("  [a-z0-9_]+"))) << *p;
        }
}

}  // namespace
