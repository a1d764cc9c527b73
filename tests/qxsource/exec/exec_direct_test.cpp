// SubVI calls whose callee, and then the caller it returns to, the clump
// loop runs at once (no pass of the loop between the clumps) while nothing
// else asks for the thread: work of a higher priority queued by another
// execution thread meanwhile runs at the next hand-back, an application
// event posted during calls on the main thread ends its run there, a caller
// reset while its callee runs stops at its return, and a chain of calls
// hundreds deep runs every clump on the same C stack, each with its own
// arguments. An occurrence handler that another thread queues for the
// execution thread mid-chain runs at the next hand-back. A callee whose first
// clump (run at once after its caller's) waits on an occurrence gives up the
// thread and returns to its caller when woken, also when the caller is reset
// meanwhile. Every call marked in progress sets the callee's two marks of a
// call with flags again, also after the callee cleared them.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mgsource/main/window.h"
#include "qxapi/events.h"
#include "qxapi/occur.h"
#include "tests/qxsource/exec/exec_fixture.h"

extern "C" {
void QXT_WaitStart();
void QXT_HookCallLoop();
}

namespace qxtest {
namespace {

// Bounded wait of a clump's hook for another thread (an execution thread
// must not block for good in a test).
bool HookWaitFor(const std::function<bool()>& pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

// ---- Higher-priority work queued while calls run at once ----

constexpr int32 kCallsBeforeUrgent = 1000;
std::atomic<bool> gCalleeHeld{false};
std::atomic<bool> gUrgentQueued{false};
std::atomic<bool> gHookTimedOut{false};
std::atomic<int32> gCallsWhenUrgentRan{-1};
std::atomic<const int32*> gCalleeCounter{nullptr};
std::atomic<QE*> gUrgent{nullptr};

// The callee's hook: its 1000th run waits until the urgent element is queued.
void HoldForUrgent(QE*) {
    if (*gCalleeCounter.load() != kCallsBeforeUrgent) return;
    gCalleeHeld = true;
    if (!HookWaitFor([] { return gUrgentQueued.load(); })) gHookTimedOut = true;
}

// The enqueuer's hook, on another execution system's thread: queues the
// urgent element (priority 2) on the standard normal run queue, where the
// caller and its callee run at priority 1.
void QueueUrgent(QE*) {
    if (!HookWaitFor([] { return gCalleeHeld.load(); })) {
        gHookTimedOut = true;
        return;
    }
    EnqPrRunQ(ESysIndexOf(1, 1), gUrgent.load());
    gUrgentQueued = true;
}

void NoteUrgentRan(QE*) {
    gCallsWhenUrgentRan = *gCalleeCounter.load();
}

// A caller whose clump calls a callee (run where it is called) calls times;
// the callee's hook runs at each of its runs, which it counts.
class DirectCallsTest : public ExecTest {
protected:
    struct Calls {
        TestVI* caller = nullptr;
        TestVI* callee = nullptr;
    };
    Calls MakeCalls(int32 calls, void (*calleeHook)(QE*)) {
        Calls c{MakeVI("caller", {.entry = Code(QXT_CallLoop)}),
                MakeVI("callee", {.execSystem = 255, .start = Code(QXT_SubStart)})};
        if (!c.caller || !c.callee) return {};
        c.caller->data()->subEntry = c.callee->entry();
        c.caller->data()->passes = calls;
        c.callee->data()->hook = calleeHook;
        gCalleeCounter = &c.callee->data()->counter;
        return c;
    }
};

class DirectOneThreadTest : public DirectCallsTest {
protected:
    std::string Prefs() const override { return "token139=1\n"; }
};

TEST_F(DirectOneThreadTest, HigherPriorityWorkQueuedMeanwhileRunsAtTheNextHandBack) {
    constexpr int32 kCalls = 4000;
    const auto [caller, callee] = MakeCalls(kCalls, HoldForUrgent);
    TestVI* enqueuer = MakeVI("enqueuer", {.execSystem = 2, .entry = Code(QXT_Simple)});
    TestVI* urgent = MakeVI("urgent", {.priority = 2});
    ASSERT_TRUE(caller && callee && enqueuer && urgent);
    enqueuer->data()->hook = QueueUrgent;
    urgent->data()->hook = NoteUrgentRan;
    QE* u = urgent->elem(0);
    u->codeAddr = Code(QXT_Mark);
    gUrgent = u;
    gCalleeHeld = gUrgentQueued = gHookTimedOut = false;
    gCallsWhenUrgentRan = -1;
    // One thread serves standard normal: the caller's calls and returns are
    // handed back on it; the enqueuer runs on instrument I/O's thread.
    ASSERT_EQ(GoVI(enqueuer->ds), kMgErrNone);
    ASSERT_EQ(GoVI(caller->ds), kMgErrNone);
    ASSERT_TRUE(PumpUntil([&] {
        return caller->state() == kVIStateIdle && enqueuer->state() == kVIStateIdle && caller->e1()->state == 0;
    })) << "calls "
        << callee->data()->counter;
    ASSERT_FALSE(gHookTimedOut.load());
    // The held callee's exit handed its caller back with the urgent element
    // queued: the loop's pass ran, and its yield ran the urgent element
    // before the caller's next call.
    EXPECT_EQ(gCallsWhenUrgentRan.load(), kCallsBeforeUrgent);
    EXPECT_EQ(urgent->data()->counter, 1);
    EXPECT_EQ(callee->data()->counter, kCalls);
    EXPECT_EQ(caller->data()->passes, 0);
    EXPECT_EQ(caller->data()->done, 1);
    EXPECT_EQ(caller->data()->call.callFlags & kCallInProgress, 0u);
    EXPECT_EQ(callee->entry()->owner, nullptr);
    EXPECT_EQ(DSB(callee->ds)->entered, 0);
    EXPECT_EQ(ExecQCount(ESysPrEQ(ESysIndexOf(1, 1))->runQ), 0);
}

// The caller's own clump queues the urgent element just before a call: the
// callee's first clump may still run at once (it runs in the caller's
// stead), but the urgent element runs before the caller's next call.
std::atomic<const int32*> gCallerPasses{nullptr};

void QueueUrgentBeforeCall(QE*) {
    if (*gCallerPasses.load() != kCallsBeforeUrgent) return;
    EnqPrRunQ(ESysIndexOf(1, 1), gUrgent.load());
    gUrgentQueued = true;
}

TEST_F(DirectOneThreadTest, HigherPriorityWorkQueuedByTheCallerRunsBeforeItsNextCall) {
    constexpr int32 kCalls = 2 * kCallsBeforeUrgent;
    TestVI* caller = MakeVI("caller", {.entry = Code(QXT_HookCallLoop)});
    TestVI* callee = MakeVI("callee", {.execSystem = 255, .start = Code(QXT_SubStart)});
    TestVI* urgent = MakeVI("urgent", {.priority = 2});
    ASSERT_TRUE(caller && callee && urgent);
    caller->data()->subEntry = callee->entry();
    caller->data()->passes = kCalls;
    caller->data()->hook = QueueUrgentBeforeCall;
    urgent->data()->hook = NoteUrgentRan;
    QE* u = urgent->elem(0);
    u->codeAddr = Code(QXT_Mark);
    gUrgent = u;
    gCalleeCounter = &callee->data()->counter;
    gCallerPasses = &caller->data()->passes;
    gUrgentQueued = false;
    gCallsWhenUrgentRan = -1;
    ASSERT_EQ(GoVI(caller->ds), kMgErrNone);
    ASSERT_TRUE(PumpUntil([&] { return caller->state() == kVIStateIdle && caller->e1()->state == 0; }))
        << "calls " << callee->data()->counter;
    ASSERT_TRUE(gUrgentQueued.load());
    // Queued in the pass of the call numbered kCalls - kCallsBeforeUrgent
    // (the passes word counts down before the hook): it ran before that
    // call's callee or at the call's return, before the next call.
    const int32 call = kCalls - kCallsBeforeUrgent;
    EXPECT_GE(gCallsWhenUrgentRan.load(), call - 1);
    EXPECT_LE(gCallsWhenUrgentRan.load(), call);
    EXPECT_EQ(urgent->data()->counter, 1);
    EXPECT_EQ(callee->data()->counter, kCalls);
    EXPECT_EQ(caller->data()->done, 1);
    EXPECT_EQ(callee->entry()->owner, nullptr);
    EXPECT_EQ(ExecQCount(ESysPrEQ(ESysIndexOf(1, 1))->runQ), 0);
}

// ---- An occurrence handler queued for the thread while calls run at once ----

// The callee's 1000th run arms a handler on its own thread and has another
// thread fire the occurrence: the handler, queued for the execution thread
// mid-chain, runs in the loop's pass at the next hand-back, before the
// caller's next call.
struct HandlerMidChain {
    Occurrence occ = 0;
    OccurHdlr hdlr = 0;
    std::atomic<int32> callsWhenRan{-1};
    std::atomic<bool> failed{false};
};
HandlerMidChain gMid;

void NoteHandlerRan(void*) {
    gMid.callsWhenRan = *gCalleeCounter.load();
}

void ArmAndFireElsewhere(QE*) {
    if (*gCalleeCounter.load() != kCallsBeforeUrgent) return;
    if (OnOccurrence(gMid.hdlr, 1) != kMgErrNone) gMid.failed = true;
    std::thread([] {
        if (Occur(gMid.occ) != kMgErrNone) gMid.failed = true;
    }).join();
}

TEST_F(DirectOneThreadTest, OccurrenceHandlerQueuedByAnotherThreadRunsAtTheNextHandBack) {
    constexpr int32 kCalls = 4000;
    const auto [caller, callee] = MakeCalls(kCalls, ArmAndFireElsewhere);
    ASSERT_TRUE(caller && callee);
    gMid.occ = AllocOccur();
    ASSERT_NE(gMid.occ, 0u);
    ASSERT_NE(AllocOccurHdlr(gMid.occ, NoteHandlerRan, nullptr, &gMid.hdlr), 0u);
    gMid.callsWhenRan = -1;
    gMid.failed = false;
    ASSERT_EQ(GoVI(caller->ds), kMgErrNone);
    const bool idle = PumpUntil([&] { return caller->state() == kVIStateIdle && caller->e1()->state == 0; });
    DeallocOccurHdlr(gMid.hdlr);
    DeallocOccur(gMid.occ);
    ASSERT_TRUE(idle) << "calls " << callee->data()->counter;
    ASSERT_FALSE(gMid.failed.load());
    EXPECT_EQ(gMid.callsWhenRan.load(), kCallsBeforeUrgent);
    EXPECT_EQ(callee->data()->counter, kCalls);
    EXPECT_EQ(caller->data()->done, 1);
    EXPECT_EQ(callee->entry()->owner, nullptr);
}

// ---- Calls on the main thread while its event check rests ----

// The main thread's run with time slicing rests its event check for a
// countdown tick (here an hour) after a look that found nothing; an event
// posted during a call ends the rest, and the run returns at the hand-back
// that follows, not at the end of the caller's calls.
constexpr int32 kCallsBeforeEvent = 5;
bool gPostFromAnotherThread = false;

void PostTimer() {
    WEventRec ev{};
    ev.kind = kWEvTimer;
    ev.window = reinterpret_cast<WindowRef>(intptr_t(kWAppWindow));
    WEventQueuePost(&ev, 0, kWKeyLast);
}

void PostAtCall(QE*) {
    if (*gCalleeCounter.load() != kCallsBeforeEvent) return;
    if (gPostFromAnotherThread)
        std::thread(PostTimer).join();
    else
        PostTimer();
}

using DirectMainThreadTest = CountdownExecTest<bool>;

TEST_P(DirectMainThreadTest, EventPostedDuringACallEndsTheRunAtTheNextHandBack) {
    ASSERT_EQ(WEventQueueInit(1), kMgErrNone);
    ASSERT_EQ(ExecEventHoldOff(), 1u);
    gPostFromAnotherThread = GetParam();
    TestVI* caller = MakeVI("uicaller", {.execSystem = 0, .entry = Code(QXT_CallLoop)});
    TestVI* callee = MakeVI("uicallee", {.execSystem = 255, .start = Code(QXT_SubStart)});
    ASSERT_TRUE(caller && callee);
    caller->data()->subEntry = callee->entry();
    caller->data()->passes = 1000; // without the end of the rest the run makes every call
    callee->data()->hook = PostAtCall;
    gCalleeCounter = &callee->data()->counter;
    ASSERT_EQ(GoVI(caller->ds), kMgErrNone);
    ExecWBackground();
    EXPECT_EQ(callee->data()->counter, kCallsBeforeEvent);
    EXPECT_EQ(caller->data()->passes, 1000 - kCallsBeforeEvent);
    EXPECT_EQ(callee->data()->ranOn, 0);
    EXPECT_EQ(caller->state(), kVIStateRunning);
    EXPECT_EQ(callee->entry()->owner, nullptr);
    callee->data()->hook = nullptr;
    WEventRec got{};
    while (WEventQueueGet(&got)) {
    }
    // The run goes on from where it stopped.
    ASSERT_TRUE(PumpUntil([&] { return caller->state() == kVIStateIdle && caller->e1()->state == 0; }));
    EXPECT_EQ(callee->data()->counter, 1000);
    EXPECT_EQ(caller->data()->done, 1);
    WEventQueueInit(0);
}

INSTANTIATE_TEST_SUITE_P(Posts, DirectMainThreadTest, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& i) {
    return std::string(i.param ? "FromAnotherThread" : "ByTheCallee");
});

// ---- A caller reset while its callee runs ----

constexpr int32 kCallsBeforeReset = 1000;
std::atomic<bool> gCalleeInside{false};
std::atomic<QE*> gResetCaller{nullptr};

// The callee's 1000th run waits until its caller is being reset.
void HoldForReset(QE*) {
    if (*gCalleeCounter.load() != kCallsBeforeReset) return;
    gCalleeInside = true;
    if (!HookWaitFor([] { return std::atomic_ref<uInt8>(gResetCaller.load()->abortMark).load() != 0; }))
        gHookTimedOut = true;
}

class DirectTest : public DirectCallsTest {};

TEST_F(DirectTest, CallerResetWhileItsCalleeRunsStopsAtItsReturn) {
    constexpr int32 kCalls = 4000;
    const auto [caller, callee] = MakeCalls(kCalls, HoldForReset);
    ASSERT_TRUE(caller && callee);
    gResetCaller = caller->e1();
    gCalleeInside = gHookTimedOut = false;
    ASSERT_EQ(GoVI(caller->ds), kMgErrNone);
    ASSERT_TRUE(WaitFor([] { return gCalleeInside.load(); }));
    ASSERT_EQ(ResetVI(caller->ds, true), kMgErrNone);
    ASSERT_TRUE(PumpUntil([&] { return caller->state() == kVIStateIdle && caller->e1()->state == 0; }));
    ASSERT_FALSE(gHookTimedOut.load());
    // The call under way returned; the caller, aborted, made no other.
    EXPECT_EQ(callee->data()->counter, kCallsBeforeReset);
    EXPECT_EQ(caller->data()->passes, kCalls - kCallsBeforeReset);
    EXPECT_EQ(caller->data()->done, 1);
    EXPECT_EQ(caller->data()->call.callFlags & kCallInProgress, 0u);
    EXPECT_EQ(callee->entry()->owner, nullptr);
    EXPECT_EQ(DSB(callee->ds)->entered, 0);
    EXPECT_EQ(callee->entry()->entryQE.state, 0);
    // Ready to be called again.
    caller->data()->passes = 10;
    caller->data()->done = 0;
    ASSERT_TRUE(RunToIdle(caller));
    EXPECT_EQ(callee->data()->counter, kCallsBeforeReset + 10);
    EXPECT_EQ(caller->data()->done, 1);
}

// ---- A deep chain of calls ----

std::mutex gStackLock;
// Where each link's clump runs on the C stack, with the thread it runs on.
std::vector<std::pair<std::thread::id, uintptr_t>> gStacks;

[[gnu::noinline]] void NoteStack(QE*) {
    volatile int32 here = 0;
    std::lock_guard<std::mutex> hold(gStackLock);
    gStacks.emplace_back(std::this_thread::get_id(), reinterpret_cast<uintptr_t>(&here));
}

TEST_F(DirectTest, ChainOfCallsHundredsDeepRunsOnAFlatStack) {
    constexpr int32 kLinks = 300;
    TestVI* top = MakeVI("top", {.entry = Code(QXT_CallerEntry)});
    ASSERT_NE(top, nullptr);
    std::vector<TestVI*> links;
    for (int32 i = 0; i < kLinks; ++i) {
        const std::string name = "link" + std::to_string(i);
        TestVI* t = MakeVI(name.c_str(), {.execSystem = 255, .start = Code(QXT_ChainStart)});
        ASSERT_NE(t, nullptr);
        t->data()->hook = NoteStack;
        t->data()->spare = -1;
        if (!links.empty()) links.back()->data()->subEntry = t->entry();
        links.push_back(t);
    }
    top->data()->subEntry = links.front()->entry();
    {
        std::lock_guard<std::mutex> hold(gStackLock);
        gStacks.clear();
    }
    for (int32 run = 1; run <= 2; ++run) {
        ASSERT_TRUE(RunToIdle(top));
        EXPECT_EQ(top->data()->done, run);
        for (int32 i = 0; i < kLinks; ++i) {
            TestVI* t = links[size_t(i)];
            EXPECT_EQ(t->data()->counter, run) << "link " << i;
            EXPECT_EQ(t->entry()->owner, nullptr) << "link " << i;
            EXPECT_EQ(DSB(t->ds)->entered, 0) << "link " << i;
            EXPECT_EQ(t->data()->call.callFlags & kCallInProgress, 0u) << "link " << i;
            // Run at once after its caller's clump, each link's clump still
            // found its context, 0 as the third argument and itself, on a
            // 16-byte boundary.
            EXPECT_EQ(t->data()->spare, 0) << "link " << i;
        }
    }
    // Every link's clump, from the first to the three hundredth, ran at the
    // same depth of the C stack of the thread that ran it: each call is a
    // turn of the loop, none nests. (Under load a run may move to another
    // thread of the execution system, whose stack lies elsewhere.)
    std::lock_guard<std::mutex> hold(gStackLock);
    ASSERT_EQ(gStacks.size(), size_t(2 * kLinks));
    std::map<std::thread::id, uintptr_t> depthOf;
    for (size_t i = 0; i < gStacks.size(); ++i) {
        const auto [thread, at] = gStacks[i];
        const auto it = depthOf.emplace(thread, at).first;
        ASSERT_EQ(at, it->second) << "link " << i % kLinks << " of run " << 1 + i / kLinks;
    }
}

// ---- The callee's marks of a call with flags ----

// What the callee saw of its two marks at each call (the call-has-flags
// byte, the debug byte's bit of value 2); each is cleared again after the
// look, as the callee's node debugging clears the bit.
std::mutex gMarksLock;
std::vector<std::pair<int32, int32>> gMarks;

void LookAtMarksAndClear(QE* qe) {
    QXDataSpaceHeader* ds = qe->ds;
    std::lock_guard<std::mutex> hold(gMarksLock);
    gMarks.emplace_back(DSB(ds)->callHasFlags, DSB(ds)->debugBits & 2);
    DSB(ds)->callHasFlags = 0;
    DSB(ds)->debugBits &= uInt8(~2);
}

TEST_F(DirectTest, EveryCallMarkedInProgressSetsTheCalleesMarksAgain) {
    constexpr int32 kCalls = 3;
    // The caller's code marks each call in progress (a flag of the upper
    // half) over whatever flags its record holds.
    const uInt32 presets[] = {0u, 0x1u, 0x10000u};
    for (uInt32 preset : presets) {
        const std::string name = std::to_string(preset);
        TestVI* caller = MakeVI(("caller " + name).c_str(), {.entry = Code(QXT_CallLoop)});
        TestVI* callee = MakeVI(("callee " + name).c_str(), {.execSystem = 255, .start = Code(QXT_SubStart)});
        ASSERT_TRUE(caller && callee);
        caller->data()->subEntry = callee->entry();
        caller->data()->passes = kCalls;
        caller->data()->call.callFlags = preset;
        callee->data()->hook = LookAtMarksAndClear;
        DSB(callee->ds)->debugBits = 1; // the summary bit stays
        {
            std::lock_guard<std::mutex> hold(gMarksLock);
            gMarks.clear();
        }
        ASSERT_TRUE(RunToIdle(caller));
        std::lock_guard<std::mutex> hold(gMarksLock);
        ASSERT_EQ(gMarks.size(), size_t(kCalls)) << "flags " << preset;
        for (const auto& [hasFlags, bit2] : gMarks) {
            EXPECT_EQ(hasFlags, 1) << "flags " << preset;
            EXPECT_EQ(bit2, 2) << "flags " << preset;
        }
        EXPECT_EQ(DSB(callee->ds)->debugBits, 1) << "flags " << preset;
        EXPECT_EQ(caller->data()->call.callFlags & kCallInProgress, 0u);
    }
}

// ---- A callee that waits in its first clump ----

// The callee's first clump (QXT_WaitStart) arms a handler of a real
// occurrence and gives up its thread; the handler, run by that thread's
// dispatch when the occurrence fires or the handler times out, puts the
// entry element back on its run queue.
enum class WakeBy { kOtherThread, kTimeOut };

struct Waits {
    Occurrence occ = 0;
    OccurHdlr hdlr = 0;
    WakeBy by = WakeBy::kOtherThread;
    std::atomic<QE*> waiter{nullptr};
    std::atomic<int32> armed{0};
    std::atomic<int32> woken{0};
    std::atomic<bool> armFailed{false};
};
Waits gWaits;

void WakeWaiter(void*) {
    if (QE* qe = gWaits.waiter.exchange(nullptr)) {
        gWaits.woken.fetch_add(1);
        ScheduleQE(qe);
    }
}

void ArmWake(QE* qe) {
    gWaits.waiter = qe;
    const MgErr err =
        gWaits.by == WakeBy::kTimeOut ? OnOccurrenceWithTimeout(gWaits.hdlr, 1, 1) : OnOccurrence(gWaits.hdlr, 1);
    if (err) gWaits.armFailed = true;
    gWaits.armed.fetch_add(1);
}

// Fires the occurrence once for each armed wait until calls waits were
// armed; before the wait numbered resetAt it waits for the caller's abort
// mark (the test resets the caller while the callee waits).
void FireEachWait(int32 calls, int32 resetAt, QE* caller) {
    for (int32 i = 1; i <= calls; ++i) {
        if (!HookWaitFor([&] { return gWaits.armed.load() >= i; })) return;
        if (i == resetAt) {
            if (!HookWaitFor([&] { return std::atomic_ref<uInt8>(caller->abortMark).load() != 0; })) {
                gHookTimedOut = true;
                return;
            }
            gCalleeInside = true;
        }
        // Fired once: the wait is armed, and a second firing could wake the
        // next wait before its time.
        if (Occur(gWaits.occ) != kMgErrNone || !HookWaitFor([&] { return gWaits.woken.load() >= i; })) {
            gHookTimedOut = true;
            return;
        }
        if (i == resetAt) return;
    }
}

class DirectWaitTest : public DirectOneThreadTest {
protected:
    void SetUp() override {
        DirectOneThreadTest::SetUp();
        gWaits.occ = AllocOccur();
        ASSERT_NE(gWaits.occ, 0u);
        ASSERT_NE(AllocOccurHdlr(gWaits.occ, WakeWaiter, nullptr, &gWaits.hdlr), 0u);
        gWaits.by = WakeBy::kOtherThread;
        gWaits.waiter = nullptr;
        gWaits.armed = gWaits.woken = 0;
        gWaits.armFailed = false;
        gHookTimedOut = gCalleeInside = false;
    }
    void TearDown() override {
        DeallocOccurHdlr(gWaits.hdlr);
        DeallocOccur(gWaits.occ);
        DirectOneThreadTest::TearDown();
    }
    TestVI* MakeCaller() {
        TestVI* caller = MakeVI("caller", {.entry = Code(QXT_CallLoop)});
        TestVI* callee = MakeVI("waiter", {.execSystem = 255, .start = Code(QXT_WaitStart)});
        if (!caller || !callee) return nullptr;
        caller->data()->subEntry = callee->entry();
        callee->data()->hook = ArmWake;
        mCallee = callee;
        return caller;
    }
    void ExpectEntryFree() {
        EXPECT_EQ(mCallee->entry()->owner, nullptr);
        EXPECT_EQ(DSC(mCallee->ds)->entryBusy, 0);
        EXPECT_EQ(DSB(mCallee->ds)->entered, 0);
        EXPECT_EQ(static_cast<ExecQ*>(mCallee->entry()->waiting)->count, 0);
    }
    TestVI* mCallee = nullptr;
};

class DirectWaitByTest : public DirectWaitTest, public ::testing::WithParamInterface<WakeBy> {
protected:
    void SetUp() override {
        DirectWaitTest::SetUp();
        gWaits.by = GetParam();
    }
};

TEST_P(DirectWaitByTest, CalleeThatWaitsInItsFirstClumpReturnsToItsCaller) {
    constexpr int32 kCalls = 300;
    TestVI* caller = MakeCaller();
    ASSERT_NE(caller, nullptr);
    caller->data()->passes = kCalls;
    std::thread firer;
    if (GetParam() == WakeBy::kOtherThread) firer = std::thread(FireEachWait, kCalls, 0, caller->e1());
    ASSERT_EQ(GoVI(caller->ds), kMgErrNone);
    const bool ended = PumpUntil([&] { return caller->state() == kVIStateIdle && caller->e1()->state == 0; });
    if (firer.joinable()) firer.join();
    ASSERT_TRUE(ended) << "calls " << mCallee->data()->counter << ", waits " << mCallee->data()->yields;
    ASSERT_FALSE(gHookTimedOut.load());
    EXPECT_FALSE(gWaits.armFailed.load());
    // Every call waited once and came back once, one at a time.
    EXPECT_EQ(mCallee->data()->yields, kCalls);
    EXPECT_EQ(gWaits.woken.load(), kCalls);
    EXPECT_EQ(mCallee->data()->counter, kCalls);
    EXPECT_EQ(caller->data()->passes, 0);
    EXPECT_EQ(caller->data()->done, 1);
    EXPECT_EQ(caller->data()->call.callFlags & kCallInProgress, 0u);
    ExpectEntryFree();
}

// The 50th wait is woken only once its caller is being reset.
TEST_F(DirectWaitTest, CallerResetWhileItsCalleeWaitsStopsAtItsReturn) {
    constexpr int32 kCalls = 300;
    constexpr int32 kResetAt = 50;
    TestVI* caller = MakeCaller();
    ASSERT_NE(caller, nullptr);
    caller->data()->passes = kCalls;
    std::thread firer(FireEachWait, kCalls, kResetAt, caller->e1());
    ASSERT_EQ(GoVI(caller->ds), kMgErrNone);
    const bool armed = WaitFor([] { return gWaits.armed.load() >= kResetAt; });
    const MgErr reset = armed ? ResetVI(caller->ds, true) : kMgErrNone;
    const bool ended = PumpUntil([&] { return caller->state() == kVIStateIdle && caller->e1()->state == 0; });
    firer.join();
    ASSERT_TRUE(armed);
    ASSERT_EQ(reset, kMgErrNone);
    ASSERT_TRUE(ended) << "calls " << mCallee->data()->counter;
    ASSERT_FALSE(gHookTimedOut.load());
    EXPECT_TRUE(gCalleeInside.load());
    // The call under way came back; the caller, aborted, made no other.
    EXPECT_EQ(mCallee->data()->yields, kResetAt);
    EXPECT_EQ(mCallee->data()->counter, kResetAt);
    EXPECT_EQ(caller->data()->passes, kCalls - kResetAt);
    EXPECT_EQ(caller->data()->done, 1);
    EXPECT_EQ(caller->data()->call.callFlags & kCallInProgress, 0u);
    ExpectEntryFree();
    // Ready to be called again (each wait now ends by its time-out).
    gWaits.by = WakeBy::kTimeOut;
    caller->data()->passes = 10;
    caller->data()->done = 0;
    ASSERT_TRUE(RunToIdle(caller));
    EXPECT_EQ(mCallee->data()->counter, kResetAt + 10);
    EXPECT_EQ(caller->data()->done, 1);
    ExpectEntryFree();
}

INSTANTIATE_TEST_SUITE_P(Wakes, DirectWaitByTest, ::testing::Values(WakeBy::kOtherThread, WakeBy::kTimeOut),
                         [](const ::testing::TestParamInfo<WakeBy>& i) {
                             return std::string(i.param == WakeBy::kOtherThread ? "ByAnotherThread" : "ByTimeOut");
                         });

} // namespace
} // namespace qxtest
