// Waiter records and synchronisation records.
//
// A clump that must wait for a queue or notifier never blocks its thread: it
// arms its waiter record (RelaunchData, in its data space), lists it with the
// mechanism's SynchRec and gives the thread back. Whoever comes first then
// relaunches it: a delivery, free space, a flush, a release, a cancel or its
// own time-out. Relaunching writes the outcome, marks the record done, stops
// its time-out and puts its element back on a run queue (ScheduleQE, which
// drops the element once the execution system has stopped).
//
// Invariants:
//  1. Every identity in a SynchRec's list has a map entry; both change
//     together under the SynchRec's mutex.
//  2. A record whose done is 1 is never written by a waker; a listed done
//     record is stale and the next operation that meets it drops it.
//  3. A listing made before its data space was reset (the data space's
//     generation moved on) is stale as well: the reset owns the element, so
//     a later delivery neither fills the record nor queues its element again.
//  4. A waker that takes a record off its list clears its pending mark, so a
//     record still marked pending when it waits again may be listed
//     elsewhere (time-out); its owner drops those listings before it locks
//     the record again (mechcode.cpp).
//  5. An element that compiled code marked waiting (state 2, 3 or 4) is
//     requeued by a reset of its data space as well. A wake and the reset
//     never both requeue it: the wake decides under the element's dsRights,
//     where the reset marks and requeues elements, and either leaves the
//     element to the reset (its data space is being reset, or was since the
//     wait began: the record is stale, or done without data) or takes the
//     waiting mark, so that a reset that follows passes the element by.
//     That holds for the record's time-out handler too, which the engine
//     runs around compiled code's procedure (RelaunchHandler). A reset that
//     takes the mark while a thread still runs the element (compiled code
//     between its mark and the routine's call) leaves a note that the
//     routine takes for its mark: the wait is the reset's, which requeued
//     the element already.
//
// Lock order: the owner's unit mutex, then the SynchRec mutex, then a waiter
// record's mutex, then the element's dsRights.

#include "qxsource/exec/relaunch.h"

#include <atomic>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <unordered_map>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/debug/qxexcept.h"
#include "mgsource/threads/thread.h"
#include "qxapi/memory.h"
#include "qxdata/td.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/typeddata/dataops.h"

namespace {

std::atomic<int32> gFailAdds{0};

void LockRD(RelaunchData* rd) {
    if (rd->mutex) ThMutexAcquire(rd->mutex);
}
void UnlockRD(RelaunchData* rd) {
    if (rd->mutex) ThMutexRelease(rd->mutex);
}

uInt32 GenerationOf(const RelaunchData* rd) {
    if (!rd->qe || !rd->qe->ds) return 0;
    return DSA(rd->qe->ds)->generation;
}

// The common step of every wake, with the record's mutex held, done 0 and
// the element claimed (ClaimForWake).
void RelaunchLocked(RelaunchData* rd, int32 refnum, int32 noData, int32 gone, bool unlisted) {
    rd->done = 1;
    rd->refnum = refnum;
    rd->noData = noData;
    rd->gone = gone;
    if (unlisted && !rd->refnumList) rd->pending = 0;
    if (rd->occurrence) OccurCancelTimed(rd->occurrence);
    if (rd->handler) CancelOnOccur(rd->handler);
    if (rd->qe) ScheduleQE(rd->qe);
}

bool IsStale(const RelaunchData* rd, uInt32 generation) {
    return rd->done || GenerationOf(rd) != generation || (rd->qe && rd->qe->abortMark);
}

bool WaitingState(uInt8 state) {
    return state == kQEWaiting2 || state == kQESuspendEntry || state == kQESuspendExit;
}

// A wake that requeues an element marked waiting takes the mark, as any
// return from a wait does (1 for the data space's own element, 0 for the
// others), so that a reset that follows does not requeue the element too.
// Under the element's dsRights.
void TakeWaitingMark(QE* qe) {
    std::atomic_ref<uInt8> state(qe->state);
    if (WaitingState(state.load())) state.store(qe->index == 1 ? kQEStarted : kQEIdle);
}

// Whether a waker may relaunch the record it found listed at generation: not
// done, and its element's data space neither reset since the listing nor
// being reset (invariant 3). Decided under the element's dsRights, together
// with taking its waiting mark (invariant 5). With the record's mutex held.
bool ClaimForWake(RelaunchData* rd, uInt32 generation) {
    if (IsStale(rd, generation)) return false;
    QE* qe = rd->qe;
    if (!qe || !qe->ds) return true;
    ThMutexLock hold(DSEntry(qe->ds)->dsRights);
    if (DSA(qe->ds)->generation != generation || qe->abortMark) return false;
    TakeWaitingMark(qe);
    return true;
}

// Whether the reset owns an element that waits with this mark: marked
// waiting, and its data space being reset or reset since the mark was taken.
// Under the element's dsRights.
bool ResetOwns(const QE* qe, const RelaunchWaitMark& mark) {
    return mark.waiting && (qe->abortMark || DSA(qe->ds)->generation != mark.generation);
}

// The end of a wait that belongs to a reset, with the record's mutex held:
// done without data and its time-out stopped; the element is the reset's to
// requeue, so it is not scheduled here.
void EndForReset(RelaunchData* rd) {
    rd->done = 1;
    rd->noData = 1;
    if (rd->occurrence) OccurCancelTimed(rd->occurrence);
    if (rd->handler) CancelOnOccur(rd->handler);
}

// Each record's time-out handler: compiled code's procedure and the mark of
// the wait it last armed. Records live in data spaces: a record is known
// here from its initialisation to its disposal.
struct HandlerBinding {
    OccurHdlrProc proc;
    RelaunchWaitMark mark;
};
std::mutex gBindingsLock;
std::unordered_map<const RelaunchData*, HandlerBinding>& Bindings() {
    // Never destroyed: a handler may still look a record up while the
    // program ends.
    static auto* bindings = new std::unordered_map<const RelaunchData*, HandlerBinding>();
    return *bindings;
}

// The procedure bound to every record's occurrence: its time-out, or its
// firing at once when the wait was armed while the data space is reset
// (MechWaitArm). A wait that the reset owns (ResetOwns with the mark of the
// wait) ends as done without data and compiled code's procedure does not
// run: the reset requeues the element, or already did. Otherwise the
// element's waiting mark is taken as by any wake and the procedure runs; it
// marks the record done and requeues the element unless the record is done.
void RelaunchHandler(void* arg) {
    auto* rd = static_cast<RelaunchData*>(arg);
    HandlerBinding binding{};
    {
        std::lock_guard hold(gBindingsLock);
        auto it = Bindings().find(rd);
        if (it == Bindings().end()) return;
        binding = it->second;
    }
    bool toReset = false;
    LockRD(rd);
    QE* qe = rd->qe;
    if (!rd->done && qe && qe->ds) {
        ThMutexLock hold(DSEntry(qe->ds)->dsRights);
        toReset = ResetOwns(qe, binding.mark);
        if (!toReset) TakeWaitingMark(qe);
    }
    if (toReset) EndForReset(rd);
    UnlockRD(rd);
    if (!toReset && binding.proc) binding.proc(rd);
}

} // namespace

// ---- Waiter records -------------------------------------------------------------------

MgErr RelaunchDataInit(RelaunchData* rd, QE* qe, int32 refnum, int32 copy, OccurHdlrProc proc, void* buffer) noexcept {
    if (!rd) return kMgErrArg;
    rd->mutex = nullptr;
    rd->occurrence = 0;
    rd->handler = 0;
    rd->pending = 0;
    rd->refnumList = nullptr;
    MgErr err = ThMutexCreate(&rd->mutex, "relaunch data");
    if (err) return err;
    rd->occurrence = AllocOccur();
    if (rd->occurrence) rd->handler = AllocOccurHdlr(rd->occurrence, RelaunchHandler, rd, nullptr);
    if (rd->occurrence && rd->handler) {
        try {
            std::lock_guard hold(gBindingsLock);
            Bindings()[rd] = {proc, {0, false}};
        } catch (const std::bad_alloc&) {
            DeallocOccurHdlr(rd->handler);
            rd->handler = 0;
        }
    }
    if (!rd->occurrence || !rd->handler) {
        RelaunchDataDispose(rd);
        return kMgErrMemFull;
    }
    SynchRecInitWaiter(rd, qe, refnum, copy, buffer, nullptr);
    return kMgErrNone;
}

MgErr RelaunchDataLock(RelaunchData* rd) noexcept {
    if (rd) LockRD(rd);
    return kMgErrNone;
}

MgErr RelaunchDataUnlock(RelaunchData* rd) noexcept {
    if (rd) UnlockRD(rd);
    return kMgErrNone;
}

namespace {
std::atomic<RelaunchUnlistProc> gUnlister{nullptr};
} // namespace

void RelaunchSetUnlister(RelaunchUnlistProc proc) {
    gUnlister.store(proc);
}

MgErr RelaunchDataDispose(RelaunchData* rd) noexcept {
    if (!rd) return kMgErrNone;
    // Off every list first: a waker takes a listed record under its unit's
    // mutex, which the drop takes too, so none still holds this one after.
    if (RelaunchUnlistProc unlist = gUnlister.load(); unlist && rd->mutex && (rd->pending || rd->refnumList))
        unlist(rd);
    if (rd->handler) DeallocOccurHdlr(rd->handler);
    {
        std::lock_guard hold(gBindingsLock);
        Bindings().erase(rd);
    }
    if (rd->occurrence) DeallocOccur(rd->occurrence);
    if (rd->mutex) ThMutexDestroy(rd->mutex);
    rd->handler = 0;
    rd->occurrence = 0;
    rd->mutex = nullptr;
    rd->refnumList = nullptr;
    return kMgErrNone;
}

void SynchRecInitWaiter(RelaunchData* rd, QE* qe, int32 refnum, int32 copy, void* buffer, UHandle* refnumList) {
    rd->qe = qe;
    rd->refnum = refnum;
    rd->copy = copy;
    rd->buffer = buffer;
    rd->refnumList = refnumList;
    rd->done = 0;
    rd->noData = 0;
    rd->gone = 0;
    rd->sequence = 0;
}

namespace {

// Marks the reset took from elements still running (RelaunchNoteMarkTaken):
// the element's data space and generation then. Each is used up by the
// element's next waiting routine; what is left when the reset ends is
// forgotten then.
struct TakenMark {
    QXDataSpaceHeader* ds;
    uInt32 generation;
};
std::mutex gTakenLock;
std::unordered_map<const QE*, TakenMark>& TakenMarks() {
    static auto* marks = new std::unordered_map<const QE*, TakenMark>();
    return *marks;
}

// Whether the reset took qe's mark in this reset (its generation, its abort
// mark still set); the note is used up. Under qe's dsRights.
bool UseTakenMark(QE* qe, uInt32 generation) {
    std::lock_guard hold(gTakenLock);
    auto& marks = TakenMarks();
    if (marks.empty()) return false;
    auto it = marks.find(qe);
    if (it == marks.end()) return false;
    const bool ours = it->second.ds == qe->ds && it->second.generation == generation && qe->abortMark;
    marks.erase(it);
    return ours;
}

} // namespace

void RelaunchNoteMarkTaken(QE* qe) {
    if (!qe || !qe->ds) return;
    std::lock_guard hold(gTakenLock);
    try {
        TakenMarks()[qe] = {qe->ds, DSA(qe->ds)->generation};
    } catch (const std::bad_alloc&) {
        DWarn("RelaunchNoteMarkTaken: out of memory; a wait under way may still be armed");
    }
}

void RelaunchForgetMarksTaken(QXDataSpaceHeader* ds) {
    std::lock_guard hold(gTakenLock);
    auto& marks = TakenMarks();
    for (auto it = marks.begin(); it != marks.end();)
        it = it->second.ds == ds ? marks.erase(it) : std::next(it);
}

RelaunchWaitMark RelaunchMarkOf(QE* qe) {
    if (!qe || !qe->ds) return {0, false};
    ThMutexLock hold(DSEntry(qe->ds)->dsRights);
    const uInt32 generation = DSA(qe->ds)->generation;
    // Used up first, whatever the state: a note left from a wait of the
    // element's that had already given its thread up must not outlive it.
    const bool taken = UseTakenMark(qe, generation);
    return {generation, taken || WaitingState(std::atomic_ref<uInt8>(qe->state).load())};
}

bool RelaunchDataArm(RelaunchData* rd, const RelaunchWaitMark& mark, uInt8* abortMark) {
    *abortMark = 0;
    QE* qe = rd->qe;
    if (qe && qe->ds) {
        bool toReset = false;
        {
            ThMutexLock hold(DSEntry(qe->ds)->dsRights);
            *abortMark = qe->abortMark;
            toReset = ResetOwns(qe, mark);
        }
        if (toReset) {
            EndForReset(rd);
            return true;
        }
    }
    std::lock_guard hold(gBindingsLock);
    auto it = Bindings().find(rd);
    if (it != Bindings().end()) it->second.mark = mark;
    return false;
}

bool RelaunchDataWaitsOn(const RelaunchData* rd, int32 refnum) {
    if (!rd->refnumList) return rd->refnum == refnum;
    UHandle h = *rd->refnumList;
    if (!h || !*h) return false;
    const int32 size = DSGetHandleSize(h);
    int32 count = 0;
    std::memcpy(&count, *h, 4);
    if (count < 0 || count > (size - 4) / 4) count = size >= 4 ? (size - 4) / 4 : 0;
    for (int32 i = 0; i < count; ++i) {
        int32 r = 0;
        std::memcpy(&r, *h + 4 + 4 * i, 4);
        if (r == refnum) return true;
    }
    return false;
}

// ---- Synchronisation records -----------------------------------------------------------

void SynchRec::Create() {
    mList.clear();
    mMap.clear();
    mDisposeStatus = 0;
    MgErr err = ThMutexCreate(&mMutex, nullptr);
    if (err) {
        mMutex = nullptr;
        QX_THROW(err, "Failed ThMutexCreate in SynchRec.cpp");
    }
    mCreated = true;
}

void SynchRec::Dispose() {
    if (!mCreated) return;
    WakeAll(1, mDisposeStatus, false);
    ThMutexDestroy(mMutex);
    mMutex = nullptr;
    mList.clear();
    mMap.clear();
    mCreated = false;
}

void SynchRec::SetDisposeStatus(int32 refnum) {
    ThMutexLock hold(mMutex);
    mDisposeStatus = refnum;
}

void SynchRecFailNextAdds(int32 n) {
    gFailAdds.store(n);
}

MgErr SynchRec::AddWaiter(RelaunchData* rd) {
    ThMutexLock hold(mMutex);
    for (int32 n = gFailAdds.load(); n > 0;)
        if (gFailAdds.compare_exchange_weak(n, n - 1)) return kMgErrMemFull;
    const int32 id = int32(rd->occurrence);
    try {
        auto it = mMap.find(id);
        if (it != mMap.end()) {
            // Listed already: it keeps its place and now stands for this wait.
            it->second = {rd, GenerationOf(rd)};
            return kMgErrNone;
        }
        mMap.emplace(id, Entry{rd, GenerationOf(rd)});
        try {
            mList.push_back(id);
        } catch (const std::bad_alloc&) {
            mMap.erase(id);
            return kMgErrMemFull;
        }
    } catch (const std::bad_alloc&) {
        return kMgErrMemFull;
    }
    return kMgErrNone;
}

RelaunchData* SynchRec::TakeNextLocked(uInt32* generation) {
    while (!mList.empty()) {
        const int32 id = mList.front();
        mList.pop_front();
        auto it = mMap.find(id);
        if (it == mMap.end()) continue;
        RelaunchData* rd = it->second.rd;
        *generation = it->second.generation;
        mMap.erase(it);
        return rd;
    }
    return nullptr;
}

int32 SynchRec::Deliver(const TD* td, void* element, int32 sequence, int32 refnum) {
    return RelaunchNext(td, element, &sequence, refnum);
}

int32 SynchRec::WakeNext(int32 refnum) {
    return RelaunchNext(nullptr, nullptr, nullptr, refnum);
}

// Relaunches listed waiters in order of arrival, giving each the element (a
// copy, or the element itself to a taker) when there is one, until one that
// does not copy was relaunched (1) or none is left (0).
int32 SynchRec::RelaunchNext(const TD* td, void* element, const int32* sequence, int32 refnum) {
    ThMutexLock hold(mMutex);
    for (;;) {
        uInt32 gen = 0;
        RelaunchData* rd = TakeNextLocked(&gen);
        if (!rd) return 0;
        LockRD(rd);
        if (!ClaimForWake(rd, gen)) {
            UnlockRD(rd);
            continue;
        }
        if (sequence) rd->sequence = *sequence;
        const int32 copy = rd->copy;
        if (rd->buffer && element) {
            if (copy)
                CopyData(td, element, rd->buffer);
            else
                SwapBlock(element, rd->buffer, DataSize(td));
        }
        RelaunchLocked(rd, refnum, 0, rd->gone, true);
        UnlockRD(rd);
        if (!copy) return 1;
    }
}

int32 SynchRec::WakeWaiter(int32 identity, int32 refnum) {
    ThMutexLock hold(mMutex);
    bool listed = false;
    for (auto it = mList.begin(); it != mList.end();) {
        if (*it == identity) {
            it = mList.erase(it);
            listed = true;
        } else {
            ++it;
        }
    }
    auto m = mMap.find(identity);
    if (m == mMap.end()) return 0;
    RelaunchData* rd = m->second.rd;
    const uInt32 gen = m->second.generation;
    mMap.erase(m);
    if (!listed) return 0;
    LockRD(rd);
    int32 result = 0;
    if (ClaimForWake(rd, gen)) {
        RelaunchLocked(rd, refnum, 1, rd->gone, true);
        result = 1;
    }
    UnlockRD(rd);
    return result;
}

void SynchRec::DropWaiter(int32 identity) {
    ThMutexLock hold(mMutex);
    for (auto it = mList.begin(); it != mList.end();) {
        if (*it == identity)
            it = mList.erase(it);
        else
            ++it;
    }
    mMap.erase(identity);
}

void SynchRec::WakeAll(int32 flag, int32 refnum, bool filter) {
    ThMutexLock hold(mMutex);
    size_t i = 0;
    while (i < mList.size()) {
        const int32 id = mList[i];
        auto it = mMap.find(id);
        if (it == mMap.end()) {
            mList.erase(mList.begin() + std::ptrdiff_t(i));
            continue;
        }
        RelaunchData* rd = it->second.rd;
        const uInt32 gen = it->second.generation;
        LockRD(rd);
        const bool stale = IsStale(rd, gen);
        if (stale || !filter || RelaunchDataWaitsOn(rd, refnum)) {
            mList.erase(mList.begin() + std::ptrdiff_t(i));
            mMap.erase(it);
            if (!stale && ClaimForWake(rd, gen)) RelaunchLocked(rd, refnum, flag, flag, true);
        } else {
            ++i;
        }
        UnlockRD(rd);
    }
}

int32 SynchRec::WaiterCount() {
    ThMutexLock hold(mMutex);
    return int32(mList.size());
}

void SynchRecCreate(SynchRec* rec) {
    rec->Create();
}
void SynchRecDispose(SynchRec* rec) {
    rec->Dispose();
}
void SynchRecSetDisposeStatus(SynchRec* rec, int32 refnum) {
    rec->SetDisposeStatus(refnum);
}
MgErr SynchRecAddWaiter(SynchRec* rec, RelaunchData* rd) {
    return rec->AddWaiter(rd);
}
int32 SynchRecDeliver(SynchRec* rec, const TD* td, void* element, int32 sequence, int32 refnum) {
    return rec->Deliver(td, element, sequence, refnum);
}
int32 SynchRecWakeNext(SynchRec* rec, int32 refnum) {
    return rec->WakeNext(refnum);
}
int32 SynchRecWakeWaiter(SynchRec* rec, int32 identity, int32 refnum) {
    return rec->WakeWaiter(identity, refnum);
}
void SynchRecWakeAll(SynchRec* rec, int32 flag, int32 refnum, bool filter) {
    rec->WakeAll(flag, refnum, filter);
}
int32 SynchRecWaiterCount(SynchRec* rec) {
    return rec->WaiterCount();
}
