// Protocol connections' write queues and element pools without a network:
// coalescing of superseded messages, queueing at the front, purging by key,
// the queue's bound, the pools' chunks, and what a connection's disposal
// gives back.

#include "qxsource/conn/protoconn.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "mgsource/memory/memory.h"
#include "mgsource/threads/thread.h"
#include "qxsource/conn/connelems.h"
#include "qxsource/conn/rtopcodes.h"
#include "qxsource/hostproto/transport/rtconn.h"

namespace {

// Exercises the write queue, the element pools and the connection state functions directly, with
// no socket. Elements are built on the heap from their pool, handed to a ConnWriteQueue by
// Enqueue, taken back with PopFront and given back with Release. The fixture records how many
// elements each pool has out before a test and compares afterwards, so an element lost on any
// path, including one the queue dropped or refused, fails the test that lost it. Test messages
// carry a marker in their first argument, which is how the tests tell which element survived and
// in what order.
class ProtoConnTest : public ::testing::Test {
protected:
    // TearDown undoes none of these calls, so when several tests run in one process each of them
    // has to succeed again on what is already set up.
    void SetUp() override {
        ASSERT_EQ(MemInit(), kMgErrNone);
        ASSERT_EQ(ThInit(), kMgErrNone);
        ASSERT_EQ(RTElemPoolCreate(), kMgErrNone);
        ASSERT_EQ(FPElemPoolCreate(), kMgErrNone);
        // A baseline rather than zero: the pools outlive a single test, so only the difference
        // made by this test counts.
        mBaseRT = RTElemPoolStats().handedOut;
        mBaseFP = FPElemPoolStats().handedOut;
    }
    void TearDown() override {
        // Every test gives back what it took.
        EXPECT_EQ(RTElemPoolStats().handedOut, mBaseRT);
        EXPECT_EQ(FPElemPoolStats().handedOut, mBaseFP);
    }
    // The defaults make two calls with the same opcode equal in channel, host channel and M value,
    // so a test varies just the field it is about. The caller owns the element until Enqueue takes
    // it over.
    static RTConnWriteQueElm* RT(int32 op, uInt32 channel = 7, int32 host = 70, int32 m0 = 0, int32 arg1 = 0) {
        RTProtoMsg m{};
        m.inUse = 1;
        m.opcode = op;
        m.channelId = channel;
        m.hostChannel = host;
        m.arg1 = arg1;
        m.SetM(0, m0);
        return new RTConnWriteQueElm(m);
    }
    // The opcodes and first arguments of the queue, front to back (drained).
    static std::vector<std::pair<int32, int32>> Drain(ConnWriteQueue& q) {
        // The fields are copied out before Release, since the element may not be read afterwards.
        // The cast holds only for queues filled through RT(), not for those with remote-panel
        // elements.
        std::vector<std::pair<int32, int32>> out;
        while (ConnWriteQueElm* e = q.PopFront()) {
            auto* r = static_cast<RTConnWriteQueElm*>(e);
            out.emplace_back(r->mMsg.opcode, r->mMsg.arg1);
            e->Release();
        }
        return out;
    }
    int32 mBaseRT = 0;
    int32 mBaseFP = 0;
};

using Seq = std::vector<std::pair<int32, int32>>;

TEST_F(ProtoConnTest, EnqueueCoalescesTheMessagesThatSupersedeEachOther) {
    // All the elements are allocated when the table is built, before the first case runs. Each
    // must therefore reach a queue, or TearDown counts it as lost.
    struct Case {
        const char* what;
        RTConnWriteQueElm* a;
        RTConnWriteQueElm* b;
        size_t expected;
    } cases[] = {
        {"1114 same DCO", RT(kOpScheduleUpdateDCODisplay, 7, 70, 3, 1), RT(kOpScheduleUpdateDCODisplay, 7, 70, 3, 2),
         1},
        {"1114 other DCO", RT(kOpScheduleUpdateDCODisplay, 7, 70, 3, 1), RT(kOpScheduleUpdateDCODisplay, 7, 70, 4, 2),
         2},
        {"1114 other channel", RT(kOpScheduleUpdateDCODisplay, 7, 70, 3), RT(kOpScheduleUpdateDCODisplay, 8, 70, 3), 2},
        {"1114 other host channel", RT(kOpScheduleUpdateDCODisplay, 7, 70, 3),
         RT(kOpScheduleUpdateDCODisplay, 7, 71, 3), 2},
        {"1186 same probe", RT(kOpAutoProbeVal, 7, 70, 9), RT(kOpAutoProbeVal, 7, 70, 9), 1},
        {"1186 other probe", RT(kOpAutoProbeVal, 7, 70, 9), RT(kOpAutoProbeVal, 7, 70, 8), 2},
        {"1166 same VI", RT(kOpDrawClearVIReserved), RT(kOpDrawClearVIReserved), 1},
        {"27 twice", RT(kOpSetVIState, 7, 70, 0, 1), RT(kOpSetVIState, 7, 70, 0, 2), 2},
        {"1104 twice", RT(kOpDrawReservedVI), RT(kOpDrawReservedVI), 2},
        {"1164 twice", RT(kOpSetVIRunning), RT(kOpSetVIRunning), 2},
        {"ping twice", RT(kOpPingFromEQX), RT(kOpPingFromEQX), 2},
        {"two opcodes", RT(kOpScheduleUpdateDCODisplay, 7, 70, 3), RT(kOpAutoProbeVal, 7, 70, 3), 2},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        ConnWriteQueue q;
        EXPECT_EQ(q.Enqueue(c.a, 1, 0), kMgErrNone);
        EXPECT_EQ(q.Enqueue(c.b, 1, 0), kMgErrNone);
        // Count and the drained list are checked separately, so a counter that drifts from the
        // real chain of elements shows up.
        EXPECT_EQ(q.Count(), int32(c.expected));
        EXPECT_EQ(Drain(q).size(), c.expected);
    }
    // Kept in posting order: 27 twice.
    ConnWriteQueue q;
    q.Enqueue(RT(kOpSetVIState, 7, 70, 0, 1), 1, 0);
    q.Enqueue(RT(kOpSetVIState, 7, 70, 0, 2), 1, 0);
    EXPECT_EQ(Drain(q), (Seq{{kOpSetVIState, 1}, {kOpSetVIState, 2}}));
    // The duplicate is the one dropped: the queued 1114 keeps its place and data.
    q.Enqueue(RT(kOpScheduleUpdateDCODisplay, 7, 70, 3, 1), 1, 0);
    q.Enqueue(RT(kOpPingFromEQX, 7, 70, 0, 5), 1, 0);
    // The ping is now the last element, so the earlier update is found only if the search goes
    // past the tail.
    q.Enqueue(RT(kOpScheduleUpdateDCODisplay, 7, 70, 3, 2), 1, 0);
    EXPECT_EQ(Drain(q), (Seq{{kOpScheduleUpdateDCODisplay, 1}, {kOpPingFromEQX, 5}}));
    // Without the coalesce flag nothing is merged.
    q.Enqueue(RT(kOpScheduleUpdateDCODisplay, 7, 70, 3, 1), 0, 0);
    q.Enqueue(RT(kOpScheduleUpdateDCODisplay, 7, 70, 3, 2), 0, 0);
    EXPECT_EQ(q.Count(), 2);
    Drain(q);
}

TEST_F(ProtoConnTest, EnqueueAtFrontIsWrittenBeforeEverythingQueuedEarlier) {
    ConnWriteQueue q;
    q.Enqueue(RT(kOpSetVIState, 7, 70, 0, 1), 1, 0);
    q.Enqueue(RT(kOpSetVIState, 7, 70, 0, 2), 1, 0);
    // The last argument asks for the front: with 1 and 2 queued, 3 goes in ahead and the order
    // becomes 3, 1, 2.
    q.Enqueue(RT(kOpPingAck, 0, 0, 0, 3), 1, 1);
    EXPECT_EQ(Drain(q), (Seq{{kOpPingAck, 3}, {kOpSetVIState, 1}, {kOpSetVIState, 2}}));
    // At the front of an empty queue: head and tail both.
    q.Enqueue(RT(kOpPingAck, 0, 0, 0, 1), 1, 1);
    // Queued at the back on purpose: it follows the first ack only if the front insertion also set
    // the tail.
    q.Enqueue(RT(kOpPingAck, 0, 0, 0, 2), 1, 0);
    EXPECT_EQ(Drain(q), (Seq{{kOpPingAck, 1}, {kOpPingAck, 2}}));
}

TEST_F(ProtoConnTest, PurgeKeyRemovesEveryMatchingElementAndKeepsTheOthersInOrder) {
    struct Case {
        std::vector<uInt32> channels;
        uInt32 key;
        // Positions in channels that survive the purge: for channels 1, 2, 1, 3, 1 and key 1,
        // positions 0, 2 and 4 go, leaving 1 and 3.
        std::vector<int32> kept; // arg1 values (the positions)
    } cases[] = {
        {{1, 2, 1, 3, 1}, 1, {1, 3}}, {{1, 1, 1}, 1, {}}, {{2, 3, 1}, 1, {0, 1}}, // the last one (the tail) removed
        {{1, 2, 3}, 1, {1, 2}},                                                   // the head removed
        {{2, 3}, 9, {0, 1}},
    };
    for (auto& c : cases) {
        ConnWriteQueue q;
        // The opcode is one that does not coalesce, so repeated channels stay separate elements
        // even with the coalesce flag set.
        for (size_t i = 0; i < c.channels.size(); ++i)
            q.Enqueue(RT(kOpSetVIState, c.channels[i], 70, 0, int32(i)), 1, 0);
        q.PurgeKey(int32(c.key));
        EXPECT_EQ(q.Count(), int32(c.kept.size()));
        // The tail is right: an element queued now comes last.
        q.Enqueue(RT(kOpPingAck, 0, 0, 0, 99), 1, 0);
        Seq expected;
        for (int32 k : c.kept)
            expected.emplace_back(kOpSetVIState, k);
        expected.emplace_back(kOpPingAck, 99);
        EXPECT_EQ(Drain(q), expected);
        EXPECT_EQ(q.Count(), 0);
        // An emptied queue must not keep a pointer to an element already released.
        EXPECT_EQ(q.Head(), nullptr);
    }
}

TEST_F(ProtoConnTest, BoundedQueueRefusesBeyondItsLimitButAcceptsASupersedingMessage) {
    ConnWriteQueue q;
    q.SetLimit(3);
    // Each update gets its own M value, so the three do not merge and the queue really reaches its
    // limit.
    for (int32 i = 0; i < 3; ++i)
        EXPECT_EQ(q.Enqueue(RT(kOpScheduleUpdateDCODisplay, 7, 70, i, i), 1, 0), kMgErrNone);
    // The refused element is not released here: Enqueue disposes of it even on failure, which
    // TearDown's count confirms.
    EXPECT_EQ(q.Enqueue(RT(kOpSetVIState), 1, 0), kConnQueueFull);
    // Going to the front gives no exemption from the limit.
    EXPECT_EQ(q.Enqueue(RT(kOpPingAck), 1, 1), kConnQueueFull);
    // A duplicate of a queued update still goes (it is dropped, nothing grows).
    EXPECT_EQ(q.Enqueue(RT(kOpScheduleUpdateDCODisplay, 7, 70, 1, 9), 1, 0), kMgErrNone);
    EXPECT_EQ(q.Count(), 3);
    Drain(q);
    // The limit is on what is queued now, not on the total ever accepted, so draining makes room
    // again.
    EXPECT_EQ(q.Enqueue(RT(kOpSetVIState), 1, 0), kMgErrNone);
    Drain(q);
}

TEST_F(ProtoConnTest, HostPoolGrowsByWholeChunksAndNeverShrinks) {
    const ConnElemPoolStats before = RTElemPoolStats();
    ASSERT_EQ(before.exists, 1);
    EXPECT_EQ(before.total % kRTElemChunk, 0);
    // The test first uses up the free slots, however many earlier tests left. With three free,
    // three elements leave the chunk count alone and the fourth raises it by one.
    const int32 free = before.total - before.handedOut;
    std::vector<ConnWriteQueElm*> taken;
    for (int32 i = 0; i < free; ++i)
        taken.push_back(RT(kOpPingAck));
    EXPECT_EQ(RTElemPoolStats().chunks, before.chunks);
    taken.push_back(RT(kOpPingAck)); // the one beyond the free slots adds a chunk
    const ConnElemPoolStats grown = RTElemPoolStats();
    EXPECT_EQ(grown.chunks, before.chunks + 1);
    EXPECT_EQ(grown.total, before.total + kRTElemChunk);
    EXPECT_EQ(grown.handedOut, before.handedOut + free + 1);
    for (ConnWriteQueElm* e : taken)
        e->Release();
    // Releasing everything returns the slots but keeps the chunks, so both totals stay at their
    // grown values.
    const ConnElemPoolStats after = RTElemPoolStats();
    EXPECT_EQ(after.chunks, grown.chunks);
    EXPECT_EQ(after.total, grown.total);
    // The remote-panel pool grows by its own chunk size.
    EXPECT_EQ(FPElemPoolStats().total % kFPElemChunk, 0);
}

TEST_F(ProtoConnTest, DisposingAConnectionReleasesQueuedAndCurrentElements) {
    // Must be on the heap, since DeleteSelf ends its life; the pointer is not to be used after
    // that.
    auto* c = new RTEmbConnection(nullptr, 0x7F000001, 1234);
    ASSERT_NE(c->mReadBuffer, nullptr);
    ASSERT_NE(c->mWriteBuffer, nullptr);
    EXPECT_EQ(c->mState, kConnStateNotConnected);
    for (int32 i = 0; i < 5; ++i)
        c->WriteQueue().Enqueue(c->NewWriteElement(), 0, 0);
    // This element is in no queue, so emptying the write queue alone would leave it out: five
    // queued and this one make six.
    c->mCurElm = RT(kOpPingAck);
    EXPECT_EQ(RTElemPoolStats().handedOut, mBaseRT + 6);
    c->DeleteSelf();
    // TearDown checks that all six went back.
}

TEST_F(ProtoConnTest, ConnectionStateTransitionsOfReadsAndWrites) {
    struct Case {
        // Each row gives a starting state and the result of each of the four functions applied to
        // it alone, not in sequence. Reading and writing are independent halves: starting one adds
        // it, ending one leaves the other, so ReadWrite after the end of a read is Writing.
        // Closing stays Closing whatever starts or ends.
        int32 from, startRead, endRead, startWrite, endWrite;
    } cases[] = {
        {kConnStateIdle, kConnStateReading, kConnStateIdle, kConnStateWriting, kConnStateIdle},
        {kConnStateReading, kConnStateReading, kConnStateIdle, kConnStateReadWrite, kConnStateReading},
        {kConnStateWriting, kConnStateReadWrite, kConnStateWriting, kConnStateWriting, kConnStateIdle},
        {kConnStateReadWrite, kConnStateReadWrite, kConnStateWriting, kConnStateReadWrite, kConnStateReading},
        {kConnStateClosing, kConnStateClosing, kConnStateClosing, kConnStateClosing, kConnStateClosing},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.from);
        EXPECT_EQ(ConnStateStartRead(c.from), c.startRead);
        EXPECT_EQ(ConnStateEndRead(c.from), c.endRead);
        EXPECT_EQ(ConnStateStartWrite(c.from), c.startWrite);
        EXPECT_EQ(ConnStateEndWrite(c.from), c.endWrite);
    }
}

TEST_F(ProtoConnTest, RemotePanelAndServerElementsFollowTheirOwnRules) {
    // Builds a remote-panel element; word1 lands in bytes 4 to 7 of the area, and is part of what
    // decides whether two elements are duplicates.
    auto fp = [](int32 op, int32 viRef, int32 word1, int32 panel = 5) {
        FPProtoMsg m{};
        m.opcode = op;
        m.viRef = viRef;
        m.panelTag = panel;
        std::memcpy(m.area + 4, &word1, 4);
        return new FPConnWriteQueElm(m);
    };
    ConnWriteQueue q;
    q.Enqueue(fp(7, 1, 2), 1, 0);
    q.Enqueue(fp(7, 1, 2), 1, 0); // dropped: the first stays
    q.Enqueue(fp(7, 1, 3), 1, 0);
    q.Enqueue(fp(20, 1, 3), 1, 0);
    q.Enqueue(fp(13, 1, 3), 1, 0);
    q.Enqueue(fp(13, 1, 3), 1, 0); // 13 is always queued
    // Six were posted and one dropped: 7 with word 2, 7 with word 3, 20, and both of the 13s
    // remain.
    EXPECT_EQ(q.Count(), 5);
    // The second argument picks the field compared: 0 for the panel tag, 1 for the VI reference.
    // All five carry the default panel 5, so all go.
    q.PurgeByField(5, 0); // by panel tag
    EXPECT_EQ(q.Count(), 0);
    q.Enqueue(fp(7, 1, 2, 6), 1, 0);
    q.Enqueue(fp(7, 2, 2, 6), 1, 0);
    q.PurgeByField(2, 1); // by VI reference
    ASSERT_EQ(q.Count(), 1);
    ConnWriteQueElm* e = q.PopFront();
    EXPECT_EQ(e->Opcode(), 7);
    e->Release();

    // Later posts for an indicator already queued are dropped: the queued
    // one keeps its place ahead of what was posted after it (its value is
    // read when its packet is built).
    auto post = [&](int32 op, int32 tag) {
        // The VI reference and word are the same for every post; only the tag in bytes 12 to 15
        // differs. The tag plays no part in matching, so it shows which post was kept.
        FPConnWriteQueElm* e = fp(op, 1, 4);
        std::memcpy(e->mMsg.area + 12, &tag, 4);
        return e;
    };
    q.Enqueue(post(20, 1), 1, 0);
    q.Enqueue(post(13, 2), 1, 0);
    for (int32 v = 3; v <= 5; ++v)
        q.Enqueue(post(20, v), 1, 0);
    // Posts 3, 4 and 5 match the queued 20 despite the 13 between them, leaving tag 1 at the head
    // and the 13 behind it.
    ASSERT_EQ(q.Count(), 2);
    auto* head = static_cast<FPConnWriteQueElm*>(q.PopFront());
    int32 got = 0;
    std::memcpy(&got, head->mMsg.area + 12, 4);
    EXPECT_EQ(head->Opcode(), 20);
    EXPECT_EQ(got, 1);
    head->Release();
    q.PopFront()->Release();

    // A TCP VI Server element: its opcode is the packet's second big-endian word.
    UPtr packet = DSNewPtr(16);
    ASSERT_NE(packet, nullptr);
    // Bytes 4 to 7 form the second word, 33; the first word, 16, equals the packet's size.
    const uChar words[8] = {0, 0, 0, 16, 0, 0, 0, 33};
    std::memcpy(packet, words, 8);
    auto* ts = new TSConnWriteQueElm(packet, 16);
    EXPECT_EQ(ts->Opcode(), 33);
    EXPECT_EQ(ts->CanCoalesce(), 0);
    int32 len = 0;
    // Ownership moves to the caller with the same pointer, not a copy. The element then has no
    // packet, answers -1 as its opcode, and its release leaves the packet for the test to dispose
    // of.
    UPtr taken = ts->TakePacket(&len);
    EXPECT_EQ(taken, packet);
    EXPECT_EQ(len, 16);
    EXPECT_EQ(ts->Opcode(), -1);
    ts->Release();
    DSDisposePtr(taken);
}

TEST_F(ProtoConnTest, ConcurrentPostersAndOneReaderLoseNothing) {
    ConnWriteQueue q;
    constexpr int kThreads = 8, kEach = 2000;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t)
        posters.emplace_back([&q, t] {
            // The opcode does not coalesce, so all 8 times 2000 messages must arrive. The thread's
            // index serves as the channel, which tells the reader whose message it holds.
            for (int i = 0; i < kEach; ++i)
                q.Enqueue(RT(kOpSetVIState, uInt32(t), 70, 0, i), 1, 0);
        });
    // For each poster, the argument its next message must carry; messages of different posters may
    // interleave freely.
    std::vector<int32> next(kThreads, 0);
    int taken = 0;
    bool ordered = true;
    // The guard bounds the polling, so a lost element ends in a failed count instead of a hang.
    for (long guard = 0; taken < kThreads * kEach && guard < 100000000L; ++guard) {
        ConnWriteQueElm* e = q.PopFront();
        if (!e) {
            std::this_thread::yield();
            continue;
        }
        auto* r = static_cast<RTConnWriteQueElm*>(e);
        // Each poster's messages come out in its own order.
        if (r->mMsg.arg1 != next[r->mMsg.channelId]++) ordered = false;
        // Elements are allocated on the posting threads and released here, so TearDown's count
        // also covers the pool under concurrent use.
        e->Release();
        ++taken;
    }
    for (auto& t : posters)
        t.join();
    EXPECT_EQ(taken, kThreads * kEach);
    EXPECT_TRUE(ordered);
    EXPECT_EQ(q.Count(), 0);
}

// Needs no fixture, as the names are static and no pool is involved.
TEST(HostOpNames, TableHoldsTheNamesOfBothRanges) {
    EXPECT_STREQ(RQXOpcodeName(0), "kNoOp");
    EXPECT_STREQ(RQXOpcodeName(93), "kOpControlVI");
    EXPECT_STREQ(RQXOpcodeName(1101), "kOpNoOpEQX "); // keeps its blank
    EXPECT_STREQ(RQXOpcodeName(1149), "kOpEmptyHiliteList");
    EXPECT_STREQ(RQXOpcodeName(1180), "kOpSetPriorityAck");
    EXPECT_STREQ(RQXOpcodeName(1215), "kOpInsertSubPanelVI");
    // The table has no gap between its ranges: 0 to 93 index directly, and from 1101 on the index
    // is the opcode less 1007, so 1101 lands on 94 and 1200 on 193.
    EXPECT_STREQ(gEQXOpCodeName[1200 - 1007], "kOpPingFromEQX");
    // The opcodes just outside each range must be refused; 94 in particular is a valid table index
    // but not a valid opcode.
    EXPECT_EQ(RQXOpcodeName(94), nullptr);
    EXPECT_EQ(RQXOpcodeName(1100), nullptr);
    EXPECT_EQ(RQXOpcodeName(1216), nullptr);
    EXPECT_EQ(RQXOpcodeName(-1), nullptr);
    for (int32 i = 0; i < kRQXOpNameCount; ++i)
        EXPECT_NE(gEQXOpCodeName[i], nullptr);
}

} // namespace
