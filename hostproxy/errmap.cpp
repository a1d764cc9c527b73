// WinSock <-> Linux number tables of the host side: errno to WinSock error,
// getaddrinfo results to the database errors, the socket options the engine
// may set (WinSock 1.1 numbering) and the channel's 16-byte address. Every
// table is constexpr; nothing here holds state or locks.
#include "hostproxy/errmap.h"

#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace hostproxy {

namespace {

// One row of the errno table. The table is scanned from the top and the first match wins, so a
// second row for the same err would never be reached.
struct ErrnoPair {
    int err;
    int32_t wsa;
};

// Several errnos share one answer (EBADF and ENOTSOCK both give kWsaENotSock), so the mapping
// can't be run backwards to recover the errno.
constexpr ErrnoPair kErrnoTable[] = {
    {EINTR, kWsaEIntr},
    {EBADF, kWsaENotSock},
    {EACCES, kWsaEAcces},
    {EPERM, kWsaEAcces},
    {EFAULT, kWsaEFault},
    {EINVAL, kWsaEInval},
    {EMFILE, kWsaEMFile},
    {ENFILE, kWsaEMFile},
    {EAGAIN, kWsaEWouldBlock},
    // A non-blocking connect under way is "would block" to WinSock callers.
    {EINPROGRESS, kWsaEWouldBlock},
    {EALREADY, kWsaEAlready},
    {ENOTSOCK, kWsaENotSock},
    {EDESTADDRREQ, kWsaEDestAddrReq},
    {EMSGSIZE, kWsaEMsgSize},
    {EPROTOTYPE, kWsaEProtoType},
    {ENOPROTOOPT, kWsaENoProtoOpt},
    {EPROTONOSUPPORT, kWsaEProtoNoSupport},
    {ESOCKTNOSUPPORT, kWsaESockTNoSupport},
    {EOPNOTSUPP, kWsaEOpNotSupp},
    {EPFNOSUPPORT, kWsaEPfNoSupport},
    {EAFNOSUPPORT, kWsaEAfNoSupport},
    {EADDRINUSE, kWsaEAddrInUse},
    {EADDRNOTAVAIL, kWsaEAddrNotAvail},
    {ENETDOWN, kWsaENetDown},
    {ENETUNREACH, kWsaENetUnreach},
    {ENETRESET, kWsaENetReset},
    {ECONNABORTED, kWsaEConnAborted},
    {ECONNRESET, kWsaEConnReset},
    // Writing to a connection the peer has closed; a local shutdown is
    // answered as kWsaEShutdown by the caller, which knows.
    {EPIPE, kWsaEConnReset},
    {ENOBUFS, kWsaENoBufs},
    {ENOMEM, kWsaENoBufs},
    {EISCONN, kWsaEIsConn},
    {ENOTCONN, kWsaENotConn},
    {ESHUTDOWN, kWsaEShutdown},
    {ETOOMANYREFS, kWsaETooManyRefs},
    {ETIMEDOUT, kWsaETimedOut},
    {ECONNREFUSED, kWsaEConnRefused},
    {ELOOP, kWsaELoop},
    {ENAMETOOLONG, kWsaENameTooLong},
    {EHOSTDOWN, kWsaEHostDown},
    {EHOSTUNREACH, kWsaEHostUnreach},
};

// Linux numbers this level differently from WinSock's 0xFFFF, so the level needs translating as
// well as the option name.
constexpr int kLinuxSol = SOL_SOCKET;

// WinSock 1.1 option numbers (winsock.h); the IP level uses 1.1's own
// numbering, which differs from WinSock 2's.
constexpr OptionMap kOptions[] = {
    {kWsaSolSocket, 0x0001, kLinuxSol, SO_DEBUG, OptKind::kBool},
    {kWsaSolSocket, 0x0002, kLinuxSol, SO_ACCEPTCONN, OptKind::kReadOnlyInt},
    {kWsaSolSocket, 0x0004, kLinuxSol, SO_REUSEADDR, OptKind::kBool},
    {kWsaSolSocket, 0x0008, kLinuxSol, SO_KEEPALIVE, OptKind::kBool},
    {kWsaSolSocket, 0x0010, kLinuxSol, SO_DONTROUTE, OptKind::kBool},
    {kWsaSolSocket, 0x0020, kLinuxSol, SO_BROADCAST, OptKind::kBool},
    {kWsaSolSocket, 0x0080, kLinuxSol, SO_LINGER, OptKind::kLinger},
    {kWsaSolSocket, 0x0100, kLinuxSol, SO_OOBINLINE, OptKind::kBool},
    {kWsaSolSocket, int32_t(~0x0080), kLinuxSol, SO_LINGER, OptKind::kDontLinger},
    {kWsaSolSocket, 0x1001, kLinuxSol, SO_SNDBUF, OptKind::kInt},
    {kWsaSolSocket, 0x1002, kLinuxSol, SO_RCVBUF, OptKind::kInt},
    {kWsaSolSocket, 0x1004, kLinuxSol, SO_RCVLOWAT, OptKind::kInt},
    {kWsaSolSocket, 0x1005, kLinuxSol, SO_SNDTIMEO, OptKind::kTimeout},
    {kWsaSolSocket, 0x1006, kLinuxSol, SO_RCVTIMEO, OptKind::kTimeout},
    {kWsaSolSocket, 0x1007, kLinuxSol, SO_ERROR, OptKind::kError},
    {kWsaSolSocket, 0x1008, kLinuxSol, SO_TYPE, OptKind::kReadOnlyInt},
    {kWsaIpProtoTcp, 0x0001, IPPROTO_TCP, TCP_NODELAY, OptKind::kBool},
    {kWsaIpProtoIp, 1, IPPROTO_IP, IP_OPTIONS, OptKind::kBytes},
    {kWsaIpProtoIp, 2, IPPROTO_IP, IP_MULTICAST_IF, OptKind::kInAddr},
    {kWsaIpProtoIp, 3, IPPROTO_IP, IP_MULTICAST_TTL, OptKind::kInt},
    {kWsaIpProtoIp, 4, IPPROTO_IP, IP_MULTICAST_LOOP, OptKind::kBool},
    {kWsaIpProtoIp, 5, IPPROTO_IP, IP_ADD_MEMBERSHIP, OptKind::kMreq},
    {kWsaIpProtoIp, 6, IPPROTO_IP, IP_DROP_MEMBERSHIP, OptKind::kMreq},
    {kWsaIpProtoIp, 7, IPPROTO_IP, IP_TTL, OptKind::kInt},
    {kWsaIpProtoIp, 8, IPPROTO_IP, IP_TOS, OptKind::kInt},
    {kWsaIpProtoIp, 9, IPPROTO_IP, IP_MTU_DISCOVER, OptKind::kDontFrag},
};

} // namespace

// Expects a positive errno value. A negated one, as in -EINTR, matches no row and ends as
// kWsaSysCallFailure.
int32_t WsaFromErrno(int err) {
    if (err == 0) return kWsaOk;
    // EWOULDBLOCK and EAGAIN are the same number on Linux, so this gives the answer of the EAGAIN
    // row without the scan.
    if (err == EWOULDBLOCK) return kWsaEWouldBlock;
    for (const ErrnoPair& p : kErrnoTable)
        if (p.err == err) return p.wsa;
    return kWsaSysCallFailure;
}

// EAI_* codes are a number space of their own and must not go through WsaFromErrno. EAI_SYSTEM has
// no case: it takes the default, and errno is not consulted.
int32_t WsaFromGai(int gai) {
    switch (gai) {
    case 0:
        return kWsaOk;
    case EAI_AGAIN:
        return kWsaTryAgain;
    case EAI_FAIL:
        return kWsaNoRecovery;
#ifdef EAI_NODATA
    // An extension that netdb.h may leave undefined; without it such a result falls to the default
    // and reads as kWsaHostNotFound.
    case EAI_NODATA:
        return kWsaNoData;
#endif
    case EAI_MEMORY:
        return kWsaENoBufs;
    case EAI_NONAME:
    case EAI_SERVICE:
    default:
        return kWsaHostNotFound;
    }
}

// Level and name must both match: name 1 is SO_DEBUG, TCP_NODELAY or IP_OPTIONS depending on the
// level. Names 0x0080 and ~0x0080 both lead to SO_LINGER, so callers have to tell them apart by
// kind, not by linuxName. The result points into the constant table and is not to be freed.
const OptionMap* FindOption(int32_t wsaLevel, int32_t wsaName) {
    for (const OptionMap& o : kOptions)
        if (o.wsaLevel == wsaLevel && o.wsaName == wsaName) return &o;
    return nullptr;
}

// Reads the first 8 of the 16 bytes and checks nothing, the family included. Bytes 02 00 1F 90 7F
// 00 00 01 give family 2, port bytes 1F 90 (8080) and address 127.0.0.1.
WireAddress DecodeAddress(const uint8_t* p) {
    WireAddress a;
    a.family = uint16_t(p[0] | p[1] << 8);
    // The port stays as two bytes in network order; only the family is turned into a host number.
    a.port[0] = p[2];
    a.port[1] = p[3];
    memcpy(a.addr, p + 4, 4);
    return a;
}

// Needs 16 writable bytes at out. The family written is fixed, whatever in.sin_family holds.
void EncodeAddress(const sockaddr_in& in, uint8_t* out) {
    // Bytes 8 to 15 are not written again below, so this is what keeps old buffer contents out of
    // the answer.
    memset(out, 0, 16);
    out[0] = uint8_t(kWsaAfInet);
    out[1] = 0;
    // sin_port is already in network order, so its bytes are copied unswapped; memcpy also lets
    // out have any alignment.
    memcpy(out + 2, &in.sin_port, 2);
    memcpy(out + 4, &in.sin_addr.s_addr, 4);
}

// The inverse of EncodeAddress for port and address. a.family is ignored, so a caller that must
// refuse other families has to test it beforehand.
sockaddr_in ToSockaddr(const WireAddress& a) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    // No htons here: the bytes are in network order already, and a swap would turn port 8080 (1F
    // 90) into 36895 (90 1F).
    memcpy(&in.sin_port, a.port, 2);
    memcpy(&in.sin_addr.s_addr, a.addr, 4);
    return in;
}

} // namespace hostproxy
