// NC layer taking back and giving back: bytes, datagrams and connections
// given back come first to the next read or wait, a wait taken back leaves
// its connections for the next, and bytes that cannot be kept for want of
// memory close the connection.

#include "mgsource/network/connect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "mgsource/network/connectint.h"
#include "tests/mgsource/nc_layer_fixture.h"
#include "tests/support/failalloc.h"
#include "tests/support/report_capture.h"

namespace {

using namespace qxtest::nclayer;

// ---- Taking back and giving back ----------------------------------------------------

// Bytes given back come before everything the connection holds: before the
// peer's later bytes, and before what a read pending meanwhile has taken,
// which then runs again (and completes at once when they are enough).
// Unknown connections, listeners and bad arguments are refused.
TEST_F(NCTest, GivenBackBytesComeFirstToTheNextRead) {
    int peer = -1;
    const uInt32 conn = AcceptFromRaw(&peer);
    uInt16 port = 0;
    const uInt32 l = Listen(&port);
    const uChar abc[] = {'A', 'B', 'C'};
    EXPECT_FALSE(QXNCUnread(conn + 1, abc, 3));
    EXPECT_FALSE(QXNCUnread(l, abc, 3));
    EXPECT_FALSE(QXNCUnread(conn, nullptr, 3));
    EXPECT_FALSE(QXNCUnread(conn, abc, -1));
    EXPECT_TRUE(QXNCUnread(conn, nullptr, 0));
    // No read pending: the next read gets them first.
    ASSERT_EQ(send(peer, "DEF", 3, 0), 3);
    ASSERT_TRUE(WaitReadable(SocketOf(conn), 3));
    EXPECT_TRUE(QXNCUnread(conn, abc, 3));
    uChar out[6] = {};
    int32 len = 6;
    EXPECT_EQ(NCRead2(conn, out, &len, 0, nullptr, 0, kNCReadStandard), kMgErrNone);
    EXPECT_EQ(Text(out, len), "ABCDEF");
    // A read pending meanwhile that has taken "CD".
    Completions c;
    uChar buf[6] = {};
    len = 6;
    ASSERT_EQ(NCRead2(conn, buf, &len, 5000, Completions::Callback, c.Data(), kNCReadStandard), kNCErrPending);
    ASSERT_EQ(send(peer, "CD", 2, 0), 2);
    ASSERT_TRUE(PumpUntil([&] { return TakenBy(conn) == 2; }));
    EXPECT_TRUE(QXNCUnread(conn, abc, 2));
    EXPECT_EQ(TakenBy(conn), 4);
    ASSERT_EQ(send(peer, "EF", 2, 0), 2);
    ASSERT_TRUE(PumpUntil([&] { return c.Count() == 1; }));
    EXPECT_EQ(c.At(0).evt.err, kMgErrNone);
    EXPECT_EQ(Text(buf, c.At(0).evt.u.io.done), "ABCDEF");
    // Enough for the pending read: it completes at once.
    Completions d;
    len = 3;
    ASSERT_EQ(NCRead2(conn, buf, &len, 5000, Completions::Callback, d.Data(), kNCReadStandard), kNCErrPending);
    EXPECT_TRUE(QXNCUnread(conn, abc, 3));
    EXPECT_TRUE(PumpUntil([&] { return d.Count() == 1; }));
    EXPECT_EQ(Text(buf, d.At(0).evt.u.io.done), "ABC");
    EXPECT_EQ(NCClose(conn), kMgErrNone);
    EXPECT_FALSE(QXNCUnread(conn, abc, 3));
    EXPECT_EQ(NCClose(l), kMgErrNone);
}

// Bytes given back that the connection cannot keep for want of memory
// leave a hole in the stream: the connection is closed, so that no reader
// takes the peer's later bytes for them (before, those came next, as if
// they followed on). A read pending meanwhile, which had taken later bytes,
// ends with the memory error and none of them.
TEST_F(NCTest, BytesThatCannotBeGivenBackForWantOfMemoryCloseTheConnection) {
    qxtest::ReportCapture reports;
    // More than the small blocks the close itself takes.
    constexpr int32 kBack = 4096;
    std::vector<uChar> back(size_t(kBack), uChar('A'));
    for (const bool pending : {false, true}) {
        SCOPED_TRACE(pending ? "a read pending" : "no read pending");
        int peer = -1;
        const uInt32 conn = AcceptFromRaw(&peer);
        ASSERT_NE(conn, 0u);
        Completions c;
        uChar buf[8] = {};
        int32 len = 8;
        if (pending) {
            ASSERT_EQ(NCRead2(conn, buf, &len, 5000, Completions::Callback, c.Data(), kNCReadStandard), kNCErrPending);
            ASSERT_EQ(send(peer, "CD", 2, 0), 2);
            ASSERT_TRUE(PumpUntil([&] { return TakenBy(conn) == 2; }));
        } else {
            ASSERT_EQ(send(peer, "CD", 2, 0), 2);
            ASSERT_TRUE(WaitReadable(SocketOf(conn), 2));
        }
        {
            qxtest::FailAllocs dry{size_t(kBack)};
            EXPECT_FALSE(QXNCUnread(conn, back.data(), kBack));
            EXPECT_GT(dry.Refused(), 0);
        }
        if (pending) {
            ASSERT_TRUE(PumpUntil([&] { return c.Count() == 1; }));
            EXPECT_EQ(c.At(0).evt.err, kMgErrMemFull);
            EXPECT_EQ(c.At(0).evt.u.io.done, 0);
        }
        len = 8;
        EXPECT_NE(NCRead2(conn, buf, &len, 0, nullptr, 0, kNCReadStandard), kMgErrNone);
        EXPECT_EQ(len, 0);
        EXPECT_TRUE(PumpUntil([&] { return PeerClosed(peer); }));
        NCClose(conn); // closed already, once mended
        close(peer);
    }
}

// Kept bytes that cannot be cut back to what they keep for want of memory
// (neither a smaller buffer nor one of their size can be had) are followed
// by bytes already handed out: the read takes its own, and the connection
// is closed, so that no reader takes those for the peer's next ones (before,
// the next read got them as data). Kept bytes given back, which a read
// takes under the lock; the bytes a line read made at once (on a copy of
// its record) keeps after its line; and those a pending line read's step
// keeps.
TEST_F(NCTest, KeptBytesThatCannotBeCutBackCloseTheConnection) {
    qxtest::ReportCapture reports;
    // More than the small blocks the read and the close take.
    constexpr int32 kKept = 4096;
    constexpr size_t kDryFrom = 1024;
    std::vector<uChar> kept(static_cast<size_t>(kKept));
    for (size_t i = 0; i < kept.size(); ++i)
        kept[i] = uChar(i * 7 + 1);
    enum class Way { kGivenBack, kLineAtOnce, kLinePending };
    const std::pair<Way, const char*> ways[] = {
        {Way::kGivenBack, "given back"},
        {Way::kLineAtOnce, "after a line read at once"},
        {Way::kLinePending, "after a pending line read"},
    };
    for (const auto& [way, name] : ways) {
        SCOPED_TRACE(name);
        int peer = -1;
        const uInt32 conn = AcceptFromRaw(&peer);
        ASSERT_NE(conn, 0u);
        std::vector<uChar> buf(size_t(::nc::kNCReadAheadSize) * 2);
        int32 len = 0;
        Completions c;
        c.list.reserve(1); // delivered while the heap refuses
        std::vector<uChar> wire{'a', 'b', '\r', '\n'};
        wire.insert(wire.end(), kept.begin(), kept.end());
        if (way == Way::kGivenBack) {
            ASSERT_TRUE(QXNCUnread(conn, kept.data(), kKept));
        } else {
            // A first line makes the parking place of kept bytes, which the
            // second then takes without asking the heap.
            ASSERT_EQ(send(peer, "x\r\n", 3, 0), 3);
            ASSERT_TRUE(WaitReadable(SocketOf(conn), 3));
            len = 8192;
            ASSERT_EQ(NCRead2(conn, buf.data(), &len, 0, nullptr, 0, kNCReadLine), kMgErrNone);
            ASSERT_EQ(Text(buf.data(), len), "x\r\n");
            if (way == Way::kLinePending) {
                len = 8192;
                ASSERT_EQ(NCRead2(conn, buf.data(), &len, kWaitMs, Completions::Callback, c.Data(), kNCReadLine),
                          kNCErrPending);
            }
            ASSERT_EQ(send(peer, wire.data(), wire.size(), 0), ssize_t(wire.size()));
            ASSERT_TRUE(WaitReadable(SocketOf(conn), int(wire.size())));
        }
        {
            qxtest::FailAllocs dry{kDryFrom};
            switch (way) {
            case Way::kGivenBack:
                len = 8;
                EXPECT_EQ(NCRead2(conn, buf.data(), &len, 0, nullptr, 0, kNCReadStandard), kMgErrNone);
                ASSERT_EQ(len, 8);
                EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 8, kept.begin()));
                break;
            case Way::kLineAtOnce:
                len = 8192;
                EXPECT_EQ(NCRead2(conn, buf.data(), &len, 0, nullptr, 0, kNCReadLine), kMgErrNone);
                EXPECT_EQ(Text(buf.data(), len), "ab\r\n");
                break;
            case Way::kLinePending:
                ASSERT_TRUE(PumpUntil([&] { return c.Count() == 1; }));
                EXPECT_EQ(c.At(0).evt.err, kMgErrNone);
                EXPECT_EQ(Text(buf.data(), c.At(0).evt.u.io.done), "ab\r\n");
                break;
            }
            EXPECT_GT(dry.Refused(), 0);
        }
        // The next reader finds the connection closed, and so does the peer.
        len = int32(buf.size());
        EXPECT_NE(NCRead2(conn, buf.data(), &len, 0, nullptr, 0, kNCReadImmediate), kMgErrNone);
        EXPECT_EQ(len, 0);
        EXPECT_TRUE(PumpUntil([&] { return PeerClosed(peer); }));
        NCClose(conn); // closed already, once mended
    }
}

// A datagram given back is read before the next one, with its sender (cut
// to the reader's size); a read pending meanwhile completes with it.
TEST_F(NCTest, AGivenBackDatagramComesFirstToTheNextRead) {
    NCAddr local = IPAddr(kLoopback, 0);
    uInt32 a = 0, b = 0;
    ASSERT_EQ(NCConnect2(&local, nullptr, nullptr, 0, 0, &a, 0), 0);
    ASSERT_EQ(NCConnect2(&local, nullptr, nullptr, 0, 0, &b, 0), 0);
    int peer = -1;
    const uInt32 stream = AcceptFromRaw(&peer);
    const NCAddr sender = IPAddr(kLoopback, 1234);
    const uChar one[] = {'o', 'n', 'e'};
    EXPECT_FALSE(QXNCUnreadDatagram(stream, one, 3, &sender));
    EXPECT_FALSE(QXNCUnreadDatagram(b, one, 3, nullptr));
    EXPECT_FALSE(QXNCUnreadDatagram(b, nullptr, 3, &sender));
    EXPECT_FALSE(QXNCUnreadDatagram(b + 99, one, 3, &sender));
    NCAddr to = IPAddr(kLoopback, PortOf(b));
    uChar two[] = {'t', 'w', 'o'};
    ASSERT_EQ(NCWriteTo(a, two, 3, 0, 0, 0, &to), 0);
    ASSERT_TRUE(WaitReadable(SocketOf(b), 3));
    EXPECT_TRUE(QXNCUnreadDatagram(b, one, 3, &sender));
    EXPECT_TRUE(QXNCUnreadDatagram(b, two, 0, &sender)); // an empty one, ahead of it
    uChar buf[16] = {};
    NCAddr from{};
    int32 len = 16;
    EXPECT_EQ(NCReadFrom(b, buf, &len, 0, nullptr, 0, &from), kMgErrNone);
    EXPECT_EQ(len, 0);
    len = 2;
    EXPECT_EQ(NCReadFrom(b, buf, &len, 0, nullptr, 0, &from), kMgErrNone);
    EXPECT_EQ(Text(buf, len), "on");
    EXPECT_EQ(NCAddrGetPort(&from), 1234);
    len = 16;
    EXPECT_EQ(NCReadFrom(b, buf, &len, 0, nullptr, 0, &from), kMgErrNone);
    EXPECT_EQ(Text(buf, len), "two");
    EXPECT_EQ(NCAddrGetPort(&from), PortOf(a));
    Completions c;
    len = 16;
    ASSERT_EQ(NCReadFrom(b, buf, &len, 5000, Completions::Callback, c.Data(), nullptr), kNCErrPending);
    EXPECT_TRUE(QXNCUnreadDatagram(b, one, 3, &sender));
    ASSERT_TRUE(PumpUntil([&] { return c.Count() == 1; }));
    const NCEvt got = c.At(0).evt;
    EXPECT_EQ(got.err, kMgErrNone);
    EXPECT_EQ(got.u.dgram.count, 3);
    EXPECT_EQ(NCAddrGetPort(&got.u.dgram.from), 1234);
    EXPECT_EQ(Text(buf, 3), "one");
    EXPECT_EQ(NCClose(a), 0);
    EXPECT_EQ(NCClose(b), 0);
    EXPECT_EQ(NCClose(stream), 0);
}

// Whether a connection waits in the listener for a wait.
bool WaitsInListener(uInt32 listener) {
    ThMutexLock lock(::nc::gConnLock);
    NCRec* r = ::nc::Lookup(listener);
    return r && r->pbRead && r->pbRead->acceptQueue;
}

// A wait taken back never completes, and the next connection waits in the
// listener for the next wait. A connection given back goes to the front of
// the accept queue, or to a wait armed meanwhile.
TEST_F(NCTest, ATakenBackWaitLeavesConnectionsForTheNextWait) {
    uInt16 port = 0;
    const uInt32 l = Listen(&port);
    Completions c;
    uInt32 conn = 1;
    NCAddr from{};
    ASSERT_EQ(NCWaitOnListen(l, 5000, Completions::Callback, c.Data(), &conn, &from), kNCErrPending);
    EXPECT_FALSE(QXNCCancelWait(l, c.Data() + 1));
    EXPECT_FALSE(QXNCCancelWait(l + 99, c.Data()));
    EXPECT_TRUE(QXNCCancelWait(l, c.Data()));
    EXPECT_FALSE(QXNCCancelWait(l, c.Data())); // nothing armed any more
    const int peer = RawConnect(port);
    mRaw.push_back(peer);
    ASSERT_TRUE(PumpUntil([&] { return WaitsInListener(l); }));
    EXPECT_EQ(c.Count(), 0u);
    EXPECT_EQ(NCWaitOnListen(l, 0, Completions::Callback, c.Data(), &conn, &from), kMgErrNone); // 60 before
    ASSERT_NE(conn, 0u);
    EXPECT_FALSE(QXNCCancelWait(conn, c.Data())); // not a listener
    // Given back: the next wait gets it.
    EXPECT_FALSE(QXNCUnaccept(l, conn, nullptr));
    EXPECT_FALSE(QXNCUnaccept(conn, conn, &from));
    EXPECT_FALSE(QXNCUnaccept(l, conn + 99, &from));
    EXPECT_TRUE(QXNCUnaccept(l, conn, &from));
    uInt32 again = 0;
    NCAddr peerAgain{};
    EXPECT_EQ(NCWaitOnListen(l, 0, Completions::Callback, c.Data(), &again, &peerAgain), kMgErrNone);
    EXPECT_EQ(again, conn);
    EXPECT_EQ(NCAddrGetPort(&peerAgain), NCAddrGetPort(&from));
    // A wait armed meanwhile completes with it.
    Completions w;
    ASSERT_EQ(NCWaitOnListen(l, 5000, Completions::Callback, w.Data(), &again, &peerAgain), kNCErrPending);
    EXPECT_TRUE(QXNCUnaccept(l, conn, &from));
    ASSERT_TRUE(PumpUntil([&] { return w.Count() == 1; }));
    EXPECT_EQ(w.At(0).evt.err, kMgErrNone);
    EXPECT_EQ(w.At(0).evt.u.accept.newConn, conn);
    EXPECT_EQ(c.Count(), 0u);
    EXPECT_EQ(NCClose(conn), 0);
    EXPECT_EQ(NCClose(l), 0);
}

} // namespace
