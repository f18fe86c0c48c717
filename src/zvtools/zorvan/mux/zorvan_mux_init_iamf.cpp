// The IAMF part of a -stream_group entry: the comma-separated text after the
// group's own options. An audio element takes "layer=" (one per layer),
// "demixing=" and "recon_gain="; a mix presentation takes "submix=" tokens,
// each a "|"-separated list of the sub-mix's options, "element=" (stg= names
// the audio element group) and "layout=". Every piece is "key=value:...";
// what a piece's objects do not know is refused. For a mapped input group
// the same text is written from the group's contents.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/iamf.h>
#include <libavutil/opt.h>
}

#include "zvtools/zorvan/mux/zorvan_mux_init_internal.h"

namespace zv {

namespace {

constexpr const char* kBlank = " \t\r\n";

// The non-empty pieces of text between separators, leading white space
// removed.
std::vector<std::string> split_pieces(const char* text, char sep) {
    std::vector<std::string> pieces;
    if (!text)
        return pieces;
    const std::string s(text);
    for (size_t start = 0; start <= s.size();) {
        size_t end = s.find(sep, start);
        if (end == std::string::npos)
            end = s.size();
        const size_t first = s.find_first_not_of(kBlank, start);
        if (first != std::string::npos && first < end)
            pieces.push_back(s.substr(first, end - first));
        start = end + 1;
    }
    return pieces;
}

// The text after `prefix`, or null when `piece` does not start with it.
const char* after_prefix(const std::string& piece, const char* prefix) {
    const size_t n = strlen(prefix);
    return piece.compare(0, n, prefix) ? nullptr : piece.c_str() + n;
}

// Sets what it can of `opts` on `obj` and its children, then on the
// sub-blocks of its parameter definition (which the object does not reach);
// the dictionary keeps the rest.
int set_iamf_options(void* obj, const AVIAMFParamDefinition* param, AVDictionary** opts) {
    int ret = av_opt_set_dict2(obj, opts, AV_OPT_SEARCH_CHILDREN);
    for (unsigned i = 0; ret >= 0 && param && i < param->nb_subblocks; i++)
        ret = av_opt_set_dict(av_iamf_param_definition_get_subblock(param, i), opts);
    return ret;
}

// Sets all of `opts` as set_iamf_options does; a key nothing takes is
// refused, named as a key of `kind` ("layer" or "submix").
int set_all_iamf_options(OutputFile* of, void* obj, const AVIAMFParamDefinition* param, AVDictionary** opts,
                         const char* kind) {
    int ret = set_iamf_options(obj, param, opts);
    if (ret < 0)
        return ret;
    if (const AVDictionaryEntry* e = av_dict_iterate(*opts, nullptr)) {
        av_log(of, AV_LOG_ERROR, "Unknown %s key %s.\n", kind, e->key);
        return AVERROR(EINVAL);
    }
    return 0;
}

// A parameter definition with one sub-block that the options fill in.
AVIAMFParamDefinition* new_param_definition(AVIAMFParamDefinitionType type) {
    return av_iamf_param_definition_alloc(type, 1, nullptr);
}

// ---------------------------------------------------------- audio element

// "layer=", "demixing=" or "recon_gain=" and its options.
int parse_audio_element_piece(OutputFile* of, AVStreamGroup* stg, const std::string& piece) {
    AVIAMFAudioElement* element = stg->params.iamf_audio_element;
    const char* opts_text = nullptr;
    void* target = nullptr;
    const AVIAMFParamDefinition* param = nullptr;
    if ((opts_text = after_prefix(piece, "layer="))) {
        AVIAMFLayer* layer = av_iamf_audio_element_add_layer(element);
        if (!layer) {
            av_log(of, AV_LOG_ERROR, "Error adding layer to stream group %d\n", static_cast<int>(stg->index));
            return AVERROR(ENOMEM);
        }
        target = layer;
    } else if ((opts_text = after_prefix(piece, "demixing="))) {
        param = element->demixing_info;
        target = element->demixing_info;
    } else if ((opts_text = after_prefix(piece, "recon_gain="))) {
        param = element->recon_gain_info;
        target = element->recon_gain_info;
    }
    Dict opts;
    if (!target || av_dict_parse_string(opts.addr(), opts_text, "=", ":", 0) < 0) {
        av_log(of, AV_LOG_ERROR, "Error parsing audio element description %s\n", piece.c_str());
        return AVERROR(EINVAL);
    }
    return set_all_iamf_options(of, target, param, opts.addr(), "layer");
}

// ------------------------------------------------------- mix presentation

// "element=" options: stg= names the audio element group, the rest belongs
// to the element and its mix-gain parameters.
int parse_submix_element(OutputFile* of, AVIAMFSubmix* submix, const char* text) {
    Dict opts;
    if (av_dict_parse_string(opts.addr(), text, "=", ":", 0) < 0) {
        av_log(of, AV_LOG_ERROR, "Error parsing submix description \"%s\"\n", text);
        return AVERROR(EINVAL);
    }
    const AVFormatContext* oc = of->format_context;
    const AVDictionaryEntry* e = av_dict_get(opts.get(), "stg", nullptr, 0);
    char* end = nullptr;
    const long long idx = e ? strtoll(e->value, &end, 0) : -1;
    if (!e || *end || idx < 0 || idx >= static_cast<long long>(oc->nb_stream_groups)) {
        av_log(of, AV_LOG_ERROR, "Invalid or missing stream group index in submix element description \"%s\"\n",
               text);
        return AVERROR(EINVAL);
    }
    AVIAMFSubmixElement* element = av_iamf_submix_add_element(submix);
    if (!element) {
        av_log(of, AV_LOG_ERROR, "Error adding element to submix\n");
        return AVERROR(ENOMEM);
    }
    element->audio_element_id = static_cast<unsigned>(oc->stream_groups[idx]->id);
    av_dict_set(opts.addr(), "stg", nullptr, 0);
    element->element_mix_config = new_param_definition(AV_IAMF_PARAMETER_DEFINITION_MIX_GAIN);
    if (!element->element_mix_config)
        return AVERROR(ENOMEM);
    return set_all_iamf_options(of, element, element->element_mix_config, opts.addr(), "submix");
}

// "layout=" options, or the sub-mix's own options (layout null).
int parse_submix_options(OutputFile* of, AVIAMFSubmix* submix, const char* text, bool layout) {
    Dict opts;
    if (av_dict_parse_string(opts.addr(), text, "=", ":", 0) < 0) {
        av_log(of, AV_LOG_ERROR, "Error parsing submix description \"%s\"\n", text);
        return AVERROR(EINVAL);
    }
    void* target = submix;
    const AVIAMFParamDefinition* param = submix->output_mix_config;
    if (layout) {
        AVIAMFSubmixLayout* l = av_iamf_submix_add_layout(submix);
        if (!l) {
            av_log(of, AV_LOG_ERROR, "Error adding layout to submix\n");
            return AVERROR(ENOMEM);
        }
        target = l;
        param = nullptr;
    }
    return set_all_iamf_options(of, target, param, opts.addr(), "submix");
}

// One "submix=" token.
int parse_submix(OutputFile* of, AVStreamGroup* stg, const std::string& token) {
    const char* text = after_prefix(token, "submix=");
    if (!text) {
        av_log(of, AV_LOG_ERROR, "No submix in mix presentation description \"%s\"\n", token.c_str());
        return AVERROR(EINVAL);
    }
    AVIAMFSubmix* submix = av_iamf_mix_presentation_add_submix(stg->params.iamf_mix_presentation);
    if (!submix) {
        av_log(of, AV_LOG_ERROR, "Error adding submix to stream group %d\n", static_cast<int>(stg->index));
        return AVERROR(ENOMEM);
    }
    submix->output_mix_config = new_param_definition(AV_IAMF_PARAMETER_DEFINITION_MIX_GAIN);
    if (!submix->output_mix_config)
        return AVERROR(ENOMEM);
    for (const std::string& piece : split_pieces(text, '|')) {
        int ret = 0;
        if (const char* element = after_prefix(piece, "element="))
            ret = parse_submix_element(of, submix, element);
        else if (const char* layout = after_prefix(piece, "layout="))
            ret = parse_submix_options(of, submix, layout, true);
        else
            ret = parse_submix_options(of, submix, piece.c_str(), false);
        if (ret < 0)
            return ret;
    }
    if (!submix->nb_elements) {
        av_log(of, AV_LOG_ERROR, "No audio elements in submix description \"%s\"\n", text);
        return AVERROR(EINVAL);
    }
    return 0;
}

// ------------------------------------------------------ mapped groups

// Appends the serialised options of `obj`, with ":" after what the current
// piece already holds (*piece_len bytes, updated).
int append_options(OutputFile* of, void* obj, AVBPrint* bp, unsigned* piece_len) {
    BPrint text;
    int ret = serialize_group_options(of, obj, &text);
    if (ret < 0 || !text.len())
        return ret;
    av_bprintf(bp, "%s%s", *piece_len ? ":" : "", text.str());
    *piece_len += text.len();
    return 0;
}

// A new piece: `head` and the options of obj and of its parameter
// definition's sub-blocks; *piece_len receives the options' length.
int append_piece(OutputFile* of, AVBPrint* bp, const char* head, void* obj, const AVIAMFParamDefinition* param,
                 unsigned* piece_len) {
    av_bprintf(bp, "%s", head);
    *piece_len = 0;
    int ret = append_options(of, obj, bp, piece_len);
    for (unsigned i = 0; ret >= 0 && param && i < param->nb_subblocks; i++)
        ret = append_options(of, av_iamf_param_definition_get_subblock(param, i), bp, piece_len);
    return ret;
}

int describe_audio_element(OutputFile* of, const AVIAMFAudioElement* element, AVBPrint* bp) {
    unsigned len = 0;
    int ret = 0;
    if (element->demixing_info)
        ret = append_piece(of, bp, ",demixing=", element->demixing_info, element->demixing_info, &len);
    if (ret >= 0 && element->recon_gain_info)
        ret = append_piece(of, bp, ",recon_gain=", element->recon_gain_info, element->recon_gain_info, &len);
    for (unsigned i = 0; ret >= 0 && i < element->nb_layers; i++)
        ret = append_piece(of, bp, ",layer=", element->layers[i], nullptr, &len);
    return ret;
}

// The element's audio element is named by the output group that has its id.
int describe_submix_element(OutputFile* of, const AVIAMFSubmixElement* element, AVBPrint* bp) {
    unsigned len = 0;
    int ret = append_piece(of, bp, "|element=", const_cast<AVIAMFSubmixElement*>(element),
                           element->element_mix_config, &len);
    if (ret < 0)
        return ret;
    const AVFormatContext* oc = of->format_context;
    for (unsigned i = 0; i < oc->nb_stream_groups; i++) {
        if (oc->stream_groups[i]->id == element->audio_element_id) {
            av_bprintf(bp, "%sstg=%u", len ? ":" : "", i);
            return 0;
        }
    }
    av_log(of, AV_LOG_ERROR, "Invalid or missing stream group index insubmix element\n");
    return AVERROR(EINVAL);
}

int describe_mix_presentation(OutputFile* of, const AVIAMFMixPresentation* mix, AVBPrint* bp) {
    for (unsigned i = 0; i < mix->nb_submixes; i++) {
        const AVIAMFSubmix* submix = mix->submixes[i];
        unsigned len = 0;
        int ret = append_piece(of, bp, ",submix=", const_cast<AVIAMFSubmix*>(submix), submix->output_mix_config,
                               &len);
        for (unsigned j = 0; ret >= 0 && j < submix->nb_elements; j++)
            ret = describe_submix_element(of, submix->elements[j], bp);
        for (unsigned j = 0; ret >= 0 && j < submix->nb_layouts; j++)
            ret = append_piece(of, bp, "|layout=", submix->layouts[j], nullptr, &len);
        if (ret < 0)
            return ret;
    }
    return 0;
}

}  // namespace

int serialize_group_options(OutputFile* of, void* obj, BPrint* out) {
    char* text = nullptr;
    int ret = av_opt_serialize(obj, 0, AV_OPT_SERIALIZE_SKIP_DEFAULTS | AV_OPT_SERIALIZE_SEARCH_CHILDREN, &text, '=',
                               ':');
    if (ret < 0) {
        av_log(of, AV_LOG_ERROR, "Failed to serialize group\n");
        return ret;
    }
    av_bprintf(out->get(), "%s", text);
    av_free(text);
    return out->complete() ? 0 : AVERROR(ENOMEM);
}

int describe_mapped_group(OutputFile* of, const AVStreamGroup* in, BPrint* out) {
    switch (in->type) {
    case AV_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT:
        return describe_audio_element(of, in->params.iamf_audio_element, out->get());
    case AV_STREAM_GROUP_PARAMS_IAMF_MIX_PRESENTATION:
        return describe_mix_presentation(of, in->params.iamf_mix_presentation, out->get());
    default:
        av_log(of, AV_LOG_ERROR, "Unsupported mapped group type %d.\n", static_cast<int>(in->type));
        return AVERROR(EINVAL);
    }
}

int parse_iamf_audio_element(OutputFile* of, AVStreamGroup* stg, const char* part) {
    AVIAMFAudioElement* element = stg->params.iamf_audio_element;
    element->demixing_info = new_param_definition(AV_IAMF_PARAMETER_DEFINITION_DEMIXING);
    element->recon_gain_info = new_param_definition(AV_IAMF_PARAMETER_DEFINITION_RECON_GAIN);
    if (!element->demixing_info || !element->recon_gain_info)
        return AVERROR(ENOMEM);
    for (const std::string& piece : split_pieces(part, ',')) {
        int ret = parse_audio_element_piece(of, stg, piece);
        if (ret < 0)
            return ret;
    }
    if (!element->nb_layers) {
        av_log(of, AV_LOG_ERROR, "No layer in audio element description\n");
        return AVERROR(EINVAL);
    }
    return 0;
}

int parse_iamf_mix_presentation(OutputFile* of, AVStreamGroup* stg, const char* part) {
    for (const std::string& token : split_pieces(part, ',')) {
        int ret = parse_submix(of, stg, token);
        if (ret < 0)
            return ret;
    }
    return 0;
}

}  // namespace zv
