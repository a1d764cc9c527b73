// The HTTP server's hold on the connections lent to CGIBridge.vi: the
// requests IsCGI.vi claimed wait in order for their call, one call starts at
// a time, the calls' ends are harvested on the main thread, and a
// connection the bridge still holds past its deadline is taken back.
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

bool gBridgeStarting = false;
// The CGIBridge.vi calls under way (main thread), each until its end has
// been dealt with; made on first use, never freed (a call may outlive the
// server's stop, and the record its end is told to must be there).
std::vector<QxWebBridgeCall*>* gBridgeCalls = nullptr;
bool gBridgeHarvesting = false;
// The connections lent to CGIBridge.vi whose call is still to be made, in
// the order they came (main thread).
std::deque<MCCookie>* gBridgeQueue = nullptr;

} // namespace

namespace qxweb {

namespace {

// The bound of the calls lent to the bridge at once: a configured value,
// else the parameter.
int32 MaxCGI() {
    const Server& s = Srv();
    return std::max(s.cfgMaxCGI > 0 ? s.cfgMaxCGI : s.params.maxCGI, 1);
}

// Starts the call of the first connection lent to CGIBridge.vi that waits
// for one, while no call runs.
void StartQueuedBridgeCalls();

// The cookies of the records in the jar; false when they cannot be had.
bool JarIds(std::vector<MCCookie>* ids) {
    UHandle list = nullptr;
    if (!Srv().jar || MCGetCookieList(Srv().jar, &list) != kMgErrNone || !list) return false;
    int32 n = 0;
    std::memcpy(&n, *list, sizeof(n));
    const MCCookie* first = reinterpret_cast<const MCCookie*>(*list + sizeof(int32));
    bool ok = true;
    try {
        ids->assign(first, first + std::max(n, 0));
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    AZDisposeHandle(list);
    return ok;
}

// The bridge's hold is looked at again after a while, when the records
// could not be listed for want of memory.
constexpr uInt32 kBridgeRetryMs = 100;

void ArmBridgeRetry() {
    Server& s = Srv();
    OccurCancelTimed(s.bridgeOcc);
    OnOccurrence(s.bridgeHdlr, 1);
    OccurAtTime(s.bridgeOcc, MilliSecs() + kBridgeRetryMs);
}

// Arms the bridge occurrence for the earliest deadline of a lent connection.
void ArmBridgeSweep() {
    Server& s = Srv();
    if (!s.bridgeHdlr || !s.jar) return;
    std::vector<MCCookie> ids;
    if (!JarIds(&ids)) {
        if (s.bridgeCount > 0) ArmBridgeRetry();
        return;
    }
    bool any = false;
    uInt32 due = 0;
    for (MCCookie id : ids) {
        WebConn* c = nullptr;
        if (MCGetCookieInfo(s.jar, id, &c) != kMgErrNone || !c || c->phase != kPhaseBridge) continue;
        if (!any || MillisecCmp(c->bridgeDeadline, due) < 0) due = c->bridgeDeadline;
        any = true;
    }
    OccurCancelTimed(s.bridgeOcc);
    if (!any) return;
    OnOccurrence(s.bridgeHdlr, 1);
    OccurAtTime(s.bridgeOcc, due);
}

} // namespace

// The bridge occurrence: what CGIBridge.vi still holds past its deadline is
// taken back and closed (its pending reads and writes complete with 66).
void BridgeSweep(void*) {
    Server& s = Srv();
    // Ends whose posted event could not be had are dealt with here.
    HarvestBridgeCalls();
    if (!s.jar) return;
    std::vector<MCCookie> ids;
    if (!JarIds(&ids)) {
        if (s.bridgeCount > 0) ArmBridgeRetry();
        return;
    }
    const uInt32 now = MilliSecs();
    for (MCCookie id : ids) {
        WebConn* c = nullptr;
        if (MCGetCookieInfo(s.jar, id, &c) != kMgErrNone || !c || c->phase != kPhaseBridge) continue;
        if (MillisecCmp(c->bridgeDeadline, now) > 0) continue;
        DPrintf("web Server: CGIBridge.vi held the connection from %s past the request time-out; closed",
                DottedAddr(c->peerAddr).c_str());
        CloseConn(c, kNCErrTimeout);
    }
    ArmBridgeSweep();
}

namespace {} // namespace

// A request IsCGI.vi claimed: CGIBridge.vi owns its connection from now
// on, within the request time-out; what it leaves open when its call has
// finished is closed (lingering, after what it wrote). The VI Server gives
// a VI one reference reserved for calling at a time, so the VI takes one
// call at a time: the connections lent to it wait for their call in order
// (counted against the bound like the one whose call runs), while the main
// loop serves everyone else. The call runs on the VI's execution system;
// its end is dealt with by HarvestBridgeCalls, which starts the next.
void LendToBridge(WebConn* c) {
    Server& s = Srv();
    if (s.bridgeCount >= MaxCGI()) {
        DPrintf("web Server: %ld connections with CGIBridge.vi; request from %s answered 503", long(s.bridgeCount),
                DottedAddr(c->peerAddr).c_str());
        SetPhase(c, kPhaseAnswered);
        SendError(c, kHttpUnavailable);
        return;
    }
    if (!gBridgeQueue) gBridgeQueue = new std::deque<MCCookie>();
    gBridgeQueue->push_back(c->cookie);
    SetPhase(c, kPhaseBridge);
    // CGIBridge.vi reads from the connection as it likes: what it left
    // unread is not known.
    c->requestWhole = false;
    c->bridgeDeadline = MilliSecs() + uInt32(RequestDeadlineMs());
    ArmBridgeSweep();
    StartQueuedBridgeCalls();
}

namespace {

// Starts the call for a connection lent to the bridge.
void StartBridgeCall(WebConn* c) {
    // What the VI is given, and the call's record and its place in the
    // list, are had first: a heap too full for them fails the request
    // before the call is made.
    const std::string header = c->header;
    const std::vector<uChar> body = c->body;
    if (!gBridgeCalls) gBridgeCalls = new std::vector<QxWebBridgeCall*>();
    gBridgeCalls->reserve(gBridgeCalls->size() + 1);
    auto* call = new QxWebBridgeCall();
    const MCCookie id = c->cookie;
    const uInt32 nc = c->nc, addr = c->peerAddr;
    const int32 port = c->peerPort;
    call->conn = id;
    call->nc = nc;
    // Listed before the start: the call may end at once, on another thread.
    gBridgeCalls->push_back(call);
    MgErr err;
    {
        const CGIBusy busy(&gBridgeStarting);
        err = gCGI->startBridge(addr, nc, port, header.c_str(), body.empty() ? nullptr : body.data(),
                                int32(body.size()), call);
    }
    if (!err) return;
    // No call was started: no end will be told.
    std::erase(*gBridgeCalls, call);
    delete call;
    if ((c = ResolveConn(id, "WebServerCGIBridge")) != nullptr) CloseConn(c, err);
    ArmBridgeSweep();
}

void StartQueuedBridgeCalls() {
    // One call at a time, and one start: a start may let the main loop run.
    while (!gBridgeStarting && gBridgeQueue && !gBridgeQueue->empty() && (!gBridgeCalls || gBridgeCalls->empty())) {
        const MCCookie id = gBridgeQueue->front();
        gBridgeQueue->pop_front();
        // Taken back at its deadline, or the server stopped, meanwhile:
        // nothing to do. A heap too full for one call fails it alone.
        WebConn* c = ResolveConn(id, "WebServerCGIBridge");
        if (!c || c->phase != kPhaseBridge) continue;
        try {
            StartBridgeCall(c);
        } catch (const std::bad_alloc&) {
            FailForMemory(id);
        }
        // An end told already (the start may let the main loop run, or the
        // call end at once) is dealt with now; it starts the next.
        HarvestBridgeCalls();
    }
}

// The end of a call for its connection (still in the jar unless it was
// taken back at its deadline, or the server stopped, meanwhile).
void BridgeCallEnded(const QxWebBridgeCall& call) {
    WebConn* c = ResolveConn(call.conn, "WebServerCGIBridge");
    if (!c) return;
    if (call.result) {
        CloseConn(c, call.result);
    } else if (!NCIsConn(call.nc)) {
        // Closed by the VI itself: only the record is left.
        ReleaseConn(c);
    } else {
        DPrintf("web Server: CGIBridge.vi finished and left the connection from %s open; closing it",
                DottedAddr(c->peerAddr).c_str());
        LingerThenClose(c);
    }
}

} // namespace

void HarvestBridgeCalls() {
    if (!gBridgeCalls || gBridgeHarvesting) return;
    bool any = false;
    {
        const CGIBusy harvesting(&gBridgeHarvesting);
        for (size_t i = 0; i < gBridgeCalls->size();) {
            QxWebBridgeCall* call = (*gBridgeCalls)[i];
            if (!call->ended.load(std::memory_order_acquire)) {
                i++;
                continue;
            }
            gBridgeCalls->erase(gBridgeCalls->begin() + std::ptrdiff_t(i));
            WebCGIEndBridge(call);
            try {
                BridgeCallEnded(*call);
            } catch (const std::bad_alloc&) {
                FailForMemory(call->conn);
            }
            delete call;
            any = true;
        }
    }
    if (!any) return;
    ArmBridgeSweep();
    StartQueuedBridgeCalls();
    HandleCGIWaiting();
}

void GiveUpBridgeCalls() {
    if (gBridgeQueue) gBridgeQueue->clear();
    HarvestBridgeCalls();
    if (!gBridgeCalls) return;
    // The close of a call's connection completes what the VI waits for on
    // it (66): its run goes on to its end, and its reference is released
    // after it like any other. A reference given up under a running call
    // resets it instead, and that reset reaches the bridge VI's own data
    // space, which the call had entered and which no end of the call clears:
    // the shutdown's clean-up would find the VI still marked running. So
    // the ends are waited for first, within a bound.
    const auto underWay = [] {
        return std::any_of(gBridgeCalls->begin(), gBridgeCalls->end(),
                           [](const QxWebBridgeCall* call) { return !call->ended.load(std::memory_order_acquire); });
    };
    const uInt32 due = MilliSecs() + uInt32(std::max(Srv().params.bridgeStopWaitMs, 0));
    while (underWay() && MillisecCmp(MilliSecs(), due) < 0)
        WebCGIServeWhileEnding();
    HarvestBridgeCalls();
    if (underWay())
        DPrintf("web Server: a CGIBridge.vi call did not end at the server's stop; its reference is given up under it");
    // A reference released while its call runs resets the call and goes at
    // its end: none is left for the shutdown's clean-up to find, whatever
    // the main loop still runs. The ends are still told (and the records
    // freed) as usual.
    for (QxWebBridgeCall* call : *gBridgeCalls)
        WebCGIEndBridge(call);
}

} // namespace qxweb
