// Object-reference mapping of the remote-panel server: which object
// references of the VI Server each client connection knows, taken from the
// engine's global mapping when a panel is attached, added from property-call
// results and from the proxy visitor, and dropped when a panel closes
// (fpmsgset.h).
//
// Calls the VI Server's object references (QXObjRefHold), the host
// protocol's global mapping (rtattrs.h) and the observers (fpobserver.h).
// Main thread only: the lists belong to the connections, which the main
// thread alone changes.
#include <algorithm>

#include "mgsource/debug/dbgtools.h"
#include "qxsource/conn/objrefvisit.h"
#include "qxsource/conn/vrefobj.h"
#include "qxsource/hostproto/fpmsgset.h"
#include "qxsource/hostproto/fpobserver.h"
#include "qxsource/hostproto/rtattrs.h"
#include "qxsource/vi/viobj.h"

namespace {

using Entry = FPServerConnection::ObjRefEntry;

// The VI whose object the reference designates (only compared, never
// read); false when it does not resolve. Held while it is read: compiled
// code releases object references on execution threads.
bool OwnerOf(int32 ref, VIRec** vi) {
    QXObjRefHold o(ref);
    if (!o) return false;
    *vi = o->vi;
    return true;
}

bool Has(const FPServerConnection* c, int32 ref) {
    return std::any_of(c->mObjRefs.begin(), c->mObjRefs.end(), [ref](const Entry& e) { return e.w[0] == ref; });
}

MgErr Add(FPServerConnection* c, const Entry& e) {
    if (!e.w[0] || Has(c, e.w[0])) return kMgErrNone;
    try {
        c->mObjRefs.push_back(e);
    } catch (...) {
        return kMgErrMemFull;
    }
    return kMgErrNone;
}

// ---- The proxy visitor's operations --------------------------------------------------------

bool Lookup(void* conn, int32 remote, int32* local) {
    auto* c = static_cast<FPServerConnection*>(conn);
    for (const Entry& e : c->mObjRefs)
        if (e.w[1] == remote && e.w[0]) {
            *local = e.w[0];
            return true;
        }
    return false;
}

MgErr AddPair(void* conn, int32 local, int32 remote) {
    Entry e{};
    e.w[0] = local;
    e.w[1] = remote;
    return Add(static_cast<FPServerConnection*>(conn), e);
}

// Every other client connection that shows the VI learns the reference too.
void TellObservers(void* conn, VIRec* vi, int32 local) {
    std::vector<FPServerConnection*> others;
    {
        ThMutexLock hold(FPObserverListMutex());
        for (FPObserver* o = vi ? vi->fpObservers : nullptr; o; o = o->next) {
            ProtocolConnection* pc = o->IsRemote() ? o->GetConnection() : nullptr;
            if (pc && pc != conn && pc->IsServer()) others.push_back(static_cast<FPServerConnection*>(pc));
        }
    }
    Entry e{};
    e.w[0] = local;
    for (FPServerConnection* c : others)
        Add(c, e);
}

const ConnObjRefOps kOps = {Lookup, AddPair, TellObservers};

} // namespace

void FPAddMappedObjRefsOfVI(FPServerConnection* c, VIRec* vi) {
    RQXObjRefMap* global = RQXGlobalObjRefs();
    if (!c || !vi || !global) return;
    for (int32 i = 0; i < global->Count(); ++i) {
        const RQXObjRefEntry* g = global->EntryAt(i);
        if (!g) break;
        // Copied first: the end of the hold in OwnerOf may make a release
        // asked meanwhile, which takes the reference off the global mapping.
        Entry e{};
        std::copy(g->w, g->w + 9, e.w);
        VIRec* owner = nullptr;
        if (!OwnerOf(e.w[0], &owner)) {
            DPrintf("FPServerConnection::CommandAction: local objRef in gObjRefMapping does not resolve!");
            continue;
        }
        if (owner != vi) continue;
        if (Add(c, e) != kMgErrNone) return;
    }
}

void FPPCleanQXObjReferenceInfo(FPServerConnection* c, int32 viRef) {
    if (!c) return;
    VIRec* vi = FPVIOfRef(viRef);
    auto& list = c->mObjRefs;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [vi](const Entry& e) {
                                  VIRec* owner = nullptr;
                                  if (!OwnerOf(e.w[0], &owner)) {
                                      DPrintf("FPPCleanQXObjReferenceInfo: local objRef in gObjRefMapping does not "
                                              "resolve!");
                                      return true;
                                  }
                                  return vi && owner == vi;
                              }),
               list.end());
}

MgErr FPAddObjRefEntry(FPServerConnection* c, const int32 entry[9]) {
    if (!c || !entry) return kMgErrArg;
    Entry e{};
    std::copy(entry, entry + 9, e.w);
    return Add(c, e);
}

const ConnObjRefOps* FPConnObjRefOps() {
    return &kOps;
}
