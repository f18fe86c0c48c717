// Option rows, the early scan, value storage, one-pass parsing and the small
// platform utilities of the command-line library. Splitting into groups lives
// in cmdutils_split.cpp.
#include "zvtools/cmdline/cmdutils.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/bprint.h>
#include <libavutil/display.h>
#include <libavutil/eval.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
}

#include "zvtools/cmdline/opt_common.h"

namespace zv {

// These four dictionaries gather library options as parsing meets them. Because they are
// process-wide, whatever is left in them carries over to the next parse until a closing group
// takes them or free_library_dictionaries runs.
AVDictionary* codec_options = nullptr;
AVDictionary* format_options = nullptr;
AVDictionary* scaler_options = nullptr;
AVDictionary* resampler_options = nullptr;

// find_option_in_argv and the one-pass parser both use this to decide whether the next element is
// a value. If it disagreed with how a row consumes arguments, every later element would be read
// out of step.
bool option_takes_argument(const OptionDefinition* po) {
    return po->type != OPT_TYPE_BOOL && (po->type != OPT_TYPE_FUNC || (po->flags & OPT_FUNC_TAKES_ARG));
}

// ------------------------------------------------------------ row lookup

const OptionDefinition* find_option_definition(const OptionDefinition* po, const char* name) {
    // Row names carry no slash. It only tells store_option_value to load the value from a file, so
    // the lookup has to ignore it.
    if (*name == '/')
        name++;
    for (; po->name; po++) {
        // A plain prefix match is not enough: with a row "b", the key "b:v" leaves ":v" and
        // matches, while "bf" leaves "f" and does not. The first matching row wins.
        const char* end = nullptr;
        if (av_strstart(name, po->name, &end) && (!*end || *end == ':'))
            break;
    }
    // Never null for a valid table, so callers test po->name to learn whether the lookup
    // succeeded.
    return po;
}

// The flags decide which union member of a row is read, so a contradictory row would make a
// handler pointer be used as a data address. Stopping here catches that before any value is
// stored.
void check_option_table(const OptionDefinition* table) {
    for (const OptionDefinition* po = table; po->name; po++) {
        if (po->flags & OPT_PER_FILE)
            ZV_ASSERT_TEXT(po->flags & (OPT_FOR_INPUT | OPT_FOR_OUTPUT | OPT_FOR_DECODER),
                           "po->flags & ((1 << 11) | (1 << 12) | (1 << 15))");
        if (po->type == OPT_TYPE_FUNC)
            ZV_ASSERT_TEXT(!(po->flags & (OPT_FIELD_OFFSET | OPT_SPECIFIED)),
                           "!(po->flags & ((1 << 8) | (1 << 9)))");
        ZV_ASSERT_TEXT((po->type == OPT_TYPE_FUNC) || !(po->flags & OPT_FUNC_TAKES_ARG),
                       "(po->type == OPT_TYPE_FUNC) || !(po->flags & (1 << 0))");
    }
}

int find_option_in_argv(int argc, char** argv, const OptionDefinition* table, const char* name) {
    for (int i = 1; i < argc; i++) {
        const char* cur = argv[i];
        if (*cur++ != '-')
            continue;
        const OptionDefinition* po = find_option_definition(table, cur);
        // The "no" form is tried only when the whole name is unknown, so an option whose own name
        // begins with "no" keeps its meaning.
        if (!po->name && cur[0] == 'n' && cur[1] == 'o')
            po = find_option_definition(table, cur + 2);
        if ((!po->name && !strcmp(cur, name)) || (po->name && !strcmp(name, po->name)))
            return i;
        // Values are stepped over so that one spelled like an option, say "-report", is not taken
        // for it. Unknown names count as taking a value, as the library passthrough row does.
        if (!po->name || option_takes_argument(po))
            i++;
    }
    // Zero can mean "absent" because the scan starts at 1, after the program name.
    return 0;
}

// ------------------------------------------------------------ early scan

// Characters that need no quoting in the report's command-line dump.
static bool is_plain_dump_char(unsigned char c) {
    return (c >= '+' && c <= ':') || (c >= '@' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z');
}

static void dump_argument(FILE* f, const char* a) {
    // Unsigned bytes matter for the escapes below: a UTF-8 byte such as 0xc3 prints as \xc3, where
    // a signed char would be sign-extended and miss the range tests.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(a);
    while (*p && is_plain_dump_char(*p))
        p++;
    if (!*p) {
        fputs(a, f);
        return;
    }
    fputc('"', f);
    for (p = reinterpret_cast<const unsigned char*>(a); *p; p++) {
        // These four stay special to a shell inside double quotes, so a$ b is written as "a\$ b".
        if (*p == '\\' || *p == '"' || *p == '$' || *p == '`')
            fprintf(f, "\\%c", *p);
        else if (*p < ' ' || *p > '~')
            fprintf(f, "\\x%02x", *p);
        else
            fputc(*p, f);
    }
    fputc('"', f);
}

void write_command_line_dump(FILE* f, int argc, char** argv) {
    fprintf(f, "Command line:\n");
    for (int i = 0; i < argc; i++) {
        dump_argument(f, argv[i]);
        fputc(i < argc - 1 ? ' ' : '\n', f);
    }
    // Flushing hands the dump to the system at once, so it is kept even if the process later dies
    // without closing the report.
    fflush(f);
}

// Runs ahead of the real parsing, so that log level and report already apply to the messages
// parsing produces. It only looks options up and consumes nothing; the regular parse meets the
// same elements again.
void scan_early_options(int argc, char** argv, const OptionDefinition* table) {
    convert_arguments_to_utf8(&argc, &argv);

    int idx = find_option_in_argv(argc, argv, table, "loglevel");
    check_option_table(table);
    // "-v" is looked up only when "-loglevel" is absent, so with both present "-loglevel" decides
    // here, whatever their order.
    if (!idx)
        idx = find_option_in_argv(argc, argv, table, "v");
    // A level option standing last has no value; it is passed over here and the level stays
    // unchanged.
    if (idx && idx + 1 < argc && argv[idx + 1])
        set_log_level(nullptr, "loglevel", argv[idx + 1]);

    idx = find_option_in_argv(argc, argv, table, "report");
    char* env = get_environment_utf8("ZVREPORT");
    // Either trigger is enough. With only the option given, open_report receives a null env.
    if (env || idx) {
        FILE* report_file = nullptr;
        open_report(env, &report_file);
        if (report_file)
            write_command_line_dump(report_file, argc, argv);
    }
    av_free(env);

    if (find_option_in_argv(argc, argv, table, "hide_banner"))
        hide_banner = 1;
}

// ------------------------------------------------------------ one pass

static int missing_argument(const char* key) {
    av_log(nullptr, AV_LOG_ERROR, "Missing argument for option '%s'\n", key);
    return AVERROR(EINVAL);
}

int parse_single_option(void* ctx, const char* key, const char* arg, const OptionDefinition* table) {
    // Stands in for a row when the table has none, so unknown keys follow the same
    // missing-argument check and storing path as known ones.
    static const OptionDefinition passthrough = {
        "AVOption passthrough", OPT_TYPE_FUNC, OPT_FUNC_TAKES_ARG, {.func_arg = route_library_option},
        "", nullptr, {.canonical_name = nullptr}};

    const OptionDefinition* po = find_option_definition(table, key);
    // For a boolean row "foo", "-nofoo" stores "0" and "-foo" stores "1". The literal replaces
    // whatever element follows, which is then parsed on its own.
    if (!po->name && key[0] == 'n' && key[1] == 'o') {
        po = find_option_definition(table, key + 2);
        if (po->name && po->type == OPT_TYPE_BOOL)
            arg = "0";
    } else if (po->type == OPT_TYPE_BOOL) {
        arg = "1";
    }
    if (!po->name)
        po = &passthrough;
    if (option_takes_argument(po) && !arg)
        return missing_argument(key);

    // A function row without OPT_FUNC_TAKES_ARG still sees the following element as its value,
    // though it is not counted as consumed below.
    int ret = store_option_value(ctx, po, key, arg, table);
    if (ret < 0)
        return ret;
    return option_takes_argument(po) ? 1 : 0;
}

int parse_all_options(void* ctx, int argc, char** argv, const OptionDefinition* table,
                      int (*plain_arg)(void* ctx, const char* arg)) {
    convert_arguments_to_utf8(&argc, &argv);
    bool handle_options = true;
    int optindex = 1;
    while (optindex < argc) {
        const char* opt = argv[optindex++];
        // A lone "-" fails the opt[1] test and is handled as a plain argument.
        if (handle_options && opt[0] == '-' && opt[1]) {
            if (opt[1] == '-' && !opt[2]) {
                handle_options = false;
                continue;
            }
            // The next element is offered without being consumed; the return value, 0 or 1, says
            // whether to step over it.
            int ret = parse_single_option(ctx, opt + 1, optindex < argc ? argv[optindex] : nullptr, table);
            if (ret < 0)
                return ret;
            optindex += ret;
        } else if (plain_arg) {
            int ret = plain_arg(ctx, opt);
            if (ret < 0)
                return ret;
        }
    }
    return 0;
}

// ------------------------------------------------------------ storing

int parse_numeric_value(const char* context, const char* numstr, int type, double min, double max,
                        double* dst) {
    char* tail = nullptr;
    // av_strtod also accepts unit suffixes, so "128k" gives 128000 with tail at the end of the
    // text. Characters left over make it an error.
    double d = av_strtod(numstr, &tail);
    if (*tail) {
        av_log(nullptr, AV_LOG_FATAL, "Expected number for %s but found: %s\n", context, numstr);
    } else if (d < min || d > max) {
        av_log(nullptr, AV_LOG_FATAL, "The value for %s was %s which is not within %f - %f\n", context,
               numstr, min, max);
    } else if (type == OPT_TYPE_INT64 &&
               !(d >= -0x1p63 && d < 0x1p63 && static_cast<double>(static_cast<int64_t>(d)) == d)) {
        // The range is tested before the cast because converting an out-of-range double is
        // undefined. The upper bound is strict since 2^63 itself does not fit int64_t. A value
        // like 2.5 casts to 2, differs, and ends here.
        av_log(nullptr, AV_LOG_FATAL, "Expected int64 for %s but found %s\n", context, numstr);
    } else if (type == OPT_TYPE_INT &&
               !(d >= INT_MIN && d <= INT_MAX && static_cast<double>(static_cast<int>(d)) == d)) {
        av_log(nullptr, AV_LOG_FATAL, "Expected int for %s but found %s\n", context, numstr);
    } else {
        *dst = d;
        return 0;
    }
    // *dst is untouched on every error, so callers must check the result before using it.
    return AVERROR(EINVAL);
}

// Folds row types that share a storage form: a boolean is kept as int and a time as int64_t.
// Readers of the list pick the union member by this type.
static int stored_list_type(int row_type) {
    if (row_type == OPT_TYPE_BOOL || row_type == OPT_TYPE_INT)
        return OPT_TYPE_INT;
    if (row_type == OPT_TYPE_INT64 || row_type == OPT_TYPE_TIME)
        return OPT_TYPE_INT64;
    return row_type;
}

// Appends one entry to the specifier list of row po and returns the place
// for its value. The list's type and canonical row are set right away so the
// list can always be freed by its type, even when storing later fails.
static int append_specifier_entry(SpecifierOptionList* sol, const OptionDefinition* po, const char* key,
                                  const OptionDefinition* table, void** value_dst) {
    sol->type = stored_list_type(po->type);
    sol->canonical = po;
    if (po->flags & OPT_HAS_CANONICAL) {
        const OptionDefinition* canonical = find_option_definition(table, po->u1.canonical_name);
        if (canonical->name)
            sol->canonical = canonical;
    }

    int ret = grow_array(&sol->entries, &sol->nb_opt, sol->nb_opt + 1);
    if (ret < 0)
        return ret;
    // Taken only after growing, since the reallocation may have moved the entries. The new entry
    // is zero-filled.
    SpecifierOption* so = &sol->entries[sol->nb_opt - 1];
    // Zero would be a real choice in both fields, the first stream and the video type, so "match
    // everything" has to be set explicitly.
    so->stream_spec.idx = -1;
    so->stream_spec.media_type = AVMEDIA_TYPE_UNKNOWN;

    // The key "b:v:0" yields the specifier "v:0", and "b" yields an empty one.
    const char* colon = strchr(key, ':');
    so->specifier = av_strdup(colon ? colon + 1 : "");
    // The failed entry stays counted in the list; its zeroed fields let free_specifier_option_list
    // handle it like the others.
    if (!so->specifier)
        return AVERROR(ENOMEM);
    if (po->flags & OPT_PER_STREAM) {
        ret = parse_stream_specifier(&so->stream_spec, so->specifier, 0, nullptr);
        if (ret < 0)
            return ret;
    }
    *value_dst = &so->u;
    return 0;
}

// Converts value by the row's type into dst. file_content, when set, is the
// value read from a file; a string destination takes it over.
static int convert_and_store(void* ctx, const OptionDefinition* po, const char* key, const char* value,
                             void* dst, char** file_content) {
    // Only handlers may be given a null value; every other type reads the text.
    if (po->type != OPT_TYPE_FUNC && !value)
        return missing_argument(key);
    double num = 0;
    int ret = 0;
    switch (po->type) {
    case OPT_TYPE_STRING: {
        // Clearing *file_content marks the buffer as taken, so the caller's av_free does not
        // release the stored string.
        char* str = *file_content ? *file_content : av_strdup(value);
        *file_content = nullptr;
        // The old string goes first and the pointer becomes null, so a failed copy leaves null
        // rather than a dangling pointer.
        av_freep(dst);
        if (!str)
            return AVERROR(ENOMEM);
        *static_cast<char**>(dst) = str;
        return 0;
    }
    case OPT_TYPE_BOOL:
    case OPT_TYPE_INT:
        // The limits are those of int, so the narrowing cast below cannot overflow; the int64 type
        // only asks for a whole number.
        ret = parse_numeric_value(key, value, OPT_TYPE_INT64, INT_MIN, INT_MAX, &num);
        if (ret >= 0)
            *static_cast<int*>(dst) = static_cast<int>(num);
        return ret;
    case OPT_TYPE_INT64:
        ret = parse_numeric_value(key, value, OPT_TYPE_INT64, static_cast<double>(INT64_MIN),
                                  static_cast<double>(INT64_MAX), &num);
        if (ret >= 0)
            *static_cast<int64_t*>(dst) = static_cast<int64_t>(num);
        return ret;
    case OPT_TYPE_FLOAT:
        ret = parse_numeric_value(key, value, OPT_TYPE_FLOAT, -INFINITY, INFINITY, &num);
        if (ret >= 0)
            *static_cast<float*>(dst) = static_cast<float>(num);
        return ret;
    case OPT_TYPE_DOUBLE:
        ret = parse_numeric_value(key, value, OPT_TYPE_DOUBLE, -INFINITY, INFINITY, &num);
        if (ret >= 0)
            *static_cast<double*>(dst) = num;
        return ret;
    case OPT_TYPE_TIME: {
        int64_t us = 0;
        // The final 1 selects duration syntax, with the result in microseconds: "1:30" becomes
        // 90000000.
        ret = av_parse_time(&us, value, 1);
        if (ret < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Invalid duration for option %s: %s\n", key, value);
            return ret;
        }
        *static_cast<int64_t*>(dst) = us;
        return 0;
    }
    case OPT_TYPE_FUNC:
        ret = po->u.func_arg(ctx, key, value);
        // AVERROR_EXIT is a handler ending the program on purpose (a listing
        // such as -init_hw_device list), not a value that failed to set.
        if (ret < 0 && ret != AVERROR_EXIT)
            av_log(nullptr, AV_LOG_ERROR, "Failed to set value '%s' for option '%s': %s\n",
                   value ? value : "(null)", key, err_str(ret).c_str());
        return ret;
    default:
        ZV_ASSERT_TEXT(0, "valid option type");
    }
}

int store_option_value(void* ctx, const OptionDefinition* po, const char* key, const char* value,
                       const OptionDefinition* table) {
    void* dst = nullptr;
    // A function row keeps its handler in the same union, so its destination stays null.
    if (po->type != OPT_TYPE_FUNC)
        dst = (po->flags & OPT_FIELD_OFFSET) ? po->u.field_offset(ctx) : po->u.target;

    CharPtr file_holder;
    if (*key == '/') {
        key++;
        if (po->type == OPT_TYPE_BOOL || (po->type == OPT_TYPE_FUNC && !(po->flags & OPT_FUNC_TAKES_ARG))) {
            av_log(nullptr, AV_LOG_FATAL,
                   "Requested to load an argument from file for an option '%s' which does not take an argument\n",
                   po->name);
            return AVERROR(EINVAL);
        }
        file_holder.reset(value ? read_file_to_string(value) : nullptr);
        if (!file_holder) {
            av_log(nullptr, AV_LOG_FATAL, "Error reading the value for option '%s' from file: %s\n", key,
                   value ? value : "(null)");
            return AVERROR(EINVAL);
        }
        value = file_holder.get();
    }

    if (po->flags & OPT_SPECIFIED) {
        // dst first points to the list and is then redirected to the new entry's value, so the
        // conversion below needs no special case for lists.
        int ret = append_specifier_entry(static_cast<SpecifierOptionList*>(dst), po, key, table, &dst);
        if (ret < 0)
            return ret;
    }

    // value may point into this buffer, so it is freed only after the conversion, and only if a
    // string destination has not taken it.
    char* file_content = file_holder.release();
    int ret = convert_and_store(ctx, po, key, value, dst, &file_content);
    av_free(file_content);
    if (ret < 0)
        return ret;
    // The value is already stored by now. The negative code makes the parsing loops stop as they
    // would for an error, and callers tell the two apart by AVERROR_EXIT.
    if (po->flags & OPT_EXIT_AFTER)
        return AVERROR_EXIT;
    return 0;
}

void free_specifier_option_list(SpecifierOptionList* sol) {
    for (int i = 0; i < sol->nb_opt; i++) {
        SpecifierOption* so = &sol->entries[i];
        av_freep(&so->specifier);
        // Only string entries own memory; for other types the same bytes hold a number that must
        // not be freed.
        if (sol->type == OPT_TYPE_STRING)
            av_freep(&so->u.text_val);
        release_stream_specifier(&so->stream_spec);
    }
    av_freep(&sol->entries);
    sol->nb_opt = 0;
}

// ------------------------------------------------------------ platform

// This platform hands the program UTF-8 arguments already.
void convert_arguments_to_utf8(int*, char***) {}

// Returns the content unchanged, including a final line break, which then belongs to the option's
// value.
char* read_file_to_string(const char* path) {
    AVIOContext* pb = nullptr;
    if (avio_open(&pb, path, AVIO_FLAG_READ) < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Error opening file %s.\n", path);
        return nullptr;
    }
    AVBPrint bp;
    av_bprint_init(&bp, 0, AV_BPRINT_SIZE_UNLIMITED);
    int ret = avio_read_to_bprint(pb, &bp, SIZE_MAX);
    avio_closep(&pb);
    // A failed allocation shows up as an incomplete buffer rather than a read error, so both are
    // tested to avoid returning cut-off text.
    if (ret < 0 || !av_bprint_is_complete(&bp)) {
        av_bprint_finalize(&bp, nullptr);
        return nullptr;
    }
    char* str = nullptr;
    if (av_bprint_finalize(&bp, &str) < 0)
        return nullptr;
    return str;
}

FILE* open_file_utf8(const char* path) {
    return fopen(path, "r");
}

// Null means either unset or out of memory; errno is set to ENOMEM in the second case.
char* get_environment_utf8(const char* name) {
    const char* value = getenv(name);
    if (!value)
        return nullptr;
    char* copy = av_strdup(value);
    if (!copy)
        errno = ENOMEM;
    return copy;
}

int ask_yes_no() {
    int c = getchar();
    int yes = av_toupper(c) == 'Y';
    // The rest of the line is discarded so it cannot answer the next question. End of input counts
    // as no.
    while (c != '\n' && c != EOF)
        c = getchar();
    return yes;
}

int extend_array(void** array, int elem_size, int* nb_elems, int new_size) {
    // With 8-byte elements the limit is 268435455, and that size or more is refused, which keeps
    // the byte count within int.
    if (new_size >= INT_MAX / elem_size) {
        av_log(nullptr, AV_LOG_ERROR, "Array too big.\n");
        return AVERROR(ERANGE);
    }
    if (*nb_elems < new_size) {
        // Held in tmp so that a failed reallocation leaves the caller's array and count valid.
        uint8_t* tmp = static_cast<uint8_t*>(av_realloc_array(*array, new_size, elem_size));
        if (!tmp)
            return AVERROR(ENOMEM);
        memset(tmp + static_cast<size_t>(*nb_elems) * elem_size, 0,
               static_cast<size_t>(new_size - *nb_elems) * elem_size);
        *array = tmp;
        *nb_elems = new_size;
    }
    return 0;
}

// The array holds pointers, so an element keeps its address when the array grows, unlike the
// entries of grow_array.
void* append_zeroed_element(void*** array, int elem_size, int* nb_elems) {
    void* elem = av_mallocz(elem_size);
    if (!elem)
        return nullptr;
    // The nofree variant leaves the existing array alone on failure, so only the new element has
    // to be released.
    if (av_dynarray_add_nofree(array, nb_elems, elem) < 0) {
        av_free(elem);
        return nullptr;
    }
    return elem;
}

// ------------------------------------------------------------ help

void print_option_help(const OptionDefinition* table, const char* heading, int req_flags, int rej_flags) {
    bool first = true;
    for (const OptionDefinition* po = table; po->name; po++) {
        if ((po->flags & req_flags) != req_flags || (po->flags & rej_flags))
            continue;
        // The heading waits for the first matching row, so a selection without matches prints no
        // heading.
        if (first) {
            printf("%s\n", heading);
            first = false;
        }
        char buf[128];
        av_strlcpy(buf, po->name, sizeof(buf));
        if (po->flags & OPT_PER_STREAM)
            av_strlcat(buf, "[:<stream_spec>]", sizeof(buf));
        else if (po->flags & OPT_SPECIFIED)
            av_strlcat(buf, "[:<spec>]", sizeof(buf));
        if (po->arg_name)
            av_strlcatf(buf, sizeof(buf), " <%s>", po->arg_name);
        printf("-%-17s  %s\n", buf, po->help ? po->help : "");
    }
    printf("\n");
}

void print_class_options(const AVClass* cls, int flags) {
    if (cls->option) {
        // av_opt_show2 expects an object whose first member is an AVClass pointer; the address of
        // cls serves as one, so no real instance is needed.
        av_opt_show2(&cls, nullptr, flags, 0);
        printf("\n");
    }
    void* iter = nullptr;
    while (const AVClass* child = av_opt_child_class_iterate(cls, &iter))
        print_class_options(child, flags);
}

// av_dict_free also nulls each pointer, so the dictionaries can be filled again or freed twice.
void free_library_dictionaries() {
    av_dict_free(&codec_options);
    av_dict_free(&format_options);
    av_dict_free(&scaler_options);
    av_dict_free(&resampler_options);
}

double display_rotation_degrees(const int32_t* matrix) {
    double theta = 0;
    if (matrix)
        theta = -std::round(av_display_rotation_get(matrix));
    // Wraps the whole-degree angle into 0..359: -90 gives floor(-0.2475) = -1 and so 270, while
    // 360 becomes 0. The 0.9 term keeps rounding noise just below a full turn from yielding 360.
    theta -= 360 * std::floor(theta / 360 + 0.9 / 360);
    // Up to two degrees off a quarter turn is tolerated: 92 passes quietly and 93 warns. The angle
    // is returned either way.
    if (std::fabs(theta - 90 * std::round(theta / 90)) > 2)
        av_log(nullptr, AV_LOG_WARNING,
               "Odd rotation angle.\n"
               "If you want to help, upload a sample of this file to the project's sample upload site "
               "and contact the developers' mailing list.\n");
    return theta;
}

}  // namespace zv
