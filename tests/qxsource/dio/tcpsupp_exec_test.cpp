// The covers called from real clumps on real execution threads (the
// execution fixture's VIs, whose clump runs a step procedure): a cover that
// answers 55 leaves the clump off its run queue until the completion hands
// its element back, once; connections a VI opened are closed when it ends;
// the cleanup registration after a completed open registers only a success.
// The NC layer runs over the machine's loopback sockets (nc_linuxsock.h).

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "mgsource/network/connect.h"
#include "mgsource/threads/occurmgr.h"
#include "qxapi/memory.h"
#include "qxapi/strings.h"
#include "qxsource/dio/tcpsupp.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/exec/runctl.h"
#include "qxsource/exec/vistate.h"
#include "tests/mgsource/nc_linuxsock.h"
#include "tests/mgsource/nc_test_util.h"
#include "tests/qxsource/exec/mech_fixture.h"

namespace {

using qxtest::MechVI;

std::string Text(LStrHandle h) {
    return h ? std::string(reinterpret_cast<const char*>((*h)->str), size_t((*h)->cnt)) : std::string("<null>");
}

class TCPSuppExecTest : public qxtest::MechTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(MechTest::SetUp());
        NCSetIPSocketSet(qxtest::nclinux::Set());
        ASSERT_EQ(NCPollInit(), kMgErrNone);
        ASSERT_EQ(NCInit(), kMgErrNone);
    }
    void TearDown() override {
        NCExit();
        NCSetIPSocketSet(nullptr);
        MechTest::TearDown();
    }
    // A listener on 127.0.0.1 made outside any VI (no cleanup procedure).
    uInt32 Listen(uInt16* port) { return qxtest::nc::ListenLoopback(port, 1); }
    // An accepted connection of l (waits, bounded).
    uInt32 Accept(uInt32 l) {
        // Kept by the fixture: the callback still signals it after the
        // completion is visible.
        qxtest::nc::Completions& c = mAccepts;
        uInt32 conn = 0;
        NCAddr peer{};
        MgErr err = NCWaitOnListen(l, 5000, qxtest::nc::Completions::Callback, c.Data(), &conn, &peer);
        if (err == kNCErrPending) {
            EXPECT_TRUE(qxtest::WaitFor([&] { return c.Count() == 1; }, 10000));
            conn = c.Count() ? c.At(0).evt.u.accept.newConn : 0;
        }
        return conn;
    }
    qxtest::nc::Completions mAccepts;
    qxtest::nc::Completions mConnects; // the same for connects and writes
};

// A clump reads a stream in small pieces while another thread writes it:
// every read that pends is completed once and wakes the clump once, also
// when the completion runs before the cover has returned.
TEST_F(TCPSuppExecTest, PendingReadsWakeTheClumpOncePerRead) {
    constexpr int32 kReads = 200;
    uInt16 port = 0;
    const uInt32 l = Listen(&port);
    NCAddr remote = qxtest::nc::IPAddr(qxtest::nc::kLoopback, port);
    uInt32 client = 0;
    qxtest::nc::Completions& cc = mConnects;
    const MgErr cerr = NCConnect2(nullptr, &remote, qxtest::nc::Completions::Callback, cc.Data(), 5000, &client, 1);
    ASSERT_TRUE(cerr == kMgErrNone || cerr == kNCErrPending);
    const uInt32 server = Accept(l);
    ASSERT_NE(server, 0u);
    if (cerr == kNCErrPending) {
        ASSERT_TRUE(qxtest::WaitFor([&] { return cc.Count() == 1; }, 10000));
    }
    struct Reader {
        LStrHandle str = nullptr;
        TCPReadParams pb{};
        std::string got;
        int32 runs = 0;
        std::atomic<int32> pended{0};
    } rd;
    MechVI* vi = MakeMechVI("reader", 1, [&rd, server](MechVI& m, QE* qe) -> uInt32 {
        ++rd.runs;
        for (;;) {
            if (m.waiting) {
                m.waiting = false;
                if (rd.pb.qe != nullptr || rd.pb.status != kMgErrNone) ++m.errors;
                rd.got += Text(rd.str);
                ++m.count;
            }
            if (m.count == kReads) return MechVI::End();
            rd.pb = TCPReadParams{qe, -7, 0, &rd.str};
            m.waiting = true;
            const MgErr err = TCPReadCover(server, 1, 10000, &rd.pb, 0);
            if (err == kNCErrPending) {
                ++rd.pended;
                return 0;
            }
            m.waiting = false;
            if (err != kMgErrNone || rd.pb.qe != nullptr) {
                ++m.errors;
                return MechVI::End();
            }
            rd.got += Text(rd.str);
            ++m.count;
        }
    });
    ASSERT_NE(vi, nullptr);
    ASSERT_TRUE(Start(vi));
    // The first read has nothing to read: it pends.
    ASSERT_TRUE(qxtest::WaitFor([&] { return rd.pended.load() == 1; }, 10000));
    std::string sent;
    for (int32 i = 0; i < kReads; ++i) {
        uChar b = uChar('a' + i % 26);
        sent += char(b);
        int32 len = 1;
        ASSERT_EQ(NCWrite2(client, &b, &len, 5000, qxtest::nc::Completions::Callback, cc.Data()), kMgErrNone);
    }
    ASSERT_TRUE(WaitIdle(vi));
    EXPECT_EQ(vi->errors, 0);
    EXPECT_EQ(rd.got, sent);
    // One run to start, one per pended read: no element was scheduled twice.
    EXPECT_EQ(rd.runs, 1 + rd.pended.load());
    DSDisposeHandle(reinterpret_cast<UHandle>(rd.str));
    EXPECT_EQ(NCClose(client), kMgErrNone);
    EXPECT_EQ(NCClose(server), kMgErrNone);
    EXPECT_EQ(NCClose(l), kMgErrNone);
}

// The completion of a pended read hands the element back while its clump
// still runs: the clump does not give its thread up until the element is on
// its run queue (or already taken by another thread of the system). The
// clump runs once more, and that run sees the data and the status.
TEST_F(TCPSuppExecTest, ACompletionBeforeTheClumpGivesUpItsThreadRunsItOnce) {
    uInt16 port = 0;
    const uInt32 l = Listen(&port);
    NCAddr remote = qxtest::nc::IPAddr(qxtest::nc::kLoopback, port);
    uInt32 client = 0;
    qxtest::nc::Completions& cc = mConnects;
    const MgErr cerr = NCConnect2(nullptr, &remote, qxtest::nc::Completions::Callback, cc.Data(), 5000, &client, 1);
    ASSERT_TRUE(cerr == kMgErrNone || cerr == kNCErrPending);
    const uInt32 server = Accept(l);
    ASSERT_NE(server, 0u);
    if (cerr == kNCErrPending) {
        ASSERT_TRUE(qxtest::WaitFor([&] { return cc.Count() == 1; }, 10000));
    }
    constexpr MgErr kUntouched = -7;
    struct Reader {
        LStrHandle str = nullptr;
        TCPReadParams pb{};
        std::atomic<int32> runs{0};
        std::atomic<int32> pended{0};
        std::atomic<int32> queuedBeforeReturn{0}; // 1 queued, 2 not within the bound
        MgErr answer = 0, status = 0;
        std::string got;
        bool qeCleared = false;
    } rd;
    MechVI* vi = MakeMechVI("early", 1, [&rd, server](MechVI&, QE* qe) -> uInt32 {
        if (rd.runs.fetch_add(1) == 0) {
            rd.pb = TCPReadParams{qe, kUntouched, 0, &rd.str};
            PrEQ* p = qe->ctx ? qe->ctx->prEQ : nullptr;
            rd.answer = TCPReadCover(server, 5, 10000, &rd.pb, 0);
            if (rd.answer != kNCErrPending || !p) return MechVI::End();
            ++rd.pended;
            // Held until the completion has scheduled the element: queued on
            // this system's run queue, or already running on another thread.
            const bool queued = qxtest::WaitFor([&] { return QEQueuedOn(p, qe) || rd.runs.load() > 1; }, 20000);
            rd.queuedBeforeReturn = queued ? 1 : 2;
            return 0;
        }
        rd.status = std::atomic_ref<MgErr>(rd.pb.status).load();
        rd.qeCleared = rd.pb.qe == nullptr;
        rd.got = Text(rd.str);
        return MechVI::End();
    });
    ASSERT_NE(vi, nullptr);
    ASSERT_TRUE(Start(vi));
    ASSERT_TRUE(qxtest::WaitFor([&] { return rd.pended.load() == 1; }, 20000));
    int32 len = 5;
    uChar bytes[] = {'h', 'e', 'l', 'l', 'o'};
    const MgErr werr = NCWrite2(client, bytes, &len, 5000, qxtest::nc::Completions::Callback, cc.Data());
    EXPECT_TRUE(werr == kMgErrNone || werr == kNCErrPending);
    ASSERT_TRUE(WaitIdle(vi));
    ASSERT_TRUE(qxtest::WaitFor([&] { return rd.queuedBeforeReturn.load() != 0; }, 20000));
    EXPECT_EQ(rd.queuedBeforeReturn.load(), 1);
    EXPECT_EQ(rd.runs.load(), 2); // started once, relaunched once
    EXPECT_EQ(rd.status, kMgErrNone);
    EXPECT_TRUE(rd.qeCleared);
    EXPECT_EQ(rd.got, "hello");
    DSDisposeHandle(reinterpret_cast<UHandle>(rd.str));
    EXPECT_EQ(NCClose(client), kMgErrNone);
    EXPECT_EQ(NCClose(server), kMgErrNone);
    EXPECT_EQ(NCClose(l), kMgErrNone);
}

// Connections a VI opened are closed when it ends; after an open that
// pended, only a successful one gets the cleanup procedure.
TEST_F(TCPSuppExecTest, OpenedConnectionsCloseWhenTheVIEnds) {
    uInt16 port = 0;
    const uInt32 l = Listen(&port);
    // A port bound but not listening, held for the test: a connection to it
    // is refused (a port closed and given back could be taken meanwhile, by
    // the VI's own listener or another test).
    const int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(held, 0);
    sockaddr_in heldAt{};
    heldAt.sin_family = AF_INET;
    heldAt.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t heldLen = sizeof heldAt;
    ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&heldAt), sizeof heldAt), 0);
    ASSERT_EQ(getsockname(held, reinterpret_cast<sockaddr*>(&heldAt), &heldLen), 0);
    const uInt16 closedPort = ntohs(heldAt.sin_port);
    struct Opener {
        TCPOpenParams ok{}, refused{};
        int32 okConn = 0, refusedConn = 0, listener = 0;
        int32 usedBefore = 0, usedAfterRefused = 0, usedAfterOk = 0;
        MgErr okErr = 0, refusedErr = 0;
    } op;
    const int16 livePort = int16(port), deadPort = int16(closedPort);
    MechVI* vi = MakeMechVI("opener", 1, [&op, livePort, deadPort](MechVI& m, QE* qe) -> uInt32 {
        LStrHandle host = nullptr;
        LStrFromPtr(&host, 9, "127.0.0.1");
        int16 port = 0;
        switch (m.count) {
        case 0: {
            m.count = 1;
            op.usedBefore = CleanupTableUsed();
            // A listener of its own, closed with the VI.
            int16 bound = 0, any = 0;
            int32 ip = int32(qxtest::nc::kLoopback);
            if (TCPCreateListenCover(&any, &ip, &op.listener, &bound) != kMgErrNone) ++m.errors;
            op.refused = TCPOpenParams{qe, -7, 0};
            port = deadPort;
            op.refusedErr = TCPOpenConnCover(&op.refused, 5000, nullptr, &port, &op.refusedConn, &host);
            DSDisposeHandle(reinterpret_cast<UHandle>(host));
            host = nullptr;
            if (op.refusedErr == kNCErrPending) return 0;
            [[fallthrough]];
        }
        case 1: {
            m.count = 2;
            TCPRegisterConnCleanup(&op.refused);
            op.usedAfterRefused = CleanupTableUsed();
            op.ok = TCPOpenParams{qe, -7, 0};
            port = livePort;
            if (!host) LStrFromPtr(&host, 9, "127.0.0.1");
            op.okErr = TCPOpenConnCover(&op.ok, 5000, nullptr, &port, &op.okConn, &host);
            DSDisposeHandle(reinterpret_cast<UHandle>(host));
            host = nullptr;
            if (op.okErr == kNCErrPending) return 0;
            [[fallthrough]];
        }
        default:
            if (host) DSDisposeHandle(reinterpret_cast<UHandle>(host));
            host = nullptr;
            // Also after a synchronous success, which registered already (a
            // second registration adds nothing): whether the open pended is
            // not known here, since the relaunched clump may run before the
            // first entry has stored the cover's answer.
            TCPRegisterConnCleanup(&op.ok);
            op.usedAfterOk = CleanupTableUsed();
            return MechVI::End();
        }
    });
    ASSERT_NE(vi, nullptr);
    ASSERT_TRUE(Start(vi));
    ASSERT_TRUE(WaitIdle(vi));
    EXPECT_EQ(vi->errors, 0);
    EXPECT_NE(op.refused.status, kMgErrNone);
    EXPECT_NE(op.refused.status, -7);
    EXPECT_EQ(op.ok.status == -7 ? op.okErr : op.ok.status, kMgErrNone);
    // The listener registered one entry; the refused open none; the good one one.
    EXPECT_EQ(op.usedAfterRefused, op.usedBefore + 1);
    EXPECT_EQ(op.usedAfterOk, op.usedBefore + 2);
    // The VI has ended: what it opened is closed.
    EXPECT_FALSE(NCIsConn(uInt32(op.listener)));
    EXPECT_FALSE(NCIsConn(uInt32(op.okConn)));
    EXPECT_EQ(NCClose(l), kMgErrNone);
    close(held);
}

// A VI stopped while a read and a wait on a listener are pending: the stop
// takes both back from the NC layer before its cleanup closes the
// connection and the listener, so no completion comes for them: nothing is
// written into the blocks (the data space may be gone by then) and nothing
// of the stopped clumps runs.
TEST_F(TCPSuppExecTest, AStoppedVIsPendingReadAndWaitWriteNothing) {
    constexpr MgErr kUntouched = -7;
    uInt16 port = 0;
    const uInt32 l = Listen(&port);
    const int32 staleBefore = TCPSuppStaleCompletions();
    const int32 ticketsBefore = TCPSuppTicketsInUse();
    struct Reader {
        TCPOpenParams open{};
        TCPReadParams read{};
        LStrHandle str = nullptr;
        int32 conn = 0;
        std::atomic<int32> pended{0};
        std::atomic<int32> runs{0};
    } rd;
    struct Waiter {
        TCPWaitListenParams wait{};
        int32 listener = 0;
        int32 accepted = 0;
        std::atomic<int32> pended{0};
        std::atomic<int32> runs{0};
    } wt;
    const int16 livePort = int16(port);
    MechVI* reader = MakeMechVI("reader", 1, [&rd, livePort](MechVI& m, QE* qe) -> uInt32 {
        ++rd.runs;
        if (m.count == 0) {
            m.count = 1;
            LStrHandle host = nullptr;
            LStrFromPtr(&host, 9, "127.0.0.1");
            int16 p = livePort;
            rd.open = TCPOpenParams{qe, kUntouched, 0};
            const MgErr err = TCPOpenConnCover(&rd.open, 5000, nullptr, &p, &rd.conn, &host);
            DSDisposeHandle(reinterpret_cast<UHandle>(host));
            if (err == kNCErrPending) return 0;
            if (err != kMgErrNone) ++m.errors;
        } else if (m.count == 1) {
            TCPRegisterConnCleanup(&rd.open);
            if (rd.open.status != kMgErrNone) ++m.errors;
        } else {
            return MechVI::End(); // the abort exit
        }
        m.count = 2;
        rd.read = TCPReadParams{qe, kUntouched, 0, &rd.str};
        qe->state = kQEWaiting2; // a waiting element: a reset requeues it
        const MgErr err = TCPReadCover(uInt32(rd.conn), 10, -1, &rd.read, 0);
        if (err != kNCErrPending) {
            ++m.errors;
            return MechVI::End();
        }
        ++rd.pended;
        return 0;
    });
    MechVI* waiter = MakeMechVI("waiter", 1, [&wt](MechVI& m, QE* qe) -> uInt32 {
        ++wt.runs;
        if (m.count++ != 0) return MechVI::End(); // the abort exit
        int16 any = 0, bound = 0;
        int32 ip = int32(qxtest::nc::kLoopback);
        if (TCPCreateListenCover(&any, &ip, &wt.listener, &bound) != kMgErrNone) ++m.errors;
        wt.wait =
            TCPWaitListenParams{qe, kUntouched, 0, &wt.accepted, nullptr, nullptr, uInt32(wt.listener), nullptr, 0};
        qe->state = kQEWaiting2;
        if (TCPWaitListenCover(&wt.wait) != kNCErrPending) {
            ++m.errors;
            return MechVI::End();
        }
        ++wt.pended;
        return 0;
    });
    ASSERT_TRUE(reader && waiter);
    reader->markWaiting = waiter->markWaiting = true;
    ASSERT_TRUE(Start(reader));
    ASSERT_TRUE(Start(waiter));
    ASSERT_TRUE(qxtest::WaitFor([&] { return rd.pended.load() == 1 && wt.pended.load() == 1; }, 20000));
    const int32 readerRuns = rd.runs.load(), waiterRuns = wt.runs.load();
    EXPECT_EQ(AbortVI(reader->t->ds, true), kMgErrNone);
    EXPECT_EQ(AbortVI(waiter->t->ds, true), kMgErrNone);
    ASSERT_TRUE(WaitIdle(reader));
    ASSERT_TRUE(WaitIdle(waiter));
    // Each clump ran once more, to its abort exit.
    EXPECT_EQ(rd.runs.load(), readerRuns + 1);
    EXPECT_EQ(wt.runs.load(), waiterRuns + 1);
    // The VI's cleanup closes what it opened (it may end after the VI shows
    // idle).
    ASSERT_TRUE(qxtest::WaitFor([&] { return !NCIsConn(uInt32(rd.conn)) && !NCIsConn(uInt32(wt.listener)); }, 20000))
        << rd.open.status << " " << rd.open.conn << " " << rd.conn << " " << NCIsConn(uInt32(rd.conn)) << " "
        << NCIsConn(uInt32(wt.listener)) << " used " << CleanupTableUsed() << " stale " << TCPSuppStaleCompletions()
        << " runs " << rd.runs.load() << " " << wt.runs.load() << " st " << rd.read.status << " " << wt.wait.status;
    // The stop took the read and the wait back: the closes complete
    // nothing (a completion that wrote would show in the status).
    auto status = [](MgErr& s) { return std::atomic_ref<MgErr>(s).load(); };
    // Every ticket is freed.
    EXPECT_TRUE(qxtest::WaitFor([&] { return TCPSuppTicketsInUse() == ticketsBefore; }, 20000));
    EXPECT_EQ(TCPSuppStaleCompletions(), staleBefore);
    EXPECT_EQ(status(rd.read.status), kUntouched);
    EXPECT_NE(rd.read.qe, nullptr);
    EXPECT_EQ(status(wt.wait.status), kUntouched);
    EXPECT_NE(wt.wait.qe, nullptr);
    EXPECT_EQ(wt.accepted, 0);
    EXPECT_EQ(rd.runs.load(), readerRuns + 1);
    EXPECT_EQ(wt.runs.load(), waiterRuns + 1);
    EXPECT_EQ(reader->errors + waiter->errors, 0);
    DSDisposeHandle(reinterpret_cast<UHandle>(rd.str));
    EXPECT_EQ(NCClose(l), kMgErrNone);
}

} // namespace
