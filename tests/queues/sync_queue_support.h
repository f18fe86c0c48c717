// Small builders shared by the sync queue tests.
#pragma once

#include "zvtools/queues/sync_queue.h"
#include "zvtools/base/zv_common.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

#include <gtest/gtest.h>

#include <cstring>

namespace sqtest {

// A frame without data: the sync queue only looks at its timing.
inline zv::FramePtr timed_frame(int64_t pts, int64_t duration, AVRational tb) {
    zv::FramePtr f(av_frame_alloc());
    f->pts = pts;
    f->duration = duration;
    f->time_base = tb;
    return f;
}

inline zv::PacketPtr timed_packet(int64_t pts, int64_t duration, AVRational tb,
                                  int payload = 0) {
    zv::PacketPtr p(av_packet_alloc());
    if (payload) {
        EXPECT_EQ(av_new_packet(p.get(), payload), 0);  // resets the timing fields
    }
    p->pts = p->dts = pts;
    p->duration = duration;
    p->time_base = tb;
    return p;
}

// The value stored for sample `index` of channel `ch`: every sample of a
// stream is distinct, so reordering, loss and duplication all show.
inline uint32_t pattern(int64_t index, int ch) {
    return static_cast<uint32_t>(index * 16 + ch + 1);
}

inline uint8_t* sample_ptr(const AVFrame* f, int i, int ch) {
    const AVSampleFormat fmt = static_cast<AVSampleFormat>(f->format);
    const int bps = av_get_bytes_per_sample(fmt);
    const int channels = f->ch_layout.nb_channels;
    if (av_sample_fmt_is_planar(fmt))
        return f->extended_data[ch] + static_cast<ptrdiff_t>(i) * bps;
    return f->extended_data[0] + (static_cast<ptrdiff_t>(i) * channels + ch) * bps;
}

inline void fill_pattern(AVFrame* f, int64_t first_index) {
    const int bps = av_get_bytes_per_sample(static_cast<AVSampleFormat>(f->format));
    for (int i = 0; i < f->nb_samples; i++)
        for (int ch = 0; ch < f->ch_layout.nb_channels; ch++) {
            const uint32_t v = pattern(first_index + i, ch);
            memcpy(sample_ptr(f, i, ch), &v, bps);  // little-endian: the low bytes
        }
}

// Index of the first sample whose content differs from the pattern, or -1.
inline int first_mismatch(const AVFrame* f, int64_t first_index) {
    const int bps = av_get_bytes_per_sample(static_cast<AVSampleFormat>(f->format));
    for (int i = 0; i < f->nb_samples; i++)
        for (int ch = 0; ch < f->ch_layout.nb_channels; ch++) {
            uint32_t want = pattern(first_index + i, ch), got = 0;
            memcpy(&got, sample_ptr(f, i, ch), bps);
            if (memcmp(&got, &want, bps) != 0)
                return i;
        }
    return -1;
}

// An audio frame with library-aligned buffers, time base 1/rate, pts equal
// to its first sample's index, filled with the pattern.
inline zv::FramePtr audio_frame(AVSampleFormat fmt, int channels, int nb_samples,
                                int64_t first_index, int rate = 48000) {
    zv::FramePtr f(av_frame_alloc());
    f->format = fmt;
    f->nb_samples = nb_samples;
    f->sample_rate = rate;
    av_channel_layout_default(&f->ch_layout, channels);
    EXPECT_EQ(av_frame_get_buffer(f.get(), 0), 0);
    f->time_base = AVRational{1, rate};
    f->pts = first_index;
    fill_pattern(f.get(), first_index);
    return f;
}

}  // namespace sqtest
