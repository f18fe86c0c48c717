// -program and -stream_group in-process: output-file opening builds the
// programs and stream groups of the output context (nothing is written), and
// every refused entry fails with its message, level and error code.
#include "zorvan_mux_init_test_support.h"

#include <tuple>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/iamf.h>
}

namespace {

using namespace zv;
using zvtest::fixture;
using zvtest::MuxInit;

std::string dict_value(const AVDictionary* d, const char* key) {
    const AVDictionaryEntry* e = av_dict_get(d, key, nullptr, 0);
    // The value is copied into the returned string, so the result stays usable after the
    // dictionary has changed or been freed.
    return e ? e->value : "<none>";
}

// Turns a group's stream pointers into their indexes in the file, in the order the group holds
// them. These are the numbers that st= takes, so a result can be compared directly with the option
// text, order included.
std::vector<int> group_streams(const AVStreamGroup* g) {
    std::vector<int> v;
    for (unsigned i = 0; i < g->nb_streams; i++)
        v.push_back(g->streams[i]->index);
    return v;
}

// Describes a layout in FFmpeg's own words, such as "stereo" or "5.1", which spares the tests a
// comparison of layout structures. The return code is ignored: the buffer starts as an empty
// string, and a description longer than 63 characters would be cut to fit.
std::string layout_name(const AVChannelLayout& l) {
    char buf[64] = "";
    av_channel_layout_describe(&l, buf, sizeof(buf));
    return buf;
}

// Adds a fixed command line and a short way to the output context to MuxInit. Tests that look at
// the context first assert that open_with returned 0, because oc() dereferences of() without a
// check.
class MuxGroups : public MuxInit {
protected:
    // Opens the two-stream MP4 fixture into o.mp4 with the extra options.
    int open_with(const std::vector<std::string>& extra, const std::string& input = fixture("h264_aac.mp4")) {
        // "-map 0" takes all streams of the input in their order, so st=0 and st=1 in the options
        // mean the fixture's first and second stream. With "-c copy" no encoder has to be set up.
        std::vector<std::string> args = {"-i", input, "-map", "0", "-c", "copy"};
        // The extra options have to stand after the input and before the output name, since an
        // option applies to the next file named on the command line. Placed before -i they would
        // be taken as input options.
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(out("o.mp4"));
        return open(args);
    }
    AVFormatContext* oc() const { return of()->format_context; }
};

// ---------------------------------------------------------------- programs

TEST_F(MuxGroups, Programs) {
    // Each row holds the option text and the complete list of programs expected from it, in the
    // order of the options.
    const struct {
        const char* name;
        std::vector<std::string> args;
        // per program: id, title, streams
        std::vector<std::tuple<int, std::string, std::vector<unsigned>>> want;
    } cases[] = {
        {"title and two streams", {"-program", "title=Main:st=0:st=1"}, {{1, "Main", {0, 1}}}},
        // Streams keep their order, whatever comes between them.
        {"stream order", {"-program", "st=1:title=T:st=0"}, {{1, "T", {1, 0}}}},
        // Without program_num the entry's position counts from one.
        {"numbers", {"-program", "st=1", "-program", "program_num=0x10:st=0"}, {{1, "<none>", {1}}, {16, "<none>", {0}}}},
        {"no streams", {"-program", "title=Empty"}, {{1, "Empty", {}}}},
        // Indexes the file does not have are not added.
        {"stream beyond the file", {"-program", "st=0:st=9"}, {{1, "<none>", {0}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(open_with(c.args), 0) << log_.text(AV_LOG_ERROR);
        // This has to be an ASSERT: the loop below indexes programs[] by the expected count and
        // would read past the array if fewer programs had been made.
        ASSERT_EQ(oc()->nb_programs, c.want.size());
        for (size_t i = 0; i < c.want.size(); i++) {
            const AVProgram* p = oc()->programs[i];
            const auto& [id, title, streams] = c.want[i];
            // In the "numbers" row the first entry has no program_num and gets 1 from its
            // position, while the second gets 16, as program_num=0x10 is read as hexadecimal.
            EXPECT_EQ(p->id, id);
            EXPECT_EQ(dict_value(p->metadata, "title"), title);
            // The two pointers span the program's index array, and for a program without streams
            // the range is empty. An index past the last stream is dropped while opening still
            // returns 0, unlike st= in -stream_group, where RefusedEntries expects an error.
            EXPECT_EQ(std::vector<unsigned>(p->stream_index, p->stream_index + p->nb_stream_indexes), streams);
        }
    }
}

// ------------------------------------------------------------ audio elements

TEST_F(MuxGroups, AudioElements) {
    // Commas split an entry into the group part and its layer, demixing and recon_gain parts, and
    // colons split a part into key=value pairs. The second entry gives the type as 1, the enum
    // value of the name used in the others. Adjacent literals join into one argument, so the
    // second entry is a single -stream_group with two layers.
    ASSERT_EQ(open_with({"-stream_group", "type=iamf_audio_element:id=5:st=1,layer=ch_layout=stereo",
                         "-stream_group",
                         "type=1:st=0:default_w=3, layer=ch_layout=stereo:flags=recon_gain:output_gain=-2,"
                         "layer=ch_layout=5.1,demixing=parameter_id=9:dmixp_mode=2,recon_gain=parameter_rate=48000",
                         "-stream_group", "type=iamf_audio_element:stg=0:st=0,\n\tlayer=ch_layout=mono"}),
              0)
        << log_.text(AV_LOG_ERROR);
    ASSERT_EQ(oc()->nb_stream_groups, 3u);

    const AVStreamGroup* g = oc()->stream_groups[0];
    EXPECT_EQ(g->type, AV_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT);
    EXPECT_EQ(g->id, 5);
    // Only st=1 was given, so the group holds the second stream of the file and not the first.
    EXPECT_EQ(group_streams(g), std::vector<int>{1});
    const AVIAMFAudioElement* el = g->params.iamf_audio_element;
    // The layer counts are asserted because the lines after them index layers[] directly.
    ASSERT_EQ(el->nb_layers, 1u);
    EXPECT_EQ(layout_name(el->layers[0]->ch_layout), "stereo");

    el = oc()->stream_groups[1]->params.iamf_audio_element;
    // default_w stands in the group part beside type and st, yet it is a field of the audio
    // element and has to arrive there.
    EXPECT_EQ(el->default_w, 3u);
    ASSERT_EQ(el->nb_layers, 2u);
    // Flags are given by name in the option. The cast makes both sides unsigned, as the field is,
    // so the comparison does not mix signs.
    EXPECT_EQ(el->layers[0]->flags, static_cast<unsigned>(AV_IAMF_LAYER_FLAG_RECON_GAIN));
    // Gains are fractions, so they are compared by value: av_cmp_q returns 0 for equal values even
    // if one is stored as -2/1 and the other as -4/2.
    EXPECT_EQ(av_cmp_q(el->layers[0]->output_gain, AVRational{-2, 1}), 0);
    EXPECT_EQ(layout_name(el->layers[1]->ch_layout), "5.1");
    // The demixing mode lives in the parameter definition's sub-block.
    ASSERT_NE(el->demixing_info, nullptr);
    EXPECT_EQ(el->demixing_info->parameter_id, 9u);
    ASSERT_EQ(el->demixing_info->nb_subblocks, 1u);
    // The accessor returns an untyped pointer, and AVIAMFDemixingInfo is the right type only for a
    // demixing definition. It also aborts on an index out of range, which would end the whole test
    // program, hence the ASSERT on nb_subblocks before it.
    EXPECT_EQ(static_cast<const AVIAMFDemixingInfo*>(av_iamf_param_definition_get_subblock(el->demixing_info, 0))
                  ->dmixp_mode,
              2u);
    ASSERT_NE(el->recon_gain_info, nullptr);
    // The demixing and recon_gain parts fill two separate parameter definitions: id 9 was set on
    // the first, the rate of 48000 on this one.
    EXPECT_EQ(el->recon_gain_info->parameter_rate, 48000u);

    // The st streams come first, then those of the stg groups; white space
    // before the type-specific part is skipped.
    g = oc()->stream_groups[2];
    // The option names stg=0 before st=0. Group 0 holds stream 1, so taking the keys as written
    // would give {1, 0}; the expected {0, 1} shows that st entries go first.
    EXPECT_EQ(group_streams(g), (std::vector<int>{0, 1}));
    EXPECT_EQ(layout_name(g->params.iamf_audio_element->layers[0]->ch_layout), "mono");
}

// -------------------------------------------------------- mix presentations

TEST_F(MuxGroups, MixPresentation) {
    // Within a submix, "|" separates the submix's own keys, its elements and its layouts, while
    // the comma still separates the parts of the whole entry. The two audio elements come first
    // because stg= can only name groups that already exist. Their ids 11 and 12 differ from their
    // indexes 0 and 1, so a mix-up of the two would show.
    ASSERT_EQ(open_with({"-stream_group", "type=iamf_audio_element:id=11:st=0,layer=ch_layout=mono",
                         "-stream_group", "type=iamf_audio_element:id=12:st=1,layer=ch_layout=stereo",
                         "-stream_group",
                         "type=iamf_mix_presentation:id=20:stg=0:stg=1:annotations=en-us=Mix,"
                         "submix=parameter_id=100:parameter_rate=48000:default_mix_gain=-3:start_point_value=2"
                         "|element=stg=1:parameter_id=101:annotations=en-us=Second:headphones_rendering_mode=binaural"
                         "|element=stg=0:default_mix_gain=1|layout=sound_system=stereo:integrated_loudness=-6"
                         "|layout=layout_type=binaural,"
                         "submix=element=stg=0"}),
              0)
        << log_.text(AV_LOG_ERROR);
    ASSERT_EQ(oc()->nb_stream_groups, 3u);
    const AVStreamGroup* g = oc()->stream_groups[2];
    EXPECT_EQ(g->type, AV_STREAM_GROUP_PARAMS_IAMF_MIX_PRESENTATION);
    EXPECT_EQ(g->id, 20);
    // The mix has no st= of its own: stream 0 comes from group 0 and stream 1 from group 1, in the
    // order of its stg entries.
    EXPECT_EQ(group_streams(g), (std::vector<int>{0, 1}));
    const AVIAMFMixPresentation* mix = g->params.iamf_mix_presentation;
    EXPECT_EQ(dict_value(mix->annotations, "en-us"), "Mix");
    ASSERT_EQ(mix->nb_submixes, 2u);

    const AVIAMFSubmix* sub = mix->submixes[0];
    // One run of submix keys fills three places: default_mix_gain goes to the submix, parameter_id
    // and parameter_rate to its output_mix_config, and start_point_value to the sub-block of that
    // definition. The two gains differ, -3 and 2, so a swap would be noticed.
    EXPECT_EQ(av_cmp_q(sub->default_mix_gain, AVRational{-3, 1}), 0);
    ASSERT_NE(sub->output_mix_config, nullptr);
    EXPECT_EQ(sub->output_mix_config->parameter_id, 100u);
    EXPECT_EQ(sub->output_mix_config->parameter_rate, 48000u);
    ASSERT_EQ(sub->output_mix_config->nb_subblocks, 1u);
    // The sub-block of a mix gain definition is an AVIAMFMixGain, so the cast here differs from
    // the one for the demixing definition in AudioElements.
    EXPECT_EQ(av_cmp_q(static_cast<const AVIAMFMixGain*>(
                           av_iamf_param_definition_get_subblock(sub->output_mix_config, 0))
                           ->start_point_value,
                       AVRational{2, 1}),
              0);
    // Elements name their audio element by its group's id.
    ASSERT_EQ(sub->nb_elements, 2u);
    const AVIAMFSubmixElement* el = sub->elements[0];
    // The first element says stg=1, which is the group at index 1 with id 12. The second says
    // stg=0 and so gets 11 below, which also shows that elements keep the order of the text and
    // not that of the groups.
    EXPECT_EQ(el->audio_element_id, 12u);
    EXPECT_EQ(el->headphones_rendering_mode, AV_IAMF_HEADPHONES_MODE_BINAURAL);
    EXPECT_EQ(dict_value(el->annotations, "en-us"), "Second");
    ASSERT_NE(el->element_mix_config, nullptr);
    EXPECT_EQ(el->element_mix_config->parameter_id, 101u);
    EXPECT_EQ(sub->elements[1]->audio_element_id, 11u);
    EXPECT_EQ(av_cmp_q(sub->elements[1]->default_mix_gain, AVRational{1, 1}), 0);
    ASSERT_EQ(sub->nb_layouts, 2u);
    EXPECT_EQ(layout_name(sub->layouts[0]->sound_system), "stereo");
    EXPECT_EQ(av_cmp_q(sub->layouts[0]->integrated_loudness, AVRational{-6, 1}), 0);
    // The second layout gives only its type, so nothing else of it is checked.
    EXPECT_EQ(sub->layouts[1]->layout_type, AV_IAMF_SUBMIX_LAYOUT_TYPE_BINAURAL);

    // The second submix consists of one element and has no layout. That is accepted, whereas a
    // submix without elements is refused, as RefusedEntries shows.
    EXPECT_EQ(mix->submixes[1]->nb_elements, 1u);
    EXPECT_EQ(mix->submixes[1]->nb_layouts, 0u);
}

// ------------------------------------------------------------ mapped groups

// The IAMF fixture's audio element and mix presentation, re-created from the
// input groups: ids, layers, mix gains and annotation bytes (not UTF-8,
// control characters) all come through.
TEST_F(MuxGroups, MappedInputGroups) {
    const std::string iamf = zvtest::iamf_fixture(zvtest::kIamfFixtureMp4);
    // map=0=1 means input file 0, stream group 1. The mapping brings over the group's parameters,
    // while the output streams still have to be named with st= or stg=. The audio element must be
    // mapped before the mix that refers to it; the reverse case is among the refused entries.
    ASSERT_EQ(open_with({"-stream_group", "map=0=0:st=0", "-stream_group", "map=0=1:stg=0"}, iamf), 0)
        << log_.text(AV_LOG_ERROR);
    const AVFormatContext* ic = transcoder.input_files[0]->format_context;
    // Both group counts are asserted because entries 0 and 1 of each list are read below, for the
    // input as the reference and for the output as the result.
    ASSERT_EQ(ic->nb_stream_groups, 2u);
    ASSERT_EQ(oc()->nb_stream_groups, 2u);

    const AVStreamGroup* in_el = ic->stream_groups[0];
    const AVStreamGroup* out_el = oc()->stream_groups[0];
    EXPECT_EQ(out_el->type, AV_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT);
    // The entry gives no id, so the output group must take over the one of its input group. The
    // mix's elements refer to their audio element by this id.
    EXPECT_EQ(out_el->id, in_el->id);
    EXPECT_EQ(group_streams(out_el), std::vector<int>{0});
    ASSERT_EQ(out_el->params.iamf_audio_element->nb_layers, in_el->params.iamf_audio_element->nb_layers);
    EXPECT_EQ(layout_name(out_el->params.iamf_audio_element->layers[0]->ch_layout), "stereo");

    const AVStreamGroup* in_mix = ic->stream_groups[1];
    const AVStreamGroup* out_mix = oc()->stream_groups[1];
    EXPECT_EQ(out_mix->type, AV_STREAM_GROUP_PARAMS_IAMF_MIX_PRESENTATION);
    EXPECT_EQ(out_mix->id, in_mix->id);
    // The mix was given only stg=0, so its one stream is the one that the first output group got
    // from st=0.
    EXPECT_EQ(group_streams(out_mix), std::vector<int>{0});
    const AVIAMFMixPresentation* in = in_mix->params.iamf_mix_presentation;
    const AVIAMFMixPresentation* out = out_mix->params.iamf_mix_presentation;
    // The input's values serve as the expected ones, so the unusual bytes need not be spelled out
    // here and any change on the way to the output shows as a difference.
    for (const char* lang : {"en-us", "de-de"})
        EXPECT_EQ(dict_value(out->annotations, lang), dict_value(in->annotations, lang)) << lang;
    ASSERT_EQ(out->nb_submixes, 1u);
    const AVIAMFSubmix* si = in->submixes[0];
    const AVIAMFSubmix* so = out->submixes[0];
    EXPECT_EQ(so->output_mix_config->parameter_id, si->output_mix_config->parameter_id);
    EXPECT_EQ(so->output_mix_config->parameter_rate, si->output_mix_config->parameter_rate);
    ASSERT_EQ(so->nb_elements, 1u);
    // This matches because the mapped audio element kept its input id. An element pointing at the
    // group's index instead would fail here wherever id and index differ.
    EXPECT_EQ(so->elements[0]->audio_element_id, si->elements[0]->audio_element_id);
    EXPECT_EQ(so->elements[0]->element_mix_config->parameter_id, si->elements[0]->element_mix_config->parameter_id);
    for (const char* lang : {"en-us", "de-de"})
        EXPECT_EQ(dict_value(so->elements[0]->annotations, lang), dict_value(si->elements[0]->annotations, lang));
    ASSERT_EQ(so->nb_layouts, 1u);
    EXPECT_EQ(so->layouts[0]->layout_type, si->layouts[0]->layout_type);
    EXPECT_EQ(layout_name(so->layouts[0]->sound_system), "stereo");
}

// ------------------------------------------------------------------ refusals

TEST_F(MuxGroups, RefusedEntries) {
    const std::string av = fixture("h264_aac.mp4");
    const std::string iamf = zvtest::iamf_fixture(zvtest::kIamfFixtureMp4);
    // Makes a valid audio element as group 0 for the mix presentation rows. The mix entry then has
    // a group that stg=0 can name, and the error comes from the part that the row is about.
    const std::string element = "type=iamf_audio_element:id=1:st=0,layer=ch_layout=mono";
    const struct {
        const char* name;
        std::vector<std::string> args;
        int want;
        // The whole line is expected, with its newline. Index messages show the number as parsed:
        // "st=1x" reports 1 and "map=x" reports 0. Stream 1 and input 0 both exist, so it is the
        // unparsed text that gets these entries refused.
        std::string message;
        // The level is part of what is checked, as it differs between similar mistakes: an unknown
        // program or group key is fatal, while an unknown layer or submix key is an error.
        int level;
        // Stands last with a default, so that only the mapping rows, which need an input with
        // stream groups, have to set it.
        bool iamf_input = false;
    } cases[] = {
        // programs
        {"program syntax", {"-program", "title"}, AVERROR(EINVAL), "Error parsing program description title\n",
         AV_LOG_ERROR},
        {"program key", {"-program", "title=Main:foo=1"}, AVERROR(EINVAL), "Unknown program key foo.\n", AV_LOG_FATAL},
        // the group itself
        {"group syntax", {"-stream_group", "type,layer=ch_layout=mono"}, AVERROR(EINVAL),
         "Error parsing group description type\n", AV_LOG_ERROR},
        {"no type", {"-stream_group", "st=0:st=1"}, AVERROR(EINVAL), "No type specified for Stream Group in \"st=0:st=1\"\n",
         AV_LOG_ERROR},
        {"type by unknown name", {"-stream_group", "type=bogus"}, AVERROR(EINVAL), "Invalid group type \"bogus\"\n",
         AV_LOG_ERROR},
        {"type zero", {"-stream_group", "type=0"}, AVERROR(EINVAL), "Invalid group type \"0\"\n", AV_LOG_ERROR},
        {"type without parser", {"-stream_group", "type=3:st=0"}, AVERROR(EINVAL), "Unknown group type 3.\n",
         AV_LOG_FATAL},
        {"stream beyond the file", {"-stream_group", "type=1:st=2,layer="}, AVERROR(EINVAL), "Invalid stream index 2\n",
         AV_LOG_ERROR},
        {"stream index with junk", {"-stream_group", "type=1:st=1x,layer="}, AVERROR(EINVAL),
         "Invalid stream index 1\n", AV_LOG_ERROR},
        {"negative stream", {"-stream_group", "type=1:st=-1,layer="}, AVERROR(EINVAL), "Invalid stream index -1\n",
         AV_LOG_ERROR},
        // A group cannot take the streams of itself or of a later group.
        {"group not yet there", {"-stream_group", "type=1:stg=0,layer="}, AVERROR(EINVAL),
         "Invalid stream group index 0\n", AV_LOG_ERROR},
        {"unknown group key", {"-stream_group", "type=1:st=0:foo=1,layer="}, AVERROR(EINVAL), "Unknown group key foo.\n",
         AV_LOG_FATAL},
        // audio elements
        {"no layer", {"-stream_group", "type=iamf_audio_element:st=0"}, AVERROR(EINVAL),
         "No layer in audio element description\n", AV_LOG_ERROR},
        {"only demixing", {"-stream_group", "type=1,demixing=dmixp_mode=1"}, AVERROR(EINVAL),
         "No layer in audio element description\n", AV_LOG_ERROR},
        {"layer syntax", {"-stream_group", "type=1,layer=ch_layout"}, AVERROR(EINVAL),
         "Error parsing audio element description layer=ch_layout\n", AV_LOG_ERROR},
        {"unknown token", {"-stream_group", "type=1,layer=,level=3"}, AVERROR(EINVAL),
         "Error parsing audio element description level=3\n", AV_LOG_ERROR},
        {"unknown layer key", {"-stream_group", "type=1,layer=ch_layout=stereo:foo=1"}, AVERROR(EINVAL),
         "Unknown layer key foo.\n", AV_LOG_ERROR},
        {"unknown demixing key", {"-stream_group", "type=1,layer=,recon_gain=dmixp_mode=1"}, AVERROR(EINVAL),
         "Unknown layer key dmixp_mode.\n", AV_LOG_ERROR},
        // mix presentations
        {"token without submix", {"-stream_group", element, "-stream_group", "type=2,element=stg=0"}, AVERROR(EINVAL),
         "No submix in mix presentation description \"element=stg=0\"\n", AV_LOG_ERROR},
        {"submix syntax", {"-stream_group", element, "-stream_group", "type=2,submix=abc|element=stg=0"},
         AVERROR(EINVAL), "Error parsing submix description \"abc\"\n", AV_LOG_ERROR},
        {"element syntax", {"-stream_group", element, "-stream_group", "type=2,submix=element=stg"}, AVERROR(EINVAL),
         "Error parsing submix description \"stg\"\n", AV_LOG_ERROR},
        {"element without stg", {"-stream_group", element, "-stream_group", "type=2,submix=element=default_mix_gain=1"},
         AVERROR(EINVAL),
         "Invalid or missing stream group index in submix element description \"default_mix_gain=1\"\n",
         AV_LOG_ERROR},
        {"element group missing", {"-stream_group", element, "-stream_group", "type=2,submix=element=stg=5"},
         AVERROR(EINVAL), "Invalid or missing stream group index in submix element description \"stg=5\"\n",
         AV_LOG_ERROR},
        {"unknown submix key", {"-stream_group", element, "-stream_group", "type=2,submix=foo=1|element=stg=0"},
         AVERROR(EINVAL), "Unknown submix key foo.\n", AV_LOG_ERROR},
        {"unknown element key", {"-stream_group", element, "-stream_group", "type=2,submix=element=stg=0:ch_layout=mono"},
         AVERROR(EINVAL), "Unknown submix key ch_layout.\n", AV_LOG_ERROR},
        {"unknown layout key",
         {"-stream_group", element, "-stream_group", "type=2,submix=element=stg=0|layout=parameter_id=1"},
         AVERROR(EINVAL), "Unknown submix key parameter_id.\n", AV_LOG_ERROR},
        {"submix without elements", {"-stream_group", element, "-stream_group", "type=2,submix=default_mix_gain=1"},
         AVERROR(EINVAL), "No audio elements in submix description \"default_mix_gain=1\"\n", AV_LOG_ERROR},
        // mapping
        {"map with a type part", {"-stream_group", "map=0=0:st=0,layer=ch_layout=mono"}, AVERROR(EINVAL),
         "Unexpected extra parameters when mapping a stream group\n", AV_LOG_ERROR, true},
        {"map file beyond the inputs", {"-stream_group", "map=1=0"}, AVERROR(EINVAL), "Invalid input file index: 1.\n",
         AV_LOG_ERROR, true},
        {"map file not a number", {"-stream_group", "map=x"}, AVERROR(EINVAL), "Invalid input file index: 0.\n",
         AV_LOG_ERROR, true},
        {"map group beyond the input", {"-stream_group", "map=0=2"}, AVERROR(EINVAL),
         "Invalid input stream group index: 2.\n", AV_LOG_ERROR, true},
        {"map group with junk", {"-stream_group", "map=0=1x"}, AVERROR(EINVAL), "Invalid input stream group index: 1.\n",
         AV_LOG_ERROR, true},
        {"map negative group", {"-stream_group", "map=0=-1"}, AVERROR(EINVAL),
         "Invalid input stream group index: -1.\n", AV_LOG_ERROR, true},
        // The mix names an audio element that the output does not have yet.
        {"map mix before its element", {"-stream_group", "map=0=1:st=0"}, AVERROR(EINVAL),
         "Invalid or missing stream group index insubmix element\n", AV_LOG_ERROR, true},
        {"map with unknown key", {"-stream_group", "map=0=0:st=0:foo=1"}, AVERROR(EINVAL), "Unknown group key foo.\n",
         AV_LOG_FATAL, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the messages of the previous row; several rows expect the same text, and an old
        // line could otherwise satisfy the check for a new one.
        log_.clear();
        // EXPECT is used here and below, so a row that fails does not keep the remaining rows from
        // running. The output context is not looked at, since opening is meant to fail in each
        // row.
        EXPECT_EQ(open_with(c.args, c.iamf_input ? iamf : av), c.want);
        EXPECT_TRUE(log_.has(c.level, c.message)) << log_.text(AV_LOG_VERBOSE);
    }
}

}  // namespace
