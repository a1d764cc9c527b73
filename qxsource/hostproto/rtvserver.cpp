// The host connection's answers to the VI Server (its seam table's host and
// observer entries), and the property requests forwarded to the host.
#include "qxsource/hostproto/rtvserver.h"

#include <atomic>
#include <cstring>
#include <new>

#include "mgsource/debug/dbgtools.h"
#include "qxapi/events.h"
#include "qxapi/memory.h"
#include "qxsource/conn/asyncref.h"
#include "qxsource/conn/objclass.h"
#include "qxsource/conn/tcpmsg.h"
#include "qxsource/conn/tcpvector.h"
#include "qxsource/conn/vrefseams.h"
#include "qxsource/hostproto/connvisit.h"
#include "qxsource/hostproto/fpobserver.h"
#include "qxsource/hostproto/rtattrs.h"
#include "qxsource/hostproto/rtdownload.h"
#include "qxsource/hostproto/rtservices.h"
#include "qxsource/hostproto/transport/rtconn.h"
#include "qxsource/vi/viobj.h"

namespace {

// Whether the host protocol runs: the answers below are the host's only then.
std::atomic<bool> gServing{false};

} // namespace

bool RQXVIServerHostConnected() {
    if (!gServing.load(std::memory_order_acquire)) return kVIServerSeamsLeast.hostConnected();
    return RQXIsConnected() != 0;
}

MgErr RQXVIServerRequestDownload(Path path, ConstPStr name, int32 options) {
    if (!gServing.load(std::memory_order_acquire)) return kVIServerSeamsLeast.hostRequestDownload(path, name, options);
    return RQXSendDownLoadRequest(path, name, options);
}

MgErr RQXVIServerRequestClose(VIRec* vi) {
    if (!gServing.load(std::memory_order_acquire)) return kVIServerSeamsLeast.hostRequestClose(vi);
    return RQXSendInstrCloseRequest(vi);
}

MgErr RQXVIServerObserversAttrVector(VIRec* vi, void* objRef, int32 count, void* vector, void** pending) {
    if (!gServing.load(std::memory_order_acquire))
        return kVIServerSeamsLeast.observersAttrVector(vi, objRef, count, vector, pending);
    return FPObserversAttrVector(vi, objRef, count, vector, pending);
}

MgErr RQXVIServerObserversDoMethod(VIRec* vi, void* objRef, int32 methodId, int32 count, void* vector, void** pending) {
    if (!gServing.load(std::memory_order_acquire))
        return kVIServerSeamsLeast.observersDoMethod(vi, objRef, methodId, count, vector, pending);
    return FPObserversDoMethod(vi, objRef, methodId, count, vector, pending);
}

namespace {

constexpr MgErr kErrNoHost = 64;
constexpr MgErr kErrPending = 55;
// Hosts whose engine version is at most this know no forwarded calls.
constexpr uInt32 kOldestForwardingHost = 2;
// The kind word of a forwarded property vector and of a method.
constexpr int32 kAttrCallProperty = 0;
constexpr int32 kAttrCallMethod = 1;
// The method that inserts a VI into a sub-panel goes to the host as its own
// message, which this target does not build.
constexpr int32 kMethodInsertSubPanelVI = 0x72583C00;

// The pending reference of a method forwarded to the host.
class RQXMethAsyncRef final : public MethAsyncRef {
public:
    RQXMethAsyncRef(AppRefObj* owner, int32 classId, int32 methodId, int32 count, QXAttrEntry* vec)
        : MethAsyncRef(owner, classId, methodId, count, vec) {}
    void UserCancel() override { TakeBackCallback(cbak); }
    void Finish(MgErr code, ConstPStr errText, void* source) override {
        // Outputs are read only for a waiter that is still there, and with
        // the callback under the call lock: compiled code may cancel on its
        // own thread meanwhile and let go of the vector once it has.
        std::lock_guard<std::recursive_mutex> hold(callLock);
        MgErr result = code;
        if (!code && source && pVec && !cancelled && (cbak || waiterHold.load()))
            result = ProtoConnReadReply(static_cast<ProtocolConnection*>(source), clas, msel, nPar, pVec, mVI, nullptr,
                                        nullptr);
        err = result;
        eStr = result == code ? const_cast<PStr>(errText) : nullptr;
        UnlinkAsyncRef(apro, this);
        if (cbak) cbak(this, uDat);
    }
    VIRec* mVI = nullptr; // owns the references the outputs bring
    const char* ClassName() const override { return "RQXMethAsyncRef"; }
};

// One forwarded call on its way to the main loop.
struct SendJob {
    UHandle dataSpace;
    RQXAttrCall call;
    AsyncRef* completion;
    bool flatNamesObject; // the flattened vector starts with the object's identity
};

// The host's identity of a panel object (0 while it has named none). The
// global mapping changes on the main thread only, so it is read there.
int32 HostIdentityOf(int32 objRefnum) {
    RQXObjRefMap* map = RQXGlobalObjRefs();
    RQXObjRefEntry e;
    if (!map || !objRefnum || map->FindByValue(objRefnum, &e) != 0) return 0;
    return e.w[0];
}

// Ends a pending reference that will get no answer.
void FailCompletion(AsyncRef* ref, MgErr err) {
    if (!ref) return;
    ref->Finish(err, nullptr, nullptr);
    AsyncRefRelease(ref);
}

// Main loop: the call goes out through the host connection, which keeps the
// completion among its pending calls until the host answers.
void SendOnMain(int32 a, int32, int32, int32) {
    auto* job = reinterpret_cast<SendJob*>(intptr_t(a));
    // The identity the host knows the object by as the call goes out; the
    // vector was flattened on the caller's thread with a placeholder.
    job->call.objectId = HostIdentityOf(job->call.firstWord);
    if (job->flatNamesObject && job->call.data && job->call.dataSize >= 4) {
        const uInt32 id = uInt32(job->call.objectId);
        const uChar be[4] = {uChar(id >> 24), uChar(id >> 16), uChar(id >> 8), uChar(id)};
        std::memcpy(job->call.data, be, 4);
    }
    RTEmbConnection* conn = RQXCurrentConnection();
    MgErr err = kErrNoHost;
    if (conn)
        err = conn->SendAttrCall(int32(intptr_t(job->completion)), int32(intptr_t(job->dataSpace)),
                                 int32(intptr_t(&job->call)), 0, 0, 0, 0);
    if (job->call.data) DSDisposePtr(job->call.data);
    if (err != kErrPending) FailCompletion(job->completion, err);
    delete job;
}

} // namespace

int32 RQXHostSendAttrCall(RTEmbConnection*, int32 completion, int32 dataSpace, int32 call) {
    return RQXSendAttrVector(reinterpret_cast<AsyncRef*>(intptr_t(completion)),
                             reinterpret_cast<UHandle>(intptr_t(dataSpace)),
                             reinterpret_cast<RQXAttrCall*>(intptr_t(call)));
}

MgErr QXPrepareForwardedRequest(VIRec* vi, bool controlling, const FPPropertyRequest* request, int32 objectId,
                                QXForwardedRequest* out) {
    *out = QXForwardedRequest();
    const bool method = request->methodId >= 0;
    if (MgErr err = TCPPacketFlattenParams(objectId, request->classId, method ? request->methodId : -1, 0,
                                           request->count, request->vec, 0,
                                           method ? kTSObjDoMethodSend : kTSObjAttrVectorSend, &out->flat, &out->size))
        return err;
    if (!controlling) return kMgErrNone;
    AsyncRef* ref = nullptr;
    if (method) {
        auto* m = new (std::nothrow)
            RQXMethAsyncRef(ThisAppObj(), request->classId, request->methodId, request->count, request->vec);
        if (m) m->mVI = vi;
        ref = m;
    } else {
        auto* p = new (std::nothrow)
            PropAsyncRef(ThisAppObj(), request->classId, request->count, request->vec, request->objRef);
        if (p) p->ownerVI = vi;
        ref = p;
    }
    if (!ref) {
        if (out->flat) DSDisposePtr(out->flat);
        out->flat = nullptr;
        return kMgErrMemFull;
    }
    // The caller holds the reference too until it drops it.
    ref->holds.fetch_add(1);
    ref->waiterHold.store(true);
    LinkAsyncRef(ThisAppObj(), ref);
    out->ref = ref;
    return kMgErrNone;
}

void QXAbandonForwardedRequest(QXForwardedRequest* f, MgErr err) {
    if (f->flat) DSDisposePtr(f->flat);
    f->flat = nullptr;
    if (f->ref) {
        FailCompletion(f->ref, err);
        AsyncRefDropWaiter(f->ref);
    }
    f->ref = nullptr;
}

MgErr QXHandOutForwardedRequest(AsyncRef* ref, void** pendingRef) {
    if (!ref) return kMgErrNone;
    if (pendingRef) {
        *pendingRef = ref;
    } else {
        AsyncRefDropWaiter(ref);
    }
    return kErrPending;
}

MgErr RQXRequestProperty(VIRec* vi, bool controlling, const FPPropertyRequest* request, void** pendingRef) {
    if (pendingRef) *pendingRef = nullptr;
    if (!vi || !request || !vi->mainDS) return kMgErrArg;
    if (!RQXIsConnected() || RQXLastError() != kMgErrNone) return kErrNoHost;
    uInt32 hostEngine = 0;
    if (const uChar* rec = RQXHostRecord()) std::memcpy(&hostEngine, rec + kRQXCrEngineVersion, 4);
    if (hostEngine <= kOldestForwardingHost) return kErrNoHost;
    const bool method = request->methodId >= 0;
    if (method && request->methodId == kMethodInsertSubPanelVI) return kMgErrNotSupported;
    // This may run on an execution thread: the host's identity of the panel
    // object is looked up on the main thread when the call is sent.
    auto* job = new (std::nothrow) SendJob{vi->mainDS, RQXAttrCall(), nullptr, request->classId != kQXClassApplication};
    if (!job) return kMgErrMemFull;
    QXForwardedRequest f;
    if (MgErr err = QXPrepareForwardedRequest(vi, controlling, request, 0, &f)) {
        delete job;
        return err;
    }
    job->call.firstWord = request->objRefnum;
    job->call.kind = method ? kAttrCallMethod : kAttrCallProperty;
    const int32 values[6] = {0, request->classId, method ? request->methodId : -1, request->count, 0, 0};
    std::memcpy(job->call.values, values, sizeof values);
    job->call.dataSize = f.size;
    job->call.data = f.flat;
    job->completion = f.ref;
    if (MgErr err = WPostProcEvent(&SendOnMain, 0, 0, int32(intptr_t(job)), 0, 0, 0)) {
        QXAbandonForwardedRequest(&f, err);
        delete job;
        return err;
    }
    return QXHandOutForwardedRequest(f.ref, pendingRef);
}

void RQXVIServerAnswer(bool on) {
    gServing.store(on, std::memory_order_release);
}
