// Stream groups: their keys, the components of IAMF audio elements, IAMF
// mix presentations and tile grids, dispositions, tags and member streams.
#include <cstdio>
#include <cstring>
#include <type_traits>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/iamf.h>
}

#include "zvtools/vesklar/show/vesklar_show.h"

namespace zv {

namespace {

// The IAMF reader stores the bits it read in enum fields unchecked, and a
// value past an enum's enumerators must not be loaded as that enum: read the
// field's storage as the int it is.
template <typename E>
int enum_value(const E& field) {
    // The copy below writes sizeof(v) bytes, so an enum of another width must fail to compile
    // instead of being read wrongly or past its end.
    static_assert(std::is_enum_v<E> && sizeof(E) == sizeof(int));
    int v;
    memcpy(&v, &field, sizeof(v));
    return v;
}

// The list section below a section and the element section below that list.
int first_child(int section_id) { return output_sections[section_id].children[0]; }

void print_layout_description(Writer* w, const char* key, const AVChannelLayout* layout) {
    char buf[128];
    av_channel_layout_describe(layout, buf, sizeof(buf));
    w->print_string(key, buf, 0);
}

// Annotations are free text from the file, validated like tags and stopping
// at the first error the same way.
int print_annotations(Writer* w, const AVDictionary* annotations, int section_id) {
    w->begin_section("IAMF Annotations", section_id);
    int ret = 0;
    const AVDictionaryEntry* t = nullptr;
    // av_dict_iterate starts at the first entry for a null t and returns null after the last. ret
    // is tested first, so a failed entry stops the walk before the next is fetched, and an empty
    // dictionary returns 0.
    while (ret >= 0 && (t = av_dict_iterate(annotations, t)))
        ret = w->print_string(t->key, t->value, STRING_VALIDATE);
    w->end_section();
    return ret;
}

// param->type alone tells which structure the untyped subblock pointer refers to, so each case
// must cast to the structure of its own type. i must lie below param->nb_subblocks, which the loop
// in print_iamf_param_definition ensures.
void print_param_subblock(Writer* w, const AVIAMFParamDefinition* param, unsigned i, int element_id) {
    const void* sub = av_iamf_param_definition_get_subblock(param, i);
    switch (enum_value(param->type)) {
    case AV_IAMF_PARAMETER_DEFINITION_MIX_GAIN: {
        const auto* mix = static_cast<const AVIAMFMixGain*>(sub);
        w->begin_section("IAMF Mix Gain Parameters", element_id);
        w->print_integer("subblock_duration", mix->subblock_duration);
        w->print_integer("animation_type", enum_value(mix->animation_type));
        w->print_rational("start_point_value", mix->start_point_value, '/');
        w->print_rational("end_point_value", mix->end_point_value, '/');
        w->print_rational("control_point_value", mix->control_point_value, '/');
        w->print_rational("control_point_relative_time", mix->control_point_relative_time, '/');
        w->end_section();
        break;
    }
    case AV_IAMF_PARAMETER_DEFINITION_DEMIXING: {
        const auto* demix = static_cast<const AVIAMFDemixingInfo*>(sub);
        w->begin_section("IAMF Demixing Info", element_id);
        w->print_integer("subblock_duration", demix->subblock_duration);
        w->print_integer("dmixp_mode", demix->dmixp_mode);
        w->end_section();
        break;
    }
    case AV_IAMF_PARAMETER_DEFINITION_RECON_GAIN: {
        const auto* recon = static_cast<const AVIAMFReconGain*>(sub);
        w->begin_section("IAMF Recon Gain", element_id);
        w->print_integer("subblock_duration", recon->subblock_duration);
        w->end_section();
        break;
    }
    // An unlisted type opens no element section, so the subblock list can be empty although
    // nb_subblocks is positive.
    default: break;
    }
}

}  // namespace

// Serves several nesting levels: callers pass a subcomponent, piece or subpiece section, and the
// list and element sections are looked up from it in output_sections. Both lookups take the first
// child without a check, so section_id must have a list as its first child and that list an
// element as its own.
void print_iamf_param_definition(Writer* w, const char* name, const AVIAMFParamDefinition* param, int section_id) {
    const int list_id = first_child(section_id);
    const int element_id = first_child(list_id);
    w->begin_section("IAMF Param Definition", section_id);
    w->print_string("name", name, 0);
    w->print_integer("nb_subblocks", param->nb_subblocks);
    w->print_integer("type", enum_value(param->type));
    w->print_integer("parameter_id", param->parameter_id);
    w->print_integer("parameter_rate", param->parameter_rate);
    w->print_integer("duration", param->duration);
    w->print_integer("constant_subblock_duration", param->constant_subblock_duration);
    if (param->nb_subblocks > 0) {
        w->begin_section(nullptr, list_id);
        for (unsigned i = 0; i < param->nb_subblocks; i++)
            print_param_subblock(w, param, i, element_id);
        w->end_section();
    }
    w->end_section();
}

namespace {

// Puts the layers and then the parameter definitions into one list as siblings. Nothing here
// validates file text, so there is no error to pass on and the function returns void.
void print_iamf_audio_element(Writer* w, const AVStreamGroup* g) {
    const AVIAMFAudioElement* el = g->params.iamf_audio_element;
    w->begin_section(g, SECTION_ID_STREAM_GROUP_COMPONENT);
    w->print_integer("nb_layers", el->nb_layers);
    // Kept as an int so that the layer loop can compare it with the enumerators even when the file
    // held another value; such a layer prints its channel layout alone.
    const int element_type = enum_value(el->audio_element_type);
    w->print_integer("audio_element_type", element_type);
    w->print_integer("default_w", el->default_w);
    w->begin_section(nullptr, SECTION_ID_STREAM_GROUP_SUBCOMPONENTS);
    for (unsigned i = 0; i < el->nb_layers; i++) {
        const AVIAMFLayer* layer = el->layers[i];
        w->begin_section("IAMF Audio Layer", SECTION_ID_STREAM_GROUP_SUBCOMPONENT);
        print_layout_description(w, "channel_layout", &layer->ch_layout);
        if (element_type == AV_IAMF_AUDIO_ELEMENT_TYPE_SCENE) {
            w->print_integer("ambisonics_mode", enum_value(layer->ambisonics_mode));
        } else if (element_type == AV_IAMF_AUDIO_ELEMENT_TYPE_CHANNEL) {
            w->print_integer("output_gain_flags", layer->output_gain_flags);
            w->print_rational("output_gain", layer->output_gain, '/');
        }
        w->end_section();
    }
    if (el->demixing_info)
        print_iamf_param_definition(w, "demixing_info", el->demixing_info, SECTION_ID_STREAM_GROUP_SUBCOMPONENT);
    if (el->recon_gain_info)
        print_iamf_param_definition(w, "recon_gain_info", el->recon_gain_info,
                                    SECTION_ID_STREAM_GROUP_SUBCOMPONENT);
    w->end_section();
    w->end_section();
}

int print_submix_element(Writer* w, const AVIAMFSubmixElement* el) {
    w->begin_section("IAMF Submix Element", SECTION_ID_STREAM_GROUP_PIECE);
    w->print_integer("stream_id", el->audio_element_id);
    w->print_rational("default_mix_gain", el->default_mix_gain, '/');
    w->print_integer("headphones_rendering_mode", enum_value(el->headphones_rendering_mode));
    w->begin_section(nullptr, SECTION_ID_STREAM_GROUP_SUBPIECES);
    int ret = 0;
    if (el->annotations)
        ret = print_annotations(w, el->annotations, SECTION_ID_STREAM_GROUP_SUBPIECE);
    if (ret >= 0 && el->element_mix_config)
        print_iamf_param_definition(w, "element_mix_config", el->element_mix_config,
                                    SECTION_ID_STREAM_GROUP_SUBPIECE);
    w->end_section();
    w->end_section();
    return ret;
}

// Returns nothing because no text from the file is validated here, which is why print_submix loops
// over the layouts without testing for errors.
void print_submix_layout(Writer* w, const AVIAMFSubmixLayout* layout) {
    w->begin_section("IAMF Submix Layout", SECTION_ID_STREAM_GROUP_PIECE);
    print_layout_description(w, "sound_system", &layout->sound_system);
    w->print_rational("integrated_loudness", layout->integrated_loudness, '/');
    w->print_rational("digital_peak", layout->digital_peak, '/');
    w->print_rational("true_peak", layout->true_peak, '/');
    w->print_rational("dialogue_anchored_loudness", layout->dialogue_anchored_loudness, '/');
    w->print_rational("album_anchored_loudness", layout->album_anchored_loudness, '/');
    w->end_section();
}

// Fills one list in a fixed order: elements, then the output mix configuration, then layouts. The
// counts are printed before the list, so after a failure nb_elements and nb_layouts can exceed
// what follows.
int print_submix(Writer* w, const AVIAMFSubmix* sub) {
    w->begin_section("IAMF Submix", SECTION_ID_STREAM_GROUP_SUBCOMPONENT);
    w->print_integer("nb_elements", sub->nb_elements);
    w->print_integer("nb_layouts", sub->nb_layouts);
    w->print_rational("default_mix_gain", sub->default_mix_gain, '/');
    w->begin_section(nullptr, SECTION_ID_STREAM_GROUP_PIECES);
    int ret = 0;
    for (unsigned i = 0; i < sub->nb_elements && ret >= 0; i++)
        ret = print_submix_element(w, sub->elements[i]);
    // Only the elements can fail. If the second of three does, the loop stops before the third,
    // and the configuration and layouts are skipped while both sections still close.
    if (ret >= 0) {
        if (sub->output_mix_config)
            print_iamf_param_definition(w, "output_mix_config", sub->output_mix_config,
                                        SECTION_ID_STREAM_GROUP_PIECE);
        for (unsigned i = 0; i < sub->nb_layouts; i++)
            print_submix_layout(w, sub->layouts[i]);
    }
    w->end_section();
    w->end_section();
    return ret;
}

int print_iamf_mix_presentation(Writer* w, const AVStreamGroup* g) {
    const AVIAMFMixPresentation* mix = g->params.iamf_mix_presentation;
    w->begin_section(g, SECTION_ID_STREAM_GROUP_COMPONENT);
    w->print_integer("nb_submixes", mix->nb_submixes);
    w->begin_section(nullptr, SECTION_ID_STREAM_GROUP_SUBCOMPONENTS);
    int ret = 0;
    if (mix->annotations)
        ret = print_annotations(w, mix->annotations, SECTION_ID_STREAM_GROUP_SUBCOMPONENT);
    // ret still carries the annotations' result, so an error there stops the loop before its first
    // submix.
    for (unsigned i = 0; i < mix->nb_submixes && ret >= 0; i++)
        ret = print_submix(w, mix->submixes[i]);
    w->end_section();
    w->end_section();
    return ret;
}

// Prints the canvas first and then one entry for each tile. Two tiles 512 wide placed side by side
// can give a coded_width of 1024 and horizontal tile offsets of 0 and 512; width and height
// describe the presented image, which can be a smaller part of that canvas.
void print_tile_grid(Writer* w, const AVStreamGroup* g) {
    const AVStreamGroupTileGrid* grid = g->params.tile_grid;
    w->begin_section(g, SECTION_ID_STREAM_GROUP_COMPONENT);
    w->print_integer("nb_tiles", grid->nb_tiles);
    w->print_integer("coded_width", grid->coded_width);
    w->print_integer("coded_height", grid->coded_height);
    w->print_integer("horizontal_offset", grid->horizontal_offset);
    w->print_integer("vertical_offset", grid->vertical_offset);
    w->print_integer("width", grid->width);
    w->print_integer("height", grid->height);
    w->begin_section(nullptr, SECTION_ID_STREAM_GROUP_SUBCOMPONENTS);
    for (unsigned i = 0; i < grid->nb_tiles; i++) {
        w->begin_section("tile_offset", SECTION_ID_STREAM_GROUP_SUBCOMPONENT);
        // idx is a position among the group's own streams, not the file-wide index that
        // print_stream_group_streams uses: in a group of streams 4 and 5, idx 1 means stream 5.
        w->print_integer("stream_index", grid->offsets[i].idx);
        w->print_integer("tile_horizontal_offset", grid->offsets[i].horizontal);
        w->print_integer("tile_vertical_offset", grid->offsets[i].vertical);
        w->end_section();
    }
    w->end_section();
    w->end_section();
}

int print_stream_group_components(Writer* w, const AVStreamGroup* g) {
    w->begin_section(nullptr, SECTION_ID_STREAM_GROUP_COMPONENTS);
    int ret = 0;
    // params is a union whose valid member depends on type, so each printer may run only for its
    // own type. A type without a case leaves the components list empty and counts as success.
    switch (g->type) {
    case AV_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT: print_iamf_audio_element(w, g); break;
    case AV_STREAM_GROUP_PARAMS_IAMF_MIX_PRESENTATION: ret = print_iamf_mix_presentation(w, g); break;
    case AV_STREAM_GROUP_PARAMS_TILE_GRID: print_tile_grid(w, g); break;
    default: break;
    }
    w->end_section();
    return ret;
}

int print_stream_group_streams(const ShowContext& ctx, ProbedInput& input, const AVStreamGroup* g) {
    Writer* w = ctx.w;
    AVFormatContext* fmt = input.format_context.get();
    int ret = 0;
    w->begin_section(nullptr, SECTION_ID_STREAM_GROUP_STREAMS);
    for (unsigned i = 0; i < g->nb_streams && ret >= 0; i++) {
        // The file-wide index is the key of stream_selected and input.streams, not i: for a group
        // of streams 2 and 5, i runs over 0 and 1 while idx is 2 and 5.
        const int idx = g->streams[i]->index;
        // A stream past the end of the input's table has no selection flag or ProbedStream to look
        // up, so it is skipped before either is indexed.
        if (idx < input.nb_streams() && ctx.book->stream_selected[idx])
            ret = print_stream(ctx, fmt, idx, input.streams[idx], STREAM_IN_STREAM_GROUP);
    }
    w->end_section();
    return ret;
}

}  // namespace

int print_stream_group(const ShowContext& ctx, ProbedInput& input, const AVStreamGroup* g) {
    Writer* w = ctx.w;
    const AVFormatContext* fmt = input.format_context.get();
    w->begin_section(nullptr, SECTION_ID_STREAM_GROUP);
    w->print_integer("index", g->index);
    if (fmt->iformat->flags & AVFMT_SHOW_IDS)
        w->print_formatted_string("id", 0, "0x%llx", static_cast<unsigned long long>(g->id));
    else
        w->print_optional("id");
    w->print_integer("nb_streams", g->nb_streams);
    if (g->type != AV_STREAM_GROUP_PARAMS_NONE) {
        // avformat_stream_group_name returns null for a type it does not know. Such a group prints
        // a plain unknown, whereas a group without a type prints it as optional.
        const char* name = avformat_stream_group_name(g->type);
        w->print_string("type", name ? name : "unknown", 0);
    } else {
        w->print_string("type", "unknown", STRING_OPTIONAL);
    }
    int ret = 0;
    if (ctx.want.stream_group_components)
        ret = print_stream_group_components(w, g);
    // Not tied to ret: the disposition also prints after a component failed, and it leaves that
    // error in place for the tests below.
    if (ctx.want.stream_group_disposition)
        print_disposition(w, g->disposition, SECTION_ID_STREAM_GROUP_DISPOSITION);
    if (ret >= 0 && ctx.want.stream_group_tags)
        ret = w->print_tags(g->metadata, SECTION_ID_STREAM_GROUP_TAGS);
    // Member streams have no flag of their own in this function; they follow whenever nothing
    // before them failed, and print_stream_group_streams filters them by selection.
    if (ret >= 0)
        ret = print_stream_group_streams(ctx, input, g);
    w->end_section();
    return ret;
}

int print_stream_groups(const ShowContext& ctx, ProbedInput& input) {
    Writer* w = ctx.w;
    const AVFormatContext* fmt = input.format_context.get();
    int ret = 0;
    w->begin_section(nullptr, SECTION_ID_STREAM_GROUPS);
    // Stops at the first failing group with its error; with no groups the section is still opened
    // and closed and 0 is returned.
    for (unsigned i = 0; i < fmt->nb_stream_groups && ret >= 0; i++)
        ret = print_stream_group(ctx, input, fmt->stream_groups[i]);
    w->end_section();
    return ret;
}

}  // namespace zv
