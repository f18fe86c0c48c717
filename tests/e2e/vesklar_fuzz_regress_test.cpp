// The fuzzing driver's command over the seed corpus and deterministic
// damage of it, as a quick check in every build: the prober must end with
// status 0 or 1 (never a signal or a sanitizer's status) and its json must
// stay well formed whatever the input did. Inputs that once broke the
// prober under the fuzzer are kept here as the edits that make them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "vesklar_e2e_support.h"
#include "zvtools/base/zv_common.h"

namespace {

const std::vector<std::string> kFuzzArgs = {"-show_packets", "-show_frames", "-show_streams", "-of", "json"};

struct Damage {
    const char* name;
    std::function<std::string(const std::string&)> apply;
};

// Overwrites one byte in every `every` bytes of the first `limit` with a
// fixed xorshift sequence, so every run damages the same bytes.
std::string scramble(std::string data, size_t every, size_t limit, uint32_t seed) {
    uint32_t x = seed;
    for (size_t i = 0; i < data.size() && i < limit; i += every) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        const size_t at = i + x % every;
        if (at < data.size())
            data[at] = static_cast<char>(x >> 24);
    }
    return data;
}

const Damage kDamages[] = {
    {"intact", [](const std::string& d) { return d; }},
    {"first_half", [](const std::string& d) { return d.substr(0, d.size() / 2); }},
    {"scrambled", [](const std::string& d) { return scramble(d, 97, SIZE_MAX, 0x9e3779b9u); }},
    {"header_scrambled", [](const std::string& d) { return scramble(d, 7, 4096, 12345u); }},
};

struct ProbeRun {
    std::string label;
    std::string path;
    zvtest::RunResult result;
};

// In a sanitizer build a report must not pass for the prober's own status 1.
zvtest::RunOptions sanitizer_env() {
    zvtest::RunOptions opts;
    const char* asan = getenv("ASAN_OPTIONS");
    opts.env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":exitcode=86";
    opts.env["UBSAN_OPTIONS"] = "halt_on_error=1:exitcode=86";
    return opts;
}

// Runs the prober over every input, a few at a time.
void run_all(std::vector<ProbeRun>* runs) {
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t i; (i = next++) < runs->size();) {
            ProbeRun& run = (*runs)[i];
            std::vector<std::string> args = {"-hide_banner", "-v", "quiet"};
            args.insert(args.end(), kFuzzArgs.begin(), kFuzzArgs.end());
            args.push_back(run.path);
            run.result = zvtest::run_vesklar(args, sanitizer_env());
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back(worker);
    for (std::thread& t : threads)
        t.join();
}

// Parses every output with python3's json module in one go; returns the
// labels of the outputs that do not parse, with the parser's message.
std::string json_failures(const std::vector<ProbeRun>& runs, const std::string& dir) {
    const std::string python = vktest::find_in_path("python3");
    if (python.empty())
        return "python3 not found";
    std::vector<std::string> args = {"-c",
                                     "import json,sys\n"
                                     "for p in sys.argv[1:]:\n"
                                     "    try: json.loads(open(p,'rb').read().decode('utf-8'))\n"
                                     "    except Exception as e: print(p, e)\n"};
    for (size_t i = 0; i < runs.size(); i++) {
        args.push_back(dir + "/out_" + std::to_string(i) + ".json");
        zvtest::write_file(args.back(), runs[i].result.out);
    }
    const auto r = zvtest::run_program(python, args);
    return r.exit_code == 0 ? r.out : "parser failed: " + r.err;
}

TEST(VesklarFuzzRegress, SeedsAndDamagedSeeds) {
    const std::string dir = zvtest::temp_dir();
    std::vector<std::string> seeds;
    for (const char* name : zvtest::kFixtureNames)
        seeds.push_back(zvtest::fixture(name));
    seeds.push_back(zvtest::long_fixture(300));
    seeds.push_back(zvtest::iamf_fixture(zvtest::kIamfFixtureRaw));
    seeds.push_back(zvtest::iamf_fixture(zvtest::kIamfFixtureMp4));
    std::vector<ProbeRun> runs;
    for (const std::string& seed : seeds) {
        const std::string data = zvtest::read_file(seed);
        const std::string base = seed.substr(seed.rfind('/') + 1);
        for (const Damage& d : kDamages) {
            const std::string path = dir + "/" + d.name + "_" + base;
            zvtest::write_file(path, d.apply(data));
            runs.push_back({base + " " + d.name, path, {}});
        }
    }
    run_all(&runs);
    for (const ProbeRun& run : runs) {
        const int code = run.result.exit_code;
        EXPECT_TRUE(code == 0 || code == 1) << run.label << ": exit " << code << "\n" << run.result.err;
        EXPECT_EQ(run.result.err.find("Sanitizer"), std::string::npos) << run.label << "\n" << run.result.err;
    }
    EXPECT_EQ(json_failures(runs, dir), "");
}

// Encodes a few MPEG-2 frames with a colour description, so the encoder
// writes a sequence display extension, and returns the elementary stream.
std::string encode_mpeg2_with_colours() {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MPEG2VIDEO);
    zv::CodecContextPtr enc(codec ? avcodec_alloc_context3(codec) : nullptr);
    if (!enc)
        return {};
    enc->width = 64;
    enc->height = 48;
    enc->pix_fmt = AV_PIX_FMT_YUV420P;
    enc->time_base = {1, 25};
    enc->framerate = {25, 1};
    enc->max_b_frames = 0;
    enc->flags |= AV_CODEC_FLAG_BITEXACT;
    enc->color_primaries = AVCOL_PRI_BT709;
    enc->color_trc = AVCOL_TRC_BT709;
    enc->colorspace = AVCOL_SPC_BT709;
    if (avcodec_open2(enc.get(), codec, nullptr) < 0)
        return {};
    zv::FramePtr frame(av_frame_alloc());
    zv::PacketPtr pkt(av_packet_alloc());
    frame->width = enc->width;
    frame->height = enc->height;
    frame->format = enc->pix_fmt;
    if (av_frame_get_buffer(frame.get(), 0) < 0)
        return {};
    std::string es;
    for (int n = 0; n <= 3; n++) {
        if (n < 3) {
            for (int plane = 0; plane < 3; plane++)
                memset(frame->data[plane], 100 + 20 * n, frame->linesize[plane] * (plane ? 24 : 48));
            frame->pts = n;
        }
        if (avcodec_send_frame(enc.get(), n < 3 ? frame.get() : nullptr) < 0)
            return {};
        while (avcodec_receive_packet(enc.get(), pkt.get()) >= 0) {
            es.append(reinterpret_cast<const char*>(pkt->data), pkt->size);
            av_packet_unref(pkt.get());
        }
    }
    return es;
}

// Found by the fuzzer: the MPEG-2 decoder passes the transfer characteristic
// of a sequence display extension on unchecked, here 72, which the
// enumeration does not list; the streams and every frame carry it. The
// prober must name it "unknown" without reading it as the enumeration
// (which a sanitizer build reports) and keep the listed neighbours.
TEST(VesklarFuzzRegress, UnlistedColourTransferFromMpeg2) {
    std::string es = encode_mpeg2_with_colours();
    ASSERT_FALSE(es.empty()) << "cannot encode MPEG-2";
    // Sequence display extension: start code 00 00 01 B5, extension id 2 in
    // the high nibble, the colour-description flag in bit 0, then primaries,
    // transfer and matrix bytes.
    const std::string start("\x00\x00\x01\xb5", 4);
    size_t at = es.find(start);
    while (at != std::string::npos && (static_cast<uint8_t>(es[at + 4]) >> 4 != 2 || !(es[at + 4] & 1)))
        at = es.find(start, at + 4);
    ASSERT_NE(at, std::string::npos) << "no sequence display extension with a colour description";
    ASSERT_EQ(es[at + 6], AVCOL_TRC_BT709);
    es[at + 6] = 72;
    const std::string path = zvtest::temp_dir() + "/unlisted_transfer.m2v";
    zvtest::write_file(path, es);

    std::vector<std::string> args = {"-hide_banner", "-v", "quiet"};
    args.insert(args.end(), kFuzzArgs.begin(), kFuzzArgs.end());
    args.push_back(path);
    const auto json = zvtest::run_vesklar(args, sanitizer_env());
    EXPECT_EQ(json.exit_code, 0) << json.err;
    EXPECT_EQ(json.err.find("runtime error"), std::string::npos) << json.err;
    EXPECT_EQ(vktest::python_parse_error("json", json.out), "");

    const auto compact = zvtest::run_vesklar(
        {"-hide_banner", "-v", "quiet", "-show_streams", "-show_frames", "-of", "compact", path}, sanitizer_env());
    EXPECT_EQ(compact.exit_code, 0) << compact.err;
    EXPECT_NE(compact.out.find("|color_transfer=unknown|color_primaries=bt709"), std::string::npos) << compact.out;
    EXPECT_NE(compact.out.find("|color_primaries=bt709|color_transfer=unknown"), std::string::npos) << compact.out;
}

// Found by the fuzzer: the IAMF reader keeps the two bits of a submix
// element's headphones rendering mode unchecked, here 3, which the
// enumeration does not list (nor 2). The prober must print the number
// without reading it as the enumeration (which a sanitizer build reports).
TEST(VesklarFuzzRegress, UnlistedHeadphonesModeInIamf) {
    for (const char* name : {zvtest::kIamfFixtureRaw, zvtest::kIamfFixtureMp4}) {
        SCOPED_TRACE(name);
        std::string data = zvtest::read_file(zvtest::iamf_fixture(name));
        // The submix element's last annotation, then its rendering config
        // byte: the mode in the two high bits.
        const std::string last = std::string("element \x01\x02\x1B\x0B controls") + '\0';
        const size_t at = data.find(last);
        ASSERT_NE(at, std::string::npos);
        ASSERT_EQ(data[at + last.size()], '\0');
        data[at + last.size()] = static_cast<char>(0xC0);
        const std::string path = zvtest::temp_dir() + "/headphones_mode_" + name;
        zvtest::write_file(path, data);

        std::vector<std::string> args = {"-hide_banner", "-v", "quiet", "-show_stream_groups"};
        args.insert(args.end(), kFuzzArgs.begin(), kFuzzArgs.end());
        args.push_back(path);
        const auto json = zvtest::run_vesklar(args, sanitizer_env());
        EXPECT_EQ(json.exit_code, 0) << json.err;
        EXPECT_EQ(json.err.find("runtime error"), std::string::npos) << json.err;
        EXPECT_EQ(vktest::python_parse_error("json", json.out), "");
        EXPECT_NE(json.out.find("\"headphones_rendering_mode\": 3"), std::string::npos) << json.out;
    }
}

}  // namespace
