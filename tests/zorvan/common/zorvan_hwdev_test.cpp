// The hardware device registry: refused descriptions leave it untouched,
// generated names take the smallest free number (and run out), lookups by
// type need exactly one device, and the device filters get, with its
// warning. Devices are real ones (lavapipe's Vulkan); tests that need one
// skip where none can be created.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/sw_devices.h"
#include "zvtools/zorvan/common/zorvan_hwdev.h"
#include "zvtools/zorvan/common/zorvan_state.h"

extern "C" {
#include <libavutil/error.h>
}

namespace {

using zv::HardwareDevice;

// The registry is static state of the whole process, so each test has to leave it empty for the
// next one. Messages pile up in log for as long as the test runs, which is why the tests clear it
// before a step whose exact output they compare.
class Registry : public testing::Test {
protected:
    static void SetUpTestSuite() { zvtest::use_sw_device_drivers(); }
    // Runs after a failed ASSERT as well, so devices of a broken test cannot take names or change
    // counts in the next one.
    void TearDown() override { HardwareDevice::free_all(); }
    zvtest::LogCapture log;
};

TEST_F(Registry, RefusedDescriptionsCreateNothing) {
    struct Case {
        const char* spec;
        const char* reason;
    };
    // After the type, "=" starts a name, ":" a device, "@" a source device and "," the options. No
    // case asks for a real device, so the test also runs on machines where none can be created.
    for (Case c : {Case{"nosuch", "unknown device type"}, Case{"=x", "unknown device type"},
                   Case{"opencl,device_type=cpu", "unknown device type"},  // options follow a name or device
                   Case{"vulkan=v,novalue", "failed to parse options"},
                   Case{"vulkan:0,novalue", "failed to parse options"},
                   Case{"vulkan@nosrc", "invalid source device name"},
                   Case{"vulkan=v@nosrc", "invalid source device name"}}) {
        SCOPED_TRACE(c.spec);
        // The comparison below is with the whole list of errors, so a message left from the
        // previous case would fail this one.
        log.clear();
        HardwareDevice* dev = nullptr;
        EXPECT_EQ(HardwareDevice::create_from_spec(c.spec, &dev), AVERROR(EINVAL));
        EXPECT_EQ(dev, nullptr);
        EXPECT_EQ(log.errors(), std::vector<std::string>{"Invalid device description \"" + std::string(c.spec) +
                                                         "\": " + c.reason + "\n"});
    }
    // Checked once after the loop, so it covers every refused description together.
    EXPECT_EQ(HardwareDevice::count(), 0);
}

TEST_F(Registry, GeneratedNamesTakeTheSmallestFreeNumber) {
    ZV_REQUIRE_DEVICE(AV_HWDEVICE_TYPE_VULKAN);
    // Taking vulkan1 by hand leaves a hole at 0. The next generated name must fill that hole, and
    // the one after it must step over 1 and become vulkan2; a plain counter of devices would give
    // vulkan1 first and clash.
    HardwareDevice* named = nullptr;
    ASSERT_EQ(HardwareDevice::create_from_spec("vulkan=vulkan1", &named), 0);
    HardwareDevice* first = nullptr;
    ASSERT_EQ(HardwareDevice::create_from_spec("vulkan", &first), 0);
    EXPECT_STREQ(first->name, "vulkan0");
    HardwareDevice* next = nullptr;
    // Creating by type, without a description, draws from the same set of generated names.
    ASSERT_EQ(HardwareDevice::create_default_of_type(AV_HWDEVICE_TYPE_VULKAN, nullptr, &next), 0);
    EXPECT_STREQ(next->name, "vulkan2");
    EXPECT_EQ(next->type, AV_HWDEVICE_TYPE_VULKAN);

    // A device derived from its own type is the source device again, so a
    // thousand names are cheap; after vulkan999 there is none left.
    for (int i = 3; i < 1000; i++)
        ASSERT_EQ(HardwareDevice::create_from_spec(("vulkan=vulkan" + std::to_string(i) + "@vulkan0").c_str(), nullptr),
                  0);
    // Two references to one buffer are different AVBufferRef objects, so sameness is judged by the
    // data pointer they share.
    EXPECT_EQ(HardwareDevice::find_by_name("vulkan999")->device_context->data, first->device_context->data);
    // All numbers from 0 to 999 are taken, which is reported as ENOMEM and not as the EINVAL of a
    // bad description.
    EXPECT_EQ(HardwareDevice::create_from_spec("vulkan@vulkan0", nullptr), AVERROR(ENOMEM));
    // Three devices came before the loop and 997 in it (3 to 999). The refused request added
    // nothing.
    EXPECT_EQ(HardwareDevice::count(), 1000);
}

TEST_F(Registry, LookupsAndTheDeviceForFilters) {
    // Stands before the device requirement so that the empty registry is checked even where the
    // rest of the test is skipped.
    EXPECT_EQ(HardwareDevice::pick_for_filters(), nullptr);
    ZV_REQUIRE_DEVICE(AV_HWDEVICE_TYPE_VULKAN);
    HardwareDevice* a = nullptr;
    ASSERT_EQ(HardwareDevice::create_from_spec("vulkan=a:0", &a), 0);
    EXPECT_EQ(HardwareDevice::find_by_type(AV_HWDEVICE_TYPE_VULKAN), a);
    EXPECT_EQ(HardwareDevice::find_by_type(AV_HWDEVICE_TYPE_OPENCL), nullptr);
    // The caller gets a reference of its own and has to unref it; the registry's device stays
    // usable afterwards, as the later lookups show.
    AVBufferRef* only = HardwareDevice::pick_for_filters();
    ASSERT_NE(only, nullptr);
    EXPECT_EQ(only->data, a->device_context->data);
    av_buffer_unref(&only);
    EXPECT_TRUE(log.at(AV_LOG_WARNING).empty());

    log.clear();
    // The name a is already in use. The refusal must not replace or remove the first device, which
    // is still found by name further down.
    EXPECT_EQ(HardwareDevice::create_from_spec("vulkan=a", nullptr), AVERROR(EINVAL));
    EXPECT_EQ(log.errors(),
              std::vector<std::string>{"Invalid device description \"vulkan=a\": named device already exists\n"});
    HardwareDevice* b = nullptr;
    ASSERT_EQ(HardwareDevice::create_from_spec("vulkan=b", &b), 0);
    // Two of a type: a lookup by type finds none, so a decoder makes its own.
    EXPECT_EQ(HardwareDevice::find_by_type(AV_HWDEVICE_TYPE_VULKAN), nullptr);
    EXPECT_EQ(HardwareDevice::find_by_name("a"), a);
    EXPECT_EQ(HardwareDevice::find_by_name("c"), nullptr);

    log.clear();
    // With two devices and no filter device set, the one created last is taken, and the warning
    // tells the user how to choose.
    AVBufferRef* last = HardwareDevice::pick_for_filters();
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->data, b->device_context->data);
    av_buffer_unref(&last);
    EXPECT_EQ(log.at(AV_LOG_WARNING),
              std::vector<std::string>{"There are 2 hardware devices. device b of type vulkan is picked for filters by "
                                       "default. Set hardware device explicitly with the filter_hw_device option if "
                                       "device b is not usable for filters.\n"});

    log.clear();
    // An unknown name fails without using up the single choice, so setting a on a later line still
    // works.
    EXPECT_EQ(HardwareDevice::set_filter_device("c"), AVERROR(EINVAL));
    EXPECT_EQ(log.errors(), std::vector<std::string>{"Invalid filter device c.\n"});
    ASSERT_EQ(HardwareDevice::set_filter_device("a"), 0);
    // A second choice is refused even though b exists, and the first one stays in force.
    EXPECT_EQ(HardwareDevice::set_filter_device("b"), AVERROR(EINVAL));
    AVBufferRef* chosen = HardwareDevice::pick_for_filters();
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(chosen->data, a->device_context->data);
    av_buffer_unref(&chosen);
    EXPECT_TRUE(log.at(AV_LOG_WARNING).empty());
    // The log was last cleared before the first set_filter_device call, so both refusals are in
    // it, in the order they happened.
    const std::vector<std::string> both = {"Invalid filter device c.\n", "Only one filter device can be used.\n"};
    EXPECT_EQ(log.errors(), both);

    HardwareDevice::free_all();
    EXPECT_EQ(HardwareDevice::count(), 0);
    // The setting points at a registered device, so freeing the devices has to reset it too or it
    // would dangle.
    EXPECT_EQ(zv::transcoder.settings.filter_device, nullptr);
}

}  // namespace
