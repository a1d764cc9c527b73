// The engine's own WinSock 1.1 entry points, carried to the host-side proxy
// through the RT proxy (rtproxy.h), and the proxy's start-up entry.
//
// Every socket call of the target (the network-connection layer, the
// networking library, external code) ends here. The functions have internal
// names (QXWS_ plus the WinSock name) so that they never capture the C
// library's socket calls; external code reaches them by their WinSock names,
// plain ("socket") and decorated ("socket@12", "_socket@12"), through the
// export table of wsexports.h. They use the stdcall convention of WinSock.
//
// Errors go to the calling thread's last error (WSAGetLastError). A call that
// got no answer from the host returns -1 (or null) with 10050 (WSAENETDOWN);
// calls answered on the target use 10035 (WSAEWOULDBLOCK) and 10038
// (WSAENOTSOCK).
#pragma once

#include "mgsource/network/inettext.h"
#include "qxexport.h"
#include "qxtypes.h"
#include "qxwinsock.h"
#include "rtproxy/rtproxy.h"
#include "rtproxy/rtproxysocktable.h"

#define QXWS_API QX_STDCALL QX_CALLBACK

// Request types of the socket calls: (1 << 16) | function.
enum : uInt32 {
    kRTProxyReqAccept = 0x10002,
    kRTProxyReqBind = 0x10004,
    kRTProxyReqCloseSocket = 0x10006,
    kRTProxyReqConnect = 0x10008,
    kRTProxyReqGetHostByAddr = 0x1000a,
    kRTProxyReqGetHostByName = 0x1000c,
    kRTProxyReqGetHostName = 0x1000e,
    kRTProxyReqGetSockName = 0x10010,
    kRTProxyReqGetSockOpt = 0x10012,
    kRTProxyReqIoctlSocket = 0x10014,
    kRTProxyReqListen = 0x1001a,
    kRTProxyReqRecv = 0x1001c,
    kRTProxyReqRecvFrom = 0x1001e,
    kRTProxyReqSend = 0x10022,
    kRTProxyReqSendTo = 0x10024,
    kRTProxyReqSetSockOpt = 0x10026,
    kRTProxyReqShutdown = 0x10028,
    kRTProxyReqSocket = 0x1002a,
    kRTProxyReqWSACleanup = 0x1002c,
    kRTProxyReqWSAStartup = 0x1002e,
    kRTProxyReqGetPeerName = 0x1003a,
    kRTProxyReqGetServByName = 0x1003c,
    kRTProxyReqGetServByPort = 0x1003e,
    kRTProxyReqGetProtoByName = 0x10040,
    kRTProxyReqGetProtoByNumber = 0x10042,
};

// Limits on what the engine accepts from the host in a reply: longer strings
// and lists are corrupt data (the connection is reset).
constexpr int32 kRTProxyMaxReplyString = 64 * 1024;
constexpr int32 kRTProxyMaxReplyList = 1024;
// gethostbyaddr sends at most this many address bytes.
constexpr int32 kRTProxyMaxHostAddr = 256;

// ---- Start-up --------------------------------------------------------------

// The proxy's start-up: the first call starts the client transport
// (RTProxyStart with the controller's defaults, unless a client already
// runs), fills the device configuration block and starts the per-thread
// registry; 1 when the client exists. Later calls return 1 at once.
uInt8 ProxyInit();
// Ends the transport (RTProxyStop) and lets the next ProxyInit start again.
// For process exit and tests.
void ProxyShutdown();

// The records ProxyGetInterfaceInfo fills. Addresses are in network order.
struct ProxyStackInfo {
    int32 size;             // 16, the record's size in bytes
    int32 maxSockets;       // 65536
    int32 interfaceCount;   // 1: the one proxied device
    int32 defaultInterface; // 1: its handle (EtsTCPGetDeviceHandle)
};
struct ProxyNameServerInfo {
    uInt32 address;       // 127.0.0.1
    int32 attempts;       // 0
    int32 timeoutSeconds; // 10
};
struct ProxyGatewayInfo {
    uInt32 address;  // 127.0.0.1
    int32 interface; // 1: the device the gateway is reached through
};
// Fills every record whose pointer is not null (internal, not exported).
void ProxyGetInterfaceInfo(ProxyStackInfo* stack, ProxyNameServerInfo* nameServer, ProxyGatewayInfo* gateway);

// The proxied device configuration (EtsTCPGetDeviceCfg, qxwinsock.h's
// layout) is zero but for the IPv4 address (127.0.0.1, or the host side's
// bind address QXRT_BIND when that names one address), the mask
// 255.255.255.0 and the hardware address EE EE EE EE EE EE. inet_addr and
// inet_ntoa are QXInetAddr and QXInetNtoa (mgsource/network/inettext.h).

// Host look-ups that nobody waits for: the request goes to the host side and
// done runs once, on a proxy thread, with the WinSock error (0: found) and
// the entry (null unless found; valid only during the call). done must not
// block. False when the request could not be submitted (done never runs).
using RTProxyHostDone = void (*)(void* context, int32 error, const QXHostEnt* entry);
bool RTProxyGetHostByNameDetached(const char* name, RTProxyHostDone done, void* context);
// addr: the IPv4 address in network order.
bool RTProxyGetHostByAddrDetached(uInt32 addr, RTProxyHostDone done, void* context);

// shutdown and closesocket for a caller that does not use their answer
// (a connection's last calls): the call goes to the host side behind every
// call issued before it, and the caller goes on at once (0, last error 0).
// A bounded number are in flight at a time; beyond it, or when the
// transport does not take the request, the call is made and waited for as
// usual (its result returned).
int32 QXWS_API RTProxyCloseSocketNoWait(QXSocket s);

// The run of the RT proxy now in place (0: none), and the calling thread's
// calls made for one run from now on (0: any), returning the run expected
// before: a socket number belongs to the run that handed it out, and a
// call made for a run no longer in place fails with 10050 without
// reaching a socket of the next (RTProxyExpectRun).
uInt32 QXWS_API RTProxySocketRun();
uInt32 QXWS_API RTProxyExpectSocketRun(uInt32 run);
// A recv whose answer the caller takes later: when the socket table reports
// s readable (or its end or an error), a recv of up to kRTProxyRecvAheadMax
// bytes (whatever len: the bytes are done's, not buf's) goes to the host
// side and kRTProxyRecvPending is returned; done then runs once, on a proxy thread, with the result, the
// WinSock error (0 unless the result is -1) and the bytes (null unless the
// result is above 0, valid during the call only). done must not block nor
// take a lock that a thread making a proxied call may hold (it may run
// inside such a call, which read the answer).
// Otherwise, and when the request cannot be submitted, this is recv(s, buf,
// len, 0) (its result returned, done never runs).
using RTProxyRecvDone = void (*)(void* context, int32 result, int32 error, const uInt8* bytes);
constexpr int32 kRTProxyRecvPending = -2;
constexpr int32 kRTProxyRecvAheadMax = 65536;
int32 QXWS_API RTProxyRecvAhead(QXSocket s, char* buf, int32 len, RTProxyRecvDone done, void* context);

int32 QXWS_API RTProxyShutdownNoWait(QXSocket s, int32 how);

// An accept whose answer the caller takes later: when the socket table
// reports the listener s readable (or an error), an accept goes to the host
// side and kRTProxyAcceptPending is returned; done then runs once, on a
// proxy thread, with the new socket (already in the table, as an accept's)
// or -1, the WinSock error (0 unless -1) and the peer's address (null
// unless a socket came; valid during the call only). done must not block
// nor take a lock that a thread making a proxied call may hold. Otherwise,
// and when the request cannot be submitted, this is accept(s, addr,
// addrlen) (its result returned, done never runs).
using RTProxyAcceptDone = void (*)(void* context, int32 result, int32 error, const QXSockAddr* addr, int32 addrlen);
constexpr int32 kRTProxyAcceptPending = -2;
int32 QXWS_API RTProxyAcceptAhead(QXSocket s, QXSockAddr* addr, int32* addrlen, RTProxyAcceptDone done, void* context);

// A stream send whose answer the caller takes later: the len bytes (copied;
// at most kRTProxySendAheadMax) go to the host side behind every call issued
// before it, and the host completes the send whole or fails it, even on a
// non-blocking socket, so that several sends of one connection may be in
// flight at once without a gap between them. Returns kRTProxySendPending,
// and done runs once, on a proxy thread (or inside a later proxied call, as
// RTProxyRecvAhead's), with the result (len, or -1) and the WinSock error;
// done must not block. Returns kRTProxySendRefused when the request cannot
// be submitted now (too many in flight, the transport refuses it): done
// never runs and the caller sends as usual.
using RTProxySendDone = void (*)(void* context, int32 result, int32 error);
constexpr int32 kRTProxySendPending = -2;
constexpr int32 kRTProxySendRefused = -3;
constexpr int32 kRTProxySendAheadMax = 65536;
// The send flag that asks the host side for a whole send (hostproxy's
// sockets.cpp carries the same value).
constexpr int32 kRTProxySendWhole = 0x40000000;
int32 QXWS_API RTProxySendAhead(QXSocket s, const char* buf, int32 len, RTProxySendDone done, void* context);

extern "C" {

// ---- Proxied calls ------------------------------------------------------------
QXSocket QXWS_API QXWS_accept(QXSocket s, QXSockAddr* addr, int32* addrlen);
int32 QXWS_API QXWS_bind(QXSocket s, const QXSockAddr* name, int32 namelen);
int32 QXWS_API QXWS_closesocket(QXSocket s);
int32 QXWS_API QXWS_connect(QXSocket s, const QXSockAddr* name, int32 namelen);
QXHostEnt* QXWS_API QXWS_gethostbyaddr(const char* addr, int32 len, int32 type);
QXHostEnt* QXWS_API QXWS_gethostbyname(const char* name);
int32 QXWS_API QXWS_gethostname(char* name, int32 namelen);
int32 QXWS_API QXWS_getpeername(QXSocket s, QXSockAddr* name, int32* namelen);
QXProtoEnt* QXWS_API QXWS_getprotobyname(const char* name);
QXProtoEnt* QXWS_API QXWS_getprotobynumber(int32 number);
QXServEnt* QXWS_API QXWS_getservbyname(const char* name, const char* proto);
QXServEnt* QXWS_API QXWS_getservbyport(int32 port, const char* proto);
int32 QXWS_API QXWS_getsockname(QXSocket s, QXSockAddr* name, int32* namelen);
int32 QXWS_API QXWS_getsockopt(QXSocket s, int32 level, int32 optname, char* optval, int32* optlen);
int32 QXWS_API QXWS_ioctlsocket(QXSocket s, int32 cmd, uInt32* argp);
int32 QXWS_API QXWS_listen(QXSocket s, int32 backlog);
int32 QXWS_API QXWS_recv(QXSocket s, char* buf, int32 len, int32 flags);
int32 QXWS_API QXWS_recvfrom(QXSocket s, char* buf, int32 len, int32 flags, QXSockAddr* from, int32* fromlen);
int32 QXWS_API QXWS_send(QXSocket s, const char* buf, int32 len, int32 flags);
int32 QXWS_API QXWS_sendto(QXSocket s, const char* buf, int32 len, int32 flags, const QXSockAddr* to, int32 tolen);
int32 QXWS_API QXWS_setsockopt(QXSocket s, int32 level, int32 optname, const char* optval, int32 optlen);
int32 QXWS_API QXWS_shutdown(QXSocket s, int32 how);
QXSocket QXWS_API QXWS_socket(int32 af, int32 type, int32 protocol);
int32 QXWS_API QXWS_WSACleanup();
int32 QXWS_API QXWS_WSAStartup(uInt16 version, QXWSAData* data);

// ---- Local calls ----------------------------------------------------------------
int32 QXWS_API QXWS_select(int32 nfds, QXFdSet* readfds, QXFdSet* writefds, QXFdSet* exceptfds,
                           const QXTimeVal* timeout);
int32 QXWS_API QXWS_WSAFDIsSet(QXSocket s, QXFdSet* set); // __WSAFDIsSet
// select that RTProxySelectWake also ends (answering 0, the sets emptied);
// a wake waits for the next such select when none waits. Not WinSock calls:
// the engine's select thread's wait (NCIPSocketSet's waitSelect).
int32 QXWS_API RTProxyWaitSelect(int32 nfds, QXFdSet* readfds, QXFdSet* writefds, QXFdSet* exceptfds,
                                 const QXTimeVal* timeout);
void QXWS_API RTProxySelectWake();
uInt16 QXWS_API QXWS_htons(uInt16 v);
uInt16 QXWS_API QXWS_ntohs(uInt16 v);
uInt32 QXWS_API QXWS_htonl(uInt32 v);
uInt32 QXWS_API QXWS_ntohl(uInt32 v);
uInt32 QXWS_API QXWS_inet_addr(const char* text);
char* QXWS_API QXWS_inet_ntoa(QXInAddr in);
int32 QXWS_API QXWS_WSAGetLastError();
void QXWS_API QXWS_WSASetLastError(int32 error);

// Asynchronous and blocking-hook entries: do nothing and return 0.
void* QXWS_API QXWS_WSAAsyncGetHostByAddr(void* hwnd, uInt32 msg, const char* addr, int32 len, int32 type, char* buf,
                                          int32 buflen);
void* QXWS_API QXWS_WSAAsyncGetHostByName(void* hwnd, uInt32 msg, const char* name, char* buf, int32 buflen);
void* QXWS_API QXWS_WSAAsyncGetProtoByName(void* hwnd, uInt32 msg, const char* name, char* buf, int32 buflen);
void* QXWS_API QXWS_WSAAsyncGetProtoByNumber(void* hwnd, uInt32 msg, int32 number, char* buf, int32 buflen);
void* QXWS_API QXWS_WSAAsyncGetServByName(void* hwnd, uInt32 msg, const char* name, const char* proto, char* buf,
                                          int32 buflen);
void* QXWS_API QXWS_WSAAsyncGetServByPort(void* hwnd, uInt32 msg, int32 port, const char* proto, char* buf,
                                          int32 buflen);
int32 QXWS_API QXWS_WSAAsyncSelect(QXSocket s, void* hwnd, uInt32 msg, int32 events);
int32 QXWS_API QXWS_WSACancelAsyncRequest(void* handle);
int32 QXWS_API QXWS_WSACancelBlockingCall();
int32 QXWS_API QXWS_WSAIsBlocking();
void* QXWS_API QXWS_WSASetBlockingHook(void* hook);
int32 QXWS_API QXWS_WSAUnhookBlockingHook();

// The kernel's TCP/IP device queries, answered with the proxied loopback
// device: handle 1 whatever the name, its configuration block whatever the
// handle.
int32 QXWS_API QXWS_EtsTCPGetDeviceHandle(const char* name);
void* QXWS_API QXWS_EtsTCPGetDeviceCfg(int32 handle);

} // extern "C"
