// The decoder's hardware side: choosing a device for -hwaccel, and the
// format callback's choice of a hardware output format.
#include <cstring>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "zvtools/zorvan/common/zorvan_hwdev.h"
#include "zvtools/zorvan/dec/zorvan_dec_internal.h"

namespace zv {

namespace {

const char* type_name(AVHWDeviceType type) {
    const char* name = av_hwdevice_get_type_name(type);
    return name ? name : "none";
}

// The codec's hardware configurations that work through a device context,
// in the codec's order; null past the end.
const AVCodecHWConfig* device_config(const AVCodec* codec, int* i) {
    for (const AVCodecHWConfig* cfg; (cfg = avcodec_get_hw_config(codec, *i)); ++*i)
        if (cfg->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX)
            return cfg;
    return nullptr;
}

// -hwaccel auto: an existing device of a type the codec supports, else the
// first type for which a new device can be made, else software decoding.
int choose_auto_device(Decoder* dec, const char* device_name, HardwareDevice** dev) {
    const AVCodec* codec = dec->codec_context->codec;
    if (!avcodec_get_hw_config(codec, 0))
        return 0;
    int i = 0;
    for (const AVCodecHWConfig* cfg; (cfg = device_config(codec, &i)); i++) {
        if ((*dev = HardwareDevice::find_by_type(cfg->device_type))) {
            av_log(dec, AV_LOG_INFO, "Using auto hwaccel type %s with existing device %s.\n",
                   type_name(cfg->device_type), (*dev)->name);
            dec->hwaccel_type = cfg->device_type;
            return 0;
        }
    }
    i = 0;
    for (const AVCodecHWConfig* cfg; (cfg = device_config(codec, &i)); i++) {
        if (HardwareDevice::create_default_of_type(cfg->device_type, device_name, dev) < 0)
            continue;
        if (device_name)
            av_log(dec, AV_LOG_INFO, "Using auto hwaccel type %s with new device created from %s.\n",
                   type_name(cfg->device_type), device_name);
        else
            av_log(dec, AV_LOG_INFO, "Using auto hwaccel type %s with new default device.\n",
                   type_name(cfg->device_type));
        dec->hwaccel_type = cfg->device_type;
        return 0;
    }
    av_log(dec, AV_LOG_INFO, "Auto hwaccel disabled: no device found.\n");
    dec->hwaccel_mode = HWACCEL_NONE;
    return 0;
}

// Without -hwaccel, a registered device that the codec can use is taken
// silently; there is no failure.
HardwareDevice* any_usable_device(const AVCodec* codec) {
    int i = 0;
    for (const AVCodecHWConfig* cfg; (cfg = device_config(codec, &i)); i++)
        if (HardwareDevice* dev = HardwareDevice::find_by_type(cfg->device_type))
            return dev;
    return nullptr;
}

int generic_device(Decoder* dec, HardwareDevice** dev) {
    *dev = HardwareDevice::find_by_type(dec->hwaccel_type);
    if (!*dev && dec->hwaccel_type == AV_HWDEVICE_TYPE_QSV)
        *dev = HardwareDevice::find_by_name("__qsv_device");
    if (*dev)
        return 0;
    return HardwareDevice::create_default_of_type(dec->hwaccel_type, nullptr, dev);
}

int named_device(Decoder* dec, const char* device_name, HardwareDevice** dev, bool* required) {
    if ((*dev = HardwareDevice::find_by_name(device_name))) {
        if (dec->hwaccel_mode == HWACCEL_AUTO) {
            dec->hwaccel_type = (*dev)->type;
            return 0;
        }
        if ((*dev)->type != dec->hwaccel_type) {
            av_log(dec, AV_LOG_ERROR,
                   "Invalid hwaccel device specified for decoder: device %s of type %s is not usable with "
                   "hwaccel %s.\n",
                   (*dev)->name, type_name((*dev)->type), type_name(dec->hwaccel_type));
            return AVERROR(EINVAL);
        }
        return 0;
    }
    if (dec->hwaccel_mode == HWACCEL_AUTO)
        return choose_auto_device(dec, device_name, dev);
    if (dec->hwaccel_mode == HWACCEL_GENERIC) {
        *required = true;
        return HardwareDevice::create_default_of_type(dec->hwaccel_type, device_name, dev);
    }
    return 0;
}

}  // namespace

int dec_setup_hw_device(Decoder* dec, const char* device_name) {
    HardwareDevice* dev = nullptr;
    bool required = false;
    int err = 0;
    if (device_name) {
        err = named_device(dec, device_name, &dev, &required);
    } else if (dec->hwaccel_mode == HWACCEL_AUTO) {
        err = choose_auto_device(dec, nullptr, &dev);
    } else if (dec->hwaccel_mode == HWACCEL_GENERIC) {
        required = true;
        err = generic_device(dec, &dev);
    } else {
        dev = any_usable_device(dec->codec_context->codec);
    }

    if (dev && err >= 0) {
        dec->codec_context->hw_device_ctx = av_buffer_ref(dev->device_context);
        return dec->codec_context->hw_device_ctx ? 0 : AVERROR(ENOMEM);
    }
    if (!dev && required) {
        av_log(dec, AV_LOG_ERROR, "No device available for decoder: device type %s needed for codec %s.\n",
               type_name(dec->hwaccel_type), dec->codec_context->codec->name);
        if (err < 0)
            av_log(dec, AV_LOG_ERROR, "Hardware device setup failed for decoder: %s\n", err_str(err).c_str());
    }
    return err < 0 ? err : 0;
}

// Walks the offered hardware formats and takes the first one for which
// the codec has a device configuration of the decoder's device type; the
// first software format ends the walk and is the fallback.
AVPixelFormat dec_choose_hw_format(Decoder* dec, const AVPixelFormat* fmts) {
    const AVCodec* codec = dec->codec_context->codec;
    const AVPixelFormat* p = fmts;
    for (; *p != AV_PIX_FMT_NONE; p++) {
        const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(*p);
        if (!desc || !(desc->flags & AV_PIX_FMT_FLAG_HWACCEL))
            break;
        if (dec->hwaccel_mode != HWACCEL_AUTO && dec->hwaccel_mode != HWACCEL_GENERIC)
            continue;
        int i = 0;
        for (const AVCodecHWConfig* cfg; (cfg = device_config(codec, &i)); i++) {
            if (cfg->pix_fmt != *p)
                continue;
            if (cfg->device_type == dec->hwaccel_type) {
                dec->hw_pixel_format = *p;
                return *p;
            }
            break;
        }
    }
    return *p;
}

}  // namespace zv
