// Execution systems, run queues and execution contexts: the 26 fixed systems
// and the 64 extra ones, their run queues (PrEQ) and priority queues (ExecQ),
// the per-thread contexts, the execution threads, the time-slice tick and the
// thread configuration. See execsys.cpp for the locking rules.
#pragma once

#include <atomic>

#include "qxapi/lists.h"
#include "qxsource/exec/execrecords.h"
#include "qxtypes.h"

constexpr int32 kESysFixed = 26;
constexpr int32 kESysExtra = 64;
constexpr int32 kESysTotal = kESysFixed + kESysExtra;
constexpr uInt32 kESysExtraTag = 0x12480000;
constexpr int32 kESysTokenFirst = 139; // token 139: threads per system; 140..164: systems 1..25

// Static configuration of one fixed execution system.
struct ESysConfigEntry {
    int32 count;    // -1 default, 0 none
    int32 runQueue; // filled at start-up
    int32 firstCtx; // filled at start-up
    int32 fallback;
    int32 firstOfKind;
    int32 priority;
};
const char* ESysName(int32 index);

// Waits and services that tests shorten or replace.
struct ExecParams {
    int32 threadStartWaitMs = 10000; // a new thread must enter its loop within this
    int32 finishWaitMs = 10000;      // FinishExec / StopExtraESystem wait per thread
    int32 idleWaitMs = 10000;        // WaitDataSpaceIdle bound
    int32 resetWaitMs = 30000;       // ResetVI with wait bound
    bool countdown = true;           // start the countdown service for the tick
};
void ExecSetParams(const ExecParams& p);
const ExecParams& ExecGetParams();

// Start and end.
MgErr InitExec();
void FinishExec();
bool ExecInitialised();
bool ExecFinished(); // FinishExec ran since the last InitExec
// Execution is multi-threaded: set by InitExec, cleared by FinishExec. Data
// spaces record it when made; their transfer locks and update queues follow it.
bool ExecMultiThreaded();

// Exported configuration and per-thread info.
extern "C" {
QX_EXPORT MgErr ConfigExec(UHandle h, int32 selector);
QX_EXPORT int32 GetSetQXInfo(int32 selector, int32 value);
}

// Tables and lookups.
int32 ESysIndexOf(int32 priority, int32 kind);
int32 ESysResolved(int32 index); // -1 for a bad index
PrEQ* ESysPrEQ(int32 index);     // null for a bad index or one without queue
ExecContext* ESysFirstContext(int32 index);
int32 ESysThreadCount(int32 index); // configured final count of a fixed system
bool IsExtraESysIndex(uInt32 index);
int32 ExecQueuesInUse();
int32 ExecThreadsTotal();
ExecContext* ExecContextAt(int32 i);
int32 ExecContextCount();
bool ExecHardWaited(int32 priority);

// Contexts.
ExecContext* CurExecContext();
ExecContext* MainExecContext();
bool IsUIThread();
bool IsExecutingVICode();
bool SetNestedExecFlag(bool value);
ExecContext* GetExecContext();
void ReleaseForeignExecContext(bool force);
// Whether the application's quit sequence is in progress (AppQuitInProgress).
// Waits of outside callers for a context, a clone or readiness end on it.
bool ExecQuitRequested();
// Wakes the threads waiting for a free context (after a quit request).
void ExecWakeContextWaiters();
int32 StartNewExtraESystem();
int32 StopExtraESystem(int32 index);
void StartThreadsForLoadedVIs(int32 priority);
MgErr StartESystemThreads(int32 index);
int32 HardWaitUntil(ExecContext* ctx, uInt32 targetTick, uInt32 nowTick);
MgErr WaitDataSpaceIdle(QXDataSpaceHeader* ds);
// The main loop's wake event (context 0's); posting work for the main thread signals it.
ThEvent ExecMainWakeEvent();
void ExecNoteMainWork();

// Queues. Names ending in Unprotected need the lock that guards the queue.
MgErr NewExecQ(ExecQ** out, int32 levels);
void DisposeExecQ(ExecQ* q);
int32 EnQUnprotected(ExecQ* q, QE* qe);
QE* DeQUnprotected(ExecQ* q);
int32 RemQUnprotected(ExecQ* q, QE* qe);
QE* DeQSwapUnprotected(ExecQ* q, QE* qe);
int32 ExecQCount(const ExecQ* q);
int32* ExecQWalk(const ExecQ* q, int32* buffer);
void EnqExecQ(PrEQ* p, QE* qe);
QE* DeqExecQ(PrEQ* p, int32 wait, ExecContext* ctx);
QE* YieldQE(PrEQ* p, QE* qe);
void EnqPrRunQ(int32 esIndex, QE* qe);
void ScheduleQE(QE* qe);
void EnqDeferredQE(QE* qe);
void MergeDeferred(PrEQ* p);
void MergeDeferredAndEnq(PrEQ* p, QE* qe);
void MergeAllDeferredQueues();
QE* DeQDeferred(PrEQ* p);
void WakePrEQThreads(PrEQ* p, bool all);
void WakePrEQ(PrEQ* p);
bool IsValidQE(QE* qe);
QE* QEFromIdx(QXDataSpaceHeader* ds, uInt32 index);

// Time slicing.
MgErr StartTimeSlicing(bool on);
// The clump loop's hold-off of its event check on the main thread, in
// countdown ticks: 1 while time slicing runs, else 0 (look after every clump).
uInt32 ExecEventHoldOff();
void TimeSliceTick();
void ExecSetResetPending();

// Locks made by InitExec for other modules.
ThMutex ExecCleanTblMutex();
ThMutex ExecProfileMutex();
ThMutex ExecBatchDCOMutex(); // gBatchDCOUpdatesMutex

void ExecSetProfiling(bool on);
void ExecSetTracing(bool on);
// Bit 0 profiling, bit 1 trace tool. Relaxed reads: a context takes a change
// up at its next clump at the latest, and each tool reads its own switch
// before it acts.
extern std::atomic<uInt32> gExecWantedTrace;
inline uInt32 ExecWantedTraceFlags() {
    return gExecWantedTrace.load(std::memory_order_relaxed);
}
// Reports a scheduled element of a traced context to the trace tool (bit 1)
// and the end of its profiled run to the profiler (bit 0, clearing the bit
// when profiling went off).
void ExecNoteScheduled(ExecContext* ctx, QE* qe);
// The clump loop calls this before every clump: inline, so that a context
// without tools pays no call.
void ExecNoteRunsTraced(ExecContext* ctx, QE* qe);
inline void ExecNoteRuns(ExecContext* ctx, QE* qe) {
    if (ctx->traceFlags || ExecWantedTraceFlags()) ExecNoteRunsTraced(ctx, qe);
}
void ExecNoteIdle(ExecContext* ctx);

// Reports of dropped work after FinishExec (for checks).
int32 ExecDroppedAfterFinish();
// Whether qe is linked on p's run queue (takes the lock).
bool QEQueuedOn(PrEQ* p, QE* qe);
// QEQueuedOn's first look, without the lock: false means qe was not linked on
// p's run queue when looked at (a linked element has a successor or is its
// level's last); true is confirmed by QEQueuedOn.
// QEMaybeLinkedIn is the same look at p's run queue q (which a PrEQ keeps
// for its whole life: the clump loop holds it).
inline bool QEMaybeLinkedIn(ExecQ* q, QE* qe) {
    const uInt8 lvl = std::atomic_ref<uInt8>(qe->level).load(std::memory_order_relaxed);
    return std::atomic_ref<QE*>(qe->next).load(std::memory_order_relaxed) != nullptr ||
           (lvl < kExecQMaxLevels && std::atomic_ref<QE*>(q->lv[lvl].last).load(std::memory_order_relaxed) == qe);
}
inline bool QEMaybeQueuedOn(PrEQ* p, QE* qe) {
    return QEMaybeLinkedIn(p->runQ, qe);
}
// Whether p's run or deferred queue holds elements (a look without the lock,
// as YieldQE's own first look).
inline bool PrEQMayYield(PrEQ* p) {
    return std::atomic_ref<int32>(p->runQ->count).load(std::memory_order_acquire) != 0 ||
           std::atomic_ref<int32>(p->deferredQ->count).load(std::memory_order_acquire) != 0;
}
