// WinSock calls the engine answers on the target, without the host: select
// from the readiness flags of the RT proxy's socket table, __WSAFDIsSet,
// byte order, address text, the calling thread's last error, the
// asynchronous and blocking-hook stubs, and the proxied network device that
// the kernel's TCP/IP device queries report.
//
// select polls the socket table every millisecond under its lock (held only
// while it looks at the flags); the flags are replaced by every reply batch
// of the host (rtproxysocktable.h). inet_ntoa's buffer belongs to the calling
// thread's state record.
//
// RTProxyWaitSelect is select that RTProxySelectWake (any thread) also ends:
// the engine's select thread waits in it, and a socket that joins its list
// wakes it. A wake is kept until a RTProxyWaitSelect takes it, so one that
// comes before the wait begins ends that wait at once.
//
// select counts a socket flagged in exceptfds as one, like a ready socket of
// readfds or writefds, so its result is the number of sockets it reports. A
// select with a null time-out and nothing to wait for (all three sets null
// or empty) could never end: it answers WSAEINVAL. A set's count is the
// caller's and may be anything: counts above 64 (the set's size) are read as
// 64.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mgsource/network/inettext.h"
#include "platform/clock.h"
#include "platform/threads.h"
#include "rtproxy/rtproxysock.h"
#include "rtproxy/rtproxysockint.h"

using rtproxyint::TableLock;

namespace {

uInt32 SetCount(const QXFdSet* set) {
    if (!set) return 0;
    return set->fd_count < kQXFdSetSize ? set->fd_count : kQXFdSetSize;
}

enum class Flag { kReadable, kWritable, kException };

uInt8 FlagOf(const RTProxySocketTable& t, int32 s, Flag f) {
    switch (f) {
    case Flag::kReadable:
        return t.Readable(s);
    case Flag::kWritable:
        return t.Writable(s);
    case Flag::kException:
        return t.Exception(s);
    }
    return 0;
}

// Whether a socket of the set has its flag, or is not valid.
bool AnyReady(const RTProxySocketTable& t, const QXFdSet* set, Flag f) {
    for (uInt32 i = 0, n = SetCount(set); i < n; ++i) {
        int32 s = int32(set->fd_array[i]);
        if (!t.IsValid(s) || FlagOf(t, s, f)) return true;
    }
    return false;
}

// Keeps the sockets whose flag is set (in order), removes the others;
// counts the kept ones and notes invalid ones.
void Filter(const RTProxySocketTable& t, QXFdSet* set, Flag f, int32* count, bool* invalid) {
    if (!set) return;
    uInt32 kept = 0;
    for (uInt32 i = 0, n = SetCount(set); i < n; ++i) {
        int32 s = int32(set->fd_array[i]);
        if (!t.IsValid(s)) {
            *invalid = true;
        } else if (FlagOf(t, s, f)) {
            set->fd_array[kept++] = set->fd_array[i];
            ++*count;
        }
    }
    set->fd_count = kept;
}

// The proxied device's configuration block: constant, so that it is right
// from the first query on, whoever asks first.
struct DeviceCfg {
    uInt8 bytes[kProxyDeviceCfgSize];
};
constexpr DeviceCfg MakeDeviceCfg() {
    DeviceCfg c{};
    const uInt8 addr[4] = {0x7F, 0x00, 0x00, 0x01};
    const uInt8 mask[4] = {0xFF, 0xFF, 0xFF, 0x00};
    for (int i = 0; i < 4; ++i) {
        c.bytes[kProxyDeviceCfgAddr + i] = addr[i];
        c.bytes[kProxyDeviceCfgMask + i] = mask[i];
    }
    for (uInt32 i = 0; i < 6; ++i)
        c.bytes[kProxyDeviceCfgHwAddr + i] = 0xEE;
    return c;
}
// Writable because the kernel's query hands out a non-const pointer; only
// the query itself writes it (the address, see QXWS_EtsTCPGetDeviceCfg).
alignas(4) constinit DeviceCfg gDeviceCfg = MakeDeviceCfg();

constexpr uInt32 kLoopback = 0x0100007Fu; // 127.0.0.1 in network order

} // namespace

// ---- Interface information -----------------------------------------------------

void ProxyGetInterfaceInfo(ProxyStackInfo* stack, ProxyNameServerInfo* nameServer, ProxyGatewayInfo* gateway) {
    if (stack) *stack = ProxyStackInfo{16, 65536, 1, 1};
    if (nameServer) *nameServer = ProxyNameServerInfo{kLoopback, 0, 10};
    if (gateway) *gateway = ProxyGatewayInfo{kLoopback, 1};
}

namespace {

// Wakes of RTProxyWaitSelect not yet taken (1: one pending).
std::atomic<uInt32> gSelectWake{0};

// select; wakeable: also ends, answering 0 with the sets emptied, at a
// pending wake (taken).
int32 SelectOver(QXFdSet* readfds, QXFdSet* writefds, QXFdSet* exceptfds, const QXTimeVal* timeout, bool wakeable) {
    if (!timeout && SetCount(readfds) == 0 && SetCount(writefds) == 0 && SetCount(exceptfds) == 0) {
        // Nothing could ever become ready: waiting would never end.
        RTProxySetLastError(kQXWSAEINVAL);
        return -1;
    }
    bool immediate = false;
    int64 limitMs = -1; // -1: no limit
    if (timeout) {
        if (timeout->tv_sec == 0 && timeout->tv_usec == 0) {
            immediate = true;
        } else {
            limitMs = int64(timeout->tv_sec) * 1000 + timeout->tv_usec / 1000;
            if (limitMs < 0) limitMs = 0; // a time-out in the past: one look
        }
    }
    if (!immediate) {
        pl::DWORD start = pl::GetTickCount();
        for (;;) {
            uInt32 ticket = RTProxyTableTicket(); // before the flags are read
            if (wakeable && gSelectWake.exchange(0, std::memory_order_acq_rel) != 0) {
                for (QXFdSet* set : {readfds, writefds, exceptfds})
                    if (set) set->fd_count = 0;
                RTProxySetLastError(0);
                return 0;
            }
            bool ready = false;
            {
                TableLock lock(true);
                if (lock.Held()) {
                    const RTProxySocketTable& t = lock.Table();
                    ready = AnyReady(t, readfds, Flag::kReadable) || AnyReady(t, writefds, Flag::kWritable) ||
                            AnyReady(t, exceptfds, Flag::kException);
                }
            }
            if (ready) break;
            if (limitMs >= 0 && int64(pl::GetTickCount() - start) >= limitMs) {
                RTProxySetLastError(0);
                return 0;
            }
            RTProxyTableWait(ticket, 1);
        }
    }
    int32 count = 0;
    bool invalid = false;
    {
        TableLock lock;
        if (!lock.Held()) {
            RTProxySetLastError(0);
            return 0;
        }
        Filter(lock.Table(), readfds, Flag::kReadable, &count, &invalid);
        Filter(lock.Table(), writefds, Flag::kWritable, &count, &invalid);
        Filter(lock.Table(), exceptfds, Flag::kException, &count, &invalid);
    }
    if (invalid) {
        RTProxySetLastError(kQXWSAENOTSOCK);
        return -1;
    }
    RTProxySetLastError(0);
    return count;
}

} // namespace

extern "C" {

// ---- select -------------------------------------------------------------------------

int32 QXWS_API QXWS_select(int32 nfds, QXFdSet* readfds, QXFdSet* writefds, QXFdSet* exceptfds,
                           const QXTimeVal* timeout) {
    (void)nfds;
    return SelectOver(readfds, writefds, exceptfds, timeout, false);
}

int32 QXWS_API RTProxyWaitSelect(int32 nfds, QXFdSet* readfds, QXFdSet* writefds, QXFdSet* exceptfds,
                                 const QXTimeVal* timeout) {
    (void)nfds;
    return SelectOver(readfds, writefds, exceptfds, timeout, true);
}

void QXWS_API RTProxySelectWake() {
    gSelectWake.store(1, std::memory_order_release);
    RTProxyTableRing();
}

int32 QXWS_API QXWS_WSAFDIsSet(QXSocket s, QXFdSet* set) {
    for (uInt32 i = 0, n = SetCount(set); i < n; ++i)
        if (set->fd_array[i] == s) return 1;
    return 0;
}

// ---- Byte order and address text ------------------------------------------------------

uInt16 QXWS_API QXWS_htons(uInt16 v) {
    return __builtin_bswap16(v);
}
uInt16 QXWS_API QXWS_ntohs(uInt16 v) {
    return __builtin_bswap16(v);
}
uInt32 QXWS_API QXWS_htonl(uInt32 v) {
    return __builtin_bswap32(v);
}
uInt32 QXWS_API QXWS_ntohl(uInt32 v) {
    return __builtin_bswap32(v);
}

uInt32 QXWS_API QXWS_inet_addr(const char* text) {
    return QXInetAddr(text);
}

char* QXWS_API QXWS_inet_ntoa(QXInAddr in) {
    RTProxyThreadState* st = RTProxyThreadStateGet();
    if (!st) return nullptr;
    free(st->addressText);
    st->addressText = static_cast<char*>(malloc(16)); // "000.000.000.000" and its terminator
    if (st->addressText) QXInetNtoa(in.s_addr, st->addressText);
    return st->addressText;
}

int32 QXWS_API QXWS_WSAGetLastError() {
    return RTProxyLastError();
}

void QXWS_API QXWS_WSASetLastError(int32 error) {
    RTProxySetLastError(error);
}

// ---- Stubs -----------------------------------------------------------------------

void* QXWS_API QXWS_WSAAsyncGetHostByAddr(void*, uInt32, const char*, int32, int32, char*, int32) {
    return nullptr;
}
void* QXWS_API QXWS_WSAAsyncGetHostByName(void*, uInt32, const char*, char*, int32) {
    return nullptr;
}
void* QXWS_API QXWS_WSAAsyncGetProtoByName(void*, uInt32, const char*, char*, int32) {
    return nullptr;
}
void* QXWS_API QXWS_WSAAsyncGetProtoByNumber(void*, uInt32, int32, char*, int32) {
    return nullptr;
}
void* QXWS_API QXWS_WSAAsyncGetServByName(void*, uInt32, const char*, const char*, char*, int32) {
    return nullptr;
}
void* QXWS_API QXWS_WSAAsyncGetServByPort(void*, uInt32, int32, const char*, char*, int32) {
    return nullptr;
}
int32 QXWS_API QXWS_WSAAsyncSelect(QXSocket, void*, uInt32, int32) {
    return 0;
}
int32 QXWS_API QXWS_WSACancelAsyncRequest(void*) {
    return 0;
}
int32 QXWS_API QXWS_WSACancelBlockingCall() {
    return 0;
}
int32 QXWS_API QXWS_WSAIsBlocking() {
    return 0;
}
void* QXWS_API QXWS_WSASetBlockingHook(void*) {
    return nullptr;
}
int32 QXWS_API QXWS_WSAUnhookBlockingHook() {
    return 0;
}

// ---- The proxied network device ----------------------------------------------------

int32 QXWS_API QXWS_EtsTCPGetDeviceHandle(const char* name) {
    (void)name; // callers ask for "ether0"; there is one device
    return 1;
}

void* QXWS_API QXWS_EtsTCPGetDeviceCfg(int32 handle) {
    (void)handle;
    // The device's address follows the host side's bind address when that
    // names one address, so that each instance is a machine of its own.
    uInt32 addr = kLoopback;
    if (const char* bind = getenv("QXRT_BIND"); bind != nullptr && *bind != 0) {
        uInt32 a = QXInetAddr(bind);
        if (a != kQXInaddrAny && a != kQXInaddrNone) addr = a;
    }
    std::atomic_ref<uInt32>(*reinterpret_cast<uInt32*>(gDeviceCfg.bytes + kProxyDeviceCfgAddr))
        .store(addr, std::memory_order_relaxed);
    return gDeviceCfg.bytes;
}

} // extern "C"
