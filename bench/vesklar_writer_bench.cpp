// Cost of printing packet sections through the prober's Writer, per writer
// kind, with every key shown and with a -show_entries packet=pts selection
// (where deselected keys should cost little more than a lookup).
#include "zvtools/vesklar/writers/vesklar_writer.h"

#include <benchmark/benchmark.h>

namespace {

using namespace zv;

constexpr int kPacketsPerRun = 1000;

// The benchmark's first argument indexes this table, so its order and length must match the 0 to 6
// list at the registration below.
const WriterDefinition* const kKinds[] = {&default_writer, &compact_writer, &csv_writer, &flat_writer,
                                          &ini_writer,     &json_writer,    &xml_writer};

// Sections nest root, packets, packet, and every begin_section needs its end_section, the
// innermost closing first.
void write_packets(Writer* w) {
    static const uint8_t payload[64] = {1, 2, 3};
    const AVRational tb{1, 90000};
    w->begin_section(nullptr, SECTION_ID_ROOT);
    w->begin_section(nullptr, SECTION_ID_PACKETS);
    for (int i = 0; i < kPacketsPerRun; i++) {
        w->begin_section(nullptr, SECTION_ID_PACKET);
        w->print_string("codec_type", "video", 0);
        w->print_integer("stream_index", 0);
        // At a 1/90000 time base 3600 ticks are 40 ms, so packet 25 has pts 90000, one second in.
        // dts runs one packet behind and starts at -3600, which also puts a negative time through
        // the writer.
        w->print_timestamp("pts", i * 3600, 0);
        w->print_time("pts_time", i * 3600, tb, 0);
        w->print_timestamp("dts", i * 3600 - 3600, 0);
        w->print_time("dts_time", i * 3600 - 3600, tb, 0);
        w->print_timestamp("duration", 3600, 1);
        w->print_time("duration_time", 3600, tb, 1);
        w->print_value_with_unit("size", sizeof(payload), unit_byte_str);
        w->print_integer("pos", i * 64);
        // Packets 0, 25, 50 and so on get the K flag, 40 of the 1000.
        w->print_string("flags", i % 25 ? "__" : "K_", 0);
        w->print_data_dump("data", payload, sizeof(payload));
        w->end_section();
    }
    w->end_section();
    w->end_section();
}

void BM_WritePackets(benchmark::State& state) {
    const WriterDefinition* def = kKinds[state.range(0)];
    SectionSelectionSet selection{};
    av_log_set_level(AV_LOG_QUIET);
    if (state.range(1))
        parse_show_entries(selection, "show_entries", "packet=pts");
    else
        mark_section(selection, SECTION_ID_ROOT, 1, nullptr);
    // Opening and closing the writer are inside the timed loop, so their cost is spread over the
    // 1000 packets.
    for (auto _ : state) {
        Writer* w = nullptr;
        if (Writer::open(&w, def, nullptr, "/dev/null") < 0) {
            state.SkipWithError("cannot open /dev/null");
            break;
        }
        // The writer holds a pointer to the selection, which is therefore freed only after the
        // loop has closed the last writer.
        w->selection = &selection;
        write_packets(w);
        Writer::close(&w);
    }
    state.SetItemsProcessed(state.iterations() * kPacketsPerRun);
    state.SetLabel(std::string(def->name) + (state.range(1) ? " packet=pts" : " all keys"));
    free_section_selection(selection);
}

// Seven writers times two selections give 14 runs.
BENCHMARK(BM_WritePackets)->ArgsProduct({{0, 1, 2, 3, 4, 5, 6}, {0, 1}});

}  // namespace

BENCHMARK_MAIN();
