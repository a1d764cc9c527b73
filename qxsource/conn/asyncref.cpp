// Asynchronous references: the owners' pending lists, the run method's
// ThisAppVIMethAsyncRef and its completions, the call by reference's
// ProxyCallerAsyncRef with its stages, the panel property request's
// PropAsyncRef, their dumps, and KillQXObjAsyncRef for compiled code.
//
// Locking. Each application object's pending list has a lock of its own
// (mAsyncLock), taken alone for one link, unlink or search and never held
// across a callback, a seam call or a destroy: completions unlink on
// execution threads while the user-interface thread links.
//
// Callbacks. What the waiter gave is read, and its callback called, by a
// completion under the reference's callLock, and taken back by a cancel
// under the same lock (AsyncRef::HoldForCancel): the cancel comes from
// compiled code on an execution thread while the main thread, or the thread
// that ends a run, completes the operation, and the waiter lets go of what
// its user data names as soon as the cancel returns. The completion's
// caller holds the reference meanwhile, so a callback that drops the
// waiter's hold frees nothing under it.
//
// No callback and cancel wait for each other through callLock. A cancel
// holds it only while it clears what the waiter gave, and waits for nothing
// under it; the cancels that wait on it come through KillQXObjAsyncRef,
// which acts only on a reference still on its owner's list, and every
// completion takes its reference off that list before it calls back. So a
// callback that cancels its own reference finds it completed, and of two
// callbacks on two threads that cancel each other's reference, only the one
// whose reference was unlinked first can find the other's still pending:
// the callback it then waits for finds its own completed, and returns. What
// a callback must not do is wait for another thread: that thread may be
// waiting in a cancel of the callback's own reference.
//
// Lifetime. A reference counts its holders: the operation (1) and, while it
// cancels, a canceller. Completions and cancellers release; the last release
// deletes. KillQXObjAsyncRef takes a pointer from compiled code, so it acts
// only on a reference it finds in an owner's list, and holds it while
// cancelling, so that a run ending meanwhile cannot free it under us.
//
// Run-method completions and proxy calls register themselves before the run
// starts: a run that ends at once on another thread still finds them.
#include "qxsource/conn/asyncref.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/threads/thread.h"
#include "qxapi/events.h"
#include "qxapi/timemgr.h"
#include "qxsource/conn/objclass.h"
#include "qxsource/conn/objrefseams.h"
#include "qxsource/conn/protoconn.h"
#include "qxsource/conn/vimemberseams.h"
#include "qxsource/conn/vrefint.h"
#include "qxsource/conn/vrefseams.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/exec/vrefexec.h"
#include "qxsource/vi/viobj.h"

namespace {

constexpr MgErr kErrAborted = 1039;
const uChar kAbortedText[] = "\x0EVI was aborted";
const uChar kEmptyText[] = "";

unsigned long Word(const void* p);

// "viRef=0x%08lx; ds=0x%lx: "<name>"" for the TCP VI Server's protocol log.
std::string CallLine(int32 vRef, UHandle ds, ConstPStr name) {
    char head[64];
    std::snprintf(head, sizeof head, "viRef=0x%08lx; ds=0x%lx: \"", static_cast<unsigned long>(vRef), Word(ds));
    return std::string(head) + std::string(reinterpret_cast<const char*>(name + 1), name[0]) + "\"";
}

unsigned long Word(const void* p) {
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p));
}

ConstPStr TextOrEmpty(ConstPStr p) {
    return p ? p : kEmptyText;
}

// Unlinks without a report; true when the reference was in the list. From
// here on an attach fails: whatever the completion reads of the waiter's
// callback was set before.
bool Unlink(AppRefObj* app, AsyncRef* ref) {
    if (!app || !ref) return false;
    ThMutexLock hold(app->mAsyncLock);
    for (AsyncRef** p = &app->mAsyncHead; *p; p = &(*p)->next) {
        if (*p == ref) {
            *p = ref->next;
            ref->next = nullptr;
            std::lock_guard<std::mutex> attach(ref->attachLock);
            ref->listed = false;
            return true;
        }
    }
    return false;
}

// jar: the start of the reference (ThisAppVIMethAsyncRef::jar).
void PostedAutoRelease(int32 refnum, int32 jar, int32, int32) {
    AutoReleaseVIRef(refnum, uInt32(jar));
}

void PostAutoRelease(int32 refnum, uInt32 jar) {
    WPostProcEvent(&PostedAutoRelease, 0, 0, refnum, int32(jar), 0, 0);
}

// The completions act on the run's reference in its own start only: a run
// may outlast the stop of the VI Server and a restart whose jar hands the
// same refnum to another client's reference.
void ClearRunActive(const ThisAppVIMethAsyncRef* ar) {
    VIRefClearRunActiveOf(ar->vRef, ar->jar);
}

bool ResolvesInItsStart(const ThisAppVIMethAsyncRef* ar) {
    return ResolveVIRefOf(ar->vRef, ar->jar) != nullptr;
}

// The end of a waited-for run (finished or aborted).
void CompleteRun(ThisAppVIMethAsyncRef* ar, MgErr code, ConstPStr text) {
    if (ar->completed.exchange(true)) return; // ended already (or its start failed)
    // The result is in place before the unlink: a waiter whose attach fails
    // from then on reads it at once.
    ar->err = code;
    ar->eStr = const_cast<PStr>(text);
    Unlink(ar->apro, ar);
    ClearRunActive(ar);
    ar->Finish(code, text, nullptr);
    if (ResolvesInItsStart(ar) && ar->m_disposeVIRef) {
        PostAutoRelease(ar->vRef, ar->jar);
        ar->m_disposeVIRef = 0;
        ar->RemoveMainVIRefReleaseCleanupProc();
    }
    AsyncRefRelease(ar);
}

void RunAbortedProc(VIRec* vi, int32 kind, void* data);

void RunFinishedProc(VIRec* vi, int32, void* data) {
    VIRefExecRemoveCleanup(vi, kVIServerCleanupRunAborted, &RunAbortedProc, data);
    CompleteRun(static_cast<ThisAppVIMethAsyncRef*>(data), kMgErrNone, nullptr);
}

void RunAbortedProc(VIRec* vi, int32, void* data) {
    VIRefExecRemoveCleanup(vi, kVIServerCleanupRunEnded, &RunFinishedProc, data);
    CompleteRun(static_cast<ThisAppVIMethAsyncRef*>(data), kErrAborted, kAbortedText);
}

void AutoDisposeProc(VIRec*, int32, void* data) {
    auto* ar = static_cast<ThisAppVIMethAsyncRef*>(data);
    if (ar->completed.exchange(true)) return;
    ClearRunActive(ar);
    if (ResolvesInItsStart(ar) && ar->m_disposeVIRef) PostAutoRelease(ar->vRef, ar->jar);
    AsyncRefRelease(ar);
}

std::atomic<uInt32> gCancelWaits{0};

// The proxy calls under way, each with the data space it runs in: noted at
// the start, claimed by the end of the run (ProxyCallEndedIn), taken at the
// call's end.
std::mutex gCallsUnderWayLock;
ProxyCallerAsyncRef* gCallsUnderWay = nullptr;

void NoteCallUnderWay(ProxyCallerAsyncRef* px, UHandle ds) {
    std::lock_guard<std::mutex> hold(gCallsUnderWayLock);
    px->runDS = ds;
    px->nextUnderWay = gCallsUnderWay;
    gCallsUnderWay = px;
}

// Takes the first call under way that match accepts off the list and
// returns it; null when none. gCallsUnderWayLock held.
template <class Match> ProxyCallerAsyncRef* UnlistCallHeld(Match match) {
    for (ProxyCallerAsyncRef** p = &gCallsUnderWay; *p; p = &(*p)->nextUnderWay) {
        ProxyCallerAsyncRef* px = *p;
        if (!match(px)) continue;
        *p = px->nextUnderWay;
        px->nextUnderWay = nullptr;
        return px;
    }
    return nullptr;
}

// The data space of px's call under way, taken off the list if it is still
// there; null when no call is under way.
UHandle TakeCallUnderWay(ProxyCallerAsyncRef* px) {
    std::lock_guard<std::mutex> hold(gCallsUnderWayLock);
    UnlistCallHeld([px](const ProxyCallerAsyncRef* c) { return c == px; });
    return std::exchange(px->runDS, nullptr);
}

// The call under way in ds, claimed for its end: taken off the list, so
// that no other end finds it; its data space stays noted for that end.
ProxyCallerAsyncRef* ClaimCallUnderWayIn(UHandle ds) {
    std::lock_guard<std::mutex> hold(gCallsUnderWayLock);
    return UnlistCallHeld([ds](const ProxyCallerAsyncRef* c) { return c->runDS == ds; });
}

// The data space of px's call while it is under way (noted at its start,
// not yet claimed by its end); null otherwise.
UHandle RunDSUnderWay(const ProxyCallerAsyncRef* px) {
    std::lock_guard<std::mutex> hold(gCallsUnderWayLock);
    for (const ProxyCallerAsyncRef* c = gCallsUnderWay; c; c = c->nextUnderWay)
        if (c == px) return px->runDS;
    return nullptr;
}

// A hold on the call under way that match accepts, for a cancel; null when
// none is, or it is being freed.
template <class Match> ProxyCallerAsyncRef* HoldCallUnderWay(Match match) {
    std::lock_guard<std::mutex> hold(gCallsUnderWayLock);
    for (ProxyCallerAsyncRef* c = gCallsUnderWay; c; c = c->nextUnderWay) {
        if (!match(c)) continue;
        int32 n = c->holds.load();
        while (n > 0 && !c->holds.compare_exchange_weak(n, n + 1)) {
        }
        return n > 0 ? c : nullptr;
    }
    return nullptr;
}

// The caller's parameters as they were before the call, in the data space
// ds; the caller is idle again.
void BackToIdle(ProxyCallerAsyncRef* px, UHandle ds) {
    uChar* entries = nullptr;
    int32 count = 0;
    VIRefExecPxCallerParamTable(ds, &entries, &count);
    if (entries && count > 0 && 8 * count == px->virgSize) std::memcpy(entries, px->virg, size_t(px->virgSize));
    px->stag = kPxCallIdle;
    px->err = kMgErrNone;
    px->eStr = nullptr;
}

} // namespace

// ---- Callbacks ----

void AsyncRef::CallBack(const AsyncRefCallback& cb) {
    std::lock_guard<std::recursive_mutex> hold(callLock);
    if (cb) cb(this, uDat);
}

std::unique_lock<std::recursive_mutex> AsyncRef::HoldForCancel() {
    std::unique_lock<std::recursive_mutex> hold(callLock, std::try_to_lock);
    if (!hold.owns_lock()) {
        gCancelWaits.fetch_add(1, std::memory_order_relaxed);
        hold.lock();
    }
    cancelled = true;
    return hold;
}

void AsyncRef::TakeBackCallback(AsyncRefCallback& cb) {
    const auto hold = HoldForCancel();
    cb = nullptr;
}

uInt32 AsyncRefCancelWaits() {
    return gCancelWaits.load(std::memory_order_relaxed);
}

// ---- Holders ----

void AsyncRefRelease(AsyncRef* ref) {
    if (ref && ref->holds.fetch_sub(1) == 1) delete ref;
}

void AsyncRefHoldForWaiter(AsyncRef* ref) {
    if (!ref || ref->waiterHold.load()) return;
    ref->holds.fetch_add(1);
    ref->waiterHold.store(true);
}

void AsyncRefDropWaiter(AsyncRef* ref) {
    if (ref && ref->waiterHold.exchange(false)) AsyncRefRelease(ref);
}

// ---- Base and dumps ----

AsyncRef::AsyncRef(AppRefObj* owner) : apro(owner), startTime(MilliSecs()) {}

void AsyncRef::Dump(const char* prefix) const {
    DPrintf("++++++ %s:%s (0x%08lx) (AsyncRef)\\n\t\tapro=0x%08lx; next=0x%08lx; uDat=0x%08lx\\n\t\terr =%4ld; eStr=%p",
            prefix ? prefix : "", ClassName(), Word(this), Word(apro), Word(next), static_cast<unsigned long>(uDat),
            long(err), TextOrEmpty(eStr));
}

MethAsyncRef::MethAsyncRef(AppRefObj* owner, int32 classId, int32 methodId, int32 count, QXAttrEntry* vec)
    : AsyncRef(owner), clas(classId), msel(methodId), nPar(count), pVec(vec) {}

void MethAsyncRef::Dump(const char* prefix) const {
    AsyncRef::Dump(prefix);
    DPrintf("... (MethAsyncRef continued)\\n\t\tcbak=0x%08lx; clas=0x%08lx\\n\t\tmsel=0x%08lx; nPar=%4ld; pVec=0x%08lx",
            Word(reinterpret_cast<const void*>(cbak)), static_cast<unsigned long>(clas),
            static_cast<unsigned long>(msel), long(nPar), Word(pVec));
}

// ---- Pending lists ----

void LinkAsyncRef(AppRefObj* app, AsyncRef* ref) {
    if (!app || !ref) return;
    ref->next = nullptr;
    ThMutexLock hold(app->mAsyncLock);
    {
        std::lock_guard<std::mutex> attach(ref->attachLock);
        ref->listed = true;
    }
    AsyncRef** p = &app->mAsyncHead;
    while (*p)
        p = &(*p)->next;
    *p = ref;
}

MgErr UnlinkAsyncRef(AppRefObj* app, AsyncRef* ref) {
    if (Unlink(app, ref)) return kMgErrNone;
    DPrintf("UnlinkAsyncRef: did not find ref (0x%lx) in list", Word(ref));
    return kMgErrArg;
}

AsyncRef* UnlinkAllAsyncRefs(AppRefObj* app) {
    if (!app) return nullptr;
    ThMutexLock hold(app->mAsyncLock);
    AsyncRef* all = app->mAsyncHead;
    app->mAsyncHead = nullptr;
    for (AsyncRef* p = all; p; p = p->next) {
        std::lock_guard<std::mutex> attach(p->attachLock);
        p->listed = false;
    }
    return all;
}

bool AsyncRefAttach(AsyncRef* ref, AsyncRefCallback cbak, uInt32 uDat) {
    if (!ref) return false;
    // Completions unlink before they call back: attached while linked, the
    // callback is seen; after the unlink the attach fails and err is final.
    // Only the reference is touched (the caller holds it), never its owner.
    std::lock_guard<std::mutex> hold(ref->attachLock);
    if (!ref->listed) return false;
    ref->uDat = uDat;
    ref->SetCallback(cbak);
    return true;
}

bool AsyncRefIsLinked(AppRefObj* app, AsyncRef* ref) {
    if (!app) return false;
    ThMutexLock hold(app->mAsyncLock);
    for (AsyncRef* p = app->mAsyncHead; p; p = p->next)
        if (p == ref) return true;
    return false;
}

int32 AsyncRefListCount(AppRefObj* app) {
    if (!app) return 0;
    ThMutexLock hold(app->mAsyncLock);
    int32 n = 0;
    for (AsyncRef* p = app->mAsyncHead; p; p = p->next)
        ++n;
    return n;
}

// ---- ThisAppVIMethAsyncRef ----

ThisAppVIMethAsyncRef::ThisAppVIMethAsyncRef(int32 ref, int32 count, QXAttrEntry* vec, uInt32 start)
    : MethAsyncRef(ThisAppObj(), kQXClassVI, 1003, count, vec), vRef(ref), jar(start) {}

void ThisAppVIMethAsyncRef::Finish(MgErr code, ConstPStr errText, void*) {
    err = code;
    eStr = const_cast<PStr>(errText);
    CallBack(cbak);
}

void ThisAppVIMethAsyncRef::Dump(const char* prefix) const {
    MethAsyncRef::Dump(prefix);
    DPrintf("... (ThisAppVIMethAsyncRef continued)\\n\t\tvRef=0x%08lx; m_disposeVIRef=%d",
            static_cast<unsigned long>(vRef), int(m_disposeVIRef));
}

// Nothing on this target registers a release of the reference as a cleanup
// procedure of its VI (the reference's release at the end of the run is the
// run's own completion, AutoReleaseVIRef): there is no procedure to remove,
// and the marker alone is set.
void ThisAppVIMethAsyncRef::RemoveMainVIRefReleaseCleanupProc() {
    m_disposeVIRef = 1;
}

void ThisAppVIMethAsyncRef::UserCancel() {
    TakeBackCallback(cbak);
    if (msel != 1003) {
        DWarn("ThisAppVIMethAsyncRef::UserCancel:some other asyncronous method???");
        return;
    }
    // Aborting the run may complete (and release) this reference at once.
    holds.fetch_add(1);
    UnlinkAsyncRef(apro, this);
    VIRef* ref = ResolveVIRefOf(vRef, jar);
    if (!ref) {
        DPrintf("ThisAppVIMethAsyncRef::UserCancel unknown viref 0x%08lx", static_cast<unsigned long>(vRef));
    } else if (!(ref->flags & kVIRefOptReentrant)) {
        VIRefExecResetDS(ref->vi, VIRefDataSpace(ref));
        ref = ResolveVIRefOf(vRef, jar);
        if (m_disposeVIRef && ref && !(ref->flags & kVIRefFlagDestroying)) {
            ReleaseVIRefOf(vRef, jar);
            m_disposeVIRef = 0;
            RemoveMainVIRefReleaseCleanupProc();
        }
    }
    AsyncRefRelease(this);
}

// ---- The run and abort methods ----

// The trace-tool switch of the execution system: while it is on, each run
// through a reference is noted.
constexpr uInt32 kRunTraceFlag = 0x2;

MgErr ThisAppRunVI(VIRef* ref, bool wait, bool release, AsyncRef** pending) {
    if (pending) *pending = nullptr;
    VIRec* vi = ref->vi;
    if (QXEState(vi) == kVIStateBad) return kVIRefErrNotRunnable;
    UHandle ds = VIRefDataSpace(ref);
    if (ExecWantedTraceFlags() & kRunTraceFlag) DPrintf("Running: %p", VIServerVIName(vi));
    VIRefAttachFPData(ref);
    ThisAppVIMethAsyncRef* ar = nullptr;
    // The start the reference is of (the caller holds it): what the run's
    // end does to it is done in that start only.
    const uInt32 jar = __atomic_load_n(&gVIRefJarSerial, __ATOMIC_ACQUIRE);
    if (wait || release) {
        ar = new (std::nothrow) ThisAppVIMethAsyncRef(ref->cookie, 0, nullptr, jar);
        if (!ar) return kMgErrMemFull;
        // A waited-for run may end on an execution thread before the waiter
        // looks at the reference: the waiter holds it too.
        if (wait) AsyncRefHoldForWaiter(ar);
    }
    const int32 refnum = ref->cookie;
    MgErr err = kMgErrNone;
    if (release) ar->RemoveMainVIRefReleaseCleanupProc();
    if (wait) {
        // Listed before its completions are registered: a completion always
        // finds it to unlink.
        LinkAsyncRef(ar->apro, ar);
        err = VIRefExecAddCleanup(vi, kVIServerCleanupRunEnded, &RunFinishedProc, ar);
        if (!err) {
            err = VIRefExecAddCleanup(vi, kVIServerCleanupRunAborted, &RunAbortedProc, ar);
            if (err) VIRefExecRemoveCleanup(vi, kVIServerCleanupRunEnded, &RunFinishedProc, ar);
        }
        if (err) Unlink(ar->apro, ar);
        // A run that ended while the completions were being registered may
        // have completed this one already: nothing of it stays registered.
        if (!err && ar->completed.load()) {
            VIRefExecRemoveCleanup(vi, kVIServerCleanupRunEnded, &RunFinishedProc, ar);
            VIRefExecRemoveCleanup(vi, kVIServerCleanupRunAborted, &RunAbortedProc, ar);
        }
    } else if (release) {
        err = VIRefExecAddCleanup(vi, kVIServerCleanupRunEnded, &AutoDisposeProc, ar);
        if (!err) QXFlagWordSet(&ref->flags, kVIRefFlagAutoDispose);
    }
    if (!err) {
        VIRefSetRunActive(ref);
        err = VIRefExecRunDS(vi, ds);
        if (err) {
            VIRefClearRunActive(ref);
            if (wait) {
                Unlink(ar->apro, ar);
                VIRefExecRemoveCleanup(vi, kVIServerCleanupRunEnded, &RunFinishedProc, ar);
                VIRefExecRemoveCleanup(vi, kVIServerCleanupRunAborted, &RunAbortedProc, ar);
            } else if (release) {
                VIRefExecRemoveCleanup(vi, kVIServerCleanupRunEnded, &AutoDisposeProc, ar);
                QXFlagWordClear(&ref->flags, kVIRefFlagAutoDispose);
            }
        }
    }
    if (err) {
        if (wait) AsyncRefDropWaiter(ar);
        // The operation's own hold, unless a completion that raced the failed
        // start has released it already.
        if (ar && !ar->completed.exchange(true)) AsyncRefRelease(ar);
        if (release) PostAutoRelease(refnum, jar);
        return err;
    }
    if (!wait) return kMgErrNone;
    if (pending) *pending = ar;
    return kVIRefErrPending;
}

MgErr ThisAppAbortVI(VIRef* ref) {
    if (ref->flags & kVIRefOptReentrant) {
        if (!VIRefRunActive(ref)) return kVIRefErrBusy;
        VIRefExecResetDS(ref->vi, VIRefDataSpace(ref));
        return kMgErrNone;
    }
    if (QXEState(ref->vi) != kVIStateRunning) return kVIRefErrBusy;
    VIRefExecResetDS(ref->vi, ref->vi->mainDS);
    return kMgErrNone;
}

void AutoReleaseVIRef(int32 refnum, uInt32 jar) {
    DPrintf("\\nAuto releasing viRef %x\\n", unsigned(refnum));
    ReleaseVIRefOf(refnum, jar);
}

// ---- ProxyCallerAsyncRef ----

ProxyCallerAsyncRef::ProxyCallerAsyncRef(AppRefObj* owner, int32 ref, uInt32 serial, UHandle pxDS)
    : AsyncRef(owner), vRef(ref), jar(serial) {
    uChar* entries = nullptr;
    int32 count = 0;
    VIRefExecPxCallerParamTable(pxDS, &entries, &count);
    virgSize = count > 0 ? 8 * count : 0;
    virg = new (std::nothrow) uChar[size_t(virgSize) + 1]();
    if (virg && entries && virgSize) std::memcpy(virg, entries, size_t(virgSize));
}

ProxyCallerAsyncRef::~ProxyCallerAsyncRef() {
    TakeCallUnderWay(this);
    delete[] virg;
}

void ProxyCallerAsyncRef::Dump(const char* prefix) const {
    AsyncRef::Dump(prefix);
    DPrintf("... (ProxyCallerAsyncRef continued)\\n\t\tcbak=0x%08lx; vRef=0x%08lx\\n\t\tpTab=0x%08lx; virg=0x%08lx; "
            "stag=%ld",
            Word(reinterpret_cast<const void*>(cbak)), static_cast<unsigned long>(vRef), Word(pTab), Word(virg),
            long(stag));
}

MgErr ProxyCallerAsyncRef::StartCall(PxCallStage stage, MgErr code, PStr errText) {
    err = code;
    eStr = errText;
    VIRef* ref = ResolveVIRefOf(vRef, jar);
    const VIServerSeams& seams = gVIServerSeams.Now();
    switch (stage) {
    case kPxCallIdle: {
        if (!virg) return kMgErrMemFull;
        if (ref && stag != kPxCallIdle) BackToIdle(this, ref->pxDS);
        return kMgErrNone;
    }
    case kPxCallRunning: {
        if (stag != kPxCallIdle) return kVIRefErrBusy;
        // The reference, and with it the VI the run uses, stays until the
        // call's end, whoever releases it meanwhile: counted on the record
        // found under the lock of the count, in this caller's start; one
        // gone (released, or of an earlier start) is answered as released.
        ref = VIRefProxyCallStarting(vRef, jar);
        if (!ref) return kVIRefErrBadVIRef;
        counted = true;
        // Linked and running before the start: the call may end at once on
        // an execution thread.
        stag = kPxCallRunning;
        LinkAsyncRef(apro, this);
        NoteCallUnderWay(this, ref->pxDS);
        seams.tcpLog("Starting VI call", CallLine(vRef, ref->pxDS, VIServerVIName(ref->vi)).c_str());
        VIRefSetRunActive(ref);
        MgErr runErr = VIRefExecRunDS(ref->vi, ref->pxDS);
        if (runErr) {
            TakeCallUnderWay(this);
            Unlink(apro, this);
            VIRefClearRunActive(ref);
            counted = false;
            VIRefProxyCallNotStarted(vRef, jar);
            stag = kPxCallIdle;
        }
        return runErr;
    }
    case kPxCallFinished:
    case kPxCallEnded:
    case kPxCallAborted: {
        Unlink(apro, this);
        // The data space the call ran in, as noted at its start: after the
        // stop of the call's start the reference is found no more, and the
        // call still ends there.
        UHandle ds = TakeCallUnderWay(this);
        if (!ds && ref) ds = ref->pxDS;
        if (ds) {
            uChar* entries = nullptr;
            int32 count = 0;
            pTab = VIRefExecPxCallerParamTable(ds, &entries, &count);
        }
        if (ref) VIRefClearRunActive(ref);
        stag = stage;
        if (cbak) cbak(this, uDat);
        const MgErr result = virg ? kMgErrNone : kMgErrMemFull;
        if (virg && ds) {
            BackToIdle(this, ds);
        } else {
            err = kMgErrNone;
            eStr = nullptr;
        }
        // Last: the end of the count may release the reference, and this
        // record with it. In this caller's start, or while a stop waits for
        // the call (the serial 0); never in a later start's jar.
        const int32 refnum = vRef;
        const uInt32 now = __atomic_load_n(&gVIRefJarSerial, __ATOMIC_ACQUIRE);
        if (std::exchange(counted, false)) {
            if (now == jar || now == 0)
                VIRefFinishNativeCall(refnum);
            else
                VIServerEndKeptNativeCall(refnum); // its start was kept for it, and may now retire
        }
        return result;
    }
    default:
        return kMgErrNone;
    }
}

bool ProxyCallEndedIn(UHandle pxDS, bool aborted) {
    ProxyCallerAsyncRef* px = pxDS ? ClaimCallUnderWayIn(pxDS) : nullptr;
    if (!px) return false;
    px->StartCall(aborted ? kPxCallAborted : kPxCallFinished, kMgErrNone, nullptr);
    return true;
}

// Unlike the other kinds' cancels, this one keeps the waiter's callback: the
// reset it asks for ends the call as aborted (stage 4), and the waiter, the
// TCP VI Server's call request, answers its client's reset from that
// callback and only then lets its request go.
void ProxyCallerAsyncRef::UserCancel() {
    const bool listed = Unlink(apro, this);
    VIRef* ref = ResolveVIRefOf(vRef, jar);
    // Once the VI Server's start the call was made in has stopped, the
    // owner's list no longer holds it and the reference is found no more,
    // yet the run goes on: the call under way is found by the data space
    // noted at its start, as its end finds it, and reset as in that start.
    const UHandle runDS = ref ? nullptr : RunDSUnderWay(this);
    if (!listed && !runDS) {
        DPrintf("ThisApp_KillAsyncRef: asyncRef 0x%08lx not on asyncRefList", Word(this));
        return;
    }
    if (!ref && !runDS) {
        DPrintf("ProxyCallerAsyncRef: unknown viref 0x%08lx", static_cast<unsigned long>(vRef));
    } else if (stag == kPxCallRunning) {
        VIRefExecResetDS(ref ? ref->vi : nullptr, runDS ? runDS : ref->pxDS);
    } else {
        DPrintf("ProxyCallerAsyncRef: call to 0x%08lx \"%p\" no longer in progress", static_cast<unsigned long>(vRef),
                VIServerVIName(ref ? ref->vi : nullptr));
    }
}

bool ProxyCallCancelIn(UHandle pxDS) {
    ProxyCallerAsyncRef* px =
        pxDS ? HoldCallUnderWay([pxDS](const ProxyCallerAsyncRef* c) { return c->runDS == pxDS; }) : nullptr;
    if (!px) return false;
    px->UserCancel();
    AsyncRefRelease(px);
    return true;
}

void ProxyCallerAsyncRef::Finish(MgErr, ConstPStr, void*) {
    DWarnInternal("ProxyCallerAsyncRef::Finish: who called me??");
}

// ---- PropAsyncRef ----

PropAsyncRef::PropAsyncRef(AppRefObj* owner, int32 cls, int32 count, QXAttrEntry* vec, void* panel)
    : AsyncRef(owner), classId(cls), nEnt(count), pVec(vec), panelObject(panel) {}

void PropAsyncRef::UserCancel() {
    TakeBackCallback(cbak);
}

void PropAsyncRef::Finish(MgErr code, ConstPStr errText, void* source) {
    // The answer is read only for a waiter that is still there: a cancelled
    // request's vector may be gone, from the moment its cancel returns, so
    // the answer is read and the waiter called back under callLock. Values
    // are in place before anyone can see the request completed.
    std::lock_guard<std::recursive_mutex> hold(callLock);
    MgErr result = code;
    if (!code && source && pVec && !cancelled && (cbak || waiterHold.load())) {
        auto* conn = static_cast<ProtocolConnection*>(source);
        result = gConnObjRefSeams.Now().readReply(conn, classId, -1, nEnt, pVec, ownerVI, &erri, &ierr);
    }
    err = result;
    eStr = result == code ? const_cast<PStr>(errText) : nullptr;
    Unlink(apro, this);
    if (cbak) cbak(this, uDat);
}

void PropAsyncRef::Dump(const char* prefix) const {
    AsyncRef::Dump(prefix);
    DPrintf("... (PropAsyncRef continued)\\n\t\tcbak=0x%08lx; erri=%4ld; ierr=%4ld\\n\t\tnEnt=%4ld; pVec=0x%08lx",
            Word(reinterpret_cast<const void*>(cbak)), long(erri), long(ierr), long(nEnt), Word(pVec));
}

// ---- Compiled code ----

extern "C" QX_CALLBACK MgErr KillQXObjAsyncRef(AsyncRef* ref) noexcept {
    // Compiled code hands us a pointer that may be stale: act only on a
    // reference that an owner's list holds, and hold it while cancelling.
    std::vector<AppRefObj*> apps;
    try {
        VIServerAppJarList(&apps);
    } catch (...) {
        return kMgErrMemFull;
    }
    bool found = false;
    for (AppRefObj* app : apps) {
        ThMutexLock hold(app->mAsyncLock);
        for (AsyncRef* p = app->mAsyncHead; p && !found; p = p->next) {
            if (p == ref) {
                ref->holds.fetch_add(1);
                found = true;
            }
        }
        if (found) break;
    }
    // A proxy call whose start has stopped is on no owner's list any more:
    // it is found among the calls under way.
    if (!found) {
        const uInt32 now = __atomic_load_n(&gVIRefJarSerial, __ATOMIC_ACQUIRE);
        found =
            HoldCallUnderWay([ref, now](const ProxyCallerAsyncRef* c) { return c == ref && c->jar != now; }) != nullptr;
    }
    if (!found) {
        DWarn("KillQXObjAsyncRef: asyncRef 0x%08lx is not pending", Word(ref));
        return kMgErrArg;
    }
    ref->Dump("KillQXObjAsyncRef");
    ref->UserCancel();
    // The waiter abandons the operation: its hold goes too.
    AsyncRefDropWaiter(ref);
    AsyncRefRelease(ref);
    return kMgErrNone;
}

// ---- ThisApp's members while none are installed (the least table of vimemberseams.h) ----

namespace {

// A Boolean input of a method: the entry's data byte, or its default.
bool BoolInput(int32 count, const QXAttrEntry* vec, int32 index, bool dflt) {
    if (index >= count || !vec || !vec[index].data) return dflt;
    uChar b = 0;
    std::memcpy(&b, vec[index].data, 1);
    return b != 0;
}

MgErr DefaultVIAttrVector(VIRef*, int32 count, QXAttrEntry*, uInt32, MgErr* err, int32* failIndex, PStr, int32,
                          AsyncRef** pending) {
    if (pending) *pending = nullptr;
    if (err) *err = count > 0 ? kVIRefErrUnsupported : kMgErrNone;
    if (failIndex) *failIndex = count > 0 ? 1 : 0;
    return kMgErrNone;
}

MgErr DefaultAppAttrVector(int32 count, QXAttrEntry*, uInt32, MgErr* err, AsyncRef** pending, PStr, int32* failIndex) {
    if (pending) *pending = nullptr;
    if (err) *err = count > 0 ? kVIRefErrUnsupported : kMgErrNone;
    if (failIndex) *failIndex = count > 0 ? 1 : 0;
    return kMgErrNone;
}

MgErr DefaultVIDoMethod(VIRef* ref, int32 methodId, int32 count, QXAttrEntry* vec, PStr, AsyncRef** pending) {
    if (pending) *pending = nullptr;
    if (methodId < 1000 || methodId > 1076) {
        DPrintf("ThisApp_VIDoMethod: bad selector: %ld", long(methodId));
        return kVIRefErrBadSelector;
    }
    if (methodId == 1003)
        return ThisAppRunVI(ref, BoolInput(count, vec, 1, true), BoolInput(count, vec, 2, false), pending);
    if (methodId == 1004) return ThisAppAbortVI(ref);
    return kVIRefErrUnsupported;
}

MgErr DefaultAppDoMethod(int32 methodId, int32, QXAttrEntry*, PStr, AsyncRef** pending) {
    if (pending) *pending = nullptr;
    if (methodId < 2014 || methodId > 2059) return kVIRefErrBadSelector;
    return kVIRefErrUnsupported;
}

} // namespace

const VIServerMemberSeams kVIServerMemberSeamsLeast = {&DefaultVIAttrVector, &DefaultAppAttrVector, &DefaultVIDoMethod,
                                                       &DefaultAppDoMethod};
std::atomic<uInt32> gVIServerMembersTurn{0};

namespace {

// A change of the member table is a new turn of the members.
void MemberTableChanged() {
    gVIServerMembersTurn.fetch_add(1, std::memory_order_acq_rel);
}

} // namespace

constinit QXSeam<VIServerMemberSeams> gVIServerMemberSeams{&kVIServerMemberSeamsLeast, &MemberTableChanged};
