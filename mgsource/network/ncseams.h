// What the network-connection layer (connect.h) asks of the floor above it:
// the engine's WinSock, which the RT proxy carries to the host. The
// composition root installs it (qxseams.h).
#pragma once

#include "mgsource/network/connect.h"
#include "qxseams.h"
#include "qxtypes.h"
#include "qxwinsock.h"

struct NCWinSockSeams {
    // The calls an IP connection gets (NCIPSocketSet's default).
    NCIPSocketSet ip;
    int32(NC_SOCKAPI* startup)(uInt16 version, QXWSAData* data);
    int32(NC_SOCKAPI* cleanup)();
    int32(NC_SOCKAPI* gethostname)(char* name, int32 namelen);
    QXHostEnt*(NC_SOCKAPI* gethostbyname)(const char* name);
    QXHostEnt*(NC_SOCKAPI* gethostbyaddr)(const char* addr, int32 len, int32 type);
    // The kernel's TCP/IP device by name, and its configuration block
    // (qxwinsock.h's layout).
    int32(NC_SOCKAPI* deviceHandle)(const char* name);
    void*(NC_SOCKAPI* deviceCfg)(int32 handle);
    // shutdown and closesocket of ip for a caller that does not use the
    // answer: the call is made in the order issued, and the caller goes on
    // without waiting for it (0). Null: the caller uses ip's.
    int32(NC_SOCKAPI* shutdownNoWait)(QXSocket s, int32 how);
    int32(NC_SOCKAPI* closesocketNoWait)(QXSocket s);
    // recv(s, buf, len, 0) for a caller that takes the answer later: either
    // kNCRecvAheadPending (done runs later, once, on another thread, with
    // the result, the WinSock error and the bytes; it must not block nor take
    // a lock a thread may hold across a socket call), or
    // the result of recv into buf as ip's recv gives it. Null: ip's recv.
    int32(NC_SOCKAPI* recvAhead)(QXSocket s, char* buf, int32 len,
                                 void (*done)(void* context, int32 result, int32 error, const uInt8* bytes),
                                 void* context);
    // accept(s, addr, addrlen) of a listener for a caller that takes the
    // answer later: either kNCAcceptAheadPending (done runs later, once, on
    // another thread, as recvAhead's, with the new socket or -1, the WinSock
    // error and the peer's address), or the result of accept as ip's accept
    // gives it. Null: ip's accept.
    int32(NC_SOCKAPI* acceptAhead)(QXSocket s, QXSockAddr* addr, int32* addrlen,
                                   void (*done)(void* context, int32 result, int32 error, const QXSockAddr* peer,
                                                int32 peerLen),
                                   void* context) = nullptr;
    // send(s, buf, len, 0) of a stream for a caller that takes the answer
    // later: the bytes are copied and go behind every call issued before,
    // and the send completes whole or fails, so several may be on their way
    // at once. kNCSendAheadPending: done runs later, once, on another thread
    // (as recvAhead's), with len or -1 and the WinSock error. Any other
    // value: nothing was sent and done never runs. Null: none.
    int32(NC_SOCKAPI* sendAhead)(QXSocket s, const char* buf, int32 len,
                                 void (*done)(void* context, int32 result, int32 error), void* context) = nullptr;
};
constexpr int32 kNCRecvAheadPending = -2;
constexpr int32 kNCAcceptAheadPending = -2;
constexpr int32 kNCSendAheadPending = -2;
// Least table: no network. Every call fails (-1, or null) and the last error
// is 10050 (WSAENETDOWN), so the layer's start-up fails.
extern QXSeam<NCWinSockSeams> gNCWinSockSeams;
