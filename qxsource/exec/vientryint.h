// Shared inside the clump loop's modules (clumploop, vientry, subvicall):
// the atomic helpers, the call record's mark, the subroutine busy bell, and
// a VI entry's claims: the biased entrance, the shared protocol's take of a
// free entry, its queue of waiting callers, and the hand-over records that
// requeue elements once dsRights is released. Those the call path takes are
// inline here, so that the entrance and the exit run them in line as they
// did in one file; the rest are vientry.cpp's. Locking rules: clumploop.cpp.
#pragma once

#include <atomic>
#include <cstdint>

#include "qxdoorbell.h"
#include "qxsource/exec/clumploop.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/exec/subvicall.h"
#include "qxsource/vi/viobj.h"

namespace vientry {

template <class T> inline T Ld(T& x) {
    return std::atomic_ref<T>(x).load(std::memory_order_acquire);
}
template <class T> inline void St(T& x, T v) {
    std::atomic_ref<T>(x).store(v, std::memory_order_release);
}
// A store skipped when the field already holds the value: on the call path
// most fields are what the last call left, and each store kept out of the
// store buffer is one less for the next locked instruction to wait for.
template <class T> inline void Keep(T& x, T v) {
    if (x != v) x = v;
}

inline bool EntryOK(VIEntry* e) {
    return e && e->sig == kVIEntrySig;
}

inline QXDataSpaceHeader* EntryDS(VIEntry* e) {
    return e->entryQE.ds;
}

inline QXCallRecord* CallOf(QE* qe) {
    return static_cast<QXCallRecord*>(qe->callRecord);
}

// The call record's flags change during a call only on the thread that runs
// the call (the callee's run; the caller's code before its entrance and
// after its return, ordered with it by the entry's hand-overs): no locked
// instruction is needed to clear the mark.
inline void ClearCallInProgress(QE* qe) {
    if (QXCallRecord* r = CallOf(qe)) {
        std::atomic_ref<uInt32> flags(r->callFlags);
        flags.store(flags.load(std::memory_order_relaxed) & ~kCallInProgress, std::memory_order_relaxed);
    }
}

inline PrEQ* ContextQueue(QE* qe) {
    return qe->ctx ? qe->ctx->prEQ : nullptr;
}

// Queues an element on the run queue of the context it last ran on (out of
// line: the call path's functions then need no set-up for its calls).
void Requeue(QE* qe);

// Subroutine VIs' busy words: rung whenever a busy bit is cleared, so that a
// caller that found one set (state 6) goes on the moment it is free rather
// than after its 1 ms pause, which stays the bound of the wait. One doorbell
// for every VI: a caller woken for another VI's bit looks and waits again.
inline uInt32 gBusyBellWords[2] = {};

inline QxDoorbell BusyBell() {
    return QxDoorbell(gBusyBellWords, false, true);
}

// Clears a subroutine VI's busy bit and rings the bell.
void ClearBusyBit(uInt32* busy);

// Callers taken from an entry's queue because they are being aborted: each
// goes back to its own run queue once dsRights is released (rule 2).
struct Released {
    QE* qes[8];
    int32 n = 0;
    void Add(QE* qe) {
        if (n < 8)
            qes[n++] = qe;
        else
            Requeue(qe); // rare: more than eight aborted callers at once
    }
    void RequeueAll() {
        for (int32 i = 0; i < n; ++i)
            Requeue(qes[i]);
    }
};

// The next waiting caller that is not being aborted; dsRights held.
QE* NextLiveCaller(VIEntry* e, Released& released);

// The entry's queue of waiting callers; none for a subroutine VI's entry,
// which holds a busy word there.
inline ExecQ* WaitQueue(VIEntry* e) {
    auto* wq = static_cast<ExecQ*>(e->waiting);
    return wq && wq->sig == kExecQSig ? wq : nullptr;
}

// Whether callers wait in the entry's queue (a look without dsRights; the
// queue changes only under it).
inline bool CallersWait(VIEntry* e) {
    ExecQ* wq = WaitQueue(e);
    return wq && std::atomic_ref<int32>(wq->count).load() != 0;
}

// ---- The biased entrance ----
//
// Most entries are only ever called from one thread. Such an entry is
// biased to that thread: its entrance and exit take and free the entry with
// plain stores, where the shared protocol (rule 2) pays a compare-and-swap
// and an exchange. The first thread that wants an entry some other thread
// holds the bias of revokes it, once; from then on the entry runs the shared
// protocol for everyone and is never biased again.
//
// Two bytes of the data space header carry it. The bias byte: fresh (no
// call yet), the token of the thread it is biased to, revoking, or revoked.
// The busy byte: 1 from a biased entrance to its exit; only the call inside
// writes it (its thread, or the thread that runs its exit).
//
// The biased entrance sets the busy byte, then reads the bias byte again
// (a compiler barrier between the two, no fence): still its own token, it
// stores the owner and the call is in; anything else, it clears the busy
// byte, fences, serves a caller that may have queued meanwhile and takes
// the shared path. The biased exit clears the owner and the busy byte, then
// reads the bias byte: revoking or revoked, it fences and serves the queue
// as an exit of the shared protocol does after its exchange.
//
// A revoker stores revoking (locked), then has every thread of the process
// pass a full barrier (pl::BarrierOnAllThreads), and only then stores
// revoked. Take the point P at which the biased thread passes its barrier:
//  - its read of the bias byte came after P: it sees revoking (stored before
//    the barrier began) and backs off, as above;
//  - its read came before P: so did its store of the busy byte, which P
//    drains from its store buffer: every read of the busy byte made after
//    the barrier returned sees the call inside (and its owner too, or the
//    busy byte cleared again by its exit, which clears the owner first).
// Either way, no caller of the shared protocol can take the entry while a
// biased call is inside: each looks at the busy byte before its
// compare-and-swap, and does so only once it has seen revoked, that is
// after a barrier has completed. A thread that finds revoking does not wait
// for the revoker: it passes a barrier of its own, which serves equally.
// A queued caller is never stranded: it queues, fences, then looks at the
// busy byte and the owner; a biased exit or a backing-off entrance clears
// the busy byte, then (revoking or revoked seen) fences and looks at the
// queue. Of the two, one sees the other.
//
// The revoker pays one barrier (a few microseconds; it interrupts the
// processors running the process's threads, for a moment each) and no
// thread is stopped. Without the barrier (a kernel or an emulator that has
// none) entries are never biased: every entry runs the shared protocol.
constexpr uInt8 kBiasFresh = kEntryBiasFresh;
constexpr uInt8 kBiasNoToken = 253; // a thread without a token; never stored in an entry
static_assert(kBiasNoToken == 253); // tQXBiasToken's first value
constexpr uInt8 kBiasRevoking = kEntryBiasRevoking;
constexpr uInt8 kBiasRevoked = kEntryBiasRevoked;
static_assert(kBiasNoToken < kBiasRevoking && kBiasRevoking < kBiasRevoked);
constexpr int32 kBiasTokens = 252; // tokens 1..252

inline uInt8* BiasOf(VIEntry* e) {
    return &DSC(EntryDS(e))->entryBias;
}
inline uInt8* BusyOf(VIEntry* e) {
    return &DSC(EntryDS(e))->entryBusy;
}
// Plain loads and stores on x86; acquire and release order the entry's
// other fields with the hand-over from one call to the next.
inline uInt8 LdByte(const uInt8* b) {
    return __atomic_load_n(b, __ATOMIC_ACQUIRE);
}
inline void StByte(uInt8* b, uInt8 v) {
    __atomic_store_n(b, v, __ATOMIC_RELEASE);
}

// The entry runs the shared protocol from now on (see above); a fresh entry
// becomes revoked at once, no thread having taken it by the biased entrance.
void Unbias(VIEntry* e);

// Takes a free entry whose bias is revoked for qe: no biased call inside
// (the busy byte, looked at once revoked was seen), then the owner by
// compare-and-swap.
inline bool ClaimRevoked(VIEntry* e, QE* qe) {
    if (std::atomic_ref<uInt8>(*BusyOf(e)).load()) return false;
    QE* none = nullptr;
    return std::atomic_ref<QE*>(e->owner).compare_exchange_strong(none, qe);
}

// Takes a free entry for qe (the shared protocol).
inline bool ClaimEntry(VIEntry* e, QE* qe) {
    if (std::atomic_ref<uInt8>(*BiasOf(e)).load() != kBiasRevoked) [[unlikely]]
        Unbias(e);
    return ClaimRevoked(e, qe);
}

// A caller queued while the entry was being freed without dsRights is
// served as the exit would have served it (vientry.cpp).
void ServeLateCaller(VIEntry* e, ExecContext* c);

// A biased entrance that found the bias revoked after it set the busy byte:
// the byte is cleared and a caller that queued meanwhile (and saw it set) is
// served, as a biased exit would serve it.
void BackOff(VIEntry* e, ExecContext* c);

// The biased entrance: takes the free entry biased to this thread for qe
// with plain stores; false when it is not this thread's, not free, or its
// bias was revoked meanwhile.
inline bool EnterBiased(VIEntry* e, QXDataSpaceHeader* ds, QE* qe, ExecContext* c) {
    uInt8* bias = &DSC(ds)->entryBias;
    uInt8* busy = &DSC(ds)->entryBusy;
    const uInt8 me = tQXBiasToken;
    if (LdByte(bias) != me || LdByte(busy)) return false;
    StByte(busy, 1);
    std::atomic_signal_fence(std::memory_order_seq_cst); // the store, then the read
    if (LdByte(bias) != me) [[unlikely]] {
        BackOff(e, c);
        return false;
    }
    std::atomic_ref<QE*>(e->owner).store(qe, std::memory_order_relaxed);
    return true;
}

// Takes a free entry of the shared protocol for qe, as ClaimEntry does;
// false when its bias is not revoked (the slow path then settles it) or the
// entry is not free.
inline bool ClaimShared(VIEntry* e, QE* qe) {
    return std::atomic_ref<uInt8>(*BiasOf(e)).load() == kBiasRevoked && ClaimRevoked(e, qe);
}

// A fresh entry is biased to the thread of its first call when it can be
// (the caller's run queue has one thread); true when it now is this
// thread's.
bool BiasToThisThread(VIEntry* e, const ExecContext* c);

// qe takes the entry, or waits in its queue when another caller is inside;
// dsRights held.
bool ClaimOrWait(VIEntry* e, QE* qe);

// The entry element is not in use; by its owner, or under dsRights.
inline void EntryIdle(VIEntry* e) {
    Keep(e->entryQE.state, uInt8(kQEIdle));
    e->runQueue = nullptr;
    DSB(EntryDS(e))->entered = 0;
}

// ds now runs for caller: the call chain's link and the call record's
// callee; dsRights held.
inline void LinkCaller(QXDataSpaceHeader* ds, QE* caller) {
    ds->callerDS = uInt32(uintptr_t(caller->ds));
    if (QXCallRecord* r = CallOf(caller); r && !r->callee) r->callee = DSVI(ds);
}

// The entry element restarted at the start code on a run queue (queued once
// dsRights is released; without a queue, where its data space runs).
struct Restart {
    QE* eq = nullptr;
    PrEQ* on = nullptr;
    void Queue() {
        if (!eq) return;
        if (on)
            EnqExecQ(on, eq);
        else
            ScheduleQE(eq);
    }
};
inline Restart RestartEntry(VIEntry* e, PrEQ* on) {
    QE* eq = &e->entryQE;
    eq->codeAddr = DSB(EntryDS(e))->startCode;
    eq->ctx = nullptr;
    e->runQueue = on;
    return Restart{eq, on};
}

} // namespace vientry
