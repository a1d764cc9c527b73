// Queues and notifiers without clumps: the element store (lossy ends, growth
// and its limits), the factories (names, types, refnums, release, status)
// and the routines of compiled code that complete at once or list a record
// (no element to schedule), with their argument checks.

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "qxapi/memory.h"
#include "qxsource/typeddata/arrays.h"
#include "tests/qxsource/exec/mech_fixture.h"
#include "tests/support/report_capture.h"

namespace qxtest {
namespace {

// Builds a string handle in the LStr layout: an int32 byte count followed by the bytes, with no
// terminator, which is why the block is 4 + size bytes. The caller owns the handle.
LStrHandle Name(const std::string& s) {
    auto h = reinterpret_cast<LStrHandle>(DSNewHandle(int32(4 + s.size())));
    (*h)->cnt = int32(s.size());
    std::memcpy((*h)->str, s.data(), s.size());
    return h;
}

// Gives each test fresh factories and keeps hold of what the test hands to them. TearDown's order
// matters: the factories are taken down first, while the records and names a test made still
// exist, so no unit can outlive a record it still lists.
class FactoryTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(MechFactoriesInit(), kMgErrNone); }
    void TearDown() override {
        MechFactoriesUninit();
        for (auto& w : mRecords)
            RelaunchDataDispose(w.get());
        for (LStrHandle h : mNames)
            DSDisposeHandle(UHandle(h));
    }
    // The handle stays the fixture's and is disposed in TearDown. The returned pointer is into
    // mNames and holds only until the next call, whose push_back may move the vector's elements,
    // so pass it straight on and do not store it.
    LStrHandle* Named(const std::string& s) {
        mNames.push_back(Name(s));
        return &mNames.back();
    }
    // Records are held by unique_ptr so that their addresses stay put while mRecords grows; a unit
    // lists a waiting record across later calls. The callback does nothing, so tests read the
    // outcome from the record's own fields (pending, done, noData, gone). The buffer must live as
    // long as the record can be waiting, because a wakeup may write to it.
    RelaunchData* Record(void* buffer) {
        mRecords.push_back(std::make_unique<RelaunchData>());
        RelaunchData* rd = mRecords.back().get();
        EXPECT_EQ(RelaunchDataInit(
                      rd, nullptr, 0, 0, [](void*) {}, buffer),
                  kMgErrNone);
        return rd;
    }
    // A null name asks for an unnamed queue. The created flag is not checked here, because tests
    // also call this for a name that already exists. A failed obtain is recorded as a test
    // failure.
    int32 Queue(LStrHandle* name, int32 maximum, const TypeTable& tt = TypeTable(BuiltinTD(kTDI32))) {
        uInt8 created = 0;
        int32 refnum = 0;
        EXPECT_EQ(QueueObtain(name, tt.h(), 0, 1, &created, &refnum, maximum), kMgErrNone);
        return refnum;
    }
    // An unnamed notifier cannot match an existing one, so each call must create a unit of its
    // own; the created flag is checked for that.
    int32 Notifier() {
        uInt8 created = 0;
        int32 refnum = 0;
        EXPECT_EQ(NotifierObtain(nullptr, mI32.h(), 0, 1, &created, &refnum), kMgErrNone);
        EXPECT_EQ(created, 1);
        return refnum;
    }
    TypeTable mI32{BuiltinTD(kTDI32)};
    std::vector<LStrHandle> mNames;
    std::vector<std::unique_ptr<RelaunchData>> mRecords;
};

// ---- The store ----

std::vector<int32> Contents(const MechStore& s) {
    std::vector<int32> out;
    // Reads in queue order, not slot order: with head 1, capacity 2 and count 2 it visits slot 1,
    // then slot 0.
    for (int32 i = 0; i < s.count; ++i) {
        int32 v;
        std::memcpy(&v, s.Slot((s.head + i) % s.capacity), 4);
        out.push_back(v);
    }
    return out;
}

TEST_F(FactoryTest, MechStoreLossyEndsReturnTheDroppedElement) {
    struct Case {
        bool atBack;
        int32 returned;
        std::vector<int32> after;
    };
    // Inserting 3 into a full lossy store holding {1, 2}: at the back the front element 1 is
    // dropped, leaving {2, 3}; at the front the back element 2 is dropped, leaving {3, 1}. The
    // count stays at 2 either way.
    const Case cases[] = {{true, 1, {2, 3}}, {false, 2, {3, 1}}};
    for (const Case& c : cases) {
        MechStore s;
        s.Construct(2, 2, BuiltinTD(kTDI32), 1);
        int32 a = 1, b = 2, e = 3;
        ASSERT_EQ(s.Insert(&a, true), kMgErrNone);
        ASSERT_EQ(s.Insert(&b, true), kMgErrNone);
        EXPECT_EQ(s.Insert(&e, c.atBack), kMgErrNone);
        // The insert hands the dropped element back in the caller's own buffer, so e no longer
        // holds the 3 that went in.
        EXPECT_EQ(e, c.returned);
        EXPECT_EQ(Contents(s), c.after);
        EXPECT_EQ(s.count, 2);
        s.Destruct();
    }
}

TEST_F(FactoryTest, MechStoreGrowUnrollsAndRefusesWhatCannotBe) {
    ReportCapture reports;
    MechStore s;
    s.Construct(4, -1, BuiltinTD(kTDDBL), 0);
    // Wrap the ring: head in the middle.
    for (int32 i = 0; i < 4; ++i) {
        double v = i;
        s.Insert(&v, true);
    }
    double out = 0;
    s.Remove(&out, 0);
    s.Remove(&out, 0);
    // 0 and 1 are gone and the head is at slot 2, so 4 and 5 go into slots 0 and 1. The slots now
    // read 4, 5, 2, 3: full, with the oldest element in the middle.
    for (int32 i = 4; i < 6; ++i) {
        double v = i;
        s.Insert(&v, true);
    }
    ASSERT_EQ(s.head, 2);
    double v = 6;
    ASSERT_EQ(s.Insert(&v, true), kMgErrNone); // doubles: 8 slots, unrolled
    EXPECT_EQ(s.capacity, 8);
    EXPECT_EQ(s.head, 0);
    // Coming out as 2, 3, 4, 5, 6 shows that growing moved the wrapped part behind the rest.
    // Copying the slots as they lay would have given a wrong order.
    for (int32 i = 2; i <= 6; ++i) {
        ASSERT_EQ(s.Remove(&out, 0), kMgErrNone);
        EXPECT_EQ(out, double(i));
    }
    // The capacity is 8 by now, so 4 would shrink the store; that is refused as a bad argument and
    // reported.
    EXPECT_EQ(s.Grow(4), kMgErrArg);
    EXPECT_EQ(reports.Count("Do not call to deallocate space."), 1);
    // A size beyond 32 bits (a large maximum from compiled code) is refused
    // as memory that cannot be had; the fallback of one more slot follows.
    EXPECT_EQ(s.Grow(0x40000000), kMgErrNone);
    // 0x40000000 slots of 8 bytes would be 2^33 bytes. The fallback takes the capacity from 8 to
    // 9, and Grow still returns success, so a caller cannot take success to mean that the size it
    // asked for was reached.
    EXPECT_EQ(s.capacity, 9);
    s.Destruct();

    MechStore bounded;
    bounded.Construct(2, 3, BuiltinTD(kTDI32), 0);
    // The request is cut to the maximum: 10 becomes 3.
    EXPECT_EQ(bounded.Grow(10), kMgErrNone);
    EXPECT_EQ(bounded.capacity, 3);
    // A store already at its maximum answers full, not bad argument, even though -1 is below the
    // present capacity.
    EXPECT_EQ(bounded.Grow(-1), kMechFull);
    bounded.Destruct();
}

TEST_F(FactoryTest, HugeBoundedQueueDoesNotOverflowItsBlock) {
    // 0x20000001 slots of 8 bytes would wrap to 8 bytes in 32 bits.
    TypeTable dbl(BuiltinTD(kTDDBL));
    const int32 refnum = Queue(nullptr, 0x20000001, dbl);
    ASSERT_NE(refnum, 0);
    // A block wrapped to 8 bytes would hold a single double, so the second of these 40 inserts
    // would already write past it.
    for (int32 i = 0; i < 40; ++i) {
        double v = i;
        RelaunchData* rd = Record(&v);
        ASSERT_EQ(QueueEnqueue(refnum, nullptr, 2, &v, -1, rd), kMechCompleted);
    }
    MechUnit* u = nullptr;
    // Lookup takes a use on the unit, which keeps it alive while the test looks inside. Each
    // successful Lookup needs its own Unuse, or the unit stays behind after its last refnum is
    // released.
    ASSERT_EQ(TheQueueFactory()->Lookup(refnum, &u), 0);
    EXPECT_EQ(u->store.count, 40);
    // The slots are added as elements arrive; the maximum of 0x20000001 is only a limit and is not
    // allocated up front.
    EXPECT_LE(u->store.capacity, 64);
    TheQueueFactory()->Unuse(u);
}

// ---- Factories ----

TEST_F(FactoryTest, ObtainWithMaximumZeroIsUnbounded) {
    // Must exist before the obtain, since the report checked below is made during that call.
    ReportCapture reports;
    const int32 refnum = Queue(nullptr, 0);
    MechUnit* u = nullptr;
    ASSERT_EQ(TheQueueFactory()->Lookup(refnum, &u), 0);
    EXPECT_EQ(u->store.maximum, -1);
    EXPECT_EQ(u->store.capacity, 16);
    TheQueueFactory()->Unuse(u);
    EXPECT_EQ(reports.Count("Max space cannot be zero; changing to -1 (unbounded)"), 1);
}

TEST_F(FactoryTest, NamesShareOneUnitOfOneType) {
    const int32 a = Queue(Named("orders"), 4);
    const int32 b = Queue(Named("orders"), 4);
    ASSERT_NE(a, 0);
    ASSERT_NE(b, 0);
    // Each obtain gives a refnum of its own, even though both lead to one unit. The element put in
    // through a below is therefore counted through b.
    EXPECT_NE(a, b);
    int32 v = 5;
    ASSERT_EQ(QueueEnqueue(a, nullptr, 2, &v, -1, Record(&v)), kMechCompleted);
    int32 count = -1, maximum = 0;
    ASSERT_EQ(QueueGetStatus(b, nullptr, nullptr, nullptr, &count, &maximum, nullptr, -1, nullptr, 0), kMgErrNone);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(maximum, 4);

    struct Case {
        const char* name;
        const TD* td;
        uInt8 create;
        MgErr want;
    };
    // In order: a known name with another element type is a mismatch even when creating is
    // allowed; an unknown name without create is not found; an empty name without create is not
    // found either.
    const Case cases[] = {
        {"orders", BuiltinTD(kBTDString), 1, kMechTypeMismatch},
        {"nobody", BuiltinTD(kTDI32), 0, kMechNoSuchName},
        {"", BuiltinTD(kTDI32), 0, kMechNoSuchName},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TypeTable tt(c.td);
        // The values 9 and 99 are there so that the zeros checked below prove that the failed call
        // wrote both outputs.
        uInt8 created = 9;
        int32 refnum = 99;
        EXPECT_EQ(QueueObtain(Named(c.name), tt.h(), 0, c.create, &created, &refnum, 4), c.want);
        EXPECT_EQ(refnum, 0);
        EXPECT_EQ(created, 0);
    }
    // One refnum released: the unit stays for the other.
    ASSERT_EQ(QueueRelease(a, 0, nullptr, nullptr, -1, nullptr), kMgErrNone);
    EXPECT_EQ(QueueGetStatus(b, nullptr, nullptr, nullptr, &count, nullptr, nullptr, -1, nullptr, 0), kMgErrNone);
    EXPECT_EQ(count, 1);
    // Forced: every refnum of the name goes.
    const int32 c = Queue(Named("orders"), 4);
    UHandle rest = nullptr;
    TypeTable arr(BuiltinTD(kBTDArrayOfI32));
    // The forced release through b also hands over what was still queued. The array starts with
    // its int32 count (1), followed at byte 4 by the 5 that was inserted through a.
    ASSERT_EQ(QueueRelease(b, 1, &rest, arr.h(), 0, nullptr), kMgErrNone);
    ASSERT_NE(rest, nullptr);
    EXPECT_EQ(TDGetI32(*rest), 1);
    EXPECT_EQ(TDGetI32(*rest + 4), 5);
    DSDisposeHandle(rest);
    // c was never released itself, but the forced release ended it too. The failing call still
    // writes its outputs: count 0 and maximum -1, not the values left from before.
    EXPECT_EQ(QueueGetStatus(c, nullptr, nullptr, nullptr, &count, &maximum, nullptr, -1, nullptr, 0), kMgErrArg);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(maximum, -1);
    EXPECT_EQ(TheQueueFactory()->LiveRefnums(), 0);
}

TEST_F(FactoryTest, FullQueueListsTheInserter) {
    ReportCapture reports;
    const int32 q = Queue(nullptr, 1);
    int32 v = 1, w = 2;
    ASSERT_EQ(QueueEnqueue(q, nullptr, 2, &v, -1, Record(&v)), kMechCompleted);
    RelaunchData* rd = Record(&w);
    // The two success codes differ: kMechCompleted means the operation is done, while kMgErrNone
    // with a record means the record was listed and is now waiting. The queue has one slot and v
    // is in it, so w has to wait.
    EXPECT_EQ(QueueEnqueue(q, nullptr, 2, &w, -1, rd), kMgErrNone);
    EXPECT_EQ(rd->pending, 1);
    EXPECT_EQ(Inserters(TheQueueFactory(), q), 1);
    // Without a record (the notifier path) it is only reported.
    EXPECT_EQ(TheQueueFactory()->Insert(q, 2, &w, nullptr), kMgErrNone);
    EXPECT_EQ(reports.Count("No rdata implies Notifier. Notifier should never return bufferFull!"), 1);
    // A dequeue frees space and relaunches the inserter (it retries).
    int32 out = 0;
    EXPECT_EQ(QueueDequeue(q, &out, -1, Record(&out), nullptr, 0), kMechCompleted);
    // The dequeue delivers the stored 1. It does not move w into the freed slot: the inserter's
    // record is only marked done with noData 0 and taken off the list, and its owner has to
    // enqueue again.
    EXPECT_EQ(out, 1);
    EXPECT_EQ(rd->done, 1);
    EXPECT_EQ(rd->noData, 0);
    EXPECT_EQ(Inserters(TheQueueFactory(), q), 0);
}

TEST_F(FactoryTest, AWaiterThatCannotBeListedIsNotLeftPending) {
    const int32 q = Queue(nullptr, 1);
    int32 out = 0;
    RelaunchData* rd = Record(&out);
    // Makes the next attempt to list a record fail. The queue is empty, so the dequeue has to list
    // its record and runs into that failure. The second half does the same for an insert into a
    // full queue.
    SynchRecFailNextAdds(1);
    EXPECT_EQ(QueueDequeue(q, &out, -1, rd, nullptr, 0), kMgErrMemFull);
    // If pending stayed set, the record would seem to wait on a list it is not on, and nothing
    // would ever wake it.
    EXPECT_EQ(rd->pending, 0);
    int32 v = 1;
    ASSERT_EQ(QueueEnqueue(q, nullptr, 2, &v, -1, Record(&v)), kMechCompleted);
    SynchRecFailNextAdds(1);
    EXPECT_EQ(QueueEnqueue(q, nullptr, 2, &v, -1, rd), kMgErrMemFull);
    EXPECT_EQ(rd->pending, 0);
    // Clears the failure count, so that none is left over for a later test if an add above was not
    // reached.
    SynchRecFailNextAdds(0);
}

TEST_F(FactoryTest, ReleasingTheLastRefnumWakesWaitersAsGone) {
    const int32 a = Queue(Named("shared"), 2);
    const int32 b = Queue(Named("shared"), 2);
    int32 out = 0;
    RelaunchData* rd = Record(&out);
    ASSERT_EQ(QueueDequeue(b, &out, -1, rd, nullptr, 0), kMgErrNone);
    ASSERT_EQ(rd->pending, 1);
    // Releasing the refnum the record does not wait through leaves it.
    ASSERT_EQ(QueueRelease(a, 0, nullptr, nullptr, -1, nullptr), kMgErrNone);
    EXPECT_EQ(rd->done, 0);
    ASSERT_EQ(QueueRelease(b, 0, nullptr, nullptr, -1, nullptr), kMgErrNone);
    EXPECT_EQ(rd->done, 1);
    // done together with noData and gone means that the queue has ended. An inserter woken by
    // freed space has noData 0 instead and must retry. The record also names the refnum it was
    // waiting through.
    EXPECT_EQ(rd->noData, 1);
    EXPECT_EQ(rd->gone, 1);
    EXPECT_EQ(rd->refnum, b);
    int32 v = 0;
    EXPECT_EQ(QueueEnqueue(a, nullptr, 2, &v, -1, Record(&v)), kMgErrArg);
    EXPECT_EQ(QueueRelease(b, 0, nullptr, nullptr, -1, nullptr), kMgErrArg);
}

// The last refnum's release drops the unit's existence use while another
// thread drops the uses it took: every drop must count, or the unit stays
// behind for ever (or goes while still in use). The dropping thread spins
// ready for each round, so that its drops meet the release.
TEST_F(FactoryTest, ReleaseAndUnuseOnTwoThreadsCountEveryUse) {
    constexpr int32 kRounds = 500;
    constexpr int32 kUses = 64;
    MechFactory* f = TheQueueFactory();
    // The rounds run in lockstep. The main thread stores the unit in shared before it raises go,
    // so a dropper that sees go reach its round also sees that round's unit. The main thread then
    // waits for done before it reads the use count.
    std::atomic<int32> go{-1};   // the round whose uses may be dropped
    std::atomic<int32> done{-1}; // the last round whose uses were dropped
    std::atomic<bool> stop{false};
    std::atomic<MechUnit*> shared{nullptr};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Spins without sleeping so that the two threads really meet. The clock is read only on every
    // 65536th turn, starting with the first, to keep the loop tight. It returns false on stop or
    // past the deadline, which is one limit for the whole test and not for each wait.
    auto spinUntil = [&](const std::atomic<int32>& a, int32 want) {
        for (uInt32 i = 0; a.load() < want; ++i)
            if (stop.load() || ((i & 0xFFFF) == 0 && std::chrono::steady_clock::now() > deadline)) return false;
        return true;
    };
    std::thread dropper([&] {
        for (int32 round = 0; round < kRounds; ++round) {
            if (!spinUntil(go, round)) break;
            MechUnit* u = shared.load();
            for (int32 i = 0; i < kUses; ++i)
                f->Unuse(u);
            done.store(round);
        }
    });
    int32 lost = 0;
    for (int32 round = 0; round < kRounds && !stop.load(); ++round) {
        const int32 q = Queue(Named("race"), 4);
        MechUnit* u = nullptr;
        // One use kept by this thread until the end of the round, kUses for the other.
        for (int32 i = 0; i <= kUses; ++i) {
            MechUnit* again = nullptr;
            EXPECT_EQ(f->Lookup(q, &again), 0);
            u = again;
        }
        // Without a unit there is nothing to hand over. stop frees the dropper from its spin, so
        // that the join below returns.
        if (!u) {
            stop.store(true);
            break;
        }
        shared.store(u);
        go.store(round);
        EXPECT_EQ(QueueRelease(q, 0, nullptr, nullptr, -1, nullptr), kMgErrNone);
        if (!spinUntil(done, round)) {
            ADD_FAILURE() << "the other thread did not drop its uses";
            stop.store(true);
            break;
        }
        // Only this thread's use is left; a lost drop shows as more.
        if (u->useCount != 1) ++lost;
        // Works off surplus uses, so that a lost drop is counted but does not leave the unit
        // behind. The Unuse after the loop gives up the last use, and u must not be touched from
        // then on.
        while (u->useCount > 1)
            f->Unuse(u);
        f->Unuse(u);
    }
    // The dropper uses the atomics and lambdas of this scope by reference, so it must have ended
    // before they go; every early exit above sets stop first.
    dropper.join();
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(f->LiveRefnums(), 0);
}

TEST_F(FactoryTest, NotifierSequenceRule) {
    const int32 n = Notifier();
    int32 out = 0;
    RelaunchData* rd = Record(&out);
    int32 last = 0;
    // Never sent: the unit's sequence is 0, not newer than 0.
    EXPECT_EQ(NotifierWait(n, &out, -1, rd, nullptr, 1, 0, &last), kMgErrNone);
    EXPECT_EQ(rd->pending, 1);
    int32 v = 11;
    ASSERT_EQ(NotifierSend(n, &v, mI32.h(), 0), kMgErrNone);
    int32 seq = 0;
    ASSERT_EQ(NotifierGetSequence(n, &seq), kMgErrNone);
    EXPECT_NE(seq, 0);
    // The send completes the waiting record: it copies the value into the record's buffer, which
    // is out, and stores the sequence number the wait was satisfied with.
    EXPECT_EQ(rd->done, 1);
    EXPECT_EQ(rd->sequence, seq);
    EXPECT_EQ(out, 11);
    // The notification stays; an older lastSequence gets it at once.
    out = 0;
    EXPECT_EQ(NotifierWait(n, &out, -1, rd, nullptr, 1, 0, &last), kMechCompleted);
    EXPECT_EQ(out, 11);
    // The completed wait moves last from 0 to seq. Since a wait needs a newer sequence than last,
    // the same notification is not delivered twice to this caller.
    EXPECT_EQ(last, seq);
    // Seen: the next wait waits; so does one with waitForNew.
    EXPECT_EQ(NotifierWait(n, &out, -1, rd, nullptr, 1, 0, &last), kMgErrNone);
    EXPECT_EQ(rd->pending, 1);
    EXPECT_EQ(NotifierCancelWait(rd), kMgErrNone);
    // With 0 as the last sequence seen, the stored notification would be delivered at once, as
    // above; only waitForNew makes this call wait.
    int32 older = 0;
    EXPECT_EQ(NotifierWait(n, &out, -1, rd, nullptr, 1, 1, &older), kMgErrNone);
    EXPECT_EQ(rd->pending, 1);
    // Status: the waiter count and a copy of the notification.
    int32 waiters = -1, copy = 0;
    ASSERT_EQ(NotifierGetStatus(n, nullptr, &waiters, mI32.h(), 0, &copy), kMgErrNone);
    EXPECT_EQ(waiters, 1);
    EXPECT_EQ(copy, 11);
    // Waiting again (here refused) first takes the record off its old list.
    EXPECT_EQ(NotifierWait(n, &out, -1, rd, nullptr, 1, 0, nullptr), kMgErrArg);
    ASSERT_EQ(NotifierGetStatus(n, nullptr, &waiters, mI32.h(), 0, &copy), kMgErrNone);
    EXPECT_EQ(waiters, 0);
    // Cancel empties the notifier, moving the notification out.
    int32 moved = 0;
    ASSERT_EQ(NotifierCancel(n, mI32.h(), 0, &moved), kMgErrNone);
    EXPECT_EQ(moved, 11);
    ASSERT_EQ(NotifierGetStatus(n, nullptr, &waiters, mI32.h(), 0, &copy), kMgErrNone);
    // copy still held 11 from the status call before, so 0 shows that an emptied notifier
    // overwrites the destination.
    EXPECT_EQ(copy, 0);
}

TEST_F(FactoryTest, SequenceCounterSkipsZero) {
    *MechSequenceCounter() = -2;
    // From -2 the counter goes to -1, then would reach 0 but steps on to 1. Zero is reserved: it
    // is the sequence of a notifier never sent to, and a notification numbered 0 would not be
    // newer than a caller's initial 0.
    EXPECT_EQ(MechNextSequence(), -1);
    EXPECT_EQ(MechNextSequence(), 1);
    EXPECT_EQ(MechNextSequence(), 2);
}

TEST_F(FactoryTest, StatusWithoutElementsResetsTheDestination) {
    TypeTable str(BuiltinTD(kBTDString));
    uInt8 created = 0;
    int32 q = 0;
    ASSERT_EQ(QueueObtain(nullptr, str.h(), 0, 1, &created, &q, 3), kMgErrNone);
    // A string that claims 4 bytes, so that old content left in place would be noticed. The call
    // gets the handle's address and may leave null or a string of length 0; both count as empty.
    UHandle dest = DSNewHandle(8);
    TDPutI32(*dest, 4);
    int32 count = -1;
    ASSERT_EQ(TheQueueFactory()->GetStatus(q, nullptr, nullptr, nullptr, &count, nullptr, str.td(), &dest, 0),
              kMgErrNone);
    EXPECT_TRUE(dest == nullptr || TDGetI32(*dest) == 0);
    if (dest) DSDisposeHandle(dest);
}

TEST_F(FactoryTest, RefnumZeroAndMissingFactories) {
    int32 v = 0;
    EXPECT_EQ(NotifierSend(0, &v, mI32.h(), 0), kMgErrArg);
    EXPECT_EQ(QueueFlush(0, nullptr, -1, nullptr), kMgErrArg);
    RelaunchData* rd = Record(&v);
    // The record is not waiting on anything, so there is no wait to cancel.
    EXPECT_EQ(QueueCancelRemoveWait(rd), kMgErrArg);
    MechFactoriesUninit();
    ReportCapture reports;
    uInt8 created = 0;
    int32 refnum = 5;
    EXPECT_EQ(QueueObtain(nullptr, mI32.h(), 0, 1, &created, &refnum, 4), kMgErrGeneric);
    EXPECT_EQ(reports.Count("queuemechfactory not initialized. Why?"), 1);
    EXPECT_EQ(NotifierObtain(nullptr, mI32.h(), 0, 1, &created, &refnum), kMgErrGeneric);
    EXPECT_EQ(reports.Count("notifiermechfactory not initialized. Why?"), 1);
    // TearDown takes the factories down again, so they are made anew here.
    ASSERT_EQ(MechFactoriesInit(), kMgErrNone);
}

// ---- Multiple waits ----

TEST_F(FactoryTest, WaitMultipleCountsAreChecked) {
    const int32 n = Notifier();
    int32 last = 0, v = 0;
    RelaunchData* rd = Record(&v);
    struct Case {
        int32 count;
        bool lastGiven;
        MgErr want;
    };
    // A negative count is a bad argument. 0x40000000 refnums of 4 bytes are 2^32 bytes, which no
    // longer fits in 32 bits and is refused as lack of memory. A missing last-sequence pointer
    // gives the memory error too, unlike the single wait. As n is only one refnum, the first two
    // counts must be refused before the array is read.
    const Case cases[] = {{-1, true, kMgErrArg}, {0x40000000, true, kMgErrMemFull}, {1, false, kMgErrMemFull}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        UHandle status = nullptr;
        EXPECT_EQ(NotifierWaitMultiple(&n, c.count, nullptr, -1, nullptr, -1, nullptr, rd, 0,
                                       c.lastGiven ? &last : nullptr, nullptr, &status),
                  c.want);
        EXPECT_EQ(status, nullptr);
        EXPECT_EQ(rd->pending, 0);
    }
}

TEST_F(FactoryTest, WaitMultipleTakesWhatIsThereAndCancelsTheRest) {
    const int32 ns[3] = {Notifier(), Notifier(), Notifier()};
    int32 v = 21;
    ASSERT_EQ(NotifierSend(ns[1], &v, mI32.h(), 0), kMgErrNone);
    int32 seq = 0;
    NotifierGetSequence(ns[1], &seq);
    TypeTable arr(BuiltinTD(kBTDArrayOfI32));
    // 16 bytes hold the array's count and three refnums: 4 + 3 * 4.
    UHandle notes = nullptr, status = nullptr, list = DSNewHClr(16);
    TDPutI32(*list, 3);
    std::memcpy(*list + 4, ns, 12);
    int32 last = 0, buf = 0;
    RelaunchData* rd = Record(&buf);
    // Only ns[1] has a notification, so the wait completes at once with one value, 21, and the
    // status array names the refnum that delivered it.
    EXPECT_EQ(NotifierWaitMultiple(ns, 3, nullptr, -1, arr.h(), 0, &notes, rd, 0, &last, &list, &status),
              kMechCompleted);
    ASSERT_NE(notes, nullptr);
    EXPECT_EQ(TDGetI32(*notes), 1);
    EXPECT_EQ(TDGetI32(*notes + 4), 21);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(TDGetI32(*status), 1);
    EXPECT_EQ(TDGetI32(*status + 4), ns[1]);
    EXPECT_EQ(last, seq);
    // The wait covers ns[0] and ns[2] as well, which have nothing to deliver. Once it has
    // completed, the record must not remain listed on any of the three, or a later send would wake
    // a finished wait.
    for (int32 n : ns)
        EXPECT_EQ(Removers(TheNotifierFactory(), n), 0);
    // A failing refnum: the status lists the failures.
    const int32 bad[2] = {ns[0], 12345};
    EXPECT_EQ(NotifierWaitMultiple(bad, 2, nullptr, -1, arr.h(), 0, &notes, rd, 0, &last, &list, &status), kMgErrArg);
    EXPECT_EQ(TDGetI32(*status), 1);
    EXPECT_EQ(TDGetI32(*status + 4), 12345);
    EXPECT_EQ(Removers(TheNotifierFactory(), ns[0]), 0);
    // The record is disposed only in TearDown, after list has been disposed and has gone out of
    // scope, so its reference to the list is cleared first.
    rd->refnumList = nullptr;
    for (UHandle h : {notes, status, list})
        if (h) DSDisposeHandle(h);
}

TEST_F(FactoryTest, FlushRelaunchesInsertersToRetry) {
    const int32 q = Queue(nullptr, 1);
    int32 v = 1, w = 2;
    ASSERT_EQ(QueueEnqueue(q, nullptr, 2, &v, -1, Record(&v)), kMechCompleted);
    RelaunchData* rd = Record(&w);
    ASSERT_EQ(QueueEnqueue(q, nullptr, 2, &w, -1, rd), kMgErrNone);
    UHandle all = nullptr;
    TypeTable arr(BuiltinTD(kBTDArrayOfI32));
    ASSERT_EQ(QueueFlush(q, arr.h(), 0, &all), kMgErrNone);
    ASSERT_NE(all, nullptr);
    // Only v was in the queue. The waiting w is not part of the flushed array; its record is woken
    // with noData and gone both 0, which tells its owner to enqueue again.
    EXPECT_EQ(TDGetI32(*all), 1);
    EXPECT_EQ(rd->done, 1);
    EXPECT_EQ(rd->noData, 0);
    EXPECT_EQ(rd->gone, 0);
    DSDisposeHandle(all);
    // Flushing an empty queue leaves an empty (null) array.
    all = nullptr;
    ASSERT_EQ(QueueFlush(q, arr.h(), 0, &all), kMgErrNone);
    EXPECT_EQ(all, nullptr);
}

} // namespace
} // namespace qxtest
