// DCO transfer with execution running on threads: data spaces made while the
// execution system runs are marked multi-threaded and get their transfer
// locks; a clump on a real execution thread writes an indicator while the
// main thread reads and shows it under the same lock.

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "qxsource/exec/runctl.h"
#include "tests/qxsource/hostproto/fp_fixture.h"

namespace qxtest {
namespace {

using DCOThreadTest = FPTest;

TEST_F(DCOThreadTest, DataSpacesMadeWhileExecutionRunsAreMultiThreaded) {
    ASSERT_TRUE(ExecMultiThreaded());
    TestVI* t = MakeVI("marked", VIOpts{});
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->ds->multiThreaded, 1);
    // Without execution threads the mark is off until execution starts again.
    FinishExec();
    EXPECT_FALSE(ExecMultiThreaded());
    ASSERT_EQ(InitExec(), kMgErrNone);
    EXPECT_TRUE(ExecMultiThreaded());
}

TEST_F(DCOThreadTest, AnExecutionThreadWritesWhileTheMainThreadReadsUnderTheTransferLock) {
    TestVI* t = MakeFPVI("racer");
    ASSERT_NE(t, nullptr);
    for (int32 i = 0; i < DCOCount(t->ds); ++i)
        EXPECT_NE(state(t, i)->lock, nullptr) << i;
    attachPanel(t);
    constexpr int32 kWrites = 4000;
    work(t)->writes = kWrites;
    QXDCOEntry* e = DCOEntryAt(t->ds, 0);
    const uInt8* slot = DCOSlot(t->ds, e);
    ASSERT_EQ(GoVI(t->ds), kMgErrNone);
    int32 last = -1, looks = 0, steady = 0;
    // Bounded: the clump ends after kWrites writes; each pass serves the main thread.
    for (int32 pass = 0; pass < 2000000 && !(t->state() == kVIStateIdle && t->e1()->state == 0); ++pass) {
        {
            // While the main thread holds the lock the writer cannot change the slot.
            ThMutexLock hold(state(t, 0)->lock);
            int32 a, b;
            std::memcpy(&a, slot, 4);
            for (int32 y = 0; y < 20; ++y)
                std::this_thread::yield();
            std::memcpy(&b, slot, 4);
            EXPECT_EQ(a, b);
            if (a == b) ++steady;
        }
        int32 v = -1;
        ASSERT_EQ(TransferDCOValue(t->ds, 0, &v, 2, nullptr, nullptr), kMgErrNone);
        EXPECT_GE(v, last); // values arrive in the order written
        EXPECT_LT(v, kWrites);
        last = v;
        ++looks;
        FPProcessPendingUpdateQueues();
        ExecServeInternalEvents(8);
    }
    ASSERT_TRUE(PumpUntil([&] { return t->state() == kVIStateIdle && t->e1()->state == 0; }));
    EXPECT_EQ(steady, looks);
    FPProcessPendingUpdateQueues();
    ExecServeInternalEvents(8);
    ASSERT_TRUE(PumpUntil([&] { return FPUpdateQueueLength(t->ds) == 0; }));
    int32 v = -1;
    ASSERT_EQ(TransferDCOValue(t->ds, 0, &v, 2, nullptr, nullptr), kMgErrNone);
    EXPECT_EQ(v, kWrites - 1);
}

} // namespace
} // namespace qxtest
