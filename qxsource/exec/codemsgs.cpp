// Code messages that make a new data space runnable: InitCodePtrs through
// the code-proc table, the execution settings and the layout set-up, the
// data-space initialisation and finish-load messages, and the disposal
// message. Owns the code-proc tables it allocates for VIs' data spaces
// (a clone shares its main data space's table).
//
// Calls: the code block's InitCodePtrs and the table's procedures (through
// QXCodeCall), codeprocs for the static proxy-caller table, execsys for the
// execution-system index. Runs on the loader's (main) thread. The registry
// of tables made here is guarded by one std::mutex, so that a data space
// disposed on any thread releases its table consistently.
#include "qxsource/exec/codemsgs.h"

#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "mgsource/debug/dbgtools.h"
#include "qxapi/memory.h"
#include "qxdata/codeiface.h"
#include "qxsource/exec/clumploop.h"
#include "qxsource/exec/codeprocs.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/exec/runctl.h"
#include "qxsource/vi/linkername.h"
#include "qxsource/vi/viobj.h"

namespace {

constexpr uInt32 kExecFlagCompileNeeded = 0x2000;

struct TableRegistry {
    std::mutex lock;
    std::unordered_map<QXDataSpaceHeader*, CodeProcTable*> owned;
};
TableRegistry& Tables() {
    static TableRegistry r;
    return r;
}

bool CompileBad(QXDataSpaceHeader* ds) {
    VIRec* vi = DSVI(ds);
    return vi && (vi->viFlags & kVIFlagBrokenCode);
}

uInt32 Call(QXDataSpaceHeader* ds, int32 slot, uInt32 a1 = 0, uInt32 a2 = 0) {
    CodeProcTable* t = DSProcs(ds);
    if (!t || !t->slot[slot]) return 1;
    return QXCodeCall(t->slot[slot], ds, nullptr, uInt32(uintptr_t(ds)), a1, a2, 0);
}

uInt32 ObjectMsg(QXDataSpaceHeader* ds, int32 slot, uInt32 a1, uInt32 a2) {
    if (!ds) return 1;
    if (CompileBad(ds)) return 2;
    return Call(ds, slot, a1, a2);
}

CodeProcTable* OwnTable(QXDataSpaceHeader* ds) {
    auto* t = reinterpret_cast<CodeProcTable*>(DSNewPClr(int32(sizeof(CodeProcTable))));
    if (!t) return nullptr;
    {
        TableRegistry& r = Tables();
        std::lock_guard hold(r.lock);
        try {
            r.owned[ds] = t;
        } catch (...) {
            DSDisposePtr(reinterpret_cast<UPtr>(t));
            return nullptr;
        }
    }
    ds->procTable = uInt32(uintptr_t(t));
    return t;
}

} // namespace

uInt32 CodeInitCodePtrsMsg(QXDataSpaceHeader* ds) {
    VIRec* vi = DSVI(ds);
    if (!ds || !vi) return 1;
    if (CompileBad(ds)) {
        if (CodeProcTable* t = DSProcs(ds)) *t = CodeProcTable{};
        return 2;
    }
    if (QXFlagsB(vi) & kVIFlag2RemotePanelClient) {
        // Its procedures come from the remote-panel server, not from code.
        DPrintf("CodeInitCodePtrsMsg: remote panel client VI left to the panel server");
        return 1;
    }
    switch (vi->viType) {
    case kVITypeProxyCaller:
        ds->procTable = uInt32(uintptr_t(ProxyCallerCodeProcs()));
        return 0;
    case 1:
    case 2:
    case 4:
    case 6:
    case 7:
        break;
    default:
        return 1;
    }
    CodeProcTable* t = DSProcs(ds);
    if (!t && !(t = OwnTable(ds))) return 1;
    if (!t->slot[kCPInitCodePtrs] && ds->codeBlock) {
        // The compiled InitCodePtrs: the block plus the header's first word.
        const auto* h = reinterpret_cast<const QXCodeEntryHeader*>(uintptr_t(ds->codeBlock));
        t->slot[kCPInitCodePtrs] = ds->codeBlock + h->initCodePtrs;
    }
    if (!t->slot[kCPInitCodePtrs]) {
        DWarn("CodeInitCodePtrsMsg: proc pointer is NULL");
        return 1;
    }
    const uInt32 r = Call(ds, kCPInitCodePtrs);
    DSB(ds)->codeInit = 1;
    return r;
}

MgErr SetupDSExec(QXDataSpaceHeader* ds) {
    VIRec* vi = DSVI(ds);
    if (!ds || !vi) return kMgErrArg;
    switch (vi->viType) {
    case 0:
    case 1:
    case 2:
    case 4:
    case 6:
    case 7:
    case 8:
    case 9:
        break;
    default:
        return kMgErrNone;
    }
    if (CompileBad(ds)) {
        if (CodeProcTable* t = DSProcs(ds)) *t = CodeProcTable{};
        return MgErr(2);
    }
    const int32 prio = vi->priority > 4 ? 4 : vi->priority;
    const uInt8 choice = uInt8(vi->execSystem > 5 ? 255 : vi->execSystem);
    ds->priority = uInt8(prio);
    DSB(ds)->priority2 = uInt8(prio);
    DSB(ds)->esysChoice = choice;
    DSA(ds)->cachedESys = ESysIndexOf(prio, choice == 255 ? -1 : choice);
    CodeProcTable* t = DSProcs(ds);
    if (!t || !t->slot[kCPSetup]) return MgErr(2);
    return MgErr(Call(ds, kCPSetup));
}

uInt32 CodeInitDSMsg(QXDataSpaceHeader* ds) {
    VIRec* vi = DSVI(ds);
    if (!ds) return 1;
    if (CompileBad(ds)) return 2;
    if (vi && (vi->execFlags & kExecFlagCompileNeeded)) return 0;
    return Call(ds, kCPInitDS);
}

uInt32 CodeFinishLoadMsg(QXDataSpaceHeader* ds) {
    if (!ds) return 1;
    if (CompileBad(ds)) return 2;
    return Call(ds, kCPFinishLoad);
}

uInt32 CodeDisposeDSMsg(QXDataSpaceHeader* ds) {
    if (!ds) return 1;
    if (CompileBad(ds)) return 2;
    CodeProcTable* t = DSProcs(ds);
    if (!DSB(ds)->codeInit || !t || !t->slot[kCPDispose]) return 1;
    const uInt32 r = Call(ds, kCPDispose);
    DSB(ds)->codeInit = 0;
    return r;
}

MgErr QXPrepareCodeDataSpace(QXDataSpaceHeader* ds, bool mainDS) {
    if (!ds || !DSVI(ds)) return kMgErrArg;
    if (const uInt32 r = CodeInitCodePtrsMsg(ds)) {
        DPrintf("data space 0x%lx: its code pointers were not set up (%lu)", (unsigned long)uintptr_t(ds),
                (unsigned long)r);
        return kMgErrCorrupt;
    }
    if (const MgErr err = SetupDSExec(ds)) {
        DPrintf("data space 0x%lx: its execution set-up failed (%ld)", (unsigned long)uintptr_t(ds), long(err));
        return err;
    }
    CodeInitDSMsg(ds);
    if (mainDS) {
        // The VI's (still empty) front-panel heap attaches to its main data
        // space before the code hears that the load is finished.
        VIRec* vi = DSVI(ds);
        void* heap = vi->fpHeap;
        SetDSFrontPanel(ds, heap, heap != nullptr);
        CodeFinishLoadMsg(ds);
    }
    return kMgErrNone;
}

void QXReleaseCodeProcTable(QXDataSpaceHeader* ds) {
    CodeProcTable* t = nullptr;
    {
        TableRegistry& r = Tables();
        std::lock_guard hold(r.lock);
        auto it = r.owned.find(ds);
        if (it == r.owned.end()) return;
        t = it->second;
        r.owned.erase(it);
    }
    if (DSProcs(ds) == t) ds->procTable = 0;
    DSDisposePtr(reinterpret_cast<UPtr>(t));
}

uInt32 CodeAuxMsg(QXDataSpaceHeader* ds, int32 a, int32 b) {
    return ObjectMsg(ds, kCPAux, uInt32(a), uInt32(b));
}

uInt32 CodeDCOToDSMsg(QXDataSpaceHeader* ds, int32 n, void* value) {
    return ObjectMsg(ds, kCPDCOToDS, uInt32(n), uInt32(uintptr_t(value)));
}

uInt32 CodeDSToDCOMsg(QXDataSpaceHeader* ds, int32 n, void* value) {
    return ObjectMsg(ds, kCPDSToDCO, uInt32(n), uInt32(uintptr_t(value)));
}

MgErr CopyDCOValue(QXDataSpaceHeader* ds, int32 n, void* from, void* to) {
    FPObjEntry* fp = ds ? DSC(ds)->fpObjs : nullptr;
    if (!fp || n < 0 || n >= DSC(ds)->fpCount) {
        DWarn("CopyDCOValue: no front-panel object %ld", long(n));
        return MgErr(1);
    }
    const FPObjEntry& e = fp[n];
    if (e.copyProcIdx > 16) {
        DWarn("copyProcIdx is out of range fpe->copyProcIdx:%ld", long(e.copyProcIdx));
        return MgErr(1);
    }
    return CopyProcCall(e.copyProcIdx, ds, &e, from, to);
}

void ReportGeneratedCodeFailure(QXDataSpaceHeader* ds, int32 line) noexcept {
    VIRec* vi = ds ? DSVI(ds) : nullptr;
    static const uChar kNoName[] = "\0";
    ConstPStr name = vi && vi->linkerName ? vi->linkerName->text : kNoName;
    DAbort("\"%p\" line %ld: failure in generated VI code", name, long(line));
    std::abort(); // DAbort ends the process; never reached
}

void NoteVIHookCall(VIRec* vi) noexcept {
    // The hook is empty on this target; a reentrant VI is not even asked.
    if (!vi || (vi->viFlags & kVIFlagReentrant)) return;
}

MgErr WaitOnOccurrenceTimeout(OccurHdlr handler, int32 ignorePrevious, int32 timeoutMs, QE* qe) noexcept {
    if (qe && qe->ctx && qe->ctx->traceFlags) ExecNoteScheduled(qe->ctx, qe);
    return OnOccurrenceWithTimeout(handler, ignorePrevious, timeoutMs);
}

MgErr WaitOnOccurrence(OccurHdlr handler, int32 ignorePrevious, Occurrence occ, uInt32 when, QE* qe) noexcept {
    if (qe && qe->ctx && qe->ctx->traceFlags) ExecNoteScheduled(qe->ctx, qe);
    MgErr err = OnOccurrence(handler, ignorePrevious);
    if (!err && occ) err = OccurAtTime(occ, when);
    return err;
}

int32 JustInTimeAdvice(int32, int32, int32) {
    return 0;
}

void MarkDataSpaceChanged(QXDataSpaceHeader* ds) noexcept {
    if (!ds) return;
    DSC(ds)->changed[0] |= 1;
    DSC(ds)->changed[1] |= 1;
}
