// Occurrence manager: firing counts, arming, counting handlers, timed
// occurrences and time-outs on the real timer thread, thread queues and
// aliases, the interrupt table from many threads, and the end.

#include "mgsource/threads/occurmgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/threads/occursettingseams.h"
#include "mgsource/threads/thread.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "tests/mgsource/mainloop_fixture.h"
#include "tests/support/failalloc.h"
#include "tests/support/report_capture.h"
#include "tests/support/seam_scope.h"
#include "tests/support/wait_until.h"

namespace {

using qxtest::OccurFixture;

constexpr int32 kWaitMs = 5000;

struct EventGuard {
    ThEvent e = nullptr;
    EventGuard() { EXPECT_EQ(ThEventCreate(&e, nullptr, 0), kMgErrNone); }
    ~EventGuard() { ThEventDestroy(e); }
    void Signal() { ThEventSignal(e); }
    bool Wait(int32 ms = kWaitMs) { return ThEventWaitTimeout(e, ms) != 0; }
};

// Calls recorded by a handler procedure: how often, on which thread, with
// HandlerTimedOut as it stood, and an event per call.
struct Calls {
    std::atomic<int> count{0};
    std::atomic<int> timedOut{0};
    std::atomic<pl::DWORD> threadId{0};
    OccurHdlr h = 0;
    EventGuard done;
};

void Record(void* p) {
    auto* c = static_cast<Calls*>(p);
    c->threadId = pl::GetCurrentThreadId();
    if (HandlerTimedOut(c->h)) ++c->timedOut;
    ++c->count;
    c->done.Signal();
}

// Ordered log of tags, written by handlers on any thread.
struct Log {
    std::mutex lock;
    std::vector<int> tags;
    EventGuard done;
    size_t expect = 0;
    void Add(int tag) {
        std::lock_guard g(lock);
        tags.push_back(tag);
        if (tags.size() == expect) done.Signal();
    }
    std::vector<int> Get() {
        std::lock_guard g(lock);
        return tags;
    }
};

struct Tagged {
    Log* log;
    int tag;
};

void AddTag(void* p) {
    auto* t = static_cast<Tagged*>(p);
    t->log->Add(t->tag);
}

using OccurrenceTest = OccurFixture;

// ---- Arming and firing --------------------------------------------------------

TEST_F(OccurrenceTest, FireThenArmRunsAtOnceWithFiredOnArm) {
    Occurrence occ = AllocOccur();
    ASSERT_NE(occ, 0u);
    EXPECT_TRUE(IsOccurrence(occ));
    Calls calls;
    calls.h = AllocOccurHdlr(occ, Record, &calls, nullptr);
    ASSERT_NE(calls.h, 0u);
    EXPECT_EQ(Occur(occ), kMgErrNone);
    EXPECT_EQ(calls.count, 0); // not armed: firing only counts
    EXPECT_EQ(OnOccurrence(calls.h, 0), kMgErrNone);
    EXPECT_EQ(calls.count, 1); // ran in OnOccurrence itself
    EXPECT_TRUE(HandlerFiredOnArm(calls.h));
    EXPECT_FALSE(HandlerTimedOut(calls.h));
    EXPECT_EQ(calls.threadId.load(), pl::GetCurrentThreadId());
    // The firing is consumed: arming again waits.
    EXPECT_EQ(OnOccurrence(calls.h, 0), kMgErrNone);
    EXPECT_EQ(calls.count, 1);
    EXPECT_FALSE(HandlerFiredOnArm(calls.h));
    EXPECT_EQ(DeallocOccurHdlr(calls.h), kMgErrNone);
    EXPECT_EQ(DeallocOccur(occ), kMgErrNone);
}

TEST_F(OccurrenceTest, ArmIgnoringPreviousThenFireRunsAtTheNextDispatchStep) {
    Occurrence occ = AllocOccur();
    Calls calls;
    calls.h = AllocOccurHdlr(occ, Record, &calls, nullptr);
    Occur(occ); // ignored below
    EXPECT_EQ(OnOccurrence(calls.h, 1), kMgErrNone);
    EXPECT_EQ(calls.count, 0);
    const int32 me = OccurCallerIndex();
    EXPECT_FALSE(OccurThreadHasPending(me));
    EXPECT_EQ(Occur(occ), kMgErrNone);
    EXPECT_EQ(calls.count, 0); // queued, not run by the firing
    EXPECT_TRUE(OccurThreadHasPending(me));
    OccurRunPendingHere();
    EXPECT_EQ(calls.count, 1);
    EXPECT_FALSE(OccurThreadHasPending(me));
    DeallocOccurHdlr(calls.h);
    DeallocOccur(occ);
}

TEST_F(OccurrenceTest, CountingHandlerRunsOncePerArmingForEachFiring) {
    Occurrence occ = AllocOccur();
    Calls calls;
    calls.h = AllocCountingOccurHdlr(occ, Record, &calls, nullptr);
    for (int i = 0; i < 3; ++i)
        Occur(occ);
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(OnOccurrence(calls.h, 0), kMgErrNone);
        EXPECT_EQ(calls.count, i);
    }
    EXPECT_EQ(OnOccurrence(calls.h, 0), kMgErrNone); // all three consumed: armed
    EXPECT_EQ(calls.count, 3);
    // A plain handler consumes all firings at once.
    Calls plain;
    plain.h = AllocOccurHdlr(occ, Record, &plain, nullptr);
    for (int i = 0; i < 3; ++i)
        Occur(occ);
    OnOccurrence(plain.h, 0);
    OnOccurrence(plain.h, 0);
    EXPECT_EQ(plain.count, 1);
    DeallocOccurHdlr(plain.h);
    DeallocOccurHdlr(calls.h);
    DeallocOccur(occ);
}

TEST_F(OccurrenceTest, TimedOutFlagDescribesOnlyTheLatestFiring) {
    Occurrence occ = AllocOccur();
    Calls calls;
    calls.h = AllocCountingOccurHdlr(occ, Record, &calls, nullptr);
    const int32 me = OccurCallerIndex();
    OnOccurrenceWithTimeout(calls.h, 1, 0);
    ASSERT_TRUE(qxtest::WaitUntil([&] { return OccurThreadHasPending(me) != 0; }, kWaitMs));
    OccurRunPendingHere();
    EXPECT_EQ(calls.count, 1);
    EXPECT_EQ(calls.timedOut, 1);
    // Armed again without a time-out and fired by its occurrence: not timed
    // out, and the counting handler consumes that one firing.
    OnOccurrence(calls.h, 0);
    Occur(occ);
    OccurRunPendingHere();
    EXPECT_EQ(calls.count, 2);
    EXPECT_EQ(calls.timedOut, 1);
    EXPECT_FALSE(HandlerTimedOut(calls.h));
    OnOccurrence(calls.h, 0);
    EXPECT_EQ(calls.count, 2); // nothing left to consume
    DeallocOccurHdlr(calls.h);
    DeallocOccur(occ);
}

TEST_F(OccurrenceTest, CancelAndRebindChangeWhatAFiringReaches) {
    Occurrence a = AllocOccur(), b = AllocOccur();
    Calls calls;
    calls.h = AllocOccurHdlrImmediate(a, Record, &calls, nullptr);
    OnOccurrence(calls.h, 1);
    EXPECT_EQ(CancelOnOccur(calls.h), kMgErrNone);
    Occur(a);
    EXPECT_EQ(calls.count, 0);
    EXPECT_EQ(BindOccurHdlr(calls.h, b, Record, &calls), kMgErrNone);
    OnOccurrence(calls.h, 1);
    Occur(a);
    EXPECT_EQ(calls.count, 0);
    Occur(b);
    EXPECT_EQ(calls.count, 1); // immediate: ran in the firing thread
    DeallocOccurHdlr(calls.h);
    DeallocOccur(a);
    DeallocOccur(b);
}

TEST_F(OccurrenceTest, DeadCookiesAnswerOneAndChangeNothing) {
    Occurrence occ = AllocOccur();
    Calls calls;
    OccurHdlr h = AllocOccurHdlr(occ, Record, &calls, nullptr);
    EXPECT_EQ(DeallocOccurHdlr(h), kMgErrNone);
    EXPECT_EQ(DeallocOccurHdlr(h), kMgErrArg);
    EXPECT_EQ(OnOccurrence(h, 0), kMgErrArg);
    EXPECT_EQ(CancelOnOccur(h), kMgErrArg);
    EXPECT_EQ(OccurHdlrFireNow(h), kMgErrArg);
    EXPECT_EQ(DeallocOccur(occ), kMgErrNone);
    EXPECT_EQ(DeallocOccur(occ), kMgErrArg);
    EXPECT_EQ(Occur(occ), kMgErrArg);
    EXPECT_EQ(Occur(0), kMgErrArg);
    EXPECT_EQ(Occur(0x12345), kMgErrArg);
    EXPECT_EQ(OccurAtTime(occ, MilliSecs() + 5), kMgErrArg);
    EXPECT_FALSE(IsOccurrence(occ));
    EXPECT_EQ(calls.count, 0);
}

TEST_F(OccurrenceTest, DeallocOccurRunsArmedHandlerOnceAsTimedOut) {
    Occurrence occ = AllocOccur();
    Calls calls;
    calls.h = AllocOccurHdlr(occ, Record, &calls, nullptr);
    OnOccurrence(calls.h, 1);
    EXPECT_EQ(DeallocOccur(occ), kMgErrNone);
    OccurRunPendingHere();
    EXPECT_EQ(calls.count, 1);
    EXPECT_EQ(calls.timedOut, 1);
    // Arming a handler whose occurrence is gone runs it once more and says so.
    EXPECT_EQ(OnOccurrence(calls.h, 0), kMgErrOccurGone);
    EXPECT_EQ(calls.count, 2);
    EXPECT_TRUE(HandlerTimedOut(calls.h));
    DeallocOccurHdlr(calls.h);
}

TEST_F(OccurrenceTest, NullProcedureIsReportedAndSkipped) {
    qxtest::ReportCapture reports;
    Occurrence occ = AllocOccur();
    OccurHdlr h = AllocOccurHdlrImmediate(occ, nullptr, nullptr, nullptr);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(reports.Count("Setting NULL callback proc", kDbgWarn), 1);
    OnOccurrence(h, 1);
    Occur(occ);
    EXPECT_EQ(reports.Count("NULL callback for occurrence handler " +
                            [&] {
                                char buf[16];
                                std::snprintf(buf, sizeof buf, "%X", unsigned(h));
                                return std::string(buf);
                            }() +
                            "; skipped call"),
              1);
    DeallocOccurHdlr(h);
    DeallocOccur(occ);
}

// ---- Threads -------------------------------------------------------------------

// A worker with a thread record: arms its handler, waits for its notify
// procedure, then runs its queue.
struct Worker {
    Occurrence occ = 0;
    int32 timeoutMs = -1;
    Calls calls;
    EventGuard armed;
    EventGuard wake;
    std::atomic<pl::DWORD> tid{0};
    std::atomic<int32> index{-1};
    std::atomic<int> notified{0};
    Log* order = nullptr; // notify procedures log the firing order here
};

void WorkerNotify(void* p) {
    auto* w = static_cast<Worker*>(p);
    ++w->notified;
    if (w->order) w->order->Add(w->index);
    w->wake.Signal();
}

int32 WorkerMain(void* p) {
    auto* w = static_cast<Worker*>(p);
    w->tid = pl::GetCurrentThreadId();
    w->index = OccurCallerIndex();
    OccurSetThreadNotifyProc(w->index, WorkerNotify, w);
    w->calls.h = AllocOccurHdlr(w->occ, Record, &w->calls, nullptr);
    OnOccurrenceWithTimeout(w->calls.h, 1, w->timeoutMs);
    w->armed.Signal();
    if (!w->wake.Wait()) return 1;
    OccurRunPendingHere();
    OccurSetThreadNotifyProc(w->index, nullptr, nullptr);
    DeallocOccurHdlr(w->calls.h);
    return 0;
}

TEST_F(OccurrenceTest, HandlerRunsOnTheThreadThatArmedIt) {
    Occurrence occ = AllocOccur();
    Worker w;
    w.occ = occ;
    ThThread t = nullptr;
    ASSERT_EQ(ThThreadCreate(&t, WorkerMain, &w), kMgErrNone);
    ASSERT_TRUE(w.armed.Wait());
    EXPECT_EQ(Occur(occ), kMgErrNone);
    ASSERT_TRUE(w.calls.done.Wait());
    ThThreadDestroy(t);
    EXPECT_EQ(w.calls.count, 1);
    EXPECT_EQ(w.calls.threadId.load(), w.tid.load());
    EXPECT_NE(w.calls.threadId.load(), pl::GetCurrentThreadId());
    EXPECT_EQ(w.notified, 1);
    DeallocOccur(occ);
}

// A thread whose notify procedure hands the wake-up to it and waits for its
// queue to have run: the notified thread must find the manager's lock free
// while the firing thread is still inside the notify procedure.
struct Handoff {
    Occurrence occ = 0;
    Calls calls;
    EventGuard armed;
    EventGuard wake;
    EventGuard ran;
    EventGuard quit;
    std::atomic<int32> index{-1};
    std::atomic<int> ranInNotify{0};
};

void HandoffNotify(void* p) {
    auto* h = static_cast<Handoff*>(p);
    h->wake.Signal();
    if (h->ran.Wait()) ++h->ranInNotify;
}

int32 HandoffMain(void* p) {
    auto* h = static_cast<Handoff*>(p);
    h->index = OccurCallerIndex();
    OccurSetThreadNotifyProc(h->index, HandoffNotify, h);
    h->calls.h = AllocOccurHdlr(h->occ, Record, &h->calls, nullptr);
    OnOccurrence(h->calls.h, 1);
    h->armed.Signal();
    const bool woken = h->wake.Wait();
    OccurRunPendingHere();
    h->ran.Signal();
    h->quit.Wait();
    OccurSetThreadNotifyProc(h->index, nullptr, nullptr);
    DeallocOccurHdlr(h->calls.h);
    return woken ? 0 : 1;
}

TEST_F(OccurrenceTest, NotifiedThreadRunsItsQueueWhileTheFiringThreadNotifies) {
    Handoff h;
    h.occ = AllocOccur();
    ThThread t = nullptr;
    ASSERT_EQ(ThThreadCreate(&t, HandoffMain, &h), kMgErrNone);
    ASSERT_TRUE(h.armed.Wait());
    EXPECT_EQ(Occur(h.occ), kMgErrNone);
    EXPECT_EQ(h.ranInNotify, 1);
    EXPECT_EQ(h.calls.count, 1);
    h.quit.Signal();
    ThThreadDestroy(t);
    DeallocOccur(h.occ);
}

// A notify procedure that stays busy for a while once it has seen the test
// start changing the procedure, and then looks at its argument.
// A thread that makes notify(&arg) its notify procedure and arms a handler
// of occ; once released it runs its queue and goes. An arg with an index
// member is told the thread's index first.
template <class Arg> struct NotifyOwner {
    Occurrence occ = 0;
    void (*notify)(void*) = nullptr;
    std::atomic<int32> index{-1};
    Arg arg;
    EventGuard armed;
    EventGuard release;
    ThThread thread = nullptr;

    bool Start(Occurrence o, void (*n)(void*)) {
        occ = o;
        notify = n;
        return ThThreadCreate(&thread, Main, this) == kMgErrNone && armed.Wait();
    }
    void Finish() {
        release.Signal();
        ThThreadDestroy(thread);
    }
    static int32 Main(void* p) {
        auto* o = static_cast<NotifyOwner*>(p);
        o->index = OccurCallerIndex();
        if constexpr (requires { o->arg.index; }) o->arg.index = o->index.load();
        OccurSetThreadNotifyProc(o->index, o->notify, &o->arg);
        OccurHdlr h = AllocOccurHdlr(
            o->occ, [](void*) {}, nullptr, nullptr);
        OnOccurrence(h, 1);
        o->armed.Signal();
        o->release.Wait();
        OccurRunPendingHere();
        DeallocOccurHdlr(h);
        return 0;
    }
};

struct BusyNotifyArg {
    std::atomic<bool> alive{true};
    std::atomic<bool> changing{false};
    std::atomic<int> calls{0};
    std::atomic<int> sawDead{0};
    EventGuard entered;
};

void BusyNotify(void* p) {
    auto* a = static_cast<BusyNotifyArg*>(p);
    ++a->calls;
    a->entered.Signal();
    for (int i = 0; i < 200000 && !a->changing.load(); ++i)
        std::this_thread::yield();
    for (int i = 0; i < 2000; ++i)
        std::this_thread::yield();
    if (!a->alive.load()) ++a->sawDead;
}

TEST_F(OccurrenceTest, ChangingTheNotifyProcedureWaitsForCallsUnderWay) {
    // Firing threads race with the change of the owner's notify procedure:
    // once the change returns, no call of the old one is still running with
    // its argument, which the owner may then free.
    Occurrence occ = AllocOccur();
    NotifyOwner<BusyNotifyArg> owner;
    ASSERT_TRUE(owner.Start(occ, BusyNotify));
    std::thread firing([&] { Occur(occ); });
    ASSERT_TRUE(owner.arg.entered.Wait());
    owner.arg.changing = true;
    EXPECT_EQ(OccurSetThreadNotifyProc(owner.index, nullptr, nullptr), kMgErrNone);
    owner.arg.alive = false;
    firing.join();
    EXPECT_EQ(owner.arg.calls, 1);
    EXPECT_EQ(owner.arg.sawDead, 0);
    owner.Finish();
    DeallocOccur(occ);
}

// Fires one occurrence armed by more handoff threads than a firing's first
// collection of notify calls holds (the firing thread's heap dry when asked,
// so that the collection cannot grow): each thread is still notified, once,
// after the lock is let go, so each can run its queue while the firing
// thread waits inside its notify procedure.
void FireAtManyHandoffs(bool dry) {
    constexpr int kThreads = 12;
    Occurrence occ = AllocOccur();
    std::vector<std::unique_ptr<Handoff>> hs;
    std::vector<ThThread> ts(kThreads, nullptr);
    for (int i = 0; i < kThreads; ++i) {
        hs.push_back(std::make_unique<Handoff>());
        hs[size_t(i)]->occ = occ;
        ASSERT_EQ(ThThreadCreate(&ts[size_t(i)], HandoffMain, hs[size_t(i)].get()), kMgErrNone);
        ASSERT_TRUE(hs[size_t(i)]->armed.Wait());
    }
    {
        // The collection's growth (16 calls) and more; small blocks stay.
        std::optional<qxtest::FailAllocs> heap;
        if (dry) heap.emplace(size_t(128));
        EXPECT_EQ(Occur(occ), kMgErrNone);
        if (dry) {
            EXPECT_GT(heap->Refused(), 0);
        }
    }
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(hs[size_t(i)]->ranInNotify, 1) << "thread " << i;
        EXPECT_EQ(hs[size_t(i)]->calls.count, 1) << "thread " << i;
        hs[size_t(i)]->quit.Signal();
    }
    for (ThThread t : ts)
        ThThreadDestroy(t);
    DeallocOccur(occ);
}

TEST_F(OccurrenceTest, EveryNotifiedThreadFindsTheLockFreeWhenAFiringReachesMany) {
    FireAtManyHandoffs(false);
}

// Without memory for a longer collection the calls beyond it are owed and
// still made after the lock is let go (before, they were made under it: a
// notify procedure that waits for its thread to run its queue waited in
// vain).
TEST_F(OccurrenceTest, NotifyCallsStayOutsideTheLockWhenTheirCollectionCannotGrow) {
    FireAtManyHandoffs(true);
}

// A notify procedure that takes its thread's procedure away while it runs
// (as a component may when its own notification ends its thread object).
struct SelfRemoving {
    std::atomic<int32> index{-1};
    std::atomic<int> calls{0};
    std::atomic<int> removeErr{-1};
};

void SelfRemovingNotify(void* p) {
    auto* s = static_cast<SelfRemoving*>(p);
    ++s->calls;
    s->removeErr = OccurSetThreadNotifyProc(s->index, nullptr, nullptr);
}

TEST_F(OccurrenceTest, ANotifyProcedureMayChangeItsOwnThreadsProcedure) {
    // The change waits for calls of the old procedure under way, but not
    // for the one it is made from: that wait could never end.
    Occurrence occ = AllocOccur();
    NotifyOwner<SelfRemoving> owner;
    ASSERT_TRUE(owner.Start(occ, SelfRemovingNotify));
    // Before, this firing never returned (the change spun on its own call).
    std::atomic<bool> fired{false};
    std::thread firing([&] {
        Occur(occ);
        fired = true;
    });
    EXPECT_TRUE(qxtest::WaitUntil([&] { return fired.load(); }, kWaitMs));
    if (!fired.load()) {
        // The firing thread spins for good: the process cannot end cleanly.
        firing.detach();
        FAIL() << "the firing did not return";
    }
    firing.join();
    EXPECT_EQ(owner.arg.calls, 1);
    EXPECT_EQ(owner.arg.removeErr, kMgErrNone);
    owner.Finish();
    DeallocOccur(occ);
}

TEST_F(OccurrenceTest, TimeOutsOfEqualLengthFireInTheOrderOfArming) {
    // Each handler is armed on its own thread; the notify procedures see the
    // firings in order, and each handler then runs on its own thread.
    Occurrence occ = AllocOccur();
    Log order;
    order.expect = 2;
    Worker w1, w2;
    w1.occ = w2.occ = occ;
    w1.timeoutMs = w2.timeoutMs = 30;
    w1.order = w2.order = &order;
    ThThread t1 = nullptr, t2 = nullptr;
    ASSERT_EQ(ThThreadCreate(&t1, WorkerMain, &w1), kMgErrNone);
    ASSERT_TRUE(w1.armed.Wait());
    ASSERT_EQ(ThThreadCreate(&t2, WorkerMain, &w2), kMgErrNone);
    ASSERT_TRUE(w2.armed.Wait());
    ASSERT_TRUE(w1.calls.done.Wait());
    ASSERT_TRUE(w2.calls.done.Wait());
    ThThreadDestroy(t1);
    ThThreadDestroy(t2);
    EXPECT_EQ(order.Get(), (std::vector<int>{w1.index, w2.index}));
    EXPECT_EQ(w1.calls.timedOut, 1);
    EXPECT_EQ(w2.calls.timedOut, 1);
    EXPECT_EQ(w1.calls.threadId.load(), w1.tid.load());
    EXPECT_EQ(w2.calls.threadId.load(), w2.tid.load());
    DeallocOccur(occ);
}

TEST_F(OccurrenceTest, AliasedThreadQueuesToItsTarget) {
    Occurrence occ = AllocOccur();
    struct Ctx {
        Occurrence occ;
        Calls calls;
        EventGuard armed;
    } ctx;
    ctx.occ = occ;
    ThThread t = nullptr;
    ASSERT_EQ(ThThreadCreate(
                  &t,
                  [](void* p) -> int32 {
                      auto* c = static_cast<Ctx*>(p);
                      int32 self = ThThreadGetIndex(nullptr);
                      OccurAliasThread(self, 0); // served by the main thread's queue
                      EXPECT_EQ(OccurCallerIndex(), 0);
                      c->calls.h = AllocOccurHdlr(c->occ, Record, &c->calls, nullptr);
                      OnOccurrence(c->calls.h, 1);
                      OccurAliasThread(self, self);
                      EXPECT_EQ(OccurCallerIndex(), self); // its own queue again
                      c->armed.Signal();
                      return 0;
                  },
                  &ctx),
              kMgErrNone);
    ASSERT_TRUE(ctx.armed.Wait());
    ThThreadDestroy(t);
    Occur(occ);
    EXPECT_TRUE(OccurThreadHasPending(0));
    OccurRunPending(0);
    EXPECT_EQ(ctx.calls.count, 1);
    EXPECT_EQ(ctx.calls.threadId.load(), pl::GetCurrentThreadId());
    DeallocOccurHdlr(ctx.calls.h);
    DeallocOccur(occ);
}

// A thread in a slot whose earlier thread was aliased elsewhere and never
// undid it: aliased to itself, the new thread serves its own queue, and its
// time-out is delivered to it (not to the earlier thread's target).
TEST_F(OccurrenceTest, SlotAliasedToItselfDropsTheAliasOfAnEarlierThread) {
    Worker w;
    w.occ = AllocOccur();
    w.timeoutMs = 1;
    ThThread t = nullptr;
    ASSERT_EQ(ThThreadCreate(
                  &t,
                  [](void* p) -> int32 {
                      const int32 self = ThThreadGetIndex(nullptr);
                      OccurAliasThread(self, 0); // left by the slot's earlier thread
                      OccurAliasThread(self, self);
                      return WorkerMain(p);
                  },
                  &w),
              kMgErrNone);
    const bool armed = w.armed.Wait();
    const bool done = armed && w.calls.done.Wait();
    ThThreadDestroy(t);
    EXPECT_NE(w.index.load(), 0);
    ASSERT_TRUE(done);
    EXPECT_EQ(w.notified.load(), 1);
    EXPECT_EQ(w.calls.timedOut, 1);
    EXPECT_EQ(w.calls.threadId.load(), w.tid.load());
    EXPECT_FALSE(OccurThreadHasPending(0));
    DeallocOccur(w.occ);
}

// A thread that leaves its slot with an alias to the main thread's queue or
// a notify procedure of its own still set, and never undoes either.
struct EarlierThread {
    bool pseudo = false;         // adopted, not created
    bool aliasElsewhere = false; // aliased to the main thread's queue
    bool notify = false;         // its notify procedure left set
    bool late = false;           // still on its way when the destroy begins
    std::atomic<int32> index{-1};
    std::atomic<int> staleCalls{0};
};

void CountStaleNotify(void* p) {
    ++static_cast<EarlierThread*>(p)->staleCalls;
}

int32 LeaveSlotState(void* p) {
    auto* e = static_cast<EarlierThread*>(p);
    if (e->late) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int32 self = ThThreadGetIndex(nullptr);
    e->index = self;
    if (e->notify) OccurSetThreadNotifyProc(self, CountStaleNotify, e);
    if (e->aliasElsewhere) OccurAliasThread(self, 0);
    return 0;
}

// The next thread of the slot, which registers neither alias nor notify
// procedure: arms a time-out and looks at its own queue until it is there.
struct UnregisteredThread {
    Occurrence occ = 0;
    Calls calls;
    std::atomic<int32> index{-1};
    std::atomic<int32> callerIndex{-1};
    std::atomic<pl::DWORD> tid{0};
    std::atomic<bool> queued{false};
};

int32 WaitOnOwnQueue(void* p) {
    auto* u = static_cast<UnregisteredThread*>(p);
    u->tid = pl::GetCurrentThreadId();
    const int32 self = ThThreadGetIndex(nullptr);
    u->index = self;
    u->callerIndex = OccurCallerIndex();
    u->calls.h = AllocOccurHdlr(u->occ, Record, &u->calls, nullptr);
    OnOccurrenceWithTimeout(u->calls.h, 1, 1);
    u->queued = qxtest::WaitUntil([self] { return OccurThreadHasPending(self) != 0; }, kWaitMs);
    OccurRunPendingHere();
    DeallocOccurHdlr(u->calls.h); // takes it out of whichever queue it is in
    return 0;
}

TEST_F(OccurrenceTest, AFreedSlotServesItsNextThreadsOwnQueueWithoutTheEarlierAliasOrNotify) {
    const struct {
        const char* name;
        bool pseudo, aliasElsewhere, notify, late;
    } cases[] = {
        {"created thread aliased to the main thread", false, true, false, false},
        {"created thread with its notify procedure", false, false, true, false},
        {"adopted thread aliased to the main thread", true, true, false, false},
        // The destroy waits for the thread's end before it frees the slot.
        {"created thread aliasing itself after the destroy began", false, true, false, true},
        {"created thread setting its notify after the destroy began", false, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EarlierThread earlier;
        earlier.pseudo = c.pseudo;
        earlier.aliasElsewhere = c.aliasElsewhere;
        earlier.notify = c.notify;
        earlier.late = c.late;
        if (c.pseudo) {
            std::thread([&earlier] {
                ThThread self = nullptr;
                ASSERT_EQ(ThPseudoThreadCreate(&self), kMgErrNone);
                LeaveSlotState(&earlier);
                ThThreadDestroy(self);
            }).join();
        } else {
            ThThread t = nullptr;
            ASSERT_EQ(ThThreadCreate(&t, LeaveSlotState, &earlier), kMgErrNone);
            ThThreadDestroy(t); // waits for its end, frees the slot
        }
        ASSERT_GT(earlier.index.load(), 0);
        UnregisteredThread next;
        next.occ = AllocOccur();
        ThThread t = nullptr;
        ASSERT_EQ(ThThreadCreate(&t, WaitOnOwnQueue, &next), kMgErrNone);
        ThThreadDestroy(t);
        ASSERT_EQ(next.index.load(), earlier.index.load()); // the lowest free slot again
        EXPECT_EQ(next.callerIndex.load(), next.index.load());
        EXPECT_TRUE(next.queued.load());
        EXPECT_EQ(next.calls.count, 1);
        EXPECT_EQ(next.calls.timedOut, 1);
        EXPECT_EQ(next.calls.threadId.load(), next.tid.load());
        EXPECT_EQ(earlier.staleCalls.load(), 0);
        EXPECT_FALSE(OccurThreadHasPending(0));
        DeallocOccur(next.occ);
    }
}

TEST_F(OccurrenceTest, ThreadWithoutRecordGetsTheFiringThreadQueue) {
    // A thread the thread manager does not know has index 2048: its handler
    // must not index the 2048-entry tables; it runs in the firing thread.
    Occurrence occ = AllocOccur();
    Calls calls;
    int32 index = -1;
    std::thread([&] {
        index = OccurCallerIndex();
        calls.h = AllocOccurHdlr(occ, Record, &calls, nullptr);
        OnOccurrence(calls.h, 1);
        OccurRunPendingHere(); // bound-checked: nothing to run, no crash
    }).join();
    EXPECT_EQ(index, kOccurFiringThread);
    Occur(occ);
    EXPECT_EQ(calls.count, 1);
    EXPECT_EQ(calls.threadId.load(), pl::GetCurrentThreadId());
    EXPECT_EQ(OccurSetThreadNotifyProc(kOccurFiringThread, WorkerNotify, nullptr), kMgErrArg);
    EXPECT_EQ(OccurAliasThread(kOccurFiringThread, 0), kMgErrArg);
    EXPECT_EQ(OccurAliasThread(0, kOccurFiringThread), kMgErrArg);
    EXPECT_EQ(OccurAliasThread(-1, 0), kMgErrArg);
    EXPECT_FALSE(OccurThreadHasPending(kOccurFiringThread + 1));
    OccurRunPending(-1);
    OccurRunPending(kOccurFiringThread + 1);
    DeallocOccurHdlr(calls.h);
    DeallocOccur(occ);
}

// ---- The timer thread ------------------------------------------------------------

// Timed occurrences set a minute ahead on the tick cannot fire while a test
// sets them up, however slow the machine. Then the test steps the tick past
// them and wakes the timer with an occurrence of its own (no handlers) due
// just before them: at its next pass all are due and fire in list order.
struct TickStepper {
    int64_t saved = pl::GetTickOffset();
    uInt32 base = MilliSecs() + 60000;
    Occurrence kick = AllocOccur();
    ~TickStepper() {
        DeallocOccur(kick);
        pl::SetTickOffset(saved);
    }
    void StepPastAndWake() {
        pl::SetTickOffset(saved + 61000);
        OccurAtTime(kick, base - 1);
    }
};

TEST_F(OccurrenceTest, TimedOccurrencesFireInTimeOrder) {
    Log log;
    log.expect = 3;
    const int delays[] = {30, 10, 20};
    std::vector<std::unique_ptr<Tagged>> tags;
    std::vector<Occurrence> occs;
    std::vector<OccurHdlr> hdlrs;
    TickStepper tick;
    for (int d : delays) {
        Occurrence occ = AllocOccur();
        tags.push_back(std::make_unique<Tagged>(Tagged{&log, d}));
        OccurHdlr h = AllocOccurHdlrImmediate(occ, AddTag, tags.back().get(), nullptr);
        OnOccurrence(h, 1);
        EXPECT_EQ(OccurAtTime(occ, tick.base + uInt32(d)), kMgErrNone);
        occs.push_back(occ);
        hdlrs.push_back(h);
    }
    tick.StepPastAndWake();
    ASSERT_TRUE(log.done.Wait());
    EXPECT_EQ(log.Get(), (std::vector<int>{10, 20, 30}));
    for (OccurHdlr h : hdlrs)
        DeallocOccurHdlr(h);
    for (Occurrence o : occs)
        DeallocOccur(o);
}

TEST_F(OccurrenceTest, EqualTimesFireNewestFirst) {
    Log log;
    log.expect = 2;
    Occurrence a = AllocOccur(), b = AllocOccur();
    Tagged ta{&log, 1}, tb{&log, 2};
    OccurHdlr ha = AllocOccurHdlrImmediate(a, AddTag, &ta, nullptr);
    OccurHdlr hb = AllocOccurHdlrImmediate(b, AddTag, &tb, nullptr);
    OnOccurrence(ha, 1);
    OnOccurrence(hb, 1);
    TickStepper tick;
    OccurAtTime(a, tick.base);
    OccurAtTime(b, tick.base);
    tick.StepPastAndWake();
    ASSERT_TRUE(log.done.Wait());
    EXPECT_EQ(log.Get(), (std::vector<int>{2, 1}));
    DeallocOccurHdlr(ha);
    DeallocOccurHdlr(hb);
    DeallocOccur(a);
    DeallocOccur(b);
}

TEST_F(OccurrenceTest, CancelledTimeNeverFires) {
    Log log;
    log.expect = 1;
    Occurrence a = AllocOccur(), b = AllocOccur();
    Tagged ta{&log, 1}, tb{&log, 2};
    OccurHdlr ha = AllocOccurHdlrImmediate(a, AddTag, &ta, nullptr);
    OccurHdlr hb = AllocOccurHdlrImmediate(b, AddTag, &tb, nullptr);
    OnOccurrence(ha, 1);
    OnOccurrence(hb, 1);
    TickStepper tick;
    OccurAtTime(a, tick.base + 5);
    OccurCancelTimed(a);
    OccurAtTime(b, tick.base + 20); // due after a would have been
    tick.StepPastAndWake();
    ASSERT_TRUE(log.done.Wait());
    EXPECT_EQ(log.Get(), (std::vector<int>{2}));
    DeallocOccurHdlr(ha);
    DeallocOccurHdlr(hb);
    DeallocOccur(a);
    DeallocOccur(b);
}

TEST_F(OccurrenceTest, TimeOutZeroFiresAsTimedOutAtTheNextTimerPass) {
    Occurrence occ = AllocOccur();
    Calls calls;
    calls.h = AllocOccurHdlrImmediate(occ, Record, &calls, nullptr);
    EXPECT_EQ(OnOccurrenceWithTimeout(calls.h, 1, 0), kMgErrNone);
    ASSERT_TRUE(calls.done.Wait());
    EXPECT_EQ(calls.count, 1);
    EXPECT_EQ(calls.timedOut, 1);
    EXPECT_NE(calls.threadId.load(), pl::GetCurrentThreadId()); // the timer thread
    // Fired before its time-out (a minute: no machine is that slow): not
    // timed out, and the time-out is dropped.
    OnOccurrenceWithTimeout(calls.h, 1, 60000);
    Occur(occ);
    EXPECT_EQ(calls.count, 2);
    EXPECT_EQ(calls.timedOut, 1);
    EXPECT_FALSE(HandlerTimedOut(calls.h));
    // OccurHdlrFireNow queues at once, as timed out.
    OnOccurrence(calls.h, 1);
    EXPECT_EQ(OccurHdlrFireNow(calls.h), kMgErrNone);
    EXPECT_EQ(calls.count, 3);
    EXPECT_EQ(calls.timedOut, 2);
    DeallocOccurHdlr(calls.h);
    DeallocOccur(occ);
}

// A handler on a timed occurrence that times another one: it runs in the
// timer thread with no occurrence lock held, so this must not deadlock.
struct Chain {
    Occurrence next = 0;
    OccurHdlr rearm = 0;
    Calls calls;
};

void TimeTheNext(void* p) {
    auto* c = static_cast<Chain*>(p);
    OccurAtTime(c->next, MilliSecs() + 5);
    OnOccurrenceWithTimeout(c->rearm, 1, 1000); // takes the timer lock as well
}

TEST_F(OccurrenceTest, HandlerMayCallOccurAtTime) {
    Occurrence first = AllocOccur();
    Chain chain;
    chain.next = AllocOccur();
    chain.calls.h = AllocOccurHdlrImmediate(chain.next, Record, &chain.calls, nullptr);
    OnOccurrence(chain.calls.h, 1);
    OccurHdlr h = AllocOccurHdlrImmediate(first, TimeTheNext, &chain, nullptr);
    Calls spare;
    chain.rearm = spare.h = AllocOccurHdlrImmediate(first, Record, &spare, nullptr);
    OnOccurrence(h, 1);
    EXPECT_EQ(OccurAtTime(first, MilliSecs() + 5), kMgErrNone);
    ASSERT_TRUE(chain.calls.done.Wait());
    EXPECT_EQ(chain.calls.count, 1);
    EXPECT_EQ(chain.calls.timedOut, 0);
    DeallocOccurHdlr(h);
    DeallocOccurHdlr(spare.h);
    DeallocOccurHdlr(chain.calls.h);
    DeallocOccur(first);
    DeallocOccur(chain.next);
}

// A loop that looks at its thread's pending words before calling
// OccurRunPending: what they show matches OccurThreadHasPending (a queued
// handler, an interrupt-table firing, nothing), an index outside the table
// gives empty words that always call, and firings from another thread while
// the loop only calls on the words' say-so are all run, none missed.
TEST_F(OccurrenceTest, PendingWordsShowWhatOccurRunPendingWouldRun) {
    const int32 me = OccurCallerIndex();
    const OccurPendingWords words = OccurPendingWordsOf(me);
    ASSERT_NE(words.queue, nullptr);
    EXPECT_FALSE(OccurMayRun(words));
    EXPECT_EQ(OccurPendingWordsOf(-1).queue, nullptr);
    EXPECT_TRUE(OccurMayRun(OccurPendingWordsOf(kOccurFiringThread + 1)));

    Occurrence occ = AllocOccur();
    Calls queued;
    queued.h = AllocOccurHdlr(occ, Record, &queued, nullptr);
    OnOccurrence(queued.h, 1);
    Occur(occ);
    EXPECT_TRUE(OccurMayRun(words));
    EXPECT_TRUE(OccurThreadHasPending(me));
    OccurRunPending(me);
    EXPECT_EQ(queued.count, 1);
    EXPECT_FALSE(OccurMayRun(words));

    Occurrence irqOcc = AllocOccur();
    Calls irq;
    irq.h = AllocOccurHdlrImmediate(irqOcc, Record, &irq, nullptr);
    OnOccurrence(irq.h, 1);
    ASSERT_EQ(InterruptSafeOccur(irqOcc), kMgErrNone);
    EXPECT_TRUE(OccurMayRun(words));
    OccurRunPending(me);
    EXPECT_EQ(irq.count, 1);
    EXPECT_FALSE(OccurMayRun(words));

    // Another thread fires as soon as the handler is armed again; this one
    // runs its queue only when the words say so. Each round is bounded, not
    // the rounds together: a firing the words hide stalls its round, while
    // a loaded machine only slows them all.
    constexpr int kRounds = 2000;
    std::atomic<int> armed{0};
    std::atomic<bool> stop{false};
    std::thread firer([&] {
        int fired = 0;
        uInt32 last = MilliSecs();
        while (fired < kRounds && !stop.load() && MilliSecs() - last < uInt32(kWaitMs)) {
            if (armed.load() > fired) {
                Occur(occ);
                ++fired;
                last = MilliSecs();
            } else {
                std::this_thread::yield();
            }
        }
    });
    int done = 0; // firings of the other thread run here
    OnOccurrence(queued.h, 1);
    armed.store(1);
    uInt32 last = MilliSecs();
    while (done < kRounds && MilliSecs() - last < uInt32(kWaitMs)) {
        if (OccurMayRun(words)) OccurRunPending(me);
        if (queued.count.load() == 2 + done && ++done < kRounds) {
            OnOccurrence(queued.h, 1);
            armed.store(done + 1);
            last = MilliSecs();
        }
    }
    EXPECT_EQ(done, kRounds) << "round " << done << " stalled " << MilliSecs() - last << " ms";
    stop.store(true);
    firer.join();
    EXPECT_EQ(queued.count.load(), kRounds + 1);
    EXPECT_FALSE(OccurMayRun(words));
    DeallocOccurHdlr(irq.h);
    DeallocOccur(irqOcc);
    DeallocOccurHdlr(queued.h);
    DeallocOccur(occ);
}

// ---- Freed slots -------------------------------------------------------------------

// The first thread of a slot: arms a handler (with a time-out when one is
// given) and leaves, when told, without ever running its queue.
struct LeavingThread {
    Occurrence occ = 0;
    int32 timeoutMs = -1;
    Calls calls;
    EventGuard armed;
    EventGuard leave;
    std::atomic<int32> index{-1};
    std::atomic<pl::DWORD> tid{0};
};

int32 ArmAndLeave(void* p) {
    auto* l = static_cast<LeavingThread*>(p);
    l->tid = pl::GetCurrentThreadId();
    l->index = ThThreadGetIndex(nullptr);
    l->calls.h = AllocOccurHdlr(l->occ, Record, &l->calls, nullptr);
    OnOccurrenceWithTimeout(l->calls.h, 1, l->timeoutMs);
    l->armed.Signal();
    l->leave.Wait();
    return 0;
}

// The slot's next thread: registers nothing, waits until told, then looks at
// its own queue and runs it.
struct NextThread {
    EventGuard ready;
    EventGuard check;
    std::atomic<int32> index{-1};
    std::atomic<int32> callerIndex{-1};
    std::atomic<int> hadPending{-1};
    std::atomic<pl::DWORD> tid{0};
};

int32 WaitThenRunOwnQueue(void* p) {
    auto* n = static_cast<NextThread*>(p);
    n->tid = pl::GetCurrentThreadId();
    n->index = ThThreadGetIndex(nullptr);
    n->ready.Signal();
    n->check.Wait();
    n->callerIndex = OccurCallerIndex();
    n->hadPending = OccurThreadHasPending(n->index) ? 1 : 0;
    OccurRunPendingHere();
    return 0;
}

// A handler of a thread that has left its slot, fired before the thread
// ended (still queued to the slot as it is freed) or after the slot's next
// thread took it, by its occurrence or by its time-out: it runs once, as a
// handler of a thread without a slot does (queued ones on the timer thread,
// the others in the thread that fires them), never in the next thread.
TEST_F(OccurrenceTest, HandlersOfAThreadThatLeftItsSlotNeverRunInTheSlotsNextThread) {
    enum class Fire { BeforeTheEnd, AfterTheNextThreadCame, TimeOutAfterTheNextThreadCame };
    const struct {
        const char* name;
        Fire fire;
    } cases[] = {
        {"fired before the thread ended", Fire::BeforeTheEnd},
        {"fired after the next thread took the slot", Fire::AfterTheNextThreadCame},
        {"timed out after the next thread took the slot", Fire::TimeOutAfterTheNextThreadCame},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool timeOut = c.fire == Fire::TimeOutAfterTheNextThreadCame;
        // Made before the arming, so that the time-out comes after the
        // stepper's own wake-up, which moves the timer's.
        std::optional<TickStepper> tick;
        if (timeOut) tick.emplace();
        LeavingThread first;
        first.occ = AllocOccur();
        first.timeoutMs = timeOut ? 60000 : -1;
        ThThread t1 = nullptr;
        ASSERT_EQ(ThThreadCreate(&t1, ArmAndLeave, &first), kMgErrNone);
        EXPECT_TRUE(first.armed.Wait());
        if (c.fire == Fire::BeforeTheEnd) {
            EXPECT_EQ(Occur(first.occ), kMgErrNone);
        }
        first.leave.Signal();
        ThThreadDestroy(t1); // waits for its end, frees the slot
        const bool ranBeforeTheNextThread = c.fire == Fire::BeforeTheEnd && first.calls.done.Wait();
        NextThread next;
        ThThread t2 = nullptr;
        ASSERT_EQ(ThThreadCreate(&t2, WaitThenRunOwnQueue, &next), kMgErrNone);
        EXPECT_TRUE(next.ready.Wait());
        EXPECT_EQ(next.index.load(), first.index.load()); // the lowest free slot again
        bool ran = ranBeforeTheNextThread;
        if (c.fire == Fire::AfterTheNextThreadCame) {
            EXPECT_EQ(Occur(first.occ), kMgErrNone);
            ran = first.calls.count == 1;
        } else if (timeOut) {
            tick->StepPastAndWake(); // a minute on: the time-out is due
            ran = first.calls.done.Wait();
        }
        next.check.Signal();
        ThThreadDestroy(t2);
        EXPECT_TRUE(ran);
        EXPECT_EQ(first.calls.count, 1);
        EXPECT_EQ(first.calls.timedOut, timeOut ? 1 : 0);
        EXPECT_NE(first.calls.threadId.load(), next.tid.load());
        EXPECT_NE(first.calls.threadId.load(), first.tid.load());
        if (c.fire == Fire::AfterTheNextThreadCame) {
            EXPECT_EQ(first.calls.threadId.load(), pl::GetCurrentThreadId());
        }
        EXPECT_EQ(next.callerIndex.load(), next.index.load());
        EXPECT_EQ(next.hadPending.load(), 0);
        DeallocOccurHdlr(first.calls.h);
        DeallocOccur(first.occ);
    }
}

// The main thread, aliased to a thread's slot, serves its own queue again
// once that thread has left the slot: its handler armed while aliased runs
// in the firing thread, the next one it arms is queued to it, and nothing
// reaches the slot's next thread.
TEST_F(OccurrenceTest, ASlotAliasedToAFreedSlotServesItsOwnQueue) {
    struct Unalias {
        ~Unalias() { OccurAliasThread(0, 0); }
    } unalias;
    LeavingThread first;
    first.occ = AllocOccur();
    ThThread t1 = nullptr;
    ASSERT_EQ(ThThreadCreate(&t1, ArmAndLeave, &first), kMgErrNone);
    EXPECT_TRUE(first.armed.Wait());
    ASSERT_EQ(OccurAliasThread(0, first.index), kMgErrNone);
    EXPECT_EQ(OccurCallerIndex(), first.index.load());
    Occurrence occ = AllocOccur();
    Calls mine;
    mine.h = AllocOccurHdlr(occ, Record, &mine, nullptr);
    OnOccurrence(mine.h, 1); // for the queue of the first thread's slot
    first.leave.Signal();
    ThThreadDestroy(t1);
    EXPECT_EQ(OccurCallerIndex(), 0);
    NextThread next;
    ThThread t2 = nullptr;
    ASSERT_EQ(ThThreadCreate(&t2, WaitThenRunOwnQueue, &next), kMgErrNone);
    EXPECT_TRUE(next.ready.Wait());
    EXPECT_EQ(next.index.load(), first.index.load());
    EXPECT_EQ(Occur(occ), kMgErrNone);
    EXPECT_EQ(mine.count, 1);
    EXPECT_EQ(mine.threadId.load(), pl::GetCurrentThreadId());
    OnOccurrence(mine.h, 1);
    EXPECT_EQ(Occur(occ), kMgErrNone);
    EXPECT_TRUE(OccurThreadHasPending(0));
    OccurRunPending(0);
    EXPECT_EQ(mine.count, 2);
    next.check.Signal();
    ThThreadDestroy(t2);
    EXPECT_EQ(next.callerIndex.load(), next.index.load());
    EXPECT_EQ(next.hadPending.load(), 0);
    DeallocOccurHdlr(mine.h);
    DeallocOccurHdlr(first.calls.h);
    DeallocOccur(occ);
    DeallocOccur(first.occ);
}

// A thread the destroy gave up waiting for, which runs on with its record
// but without its slot, and later uses the slot index it had.
struct LeftRunning {
    Occurrence occ = 0;
    Calls calls;
    EventGuard armed;
    EventGuard go;
    EventGuard done;
    std::atomic<int32> index{-1};
    std::atomic<int32> callerIndex{-1};
    std::atomic<MgErr> notifyErr{-1};
    std::atomic<MgErr> aliasErr{-1};
};

int32 ArmThenUseTheOldSlot(void* p) {
    auto* l = static_cast<LeftRunning*>(p);
    l->index = ThThreadGetIndex(nullptr);
    l->calls.h = AllocOccurHdlr(l->occ, Record, &l->calls, nullptr);
    OnOccurrence(l->calls.h, 1);
    l->armed.Signal();
    l->go.Wait();
    OccurRunPending(l->index);
    l->notifyErr = OccurSetThreadNotifyProc(l->index, nullptr, nullptr);
    l->aliasErr = OccurAliasThread(l->index, 0);
    l->callerIndex = OccurCallerIndex();
    l->done.Signal();
    return 0;
}

// The slot's next thread, with a notify procedure and two armed handlers.
struct NotifiedNext {
    Occurrence occ[2] = {};
    Calls calls[2];
    EventGuard ready;
    EventGuard check;
    std::atomic<int32> index{-1};
    std::atomic<int32> callerIndex{-1};
    std::atomic<pl::DWORD> tid{0};
    std::atomic<int> notified{0};
};

void CountNextNotify(void* p) {
    ++static_cast<NotifiedNext*>(p)->notified;
}

int32 ArmTwiceThenRunOwnQueue(void* p) {
    auto* n = static_cast<NotifiedNext*>(p);
    n->tid = pl::GetCurrentThreadId();
    n->index = ThThreadGetIndex(nullptr);
    OccurSetThreadNotifyProc(n->index, CountNextNotify, n);
    for (int i = 0; i < 2; ++i) {
        n->calls[i].h = AllocOccurHdlr(n->occ[i], Record, &n->calls[i], nullptr);
        OnOccurrence(n->calls[i].h, 1);
    }
    n->ready.Signal();
    n->check.Wait();
    n->callerIndex = OccurCallerIndex();
    OccurRunPendingHere();
    OccurSetThreadNotifyProc(n->index, nullptr, nullptr);
    for (const Calls& c : n->calls)
        DeallocOccurHdlr(c.h);
    return 0;
}

// What the thread left running does with the index it had reaches nothing
// of the slot's next thread: it runs none of its queue, changes neither its
// notify procedure nor its alias (both answer 1), and the handler it armed
// while it held the slot runs in the thread that fires it.
TEST_F(OccurrenceTest, AThreadLeftRunningWithoutItsSlotReachesNothingOfTheSlotsNextThread) {
    LeftRunning left;
    left.occ = AllocOccur();
    ThThread t1 = nullptr;
    ASSERT_EQ(ThThreadCreate(&t1, ArmThenUseTheOldSlot, &left), kMgErrNone);
    EXPECT_TRUE(left.armed.Wait());
    pl::HANDLE handle = nullptr;
    ASSERT_TRUE(pl::DuplicateHandle(pl::GetCurrentProcess(), t1->handle, pl::GetCurrentProcess(), &handle, 0, 0,
                                    pl::DUPLICATE_SAME_ACCESS));
    {
        qxtest::ReportCapture capture; // the destroy's reports of giving up
        ThSetTerminateTimeout(20);
        ThThreadDestroy(t1);
        ThSetTerminateTimeout(10000);
    }
    NotifiedNext next;
    for (Occurrence& o : next.occ)
        o = AllocOccur();
    ThThread t2 = nullptr;
    ASSERT_EQ(ThThreadCreate(&t2, ArmTwiceThenRunOwnQueue, &next), kMgErrNone);
    EXPECT_TRUE(next.ready.Wait());
    EXPECT_EQ(next.index.load(), left.index.load());
    EXPECT_EQ(Occur(next.occ[0]), kMgErrNone); // queued to the next thread
    left.go.Signal();
    EXPECT_TRUE(left.done.Wait());
    EXPECT_EQ(pl::WaitForSingleObject(handle, 30000), pl::WAIT_OBJECT_0);
    pl::CloseHandle(handle);
    EXPECT_EQ(Occur(left.occ), kMgErrNone);
    EXPECT_EQ(left.calls.count, 1);
    EXPECT_EQ(left.calls.threadId.load(), pl::GetCurrentThreadId());
    EXPECT_EQ(Occur(next.occ[1]), kMgErrNone);
    next.check.Signal();
    ThThreadDestroy(t2);
    EXPECT_EQ(left.notifyErr.load(), kMgErrArg);
    EXPECT_EQ(left.aliasErr.load(), kMgErrArg);
    EXPECT_EQ(left.callerIndex.load(), kOccurFiringThread);
    EXPECT_EQ(next.callerIndex.load(), next.index.load());
    EXPECT_EQ(next.notified.load(), 2);
    for (const Calls& c : next.calls) {
        EXPECT_EQ(c.count, 1);
        EXPECT_EQ(c.threadId.load(), next.tid.load());
    }
    DeallocOccurHdlr(left.calls.h);
    DeallocOccur(left.occ);
    for (Occurrence o : next.occ)
        DeallocOccur(o);
}

// ---- Interrupt table ---------------------------------------------------------------

TEST_F(OccurrenceTest, InterruptTableHolds1023DistinctFiringsUntilDrained) {
    constexpr int kDistinct = kOccurIrqEntries + 1;
    std::vector<Occurrence> occs(kDistinct);
    std::vector<Calls> calls(kDistinct);
    for (int i = 0; i < kDistinct; ++i) {
        occs[i] = AllocOccur();
        calls[i].h = AllocOccurHdlrImmediate(occs[i], Record, &calls[i], nullptr);
        OnOccurrence(calls[i].h, 1);
    }
    int32 countdown = 77;
    OccurSetCountdownCounter(&countdown);
    for (int i = 0; i < kOccurIrqEntries; ++i) {
        ASSERT_EQ(InterruptSafeOccur(occs[i]), kMgErrNone);
        if (i < kOccurIrqUrgentEntry) {
            EXPECT_EQ(countdown, 77) << i;
        }
    }
    EXPECT_EQ(countdown, 0);                            // the late entries ask the countdown thread to run
    EXPECT_EQ(InterruptSafeOccur(occs[0]), kMgErrNone); // still pending: merged
    EXPECT_EQ(InterruptSafeOccur(occs[kOccurIrqEntries]), kMgErrOccurTableFull);
    EXPECT_EQ(OccurIrqPendingCount(), kOccurIrqEntries);
    EXPECT_EQ(calls[0].count, 0);
    OccurRunPendingHere();
    EXPECT_EQ(OccurIrqPendingCount(), 0);
    for (int i = 0; i < kOccurIrqEntries; ++i)
        EXPECT_EQ(calls[i].count, 1) << i;
    EXPECT_EQ(calls[kOccurIrqEntries].count, 0);
    OccurSetCountdownCounter(nullptr);
    for (int i = 0; i < kDistinct; ++i) {
        DeallocOccurHdlr(calls[i].h);
        DeallocOccur(occs[i]);
    }
}

TEST_F(OccurrenceTest, InterruptSafeOccurToleratesNoCountdownCounter) {
    OccurSetCountdownCounter(nullptr);
    std::vector<Occurrence> occs(kOccurIrqEntries);
    for (auto& o : occs)
        o = AllocOccur();
    for (auto o : occs)
        EXPECT_EQ(InterruptSafeOccur(o), kMgErrNone);
    OccurRunPendingHere();
    EXPECT_EQ(OccurIrqPendingCount(), 0);
    for (auto o : occs)
        DeallocOccur(o);
}

// Eight threads fire through the interrupt table while the main thread
// drains it: every firing of every thread must arrive.
struct Firer {
    Occurrence occ = 0;
    OccurHdlr h = 0;
    std::atomic<int> handled{0};
    EventGuard done;
};

void CountAndRearm(void* p) {
    auto* f = static_cast<Firer*>(p);
    ++f->handled;
    OnOccurrence(f->h, 0); // procedures run unlocked: re-arming here is allowed
    f->done.Signal();
}

TEST_F(OccurrenceTest, InterruptSafeOccurFromEightThreadsLosesNoFiring) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 300;
    std::vector<std::unique_ptr<Firer>> firers;
    for (int i = 0; i < kThreads; ++i) {
        firers.push_back(std::make_unique<Firer>());
        Firer& f = *firers.back();
        f.occ = AllocOccur();
        f.h = AllocOccurHdlrImmediate(f.occ, CountAndRearm, &f, nullptr);
        OnOccurrence(f.h, 1);
    }
    // Also distinct one-shot occurrences fired once each, to fill the table
    // from all threads at once.
    constexpr int kOneShots = 100;
    std::vector<Occurrence> shots(kThreads * kOneShots);
    std::vector<Calls> shotCalls(shots.size());
    for (size_t i = 0; i < shots.size(); ++i) {
        shots[i] = AllocOccur();
        shotCalls[i].h = AllocOccurHdlrImmediate(shots[i], Record, &shotCalls[i], nullptr);
        OnOccurrence(shotCalls[i].h, 1);
    }
    std::atomic<int> finished{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            Firer& f = *firers[t];
            for (int r = 0; r < kRounds; ++r) {
                if (InterruptSafeOccur(f.occ) != kMgErrNone || !f.done.Wait()) {
                    ++failures;
                    break;
                }
                if (r < kOneShots && InterruptSafeOccur(shots[t * kOneShots + r]) != kMgErrNone) ++failures;
            }
            ++finished;
        });
    }
    const bool allDone = qxtest::WaitUntil(
        [&] {
            OccurRunPendingHere();
            return finished == kThreads;
        },
        20000);
    for (auto& th : threads)
        th.join();
    OccurRunPendingHere();
    ASSERT_TRUE(allDone);
    EXPECT_EQ(failures, 0);
    for (auto& f : firers)
        EXPECT_EQ(f->handled, kRounds);
    for (size_t i = 0; i < shots.size(); ++i)
        EXPECT_EQ(shotCalls[i].count, 1) << i;
    for (auto& f : firers) {
        DeallocOccurHdlr(f->h);
        DeallocOccur(f->occ);
    }
    for (size_t i = 0; i < shots.size(); ++i) {
        DeallocOccurHdlr(shotCalls[i].h);
        DeallocOccur(shots[i]);
    }
}

// ---- Start and end -------------------------------------------------------------------

TEST_F(OccurrenceTest, TimerThreadPriorityFollowsTheSettings) {
    struct Case {
        int32 veryHigh; // -1: key missing
        int32 timeCritical;
        int32 expectedClass;
    };
    static const Case kCases[] = {
        {-1, -1, kThPriVeryHigh}, {1, 0, kThPriHigh}, {0, 1, kThPriVeryHigh}, {0, 0, kThPriTimeCritical}};
    static const Case* current = nullptr;
    static constexpr OccurSettingSeams kCaseSettings = {[](const char* key, int32* v) {
        int32 value = std::string(key) == "HardWaitVeryHigh" ? current->veryHigh : current->timeCritical;
        if (value < 0) return false;
        *v = value;
        return true;
    }};
    qxtest::SeamScope<OccurSettingSeams> settings(gOccurSettingSeams, &kCaseSettings);
    for (const Case& c : kCases) {
        current = &c;
        EndOccurrences();
        ASSERT_EQ(InitOccurrences(), kMgErrNone);
        EXPECT_EQ(OccurTimerPriorityClass(), c.expectedClass);
    }
}

TEST_F(OccurrenceTest, EndReportsAndDisposesLeftovers) {
    qxtest::ReportCapture reports;
    Occurrence occ = AllocOccur();
    AllocOccur();
    AllocOccurHdlr(occ, Record, nullptr, nullptr);
    EndOccurrences();
    EXPECT_EQ(reports.Count("EndOccurrences: 2 leftover occurrences", kDbgPrintf), 1);
    EXPECT_EQ(reports.Count("EndOccurrences: 1 leftover occurrence handlers", kDbgPrintf), 1);
    EXPECT_FALSE(OccurrencesStarted());
    EXPECT_EQ(AllocOccur(), 0u);
    EXPECT_EQ(InterruptSafeOccur(occ), kMgErrArg);
    EndOccurrences(); // a second end does nothing
    ASSERT_EQ(InitOccurrences(), kMgErrNone);
    EXPECT_FALSE(IsOccurrence(occ));
}

// A handler that blocks the timer thread: EndOccurrences waits for the
// thread only up to its bound, then goes on.
struct Blocker {
    EventGuard entered;
    EventGuard release;
};

void Block(void* p) {
    auto* b = static_cast<Blocker*>(p);
    b->entered.Signal();
    b->release.Wait(20000);
}

TEST_F(OccurrenceTest, EndWaitsForTheTimerThreadOnlyUpToItsBound) {
    qxtest::ReportCapture reports;
    Blocker blocker;
    Occurrence occ = AllocOccur();
    OccurHdlr h = AllocOccurHdlrImmediate(occ, Block, &blocker, nullptr);
    OnOccurrence(h, 1);
    OccurAtTime(occ, MilliSecs() + 1);
    ASSERT_TRUE(blocker.entered.Wait());
    OccurSetTimerStopBound(50);
    DeallocOccurHdlr(h);
    EndOccurrences(); // returns although the thread is still in Block
    EXPECT_EQ(reports.Count("EndOccurrences: the timer thread did not stop within 50 ms", kDbgWarn), 1);
    EXPECT_FALSE(OccurrencesStarted());
    EXPECT_EQ(OccurTimerThreadsRunning(), 1);
    blocker.release.Signal();
    EXPECT_TRUE(qxtest::WaitUntil([] { return OccurTimerThreadsRunning() == 0; }, kWaitMs));
    OccurSetTimerStopBound(2000);
    ASSERT_EQ(InitOccurrences(), kMgErrNone);
}

} // namespace
