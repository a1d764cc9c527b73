// Another engine for the networking library's multi-machine tests: this test
// program started again to run one disabled peer test, scripted through a
// pipe of lines (commands in at fd 3, replies out at fd 4) and ended.
//
//     qntest::PeerProcess p;
//     ASSERT_TRUE(p.Start("TwoServersPeer.DISABLED_Serve", {"QN_PEER_SUBNET=7"}));
//     EXPECT_EQ(p.Read(), "ready 0");
//     EXPECT_EQ(p.Ask("table"), "...");
//     p.Ask("quit");
//     EXPECT_EQ(p.Finish(), 0);
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace qntest {

// The peer's ends of the pipe.
constexpr int kCommandFd = 3;
constexpr int kReplyFd = 4;

// One line from fd within ms; false on time-out or end.
inline bool ReadLine(int fd, std::string* line, int ms) {
    line->clear();
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (int i = 0; i < 100000; ++i) {
        const int left =
            int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) return false;
        char c = 0;
        if (read(fd, &c, 1) != 1) return false;
        if (c == '\n') return true;
        line->push_back(c);
    }
    return false;
}

inline bool WriteLine(int fd, const std::string& line) {
    const std::string s = line + "\n";
    return write(fd, s.data(), s.size()) == ssize_t(s.size());
}

class PeerProcess {
public:
    PeerProcess() = default;
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // Runs the disabled test named by filter in a new process with this
    // environment (less the test framework's) and the extra variables.
    bool Start(const std::string& filter, const std::vector<std::string>& extraEnv) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0) return false;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], kCommandFd);
        posix_spawn_file_actions_adddup2(&actions, out[1], kReplyFd);
        const std::string self = testing::internal::GetArgvs()[0];
        std::vector<std::string> args = {self, "--gtest_filter=" + filter, "--gtest_also_run_disabled_tests"};
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e)
            if (std::string(*e).rfind("GTEST_", 0) != 0) env.emplace_back(*e);
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        std::vector<char*> envp;
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        const int rc = posix_spawn(&mPid, self.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        mIn = in[1];
        mOut = out[0];
        if (rc != 0) mPid = 0;
        return rc == 0;
    }
    // Sends a command and returns its reply line ("" on time-out).
    std::string Ask(const std::string& command, int ms = 60000) {
        std::string line;
        if (!WriteLine(mIn, command) || !ReadLine(mOut, &line, ms)) return "";
        return line;
    }
    std::string Read(int ms = 60000) {
        std::string line;
        return ReadLine(mOut, &line, ms) ? line : "";
    }
    // Waits, bounded, for the process to end: its exit status, or -1 after
    // it had to be killed.
    int Finish() {
        if (mPid == 0) return -1;
        int status = 0;
        for (int i = 0; i < 600; ++i) {
            if (waitpid(mPid, &status, WNOHANG) == mPid) {
                mPid = 0;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            usleep(50000);
        }
        kill(mPid, SIGKILL);
        waitpid(mPid, &status, 0);
        mPid = 0;
        return -1;
    }
    ~PeerProcess() {
        if (mPid != 0) {
            kill(mPid, SIGKILL);
            int status = 0;
            waitpid(mPid, &status, 0);
        }
        if (mIn >= 0) close(mIn);
        if (mOut >= 0) close(mOut);
    }

private:
    pid_t mPid = 0;
    int mIn = -1;
    int mOut = -1;
};

} // namespace qntest
