// What the TCP VI Server does with each complete message: control messages
// (greeting, bye, releases, ping) on the spot; requests as request objects
// that parse their payload, run through the local VI Server at once or on
// the main loop's root level, answer with their reply message and record the
// references handed to the client in the connection's lists.
//
// A client acts only on references of its own lists: a reference it was not
// given is answered 1026 (VI) or 1055 (object), and a release or reset of
// one is logged and dropped.
//
// Calls into the VI Server (vref.h: open, properties, methods, calls by
// reference through the proxy caller). Runs on the main thread with the
// connection layer; completions of calls and methods find their connection
// again by its id.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/network/connect.h"
#include "qxapi/memory.h"
#include "qxsource/conn/asyncref.h"
#include "qxsource/conn/objclass.h"
#include "qxsource/conn/objrefvisit.h"
#include "qxsource/conn/tcpvector.h"
#include "qxsource/conn/vrefint.h"
#include "qxsource/conn/vrefobj.h"
#include "qxsource/exec/execrecords.h"
#include "qxsource/server/tcpserverint.h"
#include "qxsource/server/vimethods.h"
#include "qxsource/server/webint.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/vi/viobj.h"

namespace tcpsrv {

namespace {

constexpr MgErr kErrBadObjRef = 1055;
constexpr int32 kPostRunRequest = 5;
constexpr int32 kPostReleaseVIRef = 6;

const uChar kUnrecognizedText[] = "\x1FTCPServer: Unrecognized message";
const uChar kBadVersionText[] = "\x18Invalid protocol version";

bool InList(const std::vector<int32>& list, int32 ref) {
    return std::find(list.begin(), list.end(), ref) != list.end();
}

bool RemoveFrom(std::vector<int32>* list, int32 ref) {
    auto it = std::find(list->begin(), list->end(), ref);
    if (it == list->end()) return false;
    list->erase(it);
    return true;
}

ServerConnection* ResolveServer(uInt32 id) {
    ConnInfo* c = TSResolveConn(id);
    return c && c->IsServer() ? static_cast<ServerConnection*>(c) : nullptr;
}

void CloseAfterWrite(ConnInfo* c) {
    TSCloseConnection(c, kMgErrArg);
}

// ---- Requests -------------------------------------------------------------------------

class Request {
public:
    Request(ServerConnection* c, int32 code, int32 uniqueID)
        : mConnId(c->mConnId), mCode(code), mUniqueID(uniqueID), mReply(TSReplyCode(code)) {
        c->mRequests++;
    }
    virtual ~Request() {
        if (mPayload) DSDisposeHandle(mPayload);
        if (ServerConnection* c = ResolveServer(mConnId)) c->mRequests--;
    }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    // The request keeps its own copy of the payload: it may run after the
    // connection has read the next message.
    MgErr TakePayload(UHandle payload) {
        if (!payload) return kMgErrNone;
        return DSCopyHandle(&mPayload, payload);
    }
    virtual void InflateFromFlat(TCPPacketInflateHelper* r) = 0;
    virtual bool CanRunNow() { return true; }
    // Non-zero: the request lives on (its completion answers).
    virtual int32 ExecuteSelf(ServerConnection* c) = 0;

    void RespondWithError() {
        if (mReply < 0) return;
        ServerConnection* c = ResolveServer(mConnId);
        if (!c) return;
        TSSendErrorReply(c, mReply, mUniqueID, mErr, nullptr);
    }

    uInt32 mConnId;
    int32 mCode;
    int32 mUniqueID;
    int32 mReply;
    MgErr mErr = kMgErrNone;
    UHandle mPayload = nullptr;
};

int32 RunRequest(Request* q) {
    ServerConnection* c = ResolveServer(q->mConnId);
    if (!c) return 0; // the connection closed meanwhile: dropped
    if (q->mErr) {
        q->RespondWithError();
        return 0;
    }
    return q->ExecuteSelf(c);
}

// A VI reference of this client's list, or 0 with *err set.
int32 OwnVIRef(ServerConnection* c, int32 ref, MgErr* err) {
    if (!InList(c->m_viRefList, ref)) {
        TSLogEntry(2, "Foreign reference", "viRef=0x%08lx is not this client's; refused", long(uInt32(ref)));
        *err = kVIRefErrBadVIRef;
        return 0;
    }
    return ref;
}

void RecordRetained(ServerConnection* c, const TSParamVector& v, int32 classId, int32 methodId);

// The replies that carry results (queued on the connection's write queue).
// A property or method vector with its results, erri and ierr.
MgErr TSSendParamVectorReply(ServerConnection* c, int32 reply, int32 uniqueID, const TSParamVector& v, int32 erri,
                             MgErr ierr) {
    TCPServerParamPacket p;
    return SendBuilt(c, &p, [&](TCPServerPacket& w) {
        TSPutHeader(&w, 0, reply, uniqueID);
        TSPutParamVectorReply(&p, v, erri, ierr);
    });
}

// The reference a GetVIRef opened and the VI's reentrant bit. A reference
// that no longer resolves is reported and refused.
MgErr TSSendGetVIRefReply(ServerConnection* c, int32 reply, int32 uniqueID, int32 ref) {
    VIRef* vr = ResolveVIRef(ref);
    if (!vr) {
        DWarn("GetVIRef succeeded but can't resolve viRef???");
        return kMgErrGeneric;
    }
    const int32 reentrant = vr->vi && (vr->vi->viFlags & kVIFlagReentrant) ? 1 : 0;
    TCPServerPacket p;
    return SendBuilt(c, &p, [&](TCPServerPacket& w) {
        TSPutHeader(&w, 0, reply, uniqueID);
        w.PutLong(ref);
        w.PutLong(reentrant);
    });
}

// The outputs of a finished call of ref: one entry per connector-pane
// terminal of fn, the values of the wanted ones.
MgErr TSSendCallReply(ServerConnection* c, int32 ref, int32 uniqueID, const TD* fn, void* const* slots,
                      const int32* wanted) {
    (void)ref; // the slots already hold the call's outputs
    TCPServerParamPacket p;
    return SendBuilt(c, &p, [&](TCPServerPacket& w) {
        TSPutHeader(&w, 0, kTSCallReturn, uniqueID);
        TSPutCallOutputs(&p, fn, slots, wanted);
    });
}

// Properties and methods of the application, a VI or an object.
class VectorRequest : public Request {
public:
    VectorRequest(ServerConnection* c, int32 code, int32 uniqueID) : Request(c, code, uniqueID) {
        mProperty = code == kTSAppAttrVectorSend || code == kTSVIAttrVectorSend || code == kTSObjAttrVectorSend ||
                    code == kTSObjAttrVectorSendForPlugInObject;
        mPlugIn = code == kTSObjAttrVectorSendForPlugInObject || code == kTSObjDoMethodSendForPlugInObject;
        mOnVI = code == kTSVIAttrVectorSend || code == kTSVIDoMethodSend;
        mOnObject = code == kTSObjAttrVectorSend || code == kTSObjDoMethodSend || mPlugIn;
    }
    ~VectorRequest() override { mVec.Dispose(); }

    void InflateFromFlat(TCPPacketInflateHelper* r) override {
        ServerConnection* c = ResolveServer(mConnId);
        TSVectorForm form;
        form.property = mProperty;
        form.plugIn = mPlugIn;
        form.classId = mOnVI ? kQXClassVI : kQXClassApplication;
        if (mOnVI || mOnObject) mRef = r->ReadLong();
        if (mOnObject) form.classId = mClassId = r->ReadLong();
        if (!mProperty) {
            mMethod = r->ReadLong();
            if (mPlugIn) mPlugInWord = r->ReadLong();
        }
        if (r->Error()) {
            mErr = r->Error();
            return;
        }
        // Only this client's references.
        if (c && mOnVI && !InList(c->m_viRefList, mRef)) {
            TSLogEntry(2, TSMessageName(mCode), "viRef=0x%08lx is not this client's; refused", long(uInt32(mRef)));
            mErr = kVIRefErrBadVIRef;
            return;
        }
        if (c && mOnObject && !InList(c->m_qxObjRefList, mRef)) {
            TSLogEntry(2, TSMessageName(mCode), "objRef=0x%08lx is not this client's; refused", long(uInt32(mRef)));
            mErr = kErrBadObjRef;
            return;
        }
        // Values of types the client chooses: bounded by the request's size
        // and the server's allowance.
        const int64_t budget = int64_t(M().params.maxRequestValueBytes) + r->Size();
        form.valueBudget = int32(std::min<int64_t>(budget, 0x7FFFFFFF));
        if (!mProperty) {
            int32 count = 0, optional = 0;
            if (!gTSTypeSeams.Now().methodCounts(form.classId, mMethod, &count, &optional)) {
                mErr = kVIRefErrBadSelector;
                return;
            }
            form.methodId = mMethod;
            form.expected = count;
            form.shortfall = optional;
        }
        if (MgErr err = TSReadParamVector(r, form, &mVec)) {
            mErr = err;
            return;
        }
        if (mProperty) mFlags = uInt32(r->ReadLong());
        if (r->Error())
            mErr = r->Error();
        else if (r->Offset() != r->Size())
            DPrintf("~TCPServerParamPacket: didn't read enough? off=%ld, sz=%ld", long(r->Offset()), long(r->Size()));
    }

    bool CanRunNow() override {
        if (AtRootLevel()) return true;
        const int32 cls = mOnVI ? kQXClassVI : mOnObject ? mClassId : kQXClassApplication;
        if (!mProperty) {
            const QXMethodRecord* m = GetClassMethodRecord(cls, mMethod);
            const uInt32 flags = m ? m->flags : 0;
            if ((mOnVI || mOnObject) && (flags & 0x2000)) return false;
            return !(flags & kQXMemberRootLevel);
        }
        for (int32 i = 0; i < mVec.count; i++) {
            const QXAttrEntry& e = mVec.entries[i];
            // Application and object requests look at set entries only.
            if (!mOnVI && (e.flags & 0x1)) continue;
            uInt32 flags = e.propFlags;
            if (!(e.flags & 0x4)) {
                const int32* path = (e.flags & 0x2) ? reinterpret_cast<const int32*>(intptr_t(e.id)) : nullptr;
                const QXPropRecord* p = GetClassPropertyRecord(cls, path ? path[1] : e.id, path);
                if (!p || p->visibility < 0) return false;
                flags = p->flags;
            }
            if (flags & kQXMemberRootLevel) return false;
        }
        return true;
    }

    int32 ExecuteSelf(ServerConnection* c) override {
        uChar errText[256] = {0};
        AsyncRef* pending = nullptr;
        MgErr err = kMgErrNone;
        const uInt32 flags = mFlags & ~uInt32(kVIRefOptLocal);
        if (mProperty)
            TSLogEntry(2, TSMessageName(mCode), "nAttrs=%ld", long(mVec.count));
        else
            TSLogEntry(2, TSMessageName(mCode), "viRef=0x%08lx; meth= %s", long(uInt32(mRef)),
                       MethodHelpTopic(mMethod));
        // Object references travel as refnums: resolved (and refused to a
        // remote caller unless allowed) by the object front doors.
        if (mOnObject && mProperty) {
            err = QXObjAttrVector(mRef, mClassId, mVec.count, mVec.entries, flags, &mIerr, &mErri, errText, &pending);
        } else if (mOnObject) {
            err = QXObjDoMethod(mRef, mClassId, mMethod, mVec.count, mVec.entries, 0, errText, &pending);
        } else if (mProperty && mOnVI) {
            err = VIRefAttrVector(mRef, mVec.count, mVec.entries, flags, &mIerr, &pending, errText, &mErri, kQXClassVI);
        } else if (mProperty) {
            err = AppRefAttrVector(kThisAppRefnum, mVec.count, mVec.entries, flags, &mIerr, &pending, errText, &mErri);
        } else if (mOnVI) {
            // The inputs are the peer's bytes.
            VIMethodPeerCall peer;
            err = VIRefDoMethod(mRef, mMethod, mVec.count, mVec.entries, 0, errText, &pending);
        } else {
            // Application methods read the client from the application's flags.
            AppRefObj* app = ThisAppObj();
            app->SetFlags(uInt32(uintptr_t(c)));
            err = AppRefDoMethod(kThisAppRefnum, mMethod, mVec.count, mVec.entries, 0, errText, &pending);
            app->SetFlags(0);
        }
        if (err == kMgErrPending && pending) {
            if (AsyncRefAttach(pending, Completed, uInt32(uintptr_t(this)))) return 1;
            err = pending->err;
            AsyncRefDropWaiter(pending);
        }
        Answer(c, err);
        return 0;
    }

    static void Completed(AsyncRef* ref, uInt32 uDat) {
        auto* q = reinterpret_cast<VectorRequest*>(uintptr_t(uDat));
        const MgErr err = ref->err;
        ServerConnection* c = ResolveServer(q->mConnId);
        if (!c) {
            DPrintf("TSVIDoMethodCallBack: couldn't resolve conn 0x%08lx", long(q->mConnId));
        } else if (err) {
            uChar text[256] = {0};
            if (ref->eStr) std::memcpy(text, ref->eStr, size_t(ref->eStr[0]) + 1);
            TSSendErrorReply(c, q->mReply, q->mUniqueID, err, text);
        } else {
            q->Answer(c, kMgErrNone);
        }
        const uInt32 id = q->mConnId;
        AsyncRefDropWaiter(ref);
        delete q;
        CheckOverflow(id);
    }

    void Answer(ServerConnection* c, MgErr err) {
        if (!err && (mOnVI || mOnObject))
            RecordRetained(c, mVec, mOnVI ? kQXClassVI : mClassId, mProperty ? -1 : mMethod);
        if (!err) {
            err = TSSendParamVectorReply(c, mReply, mUniqueID, mVec, mErri, mIerr);
            if (err == kNCErrNoBuffers || err == kNCErrClosed) return;
        }
        if (err) {
            mErr = err;
            RespondWithError();
        }
    }

    TSParamVector mVec;
    bool mProperty, mPlugIn, mOnVI, mOnObject;
    int32 mRef = 0;
    int32 mClassId = 0;
    int32 mMethod = -1;
    int32 mPlugInWord = 0;
    uInt32 mFlags = 0;
    int32 mErri = 0;
    MgErr mIerr = 0;
};

// Records one reference found in a value by its sub-kind: VI references in
// the VI list, other object references in the object list.
MgErr TSRetainRefVisitor(int32* slot, const TD* td, void* conn, void*) {
    auto* c = static_cast<ServerConnection*>(conn);
    const int32 ref = *slot;
    switch (ObjRefSubKind(td)) {
    case kObjRefSubKindSkipped:
        return kMgErrNone;
    case kObjRefSubKindVI:
        if (!InList(c->m_viRefList, ref)) c->m_viRefList.push_back(ref);
        return kMgErrNone;
    default:
        if (!InList(c->m_qxObjRefList, ref)) c->m_qxObjRefList.push_back(ref);
        return kMgErrNone;
    }
}

// References in the outputs of a VI or object member that carries them are
// this client's from now on.
void RecordRetained(ServerConnection* c, const TSParamVector& v, int32 classId, int32 methodId) {
    const bool methodRetains = methodId >= 0 && MethodHasFlag(classId, methodId, kQXMemberRetainsRefs);
    for (int32 i = 0; i < v.count; i++) {
        const QXAttrEntry& e = v.entries[i];
        if (!(e.flags & 0x1) || !e.data || !e.td) continue;
        bool retains = methodRetains;
        if (methodId < 0) {
            const int32* path = (e.flags & 0x2) ? reinterpret_cast<const int32*>(intptr_t(e.id)) : nullptr;
            retains = (e.flags & 0x4) ? (e.propFlags & kQXMemberRetainsRefs) != 0
                                      : PropertyHasFlag(classId, path ? path[1] : e.id, path, kQXMemberRetainsRefs);
        }
        if (!retains) continue;
        const MgErr err = VisitAllObjRefs(static_cast<const TD*>(e.td), e.data, &TSRetainRefVisitor, c, nullptr);
        if (err && methodId >= 0)
            DPrintf("MethRetainServerObjRefs:VisitAllObjRefs returned err %ld", long(err));
        else if (err)
            DPrintf("QXObjPropertyRequest::ExecuteSelf:VisitAllObjRefs returned err %ld", long(err));
    }
}

class GetVIRefRequest : public Request {
public:
    using Request::Request;
    ~GetVIRefRequest() override { mOpen.Dispose(); }
    void InflateFromFlat(TCPPacketInflateHelper* r) override { mErr = TSReadOpenVIRequest(r, &mOpen); }
    bool CanRunNow() override { return AtRootLevel() || (!mOpen.path && !mOpen.typeTD); }
    int32 ExecuteSelf(ServerConnection* c) override {
        int32 ref = 0;
        uChar errText[256] = {0};
        const uChar* pw = mOpen.password[0] ? mOpen.password : nullptr;
        MgErr err;
        if (mOpen.path)
            err = OpenVIRefByPath(kThisAppRefnum, mOpen.path, mOpen.typeTD, mOpen.options, pw, &ref, errText, nullptr);
        else if (mOpen.name[0])
            err = OpenVIRefByName(kThisAppRefnum, mOpen.name, mOpen.typeTD, mOpen.options, pw, &ref, errText, nullptr);
        else
            err = kMgErrGeneric;
        if (TSLogWanted(2)) {
            // A heap too full for the name's text leaves it out of the line.
            std::string what;
            try {
                what = mOpen.path      ? "path=\"" + Escape(qxweb::PathText(mOpen.path)) + "\""
                       : mOpen.name[0] ? "name=\"" + Escape(PStrText(mOpen.name)) + "\""
                                       : "no name or path???";
            } catch (const std::bad_alloc&) {
                what.clear();
            }
            TSLogEntry(2, TSMessageName(mCode), "err=%ld; viRef=0x%08lx;\n\t\t%s; funcTD=0x%lx; pwd=0x%lx", long(err),
                       long(uInt32(ref)), what.c_str(), long(uintptr_t(mOpen.typeTD)), long(pw ? 1 : 0));
        }
        if (!err) {
            c->m_viRefList.push_back(ref);
            err = TSSendGetVIRefReply(c, mReply, mUniqueID, ref);
            if (err) {
                RemoveFrom(&c->m_viRefList, ref);
                ReleaseVIRef(ref);
            }
        }
        if (err) {
            mErr = err;
            RespondWithError();
        }
        return 0;
    }
    TSOpenVIRequest mOpen;
};

class CallVIRefRequest;

// The calls under way, each with the proxy caller's data space it runs in:
// a client's reset finds its call here by the connection and the
// reference, also once the VI Server's start the reference was made in has
// stopped (the number then names no reference). Completions on execution
// threads take them off.
std::mutex gCallsLock;
std::vector<CallVIRefRequest*> gCalls;

class CallVIRefRequest : public Request {
public:
    using Request::Request;
    ~CallVIRefRequest() override {
        Unregister();
        if (mWanted) DSDisposePtr(reinterpret_cast<UPtr>(mWanted));
        if (mSlots) DSDisposePtr(reinterpret_cast<UPtr>(mSlots));
    }

    // The data space of this client's call of ref under way; null when none.
    static UHandle CallUnderWay(uInt32 connId, int32 ref) {
        std::lock_guard<std::mutex> hold(gCallsLock);
        for (const CallVIRefRequest* q : gCalls)
            if (q->mConnId == connId && q->mRef == ref) return q->mPxDS;
        return nullptr;
    }

    void InflateFromFlat(TCPPacketInflateHelper* r) override {
        ServerConnection* c = ResolveServer(mConnId);
        mRef = r->ReadLong();
        if (r->Error()) {
            mErr = r->Error();
            return;
        }
        VIRef* vr = c && InList(c->m_viRefList, mRef) ? ResolveVIRef(mRef) : nullptr;
        if (!vr || !vr->vi) {
            DPrintf("RcvCallParams:kTSCallSend: Could not resolve viref 0x%lx", long(uInt32(mRef)));
            mErr = kMgErrArg;
            return;
        }
        // A client calls only while calls are allowed: the switch is checked
        // at every call, not only when the reference was opened (the open
        // also passes on the properties switch alone).
        if (!VIServerGetSettings().viCalls) {
            DPrintf("A remote app tried to do a forbidden call!!");
            mErr = kVIRefErrRemoteRefused;
            return;
        }
        // One call at a time per reference: the inputs of a call in progress
        // are not touched.
        auto* px = static_cast<ProxyCallerAsyncRef*>(vr->pxAsync);
        if (px && px->stag != kPxCallIdle) {
            mErr = kVIRefErrBusy;
            return;
        }
        void* ptv = nullptr;
        UHandle pxDS = nullptr;
        if ((mErr = VIRefGetVIParamTable(mRef, &ptv, &pxDS, true)) != kMgErrNone) return;
        mPxDS = pxDS;
        auto* pt = static_cast<ParamTable*>(ptv);
        UHandle pane = vr->vi->connPane;
        if (!pt || !pane || !*pane || TDCode(TDAt(*pane)) != 0xF0) {
            mErr = kMgErrArg;
            return;
        }
        mPane = TDAt(*pane);
        const int32 n = TSTerminalCount(mPane);
        if (pt->count < n) {
            mErr = kMgErrArg;
            return;
        }
        mCount = n;
        mSlots = reinterpret_cast<void**>(DSNewPClr(std::max<int32>(n, 1) * int32(sizeof(void*))));
        mWanted = reinterpret_cast<int32*>(DSNewPClr(std::max<int32>(n, 1) * int32(sizeof(int32))));
        if (!mSlots || !mWanted) {
            mErr = kMgErrMemFull;
            return;
        }
        for (int32 i = 0; i < n; i++)
            mSlots[i] = pt->entries[i].data;
        if ((mErr = TSReadCallInputs(r, mPane, mSlots, mWanted)) != kMgErrNone) return;
        // Given terminals take their direction from the connector pane; the
        // rest count as outputs (the VI's defaults are used).
        for (int32 i = 0; i < n; i++)
            pt->entries[i].word =
                !mWanted[i] || (TSTerminalFlags(mPane, i) & kTSTermOutput) ? kParamOutput : kParamInput;
    }

    int32 ExecuteSelf(ServerConnection*) override {
        VIRef* vr = ResolveVIRef(mRef);
        auto* px = vr ? static_cast<ProxyCallerAsyncRef*>(vr->pxAsync) : nullptr;
        if (!px || px->stag != kPxCallIdle) {
            mErr = px ? kVIRefErrBusy : kMgErrArg;
            RespondWithError();
            return 0;
        }
        px->cbak = Completed;
        px->uDat = uInt32(uintptr_t(this));
        // Listed before the start: the call may end at once on an execution thread.
        Register();
        AsyncRef* started = nullptr;
        if (MgErr err = VIRefStartProxyCall(mRef, &started)) {
            Unregister();
            px->cbak = nullptr;
            mErr = err;
            RespondWithError();
            return 0;
        }
        return 1;
    }

    void Register() {
        std::lock_guard<std::mutex> hold(gCallsLock);
        try {
            gCalls.push_back(this);
        } catch (...) {
            return; // no memory: a reset finds the call by its reference only
        }
    }

    void Unregister() {
        std::lock_guard<std::mutex> hold(gCallsLock);
        gCalls.erase(std::remove(gCalls.begin(), gCalls.end(), this), gCalls.end());
    }

    static void Completed(AsyncRef* ref, uInt32 uDat) {
        auto* q = reinterpret_cast<CallVIRefRequest*>(uintptr_t(uDat));
        auto* px = static_cast<ProxyCallerAsyncRef*>(ref);
        px->cbak = nullptr;
        ServerConnection* c = ResolveServer(q->mConnId);
        const uInt32 id = q->mConnId;
        if (!c) {
            DPrintf("TSNonNativeCallCallback: couldn't resolve conn 0x%08lx", long(id));
        } else if (px->stag == kPxCallFinished) {
            DPrintf("TSNonNativeCallCallback: ref=0x%08lx: kVIRefDoneSuccessful", long(uInt32(q->mRef)));
            MgErr err = TSSendCallReply(c, q->mRef, q->mUniqueID, q->mPane, q->mSlots, q->mWanted);
            if (err && err != kNCErrNoBuffers && err != kNCErrClosed)
                TSSendErrorReply(c, kTSCallReturn, q->mUniqueID, err,
                                 reinterpret_cast<ConstPStr>("\x1B"
                                                             "Error sending back outputs."));
        } else if (px->stag == kPxCallEnded) {
            DPrintf("TSNonNativeCallCallback: ref=0x%08lx: kVIRefDoneErrorStop", long(uInt32(q->mRef)));
            uChar text[256] = {0};
            if (px->eStr) std::memcpy(text, px->eStr, size_t(px->eStr[0]) + 1);
            TSSendErrorReply(c, kTSErrorStopSend, q->mUniqueID, px->err, text);
        } else {
            DPrintf("TSNonNativeCallCallback: ref=0x%08lx: kVIRefDoneReset", long(uInt32(q->mRef)));
            TSSendMessage(c, kTSResetDownReturn, q->mUniqueID, nullptr);
        }
        delete q;
        CheckOverflow(id);
    }

    int32 mRef = 0;
    UHandle mPxDS = nullptr;
    const TD* mPane = nullptr;
    int32 mCount = 0;
    void** mSlots = nullptr;
    int32* mWanted = nullptr;
};

class ResetDownRequest : public Request {
public:
    using Request::Request;
    void InflateFromFlat(TCPPacketInflateHelper*) override {}
    bool CanRunNow() override { return false; }
    int32 ExecuteSelf(ServerConnection* c) override {
        MgErr err = kMgErrNone;
        const bool own = OwnVIRef(c, mUniqueID, &err) != 0;
        // The client's call under way is found by the data space it runs in,
        // in whichever start of the VI Server its reference was made.
        if (own && ProxyCallCancelIn(CallVIRefRequest::CallUnderWay(mConnId, mUniqueID))) return 0;
        VIRef* vr = own ? ResolveVIRef(mUniqueID) : nullptr;
        if (!vr) {
            DPrintf("ResetDownRequest::ExecuteSelf: Could not resolve viref 0x%lx", long(uInt32(mUniqueID)));
            TSLogEntry(2, TSMessageName(mCode), "FAILURE: Could not resolve viRef=0x%lx", long(uInt32(mUniqueID)));
            return 0;
        }
        if (vr->pxAsync) vr->pxAsync->UserCancel();
        return 0;
    }
};

// Requests this target refuses: their payload is read for its layout, the
// answer is 53.
class RefusedRequest : public Request {
public:
    using Request::Request;
    void InflateFromFlat(TCPPacketInflateHelper*) override {}
    bool CanRunNow() override { return mCode == kTSTypeCastObjSend || AtRootLevel(); }
    int32 ExecuteSelf(ServerConnection*) override {
        mErr = kMgErrNotSupported;
        RespondWithError();
        return 0;
    }
};

Request* NewRequest(ServerConnection* c, int32 code, int32 uid) {
    switch (code) {
    case kTSAppAttrVectorSend:
    case kTSVIAttrVectorSend:
    case kTSAppDoMethodSend:
    case kTSVIDoMethodSend:
    case kTSObjAttrVectorSend:
    case kTSObjDoMethodSend:
    case kTSObjAttrVectorSendForPlugInObject:
    case kTSObjDoMethodSendForPlugInObject:
        return new (std::nothrow) VectorRequest(c, code, uid);
    case kTSGetVIRefSend:
        return new (std::nothrow) GetVIRefRequest(c, code, uid);
    case kTSCallSend:
        return new (std::nothrow) CallVIRefRequest(c, code, uid);
    case kTSResetDownSend:
        return new (std::nothrow) ResetDownRequest(c, code, uid);
    case kTSGetObjRefSend:
    case kTSCreateNewVISend:
    case kTSCreateNewVIObjSend:
    case kTSTypeCastObjSend:
        return new (std::nothrow) RefusedRequest(c, code, uid);
    default:
        return nullptr;
    }
}

void TSHandlePostedEvent(int32 code, int32 arg, int32, int32) {
    if (code == kPostRunRequest) {
        auto* q = reinterpret_cast<Request*>(uintptr_t(uInt32(arg)));
        const uInt32 id = q->mConnId;
        if (!RunRequest(q)) delete q;
        CheckOverflow(id);
    } else if (code == kPostReleaseVIRef) {
        ReleaseVIRef(arg);
    } else {
        DWarn("TSHandlePostedEvent: unrecognized event code %ld", long(code));
    }
}

} // namespace

int32 DispatchServerMessage(ServerConnection* c, UHandle payload) {
    const TSMsgHeader h = c->mHeader;
    switch (h.code) {
    case kTSClientSaysHeaveno:
        if (h.uniqueID == kTSProtocolVersion || h.uniqueID == kTSProtocolVersionOld) {
            TSSendMessage(c, kTSServerSaysHeaveno, kTSProtocolVersion, nullptr);
            c->mGreeted = true;
            return 1;
        }
        {
            // Refused: the answer is written, then the connection closes.
            TCPServerPacket p;
            MgErr err = TSBuildPacket(&p, [&](TCPServerPacket& w) {
                TSPutHeader(&w, kTSErrBadVersion, kTSServerSaysHeaveno, kTSProtocolVersion);
                w.PutPStr(kBadVersionText);
            });
            if (!err) {
                const int32 size = p.GetSize();
                err = TSSendPacket(c, p.ReleasePacket(), size, CloseAfterWrite);
            }
            if (err) TSCloseConnection(c, kMgErrArg);
        }
        return 0;
    case kTSClientBye:
        TSCloseConnection(c, kMgErrArg);
        return 0;
    case kTSReleaseRef: {
        const int32 ref = h.uniqueID;
        if (!RemoveFrom(&c->m_viRefList, ref)) {
            DPrintf("HandleCompletedMessageSelf: kTSPostedVIRefRelease: couldn't find viRef 0x%08lx in serverVIRefList",
                    long(uInt32(ref)));
            TSLogEntry(2, TSMessageName(h.code), "viRef=0x%08lx is not this client's; release dropped",
                       long(uInt32(ref)));
            return 1;
        }
        VIRef* vr = ResolveVIRef(ref);
        if (vr && VIRefRunActive(vr))
            Post(TSHandlePostedEvent, kPostReleaseVIRef, ref);
        else if (vr)
            ReleaseVIRef(ref);
        return 1;
    }
    case kTSReleaseObjRef: {
        const int32 ref = h.uniqueID;
        if (!RemoveFrom(&c->m_qxObjRefList, ref)) {
            DPrintf("TSHandleHeaderRead: kTSReleaseObjRef: couldn't find objRef 0x%08lx in serverQXObjRefList",
                    long(uInt32(ref)));
            TSLogEntry(2, TSMessageName(h.code), "objRef=0x%08lx is not this client's; release dropped",
                       long(uInt32(ref)));
            return 1;
        }
        ReleaseQXObjRef(ref);
        return 1;
    }
    case kTSPingSend:
        TSSendMessage(c, kTSPingReturn, h.uniqueID, nullptr);
        return 1;
    case kTSPingReturn:
        return 1;
    default:
        break;
    }
    if (h.code >= 0 && h.code < kTSMessageCount && (TSMessageTable[h.code].flags & kTSFlagFromClient) &&
        TSReplyCode(h.code) >= 0) {
        Request* q = NewRequest(c, h.code, h.uniqueID);
        if (!q) return 1; // no memory: nothing is answered
        if (MgErr err = q->TakePayload(payload)) {
            q->mErr = err;
        } else if (q->mPayload) {
            TCPPacketInflateHelper r(q->mPayload);
            q->InflateFromFlat(&r);
        } else {
            uChar none[1] = {0};
            TCPPacketInflateHelper r(none, 0);
            q->InflateFromFlat(&r);
        }
        if (!q->mErr && !q->CanRunNow()) {
            if (Post(TSHandlePostedEvent, kPostRunRequest, int32(uintptr_t(q))) == kMgErrNone) return 1;
            q->mErr = kMgErrMemFull;
        }
        if (!RunRequest(q)) delete q;
        return 1;
    }
    DPrintf("ServerConnection::HandleCompletedMessageSelf:  unexpected server message \"%s\" (%ld); uid=0x%08lx",
            TSMessageName(h.code), long(h.code), long(uInt32(h.uniqueID)));
    TSSendErrorReply(c, kTSUnrecognizedMsgReturn, h.uniqueID, kTSErrUnrecognized, kUnrecognizedText);
    return 1;
}

bool TSCallsUnderWay() {
    std::lock_guard<std::mutex> hold(gCallsLock);
    return !gCalls.empty();
}

void ReleaseLeftovers(ServerConnection* c) {
    const bool verbose = M().verbose;
    std::vector<int32> vis;
    vis.swap(c->m_viRefList);
    for (int32 ref : vis) {
        VIRef* vr = ResolveVIRef(ref);
        if (!vr || (vr->flags & kVIRefFlagAutoDispose)) continue;
        if (verbose) DPrintf("TSCloseConnection: releasing leftover server VIRef 0x%08lx", long(uInt32(ref)));
        ReleaseVIRef(ref);
    }
    std::vector<int32> objs;
    objs.swap(c->m_qxObjRefList);
    for (int32 ref : objs) {
        if (verbose) DPrintf("TSCloseConnection: releasing leftover server QXObjRef 0x%08lx", long(uInt32(ref)));
        ReleaseQXObjRef(ref);
    }
}

} // namespace tcpsrv
