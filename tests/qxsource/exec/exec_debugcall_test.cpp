// The debugger's notes of a subVI call entered and left, made by the call
// path that compiled code takes (VIEntrance and VIExit from the clumps, on
// real execution threads): the callee's inside-a-call byte while a watched
// call runs (a panel and node debugging on), kept while callers follow one
// another and cleared when the last leaves; the VI's suspend state updated
// through an internal event from an execution thread and at once on the
// main thread; and a VI suspended inside a call resumed through its caller.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/qxsource/exec/exec_fixture.h"

namespace qxtest {
namespace {

class DebugCallTest : public ExecTest {
protected:
    // Makes callee caller's subVI, with a panel and node debugging on.
    void CallWatched(TestVI* caller, TestVI* callee) {
        ASSERT_EQ(VIAddSubVI(caller->vi, callee->vi), kMgErrNone);
        caller->data()->subEntry = callee->entry();
        callee->ds->fpHeap = 1;
        DSB(callee->ds)->nodeDebug = 1;
    }
};

uInt8 InsideCall(const TestVI* t) {
    return std::atomic_ref<uInt8>(DSB(t->ds)->insideCall).load();
}

// The callee's inside-a-call byte as each run of it sees it just before its
// exit, in the order of the runs.
std::mutex gSeenLock;
std::vector<int32> gSeen;
void NoteInsideCall(QE* qe) {
    std::lock_guard<std::mutex> hold(gSeenLock);
    gSeen.push_back(std::atomic_ref<uInt8>(DSB(qe->ds)->insideCall).load());
}
std::vector<int32> Seen() {
    std::lock_guard<std::mutex> hold(gSeenLock);
    return gSeen;
}

struct WatchCase {
    const char* name;
    bool panel;          // the callee's data space has a panel heap
    uInt8 nodeDebug;     // the callee's node-debugging byte
    uInt32 calleeSystem; // 255: inline on the caller's thread; else its own
    bool ownElement;     // the data space's own element calls its own entry
    uInt8 inside;        // the byte while the call runs
    bool offDuring;      // node debugging is turned off while the call runs
};

const WatchCase kWatch[] = {
    // clang-format off
    {"WatchedInline",                       true,  1, 255, false, 1, false},
    {"WatchedOnItsOwnSystem",               true,  1, 3,   false, 1, false},
    {"WithoutPanel",                        false, 1, 255, false, 0, false},
    {"NodeDebuggingOff",                    true,  0, 255, false, 0, false},
    {"CalledByItsOwnElement",               true,  1, 255, true,  0, false},
    {"NodeDebuggingTurnedOffDuringTheCall", true,  1, 255, false, 1, true},
    // clang-format on
};

class DebugWatchTest : public DebugCallTest, public ::testing::WithParamInterface<WatchCase> {};

TEST_P(DebugWatchTest, InsideACallFollowsAWatchedCall) {
    const WatchCase& c = GetParam();
    TestVI* caller = MakeVI("caller", {.entry = Code(QXT_CallerEntry), .start = Code(QXT_SubStart)});
    TestVI* callee =
        c.ownElement ? caller : MakeVI("callee", {.execSystem = c.calleeSystem, .start = Code(QXT_SubStart)});
    ASSERT_TRUE(caller && callee);
    if (callee != caller) {
        ASSERT_EQ(VIAddSubVI(caller->vi, callee->vi), kMgErrNone);
    }
    StartThreadsForLoadedVIs(1);
    caller->data()->subEntry = callee->entry();
    callee->ds->fpHeap = c.panel ? 1u : 0u; // only its presence is read
    DSB(callee->ds)->nodeDebug = c.nodeDebug;
    callee->data()->gate = 1;
    callee->data()->hook = NoteInsideCall;
    gSeen.clear();
    ASSERT_EQ(GoVI(caller->ds), kMgErrNone);
    // The entrance claims the entry, then notes the call (when it does).
    ASSERT_TRUE(WaitFor([&] { return callee->entry()->owner == caller->e1() && InsideCall(callee) == c.inside; }));
    if (c.offDuring) DSB(callee->ds)->nodeDebug = 0;
    callee->data()->gate = 0;
    ASSERT_TRUE(PumpUntil([&] { return caller->state() == kVIStateIdle && caller->e1()->state == 0; }));
    EXPECT_EQ(caller->data()->done, 1);
    EXPECT_EQ(Seen(), std::vector<int32>{c.inside});
    EXPECT_EQ(InsideCall(callee), 0);
    // The notes' requests are served; nothing is left for the main thread.
    ASSERT_TRUE(PumpUntil([] { return ExecPendingInternalEvents() == 0; }));
    callee->ds->fpHeap = 0;
    DSB(callee->ds)->nodeDebug = 0;
}

INSTANTIATE_TEST_SUITE_P(DebugWatch, DebugWatchTest, ::testing::ValuesIn(kWatch),
                         [](const auto& info) { return std::string(info.param.name); });

// Two callers of one watched VI: the byte set by the first entrance stays
// while the entry passes from one caller to the next, and the exit of the
// last clears it.
class DebugTurnTest : public DebugCallTest, public ::testing::WithParamInterface<uInt32> {};

TEST_P(DebugTurnTest, CallersInTurnKeepTheNoteUntilTheLastLeaves) {
    TestVI* a = MakeVI("callerA", {.entry = Code(QXT_CallerEntry)});
    TestVI* b = MakeVI("callerB", {.entry = Code(QXT_CallerEntry)});
    TestVI* sub = MakeVI("watched", {.execSystem = GetParam(), .start = Code(QXT_SubStart)});
    ASSERT_TRUE(a && b && sub);
    StartThreadsForLoadedVIs(1);
    a->data()->subEntry = sub->entry();
    b->data()->subEntry = sub->entry();
    sub->ds->fpHeap = 1;
    DSB(sub->ds)->nodeDebug = 1;
    sub->data()->gate = 1;
    sub->data()->hook = NoteInsideCall;
    gSeen.clear();
    ASSERT_EQ(GoVI(a->ds), kMgErrNone);
    ASSERT_TRUE(WaitFor([&] { return sub->entry()->owner == a->e1(); }));
    ASSERT_EQ(GoVI(b->ds), kMgErrNone);
    auto* waiting = static_cast<ExecQ*>(sub->entry()->waiting);
    ASSERT_TRUE(WaitFor([&] { return waiting->count == 1; }));
    EXPECT_EQ(InsideCall(sub), 1);
    sub->data()->gate = 0;
    ASSERT_TRUE(PumpUntil([&] { return a->state() == kVIStateIdle && b->state() == kVIStateIdle; }));
    EXPECT_EQ(sub->data()->counter, 2);
    EXPECT_EQ(Seen(), (std::vector<int32>{1, 1}));
    EXPECT_EQ(InsideCall(sub), 0);
    EXPECT_EQ(sub->entry()->owner, nullptr);
    ASSERT_TRUE(PumpUntil([] { return ExecPendingInternalEvents() == 0; }));
    sub->ds->fpHeap = 0;
    DSB(sub->ds)->nodeDebug = 0;
}

INSTANTIATE_TEST_SUITE_P(DebugTurns, DebugTurnTest, ::testing::Values(255u, 3u), [](const auto& info) {
    return std::string(info.param == 255 ? "SameAsCallerInline" : "OwnSystemQueued");
});

// A proxy caller's run of a watched VI is no subVI call: when it takes the
// entry from the last subVI caller, that caller's exit clears the byte.
TEST_F(DebugCallTest, ProxyRunAfterAWatchedCallFindsTheNoteCleared) {
    TestVI* caller = MakeVI("caller", {.entry = Code(QXT_CallerEntry)});
    TestVI* target = MakeVI("target", {.entry = Code(QXT_TargetEntry), .start = Code(QXT_SubStart)});
    TestVI* proxy = MakeVI("proxy", {.type = kVITypeProxyCaller});
    ASSERT_TRUE(caller && target && proxy);
    ASSERT_EQ(VIAddSubVI(caller->vi, target->vi), kMgErrNone);
    caller->data()->subEntry = target->entry();
    target->ds->fpHeap = 1;
    DSB(target->ds)->nodeDebug = 1;
    target->data()->gate = 1;
    target->data()->peer = proxy->e1();
    proxy->ds->procTable = uInt32(uintptr_t(ProxyCallerCodeProcs()));
    ASSERT_EQ(InitProxyCallerDS(proxy->ds), kMgErrNone);
    int32 status = 0;
    DSB(proxy->ds)->callObject = &status;
    DSB(proxy->ds)->targetDS = target->ds;
    ASSERT_EQ(GoVI(caller->ds), kMgErrNone);
    ASSERT_TRUE(WaitFor([&] { return target->entry()->owner == caller->e1() && InsideCall(target); }));
    std::atomic<bool> done{false};
    std::thread run([&] {
        if (ExecContext* c = GetExecContext()) SynchGo(c, proxy->ds);
        ReleaseForeignExecContext(true);
        done = true;
    });
    // The proxy's run waits in the target's entry behind the subVI call.
    auto* waiting = static_cast<ExecQ*>(target->entry()->waiting);
    const bool queued = WaitFor([&] { return waiting->count == 1; });
    target->data()->gate = 0;
    const bool finished = WaitFor([&] { return done.load(); });
    if (!finished) {
        run.detach();
        FAIL() << "the proxy's run never ended";
    }
    run.join();
    EXPECT_TRUE(queued);
    ASSERT_TRUE(PumpUntil([&] { return caller->state() == kVIStateIdle && caller->e1()->state == 0; }));
    EXPECT_EQ(status, 2);
    EXPECT_EQ(target->data()->counter, 2); // the subVI call and the proxy's run
    EXPECT_EQ(InsideCall(target), 0);
    EXPECT_EQ(target->entry()->owner, nullptr);
    ASSERT_TRUE(PumpUntil([] { return ExecPendingInternalEvents() == 0; }));
    target->ds->fpHeap = 0;
    DSB(target->ds)->nodeDebug = 0;
}

// A watched call entered from an execution system's thread: the suspend
// state is the main thread's to update, through an internal event; the
// data space asking to suspend on call marks the VI once it is served.
TEST_F(DebugCallTest, EntranceOffTheMainThreadPostsTheSuspendStateNote) {
    TestVI* caller = MakeVI("caller", {.entry = Code(QXT_CallerEntry)});
    TestVI* callee = MakeVI("callee", {.execSystem = 255, .start = Code(QXT_SubStart)});
    ASSERT_TRUE(caller && callee);
    ASSERT_NO_FATAL_FAILURE(CallWatched(caller, callee));
    DSB(callee->ds)->suspendAtExit = 1;
    callee->data()->gate = 1;
    ASSERT_EQ(GoVI(caller->ds), kMgErrNone);
    ASSERT_TRUE(WaitFor([&] { return callee->entry()->owner == caller->e1() && InsideCall(callee); }));
    // Posted, not yet served (only this thread serves them here): the state
    // waits for the main thread.
    EXPECT_GE(ExecPendingInternalEvents(), 1);
    EXPECT_EQ(callee->state() & 8u, 0u);
    ExecServeInternalEvents(64);
    EXPECT_EQ(callee->state() & 8u, 8u);
    DSB(callee->ds)->suspendAtExit = 0;
    callee->data()->gate = 0;
    ASSERT_TRUE(PumpUntil([&] { return caller->state() == kVIStateIdle && caller->e1()->state == 0; }));
    EXPECT_EQ(InsideCall(callee), 0);
    ASSERT_TRUE(PumpUntil([] { return ExecPendingInternalEvents() == 0; }));
    callee->ds->fpHeap = 0;
    DSB(callee->ds)->nodeDebug = 0;
}

// On the main thread the note updates the suspend state at once: the
// callee, run inline on the user-interface system, already finds its VI
// marked when it runs.
std::atomic<uInt32> gStateSeen{0};
void NoteState(QE* qe) {
    gStateSeen = GetVIEState(DSVI(qe->ds));
}

TEST_F(DebugCallTest, EntranceOnTheMainThreadUpdatesTheSuspendStateAtOnce) {
    TestVI* caller = MakeVI("uicaller", {.execSystem = 0, .entry = Code(QXT_CallerEntry)});
    TestVI* callee = MakeVI("uicallee", {.execSystem = 255, .start = Code(QXT_SubStart)});
    ASSERT_TRUE(caller && callee);
    ASSERT_NO_FATAL_FAILURE(CallWatched(caller, callee));
    DSB(callee->ds)->suspendAtExit = 1;
    callee->data()->hook = NoteState;
    callee->data()->ranOn = -1;
    gStateSeen = 0;
    ASSERT_TRUE(RunToIdle(caller));
    EXPECT_EQ(callee->data()->ranOn, 0);
    EXPECT_EQ(gStateSeen.load() & 8u, 8u);
    EXPECT_EQ(InsideCall(callee), 0);
    DSB(callee->ds)->suspendAtExit = 0;
    callee->ds->fpHeap = 0;
    DSB(callee->ds)->nodeDebug = 0;
}

// A VI suspended inside a watched call is resumed through its caller's data
// space: the caller's entry element restarts at its resume code, the
// callee's is left alone.
TEST_F(DebugCallTest, VISuspendedInsideACallResumesItsCaller) {
    TestVI* caller = MakeVI("caller", {.entry = Code(QXT_CallerEntry), .start = Code(QXT_Mark)});
    TestVI* callee = MakeVI("callee", {.execSystem = 255, .start = Code(QXT_SubStart)});
    ASSERT_TRUE(caller && callee);
    ASSERT_NO_FATAL_FAILURE(CallWatched(caller, callee));
    callee->data()->gate = 1;
    ASSERT_EQ(GoVI(caller->ds), kMgErrNone);
    // The entrance claims the entry, then notes the call: wait for both.
    ASSERT_TRUE(WaitFor([&] { return callee->entry()->owner == caller->e1() && InsideCall(callee) == 1; }));
    SetVIEState(callee->vi, kVIStateSuspended);
    ResumeSuspendedVI(callee->vi);
    EXPECT_EQ(callee->state(), kVIStateResuming);
    ASSERT_TRUE(WaitFor([&] { return caller->data()->counter == 1; }));
    EXPECT_EQ(callee->data()->counter, 0);
    callee->data()->gate = 0;
    ASSERT_TRUE(PumpUntil([&] { return caller->state() == kVIStateIdle && caller->e1()->state == 0; }));
    EXPECT_EQ(callee->data()->counter, 1);
    EXPECT_EQ(caller->data()->counter, 1);
    EXPECT_EQ(InsideCall(callee), 0);
    ASSERT_TRUE(PumpUntil([] { return ExecPendingInternalEvents() == 0; }));
    callee->ds->fpHeap = 0;
    DSB(callee->ds)->nodeDebug = 0;
}

} // namespace
} // namespace qxtest
