// End-to-end hardware devices: -init_hw_device naming, options and
// derivation, -filter_hw_device choosing the device of hwupload, frames
// through a Vulkan (lavapipe) or OpenCL (pocl) device and back, -hwaccel
// falling back to software decoding, and the refused command lines with
// their messages and exit codes. Tests that need a device skip where none
// can be created (no software drivers installed).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/run_program.h"
#include "support/sw_devices.h"

extern "C" {
#include <libavutil/hwcontext.h>
}

namespace {

using zvtest::RunResult;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

size_t count_of(const std::string& s, const std::string& part) {
    size_t n = 0;
    for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1))
        n++;
    return n;
}

class HwDevices : public testing::Test {
protected:
    static void SetUpTestSuite() { zvtest::use_sw_device_drivers(); }

    static RunResult run(std::vector<std::string> args, const zvtest::RunOptions& opts = {}) {
        args.insert(args.begin(), {"-hide_banner", "-nostdin", "-nostats", "-y"});
        return zvtest::run_zorvan(args, opts);
    }
    // The frame checksums of one run (framemd5 on standard output).
    static std::string md5s(const std::vector<std::string>& args, const zvtest::RunOptions& opts = {}) {
        std::vector<std::string> a = args;
        a.insert(a.end(), {"-f", "framemd5", "-"});
        RunResult r = run(a, opts);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r.out;
    }
    static zvtest::RunOptions with(const std::map<std::string, std::string>& env) {
        zvtest::RunOptions o;
        o.env = env;
        return o;
    }
};

// For one case of a table: whether its device exists; a missing one fails
// where the software drivers are installed.
bool usable(AVHWDeviceType type) {
    std::string why;
    if (zvtest::device_available(type, &why))
        return true;
    if (zvtest::use_sw_device_drivers())
        ADD_FAILURE() << "the software drivers are installed, yet " << why;
    return false;
}

std::string device_types() {
    std::string names;
    for (AVHWDeviceType t = av_hwdevice_iterate_types(AV_HWDEVICE_TYPE_NONE); t != AV_HWDEVICE_TYPE_NONE;
         t = av_hwdevice_iterate_types(t))
        names += std::string(av_hwdevice_get_type_name(t)) + "\n";
    return names;
}

TEST_F(HwDevices, ListingsNameTheLibrariesDeviceTypes) {
    RunResult list = run({"-init_hw_device", "list"});
    EXPECT_EQ(list.exit_code, 0) << list.err;
    EXPECT_EQ(list.out, "Supported hardware device types:\n" + device_types() + "\n");
    RunResult hwaccels = run({"-hwaccels"});
    EXPECT_EQ(hwaccels.exit_code, 0) << hwaccels.err;
    EXPECT_EQ(hwaccels.out, "Hardware acceleration methods:\n" + device_types() + "\n");
}

// Frames up to the device and back are the frames that never went there.
// The source passes through "copy" first: the libraries' Vulkan upload still
// reads a source frame's memory after releasing it, so frames whose memory
// the decoder frees at once can come back changed; frames of the graph's own
// pool are not reused before the download has waited for the upload.
TEST_F(HwDevices, UploadAndDownloadGiveTheSameFrames) {
    const std::string in = zvtest::fixture("tiny.y4m");
    struct Case {
        AVHWDeviceType type;
        const char* format;
    };
    for (Case c : {Case{AV_HWDEVICE_TYPE_VULKAN, "yuv420p"}, Case{AV_HWDEVICE_TYPE_VULKAN, "nv12"},
                   Case{AV_HWDEVICE_TYPE_OPENCL, "yuv420p"}, Case{AV_HWDEVICE_TYPE_OPENCL, "nv12"}}) {
        const std::string type = av_hwdevice_get_type_name(c.type);
        SCOPED_TRACE(type + " " + c.format);
        ZV_REQUIRE_DEVICE(c.type);
        const std::string f = c.format;
        std::string plain = md5s({"-i", in, "-vf", "copy,format=" + f});
        ASSERT_EQ(count_of(plain, "\n0, "), 5u) << plain;
        // Pinning the frames to the device's format proves they went there.
        std::string hw = md5s({"-init_hw_device", type + "=dev", "-filter_hw_device", "dev", "-i", in, "-vf",
                               "copy,format=" + f + ",hwupload,format=" + type + ",hwdownload,format=" + f},
                              with(zvtest::vulkan_transfer_env()));
        EXPECT_EQ(hw, plain);
    }
}

TEST_F(HwDevices, FilterDeviceChoosesWhereHwuploadGoes) {
    ZV_REQUIRE_DEVICE(AV_HWDEVICE_TYPE_VULKAN);
    ZV_REQUIRE_DEVICE(AV_HWDEVICE_TYPE_OPENCL);
    const std::string in = zvtest::fixture("tiny.y4m");
    const std::string warning =
        "There are 2 hardware devices. device vk of type vulkan is picked for filters by default. Set hardware "
        "device explicitly with the filter_hw_device option if device vk is not usable for filters.\n";
    auto through = [&](const std::vector<std::string>& choice, const std::string& hw_format) {
        std::vector<std::string> a = {"-init_hw_device", "opencl=cl", "-init_hw_device", "vulkan=vk"};
        a.insert(a.end(), choice.begin(), choice.end());
        a.insert(a.end(), {"-i", in, "-vf", "format=nv12,hwupload,format=" + hw_format + ",hwdownload,format=nv12",
                           "-f", "framemd5", "-"});
        return run(a, with(zvtest::vulkan_transfer_env()));
    };
    RunResult cl = through({"-filter_hw_device", "cl"}, "opencl");
    EXPECT_EQ(cl.exit_code, 0) << cl.err;
    EXPECT_FALSE(contains(cl.err, "There are 2 hardware devices")) << cl.err;
    // Frames on the chosen device cannot be taken for another device's.
    RunResult refused = through({"-filter_hw_device", "vk"}, "opencl");
    EXPECT_NE(refused.exit_code, 0) << refused.err;
    // Without a choice the last device created serves, with the warning once
    // for the one configuration of the graph.
    RunResult last = through({}, "vulkan");
    EXPECT_EQ(last.exit_code, 0) << last.err;
    EXPECT_EQ(count_of(last.err, warning), 1u) << last.err;
    EXPECT_EQ(last.out, cl.out);
}

// Generated names are the type and the smallest free number; named devices,
// devices with options and devices derived from their own type serve
// hwupload like any other.
TEST_F(HwDevices, NamesOptionsAndDerivation) {
    const std::string in = zvtest::fixture("tiny.y4m");
    struct Case {
        AVHWDeviceType type;
        std::vector<std::string> devices;
        std::string filter_device;
    };
    const std::vector<Case> cases = {
        {AV_HWDEVICE_TYPE_VULKAN, {"vulkan=vulkan0:0", "vulkan"}, "vulkan1"},
        {AV_HWDEVICE_TYPE_VULKAN, {"vulkan=vk", "vulkan=same@vk"}, "same"},
        {AV_HWDEVICE_TYPE_OPENCL, {"opencl=cl:0.0"}, "cl"},
        {AV_HWDEVICE_TYPE_OPENCL, {"opencl=cl,device_type=cpu"}, "cl"},
        {AV_HWDEVICE_TYPE_OPENCL, {"opencl=cl", "opencl=same@cl"}, "same"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.devices.back());
        ZV_REQUIRE_DEVICE(c.type);
        std::vector<std::string> a;
        for (const std::string& d : c.devices)
            a.insert(a.end(), {"-init_hw_device", d});
        a.insert(a.end(), {"-filter_hw_device", c.filter_device, "-i", in, "-vf",
                           "format=nv12,hwupload,hwdownload,format=nv12"});
        EXPECT_EQ(md5s(a, with(zvtest::vulkan_transfer_env())), md5s({"-i", in, "-vf", "format=nv12"}));
    }
}

// Lavapipe cannot decode video: -hwaccel vulkan sets the device up, the
// codec's hardware set-up fails and decoding goes on in software.
TEST_F(HwDevices, VulkanHwaccelFallsBackToSoftwareDecoding) {
    if (!zvtest::have_h264_encoder())
        GTEST_SKIP() << "the fixtures hold no H.264";
    ZV_REQUIRE_DEVICE(AV_HWDEVICE_TYPE_VULKAN);
    const std::string in = zvtest::fixture("h264_aac.mp4");
    const std::string plain = md5s({"-i", in, "-an"});
    for (std::vector<std::string> hw : {std::vector<std::string>{"-hwaccel", "vulkan"},
                                        {"-init_hw_device", "vulkan=vk", "-hwaccel", "vulkan", "-hwaccel_device", "vk"},
                                        {"-hwaccel", "auto"}}) {
        SCOPED_TRACE(hw.back());
        hw.insert(hw.end(), {"-i", in, "-an", "-f", "framemd5", "-"});
        RunResult r = run(hw);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(contains(r.err, "Failed setup for format vulkan")) << r.err;
        EXPECT_EQ(r.out, plain);
    }
}

TEST_F(HwDevices, AutoHwaccelWithoutDevicesDecodesInSoftware) {
    const std::string in = zvtest::fixture("h264_aac.mp4");
    RunResult r = run({"-v", "info", "-hwaccel", "auto", "-i", in, "-an", "-f", "framemd5", "-"},
                      with(zvtest::no_device_env()));
    if (contains(r.err, "Using auto hwaccel type"))
        GTEST_SKIP() << "this machine has a hardware device of its own";
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "Auto hwaccel disabled: no device found.\n")) << r.err;
    EXPECT_EQ(r.out, md5s({"-i", in, "-an"}));
}

// Every refusal: its message on standard error and the exit code (the
// error's low byte: EINVAL 234, ENOSYS 218, ENODEV 237).
TEST_F(HwDevices, RefusedCommandLines) {
    const std::string in = zvtest::fixture("h264_aac.mp4");
    struct Case {
        std::vector<std::string> args;
        std::string message;
        int exit_code;
        AVHWDeviceType needs;  // NONE: no device needed
        bool no_devices;       // run where no driver is found
    };
    const auto none = AV_HWDEVICE_TYPE_NONE;
    const auto vk = AV_HWDEVICE_TYPE_VULKAN;
    const auto cl = AV_HWDEVICE_TYPE_OPENCL;
    const std::vector<Case> cases = {
        {{"-init_hw_device", "nosuch=x"}, "Invalid device description \"nosuch=x\": unknown device type\n", 234,
         none, false},
        {{"-init_hw_device", "vulkan=v,debug"}, "Invalid device description \"vulkan=v,debug\": failed to parse options\n",
         234, none, false},
        {{"-init_hw_device", "vulkan=v:0,x"}, "Invalid device description \"vulkan=v:0,x\": failed to parse options\n",
         234, none, false},
        {{"-init_hw_device", "vulkan@nosrc"}, "Invalid device description \"vulkan@nosrc\": invalid source device name\n",
         234, none, false},
        {{"-init_hw_device", "vulkan=a", "-init_hw_device", "vulkan=a:0"},
         "Invalid device description \"vulkan=a:0\": named device already exists\n", 234, vk, false},
        {{"-init_hw_device", "opencl=cl", "-init_hw_device", "vulkan=vk@cl"}, "Device creation failed: -38.\n", 218,
         cl, false},
        {{"-init_hw_device", "vulkan=vk", "-init_hw_device", "opencl=cl@vk"}, "Device creation failed: -38.\n", 218,
         vk, false},
        {{"-init_hw_device", "vulkan:1"}, "Device creation failed: -19.\n", 237, vk, false},
        {{"-init_hw_device", "opencl:1.0"}, "Device creation failed: -19.\n", 237, cl, false},
        {{"-init_hw_device", "opencl=cl,device_type=gpu"}, "Device creation failed: -19.\n", 237, cl, false},
        {{"-filter_hw_device", "nodev"}, "Invalid filter device nodev.\n", 234, none, false},
        {{"-filter_hw_device", "a", "-filter_hw_device", "b"}, "Only one filter device can be used.\n", 234, none,
         false},
        {{"-init_hw_device", "opencl=cl", "-hwaccel", "vulkan", "-hwaccel_device", "cl", "-i", in},
         "Invalid hwaccel device specified for decoder: device cl of type opencl is not usable with hwaccel vulkan.\n",
         234, cl, false},
        {{"-init_hw_device", "vulkan=vk", "-hwaccel_device", "vk", "-i", in},
         "Invalid hwaccel device specified for decoder: device vk of type vulkan is not usable with hwaccel none.\n",
         234, vk, false},
        {{"-hwaccel", "vulkan", "-i", in}, "No device available for decoder: device type vulkan needed for codec h264.\n",
         -1, none, true},
        {{"-hwaccel", "nosuch", "-i", in}, "Unrecognized hwaccel: nosuch.\n", 234, none, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        if (c.needs != none && !usable(c.needs))
            continue;
        if (c.message.find("codec h264") != std::string::npos && !zvtest::have_h264_encoder())
            continue;
        std::vector<std::string> a = c.args;
        a.insert(a.end(), {"-f", "null", "-"});
        RunResult r = run(a, with(c.no_devices ? zvtest::no_device_env() : std::map<std::string, std::string>{}));
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        if (c.exit_code >= 0)
            EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        else
            EXPECT_NE(r.exit_code, 0) << r.err;
    }
    // The decoder's set-up failure names the cause too, and the list of
    // hwaccels comes from the libraries.
    RunResult setup = run({"-hwaccel", "vulkan", "-i", in, "-f", "null", "-"}, with(zvtest::no_device_env()));
    EXPECT_TRUE(contains(setup.err, "Hardware device setup failed for decoder: ")) << setup.err;
    RunResult unknown = run({"-hwaccel", "nosuch", "-i", in, "-f", "null", "-"});
    std::string listed = "Supported hwaccels: ";
    for (AVHWDeviceType t = av_hwdevice_iterate_types(AV_HWDEVICE_TYPE_NONE); t != AV_HWDEVICE_TYPE_NONE;
         t = av_hwdevice_iterate_types(t))
        listed += std::string(av_hwdevice_get_type_name(t)) + " ";
    EXPECT_TRUE(contains(unknown.err, listed + "\n")) << unknown.err;
}

}  // namespace
