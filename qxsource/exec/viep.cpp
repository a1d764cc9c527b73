// Entry-point records: the pool of reentrant clones of one VI that outside
// callers reserve, run on their own thread and release.
//
// A clone is what a VI reference reserved for calling holds: a data space of
// the VI's proxy caller, reserved, with its parameter table. The pool holds
// these itself rather than through references, because the VI Server lets
// only one reference of a VI hold a call reservation at a time. The pool starts with two clones and grows on the main
// thread (directly when the reserving thread is the main one, else through a posted procedure) up to 40.
//
// Calls: the VI Server (the reference the pool is made from), proxy callers,
// the clump loop (SynchGo), run control (AbortVI), the
// execution contexts (GetExecContext), the main-thread post (WPostProcEvent).
//
// Locking: slotLock guards every field but firstRef; the wake event is
// waited on without it. Invariants:
//   1. A record is freed only when closing, with no clone reserved, no
//      thread waiting and no growth posted; whoever makes that true frees it.
//   2. A waiter that leaves while others still wait signals the event again
//      (the event is auto-reset and wakes one thread).
//   3. Every wait ends when the record closes or a quit is requested; the
//      waiter answers 1018.
#include "qxsource/exec/viep.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/threads/thread.h"
#include "qxapi/events.h"
#include "qxsource/exec/clumploop.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/exec/pxcaller.h"
#include "qxsource/exec/runctl.h"
#include "qxsource/exec/viserverseams.h"
#include "qxsource/vi/linkername.h"
#include "qxsource/vi/viobj.h"

// A clone: its proxy caller (the client) and that caller's data space.
struct VIEntrySlot {
    ParamTable* paramTable;
    VIRec* px;
    UHandle ds;
    int32 free;
};

struct VIEntryPoint {
    int32 firstRef;
    ParamTable* firstParamTable;
    MgErr err;
    ThEvent wakeEvent;
    int32 waiters;
    ThMutex slotLock;
    int32 count;
    VIEntrySlot slots[kVIEntryMaxSlots];
    int32 inUse;
    int32 closing;
    // Ours: a growth posted to the main thread and not yet run.
    int32 growPending;
    // The VI the clones call. The record keeps it from being purged while it
    // lives: the clones' proxy callers point at its data space, and the
    // reference the record was made from is usually closed at once.
    VIRec* vi;
    uChar name[256];
};

namespace {

std::mutex gLiveLock;
std::set<VIEntryPoint*>* gLive = nullptr; // made on first use, never freed

constexpr int32 kWaitSliceMs = 100; // waits look at the quit request between signals

void Register(VIEntryPoint* r, bool add) {
    std::lock_guard<std::mutex> hold(gLiveLock);
    if (!gLive) gLive = new std::set<VIEntryPoint*>;
    if (add)
        gLive->insert(r);
    else
        gLive->erase(r);
}

void DisposeClone(VIRec* px, UHandle ds) {
    if (QXDataSpaceHeader* h = DSHeader(ds)) DSReserveUnreserve(h, false);
    DisposePxCallerClient(px, ds);
}

void PostedDisposeClone(int32 px, int32 ds, int32, int32) {
    DisposeClone(reinterpret_cast<VIRec*>(uintptr_t(uInt32(px))), reinterpret_cast<UHandle>(uintptr_t(uInt32(ds))));
}

// Clones go on the main thread.
void CloseClone(const VIEntrySlot& s) {
    if (!s.ds) return;
    if (IsUIThread()) {
        DisposeClone(s.px, s.ds);
    } else if (WPostProcEvent(&PostedDisposeClone, 0, kWKeyLast, int32(uintptr_t(s.px)), int32(uintptr_t(s.ds)), 0,
                              0) != kMgErrNone) {
        DWarn("VIEntryDispose: could not post the disposal of a clone");
    }
}

void FreeRecord(VIEntryPoint* r) {
    Register(r, false);
    for (int32 i = 0; i < r->count; ++i)
        CloseClone(r->slots[i]);
    ThEventDestroy(r->wakeEvent);
    ThMutexDestroy(r->slotLock);
    if (r->vi) SetPurgeability(r->vi, true);
    delete r;
}

// Invariant 1; called with slotLock held, answers whether to free.
bool ShouldFreeLocked(const VIEntryPoint* r) {
    return r->closing && r->inUse == 0 && r->waiters == 0 && r->growPending == 0;
}

// A clone: a proxy caller's data space of the VI, reserved for calls (what a
// VI reference reserved for calling holds; the pool keeps many at once).
MgErr OpenClone(VIEntryPoint* r, VIEntrySlot* out) {
    *out = {};
    VIRec* vi = FindVIOnList(r->name);
    if (!vi || vi != r->vi) return kVIEntryErrNoRef;
    VIRec* px = nullptr;
    UHandle ds = nullptr;
    MgErr err = PxCallerNew(vi, &px, &ds);
    if (err) return err == kMgErrMemFull ? err : kVIEntryErrNoRef;
    ParamTable* pt = PxCallerParamTable(ds, nullptr, nullptr);
    if (!pt) {
        DisposePxCallerClient(px, ds);
        return kVIEntryErrNoRef;
    }
    DSReserveUnreserve(DSHeader(ds), true);
    *out = {pt, px, ds, 1};
    return kMgErrNone;
}

// Growth, on the main thread only.
void Grow(VIEntryPoint* r) {
    int32 add;
    {
        ThMutexLock hold(r->slotLock);
        add = (r->waiters + 2 + 1) & ~1;
        if (add > kVIEntryMaxSlots - r->count) add = kVIEntryMaxSlots - r->count;
        if (r->closing || r->err) add = 0;
    }
    for (int32 i = 0; i < add; ++i) {
        VIEntrySlot s;
        MgErr err = OpenClone(r, &s);
        ThMutexLock hold(r->slotLock);
        if (err) {
            r->err = kVIEntryErrNoRef;
            break;
        }
        r->slots[r->count++] = s;
    }
    ThEventSignal(r->wakeEvent);
}

void PostedGrow(int32 a, int32, int32, int32) {
    auto* r = reinterpret_cast<VIEntryPoint*>(uintptr_t(uInt32(a)));
    Grow(r);
    bool free;
    {
        ThMutexLock hold(r->slotLock);
        r->growPending = 0;
        free = ShouldFreeLocked(r);
    }
    if (free) FreeRecord(r);
}

// Translates the Win32-style control value (exception masks, precision,
// rounding) into the x87 control word and loads it with the status cleared.
void SetFPControl(uInt32 value, uInt32 mask) {
    uInt16 cw;
    asm volatile("fnstcw %0" : "=m"(cw));
    if (mask & 0x1F) {
        cw = uInt16(cw & ~0x3D);
        if (value & 0x10) cw |= 0x01; // invalid
        if (value & 0x08) cw |= 0x04; // zero divide
        if (value & 0x04) cw |= 0x08; // overflow
        if (value & 0x02) cw |= 0x10; // underflow
        if (value & 0x01) cw |= 0x20; // inexact
    }
    if (mask & 0x80000) cw = uInt16((cw & ~0x02) | ((value & 0x80000) ? 0x02 : 0)); // denormal
    if (mask & 0x30000) {
        static constexpr uInt16 kPrec[4] = {0x300, 0x000, 0x200, 0x000}; // 64, 24, 53 bits
        cw = uInt16((cw & ~0x300) | kPrec[(value >> 16) & 3]);
    }
    if (mask & 0x300) {
        static constexpr uInt16 kRound[4] = {0x000, 0x400, 0x800, 0xC00};
        cw = uInt16((cw & ~0xC00) | kRound[(value >> 8) & 3]);
    }
    asm volatile("fnclex\n\tfldcw %0" : : "m"(cw));
}

} // namespace

void VIEntryWakeAll() {
    {
        std::lock_guard<std::mutex> hold(gLiveLock);
        if (gLive)
            for (VIEntryPoint* r : *gLive)
                ThEventSignal(r->wakeEvent);
    }
    ExecWakeContextWaiters();
}

MgErr VIEntryCreate(VIEntryPoint** out, int32 viRef) {
    if (!out) return kVIEntryErrArg;
    *out = nullptr;
    const ExecVIServerSeams& server = gExecVIServerSeams.Now();
    if (!server.isLocalVIRef(viRef)) return kMgErrArg;
    VIRec* vi = server.viOfRef(viRef);
    if (!vi) return kVIEntryErrNoRef;
    auto* r = new (std::nothrow) VIEntryPoint{};
    if (!r) return kMgErrMemFull;
    r->vi = vi;
    if (ConstPStr name = vi->linkerName ? vi->linkerName->text : nullptr)
        std::memcpy(r->name, name, size_t(name[0]) + 1); // else empty
    if (ThEventCreate(&r->wakeEvent, "VIEntryPoint", 0) != kMgErrNone ||
        ThMutexCreate(&r->slotLock, "VIEntryPoint") != kMgErrNone) {
        ThEventDestroy(r->wakeEvent);
        delete r;
        return kMgErrMemFull;
    }
    SetPurgeability(vi, false); // given back when the record is freed
    Register(r, true);
    for (int32 i = 0; i < 2; ++i) {
        VIEntrySlot s;
        MgErr err = OpenClone(r, &s);
        if (err) {
            r->closing = 1;
            FreeRecord(r);
            return err == kMgErrMemFull ? kMgErrMemFull : kVIEntryErrNoRef;
        }
        r->slots[r->count++] = s;
    }
    r->firstParamTable = r->slots[0].paramTable;
    *out = r;
    return kMgErrNone;
}

MgErr VIEntryReserve(VIEntryPoint* r, ParamTable** ptOut, int32* slotOut) {
    if (ptOut) *ptOut = nullptr;
    if (slotOut) *slotOut = -1;
    if (!r || !ptOut || !slotOut) return kVIEntryErrArg;
    if (!GetExecContext()) return kVIEntryErrArg;
    const bool main = IsUIThread();
    bool counted = false;
    ThMutexAcquire(r->slotLock);
    if (r->closing) {
        ThMutexRelease(r->slotLock);
        return kVIEntryErrArg;
    }
    for (int32 rounds = 0;; ++rounds) {
        for (int32 i = 0; i < r->count; ++i) {
            if (!r->slots[i].free) continue;
            r->slots[i].free = 0;
            ++r->inUse;
            if (counted && --r->waiters > 0) ThEventSignal(r->wakeEvent); // invariant 2
            *ptOut = r->slots[i].paramTable;
            *slotOut = i;
            ThMutexRelease(r->slotLock);
            return kMgErrNone;
        }
        const bool quit = ExecQuitRequested();
        if (r->err || r->closing || quit) {
            MgErr err = r->err && !r->closing && !quit ? r->err : kVIEntryErrArg;
            bool free = false;
            if (counted) {
                if (--r->waiters > 0) ThEventSignal(r->wakeEvent);
                free = ShouldFreeLocked(r);
            }
            ThMutexRelease(r->slotLock);
            if (free) FreeRecord(r);
            return err;
        }
        const bool canGrow = r->count < kVIEntryMaxSlots;
        if (canGrow && main) {
            ThMutexRelease(r->slotLock);
            Grow(r);
            ThMutexAcquire(r->slotLock);
            continue;
        }
        if (!counted) {
            ++r->waiters;
            counted = true;
        }
        if (canGrow && !r->growPending) {
            r->growPending = 1;
            if (WPostProcEvent(&PostedGrow, 0, kWKeyFirst, int32(uintptr_t(r)), 0, 0, 0) != kMgErrNone) {
                r->growPending = 0;
                r->err = kMgErrMemFull;
                continue;
            }
        }
        ThMutexRelease(r->slotLock);
        if (main) {
            ThPumpMainLoop(0);
            ThEventWaitTimeout(r->wakeEvent, kWaitSliceMs);
        } else {
            ThEventWaitTimeout(r->wakeEvent, kWaitSliceMs);
        }
        ThMutexAcquire(r->slotLock);
    }
}

MgErr VIEntryRelease(VIEntryPoint* r, ParamTable* pt, int32 slot) {
    if (!r || !pt || slot < 0 || slot >= kVIEntryMaxSlots) return kVIEntryErrArg;
    bool free = false, closed = false;
    {
        ThMutexLock hold(r->slotLock);
        if (slot >= r->count || r->slots[slot].free) return kVIEntryErrArg;
        r->slots[slot].paramTable = pt;
        r->slots[slot].free = 1;
        --r->inUse;
        if (r->waiters > 0) ThEventSignal(r->wakeEvent);
        if (r->closing && r->inUse == 0) {
            closed = true;
            free = ShouldFreeLocked(r); // waiters free it when they leave (invariant 1)
        }
    }
    ReleaseForeignExecContext(false);
    if (free) FreeRecord(r);
    return closed ? kVIEntryErrDisposed : kMgErrNone;
}

void VIEntryDispose(VIEntryPoint** recRef) {
    if (!recRef || !*recRef) return;
    VIEntryPoint* r = *recRef;
    *recRef = nullptr;
    bool free;
    {
        ThMutexLock hold(r->slotLock);
        r->closing = 1;
        if (r->inUse > 0) {
            for (int32 i = 0; i < r->count; ++i) {
                if (r->slots[i].free) continue;
                if (QXDataSpaceHeader* h = DSHeader(r->slots[i].ds)) AbortVI(h, false);
            }
        }
        if (r->waiters > 0) ThEventSignal(r->wakeEvent);
        free = ShouldFreeLocked(r);
    }
    if (free) FreeRecord(r);
}

MgErr VIEntryRunInApp(QXDataSpaceHeader* ds, ExecContext* ctx, bool keepCallerMark) {
    bool made = false;
    if (!ctx) {
        made = CurExecContext() == nullptr;
        ctx = GetExecContext();
    }
    if (!ds || !ctx) return kVIEntryErrArg;
    asm volatile("fninit");
    QE* savedMark = ctx->inlineCaller;
    if (!keepCallerMark) ctx->inlineCaller = nullptr;
    if (ParamTable* pt = DSB(ds)->params) pt->flags |= 0xFFFF;
    SynchGo(ctx, ds);
    ctx->inlineCaller = savedMark;
    SetFPControl(0x9001F, 0xFFFF);
    if (made) ReleaseForeignExecContext(false);
    return kMgErrNone;
}

UHandle VIEntrySlotDS(VIEntryPoint* r, int32 slot) {
    if (!r || slot < 0 || slot >= kVIEntryMaxSlots) return nullptr;
    ThMutexLock hold(r->slotLock);
    return slot < r->count ? r->slots[slot].ds : nullptr;
}

void* VIEntryConnPane(VIEntryPoint* r) {
    return r && r->vi ? r->vi->connPane : nullptr;
}

int32 VIEntryCount(VIEntryPoint* r) {
    ThMutexLock hold(r->slotLock);
    return r->count;
}
int32 VIEntryInUse(VIEntryPoint* r) {
    ThMutexLock hold(r->slotLock);
    return r->inUse;
}
int32 VIEntryWaiters(VIEntryPoint* r) {
    ThMutexLock hold(r->slotLock);
    return r->waiters;
}
MgErr VIEntryError(VIEntryPoint* r) {
    ThMutexLock hold(r->slotLock);
    return r->err;
}
