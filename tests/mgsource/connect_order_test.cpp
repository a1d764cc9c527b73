// NC layer order and bounds under concurrency: reads and waits behind a
// completion that may give back what it brought, completions with no
// memory left, a fired time-out of an ended wait, clients beyond what a
// listener holds, and name look-ups across the layer's end.

#include "mgsource/network/connect.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "mgsource/network/connectint.h"
#include "mgsource/network/ncseams.h"
#include "mgsource/threads/occurmgr.h"
#include "tests/mgsource/nc_layer_fixture.h"
#include "tests/support/failalloc.h"
#include "tests/support/seam_scope.h"
#include "tests/support/wait_until.h"

namespace {

using namespace qxtest::nclayer;

// ---- Order and bounds under concurrency -------------------------------------------------

// A read's completion is being delivered on one thread (here held in its
// callback, as a stopped reader's is while it decides to give the bytes
// back) while another thread reads the same connection: that read waits
// behind the completion, so bytes given back from it come first, and the
// later bytes after them. The callback's own thread reads on meanwhile.
TEST_F(NCTest, AReadWaitsBehindAReadCompletionThatMayGiveItsBytesBack) {
    int peer = -1;
    const uInt32 conn = AcceptFromRaw(&peer);
    // 1. Given back from the callback: another thread's read gets them first.
    uChar first[3] = {};
    int32 len = 3;
    Completions held;
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    held.hook = [&](NCEvt* evt, uInt32 from) {
        entered.set_value();
        EXPECT_EQ(released.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
        EXPECT_TRUE(QXNCUnread(from, first, evt->u.io.done));
    };
    ASSERT_EQ(NCRead2(conn, first, &len, 5000, Completions::Callback, held.Data(), kNCReadStandard), kNCErrPending);
    ASSERT_EQ(send(peer, "ABC", 3, 0), 3);
    uChar second[3] = {};
    int32 secondLen = 3;
    MgErr secondErr = -1;
    Completions other;
    std::thread reader([&] {
        const bool in = entered.get_future().wait_for(std::chrono::milliseconds(kWaitMs)) == std::future_status::ready;
        EXPECT_TRUE(in);
        if (in && send(peer, "DEF", 3, 0) == 3 && WaitReadable(SocketOf(conn), 3))
            secondErr = NCRead2(conn, second, &secondLen, 5000, Completions::Callback, other.Data(), kNCReadStandard);
        release.set_value();
    });
    EXPECT_TRUE(PumpUntil([&] { return held.Count() == 1; }));
    reader.join();
    EXPECT_EQ(secondErr, kNCErrPending); // 0 with "DEF" before
    ASSERT_TRUE(PumpUntil([&] { return other.Count() == 1; }));
    EXPECT_EQ(other.At(0).evt.err, kMgErrNone);
    EXPECT_EQ(Text(second, other.At(0).evt.u.io.done), "ABC");
    uChar rest[3] = {};
    len = 3;
    EXPECT_EQ(NCRead2(conn, rest, &len, 0, nullptr, 0, kNCReadStandard), kMgErrNone);
    EXPECT_EQ(Text(rest, len), "DEF");
    // 2. The callback's own thread reads the next bytes at once.
    Completions own;
    uChar next[3] = {}, more[3] = {};
    int32 moreLen = 3;
    MgErr moreErr = -1;
    own.hook = [&](NCEvt*, uInt32 from) { moreErr = NCRead2(from, more, &moreLen, 0, nullptr, 0, kNCReadStandard); };
    len = 3;
    ASSERT_EQ(NCRead2(conn, next, &len, 5000, Completions::Callback, own.Data(), kNCReadStandard), kNCErrPending);
    ASSERT_EQ(send(peer, "MNOPQR", 6, 0), 6);
    ASSERT_TRUE(PumpUntil([&] { return own.Count() == 1; }));
    EXPECT_EQ(Text(next, 3), "MNO");
    EXPECT_EQ(moreErr, kMgErrNone);
    EXPECT_EQ(Text(more, moreLen), "PQR");
    EXPECT_EQ(NCClose(conn), kMgErrNone);
}

// An accept's completion whose callback keeps a hold on it (its caller
// decides on another thread whether it wants the connection, as a name
// look-up of the TCP primitives does): the listener's next client waits in
// the accept queue behind it, a wait that must not wait finds nothing and
// another waits; the connection given back and the hold ended, that wait
// gets it, and the next wait the later client.
TEST_F(NCTest, AWaitWaitsBehindAnAcceptCompletionThatMayGiveItsConnectionBack) {
    uInt16 port = 0;
    const uInt32 l = Listen(&port);
    EXPECT_EQ(QXNCHoldGiveBack(), 0u); // outside any callback
    Completions held;
    uInt32 hold = 0;
    held.hook = [&](NCEvt*, uInt32) { hold = QXNCHoldGiveBack(); };
    uInt32 conn = 0;
    NCAddr from{};
    ASSERT_EQ(NCWaitOnListen(l, kWaitMs, Completions::Callback, held.Data(), &conn, &from), kNCErrPending);
    const int first = RawConnect(port);
    mRaw.push_back(first);
    ASSERT_TRUE(PumpUntil([&] { return held.Count() == 1; }));
    ASSERT_NE(hold, 0u);
    const NCEvt evt = held.At(0).evt;
    ASSERT_EQ(evt.err, kMgErrNone);
    const int second = RawConnect(port);
    mRaw.push_back(second);
    ASSERT_TRUE(PumpUntil([&] { return WaitingInListener(l) == 1; }));
    Completions next;
    EXPECT_EQ(NCWaitOnListen(l, 0, Completions::Callback, next.Data(), &conn, &from), kNCErrTimeout);
    ASSERT_EQ(NCWaitOnListen(l, kWaitMs, Completions::Callback, next.Data(), &conn, &from), kNCErrPending);
    std::thread giver([&] {
        EXPECT_TRUE(QXNCUnaccept(l, evt.u.accept.newConn, &evt.u.accept.peer));
        QXNCEndGiveBack(hold);
    });
    giver.join();
    ASSERT_TRUE(PumpUntil([&] { return next.Count() == 1; }));
    const Completions::Entry e = next.At(0);
    EXPECT_EQ(e.evt.err, kMgErrNone);
    EXPECT_EQ(e.evt.u.accept.newConn, evt.u.accept.newConn);
    EXPECT_EQ(NCAddrGetPort(&e.evt.u.accept.peer), LocalPortOf(first));
    QXNCEndGiveBack(hold); // ended already: nothing changes
    uInt32 later = 0;
    EXPECT_EQ(NCWaitOnListen(l, 0, Completions::Callback, next.Data(), &later, &from), kMgErrNone);
    EXPECT_EQ(NCAddrGetPort(&from), LocalPortOf(second));
    EXPECT_EQ(NCClose(later), kMgErrNone);
    EXPECT_EQ(NCClose(evt.u.accept.newConn), kMgErrNone);
    EXPECT_EQ(NCClose(l), kMgErrNone);
}

// Noting a read's or an accept's completion as on its way takes no memory:
// with none to be had, a datagram given back to a pending read completes it
// with its bytes, and the next read goes on (before, the note threw under
// the connections lock and ended the process).
TEST_F(NCTest, AReadCompletedWithNoMemoryLeftKeepsItsDatagram) {
    NCAddr local = IPAddr(kLoopback, 0);
    uInt32 a = 0, b = 0;
    ASSERT_EQ(NCConnect2(&local, nullptr, nullptr, 0, 0, &a, 0), 0);
    ASSERT_EQ(NCConnect2(&local, nullptr, nullptr, 0, 0, &b, 0), 0);
    const NCAddr sender = IPAddr(kLoopback, 1234);
    const uChar one[] = {'o', 'n', 'e'};
    uChar buf[16] = {};
    int32 len = 16;
    NCAddr from{};
    Completions c;
    c.list.reserve(1); // the completion is delivered within the call
    ASSERT_EQ(NCReadFrom(b, buf, &len, 5000, Completions::Callback, c.Data(), &from), kNCErrPending);
    {
        qxtest::FailAllocs dry{1};
        EXPECT_TRUE(QXNCUnreadDatagram(b, one, 3, &sender));
    }
    ASSERT_TRUE(PumpUntil([&] { return c.Count() == 1; }));
    EXPECT_EQ(c.At(0).evt.err, kMgErrNone);
    EXPECT_EQ(c.At(0).evt.u.dgram.count, 3);
    EXPECT_EQ(Text(buf, 3), "one");
    // Delivered: the next read takes the next datagram at once.
    NCAddr to = IPAddr(kLoopback, PortOf(b));
    uChar two[] = {'t', 'w', 'o'};
    ASSERT_EQ(NCWriteTo(a, two, 3, 0, 0, 0, &to), 0);
    ASSERT_TRUE(WaitReadable(SocketOf(b), 3));
    len = 16;
    EXPECT_EQ(NCReadFrom(b, buf, &len, 0, nullptr, 0, &from), kMgErrNone);
    EXPECT_EQ(Text(buf, len), "two");
    EXPECT_EQ(NCClose(a), 0);
    EXPECT_EQ(NCClose(b), 0);
}

// The same for an accept: a connection given back to a listener's armed
// wait with no memory to be had completes the wait with it.
TEST_F(NCTest, AnAcceptCompletedWithNoMemoryLeftKeepsItsConnection) {
    int peer = -1;
    const uInt32 conn = AcceptFromRaw(&peer);
    ASSERT_NE(conn, 0u);
    uInt16 port = 0;
    const uInt32 l = Listen(&port);
    Completions c;
    c.list.reserve(1); // the completion is delivered within the call
    uInt32 got = 0;
    NCAddr from{};
    ASSERT_EQ(NCWaitOnListen(l, kWaitMs, Completions::Callback, c.Data(), &got, &from), kNCErrPending);
    const NCAddr back = IPAddr(kLoopback, 4321);
    {
        qxtest::FailAllocs dry{1};
        EXPECT_TRUE(QXNCUnaccept(l, conn, &back));
    }
    ASSERT_TRUE(PumpUntil([&] { return c.Count() == 1; }));
    const NCEvt evt = c.At(0).evt;
    EXPECT_EQ(evt.err, kMgErrNone);
    EXPECT_EQ(evt.u.accept.newConn, conn);
    EXPECT_EQ(NCAddrGetPort(&evt.u.accept.peer), 4321);
    // Delivered: the listener's next client goes to the next wait at once.
    const int next = RawConnect(port);
    mRaw.push_back(next);
    ASSERT_TRUE(PumpUntil([&] { return WaitingInListener(l) == 1; }));
    uInt32 later = 0;
    EXPECT_EQ(NCWaitOnListen(l, 0, Completions::Callback, c.Data(), &later, &from), kMgErrNone);
    EXPECT_EQ(NCAddrGetPort(&from), LocalPortOf(next));
    EXPECT_EQ(NCClose(later), kMgErrNone);
    EXPECT_EQ(NCClose(conn), kMgErrNone);
    EXPECT_EQ(NCClose(l), kMgErrNone);
}

// Takes every block the layer's pool holds, until a block would need
// memory of a size that FailAllocs(sizeof(NCParamBlock)) refuses: while the
// test holds them, no parameter block can be had with such a refusal on.
std::vector<NCParamBlock*> TakePooledBlocks() {
    std::vector<NCParamBlock*> held;
    held.reserve(256);
    ThMutexLock lock(::nc::gConnLock);
    qxtest::FailAllocs dry{sizeof(NCParamBlock)};
    while (held.size() < held.capacity())
        if (NCParamBlock* pb = ::nc::NewBlock(nullptr, nullptr, 0, 0, 0))
            held.push_back(pb);
        else
            break;
    return held;
}

void ReturnBlocks(const std::vector<NCParamBlock*>& held) {
    ThMutexLock lock(::nc::gConnLock);
    for (NCParamBlock* pb : held)
        ::nc::ReleaseBlock(pb);
}

// An armed wait's completion needs no memory when it comes. With no block
// to be had then, a client that arrives still completes the wait with its
// connection, and a wait that times out still ends with 56 (before, the
// completion was dropped: the wait never ended, and the connection it had
// taken stayed open with nobody to close it, even after the listener
// closed). The block is taken when the wait is armed instead: a wait that
// cannot have it is refused with 2, and nothing stays armed.
TEST_F(NCTest, AnArmedWaitEndsWithNoMemoryLeftForItsCompletion) {
    uInt16 port = 0;
    const uInt32 l = Listen(&port);
    Completions c;
    c.list.reserve(1); // the completion is delivered while memory is refused
    uInt32 got = 0;
    NCAddr from{};
    std::vector<NCParamBlock*> held = TakePooledBlocks();
    MgErr armed = kMgErrNone;
    {
        qxtest::FailAllocs dry{sizeof(NCParamBlock)};
        armed = NCWaitOnListen(l, -1, Completions::Callback, c.Data(), &got, &from);
    }
    ReturnBlocks(held);
    EXPECT_EQ(armed, kMgErrMemFull);
    if (armed == kNCErrPending) QXNCCancelWait(l, c.Data());
    const struct {
        const char* name;
        bool client;
        int32 timeout;
        MgErr err;
    } cases[] = {
        {"a client arrives", true, -1, kMgErrNone},
        {"the wait times out", false, 300, kNCErrTimeout},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        c.list.clear();
        ASSERT_EQ(NCWaitOnListen(l, k.timeout, Completions::Callback, c.Data(), &got, &from), kNCErrPending);
        held = TakePooledBlocks();
        int peer = -1;
        if (k.client) {
            peer = RawConnect(port);
            mRaw.push_back(peer);
        }
        bool ended = false;
        {
            qxtest::FailAllocs dry{sizeof(NCParamBlock)};
            ended = PumpUntil([&] { return c.Count() == 1; });
        }
        ReturnBlocks(held);
        ASSERT_TRUE(ended);
        const NCEvt evt = c.At(0).evt;
        EXPECT_EQ(evt.what, kNCAcceptDone);
        EXPECT_EQ(evt.err, k.err);
        if (!k.client) {
            EXPECT_EQ(evt.u.accept.newConn, 0u);
            continue;
        }
        const uInt32 conn = evt.u.accept.newConn;
        ASSERT_NE(conn, 0u);
        EXPECT_EQ(NCAddrGetPort(&evt.u.accept.peer), LocalPortOf(peer));
        uChar hi[] = {'h', 'i'};
        int32 len = 2;
        EXPECT_EQ(NCWrite2(conn, hi, &len, 5000, Completions::Callback, c.Data()), kMgErrNone);
        ASSERT_TRUE(WaitReadable(peer, 2));
        EXPECT_EQ(NCClose(conn), kMgErrNone);
    }
    EXPECT_EQ(NCClose(l), kMgErrNone);
    EXPECT_TRUE(PumpUntil([] { return NCConnectionCount() == 0; }));
}

// A hold asked for with no memory to be had is refused (0, as for a record
// that is gone): nothing waits behind it once the callback has returned.
TEST_F(NCTest, AHoldAskedForWithNoMemoryLeftIsRefused) {
    int peer = -1;
    const uInt32 conn = AcceptFromRaw(&peer);
    ASSERT_NE(conn, 0u);
    Completions held;
    uInt32 hold = 1;
    held.hook = [&](NCEvt*, uInt32) {
        qxtest::FailAllocs dry{1};
        hold = QXNCHoldGiveBack();
    };
    uChar first[3] = {};
    int32 len = 3;
    ASSERT_EQ(NCRead2(conn, first, &len, 5000, Completions::Callback, held.Data(), kNCReadStandard), kNCErrPending);
    ASSERT_EQ(send(peer, "ABCDEF", 6, 0), 6);
    ASSERT_TRUE(PumpUntil([&] { return held.Count() == 1; }));
    EXPECT_EQ(hold, 0u);
    EXPECT_EQ(Text(first, 3), "ABC");
    uChar rest[3] = {};
    len = 3;
    EXPECT_EQ(NCRead2(conn, rest, &len, 0, nullptr, 0, kNCReadStandard), kMgErrNone);
    EXPECT_EQ(Text(rest, len), "DEF");
    EXPECT_EQ(NCClose(conn), kMgErrNone);
}

// A line longer than what one receive asks for comes whole, and the bytes
// after it stay for the next read; so do the bytes after a short line that
// one receive brought with more behind it.
TEST_P(NCProviderTest, ALineLongerThanOneReceiveComesWholeWithTheRestAfterIt) {
    int peer = -1;
    const uInt32 conn = AcceptFromRaw(&peer);
    std::string message(100 * 1024, 'x');
    for (size_t i = 0; i < message.size(); ++i)
        message[i] = char('a' + i % 26);
    message += "\r\nnext\r\ntail";
    std::thread writer([&] { EXPECT_EQ(send(peer, message.data(), message.size(), 0), ssize_t(message.size())); });
    std::vector<uChar> got(message.size() + 16);
    const struct {
        int32 mode;
        int32 len;
        std::string expect;
    } reads[] = {
        {kNCReadLine, int32(got.size()), message.substr(0, 100 * 1024 + 2)},
        {kNCReadLine, 64, "next\r\n"},
        {kNCReadStandard, 4, "tail"},
    };
    for (const auto& rd : reads) {
        int32 len = rd.len;
        MgErr err = ReadWaited(conn, got.data(), &len, rd.mode);
        ASSERT_EQ(err, kMgErrNone);
        EXPECT_TRUE(Text(got.data(), len) == rd.expect) << len;
    }
    writer.join();
    EXPECT_EQ(NCClose(conn), kMgErrNone);
}

// With the memory manager's high-water checking on, DS handles are never
// made smaller: the bytes a connection keeps still come once each, in
// order (a line's rest, a gathering read's surplus, a given-back piece).
TEST_P(NCProviderTest, KeptBytesComeOnceWithHighWaterCheckingOn) {
    MemSetCheckHighWaterMarks(true);
    struct Off {
        ~Off() { MemSetCheckHighWaterMarks(false); }
    } off;
    int peer = -1;
    const uInt32 conn = AcceptFromRaw(&peer);
    const std::string message = "GET / HTTP/1.0\r\nHost: x\r\n\r\nbody";
    ASSERT_EQ(send(peer, message.data(), message.size(), 0), ssize_t(message.size()));
    if (!mProxy) {
        ASSERT_TRUE(WaitReadable(SocketOf(conn), int(message.size())));
    }
    const struct {
        int32 mode;
        int32 len;
        const char* expect;
    } reads[] = {
        {kNCReadLine, 64, "GET / HTTP/1.0\r\n"},
        {kNCReadLine, 64, "Host: x\r\n"},
        {kNCReadLine, 64, "\r\n"},
        {kNCReadStandard, 2, "bo"},
        {kNCReadStandard, 2, "dy"},
    };
    uChar buf[64];
    for (const auto& rd : reads) {
        int32 len = rd.len;
        MgErr err = ReadWaited(conn, buf, &len, rd.mode);
        ASSERT_EQ(err, kMgErrNone);
        EXPECT_EQ(Text(buf, len), rd.expect);
    }
    const uChar back[] = {'X', 'Y'};
    EXPECT_TRUE(QXNCUnread(conn, back, 2));
    int32 len = 64;
    EXPECT_EQ(NCRead2(conn, buf, &len, 0, nullptr, 0, kNCReadImmediate), kMgErrNone);
    EXPECT_EQ(Text(buf, len), "XY");
    len = 64;
    EXPECT_EQ(NCRead2(conn, buf, &len, 0, nullptr, 0, kNCReadImmediate), kNCErrTimeout); // "XY" or "body" again before
    EXPECT_EQ(len, 0);
    EXPECT_EQ(NCClose(conn), kMgErrNone);
}

// A listener's wait whose time-out fired just as a connection completed it:
// the time-out's handler, run only after the next wait was armed, must not
// end that wait; the next wait's own time-out still comes.
TEST_F(NCTest, AFiredTimeOutOfAnEndedWaitLeavesTheNextWaitAlone) {
    uInt16 port = 0;
    // Direct: the select thread completes waits while this thread runs no
    // occurrence handlers, so the fired time-out's handler waits here.
    const uInt32 l = Listen(&port, 1);
    const int32 me = OccurCallerIndex();
    for (const bool clientComes : {true, false}) {
        SCOPED_TRACE(clientComes);
        OccurRunPendingHere();
        Completions first;
        uInt32 conn = 0;
        NCAddr from{};
        ASSERT_EQ(NCWaitOnListen(l, 50, Completions::Callback, first.Data(), &conn, &from), kNCErrPending);
        ASSERT_TRUE(qxtest::WaitUntil([&] { return OccurThreadHasPending(me) != 0; }, kWaitMs)); // it fired
        const int client = RawConnect(port);
        mRaw.push_back(client);
        ASSERT_TRUE(qxtest::WaitUntil([&] { return first.Count() == 1; }, kWaitMs));
        ASSERT_EQ(first.At(0).evt.err, kMgErrNone);
        EXPECT_EQ(NCClose(first.At(0).evt.u.accept.newConn), kMgErrNone);
        Completions next;
        ASSERT_EQ(NCWaitOnListen(l, clientComes ? 60000 : 300, Completions::Callback, next.Data(), &conn, &from),
                  kNCErrPending);
        OccurRunPendingHere(); // the ended wait's time-out runs now
        if (clientComes) {
            mRaw.push_back(RawConnect(port));
            ASSERT_TRUE(PumpUntil([&] { return next.Count() == 1; }));
            EXPECT_EQ(next.At(0).evt.err, kMgErrNone); // 56 at once before
            EXPECT_EQ(NCClose(next.At(0).evt.u.accept.newConn), kMgErrNone);
        } else {
            ASSERT_TRUE(PumpUntil([&] { return next.Count() == 1; }));
            EXPECT_EQ(next.At(0).evt.err, kNCErrTimeout);
            EXPECT_EQ(next.At(0).evt.u.accept.newConn, 0u);
        }
    }
    EXPECT_EQ(NCClose(l), kMgErrNone);
}

// Clients that keep coming while nobody waits on the listener: the first 16
// wait for the waits to come, in the order they came; the ones after them
// are closed at once.
TEST_P(NCProviderTest, ClientsBeyondWhatAListenerHoldsForItsWaitsAreClosedAtOnce) {
    constexpr int32 kHeld = 16;
    uInt16 port = 0;
    const uInt32 l = Listen(&port);
    std::vector<int> clients;
    for (int32 i = 0; i < kHeld + 3; ++i) {
        SCOPED_TRACE(i);
        const int fd = RawConnect(port);
        mRaw.push_back(fd);
        clients.push_back(fd);
        if (i < kHeld) {
            ASSERT_TRUE(PumpUntil([&] { return WaitingInListener(l) == i + 1; }));
        } else {
            ASSERT_TRUE(PumpUntil([&] { return PeerClosed(fd) || WaitingInListener(l) > kHeld; }));
            EXPECT_TRUE(PeerClosed(fd));
            EXPECT_EQ(WaitingInListener(l), kHeld);
        }
    }
    Completions c;
    for (int32 i = 0; i < kHeld; ++i) {
        SCOPED_TRACE(i);
        uInt32 conn = 0;
        NCAddr from{};
        ASSERT_EQ(NCWaitOnListen(l, 0, Completions::Callback, c.Data(), &conn, &from), kMgErrNone);
        EXPECT_EQ(NCAddrGetPort(&from), LocalPortOf(clients[size_t(i)]));
        EXPECT_FALSE(PeerClosed(clients[size_t(i)]));
        EXPECT_EQ(NCClose(conn), kMgErrNone);
    }
    EXPECT_EQ(c.Count(), 0u);
    EXPECT_EQ(NCClose(l), kMgErrNone);
}

// A name look-up still waiting for its name server when the layer ends
// (the look-up thread of the TCP primitives may not have been stopped
// first): the look-up lock it holds stays whole, and it answers with the
// address as text.
std::promise<void>* gLookUpEntered = nullptr;
std::shared_future<void>* gLookUpRelease = nullptr;
QXHostEnt* NC_SOCKAPI HeldLookUp(const char*, int32, int32) {
    gLookUpEntered->set_value();
    gLookUpRelease->wait_for(std::chrono::milliseconds(kWaitMs));
    return nullptr; // no name for it
}

TEST_F(NCTest, TheLayerEndsWhileANameLookUpWaitsForItsNameServer) {
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    gLookUpEntered = &entered;
    gLookUpRelease = &released;
    qxtest::SeamOverride<NCWinSockSeams> seam(gNCWinSockSeams);
    NCWinSockSeams table = gNCWinSockSeams.Now();
    table.gethostbyaddr = &HeldLookUp;
    seam.Use(table);
    uChar text[256] = {};
    MgErr err = -1;
    std::thread lookUp([&] { err = NCIPToStr2(kLoopback, text, 0); });
    const bool in = entered.get_future().wait_for(std::chrono::milliseconds(kWaitMs)) == std::future_status::ready;
    EXPECT_TRUE(in);
    NCExit(); // freed the look-up lock under the look-up before
    release.set_value();
    lookUp.join();
    seam.Restore();
    EXPECT_EQ(err, kMgErrNone);
    EXPECT_EQ(P(text), "127.0.0.1");
}

// A name look-up that comes after the layer has ended (the TCP primitives'
// look-up thread finishing late) finds it not started, and keeps nothing:
// the layer starts again in the same process, and serves.
TEST_F(NCTest, TheLayerStartsAgainAfterANameLookUpThatCameAfterItsEnd) {
    NCExit();
    uChar text[256] = {};
    MgErr err = -1;
    std::thread late([&] { err = NCIPToStr2(kLoopback, text, 0); });
    late.join();
    EXPECT_EQ(err, kMgErrMemFull);
    EXPECT_EQ(NCStartState(), 0); // -1 before
    ASSERT_EQ(NCPollInit(), kMgErrNone);
    ASSERT_EQ(NCInit(), kMgErrNone); // 2 for ever before
    EXPECT_EQ(NCIPToStr2(kLoopback, text, 1), kMgErrNone);
    EXPECT_EQ(P(text), "127.0.0.1");
    int peer = -1;
    const uInt32 conn = AcceptFromRaw(&peer);
    ASSERT_NE(conn, 0u);
    ASSERT_EQ(send(peer, "hi", 2, 0), 2);
    uChar buf[2] = {};
    int32 len = 2;
    MgErr rerr = ReadWaited(conn, buf, &len, kNCReadStandard, kWaitMs);
    EXPECT_EQ(rerr, kMgErrNone);
    EXPECT_EQ(Text(buf, len), "hi");
    EXPECT_EQ(NCClose(conn), kMgErrNone);
}

} // namespace
