// "wsock32.dll": the WinSock 1.1 library that external code imports,
// forwarding every call to the engine's WinSock entry point of the same
// name.
//
// A small shared object of its own, embedded in the engine's image and
// loaded from memory before any other library. It reaches the engine only
// through the loader entries LoadLibraryA, GetProcAddress and FreeLibrary
// (resolved against the engine's exports when it is loaded) and the debug
// report DBPrintf: WinSock entries are not ELF symbols in the engine, so
// each is looked up by name in the engine's export table at the first
// WSAStartup. Each export also carries its standard ordinal as "__ord_n".
// No lock: the start count and last error are plain shared words, as the
// engine's own entry points do their own locking.

// No C library headers beyond the engine's API: the C library declares
// names such as select that this library defines with WinSock's signatures.

#include "qxapi/debug.h"
#include "qxapi/loader.h"

#define SHIM_EXPORT extern "C" __attribute__((visibility("default")))
#define SHIM_API QX_STDCALL

using W = unsigned int; // every WinSock argument and result is a 32-bit word
using HMODULE = QXModule;

namespace {

constexpr int kWSANotInitialised = 10093;
constexpr int kWSASysNotReady = 10091;
constexpr int kWSADataSize = 400;

// The forwarded names, in the order of the table, with their ordinals.
// clang-format off
#define SHIM_NAMES(X)                                                                                                  \
    X(accept, 1) X(bind, 2) X(closesocket, 3) X(connect, 4) X(getpeername, 5) X(getsockname, 6) X(getsockopt, 7)      \
    X(htonl, 8) X(htons, 9) X(inet_addr, 10) X(inet_ntoa, 11) X(ioctlsocket, 12) X(listen, 13) X(ntohl, 14)          \
    X(ntohs, 15) X(recv, 16) X(recvfrom, 17) X(select, 18) X(send, 19) X(sendto, 20) X(setsockopt, 21)               \
    X(shutdown, 22) X(socket, 23) X(gethostbyaddr, 51) X(gethostbyname, 52) X(getprotobyname, 53)                    \
    X(getprotobynumber, 54) X(getservbyname, 55) X(getservbyport, 56) X(gethostname, 57) X(WSAAsyncSelect, 101)      \
    X(WSAAsyncGetHostByAddr, 102) X(WSAAsyncGetHostByName, 103) X(WSAAsyncGetProtoByNumber, 104)                      \
    X(WSAAsyncGetProtoByName, 105) X(WSAAsyncGetServByPort, 106) X(WSAAsyncGetServByName, 107)                        \
    X(WSACancelAsyncRequest, 108) X(WSASetBlockingHook, 109) X(WSAUnhookBlockingHook, 110) X(WSAGetLastError, 111)   \
    X(WSASetLastError, 112) X(WSACancelBlockingCall, 113) X(WSAIsBlocking, 114) X(WSAStartup, 115)                    \
    X(WSACleanup, 116) X(__WSAFDIsSet, 151) X(WSARecvEx, 1107)
// clang-format on

#define SHIM_INDEX(name, ord) k_##name,
enum ShimIndex { SHIM_NAMES(SHIM_INDEX) kShimCount };
#define SHIM_STRING(name, ord) #name,
const char* const kShimNames[kShimCount] = {SHIM_NAMES(SHIM_STRING)};
static_assert(kShimCount == 48);

HMODULE gEngine = nullptr;
void* gProcs[51] = {}; // room for 51, 48 used
bool gLoaded = false;
int gStartCount = 0;
int gLastError = 0;
alignas(4) unsigned char gWSAData[kWSADataSize] = {};

template <typename... A> W Call(int index, A... args) {
    using Fn = W(SHIM_API*)(A...);
    return reinterpret_cast<Fn>(gProcs[index])(args...);
}

void StoreEngineError() {
    if (gProcs[k_WSAGetLastError]) gLastError = int(Call(k_WSAGetLastError));
}

void ClearTable() {
    __builtin_memset(gProcs, 0, sizeof gProcs);
}

} // namespace

// Group A: the connection calls need a started library and the engine's
// last error.
#define SHIM_A(name, ...)                                                                                              \
    if (!gLoaded || !gProcs[k_##name] || !gProcs[k_WSAGetLastError]) {                                                 \
        gLastError = kWSANotInitialised;                                                                               \
        return W(-1);                                                                                                  \
    }                                                                                                                  \
    W result_ = Call(k_##name __VA_OPT__(, ) __VA_ARGS__);                                                             \
    StoreEngineError();                                                                                                \
    return result_;
// Groups B and C: the entry alone; failure -1 or null.
#define SHIM_B(fail, name, ...)                                                                                        \
    if (!gProcs[k_##name]) {                                                                                           \
        gLastError = kWSANotInitialised;                                                                               \
        return W(fail);                                                                                                \
    }                                                                                                                  \
    W result_ = Call(k_##name __VA_OPT__(, ) __VA_ARGS__);                                                             \
    StoreEngineError();                                                                                                \
    return result_;
// Group D: conversions; the last error is left alone.
#define SHIM_D(name, arg) return gProcs[k_##name] ? Call(k_##name, arg) : 0;
// The engine's 16-bit conversions return their result in AX only: the upper
// half of EAX is whatever the routine left there. External code may read the
// whole register, so the shim hands back the value zero-extended.
#define SHIM_D16(name, arg) return gProcs[k_##name] ? Call(k_##name, arg) & 0xFFFFu : 0;

SHIM_EXPORT W SHIM_API accept(W s, W a, W l){SHIM_A(accept, s, a, l)} SHIM_EXPORT W SHIM_API
    bind(W s, W a, W l){SHIM_A(bind, s, a, l)} SHIM_EXPORT W SHIM_API
    closesocket(W s){SHIM_A(closesocket, s)} SHIM_EXPORT W SHIM_API
    connect(W s, W a, W l){SHIM_A(connect, s, a, l)} SHIM_EXPORT W SHIM_API
    getpeername(W s, W a, W l){SHIM_A(getpeername, s, a, l)} SHIM_EXPORT W SHIM_API
    getsockname(W s, W a, W l){SHIM_A(getsockname, s, a, l)} SHIM_EXPORT W SHIM_API
    ioctlsocket(W s, W c, W p){SHIM_A(ioctlsocket, s, c, p)} SHIM_EXPORT W SHIM_API
    listen(W s, W b){SHIM_A(listen, s, b)} SHIM_EXPORT W SHIM_API
    recv(W s, W b, W l, W f){SHIM_A(recv, s, b, l, f)} SHIM_EXPORT W SHIM_API
    send(W s, W b, W l, W f){SHIM_A(send, s, b, l, f)} SHIM_EXPORT W SHIM_API
    setsockopt(W s, W v, W n, W o, W l){SHIM_A(setsockopt, s, v, n, o, l)} SHIM_EXPORT W SHIM_API
    socket(W a, W t, W p){SHIM_A(socket, a, t, p)}

SHIM_EXPORT W SHIM_API getsockopt(W s, W v, W n, W o, W l){SHIM_B(-1, getsockopt, s, v, n, o, l)} SHIM_EXPORT W SHIM_API
    recvfrom(W s, W b, W l, W f, W a, W al){SHIM_B(-1, recvfrom, s, b, l, f, a, al)} SHIM_EXPORT W SHIM_API
    sendto(W s, W b, W l, W f, W a, W al){SHIM_B(-1, sendto, s, b, l, f, a, al)} SHIM_EXPORT W SHIM_API
    shutdown(W s, W h){SHIM_B(-1, shutdown, s, h)} SHIM_EXPORT W SHIM_API
    select(W n, W r, W w, W e, W t){SHIM_B(-1, select, n, r, w, e, t)} SHIM_EXPORT W SHIM_API
    gethostname(W n, W l){SHIM_B(-1, gethostname, n, l)} SHIM_EXPORT W SHIM_API
    WSAAsyncSelect(W s, W h, W m, W e){SHIM_B(-1, WSAAsyncSelect, s, h, m, e)} SHIM_EXPORT W SHIM_API
    WSACancelAsyncRequest(W h){SHIM_B(-1, WSACancelAsyncRequest, h)} SHIM_EXPORT W SHIM_API
    WSAUnhookBlockingHook(){SHIM_B(-1, WSAUnhookBlockingHook)} SHIM_EXPORT W SHIM_API
    WSACancelBlockingCall(){SHIM_B(-1, WSACancelBlockingCall)} SHIM_EXPORT W SHIM_API
    WSARecvEx(W s, W b, W l, W f){SHIM_B(-1, WSARecvEx, s, b, l, f)}

SHIM_EXPORT W SHIM_API inet_addr(W t){SHIM_B(0, inet_addr, t)} SHIM_EXPORT W SHIM_API
    gethostbyaddr(W a, W l, W t){SHIM_B(0, gethostbyaddr, a, l, t)} SHIM_EXPORT W SHIM_API
    gethostbyname(W n){SHIM_B(0, gethostbyname, n)} SHIM_EXPORT W SHIM_API
    getprotobyname(W n){SHIM_B(0, getprotobyname, n)} SHIM_EXPORT W SHIM_API
    getprotobynumber(W n){SHIM_B(0, getprotobynumber, n)} SHIM_EXPORT W SHIM_API
    getservbyname(W n, W p){SHIM_B(0, getservbyname, n, p)} SHIM_EXPORT W SHIM_API
    getservbyport(W n, W p){SHIM_B(0, getservbyport, n, p)} SHIM_EXPORT W SHIM_API
    __WSAFDIsSet(W s, W set){SHIM_B(0, __WSAFDIsSet, s, set)} SHIM_EXPORT W SHIM_API
    WSAAsyncGetHostByAddr(W h, W m, W a, W l, W t, W b,
                          W bl){SHIM_B(0, WSAAsyncGetHostByAddr, h, m, a, l, t, b, bl)} SHIM_EXPORT W SHIM_API
    WSAAsyncGetHostByName(W h, W m, W n, W b,
                          W bl){SHIM_B(0, WSAAsyncGetHostByName, h, m, n, b, bl)} SHIM_EXPORT W SHIM_API
    WSAAsyncGetProtoByNumber(W h, W m, W n, W b,
                             W bl){SHIM_B(0, WSAAsyncGetProtoByNumber, h, m, n, b, bl)} SHIM_EXPORT W SHIM_API
    WSAAsyncGetProtoByName(W h, W m, W n, W b,
                           W bl){SHIM_B(0, WSAAsyncGetProtoByName, h, m, n, b, bl)} SHIM_EXPORT W SHIM_API
    WSAAsyncGetServByPort(W h, W m, W p, W pr, W b,
                          W bl){SHIM_B(0, WSAAsyncGetServByPort, h, m, p, pr, b, bl)} SHIM_EXPORT W SHIM_API
    WSAAsyncGetServByName(W h, W m, W n, W pr, W b,
                          W bl){SHIM_B(0, WSAAsyncGetServByName, h, m, n, pr, b, bl)} SHIM_EXPORT W SHIM_API
    WSASetBlockingHook(W f){SHIM_B(0, WSASetBlockingHook, f)} SHIM_EXPORT W SHIM_API
    WSAIsBlocking(){SHIM_B(0, WSAIsBlocking)}

SHIM_EXPORT W SHIM_API htonl(W v){SHIM_D(htonl, v)} SHIM_EXPORT W SHIM_API
    ntohl(W v){SHIM_D(ntohl, v)} SHIM_EXPORT W SHIM_API htons(W v){SHIM_D16(htons, v & 0xFFFFu)} SHIM_EXPORT W SHIM_API
    ntohs(W v){SHIM_D16(ntohs, v & 0xFFFFu)} SHIM_EXPORT W SHIM_API inet_ntoa(W a){SHIM_D(inet_ntoa, a)}

SHIM_EXPORT W SHIM_API WSAGetLastError() {
    return W(gLastError);
}

SHIM_EXPORT void SHIM_API WSASetLastError(W code) {
    if (gProcs[k_WSASetLastError]) Call(k_WSASetLastError, code);
    gLastError = int(code);
}

SHIM_EXPORT W SHIM_API WSAStartup(W version, W data) {
    unsigned char* out = reinterpret_cast<unsigned char*>(data);
    if (gLoaded) {
        const unsigned short v = 0x101;
        __builtin_memcpy(gWSAData, &v, 2);
        if (out) __builtin_memcpy(out, gWSAData, kWSADataSize);
        gStartCount++;
        return 0;
    }
    ClearTable();
    gEngine = LoadLibraryA("qxengine.exe");
    if (!gEngine) {
        DBPrintf("failed to load qxengine.exe for network APIs");
        return kWSASysNotReady;
    }
    for (int i = 0; i < kShimCount; i++) {
        const char* name = kShimNames[i];
        void* p = GetProcAddress(gEngine, name);
        if (!p) {
            char underscored[64] = "_";
            for (int j = 0; name[j] && j < int(sizeof underscored) - 2; j++)
                underscored[j + 1] = name[j];
            p = GetProcAddress(gEngine, underscored);
        }
        gProcs[i] = p;
    }
    int result = 0;
    static const int kEssential[] = {k_WSAStartup, k_WSACleanup,  k_WSAGetLastError, k_accept,
                                     k_bind,       k_closesocket, k_connect,         k_listen,
                                     k_recv,       k_send,        k_socket};
    for (int essential : kEssential)
        if (!gProcs[essential]) result = kWSASysNotReady;
    if (!result) {
        result = int(Call(k_WSAStartup, version & 0xFFFFu, W(reinterpret_cast<__UINTPTR_TYPE__>(gWSAData))));
        if (out) __builtin_memcpy(out, gWSAData, kWSADataSize);
    }
    if (result) {
        DBPrintf("FAILED TO Initialize/Load wsock32.dll");
        gLoaded = false;
        FreeLibrary(gEngine);
        gEngine = nullptr;
        ClearTable();
        gLastError = result;
        return W(result);
    }
    gLoaded = true;
    gStartCount++;
    return 0;
}

SHIM_EXPORT W SHIM_API WSACleanup() {
    if (gStartCount <= 0) return kWSANotInitialised;
    if (--gStartCount > 0) return 0;
    int result = 0;
    if (gProcs[k_WSACleanup]) {
        result = int(Call(k_WSACleanup));
        gLastError = result;
    }
    FreeLibrary(gEngine);
    gEngine = nullptr;
    ClearTable();
    gLoaded = false;
    return W(result);
}

// The standard ordinals, as the loader looks them up ("__ord_n").
#define SHIM_ORDINAL(name, ord) SHIM_EXPORT decltype(name) __ord_##ord __attribute__((alias(#name)));
SHIM_NAMES(SHIM_ORDINAL)

// The loader's start and end notices: nothing to do either way.
SHIM_EXPORT int SHIM_API DllMain(void*, unsigned, void*) {
    return 1;
}
