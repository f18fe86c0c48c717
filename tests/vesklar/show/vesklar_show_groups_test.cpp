// Stream-group printing on groups built in memory (no fixture container
// carries IAMF or tile-grid groups): the component trees, the deepest
// nesting (an element mix configuration's blocks, 13 levels) and the group
// keys, through the real writers.
#include <gtest/gtest.h>

#include <string>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/iamf.h>
}

#include "e2e/vesklar_e2e_support.h"
#include "zvtools/vesklar/show/vesklar_show.h"

namespace {

using namespace zv;

// An input-like context holding the groups; freed without closing because
// it was never opened.
struct GroupInput {
    // Owns the context until the destructor takes it back; the entries in input.streams only point
    // at streams that belong to that context.
    ProbedInput input;
    // Holds one selection flag per stream and must match input.streams in size, so
    // add_audio_stream resets it after every addition.
    StreamBookkeeping book;

    GroupInput() {
        AVFormatContext* fmt = avformat_alloc_context();
        fmt->iformat = av_find_input_format("mov");  // has AVFMT_SHOW_IDS
        input.format_context.reset(fmt);
    }
    // The order matters: the entries pointing into the context go first, then release takes the
    // context away from its smart pointer so that the pointer's deleter does not run on it, and
    // only then is it freed. The demuxer is detached because it never set up any state in this
    // context.
    ~GroupInput() {
        input.streams.clear();
        AVFormatContext* fmt = input.format_context.release();
        fmt->iformat = nullptr;
        avformat_free_context(fmt);
    }
    AVFormatContext* fmt() { return input.format_context.get(); }

    // Adds a stereo Opus stream at 48 kHz, with a time base of one sample. The returned stream
    // stays owned by the context.
    AVStream* add_audio_stream() {
        AVStream* st = avformat_new_stream(fmt(), nullptr);
        st->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
        st->codecpar->codec_id = AV_CODEC_ID_OPUS;
        st->codecpar->sample_rate = 48000;
        av_channel_layout_default(&st->codecpar->ch_layout, 2);
        st->time_base = {1, 48000};
        ProbedStream ps;
        ps.stream = st;
        input.streams.push_back(std::move(ps));
        // Resizing starts the flags afresh, so all streams are marked again, not just the new one.
        book.reset(input.nb_streams());
        for (int& s : book.stream_selected)
            s = 1;
        return st;
    }
};

// Allocates the definition into *slot and gives each subblock its own gain values, so that a lost
// or repeated block shows in the output. With two subblocks, block 0 runs from 0/256 to 1/256 and
// block 1 from 1/256 to 2/256.
void fill_mix_gain_definition(AVIAMFParamDefinition** slot, unsigned nb_subblocks) {
    *slot = av_iamf_param_definition_alloc(AV_IAMF_PARAMETER_DEFINITION_MIX_GAIN, nb_subblocks, nullptr);
    (*slot)->parameter_id = 7;
    (*slot)->parameter_rate = 48000;
    (*slot)->duration = 960;
    for (int i = 0; i < static_cast<int>(nb_subblocks); i++) {
        auto* gain = static_cast<AVIAMFMixGain*>(av_iamf_param_definition_get_subblock(*slot, i));
        gain->subblock_duration = 480;
        gain->animation_type = AV_IAMF_ANIMATION_TYPE_LINEAR;
        gain->start_point_value = {i, 256};
        gain->end_point_value = {i + 1, 256};
    }
}

// Builds three groups: an audio element, a mix presentation that refers to it, and a tile grid. It
// returns void because the ASSERT macros leave the function with a plain return; a caller that
// must not go on with half-built groups has to check HasFailure() itself.
void build_groups(GroupInput& gi) {
    AVStream* st = gi.add_audio_stream();

    AVStreamGroup* element = avformat_stream_group_create(gi.fmt(), AV_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT, nullptr);
    ASSERT_TRUE(element);
    // The mix presentation's submix element names this group by the same id, 0x11, so the two
    // values must change together.
    element->id = 0x11;
    ASSERT_GE(avformat_stream_group_add_stream(element, st), 0);
    AVIAMFAudioElement* ae = element->params.iamf_audio_element;
    ae->audio_element_type = AV_IAMF_AUDIO_ELEMENT_TYPE_CHANNEL;
    AVIAMFLayer* layer = av_iamf_audio_element_add_layer(ae);
    av_channel_layout_default(&layer->ch_layout, 2);
    layer->output_gain = {3, 2};
    ae->demixing_info = av_iamf_param_definition_alloc(AV_IAMF_PARAMETER_DEFINITION_DEMIXING, 1, nullptr);
    static_cast<AVIAMFDemixingInfo*>(av_iamf_param_definition_get_subblock(ae->demixing_info, 0))->dmixp_mode = 2;

    AVStreamGroup* mix = avformat_stream_group_create(gi.fmt(), AV_STREAM_GROUP_PARAMS_IAMF_MIX_PRESENTATION, nullptr);
    ASSERT_TRUE(mix);
    mix->id = 0x22;
    av_dict_set(&mix->metadata, "title", "Mix", 0);
    AVIAMFMixPresentation* mp = mix->params.iamf_mix_presentation;
    av_dict_set(&mp->annotations, "en-us", "Presentation", 0);
    AVIAMFSubmix* sub = av_iamf_mix_presentation_add_submix(mp);
    sub->default_mix_gain = {1, 1};
    AVIAMFSubmixElement* se = av_iamf_submix_add_element(sub);
    se->audio_element_id = 0x11;
    av_dict_set(&se->annotations, "en-us", "Element", 0);
    // Two blocks here and one in the output mix configuration: this is the only definition with a
    // second block, which DeepestBlocksArePrinted searches for.
    fill_mix_gain_definition(&se->element_mix_config, 2);
    fill_mix_gain_definition(&sub->output_mix_config, 1);
    AVIAMFSubmixLayout* lay = av_iamf_submix_add_layout(sub);
    lay->layout_type = AV_IAMF_SUBMIX_LAYOUT_TYPE_LOUDSPEAKERS;
    av_channel_layout_default(&lay->sound_system, 2);
    lay->integrated_loudness = {-23, 1};

    AVStreamGroup* grid = avformat_stream_group_create(gi.fmt(), AV_STREAM_GROUP_PARAMS_TILE_GRID, nullptr);
    ASSERT_TRUE(grid);
    AVStreamGroupTileGrid* tg = grid->params.tile_grid;
    tg->nb_tiles = 1;
    // The context frees this array together with the group, so it has to come from libavutil's
    // allocator. Its length must agree with nb_tiles.
    tg->offsets = static_cast<decltype(tg->offsets)>(av_calloc(1, sizeof(*tg->offsets)));
    tg->offsets[0].idx = 0;
    tg->offsets[0].horizontal = 16;
    tg->coded_width = tg->width = 32;
    tg->coded_height = tg->height = 16;
    grid->disposition = AV_DISPOSITION_DEFAULT;
}

// Prints the groups with one writer into a new file and returns the text, or an empty string when
// the writer cannot be opened. What to print is set by hand in ctx.want, while the keys shown
// still depend on the global section_selection, so a SelectionReset must be alive during the call.
std::string print_groups(const WriterDefinition* def, GroupInput& gi) {
    const std::string path = zvtest::temp_dir() + "/groups.txt";
    Writer* w = nullptr;
    EXPECT_EQ(Writer::open(&w, def, nullptr, path.c_str()), 0);
    if (!w)
        return {};
    ShowContext ctx;
    ctx.w = w;
    ctx.want.stream_groups = ctx.want.stream_group_components = ctx.want.stream_group_disposition = true;
    ctx.want.stream_group_tags = true;
    ctx.book = &gi.book;
    ctx.bitexact = true;
    // print_stream_groups needs an enclosing section, so the root is opened and ended around it.
    w->begin_section(nullptr, SECTION_ID_ROOT);
    EXPECT_EQ(print_stream_groups(ctx, gi.input), 0);
    w->end_section();
    // The level is back at -1 only if every section begun while printing was also ended.
    EXPECT_EQ(w->level, -1);
    // The file is read only after closing, when the writer has finished its output.
    EXPECT_EQ(Writer::close(&w), 0);
    return zvtest::read_file(path);
}

// section_selection is global, so it is cleared both before and after a test; otherwise a
// selection would leak into the next test in the same process.
struct SelectionReset {
    SelectionReset() {
        free_section_selection(section_selection);
        mark_section(section_selection, SECTION_ID_STREAM_GROUPS, 1, nullptr);
    }
    ~SelectionReset() { free_section_selection(section_selection); }
};

TEST(VesklarShowGroups, ComponentTreesPerWriter) {
    SelectionReset selection;
    GroupInput gi;
    build_groups(gi);
    // A failed ASSERT inside build_groups ends only that function, so the test has to stop here
    // itself.
    ASSERT_FALSE(HasFailure());
    for (const WriterDefinition* def : {&default_writer, &compact_writer, &flat_writer, &json_writer, &xml_writer}) {
        SCOPED_TRACE(def->name);
        const std::string out = print_groups(def, gi);
        vktest::check_golden(std::string("groups.") + def->name + ".txt", out);
        // JSON and XML must also parse, which catches broken nesting or quoting that a wrongly
        // recorded golden file would let through.
        if (def == &json_writer || def == &xml_writer) {
            EXPECT_EQ(vktest::python_parse_error(def->name, out), "") << out;
        }
    }
}

// The blocks of an element mix configuration sit 13 levels deep; every
// subblock must be printed, not dropped for lack of stack.
TEST(VesklarShowGroups, DeepestBlocksArePrinted) {
    SelectionReset selection;
    GroupInput gi;
    build_groups(gi);
    const std::string out = print_groups(&flat_writer, gi);
    // Indexes start at 0, so block.1 is the second block, built with i = 1 and therefore ending at
    // (1 + 1)/256.
    EXPECT_NE(out.find("subpieces.subpiece.1.blocks.block.1.end_point_value=\"2/256\""), std::string::npos) << out;
}

// Selecting one key deep in the section tree must turn on the content of the sections around it: a
// key in the chapter tags alone has to request chapters. Some sections appear twice, once for
// their own flag and once for that of an enclosing section.
TEST(VesklarShowGroups, RequestedContentFollowsSubtrees) {
    struct Case {
        int section;
        // A pointer to member lets one loop check a different flag in each case.
        bool RequestedContent::*flag;
    };
    const Case cases[] = {
        {SECTION_ID_PROGRAM_STREAM_DISPOSITION, &RequestedContent::stream_disposition},
        {SECTION_ID_STREAM_GROUP_STREAM_TAGS, &RequestedContent::stream_tags},
        {SECTION_ID_STREAM_GROUP_STREAM_TAGS, &RequestedContent::stream_groups},
        {SECTION_ID_STREAM_TAGS, &RequestedContent::streams},
        {SECTION_ID_PIXEL_FORMAT_COMPONENT, &RequestedContent::pixel_format_components},
        {SECTION_ID_PIXEL_FORMAT_COMPONENT, &RequestedContent::pixel_formats},
        {SECTION_ID_FRAME_SIDE_DATA_PIECE, &RequestedContent::frames},
        {SECTION_ID_LIBRARY_VERSION, &RequestedContent::library_versions},
        {SECTION_ID_CHAPTER_TAGS, &RequestedContent::chapters},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(output_sections[c.section].name);
        free_section_selection(section_selection);
        // The flag must be off for an empty selection, or the check after marking would prove
        // nothing.
        EXPECT_FALSE(compute_requested_content(section_selection).*c.flag);
        AVDictionary* keys = nullptr;
        av_dict_set(&keys, "some_key", "", 0);
        mark_section(section_selection, c.section, 0, keys);
        // The dictionary is gone before the flag is computed again, so the result cannot depend on
        // the caller keeping it.
        av_dict_free(&keys);
        EXPECT_TRUE(compute_requested_content(section_selection).*c.flag);
    }
    free_section_selection(section_selection);
    const RequestedContent none = compute_requested_content(section_selection);
    EXPECT_FALSE(none.format || none.streams || none.error || none.packets);
}

}  // namespace
