// The TCP VI Server client's requests on a remote application: property
// and method vectors (plain and plug-in entry forms, the type table of
// any-type entries), their replies, the references carried in reply values
// (replaced by local stand-ins through ProxifyObjRef), and the object
// references of AppRefObj slots 9-16 (get, new object, release, properties,
// methods, type cast, new VI) with their pending requests.
//
// Every request is written whole before anything is linked; a reply is
// found by its uniqueID (tcpclient.cpp) before it is read, and is read with
// the server's bounded reader. A server reference in a reply that cannot be
// kept (no local stand-in, a cancelled request) is released again.
//
// Calls the VI Server (VI and object references), the reference walk and
// visitor (objrefvisit.h) and the connection half of the client. Runs on
// the main thread; the pair lists take their own lock, alone.

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "qxapi/memory.h"
#include "qxsource/conn/objclass.h"
#include "qxsource/conn/vrefint.h"
#include "qxsource/conn/vrefobj.h"
#include "qxsource/exec/pxcallee.h"
#include "qxsource/server/tcpclientint.h"
#include "qxsource/typeddata/tdcompare.h"
#include "qxsource/vi/viobj.h"

using namespace tcpsrv;

namespace tscli {

namespace {

constexpr int32 kMethCheckConnection = 2039;
constexpr int32 kMethCheckTimes = 2040;
constexpr int32 kMethRunVI = 1003;
constexpr uInt32 kEntryGet = 0x1;
constexpr uInt32 kEntryPath = 0x2;
constexpr uInt32 kEntryOwnType = 0x4;
constexpr uInt32 kOptPlugIn = 0x4;

// Reads a property or method reply vector into the request's entries.
MgErr ReadReplyVector(TCPPacketInflateHelper* r, bool property, bool plugIn, int32 count, QXAttrEntry* vec,
                      const TSTypeList& types, int32* erri, MgErr* ierr) {
    auto expected = [](const void* ctx, int32 i) -> const TD* {
        const TSTypeList& t = *static_cast<const TSTypeList*>(ctx);
        return size_t(i) < t.size() ? t[size_t(i)] : nullptr;
    };
    return TSReadReplyVector(r, property, plugIn, count, vec, expected, &types, kErrNoObject, erri, ierr);
}

// Replaces the server references in one value by local stand-ins.
MgErr ProxifyValue(TSAppRefObj* app, VIRec* owner, const TD* td, void* data) {
    ProxyRefContext ctx;
    ctx.app = app;
    ctx.ownerVI = owner;
    return VisitAllObjRefs(td, data, &ProxifyObjRef, &ctx, &app->mPairs);
}

bool AnyNonZero(const void* data, const TD* td) {
    const int32 n = std::min<int32>(std::max<int32>(DataSize(td), 0), 16);
    const auto* b = static_cast<const uChar*>(data);
    for (int32 i = 0; i < n; i++)
        if (b[i]) return true;
    return false;
}

class TSPropAsyncRef final : public PropAsyncRef {
public:
    TSPropAsyncRef(AppRefObj* app, int32 cls, int32 count, QXAttrEntry* vec, TSTypeList types, VIRec* owner,
                   bool plugIn)
        : PropAsyncRef(app, cls, count, vec, nullptr), mTypes(std::move(types)), mOwner(owner), mPlugIn(plugIn) {}
    void Finish(MgErr code, ConstPStr text, void* source) override {
        KeepResult(this, mText, code, text);
        if (!cbak) return;
        if (!code) {
            Payload p(static_cast<ClientConnection*>(source), mReply);
            err = ReadReplyVector(&p.r, true, mPlugIn, nEnt, pVec, mTypes, &erri, &ierr);
        }
        if (!err) err = ProxifyGets();
        cbak(this, uDat);
    }
    // Get entries of properties whose values carry references.
    MgErr ProxifyGets() {
        for (int32 i = 0; i < nEnt; i++) {
            QXAttrEntry& e = pVec[i];
            const TD* td = mTypes[size_t(i)];
            if (!(e.flags & kEntryGet) || !e.data || !td) continue;
            const int32* path = (e.flags & kEntryPath) ? reinterpret_cast<const int32*>(intptr_t(e.id)) : nullptr;
            const bool carries = (e.flags & kEntryOwnType)
                                     ? (e.propFlags & kQXMemberRetainsRefs) != 0
                                     : PropertyHasFlag(classId, path ? path[1] : e.id, path, kQXMemberRetainsRefs);
            if (!carries) continue;
            if (MgErr e2 = ProxifyValue(static_cast<TSAppRefObj*>(apro), mOwner, td, e.data)) {
                DPrintf("PropAsyncRef::Finish:VisitAllObjRefs returned err %ld", long(e2));
                return e2;
            }
        }
        return kMgErrNone;
    }
    TSTypeList mTypes;
    VIRec* mOwner;
    bool mPlugIn;
    int32 mReply = -1;
    uChar mText[256] = {0};
};

class TSAppMethAsyncRef final : public MethAsyncRef {
public:
    TSAppMethAsyncRef(AppRefObj* app, int32 cls, int32 methodId, int32 count, QXAttrEntry* vec, TSTypeList types,
                      VIRec* owner, int32 ownerRef, bool plugIn)
        : MethAsyncRef(app, cls, methodId, count, vec), mTypes(std::move(types)), mOwner(owner), mOwnerRef(ownerRef),
          mOwnerStart(__atomic_load_n(&gVIRefJarSerial, __ATOMIC_ACQUIRE)), mPlugIn(plugIn) {}
    void UserCancel() override { TakeBackCallback(cbak); }
    void Finish(MgErr code, ConstPStr text, void* source) override {
        KeepResult(this, mText, code, text);
        if (!cbak) return;
        if (!code) {
            int32 erri = 0;
            MgErr ierr = 0;
            Payload p(static_cast<ClientConnection*>(source), mReply);
            err = ReadReplyVector(&p.r, false, mPlugIn, nPar, pVec, mTypes, &erri, &ierr);
        }
        if (!err) err = ProxifyMethodOutputs();
        cbak(this, uDat);
    }
    MgErr ProxifyMethodOutputs() {
        if (MethodHasFlag(clas, msel, kQXMemberRetainsRefs)) {
            for (int32 i = 0; i < nPar; i++) {
                QXAttrEntry& e = pVec[i];
                const TD* td = mTypes[size_t(i)];
                if (!(e.flags & kEntryGet) || !e.data || !td) continue;
                if (MgErr e2 = ProxifyValue(static_cast<TSAppRefObj*>(apro), mOwner, td, e.data)) {
                    DPrintf("ProxifyMethodOutputs:VisitAllObjRefs returned err %ld", long(e2));
                    return e2;
                }
            }
        }
        // A run that disposes of its reference at the end: the server
        // releases its own; the local one must not ask it to.
        if (clas == kQXClassVI && msel == kMethRunVI && nPar >= 3 && pVec[2].data && mTypes[2] &&
            AnyNonZero(pVec[2].data, mTypes[2]))
            // Held while marked: a release meanwhile would leave the mark on a
            // pooled record, or on the next reference that takes it. Only the
            // stand-in the run was asked through: after a stop and a start of
            // the VI Server the number may name another client's reference.
            if (VIRefHold r(mOwnerRef, true);
                r && r->app == apro && __atomic_load_n(&gVIRefJarSerial, __ATOMIC_ACQUIRE) == mOwnerStart)
                QXFlagWordSet(&r->flags, kVIRefFlagAutoDispose);
        return kMgErrNone;
    }
    const char* ClassName() const override { return "TSAppMethAsyncRef"; }
    TSTypeList mTypes;
    VIRec* mOwner;
    int32 mOwnerRef;
    // The start of the VI Server mOwnerRef was made in (gVIRefJarSerial).
    uInt32 mOwnerStart;
    bool mPlugIn;
    int32 mReply = -1;
    uChar mText[256] = {0};
};

// After a request's send: a failed one's pending request goes; a sent one's
// is held for its waiter, linked to the application and handed out.
MgErr LinkSent(TSAppRefObj* app, AsyncRef* a, MgErr sent, AsyncRef** pending) {
    if (sent) {
        delete a;
        return sent;
    }
    AsyncRefHoldForWaiter(a);
    LinkAsyncRef(app, a);
    *pending = a;
    return kVIRefErrPending;
}

MgErr SendVector(TSAppRefObj* app, AsyncRef* a, TSVectorSpec v, AsyncRef** pending) {
    v.uniqueID = int32(Uid(a));
    TCPServerParamPacket p;
    MgErr err = SendRequest(app->mConn, &p, [&](TCPServerPacket&) { TSPutParamVectorRequest(&p, v, true); });
    return LinkSent(app, a, err, pending);
}

// Sends a vector request; refClass is the class the reply is judged by.
template <typename Ref, typename... Extra>
MgErr StartVector(TSAppRefObj* app, TSVectorSpec v, int32 refClass, QXAttrEntry* vec, VIRec* owner, AsyncRef** pending,
                  Extra... extra) {
    TSTypeList types;
    if (MgErr err = TSEntryTypes(v.methodId < 0, v.count, vec, &types)) return err;
    const bool plugIn = TSPlugInCode(v.code);
    Ref* a = nullptr;
    if constexpr (sizeof...(Extra) == 0)
        a = new (std::nothrow) Ref(app, refClass, v.count, vec, std::move(types), owner, plugIn);
    else
        a = new (std::nothrow) Ref(app, refClass, v.methodId, v.count, vec, std::move(types), owner, extra..., plugIn);
    if (!a) return kMgErrMemFull;
    a->mReply = TSReplyCode(v.code);
    v.vec = vec;
    v.types = a->mTypes.data();
    return SendVector(app, a, v, pending);
}

} // namespace

bool TakePair(ProxyPairLists* lists, bool vi, int32 local, int32* remote) {
    ThMutexLock hold(lists->lock);
    auto& list = vi ? lists->viRefPairs : lists->objRefPairs;
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->local != local) continue;
        if (remote) *remote = it->remote;
        list.erase(it);
        return true;
    }
    return false;
}

bool FindRemote(ProxyPairLists* lists, bool vi, int32 local, int32* remote) {
    ThMutexLock hold(lists->lock);
    for (const ProxyRefPair& p : vi ? lists->viRefPairs : lists->objRefPairs)
        if (p.local == local) {
            *remote = p.remote;
            return true;
        }
    return false;
}

MgErr TSSetCheckTimes(ClientConnection* c, int32 count, QXAttrEntry* vec);

MgErr TSAppRefObj::ServerRef(bool vi, int32 local, AsyncRef** pending, int32* remote) {
    if (pending) *pending = nullptr;
    if (MgErr err = Status()) return err;
    if (!local || !FindRemote(&mPairs, vi, local, remote)) return vi ? kVIRefErrBadVIRef : kErrBadObjRef;
    return pending ? kMgErrNone : kMgErrArg;
}

MgErr TSAppRefObj::VIAttrVector(VIRef* ref, int32 count, QXAttrEntry* vec, uInt32 options, MgErr*, int32*, PStr,
                                int32 classId, AsyncRef** pending) {
    int32 remote = 0;
    if (MgErr err = ServerRef(true, ref ? ref->cookie : 0, pending, &remote)) return err;
    TSVectorSpec v;
    v.ref = remote;
    v.classId = kQXClassVI;
    v.count = count;
    v.flags = options & ~kVIRefOptLocal;
    v.code = kTSVIAttrVectorSend;
    return StartVector<TSPropAsyncRef>(this, v, classId, vec, ref->vi, pending);
}

MgErr TSAppRefObj::AppAttrVector(int32 count, QXAttrEntry* vec, uInt32 options, MgErr*, AsyncRef** pending, PStr,
                                 int32*) {
    if (pending) *pending = nullptr;
    if (MgErr err = Status()) return err;
    if (!pending) return kMgErrArg;
    TSVectorSpec v;
    v.count = count;
    v.flags = options & ~kVIRefOptLocal;
    v.code = kTSAppAttrVectorSend;
    return StartVector<TSPropAsyncRef>(this, v, v.classId, vec, nullptr, pending);
}

MgErr TSAppRefObj::VIDoMethod(VIRef* ref, int32 methodId, int32 count, QXAttrEntry* vec, PStr, AsyncRef** pending) {
    int32 remote = 0;
    if (MgErr err = ServerRef(true, ref ? ref->cookie : 0, pending, &remote)) return err;
    TSVectorSpec v;
    v.ref = remote;
    v.classId = kQXClassVI;
    v.methodId = methodId;
    v.count = count;
    v.code = kTSVIDoMethodSend;
    return StartVector<TSAppMethAsyncRef>(this, v, v.classId, vec, ref->vi, pending, ref->cookie);
}

MgErr TSAppRefObj::AppDoMethod(int32 methodId, int32 count, QXAttrEntry* vec, PStr, AsyncRef** pending) {
    if (pending) *pending = nullptr;
    // Answered here: the connection's own check times and check.
    if (methodId == kMethCheckTimes) {
        if (!mConn) return kErrNetClosed;
        if (MgErr err = TSSetCheckTimes(mConn, count, vec)) return err;
        return Status();
    }
    if (methodId == kMethCheckConnection) return TSCheckConnection(this, pending);
    if (MgErr err = Status()) return err;
    if (!pending) return kMgErrArg;
    TSVectorSpec v;
    v.methodId = methodId;
    v.count = count;
    v.code = kTSAppDoMethodSend;
    return StartVector<TSAppMethAsyncRef>(this, v, v.classId, vec, nullptr, pending, int32(0));
}

MgErr TSAppRefObj::ObjAttrVector(void* objRef, int32 count, QXAttrEntry* vec, uInt32 options, MgErr*, int32*, PStr,
                                 AsyncRef** pending) {
    auto* ref = static_cast<QXObjRef*>(objRef);
    int32 remote = 0;
    if (MgErr err = ServerRef(false, ref ? ref->cookie : 0, pending, &remote)) return err;
    TSVectorSpec v;
    v.ref = remote;
    v.classId = ref->classId;
    v.count = count;
    v.flags = options & ~kVIRefOptLocal;
    v.code = (options & kOptPlugIn) ? kTSObjAttrVectorSendForPlugInObject : kTSObjAttrVectorSend;
    return StartVector<TSPropAsyncRef>(this, v, v.classId, vec, ref->vi, pending);
}

MgErr TSAppRefObj::ObjDoMethod(void* objRef, int32 methodId, int32 count, QXAttrEntry* vec, PStr, AsyncRef** pending) {
    auto* ref = static_cast<QXObjRef*>(objRef);
    int32 remote = 0;
    if (MgErr err = ServerRef(false, ref ? ref->cookie : 0, pending, &remote)) return err;
    // The method call carries no option word: entries that bring their own
    // type and flags word ask for the plug-in form.
    bool plugIn = false;
    for (int32 i = 0; vec && i < count; i++)
        plugIn = plugIn || (vec[i].flags & kEntryOwnType);
    TSVectorSpec v;
    v.ref = remote;
    v.classId = ref->classId;
    v.methodId = methodId;
    v.count = count;
    v.code = plugIn ? kTSObjDoMethodSendForPlugInObject : kTSObjDoMethodSend;
    return StartVector<TSAppMethAsyncRef>(this, v, v.classId, vec, ref->vi, pending, int32(0));
}

// ---- Object references ------------------------------------------------------------------------

namespace {

// What the object requests below share: the waiter's callback, which a
// cancel takes back (with what else the kind writes to), and the kept
// error text.
class ObjectAsyncRef : public AsyncRef {
public:
    using AsyncRef::AsyncRef;
    void SetCallback(AsyncRefCallback cb) override { mCbak = cb; }

protected:
    AsyncRefCallback mCbak = nullptr;
    uChar mText[256] = {0};
};

// The pending get-object and new-object requests: the reply carries the
// server's object reference, paired with the local stand-in made before.
class ObjRefAsyncRef final : public ObjectAsyncRef {
public:
    ObjRefAsyncRef(AppRefObj* app, int32 local, const char* name, int32 reply)
        : ObjectAsyncRef(app), mLocal(local), mName(name), mReply(reply) {}
    void UserCancel() override {
        const auto hold = HoldForCancel();
        mCbak = nullptr;
        mCancelled = true;
    }
    void Finish(MgErr code, ConstPStr text, void* source) override {
        KeepResult(this, mText, code, text);
        auto* app = static_cast<TSAppRefObj*>(apro);
        auto* c = static_cast<ClientConnection*>(source);
        {
            // Held until its release below (not over the callback): the
            // stand-in may be released on another thread meanwhile, or its
            // VI go.
            QXObjRefHold held(mLocal);
            QXObjRef* local = held && held->app == app ? held.get() : nullptr;
            if (!err) {
                Payload p(c, mReply);
                const int32 remote = p.r.ReadLong();
                if (p.r.Error()) {
                    err = p.r.Error();
                } else if (!remote) {
                    err = kErrNoObject;
                } else {
                    if (!local)
                        err = kErrBadObjRef;
                    else if (!mCancelled)
                        err = ProxyPairAdd(&app->mPairs, false, mLocal, remote);
                    // Not kept: the server lets it go again.
                    if (err || mCancelled) SendHeaderOnly(c, kTSReleaseObjRef, remote);
                }
            }
            if ((err || mCancelled) && local) ThisApp_ReleaseObjRef(local);
        }
        if (mCbak) mCbak(this, uDat);
    }
    const char* ClassName() const override { return mName; }
    int32 mLocal;
    const char* mName;
    int32 mReply;
    bool mCancelled = false;
};

class TypeCastAsyncRef final : public ObjectAsyncRef {
public:
    TypeCastAsyncRef(AppRefObj* app, int32 local, int32 remote, int32* result)
        : ObjectAsyncRef(app), mLocal(local), mRemote(remote), mResult(result) {}
    void UserCancel() override {
        const auto hold = HoldForCancel();
        mCbak = nullptr;
        mResult = nullptr;
    }
    void Finish(MgErr code, ConstPStr text, void* source) override {
        KeepResult(this, mText, code, text);
        auto* c = static_cast<ClientConnection*>(source);
        if (!err) {
            Payload p(c, kTSTypeCastObjReturn);
            const int32 back = p.r.ReadLong();
            if (p.r.Error()) {
                err = p.r.Error();
            } else if (back != mRemote) {
                // Only the same object may come back: another one is let go.
                if (back) SendHeaderOnly(c, kTSReleaseObjRef, back);
                err = kErrNoObject;
            } else if (!IsAQXObjRef(mLocal)) {
                err = kErrBadObjRef;
            } else if (mResult) {
                *mResult = mLocal;
            }
        }
        if (mCbak) mCbak(this, uDat);
    }
    const char* ClassName() const override { return "TypeCastAsyncRef"; }
    int32 mLocal, mRemote;
    int32* mResult;
};

class CreateNewVIAsyncRef final : public ObjectAsyncRef {
public:
    CreateNewVIAsyncRef(AppRefObj* app, int32* result) : ObjectAsyncRef(app), mResult(result) {}
    void UserCancel() override {
        const auto hold = HoldForCancel();
        mCbak = nullptr;
        mResult = nullptr;
    }
    void Finish(MgErr code, ConstPStr text, void* source) override {
        KeepResult(this, mText, code, text);
        auto* app = static_cast<TSAppRefObj*>(apro);
        auto* c = static_cast<ClientConnection*>(source);
        if (!err) {
            Payload p(c, kTSCreateNewVIReturn);
            const int32 remote = p.r.ReadLong();
            const bool named = !p.r.Error() && p.r.ReadPStr(mVIName);
            if (p.r.Error() || !named) {
                err = p.r.Error() ? p.r.Error() : kErrNoObject;
                if (!p.r.Error() && remote) SendHeaderOnly(c, kTSReleaseRef, remote);
            } else {
                VIRef* local = nullptr;
                err = app->NewLocalVIRef(mVIName, nullptr, &local);
                if (!err) err = ProxyPairAdd(&app->mPairs, true, local->cookie, remote);
                if (err) {
                    if (local) ReleaseVIRef(local->cookie);
                    SendHeaderOnly(c, kTSReleaseRef, remote);
                } else if (!mResult) {
                    // Cancelled: the pair goes with the local reference.
                    ReleaseVIRef(local->cookie);
                } else {
                    *mResult = local->cookie;
                }
            }
        }
        if (mCbak) mCbak(this, uDat);
    }
    const char* ClassName() const override { return "CreateNewVIAsyncRef"; }
    int32* mResult;
    uChar mVIName[256] = {0};
};

void PutCounted(TCPServerPacket& w, ConstPStr s) {
    const int32 n = s ? s[0] : 0;
    w.PutLong(n);
    if (n) w.PutBytes(s + 1, n);
}

// The owner's references, held by the request from its start until the
// stand-in is made for the owner's VI: releases may come on other threads,
// and a hold keeps the VI too.
struct OwnerHolds {
    OwnerHolds(int32 viRef, int32 objRef) : vi(viRef, true), obj(objRef) {}
    VIRefHold vi;
    QXObjRefHold obj;
};

// The server references of the owner and the VI that owns the stand-in.
MgErr ResolveOwner(TSAppRefObj* app, VIRec* given, int32 ownerVIRef, int32 ownerObjRef, const OwnerHolds& held,
                   int32* remoteVI, int32* remoteObj, VIRec** owner) {
    *remoteVI = *remoteObj = 0;
    *owner = given;
    if (ownerVIRef) {
        const VIRefHold& r = held.vi;
        if (!r || r->app != app || !FindRemote(&app->mPairs, true, ownerVIRef, remoteVI)) return kVIRefErrBadVIRef;
        if (!*owner) *owner = r->vi;
    }
    if (ownerObjRef) {
        const QXObjRefHold& o = held.obj;
        if (!o || o->app != app || !FindRemote(&app->mPairs, false, ownerObjRef, remoteObj)) return kErrBadObjRef;
        if (!*owner) *owner = o->vi;
    }
    return *owner ? kMgErrNone : kMgErrArg;
}

// Makes the local stand-in, sends the request (body after the header) and
// links the pending request; on failure nothing stays.
template <typename Body>
MgErr StartObjRequest(TSAppRefObj* app, VIRec* owner, const void* refTD, int32 code, const char* name, int32* objRef,
                      AsyncRef** pending, Body&& body) {
    QXObjRef* local = nullptr;
    MgErr err = ProxyQXObjRefNew(owner, app, ObjRefSubKind(static_cast<const TD*>(refTD)), 0, 0, &local);
    if (err) return err;
    auto* a = new (std::nothrow) ObjRefAsyncRef(app, local->cookie, name, TSReplyCode(code));
    err = a ? kMgErrNone : kMgErrMemFull;
    if (!err) {
        TCPServerPacket p;
        err = SendRequest(app->mConn, &p, [&](TCPServerPacket& w) {
            TSPutHeader(&w, 0, code, int32(Uid(a)));
            body(w);
        });
    }
    if (err) {
        delete a;
        ThisApp_ReleaseObjRef(local);
        return err;
    }
    AsyncRefHoldForWaiter(a);
    LinkAsyncRef(app, a);
    *objRef = local->cookie;
    *pending = a;
    return kVIRefErrPending;
}

} // namespace

MgErr TSAppRefObj::OpenObjRef(void* argsV) {
    auto* a = static_cast<TSGetObjRefArgs*>(argsV);
    if (!a) return kMgErrArg;
    a->objRef = 0;
    a->pending = nullptr;
    if (MgErr err = Status()) return err;
    if (!a->refTD || a->nameCount < 0 || (a->nameCount > 0 && !a->names)) return kMgErrArg;
    int32 remoteVI = 0, remoteObj = 0;
    VIRec* owner = nullptr;
    const OwnerHolds held(a->ownerVIRef, a->ownerObjRef);
    if (MgErr err = ResolveOwner(this, a->ownerVI, a->ownerVIRef, a->ownerObjRef, held, &remoteVI, &remoteObj, &owner))
        return err;
    const TD* td = static_cast<const TD*>(a->refTD);
    return StartObjRequest(this, owner, td, kTSGetObjRefSend, "GetObjAsyncRef", &a->objRef, &a->pending,
                           [&](TCPServerPacket& w) {
                               w.PutLong(remoteVI);
                               w.PutLong(remoteObj);
                               w.PutTD(td);
                               w.PutLong(a->word1);
                               w.PutLong(a->word2);
                               PutCounted(w, a->name);
                               w.Align2();
                               w.PutLong(a->nameCount);
                               for (int32 i = 0; i < a->nameCount; i++) {
                                   PutCounted(w, a->names[i]);
                                   w.Align2();
                               }
                               PutCounted(w, a->tail);
                           });
}

MgErr TSAppRefObj::NewVIObject(void* argsV) {
    auto* a = static_cast<TSNewVIObjArgs*>(argsV);
    if (!a) return kMgErrArg;
    a->objRef = 0;
    a->pending = nullptr;
    if (!a->refTD) return kMgErrArg;
    int32 remoteVI = 0, remoteObj = 0;
    VIRec* owner = nullptr;
    const OwnerHolds held(a->ownerVIRef, a->ownerObjRef);
    if (MgErr err = ResolveOwner(this, a->ownerVI, a->ownerVIRef, a->ownerObjRef, held, &remoteVI, &remoteObj, &owner))
        return err;
    if (!mConn) return kErrNetClosed;
    const TD* td = static_cast<const TD*>(a->refTD);
    return StartObjRequest(this, owner, td, kTSCreateNewVIObjSend, "CreateNewVIObjAsyncRef", &a->objRef, &a->pending,
                           [&](TCPServerPacket& w) {
                               w.PutLong(remoteVI);
                               w.PutLong(remoteObj);
                               w.PutTD(td);
                               w.PutLong(a->style);
                               w.PutTwoWords(a->position);
                               w.PutLong(a->word1);
                               w.PutLong(a->word2);
                               w.PutLong(a->hasBounds ? 1 : 0);
                               if (a->hasBounds) {
                                   w.PutTwoLongs(a->bounds);
                                   w.PutTwoWords(a->boundWords);
                               }
                               w.PutLong(a->hasExtra ? 1 : 0);
                               if (a->hasExtra) w.PutTwoLongs(a->extra);
                               PutPathWithLength(w, a->path);
                           });
}

MgErr TSAppRefObj::NewVI(void* argsV) {
    auto* a = static_cast<TSNewVIArgs*>(argsV);
    if (!a) return kMgErrArg;
    a->pending = nullptr;
    if (!a->viRef) return kMgErrArg;
    *a->viRef = 0;
    int32 remoteTemplate = 0;
    if (a->templateVIRef && !FindRemote(&mPairs, true, a->templateVIRef, &remoteTemplate)) return kVIRefErrBadVIRef;
    if (!mConn) return kErrNetClosed;
    auto* r = new (std::nothrow) CreateNewVIAsyncRef(this, a->viRef);
    if (!r) return kMgErrMemFull;
    TCPServerPacket p;
    MgErr err = SendRequest(mConn, &p, [&](TCPServerPacket& w) {
        TSPutHeader(&w, 0, kTSCreateNewVISend, int32(Uid(r)));
        w.PutLong(0);
        w.PutLong(a->options);
        w.PutLong(remoteTemplate);
        PutPathWithLength(w, a->templatePath);
        if (a->templatePath) w.Align2();
        PutCounted(w, a->password);
    });
    return LinkSent(this, r, err, &a->pending);
}

MgErr TSAppRefObj::TypeCastObjRef(void* objRef, const void* srcTD, const void* dstTD, uInt32 options, int32* out, PStr,
                                  AsyncRef** pending) {
    if (pending) *pending = nullptr;
    if (out) *out = 0;
    auto* ref = static_cast<QXObjRef*>(objRef);
    if (!ref || !srcTD || !dstTD || !out || !pending) return kMgErrArg;
    int32 remote = 0;
    if (!FindRemote(&mPairs, false, ref->cookie, &remote)) return kErrBadObjRef;
    if (!mConn) return kErrNetClosed;
    auto* a = new (std::nothrow) TypeCastAsyncRef(this, ref->cookie, remote, out);
    if (!a) return kMgErrMemFull;
    TCPServerPacket p;
    MgErr err = SendRequest(mConn, &p, [&](TCPServerPacket& w) {
        TSPutHeader(&w, 0, kTSTypeCastObjSend, int32(Uid(a)));
        w.PutLong(remote);
        w.PutTD(static_cast<const TD*>(srcTD));
        w.PutTD(static_cast<const TD*>(dstTD));
        w.PutLong(int32(options));
    });
    return LinkSent(this, a, err, pending);
}

namespace {

// Slots 10 and 11: the pair goes, the server is told unless asked not to,
// the local object goes.
MgErr ReleaseObjPair(TSAppRefObj* app, QXObjRef* ref, bool tell) {
    if (!ref) return ThisApp_ReleaseObjRef(ref);
    if (MgErr err = app->Status()) return err;
    int32 remote = 0;
    if (TakePair(&app->mPairs, false, ref->cookie, &remote) && tell)
        SendHeaderOnly(app->mConn, kTSReleaseObjRef, remote);
    return ThisApp_ReleaseObjRef(ref);
}

} // namespace

MgErr TSAppRefObj::ReleaseObjRefUnlessOwned(void* objRef) {
    auto* ref = static_cast<QXObjRef*>(objRef);
    // Stand-ins of references that came inside values belong to their VI.
    if (ref && (ref->flags & kProxyObjRefFlags)) return kMgErrNone;
    return ReleaseObjPair(this, ref, true);
}

MgErr TSAppRefObj::ReleaseObjRef(void* objRef) {
    auto* ref = static_cast<QXObjRef*>(objRef);
    return ReleaseObjPair(this, ref, !(ref && (ref->flags & kProxyObjRefFlags)));
}

void TSAppRefObj::ReleaseLeftoverObjRefs() {
    std::vector<ProxyRefPair> objs;
    {
        ThMutexLock hold(mPairs.lock);
        objs.swap(mPairs.objRefPairs);
    }
    for (const ProxyRefPair& p : objs) {
        // Held to its release: another thread may release it meanwhile. A
        // stand-in whose VI has gone already is gone with it.
        QXObjRefHold ref(p.local);
        if (!ref || ref->app != this) continue;
        if (M().verbose)
            DPrintf("ClientConnection::CloseSelf: releasing leftover client ref 0x%08lx", long(uInt32(p.local)));
        ThisApp_ReleaseObjRef(ref.get());
    }
}

MgErr TSAppRefObj::NewLocalVIRef(ConstPStr viName, const TD* type, VIRef** out) {
    *out = nullptr;
    char full[600];
    const int n =
        std::snprintf(full, sizeof full, "%.*s@%.*s:%d", int(viName ? viName[0] : 0),
                      viName ? viName + 1 : reinterpret_cast<const uChar*>(""), int(mName[0]), mName + 1, int(mPort));
    uChar pxName[256];
    pxName[0] = uChar(std::clamp(n, 0, 255));
    std::memcpy(pxName + 1, full, pxName[0]);
    VIRec* vi = nullptr;
    if (MgErr err = PxCalleeNew(pxName, type, &vi)) return err;
    VIRef* ref = nullptr;
    const MgErr err = NewVIRef(vi, &ref);
    SetPurgeability(vi, true); // the protection it came with: the reference holds it now
    if (err) return err;
    ref->app = this;
    ref->appRefnum = LiveCookie();
    if (type) QXFlagWordSet(&ref->flags, kVIRefFlagTyped);
    mViroRefCount++;
    *out = ref;
    return kMgErrNone;
}

} // namespace tscli

// ---- What the shared visitors ask of the client ------------------------------------------------

using namespace tscli;

MgErr TSClientOpenLocalVIRef(int32 appRefnum, int32* viRefnum) {
    *viRefnum = 0;
    AppRefObj* a = ResolveQXAppRef(appRefnum);
    if (!IsClientApp(a)) return kVIRefErrBadAppRef;
    VIRef* ref = nullptr;
    if (MgErr err = static_cast<TSAppRefObj*>(a)->NewLocalVIRef(nullptr, nullptr, &ref)) return err;
    *viRefnum = ref->cookie;
    return kMgErrNone;
}

void TSClientNoteVIRef(AppRefObj* a) {
    if (IsClientApp(a)) static_cast<TSAppRefObj*>(a)->mViroRefCount++;
}
