// A scripted service locator for the tests: a Linux listener of the test on
// a free loopback address, port 3580, that takes one connection, reads the request and answers as
// the script says (a reply, silence, lines without end).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "qxsource/server/servport.h"
#include "tests/support/free_address.h"

namespace qxtest {

enum class Script { kReply, kSilence, kEndless };

// The scripted locator: one connection at a time, on a free loopback
// address of its own (the port is fixed).
class Locator {
public:
    Locator() : mAddr(qxtest::PickLoopbackAddress({kQXSServiceLocatorPort}, 0, &mClaim)) {
        if (mAddr != 0) {
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            const int one = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(kQXSServiceLocatorPort);
            sa.sin_addr.s_addr = htonl(mAddr);
            if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && listen(fd, 4) == 0)
                mFd = fd;
            else
                close(fd);
        }
        EXPECT_GE(mFd, 0) << "no free loopback address for port " << kQXSServiceLocatorPort;
    }
    ~Locator() {
        mStop = true;
        if (mThread.joinable()) mThread.join();
        if (mFd >= 0) close(mFd);
        if (mClaim >= 0) close(mClaim);
    }

    void Run(Script script, std::string reply = {}) {
        mThread = std::thread([this, script, reply] { Serve(script, reply); });
    }
    uInt32 Addr() const { return mAddr; }
    // Its address as dotted text.
    std::string Dotted() const { return qxtest::DottedAddress(mAddr); }
    std::string Request() {
        std::lock_guard<std::mutex> g(mLock);
        return mRequest;
    }
    int Accepted() const { return mAccepted.load(); }

private:
    // Waits for fd to become ready while the test runs (bounded by the stop).
    bool Ready(int fd, short events) {
        pollfd p{fd, events, 0};
        while (!mStop) {
            const int r = poll(&p, 1, 20);
            if (r > 0) return true;
            if (r < 0) return false;
        }
        return false;
    }
    void Serve(Script script, const std::string& reply) {
        if (!Ready(mFd, POLLIN)) return;
        const int c = accept(mFd, nullptr, nullptr);
        if (c < 0) return;
        ++mAccepted;
        std::string req;
        char buf[512];
        while (req.find("\r\n\r\n") == std::string::npos && req.size() < 4096 && Ready(c, POLLIN)) {
            const ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            req.append(buf, size_t(n));
        }
        {
            std::lock_guard<std::mutex> g(mLock);
            mRequest = req;
        }
        if (script == Script::kReply) {
            send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        } else if (script == Script::kEndless) {
            const std::string line = "X-Filler: " + std::string(100, 'f') + "\r\n";
            while (!mStop && Ready(c, POLLOUT))
                if (send(c, line.data(), line.size(), MSG_NOSIGNAL) <= 0) break; // the engine closed
        } else {
            while (!mStop && Ready(c, POLLIN))
                if (recv(c, buf, sizeof buf, 0) <= 0) break; // silent until the engine closes
        }
        close(c);
    }

    int mFd = -1;
    int mClaim = -1;
    uInt32 mAddr = 0;
    std::atomic<bool> mStop{false};
    std::atomic<int> mAccepted{0};
    std::thread mThread;
    std::mutex mLock;
    std::string mRequest;
};

} // namespace qxtest
