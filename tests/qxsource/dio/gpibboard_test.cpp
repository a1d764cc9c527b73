// GPIB board states: the table under the GPIB lock, uses counted so that a
// release never frees a state still in use, and the board's unit access
// record, which has no owner.

#include "qxsource/dio/gpibboard.h"

#include <gtest/gtest.h>

#include "mgsource/memory/memory.h"
#include "mgsource/threads/thread.h"

namespace {

class GpibBoardTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(MemInit(), kMgErrNone);
        ASSERT_EQ(ThInit(), kMgErrNone);
        ASSERT_EQ(GPIBInit(), kMgErrNone);
    }
    void TearDown() override {
        EXPECT_EQ(GPIBCleanup(), kMgErrNone);
        EXPECT_EQ(GpibBoardStateCount(), 0);
    }
};

TEST_F(GpibBoardTest, StatesAreMadeOnFirstUseWithTheirSettings) {
    EXPECT_EQ(GPIBInit(), kMgErrNone); // a second call changes nothing
    EXPECT_EQ(GpibBoardStateGet(-1), nullptr);
    EXPECT_EQ(GpibBoardStateGet(1000), nullptr);
    GPIBBoardState* st = GpibBoardStateGet(999);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->board, 999);
    EXPECT_EQ(st->unit.sig, kUnitAccessSig);
    // No owner: holders stay on their own execution system (kind 0 would
    // move them to the user-interface system).
    EXPECT_EQ(st->unit.kind, -1);
    EXPECT_NE(st->unit.lock, nullptr);
    EXPECT_EQ(st->boardDesc, -1);
    EXPECT_EQ(st->boardAddr, -1);
    EXPECT_EQ(st->repeat, 16);
    EXPECT_EQ(st->renWithIfc, 1);
    EXPECT_EQ(st->asyncDesc, -1);
    EXPECT_EQ(st->asyncAvailable, 1);
    for (const GPIBDeviceSlot& s : st->slots) {
        EXPECT_EQ(s.desc, -1);
        EXPECT_EQ(s.addr, -1);
    }
    // The same board gives the same state.
    GPIBBoardState* again = GpibBoardStateGet(999);
    EXPECT_EQ(again, st);
    EXPECT_EQ(st->users, 2);
    GpibBoardStatePut(again);
    GpibBoardStatePut(st);
    EXPECT_EQ(GpibBoardStateCount(), 1);
}

// A release while another user is inside a call on the state takes it out
// of the table at once but leaves the record to its last user.
TEST_F(GpibBoardTest, ReleaseWhileInUseWaitsForTheLastUser) {
    GPIBBoardState* st = GpibBoardStateGet(0);
    ASSERT_NE(st, nullptr);
    st->boardAddr = 5;
    EXPECT_EQ(GPIBCloseDevOrUnit(0, -1), kMgErrNone);
    EXPECT_EQ(GpibBoardStateCount(), 0);
    // Still a live record for the user that holds it.
    EXPECT_EQ(st->unit.sig, kUnitAccessSig);
    EXPECT_EQ(st->released, 1);
    EXPECT_EQ(st->boardAddr, -1); // its fields reset
    // A new use of the board gets a new state.
    GPIBBoardState* fresh = GpibBoardStateGet(0);
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, st);
    // Releasing a state that is no longer the table's is refused.
    EXPECT_EQ(GpibBoardStateRelease(0, st, 0), 38);
    GpibBoardStatePut(st); // the last use: the record goes
    GpibBoardStatePut(fresh);
    EXPECT_EQ(GpibBoardStateCount(), 1);
    // A device that holds no slot is closed without complaint.
    EXPECT_EQ(GPIBCloseDevOrUnit(0, 7), kMgErrNone);
    EXPECT_EQ(GPIBCloseDevOrUnit(1000, 7), 39);
}

TEST_F(GpibBoardTest, UnitAccessWithoutAnElementDoesNothing) {
    int32 answer = -1;
    EXPECT_EQ(GpibBoardUnitAccess(3, &answer, nullptr, 1), kMgErrNone);
    EXPECT_EQ(answer, 3);
    EXPECT_EQ(GpibBoardUnitAccess(1000, &answer, nullptr, 1), kMgErrMemFull);
    EXPECT_EQ(answer, 3);
    GPIBBoardState* st = GpibBoardStateGet(3);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->users, 1); // the access calls kept no use
    GpibBoardStatePut(st);
}

} // namespace
