// NC layer reads ahead and the poll handler: whether input waits unread,
// connections that ask for reads ahead, pending reads beside other
// connections' work, and the poll handler looking only at busy records.

#include "mgsource/network/connect.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mgsource/network/connectint.h"
#include "tests/mgsource/nc_layer_fixture.h"
#include "tests/support/wait_until.h"

namespace {

using namespace qxtest::nclayer;

// Whether a connection may hold input its reader has not taken: nothing
// after the peer's silence; the peer's bytes once they are there, until a
// read has taken them; bytes given back; a read under way; the peer's end
// of the stream. Unknown connections and listeners answer "may".
TEST_P(NCProviderTest, InputWaitingSaysWhetherAnythingIsLeftUnread) {
    int peer = -1;
    const uInt32 conn = AcceptFromRaw(&peer);
    ASSERT_NE(conn, 0u);
    uInt16 port = 0;
    const uInt32 l = Listen(&port);
    EXPECT_TRUE(QXNCInputWaiting(conn + 1));
    EXPECT_TRUE(QXNCInputWaiting(l));
    EXPECT_FALSE(QXNCInputWaiting(conn));
    const auto readAll = [&](int32 want, const std::string& expect) {
        uChar buf[16] = {};
        int32 len = want;
        Completions r;
        MgErr err = NCRead2(conn, buf, &len, kWaitMs, Completions::Callback, r.Data(), kNCReadStandard);
        if (err == kNCErrPending) {
            EXPECT_TRUE(QXNCInputWaiting(conn)); // a read under way
            ASSERT_TRUE(PumpUntil([&] { return r.Count() == 1; }));
            err = r.At(0).evt.err;
            len = r.At(0).evt.u.io.done;
        }
        EXPECT_EQ(err, kMgErrNone);
        EXPECT_EQ(Text(buf, len), expect);
    };
    ASSERT_EQ(send(peer, "abc", 3, 0), 3);
    EXPECT_TRUE(PumpUntil([&] { return QXNCInputWaiting(conn); }));
    ASSERT_NO_FATAL_FAILURE(readAll(3, "abc"));
    EXPECT_TRUE(PumpUntil([&] { return !QXNCInputWaiting(conn); }));
    const uChar x[] = {'x'};
    ASSERT_TRUE(QXNCUnread(conn, x, 1));
    EXPECT_TRUE(QXNCInputWaiting(conn));
    ASSERT_NO_FATAL_FAILURE(readAll(1, "x"));
    EXPECT_FALSE(QXNCInputWaiting(conn));
    ASSERT_EQ(shutdown(peer, SHUT_WR), 0);
    EXPECT_TRUE(PumpUntil([&] { return QXNCInputWaiting(conn); }));
    EXPECT_EQ(NCClose(conn), kMgErrNone);
    EXPECT_TRUE(QXNCInputWaiting(conn));
    EXPECT_EQ(NCClose(l), kMgErrNone);
}

// Connections that asked for their reads to go ahead have a read's bytes
// brought by an answer taken in later, not by a round trip the caller waits
// for, while the server has others to serve: another such connection open,
// or a client waiting at such a listener. One alone reads at once. Every
// byte still comes, in order. Only connections whose reads can go ahead
// (the proxied WinSock's) may ask.
TEST_P(NCProviderTest, ConnectionsThatAskForReadsAheadGetTheirBytesLaterWhileOthersWait) {
    int peerA = -1, peerB = -1;
    const uInt32 a = AcceptFromRaw(&peerA);
    const uInt32 b = AcceptFromRaw(&peerB);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    uInt16 port = 0;
    const uInt32 l = Listen(&port);
    const bool proxied = GetParam() == Provider::kProxy;
    EXPECT_FALSE(QXNCAskAhead(a + 99));
    EXPECT_EQ(QXNCAskAhead(l), proxied);
    EXPECT_EQ(QXNCAskAhead(a), proxied);
    EXPECT_EQ(QXNCAskAhead(b), proxied);
    // Sends a piece and reads it once the layer sees it there: at once, or
    // (ahead) with the answer later. The result of the read's call.
    const auto piece = [&](int peer, uInt32 conn, const std::string& sent) -> MgErr {
        EXPECT_EQ(send(peer, sent.data(), sent.size(), 0), ssize_t(sent.size()));
        EXPECT_TRUE(PumpUntil([&] { return QXNCInputWaiting(conn); }));
        uChar buf[16] = {};
        int32 len = int32(sent.size());
        Completions r;
        const MgErr first = NCRead2(conn, buf, &len, kWaitMs, Completions::Callback, r.Data(), kNCReadStandard);
        MgErr err = first;
        if (err == kNCErrPending) {
            EXPECT_TRUE(PumpUntil([&] { return r.Count() == 1; }));
            if (r.Count() != 1) return first;
            err = r.At(0).evt.err;
            len = r.At(0).evt.u.io.done;
        }
        EXPECT_EQ(err, kMgErrNone);
        EXPECT_EQ(Text(buf, len), sent);
        return first;
    };
    const MgErr pending = proxied ? MgErr(kNCErrPending) : MgErr(kMgErrNone);
    // Two open: each read goes ahead.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(piece(peerA, a, "a" + std::to_string(round)), pending) << round;
        EXPECT_EQ(piece(peerB, b, "b" + std::to_string(round)), pending) << round;
    }
    // One alone reads at once.
    EXPECT_EQ(NCClose(b), kMgErrNone);
    EXPECT_EQ(piece(peerA, a, "alone"), kMgErrNone);
    // A client waiting at the listener: ahead again.
    const int waiting = RawConnect(port);
    ASSERT_GE(waiting, 0);
    mRaw.push_back(waiting);
    const NCRec* listener = NConnInfo(l);
    ASSERT_NE(listener, nullptr);
    const auto listenerReady = [&] {
        QXFdSet set{};
        set.fd_count = 1;
        set.fd_array[0] = QXSocket(listener->socket);
        const QXTimeVal now{0, 0};
        return listener->funcs.select(1, &set, nullptr, nullptr, &now) == 1;
    };
    ASSERT_TRUE(PumpUntil(listenerReady));
    EXPECT_EQ(piece(peerA, a, "waiting"), pending);
    if (proxied) {
        // The poll handler takes the client from the backlog into the
        // listener's queue, no wait armed: the listener is no longer
        // reported ready, and the client still waits to be served.
        ASSERT_TRUE(PumpUntil([&] { return !listenerReady(); }));
        EXPECT_EQ(piece(peerA, a, "taken"), pending);
    }
    EXPECT_EQ(NCClose(a), kMgErrNone);
    EXPECT_FALSE(QXNCAskAhead(a));
    EXPECT_EQ(NCClose(l), kMgErrNone);
}

// Pending reads of one connection completed by the poll handler, while
// another thread reads a second connection at once and a third opens,
// reads, is written to and closes connections one after the other: each
// stream arrives whole and in order, every closed read ends once with
// "closed", and no read's buffer is used once its completion is delivered
// (each is a fresh allocation, let go at once).
TEST_P(NCProviderTest, PendingReadsBesideReadsAndClosesOfOtherConnectionsKeepTheirBytesInOrder) {
    constexpr int kBytes = 20000;
    constexpr int kCloses = 16;
    const auto pattern = [](int i) { return char('a' + (i * 7 + i / 26) % 26); };
    int peerA = -1, peerC = -1;
    const uInt32 a = AcceptFromRaw(&peerA);
    const uInt32 c = AcceptFromRaw(&peerC);
    ASSERT_NE(a, 0u);
    ASSERT_NE(c, 0u);
    const int lfd = RawListener(16);
    ASSERT_GE(lfd, 0);
    const uInt16 port = LocalPortOf(lfd);
    std::atomic<bool> stop{false};
    std::string fromC;
    std::atomic<int> closedOnce{0}, closeProblems{0};
    std::thread writer, readerC, closer;
    struct Join {
        std::atomic<bool>& stop;
        std::initializer_list<std::thread*> threads;
        ~Join() {
            stop = true;
            for (std::thread* t : threads)
                if (t->joinable()) t->join();
        }
    } join{stop, {&writer, &readerC, &closer}};
    writer = std::thread([&] {
        for (int i = 0; i < kBytes && !stop;) {
            char piece[97];
            const int n = std::min(int(sizeof(piece)), kBytes - i);
            for (int k = 0; k < n; ++k)
                piece[k] = pattern(i + k);
            if (send(peerA, piece, size_t(n), 0) != n || send(peerC, piece, size_t(n), 0) != n) return;
            i += n;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    readerC = std::thread([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(4 * kWaitMs);
        while (int(fromC.size()) < kBytes && !stop && std::chrono::steady_clock::now() < end) {
            uChar buf[300];
            int32 n = int32(std::min<size_t>(sizeof(buf), size_t(kBytes) - fromC.size()));
            const MgErr err = NCRead2(c, buf, &n, 0, nullptr, 0, kNCReadImmediate);
            if (err == 0) {
                fromC += Text(buf, n);
            } else if (err == kNCErrTimeout) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            } else {
                ADD_FAILURE() << "read at once: " << err;
                return;
            }
        }
    });
    closer = std::thread([&] {
        for (int k = 0; k < kCloses && !stop; ++k) {
            NCAddr remote = IPAddr(kLoopback, port);
            Completions connects, reads;
            uInt32 d = 0;
            const MgErr err = NCConnect2(nullptr, &remote, Completions::Callback, connects.Data(), kWaitMs, &d, 0);
            // The connect's completion comes from the poll handler, on the
            // test's main thread.
            if (err == kNCErrPending && !qxtest::WaitUntil([&] { return connects.Count() == 1; }, kWaitMs)) {
                ++closeProblems;
                return;
            }
            if (err != 0 && err != kNCErrPending) {
                ++closeProblems;
                return;
            }
            const int server = accept(lfd, nullptr, nullptr);
            auto buf = std::make_unique<uChar[]>(64);
            int32 len = 64;
            const MgErr r = NCRead2(d, buf.get(), &len, kWaitMs, Completions::Callback, reads.Data(), kNCReadStandard);
            // Bytes on their way while the read waits: its step may be with
            // the socket when the close comes.
            if (server >= 0) send(server, "xyz", 3, 0);
            if (k % 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_EQ(NCClose(d), 0);
            if (r == kNCErrPending && qxtest::WaitUntil([&] { return reads.Count() == 1; }, kWaitMs) &&
                reads.At(0).evt.err == kNCErrClosed)
                ++closedOnce;
            else
                ++closeProblems;
            buf.reset();
            if (server >= 0) close(server);
            if (reads.Count() > 1) ++closeProblems;
        }
    });
    // This thread's reads wait: the poll handler completes them.
    std::string fromA;
    Completions reads;
    for (size_t round = 0; int(fromA.size()) < kBytes && round < size_t(kBytes); ++round) {
        auto buf = std::make_unique<uChar[]>(500);
        int32 len = int32(std::min<size_t>(500, size_t(kBytes) - fromA.size()));
        const size_t before = reads.Count();
        const MgErr err = NCRead2(a, buf.get(), &len, kWaitMs, Completions::Callback, reads.Data(), kNCReadStandard);
        if (err == kNCErrPending) {
            ASSERT_TRUE(PumpUntil([&] { return reads.Count() == before + 1; }));
            const NCEvt evt = reads.At(before).evt;
            ASSERT_EQ(evt.err, 0);
            fromA += Text(buf.get(), evt.u.io.done);
        } else {
            ASSERT_EQ(err, 0);
            fromA += Text(buf.get(), len);
        }
    }
    // The closer's connects complete on this thread.
    EXPECT_TRUE(PumpUntil([&] { return closedOnce.load() + closeProblems.load() == kCloses; }, 4 * kWaitMs));
    readerC.join();
    closer.join();
    writer.join();
    std::string expected;
    for (int i = 0; i < kBytes; ++i)
        expected += pattern(i);
    EXPECT_EQ(fromA, expected);
    EXPECT_EQ(fromC, expected);
    EXPECT_EQ(closedOnce.load(), kCloses);
    EXPECT_EQ(closeProblems.load(), 0);
    EXPECT_EQ(NCClose(a), 0);
    EXPECT_EQ(NCClose(c), 0);
}

// The poll handler looks at the records that have news, not at every live
// one: with many idle connections (as many as the select list leaves room
// for) and one whose reads wait, a run looks at the busy one, not at the
// idle ones. (Looking at every record, each run looked at all of them.)
TEST_F(NCTest, ThePollHandlerLooksAtTheBusyConnectionNotAtEveryIdleOne) {
    constexpr int kIdle = 60;
    constexpr int kReads = 20;
    int peer = -1;
    const uInt32 busy = AcceptFromRaw(&peer);
    ASSERT_NE(busy, 0u);
    const int lfd = RawListener(kIdle);
    ASSERT_GE(lfd, 0);
    NCAddr remote = IPAddr(kLoopback, LocalPortOf(lfd));
    std::vector<uInt32> idle;
    Completions connects;
    size_t pending = 0;
    for (int i = 0; i < kIdle; ++i) {
        uInt32 d = 0;
        const MgErr err = NCConnect2(nullptr, &remote, Completions::Callback, connects.Data(), kWaitMs, &d, 0);
        ASSERT_TRUE(err == 0 || err == kNCErrPending) << err;
        idle.push_back(d);
        if (err == kNCErrPending) ++pending;
    }
    ASSERT_TRUE(PumpUntil([&] { return connects.Count() == pending; }));
    for (size_t i = 0; i < connects.Count(); ++i)
        EXPECT_EQ(connects.At(i).evt.err, 0);
    // The idle connections' steady writability is reported meanwhile: waited
    // for until a pump of 300 ms looks at no record (on a loaded machine the
    // first reports of some come late), within 30 s.
    uInt32 runs0 = 0, looked0 = 0;
    ::nc::PollLooks(&runs0, &looked0);
    for (int settle = 0; settle < 100; ++settle) {
        PumpUntil([] { return false; }, 300);
        const uInt32 lookedBefore = looked0;
        ::nc::PollLooks(&runs0, &looked0);
        if (looked0 == lookedBefore) break;
    }
    Completions reads;
    for (int k = 0; k < kReads; ++k) {
        uChar b = 0;
        int32 len = 1;
        ASSERT_EQ(NCRead2(busy, &b, &len, kWaitMs, Completions::Callback, reads.Data(), kNCReadStandard),
                  kNCErrPending);
        ASSERT_EQ(send(peer, "x", 1, 0), 1);
        ASSERT_TRUE(PumpUntil([&] { return reads.Count() == size_t(k + 1); }));
        EXPECT_EQ(reads.At(size_t(k)).evt.err, 0);
    }
    uInt32 runs1 = 0, looked1 = 0;
    ::nc::PollLooks(&runs1, &looked1);
    const uInt32 runs = runs1 - runs0, looked = looked1 - looked0;
    std::printf("[ looks    ] %d idle connections, 1 busy: %u poll runs looked at %u records (%.2f a run)\n", kIdle,
                unsigned(runs), unsigned(looked), runs ? double(looked) / runs : 0.0);
    EXPECT_GE(runs, uInt32(kReads));
    // Looking at every record would be some 60 a run; a loaded machine may
    // still bring an idle connection's late report (once each at most) and
    // a second look at the busy one.
    EXPECT_LE(looked, 2 * runs + uInt32(kIdle)) << "the poll handler looks at idle connections";
    for (uInt32 d : idle)
        EXPECT_EQ(NCClose(d), 0);
    EXPECT_EQ(NCClose(busy), 0);
}

// A connection between its requests: its read waits for bytes and its
// socket stays writable. The select thread reports that writability once
// per interval for as long as it lasts; it gives the poll handler nothing
// to do and must not wake it (each wake was a main-loop pass for nothing,
// every interval, and a hand-over a request arriving meanwhile waited
// behind). The bytes that come still complete the read at once.
TEST_F(NCTest, AWaitingReadOnAWritableSocketDoesNotWakeThePollHandlerEachInterval) {
    int peer = -1;
    const uInt32 conn = AcceptFromRaw(&peer);
    ASSERT_NE(conn, 0u);
    uChar b[4] = {};
    int32 len = 1;
    Completions reads;
    ASSERT_EQ(NCRead2(conn, b, &len, -1, Completions::Callback, reads.Data(), kNCReadStandard), kNCErrPending);
    // The accept's and the read's own wakes have passed.
    PumpUntil([] { return false; }, 100);
    uInt32 runs0 = 0, looked0 = 0, runs1 = 0, looked1 = 0;
    ::nc::PollLooks(&runs0, &looked0);
    constexpr int kIdleMs = 400; // some 200 intervals of the select thread
    PumpUntil([] { return false; }, kIdleMs);
    ::nc::PollLooks(&runs1, &looked1);
    EXPECT_EQ(reads.Count(), 0u);
    // Before, about one run an interval; a late report of the accept's may
    // still bring one.
    EXPECT_LE(runs1 - runs0, 2u) << "the poll handler woke for a writable socket whose read waits";
    ASSERT_EQ(send(peer, "y", 1, 0), 1);
    ASSERT_TRUE(PumpUntil([&] { return reads.Count() == 1; }));
    EXPECT_EQ(reads.At(0).evt.err, 0);
    EXPECT_EQ(reads.At(0).evt.u.io.done, 1);
    EXPECT_EQ(b[0], 'y');
    EXPECT_EQ(NCClose(conn), 0);
}

} // namespace
