// IAMF fixtures: one stereo FLAC audio element and one mix presentation whose
// annotations hold bytes that are not UTF-8 and raw control characters, as a
// raw IAMF stream or inside MP4. Text taken from such a file must reach every
// output format validated and escaped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/iamf.h>
}

#include "support/fixtures.h"
#include "support/fixtures_gen.h"

namespace zvtest {

namespace gen {

namespace {

constexpr int kIamfRate = 48000;

TrackSpec flac_spec() {
    TrackSpec spec;
    spec.type = AVMEDIA_TYPE_AUDIO;
    spec.encoder = "flac";
    spec.sample_rate = kIamfRate;
    spec.channels = 2;
    spec.duration_us = 200000;
    return spec;
}

int add_audio_element(AVFormatContext* s, AVStream* st) {
    AVStreamGroup* g = avformat_stream_group_create(s, AV_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT, nullptr);
    if (!g)
        return AVERROR(ENOMEM);
    g->id = 1;
    int ret = avformat_stream_group_add_stream(g, st);
    if (ret < 0)
        return ret;
    AVIAMFAudioElement* el = g->params.iamf_audio_element;
    el->audio_element_type = AV_IAMF_AUDIO_ELEMENT_TYPE_CHANNEL;
    AVIAMFLayer* layer = av_iamf_audio_element_add_layer(el);
    if (!layer)
        return AVERROR(ENOMEM);
    return av_channel_layout_from_mask(&layer->ch_layout, AV_CH_LAYOUT_STEREO);
}

int add_mix_gain(AVIAMFParamDefinition** slot, unsigned parameter_id) {
    *slot = av_iamf_param_definition_alloc(AV_IAMF_PARAMETER_DEFINITION_MIX_GAIN, 0, nullptr);
    if (!*slot)
        return AVERROR(ENOMEM);
    (*slot)->parameter_id = parameter_id;
    (*slot)->parameter_rate = kIamfRate;
    return 0;
}

// The language labels and the hostile texts: invalid UTF-8 (an unexpected
// continuation byte, a byte that never starts a sequence, an overlong NUL)
// and C0 controls that neither json nor xml may carry raw.
int set_hostile_annotations(AVDictionary** dict, const char* what) {
    const std::string bad_bytes = std::string(what) + " \xFF\xFE\xC0\x80 bytes";
    const std::string controls = std::string(what) + " \x01\x02\x1B\x0B controls";
    int ret = av_dict_set(dict, "en-us", bad_bytes.c_str(), 0);
    if (ret >= 0)
        ret = av_dict_set(dict, "de-de", controls.c_str(), 0);
    return ret;
}

int add_mix_presentation(AVFormatContext* s, AVStream* st, const AVStreamGroup* element) {
    AVStreamGroup* g = avformat_stream_group_create(s, AV_STREAM_GROUP_PARAMS_IAMF_MIX_PRESENTATION, nullptr);
    if (!g)
        return AVERROR(ENOMEM);
    g->id = 2;
    int ret = avformat_stream_group_add_stream(g, st);
    if (ret < 0)
        return ret;
    AVIAMFMixPresentation* mix = g->params.iamf_mix_presentation;
    ret = set_hostile_annotations(&mix->annotations, "mix");
    if (ret < 0)
        return ret;
    AVIAMFSubmix* sub = av_iamf_mix_presentation_add_submix(mix);
    if (!sub)
        return AVERROR(ENOMEM);
    sub->default_mix_gain = AVRational{0, 1};
    if ((ret = add_mix_gain(&sub->output_mix_config, 100)) < 0)
        return ret;
    AVIAMFSubmixElement* el = av_iamf_submix_add_element(sub);
    if (!el)
        return AVERROR(ENOMEM);
    el->audio_element_id = static_cast<unsigned>(element->id);
    el->default_mix_gain = AVRational{0, 1};
    if ((ret = set_hostile_annotations(&el->annotations, "element")) < 0)
        return ret;
    if ((ret = add_mix_gain(&el->element_mix_config, 101)) < 0)
        return ret;
    AVIAMFSubmixLayout* layout = av_iamf_submix_add_layout(sub);
    if (!layout)
        return AVERROR(ENOMEM);
    layout->layout_type = AV_IAMF_SUBMIX_LAYOUT_TYPE_LOUDSPEAKERS;
    return av_channel_layout_from_mask(&layout->sound_system, AV_CH_LAYOUT_STEREO);
}

}  // namespace

int write_annotated_iamf(const std::string& path, const char* format) {
    OutputFile f;
    int ret = f.open(format, path);
    if (ret < 0)
        return ret;
    AVFormatContext* s = f.ctx();
    std::vector<Track> tracks(1);
    if ((ret = add_track(s, flac_spec(), tracks[0])) < 0)
        return ret;
    AVStream* st = tracks[0].st;
    st->id = 0;  // the audio substream id
    if ((ret = add_audio_element(s, st)) < 0 || (ret = add_mix_presentation(s, st, s->stream_groups[0])) < 0)
        return ret;
    if ((ret = f.write_header()) < 0 || (ret = encode_tracks(s, tracks)) < 0)
        return ret;
    return f.commit();
}

}  // namespace gen

int write_iamf_fixtures(const std::string& dir) {
    int ret = gen::write_annotated_iamf(dir + "/" + kIamfFixtureRaw, "iamf");
    if (ret >= 0)
        ret = gen::write_annotated_iamf(dir + "/" + kIamfFixtureMp4, "mp4");
    return ret;
}

std::string iamf_fixture(const std::string& name) {
    static std::mutex lock;
    static int result = 1;
    const std::string dir = fixture_dir();
    std::lock_guard<std::mutex> hold(lock);
    if (result > 0) {
        // The default set creates the folder (and is wanted next to these anyway).
        fixture(kFixtureNames[0]);
        const bool present = access((dir + "/" + kIamfFixtureRaw).c_str(), R_OK) == 0 &&
                             access((dir + "/" + kIamfFixtureMp4).c_str(), R_OK) == 0;
        result = present ? 0 : write_iamf_fixtures(dir);
    }
    if (result < 0)
        ADD_FAILURE() << "cannot generate the IAMF fixtures in " << dir << ": " << zv::err_str(result);
    return dir + "/" + name;
}

}  // namespace zvtest
