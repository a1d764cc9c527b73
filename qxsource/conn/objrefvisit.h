// Object references that cross a connection: the walk that finds every
// object refnum in a typed value (VisitAllObjRefs), the visitors that
// replace each one by a local stand-in for the remote reference
// (ProxifyObjRef for the TCP VI Server's client side, and the visitors of
// the host protocol and the remote-panel connections), local VI references
// for VIs of a remote application (TSMakeProxyVIRef), and the proxy
// object references (ProxyQXObjRefNew).
//
//     ProxyRefContext ctx{remoteApp, ownerVI};
//     MgErr err = VisitAllObjRefs(td, data, &ProxifyObjRef, &ctx, &connection.pairs);
//
// A visitor may replace the value in the slot it is given; the walk stops
// at the first error and returns it, keeping the slots already replaced.
#pragma once

#include <vector>

#include "mgsource/threads/thread.h"
#include "qxdata/td.h"
#include "qxsource/conn/vref.h"
#include "qxtypes.h"

class VIRec;
struct QXObjRef;

// Sub-kinds of object refnums (the word after the refnum kind 8).
constexpr uInt16 kObjRefnumKind = 8;
constexpr uInt16 kObjRefSubKindSkipped = 1;
constexpr uInt16 kObjRefSubKindVI = 2;

// Flags of a proxy object reference.
constexpr uInt32 kProxyObjRefFlags = 0x80000;

using ObjRefVisitor = MgErr (*)(int32* slot, const TD* refnumTD, void* arg1, void* arg2);

// Walks the value data of type td and calls the visitor for every object
// refnum with a non-zero value. 42 for an array whose element count is
// negative or does not fit its handle.
MgErr VisitAllObjRefs(const TD* td, void* data, ObjRefVisitor visitor, void* arg1, void* arg2);

// The sub-kind of an object refnum type (0 for another type).
uInt16 ObjRefSubKind(const TD* refnumTD);

// Argument 1 of the visitors: the remote application and the VI that owns
// the new references (null: none).
struct ProxyRefContext {
    AppRefObj* app = nullptr;
    VIRec* ownerVI = nullptr;
};

// A pair {local stand-in, remote reference}.
struct ProxyRefPair {
    int32 local;
    int32 remote;
};

// Argument 2 of ProxifyObjRef: a TCP VI Server client connection's pairs
// of VI references and of object references, guarded by its lock (taken
// alone by the visitor; created by the connection, may be null).
struct ProxyPairLists {
    ThMutex lock = nullptr;
    std::vector<ProxyRefPair> viRefPairs;
    std::vector<ProxyRefPair> objRefPairs;
};

// Adds a pair to one of the lists (under their lock): 2 without memory.
MgErr ProxyPairAdd(ProxyPairLists* lists, bool vi, int32 local, int32 remote);

MgErr ProxifyObjRef(int32* slot, const TD* refnumTD, void* context, void* pairs);

// What the host protocol's and a remote-panel connection's visitors ask of
// their connection (its object-reference mapping, its observers).
struct ConnObjRefOps {
    // The local reference mapped to a remote one: true when there is one.
    bool (*lookup)(void* conn, int32 remote, int32* local);
    MgErr (*addPair)(void* conn, int32 local, int32 remote);
    // Tells the VI's front-panel observers other than conn of a new reference
    // (remote-panel connections; null for the host).
    void (*tellObservers)(void* conn, VIRec* vi, int32 local);
};
// Argument 2 of the two connection visitors.
struct ConnProxifyTarget {
    const ConnObjRefOps* ops;
    void* conn;
};
MgErr HostProxifyObjRef(int32* slot, const TD* refnumTD, void* context, void* target);
MgErr RemotePanelProxifyObjRef(int32* slot, const TD* refnumTD, void* context, void* target);

// The first refnum of the application-reference jar that designates app
// (*cookie; 1 when none).
MgErr TSFindAppRefCookie(AppRefObj* app, int32* cookie);
// A new local VI reference for a VI that stands for a VI of the remote
// application app (VI kind 9, else 1).
MgErr TSMakeProxyVIRef(AppRefObj* app, VIRec* vi, VIRef** out);
// A proxy object reference for a remote object reference: registered in the
// object-reference jar and in the owner VI's list.
MgErr ProxyQXObjRefNew(VIRec* owner, AppRefObj* app, int32 subKind, uInt32 flags, int32 remote, QXObjRef** out);
