// A bare host of the host protocol for benchmarks: a Linux TCP connection to
// the engine's listener, the 76-byte login and whole-buffer sends. Header-only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "bench/support/proxied_echo.h"

namespace qxbench {

inline bool SendAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0) return false;
        p += k;
        n -= size_t(k);
    }
    return true;
}

// A connection to addr:port (host order) with TCP_NODELAY; -1 on failure.
inline int ConnectHost(uint32_t addr, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// Logs in with a version-1 record and drains the error-list request.
inline bool HostLogin(int fd) {
    uint8_t rec[76] = {'Q', 'F', 'P', 'P', 0, 0, 0, 1, 1, 0, 0x80, 0, 'i', '3', '8', '6'};
    uint8_t reply[76];
    if (!SendAll(fd, rec, 76) || !RecvAll(fd, reinterpret_cast<char*>(reply), 76) || reply[55] != 0) return false;
    char req[92 + 4];
    return RecvAll(fd, req, sizeof req);
}

} // namespace qxbench
