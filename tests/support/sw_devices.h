// Software drivers for the tests of hardware devices: Vulkan through Mesa's
// lavapipe and OpenCL through pocl, added to the private copy of the media
// libraries by scripts/setup_sw_devices.sh. The copy's own loaders find them
// only through the environment, so tests point the loaders there before any
// device is created; child programs inherit it.
#pragma once

#include <map>
#include <string>

extern "C" {
#include <libavutil/hwcontext.h>
}

namespace zvtest {

// Points this process's (and its children's) Vulkan and OpenCL loaders at
// the software drivers, replacing any other choice so that the devices the
// tests see are known; the drivers' caches go to a temporary folder.
// Idempotent. False when the drivers are not installed.
bool use_sw_device_drivers();

// Environment for a child that must find no device at all.
std::map<std::string, std::string> no_device_env();

// Environment for a child that moves frames through a Vulkan device: the
// libraries' Vulkan transfers leave a reference cycle behind at exit (seen
// without any code of ours), which the leak checker of sanitizer builds
// would report; these suppress exactly those allocations, with full stacks
// so that leaks of ours around them are still found.
std::map<std::string, std::string> vulkan_transfer_env();

// Whether a device of this type can be created here: tried once per process
// and type (after use_sw_device_drivers()). When it cannot, *why says so.
bool device_available(AVHWDeviceType type, std::string* why);

}  // namespace zvtest

// Skips the test when no device of the type can be created, except that
// where the software drivers are installed (as on CI) failing to create one
// is a fault of its own and fails the test.
#define ZV_REQUIRE_DEVICE(type)                                                                \
    do {                                                                                       \
        std::string zv_why_;                                                                   \
        if (!zvtest::device_available((type), &zv_why_)) {                                     \
            if (zvtest::use_sw_device_drivers())                                               \
                FAIL() << "the software drivers are installed, yet " << zv_why_;               \
            GTEST_SKIP() << zv_why_ << " (scripts/setup_sw_devices.sh provides software ones)"; \
        }                                                                                      \
    } while (0)
