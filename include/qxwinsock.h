// WinSock 1.1 types and constants of the engine's own socket entry points.
//
// External code compiled for the controller passes these records by pointer,
// so they have WinSock's 32-bit layouts (asserted below): an fd_set is a
// count and an array of 64 sockets, not a bit mask; WSADATA is 400 bytes.
// The names carry a QX prefix so that this header can sit beside the Linux
// socket headers in tests and benchmarks (which define fd_set, sockaddr and
// macros such as AF_INET); the engine itself never includes those.
// The database records (hostent, servent, protoent) are QXHostEnt,
// QXServEnt and QXProtoEnt of the RT proxy's socket table
// (qxsource/rtproxysocktable.h).
#pragma once

#include <cstddef>

#include "qxtypes.h"

// A socket number; kQXInvalidSocket is WinSock's INVALID_SOCKET.
using QXSocket = uInt32;
constexpr QXSocket kQXInvalidSocket = 0xFFFFFFFFu;
constexpr int32 kQXSocketError = -1; // SOCKET_ERROR

// FD_SETSIZE of WinSock: sets hold a count and up to 64 socket numbers.
constexpr uInt32 kQXFdSetSize = 64;
struct QXFdSet {
    uInt32 fd_count;
    QXSocket fd_array[kQXFdSetSize];
};
static_assert(sizeof(QXFdSet) == 260);

struct QXTimeVal {
    int32 tv_sec;
    int32 tv_usec;
};
static_assert(sizeof(QXTimeVal) == 8);

// An IPv4 address in network byte order (the bytes a.b.c.d in memory order).
struct QXInAddr {
    uInt32 s_addr;
};

// A generic socket address: family (host order), then 14 bytes of data.
struct QXSockAddr {
    uInt16 sa_family;
    char sa_data[14];
};
static_assert(sizeof(QXSockAddr) == 16);

// An IPv4 socket address: family (host order), port and address (network
// order), 8 bytes of zeros.
struct QXSockAddrIn {
    int16 sin_family;
    uInt16 sin_port;
    QXInAddr sin_addr;
    char sin_zero[8];
};
static_assert(sizeof(QXSockAddrIn) == 16 && offsetof(QXSockAddrIn, sin_addr) == 4);

struct QXLinger {
    uInt16 l_onoff;
    uInt16 l_linger;
};

// WSADATA of WinSock 1.1 on a 32-bit target: 400 bytes.
constexpr int32 kQXWSADescriptionLen = 256;
constexpr int32 kQXWSASysStatusLen = 128;
struct QXWSAData {
    uInt16 wVersion;
    uInt16 wHighVersion;
    char szDescription[kQXWSADescriptionLen + 1];
    char szSystemStatus[kQXWSASysStatusLen + 1];
    uInt16 iMaxSockets;
    uInt16 iMaxUdpDg;
    char* lpVendorInfo;
};
constexpr uInt32 kQXWSADataSize = 400;
static_assert(sizeof(QXWSAData) == kQXWSADataSize);
static_assert(offsetof(QXWSAData, szSystemStatus) == 261 && offsetof(QXWSAData, iMaxSockets) == 390 &&
              offsetof(QXWSAData, iMaxUdpDg) == 392 && offsetof(QXWSAData, lpVendorInfo) == 396);

// Address families, socket types and protocols.
constexpr int32 kQXAfUnspec = 0;
constexpr int32 kQXAfInet = 2;
constexpr int32 kQXSockStream = 1;
constexpr int32 kQXSockDgram = 2;
constexpr int32 kQXSockRaw = 3;
constexpr int32 kQXIpProtoIp = 0;
constexpr int32 kQXIpProtoTcp = 6;
constexpr int32 kQXIpProtoUdp = 17;

// Special addresses (network byte order; both are symmetric in bytes, so the
// value is the same in either order).
constexpr uInt32 kQXInaddrAny = 0x00000000u;
constexpr uInt32 kQXInaddrNone = 0xFFFFFFFFu;
constexpr uInt32 kQXInaddrBroadcast = 0xFFFFFFFFu;

// Socket options (WinSock 1.1 numbers).
constexpr int32 kQXSolSocket = 0xFFFF;
constexpr int32 kQXSoDebug = 0x0001;
constexpr int32 kQXSoAcceptConn = 0x0002;
constexpr int32 kQXSoReuseAddr = 0x0004;
constexpr int32 kQXSoKeepAlive = 0x0008;
constexpr int32 kQXSoDontRoute = 0x0010;
constexpr int32 kQXSoBroadcast = 0x0020;
constexpr int32 kQXSoLinger = 0x0080;
constexpr int32 kQXSoOobInline = 0x0100;
constexpr int32 kQXSoSndBuf = 0x1001;
constexpr int32 kQXSoRcvBuf = 0x1002;
constexpr int32 kQXSoError = 0x1007;
constexpr int32 kQXSoType = 0x1008;
constexpr int32 kQXTcpNoDelay = 0x0001;

// ioctlsocket commands.
constexpr int32 kQXFionbio = int32(0x8004667Eu);
constexpr int32 kQXFionread = 0x4004667F;

// recv/send flags and shutdown directions.
constexpr int32 kQXMsgOob = 0x1;
constexpr int32 kQXMsgPeek = 0x2;
constexpr int32 kQXSdReceive = 0;
constexpr int32 kQXSdSend = 1;
constexpr int32 kQXSdBoth = 2;

// WinSock error codes the engine reports.
constexpr int32 kQXWSAEINTR = 10004;
constexpr int32 kQXWSAEBADF = 10009;
constexpr int32 kQXWSAEFAULT = 10014;
constexpr int32 kQXWSAEINVAL = 10022;
constexpr int32 kQXWSAEMFILE = 10024;
constexpr int32 kQXWSAEWOULDBLOCK = 10035;
constexpr int32 kQXWSAEINPROGRESS = 10036;
constexpr int32 kQXWSAENOTSOCK = 10038;
constexpr int32 kQXWSAEMSGSIZE = 10040;
constexpr int32 kQXWSAEADDRINUSE = 10048;
constexpr int32 kQXWSAENETDOWN = 10050;
constexpr int32 kQXWSAECONNRESET = 10054;
constexpr int32 kQXWSAENOTCONN = 10057;
constexpr int32 kQXWSAETIMEDOUT = 10060;
constexpr int32 kQXWSAECONNREFUSED = 10061;
constexpr int32 kQXWSAHOST_NOT_FOUND = 11001;
constexpr int32 kQXWSANOTINITIALISED = 10093;

// The WinSock version the engine offers: 1.1.
constexpr uInt16 kQXWinSockVersion = 0x0101;

// The kernel's TCP/IP device configuration block (EtsTCPGetDeviceCfg):
// 378 bytes, the IPv4 address at 24, the mask at 28 and the hardware
// address at 372.
constexpr uInt32 kProxyDeviceCfgSize = 378;
constexpr uInt32 kProxyDeviceCfgAddr = 24;
constexpr uInt32 kProxyDeviceCfgMask = 28;
constexpr uInt32 kProxyDeviceCfgHwAddr = 372;

// WinSock database records as external code sees them (32-bit layouts).
struct QXHostEnt {
    char* h_name;
    char** h_aliases;
    int16 h_addrtype;
    int16 h_length;
    char** h_addr_list;
};
struct QXServEnt {
    char* s_name;
    char** s_aliases;
    int16 s_port;
    char* s_proto;
};
struct QXProtoEnt {
    char* p_name;
    char** p_aliases;
    int16 p_proto;
};
static_assert(sizeof(QXHostEnt) == 16 && sizeof(QXServEnt) == 16 && sizeof(QXProtoEnt) == 12);
