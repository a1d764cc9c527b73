// The TCP VI Server's connection layer: settings, the listener and its
// accept loop, server connections in the connection jar, header and payload
// reading with the validity checks, the write queue, the orderly close, the
// protocol log and the module's start, stop and status. What the server does
// with each complete message is in tcprequests.cpp.
//
// Calls the NC layer (connect.h), the access tables (access.h), the
// occurrence manager (greeting and accept timers), the file manager (log).
// No locks of its own: every entry runs on the thread that runs the NC
// layer's completions (the main thread), and so do posted requests.

#include "qxsource/server/tcpserver.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/network/connect.h"
#include "mgsource/network/wsocswch.h"
#include "mgsource/settings/config.h"
#include "mgsource/threads/thread.h"
#include "qxapi/events.h"
#include "qxapi/files.h"
#include "qxapi/memory.h"
#include "qxapi/occur.h"
#include "qxapi/strings.h"
#include "qxapi/timemgr.h"
#include "qxapi/window.h"
#include "qxsource/base/pref.h"
#include "qxsource/conn/accessnames.h"
#include "qxsource/conn/accesstables.h"
#include "qxsource/conn/connaccept.h"
#include "qxsource/conn/vref.h"
#include "qxsource/conn/vrefseams.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/server/appprops.h"
#include "qxsource/server/tcpserverint.h"
#include "qxsource/server/webint.h"

namespace tcpsrv {

Module& M() {
    static Module m;
    return m;
}

namespace {

constexpr int32 kTokenVerbose = 194;
constexpr int32 kTokenLogOn = 195;
constexpr int32 kTokenLogPath = 196;

// Between TCPServerInit and TCPServerUninit (TSAppMembersUp).
std::atomic<bool> gAppMembersUp{false};

void AcceptLoop();
void TSStartHeaderRead(ConnInfo* c);

// The ids of the connections in the jar; false when they cannot be had.
bool JarIds(std::vector<MCCookie>* ids) {
    UHandle list = nullptr;
    if (!M().jar || MCGetCookieList(M().jar, &list) != kMgErrNone || !list) return false;
    const int32 n = *reinterpret_cast<int32*>(*list);
    const auto* first = reinterpret_cast<const MCCookie*>(*list + sizeof(int32));
    ids->assign(first, first + n);
    AZDisposeHandle(list);
    return true;
}

// ---- Settings ----------------------------------------------------------------

bool TokenBool(int32 token, bool dflt) {
    const std::string key = PrefTokenName(token);
    return key.empty() ? dflt : CfgReadBool(key.c_str(), dflt);
}

uInt32 ReadListenAddress() {
    return ConnListenAddressSetting("The TCP VI Server", "server.tcp.ListenAddress");
}

constexpr uChar kAccessKey[] = "\x11server.tcp.access";

// The raw text of "server.tcp.access"; false when the key is missing.
bool ReadAccessKey(std::string* text) {
    text->clear();
    return CfgReadRaw(kAccessKey, text) == kMgErrNone;
}

// The host table from "server.tcp.access"; without the key, the local host
// (the listener is on loopback unless told otherwise).
MgErr BuildAccessTable() {
    Module& m = M();
    m.accessKeyPresent = ReadAccessKey(&m.accessKeyText);
    CPStrHandle list = nullptr;
    if (CfgRead(kCfgStrList, "server.tcp.access", &list) != kMgErrNone || !list) {
        if (list) AZDisposeHandle(reinterpret_cast<UHandle>(list));
        list = QxNewAccessList({"+127.0.0.1"});
        if (!list) return kMgErrMemFull;
    }
    const MgErr err = QXSSpecifyTcpAccess(&m.access, list);
    AZDisposeHandle(reinterpret_cast<UHandle>(list));
    m.accessBuilt = err == kMgErrNone;
    return err;
}

// The host list replaced while the listener runs (the application's TCP
// host list property writes the key): the table follows before a peer is
// checked.
void RefreshAccessTable() {
    Module& m = M();
    std::string text;
    const bool present = ReadAccessKey(&text);
    if (present == m.accessKeyPresent && text == m.accessKeyText) return;
    if (BuildAccessTable() != kMgErrNone)
        DPrintf("TCP VI Server: the new host list could not be compiled; peers refused");
}

// ---- Log -----------------------------------------------------------------------

std::string PathString(Path p) {
    return p ? Escape(qxweb::PathText(p)) : std::string("(none)");
}

void LogOpen(const std::string& reason) {
    Module& m = M();
    if (m.logOn) return;
    if (!m.logPath) {
        DPrintf("Could not create log file: NULL logPath");
        return;
    }
    File f = nullptr;
    // Always created anew.
    if (FCreateAlways(&f, m.logPath, FGetDefPerm(0), kFMOpenWrite, kFMDenyNone, nullptr) != kMgErrNone) {
        if (f) FMClose(f);
        DPrintf("Could not create log file at \"%s\"", PathString(m.logPath).c_str());
        return;
    }
    m.log = f;
    m.logOn = true;
    TSLogEntry(2, reason.c_str(), "Turning on logging.");
}

void LogClose(const std::string& reason) {
    Module& m = M();
    if (!m.logOn) return;
    TSLogEntry(2, reason.c_str(), "Turning off logging.");
    FMClose(m.log);
    m.log = nullptr;
    m.logOn = false;
}

// ---- Greeting bound ------------------------------------------------------------------

void GreetingTimedOut(void* arg) {
    ConnInfo* c = TSResolveConn(uInt32(reinterpret_cast<uintptr_t>(arg)));
    if (!c || c->mGreeted) return;
    c->LogMessage(0, "No greeting in time");
    TSCloseConnection(c, kNCErrTimeout);
}

void StopGreetingTimer(ServerConnection* s) {
    if (s->mGreetingHdlr) DeallocOccurHdlr(s->mGreetingHdlr);
    if (s->mGreetingOcc) DeallocOccur(s->mGreetingOcc);
    s->mGreetingHdlr = s->mGreetingOcc = 0;
}

// ---- Accepting --------------------------------------------------------------------------

// The server connections in the jar.
int32 ServerCount() {
    std::vector<MCCookie> ids;
    if (!JarIds(&ids)) return 0;
    int32 n = 0;
    for (MCCookie id : ids)
        if (ConnInfo* c = TSResolveConn(id); c && c->IsServer()) n++;
    return n;
}

// The server connections of one client address that are not closing.
int32 ClientCount(uInt32 addr) {
    std::vector<MCCookie> ids;
    if (!JarIds(&ids)) return 0;
    int32 n = 0;
    for (MCCookie id : ids)
        if (ConnInfo* c = TSResolveConn(id);
            c && c->IsServer() && c->mState != kConnStateClosing && c->mPeerAddr == addr)
            n++;
    return n;
}

// A full server: the client idle longest, if it has been idle at least
// idleYieldMs and has no request in progress, is closed to make room.
void MakeRoom() {
    const Module& m = M();
    if (m.params.idleYieldMs < 0) return;
    std::vector<MCCookie> ids;
    if (!JarIds(&ids)) return;
    const uInt32 now = MilliSecs();
    ServerConnection* oldest = nullptr;
    uInt32 oldestIdle = 0;
    for (MCCookie id : ids) {
        ConnInfo* c = TSResolveConn(id);
        if (!c || !c->IsServer() || c->mState == kConnStateClosing) continue;
        auto* s = static_cast<ServerConnection*>(c);
        const uInt32 idle = now - s->mLastActivity;
        if (s->mRequests > 0 || idle < uInt32(m.params.idleYieldMs)) continue;
        if (!oldest || idle > oldestIdle) {
            oldest = s;
            oldestIdle = idle;
        }
    }
    if (!oldest) return;
    if (TSLogWanted(2))
        TSLogEntry(2, "Making room", "closing the connection idle longest (%lu ms); client=\"%s\"",
                   (unsigned long)oldestIdle, LogText(oldest->mName).c_str());
    TSCloseConnection(oldest, kNCErrTimeout);
}

// A client that the host list refuses is reported whatever the switches,
// at most once a minute per address, so that a user whose client is turned
// away learns why, and a client that keeps knocking fills no log. The
// table holds the addresses reported within the last minute; when it is
// full of them, a new address goes unreported until a place is a minute
// old (the bound holds for every address).
constexpr uInt32 kRefusalReportMs = 60000;
struct RefusalReport {
    uInt32 addr = 0;
    uInt32 atMs = 0;
    bool used = false;
};
RefusalReport gRefusalReports[64];

void ReportRefused(uInt32 addr) {
    const uInt32 now = MilliSecs();
    RefusalReport* slot = nullptr;
    for (RefusalReport& r : gRefusalReports) {
        const bool fresh = r.used && now - r.atMs < kRefusalReportMs;
        if (fresh && r.addr == addr) return;
        if (!fresh && !slot) slot = &r;
    }
    if (!slot) return;
    *slot = RefusalReport{addr, now, true};
    DNotice("TCP VI Server: refused the connection from %s: server.tcp.access does not admit it (by default only "
            "127.0.0.1 is admitted); add the client to server.tcp.access in C:\\kq-rt.ini. Said once a minute "
            "per address",
            qxweb::DottedAddr(addr).c_str());
}

void NewServerConn(uInt32 nc, uInt32 addr) {
    Module& m = M();
    // The name cache never waits on the network: a name not known yet is
    // looked up in the background and the dotted form used meanwhile.
    // A heap too full for the name leaves the dotted form, which fits in the
    // string's own room.
    std::string name;
    try {
        if (QxAccessNamesReverse(addr, &name, 0) != QxNameState::kFound || name.empty()) name = qxweb::DottedAddr(addr);
    } catch (const std::bad_alloc&) {
        name = qxweb::DottedAddr(addr);
    }
    name.resize(std::min<size_t>(name.size(), 255));
    uChar pname[256];
    pname[0] = uChar(name.size());
    std::memcpy(pname + 1, name.data(), name.size());
    MgErr err = kMgErrNone;
    // One client holds no more than its own bound, whatever room is left:
    // the others keep theirs.
    const int32 fromClient = ClientCount(addr);
    if (fromClient >= std::max(m.params.maxPerClient, 1)) {
        DPrintf("TCP VI Server: %ld connections of %s open; the client's next is refused", long(fromClient),
                qxweb::DottedAddr(addr).c_str());
        if (TSLogWanted(2))
            TSLogEntry(2, "New incoming connection",
                       "CONNECTION FAILED; err=%ld; client=\"%s\" (%s): %ld connections open", long(kNCErrNoBuffers),
                       LogText(name.data(), name.size()).c_str(), qxweb::DottedAddr(addr).c_str(), long(fromClient));
        NCClose(nc);
        return;
    }
    int32 count = ServerCount();
    if (count >= m.params.maxConnections) {
        MakeRoom();
        count = ServerCount();
    }
    if (count < m.params.maxConnections) RefreshAccessTable();
    if (count >= m.params.maxConnections) err = kNCErrNoBuffers;
    // Every peer is checked: the table is built before the listener opens
    // and follows the host list.
    else if (!m.accessBuilt || !QXSTcpAccessAllowed(m.access, addr, m.paranoid ? 1 : 0))
        err = kVIRefErrRemoteRefused;
    ServerConnection* c = nullptr;
    if (!err) {
        c = new (std::nothrow) ServerConnection(pname, addr, nc);
        if (!c || !c->mConnId) {
            DPrintf("TSNewServerConn: Out of memory");
            delete c;
            c = nullptr;
            err = kMgErrMemFull;
        }
    }
    const std::string who = TSLogWanted(2) ? LogText(name.data(), name.size()) : std::string();
    const std::string dotted = qxweb::DottedAddr(addr);
    if (err == kVIRefErrRemoteRefused && m.accessBuilt) ReportRefused(addr);
    if (err) {
        TSLogEntry(2, "New incoming connection", "CONNECTION FAILED; err=%ld; client=\"%s\" (%s)", long(err),
                   who.c_str(), dotted.c_str());
        NCClose(nc);
        return;
    }
    int32 on = 1;
    if (MgErr e = NCSetOption(nc, 0, &on))
        DPrintf("ServerConnection ctor: couldn't set nodelay option; err=%ld", long(e));
    // The client has this long to greet.
    c->mGreetingOcc = AllocOccur();
    c->mGreetingHdlr = c->mGreetingOcc ? AllocOccurHdlr(c->mGreetingOcc, GreetingTimedOut,
                                                        reinterpret_cast<void*>(uintptr_t(c->mConnId)), nullptr)
                                       : 0;
    if (c->mGreetingHdlr) OnOccurrenceWithTimeout(c->mGreetingHdlr, 0, std::max(m.params.greetingTimeoutMs, 1));
    TSLogEntry(2, "New incoming connection", "CONNECTION ACCEPTED; client=\"%s\" (%s)", who.c_str(), dotted.c_str());
    TSStartHeaderRead(c);
}

void CloseListener() {
    Module& m = M();
    if (!m.listener) return;
    m.closing = true;
    NCClose(m.listener);
    m.listener = 0;
    m.actualPort = 0;
    m.closing = false;
}

void AcceptFailed(void*, MgErr err, bool inEvent) {
    Module& m = M();
    if (inEvent) {
        if (m.closing || !m.listener) return;
        DPrintf("TCP VI Server listener has closed with err %ld.", long(err));
    } else {
        DPrintf("Unexpected error %ld from NCWaitOnListen", long(err));
    }
    CloseListener();
}

// Takes what is waiting, a bounded number per pass; the rest on the next
// pass of the main loop.
ConnAcceptor gAcceptor{"TSListenCallback",
                       &M().listener,
                       &M().params.acceptsPerPass,
                       &M().acceptOcc,
                       &M().acceptHdlr,
                       nullptr,
                       [](void*, uInt32 nc, const NCAddr& peer) { NewServerConn(nc, peer.addr); },
                       nullptr,
                       AcceptFailed};

void AcceptLoop() {
    ConnAcceptLoop(&gAcceptor);
}

// ---- Reading ------------------------------------------------------------------------------

void ReadCallback(NCEvt* evt, uInt32);
int32 HeaderRead(ProtocolConnection* pc, MgErr err);
int32 DataRead(ProtocolConnection* pc, MgErr err);
int32 DiscardRead(ProtocolConnection* pc, MgErr err);

void ReadDone(ConnInfo* c, MgErr err);
void ReadPump(uInt32 id);

void ResumeReads(void*) {
    std::vector<uInt32> ids;
    ids.swap(M().resume);
    for (uInt32 id : ids)
        ReadPump(id);
}

// The connection's reads go on at the next pass of the main loop; false
// when that cannot be arranged.
bool ResumeLater(uInt32 id) {
    Module& m = M();
    if (!m.resumeHdlr) {
        if (!m.resumeOcc) m.resumeOcc = AllocOccur();
        m.resumeHdlr = m.resumeOcc ? AllocOccurHdlr(m.resumeOcc, ResumeReads, nullptr, nullptr) : 0;
        if (!m.resumeHdlr) return false;
    }
    if (std::find(m.resume.begin(), m.resume.end(), id) == m.resume.end()) m.resume.push_back(id);
    OnOccurrence(m.resumeHdlr, 1);
    Occur(m.resumeOcc);
    return true;
}

// Hands every completed read of the connection to its handler, in a loop:
// a handler starts the next read, and a read that completes at once (its
// bytes were already there) is taken by the next turn, not by a nested
// call, so a client whose messages arrive all at once cannot deepen the
// stack by one level per message or per dropped piece. After readsPerPass
// turns the connection waits for the next pass of the main loop, so that
// one client cannot keep everything else waiting.
void ReadPump(uInt32 id) {
    ConnInfo* c = TSResolveConn(id);
    if (!c || c->mPumping) return; // the running loop takes the read
    c->mPumping = true;
    const int32 turns = std::max(M().params.readsPerPass, 1);
    for (int32 n = 0; c && c->mReadReady; ++n) {
        if (n >= turns && ResumeLater(id)) break;
        c->mReadReady = false;
        ReadDone(c, c->mReadErr);
        c = TSResolveConn(id);
    }
    if (c) c->mPumping = false;
}

// Starts a read of n bytes into buf with handler. A read that completes at
// once is handed on through ReadPump (the connection may be gone after it).
void StartRead(ConnInfo* c, UPtr buf, int32 n, int32 (*handler)(ProtocolConnection*, MgErr)) {
    c->mReadCompletion = handler;
    c->mState = ConnStateStartRead(c->mState);
    int32 len = n;
    const MgErr err = NCRead2(c->mStream, buf, &len, -1, ReadCallback, int32(c->mConnId), kNCReadStandard);
    if (err == kNCErrPending) return;
    c->mReadErr = err ? err : (len == n ? MgErr(kMgErrNone) : MgErr(kNCErrClosed));
    c->mReadReady = true;
    ReadPump(c->mConnId);
}

void ReadDone(ConnInfo* c, MgErr err) {
    if (c->mState != kConnStateClosing) c->mState = ConnStateEndRead(c->mState);
    c->mLastActivity = MilliSecs();
    auto handler = c->mReadCompletion;
    c->mReadCompletion = nullptr;
    const uInt32 id = c->mConnId;
    if (handler) handler(c, err);
    if (err && (c = TSResolveConn(id)) != nullptr) TSCloseConnection(c, err);
}

void ReadCallback(NCEvt* evt, uInt32) {
    ConnInfo* c = TSResolveConn(uInt32(evt->userData));
    if (M().verbose)
        DPrintf("TSReadCallback: connID=0x%08lx, connInfo=0x%08lx, nc=0x%08lx, err=%ld", long(evt->userData),
                long(evt->userData), long(c ? c->mStream : 0), long(evt->err));
    if (!c) return;
    MgErr err = evt->err;
    if (!err && evt->what == kNCReadDone && evt->u.io.done != evt->u.io.reqLen && evt->u.io.reqLen) err = kNCErrClosed;
    c->mReadErr = err;
    c->mReadReady = true;
    ReadPump(c->mConnId);
}

void TSStartHeaderRead(ConnInfo* c) {
    if (c->mState != kConnStateIdle && c->mState != kConnStateWriting) {
        DWarn("TSStartHeaderRead: bad state");
        return;
    }
    StartRead(c, c->mHeaderBytes, kTSHeaderSize, HeaderRead);
}

// Reads and drops the payload, 512 bytes at a time.
void StartDiscard(ConnInfo* c) {
    if (c->mDiscardLeft <= 0) {
        TSStartHeaderRead(c);
        return;
    }
    StartRead(c, M().discard, std::min<int32>(c->mDiscardLeft, int32(sizeof M().discard)), DiscardRead);
}

int32 DiscardRead(ProtocolConnection* pc, MgErr err) {
    if (err) return 0;
    auto* c = static_cast<ConnInfo*>(pc);
    c->mDiscardLeft -= int32(sizeof M().discard);
    StartDiscard(c);
    return 0;
}

// The payload buffer starts at kFirstPayloadChunk bytes (the claimed length
// when that is less) and doubles as the bytes arrive, never past the
// claimed length: a header alone makes the connection hold no more than
// this, whatever it claims. A message up to this size is read at once.
constexpr int32 kFirstPayloadChunk = 64 << 10;

// 0 when the read started (or the message completed), else the error.
MgErr StartDataRead(ConnInfo* c) {
    if (c->mState != kConnStateIdle && c->mState != kConnStateWriting) {
        DWarn("TSStartDataRead: bad state");
        return kMgErrArg;
    }
    if (c->mHeader.length == 0) {
        DataRead(c, kMgErrNone);
        return kMgErrNone;
    }
    const int32 first = std::min(c->mHeader.length, kFirstPayloadChunk);
    c->mReadBuffer = DSNewHandle(first);
    if (!c->mReadBuffer) {
        c->LogMessage(0, "TSStartDataRead:could not allocate buffer");
        c->mDiscardLeft = c->mHeader.length;
        StartDiscard(c);
        return kMgErrMemFull;
    }
    StartRead(c, *c->mReadBuffer, first, DataRead);
    return kMgErrNone;
}

int32 HeaderRead(ProtocolConnection* pc, MgErr err) {
    if (err) return 0;
    auto* c = static_cast<ConnInfo*>(pc);
    c->mHeader = TSHeaderFromWire(c->mHeaderBytes);
    // A negative or oversized length can be neither read nor skipped safely.
    if (c->mHeader.length < 0 || c->mHeader.length > M().params.maxPayloadBytes) {
        c->LogMessage(0, "Message length out of range");
        TSCloseConnection(c, kMgErrArg);
        return 0;
    }
    switch (c->CheckMessageValidity(c->mHeader.code)) {
    case kTSMsgNotGreeting:
        c->LogMessage(0, "Should have been greeting");
        TSCloseConnection(c, kMgErrArg);
        return 0;
    case kTSMsgOutOfRange:
        c->LogMessage(0, "Message out of range");
        c->mDiscardLeft = c->mHeader.length;
        StartDiscard(c);
        return 0;
    case kTSMsgWrongDirection:
        c->LogMessage(0, "Message in wrong direction");
        c->mDiscardLeft = c->mHeader.length;
        StartDiscard(c);
        return 0;
    default:
        break;
    }
    const uInt32 id = c->mConnId;
    if (MgErr e = StartDataRead(c)) {
        if (!c->mHeader.error && TSResolveConn(id) == c) {
            DPrintf("TSHandleHeaderRead: error %ld from TSStartDataRead on conn 0x%08lx", long(e), long(id));
            c->HandleReadWithError(e, reinterpret_cast<ConstPStr>("\0"));
        }
    }
    return 0;
}

// Each read fills the payload buffer: while the message has more, the
// buffer grows (see kFirstPayloadChunk) and the next read goes on behind
// what came, so that the payload is whole and contiguous when handled.
int32 DataRead(ProtocolConnection* pc, MgErr err) {
    auto* c = static_cast<ConnInfo*>(pc);
    if (err) {
        if (c->mReadBuffer) DSDisposeHandle(c->mReadBuffer);
        c->mReadBuffer = nullptr;
        return 0;
    }
    const int32 got = c->mReadBuffer ? DSGetHandleSize(c->mReadBuffer) : 0;
    if (got < c->mHeader.length) {
        const int32 size = got > c->mHeader.length - got ? c->mHeader.length : 2 * got;
        if (DSSetHandleSize(c->mReadBuffer, size) != kMgErrNone) {
            // As when the first buffer cannot be had: the rest is dropped
            // and the message answered with the error.
            c->LogMessage(0, "TSDataRead:could not grow buffer");
            DSDisposeHandle(c->mReadBuffer);
            c->mReadBuffer = nullptr;
            c->mDiscardLeft = c->mHeader.length - got;
            const uInt32 id = c->mConnId;
            StartDiscard(c);
            if (!c->mHeader.error && TSResolveConn(id) == c)
                c->HandleReadWithError(kMgErrMemFull, reinterpret_cast<ConstPStr>("\0"));
            return 0;
        }
        StartRead(c, *c->mReadBuffer + got, size - got, DataRead);
        return 0;
    }
    c->HandleCompletedMessage();
    return 0;
}

// ---- Writing ---------------------------------------------------------------------------------

void WriteCallback(NCEvt* evt, uInt32);

// The write of the current element ended; false when the queue must not
// advance (an error, or the connection is gone).
bool WriteFinished(ConnInfo* c, MgErr err) {
    if (c->mState != kConnStateClosing) c->mState = ConnStateEndWrite(c->mState);
    if (c->mWriteBuffer) DSDisposePtr(c->mWriteBuffer);
    c->mWriteBuffer = nullptr;
    c->mQueuedBytes -= c->mWriteSize;
    c->mWriteSize = 0;
    TSCompletion done = nullptr;
    if (!c->mCompletions.empty()) {
        done = c->mCompletions.front();
        c->mCompletions.pop_front();
    }
    if (err) return false;
    const uInt32 id = c->mConnId;
    if (done) done(c);
    if (TSResolveConn(id) != c) return false;
    if (c->mCurElm) c->mCurElm->Release();
    c->mCurElm = nullptr;
    return true;
}

void Kick(ConnInfo* c) {
    // Bounded by the queue: every turn takes one element off it.
    while (c->mState != kConnStateWriting && c->mState != kConnStateReadWrite && c->mState != kConnStateClosing) {
        // An element still current is one whose write failed: the queue
        // stays stopped (and the element is not lost under a new one).
        if (c->mCurElm) return;
        ConnWriteQueElm* e = c->WriteQueue().PopFront();
        if (!e) return;
        c->mCurElm = e;
        int32 size = 0;
        c->mWriteBuffer = c->BuildCurrentPacket(&size);
        c->mWriteSize = size;
        c->mState = ConnStateStartWrite(c->mState);
        int32 len = size;
        const MgErr err = NCWrite2(c->mStream, c->mWriteBuffer, &len, -1, WriteCallback, int32(c->mConnId));
        if (err == kNCErrPending) return;
        if (!WriteFinished(c, err)) return;
    }
}

void WriteCallback(NCEvt* evt, uInt32) {
    ConnInfo* c = TSResolveConn(uInt32(evt->userData));
    if (M().verbose)
        DPrintf("TSWriteCallback: connID=0x%08lx, connInfo=0x%08lx, nc=0x%08lx, err=%ld", long(evt->userData),
                long(evt->userData), long(c ? c->mStream : 0), long(evt->err));
    if (!c) return;
    if (evt->err && M().verbose) DPrintf("TSWriteCallback: write error %ld", long(evt->err));
    if (WriteFinished(c, evt->err)) Kick(c);
}

void CloseAfterWrite(ConnInfo* c) {
    TSCloseConnection(c, kMgErrArg);
}

} // namespace

// ---- Shared --------------------------------------------------------------------------------------

std::string Escape(const std::string& text) {
    return qxweb::EscapeForLog(text);
}

std::string PStrText(ConstPStr p) {
    return p ? std::string(reinterpret_cast<const char*>(p + 1), p[0]) : std::string();
}

std::string LogText(const char* text, size_t size) noexcept {
    return text ? qxweb::EscapeForLogOrNone(std::string_view(text, size)) : std::string();
}

std::string LogText(ConstPStr text) noexcept {
    return text ? LogText(reinterpret_cast<const char*>(text + 1), text[0]) : std::string();
}

void TSLogClosing(int32 kind, const char* side, uInt32 connId, ConstPStr name) {
    if (!TSLogWanted(kind)) return;
    try {
        TSLogEntry(kind, "Closing connection", "%s closing ref=0x%08lx; \"%s\"", side, long(connId),
                   Escape(PStrText(name)).c_str());
    } catch (const std::bad_alloc&) {
        TSLogEntry(kind, "Closing connection", "%s closing ref=0x%08lx", side, long(connId));
    }
}

ConnInfo* TSResolveConn(uInt32 id) {
    Module& m = M();
    ConnInfo* c = nullptr;
    if (!id || !m.jar || MCGetCookieInfo(m.jar, id, &c) != kMgErrNone) return nullptr;
    return c;
}

MgErr TSSendPacket(ConnInfo* c, UPtr buffer, int32 size, TSCompletion done) {
    if (!buffer) return kMgErrMemFull;
    if (c->mState == kConnStateClosing || c->mState == kConnStateNotConnected) {
        DSDisposePtr(buffer);
        return kNCErrClosed;
    }
    // A client that does not read gets no more than the bound queued.
    if (c->mQueuedBytes > M().params.maxQueuedBytes - size) {
        DSDisposePtr(buffer);
        c->mOverflow = true;
        return kNCErrNoBuffers;
    }
    // The completion's place first: its queue grows by a block now and then,
    // and a heap that refuses it refuses the send (2), never throws at the
    // sender (a release or a close on the way out).
    try {
        c->mCompletions.push_back(done);
    } catch (const std::bad_alloc&) {
        DSDisposePtr(buffer);
        return kMgErrMemFull;
    }
    auto* e = new (std::nothrow) TSConnWriteQueElm(buffer, size);
    if (!e) {
        c->mCompletions.pop_back();
        DSDisposePtr(buffer);
        return kMgErrMemFull;
    }
    c->mQueuedBytes += size;
    if (MgErr err = c->WriteQueue().Enqueue(e, 0, 0)) {
        c->mCompletions.pop_back();
        c->mQueuedBytes -= size;
        return err;
    }
    Kick(c);
    return kMgErrNone;
}

MgErr TSSendMessage(ConnInfo* c, int32 code, int32 uniqueID, TSCompletion done) {
    TCPServerPacket p;
    if (MgErr err = TSBuildPacket(&p, [&](TCPServerPacket& w) { TSPutHeader(&w, 0, code, uniqueID); })) return err;
    const int32 size = p.GetSize();
    return TSSendPacket(c, p.ReleasePacket(), size, done);
}

MgErr TSSendErrorReply(ConnInfo* c, int32 code, int32 uniqueID, MgErr err, ConstPStr text) {
    TCPServerPacket p;
    return SendBuilt(c, &p, [&](TCPServerPacket& w) {
        TSPutHeader(&w, err, code, uniqueID);
        if (text) w.PutPStr(text);
    });
}

int32 TSCloseConnection(ConnInfo* c, MgErr err) {
    Module& m = M();
    if (c->mState == kConnStateNotConnected) return 1;
    if (c->mState == kConnStateClosing) return 0;
    if (!err && c->mState != kConnStateCannotWrite && !c->mOverflow) {
        if (c->CanClose() == kMgErrNone) return 0;
    }
    c->mState = kConnStateClosing;
    c->CloseSelf(err);
    // The record leaves the jar first: completions the close produces find nothing.
    if (m.jar && MCDisposeCookie(m.jar, c->mConnId, nullptr) != kMgErrNone)
        DPrintf("~ConnInfo: can't dispose connection cookie");
    c->mConnId = 0;
    NCClose(c->mStream);
    c->DeleteSelf();
    return 0;
}

void StartReading(ConnInfo* c) {
    TSStartHeaderRead(c);
}

void CheckOverflow(uInt32 id) {
    // Past the bound of queued bytes: closed at once, without the bye.
    ConnInfo* c = TSResolveConn(id);
    if (c && c->mOverflow) {
        c->LogMessage(0, "Client does not read its replies");
        TSCloseConnection(c, kNCErrNoBuffers);
    }
}

// ---- Classes ------------------------------------------------------------------------------------

} // namespace tcpsrv

using namespace tcpsrv;

ConnInfo::ConnInfo(ConstPStr name, uInt32 peerAddress, int32 peerPort, uInt32 nc)
    : ProtocolConnection(name, peerAddress, peerPort) {
    mStream = nc;
    mState = kConnStateIdle;
    mLastActivity = MilliSecs();
    ConnInfo* self = this;
    mConnId = M().jar ? MCNewCookie(M().jar, &self) : 0;
}

ConnInfo::~ConnInfo() {
    if (mConnId && M().jar && MCDisposeCookie(M().jar, mConnId, nullptr) != kMgErrNone)
        DPrintf("~ConnInfo: can't dispose connection cookie");
    if (mReadBuffer) DSDisposeHandle(mReadBuffer);
    if (mWriteBuffer) DSDisposePtr(mWriteBuffer);
}

UPtr ConnInfo::BuildCurrentPacket(int32* size) {
    auto* e = static_cast<TSConnWriteQueElm*>(mCurElm);
    *size = 0;
    // The buffer moves out: the element no longer owns it.
    return e ? e->TakePacket(size) : nullptr;
}

ProtocolConnection* ConnInfo::ResolveConnID(uInt32 id) {
    return TSResolveConn(id);
}

void ConnInfo::HandleCompletedMessage() {
    const uInt32 id = mConnId;
    LogMessage(0, "Receiving message");
    if (mHeader.error) {
        // An error message's payload is its text: a short string bounded by
        // the payload.
        uChar text[256] = {0};
        if (mReadBuffer && mHeader.length > 0) {
            const uChar* p = *mReadBuffer;
            const int32 n = std::min<int32>(p[0], mHeader.length - 1);
            text[0] = uChar(n);
            std::memcpy(text + 1, p + 1, size_t(n));
        }
        HandleReadWithError(mHeader.error, text);
    } else if (!HandleCompletedMessageSelf()) {
        return;
    }
    // The connection may have gone meanwhile; if not, the next header.
    ConnInfo* c = TSResolveConn(id);
    if (!c) return;
    if (c->mReadBuffer) DSDisposeHandle(c->mReadBuffer);
    c->mReadBuffer = nullptr;
    if (c->mOverflow) {
        CheckOverflow(id);
        return;
    }
    TSStartHeaderRead(c);
}

ServerConnection::~ServerConnection() {
    StopGreetingTimer(this);
    if (!m_viRefList.empty() || !m_qxObjRefList.empty())
        DPrintf("~ServerConnection:conn @0x%08lx, id=0x%08lx: server list still has %ld elts!", long(uintptr_t(this)),
                long(mConnId), long(m_viRefList.size() + m_qxObjRefList.size()));
}

int32 ServerConnection::CanClose() {
    return TSSendMessage(this, kTSServerBye, 0, CloseAfterWrite);
}

void ServerConnection::CloseSelf(MgErr) {
    TSLogClosing(2, "SERVER", mConnId, mName);
    StopGreetingTimer(this);
    ReleaseLeftovers(this);
}

int32 ServerConnection::CheckMessageValidity(int32 code) {
    if (!mGreeted) return code == kTSClientSaysHeaveno ? kTSMsgValid : kTSMsgNotGreeting;
    if (code < 0 || code >= kTSMessageCount) return kTSMsgOutOfRange;
    return (TSMessageTable[code].flags & kTSFlagFromClient) ? kTSMsgValid : kTSMsgWrongDirection;
}

void ServerConnection::HandleReadWithError(MgErr err, ConstPStr text) {
    const int32 code = mHeader.code;
    if (code == kTSClientSaysHeaveno || code == kTSClientBye) {
        TSCloseConnection(this, err);
        return;
    }
    const int32 reply = TSReplyCode(code);
    if (reply >= 0) TSSendErrorReply(this, reply, mHeader.uniqueID, err, text);
}

void ServerConnection::LogMessage(int32 kind, const char* title) {
    Module& m = M();
    if (kind + 2 == 3 && !m.verbose) return;
    TSLogEntry(kind + 2, title,
               "hdr={err=%2ld; uID=0x%08lx; len=%3ld; msg=\"%s\"(%d)}\n\t\tconn @0x%lx; cookie=0x%08lx; \"%s\"",
               long(mHeader.error), long(uInt32(mHeader.uniqueID)), long(mHeader.length), TSMessageName(mHeader.code),
               int(mHeader.code), long(uintptr_t(this)), long(mConnId), LogText(mName).c_str());
}

void ServerConnection::ShutDownSide() {
    TSCloseConnection(this, kMgErrNone);
}

int32 ServerConnection::HandleCompletedMessageSelf() {
    const uInt32 id = mConnId;
    const int32 r = DispatchServerMessage(this, mReadBuffer);
    if (r && TSResolveConn(id) == this && mGreeted) StopGreetingTimer(this);
    return r;
}

// ---- Module ---------------------------------------------------------------------------------------

void TSSetParams(const TSParams& params) {
    M().params = params;
}

TSParams TSGetParams() {
    return M().params;
}

namespace tcpsrv {
MgErr Post(void (*proc)(int32, int32, int32, int32), int32 a, int32 b) {
    return WPostProcEvent(proc, 0, 0, a, b, 0, 0);
}
bool AtRootLevel() {
    return WIsAtRootLevel() != 0;
}
} // namespace tcpsrv

namespace {

// The stop's waits: for its byes to be written (a client that reads none is
// closed without it), then for the calls its clients' references had under
// way to end once those references are given up.
constexpr uInt32 kStopByeWaitMs = 2000;
constexpr uInt32 kStopCallWaitMs = 5000;

// One turn of a stop's wait: the main loop takes a pass (the writes'
// completions are its, and so is the end of a proxy caller's run), then the
// main thread's wake is waited for a moment.
void ServeWhileStopping() {
    ThPumpMainLoop(0);
    if (ThEvent wake = ExecMainWakeEvent()) ThEventWaitTimeout(wake, 2);
}

// The server connections still in the jar.
std::vector<ServerConnection*> ServerConnections() {
    std::vector<ServerConnection*> out;
    std::vector<MCCookie> ids;
    if (!JarIds(&ids)) return out;
    for (MCCookie id : ids)
        if (ConnInfo* c = TSResolveConn(id); c && c->IsServer()) out.push_back(static_cast<ServerConnection*>(c));
    return out;
}

// The references the clients hold.
std::vector<int32> ClientsReferences() {
    std::vector<int32> refs;
    try {
        for (ServerConnection* c : ServerConnections())
            refs.insert(refs.end(), c->m_viRefList.begin(), c->m_viRefList.end());
    } catch (const std::bad_alloc&) {
        refs.clear(); // the calls' ends are still waited for
    }
    return refs;
}

// The clients go before the stop returns, and with them the references
// they held (refs, taken before the byes were sent): a reference given up
// resets the call it has under way, and that call's end and the
// reference's end after it are waited for (within a bound), so that the
// shutdown's clean-up that follows finds neither the reference nor a call
// in the VI. Each connection closes once its bye is written; one whose bye
// is not written in time is closed without it. Off the main thread the stop
// is left as it was (the connections close with their byes' writes).
void EndClientsAtStop(const std::vector<int32>& refs) {
    // The waits serve the main loop: only its own thread takes them.
    if (!ThIsMainThread()) return;
    const auto underWay = [&refs] {
        return TSCallsUnderWay() || std::any_of(refs.begin(), refs.end(), [](int32 r) { return IsAVIRef(r); });
    };
    const uInt32 byeDue = MilliSecs() + kStopByeWaitMs;
    while (!ServerConnections().empty() && MillisecCmp(MilliSecs(), byeDue) < 0)
        ServeWhileStopping();
    for (ServerConnection* c : ServerConnections())
        TSCloseConnection(c, kNCErrClosed);
    const uInt32 callDue = MilliSecs() + kStopCallWaitMs;
    while (underWay() && MillisecCmp(MilliSecs(), callDue) < 0)
        ServeWhileStopping();
    if (underWay()) DPrintf("TCP VI Server: a client's call did not end at the server's stop");
}

// Whether the server is initialised: the VI Server's answers below are this
// module's only then.
std::atomic<bool> gAnswersVIServer{false};

} // namespace

// The VI Server asks this module for its connection count (busy at quit),
// writes call lines into the protocol log and stops the server.
int32 TSVIServerConnectionCount() {
    if (!gAnswersVIServer.load(std::memory_order_acquire)) return kVIServerSeamsLeast.tcpConnectionCount();
    return TSConnectionCount();
}

void TSVIServerLog(const char* title, const char* text) {
    if (!gAnswersVIServer.load(std::memory_order_acquire)) return kVIServerSeamsLeast.tcpLog(title, text);
    if (TSLogWanted(2)) TSLogEntry(2, title, "%s", LogText(text, text ? std::strlen(text) : 0).c_str());
}

MgErr TSVIServerStop() {
    if (!gAnswersVIServer.load(std::memory_order_acquire)) return kVIServerSeamsLeast.tcpStop();
    TCPServerStop();
    return kMgErrNone;
}

// ---- The application's members that ask about this server ----

bool TSAppMembersUp() {
    return gAppMembersUp.load(std::memory_order_acquire);
}
bool TSAppListening() {
    return TCPServerGetStatusText(nullptr) != 0;
}
MgErr TSAppSetListening(bool on) {
    return TSSetServerStatus(on);
}
bool TSAppLogOn() {
    Bool32 on = 0;
    TSGetLogPath(nullptr, &on);
    return on != 0;
}
MgErr TSAppSetLogOn(bool on) {
    return TSSetLogging(on, reinterpret_cast<ConstPStr>("\x14"
                                                        "Application property"));
}
MgErr TSAppGetLogPath(Path* out) {
    if (!out) return kMgErrArg;
    if (!*out && !(*out = FEmptyPath(nullptr))) return kMgErrMemFull;
    return TSGetLogPath(*out, nullptr);
}
MgErr TSAppSetLogPath(Path path) {
    return TSSetLogPath(path, reinterpret_cast<ConstPStr>("\x14"
                                                          "Application property"));
}
int32 TSAppPort() {
    return int32(TCPServerGetPort());
}
MgErr TSAppRestartOnPort(int32 port) {
    if (port < 0 || port > 0xFFFF) return kMgErrArg;
    M().port = port;
    return TCPServerRestart();
}
// The connection word the requests put in the application's flags: only a
// connection that is still in the jar answers.
bool TSAppClientAddress(uInt32 connection, uInt32* address) {
    std::vector<MCCookie> ids;
    if (!connection || !JarIds(&ids)) return false;
    for (MCCookie id : ids) {
        ConnInfo* c = TSResolveConn(id);
        if (c && uInt32(uintptr_t(c)) == connection) {
            if (address) *address = c->mPeerAddr;
            return true;
        }
    }
    return false;
}

void TSSetVerbose(bool on) {
    M().verbose = on;
}

bool TSLogWanted(int32 kind) {
    const Module& m = M();
    return (m.logOn && kind == 2) || m.verbose;
}

void TSLogEntry(int32 kind, const char* title, const char* format, ...) {
    Module& m = M();
    if (!TSLogWanted(kind)) return;
    char msg[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(msg, sizeof msg, format, ap);
    va_end(ap);
    DateRec d{};
    SecsToDate(TimeInSecs(), &d);
    char when[64];
    std::snprintf(when, sizeof when, "%04ld.%02ld.%02ld - %02ld:%02ld:%02ld", long(d.year), long(d.month), long(d.day),
                  long(d.hour), long(d.minute), long(d.second));
    static const char* const kLabels[4] = {"CLIENT:", "client:", "SERVER:", "server:"};
    const char* label = m.verbose && kind >= 0 && kind < 4 ? kLabels[kind] : "";
    char line[1024];
    std::snprintf(line, sizeof line, "%s; %s ## %s\n\t\t%s\n", when, label, title, msg);
    DPrintf("%s", line);
    if (m.logOn && m.log) {
        int32 done = 0;
        FMWrite(m.log, int32(std::strlen(line)), &done, reinterpret_cast<ConstUPtr>(line));
        FFlush(m.log);
    }
}

extern "C" {

QX_EXPORT MgErr TCPServerInit(void) {
    Module& m = M();
    gAnswersVIServer.store(true, std::memory_order_release);
    // The application's members ask this server from now on.
    gAppMembersUp.store(true, std::memory_order_release);
    m.verbose = TokenBool(kTokenVerbose, false);
    const bool logOn = TokenBool(kTokenLogOn, false);
    Path path = nullptr;
    const std::string key = PrefTokenName(kTokenLogPath);
    if (key.empty() || CfgRead(kCfgPath, key.c_str(), &path) != kMgErrNone || !path || !FIsAPath(path)) {
        if (path) FDestroyPath(&path);
        path = FEmptyPath(nullptr);
        if (path && FAppPath(path) == kMgErrNone) {
            FAppendName(path, reinterpret_cast<ConstPStr>("\x0Cservrlog.txt"));
        } else if (path) {
            FDestroyPath(&path);
        }
    }
    const uChar reason[] = "\x17Initializing TCP Server";
    if (path) TSSetLogPath(path, reason);
    if (path) FDestroyPath(&path);
    if (logOn || m.verbose) TSSetLogging(1, reason);
    if (!m.jar) m.jar = MCNewJar();
    if (!m.jar) return kMgErrMemFull;
    m.enabled = CfgReadBool("server.tcp.enabled", true);
    m.port = CfgReadInt("server.tcp.port", kTSDefaultPort) & 0xFFFF;
    m.paranoid = CfgReadBool("server.tcp.paranoid", true);
    m.listenAddr = ReadListenAddress();
    // Seconds a client must have been idle before it makes room for a
    // newcomer at a full server (negative: never).
    int32 yield = 0;
    if (CfgRead(kCfgInt32, "server.tcp.IdleYield", &yield) == kMgErrNone)
        m.params.idleYieldMs = yield < 0 ? -1 : std::min(yield, 0x7FFFFFFF / 1000) * 1000;
    // The bounds on clients; a value above 0 replaces the default.
    const struct {
        const char* key;
        int32* field;
    } bounds[] = {
        {"server.tcp.MaxConnections", &m.params.maxConnections},
        {"server.tcp.MaxConnectionsPerClient", &m.params.maxPerClient},
        {"server.tcp.SocketShare", &m.params.socketShare},
    };
    for (const auto& b : bounds)
        if (const int32 v = CfgReadInt(b.key, 0); v > 0) *b.field = std::min(v, kSelectListSize);
    if (!m.enabled) return kMgErrNone;
    const MgErr err = TSSetServerStatus(1);
    if (err) DPrintf("TCP VI Server: can't start listener; err=%ld", long(err));
    return err;
}

QX_EXPORT void TCPServerStop(void) {
    // Taken before the byes: a connection whose bye is written at once
    // closes, and gives its references up, before the listener's close
    // returns.
    const std::vector<int32> refs = ClientsReferences();
    TSSetServerStatus(0);
    TCPServerShutDown();
    EndClientsAtStop(refs);
    TSSetLogging(0, reinterpret_cast<ConstPStr>("\x14Shutting down server"));
}

QX_EXPORT void TCPServerUninit(void) {
    Module& m = M();
    gAnswersVIServer.store(false, std::memory_order_release);
    gAppMembersUp.store(false, std::memory_order_release);
    CloseListener();
    // What is still connected goes now, without the bye.
    std::vector<MCCookie> ids;
    if (JarIds(&ids))
        for (MCCookie id : ids)
            if (ConnInfo* c = TSResolveConn(id)) TSCloseConnection(c, kNCErrClosed);
    if (m.jar) MCDisposeJar(m.jar);
    m.jar = nullptr;
    if (m.logOn) LogClose("Shutting down server");
    if (m.logPath) FDestroyPath(&m.logPath);
    QXSSpecifyTcpAccess(&m.access, nullptr);
    m.accessBuilt = false;
    if (m.acceptHdlr) DeallocOccurHdlr(m.acceptHdlr);
    if (m.acceptOcc) DeallocOccur(m.acceptOcc);
    m.acceptHdlr = m.acceptOcc = 0;
    if (m.resumeHdlr) DeallocOccurHdlr(m.resumeHdlr);
    if (m.resumeOcc) DeallocOccur(m.resumeOcc);
    m.resumeHdlr = m.resumeOcc = 0;
    m.resume.clear();
    m.lastStartError = 0;
}

QX_EXPORT MgErr TSSetServerStatus(Bool32 on) {
    Module& m = M();
    if (!on == !m.listener) return kMgErrNone;
    if (!on) {
        TSLogEntry(2, "Setting server status", "Turning off server.");
        CloseListener();
        TCPServerShutDown();
        return kMgErrNone;
    }
    if (!m.jar) return kMgErrArg;
    // The host table is in place before the first peer can connect.
    MgErr err = BuildAccessTable();
    if (!err && !m.acceptHdlr) {
        m.acceptOcc = AllocOccur();
        m.acceptHdlr = m.acceptOcc ? AllocOccurHdlr(m.acceptOcc, ConnAcceptMore, &gAcceptor, nullptr) : 0;
        if (!m.acceptHdlr) err = kMgErrMemFull;
    }
    if (!err) {
        NCAddr local{};
        local.family = kNCFamilyIP;
        local.addr = m.listenAddr;
        NCAddrSetPort(&local, uInt16(m.port));
        uInt16 port = 0;
        err = NCCreateListener2(&local, &m.listener, 0, &port);
        if (err) {
            DPrintf("TSSetServerStatus: Failed to Created Listener on Port %ld", long(m.port));
            ConnListenFailed("The TCP VI Server", m.listenAddr, uInt16(m.port), err, "server.tcp.port",
                             "server.tcp.ListenAddress");
            m.listener = 0;
        } else {
            m.actualPort = port;
            // Its clients' place among the watched sockets: the connection
            // bound and room to turn newcomers away.
            NCSetListenerShare(m.listener, std::max(m.params.socketShare, m.params.maxConnections + kTSTurnAwayRoom),
                               "TCP VI Server");
            DPrintf("TSSetServerStatus: Listener Created on Port %ld", long(port));
            // Where the host side bound it (a wildcard goes to its bind
            // address), not what was asked.
            uInt32 bound = m.listenAddr;
            if (QXNCLocalAddress(m.listener, &bound, nullptr) != kMgErrNone) bound = m.listenAddr;
            DPrintf("TCP VI Server: listening on %s port %ld", qxweb::DottedAddr(bound).c_str(), long(port));
            if ((bound >> 24) != 127)
                DPrintf("TCP VI Server: listening beyond loopback on %s", qxweb::DottedAddr(bound).c_str());
        }
    }
    m.lastStartError = err;
    TSLogEntry(2, "Setting server status", "Turning on server. err=%ld", long(err));
    if (!err) AcceptLoop();
    return err;
}

QX_EXPORT MgErr TCPServerRestart(void) {
    if (!M().listener) return kMgErrNone;
    TSSetServerStatus(0);
    const MgErr err = TSSetServerStatus(1);
    // The service locator learns the listener's new port.
    if (!err) VIServerUpdateServiceLocator();
    return err;
}

QX_EXPORT void TCPServerShutDown(void) {
    if (!M().jar) return;
    std::vector<MCCookie> ids;
    if (!JarIds(&ids)) {
        DPrintf("TCPServerShutDown: error getting cookie list");
        return;
    }
    for (MCCookie id : ids)
        if (ConnInfo* c = TSResolveConn(id)) c->ShutDownSide();
}

QX_EXPORT Bool32 TCPServerGetStatusText(PStr text) {
    Module& m = M();
    if (text) {
        char b[256];
        if (m.listener)
            std::snprintf(b, sizeof b, "TCP VI Server running on port %ld", long(m.actualPort));
        else if (m.lastStartError)
            std::snprintf(b, sizeof b, "TCP VI Server failed to start (error %ld)", long(m.lastStartError));
        else
            std::snprintf(b, sizeof b, "TCP VI Server off");
        text[0] = uChar(std::strlen(b));
        std::memcpy(text + 1, b, text[0]);
    }
    return m.listener != 0;
}

} // extern "C"

uInt32 TSListener() {
    return M().listener;
}

extern "C" {

QX_EXPORT uInt16 TCPServerGetPort(void) {
    const Module& m = M();
    return m.listener ? m.actualPort : uInt16(m.port);
}

QX_EXPORT MgErr TSSetLogging(Bool32 on, ConstPStr reason) {
    const std::string why = PStrText(reason);
    if (on)
        LogOpen(why);
    else
        LogClose(why);
    return kMgErrNone;
}

QX_EXPORT MgErr TSSetLogPath(Path path, ConstPStr reason) {
    Module& m = M();
    if (!path || !FIsAPath(path)) return kMgErrArg;
    if (m.logPath && FPathCmp(m.logPath, path) == 0) return kMgErrNone;
    Path copy = FEmptyPath(nullptr);
    if (!copy) return kMgErrMemFull;
    if (MgErr err = FPathCpy(copy, path)) {
        FDestroyPath(&copy);
        return err;
    }
    const bool wasOn = m.logOn;
    const std::string why = PStrText(reason);
    if (wasOn) {
        TSLogEntry(2, why.c_str(), "Setting log file path to \"%s\"", PathString(path).c_str());
        LogClose(why);
    }
    if (m.logPath) FDestroyPath(&m.logPath);
    m.logPath = copy;
    if (wasOn) LogOpen(why);
    return kMgErrNone;
}

QX_EXPORT MgErr TSGetLogPath(Path path, Bool32* on) {
    Module& m = M();
    if (on) *on = m.logOn;
    if (path) {
        if (!m.logPath) return kMgErrArg;
        return FPathCpy(path, m.logPath);
    }
    return kMgErrNone;
}

QX_EXPORT int32 TSConnectionCount(void) {
    int32 n = 0;
    if (M().jar) MCJarSize(M().jar, &n);
    return n;
}

} // extern "C"
