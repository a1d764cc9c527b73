// Unit access records.
//
// A record serialises the use of one unit by queue elements: the holder uses
// it; other elements wait in the record's priority queue and get the unit in
// turn when it is released (highest level first, arrival order within a
// level). With an execution-system kind, a holder runs on the system of that
// kind at its own priority and goes back to its home run queue on release.
//
// Calls: the run queues (execsys) and the trace seam.
//
// Locking: the record's "UnitRights" lock guards holder and waiting queue.
// UnitAccess queues elements on run queues only after releasing it;
// UnitAccessReleaseWaiters queues with it held (record lock, then run-queue
// lock). Records made without a lock are used from one thread only.
#include "qxsource/exec/unitaccess.h"

#include "mgsource/debug/dbgtools.h"
#include "mgsource/memory/memory.h"
#include "qxsource/exec/execsys.h"

namespace {

const char kBadRecord[] = "bad Unit Access Record pointer";

bool RecordOK(const UnitAccessRec* r) {
    return r && r->sig == kUnitAccessSig && r->waiting && r->waiting->sig == kExecQSig;
}

void Lock(UnitAccessRec* r) {
    if (r->lock) ThMutexAcquire(r->lock);
}
void Unlock(UnitAccessRec* r) {
    if (r->lock) ThMutexRelease(r->lock);
}

void NoteScheduled(QE* qe) {
    if (qe->ctx && qe->ctx->traceFlags) ExecNoteScheduled(qe->ctx, qe);
}

// The run queue an element returns to: its caller context's, else the one
// its data space runs on.
PrEQ* HomeQueue(QE* qe) {
    if (qe->callerCtx && qe->callerCtx->prEQ) return qe->callerCtx->prEQ;
    if (!qe->ds) return nullptr;
    return ESysPrEQ(DSB(qe->ds)->esysChoice == 255 ? ESysIndexOf(qe->ds->priority, -1) : DSA(qe->ds)->cachedESys);
}

void QueueHome(QE* qe) {
    NoteScheduled(qe);
    if (PrEQ* p = HomeQueue(qe))
        EnqExecQ(p, qe);
    else
        ScheduleQE(qe);
}

void QueueOnContext(QE* qe) {
    if (qe->ctx && qe->ctx->prEQ)
        EnqExecQ(qe->ctx->prEQ, qe);
    else
        ScheduleQE(qe);
}

int32 UnitESys(int32 kind, const QE* qe) {
    return ESysIndexOf(qe->ds ? qe->ds->priority : 1, kind);
}

} // namespace

UnitAccessRec* NewUnitAccessEx(int32 size, int32 levels, int32 kind, bool withLock) {
    if (size < kUnitAccessMinSize || levels > kExecQMaxLevels) return nullptr;
    auto* r = reinterpret_cast<UnitAccessRec*>(AZNewPClr(size));
    if (!r) return nullptr;
    if (NewExecQ(&r->waiting, levels < 1 ? 1 : levels) != kMgErrNone ||
        (withLock && ThMutexCreate(&r->lock, "UnitRights") != kMgErrNone)) {
        DisposeExecQ(r->waiting);
        AZDisposePtr(UPtr(r));
        return nullptr;
    }
    r->kind = kind;
    r->sig = kUnitAccessSig;
    return r;
}

UnitAccessRec* NewUnitAccess(int32 kind) {
    return NewUnitAccessEx(kUnitAccessMinSize, kExecQMaxLevels, kind, true);
}

void DisposeUnitAccess(UnitAccessRec* r) {
    if (!RecordOK(r)) {
        DWarn(kBadRecord);
        return;
    }
    // Elements still waiting would never run again: they go back to their
    // run queues first.
    Lock(r);
    if (r->holder) DPrintf("unit access record 0x%lx disposed while held", (unsigned long)uintptr_t(r));
    r->holder = nullptr;
    Unlock(r);
    UnitAccessReleaseWaiters(r);
    DisposeExecQ(r->waiting);
    r->waiting = nullptr;
    ThMutexDestroy(r->lock);
    r->lock = nullptr;
    r->sig = 0;
    r->kind = -1;
    AZDisposePtr(UPtr(r));
}

void UnitAccessReleaseWaiters(UnitAccessRec* r) {
    if (!RecordOK(r)) {
        DWarn(kBadRecord);
        return;
    }
    Lock(r);
    for (int32 guard = r->waiting->count + 1; guard-- > 0;) {
        QE* qe = DeQUnprotected(r->waiting);
        if (!qe) break;
        QueueHome(qe);
    }
    Unlock(r);
}

int32 UnitAccessWaiting(UnitAccessRec* r) {
    if (!RecordOK(r)) return 0;
    Lock(r);
    const int32 n = r->waiting->count;
    Unlock(r);
    return n;
}

int32 UnitAccess(UnitAccessRec* r, QE* qe, int32 op) noexcept {
    // A bad record is reported and left alone: using it would write through
    // whatever the pointer meets.
    if (!RecordOK(r)) {
        DWarn(kBadRecord);
        return kUnitDone;
    }
    if (!qe) return kUnitDone;
    switch (op) {
    case kUnitCancel: {
        Lock(r);
        const bool was = RemQUnprotected(r->waiting, qe) != 0;
        Unlock(r);
        if (was) QueueOnContext(qe);
        return kUnitDone;
    }
    case kUnitAcquire: {
        if (qe->abortMark) return kUnitHeld;
        Lock(r);
        if (!r->holder) {
            r->holder = qe;
        } else if (r->holder != qe) {
            NoteScheduled(qe);
            EnQUnprotected(r->waiting, qe);
            Unlock(r);
            return kUnitGiveUp;
        }
        const int32 kind = r->kind;
        Unlock(r);
        if (kind == -1) return kUnitHeld;
        const int32 es = UnitESys(kind, qe);
        if (qe->ctx && int32(qe->ctx->esIndex) == es) return kUnitHeld;
        if (qe->ctx && !qe->callerCtx) qe->callerCtx = qe->ctx;
        NoteScheduled(qe);
        EnqPrRunQ(es, qe);
        return kUnitGiveUp;
    }
    case kUnitRelease: {
        Lock(r);
        QE* next = nullptr;
        const bool held = r->holder == qe;
        if (held) {
            next = DeQUnprotected(r->waiting);
            r->holder = next;
        } else {
            DPrintf("qe 0x%lx releasing unit access it does not have", (unsigned long)uintptr_t(qe));
            if (!r->holder) r->holder = next = DeQUnprotected(r->waiting);
        }
        const int32 kind = r->kind;
        Unlock(r);
        int32 result = kUnitDone;
        if (held && kind != -1) {
            PrEQ* home = HomeQueue(qe);
            if (qe->ctx && int32(qe->ctx->esIndex) == UnitESys(kind, qe) && home && home != qe->ctx->prEQ) {
                NoteScheduled(qe);
                EnqExecQ(home, qe);
                result = kUnitMovedBack;
            }
        }
        if (next) {
            NoteScheduled(next);
            if (kind == -1)
                QueueOnContext(next);
            else
                EnqPrRunQ(UnitESys(kind, next), next);
        }
        return result;
    }
    default:
        DWarn("bad fn in UnitAccess");
        return kUnitDone;
    }
}
