// The data spaces of VIs: their headers filled at creation (the execution
// system's and the front panel's parts through gDataSpaceSeams) and freed at
// disposal, the proxy VIs' built-in data space, the clone chains of
// parallel data spaces and the clone lock, and the look-ups of a VI's data
// spaces.
//
// Locking: the data-space serial counter is taken atomically, and the clone
// chains are edited and walked under the clone lock (invariant 5), because
// the VI Server makes and disposes clones on any thread.
//
// Invariants:
//  4. The clone chain starts at mainDS; every data space on it has the VI in
//     its header.
//  5. A clone chain is changed or walked only under the clone lock; a clone
//     taken off it under the lock is reached by no other thread and is
//     freed once the thread's outermost hold has ended.
#include <cstdint>
#include <cstring>
#include <mutex>

#include "mgsource/debug/dbgtools.h"
#include "qxapi/events.h"
#include "qxapi/memory.h"
#include "qxapi/occur.h"
#include "qxsource/typeddata/alignedds.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/vi/appevent.h"
#include "qxsource/vi/dataspaceseams.h"
#include "qxsource/vi/linker.h"
#include "qxsource/vi/viobj.h"
#include "qxsource/vi/viobjint.h"
#include "qxsource/vi/viobjseams.h"

namespace viobj {

uInt32 gDSSerial = 1;

} // namespace viobj

using namespace viobj;

namespace {

bool NoThreads() {
    return false;
}
MgErr NoExecParts(QXDataSpaceHeader*, bool) {
    return kMgErrNone;
}
void NoDSParts(QXDataSpaceHeader*) {}
void NoPanelParts(QXDataSpaceHeader*, bool) {}
void NoObservers(VIRec*) {}
// Without an execution system nothing runs a VI marked running: it is idle.
bool MarkIdle(QXDataSpaceHeader* ds) {
    if (VIRec* vi = ds ? reinterpret_cast<VIRec*>(uintptr_t(ds->vi)) : nullptr) QXEStateSet(vi, kVIStateIdle);
    return true;
}
// Without an execution system no thread calls through a proxy VI: it goes
// as any VI (a callee by reference count only when nobody holds it).
bool DisposeProxyNow(VIRec* vi, bool atCleanUp) {
    if (!atCleanUp && !VICanBeDisposed(vi)) return false;
    DisposeVI(vi, true);
    return true;
}
bool NoProxyCallers(VIRec*) {
    return true;
}
bool NoProxyCalls(VIRec*) {
    return false;
}
void NoProxyThreads() {}
constexpr DataSpaceSeams kDataSpaceLeast = {&NoThreads,      &NoExecParts,     &NoDSParts,      &NoDSParts,
                                            &MarkIdle,       &DisposeProxyNow, &NoProxyCallers, &NoProxyCalls,
                                            &NoProxyThreads, &NoPanelParts,    &NoObservers};

void RemoveDSPublic(UHandle dsh) {
    if (LinkInfo* p = LinkerIsInitialized() ? DataSpacePublicOf(dsh) : nullptr) RemovePublic(p);
}

// The built-in descriptor of a proxy VI's data space: a cluster of one fixed
// block of 328 bytes (the header) with alignment 4.
// Native order: u16 size, code, flags; the cluster's u16 element count; the
// block's int32 byte count and u16 alignment.
constexpr uChar kProxyDSTD[16] = {16, 0, 0x50, 0, 1, 0, 10, 0, 0x60, 0, 0x48, 0x01, 0, 0, 4, 0};

QXDataSpaceHeader* Hdr(UHandle dsh) {
    return dsh && *dsh ? reinterpret_cast<QXDataSpaceHeader*>(*dsh) : nullptr;
}

template <class T> T* FromWord(uint32_t w) {
    return reinterpret_cast<T*>(uintptr_t(w));
}
template <class T> uint32_t ToWord(T* p) {
    return uint32_t(reinterpret_cast<uintptr_t>(p));
}

// The clone lock (QXCloneLock): the mutex, this thread's holds, and the
// clones it took off their chains for disposal at the end of its outermost
// hold, linked through their own nextClone words (they are off every chain).
std::mutex gCloneLock; // constexpr-constructed: usable before any start-up
thread_local int32 tCloneHolds = 0;
thread_local UHandle tCloneDisposals = nullptr;

// Takes a parallel data space off its VI's chain (clone lock held); false
// when it is not on it.
bool Unchain(UHandle dsh) {
    QXDataSpaceHeader* ds = Hdr(dsh);
    VIRec* vi = ds ? FromWord<VIRec>(ds->vi) : nullptr;
    if (!vi || !vi->mainDS || dsh == vi->mainDS) return false;
    QXDataSpaceHeader* prev = Hdr(vi->mainDS);
    while (prev && FromWord<uChar*>(prev->nextClone) != dsh)
        prev = Hdr(FromWord<uChar*>(prev->nextClone));
    if (!prev) return false;
    prev->nextClone = ds->nextClone;
    ds->nextClone = 0;
    return true;
}

} // namespace

QXCloneLock::QXCloneLock() {
    if (tCloneHolds++ == 0) gCloneLock.lock();
}

QXCloneLock::~QXCloneLock() {
    if (--tCloneHolds > 0) return;
    UHandle pending = tCloneDisposals;
    tCloneDisposals = nullptr;
    gCloneLock.unlock();
    // Disposing may make holds of its own (and flush them); this list is ours.
    while (pending) {
        UHandle next = FromWord<uChar*>(Hdr(pending)->nextClone);
        Hdr(pending)->nextClone = 0;
        DisposeDataSpace(pending, false);
        pending = next;
    }
}

void QXCloneLock::DisposeLater(UHandle dsh) {
    QXDataSpaceHeader* ds = Hdr(dsh);
    if (!ds) return;
    Unchain(dsh);
    ds->nextClone = ToWord(tCloneDisposals);
    tCloneDisposals = dsh;
}

bool QXCloneLockHeldByMe() {
    return tCloneHolds > 0;
}

UHandle VIFirstParallelDataSpace(const VIRec* vi) {
    QXCloneLock hold;
    return vi && vi->mainDS ? FromWord<uChar*>(Hdr(vi->mainDS)->nextClone) : nullptr;
}

QXSeam<DataSpaceSeams> gDataSpaceSeams{&kDataSpaceLeast};

bool VIHasDataSpace(VIRec* vi, UHandle dsh) {
    if (!vi || !dsh) return false;
    QXCloneLock hold;
    UHandle h = vi->mainDS;
    for (int32 guard = 0; h && *h && guard < (1 << 20); ++guard) {
        auto* p = reinterpret_cast<QXDataSpaceHeader*>(*h);
        if (h == dsh) return std::memcmp(p->signature, kQXDataSpaceSignature, 4) == 0;
        h = reinterpret_cast<UHandle>(uintptr_t(p->nextClone));
    }
    return false;
}

// ---- Data spaces ---------------------------------------------------------------------

QXDataSpaceHeader* DSHeader(UHandle dsh) {
    return Hdr(dsh);
}

QXDataSpaceHeader* CallerHeaderOf(QXDataSpaceHeader* ds) {
    if (!ds || !ds->callerDS) return nullptr;
    auto asHandle = reinterpret_cast<UHandle>(uintptr_t(ds->callerDS));
    // Data spaces are aligned blocks (or, for some proxies, ordinary DS
    // handles); both registries are asked, no word is read to guess.
    const bool handle = AlignedDSPtrIsBlock(asHandle) || DSCheckHandle(asHandle) == kMgErrNone;
    QXDataSpaceHeader* up = handle ? Hdr(asHandle) : reinterpret_cast<QXDataSpaceHeader*>(asHandle);
    return up == ds ? nullptr : up;
}

bool VIOwnsDataSpace(const VIRec* vi, UHandle dsh) {
    if (!vi || !dsh) return false;
    QXCloneLock hold;
    // Bounded by the number of data spaces that can exist in 32 bits.
    for (UHandle d = vi->mainDS; d; d = FromWord<uChar*>(Hdr(d)->nextClone))
        if (d == dsh) return true;
    return false;
}

int32 VIParallelDataSpaceCount(const VIRec* vi) {
    int32 n = 0;
    QXCloneLock hold;
    if (vi && vi->mainDS)
        for (UHandle d = FromWord<uChar*>(Hdr(vi->mainDS)->nextClone); d; d = FromWord<uChar*>(Hdr(d)->nextClone))
            ++n;
    return n;
}

void InitDataSpace(UHandle dsh) {
    QXDataSpaceHeader* ds = Hdr(dsh);
    VIRec* vi = ds ? FromWord<VIRec>(ds->vi) : nullptr;
    if (!ds || !vi) {
        DWarn("InitDataSpace: no ds/vi!");
        return;
    }
    // Execution threads write its indicators while the main thread reads them:
    // its DCO transfer locks and update queue are made only when this is set.
    ds->multiThreaded = gDataSpaceSeams.Now().execMultiThreaded() ? 1 : 0;
    ds->state = 0;
    if (dsh == vi->mainDS) {
        ds->viFlag1000 = (vi->viFlags & kVIFlagCopied1000) ? 1 : 0;
        uint8_t pf = 0;
        if (vi->viFlags & kVIFlagPanel8000) {
            pf |= 1;
            if (vi->viFlags & kVIFlagPanel40) pf |= 2;
        }
        if (QXFlagsB(vi) & kVIFlag2Panel) pf |= 4;
        __atomic_store_n(&ds->panelFlags, pf, __ATOMIC_RELAXED); // changed by flag changes on any thread
        if (vi->fpHeap) {
            ds->fpHeap = ToWord(vi->fpHeap);
            ds->wantsUpdates = 1;
        } else {
            ds->fpHeap = 0;
            ds->wantsUpdates = ((vi->viFlags & kVIFlagAlwaysUpdates) || (vi->viFlags3 & kVIFlag3WantsUpdates)) ? 1 : 0;
        }
    } else {
        QXCloneLock hold;
        QXDataSpaceHeader* main = Hdr(vi->mainDS);
        if (main) {
            ds->nextClone = main->nextClone;
            main->nextClone = ToWord(dsh);
            ds->fpUpdateQueue = main->fpUpdateQueue;
            ds->inherited = main->inherited;
            ds->procTable = main->procTable;
        }
        ds->viFlag1000 = 0;
        ds->wantsUpdates = 0;
    }
    ds->self = ToWord(ds);
    ds->dsHandle = ToWord(dsh);
    ds->priority = uint8_t(vi->priority);
    ds->path = ToWord(vi->path);
    ds->debug = uint8_t(((vi->execFlags & kExecFlagDebug20) ? 2 : 0) | ((vi->execFlags & kExecFlagDebug8000) ? 4 : 0));
    ds->state = 0;
    ds->setAtInit = 1;
    ds->dsSerial = __atomic_fetch_add(&gDSSerial, 1, __ATOMIC_RELAXED);
    ds->codeBlock = vi->codeHandle ? ToWord(*vi->codeHandle) : 0;
    std::memcpy(ds->signature, kQXDataSpaceSignature, 4);
    // Diagram code that waits for panel activity waits on this occurrence.
    if (!ds->occurrence) ds->occurrence = AllocOccur();
    // The execution system's entry record, locks and elements.
    if (gDataSpaceSeams.Now().execInit(ds, (vi->viFlags & kVIFlagSubroutinePriority) != 0) != kMgErrNone)
        DWarn("InitDataSpace: no memory for the data space's locks");
    gDataSpaceSeams.Now().updateDebugState(ds);
}

UHandle NewVIDataSpace(VIRec* vi, UHandle typeMap, int32 dataSize, bool parallel) {
    if (!vi || dataSize < 0 || dataSize > 0x7FFFFFFF - int32(kQXDataSpaceHeaderSize)) return nullptr;
    if (parallel ? !vi->mainDS : vi->mainDS != nullptr) return nullptr;
    UHandle dsh = AlignedDSPtrNewAligned(int32(kQXDataSpaceHeaderSize) + dataSize, 8);
    if (!dsh) return nullptr;
    QXDataSpaceHeader* ds = Hdr(dsh);
    ds->vi = ToWord(vi);
    ds->typeMap = ToWord(typeMap);
    if (!parallel) vi->mainDS = dsh;
    InitDataSpace(dsh);
    return dsh;
}

MgErr CreateProxyDataSpace(VIRec* vi, UHandle* out) {
    *out = nullptr;
    UHandle td = DSNewHClr(int32(sizeof(kProxyDSTD)));
    if (!td) return kMgErrMemFull;
    std::memcpy(*td, kProxyDSTD, sizeof(kProxyDSTD));
    vi->typeMap = td;
    UHandle dsh = NewVIDataSpace(vi, td, 0, false);
    if (!dsh) return kMgErrMemFull;
    *out = dsh;
    return kMgErrNone;
}

void DisposeDataSpace(UHandle dsh, bool removePublic) {
    QXDataSpaceHeader* ds = Hdr(dsh);
    if (!ds) return;
    VIRec* vi = FromWord<VIRec>(ds->vi);
    if (!ds->typeMap) DWarn("No typemap for dataspace");
    WEventQueuePurge(&PurgeDSHeaderEvents, dsh);
    // No clump of it may still run; its locks and pending requests go.
    gDataSpaceSeams.Now().execDispose(ds);
    if (ds->occurrence) {
        DeallocOccur(Occurrence(ds->occurrence));
        ds->occurrence = 0;
    }
    bool isMain = vi && vi->mainDS == dsh;
    gDataSpaceSeams.Now().panelDispose(ds, isMain || !vi);
    if (vi && !isMain) {
        {
            QXCloneLock hold;
            Unchain(dsh);
            ds->nextClone = 0;
        }
        ds->fpUpdateQueue = 0;
        ds->procTable = 0;
        if (ds->fpHeap && vi->mainDS) Hdr(vi->mainDS)->fpHeap = ds->fpHeap;
    }
    if (removePublic && vi) {
        if (vi->viType == kVITypeVI || vi->viType == kVITypeLinked4 || vi->viType == kVITypeCustomControl ||
            vi->viType == kVITypeLinked7 || vi->viType == kVITypeProxyCaller)
            gVIObjSeams.Now().dataSpaceGoing(dsh);
        // A file may store any type, and the loader links the data space of
        // every type: a public of this data space never outlives it.
        RemoveDSPublic(dsh);
    }
    // The proc table belongs to the compiled code; a stand-alone table is
    // owned by the execution system, which has not given us one yet.
    ds->procTable = 0;
    if (ds->typeMap) {
        UHandle tm = FromWord<uChar*>(ds->typeMap);
        if (*tm) {
            const TD* td = reinterpret_cast<const TD*>(*tm);
            uChar* start = *dsh;
            DeflateData(td, start, start + AlignedDSPtrSize(dsh));
        }
    }
    if (isMain) {
        if (ds->nextClone) DWarnInternal("Parallel Dataspaces not disposed");
        vi->mainDS = nullptr;
    }
    AlignedDSPtrDispose(dsh);
}
