// The TCP VI Server's client: opening an application reference on a remote
// application. The machine is a dotted address, a host name (from the name
// answers, never waiting for the network on the main thread) or
// "host::target" (the host's service locator, asked on a thread of its own);
// the remote application object and its connection are found or made, and
// the open waits for the server's greeting.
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

namespace {

// The open of an application reference waiting for the server's answer.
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

} // namespace

} // namespace tscli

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

// Opens still waiting for a name end; service lookups still running are
// cut short and their threads joined (at the client's end).
void tscli::EndOpensWaiting() {
    for (int32 bound = 0; !gNameWaits.empty() && bound < 100000; ++bound)
        EndNameWait(gNameWaits.front(), kErrNetClosed);
    QXSCancelServiceLookups(true);
    while (!gLookups.empty())
        JoinLookup(gLookups.front());
    QXSCancelServiceLookups(false);
}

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
