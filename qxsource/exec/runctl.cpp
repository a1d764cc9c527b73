// VI run control.
//
// Owns the top-level run of a data space (GoVI, LocalGoRights,
// StartDataSpace), the reservation of data-space trees, the propagation of
// execution system and priority, the end of a run (FinishVIRun, served on the
// main thread), aborts and resets (ResetVI, ResetDSInsert, the reset list),
// the per-element abort callbacks, and the queue of internal events that
// execution threads hand to the main thread.
//
// Calls: run queues and contexts (execsys), the clump loop (ExecLoop on the
// main context while a waiting reset runs), code procs (go and reset
// messages), VI states and cleanup procedures (vistate).
//
// Locking:
//   1. Element fields shared with execution threads (state, abort marks) are
//      changed under the data space's dsRights.
//   2. dsRights is released before elements are queued on run queues and
//      before abort callbacks run (a callback may reset or schedule itself).
//   3. The reset list and the internal-event queue have locks of their own,
//      taken alone.
//   4. A reset's end is told to the host (ExecResetSeams::resetDone) on the
//      resetting thread with none of this module's locks held; the caller's
//      may be (dsRights, the VI Server's): the host side takes only the VI
//      list's hold and its posting locks and waits for nothing.
#include "qxsource/exec/runctl.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/memory/memory.h"
#include "qxsource/exec/clumploop.h"
#include "qxsource/exec/codeprocs.h"
#include "qxsource/exec/execresetseams.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/exec/panelseams.h"
#include "qxsource/exec/primsupport.h"
#include "qxsource/exec/probe.h"
#include "qxsource/exec/pxcaller.h"
#include "qxsource/exec/relaunch.h"
#include "qxsource/exec/stepping.h"
#include "qxsource/exec/steppingseams.h"
#include "qxsource/exec/targetexec.h"
#include "qxsource/exec/targetexecseams.h"
#include "qxsource/exec/vistate.h"
#include "qxsource/vi/linkername.h"
#include "qxsource/vi/viobj.h"

namespace {

struct AbortCallback {
    CleanupProc proc;
    int32 datum;
};

std::mutex gResetLock;
std::vector<QXDataSpaceHeader*>* gResetList = nullptr;
bool gWaitingReset = false;

struct InternalEvent {
    int32 sub;
    QXDataSpaceHeader* ds;
    QE* qe;
    int32 a, b;
    uInt32 generation;
};
std::mutex gEventLock;
// Oldest first. Room for kEventHeadroom more is taken ahead of need, so
// that a post (a run's end, a suspension) made while the heap is full still
// finds its place: an event lost would leave its VI running for good.
std::vector<InternalEvent> gEvents;
constexpr size_t kEventHeadroom = 64;

const uChar kNoName[] = "\0";
ConstPStr VIName(VIRec* vi) {
    return vi && vi->linkerName ? vi->linkerName->text : kNoName;
}

bool OnResetList(QXDataSpaceHeader* ds) {
    std::lock_guard hold(gResetLock);
    if (!gResetList) return false;
    for (auto* d : *gResetList)
        if (d == ds) return true;
    return false;
}

bool AddToResetList(QXDataSpaceHeader* ds) {
    std::lock_guard hold(gResetLock);
    if (!gResetList) return false;
    for (auto* d : *gResetList)
        if (d == ds) return false;
    gResetList->push_back(ds);
    return true;
}

void ForEachElement(QXDataSpaceHeader* ds, auto f) {
    f(DSElement1(ds));
    f(DSEntryQE(ds));
    for (int32 i = 0; i < DSB(ds)->elemCount && DSB(ds)->elemTable; ++i)
        f(&DSB(ds)->elemTable[i]);
}

UHandle HandleOfDS(QXDataSpaceHeader* ds) {
    return ds ? reinterpret_cast<UHandle>(uintptr_t(ds->dsHandle)) : nullptr;
}

// Whether an execution context, this thread's too, has qe as its current
// element.
bool CurrentOnAContext(const QE* qe) {
    for (int32 i = 0; i < ExecContextCount(); ++i) {
        ExecContext* c = ExecContextAt(i);
        if (c && std::atomic_ref<QE*>(c->current).load() == qe) return true;
    }
    return false;
}

void Requeue(QE* qe) {
    if (qe->ctx && qe->ctx->prEQ)
        EnqExecQ(qe->ctx->prEQ, qe);
    else
        ScheduleQE(qe);
}

// Runs visit(ds) on every data space of vi, the main one first, under the
// clone lock: the VI Server's threads make and dispose clones meanwhile, and
// a clone taken off the chain is freed only once the lock is let go. visit
// must not block nor take any lock but the clone lock's leaves.
template <class F> void ForEachDataSpace(VIRec* vi, F visit) {
    if (!vi || !vi->mainDS) return;
    QXCloneLock clones;
    auto* ds = DSHeader(vi->mainDS);
    for (int32 guard = 0; ds && guard < 100000; ++guard) {
        visit(ds);
        UHandle next = reinterpret_cast<UHandle>(uintptr_t(ds->nextClone));
        ds = next ? DSHeader(next) : nullptr;
    }
}

// Pushes the subVIs of v onto stack, last entry first (the first is taken
// first), read under the list's hold: the linker changes the lists on the
// main thread while runs start and end on others. Each one pushed is kept
// by pins (one being disposed of is left out).
void PushSubVIs(QXVIWalkPins& pins, VIRec* v, std::vector<VIRec*>* stack) {
    QXVIListHold hold;
    for (int32 i = VIListCount(v->subVIs) - 1; i >= 0; --i)
        if (VIRec* s = VIListAt(v->subVIs, i); s && pins.Keep(s)) stack->push_back(s);
}

// Visits the subVIs of vi depth first, first entry first; visit(s) answers
// whether the walk goes on into s's own subVIs. Each list is read under the
// list's hold and visit runs after it, so that it may notify the host and
// take other locks; the walk keeps the VIs it visits until it ends.
template <class F> void WalkSubVIs(VIRec* vi, F visit) {
    QXVIWalkPins pins;
    std::vector<VIRec*> stack;
    auto push = [&](VIRec* v) { PushSubVIs(pins, v, &stack); };
    push(vi);
    for (int32 guard = 0; !stack.empty() && guard < 1000000; ++guard) {
        VIRec* s = stack.back();
        stack.pop_back();
        if (s && visit(s)) push(s);
    }
}

} // namespace

void UnreserveVITree(VIRec* vi) {
    WalkSubVIs(vi, [](VIRec* s) {
        UpdateVIReservation(s, true);
        UnreserveVI(s);
        return s->reservation == 0;
    });
}

// ---- Reset list ----------------------------------------------------------------------

MgErr ResetListCreate() {
    std::lock_guard hold(gResetLock);
    if (!gResetList) {
        gResetList = new (std::nothrow) std::vector<QXDataSpaceHeader*>;
        if (!gResetList) return kMgErrMemFull;
        gResetList->reserve(512);
    }
    return kMgErrNone;
}

void ResetListDispose() {
    {
        std::lock_guard hold(gResetLock);
        delete gResetList;
        gResetList = nullptr;
    }
    ExecDropInternalEvents();
}

int32 ResetListCount() {
    std::lock_guard hold(gResetLock);
    return gResetList ? int32(gResetList->size()) : 0;
}

void ResetDSRemove(QXDataSpaceHeader* ds) {
    RelaunchForgetMarksTaken(ds);
    std::lock_guard hold(gResetLock);
    if (!gResetList) return;
    for (size_t i = gResetList->size(); i-- > 0;)
        if ((*gResetList)[i] == ds) {
            DPrintf("ResetDSRemove: removing dsh 0x%lx from \"%s\"", (unsigned long)uintptr_t(ds), "gHResetDataSpaces");
            gResetList->erase(gResetList->begin() + long(i));
        }
}

// ---- Starting runs ---------------------------------------------------------------------

void StartDataSpace(QXDataSpaceHeader* ds, int32 level, bool schedule) {
    if (!ds) return;
    QE* e1 = DSElement1(ds);
    ThMutexAcquire(DSEntry(ds)->dsRights);
    e1->level = uInt8(level < 0 ? 0 : level > 4 ? 4 : level);
    std::atomic_ref<uInt8>(e1->state).store(kQETopStart);
    e1->abortMark = 0;
    ThMutexRelease(DSEntry(ds)->dsRights);
    e1->next = nullptr;
    e1->callRecord = DSB(ds)->params;
    e1->fireCount = 0;
    CodeGoMsg(ds);
    if (schedule) ScheduleQE(e1);
}

void ScheduleVIStart(QXDataSpaceHeader* ds, int32 level) {
    StartDataSpace(ds, level, true);
}

void StartProxyRun(QXDataSpaceHeader* ds) {
    if (!ds) return;
    if (VIRec* vi = DSVI(ds)) SetVIEState(vi, (GetVIEState(vi) & 12) | kVIStateRunning);
    StartDataSpace(ds, ds->priority, true);
}

// ---- Front panels of data spaces ---------------------------------------------------------

void SetDSFrontPanel(QXDataSpaceHeader* ds, void* panel, bool active) {
    if (!ds) return;
    const ExecPanelSeams& seams = gExecPanelSeams.Now();
    seams.setFrontPanel(ds, panel, active);
    bool on = panel != nullptr;
    VIRec* vi = DSVI(ds);
    // Without a panel the VI's main data space stays active while something
    // else still shows or watches it.
    if (!on && vi && vi->mainDS && DSHeader(vi->mainDS) == ds)
        on = (vi->execFlags & kExecFlagDebugMode) || (QXFlagsB(vi) & kVIFlag2Panel) || ProbeCount(HandleOfDS(ds)) > 0 ||
             seams.observersWantUpdates(vi);
    DSB(ds)->panelActive1 = on ? 1 : 0;
    DSB(ds)->panelActive2 = on ? 1 : 0;
    UpdateDSDebugState(ds);
}

void* DSFrontPanel(QXDataSpaceHeader* ds) {
    return ds ? gExecPanelSeams.Now().frontPanel(ds) : nullptr;
}

void SwapFrontPanel(void* panel, QXDataSpaceHeader* from, QXDataSpaceHeader* to) {
    if (from == to) return;
    SetDSFrontPanel(from, nullptr, false);
    SetDSFrontPanel(to, panel, true);
}

void PropagateVIExecSystem(VIRec* vi) {
    if (!vi || vi->viType != kVITypeVI) return;
    QXVIWalkPins pins;
    std::vector<VIRec*> stack{vi};
    for (int32 guard = 0; !stack.empty() && guard < 1000000; ++guard) {
        VIRec* v = stack.back();
        stack.pop_back();
        int32 prio = v->priority > 4 ? 4 : v->priority;
        // The callers and subVIs are read under the list's hold, the data
        // spaces changed and the threads started after it (the subVIs kept
        // meanwhile).
        std::vector<VIRec*> subs;
        {
            QXVIListHold hold;
            // A subVI runs at least at the priority of its highest caller.
            for (int32 i = 0; i < VIListCount(v->callers); ++i)
                if (VIRec* c = VIListAt(v->callers, i)) {
                    int32 cp = c->priority > 4 ? 4 : c->priority;
                    if (cp > prio && (GetVIEState(c) & 6)) prio = cp;
                }
            for (int32 i = VIListCount(v->subVIs) - 1; i >= 0; --i)
                if (VIRec* s = VIListAt(v->subVIs, i); s && s->viType == kVITypeVI && pins.Keep(s)) subs.push_back(s);
        }
        bool changed = false;
        ForEachDataSpace(v, [&](QXDataSpaceHeader* ds) {
            uInt8 choice = uInt8(v->execSystem > 5 ? 255 : v->execSystem);
            if (ds->priority != prio || DSB(ds)->esysChoice != choice) changed = true;
            ds->priority = uInt8(prio);
            DSB(ds)->priority2 = uInt8(prio);
            DSB(ds)->esysChoice = choice;
            DSA(ds)->cachedESys = ESysIndexOf(prio, choice == 255 ? -1 : choice);
        });
        if (changed || v == vi) {
            if (v != vi) StartThreadsForLoadedVIs(prio);
            stack.insert(stack.end(), subs.begin(), subs.end());
        }
    }
}

void DSReserveUnreserve(QXDataSpaceHeader* ds0, bool reserve) {
    QXVIWalkPins pins;
    std::vector<QXDataSpaceHeader*> stack{ds0};
    for (int32 guard = 0; !stack.empty() && guard < 1000000; ++guard) {
        QXDataSpaceHeader* ds = stack.back();
        stack.pop_back();
        VIRec* vi = ds ? DSVI(ds) : nullptr;
        if (!vi || (vi->viType != kVITypeVI && vi->viType != kVITypeProxyCaller)) continue;
        int32& n = DSB(ds)->reservation;
        bool edge;
        if (reserve) {
            edge = n++ == 0;
        } else {
            if (n == 0) {
                DWarnInternal("unexpected val in DSReserveUnreserve, val:%ld", long(n));
                continue;
            }
            edge = --n == 0;
        }
        if (!edge) continue;
        CodeReserveMsg(ds);
        if (vi->viType == kVITypeProxyCaller) {
            if (DSB(ds)->targetDS) stack.push_back(DSB(ds)->targetDS);
            continue;
        }
        // Callers reserve and release on their own threads: the subVI list
        // is read under the list's hold (the code is told after it, the
        // subVIs kept meanwhile with their data spaces).
        QXVIListHold hold;
        for (int32 i = VIListCount(vi->subVIs) - 1; i >= 0; --i)
            if (VIRec* s = VIListAt(vi->subVIs, i); s && s->mainDS && !(s->viFlags & kVIFlagReentrant) && pins.Keep(s))
                stack.push_back(DSHeader(s->mainDS));
    }
}

MgErr LocalGoRights(VIRec* vi, QXDataSpaceHeader* ds) {
    if (!vi || !ds) return kMgErrArg;
    if (vi->viType == kVITypeVI) {
        uInt32 st = GetVIEState(vi);
        if (st == 2 || st == 4 || st == 6 || st == 8 || st == 9 || st == 14) {
            DPrintf("LocalGoRights: \"%p\" can not be run. eState=0x%lx", VIName(vi), (unsigned long)st);
            return kExecErrNotNow;
        }
    }
    if (RTMarkVIHierarchy(vi, true)) return kMgErrArg;
    if (vi->viType == kVITypeVI && !DSB(ds)->params) {
        DPrintf("'%p' was trying to execute when it had not been compiled correctly", VIName(vi));
        return kExecErrNotNow;
    }
    SetVIRunning(vi);
    if (vi->viType == kVITypeVI) {
        DSB(ds)->params->flags = 0;
        PropagateVIExecSystem(vi);
        ReserveCallers(vi);
        DSReserveUnreserve(ds, true);
        WalkSubVIs(vi, [](VIRec* s) {
            UpdateVIReservation(s, false);
            return s->reservation == 1;
        });
        StartThreadsForLoadedVIs(5);
    }
    return kMgErrNone;
}

namespace {

MgErr StartTopLevel(QXDataSpaceHeader* ds, bool byRef) {
    if (!ds || !ExecInitialised()) return kMgErrArg;
    VIRec* vi = DSVI(ds);
    if (!vi) return kMgErrArg;
    // A clone of a VI run at top level (not through a VI reference) takes
    // the panel its main data space shows.
    if (!byRef && vi->viType == kVITypeVI && vi->mainDS && ds != DSHeader(vi->mainDS) &&
        gTargetExecSeams.Now().viRefRun(ds, false) < 0) {
        QXDataSpaceHeader* main = DSHeader(vi->mainDS);
        if (void* panel = DSFrontPanel(main)) SwapFrontPanel(panel, main, ds);
    }
    ClearVisitedMarks();
    MgErr err = LocalGoRights(vi, ds);
    ClearVisitedMarks();
    if (err) return err;
    ScheduleVIStart(ds, vi->priority);
    return kMgErrNone;
}

} // namespace

MgErr GoVI(QXDataSpaceHeader* ds) {
    return StartTopLevel(ds, false);
}

MgErr GoVIByRef(QXDataSpaceHeader* ds) {
    return StartTopLevel(ds, true);
}

// ---- End of a run ------------------------------------------------------------------------

void FinishVIRun(QXDataSpaceHeader* ds) {
    if (!ds) return;
    VIRec* vi = DSVI(ds);
    QE* e1 = DSElement1(ds);
    ThMutexAcquire(DSEntry(ds)->dsRights);
    const bool aborted = e1->abortMark != 0;
    ThMutexRelease(DSEntry(ds)->dsRights);
    if (vi && vi->viType == kVITypeProxyCaller) {
        if (aborted) {
            RunAbortCleanupProcs(ds);
            // As for any run: the reset is over, the next call's can come.
            ClearAbortMarks(ds);
        }
        {
            ThMutexLock hold(DSEntry(ds)->dsRights);
            e1->abortMark = 0;
            std::atomic_ref<uInt8>(e1->state).store(0);
            DSEntryQE(ds)->abortMark = 0;
            DSEntryQE(ds)->state = 0;
        }
        // A run without a synchronous waiter (a call the VI Server started)
        // ends here: the call is complete.
        PxCallerCallDone(reinterpret_cast<UHandle>(uintptr_t(ds->dsHandle)), aborted);
        return;
    }
    if (vi && (vi->execFlags & kExecFlagFreeRun) && !aborted) {
        std::atomic_ref<uInt8>(e1->state).store(0);
        RTRunCleanupProcs(ds);
        DSReserveUnreserve(ds, false);
        DSReserveUnreserve(ds, true);
        StartDataSpace(ds, vi->priority, true);
        return;
    }
    ClearVIFreeRun(vi);
    if (aborted) {
        RunAbortCleanupProcs(ds);
        // The run has joined: no element of it runs any more, so every mark
        // of the reset goes and the data space can leave the reset list.
        ClearAbortMarks(ds);
    }
    std::atomic_ref<uInt8>(e1->state).store(0);
    DSReserveUnreserve(ds, false);
    if (vi) {
        SetVIIdle(vi);
        UnreserveVITree(vi);
        UpdateReservedMarks(vi);
    }
    RTRunCleanupProcs(ds);
    NoteRunEnded();
    ProbeRunFinished(ds); // a custom probe's run lets the probed node go on
    // A top-level run's end goes to the debug log (start-up VIs above all).
    if (vi) DPrintf("\"%p\" finished its run%s", VIName(vi), aborted ? " (aborted)" : "");
}

// ---- Aborts and resets ----------------------------------------------------------------------

MgErr SetQEAbortCallback(QE* qe, CleanupProc proc, int32 datum) {
    if (!qe || !qe->ds) return kMgErrArg;
    QXDataSpaceHeader* ds = qe->ds;
    const int32 slots = DSB(ds)->elemCount + 3;
    if (qe->index >= uInt32(slots)) return kMgErrArg;
    ThMutexLock hold(DSEntry(ds)->dsRights);
    auto* tbl = static_cast<AbortCallback*>(DSB(ds)->abortCallbacks);
    if (!tbl) {
        if (!proc) return kMgErrNone;
        tbl = reinterpret_cast<AbortCallback*>(DSNewPClr(int32(sizeof(AbortCallback)) * slots));
        if (!tbl) return kMgErrMemFull;
        DSB(ds)->abortCallbacks = tbl;
    }
    if (qe->abortMark) {
        tbl[qe->index] = {};
        return kExecErrAborting;
    }
    tbl[qe->index] = {proc, datum};
    return kMgErrNone;
}

int32 ResetDSInsert(QE* qe, VIEntry* entry) noexcept {
    if (!entry || entry->sig != kVIEntrySig) return 0;
    QXDataSpaceHeader* ds = entry->entryQE.ds;
    if (!ds) return 0;
    VIRec* vi = DSVI(ds);
    std::vector<AbortCallback> callbacks;
    QE* requeue = nullptr;
    int32 result = 0;
    bool addList = false;
    ThMutexAcquire(entry->dsRights);
    auto* waitQ = static_cast<ExecQ*>(entry->waiting);
    const bool isWaitQ = waitQ && waitQ->sig == kExecQSig;
    const bool notKind8 = !vi || vi->viType != kVITypeProxyCaller;
    // A proxy caller's run of this data space holds the entry with its own
    // element: the data space's own element does not wait on it, the data
    // space is reset as when no caller is inside.
    QE* owner = entry->owner;
    // An exit that freed the entry without dsRights serves the callers that
    // queued meanwhile once it holds dsRights: until then they still wait.
    const bool freedWithWaiters = !owner && isWaitQ && waitQ->count > 0;
    if (qe && (owner ? owner != qe : freedWithWaiters) && notKind8 &&
        (qe == DSElement1(ds) ? !IsTargetRunner(owner, ds) : (isWaitQ && qe->ds != ds))) {
        // qe waits on the entry (another caller is inside).
        if (qe == DSElement1(ds)) {
            if (qe->state) {
                qe->abortMark = 1;
                addList = true;
            }
        } else if (RemQUnprotected(waitQ, qe)) {
            std::atomic_ref<uInt8>(qe->state).store(0);
            if (auto* r = static_cast<QXCallRecord*>(qe->callRecord)) r->callFlags &= ~kCallInProgress;
            requeue = qe;
        }
    } else if (!DSB(ds)->resetting) {
        ++DSA(ds)->generation;
        DSB(ds)->abortedByCaller = qe ? 0 : 1;
        if (DSB(ds)->resetStatus == 1) DSB(ds)->resetStatus = 2;
        DSB(ds)->resetting = 1;
        ForEachElement(ds, [](QE* e) { e->abortMark = 1; });
        addList = true;
        if (auto* tbl = static_cast<AbortCallback*>(DSB(ds)->abortCallbacks)) {
            for (int32 i = 0; i < DSB(ds)->elemCount + 3; ++i)
                if (tbl[i].proc) callbacks.push_back(tbl[i]);
        }
        result = 1;
    } else if (!OnResetList(ds)) {
        DWarn("dataspace not on gHResetDataSpaces when expected");
    }
    ThMutexRelease(entry->dsRights);
    if (addList && !AddToResetList(ds) && result) DPrintf("Insert of existing dsh %08lx", (unsigned long)uintptr_t(ds));
    // Abort callbacks run with no lock held: they may reset or schedule.
    for (auto& cb : callbacks)
        cb.proc(cb.datum);
    if (requeue) {
        if (requeue->callerCtx && requeue->callerCtx->prEQ)
            EnqExecQ(requeue->callerCtx->prEQ, requeue);
        else
            Requeue(requeue);
    }
    return result;
}

namespace {

// ClearAbortMarks with the data space's dsRights held.
uInt8 ClearAbortMarksHeld(QXDataSpaceHeader* ds) {
    ForEachElement(ds, [](QE* e) { e->abortMark = 0; });
    RelaunchForgetMarksTaken(ds);
    uInt8 byCaller = DSB(ds)->abortedByCaller;
    if (DSB(ds)->resetting) DSB(ds)->resetStatus = byCaller ? 0 : 2;
    DSB(ds)->resetting = 0;
    return byCaller;
}

} // namespace

uInt8 ClearAbortMarks(QXDataSpaceHeader* ds) {
    if (!ds) return 0;
    ThMutexLock hold(DSEntry(ds)->dsRights);
    return ClearAbortMarksHeld(ds);
}

void EndTargetReset(QE* runner, QXDataSpaceHeader* target) {
    if (!runner || !runner->ds || !target || !std::atomic_ref<uInt8>(DSB(target)->resetting).load()) return;
    // A reentrant target has no entry to tell whether another call runs in
    // it: another clone's run of the proxy caller keeps the marks.
    VIRec* vi = DSVI(target);
    if (vi && (vi->viFlags & kVIFlagReentrant)) {
        bool others = false;
        ForEachDataSpace(DSVI(runner->ds), [&](QXDataSpaceHeader* c) {
            others = others || (c != runner->ds && std::atomic_ref<uInt8>(DSElement1(c)->state).load() != kQEIdle);
        });
        if (others) return;
    }
    VIEntry* entry = DSEntry(target);
    {
        ThMutexLock hold(entry->dsRights);
        if (!DSB(target)->resetting) return;
        // A run of the target's own, or another caller inside its entry,
        // is not this call's: its reset ends with it.
        if (std::atomic_ref<uInt8>(DSElement1(target)->state).load() != kQEIdle) return;
        if (entry->sig == kVIEntrySig) {
            QE* owner = std::atomic_ref<QE*>(entry->owner).load();
            if (owner && owner != runner) return;
        }
        ClearAbortMarksHeld(target);
    }
    ResetDSRemove(target);
}

bool ProcessResetList() {
    // Suspend requests of aborted elements are not served: those elements go
    // back to work (to their abort exits).
    std::vector<QE*> released;
    {
        std::lock_guard hold(gEventLock);
        for (auto it = gEvents.begin(); it != gEvents.end();) {
            bool suspend = it->sub == kIEvSuspendEntry || it->sub == kIEvSuspendExit;
            if (suspend && it->qe && it->qe->abortMark) {
                released.push_back(it->qe);
                it = gEvents.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (QE* qe : released) {
        qe->state = kQEStarted;
        ScheduleQE(qe);
    }
    for (int32 guard = 0; guard < 100000; ++guard) {
        std::vector<QXDataSpaceHeader*> list;
        {
            std::lock_guard hold(gResetLock);
            if (!gResetList || gResetList->empty()) return true;
            list = *gResetList;
        }
        bool removed = false;
        for (QXDataSpaceHeader* ds : list) {
            std::vector<QE*> wake;
            bool marks = false;
            {
                ThMutexLock hold(DSEntry(ds)->dsRights);
                ForEachElement(ds, [&](QE* e) {
                    uInt8 s = std::atomic_ref<uInt8>(e->state).load();
                    if (e->abortMark && (s == 2 || s == 3 || s == 4)) {
                        std::atomic_ref<uInt8>(e->state).store(0);
                        // Still run by a thread: compiled code may not have
                        // called its waiting routine yet, which must then
                        // leave the element to this requeue.
                        if (CurrentOnAContext(e)) RelaunchNoteMarkTaken(e);
                        wake.push_back(e);
                    }
                    if (e->abortMark) marks = true;
                });
                if (!marks) {
                    DSB(ds)->resetting = 0;
                }
            }
            for (QE* e : wake)
                Requeue(e);
            if (!marks) {
                ResetDSRemove(ds);
                removed = true;
                break;
            }
        }
        if (!removed) return false;
    }
    return ResetListCount() == 0;
}

namespace {

// One turn of a reset's wait on the main thread: the VIs being reset may
// run on the user-interface system, so it runs that system's queue (and the
// run ends it posts) unless a clump of it is current, and serves the
// internal events.
void ServeMainWhileResetting(ExecContext* main) {
    if (!main->current) {
        bool old = SetNestedExecFlag(true);
        ExecLoop(main, 0);
        SetNestedExecFlag(old);
    }
    ExecServeInternalEvents(64);
}

bool ResetEnded(QXDataSpaceHeader* ds, bool ownElement);
bool WaitResetOf(QXDataSpaceHeader* ds, bool ownElement, const char* who, bool disposal);

// The last step of a reset that reached the VI's run (ended, or given up by
// its wait): the host hears the state of the VI's hierarchy.
void ResetDone(QXDataSpaceHeader* ds) {
    gExecResetSeams.Now().resetDone(HandleOfDS(ds));
}

} // namespace

namespace {

// ResetVI's start: the element to reset is chosen by the VI's state, the
// code told and the reset list processed once. False when nothing is reset
// (a VI whose run is not started or in no state of a run); *ownElement: the
// reset is of the data space's own run. With wait, the waiting flag is set
// (*setFlag when this call set it) before the code is told.
bool BeginReset(QXDataSpaceHeader* ds, bool wait, bool* ownElement, bool* setFlag) {
    VIRec* vi = DSVI(ds);
    QE* elem = nullptr;
    uInt32 st = GetVIEState(vi);
    if (st == 9) {
        elem = nullptr;
    } else if (st == 2 || st == 6 || st == 14) {
        QE* e1 = DSElement1(ds);
        {
            ThMutexLock hold(DSEntry(ds)->dsRights);
            if (std::atomic_ref<uInt8>(e1->state).load() == 0) return false;
        }
        elem = e1;
    } else {
        if (st != 1) DWarn("unexpected eState in reset");
        return false;
    }
    *setFlag = false;
    if (wait) {
        if (gWaitingReset)
            DPrintf("Doing a recursive WaitReset for \"%p\"(0x%lx)", VIName(vi), (unsigned long)uintptr_t(ds));
        else
            *setFlag = gWaitingReset = true;
    }
    CodeResetMsg(ds, elem);
    ExecSetResetPending();
    gExecResetSeams.Now().resetRequested();
    ProcessResetList();
    *ownElement = elem != nullptr;
    return true;
}

} // namespace

MgErr ResetVI(QXDataSpaceHeader* ds, bool wait) {
    if (!ds) return kMgErrArg;
    bool own = false, setFlag = false;
    if (!BeginReset(ds, wait, &own, &setFlag)) return kMgErrNone;
    // The wait is for this data space's reset alone: another VI's reset that
    // does not end (one stranded, or merely slow) must not hold this one.
    bool ended = true;
    if (wait && !ResetEnded(ds, own)) ended = WaitResetOf(ds, own, "ResetVI", false);
    if (setFlag) gWaitingReset = false;
    ResetDone(ds);
    return ended ? kMgErrNone : kExecErrResetUnfinished;
}

namespace {

// Whether qe is linked on a run queue or a deferred queue of any execution
// system. An element with a successor is linked in some queue (it is one
// that wakes it: a run queue, or a callee's queue of waiting callers).
bool QEQueuedAnywhere(QE* qe) {
    if (std::atomic_ref<QE*>(qe->next).load()) return true;
    auto linked = [qe](PrEQ* p) {
        if (!p) return false;
        if (QEQueuedOn(p, qe)) return true;
        ThMutexLock hold(p->lock);
        const ExecQ* d = p->deferredQ;
        const uInt8 lvl = qe->level;
        return d && lvl < d->levels && d->lv[lvl].last == qe;
    };
    for (int32 i = 0; i < kESysFixed; ++i)
        if (linked(ESysPrEQ(i))) return true;
    for (uInt32 low = kESysFixed; low < uInt32(kESysTotal); ++low)
        if (linked(ESysPrEQ(int32(kESysExtraTag | low)))) return true;
    return false;
}

// Whether an execution thread other than this one runs an element of ds now.
bool RunsOnAThread(QXDataSpaceHeader* ds) {
    ExecContext* self = CurExecContext();
    for (int32 i = 0; i < ExecContextCount(); ++i) {
        ExecContext* c = ExecContextAt(i);
        if (!c || c == self) continue;
        QE* qe = std::atomic_ref<QE*>(c->current).load();
        if (qe && qe->ds == ds) return true;
    }
    return false;
}

// Whether something of a run or of a subVI call is still in ds: its own run
// (its first element's state, a reset under way), a caller inside its entry
// or queued on it, an element of its own inside a call (its call record
// marked in progress, or waiting for a busy subroutine), waiting, stopped
// for the debugger, linked on a run queue, or (threads) running on a
// thread. The looks take no dsRights: a call that comes in afterwards is
// its callers' to keep out (a VI with callers, or reserved by one, is kept
// anyway).
bool DataSpaceInUse(QXDataSpaceHeader* ds, bool threads) {
    if (std::atomic_ref<uInt8>(DSElement1(ds)->state).load() != kQEIdle) return true;
    if (std::atomic_ref<uInt8>(DSB(ds)->resetting).load()) return true;
    VIEntry* entry = DSEntry(ds);
    if (entry->sig == kVIEntrySig) {
        if (std::atomic_ref<QE*>(entry->owner).load()) return true;
        auto* waitQ = static_cast<ExecQ*>(entry->waiting);
        if (waitQ && waitQ->sig == kExecQSig && std::atomic_ref<int32>(waitQ->count).load() > 0) return true;
    }
    const void* params = DSB(ds)->params;
    bool inUse = false;
    ForEachElement(ds, [&](QE* e) {
        if (inUse) return;
        const uInt8 s = std::atomic_ref<uInt8>(e->state).load();
        if (s == kQEWaiting2 || s == kQESuspendEntry || s == kQESuspendExit || s == kQEBusyWait ||
            std::atomic_ref<QXDataSpaceHeader*>(e->waitDS).load()) {
            inUse = true;
            return;
        }
        // The first element's record is the data space's parameter table
        // while no call of its own is made.
        void* record = std::atomic_ref<void*>(e->callRecord).load();
        if (record && record != params &&
            (std::atomic_ref<uInt32>(static_cast<QXCallRecord*>(record)->callFlags).load() & kCallInProgress)) {
            inUse = true;
            return;
        }
        inUse = QEQueuedAnywhere(e);
    });
    return inUse || (threads && RunsOnAThread(ds));
}

// Whether a run or a call is still in any data space of vi, or a running
// caller holds it reserved (its next call may come at any time). The looks
// at the run queues take their locks, the innermost ones, under the clone
// lock.
bool VIInUse(VIRec* vi, bool threads) {
    if (vi->reservation > 0) return true;
    bool inUse = false;
    ForEachDataSpace(vi, [&](QXDataSpaceHeader* ds) { inUse = inUse || DataSpaceInUse(ds, threads); });
    return inUse;
}

// Whether an internal event for ds waits for the main thread (a run's end,
// a suspension's release).
bool EventPendingFor(QXDataSpaceHeader* ds) {
    std::lock_guard hold(gEventLock);
    for (const InternalEvent& ev : gEvents)
        if (ev.ds == ds) return true;
    return false;
}

// Whether any execution context, this thread's too, runs an element of ds.
bool CurrentOnAnyContext(QXDataSpaceHeader* ds) {
    for (int32 i = 0; i < ExecContextCount(); ++i) {
        ExecContext* c = ExecContextAt(i);
        QE* qe = c ? std::atomic_ref<QE*>(c->current).load() : nullptr;
        if (qe && qe->ds == ds) return true;
    }
    return false;
}

// Whether nothing the reset of ds does can bring its run to its end: the
// run still goes on, and no element of it is where the reset reaches it
// or something else still runs it. An element gone from every run queue
// and thread, in no state that the reset list requeues (waiting,
// suspended) nor waiting for a busy subroutine, with no abort callback, no
// call of its own under way and no event for the main thread, gave its
// thread up without marking itself waiting: a clump parked with nothing
// the abort can wake (only a wake of its own, if it has one, could run it
// again). Callers inside or queued on its entry keep it from this
// judgement: their calls end or leave it.
bool ResetStranded(QXDataSpaceHeader* ds) {
    if (std::atomic_ref<uInt8>(DSElement1(ds)->state).load() == kQEIdle) return false;
    if (EventPendingFor(ds) || CurrentOnAnyContext(ds)) return false;
    VIEntry* entry = DSEntry(ds);
    const void* params = DSB(ds)->params;
    bool reachable = false;
    {
        ThMutexLock hold(entry->dsRights);
        if (entry->sig == kVIEntrySig) {
            if (QE* owner = entry->owner; owner && owner->ds != ds) return false;
            auto* waitQ = static_cast<ExecQ*>(entry->waiting);
            if (waitQ && waitQ->sig == kExecQSig && waitQ->count > 0) return false;
        }
        const auto* callbacks = static_cast<const AbortCallback*>(DSB(ds)->abortCallbacks);
        const uInt32 slots = uInt32(DSB(ds)->elemCount + 3);
        ForEachElement(ds, [&](QE* e) {
            if (reachable) return;
            const uInt8 s = std::atomic_ref<uInt8>(e->state).load();
            void* record = e->callRecord;
            reachable =
                s == kQEWaiting2 || s == kQESuspendEntry || s == kQESuspendExit || s == kQEBusyWait || e->waitDS ||
                (callbacks && e->index < slots && callbacks[e->index].proc) ||
                (record && record != params &&
                 (std::atomic_ref<uInt32>(static_cast<QXCallRecord*>(record)->callFlags).load() & kCallInProgress));
        });
    }
    if (reachable) return false;
    // The run queues' locks are taken with dsRights let go.
    ForEachElement(ds, [&](QE* e) { reachable = reachable || QEQueuedAnywhere(e); });
    return !reachable;
}

// How long a stranded reset is watched before it is given up: the moments
// in which a thread has taken an element off its run queue and not yet
// made it current look the same.
constexpr auto kStrandedGrace = std::chrono::milliseconds(200);

// The end of the disposal resets' common bound (the quit's), when set.
std::atomic<std::chrono::steady_clock::rep> gDisposalDeadline{0};

// Whether the reset of ds has ended: the data space off the reset list and
// no longer resetting, and (ownElement: the reset was of its own run) its
// run ended.
bool ResetEnded(QXDataSpaceHeader* ds, bool ownElement) {
    if (ownElement && std::atomic_ref<uInt8>(DSElement1(ds)->state).load() != kQEIdle) return false;
    return !std::atomic_ref<uInt8>(DSB(ds)->resetting).load() && !OnResetList(ds);
}

enum class ResetLook { kGoesOn, kEnded, kGivenUp };

// One look of a reset's wait at the reset of ds: the reset list processed,
// then whether the reset ended (ResetEnded), or is given up: with a warning
// that names who waited, when the run still goes on at the deadline, or when
// it has been stranded (above) since *strandedSince for the grace (the first
// stranded look starts it, any other clears it).
ResetLook LookAtResetOf(QXDataSpaceHeader* ds, bool ownElement, const char* who,
                        std::chrono::steady_clock::time_point deadline,
                        std::chrono::steady_clock::time_point* strandedSince) {
    using Clock = std::chrono::steady_clock;
    ProcessResetList();
    if (ResetEnded(ds, ownElement)) return ResetLook::kEnded;
    VIRec* vi = DSVI(ds);
    const auto now = Clock::now();
    if (!ResetStranded(ds)) {
        *strandedSince = {};
    } else if (*strandedSince == Clock::time_point{}) {
        *strandedSince = now;
    } else if (now - *strandedSince >= kStrandedGrace) {
        DWarn("%s: \"%p\" gave up its thread with nothing its abort wakes; its run goes on", who, VIName(vi));
        return ResetLook::kGivenUp;
    }
    if (now >= deadline) {
        DWarn("%s: \"%p\" did not reach its abort exit in time", who, VIName(vi));
        return ResetLook::kGivenUp;
    }
    return ResetLook::kGoesOn;
}

// Waits for the reset of ds to end (ResetEnded). The main thread serves the
// user-interface system and the internal events meanwhile. False when the
// look gives it up (LookAtResetOf) at the bound (the reset wait, or for a
// disposal the disposal deadline when it comes first) or when the reset is
// stranded.
bool WaitResetOf(QXDataSpaceHeader* ds, bool ownElement, const char* who, bool disposal) {
    using Clock = std::chrono::steady_clock;
    const bool setFlag = !gWaitingReset;
    gWaitingReset = true;
    ExecContext* main = MainExecContext();
    const bool onMain = main && CurExecContext() == main;
    auto deadline = Clock::now() + std::chrono::milliseconds(ExecGetParams().resetWaitMs);
    if (const Clock::rep common = disposal ? gDisposalDeadline.load() : 0)
        deadline = std::min(deadline, Clock::time_point(Clock::duration(common)));
    Clock::time_point strandedSince{};
    ResetLook look = ResetLook::kGoesOn;
    for (;;) {
        if (onMain) ServeMainWhileResetting(main);
        look = LookAtResetOf(ds, ownElement, who, deadline, &strandedSince);
        if (look != ResetLook::kGoesOn) break;
        ThEventWaitTimeout(ExecMainWakeEvent(), 2);
    }
    if (setFlag) gWaitingReset = false;
    return look == ResetLook::kEnded;
}

} // namespace

void SetDisposalResetBound(int32 ms) {
    using Clock = std::chrono::steady_clock;
    gDisposalDeadline.store(ms < 0 ? 0 : (Clock::now() + std::chrono::milliseconds(ms)).time_since_epoch().count());
}

bool ResetVIForDisposal(QXDataSpaceHeader* ds) {
    VIRec* vi = ds ? DSVI(ds) : nullptr;
    if (!vi) return true;
    if (!ExecInitialised()) {
        // No execution threads (not started, or stopped): nothing runs the
        // VI's clumps any more, and one still marked running is idle.
        if (VIIsRunning(vi)) SetVIIdle(vi);
        return true;
    }
    // A run of its own is reset and the end of this data space's reset
    // waited for (not the whole reset list's: another VI's reset that does
    // not end must not hold this one).
    if (VIIsRunning(vi)) {
        ResetVI(ds, false);
        if (!WaitResetOf(ds, true, "ResetVIForDisposal", true)) return false;
    }
    // A call still inside (the VI a callee, or a caller waiting on its
    // callee) or the run still going keeps it: a call's return would write
    // into the data space.
    if (VIInUse(vi, false)) return false;
    // The thread that ended the run may still be leaving the data space.
    if (WaitDataSpaceIdle(ds) != kMgErrNone || VIInUse(vi, true)) return false;
    // Marked running with nothing of a run or call in its data spaces (no
    // run was started in it): nothing runs under it.
    if (VIIsRunning(vi)) SetVIIdle(vi);
    return true;
}

MgErr AbortVI(QXDataSpaceHeader* ds, bool wait) {
    if (!ds) return kMgErrArg;
    uInt32 st = GetVIEState(DSVI(ds));
    if (st != 2 && st != 6 && st != 9 && st != 14) return kExecErrNotNow;
    return ResetVI(ds, wait);
}

MgErr AbortVIBegin(QXDataSpaceHeader* ds, QXResetWatch* watch) {
    *watch = {};
    if (!ds) return kMgErrArg;
    const uInt32 st = GetVIEState(DSVI(ds));
    if (st != 2 && st != 6 && st != 9 && st != 14) return kExecErrNotNow;
    bool own = false, setFlag = false;
    if (!BeginReset(ds, false, &own, &setFlag)) return kMgErrNone;
    if (ResetEnded(ds, own)) {
        ResetDone(ds);
        return kMgErrNone;
    }
    watch->ds = ds;
    watch->ownElement = own;
    watch->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ExecGetParams().resetWaitMs);
    return kMgErrNone;
}

bool LookAtReset(QXResetWatch* watch, MgErr* result) {
    if (!watch->ds) {
        *result = kMgErrNone;
        return true;
    }
    const ResetLook look =
        LookAtResetOf(watch->ds, watch->ownElement, "ResetVI", watch->deadline, &watch->strandedSince);
    if (look == ResetLook::kGoesOn) return false;
    *result = look == ResetLook::kEnded ? kMgErrNone : kExecErrResetUnfinished;
    ResetDone(watch->ds);
    return true;
}

namespace {
void RestartElement(QE* qe, const char* missing) {
    if (!qe) {
        DWarn("%s", missing);
        return;
    }
    qe->next = nullptr;
    qe->state = 0;
    qe->fireCount = 0;
    ScheduleQE(qe);
}
} // namespace

void RetryVI(QXDataSpaceHeader* ds) {
    if (!ds) return;
    RestartElement(reinterpret_cast<QE*>(uintptr_t(CodeRetryMsg(ds))), "CodeRetryMsg returned NULL");
}

void ResumeVI(QXDataSpaceHeader* ds) {
    if (!ds) return;
    RestartElement(reinterpret_cast<QE*>(uintptr_t(CodeResumeMsg(ds))), "CodeResumeMsg returned NULL");
}

int32 HasTracedContext(int32* out) {
    const int32 n = ExecContextCount();
    for (int32 i = 0; i < n; ++i)
        if (ExecContext* c = ExecContextAt(i); c && c->traceFlags) {
            if (out) *out = i;
            return 0;
        }
    if (out) *out = n;
    return 1;
}

void ResumeSuspendedVI(VIRec* vi) {
    if (!vi || !vi->mainDS) return;
    QXDataSpaceHeader* ds = DSHeader(vi->mainDS);
    // Suspended inside a call: its caller's data space goes on.
    if (std::atomic_ref<uInt8>(DSB(ds)->insideCall).load())
        if (QXDataSpaceHeader* caller = CallerHeaderOf(ds)) ds = caller;
    SetVIResuming(vi);
    if (gTargetExecSeams.Now().hostOwnsDS(ds)) return;
    ResumeVI(ds);
}

void ResumeAfterReset(QXDataSpaceHeader* ds) {
    if (!ds) return;
    if (ClearAbortMarks(ds)) {
        SetVISuspended(DSVI(ds));
        ++DSA(ds)->generation;
        DSB(ds)->resetting = 0;
    } else {
        SetVIResuming(DSVI(ds));
    }
}

void ResetVIOnRequest(QXDataSpaceHeader* ds, uInt32 generation) {
    if (!ds) return;
    VIRec* vi = DSVI(ds);
    if (vi && vi->viType != kVITypeProxyCaller && generation == DSA(ds)->generation) ResetVI(ds, false);
}

void PostDSUIRequest(QXDataSpaceHeader* ds, int32 a, int32 b) {
    ExecPostInternalEvent(kIEvResetOnRequest, ds, nullptr, a, b);
}

namespace {

void LogLeaving(QE* qe) {
    if (qe) ExecNoteScheduled(qe->ctx, qe);
}

} // namespace

uInt8 PostSuspendAtEntry(VIRec*, QE* qe, bool openPanel, bool unless) {
    if (!qe || !qe->ds) return 0;
    QXDataSpaceHeader* ds = qe->ds;
    const uInt8 keep = unless && DSB(ds)->nodeDebug ? 0 : uInt8(DSB(ds)->stopAtEntry & 2);
    // Stored before the event is posted: the main thread may restart the
    // element at once, and it reads the byte.
    DSB(ds)->stopAtEntry = keep;
    LogLeaving(qe);
    ExecPostInternalEvent(kIEvSuspendEntry, ds, qe, openPanel ? 1 : 0, 0);
    return keep;
}

int32 PostSuspendAtExit(VIRec*, QE* qe) {
    if (!qe || !qe->ds) return 1;
    QXDataSpaceHeader* ds = qe->ds;
    if (!DSB(ds)->nodeDebug && !DSB(ds)->suspendAtExit) return 1;
    LogLeaving(qe);
    ExecPostInternalEvent(kIEvSuspendExit, ds, qe, 0, 0);
    return 0;
}

void PostResumeAfterReset(QXDataSpaceHeader* ds) {
    if (!ds) return;
    LogLeaving(DSEntryQE(ds));
    ExecPostInternalEvent(kIEvResumeAfterReset, ds, DSEntryQE(ds), 0, 0);
}

void PostRunDone(QXDataSpaceHeader* ds) {
    if (!ds) return;
    LogLeaving(DSElement1(ds));
    ExecPostInternalEvent(kIEvFinishRun, ds, DSElement1(ds), 0, 0);
}

void SetInsideCall(QXDataSpaceHeader* ds, int32 kind) {
    if (ds) std::atomic_ref<uInt8>(DSB(ds)->insideCall).store(kind == kDebugNoteEntered ? 1 : 0);
}

void NoteSuspendStateChange(ExecContext* ctx, VIRec* vi, int32 kind, QXDataSpaceHeader* ds) {
    if (!ds) return;
    if (ctx && ctx->esIndex != 0)
        ExecPostInternalEvent(kIEvSuspendState, ds, nullptr, kind, 0);
    else if (IsUIThread())
        UpdateVISuspendState(vi ? vi : DSVI(ds));
}

void NoteDebugEntry(ExecContext* ctx, VIRec* vi, int32 kind, QXDataSpaceHeader* ds) {
    if (!ds) return;
    SetInsideCall(ds, kind);
    NoteSuspendStateChange(ctx, vi, kind, ds);
}

void SendVIDebugInvalidate(UHandle caller, UHandle callee, int32 value) {
    gStepHostSeams.Now().debugInvalidate(caller, callee, value);
}

void ServiceDSRequest(QXDataSpaceHeader* ds, QE* qe) {
    if (!ds || !qe) return;
    Requeue(qe);
}

// ---- Internal events ----------------------------------------------------------------------

void ExecPostInternalEvent(int32 sub, QXDataSpaceHeader* ds, QE* qe, int32 a, int32 b) {
    {
        std::lock_guard hold(gEventLock);
        const auto growTo = [](size_t n) {
            try {
                gEvents.reserve(n);
            } catch (const std::bad_alloc&) {
            }
        };
        if (gEvents.size() == gEvents.capacity()) growTo(gEvents.size() + kEventHeadroom);
        if (gEvents.size() < gEvents.capacity()) {
            gEvents.push_back({sub, ds, qe, a, b, ds ? DSA(ds)->generation : 0});
        } else {
            DWarn("ExecPostInternalEvent: no memory for event %ld; its VI is not told", long(sub));
        }
        if (gEvents.capacity() - gEvents.size() < kEventHeadroom) growTo(2 * gEvents.size() + kEventHeadroom);
    }
    ExecNoteMainWork();
}

int32 ExecPendingInternalEvents() {
    std::lock_guard hold(gEventLock);
    return int32(gEvents.size());
}

void ExecDropInternalEvents() {
    std::lock_guard hold(gEventLock);
    gEvents.clear();
}

void ExecDropInternalEventsFor(QXDataSpaceHeader* ds) {
    std::lock_guard hold(gEventLock);
    for (auto it = gEvents.begin(); it != gEvents.end();)
        it = it->ds == ds ? gEvents.erase(it) : it + 1;
}

int32 ExecServeInternalEvents(int32 max) {
    int32 served = 0;
    for (; served < max; ++served) {
        InternalEvent ev;
        {
            std::lock_guard hold(gEventLock);
            if (gEvents.empty()) break;
            ev = gEvents.front();
            gEvents.erase(gEvents.begin());
        }
        switch (ev.sub) {
        case kIEvSuspendEntry:
        case kIEvSuspendExit:
            if (ev.qe && (ev.qe->state == 3 || ev.qe->state == 4) && ev.generation == DSA(ev.ds)->generation) {
                ev.qe->state = kQEStarted;
                ScheduleQE(ev.qe);
            }
            break;
        case kIEvFinishRun:
            FinishVIRun(ev.ds);
            break;
        case kIEvResumeAfterReset:
            ResumeAfterReset(ev.ds);
            break;
        case kIEvResetOnRequest:
            ResetVIOnRequest(ev.ds, ev.generation);
            break;
        case kIEvDSRequest:
            ServiceDSRequest(ev.ds, ev.qe);
            break;
        case kIEvSuspendState:
            UpdateVISuspendState(DSVI(ev.ds));
            break;
        case kIEvDebugInvalidate: {
            // The data space whose call changed, its caller's (when the call
            // is still in progress) and the caller's node.
            QXDataSpaceHeader* caller = nullptr;
            {
                ThMutexLock hold(DSEntry(ev.ds)->dsRights);
                if (QE* owner = DSEntry(ev.ds)->owner) caller = owner->ds;
            }
            SendVIDebugInvalidate(HandleOfDS(ev.ds), HandleOfDS(caller), ev.a);
            break;
        }
        case kIEvFPUpdateQueue:
            gExecPanelSeams.Now().dispatchUpdates(reinterpret_cast<UHandle>(uintptr_t(ev.ds->dsHandle)), DSVI(ev.ds));
            break;
        default:
            break;
        }
    }
    return served;
}

namespace {
void NothingToCancel() {}
void NobodyToTell(UHandle) {}
constexpr ExecResetSeams kExecResetSeamsLeast{&NothingToCancel, &NobodyToTell};
} // namespace

QXSeam<ExecResetSeams> gExecResetSeams{&kExecResetSeamsLeast};
