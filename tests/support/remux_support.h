// Helpers of the end-to-end remux tests: reading every packet of a file
// with libavformat (an independent reader of what the transcoder wrote),
// child processes with a watchdog, and the external readers.
#pragma once

#include <csignal>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/run_program.h"

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/rational.h>
}

namespace zvtest {

struct PacketRecord {
    int stream = 0;
    int64_t pts = 0, dts = 0, duration = 0;  // in the stream time base (AV_NOPTS_VALUE unset)
    AVRational time_base{1, 1};
    int size = 0;
    bool key = false;
    uint32_t crc = 0;    // CRC-32 (IEEE) of the payload (0 when read from framecrc)
    uint32_t adler = 0;  // Adler-32 of the payload, as the framecrc muxer prints it
    double pts_s() const;  // seconds, NaN when unset
    double dts_s() const;
    double end_s() const;  // pts + duration
};

struct StreamRecord {
    AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
    std::string codec;  // codec name
    AVRational time_base{1, 1};
    int64_t start_time = AV_NOPTS_VALUE;  // stream time base
    std::map<std::string, std::string> tags;
    std::string extradata;
};

struct MediaRecord {
    int error = 0;  // negative library error of opening or reading
    std::string format;
    int64_t start_time = AV_NOPTS_VALUE;  // µs
    int64_t duration = AV_NOPTS_VALUE;    // µs
    std::vector<StreamRecord> streams;
    std::vector<PacketRecord> packets;  // in file order

    std::vector<PacketRecord> of(int stream) const;
    int count(int stream) const { return static_cast<int>(of(stream).size()); }
    // First stream of a media type, -1 when there is none.
    int find(AVMediaType type) const;
    // Payload checksums of one stream in order.
    std::vector<uint32_t> crcs(int stream) const;
};

// Opens url (with an optional forced format and demuxer options such as
// "protocol_whitelist") and reads every packet.
MediaRecord read_media(const std::string& url, const char* format = nullptr,
                       const std::map<std::string, std::string>& options = {});

// The packets listed by the framecrc muxer in a file (its time bases and
// media types too): what the muxer was given, before any container shifts
// negative times.
MediaRecord read_framecrc(const std::string& path);

// The payloads of one stream's packets, in order.
std::vector<std::string> read_payloads(const std::string& url, int stream);

// A child process with a watchdog. Standard error (and standard output,
// unless the test reads it itself) is collected by background threads so the
// child never blocks on a full pipe.
struct ChildOptions {
    enum class Stdin { Null, Pipe, File };
    enum class Stdout { Collect, Null, File, RawPipe };
    Stdin in = Stdin::Null;
    std::string stdin_path;  // Stdin::File
    Stdout out = Stdout::Collect;
    std::string stdout_path;  // Stdout::File
    std::string cwd;
    std::map<std::string, std::string> env;
};

class Child {
public:
    Child(const std::string& program, const std::vector<std::string>& args, const ChildOptions& opts = {});
    ~Child();  // kills a child still running
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }
    int pid() const { return pid_; }
    void signal(int sig);
    // Writes to standard input (Stdin::Pipe); false when the child closed it.
    bool write_stdin(const std::string& data);
    void close_stdin();
    // The reading end of standard output (Stdout::RawPipe); the test owns it.
    int stdout_fd() const { return out_fd_; }
    void close_stdout();
    // Waits up to timeout_s for the child to end; false on time-out.
    bool wait_for(double timeout_s);
    bool ended();
    // Kills the child (SIGKILL) and reaps it.
    void kill_now();
    int exit_code() const { return exit_code_; }  // 128 + signal when killed
    int term_signal() const { return term_signal_; }  // 0 unless a signal ended it
    std::string err() const;
    std::string out() const;
    // Polls until standard error contains text or the child ends; true when found.
    bool wait_for_err(const std::string& text, double timeout_s);

private:
    struct Collected;
    int pid_ = -1;
    int in_fd_ = -1;
    int out_fd_ = -1;
    bool done_ = false;
    int exit_code_ = -1;
    int term_signal_ = 0;
    std::shared_ptr<Collected> collected_;
    void record(int status);
};

struct TimedResult : RunResult {
    bool timed_out = false;
    int term_signal = 0;  // the signal that ended the child, 0 for a normal exit
    double seconds = 0;  // wall time of the run
};

// Runs zorvan with "-hide_banner -nostdin" added in front unless keep_stdin,
// killing it after timeout_s (never reached by a working program).
TimedResult zorvan(const std::vector<std::string>& args, double timeout_s = 60,
                   const ChildOptions& opts = {}, bool keep_stdin = false);

// Runs an installed tool (mkvmerge, mkvinfo, mediainfo, python3) found on PATH.
RunResult run_tool(const std::string& name, const std::vector<std::string>& args);
bool have_tool(const std::string& name);

// Evaluates a Python expression over the JSON document `json` (bound to the
// name d) and returns what it prints; "<error>" when the text does not parse.
std::string json_eval(const std::string& json, const std::string& expression);

// "video:h264,audio:aac"-style list of the tracks mkvmerge -J recognises in
// path, or "unrecognized" / "<error>".
std::string mkvmerge_tracks(const std::string& path);

// A free TCP or UDP port on 127.0.0.1 (bound and released).
int free_port(bool udp = false);

// Exit status of a negative library error as the shell sees it.
constexpr int exit_status(int averror) { return averror & 0xff; }

bool file_exists(const std::string& path);
int64_t file_size(const std::string& path);

}  // namespace zvtest
