// The HTTP server's CGI bridge: requests handed to application VIs.
//
// While a VI named "HTTP Server" is in memory and running, each file request
// is first shown to "IsCGI.vi" of the application folder ("Request" in, the
// Boolean "IsCGI" out); when it answers true, "CGIBridge.vi" of the same
// folder is called with the peer, the NC connection and the request and
// owns the connection from then on. Both are called by path with named
// parameters. IsCGI.vi is called with CallInstrument, which loads it
// through the VI Server when it is not in memory yet, and runs on the
// calling thread: the main thread, from an NC completion of the server.
// CGIBridge.vi, which may take as long as its client does, is called the
// same way (a reference reserved for calling, its proxy caller's table
// filled by name) but started as a call by reference is (the TCP VI
// Server's calls), on the VI's execution system: the server goes on, and
// the call's end is told back to it (QxWebBridgeEnded).
//
// The server's request dispatch (webserver.cpp) calls these directly.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/threads/thread.h"
#include "qxapi/files.h"
#include "qxapi/memory.h"
#include "qxapi/paths.h"
#include "qxapi/strings.h"
#include "qxdata/td.h"
#include "qxsource/conn/asyncref.h"
#include "qxsource/exec/callinstr.h"
#include "qxsource/exec/execrecords.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/exec/panelseams.h"
#include "qxsource/exec/viserverseams.h"
#include "qxsource/exec/vistate.h"
#include "qxsource/server/webserver.h"
#include "qxsource/typeddata/builtintd.h"
#include "qxsource/typeddata/copyconv.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/vi/viobj.h"

namespace {

// A Pascal string of a C text (at most 255 bytes) in buf.
ConstPStr PStrOf(const char* text, uChar buf[256]) {
    const size_t n = std::min<size_t>(std::strlen(text), 255);
    buf[0] = uChar(n);
    std::memcpy(buf + 1, text, n);
    return buf;
}

// A DS string handle holding n bytes; null when out of memory.
LStrHandle NewLStr(const void* bytes, int32 n) {
    UHandle h = DSNewHandle(int32(sizeof(int32)) + n);
    if (!h) return nullptr;
    auto s = reinterpret_cast<LStrHandle>(h);
    (*s)->cnt = n;
    if (n > 0) std::memcpy((*s)->str, bytes, size_t(n));
    return s;
}

// The VI file of that name in the application folder; null when the path
// cannot be made.
Path AppFolderVI(const char* name) {
    Path p = FEmptyPath(nullptr);
    if (!p) return nullptr;
    uChar pn[256];
    if (FAppPath(p) != kMgErrNone || FAppendName(p, PStrOf(name, pn)) != kMgErrNone) {
        FDestroyPath(&p);
        return nullptr;
    }
    return p;
}

} // namespace

bool WebCGIServerRunning() {
    uChar name[256];
    VIRec* vi = FindVIOnList(PStrOf("HTTP Server", name));
    return vi && GetVIEState(vi) == kVIStateRunning;
}

MgErr WebCGICallIsCGI(const char* request, bool* isCGI) {
    *isCGI = false;
    Path p = AppFolderVI("IsCGI.vi");
    LStrHandle req = NewLStr(request, int32(std::strlen(request)));
    if (!p || !req) {
        if (p) FDestroyPath(&p);
        if (req) DSDisposeHandle(reinterpret_cast<UHandle>(req));
        return kMgErrMemFull;
    }
    uInt8 answer = 0;
    uChar n[2][256];
    const CallInstrumentParam params[] = {
        {PStrOf("Request", n[0]), BuiltinTD(kBTDString), &req},
        {PStrOf("IsCGI", n[1]), BuiltinTD(kBTDBoolean), &answer},
    };
    const MgErr err = CallInstrument(p, false, 1, 1, params);
    DSDisposeHandle(reinterpret_cast<UHandle>(req));
    FDestroyPath(&p);
    if (err) {
        DPrintf("web Server: IsCGI.vi could not be called; err=%ld", long(err));
        return err;
    }
    *isCGI = answer != 0;
    return kMgErrNone;
}

namespace {

constexpr uInt16 kTermIndicator = 0x100;
constexpr uInt32 kDirOut = 0x80000000u;
constexpr uInt32 kDirIn = 0x40000000u;

// Terminal index of name among the function type's terminals, or -1.
int32 FindTerminal(const TD* fn, ConstPStr name, uInt16* flags) {
    const int32 n = TDGetU16(fn->hdr + 4);
    const TD* t = n ? TDNthElt(fn, 0) : nullptr;
    for (int32 i = 0; i < n; ++i, t = TDNextElt(t)) {
        ConstPStr tn = TDHasName(t) ? TDName(t) : nullptr;
        if (tn && PStrCaseCmp(tn, name) == 0) {
            *flags = TDGetU16(fn->hdr + 8 + 2 * i);
            return i;
        }
    }
    return -1;
}

// The values in the proxy caller's slots of every terminal: the copies of
// the inputs and what the VI left there. That data space frees no handle of
// its own.
void DeflateTerminals(ParamTable* pt, const TD* fn) {
    if (!pt || !fn) return;
    const int32 n = std::min<int32>(TDGetU16(fn->hdr + 4), pt->count);
    const TD* t = n ? TDNthElt(fn, 0) : nullptr;
    for (int32 i = 0; i < n; ++i, t = TDNextElt(t))
        if (pt->entries[i].data) DeflateValue(t, pt->entries[i].data);
}

// The end of a bridge call, on the thread that ended its run (an execution
// thread, the main thread, or the one that disposes of the reference while
// the call still runs): the caller's slots still hold their values and are
// freed here, while the data space is sure to be there; the rest is the
// server's, on the main thread.
void BridgeCallDone(AsyncRef* ref, uInt32 uDat) {
    auto* px = static_cast<ProxyCallerAsyncRef*>(ref);
    auto* call = reinterpret_cast<QxWebBridgeCall*>(uintptr_t(uDat));
    px->cbak = nullptr;
    DeflateTerminals(static_cast<ParamTable*>(px->pTab), static_cast<const TD*>(call->pane));
    QxWebBridgeEnded(call, px->stag == kPxCallAborted ? MgErr(kMgErrCancelled) : MgErr(kMgErrNone));
}

// One input of the bridge: its terminal's value from the caller's.
struct BridgeInput {
    const char* name;
    const TD* td;
    const void* value;
};

// Starts the call of the VI of reference ref with the inputs; the reference
// is the caller's to release when this fails.
MgErr StartCall(int32 ref, VIRec* vi, const BridgeInput* inputs, int32 nInputs, QxWebBridgeCall* call) {
    const ExecVIServerSeams& server = gExecVIServerSeams.Now();
    if (MgErr err = gExecPanelSeams.Now().loadPanel(vi)) return err;
    const TD* fn = vi->connPane && *vi->connPane ? TDAt(*vi->connPane) : nullptr;
    if (!fn || TDCode(fn) != functionCode) return kMgErrArg;
    void* ptv = nullptr;
    UHandle pxDS = nullptr;
    if (MgErr err = server.getParamTable(ref, &ptv, &pxDS, true)) return err;
    auto* pt = static_cast<ParamTable*>(ptv);
    const int32 nTerms = TDGetU16(fn->hdr + 4);
    if (!pt || !pxDS || pt->count < nTerms) return kMgErrArg;
    VIRef* vr = ResolveVIRef(ref);
    auto* px = vr ? static_cast<ProxyCallerAsyncRef*>(vr->pxAsync) : nullptr;
    if (!px || px->stag != kPxCallIdle) return kMgErrArg;
    call->pane = fn;
    for (int32 i = 0; i < pt->count; ++i)
        pt->entries[i].word = kDirOut;
    MgErr err = kMgErrNone;
    for (int32 k = 0; k < nInputs && !err; ++k) {
        uChar name[256];
        uInt16 flags = 0;
        const int32 idx = FindTerminal(fn, PStrOf(inputs[k].name, name), &flags);
        if (idx < 0 || (flags & kTermIndicator)) {
            DPrintf(idx < 0 ? "Call Instrument: Param %p not found" : "Call Instrument: Param %p is an indicator",
                    name);
            err = kMgErrArg;
            break;
        }
        const TD* t = TDNthElt(fn, 0);
        for (int32 i = 0; i < idx; ++i)
            t = TDNextElt(t);
        err = CopyDataConvert(inputs[k].td, t, inputs[k].value, pt->entries[idx].data, 0);
        pt->entries[idx].word = 0;
    }
    // Given terminals take their direction from the connector pane.
    for (int32 i = 0; i < nTerms; ++i)
        if (!pt->entries[i].word)
            pt->entries[i].word = (TDGetU16(fn->hdr + 8 + 2 * i) & kTermIndicator) ? kDirOut : kDirIn;
    if (!err) {
        call->refnum = ref;
        call->refJar = px->jar;
        px->cbak = &BridgeCallDone;
        px->uDat = uInt32(uintptr_t(call));
        // The run may end at once, on an execution thread, before this
        // returns: everything of the call is in place first.
        err = VIRefStartProxyCall(ref, nullptr);
        if (!err) return kMgErrNone;
        px->cbak = nullptr;
        call->refnum = 0;
    }
    DeflateTerminals(pt, fn);
    return err;
}

} // namespace

MgErr WebCGIStartBridge(uInt32 peerAddr, uInt32 nc, int32 peerPort, const char* request, const uChar* body,
                        int32 bodyLen, QxWebBridgeCall* call) {
    Path p = AppFolderVI("CGIBridge.vi");
    LStrHandle req = NewLStr(request, int32(std::strlen(request)));
    LStrHandle bod = NewLStr(body, body ? bodyLen : 0);
    MgErr err = p && req && bod ? kMgErrNone : kMgErrMemFull;
    int32 ref = 0;
    uChar name[256] = {0};
    if (!err) err = FNamePtr(p, name);
    if (!err) {
        // Reserved for calling at open: the proxy caller's table is needed.
        const ExecVIServerSeams& server = gExecVIServerSeams.Now();
        err = FindVIOnList(name) ? server.openForCallByName(name, &ref) : server.openForCallByPath(p, &ref);
    }
    if (!err) {
        VIRec* vi = FindVIOnList(name);
        const BridgeInput inputs[] = {
            {"ipAddr", BuiltinTD(kTDU32), &peerAddr}, {"NC", BuiltinTD(kTDU32), &nc},
            {"Port", BuiltinTD(kTDI32), &peerPort},   {"Request", BuiltinTD(kBTDString), &req},
            {"Body", BuiltinTD(kBTDString), &bod},
        };
        err = vi ? StartCall(ref, vi, inputs, int32(std::size(inputs)), call) : MgErr(kMgErrArg);
        if (err) gExecVIServerSeams.Now().release(ref);
    }
    for (LStrHandle h : {req, bod})
        if (h) DSDisposeHandle(reinterpret_cast<UHandle>(h));
    if (p) FDestroyPath(&p);
    if (err)
        DPrintf("web Server: CGIBridge.vi could not be called; err=%ld", long(err));
    else
        DPrintf("web Server: connection 0x%lx handed to CGIBridge.vi", long(nc));
    return err;
}

void WebCGIEndBridge(QxWebBridgeCall* call) {
    // Of the start of the VI Server the call was made in only: once that
    // start has stopped, its references are gone with it.
    if (call && call->refnum) ReleaseVIRefOf(call->refnum, call->refJar);
    if (call) call->refnum = 0;
}

void WebCGIServeWhileEnding() {
    // The bridge VI's run may be on the user-interface system, and a proxy
    // caller's run ends through an internal event: both are the main
    // loop's, which takes a pass here.
    ThPumpMainLoop(0);
    if (ThEvent wake = ExecMainWakeEvent()) ThEventWaitTimeout(wake, 2);
}
