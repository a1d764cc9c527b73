// A raw peer of the networking library's datagram protocol on direct Linux
// UDP sockets: it sends datagrams of any bytes and reads what comes back,
// with bounded waits. Written from the protocol's datagram layouts alone.
//
// Each test's machines live on a loopback subnet of their own, 127.0.x.0:
// the engine's host side at 127.0.x.2, this peer at 127.0.x.3. PickSubnet
// finds and claims an x whose port 2343 is free on both, so parallel tests
// never meet.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/free_address.h"

namespace qnraw {

constexpr uint16_t kPort = 2343;

inline in_addr_t Address(int x, int host) {
    return htonl(0x7F000000u | uint32_t(x) << 8 | uint32_t(host));
}

inline std::string Dotted(int x, int host) {
    return "127.0." + std::to_string(x) + "." + std::to_string(host);
}

// True when a UDP socket can bind address:port now.
inline bool PortFree(in_addr_t address, uint16_t port) {
    return qxtest::PortFree(ntohl(address), port, SOCK_DGRAM);
}

// A subnet (10..249) whose hosts 2 and 3 have port 2343 free, claimed on its
// host 1 (tests/support/free_address.h): a subnet claimed is never picked, so
// two programs cannot take one subnet between a pick and their own binds.
// With claim the caller keeps that socket open (and closes it when done with
// the subnet); without, the claim ends at once. 0 when none is free.
inline int PickSubnet(int* claim = nullptr) {
    return qxtest::PickLoopbackSubnet(kPort, claim);
}

struct Datagram {
    std::vector<uint8_t> bytes;
    sockaddr_in from{};
};

class Peer {
public:
    // Binds address:port (port 0: any).
    Peer(in_addr_t address, uint16_t port) {
        mFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = address;
        if (mFd >= 0 && bind(mFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(mFd);
            mFd = -1;
        }
        socklen_t len = sizeof mLocal;
        if (mFd >= 0) getsockname(mFd, reinterpret_cast<sockaddr*>(&mLocal), &len);
    }
    ~Peer() {
        if (mFd >= 0) close(mFd);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool Ok() const { return mFd >= 0; }
    // The bound address and port, network order.
    in_addr_t LocalAddress() const { return mLocal.sin_addr.s_addr; }
    uint16_t LocalPort() const { return mLocal.sin_port; }

    bool SendTo(in_addr_t address, uint16_t port, const std::vector<uint8_t>& bytes) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = address;
        return sendto(mFd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
               ssize_t(bytes.size());
    }

    // The next datagram within ms; false when none came.
    bool Receive(Datagram& out, int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            int left = int(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            if (left < 0) left = 0;
            pollfd p{mFd, POLLIN, 0};
            int r = poll(&p, 1, left);
            if (r <= 0) return false;
            uint8_t buf[65536];
            socklen_t len = sizeof out.from;
            ssize_t n = recvfrom(mFd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&out.from), &len);
            if (n >= 0) {
                out.bytes.assign(buf, buf + n);
                return true;
            }
            if (left == 0) return false;
        }
    }

    // QUILLON_PROBE with the tag; true when the 6-byte reply with that tag
    // came back within ms. Datagrams that came before it are appended to
    // before (when given).
    bool Probe(in_addr_t address, uint16_t port, uint16_t tag, int ms, std::vector<Datagram>* before = nullptr) {
        std::vector<uint8_t> probe{253, 0, uint8_t(tag), uint8_t(tag >> 8)};
        if (!SendTo(address, port, probe)) return false;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (int i = 0; i < 10000; ++i) {
            int left = int(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            Datagram d;
            if (left <= 0 || !Receive(d, left)) return false;
            if (d.bytes == std::vector<uint8_t>{254, 0, uint8_t(tag), uint8_t(tag >> 8), 0x00, 0x01}) return true;
            if (before) before->push_back(d);
        }
        return false;
    }

private:
    int mFd = -1;
    sockaddr_in mLocal{};
};

} // namespace qnraw
