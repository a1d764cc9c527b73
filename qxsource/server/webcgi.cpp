// The HTTP server's CGI bridge: requests handed to application VIs.
//
// While a VI named "HTTP Server" is in memory and running, each file request
// is first shown to "IsCGI.vi" of the application folder ("Request" in, the
// Boolean "IsCGI" out); when it answers true, "CGIBridge.vi" of the same
// folder is called with the peer, the NC connection and the request and
// owns the connection from then on. Both are called by path with named
// parameters (CallInstrument), which loads them through the VI Server when
// they are not in memory yet, and run on the calling thread: the main
// thread, from an NC completion of the server.
//
// The server's request dispatch (webserver.cpp) calls these directly.

#include <algorithm>
#include <cstring>

#include "mgsource/debug/dbgtools.h"
#include "qxapi/files.h"
#include "qxapi/memory.h"
#include "qxapi/paths.h"
#include "qxsource/exec/callinstr.h"
#include "qxsource/exec/vistate.h"
#include "qxsource/server/webserver.h"
#include "qxsource/typeddata/builtintd.h"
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

MgErr WebCGICallBridge(uInt32 peerAddr, uInt32 nc, int32 peerPort, const char* request, const uChar* body,
                       int32 bodyLen) {
    Path p = AppFolderVI("CGIBridge.vi");
    LStrHandle req = NewLStr(request, int32(std::strlen(request)));
    LStrHandle bod = NewLStr(body, body ? bodyLen : 0);
    MgErr err = p && req && bod ? kMgErrNone : kMgErrMemFull;
    if (!err) {
        uChar n[5][256];
        const CallInstrumentParam params[] = {
            {PStrOf("ipAddr", n[0]), BuiltinTD(kTDU32), &peerAddr},
            {PStrOf("NC", n[1]), BuiltinTD(kTDU32), &nc},
            {PStrOf("Port", n[2]), BuiltinTD(kTDI32), &peerPort},
            {PStrOf("Request", n[3]), BuiltinTD(kBTDString), &req},
            {PStrOf("Body", n[4]), BuiltinTD(kBTDString), &bod},
        };
        err = CallInstrument(p, false, 5, 0, params);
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
