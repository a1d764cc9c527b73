// Opening panels for remote clients, attaching and closing them, the panel
// description, and control of a panel: requests, grants, the waiting line,
// time limits on window timer 19 and taking control back (fpmsgset.h).
//
// Calls the VI Server (opening and releasing the references a connection
// holds: a viewer's references, whose release leaves the VI as the client
// found it, so that a start-up VI outlives its viewers), the observers (fpobserver.h), the access log (fplog.h), DCO
// transfer (the panel target) and the transport (posting).
//
// Main thread only. Observer operations that send or dispose run without
// the observer-list lock; walks that need several observers collect them
// under the lock first (observers are disposed on this thread only, so the
// collected pointers stay valid for the walk).
//
// Control statuses of an observer:
//
//     0 watching --request--> 1 waiting --longest waiter, controller gone--> 2 controlling
//     0 watching --request, nobody or the target holds it--> 2 controlling
//     2 --time limit (opcode 35)--> 3 released --leaves or gives up--> 0
//     2/3/4 --gives up, closes, disconnected (opcode 28)--> 0
//
// The deadline of a controller (its pendingId) is -1 without a limit, else
// the second (since 1904, FPNowSecs) at which control is taken away.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/main/window.h"
#include "mgsource/memory/memory.h"
#include "qxsource/conn/vref.h"
#include "qxsource/conn/webseams.h"
#include "qxsource/exec/execrecords.h"
#include "qxsource/exec/runctl.h"
#include "qxsource/hostproto/dco.h"
#include "qxsource/hostproto/fplog.h"
#include "qxsource/hostproto/fpmsgset.h"
#include "qxsource/hostproto/fpobserver.h"
#include "qxsource/hostproto/rtpanel.h"
#include "qxsource/vi/appquit.h"
#include "qxsource/vi/linkername.h"
#include "qxsource/vi/viobj.h"

namespace {

int32 gTimerRunning = 0;

const uChar* NameOf(VIRec* vi) {
    static const uChar kNone[1] = {0};
    return vi && vi->linkerName ? vi->linkerName->text : kNone;
}

void PostWords(FPServerConnection* c, int32 op, int32 viRef, int32 w5, int32 w6) {
    FPProtoMsg m;
    FPMsgInit(c, &m, op, 0, viRef);
    FPMsgSetWord(&m, 0, w5);
    FPMsgSetWord(&m, 1, w6);
    c->PostMessage(&m, 0);
}

// A VI's observers as they were when taken. The usual few fit in place, so
// that the walks of a closing connection need no memory on a full heap.
class ObserverList {
public:
    void Add(FPObserver* o) {
        if (mCount < kInPlace)
            mInPlace[mCount] = o;
        else
            mMore.push_back(o);
        ++mCount;
    }
    class Iter {
    public:
        Iter(const ObserverList* l, size_t i) : mList(l), mIndex(i) {}
        FPObserver* operator*() const {
            return mIndex < kInPlace ? mList->mInPlace[mIndex] : mList->mMore[mIndex - kInPlace];
        }
        Iter& operator++() {
            ++mIndex;
            return *this;
        }
        bool operator!=(const Iter& o) const { return mIndex != o.mIndex; }

    private:
        const ObserverList* mList;
        size_t mIndex;
    };
    Iter begin() const { return Iter(this, 0); }
    Iter end() const { return Iter(this, mCount); }

private:
    static constexpr size_t kInPlace = 16;
    FPObserver* mInPlace[kInPlace] = {};
    std::vector<FPObserver*> mMore;
    size_t mCount = 0;
};

ObserverList Observers(VIRec* vi) {
    ObserverList v;
    ThMutexLock hold(FPObserverListMutex());
    for (FPObserver* o = vi ? vi->fpObservers : nullptr; o; o = o->next)
        v.Add(o);
    return v;
}

bool InControl(int32 s) {
    return s >= kFPStatusControlling && s <= kFPStatusHome;
}

void Refuse(FPServerConnection* c, ConstPStr name, int32 reason) {
    FPProtoMsg m;
    FPMsgInit(c, &m, kFPOpRefused, 0, 0);
    m.arg2 = '*';
    FPMsgSetWord(&m, 0, reason);
    std::memcpy(m.area + 64, name, size_t(name[0]) + 1);
    c->PostMessage(&m, 0);
    FPPLogAccess(c, name, kFPLogVIReqDenied, FPLogReasonIndex('*', reason), nullptr);
}

// Window timer 19 of the application window, due in secs (1 at least). A
// timer already pending is kept when it is due sooner: it expires early and
// the time-out starts it again for the earliest limit then. One due later
// is started afresh, so that no controller keeps control past its limit.
void StartTimer(int32 secs) {
    gTimerRunning = 1;
    const int32 ms = std::clamp<int32>(secs, 1, INT32_MAX / 1000) * 1000;
    const WindowRef w = WWindowFromValue(kWAppWindow);
    const int32 left = WTimerRemaining(w, kFPControlTimerId);
    if (left >= 0 && left <= ms) return;
    if (left >= 0) WKillTimer(w, kFPControlTimerId);
    WStartTimer(w, ms, kFPControlTimerId);
}

// While clients show a panel the data space has a panel target (the server's
// own unless one was there) and its DCOs are in remote mode, so that
// indicator writes post updates that reach the clients. When the last client
// leaves only the server's own target goes: without a target nothing posts,
// and the mode flags may be another party's (the host's update mode).
void ShowRemotely(QXDataSpaceHeader* ds, VIRec* vi, bool on) {
    FPDSState* st = FPStateOf(ds);
    if (!st) return;
    if (!on) {
        if (st->fpTarget == vi) FPSetPanelTarget(ds, nullptr);
        return;
    }
    if (!st->fpTarget) FPSetPanelTarget(ds, vi);
    for (int32 i = 0; i < DCOCount(ds); ++i)
        SetDCOModeFlags(ds, i, kDCOModeRemote, 0);
}

// The panel the data space shows now (null: none) attaches again once its
// remote observers changed: the DCOs take the update mode the observers ask
// for and the panel-active bytes follow. Without a panel left this detaches;
// a host's panel stays attached.
void ReattachFrontPanel(QXDataSpaceHeader* ds) {
    const FPDSState* st = FPStateOf(ds);
    void* panel = st ? st->fpTarget : nullptr;
    SetDSFrontPanel(ds, panel, panel != nullptr);
}

} // namespace

// ---- Opening --------------------------------------------------------------------------------------

bool FPParseVIName(const uChar* body, int32 bodyLen, PStr name) {
    name[0] = 0;
    if (!body || bodyLen < 1 || body[0] + 1 > bodyLen) return false;
    const int32 n = body[0];
    const uChar* t = body + 1;
    int32 start = (n > 0 && t[0] == '/') ? 1 : 0;
    for (int32 i = start; i < n; ++i)
        if (t[i] == '/') start = i + 1;
    const int32 len = n - start;
    if (len <= 0) return false;
    name[0] = uChar(len);
    std::memcpy(name + 1, t + start, size_t(len));
    return true;
}

void ServerProcessClientVIRequest(uInt32 connId, const uChar* body, int32 bodyLen, int32 viRef, int32) {
    FPServerConnection* c = FPResolveConnID(connId);
    if (!c) {
        DWarnInternal("ServerProcessClientVIRequest: could not find connection.");
        return;
    }
    uChar name[256];
    if (!FPParseVIName(body, bodyLen, name)) {
        DPrintf("ServerProcessClientVIRequest: open request with a name of %ld bytes refused", long(bodyLen));
        Refuse(c, name, kFPRefuseNoName);
        return;
    }
    if (!gConnWebSeams.Now().viAllowed(name)) return Refuse(c, name, kFPRefuseAccess);
    int32 ref = 0;
    if (viRef) {
        // Only a reference this connection holds opens a panel without a look-up.
        if (c->FindVIRef(viRef) < 0) return Refuse(c, name, kFPRefuseNoName);
        ref = viRef;
    } else {
        VIRec* vi = FindVIByName(name);
        if (!vi) return Refuse(c, name, kFPRefuseNotInMemory);
        if (vi->viType != kVITypeVI || (vi->viFlags & 0x80000)) return Refuse(c, name, kFPRefuseWrongType);
        if (QXEState(vi) == kVIStateBad) return Refuse(c, name, kFPRefuseBroken);
        VIRef* r = nullptr;
        if (GetVIRefLeavingVI(vi, &r) != kMgErrNone || !r) return Refuse(c, name, kFPRefuseNoName);
        if (c->AddVIRef(r->cookie, vi) != kMgErrNone) {
            ReleaseVIRef(r->cookie);
            return Refuse(c, name, kFPRefuseNoName);
        }
        ref = r->cookie;
    }
    FPProtoMsg m;
    FPMsgInit(c, &m, kFPOpPanelImage, 0, ref);
    c->PostMessage(&m, 0);
    FPPLogAccess(c, name, kFPLogVIReqAllowed, 0, nullptr);
}

MgErr FPBuildPanelImage(FPServerConnection* conn, UHandle packet, int32* size, VIRec* vi, int32 viRef) {
    *size = 0;
    if (!vi || !packet) return kMgErrArg;
    if (MgErr err = FPInitPrevXValues(conn, viRef, vi)) return err;
    // The VI description record stays local; its blobs (the packaged image,
    // the panel's values, ...) are built after it and moved up to follow
    // the fixed area, which is filled from the record.
    uChar rec[kRQXVIDescriptionSize] = {};
    int32 built = 0;
    if (MgErr err = BuildVIDescription(packet, &built, vi, kFPHeaderSize, 0, rec, true)) return err;
    const int32 recAt = kFPHeaderSize;
    int32 blobBytes = built - recAt - kRQXVIDescriptionSize;
    if (blobBytes < 0) return kMgErrCorrupt;
    std::memmove(*packet + recAt + kFPPanelFixedArea, *packet + recAt + kRQXVIDescriptionSize, size_t(blobBytes));
    // A client walks six blobs: a VI that yields fewer gets empty ones.
    int32 blobs = 0;
    for (int32 at = 0; at + 4 <= blobBytes; ++blobs) {
        int32 n;
        std::memcpy(&n, *packet + recAt + kFPPanelFixedArea + at, 4);
        if (n < 0 || at + 4 + int64(n) > blobBytes) return kMgErrCorrupt;
        at += 4 + n;
    }
    const int32 missing = std::max<int32>(kFPPanelBlobs - blobs, 0);
    const int32 body = kFPPanelFixedArea + blobBytes + 4 * missing;
    if (DSSetHandleSize(packet, kFPHeaderSize + body) != kMgErrNone) return kMgErrMemFull;
    uChar* b = *packet + kFPHeaderSize;
    std::memset(b + kFPPanelFixedArea + blobBytes, 0, size_t(4 * missing));
    blobBytes += 4 * missing;
    std::memset(*packet, 0, kFPHeaderSize);
    reinterpret_cast<FPPacketHeader*>(*packet)->w[kFPWTail] = uInt32(body);
    // The fixed area in memory order (the send converts what is a number;
    // the reference at 284 goes as it is).
    auto word = [&rec](int32 at) {
        int32 v;
        std::memcpy(&v, rec + at, 4);
        return v;
    };
    auto put = [b](int32 at, int32 v) { std::memcpy(b + at, &v, 4); };
    std::memset(b, 0, kFPPanelFixedArea);
    std::memcpy(b, rec, 16);             // flag words A and B, execution flags and state
    std::memcpy(b + 16, rec + 16, 256);  // the VI's name
    std::memcpy(b + 272, rec + 272, 12); // the words at 272 and 276, the VI type
    put(284, viRef);
    uInt16 half;
    std::memcpy(&half, rec + 286, 2);
    put(288, int32(half));
    put(292, word(292));
    put(296, word(296));
    put(300, word(328));
    put(304, blobBytes);
    *size = kFPHeaderSize + body;
    return kMgErrNone;
}

// ---- Attaching and closing ---------------------------------------------------------------------------

void FPAttachPanel(FPServerConnection* c, int32 op) {
    const int32 ref = c->HeaderW(kFPWViRef);
    if (c->FindVIRef(ref) < 0) {
        DPrintf("Server::CommandAction: attach for a reference this connection does not hold (0x%lx)",
                static_cast<unsigned long>(uInt32(ref)));
        return;
    }
    VIRec* vi = FPVIOfRef(ref);
    if (!vi) return;
    if (const int32 err = c->HeaderW(kFPWArg2)) {
        DPrintf("Server::CommandAction: for kFPClientDownloadVIAck, received errorCode = %ld", long(err));
        RemoveVIRefFromConnection(c, ref);
        return;
    }
    bool added = false;
    VIRec* owner = nullptr;
    if (op == kFPOpAttachSubPanel) {
        const int32 ownerRef = c->HeaderW(6);
        owner = c->FindVIRef(ownerRef) >= 0 ? FPVIOfRef(ownerRef) : nullptr;
    }
    if (FindRemoteFPObserver(vi, c)) {
        DPrintf("Already added to VI's FP Observer List");
    } else {
        bool controlling = op == kFPOpAttachControlling;
        if (owner) {
            FPObserver* oo = FindRemoteFPObserver(owner, c);
            controlling = controlling || (oo && InControl(oo->status));
        }
        if (AddRemoteFPObserver(c, vi, ref, 0, controlling ? 1 : 0, owner ? c->HeaderW(6) : 0) == kMgErrNone) {
            added = true;
            if (controlling)
                if (FPObserver* home = FindPrimaryFPObserver(vi)) home->SetStatus(kFPStatusWatching);
            if (QXDataSpaceHeader* ds = FPMainDS(vi)) {
                ShowRemotely(ds, vi, true);
                ReattachFrontPanel(ds);
            }
        }
    }
    if (owner && added)
        if (FPObserver* oo = FindRemoteFPObserver(owner, c)) oo->AddSubPanelVI(vi);
    if (added) {
        FPPSendAllDCOs(FPMainDS(vi), c, ref);
        FPProtoMsg m;
        FPMsgInit(c, &m, kFPOpVIStatus, 0, ref);
        c->PostMessage(&m, 0);
        FPAddMappedObjRefsOfVI(c, vi);
    }
    if (op == kFPOpAttachControlling) c->mPending.Answer(c->HeaderW(5), false, 0);
}

void RemoveRemoteFPObservers(VIRec* vi, FPServerConnection* c, int32, int32 viRef, int32 passControl) {
    FPObserver* o = FindRemoteFPObserver(vi, c);
    if (!o || (viRef && o->GetVIRef() != viRef)) return;
    auto* ro = static_cast<RemoteFPObserver*>(o);
    if (ro->isSubPanel && ro->ownerVI)
        if (FPObserver* oo = FindRemoteFPObserver(ro->ownerVI, c))
            static_cast<RemoteFPObserver*>(oo)->RemoveSubPanelVI(vi);
    if (InControl(o->status)) ReleaseRemoteControl(vi, 0, passControl);
    FPCancelPendingCalls(c, vi);
    c->mPending.Cancel(vi);
    RemoveRemoteFPObserver(vi, c);
    if (!VIHasRemoteObservers(vi))
        if (QXDataSpaceHeader* ds = FPMainDS(vi)) {
            ShowRemotely(ds, vi, false);
            ReattachFrontPanel(ds);
        }
}

MgErr RemoveVIRefFromConnection(FPServerConnection* c, int32 viRef) {
    // Only references of this connection's own list are released.
    if (!c || c->FindVIRef(viRef) < 0) return kFPErrBadVIRef;
    VIRec* vi = FPVIOfRef(viRef);
    c->DeleteVIRef(viRef);
    if (!vi) return kFPErrBadVIRef;
    RemoveRemoteFPObservers(vi, c, 0, viRef, 1);
    ReleaseVIRef(viRef);
    return kMgErrNone;
}

// ---- Control ---------------------------------------------------------------------------------------------

void FPGrantControl(FPServerConnection* c, int32, int32 viRef, VIRec* vi) {
    if (FPObserver* o = FindRemoteFPObserver(vi, c)) o->SetStatus(kFPStatusControlling);
    PostWords(c, kFPOpControlReply, viRef, 2, 0);
    FPPLogAccess(c, NameOf(vi), kFPLogControlGranted, 0, nullptr);
}

FPObserver* FindNextControlRequester(VIRec* vi) {
    FPObserver* best = nullptr;
    for (FPObserver* o : Observers(vi)) {
        FPServerConnection* c = FPServerConnOfObserver(o);
        if (!c || o->status != kFPStatusWaiting || c->mClosingBit) continue;
        if (!best || o->statusSecs < best->statusSecs ||
            (o->statusSecs == best->statusSecs && c->mPeerAddr > FPServerConnOfObserver(best)->mPeerAddr))
            best = o;
    }
    return best;
}

namespace {

void GrantObserver(FPObserver* o, VIRec* vi) {
    FPServerConnection* c = FPServerConnOfObserver(o);
    if (c) FPGrantControl(c, o->GetPanelTag(), o->GetVIRef(), vi);
}

} // namespace

void SrvrFPClientRequestControllerPriv(FPServerConnection* c, VIRec* vi) {
    QXDataSpaceHeader* ds = FPMainDS(vi);
    if (!ds) {
        DWarnInternal("FPServerConnection::SrvrFPClientRequestControllerPriv: Invalid DSHandle");
        return;
    }
    FPObserver* me = FindRemoteFPObserver(vi, c);
    if (!me) {
        DWarnInternal("FPServerConnection::SrvrFPClientRequestControllerPriv: no remote fpObserver found");
        return;
    }
    const int32 ref = me->GetVIRef();
    if (!gConnWebSeams.Now().controlAllowed(c->mRealPeerAddr ? c->mRealPeerAddr : c->mPeerAddr)) {
        PostWords(c, kFPOpControlReply, ref, 0, 0);
        return;
    }
    FPObserver* ctrl = FindControllingFPObserver(vi);
    if (ctrl == me || me->status == kFPStatusWaiting) return;
    if (ctrl && !ctrl->IsRemote() && ctrl->status == kFPStatusHome) {
        ctrl->ReleaseControl();
        FPGrantControl(c, me->GetPanelTag(), ref, vi);
        return;
    }
    if (!ctrl) {
        DWarnInternal("No controlling observer found when client requested control");
        FPGrantControl(c, me->GetPanelTag(), ref, vi);
        return;
    }
    me->SetStatus(kFPStatusWaiting);
    PostWords(c, kFPOpControlReply, ref, 1, 0);
    const int32 limit = gConnWebSeams.Now().controlLimit(NameOf(vi));
    if (ctrl->status == kFPStatusControlling && ctrl->pendingId == -1 && limit != -1) {
        ctrl->pendingId = int32(FPNowSecs() + uInt32(limit));
        if (ctrl->IsRemote()) FPServerSendControlTime(ctrl, limit);
        if (gTimerRunning)
            FPControlTimeout();
        else
            StartTimer(limit);
    }
}

void ReleaseRemoteControl(VIRec* vi, int32 keepWithTarget, int32 notify) {
    FPObserver* home = FindPrimaryFPObserver(vi);
    if (home && home->status == kFPStatusControlling) return;
    for (FPObserver* o : Observers(vi)) {
        FPServerConnection* c = FPServerConnOfObserver(o);
        if (!o->IsRemote() || !InControl(o->status) || !c) continue;
        if (notify) {
            o->SetStatus(kFPStatusWatching);
            PostWords(c, kFPOpControlTaken, o->GetVIRef(), 0, 0);
        }
        FPCancelPendingCalls(c, vi);
        c->mPending.Cancel(vi);
        o->SetTrackingObject(0, 0, 0);
        o->pendingId = -1;
        break;
    }
    FPObserver* next = keepWithTarget ? nullptr : FindNextControlRequester(vi);
    if (next) {
        next->pendingId = -1;
        GrantObserver(next, vi);
        if (home) home->SetStatus(kFPStatusWatching);
    } else if (home) {
        home->SetControl(keepWithTarget);
    }
    FPPLogAccess(nullptr, NameOf(vi), kFPLogControlRegained, 0, nullptr);
}

void FPGiveUpControl(FPServerConnection* c, VIRec* vi) {
    FPObserver* me = FindRemoteFPObserver(vi, c);
    if (!me) {
        DWarnInternal("Could not find the remote fp observer");
        return;
    }
    me->SetStatus(kFPStatusWatching);
    me->pendingId = -1;
    FPCancelPendingCalls(c, vi);
    c->mPending.Cancel(vi);
    FPObserver* home = FindPrimaryFPObserver(vi);
    if (home && home->status == kFPStatusWaiting) {
        home->SetControl(1);
    } else if (FPObserver* next = FindNextControlRequester(vi)) {
        GrantObserver(next, vi);
    } else {
        if (home) home->SetControl(0);
        FPPLogAccess(c, NameOf(vi), kFPLogControlRegained, 0, nullptr);
    }
}

void FPControlClock(FPServerConnection* c, VIRec* vi) {
    FPObserver* me = FindRemoteFPObserver(vi, c);
    if (!me) return;
    bool waiting = false;
    for (FPObserver* o : Observers(vi))
        waiting = waiting || o->status == kFPStatusWaiting;
    const int32 limit = gConnWebSeams.Now().controlLimit(NameOf(vi));
    if (waiting && limit != -1) {
        me->pendingId = int32(FPNowSecs() + uInt32(limit));
        FPServerSendControlTime(me, limit);
        StartTimer(limit);
    } else {
        me->pendingId = -1;
    }
}

void FPControlTimeout() {
    gTimerRunning = 0;
    // Bounded: a pass that finds an earliest deadline already passed repeats once per VI at most.
    for (int32 pass = 0; pass < 64; ++pass) {
        const uInt32 now = FPNowSecs();
        int64 earliest = -1;
        // Taken under the list's hold (proxy VIs come and go on other
        // threads and have no panel), their observers served after it.
        std::vector<VIRec*> vis;
        {
            QXVIListHold hold;
            for (VIRec* vi = VIListHead(); vi; vi = vi->nextVI)
                if (vi->viType != kVITypeProxyCaller && vi->viType != kVITypeProxyCallee) vis.push_back(vi);
        }
        for (VIRec* vi : vis) {
            for (FPObserver* o : Observers(vi)) {
                if (!FPServerConnOfObserver(o)) continue;
                if (o->status != kFPStatusControlling && o->status != kFPStatusHome) continue;
                if (o->pendingId == -1) continue;
                if (uInt32(o->pendingId) <= now) {
                    o->ReleaseControl();
                    o->pendingId = -1;
                } else if (earliest < 0 || int64(uInt32(o->pendingId)) < earliest) {
                    earliest = int64(uInt32(o->pendingId));
                }
            }
        }
        if (earliest < 0) return;
        const uInt32 later = FPNowSecs();
        if (uInt32(earliest) > later) {
            StartTimer(int32(uInt32(earliest) - later));
            return;
        }
    }
}

void FPControlTimerFired() {
    FPControlTimeout();
}

void FPFormatControlTime(int32 secs, PStr text) {
    static const char* const kBuiltIn[8] = {"day", "days", "hour", "hours", "minute", "minutes", "second", "seconds"};
    if (secs < 0) secs = 0;
    const int32 parts[4] = {secs / 86400, secs / 3600 % 24, secs / 60 % 60, secs % 60};
    std::string out;
    for (int32 i = 0; i < 4; ++i) {
        if (parts[i] == 0 && i < 3) continue;
        const int32 entry = 19 + 2 * i + (parts[i] == 1 ? 0 : 1);
        std::string word = gConnWebSeams.Now().appString(27000, entry);
        if (word.empty()) word = kBuiltIn[entry - 19];
        if (!out.empty()) out += ' ';
        out += std::to_string(parts[i]) + ' ' + word;
    }
    const size_t n = std::min<size_t>(out.size(), 255);
    text[0] = uChar(n);
    std::memcpy(text + 1, out.data(), n);
}

// ---- Panels the engine opens and closes, disconnecting -----------------------------------------------------

MgErr FPPSendPanelOpened(VIRec* vi, FPServerConnection* c) {
    if (!vi || !c) return kMgErrArg;
    if (FindRemoteFPObserver(vi, c)) return kMgErrNone;
    VIRef* r = nullptr;
    if (MgErr err = GetVIRefLeavingVI(vi, &r)) return err;
    if (MgErr err = c->AddVIRef(r->cookie, vi)) {
        ReleaseVIRef(r->cookie);
        return err;
    }
    FPProtoMsg m;
    FPMsgInit(c, &m, kFPOpPanelOpened, 0, r->cookie);
    return c->PostMessage(&m, 0);
}

MgErr FPPSendPanelClosed(int32 viRef, FPServerConnection* c) {
    if (!c || c->FindVIRef(viRef) < 0) return kFPErrBadVIRef;
    FPProtoMsg m;
    FPMsgInit(c, &m, kFPOpPanelClosed, 0, viRef);
    c->PostMessage(&m, 0);
    FPPCleanQXObjReferenceInfo(c, viRef);
    return RemoveVIRefFromConnection(c, viRef);
}

MgErr FPPSubPanelOpened(VIRec* vi, FPServerConnection* c, QE* caller, int32 dialogWait, MgErr* err) {
    MgErr e = kMgErrNone;
    if (!vi || !c) {
        e = kMgErrArg;
    } else if (FPObserver* o = FindRemoteFPObserver(vi, c)) {
        FPObserver* ctrl = FindControllingFPObserver(vi);
        if (!InControl(o->status) && (!ctrl || ctrl->IsPrimary())) {
            // The client that shows the sub-panel operates it.
            PostWords(c, kFPOpControlStatus, o->GetVIRef(), 2, 0);
            o->SetStatus(kFPStatusControlling);
            if (dialogWait) PostWords(c, 36, o->GetVIRef(), 0, 0);
            if (ctrl) ctrl->SetStatus(kFPStatusWatching);
        }
    } else {
        VIRef* r = nullptr;
        e = GetVIRefLeavingVI(vi, &r);
        if (!e) e = c->AddVIRef(r->cookie, vi);
        if (!e) {
            FPProtoMsg m;
            FPMsgInit(c, &m, kFPOpSubPanelOpened, 0, r->cookie);
            if (auto* ref = new (std::nothrow) FPSubPanelAsyncRef(caller, vi)) FPMsgSetPending(&m, ref);
            e = c->PostMessage(&m, 0);
        } else if (r) {
            ReleaseVIRef(r->cookie);
        }
    }
    if (err) *err = e;
    return e;
}

MgErr FPPSendCloseSubVIMsgToController(VIRec* vi, QE* caller, int32* wait) {
    if (wait) *wait = 0;
    struct Item {
        FPServerConnection* c;
        int32 ref;
        bool took;
    };
    std::vector<Item> items;
    for (FPObserver* o : Observers(vi))
        if (FPServerConnection* c = FPServerConnOfObserver(o))
            items.push_back({c, o->GetVIRef(), InControl(o->status)});
    for (const Item& i : items) {
        FPPCleanQXObjReferenceInfo(i.c, i.ref);
        i.c->DeleteVIRef(i.ref);
        RemoveRemoteFPObserver(vi, i.c);
        i.c->WriteQueue().PurgeByField(i.ref, 1);
        ReleaseVIRef(i.ref);
        FPProtoMsg m;
        FPMsgInit(i.c, &m, kFPOpSubPanelClosed, 0, i.ref);
        // The closing caller waits for the client that operated the panel.
        if (i.took)
            if (auto* ref = new (std::nothrow) FPSubPanelAsyncRef(caller, vi)) {
                FPMsgSetPending(&m, ref);
                if (wait) *wait = 1;
            }
        i.c->PostMessage(&m, 0);
    }
    if (QXDataSpaceHeader* ds = FPMainDS(vi)) ShowRemotely(ds, vi, false);
    if (FPObserver* home = FindPrimaryFPObserver(vi)) home->SetStatus(kFPStatusControlling);
    return kMgErrNone;
}

namespace {

MgErr Disconnect(FPServerConnection* c, VIRec* vi) {
    const int32 ref = c->RefOfVI(vi);
    if (!ref) return kMgErrArg;
    FPProtoMsg m;
    FPMsgInit(c, &m, kFPOpDisconnected, 0, ref);
    // The reference goes first: opcode 56 is final when none is left.
    RemoveVIRefFromConnection(c, ref);
    c->PostMessage(&m, 0);
    return kMgErrNone;
}

} // namespace

MgErr FPPDisconnectClient(VIRec* vi, const char* addressText, int32 port) {
    unsigned a = 0, b = 0, cc = 0, d = 0;
    if (!vi || !addressText || std::sscanf(addressText, "%u.%u.%u.%u", &a, &b, &cc, &d) != 4 || a > 255 || b > 255 ||
        cc > 255 || d > 255)
        return kMgErrArg;
    const uInt32 addr = (a << 24) | (b << 16) | (cc << 8) | d;
    for (uInt32 id : FPConnectionIds()) {
        FPServerConnection* c = FPResolveConnID(id);
        if (!c || c->mPeerPort != port || (c->mPeerAddr != addr && c->mRealPeerAddr != addr)) continue;
        return Disconnect(c, vi) == kMgErrNone ? kMgErrNone : kMgErrArg;
    }
    return kMgErrArg;
}

// Main thread: the remote-panel client whose connection holds the reference
// the close came through is told that the panel closed, when it controls
// the panel (controlling, released by a time limit, or home).
void FPTellControllingClientPanelClosed(int32 refnum, int32, int32, int32) {
    for (uInt32 id : FPConnectionIds()) {
        FPServerConnection* c = FPResolveConnID(id);
        const int32 at = c ? c->FindVIRef(refnum) : -1;
        if (at < 0) continue;
        VIRec* vi = static_cast<VIRec*>(c->mVIRefs[size_t(at)].vi);
        if (!vi) vi = FPVIOfRef(refnum);
        FPObserver* o = vi ? FindRemoteFPObserver(vi, c) : nullptr;
        if (o && o->status >= kFPStatusControlling && o->status <= kFPStatusHome) {
            const MgErr err = FPPSendPanelClosed(o->GetVIRef(), c);
            if (err) DPrintf("closing the panel: the remote client was not told (error %ld)", long(err));
        }
    }
}

MgErr FPPDisconnectAllClients(VIRec* vi) {
    std::vector<FPServerConnection*> conns;
    for (FPObserver* o : Observers(vi))
        if (FPServerConnection* c = FPServerConnOfObserver(o)) conns.push_back(c);
    for (FPServerConnection* c : conns)
        Disconnect(c, vi);
    return kMgErrNone;
}
