// Object references that cross a connection: the walk over typed values
// that finds every object refnum, the visitors that map remote references
// to local stand-ins (TCP VI Server client, host protocol, remote panels),
// local VI references for VIs of a remote application and the proxy object
// references.
//
// Calls: the type descriptors' walk (td.h), the VI references (NewVIRef,
// the application-reference jar), the object references (NewQXObjRef) and,
// for what the TCP VI Server's client provides, the seam table
// seam gProxyRefSeams. Locks: a client connection's pair lock (ProxyPairLists),
// taken alone and never across a call that makes a reference.
#include "qxsource/conn/objrefvisit.h"

#include <cstring>
#include <limits>

#include "mgsource/debug/dbgtools.h"
#include "qxapi/memory.h"
#include "qxsource/conn/proxyrefseams.h"
#include "qxsource/conn/vrefint.h"
#include "qxsource/conn/vrefobj.h"
#include "qxsource/vi/viobj.h"

namespace {

constexpr int32 kMaxDepth = 64;

MgErr Visit(const TD* td, uChar* data, ObjRefVisitor visitor, void* a1, void* a2, int32 depth);

// The elements of an array handle: the product of its dimensions, each
// checked, and the whole checked against the handle's size.
MgErr VisitArray(const TD* td, uChar* data, ObjRefVisitor visitor, void* a1, void* a2, int32 depth) {
    UHandle h = nullptr;
    std::memcpy(&h, data, 4);
    if (!h) return kMgErrNone;
    const int32 ndims = TDArrayDims(td);
    const int32 size = DSGetHandleSize(h);
    if (ndims <= 0 || size < 4 * ndims) return kMgErrGeneric;
    int64 n = 1;
    for (int32 i = 0; i < ndims; ++i) {
        int32 d = 0;
        std::memcpy(&d, *h + 4 * i, 4);
        if (d < 0) return kMgErrGeneric;
        n *= d;
        if (n > std::numeric_limits<int32>::max()) return kMgErrGeneric;
    }
    if (n == 0) return kMgErrNone;
    const TD* elt = TDArrayElt(td);
    const int32 eltSize = DataSize(elt);
    const int32 first = TDAlignedOffset(elt, 4 * ndims);
    if (eltSize <= 0 || first < 0 || int64(first) + n * eltSize > size) return kMgErrGeneric;
    for (int64 i = 0; i < n; ++i) {
        // The handle may move while a visitor works: address it afresh.
        MgErr err = Visit(elt, *h + first + i * eltSize, visitor, a1, a2, depth + 1);
        if (err) return err;
    }
    return kMgErrNone;
}

MgErr VisitCluster(const TD* td, uChar* data, ObjRefVisitor visitor, void* a1, void* a2, int32 depth) {
    const int32 n = TDEltCount(td);
    const TD* elt = TDClusterFirstElt(td);
    int32 offset = 0;
    for (int32 i = 0; i < n; ++i, elt = TDNextElt(elt)) {
        offset = TDAlignedOffset(elt, offset);
        MgErr err = Visit(elt, data + offset, visitor, a1, a2, depth + 1);
        if (err) return err;
        offset += DataSize(elt);
    }
    return kMgErrNone;
}

MgErr Visit(const TD* td, uChar* data, ObjRefVisitor visitor, void* a1, void* a2, int32 depth) {
    if (!td || !data || depth > kMaxDepth) return kMgErrGeneric;
    td = TDSkipWrapper(td);
    switch (TDCode(td)) {
    case kTDArray:
        return VisitArray(td, data, visitor, a1, a2, depth);
    case kTDCluster:
    case kTDTagged:
        return VisitCluster(td, data, visitor, a1, a2, depth);
    case kTDRefnum: {
        if (TDRefnumKind(td) != kObjRefnumKind) return kMgErrNone;
        int32 value = 0;
        std::memcpy(&value, data, 4);
        if (!value) return kMgErrNone;
        int32 slot = value;
        MgErr err = visitor(&slot, td, a1, a2);
        std::memcpy(data, &slot, 4);
        return err;
    }
    default:
        return kMgErrNone;
    }
}

bool FindPair(ProxyPairLists* lists, bool vi, int32 remote, int32* local) {
    ThMutexLock hold(lists->lock);
    const auto& v = vi ? lists->viRefPairs : lists->objRefPairs;
    for (const ProxyRefPair& p : v) {
        if (p.remote == remote) {
            *local = p.local;
            return true;
        }
    }
    return false;
}

void ReportVIRef(int32 remote) {
    DPrintf("ProxifyObjRef: need to create proxy for VI Ref 0x%08lx", static_cast<unsigned long>(uInt32(remote)));
}

// The VI reference part shared by the host and remote-panel visitors.
MgErr ConnVIRef(int32* slot, ProxyRefContext* ctx, ConnProxifyTarget* target) {
    ReportVIRef(*slot);
    VIRef* ref = nullptr;
    MgErr err = TSMakeProxyVIRef(ctx->app, ctx->ownerVI, &ref);
    if (err) return err;
    err = target->ops->addPair(target->conn, ref->cookie, *slot);
    if (err) return err;
    *slot = ref->cookie;
    return kMgErrNone;
}

// The object reference part: the connection's mapping first, else a new
// object reference for the VI (flags 0xC0000), added to the mapping.
MgErr ConnObjRef(int32* slot, const TD* td, ProxyRefContext* ctx, ConnProxifyTarget* target, bool tell) {
    int32 local = 0;
    if (target->ops->lookup(target->conn, *slot, &local)) {
        *slot = local;
        return kMgErrNone;
    }
    if (!ctx->ownerVI) return kMgErrArg;
    QXObjRef* ref = nullptr;
    MgErr err = NewQXObjRef(ctx->ownerVI, nullptr, nullptr, kThisAppRefnum, ObjRefSubKind(td), kObjRefFlagsDiagram,
                            *slot, 0, &ref, false);
    if (err) return err;
    err = target->ops->addPair(target->conn, ref->cookie, *slot);
    if (err) {
        ThisApp_ReleaseObjRef(ref);
        return err;
    }
    if (tell && target->ops->tellObservers) target->ops->tellObservers(target->conn, ctx->ownerVI, ref->cookie);
    *slot = ref->cookie;
    return kMgErrNone;
}

MgErr ConnVisitor(int32* slot, const TD* td, void* context, void* target, bool tell) {
    auto* ctx = static_cast<ProxyRefContext*>(context);
    auto* t = static_cast<ConnProxifyTarget*>(target);
    if (!slot || !ctx || !t || !t->ops) return kMgErrArg;
    switch (ObjRefSubKind(td)) {
    case kObjRefSubKindSkipped:
        return kMgErrNone;
    case kObjRefSubKindVI:
        return ConnVIRef(slot, ctx, t);
    default:
        return ConnObjRef(slot, td, ctx, t, tell);
    }
}

} // namespace

MgErr ProxyPairAdd(ProxyPairLists* lists, bool vi, int32 local, int32 remote) {
    ThMutexLock hold(lists->lock);
    try {
        (vi ? lists->viRefPairs : lists->objRefPairs).push_back({local, remote});
    } catch (...) {
        return kMgErrMemFull;
    }
    return kMgErrNone;
}

uInt16 ObjRefSubKind(const TD* td) {
    td = td ? TDSkipWrapper(td) : nullptr;
    if (!td || TDCode(td) != kTDRefnum || TDRefnumKind(td) != kObjRefnumKind || TDSize(td) < 8) return 0;
    return TDGetU16(TDBytes(td) + 6);
}

MgErr VisitAllObjRefs(const TD* td, void* data, ObjRefVisitor visitor, void* arg1, void* arg2) {
    if (!visitor) return kMgErrArg;
    return Visit(td, static_cast<uChar*>(data), visitor, arg1, arg2, 0);
}

MgErr TSFindAppRefCookie(AppRefObj* app, int32* cookie) {
    const int32 c = FindQXAppRefnum(app);
    if (cookie) *cookie = c;
    return c ? kMgErrNone : kMgErrArg;
}

MgErr TSMakeProxyVIRef(AppRefObj* app, VIRec* vi, VIRef** out) {
    if (out) *out = nullptr;
    if (!app || !vi || !out || vi->viType != kVITypeProxyCallee) return kMgErrArg;
    int32 count = 0;
    const int32 cookie = FindQXAppRefnum(app, &count);
    DPrintf("\tgAppRefJar contains %ld appRefs:", long(count));
    if (!cookie) return kMgErrArg;
    VIRef* ref = nullptr;
    MgErr err = NewVIRef(vi, &ref);
    if (err) return err;
    ref->app = app;
    ref->appRefnum = cookie;
    gProxyRefSeams.Now().noteVIRef(app);
    *out = ref;
    return kMgErrNone;
}

MgErr ProxyQXObjRefNew(VIRec* owner, AppRefObj* app, int32 subKind, uInt32 flags, int32 remote, QXObjRef** out) {
    if (out) *out = nullptr;
    int32 appRefnum = 0;
    if (!out || !owner || TSFindAppRefCookie(app, &appRefnum) != kMgErrNone) return kMgErrArg;
    // The stand-in holds no object: its identification words are the remote
    // reference (so two stand-ins of one owner never share a key) and -1.
    return NewQXObjRef(owner, nullptr, nullptr, appRefnum, subKind, flags, remote, -1, out, false);
}

MgErr ProxifyObjRef(int32* slot, const TD* td, void* context, void* pairs) {
    auto* ctx = static_cast<ProxyRefContext*>(context);
    auto* lists = static_cast<ProxyPairLists*>(pairs);
    if (!slot || !ctx || !lists) return kMgErrArg;
    const int32 remote = *slot;
    switch (ObjRefSubKind(td)) {
    case kObjRefSubKindSkipped:
        return kMgErrNone;
    case kObjRefSubKindVI: {
        ReportVIRef(remote);
        int32 local = 0;
        if (ctx->ownerVI) {
            VIRef* ref = nullptr;
            MgErr err = TSMakeProxyVIRef(ctx->app, ctx->ownerVI, &ref);
            if (err) return err;
            local = ref->cookie;
        } else {
            int32 appRefnum = 0;
            MgErr err = TSFindAppRefCookie(ctx->app, &appRefnum);
            if (!err) err = gProxyRefSeams.Now().openLocalVIRef(appRefnum, &local);
            if (err) return err;
        }
        MgErr err = ProxyPairAdd(lists, true, local, remote);
        if (err) {
            ReleaseVIRef(local);
            return err;
        }
        *slot = local;
        return kMgErrNone;
    }
    default: {
        int32 local = 0;
        if (FindPair(lists, false, remote, &local)) {
            *slot = local;
            return kMgErrNone;
        }
        QXObjRef* ref = nullptr;
        MgErr err = ProxyQXObjRefNew(ctx->ownerVI, ctx->app, ObjRefSubKind(td), kProxyObjRefFlags, remote, &ref);
        if (err) return err;
        err = ProxyPairAdd(lists, false, ref->cookie, remote);
        if (err) {
            ThisApp_ReleaseObjRef(ref);
            return err;
        }
        *slot = ref->cookie;
        return kMgErrNone;
    }
    }
}

MgErr HostProxifyObjRef(int32* slot, const TD* td, void* context, void* target) {
    return ConnVisitor(slot, td, context, target, false);
}

MgErr RemotePanelProxifyObjRef(int32* slot, const TD* td, void* context, void* target) {
    return ConnVisitor(slot, td, context, target, true);
}
