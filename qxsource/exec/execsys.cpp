// Execution systems and run queues.
//
// Owns the 26 fixed execution systems and the 64 extra ones, their run
// queues (PrEQ, each an ExecQ of five levels plus a deferred queue), the
// execution contexts of the main thread, the execution threads and adopted
// foreign threads, the routing tables from ESystemIndex to the serving queue,
// the thread configuration (tokens 139 to 164) and the time-slice tick.
//
// Calls: the thread manager (threads, ThMutex, ThEvent, per-thread info),
// the occurrence manager (per-thread handler queues and notify procedures),
// the countdown service (tick), the preference file, the clump loop.
//
// Locking:
//   1. Each PrEQ's lock guards its run queue, deferred queue, waiting count
//      and merge toggle. A data space's dsRights may be held while a run-queue
//      lock is taken, never the reverse.
//   2. The extra-context lock guards the free list and entries 26..89 of the
//      routing tables.
//   3. gExecSystemRights is held while the tables are built and torn down.
//   4. Time-slice words, in-loop, keep-running and started words are shared
//      without a lock through relaxed atomics.
//   5. Waits for threads (start, stop, idle data spaces) are bounded by the
//      ExecParams values and reported when they run out; memory a thread that
//      did not stop may still use is never freed under it.
#include "qxsource/exec/execsys.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/extcode/device.h"
#include "mgsource/memory/memory.h"
#include "mgsource/settings/config.h"
#include "mgsource/threads/loopevents.h"
#include "mgsource/threads/occurmgr.h"
#include "mgsource/threads/thselfdata.h"
#include "mgsource/time/timemgr.h"
#include "platform/addrspace.h"
#include "qxapi/occur.h"
#include "qxapi/timemgr.h"
#include "qxapi/window.h"
#include "qxsource/base/pref.h"
#include "qxsource/exec/clumploop.h"
#include "qxsource/exec/extcall.h"
#include "qxsource/exec/profiler.h"
#include "qxsource/exec/runctl.h"
#include "qxsource/exec/tracetool.h"
#include "qxsource/exec/vistate.h"
#include "qxsource/vi/appquit.h"
#include "qxsource/vi/viobj.h"

namespace {

// Acquire load on an ordinary word, so fields of zeroed blocks can be shared between threads
// without being declared atomic. It pairs with St: whatever a thread wrote before St is visible to
// a thread that sees the stored value through Ld.
template <class T> T Ld(T& x) {
    return std::atomic_ref<T>(x).load(std::memory_order_acquire);
}
template <class T> void St(T& x, T v) {
    std::atomic_ref<T>(x).store(v, std::memory_order_release);
}

// Built-in defaults of one fixed system. A count of -1 takes the general threads-per-system
// number, 0 means no threads of its own, so its work goes to the system that fallback leads to.
// firstOfKind is the index of the first row of the same group.
struct ESysStatic {
    const char* name;
    int32 count, fallback, firstOfKind, priority;
};
// The row order is part of the logic: row 0 stands alone, then come five groups of five rows,
// lowest priority first. Code computes an index as 1 + (kind - 1) * 5 + priority, so kind 3 with
// priority 2 is row 13. Inserting or moving a row breaks KindOfIndex, ResolveTables and the
// preference tokens, which are numbered by row.
constexpr ESysStatic kESysTable[kESysFixed] = {
    {"userInterfaceESys", 1, 0, 0, 1},
    {"backGroundPriorityESys", 0, 2, 1, 0},
    {"normalPriorityESys", -1, 0, 1, 1},
    {"aboveNormalPriorityEsys", -1, 2, 1, 2},
    {"highPriorityEsys", -1, 3, 1, 3},
    {"timeCriticalPriorityESys", 1, 4, 1, 4},
    {"InstrIOBackGroundPriorityESys", 0, 7, 6, 0},
    {"InstrIONormalPriorityESys", -1, 2, 6, 1},
    {"InstrIOAboveNormalPriorityEsys", -1, 7, 6, 2},
    {"InstrIOHighPriorityEsys", -1, 8, 6, 3},
    {"InstrIOTimeCriticalPriorityESys", 1, 9, 6, 4},
    {"DAQBackGroundPriorityESys", 0, 12, 11, 0},
    {"DAQNormalPriorityESys", -1, 2, 11, 1},
    {"DAQAboveNormalPriorityEsys", -1, 12, 11, 2},
    {"DAQHighPriorityEsys", -1, 13, 11, 3},
    {"DAQTimeCriticalPriorityESys", 1, 14, 11, 4},
    {"Other1BackGroundPriorityESys", 0, 17, 16, 0},
    {"Other1NormalPriorityESys", -1, 2, 16, 1},
    {"Other1AboveNormalPriorityEsys", -1, 17, 16, 2},
    {"Other1HighPriorityEsys", -1, 18, 16, 3},
    {"Other1TimeCriticalPriorityESys", 1, 19, 16, 4},
    {"Other2BackGroundPriorityESys", 0, 22, 21, 0},
    {"Other2NormalPriorityESys", -1, 2, 21, 1},
    {"Other2AboveNormalPriorityEsys", -1, 22, 21, 2},
    {"Other2HighPriorityEsys", -1, 23, 21, 3},
    {"Other2TimeCriticalPriorityESys", 1, 24, 21, 4},
};

ExecParams gParams;
// The settings in force, filled by InitExec. runQueue and firstCtx mean something only where count
// is not 0; other systems must be reached through gESysResolved.
ESysConfigEntry gCfg[kESysFixed];
int32 gQueuesInUse = 0, gThreads = 0;
// The first gQueuesInUse entries serve the fixed systems that have threads; the 64 extra queues
// follow them.
PrEQ** gPrEQs = nullptr; // queues in use + 64
int32 gPrEQCount = 0;
// Entry 0 belongs to the main thread, then come the fixed systems' contexts, each system's in one
// unbroken run, and from gThreads on the 64 extra ones. A context's place here is its ownIndex.
ExecContext* gCtxs = nullptr; // threads + 64
int32 gCtxCount = 0;
// Indexed by the plain system number, or by the low 16 bits of an extra index. Fixed entries are
// set once by ResolveTables; an extra entry is null while its context lies on the free list.
PrEQ* gPrEQTable[kESysTotal];
ExecContext* gECtxTable[kESysTotal];
int32 gESysResolved[kESysTotal];
int32 gESysIndexTable[5][6];
// Free extra contexts are chained by their positions in gCtxs through nextFree, and -1 ends the
// chain. Guarded by gExtraLock.
int32 gFreeHead = -1;
ThMutex gExtraLock = nullptr;
ThEvent gFreeEvent = nullptr;
// Threads now blocked in TakeExtraExecContext, counted under gExtraLock. ReleaseForeignExecContext
// reads it to decide whether giving a context back is worth the trouble.
int32 gFreeWaiters = 0;
ThMutex gExecSystemRights = nullptr;
ThMutex gCleanTbl = nullptr, gPurge = nullptr, gProfile = nullptr, gBatchDCO = nullptr;
ThEvent gMainWake = nullptr;
ThEvent gThreadReady = nullptr; // a thread entered or left its loop
bool gInitialised = false;
uInt32 gExecGeneration = 0; // InitExec runs counted; adopted threads of an earlier run leave alone
bool gFinished = false;
// Execution runs on threads of its own (always so on this target once InitExec
// has run); data spaces copy it into their header when they are made.
bool gExecMultiThreaded = false;
bool gTimeSlicing = false;
// Set by ExecSetResetPending and taken by the next tick with an exchange, so one request clears
// the slices once.
int32 gResetPending = 0;
int32 gNested = 0;
bool gPerSystemConfigured = false;
// gThreadsPerSystem of 0 turns the separate threads off, -1 means that the counts come from the
// preferences of the single systems, and a positive value is given to the systems whose count is
// -1. gDefaultCount fills in where neither gives a number.
int32 gThreadsPerSystem = 4, gDefaultCount = 4;
bool gTpsConfigured = false;
bool gHardVeryHigh = false, gHardTimeCritical = true, gCheckQE = false;
int32 gRotate = 0;
int32 gDropped = 0;
int32 gGlobals[3] = {0, 0, 0};
// Set when a thread outlives FinishExec's wait. From then on the queues, contexts, extra lock and
// free event of that run are kept instead of released.
bool gLeaked = false;
// Blocks kept for threads that did not stop (reachable for leak checkers).
void* volatile gKept[64][4];
int32 gKeptCount = 0;

bool ReadToken(int32 token, int32* out) {
    std::string key = PrefTokenName(token);
    return CfgRead(kCfgInt32, key.c_str(), out) == kMgErrNone;
}

using Clock = std::chrono::steady_clock;
// The remainder is cut to whole milliseconds, so less than 1 ms left already counts as run out.
// The cap of 100000000 ms, about 27 hours, keeps the cast to int32 in range for a very distant
// deadline.
int32 MsLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : int32(left > 100000000 ? 100000000 : left);
}

void MainWakeProc() {
    ExecNoteMainWork();
}

// Registered with the occurrence manager as a thread's notify procedure, with the queue that
// thread serves as argument: an occurrence arriving for a sleeping thread then wakes its queue.
void PrEQNotify(void* arg) {
    WakePrEQ(static_cast<PrEQ*>(arg));
}

// Makes the queue complete or not at all. The block comes zeroed, so the waiting count, merge
// toggle, wake procedure and thread range start empty, and InitExec fills in what differs.
MgErr NewPrEQ(PrEQ** out, uInt32 index, const char* name) {
    *out = nullptr;
    auto* p = reinterpret_cast<PrEQ*>(DSNewPClr(sizeof(PrEQ)));
    if (!p) return kMgErrMemFull;
    MgErr err = NewExecQ(&p->runQ, 5);
    if (!err) err = NewExecQ(&p->deferredQ, 1);
    if (!err) {
        char inner[96], lockName[128];
        std::snprintf(inner, sizeof inner, "PrEQ for %s", name);
        std::snprintf(lockName, sizeof lockName, "%s:qRights", inner);
        err = ThMutexCreate(&p->lock, lockName);
    }
    // The lock is made last, so on any failure only the two queues can exist. The one that was not
    // made is still null from the zeroed block, which DisposeExecQ accepts.
    if (err) {
        DisposeExecQ(p->runQ);
        DisposeExecQ(p->deferredQ);
        DSDisposePtr(UPtr(p));
        return err;
    }
    p->sig = kPrEQSig;
    p->esIndex = index;
    *out = p;
    return kMgErrNone;
}

void DisposePrEQ(PrEQ* p) {
    if (!p) return;
    ThMutexDestroy(p->lock);
    DisposeExecQ(p->runQ);
    DisposeExecQ(p->deferredQ);
    DSDisposePtr(UPtr(p));
}

// Gives 0 for the user interface system and 1 to 5 for the groups: firstOfKind 11 gives (11 - 1) /
// 5 + 1 = 3. Indexes outside the fixed table count as extra.
uInt32 KindOfIndex(int32 index) {
    if (index < 0 || index >= kESysFixed) return kExecKindExtra;
    int32 f = kESysTable[index].firstOfKind;
    return f == 0 ? 0 : uInt32((f - 1) / 5 + 1);
}

// Expects a zeroed context and sets just the fields that must not start at 0. thread and started
// stay 0, which marks the context as having no thread yet.
void InitExecContext(ExecContext* c, PrEQ* p, uInt32 index, uInt32 kind, int32 priority, int32 own) {
    c->sig = kECtxSig;
    c->prEQ = p;
    c->esIndex = index;
    c->kind = kind;
    c->priority = priority;
    c->pumpWord = 1;
    c->ownIndex = own;
    c->nextFree = -1;
    c->keepRunning = 1;
}

// Ties the context to the calling thread under the tag kECtxSig, which is where CurExecContext
// looks. It must run on the thread that will use the context.
void BindContext(ExecContext* c) {
    ThThread t = ThThreadSelf();
    if (t) ThThreadSetInfo(t, c, int32(kECtxSig));
}

// Body of an execution thread. It gets its context's position rather than a pointer, binds itself,
// waits for its creator's go-ahead and then stays in ExecLoop until keepRunning is cleared. inLoop
// brackets that time, and starters and stoppers watch it.
int32 ExecThreadMain(void* arg) {
    const int32 idx = int32(reinterpret_cast<intptr_t>(arg));
    ExecContext* c = &gCtxs[idx];
    ExecCheckCompiledCodeAddress(&idx, sizeof idx, "the stack of an execution thread");
    BindContext(c);
    ThThreadSetPriority(ThThreadSelf(), c->priority);
    // The creator marks the context started once the thread record is
    // stored; it signals the wake event after doing so.
    for (int32 i = 0; i < 1000 && !Ld(c->started); ++i)
        ThEventWaitTimeout(c->wake, 100);
    // If the go-ahead did not come within 1000 waits of up to 100 ms, the thread skips the loop
    // and ends.
    if (Ld(c->started)) {
        // Set before the signal, because StartESystemThreads looks at inLoop again as soon as it
        // wakes.
        St(c->inLoop, uInt32(1));
        ThEventSignal(gThreadReady);
        ExecLoop(c, 1);
    }
    // This must be the last touch of the context: once inLoop reads 0, StopContexts may destroy
    // the thread record and FinishExec may free the context. The signal that follows uses a global
    // event that FinishExec leaves in place.
    St(c->inLoop, uInt32(0));
    ThEventSignal(gThreadReady);
    return 0;
}

// Stops the threads of contexts [first, first+n); returns false when one did
// not leave its loop within the bound (its thread is then left alone).
bool StopContexts(ExecContext* first, int32 n, const char* who) {
    // The first pass asks all threads to stop before the second waits for any, so they wind down
    // side by side instead of one after the other.
    for (int32 i = 0; i < n; ++i) {
        ExecContext* c = &first[i];
        if (!c->thread) continue;
        St(c->keepRunning, uInt32(0));
        St(c->timeSlice, int32(0));
        QXNoteLoopEvent();
        // A background thread may get too little processor time to notice the request, so it is
        // raised to normal priority for its way out.
        if (c->priority == 0) ThThreadSetPriority(c->thread, 1);
        if (c->prEQ && c->prEQ->wake) c->prEQ->wake();
        ThEventSignal(c->wake);
    }
    bool all = true;
    for (int32 i = 0; i < n; ++i) {
        ExecContext* c = &first[i];
        if (!c->thread) continue;
        DPrintf("%s: waiting for thread 0x%lx", who, (unsigned long)uintptr_t(c->thread));
        // The bound is counted anew for each thread. With n threads that all hang, the call takes
        // up to n times finishWaitMs.
        auto deadline = Clock::now() + std::chrono::milliseconds(gParams.finishWaitMs);
        int32 n2 = 0;
        while (Ld(c->inLoop)) {
            int32 left = MsLeft(deadline);
            if (left == 0) break;
            DPrintf("  FE: set event %ld", long(++n2));
            // The request is repeated in each round, and the wait is at most 50 ms, because
            // gThreadReady is shared by all threads: a wake may concern another one, and inLoop
            // alone decides.
            St(c->keepRunning, uInt32(0));
            QXNoteLoopEvent();
            ThEventSignal(c->wake);
            ThEventWaitTimeout(gThreadReady, left < 50 ? left : 50);
        }
        if (Ld(c->inLoop)) {
            DWarn("%s: thread 0x%lx still runs VI code; left running", who, (unsigned long)uintptr_t(c->thread));
            all = false;
            continue;
        }
        if (c->started == 2) {
            // An adopted thread of outside code lives on: it only loses
            // its context.
            ThThreadSetInfo(c->thread, nullptr, 0);
        } else {
            ThThreadDestroy(c->thread);
        }
        // A null thread marks the context as free to be started again. A context whose thread
        // would not stop keeps its record, so it is not given a second thread.
        c->thread = nullptr;
        St(c->started, uInt32(0));
    }
    return all;
}

// Finds for each fixed system the one that really serves it, then points the routing tables there.
// Needs the runQueue and firstCtx values that InitExec assigns while building the queues.
void ResolveTables() {
    for (int32 u = 0; u < kESysFixed; ++u) {
        int32 d = u;
        int32 k = kESysTable[u].firstOfKind;
        int32 guard = 0;
        // Walks the fallbacks until a system with threads turns up. Row 6 normally has none and
        // goes to its fallback 7. If 9, 8, 7 and 2 were all without threads, row 9 would pass
        // through 8, 7 and 2. Row 2 lies in another group, so the walk moves to the row of the
        // same priority there, 4, and takes its fallback 3. InitExec gives row 0 a thread, so the
        // walk ends there at the latest.
        if (gCfg[u].count == 0) {
            for (;;) {
                int32 c = kESysTable[d].firstOfKind;
                if (c != k && c != 0)
                    d = c + (u - kESysTable[u].firstOfKind);
                else if (c == 0)
                    c = k;
                d = kESysTable[d].fallback;
                if (gCfg[d].count != 0 || ++guard > 64) break;
                k = c;
            }
        }
        gESysResolved[u] = d;
    }
    for (int32 u = 0; u < kESysFixed; ++u) {
        int32 d = gESysResolved[u];
        gPrEQTable[u] = gPrEQs[gCfg[d].runQueue];
        gECtxTable[u] = &gCtxs[gCfg[d].firstCtx];
    }
    for (int32 i = kESysFixed; i < kESysTotal; ++i) {
        gPrEQTable[i] = nullptr;
        gECtxTable[i] = nullptr;
        gESysResolved[i] = i;
    }
    // Lookup by priority and kind for ESysIndexOf, already resolved. Column 0 is the user
    // interface system at any priority. Priority 2 of kind 3 starts from row 1 + 2 * 5 + 2 = 13
    // and holds whatever row 13 resolved to.
    for (int32 pr = 0; pr < 5; ++pr) {
        gESysIndexTable[pr][0] = 0;
        for (int32 s = 1; s <= 5; ++s)
            gESysIndexTable[pr][s] = gESysResolved[1 + (s - 1) * 5 + pr];
    }
}

// Takes a context off the free list and opens its routing entries, waiting while all are lent out.
// Must be called without gExtraLock and returns with it released. Null means that the system is
// not running, that a quit is in progress or that the round limit was reached.
ExecContext* TakeExtraExecContext() {
    ThMutexAcquire(gExtraLock);
    // Contexts of adopted threads that have ended go back first.
    for (int32 i = gThreads; i < gCtxCount; ++i) {
        // Only contexts with started 2, lent to threads from outside, are collected here. Those
        // started by StartNewExtraESystem go back through StopExtraESystem.
        ExecContext* c = &gCtxs[i];
        if (c->kind == kExecKindExtra && c->thread && c->started == 2 && !ThThreadIsRunning(c->thread)) {
            c->thread = nullptr;
            c->started = 0;
            int32 low = int32(c->esIndex & 0xFFFF);
            gPrEQTable[low] = nullptr;
            gECtxTable[low] = nullptr;
            c->nextFree = gFreeHead;
            gFreeHead = i;
        }
    }
    for (int32 guard = 0; gFreeHead < 0; ++guard) {
        if (!gInitialised || guard > 100000 || ExecQuitRequested()) {
            ThMutexRelease(gExtraLock);
            return nullptr;
        }
        // The lock is dropped while waiting, since a thread giving a context back needs it. The
        // wait is cut to 1 second so that a stop or a quit is noticed even without a signal, and
        // the list is looked at again after each wake because another thread may have been
        // quicker.
        ++gFreeWaiters;
        ThMutexRelease(gExtraLock);
        ThEventWaitTimeout(gFreeEvent, 1000);
        ThMutexAcquire(gExtraLock);
        --gFreeWaiters;
    }
    ExecContext* c = &gCtxs[gFreeHead];
    gFreeHead = c->nextFree;
    c->nextFree = -1;
    // Passes the wake on: when several contexts were freed but one waiter woke, the next waiter
    // gets its turn at once instead of after its timeout.
    if (gFreeHead >= 0 && gFreeWaiters > 0) ThEventSignal(gFreeEvent);
    int32 low = int32(c->esIndex & 0xFFFF);
    gPrEQTable[low] = c->prEQ;
    gECtxTable[low] = c;
    gESysResolved[low] = low;
    ThMutexRelease(gExtraLock);
    return c;
}

// Puts a context back on the free list in the state in which TakeExtraExecContext expects it. The
// caller holds gExtraLock and has already unbound or stopped the thread.
void FreeExtraExecContextLocked(ExecContext* c) {
    QX_ASSERT_HELD(gExtraLock);
    // Comes first because it needs the thread's index, which is lost once c->thread is cleared.
    // Otherwise later occurrences of that thread would still wake this queue after it went to a
    // new user.
    if (c->thread) OccurSetThreadNotifyProc(ThThreadGetIndex(c->thread), nullptr, nullptr);
    c->started = 0;
    c->thread = nullptr;
    c->current = nullptr;
    c->inlineCaller = nullptr;
    c->synchQE = nullptr;
    // StopContexts leaves 0 here. The next user's DeqExecQ would then return without ever waiting.
    c->keepRunning = 1;
    int32 low = int32(c->esIndex & 0xFFFF);
    gPrEQTable[low] = nullptr;
    gECtxTable[low] = nullptr;
    c->nextFree = gFreeHead;
    gFreeHead = c->ownIndex;
    if (gFreeWaiters > 0) ThEventSignal(gFreeEvent);
}

// Null is always refused. The full check reads the element's data space on each call, so it is
// done only when the checkQElements setting asks for it.
bool QEBadForQueue(QE* qe) {
    return !qe || (gCheckQE && !IsValidQE(qe));
}

// An element with a next pointer is linked. The last of a level has none, so it is recognised as
// the tail of its stored level. This holds because the dequeue functions clear next as they
// unlink.
bool LinkedIn(const ExecQ* q, const QE* qe) {
    if (qe->next) return true;
    int32 lvl = qe->level;
    return lvl < q->levels && q->lv[lvl].last == qe;
}

} // namespace

// ---- Profiler and trace seams ------------------------------------------------------

constinit std::atomic<uInt32> gExecWantedTrace{0};

// Bit 1 of gExecWantedTrace asks for profiling, bit 2 for tracing. Contexts keep their own copy in
// traceFlags and take over the wanted bits in ExecNoteRunsTraced, so a change reaches a context
// with its next traced run rather than at once.
void ExecSetProfiling(bool on) {
    if (on) {
        gExecWantedTrace.fetch_or(1u);
        QXNoteLoopEvent();
    } else
        gExecWantedTrace.fetch_and(~1u);
}

void ExecSetTracing(bool on) {
    if (on) {
        gExecWantedTrace.fetch_or(2u);
        QXNoteLoopEvent();
    } else
        gExecWantedTrace.fetch_and(~2u);
}

namespace {
// Clears the profiling bit in the context's copy once nobody wants it. The tracing bit needs no
// such step, because ExecNoteRunsTraced takes it afresh from the wanted bits.
void DropProfiling(ExecContext* c) {
    if ((c->traceFlags & 1u) && !(ExecWantedTraceFlags() & 1u)) {
        c->traceFlags &= ~1u;
    }
}
} // namespace

void ExecNoteScheduled(ExecContext* c, QE* qe) {
    if (!c || !c->traceFlags) return;
    // The watching tools: the trace tool logs the scheduling, the profiler
    // charges the time the element ran.
    if (c->traceFlags & 2u) TraceToolLogQEScheduled(qe);
    if (c->traceFlags & 1u) ProfTimeSwitch(qe, nullptr);
    // Only the context's own thread changes its flags.
    if (c == CurExecContext()) DropProfiling(c);
}

void ExecNoteRunsTraced(ExecContext* c, QE* qe) {
    const uInt32 wanted = ExecWantedTraceFlags();
    DropProfiling(c);
    const uInt32 was = c->traceFlags;
    // DropProfiling has just removed a stale profiling bit, so the result follows what is wanted
    // now. With flags 3 and wanted 2 the drop leaves 2, and 2 is stored.
    c->traceFlags = (c->traceFlags & 1u) | wanted;
    if (!was && c->traceFlags) QXNoteLoopEvent();
    // The trace tool logs the run, the profiler starts the element's clock.
    if (c->traceFlags & 2u) TraceToolLogQERun(qe);
    if (c->traceFlags & 1u) ProfTimeSwitch(nullptr, qe);
}

void ExecNoteIdle(ExecContext* c) {
    if (c && (c->traceFlags & 1u)) DropProfiling(c);
}

// ---- Parameters and names -------------------------------------------------------

void ExecSetParams(const ExecParams& p) {
    gParams = p;
}
const ExecParams& ExecGetParams() {
    return gParams;
}
const char* ESysName(int32 index) {
    return index >= 0 && index < kESysFixed ? kESysTable[index].name : "extraESys";
}

// ---- Queues ------------------------------------------------------------------------

MgErr NewExecQ(ExecQ** out, int32 levels) {
    // Makes an empty queue with exactly the levels asked for. Only that many entries of lv exist
    // in the block, so a one-level queue has lv[0] and nothing behind it.
    if (!out) return kMgErrArg;
    *out = nullptr;
    if (levels < 1 || levels > kExecQMaxLevels) return kMgErrArg;
    auto* q = reinterpret_cast<ExecQ*>(DSNewPClr(int32(offsetof(ExecQ, lv) + sizeof(ExecQLevel) * levels)));
    if (!q) return kMgErrMemFull;
    q->sig = kExecQSig;
    q->levels = levels;
    *out = q;
    return kMgErrNone;
}

void DisposeExecQ(ExecQ* q) {
    if (q) DSDisposePtr(UPtr(q));
}

// Appends the element to the tail of its level, so elements of equal priority run in the order
// they were queued. The caller holds the lock of the owning PrEQ. Returns the new count, or the
// unchanged count when the element is refused.
int32 EnQUnprotected(ExecQ* q, QE* qe) {
    if (!q || q->sig != kExecQSig) {
        DWarn("NULL or bad ExecQ in EnQUnprotected!");
        return q ? q->count : 0;
    }
    if (QEBadForQueue(qe)) {
        DWarn("NULL or bad QE in EnQUnprotected!");
        return q->count;
    }
    if (LinkedIn(q, qe)) {
        DWarn("QE 0x%lx already queued; not linked twice", (unsigned long)uintptr_t(qe));
        return q->count;
    }
    // The level is the data space's priority, cut to what the queue has: priority 4 lands on level
    // 4 of a run queue but on level 0 of the one-level deferred queue. It is stored in the
    // element, so RemQUnprotected finds the right chain even if the priority changes meanwhile.
    int32 lvl = qe->ds ? qe->ds->priority : 0;
    if (lvl > q->levels - 1) lvl = q->levels - 1;
    if (lvl < 0) lvl = 0;
    qe->level = uInt8(lvl);
    qe->next = nullptr;
    ExecQLevel& L = q->lv[lvl];
    if (L.last)
        L.last->next = qe;
    else
        L.first = qe;
    L.last = qe;
    const int32 n = ++q->count;
    if (n == 1) QXNoteLoopEvent(); // a loop between two clumps looks at an empty queue's count
    return n;
}

// Takes the oldest element of the highest level that has one. next is cleared, without which
// LinkedIn would take the element for queued and refuse to link it again.
QE* DeQUnprotected(ExecQ* q) {
    if (!q || q->count == 0) return nullptr;
    for (int32 l = q->levels - 1; l >= 0; --l) {
        ExecQLevel& L = q->lv[l];
        if (QE* qe = L.first) {
            L.first = qe->next;
            if (!L.first) L.last = nullptr;
            qe->next = nullptr;
            --q->count;
            return qe;
        }
    }
    return nullptr;
}

// Unlinks one given element from the middle of its level. Returns 1 when it was found, 0 when it
// was not there or a check failed. The caller holds the lock.
int32 RemQUnprotected(ExecQ* q, QE* qe) {
    if (!q || q->sig != kExecQSig) {
        DWarn("NULL or bad ExecQ in EnQUnprotected!");
        return 0;
    }
    if (QEBadForQueue(qe)) {
        DWarn("NULL or bad QE in EnQUnprotected!");
        return 0;
    }
    // A stored level past the queue's levels would index beyond the block.
    if (qe->level > 5 || qe->level >= q->levels) {
        DWarn("bad QE priority in RemQUnprotected!");
        return 0;
    }
    ExecQLevel& L = q->lv[qe->level];
    QE* prev = nullptr;
    // Caps the walk at one step more than the number of queued elements, so a chain that loops
    // cannot hold the lock forever.
    int32 guard = q->count + 1;
    for (QE* e = L.first; e && guard-- > 0; prev = e, e = e->next) {
        if (e != qe) continue;
        if (prev)
            prev->next = e->next;
        else
            L.first = e->next;
        if (L.last == e) L.last = prev;
        e->next = nullptr;
        --q->count;
        return 1;
    }
    return 0;
}

// Trades the running element for a waiting one of the same or a higher priority and queues the
// running one behind its equals. For an element of priority 2, levels 4, 3 and 2 are looked at.
// Null means nothing there may displace it, and qe is then left unqueued.
QE* DeQSwapUnprotected(ExecQ* q, QE* qe) {
    if (!q || !qe) return nullptr;
    int32 own = qe->ds ? qe->ds->priority : 0;
    if (own > q->levels - 1) own = q->levels - 1;
    for (int32 l = q->levels - 1; l >= own; --l) {
        ExecQLevel& L = q->lv[l];
        if (QE* got = L.first) {
            L.first = got->next;
            if (!L.first) L.last = nullptr;
            got->next = nullptr;
            --q->count;
            EnQUnprotected(q, qe);
            return got;
        }
    }
    return nullptr;
}

int32 ExecQCount(const ExecQ* q) {
    return q ? q->count : 0;
}

// Writes three words for each queued element, lowest level first, and returns the place after the
// last one. The buffer needs room for three times the queue's count; the caller should hold the
// lock so that the count does not change in between.
int32* ExecQWalk(const ExecQ* q, int32* buffer) {
    if (!q || !buffer) return buffer;
    for (int32 l = 0; l < q->levels; ++l) {
        int32 guard = q->count;
        for (QE* e = q->lv[l].first; e && guard-- > 0; e = e->next) {
            *buffer++ = int32(e->index);
            *buffer++ = 0; // hilite-list words: none kept on this target yet
            *buffer++ = 0;
        }
    }
    return buffer;
}

void EnqExecQ(PrEQ* p, QE* qe) {
    if (!p) return;
    // After FinishExec has begun, the queues may be gone, so the element is counted and dropped
    // before p is touched.
    if (!Ld(gInitialised)) {
        ++gDropped;
        DWarn("element 0x%lx scheduled after the execution system stopped; dropped", (unsigned long)uintptr_t(qe));
        return;
    }
    ThMutexAcquire(p->lock);
    EnQUnprotected(p->runQ, qe);
    // Copied under the lock and acted on after its release, so the woken thread does not run
    // straight into a lock that is still held.
    int32 waiting = p->waiting;
    ThMutexRelease(p->lock);
    if (waiting > 0) {
        if (const PrEQWakeProc wake = __atomic_load_n(&p->wake, __ATOMIC_ACQUIRE)) wake();
        WakePrEQThreads(p, false);
    }
}

// Takes the next element for context c: the run queue by priority, then the deferred queue. With
// wait set it sleeps on the context's event until there is work or keepRunning is cleared. Returns
// null when there is nothing to do or the loop is to end.
QE* DeqExecQ(PrEQ* p, int32 wait, ExecContext* c) {
    bool counted = false;
    for (int32 rounds = 0;; ++rounds) {
        // The loop was entered to wait for one element. Once that element's state is 0 the loop
        // has done its job, and a context counted as waiting must be taken off the count before
        // leaving.
        if (c->synchQE && Ld(c->synchQE->state) == 0) {
            St(c->keepRunning, uInt32(0));
            QXNoteLoopEvent();
            if (counted) {
                ThMutexLock hold(p->lock);
                --p->waiting;
            }
            return nullptr;
        }
        QE* qe = nullptr;
        bool mustWait = false;
        ThMutexAcquire(p->lock);
        qe = DeQUnprotected(p->runQ);
        if (!qe) qe = DeQDeferred(p);
        if (!qe && wait && Ld(c->keepRunning)) {
            mustWait = true;
            if (c->wake && !counted) {
                // Raised under the same lock as the look into the queues. A thread that queues an
                // element later therefore sees the count and sends a wake, while an earlier one
                // has its element found above. counted keeps it to one increment however many
                // rounds follow: 0 to 1 on the first empty look, back to 0 when an element is
                // taken.
                ++p->waiting;
                counted = true;
            }
        } else if (counted) {
            --p->waiting;
            counted = false;
        }
        // One wake is sent per queued element, and it may reach a thread that finds its work
        // already taken. So a thread that leaves while work and waiters remain wakes the next one.
        bool more = p->waiting > 0 && (p->runQ->count > 0 || p->deferredQ->count > 0);
        ThMutexRelease(p->lock);
        if (mustWait) {
            ThEventWait(c->wake);
            // The wake may come from an occurrence rather than the queue. Its handlers run here
            // and may queue elements, which the next round picks up.
            OccurRunPending(int32(c->occurIndex));
            continue;
        }
        if (more) WakePrEQThreads(p, false);
        return qe;
    }
}

// Called between clumps: returns the element to run next, either qe itself or one it gave way to,
// in which case qe is already back in the queue. The unlocked look at the counts keeps the usual
// case, with nothing waiting, free of the lock.
QE* YieldQE(PrEQ* p, QE* qe) {
    if (!p) return qe;
    if (Ld(p->runQ->count) == 0 && Ld(p->deferredQ->count) == 0) return qe;
    ThMutexLock hold(p->lock);
    if (p->deferredQ->count > 0) {
        // Deferred elements join the run queue at every second yield that finds some. The first
        // such yield only sets the toggle, the next merges and clears it, so they wait at least
        // one extra turn.
        if (p->mergeToggle) {
            p->mergeToggle = 0;
            while (QE* d = DeQUnprotected(p->deferredQ))
                EnQUnprotected(p->runQ, d);
            p->deferredNotEmpty = 0;
        } else {
            p->mergeToggle = 1;
        }
    }
    QE* got = DeQSwapUnprotected(p->runQ, qe);
    return got ? got : qe;
}

void EnqPrRunQ(int32 esIndex, QE* qe) {
    if (!qe || (gCheckQE && !IsValidQE(qe))) {
        DWarn("NULL or bad QE in EnqPrRunQ! qe:0x%lx, esIdx:%ld", (unsigned long)uintptr_t(qe), long(esIndex));
        return;
    }
    // Null for an index out of range, for an extra system whose context is free and while the
    // execution system is not running.
    PrEQ* p = ESysPrEQ(esIndex);
    if (!p) {
        DWarn("bad dsExecSystemIndex in EnqPrRunQ! esIdx:%ld", long(esIndex));
        return;
    }
    // Noted before queueing: once the element is in the queue, another thread may take and run it,
    // and the tools would see the run before its scheduling.
    if (qe->ctx && qe->ctx->traceFlags) ExecNoteScheduled(qe->ctx, qe);
    EnqExecQ(p, qe);
}

// Chooses the queue for a ready element. One that is bound to a context goes back to that
// context's queue, so it stays on the same system; otherwise its data space decides.
void ScheduleQE(QE* qe) {
    if (!qe) {
        DWarn("NULL or bad QE in EnqPrRunQ! qe:0x%lx, esIdx:%ld", 0ul, -1l);
        return;
    }
    if (!Ld(gInitialised)) {
        ++gDropped;
        DWarn("element 0x%lx scheduled after the execution system stopped; dropped", (unsigned long)uintptr_t(qe));
        return;
    }
    if (qe->ctx && qe->ctx->prEQ) {
        EnqExecQ(qe->ctx->prEQ, qe);
        return;
    }
    QXDataSpaceHeader* ds = qe->ds;
    if (!ds) {
        DWarn("NULL or bad QE in EnqPrRunQ! qe:0x%lx, esIdx:%ld", (unsigned long)uintptr_t(qe), -1l);
        return;
    }
    // A choice of 255 means no fixed system: the data space's priority, at most 4, picks one, and
    // kind -1 becomes kind 1 in ESysIndexOf. Priority 3 thus gives what row 4 resolved to. Any
    // other choice uses the index cached in the data space.
    int32 idx = DSB(ds)->esysChoice == 255 ? ESysIndexOf(ds->priority > 4 ? 4 : ds->priority, -1) : DSA(ds)->cachedESys;
    EnqPrRunQ(idx, qe);
}

// Queues an element that should let others go first. It needs a context, since the deferred queue
// is found through it.
void EnqDeferredQE(QE* qe) {
    if (!qe || !qe->ctx || !qe->ctx->prEQ) {
        DWarn("NULL or bad QE in EnqDeferredQE");
        return;
    }
    if (!Ld(gInitialised)) {
        ++gDropped;
        DWarn("element 0x%lx scheduled after the execution system stopped; dropped", (unsigned long)uintptr_t(qe));
        return;
    }
    PrEQ* p = qe->ctx->prEQ;
    if (qe->ctx->traceFlags) ExecNoteScheduled(qe->ctx, qe);
    int32 waiting;
    {
        ThMutexLock hold(p->lock);
        // An element marked for abort skips the deferral, so ending it does not wait for the next
        // merge.
        if (qe->abortMark)
            EnQUnprotected(p->runQ, qe);
        else {
            EnQUnprotected(p->deferredQ, qe);
            p->deferredNotEmpty = 1;
        }
        waiting = p->waiting;
    }
    if (waiting > 0) WakePrEQ(p);
}

// Moves the deferred elements into the run queue in their order, each now filed under its own
// priority. The caller holds p->lock.
void MergeDeferred(PrEQ* p) {
    if (!p) return;
    while (QE* d = DeQUnprotected(p->deferredQ))
        EnQUnprotected(p->runQ, d);
    p->deferredNotEmpty = 0;
}

void MergeDeferredAndEnq(PrEQ* p, QE* qe) {
    if (!p) return;
    int32 waiting;
    {
        ThMutexLock hold(p->lock);
        // Merged before qe is added, so deferred elements of the same priority run ahead of it.
        MergeDeferred(p);
        if (qe) EnQUnprotected(p->runQ, qe);
        waiting = p->waiting;
    }
    if (waiting > 0 && qe) WakePrEQThreads(p, false);
}

// Covers the fixed systems' queues and not the extra ones. The locks are taken one at a time,
// never two together.
void MergeAllDeferredQueues() {
    for (int32 i = 0; i < gQueuesInUse && gPrEQs; ++i) {
        ThMutexLock hold(gPrEQs[i]->lock);
        MergeDeferred(gPrEQs[i]);
    }
}

// The caller holds p->lock. deferredNotEmpty is renewed here so that it follows the count after
// each removal.
QE* DeQDeferred(PrEQ* p) {
    QE* qe = DeQUnprotected(p->deferredQ);
    p->deferredNotEmpty = p->deferredQ->count > 0 ? 1 : 0;
    return qe;
}

// Signals threads of the queue that are inside their loop. Without all it stops at the first
// signal that ThEventSignal reports as successful, since one new element needs one thread.
void WakePrEQThreads(PrEQ* p, bool all) {
    if (!p || !p->firstCtx) return;
    for (int32 i = 0; i < p->threadCount; ++i) {
        ExecContext* c = &p->firstCtx[i];
        if (!Ld(c->inLoop) || !c->wake) continue;
        if (ThEventSignal(c->wake) && !all) break;
    }
}

void WakePrEQ(PrEQ* p) {
    if (!p) return;
    // Read once: the end of the execution system clears the main queue's
    // procedure while other threads (the select thread's occurrences) may
    // be waking the queue.
    if (const PrEQWakeProc wake = __atomic_load_n(&p->wake, __ATOMIC_ACQUIRE))
        wake();
    else
        WakePrEQThreads(p, false);
}

// Element numbers in a data space: 0 is none, 1 and 2 are the two built-in elements, and the table
// starts at 3. With elemCount 4 the numbers 3 to 6 give table entries 0 to 3. The comparison in 64
// bits keeps large unsigned numbers from turning negative.
QE* QEFromIdx(QXDataSpaceHeader* ds, uInt32 index) {
    if (!ds || index == 0) return nullptr;
    QE* qe = nullptr;
    if (index == 1)
        qe = DSElement1(ds);
    else if (index == 2)
        qe = DSEntryQE(ds);
    else if (index >= 3 && int64_t(index) - 3 < int64_t(DSB(ds)->elemCount) && DSB(ds)->elemTable)
        qe = &DSB(ds)->elemTable[index - 3];
    if (qe && qe->index != index) DWarn("wacky qeIndex in QEFromIdx");
    return qe;
}

// Checks an element by a round trip: its data space must carry the signature, and looking its
// index up there must lead back to the same address. It reads through qe and qe->ds, so both must
// point to readable memory.
bool IsValidQE(QE* qe) {
    if (!qe || !qe->ds) return false;
    if (std::memcmp(qe->ds->signature, kQXDataSpaceSignature, 4) != 0) return false;
    if (int64_t(qe->index) > int64_t(DSB(qe->ds)->elemCount) + 2) return false;
    return QEFromIdx(qe->ds, qe->index) == qe;
}

// ---- Tables --------------------------------------------------------------------------

int32 ESysIndexOf(int32 priority, int32 kind) {
    // Out-of-range input is mended rather than refused: priorities are cut to 0 to 4 and an
    // unknown kind, such as -1, becomes 1. The result is already resolved, so it names a system
    // that has threads.
    if (priority < 0) priority = 0;
    if (priority > 4) priority = 4;
    if (kind < 0 || kind > 5) kind = 1;
    return gESysIndexTable[priority][kind];
}

// An extra index carries a tag in its upper half and the table place, 26 to 89, in the lower. Bit
// 31 is ignored in the comparison.
bool IsExtraESysIndex(uInt32 index) {
    uInt32 low = index & 0xFFFF;
    return ((index >> 16) & 0x7FFF) == (kESysExtraTag >> 16) && low >= 26 && low <= 89;
}

int32 ESysResolved(int32 index) {
    if (index >= 0 && index < kESysFixed) return gESysResolved[index];
    if (IsExtraESysIndex(uInt32(index))) return int32(uInt32(index) & 0xFFFF);
    return -1;
}

PrEQ* ESysPrEQ(int32 index) {
    if (!gInitialised) return nullptr;
    if (index >= 0 && index < kESysFixed) return gPrEQTable[index];
    if (IsExtraESysIndex(uInt32(index))) return gPrEQTable[uInt32(index) & 0xFFFF];
    return nullptr;
}

ExecContext* ESysFirstContext(int32 index) {
    if (!gInitialised) return nullptr;
    if (index >= 0 && index < kESysFixed) return gECtxTable[index];
    if (IsExtraESysIndex(uInt32(index))) return gECtxTable[uInt32(index) & 0xFFFF];
    return nullptr;
}

int32 ESysThreadCount(int32 index) {
    return index >= 0 && index < kESysFixed ? gCfg[index].count : 0;
}
int32 ExecQueuesInUse() {
    return gQueuesInUse;
}
int32 ExecThreadsTotal() {
    return gThreads;
}
ExecContext* ExecContextAt(int32 i) {
    return gCtxs && i >= 0 && i < gCtxCount ? &gCtxs[i] : nullptr;
}
int32 ExecContextCount() {
    return gCtxCount;
}
// Threads of these priorities spin for the last stretch of a wait, see HardWaitUntil, and the tick
// leaves their time slices alone. By default this is priority 4 only.
bool ExecHardWaited(int32 priority) {
    return (priority == 4 && gHardTimeCritical) || (priority == 3 && gHardVeryHigh);
}
bool ExecInitialised() {
    return Ld(gInitialised);
}
bool ExecMultiThreaded() {
    return Ld(gExecMultiThreaded);
}
bool ExecFinished() {
    return gFinished;
}
ThMutex ExecCleanTblMutex() {
    return gCleanTbl;
}
ThMutex ExecProfileMutex() {
    return gProfile;
}
ThMutex ExecBatchDCOMutex() {
    return gBatchDCO;
}
int32 ExecDroppedAfterFinish() {
    return gDropped;
}

// ---- Start and end ---------------------------------------------------------------------

MgErr InitExec() {
    // Runs in stages: read the settings, count queues and threads, build queues and contexts,
    // resolve the routing, then open for use. It starts no execution threads. A failure at any
    // stage goes through FinishExec, which copes with a half-built state.
    if (gInitialised) return kMgErrNone;
    // Compiled code tells a substring output from a string output by bit 31
    // of its address: what it is handed from here on lies below 2 GB.
    pl::ReserveUpperAddressSpace();
    gFinished = false;
    gDropped = 0;
    gLeaked = false;
    // A reset asked of an earlier run's threads is not this run's: its
    // first tick must not take every slice for it.
    St(gResetPending, int32(0));
    gHardVeryHigh = CfgReadBool("HardWaitVeryHigh", false);
    gHardTimeCritical = CfgReadBool("HardWaitTimeCritical", true);
    gCheckQE = CfgReadBool("checkQElements", false);
    ExtCallReadSettings();
    gThreadsPerSystem = 4;
    gDefaultCount = 4;
    gTpsConfigured = ReadToken(kESysTokenFirst, &gThreadsPerSystem);
    if (gThreadsPerSystem < 0) gThreadsPerSystem = -1;
    gPerSystemConfigured = false;
    for (int32 i = 0; i < kESysFixed; ++i) {
        gCfg[i] = {kESysTable[i].count,   0, 0, kESysTable[i].fallback, kESysTable[i].firstOfKind,
                   kESysTable[i].priority};
        if (i == 0) continue;
        int32 v = 0;
        // A stored count for one system takes effect only when the general setting is -1.
        // Otherwise it is merely noticed in gPerSystemConfigured when it differs from the default.
        if (ReadToken(kESysTokenFirst + i, &v)) {
            if (v != kESysTable[i].count) gPerSystemConfigured = true;
            if (gThreadsPerSystem == -1) gCfg[i].count = v < 0 ? -1 : v;
        } else if (gHardVeryHigh && kESysTable[i].priority == 3) {
            gCfg[i].count = 1;
        }
    }
    if (gThreadsPerSystem != 0) {
        int32 limits[3] = {1, 3, 1};
        ThGetPriorityLimits(limits);
        for (int32 i = 1; i < kESysFixed; ++i) {
            int32 pr = gCfg[i].priority;
            // Priorities that the thread manager cannot provide lose their threads, and
            // ResolveTables then sends them to their fallback. With limits[1] at 3, priority 2
            // stays, because 5 - 2 is not above 3; with 2 it would go while priority 3 stays.
            if ((pr == 0 && 0 > limits[0]) || (pr >= 2 && 5 - pr > limits[1])) gCfg[i].count = 0;
        }
    }
    gQueuesInUse = 1;
    gThreads = 1;
    gCfg[0].count = 1;
    // With default settings each group has three systems of 4 threads and one of 1, so 13 threads
    // on 4 queues. Five groups and the main thread make 66 threads and 21 queues; the 64 extra
    // ones bring the arrays to 130 contexts and 85 queues.
    for (int32 i = 1; i < kESysFixed; ++i) {
        int32& n = gCfg[i].count;
        if (gThreadsPerSystem == 0)
            n = 0;
        else if (n == -1)
            n = gThreadsPerSystem == -1 ? gDefaultCount : gThreadsPerSystem;
        if (n) {
            ++gQueuesInUse;
            gThreads += n;
        }
    }
    St(gExecMultiThreaded, true);
    MgErr err = ThMutexCreate(&gExecSystemRights, "gExecSystemRights");
    if (!err) err = ResetListCreate();
    if (err) {
        FinishExec();
        return err;
    }
    ThMutexAcquire(gExecSystemRights);
    gPrEQCount = gQueuesInUse + kESysExtra;
    // Zeroed, so FinishExec can walk the whole array after a failure halfway: places not yet
    // filled are null, and DisposePrEQ skips them.
    gPrEQs = reinterpret_cast<PrEQ**>(DSNewPClr(int32(sizeof(PrEQ*)) * gPrEQCount));
    gCtxCount = gThreads + kESysExtra;
    gCtxs = reinterpret_cast<ExecContext*>(DSNewPClr(int32(sizeof(ExecContext)) * gCtxCount));
    if (!gMainWake) err = ThEventCreate(&gMainWake, nullptr, false);
    if (!err && !gThreadReady) err = ThEventCreate(&gThreadReady, nullptr, false);
    if (!gPrEQs || !gCtxs) err = kMgErrMemFull;
    int32 made = 0, ctxPos = 0;
    for (int32 i = 0; i < kESysFixed && !err; ++i) {
        if (!gCfg[i].count) continue;
        PrEQ* p = nullptr;
        err = NewPrEQ(&p, uInt32(i), kESysTable[i].name);
        if (err) break;
        gPrEQs[made] = p;
        gCfg[i].runQueue = made++;
        // A system's contexts lie side by side. WakePrEQThreads, the tick and StartESystemThreads
        // rely on this when they step from firstCtx through threadCount entries.
        gCfg[i].firstCtx = ctxPos;
        p->firstCtx = &gCtxs[ctxPos];
        p->threadCount = gCfg[i].count;
        for (int32 t = 0; t < gCfg[i].count && !err; ++t) {
            ExecContext* c = &gCtxs[ctxPos];
            InitExecContext(c, p, uInt32(i), KindOfIndex(i), gCfg[i].priority, ctxPos);
            // The main context shares an event that lives on from one InitExec run to the next,
            // which is why FinishExec does not destroy it.
            if (i == 0)
                c->wake = gMainWake;
            else
                err = ThEventCreate(&c->wake, nullptr, false);
            ++ctxPos;
        }
        if (i == 0) {
            p->wake = MainWakeProc;
            // The main queue counts as waited on from the start, even while the main thread is
            // outside DeqExecQ. EnqExecQ therefore calls the wake procedure for each element
            // queued there.
            p->waiting = 1;
        }
    }
    if (!err && made != gQueuesInUse) DWarn("Inconsistent Execution initializaton");
    if (!err) {
        // The main thread's context.
        ExecContext* c0 = &gCtxs[0];
        c0->thread = ThThreadSelf();
        BindContext(c0);
        int32 ti = ThThreadGetIndex(nullptr);
        c0->occurIndex = uInt32(ti);
        if (ti < kThMaxThreads) {
            OccurAliasThread(ti, ti);
            OccurSetThreadNotifyProc(ti, PrEQNotify, gPrEQs[0]);
        }
        err = ThMutexCreate(&gExtraLock, "gExtraContextRights");
        if (!err) err = ThEventCreate(&gFreeEvent, nullptr, false);
    }
    // Each extra system gets one queue and one context of its own, at priority 4. They are chained
    // into the free list in order, and the thread comes later through GetExecContext or
    // StartNewExtraESystem.
    for (int32 i = 0; i < kESysExtra && !err; ++i) {
        uInt32 idx = kESysExtraTag | uInt32(kESysFixed + i);
        PrEQ* p = nullptr;
        err = NewPrEQ(&p, idx, "extraESys");
        if (err) break;
        gPrEQs[gQueuesInUse + i] = p;
        ExecContext* c = &gCtxs[gThreads + i];
        InitExecContext(c, p, idx, kExecKindExtra, 4, gThreads + i);
        err = ThEventCreate(&c->wake, nullptr, false);
        p->firstCtx = c;
        p->threadCount = 1;
        c->nextFree = i + 1 < kESysExtra ? gThreads + i + 1 : -1;
    }
    gFreeHead = err ? -1 : gThreads;
    ThMutexRelease(gExecSystemRights);
    if (!err) {
        // The tables must be complete before gInitialised is set, because ESysPrEQ starts to hand
        // out their entries from then on.
        ResolveTables();
        ++gExecGeneration;
        gInitialised = true; // the tick and threads may look from here on
        // Failing to start the tick is no error for InitExec: execution goes on without time
        // slicing.
        if (gParams.countdown && StartTimeSlicing(true) != kMgErrNone) St(gTimeSlicing, false);
        err = ThMutexCreate(&gCleanTbl, "gCleanTblMutex");
        if (!err) err = ThMutexCreate(&gPurge, "gPurgeMutex");
        if (!err) err = ThMutexCreate(&gProfile, "gProfileMutex");
        if (!err) err = ThMutexCreate(&gBatchDCO, "gBatchDCOUpdatesMutex");
    }
    if (err) {
        FinishExec();
        return err;
    }
    gGlobals[1] = int32(uintptr_t(gPrEQs));
    gGlobals[2] = int32(uintptr_t(gCtxs));
    return kMgErrNone;
}

// Ends the execution system, or clears away what a failed InitExec left. The order matters: refuse
// new work, silence the wake-ups and the tick, stop the threads, and only then free what they
// used.
void FinishExec() {
    DPrintf("FINISH EXEC: Start");
    const bool wasInit = gInitialised;
    St(gInitialised, false);
    gFinished = true;
    // Data spaces made from here on have no execution threads to share with.
    St(gExecMultiThreaded, false);
    // WakePrEQ reads this pointer once with acquire order, so a thread waking the queue at this
    // moment either calls the procedure or sees null, never a half-changed value.
    if (gPrEQs && gPrEQs[0]) __atomic_store_n(&gPrEQs[0]->wake, PrEQWakeProc(nullptr), __ATOMIC_RELEASE);
    if (gCtxs && gCtxs[0].thread) OccurSetThreadNotifyProc(int32(gCtxs[0].occurIndex), nullptr, nullptr);
    // The tick walks gPrEQs and gCtxs, so it is taken out before they are freed.
    StartTimeSlicing(false);
    if (gExecSystemRights) ThMutexAcquire(gExecSystemRights);
    bool allStopped = true;
    // StartESystemThreads refuses to work before initialisation is complete, so after a failed
    // InitExec there are no threads to stop. Context 0 is left out because it belongs to the main
    // thread.
    if (gCtxs && wasInit) {
        allStopped = StopContexts(&gCtxs[1], gCtxCount - 1, "FINISH EXEC");
        for (int32 i = 1; i < gCtxCount; ++i)
            if (gCtxs[i].thread && gCtxs[i].kind != kExecKindExtra)
                OccurSetThreadNotifyProc(int32(gCtxs[i].occurIndex), nullptr, nullptr);
    }
    DPrintf("FINISH EXEC: Disposing Threads");
    if (!allStopped) {
        // A thread still inside VI code may touch its queue and context: keep
        // them (reachable, for leak checkers too).
        gLeaked = true;
        if (gKeptCount < 64) {
            gKept[gKeptCount][0] = gPrEQs;
            gKept[gKeptCount][1] = gCtxs;
            gKept[gKeptCount][2] = gExtraLock;
            gKept[gKeptCount++][3] = gFreeEvent;
        }
        DWarn("FINISH EXEC: threads did not stop; their queues and contexts are kept");
    }
    if (gCtxs && gCtxs[0].sig == kECtxSig) {
        ThThread t = ThThreadSelf();
        void* data = nullptr;
        // The binding is removed only if the calling thread is really tied to context 0. Otherwise
        // CurExecContext would go on returning an address that is freed below.
        if (t && ThThreadGetInfo(t, &data) == int32(kECtxSig) && data == &gCtxs[0]) ThThreadSetInfo(t, nullptr, 0);
    }
    if (!gLeaked) {
        for (int32 i = 0; gPrEQs && i < gPrEQCount; ++i)
            DisposePrEQ(gPrEQs[i]);
        for (int32 i = 1; gCtxs && i < gCtxCount; ++i)
            if (gCtxs[i].wake && gCtxs[i].wake != gMainWake) ThEventDestroy(gCtxs[i].wake);
        if (gPrEQs) DSDisposePtr(UPtr(gPrEQs));
        if (gCtxs) DSDisposePtr(UPtr(gCtxs));
    }
    gPrEQs = nullptr;
    gCtxs = nullptr;
    gPrEQCount = gCtxCount = 0;
    // Clears the routing so that no lookup can lead to freed queues or contexts.
    std::memset(gPrEQTable, 0, sizeof gPrEQTable);
    std::memset(gECtxTable, 0, sizeof gECtxTable);
    gQueuesInUse = gThreads = 0;
    gFreeHead = -1;
    gGlobals[1] = gGlobals[2] = 0;
    if (gExecSystemRights) ThMutexRelease(gExecSystemRights);
    ThMutexDestroy(gExecSystemRights);
    gExecSystemRights = nullptr;
    if (!gLeaked) {
        ThMutexDestroy(gExtraLock);
        ThEventDestroy(gFreeEvent);
    }
    gExtraLock = nullptr;
    gFreeEvent = nullptr;
    DisposeCleanupTable();
    ThMutexDestroy(gCleanTbl);
    ThMutexDestroy(gPurge);
    ThMutexDestroy(gProfile);
    ThMutexDestroy(gBatchDCO);
    gCleanTbl = gPurge = gProfile = gBatchDCO = nullptr;
    ResetListDispose();
    DPrintf("FINISH EXEC: Completed");
}

// ---- Threads ------------------------------------------------------------------------------

MgErr StartESystemThreads(int32 index) {
    // Starts the missing threads of one system and waits until each is in its loop. It may be
    // called again, as contexts with a thread are passed over. The index must name a system with
    // threads of its own, so callers resolve it first.
    if (!gInitialised || index < 1 || index >= kESysFixed || !gCfg[index].count) return kMgErrArg;
    ExecContext* first = &gCtxs[gCfg[index].firstCtx];
    int32 firstOcc = -1;
    for (int32 t = 0; t < gCfg[index].count; ++t) {
        ExecContext* c = &first[t];
        if (c->thread) {
            if (firstOcc < 0) firstOcc = int32(c->occurIndex);
            continue;
        }
        St(c->keepRunning, uInt32(1));
        ThThread th = nullptr;
        MgErr err = ThThreadCreate(&th, ExecThreadMain, reinterpret_cast<void*>(intptr_t(c->ownIndex)));
        if (err) return err;
        c->thread = th;
        int32 ti = ThThreadGetIndex(th);
        // All threads of a system share the occurrence queue of the first one. If their indexes
        // are 5, 6 and 7, then 6 and 7 become aliases of 5, and a single notify procedure wakes
        // the common run queue.
        if (firstOcc < 0) {
            firstOcc = ti;
            OccurAliasThread(ti, ti);
            OccurSetThreadNotifyProc(ti, PrEQNotify, c->prEQ);
        } else {
            OccurAliasThread(ti, firstOcc);
        }
        for (int32 k = 0; k < gCfg[index].count; ++k)
            first[k].occurIndex = uInt32(firstOcc);
        // Stored after thread and occurIndex are in place, because ExecThreadMain enters its loop
        // as soon as it sees this, and DeqExecQ uses occurIndex there.
        St(c->started, uInt32(1));
        ThEventSignal(c->wake);
        auto deadline = Clock::now() + std::chrono::milliseconds(gParams.threadStartWaitMs);
        while (!Ld(c->inLoop)) {
            int32 left = MsLeft(deadline);
            if (!left) break;
            ThEventWaitTimeout(gThreadReady, left < 100 ? left : 100);
        }
        if (!Ld(c->inLoop)) {
            DWarn("execution thread of %s did not start", kESysTable[index].name);
            return kMgErrGeneric;
        }
    }
    return kMgErrNone;
}

// Starts the threads that loaded VIs may need, besides those for the given priority. Kind 1 counts
// as used in any case.
void StartThreadsForLoadedVIs(int32 priority) {
    if (!gInitialised) return;
    bool prUsed[5] = {};
    bool kindUsed[6] = {};
    kindUsed[1] = true;
    if (priority >= 0 && priority <= 4) prUsed[priority] = true;
    int32 guard = 0;
    {
        // The list is held only while the needs are collected. Starting threads can take long and
        // happens after the hold has ended.
        QXVIListHold hold;
        for (VIRec* vi = VIListHead(); vi && guard < 1000000; vi = vi->nextVI, ++guard) {
            if (vi->viType != kVITypeVI || (QXFlagsB(vi) & kVIFlag2Excluded)) continue;
            if (vi->priority <= 4) prUsed[vi->priority] = true;
            if (vi->execSystem >= 1 && vi->execSystem <= 5) kindUsed[vi->execSystem] = true;
        }
    }
    for (int32 i = 1; i < kESysFixed; ++i) {
        int32 kind = int32(KindOfIndex(i));
        // Priorities and kinds are collected apart, so every combination is started. A VI of
        // priority 3 in kind 1 and one of priority 1 in kind 2 also bring up priority 1 of kind 1
        // and priority 3 of kind 2.
        if (!kindUsed[kind] || !prUsed[kESysTable[i].priority]) continue;
        int32 r = gESysResolved[i];
        if (r > 0 && gCfg[r].count) StartESystemThreads(r);
    }
}

ExecContext* CurExecContext() {
    return static_cast<ExecContext*>(QXThreadSelfData(int32(kECtxSig)));
}

ExecContext* MainExecContext() {
    return gCtxs ? &gCtxs[0] : nullptr;
}

bool IsUIThread() {
    ExecContext* c = CurExecContext();
    return c && c->esIndex == 0;
}

// A thread of another system counts as executing by having a context. The main thread does so only
// while the nested flag is set, since it also does other work.
bool IsExecutingVICode() {
    ExecContext* c = CurExecContext();
    if (!c) return false;
    return c->esIndex != 0 || Ld(gNested) != 0;
}

// Returns the former value so that the caller can restore it; nested calls then do not clear the
// flag for the outer one.
bool SetNestedExecFlag(bool value) {
    return std::atomic_ref<int32>(gNested).exchange(value ? 1 : 0) != 0;
}

// A foreign thread that ends without giving its context back (ReleaseThreadEC)
// gives it back here, at its own exit: the context goes back to the free
// list and the pseudo-thread record made for the thread is destroyed by the
// thread itself, the only one allowed to.
struct AdoptedThreadGuard {
    ExecContext* ctx = nullptr;
    ThThread made = nullptr; // pseudo-thread record made at adoption
    uInt32 generation = 0;
    ~AdoptedThreadGuard() {
        // A later InitExec may have built new contexts, and ctx would then point into memory of
        // the earlier run. The generation is compared before ctx is read for that reason.
        if (ctx && gInitialised && generation == gExecGeneration) {
            ThMutexLock hold(gExtraLock);
            if (ctx->started == 2 && ctx->kind == kExecKindExtra) {
                if (ctx->thread) ThThreadSetInfo(ctx->thread, nullptr, 0);
                FreeExtraExecContextLocked(ctx);
            }
        }
        if (made) ThThreadDestroy(made);
    }
};
thread_local AdoptedThreadGuard tAdopted;

bool ExecQuitRequested() {
    return AppQuitInProgress();
}

// Lets threads blocked in TakeExtraExecContext test for a quit at once instead of after their 1
// second timeout.
void ExecWakeContextWaiters() {
    if (gFreeEvent) ThEventSignal(gFreeEvent);
}

// Returns the calling thread's context and, for a thread from outside, lends it an extra one. This
// may block while all extra contexts are taken. Null means that none could be had.
ExecContext* GetExecContext() {
    if (ExecContext* c = CurExecContext()) return c;
    if (!gInitialised) return nullptr;
    ThThread t = ThThreadSelf();
    const bool madeRecord = !t;
    if (!t && (ThPseudoThreadCreate(&t) != kMgErrNone || !t)) return nullptr;
    if (madeRecord && t != ThThreadSelf()) DWarn("GetExecContext: adopted thread has no record of its own");
    // Remembered before the context is asked for, so the record is destroyed at thread exit even
    // if no context can be lent.
    if (madeRecord) tAdopted.made = t;
    ExecContext* c = TakeExtraExecContext();
    if (!c) return nullptr;
    tAdopted.ctx = c;
    tAdopted.generation = gExecGeneration;
    c->thread = t;
    c->started = 2; // an adopted thread
    ThThreadSetInfo(t, c, int32(kECtxSig));
    int32 ti = ThThreadGetIndex(t);
    c->occurIndex = uInt32(ti);
    OccurAliasThread(ti, ti);
    OccurSetThreadNotifyProc(ti, PrEQNotify, c->prEQ);
    return c;
}

// Gives a lent context back. Without force it does so only when another thread is waiting for one;
// otherwise the thread keeps it and its next GetExecContext returns at once.
void ReleaseForeignExecContext(bool force) {
    ExecContext* c = CurExecContext();
    if (!c || c->kind != kExecKindExtra || c->started != 2) return;
    ThMutexLock hold(gExtraLock);
    if (!force && gFreeWaiters == 0) return;
    ThThread t = c->thread;
    if (t) ThThreadSetInfo(t, nullptr, 0);
    FreeExtraExecContextLocked(c);
    // Makes the guard forget the context, or the thread's exit would free it a second time while
    // it may already serve another thread. The thread record stays with the guard.
    if (tAdopted.ctx == c) tAdopted.ctx = nullptr;
}

// Starts an extra system with a thread of its own and returns its tagged index, or -1 when no
// context or thread is to be had. The index is returned even if the thread has not reached its
// loop within the bound.
int32 StartNewExtraESystem() {
    ExecContext* c = TakeExtraExecContext();
    if (!c) return -1;
    St(c->keepRunning, uInt32(1));
    ThThread th = nullptr;
    if (ThThreadCreate(&th, ExecThreadMain, reinterpret_cast<void*>(intptr_t(c->ownIndex))) != kMgErrNone) {
        ThMutexLock hold(gExtraLock);
        FreeExtraExecContextLocked(c);
        return -1;
    }
    c->thread = th;
    int32 ti = ThThreadGetIndex(th);
    c->occurIndex = uInt32(ti);
    OccurAliasThread(ti, ti);
    OccurSetThreadNotifyProc(ti, PrEQNotify, c->prEQ);
    St(c->started, uInt32(1));
    ThEventSignal(c->wake);
    auto deadline = Clock::now() + std::chrono::milliseconds(gParams.threadStartWaitMs);
    while (!Ld(c->inLoop) && MsLeft(deadline))
        ThEventWaitTimeout(gThreadReady, 100);
    DPrintf("StartNewExtraESystem: ESystemIndex=%d", int(c->esIndex));
    return int32(c->esIndex);
}

// Returns 1 for an index that is not an extra one or when the system is not running, otherwise 0,
// also when the context is already free or its thread did not stop.
int32 StopExtraESystem(int32 index) {
    if (!IsExtraESysIndex(uInt32(index)) || !gInitialised) return 1;
    DPrintf("StopExtraESystem: ESystemIndex=%d", int(index));
    ExecContext* c = gECtxTable[uInt32(index) & 0xFFFF];
    if (!c) return 0;
    bool stopped = StopContexts(c, 1, "StopExtraESystem");
    DPrintf("StopExtraESystem: Disposing Threads");
    if (!stopped) return 0; // still in VI code: the context stays taken
    ThMutexLock hold(gExtraLock);
    FreeExtraExecContextLocked(c);
    return 0;
}

// Waits precisely for threads of hard-waited priority: sleeps until 1 ms before the target, then
// spins on the clock. Returns 0 without waiting for other threads, which must wait some other way.
int32 HardWaitUntil(ExecContext* c, uInt32 target, uInt32 now) {
    if (!c || !ExecHardWaited(c->priority)) return 0;
    // The signed difference survives the wrap of the millisecond counter: target 5 and now
    // 0xFFFFFFFE differ by 7.
    if (int32(target - now) > 1) ThSleepUntil(target - 1, now);
    for (int32 guard = 0; int32(target - MilliSecs()) > 0 && guard < 100000000; ++guard) {
    }
    return 1;
}

// Waits until no context from 1 on runs an element of this data space; the main thread's context
// is not looked at. Gives up with an error after idleWaitMs, and the data space must then be
// treated as still in use.
MgErr WaitDataSpaceIdle(QXDataSpaceHeader* ds) {
    if (!ds || !gCtxs) return kMgErrNone;
    auto busy = [&]() -> ExecContext* {
        for (int32 i = 1; i < gCtxCount; ++i) {
            QE* qe = Ld(gCtxs[i].current);
            if (qe && qe->ds == ds) return &gCtxs[i];
        }
        return nullptr;
    };
    auto deadline = Clock::now() + std::chrono::milliseconds(gParams.idleWaitMs);
    while (ExecContext* c = busy()) {
        int32 left = MsLeft(deadline);
        if (!left) {
            DWarn("WaitDataSpaceIdle: data space 0x%lx still runs on context %ld", (unsigned long)uintptr_t(ds),
                  long(c->ownIndex));
            return kMgErrGeneric;
        }
        // A background thread is lifted to normal priority during the wait so that it can finish,
        // then put back. gThreadReady tells of threads entering or leaving their loops, not of
        // finished elements, so the wait is in effect a look every 10 ms or less.
        if (c->priority == 0 && c->thread) ThThreadSetPriority(c->thread, 1);
        ThEventWaitTimeout(gThreadReady, left < 10 ? left : 10);
        if (c->priority == 0 && c->thread) ThThreadSetPriority(c->thread, 0);
    }
    return kMgErrNone;
}

ThEvent ExecMainWakeEvent() {
    return gMainWake;
}

// The main thread can be waiting for window events or on its wake event, so both are told.
void ExecNoteMainWork() {
    WNoteEventPending();
    if (gMainWake) ThEventSignal(gMainWake);
}

// ---- Time slicing ------------------------------------------------------------------------

MgErr StartTimeSlicing(bool on) {
    if (on) {
        MgErr err = CDMgrInit();
        if (err) return err;
        CDMgrSetTickProc(TimeSliceTick);
        St(gTimeSlicing, true);
        return kMgErrNone;
    }
    if (Ld(gTimeSlicing)) {
        // The procedure is taken out before the service ends, so that no tick is still directed at
        // this code.
        CDMgrSetTickProc(nullptr);
        CDMgrFinish();
        St(gTimeSlicing, false);
    }
    return kMgErrNone;
}

uInt32 ExecEventHoldOff() {
    return Ld(gTimeSlicing) ? 1u : 0u;
}

void ExecSetResetPending() {
    St(gResetPending, int32(1));
}

// Counts down the slices of running threads, but only where other work waits. A queue with nothing
// pending takes no time from its threads, so a lone element is not interrupted.
void TimeSliceTick() {
    if (!Ld(gInitialised)) return;
    // A reset was asked for: all slices go to 0 so that running code gives way soon and can notice
    // the reset. The normal countdown is left out for this tick.
    if (std::atomic_ref<int32>(gResetPending).exchange(0)) {
        for (int32 i = 0; i < gCtxCount; ++i)
            std::atomic_ref<int32>(gCtxs[i].timeSlice).store(0, std::memory_order_relaxed);
        QXNoteLoopEvent();
        return;
    }
    gRotate = (gRotate + 1) & 0x7FFFFFFF;
    bool lowered = false;
    for (int32 q = 0; q < gQueuesInUse; ++q) {
        PrEQ* p = gPrEQs[q];
        ExecContext* first = p->firstCtx;
        if (!first || !Ld(first->inLoop) || ExecHardWaited(first->priority)) continue;
        // The number of threads that should give way: one for pending occurrences plus one per
        // queued element, at most all. With 4 threads, 2 queued elements and gRotate at 3 modulo
        // 4, contexts 3 and 0 are lowered.
        int32 n =
            (OccurThreadHasPending(int32(first->occurIndex)) ? 1 : 0) + Ld(p->runQ->count) + Ld(p->deferredQ->count);
        if (n > p->threadCount) n = p->threadCount;
        for (int32 k = 0; k < p->threadCount && n > 0; ++k) {
            // The start moves on by one with each tick, so the loss is spread over the threads.
            // Contexts whose slice is already 0 are passed over without using up n.
            ExecContext* c = &first[(gRotate + k) % p->threadCount];
            std::atomic_ref<int32> w(c->timeSlice);
            int32 v = w.load(std::memory_order_relaxed);
            if (v > 0) {
                w.store(v - 1, std::memory_order_relaxed);
                lowered = true;
                --n;
            }
        }
    }
    if (lowered) QXNoteLoopEvent();
}

// ---- Exported configuration ------------------------------------------------------------------

MgErr ConfigExec(UHandle h, int32 selector) {
    // Exchanges the configuration as 28 words: the number 27, the counts of systems 1 to 25, the
    // threads per system and the default count. Selector 0 reads the values in force, 1 the stored
    // preferences, and 2 stores new ones. In the last two words and the counts, -2 stands for not
    // set.
    if (!h || selector < 0 || selector > 2) return kMgErrArg;
    constexpr int32 kWords = 28;
    int32 size = DSGetHandleSize(h);
    int32 first = 0;
    if (size >= 4) std::memcpy(&first, *h, 4);
    if (selector == 2) {
        // Storing needs a block that is already well formed. The reading selectors bring the
        // handle to the right size instead.
        if (size < kWords * 4 || first != 27) return kMgErrArg;
    } else if (size < kWords * 4 || first != 27) {
        if (MgErr err = DSSetHandleSize(h, kWords * 4)) return err;
        first = 27;
        std::memcpy(*h, &first, 4);
    }
    int32 w[kWords];
    std::memcpy(w, *h, sizeof w);
    if (selector == 0) {
        for (int32 i = 1; i <= 25; ++i)
            w[i] = gCfg[i].count;
        w[26] = gTpsConfigured ? gThreadsPerSystem : -2;
        w[27] = gDefaultCount;
    } else if (selector == 1) {
        for (int32 i = 1; i <= 25; ++i)
            if (!ReadToken(kESysTokenFirst + i, &w[i])) w[i] = -2;
        if (!ReadToken(kESysTokenFirst, &w[26])) w[26] = -2;
        w[27] = 4;
    } else {
        bool any = false;
        for (int32 i = 1; i <= 25; ++i) {
            std::string key = PrefTokenName(kESysTokenFirst + i);
            // Counts of single systems are stored only when the threads per system are -1, the
            // case in which InitExec uses them. With word 26 at 4 and word 7 at 2, the preference
            // of system 7 is removed and 4 is stored. gCfg is not changed; the values count from
            // the next InitExec.
            if (w[26] == -1 && w[i] != -2) {
                CfgWrite(kCfgInt32, key.c_str(), &w[i]);
                any = true;
            } else {
                CfgRemove(key.c_str());
            }
        }
        gPerSystemConfigured = any;
        std::string key = PrefTokenName(kESysTokenFirst);
        if (w[26] == -2)
            CfgRemove(key.c_str());
        else
            CfgWrite(kCfgInt32, key.c_str(), &w[26]);
        return kMgErrNone;
    }
    std::memcpy(*h, w, sizeof w);
    return kMgErrNone;
}

// Reads and sets the info word of the calling thread's context, and hands out addresses as 32-bit
// values. A thread without a context gets 0, and so does an unknown selector.
int32 GetSetQXInfo(int32 selector, int32 value) {
    ExecContext* c = CurExecContext();
    if (!c) return 0;
    switch (selector) {
    case 0:
        return c->info ? *c->info : 0;
    case 1: {
        if (!c->info) return 0;
        int32 old = *c->info;
        *c->info = value;
        return old;
    }
    case 2:
        // The value is widened as unsigned, so an address with bit 31 set is not spread into the
        // upper half of a 64-bit pointer.
        c->info = reinterpret_cast<int32*>(uintptr_t(uInt32(value)));
        return 0;
    case 3:
        return c->info ? int32(uintptr_t(c->info) + 4) : 0;
    case 4:
        return int32(uintptr_t(gGlobals));
    default:
        return 0;
    }
}

bool QEQueuedOn(PrEQ* p, QE* qe) {
    if (!p || !qe) return false;
    // A quick look first (the usual answer is no); the lock only confirms.
    if (!QEMaybeQueuedOn(p, qe)) return false;
    // LinkedIn reads next and the tail of the level, which other threads change under this lock,
    // so the answer is settled here. It is tested against the run queue's tails, not the deferred
    // queue's.
    ThMutexLock hold(p->lock);
    return LinkedIn(p->runQ, qe);
}
