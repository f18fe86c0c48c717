// Programs and stream groups of an output file (-program, -stream_group).
// A group entry is "key=value:..." for the group itself, optionally
// followed by "," and a part that only its type understands; "map=F=G"
// re-creates stream group G of input F from what that group holds.
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/opt.h>
}

#include "zvtools/zorvan/common/zorvan_input.h"
#include "zvtools/zorvan/mux/zorvan_mux_init_internal.h"

namespace zv {

namespace {

// The option class through which a group type is named: numbers and the
// constant names both work.
struct GroupTypeSetting {
    const AVClass* av_class;
    int type;
};

const AVOption kGroupTypeOptions[] = {
    {"type", "Set group type", offsetof(GroupTypeSetting, type), AV_OPT_TYPE_INT, {.i64 = 0}, 0, INT_MAX,
     AV_OPT_FLAG_ENCODING_PARAM, "type"},
    {"iamf_audio_element", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = AV_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT}, 0, 0,
     AV_OPT_FLAG_ENCODING_PARAM, "type"},
    {"iamf_mix_presentation", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = AV_STREAM_GROUP_PARAMS_IAMF_MIX_PRESENTATION},
     0, 0, AV_OPT_FLAG_ENCODING_PARAM, "type"},
    {},
};

constexpr AVClass kGroupTypeClass = make_log_class("StreamGroupType", av_default_item_name, kGroupTypeOptions);

constexpr const char* kBlank = " \t\r\n";

// "F=G": input file F and its stream group G.
int find_input_group(OutputFile* of, const char* value, const AVStreamGroup** group) {
    char* end = nullptr;
    const long file_idx = strtol(value, &end, 0);
    if (end == value || file_idx < 0 || file_idx >= transcoder.nb_input_files) {
        av_log(of, AV_LOG_ERROR, "Invalid input file index: %d.\n", static_cast<int>(file_idx));
        return AVERROR(EINVAL);
    }
    const AVFormatContext* ic = transcoder.input_files[file_idx]->format_context;
    const char* group_text = *end == '=' ? end + 1 : end;
    const long group_idx = strtol(group_text, &end, 0);
    if (*end || end == group_text || group_idx < 0 || group_idx >= static_cast<long>(ic->nb_stream_groups)) {
        av_log(of, AV_LOG_ERROR, "Invalid input stream group index: %d.\n", static_cast<int>(group_idx));
        return AVERROR(EINVAL);
    }
    *group = ic->stream_groups[group_idx];
    return 0;
}

// A "map" entry: the input group's own options join the entry's options,
// its type replaces "type", and *type_part receives the text that rebuilds
// its type-specific content.
int map_input_group(OutputFile* of, AVDictionary** spec, const char* value, BPrint* type_part) {
    const AVStreamGroup* in = nullptr;
    int ret = find_input_group(of, value, &in);
    if (ret < 0)
        return ret;
    BPrint own;
    ret = serialize_group_options(of, const_cast<AVStreamGroup*>(in), &own);
    if (ret < 0)
        return ret;
    ret = av_dict_parse_string(spec, own.str(), "=", ":", 0);
    if (ret < 0) {
        av_log(of, AV_LOG_ERROR, "Error parsing mapped group description %s\n", own.str());
        return ret;
    }
    ret = av_dict_set_int(spec, "type", in->type, 0);
    if (ret < 0)
        return ret;
    return describe_mapped_group(of, in, type_part);
}

int parse_group_type(OutputFile* of, const char* token, AVDictionary* spec, AVStreamGroupParamsType* type) {
    const AVDictionaryEntry* e = av_dict_get(spec, "type", nullptr, 0);
    if (!e) {
        av_log(of, AV_LOG_ERROR, "No type specified for Stream Group in \"%s\"\n", token);
        return AVERROR(EINVAL);
    }
    GroupTypeSetting setting{&kGroupTypeClass, 0};
    const AVOption* opt = av_opt_find(&setting, "type", nullptr, 0, 0);
    int value = 0;
    int ret = av_opt_eval_int(&setting, opt, e->value, &value);
    if (ret < 0 || !value) {
        av_log(of, AV_LOG_ERROR, "Invalid group type \"%s\"\n", e->value);
        return ret < 0 ? ret : AVERROR(EINVAL);
    }
    *type = static_cast<AVStreamGroupParamsType>(value);
    return 0;
}

// An index that must be a whole number in [0, limit).
bool parse_index(const char* text, long long limit, long long* index) {
    char* end = nullptr;
    *index = strtoll(text, &end, 0);
    return !*end && *index >= 0 && *index < limit;
}

// Every value of `key`, in command-line order (which later changes to the
// dictionary do not keep).
std::vector<std::string> values_of(const AVDictionary* spec, const char* key) {
    std::vector<std::string> values;
    const AVDictionaryEntry* e = nullptr;
    while ((e = av_dict_get(spec, key, e, 0)))
        values.emplace_back(e->value);
    return values;
}

// The "st" streams, then the streams of every "stg" group, join the group.
int add_group_streams(OutputFile* of, AVStreamGroup* stg, const std::vector<std::string>& streams,
                      const std::vector<std::string>& groups) {
    AVFormatContext* oc = of->format_context;
    for (const std::string& value : streams) {
        long long idx = 0;
        if (!parse_index(value.c_str(), oc->nb_streams, &idx)) {
            av_log(of, AV_LOG_ERROR, "Invalid stream index %lld\n", idx);
            return AVERROR(EINVAL);
        }
        int ret = avformat_stream_group_add_stream(stg, oc->streams[idx]);
        if (ret < 0)
            return ret;
    }
    // Only groups created before this one can be named.
    for (const std::string& value : groups) {
        long long idx = 0;
        if (!parse_index(value.c_str(), static_cast<long long>(oc->nb_stream_groups) - 1, &idx)) {
            av_log(of, AV_LOG_ERROR, "Invalid stream group index %lld\n", idx);
            return AVERROR(EINVAL);
        }
        const AVStreamGroup* from = oc->stream_groups[idx];
        for (unsigned i = 0; i < from->nb_streams; i++) {
            int ret = avformat_stream_group_add_stream(stg, from->streams[i]);
            if (ret < 0)
                return ret;
        }
    }
    return 0;
}

// What a group's type makes of the part after the first comma.
int parse_type_part(OutputFile* of, AVStreamGroup* stg, const char* part) {
    switch (stg->type) {
    case AV_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT:
        return parse_iamf_audio_element(of, stg, part);
    case AV_STREAM_GROUP_PARAMS_IAMF_MIX_PRESENTATION:
        return parse_iamf_mix_presentation(of, stg, part);
    default:
        av_log(of, AV_LOG_FATAL, "Unknown group type %d.\n", static_cast<int>(stg->type));
        return AVERROR(EINVAL);
    }
}

// What the group creation and the stream keys did not use is a mistake.
int check_unused_group_keys(OutputFile* of, AVDictionary** spec) {
    av_dict_set(spec, "map", nullptr, 0);
    av_dict_set(spec, "type", nullptr, 0);
    const AVDictionaryEntry* e = nullptr;
    while ((e = av_dict_iterate(*spec, e))) {
        if (strcmp(e->key, "st") && strcmp(e->key, "stg")) {
            av_log(of, AV_LOG_FATAL, "Unknown group key %s.\n", e->key);
            return AVERROR(EINVAL);
        }
    }
    return 0;
}

int add_stream_group(OutputFile* of, const char* value) {
    const char* comma = strchr(value, ',');
    const std::string token = comma ? std::string(value, comma) : std::string(value);
    const char* part = comma ? comma + 1 + strspn(comma + 1, kBlank) : nullptr;

    Dict spec;
    int ret = av_dict_parse_string(spec.addr(), token.c_str(), "=", ":", AV_DICT_MULTIKEY);
    if (ret < 0) {
        av_log(of, AV_LOG_ERROR, "Error parsing group description %s\n", token.c_str());
        return ret;
    }
    const std::vector<std::string> streams = values_of(spec.get(), "st"), groups = values_of(spec.get(), "stg");
    BPrint mapped;
    if (const AVDictionaryEntry* map = av_dict_get(spec.get(), "map", nullptr, 0)) {
        if (part) {
            av_log(of, AV_LOG_ERROR, "Unexpected extra parameters when mapping a stream group\n");
            return AVERROR(EINVAL);
        }
        const std::string map_value = map->value;
        if ((ret = map_input_group(of, spec.addr(), map_value.c_str(), &mapped)) < 0)
            return ret;
        if (!mapped.complete())
            return AVERROR(ENOMEM);
        part = mapped.str();
    }
    AVStreamGroupParamsType type = AV_STREAM_GROUP_PARAMS_NONE;
    if ((ret = parse_group_type(of, token.c_str(), spec.get(), &type)) < 0)
        return ret;
    AVStreamGroup* stg = avformat_stream_group_create(of->format_context, type, spec.addr());
    if (!stg)
        return AVERROR(ENOMEM);
    if ((ret = add_group_streams(of, stg, streams, groups)) < 0 || (ret = parse_type_part(of, stg, part)) < 0)
        return ret;
    return check_unused_group_keys(of, spec.addr());
}

}  // namespace

int add_stream_groups(OutputFile* of, FileOptions* o) {
    for (int i = 0; i < o->stream_group.nb_opt; i++) {
        int ret = add_stream_group(of, o->stream_group.entries[i].u.text_val);
        if (ret < 0)
            return ret;
    }
    return 0;
}

// Each -program value is "key=value:..." with program_num, title and any
// number of st (stream indexes); without program_num the entries count
// from 1.
int add_programs(OutputFile* of, FileOptions* o) {
    AVFormatContext* oc = of->format_context;
    for (int i = 0; i < o->program.nb_opt; i++) {
        const char* value = o->program.entries[i].u.text_val;
        Dict spec;
        int ret = av_dict_parse_string(spec.addr(), value, "=", ":", AV_DICT_MULTIKEY);
        if (ret < 0) {
            av_log(of, AV_LOG_ERROR, "Error parsing program description %s\n", value);
            return ret;
        }
        const AVDictionaryEntry* e = av_dict_get(spec.get(), "program_num", nullptr, 0);
        const int number = e ? static_cast<int>(strtol(e->value, nullptr, 0)) : i + 1;
        AVProgram* program = av_new_program(oc, number);
        if (!program)
            return AVERROR(ENOMEM);
        if ((e = av_dict_get(spec.get(), "title", nullptr, 0)) &&
            (ret = av_dict_set(&program->metadata, "title", e->value, 0)) < 0)
            return ret;
        // Streams first: removing keys reorders the dictionary.
        e = nullptr;
        while ((e = av_dict_get(spec.get(), "st", e, 0)))
            av_program_add_stream_index(oc, program->id, static_cast<unsigned>(strtol(e->value, nullptr, 0)));
        av_dict_set(spec.addr(), "program_num", nullptr, 0);
        av_dict_set(spec.addr(), "title", nullptr, 0);
        e = nullptr;
        while ((e = av_dict_iterate(spec.get(), e))) {
            if (strcmp(e->key, "st")) {
                av_log(of, AV_LOG_FATAL, "Unknown program key %s.\n", e->key);
                return AVERROR(EINVAL);
            }
        }
    }
    return 0;
}

}  // namespace zv
