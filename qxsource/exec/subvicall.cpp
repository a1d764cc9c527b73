// The subVI call's entrance and exit: the C++ half of subvicall.S. The
// usual paths are assembly, which comes here for every other case
// (QXVIEntranceAll, QXVIExitAll) and for the routines that finish what it
// began; the records' words it reads are checked here against subvicall.h.
// The entry's claims and the service of waiting callers are vientryint.h's
// and vientry.cpp's.
//
// Locking: the rules of clumploop.cpp (2, 6 and 7 above all).
#include <atomic>
#include <cstddef>
#include <cstring>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/threads/thlockfast.h"
#include "qxsource/exec/clumploop.h"
#include "qxsource/exec/codemsgs.h"
#include "qxsource/exec/codeprocs.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/exec/profiler.h"
#include "qxsource/exec/runctl.h"
#include "qxsource/exec/stepping.h"
#include "qxsource/exec/subvicall.h"
#include "qxsource/exec/tracetool.h"
#include "qxsource/exec/vientryint.h"
#include "qxsource/exec/vistate.h"
#include "qxsource/vi/viobj.h"

using namespace vientry;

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
