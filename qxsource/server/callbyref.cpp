// Call by reference (callback slot 624) and the posted VI Server requests of
// compiled code with their completion callbacks.
//
// Calls: the native-call count of vref.cpp (623/625), the VI objects' caller
// links of data spaces, the front doors of the VI Server for the posted
// requests, the object references, the occurrence manager, and the seam
// table's posting to the main thread.
//
// Locking: CBRPrepareCall runs on the caller's execution thread between 623
// and 625, which keep the reference alive; it takes no lock and only reads
// the caller chain of data spaces that are busy in this very call. Posted
// procedures and callbacks run on the user-interface thread; the hooks of
// this module are set at start-up or in a test's set-up.
#include "qxsource/server/callbyref.h"

#include <algorithm>
#include <cstring>
#include <typeinfo>

#include "mgsource/debug/dbgtools.h"
#include "qxapi/events.h"
#include "qxapi/memory.h"
#include "qxapi/strings.h"
#include "qxdata/td.h"
#include "qxsource/conn/asyncref.h"
#include "qxsource/conn/objclass.h"
#include "qxsource/conn/vrefint.h"
#include "qxsource/conn/vrefobj.h"
#include "qxsource/conn/vrefseams.h"
#include "qxsource/server/tcpclient.h"
#include "qxsource/server/viprops.h"
#include "qxsource/vi/appfolders.h"
#include "qxsource/vi/viobj.h"
#include "qxsource/vi/viopen.h"

namespace {

VIRec* VIOfHeader(const QXDataSpaceHeader* h) {
    return h ? reinterpret_cast<VIRec*>(uintptr_t(h->vi)) : nullptr;
}

VIRec* VIOfDS(UHandle ds) {
    return VIOfHeader(ds ? DSHeader(ds) : nullptr);
}

UHandle HandleOfHeader(QXDataSpaceHeader* h) {
    return h ? reinterpret_cast<UHandle>(uintptr_t(h->dsHandle)) : nullptr;
}

// The recursion check: 0 when the call may go ahead, 1042 otherwise.
// callee is the VI of calleeDS.
MgErr CheckRecursion(UHandle calleeDS, const VIRec* callee, UHandle callerDS) {
    UHandle cur = callerDS;
    for (int32 depth = 0; cur; ++depth) {
        if (depth >= kCBRMaxCallDepth) {
            DWarn("CBRPrepareCall: caller chain deeper than %ld", long(kCBRMaxCallDepth));
            return kVIRefErrCallRecursive;
        }
        if (VIOfDS(cur) == callee) {
            // Another instance of a reentrant VI calling this clone is no recursion.
            if (cur == callerDS && callerDS != calleeDS) return kMgErrNone;
            return kVIRefErrCallRecursive;
        }
        UHandle next = GetCallerDS(cur, nullptr);
        if (!next) {
            const QXDataSpaceHeader* h = DSHeader(cur);
            if (h && h->callerDS && cur == calleeDS) return kVIRefErrCallRecursive;
            break;
        }
        cur = next;
    }
    return kMgErrNone;
}

// The callee's connector pane, or null.
const TD* PaneOfVI(const VIRec* vi) {
    if (!vi || !vi->connPane || !*vi->connPane) return nullptr;
    const TD* td = TDAt(*vi->connPane);
    return TDCode(td) == functionCode ? td : nullptr;
}

MgErr Prepare(int32 refnum, UHandle calleeDS, QXDataSpaceHeader* callerDS, ParamTable* buf, ParamTable* callee) {
    if (!callee || callee->sig != kParamTableSig) {
        // A corrupt table: reported, and the call is not made.
        DWarn("CBRPrepareCall: unrecognizable VIParamTable");
        return kMgErrGeneric;
    }
    if (!buf || !calleeDS) return kMgErrArg;
    // The callee's header and VI, read once for the steps below.
    QXDataSpaceHeader* ch = DSHeader(calleeDS);
    const VIRec* calleeVI = VIOfHeader(ch);
    const TD* pane = PaneOfVI(calleeVI);
    const int32 n = pane ? TDGetU16(pane->hdr + 4) : 0;
    if (n > callee->count) {
        DWarn("CBRPrepareCall: parameter table shorter than the connector pane");
        return kMgErrGeneric;
    }
    // A partner index outside the pane would read and write outside the table.
    if (ConPaneCheckPartners(pane) != kMgErrNone) {
        DWarn("CBRPrepareCall: connector pane names a partner it does not have");
        return kVIRefErrCallRecursive;
    }
    if (MgErr err = CheckRecursion(calleeDS, calleeVI, HandleOfHeader(callerDS))) return err;
    // The copy names the callee table's call record (the buffer's own words
    // when the callee names none): it receives the refnum.
    // Field by field: a table of a few entries makes no block copy worth
    // its start-up. (The empty asm keeps the compiler from turning the loop
    // back into a library call.)
    buf->own = callee->own;
    buf->flags = callee->flags;
    buf->count = callee->count;
    buf->sig = callee->sig;
    buf->call = callee->call;
    for (int32 i = 0; i < n; ++i) {
        buf->entries[i] = callee->entries[i];
        __asm__("" : "+r"(i));
    }
    if (!buf->call) buf->call = &buf->own;
    buf->call->refnum = refnum;
    callee->flags &= ~kCallInProgress;
    auto flagsOf = [&](int32 i) { return TDGetU16(pane->hdr + 8 + 2 * i); };
    const ParamTable* own = ch ? DSB(ch)->params : nullptr;
    if (own && own->sig != kParamTableSig) own = nullptr;
    for (int32 i = 0; i < n; ++i) {
        const uInt16 f = flagsOf(i);
        ParamEntry& ei = buf->entries[i];
        if ((f & kConPaneInPlace) && (f & kConPaneLinkActive)) {
            const int32 j = f & kConPanePartnerMask;
            ParamEntry& ej = buf->entries[j];
            if ((flagsOf(j) & kConPaneInPlace) || (ei.word & kCBRTakesPartner) || !(ej.word & kCBRUnwired))
                ei.data = ej.data;
            else
                ej.data = ei.data;
            continue;
        }
        if ((f & kConPaneInPlace) || !(ei.word & kCBRUnwired) || (f & kConPaneNoDefault)) continue;
        bool linked = false;
        for (int32 k = 0; k < n && !linked; ++k)
            linked = k != i && (flagsOf(k) & kConPaneLinkActive) && (flagsOf(k) & kConPanePartnerMask) == i;
        if (linked || !own || i >= own->count) continue;
        const ParamEntry& d = own->entries[i];
        ei.data = static_cast<uChar*>(d.data) + (d.word & kCBROffsetMask);
        ei.word = kCBRDefault;
    }
    return kMgErrNone;
}

// ---- Posted requests ----

bool DefaultValid(const VIServerPosted* posted) {
    return posted->target && IsVIInMemory(posted->target);
}

bool PostedValid(const VIServerPosted* p) {
    return p->hooks ? p->hooks->valid(p) : DefaultValid(p);
}

VIServerPosted* PostedOf(uInt32 uDat) {
    return reinterpret_cast<VIServerPosted*>(uintptr_t(uDat));
}

void FirePosted(VIServerPosted* p) {
    if (p->occurrence) Occur(p->occurrence);
}

void FreePosted(VIServerPosted* p) {
    DSDisposePtr(reinterpret_cast<UPtr>(p));
}

// Attaches a completion callback to a pending reference; when it completed
// in between, the callback runs now. The reference comes with the waiter's
// hold, which the callback drops once it is done with the reference.
void AwaitPending(VIServerNodeRequest* req, AsyncRef* pending, AsyncRefCallback cb) {
    req->pending = pending;
    if (!pending) return;
    if (!AsyncRefAttach(pending, cb, req->uDat)) cb(pending, req->uDat);
}

// The common first step of a completion: false when the request is gone
// (the posted handle is then freed) or the reference is not its own.
bool CompletionTarget(AsyncRef* ref, uInt32 uDat, const char* who, VIServerNodeRequest** req) {
    VIServerPosted* p = PostedOf(uDat);
    *req = nullptr;
    if (!p || !PostedValid(p)) {
        if (p) {
            if (p->hooks) p->hooks->end(p, false);
            FreePosted(p);
        }
        AsyncRefDropWaiter(ref);
        return false;
    }
    VIServerNodeRequest* r = p->request;
    if (r->pending != ref) DWarn("%s: asyncRef does not match the request", who);
    r->pending = nullptr;
    *req = r;
    return true;
}

void CompletionDone(AsyncRef* ref, uInt32 uDat, const char* who) {
    VIServerPosted* p = PostedOf(uDat);
    if (p->hooks)
        p->hooks->end(p, true); // the posting's own end: its record goes back even without an occurrence
    else if (!p->occurrence)
        DWarn("%s: no occurrence", who);
    else
        FirePosted(p);
    FreePosted(p);
    AsyncRefDropWaiter(ref);
}

template <typename T> T* As(VIServerNodeRequest* req) {
    return reinterpret_cast<T*>(req);
}

// The VI reference of a node whose refnum is -1: the calling VI's own.
MgErr CallingVIRef(VIRec* vi, int32* refnum) {
    if (!vi) return kVIRefErrBadVIRef;
    if (int32 r = VIThisVIRef(vi)) {
        *refnum = r;
        return kMgErrNone;
    }
    const uInt32 opts = 0x600 | ((QXFlagsB(vi) & kVIFlag2Template) ? kVIRefOptSkipFlagB : 0);
    return OpenVIRefByName(kThisAppRefnum, VIServerVIName(vi), nullptr, opts, nullptr, refnum, nullptr, nullptr);
}

// The object reference of the calling VI's own panel object: the diagram's
// reference to it, made when there is none, so that the next node finds it
// (a reference made otherwise would never be found again: one more each
// call until the VI goes, and its key would refuse the diagram's own).
// The look-up and the making answer the refnum, never the record: a
// release on another thread may free the record at once, and the call
// through a refnum that went meanwhile answers 1055.
MgErr CallingObjRef(VIRec* vi, void* panelObject, int32 classId, int32* refnum) {
    if (FindQXObjRef(vi, panelObject, classId, 0, 0, refnum) == kMgErrNone && *refnum) return kMgErrNone;
    QXObjRef* obj = nullptr;
    return NewQXObjRef(vi, nullptr, panelObject, kThisAppRefnum, classId, kObjRefFlagsDiagram, 0, 0, &obj, false,
                       refnum);
}

// A path relative to the calling VI's folder (the application folder for a
// VI without a path); *made is set when a new path was made.
MgErr AbsoluteAgainstCaller(Path p, VIRec* vi, Path* out, bool* made) {
    *out = p;
    *made = false;
    int32 type = kPathAbsolute;
    if (!p || FGetPathType(p, &type) != kMgErrNone || type != kPathRelative) return kMgErrNone;
    Path base = FEmptyPath(nullptr);
    Path abs = FEmptyPath(nullptr);
    if (!base || !abs) {
        FDestroyPath(&base);
        FDestroyPath(&abs);
        return kMgErrMemFull;
    }
    MgErr err = kMgErrNone;
    if (vi && vi->path && FIsAPath(vi->path) && !FIsEmptyPath(vi->path))
        err = FDirName(vi->path, base);
    else if (Path app = AppFolder(kFolderApp))
        err = FPathCpy(base, app);
    else
        err = kMgErrNotFound;
    if (!err) err = FAddPath(base, p, abs);
    FDestroyPath(&base);
    if (err) {
        FDestroyPath(&abs);
        return err;
    }
    *out = abs;
    *made = true;
    return kMgErrNone;
}

// A long string as a short one (cut at 255 bytes).
void ShortOf(LStrHandle s, uChar out[256]) {
    const int32 n = s && *s ? std::clamp<int32>((*s)->cnt, 0, 255) : 0;
    out[0] = uChar(n);
    // Names are short: word by word, where a string copy's start-up would
    // cost more than the copy.
    const uChar* src = n ? (*s)->str : nullptr;
    int32 i = 0;
    for (; i + 4 <= n; i += 4)
        std::memcpy(out + 1 + i, src + i, 4);
    for (; i < n; ++i)
        out[1 + i] = src[i];
}

void RunPosted(int32 a, int32, int32, int32) {
    auto* p = reinterpret_cast<VIServerPosted*>(uintptr_t(uInt32(a)));
    if (!p) return;
    if (!PostedValid(p)) {
        FreePosted(p);
        return;
    }
    const MgErr err = p->proc(p->request);
    if (err == kVIRefErrPending) return; // the completion callback fires and frees
    FirePosted(p);
    FreePosted(p);
}

} // namespace

extern "C" {
QX_CALLBACK MgErr CBRPrepareCall(int32 refnum, UHandle calleeDS, QXDataSpaceHeader* callerDS, ParamTable* callerBuf,
                                 ParamTable* calleeTable) noexcept {
    const MgErr err = Prepare(refnum, calleeDS, callerDS, callerBuf, calleeTable);
    // The result goes to the call record: the prepared copy's; after a
    // refusal the buffer holds nothing prepared (its words are the caller's
    // and may be anything), so the signed callee table's record takes it.
    ParamCallRecord* call = nullptr;
    if (!err)
        call = callerBuf->call;
    else if (calleeTable && calleeTable->sig == kParamTableSig)
        call = calleeTable->call;
    if (err) VIRefFinishNativeCall(refnum); // the begin is undone: the call ends here
    if (call) call->result = err;
    return err;
}
}

// ---- Procedures ----

namespace {

// The open node's forms by path: the path made absolute against the calling
// VI's folder.
[[gnu::noinline]] MgErr OpenVIRefByPathNode(OpenVIRefRequest* r, uInt32 options, AsyncRef** pending) {
    Path p = nullptr;
    bool made = false;
    MgErr err = AbsoluteAgainstCaller(r->path, r->callingVI, &p, &made);
    if (!err) err = OpenVIRefByPath(r->appRefnum, p, r->typeTD, options, r->password, &r->refnum, nullptr, pending);
    if (made) FDestroyPath(&p);
    return err;
}

// The open node's wait for an open that went pending (a remote application).
[[gnu::noinline]] MgErr OpenVIRefAwait(VIServerNodeRequest* req, AsyncRef* pending) {
    AwaitPending(req, pending, &GetVIRefCallback);
    return kVIRefErrPending;
}

} // namespace

// The usual form, a name, is the only call made here.
MgErr OpenVIRefProc(VIServerNodeRequest* req) {
    auto* r = As<OpenVIRefRequest>(req);
    const uInt32 options = (r->options & 0x1F) | kVIRefOptLocal | kVIRefFlagClone;
    AsyncRef* pending = nullptr;
    r->refnum = 0;
    const MgErr err = r->byName ? OpenVIRefByLStr(r->appRefnum, r->name, r->typeTD, options, r->password, &r->refnum,
                                                  nullptr, &pending)
                                : OpenVIRefByPathNode(r, options, &pending);
    if (err == kVIRefErrPending) return OpenVIRefAwait(req, pending);
    return r->err = err;
}

MgErr AttrNodeAwait(VIServerNodeRequest* req) {
    AwaitPending(req, req->pending, &QXObjAttrCallback);
    return kVIRefErrPending;
}

namespace {

// The node's forms other than a VI reference's vector on a known refnum.
[[gnu::noinline]] MgErr AttrNodeOther(VIServerNodeRequest* req) {
    auto* r = As<AttrNodeRequest>(req);
    const uInt32 options = kVIRefOptLocal | (r->continueOnError ? kVIRefOptContinue : 0);
    AsyncRef* pending = nullptr;
    MgErr err;
    if (r->classId == kNodeClassVI) {
        // The calling VI's own reference, then the vector as on any other.
        r->err = kMgErrNone;
        r->failIndex = 0;
        err = CallingVIRef(r->callingVI, &r->refnum);
        if (!err) return VIRefNodeAttrVector(r);
    } else {
        MgErr entryErr = kMgErrNone;
        int32 failIndex = 0;
        if (r->classId == kNodeClassApp) {
            err = AppRefAttrVector(r->refnum, r->count, r->vec, options, &entryErr, &pending, nullptr, &failIndex);
        } else {
            int32 refnum = r->refnum;
            err = refnum == -1 ? CallingObjRef(r->callingVI, r->panelObject, r->classId, &refnum) : kMgErrNone;
            if (!err)
                err = QXObjAttrVector(refnum, r->classId, r->count, r->vec, options, &entryErr, &failIndex, nullptr,
                                      &pending);
        }
        if (!err) {
            r->err = entryErr;
            r->failIndex = failIndex;
            return r->err;
        }
    }
    if (err == kVIRefErrPending) {
        AwaitPending(req, pending, &QXObjAttrCallback);
        return err;
    }
    r->err = err;
    r->failIndex = 0;
    return err;
}

} // namespace

MgErr AttrNodeProc(VIServerNodeRequest* req) {
    auto* r = As<AttrNodeRequest>(req);
    // The node's most frequent form: a VI reference's vector, which answers
    // the entries' error and index straight into the request.
    if (r->classId != kNodeClassVI || r->refnum == -1) return AttrNodeOther(req);
    return VIRefNodeAttrVector(r);
}

namespace {

// The close node on an application's or another object's reference.
[[gnu::noinline]] MgErr CloseOtherRef(CloseRefRequest* r) {
    return r->err = r->classId == kNodeClassApp ? ReleaseAppRef(r->refnum) : ReleaseQXObjRef(r->refnum);
}

} // namespace

MgErr CloseRefProc(VIServerNodeRequest* req) {
    auto* r = As<CloseRefRequest>(req);
    // A VI's reference, the usual one, is the only call here.
    if (r->classId != kNodeClassVI) return CloseOtherRef(r);
    return r->err = ReleaseVIRefClearingAutoDispose(r->refnum);
}

MgErr InvokeNodeProc(VIServerNodeRequest* req) {
    auto* r = As<InvokeNodeRequest>(req);
    AsyncRef* pending = nullptr;
    MgErr err;
    if (r->classId == kNodeClassApp) {
        err = AppRefDoMethod(r->refnum, r->methodId, r->count, r->vec, kVIRefOptLocal, nullptr, &pending);
    } else if (r->classId == kNodeClassVI) {
        err = r->refnum == -1 ? CallingVIRef(r->callingVI, &r->refnum) : kMgErrNone;
        if (!err) err = VIRefDoMethod(r->refnum, r->methodId, r->count, r->vec, kVIRefOptLocal, nullptr, &pending);
    } else {
        int32 refnum = r->refnum;
        err = refnum == -1 ? CallingObjRef(r->callingVI, r->panelObject, r->classId, &refnum) : kMgErrNone;
        if (!err)
            err = QXObjDoMethod(refnum, r->classId, r->methodId, r->count, r->vec, kVIRefOptLocal, nullptr, &pending);
    }
    if (err == kVIRefErrPending) {
        AwaitPending(req, pending, &QXObjMethCallback);
        return err;
    }
    r->err = err;
    return err;
}

MgErr OpenAppRefProc(VIServerNodeRequest* req) {
    auto* r = As<OpenAppRefRequest>(req);
    uChar machine[256];
    ShortOf(r->machine, machine);
    AsyncRef* pending = nullptr;
    r->appRefnum = 0;
    const MgErr err = TSOpenAppRefForNodes(machine, r->port, r->timeout, &r->appRefnum, &pending);
    if (err == kVIRefErrPending) {
        AwaitPending(req, pending, &GetQXAppRefCallback);
        return err;
    }
    r->err = err;
    return err;
}

MgErr OpenObjRefProc(VIServerNodeRequest* req) {
    return As<UnavailableNodeRequest>(req)->err = kMgErrNotSupported;
}

MgErr NewVIProc(VIServerNodeRequest* req) {
    return As<UnavailableNodeRequest>(req)->err = kMgErrNotSupported;
}

MgErr NewVIObjectProc(VIServerNodeRequest* req) {
    return As<UnavailableNodeRequest>(req)->err = kMgErrNotSupported;
}

MgErr TypeCastRefProc(VIServerNodeRequest* req) {
    auto* r = As<TypeCastRequest>(req);
    r->result = 0;
    if (r->targetClass == kNodeClassApp || r->targetClass == kNodeClassVI) {
        DWarn("VI Ref & App Ref typecasting not done yet");
        return r->err = kMgErrGeneric;
    }
    return r->err = kMgErrNotSupported;
}

// ---- Completion callbacks ----

void GetVIRefCallback(AsyncRef* ref, uInt32 uDat) {
    VIServerNodeRequest* req = nullptr;
    if (!CompletionTarget(ref, uDat, "GetVIRefCallback", &req)) return;
    auto* r = As<OpenVIRefRequest>(req);
    r->err = ref->err;
    if (ref->err) r->refnum = 0; // a failed open has released its local reference
    CompletionDone(ref, uDat, "GetVIRefCallback");
}

void QXObjAttrCallback(AsyncRef* ref, uInt32 uDat) {
    VIServerNodeRequest* req = nullptr;
    if (!CompletionTarget(ref, uDat, "QXObjAttrCallback", &req)) return;
    auto* r = As<AttrNodeRequest>(req);
    const auto* pa = dynamic_cast<const PropAsyncRef*>(ref);
    r->err = ref->err ? ref->err : (pa ? pa->ierr : kMgErrNone);
    r->failIndex = pa && !ref->err ? pa->erri : 0;
    CompletionDone(ref, uDat, "QXObjAttrCallback");
}

void QXObjMethCallback(AsyncRef* ref, uInt32 uDat) {
    VIServerNodeRequest* req = nullptr;
    if (!CompletionTarget(ref, uDat, "QXObjMethCallback", &req)) return;
    As<InvokeNodeRequest>(req)->err = ref->err;
    CompletionDone(ref, uDat, "QXObjMethCallback");
}

void GetQXAppRefCallback(AsyncRef* ref, uInt32 uDat) {
    VIServerNodeRequest* req = nullptr;
    if (!CompletionTarget(ref, uDat, "GetQXAppRefCallback", &req)) return;
    auto* r = As<OpenAppRefRequest>(req);
    r->err = ref->err;
    if (ref->err) r->appRefnum = 0;
    CompletionDone(ref, uDat, "GetQXAppRefCallback");
}

namespace {
void UnavailableCallback(AsyncRef* ref, uInt32 uDat, const char* who) {
    VIServerNodeRequest* req = nullptr;
    if (!CompletionTarget(ref, uDat, who, &req)) return;
    As<UnavailableNodeRequest>(req)->err = ref->err;
    CompletionDone(ref, uDat, who);
}
} // namespace

void GetQXObjRefCallback(AsyncRef* ref, uInt32 uDat) {
    UnavailableCallback(ref, uDat, "GetQXObjRefCallback");
}

void NewVICallback(AsyncRef* ref, uInt32 uDat) {
    UnavailableCallback(ref, uDat, "NewVICallback");
}

void NewVIObjectCallback(AsyncRef* ref, uInt32 uDat) {
    UnavailableCallback(ref, uDat, "NewVIObjectCallback");
}

void TypeCastRefCallback(AsyncRef* ref, uInt32 uDat) {
    VIServerNodeRequest* req = nullptr;
    if (!CompletionTarget(ref, uDat, "TypeCastRefCallback", &req)) return;
    As<TypeCastRequest>(req)->err = ref->err;
    CompletionDone(ref, uDat, "TypeCastRefCallback");
}

// ---- Posting ----

MgErr VIServerNodeRequestPost(int32 kind, VIServerNodeRequest* req, Occurrence occ, VIRec* callingVI) {
    if (!req) return kMgErrArg;
    MgErr (*proc)(VIServerNodeRequest*) = nullptr;
    switch (kind) {
    case kNodeOpenVIRef:
        proc = &OpenVIRefProc;
        break;
    case kNodeAttr:
        proc = &AttrNodeProc;
        break;
    case kNodeCloseRef:
        proc = &CloseRefProc;
        break;
    case kNodeInvoke:
        proc = &InvokeNodeProc;
        break;
    case kNodeOpenAppRef:
        proc = &OpenAppRefProc;
        break;
    case kNodeOpenObjRef:
        proc = &OpenObjRefProc;
        break;
    case kNodeNewVI:
        proc = &NewVIProc;
        break;
    case kNodeNewVIObject:
        proc = &NewVIObjectProc;
        break;
    case kNodeTypeCast:
        proc = &TypeCastRefProc;
        break;
    default:
        return kMgErrArg;
    }
    VIServerPosted* p = VIServerPostedNew(proc, req, occ, callingVI);
    if (!p) return kMgErrMemFull;
    const MgErr err = WPostProcEvent(&RunPosted, 0, 0, int32(uintptr_t(p)), kind, 0, 0);
    if (err) FreePosted(p);
    return err;
}

VIServerPosted* VIServerPostedNew(MgErr (*proc)(VIServerNodeRequest*), VIServerNodeRequest* req, Occurrence occ,
                                  VIRec* target) {
    if (!req) return nullptr;
    auto* p = reinterpret_cast<VIServerPosted*>(DSNewPClr(int32(sizeof(VIServerPosted))));
    if (!p) return nullptr;
    *p = {proc, req, occ, target, nullptr, nullptr};
    req->uDat = uInt32(uintptr_t(p));
    req->pending = nullptr;
    return p;
}

void VIServerPostedFree(VIServerPosted* posted) {
    if (posted) FreePosted(posted);
}
