// The visitors the host and remote-panel connections hand out, and the
// host protocol's mapping operations they use.
#include "qxsource/hostproto/connvisit.h"

#include "qxsource/hostproto/fpconn.h"
#include "qxsource/hostproto/fpmsgset.h"
#include "qxsource/hostproto/rtattrs.h"
#include "qxsource/hostproto/rtconn.h"
#include "qxsource/server/objrefvisit.h"

namespace {

bool HostLookup(void*, int32 remote, int32* local) {
    RQXObjRefMap* map = RQXGlobalObjRefs();
    RQXObjRefEntry e;
    int32 value = 0;
    if (!map || map->FindByKey(remote, &value, &e) != 0 || !value) return false;
    *local = value;
    return true;
}

MgErr HostAddPair(void*, int32 local, int32 remote) {
    RQXObjRefMap* map = RQXGlobalObjRefs();
    return map ? map->AddPair(remote, local) : kMgErrArg;
}

const ConnObjRefOps kHostOps = {&HostLookup, &HostAddPair, nullptr};

} // namespace

void* RTConnection::GetProxifyVisitor() {
    return reinterpret_cast<void*>(&HostProxifyObjRef);
}

void* FPConnection::GetProxifyVisitor() {
    return reinterpret_cast<void*>(&RemotePanelProxifyObjRef);
}

const ConnObjRefOps* RQXHostObjRefOps() {
    return &kHostOps;
}

MgErr ProtoConnProxifyValue(ProtocolConnection* conn, const TD* td, void* data, VIRec* vi) {
    if (!conn) return kMgErrArg;
    auto visitor = reinterpret_cast<ObjRefVisitor>(conn->GetProxifyVisitor());
    if (!visitor) return kMgErrNone;
    ConnProxifyTarget target{nullptr, conn};
    if (dynamic_cast<RTConnection*>(conn))
        target.ops = RQXHostObjRefOps();
    else if (dynamic_cast<FPConnection*>(conn))
        target.ops = FPConnObjRefOps();
    if (!target.ops) return kMgErrArg;
    ProxyRefContext context;
    context.ownerVI = vi;
    return VisitAllObjRefs(td, data, visitor, &context, &target);
}
