// The TCP and UDP covers of compiled code over the NC layer, end to end: the
// engine's WinSock entry points, the RT proxy channel and the host side
// (in-process) serving loopback sockets. Blocks stand in for a VI's data
// space; the element field is null, so completions only write the block,
// which the test reads once its status has left the marker it put there.

#include "qxsource/dio/tcpsupp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "hostproxy/handlers.h"
#include "hostproxy/hostproxy.h"
#include "mgsource/memory/memory.h"
#include "mgsource/network/connect.h"
#include "mgsource/network/wsocswch.h"
#include "mgsource/threads/occurmgr.h"
#include "qxapi/memory.h"
#include "qxapi/strings.h"
#include "rtproxy/rtproxysock.h"
#include "tests/mgsource/nc_test_util.h"
#include "tests/rtproxy/rtproxy_test_util.h"
#include "tests/support/target_root.h"

namespace {

constexpr int kWaitMs = 10000;
constexpr MgErr kMarker = -7; // a status no routine writes
constexpr int32 kLoopbackI32 = int32(qxtest::nc::kLoopback);

LStrHandle Str(const std::string& s) {
    LStrHandle h = nullptr;
    EXPECT_EQ(LStrFromPtr(&h, int32(s.size()), s.data()), kMgErrNone);
    return h;
}

std::string Text(LStrHandle h) {
    return h ? std::string(reinterpret_cast<const char*>((*h)->str), size_t((*h)->cnt)) : std::string("<null>");
}

void Free(LStrHandle* h) {
    if (*h) DSDisposeHandle(reinterpret_cast<UHandle>(*h));
    *h = nullptr;
}

MgErr Status(const MgErr& s) {
    return std::atomic_ref<const MgErr>(s).load();
}

// Waits until a block's status has been written (bounded).
bool Done(const MgErr& s) {
    return qxtest::nc::PumpUntil([&] { return Status(s) != kMarker; }, kWaitMs);
}

class TCPSuppTest : public ::testing::Test {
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
        ASSERT_NO_FATAL_FAILURE(qxtest::nc::StartNCLayer(nullptr));
    }
    void TearDown() override {
        NCExit();
        EndOccurrences();
        WEventQueueInit(0);
        ProxyShutdown();
        mServer.Stop();
    }

    // A listener on 127.0.0.1 and an ephemeral port, through the cover.
    int32 Listen(int16* port) {
        int16 want = 0;
        int32 ip = kLoopbackI32, listener = 0;
        EXPECT_EQ(TCPCreateListenCover(&want, &ip, &listener, port), kMgErrNone);
        return listener;
    }

    // A connected pair made by the covers: *client opened, *server accepted.
    void Pair(int32* client, int32* server, int32* listener = nullptr) {
        int16 port = 0;
        const int32 l = Listen(&port);
        ASSERT_NE(l, 0);
        ASSERT_NE(port, 0);
        int32 tmo = 5000;
        int32 accepted = 0;
        TCPWaitListenParams wait{nullptr, kMarker, 0, &accepted, nullptr, nullptr, uInt32(l), &tmo, 0};
        MgErr werr = TCPWaitListenCover(&wait);
        ASSERT_TRUE(werr == kMgErrNone || werr == kNCErrPending) << werr;
        TCPOpenParams open{nullptr, kMarker, 0};
        LStrHandle host = Str("127.0.0.1");
        MgErr oerr = TCPOpenConnCover(&open, 5000, nullptr, &port, client, &host);
        Free(&host);
        ASSERT_TRUE(oerr == kMgErrNone || oerr == kNCErrPending) << oerr;
        EXPECT_EQ(open.conn, uInt32(*client));
        if (oerr == kNCErrPending) {
            ASSERT_TRUE(Done(open.status));
        }
        EXPECT_EQ(Status(open.status), oerr == kNCErrPending ? kMgErrNone : kMarker);
        if (werr == kNCErrPending) {
            ASSERT_TRUE(Done(wait.status));
        }
        ASSERT_EQ(Status(wait.status), kMgErrNone);
        *server = accepted;
        ASSERT_NE(*server, 0);
        if (listener)
            *listener = l;
        else
            EXPECT_EQ(TCPCloseCover(uInt32(l)), kMgErrNone);
    }

    qxtest::TempTargetRoot mRoot;
    qxtest::TestWindow mWindow;
    hostproxy::Server mServer;
};

// Sizes the read refuses or that need no read: the string goes, nothing is
// read; a size whose length word would wrap is out of memory and leaves the
// string as it was.
TEST_F(TCPSuppTest, ReadSizesThatReadNothing) {
    struct Case {
        int32 size;
        MgErr result;
        const char* after;
    } cases[] = {
        {0, kMgErrNone, "<null>"},
        {-1, kMgErrArg, "<null>"},
        {INT32_MAX - 1, kMgErrMemFull, "old"},
        {INT32_MAX, kMgErrMemFull, "old"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        LStrHandle s = Str("old");
        TCPReadParams pb{nullptr, kMarker, 0, &s};
        EXPECT_EQ(TCPReadCover(12345, c.size, 1000, &pb, 0), c.result);
        EXPECT_EQ(Text(s), c.after);
        Free(&s);
    }
    // A datagram read of a wrapping size: 2, and the string is left empty.
    for (int32 size : {INT32_MAX - 3, INT32_MAX}) {
        LStrHandle s = Str("old");
        UDPReadParams pb{&s, nullptr, nullptr, kMarker, nullptr};
        EXPECT_EQ(UDPReadCover(&pb, 12345, size, 0), kMgErrMemFull);
        EXPECT_EQ(Text(s), "");
        Free(&s);
    }
}

TEST_F(TCPSuppTest, ListenerOnPortZeroAcceptsAndReportsThePeer) {
    int16 port = 0;
    const int32 l = Listen(&port);
    ASSERT_NE(port, 0);
    int32 accepted = -1;
    int16 peerPort = -1;
    LStrHandle peerText = nullptr;
    TCPWaitListenParams wait{nullptr, kMarker, 0, &accepted, &peerPort, &peerText, uInt32(l), nullptr, 0};
    // No connection yet and no time-out: the wait pends.
    ASSERT_EQ(TCPWaitListenCover(&wait), kNCErrPending);
    int32 client = 0;
    TCPOpenParams open{nullptr, kMarker, 0};
    LStrHandle host = Str("127.0.0.1");
    const MgErr oerr = TCPOpenConnCover(&open, 5000, nullptr, &port, &client, &host);
    Free(&host);
    ASSERT_TRUE(oerr == kMgErrNone || oerr == kNCErrPending) << oerr;
    ASSERT_TRUE(Done(wait.status));
    EXPECT_EQ(Status(wait.status), kMgErrNone);
    EXPECT_NE(accepted, 0);
    EXPECT_EQ(uInt32(accepted), wait.conn);
    EXPECT_NE(peerPort, 0);
    EXPECT_NE(peerPort, -1);
    EXPECT_EQ(Text(peerText), "127.0.0.1");
    if (oerr == kNCErrPending) {
        ASSERT_TRUE(Done(open.status));
    }
    Free(&peerText);
    EXPECT_EQ(TCPCloseCover(uInt32(client)), kMgErrNone);
    EXPECT_EQ(TCPCloseCover(uInt32(accepted)), kMgErrNone);
    EXPECT_EQ(TCPCloseCover(uInt32(l)), kMgErrNone);
    // An unknown host: no connection, the block cleared.
    TCPOpenParams bad{reinterpret_cast<QE*>(0x10), kMarker, 99};
    LStrHandle nowhere = Str("no.such.host.invalid");
    EXPECT_NE(TCPOpenConnCover(&bad, 1000, nullptr, &port, &client, &nowhere), kMgErrNone);
    EXPECT_EQ(bad.conn, 0u);
    EXPECT_EQ(bad.qe, nullptr);
    Free(&nowhere);
}

// A wait without a time-out lasts until its listener closes: it then fails
// with port 0 and no address text.
TEST_F(TCPSuppTest, WaitWithoutTimeOutEndsWhenTheListenerCloses) {
    int16 port = 0;
    const int32 l = Listen(&port);
    int16 peerPort = 77;
    LStrHandle peerText = Str("stale");
    TCPWaitListenParams wait{nullptr, kMarker, 0, nullptr, &peerPort, &peerText, uInt32(l), nullptr, 0};
    ASSERT_EQ(TCPWaitListenCover(&wait), kNCErrPending);
    EXPECT_EQ(TCPCloseCover(uInt32(l)), kMgErrNone);
    ASSERT_TRUE(Done(wait.status));
    EXPECT_NE(Status(wait.status), kMgErrNone);
    EXPECT_EQ(peerPort, 0);
    EXPECT_EQ(peerText, nullptr);
}

TEST_F(TCPSuppTest, WritesPlainAndCountPrefixedAndReadsThem) {
    int32 client = 0, server = 0;
    ASSERT_NO_FATAL_FAILURE(Pair(&client, &server));
    struct Case {
        const char* data; // null: no string
        int32 mode;
        std::vector<uChar> wire;
    } cases[] = {
        {"abc", 1, {3, 0, 0, 0, 'a', 'b', 'c'}},
        {nullptr, 1, {0, 0, 0, 0}},
        {"abc", 0, {'a', 'b', 'c'}},
        {"xy", 5, {'x', 'y'}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        LStrHandle s = c.data ? Str(c.data) : nullptr;
        int32 count = -1;
        TCPWriteParams w{nullptr, kMarker, 0, &count};
        const MgErr werr = TCPWriteCover(uInt32(client), s, 5000, &w, c.mode);
        if (werr == kNCErrPending) {
            ASSERT_TRUE(Done(w.status));
        }
        EXPECT_EQ(werr == kNCErrPending ? Status(w.status) : werr, kMgErrNone);
        EXPECT_EQ(count, int32(c.wire.size()));
        EXPECT_EQ(w.conn, uInt32(client));
        Free(&s);
        LStrHandle in = nullptr; // created by the read
        TCPReadParams r{nullptr, kMarker, 0, &in};
        const MgErr rerr = TCPReadCover(uInt32(server), int32(c.wire.size()), 5000, &r, 0);
        if (rerr == kNCErrPending) {
            ASSERT_TRUE(Done(r.status));
        }
        EXPECT_EQ(rerr == kNCErrPending ? Status(r.status) : rerr, kMgErrNone);
        EXPECT_EQ(Text(in), std::string(c.wire.begin(), c.wire.end()));
        Free(&in);
    }
    EXPECT_EQ(TCPCloseCover(uInt32(client)), kMgErrNone);
    EXPECT_EQ(TCPCloseCover(uInt32(server)), kMgErrNone);
}

// A read that times out after part of its data keeps that part, cut to it.
TEST_F(TCPSuppTest, ReadTimingOutKeepsThePartialData) {
    int32 client = 0, server = 0;
    ASSERT_NO_FATAL_FAILURE(Pair(&client, &server));
    LStrHandle s = Str("xy");
    int32 count = 0;
    TCPWriteParams w{nullptr, kMarker, 0, &count};
    ASSERT_EQ(TCPWriteCover(uInt32(client), s, 5000, &w, 0), kMgErrNone);
    Free(&s);
    for (int32 mode : {0, 2}) {
        SCOPED_TRACE(mode);
        LStrHandle in = Str("previous contents");
        TCPReadParams r{nullptr, kMarker, 0, &in};
        MgErr err = TCPReadCover(uInt32(server), 5, 200, &r, mode);
        if (err == kNCErrPending) {
            ASSERT_TRUE(Done(r.status));
            err = Status(r.status);
        }
        EXPECT_EQ(err, kNCErrTimeout);
        EXPECT_EQ(Text(in), mode == 0 ? "xy" : "");
        Free(&in);
    }
    EXPECT_EQ(TCPCloseCover(uInt32(client)), kMgErrNone);
    EXPECT_EQ(TCPCloseCover(uInt32(server)), kMgErrNone);
}

TEST_F(TCPSuppTest, DatagramsThroughTheCovers) {
    NCAddr local = qxtest::nc::IPAddr(qxtest::nc::kLoopback, 0);
    int32 a = 0, b = 0;
    ASSERT_EQ(UDPOpenCover(&local, &a), kMgErrNone);
    ASSERT_EQ(UDPOpenCover(&local, &b), kMgErrNone);
    // Nothing there and no waiting: a failed read with zero outputs and an
    // empty (not null) string.
    LStrHandle in = Str("old");
    int32 from = 5;
    int16 fromPort = 5;
    UDPReadParams r{&in, &from, &fromPort, kMarker, nullptr};
    EXPECT_EQ(UDPReadCover(&r, uInt32(b), 64, 0), kNCErrTimeout);
    EXPECT_EQ(r.status, kNCErrTimeout);
    EXPECT_EQ(from, 0);
    EXPECT_EQ(fromPort, 0);
    EXPECT_EQ(Text(in), "");
    // A negative size is refused, the string again left empty.
    LStrHandle again = Str("x");
    r.data = &again;
    EXPECT_EQ(UDPReadCover(&r, uInt32(b), -1, 0), kMgErrArg);
    EXPECT_EQ(Text(again), "");
    Free(&again);
    // A read that waits, then a datagram.
    r = UDPReadParams{&in, &from, &fromPort, kMarker, nullptr};
    ASSERT_EQ(UDPReadCover(&r, uInt32(b), 64, 5000), kNCErrPending);
    EXPECT_EQ(Status(r.status), kNCErrPending);
    NCRec* rec = NConnInfo(uInt32(b));
    ASSERT_NE(rec, nullptr);
    QXSockAddrIn sa{};
    int32 len = sizeof(sa);
    ASSERT_EQ(QXWS_getsockname(QXSocket(rec->socket), reinterpret_cast<QXSockAddr*>(&sa), &len), 0);
    NCAddr to = qxtest::nc::IPAddr(qxtest::nc::kLoopback, ntohs(sa.sin_port));
    LStrHandle msg = Str("datagram");
    EXPECT_EQ(UDPWriteCover(&to, uInt32(a), msg), kMgErrNone);
    Free(&msg);
    ASSERT_TRUE(qxtest::nc::PumpUntil([&] { return Status(r.status) != kNCErrPending; }, kWaitMs));
    EXPECT_EQ(Status(r.status), kMgErrNone);
    EXPECT_EQ(from, kLoopbackI32);
    EXPECT_NE(fromPort, 0);
    EXPECT_EQ(Text(in), "datagram");
    Free(&in);
    EXPECT_EQ(UDPOpenMulticastCover(&local, 0, 0, &a), kMgErrNotSupported);
    EXPECT_EQ(TCPCloseCover(uInt32(a)), kMgErrNone);
    EXPECT_EQ(TCPCloseCover(uInt32(b)), kMgErrNone);
}

// A completion record of another kind is refused with 42 and leaves the
// block alone.
TEST(TCPSuppCallbacks, WrongEventsLeaveTheBlockAlone) {
    TCPReadParams read{nullptr, kMarker, 0, nullptr};
    TCPWriteParams write{nullptr, kMarker, 0, nullptr};
    TCPOpenParams open{nullptr, kMarker, 0};
    TCPWaitListenParams wait{nullptr, kMarker, 0, nullptr, nullptr, nullptr, 0, nullptr, 0};
    UDPReadParams udp{nullptr, nullptr, nullptr, kMarker, nullptr};
    struct Case {
        MgErr (*routine)(NCEvt*, uInt32);
        void* block;
        const MgErr* status;
        int32 right;
    } cases[] = {
        {&TCPReadCallback, &read, &read.status, kNCReadDone},
        {&TCPWriteCallback, &write, &write.status, kNCWriteDone},
        {&TCPOpenCallback, &open, &open.status, kNCConnectDone},
        {&TCPWaitListenCallback, &wait, &wait.status, kNCAcceptDone},
        {&UDPReadCallback, &udp, &udp.status, kNCDatagramDone},
    };
    for (const Case& c : cases) {
        for (int32 what = kNCConnectDone; what <= kNCDatagramDone; ++what) {
            if (what == c.right) continue;
            NCEvt evt{};
            evt.what = what;
            evt.userData = int32(reinterpret_cast<uintptr_t>(c.block));
            EXPECT_EQ(c.routine(&evt, 1), kMgErrGeneric);
            EXPECT_EQ(*c.status, kMarker);
        }
    }
}

} // namespace
