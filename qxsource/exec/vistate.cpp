// VI execution states and cleanup procedures.
//
// Owns the transitions of every VI's 4-bit execution state, the reservation
// marks that a running hierarchy puts on its callers and subVIs, the bad-state
// propagation through callers, and the cleanup table that external code and
// run-time modules fill with procedures to call when a run ends, is aborted
// or the engine stops.
//
//     idle(1) --LocalGoRights--> running(2) --FinishVIRun--> idle(1)
//     idle(1) --UpdateVIReservation(reg)--> reserved(4|..) --UnreserveVI--> idle(1)
//     any --SetVIBad--> bad(0)      suspended(7) --resume--> resuming(12)
//
// Calls: VI objects (lists of callers and subVIs, purge protection), the run
// queues' context lookup, the observer hooks (the host protocol's slot and
// the note observers, where the remote-panel server attaches).
//
// Locking: state words change with atomic compare-and-swap, so threads that
// finish runs and the main thread never lose an update. Hierarchy walks run
// iteratively with an explicit stack, on the main thread and on the threads
// that end runs: each caller or subVI list is read under the VI list's hold
// (the linker changes the lists meanwhile), and what the walk does to the
// VIs read is done after the hold (notices go to the host), with each VI
// read kept by the walk (QXVIWalkPins) until it ends, so that the main
// thread does not free it meanwhile; a VI whose disposal has begun is passed
// over. The cleanup table is
// guarded by "gCleanTblMutex", which is never held while a procedure runs.
#include "qxsource/exec/vistate.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/memory/memory.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/exec/runctl.h"
#include "qxsource/exec/vistateseams.h"
#include "qxsource/vi/viobj.h"

namespace {

int32 gRunningMark = 0;

struct CleanEntry {
    VIRec* vi;
    QXDataSpaceHeader* ds;
    CleanupProc proc;
    int32 datum;
    int32 mode;
    VIRec* kept;
};
static_assert(sizeof(CleanEntry) == 24);
UHandle gCleanTbl = nullptr; // CleanEntry[n]

int32 TblCount() {
    return gCleanTbl ? DSGetHandleSize(gCleanTbl) / int32(sizeof(CleanEntry)) : 0;
}
CleanEntry* TblAt(int32 i) {
    return reinterpret_cast<CleanEntry*>(*gCleanTbl) + i;
}

struct NoteSlot {
    VIStateNoteObserver obs;
    void* user;
};
std::mutex gNoteMutex;
NoteSlot gNotes[kVIStateNoteSlots] = {};
std::atomic<int32> gNoteCount{0}; // slots in use (read without the lock)

void NotifyNotes(VIRec* vi, int32 kind, int32 arg) {
    if (gNoteCount.load(std::memory_order_acquire) == 0) return;
    NoteSlot copy[kVIStateNoteSlots];
    {
        std::lock_guard<std::mutex> hold(gNoteMutex);
        std::memcpy(copy, gNotes, sizeof copy);
    }
    for (const NoteSlot& n : copy)
        if (n.obs) n.obs(vi, kind, arg, n.user);
}

// A change of the execution state: the host's observer hears the state,
// the note observers the kind of change.
void Notify(VIRec* vi, uInt32 state, int32 kind = kVINoteStateChange) {
    gVIStateSeams.Now().stateChanged(vi, state);
    NotifyNotes(vi, kind, kind == kVINoteBad ? 0 : int32(state));
}

template <class F> uInt32 UpdateState(VIRec* vi, F f) {
    std::atomic_ref<uInt32> w(vi->eState);
    uInt32 old = w.load();
    uInt32 nw;
    do {
        nw = (old & ~0xFu) | (f(old & 0xFu) & 0xFu);
    } while (!w.compare_exchange_weak(old, nw));
    if (nw & 2) std::atomic_ref<int32>(gRunningMark).store(1);
    return old & 0xFu;
}

void AndFlags(uInt32& w, uInt32 mask) {
    std::atomic_ref<uInt32>(w).fetch_and(mask);
}
void OrFlags(uInt32& w, uInt32 mask) {
    std::atomic_ref<uInt32>(w).fetch_or(mask);
}

// Calls f on each VI of one of v's lists (callers or subVIs), last entry
// first. The list is read under the list's hold: the linker changes the
// lists on the main thread while runs end on other threads. f runs after
// the hold, so that it may notify the host and take other locks; each VI it
// gets is kept by the walk's pins until the walk ends (one being disposed of
// is left out).
template <class F> void ForEach(QXVIWalkPins& pins, VIRec* v, GnrcListHandle VIRec::*list, F f) {
    std::vector<VIRec*> vis;
    {
        QXVIListHold hold;
        const GnrcListHandle l = v->*list;
        for (int32 i = VIListCount(l) - 1; i >= 0; --i)
            if (VIRec* e = VIListAt(l, i); e && pins.Keep(e)) vis.push_back(e);
    }
    for (VIRec* e : vis)
        f(e);
}

// Whether any VI of one of v's lists answers pred, asked under the list's
// hold: pred only reads the VI's words (no lock, no notice), so nothing of
// the VIs is read after the hold.
template <class P> bool AnyOf(VIRec* v, GnrcListHandle VIRec::*list, P pred) {
    QXVIListHold hold;
    const GnrcListHandle l = v->*list;
    for (int32 i = VIListCount(l) - 1; i >= 0; --i)
        if (VIRec* e = VIListAt(l, i); e && pred(e)) return true;
    return false;
}

bool IsReserved(VIRec* v) {
    return (v->viFlags & kVIFlagReserved) || v->reservation > 0;
}

// Runs the procedures of the collected entries with no lock held.
void CallCollected(std::vector<CleanEntry>& run) {
    for (CleanEntry& e : run) {
        if (e.kept) SetPurgeability(e.kept, true);
        if (e.proc) e.proc(e.datum);
    }
}

} // namespace

uInt32 GetVIEState(VIRec* vi) {
    return vi ? std::atomic_ref<uInt32>(vi->eState).load() & 0xFu : 0;
}

void SetVIEState(VIRec* vi, uInt32 state) {
    if (!vi) return;
    UpdateState(vi, [&](uInt32) { return state; });
    Notify(vi, state & 0xF);
}

bool AVIIsRunning() {
    return std::atomic_ref<int32>(gRunningMark).load() != 0;
}

MgErr AddVIStateNoteObserver(VIStateNoteObserver obs, void* user) {
    if (!obs) return kMgErrArg;
    std::lock_guard<std::mutex> hold(gNoteMutex);
    NoteSlot* free = nullptr;
    for (NoteSlot& n : gNotes) {
        if (n.obs == obs && n.user == user) return kMgErrNone;
        if (!n.obs && !free) free = &n;
    }
    if (!free) return kMgErrMemFull;
    *free = {obs, user};
    gNoteCount.fetch_add(1, std::memory_order_release);
    return kMgErrNone;
}

void RemoveVIStateNoteObserver(VIStateNoteObserver obs, void* user) {
    std::lock_guard<std::mutex> hold(gNoteMutex);
    for (NoteSlot& n : gNotes) {
        if (!obs || n.obs != obs || n.user != user) continue;
        n = {};
        gNoteCount.fetch_sub(1, std::memory_order_release);
    }
}

namespace {

void SetUpMenu(VIRec* vi) {
    if (MgErr err = RTMenuSetup(&vi->rtMenu)) DWarn("RTMenuSetup failed. Error: %d", int(err));
}

} // namespace

void BroadcastVIState(VIRec* vi) {
    if (!vi) return;
    // The state broadcast starts with the VI's run-time menu.
    SetUpMenu(vi);
    Notify(vi, GetVIEState(vi), kVINoteBroadcast);
}

void NotifyVIEStateChange(VIRec* vi, uInt32 state) {
    if (vi) Notify(vi, state);
}

void RefreshVIRegistration(VIRec* vi, bool registered) {
    if (!vi) return;
    // Refreshing the registration sets the run-time menu up on register.
    if (registered) SetUpMenu(vi);
    NotifyNotes(vi, kVINoteRegistration, registered ? 1 : 0);
}

void SetVIRunning(VIRec* vi) {
    if (!vi) return;
    UpdateState(vi, [](uInt32 s) { return (s & 12) | 2; });
    BroadcastVIState(vi);
}

void SetVIIdle(VIRec* vi) {
    if (!vi) return;
    uInt32 old = UpdateState(vi, [](uInt32 s) { return (s & 13) | 1; });
    if (vi->execFlags & kExecFlagIdleOr) OrVIExecFlags(vi, 0);
    ClearVIFreeRun(vi);
    (void)old;
    NotifyVIEStateChange(vi, GetVIEState(vi));
}

void SetVISuspended(VIRec* vi) {
    if (!vi) return;
    UpdateState(vi, [](uInt32) { return 7u; });
    Notify(vi, 7);
}

void SetVIRetrying(VIRec* vi) {
    if (!vi) return;
    UpdateState(vi, [](uInt32) { return 9u; });
    Notify(vi, 9);
}

void SetVIResuming(VIRec* vi) {
    if (!vi) return;
    UpdateState(vi, [](uInt32) { return 12u; });
    Notify(vi, 12);
}

void SetVIBad(VIRec* vi) {
    if (!vi) return;
    UpdateState(vi, [](uInt32) { return 0u; });
    if ((vi->execFlags & kExecFlagFreeRun) && !(vi->execFlags & 0x80000)) ClearVIFreeRun(vi);
    NotifyVIBad(vi);
}

void PropagateVIBad(VIRec* vi, bool bad) {
    if (!vi) return;
    QXVIWalkPins pins;
    std::vector<VIRec*> stack;
    if (bad) {
        SetVIBad(vi);
        ForEach(pins, vi, &VIRec::callers, [&](VIRec* c) { stack.push_back(c); });
        while (!stack.empty()) {
            VIRec* c = stack.back();
            stack.pop_back();
            if (c->viFlags & kVIFlagBadMark) continue;
            OrFlags(c->viFlags, kVIFlagBadMark);
            if (GetVIEState(c) != 0) SetVIBad(c);
            ForEach(pins, c, &VIRec::callers, [&](VIRec* cc) { stack.push_back(cc); });
        }
        return;
    }
    SetVIIdle(vi);
    ForEach(pins, vi, &VIRec::callers, [&](VIRec* c) { stack.push_back(c); });
    while (!stack.empty()) {
        VIRec* c = stack.back();
        stack.pop_back();
        if (!ClearVIBadMark(c)) continue;
        if (c->viFlags & 0x80410017u) continue;
        SetVIIdle(c);
        ForEach(pins, c, &VIRec::callers, [&](VIRec* cc) { stack.push_back(cc); });
    }
}

bool ClearVIBadMark(VIRec* c) {
    if (!c || !(c->viFlags & kVIFlagBadMark)) return false; // examined already or never marked
    if (AnyOf(c, &VIRec::subVIs, [](VIRec* s) { return (s->viFlags & 0x8041000Fu) != 0; })) return false;
    AndFlags(c->viFlags, ~kVIFlagBadMark);
    return true;
}

void NotifyVIBad(VIRec* vi) {
    if (vi) Notify(vi, 0, kVINoteBad);
}

void UpdateVIReservation(VIRec* vi, bool unregister) {
    if (!vi) return;
    uInt32 before = GetVIEState(vi);
    if (!unregister) {
        const bool reentrant = vi->viFlags & kVIFlagReentrant;
        UpdateState(vi, [&](uInt32 s) {
            if (s != 7 && s != 9 && !reentrant) s &= ~1u;
            return s | 4u;
        });
        ++vi->reservation;
    } else if (vi->viFlags & kVIFlagSubroutinePriority) {
        UpdateState(vi, [](uInt32 s) { return s & ~8u; });
    } else {
        UpdateState(vi, [](uInt32 s) { return s == 7 ? 12u : s; });
    }
    uInt32 after = GetVIEState(vi);
    if (after != before) NotifyVIEStateChange(vi, after);
    RefreshVIRegistration(vi, !unregister);
}

void UnreserveVI(VIRec* vi) {
    if (!vi) return;
    if (vi->reservation > 0) --vi->reservation;
    if (vi->reservation == 0) {
        UpdateState(vi, [](uInt32 s) { return (s & 2) ? (s & 3) : 1u; });
        Notify(vi, GetVIEState(vi));
    }
}

void ReserveCallers(VIRec* vi) {
    if (!vi || (vi->viFlags & kVIFlagReentrant)) return;
    QXVIWalkPins pins;
    std::vector<VIRec*> stack;
    ForEach(pins, vi, &VIRec::callers, [&](VIRec* c) { stack.push_back(c); });
    while (!stack.empty()) {
        VIRec* c = stack.back();
        stack.pop_back();
        if (c->viFlags & kVIFlagReserved) continue;
        OrFlags(c->viFlags, kVIFlagReserved);
        if (GetVIEState(c) != 0)
            SetVIBad(c);
        else
            NotifyVIBad(c);
        ForEach(pins, c, &VIRec::callers, [&](VIRec* cc) { stack.push_back(cc); });
    }
}

void UpdateReservedMarks(VIRec* vi) {
    if (!vi) return;
    QXVIWalkPins pins;
    std::vector<VIRec*> stack;
    ForEach(pins, vi, &VIRec::callers, [&](VIRec* c) { stack.push_back(c); });
    while (!stack.empty()) {
        VIRec* c = stack.back();
        stack.pop_back();
        if (UnreserveVIIfUnused(c)) ForEach(pins, c, &VIRec::callers, [&](VIRec* cc) { stack.push_back(cc); });
    }
}

bool UnreserveVIIfUnused(VIRec* c) {
    if (!c || !(c->viFlags & kVIFlagReserved)) return false;
    const bool stays = AnyOf(c, &VIRec::subVIs, [](VIRec* s) {
        const bool running = (GetVIEState(s) & 2) && !(s->viFlags & kVIFlagReentrant);
        return IsReserved(s) || running || (s->execFlags & kExecFlagBlockRun) == kExecFlagBlockRun;
    });
    if (stays) return false;
    AndFlags(c->viFlags, ~kVIFlagReserved);
    if (!(c->viFlags & 0x8041001Fu))
        SetVIIdle(c);
    else
        Notify(c, GetVIEState(c));
    return true;
}

int32 RTMarkVIHierarchy(VIRec* vi, bool) {
    if (!vi) return 1;
    int32 result = 0;
    QXVIWalkPins pins;
    std::vector<VIRec*> stack{vi};
    while (!stack.empty()) {
        VIRec* v = stack.back();
        stack.pop_back();
        if (v->viFlags & kVIFlagVisited) continue;
        OrFlags(v->viFlags, kVIFlagVisited);
        if (v != vi && IsReserved(v)) continue; // a running hierarchy holds it: stop here
        if ((v->viFlags & kVIFlagBrokenCode) || GetVIEState(v) == 0) result = 1;
        ForEach(pins, v, &VIRec::subVIs, [&](VIRec* s) { stack.push_back(s); });
    }
    return result;
}

void ClearVisitedMarks() {
    int32 guard = 0;
    QXVIListHold hold;
    for (VIRec* v = VIListHead(); v && guard < 10000000; v = v->nextVI, ++guard)
        AndFlags(v->viFlags, ~kVIFlagVisited);
}

void NoteRunEnded() {
    int32 guard = 0;
    {
        // Proxy callers end their calls here on execution threads.
        QXVIListHold hold;
        for (VIRec* v = VIListHead(); v && guard < 10000000; v = v->nextVI, ++guard)
            if (GetVIEState(v) == 2) return;
    }
    std::atomic_ref<int32>(gRunningMark).store(0);
}

void SetVIFreeRun(VIRec* vi) {
    if (vi) OrFlags(vi->execFlags, kExecFlagFreeRun);
}
void ClearVIFreeRun(VIRec* vi) {
    if (vi) AndFlags(vi->execFlags, ~kExecFlagFreeRun);
}
void OrVIExecFlags(VIRec* vi, uInt32 mask) {
    if (vi) OrFlags(vi->execFlags, mask | kExecFlagOrMark);
}

void SetVIPaused(VIRec* vi) {
    if (!vi) return;
    OrFlags(vi->execFlags, kExecFlagPaused | kExecFlagStep);
    Notify(vi, GetVIEState(vi));
}

void RTClearVIActive(VIRec* vi) {
    if (!vi) return;
    AndFlags(vi->execFlags, ~(kExecFlagPaused | kExecFlagStep));
    Notify(vi, GetVIEState(vi));
}

namespace {

// Whether the VI's main data space or one of its callers asks to suspend.
bool CallChainAsksSuspend(VIRec* vi) {
    QXDataSpaceHeader* ds = vi && vi->mainDS ? DSHeader(vi->mainDS) : nullptr;
    bool ask = false;
    for (int32 guard = 0; ds && !ask && guard < 100000; ++guard) {
        ask = DSB(ds)->suspendAtExit != 0;
        ds = CallerHeaderOf(ds);
    }
    return ask;
}

} // namespace

void UpdateVISuspendState(VIRec* vi) {
    if (!vi) return;
    if (CallChainAsksSuspend(vi))
        MarkVISuspendOnCall(vi);
    else
        UpdateVIReservation(vi, true);
}

void MarkVISuspendOnCall(VIRec* vi) {
    if (!vi || !vi->mainDS || !CallChainAsksSuspend(vi)) return;
    UpdateState(vi, [](uInt32 s) { return (s & 7) | 8; });
    Notify(vi, GetVIEState(vi));
}

void RTDocModTrace(VIRec* vi, void* h, uInt32 modMask) {
    DPrintf("Doc Mod in RT!!!!! vi %lx  h %lx  modMask %lx", (unsigned long)uintptr_t(vi), (unsigned long)uintptr_t(h),
            (unsigned long)modMask);
}

void DocModTraceSubVIs(VIRec* vi, uInt32 mask) {
    if (!vi) return;
    QXVIWalkPins pins;
    ForEach(pins, vi, &VIRec::callers, [&](VIRec* c) { RTDocModTrace(c, nullptr, mask); });
}

// ---- Cleanup procedures -------------------------------------------------------------

QXDataSpaceHeader* GetTopLevelDS(QXDataSpaceHeader* ds) {
    for (int32 guard = 0; ds && CallerHeaderOf(ds) && guard < 100000; ++guard)
        ds = CallerHeaderOf(ds);
    return ds;
}

int32 RTSetCleanupProc(CleanupProc proc, int32 datum, int32 mode) noexcept {
    if (mode == kCleanRemove) return RTCleanupTableOp(nullptr, nullptr, proc, datum, mode, nullptr);
    ExecContext* c = CurExecContext();
    QE* cur = c ? c->current : nullptr;
    if (!cur || !cur->ds) {
        DWarn("NULL curElem in RTSetCleanupProc");
        return 0;
    }
    if (mode == kCleanElement) return SetQEAbortCallback(cur, proc, datum) == kMgErrNone ? 1 : 0;
    if (mode == kCleanDS) return RTCleanupTableOp(nullptr, cur->ds, proc, datum, mode, nullptr);
    QXDataSpaceHeader* top = GetTopLevelDS(cur->ds);
    VIRec* vi = top ? DSVI(top) : nullptr;
    VIRec* kept = cur->stage == 255 ? DSVI(cur->ds) : nullptr;
    return RTCleanupTableOp(vi, top, proc, datum, mode, kept);
}

int32 RTCleanupTableOp(VIRec* vi, QXDataSpaceHeader* ds, CleanupProc proc, int32 datum, int32 mode, VIRec* kept) {
    if (mode == kCleanTopEndNotSelf || mode == kCleanTopAbortNotSelf) {
        ExecContext* c = CurExecContext();
        if (c && c->current && c->current->ds && DSVI(c->current->ds) == vi) return 0;
    }
    if (mode < 0 || mode > 7) return 0;
    std::vector<CleanEntry> run;
    int32 result = 0;
    ThMutex m = ExecCleanTblMutex();
    ThMutexAcquire(m);
    if (!gCleanTbl) {
        gCleanTbl = DSNewHClr(8 * int32(sizeof(CleanEntry)));
        if (!gCleanTbl) {
            ThMutexRelease(m);
            DWarn("can't alloc cleanup tbl");
            return 0;
        }
    }
    const int32 n = TblCount();
    if (mode == kCleanRemove) {
        for (int32 i = 0; i < n; ++i) {
            CleanEntry* e = TblAt(i);
            if (e->proc == proc && e->datum == datum) {
                if (e->kept) run.push_back({nullptr, nullptr, nullptr, 0, 0, e->kept});
                *e = {};
                result = 1;
                break;
            }
        }
    } else if (mode == kCleanRunKept) {
        for (int32 i = 0; kept && i < n; ++i) {
            CleanEntry* e = TblAt(i);
            if (e->proc && e->kept == kept) {
                run.push_back(*e);
                *e = {};
                result = 1;
                break;
            }
        }
    } else {
        int32 freeSlot = -1;
        for (int32 i = 0; i < n; ++i) {
            CleanEntry* e = TblAt(i);
            if (!e->proc) {
                if (freeSlot < 0) freeSlot = i;
                continue;
            }
            if (e->vi == vi && e->ds == ds && e->proc == proc && e->datum == datum) {
                if (!e->kept && kept) {
                    e->kept = kept;
                    SetPurgeability(kept, false);
                }
                ThMutexRelease(m);
                return 1;
            }
        }
        if (freeSlot < 0) {
            if (DSSetHandleSize(gCleanTbl, (n + 8) * int32(sizeof(CleanEntry))) != kMgErrNone) {
                ThMutexRelease(m);
                DWarn("can't realloc cleanup tbl");
                return 0;
            }
            std::memset(TblAt(n), 0, 8 * sizeof(CleanEntry));
            freeSlot = n;
        }
        *TblAt(freeSlot) = {vi, ds, proc, datum, mode, kept};
        if (kept) SetPurgeability(kept, false);
        result = 1;
    }
    ThMutexRelease(m);
    // The procedure of a kept-VI entry runs after the lock is released: it
    // may register or remove cleanup procedures itself.
    CallCollected(run);
    return result;
}

int32 SetCleanupProcByVIName(ConstPStr name, CleanupProc proc, int32 datum, int32 mode) {
    if (mode == kCleanElement) return 0;
    VIRec* vi = FindVIOnList(name);
    if (!vi) return 0;
    return RTCleanupTableOp(vi, nullptr, proc, datum, mode, nullptr);
}

namespace {
void RunMatching(QXDataSpaceHeader* ds, bool abortPath) {
    ThMutex m = ExecCleanTblMutex();
    VIRec* vi = ds ? DSVI(ds) : nullptr;
    for (int32 guard = 0; guard < 100000; ++guard) {
        CleanEntry found{};
        bool any = false;
        ThMutexAcquire(m);
        const int32 n = TblCount();
        for (int32 k = 0; k < n && !any; ++k) {
            int32 i = abortPath ? k : n - 1 - k;
            CleanEntry* e = TblAt(i);
            if (!e->proc) continue;
            bool match;
            if (!ds)
                match = true;
            else if (e->vi != vi || (e->ds && e->ds != ds))
                match = false;
            else if (abortPath)
                match = e->mode == kCleanTopAbort || e->mode == kCleanTopAbortNotSelf;
            else
                match = e->mode == kCleanTopEnd || e->mode == kCleanTopEndNotSelf;
            if (!match) continue;
            found = *e;
            *e = {};
            any = true;
        }
        ThMutexRelease(m);
        if (!any) return;
        std::vector<CleanEntry> one{found};
        CallCollected(one);
    }
}
} // namespace

void RTRunCleanupProcs(QXDataSpaceHeader* ds) {
    RunMatching(ds, false);
}

void RunAbortCleanupProcs(QXDataSpaceHeader* ds) {
    RunMatching(ds, true);
}

void DisposeCleanupTable() {
    if (gCleanTbl) DSDisposeHandle(gCleanTbl);
    gCleanTbl = nullptr;
}

int32 CleanupTableSize() {
    return TblCount();
}

int32 CleanupTableUsed() {
    int32 used = 0;
    for (int32 i = 0; i < TblCount(); ++i)
        used += TblAt(i)->proc ? 1 : 0;
    return used;
}

namespace {
void HearNothing(VIRec*, uInt32) {}
constexpr VIStateSeams kVIStateSeamsLeast{&HearNothing};
} // namespace

QXSeam<VIStateSeams> gVIStateSeams{&kVIStateSeamsLeast};
