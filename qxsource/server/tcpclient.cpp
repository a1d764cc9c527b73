// The TCP VI Server's client side. See tcpclient.h.
//
// Owns the remote application objects (TSAppRefObj) and their client
// connections (ClientConnection, a ConnInfo in the TCP VI Server's
// connection jar), the asynchronous references that wait for replies and the
// connection check (idle timer, ping, check time-out). The requests on a
// remote application (vectors, object references, references in replies)
// are in tcpclientreq.cpp; both halves share tcpclientint.h.
//
// Calls the connection layer of the TCP VI Server (reading, writing, closing:
// tcpserverint.h), the NC layer (connect), the VI Server (application and VI
// references, pending lists), the proxy callees and the bounded reader of
// tcpmsg.h for every reply.
//
// Locking: the client lock guards the list of remote application objects
// (search and creation); it is taken alone and never across a callback. All
// other work runs on the thread that runs the NC layer's completions (the
// main thread); every callback carries a connection id and resolves it first.
// A "host::target" peer's service-locator lookup runs on a thread of its own
// that shares only its result record (done flag last) with the main thread.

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

constexpr int32 kMethCheckConnection = 2039;

constexpr int32 kGreetingUniqueID = 6;
constexpr int32 kDefaultCheckMs = 10000;

// From TCPClientInit on, external code and the VI Server nodes may open
// application references (TSOpenAppRefForExternalCode, TSOpenAppRefForNodes).
std::atomic<bool> gOpensRemoteApps{false};
// Between TCPClientInit and TCPClientUninit: proxy callees' calls go out.
std::atomic<bool> gServesCallees{false};
std::mutex gClientLock; // the list below
std::vector<TSAppRefObj*> gApps;

bool IsClientApp(const AppRefObj* app) {
    std::lock_guard<std::mutex> hold(gClientLock);
    return app && std::find(gApps.begin(), gApps.end(), app) != gApps.end();
}

void KeepResult(AsyncRef* r, uChar* text, MgErr code, ConstPStr errText) {
    r->err = code;
    CopyText(text, errText);
    r->eStr = text;
}

void PutPathWithLength(TCPServerPacket& w, Path path) {
    if (!path) {
        w.PutLong(0);
        return;
    }
    TCPServerPacket sizing;
    w.PutLong(sizing.PutPath(path));
    w.PutPath(path);
}

void CopyText(uChar* dst, ConstPStr src) {
    dst[0] = 0;
    if (src) std::memcpy(dst, src, size_t(src[0]) + 1);
}

// ---- Timers ---------------------------------------------------------------------------------

MgErr TSTimer::Register(OccurHdlrProc proc, uInt32 id) {
    if (registered) return kMgErrNone;
    occ = AllocOccur();
    hdlr = occ ? AllocOccurHdlr(occ, proc, reinterpret_cast<void*>(uintptr_t(id)), nullptr) : 0;
    if (!hdlr) {
        if (occ) DeallocOccur(occ);
        occ = 0;
        return kMgErrMemFull;
    }
    registered = true;
    return kMgErrNone;
}

MgErr TSTimer::Arm(int32 delayMs) {
    if (!registered) return 68;
    CancelOnOccur(hdlr);
    if (delayMs < 0) return kMgErrNone;
    return OnOccurrenceWithTimeout(hdlr, 0, std::max<int32>(delayMs, 1));
}

void TSTimer::Stop() {
    if (hdlr) DeallocOccurHdlr(hdlr);
    if (occ) DeallocOccur(occ);
    hdlr = occ = 0;
    registered = false;
}

// A millisecond difference that tolerates wrap-around.
int32 Since(uInt32 then) {
    return int32(MilliSecs() - then);
}

// ---- Classes --------------------------------------------------------------------------------

TSAppRefObj::TSAppRefObj() {
    ThMutexCreate(&mAsyncLock, "TSAppRefObj");
    ThMutexCreate(&mPairs.lock, "TSAppRefObj pairs");
    mNamePtr = mName;
}

TSAppRefObj::~TSAppRefObj() {
    if (mAsyncLock) ThMutexDestroy(mAsyncLock);
    if (mPairs.lock) ThMutexDestroy(mPairs.lock);
}

// The check reference of a connection (method selector 2039).
class CheckConnAsyncRef final : public MethAsyncRef {
public:
    explicit CheckConnAsyncRef(AppRefObj* app)
        : MethAsyncRef(app, kQXClassApplication, kMethCheckConnection, 0, nullptr) {}
    void UserCancel() override { TakeBackCallback(cbak); }
    void Finish(MgErr code, ConstPStr text, void*) override {
        KeepResult(this, mText, code, text);
        if (cbak) cbak(this, uDat);
    }
    const char* ClassName() const override { return "CheckConnAsyncRef"; }
    uChar mText[256] = {0};
};

ClientConnection::ClientConnection(TSAppRefObj* app) : ConnInfo(app->mName, app->mAddr, app->mPort, 0), mApp(app) {
    mState = kConnStateNotConnected;
    // The module's defaults (configuration tokens 336 and 337); 0 means
    // not configured.
    mIdlePeriod = AppSettingInt(kSetVIServer336);
    mCheckTimeout = AppSettingInt(kSetVIServer337);
    if (mIdlePeriod == 0) mIdlePeriod = kDefaultCheckMs;
    if (mCheckTimeout == 0) mCheckTimeout = kDefaultCheckMs;
}

ClientConnection::~ClientConnection() {
    mIdleTimer.Stop();
    mCheckTimer.Stop();
    mGreetingTimer.Stop();
    if (mApp && !mApp->mVIs.empty() && mApp->mConn == this)
        DPrintf("~ClientConnection:conn @0x%08lx, id=0x%08lx: client list still has %ld elts!", long(uintptr_t(this)),
                long(mConnId), long(mApp->mVIs.size()));
}

int32 ClientConnection::CheckMessageValidity(int32 code) {
    if (!mGreeted) return code == kTSServerSaysHeaveno ? 0 : 1;
    if (code < 0 || code >= kTSMessageCount) return 2;
    // A ping is answered whichever side sends it.
    if (code == kTSPingSend) return 0;
    return (TSMessageTable[code].flags & kTSFlagFromClient) ? 3 : 0;
}

void ClientConnection::LogMessage(int32 kind, const char* title) {
    if (!M().verbose) return;
    TSLogEntry(kind, title,
               "hdr={err=%2ld; uID=0x%08lx; len=%3ld; msg=\"%s\"(%d)}\n\t\tconn @0x%lx; cookie=0x%08lx; \"%s\"",
               long(mHeader.error), long(uInt32(mHeader.uniqueID)), long(mHeader.length), TSMessageName(mHeader.code),
               int(mHeader.code), long(uintptr_t(this)), long(mConnId), LogText(mName).c_str());
}

void* ClientConnection::GetProxifyVisitor() {
    return reinterpret_cast<void*>(&ProxifyObjRef);
}

ClientConnection* ResolveClient(uInt32 id) {
    ConnInfo* c = TSResolveConn(id);
    return c && !c->IsServer() ? static_cast<ClientConnection*>(c) : nullptr;
}

MgErr Send(ClientConnection* c, UPtr buffer, int32 size) {
    if (!c || !c->mGreeted) {
        if (buffer) DSDisposePtr(buffer);
        return kErrNetClosed;
    }
    return TSSendPacket(c, buffer, size, nullptr);
}

MgErr SendHeaderOnly(ClientConnection* c, int32 code, int32 uniqueID) {
    if (!c || !c->mGreeted) return kErrNetClosed;
    return TSSendMessage(c, code, uniqueID, nullptr);
}

// Finishes a pending reference that has just been unlinked, then drops the
// operation's hold. The finish reads what the waiter gave and calls it back
// under the reference's call lock: compiled code may cancel the request on
// an execution thread meanwhile, and lets go of its variables once the
// cancel has returned.
void Complete(AsyncRef* r, MgErr err, ConstPStr text, ClientConnection* c) {
    {
        std::lock_guard<std::recursive_mutex> hold(r->callLock);
        r->Finish(err, text, c);
    }
    AsyncRefRelease(r);
}

// Unlinks every pending request of app and finishes it with err.
void TSFailAsyncRefs(TSAppRefObj* app, MgErr err);

// The pending reference a reply names, unlinked; null when none is pending
// under that id (nothing of the reply is touched then).
AsyncRef* TakePending(AppRefObj* app, int32 uniqueID) {
    if (!app) return nullptr;
    AsyncRef* found = nullptr;
    {
        ThMutexLock hold(app->mAsyncLock);
        for (AsyncRef* p = app->mAsyncHead; p; p = p->next)
            if (Uid(p) == uInt32(uniqueID)) found = p;
    }
    if (found && UnlinkAsyncRef(app, found) != kMgErrNone) found = nullptr;
    return found;
}

// ---- Application references -------------------------------------------------------------------

uInt32 RunningStart() {
    return __atomic_load_n(&gVIRefJarSerial, __ATOMIC_ACQUIRE);
}

// Disposes the application reference rec of app: only in its own start and
// while its number names app. A reference of an earlier start went with
// that start's jar (true: it designates app no longer); its number may name
// another application's reference now, which stays.
bool DisposeOwnAppRef(const AppRefObj* app, const AppCookie& rec) {
    if (!rec.start || RunningStart() != rec.start) return true;
    if (!IsAQXAppRef(rec.ref) || ResolveQXAppRef(rec.ref) != app) return false;
    return DisposeQXAppRef(rec.ref) == kMgErrNone;
}

// ---- Asynchronous references ------------------------------------------------------------------

class GetAppAsyncRef final : public AsyncRef {
public:
    GetAppAsyncRef(AppRefObj* app, const AppCookie& appRef) : AsyncRef(app), mAppRef(appRef) {}
    void UserCancel() override {
        const auto hold = HoldForCancel();
        mCbak = nullptr;
        mCancelled.store(true);
    }
    void Finish(MgErr code, ConstPStr text, void*) override {
        KeepResult(this, mText, code, text);
        // A failed open closes its application reference again, and so does
        // one given up before its answer: nobody holds the reference. Only
        // that reference, in its own start: after a stop its number may name
        // another application's.
        if (code || mCancelled.load()) static_cast<TSAppRefObj*>(apro)->ReleaseAppCookie(mAppRef);
        if (mCbak) mCbak(this, uDat);
    }
    const char* ClassName() const override { return "GetAppAsyncRef"; }
    void SetCallback(AsyncRefCallback cb) override { mCbak = cb; }
    AppCookie mAppRef;
    AsyncRefCallback mCbak = nullptr;
    std::atomic<bool> mCancelled{false};
    uChar mText[256] = {0};
};

// A local reference to a stand-in, as an open or a call made through it
// names it: its number, the start of the VI Server it is of (gVIRefJarSerial
// then) and the stand-in VI. The answer that comes later finds that
// reference or none, whatever the number names once the reference is gone
// (a close and another open, a stop and a start).
struct StandInRef {
    int32 local = 0;
    uInt32 start = 0;
    VIRec* vi = nullptr;
};

StandInRef StandInOf(const VIRef* ref) {
    return {ref->cookie, __atomic_load_n(&gVIRefJarSerial, __ATOMIC_ACQUIRE), ref->vi};
}

// Whether ref, held, is the reference named by standIn, of app. Read after
// the hold was taken: a start that is still standIn's was running when the
// hold found the record.
bool IsStandIn(const VIRef* ref, const AppRefObj* app, const StandInRef& standIn) {
    return ref && ref->app == app && ref->vi == standIn.vi &&
           __atomic_load_n(&gVIRefJarSerial, __ATOMIC_ACQUIRE) == standIn.start;
}

class GetVIAsyncRef final : public AsyncRef {
public:
    GetVIAsyncRef(AppRefObj* app, const StandInRef& local) : AsyncRef(app), mLocal(local) {}
    void UserCancel() override { TakeBackCallback(mCbak); }
    void Finish(MgErr code, ConstPStr text, void* source) override;
    const char* ClassName() const override { return "GetVIAsyncRef"; }
    void SetCallback(AsyncRefCallback cb) override { mCbak = cb; }
    StandInRef mLocal;
    AsyncRefCallback mCbak = nullptr;
    uChar mText[256] = {0};
};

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

// ---- Connection check -------------------------------------------------------------------------

void IdleTimerProc(void* arg) {
    ClientConnection* c = ResolveClient(uInt32(uintptr_t(arg)));
    if (c && c->mIdlePeriod >= 0) c->IdleTimerExpired();
}

void CheckTimerProc(void* arg) {
    ClientConnection* c = ResolveClient(uInt32(uintptr_t(arg)));
    if (!c || c->mCheckState != 1) return;
    c->mCheckState = 2;
    const uInt32 id = c->mConnId;
    c->FinishChecks(kTSErrCheckTimeout);
    if ((c = ResolveClient(id)) != nullptr) c->CheckTimedOut();
}

void TSStartKeepAlive(ClientConnection* c) {
    if (c->mIdleTimer.Register(IdleTimerProc, c->mConnId) || c->mCheckTimer.Register(CheckTimerProc, c->mConnId))
        return;
    c->mIdleTimer.Arm(c->mIdlePeriod);
}

MgErr TSCheckIdle(ClientConnection* c) {
    if (c->mIdlePeriod < 0) return kMgErrNone;
    const int32 e = Since(c->mLastActivity);
    if (e > c->mIdlePeriod) return c->StartCheck(nullptr);
    return c->mIdleTimer.Arm(c->mIdlePeriod - e);
}

void ClientConnection::NoteActivity() {
    mLastActivity = MilliSecs();
    if (mCheckState == 0) return;
    mCheckState = 0;
    mCheckTimer.Arm(-1);
    const uInt32 id = mConnId;
    FinishChecks(kMgErrNone);
    if (ResolveClient(id) == this) mIdleTimer.Arm(mIdlePeriod);
}

void ClientConnection::FinishChecks(MgErr err) {
    std::vector<CheckConnAsyncRef*> checks;
    checks.swap(mPendingChecks);
    mForceNewCheck = false;
    if (!mApp) return;
    for (CheckConnAsyncRef* r : checks)
        if (UnlinkAsyncRef(mApp, r) == kMgErrNone) Complete(r, err, nullptr, nullptr);
}

MgErr ClientConnection::StartCheck(CheckConnAsyncRef** checkRef) {
    if (checkRef) *checkRef = nullptr;
    if (mCheckTimeout < 0 || !mApp) return kMgErrNone;
    CheckConnAsyncRef* ref = nullptr;
    if (mPendingChecks.empty() || mForceNewCheck) {
        ref = new (std::nothrow) CheckConnAsyncRef(mApp);
        if (!ref) return kMgErrMemFull;
        try {
            mPendingChecks.push_back(ref);
        } catch (...) {
            delete ref;
            return kMgErrMemFull;
        }
        LinkAsyncRef(mApp, ref);
        mForceNewCheck = false;
    } else {
        ref = mPendingChecks.back();
    }
    if (checkRef) *checkRef = ref;
    if (mCheckState != 0) return kMgErrNone;
    MgErr err = TSSendMessage(this, kTSPingSend, 0, nullptr);
    if (!err) {
        mCheckState = 1;
        err = mCheckTimer.Arm(mCheckTimeout);
    }
    if (err) {
        // The newest reference is taken back.
        mPendingChecks.pop_back();
        if (UnlinkAsyncRef(mApp, ref) == kMgErrNone) AsyncRefRelease(ref);
        mForceNewCheck = false;
        if (checkRef) *checkRef = nullptr;
        if (mCheckState == 1) mCheckState = 0;
    }
    return err;
}

void ClientConnection::IdleTimerExpired() {
    // The oldest pending request decides: young requests keep the check off.
    if (!mApp) return;
    uInt32 oldest = 0;
    bool any = false;
    {
        ThMutexLock hold(mApp->mAsyncLock);
        for (AsyncRef* p = mApp->mAsyncHead; p; p = p->next) {
            if (!any || Since(p->startTime) > Since(oldest)) oldest = p->startTime;
            any = true;
        }
    }
    const int32 age = any ? Since(oldest) : 0;
    if (age <= mIdlePeriod)
        mIdleTimer.Arm(2 * mIdlePeriod - age);
    else
        TSCheckIdle(this);
}

void ClientConnection::CheckTimedOut() {
    if (mApp) TSFailAsyncRefs(mApp, kTSErrCheckTimeout);
}

MgErr TSSetCheckTimes(ClientConnection* c, int32 count, QXAttrEntry* vec) {
    auto param = [&](int32 i) -> void* { return i < count && vec ? vec[i].data : nullptr; };
    bool setIdle = false;
    if (void* in = param(1)) {
        int32 v = 0;
        std::memcpy(&v, in, 4);
        c->mIdlePeriod = v == 0 ? 1 : v;
        setIdle = true;
    }
    if (void* in = param(3)) {
        int32 v = 0;
        std::memcpy(&v, in, 4);
        c->mCheckTimeout = v == 0 ? 1 : v;
    }
    if (void* out = param(2)) std::memcpy(out, &c->mIdlePeriod, 4);
    if (void* out = param(4)) std::memcpy(out, &c->mCheckTimeout, 4);
    if (!setIdle) return kMgErrNone;
    if (c->mIdlePeriod < 0) return c->mIdleTimer.registered ? c->mIdleTimer.Arm(-1) : kMgErrNone;
    if (!c->mIdleTimer.registered) return kMgErrNone;
    const int32 e = Since(c->mLastActivity);
    if (e >= c->mIdlePeriod) {
        c->IdleTimerExpired();
        return kMgErrNone;
    }
    return c->mIdleTimer.Arm(c->mIdlePeriod - e);
}

// ---- Client connection ---------------------------------------------------------------------

void CloseAfterBye(ConnInfo* c) {
    TSCloseConnection(c, kMgErrArg);
}

int32 ClientConnection::CanClose() {
    return TSSendMessage(this, kTSClientBye, 0, CloseAfterBye);
}

void ClientConnection::CloseSelf(MgErr err) {
    mIdleTimer.Stop();
    mCheckTimer.Stop();
    mGreetingTimer.Stop();
    TSLogClosing(0, "CLIENT", mConnId, mName);
    TSAppRefObj* app = mApp;
    mApp = nullptr;
    if (!app || app->mConn != this) return;
    app->mBusy++;
    // Detached first: the completions below see a connection no longer there.
    app->mConn = nullptr;
    mPendingChecks.clear();
    TSFailAsyncRefs(app, err ? err : kErrNetClosed);
    std::vector<ProxyRefPair> vis;
    {
        ThMutexLock hold(app->mPairs.lock);
        vis.swap(app->mVIs);
    }
    for (const ProxyRefPair& p : vis) {
        // A pair left from an earlier start of the VI Server may name
        // another client's reference now: only this application's go. The
        // release completes as the hold ends.
        VIRefHold r(p.local, true);
        if (!r || r->app != app) continue;
        if (M().verbose)
            DPrintf("ClientConnection::CloseSelf: releasing leftover client ref 0x%08lx", long(uInt32(p.local)));
        ReleaseVIRef(p.local);
    }
    app->ReleaseLeftoverObjRefs();
    app->mBusy--;
    app->MaybeDelete();
}

int32 ClientConnection::HandleCompletedMessageSelf() {
    const uInt32 id = mConnId;
    NoteActivity();
    if (ResolveClient(id) != this) return 0;
    switch (mHeader.code) {
    case kTSServerSaysHeaveno:
        // Only the first greeting completes the opens: a later one would
        // finish the requests then pending as if answered, without a reply.
        if (mGreeted) {
            DPrintf("ClientConnection::HandleCompletedMessageSelf: a second greeting ignored");
            return 1;
        }
        mGreeted = true;
        mGreetingTimer.Stop();
        if (mApp) TSFailAsyncRefs(mApp, kMgErrNone);
        if (ResolveClient(id) != this) return 0;
        TSStartKeepAlive(this);
        return 1;
    case kTSPingReturn:
        return 1;
    case kTSPingSend:
        TSSendMessage(this, kTSPingReturn, mHeader.uniqueID, nullptr);
        return 1;
    case kTSServerBye:
        TSCloseConnection(this, kMgErrArg);
        return 0;
    default:
        break;
    }
    // The reply must name a pending request before anything of it is read.
    AsyncRef* r = TakePending(mApp, mHeader.uniqueID);
    if (!r) {
        DPrintf("ClientConnection::HandleCompletedMessageSelf: no asyncRef for msg: \"%s\" (%ld)",
                TSMessageName(mHeader.code), long(mHeader.code));
        return 1;
    }
    Complete(r, kMgErrNone, nullptr, this);
    return ResolveClient(id) == this ? 1 : 0;
}

void ClientConnection::HandleReadWithError(MgErr err, ConstPStr text) {
    const uInt32 id = mConnId;
    NoteActivity();
    if (ResolveClient(id) != this) return;
    switch (mHeader.code) {
    case kTSServerSaysHeaveno:
        if (mApp) TSFailAsyncRefs(mApp, err);
        if (ResolveClient(id) == this) TSCloseConnection(this, err);
        return;
    case kTSServerBye:
        TSCloseConnection(this, kMgErrArg);
        return;
    default:
        break;
    }
    AsyncRef* r = TakePending(mApp, mHeader.uniqueID);
    if (!r) {
        DPrintf("ClientConnection::HandleReadWithError: Bad uniqueID (asyncRef=0x%lx)", long(uInt32(mHeader.uniqueID)));
        return;
    }
    Complete(r, err, text, this);
}

// ---- Connecting ---------------------------------------------------------------------------------

// The greeting did not come in time: the open fails with a time-out and the
// connection goes.
void GreetingTimerProc(void* arg) {
    ClientConnection* c = ResolveClient(uInt32(uintptr_t(arg)));
    if (!c || c->mGreeted) return;
    DPrintf("CliConnectionComplete: no greeting from \"%s\" in time", LogText(c->mName).c_str());
    TSCloseConnection(c, kNCErrTimeout);
}

// Bounds the wait for the server's greeting: what is left of the open's
// time-out, or without one the connection check's bound (none when checks
// are off).
MgErr ArmGreetingTimer(ClientConnection* c) {
    int32 left = -1;
    if (c->mOpenTimeoutMs >= 0)
        left = std::max<int32>(c->mOpenTimeoutMs - Since(c->mOpenStart), 1);
    else if (c->mIdlePeriod >= 0 && c->mCheckTimeout >= 0)
        left = int32(std::min<int64>(int64(c->mIdlePeriod) + c->mCheckTimeout, INT32_MAX));
    if (left < 0) return kMgErrNone;
    if (MgErr err = c->mGreetingTimer.Register(GreetingTimerProc, c->mConnId)) return err;
    return c->mGreetingTimer.Arm(left);
}

void CliConnectionComplete(ClientConnection* c, uInt32 nc) {
    c->mStream = nc;
    c->mState = kConnStateIdle;
    c->mLastActivity = MilliSecs();
    int32 on = 1;
    if (MgErr e = NCSetOption(nc, 0, &on))
        DPrintf("CliConnectionComplete: couldn't set nodelay option; err=%ld", long(e));
    const uInt32 id = c->mConnId;
    if (MgErr err = TSSendMessage(c, kTSClientSaysHeaveno, kGreetingUniqueID, nullptr)) {
        DPrintf("CliConnectionComplete: Sending heaveno reports error %ld", long(err));
        TSCloseConnection(c, err);
        return;
    }
    if ((c = ResolveClient(id)) == nullptr) return;
    if (MgErr err = ArmGreetingTimer(c)) {
        TSCloseConnection(c, err);
        return;
    }
    StartReading(c);
}

void CliNCConnectCallback(NCEvt* evt, uInt32 nc) {
    ClientConnection* c = ResolveClient(uInt32(evt->userData));
    if (M().verbose)
        DPrintf("CliNCConnectCallback: connID=0x%08lx, connInfo=0x%08lx, nc=0x%08lx, err=%ld", long(evt->userData),
                long(uintptr_t(c)), long(nc), long(evt->err));
    if (!c) {
        if (nc && !evt->err) NCClose(nc);
        return;
    }
    if (evt->what != kNCConnectDone) {
        DPrintf("CliNCConnectCallback: unexpected event %ld", long(evt->what));
        return;
    }
    if (evt->err || !nc) {
        const MgErr err = evt->err ? evt->err : kErrNetClosed;
        DPrintf("CliNCConnectCallback: callback reports error %ld", long(err));
        if (nc) NCClose(nc);
        TSCloseConnection(c, err);
        return;
    }
    CliConnectionComplete(c, nc);
}

MgErr CliEstablishConnection(ClientConnection* c, int32 timeoutMs) {
    c->mState = kConnStateCannotWrite; // connecting
    c->mOpenTimeoutMs = timeoutMs;
    c->mOpenStart = MilliSecs();
    NCAddr remote{};
    remote.family = c->mAddressKind;
    remote.addr = c->mPeerAddr;
    NCAddrSetPort(&remote, uInt16(c->mPeerPort));
    uInt32 nc = 0;
    const MgErr err = NCConnect2(nullptr, &remote, CliNCConnectCallback, int32(c->mConnId), timeoutMs, &nc, 0);
    if (err == kMgErrNone) {
        CliConnectionComplete(c, nc);
        return kMgErrNone;
    }
    if (err != kVIRefErrPending) {
        DPrintf("CliEstablishConnection: connect failed, err %ld", long(err));
        TSCloseConnection(c, err);
    }
    return err;
}

// ---- TSAppRefObj ---------------------------------------------------------------------------------

MgErr TSAppRefObj::Status() {
    if (!mConn || mConn->mState == kConnStateNotConnected || mConn->mState == kConnStateClosing ||
        mConn->mState == kConnStateCannotWrite || !mConn->mGreeted)
        return kErrNetClosed;
    if (mConn->mCheckState == 2) return kTSErrCheckTimeout;
    return kMgErrNone;
}

void TSAppRefObj::MaybeDelete() {
    if (mBusy || mDeleting || mCookieRefCount > 0 || mViroRefCount > 0 || mConn) return;
    mDeleting = true;
    {
        std::lock_guard<std::mutex> hold(gClientLock);
        gApps.erase(std::remove(gApps.begin(), gApps.end(), this), gApps.end());
    }
    TSFailAsyncRefs(this, kErrNetClosed);
    ReleaseLeftoverObjRefs();
    delete this;
}

void TSAppRefObj::DetachAndClose() {
    ClientConnection* c = mConn;
    if (!c) return;
    mBusy++;
    const uInt32 id = c->mConnId;
    // Either closed now (CloseSelf detaches) or after the bye has gone.
    TSCloseConnection(c, kMgErrNone);
    if (mConn == c && ResolveClient(id) == c) {
        c->FinishChecks(kErrNetClosed);
        mConn = nullptr;
        c->mApp = nullptr;
        TSFailAsyncRefs(this, kErrNetClosed);
        ReleaseLeftoverObjRefs();
    }
    mBusy--;
}

void TSFailAsyncRefs(TSAppRefObj* app, MgErr err) {
    if (!app) return;
    app->mBusy++;
    // Taken off the list in one step: each one is then this call's alone,
    // and none pending from now on is mistaken for one of them.
    AsyncRef* r = UnlinkAllAsyncRefs(app);
    while (r) {
        AsyncRef* next = r->next;
        r->next = nullptr;
        Complete(r, err, nullptr, nullptr);
        r = next;
    }
    app->mBusy--;
    app->MaybeDelete();
}

int32 TSAppRefObj::LiveCookie() const {
    const uInt32 start = RunningStart();
    for (const AppCookie& c : mCookies)
        if (c.start == start) return c.ref;
    return 0;
}

namespace {

// A release of an application reference asked off the main thread, made
// on it: only a reference of the start it was asked in that still names a
// remote application (another release may have come first).
void ReleaseAppRefPosted(int32 refnum, int32 start, int32, int32) {
    if (RunningStart() != uInt32(start)) return; // went with its start's jar
    AppRefObj* app = ResolveQXAppRef(refnum);
    if (!app || !IsClientApp(app)) return;
    static_cast<TSAppRefObj*>(app)->ReleaseAppCookie(AppCookie{refnum, uInt32(start)});
}

// A release of a VI reference asked off the main thread, made on it: only
// in the start it was asked in (a reference of another start went with its
// jar, and the release finds nothing in another jar).
void ReleaseVIRefPosted(int32 refnum, int32 start, int32, int32) {
    if (RunningStart() != uInt32(start)) return;
    ReleaseVIRefOf(refnum, uInt32(start));
}

} // namespace

MgErr TSAppRefObj::ReleaseAppRefnum(int32 refnum) {
    if (ThThreadSelf() && !ThIsMainThread()) {
        // Compiled code closes references on its execution thread (and the
        // VI Server's stop may run meanwhile): the object's references and
        // its connection change on the main thread only, so the release is
        // made there. A release that cannot be posted is refused, never
        // lost silently. (A thread the thread manager does not know, before
        // it starts, is the main loop's.)
        if (!refnum) refnum = FindQXAppRefnum(this, nullptr);
        const uInt32 start = RunningStart();
        if (!refnum || !start) return kMgErrNone; // nothing of the running start to close
        return Post(ReleaseAppRefPosted, refnum, int32(start));
    }
    // Without a refnum (an old caller): the newest reference goes. A refnum
    // is one of the start running now (the caller found it in the jar).
    AppCookie rec{refnum, RunningStart()};
    if (!refnum && !mCookies.empty()) rec = mCookies.back();
    return ReleaseAppCookie(rec);
}

MgErr TSAppRefObj::ReleaseAppCookie(const AppCookie& rec) {
    if (M().verbose) DPrintf("TSApp_ReleaseAppRef: ref=0x%08lx", long(rec.ref));
    auto it = std::find(mCookies.begin(), mCookies.end(), rec);
    if (it == mCookies.end()) return kMgErrNone;
    mCookies.erase(it);
    if (DisposeOwnAppRef(this, rec)) mCookieRefCount--;
    if (mCookieRefCount > 0) return kMgErrNone;
    if (mViroRefCount > 0) {
        mReleasePending = true;
        return kMgErrNone;
    }
    DetachAndClose();
    MaybeDelete();
    return kMgErrNone;
}

MgErr TSAppRefObj::GetRefCommon(ConstPStr name, Path path, const void* typeTD, uInt32 options, ConstPStr password,
                                VIRef** out, PStr, AsyncRef** pending) {
    if (out) *out = nullptr;
    if (pending) *pending = nullptr;
    if (!(options & 0x100) && !(options & kVIRefOptLocal)) {
        DWarn("non native caller to TSApp_GetRefCommon");
        return kMgErrArg;
    }
    if (MgErr err = Status()) return err;
    if (!out || !pending) return kMgErrArg;
    const TD* type = static_cast<const TD*>(typeTD);
    // The local stand-in: a proxy callee named "VI@server:port".
    uChar viName[256] = {0};
    if (name) {
        CopyText(viName, name);
    } else {
        uChar last[256] = {0};
        if (FNamePtr(path, last) != kMgErrNone) return kMgErrArg;
        CopyText(viName, last);
    }
    VIRef* ref = nullptr;
    if (MgErr err = NewLocalVIRef(viName, type, &ref)) return err;
    auto* a = new (std::nothrow) GetVIAsyncRef(this, StandInOf(ref));
    MgErr err = a ? kMgErrNone : kMgErrMemFull;
    if (!err) {
        TCPServerPacket p;
        err = SendRequest(mConn, &p, [&](TCPServerPacket& w) {
            TSPutHeader(&w, 0, kTSGetVIRefSend, int32(Uid(a)));
            w.PutLong(int32(options & 0x1F));
            PutPathWithLength(w, path);
            if (!path) w.PutPStr(viName);
            w.Align2();
            if (type)
                w.PutTD(type);
            else
                w.PutWord(0);
            const int32 pw = password ? password[0] : 0;
            w.PutLong(pw);
            if (pw) w.PutBytes(password + 1, pw);
        });
    }
    if (err) {
        delete a;
        ReleaseVIRef(ref->cookie);
        return err;
    }
    AsyncRefHoldForWaiter(a);
    LinkAsyncRef(this, a);
    *out = ref;
    *pending = a;
    return kVIRefErrPending;
}

void GetVIAsyncRef::Finish(MgErr code, ConstPStr text, void* source) {
    KeepResult(this, mText, code, text);
    auto* app = static_cast<TSAppRefObj*>(apro);
    auto* c = static_cast<ClientConnection*>(source);
    {
        // Held while it is paired and set up: only the reference this open
        // made, in its own start. Once it is gone its number may name
        // another client's reference, which neither the server's reference
        // nor the release of a failed open may reach.
        VIRefHold held(mLocal.local, true);
        VIRef* local = IsStandIn(held.get(), app, mLocal) ? held.get() : nullptr;
        if (!err) {
            Payload p(c, kTSGetVIRefReturn);
            const int32 remote = p.r.ReadLong();
            const int32 reentrant = p.r.ReadLong();
            if (!local) {
                DPrintf("GetVIAsyncRef::Finish: no viro!!");
                err = kVIRefErrBadVIRef;
                // Released while the open was on its way: nobody will release
                // the server's reference but this answer.
                if (!p.r.Error()) SendHeaderOnly(c, kTSReleaseRef, remote);
            } else if (p.r.Error()) {
                err = p.r.Error();
            } else if (!remote) {
                // 0 names no reference: nothing to pair, nothing to release.
                err = kErrNoObject;
            } else {
                if (reentrant) MakePxCalleeReentrant(local->vi);
                err = ProxyPairAdd(&app->mPairs, true, mLocal.local, remote);
                const bool paired = !err;
                if (!err && (local->flags & kVIRefFlagTyped)) {
                    // Called through this reference: a data space of the callee.
                    UHandle ds = nullptr;
                    if (reentrant) {
                        err = NewPxCalleeDS(local->vi, &ds);
                    } else {
                        // The VI's own data space, laid out for its calls:
                        // the one it was made with has no room for the
                        // call record nor the callee's procedures.
                        QXDataSpaceHeader* own = DSHeader(local->vi->mainDS);
                        if (!own || own->procTable != uInt32(uintptr_t(PxCalleeCodeProcs())))
                            err = SetupPxCalleeVI(local->vi);
                        ds = local->vi->mainDS;
                        if (!err && !ds) err = kMgErrMemFull;
                    }
                    // The reservation goes through the claim: another reference
                    // of the stand-in (the same remote VI) may hold it.
                    if (!err) err = VIRefClaimCall(local);
                    if (!err) {
                        local->cloneDS = ds;
                        local->flags |= kVIRefFlagClone;
                    } else if (reentrant && ds && ds != local->vi->mainDS) {
                        DisposePxCalleeDS(local->vi, ds);
                    }
                }
                // The server's reference is released once: a pair already
                // recorded is taken back first, or the release of the local
                // reference below would send it a second time (by then the
                // server may have given its number to another open). A pair
                // another thread took meanwhile went with its own release.
                if (err && (!paired || TakePair(&app->mPairs, true, mLocal.local, nullptr)))
                    SendHeaderOnly(c, kTSReleaseRef, remote);
            }
        }
        // Completed as the hold ends, before the callback.
        if (err && local) ReleaseVIRef(mLocal.local);
    }
    if (mCbak) mCbak(this, uDat);
}

MgErr TSAppRefObj::TSApp_Release(VIRef* ref) {
    if (!ref) return kMgErrArg;
    int32 remote = 0;
    const bool paired = TakePair(&mPairs, true, ref->cookie, &remote);
    if (paired && !(ref->flags & kVIRefFlagAutoDispose) && mConn) {
        // A release that cannot be sent (no memory for its message) still
        // releases the local reference: the record is closing already and
        // nobody could release it again. The server's reference then goes
        // with the connection, which the server's close releases whole.
        const MgErr sent = SendHeaderOnly(mConn, kTSReleaseRef, remote);
        if (sent && sent != kErrNetClosed)
            DPrintf("TSApp_Release: the release of the server's reference 0x%08lx could not be sent (err=%ld); it goes "
                    "with the connection",
                    long(uInt32(remote)), long(sent));
    }
    mViroRefCount--;
    VIRec* vi = ref->vi;
    if (!vi || vi->viType != kVITypeProxyCallee) {
        DWarn("TSApp_Release: releasing a non-pxCallee!");
        return kMgErrArg;
    }
    if (ref->cloneDS && ref->cloneDS != vi->mainDS) {
        DisposePxCalleeDS(vi, ref->cloneDS);
    }
    ref->cloneDS = nullptr;
    ref->reservation = kVIRefResNone;
    QXFlagWordClear(&ref->flags, kVIRefFlagClone);
    const MgErr err = ThisApp_DestroyVIRef(ref);
    if (mReleasePending && mCookieRefCount <= 0 && mViroRefCount <= 0) {
        mReleasePending = false;
        DetachAndClose();
    }
    MaybeDelete();
    return err;
}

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

MgErr TSReleaseVIRefOnAnyThread(int32 refnum) {
    if (ThThreadSelf() && !ThIsMainThread()) {
        // Compiled code closes references on its execution thread: the
        // release of a remote application's reference sends the server its
        // release, changes the application's reference count and may close
        // its connection, which change on the main thread only, so it is
        // made there (as an application reference's). A release that cannot
        // be posted is refused, never lost silently; the reference stays.
        // Any other reference is released here.
        const uInt32 start = RunningStart();
        bool remote = false;
        {
            VIRefHold ref(refnum);
            remote = ref && IsClientApp(ref->app);
        }
        if (remote) {
            if (!start) return kMgErrNone; // the stop under way releases it
            return Post(ReleaseVIRefPosted, refnum, int32(start));
        }
    }
    return ReleaseVIRef(refnum);
}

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

MgErr TSAppConnStatus(AppRefObj* app) {
    if (!app) return kErrNoObject;
    {
        std::lock_guard<std::mutex> hold(gClientLock);
        if (std::find(gApps.begin(), gApps.end(), app) == gApps.end()) return kErrNoObject;
    }
    return static_cast<TSAppRefObj*>(app)->Status();
}

MgErr TSCheckConnection(AppRefObj* appObj, AsyncRef** checkRef) {
    if (checkRef) *checkRef = nullptr;
    if (MgErr err = TSAppConnStatus(appObj)) {
        if (err != kTSErrCheckTimeout) return err;
    }
    auto* app = static_cast<TSAppRefObj*>(appObj);
    ClientConnection* c = app->mConn;
    CheckConnAsyncRef* ref = nullptr;
    if (c->mCheckState != 2 && Since(c->mLastActivity) > c->mCheckTimeout) {
        if (MgErr err = c->StartCheck(&ref)) return err;
    }
    c->mForceNewCheck = true;
    const MgErr status = app->Status();
    if (status) {
        if (ref) {
            auto it = std::find(c->mPendingChecks.begin(), c->mPendingChecks.end(), ref);
            if (it != c->mPendingChecks.end()) c->mPendingChecks.erase(it);
            if (UnlinkAsyncRef(app, ref) == kMgErrNone) AsyncRefRelease(ref);
        }
        return status;
    }
    if (!ref) return kMgErrNone;
    // A check handed to a waiter is never handed to another (the next
    // caller forces a new one): the waiter holds it alone.
    if (checkRef) {
        AsyncRefHoldForWaiter(ref);
        *checkRef = ref;
    }
    return kVIRefErrPending;
}

namespace {

bool IsDotted(const std::string& t) {
    int dots = 0, digits = 0;
    for (char ch : t) {
        if (ch == '.') {
            if (!digits) return false;
            ++dots;
            digits = 0;
        } else if (ch >= '0' && ch <= '9') {
            if (++digits > 3) return false;
        } else {
            return false;
        }
    }
    return dots == 3 && digits > 0;
}

bool IsLocalName(std::string t) {
    for (char& ch : t)
        if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
    return t == "localhost";
}

// A service-locator lookup on a thread of its own: the locator may take
// seconds to answer (or never), and the main thread must go on meanwhile.
// Shared by the thread and the open waiting for it; the thread is joined by
// the main thread once it is done, or at shutdown.
struct ServiceLookup {
    std::atomic<bool> done{false};
    MgErr err = kMgErrNone;
    NCAddr addr{};
    std::thread thread;
};

std::vector<std::shared_ptr<ServiceLookup>> gLookups; // main thread only

void JoinLookup(std::shared_ptr<ServiceLookup> l) {
    if (l && l->thread.joinable()) l->thread.join();
    gLookups.erase(std::remove(gLookups.begin(), gLookups.end(), l), gLookups.end());
}

// Joins the finished lookups that no open waits for any more.
void SweepLookups() {
    std::vector<std::shared_ptr<ServiceLookup>> ended;
    for (const auto& l : gLookups)
        if (l.use_count() == 1 && l->done.load(std::memory_order_acquire)) ended.push_back(l);
    for (auto& l : ended)
        JoinLookup(l);
}

// Starts the lookup of "dotted::target" for service; null without memory
// or thread.
std::shared_ptr<ServiceLookup> StartServiceLookup(const std::string& address, int32 service) {
    SweepLookups();
    std::shared_ptr<ServiceLookup> l;
    try {
        l = std::make_shared<ServiceLookup>();
        gLookups.push_back(l);
    } catch (...) {
        return nullptr;
    }
    ServiceLookup* raw = l.get();
    try {
        raw->thread = std::thread([raw, address, service] {
            uChar name[256];
            name[0] = uChar(std::min<size_t>(address.size(), 255));
            std::memcpy(name + 1, address.data(), name[0]);
            NCAddr a{};
            raw->err = ResolveServiceAddress(name, service, &a);
            raw->addr = a;
            raw->done.store(true, std::memory_order_release);
        });
    } catch (...) {
        gLookups.pop_back();
        return nullptr;
    }
    return l;
}

// An open that waits for a host name's answer without holding the thread:
// the name answers are asked again every poll until the time-out; then the
// open goes on with the address. Owned by ThisApp's pending list (so that
// the waiter can attach); *appRef receives the refnum on completion.
class NameWaitAsyncRef final : public AsyncRef {
public:
    NameWaitAsyncRef(ConstPStr machine, int32 port, int32 timeoutMs, int32* appRef)
        : AsyncRef(ThisAppObj()), mPort(port), mTimeoutMs(timeoutMs), mAppRef(appRef) {
        CopyText(mMachine, machine);
    }
    void UserCancel() override {
        const auto hold = HoldForCancel();
        mCbak = nullptr;
        mAppRef = nullptr;
        mCancelled.store(true);
    }
    void Finish(MgErr code, ConstPStr text, void*) override {
        KeepResult(this, mText, code, text);
        if (code && mAppRef) *mAppRef = 0;
        if (mCbak) mCbak(this, uDat);
    }
    const char* ClassName() const override { return "GetAppAsyncRef"; }
    void SetCallback(AsyncRefCallback cb) override { mCbak = cb; }

    uChar mMachine[256] = {0};
    int32 mPort;
    int32 mTimeoutMs;
    int32* mAppRef; // the waiter's, under callLock (null once it gave up)
    AsyncRefCallback mCbak = nullptr;
    // Given up by its waiter (compiled code cancels on its own thread; the
    // wait reads it on the main thread).
    std::atomic<bool> mCancelled{false};
    // The reference the open made, as the application's records know it.
    AppRefObj* mOpenedApp = nullptr;
    AppCookie mOpened;
    uChar mText[256] = {0};
    Occurrence mOcc = 0;
    OccurHdlr mHdlr = 0;
    // "host::target": the service locator's answer, asked on a thread of its
    // own once the host's address is known.
    std::shared_ptr<ServiceLookup> mLookup;
};

constexpr int32 kNamePollMs = 20;
std::vector<NameWaitAsyncRef*> gNameWaits; // main thread only

void EndNameWait(NameWaitAsyncRef* w, MgErr err) {
    gNameWaits.erase(std::remove(gNameWaits.begin(), gNameWaits.end(), w), gNameWaits.end());
    if (w->mHdlr) DeallocOccurHdlr(w->mHdlr);
    if (w->mOcc) DeallocOccur(w->mOcc);
    w->mHdlr = w->mOcc = 0;
    w->mLookup.reset(); // a lookup still running is joined once it ends
    if (UnlinkAsyncRef(ThisAppObj(), w) == kMgErrNone) Complete(w, err, nullptr, nullptr);
}

void InnerOpenDone(AsyncRef* inner, uInt32 uDat) {
    auto* w = reinterpret_cast<NameWaitAsyncRef*>(uintptr_t(uDat));
    if (std::find(gNameWaits.begin(), gNameWaits.end(), w) != gNameWaits.end()) {
        // An open given up meanwhile: the reference it made is nobody's.
        // Only that one, in its own start: after a stop its number may name
        // another application's reference.
        if (w->mCancelled && !inner->err && w->mOpened.ref && IsClientApp(w->mOpenedApp))
            static_cast<TSAppRefObj*>(w->mOpenedApp)->ReleaseAppCookie(w->mOpened);
        EndNameWait(w, inner->err);
    }
    AsyncRefDropWaiter(inner);
}

// Waits another poll unless the open's time-out has passed (then ends it
// with 56); true when it waits.
bool PollAgain(NameWaitAsyncRef* w) {
    if (w->mTimeoutMs < 0 || Since(w->startTime) < w->mTimeoutMs) {
        OnOccurrenceWithTimeout(w->mHdlr, 0, kNamePollMs);
        return true;
    }
    EndNameWait(w, kNCErrTimeout);
    return false;
}

void NameWaitPoll(void* arg) {
    auto* w = static_cast<NameWaitAsyncRef*>(arg);
    if (std::find(gNameWaits.begin(), gNameWaits.end(), w) == gNameWaits.end()) return;
    if (w->mCancelled) {
        // Nobody waits any more: no further polls, no open.
        EndNameWait(w, kNCErrTimeout);
        return;
    }
    const std::string machine = PStrText(w->mMachine);
    const size_t colons = machine.find("::");
    const std::string host = machine.substr(0, colons);
    std::string d;
    int32 port = w->mPort;
    if (w->mLookup) {
        // The service locator's answer.
        if (!w->mLookup->done.load(std::memory_order_acquire)) {
            PollAgain(w);
            return;
        }
        const std::shared_ptr<ServiceLookup> l = w->mLookup;
        w->mLookup.reset();
        JoinLookup(l);
        if (l->err) {
            DPrintf("NewAppRefObjByTCP: bad machine name (\"%p\"), err=%ld", w->mMachine, long(l->err));
            EndNameWait(w, l->err);
            return;
        }
        d = qxweb::DottedAddr(l->addr.addr);
        port = NCAddrGetPort(&l->addr);
    } else {
        if (host.empty() || IsDotted(host) || IsLocalName(host)) {
            d = host;
        } else {
            std::vector<uInt32> addrs;
            const QxNameState st = QxAccessNamesForward(host, &addrs, 0);
            if (st == QxNameState::kPending) {
                PollAgain(w);
                return;
            }
            if (st == QxNameState::kMissing || addrs.empty()) {
                DPrintf("NewAppRefObjByTCP: bad machine name (\"%p\"), err=%ld", w->mMachine, long(kNCErrAddr));
                EndNameWait(w, kNCErrAddr);
                return;
            }
            d = qxweb::DottedAddr(addrs.front());
        }
        if (colons != std::string::npos) {
            // The host is known: its service locator is asked off this thread.
            w->mLookup = StartServiceLookup(d + machine.substr(colons), w->mPort);
            if (!w->mLookup) {
                EndNameWait(w, kMgErrMemFull);
                return;
            }
            PollAgain(w);
            return;
        }
    }
    uChar dotted[256] = {0};
    dotted[0] = uChar(std::min<size_t>(d.size(), 255));
    std::memcpy(dotted + 1, d.data(), dotted[0]);
    AppRefObj* app = nullptr;
    AsyncRef* inner = nullptr;
    int32 ref = 0;
    const MgErr err = NewAppRefObjByTCP(dotted, port, w->mTimeoutMs, &app, &ref, &inner);
    w->mOpenedApp = app;
    w->mOpened = {ref, RunningStart()};
    {
        std::lock_guard<std::recursive_mutex> hold(w->callLock);
        if (w->mAppRef) *w->mAppRef = ref;
    }
    // The inner open comes with its waiter's hold: it stays readable until
    // InnerOpenDone (or the failed attach here) drops it.
    if (err == kVIRefErrPending && inner && AsyncRefAttach(inner, InnerOpenDone, uInt32(uintptr_t(w)))) return;
    EndNameWait(w, err == kVIRefErrPending ? (inner ? inner->err : kMgErrArg) : err);
    AsyncRefDropWaiter(inner);
}

MgErr StartNameWait(ConstPStr machine, int32 port, int32 timeoutMs, int32* appRef, AsyncRef** pending) {
    auto* w = new (std::nothrow) NameWaitAsyncRef(machine, port, timeoutMs, appRef);
    if (!w) return kMgErrMemFull;
    w->mOcc = AllocOccur();
    w->mHdlr = w->mOcc ? AllocOccurHdlr(w->mOcc, NameWaitPoll, w, nullptr) : 0;
    if (!w->mHdlr) {
        if (w->mOcc) DeallocOccur(w->mOcc);
        delete w;
        return kMgErrMemFull;
    }
    try {
        gNameWaits.push_back(w);
    } catch (...) {
        DeallocOccurHdlr(w->mHdlr);
        DeallocOccur(w->mOcc);
        delete w;
        return kMgErrMemFull;
    }
    AsyncRefHoldForWaiter(w);
    LinkAsyncRef(ThisAppObj(), w);
    OnOccurrenceWithTimeout(w->mHdlr, 0, kNamePollMs);
    *pending = w;
    return kVIRefErrPending;
}

} // namespace

MgErr NewAppRefObjByTCP(ConstPStr machine, int32 port, int32 timeoutMs, AppRefObj** appOut, int32* appRef,
                        AsyncRef** pending) {
    if (appOut) *appOut = nullptr;
    if (appRef) *appRef = 0;
    if (pending) *pending = nullptr;
    if (!machine || !machine[0] || !appRef || !pending) return kMgErrArg;
    // The address: a dotted address at once; a name from the name answers
    // (never waiting); "host::service" through the service locator.
    NCAddr addr{};
    const std::string text = PStrText(machine);
    MgErr err = kMgErrNone;
    if (text.find("::") != std::string::npos) {
        // "host::target": the host's address from the name answers, then its
        // service locator, neither holding this thread.
        return StartNameWait(machine, port, timeoutMs, appRef, pending);
    } else if (!IsDotted(text) && !IsLocalName(text)) {
        // A host name: from the name answers, never waiting for the network.
        std::vector<uInt32> addrs;
        switch (QxAccessNamesForward(text, &addrs, 0)) {
        case QxNameState::kPending:
            return StartNameWait(machine, port, timeoutMs, appRef, pending);
        case QxNameState::kFound:
            if (!addrs.empty()) {
                addr.addr = addrs.front();
                break;
            }
            [[fallthrough]];
        default:
            err = kNCErrAddr;
            break;
        }
    } else {
        uInt32 ip = 0;
        err = NCStrToIPArray(machine, &ip, nullptr);
        addr.family = 0;
        addr.addr = ip;
    }
    if (err) {
        DPrintf("NewAppRefObjByTCP: bad machine name (\"%p\"), err=%ld", machine, long(err));
        return err;
    }
    if (addr.family != 0) return kMgErrArg;
    uChar dotted[256] = {0};
    if (MgErr e = NCIPToStr2(addr.addr, dotted, 1)) {
        DPrintf("NewAppRefObjByTCP: couldn't get dot notation name (\"%p\"), err=%ld", machine, long(e));
        CopyText(dotted, machine);
    }
    Module& m = M();
    if (!m.jar) m.jar = MCNewJar();
    if (!m.jar) return kMgErrMemFull;
    TSAppRefObj* app = nullptr;
    bool created = false;
    {
        std::lock_guard<std::mutex> hold(gClientLock);
        for (TSAppRefObj* a : gApps)
            if (a->mConn && a->mAddr == addr.addr && a->mPort == port) app = a;
        if (!app) {
            app = new (std::nothrow) TSAppRefObj;
            if (app) {
                CopyText(app->mName, dotted);
                app->mAddr = addr.addr;
                app->mPort = port;
                app->mConn = new (std::nothrow) ClientConnection(app);
                if (!app->mConn || !app->mConn->mConnId || !app->mAsyncLock) {
                    delete app->mConn;
                    delete app;
                    return kMgErrMemFull;
                }
                gApps.push_back(app);
                created = true;
            }
        }
    }
    if (!app) return kMgErrMemFull;
    MgErr refErr = kMgErrNone;
    const int32 cookie = NewQXAppRef(app, &refErr);
    if (!cookie) {
        app->MaybeDelete();
        return refErr;
    }
    const AppCookie rec{cookie, RunningStart()};
    app->mCookies.push_back(rec);
    app->mCookieRefCount++;
    if (m.verbose) DPrintf("NewAppRefObjByTCP: ref=0x%08lx; %s:", long(cookie), created ? "created" : "found");
    *appOut = app;
    *appRef = cookie;
    ClientConnection* c = app->mConn;
    if (app->mCookieRefCount > 1 && c->mGreeted && c->mState != kConnStateCannotWrite) return kMgErrNone;
    if (app->mCookieRefCount <= 1) {
        err = CliEstablishConnection(c, timeoutMs);
        if (err && err != kVIRefErrPending) {
            app->ReleaseAppCookie(rec);
            *appOut = nullptr;
            *appRef = 0;
            return err;
        }
        // The connect may have finished (and failed) at once.
        if (app->mConn != c) {
            app->ReleaseAppCookie(rec);
            *appOut = nullptr;
            *appRef = 0;
            return kErrNetClosed;
        }
    }
    auto* a = new (std::nothrow) GetAppAsyncRef(app, rec);
    if (!a) {
        app->ReleaseAppCookie(rec);
        *appRef = 0;
        return kMgErrMemFull;
    }
    AsyncRefHoldForWaiter(a);
    LinkAsyncRef(app, a);
    *pending = a;
    return kVIRefErrPending;
}

MgErr TSOpenAppRefByTCP(ConstPStr machine, int32 port, int32 timeoutMs, int32* appRef, AsyncRef** pending) {
    if (appRef) *appRef = 0;
    if (pending) *pending = nullptr;
    if (!machine || !machine[0]) {
        if (appRef) *appRef = kThisAppRefnum;
        return kMgErrNone;
    }
    AppRefObj* app = nullptr;
    return NewAppRefObjByTCP(machine, port, timeoutMs, &app, appRef, pending);
}

bool TSClientPairCounts(AppRefObj* app, int32* viPairs, int32* objPairs) {
    std::lock_guard<std::mutex> hold(gClientLock);
    if (std::find(gApps.begin(), gApps.end(), app) == gApps.end()) return false;
    auto* a = static_cast<TSAppRefObj*>(app);
    ThMutexLock pairs(a->mPairs.lock);
    if (viPairs) *viPairs = int32(a->mPairs.viRefPairs.size());
    if (objPairs) *objPairs = int32(a->mPairs.objRefPairs.size());
    return true;
}

int32 TSClientAppCount() {
    std::lock_guard<std::mutex> hold(gClientLock);
    return int32(gApps.size());
}

bool TSClientAppCounts(AppRefObj* app, int32* cookies, int32* viRefs) {
    std::lock_guard<std::mutex> hold(gClientLock);
    if (std::find(gApps.begin(), gApps.end(), app) == gApps.end()) return false;
    auto* a = static_cast<TSAppRefObj*>(app);
    if (cookies) *cookies = a->mCookieRefCount;
    if (viRefs) *viRefs = a->mViroRefCount;
    return true;
}

MgErr TSOpenAppRefForNodes(ConstPStr machine, int32 port, int32 timeout, int32* appRefnum, AsyncRef** pending) {
    if (!gOpensRemoteApps.load()) {
        if (appRefnum) *appRefnum = 0;
        if (pending) *pending = nullptr;
        return kMgErrNotSupported;
    }
    return TSOpenAppRefByTCP(machine, port, timeout, appRefnum, pending);
}

MgErr TSOpenAppRefForExternalCode(const char* machine, int32 port, int32 timeoutMs, int32* appRefnum,
                                  AsyncRef** pending) {
    if (!gOpensRemoteApps.load()) return kVIRefErrNotSupported;
    uChar name[256] = {0};
    const size_t n = machine ? std::min<size_t>(std::strlen(machine), 255) : 0;
    name[0] = uChar(n);
    if (n) std::memcpy(name + 1, machine, n);
    return TSOpenAppRefByTCP(name, port, timeoutMs, appRefnum, pending);
}

MgErr TCPClientInit() {
    gOpensRemoteApps.store(true);
    gServesCallees.store(true, std::memory_order_release);
    return kMgErrNone;
}

void TCPClientUninit() {
    std::vector<TSAppRefObj*> apps;
    {
        std::lock_guard<std::mutex> hold(gClientLock);
        apps = gApps;
    }
    // Every connection closes at once (the server sees the peer go); the
    // application references still open go with their objects.
    for (TSAppRefObj* a : apps) {
        a->mBusy++;
        if (ClientConnection* c = a->mConn) TSCloseConnection(c, kErrNetClosed);
        // Only the references of the start running now: one of an earlier
        // start went with its jar, and its number may name another
        // application's reference here.
        for (const AppCookie& rec : a->mCookies)
            DisposeOwnAppRef(a, rec);
        a->mCookies.clear();
        a->mCookieRefCount = 0;
        a->mViroRefCount = 0;
        a->mBusy--;
        a->MaybeDelete();
    }
    // Opens still waiting for a name end; service lookups still running are
    // cut short and their threads joined.
    for (int32 bound = 0; !gNameWaits.empty() && bound < 100000; ++bound)
        EndNameWait(gNameWaits.front(), kErrNetClosed);
    QXSCancelServiceLookups(true);
    while (!gLookups.empty())
        JoinLookup(gLookups.front());
    QXSCancelServiceLookups(false);
    gOpensRemoteApps.store(false);
    gServesCallees.store(false, std::memory_order_release);
}

MgErr TSClientStartCalleeCall(QXDataSpaceHeader* ds, void** pending) {
    if (!gServesCallees.load(std::memory_order_acquire)) return kPxCalleeSeamsLeast.startCall(ds, pending);
    return ProxyCalleeStartRemoteCall(ds, pending);
}

void TSClientSendCalleeResetDown(QXDataSpaceHeader* ds, void* pending) {
    if (!gServesCallees.load(std::memory_order_acquire)) return kPxCalleeSeamsLeast.sendResetDown(ds, pending);
    ProxyCalleeSendResetDown(ds, pending);
}
