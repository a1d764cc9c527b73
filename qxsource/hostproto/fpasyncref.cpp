// Pending references of the remote-panel server and the per-connection list
// that holds them (fpasyncref.h).
//
// Calls the execution system (rescheduling a waiting clump), the occurrence
// manager (waking a dialog's caller) and the memory manager. Main thread
// only; no lock of its own.
//
// Invariants:
//   1. Every reference in a list has a unique non-zero number in
//      1..0xFFFFFF whose low byte is not 0 (a counter that skips the other
//      numbers and, when it wraps, those still in use).
//   2. A reference leaves a list exactly once and is then finished and
//      destroyed by whoever removed it.
#include "qxsource/hostproto/fpasyncref.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/memory/memory.h"
#include "qxsource/exec/execrecords.h"
#include "qxsource/exec/execsys.h"

// ---- Sub-panel references --------------------------------------------------------------------

void FPSubPanelAsyncRef::Finish() {
    if (auto* qe = static_cast<QE*>(mWaiter)) ScheduleQE(qe);
    mWaiter = nullptr;
}

int32 FPSubPanelAsyncRef::Wake() {
    auto* qe = static_cast<QE*>(mWaiter);
    if (!qe || qe->state < 2 || qe->state > 4) return 0;
    qe->state = 1;
    ScheduleQE(qe);
    mWaiter = nullptr;
    return 1;
}

// ---- Dialog references -----------------------------------------------------------------------

UHandle FPNewDialogWaiter(FPDialogCall* call, VIRec* vi) {
    UHandle h = AZNewHClr(int32(sizeof(FPDialogWaiter)));
    if (!h) return nullptr;
    FPDialogWaiter w{call, vi};
    std::memcpy(*h, &w, sizeof w);
    return h;
}

namespace {

FPDialogWaiter WaiterOf(void* h) {
    FPDialogWaiter w{nullptr, nullptr};
    if (h) std::memcpy(&w, *static_cast<UHandle>(h), sizeof w);
    return w;
}

} // namespace

FPDialogAsyncRef::~FPDialogAsyncRef() {
    if (!mWaiter) return;
    // A caller with a completion of its own is never left waiting, even
    // when this reference goes without being finished (cancelled first).
    auto* const call = WaiterOf(mWaiter).call;
    if (!mDone && call && call->done) {
        mDone = true;
        __atomic_store_n(&call->pending, 0, __ATOMIC_RELEASE);
        call->done(call);
    }
    AZDisposeHandle(static_cast<UHandle>(mWaiter));
}

VIRec* FPDialogAsyncRef::WaiterVI() {
    return WaiterOf(mWaiter).vi;
}

void FPDialogAsyncRef::Finish() {
    if (mCancelled || mDone || !mWaiter) return;
    mDone = true;
    const FPDialogWaiter w = WaiterOf(mWaiter);
    if (FPDialogCall* call = w.call) {
        // Without an answer (-1) the caller's result stays as it was.
        if (mResult >= 0) call->result = BoolResult() ? (mResult != 0 ? 1 : 0) : mResult;
        const Occurrence occ = call->occ;
        __atomic_store_n(&call->pending, 0, __ATOMIC_RELEASE);
        if (call->done)
            call->done(call);
        else if (!occ)
            DWarn("%s", NoOccurrenceText());
        else
            Occur(occ);
    }
    AZDisposeHandle(static_cast<UHandle>(mWaiter));
    mWaiter = nullptr;
}

int32 FPDialogAsyncRef::Wake() {
    if (mCancelled || mDone || !mWaiter) return 0;
    Finish();
    return 1;
}

// ---- The list --------------------------------------------------------------------------------

namespace {
constexpr int32 kMaxId = 0xFFFFFF;
} // namespace

FPAsyncRefList::~FPAsyncRefList() {
    Cancel(nullptr);
}

int32 FPAsyncRefList::Add(FPAsyncRef* ref) {
    if (!ref) return 0;
    int32 id = 0;
    // Bounded: at most one pass over the numbers in use finds a free one.
    for (size_t guard = 0; guard <= mItems.size() + 1; ++guard) {
        mNextId = (mNextId >= kMaxId || mNextId < 0) ? 1 : mNextId + 1;
        if ((mNextId & 0xFF) == 0) ++mNextId;
        if (!Find(mNextId)) {
            id = mNextId;
            break;
        }
    }
    try {
        if (!id) throw std::bad_alloc();
        mItems.insert(mItems.begin(), Item{id, ref});
    } catch (...) {
        ref->Finish();
        delete ref;
        return 0;
    }
    return id;
}

int32 FPAsyncRefList::Remove(FPAsyncRef* ref) {
    auto it = std::find_if(mItems.begin(), mItems.end(), [ref](const Item& i) { return i.ref == ref; });
    if (it == mItems.end()) return 1;
    mItems.erase(it);
    return 0;
}

FPAsyncRef* FPAsyncRefList::At(int32 index) const {
    return (index >= 0 && index < Count()) ? mItems[size_t(index)].ref : nullptr;
}

int32 FPAsyncRefList::IdFromWire(int32 wire) {
    const uInt32 w = uInt32(wire);
    return (w & 0xFF000000u) ? int32(__builtin_bswap32(w)) : wire;
}

FPAsyncRef* FPAsyncRefList::Find(int32 id) const {
    if (id == 0) return nullptr;
    for (const Item& i : mItems)
        if (i.id == id) return i.ref;
    return nullptr;
}

int32 FPAsyncRefList::IdOf(const FPAsyncRef* ref) const {
    for (const Item& i : mItems)
        if (i.ref == ref) return i.id;
    return 0;
}

bool FPAsyncRefList::Answer(int32 id, bool setResult, int32 result) {
    FPAsyncRef* ref = Find(id);
    if (!ref) return false;
    Remove(ref);
    if (setResult) ref->SetResult(result);
    ref->Finish();
    delete ref;
    return true;
}

int32 FPAsyncRefList::Cancel(VIRec* vi) {
    int32 failed = 0;
    // Every matching reference is taken out first, then each is finished:
    // one that misbehaves cannot keep the others' callers waiting.
    std::vector<FPAsyncRef*> taken;
    for (size_t i = mItems.size(); i-- > 0;) {
        FPAsyncRef* ref = mItems[i].ref;
        if (vi && ref->WaiterVI() != vi) continue;
        taken.push_back(ref);
    }
    for (FPAsyncRef* ref : taken) {
        if (Remove(ref) != 0) ++failed;
        ref->Finish();
        delete ref;
    }
    return failed;
}

int32 FPAsyncRefList::WakeAll() {
    int32 n = 0;
    for (size_t i = mItems.size(); i-- > 0;) {
        FPAsyncRef* ref = mItems[i].ref;
        if (ref->Wake() != 1) continue;
        mItems.erase(mItems.begin() + long(i));
        delete ref;
        ++n;
    }
    return n;
}
