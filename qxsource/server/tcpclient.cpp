// The TCP VI Server's client side. See tcpclient.h.
//
// Owns the remote application objects (TSAppRefObj) and their client
// connections (ClientConnection, a ConnInfo in the TCP VI Server's
// connection jar), the asynchronous references that wait for replies and the
// connection check (idle timer, ping, check time-out). The opens of
// application references are in tcpclientopen.cpp, the proxy callees' calls
// in tcpclientcall.cpp, the requests on a remote application (vectors,
// object references, references in replies) in tcpclientreq.cpp; they share
// tcpclientint.h.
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
    if (!mGreeted) return code == kTSServerSaysHeaveno ? kTSMsgValid : kTSMsgNotGreeting;
    if (code < 0 || code >= kTSMessageCount) return kTSMsgOutOfRange;
    // A ping is answered whichever side sends it.
    if (code == kTSPingSend) return kTSMsgValid;
    return (TSMessageTable[code].flags & kTSFlagFromClient) ? kTSMsgWrongDirection : kTSMsgValid;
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
    EndOpensWaiting();
    gOpensRemoteApps.store(false);
    gServesCallees.store(false, std::memory_order_release);
}
