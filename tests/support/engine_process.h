// The real qxengine as a child process of a test: started on a target root
// with its output in one file, the test's own environment passed on less the
// settings that must not leak in, watched, and asked to quit.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace qxtest {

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
