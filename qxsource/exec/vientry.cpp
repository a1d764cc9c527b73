// A VI's entry: who holds it and who waits for it. The out-of-line half of
// the claims (vientryint.h holds the ones the call path takes in line): the
// bias tokens and the revocation of a bias, the queue of waiting callers and
// the service of a caller that queued late, the runs of a proxy caller that
// take its target's entry (EnterTargetRun, LeaveTargetRun, ResetTargetRun),
// and the subroutine VIs' entrance and exit by their busy word.
//
// Locking: the rules of clumploop.cpp (2 to 5).
#include <atomic>
#include <cstdint>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/threads/thlockfast.h"
#include "platform/threads.h"
#include "qxsource/exec/clumploop.h"
#include "qxsource/exec/codemsgs.h"
#include "qxsource/exec/codeprocs.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/exec/vientryint.h"
#include "qxsource/vi/viobj.h"

// The running thread's bias token (see the biased entrance, vientryint.h),
// 253 until it asks for one. A plain thread-local word: the entrance's and
// exit's usual paths in assembly (subvicall.S) use it too.
extern "C" {
__thread uInt8 tQXBiasToken = 253;
}

namespace vientry {

[[gnu::noinline]] void Requeue(QE* qe) {
    if (PrEQ* p = ContextQueue(qe))
        EnqExecQ(p, qe);
    else
        ScheduleQE(qe);
}

void ClearBusyBit(uInt32* busy) {
    std::atomic_ref<uInt32>(*busy).fetch_and(~1u);
    BusyBell().Ring();
}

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

} // namespace vientry

using namespace vientry;

namespace {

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

// Whether the caller's run queue is served by one thread only: a caller on
// a queue that several threads serve resumes on whichever takes it next
// after it waits, and the first call from another of them would revoke the
// bias (one barrier on every thread per entry, for nothing kept).
bool OneThreadQueue(const ExecContext* c) {
    return c && c->prEQ && c->prEQ->threadCount <= 1;
}

// The head of the highest non-empty level, left queued; dsRights held.
QE* PeekUnprotected(ExecQ* q) {
    for (int32 l = q->levels - 1; l >= 0; --l)
        if (q->lv[l].first) return q->lv[l].first;
    return nullptr;
}

// The entry, taken by a run that did not use the entry element, is handed to
// a waiting subVI caller; dsRights held.
void ClaimedFor(VIEntry* e, QE* caller) {
    QXDataSpaceHeader* ds = EntryDS(e);
    DSB(ds)->entered = 1;
    ++DSA(ds)->generation;
    LinkCaller(ds, caller);
}

// Whether a proxy caller's run of target must take its entry: a VI that is
// not reentrant runs one call at a time.
bool TargetRunGated(QXDataSpaceHeader* target) {
    VIRec* vi = target ? DSVI(target) : nullptr;
    return vi && !(vi->viFlags & kVIFlagReentrant);
}

} // namespace

namespace vientry {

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

[[gnu::noinline]] void BackOff(VIEntry* e, ExecContext* c) {
    StByte(BusyOf(e), 0);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (CallersWait(e)) ServeLateCaller(e, c);
}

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

} // namespace vientry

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
