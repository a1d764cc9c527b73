// NC layer over the proxied WinSock whose host side holds an answer: a
// close, an open, an accept, a call made at once, a connect's finish and
// a pending read's or write's step waiting for the host side hold up no
// other connection, and a connection's reads and writes stay in order.

#include "mgsource/network/connect.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mgsource/network/connectint.h"
#include "tests/mgsource/nc_layer_fixture.h"
#include "tests/rtproxy/held_reply_host.h"
#include "tests/support/wait_until.h"

namespace {

using namespace qxtest::nclayer;

// Another connection's work while an answer is held: "hi" written on b
// (its completion, if any, to writes) and a new datagram connection.
MgErr WriteHi(uInt32 b, Completions& writes) {
    uChar hi[] = {'h', 'i'};
    int32 len = 2;
    return NCWrite2(b, hi, &len, kWaitMs, Completions::Callback, writes.Data());
}

MgErr OpenDatagram(uInt32* conn) {
    NCAddr local = IPAddr(kLoopback, 0);
    return NCConnect2(&local, nullptr, nullptr, 0, 0, conn, 0);
}

// The "hi" written on a connection reached its peer.
void ExpectHiAt(int peer) {
    EXPECT_TRUE(WaitReadable(peer, 2));
    char got[2] = {};
    EXPECT_EQ(recv(peer, got, 2, MSG_DONTWAIT), 2);
    EXPECT_EQ(std::string(got, 2), "hi");
}

// Cases over the proxied WinSock whose host side holds its answer to a
// request the test names.
class NCHeldReplyTest : public ::testing::Test, protected NCLayer {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartLayer(Provider::kProxy, host)); }
    void TearDown() override {
        host->LetGo();
        StopLayer();
    }
    std::shared_ptr<qxtest::HeldReplyHost> host = std::make_shared<qxtest::HeldReplyHost>();

    // The watcher of a call that the poll handler makes on the test's own
    // thread: once the host side holds the call's answer (within heldMs),
    // work runs on a thread of its own (*others), and the answer goes when
    // done() holds or after 5 s (*inTime says which).
    std::thread WatchHeld(std::thread* others, std::function<void()> work, std::function<bool()> done,
                          std::atomic<bool>* inTime, int heldMs = kWaitMs) {
        return std::thread([this, others, work = std::move(work), done = std::move(done), inTime, heldMs] {
            if (!host->WaitHeld(heldMs)) return;
            *others = std::thread(work);
            *inTime = qxtest::WaitUntil(done, 5000);
            host->LetGo();
        });
    }
};

// A close whose closesocket the host side is slow to answer holds up no
// other thread: while it waits, the closed listener or datagram connection
// answers as closed at once, a write on another connection reaches its peer
// and a new connection is opened. The close returns once its answer has
// come. (A stream connection's socket is closed by the send thread.)
TEST_F(NCHeldReplyTest, ACloseWaitingForTheHostSideHoldsUpNoOtherConnection) {
    int peer = -1;
    const uInt32 b = AcceptFromRaw(&peer);
    ASSERT_NE(b, 0u);
    uInt16 port = 0;
    const uInt32 l = Listen(&port);
    for (const bool datagram : {false, true}) {
        SCOPED_TRACE(datagram ? "datagram connection" : "listener");
        uInt32 a = 0;
        NCAddr local = IPAddr(kLoopback, 0);
        if (datagram) {
            ASSERT_EQ(NCConnect2(&local, nullptr, nullptr, 0, 0, &a, 0), 0);
        } else {
            ASSERT_EQ(NCCreateListener2(&local, &a, 0, nullptr), 0);
        }
        // Its own closesocket, not one the send thread makes for a stream
        // closed before.
        const int32 number = SocketOf(a);
        ASSERT_NE(number, -1);
        host->Arm(kRTProxyReqCloseSocket, [number](const hostproxy::Request& q) { return q.Int(0) == number; });
        std::atomic<bool> closed{false};
        std::atomic<MgErr> closeErr{kMgErrArg};
        std::atomic<bool> othersDone{false};
        Bool32 isConn = 1;
        MgErr writeErr = kMgErrArg, connectErr = kMgErrArg;
        uInt32 opened = 0;
        Completions writes, connects;
        std::thread closer, other;
        // However the case ends, the answer goes and both threads are
        // waited for.
        qxtest::LetGoAndJoin finish{*host, {&closer, &other}};
        closer = std::thread([&] {
            closeErr = NCClose(a);
            closed = true;
        });
        ASSERT_TRUE(host->WaitHeld()) << "the close's closesocket never reached the host side";

        other = std::thread([&] {
            isConn = NCIsConn(a);
            writeErr = WriteHi(b, writes);
            NCAddr remote = IPAddr(kLoopback, port);
            connectErr = NCConnect2(nullptr, &remote, Completions::Callback, connects.Data(), kWaitMs, &opened, 0);
            othersDone = true;
        });
        EXPECT_TRUE(qxtest::WaitUntil([&] { return othersDone.load(); }, 5000))
            << "another connection's write and a new connection waited for the close";
        EXPECT_FALSE(closed.load()) << "the close came back before the host side answered it";
        host->LetGo();
        other.join();
        closer.join();
        EXPECT_EQ(closeErr.load(), 0);
        EXPECT_EQ(isConn, 0) << "the closed record still answered as a connection";
        EXPECT_EQ(writeErr, 0);
        ExpectHiAt(peer);
        ASSERT_TRUE(connectErr == 0 || connectErr == kNCErrPending) << connectErr;
        if (connectErr == kNCErrPending) {
            ASSERT_TRUE(PumpUntil([&] { return connects.Count() == 1; }));
            EXPECT_EQ(connects.At(0).evt.err, 0);
        }
        EXPECT_NE(opened, 0u);
        if (opened) {
            EXPECT_EQ(NCClose(opened), 0);
        }
    }
    EXPECT_EQ(NCClose(b), 0);
    EXPECT_EQ(NCClose(l), 0);
}

// An open whose socket call the host side is slow to answer (the socket
// itself, a listener's bind, port look-up or listen, a connection's connect,
// a datagram connection's bind) holds up no other thread: while it waits, a
// write on another connection reaches its peer and another connection is
// opened. The open then completes as before, with a working refnum.
TEST_F(NCHeldReplyTest, AnOpenWaitingForTheHostSideHoldsUpNoOtherConnection) {
    enum class Open { kListener, kStream, kDatagram };
    struct Case {
        const char* name;
        Open open;
        uint32_t held;
    };
    const Case cases[] = {
        {"a listener's socket", Open::kListener, kRTProxyReqSocket},
        {"a listener's bind", Open::kListener, kRTProxyReqBind},
        {"a listener's port", Open::kListener, kRTProxyReqGetSockName},
        {"a listener's listen", Open::kListener, kRTProxyReqListen},
        {"a connection's socket", Open::kStream, kRTProxyReqSocket},
        {"a connection's connect", Open::kStream, kRTProxyReqConnect},
        {"a datagram connection's bind", Open::kDatagram, kRTProxyReqBind},
    };
    int peer = -1;
    const uInt32 b = AcceptFromRaw(&peer);
    ASSERT_NE(b, 0u);
    uInt16 port = 0;
    const uInt32 l = Listen(&port);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host->Arm(c.held);
        std::atomic<bool> opened{false};
        std::atomic<MgErr> openErr{kMgErrArg};
        std::atomic<uInt32> conn{0};
        std::atomic<uInt16> listenerPort{0};
        std::atomic<bool> othersDone{false};
        MgErr writeErr = kMgErrArg, otherErr = kMgErrArg;
        uInt32 other = 0;
        Completions connects, writes;
        std::thread opener, others;
        qxtest::LetGoAndJoin finish{*host, {&opener, &others}};
        opener = std::thread([&] {
            uInt32 a = 0;
            MgErr err = kMgErrArg;
            NCAddr local = IPAddr(kLoopback, 0);
            if (c.open == Open::kListener) {
                uInt16 p = 0;
                err = NCCreateListener2(&local, &a, 0, &p);
                listenerPort = p;
            } else if (c.open == Open::kStream) {
                NCAddr remote = IPAddr(kLoopback, port);
                err = NCConnect2(nullptr, &remote, Completions::Callback, connects.Data(), kWaitMs, &a, 0);
            } else {
                err = NCConnect2(&local, nullptr, nullptr, 0, 0, &a, 0);
            }
            conn = a;
            openErr = err;
            opened = true;
        });
        ASSERT_TRUE(host->WaitHeld()) << "the open's call never reached the host side";
        others = std::thread([&] {
            writeErr = WriteHi(b, writes);
            otherErr = OpenDatagram(&other);
            othersDone = true;
        });
        EXPECT_TRUE(qxtest::WaitUntil([&] { return othersDone.load(); }, 5000))
            << "another connection's write and a new connection waited for the open";
        EXPECT_FALSE(opened.load()) << "the open came back before the host side answered it";
        host->LetGo();
        others.join();
        opener.join();
        EXPECT_EQ(writeErr, 0);
        ExpectHiAt(peer);
        EXPECT_EQ(otherErr, 0);
        if (other) {
            EXPECT_EQ(NCClose(other), 0);
        }
        const uInt32 a = conn.load();
        if (c.open == Open::kStream) {
            ASSERT_TRUE(openErr.load() == 0 || openErr.load() == kNCErrPending) << openErr.load();
            if (openErr.load() == kNCErrPending) {
                ASSERT_TRUE(PumpUntil([&] { return connects.Count() == 1; }));
                EXPECT_EQ(connects.At(0).evt.err, 0);
            }
        } else {
            EXPECT_EQ(openErr.load(), 0);
        }
        ASSERT_NE(a, 0u);
        EXPECT_NE(SocketOf(a), -1);
        if (c.open == Open::kListener) {
            // The listener takes a client: it listens, and is watched.
            EXPECT_NE(listenerPort.load(), 0);
            uInt32 client = 0;
            Completions clientConnects;
            NCAddr remote = IPAddr(kLoopback, listenerPort.load());
            const MgErr ce =
                NCConnect2(nullptr, &remote, Completions::Callback, clientConnects.Data(), kWaitMs, &client, 0);
            EXPECT_TRUE(ce == 0 || ce == kNCErrPending) << ce;
            uInt32 accepted = 0;
            EXPECT_EQ(AcceptWaited(a, &accepted, nullptr, kWaitMs), 0);
            EXPECT_NE(accepted, 0u);
            if (accepted) {
                EXPECT_EQ(NCClose(accepted), 0);
            }
            if (ce == kNCErrPending) PumpUntil([&] { return clientConnects.Count() == 1; });
            if (client) {
                EXPECT_EQ(NCClose(client), 0);
            }
        }
        EXPECT_EQ(NCClose(a), 0);
    }
    EXPECT_EQ(NCClose(b), 0);
    EXPECT_EQ(NCClose(l), 0);
}

// The accept of a listener's client, which the poll handler makes at once
// when nothing else is on its way, waits for the host side with the lock let
// go: another thread's write and open go on meanwhile, and the waiting
// accept then takes the client. A listener closed while its accept waits
// leaves no client open: the accepted connection is closed once the answer
// has come.
TEST_F(NCHeldReplyTest, AnAcceptWaitingForTheHostSideHoldsUpNoOtherConnection) {
    int peer = -1;
    const uInt32 b = AcceptFromRaw(&peer);
    ASSERT_NE(b, 0u);
    for (const bool closeListener : {false, true}) {
        SCOPED_TRACE(closeListener ? "the listener closed meanwhile" : "the listener kept");
        uInt16 port = 0;
        const uInt32 l = Listen(&port);
        ASSERT_NE(l, 0u);
        Completions accepts, writes;
        uInt32 conn = 0;
        NCAddr from{};
        ASSERT_EQ(NCWaitOnListen(l, kWaitMs, Completions::Callback, accepts.Data(), &conn, &from), kNCErrPending);
        host->Arm(kRTProxyReqAccept);
        std::atomic<bool> othersDone{false}, inTime{false};
        std::atomic<MgErr> writeErr{kMgErrArg}, otherErr{kMgErrArg}, closeErr{kMgErrArg};
        std::atomic<uInt32> other{0};
        std::thread watcher, others;
        qxtest::LetGoAndJoin finish{*host, {&watcher, &others}};
        // The poll handler runs on this thread and waits in the accept: a
        // thread of the test lets the answer go once the others are done
        // (or have waited too long).
        watcher = WatchHeld(
            &others,
            [&] {
                writeErr = WriteHi(b, writes);
                uInt32 o = 0;
                otherErr = OpenDatagram(&o);
                other = o;
                if (closeListener) closeErr = NCClose(l);
                othersDone = true;
            },
            [&] { return othersDone.load(); }, &inTime);
        const int client = RawConnect(port);
        mRaw.push_back(client);
        if (closeListener) {
            PumpUntil([&] { return othersDone.load(); }, 15000);
        } else {
            EXPECT_TRUE(PumpUntil([&] { return accepts.Count() == 1; }, 15000));
        }
        watcher.join();
        if (others.joinable()) others.join();
        EXPECT_TRUE(host->WaitHeld(0) || othersDone.load()) << "the accept never reached the host side";
        EXPECT_TRUE(inTime.load()) << "another connection's write and a new connection waited for the accept";
        EXPECT_EQ(writeErr.load(), 0);
        ExpectHiAt(peer);
        EXPECT_EQ(otherErr.load(), 0);
        if (other.load()) {
            EXPECT_EQ(NCClose(other.load()), 0);
        }
        if (closeListener) {
            EXPECT_EQ(closeErr.load(), 0);
            ASSERT_TRUE(PumpUntil([&] { return accepts.Count() == 1; }));
            EXPECT_EQ(accepts.At(0).evt.err, kNCErrClosed);
            // The connection the held accept took is closed, not left open.
            EXPECT_TRUE(qxtest::WaitUntil([&] { return PeerClosed(client); }, kWaitMs))
                << "the client of a closed listener stays connected";
        } else if (accepts.Count() == 1) {
            EXPECT_EQ(accepts.At(0).evt.err, 0);
            const uInt32 c = accepts.At(0).evt.u.accept.newConn;
            EXPECT_NE(c, 0u);
            if (c) {
                EXPECT_EQ(NCClose(c), 0);
            }
            EXPECT_EQ(NCClose(l), 0);
        }
    }
    EXPECT_EQ(NCClose(b), 0);
}

// A read, write, datagram send or receive, shutdown or socket option made at
// once, whose call the host side is slow to answer, holds up no other
// connection: another thread's write reaches its peer and a new connection
// opens meanwhile; the held call then completes with its own result.
TEST_F(NCHeldReplyTest, ACallMadeAtOnceWaitingForTheHostSideHoldsUpNoOtherConnection) {
    enum class Kind { kRead, kWrite, kDatagramSend, kDatagramReceive, kShutdown, kNoDelay };
    struct Case {
        const char* name;
        Kind kind;
        uint32_t held;
    };
    const Case cases[] = {
        {"a stream read", Kind::kRead, kRTProxyReqRecv},
        {"a stream write", Kind::kWrite, kRTProxyReqSend},
        {"a datagram send", Kind::kDatagramSend, kRTProxyReqSendTo},
        {"a datagram receive", Kind::kDatagramReceive, kRTProxyReqRecvFrom},
        {"a shutdown", Kind::kShutdown, kRTProxyReqShutdown},
        {"the nodelay option", Kind::kNoDelay, kRTProxyReqSetSockOpt},
    };
    int peerB = -1;
    const uInt32 b = AcceptFromRaw(&peerB);
    ASSERT_NE(b, 0u);
    struct QueueLimit {
        ~QueueLimit() { ::nc::SetSendQueueLimit(::nc::kNCSendQueueDefault); }
    } restoreLimit;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool datagram = c.kind == Kind::kDatagramSend || c.kind == Kind::kDatagramReceive;
        // The shutdown is the caller's only when the send thread does not
        // queue the connection's writes.
        ::nc::SetSendQueueLimit(c.kind == Kind::kShutdown ? 0 : ::nc::kNCSendQueueDefault);
        int peer = -1;
        uInt32 a = 0;
        int udp = -1;
        if (datagram) {
            NCAddr local = IPAddr(kLoopback, 0);
            ASSERT_EQ(NCConnect2(&local, nullptr, nullptr, 0, 0, &a, 0), 0);
            udp = socket(AF_INET, SOCK_DGRAM, 0);
            ASSERT_GE(udp, 0);
            mRaw.push_back(udp);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_addr.s_addr = htonl(kLoopback);
            ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
        } else {
            a = AcceptFromRaw(&peer);
        }
        ASSERT_NE(a, 0u);
        // What the held call finds waiting.
        if (c.kind == Kind::kRead) {
            ASSERT_EQ(send(peer, "hi", 2, 0), 2);
            ASSERT_TRUE(PumpUntil([&] { return QXNCInputWaiting(a); }));
        } else if (c.kind == Kind::kDatagramReceive) {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(kLoopback);
            to.sin_port = htons(PortOf(a));
            ASSERT_EQ(sendto(udp, "hi", 2, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 2);
            const NCRec* rec = NConnInfo(a);
            ASSERT_NE(rec, nullptr);
            ASSERT_TRUE(PumpUntil([&] {
                QXFdSet set{};
                set.fd_count = 1;
                set.fd_array[0] = QXSocket(rec->socket);
                const QXTimeVal now{0, 0};
                return rec->funcs.select(1, &set, nullptr, nullptr, &now) == 1;
            }));
        }
        const int32 number = SocketOf(a);
        ASSERT_NE(number, -1);
        host->Arm(c.held, [number](const hostproxy::Request& q) { return q.Int(0) == number; });
        std::atomic<bool> callDone{false}, othersDone{false};
        std::atomic<MgErr> callErr{kMgErrArg};
        std::atomic<int32> callLen{-1};
        uChar got[8] = {};
        MgErr writeErr = kMgErrArg, openErr = kMgErrArg;
        Completions calls, writes;
        std::thread caller, others;
        qxtest::LetGoAndJoin finish{*host, {&caller, &others}};
        caller = std::thread([&] {
            MgErr err = kMgErrArg;
            int32 len = 2;
            uChar hi[] = {'h', 'i'};
            switch (c.kind) {
            case Kind::kRead:
                err = NCRead2(a, got, &len, kWaitMs, Completions::Callback, calls.Data(), kNCReadStandard);
                break;
            case Kind::kWrite:
                err = NCWrite2(a, hi, &len, kWaitMs, Completions::Callback, calls.Data());
                break;
            case Kind::kDatagramSend: {
                NCAddr to = IPAddr(kLoopback, LocalPortOf(udp));
                err = NCWriteTo(a, hi, 2, 0, 0, 0, &to);
                break;
            }
            case Kind::kDatagramReceive: {
                NCAddr from{};
                err = NCReadFrom(a, got, &len, kWaitMs, Completions::Callback, calls.Data(), &from);
                break;
            }
            case Kind::kShutdown:
                err = NCShutdownSend(a);
                break;
            case Kind::kNoDelay: {
                int32 on = 1;
                err = NCSetOption(a, 0, &on);
                break;
            }
            }
            callLen = len;
            callErr = err;
            callDone = true;
        });
        ASSERT_TRUE(host->WaitHeld()) << "the call never reached the host side";
        others = std::thread([&] {
            writeErr = WriteHi(b, writes);
            uInt32 o = 0;
            openErr = OpenDatagram(&o);
            if (o) NCClose(o);
            othersDone = true;
        });
        EXPECT_TRUE(qxtest::WaitUntil([&] { return othersDone.load(); }, 5000))
            << "another connection's write and a new connection waited for the held call";
        EXPECT_FALSE(callDone.load()) << "the call came back before the host side answered it";
        host->LetGo();
        others.join();
        caller.join();
        EXPECT_EQ(writeErr, 0);
        EXPECT_EQ(openErr, 0);
        ExpectHiAt(peerB);
        EXPECT_EQ(callErr.load(), 0);
        switch (c.kind) {
        case Kind::kRead:
        case Kind::kDatagramReceive:
            EXPECT_EQ(callLen.load(), 2);
            EXPECT_EQ(Text(got, 2), "hi");
            break;
        case Kind::kWrite: {
            EXPECT_EQ(callLen.load(), 2);
            char in[2] = {};
            EXPECT_TRUE(WaitReadable(peer, 2));
            EXPECT_EQ(recv(peer, in, 2, MSG_DONTWAIT), 2);
            EXPECT_EQ(std::string(in, 2), "hi");
            break;
        }
        case Kind::kDatagramSend: {
            char in[4] = {};
            EXPECT_TRUE(WaitReadable(udp, 2));
            EXPECT_EQ(recv(udp, in, sizeof(in), MSG_DONTWAIT), 2);
            break;
        }
        case Kind::kShutdown:
            EXPECT_TRUE(qxtest::WaitUntil([&] { return PeerClosed(peer); }, kWaitMs)) << "the peer saw no end";
            break;
        case Kind::kNoDelay:
            break;
        }
        EXPECT_EQ(calls.Count(), 0) << "a call answered at once also completed";
        EXPECT_EQ(NCClose(a), 0);
    }
    EXPECT_EQ(NCClose(b), 0);
}

// A connect's finish asks the socket for its peer (which proves the
// connection) with the lock let go: while the host side holds that answer,
// another thread's write and open go on; the connect then completes.
TEST_F(NCHeldReplyTest, AConnectsFinishWaitingForTheHostSideHoldsUpNoOtherConnection) {
    int peer = -1;
    const uInt32 b = AcceptFromRaw(&peer);
    ASSERT_NE(b, 0u);
    uInt16 port = 0;
    const uInt32 l = Listen(&port);
    ASSERT_NE(l, 0u);
    host->Arm(kRTProxyReqGetPeerName);
    Completions connects, writes;
    std::atomic<bool> othersDone{false}, inTime{false};
    std::atomic<MgErr> writeErr{kMgErrArg}, otherErr{kMgErrArg};
    std::thread watcher, others;
    qxtest::LetGoAndJoin finish{*host, {&watcher, &others}};
    // The poll handler finishes the connect on this thread and waits there:
    // a thread of the test lets the answer go once the others are done (or
    // have waited too long).
    watcher = WatchHeld(
        &others,
        [&] {
            writeErr = WriteHi(b, writes);
            uInt32 o = 0;
            otherErr = OpenDatagram(&o);
            if (o) NCClose(o);
            othersDone = true;
        },
        [&] { return othersDone.load(); }, &inTime);
    NCAddr remote = IPAddr(kLoopback, port);
    uInt32 a = 0;
    const MgErr err = NCConnect2(nullptr, &remote, Completions::Callback, connects.Data(), kWaitMs, &a, 0);
    ASSERT_TRUE(err == kNCErrPending || err == 0) << err;
    if (err == kNCErrPending) {
        EXPECT_TRUE(PumpUntil([&] { return connects.Count() == 1; }, 15000));
    }
    watcher.join();
    if (others.joinable()) others.join();
    EXPECT_TRUE(othersDone.load()) << "the connect's finish never asked the host side";
    EXPECT_TRUE(inTime.load()) << "another connection's write and a new connection waited for the connect's finish";
    EXPECT_EQ(writeErr.load(), 0);
    EXPECT_EQ(otherErr.load(), 0);
    EXPECT_TRUE(WaitReadable(peer, 2));
    if (connects.Count() == 1) {
        EXPECT_EQ(connects.At(0).evt.err, 0);
    }
    if (a) {
        EXPECT_EQ(NCClose(a), 0);
    }
    EXPECT_EQ(NCClose(l), 0);
    EXPECT_EQ(NCClose(b), 0);
}

// While one thread's read or write of a connection waits for the host side,
// another thread's of the same direction waits behind it: two writes reach
// the peer in the order called, two reads take the bytes in order. A close
// meanwhile returns at once; the held call then reports its own result, and
// only to its caller (no completion), and the peer sees the connection end.
TEST_F(NCHeldReplyTest, ReadsAndWritesOfAConnectionStayInOrderAndACloseMeanwhileEndsIt) {
    // Waits for a call's result: at once, or through its completion.
    const auto result = [&](MgErr err, int32 len, Completions& c, int32* done) {
        if (err == kNCErrPending) {
            EXPECT_TRUE(PumpUntil([&] { return c.Count() == 1; }));
            if (c.Count() != 1) return err;
            *done = c.At(0).evt.u.io.done;
            return MgErr(c.At(0).evt.err);
        }
        *done = len;
        return err;
    };
    {
        SCOPED_TRACE("two writes");
        int peer = -1;
        const uInt32 a = AcceptFromRaw(&peer);
        ASSERT_NE(a, 0u);
        const int32 number = SocketOf(a);
        host->Arm(kRTProxyReqSend, [number](const hostproxy::Request& q) { return q.Int(0) == number; });
        std::atomic<MgErr> e1{kMgErrArg}, e2{kMgErrArg};
        std::atomic<bool> second{false};
        Completions c1, c2;
        std::thread t1, t2;
        qxtest::LetGoAndJoin finish{*host, {&t1, &t2}};
        t1 = std::thread([&] {
            uChar text[] = {'f', 'i', 'r', 's', 't'};
            int32 len = 5;
            e1 = NCWrite2(a, text, &len, kWaitMs, Completions::Callback, c1.Data());
        });
        ASSERT_TRUE(host->WaitHeld());
        t2 = std::thread([&] {
            uChar text[] = {'s', 'e', 'c', 'o', 'n', 'd'};
            int32 len = 6;
            e2 = NCWrite2(a, text, &len, kWaitMs, Completions::Callback, c2.Data());
            second = true;
        });
        EXPECT_FALSE(qxtest::WaitUntil([&] { return second.load(); }, 300)) << "the second write passed the first";
        host->LetGo();
        t1.join();
        t2.join();
        EXPECT_EQ(e1.load(), 0);
        EXPECT_EQ(e2.load(), 0);
        EXPECT_TRUE(WaitReadable(peer, 11));
        char in[16] = {};
        EXPECT_EQ(recv(peer, in, sizeof(in), MSG_DONTWAIT), 11);
        EXPECT_EQ(std::string(in, 11), "firstsecond");
        EXPECT_EQ(NCClose(a), 0);
    }
    {
        SCOPED_TRACE("two reads");
        int peer = -1;
        const uInt32 a = AcceptFromRaw(&peer);
        ASSERT_NE(a, 0u);
        ASSERT_EQ(send(peer, "abcdef", 6, 0), 6);
        ASSERT_TRUE(PumpUntil([&] { return QXNCInputWaiting(a); }));
        const int32 number = SocketOf(a);
        host->Arm(kRTProxyReqRecv, [number](const hostproxy::Request& q) { return q.Int(0) == number; });
        std::atomic<MgErr> e1{kMgErrArg}, e2{kMgErrArg};
        std::atomic<int32> n1{0}, n2{0};
        std::atomic<bool> second{false};
        uChar b1[3] = {}, b2[3] = {};
        Completions c1, c2;
        std::thread t1, t2;
        qxtest::LetGoAndJoin finish{*host, {&t1, &t2}};
        t1 = std::thread([&] {
            int32 len = 3;
            e1 = NCRead2(a, b1, &len, kWaitMs, Completions::Callback, c1.Data(), kNCReadStandard);
            n1 = len;
        });
        ASSERT_TRUE(host->WaitHeld());
        t2 = std::thread([&] {
            int32 len = 3;
            e2 = NCRead2(a, b2, &len, kWaitMs, Completions::Callback, c2.Data(), kNCReadStandard);
            n2 = len;
            second = true;
        });
        EXPECT_FALSE(qxtest::WaitUntil([&] { return second.load(); }, 300)) << "the second read passed the first";
        host->LetGo();
        t1.join();
        t2.join();
        int32 d1 = 0, d2 = 0;
        EXPECT_EQ(result(e1.load(), n1.load(), c1, &d1), 0);
        EXPECT_EQ(result(e2.load(), n2.load(), c2, &d2), 0);
        EXPECT_EQ(Text(b1, d1) + Text(b2, d2), "abcdef");
        EXPECT_EQ(NCClose(a), 0);
    }
    for (const bool write : {false, true}) {
        SCOPED_TRACE(write ? "a close during a held write" : "a close during a held read");
        int peer = -1;
        const uInt32 a = AcceptFromRaw(&peer);
        ASSERT_NE(a, 0u);
        if (!write) {
            ASSERT_EQ(send(peer, "hi", 2, 0), 2);
            ASSERT_TRUE(PumpUntil([&] { return QXNCInputWaiting(a); }));
        }
        const int32 number = SocketOf(a);
        host->Arm(write ? kRTProxyReqSend : kRTProxyReqRecv,
                  [number](const hostproxy::Request& q) { return q.Int(0) == number; });
        std::atomic<MgErr> err{kMgErrArg};
        std::atomic<int32> n{0};
        std::atomic<bool> done{false};
        uChar buf[2] = {'h', 'i'};
        Completions c;
        std::thread t;
        qxtest::LetGoAndJoin finish{*host, {&t}};
        t = std::thread([&] {
            int32 len = 2;
            err = write ? NCWrite2(a, buf, &len, kWaitMs, Completions::Callback, c.Data())
                        : NCRead2(a, buf, &len, kWaitMs, Completions::Callback, c.Data(), kNCReadStandard);
            n = len;
            done = true;
        });
        ASSERT_TRUE(host->WaitHeld());
        EXPECT_EQ(NCClose(a), 0);
        EXPECT_EQ(NCIsConn(a), 0);
        EXPECT_FALSE(done.load()) << "the call came back before the host side answered it";
        host->LetGo();
        t.join();
        EXPECT_EQ(err.load(), 0);
        EXPECT_EQ(n.load(), 2);
        EXPECT_EQ(Text(buf, 2), "hi");
        if (write) {
            EXPECT_TRUE(WaitReadable(peer, 2));
            char in[2] = {};
            EXPECT_EQ(recv(peer, in, 2, MSG_DONTWAIT), 2);
        }
        EXPECT_TRUE(qxtest::WaitUntil([&] { return PeerClosed(peer); }, kWaitMs)) << "the connection stays open";
        PumpUntil([&] { return c.Count() > 0; }, 300);
        EXPECT_EQ(c.Count(), 0) << "the call's result was reported twice";
    }
}

// Another connection's work while a pending step waits at the host side,
// on a thread of its own: an immediate read of the two bytes b's peer sent
// and a write of two bytes to it; with closeMeanwhile, then the close of a,
// and once the step's completion is counted (completed), the step's caller
// lets its bytes go (letGo). Check() looks at what b's reader and peer got.
struct OtherConnectionWork {
    std::atomic<bool> done{false};
    std::atomic<MgErr> readErr{kMgErrArg}, writeErr{kMgErrArg}, closeErr{kMgErrArg};
    std::atomic<int32> readLen{0};
    uChar got[2] = {};
    Completions writes;

    void Run(uInt32 a, uInt32 b, bool closeMeanwhile, const std::function<bool()>& completed,
             const std::function<void()>& letGo) {
        int32 n = 2;
        readErr = NCRead2(b, got, &n, 0, nullptr, 0, kNCReadImmediate);
        readLen = n;
        writeErr = WriteHi(b, writes);
        if (closeMeanwhile) {
            closeErr = NCClose(a);
            // The close's completion is delivered by its entry: the step's
            // caller lets its bytes go.
            if (qxtest::WaitUntil(completed, kWaitMs)) letGo();
        }
        done = true;
    }

    void Check(int peerB) {
        EXPECT_EQ(readErr.load(), 0);
        EXPECT_EQ(readLen.load(), 2);
        EXPECT_EQ(Text(got, 2), "hi");
        EXPECT_EQ(writeErr.load(), 0);
        ExpectHiAt(peerB);
    }
};

// A pending read's step, made by the poll handler, asks the socket with the
// lock let go: while the host side holds that answer, another thread reads
// another connection at once and writes to it. The read then completes with
// its bytes. A close of the connection meanwhile returns at once and ends
// the read with "closed"; the held answer, when it comes, finds nothing of
// the read (its buffer is gone by then) and no second completion.
TEST_F(NCHeldReplyTest, APendingReadsStepWaitingForTheHostSideHoldsUpNoOtherConnection) {
    int peerB = -1;
    const uInt32 b = AcceptFromRaw(&peerB);
    ASSERT_NE(b, 0u);
    for (const bool closeMeanwhile : {false, true}) {
        SCOPED_TRACE(closeMeanwhile ? "closed meanwhile" : "completed");
        int peer = -1;
        const uInt32 a = AcceptFromRaw(&peer);
        ASSERT_NE(a, 0u);
        // What b's read at once finds.
        ASSERT_EQ(send(peerB, "hi", 2, 0), 2);
        ASSERT_TRUE(PumpUntil([&] { return QXNCInputWaiting(b); }));
        auto buf = std::make_unique<uChar[]>(4);
        int32 len = 4;
        Completions reads;
        ASSERT_EQ(NCRead2(a, buf.get(), &len, kWaitMs, Completions::Callback, reads.Data(), kNCReadStandard),
                  kNCErrPending);
        const int32 number = SocketOf(a);
        host->Arm(kRTProxyReqRecv, [number](const hostproxy::Request& q) { return q.Int(0) == number; });
        std::atomic<bool> inTime{false};
        OtherConnectionWork other;
        std::thread watcher, others;
        qxtest::LetGoAndJoin finish{*host, {&watcher, &others}};
        // The poll handler makes the step on this thread and waits there:
        // a thread of the test lets the answer go once the others are done
        // (or have waited too long).
        watcher = WatchHeld(
            &others,
            [&] {
                other.Run(
                    a, b, closeMeanwhile, [&] { return reads.Count() == 1; }, [&] { buf.reset(); });
            },
            [&] { return other.done.load(); }, &inTime);
        ASSERT_EQ(send(peer, "abcd", 4, 0), 4);
        EXPECT_TRUE(PumpUntil([&] { return reads.Count() == 1 && other.done.load(); }, 15000));
        watcher.join();
        if (others.joinable()) others.join();
        EXPECT_TRUE(other.done.load()) << "the pending read's step never asked the host side";
        EXPECT_TRUE(inTime.load()) << "another connection's read and write waited for the pending read's step";
        other.Check(peerB);
        ASSERT_EQ(reads.Count(), 1u);
        const NCEvt done = reads.At(0).evt;
        if (closeMeanwhile) {
            EXPECT_EQ(other.closeErr.load(), 0);
            EXPECT_EQ(done.err, kNCErrClosed);
            EXPECT_EQ(buf, nullptr) << "the close's completion was not delivered by its entry";
            // The held answer comes: nothing more is reported.
            PumpUntil([&] { return reads.Count() > 1; }, 300);
            EXPECT_EQ(reads.Count(), 1u) << "the read completed twice";
            EXPECT_TRUE(qxtest::WaitUntil([&] { return PeerClosed(peer); }, kWaitMs)) << "the connection stays open";
        } else {
            EXPECT_EQ(done.err, 0);
            EXPECT_EQ(done.u.io.done, 4);
            EXPECT_EQ(Text(buf.get(), 4), "abcd");
            EXPECT_EQ(NCClose(a), 0);
        }
    }
    EXPECT_EQ(NCClose(b), 0);
}

// The same for a pending write's step (writes sent by their caller): while
// the host side holds the answer to its send, another thread reads another
// connection at once and writes to it. The write then completes and the
// peer gets every byte in order. A close meanwhile returns at once and ends
// the write with "closed"; its bytes are let go at once, and the held answer
// finds nothing of the write.
TEST_F(NCHeldReplyTest, APendingWritesStepWaitingForTheHostSideHoldsUpNoOtherConnection) {
    struct QueueLimit {
        ~QueueLimit() { ::nc::SetSendQueueLimit(::nc::kNCSendQueueDefault); }
    } restoreLimit;
    ::nc::SetSendQueueLimit(0);
    int peerB = -1;
    const uInt32 b = AcceptFromRaw(&peerB);
    ASSERT_NE(b, 0u);
    for (const bool closeMeanwhile : {false, true}) {
        SCOPED_TRACE(closeMeanwhile ? "closed meanwhile" : "completed");
        // A peer that takes little at a time: the write waits for room.
        uInt16 port = 0;
        const uInt32 l = Listen(&port);
        const int peer = SlowPeer(port);
        ASSERT_GE(peer, 0);
        mRaw.push_back(peer);
        uInt32 a = 0;
        AcceptWaited(l, &a, nullptr, kWaitMs);
        ASSERT_NE(a, 0u);
        EXPECT_EQ(NCClose(l), 0);
        ASSERT_EQ(send(peerB, "hi", 2, 0), 2);
        ASSERT_TRUE(PumpUntil([&] { return QXNCInputWaiting(b); }));
        auto data = std::make_unique<std::vector<uChar>>(4u << 20);
        for (size_t i = 0; i < data->size(); ++i)
            (*data)[i] = uChar((i * 29 + i / 32768) & 0xFF);
        const std::vector<uChar> sent = *data;
        Completions writes;
        int32 len = int32(data->size());
        ASSERT_EQ(NCWrite2(a, data->data(), &len, 4 * kWaitMs, Completions::Callback, writes.Data()), kNCErrPending);
        const int32 number = SocketOf(a);
        host->Arm(kRTProxyReqSend, [number](const hostproxy::Request& q) { return q.Int(0) == number; });
        std::atomic<bool> inTime{false}, stopReading{false};
        OtherConnectionWork other;
        std::vector<uChar> atPeer;
        bool ended = false;
        std::thread watcher, others, reader;
        qxtest::LetGoAndJoin finish{*host, {&watcher, &others, &reader}};
        struct StopReading {
            std::atomic<bool>& stop;
            ~StopReading() { stop = true; }
        } stopReader{stopReading};
        // The peer reads: room frees, and the poll handler's step sends more.
        reader = std::thread([&] {
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(6 * kWaitMs);
            std::vector<char> buf(65536);
            while (!stopReading && std::chrono::steady_clock::now() < end && atPeer.size() < sent.size()) {
                pollfd p{peer, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0) continue;
                const ssize_t n = recv(peer, buf.data(), buf.size(), 0);
                if (n <= 0) {
                    ended = true;
                    return;
                }
                atPeer.insert(atPeer.end(), buf.begin(), buf.begin() + n);
            }
        });
        watcher = WatchHeld(
            &others,
            [&] {
                other.Run(
                    a, b, closeMeanwhile, [&] { return writes.Count() == 1; }, [&] { data.reset(); });
            },
            [&] { return other.done.load(); }, &inTime, 6 * kWaitMs);
        EXPECT_TRUE(PumpUntil([&] { return writes.Count() == 1 && other.done.load(); }, 6 * kWaitMs));
        watcher.join();
        if (others.joinable()) others.join();
        EXPECT_TRUE(other.done.load()) << "the pending write's step never asked the host side";
        EXPECT_TRUE(inTime.load()) << "another connection's read and write waited for the pending write's step";
        other.Check(peerB);
        ASSERT_EQ(writes.Count(), 1u);
        const NCEvt done = writes.At(0).evt;
        if (closeMeanwhile) {
            EXPECT_EQ(other.closeErr.load(), 0);
            EXPECT_EQ(done.err, kNCErrClosed);
            EXPECT_EQ(data, nullptr) << "the close's completion was not delivered by its entry";
            PumpUntil([&] { return writes.Count() > 1; }, 300);
            EXPECT_EQ(writes.Count(), 1u) << "the write completed twice";
            reader.join();
            EXPECT_TRUE(ended) << "the connection stays open";
            // What reached the peer is the start of the bytes, in order.
            ASSERT_LE(atPeer.size(), sent.size());
            EXPECT_TRUE(std::equal(atPeer.begin(), atPeer.end(), sent.begin()));
        } else {
            EXPECT_EQ(done.err, 0);
            EXPECT_EQ(done.u.io.done, int32(sent.size()));
            reader.join();
            ASSERT_EQ(atPeer.size(), sent.size());
            EXPECT_TRUE(atPeer == sent);
            EXPECT_EQ(NCClose(a), 0);
        }
    }
    EXPECT_EQ(NCClose(b), 0);
}

} // namespace
