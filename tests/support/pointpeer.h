// A machine of real-time points in a process of its own, for the tests that
// run the real qxengine against it: the point machine program
// (standins/peers/pointmachine.cpp, QX_POINT_MACHINE names it), started
// with pipes on its standard input and output. The machine sits at
// 127.0.x.3 of a loopback subnet that it claims; the engine's outside
// sockets go on 127.0.x.2 (EngineEnv). It serves the process "engine" with
// one point, "Tank".
//
//     qxtest::PointPeer peer;
//     ASSERT_TRUE(peer.Start(36.625));
//     ... engine started with peer.EngineEnv(), URL peer.Url("Tank") ...
//     EXPECT_EQ(peer.Locates(), "Tank");
//     EXPECT_EQ(peer.Stop(), 0);
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/quillon/peer_process.h"
#include "tests/support/qnraw.h"

extern char** environ;

namespace qxtest {

class PointPeer {
public:
    PointPeer() = default;
    PointPeer(const PointPeer&) = delete;
    PointPeer& operator=(const PointPeer&) = delete;
    ~PointPeer() {
        if (mPid > 0) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
        CloseFds();
    }

    // Starts the machine with its point's value; true once it is ready
    // (it has picked and claimed its subnet).
    bool Start(double value, const std::string& program = QX_POINT_MACHINE) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0) return false;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        char text[64];
        std::snprintf(text, sizeof text, "%.17g", value);
        std::vector<std::string> args = {program, "--value", text};
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&mPid, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        mIn = in[1];
        mOut = out[0];
        if (rc != 0) {
            mPid = -1;
            return false;
        }
        std::string ready;
        if (!qntest::ReadLine(mOut, &ready, 60000) || ready.rfind("ready 127.0.", 0) != 0) return false;
        // "ready 127.0.x.3"
        mSubnet = std::atoi(ready.c_str() + std::string("ready 127.0.").size());
        return mSubnet > 0;
    }

    // Asks the machine to quit; its exit status (0 when all went well), or
    // 0 when it was not started.
    int Stop() {
        if (mPid <= 0) return 0;
        const bool bye = Ask("quit") == "bye";
        int status = -1;
        for (int i = 0; i < 600; ++i) {
            int s = 0;
            if (waitpid(mPid, &s, WNOHANG) == mPid) {
                status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
                break;
            }
            usleep(50000);
        }
        if (status == -1) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
        mPid = -1;
        CloseFds();
        return bye ? status : (status != 0 ? status : -1);
    }

    int Subnet() const { return mSubnet; }
    // The machine's address, dotted.
    std::string Machine() const { return qnraw::Dotted(mSubnet, 3); }
    // The "quillon" URL of one of its points.
    std::string Url(const std::string& point) const { return "quillon://" + Machine() + "/engine/" + point; }
    // The engine's settings: its outside sockets on 127.0.x.2, its
    // broadcasts (the classified ads) to both machines.
    std::vector<std::string> EngineEnv() const {
        const std::string engine = qnraw::Dotted(mSubnet, 2);
        return {"QXRT_BIND=" + engine, "QXRT_BROADCAST=" + engine + "," + Machine()};
    }
    // The first name of each locate request the machine's process manager
    // got, comma-separated.
    std::string Locates() { return Ask("locates"); }
    // Whether the machine was asked at least once, and only for name: a
    // locate left unanswered past its wait is sent again (on a loaded
    // machine the answer can come after that), so the count may be more.
    bool AskedOnlyFor(const std::string& name, std::string* asked) {
        *asked = Locates();
        if (asked->empty()) return false;
        for (size_t from = 0;;) {
            const size_t at = asked->find(',', from);
            if (asked->compare(from, at == std::string::npos ? std::string::npos : at - from, name) != 0) return false;
            if (at == std::string::npos) return true;
            from = at + 1;
        }
    }

private:
    std::string Ask(const std::string& command) {
        std::string line;
        if (mIn < 0 || !qntest::WriteLine(mIn, command) || !qntest::ReadLine(mOut, &line, 60000)) return "";
        return line;
    }
    void CloseFds() {
        if (mIn >= 0) close(mIn);
        if (mOut >= 0) close(mOut);
        mIn = mOut = -1;
    }

    pid_t mPid = -1;
    int mIn = -1;
    int mOut = -1;
    int mSubnet = 0;
};

} // namespace qxtest
