// The HTTP server's listener, connections and lingering close, and the
// dispatch of a complete request to files, the CGI bridge, panel images or
// the remote-panel hand-over. Its settings are read in websettings.cpp, a
// request is read in webread.cpp, the connections lent to the CGI bridge
// are held in webbridge.cpp.
//
// A connection is a record in the server's cookie jar; every NC completion
// carries the record's cookie and resolves it again, so a completion that
// arrives after the record is gone finds nothing. A record leaves the jar
// before its NC connection is closed.
//
// Reading is bounded: each read by the read time-out, the header by a
// deadline of its own from the accept and the whole request by a longer one,
// the header and the body by their caps. The host table is asked at accept:
// a refused peer's request is answered 403 without its body being read.
// After a reply, a connection whose client sent its whole request and
// nothing since (the connection layer holds no unread byte and the socket
// reports none) is closed at once: the reply goes out ahead of the end of the
// stream, and the close meets no unread input. Any other lingers: its sending
// half is shut and what the client still sends is read and dropped (bounded
// in bytes and time) until the client closes, so the close never meets
// unread input, which would reset the connection and could destroy the reply
// on its way. The connections' reads and the listener's accepts go ahead
// (QXNCAskAhead): the main thread serves the others while a client's bytes
// come instead of waiting for each.
// Lingering costs a watched socket of the listener's share for as long as
// the client takes to close (milliseconds under load): while the share has
// less than lingerRoom free, quiet lingering connections (the whole request
// read, nothing since) are closed at once, oldest first, so that clients
// waiting to be accepted are not refused for connections that only wait for
// their peer. Their close meets no unread input; one whose client sent more
// keeps lingering.
//
// What the server holds is counted by phase (SetPhase):
//
//   accept --> request --answer decided / reply written--> answered --> closed
//                 |--"FPP" written--> handed to the remote-panel server (fppHanded)
//                 '--claimed by IsCGI.vi--> bridge --VI finished--> answered (lingering close)
//                                              '--deadline / stop--> closed
//
//   request:  counted against MaxConnections and the client's bound
//   bridge:   counted against MaxCGI and the client's bound
//   answered: counted nowhere but the listener's share of the watched
//             sockets, which bounds every connection the listener accepted,
//             whoever holds it (the NC layer counts it until it is closed);
//             a quiet lingering one gives its place up when room runs short
//   handed to the remote-panel server: counted against MaxRemotePanels and
//             the client's bound until that server closes it
//
// One over a bound is answered 503 at once (and is then "answered"); one
// over the share is closed by the NC layer as it arrives, with its report.

#include "qxsource/server/webserver.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <string_view>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/network/connect.h"
#include "mgsource/network/wsocswch.h"
#include "mgsource/settings/config.h"
#include "mgsource/threads/occurmgr.h"
#include "qxapi/events.h"
#include "qxapi/memory.h"
#include "qxapi/strings.h"
#include "qxapi/timemgr.h"
#include "qxsource/conn/accessnames.h"
#include "qxsource/conn/connaccept.h"
#include "qxsource/server/qxwebseams.h"
#include "qxsource/server/webint.h"
#include "qxsource/vi/appresfile.h"
#include "qxversion.h"

namespace {

// ---- What the server asks of the engine, while nothing answers --------------------------------

MgErr NoRemotePanelServer(uInt32, ConstPStr, uInt32, int32) {
    return kMgErrNotSupported;
}
UHandle NoPanelImage(ConstPStr, const QxWebImageParams*) {
    return nullptr;
}

} // namespace

const QxWebSeams kQxWebSeamsLeast = {&NoRemotePanelServer, &NoPanelImage, nullptr};
QXSeam<QxWebSeams> gQxWebSeams{&kQxWebSeamsLeast};

namespace {

constexpr QxWebCGIProcs kCGIVIs = {&WebCGIServerRunning, &WebCGICallIsCGI, &WebCGIStartBridge};

// IsCGI.vi runs on the main thread and lets the main loop run meanwhile, so
// another request may reach it while it runs: it would find the VI reserved
// and be served as a file. Such a request waits here, in order, and is
// handled again once the running call has returned. A request that finds
// every bridge place taken is still answered 503 at once: it waits for no
// VI.
bool gIsCGIBusy = false;
bool gCGIDraining = false;
std::deque<MCCookie>* gCGIWaiting = nullptr;

void WaitForCGIVI(MCCookie conn) {
    if (!gCGIWaiting) gCGIWaiting = new std::deque<MCCookie>();
    gCGIWaiting->push_back(conn);
}

} // namespace

const QxWebCGIProcs* qxweb::gCGI = &kCGIVIs;

namespace qxweb {

Server& Srv() {
    static Server s;
    return s;
}

namespace {

constexpr const char kFPPReply[] = "HTTP/1.0 200 FPP_OK\r\n\r\n";

void AcceptLoop();
void MakeRoom();

// ---- Connections -------------------------------------------------------------

std::string PeerText(uInt32 addr) noexcept {
    // The name cache never waits on the network: a name not known yet is
    // asked for in the background and the numeric form used meanwhile. A
    // heap too full for the name leaves the numeric form too, which fits in
    // the string's own room.
    try {
        std::string name;
        if (QxAccessNamesReverse(addr, &name, 0) == QxNameState::kFound && !name.empty()) return name;
    } catch (const std::bad_alloc&) {
    }
    uChar text[256] = {0};
    if (NCIPToStr2(addr, text, 1) == kMgErrNone) return std::string(reinterpret_cast<const char*>(text + 1), text[0]);
    return {};
}

// The effective bounds: a configured value, else the parameter.
int32 MaxConnections() {
    const Server& s = Srv();
    return std::max(s.cfgMaxConnections > 0 ? s.cfgMaxConnections : s.params.maxConnections, 1);
}

int32 MaxPerClient() {
    const Server& s = Srv();
    return std::max(s.cfgMaxPerClient > 0 ? s.cfgMaxPerClient : s.params.maxPerClient, 1);
}

int32 MaxRemotePanels() {
    const Server& s = Srv();
    return std::max(s.cfgMaxRemotePanels > 0 ? s.cfgMaxRemotePanels : s.params.maxRemotePanels, 1);
}

// The watched sockets the listener's share asks for.
int32 SocketShare() {
    const Server& s = Srv();
    const int32 share = s.cfgSocketShare > 0 ? s.cfgSocketShare : s.params.socketShare;
    return std::max(share, MaxConnections() + kWebTurnAwayRoom);
}

int32 SecondsToMs(int32 secs) {
    return int32(std::min<int64>(int64(secs) * 1000, 0x7FFFFFFF));
}

} // namespace

int32 RequestDeadlineMs() {
    const Server& s = Srv();
    return std::max(s.cfgRequestTimeoutS > 0 ? SecondsToMs(s.cfgRequestTimeoutS) : s.params.requestDeadlineMs, 1);
}

namespace {

int32 HeaderDeadlineMs() {
    const Server& s = Srv();
    const int32 h = s.cfgHeaderTimeoutS > 0 ? SecondsToMs(s.cfgHeaderTimeoutS) : s.params.headerDeadlineMs;
    return std::min(std::max(h, 1), RequestDeadlineMs());
}

// The requests and lent connections of a client address, after adding delta.
int32 CountClient(uInt32 addr, int32 delta) {
    auto& v = Srv().perClient;
    auto it = std::find_if(v.begin(), v.end(), [addr](const auto& e) { return e.first == addr; });
    if (it == v.end()) {
        if (delta <= 0) return 0;
        v.emplace_back(addr, 0);
        it = v.end() - 1;
    }
    it->second += delta;
    const int32 n = it->second;
    if (n <= 0) v.erase(it);
    return n;
}

// The connections handed to the remote-panel server that it still holds
// (from addr alone, unless addr is 0).
int32 RemotePanels(uInt32 addr) {
    auto& v = Srv().fppHanded;
    v.erase(std::remove_if(v.begin(), v.end(), [](const auto& e) { return !NCIsConn(e.first); }), v.end());
    int32 n = 0;
    for (const auto& e : v)
        n += addr == 0 || e.second == addr;
    return n;
}

void TakeRequest(WebConn* c);

void NewConn(uInt32 nc, const NCAddr* peer) {
    Server& s = Srv();
    auto* c = new (std::nothrow) WebConn;
    if (!c) {
        DPrintf("WebServerNewConn: Out of memory");
        NCClose(nc);
        return;
    }
    c->nc = nc;
    c->peerAddr = peer ? peer->addr : 0;
    c->peerPort = peer ? NCAddrGetPort(peer) : 0;
    c->peerName = PeerText(c->peerAddr);
    const uInt32 now = MilliSecs();
    c->deadline = now + uInt32(RequestDeadlineMs());
    c->headerDeadline = now + uInt32(HeaderDeadlineMs());
    WebConn* ptr = c;
    c->cookie = s.jar ? MCNewCookie(s.jar, &ptr) : 0;
    if (!c->cookie) {
        DPrintf("WebServerAllocateConnection: can't get table space");
        DPrintf("WebServerNewConn: Out of memory");
        NCClose(nc);
        delete c;
        return;
    }
    s.connCount++;
    DPrintf("\n<<<<<<<<WebServer New connection: connInfo = 0x%lx, nc = 0x%lx\n", long(c->cookie), long(nc));
    const MCCookie id = c->cookie;
    try {
        TakeRequest(c);
    } catch (const std::bad_alloc&) {
        FailForMemory(id);
    }
}

// The accepted connection, in the jar: counted, bounded, then read.
void TakeRequest(WebConn* c) {
    Server& s = Srv();
    const uInt32 nc = c->nc;
    SetPhase(c, kPhaseRequest);
    const int32 fromClient = CountClient(c->peerAddr, 0) + RemotePanels(c->peerAddr);
    if (s.logDetails) {
        // A heap too full for the escaped name writes the line without it.
        const std::string who = EscapeForLogOrNone(c->peerName);
        const uInt32 a = c->peerAddr;
        char line[400];
        std::snprintf(line, sizeof(line),
                      "New incoming connection: CONNECTION ACCEPTED; client=\"%s\" (%ld.%ld.%ld.%ld)", who.c_str(),
                      long(a >> 24), long((a >> 16) & 255), long((a >> 8) & 255), long(a & 255));
        LogDetail(line);
    }
    if (s.requestCount > MaxConnections() || fromClient > MaxPerClient()) {
        // Over a bound: answered at once; the request is read and dropped
        // while the connection lingers after the answer. It no longer counts
        // as a request, so that a flood of refusals refuses nobody else.
        DPrintf("web Server: too many connections (%ld requests in all, %ld connections from %s): 503",
                long(s.requestCount), long(fromClient), DottedAddr(c->peerAddr).c_str());
        SetPhase(c, kPhaseAnswered);
        c->version = 1.0;
        SendError(c, kHttpUnavailable);
        return;
    }
    c->hostRefused = !QXSTcpAccessAllowed(s.tcpTable, c->peerAddr, 1);
    if (s.params.sendBufferBytes > 0) QXNCSetSendBuffer(nc, s.params.sendBufferBytes);
    MakeRoom();
    QXNCAskAhead(nc); // else read at once, as before
    ReadLoop(c);
}

void AcceptFailed(void*, MgErr err, bool inEvent) {
    Server& s = Srv();
    if (inEvent && (s.stopping || !s.listener)) return;
    DPrintf("TCP VI Server listener has closed with err %ld.", long(err));
    NCClose(s.listener);
    s.listener = 0;
    s.listenerPort = 0;
}

// Takes what is waiting, a bounded number per pass; the rest on the next
// pass of the main loop.
ConnAcceptor gAcceptor{"TSListenCallback",
                       &Srv().listener,
                       &Srv().params.acceptsPerPass,
                       &Srv().acceptOcc,
                       &Srv().acceptHdlr,
                       nullptr,
                       [](void*, uInt32 nc, const NCAddr& peer) { NewConn(nc, &peer); },
                       [](void*) { return Srv().stopping; },
                       AcceptFailed};

void AcceptLoop() {
    ConnAcceptLoop(&gAcceptor);
}

// ---- Lingering close -------------------------------------------------------------

void DrainCallback(NCEvt* evt, uInt32);

// Reads and drops what the client still sends until it closes, the linger
// time ends or enough was read; then closes.
void DrainLoop(WebConn* c) {
    const QxWebParams& p = Srv().params;
    while (true) {
        const int32 left = MillisecCmp(c->lingerEnd, MilliSecs());
        if (left <= 0 || c->drained >= p.lingerBytes) {
            CloseConn(c, kMgErrNone);
            return;
        }
        int32 len = kReadBufSize;
        c->state = kConnReading;
        const MgErr err =
            NCRead2(c->nc, c->readBuf, &len, left, DrainCallback, int32(ToCookieData(c->cookie)), kNCReadImmediate);
        if (err == kNCErrPending) return;
        c->state = kConnIdle;
        if (err || len <= 0) {
            // The client's end of the stream (or its failure): nothing is
            // left unread that could reset the connection.
            CloseConn(c, kMgErrNone);
            return;
        }
        c->drained += len;
    }
}

void DrainCallback(NCEvt* evt, uInt32) {
    WebConn* c = ResolveConn(MCCookie(uInt32(evt->userData)), "WebServerDrainCallback");
    if (!c) return;
    c->state = kConnIdle;
    if (evt->err || evt->u.io.done <= 0) {
        CloseConn(c, kMgErrNone);
        return;
    }
    c->drained += evt->u.io.done;
    DrainLoop(c);
}

// Closes quiet lingering connections, oldest first, while the listener's
// share has fewer than lingerRoom watched sockets free. Quiet: the client
// sent its whole request and nothing since, so the close meets no unread
// input and the reply, already queued in full before the shutdown, still
// goes out ahead of the close.
void MakeRoom() {
    Server& s = Srv();
    const int32 want = s.params.lingerRoom;
    if (want <= 0 || !s.listener) return;
    // The share is asked again only after a close: passing over a
    // connection that is not quiet frees no place.
    bool asked = false;
    size_t i = 0;
    while (i < s.lingering.size()) {
        if (!asked) {
            int32 size = 0, used = 0;
            if (!NCListenerShare(s.listener, &size, &used) || size - used >= want) return;
            asked = true;
        }
        WebConn* c = nullptr;
        if (MCGetCookieInfo(s.jar, s.lingering[i], &c) == kMgErrNone && c && c->requestWhole && c->drained == 0 &&
            c->state != kConnClosed) {
            CloseConn(c, kMgErrNone); // leaves the list
            asked = false;
            continue;
        }
        i++;
    }
}

} // namespace

// ---- Handling --------------------------------------------------------------------

namespace {

// The request after its log line (also for one that waited for a CGI VI).
void DispatchRequest(WebConn* c);

} // namespace

void HandleRequest(WebConn* c) {
    if (Srv().logDetails) {
        // A heap too full for the header's text writes the line without it.
        std::string text;
        try {
            text = c->header.empty() ? std::string("-- missing --\n") : HeaderForLog(c->header);
        } catch (const std::bad_alloc&) {
            text.clear();
        }
        LogDetail({"Request Header:\n", text, "\n"});
    }
    DispatchRequest(c);
}

namespace {

void DispatchRequest(WebConn* c) {
    Server& s = Srv();
    if (c->hostRefused) {
        c->reqType = kReqFile;
        c->status = 403;
    }
    if (c->status) {
        SendError(c, c->status);
        return;
    }
    if (c->method == kMethodFPP) {
        int32 panels = RemotePanels(0) + s.fppPending;
        // Every place taken: the session silent longest gives its place
        // up, once silent long enough.
        const auto yield = gQxWebSeams.Now().yieldIdlest;
        if (panels >= MaxRemotePanels() && s.remotePanelIdleYieldS >= 0 && yield &&
            yield(SecondsToMs(s.remotePanelIdleYieldS)))
            panels = RemotePanels(0) + s.fppPending;
        if (panels >= MaxRemotePanels()) {
            DPrintf("web Server: %ld remote panels open; \"FPP\" from %s answered 503", long(panels),
                    DottedAddr(c->peerAddr).c_str());
            SetPhase(c, kPhaseAnswered);
            SendError(c, kHttpUnavailable);
            return;
        }
        c->fppReply = true;
        s.fppPending++;
        c->status = 200;
        c->afterWrite = kAfterFPP;
        c->out.push_back(TextOut(kFPPReply));
        c->headerBytes = int64(sizeof(kFPPReply) - 1);
        StartWriting(c);
        return;
    }
    if (c->reqType == kReqFile) {
        if (s.cgiEnabled && gCGI->serverRunning()) {
            if (gIsCGIBusy) {
                WaitForCGIVI(c->cookie);
                return;
            }
            bool isCGI = false;
            // The VI runs on this thread and may let the main loop run
            // meanwhile: a stop can close the connection under it.
            const MCCookie id = c->cookie;
            MgErr err;
            {
                const CGIBusy busy(&gIsCGIBusy);
                err = gCGI->isCGI(c->header.c_str(), &isCGI);
            }
            c = ResolveConn(id, "WebServerHandleRequest");
            if (c && err == kMgErrNone && isCGI)
                LendToBridge(c);
            else if (c)
                ServeFile(c);
            HandleCGIWaiting();
            return;
        }
        ServeFile(c);
        return;
    }
    ProcessCommand(c);
}

} // namespace

void HandleCGIWaiting() {
    // One loop at a time: requests it hands on may come back here.
    if (gCGIDraining || !gCGIWaiting) return;
    gCGIDraining = true;
    // Each waiting request is handled once a pass: one that still finds its
    // VI running (the other one returned) waits again, for the drain after
    // that call. Requests that came during a pass get the next one while
    // neither VI runs.
    // The pass takes the requests waiting as it begins, from the front of
    // the queue (those that come meanwhile go behind them): a pass needs no
    // memory of its own.
    do {
        for (size_t pass = gCGIWaiting->size(); pass > 0 && !gCGIWaiting->empty(); pass--) {
            const MCCookie id = gCGIWaiting->front();
            gCGIWaiting->pop_front();
            // Closed meanwhile (its deadline, a stop): nothing to do. A heap
            // too full for one request fails it alone; the drain goes on.
            try {
                if (WebConn* c = ResolveConn(id, "WebServerHandleRequest")) DispatchRequest(c);
            } catch (const std::bad_alloc&) {
                FailForMemory(id);
            }
        }
    } while (!gIsCGIBusy && !gCGIWaiting->empty());
    gCGIDraining = false;
}

namespace {} // namespace

// ---- Shared with the other modules -------------------------------------------------

void OnCompletion(NCEvt* evt, const char* who, void (*handler)(NCEvt* evt, WebConn* c)) {
    const MCCookie id = MCCookie(uInt32(evt->userData));
    try {
        handler(evt, ResolveConn(id, who));
    } catch (const std::bad_alloc&) {
        FailForMemory(id);
    }
}

WebConn* ResolveConn(MCCookie id, const char* who) {
    Server& s = Srv();
    WebConn* c = nullptr;
    if (!s.jar || MCGetCookieInfo(s.jar, id, &c) != kMgErrNone || !c) {
        DPrintf("ResolveWebConnID: could not resolve 0x%08lx", long(id));
        (void)who;
        return nullptr;
    }
    return c;
}

void SetPhase(WebConn* c, int32 phase) {
    Server& s = Srv();
    if (c->phase == phase) return;
    const auto perClient = [](int32 ph) { return ph == kPhaseRequest || ph == kPhaseBridge; };
    // The client's count first: a new entry in its list is the one step
    // that takes memory, and a heap too full for it leaves every count as
    // it was.
    if (perClient(phase)) CountClient(c->peerAddr, 1);
    if (perClient(c->phase)) CountClient(c->peerAddr, -1);
    const auto weigh = [&](int32 ph, int32 delta) {
        if (ph == kPhaseRequest) s.requestCount += delta;
        if (ph == kPhaseBridge) s.bridgeCount += delta;
    };
    weigh(c->phase, -1);
    weigh(phase, 1);
    c->phase = phase;
}

void ReleaseConn(WebConn* c) {
    Server& s = Srv();
    if (c->lingering) {
        c->lingering = false;
        const auto it = std::find(s.lingering.begin(), s.lingering.end(), c->cookie);
        if (it != s.lingering.end()) s.lingering.erase(it);
    }
    if (c->cookie && s.jar) {
        PushForget(c->cookie);
        if (MCDisposeCookie(s.jar, c->cookie, nullptr) != kMgErrNone)
            DPrintf("WebServerDeleteConnection: can't dispose connection cookie");
        s.connCount--;
        SetPhase(c, kPhaseNone);
        if (c->fppReply) s.fppPending--;
    }
    c->cookie = 0;
    delete c;
}

namespace {

void CloseConnAs(WebConn* c, MgErr err, bool reset) {
    if (c->state == kConnClosed) return;
    c->state = kConnClosed;
    const uInt32 nc = c->nc;
    DPrintf("\n>>>>>>>>WebServer Connection Closed: connInfo = 0x%lx, nc = 0x%lx, err = %d\n", long(c->cookie),
            long(nc), int(err));
    // The record leaves the jar first: completions the close produces find nothing.
    ReleaseConn(c);
    if (reset)
        QXNCAbortClose(nc);
    else
        NCClose(nc);
}

} // namespace

void CloseConn(WebConn* c, MgErr err) {
    CloseConnAs(c, err, false);
}

void AbortConn(WebConn* c, MgErr err) {
    CloseConnAs(c, err, true);
}

void LingerThenClose(WebConn* c) {
    // The client has its answer: the connection no longer counts against
    // the client, only against the share, however long the client takes
    // to close its end (within the linger's bounds).
    SetPhase(c, kPhaseAnswered);
    // Nothing unread: the close goes behind the reply (the layer sends what
    // is queued, then ends the stream and closes) and meets no input.
    if (c->requestWhole && !QXNCInputWaiting(c->nc)) {
        CloseConn(c, kMgErrNone);
        return;
    }
    // The client reads the end of the stream after the reply; a close now,
    // with its request (or the rest of it) unread, would answer it with a
    // reset that can destroy the reply before the client reads it.
    if (NCShutdownSend(c->nc) != kMgErrNone) {
        CloseConn(c, kMgErrNone);
        return;
    }
    c->lingerEnd = MilliSecs() + uInt32(std::max(Srv().params.lingerMs, 1));
    // Listed, it may give its place up to newcomers; a heap too full for
    // the list leaves it lingering to its own end.
    try {
        Srv().lingering.push_back(c->cookie);
        c->lingering = true;
    } catch (const std::bad_alloc&) {
    }
    DrainLoop(c);
    MakeRoom();
}

void FPPHandOver(WebConn* c) {
    const uInt32 nc = c->nc;
    const uInt32 addr = c->peerAddr;
    const int32 port = c->peerPort;
    // Room to count it before it goes: once handed over it cannot be taken back.
    Srv().fppHanded.reserve(Srv().fppHanded.size() + 1);
    uChar name[256];
    name[0] = uChar(std::min<size_t>(c->peerName.size(), 255));
    std::memcpy(name + 1, c->peerName.data(), name[0]);
    ReleaseConn(c);
    const MgErr err = gQxWebSeams.Now().takeOverFPP(nc, name, addr, port);
    if (err && err != kMgErrPending) {
        DPrintf("WebServerStartFPPConnectionCallBack err = %d", int(err));
        NCClose(nc);
        return;
    }
    // Counted as the client's until the remote-panel server closes it.
    Srv().fppHanded.emplace_back(nc, addr);
}

int32 ReadWriteTimeoutMs() {
    const Server& s = Srv();
    const int64 secs = s.timeoutS > 0 ? s.timeoutS : std::max(s.params.readTimeoutS, 1);
    return int32(std::min<int64>(secs * 1000, 0x7FFFFFFF));
}

bool HeaderValue(const std::string& header, const char* name, std::string* value) {
    const size_t n = std::strlen(name);
    size_t at = 0;
    while ((at = header.find("\r\n", at)) != std::string::npos) {
        at += 2;
        if (header.compare(at, n, name) == 0 && at + n < header.size() && header[at + n] == ':') {
            size_t v = at + n + 1;
            while (v < header.size() && (header[v] == ' ' || header[v] == '\t'))
                v++;
            const size_t e = header.find('\r', v);
            *value = header.substr(v, e == std::string::npos ? std::string::npos : e - v);
            return true;
        }
    }
    return false;
}

} // namespace qxweb

using namespace qxweb;

namespace {

void FreeOccurrences() {
    Server& s = Srv();
    if (s.bridgeOcc) OccurCancelTimed(s.bridgeOcc);
    for (OccurHdlr* h : {&s.acceptHdlr, &s.bridgeHdlr})
        if (*h) DeallocOccurHdlr(*h);
    for (Occurrence* o : {&s.acceptOcc, &s.bridgeOcc})
        if (*o) DeallocOccur(*o);
    s.acceptHdlr = s.acceptOcc = s.bridgeHdlr = s.bridgeOcc = 0;
}

} // namespace

void QxWebSetParams(const QxWebParams& params) {
    Srv().params = params;
}

QxWebParams QxWebGetParams() {
    return Srv().params;
}

bool QxWebHostAllowed(uInt32 addr) {
    return QXSTcpAccessAllowed(Srv().tcpTable, addr, 1) != 0;
}

void QxWebSetResourceFile(uInt32 refnum) {
    Srv().resFile = refnum;
}

int32 QxWebConnectionCount() {
    return Srv().connCount;
}

int32 QxWebBridgeCount() {
    return Srv().bridgeCount;
}

namespace {

// The posted event of a bridge call's end (main thread).
void BridgeCallsEndedPosted(int32, int32, int32, int32) {
    qxweb::HarvestBridgeCalls();
}

} // namespace

void QxWebBridgeEnded(QxWebBridgeCall* call, MgErr err) {
    call->result = err;
    call->ended.store(true, std::memory_order_release);
    // From here on the call is the main thread's. One posted event deals
    // with every end told before it runs.
    if (WPostProcEvent(&BridgeCallsEndedPosted, 1, 0, 0, 0, 0, 0) != kMgErrNone)
        DPrintf("web Server: the end of a CGIBridge.vi call could not be posted; the bridge's sweep takes it");
}

void QxWebSetCGIProcs(const QxWebCGIProcs* procs) {
    qxweb::gCGI = procs ? procs : &kCGIVIs;
}

uInt16 QxWebListenerPort() {
    return Srv().listener ? Srv().listenerPort : 0;
}

uInt32 QxWebListener() {
    return Srv().listener;
}

extern "C" {

QX_EXPORT MgErr WebServerInit(void) {
    Server& s = Srv();
    FreeSettings();
    MgErr err = kMgErrNone;
    {
        std::lock_guard g(s.lock);
        s.enabled = CfgReadBool("WebServer.Enabled", false);
        s.logEnabled = CfgReadBool("WebServer.LogEnabled", false);
        s.logPath = ReadPath("WebServer.LogPath");
        if (!s.logPath) s.logPath = AppFolderPath(2);
        s.rootPath = ReadPath("WebServer.RootPath");
        if (!s.rootPath) s.rootPath = AppFolderPath(3);
        s.port = CfgReadInt("WebServer.Port", 0);
        s.timeoutS = std::max(CfgReadInt("WebServer.Timeout", 0), 0);
        s.cfgHeaderTimeoutS = std::max(CfgReadInt("WebServer.HeaderTimeout", 0), 0);
        s.cfgRequestTimeoutS = std::max(CfgReadInt("WebServer.RequestTimeout", 0), 0);
        // Bounds on connections: none is above the number of watched sockets.
        const auto bound = [](const char* key) { return std::min(std::max(CfgReadInt(key, 0), 0), kSelectListSize); };
        s.cfgMaxConnections = bound("WebServer.MaxConnections");
        s.cfgMaxPerClient = bound("WebServer.MaxConnectionsPerClient");
        s.cfgSocketShare = bound("WebServer.SocketShare");
        s.cfgMaxRemotePanels = bound("WebServer.MaxRemotePanels");
        s.cfgMaxCGI = bound("WebServer.MaxCGIConnections");
        s.remotePanelIdleYieldS = CfgReadInt("WebServer.RemotePanelIdleYield", kWebRemotePanelIdleYieldS);
        if (CfgRead(kCfgStrList, "WebServer.TcpAccess", &s.tcpList) != kMgErrNone || !s.tcpList) {
            DisposeList(&s.tcpList);
            s.tcpList = NewList({"c+*"});
            if (!s.tcpList) {
                DWarnInternal("unable to allocate memory for webSrvrTcpAccess defaults");
                err = kMgErrMemFull;
            }
        }
        if (CfgRead(kCfgStrList, "WebServer.ViAccess", &s.viList) != kMgErrNone || !s.viList) {
            DisposeList(&s.viList);
            s.viList = NewList({"+*"});
            if (!s.viList) {
                DWarnInternal("failed to allocate mem for webSrvrViAccess defaults");
                err = kMgErrMemFull;
            }
        }
        s.listenAddr = ConnListenAddressSetting("The HTTP server", "WebServer.ListenAddress");
        if (!ReadString("WebServer.DirectoryIndex", &s.directoryIndex)) s.directoryIndex = AppString(26000, 1);
        CPStrHandle mime = nullptr;
        if (CfgRead(kCfgStrList, "WebServer.MimeTypes", &mime) == kMgErrNone) s.mime = ListEntries(mime);
        DisposeList(&mime);
        const std::vector<std::string> more = DefaultMimeList();
        s.mime.insert(s.mime.end(), more.begin(), more.end());
        s.cgiEnabled = TokenBool(357, false);
        s.logDetails = CfgReadBool("WebServer.logDetails", false);
        s.serverName = std::string("Quorvex/") + kAppVersionText;
    }
    if (!err) err = QXSSpecifyTcpAccess(&s.tcpTable, s.enabled ? s.tcpList : nullptr);
    if (!err && !s.enabled) {
        // Not enabled: the configured list is not applied; the default one is.
        CPStrHandle d = NewList({"c+*"});
        err = d ? QXSSpecifyTcpAccess(&s.tcpTable, d) : kMgErrMemFull;
        DisposeList(&d);
    }
    if (!err) err = QXSSpecifyViAccess(&s.viTable, s.viList);
    ReadImageDefaults(&s.imageDefaults);
    if (!err) {
        if (s.logEnabled || s.logDetails) LogOpen();
        if (s.enabled) err = WebServerSetStatus(1);
    }
    s.initErr = err;
    if (err) {
        DPrintf("web Server: can't start listener; err=%ld", long(err));
        WebServerUninit();
        s.initErr = err;
    }
    return err;
}

QX_EXPORT void WebServerUninit(void) {
    Server& s = Srv();
    if (s.listener) WebServerSetStatus(0);
    LogClose();
    ForgetRootFolder();
    FreeSettings();
    s.fppHanded.clear();
    s.initErr = 0;
}

QX_EXPORT void WebServerStop(void) {
    WebServerSetStatus(0);
    LogClose();
}

QX_EXPORT MgErr WebServerSetStatus(int32 on) {
    Server& s = Srv();
    if (s.initErr) return s.initErr;
    if (on && !s.listener) {
        MgErr err = ImageStart();
        if (!err) {
            s.acceptOcc = AllocOccur();
            s.acceptHdlr = s.acceptOcc ? AllocOccurHdlr(s.acceptOcc, ConnAcceptMore, &gAcceptor, nullptr) : 0;
            s.bridgeOcc = AllocOccur();
            s.bridgeHdlr = s.bridgeOcc ? AllocOccurHdlr(s.bridgeOcc, BridgeSweep, nullptr, nullptr) : 0;
            if (!s.acceptHdlr || !s.bridgeHdlr) err = kMgErrMemFull;
        }
        if (!err) {
            s.jar = MCNewJar();
            if (!s.jar) err = kMgErrMemFull;
        }
        if (!err) {
            NCAddr local{};
            local.family = kNCFamilyIP;
            local.addr = s.listenAddr;
            NCAddrSetPort(&local, uInt16(s.port));
            uInt16 port = 0;
            err = NCCreateListener2(&local, &s.listener, 0, &port);
            if (err)
                ConnListenFailed("The HTTP server", s.listenAddr, uInt16(s.port), err, "WebServer.Port",
                                 "WebServer.ListenAddress");
            if (!err) s.listenerPort = port;
            // Every connection it accepts counts here until it is closed,
            // whoever holds it by then.
            if (!err) NCSetListenerShare(s.listener, SocketShare(), "HTTP server");
            if (!err) QXNCAskAhead(s.listener); // else accepted at once when alone, as before
        }
        if (!err) {
            err = QXSSpecifyTcpAccess(&s.tcpTable, s.tcpList);
            DPrintf("Web Listener Created on Port %ld", long(s.listenerPort));
        }
        DPrintf("Turning on server. err=%ld", long(err));
        if (err) {
            if (s.listener) NCClose(s.listener);
            s.listener = 0;
            s.listenerPort = 0;
            if (s.jar) MCDisposeJar(s.jar);
            s.jar = nullptr;
            FreeOccurrences();
            ImageStop();
            return err;
        }
        // Where the host side bound it (a wildcard goes to its bind
        // address), not what was asked.
        uInt32 bound = s.listenAddr;
        if (QXNCLocalAddress(s.listener, &bound, nullptr) != kMgErrNone) bound = s.listenAddr;
        DPrintf("web Server: listening on %s port %ld", DottedAddr(bound).c_str(), long(s.listenerPort));
        if ((bound >> 24) != 127) DPrintf("web Server: listening beyond loopback on %s", DottedAddr(bound).c_str());
        s.stopping = false;
        AcceptLoop();
        return kMgErrNone;
    }
    if (!on && s.listener) {
        DPrintf("Turning off server.");
        s.stopping = true;
        ImageStop();
        ForgetRootFolder();
        FreeOccurrences();
        NCClose(s.listener);
        s.listener = 0;
        s.listenerPort = 0;
        UHandle list = nullptr;
        if (MCGetCookieList(s.jar, &list) != kMgErrNone || !list) {
            DPrintf("WebServerCloseAllConns: error getting cookie list");
        } else {
            const int32 n = *reinterpret_cast<int32*>(*list);
            std::vector<MCCookie> ids(reinterpret_cast<MCCookie*>(*list + sizeof(int32)),
                                      reinterpret_cast<MCCookie*>(*list + sizeof(int32)) + n);
            AZDisposeHandle(list);
            for (MCCookie id : ids)
                if (WebConn* c = ResolveConn(id, "WebServerCloseAllConns")) CloseConn(c, kNCErrClosed);
        }
        MCDisposeJar(s.jar);
        s.jar = nullptr;
        s.connCount = s.requestCount = s.bridgeCount = s.fppPending = 0;
        s.perClient.clear();
        s.lingering.clear();
        s.stopping = false;
        qxweb::GiveUpBridgeCalls();
    }
    return kMgErrNone;
}

QX_EXPORT MgErr WebServerGetServerInfo(Path rootPath, Bool32* running) {
    Server& s = Srv();
    std::lock_guard g(s.lock);
    if (rootPath) {
        if (!s.rootPath) return kMgErrArg;
        if (MgErr err = FPathCpy(rootPath, s.rootPath)) return err;
    }
    if (running) *running = s.listener != 0;
    return kMgErrNone;
}

QX_EXPORT MgErr WebServerSetRootDir(Path path) {
    Server& s = Srv();
    Path copy = nullptr;
    if (MgErr err = CopyPath(path, &copy)) return err;
    LogDetail("Setting root directory path to \"" + EscapeForLog(PathText(path)) + "\"");
    std::lock_guard g(s.lock);
    if (s.rootPath) FDestroyPath(&s.rootPath);
    s.rootPath = copy;
    return kMgErrNone;
}

QX_EXPORT MgErr WebServerSetLogPath(Path path) {
    Server& s = Srv();
    Path copy = nullptr;
    if (MgErr err = CopyPath(path, &copy)) return err;
    LogDetail("Setting log file path to \"" + EscapeForLog(PathText(path)) + "\"");
    const bool wasOpen = s.logOpen;
    if (wasOpen) LogClose();
    {
        std::lock_guard g(s.lock);
        if (s.logPath) FDestroyPath(&s.logPath);
        s.logPath = copy;
    }
    if (wasOpen) LogOpen();
    return kMgErrNone;
}

QX_EXPORT MgErr WebServerEnableLog(Bool32 on) {
    Server& s = Srv();
    s.logEnabled = on != 0;
    if (on && !s.logOpen) LogOpen();
    if (!on && s.logOpen) LogClose();
    return kMgErrNone;
}

} // extern "C"
