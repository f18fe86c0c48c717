/*
 * Decides which Vulkan and OpenCL drivers the tests see, by setting the loaders' variables in this
 * process or by building an environment for a child. device_available applies the software drivers
 * before it creates a device, then remembers the outcome for each type under a lock. The
 * environments for children refer to paths under temp_dir, which last until this process exits.
 */
#include "support/sw_devices.h"

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>

#include "support/run_program.h"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/error.h>
}

#ifndef ZV_SW_DEVICES_DIR
#define ZV_SW_DEVICES_DIR ""
#endif

namespace zvtest {

namespace {

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

}  // namespace

// The outcome of the first call holds for the whole process. Both driver paths must exist; if one
// is missing, no variable is set for the other either.
bool use_sw_device_drivers() {
    static std::once_flag once;
    static bool present = false;
    std::call_once(once, [] {
        const std::string dir = ZV_SW_DEVICES_DIR;
        const std::string vulkan = dir + "/vulkan/lvp_icd.json";
        const std::string opencl = dir + "/OpenCL/vendors";
        if (dir.empty() || !exists(vulkan) || !exists(opencl))
            return;
        present = true;
        // VK_DRIVER_FILES replaces the loader's search; loaders before
        // 1.3.207 read the older name.
        setenv("VK_DRIVER_FILES", vulkan.c_str(), 1);
        setenv("VK_ICD_FILENAMES", vulkan.c_str(), 1);
        setenv("OCL_ICD_VENDORS", opencl.c_str(), 1);
        // Nothing in the home folder; and lavapipe's default of one
        // rendering thread per core only crowds parallel test runs.
        setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
        setenv("POCL_CACHE_DIR", temp_dir().c_str(), 1);
        setenv("LP_NUM_THREADS", "2", 1);
    });
    return present;
}

std::map<std::string, std::string> no_device_env() {
    // Both Vulkan names point to a file that is not created here, and the OpenCL vendor directory
    // has no entries.
    static const std::string empty = temp_dir();
    return {{"VK_DRIVER_FILES", empty + "/none.json"},
            {"VK_ICD_FILENAMES", empty + "/none.json"},
            {"OCL_ICD_VENDORS", empty}};
}

std::map<std::string, std::string> vulkan_transfer_env() {
    static const std::string supp = [] {
        std::string path = temp_dir() + "/vulkan_transfer.supp";
        write_file(path,
                   "leak:libvulkan_lvp.so\n"
                   "leak:av_hwdevice_ctx_create\n"
                   "leak:av_hwframe_ctx_init\n"
                   "leak:av_hwframe_get_buffer\n"
                   "leak:av_hwframe_transfer_data\n");
        return path;
    }();
    // The child's variable replaces the inherited one, so options already set are kept in front:
    // a=1 becomes a=1:fast_unwind_on_malloc=0.
    const char* asan = getenv("ASAN_OPTIONS");
    std::string asan_options = asan && *asan ? std::string(asan) + ":" : "";
    const char* lsan = getenv("LSAN_OPTIONS");
    std::string lsan_options = lsan && *lsan ? std::string(lsan) + ":" : "";
    return {{"ASAN_OPTIONS", asan_options + "fast_unwind_on_malloc=0"},
            {"LSAN_OPTIONS", lsan_options + "suppressions=" + supp + ":print_suppressions=0"}};
}

// Failures are remembered like successes and not tried again. On failure why is written through,
// so it must not be null.
bool device_available(AVHWDeviceType type, std::string* why) {
    static std::mutex lock;
    static std::map<AVHWDeviceType, int> tried;  // the creation result per type
    std::lock_guard<std::mutex> guard(lock);
    auto it = tried.find(type);
    if (it == tried.end()) {
        use_sw_device_drivers();
        AVBufferRef* ref = nullptr;
        int ret = av_hwdevice_ctx_create(&ref, type, nullptr, nullptr, 0);
        // Only the return code matters, so the device is released at once; a failed creation
        // leaves a null reference, which unref accepts.
        av_buffer_unref(&ref);
        it = tried.emplace(type, ret).first;
    }
    if (it->second >= 0)
        return true;
    char text[AV_ERROR_MAX_STRING_SIZE];
    av_strerror(it->second, text, sizeof(text));
    const char* name = av_hwdevice_get_type_name(type);
    *why = std::string("no ") + (name ? name : "unknown") + " device can be created (" + text + ")";
    return false;
}

}  // namespace zvtest
