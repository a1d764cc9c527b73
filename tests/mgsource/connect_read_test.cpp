// NC layer reads on loopback sockets: the four read modes, bytes kept
// between reads, a second read while one pends, the peer's close, a
// listener closed under its waits, reads taken back, and datagrams.

#include "mgsource/network/connect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "tests/mgsource/nc_layer_fixture.h"
#include "tests/support/wait_until.h"

namespace {

using namespace qxtest::nclayer;

// ---- Read modes ---------------------------------------------------------------------------

struct ReadCase {
    const char* name;
    int32 mode;
    const char* peerSends; // before the read
    int32 len;
    int32 timeout;
    MgErr err;
    const char* got;  // the bytes the read hands out
    const char* next; // what an immediate read finds afterwards ("" for nothing)
};

class NCReadModes : public NCTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(NCReadModes, Table) {
    const ReadCase& c = GetParam();
    int peer = -1;
    const uInt32 conn = AcceptFromRaw(&peer);
    const size_t sent = std::strlen(c.peerSends);
    if (sent) {
        ASSERT_EQ(send(peer, c.peerSends, sent, 0), ssize_t(sent));
        ASSERT_TRUE(WaitReadable(SocketOf(conn), int(sent)));
    }
    std::vector<uChar> buf(size_t(c.len) + 1, 0);
    int32 len = c.len;
    Completions done;
    MgErr err = NCRead2(conn, buf.data(), &len, c.timeout, Completions::Callback, done.Data(), c.mode);
    if (err == kNCErrPending) {
        ASSERT_NE(c.timeout, 0);
        ASSERT_TRUE(PumpUntil([&] { return done.Count() == 1; }));
        const NCEvt e = done.At(0).evt;
        EXPECT_EQ(e.what, kNCReadDone);
        EXPECT_EQ(e.u.io.reqLen, c.len);
        EXPECT_EQ(e.u.io.buffer, buf.data());
        err = e.err;
        len = e.u.io.done;
    }
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), size_t(len)), c.got);
    uChar rest[32] = {};
    int32 restLen = 32;
    const MgErr restErr = NCRead2(conn, rest, &restLen, 0, nullptr, 0, kNCReadImmediate);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rest), size_t(restLen)), c.next);
    EXPECT_EQ(restErr, std::strlen(c.next) ? MgErr(kMgErrNone) : MgErr(kNCErrTimeout));
}

const ReadCase kReadCases[] = {
    {"StandardPartialNoWait", kNCReadStandard, "abc", 5, 0, kNCErrTimeout, "abc", ""},
    {"StandardWholeNoWait", kNCReadStandard, "abcdef", 5, 0, 0, "abcde", "f"},
    {"StandardNothingNoWait", kNCReadStandard, "", 5, 0, kNCErrTimeout, "", ""},
    {"StandardPartialTimesOut", kNCReadStandard, "abc", 5, 50, kNCErrTimeout, "abc", ""},
    {"StandardNothingTimesOut", kNCReadStandard, "", 5, 50, kNCErrTimeout, "", ""},
    {"BufferedPartialNoWait", kNCReadBuffered, "abc", 5, 0, kNCErrTimeout, "", "abc"},
    {"BufferedWholeNoWait", kNCReadBuffered, "abcde", 5, 0, 0, "abcde", ""},
    {"BufferedPartialTimesOut", kNCReadBuffered, "abc", 5, 50, kNCErrTimeout, "", "abc"},
    {"BufferedNothingTimesOut", kNCReadBuffered, "", 5, 50, kNCErrTimeout, "", ""},
    {"LineEndsAtCrLf", kNCReadLine, "ab\r\ncd", 10, 0, 0, "ab\r\n", "cd"},
    {"LineEndsAtCrLfWithWait", kNCReadLine, "ab\r\ncd", 10, 50, 0, "ab\r\n", "cd"},
    {"LineFullLengthWithoutCrLf", kNCReadLine, "abcdef", 4, 0, 0, "abcd", "ef"},
    {"LineWithoutCrLfNoWait", kNCReadLine, "abc", 10, 0, kNCErrTimeout, "", "abc"},
    {"LineWithoutCrLfTimesOut", kNCReadLine, "abc", 10, 50, kNCErrTimeout, "", "abc"},
    {"LineNothingNoWait", kNCReadLine, "", 10, 0, kNCErrTimeout, "", ""},
    {"ImmediateSomeNoWait", kNCReadImmediate, "a", 10, 0, 0, "a", ""},
    {"ImmediateSomeWithWait", kNCReadImmediate, "a", 10, 50, 0, "a", ""},
    {"ImmediateNothingNoWait", kNCReadImmediate, "", 10, 0, kNCErrTimeout, "", ""},
    {"ImmediateNothingTimesOut", kNCReadImmediate, "", 10, 50, kNCErrTimeout, "", ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, NCReadModes, ::testing::ValuesIn(kReadCases),
                         [](const ::testing::TestParamInfo<ReadCase>& i) { return std::string(i.param.name); });

TEST_F(NCTest, BufferedBytesComeFirstAndLineReadsSpanArrivals) {
    int peer = -1;
    const uInt32 conn = AcceptFromRaw(&peer);
    ASSERT_EQ(send(peer, "ab\r", 3, 0), 3);
    ASSERT_TRUE(WaitReadable(SocketOf(conn), 3));
    uChar buf[16] = {};
    int32 len = 16;
    Completions done;
    // A CR at the end of one arrival and its LF in the next still end the line.
    ASSERT_EQ(NCRead2(conn, buf, &len, 5000, Completions::Callback, done.Data(), kNCReadLine), kNCErrPending);
    ASSERT_EQ(send(peer, "\nxyz", 4, 0), 4);
    ASSERT_TRUE(PumpUntil([&] { return done.Count() == 1; }));
    EXPECT_EQ(done.At(0).evt.err, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), size_t(done.At(0).evt.u.io.done)), "ab\r\n");
    // "xyz" stays buffered; a standard read of 5 takes it first, then waits
    // for the rest.
    ASSERT_EQ(send(peer, "12", 2, 0), 2);
    ASSERT_TRUE(WaitReadable(SocketOf(conn), 2));
    len = 5;
    EXPECT_EQ(NCRead2(conn, buf, &len, 0, nullptr, 0, kNCReadStandard), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "xyz12");
}

TEST_P(NCProviderTest, SecondReadWhilePendingIsBusyAndCloseCompletesBoth) {
    int peer = -1;
    const uInt32 conn = AcceptFromRaw(&peer);
    // Fill the peer's receive window: the write stays pending.
    std::vector<uChar> big(16 << 20, 'x');
    uChar buf[8];
    int32 len = 8;
    Completions c;
    ASSERT_EQ(NCRead2(conn, buf, &len, -1, Completions::Callback, c.Data(), kNCReadStandard), kNCErrPending);
    len = 8;
    EXPECT_EQ(NCRead2(conn, buf, &len, -1, Completions::Callback, c.Data(), kNCReadStandard), kNCErrBusy);
    int32 wlen = int32(big.size());
    ASSERT_EQ(NCWrite2(conn, big.data(), &wlen, -1, Completions::Callback, c.Data()), kNCErrPending);
    int32 again = 4;
    EXPECT_EQ(NCWrite2(conn, big.data(), &again, -1, Completions::Callback, c.Data()), kNCErrBusy);
    ASSERT_EQ(NCClose(conn), 0);
    // Both completions were delivered before NCClose returned.
    ASSERT_EQ(c.Count(), 2u);
    std::vector<int32> whats = {c.At(0).evt.what, c.At(1).evt.what};
    std::sort(whats.begin(), whats.end());
    EXPECT_EQ(whats, (std::vector<int32>{kNCReadDone, kNCWriteDone}));
    EXPECT_EQ(c.At(0).evt.err, kNCErrClosed);
    EXPECT_EQ(c.At(1).evt.err, kNCErrClosed);
    EXPECT_EQ(c.At(0).conn, conn);
    EXPECT_EQ(NCConnectionCount(), 0);
}

TEST_P(NCProviderTest, PeerCloseCompletesTheReadWith66AndTheBytesSoFar) {
    int peer = -1;
    const uInt32 conn = AcceptFromRaw(&peer);
    uChar buf[10];
    int32 len = 10;
    Completions c;
    ASSERT_EQ(NCRead2(conn, buf, &len, -1, Completions::Callback, c.Data(), kNCReadStandard), kNCErrPending);
    ASSERT_EQ(send(peer, "xy", 2, 0), 2);
    shutdown(peer, SHUT_WR);
    ASSERT_TRUE(PumpUntil([&] { return c.Count() == 1; }));
    EXPECT_EQ(c.At(0).evt.err, kNCErrClosed);
    EXPECT_EQ(c.At(0).evt.u.io.done, 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 2), "xy");
}

TEST_P(NCProviderTest, ClosingAListenerClosesUncollectedConnectionsAndCompletesTheWait) {
    uInt16 port = 0;
    const uInt32 l = Listen(&port);
    mRaw.push_back(RawConnect(port));
    // Let the layer accept it into the queue: a wait that collects nothing yet
    // is armed only after a pass of the poll handler.
    ASSERT_TRUE(PumpUntil([&] { return NCConnectionCount() == 2; }));
    Completions c;
    uInt32 conn = 0;
    ASSERT_EQ(NCWaitOnListen(l, -1, Completions::Callback, c.Data(), &conn, nullptr), 0);
    ASSERT_NE(conn, 0u);
    mRaw.push_back(RawConnect(port));
    ASSERT_TRUE(PumpUntil([&] { return NCConnectionCount() == 3; }));
    EXPECT_EQ(NCWaitOnListen(l, 0, Completions::Callback, c.Data(), &conn, nullptr), 0); // queued one
    ASSERT_EQ(NCWaitOnListen(l, -1, Completions::Callback, c.Data(), &conn, nullptr), kNCErrPending);
    mRaw.push_back(RawConnect(port));
    ASSERT_TRUE(PumpUntil([&] { return c.Count() == 1; }));
    ASSERT_EQ(NCWaitOnListen(l, -1, Completions::Callback, c.Data(), &conn, nullptr), kNCErrPending);
    // An uncollected connection waits in the queue when the listener closes.
    mRaw.push_back(RawConnect(port));
    ASSERT_TRUE(PumpUntil([&] { return c.Count() == 2; }));
    const int32 before = NCConnectionCount();
    ASSERT_EQ(NCWaitOnListen(l, 50, Completions::Callback, c.Data(), &conn, nullptr), kNCErrPending);
    ASSERT_TRUE(PumpUntil([&] { return c.Count() == 3; }));
    EXPECT_EQ(c.At(2).evt.err, kNCErrTimeout); // nothing came within 50 ms
    EXPECT_EQ(c.At(2).evt.u.accept.newConn, 0u);
    mRaw.push_back(RawConnect(port));
    ASSERT_TRUE(PumpUntil([&] { return NCConnectionCount() == before + 1; }));
    ASSERT_EQ(NCWaitOnListen(l, 0, Completions::Callback, c.Data(), &conn, nullptr), 0);
    ASSERT_EQ(NCWaitOnListen(l, -1, Completions::Callback, c.Data(), &conn, nullptr), kNCErrPending);
    EXPECT_EQ(NCClose(l), 0);
    ASSERT_EQ(c.Count(), 4u);
    EXPECT_EQ(c.At(3).evt.what, kNCAcceptDone);
    EXPECT_EQ(c.At(3).evt.err, kNCErrClosed);
    EXPECT_EQ(c.At(3).evt.u.accept.newConn, 0u);
}

// A pending read taken back in each mode that can hold a partial read: only
// the read of that user data, once; the bytes it had taken come first to
// the next read, its callback never runs, and the connection is not busy.
// A read whose completion is already on its way cannot be taken back.
TEST_F(NCTest, ACancelledReadGivesItsBytesBackAndNeverCompletes) {
    int peer = -1;
    const uInt32 conn = AcceptFromRaw(&peer);
    for (const int32 mode : {kNCReadStandard, kNCReadBuffered, kNCReadLine}) {
        SCOPED_TRACE(mode);
        uChar buf[6] = {};
        int32 len = 6;
        Completions c;
        ASSERT_EQ(NCRead2(conn, buf, &len, 5000, Completions::Callback, c.Data(), mode), kNCErrPending);
        ASSERT_EQ(send(peer, "ABC", 3, 0), 3);
        ASSERT_TRUE(PumpUntil([&] { return TakenBy(conn) == 3; }));
        EXPECT_FALSE(QXNCCancelRead(conn, c.Data() + 1));
        EXPECT_FALSE(QXNCCancelRead(conn + 1, c.Data()));
        EXPECT_TRUE(QXNCCancelRead(conn, c.Data()));
        EXPECT_FALSE(QXNCCancelRead(conn, c.Data())); // nothing pends any more
        EXPECT_EQ(TakenBy(conn), -1);
        ASSERT_EQ(send(peer, "DEF", 3, 0), 3);
        ASSERT_TRUE(WaitReadable(SocketOf(conn), 3));
        uChar out[6] = {};
        len = 6;
        EXPECT_EQ(NCRead2(conn, out, &len, 0, nullptr, 0, kNCReadStandard), kMgErrNone); // 57 before
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), size_t(len)), "ABCDEF");
        EXPECT_EQ(c.Count(), 0u);
    }
    // Taken back from its own completion: too late.
    uChar buf[3] = {};
    int32 len = 3;
    Completions c;
    std::atomic<int32> lateCancel{-1};
    c.hook = [&](NCEvt* evt, uInt32 from) { lateCancel = QXNCCancelRead(from, evt->userData) ? 1 : 0; };
    ASSERT_EQ(NCRead2(conn, buf, &len, 5000, Completions::Callback, c.Data(), kNCReadStandard), kNCErrPending);
    ASSERT_EQ(send(peer, "xyz", 3, 0), 3);
    ASSERT_TRUE(PumpUntil([&] { return c.Count() == 1; }));
    EXPECT_EQ(lateCancel.load(), 0);
    EXPECT_EQ(c.At(0).evt.err, kMgErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "xyz");
    EXPECT_EQ(NCClose(conn), kMgErrNone);
}

// A datagram read taken back: the next datagram waits for the next reader.
TEST_F(NCTest, ACancelledDatagramReadLeavesTheNextDatagramForTheNextReader) {
    NCAddr local = IPAddr(kLoopback, 0);
    uInt32 a = 0, b = 0;
    ASSERT_EQ(NCConnect2(&local, nullptr, nullptr, 0, 0, &a, 0), 0);
    ASSERT_EQ(NCConnect2(&local, nullptr, nullptr, 0, 0, &b, 0), 0);
    uChar buf[16] = {};
    int32 len = 16;
    Completions c;
    ASSERT_EQ(NCReadFrom(b, buf, &len, 5000, Completions::Callback, c.Data(), nullptr), kNCErrPending);
    EXPECT_TRUE(QXNCCancelRead(b, c.Data()));
    NCAddr to = IPAddr(kLoopback, PortOf(b));
    uChar msg[] = "datagram";
    ASSERT_EQ(NCWriteTo(a, msg, 8, 0, 0, 0, &to), 0);
    ASSERT_TRUE(WaitReadable(SocketOf(b), 8));
    len = 16;
    EXPECT_EQ(NCReadFrom(b, buf, &len, 0, nullptr, 0, nullptr), kMgErrNone); // 57 before
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), size_t(len)), "datagram");
    EXPECT_EQ(c.Count(), 0u);
    EXPECT_EQ(NCClose(a), kMgErrNone);
    EXPECT_EQ(NCClose(b), kMgErrNone);
}

// ---- Datagrams ------------------------------------------------------------------------------

TEST_P(NCProviderTest, DatagramsSendReceiveAndMulticastRefused) {
    NCAddr local = IPAddr(kLoopback, 0);
    uInt32 a = 0, b = 0;
    ASSERT_EQ(NCConnect2(&local, nullptr, nullptr, 0, 0, &a, 0), 0);
    ASSERT_EQ(NCConnect2(&local, nullptr, nullptr, 0, 0, &b, 0), 0);
    const uInt16 portA = PortOf(a), portB = PortOf(b);
    ASSERT_NE(portB, 0);
    uChar buf[64];
    int32 len = 64;
    EXPECT_EQ(NCReadFrom(b, buf, &len, 0, nullptr, 0, nullptr), kNCErrTimeout);
    EXPECT_EQ(len, 0);
    Completions c;
    len = 64;
    ASSERT_EQ(NCReadFrom(b, buf, &len, 5000, Completions::Callback, c.Data(), nullptr), kNCErrPending);
    NCAddr to = IPAddr(kLoopback, portB);
    uChar msg[] = "datagram";
    EXPECT_EQ(NCWriteTo(a, msg, 8, 0, 0, 0, &to), 0);
    ASSERT_TRUE(PumpUntil([&] { return c.Count() == 1; }));
    const NCEvt e = c.At(0).evt;
    EXPECT_EQ(e.what, kNCDatagramDone);
    EXPECT_EQ(e.err, 0);
    EXPECT_EQ(e.u.dgram.count, 8);
    EXPECT_EQ(e.u.dgram.from.addr, kLoopback);
    EXPECT_EQ(NCAddrGetPort(&e.u.dgram.from), portA);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 8), "datagram");
    // Synchronous receive of a second datagram once it is there: the
    // machine's socket tells; through the proxy an immediate read answers
    // "timed out" until then.
    EXPECT_EQ(NCWriteTo(a, msg, 4, 0, 0, 0, &to), 0);
    if (GetParam() == Provider::kLinux) {
        ASSERT_TRUE(WaitReadable(SocketOf(b), 4));
    }
    NCAddr from{};
    MgErr got = kNCErrTimeout;
    ASSERT_TRUE(qxtest::WaitUntil(
        [&] {
            len = 64;
            got = NCReadFrom(b, buf, &len, 0, nullptr, 0, &from);
            return got != kNCErrTimeout;
        },
        kWaitMs));
    EXPECT_EQ(got, 0);
    EXPECT_EQ(len, 4);
    EXPECT_EQ(NCAddrGetPort(&from), portA);
    // A multicast destination on a plain datagram connection is refused.
    NCAddr group = IPAddr(0xEF010203, portB); // 239.1.2.3
    EXPECT_EQ(NCWriteTo(a, msg, 8, 0, 0, 0, &group), kNCErrMulticast);
    // Stream calls on a datagram connection are argument errors.
    len = 4;
    EXPECT_EQ(NCRead2(a, buf, &len, 0, nullptr, 0, 0), 1);
}

} // namespace
