// The execution system's services to VI references (vrefexec.h): data
// spaces reserved, run, reset and cloned, proxy callers, cleanup procedures
// and the connector-pane check of typed references.
//
// The VI Server's cleanup procedures (vi, kind, data) are kept in a small
// registry of ours and entered into the execution system's cleanup table
// with one trampoline whose datum is the registry index; the registry has
// its own lock, never held while a procedure runs.
#include "qxsource/exec/vrefexec.h"

#include <mutex>
#include <vector>

#include "qxdata/td.h"
#include "qxsource/exec/clumploop.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/typeddata/tdcompare.h"
#include "qxsource/vi/linker.h"

#include "qxsource/exec/pxcaller.h"
#include "qxsource/exec/runctl.h"
#include "qxsource/exec/vistate.h"
#include "qxsource/vi/viobj.h"

namespace {

struct CleanupReg {
    VIRec* vi;
    int32 kind;
    VIRefExecCleanupProc proc;
    void* data;
};
std::mutex gRegLock;
std::vector<CleanupReg>* gRegs = nullptr; // made on first use, never freed

int32 CleanupTrampoline(int32 datum) {
    CleanupReg r{};
    {
        std::lock_guard<std::mutex> hold(gRegLock);
        if (!gRegs || datum < 0 || size_t(datum) >= gRegs->size()) return 0;
        r = (*gRegs)[size_t(datum)];
        (*gRegs)[size_t(datum)] = {};
    }
    if (r.proc) r.proc(r.vi, r.kind, r.data);
    return 0;
}

} // namespace

MgErr VIRefExecReserveDS(VIRec*, UHandle ds) {
    QXDataSpaceHeader* h = DSHeader(ds);
    if (!h) return kMgErrArg;
    DSReserveUnreserve(h, true);
    return kMgErrNone;
}

void VIRefExecUnreserveDS(VIRec*, UHandle ds) {
    if (QXDataSpaceHeader* h = DSHeader(ds)) DSReserveUnreserve(h, false);
}

MgErr VIRefExecRunDS(VIRec*, UHandle ds) {
    QXDataSpaceHeader* h = DSHeader(ds);
    if (!h) return kMgErrArg;
    // A proxy caller's data space started here (a call over the TCP VI
    // Server) has no waiter: the end of its run completes the call
    // (FinishVIRun -> PxCallerCallDone). It runs on the execution system of
    // the VI it calls, not on the context of a caller that ran it
    // synchronously before.
    if (DSVI(h) && DSVI(h)->viType == kVITypeProxyCaller) {
        if (QXDataSpaceHeader* target = DSB(h)->targetDS) {
            h->priority = target->priority;
            DSB(h)->esysChoice = DSB(target)->esysChoice;
        }
        const int32 prio = h->priority > 4 ? 4 : h->priority;
        DSA(h)->cachedESys = ESysIndexOf(prio, DSB(h)->esysChoice == 255 ? -1 : DSB(h)->esysChoice);
        DSElement1(h)->ctx = nullptr;
        StartThreadsForLoadedVIs(prio);
        // In progress until its end (PxCallerCallDone): a release meanwhile
        // leaves the data space to that end.
        if (!ExecInitialised()) return kMgErrArg;
        PxCallerCallStarted(ds);
        StartProxyRun(h);
        return kMgErrNone;
    }
    return GoVIByRef(h);
}

// A typed reference: the VI's connector pane must be assignable to the type
// specifier the opener gave (a function type), else 1031.
MgErr VIRefExecCheckConPane(VIRec* vi, const void* typeTD) {
    const TD* want = static_cast<const TD*>(typeTD);
    const TD* pane = vi && vi->connPane && *vi->connPane ? TDAt(*vi->connPane) : nullptr;
    if (!want || !pane || TDCode(pane) != functionCode || TDCode(want) != functionCode) return kVIRefExecTypeMismatch;
    return CompareTDCompatible(pane, want) == 0 ? kMgErrNone : kVIRefExecTypeMismatch;
}

void VIRefExecResetDS(VIRec*, UHandle ds) {
    if (QXDataSpaceHeader* h = DSHeader(ds)) ResetVI(h, false);
}

MgErr VIRefExecPxCallerNew(VIRec* vi, void** client, UHandle* ds) {
    VIRec* px = nullptr;
    MgErr err = PxCallerNew(vi, &px, ds);
    *client = px;
    return err;
}

void VIRefExecPxCallerDispose(void* client, UHandle ds) {
    DisposePxCallerClient(static_cast<VIRec*>(client), ds);
}

void* VIRefExecPxCallerParamTable(UHandle ds, uChar** entries, int32* count) {
    return PxCallerParamTable(ds, entries, count);
}

// A reentrant clone of the VI's main data space, with the main one's code.
MgErr VIRefExecNewCloneDS(VIRec* vi, UHandle* out) {
    *out = nullptr;
    QXDataSpaceHeader* main = vi ? DSHeader(vi->mainDS) : nullptr;
    if (!main || !DataSpacePublicOf(vi->mainDS)) return kMgErrArg;
    UHandle dsh = CloneVIDataSpace(vi, nullptr);
    QXDataSpaceHeader* ds = DSHeader(dsh);
    if (!ds) return kMgErrMemFull;
    ds->procTable = main->procTable;
    ds->codeBlock = main->codeBlock;
    if (ExecInitDataSpace(ds, false) != kMgErrNone) {
        DisposeParallelDS(dsh, nullptr);
        return kMgErrMemFull;
    }
    *out = dsh;
    return kMgErrNone;
}

void VIRefExecDisposeCloneDS(VIRec* vi, UHandle ds) {
    if (!vi || !ds || ds == vi->mainDS) return;
    if (DataSpacePublicOf(vi->mainDS))
        DisposeParallelDS(ds, nullptr);
    else
        DisposeDataSpace(ds, false);
}

MgErr VIRefExecAddCleanup(VIRec* vi, int32 kind, VIRefExecCleanupProc proc, void* data) {
    if (!vi || !proc || (kind != kVIRefExecCleanupEnded && kind != kVIRefExecCleanupAborted)) return kMgErrArg;
    int32 idx = -1;
    {
        std::lock_guard<std::mutex> hold(gRegLock);
        if (!gRegs) gRegs = new std::vector<CleanupReg>;
        for (size_t i = 0; i < gRegs->size() && idx < 0; ++i)
            if (!(*gRegs)[i].proc) idx = int32(i);
        if (idx < 0) {
            idx = int32(gRegs->size());
            gRegs->push_back({});
        }
        (*gRegs)[size_t(idx)] = {vi, kind, proc, data};
    }
    // The VI Server's kinds are the table's end (2) and abort (3) modes.
    if (RTCleanupTableOp(vi, nullptr, &CleanupTrampoline, idx, kind, nullptr)) return kMgErrNone;
    std::lock_guard<std::mutex> hold(gRegLock);
    (*gRegs)[size_t(idx)] = {};
    return kMgErrMemFull;
}

bool VIRefExecRemoveCleanup(VIRec* vi, int32 kind, VIRefExecCleanupProc proc, void* data) {
    int32 idx = -1;
    {
        std::lock_guard<std::mutex> hold(gRegLock);
        for (size_t i = 0; gRegs && i < gRegs->size() && idx < 0; ++i) {
            const CleanupReg& r = (*gRegs)[i];
            if (r.proc == proc && r.vi == vi && r.kind == kind && r.data == data) idx = int32(i);
        }
    }
    if (idx < 0 || !RTCleanupTableOp(nullptr, nullptr, &CleanupTrampoline, idx, kCleanRemove, nullptr)) return false;
    std::lock_guard<std::mutex> hold(gRegLock);
    (*gRegs)[size_t(idx)] = {};
    return true;
}

void VIRefExecRunCleanups(VIRec* vi, UHandle ds) {
    QXDataSpaceHeader* h = DSHeader(ds);
    // A proxy caller's data space runs the procedures of the VI it calls.
    if (h && DSVI(h) != vi && vi) h = DSHeader(vi->mainDS);
    if (h) RTRunCleanupProcs(h);
}
