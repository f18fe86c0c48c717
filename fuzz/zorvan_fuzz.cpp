// Fuzzing driver for the transcoder: zorvan_fuzz <input-file>
//
// Two paths, chosen by the first line of the input:
//
// - Demux path (any input that does not start with the command-line
//   marker): the whole input is a media file, remuxed with
//   "-i <file> -map 0 -c copy -f matroska -y /dev/null" (Matroska takes
//   every stream type, attachments and subtitles included), which runs opening,
//   stream setup, the demux thread with its timestamp repair, the scheduler
//   and the muxer runtime over whatever the container parsers let through.
// - Command-line path (input starting with "ZVCL\n"): the arguments follow,
//   one per line, up to an empty line; the bytes after it are written as
//   the file "in" that the arguments may name. The run happens in a fresh
//   temporary folder; every "/" in an argument becomes "_" so that nothing
//   outside that folder is read or written, and "-n" keeps existing files.
//   Inputs naming a protocol that reaches beyond local files (network,
//   devices) are not run.
//
// Like the prober's driver it is meant for a fork-server fuzzer (AFL++):
// every input runs in a fresh child, so the transcoder's process-wide
// state starts clean. Built with any compiler it replays a saved input.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "zvtools/zorvan/main/zorvan_main.h"

extern "C" {
#include <libavformat/avio.h>
}

namespace {

constexpr const char kCommandLineMarker[] = "ZVCL\n";

int run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return zv::zorvan_main(static_cast<int>(args.size()), argv.data());
}

// Splits "ZVCL\narg\narg\n\n<media>" into the arguments and the media bytes.
void split_command_line(const std::string& data, std::vector<std::string>& args, std::string& media) {
    size_t pos = sizeof(kCommandLineMarker) - 1;
    while (pos < data.size()) {
        size_t end = data.find('\n', pos);
        if (end == std::string::npos)
            end = data.size();
        std::string arg = data.substr(pos, end - pos);
        pos = end + 1;
        if (arg.empty())
            break;
        for (char& c : arg)
            if (c == '/')
                c = '_';
        args.push_back(arg);
    }
    if (pos < data.size())
        media = data.substr(pos);
}

// Whether an argument, taken as a URL, stays on local files and pipes.
bool stays_local(const std::string& arg) {
    const char* proto = avio_find_protocol_name(arg.c_str());
    if (!proto)
        return true;
    for (const char* allowed : {"file", "pipe", "fd", "data", "concat", "concatf", "subfile", "md5", "crypto"})
        if (std::string(proto) == allowed)
            return true;
    return false;
}

int run_command_line(const std::string& data) {
    std::vector<std::string> args = {"zorvan", "-hide_banner", "-nostdin", "-n", "-v", "error"};
    std::string media;
    split_command_line(data, args, media);
    for (const std::string& a : args)
        if (!stays_local(a))
            return 0;
    char tmpl[] = "/tmp/zorvan-fuzz-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (!dir || chdir(dir) != 0)
        return 2;
    {
        std::ofstream in("in", std::ios::binary);
        in << media;
    }
    const int ret = run(args);
    if (chdir("/") == 0) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    return ret;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <input-file>\n", argc > 0 ? argv[0] : "zorvan_fuzz");
        return 2;
    }
    std::ifstream f(argv[1], std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (data.compare(0, sizeof(kCommandLineMarker) - 1, kCommandLineMarker) == 0)
        return run_command_line(data);
    return run({"zorvan", "-hide_banner", "-nostdin", "-v", "error", "-i", argv[1], "-map", "0", "-c", "copy", "-f",
                "matroska", "-y", "/dev/null"});
}
