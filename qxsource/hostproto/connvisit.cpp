// The visitors the host and remote-panel connections hand out, and the
// host protocol's mapping operations they use.
#include "qxsource/hostproto/connvisit.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/threads/thread.h"
#include "qxapi/events.h"
#include "qxapi/memory.h"
#include "qxsource/conn/objclass.h"
#include "qxsource/conn/objrefvisit.h"
#include "qxsource/conn/tcpmsg.h"
#include "qxsource/conn/tcpvector.h"
#include "qxsource/conn/vrefobj.h"
#include "qxsource/hostproto/fpconn.h"
#include "qxsource/hostproto/fpmsgset.h"
#include "qxsource/hostproto/owedlist.h"
#include "qxsource/hostproto/rtattrs.h"
#include "qxsource/hostproto/rtchannel.h"
#include "qxsource/hostproto/transport/rtconn.h"
#include "qxsource/vi/viobj.h"

namespace {

constexpr MgErr kErrReplyMismatch = 42;
constexpr uInt32 kEntryGet = 0x1;
constexpr uInt32 kEntryPath = 0x2;
constexpr uInt32 kEntryOwnType = 0x4;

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
    if (!map) return kMgErrArg;
    // A reference made while a host is connected is already listed, without
    // the host's identity: it gets it rather than a second entry.
    if (map->FindByValue(local, nullptr) == 0) return map->SetKeyOfValue(remote, local) ? kMgErrArg : kMgErrNone;
    return map->AddPair(remote, local);
}

const ConnObjRefOps kHostOps = {&HostLookup, &HostAddPair, nullptr};

// The type an entry sends and expects back: its own, or for a property entry
// of the any-type, the one the type table after the entries gives.
const TD* EntryType(bool property, int32 count, const QXAttrEntry* vec, int32 i) {
    const TD* td = static_cast<const TD*>(vec[i].td);
    if (!property || !td || td != TSAnyTypeTD()) return td;
    const auto* table = reinterpret_cast<const uChar*>(vec + count);
    uInt32 marker = 0;
    std::memcpy(&marker, table, 4);
    if (marker != kTSTypeTableMarker) return nullptr;
    const void* p = nullptr;
    std::memcpy(&p, table + 4 + size_t(i) * sizeof(void*), sizeof p);
    return static_cast<const TD*>(p);
}

MgErr ReadEntries(TCPPacketInflateHelper* r, bool property, int32 count, QXAttrEntry* vec, int32* erri, MgErr* ierr) {
    struct Request {
        bool property;
        int32 count;
        const QXAttrEntry* vec;
    } req{property, count, vec};
    auto expected = [](const void* ctx, int32 i) -> const TD* {
        const Request& q = *static_cast<const Request*>(ctx);
        return EntryType(q.property, q.count, q.vec, i);
    };
    return TSReadReplyVector(r, property, false, count, vec, expected, &req, kErrReplyMismatch, erri, ierr);
}

// Whether the values of entry i carry references to replace.
bool CarriesRefs(int32 classId, int32 methodId, const QXAttrEntry& e) {
    if (methodId >= 0) return MethodHasFlag(classId, methodId, kQXMemberRetainsRefs);
    if (e.flags & kEntryOwnType) return (e.propFlags & kQXMemberRetainsRefs) != 0;
    const int32* path = (e.flags & kEntryPath) ? reinterpret_cast<const int32*>(intptr_t(e.id)) : nullptr;
    if (path && path[0] < 1) return false;
    return PropertyHasFlag(classId, path ? path[1] : e.id, path, kQXMemberRetainsRefs);
}

void NoteNewOnMain(int32 refnum, int32, int32, int32) {
    if (!RQXCurrentConnection() || !RQXGlobalObjRefs()) return;
    // Posted from the thread that made it: by now another thread may be
    // releasing it, or its VI going. Held while it and its VI are read.
    QXObjRefHold ref(refnum);
    if (!ref || !ref->vi) return;
    if (RQXGlobalObjRefs()->FindByValue(refnum, nullptr) == 0) return;
    // The host has not named the object yet (key 0); the entry carries the
    // class and the channel of the VI's data space.
    RQXAddObjectRef(ref->vi, 0, refnum, ref->classId, ref->vi->mainDS ? int32(RQXChannelIdOf(ref->vi->mainDS)) : 0, 0);
}

void ForgetOnMain(int32 refnum, int32, int32, int32) {
    RQXObjRefMap* map = RQXGlobalObjRefs();
    if (!map || !refnum) return;
    for (int32 i = map->Count() - 1; i >= 0; --i)
        if (RQXObjRefEntry* e = map->EntryAt(i); e && e->w[1] == refnum) map->DeleteAt(i);
}

} // namespace

void* RQXHostProxifyVisitor(RTEmbConnection*) {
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

MgErr ProtoConnReadReply(ProtocolConnection* conn, int32 classId, int32 methodId, int32 count, QXAttrEntry* vec,
                         VIRec* vi, int32* erri, MgErr* ierr) {
    if (!conn || count < 0 || (count > 0 && !vec)) return kMgErrArg;
    const int32 body = conn->TailSize();
    int32 size = conn->SecondSize();
    if (size < 0) size = body;
    const uChar* bytes = conn->mReadBuffer ? *conn->mReadBuffer : nullptr;
    if (size == 0) return kMgErrNone;
    if (size > body || body > DSGetHandleSize(conn->mReadBuffer) || !bytes) return kErrReplyMismatch;
    // Types are read in place: the reply is read from a copy, the message
    // stays as it came.
    std::vector<uChar> copy;
    try {
        copy.assign(bytes, bytes + size);
    } catch (...) {
        return kMgErrMemFull;
    }
    const bool property = methodId < 0;
    TCPPacketInflateHelper r(copy.data(), size);
    if (MgErr err = ReadEntries(&r, property, count, vec, erri, ierr)) return err;
    for (int32 i = 0; i < count; i++) {
        QXAttrEntry& e = vec[i];
        const TD* td = EntryType(property, count, vec, i);
        if (!(e.flags & kEntryGet) || !e.data || !td || !CarriesRefs(classId, methodId, e)) continue;
        if (MgErr err = ProtoConnProxifyValue(conn, td, e.data, vi)) {
            DPrintf(property ? "PropAsyncRef::Finish:VisitAllObjRefs returned err %ld"
                             : "ProxifyMethodOutputs:VisitAllObjRefs returned err %ld",
                    long(err));
            return err;
        }
    }
    return kMgErrNone;
}

namespace {

// Changes to the host's list that another thread could not post: the main
// loop's next pass makes them (RQXLookAtOwedObjectRefs), in the order they
// came. While any is owed, later changes join them rather than being
// posted, so that a reference's note and its forgetting are never made out
// of order. The first kOwedRefs are kept without taking memory; a change
// that finds those taken and no memory for more is dropped, with a warning.
constexpr int32 kOwedRefs = 256;
struct OwedRef {
    bool forget;
    int32 refnum;
};
QXOwedList<OwedRef, kOwedRefs> gOwedRefs;
std::atomic<int32> gOwedRefsDropped{0};

void ChangeObjectRef(bool forget, int32 refnum) {
    const WPostedProc proc = forget ? &ForgetOnMain : &NoteNewOnMain;
    if (ThIsMainThread()) {
        // Those owed first, in their order.
        RQXLookAtOwedObjectRefs();
        proc(refnum, 0, 0, 0);
        return;
    }
    const auto outcome = gOwedRefs.PostOrOwe({forget, refnum},
                                             [&] { return WPostProcEvent(proc, 0, 0, refnum, 0, 0, 0) == kMgErrNone; });
    if (outcome != QXOwedList<OwedRef, kOwedRefs>::Outcome::kRefused) return;
    gOwedRefsDropped.fetch_add(1);
    DWarn("RQXObjectRef: the host's list cannot take the %s of 0x%lx: no memory for more than the %ld changes owed "
          "to the main thread",
          forget ? "forgetting" : "note", static_cast<unsigned long>(uInt32(refnum)), long(kOwedRefs));
}

} // namespace

void RQXNoteNewObjectRef(const QXObjRef* ref) {
    if (!ref || !ref->cookie) return;
    ChangeObjectRef(false, ref->cookie);
}

void RQXForgetObjectRef(int32 refnum) {
    if (!refnum) return;
    ChangeObjectRef(true, refnum);
}

void RQXLookAtOwedObjectRefs() {
    gOwedRefs.TakeAll([](const OwedRef& owed) { (owed.forget ? ForgetOnMain : NoteNewOnMain)(owed.refnum, 0, 0, 0); });
}

int32 RQXOwedObjectRefsDropped() {
    return gOwedRefsDropped.load();
}

void RQXForgetObjectRefsOfDataSpace(UHandle dataSpace) {
    RQXObjRefMap* map = RQXGlobalObjRefs();
    if (!map || !dataSpace) return;
    for (int32 i = map->Count() - 1; i >= 0; --i)
        if (RQXObjRefEntry* e = map->EntryAt(i); e && e->w[2] == int32(intptr_t(dataSpace))) map->DeleteAt(i);
}
