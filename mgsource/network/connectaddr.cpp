// The NC layer's addresses and names: the NCAddr port accessors, splitting
// "host::service" texts, name and address resolution through the engine's
// WinSock, IrDA names and device enumeration, the mapping of WinSock errors
// to MgErr, and the retired entries kept for old external code.
//
// Resolution calls (gethostname, gethostbyname, gethostbyaddr) run under
// the resolver lock alone, so that a name server that is slow to answer
// holds up no connection; the IrDA enumeration runs under the connections
// lock. Literal dotted addresses are parsed without a lock.

#include <cstdio>
#include <cstring>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/memory/memory.h"
#include "mgsource/network/connectint.h"
#include "mgsource/network/inettext.h"
#include "mgsource/network/ncseams.h"
#include "mgsource/network/wsocswch.h"

using namespace nc;

namespace {

constexpr int32 kIrdaEnumBufSize = 325;
constexpr int32 kIrdaDeviceRecSize = 29;
// 4 bytes of count come first, so (325 - 4) / 29 leaves room for 11 whole records, with 2 bytes
// over.
constexpr int32 kIrdaMaxDevices = (kIrdaEnumBufSize - 4) / kIrdaDeviceRecSize; // 11
constexpr int32 kIrdaDeviceNameLen = 22;
constexpr int32 kIrdaServiceMax = 24;

// Builds a length-prefixed string, so out needs room for n + 1 bytes, 256 at most. Longer text is
// cut to 255 because the length has one byte; a null out is skipped, which lets callers pass on
// optional outputs unchecked.
void PStrSet(PStr out, const char* s, int32 n) {
    if (!out) return;
    if (n > 255) n = 255;
    if (n < 0) n = 0;
    out[0] = uChar(n);
    if (n) std::memcpy(out + 1, s, size_t(n));
}

// "%u.%u.%u.%u" with every part at most 255 and nothing but digits and dots.
bool IsDottedQuad(const char* s) {
    // sscanf's %u would also take blanks and signs, so these are screened out first: "1.2.3.-4"
    // fails here.
    for (const char* p = s; *p; ++p)
        if (!(*p == '.' || (*p >= '0' && *p <= '9'))) return false;
    unsigned a, b, c, d;
    char tail;
    if (std::sscanf(s, "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4) return false;
    return a <= 255 && b <= 255 && c <= 255 && d <= 255;
}

bool IsLocalhost(const char* s) {
    static constexpr char kName[] = "localhost";
    // Ten steps include the terminator, so "localhost1" differs at index 9. A shorter text differs
    // at its own terminator, and the loop never reads past it.
    for (int32 i = 0; i < 10; ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != kName[i]) return false;
    }
    return true;
}

// Hands out addresses already in host order: the first one through ip, all of them through list as
// an int32 count followed by the addresses (3 addresses take 16 bytes). Either output may be null.
// When memory runs out, ip has already been set.
MgErr StoreIPs(const uInt32* ips, int32 count, uInt32* ip, UHandle* list) {
    if (ip) *ip = count > 0 ? ips[0] : 0;
    if (list) {
        const int32 size = 4 + 4 * count;
        // A handle the caller already has is resized and a null one is created. The data pointer
        // is taken from **list only afterwards, since resizing may move the block.
        if (*list ? DSSetHandleSize(*list, size) != kMgErrNone : !(*list = DSNewHandle(size))) return kMgErrMemFull;
        std::memcpy(**list, &count, 4);
        std::memcpy(**list + 4, ips, size_t(4 * count));
    }
    return kMgErrNone;
}

// The local address: the proxied device's configured IPv4 address, or
// 127.0.0.1 when there is no device.
uInt32 LocalDeviceAddr() {
    const NCWinSockSeams& ws = gNCWinSockSeams.Now();
    const int32 handle = ws.deviceHandle("ether0");
    const uChar* cfg = handle > 0 ? static_cast<const uChar*>(ws.deviceCfg(handle)) : nullptr;
    uInt32 netAddr;
    if (cfg)
        std::memcpy(&netAddr, cfg + kProxyDeviceCfgAddr, 4);
    else
        netAddr = QXInetAddr("127.0.0.1");
    // Still in network byte order; the caller swaps it.
    return netAddr;
}

MgErr Illegal(const char* text) {
    DPrintf("%s", text);
    return kMgErrNotSupported;
}

} // namespace

// The port is the first two bytes of data, copied as they stand with no byte swap.
// NCIrdaEnumDevices puts a device name in the same bytes, so the port has meaning only for an IP
// address.
uInt16 NCAddrGetPort(const NCAddr* a) {
    uInt16 port;
    std::memcpy(&port, a->data, 2);
    return port;
}

void NCAddrSetPort(NCAddr* a, uInt16 port) {
    std::memcpy(a->data, &port, 2);
}

extern "C" {

// Several WinSock codes share one result, so the mapping cannot be reversed.
QX_EXPORT MgErr SockToMgErr(int32 wsaErr) {
    switch (wsaErr) {
    case 0:
        return kMgErrNone;
    case 10013:
    case 10049:
        return kNCErrAddr;
    case 10022:
    case 10038:
    case 10039:
    case 10041:
    case 10042:
    case 10043:
    case 10044:
        return kMgErrArg;
    case 10024:
        return kMgErrTooManyFiles;
    case 10035:
    case 10036:
        return kNCErrPending;
    case 10037:
        return kNCErrBusy;
    case 10040:
        return kNCErrMsgSize;
    case 10045:
    case 10046:
    case 10047:
        return kNCErrAddrFamily;
    case 10048:
        return kNCErrInUse;
    case 10050:
    case 10051:
    case 10052:
        return kNCErrNetUnreach;
    case 10053:
        return kNCErrAborted;
    case 10054:
        return kNCErrClosed;
    case 10055:
        return kNCErrNoBuffers;
    case 10056:
        return kNCErrIsConn;
    case 10057:
        return kNCErrNotConn;
    case 10060:
        return kNCErrTimeout;
    case 10061:
        return kNCErrRefused;
    // A code without a case, such as 10058, still comes back as an error and so cannot pass for
    // success.
    default:
        DPrintf("SockToMgErr: bogus? sErr=%ld: \"%s\"", long(wsaErr), "");
        return kMgErrGeneric;
    }
}

// A host is split off only when two "::" are found. With none, the whole text goes to first and
// the result is 0; with one, the whole text goes to second, first stays empty and the result is 1.
// Either output may be null, but neither may share s's buffer, because their length bytes are
// cleared before s is read.
QX_EXPORT Bool32 NCSplitAddress(ConstPStr s, PStr first, PStr second) {
    if (first) first[0] = 0;
    if (second) second[0] = 0;
    if (!s) return 0;
    const int32 n = s[0];
    const char* t = reinterpret_cast<const char*>(s + 1);
    int32 c1 = -1;
    for (int32 i = 0; i < n; ++i)
        if (t[i] == ':') {
            c1 = i;
            break;
        }
    // Only the first colon is tested, so "a:b::c" counts as having no separator. The bound comes
    // before the read because the text has no terminator.
    if (c1 < 0 || c1 + 1 >= n || t[c1 + 1] != ':') {
        PStrSet(first, t, n);
        return 0;
    }
    int32 c2 = -1;
    for (int32 i = c1 + 2; i < n; ++i)
        if (t[i] == ':') {
            c2 = i;
            break;
        }
    if (c2 >= 0 && c2 + 1 < n && t[c2 + 1] == ':') {
        // For "a::b::c", n is 7, c1 is 1 and c2 is 4: first gets "a" and second gets the 4 bytes
        // from offset 3, "b::c".
        PStrSet(first, t, c1);
        PStrSet(second, t + c1 + 2, n - c1 - 2);
    } else {
        PStrSet(second, t, n);
    }
    return 1;
}

// Tries the local machine, then a dotted literal, then the resolver, and returns host-order
// addresses. A null or empty host means the local machine, as does any text for which
// NCSplitAddress leaves first empty. ip is zeroed up front, so a failed lookup leaves 0 there.
QX_EXPORT MgErr NCStrToIPArray(ConstPStr host, uInt32* ip, UHandle* ips) {
    if (ip) *ip = 0;
    if (!ip && !ips) return kMgErrArg;
    if (MgErr err = NCInit()) return err;
    uChar first[256], second[256];
    NCSplitAddress(host, first, second);
    char name[256];
    std::memcpy(name, first + 1, first[0]);
    name[first[0]] = 0;
    const bool local = name[0] == 0 || IsLocalhost(name);
    if (!local && IsDottedQuad(name)) {
        const uInt32 net = QXInetAddr(name);
        if (net != kQXInaddrNone || std::strcmp(name, "255.255.255.255") == 0) {
            const uInt32 one = Swap32(net);
            return StoreIPs(&one, 1, ip, ips);
        }
    }
    uInt32 found[64];
    int32 count = 0;
    {
        ThMutexLock lock(gResolveLock);
        if (local) {
            char localName[256] = {};
            gNCWinSockSeams.Now().gethostname(localName, 255); // the name is only informative here
            found[count++] = Swap32(LocalDeviceAddr());
        } else {
            QXHostEnt* he = gNCWinSockSeams.Now().gethostbyname(name);
            // An address longer than 4 bytes would overrun net below.
            if (!he || he->h_length > 4 || he->h_length <= 0 || !he->h_addr_list) return kNCErrAddr;
            // The list ends at a null entry. Addresses are copied out under the lock because the
            // entry belongs to the resolver and a later call may overwrite it; those past the 64th
            // are left out.
            for (int32 i = 0; he->h_addr_list[i] && count < 64; ++i) {
                uInt32 net = 0;
                std::memcpy(&net, he->h_addr_list[i], size_t(he->h_length));
                found[count++] = Swap32(net);
            }
            if (count == 0) return kNCErrAddr;
        }
    }
    return StoreIPs(found, count, ip, ips);
}

QX_EXPORT MgErr NCHostToIP(ConstPStr host, uInt32* ip) {
    if (!ip) return kMgErrArg;
    return NCStrToIPArray(host, ip, nullptr);
}

QX_EXPORT MgErr NCHostToAddr(ConstPStr host, NCAddr* addr) {
    if (!addr) return kMgErrArg;
    std::memset(addr, 0, sizeof(*addr));
    MgErr err = NCStrToIPArray(host, &addr->addr, nullptr);
    // Set even when the lookup failed, so only the returned error tells a caller that the zero
    // address is no result.
    addr->family = kNCFamilyIP;
    return err;
}

QX_EXPORT MgErr NCIrdaNameToAddr(ConstPStr name, NCAddr* addr) {
    if (!addr) return kMgErrArg;
    std::memset(addr, 0, sizeof(*addr));
    addr->family = kNCFamilyIrda;
    if (!name || name[0] == 0) return kNCErrAddr;
    // Longer names are cut to 24 bytes without an error. A name of full length has no terminator
    // within them, which is why NCAddrToStr reads it back with strnlen and the same limit.
    const int32 n = name[0] > kIrdaServiceMax ? kIrdaServiceMax : name[0];
    std::memcpy(addr->service, name + 1, size_t(n));
    return kMgErrNone;
}

QX_EXPORT MgErr NCIPToStr2(uInt32 ip, PStr out, int32 numericOnly) {
    if (!out) return kMgErrArg;
    out[0] = 0;
    if (MgErr err = NCInit()) return err;
    const uInt32 net = Swap32(ip);
    // A reverse lookup that finds no name is not an error: control falls through to the dotted
    // text.
    if (gDNSLookupEnabled && !numericOnly) {
        ThMutexLock lock(gResolveLock);
        QXHostEnt* he = gNCWinSockSeams.Now().gethostbyaddr(reinterpret_cast<const char*>(&net), 4, kQXAfInet);
        if (he && he->h_name) {
            PStrSet(out, he->h_name, int32(strnlen(he->h_name, 255)));
            return kMgErrNone;
        }
    }
    char text[16];
    QXInetNtoa(net, text);
    PStrSet(out, text, int32(std::strlen(text)));
    return kMgErrNone;
}

QX_EXPORT MgErr NCAddrToStr(const NCAddr* addr, PStr out, int32 numericOnly) {
    if (!addr || !out) return kMgErrArg;
    if (addr->family == kNCFamilyIrda) {
        PStrSet(out, addr->service, int32(strnlen(addr->service, kIrdaServiceMax)));
        return kMgErrNone;
    }
    if (addr->family == kNCFamilyIP) return NCIPToStr2(addr->addr, out, numericOnly);
    return kMgErrArg;
}

QX_EXPORT MgErr NCIrdaEnumDevices(UHandle* list) {
    if (!list) return kMgErrArg;
    if (MgErr err = NCInit()) return err;
    uChar buf[kIrdaEnumBufSize] = {};
    int32 count = 0;
    {
        EntryLock lock;
        // The error is fetched before the lock is released, so another call under it cannot
        // replace the code first.
        if (IrdaEnumDevices(buf) == -1) return SockToMgErr(IrdaLastError());
        std::memcpy(&count, buf, 4);
    }
    // The library fills a fixed buffer: a count it cannot hold is corrupt.
    if (count < 0 || count > kIrdaMaxDevices) return kMgErrCorrupt;
    const int32 size = 4 + count * int32(sizeof(NCAddr));
    if (*list ? DSSetHandleSize(*list, size) != kMgErrNone : !(*list = DSNewHandle(size))) return kMgErrMemFull;
    std::memcpy(**list, &count, 4);
    for (int32 i = 0; i < count; ++i) {
        // Record 2 starts at 4 + 2 * 29 = 62: its 4-byte address is there, its 22-byte name at 66,
        // and the last 3 bytes are not used.
        const uChar* dev = buf + 4 + i * kIrdaDeviceRecSize;
        NCAddr a{};
        a.family = kNCFamilyIrda;
        std::memcpy(&a.addr, dev, 4);
        std::memcpy(a.data, dev + 4, kIrdaDeviceNameLen);
        // Built locally and copied in as bytes, since the entries start 4 bytes into the block and
        // may not be aligned for NCAddr.
        std::memcpy(**list + 4 + i * int32(sizeof(NCAddr)), &a, sizeof(a));
    }
    return kMgErrNone;
}

// ---- Retired entries ------------------------------------------------------------------

QX_EXPORT MgErr NCCreateListener(void) {
    // These entries take no parameters and touch no connection state; they log the attempt and
    // return kMgErrNotSupported.
    return Illegal("Illegal entry into NCCreateListener");
}
QX_EXPORT MgErr NCAbortListener(void) {
    return Illegal("Illegal entry in NCAbortListener");
}
QX_EXPORT MgErr NCConnect(void) {
    return Illegal("Illegal entry attempt in NCConnect");
}
QX_EXPORT MgErr NCConnectTo(void) {
    return Illegal("Illegal entry attempt in NCConnect");
}
QX_EXPORT MgErr NCRead(void) {
    return Illegal("Illegal entry attempt in NCRead");
}
QX_EXPORT MgErr NCWrite(void) {
    return Illegal("Illegal entry attempt in NCWrite");
}
QX_EXPORT MgErr NCStrToIP(void) {
    return Illegal("Illegal entry attempt in NCStrToIP");
}
QX_EXPORT MgErr NCIPToStr(void) {
    return Illegal("Illegal entry attempt in NCIPToStr");
}
QX_EXPORT MgErr NCOpenMulticast(void) {
    // Refuses with the same error but logs nothing.
    return kMgErrNotSupported;
}
QX_EXPORT int32 NCMTU(void) {
    return 1;
}

} // extern "C"
