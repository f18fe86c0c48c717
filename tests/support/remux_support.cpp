/*
 * Gives tests comparable records of media packets, control over child processes, and small checks
 * built on outside tools, ports and files. read_media and read_framecrc both fill a MediaRecord,
 * one through the demuxer and one from text, so their packets can be compared. A Child spawns a
 * program and drains its stderr, and stdout if collected, on threads that append to strings under
 * one shared lock. Its end is noticed by ended() or kill_now(), which hand the wait status to
 * record(); that joins the threads, so the collected output is complete from then on. zorvan()
 * runs this whole path in one call.
 */
#include "support/remux_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include "zvtools/base/zv_common.h"

extern "C" {
#include <libavutil/adler32.h>
#include <libavutil/crc.h>
}

extern char** environ;

namespace zvtest {

namespace {

// A missing timestamp becomes NAN, which compares unequal to everything, itself included, so
// callers need isnan to detect it. Otherwise 45000 in 1/90000 gives 0.5.
double seconds(int64_t v, AVRational tb) {
    return v == AV_NOPTS_VALUE ? NAN : static_cast<double>(v) * av_q2d(tb);
}

// The steady clock does not jump when the system time is set, so deadlines hold. Its zero point is
// arbitrary: only differences between two calls mean something.
double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

double PacketRecord::pts_s() const { return seconds(pts, time_base); }
double PacketRecord::dts_s() const { return seconds(dts, time_base); }
// The duration is added in time base units before converting, so a packet with duration 0 ends at
// its own pts.
double PacketRecord::end_s() const {
    return pts == AV_NOPTS_VALUE ? NAN : seconds(pts + duration, time_base);
}

// Returns copies in the order the packets were read, which is not pts order when there are
// B-frames.
std::vector<PacketRecord> MediaRecord::of(int stream) const {
    std::vector<PacketRecord> out;
    for (const PacketRecord& p : packets)
        if (p.stream == stream)
            out.push_back(p);
    return out;
}

// The first stream of the type wins; -1 means there is none.
int MediaRecord::find(AVMediaType type) const {
    for (size_t i = 0; i < streams.size(); i++)
        if (streams[i].type == type)
            return static_cast<int>(i);
    return -1;
}

// Checksums in reading order, so comparing two such lists shows whether payloads were changed,
// lost or reordered without looking at timestamps.
std::vector<uint32_t> MediaRecord::crcs(int stream) const {
    std::vector<uint32_t> out;
    for (const PacketRecord& p : of(stream))
        out.push_back(p.crc);
    return out;
}

// Failures are reported in the record's error field, together with whatever was read before them.
// A null format leaves the choice of demuxer to probing.
MediaRecord read_media(const std::string& url, const char* format,
                       const std::map<std::string, std::string>& options) {
    MediaRecord m;
    const AVInputFormat* ifmt = nullptr;
    if (format && !(ifmt = av_find_input_format(format))) {
        m.error = AVERROR_DEMUXER_NOT_FOUND;
        return m;
    }
    AVDictionary* dict = nullptr;
    for (const auto& [k, v] : options)
        av_dict_set(&dict, k.c_str(), v.c_str(), 0);
    AVFormatContext* raw = nullptr;
    m.error = avformat_open_input(&raw, url.c_str(), ifmt, &dict);
    // Opening takes the options it recognises out of the dictionary and leaves the rest in it, so
    // it has to be freed on success and on failure.
    av_dict_free(&dict);
    if (m.error < 0)
        return m;
    // Ownership is taken after the check because a failed avformat_open_input frees the context
    // itself.
    zv::InputFormatPtr ctx(raw);
    // Success may leave a non-negative value here, so error is to be tested with < 0.
    if ((m.error = avformat_find_stream_info(ctx.get(), nullptr)) < 0)
        return m;
    m.format = ctx->iformat->name;
    m.start_time = ctx->start_time;
    m.duration = ctx->duration;
    // Streams are stored in container order, so an index into m.streams is also the stream number
    // that the packets carry.
    for (unsigned i = 0; i < ctx->nb_streams; i++) {
        const AVStream* st = ctx->streams[i];
        StreamRecord s;
        s.type = st->codecpar->codec_type;
        s.codec = avcodec_get_name(st->codecpar->codec_id);
        s.time_base = st->time_base;
        s.start_time = st->start_time;
        const AVDictionaryEntry* e = nullptr;
        while ((e = av_dict_iterate(st->metadata, e)))
            s.tags[e->key] = e->value;
        if (st->codecpar->extradata)
            s.extradata.assign(reinterpret_cast<const char*>(st->codecpar->extradata),
                               static_cast<size_t>(st->codecpar->extradata_size));
        m.streams.push_back(std::move(s));
    }
    const AVCRC* table = av_crc_get_table(AV_CRC_32_IEEE_LE);
    zv::PacketPtr pkt(av_packet_alloc());
    for (;;) {
        int ret = av_read_frame(ctx.get(), pkt.get());
        if (ret == AVERROR_EOF)
            break;
        // A read error other than end of file stops the loop but keeps the packets already
        // recorded.
        if (ret < 0) {
            m.error = ret;
            break;
        }
        PacketRecord p;
        p.stream = pkt->stream_index;
        p.pts = pkt->pts;
        p.dts = pkt->dts;
        p.duration = pkt->duration;
        // Copied into the packet so that pts_s() and the like work without the stream list.
        p.time_base = ctx->streams[pkt->stream_index]->time_base;
        p.size = pkt->size;
        p.key = pkt->flags & AV_PKT_FLAG_KEY;
        // Starting from all ones and inverting at the end gives the usual CRC-32, as zlib computes
        // it; an empty packet yields 0.
        p.crc = av_crc(table, UINT32_MAX, pkt->data, static_cast<size_t>(pkt->size)) ^ UINT32_MAX;
        // The start value 0, not the usual 1, is what the framecrc muxer uses, so this can be
        // compared with the adler field from read_framecrc.
        p.adler = static_cast<uint32_t>(av_adler32_update(0, pkt->data, static_cast<size_t>(pkt->size)));
        m.packets.push_back(p);
        av_packet_unref(pkt.get());
    }
    return m;
}

// Fills the same record from framecrc text. There are no payloads in it, so crc, tags and
// extradata stay unset and packets are compared by adler and size.
MediaRecord read_framecrc(const std::string& path) {
    MediaRecord m;
    m.format = "framecrc";
    std::istringstream lines(read_file(path));
    // Grows the list on demand: a first mention of stream 1 also creates a default stream 0.
    // Growing may move the elements, so the returned reference must not be kept across calls.
    auto stream_at = [&m](size_t i) -> StreamRecord& {
        if (m.streams.size() <= i)
            m.streams.resize(i + 1);
        return m.streams[i];
    };
    for (std::string line; std::getline(lines, line);) {
        unsigned idx = 0;
        int num = 0, den = 0;
        char type[32] = {0};
        // A result of 3 means that the whole pattern matched: "#tb 0: 1/25" sets stream 0 to 1/25.
        if (sscanf(line.c_str(), "#tb %u: %d/%d", &idx, &num, &den) == 3) {
            stream_at(idx).time_base = AVRational{num, den};
            continue;
        }
        if (sscanf(line.c_str(), "#media_type %u: %31s", &idx, type) == 2) {
            const std::string t = type;
            stream_at(idx).type = t == "video"      ? AVMEDIA_TYPE_VIDEO
                                  : t == "audio"    ? AVMEDIA_TYPE_AUDIO
                                  : t == "subtitle" ? AVMEDIA_TYPE_SUBTITLE
                                                    : AVMEDIA_TYPE_DATA;
            continue;
        }
        if (line.empty() || line[0] == '#')
            continue;
        long long dts = 0, pts = 0, dur = 0;
        int stream = 0, size = 0;
        unsigned adler = 0;
        // The dts comes before the pts: "0, 0, 2, 1, 900, 0x1f" is stream 0, dts 0, pts 2,
        // duration 1, 900 bytes. A line that does not fit sets error, but later lines are still
        // read.
        if (sscanf(line.c_str(), "%d, %lld, %lld, %lld, %d, 0x%x", &stream, &dts, &pts, &dur, &size, &adler) != 6) {
            m.error = AVERROR_INVALIDDATA;
            continue;
        }
        PacketRecord p;
        p.stream = stream;
        p.dts = dts;
        p.pts = pts;
        p.duration = dur;
        p.size = size;
        p.adler = adler;
        // Taken from the stream as known so far, so the #tb line has to come before the stream's
        // packets, as it does in the muxer's header.
        p.time_base = stream_at(static_cast<size_t>(stream)).time_base;
        // The muxer leaves out the flags field when a packet is a plain key packet, so a line
        // without F= counts as key, while F=0x0 does not.
        p.key = line.find("F=") == std::string::npos || line.find("F=0x1") != std::string::npos;
        m.packets.push_back(p);
    }
    return m;
}

// An empty result can mean a failed open as well as a stream without packets. Reading stops at the
// first negative return, be it end of file or an error.
std::vector<std::string> read_payloads(const std::string& url, int stream) {
    std::vector<std::string> out;
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, url.c_str(), nullptr, nullptr) < 0)
        return out;
    zv::InputFormatPtr ctx(raw);
    zv::PacketPtr pkt(av_packet_alloc());
    while (av_read_frame(ctx.get(), pkt.get()) >= 0) {
        if (pkt->stream_index == stream)
            out.emplace_back(reinterpret_cast<const char*>(pkt->data), static_cast<size_t>(pkt->size));
        av_packet_unref(pkt.get());
    }
    return out;
}

// What the background readers collect.
struct Child::Collected {
    // Guards out and err, which the reader threads append to while the test may be copying them.
    std::mutex lock;
    std::string out, err;
    std::vector<std::thread> readers;
    // Destroying a joinable std::thread ends the process, so leftover readers are joined here,
    // before the strings they write to go away.
    ~Collected() {
        for (std::thread& t : readers)
            if (t.joinable())
                t.join();
    }
};

namespace {

// Owns fd and closes it at end of file or on an error. The lock is held for the append and not
// during the blocking read, so err() and out() do not wait for a silent child.
void read_all(int fd, std::mutex& lock, std::string& into) {
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        std::lock_guard<std::mutex> hold(lock);
        into.append(buf, static_cast<size_t>(n));
    }
    close(fd);
}

}  // namespace

// SIGPIPE is ignored in the test process so that writing to a child that has gone makes
// write_stdin return false instead of killing the tests.
Child::Child(const std::string& program, const std::vector<std::string>& args, const ChildOptions& opts)
    : collected_(std::make_shared<Collected>()) {
    ::signal(SIGPIPE, SIG_IGN);
    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    // Close-on-exec keeps the raw pipe ends out of children. A child holding the write end of its
    // own stdin would not see end of file after close_stdin(). The dup2 actions below clear the
    // flag on the copies meant for the child.
    if (pipe2(err_pipe, O_CLOEXEC) != 0)
        return;
    if (opts.in == ChildOptions::Stdin::Pipe && pipe2(in_pipe, O_CLOEXEC) != 0)
        return;
    const bool out_piped =
        opts.out == ChildOptions::Stdout::Collect || opts.out == ChildOptions::Stdout::RawPipe;
    if (out_piped && pipe2(out_pipe, O_CLOEXEC) != 0)
        return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    switch (opts.in) {
    case ChildOptions::Stdin::Null:
        posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        break;
    case ChildOptions::Stdin::Pipe:
        posix_spawn_file_actions_adddup2(&fa, in_pipe[0], STDIN_FILENO);
        break;
    case ChildOptions::Stdin::File:
        posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, opts.stdin_path.c_str(), O_RDONLY, 0);
        break;
    }
    switch (opts.out) {
    case ChildOptions::Stdout::Null:
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        break;
    case ChildOptions::Stdout::File:
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, opts.stdout_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        break;
    default:
        posix_spawn_file_actions_adddup2(&fa, out_pipe[1], STDOUT_FILENO);
    }
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], STDERR_FILENO);
    if (!opts.cwd.empty())
        posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());
    // Holds the strings that argv points into, so it must stay unchanged until the spawn. The
    // program path doubles as argv[0].
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; e++) {
        std::string entry = *e;
        std::string key = entry.substr(0, entry.find('='));
        // An inherited variable that opts.env also sets is dropped, so the child sees one entry
        // for it: with TZ set to UTC there, the old TZ line is skipped and "TZ=UTC" appended
        // below.
        if (!opts.env.count(key))
            env_text.push_back(entry);
    }
    for (const auto& [k, v] : opts.env)
        env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (std::string& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // The child gets the default SIGPIPE action back, as from a shell.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t def;
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    // An ignored signal stays ignored across exec, so a test runner that ignores SIGINT or SIGTERM
    // would otherwise pass that on to the child.
    sigaddset(&def, SIGINT);
    sigaddset(&def, SIGTERM);
    posix_spawnattr_setsigdefault(&attr, &def);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data()) != 0)
        pid = -1;
    pid_ = pid;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its copies of the child's ends: while a write end is open here, the
    // reader gets no end of file and the join in record() would hang.
    close(err_pipe[1]);
    if (in_pipe[0] >= 0)
        close(in_pipe[0]);
    // Stays -1 unless stdin is a pipe, which write_stdin() and close_stdin() take as "no pipe".
    in_fd_ = in_pipe[1];
    if (out_pipe[1] >= 0)
        close(out_pipe[1]);
    Collected* c = collected_.get();
    // Draining in the background keeps the child from blocking on a full pipe. After a failed
    // spawn no write end is left, so the reader finishes at once.
    c->readers.emplace_back(read_all, err_pipe[0], std::ref(c->lock), std::ref(c->err));
    if (opts.out == ChildOptions::Stdout::Collect)
        c->readers.emplace_back(read_all, out_pipe[0], std::ref(c->lock), std::ref(c->out));
    else if (opts.out == ChildOptions::Stdout::RawPipe)
        out_fd_ = out_pipe[0];
}

// A child still running is killed and reaped first, so none outlives its object.
Child::~Child() {
    if (pid_ > 0 && !done_)
        kill_now();
    close_stdin();
    close_stdout();
}

// Once the child is reaped its pid may belong to another process, hence the done_ check.
void Child::signal(int sig) {
    if (pid_ > 0 && !done_)
        kill(pid_, sig);
}

// Loops because a pipe may accept part of the data, and blocks while the pipe is full. Returns
// false without an open pipe or on a write error; empty data on an open pipe is a success.
bool Child::write_stdin(const std::string& data) {
    size_t done = 0;
    while (in_fd_ >= 0 && done < data.size()) {
        ssize_t n = write(in_fd_, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return in_fd_ >= 0;
}

// Closing is how the child learns that its input has ended. Resetting to -1 makes a second call
// harmless.
void Child::close_stdin() {
    if (in_fd_ >= 0)
        close(in_fd_);
    in_fd_ = -1;
}

void Child::close_stdout() {
    if (out_fd_ >= 0)
        close(out_fd_);
    out_fd_ = -1;
}

void Child::record(int status) {
    done_ = true;
    // Follows the shell's convention: exit(3) gives 3 with signal 0, death by SIGKILL (9) gives
    // 137 with signal 9.
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    term_signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    // The readers end when the child's (and its children's) pipe ends close.
    for (std::thread& t : collected_->readers)
        if (t.joinable())
            t.join();
}

// True also for a child that did not start, so waiting loops end. The wait status can be collected
// once, so done_ keeps later calls away from waitpid.
bool Child::ended() {
    if (done_ || pid_ <= 0)
        return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_)
        return false;
    record(status);
    return true;
}

// Polls about every 5 ms and checks at least once, even with a timeout of 0. On false the child
// keeps running; ending it is up to the caller.
bool Child::wait_for(double timeout_s) {
    const double end = now_s() + timeout_s;
    while (!ended()) {
        if (now_s() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void Child::kill_now() {
    if (pid_ <= 0 || done_)
        return;
    kill(pid_, SIGKILL);
    int status = 0;
    // SIGKILL cannot be caught, so this blocking wait is short. A child that had exited just
    // before keeps its real exit status.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    record(status);
}

std::string Child::err() const {
    std::lock_guard<std::mutex> hold(collected_->lock);
    return collected_->err;
}

std::string Child::out() const {
    std::lock_guard<std::mutex> hold(collected_->lock);
    return collected_->out;
}

bool Child::wait_for_err(const std::string& text, double timeout_s) {
    const double end = now_s() + timeout_s;
    for (;;) {
        if (err().find(text) != std::string::npos)
            return true;
        // ended() joins the readers, so the text is looked up once more to catch output that
        // arrived after the check above.
        if (ended() || now_s() >= end)
            return err().find(text) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The added options go before the caller's. Without keep_stdin, -nostdin stops the program from
// reading its stdin for commands.
TimedResult zorvan(const std::vector<std::string>& args, double timeout_s, const ChildOptions& opts,
                   bool keep_stdin) {
    std::vector<std::string> full = {"-hide_banner"};
    if (!keep_stdin)
        full.push_back("-nostdin");
    full.insert(full.end(), args.begin(), args.end());
    const double t0 = now_s();
    Child c(ZV_ZORVAN_BIN, full, opts);
    TimedResult r;
    if (!c.started())
        return r;
    // Whether the child ends in time or is killed, record() has run before the results are read,
    // so out and err are complete.
    r.timed_out = !c.wait_for(timeout_s);
    if (r.timed_out)
        c.kill_now();
    r.seconds = now_s() - t0;
    r.exit_code = c.exit_code();
    r.term_signal = c.term_signal();
    r.out = c.out();
    r.err = c.err();
    return r;
}

namespace {

std::string find_on_path(const std::string& name) {
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    // With "/usr/bin:/bin" the first round tries /usr/bin, start becomes 9 and the second tries
    // /bin; start is then 14, past the length of 13, and the loop ends.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return {};
}

}  // namespace

bool have_tool(const std::string& name) { return !find_on_path(name).empty(); }

RunResult run_tool(const std::string& name, const std::vector<std::string>& args) {
    const std::string path = find_on_path(name);
    if (path.empty()) {
        RunResult r;
        r.err = name + " is not installed";
        return r;
    }
    return run_program(path, args);
}

// The expression is pasted into the script and sees the parsed document as d: for {"a":[1,2]},
// len(d['a']) returns "2". Bad JSON gives "<error>", and a failing expression gives that plus
// Python's message.
std::string json_eval(const std::string& json, const std::string& expression) {
    const std::string script =
        "import json, sys\n"
        "try:\n"
        "    d = json.loads(sys.stdin.read())\n"
        "except Exception:\n"
        "    print('<error>', end='')\n"
        "    sys.exit(0)\n"
        "print(" + expression + ", end='')\n";
    RunOptions o;
    // Passed through stdin, so its size is not bound by the limit on command line length and it
    // needs no quoting.
    o.stdin_data = json;
    const std::string py = find_on_path("python3");
    RunResult r = run_program(py.empty() ? "/usr/bin/python3" : py, {"-c", script}, o);
    return r.exit_code == 0 ? r.out : "<error>" + r.err;
}

// Returns type:codec pairs joined by commas in track order. The exit code is not consulted: empty
// output is the error case, and a file mkvmerge cannot identify gives "unrecognized".
std::string mkvmerge_tracks(const std::string& path) {
    RunResult r = run_tool("mkvmerge", {"-J", path});
    if (r.out.empty())
        return "<error>" + r.err;
    return json_eval(r.out,
                     "','.join(t['type'] + ':' + t['codec'] for t in d['tracks']) "
                     "if d['container']['recognized'] else 'unrecognized'");
}

// Port 0 lets the kernel pick, and getsockname reads the choice back. TCP and UDP have separate
// port spaces, so the socket must be of the kind the caller will use. It is closed before
// returning so that the caller can bind the port.
int free_port(bool udp) {
    int fd = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// Directories count as well, and a symbolic link is judged by its target.
bool file_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Returns -1 when the path cannot be examined, which keeps a missing file apart from an empty one.
int64_t file_size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

}  // namespace zvtest
