// Holds on VI-reference records: the record pool (H4), counted holds and
// their end, fast holds (H5), the marks of calls in progress (H6) and the
// waits of a VI's disposal for the calls on its references on other
// threads. The rules are at the top of vref.cpp.
#include "qxsource/conn/vref.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "qxapi/events.h"
#include "qxsource/conn/vrefcore.h"

using namespace vrefcore;

namespace {

// ---- The record pool (H4) ----
//
// Each thread keeps the records it freed and takes new ones from them; a
// thread that ends gives its records to a shared list. The blocks records
// come from stay allocated for the life of the program.
constexpr int32 kPoolBlock = 64;

struct PoolShared {
    std::mutex lock;
    VIRef* head = nullptr;
    std::vector<VIRef*> blocks;
};

PoolShared& SharedPool() {
    static PoolShared* pool = new PoolShared; // outlives every thread's list
    return *pool;
}

} // namespace

namespace vrefcore {

void PushList(VIRef** head, VIRef* first, VIRef* last) {
    last->poolNext = *head;
    *head = first;
}

// The thread's list (a plain thread variable: no guard of a first use on
// the hot paths), and its owner, which gives the list to the shared one
// when the thread ends: armed by the first refill, or by the first record
// given to an empty list.
__thread VIRef* tPoolHead = nullptr;

} // namespace vrefcore

namespace {

struct ThreadPool {
    bool armed = false;
    ~ThreadPool() {
        VIRef* head = std::exchange(tPoolHead, nullptr);
        if (!head) return;
        VIRef* last = head;
        while (last->poolNext)
            last = last->poolNext;
        PoolShared& shared = SharedPool();
        std::lock_guard<std::mutex> hold(shared.lock);
        PushList(&shared.head, head, last);
    }
};
thread_local ThreadPool tPoolOwner;

} // namespace

namespace vrefcore {

[[gnu::noinline]] void ArmPoolOwner() {
    tPoolOwner.armed = true;
}

// Refills this thread's list: the shared list, else a new block.
[[gnu::noinline]] bool RefillPool() {
    ArmPoolOwner();
    PoolShared& shared = SharedPool();
    std::lock_guard<std::mutex> hold(shared.lock);
    if (shared.head) {
        tPoolHead = shared.head;
        shared.head = nullptr;
        return true;
    }
    try {
        shared.blocks.reserve(shared.blocks.size() + 1);
    } catch (...) {
        return false;
    }
    auto* block = new (std::nothrow) VIRef[kPoolBlock];
    if (!block) return false;
    shared.blocks.push_back(block);
    for (int32 i = 0; i < kPoolBlock; ++i) {
        block[i].holdWord.store(kHoldDead, std::memory_order_relaxed);
        block[i].poolNext = i + 1 < kPoolBlock ? &block[i + 1] : nullptr;
    }
    tPoolHead = block;
    return true;
}

// A hold on a live record (H3), marked in the thread's slot (H6); null when
// none can be had. Takes no lock unless the record turns out not to be the
// refnum's any more, or the thread has no slot yet.
VIRef* TryHold(int32 refnum, bool evenClosing) {
    // Entered before the jar is looked in: the VI Server's stop frees it
    // (see "The stop" below).
    if (!EnterCall(0)) return nullptr;
    // Read without the second check of the cookie: a record of the slot's
    // next cookie is a record too (H4), and the check after the hold tells.
    VIRef* ref = LiveVIRef(refnum);
    if (!ref) {
        UnmarkCall();
        return nullptr;
    }
    // The mark names the record before the word's change: a disposal whose
    // own change of the word comes after it sees the mark (H6).
    NameMark(ref);
    const uInt32 refused = kHoldDead | (evenClosing ? 0 : kHoldClosing);
    uInt32 w = ref->holdWord.load(std::memory_order_acquire);
    do {
        if (w & refused) {
            UnmarkCall();
            return nullptr;
        }
    } while (!ref->holdWord.compare_exchange_weak(w, w + 1, std::memory_order_acq_rel, std::memory_order_acquire));
    // The check after the hold is the record's own cookie, the refnum with
    // its generation: the hold passed a word without the dead mark, which is
    // set before the cookie leaves the jar, and a held record is not given
    // to a new reference (H1); so a record that still carries the refnum is
    // the refnum's and its cookie was live when the hold was taken. A
    // record of another life carries another cookie (or none yet).
    if (__atomic_load_n(&ref->cookie, __ATOMIC_ACQUIRE) == refnum) return ref;
    // Destroyed and used again for another reference in between: the hold
    // ends as any other on that reference.
    UnholdRef(ref, true);
    UnmarkCall();
    return nullptr;
}

// The record of a live refnum, looked up as an entry (EnterCall): null when
// the VI Server stops, or for any other value.
VIRef* LiveVIRefEntered(int32 refnum) {
    if (!EnterCall(0)) return nullptr;
    VIRef* ref = LiveVIRef(refnum);
    UnmarkCall();
    return ref;
}

// The end of a hold TryHold gave: the hold, then its mark, so that a destroy
// the end sends is marked too.
void EndHold(VIRef* ref) {
    UnholdRef(ref, true);
    UnmarkCall();
}

// ---- Fast holds (H5) ----
//
// The front doors hold a reference over each member call: the property
// node's vector takes one hold per node. Two locked instructions per call
// (the hold and its end) cost more than the properties it reads, so a
// record held often takes holds without them. Each thread has a hold slot.
// A fast holder names the record in its slot, then reads the record's word
// and cookie: the hold is taken when the word allows fast holds (kHoldFast)
// and shows no end of them (kHoldNoFast), no release asked and no destroy,
// and the record still carries the refnum. Its end clears the slot and
// reads the word again.
//
// Whoever decides from the count of holders first ends fast holds on the
// record (EndFastHolds, under gVIRefMutex): it sets kHoldNoFast, has every
// thread pass a full barrier (pl::BarrierOnAllThreads), and turns every slot
// still naming the record into a counted hold, noted in the slot. Take a
// fast holder's barrier point P:
//  - its slot's store came after P: so did its read of the word, which then
//    sees kHoldNoFast, and the hold falls back to a counted one;
//  - its slot's store came before P: the look at the slots after the
//    barrier sees it (or, if its end's store came before P too, sees the
//    slot cleared: the hold has ended).
// Either way no fast hold goes uncounted once the count decides. A fast
// holder whose end reads kHoldNoFast drops, under gVIRefMutex, the counted
// hold its slot was turned into. Record memory is never freed (H4), so
// reading a record's word after a hold ended is safe.
//
// Fast holds are allowed on a record only after it has been held a few
// times (its close then pays the barrier once) and only where the barrier
// works; elsewhere every hold is a counted one.
constexpr uInt8 kFastAfterHolds = 8;

FastHoldSlots& HoldSlots() {
    static FastHoldSlots* slots = new FastHoldSlots; // outlives every thread
    return *slots;
}

} // namespace vrefcore

namespace {

// Gives the thread's slot back when the thread ends.
struct HoldSlotOwner {
    bool armed = false;
    ~HoldSlotOwner() {
        if (!gVIRefThreadHoldSlot) return;
        FastHoldSlots& slots = HoldSlots();
        std::lock_guard<std::mutex> hold(slots.lock);
        gVIRefThreadHoldSlot->owned = false;
        gVIRefThreadHoldSlot = nullptr;
    }
};
thread_local HoldSlotOwner tHoldSlotOwner;

} // namespace

namespace vrefcore {

// Gives the thread a slot: a slot a finished thread left, else a new one.
// Every thread that holds a record has one, for its marks (H6); fast holds
// are taken only where the barrier works.
[[gnu::noinline]] void TakeNewHoldSlot() {
    FastHoldSlots& slots = HoldSlots();
    std::lock_guard<std::mutex> hold(slots.lock);
    FastHoldSlot* slot = slots.head;
    while (slot && slot->owned)
        slot = slot->next;
    if (!slot) {
        slot = new (std::nothrow) FastHoldSlot;
        if (!slot) return;
        slot->next = slots.head;
        slots.head = slot;
    }
    slot->owned = true;
    slot->callDepth.store(0, std::memory_order_relaxed);
    slot->lastRefnum = 0;
    slot->lastJar = kVIRefNoJar;
    slot->lastRef = nullptr;
    gVIRefThreadHoldSlot = slot;
    tHoldSlotOwner.armed = true; // made now, so that it gives the slot back
}

// Ends fast holds on a record before a decision from its count of holders:
// after it, every hold of the record is counted. gVIRefMutex held.
void EndFastHolds(VIRef* ref) {
    const uInt32 w = ref->holdWord.fetch_or(kHoldNoFast, std::memory_order_acq_rel);
    if ((w & (kHoldFast | kHoldNoFast)) != kHoldFast) return;
    if (!pl::BarrierOnAllThreads()) DWarn("EndFastHolds: the barrier failed");
    FastHoldSlots& slots = HoldSlots();
    std::lock_guard<std::mutex> hold(slots.lock);
    for (FastHoldSlot* slot = slots.head; slot; slot = slot->next)
        if (slot->ref.load(std::memory_order_acquire) == ref) {
            slot->converted = ref;
            ref->holdWord.fetch_add(1, std::memory_order_acq_rel);
        }
}

// Whether the jar a record was made in is still allocated: the running
// start's, or one a stop kept that has not retired. Read inside a call (a
// mark on the thread): the running start's jar goes only with a stop that
// waits for the call, or keeps the jar; a kept one is taken off the list
// under gKeptLock, and the stop lists it in the round of gKeptLock that
// ends the jar's use.
bool JarAllocated(MCCookieJar jar) {
    if (!jar || jar == __atomic_load_n(&gState.viJar, __ATOMIC_RELAXED)) return true;
    std::lock_guard<std::mutex> kept(gKeptLock);
    if (jar == __atomic_load_n(&gState.viJar, __ATOMIC_RELAXED)) return true;
    for (const KeptJar* k = gKeptJars.load(std::memory_order_acquire); k; k = k->next)
        if (k->jar == jar) return true;
    return false;
}

// The end of a fast hold that found fast holds on its record ended: drops
// the counted hold the slot was turned into, if it was.
[[gnu::noinline]] void EndConvertedHold(FastHoldSlot* slot, VIRef* ref) {
    // The slot no longer names the record: a mark does, from before the
    // slot's note goes until the counted hold has ended (the stop looks at
    // both under gVIRefMutex, "The stop"). Made after the slot was cleared,
    // the mark may come after the stop's last look; a stop that frees then
    // found no note in the slot, and there is no hold to drop.
    const bool marked = MarkCall(ref);
    if (FastHoldsWork())
        std::atomic_signal_fence(std::memory_order_seq_cst); // the stop's barrier orders the two
    else
        std::atomic_thread_fence(std::memory_order_seq_cst);
    // A stop about to free: the note, if the slot has one, was made before
    // the stop's waits (every call that notes slots was waited for), and a
    // stop that saw it, on another thread's slot or on its own, keeps the
    // lock the note goes under ("The stop"). Without a note there is no hold
    // to drop, and the lock is left alone.
    if (__atomic_load_n(&gStopFreeing, __ATOMIC_ACQUIRE) && slot->converted != ref) {
        if (marked) UnmarkCall();
        return;
    }
    // A record of a start that retired at the end of its last counted call
    // (RetireIdleKeptStartsAtCallEnd): that retirement found no note in the
    // slot and no mark, so there is no hold to drop, and its lock is gone.
    // One that retires later sees the mark.
    if (slot->converted != ref && !JarAllocated(ref->jar)) {
        if (marked) UnmarkCall();
        return;
    }
    bool counted = false;
    {
        // The lock the slot was noted under: the record's start's.
        ThMutexFastLock hold(StartLockOf(ref));
        counted = slot->converted == ref;
        if (counted) slot->converted = nullptr;
    }
    if (counted) UnholdRef(ref, true);
    if (marked) UnmarkCall();
}

// Ends the fast hold of the thread's slot (or the attempt at one). The
// hold's end in line (vref.h) makes the same steps.
void EndFastHold(FastHoldSlot* slot, VIRef* ref) {
    slot->ref.store(nullptr, std::memory_order_release);
    std::atomic_signal_fence(std::memory_order_seq_cst); // the other side's barrier orders the two
    if (ref->holdWord.load(std::memory_order_acquire) & kHoldNoFast) EndConvertedHold(slot, ref);
}

// A fast hold of a live record that takes them; null otherwise (the
// caller takes a counted hold). The hold of the refnum held last (in this
// jar) runs in line in VIRefHold's constructor, with the same steps.
VIRef* TryFastHold(int32 refnum) {
    FastHoldSlot* slot = gVIRefThreadHoldSlot;
    if (!slot || slot->ref.load(std::memory_order_relaxed)) return nullptr; // none yet, or in use by an outer hold
    const uInt32 jar = __atomic_load_n(&gVIRefJarSerial, __ATOMIC_ACQUIRE);
    if (!jar) return nullptr; // stopped: the counted hold answers
    const bool again = slot->lastRefnum == refnum && slot->lastJar == jar;
    VIRef* ref = again ? slot->lastRef : LiveVIRefEntered(refnum);
    if (!ref) return nullptr;
    slot->ref.store(ref, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst); // the other side's barrier orders the two
    const uInt32 w = ref->holdWord.load(std::memory_order_acquire);
    // The record carries the refnum and was not dead when its word was read
    // (the dead mark is set before the cookie leaves the jar, H3), and the
    // jar it was found in is still the one in use ("The stop").
    if ((w & (kHoldFast | kHoldNoFast | kHoldClosing | kHoldDead)) == kHoldFast &&
        __atomic_load_n(&ref->cookie, __ATOMIC_ACQUIRE) == refnum &&
        __atomic_load_n(&gVIRefJarSerial, __ATOMIC_RELAXED) == jar) {
        slot->lastRefnum = refnum;
        slot->lastJar = jar;
        slot->lastRef = ref;
        return ref;
    }
    EndFastHold(slot, ref);
    return nullptr;
}

// Counts a counted hold of a front door; the record takes fast holds from
// the kFastAfterHolds-th on, unless its release is asked, its destroy begun
// or fast holds on it ended.
void CountHold(VIRef* ref) {
    const uInt8 n = ref->holdHint.load(std::memory_order_relaxed);
    if (n < kFastAfterHolds) {
        ref->holdHint.store(uInt8(n + 1), std::memory_order_relaxed);
        return;
    }
    if (!FastHoldsWork()) return;
    TakeHoldSlot();
    if (!gVIRefThreadHoldSlot) return;
    uInt32 w = ref->holdWord.load(std::memory_order_acquire);
    while (
        !(w & (kHoldFast | kHoldNoFast | kHoldClosing | kHoldDead)) &&
        !ref->holdWord.compare_exchange_weak(w, w | kHoldFast, std::memory_order_acq_rel, std::memory_order_acquire)) {
    }
}

// ---- Calls in progress (H6) ----
//
// A hold keeps its record allocated, not the VI the record names: the VI's
// disposal would free it under a call still reading it on another thread.
// So each thread's slot names the records it works on: the record of its
// fast hold (the slot's ref), and a stack of marks for its counted holds and
// for the destroys it runs (calls, callDepth). A counted hold is marked
// before its change of the record's hold word, and a destroy before the
// round of gVIRefMutex that marks the record dead; a mark goes after the
// hold's end, with whatever destroy the end sends.
//
// A VI's disposal (DisposeVIRefList) first refuses new holds of the VI's
// references (a release asked, or the closing mark for those the VI keeps),
// each by a change of the record's word under gVIRefMutex, after ending its
// fast holds; then it waits until no slot but its own thread's names a
// record of the VI. A holder whose change of the word came first has its
// mark seen (the word's changes are ordered, and each passes on what came
// before it); one that came later finds the word closing and takes no hold.
// A fast hold is seen through the barrier that ended fast holds (H5). A
// destroy under way on another thread (a release's last holder, a
// destroy message) is seen through the lock it marked the record dead under.
// The disposal does not wait for its own thread: a call on it is the
// disposal's caller, and waiting would never end.
//
// A mark names a record, whose VI the waiting disposal reads (records are
// never freed, H4); a record named by a mark is held or being destroyed,
// so its VI is the one the call works on (a mark set for a hold that then
// fails may name a record being used again: at worst the disposal waits
// for that thread's next step). Calls nested deeper than the slot's marks
// are counted in its depth and make every disposal wait for them.
//
// Object references (vrefobj.cpp) use the same marks and the same wait.
// Their records are freed with their last holder, so their marks name the
// VI itself (kMarkNamesVI), which the disposal only compares: a hold or a
// release of an object reference is marked in the round of the
// object-reference lock that finds the record not released, and the
// disposal of the VI's object references marks them released, under that
// lock, before it waits.
//
// The VI Server's stop waits, bounded, until no other thread carries a
// mark or a fast hold: a hold's end takes the locks that go with the jars.
// A waiting disposal names its VI in its slot (awaiting), so that two
// disposals that wait for each other's calls (each inside a call through a
// reference of the other's VI) are found: neither VI may go while the other
// thread's call uses it, so neither wait would end. One of them gives way
// (DisposalsWaitOnEachOther chooses it, the same from either side): its
// VI's references already refuse new holds and are destroyed by their last
// holders, and the VI stays, for its caller (DisposeVI) to dispose of it
// again, on a thread of its own, once the calls on it have ended. So the
// thread that gave way leaves its call, the other disposal ends, and with
// it the call that kept the first VI. Only the wait of the seam's disposal
// (VIServerDisposeRefsOfVI) gives way; where none of the cycle may, each
// waits on, warned.

// Marks a call through ref, or its destroy, on this thread; false when the
// thread has no slot (no memory for one).
bool MarkCall(VIRef* ref) {
    return PushMark(reinterpret_cast<uintptr_t>(ref));
}

// Names ref in the thread's innermost mark (one that named nothing yet).
void NameMark(VIRef* ref) {
    FastHoldSlot* slot = gVIRefThreadHoldSlot;
    const int32 depth = slot->callDepth.load(std::memory_order_relaxed) - 1;
    if (depth < kVIRefCallMarks) slot->calls[depth].store(reinterpret_cast<uintptr_t>(ref), std::memory_order_release);
}

} // namespace vrefcore

namespace {

bool OtherThreadOpens() {
    FastHoldSlots& slots = HoldSlots();
    std::lock_guard<std::mutex> hold(slots.lock);
    for (const FastHoldSlot* slot = slots.head; slot; slot = slot->next) {
        if (slot == gVIRefThreadHoldSlot) continue;
        const int32 depth = slot->callDepth.load(std::memory_order_acquire);
        if (depth > kVIRefCallMarks) return true;
        for (int32 i = 0; i < depth; ++i)
            if (slot->calls[i].load(std::memory_order_acquire) == kMarkOpening) return true;
    }
    return false;
}

} // namespace

namespace vrefcore {

void AwaitOpensOnOtherThreads() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    for (uInt32 round = 0; OtherThreadOpens(); ++round) {
        if (round < 64)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace vrefcore

namespace {

bool NamesVI(const VIRef* ref, const VIRec* vi) {
    return ref && __atomic_load_n(&ref->vi, __ATOMIC_RELAXED) == vi;
}

bool NamesVI(uintptr_t mark, const VIRec* vi) {
    if (mark == kMarkOpening) return false; // AwaitOpensOnOtherThreads waits for it
    if (mark & kMarkNamesVI) return (mark & ~kMarkNamesVI) == reinterpret_cast<uintptr_t>(vi);
    return NamesVI(reinterpret_cast<const VIRef*>(mark), vi);
}

// Whether the owner of slot holds or destroys a reference of vi. The slot
// list's lock held.
bool SlotWorksOnVI(const FastHoldSlot* slot, const VIRec* vi) {
    if (NamesVI(slot->ref.load(std::memory_order_acquire), vi)) return true;
    const int32 depth = slot->callDepth.load(std::memory_order_acquire);
    if (depth > kVIRefCallMarks) return true;
    for (int32 i = 0; i < depth; ++i)
        if (NamesVI(slot->calls[i].load(std::memory_order_acquire), vi)) return true;
    return false;
}

// Whether a thread other than this one holds or destroys a reference of vi.
bool OtherThreadWorksOnVI(const VIRec* vi) {
    FastHoldSlots& slots = HoldSlots();
    std::lock_guard<std::mutex> hold(slots.lock);
    for (const FastHoldSlot* slot = slots.head; slot; slot = slot->next)
        if (slot != gVIRefThreadHoldSlot && SlotWorksOnVI(slot, vi)) return true;
    return false;
}

// What a disposal's wait finds of a cycle of disposals: none, or one in
// which the disposal that gives way is another, this one, or none (no wait
// of the cycle may give way).
enum class DisposalCycle { kNone, kOtherGivesWay, kThisGivesWay, kNoneGivesWay };

// A waiting disposal's claim to give way: its VI's address when its wait
// may give way, else 0. The slot list's lock held.
uintptr_t GiveWayRank(const FastHoldSlot* slot) {
    const VIRec* theirs = slot->awaiting.load(std::memory_order_acquire);
    return slot->awaitMayGiveWay.load(std::memory_order_relaxed) ? reinterpret_cast<uintptr_t>(theirs) : 0;
}

// Whether the disposal of vi on this thread and a disposal on another
// thread wait for each other: a thread whose call this one waits for is
// itself waiting in the disposal of a VI this thread's calls work on
// (directly, or through a chain of such waits). Neither VI may go while
// the other thread's call uses it, so neither wait ends unless a disposal
// gives way: of the disposals of the cycle whose waits may, the one of the
// VI with the highest address, which every disposal of the cycle finds the
// same.
DisposalCycle DisposalsWaitOnEachOther(const VIRec* vi, bool mayGiveWay) {
    const FastHoldSlot* own = gVIRefThreadHoldSlot;
    if (!own) return DisposalCycle::kNone;
    FastHoldSlots& slots = HoldSlots();
    std::lock_guard<std::mutex> hold(slots.lock);
    uintptr_t highest = 0; // of the other disposals of the chain
    const VIRec* waitedOn = vi;
    for (int32 step = 0; step < 16 && waitedOn; ++step) {
        const FastHoldSlot* next = nullptr;
        for (const FastHoldSlot* slot = slots.head; slot; slot = slot->next) {
            if (slot == own) continue;
            const VIRec* theirs = slot->awaiting.load(std::memory_order_acquire);
            if (!theirs || !SlotWorksOnVI(slot, waitedOn)) continue;
            if (SlotWorksOnVI(own, theirs)) {
                highest = std::max(highest, GiveWayRank(slot));
                if (mayGiveWay && reinterpret_cast<uintptr_t>(vi) > highest) return DisposalCycle::kThisGivesWay;
                return highest ? DisposalCycle::kOtherGivesWay : DisposalCycle::kNoneGivesWay;
            }
            next = slot;
        }
        if (next) highest = std::max(highest, GiveWayRank(next));
        waitedOn = next ? next->awaiting.load(std::memory_order_acquire) : nullptr;
    }
    return DisposalCycle::kNone;
}

} // namespace

namespace vrefcore {

// Waits until no other thread holds or destroys a reference of vi: true
// then. Called with no lock of this subsystem held, once new holds of the
// VI's references are refused. With mayGiveWay the wait gives way (false)
// when it and a disposal on another thread wait for each other's calls and
// the choice falls on it (DisposalsWaitOnEachOther).
bool AwaitOtherThreadsOnVI(const VIRec* vi, bool mayGiveWay) {
    TakeHoldSlot();
    FastHoldSlot* own = gVIRefThreadHoldSlot;
    // Named while it waits (a disposal inside another's wait names the inner
    // VI), with its claim stored first: the VI's store publishes it.
    const bool outerMay = own && own->awaitMayGiveWay.exchange(mayGiveWay, std::memory_order_relaxed);
    const VIRec* outer = own ? own->awaiting.exchange(vi, std::memory_order_acq_rel) : nullptr;
    bool cycleTold = false;
    bool gaveWay = false;
    for (uInt32 round = 0; OtherThreadWorksOnVI(vi); ++round) {
        if (round == 5000) DWarn("DisposeVIRefList: still waiting for calls through references on other threads");
        if (round >= 64 && round % 64 == 0 && (mayGiveWay || !cycleTold)) {
            const DisposalCycle cycle = DisposalsWaitOnEachOther(vi, mayGiveWay);
            if (cycle == DisposalCycle::kThisGivesWay) {
                DWarn("DisposeVIRefList: the disposal of \"%p\" waits for a call on another thread that waits in a "
                      "VI's disposal for a call on this thread: it gives way, and the VI goes once those calls "
                      "have ended",
                      VIName(vi));
                gaveWay = true;
                break;
            }
            if (cycle == DisposalCycle::kNoneGivesWay && !cycleTold) {
                DWarn("DisposeVIRefList: the disposal of \"%p\" waits for a call on another thread that waits in "
                      "a VI's disposal for a call on this thread: each VI is in use by the other thread's call",
                      VIName(vi));
                cycleTold = true;
            }
        }
        if (round < 64)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (own) {
        own->awaiting.store(outer, std::memory_order_release);
        own->awaitMayGiveWay.store(outerMay, std::memory_order_relaxed);
    }
    return !gaveWay;
}

// Refuses new holds of a reference that its VI keeps, as a release asked
// would (H2, H6): a holder still at work destroys it as it ends.
void RefuseNewHolds(int32 refnum) {
    ServerCall call; // the caller's: its start, never a later one
    if (!call) return;
    ThMutexFastLock hold(call.Lock());
    VIRef* ref = call.SameStart() ? LiveVIRef(refnum) : nullptr;
    if (!ref || (ref->holdWord.load(std::memory_order_acquire) & kHoldDead)) return;
    EndFastHolds(ref); // H5
    ref->holdWord.fetch_or(kHoldClosing, std::memory_order_acq_rel);
    QXFlagWordSet(&ref->flags, kVIRefFlagClosing);
}

// Marks a record dead and takes the destroy's hold, in one step.
// gVIRefMutex held.
void MarkDeadAndHold(VIRef* ref) {
    uInt32 w = ref->holdWord.load(std::memory_order_acquire);
    for (;;) {
        if ((w & (kHoldFast | kHoldNoFast)) == kHoldFast) { // H5
            EndFastHolds(ref);
            w = ref->holdWord.load(std::memory_order_acquire);
        }
        if (ref->holdWord.compare_exchange_weak(w, (w | kHoldDead) + 1, std::memory_order_acq_rel,
                                                std::memory_order_acquire))
            break;
    }
    QXFlagWordSet(&ref->flags, kVIRefFlagDestroying);
}

// Drops a hold without the mutex; true when the record has been freed.
// The word shows it dead, so no other decision waits for this hold.
bool DropDeadHold(VIRef* ref) {
    const uInt32 w = ref->holdWord.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if ((w & kHoldCount) != 0) return false;
    PoolGive(ref);
    return true;
}

// A release asked (H2) that nothing holds back any more. gVIRefMutex held.
bool ReleaseDue(const VIRef* ref) {
    const uInt32 w = ref->holdWord.load(std::memory_order_acquire);
    return (w & kHoldClosing) && !(w & kHoldDead) && ref->nativeCalls == 0;
}

// Drops a hold: the last holder sends a release that waited for it
// (mayDestroy) and frees a destroyed record (H1, H2).
void UnholdRef(VIRef* ref, bool mayDestroy) {
    if (!ref) return;
    uInt32 w = ref->holdWord.load(std::memory_order_acquire);
    while (!(w & (kHoldClosing | kHoldDead)))
        if (ref->holdWord.compare_exchange_weak(w, w - 1, std::memory_order_acq_rel, std::memory_order_acquire)) return;
    bool destroy = false;
    int32 refnum = 0;
    uInt32 postIn = 0;
    {
        // Under the lock of the record's own start, whichever start runs
        // now. A release that a stop left undone stays so: the destroy would
        // work on the lists and jar of a start that no longer uses them, or
        // of a later one ("Refnums of one start and of another").
        ThMutexFastLock hold(StartLockOf(ref));
        if (mayDestroy && HoldsOf(ref) == 1 && ReleaseDue(ref) && OfJarInUse(ref)) {
            // Off the main thread the destroy is posted to it, as a native
            // call's finish posts its own: a remote application's destroy
            // changes its references and connection, and a local one the
            // VI's lists, there only. The last hold goes here; the record,
            // closing, takes no new one but a closing hold, whose end would
            // send the destroy itself.
            if (OffTheMainThread()) postIn = __atomic_load_n(&gVIRefJarSerial, __ATOMIC_ACQUIRE);
            if (postIn) {
                refnum = ref->cookie;
                ref->holdWord.fetch_sub(1, std::memory_order_acq_rel);
            } else {
                destroy = true; // the hold stays over the destroy
            }
        } else {
            const uInt32 left = ref->holdWord.fetch_sub(1, std::memory_order_acq_rel) - 1;
            if ((left & kHoldCount) == 0 && (left & kHoldDead)) PoolGive(ref);
            return;
        }
    }
    if (postIn) {
        if (WPostProcEvent(&PostedDestroy, 0, 0, refnum, int32(postIn), 0, 0) == kMgErrNone) return;
        // Never lost: made here, as it was before the main thread took it.
        DWarn("UnholdRef: the destroy of 0x%lx could not be posted", long(refnum));
        DestroyMessage(refnum, postIn);
        return;
    }
    if (!destroy) return;
    {
        CallMark mark(ref); // H6
        ref->app->DestroyVIRef(ref);
    }
    UnholdRef(ref, false);
}

// The front doors take their holds by a call (vrefcore.h).
[[gnu::noinline]] VIRefHold FrontDoorHold(int32 refnum) {
    return VIRefHold(refnum);
}

} // namespace vrefcore

void VIRefHold::Take(int32 refnum, bool evenClosing) {
    if (!evenClosing) {
        mRef = TryFastHold(refnum);
        if (mRef) {
            mSlot = gVIRefThreadHoldSlot;
            return;
        }
    }
    TakeCounted(refnum, evenClosing);
}

// Out of line: the in-line hold (vref.h) falls back to it, and Take calls it.
[[gnu::noinline]] void VIRefHold::TakeCounted(int32 refnum, bool evenClosing) {
    mRef = TryHold(refnum, evenClosing);
    if (mRef && !evenClosing) CountHold(mRef);
}

void VIRefHold::EndFastHold(VIRefHoldSlot* slot, VIRef* ref) {
    vrefcore::EndFastHold(slot, ref);
}

void VIRefHold::EndConverted(VIRefHoldSlot* slot, VIRef* ref) {
    EndConvertedHold(slot, ref);
}

void VIRefHold::Drop(VIRef* ref) {
    EndHold(ref);
}
