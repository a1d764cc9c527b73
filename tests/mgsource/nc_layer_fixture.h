// The NC layer tests' fixture, shared by the connect_*_test.cpp files: the
// layer started over the machine's own sockets (nc_linuxsock.h) or over the
// engine's proxied WinSock through the RT proxy channel and the host side
// (NCLayer; NCTest for the first alone, NCProviderTest for either), and
// helpers that wait, each with a generous bound, for a completion, for a
// socket's bytes or for the peer's close.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "hostproxy/handlers.h"
#include "hostproxy/hostproxy.h"
#include "mgsource/network/connect.h"
#include "mgsource/network/connectint.h"
#include "mgsource/network/wsocswch.h"
#include "mgsource/threads/occurmgr.h"
#include "rtproxy/rtproxysock.h"
#include "tests/mgsource/nc_linuxsock.h"
#include "tests/mgsource/nc_test_util.h"
#include "tests/rtproxy/rtproxy_test_util.h"
#include "tests/support/pascal_string.h"
#include "tests/support/target_root.h"

namespace qxtest::nclayer {

// The bound of every wait for an event the test needs: reached only when
// the event never comes.
constexpr int kWaitMs = 10000;

using qxtest::nc::Completions;
using qxtest::nc::IPAddr;
using qxtest::nc::kLoopback;
using qxtest::nc::RawConnect;

template <typename Pred> bool PumpUntil(Pred pred, int ms = kWaitMs) {
    return qxtest::nc::PumpUntil(pred, ms);
}

inline std::string P(const uChar* p) {
    return std::string(reinterpret_cast<const char*>(p + 1), p[0]);
}

using qxtest::PStrBuf;

// Waits until fd has n bytes to read (poll, bounded).
inline bool WaitReadable(int fd, int n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    for (;;) {
        int avail = 0;
        if (ioctl(fd, FIONREAD, &avail) == 0 && avail >= n) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 50);
    }
}

// A listener's next connection, waited for: the accept's error (its
// completion's when it pended), the connection in *conn (0 for none) and,
// when asked, its peer in *from. An accept that never completes fails the
// test.
inline MgErr AcceptWaited(uInt32 l, uInt32* conn, NCAddr* from = nullptr, int32 timeoutMs = 5000) {
    *conn = 0;
    Completions c;
    const MgErr err = NCWaitOnListen(l, timeoutMs, Completions::Callback, c.Data(), conn, from);
    if (err != kNCErrPending) return err;
    if (!PumpUntil([&] { return c.Count() == 1; })) {
        ADD_FAILURE() << "the accept never completed";
        return kNCErrTimeout;
    }
    *conn = c.At(0).evt.u.accept.newConn;
    if (from) *from = c.At(0).evt.u.accept.peer;
    return c.At(0).evt.err;
}

// A read of up to *len bytes into buf, waited for: its error (its
// completion's when it pended), the bytes read in *len. A read that never
// completes fails the test.
inline MgErr ReadWaited(uInt32 conn, uChar* buf, int32* len, int32 mode = kNCReadStandard, int32 timeoutMs = 5000) {
    Completions c;
    const MgErr err = NCRead2(conn, buf, len, timeoutMs, Completions::Callback, c.Data(), mode);
    if (err != kNCErrPending) return err;
    if (!PumpUntil([&] { return c.Count() == 1; })) {
        ADD_FAILURE() << "the read never completed";
        return kNCErrTimeout;
    }
    *len = c.At(0).evt.u.io.done;
    return c.At(0).evt.err;
}

// A raw socket that takes little at a time (a receive buffer of 4 KiB),
// connected to a loopback port; -1 when it could not connect. The caller
// closes it.
inline int SlowPeer(uInt16 port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(kLoopback);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline int SocketOf(uInt32 conn) {
    NCRec* r = NConnInfo(conn);
    return r ? r->socket : -1;
}

// The connections that wait in a listener for a wait, counted.
inline int32 WaitingInListener(uInt32 listener) {
    ThMutexLock lock(::nc::gConnLock);
    NCRec* r = ::nc::Lookup(listener);
    int32 n = 0;
    for (const NCAcceptEntry* e = r && r->pbRead ? r->pbRead->acceptQueue : nullptr; e; e = e->next)
        ++n;
    return n;
}

inline uInt16 LocalPortOf(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

// The socket provider under the layer: the machine's own sockets, or the
// engine's proxied WinSock, whose calls go through the RT proxy channel to
// the host side (in-process, with its real socket handlers) serving loopback
// sockets. Peers outside the engine are plain Linux sockets of the test.
enum class Provider { kLinux, kProxy };

class NCLayer {
protected:
    // host: the proxied WinSock's host side (null: the plain one).
    void StartLayer(Provider provider, std::shared_ptr<hostproxy::HostHandler> host = nullptr) {
        mProvider = provider;
        if (provider == Provider::kProxy) {
            mWindow = std::make_unique<qxtest::TestWindow>();
            hostproxy::Options opts;
            opts.connectTimeoutMs = 300;
            opts.handler = host ? std::move(host) : std::make_shared<hostproxy::HostHandler>();
            ASSERT_EQ(mServer.Start(mWindow->Name(), opts), 0);
            mProxy = true;
            RTProxyConfig cfg;
            cfg.window = mWindow->Base();
            cfg.connectTimeoutMs = 5000;
            cfg.heartbeatMs = 100;
            ASSERT_TRUE(RTProxyStart(&cfg));
            ASSERT_NO_FATAL_FAILURE(qxtest::nc::StartNCLayer(nullptr)); // the engine's proxied WinSock
        } else {
            ASSERT_NO_FATAL_FAILURE(qxtest::nc::StartNCLayer(qxtest::nclinux::Set()));
        }
        ASSERT_TRUE(SelectThreadRunning());
    }
    void StopLayer() {
        NCExit();
        NCSetIPSocketSet(nullptr);
        EXPECT_EQ(SelectListCount(), 0);
        EndOccurrences();
        WEventQueueInit(0);
        if (mProxy) {
            ProxyShutdown();
            mServer.Stop();
        }
        for (int fd : mRaw)
            close(fd);
    }

    uInt32 Listen(uInt16* port, int32 direct = 0) { return qxtest::nc::ListenLoopback(port, direct); }

    // A loopback port that refuses connections: a socket of the test holds
    // it, bound but not listening, until the test ends. (A listener closed
    // again is no such port with the machine's own sockets: while the select
    // thread's wait polls it, a Linux close leaves it listening until that
    // poll returns, and a connect meanwhile is taken and then reset.)
    uInt16 RefusingPort() {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return 0;
        mRaw.push_back(fd);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(kLoopback);
        if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) return 0;
        return LocalPortOf(fd);
    }

    // A raw socket of the test listening on a loopback port (its port by
    // LocalPortOf), closed when the test ends; -1 when it could not listen.
    int RawListener(int backlog) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return -1;
        mRaw.push_back(fd);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(kLoopback);
        if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(fd, backlog) != 0) return -1;
        return fd;
    }

    // An accepted NC connection whose peer is a raw socket (*peer).
    uInt32 AcceptFromRaw(int* peer, int32 direct = 0) {
        uInt16 port = 0;
        const uInt32 l = Listen(&port, direct);
        *peer = RawConnect(port);
        mRaw.push_back(*peer);
        uInt32 conn = 0;
        EXPECT_EQ(AcceptWaited(l, &conn), 0);
        EXPECT_NE(conn, 0u);
        EXPECT_EQ(NCClose(l), 0);
        return conn;
    }

    // An accepted connection whose read waits (with the proxied WinSock,
    // other work of the layer then goes ahead); End closes it and sees the
    // read end with "closed".
    struct StandingRead {
        uInt32 conn = 0;
        int peer = -1;
        uChar buf[4] = {};
        int32 len = 4;
        Completions read;
    };
    void StartStandingRead(StandingRead* s) {
        s->conn = AcceptFromRaw(&s->peer);
        ASSERT_NE(s->conn, 0u);
        ASSERT_EQ(NCRead2(s->conn, s->buf, &s->len, -1, Completions::Callback, s->read.Data(), kNCReadStandard),
                  kNCErrPending);
    }
    void EndStandingRead(StandingRead* s) {
        EXPECT_EQ(NCClose(s->conn), 0);
        ASSERT_TRUE(PumpUntil([&] { return s->read.Count() == 1; }));
        EXPECT_EQ(s->read.At(0).evt.err, kNCErrClosed);
    }

    // The local port of an NC connection, asked of its provider.
    uInt16 PortOf(uInt32 conn) const {
        NCRec* r = NConnInfo(conn);
        if (!r) return 0;
        if (mProvider == Provider::kProxy) {
            QXSockAddrIn sa{};
            int32 len = sizeof(sa);
            if (QXWS_getsockname(QXSocket(r->socket), reinterpret_cast<QXSockAddr*>(&sa), &len) != 0) return 0;
            return ntohs(sa.sin_port);
        }
        sockaddr_in sa{};
        socklen_t len = sizeof(sa);
        getsockname(r->socket, reinterpret_cast<sockaddr*>(&sa), &len);
        return ntohs(sa.sin_port);
    }

    // The requests the host side has been sent so far, this count's own
    // round trip included: none made before it is still on its way.
    uint64_t HostRequestsSoFar(uInt32 conn) {
        EXPECT_NE(PortOf(conn), 0);
        return mServer.GetStats().requests;
    }

    Provider mProvider = Provider::kLinux;
    std::vector<int> mRaw;
    qxtest::TempTargetRoot mRoot;
    std::unique_ptr<qxtest::TestWindow> mWindow;
    hostproxy::Server mServer;
    bool mProxy = false;
};

// Cases of the machine's sockets alone.
class NCTest : public ::testing::Test, protected NCLayer {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartLayer(Provider::kLinux)); }
    void TearDown() override { StopLayer(); }
};

// Cases that hold on either provider.
class NCProviderTest : public ::testing::TestWithParam<Provider>, protected NCLayer {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartLayer(GetParam())); }
    void TearDown() override { StopLayer(); }
};

// The bytes a connection's pending read has taken (-1: none pends).
inline int32 TakenBy(uInt32 conn) {
    ThMutexLock lock(::nc::gConnLock);
    NCRec* r = ::nc::Lookup(conn);
    return r && (r->state & kNCStReadPending) && r->pbRead ? r->pbRead->done : -1;
}

// Whether the peer of fd has closed it: the end of the stream or a reset.
inline bool PeerClosed(int fd) {
    char b;
    const ssize_t n = recv(fd, &b, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// The n bytes at b as text.
inline std::string Text(const uChar* b, int32 n) {
    return std::string(reinterpret_cast<const char*>(b), size_t(n));
}

} // namespace qxtest::nclayer
