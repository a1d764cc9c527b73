// Fixtures shared by the occurrence, event-queue and main-loop tests: each
// test starts the managers it needs and ends them again, so that tests stay
// independent when the whole program runs in one process.
#pragma once

#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "mgsource/main/eventq.h"
#include "mgsource/main/window.h"
#include "mgsource/memory/memory.h"
#include "mgsource/threads/occurmgr.h"
#include "mgsource/threads/thread.h"
#include "tests/support/occur_settings.h"

namespace qxtest {

class OccurFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(MemInit(), kMgErrNone);
        ASSERT_EQ(ThInit(), kMgErrNone);
        ASSERT_EQ(InitOccurrencesWithoutSettings(), kMgErrNone);
    }
    void TearDown() override { EndOccurrences(); }
};

// The whole main-loop stack in manager start-up order, ended in exit order.
class MainLoopFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(MemInit(), kMgErrNone);
        ASSERT_EQ(ThInit(), kMgErrNone);
        ASSERT_EQ(WEventQueueInit(1), kMgErrNone);
        ASSERT_EQ(InitOccurrencesWithoutSettings(), kMgErrNone);
        ASSERT_EQ(WInitTimers(), kMgErrNone);
        ASSERT_EQ(WInitWindows(), kMgErrNone);
    }
    void TearDown() override {
        WEventQueueSetFilter(nullptr);
        WEndWindows();
        EndOccurrences();
        WEndTimers();
        WEventQueueInit(0);
    }
};

// Runs main-loop passes until pred holds (bounded in time); true when it holds.
template <typename Pred> bool PumpUntil(Pred pred, int ms = 5000) {
    return WaitUntil(pred, ms, [] {
        WMainLoop(0, 0);
        std::this_thread::yield();
    });
}

} // namespace qxtest
