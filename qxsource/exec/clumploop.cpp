// The clump loop and scheduling.
//
// Owns ExecLoop (every execution thread's loop and the main thread's
// non-blocking run of the user-interface system), the synchronous run of a
// proxy caller's data space (SynchGo), conditional scheduling of clumps whose
// inputs arrive one by one (CondSchedClmp) and the subVI call protocol. The
// usual paths of the subVI entrance and exit are assembly (subvicall.S),
// which comes here for every other case (QXVIEntranceAll, QXVIExitAll and
// the routines that finish what it began).
//
// Calls: the run queues and contexts (execsys), compiled code through
// QXCodeCall, VI states (vistate), run control (runctl), the occurrence
// manager and the main-loop pump.
//
// Locking:
//   1. A context's current element is changed only by the thread running it.
//   2. A free entry is taken by compare-and-swap of its owner (with or
//      without dsRights); the owner alone settles the entry's fields and
//      clears the owner with an exchange when no caller waits, then looks
//      at the queue again. The waiting-callers queue is guarded by
//      dsRights: a caller that finds the entry taken queues itself under
//      it and then tries the owner once more, and an exit that finds
//      callers queued hands the entry on under it. dsRights may be held
//      while a run-queue lock is taken, never the reverse: elements are
//      queued on run queues after dsRights is released. An entry called
//      from one thread only, of a run queue that one thread serves, is
//      biased to it: that thread's calls take and
//      free it with plain stores and a busy byte (the biased entrance); the
//      first other thread that wants it revokes the bias, once, with a
//      barrier on every thread, and from then on the entry runs the
//      protocol above for everyone.
//   3. The subroutine busy bit is set and cleared with locked bit operations.
//   4. Fire counts fall with one locked decrement.
//   5. A proxy caller's run of a VI that is not reentrant holds the VI's
//      entry with the proxy caller's own element (EnterTargetRun,
//      LeaveTargetRun): subVI callers and other proxy runs wait in the same
//      queue, and each exit hands the entry to the next of either kind.
//   6. Nothing marks an element as running. A clump that gives its thread up
//      (answers 0) has written its resume address and state before the call
//      that will wake it, and touches nothing after that call answered
//      pending: the wake may run it on another thread before this run is
//      back here. ExecLoop in turn leaves such an element alone.
//   7. A subVI's entrance and exit mark the element they make current; when
//      the clump hands it back, the loop runs it at once, as one more turn
//      of its own loop (never a nested call; QXClumpRun takes such turns in
//      its own frame), if the pass between the two clumps would do nothing
//      (RunsAtOnce); otherwise the pass runs.
#include "qxsource/exec/clumploop.h"
#include "qxsource/exec/codemsgs.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/extcode/device.h"
#include "mgsource/main/window.h"
#include "mgsource/memory/memory.h"
#include "mgsource/threads/loopevents.h"
#include "mgsource/threads/occurmgr.h"
#include "mgsource/threads/thlockfast.h"
#include "platform/addrspace.h"
#include "platform/threads.h"
#include "qxapi/occur.h"
#include "qxapi/window.h"
#include "qxdoorbell.h"
#include "qxsource/exec/codeprocs.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/exec/probe.h"
#include "qxsource/exec/profiler.h"
#include "qxsource/exec/pxcaller.h"
#include "qxsource/exec/runctl.h"
#include "qxsource/exec/stepping.h"
#include "qxsource/exec/subvicall.h"
#include "qxsource/exec/tracetool.h"
#include "qxsource/exec/vistate.h"
#include "qxsource/typeddata/alignedds.h"
#include "qxsource/vi/viobj.h"

namespace {

template <class T> T Ld(T& x) {
    return std::atomic_ref<T>(x).load(std::memory_order_acquire);
}
template <class T> void St(T& x, T v) {
    std::atomic_ref<T>(x).store(v, std::memory_order_release);
}
// A store skipped when the field already holds the value: on the call path
// most fields are what the last call left, and each store kept out of the
// store buffer is one less for the next locked instruction to wait for.
template <class T> void Keep(T& x, T v) {
    if (x != v) x = v;
}

thread_local int32 tProfileHolds = 0;

bool EntryOK(VIEntry* e) {
    return e && e->sig == kVIEntrySig;
}

QXDataSpaceHeader* EntryDS(VIEntry* e) {
    return e->entryQE.ds;
}

QXCallRecord* CallOf(QE* qe) {
    return static_cast<QXCallRecord*>(qe->callRecord);
}

// The call record's flags change during a call only on the thread that runs
// the call (the callee's run; the caller's code before its entrance and
// after its return, ordered with it by the entry's hand-overs): no locked
// instruction is needed to clear the mark.
void ClearCallInProgress(QE* qe) {
    if (QXCallRecord* r = CallOf(qe)) {
        std::atomic_ref<uInt32> flags(r->callFlags);
        flags.store(flags.load(std::memory_order_relaxed) & ~kCallInProgress, std::memory_order_relaxed);
    }
}

PrEQ* ContextQueue(QE* qe) {
    return qe->ctx ? qe->ctx->prEQ : nullptr;
}

// Queues an element on the run queue of the context it last ran on (out of
// line: the call path's functions then need no set-up for its calls).
[[gnu::noinline]] void Requeue(QE* qe) {
    if (PrEQ* p = ContextQueue(qe))
        EnqExecQ(p, qe);
    else
        ScheduleQE(qe);
}

void SleepMs1() {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

} // namespace

// The element a subVI's entrance (the entry element of an inline call) or
// exit (the caller continuing here) just made this thread's current element:
// the clump that called it hands that element back to the loop at once, and
// the loop may run it without a pass of its own (RunsAtOnce). Taken by the
// loop after every clump. The running thread's bias token (see the biased
// entrance below), 253 until it asks for one. Plain thread-local words: the
// entrance's and exit's usual paths in assembly (subvicall.S) use them too.
extern "C" {
__thread QE* tQXHandedBack = nullptr;
__thread uInt8 tQXBiasToken = 253;
}

// The words the entrance's and exit's usual paths read, where the records
// keep them (subvicall.h).
static_assert(offsetof(QE, callRecord) == QX_SV_QE_CALL && offsetof(QE, ds) == QX_SV_QE_DS);
static_assert(offsetof(QE, ctx) == QX_SV_QE_CTX && offsetof(QE, callerCtx) == QX_SV_QE_CALLER_CTX);
static_assert(offsetof(QE, state) == QX_SV_QE_STATE && offsetof(QE, abortMark) == QX_SV_QE_ABORT);
static_assert(sizeof(QE::state) == 1 && sizeof(QE::abortMark) == 1 && kQEIdle == QX_SV_QE_IDLE);
static_assert(offsetof(VIEntry, waiting) == QX_SV_VE_WAITING && offsetof(VIEntry, owner) == QX_SV_VE_OWNER);
static_assert(offsetof(VIEntry, entryQE) == QX_SV_VE_QE && offsetof(VIEntry, runQueue) == QX_SV_VE_RUN_QUEUE);
static_assert(offsetof(VIEntry, sig) == QX_SV_VE_SIG && kVIEntrySig == QX_SV_VE_SIG_VALUE);
static_assert(offsetof(ExecQ, sig) == QX_SV_WQ_SIG && kExecQSig == QX_SV_WQ_SIG_VALUE);
static_assert(offsetof(ExecQ, count) == QX_SV_WQ_COUNT);
static_assert(offsetof(ExecContext, prEQ) == QX_SV_CTX_PREQ && offsetof(ExecContext, esIndex) == QX_SV_CTX_ES);
static_assert(offsetof(ExecContext, current) == QX_SV_CTX_CURRENT);
static_assert(offsetof(ExecContext, traceFlags) == QX_SV_CTX_TRACE);
static_assert(offsetof(ExecContext, priority) == QX_SV_CTX_PRIORITY && sizeof(ExecContext::priority) == 4);
static_assert(offsetof(QXCallRecord, callee) == QX_SV_CR_CALLEE && offsetof(QXCallRecord, callFlags) == QX_SV_CR_FLAGS);
static_assert(kCallInProgress == QX_SV_CALL_IN_PROGRESS);
static_assert(offsetof(QXDataSpaceHeader, vi) == QX_SV_DS_VI);
static_assert(offsetof(QXDataSpaceHeader, priority) == QX_SV_DS_PRIORITY && sizeof(QXDataSpaceHeader::priority) == 1);
static_assert(offsetof(QXDataSpaceHeader, callerDS) == QX_SV_DS_CALLER_DS);
static_assert(offsetof(QXDataSpaceHeader, viEntry) + offsetof(DSExecA, cachedESys) == QX_SV_DS_CACHED_ES);
static_assert(offsetof(QXDataSpaceHeader, viEntry) + offsetof(DSExecA, generation) == QX_SV_DS_GENERATION);
static_assert(offsetof(QXDataSpaceHeader, execArea2) + offsetof(DSExecB, esysChoice) == QX_SV_DS_ES_CHOICE);
static_assert(offsetof(QXDataSpaceHeader, execArea2) + offsetof(DSExecB, entered) == QX_SV_DS_ENTERED);
static_assert(offsetof(QXDataSpaceHeader, execArea2) + offsetof(DSExecB, callHasFlags) == QX_SV_DS_CALL_HAS_FLAGS);
static_assert(offsetof(QXDataSpaceHeader, execArea2) + offsetof(DSExecB, insideCall) == QX_SV_DS_INSIDE_CALL);
static_assert(offsetof(QXDataSpaceHeader, execArea2) + offsetof(DSExecB, nodeDebug) == QX_SV_DS_NODE_DEBUG);
static_assert(offsetof(QXDataSpaceHeader, execArea2) + offsetof(DSExecB, debugBits) == QX_SV_DS_DEBUG_BITS);
static_assert(offsetof(QXDataSpaceHeader, execArea3) + offsetof(DSExecC, entryBias) == QX_SV_DS_BIAS);
static_assert(offsetof(QXDataSpaceHeader, execArea3) + offsetof(DSExecC, entryBusy) == QX_SV_DS_BUSY);
static_assert(kEntryBiasRevoking == QX_SV_BIAS_REVOKING && kEntryBiasRevoked == QX_SV_BIAS_REVOKED);

namespace {

// Subroutine VIs' busy words: rung whenever a busy bit is cleared, so that a
// caller that found one set (state 6) goes on the moment it is free rather
// than after its 1 ms pause, which stays the bound of the wait. One doorbell
// for every VI: a caller woken for another VI's bit looks and waits again.
uInt32 gBusyBellWords[2] = {};

QxDoorbell BusyBell() {
    return QxDoorbell(gBusyBellWords, false, true);
}

void ClearBusyBit(uInt32* busy) {
    std::atomic_ref<uInt32>(*busy).fetch_and(~1u);
    BusyBell().Ring();
}

// The pause of an element in state 6 before it tries the entry again: until
// the busy bit it waits for is cleared, at most 1 ms.
void PauseForBusy(const QE* qe) {
    const QxDoorbell bell = BusyBell();
    uInt32 ticket = bell.Ticket(); // before the bit is looked at
    QXDataSpaceHeader* ds = qe->waitDS;
    VIEntry* e = ds ? DSEntry(ds) : nullptr;
    const uInt32* busy = nullptr;
    if (EntryOK(e) && (DSVI(ds)->viFlags & kVIFlagSubroutinePriority)) busy = static_cast<const uInt32*>(e->waiting);
    auto isBusy = [busy] { return !busy || (__atomic_load_n(busy, __ATOMIC_ACQUIRE) & 1u) != 0; };
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
    while (isBusy() && std::chrono::steady_clock::now() < end) {
        if (!bell.Wait(ticket, 1)) {
            SleepMs1(); // no doorbell: the plain pause
            return;
        }
        // Without the word to look at, any ring ends the pause (the entry
        // is simply tried again); else a ring for another VI's bit, or a
        // spurious wake-up, waits again for the rest of the millisecond.
        if (!busy) return;
        ticket = bell.Ticket();
    }
}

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
QE* NextLiveCaller(VIEntry* e, Released& released) {
    auto* wq = static_cast<ExecQ*>(e->waiting);
    QE* next = nullptr;
    if (!wq || wq->count == 0) return nullptr; // the usual case, without a call
    while ((next = DeQUnprotected(wq)) != nullptr) {
        if (!next->abortMark) break;
        if (!IsTargetRunner(next, EntryDS(e))) ClearCallInProgress(next);
        released.Add(next);
    }
    return next;
}

// The entry's queue of waiting callers; none for a subroutine VI's entry,
// which holds a busy word there.
ExecQ* WaitQueue(VIEntry* e) {
    auto* wq = static_cast<ExecQ*>(e->waiting);
    return wq && wq->sig == kExecQSig ? wq : nullptr;
}

// Whether callers wait in the entry's queue (a look without dsRights; the
// queue changes only under it).
bool CallersWait(VIEntry* e) {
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

// The running thread's token is tQXBiasToken (above), kBiasNoToken until it
// asks for one (and when all are taken: it then uses the shared protocol).
thread_local bool tBiasAsked = false;

// Tokens in use, one bit each; a thread gives its token back when it ends.
// An entry still biased to that token passes to the next thread that takes
// it: the release and the take order the two threads' uses of it.
std::atomic<uInt32> gTokensUsed[(kBiasTokens + 31) / 32];

struct TokenReturn {
    uInt8 token = 0;
    ~TokenReturn() {
        if (token) gTokensUsed[(token - 1) / 32].fetch_and(~(1u << ((token - 1) % 32)));
    }
};

uInt8 TakeToken() {
    for (int32 t = 0; t < kBiasTokens; ++t) {
        const uInt32 bit = 1u << (t % 32);
        if (!(gTokensUsed[t / 32].fetch_or(bit) & bit)) return uInt8(t + 1);
    }
    return kBiasNoToken;
}

// The running thread's token, taken on first use.
uInt8 OwnBiasToken() {
    if (!tBiasAsked) {
        tBiasAsked = true;
        const uInt8 t = TakeToken();
        if (t != kBiasNoToken) {
            static thread_local TokenReturn giveBack;
            giveBack.token = t;
            tQXBiasToken = t;
        }
    }
    return tQXBiasToken;
}

// Whether entries may be biased: the barrier works here. Asked once (the
// first call registers the process for it); once registered it cannot fail.
bool BiasUsable() {
    static const bool usable = pl::BarrierOnAllThreads();
    return usable;
}

uInt8* BiasOf(VIEntry* e) {
    return &DSC(EntryDS(e))->entryBias;
}
uInt8* BusyOf(VIEntry* e) {
    return &DSC(EntryDS(e))->entryBusy;
}
// Plain loads and stores on x86; acquire and release order the entry's
// other fields with the hand-over from one call to the next.
uInt8 LdByte(const uInt8* b) {
    return __atomic_load_n(b, __ATOMIC_ACQUIRE);
}
void StByte(uInt8* b, uInt8 v) {
    __atomic_store_n(b, v, __ATOMIC_RELEASE);
}

// The entry runs the shared protocol from now on (see above); a fresh entry
// becomes revoked at once, no thread having taken it by the biased entrance.
[[gnu::noinline]] void Unbias(VIEntry* e) {
    std::atomic_ref<uInt8> bias(*BiasOf(e));
    uInt8 b = bias.load();
    while (b != kBiasRevoked) {
        if (b == kBiasFresh) {
            if (bias.compare_exchange_strong(b, kBiasRevoked)) return;
            continue;
        }
        if (b == kBiasRevoking || bias.compare_exchange_strong(b, kBiasRevoking)) {
            if (!pl::BarrierOnAllThreads()) DWarn("the barrier of a biased entry's revocation failed");
            bias.store(kBiasRevoked);
            return;
        }
    }
}

// Takes a free entry whose bias is revoked for qe: no biased call inside
// (the busy byte, looked at once revoked was seen), then the owner by
// compare-and-swap.
bool ClaimRevoked(VIEntry* e, QE* qe) {
    if (std::atomic_ref<uInt8>(*BusyOf(e)).load()) return false;
    QE* none = nullptr;
    return std::atomic_ref<QE*>(e->owner).compare_exchange_strong(none, qe);
}

// Takes a free entry for qe (the shared protocol).
bool ClaimEntry(VIEntry* e, QE* qe) {
    if (std::atomic_ref<uInt8>(*BiasOf(e)).load() != kBiasRevoked) [[unlikely]]
        Unbias(e);
    return ClaimRevoked(e, qe);
}

void ServeLateCaller(VIEntry* e, ExecContext* c);

// A biased entrance that found the bias revoked after it set the busy byte:
// the byte is cleared and a caller that queued meanwhile (and saw it set) is
// served, as a biased exit would serve it.
[[gnu::noinline]] void BackOff(VIEntry* e, ExecContext* c) {
    StByte(BusyOf(e), 0);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (CallersWait(e)) ServeLateCaller(e, c);
}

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

// Whether the caller's run queue is served by one thread only: a caller on
// a queue that several threads serve resumes on whichever takes it next
// after it waits, and the first call from another of them would revoke the
// bias (one barrier on every thread per entry, for nothing kept).
bool OneThreadQueue(const ExecContext* c) {
    return c && c->prEQ && c->prEQ->threadCount <= 1;
}

// A fresh entry is biased to the thread of its first call when it can be
// (the caller's run queue has one thread); true when it now is this
// thread's.
bool BiasToThisThread(VIEntry* e, const ExecContext* c) {
    std::atomic_ref<uInt8> bias(*BiasOf(e));
    if (bias.load() != kBiasFresh) return false;
    const uInt8 me = OneThreadQueue(c) ? OwnBiasToken() : kBiasNoToken;
    uInt8 fresh = kBiasFresh;
    if (me == kBiasNoToken || !BiasUsable()) {
        bias.compare_exchange_strong(fresh, kBiasRevoked);
        return false;
    }
    return bias.compare_exchange_strong(fresh, me) || fresh == me;
}

// qe takes the entry, or waits in its queue when another caller is inside;
// dsRights held. Queued, it looks once more: an exit that freed the entry
// before the caller was queued did not see it, and an exit after this look
// finds it queued (the queue is looked at after the owner is cleared).
bool ClaimOrWait(VIEntry* e, QE* qe) {
    if (ClaimEntry(e, qe)) return true;
    ExecQ* wq = WaitQueue(e);
    if (!wq) {
        DWarn("subVI entrance into an entry without a callers' queue");
        return false;
    }
    EnQUnprotected(wq, qe);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!ClaimEntry(e, qe)) return false;
    RemQUnprotected(wq, qe);
    return true;
}

// The head of the highest non-empty level, left queued; dsRights held.
QE* PeekUnprotected(ExecQ* q) {
    for (int32 l = q->levels - 1; l >= 0; --l)
        if (q->lv[l].first) return q->lv[l].first;
    return nullptr;
}

// The entry element is not in use; by its owner, or under dsRights.
void EntryIdle(VIEntry* e) {
    Keep(e->entryQE.state, uInt8(kQEIdle));
    e->runQueue = nullptr;
    DSB(EntryDS(e))->entered = 0;
}

// ds now runs for caller: the call chain's link and the call record's
// callee; dsRights held.
void LinkCaller(QXDataSpaceHeader* ds, QE* caller) {
    ds->callerDS = uInt32(uintptr_t(caller->ds));
    if (QXCallRecord* r = CallOf(caller); r && !r->callee) r->callee = DSVI(ds);
}

// The entry, taken by a run that did not use the entry element, is handed to
// a waiting subVI caller; dsRights held.
void ClaimedFor(VIEntry* e, QE* caller) {
    QXDataSpaceHeader* ds = EntryDS(e);
    DSB(ds)->entered = 1;
    ++DSA(ds)->generation;
    LinkCaller(ds, caller);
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
Restart RestartEntry(VIEntry* e, PrEQ* on) {
    QE* eq = &e->entryQE;
    eq->codeAddr = DSB(EntryDS(e))->startCode;
    eq->ctx = nullptr;
    e->runQueue = on;
    return Restart{eq, on};
}

// Whether next, handed back by a subVI's entrance or exit with its code
// address, may run at once: the loop's pass between the two clumps would do
// nothing but run it. That is so when no tool watches the context (no trace
// or profile step to log), the time slice is not spent (no reset pending, no
// yield asked by the tick), the loop is to go on (no stop, no synchronous
// run ended), the main thread's event check rests in its hold-off, no
// occurrence handler or interrupt firing is pending for the thread, neither
// the run queue nor the deferred queue holds an element that a yield could
// pick, and next is neither being reset nor waiting for a busy subroutine,
// in a data space without node debugging and without a debugging state
// (pause, stepping, hilite: made on first use). Any of them sends the
// hand-back through the loop's pass as before. The words it reads are the
// loop's, fixed for its run.
//
// That next is this context's the entrance and the exit settle themselves:
// each gives the element it hands back the context whose current element it
// makes it, and the loop takes the hand-back only when that element is its
// own context's current one.
//
// Every word is there to be read, none to be tested for null first: a run
// that waits points restWord at a word that always rests (it makes no event
// check), and a thread without pending words at one that always reports a
// firing (its pass always asks OccurRunPending), and a run without
// synchronous element at a state that never ends.
//
// The ten words of the context and the block are looked at through one: the
// loops' event count (loopevents.h), which every writer that may make one of
// them ask for the pass raises after its write. A look that finds the ten
// quiet keeps the count it read before it looked (quietAt); while the count
// still reads that, they are quiet still, and the turn looks at the element
// alone. The state of a synchronous element is written by compiled code as
// well, which raises no count: a run with one looks at all its words every
// turn, as before.
//
// The loop's words are its chain block (QXClumpChain): QXClumpRun makes the
// turn's looks itself after a clump that handed an element back (the count
// against quietAt, then the element's), and runs that element in its own
// frame without coming back here; when the count has moved it comes back,
// and the loop's full look here decides. It reads the context's, the
// element's and the data space's words at the offsets asserted below. A
// look at the element added here is added there too.
constexpr uInt32 kNeverRests = 0;  // the hold-off of a run that looks after every clump
constexpr uInt32 kAlwaysRests = 1; // a run that waits: no event check at all
constexpr int32 kAlwaysPending = 1;
constexpr uInt8 kNoSynchRun = 1; // the state of a run without synchronous element: never ends
OccurHandlerRecord* const kNoHandler = nullptr;
constexpr uInt32 kNeverQuiet = 1; // the count a run with a synchronous element reads (its quietAt is 0)
QXClumpChain ChainOf(const ExecContext* c, const int32* runCount, const int32* deferredCount, const uInt32* restWord,
                     const OccurPendingWords& occur) {
    static_assert(sizeof(std::atomic<uInt32>) == sizeof(uInt32));
    QXClumpChain w{reinterpret_cast<const uInt32*>(&gExecWantedTrace),
                   restWord,
                   c->synchQE ? &c->synchQE->state : &kNoSynchRun,
                   runCount,
                   deferredCount,
                   occur.irqPending,
                   occur.queue,
                   &gQXLoopEvents,
                   0};
    // Never found quiet yet: the first turn looks. A run with a synchronous
    // element reads a count that never matches, and looks every turn.
    if (c->synchQE)
        w.events = &kNeverQuiet;
    else
        w.quietAt = __atomic_load_n(&gQXLoopEvents, __ATOMIC_ACQUIRE) - 1;
    if (!occur.queue) {
        w.irqPending = &kAlwaysPending;
        w.occurQueue = &kNoHandler;
    }
    return w;
}
static_assert(offsetof(QXClumpChain, wantedTrace) == 0 && offsetof(QXClumpChain, restWord) == 4);
static_assert(offsetof(QXClumpChain, synchState) == 8 && offsetof(QXClumpChain, runCount) == 12);
static_assert(offsetof(QXClumpChain, deferredCount) == 16 && offsetof(QXClumpChain, irqPending) == 20);
static_assert(offsetof(QXClumpChain, occurQueue) == 24 && offsetof(QXClumpChain, events) == 28);
static_assert(offsetof(QXClumpChain, quietAt) == 32);
static_assert(offsetof(ExecContext, current) == 16);
static_assert(offsetof(QE, ds) == 8 && offsetof(QE, codeAddr) == 12 && offsetof(QE, state) == 37);
static_assert(offsetof(QE, abortMark) == 38 && kQEBusyWait == 6);
static_assert(offsetof(QXDataSpaceHeader, execArea2) + offsetof(DSExecB, nodeDebug) == 228);
static_assert(offsetof(QXDataSpaceHeader, execArea3) + offsetof(DSExecC, debugState) == 316);
// The ten words, looked at one by one; when all are quiet, the event count
// read before the looks is kept (a run without synchronous element).
[[gnu::noinline]] bool LoopWordsQuiet(ExecContext* c, QXClumpChain& w) {
    auto ld = [](const auto* x) { return __atomic_load_n(x, __ATOMIC_ACQUIRE); };
    const uInt32 at = ld(w.events);
    if (c->traceFlags | ld(w.wantedTrace)) return false;
    if (ld(&c->timeSlice) != 1 || !ld(&c->keepRunning) || !ld(w.restWord) || !ld(w.synchState)) return false;
    if (ld(w.runCount) | ld(w.deferredCount)) return false;
    if (ld(w.irqPending) > 0 || ld(w.occurQueue) != nullptr) return false; // OccurMayRun
    if (w.events != &kNeverQuiet) w.quietAt = at;
    return true;
}
inline bool RunsAtOnce(ExecContext* c, QXClumpChain& w, QE* next) {
    if (__atomic_load_n(w.events, __ATOMIC_ACQUIRE) != w.quietAt && !LoopWordsQuiet(c, w)) return false;
    QXDataSpaceHeader* ds = next->ds;
    return !next->abortMark && next->state != kQEBusyWait && !DSB(ds)->nodeDebug && !DSC(ds)->debugState;
}

// Whether a proxy caller's run of target must take its entry: a VI that is
// not reentrant runs one call at a time.
bool TargetRunGated(QXDataSpaceHeader* target) {
    VIRec* vi = target ? DSVI(target) : nullptr;
    return vi && !(vi->viFlags & kVIFlagReentrant);
}

} // namespace

// ---- Data-space locks --------------------------------------------------------------

MgErr NewDSLocks(VIEntry* e, bool withMessageLock, bool subroutine) {
    if (!e) return kMgErrArg;
    e->dsRights = nullptr;
    e->dsMessageLock = nullptr;
    e->waiting = nullptr;
    MgErr err = ThMutexCreate(&e->dsRights, "dsRights");
    if (!err && withMessageLock) err = ThMutexCreate(&e->dsMessageLock, "dsMessageLock");
    if (!err) {
        if (subroutine) {
            e->waiting = DSNewPClr(sizeof(uInt32));
            if (!e->waiting) err = kMgErrMemFull;
        } else {
            ExecQ* q = nullptr;
            err = NewExecQ(&q, 5);
            e->waiting = q;
        }
    }
    if (err) {
        DisposeDSLocks(e);
        return err;
    }
    e->owner = nullptr;
    std::memset(&e->entryQE, 0, sizeof e->entryQE);
    e->runQueue = nullptr;
    e->sig = kVIEntrySig;
    return kMgErrNone;
}

void DisposeDSLocks(VIEntry* e) {
    if (!e) return;
    ThMutexDestroy(e->dsRights);
    ThMutexDestroy(e->dsMessageLock);
    if (e->waiting) {
        if (static_cast<ExecQ*>(e->waiting)->sig == kExecQSig)
            DisposeExecQ(static_cast<ExecQ*>(e->waiting));
        else
            DSDisposePtr(UPtr(e->waiting));
    }
    e->dsRights = e->dsMessageLock = nullptr;
    e->waiting = nullptr;
    e->owner = nullptr;
    std::memset(&e->entryQE, 0, sizeof e->entryQE);
    e->sig = 0;
}

bool ExecCheckCompiledCodeAddress(const void* p, size_t size, const char* what) {
    if (pl::BelowCompiledCodeLimit(p, size)) return true;
    DWarn("%s at 0x%lx lies above 2 GB: compiled code cannot tell its outputs there from substring records", what,
          (unsigned long)uintptr_t(p));
    return false;
}

MgErr ExecInitDataSpace(QXDataSpaceHeader* ds, bool subroutine) {
    if (!ds) return kMgErrArg;
    if (DSEntry(ds)->sig == kVIEntrySig) return kMgErrNone; // made already
    std::memset(ds->execArea2, 0, sizeof ds->execArea2);
    std::memset(ds->execArea3, 0, sizeof ds->execArea3);
    if (UHandle h = reinterpret_cast<UHandle>(uintptr_t(ds->dsHandle))) DSC(ds)->dsSize = AlignedDSPtrSize(h);
    // Compiled code would take its outputs there for substring records and
    // write through them elsewhere: no memory it can use.
    if (!ExecCheckCompiledCodeAddress(ds, size_t(DSC(ds)->dsSize > 0 ? DSC(ds)->dsSize : 0), "a data space"))
        return kMgErrMemFull;
    DSA(ds)->cachedESys = 0;
    DSA(ds)->generation = 0;
    MgErr err = NewDSLocks(DSEntry(ds), false, subroutine);
    if (err) return err;
    // A subroutine's entry is taken by its busy word: never biased.
    DSC(ds)->entryBias = subroutine ? kBiasRevoked : kBiasFresh;
    DSC(ds)->entryBusy = 0;
    std::memset(DSElement1(ds), 0, sizeof(QE));
    PrepareBuiltInElements(ds);
    DSB(ds)->esysChoice = 255;
    return kMgErrNone;
}

void PrepareBuiltInElements(QXDataSpaceHeader* ds) {
    QE* e1 = DSElement1(ds);
    e1->ds = ds;
    e1->index = 1;
    QE* eq = DSEntryQE(ds);
    eq->ds = ds;
    eq->index = 2;
    eq->fireCount = 1;
}

void ExecDisposeDataSpace(QXDataSpaceHeader* ds) {
    if (!ds || DSEntry(ds)->sig != kVIEntrySig) return;
    WaitDataSpaceIdle(ds);
    TraceToolForgetDS(ds);
    ProfFreeStatsForDS(ds);
    DisposeProbeVIsOfDS(reinterpret_cast<UHandle>(uintptr_t(ds->dsHandle)));
    ResetDSRemove(ds);
    ExecDropInternalEventsFor(ds);
    DisposeDSDebug(ds);
    DisposeDSLocks(DSEntry(ds));
    QXReleaseCodeProcTable(ds); // the table made for its code, if any
    DSB(ds)->params = nullptr;  // lives inside the data space
    if (DSB(ds)->abortCallbacks) {
        DSDisposePtr(UPtr(DSB(ds)->abortCallbacks));
        DSB(ds)->abortCallbacks = nullptr;
    }
}

void HoldProfileMutex(bool hold) {
    ThMutex m = ExecProfileMutex();
    if (hold) {
        if (tProfileHolds++ == 0) ThMutexAcquire(m);
    } else if (tProfileHolds > 0 && --tProfileHolds == 0) {
        ThMutexRelease(m);
    }
}

void ProfileLock(bool acquire, bool onUIThread) {
    if (onUIThread) return HoldProfileMutex(acquire);
    ThMutex m = ExecProfileMutex();
    if (acquire)
        ThMutexAcquire(m);
    else
        ThMutexRelease(m);
}

// ---- The loop -------------------------------------------------------------------------

int32 ExecLoop(ExecContext* c, int32 wait) {
    if (!c || !c->prEQ) return 0;
    PrEQ* p = c->prEQ;
    ExecQ* const runQ = p->runQ;
    const bool ui = c->esIndex == 0;
    bool freeRun = false;
    if (ui && !c->synchQE) {
        ThMutexAcquire(p->lock);
        p->waiting = 0;
        ThMutexRelease(p->lock);
        freeRun = true;
    }
    OccurRunPending(int32(c->occurIndex));
    tQXHandedBack = nullptr; // a mark left by a call made outside any loop
    // The pass's own look: a call only when a handler or an interrupt-table
    // firing is pending for this thread.
    const OccurPendingWords occurWords = OccurPendingWordsOf(int32(c->occurIndex));
    // Without waiting, each pass asks for window events, and that asks the
    // user-interface thread's occurrences to run first: for the context that
    // serves them, the pass's own run would find nothing new.
    const bool eventCheckRunsOccurrences = !wait && int32(c->occurIndex) == WGetUIThreadIndex();
    // The event check of a run without waiting rests for the hold-off (whole
    // ticks of the countdown service, which lowers the word) after a look
    // that found nothing; posting an event or a host message, opening a modal
    // section and an urgent interrupt occurrence clear the word. Without time
    // slicing the hold-off is 0 and every pass looks.
    const uInt32 holdOff = wait ? 0u : ExecEventHoldOff();
    uInt32* const holdWord = holdOff ? CDMgrSharedCountdownWord() : nullptr;
    // A run without waiting looks for events after every clump unless its
    // check rests in the hold-off: without one it runs nothing at once.
    const uInt32* const restWord = wait ? &kAlwaysRests : holdWord ? holdWord : &kNeverRests;
    QXClumpChain quiet = ChainOf(c, &runQ->count, &p->deferredQ->count, restWord, occurWords);
    bool justDequeued = false;
    bool stopWith = false;
    for (int32 guard = 0;; ++guard) {
        QE* qe = c->current;
        if (!qe) {
            if (c->traceFlags) ExecNoteIdle(c);
            qe = DeqExecQ(p, wait, c);
            if (!Ld(c->keepRunning)) {
                if (qe) {
                    St(c->current, qe);
                    stopWith = true;
                }
                break;
            }
            if (!qe) {
                if (wait && Ld(c->keepRunning)) DWarn("DeqExecQ with wait returned NULL!!");
                break;
            }
            St(c->current, qe);
            justDequeued = true;
            if (wait && qe->state == kQEBusyWait) PauseForBusy(qe);
        }
        if (Ld(c->timeSlice) != 1) St(c->timeSlice, int32(1));
        if (!qe->codeAddr) {
            DWarn("no pc for current element qe:0x%lx", (unsigned long)uintptr_t(qe));
            St(c->current, static_cast<QE*>(nullptr));
            continue;
        }
        Keep(qe->ctx, c);
        ExecNoteRuns(c, qe);
        uInt32 r = QXClumpRun(c, justDequeued ? uInt32(wait) : 0u, qe, &quiet);
        justDequeued = false;
        // After an answer of 0 the element is no longer ours: a completion
        // (ScheduleQE) may already have put it on a run queue, and another
        // thread of this system may be running it at its resume address.
        // Nothing of it is touched below then, only this context.
        QE* cur = c->current;
        // A subVI's entrance or exit that made an element current runs it
        // at once while the pass between would do nothing (RunsAtOnce): a
        // call and its return then cost no pass of the loop. QXClumpRun
        // already ran every such element it could in its own frame; what
        // it left marked is looked at once more here. Each is one more turn
        // of this loop, never a nested call: the C stack stays flat however
        // deep the calls go.
        while (QE* handedBack = tQXHandedBack) {
            tQXHandedBack = nullptr;
            if (!r || cur != handedBack || !RunsAtOnce(c, quiet, cur)) break;
            cur->codeAddr = r;
            r = QXClumpRun(c, 0u, cur, &quiet);
            cur = c->current;
        }
        if (r && cur) {
            cur->codeAddr = r;
            // An element that its own clump already put on the run queue is
            // not also kept current: it would run twice.
            if (QEMaybeLinkedIn(runQ, cur) && QEQueuedOn(p, cur)) {
                DWarn("element 0x%lx both queued and current; left on its queue", (unsigned long)uintptr_t(cur));
                St(c->current, static_cast<QE*>(nullptr));
            }
        } else {
            St(c->current, static_cast<QE*>(nullptr));
        }
        if (c->synchQE && Ld(c->synchQE->state) == 0) {
            St(c->keepRunning, uInt32(0));
            QXNoteLoopEvent();
        }
        if (c->current && c->traceFlags) ExecNoteScheduled(c, c->current);
        bool events = false, skipYield = false, looked = false;
        if (!wait) {
            if (!holdWord) {
                events = WEventAvail() != 0;
                looked = true;
            } else if (std::atomic_ref<uInt32>(*holdWord).load(std::memory_order_relaxed) == 0) {
                // Set before the look: a post after it clears the word again,
                // so no event waits out the hold-off.
                std::atomic_ref<uInt32>(*holdWord).exchange(holdOff);
                events = WEventAvail() != 0;
                looked = true;
                if (events) {
                    std::atomic_ref<uInt32>(*holdWord).store(0); // look again next time
                    QXNoteLoopEvent();
                }
            }
        } else if (Ld(c->timeSlice) == 0) {
            if (ui) {
                if (c->current && !c->inlineCaller && PrEQMayYield(p)) {
                    QE* next = YieldQE(p, c->current);
                    if (next != c->current) justDequeued = true;
                    St(c->current, next);
                }
                skipYield = true;
            }
            ThPumpMainLoop(int32(c->pumpWord));
        }
        if ((!eventCheckRunsOccurrences || !looked) && OccurMayRun(occurWords)) OccurRunPending(int32(c->occurIndex));
        if (events || !Ld(c->keepRunning)) {
            stopWith = c->current != nullptr;
            break;
        }
        if (c->current && c->current->state == kQEBusyWait) PauseForBusy(c->current);
        if (c->current && !c->inlineCaller && !skipYield && PrEQMayYield(p)) {
            QE* next = YieldQE(p, c->current);
            if (next != c->current) justDequeued = true;
            St(c->current, next);
        }
        (void)guard;
    }
    if (stopWith) {
        if (!c->inlineCaller) {
            MergeDeferredAndEnq(p, c->current);
            St(c->current, static_cast<QE*>(nullptr));
        } else if (Ld(p->deferredQ->count)) {
            MergeDeferredAndEnq(p, nullptr);
        }
    } else {
        St(c->current, static_cast<QE*>(nullptr));
        if (Ld(p->deferredQ->count)) MergeDeferredAndEnq(p, nullptr);
    }
    if (ui && freeRun) {
        bool work;
        {
            ThMutexLock hold(p->lock);
            p->waiting = 1;
            work = p->runQ->count > 0 || p->deferredQ->count > 0;
        }
        if (work || c->current || OccurThreadHasPending(int32(c->occurIndex))) {
            if (const PrEQWakeProc wake = __atomic_load_n(&p->wake, __ATOMIC_ACQUIRE)) wake();
        }
    }
    if (Ld(c->timeSlice) != 0) {
        St(c->timeSlice, int32(0));
        QXNoteLoopEvent(); // a loop this one ran inside goes on with its slice spent
    }
    return 0;
}

int32 ExecBackgroundStep() {
    if (IsExecutingVICode()) return 0;
    ExecContext* c = MainExecContext();
    if (!c || !ExecInitialised() || CurExecContext() != c) return 0;
    if (c->parked && c->parked == c->current && !c->inlineCaller) c->current = nullptr;
    bool old = SetNestedExecFlag(true);
    ExecLoop(c, 0);
    SetNestedExecFlag(old);
    if (!c->current && c->parked) c->current = c->parked;
    bool work = c->current || ExecQCount(c->prEQ->runQ) > 0;
    return work ? 2 : 0;
}

int32 SynchGo(ExecContext* c, QXDataSpaceHeader* ds) {
    if (!c || !ds || !DSB(ds)->callObject) {
        DWarn("NULL ar, You must call SynchGo on a ProxyCaller");
        return 1;
    }
    QE* savedCur = c->current;
    QE* savedSynch = c->synchQE;
    QE* savedParked = c->parked;
    uInt32 savedKeep = Ld(c->keepRunning);
    uInt32 savedInLoop = Ld(c->inLoop);
    QE* savedInline = c->inlineCaller;
    c->inlineCaller = nullptr;
    St(DSC(ds)->callObjBusy, uInt32(1));
    VIRec* vi = DSVI(ds);
    if (vi) SetVIEState(vi, (GetVIEState(vi) & 12) | 2);
    DSA(ds)->cachedESys = int32(c->esIndex);
    DSC(ds)->synchCtx = c;
    StartDataSpace(ds, ds->priority, false);
    QE* e1 = DSElement1(ds);
    e1->ctx = c;
    c->synchQE = e1;
    St(c->current, e1);
    St(c->keepRunning, uInt32(1));
    St(c->inLoop, uInt32(1));
    bool ui = c->esIndex == 0;
    bool oldNested = ui ? SetNestedExecFlag(true) : false;
    ExecLoop(c, 1);
    if (ui) SetNestedExecFlag(oldNested);
    St(c->current, savedCur);
    c->synchQE = savedSynch;
    c->parked = savedParked;
    St(c->keepRunning, savedSynch ? uInt32(Ld(savedSynch->state) != 0) : savedKeep);
    QXNoteLoopEvent(); // the outer loop's words are its own again
    St(c->inLoop, savedInLoop);
    c->inlineCaller = savedInline;
    DSC(ds)->synchCtx = nullptr;
    if (vi) SetVIEState(vi, (GetVIEState(vi) & 12) | 1);
    // The last touch of the clone and its proxy caller: from here on the
    // clean-up may dispose of them.
    St(DSC(ds)->callObjBusy, uInt32(0));
    PxCallerCallLeft();
    return 0;
}

// ---- Scheduling ------------------------------------------------------------------------

int32 CondSchedClmp(QE* qe, int32 kind, int32 schedule, QE* thisQE) noexcept {
    if (!qe) return 0;
    if (thisQE && thisQE->ctx && thisQE->ctx->traceFlags) ExecNoteScheduled(thisQE->ctx, thisQE);
    // The last input schedules the element (its count stays 1); every other
    // input only counts down. One compare-and-swap per step: two inputs on two
    // threads can neither both count down past the last one nor both schedule.
    std::atomic_ref<int32> fc(qe->fireCount);
    int32 count = fc.load();
    bool warned = false;
    while (count != 1) {
        if (count == 0 && !warned) {
            DWarn("zero shortCount!! in CondSchedClmp()");
            warned = true;
        }
        if (fc.compare_exchange_weak(count, count - 1)) return 0;
    }
    if (schedule) {
        QXDataSpaceHeader* ds = qe->ds;
        PrEQ* p = nullptr;
        if (kind == -1)
            p = ds ? DSEntry(ds)->runQueue : nullptr;
        else
            p = ESysPrEQ(ESysIndexOf(ds ? ds->priority : 1, kind));
        if (!p) {
            ScheduleQE(qe);
            return 1;
        }
        EnqExecQ(p, qe);
        return 1;
    }
    if (!thisQE) {
        DWarn("NULL thisQE in CondSchedClmp()");
        return 1;
    }
    if (qe != thisQE && thisQE->ctx) {
        qe->ctx = thisQE->ctx;
        St(thisQE->ctx->current, qe);
    }
    return 1;
}

// The rare paths of the entrance and the exit, out of line: the call path
// itself then needs no stack frame of its own for them.
namespace {

[[gnu::noinline, gnu::cold]] int32 BadEntrance() {
    DWarn("NULL or bad VIEntry pointer in VIEntrance");
    return 0;
}

// Whether the debugger watches calls of ds made by caller: the data space
// has a panel and is not entered by its own element (node debugging, the
// byte the call path looks at first, is on).
bool DebuggerWatchesCall(QXDataSpaceHeader* ds, const QE* caller) {
    return ds->fpHeap != 0 && caller != DSElement1(ds);
}

// A call of a data space with node debugging on, just claimed by callerQE:
// the debugger hears that the VI was entered, unless a call already is.
[[gnu::noinline, gnu::cold]] void NoteEntered(ExecContext* cctx, QE* callerQE, QXDataSpaceHeader* ds) {
    if (DebuggerWatchesCall(ds, callerQE) && !std::atomic_ref<uInt8>(DSB(ds)->insideCall).load())
        NoteDebugEntry(cctx, DSVI(ds), kDebugNoteEntered, ds);
}

// Whether the exit of a call may have a note to make: node debugging is on,
// or it was when the call was noted (the byte is cleared however the option
// changed meanwhile: left set, a later resume would take a stale caller).
// The two bytes are neighbours: one look at both (the byte is this exit's
// own, the option a plain flag).
static_assert(offsetof(DSExecB, nodeDebug) == offsetof(DSExecB, insideCall) + 1);
bool ExitMayNote(QXDataSpaceHeader* ds) {
    uInt16 both;
    std::memcpy(&both, &DSB(ds)->insideCall, sizeof both);
    return both != 0;
}

// The last call of a watched data space leaves it (no caller waits):
// whether the debugger is to hear of it. An exit whose entry element stays
// here for the next caller (result 0) leaves a noted call in place.
bool NotesLeft(QXDataSpaceHeader* ds, const QE* caller, bool resultZero) {
    return DebuggerWatchesCall(ds, caller) && (!resultZero || !std::atomic_ref<uInt8>(DSB(ds)->insideCall).load());
}
// Answers c: handed back in the register it came in, the exit keeps no copy
// of its own across the call.
[[gnu::noinline, gnu::cold]] ExecContext* NoteLeft(ExecContext* c, QE* caller, QXDataSpaceHeader* ds) {
    if (NotesLeft(ds, caller, false)) NoteDebugEntry(c, DSVI(ds), kDebugNoteLeft, ds);
    return c;
}

// A subroutine VI's entry has a busy word and no callers' queue: only wrong
// code enters it through VIEntrance, and a caller that finds it taken would
// wait in no queue, for good. The call fails instead, as a skipped call that
// could not be made fails: the caller waits (state 2) and its code hears of
// the error, which resets the run that made the call.
[[gnu::noinline, gnu::cold]] void RefuseEntrance(QE* callerQE, VIEntry* e) {
    DWarn("subVI entrance into an entry without a callers' queue");
    QXDataSpaceHeader* ds = EntryDS(e);
    QXCallRecord* r = CallOf(callerQE);
    ClearCallInProgress(callerQE);
    callerQE->state = kQEWaiting2;
    NotifySkippedCall(callerQE->ds, r ? r->node : 0, kMgErrGeneric, DSVI(ds));
}

// The entrance of a traced, aborted or contended call: true when the caller
// took the entry, false when it was requeued (aborted) or waits in the queue.
[[gnu::noinline]] bool EntranceSlow(QE* callerQE, VIEntry* e, ExecContext* cctx) {
    if (cctx && (cctx->traceFlags & 2u)) TraceToolLogVIEvent(TraceToolIdOf(EntryDS(e)));
    if (callerQE->abortMark == 1) {
        ClearCallInProgress(callerQE);
        Requeue(callerQE);
        return false;
    }
    // A fresh entry is biased to this thread by its first call. Else a free
    // entry is taken with one compare-and-swap; only a caller that finds it
    // taken goes to dsRights to wait in its queue.
    if (BiasToThisThread(e, cctx) && EnterBiased(e, EntryDS(e), callerQE, cctx)) return true;
    if (ClaimEntry(e, callerQE)) return true;
    if (!WaitQueue(e)) [[unlikely]] {
        RefuseEntrance(callerQE, e);
        return false;
    }
    ThMutexLock hold(e->dsRights);
    return ClaimOrWait(e, callerQE);
}

// The callee runs on another run queue than its caller's context.
[[gnu::noinline]] int32 EnterElsewhere(VIEntry* e, ExecContext* cctx) {
    QXDataSpaceHeader* ds = EntryDS(e);
    QE* eq = &e->entryQE;
    PrEQ* target;
    if (DSB(ds)->esysChoice != 255)
        target = ESysPrEQ(DSA(ds)->cachedESys);
    else if (cctx && cctx->kind == kExecKindExtra)
        target = cctx->prEQ;
    else
        target = ESysPrEQ(ESysIndexOf(ds->priority, cctx ? int32(cctx->kind) : 1));
    eq->codeAddr = DSB(ds)->startCode;
    eq->stage = kRunStageRunning;
    eq->ctx = nullptr;
    e->runQueue = target;
    if (target) EnqExecQ(target, eq);
    return 0;
}

// The callee runs inline: the entry element becomes the caller context's
// current element, handed back to the loop.
inline int32 EnterInline(VIEntry* e, ExecContext* cctx) {
    QE* eq = &e->entryQE;
    Keep(eq->ctx, cctx);
    e->runQueue = cctx->prEQ;
    St(cctx->current, eq);
    tQXHandedBack = eq;
    return 1;
}

// The entrance of a call that runs elsewhere or into a data space with node
// debugging on (the debugger hears of it before the callee can run).
[[gnu::noinline]] int32 EnterNoted(VIEntry* e, QE* callerQE, ExecContext* cctx, bool elsewhere) {
    QXDataSpaceHeader* ds = EntryDS(e);
    if (DSB(ds)->nodeDebug) NoteEntered(cctx, callerQE, ds);
    return elsewhere ? EnterElsewhere(e, cctx) : EnterInline(e, cctx);
}

} // namespace

namespace {

// The bit of value 2 in the debug byte: a call with flags in the upper half
// (set again on a call after the callee's node debugging cleared it).
[[gnu::noinline, gnu::cold]] void MarkCallDebugFlags(QXDataSpaceHeader* ds) {
    DSB(ds)->debugBits |= 2;
}

template <bool kWithContext>
[[gnu::always_inline]] inline int32 Place(VIEntry* e, QXDataSpaceHeader* ds, QE* callerQE, ExecContext* cctx);

// The entry is the caller's: nothing below is written by anyone else until
// its exit hands the entry on. kWithContext: the caller has a context.
template <bool kWithContext>
[[gnu::always_inline]] inline int32 Entered(VIEntry* e, QXDataSpaceHeader* ds, QE* callerQE, ExecContext* cctx) {
    if (kWithContext && !cctx) __builtin_unreachable();
    DSB(ds)->entered = 1;
    ++DSA(ds)->generation;
    Keep(ds->callerDS, uInt32(uintptr_t(callerQE->ds))); // the call chain's link
    if (QXCallRecord* r = CallOf(callerQE)) {
        if (!r->callee) r->callee = DSVI(ds);
        // A call marked in progress has flags in the upper half: one test
        // for that usual case, which sets both marks (each stored only when
        // not set already).
        const uInt32 flags = r->callFlags;
        if (flags > 0xFFFFu) [[likely]] {
            if (!(DSB(ds)->debugBits & 2)) [[unlikely]]
                MarkCallDebugFlags(ds);
            if (DSB(ds)->callHasFlags != 1) [[unlikely]]
                DSB(ds)->callHasFlags = 1;
        } else {
            DSB(ds)->callHasFlags = uInt8(flags ? 1 : 0);
        }
    }
    return Place<kWithContext>(e, ds, callerQE, cctx);
}

// The claimed and marked call placed: inline on the caller's context, or
// elsewhere; the debugger told first when it listens.
template <bool kWithContext>
[[gnu::always_inline]] inline int32 Place(VIEntry* e, QXDataSpaceHeader* ds, QE* callerQE, ExecContext* cctx) {
    if (kWithContext && !cctx) __builtin_unreachable();
    const uInt8 choice = DSB(ds)->esysChoice;
    const int32 callerPrio = cctx ? cctx->priority : 1;
    const bool other = (choice != 255 && cctx && DSA(ds)->cachedESys != int32(cctx->esIndex)) ||
                       (choice == 255 && ds->priority > callerPrio);
    // One test for the rare cases: a callee placed elsewhere, a call the
    // debugger is to hear of.
    if (other || !cctx || DSB(ds)->nodeDebug) [[unlikely]]
        return EnterNoted(e, callerQE, cctx, other || !cctx);
    return EnterInline(e, cctx);
}

// The entrance of a call that the biased entrance did not take: traced,
// aborted, contended, shared, or made by an element without a context (which
// may still take an entry biased to this thread).
[[gnu::noinline]] int32 EnterSlow(QE* callerQE, VIEntry* e, ExecContext* cctx) {
    QXDataSpaceHeader* ds = EntryDS(e);
    if (!cctx && callerQE->abortMark != 1 && EnterBiased(e, ds, callerQE, cctx))
        return Entered<false>(e, ds, callerQE, cctx);
    if (!EntranceSlow(callerQE, e, cctx)) return 0;
    return Entered<false>(e, ds, callerQE, cctx);
}

} // namespace

// VIEntrance itself is the usual path in assembly (subvicall.S), which comes
// here for every other case.
int32 QXVIEntranceAll(QE* callerQE, VIEntry* e) noexcept {
    if (!EntryOK(e) || !callerQE) [[unlikely]]
        return BadEntrance();
    ExecContext* cctx = callerQE->ctx;
    Keep(callerQE->callerCtx, cctx);
    // Untraced and not aborted, a free entry biased to this thread is taken
    // with plain stores, and a free entry of the shared protocol (the entry
    // of a callee called from a run queue that several threads serve) with
    // one compare-and-swap, as the slow path would take it.
    QXDataSpaceHeader* const ds = EntryDS(e);
    if (cctx && !(cctx->traceFlags & 2u) && callerQE->abortMark != 1 &&
        (EnterBiased(e, ds, callerQE, cctx) || ClaimShared(e, callerQE))) [[likely]]
        return Entered<true>(e, ds, callerQE, cctx);
    return EnterSlow(callerQE, e, cctx);
}

int32 QXVIEntranceSlow(QE* callerQE, VIEntry* e) noexcept {
    return EnterSlow(callerQE, e, callerQE->ctx);
}

int32 QXVIEntranceBackOff(QE* callerQE, VIEntry* e) noexcept {
    ExecContext* const cctx = callerQE->ctx;
    BackOff(e, cctx);
    if (ClaimShared(e, callerQE)) return Entered<true>(e, EntryDS(e), callerQE, cctx);
    return EnterSlow(callerQE, e, cctx);
}

int32 QXVIEntrancePlace(QE* callerQE, VIEntry* e) noexcept {
    return Place<true>(e, EntryDS(e), callerQE, callerQE->ctx);
}

// VIExit's answer has one meaning for every caller (compiled code, the proxy
// callee's run procedure, the fixtures' code):
//   a caller element  the caller continues on this thread and is now the
//                     context's current element;
//   1                 nothing continues here (the caller went to its own run
//                     queue; also for a bad entry or an entry without caller);
//   0                 the entry element stays this thread's current element
//                     and serves the next waiting caller: the callee's code
//                     goes on at the data space's start code (the caller, if
//                     it was not to continue here, went to its own queue).
// With the first two answers a next waiting caller is served by the entry
// element queued where it restarts; with 0 the entry element is on no queue.
namespace {

// A caller queued while the entry was being freed without dsRights is
// served as the exit would have served it: the entry element restarts for
// it (on its run queue when the callee runs where its caller does, else on
// the exiting context's), or a proxy caller's run takes the entry. A caller
// that took the free entry meanwhile keeps it; its exit serves the queue.
[[gnu::noinline]] void ServeLateCaller(VIEntry* e, ExecContext* c) {
    QXDataSpaceHeader* ds = EntryDS(e);
    Released released;
    QE* runner = nullptr;
    Restart restart;
    {
        ThMutexLock hold(e->dsRights);
        ExecQ* wq = WaitQueue(e);
        while (wq && wq->count > 0 && !Ld(e->owner)) {
            QE* next = PeekUnprotected(wq);
            if (!next) break;
            if (next->abortMark) {
                DeQUnprotected(wq); // the head: released, not served
                if (!IsTargetRunner(next, ds)) ClearCallInProgress(next);
                released.Add(next);
                continue;
            }
            if (!ClaimEntry(e, next)) break;
            DeQUnprotected(wq);
            if (IsTargetRunner(next, ds)) {
                runner = next;
            } else {
                ClaimedFor(e, next);
                e->entryQE.state = kQEStarted;
                PrEQ* on = DSB(ds)->esysChoice == 255 && next->ctx && c && next->ctx->prEQ != c->prEQ
                               ? next->ctx->prEQ
                               : (c ? c->prEQ : ContextQueue(next));
                restart = RestartEntry(e, on);
            }
            break;
        }
    }
    released.RequeueAll();
    if (runner) Requeue(runner);
    restart.Queue();
}

// The caller's side of the exit, once the entry is free: its call's mark
// cleared, it continues here or goes to its own run queue. kMayWait: callers
// may have queued meanwhile and are served (a call of the shared protocol,
// or a biased one whose bias is being revoked); kWithContext: c is known.
template <bool kMayWait, bool kWithContext>
[[gnu::always_inline]] inline uInt32 ContinueCaller(VIEntry* e, ExecContext* c, QE* caller) {
    if (kWithContext && !c) __builtin_unreachable();
    ClearCallInProgress(caller);
    ExecContext* const cc = caller->ctx;
    const bool here = c && (cc == c || (cc && cc->prEQ == c->prEQ));
    if (here) {
        Keep(caller->ctx, c);
        St(c->current, caller);
        tQXHandedBack = caller;
    }
    if (kMayWait && CallersWait(e)) [[unlikely]]
        ServeLateCaller(e, c);
    if (!here) {
        Requeue(caller);
        return 1;
    }
    return uInt32(uintptr_t(caller));
}

// A biased call whose exit found the bias being revoked (or revoked) after it
// freed the entry: it looks at the queue as an exit of the shared protocol
// does after its exchange.
[[gnu::noinline]] uInt32 ContinueCallerRevoked(VIEntry* e, ExecContext* c, QE* caller) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return ContinueCaller<true, false>(e, c, caller);
}

// VIExit when no caller waits: the caller continues here when it runs on
// this context's run queue, else it goes to its own. Everything of the
// entry is settled before the owner is cleared: the next caller may take
// the entry the moment it is.
//
// The caller's own fields (its call record's mark, its context) and this
// context's current element are written after the owner is cleared: the
// caller is on no queue and runs nowhere until this exit continues it here
// or queues it, and the next owner of the entry touches neither, so the
// exchange does not wait for those stores.
template <bool kWithContext>
[[gnu::always_inline]] inline uInt32 ExitRelease(VIEntry* e, QXDataSpaceHeader* ds, ExecContext* c, QE* caller,
                                                 bool biased);

template <bool kWithContext>
[[gnu::always_inline]] inline uInt32 ExitToCaller(VIEntry* e, QXDataSpaceHeader* ds, ExecContext* c, QE* caller,
                                                  bool biased) {
    QE* eq = &e->entryQE;
    ++DSA(ds)->generation;
    Keep(eq->state, uInt8(kQEIdle)); // EntryIdle
    e->runQueue = nullptr;
    DSB(ds)->entered = 0;
    if (eq->abortMark) eq->abortMark = 0;
    // While the entry is still this call's: the next caller's entrance may
    // note its own call the moment the entry is free.
    if (ExitMayNote(ds)) [[unlikely]]
        c = NoteLeft(c, caller, ds);
    return ExitRelease<kWithContext>(e, ds, c, caller, biased);
}

// The settled entry freed, the caller continued.
template <bool kWithContext>
[[gnu::always_inline]] inline uInt32 ExitRelease(VIEntry* e, QXDataSpaceHeader* ds, ExecContext* c, QE* caller,
                                                 bool biased) {
    // A call that came in by the biased entrance leaves with plain stores,
    // the owner before the busy byte; it looks for queued callers only when
    // the bias is being revoked or was (see the biased entrance).
    if (biased) {
        std::atomic_ref<QE*>(e->owner).store(nullptr, std::memory_order_relaxed);
        StByte(&DSC(ds)->entryBusy, 0);
        std::atomic_signal_fence(std::memory_order_seq_cst); // the stores, then the read
        if (LdByte(&DSC(ds)->entryBias) >= kBiasRevoking) [[unlikely]]
            return ContinueCallerRevoked(e, c, caller);
        return ContinueCaller<false, kWithContext>(e, c, caller);
    }
    std::atomic_ref<QE*>(e->owner).exchange(nullptr);
    return ContinueCaller<true, kWithContext>(e, c, caller);
}

} // namespace

namespace {

[[gnu::noinline, gnu::cold]] uInt32 BadExit(bool noCaller) {
    if (noCaller)
        DWarn("why no caller in VIExit");
    else
        DWarn("NULL or bad VIEntry pointer in VIExit");
    return 1;
}

[[gnu::noinline]] void NoteTracedExit(ExecContext* c, QXDataSpaceHeader* ds) {
    if ((c->traceFlags & 1u) && ProfHasStats(ds)) ProfileVIExit(ds);
    if (c->traceFlags & 2u) TraceToolLogVIEvent(kTraceVIExitBit | TraceToolIdOf(ds));
}

uInt32 ExitToNextCaller(VIEntry* e, ExecContext* c);

} // namespace

namespace {

// The exit of a call whose entry element runs on context c; without one
// (kWithContext false) c is the running thread's, or none.
template <bool kWithContext> [[gnu::always_inline]] inline uInt32 ExitOn(VIEntry* e, ExecContext* c) {
    if (kWithContext && !c) __builtin_unreachable();
    if (c && c->traceFlags) [[unlikely]]
        NoteTracedExit(c, EntryDS(e));
    QE* const caller = Ld(e->owner);
    if (!caller) [[unlikely]]
        return BadExit(true);
    // No caller waits: the entry becomes free without dsRights. A call
    // that came in by the biased entrance frees it with plain stores and
    // reads the bias byte only after them: callers queue only once the bias
    // is being revoked, and those that queued while this call was inside
    // are served as late callers (ServeLateCaller), once the entry is free.
    QXDataSpaceHeader* const ds = EntryDS(e);
    if (LdByte(&DSC(ds)->entryBusy)) [[likely]]
        return ExitToCaller<kWithContext>(e, ds, c, caller, true);
    if (!CallersWait(e)) return ExitToCaller<kWithContext>(e, ds, c, caller, false);
    return ExitToNextCaller(e, c);
}

[[gnu::noinline]] uInt32 ExitWithoutContext(VIEntry* e) {
    return ExitOn<false>(e, CurExecContext());
}

} // namespace

// VIExit itself is the usual path in assembly (subvicall.S), which comes here
// for every other case, or to finish what it began.
uInt32 QXVIExitAll(VIEntry* e) noexcept {
    if (!EntryOK(e)) [[unlikely]]
        return BadExit(false);
    if (ExecContext* c = e->entryQE.ctx) [[likely]]
        return ExitOn<true>(e, c);
    return ExitWithoutContext(e);
}

uInt32 QXVIExitNotedBiased(VIEntry* e, ExecContext* c, QE* caller) noexcept {
    QXDataSpaceHeader* const ds = EntryDS(e);
    return ExitRelease<true>(e, ds, NoteLeft(c, caller, ds), caller, true);
}

uInt32 QXVIExitNotedShared(VIEntry* e, ExecContext* c, QE* caller) noexcept {
    QXDataSpaceHeader* const ds = EntryDS(e);
    return ExitRelease<true>(e, ds, NoteLeft(c, caller, ds), caller, false);
}

uInt32 QXVIExitRevoked(VIEntry* e, ExecContext* c, QE* caller) noexcept {
    return ContinueCallerRevoked(e, c, caller);
}

uInt32 QXVIExitContinue(VIEntry* e, ExecContext* c, QE* caller) noexcept {
    return ContinueCaller<true, true>(e, c, caller);
}

uInt32 QXVIExitContinueBiased(VIEntry* e, ExecContext* c, QE* caller) noexcept {
    return ContinueCaller<false, true>(e, c, caller);
}

uInt32 QXVIExitServe(VIEntry* e, ExecContext* c, QE* caller) noexcept {
    ServeLateCaller(e, c);
    return uInt32(uintptr_t(caller));
}

namespace {

// VIExit with callers queued: the entry passes to the next under dsRights.
[[gnu::noinline]] uInt32 ExitToNextCaller(VIEntry* e, ExecContext* c) {
    QXDataSpaceHeader* ds = EntryDS(e);
    QE* eq = &e->entryQE;
    ThMutexEnter(e->dsRights);
    QE* caller = e->owner;
    ClearCallInProgress(caller);
    ++DSA(ds)->generation;
    uInt32 result;
    bool queueCaller = false;
    if (c && caller->ctx && caller->ctx->prEQ == c->prEQ) {
        result = uInt32(uintptr_t(caller));
        caller->ctx = c;
    } else {
        result = 1;
        queueCaller = true;
    }
    Released released;
    QE* next = NextLiveCaller(e, released);
    QE* runner = nullptr;
    Restart restart;
    if (next && IsTargetRunner(next, ds)) {
        // A proxy caller's run of this data space takes the entry; it runs
        // the entry routine on its own element, not the entry element.
        runner = next;
        EntryIdle(e);
    } else if (next) {
        eq->state = kQEStarted;
        LinkCaller(ds, next);
        if (DSB(ds)->esysChoice == 255 && next->ctx && c && next->ctx->prEQ != c->prEQ) {
            restart = RestartEntry(e, next->ctx->prEQ);
        } else if (c && (queueCaller || caller->level < next->level)) {
            // The entry element serves the next caller here at once; a caller
            // that was to continue here but waits at a lower level than the
            // next goes to its own queue instead.
            queueCaller = true;
            result = 0;
            eq->codeAddr = DSB(ds)->startCode;
            eq->ctx = c;
            e->runQueue = c->prEQ;
        } else {
            restart = RestartEntry(e, c ? c->prEQ : ContextQueue(next));
        }
    } else {
        EntryIdle(e);
    }
    if (c && result > 1)
        St(c->current, caller);
    else if (c && result == 0)
        St(c->current, eq);
    if (eq->abortMark) eq->abortMark = 0;
    // The last subVI call leaves (a proxy caller's run, which is not one,
    // may follow): the byte is settled while the entry is still this call's,
    // the main thread told once dsRights is released.
    const bool noteLeft = (!next || runner) && ExitMayNote(ds) && NotesLeft(ds, caller, result == 0);
    if (noteLeft) SetInsideCall(ds, kDebugNoteLeft);
    // The entry passes to the next caller (or becomes free); a call that
    // came in by the biased entrance clears its busy byte first.
    if (uInt8* busy = BusyOf(e); LdByte(busy)) StByte(busy, 0);
    St(e->owner, next);
    ThMutexLeave(e->dsRights);
    if (noteLeft) NoteSuspendStateChange(c, DSVI(ds), kDebugNoteLeft, ds);
    released.RequeueAll();
    if (queueCaller) Requeue(caller);
    if (runner) Requeue(runner);
    restart.Queue();
    return result;
}

} // namespace

bool ResetTargetRun(QE* runner, QXDataSpaceHeader* target) noexcept {
    VIEntry* e = target ? DSEntry(target) : nullptr;
    if (!runner || !TargetRunGated(target) || !EntryOK(e) || (DSVI(target)->viFlags & kVIFlagSubroutinePriority))
        return true;
    bool requeue = false;
    {
        ThMutexLock hold(e->dsRights);
        QE* owner = Ld(e->owner);
        if (owner == runner) return true;
        requeue = RemQUnprotected(static_cast<ExecQ*>(e->waiting), runner) != 0;
        // A free entry with the runner still queued: an exit freed it without
        // dsRights and has yet to serve the queue.
        if (!owner && !requeue) return true;
    }
    // Out of the queue, it runs to the end of its call at once, aborted.
    if (requeue) Requeue(runner);
    return false;
}

bool IsTargetRunner(const QE* qe, const QXDataSpaceHeader* ds) {
    return qe && qe->index == 1 && qe->ds && qe->ds != ds && DSB(qe->ds)->targetDS == ds;
}

int32 EnterTargetRun(QE* runner, QXDataSpaceHeader* target) noexcept {
    VIEntry* e = target ? DSEntry(target) : nullptr;
    if (!runner || !TargetRunGated(target) || !EntryOK(e)) return 1;
    if (DSVI(target)->viFlags & kVIFlagSubroutinePriority) {
        // As SubroutineEntrance: the busy bit, retried after a pause.
        auto* busy = static_cast<uInt32*>(e->waiting);
        if (busy && (std::atomic_ref<uInt32>(*busy).fetch_or(1u) & 1u)) {
            runner->waitDS = target;
            runner->state = kQEBusyWait;
            return -1;
        }
        runner->waitDS = nullptr;
        St(e->owner, runner);
        return 1;
    }
    ThMutexLock hold(e->dsRights);
    // Owner already: the entry was handed to this element while it waited.
    if (Ld(e->owner) == runner) return 1;
    return ClaimOrWait(e, runner) ? 1 : 0;
}

void LeaveTargetRun(QE* runner, QXDataSpaceHeader* target) noexcept {
    VIEntry* e = target ? DSEntry(target) : nullptr;
    if (!runner || !TargetRunGated(target) || !EntryOK(e)) return;
    if (DSVI(target)->viFlags & kVIFlagSubroutinePriority) {
        if (Ld(e->owner) != runner) return;
        St(e->owner, static_cast<QE*>(nullptr));
        if (auto* busy = static_cast<uInt32*>(e->waiting)) ClearBusyBit(busy);
        return;
    }
    Released released;
    QE* runnerNext = nullptr;
    Restart restart;
    {
        ThMutexLock hold(e->dsRights);
        if (Ld(e->owner) != runner) return; // it never had the entry (aborted before)
        QE* next = NextLiveCaller(e, released);
        if (next && IsTargetRunner(next, target)) {
            runnerNext = next;
        } else if (next) {
            // A subVI caller: served by the entry element, placed as an
            // entrance on another run queue would place it.
            ClaimedFor(e, next);
            e->entryQE.state = kQEStarted;
            e->entryQE.stage = kRunStageRunning;
            PrEQ* q = DSB(target)->esysChoice == 255 ? ContextQueue(next) : ESysPrEQ(DSA(target)->cachedESys);
            restart = RestartEntry(e, q);
        }
        St(e->owner, next);
    }
    released.RequeueAll();
    if (runnerNext) Requeue(runnerNext);
    restart.Queue();
}

int32 SubroutineEntrance(QE* callerQE, VIEntry* e) noexcept {
    if (!EntryOK(e) || !callerQE) {
        DWarn("NULL or bad VIEntry pointer in VIEntrance");
        return 0;
    }
    QXDataSpaceHeader* ds = EntryDS(e);
    QXCallRecord* r = CallOf(callerQE);
    if (r && !r->callee) r->callee = DSVI(ds);
    auto* busy = static_cast<uInt32*>(e->waiting);
    uInt32 old = busy ? std::atomic_ref<uInt32>(*busy).fetch_or(1u) : 0u;
    ExecContext* c = callerQE->ctx;
    if (old & 1u) {
        if (!r || !(r->callFlags & kCallSkipWhenBusy)) {
            callerQE->savedCode = callerQE->codeAddr;
            callerQE->waitDS = ds;
            callerQE->state = kQEBusyWait;
            return 0;
        }
        MgErr err = CopyDefaultOutputs(ds, callerQE->ds, r);
        if (!err) return -1;
        int32 res;
        if (c && c->inlineCaller) {
            c->inlineCaller->state = kQESkipFailed;
            res = -1;
        } else {
            callerQE->state = kQEWaiting2;
            res = 0;
        }
        NotifySkippedCall(callerQE->ds, r ? r->node : 0, err, DSVI(ds));
        return res;
    }
    if (callerQE->state == kQEBusyWait) {
        // Back to the state it had before it waited (a data space's own
        // element is in its run).
        callerQE->state = callerQE->index == 1 ? kQEStarted : kQEIdle;
        callerQE->waitDS = nullptr;
    }
    QE* eq = &e->entryQE;
    eq->ctx = c;
    if (c) {
        St(c->current, eq);
        if (!c->inlineCaller) c->inlineCaller = callerQE;
    }
    e->owner = callerQE;
    return 0x10000;
}

uInt32 SubroutineExit(VIEntry* e) noexcept {
    if (!EntryOK(e)) {
        DWarn("NULL or bad VIEntry pointer in VIExit");
        return 0;
    }
    QE* caller = e->owner;
    ExecContext* c = e->entryQE.ctx;
    e->owner = nullptr;
    uInt32 result = 0;
    if (caller) {
        if (caller->state == kQESkipFailed)
            caller->state = kQEWaiting2;
        else
            result = uInt32(uintptr_t(caller));
        if (c) {
            if (c->inlineCaller == caller) c->inlineCaller = nullptr;
            St(c->current, caller);
        }
    }
    if (auto* busy = static_cast<uInt32*>(e->waiting)) ClearBusyBit(busy);
    return result;
}
