// Front-panel observers: the parties that show a VI's front panel (the
// target itself, the host environment, remote panel clients), one list per
// VI, and the operations that the update queue, the host protocol and the
// remote-panel server use on that list.
//
//     FPObserverListInit();                                // start-up, before any user
//     AddRemoteFPObserver(conn, vi, viRef, tag, 1, 0);     // a client opens a panel
//     if (VIHasRemoteObservers(vi)) ...                    // any thread
//     ReplacePrimaryFPObserver(vi, new LocalFPObserver(*old)); // host gone
//     DisposeAllFPObservers(vi);                           // VI disposal
//
// Observers are created and destroyed on the main thread. Every walk of a
// list, on any thread, holds the observer-list lock; the answers that other
// threads need are computed under it (VIHasRemoteObservers,
// FPObserverControllerStatus, ...), so no thread keeps a pointer to an
// observer that the main thread may dispose.
#pragma once

#include "mgsource/threads/thread.h"
#include "qxsource/hostproto/fptraffic.h"
#include "qxtypes.h"

class VIRec;
class ProtocolConnection;
struct QXAttrEntry;

// The parameters of a property request (RequestProperty's params, size
// sizeof(FPPropertyRequest)): the attribute vector of a panel object's
// object reference.
struct FPPropertyRequest {
    int32 objRefnum = 0;    // the object reference (0: none)
    void* objRef = nullptr; // its record, the pending reference's panel object
    int32 classId = 0;
    int32 count = 0;
    QXAttrEntry* vec = nullptr; // may be followed by its type table
    int32 methodId = -1;        // a method's id; -1 for a property vector
};

// Control statuses.
enum : int32 {
    kFPStatusWatching = 0,
    kFPStatusWaiting = 1,
    kFPStatusControlling = 2,
    kFPStatusReleased = 3,
    kFPStatusHome = 4,
};

// Remote-panel message numbers the observers send.
enum : int32 {
    kFPMsgReleaseControl = 35,
    kFPMsgMenu2 = 45,
    kFPMsgMenu1 = 47,
    kFPMsgMenu3 = 48,
    kFPMsgMenu4 = 49,
};

constexpr MgErr kFPErrNoConnection = 64; // no open connection

class FPObserver {
public:
    FPObserver();
    virtual ~FPObserver();
    FPObserver(const FPObserver&) = delete;
    FPObserver& operator=(const FPObserver&) = delete;

    virtual int32 IsRemote() { return 0; }
    virtual int32 IsPrimary() { return 0; }
    virtual int32 WantsUpdates() { return IsRemote(); }
    virtual void Dispose() = 0;
    virtual ProtocolConnection* GetConnection() { return nullptr; }
    virtual MgErr RequestProperty(VIRec* vi, const void* params, int32 size, void** pendingRef) = 0;
    virtual MgErr MenuRequest1(void* args, void** pendingRef);
    virtual MgErr MenuRequest2(void* args, void** pendingRef);
    virtual MgErr MenuRequest3(void* args, void** pendingRef);
    virtual MgErr MenuRequest4(void* args, void** pendingRef);
    virtual void SetStatusQuiet(int32 s);
    virtual void SetStatus(int32 s) { SetStatusQuiet(s); }
    virtual int32 GetPanelTag() { return 0; }
    virtual int32 GetVIRef() { return 0; }
    virtual void SetNumEmbeddedFPObservers(int32 n);
    virtual int32 GetNumEmbeddedFPObservers() { return embeddedCount; }
    virtual uInt32 GetTrafficLoad(uInt32, uInt32) { return 0; }
    virtual int32 ReleaseControl() { return 0; }
    virtual void SetControl(int32) {}
    virtual int32 IsTrackingObject(int32, int32) { return 0; }
    virtual void SetTrackingObject(int32, int32, int32) {}
    virtual MgErr AddSubPanelVI(VIRec*) { return kMgErrNone; }
    virtual VIRec* GetVI() { return nullptr; }

    uInt32 createdSecs;
    uInt32 statusSecs;
    int32 status = kFPStatusWatching;
    int32 pendingId = 0;
    int32 isSubPanel = 0;
    int32 embeddedCount = 0;
    FPObserver* next = nullptr;
    UPtr extraBlock = nullptr;
    int16 bounds[4] = {0, 0, 0, 0};

protected:
    virtual MgErr Menu(int32 which, void* args, void** pendingRef);
};

// The target itself holds the panel.
class LocalFPObserver final : public FPObserver {
public:
    explicit LocalFPObserver(FPObserver& from);
    LocalFPObserver() = default;
    int32 IsPrimary() override { return 1; }
    void Dispose() override { delete this; }
    MgErr RequestProperty(VIRec*, const void*, int32, void**) override { return kMgErrNone; }
    int32 ReleaseControl() override;
    void SetControl(int32 b) override { SetStatus(b ? kFPStatusControlling : kFPStatusHome); }

protected:
    MgErr Menu(int32 which, void* args, void** pendingRef) override;
};

// One remote front-panel client connection.
class RemoteFPObserver : public FPObserver {
public:
    explicit RemoteFPObserver(ProtocolConnection* conn);
    ~RemoteFPObserver() override;
    int32 IsRemote() override { return 1; }
    void Dispose() override;
    ProtocolConnection* GetConnection() override { return connection; }
    MgErr RequestProperty(VIRec* vi, const void* params, int32 size, void** pendingRef) override;
    void SetStatus(int32 s) override;
    int32 GetPanelTag() override { return panelTag; }
    int32 GetVIRef() override { return viRef; }
    uInt32 GetTrafficLoad(uInt32 a, uInt32 b) override;
    int32 ReleaseControl() override;
    int32 IsTrackingObject(int32 a, int32 b) override { return a == trackA && b == trackB ? 1 : 0; }
    void SetTrackingObject(int32 a, int32 b, int32 v) override;
    MgErr AddSubPanelVI(VIRec* vi) override;

    int32 RemoveSubPanelVI(VIRec* vi);
    void PropagateStatus(int32 s);
    // Adds traffic in the current second (per direction: 0 = A, 1 = B).
    MgErr NoteTraffic(int32 direction, uInt32 bytes);

    struct SubPanelNode {
        VIRec* vi;
        SubPanelNode* next;
    };
    int32 viRef = 0;
    int32 panelTag = 0;
    ProtocolConnection* connection;
    int32 trackA = 0, trackB = 0, trackValue = 0;
    SubPanelNode* subPanelVIs = nullptr;
    VIRec* ownerVI = nullptr;
    FPTrafficRing trafficA, trafficB;

protected:
    MgErr Menu(int32 which, void* args, void** pendingRef) override;
};

// A remote observer bound to one VI (base of the host's observer).
class RQXHostFPObserver : public RemoteFPObserver {
public:
    RQXHostFPObserver(ProtocolConnection* conn, VIRec* v) : RemoteFPObserver(conn), vi(v) {}
    int32 IsRemote() override { return 0; }
    int32 IsPrimary() override { return 1; }
    void Dispose() override { delete this; }
    void SetStatus(int32 s) override { SetStatusQuiet(s); }
    void SetNumEmbeddedFPObservers(int32 n) override { embeddedCount = n; }
    VIRec* GetVI() override { return vi; }
    VIRec* vi;

protected:
    MgErr Menu(int32, void*, void**) override { return kMgErrNotSupported; }
};

// The host environment's observer of a VI it downloaded or attached to.
class RQXEmbeddedFPObserver final : public RQXHostFPObserver {
public:
    RQXEmbeddedFPObserver(ProtocolConnection* conn, VIRec* v) : RQXHostFPObserver(conn, v) {}
    int32 WantsUpdates() override;
    void SetStatus(int32 s) override;
    int32 ReleaseControl() override;
    void SetControl(int32 b) override { SetStatus(b ? kFPStatusControlling : kFPStatusHome); }
    // Forwards the request to the host (RQXRequestProperty).
    MgErr RequestProperty(VIRec* v, const void* params, int32 size, void** pendingRef) override;
};

// The observer-list lock. FPObserverListInit creates it (idempotent, safe
// from any thread); every user also creates it on first use, so it exists
// before its first user whatever else start-up did.
MgErr FPObserverListInit();
ThMutex FPObserverListMutex();

// The list head of a VI.
FPObserver** FPObserverListHead(VIRec* vi);

void FPObserverListAdd(VIRec* vi, FPObserver* obs);
// Pointer look-ups: for the main thread (which alone disposes observers).
FPObserver* FindRemoteFPObserver(VIRec* vi, ProtocolConnection* conn);
FPObserver* FindPrimaryFPObserver(VIRec* vi);
FPObserver* FindControllingFPObserver(VIRec* vi);
void RemovePrimaryFPObserver(VIRec* vi);
void ReplacePrimaryFPObserver(VIRec* vi, FPObserver* obs);
void DisposeAllFPObservers(VIRec* vi);
// Unlinks and disposes the remote observer of conn (a client closed the panel).
int32 RemoveRemoteFPObserver(VIRec* vi, ProtocolConnection* conn);
MgErr AddRemoteFPObserver(ProtocolConnection* conn, VIRec* vi, int32 viRef, int32 panelTag, int32 controlling,
                          int32 subPanelOwnerVIRef);
MgErr SendPrimaryObserverStatus(VIRec* vi);
// The host connection closed: each VI's primary observer on conn becomes a
// LocalFPObserver with its status and embedded count; without memory for it
// the old one goes all the same (kMgErrMemFull, the VI without one).
MgErr FPObserverHostClosed(VIRec* vi);

// Answers for any thread, computed under the lock.
int32 VIHasRemoteObservers(VIRec* vi);
int32 FPObserverCount(VIRec* vi);
// Status of the first observer with status 2, 3 or 4, or -1.
int32 FPObserverControllerStatus(VIRec* vi);
// The VI Server's object attribute vector on a panel object of vi, offered
// to every observer of the VI in list order: observers that control the
// panel (status 2, 3 or 4) get the vector, the others a copy whose get
// entries carry no data (when the vector mixes gets and sets). The first
// answer other than 0 and 55 ends the walk; *pending gets the pending
// reference an observer hands out (the caller then holds it: 55).
MgErr FPObserversAttrVector(VIRec* vi, void* objRef, int32 count, void* vector, void** pending);
// The VI Server's object method on a panel object of vi, offered to every
// observer that wants updates; observers that control the panel hand out
// the pending reference of the answer (55). The host's observer forwards it
// to the host; a remote panel's observer with an open connection hands it
// to the remote-panel server's property request (the request's methodId
// names the method).
MgErr FPObserversDoMethod(VIRec* vi, void* objRef, int32 methodId, int32 count, void* vector, void** pending);
// Calls f(conn, arg) for every remote observer with an open connection, under the lock.
int32 FPObserverForEachRemote(VIRec* vi, void (*f)(ProtocolConnection* conn, void* arg), void* arg);
