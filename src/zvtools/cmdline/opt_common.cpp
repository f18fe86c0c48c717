// Log level and flags, the report file and its log sink, and the
// allocation/CPU overrides shared by both programs.
#include "zvtools/cmdline/opt_common.h"

#include <pthread.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/bprint.h>
#include <libavutil/cpu.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

namespace zv {

// Turns option text into process-wide library settings. The log level, allocation and CPU handlers
// parse the whole argument before applying anything, so a rejected text leaves the old setting in
// force and comes back as a negative AVERROR. open_report reads the environment items, expands a
// file name template, opens the file and then installs report_log_callback, after which messages
// go to both the console and the file. report_output tells whether a report is open: it stops a
// second open, gates the file writes and decides which callback finish_printed_output puts back.
const char* program_name = "zorvan";
int program_birth_year = 2000;
FILE* report_output = nullptr;
int report_level = AV_LOG_DEBUG;
int hide_banner = 0;
void (*show_help_default)(const char* topic, const char* arg) = nullptr;

namespace {

struct LogLevelName {
    const char* name;
    int level;
};

constexpr LogLevelName kLogLevels[] = {
    {"quiet", AV_LOG_QUIET},     {"panic", AV_LOG_PANIC}, {"fatal", AV_LOG_FATAL},
    {"error", AV_LOG_ERROR},     {"warning", AV_LOG_WARNING}, {"info", AV_LOG_INFO},
    {"verbose", AV_LOG_VERBOSE}, {"debug", AV_LOG_DEBUG}, {"trace", AV_LOG_TRACE},
};

// The report callback runs on every logging thread; the prefix state carried
// from one line to the next and the writes share this lock.
pthread_mutex_t report_lock = PTHREAD_MUTEX_INITIALIZER;
// Starts at 1 because the first message begins a line; av_log_format_line updates it, so a message
// continuing an unfinished line gets no second prefix.
int report_print_prefix = 1;

// A decimal int that uses the whole (non-empty) text.
bool parse_whole_int(const char* text, int* out) {
    if (!*text) return false;
    char* tail = nullptr;
    // strtol reports overflow through errno and never clears it, so a stale ERANGE would reject a
    // good number.
    errno = 0;
    long v = strtol(text, &tail, 10);
    if (*tail || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
    *out = static_cast<int>(v);
    return true;
}

// Consumes one flag token ("repeat"/"level" with an optional sign) at *arg.
// Returns false, leaving *arg alone, when the text is no flag token.
bool apply_log_flag_token(const char** arg, bool first, int* flags) {
    // On "repeat+level+verbose" the first call clears the skip flag from a base of 0, the second
    // adds the level flag, and the third sees "+verbose" and returns false with the sign still in
    // place for set_log_level to skip.
    const char* token = *arg;
    char sign = 0;
    if (*token == '+' || *token == '-') sign = *token++;
    // Without a sign, a leading flag word replaces the flags instead of
    // adjusting them.
    int base = (first && !sign) ? 0 : *flags;
    const char* rest = nullptr;
    // The polarity is inverted here: "repeat" asks for repeated lines to be shown, so it clears
    // AV_LOG_SKIP_REPEATED, and "-repeat" sets it.
    if (av_strstart(token, "repeat", &rest)) {
        *flags = sign == '-' ? (base | AV_LOG_SKIP_REPEATED) : (base & ~AV_LOG_SKIP_REPEATED);
    } else if (av_strstart(token, "level", &rest)) {
        *flags = sign == '-' ? (base & ~AV_LOG_PRINT_LEVEL) : (base | AV_LOG_PRINT_LEVEL);
    } else {
        return false;
    }
    *arg = rest;
    return true;
}

// Builds the name character by character: with program name "zorvan", "%p.log" becomes
// "zorvan.log", "a%%b" becomes "a%b" and "a%xb" becomes "ab".
void expand_report_name(AVBPrint* bp, const char* tmpl, const struct tm& tm) {
    for (int c; (c = *tmpl++);) {
        if (c != '%') {
            av_bprint_chars(bp, static_cast<char>(c), 1);
            continue;
        }
        if (!(c = *tmpl++)) break;
        switch (c) {
            case 'p': av_bprintf(bp, "%s", program_name); break;
            case 't':
                av_bprintf(bp, "%04d%02d%02d-%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                           tm.tm_hour, tm.tm_min, tm.tm_sec);
                break;
            case '%': av_bprint_chars(bp, '%', 1); break;
            default: break;  // an unknown escape drops both characters
        }
    }
}

// Reads the ZVREPORT items. Returns 0 or AVERROR(EINVAL) for a bad level;
// *tmpl receives an av_malloc'ed file template or stays null.
int parse_report_env(const char* env, char** tmpl, bool* level_given) {
    int count = 0;
    while (env && *env) {
        char* key = nullptr;
        char* val = nullptr;
        int ret = av_opt_get_key_value(&env, "=", ":", 0, &key, &val);
        if (ret < 0) {
            // A bare value such as "1" just turns the report on.
            if (count)
                av_log(nullptr, AV_LOG_ERROR, "Failed to parse ZVREPORT environment variable: %s\n",
                       err_str(ret).c_str());
            break;
        }
        // The parser stops on the ":" after a value; for "file=a.log:level=32" this step moves env
        // to "level=32" for the next round.
        if (*env) env++;
        count++;
        if (!strcmp(key, "file")) {
            // A repeated file item replaces the earlier one, and clearing val hands the string to
            // *tmpl so that the frees below do not release it.
            av_free(*tmpl);
            *tmpl = val;
            val = nullptr;
        } else if (!strcmp(key, "level")) {
            if (!parse_whole_int(val, &report_level)) {
                av_log(nullptr, AV_LOG_FATAL, "Invalid report file level\n");
                av_free(key);
                av_free(val);
                return AVERROR(EINVAL);
            }
            *level_given = true;
        } else {
            av_log(nullptr, AV_LOG_ERROR, "Unknown key '%s' in ZVREPORT\n", key);
        }
        av_free(key);
        av_free(val);
    }
    return 0;
}

}  // namespace

int set_log_level(void*, const char*, const char* arg) {
    ZV_ASSERT(arg);
    int flags = av_log_get_flags();
    int level = av_log_get_level();
    int nb_tokens = 0;
    while (*arg && apply_log_flag_token(&arg, nb_tokens == 0, &flags)) nb_tokens++;

    if (*arg) {
        if (*arg == '+')
            arg++;
        else if (!nb_tokens)
            flags = av_log_get_flags();
        bool found = false;
        for (const LogLevelName& l : kLogLevels) {
            if (!strcmp(l.name, arg)) {
                level = l.level;
                found = true;
                break;
            }
        }
        // Names come first, then numbers; "-8" still has its sign here because
        // apply_log_flag_token leaves text that is no flag untouched.
        if (!found && !parse_whole_int(arg, &level)) {
            av_log(nullptr, AV_LOG_FATAL, "Invalid loglevel \"%s\". Possible levels are numbers or:\n", arg);
            for (const LogLevelName& l : kLogLevels) av_log(nullptr, AV_LOG_FATAL, "\"%s\"\n", l.name);
            return AVERROR(EINVAL);
        }
    }
    av_log_set_flags(flags);
    av_log_set_level(level);
    return 0;
}

void report_log_callback(void* ptr, int level, const char* fmt, va_list vl) {
    va_list vl2;
    // The default callback consumes vl, so formatting the same arguments again for the report
    // needs a copy taken beforehand.
    va_copy(vl2, vl);
    av_log_default_callback(ptr, level, fmt, vl);
    char line[1024];
    pthread_mutex_lock(&report_lock);
    // Runs even for lines the report filters out, so that the prefix state follows the whole
    // message stream; text over 1023 characters is cut.
    av_log_format_line(ptr, level, fmt, vl2, line, sizeof(line), &report_print_prefix);
    if (level <= report_level && report_output) {
        fputs(line, report_output);
        fflush(report_output);
    }
    pthread_mutex_unlock(&report_lock);
    va_end(vl2);
}

void help_log_callback(void*, int, const char* fmt, va_list vl) { vfprintf(stdout, fmt, vl); }

int flush_standard_output() {
    // The C library buffers standard output, so a failed write may only
    // show here; an earlier failed flush left the error flag set and its
    // cause unknown.
    errno = 0;
    // errno may stay 0 on a failed flush; AVERROR(0) would read as success, so EIO is used
    // instead.
    if (fflush(stdout) != 0)
        return AVERROR(errno ? errno : EIO);
    return ferror(stdout) ? AVERROR(EIO) : 0;
}

int finish_printed_output() {
    const int ret = flush_standard_output();
    if (ret < 0) {
        av_log_set_callback(report_output ? report_log_callback : av_log_default_callback);
        av_log(nullptr, AV_LOG_FATAL, "Error writing to standard output: %s\n", err_str(ret).c_str());
    }
    return ret;
}

int open_report(const char* env, FILE** file) {
    if (report_output) return 0;
    time_t now = time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);

    char* tmpl = nullptr;
    bool level_given = false;
    int ret = parse_report_env(env, &tmpl, &level_given);
    if (ret < 0) {
        av_free(tmpl);
        return ret;
    }
    AVBPrint name;
    av_bprint_init(&name, 0, AV_BPRINT_SIZE_UNLIMITED);
    expand_report_name(&name, tmpl ? tmpl : "%p-%t.log", tm);
    av_free(tmpl);
    if (!av_bprint_is_complete(&name)) {
        av_log(nullptr, AV_LOG_ERROR, "Out of memory building report file name\n");
        av_bprint_finalize(&name, nullptr);
        return AVERROR(ENOMEM);
    }
    // Without an explicit level the report holds at least what the console shows: the default 48
    // (debug) rises to 56 under "-v trace" and stays 48 under "-v error".
    if (!level_given) report_level = FFMAX(report_level, av_log_get_level());

    FILE* f = fopen(name.str, "w");
    if (!f) {
        // Saved at once, since logging may change errno.
        int err = errno;
        av_log(nullptr, AV_LOG_ERROR, "Failed to open report \"%s\": %s\n", name.str, strerror(err));
        av_bprint_finalize(&name, nullptr);
        return AVERROR(err);
    }
    // Set before the callback is installed and the start message logged, so that message can reach
    // the file too.
    report_output = f;
    av_log_set_callback(report_log_callback);
    av_log(nullptr, AV_LOG_INFO,
           "%s started on %04d-%02d-%02d at %02d:%02d:%02d\n"
           "Report written to \"%s\"\n"
           "Log level: %d\n",
           program_name, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
           name.str, report_level);
    av_bprint_finalize(&name, nullptr);
    if (file) *file = report_output;
    return 0;
}

int report_option(void*, const char*, const char*) { return open_report(nullptr, nullptr); }

int set_max_alloc(void*, const char*, const char* arg) {
    char* tail = nullptr;
    errno = 0;
    long long max = strtoll(arg, &tail, 10);
    // strtoll takes empty text as 0, hence the separate check; "64k" fails on its leftover "k".
    if (!*arg || *tail || errno == ERANGE) {
        av_log(nullptr, AV_LOG_FATAL, "Invalid max_alloc \"%s\".\n", arg);
        return AVERROR(EINVAL);
    }
    av_max_alloc(static_cast<size_t>(max));
    return 0;
}

int set_cpu_flags(void*, const char*, const char* arg) {
    // Starting from the current flags lets a relative text such as "-avx" adjust them instead of
    // starting from none.
    unsigned flags = av_get_cpu_flags();
    int ret = av_parse_cpu_caps(&flags, arg);
    if (ret < 0) return ret;
    av_force_cpu_flags(static_cast<int>(flags));
    return 0;
}

namespace {

const AVOption kCpuCountOptions[] = {
    {.name = "count", .help = nullptr, .offset = 0, .type = AV_OPT_TYPE_INT, .default_val = {.i64 = -1},
     .min = -1, .max = INT_MAX, .flags = 0, .unit = nullptr},
    {},
};

constexpr AVClass kCpuCountClass = make_log_class("cpucount", av_default_item_name, kCpuCountOptions);

}  // namespace

int set_cpu_count(void*, const char*, const char* arg) {
    // The option functions expect an object whose first member is an AVClass pointer, so the
    // address of this pointer serves as one.
    const AVClass* pclass = &kCpuCountClass;
    int count = 0;
    // The range in kCpuCountOptions is enforced here: -2 is an error, while -1 and 0 pass and turn
    // forcing off.
    int ret = av_opt_eval_int(&pclass, &kCpuCountOptions[0], arg, &count);
    if (ret < 0) return ret;
    av_cpu_force_count(count);
    return 0;
}

}  // namespace zv
