// Waiter records and synchronisation records: the record's layout as compiled
// code sees it (generated offsets), and the SynchRec operations over records
// without an element to schedule (delivery order, copies and takers, stale
// records, filters, disposal, data spaces reset under a listed record).

#include <cstring>
#include <vector>

#include "qxapi/memory.h"
#include "qxsource/exec/relaunch.h"
#include "tests/qxsource/exec/mech_fixture.h"

namespace qxtest {
namespace {

TEST(RelaunchDataLayout, GeneratedOffsetsMatchTheRecord) {
    int32 got[14] = {};
    QXT_RDOffsets(got);
    const int32 want[14] = {int32(offsetof(RelaunchData, done)),       int32(offsetof(RelaunchData, occurrence)),
                            int32(offsetof(RelaunchData, handler)),    int32(offsetof(RelaunchData, qe)),
                            int32(offsetof(RelaunchData, noData)),     int32(offsetof(RelaunchData, gone)),
                            int32(offsetof(RelaunchData, refnumList)), int32(offsetof(RelaunchData, refnum)),
                            int32(offsetof(RelaunchData, buffer)),     int32(offsetof(RelaunchData, copy)),
                            int32(offsetof(RelaunchData, pending)),    int32(offsetof(RelaunchData, mutex)),
                            int32(offsetof(RelaunchData, sequence)),   int32(sizeof(RelaunchData))};
    for (int i = 0; i < 14; ++i)
        EXPECT_EQ(got[i], want[i]) << i;
    EXPECT_EQ(got[13], 52);
}

// Records listed on one SynchRec, each with its own int32 buffer.
class SynchRecTest : public ::testing::Test {
protected:
    void SetUp() override { SynchRecCreate(&mRec); }
    void TearDown() override {
        SynchRecDispose(&mRec);
        for (auto& w : mWaiters)
            RelaunchDataDispose(&w->rd);
    }
    struct Waiter {
        RelaunchData rd{};
        int32 buffer = 0;
    };
    Waiter* Add(int32 copy, int32 refnum = 7, int32 buffer = -1) {
        auto w = std::make_unique<Waiter>();
        w->buffer = buffer;
        EXPECT_EQ(RelaunchDataInit(
                      &w->rd, nullptr, refnum, copy, [](void*) {}, &w->buffer),
                  kMgErrNone);
        EXPECT_EQ(SynchRecAddWaiter(&mRec, &w->rd), kMgErrNone);
        mWaiters.push_back(std::move(w));
        return mWaiters.back().get();
    }
    const TD* I32() const { return BuiltinTD(kTDI32); }
    SynchRec mRec;
    std::vector<std::unique_ptr<Waiter>> mWaiters;
};

TEST_F(SynchRecTest, DeliverGivesCopiesUntilOneTakes) {
    struct Case {
        std::vector<int32> copies; // copy flag of each listed waiter
        int32 taken;               // Deliver's result
        int32 left;                // still listed afterwards
    };
    const Case cases[] = {
        {{1, 1, 0}, 1, 0}, // copies to the first two, the element to the third
        {{1, 1}, 0, 0},    // copies only: the caller keeps the element
        {{0, 1}, 1, 1},    // the first takes; the copier stays listed
        {{}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.copies.size());
        std::vector<Waiter*> ws;
        for (int32 cp : c.copies)
            ws.push_back(Add(cp, 7, -1));
        int32 element = 1234;
        EXPECT_EQ(SynchRecDeliver(&mRec, I32(), &element, 99, 7), c.taken);
        EXPECT_EQ(SynchRecWaiterCount(&mRec), c.left);
        bool takenSeen = false;
        for (Waiter* w : ws) {
            if (takenSeen) {
                EXPECT_EQ(w->rd.done, 0);
                continue;
            }
            EXPECT_EQ(w->rd.done, 1);
            EXPECT_EQ(w->rd.noData, 0);
            EXPECT_EQ(w->rd.sequence, 99);
            EXPECT_EQ(w->buffer, 1234);
            if (!w->rd.copy) takenSeen = true;
        }
        // A taker exchanged buffers: the sender holds the taker's old value.
        EXPECT_EQ(element, c.taken ? -1 : 1234);
        SynchRecWakeAll(&mRec, 0, 7, false);
    }
}

TEST_F(SynchRecTest, StaleRecordsAreDroppedUnwritten) {
    Waiter* stale = Add(0, 7, -5);
    Waiter* live = Add(0, 7, -6);
    stale->rd.done = 1; // relaunched by its time-out, still listed
    stale->rd.refnum = 3;
    int32 element = 42;
    EXPECT_EQ(SynchRecDeliver(&mRec, I32(), &element, 1, 7), 1);
    EXPECT_EQ(stale->buffer, -5);
    EXPECT_EQ(stale->rd.refnum, 3);
    EXPECT_EQ(live->buffer, 42);
    EXPECT_EQ(SynchRecWaiterCount(&mRec), 0);
}

TEST_F(SynchRecTest, AddingTwiceListsOnce) {
    Waiter* w = Add(0);
    EXPECT_EQ(SynchRecAddWaiter(&mRec, &w->rd), kMgErrNone);
    EXPECT_EQ(SynchRecWaiterCount(&mRec), 1);
    EXPECT_EQ(SynchRecWakeWaiter(&mRec, int32(w->rd.occurrence), 9), 1);
    EXPECT_EQ(w->rd.noData, 1);
    EXPECT_EQ(w->rd.refnum, 9);
    EXPECT_EQ(SynchRecWakeWaiter(&mRec, int32(w->rd.occurrence), 9), 0); // no longer listed
}

TEST_F(SynchRecTest, FilteredWakeAllKeepsOthersInOrder) {
    Waiter* a = Add(0, 5);
    Waiter* b = Add(0, 6);
    Waiter* c = Add(0, 5);
    // d waits on several refnums, 6 among them.
    Waiter* d = Add(0, 0);
    UHandle list = DSNewHClr(12);
    TDPutI32(*list, 2);
    TDPutI32(*list + 4, 8);
    TDPutI32(*list + 8, 6);
    d->rd.refnumList = &list;
    SynchRecWakeAll(&mRec, 1, 6, true);
    EXPECT_EQ(b->rd.done, 1);
    EXPECT_EQ(b->rd.gone, 1);
    EXPECT_EQ(d->rd.done, 1);
    EXPECT_EQ(a->rd.done, 0);
    EXPECT_EQ(c->rd.done, 0);
    EXPECT_EQ(SynchRecWaiterCount(&mRec), 2);
    EXPECT_EQ(SynchRecWakeNext(&mRec, 5), 1);
    EXPECT_EQ(a->rd.done, 1); // a first, then c
    EXPECT_EQ(c->rd.done, 0);
    d->rd.refnumList = nullptr;
    DSDisposeHandle(list);
}

TEST_F(SynchRecTest, DisposeWakesEveryoneAsGone) {
    Waiter* a = Add(0, 5);
    Waiter* b = Add(1, 6);
    SynchRecSetDisposeStatus(&mRec, 77);
    SynchRecDispose(&mRec);
    for (Waiter* w : {a, b}) {
        EXPECT_EQ(w->rd.done, 1);
        EXPECT_EQ(w->rd.noData, 1);
        EXPECT_EQ(w->rd.gone, 1);
        EXPECT_EQ(w->rd.refnum, 77);
    }
    SynchRecCreate(&mRec);
}

TEST_F(SynchRecTest, ListingFromBeforeAResetIsStale) {
    // A record listed, then its data space reset (the generation moves on):
    // the reset owns the element, so a delivery passes it by.
    alignas(8) static uInt8 header[kQXDataSpaceHeaderSize] = {};
    auto* ds = reinterpret_cast<QXDataSpaceHeader*>(header);
    QE qe{};
    qe.ds = ds;
    Waiter* w = Add(0, 7, -1);
    w->rd.qe = &qe;
    SynchRecAddWaiter(&mRec, &w->rd); // listed again: now stands for this data-space generation
    ++DSA(ds)->generation;
    int32 element = 5;
    EXPECT_EQ(SynchRecDeliver(&mRec, I32(), &element, 1, 7), 0);
    EXPECT_EQ(w->rd.done, 0);
    EXPECT_EQ(w->buffer, -1);
    EXPECT_EQ(element, 5);
    EXPECT_EQ(SynchRecWaiterCount(&mRec), 0);
}

} // namespace
} // namespace qxtest
