// The NC layer end to end: the engine's own WinSock entry points, the RT
// proxy channel and the host side (in-process, with its real socket
// handlers) serving loopback sockets. Peers outside the engine are plain
// Linux sockets of the test connecting to the host-side sockets.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hostproxy/handlers.h"
#include "hostproxy/hostproxy.h"
#include "mgsource/connect.h"
#include "mgsource/memory.h"
#include "mgsource/occurmgr.h"
#include "mgsource/wsocswch.h"
#include "platform/threads.h"
#include "rtproxy/rtproxysock.h"
#include "tests/mgsource/mainloop_fixture.h"
#include "tests/mgsource/nc_test_util.h"
#include "tests/rtproxy/rtproxy_test_util.h"
#include "tests/support/target_root.h"

namespace {

constexpr int kWaitMs = 10000;

using qxtest::nc::Completions;
using qxtest::nc::IPAddr;
using qxtest::nc::kLoopback;
using qxtest::nc::RawConnect;

template <typename Pred> bool PumpUntil(Pred pred, int ms = kWaitMs) {
    return qxtest::nc::PumpUntil(pred, ms);
}

// The local port of an engine socket, asked through the proxy.
uInt16 ProxiedPort(uInt32 conn) {
    QXSockAddrIn sa{};
    int32 len = sizeof(sa);
    NCRec* r = NConnInfo(conn);
    if (!r || QXWS_getsockname(QXSocket(r->socket), reinterpret_cast<QXSockAddr*>(&sa), &len) != 0) return 0;
    return ntohs(sa.sin_port);
}

class NCProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        hostproxy::Options opts;
        opts.connectTimeoutMs = 300;
        opts.handler = std::make_shared<hostproxy::HostHandler>();
        ASSERT_EQ(mServer.Start(mWindow.Name(), opts), 0);
        RTProxyConfig cfg;
        cfg.window = mWindow.Base();
        cfg.connectTimeoutMs = 5000;
        cfg.heartbeatMs = 100;
        ASSERT_TRUE(RTProxyStart(&cfg));
        ASSERT_NO_FATAL_FAILURE(qxtest::nc::StartNCLayer(nullptr)); // the engine's proxied WinSock
    }
    void TearDown() override {
        NCExit();
        EndOccurrences();
        WEventQueueInit(0);
        ProxyShutdown();
        mServer.Stop();
        for (int fd : mRaw)
            close(fd);
    }

    uInt32 Listen(uInt16* port, int32 direct = 0) { return qxtest::nc::ListenLoopback(port, direct); }

    qxtest::TempTargetRoot mRoot;
    qxtest::TestWindow mWindow;
    hostproxy::Server mServer;
    std::vector<int> mRaw;
};

TEST_F(NCProxyTest, ListenConnectAcceptAndEchoThroughTheHost) {
    uInt16 port = 0;
    const uInt32 l = Listen(&port);
    Completions accepts, connects;
    uInt32 none = 0;
    ASSERT_EQ(NCWaitOnListen(l, -1, Completions::Callback, accepts.Data(), &none, nullptr), kNCErrPending);
    NCAddr remote = IPAddr(kLoopback, port);
    uInt32 client = 0;
    const MgErr cerr = NCConnect2(nullptr, &remote, Completions::Callback, connects.Data(), 5000, &client, 0);
    ASSERT_TRUE(cerr == 0 || cerr == kNCErrPending) << cerr;
    ASSERT_TRUE(PumpUntil([&] { return accepts.Count() == 1 && (cerr == 0 || connects.Count() == 1); }));
    EXPECT_EQ(accepts.At(0).evt.err, 0);
    if (cerr == kNCErrPending) {
        EXPECT_EQ(connects.At(0).evt.err, 0);
    }
    const uInt32 server = accepts.At(0).evt.u.accept.newConn;
    ASSERT_NE(server, 0u);
    EXPECT_EQ(accepts.At(0).evt.u.accept.peer.addr, kLoopback);
    // Echo: client -> server -> client, with reads that wait.
    uChar ping[] = {'p', 'i', 'n', 'g'}, got[4] = {}, back[4] = {};
    Completions reads;
    int32 len = 4;
    ASSERT_EQ(NCRead2(server, got, &len, 5000, Completions::Callback, reads.Data(), kNCReadStandard), kNCErrPending);
    len = 4;
    EXPECT_EQ(NCWrite2(client, ping, &len, 5000, Completions::Callback, reads.Data()), 0);
    ASSERT_TRUE(PumpUntil([&] { return reads.Count() == 1; }));
    EXPECT_EQ(reads.At(0).evt.err, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 4), "ping");
    len = 4;
    ASSERT_EQ(NCRead2(client, back, &len, 5000, Completions::Callback, reads.Data(), kNCReadImmediate), kNCErrPending);
    len = 4;
    EXPECT_EQ(NCWrite2(server, got, &len, 5000, Completions::Callback, reads.Data()), 0);
    ASSERT_TRUE(PumpUntil([&] { return reads.Count() == 2; }));
    EXPECT_EQ(reads.At(1).evt.err, 0);
    EXPECT_GE(reads.At(1).evt.u.io.done, 1);
    EXPECT_EQ(NCClose(client), 0);
    EXPECT_EQ(NCClose(server), 0);
    EXPECT_EQ(NCClose(l), 0);
    EXPECT_EQ(SelectListCount(), 0);
}

TEST_F(NCProxyTest, ARefusedConnectAnswersRefused) {
    // A port that nothing listens on: the listener is closed again at once.
    uInt16 port = 0;
    NCClose(Listen(&port));
    NCAddr remote = IPAddr(kLoopback, port);
    Completions c;
    uInt32 conn = 0;
    const MgErr err = NCConnect2(nullptr, &remote, Completions::Callback, c.Data(), 5000, &conn, 0);
    if (err == kNCErrPending) {
        ASSERT_TRUE(PumpUntil([&] { return c.Count() == 1; }));
        EXPECT_EQ(c.At(0).evt.what, kNCConnectDone);
        EXPECT_EQ(c.At(0).evt.err, kNCErrRefused);
        EXPECT_FALSE(NCIsConn(conn));
    } else {
        EXPECT_EQ(err, kNCErrRefused);
    }
    EXPECT_EQ(NCConnectionCount(), 0);
    EXPECT_EQ(SelectListCount(), 0);
}

TEST_F(NCProxyTest, PeerCloseAnswers66AndCloseCompletesPendingOperations) {
    uInt16 port = 0;
    const uInt32 l = Listen(&port);
    const int peer = RawConnect(port);
    mRaw.push_back(peer);
    Completions c;
    uInt32 conn = 0;
    MgErr err = NCWaitOnListen(l, 5000, Completions::Callback, c.Data(), &conn, nullptr);
    if (err == kNCErrPending) {
        ASSERT_TRUE(PumpUntil([&] { return c.Count() == 1; }));
        conn = c.At(0).evt.u.accept.newConn;
    }
    ASSERT_NE(conn, 0u);
    uChar buf[10];
    int32 len = 10;
    Completions reads;
    ASSERT_EQ(NCRead2(conn, buf, &len, -1, Completions::Callback, reads.Data(), kNCReadStandard), kNCErrPending);
    ASSERT_EQ(send(peer, "xy", 2, 0), 2);
    shutdown(peer, SHUT_WR);
    ASSERT_TRUE(PumpUntil([&] { return reads.Count() == 1; }));
    EXPECT_EQ(reads.At(0).evt.err, kNCErrClosed);
    EXPECT_EQ(reads.At(0).evt.u.io.done, 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 2), "xy");
    // A second connection: a read and a write pending when it closes.
    const int peer2 = RawConnect(port);
    mRaw.push_back(peer2);
    Completions c2;
    err = NCWaitOnListen(l, 5000, Completions::Callback, c2.Data(), &conn, nullptr);
    if (err == kNCErrPending) {
        ASSERT_TRUE(PumpUntil([&] { return c2.Count() == 1; }));
        conn = c2.At(0).evt.u.accept.newConn;
    }
    Completions pending;
    len = 10;
    ASSERT_EQ(NCRead2(conn, buf, &len, -1, Completions::Callback, pending.Data(), kNCReadStandard), kNCErrPending);
    std::vector<uChar> big(32 << 20, 'z');
    int32 wlen = int32(big.size());
    ASSERT_EQ(NCWrite2(conn, big.data(), &wlen, -1, Completions::Callback, pending.Data()), kNCErrPending);
    ASSERT_EQ(NCClose(conn), 0);
    ASSERT_EQ(pending.Count(), 2u);
    EXPECT_EQ(pending.At(0).evt.err, kNCErrClosed);
    EXPECT_EQ(pending.At(1).evt.err, kNCErrClosed);
    EXPECT_EQ(pending.At(0).evt.what + pending.At(1).evt.what, kNCReadDone + kNCWriteDone);
}

// Writes complete once queued and go out behind the caller through the
// proxy; closed right after the last one, the connection still delivers
// every byte in order before the peer sees the end of the stream.
TEST_F(NCProxyTest, PiecesWrittenThenClosedArriveWholeAndInOrder) {
    uInt16 port = 0;
    const uInt32 l = Listen(&port);
    const int peer = RawConnect(port);
    mRaw.push_back(peer);
    Completions c;
    uInt32 conn = 0;
    MgErr err = NCWaitOnListen(l, 5000, Completions::Callback, c.Data(), &conn, nullptr);
    if (err == kNCErrPending) {
        ASSERT_TRUE(PumpUntil([&] { return c.Count() == 1; }));
        conn = c.At(0).evt.u.accept.newConn;
    }
    ASSERT_NE(conn, 0u);
    std::vector<uChar> data(1 << 20);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uChar((i * 13 + i / 4096) & 0xFF);
    std::vector<uChar> got;
    bool ended = false;
    std::thread reader([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        char buf[65536];
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{peer, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = recv(peer, buf, sizeof buf, 0);
            if (n <= 0) {
                ended = n == 0;
                return;
            }
            got.insert(got.end(), buf, buf + n);
        }
    });
    Completions writes;
    for (size_t at = 0; at < data.size();) {
        int32 len = 4096;
        const size_t before = writes.Count();
        err = NCWrite2(conn, data.data() + at, &len, 5000, Completions::Callback, writes.Data());
        if (err == kNCErrPending) {
            ASSERT_TRUE(PumpUntil([&] { return writes.Count() > before; }));
            ASSERT_EQ(writes.At(before).evt.err, 0);
            len = writes.At(before).evt.u.io.done;
        } else {
            ASSERT_EQ(err, 0);
        }
        at += size_t(len);
    }
    EXPECT_EQ(NCClose(conn), 0);
    reader.join();
    EXPECT_TRUE(ended);
    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    EXPECT_EQ(NCClose(l), 0);
}

TEST_F(NCProxyTest, DatagramsAndMulticastRefused) {
    NCAddr local = IPAddr(kLoopback, 0);
    uInt32 a = 0, b = 0;
    ASSERT_EQ(NCConnect2(&local, nullptr, nullptr, 0, 0, &a, 0), 0);
    ASSERT_EQ(NCConnect2(&local, nullptr, nullptr, 0, 0, &b, 0), 0);
    const uInt16 portA = ProxiedPort(a), portB = ProxiedPort(b);
    ASSERT_NE(portA, 0);
    ASSERT_NE(portB, 0);
    uChar buf[64];
    int32 len = 64;
    Completions c;
    ASSERT_EQ(NCReadFrom(b, buf, &len, 5000, Completions::Callback, c.Data(), nullptr), kNCErrPending);
    NCAddr to = IPAddr(kLoopback, portB);
    uChar msg[] = "through the host";
    EXPECT_EQ(NCWriteTo(a, msg, 16, 0, 0, 0, &to), 0);
    ASSERT_TRUE(PumpUntil([&] { return c.Count() == 1; }));
    EXPECT_EQ(c.At(0).evt.what, kNCDatagramDone);
    EXPECT_EQ(c.At(0).evt.err, 0);
    EXPECT_EQ(c.At(0).evt.u.dgram.count, 16);
    const NCAddr from = c.At(0).evt.u.dgram.from;
    EXPECT_EQ(NCAddrGetPort(&from), portA);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 16), "through the host");
    NCAddr group = IPAddr(0xEF010203, portB);
    EXPECT_EQ(NCWriteTo(a, msg, 16, 0, 0, 0, &group), kNCErrMulticast);
}

TEST_F(NCProxyTest, DirectConnectionCallbacksRunOnTheSelectThread) {
    uInt16 port = 0;
    const uInt32 l = Listen(&port, 1);
    Completions c;
    uInt32 conn = 0;
    ASSERT_EQ(NCWaitOnListen(l, -1, Completions::Callback, c.Data(), &conn, nullptr), kNCErrPending);
    mRaw.push_back(RawConnect(port));
    ASSERT_TRUE(ThEventWaitTimeout(c.event, kWaitMs)); // no pumping: only the select thread delivers
    ASSERT_EQ(c.Count(), 1u);
    EXPECT_EQ(c.At(0).evt.err, 0);
    EXPECT_NE(c.At(0).thread, pl::GetCurrentThreadId());
}

TEST_F(NCProxyTest, NamesThroughTheHost) {
    uInt32 ip = 0;
    uChar bad[] = "\x09"
                  "300.1.1.1"; // not a literal: asked of gethostbyname, which fails
    EXPECT_EQ(NCHostToIP(bad, &ip), 54);
    uChar local[] = "\x09"
                    "localhost";
    EXPECT_EQ(NCHostToIP(local, &ip), 0);
    EXPECT_EQ(ip, kLoopback); // the proxied device's address
    uChar text[256];
    EXPECT_EQ(NCIPToStr2(kLoopback, text, 1), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text + 1), text[0]), "127.0.0.1");
}

} // namespace
