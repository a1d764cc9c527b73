// Run control: refusals of a run, free run, resets (with the user-interface
// system served while a waiting reset runs), abort callbacks, and the cleanup
// procedures of each mode run by real runs and aborts.

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "mgsource/main/window.h"
#include "qxapi/events.h"
#include "tests/qxsource/exec/exec_fixture.h"
#include "tests/support/report_capture.h"

namespace qxtest {
namespace {

class RunTest : public ExecTest {};

TEST_F(RunTest, RunRefusals) {
    TestVI* t = MakeVI("refused", {.entry = Code(QXT_Simple)});
    ASSERT_NE(t, nullptr);
    t->vi->eState = kVIStateRunning;
    EXPECT_EQ(GoVI(t->ds), kExecErrNotNow);
    t->vi->eState = kVIStateIdle;
    ParamTable* pt = DSB(t->ds)->params;
    DSB(t->ds)->params = nullptr;
    EXPECT_EQ(GoVI(t->ds), kExecErrNotNow);
    DSB(t->ds)->params = pt;
    // A compile-bad VI cannot run.
    t->vi->viFlags |= kVIFlagBrokenCode;
    EXPECT_EQ(GoVI(t->ds), kMgErrArg);
    t->vi->viFlags &= ~kVIFlagBrokenCode;
    EXPECT_EQ(t->state(), kVIStateIdle);
    ASSERT_TRUE(RunToIdle(t));
    EXPECT_EQ(t->data()->counter, 1);
}

TEST_F(RunTest, FreeRunRestartsUntilCleared) {
    TestVI* t = MakeVI("free", {.entry = Code(QXT_Simple)});
    ASSERT_NE(t, nullptr);
    SetVIFreeRun(t->vi);
    ASSERT_EQ(GoVI(t->ds), kMgErrNone);
    ASSERT_TRUE(PumpUntil([&] { return t->data()->counter >= 3; }));
    EXPECT_EQ(t->state(), kVIStateRunning);
    ClearVIFreeRun(t->vi);
    ASSERT_TRUE(PumpUntil([&] { return t->state() == kVIStateIdle; }));
    const int32 runs = t->data()->counter;
    // A run of another VI on the same system goes after anything still
    // queued there: once it is over, the free run has not started again.
    TestVI* after = MakeVI("after", {.entry = Code(QXT_Simple)});
    ASSERT_NE(after, nullptr);
    ASSERT_TRUE(RunToIdle(after));
    EXPECT_EQ(t->data()->counter, runs);
    EXPECT_EQ(t->state(), kVIStateIdle);
}

TEST_F(RunTest, AbortEndsAFreeRun) {
    TestVI* t = MakeVI("freeloop", {.execSystem = 1, .entry = Code(QXT_Loop)});
    ASSERT_NE(t, nullptr);
    t->data()->passes = -1;
    SetVIFreeRun(t->vi);
    ASSERT_EQ(GoVI(t->ds), kMgErrNone);
    ASSERT_TRUE(WaitFor([&] { return t->data()->counter > 2; }));
    ASSERT_EQ(AbortVI(t->ds, true), kMgErrNone);
    EXPECT_EQ(ResetListCount(), 0);
    EXPECT_EQ(t->data()->aborted, 1);
    EXPECT_EQ(t->state(), kVIStateIdle);
    EXPECT_EQ(t->vi->execFlags & kExecFlagFreeRun, 0u);
    EXPECT_EQ(t->e1()->abortMark, 0);
    EXPECT_EQ(AbortVI(t->ds, false), kExecErrNotNow);
}

// A running VI that nobody holds is asked to go while its loop runs on an
// execution thread: its run is reset, and the reset's end waited for, before
// the VI is freed, so that no thread meets its data space afterwards (ASan)
// and the disposal finds it idle.
TEST_F(RunTest, ARunningVIAskedToGoIsResetBeforeItIsFreed) {
    TestVI* t = MakeVI("going", {.execSystem = 1, .entry = Code(QXT_Loop)});
    ASSERT_NE(t, nullptr);
    t->data()->passes = -1;
    ASSERT_EQ(GoVI(t->ds), kMgErrNone);
    ASSERT_TRUE(WaitFor([&] { return t->data()->counter > 2; }));
    // The VI goes with its disposal, not with the fixture's; its record (and
    // the proc table in it) stays until the test ends.
    std::unique_ptr<TestVI> owned;
    for (auto& v : mVIs)
        if (v.get() == t) owned = std::move(v);
    std::erase(mVIs, nullptr);
    VIRec* vi = t->vi;
    vi->viFlags3 &= ~kVIFlag3NeverPurge;
    ReportCapture reports;
    TryDisposeVI(vi, 0, false);
    EXPECT_FALSE(IsVIInMemory(vi));
    EXPECT_EQ(ResetListCount(), 0);
    EXPECT_EQ(reports.Count("Disposing VI without calling Reset on it!"), 0);
    // The system the loop ran on goes on serving runs.
    TestVI* after = MakeVI("after", {.entry = Code(QXT_Simple)});
    ASSERT_NE(after, nullptr);
    ASSERT_TRUE(RunToIdle(after));
    EXPECT_EQ(after->data()->counter, 1);
}

TEST_F(RunTest, WaitingResetServesTheUserInterfaceSystem) {
    // An endless loop on system 0 reaches its abort exit only if the main
    // thread runs system 0 while it waits for the reset.
    ASSERT_EQ(WEventQueueInit(1), kMgErrNone);
    TestVI* t = MakeVI("uiloop", {.execSystem = 0, .entry = Code(QXT_Loop)});
    ASSERT_NE(t, nullptr);
    t->data()->passes = -1;
    ASSERT_EQ(GoVI(t->ds), kMgErrNone);
    // With an application event pending the main thread's run returns after
    // each clump: one background step starts the loop and runs one pass.
    WEventRec ev{};
    ev.kind = kWEvTimer;
    ev.window = reinterpret_cast<WindowRef>(intptr_t(kWAppWindow));
    ASSERT_EQ(WEventQueuePost(&ev, 0, kWKeyLast), kMgErrNone);
    ExecWBackground();
    EXPECT_EQ(t->data()->counter, 1);
    WEventRec got{};
    while (WEventQueueGet(&got)) {
    }
    ASSERT_EQ(ResetVI(t->ds, true), kMgErrNone);
    EXPECT_EQ(t->data()->aborted, 1);
    EXPECT_EQ(ResetListCount(), 0);
    EXPECT_EQ(t->state(), kVIStateIdle);
    EXPECT_EQ(t->data()->ranOn, 0);
    WEventQueueInit(0);
}

// A run parked with nothing its abort wakes (its one clump gave its thread
// up without marking itself waiting) can never end its reset. A waited reset
// of it gives up after a short look, says so in the log and answers that the
// reset did not finish; a waited reset of another VI, with the parked one
// still on the reset list, waits for its own reset alone and ends with it.
// (The reset wait's bound is set far beyond both.)
TEST_F(RunTest, AWaitedResetWaitsForItsOwnResetAndGivesUpOnAStrandedOne) {
    TestVI* parked = MakeVI("parked", {.entry = Code(QXT_Mark)});
    TestVI* loop = MakeVI("loop", {.entry = Code(QXT_Loop)});
    ASSERT_TRUE(parked && loop);
    loop->data()->passes = -1;
    ASSERT_EQ(GoVI(parked->ds), kMgErrNone);
    ASSERT_EQ(GoVI(loop->ds), kMgErrNone);
    ASSERT_TRUE(WaitFor([&] { return parked->data()->counter == 1 && loop->data()->counter > 2; }));
    ExecParams p = ExecGetParams();
    p.resetWaitMs = 60000;
    ExecSetParams(p);
    ReportCapture reports;
    EXPECT_EQ(ResetVI(parked->ds, true), kExecErrResetUnfinished);
    EXPECT_EQ(reports.Count("ResetVI: \"parked\" gave up its thread with nothing its abort wakes; its run goes on"), 1);
    EXPECT_EQ(parked->state(), kVIStateRunning);
    EXPECT_EQ(ResetListCount(), 1);
    EXPECT_EQ(ResetVI(loop->ds, true), kMgErrNone);
    EXPECT_EQ(loop->data()->aborted, 1);
    EXPECT_EQ(loop->state(), kVIStateIdle);
    EXPECT_EQ(ResetListCount(), 1);
    EXPECT_EQ(reports.Count("ResetVI: \"loop\" did not reach its abort exit in time"), 0);
}

// The abort in steps, for a caller that goes on with its own work between
// the looks (here: serving the main thread's internal events, as the main
// loop does): refused (1000, nothing to look at) for a VI that does not
// run; a looping run's reset ends between the looks (0, the run ended as
// aborted, off the reset list); a parked run's is given up after the short
// look as the waited reset gives it up (1000, with its warning).
TEST_F(RunTest, AnAbortInStepsEndsBetweenTheCallersLooksOrIsGivenUp) {
    TestVI* parked = MakeVI("parked", {.entry = Code(QXT_Mark)});
    TestVI* loop = MakeVI("loop", {.entry = Code(QXT_Loop)});
    ASSERT_TRUE(parked && loop);
    QXResetWatch watch;
    EXPECT_EQ(AbortVIBegin(loop->ds, &watch), kExecErrNotNow);
    EXPECT_EQ(watch.ds, nullptr);
    loop->data()->passes = -1;
    ASSERT_EQ(GoVI(parked->ds), kMgErrNone);
    ASSERT_EQ(GoVI(loop->ds), kMgErrNone);
    ASSERT_TRUE(WaitFor([&] { return parked->data()->counter == 1 && loop->data()->counter > 2; }));
    ExecParams p = ExecGetParams();
    p.resetWaitMs = 60000;
    ExecSetParams(p);
    ReportCapture reports;
    auto lookUntilOver = [](QXResetWatch* w, MgErr* err) {
        for (int i = 0; i < 20000; ++i) {
            if (LookAtReset(w, err)) return true;
            ExecServeInternalEvents(64);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    };
    MgErr err = -1;
    ASSERT_EQ(AbortVIBegin(loop->ds, &watch), kMgErrNone);
    ASSERT_TRUE(lookUntilOver(&watch, &err));
    EXPECT_EQ(err, kMgErrNone);
    EXPECT_EQ(loop->data()->aborted, 1);
    EXPECT_EQ(loop->state(), kVIStateIdle);

    ASSERT_EQ(AbortVIBegin(parked->ds, &watch), kMgErrNone);
    EXPECT_EQ(watch.ds, parked->ds);
    ASSERT_TRUE(lookUntilOver(&watch, &err));
    EXPECT_EQ(err, kExecErrResetUnfinished);
    EXPECT_EQ(reports.Count("ResetVI: \"parked\" gave up its thread with nothing its abort wakes; its run goes on"), 1);
    EXPECT_EQ(parked->state(), kVIStateRunning);
    EXPECT_EQ(ResetListCount(), 1);
    EXPECT_EQ(reports.Count("ResetVI: \"loop\" did not reach its abort exit in time"), 0);
}

// The main thread's run with time slicing: after a look that found no
// event it rests its event check for a countdown tick (here never: the tick
// is an hour away), and whatever asks for the main thread ends the rest at
// once, so the run returns right after the pass in which it was asked.
enum class Ask { PostHere, PostFromAnotherThread, OpenModal };
struct HoldOffCase {
    const char* name;
    Ask ask;
};
const HoldOffCase kHoldOff[] = {{"EventPostedByTheClump", Ask::PostHere},
                                {"EventPostedByAnotherThread", Ask::PostFromAnotherThread},
                                {"ModalSectionOpened", Ask::OpenModal}};

constexpr int32 kAskAtPass = 5;
Ask gAsk = Ask::PostHere;
int32 gModalDepth = 0, gModalSaved = 0;

void PostTimerEvent() {
    WEventRec ev{};
    ev.kind = kWEvTimer;
    ev.window = reinterpret_cast<WindowRef>(intptr_t(kWAppWindow));
    WEventQueuePost(&ev, 0, kWKeyLast);
}

void AskAtPass(QE* qe) {
    if (reinterpret_cast<ExecTestData*>(reinterpret_cast<uInt8*>(qe->ds) + kTData)->counter != kAskAtPass) return;
    switch (gAsk) {
    case Ask::PostHere:
        PostTimerEvent();
        break;
    case Ask::PostFromAnotherThread:
        std::thread(PostTimerEvent).join();
        break;
    case Ask::OpenModal:
        WModalEnterLeave(true, &gModalDepth, &gModalSaved, nullptr);
        break;
    }
}

using HoldOffTest = CountdownExecTest<HoldOffCase>;

TEST_P(HoldOffTest, MainThreadRunStopsRightAfterThePassThatAsked) {
    ASSERT_EQ(WEventQueueInit(1), kMgErrNone);
    ASSERT_EQ(ExecEventHoldOff(), 1u);
    gAsk = GetParam().ask;
    TestVI* t = MakeVI("uiloop", {.execSystem = 0, .entry = Code(QXT_Loop)});
    ASSERT_NE(t, nullptr);
    t->data()->passes = 1000; // without the end of the rest the run goes to its end
    t->data()->hook = AskAtPass;
    ASSERT_EQ(GoVI(t->ds), kMgErrNone);
    ExecWBackground();
    EXPECT_EQ(t->data()->counter, kAskAtPass);
    EXPECT_EQ(t->state(), kVIStateRunning);
    t->data()->hook = nullptr;
    if (gAsk == Ask::OpenModal) {
        // While the section is open every pass finds work for the main loop.
        ExecWBackground();
        EXPECT_EQ(t->data()->counter, kAskAtPass + 1);
        WModalEnterLeave(false, &gModalDepth, &gModalSaved, nullptr);
    }
    WEventRec got{};
    while (WEventQueueGet(&got)) {
    }
    ASSERT_EQ(ResetVI(t->ds, true), kMgErrNone);
    EXPECT_EQ(t->state(), kVIStateIdle);
    WEventQueueInit(0);
}

INSTANTIATE_TEST_SUITE_P(Asks, HoldOffTest, ::testing::ValuesIn(kHoldOff),
                         [](const ::testing::TestParamInfo<HoldOffCase>& i) { return std::string(i.param.name); });

TEST_F(RunTest, ResetOfAnIdleVIDoesNothing) {
    TestVI* t = MakeVI("idle", {.entry = Code(QXT_Simple)});
    ASSERT_NE(t, nullptr);
    ReportCapture reports;
    EXPECT_EQ(ResetVI(t->ds, true), kMgErrNone);
    EXPECT_EQ(reports.Count("unexpected eState in reset"), 0);
    t->vi->eState = 7;
    EXPECT_EQ(ResetVI(t->ds, false), kMgErrNone);
    EXPECT_EQ(reports.Count("unexpected eState in reset"), 1);
}

// An abort callback that itself takes the data space's lock: it must run
// after ResetDSInsert has released it.
QXDataSpaceHeader* gCallbackDS = nullptr;
std::atomic<int32> gCallbackRuns{0};
int32 ReentrantAbortCallback(int32) {
    SetQEAbortCallback(DSElement1(gCallbackDS), nullptr, 0);
    ++gCallbackRuns;
    return 0;
}

TEST_F(RunTest, AbortCallbacksRunWithoutTheDataSpaceLock) {
    TestVI* t = MakeVI("cb", {.entry = Code(QXT_Simple)});
    ASSERT_NE(t, nullptr);
    gCallbackDS = t->ds;
    gCallbackRuns = 0;
    ASSERT_EQ(SetQEAbortCallback(t->elem(0), ReentrantAbortCallback, 5), kMgErrNone);
    std::atomic<bool> done{false};
    std::thread resetter([&] {
        ResetDSInsert(t->e1(), t->entry());
        done = true;
    });
    bool finished = WaitFor([&] { return done.load(); }, 20000);
    if (!finished) {
        resetter.detach();
        FAIL() << "ResetDSInsert deadlocked in its abort callback";
    }
    resetter.join();
    EXPECT_EQ(gCallbackRuns.load(), 1);
    EXPECT_EQ(t->elem(0)->abortMark, 1);
    EXPECT_EQ(ResetListCount(), 1);
    // A second insert while resetting changes nothing.
    EXPECT_EQ(ResetDSInsert(t->e1(), t->entry()), 0);
    // Setting a callback on an aborted element clears it and answers 41.
    EXPECT_EQ(SetQEAbortCallback(t->elem(0), ReentrantAbortCallback, 5), kExecErrAborting);
    ClearAbortMarks(t->ds);
    EXPECT_TRUE(ProcessResetList());
}

// Cleanup procedures registered from inside clumps.
struct CleanRecord {
    std::atomic<int32> runs[8];
};
CleanRecord gClean;
int32 gRegMode = 0;
int32 gRegResult = -1;
int32 CountCleanup(int32 datum) {
    ++gClean.runs[datum & 7];
    return 0;
}
void RegisterHook(QE*) {
    if (gRegResult == -1) gRegResult = RTSetCleanupProc(CountCleanup, gRegMode, gRegMode);
}

struct CleanCase {
    const char* name;
    int32 mode;
    bool fromSubVI;   // registered by the subVI (top level is the caller)
    bool abort;       // the run is aborted
    int32 registered; // RTSetCleanupProc's answer
    int32 runsAtEnd;  // runs when the run ends or is aborted
    int32 runsAtStop; // further runs when the whole table runs
};

const CleanCase kClean[] = {
    {"Mode1RunsOnlyAtStop", 1, false, false, 1, 0, 1},
    {"Mode2RunsAtEnd", 2, false, false, 1, 1, 0},
    {"Mode2RunsAtAnAbortedEndToo", 2, false, true, 1, 1, 0},
    {"Mode3NotAtEnd", 3, false, false, 1, 0, 1},
    {"Mode3RunsAtAbort", 3, false, true, 1, 1, 0},
    {"Mode4NotFromTheVIItself", 4, false, false, 0, 0, 0},
    {"Mode4FromASubVI", 4, true, false, 1, 1, 0},
    {"Mode5FromASubVIAtAbort", 5, true, true, 1, 1, 0},
    {"Mode6IsTheElementsAbortCallback", 6, false, true, 1, 1, 0},
};

class CleanupTest : public ExecTest, public ::testing::WithParamInterface<CleanCase> {};

TEST_P(CleanupTest, RunsWhenItsModeSays) {
    const CleanCase& c = GetParam();
    for (auto& r : gClean.runs)
        r = 0;
    gRegMode = c.mode;
    gRegResult = -1;
    TestVI* top = MakeVI("top", {.entry = Code(c.fromSubVI ? QXT_CallerEntry : QXT_Loop)});
    TestVI* sub = MakeVI("sub", {.execSystem = 255, .start = Code(QXT_SubStart)});
    ASSERT_TRUE(top && sub);
    if (c.fromSubVI) {
        ASSERT_EQ(VIAddSubVI(top->vi, sub->vi), kMgErrNone);
        top->data()->subEntry = sub->entry();
        sub->data()->hook = RegisterHook;
        sub->data()->gate = c.abort ? 1 : 0;
    } else {
        top->data()->hook = RegisterHook;
        top->data()->passes = c.abort ? -1 : 1;
    }
    ASSERT_EQ(GoVI(top->ds), kMgErrNone);
    if (c.abort) {
        if (c.fromSubVI) {
            // Held in the subVI until the reset has started; it registers
            // as it leaves.
            ASSERT_TRUE(WaitFor([&] { return sub->entry()->owner != nullptr; }));
            std::thread opener([&] {
                WaitFor([] { return ResetListCount() > 0; });
                sub->data()->gate = 0;
            });
            ResetVI(top->ds, true);
            opener.join();
        } else {
            ASSERT_TRUE(WaitFor([&] { return gRegResult != -1; }));
            ResetVI(top->ds, true);
        }
    }
    ASSERT_TRUE(PumpUntil([&] { return top->state() == kVIStateIdle && top->e1()->state == 0; }));
    EXPECT_EQ(gRegResult, c.registered);
    EXPECT_EQ(gClean.runs[c.mode].load(), c.runsAtEnd);
    RTRunCleanupProcs(nullptr);
    EXPECT_EQ(gClean.runs[c.mode].load(), c.runsAtEnd + c.runsAtStop);
    EXPECT_EQ(CleanupTableUsed(), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, CleanupTest, ::testing::ValuesIn(kClean),
                         [](const auto& info) { return std::string(info.param.name); });

class CleanupTableTest : public ExecTest {};

TEST_F(CleanupTableTest, DuplicatesGrowthAndRemoval) {
    TestVI* t = MakeVI("tbl", {.entry = Code(QXT_Simple)});
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(RTCleanupTableOp(t->vi, t->ds, CountCleanup, 1, 2, nullptr), 1);
    EXPECT_EQ(RTCleanupTableOp(t->vi, t->ds, CountCleanup, 1, 2, nullptr), 1);
    EXPECT_EQ(CleanupTableUsed(), 1);
    EXPECT_EQ(CleanupTableSize(), 8);
    for (int32 d = 2; d <= 9; ++d)
        EXPECT_EQ(RTCleanupTableOp(t->vi, t->ds, CountCleanup, d, 2, nullptr), 1);
    EXPECT_EQ(CleanupTableUsed(), 9);
    EXPECT_EQ(CleanupTableSize(), 16);
    EXPECT_EQ(RTCleanupTableOp(nullptr, nullptr, CountCleanup, 4, 0, nullptr), 1);
    EXPECT_EQ(RTCleanupTableOp(nullptr, nullptr, CountCleanup, 4, 0, nullptr), 0);
    EXPECT_EQ(CleanupTableUsed(), 8);
    ReportCapture reports;
    EXPECT_EQ(RTSetCleanupProc(CountCleanup, 1, 2), 0); // no current element here
    EXPECT_EQ(reports.Count("NULL curElem in RTSetCleanupProc"), 1);
}

// A kept-VI procedure that registers another procedure: it must run after
// the table's lock is released.
VIRec* gKeptVI = nullptr;
int32 ReentrantCleanup(int32) {
    RTCleanupTableOp(gKeptVI, nullptr, CountCleanup, 7, 1, nullptr);
    return 0;
}

TEST_F(CleanupTableTest, KeptVIProcedureRunsWithoutTheTableLock) {
    TestVI* t = MakeVI("kept", {.entry = Code(QXT_Simple)});
    ASSERT_NE(t, nullptr);
    gKeptVI = t->vi;
    ASSERT_EQ(RTCleanupTableOp(t->vi, t->ds, ReentrantCleanup, 3, 2, t->vi), 1);
    EXPECT_FALSE(IsPurgeable(t->vi));
    std::atomic<int32> result{-1};
    std::thread runner([&] { result = RTCleanupTableOp(nullptr, nullptr, nullptr, 0, 7, gKeptVI); });
    bool finished = WaitFor([&] { return result.load() != -1; }, 20000);
    if (!finished) {
        runner.detach();
        FAIL() << "the kept VI's procedure deadlocked on the cleanup table";
    }
    runner.join();
    EXPECT_EQ(result.load(), 1);
    EXPECT_TRUE(IsPurgeable(t->vi));
    EXPECT_EQ(CleanupTableUsed(), 1); // the one it registered
}

} // namespace
} // namespace qxtest
