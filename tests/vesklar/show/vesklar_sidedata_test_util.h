// Helpers for the side-data printer tests: an in-memory stream to hang side
// data on, runs of the printers inside their enclosing sections through a
// real writer, and golden files under golden/vesklar_sidedata/.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

#include "vesklar/writers/vesklar_writer_test_util.h"
#include "zvtools/vesklar/show/vesklar_show.h"

namespace sdtest {

using FormatContextPtr = std::unique_ptr<AVFormatContext, zv::FreeP<avformat_free_context>>;

// A stream of a never-opened format context: codec parameters and frame
// rate for the printers that read them.
struct TestStream {
    FormatContextPtr fmt{avformat_alloc_context()};
    AVStream* st = avformat_new_stream(fmt.get(), nullptr);

    TestStream(int width = 1920, int height = 1080, AVRational rate = {25, 1}) {
        st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
        st->codecpar->width = width;
        st->codecpar->height = height;
        st->avg_frame_rate = rate;
    }
    AVCodecParameters* par() const { return st->codecpar; }
};

// Stores v in an enumeration field, also values the enumeration does not
// list (converting those to the enumeration type would be undefined).
template <class E>
void set_raw(E& field, int v) {
    static_assert(sizeof(E) == sizeof(int));
    memcpy(&field, &v, sizeof(v));
}

inline const zv::WriterDefinition* writer_named(const std::string& name) {
    zv::register_all_writers();
    return zv::find_writer_definition(name.c_str());
}

// Runs body inside the root section with the given print settings (restored
// to the defaults afterwards).
inline std::string run(const std::string& writer, const std::function<void(zv::Writer*)>& body,
                       const zv::WriterSettings& with = {}) {
    vwtest::SettingsGuard settings;
    zv::writer_settings = with;
    const vwtest::WriterRun r = vwtest::run_writer(writer_named(writer), nullptr, [&](zv::Writer* w) {
        w->begin_section(nullptr, zv::SECTION_ID_ROOT);
        body(w);
        w->end_section();
    });
    EXPECT_EQ(r.open_ret, 0);
    return r.out;
}

// Every side-data entry of pkt, as print_packet prints them.
inline std::string print_packet(const std::string& writer, const AVPacket* pkt, const AVCodecParameters* par,
                                const zv::WriterSettings& with = {}) {
    return run(writer, [&](zv::Writer* w) {
        w->begin_section(nullptr, zv::SECTION_ID_PACKETS);
        w->begin_section(nullptr, zv::SECTION_ID_PACKET);
        w->begin_section(nullptr, zv::SECTION_ID_PACKET_SIDE_DATA_LIST);
        for (int i = 0; i < pkt->side_data_elems; i++) {
            zv::print_packet_side_data(w, par, &pkt->side_data[i], zv::SECTION_ID_PACKET_SIDE_DATA);
            w->end_section();
        }
        w->end_section();
        w->end_section();
        w->end_section();
    }, with);
}

// The coded side data of par, as print_stream prints it.
inline std::string print_stream(const std::string& writer, const AVCodecParameters* par) {
    return run(writer, [&](zv::Writer* w) {
        w->begin_section(nullptr, zv::SECTION_ID_STREAMS);
        w->begin_section(nullptr, zv::SECTION_ID_STREAM);
        w->begin_section(nullptr, zv::SECTION_ID_STREAM_SIDE_DATA_LIST);
        for (int i = 0; i < par->nb_coded_side_data; i++) {
            zv::print_packet_side_data(w, par, &par->coded_side_data[i], zv::SECTION_ID_STREAM_SIDE_DATA);
            w->end_section();
        }
        w->end_section();
        w->end_section();
        w->end_section();
    });
}

inline std::string print_frame(const std::string& writer, const AVFrame* frame, const AVStream* st) {
    return run(writer, [&](zv::Writer* w) {
        w->begin_section(nullptr, zv::SECTION_ID_FRAMES);
        w->begin_section(nullptr, zv::SECTION_ID_FRAME);
        zv::print_frame_side_data(w, frame, st);
        w->end_section();
        w->end_section();
    });
}

inline void check_golden(const std::string& name, const std::string& actual) {
    zvtest::check_golden("vesklar_sidedata", name, actual);
}

// The keys printed inside the side-data element of a default-writer text
// (the lines between [SIDE_DATA] and its end), in order.
inline std::string side_data_lines(const std::string& text) {
    const size_t begin = text.find("[SIDE_DATA]\n");
    const size_t end = text.find("[/SIDE_DATA]");
    if (begin == std::string::npos || end == std::string::npos)
        return "";
    return text.substr(begin + 12, end - begin - 12);
}

// A golden case: its file stem, the writer and what prints it.
struct GoldenCase {
    const char* name;
    const char* writer;
    std::function<std::string(const std::string& writer)> print;
};

// Compares each case with its golden file; json and xml documents must
// also pass python3's strict parsers.
inline void run_golden_cases(const GoldenCase* cases, size_t n) {
    for (size_t i = 0; i < n; i++) {
        const std::string writer = cases[i].writer;
        SCOPED_TRACE(std::string(cases[i].name) + " " + writer);
        const std::string out = cases[i].print(writer);
        if (writer == "json") {
            EXPECT_TRUE(vwtest::is_strict_json(out));
        } else if (writer == "xml") {
            EXPECT_TRUE(vwtest::is_wellformed_xml(out));
        }
        check_golden(std::string(cases[i].name) + "." + writer + ".txt", out);
    }
}

}  // namespace sdtest
