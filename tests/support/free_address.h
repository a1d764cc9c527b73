// Free loopback addresses for test servers whose port is fixed (the engine's
// listeners, the scripted TLTP server, the datagram peers): one search for
// every test program, on 127.0.0.0/8 only.
//
// An address is free when a bind probe finds each port it needs free now and
// nobody claims it. A claim is a UDP socket bound to kClaimPort of the
// address (of host 1 for a subnet); every search probes that port too, so an
// address claimed by one test process is never picked by another between
// the pick and the binds of its own servers. The search starts at a place
// given by the process id and a salt (one per use in a program), so parallel
// copies of a program, and the cases of one, look at addresses apart.
//
//     qxtest::FreeAddress a({tltptest::kTLTPPort});   // picked and claimed
//     tltptest::TLTPServer server(a.Dotted());
//
// RefusingPort holds an address and port at which every connection is
// refused, for a peer that is not there.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qxtest {

// The UDP port of a claim. Outside the system's range of ephemeral ports and
// used by no protocol of the engine.
constexpr uint16_t kClaimPort = 65111;

// A socket of type (SOCK_STREAM, SOCK_DGRAM) bound to address:port (host
// order), or -1 when that bind fails. Without reuse, so a port another
// socket listens on, or one whose old connections linger, counts as taken.
inline int BindLoopback(uint32_t address, uint16_t port, int type) {
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(address);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// True when a socket of type can bind address:port now.
inline bool PortFree(uint32_t address, uint16_t port, int type = SOCK_STREAM) {
    const int fd = BindLoopback(address, port, type);
    if (fd >= 0) close(fd);
    return fd >= 0;
}

// A TCP socket bound to address:port (host order) without listening: while
// it is held, nobody else can listen there and a connection is refused.
class RefusingPort {
public:
    RefusingPort(uint32_t address, uint16_t port) : mFd(BindLoopback(address, port, SOCK_STREAM)) {}
    ~RefusingPort() {
        if (mFd >= 0) close(mFd);
    }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    bool Ok() const { return mFd >= 0; }

private:
    int mFd = -1;
};

// The dotted form of a host-order address.
inline std::string DottedAddress(uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string(address >> 16 & 0xFF) + "." +
           std::to_string(address >> 8 & 0xFF) + "." + std::to_string(address & 0xFF);
}

// The search: candidate n of count is tried from a start given by the
// process id and salt; it is taken when its claim address's kClaimPort is
// bound, or when free(n) says a port it needs is in use. Returns the first
// candidate free, and its claim socket in *claim (held when claim is given,
// closed at once otherwise); -1 when none is free.
template <typename ClaimAt, typename Free>
inline long PickCandidate(uint32_t count, uint32_t salt, ClaimAt claimAt, Free free, int* claim) {
    const uint32_t start = (uint32_t(getpid()) & 0xFFFF) * 16 + salt * 977;
    for (uint32_t i = 0; i < count && i < 8192; ++i) {
        const uint32_t n = (start + i) % count;
        const uint32_t at = claimAt(n);
        if (at == 0) continue;
        const int fd = BindLoopback(at, kClaimPort, SOCK_DGRAM);
        if (fd < 0) continue;
        if (!free(n)) {
            close(fd);
            continue;
        }
        if (claim != nullptr)
            *claim = fd;
        else
            close(fd);
        return long(n);
    }
    return -1;
}

// A loopback address (host order, in 127.100.0.0 to 127.116.255.255) at
// which every TCP port of ports is free now; 0 when none is free. With
// claim, the claim socket is kept there for the caller to close.
inline uint32_t PickLoopbackAddress(const std::vector<uint16_t>& ports, uint32_t salt = 0, int* claim = nullptr) {
    auto address = [](uint32_t n) {
        const uint32_t a = 0x7F640000u + n;
        return (a & 0xFF) < 2 || (a & 0xFF) == 255 ? 0u : a;
    };
    auto free = [&](uint32_t n) {
        for (uint16_t port : ports)
            if (!PortFree(address(n), port)) return false;
        return true;
    };
    const long n = PickCandidate(17 * 65536, salt, address, free, claim);
    return n < 0 ? 0u : address(uint32_t(n));
}

// A subnet 127.0.x.0 (x in 10..249) whose hosts 2 and 3 have the UDP port
// udpPort free; the claim sits on host 1. 0 when none is free.
inline int PickLoopbackSubnet(uint16_t udpPort, int* claim = nullptr) {
    auto host = [](uint32_t n, uint32_t h) { return 0x7F000000u | (10 + n) << 8 | h; };
    auto free = [&](uint32_t n) {
        return PortFree(host(n, 2), udpPort, SOCK_DGRAM) && PortFree(host(n, 3), udpPort, SOCK_DGRAM);
    };
    const long n = PickCandidate(
        240, 0, [&](uint32_t n) { return host(n, 1); }, free, claim);
    return n < 0 ? 0 : int(10 + n);
}

// A free loopback address picked for the TCP ports given and claimed while
// this lives.
class FreeAddress {
public:
    explicit FreeAddress(const std::vector<uint16_t>& ports, uint32_t salt = 0)
        : mAddress(PickLoopbackAddress(ports, salt, &mClaim)) {}
    ~FreeAddress() {
        if (mClaim >= 0) close(mClaim);
    }
    FreeAddress(const FreeAddress&) = delete;
    FreeAddress& operator=(const FreeAddress&) = delete;

    bool Ok() const { return mAddress != 0; }
    // Host order.
    uint32_t Address() const { return mAddress; }
    std::string Dotted() const { return DottedAddress(mAddress); }

private:
    int mClaim = -1;
    uint32_t mAddress = 0;
};

} // namespace qxtest
