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
//
// Lock order: the owner's unit mutex, then the SynchRec mutex, then a waiter
// record's mutex.

#include "qxsource/exec/relaunch.h"

#include <atomic>
#include <cstring>
#include <new>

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

// The common step of every wake, with the record's mutex held and done 0.
void RelaunchLocked(RelaunchData* rd, int32 refnum, int32 noData, int32 gone, bool unlisted) {
    rd->done = 1;
    rd->refnum = refnum;
    rd->noData = noData;
    rd->gone = gone;
    if (unlisted && !rd->refnumList) rd->pending = 0;
    if (rd->occurrence) OccurCancelTimed(rd->occurrence);
    if (rd->handler) CancelOnOccur(rd->handler);
    // An element whose data space is being reset belongs to the reset.
    if (rd->qe && !rd->qe->abortMark) ScheduleQE(rd->qe);
}

bool IsStale(const RelaunchData* rd, uInt32 generation) {
    return rd->done || GenerationOf(rd) != generation || (rd->qe && rd->qe->abortMark);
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
    if (rd->occurrence) rd->handler = AllocOccurHdlr(rd->occurrence, proc, rd, nullptr);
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

MgErr RelaunchDataDispose(RelaunchData* rd) noexcept {
    if (!rd) return kMgErrNone;
    if (rd->handler) DeallocOccurHdlr(rd->handler);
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
        if (IsStale(rd, gen)) {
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
    if (!IsStale(rd, gen)) {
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
            if (!stale) RelaunchLocked(rd, refnum, flag, flag, true);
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
