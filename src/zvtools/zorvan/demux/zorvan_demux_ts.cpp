// The demux thread's timestamp rules: wrap correction, user offsets and
// scaling, the stream-loop shift, discontinuity repair and the prediction
// of the next dts; the duration limit, the read-rate clock and the shift of
// the next loop pass.
#include <algorithm>
#include <cmath>
#include <cstdlib>

extern "C" {
#include <libavutil/time.h>
}

#include "zvtools/zorvan/common/zorvan_state.h"
#include "zvtools/zorvan/demux/zorvan_demux_internal.h"

namespace zv {

namespace {

// Rounds to nearest but passes INT64_MIN and INT64_MAX through unscaled, so AV_NOPTS_VALUE, which
// is INT64_MIN, survives a rescale.
constexpr int kRoundPass = AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX;

int64_t to_us(int64_t ts, AVRational tb) { return av_rescale_q(ts, tb, kTimeBaseQ); }
int64_t from_us(int64_t us, AVRational tb) { return av_rescale_q(us, kTimeBaseQ, tb); }
int64_t or_zero(int64_t t) { return t == AV_NOPTS_VALUE ? 0 : t; }

// Scaling goes through double; what does not fit int64 is unknown rather
// than undefined.
int64_t scale_ts(int64_t ts, double scale) {
    if (ts == AV_NOPTS_VALUE)
        return ts;
    const double v = static_cast<double>(ts) * scale;
    // The upper bound is exclusive because 2^63 is representable as a double but not as int64.
    // Writing the test in negated form also catches NaN, for which both comparisons are false.
    if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0))
        return AV_NOPTS_VALUE;
    return static_cast<int64_t>(v);
}

// |a| > threshold seconds, compared in single precision.
bool exceeds(int64_t delta, float threshold_s) {
    return static_cast<float>(std::llabs(delta)) > threshold_s * AV_TIME_BASE;
}

// Subtracts the delta, so a positive one moves the packet earlier. Unknown timestamps stay
// unknown.
void shift_both(AVPacket* pkt, int64_t delta_us) {
    const int64_t d = from_us(delta_us, pkt->time_base);
    if (pkt->dts != AV_NOPTS_VALUE)
        pkt->dts -= d;
    if (pkt->pts != AV_NOPTS_VALUE)
        pkt->pts -= d;
}

void log_packet(const InputFile* f, InputStream* ist, const AVPacket* pkt, const char* stage) {
    const AVRational tb = pkt->time_base;
    av_log(ist, AV_LOG_INFO,
           "%s -> ist_index:%d:%d type:%s pkt_pts:%s pkt_pts_time:%s pkt_dts:%s pkt_dts_time:%s duration:%s "
           "duration_time:%s\n",
           stage, f->index, ist->index, av_get_media_type_string(ist->codec_params->codec_type),
           ts_str(pkt->pts).c_str(), ts_time_str(pkt->pts, tb).c_str(), ts_str(pkt->dts).c_str(),
           ts_time_str(pkt->dts, tb).c_str(), ts_str(pkt->duration).c_str(), ts_time_str(pkt->duration, tb).c_str());
}

// A timestamp just below the wrap point, relative to the start, really lies
// before the start. Retried while such a value is seen.
void correct_wrap(const InputFile* f, InputStream* ist, AVPacket* pkt) {
    const int w = ist->stream->pts_wrap_bits;
    if (ist->wrap_corrected || f->effective_start_time == AV_NOPTS_VALUE || w > 63)
        return;
    // Start and wrap length must be in the packet's own units. With 33 wrap bits and a start of 0
    // the wrap is 8589934592 and the halfway point 4294967296; a dts of 8589934000 lies above it
    // and becomes -592.
    const int64_t start = from_us(f->effective_start_time, pkt->time_base);
    const uint64_t wrap = 1ULL << w;
    // Assumed done until a timestamp past the halfway point clears the flag again, so the check
    // stops at the first packet that needs no correction.
    ist->wrap_corrected = 1;
    // Unsigned so that a start near the int64 limit cannot overflow.
    if (static_cast<int64_t>(static_cast<uint64_t>(start) + wrap) <= start)
        return;
    const int64_t half = static_cast<int64_t>(static_cast<uint64_t>(start) + (wrap >> 1));
    for (int64_t* ts : {&pkt->dts, &pkt->pts}) {
        if (*ts != AV_NOPTS_VALUE && *ts > half) {
            *ts = static_cast<int64_t>(static_cast<uint64_t>(*ts) - wrap);
            ist->wrap_corrected = 0;
        }
    }
}

void apply_loop_offset(InputFile* f, AVPacket* pkt) {
    const AVRational tb = pkt->time_base;
    // loop_duration covers all passes so far, and its time base may come from another stream,
    // hence the rescale.
    const int64_t offset = av_rescale_q(f->loop_duration, f->loop_duration_tb, tb);
    if (pkt->pts != AV_NOPTS_VALUE) {
        pkt->pts += offset;
        // With an audio decoder the packet duration is left out, since update_loop_duration also
        // receives the end that the decoders report. Without one, the packet's own end is the best
        // measure.
        const int64_t end = pkt->pts + (f->has_audio_decoder ? 0 : pkt->duration);
        if (f->highest_end == AV_NOPTS_VALUE || av_compare_ts(f->highest_end, f->highest_end_tb, end, tb) < 0) {
            f->highest_end = end;
            f->highest_end_tb = tb;
        }
        if (f->lowest_pts == AV_NOPTS_VALUE || av_compare_ts(f->lowest_pts, f->lowest_pts_tb, pkt->pts, tb) > 0) {
            f->lowest_pts = pkt->pts;
            f->lowest_pts_tb = tb;
        }
    }
    if (pkt->dts != AV_NOPTS_VALUE)
        pkt->dts += offset;
}

// With a predicted dts: absorb jumps in containers that have them, drop
// absurd timestamps in those that should not.
void repair_against_prediction(InputFile* f, InputStream* ist, AVPacket* pkt, int64_t dts_us, bool discont) {
    const TranscoderSettings& s = transcoder.settings;
    const int64_t next = ist->predicted_dts;
    // Both values are in microseconds and already include discont_offset, so delta is only the
    // jump not yet absorbed.
    const int64_t delta = dts_us - next;
    if (discont) {
        // A jump counts when it exceeds the threshold either way, or when dts falls more than 0.1
        // s behind the stream's last one. With a prediction of 10 s, a dts of 25 s and a threshold
        // of 10 s, delta is 15 s: the file's offset drops by 15 s for all its streams and this
        // packet moves back to 10 s.
        if (exceeds(delta, s.dts_delta_threshold) || dts_us + AV_TIME_BASE / 10 < ist->dts) {
            f->discont_offset -= delta;
            av_log(ist, AV_LOG_WARNING, "timestamp discontinuity (stream id=%d): %lld, new offset= %lld\n",
                   ist->stream->id, static_cast<long long>(delta), static_cast<long long>(f->discont_offset));
            shift_both(pkt, delta);
        }
        return;
    }
    if (exceeds(delta, s.dts_error_threshold)) {
        av_log(nullptr, AV_LOG_WARNING, "DTS %lld, next:%lld st:%d invalid dropping\n",
               static_cast<long long>(pkt->dts), static_cast<long long>(next), pkt->stream_index);
        pkt->dts = AV_NOPTS_VALUE;
    }
    // The pts is judged on its own, so one timestamp can be dropped while the other is kept. After
    // a dropped dts, ts_predict_next_dts carries on with the prediction.
    if (pkt->pts != AV_NOPTS_VALUE && exceeds(to_us(pkt->pts, pkt->time_base) - next, s.dts_error_threshold)) {
        av_log(nullptr, AV_LOG_WARNING, "PTS %lld, next:%lld invalid dropping st:%d\n",
               static_cast<long long>(pkt->pts), static_cast<long long>(next), pkt->stream_index);
        pkt->pts = AV_NOPTS_VALUE;
    }
}

int64_t advance_audio(const InputStream* ist, const AVPacket* pkt) {
    const AVCodecParameters* par = ist->codec_params;
    // Multiplying first in 64 bits keeps the precision: 1024 samples at 48000 Hz give 21333
    // microseconds. Without a sample rate the packet duration is used.
    if (par->sample_rate)
        return static_cast<int64_t>(AV_TIME_BASE) * par->frame_size / par->sample_rate;
    return to_us(pkt->duration, pkt->time_base);
}

void advance_video(InputStream* ist, const AVPacket* pkt) {
    if (ist->framerate.num) {
        // Forced input rate: the next frame boundary of that rate.
        const AVRational frame_tb = av_inv_q(ist->framerate);
        // Counting whole frames keeps rounding errors from adding up. At 25 fps a prediction of
        // 1010000 is nearest to frame 25, so the next one is frame 26, at 1040000.
        const int64_t n = av_rescale_q(ist->predicted_dts, kTimeBaseQ, frame_tb);
        ist->predicted_dts = av_rescale_q(n + 1, frame_tb, kTimeBaseQ);
        return;
    }
    if (pkt->duration) {
        ist->predicted_dts += to_us(pkt->duration, pkt->time_base);
        return;
    }
    const AVRational rate = ist->codec_params->framerate;
    if (!rate.num || !rate.den)
        return;
    const AVCodecParserContext* parser = av_stream_get_parser(ist->stream);
    // Counted in fields, at twice the frame rate: two fields at 25 fps add 40000 microseconds. For
    // codecs coded in fields the parser may report another count; a repeat_pict of 2 gives three
    // fields and 60000.
    int fields = 2;
    if (ist->codec_descriptor && (ist->codec_descriptor->props & AV_CODEC_PROP_FIELDS) && parser)
        fields = parser->repeat_pict + 1;
    ist->predicted_dts += av_rescale_q(fields, av_inv_q(av_mul_q(rate, AVRational{2, 1})), kTimeBaseQ);
}

}  // namespace

// First of the three timestamp steps; pkt->time_base must already be set. The wrap is corrected on
// the raw values, before any shift. The loop offset comes after scaling because the pass length it
// is based on was measured on scaled timestamps.
void ts_fix_offsets(InputFile* f, InputStream* ist, AVPacket* pkt) {
    const bool debug = transcoder.settings.debug_ts;
    if (debug)
        log_packet(f, ist, pkt, "demuxer");
    correct_wrap(f, ist, pkt);
    const int64_t shift = from_us(f->timestamp_shift, pkt->time_base);
    if (pkt->dts != AV_NOPTS_VALUE)
        pkt->dts += shift;
    if (pkt->pts != AV_NOPTS_VALUE)
        pkt->pts += shift;
    pkt->pts = scale_ts(pkt->pts, ist->timestamp_scale);
    pkt->dts = scale_ts(pkt->dts, ist->timestamp_scale);
    apply_loop_offset(f, pkt);
    if (debug)
        log_packet(f, ist, pkt, "demuxer+tsfixup");
}

void ts_fix_discontinuity(InputFile* f, InputStream* ist, AVPacket* pkt) {
    const TranscoderSettings& s = transcoder.settings;
    // The offset belongs to the file, so a jump found on one stream also corrects the packets of
    // the others, including types that are not checked for jumps below.
    const int64_t offset = from_us(f->discont_offset, pkt->time_base);
    if (pkt->dts != AV_NOPTS_VALUE)
        pkt->dts += offset;
    if (pkt->pts != AV_NOPTS_VALUE)
        pkt->pts += offset;

    const AVMediaType type = ist->codec_params->codec_type;
    if ((type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO) || pkt->dts == AV_NOPTS_VALUE)
        return;
    const int64_t dts_us = av_rescale_q_rnd(pkt->dts, pkt->time_base, kTimeBaseQ, static_cast<AVRounding>(kRoundPass));
    const int64_t next = ist->predicted_dts;
    const bool discont = f->format_context->iformat->flags & AVFMT_TS_DISCONT;
    if (s.copyts) {
        // Only a wrap of the timestamp bits explains a jump here.
        const int w = ist->stream->pts_wrap_bits;
        if (next != AV_NOPTS_VALUE && discont && w <= 59) {
            const int64_t wrapped = av_rescale_q_rnd(pkt->dts + (1LL << w), pkt->time_base, kTimeBaseQ,
                                                     static_cast<AVRounding>(kRoundPass));
            // Under copyts a jump is repaired only if adding one wrap brings dts at least ten
            // times closer to the prediction. With 33 bits at 90 kHz a wrap is about 95443.7 s: a
            // prediction of 95443 s and a dts of 0.5 s leave 1.2 s instead of 95442.5 s, so it is
            // a wrap.
            if (std::llabs(wrapped - next) < std::llabs(dts_us - next) / 10)
                repair_against_prediction(f, ist, pkt, dts_us, discont);
        }
    } else if (next == AV_NOPTS_VALUE) {
        // The stream's first packet has no prediction, so it is compared with the last dts of
        // whichever audio or video stream came before it.
        if (discont && f->last_dts != AV_NOPTS_VALUE && exceeds(dts_us - f->last_dts, s.dts_delta_threshold)) {
            const int64_t delta = dts_us - f->last_dts;
            f->discont_offset -= delta;
            av_log(nullptr, AV_LOG_DEBUG, "Inter stream timestamp discontinuity %lld, new offset= %lld\n",
                   static_cast<long long>(delta), static_cast<long long>(f->discont_offset));
            shift_both(pkt, delta);
        }
    } else {
        repair_against_prediction(f, ist, pkt, dts_us, discont);
    }
    // A dropped dts leaves nothing to compare the next stream against.
    f->last_dts = pkt->dts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : to_us(pkt->dts, pkt->time_base);
}

// Must run after the repair, since it takes the packet's dts as the stream's new position. It
// leaves ist->dts at this packet and predicted_dts at the next, both in microseconds; the duration
// limit and the read-rate clock then work from ist->dts.
void ts_predict_next_dts(InputFile*, InputStream* ist, const AVPacket* pkt) {
    const AVRational tb = pkt->time_base;
    if (!ist->first_ts_seen) {
        const AVRational avg = ist->stream->avg_frame_rate;
        // The first dts is estimated as pts minus the reorder delay: two delayed frames at 25 fps
        // and a pts of 0 give -80000. It remains in start_dts for the read-rate clock, even if the
        // packet's real dts replaces it below.
        ist->dts = 0;
        if (avg.num && avg.den)
            ist->dts = static_cast<int64_t>(-(ist->codec_params->video_delay * static_cast<double>(AV_TIME_BASE)) /
                                            av_q2d(avg));
        if (pkt->pts != AV_NOPTS_VALUE)
            ist->dts += to_us(pkt->pts, tb);
        ist->start_dts = ist->dts;
        ist->first_ts_seen = 1;
    }
    if (ist->predicted_dts == AV_NOPTS_VALUE)
        ist->predicted_dts = ist->dts;
    if (pkt->dts != AV_NOPTS_VALUE)
        ist->predicted_dts = ist->dts = to_us(pkt->dts, tb);
    else
        ist->dts = ist->predicted_dts;

    switch (ist->codec_params->codec_type) {
    case AVMEDIA_TYPE_AUDIO: ist->predicted_dts += advance_audio(ist, pkt); break;
    case AVMEDIA_TYPE_VIDEO: advance_video(ist, pkt); break;
    default: break;
    }
}

bool reached_duration_limit(const InputFile* f, const InputStream* ist) {
    if (f->duration_limit == INT64_MAX)
        return false;
    const TranscoderSettings& s = transcoder.settings;
    int64_t base = 0;
    // With copyts the timestamps are not moved to zero, so the limit moves instead. A limit of 5
    // s, a start_time of 10 s and an effective start of 1 s end at 16 s, or at 15 s with
    // start_at_zero.
    if (s.copyts) {
        base = or_zero(f->start_time);
        if (!s.start_at_zero)
            base += or_zero(f->effective_start_time);
    }
    return ist->dts >= f->duration_limit + base;
}

// Says how far the stream's dts is ahead of a clock running at readrate from the stream's start.
// At rate 1, with 3 s elapsed, a start of 0 and a burst of 0.5 s, a dts of 4 s gives a wait of
// 500000 microseconds; a stream that is behind gives 0. now_us must come from the same clock as
// read_clock_start.
int64_t readrate_wait_us(const InputFile* f, const InputStream* ist, int64_t now_us) {
    const TranscoderSettings& s = transcoder.settings;
    int64_t file_start = 0;
    if (s.copyts)
        file_start = (s.start_at_zero ? 0 : or_zero(f->effective_start_time)) + or_zero(f->start_time);
    const int64_t stream_offset = std::max(or_zero(ist->start_dts), file_start);
    const auto burst = static_cast<int64_t>(f->readrate_initial_burst * AV_TIME_BASE);
    const auto now = static_cast<int64_t>(static_cast<float>(now_us - f->read_clock_start) * f->readrate +
                                          static_cast<float>(stream_offset));
    return std::max<int64_t>(0, ist->dts - burst - now);
}

void update_loop_duration(InputFile* f, int64_t end_ts, AVRational end_tb) {
    // The end reported by the decoders counts only if it lies beyond what the packets showed; an
    // unknown one is ignored.
    if (end_ts != AV_NOPTS_VALUE &&
        (f->highest_end == AV_NOPTS_VALUE || av_compare_ts(f->highest_end, f->highest_end_tb, end_ts, end_tb) < 0)) {
        f->highest_end = end_ts;
        f->highest_end_tb = end_tb;
    }
    if (f->highest_end == AV_NOPTS_VALUE) {
        f->loop_duration_tb = f->highest_end_tb;
        return;
    }
    const int64_t lowest =
        f->lowest_pts == AV_NOPTS_VALUE ? 0 : av_rescale_q(f->lowest_pts, f->lowest_pts_tb, f->highest_end_tb);
    // highest_end already contains the offsets of earlier passes while lowest_pts stays at the
    // first pass, so this is the total so far, not one pass. Timestamps from 2 s to 12 s give 10
    // s, and the second pass starts at 12 s; after it the total is 20 s.
    f->loop_duration = f->highest_end - lowest;
    f->loop_duration_tb = f->highest_end_tb;
}

}  // namespace zv
