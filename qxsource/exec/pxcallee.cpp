// Proxy callees: the stand-ins (VI type 9) for VIs on remote VI Servers.
//
// A proxy callee has the remote VI's name and connector-pane type, one code
// record shared by every proxy callee (a code-resource header whose entry is
// the engine's placeholder), and the 20-slot code-proc table below. It is
// reentrant: every call uses a clone data space. A call enters the clone's
// entry record like a subVI call; the clone's entry element then runs
//
//     stage 3 --start remote call--> stage 4 --reply--> VIExit --> stage 3
//
// Calls: the clump loop (VIEntrance, VIExit), run control (ResetDSInsert),
// the remote side through gPxCalleeSeams, the VI Server's protocol log.
// Locking: the entry record's dsRights, taken by VIEntrance and VIExit.
// PxCalleeNew runs on the thread that opens the remote VI (any thread): its
// find-or-make, type check and type replacement, and the disposals
// (DisposePxCallee, and by reference count DisposePxCalleeIfUnused), are
// serialised by one module lock, so that two threads opening one remote VI
// at once get the same proxy callee and no thread reads one being freed or
// retyped. PxCalleeNew hands the callee out protected, under the lock, and a
// disposal by reference count looks again under it: a callee being handed
// out is never disposed of. It is taken before the VI objects' and the
// linker's locks. A callee still in use when the list of VIs ends is left to
// its thread for good: its disposals find it off the list and leave it.
#include "qxsource/exec/pxcallee.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/memory/memory.h"
#include "qxdata/codeiface.h"
#include "qxdata/td.h"
#include "qxsource/exec/clumploop.h"
#include "qxsource/exec/codeprocs.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/exec/pxcalleeseams.h"
#include "qxsource/exec/runctl.h"
#include "qxsource/exec/viserverseams.h"
#include "qxsource/exec/vistate.h"
#include "qxsource/typeddata/tdcompare.h"
#include "qxsource/vi/linkername.h"
#include "qxsource/vi/viobj.h"

namespace {

constexpr MgErr kErrTypeMismatch = 1031;
constexpr MgErr kErrNoHost = 64;

// Marker copied beside a started call's pending reference.
constexpr char kStartedMarker[4] = {'P', 'x', 'C', 'e'};

MgErr NoRemoteStart(QXDataSpaceHeader*, void** pending) {
    *pending = nullptr;
    return kErrNoHost;
}
void NoRemoteReset(QXDataSpaceHeader*, void*) {}

const PxCalleeSeams& Remote() {
    return gPxCalleeSeams.Now();
}

// Per clone: the pending reference, the marker and the last error, kept in
// the data space after its header (PxCalleeInitDS makes room for them).
struct CalleeCall {
    void* pending;
    char marker[4];
    MgErr err;
    uInt32 callFlags;
};
constexpr int32 kCallOff = int32(kQXDataSpaceHeaderSize);

CalleeCall* CallOf(QXDataSpaceHeader* ds) {
    return reinterpret_cast<CalleeCall*>(reinterpret_cast<uInt8*>(ds) + kCallOff);
}

extern "C" QX_CALLBACK uInt32 PxPlaceholder() noexcept {
    return 0;
}

const QXCodeEntryHeader* SharedCodeRecord() {
    static const QXCodeEntryHeader record = [] {
        QXCodeEntryHeader h{};
        h.initCodePtrs = uInt32(uintptr_t(&PxPlaceholder));
        h.platformTag = kQXCodePlatformTag;
        h.oldTag = kQXCodePlatformTag;
        h.verifier = kQXCodeVerifier;
        return h;
    }();
    return &record;
}

uInt32 P(const void* p) {
    return uInt32(uintptr_t(p));
}
template <class R, class... A> uInt32 P(R (*f)(A...) noexcept) {
    return uInt32(reinterpret_cast<uintptr_t>(f));
}

extern "C" QX_CALLBACK uInt32 PxCalleeInitDS(QXDataSpaceHeader* ds) noexcept {
    if (!ds) return kMgErrArg;
    DSC(ds)->fpObjs = nullptr;
    DSC(ds)->fpCount = 0;
    DSB(ds)->elemCount = 0;
    DSB(ds)->elemTable = nullptr;
    ds->self = uInt32(uintptr_t(ds));
    ds->callerDS = 0;
    PrepareBuiltInElements(ds);
    DSB(ds)->startCode = RunProcTrampolineAddr();
    DSEntryQE(ds)->stage = kPxCalleeStageStart;
    DSB(ds)->layoutDone = 1;
    std::memset(CallOf(ds), 0, sizeof(CalleeCall));
    return kMgErrNone;
}

extern "C" QX_CALLBACK uInt32 PxCalleeSkipped(QXDataSpaceHeader* ds, int32 node, int32 err) noexcept {
    // Forwarded to the code of the VI that owns the calling data space.
    auto* caller = reinterpret_cast<QXDataSpaceHeader*>(uintptr_t(ds->callerDS));
    return caller ? uInt32(NotifySkippedCall(caller, node, err, DSVI(caller))) : 0;
}

extern "C" QX_CALLBACK uInt32 PxCalleeInitCodePtrs(QXDataSpaceHeader* ds) noexcept {
    if (ds) ds->procTable = P(PxCalleeCodeProcs());
    return P(PxCalleeCodeProcs());
}

// The VI's name as the linker knows it (empty when it has none).
ConstPStr NameOf(const VIRec* vi) {
    static const uChar kNoName[1] = {0};
    return vi && vi->linkerName ? vi->linkerName->text : kNoName;
}

void Log(const char* what, QXDataSpaceHeader* ds) {
    const uChar* name = DSVI(ds) ? NameOf(DSVI(ds)) : nullptr;
    char line1[400], line2[128];
    std::snprintf(line1, sizeof line1, "%s call: ref=0x%lx; (\"%.*s\")\\n", what,
                  (unsigned long)uintptr_t(CallOf(ds)->pending), name ? int(name[0]) : 0,
                  name ? reinterpret_cast<const char*>(name + 1) : "");
    const ParamTable* pt = DSB(ds)->params;
    std::snprintf(line2, sizeof line2, "\t\tpTab=0x%lx; dsp=0x%lx", (unsigned long)uintptr_t(pt),
                  (unsigned long)uintptr_t(ds));
    gExecVIServerSeams.Now().tcpLog("PxCalleeRunProc", (std::string(line1) + line2).c_str());
}

std::mutex gCalleeLock; // find-or-make and disposal of proxy callees

bool IsCallee(const VIRec* vi) {
    return vi && vi->viType == kVITypeProxyCallee;
}

// Whether a call of the data space c (a callee's) comes from the VI from
// (any VI when from is null) and is under way: its caller inside the entry
// (its remote reply may still be to come) or waiting for it. Under the
// clone lock; takes the entry's lock for its queue of waiting callers (the
// clone lock comes before entry locks: nothing takes it under one).
bool CallUnderWay(QXDataSpaceHeader* c, const VIRec* from) {
    VIEntry* e = DSEntry(c);
    if (e->sig != kVIEntrySig) return false; // no entry record: never called
    auto matches = [from](QE* q) { return q && (!from || (q->ds && DSVI(q->ds) == from)); };
    ThMutexLock hold(e->dsRights);
    if (matches(std::atomic_ref<QE*>(e->owner).load())) return true;
    const auto* q = static_cast<const ExecQ*>(e->waiting);
    if (!q || q->sig != kExecQSig) return false;
    for (int32 level = 0; level < q->levels && level < kExecQMaxLevels; ++level) {
        int32 guard = 0;
        for (QE* w = q->lv[level].first; w && guard < (1 << 20); w = w->next, ++guard)
            if (matches(w)) return true;
    }
    return false;
}

// Whether a call of one of callee's data spaces, or (callee null) of any
// proxy callee's, from the VI from (any VI when null) is under way.
bool CalleeCallUnderWay(const VIRec* callee, const VIRec* from) {
    // With no proxy callee listed there is no call in one (a call is made in
    // a listed callee's clone, and the callee leaves the list only after it).
    if (!QXAnyProxyCalleeListed()) return false;
    QXCloneLock clones; // before the list's hold
    std::vector<QXDataSpaceHeader*> spaces;
    {
        QXVIListHold list;
        try {
            for (VIRec* v = VIListHead(); v; v = v->nextVI) {
                if (!IsCallee(v) || (callee && v != callee)) continue;
                for (QXDataSpaceHeader* c = v->mainDS ? DSHeader(v->mainDS) : nullptr; c;
                     c = DSHeader(reinterpret_cast<UHandle>(uintptr_t(c->nextClone))))
                    spaces.push_back(c);
            }
        } catch (const std::bad_alloc&) {
            return true; // unknown: kept
        }
    }
    for (QXDataSpaceHeader* c : spaces)
        if (CallUnderWay(c, from)) return true;
    return false;
}

UHandle CopyTD(const TD* td) {
    const int32 size = TDSize(td);
    UHandle h = AZNewHClr(size);
    if (h) std::memcpy(*h, td, size_t(size));
    return h;
}

int32 DataSize(VIRec*) {
    return int32(sizeof(CalleeCall));
}

MgErr SetUpCalleeDS(UHandle dsh) {
    QXDataSpaceHeader* ds = DSHeader(dsh);
    if (!ds) return kMgErrMemFull;
    MgErr err = ExecInitDataSpace(ds, false);
    if (err) return err;
    ds->procTable = P(PxCalleeCodeProcs());
    ds->codeBlock = P(SharedCodeRecord());
    return MgErr(PxCalleeInitDS(ds));
}

} // namespace

const PxCalleeSeams kPxCalleeSeamsLeast = {&NoRemoteStart, &NoRemoteReset};
constinit QXSeam<PxCalleeSeams> gPxCalleeSeams{&kPxCalleeSeamsLeast};

const CodeProcTable* PxCalleeCodeProcs() {
    static const CodeProcTable table = [] {
        CodeProcTable t{};
        // The engine's defaults first, then the callee's own slots.
        QXDataSpaceHeader probe{};
        probe.procTable = P(&t);
        InstallDefaultCodeProcs(&probe);
        t.slot[kCPRun] = P(&PxCalleeRunProc);
        t.slot[kCPReset] = P(&PxCalleeResetProc);
        t.slot[kCPSetup] = P(&PxCalleeInitDS);
        t.slot[kCPSkipped] = P(&PxCalleeSkipped);
        t.slot[kCPEntry] = P(&PxPlaceholder);
        t.slot[kCPInitCodePtrs] = P(&PxCalleeInitCodePtrs);
        return t;
    }();
    return &table;
}

uInt32 PxCalleeRunProc(QXDataSpaceHeader* ds, QE* qe) noexcept {
    if (!ds || !qe) return 0;
    QE* eq = DSEntryQE(ds);
    if (qe != eq) {
        // A caller: entered into the entry record; runs now or when its turn comes.
        if (VIEntrance(qe, DSEntry(ds)) != 1) return 0;
        eq->stage = kPxCalleeStageStart;
        return RunProcTrampolineAddr();
    }
    for (int32 hops = 0; hops < 64; ++hops) {
        CalleeCall* call = CallOf(ds);
        switch (eq->stage) {
        case kPxCalleeStageStart: {
            eq->stage = kPxCalleeStageDone;
            call->callFlags &= ~kCallInProgress;
            call->err = kMgErrNone;
            Log("starting", ds);
            void* pending = nullptr;
            const MgErr err = Remote().startCall(ds, &pending);
            call->pending = pending;
            std::memcpy(call->marker, kStartedMarker, sizeof kStartedMarker);
            if (!err) return 0; // the reply reschedules the element
            call->err = err;    // no remote call: finished at once
            continue;
        }
        case kPxCalleeStageDone: {
            Log("finishing", ds);
            call->pending = nullptr;
            eq->stage = kPxCalleeStageStart;
            const uInt32 r = VIExit(DSEntry(ds));
            if (r == 0) continue; // this element serves the next waiting caller here
            if (r == 1) return 0; // nothing continues here
            // The caller goes back to its run queue: this run procedure is
            // not its code.
            ScheduleQE(reinterpret_cast<QE*>(uintptr_t(r)));
            return 0;
        }
        default:
            return 0;
        }
    }
    return 0;
}

uInt32 PxCalleeResetProc(QXDataSpaceHeader* ds, QE* qe) noexcept {
    if (!ds) return 0;
    const int32 r = ResetDSInsert(qe, DSEntry(ds));
    if (r) {
        const uChar* name = DSVI(ds) ? NameOf(DSVI(ds)) : nullptr;
        DPrintf("PxCalleeResetProc: resetting \"%p\"", name);
        if (void* pending = CallOf(ds)->pending) Remote().sendResetDown(ds, pending);
    }
    return uInt32(r);
}

void PxCalleeCallFinished(QXDataSpaceHeader* ds, MgErr err) {
    if (!ds) return;
    CallOf(ds)->err = err;
    QE* eq = DSEntryQE(ds);
    eq->stage = kPxCalleeStageDone;
    eq->codeAddr = RunProcTrampolineAddr();
    ScheduleQE(eq);
}

MgErr PxCalleeLastError(QXDataSpaceHeader* ds) {
    return ds ? CallOf(ds)->err : kMgErrArg;
}

MgErr PxCalleeNew(ConstPStr name, const TD* type, VIRec** out) {
    if (out) *out = nullptr;
    if (!name || !out) return kMgErrArg;
    if (type && TDCode(type) != functionCode) return kMgErrArg;
    std::lock_guard<std::mutex> hold(gCalleeLock);
    VIRec* vi = FindVIOnList(name);
    if (!vi) {
        vi = NewVICore(kVITypeProxyCallee, name, 0, false);
        if (!vi) return kMgErrMemFull;
        if (type) {
            UHandle h = CopyTD(type);
            if (!h) {
                DisposeVI(vi, true);
                return kMgErrMemFull;
            }
            AZDisposeHandle(vi->connPane);
            vi->connPane = h;
        }
    } else {
        if (!IsCallee(vi)) return kMgErrArg;
        if (type && vi->connPane && CompareTDCompatible(TDAt(*vi->connPane), type) != 0) {
            if ((GetVIEState(vi) & 0x7) != kVIStateIdle) return kErrTypeMismatch;
            UHandle h = CopyTD(type);
            if (!h) return kMgErrMemFull;
            AZDisposeHandle(vi->connPane);
            vi->connPane = h;
        }
    }
    // Handed out protected: until the caller holds it by a reference of its
    // own, a disposal by reference count (which looks under this lock) must
    // not take it.
    SetPurgeability(vi, false);
    *out = vi;
    return kMgErrNone;
}

MgErr SetupPxCalleeVI(VIRec* vi) {
    if (!IsCallee(vi)) return kMgErrArg;
    // The main data space made with the VI has no room for the call record.
    if (vi->mainDS) {
        DisposeDataSpace(vi->mainDS, true);
        vi->mainDS = nullptr;
    }
    NewVIDataSpace(vi, nullptr, DataSize(vi), false);
    if (!vi->mainDS || SetUpCalleeDS(vi->mainDS) != kMgErrNone) {
        if (QXDataSpaceHeader* ds = DSHeader(vi->mainDS)) ds->codeBlock = 0;
        return kMgErrMemFull;
    }
    return kMgErrNone;
}

void MakePxCalleeReentrant(VIRec* vi) {
    if (vi) QXFlagWordSet(&vi->viFlags, kVIFlagReentrant);
}

MgErr NewPxCalleeDS(VIRec* vi, UHandle* out) {
    if (out) *out = nullptr;
    if (!IsCallee(vi) || !out || !(vi->viFlags & kVIFlagReentrant)) return kMgErrArg;
    UHandle dsh = NewVIDataSpace(vi, nullptr, DataSize(vi), true);
    if (!dsh) return kMgErrMemFull;
    if (SetUpCalleeDS(dsh) != kMgErrNone) {
        DisposeDataSpace(dsh, false);
        return kMgErrMemFull;
    }
    *out = dsh;
    return kMgErrNone;
}

MgErr DisposePxCalleeDS(VIRec* vi, UHandle dsh) {
    // A caller's misuse, reported and refused: these are not corrupt tables.
    if (!IsCallee(vi)) {
        DWarn("DisposePxCalleeDS: not PxCallee!");
        return kMgErrArg;
    }
    if (!(vi->viFlags & kVIFlagReentrant)) {
        DWarn("DisposePxCalleeDS: not reentrant!");
        return kMgErrArg;
    }
    if (dsh == vi->mainDS) {
        DWarn("DisposePxCalleeDS: disposing top level ds");
        return kMgErrArg;
    }
    if (!dsh || !VIOwnsDataSpace(vi, dsh)) {
        DWarn("DisposePxCalleeDS:Could not find dsTarget in VI data spaces");
        return kMgErrArg;
    }
    DisposeDataSpace(dsh, false);
    return kMgErrNone;
}

void DisposePxCallee(VIRec* vi) {
    std::lock_guard<std::mutex> hold(gCalleeLock);
    // Off the list: given up to its thread as the list ended (AbandonPxCallees).
    if (IsCallee(vi) && IsVIInMemory(vi)) DisposeVI(vi, true);
}

bool PxCalleeCalledFrom(const VIRec* caller) {
    if (!caller) return false;
    std::lock_guard<std::mutex> hold(gCalleeLock);
    return CalleeCallUnderWay(nullptr, caller);
}

void AbandonPxCallees() {
    // A disposal under way ends before the list does; every later one finds
    // its callee off the list and leaves it (the names it holds go with the
    // linker).
    std::lock_guard<std::mutex> hold(gCalleeLock);
}

bool DisposePxCalleeIfUnused(VIRec* vi, bool atCleanUp) {
    std::lock_guard<std::mutex> hold(gCalleeLock);
    // Listed: not disposed of meanwhile (every disposal of a callee that
    // another thread may meet runs under this lock).
    if (!IsVIInMemory(vi)) return true;
    // A call under way has its reply still to come; otherwise, outside the
    // clean-up, only a callee nobody holds goes (PxCalleeNew hands out a
    // protected one under this lock).
    if (!IsCallee(vi) || VIIsRunning(vi)) return false;
    if (!atCleanUp && !VICanBeDisposed(vi)) return false;
    // A call of one of its clones under way (a caller inside, its remote
    // reply still to come, or callers waiting) keeps it: the reply finishes
    // the call in the clone, and the call hands its caller back from there.
    // It is left to the end of that call.
    if (CalleeCallUnderWay(vi, nullptr)) return false;
    DisposeVI(vi, true);
    return true;
}
