// Preset files of the transcoder: option presets (".zvpreset", read as
// key=value lines and applied like command-line options) and encoder presets
// (".avpreset", opened here and interpreted by the output stream code).
#include "zvtools/cmdline/cmdutils.h"

#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/avstring.h>
}

#include "build_config.h"

namespace zv {

namespace {

// Finds preset files by trying a fixed order of folders, then applies an option preset's lines one
// at a time. apply_zvpreset gets the open file from find_preset_file, cuts each line with
// split_preset_line and passes the pair to apply_preset_entry. Codec choices go from there through
// parse_single_option, and other keys go through route_into_group, which briefly takes over the
// global codec_options and format_options. open_encoder_preset stands apart: it searches its own
// folders and hands back an open AVIOContext without reading from it.
struct FileCloser {
    // unique_ptr calls its deleter only for a non-null pointer, so a failed open held in a FilePtr
    // does not reach fclose.
    void operator()(FILE* f) const noexcept { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// The folder holding the running executable, without a trailing slash, or
// "" when it cannot be found.
std::string executable_dir() {
    // readlink cuts a long path without an error, so a result that fills the buffer counts as
    // truncated and the size doubles: 260, 520 and so on up to 16640, as 33280 is past the limit.
    for (size_t size = 260; size <= 32768; size *= 2) {
        std::vector<char> buf(size);
        ssize_t len = readlink("/proc/self/exe", buf.data(), size);
        if (len < 0)
            return {};
        if (static_cast<size_t>(len) < size) {
            // readlink writes no terminating zero, so the string is built from the returned
            // length.
            std::string path(buf.data(), static_cast<size_t>(len));
            size_t slash = path.rfind('/');
            return slash == std::string::npos ? std::string() : path.substr(0, slash);
        }
    }
    return {};
}

}  // namespace

// Returns an open file that the caller must close, or null. On success, filename holds the path
// that opened, which apply_zvpreset uses in its messages.
FILE* find_preset_file(char* filename, size_t filename_size, const char* preset_name, int is_path,
                       const char* codec_name) {
    if (is_path) {
        av_strlcpy(filename, preset_name, filename_size);
        return open_file_utf8(filename);
    }
    CharPtr env_datadir(get_environment_utf8("ZORVAN_DATADIR"));
    CharPtr env_home(get_environment_utf8("HOME"));
    std::string exe_dir = executable_dir();
    std::string exe_presets = exe_dir.empty() ? std::string() : exe_dir + "/zvpresets";
    // The array order is the search priority. It borrows its pointers, so the strings above must
    // outlive the loop.
    const char* base[3] = {env_datadir.get(), env_home.get(), exe_presets.empty() ? nullptr : exe_presets.c_str()};

    FILE* f = nullptr;
    for (int i = 0; i < 3 && !f; i++) {
        if (!base[i])
            continue;
        const char* subdir = i == 1 ? "/.zorvan" : "";
        snprintf(filename, filename_size, "%s%s/%s.zvpreset", base[i], subdir, preset_name);
        f = open_file_utf8(filename);
        // The codec-specific name is a fallback within each folder: for "fast" and codec "libx264"
        // the loop tries fast.zvpreset, then libx264-fast.zvpreset, before it moves to the next
        // folder. open_encoder_preset tries them the other way round.
        if (!f && codec_name) {
            snprintf(filename, filename_size, "%s%s/%s-%s.zvpreset", base[i], subdir, codec_name, preset_name);
            f = open_file_utf8(filename);
        }
    }
    return f;
}

namespace {

// Splits a preset line into key (before the first '=') and value (after it,
// up to the line end). False when either is empty.
bool split_preset_line(char* line, char** key, char** value) {
    // Cuts the line in place, so key and value point into it and live as long as it does. Only the
    // first '=' splits: "opts=a=1" gives "opts" and "a=1". Spaces are kept on both sides.
    char* eq = strchr(line, '=');
    if (!eq || eq == line)
        return false;
    *eq = '\0';
    char* v = eq + 1;
    v[strcspn(v, "\r\n")] = '\0';
    if (!*v)
        return false;
    *key = line;
    *value = v;
    return true;
}

// Routes key=value with only this preset's results in the library
// dictionaries, then merges them into the group's.
int route_into_group(const char* key, const char* value, AVDictionary** group_codec_opts,
                     AVDictionary** group_format_opts) {
    // The router writes to the globals, so they are emptied here to catch the result of this one
    // entry.
    AVDictionary* saved_codec = codec_options;
    AVDictionary* saved_format = format_options;
    codec_options = nullptr;
    format_options = nullptr;

    int ret = route_library_option(nullptr, key, value);
    // Flags 0 let a later preset line replace the value the group already holds for the same key.
    int copy_ret = av_dict_copy(group_codec_opts, codec_options, 0);
    if (copy_ret >= 0)
        copy_ret = av_dict_copy(group_format_opts, format_options, 0);

    // Nothing returns between the swap and this point, so the caller's dictionaries are put back
    // after a failure too.
    av_dict_free(&codec_options);
    av_dict_free(&format_options);
    codec_options = saved_codec;
    format_options = saved_format;
    return ret < 0 ? ret : copy_ret;
}

// Four codec keys act like the matching command-line option. Other keys are offered to the
// libraries alone, so a preset cannot set the remaining options of the table.
int apply_preset_entry(void* ctx, const OptionDefinition* table, const char* filename, const char* line,
                       const char* key, const char* value, AVDictionary** group_codec_opts,
                       AVDictionary** group_format_opts) {
    static const struct {
        const char* key;
        const char* option;
    } codec_keys[] = {{"acodec", "codec:a"}, {"vcodec", "codec:v"}, {"scodec", "codec:s"}, {"dcodec", "codec:d"}};
    for (const auto& ck : codec_keys) {
        if (!strcmp(key, ck.key)) {
            int ret = parse_single_option(ctx, ck.option, value, table);
            return ret < 0 ? ret : 0;
        }
    }
    int ret = route_into_group(key, value, group_codec_opts, group_format_opts);
    // Running out of memory is passed on unchanged, while other routing errors are reported as a
    // bad preset line.
    if (ret == AVERROR(ENOMEM))
        return ret;
    if (ret < 0) {
        av_log(nullptr, AV_LOG_FATAL, "%s: Invalid option or argument: '%s', parsed as '%s' = '%s'\n", filename,
               line, key, value);
        return AVERROR(EINVAL);
    }
    return 0;
}

}  // namespace

int apply_zvpreset(void* ctx, const OptionDefinition* table, const char* opt_name, const char* value,
                   const char* codec_name, AVDictionary** group_codec_opts, AVDictionary** group_format_opts) {
    char filename[kPresetPathSize];
    // An option name starting with 'f' makes the value a path that is opened as given; otherwise
    // it is a name to search for.
    FilePtr f(find_preset_file(filename, sizeof(filename), value, opt_name[0] == 'f', codec_name));
    if (!f) {
        if (!strncmp(value, "libx264-lossless", strlen("libx264-lossless")))
            av_log(nullptr, AV_LOG_FATAL, "Please use -preset <speed> -qp 0\n");
        else
            av_log(nullptr, AV_LOG_FATAL, "File for preset '%s' not found\n", value);
        return AVERROR(ENOENT);
    }

    char line[1000];
    while (fgets(line, sizeof(line), f.get())) {
        // A '#' starts a comment only in the first column. In "crf=20 # x" it stays part of the
        // value.
        if (strcspn(line, "#\n\r") == 0)
            continue;
        // Splitting overwrites parts of its input, so it gets a copy and the error messages can
        // still show the whole line.
        char work[sizeof(line)];
        av_strlcpy(work, line, sizeof(work));
        char* key = nullptr;
        char* val = nullptr;
        if (!split_preset_line(work, &key, &val)) {
            av_log(nullptr, AV_LOG_FATAL, "%s: Invalid syntax: '%s'\n", filename, line);
            return AVERROR(EINVAL);
        }
        av_log(nullptr, AV_LOG_DEBUG, "zvpreset[%s]: set '%s' = '%s'\n", filename, key, val);
        // The first failing entry ends the run, but entries applied before it stay in effect.
        int ret = apply_preset_entry(ctx, table, filename, line, key, val, group_codec_opts, group_format_opts);
        if (ret < 0)
            return ret;
    }
    return 0;
}

int open_encoder_preset(AVIOContext** s, const char* preset_name, const char* encoder_name,
                        const AVIOInterruptCB* int_cb, char* filename, size_t filename_size) {
    *s = nullptr;
    CharPtr env_datadir(get_environment_utf8("KORVEL_DATADIR"));
    CharPtr env_home(get_environment_utf8("HOME"));
    const char* base[3] = {env_datadir.get(), env_home.get(), ZV_DATADIR};

    char name[kPresetPathSize] = "";
    int ret = AVERROR(ENOENT);
    for (int i = 0; i < 3 && ret < 0; i++) {
        if (!base[i])
            continue;
        const char* subdir = i == 1 ? "/.korvel" : "";
        if (encoder_name) {
            snprintf(name, sizeof(name), "%s%s/%s-%s.avpreset", base[i], subdir, encoder_name, preset_name);
            ret = avio_open2(s, name, AVIO_FLAG_READ, int_cb, nullptr);
        }
        // Also reached without an encoder name, because ret is still negative from its start value
        // or from the previous folder.
        if (ret < 0) {
            snprintf(name, sizeof(name), "%s%s/%s.avpreset", base[i], subdir, preset_name);
            ret = avio_open2(s, name, AVIO_FLAG_READ, int_cb, nullptr);
        }
    }
    // The last path tried is copied out after a failure as well, so the caller can name it.
    if (filename && filename_size)
        av_strlcpy(filename, name, filename_size);
    return ret;
}

}  // namespace zv
