// Loopback decoders (-dec): decoders fed by an encoder of an output stream,
// opened on their own thread from the parameters the encoder shares with its
// first packet.
#include <cstdlib>

extern "C" {
#include <libavutil/avstring.h>
}

#include "zvtools/zorvan/common/zorvan_output.h"
#include "zvtools/zorvan/common/zorvan_state.h"
#include "zvtools/zorvan/dec/zorvan_dec_internal.h"
#include "zvtools/zorvan/enc/zorvan_enc.h"

namespace zv {

namespace {

// Sets up decoders whose input is an encoder of this same run. The decoder is registered with the
// scheduler, entered in the global decoder list and connected to the encoder that the argument
// names, while its options and codec choice are stored for later. No codec is opened here, as the
// stream parameters arrive only with the first packet. The output files and their encoders must
// already exist, because the argument is resolved at once.
bool append_decoder(Decoder* dec) {
    auto** grown = static_cast<Decoder**>(
        av_realloc_array(transcoder.decoders, transcoder.nb_decoders + 1, sizeof(*transcoder.decoders)));
    if (!grown)
        return false;
    transcoder.decoders = grown;
    dec->loopback_index = transcoder.nb_decoders;
    grown[transcoder.nb_decoders++] = dec;
    return true;
}

// The output stream "file:stream" names, which must have an encoder.
int find_encoded_stream(const char* arg, OutputStream** out) {
    char* end = nullptr;
    // For "1:2" the first conversion stops at the colon and gives file 1, and the second starts
    // after it and gives stream 2. A bare "1" yields stream -1, which the range check refuses.
    long file_idx = strtol(arg, &end, 0);
    if (file_idx < 0 || file_idx >= transcoder.nb_output_files) {
        av_log(nullptr, AV_LOG_ERROR, "Invalid output file index '%d' in %s\n", static_cast<int>(file_idx), arg);
        return AVERROR(EINVAL);
    }
    OutputFile* of = transcoder.output_files[file_idx];
    long stream_idx = *end ? strtol(end + 1, &end, 0) : -1;
    if (stream_idx < 0 || stream_idx >= of->nb_streams) {
        av_log(nullptr, AV_LOG_ERROR, "Invalid output stream index '%d' in %s\n", static_cast<int>(stream_idx), arg);
        return AVERROR(EINVAL);
    }
    OutputStream* ost = of->streams[stream_idx];
    if (!ost->encoder) {
        av_log(nullptr, AV_LOG_ERROR, "Output stream %s has no encoder\n", arg);
        return AVERROR(EINVAL);
    }
    *out = ost;
    return 0;
}

// The group's last -c value must name a decoder.
int choose_loopback_codec(const FileOptions* o, const AVCodec** codec) {
    // Without a -c value the codec stays null, and the decoder is later looked up by the encoder's
    // codec ID.
    const SpecifierOptionList& sol = o->codec;
    if (!sol.nb_opt)
        return 0;
    const char* name = sol.entries[sol.nb_opt - 1].u.text_val;
    *codec = avcodec_find_decoder_by_name(name);
    if (!*codec) {
        av_log(nullptr, AV_LOG_ERROR, "No such decoder: %s\n", name);
        return AVERROR_DECODER_NOT_FOUND;
    }
    return 0;
}

}  // namespace

int create_loopback_decoder(FileOptions* o, const char* arg, Scheduler* sch) {
    Decoder* dec = nullptr;
    int ret = dec_alloc(&dec, sch, false);
    // Once appended, the decoder belongs to the global list, so the later error returns do not
    // free it.
    if (ret < 0 || !append_decoder(dec)) {
        dec_free(&dec);
        return ret < 0 ? ret : AVERROR(ENOMEM);
    }
    OutputStream* ost = nullptr;
    if ((ret = find_encoded_stream(arg, &ost)) < 0)
        return ret;
    // Set early because the codec, which would otherwise supply the type, is not open yet.
    dec->media_type = ost->type;
    int enc_idx = share_encoder_output(ost->encoder);
    if (enc_idx < 0)
        return enc_idx;
    ret = sch->connect(SchNodeRef::enc(enc_idx), SchNodeRef::dec(dec->sched_index));
    if (ret < 0)
        return ret;
    // The copy must outlast this call, since the decoder thread consumes it when the first packet
    // arrives.
    if (o->group->codec_options && av_dict_copy(&dec->loopback_options, o->group->codec_options, 0) < 0)
        return AVERROR(ENOMEM);
    if (av_dict_get(dec->loopback_options, "view_ids", nullptr, 0)) {
        av_log(dec, AV_LOG_WARNING,
               "Manually selecting views with -view_ids is not recommended, use view specifiers instead\n");
        dec->views_user_set = 1;
    }
    return choose_loopback_codec(o, &dec->loopback_codec);
}

}  // namespace zv
