// The TCP VI Server's client: the calls of proxy callees. A proxy callee
// stands in for a VI of a remote application; its call is sent through the
// local reference to the stand-in (from the main thread), and the server's
// return writes the call's outputs back into the callee's parameters.
#include "qxsource/server/tcpclient.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/network/connect.h"
#include "mgsource/threads/thread.h"
#include "qxapi/memory.h"
#include "qxapi/occur.h"
#include "qxapi/timemgr.h"
#include "qxsource/conn/accessnames.h"
#include "qxsource/conn/asyncref.h"
#include "qxsource/conn/objclass.h"
#include "qxsource/conn/objrefvisit.h"
#include "qxsource/conn/tcpvector.h"
#include "qxsource/conn/vrefint.h"
#include "qxsource/exec/execrecords.h"
#include "qxsource/exec/pxcallee.h"
#include "qxsource/exec/pxcalleeseams.h"
#include "qxsource/server/callbyref.h"
#include "qxsource/server/cintfuncs.h"
#include "qxsource/server/servport.h"
#include "qxsource/server/tcpclientint.h"
#include "qxsource/server/tcpclientseams.h"
#include "qxsource/server/tcpserverint.h"
#include "qxsource/server/webint.h"
#include "qxsource/typeddata/tdcompare.h"
#include "qxsource/vi/appconfig.h"
#include "qxsource/vi/viobj.h"

using namespace tcpsrv;
using namespace tscli;

namespace tscli {

// The call of a proxy callee waiting for the server's return.
class ProxyCalleeAsyncRef final : public AsyncRef {
public:
    ProxyCalleeAsyncRef(AppRefObj* app, QXDataSpaceHeader* ds, const StandInRef& through)
        : AsyncRef(app), mDS(ds), mThrough(through) {}
    void UserCancel() override { DPrintf("ProxyCalleeAsyncRef::UserCancel: should never happen???"); }
    void Finish(MgErr code, ConstPStr text, void* source) override;
    const char* ClassName() const override { return "ProxyCalleeAsyncRef"; }
    QXDataSpaceHeader* mDS;
    StandInRef mThrough;
    uChar mText[256] = {0};
};

// ---- Remote calls ---------------------------------------------------------------------------------

// The local reference through which ds is called, held, with its
// application and the server's reference. A pair counts only while its
// local number names a reference of that application to the VI of ds in
// the start running now: a pair left from an earlier start may name another
// client's reference. The pairs are read under the locks, the references
// held after them: the end of a hold may complete a release, which takes
// the client lock.
struct CallTarget {
    TSAppRefObj* app = nullptr;
    StandInRef through;
    int32 remote = 0;
    std::optional<VIRefHold> ref;
};

bool FindCallTarget(QXDataSpaceHeader* ds, CallTarget* t) {
    VIRec* vi = ds ? DSVI(ds) : nullptr;
    const uInt32 start = __atomic_load_n(&gVIRefJarSerial, __ATOMIC_ACQUIRE);
    if (!vi || !start) return false;
    struct Candidate {
        TSAppRefObj* app;
        ProxyRefPair pair;
    };
    std::vector<Candidate> candidates;
    try {
        std::lock_guard<std::mutex> hold(gClientLock);
        for (TSAppRefObj* a : gApps) {
            ThMutexLock pairs(a->mPairs.lock);
            for (const ProxyRefPair& p : a->mVIs)
                candidates.push_back({a, p});
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    const StandInRef now{0, start, vi};
    // The reference whose data space runs the call. A data space that is no
    // reference's own (a proxy caller's call of the stand-in) goes through
    // a reference without a call reservation of its own: never through one
    // whose data space runs another caller's calls, whose server reference
    // is reserved for those. Either way the target must be one: references
    // that name different applications or server references leave the call
    // without a target, refused rather than sent to the wrong one.
    const Candidate* own = nullptr;
    const Candidate* spare = nullptr;
    bool ownAmbiguous = false, spareAmbiguous = false;
    auto same = [](const Candidate* a, const Candidate& b) {
        return a->app == b.app && a->pair.remote == b.pair.remote;
    };
    for (const Candidate& c : candidates) {
        VIRefHold r(c.pair.local, true);
        if (!IsStandIn(r.get(), c.app, now)) continue;
        if (r->cloneDS && DSHeader(r->cloneDS) == ds) {
            if (own && !same(own, c)) ownAmbiguous = true;
            if (!own) own = &c;
        } else if (!r->cloneDS) {
            // Same application: one server, and the stand-in is the one VI
            // there.
            if (spare && spare->app != c.app) spareAmbiguous = true;
            if (!spare) spare = &c;
        }
    }
    const Candidate* chosen = own ? (ownAmbiguous ? nullptr : own) : (spareAmbiguous ? nullptr : spare);
    if (!chosen) {
        if (ownAmbiguous || spareAmbiguous)
            DPrintf("FindCallTarget: the call of \"%p\" has no single reference to go through", VIServerVIName(vi));
        return false;
    }
    // The look-up let its holds go: the chosen reference is held again and
    // looked at again.
    t->ref.emplace(chosen->pair.local, true);
    if (!IsStandIn(t->ref->get(), chosen->app, now)) {
        t->ref.reset();
        return false;
    }
    t->app = chosen->app;
    t->through = now;
    t->through.local = chosen->pair.local;
    t->remote = chosen->pair.remote;
    return true;
}

void FinishPxCallee(QXDataSpaceHeader* ds, MgErr err) {
    gTSClientSeams.Now().callFinished(ds, err);
}

void ProxyCalleeAsyncRef::Finish(MgErr code, ConstPStr text, void* source) {
    KeepResult(this, mText, code, text);
    auto* c = static_cast<ClientConnection*>(source);
    // A call is answered by its return, a reset's or a stop's; any other
    // message under its uniqueID is no answer to it, and its bytes are no
    // outputs.
    if (!err && c && c->mHeader.code != kTSCallReturn && c->mHeader.code != kTSResetDownReturn &&
        c->mHeader.code != kTSErrorStopSend) {
        DPrintf("ProxyCalleeAsyncRef::Finish: \"%s\" (%ld) does not answer a call", TSMessageName(c->mHeader.code),
                long(c->mHeader.code));
        err = kErrNoObject;
    }
    // A reset's reply carries no outputs. A call's return carries one size
    // word for each terminal of the pane: one without any, for a VI with
    // terminals, is short, and its outputs were never sent.
    if (!err && c && c->mHeader.code == kTSCallReturn && !c->mReadBuffer) {
        VIRefHold local(mThrough.local, true);
        UHandle pane = IsStandIn(local.get(), apro, mThrough) ? local->vi->connPane : nullptr;
        if (TSTerminalCount(pane && *pane ? TDAt(*pane) : nullptr) > 0) {
            DPrintf("ProxyCalleeAsyncRef::Finish: a call return without payload for viref 0x%lx",
                    long(uInt32(mThrough.local)));
            err = kErrNoObject;
        }
    }
    if (!err && c && c->mHeader.code == kTSCallReturn && c->mReadBuffer) {
        // Held while its pane is read: only the reference the call was sent
        // through, in its own start; its number may name another VI now,
        // whose pane does not describe the call's parameters.
        VIRefHold local(mThrough.local, true);
        if (!IsStandIn(local.get(), apro, mThrough)) {
            DPrintf("CliRcvVICallParams: Could not resolve viref 0x%lx", long(uInt32(mThrough.local)));
            err = kMgErrArg;
        } else {
            Payload p(c);
            const ParamTable* pt = DSB(mDS)->params;
            UHandle pane = local->vi->connPane;
            const TD* fn = pane && *pane ? TDAt(*pane) : nullptr;
            const int32 n = TSTerminalCount(fn);
            if (!pt || pt->count < n) err = kMgErrArg;
            for (int32 i = 0; !err && i < n; i++) {
                const int32 s = p.r.ReadLong();
                if (p.r.Error()) break;
                if (s < 0 || s > p.r.Left()) {
                    err = kErrNoObject;
                    break;
                }
                if (s == 0) continue;
                const int32 start = p.r.Offset();
                const TD* term = TSTerminalTD(fn, i);
                const TD* received = p.r.ReadTypeDescriptorInPlace(false);
                if (!received) break;
                const int32 tdSize = TDSize(received);
                if (!(TSTerminalFlags(fn, i) & kTSTermOutput) || tdSize > s ||
                    CompareTDIgnoreNames(term, received) != 0 || !pt->entries[i].data) {
                    err = kErrNoObject;
                    break;
                }
                if (s > tdSize) p.r.UnflattenData(term, pt->entries[i].data, tdSize, s - tdSize, false);
                if (p.r.Error()) break;
                p.r.SetOffset(start + s);
            }
            if (!err) err = p.r.Error();
            if (err) DPrintf("ProxyCalleeAsyncRef::Finish: err=%ld; could not read call outputs on", long(err));
        }
    }
    FinishPxCallee(mDS, err);
}

} // namespace tscli

// ---- Public -------------------------------------------------------------------------------------

namespace {

// Sends the call of ds (main thread); an error finishes the call at once.
MgErr SendCall(QXDataSpaceHeader* ds) {
    // The reference is held while its pane writes the request, and keeps
    // its application.
    CallTarget t;
    if (!FindCallTarget(ds, &t)) return kErrNetClosed;
    TSAppRefObj* app = t.app;
    const int32 remote = t.remote;
    if (!app->mConn) return kErrNetClosed;
    if (MgErr err = app->Status()) return err;
    UHandle pane = (*t.ref)->vi->connPane;
    const TD* fn = pane && *pane ? TDAt(*pane) : nullptr;
    const ParamTable* pt = DSB(ds)->params;
    const int32 n = TSTerminalCount(fn);
    if (!pt || pt->count < n) return kMgErrArg;
    auto* a = new (std::nothrow) ProxyCalleeAsyncRef(app, ds, t.through);
    if (!a) return kMgErrMemFull;
    TCPServerParamPacket p;
    MgErr err = SendRequest(app->mConn, &p, [&](TCPServerPacket&) {
        if (p.Sizing() && p.SetNumEntries(n) != kMgErrNone) {
            p.PutBytes(nullptr, -1);
            return;
        }
        TSPutHeader(&p, 0, kTSCallSend, int32(Uid(a)));
        p.PutLong(remote);
        for (int32 i = 0; i < n; i++) {
            const ParamEntry& e = pt->entries[i];
            const bool output = TSTerminalFlags(fn, i) & kTSTermOutput;
            if (output) {
                p.PutLong((e.word & kParamOutput) && e.data ? 1 : 0);
                continue;
            }
            p.BeginEntry(i);
            if ((e.word & kParamInput) && e.data) {
                const TD* td = TSTerminalTD(fn, i);
                p.PutTD(td);
                p.PutData(e.data, td);
                p.Align2();
            }
            p.EndEntry(i);
        }
    });
    if (err) {
        delete a;
        return err;
    }
    LinkAsyncRef(app, a);
    return kMgErrNone;
}

void StartCallPosted(int32 dsWord, int32, int32, int32) {
    auto* ds = reinterpret_cast<QXDataSpaceHeader*>(uintptr_t(uInt32(dsWord)));
    if (MgErr err = SendCall(ds)) FinishPxCallee(ds, err);
}

void ResetDownPosted(int32 dsWord, int32, int32, int32) {
    auto* ds = reinterpret_cast<QXDataSpaceHeader*>(uintptr_t(uInt32(dsWord)));
    CallTarget t;
    if (!FindCallTarget(ds, &t) || !t.app->mConn) return;
    TSAppRefObj* app = t.app;
    const int32 remote = t.remote;
    // Only while a call of ds is pending.
    bool pending = false;
    {
        ThMutexLock hold(app->mAsyncLock);
        for (AsyncRef* p = app->mAsyncHead; p && !pending; p = p->next) {
            auto* pc = dynamic_cast<ProxyCalleeAsyncRef*>(p);
            pending = pc && pc->mDS == ds;
        }
    }
    // The server finds the call by its reference; the reply names the call.
    if (pending) SendHeaderOnly(app->mConn, kTSResetDownSend, remote);
}

} // namespace

// Proxy callees run on execution threads: the call is sent from the main
// thread (all protocol work is done there). The pending token is the data
// space itself; the reply or a failure reschedules the callee.
MgErr ProxyCalleeStartRemoteCall(QXDataSpaceHeader* ds, void** pending) {
    if (pending) *pending = nullptr;
    if (!ds) return kMgErrArg;
    if (MgErr err = Post(StartCallPosted, int32(uintptr_t(ds)), 0)) return err;
    if (pending) *pending = ds;
    return kMgErrNone;
}

void ProxyCalleeSendResetDown(QXDataSpaceHeader* ds, void* pending) {
    if (ds && pending) Post(ResetDownPosted, int32(uintptr_t(ds)), 0);
}

const TSClientSeams kTSClientSeamsLeast = {&PxCalleeCallFinished};
constinit QXSeam<TSClientSeams> gTSClientSeams{&kTSClientSeamsLeast};

MgErr TSClientStartCalleeCall(QXDataSpaceHeader* ds, void** pending) {
    if (!gServesCallees.load(std::memory_order_acquire)) return kPxCalleeSeamsLeast.startCall(ds, pending);
    return ProxyCalleeStartRemoteCall(ds, pending);
}

void TSClientSendCalleeResetDown(QXDataSpaceHeader* ds, void* pending) {
    if (!gServesCallees.load(std::memory_order_acquire)) return kPxCalleeSeamsLeast.sendResetDown(ds, pending);
    ProxyCalleeSendResetDown(ds, pending);
}
