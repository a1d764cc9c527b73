// Unit access: VIs whose clump acquires a unit, records the system it holds
// it on, and releases it; waiters by priority, aborted elements, units of
// an execution-system kind, bad records and disposal with waiters.

#include <atomic>
#include <cstdio>
#include <cstring>

#include "qxsource/exec/unitaccess.h"
#include "tests/qxsource/exec/exec_fixture.h"
#include "tests/support/report_capture.h"

extern "C" {
void QXT2_Unit();
void QXT2_Count();
}

namespace qxtest {
namespace {

std::atomic<int32> gStamp{0};
void StampHook(QE* qe) {
    auto* d = reinterpret_cast<ExecTestData*>(reinterpret_cast<uInt8*>(qe->ds) + kTData);
    d->joinHits = ++gStamp;
}

class UnitAccessTest : public ExecTest {
protected:
    TestVI* UnitVI(const char* name, uInt16 priority, UnitAccessRec* rec) {
        TestVI* t = MakeVI(name, {.priority = priority, .entry = Code(QXT2_Unit)});
        if (!t) return nullptr;
        t->data()->spare = int32(uintptr_t(rec));
        t->data()->hook = &StampHook;
        return t;
    }
    void TearDown() override {
        for (UnitAccessRec* r : mRecs)
            DisposeUnitAccess(r);
        ExecTest::TearDown();
    }
    UnitAccessRec* Rec(int32 kind) {
        UnitAccessRec* r = NewUnitAccess(kind);
        if (r) mRecs.push_back(r);
        return r;
    }
    std::vector<UnitAccessRec*> mRecs;
};

TEST_F(UnitAccessTest, RecordCreation) {
    struct Case {
        int32 size, levels;
        bool made;
    } cases[] = {{16, 5, false}, {20, 5, true}, {64, 1, true}, {20, 0, true}, {20, 6, false}};
    for (const Case& c : cases) {
        UnitAccessRec* r = NewUnitAccessEx(c.size, c.levels, -1, false);
        EXPECT_EQ(r != nullptr, c.made) << c.size << "/" << c.levels;
        if (!r) continue;
        EXPECT_EQ(r->sig, kUnitAccessSig);
        EXPECT_EQ(r->lock, nullptr);
        EXPECT_EQ(r->waiting->levels, c.levels < 1 ? 1 : c.levels);
        DisposeUnitAccess(r);
    }
    UnitAccessRec* r = Rec(2);
    ASSERT_NE(r, nullptr);
    EXPECT_NE(r->lock, nullptr);
    EXPECT_EQ(r->kind, 2);
}

TEST_F(UnitAccessTest, AcquireReleaseAndBadOperations) {
    UnitAccessRec* r = Rec(-1);
    TestVI* t = MakeVI("direct", {.entry = Code(QXT_Simple)});
    ASSERT_TRUE(r && t);
    QE* a = t->elem(0);
    QE* b = t->elem(1);
    EXPECT_EQ(UnitAccess(r, a, kUnitAcquire), kUnitHeld);
    EXPECT_EQ(UnitAccess(r, a, kUnitAcquire), kUnitHeld); // holder already
    // An aborted element does not acquire.
    b->abortMark = 1;
    EXPECT_EQ(UnitAccess(r, b, kUnitAcquire), kUnitHeld);
    EXPECT_EQ(r->holder, a);
    EXPECT_EQ(UnitAccessWaiting(r), 0);
    b->abortMark = 0;
    ReportCapture reports;
    EXPECT_EQ(UnitAccess(r, a, 7), kUnitDone);
    EXPECT_EQ(reports.Count("bad fn in UnitAccess"), 1);
    // A release by an element that does not hold the unit leaves it held.
    EXPECT_EQ(UnitAccess(r, b, kUnitRelease), kUnitDone);
    EXPECT_EQ(r->holder, a);
    EXPECT_EQ(UnitAccess(r, a, kUnitRelease), kUnitDone);
    EXPECT_EQ(r->holder, nullptr);
    EXPECT_EQ(UnitAccess(nullptr, a, kUnitAcquire), kUnitDone);
    EXPECT_EQ(reports.Count("bad Unit Access Record pointer"), 1);
}

TEST_F(UnitAccessTest, BadRecordIsReportedAndLeftAlone) {
    // A record whose signature is wrong is not used: no holder is written.
    UnitAccessRec* good = Rec(-1);
    ASSERT_NE(good, nullptr);
    UnitAccessRec bad = *good;
    bad.sig = QXSig('B', 'A', 'D', '!');
    TestVI* t = MakeVI("badrec", {.entry = Code(QXT_Simple)});
    ASSERT_NE(t, nullptr);
    ReportCapture reports;
    for (int32 op : {kUnitCancel, kUnitAcquire, kUnitRelease}) {
        EXPECT_EQ(UnitAccess(&bad, t->elem(0), op), kUnitDone);
        EXPECT_EQ(bad.holder, nullptr);
    }
    EXPECT_EQ(reports.Count("bad Unit Access Record pointer"), 3);
}

TEST_F(UnitAccessTest, WaitersAreServedByPriority) {
    UnitAccessRec* r = Rec(-1);
    TestVI* holderVI = MakeVI("holder", {.entry = Code(QXT_Simple)});
    TestVI* low = UnitVI("low", 1, r);
    TestVI* high = UnitVI("high", 3, r);
    ASSERT_TRUE(r && holderVI && low && high);
    QE* holder = holderVI->elem(0);
    ASSERT_EQ(UnitAccess(r, holder, kUnitAcquire), kUnitHeld);
    ASSERT_EQ(GoVI(low->ds), kMgErrNone);
    ASSERT_TRUE(WaitFor([&] { return UnitAccessWaiting(r) == 1; }));
    ASSERT_EQ(GoVI(high->ds), kMgErrNone);
    ASSERT_TRUE(WaitFor([&] { return UnitAccessWaiting(r) == 2; }));
    EXPECT_EQ(low->data()->counter, 0);
    EXPECT_EQ(UnitAccess(r, holder, kUnitRelease), kUnitDone);
    ASSERT_TRUE(PumpUntil([&] { return low->state() == kVIStateIdle && high->state() == kVIStateIdle; }));
    EXPECT_EQ(high->data()->counter, 1);
    EXPECT_EQ(low->data()->counter, 1);
    EXPECT_LT(high->data()->joinHits, low->data()->joinHits); // priority 3 first
    EXPECT_EQ(r->holder, nullptr);
}

TEST_F(UnitAccessTest, UnitOfAKindMovesItsHolderAndBack) {
    UnitAccessRec* r = Rec(2);
    TestVI* t = UnitVI("instr", 1, r);
    ASSERT_TRUE(r && t);
    const int32 unitSys = ESysIndexOf(1, 2);
    const int32 ownSys = ESysIndexOf(1, 1);
    ASSERT_NE(unitSys, ownSys);
    ASSERT_EQ(StartESystemThreads(unitSys), kMgErrNone);
    ASSERT_TRUE(RunToIdle(t));
    EXPECT_EQ(t->data()->counter, 1);
    EXPECT_EQ(t->data()->ranOn, unitSys); // held on the instrument I/O system
    EXPECT_EQ(t->data()->yields, ownSys); // and ended at home
    // The release answered 2. The clump stores that answer after the call
    // returns, while its element may already be running at home and the VI
    // already idle: wait for the store.
    EXPECT_TRUE(WaitFor([&] { return t->data()->gate == kUnitMovedBack; })) << t->data()->gate;
}

TEST_F(UnitAccessTest, DisposalReleasesWaitingElements) {
    // Elements still waiting when the record goes run again.
    UnitAccessRec* r = NewUnitAccess(-1);
    TestVI* t = MakeVI("waiters", {.entry = Code(QXT_Simple)});
    ASSERT_TRUE(r && t);
    ASSERT_EQ(StartESystemThreads(ESysIndexOf(1, 1)), kMgErrNone);
    ASSERT_EQ(UnitAccess(r, t->elem(0), kUnitAcquire), kUnitHeld);
    for (int32 i = 1; i < 3; ++i) {
        t->elem(i)->codeAddr = Code(QXT2_Count);
        ASSERT_EQ(UnitAccess(r, t->elem(i), kUnitAcquire), kUnitGiveUp);
    }
    char held[96];
    std::snprintf(held, sizeof held, "unit access record 0x%lX disposed while held", (unsigned long)uintptr_t(r));
    ReportCapture reports;
    DisposeUnitAccess(r);
    EXPECT_EQ(reports.Count(held), 1);
    ASSERT_TRUE(WaitFor([&] { return t->data()->counter == 2; }));
}

} // namespace
} // namespace qxtest
