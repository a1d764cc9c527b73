// The host connection's transport: listener, acceptance of one host at a
// time, the connect record, packet reads and writes, posting and closing.
//
// Owns the module state below, the connection jar and the current
// connection. Calls the NC layer (listener, reads, writes, closes), the
// event queue (read-again and acknowledgement events), the main loop's host
// hooks, the configuration reader, the access tables and the root password;
// everything that concerns VIs, channels and the handlers' services goes
// through the handler seam (rthandlerseams.h): the transport includes no
// handler.
//
// Threads and locks: everything runs on the main thread and in NC
// completions, which the main thread's occurrence step runs, except posting
// (RQXMsgInit, RQXPostMessage), which any thread may do. Invariants:
//   1. gConn changes only on the main thread, and only while gConnLock is
//      held; posters read it only under gConnLock, so a connection is never
//      deleted while a poster uses it (lock order: gConnLock, then the
//      connection's queue lock, then the element pool's lock).
//   2. Every NC operation carries the connection's id, never its address;
//      completions resolve the id, so a completion that arrives after the
//      close finds nothing and does nothing.
//   3. At most one read and one write are outstanding (connection states,
//      protoconn.h).
//   4. gConnLock is made once and lives until the process ends, so posts
//      racing a shutdown still find it.
//
// Protocol state:  -1 (no listener) | 0 closed --accept--> 2 --record checked--> 3
//                  any --close--> 0
#include "qxsource/hostproto/transport/rtconn.h"

#include "mgsource/network/connect.h"

#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/main/window.h"
#include "mgsource/memory/cookie.h"
#include "mgsource/memory/memory.h"
#include "mgsource/settings/config.h"
#include "mgsource/settings/rootpassword.h"
#include "mgsource/threads/occurmgr.h"
#include "mgsource/time/timemgr.h"
#include "qxdoorbell.h"
#include "qxsource/conn/accesstables.h"
#include "qxsource/conn/connaccept.h"
#include "qxsource/conn/rtopcodes.h"
#include "qxsource/hostproto/transport/rtcommand.h"
#include "qxsource/hostproto/transport/rthandlerseams.h"
#include "qxsource/hostproto/transport/rtlock.h"
#include "qxsource/vi/appresfile.h"

namespace {

// ---- Module state --------------------------------------------------------------------------

RQXParams gParams;
MCCookieJar gJar = nullptr;        // connection ids -> RTEmbConnection*
MCCookieJar gChannelJar = nullptr; // channels of the current connection
std::atomic<bool> gHostProtocolPref{false};
RTEmbConnection* gConn = nullptr; // invariant 1
std::atomic<ThMutex> gConnLock{nullptr};
std::atomic<int32> gProtoState{kRQXProtoClosed};
std::atomic<int32> gLastError{0};
uInt32 gHostAddr = 0;
int32 gListenerFamily = 0;
uChar gHostRecord[kRQXConnectRecordSize] = {};
int32 gClosing = 0;
std::atomic<int32> gShuttingDown{0};
int32 gInCommandAction = 0;
uInt32 gListener = 0;
// The listener's retry of a wait that found no memory (ConnAcceptMore).
uInt32 gAcceptOcc = 0;
uInt32 gAcceptHdlr = 0;
uInt16 gListenerPort = 0;
uInt32 gListenAddr = 0;
int32 gErrorListPending = 1;
int32 gStarted = 0;
// Failed accepts in a row, and how many are tolerated.
int32 gListenFailures = 0;
constexpr int32 kListenFailuresMax = 16;
// Messages a main-loop pass writes to the host at most (see RQXWritePendingMsges).
constexpr int32 kRQXWritesPerPass = 64;
// Set by a poster that found the queue full; the main thread closes.
std::atomic<int32> gOverflow{0};

constexpr uInt32 kLoopback = 0x7F000001;

ThMutex ConnLock() {
    return RQXLockOnce(&gConnLock, "RQXConnRights");
}

uInt32 BE32(uInt32 v) {
    return __builtin_bswap32(v);
}

int32 GetW(const uChar* p, int32 word) {
    int32 v;
    std::memcpy(&v, p + 4 * word, 4);
    return v;
}

void PutW(uChar* p, int32 word, int32 v) {
    std::memcpy(p + 4 * word, &v, 4);
}

RTEmbConnection* Resolve(uInt32 id, bool quiet) {
    if (!gJar || !id) return nullptr;
    RTEmbConnection* c = nullptr;
    if (MCGetCookieInfo(gJar, id, &c) != kMgErrNone || !c) {
        if (!quiet) DPrintf("ResolveConnID: could not resolve 0x%08lx", static_cast<unsigned long>(id));
        return nullptr;
    }
    return c;
}

// The current connection when ev's connection id is it (completions).
RTEmbConnection* ConnOfEvent(const NCEvt* evt) {
    RTEmbConnection* c = Resolve(uInt32(evt->userData), true);
    return c && c == gConn ? c : nullptr;
}

void SetCurrent(RTEmbConnection* c) {
    ThMutexLock hold(ConnLock());
    gConn = c;
}

MgErr PostAppEvent(int32 kind, const int32* words, int32 n) {
    WEventRec ev{};
    ev.kind = kind;
    ev.window = WWindowFromValue(kWAppWindow);
    for (int32 i = 0; i < n && i < 8; ++i)
        ev.data[i] = words[i];
    return WEventQueuePost(&ev, 0, kWKeyLast);
}

MgErr PostReadAgain(uInt32 connId) {
    const int32 w[2] = {kRQXSubReadAgain, int32(connId)};
    return PostAppEvent(kRQXEvKindRemote, w, 2);
}

// ---- Listener -----------------------------------------------------------------------------------

// A refused newcomer: the busy record being written, and the stream that
// its completion closes.
struct RefusedHost {
    uInt32 stream;
    uChar record[kRQXConnectRecordSize];
};

void RefusedWritten(NCEvt* evt, uInt32) {
    auto* r = reinterpret_cast<RefusedHost*>(intptr_t(evt->userData));
    if (!r) return;
    if (MgErr err = NCClose(r->stream)) DPrintf("mgErr = %ld closing second FP connection", long(err));
    delete r;
}

// The target's record: the full reply to a checked host, or the short busy
// record of a refused newcomer (no processor tag, no flags).
void FillTargetRecord(uChar* rec, int32 viCount, int32 status, bool full = true) {
    std::memset(rec, 0, kRQXConnectRecordSize);
    std::memcpy(rec + kRQXCrMagic, "QFPP", 4);
    PutW(rec, kRQXCrVersion / 4, kRQXProtocolVersion);
    PutW(rec, kRQXCrEngineVersion / 4, int32(RQXEngineVersion()));
    if (full) std::memcpy(rec + kRQXCrProcessor, "i386", 4);
    PutW(rec, kRQXCrVICount / 4, viCount);
    PutW(rec, kRQXCrStatus / 4, status);
    if (full) PutW(rec, kRQXCrFlags / 4, 1);
    RQXConnectRecordToWire(rec);
}

void RefuseNewcomer(uInt32 stream) {
    auto* r = new (std::nothrow) RefusedHost;
    if (!r) {
        NCClose(stream);
        return;
    }
    r->stream = stream;
    FillTargetRecord(r->record, 0, kRQXStatusBusy, false);
    int32 len = kRQXConnectRecordSize;
    const MgErr err = NCWrite2(stream, r->record, &len, gParams.writeTimeoutMs, RefusedWritten, int32(intptr_t(r)));
    if (err != kNCErrPending) {
        // Completed (or failed) at once: the callback is not called.
        NCEvt evt{};
        evt.userData = int32(intptr_t(r));
        RefusedWritten(&evt, stream);
    }
    RTProtoMsg ping;
    RQXMsgInit(&ping, kOpPingFromEQX, nullptr);
    RQXPostMessage(&ping);
}

MgErr NewConnection(uInt32 stream, uInt32 address, int32 port) {
    auto* c = new (std::nothrow) RTEmbConnection(nullptr, address, port);
    if (!c) return kMgErrMemFull;
    RTEmbConnection* self = c;
    c->mConnId = gJar ? MCNewCookie(gJar, &self) : 0;
    if (!c->mConnId) {
        delete c;
        return kMgErrMemFull;
    }
    if (!c->mReadBuffer || !c->mWriteBuffer) {
        delete c;
        return kMgErrMemFull;
    }
    c->WriteQueue().SetLimit(gParams.writeQueueLimit);
    gChannelJar = MCNewJar();
    if (!gChannelJar) {
        delete c;
        return kMgErrMemFull;
    }
    gOverflow.store(0);
    SetCurrent(c);
    c->mState = kConnStateIdle;
    c->mStream = stream;
    c->mLongHeaders = 0;
    int32 on = 1;
    if (MgErr err = NCSetOption(stream, 0, &on))
        DPrintf("FinishListen: couldn't set nodelay option; err=%ld", long(err));
    gProtoState.store(kRQXProtoAccepted);
    return kMgErrNone;
}

void FinishListen(uInt32 stream, const NCAddr& peer) {
    // The accept loop has armed the next wait, so further hosts are always
    // accepted at the TCP level (and refused by the record below while one
    // is served).
    if (gConn && gConn->mStream) {
        RefuseNewcomer(stream);
        return;
    }
    const int32 port = int32(peer.data[0] | (peer.data[1] << 8));
    if (NewConnection(stream, peer.addr, port) != kMgErrNone) {
        DPrintf("Remote VI Call: Incoming connection lost due to unsuficient memory");
        NCClose(stream);
        return;
    }
    RQXReadPendingMsges();
}

void Accepted(void*, uInt32 stream, const NCAddr& peer) {
    if (gShuttingDown.load()) {
        NCClose(stream);
        return;
    }
    gListenFailures = 0;
    FinishListen(stream, peer);
}

void AcceptFailed(void*, MgErr err, bool inEvent);

bool ShuttingDown(void*) {
    return gShuttingDown.load() != 0;
}

// Every host already waiting is taken, one after the other; no wait is
// armed again once the target shuts down.
ConnAcceptor gAcceptor{"ListenCallback", &gListener, nullptr,      &gAcceptOcc, &gAcceptHdlr,
                       nullptr,          Accepted,   ShuttingDown, AcceptFailed};

void AcceptFailed(void*, MgErr err, bool inEvent) {
    if (gShuttingDown.load()) return;
    DPrintf("ListenCallback: Error = %ld", long(err));
    if (!inEvent || err == kNCErrClosed) return;
    RQXCloseConnection(err);
    // A failed accept must not leave the target deaf to every later host:
    // the wait is armed again, up to a bound of failures in a row (a broken
    // listener must not spin).
    if (++gListenFailures > kListenFailuresMax) {
        DWarn("ListenCallback: %ld failed accepts in a row; the host listener stops", long(gListenFailures));
        return;
    }
    const MgErr again = ConnAcceptLoop(&gAcceptor);
    if (again != kNCErrPending && again != kMgErrNone)
        DWarn("ListenCallback: the listener cannot wait again: error %ld", long(again));
}

// Takes every host already waiting and leaves a wait armed.
MgErr RQXWaitOnListener() {
    if (!gListener) return kNCErrNotConn;
    return ConnAcceptLoop(&gAcceptor);
}

// Reads the listener's address: loopback unless the user widened it.
uInt32 ReadListenAddress(bool* widened) {
    const uInt32 a = ConnListenAddressSetting("The host protocol", "RT_FPProtocol.BindAddress");
    *widened = (a >> 24) != 127;
    return a;
}

} // namespace

// ---- Wire helpers --------------------------------------------------------------------------------

void RQXConnectRecordToWire(uChar rec[kRQXConnectRecordSize]) {
    static constexpr int32 kWords[] = {4, 8, 16, 52, 56, 60, 64, 68, 72};
    for (int32 off : kWords) {
        uInt32 v;
        std::memcpy(&v, rec + off, 4);
        v = BE32(v);
        std::memcpy(rec + off, &v, 4);
    }
}

void RQXConnectRecordFromWire(uChar rec[kRQXConnectRecordSize]) {
    RQXConnectRecordToWire(rec); // the conversion is its own inverse
}

bool RQXProcessorIsLittleEndian(const uChar tag[4]) {
    static constexpr char kTags[][5] = {"i386", "ux86", "PWNT", "axwn", "axlx", "axdu", "ARM "};
    for (const char* t : kTags)
        if (std::memcmp(tag, t, 4) == 0) return true;
    return false;
}

void RQXSetParams(const RQXParams* params) {
    gParams = params ? *params : RQXParams{};
}

RQXParams RQXGetParams() {
    return gParams;
}

// ---- Connection objects ---------------------------------------------------------------------------

RTConnection::RTConnection(ConstPStr name, uInt32 peerAddress, int32 peerPort)
    : ProtocolConnection(name, peerAddress, peerPort) {
    mReadBuffer = DSNewHandle(kRQXBufferSize);
    mWriteBuffer = DSNewHandle(kRQXBufferSize);
    RTElemPoolCreate();
}

RTConnection::~RTConnection() {
    if (mConnId && gJar && MCDisposeCookie(gJar, mConnId, nullptr) != kMgErrNone)
        DPrintf("~RTConnection: can't dispose connection cookie");
    mConnId = 0;
    if (mWriteBuffer) DSDisposeHandle(mWriteBuffer);
    if (mReadBuffer) DSDisposeHandle(mReadBuffer);
    mWriteBuffer = mReadBuffer = nullptr;
}

ConnWriteQueElm* RTConnection::NewWriteElement() {
    try {
        return new RTConnWriteQueElm();
    } catch (...) {
        return nullptr;
    }
}

ConnWriteQueElm* RTConnection::NewWriteElement(const RTProtoMsg& msg) {
    try {
        return new RTConnWriteQueElm(msg);
    } catch (...) {
        return nullptr;
    }
}

UPtr RTConnection::BuildCurrentPacket(int32* size) {
    int32 n = 0;
    auto* e = static_cast<RTConnWriteQueElm*>(mCurElm);
    if (e) {
        std::memcpy(&mCurMsg, &e->mMsg, sizeof mCurMsg);
        // The message's owned data now belongs to the copy being built.
        e->mMsg.ownedHandle = nullptr;
        e->mMsg.ownedFlags = 0;
        if (e->mMsg.opcode == kOpDoDDOAttrCall) e->mMsg.SetM(1, 0);
        if (e->mMsg.opcode == kOpFPTLStatusUpdate) e->mMsg.SetM(3, 0);
        if (BuildPacket(&mCurMsg, mWriteBuffer, &n) == 0 || n < 0) n = 0;
    }
    mBytesToWrite = n;
    if (size) *size = n;
    return mWriteBuffer ? *mWriteBuffer : nullptr;
}

ProtocolConnection* RTConnection::ResolveConnID(uInt32 id) {
    return RQXResolveConnID(id);
}

int32 RTConnection::HeaderW(int32 i) const {
    return (i >= 0 && i < kRQXHeaderWords) ? GetW(mHeader, i) : 0;
}

const uChar* RTConnection::Tail() const {
    return mReadBuffer ? *mReadBuffer : nullptr;
}

void* RTConnection::GetProxifyVisitor() {
    return gRQXHandlerSeams.Now().proxifyVisitor(static_cast<RTEmbConnection*>(this));
}

RTEmbConnection::RTEmbConnection(ConstPStr name, uInt32 peerAddress, int32 peerPort)
    : RTConnection(name, peerAddress, peerPort) {}

RTEmbConnection::~RTEmbConnection() {
    // Clumps still waiting for the host's synchronize answer go back to
    // their run queues.
    for (const SyncWaiter& w : mSyncWaiters)
        gRQXHandlerSeams.Now().hostRequeue(w.qeIndex, w.dataSpace);
    mSyncWaiters.clear();
}

int32 RTEmbConnection::SendAttrCall(int32 completion, int32 dataSpace, int32 call, int32, int32, int32, int32) {
    return gRQXHandlerSeams.Now().sendAttrCall(this, completion, dataSpace, call);
}

// ---- Queries --------------------------------------------------------------------------------------

int32 RTConnectionActive(void) {
    return gProtoState.load() > kRQXProtoAccepted ? 1 : 0;
}

int32 RQXIsConnected() {
    return gConn ? 1 : 0;
}

int32 RQXHasPendingWrites() {
    if (gOverflow.load()) return 1;
    RTEmbConnection* c = gConn;
    return RTConnectionActive() && c && c->WriteQueue().Count() > 0 ? 1 : 0;
}

int32 RQXCurConnection() {
    // The engine always runs as a host's target: other parts take the
    // host-protocol path.
    return 1;
}

uInt32 RQXConnectedHostIP() {
    return gListenerFamily == 2 && RQXHostLinkFlag() ? gHostAddr : 0;
}

RTEmbConnection* RQXResolveConnID(uInt32 id) {
    return Resolve(id, false);
}

bool RQXIsCurrentConnection(uInt32 id) {
    return id != 0 && gConn && gConn->mConnId == id;
}

int32 RQXProtocolState() {
    return gProtoState.load();
}
MgErr RQXLastError() {
    return gLastError.load();
}
uInt32 RQXHostAddress() {
    return gHostAddr;
}
uInt16 RQXListenerPort() {
    return gListenerPort;
}
uInt32 RQXListener() {
    return gListener;
}
uInt32 RQXListenAddress() {
    return gListenAddr;
}
RTEmbConnection* RQXCurrentConnection() {
    return gConn;
}
MCCookieJar RQXChannelJar() {
    return gChannelJar;
}
const uChar* RQXHostRecord() {
    return gHostRecord;
}
int32 RQXInCommandAction() {
    return gInCommandAction;
}
void RQXSetInCommandAction(int32 on) {
    gInCommandAction = on;
}
int32 RQXShuttingDown() {
    return gShuttingDown.load();
}

// The main thread's host work that is looked at rather than posted: the
// resets under way, and what other threads, or a close, could not post to
// the main thread. Every loop that serves the host on the main thread does
// it each pass, as it dispatches what was posted.
void RQXLookAtOwedWork() {
    gRQXHandlerSeams.Now().lookAtOwedWork();
}

// ---- Start and stop ---------------------------------------------------------------------------------

namespace {

// The main loop's host steps act from the listener's set-up to the
// shutdown; outside it they find no host. The host's resets still going on
// are looked at on every pass, the server running or not (each answered, to
// its host if still connected, once its reset is over), so that no command
// waits for a reset's end and the host is served meanwhile; a pending reset
// does not count as work for the loop, whose pause spaces the looks.
std::atomic<bool> gLoopStepsOn{false};

Bool32 LoopHasPendingWrites() {
    return gLoopStepsOn.load() ? RQXHasPendingWrites() : 0;
}
void LoopWritePending() {
    RQXLookAtOwedWork();
    if (gLoopStepsOn.load()) RQXWritePendingMsges();
}
MgErr LoopDisconnect(int32) {
    return gLoopStepsOn.load() ? RQXDisconnect() : kMgErrNone;
}

} // namespace

constinit const WHostSeams kRQXWHostSeams{&LoopHasPendingWrites, &LoopWritePending, &LoopDisconnect};

MgErr InitFPProtoServer() {
    if (gStarted) return kMgErrNone;
    if (!ConnLock()) return kMgErrMemFull;
    // The application path settings, and the target services' handlers.
    if (MgErr err = gRQXHandlerSeams.Now().servicesInit()) return err;
    gShuttingDown.store(0);
    gListenFailures = 0;
    int32 allowed = 1;
    if (CfgRead(kCfgBool, "FPClientAllowed", &allowed) != kMgErrNone) allowed = 1;
    if (!allowed) return kMgErrNone;
    gStarted = 1;
    gRQXHandlerSeams.Now().viServerAnswer(true);
    if (!gJar) gJar = MCNewJar();
    if (!gJar) return kMgErrMemFull;
    if (MgErr err = RTElemPoolCreate()) return err;
    int32 port = 3079, family = 0;
    if (CfgRead(kCfgInt32, "RT_FPProtocol.Port", &port) != kMgErrNone) port = 3079;
    if (CfgRead(kCfgInt32, "RT_FPProtocol.Family", &family) != kMgErrNone) family = 0;
    if (family != 0) {
        DWarn("InitFPProtoServer: unknown family");
        return kMgErrArg;
    }
    if (port < 0 || port > 65535) port = 3079;
    bool widened = false;
    gListenAddr = ReadListenAddress(&widened);
    gListenerFamily = 2;
    gLoopStepsOn.store(true);
    NCAddr local{};
    local.family = kNCFamilyIP;
    local.addr = gListenAddr;
    NCAddrSetPort(&local, uInt16(port));
    uInt16 got = 0;
    if (MgErr lerr = NCCreateListener2(&local, &gListener, 0, &got)) {
        DPrintf("InitFPProtoServer: no listener on port %ld: error %ld", long(port), long(lerr));
        ConnListenFailed("The host protocol", gListenAddr, uInt16(port), lerr, "RT_FPProtocol.Port",
                         "RT_FPProtocol.BindAddress");
        gListener = 0;
        gProtoState.store(kRQXProtoNoListener);
        return kMgErrNone;
    }
    gListenerPort = got ? got : uInt16(port);
    // The host's place among the watched sockets is kept whatever the other
    // servers' clients take.
    NCSetListenerShare(gListener, kRQXSocketShare, kRQXShareName);
    if (!gAcceptHdlr) {
        if (!gAcceptOcc) gAcceptOcc = AllocOccur();
        gAcceptHdlr = gAcceptOcc ? AllocOccurHdlr(gAcceptOcc, ConnAcceptMore, &gAcceptor, nullptr) : 0;
    }
    const MgErr err = RQXWaitOnListener();
    if (err != kNCErrPending && err != kMgErrNone) RQXCloseConnection(err);
    DPrintf("QX RT: FP Protocol Server started on %s on port = %ld", "Internet", long(gListenerPort));
    // The host protocol downloads and runs machine code: a listener that
    // other machines can reach should at least ask for a password.
    if (widened) {
        if (RootPasswordVerify("") == 1)
            DWarn("InitFPProtoServer: the host protocol listens beyond this machine (port %ld) and no root "
                  "password is set: any host that reaches it may download and run code",
                  long(gListenerPort));
    }
    return kMgErrNone;
}

MgErr HostProtocolPrefsInit() {
    int32 on = 0;
    uChar key[256];
    ConstPStr name = GetConfigTokenName(393);
    std::memcpy(key, name, size_t(name[0]) + 1);
    if (key[0] == 0 || CfgRead(kCfgBool, key, &on) != kMgErrNone) on = 0;
    gHostProtocolPref.store(on != 0);
    return kMgErrNone;
}

int32 RQXHostProtocolPref() {
    return gHostProtocolPref.load() ? 1 : 0;
}

MgErr ChannelTableInit() {
    if (!gJar) gJar = MCNewJar();
    return gJar ? kMgErrNone : kMgErrMemFull;
}

MgErr ChannelTableDispose() {
    if (gConn || !gJar) return kMgErrNone;
    MCDisposeJar(gJar);
    gJar = nullptr;
    return kMgErrNone;
}

bool RQXConnectionJarExists() {
    return gJar != nullptr;
}

MgErr RQXShutdown() {
    gShuttingDown.store(1);
    if (gListener) {
        // The listener is closed here; the retired abort entry would only
        // report an illegal entry on every healthy stop.
        NCClose(gListener);
        gListener = 0;
    }
    if (gAcceptHdlr) DeallocOccurHdlr(gAcceptHdlr);
    if (gAcceptOcc) DeallocOccur(gAcceptOcc);
    gAcceptHdlr = gAcceptOcc = 0;
    gListenerPort = 0;
    MgErr err = kMgErrNone;
    if (gConn && gConn->mStream) {
        err = NCClose(gConn->mStream);
        gConn->mStream = 0;
    }
    RQXCloseConnection(kMgErrNone);
    if (gJar) {
        MCDisposeJar(gJar);
        gJar = nullptr;
    }
    gLoopStepsOn.store(false);
    gRQXHandlerSeams.Now().errLogShutdown();
    gOverflow.store(0);
    gStarted = 0;
    gErrorListPending = 1;
    gProtoState.store(kRQXProtoClosed);
    gRQXHandlerSeams.Now().viServerAnswer(false);
    // The connection lock and the element pool stay: posts racing the
    // shutdown find no connection and drop their message.
    return err;
}

MgErr RQXDisconnect(void) {
    DPrintf("Disconnecting..");
    if (!gShuttingDown.load() && RTConnectionActive() && gLastError.load() == 0) {
        RTProtoMsg m;
        RQXMsgInit(&m, kOpDisconnect, nullptr);
        RQXPostMessage(&m);
        // Bounded: a host that never lets the write finish cannot hold the
        // quit up longer than the parameter.
        const uInt32 start = MilliSecs();
        while (RTConnectionActive() && gLastError.load() == 0) {
            if (MillisecCmp(MilliSecs(), start) > gParams.disconnectWaitMs) {
                DPrintf("RQXDisconnect: no close within %ld ms; closing", long(gParams.disconnectWaitMs));
                return RQXCloseConnection(kMgErrNone);
            }
            WDispatchPendingEvents();
            OccurRunPendingHere();
            RQXLookAtOwedWork();
            RQXWritePendingMsges();
            WSleep(1);
        }
        return kMgErrNone;
    }
    return RQXCloseConnection(kMgErrNone);
}

int32 RQXDisconnectOnQuit() {
    RQXDisconnect();
    return 1;
}

// ---- Posting -------------------------------------------------------------------------------------------

void RQXMsgInit(RTProtoMsg* msg, int32 opcode, UHandle dataSpace) {
    if (!msg) return;
    std::memset(msg, 0, sizeof *msg);
    msg->inUse = 1;
    if (ThMutex lock = gConnLock.load(std::memory_order_acquire)) {
        ThMutexLock hold(lock);
        if (gConn) msg->sequence = gConn->mSendSequence++;
    }
    msg->opcode = opcode;
    msg->dataSpace = dataSpace;
    msg->timeStamp = MilliSecs();
    if (dataSpace) {
        msg->channelId = gRQXHandlerSeams.Now().viChannelIdOf(dataSpace);
        msg->hostChannel = gRQXHandlerSeams.Now().viHostChannelOf(dataSpace);
    }
}

MgErr RQXPostMessage(RTProtoMsg* msg) {
    if (!msg) return kMgErrArg;
    ThMutex lock = gConnLock.load(std::memory_order_acquire);
    if (!lock) {
        RQXFreeMsgHandle(msg);
        return kMgErrNone;
    }
    MgErr err = kMgErrNone;
    {
        ThMutexLock hold(lock);
        RTEmbConnection* c = gConn;
        if (!c || gProtoState.load() <= kRQXProtoAccepted) {
            // Not connected: the message is dropped (with what it owns).
            RTConnWriteQueElm* e = nullptr;
            try {
                e = new RTConnWriteQueElm(*msg);
            } catch (...) {
            }
            if (e) e->Release();
            return kMgErrNone;
        }
        if (msg->opcode == kOpCloseInstrument || msg->opcode == kOpInstrumentClosed)
            c->WriteQueue().PurgeKey(int32(msg->channelId));
        ConnWriteQueElm* e = c->NewWriteElement(*msg);
        if (!e) {
            err = kMgErrMemFull;
        } else {
            err = c->WriteQueue().Enqueue(e, 1, 0);
        }
        QxTrace(kQxTraceHostQueued, uInt32(msg->opcode));
        if (err) {
            // The poster may be any thread: the main thread closes.
            if (!gOverflow.exchange(1))
                DWarn("RQXPostMessage: host write queue refused opcode %ld (%ld queued); the connection closes",
                      long(msg->opcode), long(c->WriteQueue().Count()));
        }
    }
    WNoteEventPending();
    return err;
}

void RQXSetMsgHandle(RTProtoMsg* msg, UHandle handle, uInt32 flags) {
    if (!msg) return;
    msg->ownedHandle = handle;
    msg->ownedFlags = flags;
}

void RQXFreeMsgHandle(RTProtoMsg* msg) {
    if (!msg) return;
    if ((msg->ownedFlags & kRQXMsgOwned) && msg->ownedHandle) {
        if (msg->ownedFlags & kRQXMsgDSHandle)
            DSDisposeHandle(msg->ownedHandle);
        else
            AZDisposeHandle(msg->ownedHandle);
    }
    msg->ownedHandle = nullptr;
    msg->ownedFlags = 0;
}

// ---- Reading ---------------------------------------------------------------------------------------------

namespace {

int32 ReadComplete(RTEmbConnection* c, MgErr err);
void RQXReadPendingMsgesCallBack(NCEvt* evt, uInt32);

int32 EstablishStep(ProtocolConnection* c, MgErr err) {
    return static_cast<RTEmbConnection*>(c)->EstablishAction(err);
}

int32 CommandStep(ProtocolConnection* c, MgErr err) {
    auto* rc = static_cast<RTEmbConnection*>(c);
    rc->mUnreadMessage = 0;
    return rc->CommandAction(err);
}

// After a completed step that asks for more: read again, from an event so
// that a burst of packets never recurses.
void ContinueReading(uInt32 connId) {
    RTEmbConnection* c = Resolve(connId, true);
    if (!c || c != gConn) return;
    if (c->mPolledRead) {
        c->mPolledRead = 0;
        return;
    }
    if (PostReadAgain(connId) != kMgErrNone) {
        DWarnInternal("RQXReadPendingMsges: could not post the read-again event");
        RQXCloseConnection(kMgErrMemFull);
    }
}

int32 CommandActionCover(ProtocolConnection* pc, MgErr err) {
    auto* c = static_cast<RTEmbConnection*>(pc);
    const int32 tail = c->TailSize();
    if (err != kMgErrNone || tail == 0) return c->CommandAction(err);
    // The body size comes from the wire: checked before anything is
    // allocated for it.
    if (tail < 0 || tail > gParams.maxTailBytes) {
        DWarn("CommandActionCover: packet body of %ld bytes refused (opcode %ld, limit %ld)", long(tail),
              long(c->HeaderW(1)), long(gParams.maxTailBytes));
        RQXCloseConnection(kMgErrArg);
        return 0;
    }
    if (c->mState != kConnStateIdle && c->mState != kConnStateWriting) {
        DWarnInternal("CommandActionCover: conn already reading?");
        RQXCloseConnection(kMgErrGeneric);
        return 0;
    }
    if (DSSetHandleSize(c->mReadBuffer, tail) != kMgErrNone) {
        RQXCloseConnection(kMgErrMemFull);
        return 0;
    }
    c->mState = ConnStateStartRead(c->mState);
    c->mReadCompletion = CommandStep;
    c->mUnreadMessage = 1;
    int32 len = tail;
    const uInt32 id = c->mConnId;
    const MgErr r = NCRead2(c->mStream, *c->mReadBuffer, &len, gParams.tailReadTimeoutMs, RQXReadPendingMsgesCallBack,
                            int32(id), kNCReadStandard);
    if (r == kNCErrPending) return 0;
    if (r == kMgErrNone) return ReadComplete(c, kMgErrNone);
    DPrintf("RQXReadPendingMsges Fails err = %ld", long(r));
    RQXCloseConnection(r);
    return 0;
}

int32 ReadComplete(RTEmbConnection* c, MgErr err) {
    const int32 s = c->mState;
    if (s != kConnStateClosing && s != kConnStateReading && s != kConnStateReadWrite) {
        DWarn("ReadComplete: bad state");
        RQXCloseConnection(kMgErrGeneric);
        return 0;
    }
    c->mState = ConnStateEndRead(s);
    auto step = c->mReadCompletion;
    c->mReadCompletion = nullptr;
    if (!step) {
        RQXCloseConnection(kMgErrGeneric);
        return 0;
    }
    // The step may close (and delete) the connection: c is not used after.
    return step(c, err);
}

void RQXReadPendingMsgesCallBack(NCEvt* evt, uInt32) {
    if (evt->what != kNCReadDone) {
        DPrintf("RQXReadPendingMsgesCallBack: unexpected event %ld", long(evt->what));
        return;
    }
    const uInt32 id = uInt32(evt->userData);
    RTEmbConnection* c = ConnOfEvent(evt);
    if (evt->err != kMgErrNone) {
        if (!c) return; // the connection this read belonged to is gone
        if (!gShuttingDown.load()) {
            DPrintf("RQXReadPendingMsgesCallBack Fails err = %ld", long(evt->err));
            RQXCloseConnection(evt->err);
        }
        return;
    }
    if (!c) {
        DWarn("RQXReadPendingMsgesCallback: No Reference to the connection");
        return;
    }
    c->mLastReadDone = evt->u.io.done;
    QxTrace(kQxTraceHostRead, uInt32(c->mLastReadDone));
    if (ReadComplete(c, kMgErrNone)) ContinueReading(id);
}

// The first bytes of a header have come (an idle host may take as long as
// it likes to begin one): the rest must follow within the bound, or a host
// that stops half-way would hold the only host slot for ever.
int32 HeaderStartStep(ProtocolConnection* pc, MgErr err) {
    auto* c = static_cast<RTEmbConnection*>(pc);
    if (err != kMgErrNone) return CommandActionCover(c, err);
    const int32 got = c->mLastReadDone < 0 ? 0 : c->mLastReadDone > kRQXHeaderSize ? kRQXHeaderSize : c->mLastReadDone;
    if (got >= kRQXHeaderSize) return CommandActionCover(c, kMgErrNone);
    if (c->mState != kConnStateIdle && c->mState != kConnStateWriting) {
        DWarnInternal("RQXReadPendingMsges: conn already reading?");
        RQXCloseConnection(kMgErrGeneric);
        return 0;
    }
    c->mState = ConnStateStartRead(c->mState);
    c->mReadCompletion = CommandActionCover;
    int32 len = kRQXHeaderSize - got;
    const uInt32 id = c->mConnId;
    const MgErr r = NCRead2(c->mStream, c->mHeader + got, &len, gParams.headerRestTimeoutMs,
                            RQXReadPendingMsgesCallBack, int32(id), kNCReadStandard);
    if (r == kNCErrPending) return 0;
    if (r == kMgErrNone) return ReadComplete(c, kMgErrNone);
    DPrintf("RQXReadPendingMsges Fails err = %ld", long(r));
    c->mReadCompletion = nullptr;
    c->mState = ConnStateEndRead(c->mState);
    RQXCloseConnection(r);
    return 0;
}

} // namespace

MgErr RQXReadPendingMsges() {
    RTEmbConnection* c = gConn;
    if (gProtoState.load() < kRQXProtoAccepted || !c) {
        RQXCloseConnection(kMgErrNone);
        return kNCErrNotConn;
    }
    if (c->mUnreadMessage) {
        DWarn("Read Buffer has unprocessed message");
        return kMgErrGeneric;
    }
    if (c->mState != kConnStateIdle && c->mState != kConnStateWriting) {
        DWarn("StartHeaderRead: bad state");
        return kMgErrGeneric;
    }
    c->mState = ConnStateStartRead(c->mState);
    int32 len;
    int32 timeout;
    int32 mode = kNCReadStandard;
    if (c->mLongHeaders) {
        // Whatever of a header has come; an idle host may stay silent, the
        // rest of a started header is bounded (HeaderStartStep).
        c->mReadCompletion = HeaderStartStep;
        len = kRQXHeaderSize;
        timeout = -1;
        mode = kNCReadImmediate;
    } else {
        c->mReadCompletion = EstablishStep;
        len = kRQXConnectRecordSize;
        timeout = gParams.connectRecordTimeoutMs; // the slot is the only one
    }
    const uInt32 id = c->mConnId;
    c->mLastReadDone = 0;
    const MgErr r = NCRead2(c->mStream, c->mHeader, &len, timeout, RQXReadPendingMsgesCallBack, int32(id), mode);
    if (r == kNCErrPending) return r;
    if (r == kMgErrNone) {
        c->mLastReadDone = len;
        QxTrace(kQxTraceHostRead, uInt32(len));
        if (ReadComplete(c, kMgErrNone)) ContinueReading(id);
        return kMgErrNone;
    }
    DPrintf("RQXReadPendingMsges Fails err = %ld", long(r));
    c->mReadCompletion = nullptr;
    c->mState = ConnStateEndRead(c->mState);
    RQXCloseConnection(r);
    return r;
}

// ---- Connect record ---------------------------------------------------------------------------------------

namespace {

struct RecordWrite {
    uInt32 connId;
    uChar record[kRQXConnectRecordSize];
};

void RecordWriteDone(NCEvt* evt, uInt32) {
    auto* w = reinterpret_cast<RecordWrite*>(intptr_t(evt->userData));
    if (!w) return;
    const uInt32 id = w->connId;
    const MgErr err = evt->err;
    delete w;
    RTEmbConnection* c = Resolve(id, true);
    if (!c || c != gConn) return;
    c->mState = ConnStateEndWrite(c->mState);
    if (err != kMgErrNone) {
        if (!gShuttingDown.load()) RQXCloseConnection(err);
        return;
    }
    // A refused host is closed only now that its reply has left.
    if (c->mRefused) {
        RQXCloseConnection(kMgErrNone);
        return;
    }
    // Messages posted meanwhile (acknowledgements, pings) may go now.
    WNoteEventPending();
}

} // namespace

int32 RTEmbConnection::EstablishAction(MgErr err) {
    if (err != kMgErrNone) return 0;
    mLongHeaders = 1;
    uChar rec[kRQXConnectRecordSize];
    std::memcpy(rec, mHeader, sizeof rec);
    RQXConnectRecordFromWire(rec);
    int32 status = 0;
    uInt32 magic;
    std::memcpy(&magic, rec, 4);
    if (std::memcmp(rec, "QFPP", 4) != 0) {
        DPrintf("%s: verifier failed, value = 0x%x", "FPProtoSrvrEstablishAction", unsigned(BE32(magic)));
        status |= kRQXStatusMagic;
    }
    const int32 version = GetW(rec, kRQXCrVersion / 4);
    if (version != kRQXProtocolVersion) {
        DPrintf("%s: protocol version failed, value = %d", "FPProtoSrvrEstablishAction", int(version));
        status |= kRQXStatusVersion;
    }
    if (!QXSTcpAccessAllowed(QxHostAccessTable(kQxEngineHosts), mPeerAddr, 1)) status |= kRQXStatusAddress;
    // The password is a PStr of at most 31 characters inside its 32 bytes;
    // a longer length byte would read past the field. Refusals from one
    // peer are counted, and a peer that keeps guessing is slowed.
    const uChar pwLen = rec[kRQXCrPassword];
    const int32 pw =
        pwLen > kRQXPasswordMax ? 0 : gRQXHandlerSeams.Now().checkPassword(rec + kRQXCrPassword, 32, true, mPeerAddr);
    if (pw == kRQXPasswordUnchecked) {
        std::memset(rec + kRQXCrPassword, 0, 32);
        std::memset(mHeader + kRQXCrPassword, 0, 32);
        RQXCloseConnection(kMgErrMemFull);
        return 0;
    }
    if (pw != 1) status |= kRQXStatusPassword;
    mByteSwap = RQXProcessorIsLittleEndian(rec + kRQXCrProcessor) ? 0 : 1;
    // The password is not kept past the check.
    std::memset(rec + kRQXCrPassword, 0, 32);
    std::memset(mHeader + kRQXCrPassword, 0, 32);
    std::memcpy(gHostRecord, rec, sizeof rec);

    auto* w = new (std::nothrow) RecordWrite;
    if (!w) {
        RQXCloseConnection(kMgErrMemFull);
        return 0;
    }
    w->connId = mConnId;
    FillTargetRecord(w->record, gRQXHandlerSeams.Now().viCount(), status);
    gProtoState.store(kRQXProtoConnected);
    gLastError.store(0);
    mRefused = status != 0 ? 1 : 0;
    mState = ConnStateStartWrite(mState);
    int32 len = kRQXConnectRecordSize;
    const MgErr r = NCWrite2(mStream, w->record, &len, gParams.writeTimeoutMs, RecordWriteDone, int32(intptr_t(w)));
    if (r != kNCErrPending) {
        NCEvt evt{};
        evt.what = kNCWriteDone;
        evt.err = r;
        evt.userData = int32(intptr_t(w));
        RecordWriteDone(&evt, 0); // may close (and delete) this connection
        if (r != kMgErrNone || status != 0) return 0;
    }
    if (status != 0) return 0; // closed from the reply's completion
    if (gErrorListPending) {
        gErrorListPending = 0;
        gRQXHandlerSeams.Now().sendRequestErrorList();
    }
    gHostAddr = mPeerAddr;
    return 1;
}

// ---- Writing ------------------------------------------------------------------------------------------------

namespace {

void WriteComplete(RTEmbConnection* c, MgErr err);

void WriteCallback(NCEvt* evt, uInt32) {
    RTEmbConnection* c = ConnOfEvent(evt);
    MgErr err = evt->err;
    if (!c && err == kMgErrNone) err = kNCErrClosed;
    if (!c) {
        // A write of a connection that is gone: nothing left to finish.
        return;
    }
    WriteComplete(c, err);
}

void WriteComplete(RTEmbConnection* c, MgErr err) {
    const char* problem = nullptr;
    if (err != kMgErrNone)
        problem = nullptr;
    else if (!c)
        problem = "WriteComplete: connInfoP is NULL";
    else if (c != gConn)
        problem = "WriteComplete: connInfoP != gConnPtr";
    else if (c->mState != kConnStateClosing && c->mState != kConnStateWriting && c->mState != kConnStateReadWrite)
        problem = "WriteComplete: Bad State";
    if (err != kMgErrNone || problem) {
        if (problem) DWarn("%s", problem);
        if (gShuttingDown.load()) return;
        WSleep(gParams.closeDelayMs);
        RQXCloseConnection(err ? err : kMgErrGeneric);
        return;
    }
    c->mState = ConnStateEndWrite(c->mState);
    c->mBytesToWrite = 0;
    const int32 op = c->mCurMsg.opcode;
    std::memset(&c->mCurMsg, 0, sizeof c->mCurMsg);
    if (c->mCurElm) {
        c->mCurElm->Release();
        c->mCurElm = nullptr;
    }
    if (op == kOpDisconnect || op == kOpQuit) {
        WSleep(gParams.closeDelayMs);
        RQXCloseConnection(kMgErrNone);
        return;
    }
    WNoteEventPending();
}

// 0 written or pending; 1 when the state forbids writing.
MgErr SendMessageString(RTEmbConnection* c) {
    PrintMessage(0, c);
    int32 size = c->mBytesToWrite;
    if (!RTConnectionActive() || size == 0) {
        if (c->mCurElm) {
            c->mCurElm->Release();
            c->mCurElm = nullptr;
        }
        c->mBytesToWrite = 0;
        return kMgErrNone;
    }
    if (c->mByteSwap) EndianizePacket(*c->mWriteBuffer, size);
    if (c->mState != kConnStateIdle && c->mState != kConnStateReading) {
        DWarn("SendMessageString: bad state");
        return kMgErrArg;
    }
    c->mState = ConnStateStartWrite(c->mState);
    QxTrace(kQxTraceHostWrite, uInt32(size));
    const MgErr r =
        NCWrite2(c->mStream, *c->mWriteBuffer, &size, gParams.writeTimeoutMs, WriteCallback, int32(c->mConnId));
    if (r == kNCErrPending) return kMgErrNone;
    WriteComplete(c, r); // may close the connection
    return kMgErrNone;
}

} // namespace

MgErr RQXWritePendingMsges() {
    if (gOverflow.load() && gConn) {
        // A host that stopped reading: its queue reached the limit.
        gOverflow.store(0);
        DWarn("RQXWritePendingMsges: host write queue full; closing the connection");
        RQXCloseConnection(kNCErrNoBuffers);
        return kNCErrNoBuffers;
    }
    gOverflow.store(0);
    // Bounded by the queue's length at entry, and by a share per pass: each
    // message is a send of its own, and a full queue (thousands) written in
    // one pass would keep the host's commands, a disconnect among them, and
    // every other event waiting until the whole queue had gone (minutes on
    // a slow or loaded controller). The main loop comes back at once while
    // writes are pending.
    const int32 queued = gConn ? gConn->WriteQueue().Count() : 0;
    const int32 atEntry = queued < kRQXWritesPerPass ? queued : kRQXWritesPerPass;
    for (int32 n = 0; n < atEntry; ++n) {
        RTEmbConnection* c = gConn;
        if (!RTConnectionActive() || !c || c->WriteQueue().Count() == 0) break;
        if (c->mState == kConnStateWriting || c->mState == kConnStateReadWrite) {
            if (c->mBytesToWrite == 0 && c->mCurElm) DWarn("Trying write with empty msg packet");
            break;
        }
        if (c->mState != kConnStateIdle && c->mState != kConnStateReading) break;
        if (c->mBytesToWrite != 0) {
            DWarn("A non-empty msg packet was not sent");
            return kMgErrArg;
        }
        c->mCurElm = c->WriteQueue().PopFront();
        if (!c->mCurElm) break;
        int32 size = 0;
        c->BuildCurrentPacket(&size);
        if (SendMessageString(c) != kMgErrNone) return kMgErrArg;
    }
    return kMgErrNone;
}

// ---- Closing -------------------------------------------------------------------------------------------------

namespace {

// What is still queued for the host of a closing connection: its
// acknowledgements (they answer its sequence numbers) and the debug
// messages for it. The next host must not receive them.
Bool32 QueuedForTheHost(const WEventRec* ev, void*) {
    return ev->kind == kRQXEvKindInternal && ev->data[0] == kRQXSubAck;
}

} // namespace

MgErr RQXCloseConnection(MgErr err) {
    (void)err;
    if (gClosing) {
        int32 zero = 0;
        gLastError.compare_exchange_strong(zero, kNCErrClosed);
        return kMgErrNone;
    }
    gClosing = 1;
    gProtoState.store(kRQXProtoClosed);
    int32 zero = 0;
    gLastError.compare_exchange_strong(zero, kNCErrClosed);
    gHostAddr = 0;
    MgErr answer = kMgErrNone;
    RTEmbConnection* c = gConn;
    if (c) {
        if (c->mStream) {
            if (MgErr e = NCClose(c->mStream)) DPrintf("Error %d closing the connection", int(e));
            c->mStream = 0;
        }
        c->mState = kConnStateClosing;
        // VIs, channels, tags and observers let go of the connection before
        // it is deleted (observers are replaced first, so none points at it).
        // Then channels, synchronous calls and tags.
        answer = gRQXHandlerSeams.Now().connectionClosing(c);
    }
    if (gChannelJar) {
        MCDisposeJar(gChannelJar);
        gChannelJar = nullptr;
    }
    if (c) WEventQueuePurge(&QueuedForTheHost, nullptr);
    if (c) {
        SetCurrent(nullptr); // invariant 1: no poster can reach c from here on
        c->DeleteSelf();
    }
    gOverflow.store(0);
    gClosing = 0;
    return answer;
}

// ---- Application events ------------------------------------------------------------------------------------

bool RQXHandleAppEvent(WEventRec* ev) {
    if (!ev) return false;
    if (ev->kind == kRQXEvKindRemote && ev->data[0] == kRQXSubReadAgain) {
        RTEmbConnection* c = Resolve(uInt32(ev->data[1]), true);
        if (c && c == gConn) RQXReadPendingMsges();
        return true;
    }
    if (ev->kind == kRQXEvKindRemote && ev->data[0] == kRQXSubRemoteVIEvent) {
        gRQXHandlerSeams.Now().remoteVIEvent(ev);
        return true;
    }
    if (ev->kind == kRQXEvKindInternal && ev->data[0] == kRQXSubAck) {
        // The event record is packed: its words are copied out aligned.
        int32 words[6];
        std::memcpy(words, &ev->data[2], sizeof words);
        RQXFinishWriteToFiFoQue(ev->data[1], words);
        return true;
    }
    return false;
}
