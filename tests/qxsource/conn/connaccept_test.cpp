// The shared accept loop on a real listener: the engine's NC layer through
// the RT proxy and the in-process host side, plain Linux clients on
// 127.0.0.1. Connections waiting at once are all taken, a bounded number
// per pass and the rest on later passes through the owner's occurrence,
// and the wait stays armed for a client that comes afterwards.

#include "qxsource/conn/connaccept.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "mgsource/network/connect.h"
#include "mgsource/threads/occurmgr.h"
#include "tests/mgsource/nc_test_util.h"
#include "tests/qxsource/server/proxied_names_fixture.h"
#include "tests/support/failalloc.h"

namespace {

constexpr int kWaitMs = 20000;

// What the owner of one loop holds and saw. Static storage, as the
// servers' acceptors have: a completion that comes after a case (the closed
// listener's) still finds it.
struct Slot {
    uInt32 listener = 0;
    int32 perPass = 2;
    Occurrence occ = 0;
    OccurHdlr hdlr = 0;
    std::vector<uInt32> taken;
    std::vector<MgErr> failures;
    ConnAcceptor a{};
};

class ConnAcceptTest : public qxtest::ProxiedNamesFixture {};

struct Case {
    const char* name;
    bool bounded; // perPass 2 with an occurrence for the next pass; else every waiting one
    int waiting;  // clients connected before the first pass
};

TEST_F(ConnAcceptTest, WaitingClientsAreAllTakenAndTheWaitStaysArmed) {
    const Case cases[] = {{"two per pass", true, 5}, {"all in one pass", false, 3}};
    static Slot slots[2];
    for (int k = 0; k < 2; ++k) {
        const Case& c = cases[k];
        Slot& s = slots[k];
        SCOPED_TRACE(c.name);
        // What an earlier run of this case in the process left.
        s.taken.clear();
        s.failures.clear();
        uInt16 port = 0;
        s.listener = qxtest::nc::ListenLoopback(&port);
        s.a = ConnAcceptor{"ConnAcceptTest",
                           &s.listener,
                           c.bounded ? &s.perPass : nullptr,
                           c.bounded ? &s.occ : nullptr,
                           c.bounded ? &s.hdlr : nullptr,
                           &s,
                           [](void* o, uInt32 nc, const NCAddr&) { static_cast<Slot*>(o)->taken.push_back(nc); },
                           nullptr,
                           [](void* o, MgErr err, bool) { static_cast<Slot*>(o)->failures.push_back(err); }};
        if (c.bounded) {
            s.occ = AllocOccur();
            ASSERT_NE(s.occ, 0u);
            s.hdlr = AllocOccurHdlr(s.occ, ConnAcceptMore, &s.a, nullptr);
            ASSERT_NE(s.hdlr, 0u);
        }
        std::vector<int> clients;
        for (int i = 0; i < c.waiting; ++i)
            clients.push_back(qxtest::nc::RawConnect(port));
        const MgErr first = ConnAcceptLoop(&s.a);
        EXPECT_TRUE(first == kMgErrNone || first == kNCErrPending) << first;
        ASSERT_TRUE(qxtest::nc::PumpUntil([&] { return int(s.taken.size()) == c.waiting; }, kWaitMs));
        // One more client, after every pass has ended: the armed wait takes it.
        clients.push_back(qxtest::nc::RawConnect(port));
        ASSERT_TRUE(qxtest::nc::PumpUntil([&] { return int(s.taken.size()) == c.waiting + 1; }, kWaitMs));
        EXPECT_TRUE(s.failures.empty());
        for (uInt32 nc : s.taken)
            NCClose(nc);
        for (int fd : clients)
            close(fd);
        if (s.hdlr) DeallocOccurHdlr(s.hdlr);
        if (s.occ) DeallocOccur(s.occ);
        s.hdlr = s.occ = 0;
        const uInt32 closing = s.listener;
        s.listener = 0; // the owner closes: a late completion arms nothing
        NCClose(closing);
        // The wait still armed ends with the listener: reported once, as
        // closed, and within this case.
        ASSERT_TRUE(qxtest::nc::PumpUntil([&] { return !s.failures.empty(); }, kWaitMs));
        EXPECT_EQ(s.failures, (std::vector<MgErr>{kNCErrClosed}));
    }
}

// A wait armed when the heap has no room for its completion block (the NC
// layer keeps spare blocks: listeners whose owners have no handler for a
// next pass take them until one is refused, and that owner is told, as of
// any failed wait). With a handler for the next pass, the loop tries again
// shortly: the client that comes meanwhile is taken, the owner told of
// nothing.
TEST_F(ConnAcceptTest, AWaitThatFindsNoMemoryIsTriedAgainByTheNextPass) {
    constexpr int kMost = 64;
    static Slot slots[kMost + 1];
    auto open = [](Slot& s, bool withHandler, uInt16* port) {
        s.taken.clear();
        s.failures.clear();
        s.listener = qxtest::nc::ListenLoopback(port);
        s.a = ConnAcceptor{"ConnAcceptTest",
                           &s.listener,
                           nullptr,
                           withHandler ? &s.occ : nullptr,
                           withHandler ? &s.hdlr : nullptr,
                           &s,
                           [](void* o, uInt32 nc, const NCAddr&) { static_cast<Slot*>(o)->taken.push_back(nc); },
                           nullptr,
                           [](void* o, MgErr err, bool) { static_cast<Slot*>(o)->failures.push_back(err); }};
        if (withHandler) {
            s.occ = AllocOccur();
            s.hdlr = s.occ ? AllocOccurHdlr(s.occ, ConnAcceptMore, &s.a, nullptr) : 0;
        }
    };
    auto starved = [](Slot& s) {
        qxtest::FailAllocs noCompletionBlock(64);
        return ConnAcceptLoop(&s.a);
    };
    uInt16 port = 0;
    int spent = 0;
    MgErr last = kNCErrPending;
    for (; spent < kMost && last == kNCErrPending; spent++) {
        open(slots[spent], false, &port);
        last = starved(slots[spent]);
    }
    ASSERT_EQ(last, kMgErrMemFull) << "no wait was refused its block in " << kMost;
    EXPECT_EQ(slots[spent - 1].failures, (std::vector<MgErr>{kMgErrMemFull}));
    Slot& s = slots[kMost];
    open(s, true, &port);
    ASSERT_NE(s.hdlr, 0u);
    EXPECT_EQ(starved(s), kNCErrPending);
    const int client = qxtest::nc::RawConnect(port);
    EXPECT_TRUE(qxtest::nc::PumpUntil([&] { return s.taken.size() == 1; }, kWaitMs));
    EXPECT_TRUE(s.failures.empty());
    for (uInt32 nc : s.taken)
        NCClose(nc);
    close(client);
    DeallocOccurHdlr(s.hdlr);
    DeallocOccur(s.occ);
    s.hdlr = s.occ = 0;
    // The owner closes (a late completion arms nothing); the spare blocks'
    // waits end with their listeners.
    for (int i = 0; i <= kMost; i++) {
        if (i >= spent && i < kMost) continue;
        const uInt32 closing = slots[i].listener;
        slots[i].listener = 0;
        NCClose(closing);
    }
}

} // namespace
