// Addresses and a listening socket for the RT proxy socket tests that run
// the engine's WinSock calls through the proxy against Linux peers.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstdint>

#include "rtproxy/rtproxysock.h"

namespace qxtest {

// A Linux address on the loopback interface.
inline sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A WinSock IPv4 address of the engine's side.
inline QXSockAddrIn Ws(uint16_t port, const char* addr) {
    QXSockAddrIn a{};
    a.sin_family = int16(kQXAfInet);
    a.sin_port = QXWS_htons(port);
    a.sin_addr.s_addr = QXWS_inet_addr(addr);
    return a;
}

// A listening stream socket of the engine's side at addr:port (address
// reuse on, a backlog of 4); kQXInvalidSocket, a failure added, when any
// step fails.
inline QXSocket ListenAt(uint16_t port, const char* addr) {
    const QXSocket ls = QXWS_socket(kQXAfInet, kQXSockStream, kQXIpProtoTcp);
    if (ls == kQXInvalidSocket) {
        ADD_FAILURE() << "socket: " << QXWS_WSAGetLastError();
        return kQXInvalidSocket;
    }
    int32 one = 1;
    const QXSockAddrIn at = Ws(port, addr);
    if (QXWS_setsockopt(ls, kQXSolSocket, kQXSoReuseAddr, reinterpret_cast<char*>(&one), 4) != 0 ||
        QXWS_bind(ls, reinterpret_cast<const QXSockAddr*>(&at), 16) != 0 || QXWS_listen(ls, 4) != 0) {
        ADD_FAILURE() << "listen at " << addr << ":" << port << ": " << QXWS_WSAGetLastError();
        QXWS_closesocket(ls);
        return kQXInvalidSocket;
    }
    return ls;
}

} // namespace qxtest
