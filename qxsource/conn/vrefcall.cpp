// Call by reference: the call reservation of a VI reference (the clone's
// data space or the proxy caller of a remote client), the parameter table
// and start of a proxy call, and the routines compiled code calls to run a
// VI through a reference (native calls) and to open its own VI's reference.
// The rules are at the top of vref.cpp.
#include "qxsource/conn/vref.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "qxapi/events.h"
#include "qxdata/dataspace.h"
#include "qxsource/conn/vrefcore.h"
#include "qxsource/conn/vrefseams.h"
#include "qxsource/exec/runctl.h"
#include "qxsource/exec/vrefexec.h"

using namespace vrefcore;

// ---- Reservations ----

MgErr SetVIRefReservation(VIRef* ref, int32 state) {
    if (!ref) return kMgErrArg;
    ServerCall call;
    if (!call) return kVIRefErrBadVIRef;
    if (ref->reservation == state) return kMgErrNone;
    MgErr err = VIRefDisposeParallelDS(ref);
    if (err) return err;
    switch (state) {
    case kVIRefResNone:
        ref->reservation = state;
        return kMgErrNone;
    case kVIRefResEdit:
        return kVIRefErrReservation; // editing reservations are not granted on this target
    case kVIRefResCall:
        return VIRefReserveForCall(ref); // stores the state when made
    default:
        DWarn("bogus res");
        return kMgErrArg;
    }
}

namespace {

// The call reservations being made: the VI, the reference making it and the
// jar of its start, from its check against the VI's other references to the
// store of its state. The check, the claim and the store are each one round
// of gVIRefMutex (the lock of the reference's start), so two references of
// one VI never both pass the check; the list itself, which a claim of an
// earlier start may still be ending in, has its own lock, taken inside.
struct CallClaim {
    VIRec* vi;
    int32 cookie;
    MCCookieJar jar;
    bool operator==(const CallClaim&) const = default;
};
std::vector<CallClaim> gCallClaims;
std::mutex gCallClaimsLock;

// Another reference of the VI (not the VI's current one) holds the call
// reservation or is taking it; else this reference claims it. The lock of
// the running start held, which is the reference's.
bool ClaimCallHeld(VIRef* ref) {
    VIRec* vi = ref->vi;
    const int32 cur = VICurrentRef(vi);
    std::lock_guard<std::mutex> claims(gCallClaimsLock);
    for (const auto& c : gCallClaims)
        if (c.vi == vi && c.jar == ref->jar && c.cookie != ref->cookie && c.cookie != cur) return false;
    if (const VIServerVIState* st = StateOf(vi, false))
        for (int32 other : st->refs) {
            if (other == ref->cookie || other == cur) continue;
            // Records found live under the lock stay allocated while it is held.
            const VIRef* o = LiveVIRef(other);
            if (o && o->reservation == kVIRefResCall) return false;
        }
    try {
        gCallClaims.push_back({vi, ref->cookie, ref->jar});
    } catch (...) {
        return false;
    }
    return true;
}

// Claims the call reservation for ref in its own start (call entered):
// kVIRefErrReservedElsewhere when another reference has it, kVIRefErrBadVIRef
// once that start's stop has ended the use of its jar and lists.
MgErr ClaimCall(const ServerCall& call, VIRef* ref) {
    ThMutexFastLock hold(call.Lock());
    if (!call.SameStart() || ref->jar != call.Jar()) return kVIRefErrBadVIRef;
    return ClaimCallHeld(ref) ? kMgErrNone : kVIRefErrReservedElsewhere;
}

// Ends the claim: the reservation stored when made, the claim dropped.
void EndCallClaim(VIRef* ref, bool made) {
    ThMutexFastLock hold(StartLockOf(ref));
    if (made) ref->reservation = kVIRefResCall;
    std::lock_guard<std::mutex> claims(gCallClaimsLock);
    auto it = std::find(gCallClaims.begin(), gCallClaims.end(), CallClaim{ref->vi, ref->cookie, ref->jar});
    if (it != gCallClaims.end()) gCallClaims.erase(it);
}

MgErr ReserveForCallClaimed(VIRef* ref);

} // namespace

MgErr VIRefReserveForCall(VIRef* ref) {
    if (ref->vi->viType != kVITypeVI) return kVIRefErrBadVIType;
    ServerCall call;
    if (!call) return kVIRefErrBadVIRef;
    if (MgErr err = ClaimCall(call, ref)) return err;
    const MgErr err = ReserveForCallClaimed(ref);
    EndCallClaim(ref, err == kMgErrNone);
    return err;
}

MgErr VIRefClaimCall(VIRef* ref) {
    if (!ref || !ref->vi) return kMgErrArg;
    ServerCall call;
    if (!call) return kVIRefErrBadVIRef;
    if (MgErr err = ClaimCall(call, ref)) return err;
    EndCallClaim(ref, true);
    return kMgErrNone;
}

namespace {

MgErr ReserveForCallClaimed(VIRef* ref) {
    VIRec* vi = ref->vi;
    if (vi->execFlags & kExecFlagsNoCall) return kVIRefErrBusy;
    if (ExecState(vi) == kVIStateBad) return kVIRefErrNotRunnable;
    if (ExecState(vi) == kVIStateRunning && !IsReentrant(vi)) return kVIRefErrBusy;
    UHandle ds = nullptr;
    MgErr err = kMgErrNone;
    if (ref->flags & kVIRefFlagClone) {
        if (IsReentrant(vi)) {
            err = VIRefExecNewCloneDS(vi, &ds);
            if (err) return err;
        } else {
            ds = vi->mainDS;
        }
        ref->cloneDS = ds;
    } else {
        err = VIRefExecPxCallerNew(vi, &ref->pxClient, &ref->pxDS);
        if (!err) {
            ref->pxAsync = new (std::nothrow) ProxyCallerAsyncRef(
                ref->app, ref->cookie, __atomic_load_n(&gVIRefJarSerial, __ATOMIC_ACQUIRE), ref->pxDS);
            if (!ref->pxAsync) err = kMgErrMemFull;
        }
        if (err) {
            if (ref->pxClient || ref->pxDS) VIRefExecPxCallerDispose(ref->pxClient, ref->pxDS);
            ref->pxClient = nullptr;
            ref->pxDS = nullptr;
            return err;
        }
        ds = ref->pxDS;
    }
    err = VIRefExecReserveDS(vi, ds);
    if (err) {
        if (ref->flags & kVIRefFlagClone) {
            if (IsReentrant(vi)) VIRefExecDisposeCloneDS(vi, ds);
            ref->cloneDS = nullptr;
        } else {
            AsyncRefRelease(ref->pxAsync);
            ref->pxAsync = nullptr;
            VIRefExecPxCallerDispose(ref->pxClient, ref->pxDS);
            ref->pxClient = nullptr;
            ref->pxDS = nullptr;
        }
    }
    return err;
}

} // namespace

MgErr VIRefDisposeParallelDS(VIRef* ref) {
    switch (ref->reservation) {
    case kVIRefResNone:
        return kMgErrNone;
    case kVIRefResEdit:
        ref->reservation = kVIRefResNone;
        return kMgErrNone;
    case kVIRefResCall:
        break;
    default:
        DWarn("bogus reservation state");
        return kMgErrArg;
    }
    ServerCall call;
    if (!call) return kVIRefErrBadVIRef;
    {
        ThMutexFastLock hold(StartLockOf(ref));
        if (ref->nativeCalls) return kVIRefErrReservation;
        ref->reservation = kVIRefResNone;
    }
    VIRec* vi = ref->vi;
    if (ref->flags & kVIRefFlagClone) {
        UHandle ds = ref->cloneDS;
        ref->cloneDS = nullptr;
        if (IsReentrant(vi)) {
            if (VIRefRunActive(ref)) VIRefExecResetDS(vi, ds);
            VIRefExecUnreserveDS(vi, ds);
            DPrintf("DisposeParallelDS: \"%p\"", VIName(vi));
            VIRefExecDisposeCloneDS(vi, ds);
        } else {
            VIRefExecUnreserveDS(vi, ds);
        }
    } else {
        // A call still in progress ends as reset before its record goes: its
        // waiter (a remote client's call request) is answered and freed.
        if (auto* px = static_cast<ProxyCallerAsyncRef*>(ref->pxAsync); px && px->stag == kPxCallRunning)
            px->StartCall(kPxCallAborted, kMgErrNone, nullptr);
        AsyncRefRelease(ref->pxAsync);
        ref->pxAsync = nullptr;
        if (VIRefRunActive(ref)) VIRefExecResetDS(vi, ref->pxDS);
        VIRefExecUnreserveDS(vi, ref->pxDS);
        VIRefExecRunCleanups(vi, ref->pxDS);
        VIRefExecPxCallerDispose(ref->pxClient, ref->pxDS);
        ref->pxClient = nullptr;
        ref->pxDS = nullptr;
    }
    return kMgErrNone;
}

MgErr VIRefGetVIParamTable(int32 refnum, void** paramTable, UHandle* pxDS, bool noStart) {
    if (paramTable) *paramTable = nullptr;
    if (pxDS) *pxDS = nullptr;
    ClosingHold ref(refnum);
    if (!ref) return kVIRefErrBadVIRef;
    if (ref->app != &gThisApp) return kMgErrArg;
    if (ref->reservation != kVIRefResCall) return kVIRefErrReservation;
    if (ref->flags & kVIRefFlagClone) return kMgErrArg;
    if (!noStart) {
        if (!ref->pxClient || !ref->pxDS) {
            DWarn("VIRefGetVIParamTable: pxCaller not set up");
            return kMgErrGeneric;
        }
        if (!ref->pxAsync) {
            DWarn("Async Ref was NULL");
            return kMgErrGeneric;
        }
        static_cast<ProxyCallerAsyncRef*>(ref->pxAsync)->StartCall(kPxCallIdle, kMgErrNone, nullptr);
    }
    uChar* entries = nullptr;
    int32 count = 0;
    if (paramTable) *paramTable = VIRefExecPxCallerParamTable(ref->pxDS, &entries, &count);
    if (pxDS) *pxDS = ref->pxDS;
    return kMgErrNone;
}

MgErr VIRefStartProxyCall(int32 refnum, AsyncRef** out) {
    if (out) *out = nullptr;
    VIRefHold ref = FrontDoorHold(refnum);
    if (!ref) return kVIRefErrBadVIRef;
    if (ref->app != &gThisApp) return kMgErrArg;
    if (ref->reservation != kVIRefResCall) return kVIRefErrReservation;
    if ((ref->flags & kVIRefFlagClone) || !ref->pxAsync) return kMgErrArg;
    auto* px = static_cast<ProxyCallerAsyncRef*>(ref->pxAsync);
    MgErr err = px->StartCall(kPxCallRunning, kMgErrNone, nullptr);
    if (!err && out) *out = px;
    return err;
}

UHandle VIRefFPHeap(int32 refnum) {
    ClosingHold ref(refnum);
    return ref && ref->vi ? ref->vi->fpHeap : nullptr;
}

bool VIServerBusy() {
    int32 n = 0;
    if (ServerCall call; call && gState.viJar) MCJarSize(gState.viJar, &n);
    return n > 0 || gVIServerSeams.Now().tcpConnectionCount() > 0;
}

MgErr VIServerStopTCP() {
    return gVIServerSeams.Now().tcpStop();
}

void VIServerTraceHook(int32, int32) {}

MgErr VIRefAttachFPData(VIRef* ref) {
    if (!ref || !ref->vi) return kMgErrArg;
    // Marked and tested in one step: of two calls at once, one attaches.
    if (QXFlagWordSet(&ref->flags, kVIRefFlagFPAttached) & kVIRefFlagFPAttached) return kMgErrNone;
    QXFlagWordSet(&ref->vi->viFlags3, kVIFlag3WantsUpdates);
    // The VI's front-panel data attaches to the reference's data space; a
    // panel the data space shows already (the host's, a remote panel
    // server's) stays. A reentrant reference's clone shows its panel itself.
    QXDataSpaceHeader* ds = DSHeader(VIRefDataSpace(ref));
    if (ds && !DSFrontPanel(ds)) SetDSFrontPanel(ds, ref->vi->fpHeap, (ref->flags & kVIRefOptReentrant) != 0);
    return kMgErrNone;
}

// ---- Compiled-code routines ----

extern "C" {

QX_CALLBACK MgErr VIRefBeginNativeCall(int32 refnum, UHandle* ds) noexcept {
    if (ds) *ds = nullptr;
    ServerCall call;
    if (!call) return kVIRefErrBadVIRef;
    ThMutexFastLock hold(call.Lock());
    VIRef* ref = call.SameStart() ? LiveVIRef(refnum) : nullptr;
    if (!ref || (ref->flags & (kVIRefFlagClosing | kVIRefFlagDestroying))) return kVIRefErrBadVIRef;
    if (ref->reservation != kVIRefResCall) return kVIRefErrReservation;
    if (!ref->cloneDS) return kVIRefErrBadVIRef;
    if (ds) *ds = ref->cloneDS;
    ++ref->nativeCalls;
    ++gNativeCallsUnderWay; // the VI Server's stop waits for the finish
    return kMgErrNone;
}

QX_CALLBACK MgErr VIRefFinishNativeCall(int32 refnum) noexcept {
    bool destroy = false;
    uInt32 jar = 0;
    bool found = false;
    {
        FinishCall call; // while the VI Server's stop waits for the call too
        ThMutexFastLock hold(call ? gState.viRefMutex : nullptr);
        VIRef* ref = call ? LiveVIRef(refnum) : nullptr;
        found = ref != nullptr;
        if (ref) {
            if (ref->nativeCalls > 0) {
                --ref->nativeCalls;
                if (gNativeCallsUnderWay > 0) --gNativeCallsUnderWay;
            }
            // A holder still at work sends the destroy itself when it ends (H2);
            // none is sent while the VI Server stops ("The stop"), nor once its
            // stop has begun since the entry.
            jar = __atomic_load_n(&gVIRefJarSerial, __ATOMIC_ACQUIRE);
            destroy = call.Running() && jar && HoldsOf(ref) == 0 && ReleaseDue(ref);
        }
    }
    if (!found) {
        DWarn("VIRefFinishNativeCall: bad viRef");
        // A call that outlasted its start's stop ends on its kept record.
        EndKeptNativeCall(refnum);
        return kMgErrGeneric;
    }
    // The destroy runs on the main thread, with no lock held here, in the
    // start the finish came in; never lost: made here when it cannot be
    // posted, as a hold's end makes it.
    if (destroy && WPostProcEvent(&PostedDestroy, 0, 0, refnum, int32(jar), 0, 0) != kMgErrNone) {
        DWarn("VIRefFinishNativeCall: the destroy of 0x%lx could not be posted", long(refnum));
        DestroyMessage(refnum, jar);
    }
    return kMgErrNone;
}

QX_CALLBACK MgErr OpenThisVIRef(VIRec* vi, int32* refnum) noexcept {
    if (!vi || !refnum) {
        DAbort("OpenThisVIRef: null argument");
        return kMgErrArg;
    }
    VIRef* ref = nullptr;
    MgErr err = GetVIRefCommon(vi, nullptr, kVIRefOptOwned, &ref);
    *refnum = err || !ref ? 0 : ref->cookie;
    return err;
}

} // extern "C"

extern "C" {

QX_CALLBACK int32 VIRefGetVIOrDS(int32 refnum, int32 wantDS) noexcept {
    if (!wantDS) return QXObjRefVIDataWord(refnum);
    // Read while the reference is held: its VI and data space stay for it.
    ClosingHold ref(refnum);
    UHandle ds = VIRefDataSpace(ref.get());
    if (!ds || !*ds) return 0;
    int32 word = 0;
    std::memcpy(&word, *ds, 4);
    return word;
}

} // extern "C"
