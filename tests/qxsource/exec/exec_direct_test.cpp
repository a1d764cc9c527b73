// SubVI calls whose callee, and then the caller it returns to, the clump
// loop runs at once (no pass of the loop between the clumps) while nothing
// else asks for the thread: work of a higher priority queued by another
// execution thread meanwhile runs at the next hand-back, an application
// event posted during calls on the main thread ends its run there, a caller
// reset while its callee runs stops at its return, and a chain of calls
// hundreds deep runs every clump on the same C stack.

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
#include "tests/qxsource/exec/exec_fixture.h"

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

class DirectOneThreadTest : public ExecTest {
protected:
    std::string Prefs() const override { return "token139=1\n"; }
};

TEST_F(DirectOneThreadTest, HigherPriorityWorkQueuedMeanwhileRunsAtTheNextHandBack) {
    constexpr int32 kCalls = 4000;
    TestVI* caller = MakeVI("caller", {.entry = Code(QXT_CallLoop)});
    TestVI* callee = MakeVI("callee", {.execSystem = 255, .start = Code(QXT_SubStart)});
    TestVI* enqueuer = MakeVI("enqueuer", {.execSystem = 2, .entry = Code(QXT_Simple)});
    TestVI* urgent = MakeVI("urgent", {.priority = 2});
    ASSERT_TRUE(caller && callee && enqueuer && urgent);
    caller->data()->subEntry = callee->entry();
    caller->data()->passes = kCalls;
    callee->data()->hook = HoldForUrgent;
    enqueuer->data()->hook = QueueUrgent;
    urgent->data()->hook = NoteUrgentRan;
    QE* u = urgent->elem(0);
    u->codeAddr = Code(QXT_Mark);
    gUrgent = u;
    gCalleeCounter = &callee->data()->counter;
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

class DirectTest : public ExecTest {};

TEST_F(DirectTest, CallerResetWhileItsCalleeRunsStopsAtItsReturn) {
    constexpr int32 kCalls = 4000;
    TestVI* caller = MakeVI("caller", {.entry = Code(QXT_CallLoop)});
    TestVI* callee = MakeVI("callee", {.execSystem = 255, .start = Code(QXT_SubStart)});
    ASSERT_TRUE(caller && callee);
    caller->data()->subEntry = callee->entry();
    caller->data()->passes = kCalls;
    callee->data()->hook = HoldForReset;
    gCalleeCounter = &callee->data()->counter;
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

} // namespace
} // namespace qxtest
