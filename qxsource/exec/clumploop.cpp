// The clump loop and scheduling.
//
// Owns ExecLoop (every execution thread's loop and the main thread's
// non-blocking run of the user-interface system), the synchronous run of a
// proxy caller's data space (SynchGo), conditional scheduling of clumps whose
// inputs arrive one by one (CondSchedClmp), and the entry records and locks
// of data spaces. The subVI call protocol is beside it: its usual paths of
// the entrance and exit are assembly (subvicall.S), which goes to
// subvicall.cpp for every other case; the entry's claims and waiting callers
// are vientry.cpp's (vientryint.h). The locking rules below are those of all
// three.
//
// Calls: the run queues and contexts (execsys), compiled code through
// QXCodeCall, VI states (vistate), run control (runctl), the occurrence
// manager and the main-loop pump.
//
// Locking:
//   1. A context's current element is changed only by the thread running it.
//   2. A free entry is taken by compare-and-swap of its owner (with or
//      without dsRights); the owner alone settles the entry's fields and
//      clears the owner with an exchange when no caller waits, then looks
//      at the queue again. The waiting-callers queue is guarded by
//      dsRights: a caller that finds the entry taken queues itself under
//      it and then tries the owner once more, and an exit that finds
//      callers queued hands the entry on under it. dsRights may be held
//      while a run-queue lock is taken, never the reverse: elements are
//      queued on run queues after dsRights is released. An entry called
//      from one thread only, of a run queue that one thread serves, is
//      biased to it: that thread's calls take and
//      free it with plain stores and a busy byte (the biased entrance); the
//      first other thread that wants it revokes the bias, once, with a
//      barrier on every thread, and from then on the entry runs the
//      protocol above for everyone.
//   3. The subroutine busy bit is set and cleared with locked bit operations.
//   4. Fire counts fall with one locked decrement.
//   5. A proxy caller's run of a VI that is not reentrant holds the VI's
//      entry with the proxy caller's own element (EnterTargetRun,
//      LeaveTargetRun): subVI callers and other proxy runs wait in the same
//      queue, and each exit hands the entry to the next of either kind.
//   6. Nothing marks an element as running. A clump that gives its thread up
//      (answers 0) has written its resume address and state before the call
//      that will wake it, and touches nothing after that call answered
//      pending: the wake may run it on another thread before this run is
//      back here. ExecLoop in turn leaves such an element alone.
//   7. A subVI's entrance and exit mark the element they make current; when
//      the clump hands it back, the loop runs it at once, as one more turn
//      of its own loop (never a nested call; QXClumpRun takes such turns in
//      its own frame), if the pass between the two clumps would do nothing
//      (RunsAtOnce); otherwise the pass runs.
#include "qxsource/exec/clumploop.h"
#include "qxsource/exec/codemsgs.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/extcode/device.h"
#include "mgsource/main/window.h"
#include "mgsource/memory/memory.h"
#include "mgsource/threads/loopevents.h"
#include "mgsource/threads/occurmgr.h"
#include "mgsource/threads/thlockfast.h"
#include "platform/addrspace.h"
#include "qxapi/occur.h"
#include "qxapi/window.h"
#include "qxsource/exec/codeprocs.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/exec/probe.h"
#include "qxsource/exec/profiler.h"
#include "qxsource/exec/pxcaller.h"
#include "qxsource/exec/runctl.h"
#include "qxsource/exec/stepping.h"
#include "qxsource/exec/subvicall.h"
#include "qxsource/exec/tracetool.h"
#include "qxsource/exec/vientryint.h"
#include "qxsource/exec/vistate.h"
#include "qxsource/typeddata/alignedds.h"
#include "qxsource/vi/viobj.h"

using namespace vientry;

namespace {

thread_local int32 tProfileHolds = 0;

void SleepMs1() {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

} // namespace

// The element a subVI's entrance (the entry element of an inline call) or
// exit (the caller continuing here) just made this thread's current element:
// the clump that called it hands that element back to the loop at once, and
// the loop may run it without a pass of its own (RunsAtOnce). Taken by the
// loop after every clump. A plain thread-local word: the entrance's and
// exit's usual paths in assembly (subvicall.S) use it too.
extern "C" {
__thread QE* tQXHandedBack = nullptr;
}

namespace {

// The pause of an element in state 6 before it tries the entry again: until
// the busy bit it waits for is cleared, at most 1 ms.
void PauseForBusy(const QE* qe) {
    const QxDoorbell bell = BusyBell();
    uInt32 ticket = bell.Ticket(); // before the bit is looked at
    QXDataSpaceHeader* ds = qe->waitDS;
    VIEntry* e = ds ? DSEntry(ds) : nullptr;
    const uInt32* busy = nullptr;
    if (EntryOK(e) && (DSVI(ds)->viFlags & kVIFlagSubroutinePriority)) busy = static_cast<const uInt32*>(e->waiting);
    auto isBusy = [busy] { return !busy || (__atomic_load_n(busy, __ATOMIC_ACQUIRE) & 1u) != 0; };
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
    while (isBusy() && std::chrono::steady_clock::now() < end) {
        if (!bell.Wait(ticket, 1)) {
            SleepMs1(); // no doorbell: the plain pause
            return;
        }
        // Without the word to look at, any ring ends the pause (the entry
        // is simply tried again); else a ring for another VI's bit, or a
        // spurious wake-up, waits again for the rest of the millisecond.
        if (!busy) return;
        ticket = bell.Ticket();
    }
}

// Whether next, handed back by a subVI's entrance or exit with its code
// address, may run at once: the loop's pass between the two clumps would do
// nothing but run it. That is so when no tool watches the context (no trace
// or profile step to log), the time slice is not spent (no reset pending, no
// yield asked by the tick), the loop is to go on (no stop, no synchronous
// run ended), the main thread's event check rests in its hold-off, no
// occurrence handler or interrupt firing is pending for the thread, neither
// the run queue nor the deferred queue holds an element that a yield could
// pick, and next is neither being reset nor waiting for a busy subroutine,
// in a data space without node debugging and without a debugging state
// (pause, stepping, hilite: made on first use). Any of them sends the
// hand-back through the loop's pass as before. The words it reads are the
// loop's, fixed for its run.
//
// That next is this context's the entrance and the exit settle themselves:
// each gives the element it hands back the context whose current element it
// makes it, and the loop takes the hand-back only when that element is its
// own context's current one.
//
// Every word is there to be read, none to be tested for null first: a run
// that waits points restWord at a word that always rests (it makes no event
// check), and a thread without pending words at one that always reports a
// firing (its pass always asks OccurRunPending), and a run without
// synchronous element at a state that never ends.
//
// The ten words of the context and the block are looked at through one: the
// loops' event count (loopevents.h), which every writer that may make one of
// them ask for the pass raises after its write. A look that finds the ten
// quiet keeps the count it read before it looked (quietAt); while the count
// still reads that, they are quiet still, and the turn looks at the element
// alone. The state of a synchronous element is written by compiled code as
// well, which raises no count: a run with one looks at all its words every
// turn, as before.
//
// The loop's words are its chain block (QXClumpChain): QXClumpRun makes the
// turn's looks itself after a clump that handed an element back (the count
// against quietAt, then the element's), and runs that element in its own
// frame without coming back here; when the count has moved it comes back,
// and the loop's full look here decides. It reads the context's, the
// element's and the data space's words at the offsets asserted below. A
// look at the element added here is added there too.
constexpr uInt32 kNeverRests = 0;  // the hold-off of a run that looks after every clump
constexpr uInt32 kAlwaysRests = 1; // a run that waits: no event check at all
constexpr int32 kAlwaysPending = 1;
constexpr uInt8 kNoSynchRun = 1; // the state of a run without synchronous element: never ends
OccurHandlerRecord* const kNoHandler = nullptr;
constexpr uInt32 kNeverQuiet = 1; // the count a run with a synchronous element reads (its quietAt is 0)
QXClumpChain ChainOf(const ExecContext* c, const int32* runCount, const int32* deferredCount, const uInt32* restWord,
                     const OccurPendingWords& occur) {
    static_assert(sizeof(std::atomic<uInt32>) == sizeof(uInt32));
    QXClumpChain w{reinterpret_cast<const uInt32*>(&gExecWantedTrace),
                   restWord,
                   c->synchQE ? &c->synchQE->state : &kNoSynchRun,
                   runCount,
                   deferredCount,
                   occur.irqPending,
                   occur.queue,
                   &gQXLoopEvents,
                   0};
    // Never found quiet yet: the first turn looks. A run with a synchronous
    // element reads a count that never matches, and looks every turn.
    if (c->synchQE)
        w.events = &kNeverQuiet;
    else
        w.quietAt = __atomic_load_n(&gQXLoopEvents, __ATOMIC_ACQUIRE) - 1;
    if (!occur.queue) {
        w.irqPending = &kAlwaysPending;
        w.occurQueue = &kNoHandler;
    }
    return w;
}
static_assert(offsetof(QXClumpChain, wantedTrace) == 0 && offsetof(QXClumpChain, restWord) == 4);
static_assert(offsetof(QXClumpChain, synchState) == 8 && offsetof(QXClumpChain, runCount) == 12);
static_assert(offsetof(QXClumpChain, deferredCount) == 16 && offsetof(QXClumpChain, irqPending) == 20);
static_assert(offsetof(QXClumpChain, occurQueue) == 24 && offsetof(QXClumpChain, events) == 28);
static_assert(offsetof(QXClumpChain, quietAt) == 32);
static_assert(offsetof(ExecContext, current) == 16);
static_assert(offsetof(QE, ds) == 8 && offsetof(QE, codeAddr) == 12 && offsetof(QE, state) == 37);
static_assert(offsetof(QE, abortMark) == 38 && kQEBusyWait == 6);
static_assert(offsetof(QXDataSpaceHeader, execArea2) + offsetof(DSExecB, nodeDebug) == 228);
static_assert(offsetof(QXDataSpaceHeader, execArea3) + offsetof(DSExecC, debugState) == 316);
// The ten words, looked at one by one; when all are quiet, the event count
// read before the looks is kept (a run without synchronous element).
[[gnu::noinline]] bool LoopWordsQuiet(ExecContext* c, QXClumpChain& w) {
    auto ld = [](const auto* x) { return __atomic_load_n(x, __ATOMIC_ACQUIRE); };
    const uInt32 at = ld(w.events);
    if (c->traceFlags | ld(w.wantedTrace)) return false;
    if (ld(&c->timeSlice) != 1 || !ld(&c->keepRunning) || !ld(w.restWord) || !ld(w.synchState)) return false;
    if (ld(w.runCount) | ld(w.deferredCount)) return false;
    if (ld(w.irqPending) > 0 || ld(w.occurQueue) != nullptr) return false; // OccurMayRun
    if (w.events != &kNeverQuiet) w.quietAt = at;
    return true;
}
inline bool RunsAtOnce(ExecContext* c, QXClumpChain& w, QE* next) {
    if (__atomic_load_n(w.events, __ATOMIC_ACQUIRE) != w.quietAt && !LoopWordsQuiet(c, w)) return false;
    QXDataSpaceHeader* ds = next->ds;
    return !next->abortMark && next->state != kQEBusyWait && !DSB(ds)->nodeDebug && !DSC(ds)->debugState;
}

} // namespace

// ---- Data-space locks --------------------------------------------------------------

MgErr NewDSLocks(VIEntry* e, bool withMessageLock, bool subroutine) {
    if (!e) return kMgErrArg;
    e->dsRights = nullptr;
    e->dsMessageLock = nullptr;
    e->waiting = nullptr;
    MgErr err = ThMutexCreate(&e->dsRights, "dsRights");
    if (!err && withMessageLock) err = ThMutexCreate(&e->dsMessageLock, "dsMessageLock");
    if (!err) {
        if (subroutine) {
            e->waiting = DSNewPClr(sizeof(uInt32));
            if (!e->waiting) err = kMgErrMemFull;
        } else {
            ExecQ* q = nullptr;
            err = NewExecQ(&q, 5);
            e->waiting = q;
        }
    }
    if (err) {
        DisposeDSLocks(e);
        return err;
    }
    e->owner = nullptr;
    std::memset(&e->entryQE, 0, sizeof e->entryQE);
    e->runQueue = nullptr;
    e->sig = kVIEntrySig;
    return kMgErrNone;
}

void DisposeDSLocks(VIEntry* e) {
    if (!e) return;
    ThMutexDestroy(e->dsRights);
    ThMutexDestroy(e->dsMessageLock);
    if (e->waiting) {
        if (static_cast<ExecQ*>(e->waiting)->sig == kExecQSig)
            DisposeExecQ(static_cast<ExecQ*>(e->waiting));
        else
            DSDisposePtr(UPtr(e->waiting));
    }
    e->dsRights = e->dsMessageLock = nullptr;
    e->waiting = nullptr;
    e->owner = nullptr;
    std::memset(&e->entryQE, 0, sizeof e->entryQE);
    e->sig = 0;
}

bool ExecCheckCompiledCodeAddress(const void* p, size_t size, const char* what) {
    if (pl::BelowCompiledCodeLimit(p, size)) return true;
    DWarn("%s at 0x%lx lies above 2 GB: compiled code cannot tell its outputs there from substring records", what,
          (unsigned long)uintptr_t(p));
    return false;
}

MgErr ExecInitDataSpace(QXDataSpaceHeader* ds, bool subroutine) {
    if (!ds) return kMgErrArg;
    if (DSEntry(ds)->sig == kVIEntrySig) return kMgErrNone; // made already
    std::memset(ds->execArea2, 0, sizeof ds->execArea2);
    std::memset(ds->execArea3, 0, sizeof ds->execArea3);
    if (UHandle h = reinterpret_cast<UHandle>(uintptr_t(ds->dsHandle))) DSC(ds)->dsSize = AlignedDSPtrSize(h);
    // Compiled code would take its outputs there for substring records and
    // write through them elsewhere: no memory it can use.
    if (!ExecCheckCompiledCodeAddress(ds, size_t(DSC(ds)->dsSize > 0 ? DSC(ds)->dsSize : 0), "a data space"))
        return kMgErrMemFull;
    DSA(ds)->cachedESys = 0;
    DSA(ds)->generation = 0;
    MgErr err = NewDSLocks(DSEntry(ds), false, subroutine);
    if (err) return err;
    // A subroutine's entry is taken by its busy word: never biased.
    DSC(ds)->entryBias = subroutine ? kBiasRevoked : kBiasFresh;
    DSC(ds)->entryBusy = 0;
    std::memset(DSElement1(ds), 0, sizeof(QE));
    PrepareBuiltInElements(ds);
    DSB(ds)->esysChoice = 255;
    return kMgErrNone;
}

void PrepareBuiltInElements(QXDataSpaceHeader* ds) {
    QE* e1 = DSElement1(ds);
    e1->ds = ds;
    e1->index = 1;
    QE* eq = DSEntryQE(ds);
    eq->ds = ds;
    eq->index = 2;
    eq->fireCount = 1;
}

void ExecDisposeDataSpace(QXDataSpaceHeader* ds) {
    if (!ds || DSEntry(ds)->sig != kVIEntrySig) return;
    WaitDataSpaceIdle(ds);
    TraceToolForgetDS(ds);
    ProfFreeStatsForDS(ds);
    DisposeProbeVIsOfDS(reinterpret_cast<UHandle>(uintptr_t(ds->dsHandle)));
    ResetDSRemove(ds);
    ExecDropInternalEventsFor(ds);
    DisposeDSDebug(ds);
    DisposeDSLocks(DSEntry(ds));
    QXReleaseCodeProcTable(ds); // the table made for its code, if any
    DSB(ds)->params = nullptr;  // lives inside the data space
    if (DSB(ds)->abortCallbacks) {
        DSDisposePtr(UPtr(DSB(ds)->abortCallbacks));
        DSB(ds)->abortCallbacks = nullptr;
    }
}

void HoldProfileMutex(bool hold) {
    ThMutex m = ExecProfileMutex();
    if (hold) {
        if (tProfileHolds++ == 0) ThMutexAcquire(m);
    } else if (tProfileHolds > 0 && --tProfileHolds == 0) {
        ThMutexRelease(m);
    }
}

void ProfileLock(bool acquire, bool onUIThread) {
    if (onUIThread) return HoldProfileMutex(acquire);
    ThMutex m = ExecProfileMutex();
    if (acquire)
        ThMutexAcquire(m);
    else
        ThMutexRelease(m);
}

// ---- The loop -------------------------------------------------------------------------

namespace {

// The words one run of the loop fixes at its start (see ExecLoop).
struct LoopRun {
    ExecContext* c;
    PrEQ* p;
    ExecQ* runQ;
    int32 wait;
    bool ui;
    OccurPendingWords occurWords;
    bool eventCheckRunsOccurrences;
    uInt32 holdOff;
    uInt32* holdWord;
};

// The element to run: the context's current one, or one taken from the run
// queue. Null when the loop ends (with stopWith set when it ends holding
// an element).
QE* TakeElement(const LoopRun& run, bool* justDequeued, bool* stopWith) {
    ExecContext* const c = run.c;
    QE* qe = c->current;
    if (qe) return qe;
    if (c->traceFlags) ExecNoteIdle(c);
    qe = DeqExecQ(run.p, run.wait, c);
    if (!Ld(c->keepRunning)) {
        if (qe) {
            St(c->current, qe);
            *stopWith = true;
        }
        return nullptr;
    }
    if (!qe) {
        if (run.wait && Ld(c->keepRunning)) DWarn("DeqExecQ with wait returned NULL!!");
        return nullptr;
    }
    St(c->current, qe);
    *justDequeued = true;
    if (run.wait && qe->state == kQEBusyWait) PauseForBusy(qe);
    return qe;
}

// Runs qe's clump, and the elements subVI entrances and exits hand back at
// once; what goes on next is left the context's current element.
void RunElement(const LoopRun& run, QE* qe, bool justDequeued, QXClumpChain& quiet) {
    ExecContext* const c = run.c;
    uInt32 r = QXClumpRun(c, justDequeued ? uInt32(run.wait) : 0u, qe, &quiet);
    // After an answer of 0 the element is no longer ours: a completion
    // (ScheduleQE) may already have put it on a run queue, and another
    // thread of this system may be running it at its resume address.
    // Nothing of it is touched below then, only this context.
    QE* cur = c->current;
    // A subVI's entrance or exit that made an element current runs it
    // at once while the pass between would do nothing (RunsAtOnce): a
    // call and its return then cost no pass of the loop. QXClumpRun
    // already ran every such element it could in its own frame; what
    // it left marked is looked at once more here. Each is one more turn
    // of this loop, never a nested call: the C stack stays flat however
    // deep the calls go.
    while (QE* handedBack = tQXHandedBack) {
        tQXHandedBack = nullptr;
        if (!r || cur != handedBack || !RunsAtOnce(c, quiet, cur)) break;
        cur->codeAddr = r;
        r = QXClumpRun(c, 0u, cur, &quiet);
        cur = c->current;
    }
    if (r && cur) {
        cur->codeAddr = r;
        // An element that its own clump already put on the run queue is
        // not also kept current: it would run twice.
        if (QEMaybeLinkedIn(run.runQ, cur) && QEQueuedOn(run.p, cur)) {
            DWarn("element 0x%lx both queued and current; left on its queue", (unsigned long)uintptr_t(cur));
            St(c->current, static_cast<QE*>(nullptr));
        }
    } else {
        St(c->current, static_cast<QE*>(nullptr));
    }
}

// The pass after a clump: the synchronous run's end, the look for events
// (or the tick's yield and pump when waiting), occurrences, and the yield
// to another element. False when the loop ends.
bool PassAfterClump(const LoopRun& run, bool* justDequeued, bool* stopWith) {
    ExecContext* const c = run.c;
    PrEQ* const p = run.p;
    if (c->synchQE && Ld(c->synchQE->state) == 0) {
        St(c->keepRunning, uInt32(0));
        QXNoteLoopEvent();
    }
    if (c->current && c->traceFlags) ExecNoteScheduled(c, c->current);
    bool events = false, skipYield = false, looked = false;
    if (!run.wait) {
        if (!run.holdWord) {
            events = WEventAvail() != 0;
            looked = true;
        } else if (std::atomic_ref<uInt32>(*run.holdWord).load(std::memory_order_relaxed) == 0) {
            // Set before the look: a post after it clears the word again,
            // so no event waits out the hold-off.
            std::atomic_ref<uInt32>(*run.holdWord).exchange(run.holdOff);
            events = WEventAvail() != 0;
            looked = true;
            if (events) {
                std::atomic_ref<uInt32>(*run.holdWord).store(0); // look again next time
                QXNoteLoopEvent();
            }
        }
    } else if (Ld(c->timeSlice) == 0) {
        if (run.ui) {
            if (c->current && !c->inlineCaller && PrEQMayYield(p)) {
                QE* next = YieldQE(p, c->current);
                if (next != c->current) *justDequeued = true;
                St(c->current, next);
            }
            skipYield = true;
        }
        ThPumpMainLoop(int32(c->pumpWord));
    }
    if ((!run.eventCheckRunsOccurrences || !looked) && OccurMayRun(run.occurWords))
        OccurRunPending(int32(c->occurIndex));
    if (events || !Ld(c->keepRunning)) {
        *stopWith = c->current != nullptr;
        return false;
    }
    if (c->current && c->current->state == kQEBusyWait) PauseForBusy(c->current);
    if (c->current && !c->inlineCaller && !skipYield && PrEQMayYield(p)) {
        QE* next = YieldQE(p, c->current);
        if (next != c->current) *justDequeued = true;
        St(c->current, next);
    }
    return true;
}

// The end of a run of the loop: the deferred elements merged back, the
// user-interface system's waiting state and wake, and the time slice.
void EndLoop(const LoopRun& run, bool stopWith, bool freeRun) {
    ExecContext* const c = run.c;
    PrEQ* const p = run.p;
    if (stopWith) {
        if (!c->inlineCaller) {
            MergeDeferredAndEnq(p, c->current);
            St(c->current, static_cast<QE*>(nullptr));
        } else if (Ld(p->deferredQ->count)) {
            MergeDeferredAndEnq(p, nullptr);
        }
    } else {
        St(c->current, static_cast<QE*>(nullptr));
        if (Ld(p->deferredQ->count)) MergeDeferredAndEnq(p, nullptr);
    }
    if (run.ui && freeRun) {
        bool work;
        {
            ThMutexLock hold(p->lock);
            p->waiting = 1;
            work = p->runQ->count > 0 || p->deferredQ->count > 0;
        }
        if (work || c->current || OccurThreadHasPending(int32(c->occurIndex))) {
            if (const PrEQWakeProc wake = __atomic_load_n(&p->wake, __ATOMIC_ACQUIRE)) wake();
        }
    }
    if (Ld(c->timeSlice) != 0) {
        St(c->timeSlice, int32(0));
        QXNoteLoopEvent(); // a loop this one ran inside goes on with its slice spent
    }
}

} // namespace

int32 ExecLoop(ExecContext* c, int32 wait) {
    if (!c || !c->prEQ) return 0;
    PrEQ* p = c->prEQ;
    ExecQ* const runQ = p->runQ;
    const bool ui = c->esIndex == 0;
    bool freeRun = false;
    if (ui && !c->synchQE) {
        ThMutexAcquire(p->lock);
        p->waiting = 0;
        ThMutexRelease(p->lock);
        freeRun = true;
    }
    OccurRunPending(int32(c->occurIndex));
    tQXHandedBack = nullptr; // a mark left by a call made outside any loop
    // The pass's own look: a call only when a handler or an interrupt-table
    // firing is pending for this thread.
    const OccurPendingWords occurWords = OccurPendingWordsOf(int32(c->occurIndex));
    // Without waiting, each pass asks for window events, and that asks the
    // user-interface thread's occurrences to run first: for the context that
    // serves them, the pass's own run would find nothing new.
    const bool eventCheckRunsOccurrences = !wait && int32(c->occurIndex) == WGetUIThreadIndex();
    // The event check of a run without waiting rests for the hold-off (whole
    // ticks of the countdown service, which lowers the word) after a look
    // that found nothing; posting an event or a host message, opening a modal
    // section and an urgent interrupt occurrence clear the word. Without time
    // slicing the hold-off is 0 and every pass looks.
    const uInt32 holdOff = wait ? 0u : ExecEventHoldOff();
    uInt32* const holdWord = holdOff ? CDMgrSharedCountdownWord() : nullptr;
    const LoopRun run{c, p, runQ, wait, ui, occurWords, eventCheckRunsOccurrences, holdOff, holdWord};
    // A run without waiting looks for events after every clump unless its
    // check rests in the hold-off: without one it runs nothing at once.
    const uInt32* const restWord = wait ? &kAlwaysRests : holdWord ? holdWord : &kNeverRests;
    QXClumpChain quiet = ChainOf(c, &runQ->count, &p->deferredQ->count, restWord, occurWords);
    bool justDequeued = false;
    bool stopWith = false;
    for (int32 guard = 0;; ++guard) {
        QE* qe = TakeElement(run, &justDequeued, &stopWith);
        if (!qe) break;
        if (Ld(c->timeSlice) != 1) St(c->timeSlice, int32(1));
        if (!qe->codeAddr) {
            DWarn("no pc for current element qe:0x%lx", (unsigned long)uintptr_t(qe));
            St(c->current, static_cast<QE*>(nullptr));
            continue;
        }
        Keep(qe->ctx, c);
        ExecNoteRuns(c, qe);
        RunElement(run, qe, justDequeued, quiet);
        justDequeued = false;
        if (!PassAfterClump(run, &justDequeued, &stopWith)) break;
        (void)guard;
    }
    EndLoop(run, stopWith, freeRun);
    return 0;
}

int32 ExecBackgroundStep() {
    if (IsExecutingVICode()) return 0;
    ExecContext* c = MainExecContext();
    if (!c || !ExecInitialised() || CurExecContext() != c) return 0;
    if (c->parked && c->parked == c->current && !c->inlineCaller) c->current = nullptr;
    bool old = SetNestedExecFlag(true);
    ExecLoop(c, 0);
    SetNestedExecFlag(old);
    if (!c->current && c->parked) c->current = c->parked;
    bool work = c->current || ExecQCount(c->prEQ->runQ) > 0;
    return work ? 2 : 0;
}

int32 SynchGo(ExecContext* c, QXDataSpaceHeader* ds) {
    if (!c || !ds || !DSB(ds)->callObject) {
        DWarn("NULL ar, You must call SynchGo on a ProxyCaller");
        return 1;
    }
    QE* savedCur = c->current;
    QE* savedSynch = c->synchQE;
    QE* savedParked = c->parked;
    uInt32 savedKeep = Ld(c->keepRunning);
    uInt32 savedInLoop = Ld(c->inLoop);
    QE* savedInline = c->inlineCaller;
    c->inlineCaller = nullptr;
    St(DSC(ds)->callObjBusy, uInt32(1));
    VIRec* vi = DSVI(ds);
    if (vi) SetVIEState(vi, (GetVIEState(vi) & 12) | 2);
    DSA(ds)->cachedESys = int32(c->esIndex);
    DSC(ds)->synchCtx = c;
    StartDataSpace(ds, ds->priority, false);
    QE* e1 = DSElement1(ds);
    e1->ctx = c;
    c->synchQE = e1;
    St(c->current, e1);
    St(c->keepRunning, uInt32(1));
    St(c->inLoop, uInt32(1));
    bool ui = c->esIndex == 0;
    bool oldNested = ui ? SetNestedExecFlag(true) : false;
    ExecLoop(c, 1);
    if (ui) SetNestedExecFlag(oldNested);
    St(c->current, savedCur);
    c->synchQE = savedSynch;
    c->parked = savedParked;
    St(c->keepRunning, savedSynch ? uInt32(Ld(savedSynch->state) != 0) : savedKeep);
    QXNoteLoopEvent(); // the outer loop's words are its own again
    St(c->inLoop, savedInLoop);
    c->inlineCaller = savedInline;
    DSC(ds)->synchCtx = nullptr;
    if (vi) SetVIEState(vi, (GetVIEState(vi) & 12) | 1);
    // The last touch of the clone and its proxy caller: from here on the
    // clean-up may dispose of them.
    St(DSC(ds)->callObjBusy, uInt32(0));
    PxCallerCallLeft();
    return 0;
}

// ---- Scheduling ------------------------------------------------------------------------

int32 CondSchedClmp(QE* qe, int32 kind, int32 schedule, QE* thisQE) noexcept {
    if (!qe) return 0;
    if (thisQE && thisQE->ctx && thisQE->ctx->traceFlags) ExecNoteScheduled(thisQE->ctx, thisQE);
    // The last input schedules the element (its count stays 1); every other
    // input only counts down. One compare-and-swap per step: two inputs on two
    // threads can neither both count down past the last one nor both schedule.
    std::atomic_ref<int32> fc(qe->fireCount);
    int32 count = fc.load();
    bool warned = false;
    while (count != 1) {
        if (count == 0 && !warned) {
            DWarn("zero shortCount!! in CondSchedClmp()");
            warned = true;
        }
        if (fc.compare_exchange_weak(count, count - 1)) return 0;
    }
    if (schedule) {
        QXDataSpaceHeader* ds = qe->ds;
        PrEQ* p = nullptr;
        if (kind == -1)
            p = ds ? DSEntry(ds)->runQueue : nullptr;
        else
            p = ESysPrEQ(ESysIndexOf(ds ? ds->priority : 1, kind));
        if (!p) {
            ScheduleQE(qe);
            return 1;
        }
        EnqExecQ(p, qe);
        return 1;
    }
    if (!thisQE) {
        DWarn("NULL thisQE in CondSchedClmp()");
        return 1;
    }
    if (qe != thisQE && thisQE->ctx) {
        qe->ctx = thisQE->ctx;
        St(thisQE->ctx->current, qe);
    }
    return 1;
}
