// RT proxy socket table (entries, creation records, state lists, the replay
// in golden bytes) and the per-thread state registry.

#include "rtproxy/rtproxysocktable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "hostproxy/channel.h"
#include "rtproxy/rtproxychannel.h"
#include "tests/rtproxy/rtproxy_test_util.h"
#include "tests/support/wait_until.h"

namespace {

using qxpeer::Message;
using qxtest::TestWindow;

constexpr uInt32 kRingB = kRTProxyRingAOffset + 15248;

void WriteOneReplay(RTProxySocketTable& table, bool hostStartedAfresh);

class RTProxySocketTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(table.Init());
        ASSERT_EQ(table.Lock(), 1);
    }
    void TearDown() override { table.Unlock(); }
    RTProxySocketTable table;
};

TEST_F(RTProxySocketTableTest, OpenFreeFindFreeAndBlocking) {
    EXPECT_EQ(table.FindFree(), 0);
    table.Open(0);
    table.Open(1);
    EXPECT_EQ(table.FindFree(), 2);
    EXPECT_TRUE(table.IsValid(1));
    EXPECT_FALSE(table.IsValid(2));
    EXPECT_FALSE(table.IsValid(256));
    EXPECT_FALSE(table.IsValid(-1));
    EXPECT_EQ(table.Blocking(1), 1);
    table.SetBlocking(1, 0);
    EXPECT_EQ(table.Blocking(1), 0);
    table.Open(1); // in use: unchanged
    EXPECT_EQ(table.Blocking(1), 0);
    table.SetBlocking(5, 0); // not in use: nothing
    EXPECT_EQ(table.Blocking(5), 0);
    table.Free(0);
    EXPECT_EQ(table.FindFree(), 0);
    for (int32 s = 0; s < 256; ++s)
        table.Open(s);
    EXPECT_EQ(table.FindFree(), -1);
}

// How often a number was opened: counted by each open of a free entry,
// kept when it is freed, so that a number freed and opened again since is
// told apart from the socket it named before.
TEST_F(RTProxySocketTableTest, OpenedCountsEachOpenAndOutlivesTheFree) {
    EXPECT_EQ(table.Opened(3), 0u);
    table.Open(3);
    table.Open(3); // in use: not opened again
    EXPECT_EQ(table.Opened(3), 1u);
    table.Free(3);
    EXPECT_EQ(table.Opened(3), 1u);
    table.Open(3);
    EXPECT_EQ(table.Opened(3), 2u);
    EXPECT_EQ(table.Opened(4), 0u);
    EXPECT_EQ(table.Opened(256), 0u);
    EXPECT_EQ(table.Opened(-1), 0u);
}

TEST_F(RTProxySocketTableTest, OptionsIoctlsAddressAndForget) {
    table.Open(7);
    table.RecordOption(7, 1, 2, "x", 1); // not tracked yet: ignored
    EXPECT_EQ(table.Entry(7)->optionCount, 0);
    table.RecordCreation(7, 2, 1, 6);
    int32 one = 1, two = 2;
    table.RecordOption(7, 0xFFFF, 4, &one, 4);
    table.RecordOption(7, 0xFFFF, 4, &two, 4); // same option: one record, newer value
    table.RecordOption(7, 6, 1, &one, 4);      // another: appended
    table.RecordOption(7, 6, 2, nullptr, 4);   // no data: length 0
    const RTProxySocketEntry* e = table.Entry(7);
    ASSERT_EQ(e->optionCount, 3);
    EXPECT_EQ(memcmp(e->options[0].data, &two, 4), 0);
    EXPECT_EQ(e->options[2].data, nullptr);
    EXPECT_EQ(e->options[2].length, 0);
    uInt32 v1 = 1, v0 = 0;
    table.RecordIoctl(7, int32(0x8004667E), &v1);
    table.RecordIoctl(7, int32(0x8004667E), &v0);
    table.RecordIoctl(7, 0x4004667F, nullptr);
    ASSERT_EQ(e->ioctlCount, 2);
    EXPECT_EQ(e->ioctls[0].value, 0u);
    uInt8 addr[16], out[16];
    for (int i = 0; i < 16; ++i)
        addr[i] = uInt8(i + 1);
    table.BoundAddress(7, out);
    EXPECT_EQ(out[0], 0);
    table.RecordBoundAddress(7, addr);
    table.BoundAddress(7, out);
    EXPECT_EQ(memcmp(out, addr, 16), 0);
    table.RecordListen(7, 5);
    EXPECT_EQ(e->backlog, 5);
    table.Forget(7); // connect: no longer replayed
    EXPECT_EQ(e->tracked, 0);
    EXPECT_EQ(e->optionCount, 0);
    EXPECT_EQ(e->address, nullptr);
    EXPECT_TRUE(table.IsValid(7));
    table.BoundAddress(7, out);
    EXPECT_EQ(out[0], 0);
    table.RecordCreation(7, 2, 2, 17);
    table.RecordOption(7, 1, 1, &one, 4);
    table.Free(7); // frees everything
    EXPECT_EQ(e->inUse, 0);
    EXPECT_EQ(e->optionCount, 0);
}

// Writes the reply-batch state lists into ring A by hand and reads them.
TEST_F(RTProxySocketTableTest, StateListsSetFlagsAndSkipNumbersAbove255) {
    TestWindow w;
    w.Connected();
    table.Open(5);
    table.Open(9);
    Message g;
    g.Word(2)
        .Piece({5, 0, 0, 0, 0x2C, 1, 0, 0}) // readable: 5 and 300
        .Word(1)
        .Piece({9, 0, 0, 0}) // writable: 9
        .Word(0);            // no exceptions
    memcpy(w.Base() + kRTProxyRingAOffset, g.Stream().data(), g.Stream().size());
    w.SetWord(kRTProxyOwnerAOffset, 0);
    std::unique_ptr<RTProxyChannel> ch(RTProxyChannel::Create(0, -1, w.Base(), 0x8000, "LOCAL"));
    int32 status = 0;
    ch->BeginRead(&status);
    EXPECT_TRUE(table.ReadStateLists(*ch, &status)); // flags raised
    ch->EndRead(&status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(table.Readable(5), 1);
    EXPECT_EQ(table.Writable(5), 0);
    EXPECT_EQ(table.Writable(9), 1);
    EXPECT_EQ(table.Readable(300), 0);

    // Only a flag newly raised on a socket in use counts: the same lists
    // again, or lists that only lower flags, raise nothing.
    struct Case {
        Message lists;
        bool raised;
    };
    Message same, lower, exception;
    same.Word(2).Piece({5, 0, 0, 0, 0x2C, 1, 0, 0}).Word(1).Piece({9, 0, 0, 0}).Word(0);
    lower.Word(0).Word(1).Piece({9, 0, 0, 0}).Word(0);
    exception.Word(0).Word(1).Piece({9, 0, 0, 0}).Word(1).Piece({9, 0, 0, 0});
    const Case cases[] = {{same, false}, {lower, false}, {exception, true}};
    for (const Case& c : cases) {
        memcpy(w.Base() + kRTProxyRingAOffset, c.lists.Stream().data(), c.lists.Stream().size());
        w.SetWord(kRTProxyOwnerAOffset, 0);
        ch->BeginRead(&status);
        EXPECT_EQ(table.ReadStateLists(*ch, &status), c.raised);
        ch->EndRead(&status);
        EXPECT_EQ(status, 0);
    }
    EXPECT_EQ(table.Readable(5), 0);
    EXPECT_EQ(table.Exception(9), 1);
    table.ClearStates();
    EXPECT_EQ(table.Readable(5), 0);

    // A list longer than 256 entries is corrupt: status 2, nothing read on.
    Message bad;
    bad.Word(257);
    memcpy(w.Base() + kRTProxyRingAOffset, bad.Stream().data(), bad.Stream().size());
    w.SetWord(kRTProxyOwnerAOffset, 0);
    ch->BeginRead(&status);
    table.ReadStateLists(*ch, &status);
    ch->EndRead(&status);
    EXPECT_EQ(status, kRTProxyReset);
}

// The state lists are taken from the ring before the table is locked:
// every proxied call takes the table's lock, and lists longer than a ring
// cross it in turns, each waiting for the host side. Here a host side
// (its real channel, on a window with rings shorter than a full list)
// stops with the rest of a list in its ring: a thread that takes the
// table's lock meanwhile gets it, and the lists are stored whole.
TEST_F(RTProxySocketTableTest, StateListsOnTheirWayDoNotHoldTheTableLock) {
    table.Unlock(); // the fixture's hold
    table.Open(5);
    table.Open(200);
    constexpr uInt32 kSmallWindow = 0xC00;
    TestWindow w;
    std::unique_ptr<RTProxyChannel> ch(RTProxyChannel::Create(kRTProxyClientSide, -1, w.Base(), kSmallWindow, "LOCAL"));
    ASSERT_TRUE(ch);
    hostproxy::ServerChannel host(w.Base(), kSmallWindow, 20000, 20000, nullptr, true);
    std::vector<uint8_t> all(4 * kRTProxyMaxSockets); // every number readable
    for (uint32_t n = 0; n < uint32_t(kRTProxyMaxSockets); ++n)
        all[4 * n] = uint8_t(n);
    ASSERT_GT(all.size(), host.RingBytes());
    std::atomic<bool> firstTurnTaken{false}, goOn{false};
    int32_t hostStatus = 0;
    std::thread hostSide([&] {
        host.Connect(hostStatus);
        host.BeginWrite(hostStatus);
        host.WriteWord(hostStatus, kRTProxyMaxSockets);
        host.WriteFramed(hostStatus, all.data(), uint32_t(all.size())); // a turn, then the rest
        firstTurnTaken = true;
        qxtest::WaitUntil([&] { return goOn.load(); }, 20000);
        host.WriteWord(hostStatus, 1);
        host.WriteFramed(hostStatus, all.data() + 4 * 200, 4);
        host.WriteWord(hostStatus, 0);
        if (hostStatus == 0) host.EndWrite();
    });
    int32 status = 0;
    bool raised = false;
    std::thread engine([&] {
        ch->Connect(&status);
        ch->BeginRead(&status);
        raised = table.ReadStateLists(*ch, &status);
        ch->EndRead(&status);
    });
    ASSERT_TRUE(qxtest::WaitUntil([&] { return firstTurnTaken.load(); }, 20000));
    std::atomic<bool> locked{false};
    std::thread call([&] {
        table.Lock();
        locked = true;
        table.Unlock();
    });
    EXPECT_TRUE(qxtest::WaitUntil([&] { return locked.load(); }, 10000))
        << "the table's lock waited for the lists on their way";
    goOn = true;
    engine.join();
    hostSide.join();
    call.join();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(hostStatus, 0);
    EXPECT_TRUE(raised);
    EXPECT_EQ(table.Readable(5), 1);
    EXPECT_EQ(table.Readable(200), 1);
    EXPECT_EQ(table.Writable(5), 0);
    EXPECT_EQ(table.Writable(200), 1);
    table.Lock(); // given back by the fixture
}

// The host may report a socket it has just accepted or created as ready in
// the batch before the reply that names it: opening the number keeps that
// readiness (the host does not report it again). A freed number starts over.
TEST_F(RTProxySocketTableTest, ReadinessReportedBeforeTheOpenIsKept) {
    TestWindow w;
    w.Connected();
    Message g;
    g.Word(1).Piece({12, 0, 0, 0}).Word(1).Piece({12, 0, 0, 0}).Word(0); // 12 readable and writable
    memcpy(w.Base() + kRTProxyRingAOffset, g.Stream().data(), g.Stream().size());
    w.SetWord(kRTProxyOwnerAOffset, 0);
    std::unique_ptr<RTProxyChannel> ch(RTProxyChannel::Create(0, -1, w.Base(), 0x8000, "LOCAL"));
    int32 status = 0;
    ch->BeginRead(&status);
    table.ReadStateLists(*ch, &status);
    ch->EndRead(&status);
    ASSERT_EQ(status, 0);
    table.Open(12);
    EXPECT_EQ(table.Readable(12), 1);
    EXPECT_EQ(table.Writable(12), 1);
    EXPECT_EQ(table.Exception(12), 0);
    table.Free(12);
    table.Open(12);
    EXPECT_EQ(table.Readable(12), 0);
    EXPECT_EQ(table.Writable(12), 0);
}

// What a batch's lists said of a number not in use lasts until the next
// batch at most: a batch that lists nothing leaves nothing for the socket
// that takes the number afterwards, and neither does a reset.
TEST_F(RTProxySocketTableTest, ReadinessOfANumberNotInUseIsNotLentToTheNextSocket) {
    TestWindow w;
    w.Connected();
    std::unique_ptr<RTProxyChannel> ch(RTProxyChannel::Create(0, -1, w.Base(), 0x8000, "LOCAL"));
    const auto readLists = [&](const Message& g) {
        memcpy(w.Base() + kRTProxyRingAOffset, g.Stream().data(), g.Stream().size());
        w.SetWord(kRTProxyOwnerAOffset, 0);
        int32 status = 0;
        ch->BeginRead(&status);
        table.ReadStateLists(*ch, &status);
        ch->EndRead(&status);
        ASSERT_EQ(status, 0);
    };
    Message ready;
    ready.Word(1).Piece({12, 0, 0, 0}).Word(1).Piece({12, 0, 0, 0}).Word(1).Piece({12, 0, 0, 0});
    Message none;
    none.Word(0).Word(0).Word(0);
    readLists(ready);
    readLists(none);
    table.Open(12);
    EXPECT_EQ(table.Readable(12), 0);
    EXPECT_EQ(table.Writable(12), 0);
    EXPECT_EQ(table.Exception(12), 0);
    table.Free(12);
    readLists(ready);
    table.ClearStates(); // a reset
    table.Open(12);
    EXPECT_EQ(table.Readable(12), 0);
    EXPECT_EQ(table.Writable(12), 0);
    EXPECT_EQ(table.Exception(12), 0);
}

// Only a replay written whole counts: a bind or close recorded before one
// that was cut short was not done by it.
TEST_F(RTProxySocketTableTest, AReplayCutShortIsNotCounted) {
    table.Open(1);
    table.RecordCreation(1, 2, 2, 17);
    const uInt32 before = table.Replays();
    {
        TestWindow w;
        w.Connected();
        std::unique_ptr<RTProxyChannel> ch(RTProxyChannel::Create(0, -1, w.Base(), 0x8000, "LOCAL"));
        int32 status = kRTProxyReset; // the wait for the ring failed
        table.WriteReplay(*ch, &status);
    }
    EXPECT_EQ(table.Replays(), before);
    EXPECT_TRUE(table.Replayed()) << "calls made now still wait for this connection";
    WriteOneReplay(table, false);
    EXPECT_EQ(table.Replays(), before + 1);
}

// To a host side that started afresh, the sockets it cannot know (accepted,
// connected) are replayed as unconnected sockets of their kind, so that it
// never hands their numbers to other sockets while the engine holds them;
// they stay flagged exceptional. A host side that kept its session keeps
// them and is not sent them.
TEST_F(RTProxySocketTableTest, AHostSideThatStartedAfreshIsSentTheNumbersOfConnectedSockets) {
    table.Open(7);
    table.RecordCreation(7, 2, 1, 6); // the listener
    table.Open(3);                    // accepted through it, non-blocking
    table.InheritKind(3, 7);
    table.SetBlocking(3, 0);
    table.Open(4);
    table.RecordCreation(4, 2, 2, 17);
    table.Forget(4); // a connected datagram socket
    WriteOneReplay(table, false);
    EXPECT_FALSE(table.Entry(3)->tracked || table.Entry(4)->tracked);
    EXPECT_EQ(table.Exception(3), 1);
    WriteOneReplay(table, true);
    const struct {
        int32 s;
        int32 family, type, protocol, ioctls;
    } want[] = {{3, 2, 1, 6, 1}, {4, 2, 2, 17, 0}, {7, 2, 1, 6, 0}};
    for (const auto& c : want) {
        const RTProxySocketEntry* e = table.Entry(c.s);
        EXPECT_EQ(e->tracked, 1) << c.s;
        EXPECT_EQ(e->family, c.family) << c.s;
        EXPECT_EQ(e->type, c.type) << c.s;
        EXPECT_EQ(e->protocol, c.protocol) << c.s;
        EXPECT_EQ(e->ioctlCount, c.ioctls) << c.s;
        EXPECT_EQ(table.Exception(c.s), c.s == 7 ? 0 : 1) << c.s;
    }
}

// A socket whose connect is on its way is replayed with the connecting mark
// on its number (not flagged exceptional); closed meanwhile it counts as a
// connected one (the host side may hold it connected); once its connect is
// answered it is replayed no more, unless its number names a socket opened
// since.
TEST_F(RTProxySocketTableTest, ASocketWhoseConnectIsOnItsWayIsReplayedWithTheConnectingMark) {
    const auto firstNumberWord = [&] {
        TestWindow w;
        w.Connected();
        std::unique_ptr<RTProxyChannel> ch(RTProxyChannel::Create(0, -1, w.Base(), 0x8000, "LOCAL"));
        int32 status = 0;
        ch->BeginWrite(&status);
        table.WriteReplay(*ch, &status, nullptr, false);
        EXPECT_EQ(status, 0);
        uInt32 word = 0;
        memcpy(&word, w.Base() + kRingB + 8, 4); // after the start-up count and its CRC
        return word;
    };
    table.Open(6);
    table.RecordCreation(6, 2, 1, 6);
    table.MarkConnecting(6);
    EXPECT_EQ(firstNumberWord(), 6u | kRTProxyReplayConnecting);
    EXPECT_EQ(table.Exception(6), 0);
    const uInt32 opened = table.Opened(6);
    table.EndConnecting(6, opened + 1); // another socket's answer
    EXPECT_EQ(table.Entry(6)->tracked, 1);
    table.EndConnecting(6, opened);
    EXPECT_EQ(table.Entry(6)->tracked, 0);
    EXPECT_EQ(firstNumberWord(), 0xFFFFFFFFu); // the end mark: nothing listed
    table.Free(6);

    table.Open(6);
    table.RecordCreation(6, 2, 1, 6);
    table.MarkConnecting(6);
    const RTProxyFreedSocket freed = table.FreeForClose(6);
    EXPECT_TRUE(freed.inUse && !freed.tracked);
    table.Open(6);
    table.RecordCreation(6, 2, 2, 17);
    table.EndConnecting(6, freed.opened); // the closed socket's connect answered late
    EXPECT_EQ(table.Entry(6)->tracked, 1);
    EXPECT_EQ(firstNumberWord(), 6u);
}

// Socket 7 created, configured, bound and listening; socket 3 connected (in
// use, not tracked); socket 4 connected after creation (forgotten).
TEST_F(RTProxySocketTableTest, ReplayGoldenBytes) {
    table.StartupUp();
    table.StartupUp();
    table.StartupDown();
    table.Open(3);
    table.Open(4);
    table.RecordCreation(4, 2, 1, 6);
    table.Forget(4);
    table.Open(7);
    table.RecordCreation(7, 2, 1, 6);
    uInt8 optData[3] = {0xA1, 0xB2, 0xC3};
    table.RecordOption(7, 0xFFFF, 0x80, optData, 3);
    uInt32 nb = 1;
    table.RecordIoctl(7, int32(0x8004667E), &nb);
    uInt8 addr[16] = {2, 0, 0x1F, 0x90};
    table.RecordBoundAddress(7, addr);
    table.RecordListen(7, 5);

    TestWindow w;
    w.Connected();
    memset(w.Base() + kRingB, 0xEE, 512);
    std::unique_ptr<RTProxyChannel> ch(RTProxyChannel::Create(0, -1, w.Base(), 0x8000, "LOCAL"));
    int32 status = 0;
    ch->BeginWrite(&status);
    table.WriteReplay(*ch, &status);
    ch->EndWrite(&status);
    EXPECT_EQ(status, 0);

    Message g;
    g.Word(1) // startup count
        .Word(7)
        .Word(2)
        .Word(1)
        .Word(6) // socket, family, type, protocol
        .Word(1)
        .Word(0xFFFF)
        .Word(0x80)
        .Word(3)
        .Piece({0xA1, 0xB2, 0xC3}) // one option
        .Word(1)
        .Word(0x8004667E)
        .Word(1) // one ioctl
        .Word(1)
        .Piece(std::vector<uInt8>(addr, addr + 16)) // bound
        .Word(1)
        .Word(5)            // listening, backlog
        .Word(0xFFFFFFFFu); // end mark
    const std::vector<uInt8>& want = g.Stream();
    EXPECT_EQ(std::vector<uInt8>(w.Base() + kRingB, w.Base() + kRingB + want.size()), want);
    EXPECT_EQ(w.Base()[kRingB + want.size()], 0xEE);
    // Connected sockets are flagged instead of replayed.
    EXPECT_EQ(table.Exception(3), 1);
    EXPECT_EQ(table.Exception(4), 1);
    EXPECT_EQ(table.Exception(7), 0);
}

// Writes one replay of the table into a window of its own.
void WriteOneReplay(RTProxySocketTable& table, bool hostStartedAfresh) {
    TestWindow w;
    w.Connected();
    std::unique_ptr<RTProxyChannel> ch(RTProxyChannel::Create(0, -1, w.Base(), 0x8000, "LOCAL"));
    int32 status = 0;
    ch->BeginWrite(&status);
    table.WriteReplay(*ch, &status, nullptr, hostStartedAfresh);
    ch->EndWrite(&status);
    EXPECT_EQ(status, 0);
}

// Which closes a replay written after their free dealt with: a tracked
// socket's (left out of the replay, so closed by the host side) after any
// replay; a connected socket's (kept by a host side that keeps its
// session) only after a replay that listed its number for a socket made
// since, or one written to a host side that started afresh. Nothing before
// a replay, nor for a number that was not in use.
TEST_F(RTProxySocketTableTest, ClosesFreedBeforeAReplayAreGoneWithItByWhatItListed) {
    table.Open(1);
    table.RecordCreation(1, 2, 2, 17); // datagram socket, tracked
    table.Open(2);                     // accepted: connected, not tracked
    table.Open(3);
    table.Open(4);
    table.Open(5);
    table.RecordCreation(5, 2, 1, 6);
    table.Forget(5); // connected after its creation
    const RTProxyFreedSocket f1 = table.FreeForClose(1);
    const RTProxyFreedSocket f2 = table.FreeForClose(2);
    const RTProxyFreedSocket f3 = table.FreeForClose(3);
    const RTProxyFreedSocket f5 = table.FreeForClose(5);
    const RTProxyFreedSocket f9 = table.FreeForClose(9); // never opened
    EXPECT_TRUE(f1.inUse && f1.tracked);
    EXPECT_TRUE(f2.inUse && !f2.tracked);
    EXPECT_TRUE(f5.inUse && !f5.tracked);
    EXPECT_FALSE(f9.inUse || f9.tracked);
    EXPECT_FALSE(table.IsValid(1) || table.IsValid(2) || table.IsValid(3) || table.IsValid(5));
    EXPECT_EQ(f2.opened, table.Opened(2));
    for (const auto& [s, f] : {std::pair{1, f1}, {2, f2}, {3, f3}, {5, f5}, {9, f9}})
        EXPECT_FALSE(table.GoneWithReplay(s, f)) << s << ": no replay since";

    // Socket 2's number is taken by a socket made while the connection is
    // down; the replay lists it (and socket 4 stays in use, not listed).
    table.Open(2);
    table.RecordCreation(2, 2, 1, 6);
    WriteOneReplay(table, false);
    const struct {
        int32 s;
        RTProxyFreedSocket freed;
        bool gone;
    } afterKept[] = {{1, f1, true}, {2, f2, true}, {3, f3, false}, {5, f5, false}, {9, f9, false}};
    for (const auto& c : afterKept)
        EXPECT_EQ(table.GoneWithReplay(c.s, c.freed), c.gone) << c.s << " after a replay to a kept session";

    // Freed after that replay: the next one decides.
    const RTProxyFreedSocket f2again = table.FreeForClose(2);
    EXPECT_TRUE(f2again.tracked);
    EXPECT_FALSE(table.GoneWithReplay(2, f2again));
    WriteOneReplay(table, true);
    for (const auto& [s, f] : {std::pair{2, f2again}, {3, f3}, {5, f5}})
        EXPECT_TRUE(table.GoneWithReplay(s, f)) << s << " after a replay to a host side that started afresh";
    EXPECT_FALSE(table.GoneWithReplay(9, f9)) << "a number that named no socket";
    // A later replay to a kept session changes nothing of that.
    WriteOneReplay(table, false);
    EXPECT_TRUE(table.GoneWithReplay(3, f3));
    EXPECT_FALSE(table.GoneWithReplay(4, table.FreeForClose(4))) << "freed after every replay";
}

// A replay whose write failed (the negotiation fails with it) never reached
// the host side: a connected socket's number it listed for a socket made
// since the close is still the connected socket's there, so the close is
// not taken as dealt with, also after a later replay that no longer lists
// the number. A replay written whole that lists it is.
TEST_F(RTProxySocketTableTest, AReplayCutShortDealtWithNoClose) {
    table.Open(2); // accepted: connected, not tracked
    const RTProxyFreedSocket f2 = table.FreeForClose(2);
    table.Open(2); // made while the connection is down
    table.RecordCreation(2, 2, 1, 6);
    {
        TestWindow w;
        w.Connected();
        std::unique_ptr<RTProxyChannel> ch(RTProxyChannel::Create(0, -1, w.Base(), 0x8000, "LOCAL"));
        int32 status = kRTProxyReset; // the wait for the ring failed
        table.WriteReplay(*ch, &status);
        EXPECT_EQ(status, kRTProxyReset);
    }
    EXPECT_FALSE(table.GoneWithReplay(2, f2)) << "after a replay cut short";
    const RTProxyFreedSocket made = table.FreeForClose(2);
    WriteOneReplay(table, false);
    EXPECT_FALSE(table.GoneWithReplay(2, f2)) << "after a replay that did not list it";
    EXPECT_TRUE(table.GoneWithReplay(2, made)) << "the socket made meanwhile was tracked";

    table.Open(2);
    table.RecordCreation(2, 2, 1, 6);
    WriteOneReplay(table, false);
    EXPECT_TRUE(table.GoneWithReplay(2, f2)) << "after a replay that listed it";
}

TEST(RTProxySocketTableLock, UninitialisedTableRefusesTheLock) {
    RTProxySocketTable table;
    testing::internal::CaptureStdout();
    EXPECT_EQ(table.Lock(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "LOCAL: Failed to lock socket manager\n");
    // The replay then ends with status 1 and writes nothing.
    TestWindow w;
    w.Connected();
    std::unique_ptr<RTProxyChannel> ch(RTProxyChannel::Create(0, -1, w.Base(), 0x8000, "LOCAL"));
    int32 status = 0;
    testing::internal::CaptureStdout();
    table.WriteReplay(*ch, &status);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, kRTProxyFatal);
}

// ---- Thread state -----------------------------------------------------------

int gDestroyed = 0;
void CountingDtor(RTProxyThreadState* st) {
    ++gDestroyed;
    RTProxyThreadStateDestroy(st);
}

TEST(RTProxyThreadRegistry, OneRecordPerThreadLastErrorAndRemoval) {
    RTProxyRegistryDestroy();
    EXPECT_EQ(RTProxyThreadStateGet(), nullptr); // not started
    EXPECT_EQ(RTProxyLastError(), 0);
    ASSERT_TRUE(RTProxyRegistryStart(&CountingDtor));
    gDestroyed = 0;
    RTProxyThreadState* mine = RTProxyThreadStateGet();
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(RTProxyThreadStateGet(), mine);
    RTProxySetLastError(10035);
    EXPECT_EQ(RTProxyLastError(), 10035);

    // A record that holds result records: freed with everything inside by
    // the destructor (ASan checks).
    mine->addressText = static_cast<char*>(malloc(16));
    auto* he = static_cast<QXHostEnt*>(calloc(1, sizeof(QXHostEnt)));
    he->h_name = strdup("localhost");
    he->h_aliases = static_cast<char**>(calloc(2, sizeof(char*)));
    he->h_aliases[0] = strdup("lh");
    mine->hostEntry = he;

    RTProxyThreadState* other = nullptr;
    int32 otherError = -1;
    std::atomic<bool> otherMayEnd{false};
    std::atomic<bool> otherHasRecord{false};
    std::thread t([&] {
        other = RTProxyThreadStateGet();
        otherError = RTProxyLastError();
        otherHasRecord = true;
        while (!otherMayEnd)
            std::this_thread::yield();
    });
    while (!otherHasRecord)
        std::this_thread::yield();
    EXPECT_NE(other, mine);
    EXPECT_EQ(otherError, 0);
    EXPECT_EQ(RTProxyRegistryCount(), 2);
    otherMayEnd = true;
    t.join();
    // The other thread's record went with it.
    EXPECT_EQ(RTProxyRegistryCount(), 1);
    EXPECT_EQ(gDestroyed, 1);
    RTProxyThreadState* second = nullptr;
    std::thread([&] { second = RTProxyThreadStateGet(); }).join();
    EXPECT_NE(second, nullptr);
    EXPECT_EQ(RTProxyRegistryCount(), 1);
    EXPECT_EQ(gDestroyed, 2);
    RTProxyRegistryAdd(static_cast<RTProxyThreadState*>(calloc(1, sizeof(RTProxyThreadState))));
    EXPECT_EQ(RTProxyRegistryCount(), 2);
    RTProxyRegistryRemove(1);
    EXPECT_EQ(RTProxyRegistryCount(), 1);
    EXPECT_EQ(gDestroyed, 3);
    RTProxyRegistryDestroy();
    EXPECT_EQ(gDestroyed, 4);
    EXPECT_EQ(RTProxyRegistryCount(), 0);
    EXPECT_TRUE(RTProxyRegistryStart(&RTProxyThreadStateDestroy)); // can start again
    RTProxyRegistryDestroy();
}

// A thread finds its record again without the registry's lock only until a
// record is removed: its own record removed (by number, or with the whole
// registry) is never handed out again (ASan would see the freed one used).
TEST(RTProxyThreadRegistry, ARemovedRecordIsNeverFoundAgain) {
    RTProxyRegistryDestroy();
    ASSERT_TRUE(RTProxyRegistryStart(&CountingDtor));
    gDestroyed = 0;
    RTProxySetLastError(10035);
    ASSERT_EQ(RTProxyRegistryCount(), 1);
    RTProxyRegistryRemove(0);
    EXPECT_EQ(gDestroyed, 1);
    EXPECT_EQ(RTProxyLastError(), 0); // a fresh record
    EXPECT_EQ(RTProxyRegistryCount(), 1);
    RTProxySetLastError(10054);
    RTProxyRegistryDestroy();
    EXPECT_EQ(gDestroyed, 2);
    EXPECT_EQ(RTProxyLastError(), 0); // not started
    ASSERT_TRUE(RTProxyRegistryStart(&CountingDtor));
    EXPECT_EQ(RTProxyLastError(), 0);
    EXPECT_EQ(RTProxyRegistryCount(), 1);
    RTProxyRegistryDestroy();
}

// Records go with their threads: many threads that each made a call and
// set an error leave nothing behind, and a later thread (which may be given
// a finished thread's id) starts with no error.
TEST(RTProxyThreadRegistry, ThreadsThatEndLeaveNoRecords) {
    RTProxyRegistryDestroy();
    ASSERT_TRUE(RTProxyRegistryStart(&CountingDtor));
    gDestroyed = 0;
    constexpr int kThreads = 64;
    for (int i = 0; i < kThreads; ++i)
        std::thread([] { RTProxySetLastError(RTProxyThreadStateGet() ? 10054 : 0); }).join();
    EXPECT_EQ(RTProxyRegistryCount(), 0);
    EXPECT_EQ(gDestroyed, kThreads);
    int32 seen = -1;
    std::thread([&] { seen = RTProxyLastError(); }).join();
    EXPECT_EQ(seen, 0);
    RTProxyRegistryDestroy();
}

} // namespace
