// The real qxengine as a child process of a test: started on a target root
// with its output in one file, the test's own environment passed on less the
// settings that must not leak in, watched, and asked to quit.
//
// The engine's listeners use the ports its settings or protocols fix, so
// each test gives it a loopback address of the test process's own
// (tests/support/free_address.h).
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/free_address.h"
#include "tests/support/wait_until.h"

extern char** environ;

namespace qxtest {

// Bounds of a real engine's start and stop: reached only when it fails, so
// generous (an emulated sanitizer build on a loaded machine starts slowly).
constexpr int kEngineStartMs = 120000;
constexpr int kEngineExitMs = 60000;

// The engine's output goes either to a file (Start) or, with Spawn, into
// memory through a pipe drained by a thread of the process's own, so that
// waits end on the lines the engine writes (WaitOutput).
class EngineProcess {
public:
    EngineProcess() = default;
    EngineProcess(const EngineProcess&) = delete;
    EngineProcess& operator=(const EngineProcess&) = delete;
    ~EngineProcess() {
        ForceStop();
        if (mReader.joinable()) mReader.join();
    }

    // Starts `program --root root` with stdout and stderr in `output`; every
    // variable of the test's environment whose name starts with one of
    // `drop` is left out, `extra` is added.
    bool Start(const std::string& program, const std::string& root, const std::string& output,
               const std::vector<std::string>& extra = {}, const std::vector<std::string>& drop = {"QXRT_"}) {
        std::vector<std::string> args = {program, "--root", root};
        std::vector<char*> argv = Pointers(args);
        std::vector<std::string> env = Environment(extra, drop);
        std::vector<char*> envp = Pointers(env);
        mOutputFile = output;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int rc = posix_spawn(&mPid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) mPid = -1;
        return rc == 0;
    }

    // Starts `program args...` with stdout and stderr collected in memory
    // (Output, WaitOutput). beforeExec, when given, runs with the child's pid
    // before the child executes the program (the pid is the program's own:
    // exec keeps it).
    bool Spawn(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& extra = {}, const std::function<void(pid_t)>& beforeExec = {},
               const std::vector<std::string>& drop = {"QXRT_"}) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        std::vector<std::string> all{program};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv = Pointers(all);
        std::vector<std::string> env = Environment(extra, drop);
        std::vector<char*> envp = Pointers(env);
        if (beforeExec) {
            ForkWithGate(program, fds[1], argv.data(), envp.data(), beforeExec);
        } else {
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
            posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
            if (posix_spawn(&mPid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) mPid = -1;
            posix_spawn_file_actions_destroy(&actions);
        }
        close(fds[1]);
        mPiped = true;
        mReader = std::thread([this, fd = fds[0]] {
            char buf[4096];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
                if (n <= 0) continue;
                std::lock_guard<std::mutex> g(mLock);
                mOutput.append(buf, size_t(n));
                mChanged.notify_all();
            }
            close(fd);
            std::lock_guard<std::mutex> g(mLock);
            mEnded = true;
            mChanged.notify_all();
        });
        return mPid > 0;
    }

    bool Started() const { return mPid > 0; }

    // True while the program runs; once it has ended, its status is kept.
    bool Running() {
        if (mPid <= 0 || mReaped) return false;
        int status = 0;
        if (waitpid(mPid, &status, WNOHANG) != mPid) return true;
        mReaped = true;
        mExitStatus = status;
        if (WIFSIGNALED(status)) RemoveWindowsOf(mPid);
        return false;
    }

    // The exit status, or -1 when the program did not end within ms. With
    // the output in memory, the rest of it is read too.
    int WaitExit(int ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        if (!WaitUntil([this] { return !Running(); }, ms, [] { poll(nullptr, 0, 10); })) return -1;
        if (mPiped) {
            std::unique_lock<std::mutex> g(mLock);
            mChanged.wait_until(g, deadline, [this] { return mEnded; });
        }
        return mExitStatus;
    }

    // SIGTERM, then the exit status (-1 when it did not end within ms).
    int Stop(int ms) {
        Signal(SIGTERM);
        return WaitExit(ms);
    }

    void Signal(int sig) {
        if (mPid > 0 && !mReaped) kill(mPid, sig);
    }

    // Kills a program that did not quit and reaps it.
    void ForceStop() {
        if (mPid <= 0 || mReaped) return;
        kill(mPid, SIGKILL);
        waitpid(mPid, nullptr, 0);
        mReaped = true;
        RemoveWindowsOf(mPid);
    }

    // A program killed by a signal leaves the shared windows it made (their
    // names start with its pid) behind: a later program that gets the same
    // pid would find them among its own.
    static void RemoveWindowsOf(pid_t pid) {
        const std::string prefix = "qxrt-window." + std::to_string(pid) + ".";
        std::vector<std::string> names;
        if (DIR* d = opendir("/dev/shm")) {
            while (dirent* e = readdir(d))
                if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) names.push_back(e->d_name);
            closedir(d);
        }
        for (const std::string& n : names)
            shm_unlink(("/" + n).c_str());
    }

    // What the program wrote so far (from the file given to Start, or
    // collected in memory).
    std::string Output() {
        if (!mPiped) {
            std::ifstream in(mOutputFile, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        std::lock_guard<std::mutex> g(mLock);
        return mOutput;
    }

    // Waits until the collected output holds text count times (or ends, or
    // ms pass).
    bool WaitOutput(const std::string& text, int ms, size_t count = 1) {
        std::unique_lock<std::mutex> g(mLock);
        return mChanged.wait_for(g, std::chrono::milliseconds(ms), [&] {
            return Count(mOutput, text) >= count || mEnded;
        }) && Count(mOutput, text) >= count;
    }
    size_t Occurrences(const std::string& text) {
        std::lock_guard<std::mutex> g(mLock);
        return Count(mOutput, text);
    }
    // The number after the first occurrence of text, 0 when none.
    long NumberAfter(const std::string& text) {
        std::lock_guard<std::mutex> g(mLock);
        const size_t at = mOutput.find(text);
        return at == std::string::npos ? 0 : std::strtol(mOutput.c_str() + at + text.size(), nullptr, 10);
    }

    // The program's pid while it runs, -1 once it has ended; SpawnedPid
    // keeps it after the end (-1 when it did not start).
    pid_t Pid() const { return mReaped ? -1 : mPid; }
    pid_t SpawnedPid() const { return mPid; }
    int ExitStatus() const { return mExitStatus; }

private:
    static std::vector<char*> Pointers(std::vector<std::string>& strings) {
        std::vector<char*> p;
        for (auto& s : strings)
            p.push_back(s.data());
        p.push_back(nullptr);
        return p;
    }
    static std::vector<std::string> Environment(const std::vector<std::string>& extra,
                                                const std::vector<std::string>& drop) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            bool dropped = false;
            for (const std::string& prefix : drop)
                dropped = dropped || std::strncmp(*e, prefix.c_str(), prefix.size()) == 0;
            if (!dropped) env.push_back(*e);
        }
        env.insert(env.end(), extra.begin(), extra.end());
        return env;
    }
    static size_t Count(const std::string& hay, const std::string& needle) {
        size_t n = 0;
        for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size()))
            n++;
        return n;
    }

    // fork, then the child waits on a gate pipe (async-signal-safe calls
    // only) until beforeExec has run in this process, then executes.
    void ForkWithGate(const std::string& program, int out, char** argv, char** envp,
                      const std::function<void(pid_t)>& beforeExec) {
        int gate[2];
        if (pipe2(gate, O_CLOEXEC) != 0) return;
        const char* path = program.c_str();
        mPid = fork();
        if (mPid == 0) {
            close(gate[1]);
            char c;
            while (read(gate[0], &c, 1) < 0 && errno == EINTR) {
            }
            dup2(out, 1);
            dup2(out, 2);
            execve(path, argv, envp);
            _exit(127);
        }
        close(gate[0]);
        if (mPid > 0) beforeExec(mPid);
        close(gate[1]); // opens the gate
    }

    pid_t mPid = -1;
    bool mReaped = false;
    int mExitStatus = -1;
    std::string mOutputFile;
    bool mPiped = false;
    std::thread mReader;
    std::mutex mLock;
    std::condition_variable mChanged;
    std::string mOutput;
    bool mEnded = false;
};

} // namespace qxtest
