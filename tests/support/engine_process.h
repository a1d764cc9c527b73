// The real qxengine as a child process of a test: started on a target root
// with its output in one file, the test's own environment passed on less the
// settings that must not leak in, watched, and asked to quit.
//
// The engine's listeners use the ports its settings or protocols fix, so
// each test gives it a loopback address of the test process's own
// (PickLoopbackAddress); RefusingPort holds an address and port at which
// every connection is refused, for a peer that is not there.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace qxtest {

// A TCP socket bound to address:port (host order) without listening: while
// it is held, nobody else can listen there and a connection is refused.
// Without reuse, so a port another socket listens on, or one whose old
// connections linger, counts as taken.
class RefusingPort {
public:
    RefusingPort(uint32_t address, uint16_t port) {
        mFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(address);
        if (mFd >= 0 && bind(mFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(mFd);
            mFd = -1;
        }
    }
    ~RefusingPort() {
        if (mFd >= 0) close(mFd);
    }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    bool Ok() const { return mFd >= 0; }

private:
    int mFd = -1;
};

// The dotted form of a host-order address.
inline std::string DottedAddress(uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string(address >> 16 & 0xFF) + "." +
           std::to_string(address >> 8 & 0xFF) + "." + std::to_string(address & 0xFF);
}

// A loopback address (host order, in 127.100.0.0 to 127.116.255.255) at
// which every port of ports is free for TCP now. The search starts at a
// place given by the process id and salt (one per use in a program), so
// parallel copies of a test program, and the cases of one, look at
// addresses of their own; 0 when none is free.
inline uint32_t PickLoopbackAddress(const std::vector<uint16_t>& ports, uint32_t salt = 0) {
    const uint32_t start = (uint32_t(getpid()) & 0xFFFF) * 16 + salt * 977;
    for (uint32_t i = 0; i < 4096; ++i) {
        const uint32_t n = (start + i) % (17 * 65536);
        const uint32_t address = 0x7F640000u + n;
        if ((address & 0xFF) < 2 || (address & 0xFF) == 255) continue;
        bool free = true;
        for (uint16_t port : ports)
            free = free && RefusingPort(address, port).Ok();
        if (free) return address;
    }
    return 0;
}

class EngineProcess {
public:
    EngineProcess() = default;
    EngineProcess(const EngineProcess&) = delete;
    EngineProcess& operator=(const EngineProcess&) = delete;
    ~EngineProcess() { ForceStop(); }

    // Starts `program --root root` with stdout and stderr in `output`; every
    // variable of the test's environment whose name starts with one of
    // `drop` is left out, `extra` is added.
    bool Start(const std::string& program, const std::string& root, const std::string& output,
               const std::vector<std::string>& extra = {}, const std::vector<std::string>& drop = {"QXRT_"}) {
        std::vector<std::string> args = {program, "--root", root};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            bool dropped = false;
            for (const std::string& prefix : drop)
                dropped = dropped || std::strncmp(*e, prefix.c_str(), prefix.size()) == 0;
            if (!dropped) env.push_back(*e);
        }
        env.insert(env.end(), extra.begin(), extra.end());
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int rc = posix_spawn(&mPid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        return rc == 0;
    }

    // True while the program runs; once it has ended, its status is kept.
    bool Running() {
        if (mPid <= 0) return false;
        int status = 0;
        if (waitpid(mPid, &status, WNOHANG) != mPid) return true;
        mPid = -1;
        mExitStatus = status;
        return false;
    }

    // The exit status, or -1 when the program did not end within ms.
    int WaitExit(int ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < deadline) {
            if (!Running()) return mExitStatus;
            poll(nullptr, 0, 20);
        }
        return -1;
    }

    // Kills a program that did not quit and reaps it.
    void ForceStop() {
        if (mPid <= 0) return;
        kill(mPid, SIGKILL);
        waitpid(mPid, nullptr, 0);
        mPid = -1;
    }

    pid_t Pid() const { return mPid; }
    int ExitStatus() const { return mExitStatus; }

private:
    pid_t mPid = -1;
    int mExitStatus = -1;
};

} // namespace qxtest
