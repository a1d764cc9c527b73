// NCLocalAddr (nclocal.h): the bound address of a connection, asked of its
// socket.
#include "mgsource/network/nclocal.h"

#include <cstring>

#include "mgsource/network/connectint.h"

using namespace nc;

MgErr NCLocalAddr(uInt32 conn, NCAddr* out) {
    if (!out || !gConnLock) return kMgErrArg;
    std::memset(out, 0, sizeof *out);
    QXSocket socket;
    decltype(NCSockFuncs::getsockname) getsockname;
    decltype(NCSockFuncs::lastError) lastError;
    {
        // The record is read under the lock; the socket layer (a round trip
        // to the host side) is asked with the lock let go.
        EntryLock lock;
        NCRec* r = Lookup(conn);
        if (!r || r->closing || r->socket == -1 || r->family != kNCFamilyIP || !r->funcs.getsockname) return kMgErrArg;
        socket = QXSocket(r->socket);
        getsockname = r->funcs.getsockname;
        lastError = r->funcs.lastError;
    }
    QXSockAddrIn sa{};
    int32 len = sizeof sa;
    if (getsockname(socket, reinterpret_cast<QXSockAddr*>(&sa), &len) != 0)
        return SockToMgErr(lastError ? lastError() : -1);
    if (len < int32(sizeof sa) - int32(sizeof sa.sin_zero)) return kMgErrCorrupt;
    out->family = kNCFamilyIP;
    out->addr = Swap32(sa.sin_addr.s_addr);
    NCAddrSetPort(out, Swap16(sa.sin_port));
    return kMgErrNone;
}
