// Translation between the engine's WinSock 1.1 numbers and Linux's: error
// codes, socket option levels and names with their value layouts, ioctl
// commands, and the 16-byte socket address as it travels on the channel.
// Pure tables and functions; no state.
#pragma once

#include <cstdint>
#include <netinet/in.h>

namespace hostproxy {

// WinSock error codes the host side answers with.
enum WsaError : int32_t {
    kWsaOk = 0,
    kWsaEIntr = 10004,
    kWsaEBadF = 10009,
    kWsaEAcces = 10013,
    kWsaEFault = 10014,
    kWsaEInval = 10022,
    kWsaEMFile = 10024,
    kWsaEWouldBlock = 10035,
    kWsaEInProgress = 10036,
    kWsaEAlready = 10037,
    kWsaENotSock = 10038,
    kWsaEDestAddrReq = 10039,
    kWsaEMsgSize = 10040,
    kWsaEProtoType = 10041,
    kWsaENoProtoOpt = 10042,
    kWsaEProtoNoSupport = 10043,
    kWsaESockTNoSupport = 10044,
    kWsaEOpNotSupp = 10045,
    kWsaEPfNoSupport = 10046,
    kWsaEAfNoSupport = 10047,
    kWsaEAddrInUse = 10048,
    kWsaEAddrNotAvail = 10049,
    kWsaENetDown = 10050,
    kWsaENetUnreach = 10051,
    kWsaENetReset = 10052,
    kWsaEConnAborted = 10053,
    kWsaEConnReset = 10054,
    kWsaENoBufs = 10055,
    kWsaEIsConn = 10056,
    kWsaENotConn = 10057,
    kWsaEShutdown = 10058,
    kWsaETooManyRefs = 10059,
    kWsaETimedOut = 10060,
    kWsaEConnRefused = 10061,
    kWsaELoop = 10062,
    kWsaENameTooLong = 10063,
    kWsaEHostDown = 10064,
    kWsaEHostUnreach = 10065,
    kWsaSysCallFailure = 10107,
    kWsaHostNotFound = 11001,
    kWsaTryAgain = 11002,
    kWsaNoRecovery = 11003,
    kWsaNoData = 11004,
};

// The WinSock error for a Linux errno; an errno without a WinSock meaning
// gives kWsaSysCallFailure.
int32_t WsaFromErrno(int err);

// The WinSock error for a getaddrinfo/getnameinfo result (EAI_*).
int32_t WsaFromGai(int gai);

// WinSock numbers of the calls' arguments.
constexpr int32_t kWsaAfInet = 2;
constexpr int32_t kWsaSockStream = 1;
constexpr int32_t kWsaSockDgram = 2;
constexpr int32_t kWsaSolSocket = 0xFFFF;
constexpr int32_t kWsaIpProtoIp = 0;
constexpr int32_t kWsaIpProtoTcp = 6;
constexpr int32_t kWsaMsgOob = 1, kWsaMsgPeek = 2, kWsaMsgDontRoute = 4;

// ioctlsocket commands.
constexpr uint32_t kWsaFionbio = 0x8004667Eu;
constexpr uint32_t kWsaFionread = 0x4004667Fu;
constexpr uint32_t kWsaSiocatmark = 0x40047307u;

// How an option's value travels and how Linux takes it.
enum class OptKind : uint8_t {
    kInt,        // 4-byte int on both sides
    kBool,       // 4-byte BOOL (any non-zero is true), int 0/1 on Linux
    kLinger,     // WinSock {u_short onoff, linger} -> Linux {int, int}
    kDontLinger, // BOOL; the inverse of SO_LINGER's on/off, Linux SO_LINGER
    kTimeout,    // DWORD milliseconds; kept by the host side (its waits), not given to Linux
    kError,      // SO_ERROR: read only, answered as a WinSock error code
    kInAddr,     // 4-byte IPv4 address
    kMreq,       // ip_mreq: two IPv4 addresses (same layout on both sides)
    kBytes,      // raw bytes (IP_OPTIONS)
    kDontFrag,   // BOOL -> IP_MTU_DISCOVER (DO / DONT)
    kReadOnlyInt // SO_TYPE, SO_ACCEPTCONN: getsockopt only
};

struct OptionMap {
    int32_t wsaLevel;
    int32_t wsaName;
    int linuxLevel;
    int linuxName;
    OptKind kind;
};

// The entry for a WinSock (level, name); null for an option this host side
// does not offer (the caller answers kWsaENoProtoOpt).
const OptionMap* FindOption(int32_t wsaLevel, int32_t wsaName);

// The 16-byte socket address of the channel: family (2 bytes, little-endian
// as the target stores it), port (2 bytes, network order), IPv4 address
// (4 bytes, network order), 8 zero bytes.
struct WireAddress {
    uint16_t family = 0;
    uint8_t port[2] = {};
    uint8_t addr[4] = {};
};
WireAddress DecodeAddress(const uint8_t* p16);
void EncodeAddress(const sockaddr_in& in, uint8_t* out16);
sockaddr_in ToSockaddr(const WireAddress& a);

} // namespace hostproxy
