// Front-panel observers and the per-VI observer lists.
//
// Owns the observer classes (LocalFPObserver, RemoteFPObserver,
// RQXHostFPObserver, RQXEmbeddedFPObserver), their traffic rings and the
// observer-list lock gFPObserverListMutex.
//
// Calls: the host protocol (kOpUpdateFPObserverStatus through its poster),
// the remote-panel message set (its sends, property requests and VI
// references), the server's clock (FPNowSecs).
//
// Locking: gFPObserverListMutex guards every VI's list and the tracked-object
// fields. Invariants:
//   1. Observers are created and disposed on the main thread only; disposal
//      happens after the observer has been unlinked under the lock, so a
//      thread that walks a list under the lock never meets a freed observer.
//   2. No observer operation that sends or disposes runs with the lock held
//      (sending may look the list up again).
//   3. A VI has at most one primary observer.
#include "qxsource/hostproto/fpobserver.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "qxapi/memory.h"
#include "qxapi/timemgr.h"
#include "qxsource/conn/asyncref.h"
#include "qxsource/conn/connelems.h"
#include "qxsource/conn/protoconn.h"
#include "qxsource/conn/rtopcodes.h"
#include "qxsource/conn/tcpvector.h"
#include "qxsource/conn/vrefobj.h"
#include "qxsource/hostproto/dco.h"
#include "qxsource/hostproto/fpconn.h"
#include "qxsource/hostproto/fpmsgset.h"
#include "qxsource/hostproto/rtvserver.h"
#include "qxsource/hostproto/transport/rtconn.h"
#include "qxsource/vi/viobj.h"

// The observer-list lock; made once, lives until the process ends (its users
// include execution threads that may outlive any shutdown step).
ThMutex gFPObserverListMutex = nullptr;

namespace {

// gListErr keeps the outcome of the one creation attempt. It is written inside the call_once and
// read after it, so later callers get the same result and a failed creation is not tried again.
std::once_flag gListOnce;
MgErr gListErr = kMgErrNone;

// A pending dialog reference for a remote menu request (null: out of memory).
void* NewPendingRef() {
    return DSNewPClr(16);
}
void FreePendingRef(void* p) {
    DSDisposePtr(static_cast<UPtr>(p));
}
// A run-time menu request done locally: this target has no run-time menus
// of its own, the request is taken.
MgErr LocalMenu(int32, void*) {
    return kMgErrNone;
}
// Tells the host the primary observer's status of vi.
void HostObserverStatus(VIRec* vi, int32 status) {
    // Without a host connection the status is dropped, not queued, so callers need not test the
    // connection themselves.
    if (!vi || !RQXIsConnected()) return;
    RTProtoMsg m;
    RQXMsgInit(&m, kOpUpdateFPObserverStatus, vi->mainDS);
    m.SetM(0, status);
    m.SetM(1, 0);
    RQXPostMessage(&m);
}
int32 MainPanelTarget(VIRec* vi) {
    // mainDS is a handle, so both the handle and the block it points to are tested before the
    // header is read. A null at any step counts as no target and gives 0.
    FPDSState* st =
        vi && vi->mainDS && *vi->mainDS ? FPStateOf(reinterpret_cast<QXDataSpaceHeader*>(*vi->mainDS)) : nullptr;
    return st && st->fpTarget ? 1 : 0;
}

} // namespace

namespace {

// Tests for the states that rule out sending; a connection in any other state passes. A null
// connection counts as closed, so callers can hand over GetConnection() unchecked.
bool ConnOpen(ProtocolConnection* c) {
    return c && c->mState != kConnStateClosing && c->mState != kConnStateNotConnected &&
           c->mState != kConnStateCannotWrite;
}

} // namespace

MgErr FPObserverListInit() {
    std::call_once(gListOnce, [] { gListErr = ThMutexCreate(&gFPObserverListMutex, "gFPObserverListMutex"); });
    return gListErr;
}

// Makes the lock on first use, so no caller depends on an earlier initialisation step. The
// creation error is reported only by FPObserverListInit.
ThMutex FPObserverListMutex() {
    FPObserverListInit();
    return gFPObserverListMutex;
}

// ---- FPObserver ---------------------------------------------------------------------------------

FPObserver::FPObserver() : createdSecs(FPNowSecs()), statusSecs(0) {}

FPObserver::~FPObserver() {
    // The observer owns extraBlock, so nothing else may free it or keep it past the observer's
    // life.
    DSDisposePtr(extraBlock);
}

// Stores the status and its time without telling anyone. The SetStatus overrides build on it and
// add their own notification. The time is renewed even when the status stays the same.
void FPObserver::SetStatusQuiet(int32 s) {
    status = s;
    statusSecs = FPNowSecs();
}

void FPObserver::SetNumEmbeddedFPObservers(int32 n) {
    DPrintf("WARNING: SetNumEmbeddedFPObservers called on non-RQXHostFPObserver; expect remote panel control "
            "breakage");
    // The count is stored in spite of the warning, so GetNumEmbeddedFPObservers can still hand it
    // on when a LocalFPObserver is built from this one.
    embeddedCount = n;
}

MgErr FPObserver::Menu(int32, void*, void**) {
    return kMgErrNone;
}
// The four requests differ only in the number they pass to Menu, so a subclass overrides Menu
// alone to handle them all.
MgErr FPObserver::MenuRequest1(void* a, void** r) {
    return Menu(1, a, r);
}
MgErr FPObserver::MenuRequest2(void* a, void** r) {
    return Menu(2, a, r);
}
MgErr FPObserver::MenuRequest3(void* a, void** r) {
    return Menu(3, a, r);
}
MgErr FPObserver::MenuRequest4(void* a, void** r) {
    return Menu(4, a, r);
}

// ---- LocalFPObserver ----------------------------------------------------------------------------

LocalFPObserver::LocalFPObserver(FPObserver& from) {
    // Takes over what must survive when this observer replaces another. The status is assigned
    // directly, so no notification goes out and statusSecs keeps the 0 set by the base
    // constructor.
    embeddedCount = from.GetNumEmbeddedFPObservers();
    status = from.status;
}

int32 LocalFPObserver::ReleaseControl() {
    SetStatus(kFPStatusWatching);
    return 0;
}

MgErr LocalFPObserver::Menu(int32 which, void* args, void** pendingRef) {
    // A local request is finished on return, so there is never a reference to wait for; clearing
    // it keeps the caller from using a stale one.
    if (pendingRef) *pendingRef = nullptr;
    return LocalMenu(which, args);
}

// ---- RemoteFPObserver ---------------------------------------------------------------------------

RemoteFPObserver::RemoteFPObserver(ProtocolConnection* conn) : connection(conn) {
    // The base constructor leaves statusSecs at 0; starting it at the creation time makes the
    // first status as old as the observer.
    statusSecs = createdSecs;
}

RemoteFPObserver::~RemoteFPObserver() {
    // Frees the nodes only; the VIs they name are not owned here. Each node is taken off the list
    // before it is freed, so next is never read from freed memory.
    while (subPanelVIs) {
        SubPanelNode* n = subPanelVIs;
        subPanelVIs = n->next;
        DSDisposePtr(reinterpret_cast<UPtr>(n));
    }
    trafficA.Free();
    trafficB.Free();
}

// Tells the host the status of the VI's primary observer, then deletes itself, so the caller must
// not touch the observer afterwards. It must already be unlinked, and the list lock must not be
// held, because SendPrimaryObserverStatus takes it.
void RemoteFPObserver::Dispose() {
    VIRec* vi = FPVIOfRef(viRef);
    if (vi) SendPrimaryObserverStatus(vi);
    delete this;
}

MgErr RemoteFPObserver::RequestProperty(VIRec* vi, const void* params, int32 size, void** pendingRef) {
    // Refused before anything is sent; in that case *pendingRef is left as it was.
    if (!ConnOpen(GetConnection())) return kFPErrNoConnection;
    return FPRequestPropertyOfClient(GetConnection(), vi, params, size, pendingRef);
}

void RemoteFPObserver::SetStatus(int32 s) {
    SetStatusQuiet(s);
    PropagateStatus(s);
}

void RemoteFPObserver::PropagateStatus(int32 s) {
    // Each sub-panel VI's observer on the same connection gets the status through its own
    // SetStatus, which passes it on again. With A holding B and B holding C, a change on A thus
    // reaches C. The lookup takes and releases the list lock for each node, so the lock must not
    // be held here.
    for (SubPanelNode* n = subPanelVIs; n; n = n->next) {
        FPObserver* o = FindRemoteFPObserver(n->vi, connection);
        if (o && o != this) o->SetStatus(s);
    }
}

uInt32 RemoteFPObserver::GetTrafficLoad(uInt32 a, uInt32 b) {
    // The two rings are not added together: trafficB answers only when trafficA's sum is 0. Sums
    // of 100 and 300 give 100; sums of 0 and 300 give 300.
    uInt32 v = trafficA.Sum(a, b);
    return v ? v : trafficB.Sum(a, b);
}

MgErr RemoteFPObserver::NoteTraffic(int32 direction, uInt32 bytes) {
    // Direction 0 goes to trafficA, any other value to trafficB; GetTrafficLoad prefers the first.
    return (direction ? trafficB : trafficA).Add(FPNowSecs(), bytes);
}

int32 RemoteFPObserver::ReleaseControl() {
    // The result of the send is not looked at: the status changes and tracking ends even when the
    // client could not be told.
    FPObserverSend(connection, kFPMsgReleaseControl, panelTag, viRef);
    SetStatus(kFPStatusReleased);
    // Taken only now, because SetStatus above walks the sub-panels and looks up their observers
    // under this same lock.
    ThMutexLock hold(FPObserverListMutex());
    trackA = trackB = trackValue = 0;
    return 1;
}

void RemoteFPObserver::SetTrackingObject(int32 a, int32 b, int32 v) {
    // The three fields change under one hold, so a thread that reads them under the lock never
    // sees a mix of old and new values.
    ThMutexLock hold(FPObserverListMutex());
    trackA = a;
    trackB = b;
    trackValue = v;
}

// The node goes to the head of the list without a search for duplicates. A VI added twice has two
// nodes, and RemoveSubPanelVI takes off one per call.
MgErr RemoteFPObserver::AddSubPanelVI(VIRec* vi) {
    auto* n = reinterpret_cast<SubPanelNode*>(DSNewPClr(sizeof(SubPanelNode)));
    if (!n) return kMgErrMemFull;
    n->vi = vi;
    n->next = subPanelVIs;
    subPanelVIs = n;
    return kMgErrNone;
}

int32 RemoteFPObserver::RemoveSubPanelVI(VIRec* vi) {
    // Walks the links rather than the nodes, so the first node is removed the same way as a later
    // one. Returns 1 when a node was removed, 0 when the VI was not listed.
    for (SubPanelNode** p = &subPanelVIs; *p; p = &(*p)->next) {
        if ((*p)->vi == vi) {
            SubPanelNode* n = *p;
            *p = n->next;
            DSDisposePtr(reinterpret_cast<UPtr>(n));
            return 1;
        }
    }
    return 0;
}

MgErr RemoteFPObserver::Menu(int32 which, void*, void** pendingRef) {
    // Indexed directly by which, so the caller must pass 1 to 4, as the MenuRequest methods do;
    // slot 0 only fills the gap.
    static constexpr int32 kMsg[5] = {0, kFPMsgMenu1, kFPMsgMenu2, kFPMsgMenu3, kFPMsgMenu4};
    if (!ConnOpen(connection)) return kFPErrNoConnection;
    void* ref = nullptr;
    // Only an observer in one of the controlling statuses gets a reference to wait on. It is made
    // before the send, so running out of memory leaves no request at the client without a
    // reference.
    if (status == kFPStatusControlling || status == kFPStatusReleased || status == kFPStatusHome) {
        ref = NewPendingRef();
        if (!ref) return kMgErrMemFull;
    }
    MgErr err = FPObserverSend(connection, kMsg[which], panelTag, viRef);
    if (err) {
        if (ref) FreePendingRef(ref);
        return err;
    }
    // Ownership of the reference passes to the caller here; without a place to put it, it is freed
    // at once. For a watching observer the caller gets null together with kMgErrPending.
    if (pendingRef)
        *pendingRef = ref;
    else if (ref)
        FreePendingRef(ref);
    return kMgErrPending;
}

// ---- RQXEmbeddedFPObserver ----------------------------------------------------------------------

int32 RQXEmbeddedFPObserver::WantsUpdates() {
    return vi && vi->mainDS && MainPanelTarget(vi) ? 1 : 0;
}

void RQXEmbeddedFPObserver::SetStatus(int32 s) {
    // Compared before the new value is stored, so the host hears of real changes only. The time is
    // still renewed by SetStatusQuiet on a repeated status.
    if (s != status) HostObserverStatus(vi, s);
    SetStatusQuiet(s);
}

MgErr RQXEmbeddedFPObserver::RequestProperty(VIRec* v, const void* params, int32 size, void** pendingRef) {
    if (pendingRef) *pendingRef = nullptr;
    // The parameters are cast to FPPropertyRequest below, so a block of any other size is turned
    // down first.
    if (!params || size != int32(sizeof(FPPropertyRequest))) return kMgErrArg;
    // A range test: it relies on the controlling statuses lying next to each other, from
    // kFPStatusControlling to kFPStatusHome.
    const bool controlling = status >= kFPStatusControlling && status <= kFPStatusHome;
    return RQXRequestProperty(v ? v : vi, controlling, static_cast<const FPPropertyRequest*>(params), pendingRef);
}

int32 RQXEmbeddedFPObserver::ReleaseControl() {
    // Goes through SetStatus, so the host is told unless the observer was already watching.
    SetStatus(kFPStatusWatching);
    return 0;
}

// ---- Lists --------------------------------------------------------------------------------------

FPObserver** FPObserverListHead(VIRec* vi) {
    // Hands out the address of the head link and takes no lock; the caller must hold the list lock
    // while it follows or changes the list.
    return vi ? &vi->fpObservers : nullptr;
}

void FPObserverListAdd(VIRec* vi, FPObserver* obs) {
    if (!vi || !obs) return;
    ThMutexLock hold(FPObserverListMutex());
    // New observers go to the front, so searches meet the newest first. The old next is
    // overwritten, so obs must not be on another list.
    obs->next = vi->fpObservers;
    vi->fpObservers = obs;
}

namespace {
// For callers that already hold the lock and want to act on the result under the same hold. A null
// VI gives null.
template <typename Pred> FPObserver* FindLocked(VIRec* vi, Pred p) {
    for (FPObserver* o = vi ? vi->fpObservers : nullptr; o; o = o->next)
        if (p(o)) return o;
    return nullptr;
}
template <typename Pred> FPObserver* Find(VIRec* vi, Pred p) {
    // The lock ends with the return, so the pointer stays good only on the main thread, where
    // observers are disposed. Other threads should use calls that return plain values, such as
    // FPObserverControllerStatus.
    ThMutexLock hold(FPObserverListMutex());
    return FindLocked(vi, p);
}
bool Controls(FPObserver* o) {
    return o->status == kFPStatusControlling || o->status == kFPStatusReleased || o->status == kFPStatusHome;
}
// Unlinks o from vi's list (lock held); true when it was there.
bool UnlinkLocked(VIRec* vi, FPObserver* o) {
    for (FPObserver** p = &vi->fpObservers; *p; p = &(*p)->next) {
        if (*p == o) {
            *p = o->next;
            // Cuts the observer off from the list, so nothing can walk from it back into observers
            // that are still linked.
            o->next = nullptr;
            return true;
        }
    }
    return false;
}
} // namespace

FPObserver* FindRemoteFPObserver(VIRec* vi, ProtocolConnection* conn) {
    return Find(vi, [conn](FPObserver* o) { return o->IsRemote() && o->GetConnection() == conn; });
}

FPObserver* FindPrimaryFPObserver(VIRec* vi) {
    return Find(vi, [](FPObserver* o) { return o->IsPrimary() != 0; });
}

FPObserver* FindControllingFPObserver(VIRec* vi) {
    return Find(vi, Controls);
}

void RemovePrimaryFPObserver(VIRec* vi) {
    if (!vi) return;
    FPObserver* o;
    {
        // Search and unlinking share one hold, so the list cannot change between them. Dispose
        // waits until the lock is released, since it may send and look up the list again.
        ThMutexLock hold(FPObserverListMutex());
        o = FindLocked(vi, [](FPObserver* x) { return x->IsPrimary() != 0; });
        if (o) UnlinkLocked(vi, o);
    }
    if (o) o->Dispose();
}

void ReplacePrimaryFPObserver(VIRec* vi, FPObserver* obs) {
    // Without the last test, an observer that is already primary would be disposed by the removal
    // and then put back on the list after its end.
    if (!vi || !obs || FindPrimaryFPObserver(vi) == obs) return;
    RemovePrimaryFPObserver(vi);
    FPObserverListAdd(vi, obs);
}

void DisposeAllFPObservers(VIRec* vi) {
    if (!vi) return;
    FPObserver* list;
    {
        ThMutexLock hold(FPObserverListMutex());
        // The whole chain is detached in one step, so other threads see an empty list at once. The
        // status sends made while remote observers are disposed then find no primary observer on
        // this VI and send nothing.
        list = vi->fpObservers;
        vi->fpObservers = nullptr;
    }
    for (int32 guard = 0; list && guard < 1 << 20; ++guard) {
        // Read before Dispose, which may delete the observer. The loop stops after 1 << 20
        // (1,048,576) observers at the latest.
        FPObserver* n = list->next;
        list->next = nullptr;
        list->Dispose();
        list = n;
    }
}

int32 RemoveRemoteFPObserver(VIRec* vi, ProtocolConnection* conn) {
    if (!vi) return 0;
    FPObserver* o;
    {
        ThMutexLock hold(FPObserverListMutex());
        o = FindLocked(vi, [conn](FPObserver* x) { return x->IsRemote() && x->GetConnection() == conn; });
        if (o) UnlinkLocked(vi, o);
    }
    if (!o) return 0;
    auto* r = static_cast<RemoteFPObserver*>(o);
    // A sub-panel's VI also leaves the list of its owner's observer on the same connection, so
    // later status changes no longer look for it. This comes before Dispose because it reads r,
    // and outside the lock because the lookup takes it.
    if (r->isSubPanel && r->ownerVI) {
        if (auto* owner = static_cast<RemoteFPObserver*>(FindRemoteFPObserver(r->ownerVI, conn)))
            owner->RemoveSubPanelVI(vi);
    }
    o->Dispose();
    return 1;
}

MgErr AddRemoteFPObserver(ProtocolConnection* conn, VIRec* vi, int32 viRef, int32 panelTag, int32 controlling,
                          int32 subPanelOwnerVIRef) {
    auto* o = new (std::nothrow) RemoteFPObserver(conn);
    if (!o) return kMgErrMemFull;
    o->viRef = viRef;
    o->panelTag = panelTag;
    // The observer is on no list yet and has no sub-panels, so this only sets the status and its
    // time. Linking comes last, so other threads never see a half-filled observer.
    o->SetStatus(controlling ? kFPStatusControlling : kFPStatusWatching);
    o->pendingId = -1;
    if (subPanelOwnerVIRef) {
        o->ownerVI = FPVIOfRef(subPanelOwnerVIRef);
        if (!o->ownerVI) DPrintf("AddRemoteFPObserver: subPanelOwnerVIRef did not resolve");
        // Set even when the owner did not resolve; RemoveRemoteFPObserver therefore tests ownerVI
        // as well. The owner's own list is not changed here; AddSubPanelVI does that.
        o->isSubPanel = 1;
    }
    FPObserverListAdd(vi, o);
    return SendPrimaryObserverStatus(vi);
}

MgErr SendPrimaryObserverStatus(VIRec* vi) {
    // -1 stands for no primary observer, and then nothing is sent. The status is copied under the
    // lock and posted after it, so no send runs with the lock held.
    int32 status = -1;
    {
        ThMutexLock hold(FPObserverListMutex());
        if (FPObserver* o = FindLocked(vi, [](FPObserver* x) { return x->IsPrimary() != 0; })) status = o->status;
    }
    if (status >= 0) HostObserverStatus(vi, status);
    return kMgErrNone;
}

MgErr FPObserverHostClosed(VIRec* vi) {
    FPObserver* old = FindPrimaryFPObserver(vi);
    if (!old) return kMgErrNone;
    // Built while the old observer still exists, because it copies that observer's status and
    // embedded count; ReplacePrimaryFPObserver disposes the old one afterwards.
    auto* local = new (std::nothrow) LocalFPObserver(*old);
    if (!local) {
        DPrintf("New LocalFPObserver creation failed");
        // The old one must not outlive the connection it points to: the VI
        // goes on without a primary observer.
        RemovePrimaryFPObserver(vi);
        return kMgErrMemFull;
    }
    ReplacePrimaryFPObserver(vi, local);
    return kMgErrNone;
}

int32 VIHasRemoteObservers(VIRec* vi) {
    return Find(vi, [](FPObserver* o) { return o->IsRemote() != 0; }) ? 1 : 0;
}

int32 FPObserverCount(VIRec* vi) {
    ThMutexLock hold(FPObserverListMutex());
    int32 n = 0;
    for (FPObserver* o = vi ? vi->fpObservers : nullptr; o; o = o->next)
        ++n;
    return n;
}

int32 FPObserverControllerStatus(VIRec* vi) {
    // Reads the status while the observer cannot be unlinked and hands out no pointer to it; -1
    // means nobody controls the panel.
    ThMutexLock hold(FPObserverListMutex());
    FPObserver* o = FindLocked(vi, Controls);
    return o ? o->status : -1;
}

int32 FPObserverForEachRemote(VIRec* vi, void (*f)(ProtocolConnection* conn, void* arg), void* arg) {
    ThMutexLock hold(FPObserverListMutex());
    int32 n = 0;
    for (FPObserver* o = vi ? vi->fpObservers : nullptr; o; o = o->next) {
        if (o->IsRemote() && ConnOpen(o->GetConnection())) {
            // Runs with the list lock held, so f must not send, dispose observers or call anything
            // here that takes the lock. The count covers only observers whose connection was open.
            f(o->GetConnection(), arg);
            ++n;
        }
    }
    return n;
}

// ---- Property requests ----

namespace {

constexpr MgErr kFPPending = 55; // the answer comes later

enum ObserverKind { kKindLocal, kKindHost, kKindRemote };

// What the walk needs of one observer, read under the lock: nothing of the
// observer is touched once the lock is released.
struct ObserverSnap {
    ObserverKind kind;
    int32 status;
    ProtocolConnection* conn; // remote observers with an open connection; else null
    int32 wantsUpdates;
};

// Works on a copied status, so it needs no lock, unlike Controls, which reads the observer itself.
bool Controlling(int32 s) {
    return s >= kFPStatusControlling && s <= kFPStatusHome;
}

// The vector for observers that do not control the panel: gets carry no
// data. The type table that may follow the entries comes along.
bool CopyWithoutGets(const QXAttrEntry* vec, int32 count, std::vector<uChar>* out) {
    const size_t entries = size_t(count) * sizeof(QXAttrEntry);
    // Only a vector with an entry of any type carries the table (its caller
    // put it there); others end with their entries.
    bool anyType = false;
    for (int32 i = 0; i < count; ++i)
        anyType = anyType || vec[i].td == TSAnyTypeTD();
    uInt32 marker = 0;
    // Read only when an entry has the any type; otherwise the four bytes after the entries may not
    // belong to the vector.
    if (anyType) std::memcpy(&marker, reinterpret_cast<const uChar*>(vec + count), 4);
    // The table is the 4-byte marker and one pointer per entry: with 3 entries and 8-byte
    // pointers, 4 + 3 * 8 = 28 bytes.
    const size_t table = marker == kTSTypeTableMarker ? 4 + size_t(count) * sizeof(void*) : 0;
    try {
        // The 4 extra bytes stay zero, so without a table a reader looking for a marker finds 0.
        // They also keep the buffer from being empty, which FPObserversAttrVector takes as not yet
        // built.
        out->assign(entries + table + 4, 0);
    } catch (...) {
        return false;
    }
    std::memcpy(out->data(), vec, entries + table);
    auto* copy = reinterpret_cast<QXAttrEntry*>(out->data());
    // Only the copy's data pointers are cleared. The get entries stay in place, so the count and
    // the table's order still match and the caller's vector is untouched.
    for (int32 i = 0; i < count; ++i)
        if (copy[i].flags & 0x1) copy[i].data = nullptr;
    return true;
}

// The observers of vi, read under the lock.
MgErr Snapshot(VIRec* vi, std::vector<ObserverSnap>* out) {
    std::vector<ObserverSnap>& snaps = *out;
    {
        ThMutexLock hold(FPObserverListMutex());
        try {
            for (FPObserver* o = vi->fpObservers; o; o = o->next) {
                ObserverSnap s{kKindLocal, o->status, nullptr, o->WantsUpdates()};
                // Tested before IsRemote: a primary observer with a VI is reached through the
                // host. Whatever matches neither test stays local and is sent nothing.
                if (o->GetVI() && o->IsPrimary()) {
                    s.kind = kKindHost;
                } else if (o->IsRemote()) {
                    s.kind = kKindRemote;
                    if (ConnOpen(o->GetConnection())) s.conn = o->GetConnection();
                }
                snaps.push_back(s);
            }
        } catch (...) {
            return kMgErrMemFull;
        }
    }
    return kMgErrNone;
}

// Keeps the newest pending reference an observer handed out.
void TakePending(void* ref, MgErr err, void** pending, MgErr* result) {
    if (!ref) return;
    // Only one reference can be returned, so an earlier one is let go. If two observers hand out
    // R1 and then R2, R1's waiter is dropped and *pending ends as R2. Without a place to return
    // it, the reference is dropped and the result does not become kFPPending.
    if (pending && *pending) {
        DWarn("*arOut is not NULL");
        AsyncRefDropWaiter(static_cast<AsyncRef*>(*pending));
    }
    if (pending) {
        *pending = ref;
        if (err == kFPPending) *result = kFPPending;
    } else {
        AsyncRefDropWaiter(static_cast<AsyncRef*>(ref));
    }
}

} // namespace

MgErr FPObserversAttrVector(VIRec* vi, void* objRef, int32 count, void* vector, void** pending) {
    if (pending) *pending = nullptr;
    auto* vec = static_cast<QXAttrEntry*>(vector);
    if (!vi || count < 0 || (count > 0 && !vec)) return kMgErrArg;
    std::vector<ObserverSnap> snaps;
    if (MgErr err = Snapshot(vi, &snaps)) return err;
    bool gets = false, sets = false;
    // Bit 0x1 marks a get. An empty vector leaves both flags false, so no copy is made for it.
    for (int32 i = 0; i < count; ++i)
        ((vec[i].flags & 0x1) ? gets : sets) = true;
    std::vector<uChar> copy;
    FPPropertyRequest request;
    request.objRef = objRef;
    request.objRefnum = objRef ? static_cast<QXObjRef*>(objRef)->cookie : 0;
    request.classId = objRef ? static_cast<QXObjRef*>(objRef)->classId : 0;
    request.count = count;
    MgErr result = kMgErrNone;
    for (const ObserverSnap& s : snaps) {
        // Set anew for each observer, since the previous one may have left it pointing at the
        // copy.
        request.vec = vec;
        // Only a mixed vector is copied: one get and one set reach a watching observer with the
        // get's data cleared, while a vector of sets alone goes out as it is. The copy is made
        // once and shared by all observers that do not control the panel.
        if (!Controlling(s.status) && gets && sets) {
            if (copy.empty() && !CopyWithoutGets(vec, count, &copy)) return kMgErrMemFull;
            request.vec = reinterpret_cast<QXAttrEntry*>(copy.data());
        }
        void* ref = nullptr;
        MgErr err = kMgErrNone;
        switch (s.kind) {
        case kKindLocal:
            break;
        case kKindHost:
            err = RQXRequestProperty(vi, Controlling(s.status), &request, &ref);
            break;
        case kKindRemote:
            // A closed connection counts as an error here and ends the walk, so observers later in
            // the list are not asked. FPObserversDoMethod passes over such an observer instead.
            err = s.conn ? FPRequestPropertyOfClient(s.conn, vi, &request, int32(sizeof request), &ref)
                         : kFPErrNoConnection;
            break;
        }
        if (err != kMgErrNone && err != kFPPending) return err;
        TakePending(ref, err, pending, &result);
    }
    return result;
}

MgErr FPObserversDoMethod(VIRec* vi, void* objRef, int32 methodId, int32 count, void* vector, void** pending) {
    if (pending) *pending = nullptr;
    auto* vec = static_cast<QXAttrEntry*>(vector);
    if (!vi || count < 0 || (count > 0 && !vec)) return kMgErrArg;
    std::vector<ObserverSnap> snaps;
    if (MgErr err = Snapshot(vi, &snaps)) return err;
    FPPropertyRequest request;
    request.objRef = objRef;
    request.objRefnum = objRef ? static_cast<QXObjRef*>(objRef)->cookie : 0;
    request.classId = objRef ? static_cast<QXObjRef*>(objRef)->classId : 0;
    request.count = count;
    // The caller's own vector goes to every observer asked, controlling or not; no copy with
    // cleared gets is made for methods.
    request.vec = vec;
    request.methodId = methodId;
    MgErr result = kMgErrNone;
    for (const ObserverSnap& s : snaps) {
        // Unlike the property walk, a method call reaches only observers that wanted updates when
        // the snapshot was taken.
        if (!s.wantsUpdates || s.kind == kKindLocal) continue;
        // A remote panel's observer takes the call over its connection, when
        // that is open; the request names the method.
        if (s.kind == kKindRemote && !s.conn) continue;
        void* ref = nullptr;
        const MgErr err = s.kind == kKindHost
                              ? RQXRequestProperty(vi, Controlling(s.status), &request, &ref)
                              : FPRequestPropertyOfClient(s.conn, vi, &request, int32(sizeof request), &ref);
        // kFPPending is not a failure: the walk goes on, and TakePending turns it into the final
        // result when the caller can take the reference.
        if (err != kMgErrNone && err != kFPPending) return err;
        TakePending(ref, err, pending, &result);
    }
    return result;
}
