// NC layer direct connections, whose callbacks run on the select thread,
// and the watched-socket budget: the 65th socket refused, and a listener's
// share of the list that keeps its entries and bounds its connections.

#include "mgsource/network/connect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mgsource/network/wsocswch.h"
#include "platform/threads.h"
#include "tests/mgsource/nc_layer_fixture.h"
#include "tests/support/report_capture.h"

namespace {

using namespace qxtest::nclayer;

// ---- Direct connections, select list ------------------------------------------------------

TEST_P(NCProviderTest, DirectConnectionCallbacksRunOnTheSelectThread) {
    uInt16 port = 0;
    const uInt32 l = Listen(&port, 1);
    Completions c;
    uInt32 conn = 0;
    ASSERT_EQ(NCWaitOnListen(l, -1, Completions::Callback, c.Data(), &conn, nullptr), kNCErrPending);
    const int peer = RawConnect(port);
    mRaw.push_back(peer);
    // No pumping here: only the select thread can deliver.
    ASSERT_TRUE(ThEventWaitTimeout(c.event, kWaitMs));
    ASSERT_EQ(c.Count(), 1u);
    const pl::DWORD mainThread = pl::GetCurrentThreadId();
    EXPECT_NE(c.At(0).thread, mainThread);
    conn = c.At(0).evt.u.accept.newConn;
    ASSERT_NE(conn, 0u);
    EXPECT_EQ(NConnInfo(conn)->direct, 1); // inherited from the listener
    uChar buf[3];
    int32 len = 3;
    ASSERT_EQ(NCRead2(conn, buf, &len, -1, Completions::Callback, c.Data(), kNCReadStandard), kNCErrPending);
    ASSERT_EQ(send(peer, "abc", 3, 0), 3);
    ASSERT_TRUE(ThEventWaitTimeout(c.event, kWaitMs));
    ASSERT_EQ(c.Count(), 2u);
    EXPECT_EQ(c.At(1).evt.err, 0);
    EXPECT_EQ(c.At(1).thread, c.At(0).thread);
    EXPECT_NE(c.At(1).thread, mainThread);
}

TEST_P(NCProviderTest, ATimeOutStartedInADirectCallbackFiresOnTheSelectThread) {
    uInt16 port = 0;
    const uInt32 l = Listen(&port, 1);
    Completions accepts, reads;
    uChar buf[4];
    // The accept callback runs on the select thread and starts a read that
    // waits 50 ms: its time-out handler belongs to that thread.
    accepts.hook = [&](NCEvt* evt, uInt32) {
        int32 len = 4;
        EXPECT_EQ(NCRead2(evt->u.accept.newConn, buf, &len, 50, Completions::Callback, reads.Data(), 0), kNCErrPending);
    };
    uInt32 conn = 0;
    ASSERT_EQ(NCWaitOnListen(l, -1, Completions::Callback, accepts.Data(), &conn, nullptr), kNCErrPending);
    mRaw.push_back(RawConnect(port));
    ASSERT_TRUE(ThEventWaitTimeout(reads.event, kWaitMs)); // no pumping here
    ASSERT_EQ(reads.Count(), 1u);
    EXPECT_EQ(reads.At(0).evt.err, kNCErrTimeout);
    EXPECT_EQ(reads.At(0).thread, accepts.At(0).thread);
}

TEST_F(NCTest, The65thSocketIsRefused) {
    std::vector<uInt32> conns;
    NCAddr local = IPAddr(kLoopback, 0);
    for (int i = 0; i < kSelectListSize; ++i) {
        uInt32 c = 0;
        ASSERT_EQ(NCConnect2(&local, nullptr, nullptr, 0, 0, &c, 0), 0) << i;
        conns.push_back(c);
    }
    EXPECT_EQ(SelectListCount(), kSelectListSize);
    uInt32 extra = 5;
    EXPECT_EQ(NCConnect2(&local, nullptr, nullptr, 0, 0, &extra, 0), kMgErrTooManyFiles);
    EXPECT_EQ(extra, 0u);
    EXPECT_EQ(NCConnectionCount(), kSelectListSize);
    EXPECT_EQ(NCClose(conns[10]), 0);
    EXPECT_EQ(NCConnect2(&local, nullptr, nullptr, 0, 0, &extra, 0), 0);
}

// Closes the listener when it leaves scope, unless closed already: declared
// after the records of its waits, a case that ends early completes them
// while they still exist.
struct ListenerCloser {
    uInt32 listener;
    ~ListenerCloser() {
        if (NCIsConn(listener)) NCClose(listener);
    }
};

// A listener's share keeps entries of the list for its connections alone:
// other sockets cannot take them; while the share is full the listener
// accepts nothing (a report names the share) and clients wait in its
// backlog, to be taken in order as its connections close; a connection keeps
// its entry until it is closed, after its listener has gone too.
TEST_F(NCTest, AListenersShareKeepsItsEntriesAndBoundsItsConnections) {
    qxtest::ReportCapture reports;
    uInt16 port = 0;
    const uInt32 l = Listen(&port);
    ASSERT_EQ(NCSetListenerShare(l, 2, "test server"), 2);
    // The free room: the list less the listener, the share and the room kept
    // for listeners.
    const int32 room = kSelectListSize - 1 - 2 - kSelectListenerRoom;
    EXPECT_EQ(SelectListRoomForConnections(), room);
    std::vector<uInt32> others;
    NCAddr local = IPAddr(kLoopback, 0);
    for (int32 i = 0; i < room; ++i) {
        uInt32 c = 0;
        ASSERT_EQ(NCConnect2(&local, nullptr, nullptr, 0, 0, &c, 0), 0) << i;
        others.push_back(c);
    }
    uInt32 extra = 0;
    EXPECT_EQ(NCConnect2(&local, nullptr, nullptr, 0, 0, &extra, 0), kMgErrTooManyFiles);
    // Listeners still find their room.
    uInt16 port2 = 0;
    const uInt32 l2 = Listen(&port2);
    EXPECT_NE(l2, 0u);

    // The share's two connections get in, whatever the others took.
    std::vector<uInt32> accepted;
    auto acceptOne = [&] {
        Completions c;
        uInt32 conn = 0;
        MgErr err = NCWaitOnListen(l, kWaitMs, Completions::Callback, c.Data(), &conn, nullptr);
        if (err == kNCErrPending) {
            if (!PumpUntil([&] { return c.Count() == 1; })) return false;
            err = c.At(0).evt.err;
            conn = c.At(0).evt.u.accept.newConn;
        }
        if (err || !conn) return false;
        accepted.push_back(conn);
        return true;
    };
    for (int i = 0; i < 2; ++i) {
        mRaw.push_back(RawConnect(port));
        ASSERT_TRUE(acceptOne()) << i;
    }
    int32 size = 0, used = 0;
    ASSERT_TRUE(NCListenerShare(l, &size, &used));
    EXPECT_EQ(size, 2);
    EXPECT_EQ(used, 2);
    // A third and a fourth wait in the backlog, neither accepted nor closed;
    // the listener's wait does not see them yet.
    const std::string full =
        "NCAcceptConn: socket share of the test server full (2 connections); new clients wait in the listener's "
        "backlog";
    const int third = RawConnect(port);
    mRaw.push_back(third);
    Completions waiting, next;
    const ListenerCloser closer{l};
    uInt32 none = 0;
    ASSERT_EQ(NCWaitOnListen(l, -1, Completions::Callback, waiting.Data(), &none, nullptr), kNCErrPending);
    EXPECT_TRUE(PumpUntil([&] { return reports.Count(full) == 1 || PeerClosed(third); }));
    const int fourth = RawConnect(port);
    mRaw.push_back(fourth);
    EXPECT_FALSE(PeerClosed(third)); // closed at once before
    EXPECT_FALSE(PeerClosed(fourth));
    EXPECT_GE(reports.Count(full), 1);
    EXPECT_EQ(waiting.Count(), 0u);
    EXPECT_EQ(WaitingInListener(l), 0);
    // Each connection closed gives its entry back to the share, and the
    // clients are taken in the order they came.
    Completions* waits[] = {&waiting, &next};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        Completions& w = *waits[i];
        if (i > 0) {
            ASSERT_EQ(NCWaitOnListen(l, -1, Completions::Callback, w.Data(), &none, nullptr), kNCErrPending);
        }
        EXPECT_EQ(NCClose(accepted[i]), 0);
        EXPECT_TRUE(PumpUntil([&] { return w.Count() == 1; }));
        ASSERT_EQ(w.Count(), 1u);
        const Completions::Entry e = w.At(0);
        EXPECT_EQ(e.evt.err, 0);
        EXPECT_EQ(NCAddrGetPort(&e.evt.u.accept.peer), LocalPortOf(i == 0 ? third : fourth));
        accepted[i] = e.evt.u.accept.newConn;
        ASSERT_TRUE(NCListenerShare(l, &size, &used));
        EXPECT_EQ(used, 2);
    }

    // The listener gone, its share keeps only what its connections hold.
    EXPECT_EQ(NCClose(l), 0);
    EXPECT_FALSE(NCListenerShare(l, nullptr, nullptr));
    EXPECT_EQ(NCClose(l2), 0);
    EXPECT_EQ(SelectListCount(), room + 2);
    EXPECT_EQ(SelectListRoomForConnections(), kSelectListSize - room - 2);
    for (uInt32 c : accepted)
        EXPECT_EQ(NCClose(c), 0);
    EXPECT_EQ(SelectListRoomForConnections(), kSelectListSize - room);
    for (uInt32 c : others)
        EXPECT_EQ(NCClose(c), 0);
}

// A listener whose share is full accepts nothing, on either provider (with
// the proxied WinSock, beside a waiting read, its accepts go ahead): its
// clients wait in the backlog, neither accepted nor closed, and are taken
// in the order they came as its connections close.
TEST_P(NCProviderTest, AFullShareLeavesClientsInTheBacklogUntilAPlaceFrees) {
    StandingRead standing;
    ASSERT_NO_FATAL_FAILURE(StartStandingRead(&standing));
    qxtest::ReportCapture reports;
    uInt16 port = 0;
    const uInt32 l = Listen(&port);
    ASSERT_EQ(NCSetListenerShare(l, 1, "small server"), 1);
    const std::string full = "NCAcceptConn: socket share of the small server full (1 connections); new clients wait in "
                             "the listener's backlog";
    std::vector<int> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(RawConnect(port));
        mRaw.push_back(clients.back());
    }
    uInt32 held = 0;
    Completions waits[3];
    const ListenerCloser closer{l};
    for (size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(i);
        Completions& w = waits[i];
        uInt32 conn = 0;
        NCAddr from{};
        MgErr err = NCWaitOnListen(l, kWaitMs, Completions::Callback, w.Data(), &conn, &from);
        if (i > 0) {
            // The share is full: the client waits in the backlog.
            EXPECT_EQ(err, kNCErrPending); // 0 with a later client before
            if (i == 1) {
                EXPECT_TRUE(PumpUntil([&] { return reports.Count(full) >= 1 || w.Count() > 0; }));
            }
            EXPECT_EQ(w.Count(), 0u);
            EXPECT_FALSE(PeerClosed(clients[i])); // closed at once before
            EXPECT_EQ(NCClose(held), kMgErrNone);
        }
        if (err == kNCErrPending) {
            EXPECT_TRUE(PumpUntil([&] { return w.Count() == 1; }));
            if (w.Count() != 1) break; // the records' ends close what is left
            const Completions::Entry e = w.At(0);
            err = e.evt.err;
            conn = e.evt.u.accept.newConn;
            from = e.evt.u.accept.peer;
        }
        EXPECT_EQ(err, kMgErrNone);
        if (err) break;
        EXPECT_EQ(NCAddrGetPort(&from), LocalPortOf(clients[i]));
        EXPECT_FALSE(PeerClosed(clients[i]));
        held = conn;
    }
    EXPECT_GE(reports.Count(full), 1);
    if (NCIsConn(held)) NCClose(held);
    EXPECT_EQ(NCClose(l), kMgErrNone);
    EndStandingRead(&standing);
}

} // namespace
