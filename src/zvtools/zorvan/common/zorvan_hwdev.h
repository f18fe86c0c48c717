// The process-wide registry of hardware devices: created from -init_hw_device
// arguments or on demand by decoders, and handed to filter graphs.
//
// Threads: devices are created on the main thread while options are parsed
// and decoders opened, and by a loopback decoder's thread when it opens
// lazily; filter threads read the registry when they configure. One mutex
// guards the registry, and devices are never removed before free_all, so a
// device pointer handed out stays valid until the program ends.
#pragma once

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/hwcontext.h>
}

namespace zv {

struct HardwareDevice {
    char* name;                   // av_malloc'ed; unique in the registry
    AVHWDeviceType type;
    AVBufferRef* device_context;  // owned reference

    // -init_hw_device: parses spec ("type[=name][:device[,key=value...]]",
    // "type[=name][,key=value...]" or "type[=name]@source"), creates the
    // device and registers it. *out (may be null) gets it. 0 or a negative
    // error (logged).
    static int create_from_spec(const char* spec, HardwareDevice** out);
    // Creates and registers a device of type with a generated name from the
    // device text (may be null). 0 or a negative error (logged).
    static int create_default_of_type(AVHWDeviceType type, const char* device, HardwareDevice** out);
    // The first device named name, or null.
    static HardwareDevice* find_by_name(const char* name);
    // The device of type when exactly one is registered, else null.
    static HardwareDevice* find_by_type(AVHWDeviceType type);
    // -filter_hw_device: chooses the device filters get. 0 or AVERROR(EINVAL)
    // (logged) for a second choice or an unknown name.
    static int set_filter_device(const char* name);
    // A new reference to the device for filter graphs, or null. Warns when
    // it picks among several devices.
    static AVBufferRef* pick_for_filters();
    // Frees every device and the registry (program end, main thread).
    static void free_all();
    // Devices registered so far (for tests and listings).
    static int count();
};

}  // namespace zv
