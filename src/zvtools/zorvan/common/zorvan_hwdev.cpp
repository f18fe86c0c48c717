// The hardware device registry and the parser of -init_hw_device arguments.
#include "zvtools/zorvan/common/zorvan_hwdev.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

#include "zvtools/base/zv_common.h"
#include "zvtools/zorvan/common/zorvan_state.h"

namespace zv {

namespace {

// Device records are created, looked up and handed out from one list that a single mutex guards. A
// textual spec is parsed completely before the lock is taken; then name selection, device creation
// and registration run under one hold of it, so two threads cannot end up with the same name.
// Helpers ending in _locked expect the caller to hold the mutex, which is not recursive, so
// calling a public lookup from inside a locked region would deadlock.
std::mutex registry_lock;
// Holds pointers rather than records, so growth of the vector does not move a device that a caller
// already points to.
std::vector<HardwareDevice*> registry;  // guarded by registry_lock; creation order

HardwareDevice* find_by_name_locked(const char* name) {
    for (HardwareDevice* dev : registry)
        if (!strcmp(dev->name, name))
            return dev;
    return nullptr;
}

// The type's name followed by the smallest number that no device uses as
// its name (cuda0, cuda1, ...); null when all are taken or on ENOMEM.
char* generate_name_locked(AVHWDeviceType type) {
    // With cuda0 and cuda1 registered, the loop frees two candidates and returns cuda2. A gap is
    // reused: if only cuda1 exists, the result is cuda0.
    const char* type_name = av_hwdevice_get_type_name(type);
    for (int i = 0; i < 1000; i++) {
        char* name = av_asprintf("%s%d", type_name, i);
        // A failed allocation leaves through this return too, so null reaches the caller before
        // the lookup could compare against it.
        if (!name || !find_by_name_locked(name))
            return name;
        av_free(name);
    }
    return nullptr;
}

// Turns the vector's allocation exception into a false result, so that register_locked can release
// what it owns and report an error code.
bool append_device(HardwareDevice* dev) noexcept {
    try {
        registry.push_back(dev);
        return true;
    } catch (...) {
        return false;
    }
}

// Takes ownership of name and ref.
int register_locked(char* name, AVHWDeviceType type, AVBufferRef* ref, HardwareDevice** out) {
    auto* dev = static_cast<HardwareDevice*>(av_mallocz(sizeof(HardwareDevice)));
    // dev may be null or allocated but not listed here; av_free accepts both. Name and reference
    // are released as well, so callers must not touch them after a failure.
    if (!dev || !append_device(dev)) {
        av_free(dev);
        av_free(name);
        av_buffer_unref(&ref);
        return AVERROR(ENOMEM);
    }
    dev->name = name;
    dev->type = type;
    dev->device_context = ref;
    if (out)
        *out = dev;
    return 0;
}

int creation_failed(int err) {
    av_log(nullptr, AV_LOG_ERROR, "Device creation failed: %d.\n", err);
    return err;
}

int spec_error(const char* spec, const char* reason) {
    av_log(nullptr, AV_LOG_ERROR, "Invalid device description \"%s\": %s\n", spec, reason);
    return AVERROR(EINVAL);
}

// What one -init_hw_device argument asks for, parsed before anything is created.
struct DeviceSpec {
    AVHWDeviceType type = AV_HWDEVICE_TYPE_NONE;
    std::string name;         // empty: generate one
    std::string device;       // empty: none
    std::string source;       // derive from this registered device
    bool derive = false;
    Dict options;
};

// Parses the argument into *ds; null on success, else the reason.
const char* parse_spec(const char* spec, DeviceSpec* ds) {
    // For "cuda=gpu:1,a=b" the type ends at k = 4, the name becomes "gpu", the device "1" and the
    // options "a=b".
    size_t k = strcspn(spec, ":=@");
    std::string type_name(spec, k);
    ds->type = av_hwdevice_find_type_by_name(type_name.c_str());
    if (ds->type == AV_HWDEVICE_TYPE_NONE)
        return "unknown device type";
    const char* p = spec + k;
    if (*p == '=') {
        size_t n = strcspn(p + 1, ":@,");
        ds->name.assign(p + 1, n);
        p += 1 + n;
    }
    // The text may end right after the type or the name; device, source and options then stay
    // empty.
    if (!*p)
        return nullptr;
    if (*p == ',') {
        if (av_dict_parse_string(ds->options.addr(), p + 1, "=", ",", 0) < 0)
            return "failed to parse options";
        return nullptr;
    }
    // The device text runs to the first comma, so it may itself contain colons; everything after
    // that comma is read as options.
    if (*p == ':') {
        const char* comma = strchr(p + 1, ',');
        if (!comma) {
            ds->device = p + 1;
            return nullptr;
        }
        ds->device.assign(p + 1, comma - (p + 1));
        if (av_dict_parse_string(ds->options.addr(), comma + 1, "=", ",", 0) < 0)
            return "failed to parse options";
        return nullptr;
    }
    if (*p == '@') {
        // The whole rest is the source's name, commas included, so a derived device takes no
        // options.
        ds->derive = true;
        ds->source = p + 1;
        return nullptr;
    }
    return "parse error";
}

}  // namespace

int HardwareDevice::create_from_spec(const char* spec, HardwareDevice** out) {
    DeviceSpec ds;
    if (const char* reason = parse_spec(spec, &ds))
        return spec_error(spec, reason);

    std::lock_guard<std::mutex> lock(registry_lock);
    char* name = nullptr;
    if (!ds.name.empty()) {
        // Checked before the device is created, so a duplicate name costs no device setup.
        if (find_by_name_locked(ds.name.c_str()))
            return spec_error(spec, "named device already exists");
        name = av_strdup(ds.name.c_str());
    } else {
        name = generate_name_locked(ds.type);
    }
    if (!name)
        return AVERROR(ENOMEM);

    AVBufferRef* ref = nullptr;
    int ret;
    if (ds.derive) {
        // The source must already be registered, which makes the order of the device arguments
        // matter.
        HardwareDevice* src = find_by_name_locked(ds.source.c_str());
        if (!src) {
            av_free(name);
            return spec_error(spec, "invalid source device name");
        }
        ret = av_hwdevice_ctx_create_derived(&ref, ds.type, src->device_context, 0);
    } else {
        // An empty device text is passed as null, as if none had been given.
        ret = av_hwdevice_ctx_create(&ref, ds.type, ds.device.empty() ? nullptr : ds.device.c_str(),
                                     ds.options.get(), 0);
    }
    if (ret < 0) {
        av_free(name);
        return creation_failed(ret);
    }
    // Ownership of name and ref passes on here, whether or not registration succeeds.
    return register_locked(name, ds.type, ref, out);
}

int HardwareDevice::create_default_of_type(AVHWDeviceType type, const char* device, HardwareDevice** out) {
    std::lock_guard<std::mutex> lock(registry_lock);
    // Taken under the same lock as the registration below, so the number stays free until it is
    // used.
    char* name = generate_name_locked(type);
    if (!name)
        return AVERROR(ENOMEM);
    AVBufferRef* ref = nullptr;
    int ret = av_hwdevice_ctx_create(&ref, type, device, nullptr, 0);
    if (ret < 0) {
        av_free(name);
        return creation_failed(ret);
    }
    return register_locked(name, type, ref, out);
}

HardwareDevice* HardwareDevice::find_by_name(const char* name) {
    std::lock_guard<std::mutex> lock(registry_lock);
    return find_by_name_locked(name);
}

HardwareDevice* HardwareDevice::find_by_type(AVHWDeviceType type) {
    std::lock_guard<std::mutex> lock(registry_lock);
    HardwareDevice* found = nullptr;
    for (HardwareDevice* dev : registry) {
        if (dev->type != type)
            continue;
        // A second match makes the type ambiguous, so the result is null rather than the first
        // device found.
        if (found)
            return nullptr;
        found = dev;
    }
    return found;
}

int HardwareDevice::set_filter_device(const char* name) {
    if (transcoder.settings.filter_device) {
        av_log(nullptr, AV_LOG_ERROR, "Only one filter device can be used.\n");
        return AVERROR(EINVAL);
    }
    // Takes and releases the registry lock by itself, so this function must not hold it here.
    HardwareDevice* dev = find_by_name(name);
    if (!dev) {
        av_log(nullptr, AV_LOG_ERROR, "Invalid filter device %s.\n", name);
        return AVERROR(EINVAL);
    }
    transcoder.settings.filter_device = dev;
    return 0;
}

AVBufferRef* HardwareDevice::pick_for_filters() {
    // An explicit choice wins without a warning. The caller gets its own reference and must
    // release it.
    if (HardwareDevice* chosen = transcoder.settings.filter_device)
        return av_buffer_ref(chosen->device_context);
    std::lock_guard<std::mutex> lock(registry_lock);
    if (registry.empty())
        return nullptr;
    // Without a choice, the most recently registered device is used.
    HardwareDevice* dev = registry.back();
    if (registry.size() > 1)
        av_log(nullptr, AV_LOG_WARNING,
               "There are %d hardware devices. device %s of type %s is picked for filters by default. Set "
               "hardware device explicitly with the filter_hw_device option if device %s is not usable for "
               "filters.\n",
               static_cast<int>(registry.size()), dev->name, av_hwdevice_get_type_name(dev->type), dev->name);
    return av_buffer_ref(dev->device_context);
}

void HardwareDevice::free_all() {
    std::lock_guard<std::mutex> lock(registry_lock);
    for (HardwareDevice* dev : registry) {
        av_freep(&dev->name);
        av_buffer_unref(&dev->device_context);
        av_free(dev);
    }
    registry.clear();
    // The chosen filter device points into the registry, so it must be cleared along with it or it
    // would dangle.
    transcoder.settings.filter_device = nullptr;
}

int HardwareDevice::count() {
    std::lock_guard<std::mutex> lock(registry_lock);
    return static_cast<int>(registry.size());
}

}  // namespace zv
