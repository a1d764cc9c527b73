// The host side's sockets: the engine's virtual socket numbers 0..255 over
// real, always non-blocking Linux sockets, the socket requests of group 1
// (all but WSAStartup, WSACleanup and the database calls), readiness for the
// reply batches' state lists, and the hooks that follow the engine's replay.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "hostproxy/hostproxy.h"
#include "hostproxy/session.h"

namespace hostproxy {

struct SocketSettings {
    // A bind to 0.0.0.0 binds here instead (network order): the host protocol
    // downloads machine code, so reaching the network is opt-in.
    in_addr_t bindAddress = htonl(INADDR_LOOPBACK);
    // Where a datagram to 255.255.255.255 goes (network order): one copy to
    // each address, at the datagram's port. Linux delivers nothing sent to
    // the default to a socket bound to one 127.0.x.N, so machines on one
    // host list each other's addresses here.
    std::vector<in_addr_t> broadcastAddresses{htonl(0x7FFFFFFFu)};
    // The I/O thread's pause between a poll and its look at what it
    // reported, in ms: 0 in use; tests widen the window in which a call on
    // the request thread changes a socket meanwhile.
    int32_t ioLagMs = 0;
    // The I/O thread waits on an epoll set; false makes it poll every
    // watched socket instead, woken by each change (its fallback when epoll
    // is refused; for tests).
    bool epoll = true;
    // For tests: called on the request thread, outside the sockets' lock,
    // when a blocking call's first try on socket number found it not ready,
    // before the call is parked: a test holds the request thread there while
    // the peer and the I/O thread act.
    std::function<void(int32_t number)> afterFirstTry;
};

// A test's fault hook on the datagrams that one UDP socket sends: the
// socket bound to port (host order). A datagram is dropped by the repeating
// pattern (true: drop the datagram at that position) or, without one, at
// the rate dropPerMille drawn from seed; one that goes is sent twice when
// duplicate is set; with reorder each datagram is held back and sent after
// the next one. The sender is told every datagram went, as the wire would.
struct UdpFault {
    uint16_t port = 0;
    uint32_t seed = 1;
    uint32_t dropPerMille = 0;
    std::vector<bool> dropPattern;
    bool duplicate = false;
    bool reorder = false;
};

class SocketService {
public:
    // The session is the handler's; this service keeps it up to date.
    SocketService(Session& session, const SocketSettings& settings);
    ~SocketService(); // stops the I/O thread and closes every socket without answers
    SocketService(const SocketService&) = delete;
    SocketService& operator=(const SocketService&) = delete;

    void SetSink(ReplySink* sink);
    // True when type is one of this service's requests.
    static bool Serves(uint32_t type);
    // As RequestHandler::Handle: true with the reply filled, or false when a
    // blocking call waits (its answer comes through the sink).
    bool Handle(const Request& req, Reply& reply);
    void StateLists(std::vector<int32_t>& readable, std::vector<int32_t>& writable, std::vector<int32_t>& exception);
    // On the request thread, after a batch ran: a receive of a blocking
    // socket parked since the last call usually finds its bytes a few
    // microseconds later (the peer's answer on its way), a send its room
    // (the peer reading). Watches those sockets for a short spin, as long as about twice the recent times
    // they took (qxdoorbell.h's learning; skipped while they take longer
    // than its limit) and answers them from this thread, instead of leaving
    // them to the I/O thread's wake-up. Ends at once when nextBatch() turns
    // true; nothing parked since the last call: returns at once. What the
    // spin does not catch the I/O thread answers as before.
    void SpinForParked(const std::function<bool()>& nextBatch);

    // Reconciliation hooks (the handler's RecreateSocket, UpdateSocket, CloseSocket).
    bool Recreate(const ReplaySocket& record);
    bool Update(const ReplaySocket& record);
    // Shuts down and closes number; calls parked on it are answered with
    // 10004 (WSAEINTR).
    void Close(int32_t number);
    // Forgets every socket and every parked call without answering any.
    void DropAll();

    // For tests: the fault hooks of the UDP sockets (replacing any before;
    // empty: none), and how many datagrams they have seen.
    void SetUdpFaults(const std::vector<UdpFault>& faults);
    uint64_t UdpFaultSeen() const;

    // For tests: sockets open, calls parked.
    int32_t OpenCount() const;
    int32_t ParkedCount() const;
    // For tests: calls (receives, sends) answered by SpinForParked.
    uint64_t SpinAnswered() const;

    struct Impl;

private:
    std::unique_ptr<Impl> mImpl;
};

} // namespace hostproxy
