// Code procs of VIs.
//
// Owns the engine's default code procedures (the ones compiled code leaves to
// the engine), the run procedure NormalVIRunProc that serves a data space's
// own element as a state machine, the set-up of a data space from the layout
// record compiled code leaves after its data (InitDSLayout, with the element
// table and the parameter table), and the copy procedures of front-panel
// values.
//
// Calls: compiled code through QXCodeCall (entry routine, own copy
// routines), run control (internal events, resets), typed data (copies),
// probes and single-stepping (the run procedure's debugger stages, which
// read the node record compiled code leaves in the element, QXNodeRecord).
//
// Locking: element 1's fields are changed under the data space's dsRights
// (a ThMutexLock scope), which ends before compiled code is entered or a run
// queue is touched.
//
// Invariants:
//   1. Every table InitDSLayout places lies inside the data space, after the
//      header and before the layout record; every code offset lies inside the
//      code. A record that breaks this marks the VI compile-bad and nothing is
//      written.
//   2. Copy procedures that copy "in place" never write past the target
//      handle's size.
#include "qxsource/exec/codeprocs.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/memory/memory.h"
#include "qxapi/memory.h"
#include "qxdata/td.h"
#include "qxsource/exec/clumploop.h"
#include "qxsource/exec/codemsgs.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/exec/panelseams.h"
#include "qxsource/exec/probe.h"
#include "qxsource/exec/profiler.h"
#include "qxsource/exec/runctl.h"
#include "qxsource/exec/stepping.h"
#include "qxsource/exec/targetexec.h"
#include "qxsource/exec/targetexecseams.h"
#include "qxsource/exec/tracetool.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/measuredata.h"
#include "qxsource/vi/viobj.h"

namespace {

// The kinds a DCO write takes (the panel side's modes): an indicator value,
// both directions, a forced indicator value.
constexpr int32 kDCOWriteIndicator = 0;
constexpr int32 kDCOWriteBoth = 2;
constexpr int32 kDCOWriteForced = 3;
// The transfer read that copies the DCO's value only when one is pending
// for the data space (and clears that): a value the DCO has not been given
// since never overwrites the slot.
constexpr int32 kDCOTransferPending = 0;
// A conditional indicator with this flag is not written before the entry
// checks.
constexpr uInt32 kFPNoCondWrite = 0x8;

uInt32 CallSlot(QXDataSpaceHeader* ds, int32 slot, uInt32 a1 = 0, uInt32 a2 = 0, uInt32 a3 = 0) {
    CodeProcTable* t = DSProcs(ds);
    if (!t || !t->slot[slot]) return 1;
    return QXCodeCall(t->slot[slot], ds, nullptr, uInt32(uintptr_t(ds)), a1, a2, a3);
}

bool CompileBad(QXDataSpaceHeader* ds) {
    VIRec* vi = DSVI(ds);
    return vi && (vi->viFlags & kVIFlagBrokenCode);
}

void MarkCompileBad(QXDataSpaceHeader* ds, const char* what) {
    if (VIRec* vi = DSVI(ds)) QXFlagWordSet(&vi->viFlags, kVIFlagBrokenCode | 0x80000);
    DWarn("bad layout record of data space 0x%lx: %s", (unsigned long)uintptr_t(ds), what);
}

uInt8* Base(QXDataSpaceHeader* ds) {
    return reinterpret_cast<uInt8*>(ds);
}

bool CodeOffsetOK(QXDataSpaceHeader* ds, int32 off) {
    const int32 size = DSC(ds)->codeSize;
    return DSB(ds)->codeBase && off >= 0 && (size <= 0 || off < size);
}

// The node record of an element at a debugger or probe stage, checked
// against the data space: the node and its output signals must lie inside
// the node-debug table (signals from 1 on), both code offsets inside the
// code. False (reported, the saved-code word cleared) for a missing or bad
// record.
bool NodeRecordOf(QXDataSpaceHeader* ds, QE* qe, int32 stage, QXNodeRecord* out) {
    if (!qe->savedCode) {
        DWarn("no node record at stage %ld", long(stage));
        return false; // nothing to clear
    }
    std::memcpy(out, reinterpret_cast<const void*>(uintptr_t(qe->savedCode)), sizeof *out);
    bool ok = NodeDebugEntry(ds, out->node) && CodeOffsetOK(ds, out->resumeOff) && CodeOffsetOK(ds, out->abortOff);
    if (ok && out->signalCount != 0) {
        const int64_t last = int64_t(out->firstSignal) + int64_t(out->signalCount) - 1;
        ok = out->firstSignal > 0 && out->signalCount > 0 && last <= INT32_MAX &&
             NodeDebugEntry(ds, out->firstSignal) && NodeDebugEntry(ds, int32(last));
    }
    if (!ok) {
        DWarn("bad node record at stage %ld, node %ld", long(stage), long(out->node));
        qe->savedCode = 0;
    }
    return ok;
}

// Whether a probe watches one of the node's output signals.
bool NodeHasProbes(QXDataSpaceHeader* ds, const QXNodeRecord& rec) {
    for (int32 i = 0; i < rec.signalCount; ++i) {
        const uInt8* e = NodeDebugEntry(ds, rec.firstSignal + i);
        if (e && e[kProbeMarkByte]) return true;
    }
    return false;
}

// The object numbers of one list of the layout record (placed and checked
// by InitDSLayout).
template <class F> void ForEachListed(QXDataSpaceHeader* ds, int32 countWord, int32 offsetWord, F f) {
    DSLayout* l = DSLayoutOf(ds);
    FPObjEntry* fp = DSC(ds)->fpObjs;
    if (!l || !fp || !DSB(ds)->layoutDone) return;
    const int32 n = l->w[countWord], off = l->w[offsetWord];
    for (int32 i = 0; off && i < n; ++i) {
        int32 obj = 0;
        std::memcpy(&obj, Base(ds) + off + 4 * i, 4);
        if (obj >= 0 && obj < DSC(ds)->fpCount) f(fp[obj]);
    }
}

// At the start of a top-level call: connectors point at their own values
// again (lists 25, skipping objects flagged 4, and 28) and the listed
// indicators lose their change marks (list 23).
void PrepareCallValues(QXDataSpaceHeader* ds) {
    ParamTable* pt = DSB(ds)->params;
    auto point = [&](FPObjEntry& e, bool skipFlagged) {
        if (!pt || e.connNum < 0 || e.connNum >= pt->count || (skipFlagged && (e.flags & kFPSkipOutput))) return;
        pt->entries[e.connNum].data = Base(ds) + e.dataOffset;
    };
    ForEachListed(ds, kLayListConnA, 27, [&](FPObjEntry& e) { point(e, true); });
    ForEachListed(ds, kLayListConnB, 29, [&](FPObjEntry& e) { point(e, false); });
    ForEachListed(ds, kLayListClear, 24, [](FPObjEntry& e) { e.changed = 0; });
}

// Room of connector n's value as the connector pane of ds's VI types it, or
// -1 when the pane does not say (then no value is passed for it).
int32 ConnValueRoom(QXDataSpaceHeader* ds, int32 n) {
    VIRec* vi = DSVI(ds);
    if (!vi || !vi->connPane || !*vi->connPane) return -1;
    const TD* fn = TDAt(*vi->connPane);
    if (TDCode(fn) != functionCode || n < 0 || n >= int32(TDGetU16(fn->hdr + 4))) return -1;
    return DataSizeCore(TDNthElt(fn, n), 0);
}

// A proxy caller's call of its target: the connectors the target lists
// (lists 25, skipping objects flagged 4, and 28) are its controls and
// indicators on the connector pane. Before the run each connector the caller
// gives as an input (entry word 0x40000000 without the unwired bit) copies the
// caller's value, where the caller's slot points, into the target's own
// value; after the run each indicator the caller asks for (0x80000000) copies
// the target's value back to the slot. The slots keep pointing at the
// caller's storage: the target's data space is shared by every caller, so it
// is never handed out as a caller's slot.
void PassProxyValues(QXDataSpaceHeader* ds, QXDataSpaceHeader* target, bool in) {
    ParamTable* pt = DSB(ds)->params;
    if (!pt || !target || pt->sig != kParamTableSig) return;
    auto pass = [&](FPObjEntry& e, bool skipFlagged) {
        if (e.connNum < 0 || e.connNum >= pt->count || (skipFlagged && (e.flags & kFPSkipOutput))) return;
        ParamEntry& slot = pt->entries[e.connNum];
        const bool indicator = (e.flags & kFPOutput) || !e.isControl;
        const bool wanted = in ? (slot.word & (kParamInput | kParamOutput)) == kParamInput && !indicator
                               : (slot.word & kParamOutput) && indicator;
        void* own = Base(target) + e.dataOffset;
        if (!wanted || !slot.data || slot.data == own) return;
        const int32 room = ConnValueRoom(ds, e.connNum);
        if (room < 0 || e.dataSize > room) {
            DWarn("connector %ld does not fit the caller's value", long(e.connNum));
            return;
        }
        if (MgErr err = in ? CopyProcCall(e.copyProcIdx, target, &e, slot.data, own)
                           : CopyProcCall(e.copyProcIdx, target, &e, own, slot.data))
            DWarn("connector %ld: value not passed (%ld)", long(e.connNum), long(err));
    };
    ForEachListed(target, kLayListConnA, 27, [&](FPObjEntry& e) { pass(e, true); });
    ForEachListed(target, kLayListConnB, 29, [&](FPObjEntry& e) { pass(e, false); });
}

uInt32 EnterEntry(QXDataSpaceHeader* codeDS, ExecContext* c, uInt32 a0, uInt32 a1, uInt32 a2, uInt32 a3) {
    CodeProcTable* t = DSProcs(codeDS);
    if (!t || !t->slot[kCPEntry]) {
        DWarn("no entry routine in data space 0x%lx", (unsigned long)uintptr_t(codeDS));
        return 0;
    }
    return QXCodeCall(t->slot[kCPEntry], codeDS, c ? c->current : nullptr, a0, a1, a2, a3);
}

// ---- Default procedures (called with the data space first) ----

QX_CALLBACK uInt32 RetryDataSpace(QXDataSpaceHeader* ds) noexcept {
    DSLayout* l = DSLayoutOf(ds);
    QE* eq = DSEntryQE(ds);
    if (l && CodeOffsetOK(ds, l->w[kLayRetry])) eq->codeAddr = DSB(ds)->codeBase + uInt32(l->w[kLayRetry]);
    DSB(ds)->waitingFlag = 0;
    DSB(ds)->showPanel = 1;
    return uInt32(uintptr_t(eq));
}
// Resuming also passes every connector object whose parameter slot holds a
// value to its front-panel object (slot 15) and marks it changed.
QX_CALLBACK uInt32 ResumeDataSpace(QXDataSpaceHeader* ds) noexcept {
    DSLayout* l = DSLayoutOf(ds);
    QE* eq = DSEntryQE(ds);
    if (l && CodeOffsetOK(ds, l->w[kLayResume])) eq->codeAddr = DSB(ds)->codeBase + uInt32(l->w[kLayResume]);
    DSB(ds)->waitingFlag = 0;
    ParamTable* pt = DSB(ds)->params;
    FPObjEntry* fp = DSC(ds)->fpObjs;
    for (int32 n = 0; pt && fp && n < DSC(ds)->fpCount; ++n) {
        FPObjEntry& e = fp[n];
        if (e.connNum < 0 || e.connNum >= pt->count || !pt->entries[e.connNum].data) continue;
        CodeDSToDCOMsg(ds, n, nullptr);
        e.changed = 1;
    }
    return uInt32(uintptr_t(eq));
}
QX_CALLBACK uInt32 CPReset(QXDataSpaceHeader* ds, QE* qe) noexcept {
    VIRec* vi = DSVI(ds);
    if (vi && (vi->viFlags & kVIFlagSubroutinePriority)) return 0;
    return uInt32(ResetDSInsert(qe, DSEntry(ds)));
}
QX_CALLBACK uInt32 CPDispose(QXDataSpaceHeader* ds) noexcept {
    DSB(ds)->codeInit = 0;
    return 0;
}
QX_CALLBACK uInt32 CPSetup(QXDataSpaceHeader* ds) noexcept {
    return uInt32(InitDSLayout(ds));
}
QX_CALLBACK uInt32 CPZero(QXDataSpaceHeader*) noexcept {
    return 0;
}
QX_CALLBACK uInt32 CPSkipped(QXDataSpaceHeader* ds, int32 node, int32 err) noexcept {
    PostDSUIRequest(ds, node, err);
    return 0;
}
QX_CALLBACK uInt32 CPCopy0(QXDataSpaceHeader* ds, const FPObjEntry* fpe, void* from, void* to) noexcept {
    return uInt32(CopyProcCall(0, ds, fpe, from, to));
}
QX_CALLBACK uInt32 CPGo(QXDataSpaceHeader* ds) noexcept {
    QE* e1 = DSElement1(ds);
    e1->stage = DSB(ds)->targetDS ? kRunStageRunTarget : kRunStageCall;
    e1->codeAddr = RunProcTrampolineAddr();
    return 0;
}

} // namespace

QX_CALLBACK MgErr CProcWriteDCO(QXDataSpaceHeader* ds, int32 n, void* value) noexcept {
    FPObjEntry* fp = ds ? DSC(ds)->fpObjs : nullptr;
    if (!fp || n < 0 || n >= DSC(ds)->fpCount) {
        DWarn("CProcWriteDCO: no front-panel object %ld", long(n));
        return MgErr(1);
    }
    const FPObjEntry& e = fp[n];
    int32 kind = kDCOWriteBoth;
    if (!value) {
        ParamTable* pt = DSB(ds)->params;
        if (pt && e.connNum >= 0 && e.connNum < pt->count && pt->entries[e.connNum].data)
            value = pt->entries[e.connNum].data;
        else
            value = Base(ds) + e.dataOffset;
        kind = e.updateByte                              ? kDCOWriteForced
               : !e.isControl && !(e.flags & kFPInPlace) ? kDCOWriteBoth
                                                         : kDCOWriteIndicator;
    }
    return gExecPanelSeams.Now().writeDCO(ds, n, value, kind);
}

QX_CALLBACK MgErr CProcWriteDCOToCallers(QXDataSpaceHeader* ds, int32 n, int32 all) noexcept {
    if (!all) return CProcWriteDCO(ds, n, nullptr);
    DWarn("CProcWriteDCOToCallers: the callers' data spaces are not reached (object %ld)", long(n));
    return kMgErrNotSupported;
}

QX_CALLBACK MgErr CProcTransferDCO(QXDataSpaceHeader* ds, int32 n, void* value) noexcept {
    FPObjEntry* fp = ds ? DSC(ds)->fpObjs : nullptr;
    if (!fp || n < 0 || n >= DSC(ds)->fpCount) {
        DWarn("CProcTransferDCO: no front-panel object %ld", long(n));
        return MgErr(1);
    }
    const FPObjEntry& e = fp[n];
    if (!value) {
        void* own = Base(ds) + e.dataOffset;
        ParamTable* pt = DSB(ds)->params;
        if (pt && e.connNum >= 0 && e.connNum < pt->count) {
            ParamEntry& slot = pt->entries[e.connNum];
            const bool indicator = (e.flags & kFPOutput) || !e.isControl;
            if (!indicator && !(e.flags & kFPInPlace)) slot.data = own;
            value = slot.data ? slot.data : own;
        } else {
            value = own;
        }
    }
    return gExecPanelSeams.Now().transferDCO(ds, n, value, kDCOTransferPending);
}

namespace {

QX_CALLBACK uInt32 CPWriteDCO(QXDataSpaceHeader* ds, int32 n, void* value) noexcept {
    return uInt32(CProcWriteDCO(ds, n, value));
}
QX_CALLBACK uInt32 CPTransferDCO(QXDataSpaceHeader* ds, int32 n, void* value) noexcept {
    return uInt32(CProcTransferDCO(ds, n, value));
}
QX_CALLBACK uInt32 CPWriteDCOToCallers(QXDataSpaceHeader* ds, int32 n, int32 all) noexcept {
    return uInt32(CProcWriteDCOToCallers(ds, n, all));
}

// The outputs written out before the entry checks (stages 8 and 20): the
// listed outputs that changed, then (stage 8) the conditional indicators
// that the panel or the object itself asks for, else their change marks
// cleared; the listed change marks are cleared last. The first error sets
// status 16, goes to the skipped-call procedure with the negated object
// number and ends its list.
void WriteOutputsOut(QXDataSpaceHeader* ds, bool conditional) {
    FPObjEntry* fp = DSC(ds)->fpObjs;
    auto failed = [&](FPObjEntry& e, MgErr err) {
        DSB(ds)->status = 16;
        NotifySkippedCall(ds, -int32(&e - fp), err, DSVI(ds));
    };
    bool stop = false;
    ForEachListed(ds, kLayListOut, 19, [&](FPObjEntry& e) {
        if (stop || !e.changed) return;
        if (MgErr err = CProcWriteDCO(ds, int32(&e - fp), nullptr)) {
            failed(e, err);
            stop = true;
        }
    });
    stop = false;
    if (conditional)
        ForEachListed(ds, kLayListCond, 22, [&](FPObjEntry& e) {
            if (stop) return;
            if (!DSB(ds)->panelActive1 && !e.updateByte) {
                e.changed = 0;
                return;
            }
            if (e.flags & kFPNoCondWrite) return;
            if (MgErr err = CProcWriteDCO(ds, int32(&e - fp), nullptr)) {
                failed(e, err);
                stop = true;
            }
        });
    ForEachListed(ds, kLayListClear, 24, [](FPObjEntry& e) { e.changed = 0; });
}

// The indicators copied out when the code leaves (stages 13 and 14): the
// conditional indicators of the layout's list written to their DCOs (an entry
// without its conditional mark is reported and left), then the listed outputs
// that changed transferred to their connectors' slots. The first error sets
// status 16, goes to the skipped-call procedure with the negated object
// number and ends the transfer.
MgErr TransferIndicatorsOut(QXDataSpaceHeader* ds) {
    FPObjEntry* fp = DSC(ds)->fpObjs;
    MgErr first = kMgErrNone;
    auto failed = [&](FPObjEntry& e, MgErr err) {
        DSB(ds)->status = 16;
        NotifySkippedCall(ds, -int32(&e - fp), err, DSVI(ds));
        first = err;
    };
    ForEachListed(ds, kLayListCond, 22, [&](FPObjEntry& e) {
        if (first) return;
        if (!e.condMark) {
            DWarn("why non conditional indicator in this list!!");
            return;
        }
        if (MgErr err = CProcWriteDCO(ds, int32(&e - fp), nullptr)) failed(e, err);
    });
    ForEachListed(ds, kLayListOut, 19, [&](FPObjEntry& e) {
        if (first || !e.changed) return;
        if (MgErr err = CProcTransferDCO(ds, int32(&e - fp), nullptr)) failed(e, err);
    });
    return first;
}

template <class F> uInt32 P(F* f) {
    return uInt32(reinterpret_cast<uintptr_t>(f));
}

// ---- Static procedures of proxy callers ----

QX_CALLBACK uInt32 PCRetry(QXDataSpaceHeader* ds) noexcept {
    QE* eq = DSEntryQE(ds);
    eq->stage = kRunStageCall;
    eq->codeAddr = RunProcTrampolineAddr();
    return uInt32(uintptr_t(eq));
}
QX_CALLBACK uInt32 PCResume(QXDataSpaceHeader* ds) noexcept {
    QE* eq = DSEntryQE(ds);
    eq->stage = kRunStageCall;
    // The call record of the data space holds the continuation.
    if (ParamTable* pt = DSB(ds)->params; pt && pt->call) eq->codeAddr = uInt32(pt->call->refnum);
    return uInt32(uintptr_t(eq));
}
QX_CALLBACK uInt32 PCReset(QXDataSpaceHeader* ds, QE* qe) noexcept {
    uInt32 r = uInt32(ResetDSInsert(qe, DSEntry(ds)));
    // The target is reset with the call that runs it, not under another
    // call that holds it.
    QXDataSpaceHeader* target = DSB(ds)->targetDS;
    if (target && ResetTargetRun(DSElement1(ds), target)) CodeResetMsg(target, DSElement1(target));
    return r;
}
QX_CALLBACK uInt32 PCSetup(QXDataSpaceHeader* ds) noexcept {
    return uInt32(InitProxyCallerDS(ds));
}
QX_CALLBACK uInt32 PCSkipped(QXDataSpaceHeader* ds, int32 node, int32 err) noexcept {
    PostDSUIRequest(ds, node, err);
    return 0;
}
QX_CALLBACK uInt32 PCReinstall(QXDataSpaceHeader* ds) noexcept {
    ds->procTable = uInt32(uintptr_t(ProxyCallerCodeProcs()));
    return 0;
}

} // namespace

const CodeProcTable* ProxyCallerCodeProcs() {
    static CodeProcTable table = [] {
        CodeProcTable t{};
        for (int32 i = 0; i < kCodeProcSlots; ++i)
            t.slot[i] = P(&CPZero);
        t.slot[kCPRun] = P(&NormalVIRunProc);
        t.slot[kCPRetry] = P(&PCRetry);
        t.slot[kCPResume] = P(&PCResume);
        t.slot[kCPReset] = P(&PCReset);
        t.slot[kCPDispose] = P(&CPDispose);
        t.slot[kCPSetup] = P(&PCSetup);
        t.slot[kCPSkipped] = P(&PCSkipped);
        t.slot[kCPEntry] = RunProcTrampolineAddr();
        t.slot[kCPInitCodePtrs] = P(&PCReinstall);
        t.slot[kCPGo] = P(&CPGo);
        return t;
    }();
    return &table;
}

MgErr InitProxyCallerDS(QXDataSpaceHeader* ds) noexcept {
    if (!ds) return kMgErrArg;
    // The parameter table comes with the call (the VI Server builds it from
    // the connector pane); the run bytes, debug bytes and elements are ours.
    DSLayout* l = DSLayoutOf(ds);
    if (uInt8* run = DSC(ds)->runBytes; run && l && l->w[kLayRunByteCount] > 0)
        std::memset(run, 1, size_t(l->w[kLayRunByteCount]));
    DSB(ds)->stopAtEntry = DSB(ds)->showPanel = DSB(ds)->nodeDebug = 0;
    DSB(ds)->elemCount = 0;
    DSB(ds)->elemTable = nullptr;
    PrepareBuiltInElements(ds);
    DSB(ds)->layoutDone = 1;
    return kMgErrNone;
}

// ---- Messages ------------------------------------------------------------------------------

uInt32 CodeGoMsg(QXDataSpaceHeader* ds) {
    if (CompileBad(ds)) {
        DWarn("compileBadMask set in CodeGoMsg");
        return 2;
    }
    return CallSlot(ds, kCPGo);
}

uInt32 CodeResetMsg(QXDataSpaceHeader* ds, QE* qe) {
    if (CompileBad(ds)) {
        DWarn("compileBadMask set in CodeResetMsg");
        return 2;
    }
    return CallSlot(ds, kCPReset, uInt32(uintptr_t(qe)));
}

uInt32 CodeSetAllDfltMsg(QXDataSpaceHeader* ds, int32 arg) {
    if (!ds) return 1;
    // The host environment sets its own panel's defaults.
    if (gTargetExecSeams.Now().hostOwnsDS(ds)) return 0;
    // A panel a remote controller client shows has its defaults set by the
    // server that serves it.
    VIRec* vi = DSVI(ds);
    const ExecPanelSeams& panel = gExecPanelSeams.Now();
    if (vi && panel.remoteClientPanel(vi)) return uInt32(panel.remoteSetAllDflt(vi, arg));
    if (CompileBad(ds)) return 2;
    return CallSlot(ds, kCPSetAllDflt, uInt32(arg));
}

uInt32 CodeReserveMsg(QXDataSpaceHeader* ds) {
    if (CompileBad(ds)) return 2;
    CallSlot(ds, kCPReserve);
    return 0;
}

uInt32 CodeRetryMsg(QXDataSpaceHeader* ds) {
    if (CompileBad(ds)) {
        DWarn("compileBadMask set in CodeRetryMsg");
        return 0;
    }
    CodeProcTable* t = DSProcs(ds);
    return t && t->slot[kCPRetry] ? CallSlot(ds, kCPRetry) : 0;
}

uInt32 CodeResumeMsg(QXDataSpaceHeader* ds) {
    if (CompileBad(ds)) {
        DWarn("compileBadMask set in CodeResumeMsg");
        return 0;
    }
    CodeProcTable* t = DSProcs(ds);
    return t && t->slot[kCPResume] ? CallSlot(ds, kCPResume) : 0;
}

int32 NotifySkippedCall(QXDataSpaceHeader* ds, int32 node, MgErr err, VIRec* vi) {
    if (!ds) return 1;
    if (CompileBad(ds)) return 2;
    CodeProcTable* t = DSProcs(ds);
    if (!t || !t->slot[kCPSkipped]) return 1;
    CallSlot(ds, kCPSkipped, uInt32(node), uInt32(err), uInt32(uintptr_t(vi)));
    return 0;
}

void InstallDefaultCodeProcs(QXDataSpaceHeader* ds) noexcept {
    CodeProcTable* t = DSProcs(ds);
    if (!t) return;
    auto always = [&](int32 s, uInt32 p) { t->slot[s] = p; };
    auto empty = [&](int32 s, uInt32 p) {
        if (!t->slot[s]) t->slot[s] = p;
    };
    always(kCPRun, P(&NormalVIRunProc));
    always(kCPRetry, P(&RetryDataSpace));
    always(kCPResume, P(&ResumeDataSpace));
    empty(kCPReset, P(&CPReset));
    empty(kCPDispose, P(&CPDispose));
    empty(kCPSetup, P(&CPSetup));
    empty(kCPFinishLoad, P(&CPZero));
    empty(7, P(&CPZero));
    empty(kCPInitDS, P(&CPZero));
    empty(10, P(&CPZero));
    always(kCPSkipped, P(&CPSkipped));
    always(kCPAux, P(&CPWriteDCOToCallers));
    always(kCPSetAllDflt, P(&CPZero));
    always(kCPCopy0, P(&CPCopy0));
    always(kCPDCOToDS, P(&CPWriteDCO));
    always(kCPDSToDCO, P(&CPTransferDCO));
    empty(kCPReserve, P(&CPZero));
    always(kCPGo, P(&CPGo));
}

// ---- Run procedure ---------------------------------------------------------------------------

namespace {

// What one stage of the run procedure comes to: its answer, or the stage
// the procedure goes on at in the same call.
struct StageEnd {
    bool goOn;
    int32 next;
    uInt32 answer;
};
StageEnd Answer(uInt32 answer) {
    return {false, 0, answer};
}
StageEnd GoOn(int32 next) {
    return {true, next, 0};
}

// The call of the data space (with the probe's run or without): element 1
// marked started under dsRights, then the entry routine entered; an
// aborted call goes on at its end stage.
StageEnd CallStage(QXDataSpaceHeader* ds, ExecContext* c, int32 stage) {
    QE* e1 = DSElement1(ds);
    const bool probeRun = stage == kRunStageCallWithProbe;
    const RunProcStage ended = probeRun ? kRunStageCallWithProbeDone : kRunStageDone;
    bool aborted;
    {
        ThMutexLock hold(DSEntry(ds)->dsRights);
        aborted = e1->abortMark != 0;
        if (!aborted) {
            if (!probeRun) PrepareCallValues(ds);
            DSB(ds)->panelActive1 = 1;
            DSB(ds)->stopAtEntry = 0;
            DSB(ds)->showPanel = 0;
            DSB(ds)->callHasFlags = 0;
            std::atomic_ref<uInt8>(e1->state).store(kQEStarted);
            e1->stage = ended;
            e1->callerCtx = c;
            if (ParamTable* pt = DSB(ds)->params) {
                if (probeRun) {
                    pt->flags = 0xFFFF;
                    e1->callRecord = pt;
                }
                if (pt->call) pt->call->result = 0;
            }
        }
    }
    if (aborted) return GoOn(ended);
    return Answer(EnterEntry(ds, c, uInt32(uintptr_t(ds)), 0, uInt32(uintptr_t(c)), 0));
}

// A proxy caller's run of its target: the target's entry taken, the values
// passed to it, and the target's entry routine entered.
StageEnd RunTargetStage(QXDataSpaceHeader* ds, ExecContext* c) {
    QE* e1 = DSElement1(ds);
    QXDataSpaceHeader* target = DSB(ds)->targetDS;
    // The target's entry first, as a subVI call takes it: a VI that
    // is not reentrant runs one call at a time.
    if (target && !e1->abortMark) {
        const int32 gate = EnterTargetRun(e1, target);
        if (gate == 0) return Answer(kRunResultYield); // waits in the target's entry
        if (gate < 0) return Answer(RunProcTrampolineAddr());
    }
    bool aborted;
    {
        ThMutexLock hold(DSEntry(ds)->dsRights);
        aborted = e1->abortMark || !target;
        if (!aborted) {
            PassProxyValues(ds, target, true);
            if (ParamTable* pt = DSB(ds)->params) pt->flags |= 0xFFFF;
            std::atomic_ref<uInt8>(e1->state).store(kQEStarted);
            e1->stage = kRunStageTargetDone;
            e1->callerCtx = c;
        }
    }
    if (aborted) return GoOn(kRunStageTargetDone);
    return Answer(EnterEntry(target, c, uInt32(uintptr_t(ds)), uInt32(uintptr_t(target)),
                             uInt32(uintptr_t(DSB(ds)->params)), uInt32(uintptr_t(c))));
}

// The proxy caller's run of its target ended.
StageEnd TargetDoneStage(QXDataSpaceHeader* ds, ExecContext* c) {
    QE* e1 = DSElement1(ds);
    // The target ran (not when the call was aborted before it did):
    // its indicators go back to the caller, then its entry passes on.
    // A reset of the call (one that came after the look at its mark
    // too) marked the target's data space with it: the marks go while
    // the entry is still the call's.
    if (!e1->abortMark) PassProxyValues(ds, DSB(ds)->targetDS, false);
    EndTargetReset(e1, DSB(ds)->targetDS);
    LeaveTargetRun(e1, DSB(ds)->targetDS);
    if (!std::atomic_ref<uInt32>(DSC(ds)->callObjBusy).load()) return GoOn(kRunStageDone);
    ExecContext* waiter;
    {
        ThMutexLock hold(DSEntry(ds)->dsRights);
        const bool aborted = e1->abortMark != 0;
        if (auto* status = static_cast<int32*>(DSB(ds)->callObject)) *status = aborted ? 4 : 2;
        if (aborted) {
            e1->abortMark = 0;
            DSEntryQE(ds)->abortMark = 0;
            DSEntryQE(ds)->state = 0;
        }
        waiter = DSC(ds)->synchCtx;
        std::atomic_ref<uInt8>(e1->state).store(0);
    }
    // The nested loop that waits for this run may sit on any run
    // queue: its own context is woken, not a thread of ours.
    if (waiter && waiter != c && waiter->wake) ThEventSignal(waiter->wake);
    return Answer(kRunResultYield);
}

// The checks at the callee's entry: a reset, a stop at entry or a panel to
// show. entered is the stage the run procedure was entered at.
StageEnd EntryChecksStage(QXDataSpaceHeader* ds, int32 entered) {
    if (DSEntryQE(ds)->abortMark && !DSB(ds)->aborting) return Answer(kRunResultReset);
    if (!DSB(ds)->stopAtEntry && !DSB(ds)->showPanel) return Answer(kRunResultContinue);
    const uInt8 old = DSB(ds)->stopAtEntry;
    DSB(ds)->stopAtEntry &= 2;
    DSEntryQE(ds)->state = kQESuspendEntry;
    DSEntryQE(ds)->stage = kRunStageSuspendedAtEntry;
    PostSuspendAtEntry(DSVI(ds), DSEntryQE(ds), (old & 8) != 0, entered != kRunStageEntryChecks);
    return Answer(kRunResultYield);
}

uInt32 SuspendedAtEntryStage(QXDataSpaceHeader* ds) {
    if (DSEntryQE(ds)->abortMark && !DSB(ds)->aborting) return kRunResultReset;
    // With a panel (its own or a remote one in control) the element
    // resumes where the code's resume offset says, once the main
    // thread has settled the reset; without one the stop is an error.
    VIRec* vi = DSVI(ds);
    if (ds->fpHeap || (vi && gTargetExecSeams.Now().remoteControl(vi) != 0)) {
        if (!DSB(ds)->showPanel) return kRunResultContinue;
        DSLayout* l = DSLayoutOf(ds);
        if (l && CodeOffsetOK(ds, l->w[kLayResume])) DSC(ds)->resumeAddr = DSB(ds)->codeBase + uInt32(l->w[kLayResume]);
        PostResumeAfterReset(ds);
        return kRunResultYield;
    }
    DSB(ds)->stopAtEntry &= ~2;
    NotifySkippedCall(ds, 0, 26, DSVI(ds));
    return kRunResultReset;
}

uInt32 ExitChecksStage(QXDataSpaceHeader* ds) {
    if (DSEntryQE(ds)->abortMark) return kRunResultReset;
    DSEntryQE(ds)->stage = kRunStageSuspendedAtExit;
    DSEntryQE(ds)->state = kQESuspendExit;
    if (PostSuspendAtExit(DSVI(ds), DSEntryQE(ds)) == 0) return kRunResultYield;
    return kRunResultLeave;
}

// A node's error: the call skipped, the element continued at the node's
// continuation offset.
uInt32 NodeErrorStage(QXDataSpaceHeader* ds, QE* qe, ExecContext* c) {
    // The element's node record (QXNodeRecord): its first three words,
    // {node, continuation offset, error}.
    auto* rec = reinterpret_cast<int32*>(uintptr_t(qe->savedCode));
    int32 node = rec ? rec[0] : 0, off = rec ? rec[1] : 0, err = rec ? rec[2] : 0;
    if (!err && c) err = c->errorWord;
    qe->savedCode = 0;
    if (!CodeOffsetOK(ds, off)) {
        DWarn("bad continuation offset %ld at node %ld", long(off), long(node));
        return kRunResultYield;
    }
    NotifySkippedCall(ds, -node, err, DSVI(ds));
    VIRec* vi = DSVI(ds);
    if (vi && (vi->viFlags & kVIFlagSubroutinePriority)) {
        if (c && c->inlineCaller) c->inlineCaller->state = kQESkipFailed;
        qe->stage = kRunStageReturning;
        return DSB(ds)->codeBase + uInt32(off);
    }
    qe->state = kQEWaiting2;
    qe->codeAddr = DSB(ds)->codeBase + uInt32(off);
    qe->stage = kRunStageReturning;
    return kRunResultYield;
}

// The stages of probes and single-node steps, which read the node record
// compiled code left in the element.
StageEnd NodeDebugStage(QXDataSpaceHeader* ds, QE* qe, int32 stage) {
    QXNodeRecord rec;
    if (!NodeRecordOf(ds, qe, stage, &rec)) return Answer(kRunResultYield);
    switch (stage) {
    case kRunStageProbe:
        // Probe: the node's outputs have values. The element may be
        // requeued by the last custom probe's end before the update
        // returns, so it is made to re-enter here at stage 21 first.
        if (NodeHasProbes(ds, rec)) {
            qe->stage = kRunStageAfterProbe;
            qe->codeAddr = RunProcTrampolineAddr();
            if (NodeProbeUpdate(rec.firstSignal, rec.signalCount, reinterpret_cast<UHandle>(uintptr_t(ds->dsHandle)),
                                qe))
                return Answer(kRunResultYield);
        }
        return GoOn(kRunStageNodeStep);
    case kRunStageResumeNode: {
        qe->savedCode = 0;
        const uInt32 addr = DSB(ds)->codeBase + uInt32(qe->abortMark ? rec.abortOff : rec.resumeOff);
        qe->codeAddr = addr;
        qe->stage = kRunStageReturning;
        return Answer(addr);
    }
    case kRunStageAfterProbe: {
        ThMutexLock hold(DSEntry(ds)->dsRights);
        if (qe->state == kQEProbeReleased) {
            qe->state = kQEStarted;
            NodeDebugEntry(ds, rec.node)[3] |= kNodeStopped;
        }
        return GoOn(kRunStageNodeStep);
    }
    default: // kRunStageNodeStep
        // Single-node step: the stop decision is taken as at the node
        // itself (after-conditions, which include the stopped mark). A
        // parked element comes back through stage 18 when released.
        {
            ThMutexLock hold(DSEntry(ds)->dsRights);
            NodeDebugEntry(ds, rec.node)[1] |= uInt8(rec.wireFlags);
            if (HiliteListGet(ds))
                if (HiliteEntry* h = HiliteListEntry(qe)) h->node = rec.node;
            qe->stage = kRunStageResumeNode;
            qe->codeAddr = RunProcTrampolineAddr();
        }
        if (SingleNodeExec(qe, 1, 0, 0, rec.node, rec.node)) return Answer(kRunResultYield);
        return GoOn(kRunStageResumeNode);
    }
}

// One stage of the run procedure. entered is the stage it was entered at.
StageEnd RunStage(QXDataSpaceHeader* ds, QE* qe, ExecContext* c, int32 stage, int32 entered) {
    switch (stage) {
    case kRunStageCall:
    case kRunStageCallWithProbe:
        return CallStage(ds, c, stage);
    case kRunStageCalling:
        DWarn("NormalVIRunProc kcProcCallStage!!");
        return Answer(kRunResultYield);
    case kRunStageRunning:
        DWarn("NormalVIRunProc kcProcRunningStage");
        return Answer(kRunResultYield);
    case kRunStageReturning:
        DWarn("NormalVIRunProc kcProcReturnStage");
        return Answer(kRunResultYield);
    case kRunStageRunTarget:
        return RunTargetStage(ds, c);
    case kRunStageDone:
        PostRunDone(ds);
        return Answer(kRunResultYield);
    case kRunStageTargetDone:
        return TargetDoneStage(ds, c);
    case kRunStageNodeDebug:
        NodeDebugEval(ds);
        return GoOn(kRunStageWriteOutputs);
    case kRunStageWriteOutputs:
    case kRunStageTopLevelOutputs:
        if (!DSB(ds)->callHasFlags) DWarn("subroutine not to run top level");
        WriteOutputsOut(ds, stage == kRunStageWriteOutputs);
        if (stage == kRunStageTopLevelOutputs) return Answer(kRunResultContinue);
        return GoOn(kRunStageEntryChecks);
    case kRunStageEntryChecks:
        return EntryChecksStage(ds, entered);
    case kRunStageSuspendedAtEntry:
        return Answer(SuspendedAtEntryStage(ds));
    case kRunStageExitChecks:
        return Answer(ExitChecksStage(ds));
    case kRunStageSuspendedAtExit:
        return Answer(kRunResultLeave);
    case kRunStageTransferOut:
        return Answer(TransferIndicatorsOut(ds) ? kRunResultYield : kRunResultOutputsOut);
    case kRunStageTransferOutHilite:
        TransferIndicatorsOut(ds);
        if (NodeDebugPending(ds) && !HiliteCheck(ds)) return Answer(kRunResultYield);
        return Answer(kRunResultOutputsOut);
    case kRunStageAfterHilite:
        return Answer(kRunResultOutputsOut);
    case kRunStageReset:
        return Answer(kRunResultReset);
    case kRunStageNodeError:
        return Answer(NodeErrorStage(ds, qe, c));
    case kRunStageProbe:
    case kRunStageResumeNode:
    case kRunStageAfterProbe:
    case kRunStageNodeStep:
        return NodeDebugStage(ds, qe, stage);
    case kRunStageCallWithProbeDone: {
        QE* e1 = DSElement1(ds);
        ThMutexLock hold(DSEntry(ds)->dsRights);
        e1->abortMark = 0;
        std::atomic_ref<uInt8>(e1->state).store(0);
        return Answer(kRunResultYield);
    }
    default:
        if (stage > kRunStageLast) return Answer(kRunResultYield);
        DWarn("NormalVIRunProc: stage %ld not served", long(stage));
        return Answer(kRunResultContinue);
    }
}

} // namespace

uInt32 NormalVIRunProc(QXDataSpaceHeader* ds, QE* qe) noexcept {
    if (!ds || !qe) return kRunResultYield;
    ExecContext* c = qe->ctx ? qe->ctx : CurExecContext();
    int32 stage = qe->ds == ds ? int32(qe->stage) : int32(kRunStageCalling);
    const int32 entered = stage;
    for (int32 hops = 0; hops < 8; ++hops) {
        const StageEnd end = RunStage(ds, qe, c, stage, entered);
        if (!end.goOn) return end.answer;
        stage = end.next;
    }
    return kRunResultYield;
}

// ---- Layout --------------------------------------------------------------------------------

DSLayout* DSLayoutOf(QXDataSpaceHeader* ds) {
    if (!ds) return nullptr;
    const int32 off = DSB(ds)->layoutOffset, size = DSC(ds)->dsSize;
    if (off < int32(kQXDataSpaceHeaderSize) || size <= 0 || int64_t(off) + int64_t(sizeof(DSLayout)) > size)
        return nullptr;
    return reinterpret_cast<DSLayout*>(Base(ds) + off);
}

MgErr InitDSLayout(QXDataSpaceHeader* ds) noexcept {
    if (!ds) return kMgErrArg;
    if (DSB(ds)->layoutDone) return kMgErrNone;
    DSLayout* l = DSLayoutOf(ds);
    if (!l) {
        MarkCompileBad(ds, "no layout record inside the data space");
        return kMgErrCorrupt;
    }
    VIRec* vi = DSVI(ds);
    const int32 limit = DSB(ds)->layoutOffset; // tables lie before the layout record
    // Turns a table's type-descriptor offset into its data-space offset and
    // checks that count entries of size bytes fit.
    auto place = [&](int32 count, int32 tdOff, int32 size, int32* out) -> bool {
        if (count == 0) {
            *out = 0;
            return true;
        }
        if (count < 0 || count > 1000000 || tdOff < int32(kQXDataSpaceHeaderSize)) return false;
        int64_t end = int64_t(tdOff) + int64_t(count) * size;
        if (end > limit) return false;
        *out = tdOff;
        return true;
    };
    int32 nodeOff = 0, probeOff = 0, fpOff = 0, elemOff = 0, runOff = 0, paramOff = 0;
    const int32 paramCount = l->w[kLayParamCount];
    bool ok = place(l->w[kLayNodeCount], l->w[kLayNodeTD], 4, &nodeOff) &&
              place(l->w[kLayProbeCount], l->w[kLayProbeTD], 4, &probeOff) &&
              place(l->w[kLayFPCount], l->w[kLayFPTD], int32(sizeof(FPObjEntry)), &fpOff) &&
              place(l->w[kLayElemCount], l->w[kLayElemTD], int32(sizeof(QE)), &elemOff) &&
              place(l->w[kLayRunByteCount], l->w[kLayRunByteTD], 1, &runOff);
    const bool wantsParams =
        vi && (vi->viType == kVITypeProxyCaller || (vi->viType == kVITypeVI && !(vi->execFlags & kExecFlagDebugMode)));
    // A connector pane without connectors still has its (empty) table when
    // the layout gives it a place: a VI that takes no parameters can run.
    if (ok && wantsParams && (paramCount > 0 || (paramCount == 0 && l->w[kLayParamTD] > 0)))
        ok = place(1, l->w[kLayParamTD], ParamTableBytes(paramCount), &paramOff);
    // The six lists of object numbers share one block, one after another.
    static constexpr int32 kLists[6][2] = {{kLayListOut, 19},   {kLayListCond, 22},  {kLayListClear, 24},
                                           {kLayListConnA, 27}, {kLayListConnB, 29}, {kLayListHold, 33}};
    int64_t listWords = 0;
    for (auto& li : kLists) {
        const int32 n = l->w[li[0]];
        ok = ok && n >= 0 && n <= 1000000;
        listWords += n;
    }
    int32 listOff = 0;
    if (ok && listWords > 0) ok = place(int32(listWords), l->w[kLayListTD], 4, &listOff);
    const int32 fpCountAll = l->w[kLayFPCount];
    for (int64_t i = 0; ok && listOff && i < listWords; ++i) {
        int32 obj = 0;
        std::memcpy(&obj, Base(ds) + listOff + 4 * i, 4);
        ok = obj >= 0 && obj < fpCountAll;
    }
    int32 extraOff = 0, t35Off = 0, t43Off = 0;
    if (ok && l->w[kLayExtraDS]) ok = place(1, l->w[kLayExtraTD], 4, &extraOff);
    if (ok && l->w[kLayTable35TD] > 0) ok = place(1, l->w[kLayTable35TD], 4, &t35Off);
    if (ok && l->w[kLayTable43TD] > 0) ok = place(1, l->w[kLayTable43TD], 4, &t43Off);
    // The profiler's call-site and transfer-site lists.
    ok = ok && ProfLayoutListsFit(ds, l->w[kLayProfLists], limit);
    const int32 starts[3] = {l->w[kLayStart], l->w[kLayResume], l->w[kLayRetry]};
    for (int32 s : starts)
        ok = ok && CodeOffsetOK(ds, s);
    auto* fp = reinterpret_cast<FPObjEntry*>(Base(ds) + fpOff);
    const int32 fpCount = fpOff ? l->w[kLayFPCount] : 0;
    for (int32 i = 0; ok && i < fpCount; ++i) {
        const FPObjEntry& e = fp[i];
        if (e.dataOffset < int32(kQXDataSpaceHeaderSize) || e.dataSize < 0 ||
            int64_t(e.dataOffset) + e.dataSize > limit || e.copyProcIdx > 16 ||
            (e.copyProcIdx == 15 && !CodeOffsetOK(ds, e.copyRoutine)))
            ok = false;
    }
    if (!ok) {
        MarkCompileBad(ds, "table or code offset outside its block");
        return kMgErrCorrupt;
    }
    // Everything checked: write the record and the tables.
    l->w[kLayNodeDS] = nodeOff;
    l->w[kLayProbeDS] = probeOff;
    l->w[kLayFPDS] = fpOff;
    l->w[kLayElemDS] = elemOff;
    l->w[kLayRunByteDS] = runOff;
    l->w[kLayParamDS] = paramOff;
    int32 at = listOff;
    for (auto& li : kLists) {
        l->w[li[1]] = l->w[li[0]] ? at : 0;
        at += 4 * l->w[li[0]];
    }
    l->w[30] = l->w[31] = 0;
    if (extraOff) l->w[kLayExtraDS] = extraOff;
    if (t35Off) l->w[kLayTable35DS] = t35Off;
    if (t43Off) l->w[kLayTable43DS] = t43Off;
    if (nodeOff) std::memset(Base(ds) + nodeOff, 0, size_t(l->w[kLayNodeCount]) * 4);
    if (runOff) std::memset(Base(ds) + runOff, 1, size_t(l->w[kLayRunByteCount]));
    DSC(ds)->nodeDebugTable = nodeOff ? Base(ds) + nodeOff : nullptr;
    DSC(ds)->runBytes = runOff ? Base(ds) + runOff : nullptr;
    DSC(ds)->probeTable = probeOff ? Base(ds) + probeOff : nullptr;
    DSC(ds)->fpObjs = fpOff ? fp : nullptr;
    DSC(ds)->fpCount = fpCount;
    PrepareBuiltInElements(ds);
    DSB(ds)->elemCount = elemOff ? l->w[kLayElemCount] : 0;
    DSB(ds)->elemTable = elemOff ? reinterpret_cast<QE*>(Base(ds) + elemOff) : nullptr;
    for (int32 i = 0; i < DSB(ds)->elemCount; ++i) {
        QE* q = &DSB(ds)->elemTable[i];
        std::memset(q, 0, sizeof *q);
        q->ds = ds;
        q->fireCount = 1;
        q->index = uInt32(3 + i);
    }
    DSB(ds)->startCode = DSB(ds)->codeBase + uInt32(l->w[kLayStart]);
    if (paramOff) {
        auto* pt = reinterpret_cast<ParamTable*>(Base(ds) + paramOff);
        ParamTableInit(pt, paramCount);
        for (int32 n = 0; n < paramCount; ++n) {
            const FPObjEntry* obj = nullptr;
            for (int32 i = 0; i < fpCount && !obj; ++i)
                if (fp[i].connNum == n) obj = &fp[i];
            if (!obj) {
                DWarn("WHY no dco with conNum #%d??", int(n));
                continue;
            }
            pt->entries[n].data = Base(ds) + obj->dataOffset;
            pt->entries[n].word = (obj->flags & kFPOutput) || !obj->isControl ? kParamOutput : kParamInput;
        }
        // A connector linked in place to another takes that one's pointer;
        // the other becomes an output.
        for (int32 i = 0; i < fpCount; ++i) {
            const FPObjEntry& e = fp[i];
            if (!(e.flags & kFPInPlace) || e.connNum < 0 || e.connNum >= paramCount) continue;
            if (e.inPlaceConn < 0 || e.inPlaceConn >= paramCount) continue;
            pt->entries[e.connNum].data = pt->entries[e.inPlaceConn].data;
            pt->entries[e.inPlaceConn].word = kParamOutput;
        }
        DSB(ds)->params = pt;
    } else {
        DSB(ds)->params = nullptr;
    }
    // The front-panel objects' transfer table is checked and set up with
    // the layout; a bad table refuses the VI.
    if (MgErr err = gExecPanelSeams.Now().dataSpaceInit(ds)) return err;
    DSB(ds)->layoutDone = 1;
    // The watching tools learn of the data space (each does nothing when off);
    // the profiler keeps its lists before it makes its statistics.
    TraceToolNoteDS(ds);
    ProfTakeLayoutLists(ds, l->w[kLayProfLists]);
    ProfAllocStatsForDS(reinterpret_cast<UHandle>(uintptr_t(ds->dsHandle)));
    return kMgErrNone;
}

// ---- Copy procedures -----------------------------------------------------------------------

MgErr CopyArrayOfLStrs(void* from, void* to) {
    if (!from || !to) {
        DWarn("NULL Arrays in CopyArrayOfLStrs");
        return kMgErrArg;
    }
    UHandle src = *static_cast<UHandle*>(from);
    auto* dstVar = static_cast<UHandle*>(to);
    int32 n = 0;
    if (src) {
        int32 size = DSGetHandleSize(src);
        if (size < 4) return kMgErrCorrupt;
        std::memcpy(&n, *src, 4);
        if (n < 0 || int64_t(n) * 4 + 4 > size) return kMgErrCorrupt;
    }
    auto strings = [](UHandle h) { return reinterpret_cast<LStrHandle*>(*h + 4); };
    auto count = [](UHandle h) {
        int32 m = 0;
        std::memcpy(&m, *h, 4);
        return m;
    };
    UHandle dst = *dstVar;
    int32 old = dst ? count(dst) : 0;
    for (int32 i = n; i < old; ++i)
        if (LStrHandle s = strings(dst)[i]) DSDisposeHandle(reinterpret_cast<UHandle>(s));
    if (n == 0) {
        if (dst) DSDisposeHandle(dst);
        *dstVar = nullptr;
        return kMgErrNone;
    }
    if (!dst) {
        dst = DSNewHClr(4 + 4 * n);
        if (!dst) return kMgErrMemFull;
        old = 0;
    } else if (DSSetHandleSize(dst, 4 + 4 * n) != kMgErrNone) {
        return kMgErrMemFull;
    }
    for (int32 i = old; i < n; ++i)
        strings(dst)[i] = nullptr;
    std::memcpy(*dst, &n, 4);
    *dstVar = dst;
    for (int32 i = 0; i < n; ++i) {
        LStrHandle s = strings(src)[i];
        if (MgErr err = CopyLStrHandle(s, &strings(dst)[i])) return err;
    }
    return kMgErrNone;
}

MgErr CopyProcCall(int32 idx, QXDataSpaceHeader* ds, const FPObjEntry* fpe, void* from, void* to) {
    if (!fpe || !from || !to) return kMgErrArg;
    auto* f = static_cast<uInt8*>(from);
    auto* t = static_cast<uInt8*>(to);
    switch (idx) {
    case 0:
        return ds ? CopyDataInBlock(reinterpret_cast<UHandle>(uintptr_t(ds->typeMap)), fpe->tdOffset, from, to, 0)
                  : kMgErrArg;
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
        std::memcpy(t, f, size_t(1) << (idx - 1));
        return kMgErrNone;
    case 6:
        if (fpe->dataSize < 0) return kMgErrArg;
        if (fpe->dataSize <= 32) {
            for (int32 i = 0; i < fpe->dataSize; ++i)
                t[i] = f[i];
        } else {
            MoveBlock(f, t, fpe->dataSize);
        }
        return kMgErrNone;
    case 7:
        return CopyLStrHandle(*reinterpret_cast<LStrHandle*>(f), t);
    case 8:
        return CopyPathHandle(*reinterpret_cast<Path*>(f), t);
    case 9:
    case 10: {
        UHandle src = *reinterpret_cast<UHandle*>(f);
        if (!src) {
            if (idx == 10) DPrintf("NULL source handle ??? why");
            return kMgErrNone;
        }
        const int32 dims = fpe->dims, elem = fpe->elemSize;
        if (dims < 1 || dims > 64 || elem < 0) return kMgErrArg;
        const int32 srcSize = DSGetHandleSize(src);
        if (srcSize < 4 * dims) return kMgErrCorrupt;
        int64_t n = 1;
        for (int32 d = 0; d < dims; ++d) {
            int32 v = 0;
            std::memcpy(&v, *src + 4 * d, 4);
            if (v < 0) return kMgErrCorrupt;
            n *= v;
            if (n > 0x7FFFFFFF) return kMgErrCorrupt;
        }
        const int64_t bytes = n * elem + 4 * dims;
        if (bytes > srcSize) return kMgErrCorrupt;
        auto* dstVar = reinterpret_cast<UHandle*>(t);
        if (idx == 10) {
            // In place: the target must already hold the bytes.
            if (!*dstVar || DSGetHandleSize(*dstVar) < bytes) return kMgErrArg;
        } else if (MgErr err = DSSetHandleSizeOrNew(dstVar, int32(bytes))) {
            return err;
        }
        MoveBlock(*src, **dstVar, int32(bytes));
        return kMgErrNone;
    }
    case 11:
        return CopyConvertMeasureData(f, t, int16(fpe->dims), int16(fpe->dims), 0);
    case 12: {
        std::memcpy(t, f, 5);
        LStrHandle s = nullptr;
        std::memcpy(&s, f + 5, sizeof s);
        return CopyLStrHandle(s, t + 5);
    }
    case 13: {
        UHandle src = *reinterpret_cast<UHandle*>(f);
        if (!src) return kMgErrNone;
        int32 len = 0;
        const int32 srcSize = DSGetHandleSize(src);
        if (srcSize < 4) return kMgErrCorrupt;
        std::memcpy(&len, *src, 4);
        if (len < 0 || int64_t(len) + 4 > srcSize) return kMgErrCorrupt;
        UHandle dst = *reinterpret_cast<UHandle*>(t);
        if (!dst || DSGetHandleSize(dst) < len + 4) return kMgErrArg;
        MoveBlock(*src, *dst, len + 4);
        return kMgErrNone;
    }
    case 14:
        return CopyArrayOfLStrs(f, t);
    case 15: {
        if (!ds || !CodeOffsetOK(ds, fpe->copyRoutine)) return kMgErrArg;
        return MgErr(QXCodeCall(DSB(ds)->codeBase + uInt32(fpe->copyRoutine), ds, nullptr, uInt32(uintptr_t(ds)),
                                uInt32(uintptr_t(fpe)), uInt32(uintptr_t(from)), uInt32(uintptr_t(to))));
    }
    case 16:
        std::memcpy(t, f, 4); // a refnum cookie
        return kMgErrNone;
    default:
        DWarn("copyProcIdx is out of range fpe->copyProcIdx:%ld", long(idx));
        return kMgErrArg;
    }
}

MgErr CopyDefaultOutputs(QXDataSpaceHeader* callee, QXDataSpaceHeader*, QXCallRecord*) {
    if (!callee) return kMgErrArg;
    ParamTable* pt = DSB(callee)->params;
    FPObjEntry* fp = DSC(callee)->fpObjs;
    if (!pt || !fp) return kMgErrNone;
    // The call points each wired connector at the caller's value; outputs
    // still pointing into the callee are the ones the caller does not wire.
    for (int32 i = 0; i < DSC(callee)->fpCount; ++i) {
        const FPObjEntry& e = fp[i];
        if (e.connNum < 0 || e.connNum >= pt->count || !(pt->entries[e.connNum].word & kParamOutput)) continue;
        void* own = reinterpret_cast<uInt8*>(callee) + e.dataOffset;
        void* dst = pt->entries[e.connNum].data;
        if (!dst || dst == own) continue;
        if (MgErr err = CopyProcCall(e.copyProcIdx, callee, &e, own, dst)) return err;
    }
    return kMgErrNone;
}
