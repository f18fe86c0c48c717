// Splitting the transcoder's command line into a global group and one group
// per file, and applying a group's options later. Options are only recorded
// here (pointers into argv); their values are stored by apply_group, once
// the file they belong to is known.
#include "zvtools/cmdline/cmdutils.h"

#include <cstring>

namespace zv {

namespace {

const GroupDefinition kGlobalGroup = {"global", nullptr, 0};

// Moves the current group and the routed library dictionaries into a new
// group of kind group_idx.
int close_group(CommandLineSplit* split, int group_idx, const char* arg) {
    ZV_ASSERT(group_idx >= 0 && group_idx < split->nb_group_lists);
    ParsedGroupList* list = &split->group_lists[group_idx];
    int ret = grow_array(&list->groups, &list->nb_groups, list->nb_groups + 1);
    if (ret < 0)
        return ret;
    ParsedGroup* g = &list->groups[list->nb_groups - 1];
    *g = split->current_group;
    g->definition = list->definition;
    g->arg = arg;
    g->codec_options = codec_options;
    g->format_options = format_options;
    g->scaler_options = scaler_options;
    g->resampler_options = resampler_options;
    codec_options = nullptr;
    format_options = nullptr;
    scaler_options = nullptr;
    resampler_options = nullptr;
    memset(&split->current_group, 0, sizeof(split->current_group));
    return 0;
}

int record_option(CommandLineSplit* split, const OptionDefinition* po, const char* key, const char* value) {
    ParsedGroup* g = (po->flags & OPT_PER_FILE) ? &split->current_group : &split->global_group;
    int ret = grow_array(&g->options, &g->nb_options, g->nb_options + 1);
    if (ret < 0)
        return ret;
    g->options[g->nb_options - 1] = ParsedOption{po, key, value};
    return 0;
}

int find_group_by_separator(const GroupDefinition* groups, int nb_groups, const char* key) {
    for (int i = 0; i < nb_groups; i++)
        if (groups[i].separator && !strcmp(groups[i].separator, key))
            return i;
    return -1;
}

int init_split(CommandLineSplit* split, const GroupDefinition* groups, int nb_groups) {
    memset(split, 0, sizeof(*split));
    split->group_lists = static_cast<ParsedGroupList*>(av_calloc(nb_groups, sizeof(*split->group_lists)));
    if (!split->group_lists)
        return AVERROR(ENOMEM);
    split->nb_group_lists = nb_groups;
    for (int i = 0; i < nb_groups; i++)
        split->group_lists[i].definition = &groups[i];
    split->global_group.definition = &kGlobalGroup;
    split->global_group.arg = "";
    return 0;
}

const char* shown(const char* s) {
    return s ? s : "(null)";
}

int missing_split_argument(const char* key) {
    av_log(nullptr, AV_LOG_ERROR, "Missing argument for option '%s'.\n", key);
    return AVERROR(EINVAL);
}

// The bool row that key names with a "no" prefix, or null.
const OptionDefinition* negated_bool_row(const OptionDefinition* table, const char* key) {
    if (key[0] != 'n' || key[1] != 'o')
        return nullptr;
    const OptionDefinition* po = find_option_definition(table, key + 2);
    return po->name && po->type == OPT_TYPE_BOOL ? po : nullptr;
}

// Handles one dash-led element (without the dash). *optindex points at the
// following element and is advanced past what the option consumes.
int split_option(CommandLineSplit* split, int argc, char** argv, int* optindex, const char* key,
                 const OptionDefinition* table, const GroupDefinition* groups, int nb_groups) {
    const char* next = *optindex < argc ? argv[*optindex] : nullptr;

    int group_idx = find_group_by_separator(groups, nb_groups, key);
    if (group_idx >= 0) {
        if (!next)
            return missing_split_argument(key);
        (*optindex)++;
        int ret = close_group(split, group_idx, next);
        if (ret < 0)
            return ret;
        av_log(nullptr, AV_LOG_DEBUG, " matched as %s with argument '%s'.\n", groups[group_idx].name, next);
        return 0;
    }

    const OptionDefinition* po = find_option_definition(table, key);
    if (po->name) {
        const char* value = "1";
        if (po->flags & OPT_EXIT_AFTER) {
            // Its optional argument is taken even when it looks like an option.
            value = next;
            (*optindex)++;
        } else if (option_takes_argument(po)) {
            if (!next)
                return missing_split_argument(key);
            value = next;
            (*optindex)++;
        }
        int ret = record_option(split, po, key, value);
        if (ret < 0)
            return ret;
        av_log(nullptr, AV_LOG_DEBUG, " matched as option '%s' (%s) with argument '%s'.\n", po->name,
               shown(po->help), shown(value));
        return 0;
    }

    // A "no" + bool row key is not offered to the libraries: none of their
    // options is named like one (tests hold the libraries to that), and
    // searching every codec's and format's option class for it would cost
    // more than all the rest of the split, mostly in first touches of the
    // libraries' option tables.
    if (next && !negated_bool_row(table, key)) {
        int ret = route_library_option(nullptr, key, next);
        if (ret >= 0) {
            (*optindex)++;
            av_log(nullptr, AV_LOG_DEBUG, " matched as AVOption '%s' with argument '%s'.\n", key, next);
            return 0;
        }
        if (ret != AVERROR_OPTION_NOT_FOUND) {
            av_log(nullptr, AV_LOG_ERROR, "Error parsing option '%s' with argument '%s'.\n", key, next);
            return ret;
        }
    }

    if ((po = negated_bool_row(table, key))) {
        int ret = record_option(split, po, key, "0");
        if (ret < 0)
            return ret;
        av_log(nullptr, AV_LOG_DEBUG, " matched as option '%s' (%s) with argument 0.\n", po->name, shown(po->help));
        return 0;
    }

    av_log(nullptr, AV_LOG_ERROR, "Unrecognized option '%s'.\n", key);
    return AVERROR_OPTION_NOT_FOUND;
}

}  // namespace

int split_into_groups(CommandLineSplit* split, int argc, char** argv, const OptionDefinition* table,
                      const GroupDefinition* groups, int nb_groups) {
    convert_arguments_to_utf8(&argc, &argv);
    int ret = init_split(split, groups, nb_groups);
    if (ret < 0)
        return ret;
    av_log(nullptr, AV_LOG_DEBUG, "Splitting the commandline.\n");

    // Index of the element right after the last "--": that one is a plain
    // argument whatever it looks like.
    int plain_index = -1;
    int optindex = 1;
    while (optindex < argc) {
        const int index = optindex++;
        const char* opt = argv[index];
        av_log(nullptr, AV_LOG_DEBUG, "Reading option '%s' ...", opt);
        if (opt[0] == '-' && opt[1] == '-' && !opt[2]) {
            plain_index = index + 1;
            continue;
        }
        if (opt[0] != '-' || !opt[1] || index == plain_index) {
            ret = close_group(split, 0, opt);
            if (ret < 0)
                return ret;
            av_log(nullptr, AV_LOG_DEBUG, " matched as %s.\n", groups[0].name);
            continue;
        }
        ret = split_option(split, argc, argv, &optindex, opt + 1, table, groups, nb_groups);
        if (ret < 0)
            return ret;
    }

    if (split->current_group.nb_options || codec_options || format_options)
        av_log(nullptr, AV_LOG_WARNING, "Trailing option(s) found in the command: may be ignored.\n");
    av_log(nullptr, AV_LOG_DEBUG, "Finished splitting the commandline.\n");
    return 0;
}

int apply_group(void* ctx, ParsedGroup* group, const OptionDefinition* table) {
    const GroupDefinition* def = group->definition;
    av_log(nullptr, AV_LOG_DEBUG, "Parsing a group of options: %s %s.\n", def->name, group->arg);
    for (int i = 0; i < group->nb_options; i++) {
        const ParsedOption* o = &group->options[i];
        if (def->flags && !(def->flags & o->definition->flags)) {
            av_log(nullptr, AV_LOG_ERROR,
                   "Option %s (%s) cannot be applied to %s %s -- you are trying to apply an input option to "
                   "an output file or vice versa. Move this option before the file it belongs to.\n",
                   o->key, shown(o->definition->help), def->name, group->arg);
            return AVERROR(EINVAL);
        }
        av_log(nullptr, AV_LOG_DEBUG, "Applying option %s (%s) with argument %s.\n", o->key,
               shown(o->definition->help), shown(o->value));
        int ret = store_option_value(ctx, o->definition, o->key, o->value, table);
        if (ret < 0)
            return ret;
    }
    av_log(nullptr, AV_LOG_DEBUG, "Successfully parsed a group of options.\n");
    return 0;
}

static void free_group(ParsedGroup* g) {
    av_freep(&g->options);
    g->nb_options = 0;
    av_dict_free(&g->codec_options);
    av_dict_free(&g->format_options);
    av_dict_free(&g->scaler_options);
    av_dict_free(&g->resampler_options);
}

void free_split_result(CommandLineSplit* split) {
    for (int i = 0; i < split->nb_group_lists; i++) {
        ParsedGroupList* list = &split->group_lists[i];
        for (int j = 0; j < list->nb_groups; j++)
            free_group(&list->groups[j]);
        av_freep(&list->groups);
        list->nb_groups = 0;
    }
    av_freep(&split->group_lists);
    split->nb_group_lists = 0;
    free_group(&split->global_group);
    free_group(&split->current_group);
    free_library_dictionaries();
}

}  // namespace zv
