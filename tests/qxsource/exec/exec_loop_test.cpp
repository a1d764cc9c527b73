// The clump loop and scheduling, run end to end by GoVI on real execution
// threads: clump joins, subVI placement (inline or on another run queue),
// two callers of one non-reentrant VI, a busy subroutine with and without
// skip-when-busy, and a synchronous run whose completion comes from another
// execution system.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/qxsource/exec/exec_fixture.h"
#include "tests/support/report_capture.h"

extern "C" void QXT_AlignEntry();

namespace qxtest {
namespace {

class LoopTest : public ExecTest {};

TEST_F(LoopTest, JoinOfTwoClumpsEndsTheRun) {
    TestVI* t = MakeVI("join", {.entry = Code(QXT_JoinEntry)});
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(RunToIdle(t));
    EXPECT_EQ(t->data()->joinHits, 2);
    EXPECT_EQ(t->data()->counter, 1);
    EXPECT_EQ(t->elem(2)->fireCount, 1); // the join consumed both inputs
    EXPECT_FALSE(AVIIsRunning());
    // Runs again from idle.
    ASSERT_TRUE(RunToIdle(t));
    EXPECT_EQ(t->data()->counter, 2);
}

TEST_F(LoopTest, TopLevelRunOnTheUserInterfaceSystem) {
    TestVI* t = MakeVI("ui", {.execSystem = 0, .entry = Code(QXT_Simple)});
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(RunToIdle(t));
    EXPECT_EQ(t->data()->counter, 1);
    EXPECT_EQ(t->data()->ranOn, 0);
}

struct PlacementCase {
    const char* name;
    uInt16 callerPrio;
    uInt32 calleeSystem; // 255: same as caller
    uInt16 calleePrio;
    int32 ranOn; // system index the callee ran on
};

const PlacementCase kPlacement[] = {
    {"SameAsCallerEqualPriorityInline", 1, 255, 1, 2},  {"SameAsCallerLowerPriorityInline", 2, 255, 1, 3},
    {"SameAsCallerHigherPriorityQueued", 1, 255, 3, 4}, {"OwnSystemSameQueueInline", 1, 1, 1, 2},
    {"OwnSystemOtherKindQueued", 1, 3, 1, 12},
};

class PlacementTest : public ExecTest, public ::testing::WithParamInterface<PlacementCase> {};

TEST_P(PlacementTest, CalleeRunsWhereItsSettingsSay) {
    const PlacementCase& c = GetParam();
    TestVI* caller = MakeVI("caller", {.priority = c.callerPrio, .entry = Code(QXT_CallerEntry)});
    TestVI* callee =
        MakeVI("callee", {.priority = c.calleePrio, .execSystem = c.calleeSystem, .start = Code(QXT_SubStart)});
    ASSERT_TRUE(caller && callee);
    ASSERT_EQ(VIAddSubVI(caller->vi, callee->vi), kMgErrNone);
    caller->data()->subEntry = callee->entry();
    callee->data()->ranOn = -1;
    StartThreadsForLoadedVIs(c.calleePrio);
    ASSERT_TRUE(RunToIdle(caller));
    EXPECT_EQ(callee->data()->counter, 1);
    EXPECT_EQ(caller->data()->done, 1);
    EXPECT_EQ(callee->data()->ranOn, c.ranOn);
    EXPECT_EQ(caller->data()->call.callee, callee->vi);
    EXPECT_EQ(caller->data()->call.callFlags & kCallInProgress, 0u);
    EXPECT_EQ(callee->entry()->owner, nullptr);
    EXPECT_EQ(DSB(callee->ds)->entered, 0);
    // The run ends with the subVI released and idle again.
    EXPECT_EQ(callee->state(), kVIStateIdle);
    EXPECT_EQ(callee->vi->reservation, 0);
}

INSTANTIATE_TEST_SUITE_P(Placement, PlacementTest, ::testing::ValuesIn(kPlacement),
                         [](const auto& info) { return std::string(info.param.name); });

// The callee's data space as each run of it sees its caller (the call
// chain's link), in the order of the runs.
std::mutex gLinksLock;
std::vector<uInt32> gLinks;
void NoteCallerLink(QE* qe) {
    std::lock_guard<std::mutex> hold(gLinksLock);
    gLinks.push_back(qe->ds->callerDS);
}

struct TurnCase {
    const char* name;
    uInt32 calleeSystem; // 255: same as caller (inline); else a system of its own
};
const TurnCase kTurns[] = {{"SameAsCallerInline", 255}, {"OwnSystemQueued", 3}};

class TurnTest : public ExecTest, public ::testing::WithParamInterface<TurnCase> {};

TEST_P(TurnTest, TwoCallersOfOneVIAreServedInTurn) {
    TestVI* a = MakeVI("callerA", {.entry = Code(QXT_CallerEntry)});
    TestVI* b = MakeVI("callerB", {.entry = Code(QXT_CallerEntry)});
    TestVI* sub = MakeVI("shared", {.execSystem = GetParam().calleeSystem, .start = Code(QXT_SubStart)});
    ASSERT_TRUE(a && b && sub);
    a->data()->subEntry = sub->entry();
    b->data()->subEntry = sub->entry();
    sub->data()->gate = 1;
    sub->data()->hook = NoteCallerLink;
    gLinks.clear();
    ASSERT_EQ(GoVI(a->ds), kMgErrNone);
    ASSERT_TRUE(WaitFor([&] { return sub->entry()->owner == a->e1(); }));
    ASSERT_EQ(GoVI(b->ds), kMgErrNone);
    // The second caller waits in the entry's queue while the first is inside.
    auto* waiting = static_cast<ExecQ*>(sub->entry()->waiting);
    ASSERT_TRUE(WaitFor([&] { return waiting->count == 1; }));
    EXPECT_EQ(sub->data()->counter, 0);
    sub->data()->gate = 0;
    ASSERT_TRUE(PumpUntil([&] { return a->state() == kVIStateIdle && b->state() == kVIStateIdle; }, 10000))
        << "runs of the callee " << sub->data()->counter;
    EXPECT_EQ(sub->data()->counter, 2);
    EXPECT_EQ(a->data()->done, 1);
    EXPECT_EQ(b->data()->done, 1);
    EXPECT_EQ(sub->entry()->owner, nullptr);
    EXPECT_EQ(waiting->count, 0);
    EXPECT_EQ(sub->entry()->entryQE.state, 0);
    EXPECT_EQ(DSB(sub->ds)->entered, 0);
    // Each run is linked to the caller it serves.
    std::lock_guard<std::mutex> hold(gLinksLock);
    EXPECT_EQ(gLinks, (std::vector<uInt32>{uInt32(uintptr_t(a->ds)), uInt32(uintptr_t(b->ds))}));
}

INSTANTIATE_TEST_SUITE_P(Turns, TurnTest, ::testing::ValuesIn(kTurns),
                         [](const auto& info) { return std::string(info.param.name); });

// Many callers on several execution threads call one VI that is not
// reentrant, again and again: most entrances find the entry free and take it
// without dsRights, the others queue, and exits that free the entry race
// with callers queueing. Every call runs, one at a time, and the entry ends
// free with nobody left waiting (the callee's hook, OneAtATime, counts runs
// that overlap and runs that do not see their caller).
struct CrowdCase {
    const char* name;
    uInt32 calleeSystem; // 255: same as caller (inline)
    bool twoPriorities;  // every second caller one priority up (another run queue, a higher level)
    bool resetHalf;      // every second caller reset while the calls go on (inside the callee, queued or between)
    bool spread = false; // the callers on four execution systems (four run queues, each its own thread)
};
const CrowdCase kCrowd[] = {{"InlineOnEachCallersThread", 255, false, false},
                            {"OnItsOwnSystem", 3, false, false},
                            {"CallersOfTwoPriorities", 255, true, false},
                            {"HalfTheCallersResetInline", 255, false, true},
                            {"HalfTheCallersResetOnItsOwnSystem", 3, false, true},
                            {"InlineOnFourSystems", 255, false, false, true},
                            {"InlineOnFourSystemsHalfReset", 255, false, true, true}};

class CrowdTest : public ExecTest, public ::testing::WithParamInterface<CrowdCase> {};

TEST_P(CrowdTest, EveryCallRunsAloneAndTheEntryEndsFree) {
    constexpr int32 kCallers = 8, kCalls = 2000;
    const CrowdCase& c = GetParam();
    TestVI* sub = MakeVI("crowded", {.execSystem = c.calleeSystem, .start = Code(QXT_SubStart)});
    ASSERT_NE(sub, nullptr);
    sub->data()->hook = OneAtATime;
    gOneAtATime.Reset();
    std::vector<TestVI*> callers;
    for (int32 i = 0; i < kCallers; ++i) {
        const std::string name = "crowd" + std::to_string(i);
        TestVI* t = MakeVI(name.c_str(), {.priority = uInt16(c.twoPriorities && (i & 1) ? 2 : 1),
                                          .execSystem = c.spread ? uInt32(1 + i % 4) : 1u,
                                          .entry = Code(QXT_CallLoop)});
        ASSERT_NE(t, nullptr);
        t->data()->subEntry = sub->entry();
        t->data()->passes = kCalls;
        callers.push_back(t);
    }
    for (TestVI* t : callers)
        ASSERT_EQ(GoVI(t->ds), kMgErrNone);
    if (c.resetHalf) {
        ASSERT_TRUE(PumpUntil([&] { return sub->data()->counter > kCalls; }));
        for (int32 i = 1; i < kCallers; i += 2)
            ASSERT_EQ(ResetVI(callers[size_t(i)]->ds, true), kMgErrNone);
    }
    auto allDone = [&] {
        for (int32 i = 0; i < kCallers; ++i) {
            TestVI* t = callers[size_t(i)];
            if (t->state() != kVIStateIdle || t->e1()->state != 0) return false;
            if (!(c.resetHalf && (i & 1)) && t->data()->done != 1) return false;
        }
        return true;
    };
    ASSERT_TRUE(PumpUntil(allDone, 60000)) << "runs of the callee " << sub->data()->counter;
    int32 calls = 0;
    for (TestVI* t : callers)
        calls += kCalls - t->data()->passes; // the calls each caller began
    if (c.resetHalf) {
        int32 cut = 0; // reset callers stopped before their last call
        for (int32 i = 1; i < kCallers; i += 2)
            cut += callers[size_t(i)]->data()->passes > 0 ? 1 : 0;
        EXPECT_GT(cut, 0);
        // A reset caller's last call may have been cut short inside the callee.
        EXPECT_LE(sub->data()->counter, calls);
        EXPECT_GE(sub->data()->counter, calls - kCallers / 2);
    } else {
        EXPECT_EQ(calls, kCallers * kCalls);
        EXPECT_EQ(sub->data()->counter, calls);
    }
    EXPECT_EQ(gOneAtATime.overlaps.load(), 0);
    EXPECT_EQ(gOneAtATime.unlinked.load(), 0);
    EXPECT_EQ(sub->entry()->owner, nullptr);
    EXPECT_EQ(static_cast<ExecQ*>(sub->entry()->waiting)->count, 0);
    EXPECT_EQ(DSB(sub->ds)->entered, 0);
    for (TestVI* t : callers)
        EXPECT_EQ(t->data()->call.callFlags & kCallInProgress, 0u);
}

INSTANTIATE_TEST_SUITE_P(Crowds, CrowdTest, ::testing::ValuesIn(kCrowd),
                         [](const auto& info) { return std::string(info.param.name); });

struct BusyCase {
    const char* name;
    bool skipWhenBusy;
    int32 subRuns;
    int32 skipped;
};
const BusyCase kBusy[] = {{"WaitsForTheSubroutine", false, 2, 0}, {"SkipsTheCall", true, 1, 1}};

class BusyTest : public ExecTest, public ::testing::WithParamInterface<BusyCase> {};

TEST_P(BusyTest, SecondCallerOfABusySubroutine) {
    const BusyCase& c = GetParam();
    TestVI* a = MakeVI("subrA", {.entry = Code(QXT_SubrCallerEntry)});
    TestVI* b = MakeVI("subrB", {.entry = Code(QXT_SubrCallerEntry)});
    TestVI* sub = MakeVI("subr", {.execSystem = 255, .subroutine = true, .start = Code(QXT_SubrStart)});
    ASSERT_TRUE(a && b && sub);
    a->data()->subEntry = sub->entry();
    b->data()->subEntry = sub->entry();
    if (c.skipWhenBusy) b->data()->call.callFlags = kCallSkipWhenBusy;
    sub->data()->gate = 1;
    ASSERT_EQ(GoVI(a->ds), kMgErrNone);
    ASSERT_TRUE(WaitFor([&] { return sub->entry()->owner == a->e1(); }));
    ASSERT_EQ(GoVI(b->ds), kMgErrNone);
    if (c.skipWhenBusy) {
        ASSERT_TRUE(PumpUntil([&] { return b->state() == kVIStateIdle; }));
        EXPECT_EQ(b->data()->skipped, 1);
    } else {
        // The second caller retries while the first is inside.
        ASSERT_TRUE(WaitFor([&] { return b->e1()->state == kQEBusyWait; }));
        EXPECT_EQ(b->e1()->waitDS, sub->ds);
    }
    sub->data()->gate = 0;
    ASSERT_TRUE(PumpUntil([&] { return a->state() == kVIStateIdle && b->state() == kVIStateIdle; }));
    EXPECT_EQ(sub->data()->counter, c.subRuns);
    EXPECT_EQ(b->data()->skipped, c.skipped);
    EXPECT_EQ(a->data()->done + b->data()->done, 2 - c.skipped);
    EXPECT_EQ(*static_cast<uInt32*>(sub->entry()->waiting) & 1u, 0u);
    EXPECT_EQ(sub->entry()->owner, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Busy, BusyTest, ::testing::ValuesIn(kBusy),
                         [](const auto& info) { return std::string(info.param.name); });

// Only wrong code enters a subroutine VI through the subVI entrance: while
// the subroutine is busy such a caller has no queue to wait in. Its call
// fails as a skipped call that could not be made fails: reported, and its
// run is reset and ends instead of waiting for good; the subroutine's own
// caller goes on undisturbed.
TEST_F(LoopTest, ASubVIEntranceIntoABusySubroutineFailsTheCall) {
    TestVI* a = MakeVI("subrA", {.entry = Code(QXT_SubrCallerEntry)});
    TestVI* b = MakeVI("wrong", {.entry = Code(QXT_CallerEntry)});
    TestVI* sub = MakeVI("subr", {.execSystem = 255, .subroutine = true, .start = Code(QXT_SubrStart)});
    ASSERT_TRUE(a && b && sub);
    a->data()->subEntry = sub->entry();
    b->data()->subEntry = sub->entry();
    sub->data()->gate = 1;
    ReportCapture reports;
    ASSERT_EQ(GoVI(a->ds), kMgErrNone);
    ASSERT_TRUE(WaitFor([&] { return sub->entry()->owner == a->e1(); }));
    ASSERT_EQ(GoVI(b->ds), kMgErrNone);
    ASSERT_TRUE(PumpUntil([&] { return b->state() == kVIStateIdle; }));
    EXPECT_EQ(reports.Count("subVI entrance into an entry without a callers' queue"), 1);
    EXPECT_EQ(b->data()->call.callFlags & kCallInProgress, 0u);
    EXPECT_EQ(sub->entry()->owner, a->e1());
    sub->data()->gate = 0;
    ASSERT_TRUE(PumpUntil([&] { return a->state() == kVIStateIdle; }));
    EXPECT_EQ(sub->data()->counter, 1);
    EXPECT_EQ(a->data()->done, 1);
    EXPECT_EQ(sub->entry()->owner, nullptr);
}

TEST_F(LoopTest, SynchronousRunCompletedOnAnotherSystemWakesItsWaiter) {
    // A proxy caller's data space runs its target synchronously on a foreign
    // thread; the target hands its work to the standard system, whose thread
    // completes the call and must wake the waiting thread's own context.
    TestVI* proxy = MakeVI("proxy", {.type = kVITypeProxyCaller});
    TestVI* target = MakeVI("target", {.entry = Code(QXT_TargetEntry)});
    ASSERT_TRUE(proxy && target);
    proxy->ds->procTable = uInt32(uintptr_t(ProxyCallerCodeProcs()));
    ASSERT_EQ(InitProxyCallerDS(proxy->ds), kMgErrNone);
    EXPECT_EQ(DSB(proxy->ds)->elemCount, 0);
    int32 status = 0;
    DSB(proxy->ds)->callObject = &status;
    DSB(proxy->ds)->targetDS = target->ds;
    target->data()->peer = proxy->e1();
    StartThreadsForLoadedVIs(1);
    std::atomic<int32> result{-1};
    std::atomic<bool> done{false};
    std::thread caller([&] {
        ExecContext* c = GetExecContext();
        result = c ? SynchGo(c, proxy->ds) : -2;
        ReleaseForeignExecContext(true);
        done = true;
    });
    bool finished = WaitFor([&] { return done.load(); }, 20000);
    if (!finished) {
        caller.detach();
        FAIL() << "the synchronous run was never woken";
    }
    caller.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(target->data()->counter, 1);
    EXPECT_EQ(target->data()->ranOn, 2);
    EXPECT_EQ(proxy->e1()->state, 0);
    EXPECT_EQ(proxy->state(), kVIStateIdle);
}

void RequeueSelfOnce(QE* qe) {
    static std::atomic<bool> done{false};
    if (!done.exchange(true)) ScheduleQE(qe);
}

TEST_F(LoopTest, ElementQueuedByItsOwnClumpIsNotAlsoKeptCurrent) {
    TestVI* t = MakeVI("self", {.execSystem = 0, .entry = Code(QXT_Loop)});
    ASSERT_NE(t, nullptr);
    t->data()->passes = 3;
    t->data()->hook = RequeueSelfOnce;
    ReportCapture reports;
    ASSERT_TRUE(RunToIdle(t));
    EXPECT_EQ(t->data()->counter, 3);
    int both = 0;
    for (auto& r : reports.Reports())
        both += r.message.find("both queued and current") != std::string::npos ? 1 : 0;
    EXPECT_EQ(both, 1);
    EXPECT_EQ(ExecQCount(ESysPrEQ(0)->runQ), 0);
}

TEST_F(LoopTest, SynchGoNeedsACallObject) {
    TestVI* t = MakeVI("plain", {.entry = Code(QXT_Simple)});
    ASSERT_NE(t, nullptr);
    ReportCapture reports;
    EXPECT_EQ(SynchGo(MainExecContext(), t->ds), 1);
    EXPECT_EQ(reports.Count("NULL ar, You must call SynchGo on a ProxyCaller"), 1);
}

TEST_F(LoopTest, ElementWithoutCodeIsDroppedAndTheLoopGoesOn) {
    TestVI* t = MakeVI("nopc", {.execSystem = 0, .entry = Code(QXT_Simple)});
    ASSERT_NE(t, nullptr);
    QE* bad = t->elem(0);
    bad->codeAddr = 0;
    ReportCapture reports;
    ScheduleQE(bad);
    ASSERT_EQ(GoVI(t->ds), kMgErrNone);
    ASSERT_TRUE(PumpUntil([&] { return t->state() == kVIStateIdle; }));
    EXPECT_EQ(t->data()->counter, 1);
    bool reported = false;
    for (auto& r : reports.Reports())
        reported = reported || r.message.rfind("no pc for current element", 0) == 0;
    EXPECT_TRUE(reported);
}

// Compiled code finds its stack arguments on a 16-byte boundary, on the
// main thread's loop and on an execution thread's alike.
TEST_F(LoopTest, ClumpArgumentsStartOnASixteenByteBoundary) {
    for (uInt32 system : {0u, 1u}) {
        TestVI* t = MakeVI(system ? "alignexec" : "alignui", {.execSystem = system, .entry = Code(QXT_AlignEntry)});
        ASSERT_NE(t, nullptr);
        t->data()->spare = -1;
        ASSERT_TRUE(RunToIdle(t));
        EXPECT_EQ(t->data()->spare, 0) << "system " << system;
    }
}

TEST_F(LoopTest, BadEntriesAreRefused) {
    ReportCapture reports;
    QE qe{};
    VIEntry bogus{};
    EXPECT_EQ(VIEntrance(&qe, &bogus), 0);
    EXPECT_EQ(VIExit(&bogus), 1u);
    EXPECT_EQ(VIExit(nullptr), 1u);
    EXPECT_EQ(reports.Count("NULL or bad VIEntry pointer in VIEntrance"), 1);
    EXPECT_EQ(reports.Count("NULL or bad VIEntry pointer in VIExit"), 2);
    TestVI* t = MakeVI("free", {.execSystem = 255, .start = Code(QXT_SubStart)});
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(VIExit(t->entry()), 1u);
    EXPECT_EQ(reports.Count("why no caller in VIExit"), 1);
}

class OneThreadLoopTest : public ExecTest {
protected:
    std::string Prefs() const override { return "token139=1\n"; }
};

void TickHook(QE*) {
    TimeSliceTick();
}

TEST_F(OneThreadLoopTest, YieldingLoopGivesUpItsSliceWhileWorkWaits) {
    // One thread serves standard normal. A loop that ticks on every pass
    // sees its time slice taken only while another element waits there.
    TestVI* loop = MakeVI("loop", {.entry = Code(QXT_Loop)});
    TestVI* other = MakeVI("other", {.entry = Code(QXT_Simple)});
    ASSERT_TRUE(loop && other);
    loop->data()->passes = -1;
    loop->data()->hook = TickHook;
    // A reset made earlier in this process (a failed call resets its caller's
    // run) leaves every slice to be taken at the next tick: that tick is this
    // one, before the loop runs.
    TimeSliceTick();
    ASSERT_EQ(GoVI(loop->ds), kMgErrNone);
    ASSERT_TRUE(WaitFor([&] { return loop->data()->counter > 0; }));
    EXPECT_EQ(loop->data()->yields, 0);
    for (int32 i = 0; i < 100 && loop->data()->yields == 0; ++i) {
        ASSERT_TRUE(RunToIdle(other));
    }
    EXPECT_GT(loop->data()->yields, 0);
    EXPECT_EQ(loop->state(), kVIStateRunning);
    // With nothing else waiting the slice stays.
    const int32 yields = loop->data()->yields;
    const int32 passes = loop->data()->counter;
    ASSERT_TRUE(WaitFor([&] { return loop->data()->counter > passes + 100; }));
    EXPECT_EQ(loop->data()->yields, yields);
    ASSERT_EQ(ResetVI(loop->ds, true), kMgErrNone);
    EXPECT_EQ(loop->data()->aborted, 1);
    EXPECT_EQ(loop->state(), kVIStateIdle);
}

TEST_F(LoopTest, SixtyFifthForeignThreadWaitsForAContext) {
    constexpr int32 kHolders = 64;
    std::mutex m;
    std::condition_variable cv;
    int32 release = 0; // holders allowed to let go
    std::atomic<int32> holding{0};
    std::vector<std::thread> holders;
    for (int32 i = 0; i < kHolders; ++i)
        holders.emplace_back([&, i] {
            if (GetExecContext()) ++holding;
            std::unique_lock hold(m);
            cv.wait_for(hold, std::chrono::seconds(60), [&] { return release > i; });
            ReleaseForeignExecContext(true);
        });
    ASSERT_TRUE(WaitFor([&] { return holding.load() == kHolders; }));
    std::atomic<bool> got{false};
    std::thread late([&] {
        got = GetExecContext() != nullptr;
        ReleaseForeignExecContext(true);
    });
    EXPECT_FALSE(got.load());
    {
        std::lock_guard hold(m);
        release = 1;
    }
    cv.notify_all();
    EXPECT_TRUE(WaitFor([&] { return got.load(); }));
    {
        std::lock_guard hold(m);
        release = kHolders;
    }
    cv.notify_all();
    late.join();
    for (auto& t : holders)
        t.join();
}

TEST_F(LoopTest, RetryRestartsTheEntryElement) {
    TestVI* t = MakeVI("retry", {.execSystem = 255, .start = Code(QXT_SubStart)});
    ASSERT_NE(t, nullptr);
    // The entry element restarts at the retry code with no caller inside:
    // its exit reports the missing caller and the element is dropped.
    StartThreadsForLoadedVIs(1);
    ReportCapture reports;
    RetryVI(t->ds);
    EXPECT_EQ(DSB(t->ds)->showPanel, 1);
    ASSERT_TRUE(WaitFor([&] { return t->data()->counter == 1; }));
    ASSERT_TRUE(WaitFor([&] { return reports.Count("why no caller in VIExit") == 1; }));
    t->vi->viFlags |= kVIFlagBrokenCode;
    RetryVI(t->ds);
    EXPECT_EQ(reports.Count("compileBadMask set in CodeRetryMsg"), 1);
    EXPECT_EQ(reports.Count("CodeRetryMsg returned NULL"), 1);
    t->vi->viFlags &= ~kVIFlagBrokenCode;
}

} // namespace
} // namespace qxtest
