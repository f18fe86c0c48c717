// Timestamp offsets of the opened inputs, adjusted once every input is open:
// start-time correction for formats with timestamp discontinuities, and
// -isync, which shifts an input onto the clock of another.
#include <algorithm>

#include "zvtools/zorvan/opt/zorvan_opt.h"

namespace zv {

namespace {

// The earliest start (us) over the streams that will be read, or INT64_MAX.
int64_t earliest_stream_start(const AVFormatContext* ic) {
    int64_t start = INT64_MAX;
    for (unsigned j = 0; j < ic->nb_streams; j++) {
        const AVStream* st = ic->streams[j];
        if (st->discard == AVDISCARD_ALL || st->start_time == AV_NOPTS_VALUE)
            continue;
        start = std::min(start, av_rescale_q(st->start_time, st->time_base, kTimeBaseQ));
    }
    return start;
}

void correct_start_time(int index, InputTiming& in) {
    const TranscoderSettings& s = transcoder.settings;
    const AVFormatContext* ic = in.ctx;
    *in.effective_start_time = ic->start_time;
    if (ic->start_time == AV_NOPTS_VALUE || !(ic->iformat->flags & AVFMT_TS_DISCONT))
        return;
    const int64_t new_start = earliest_stream_start(ic);
    // No stream with a known start: nothing to correct by (rather than
    // shifting every timestamp by an absurd amount).
    if (new_start == INT64_MAX || new_start == ic->start_time)
        return;
    av_log(nullptr, AV_LOG_VERBOSE, "Correcting start time of Input #%d by %lld us.\n", index,
           static_cast<long long>(new_start - ic->start_time));
    *in.effective_start_time = new_start;
    int64_t shift = 0;
    if (s.copyts && s.start_at_zero) {
        shift = -new_start;
    } else if (!s.copyts) {
        int64_t seek_start = ic->start_time + (in.start_time != AV_NOPTS_VALUE ? in.start_time : 0);
        shift = -std::max(new_start, seek_start);
    }
    *in.timestamp_shift = shift + in.user_ts_offset;
}

int64_t or_zero(int64_t t) { return t == AV_NOPTS_VALUE ? 0 : t; }

// Chooses the start times both inputs are compared by; false when neither
// the wall-clock nor the effective start is known for both.
bool comparable_starts(const InputTiming& self, const InputTiming& ref, int64_t* self_start, int64_t* ref_start) {
    if (self.ctx->start_time_realtime != AV_NOPTS_VALUE && ref.ctx->start_time_realtime != AV_NOPTS_VALUE) {
        *self_start = self.ctx->start_time_realtime;
        *ref_start = ref.ctx->start_time_realtime;
        return true;
    }
    if (*self.effective_start_time != AV_NOPTS_VALUE && *ref.effective_start_time != AV_NOPTS_VALUE) {
        *self_start = *self.effective_start_time;
        *ref_start = *ref.effective_start_time;
        return true;
    }
    return false;
}

int sync_one_input(int i, InputTiming& self, int nb_inputs) {
    const TranscoderSettings& s = transcoder.settings;
    const int r = self.sync_ref;
    if (r == -1 || r == i)
        return 0;
    InputTiming ref{};
    if (r < -1 || r >= nb_inputs || !opened_input_timing(r, &ref)) {
        av_log(nullptr, AV_LOG_FATAL, "-isync for input %d references non-existent input %d.\n", i, r);
        return AVERROR(EINVAL);
    }
    if (s.copyts && !s.start_at_zero) {
        av_log(nullptr, AV_LOG_FATAL, "Use of -isync requires that start_at_zero be set if copyts is set.\n");
        return AVERROR(EINVAL);
    }
    if (ref.sync_ref != -1 && ref.sync_ref != r) {
        av_log(nullptr, AV_LOG_ERROR, "-isync for input %d references a resynced input %d. Sync not set.\n", i, r);
        return 0;
    }
    int64_t self_start = 0, ref_start = 0;
    if (!comparable_starts(self, ref, &self_start, &ref_start)) {
        av_log(nullptr, AV_LOG_INFO,
               "Unable to identify start times for Inputs #%d and %d both. No sync adjustment made.\n", i, r);
        return 0;
    }
    int64_t adjustment = self_start - ref_start + ref.user_ts_offset;
    if (!s.copyts)
        adjustment += or_zero(self.start_time) - or_zero(ref.start_time);
    *self.timestamp_shift += adjustment;
    av_log(nullptr, AV_LOG_INFO, "Adjusted ts offset for Input #%d by %lld us to sync with Input #%d.\n", i,
           static_cast<long long>(adjustment), r);
    return 0;
}

}  // namespace

void correct_input_start_times() {
    for (int i = 0; i < nb_opened_inputs(); i++) {
        InputTiming in{};
        if (opened_input_timing(i, &in))
            correct_start_time(i, in);
    }
}

int apply_isync_offsets() {
    const int n = nb_opened_inputs();
    for (int i = 0; i < n; i++) {
        InputTiming self{};
        if (!opened_input_timing(i, &self))
            continue;
        int ret = sync_one_input(i, self, n);
        if (ret < 0)
            return ret;
    }
    return 0;
}

}  // namespace zv
