// Remote-panel connections: the objects, the connection jar, take-over from
// the HTTP server, the read and write machines, posting with flow control,
// the sequence window, closing and deletion.
//
// Calls the NC layer (reads, writes, close), the event queue (read and write
// events, the posted deletion), the access tables through the HTTP server's
// host table (fplog.cpp's handshake) and the message set (fpmsgset.h) for
// the VI references a closing connection releases and the remote VI events.
//
// Threads and locks: everything here runs on the main thread (NC completions
// of ordinary connections run in its occurrence step). The FP server lock is
// taken only around the VI-reference entries, which execution threads read;
// each write queue has its own lock (protoconn.cpp).
//
// Reading, one packet at a time:
//
//     idle --what has come of a header (no bound once accepted)--> rest of it (headerTimeoutMs)
//          --tail 0--> StandardizePacket, CommandAction, next read from an event
//          --tail > 0 (capped)--> body (bodyTimeoutMs) --> StandardizePacket, CommandAction
//
// Until the handshake is accepted every read is bounded by what remains of
// handshakeTimeoutMs, and only opcodes 0 and 1 are handled.
//
// Invariants:
//   1. A connection is in gConns exactly while its cookie is live.
//   2. A connection is deleted only from FPConnDeleteSelf (a posted
//      procedure) or FPServerUninit, never inside a step that may still use it.
//   3. Only one read and one write are outstanding per connection.
#include "qxsource/hostproto/fpconn.h"
#include "qxsource/hostproto/fpmsgset.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/memory/memory.h"
#include "mgsource/network/connect.h"
#include "mgsource/settings/config.h"
#include "mgsource/threads/thread.h"
#include "qxapi/cookie.h"
#include "qxapi/timemgr.h"
#include "qxapi/window.h"
#include "qxsource/conn/accessnames.h"
#include "qxsource/exec/vistate.h"
#include "qxsource/hostproto/fplog.h"
#include "rtproxy/rtproxysock.h"

namespace {

// What a queued element owns goes back through the message set.
void ReleaseQueued(FPProtoMsg* msg) {
    FPMsgRelease(msg);
}

} // namespace

namespace {

constexpr uInt32 kLoopback = 0x7F000001;

MCCookieJar gJar = nullptr;
ThMutex gFPLock = nullptr;
std::atomic<bool> gStarted{false}; // FPServerStarted reads it from any thread
int32 gShuttingDown = 0;
int32 gControlTimer = 0;
FPServerSettings gSettings;
FPServerParams gParams;
std::vector<FPServerConnection*> gConns;
// Some closed connection's deletion could not be posted (mDeletionOwed).
std::atomic<bool> gDeletionsOwed{false};

// The configuration key list entry's name (276-278, 293, 294): the list is
// not on this target, no entry has a name.
bool ConfigKeyName(int32, uChar name[256]) {
    if (name) name[0] = 0;
    return false;
}

int32 ReadSetting(int32 entry, int32 dflt) {
    uChar name[256] = {};
    if (!ConfigKeyName(entry, name) || name[0] == 0) return dflt;
    char key[256];
    std::memcpy(key, name + 1, name[0]);
    key[name[0]] = 0;
    int32 v = 0;
    if (CfgRead(kCfgInt32, key, &v) != kMgErrNone || v == 0) return dflt;
    return v;
}

bool IsFinal(const FPServerConnection* c, const FPProtoMsg& m) {
    switch (m.opcode) {
    case kFPOpClose:
    case kFPOpServerClose:
        return true;
    case kFPOpClosePanel:
    case kFPOpDisconnected:
        return c->VIRefCount() == 0;
    case kFPOpHandshakeReply:
        // A refused handshake is answered, then the connection ends.
        return c->mRefused != 0;
    default:
        return false;
    }
}

// What remains of the handshake bound, or -1 (no bound) once accepted.
int32 HandshakeLeftMs(const FPServerConnection* c) {
    if (c->mAccepted) return -1;
    const int32 used = int32(MilliSecs() - c->mTakenOverMs);
    return std::max<int32>(gParams.handshakeTimeoutMs - used, 1);
}

int32 Bounded(int32 ms, int32 handshakeLeft) {
    if (handshakeLeft < 0) return ms;
    return ms < 0 ? handshakeLeft : std::min(ms, handshakeLeft);
}

FPServerConnection* AsServer(FPConnection* c) {
    return static_cast<FPServerConnection*>(c);
}

int32 FPReadComplete(FPConnection* conn, MgErr err);
void ReadCallback(NCEvt* evt, uInt32);
void WriteCallback(NCEvt* evt, uInt32);
MgErr FPWriteComplete(FPConnection* conn, MgErr err);

// Starts a read of n bytes at buf (mode: standard, or immediate for the
// start of a header); the completion resumes at step with the byte count in
// mLastReadDone. 1: completed and the step asks for the next packet; 0:
// pending or closed.
int32 StartRead(FPConnection* conn, uChar* buf, int32 n, int32 timeoutMs, int32 (*step)(ProtocolConnection*, MgErr),
                int32 mode = kNCReadStandard) {
    const int32 s = conn->mState;
    if (s != kConnStateIdle && s != kConnStateWriting) {
        DWarn("FPReadHeaderCallBack: conn already reading?");
        FPConnectionClose(conn, kMgErrGeneric);
        return 0;
    }
    conn->mState = ConnStateStartRead(s);
    conn->mReadCompletion = step;
    int32 len = n;
    const MgErr r = NCRead2(conn->mStream, buf, &len, timeoutMs, ReadCallback, int32(conn->mConnId), mode);
    conn->mLastReadDone = len;
    if (r == kMgErrNone && len > 0) conn->mLastInputMs = MilliSecs();
    if (r == kMgErrNone) return FPReadComplete(conn, kMgErrNone);
    if (r == kNCErrPending) return 0;
    DPrintf("FPReadPendingMsges Fails err = %ld, Close connection", long(r));
    FPReadComplete(conn, r);
    return 0;
}

int32 BodyStep(ProtocolConnection* pc, MgErr err) {
    auto* c = static_cast<FPConnection*>(pc);
    if (err) return c->CommandAction(err);
    // The header is still in wire order here: the body's size is taken from
    // it as the reader read it, never from the word as it lies in memory.
    if (MgErr e = FPStandardizeReceived(&c->mHeader, *c->mReadBuffer, DSGetHandleSize(c->mReadBuffer))) {
        DPrintf("FPReadComplete: packet of opcode %ld refused, its lengths do not fit its body; closing",
                long(c->HeaderW(kFPWOpcode)));
        FPConnectionClose(c, e);
        return 0;
    }
    return c->CommandAction(kMgErrNone);
}

int32 HeaderStep(ProtocolConnection* pc, MgErr err) {
    auto* c = static_cast<FPConnection*>(pc);
    auto* sc = AsServer(c);
    if (err) return c->CommandAction(err);
    if (c->mHeaderPart == 0) {
        // The header has started (what came at once is in): the rest of it
        // is bounded.
        const int32 got = std::clamp<int32>(c->mLastReadDone, 0, kFPHeaderSize);
        c->mHeaderPart = 1;
        if (got < kFPHeaderSize)
            return StartRead(c, reinterpret_cast<uChar*>(&c->mHeader) + got, kFPHeaderSize - got,
                             Bounded(gParams.headerTimeoutMs, HandshakeLeftMs(sc)), HeaderStep);
    }
    c->mHeaderPart = 0;
    const int32 tail = FPWireTailSize(c->mHeader);
    if (tail == 0) {
        FPStandardizeReceived(&c->mHeader, nullptr, 0);
        return c->CommandAction(kMgErrNone);
    }
    // The body's size comes from the wire: checked before anything is
    // allocated or read for it.
    if (tail < 0 || tail > gParams.maxTailBytes) {
        DPrintf("FPReadHeaderCallBack: body of %ld bytes refused (limit %ld); closing", long(tail),
                long(gParams.maxTailBytes));
        FPConnectionClose(c, kMgErrCorrupt);
        return 0;
    }
    if (DSGetHandleSize(c->mReadBuffer) < tail && DSSetHandleSize(c->mReadBuffer, tail) != kMgErrNone) {
        FPConnectionClose(c, kMgErrMemFull);
        return 0;
    }
    return StartRead(c, *c->mReadBuffer, tail, Bounded(gParams.bodyTimeoutMs, HandshakeLeftMs(sc)), BodyStep);
}

int32 FPReadComplete(FPConnection* conn, MgErr err) {
    const int32 s = conn->mState;
    const uInt32 id = conn->mConnId;
    if (s == kConnStateReading || s == kConnStateReadWrite) {
        conn->mState = ConnStateEndRead(s);
    } else if (s != kConnStateClosing) {
        DWarn("FPReadComplete: bad state");
        FPConnectionClose(conn, kMgErrGeneric);
        return 0;
    }
    auto step = conn->mReadCompletion;
    conn->mReadCompletion = nullptr;
    int32 result = step ? step(conn, err) : 0;
    if (err) {
        FPConnectionClose(conn, err);
        return 0;
    }
    // The connection object lives until its posted deletion runs.
    if (!FPResolveConnID(id)) return 0;
    const int32 st = conn->mState;
    if (conn->mClosingBit || st == kConnStateClosing || st == kConnStateNotConnected) return 0;
    if (result == 1 && conn->mHeaderPart == 0) {
        const int32 op = conn->HeaderW(kFPWOpcode);
        if ((op == kFPOpClosePanel || op == kFPOpDisconnected) && conn->VIRefCount() == 0) {
            FPConnectionClose(conn, kMgErrArg);
            return 0;
        }
    }
    return result;
}

FPServerConnection* ConnOfCompletion(const NCEvt* evt) {
    FPServerConnection* c = FPResolveConnID(uInt32(evt->userData));
    if (!c || c->mClosingBit || c->mState == kConnStateClosing) return nullptr;
    return c;
}

void ReadCallback(NCEvt* evt, uInt32 nc) {
    FPServerConnection* c = ConnOfCompletion(evt);
    if (!c) return;
    if (evt->what != kNCReadDone) DPrintf("FPPReadPendingMsgesCallBack: read should be completed");
    if (evt->err) {
        if (!gShuttingDown) DPrintf("FPPReadPendingMsgesCallBack Fails err = %ld, Close Connection", long(evt->err));
        FPReadComplete(c, evt->err);
        return;
    }
    if (nc != c->mStream) DPrintf("FPPReadPendingMsgesCallBack: connInfoP->m_nc != nc");
    c->mLastReadDone = evt->u.io.done;
    if (evt->u.io.done > 0) c->mLastInputMs = MilliSecs();
    // The next packet is read from the main loop, never from here.
    if (FPReadComplete(c, kMgErrNone) == 1) FPPostMessageToRead(c->mConnId);
}

MgErr FPWriteData(FPConnection* conn) {
    if (conn->mBytesToWrite < 1) return kMgErrNone;
    const int32 s = conn->mState;
    if (s != kConnStateIdle && s != kConnStateReading) {
        DWarn("FPWriteData: bad state");
        FPConnectionClose(conn, kMgErrGeneric);
        return kMgErrArg;
    }
    uChar* buf = *conn->mWriteBuffer;
    const int32 size = conn->mBytesToWrite;
    StandardizePacket(reinterpret_cast<FPPacketHeader*>(buf), size >= kFPHeaderSize + 1 ? buf + kFPHeaderSize : nullptr,
                      size - kFPHeaderSize, kFPToWire);
    conn->mState = ConnStateStartWrite(s);
    int32 len = size;
    const MgErr r = NCWrite2(conn->mStream, buf, &len, gParams.writeTimeoutMs, WriteCallback, int32(conn->mConnId));
    if (r == kMgErrNone) return FPWriteComplete(conn, kMgErrNone);
    if (r == kNCErrPending) {
        auto* sc = AsServer(conn);
        sc->mWriteStartSecs = FPNowSecs();
        sc->mWriteInProgress = 1;
        return kNCErrPending;
    }
    return FPWriteComplete(conn, r);
}

MgErr FPWriteComplete(FPConnection* conn, MgErr err) {
    auto* sc = AsServer(conn);
    if (err) {
        if (gParams.errorCloseDelayMs > 0) WSleep(gParams.errorCloseDelayMs);
        FPConnectionClose(conn, err);
        return err;
    }
    const int32 s = conn->mState;
    if (s == kConnStateWriting || s == kConnStateReadWrite) {
        conn->mState = ConnStateEndWrite(s);
    } else if (s != kConnStateClosing) {
        DWarn("FPWriteComplete: bad state");
        FPConnectionClose(conn, kMgErrGeneric);
        return kMgErrArg;
    }
    LogNetTraffic(sc, conn->mCurMsg.opcode, conn->mBytesToWrite, 0);
    conn->mBytesToWrite = 0;
    const bool final = IsFinal(sc, conn->mCurMsg);
    std::memset(&conn->mCurMsg, 0, sizeof conn->mCurMsg);
    if (final) {
        FPConnectionClose(conn, kMgErrArg);
        return kMgErrNone;
    }
    FPPostMessageToWrite(conn->mConnId);
    return kMgErrNone;
}

void WriteCallback(NCEvt* evt, uInt32) {
    FPServerConnection* c = ConnOfCompletion(evt);
    if (!c) return;
    if (evt->err) DPrintf("FPWriteCallBack err = 0x%lx", long(evt->err));
    c->mWriteStartSecs = 0;
    c->mWriteInProgress = 0;
    FPWriteComplete(c, evt->err);
}

bool FPConnCanWrite(FPConnection* conn) {
    const int32 s = conn->mState;
    if (s == kConnStateCannotWrite || s == kConnStateClosing || s == kConnStateNotConnected) return false;
    if (s == kConnStateWriting || s == kConnStateReadWrite) {
        if (conn->mBytesToWrite == 0) DWarnInternal("FPConnCanWrite: invalid write data size.");
        return false;
    }
    if (conn->mBytesToWrite != 0) DWarnInternal("FPConnCanWrite: invalid write data size.");
    const ConnWriteQueElm* head = conn->WriteQueue().Head();
    if (!head) return false;
    switch (head->Opcode()) {
    case kFPOpClose:
    case kFPOpServerClose:
    case kFPOpClosePanel:
    case kFPOpAck:
    case kFPOpDisconnected:
        return true;
    default:
        return conn->mWindowOpen != 0;
    }
}

void PostDeleteSelf(int32 id, int32, int32, int32) {
    FPConnDeleteSelf(uInt32(id));
}

void DestroyNow(FPServerConnection* c) {
    if (c->mState != kConnStateClosing) {
        c->mState = kConnStateClosing;
        if (c->mStream) NCClose(c->mStream);
        c->mStream = 0;
    }
    delete c;
}

// The address the engine's own host name has, from the name cache (never
// waiting on the network); 0 when not known yet.
uInt32 OwnAddress() {
    char host[256] = {};
    if (QXWS_gethostname(host, int32(sizeof host - 1)) != 0 || !host[0]) return 0;
    std::vector<uInt32> addrs;
    if (QxAccessNamesForward(host, &addrs, 0) != QxNameState::kFound || addrs.empty()) return 0;
    return addrs[0];
}

} // namespace

// ---- Settings, parameters, seams -------------------------------------------------------

FPServerSettings FPGetSettings() {
    return gSettings;
}
void FPSetSettings(const FPServerSettings& s) {
    gSettings = s;
}
void FPSetParams(const FPServerParams* params) {
    gParams = params ? *params : FPServerParams{};
}
FPServerParams FPGetParams() {
    return gParams;
}
uInt32 FPNowSecs() {
    return gParams.clockSecs ? gParams.clockSecs() : TimeInSecs();
}

ThMutex FPServerLock() {
    return gFPLock;
}

// ---- Connection objects --------------------------------------------------------------------

FPConnection::FPConnection(ConstPStr name, uInt32 peerAddress, int32 peerPort, uInt32 nc)
    : ProtocolConnection(name, peerAddress, peerPort) {
    mStream = nc;
    mReadBuffer = DSNewHandle(kFPBufferSize);
    mWriteBuffer = DSNewHandle(kFPBufferSize);
    FPElemPoolCreate();
}

FPConnection::~FPConnection() {
    if (mConnId && gJar && MCDisposeCookie(gJar, mConnId, nullptr) != kMgErrNone)
        DPrintf("~FPConnection: can't dispose connection cookie");
    mConnId = 0;
    if (mWriteBuffer) DSDisposeHandle(mWriteBuffer);
    if (mReadBuffer) DSDisposeHandle(mReadBuffer);
    mWriteBuffer = mReadBuffer = nullptr;
    FPTrafficFree(&mSentTraffic);
    FPTrafficFree(&mRecvTraffic);
}

int32 FPConnection::SecondSize() const {
    return std::min<int32>(mReadBuffer ? DSGetHandleSize(mReadBuffer) : 0, HeaderW(5));
}

ConnWriteQueElm* FPConnection::NewWriteElement() {
    try {
        return new FPConnWriteQueElm();
    } catch (...) {
        return nullptr;
    }
}

ConnWriteQueElm* FPConnection::NewWriteElement(const FPProtoMsg& msg) {
    try {
        return new FPConnWriteQueElm(msg);
    } catch (...) {
        return nullptr;
    }
}

UPtr FPConnection::BuildCurrentPacket(int32* size) {
    int32 n = 0;
    if (BuildPacket(&mCurMsg, mWriteBuffer, &n) == 0 || n < kFPHeaderSize) n = 0;
    if (n > 0) {
        // The sequence window: the packet whose building closes it still goes.
        const uInt32 used = mPacketSeq - 1;
        if (mLastServerSeqAcked + uInt32(kFPWindow) < used && mWindowOpen) {
            mWindowOpen = 0;
            static_cast<FPServerConnection*>(this)->mWindowClosedSecs = FPNowSecs();
        }
    }
    mBytesToWrite = n;
    if (size) *size = n;
    return mWriteBuffer ? *mWriteBuffer : nullptr;
}

ProtocolConnection* FPConnection::ResolveConnID(uInt32 id) {
    return FPResolveConnID(id);
}

FPServerConnection::FPServerConnection(ConstPStr name, uInt32 peerAddress, int32 peerPort, uInt32 nc)
    : FPConnection(name, peerAddress, peerPort, nc) {}

FPServerConnection::~FPServerConnection() {
    // No caller keeps waiting for an answer this connection cannot bring.
    mPending.Cancel(nullptr);
    for (PendingCall& p : mPendingCalls) {
        p.ref->Finish();
        delete p.ref;
    }
    mPendingCalls.clear();
    {
        ThMutexLock hold(gFPLock);
        for (VIRefEntry& e : mVIRefs)
            if (e.xValues) DSDisposeHandle(e.xValues);
        mVIRefs.clear();
    }
    gConns.erase(std::remove(gConns.begin(), gConns.end(), this), gConns.end());
}

int32 FPServerConnection::CanClose() {
    FPProtoMsg m;
    FPMsgInit(this, &m, kFPOpServerClose, 0, 0);
    m.arg2 = 0;
    return PostMessage(&m, 0) == kMgErrNone ? 0 : 1;
}

void FPServerConnection::CloseSelf(MgErr) {
    while (!mVIRefs.empty()) {
        int32 ref;
        {
            ThMutexLock hold(gFPLock);
            VIRefEntry& e = mVIRefs.back();
            ref = e.ref;
            if (e.xValues) DSDisposeHandle(e.xValues);
            mVIRefs.pop_back();
        }
        if (!FPMsgReleaseVIRef(this, ref)) DWarnInternal("FPServerConnection::CloseSelf: could not resolve VI ref");
    }
    mPending.Cancel(nullptr);
    FPPLogAccess(this, nullptr, kFPLogConnClosed, 0, "");
}

MgErr FPServerConnection::AddVIRef(int32 ref, void* vi) {
    ThMutexLock hold(gFPLock);
    try {
        mVIRefs.push_back({ref, 0, nullptr, vi});
    } catch (...) {
        return kMgErrMemFull;
    }
    return kMgErrNone;
}

void FPServerConnection::DeleteVIRef(int32 ref) {
    ThMutexLock hold(gFPLock);
    for (size_t i = 0; i < mVIRefs.size(); i++) {
        if (mVIRefs[i].ref != ref) continue;
        if (mVIRefs[i].xValues) DSDisposeHandle(mVIRefs[i].xValues);
        mVIRefs.erase(mVIRefs.begin() + long(i));
        return;
    }
}

int32 FPServerConnection::RefOfVI(const void* vi) {
    if (!vi) return 0;
    ThMutexLock hold(gFPLock);
    for (const VIRefEntry& e : mVIRefs)
        if (e.vi == vi) return e.ref;
    return 0;
}

int32 FPServerConnection::FindVIRef(int32 ref) const {
    for (size_t i = 0; i < mVIRefs.size(); i++)
        if (mVIRefs[i].ref == ref) return int32(i);
    return -1;
}

int32 FPServerConnection::BuildPacket(FPProtoMsg* msg, UHandle packet, int32* size) {
    *size = 0;
    if (!msg || !packet) return 0;
    if (msg->opcode < kFPOpHandshakeReply) return 0; // client-side opcodes are never built here
    if (FPBuildTransportPacket(this, msg, packet, size)) return 1;
    if (FPMsgBuild(this, msg, packet, size)) return 1;
    DWarnInternal("FPServerConnection::BuildPacket: unrecognized op code");
    *size = 0;
    return 0;
}

MgErr FPServerConnection::PostMessage(FPProtoMsg* msg, int32 atHead) {
    auto drop = [msg] { FPMsgRelease(msg); };
    if (mState == kConnStateNotConnected || mState == kConnStateClosing) {
        drop();
        return kNCErrClosed;
    }
    const uInt32 now = FPNowSecs();
    const uInt32 stall = uInt32(std::max(gSettings.stallSecs, 1));
    if ((!mWindowOpen && mWindowClosedSecs + stall < now) || (mWriteInProgress && mWriteStartSecs + stall < now)) {
        DPrintf("FPServerConnection::PostMessage: client stalled for more than %ld s; closing", long(stall));
        drop();
        FPConnectionClose(this, kMgErrArg);
        return kMgErrNone;
    }
    if (!mPostingEnabled) {
        drop();
        return kMgErrNone;
    }
    ConnWriteQueElm* e = NewWriteElement(*msg);
    if (!e) {
        drop();
        return kMgErrMemFull;
    }
    MgErr err = WriteQueue().Enqueue(e, 1, atHead);
    if (!err && WriteQueue().Count() >= gSettings.queueLimit) {
        FPProtoMsg full;
        FPMsgInit(this, &full, kFPOpServerClose, 0, 0);
        full.arg2 = 1;
        if (ConnWriteQueElm* f = NewWriteElement(full)) err = WriteQueue().Enqueue(f, 0, 0);
        mPostingEnabled = 0;
        DPrintf("FPServerConnection::PostMessage: write queue full (%ld); the connection closes",
                long(gSettings.queueLimit));
    }
    if (err) return err;
    return FPPWritePendingMsges(this);
}

MgErr FPQueueMessage(FPServerConnection* conn, FPProtoMsg* msg) {
    auto drop = [msg] { FPMsgRelease(msg); };
    if (!conn || conn->mState == kConnStateNotConnected || conn->mState == kConnStateClosing || conn->mClosingBit ||
        !conn->mPostingEnabled) {
        drop();
        return kNCErrClosed;
    }
    ConnWriteQueElm* e = conn->NewWriteElement(*msg);
    if (!e) {
        drop();
        return kMgErrMemFull;
    }
    // Past the limit the main thread's next post closes the connection.
    if (MgErr err = conn->WriteQueue().Enqueue(e, 1, 0)) return err;
    return FPPostMessageToWrite(conn->mConnId);
}

// ---- Packets the transport builds ------------------------------------------------------------

int32 FPBuildTransportPacket(FPConnection* conn, FPProtoMsg* msg, UHandle packet, int32* size) {
    switch (msg->opcode) {
    case kFPOpHandshakeReply:
    case kFPOpServerClose:
    case kFPOpAck:
    case 18:
    case 21:
    case 28:
    case 33:
    case 36:
    case 54:
    case kFPOpDisconnected:
    case 64:
        break;
    default:
        return 0;
    }
    if (DSGetHandleSize(packet) < kFPHeaderSize && DSSetHandleSize(packet, kFPHeaderSize) != kMgErrNone) return 0;
    FPPacketHeader h = {};
    h.w[kFPWViRef] = uInt32(msg->viRef);
    h.w[kFPWSequence] = conn->mPacketSeq++;
    h.w[kFPWOpcode] = uInt32(msg->opcode);
    h.w[kFPWArg1] = uInt32(msg->arg1);
    h.w[kFPWArg2] = uInt32(msg->arg2);
    if (msg->opcode == kFPOpHandshakeReply) h.w[5] = uInt32(msg->M(0));
    std::memcpy(*packet, &h, sizeof h);
    *size = kFPHeaderSize;
    return 1;
}

// ---- Server start and stop ------------------------------------------------------------------

MgErr InitFPServer() {
    if (gStarted) return kMgErrNone;
    if (!gJar) gJar = MCNewJar();
    if (!gJar) {
        DPrintf("FP Server: can't start listener; err=%ld", long(kMgErrMemFull));
        return kMgErrMemFull;
    }
    if (!gFPLock && ThMutexCreate(&gFPLock, "FPServerLock") != kMgErrNone) return kMgErrMemFull;
    if (MgErr err = FPElemPoolCreate()) return err;
    gShuttingDown = 0;
    gControlTimer = 0;
    FPSetNetLoadLogging(0);
    gSettings.bucketSecs = ReadSetting(276, 1);
    gSettings.setting277 = ReadSetting(277, 20);
    gSettings.controlSecs = ReadSetting(278, 300);
    gSettings.stallSecs = ReadSetting(293, 60);
    gSettings.queueLimit = ReadSetting(294, 500);
    gStarted = true;
    return kMgErrNone;
}

int32 FPDefaultControlTime() {
    return gSettings.controlSecs;
}

void CleanUPFPPConnections() {
    gShuttingDown = 1;
    FPPCloseConnections();
}

void FPPCloseConnections() {
    if (!gJar) return;
    UHandle list = nullptr;
    if (MCGetCookieList(gJar, &list) != kMgErrNone || !list) {
        DPrintf("CleanUPFPPConnections: error getting cookie list");
        return;
    }
    int32 n = 0;
    std::memcpy(&n, *list, 4);
    std::vector<uInt32> ids(size_t(std::max(n, 0)));
    if (n > 0) std::memcpy(ids.data(), *list + 4, size_t(n) * 4);
    AZDisposeHandle(list);
    for (uInt32 id : ids) {
        FPServerConnection* c = FPResolveConnID(id);
        if (c && !c->mClosingBit && c->mState != kConnStateClosing) FPConnectionClose(c, kMgErrNone);
    }
}

bool FPServerStarted() {
    return gStarted.load();
}

void FPServerUninit() {
    gShuttingDown = 1;
    // What the main loop did not get to delete goes now.
    while (!gConns.empty())
        DestroyNow(gConns.back());
    if (gJar) {
        MCDisposeJar(gJar);
        gJar = nullptr;
    }
    if (gFPLock) {
        ThMutexDestroy(gFPLock);
        gFPLock = nullptr;
    }
    gStarted = false;
}

// ---- Connections ---------------------------------------------------------------------------------

MgErr FPPTakeOverConnection(uInt32 nc, ConstPStr name, uInt32 peerAddress, int32 peerPort) {
    if (!gStarted || gShuttingDown) return kMgErrNotSupported;
    if (int32(gConns.size()) >= gParams.maxConnections) {
        DPrintf("FPPTakeOverConnection: %ld remote-panel connections open; refused", long(gConns.size()));
        return kMgErrTooManyFiles;
    }
    int32 fromClient = 0;
    for (const FPServerConnection* open : gConns)
        if (open->mRealPeerAddr == peerAddress && !open->mClosingBit) fromClient++;
    if (fromClient >= std::max(gParams.maxPerClient, 1)) {
        DPrintf("FPPTakeOverConnection: %ld remote-panel connections of %ld.%ld.%ld.%ld open; refused",
                long(fromClient), long(peerAddress >> 24), long((peerAddress >> 16) & 255),
                long((peerAddress >> 8) & 255), long(peerAddress & 255));
        return kMgErrTooManyFiles;
    }
    // The peer is recorded under the machine's own address when it is this
    // machine, but every check uses the address it really came from.
    uInt32 shown = peerAddress;
    if (peerAddress == kLoopback)
        if (uInt32 own = OwnAddress()) shown = own;
    auto* c = new (std::nothrow) FPServerConnection(name, shown, peerPort, nc);
    if (!c) return kMgErrMemFull;
    c->mRealPeerAddr = peerAddress;
    FPServerConnection* self = c;
    c->mConnId = MCNewCookie(gJar, &self);
    if (!c->mConnId || !c->mReadBuffer || !c->mWriteBuffer) {
        c->mStream = 0; // the HTTP server closes the stream on failure
        delete c;
        return kMgErrMemFull;
    }
    gConns.push_back(c);
    c->mState = kConnStateIdle;
    c->mTakenOverMs = MilliSecs();
    c->mLastInputMs = c->mTakenOverMs;
    int32 on = 1;
    if (MgErr err = NCSetOption(nc, 0, &on))
        DPrintf("FPPTakeOverConnection: couldn't set nodelay option; err=%ld", long(err));
    FPReadPendingMsges(c);
    return kMgErrNone;
}

bool FPPYieldIdlest(int32 idleMs) {
    if (idleMs < 0 || !gStarted || gShuttingDown) return false;
    const uInt32 now = MilliSecs();
    FPServerConnection* idlest = nullptr;
    for (FPServerConnection* c : gConns) {
        if (c->mClosingBit || c->mState == kConnStateClosing || c->mState == kConnStateNotConnected) continue;
        if (!idlest || MillisecCmp(c->mLastInputMs, idlest->mLastInputMs) < 0) idlest = c;
    }
    if (!idlest || MillisecCmp(now, idlest->mLastInputMs) < idleMs) return false;
    const uInt32 a = idlest->mRealPeerAddr;
    DPrintf("FPPYieldIdlest: the remote panel of %ld.%ld.%ld.%ld, silent for %ld ms, gives its place to a newcomer",
            long(a >> 24), long((a >> 16) & 255), long((a >> 8) & 255), long(a & 255),
            long(MillisecCmp(now, idlest->mLastInputMs)));
    // At once: a client that reads nothing would hold a graceful close.
    FPConnectionClose(idlest, kNCErrTimeout);
    return true;
}

FPServerConnection* FPResolveConnID(uInt32 id) {
    FPServerConnection* c = nullptr;
    if (!gJar || !id || MCGetCookieInfo(gJar, id, &c) != kMgErrNone || !c) {
        DPrintf("ResolveConnID: could not resolve 0x%08lx", static_cast<unsigned long>(id));
        return nullptr;
    }
    return c;
}

int32 FPConnectionClose(FPConnection* conn, MgErr err) {
    if (!conn) return 1;
    if (conn->mState == kConnStateNotConnected) {
        DPrintf("FPConnection::Close -> connection %lx already closed", static_cast<unsigned long>(conn->mConnId));
        return 1;
    }
    if (conn->mState == kConnStateClosing) return 0;
    if (err == kMgErrNone && conn->mState != kConnStateCannotWrite && !AsServer(conn)->mRefused) {
        // Graceful: opcode 16 goes out first; the write loop closes after it.
        if (conn->CanClose() == 0) return 0;
    }
    conn->mState = kConnStateClosing;
    conn->CloseSelf(err);
    if (conn->mStream) NCClose(conn->mStream);
    conn->mStream = 0;
    conn->mClosingBit = 1;
    // The deletion is posted; when the queue can take no post it is owed,
    // and the main loop's next pass does it.
    if (WPostProcEvent(PostDeleteSelf, 0, kWKeyLast, int32(conn->mConnId), 0, 0, 0) != kMgErrNone) {
        conn->mDeletionOwed = 1;
        gDeletionsOwed.store(true);
    }
    return 0;
}

void FPLookAtOwedDeletions() {
    if (!gDeletionsOwed.exchange(false)) return;
    // One at a time, the list looked at afresh: a deletion changes it. Each
    // deletion takes its connection off the list, so this ends.
    for (;;) {
        auto it = std::find_if(gConns.begin(), gConns.end(),
                               [](const FPServerConnection* c) { return c->mDeletionOwed != 0; });
        if (it == gConns.end()) return;
        FPServerConnection* c = *it;
        c->mDeletionOwed = 0;
        FPConnDeleteSelf(c->mConnId);
    }
}

void FPConnDeleteSelf(uInt32 id) {
    if (!gJar) return;
    FPServerConnection* c = FPResolveConnID(id);
    if (!c) return;
    if (c->mState != kConnStateClosing || !c->mClosingBit) DWarn("FPConnDeleteSelf: connection not closing???");
    c->DeleteSelf();
}

int32 FPConnectionCount() {
    return int32(gConns.size());
}

std::vector<uInt32> FPConnectionIds() {
    std::vector<uInt32> ids;
    for (FPServerConnection* c : gConns)
        ids.push_back(c->mConnId);
    return ids;
}

void FPMsgInit(FPConnection* conn, FPProtoMsg* msg, int32 opcode, int32 panelTag, int32 viRef) {
    std::memset(msg, 0, sizeof *msg);
    msg->msgNo = conn ? int32(conn->mMsgCounter++) : 0;
    msg->opcode = opcode;
    msg->panelTag = panelTag;
    msg->viRef = viRef;
    msg->timeStamp = MilliSecs();
}

// ---- Reading and writing ---------------------------------------------------------------------------

MgErr FPReadPendingMsges(FPConnection* conn) {
    if (!conn) return kNCErrClosed;
    if (conn->mState != kConnStateIdle && conn->mState != kConnStateWriting) return kMgErrNone;
    conn->mHeaderPart = 0;
    // Between packets a connection may idle without bound once accepted;
    // whatever part of the header is there completes this first read.
    const int32 r = StartRead(conn, reinterpret_cast<uChar*>(&conn->mHeader), kFPHeaderSize,
                              Bounded(-1, HandshakeLeftMs(AsServer(conn))), HeaderStep, kNCReadImmediate);
    if (r == 1) FPPostMessageToRead(conn->mConnId);
    return kMgErrNone;
}

MgErr FPPWritePendingMsges(FPConnection* conn) {
    if (!conn || conn->WriteQueue().Count() == 0) return kMgErrNone;
    MgErr r = kMgErrNone;
    // Bounded by the queue: each pass takes one element.
    for (int32 guard = conn->WriteQueue().Count(); guard > 0; --guard) {
        if (!FPConnCanWrite(conn)) break;
        ConnWriteQueElm* e = conn->WriteQueue().PopFront();
        if (!e) break;
        auto* fe = static_cast<FPConnWriteQueElm*>(e);
        std::memcpy(&conn->mCurMsg, &fe->mMsg, sizeof conn->mCurMsg);
        // What the message owns now belongs to the copy being built.
        fe->mMsg.opcode = -1;
        e->Release();
        const int32 op = conn->mCurMsg.opcode;
        int32 size = 0;
        conn->BuildCurrentPacket(&size);
        if (size == 0) {
            std::memset(&conn->mCurMsg, 0, sizeof conn->mCurMsg);
            break;
        }
        (void)op;
        r = FPWriteData(conn);
        if (r != kMgErrNone) break;
        if (conn->mState == kConnStateClosing) break;
    }
    return r == kNCErrPending ? kMgErrNone : r;
}

void FPPWriteAllPendingMsges() {
    // A write may close a connection, which only posts its deletion: the
    // list does not change during the walk, which therefore needs no copy
    // (nor memory) of it; its size is read again all the same.
    for (size_t i = 0; i < gConns.size(); ++i) {
        FPServerConnection* c = gConns[i];
        if (c->mState != kConnStateClosing) FPPWritePendingMsges(c);
    }
}

// ---- Events ---------------------------------------------------------------------------------------------

namespace {

MgErr PostFPEvent(const int32* words, int32 n) {
    WEventRec ev{};
    ev.kind = kFPEvKind;
    ev.window = WWindowFromValue(kWAppWindow);
    for (int32 i = 0; i < n && i < 8; ++i)
        ev.data[i] = words[i];
    const MgErr err = WEventQueuePost(&ev, 1, kWKeyLast);
    if (!err) WNoteEventPending();
    return err;
}

} // namespace

MgErr FPPostMessageToRead(uInt32 id) {
    const int32 w[2] = {kFPSubRead, int32(id)};
    const MgErr err = PostFPEvent(w, 2);
    if (err) DWarn("FPPostMessageToRead: error returned from WPostEventCI");
    return err;
}

MgErr FPPostMessageToWrite(uInt32 id) {
    const int32 w[2] = {kFPSubWrite, int32(id)};
    const MgErr err = PostFPEvent(w, 2);
    if (err) DWarn("FPPostMessageToWrite: error returned from WPostEventCI");
    return err;
}

MgErr FPPostRemoteVIEvent(int32 kind, void* vi, int32 arg) {
    const int32 w[6] = {kFPSubVIEvent, kind, int32(uInt32(uintptr_t(vi))), arg, 0, 0};
    const MgErr err = PostFPEvent(w, 6);
    if (err) DWarn("FPPostRemoteVIEvent: error returned from WPostEventCI");
    return err;
}

bool FPHandleAppEvent(WEventRec* ev) {
    if (!ev || ev->kind != kFPEvKind) return false;
    int32 words[6];
    std::memcpy(words, ev->data, sizeof words);
    const int32 sub = words[0];
    if (sub != kFPSubRead && sub != kFPSubWrite && sub != kFPSubVIEvent) return false;
    if (sub == kFPSubVIEvent) {
        FPHandleRemoteVIEvent(words[1], reinterpret_cast<void*>(intptr_t(words[2])), words[3], uInt32(words[4]),
                              words[5]);
        return true;
    }
    FPServerConnection* c = FPResolveConnID(uInt32(words[1]));
    if (!c || c->mClosingBit || c->mState == kConnStateClosing) return true;
    const MgErr r = sub == kFPSubRead ? FPReadPendingMsges(c) : FPPWritePendingMsges(c);
    if (r != kMgErrNone && r != kNCErrPending)
        DPrintf("FP %s event: error %ld", sub == kFPSubRead ? "read" : "write", long(r));
    return true;
}

void FPHandleRemoteVIEvent(int32 kind, void* vi, int32 arg, uInt32 connId, int32 readFlag) {
    switch (kind) {
    case kVINoteBroadcast:
    case kVINoteStateChange:
    case kVINoteBad:
    case kVINoteRegistration:
        if (FPMsgVIInMemory(vi)) FPMsgRemoteVIEvent(kind, vi, arg);
        break;
    default:
        DWarnInternal("HandleRemoteVIEvent: unrecognized event.");
        break;
    }
    if (readFlag)
        FPPostMessageToRead(connId);
    else
        DPrintf("Not posting message to read, Read must be pending");
}

const FPMsgReleaseSeams kFPMsgReleaseSeams{&ReleaseQueued};
