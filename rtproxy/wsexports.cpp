// The export table of the engine's WinSock entry points (wsexports.h).
//
// Owns a constant table of {name, address}; the external-code loader calls
// QXWinSockExportLookup for the imports of the libraries it loads. No state,
// no locks.

#include "rtproxy/wsexports.h"

#include <cstring>

#include "rtproxy/rtproxysock.h"

namespace {

// One call under its plain name and under "name@N", N the byte count of its
// WinSock arguments (4 each).
#define QXWS_ENTRY(name, bytes)                                                                                        \
    {#name, reinterpret_cast<void*>(&QXWS_##name)}, {                                                                  \
#name "@" #bytes, reinterpret_cast < void*>(&QXWS_##name)                                                      \
    }

const QXExportEntry kExports[] = {
    // Proxied calls.
    QXWS_ENTRY(accept, 12),
    QXWS_ENTRY(bind, 12),
    QXWS_ENTRY(closesocket, 4),
    QXWS_ENTRY(connect, 12),
    QXWS_ENTRY(gethostbyaddr, 12),
    QXWS_ENTRY(gethostbyname, 4),
    QXWS_ENTRY(gethostname, 8),
    QXWS_ENTRY(getpeername, 12),
    QXWS_ENTRY(getprotobyname, 4),
    QXWS_ENTRY(getprotobynumber, 4),
    QXWS_ENTRY(getservbyname, 8),
    QXWS_ENTRY(getservbyport, 8),
    QXWS_ENTRY(getsockname, 12),
    QXWS_ENTRY(getsockopt, 20),
    QXWS_ENTRY(ioctlsocket, 12),
    QXWS_ENTRY(listen, 8),
    QXWS_ENTRY(recv, 16),
    QXWS_ENTRY(recvfrom, 24),
    QXWS_ENTRY(send, 16),
    QXWS_ENTRY(sendto, 24),
    QXWS_ENTRY(setsockopt, 20),
    QXWS_ENTRY(shutdown, 8),
    QXWS_ENTRY(socket, 12),
    QXWS_ENTRY(WSACleanup, 0),
    QXWS_ENTRY(WSAStartup, 8),
    // Local calls.
    QXWS_ENTRY(select, 20),
    {"__WSAFDIsSet", reinterpret_cast<void*>(&QXWS_WSAFDIsSet)},
    {"__WSAFDIsSet@8", reinterpret_cast<void*>(&QXWS_WSAFDIsSet)},
    QXWS_ENTRY(htons, 4),
    QXWS_ENTRY(ntohs, 4),
    QXWS_ENTRY(htonl, 4),
    QXWS_ENTRY(ntohl, 4),
    QXWS_ENTRY(inet_addr, 4),
    QXWS_ENTRY(inet_ntoa, 4),
    QXWS_ENTRY(WSAGetLastError, 0),
    QXWS_ENTRY(WSASetLastError, 4),
    QXWS_ENTRY(WSAAsyncGetHostByAddr, 28),
    QXWS_ENTRY(WSAAsyncGetHostByName, 20),
    QXWS_ENTRY(WSAAsyncGetProtoByName, 20),
    QXWS_ENTRY(WSAAsyncGetProtoByNumber, 20),
    QXWS_ENTRY(WSAAsyncGetServByName, 24),
    QXWS_ENTRY(WSAAsyncGetServByPort, 24),
    QXWS_ENTRY(WSAAsyncSelect, 16),
    QXWS_ENTRY(WSACancelAsyncRequest, 4),
    QXWS_ENTRY(WSACancelBlockingCall, 0),
    QXWS_ENTRY(WSAIsBlocking, 0),
    QXWS_ENTRY(WSASetBlockingHook, 4),
    QXWS_ENTRY(WSAUnhookBlockingHook, 0),
    // The kernel's device queries: undecorated only.
    {"EtsTCPGetDeviceHandle", reinterpret_cast<void*>(&QXWS_EtsTCPGetDeviceHandle)},
    {"EtsTCPGetDeviceCfg", reinterpret_cast<void*>(&QXWS_EtsTCPGetDeviceCfg)},
};

#undef QXWS_ENTRY

constexpr size_t kExportCount = sizeof(kExports) / sizeof(kExports[0]);

void* Find(const char* name, size_t len) {
    for (const QXExportEntry& e : kExports)
        if (strlen(e.name) == len && memcmp(e.name, name, len) == 0) return e.address;
    return nullptr;
}

// The length of name without a trailing "@N" (N one or more digits); len
// itself when there is none.
size_t WithoutDecoration(const char* name, size_t len) {
    size_t i = len;
    while (i > 0 && name[i - 1] >= '0' && name[i - 1] <= '9')
        --i;
    if (i == len || i == 0 || name[i - 1] != '@') return len;
    return i - 1;
}

} // namespace

const QXExportEntry* QXWinSockExports(size_t* count) {
    if (count) *count = kExportCount;
    return kExports;
}

void* QXWinSockExportLookup(const char* name) {
    if (!name) return nullptr;
    size_t len = strlen(name);
    if (void* p = Find(name, len)) return p;
    const char* bare = name[0] == '_' ? name + 1 : name;
    size_t bareLen = name[0] == '_' ? len - 1 : len;
    if (bare != name)
        if (void* p = Find(bare, bareLen)) return p;
    size_t plain = WithoutDecoration(name, len);
    if (plain != len)
        if (void* p = Find(name, plain)) return p;
    size_t barePlain = WithoutDecoration(bare, bareLen);
    if (bare != name && barePlain != bareLen)
        if (void* p = Find(bare, barePlain)) return p;
    return nullptr;
}
