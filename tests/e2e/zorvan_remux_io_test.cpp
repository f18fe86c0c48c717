// A remux over pipes and the network (a local HTTP server, RTP described
// by an SDP file, a TCP listen/connect pair), stopped by a signal or by q,
// and writing to outputs that fail: every run ends, with a watchdog far
// above the time a working run needs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.h"
#include "support/fixtures_remux.h"
#include "support/remux_support.h"

namespace {

using zvtest::Child;
using zvtest::ChildOptions;
using zvtest::MediaRecord;

std::vector<std::string> with_defaults(std::vector<std::string> args, bool keep_stdin = false) {
    args.insert(args.begin(), "-hide_banner");
    if (!keep_stdin)
        args.insert(args.begin() + 1, "-nostdin");
    return args;
}

// NUT to NUT keeps every payload byte for byte (Matroska would reframe the
// H.264 units).
void expect_same_streams(const MediaRecord& a, const MediaRecord& b) {
    ASSERT_EQ(a.error, 0);
    ASSERT_EQ(b.error, 0);
    ASSERT_EQ(a.streams.size(), b.streams.size());
    for (size_t s = 0; s < a.streams.size(); s++)
        EXPECT_EQ(a.crcs(static_cast<int>(s)), b.crcs(static_cast<int>(s))) << "stream " << s;
}

bool port_accepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

TEST(RemuxPipes, StandardInputAndOutput) {
    const std::string in = zvtest::remux_fixture("av.nut");
    const std::string dir = zvtest::temp_dir();
    ChildOptions o;
    o.in = ChildOptions::Stdin::File;
    o.stdin_path = in;
    zvtest::TimedResult r = zvtest::zorvan({"-i", "-", "-c", "copy", dir + "/from_pipe.nut"}, 60, o);
    ASSERT_FALSE(r.timed_out) << r.err;
    ASSERT_EQ(r.exit_code, 0) << r.err;
    expect_same_streams(zvtest::read_media(in), zvtest::read_media(dir + "/from_pipe.nut"));

    ChildOptions p;
    p.out = ChildOptions::Stdout::File;
    p.stdout_path = dir + "/to_pipe.nut";
    r = zvtest::zorvan({"-i", in, "-c", "copy", "-f", "nut", "-"}, 60, p);
    ASSERT_FALSE(r.timed_out) << r.err;
    ASSERT_EQ(r.exit_code, 0) << r.err;
    expect_same_streams(zvtest::read_media(in), zvtest::read_media(dir + "/to_pipe.nut"));
}

TEST(RemuxNetwork, FromLocalHttpServer) {
    ASSERT_TRUE(zvtest::have_tool("python3"));
    const std::string in = zvtest::remux_fixture("av.nut");
    const std::string dir = zvtest::temp_dir();
    zvtest::write_file(dir + "/clip.nut", zvtest::read_file(in));
    const int port = zvtest::free_port();
    ASSERT_GT(port, 0);
    Child server("/usr/bin/env", {"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", dir,
                                  std::to_string(port)});
    ASSERT_TRUE(server.started());
    for (int i = 0; i < 200 && !port_accepts(port) && !server.ended(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(port_accepts(port)) << server.err();
    const std::string out = zvtest::temp_dir() + "/out.nut";
    zvtest::TimedResult r =
        zvtest::zorvan({"-i", "http://127.0.0.1:" + std::to_string(port) + "/clip.nut", "-c", "copy", out});
    server.signal(SIGTERM);
    EXPECT_TRUE(server.wait_for(10));
    ASSERT_FALSE(r.timed_out) << r.err;
    ASSERT_EQ(r.exit_code, 0) << r.err;
    expect_same_streams(zvtest::read_media(in), zvtest::read_media(out));
}

// The RTP muxer's SDP goes to -sdp_file; a second process reads the stream
// back through that SDP while the first sends in real time.
TEST(RemuxNetwork, RtpWithSdpFile) {
    const std::string dir = zvtest::temp_dir();
    const std::string sdp = dir + "/stream.sdp";
    const int port = zvtest::free_port(true) & ~1;  // RTP on an even port, RTCP on the next
    const std::string url = "rtp://127.0.0.1:" + std::to_string(port);
    const std::vector<std::string> send = {"-re", "-i", zvtest::remux_fixture("cut.nut"), "-map", "0:v",
                                           "-c", "copy", "-f", "rtp", "-sdp_file", sdp, url};
    // A first run only writes the SDP (its packets go nowhere).
    zvtest::TimedResult r = zvtest::zorvan({"-t", "0.2", "-i", zvtest::remux_fixture("cut.nut"), "-map", "0:v", "-c",
                                            "copy", "-f", "rtp", "-sdp_file", sdp, url});
    ASSERT_FALSE(r.timed_out) << r.err;
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string text = zvtest::read_file(sdp);
    EXPECT_NE(text.find("m=video " + std::to_string(port) + " RTP/AVP 96"), std::string::npos) << text;
    EXPECT_NE(text.find("a=rtpmap:96 H264/90000"), std::string::npos) << text;

    const std::string out = dir + "/received.mkv";
    Child receiver(ZV_ZORVAN_BIN, with_defaults({"-protocol_whitelist", "file,udp,rtp", "-i", sdp, "-c", "copy", out}));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    r = zvtest::zorvan(send, 60);
    ASSERT_FALSE(r.timed_out) << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    receiver.signal(SIGINT);
    ASSERT_TRUE(receiver.wait_for(30)) << receiver.err();
    EXPECT_TRUE(receiver.exit_code() == 0 || receiver.exit_code() == 255) << receiver.err();
    const MediaRecord m = zvtest::read_media(out);
    ASSERT_EQ(m.error, 0) << receiver.err();
    ASSERT_EQ(m.streams.size(), 1u);
    EXPECT_EQ(m.streams[0].codec, "h264");
    EXPECT_GT(m.packets.size(), 20u) << receiver.err();
}

// The sending side listens; the reading side connects (retried until the
// listener is up). NUT over TCP arrives bit for bit.
TEST(RemuxNetwork, TcpListenAndConnect) {
    const std::string in = zvtest::remux_fixture("av.nut");
    const int port = zvtest::free_port();
    const std::string url = "tcp://127.0.0.1:" + std::to_string(port);
    Child sender(ZV_ZORVAN_BIN, with_defaults({"-i", in, "-c", "copy", "-f", "nut", url + "?listen=1"}));
    const std::string out = zvtest::temp_dir() + "/out.nut";
    zvtest::TimedResult r;
    for (int attempt = 0; attempt < 100; attempt++) {
        r = zvtest::zorvan({"-y", "-i", url, "-c", "copy", out});
        if (r.exit_code == 0 || sender.ended())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(sender.wait_for(30)) << sender.err();
    EXPECT_EQ(sender.exit_code(), 0) << sender.err();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    expect_same_streams(zvtest::read_media(in), zvtest::read_media(out));
}

// Waits until the output has been opened and something was written.
bool wait_for_output(Child& c, const std::string& path, double seconds) {
    for (int i = 0; i < seconds * 50 && !c.ended(); i++) {
        if (zvtest::file_size(path) > 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return zvtest::file_size(path) > 0;
}

TEST(RemuxStop, OneSigintEndsAnEndlessRun) {
    const std::string out = zvtest::temp_dir() + "/out.mkv";
    Child c(ZV_ZORVAN_BIN, with_defaults({"-re", "-stream_loop", "-1", "-i", zvtest::remux_fixture("cut.nut"), "-c",
                                          "copy", out}));
    ASSERT_TRUE(wait_for_output(c, out, 30)) << c.err();
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    c.signal(SIGINT);
    ASSERT_TRUE(c.wait_for(30)) << c.err();
    EXPECT_EQ(c.exit_code(), 255) << c.err();
    EXPECT_NE(c.err().find("Exiting normally, received signal 2.\n"), std::string::npos) << c.err();
    EXPECT_EQ(zvtest::mkvmerge_tracks(out), "video:AVC/H.264/MPEG-4p10,audio:PCM");
    EXPECT_GT(zvtest::read_media(out).packets.size(), 10u);
}

TEST(RemuxStop, QOnStandardInput) {
    const std::string out = zvtest::temp_dir() + "/out.mkv";
    ChildOptions o;
    o.in = ChildOptions::Stdin::Pipe;
    Child c(ZV_ZORVAN_BIN,
            with_defaults({"-re", "-stream_loop", "-1", "-i", zvtest::remux_fixture("cut.nut"), "-c", "copy", out}, true),
            o);
    ASSERT_TRUE(c.wait_for_err("Press [q] to stop, [?] for help\n", 30)) << c.err();
    ASSERT_TRUE(wait_for_output(c, out, 30)) << c.err();
    c.write_stdin("q");
    ASSERT_TRUE(c.wait_for(30)) << c.err();
    EXPECT_EQ(c.exit_code(), 0) << c.err();
    EXPECT_NE(c.err().find("\n\n[q] command received. Exiting.\n\n"), std::string::npos) << c.err();
    EXPECT_EQ(zvtest::mkvmerge_tracks(out), "video:AVC/H.264/MPEG-4p10,audio:PCM");
}

// A full device fails the muxer; the run ends with the error even though
// the looping input never ends.
TEST(RemuxFailingOutput, DevFull) {
    zvtest::TimedResult r =
        zvtest::zorvan({"-y", "-stream_loop", "-1", "-i", zvtest::remux_fixture("cut.nut"), "-c", "copy", "-f", "nut",
                        "/dev/full"},
                       60);
    ASSERT_FALSE(r.timed_out) << r.err;
    EXPECT_NE(r.exit_code, 0);
    EXPECT_EQ(r.term_signal, 0) << r.err;
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
}

// A reader that goes away after a few bytes: the write error ends the run
// with a message instead of blocking or dying silently.
TEST(RemuxFailingOutput, PipeClosedEarly) {
    ChildOptions o;
    o.out = ChildOptions::Stdout::RawPipe;
    Child c(ZV_ZORVAN_BIN,
            with_defaults({"-stream_loop", "-1", "-i", zvtest::remux_fixture("cut.nut"), "-c", "copy", "-f", "nut", "-"}),
            o);
    char buf[4096];
    size_t got = 0;
    while (got < 20000) {
        ssize_t n = read(c.stdout_fd(), buf, sizeof buf);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    EXPECT_GE(got, 20000u) << c.err();
    c.close_stdout();
    ASSERT_TRUE(c.wait_for(60)) << c.err();
    EXPECT_NE(c.exit_code(), 0);
    EXPECT_EQ(c.term_signal(), 0) << "ended by signal " << c.term_signal() << "\n" << c.err();
    EXPECT_NE(c.err().find("Broken pipe"), std::string::npos) << c.err();
}

// Until the header can be written (here: the audio encoder waits for audio
// that comes 2 s into the file), copied video waits in its early queue:
// with no byte allowance and 16 packets, the 17th fails the run.
TEST(RemuxMuxingQueue, SeventeenthPacketOverflows) {
    const std::string in = zvtest::remux_fixture("late_audio.nut");
    const std::string out = zvtest::temp_dir() + "/out.nut";
    zvtest::TimedResult r = zvtest::zorvan({"-i", in, "-map", "0:v", "-map", "0:a", "-c:v", "copy", "-c:a",
                                            "pcm_s16le", "-muxing_queue_data_threshold", "0",
                                            "-max_muxing_queue_size", "16", out});
    ASSERT_FALSE(r.timed_out) << r.err;
    EXPECT_EQ(r.exit_code, zvtest::exit_status(AVERROR(ENOSPC))) << r.err;
    EXPECT_NE(r.err.find("Too many packets buffered for output stream.\n"), std::string::npos) << r.err;
    // The default limits hold the 50 early packets.
    r = zvtest::zorvan({"-y", "-i", in, "-map", "0:v", "-map", "0:a", "-c:v", "copy", "-c:a", "pcm_s16le", out});
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace
