// Proxy callers: the VIs without a diagram (type 8) that stand in for a
// calling diagram when a VI is called by reference or from external code.
//
// A proxy caller is named after its target ("<target>.ProxyCaller"), shares
// the target's connector-pane type and exists at most once per target. Its
// main data space is a template; every caller gets a clone laid out as
//
//     header (328) | call status (int32) | pad | ParamTable (28 + 8n) | values
//
// where the parameter table's value pointers point at the values, one slot
// per connector-pane terminal, each 8-byte aligned and as large as the
// terminal's data. Running a clone (SynchGo) calls the target's main data
// space with that table through the proxy-caller code procs.
//
// Calls: VI objects (NewVICore, NewVIDataSpace, DisposeVI), the clump loop's
// data-space set-up, run control (ResetVI), the VI Server's proxy-caller
// asynchronous reference (PxCallerCallDone).
//
// Locking: find-or-make and disposal are serialised by one module lock, so
// two threads asking for the proxy caller of one VI at once get the same one
// (making it twice would register its name twice). The same lock keeps the
// clones whose started calls are in progress and those to dispose of when
// their call ends: a reference released while its call runs must not free
// the data space the run still uses. It also keeps the set of proxy callers
// in memory: the clean-up at shutdown disposes of a proxy caller under it,
// once no call of its clones is in progress, and a thread that releases its
// clone afterwards finds the caller gone. The clean-up disposes of a VI
// that proxy callers call only after those proxy callers (a call through
// one runs in the VI's data space). Proxy callers still in use when the list
// of VIs ends are given up to their threads for good: nothing frees them
// later, as the names they hold go with the linker.
#include "qxsource/exec/pxcaller.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>

#include <utility>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "platform/threads.h"
#include "qxapi/memory.h"
#include "qxapi/strings.h"
#include "qxdata/td.h"
#include "qxsource/exec/clumploop.h"
#include "qxsource/exec/codeprocs.h"
#include "qxsource/exec/pxcallee.h"
#include "qxsource/exec/runctl.h"
#include "qxsource/exec/viserverseams.h"
#include "qxsource/exec/vistate.h"
#include "qxsource/vi/linkername.h"
#include "qxsource/vi/viobj.h"

namespace {

// The VI's name as the linker knows it (empty when it has none).
ConstPStr NameOf(const VIRec* vi) {
    static const uChar kNoName[1] = {0};
    return vi && vi->linkerName ? vi->linkerName->text : kNoName;
}

std::mutex gPxLock; // find-or-make and disposal of proxy callers
// Under gPxLock: clones with a started call in progress, and those of them
// whose disposal waits for the call's end (with their proxy caller).
std::vector<UHandle> gCallsInProgress;
std::vector<std::pair<VIRec*, UHandle>> gDisposeAtEnd;
// Under gPxLock: the proxy callers in memory. The clean-up at shutdown may
// dispose of one whose clones threads still hold; their releases then find
// it gone and leave it.
std::set<VIRec*> gLive;
// Told whenever a call of a clone ends (the clean-up waits on it); the count
// of its waiters spares a synchronous run's end the lock when none waits.
std::condition_variable gCallEnded;
std::atomic<int32> gCallWaiters{0};

// The clean-up waits for the end of a synchronous run of a clone: counted
// among the waiters for as long as it waits, under gPxLock.
//
// Why no end is missed: a run's end (SynchGo) stores 0 to the clone's busy
// word and then reads gCallWaiters (PxCallerCallLeft), with no fence between
// them, so its store may still sit in its processor's store buffer when its
// read is made. The waiter counts itself first, then has every thread pass a
// full barrier (BarrierOnAllThreads), and only then looks at the busy words.
// Take the running thread's barrier point P, which falls inside that call:
//  - its store came before P: it is visible to every look the waiter makes
//    after the call returns, so the waiter sees the run ended;
//  - its store came after P: so did its read of gCallWaiters, which then
//    sees the count (made before the call), and the run's end takes
//    gPxLock and notifies. The waiter holds gPxLock from its look until its
//    wait releases it, so the notification cannot fall between the two.
// Either way the waiter learns of the end. A kernel without the barrier
// leaves the first case open: the waiter then looks again every
// millisecond, which bounds what a missed notification costs.
class CallWaiter {
public:
    CallWaiter() {
        gCallWaiters.fetch_add(1);
        mReliable = pl::BarrierOnAllThreads();
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
    ~CallWaiter() { gCallWaiters.fetch_sub(1); }
    CallWaiter(const CallWaiter&) = delete;
    CallWaiter& operator=(const CallWaiter&) = delete;
    // Waits for a call's end until the deadline; false when it passed.
    bool Wait(std::unique_lock<std::mutex>& hold, std::chrono::steady_clock::time_point deadline) const {
        auto until = deadline;
        if (!mReliable) until = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(1));
        gCallEnded.wait_until(hold, until);
        return std::chrono::steady_clock::now() < deadline;
    }

private:
    bool mReliable = false;
};

bool Take(std::vector<UHandle>& list, UHandle dsh) {
    auto it = std::find(list.begin(), list.end(), dsh);
    if (it == list.end()) return false;
    list.erase(it);
    return true;
}

constexpr int32 kStatusOff = int32(kQXDataSpaceHeaderSize);
constexpr int32 kTableOff = kStatusOff + 8;
constexpr uInt32 kTermIndicator = 0x100;
const uChar kSuffix[] = "ProxyCaller";

int32 Align8(int32 v) {
    return (v + 7) & ~7;
}

const TD* ConnPaneTD(VIRec* vi) {
    if (!vi || !vi->connPane || !*vi->connPane) return nullptr;
    const TD* td = TDAt(*vi->connPane);
    return TDCode(td) == functionCode ? td : nullptr;
}

int32 TermCount(const TD* fn) {
    return fn ? int32(TDGetU16(fn->hdr + 4)) : 0;
}

// Bytes of a clone's data after the header, and each terminal's value offset.
int32 CloneLayout(const TD* fn, int32* valueOffsets) {
    const int32 n = TermCount(fn);
    int32 off = Align8(kTableOff + ParamTableBytes(n));
    const TD* t = n ? TDNthElt(fn, 0) : nullptr;
    for (int32 i = 0; i < n; ++i, t = TDNextElt(t)) {
        if (valueOffsets) valueOffsets[i] = off;
        int32 size = DataSizeCore(t, 0);
        off = Align8(off + (size > 8 ? size : 8));
    }
    return off - kStatusOff;
}

bool MakeName(VIRec* target, PStr out) {
    const uChar* name = NameOf(target);
    const int32 len = name ? name[0] : 0;
    const int32 total = len + 1 + int32(sizeof(kSuffix) - 1);
    if (total > 255) return false;
    out[0] = uChar(total);
    if (len) std::memcpy(out + 1, name + 1, size_t(len));
    out[1 + len] = '.';
    std::memcpy(out + 2 + len, kSuffix, sizeof(kSuffix) - 1);
    return true;
}

// Under gPxLock, which keeps the proxy callers from being made or disposed
// meanwhile; the list's own lock keeps its walk safe from the other changes.
VIRec* FindByName(ConstPStr name) {
    return FindVIOnListOfType(name, kVITypeProxyCaller);
}

MgErr SetUpClone(VIRec* px, VIRec* target, UHandle dsh) {
    QXDataSpaceHeader* ds = DSHeader(dsh);
    if (!ds) return kMgErrMemFull;
    MgErr err = ExecInitDataSpace(ds, false);
    if (err) return err;
    const TD* fn = ConnPaneTD(target);
    const int32 n = TermCount(fn);
    int32 offsets[256];
    if (n > 256) return kMgErrArg;
    CloneLayout(fn, offsets);
    uInt8* base = reinterpret_cast<uInt8*>(ds);
    auto* pt = reinterpret_cast<ParamTable*>(base + kTableOff);
    ParamTableInit(pt, n);
    const TD* t = n ? TDNthElt(fn, 0) : nullptr;
    for (int32 i = 0; i < n; ++i, t = TDNextElt(t)) {
        pt->entries[i].data = base + offsets[i];
        const uInt16 flags = TDGetU16(fn->hdr + 8 + 2 * i);
        pt->entries[i].word = (flags & kTermIndicator) ? 0x80000000u : 0x40000000u;
    }
    ds->procTable = uInt32(uintptr_t(ProxyCallerCodeProcs()));
    err = InitProxyCallerDS(ds);
    if (err) return err;
    DSB(ds)->params = pt;
    DSB(ds)->callObject = base + kStatusOff;
    QXDataSpaceHeader* tds = DSHeader(target->mainDS);
    DSB(ds)->targetDS = tds;
    ds->priority = tds ? tds->priority : uInt8(target->priority);
    DSB(ds)->esysChoice = tds ? DSB(tds)->esysChoice : 255;
    (void)px;
    return kMgErrNone;
}

// The type map of a proxy caller's data spaces, the VI's own (freed with it)
// and shared by its clones: one aligned block over the whole data space
// (header and call layout), nothing in which a type map would free.
UHandle NewPxTypeMap(int32 dataBytes) {
    constexpr int32 kMapSize = 16;
    UHandle h = DSNewHClr(kMapSize);
    if (!h) return nullptr;
    uChar* p = *h;
    TDPutU16(p, kMapSize);
    p[2] = kTDCluster;
    p[3] = kTDFlagNoHandles;
    TDPutU16(p + 4, 1);
    TDPutU16(p + 6, 10);
    p[8] = kTDAlignedBlock;
    p[9] = 0;
    TDPutI32(p + 10, int32(kQXDataSpaceHeaderSize) + dataBytes);
    TDPutU16(p + 14, 8);
    return h;
}

VIRec* MakePxCaller(VIRec* target, ConstPStr name) {
    VIRec* px = NewVICore(kVITypeProxyCaller, name, 0, false);
    if (!px) return nullptr;
    try {
        gLive.insert(px);
    } catch (...) {
        DisposeVI(px, true);
        return nullptr;
    }
    QXFlagsBChange(px, 0xCu, QXFlagsB(target) & 0xCu);
    px->connPane = target->connPane; // shared, not owned
    px->priority = target->priority;
    px->execSystem = target->execSystem;
    const int32 bytes = CloneLayout(ConnPaneTD(target), nullptr);
    px->typeMap = NewPxTypeMap(bytes);
    UHandle dsh = px->typeMap ? NewVIDataSpace(px, px->typeMap, bytes, false) : nullptr;
    if (!dsh || SetUpClone(px, target, dsh) != kMgErrNone) {
        gLive.erase(px);
        px->connPane = nullptr;
        DisposeVI(px, true);
        return nullptr;
    }
    if (px->execFlags & 0x13000) DWarn("Comp/TP Needed on pxCaller");
    return px;
}

void DisposePxLocked(VIRec* px) {
    gLive.erase(px);
    // Calls that waited to dispose of a clone of it find it gone.
    std::erase_if(gDisposeAtEnd, [px](const std::pair<VIRec*, UHandle>& e) { return e.first == px; });
    px->connPane = nullptr; // the target's
    DisposeVI(px, true);
}

// Whether a thread is inside a call of a clone of px: a started call not
// yet ended, or a run of the clone under way (gPxLock held).
bool CallInProgress(VIRec* px) {
    QXCloneLock clones;
    for (QXDataSpaceHeader* c = DSHeader(px->mainDS); c;
         c = DSHeader(reinterpret_cast<UHandle>(uintptr_t(c->nextClone)))) {
        if (std::atomic_ref<uInt32>(DSC(c)->callObjBusy).load()) return true;
        const UHandle h = reinterpret_cast<UHandle>(uintptr_t(c->dsHandle));
        if (std::find(gCallsInProgress.begin(), gCallsInProgress.end(), h) != gCallsInProgress.end()) return true;
    }
    return false;
}

// Waits, under hold, until no call of px's clones is in progress, then
// disposes of it. False when a call was still in progress at the deadline:
// px stays. Each wake is a call's end (or the deadline): bounded by both.
bool DisposeOnceIdleLocked(std::unique_lock<std::mutex>& hold, const CallWaiter& waiter, VIRec* px,
                           std::chrono::steady_clock::time_point deadline) {
    for (int32 guard = 0; guard < (1 << 20); ++guard) {
        if (!gLive.count(px)) return true; // its last clone went meanwhile
        if (!CallInProgress(px)) {
            DisposePxLocked(px);
            return true;
        }
        if (!waiter.Wait(hold, deadline) && CallInProgress(px)) return false;
    }
    return false;
}

// The proxy caller in memory whose calls run in target's main data space.
VIRec* LiveCallerOf(VIRec* target) {
    QXDataSpaceHeader* tds = target && target->mainDS ? DSHeader(target->mainDS) : nullptr;
    if (!tds) return nullptr;
    for (VIRec* px : gLive) {
        QXDataSpaceHeader* ds = px->mainDS ? DSHeader(px->mainDS) : nullptr;
        if (ds && DSB(ds)->targetDS == tds) return px;
    }
    return nullptr;
}

} // namespace

VIRec* FindPxCaller(VIRec* target) {
    uChar name[256];
    if (!target || !MakeName(target, name)) return nullptr;
    std::lock_guard<std::mutex> hold(gPxLock);
    return FindByName(name);
}

MgErr PxCallerNew(VIRec* target, VIRec** pxVIOut, UHandle* dsOut) {
    if (pxVIOut) *pxVIOut = nullptr;
    if (dsOut) *dsOut = nullptr;
    if (!target || !pxVIOut || !dsOut) return kMgErrArg;
    const uInt32 state = GetVIEState(target);
    if ((state & 0xF) == 0 || (state == kVIStateIdle && (target->execFlags & 0x2000))) {
        DPrintf("PxCallerNew: subVI (\"%p\") needs to be recompiled!!", NameOf(target));
        return kMgErrArg;
    }
    uChar name[256];
    if (!MakeName(target, name)) return kMgErrArg; // "%p.%p" would not fit a short string
    std::lock_guard<std::mutex> hold(gPxLock);
    VIRec* px = FindByName(name);
    const bool made = px == nullptr;
    if (made) px = MakePxCaller(target, name);
    if (!px) return kMgErrMemFull;
    UHandle dsh = NewVIDataSpace(px, px->typeMap, CloneLayout(ConnPaneTD(target), nullptr), true);
    if (!dsh || SetUpClone(px, target, dsh) != kMgErrNone) {
        if (dsh) DisposeDataSpace(dsh, true);
        if (made) DisposePxLocked(px);
        return kMgErrMemFull;
    }
    *pxVIOut = px;
    *dsOut = dsh;
    return kMgErrNone;
}

MgErr DisposePxCallerClient(VIRec* px, UHandle dsh) {
    if (!px || !dsh) return kMgErrNone;
    std::lock_guard<std::mutex> hold(gPxLock);
    if (!gLive.count(px)) return kMgErrNone; // gone with the clean-up, its clones too
    QXDataSpaceHeader* ds = DSHeader(dsh);
    if (ds && std::atomic_ref<uInt32>(DSC(ds)->callObjBusy).load()) {
        DWarn("DisposePxCallerClient: pxRef is non-NULL!!!");
        return kMgErrNone;
    }
    if (std::find(gCallsInProgress.begin(), gCallsInProgress.end(), dsh) != gCallsInProgress.end()) {
        gDisposeAtEnd.emplace_back(px, dsh);
        return kMgErrNone;
    }
    if (dsh != px->mainDS) DisposeDataSpace(dsh, true);
    if (VIParallelDataSpaceCount(px) == 0) DisposePxLocked(px);
    return kMgErrNone;
}

void PxCallerCallStarted(UHandle dsh) {
    if (!dsh) return;
    std::lock_guard<std::mutex> hold(gPxLock);
    gCallsInProgress.push_back(dsh);
}

void PxCallerCallNotStarted(UHandle dsh) {
    std::lock_guard<std::mutex> hold(gPxLock);
    Take(gCallsInProgress, dsh);
    gCallEnded.notify_all();
}

void DisposePxCaller(VIRec* px) {
    if (!px) return;
    std::lock_guard<std::mutex> hold(gPxLock);
    if (gLive.count(px)) DisposePxLocked(px);
}

void PxCallerCallLeft() {
    // The run's end has just stored 0 to its clone's busy word; no fence
    // follows it (it would cost every call). The waiter's barrier on every
    // thread makes up for it: see CallWaiter. The compiler must keep the
    // read after the store.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (gCallWaiters.load(std::memory_order_relaxed) == 0) return;
    std::lock_guard<std::mutex> hold(gPxLock);
    gCallEnded.notify_all();
}

bool DisposePxCallerAtCleanUp(VIRec* px, int32 waitMs) {
    std::unique_lock<std::mutex> hold(gPxLock);
    if (!gLive.count(px)) {
        // Never made here (or gone with its last clone, which took it off the
        // list under this lock): no clone of ours to wait for.
        if (IsVIInMemory(px)) DisposeVI(px, true);
        return true;
    }
    const CallWaiter waiter;
    return DisposeOnceIdleLocked(hold, waiter, px,
                                 std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs));
}

bool DisposePxCallersOfAtCleanUp(VIRec* target, int32 waitMs) {
    std::unique_lock<std::mutex> hold(gPxLock);
    if (!LiveCallerOf(target)) return true;
    const CallWaiter waiter;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (int32 guard = 0; guard < (1 << 20); ++guard) {
        VIRec* px = LiveCallerOf(target);
        if (!px) return true;
        DPrintf("Killing off ProxyCaller VI in CleanUpTestSet() : %p", NameOf(px));
        if (!DisposeOnceIdleLocked(hold, waiter, px, deadline)) return false;
    }
    return false;
}

void AbandonPxCallers() {
    std::lock_guard<std::mutex> hold(gPxLock);
    gLive.clear();
    gDisposeAtEnd.clear();
}

void ResetPxCaller(UHandle dsh) {
    QXDataSpaceHeader* ds = DSHeader(dsh);
    VIRec* px = ds ? DSVI(ds) : nullptr;
    if (!px) return;
    if (px->mainDS == dsh) {
        DWarn("ResetPxCaller: on top level data space??? vi=%p", NameOf(px));
        return;
    }
    ResetVI(ds, false);
}

void PxCallerCallDone(UHandle dsh, bool aborted) {
    QXDataSpaceHeader* ds = DSHeader(dsh);
    VIRec* px = ds ? DSVI(ds) : nullptr;
    if (!px) return;
    // The VI reference whose calls run through the clone goes on with its
    // call (the VI Server finds it among the target VI's references).
    QXDataSpaceHeader* tds = DSB(ds)->targetDS;
    gExecVIServerSeams.Now().proxyCallEnded(tds ? DSVI(tds) : nullptr, dsh, aborted);
    // Idle once no other clone has a call in progress.
    bool othersBusy = false;
    {
        QXCloneLock clones; // the chain, as other callers' clones come and go
        for (QXDataSpaceHeader* c = DSHeader(px->mainDS); c && !othersBusy;
             c = DSHeader(reinterpret_cast<UHandle>(uintptr_t(c->nextClone)))) {
            if (c != ds && std::atomic_ref<uInt32>(DSC(c)->callObjBusy).load()) othersBusy = true;
        }
    }
    if (!othersBusy) {
        SetVIEState(px, (GetVIEState(px) & 0xC) | kVIStateIdle);
        NoteRunEnded();
    }
    // The call is over: a clone released meanwhile goes now.
    std::lock_guard<std::mutex> hold(gPxLock);
    Take(gCallsInProgress, dsh);
    gCallEnded.notify_all();
    auto it = std::find_if(gDisposeAtEnd.begin(), gDisposeAtEnd.end(),
                           [dsh](const std::pair<VIRec*, UHandle>& e) { return e.second == dsh; });
    if (it == gDisposeAtEnd.end()) return;
    VIRec* owner = it->first;
    gDisposeAtEnd.erase(it);
    if (dsh != owner->mainDS) DisposeDataSpace(dsh, true);
    if (VIParallelDataSpaceCount(owner) == 0) DisposePxLocked(owner);
}

ParamTable* PxCallerParamTable(UHandle dsh, uChar** entries, int32* count) {
    if (entries) *entries = nullptr;
    if (count) *count = 0;
    QXDataSpaceHeader* ds = DSHeader(dsh);
    VIRec* px = ds ? DSVI(ds) : nullptr;
    if (!px || px->viType != kVITypeProxyCaller) return nullptr;
    ParamTable* pt = DSB(ds)->params;
    if (!pt || pt->sig != kParamTableSig) return nullptr;
    if (entries) *entries = reinterpret_cast<uChar*>(pt->entries);
    if (count) *count = pt->count;
    return pt;
}

bool DisposeProxyVI(VIRec* vi, bool atCleanUp) {
    if (!vi) return false;
    if (vi->viType == kVITypeProxyCallee) return DisposePxCalleeIfUnused(vi, atCleanUp);
    // A proxy caller goes with its last clone, or at the clean-up.
    if (vi->viType != kVITypeProxyCaller || !atCleanUp) return false;
    return DisposePxCallerAtCleanUp(vi, kCleanUpCallWaitMs);
}

bool EndProxyCallsOf(VIRec* vi) {
    // The reply of a remote call comes through the main thread, which runs
    // the clean-up: waiting for it would only wait out the bound.
    return DisposePxCallersOfAtCleanUp(vi, kCleanUpCallWaitMs) && !PxCalleeCalledFrom(vi);
}

bool ProxyCallsIn(VIRec* vi) {
    {
        std::lock_guard<std::mutex> hold(gPxLock);
        if (LiveCallerOf(vi)) return true;
    }
    return PxCalleeCalledFrom(vi);
}

void AbandonProxyVIs() {
    AbandonPxCallers();
    AbandonPxCallees();
}
