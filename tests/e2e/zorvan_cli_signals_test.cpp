// Termination signals delivered to a running transcoder. The child blocks
// reading an option value from a named pipe (after its signal handlers are
// installed), which gives the test a point to signal it without timing
// guesses.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/run_program.h"

extern char** environ;

namespace {

const char kHardExit[] = "Received > 3 system signals, hard exiting\n";
static_assert(sizeof(kHardExit) - 1 == 42);

// A zorvan child whose standard error is collected after it ends.
class Child {
public:
    explicit Child(const std::vector<std::string>& args) {
        if (pipe(err_pipe_) != 0)
            return;
        std::vector<std::string> all = {ZV_ZORVAN_BIN};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, err_pipe_[1], STDERR_FILENO);
        posix_spawn_file_actions_addclose(&fa, err_pipe_[0]);
        if (posix_spawn(&pid_, ZV_ZORVAN_BIN, &fa, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(err_pipe_[1]);
    }
    ~Child() {
        if (pid_ > 0 && !done_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(err_pipe_[0]);
    }
    bool started() const { return pid_ > 0; }
    void signal(int sig) { kill(pid_, sig); }
    // Non-blocking: true once the child has ended.
    bool ended() {
        int status = 0;
        if (done_ || waitpid(pid_, &status, WNOHANG) != pid_)
            return done_;
        record(status);
        return true;
    }
    int wait() {
        int status = 0;
        if (!done_ && waitpid(pid_, &status, 0) == pid_)
            record(status);
        return exit_code_;
    }
    std::string err() {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = read(err_pipe_[0], buf, sizeof(buf))) > 0)
            out.append(buf, static_cast<size_t>(n));
        return out;
    }

private:
    void record(int status) {
        done_ = true;
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    pid_t pid_ = -1;
    int err_pipe_[2] = {-1, -1};
    bool done_ = false;
    int exit_code_ = -1;
};

// The child reads the value of -metadata from this pipe; opening the
// writing end returns once the child has opened the reading end.
class BlockedChild : public ::testing::Test {
protected:
    BlockedChild() : fifo_(zvtest::temp_dir() + "/value") {
        EXPECT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
        child_ = std::make_unique<Child>(std::vector<std::string>{"-hide_banner", "-/metadata", fifo_, out()});
        EXPECT_TRUE(child_->started());
        writer_ = open_writer();
        EXPECT_GE(writer_, 0) << "the child never read its option value:\n" << child_->err();
    }
    // Waits for the child to open the reading end; gives up if it ends first
    // (a non-blocking open fails with ENXIO while nobody reads).
    int open_writer() {
        while (!child_->ended()) {
            int fd = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
                return fd;
            }
            if (errno != ENXIO)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return -1;
    }
    ~BlockedChild() override {
        if (writer_ >= 0)
            close(writer_);
    }
    std::string out() const { return zvtest::temp_dir() + "/out.mkv"; }
    void finish_value() {
        ASSERT_EQ(write(writer_, "title=x", 7), 7);
        close(writer_);
        writer_ = -1;
    }

    std::string fifo_;
    std::unique_ptr<Child> child_;
    int writer_ = -1;
};

TEST_F(BlockedChild, OneSignalEndsWith255) {
    child_->signal(SIGTERM);
    finish_value();
    EXPECT_EQ(child_->wait(), 255);
    std::string err = child_->err();
    EXPECT_NE(err.find("Exiting normally, received signal 15.\n"), std::string::npos) << err;
    EXPECT_EQ(err.find(kHardExit), std::string::npos) << err;
}

TEST_F(BlockedChild, FourthSignalExitsHard) {
    // Signals sent in a burst may merge into one delivery, so keep sending
    // until the child ends; the count only grows.
    for (int i = 0; i < 1000 && !child_->ended(); i++) {
        child_->signal(i % 2 ? SIGINT : SIGTERM);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(child_->wait(), 123);
    std::string err = child_->err();
    EXPECT_EQ(err, kHardExit);
}

}  // namespace
