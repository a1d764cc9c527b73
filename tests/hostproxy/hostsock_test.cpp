// Socket requests through the host side's full handler, over real loopback
// sockets with ephemeral ports: TCP echo blocking and non-blocking, UDP with
// an oversized datagram, closesocket ending a parked call, timeouts, option
// and ioctl tables, the errno table, the bind and broadcast translations,
// readiness lists, the session kept for the replay, and the database calls.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "hostproxy/channel.h"
#include "hostproxy/errmap.h"
#include "tests/hostproxy/proxy_harness.h"
#include "tests/support/wait_until.h"

extern char** environ;

using namespace hostproxy;
using namespace hptest;

namespace {

constexpr uint32_t kFionbio = 0x8004667E, kFionread = 0x4004667F;
constexpr int32_t kSol = 0xFFFF;

// A listener on 127.0.0.1 through the proxy; its port in port.
int32_t ProxyListener(Harness& h, uint16_t& port) {
    int32_t s = h.Socket(1);
    EXPECT_EQ(h.Bind(s, Addr(0, 0, 0, 0, 0)).I(0), 0);
    EXPECT_EQ(h.Listen(s).I(0), 0);
    port = PortOf(h.Name(s).f[1]);
    return s;
}

// A port nobody listens on (bound, then closed).
uint16_t ClosedPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in);
    socklen_t len = sizeof in;
    getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len);
    close(fd);
    return ntohs(in.sin_port);
}

// A plain client's connection to port on 127.0.0.1 (blocking connect; the
// listener's backlog takes it before any accept).
int ConnectTo(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

TEST(HostSockets, TcpEchoWithBlockingCalls) {
    Harness h;
    uint16_t port = 0;
    int32_t listener = ProxyListener(h, port);
    ASSERT_NE(port, 0);
    // accept waits on a host thread until the connection comes.
    uint32_t acceptId = h.Send(kReqAccept, {LE(listener)});
    ASSERT_TRUE(h.WaitParked(1));
    h.Drain(50);
    EXPECT_FALSE(h.Answered(acceptId));
    EXPECT_EQ(h.mHandler->Sockets().ParkedCount(), 1);
    int32_t client = h.Socket(1);
    Rec c = h.Call(kReqConnect, {LE(client), Addr(127, 0, 0, 1, port), LE(16)});
    EXPECT_EQ(c.I(0), 0);
    EXPECT_EQ(c.I(1), 0);
    EXPECT_EQ(h.mHandler->GetSession().Get(client).state, SocketState::kConnected);
    Rec a = h.Wait(acceptId);
    int32_t server = a.I(0);
    ASSERT_GE(server, 0);
    EXPECT_EQ(a.f[1], Addr(127, 0, 0, 1, PortOf(a.f[1])));
    EXPECT_EQ(a.I(2), 16);
    EXPECT_EQ(a.I(3), 0);
    EXPECT_EQ(h.mHandler->GetSession().Get(server).state, SocketState::kConnected);

    // recv waits for data, then echo it back.
    uint32_t recvId = h.Recv(server, 64);
    h.Drain(20);
    EXPECT_FALSE(h.Answered(recvId));
    Rec sent = h.Wait(h.SendData(client, "hello, host"));
    EXPECT_EQ(sent.I(0), 11);
    Rec got = h.Wait(recvId);
    EXPECT_EQ(got.I(0), 11);
    EXPECT_EQ(got.S(1), "hello, host");
    EXPECT_EQ(h.Wait(h.SendData(server, got.S(1))).I(0), 11);
    Rec echo = h.Wait(h.Recv(client, 5)); // a stream answers what fits
    EXPECT_EQ(echo.S(1), "hello");
    echo = h.Wait(h.Recv(client, 64));
    EXPECT_EQ(echo.S(1), ", host");

    // The peer's close reads as end of stream (0).
    EXPECT_EQ(h.Close(server).I(0), 0);
    Rec end = h.Wait(h.Recv(client, 64));
    EXPECT_EQ(end.I(0), 0);
    EXPECT_EQ(end.I(2), 0);
    EXPECT_EQ(h.Close(client).I(0), 0);
    EXPECT_EQ(h.Close(listener).I(0), 0);
    EXPECT_EQ(h.Close(listener).I(1), kWsaENotSock);
    EXPECT_EQ(h.mHandler->Sockets().OpenCount(), 0);
}

TEST(HostSockets, NonBlockingCallsAnswerWouldBlockAndReadinessFollows) {
    Harness h;
    uint16_t port = 0;
    int32_t listener = ProxyListener(h, port);
    EXPECT_EQ(h.Ioctl(listener, kFionbio, 1).I(0), 0);
    Rec a = h.Call(kReqAccept, {LE(listener)});
    EXPECT_EQ(a.I(0), -1);
    EXPECT_EQ(a.I(3), kWsaEWouldBlock);

    int32_t client = h.Socket(1);
    EXPECT_EQ(h.Ioctl(client, kFionbio, 1).I(0), 0);
    Rec c = h.Call(kReqConnect, {LE(client), Addr(127, 0, 0, 1, port), LE(16)});
    if (c.I(0) == -1) {
        EXPECT_EQ(c.I(1), kWsaEWouldBlock);
    }
    // The connect completes: the client turns writable, the listener
    // readable and never writable.
    ASSERT_TRUE(h.WaitState([&](const std::vector<uint32_t>* l) {
        return Harness::Has(l[1], client) && Harness::Has(l[0], listener);
    })) << "readable "
        << testing::PrintToString(h.mLists[0]) << " writable " << testing::PrintToString(h.mLists[1]) << " client "
        << client << " listener " << listener;
    EXPECT_FALSE(Harness::Has(h.mLists[1], listener));
    a = h.Call(kReqAccept, {LE(listener)});
    int32_t server = a.I(0);
    ASSERT_GE(server, 0);
    // The accepted socket is non-blocking like its listener.
    Rec r = h.Wait(h.Recv(server, 16));
    EXPECT_EQ(r.I(0), -1);
    EXPECT_EQ(r.I(2), kWsaEWouldBlock);
    h.Wait(h.SendData(client, "x"));
    ASSERT_TRUE(h.WaitState([&](const std::vector<uint32_t>* l) { return Harness::Has(l[0], server); }));
    Rec n = h.Ioctl(server, kFionread, 0);
    EXPECT_EQ(n.I(0), 0);
    EXPECT_EQ(n.W(1), 1u);
    r = h.Wait(h.Recv(server, 16));
    EXPECT_EQ(r.S(1), "x");
    ASSERT_TRUE(h.WaitState([&](const std::vector<uint32_t>* l) { return !Harness::Has(l[0], server); }));
}

// The engine's send thread keeps several sends of a connection on their way
// and asks each to complete whole (a send flag of its own), even on a
// non-blocking socket: such sends wait in order until the peer takes their
// bytes, an ordinary send behind them would block rather than cut in, and
// nothing is lost or reordered. A peer that resets fails the waiting ones.
TEST(HostSockets, WholeSendsOnANonBlockingSocketWaitInOrder) {
    constexpr uint32_t kWhole = 0x40000000;
    constexpr size_t kPiece = 65536;
    constexpr int kPieces = 6;
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "the peer resets" : "the peer reads");
        Harness h;
        uint16_t port = 0;
        int32_t listener = ProxyListener(h, port);
        uint32_t acceptId = h.Send(kReqAccept, {LE(listener)});
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
        int32_t server = h.Wait(acceptId).I(0);
        ASSERT_GE(server, 0);
        EXPECT_EQ(h.SetOpt(server, kSol, 0x1001, LE(4096)).I(0), 0); // SO_SNDBUF
        EXPECT_EQ(h.Ioctl(server, kFionbio, 1).I(0), 0);
        std::string all;
        std::vector<uint32_t> ids;
        for (int i = 0; i < kPieces; ++i) {
            std::string piece(kPiece, '\0');
            for (size_t k = 0; k < kPiece; ++k)
                piece[k] = char((k * 7 + size_t(i) * 13 + k / 4096) & 0xFF);
            all += piece;
            ids.push_back(h.Send(kReqSend, {LE(server), LE(kWhole), LE(uint32_t(kPiece)), Str(piece)}));
        }
        // More than the two buffers hold: the peer has not read, so the
        // whole sends still wait and an ordinary one behind them would block.
        Rec plain = h.Wait(h.SendData(server, "Z"));
        EXPECT_EQ(plain.I(0), -1);
        EXPECT_EQ(plain.I(1), kWsaEWouldBlock);
        EXPECT_FALSE(h.Answered(ids.back()));
        if (reset) {
            linger l{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            close(fd);
            Rec last = h.Wait(ids.back());
            EXPECT_EQ(last.I(0), -1);
            EXPECT_NE(last.I(1), 0);
            continue;
        }
        std::string got;
        std::thread reader([&] {
            char buf[65536];
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (got.size() < all.size() && std::chrono::steady_clock::now() < end) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0) continue;
                const ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                got.append(buf, size_t(n));
            }
        });
        for (uint32_t id : ids) {
            Rec r = h.Wait(id, 10000);
            EXPECT_EQ(r.I(0), int32_t(kPiece));
            EXPECT_EQ(r.I(1), 0);
        }
        reader.join();
        ASSERT_EQ(got.size(), all.size());
        EXPECT_TRUE(got == all);
        close(fd);
    }
}

// A readiness report that a call on the request thread made stale (the data
// read before the I/O thread looked) does not stop the watching: the next
// data still makes the socket readable. The I/O thread is held back between
// its poll and its look so that the call comes in between.
TEST(HostSockets, AStaleReportKeepsTheSocketWatched) {
    HostSettings settings;
    settings.sockets.ioLagMs = 400;
    Harness h(settings);
    uint16_t port = 0;
    int32_t listener = ProxyListener(h, port);
    uint32_t acceptId = h.Send(kReqAccept, {LE(listener)});
    int32_t client = h.Socket(1);
    EXPECT_EQ(h.Call(kReqConnect, {LE(client), Addr(127, 0, 0, 1, port), LE(16)}).I(0), 0);
    const int32_t server = h.Wait(acceptId, 10000).I(0);
    ASSERT_GE(server, 0);
    EXPECT_EQ(h.Ioctl(server, kFionbio, 1).I(0), 0);
    Rec r = h.Wait(h.Recv(server, 16));
    EXPECT_EQ(r.I(2), kWsaEWouldBlock);
    // Let the I/O thread settle into its wait for the server's data.
    h.Drain(1000);
    // The data arrives; the call reads it while the I/O thread is held back.
    EXPECT_EQ(h.Wait(h.SendData(client, "a")).I(0), 1);
    r = h.Wait(h.Recv(server, 16));
    EXPECT_EQ(r.S(1), "a");
    h.Drain(1000);                                   // the I/O thread looks at its stale report
    EXPECT_FALSE(Harness::Has(h.mLists[0], server)); // the data is gone
    EXPECT_EQ(h.Wait(h.SendData(client, "b")).I(0), 1);
    ASSERT_TRUE(h.WaitState([&](const std::vector<uint32_t>* l) { return Harness::Has(l[0], server); }, 10000));
    EXPECT_EQ(h.Wait(h.Recv(server, 16)).S(1), "b");
}

// The state lists are read without the sockets' lock, from what each
// socket's last change left: a socket turns readable and writable as its
// peer and its connect make it, a closed socket's number leaves every list
// with the close's answer, a number handed out again starts with nothing,
// and a dropped session leaves no list. A thread that reads them all the
// while (as the host side's writer and I/O threads do, on their own) only
// ever sees numbers of the table, in order, each once per list.
TEST(HostSockets, StateListsFollowEachSocketWithoutTheLock) {
    Harness h;
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::atomic<uint32_t> looks{0};
    std::thread looker([&] {
        std::vector<int32_t> l[3];
        while (!stop.load()) {
            h.mHandler->StateLists(l[0], l[1], l[2]);
            for (const auto& v : l)
                for (size_t i = 0; i < v.size(); ++i)
                    if (v[i] < 0 || v[i] >= 256 || (i > 0 && v[i] <= v[i - 1])) ++bad;
            ++looks;
        }
    });
    auto listed = [&](int32_t n) {
        std::vector<int32_t> l[3];
        h.mHandler->StateLists(l[0], l[1], l[2]);
        int which = 0;
        for (int i = 0; i < 3; ++i)
            if (std::find(l[i].begin(), l[i].end(), n) != l[i].end()) which |= 1 << i;
        return which;
    };
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        uint16_t port = 0;
        const int32_t listener = ProxyListener(h, port);
        const uint32_t acceptId = h.Send(kReqAccept, {LE(listener)});
        const int32_t client = h.Socket(1);
        EXPECT_EQ(listed(client), 0); // unconnected: neither
        ASSERT_EQ(h.Call(kReqConnect, {LE(client), Addr(127, 0, 0, 1, port), LE(16)}).I(0), 0);
        const int32_t server = h.Wait(acceptId).I(0);
        ASSERT_GE(server, 0);
        EXPECT_TRUE(qxtest::WaitUntil([&] { return listed(client) == 2; }, 10000)) << listed(client);
        EXPECT_EQ(h.Wait(h.SendData(client, "ready")).I(0), 5);
        EXPECT_TRUE(qxtest::WaitUntil([&] { return (listed(server) & 1) != 0; }, 10000)) << listed(server);
        EXPECT_EQ(h.Wait(h.Recv(server, 16)).S(1), "ready");
        EXPECT_TRUE(qxtest::WaitUntil([&] { return (listed(server) & 1) == 0; }, 10000)) << listed(server);
        for (int32_t n : {server, client, listener}) {
            EXPECT_EQ(h.Close(n).I(0), 0);
            EXPECT_EQ(listed(n), 0) << "closed socket " << n << " still listed";
        }
        // The lowest free number again, unconnected: listed nowhere.
        const int32_t fresh = h.Socket(1);
        EXPECT_EQ(fresh, std::min({server, client, listener}));
        EXPECT_EQ(listed(fresh), 0);
        EXPECT_EQ(h.Close(fresh).I(0), 0);
    }
    // A datagram socket is writable at once; a dropped session lists nothing.
    const int32_t udp = h.Socket(2);
    ASSERT_GE(udp, 0);
    EXPECT_TRUE(qxtest::WaitUntil([&] { return listed(udp) == 2; }, 10000));
    h.mHandler->DropSession();
    EXPECT_EQ(listed(udp), 0);
    stop.store(true);
    looker.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(looks.load(), 0u);
}

TEST(HostSockets, FailedConnectIsAnException) {
    Harness h;
    int32_t s = h.Socket(1);
    h.Ioctl(s, kFionbio, 1);
    Rec c = h.Call(kReqConnect, {LE(s), Addr(127, 0, 0, 1, ClosedPort()), LE(16)});
    EXPECT_EQ(c.I(0), -1);
    EXPECT_TRUE(c.I(1) == kWsaEWouldBlock || c.I(1) == kWsaEConnRefused) << c.I(1);
    ASSERT_TRUE(h.WaitState([&](const std::vector<uint32_t>* l) { return Harness::Has(l[2], s); }));
    EXPECT_FALSE(Harness::Has(h.mLists[0], s));
    EXPECT_FALSE(Harness::Has(h.mLists[1], s));
    if (c.I(1) == kWsaEWouldBlock) {
        Rec e = h.GetOpt(s, kSol, 0x1007); // SO_ERROR tells why
        EXPECT_EQ(e.I(2), kWsaEConnRefused);
    }
    // A blocking connect to the closed port fails with the error itself.
    int32_t b = h.Socket(1);
    c = h.Call(kReqConnect, {LE(b), Addr(127, 0, 0, 1, ClosedPort()), LE(16)});
    EXPECT_EQ(c.I(0), -1);
    EXPECT_EQ(c.I(1), kWsaEConnRefused);
}

TEST(HostSockets, UdpDatagramsAndAnOversizedOne) {
    Harness h;
    int32_t a = h.Socket(2), b = h.Socket(2);
    h.Bind(a, Addr(0, 0, 0, 0, 0));
    h.Bind(b, Addr(0, 0, 0, 0, 0));
    uint16_t pa = PortOf(h.Name(a).f[1]), pb = PortOf(h.Name(b).f[1]);
    // A blocking recvfrom waits for the datagram.
    uint32_t rid = h.RecvFrom(b, 100);
    Rec s = h.SendTo(a, "datagram", Addr(127, 0, 0, 1, pb));
    EXPECT_EQ(s.I(0), 8);
    Rec r = h.Wait(rid);
    EXPECT_EQ(r.I(0), 8);
    EXPECT_EQ(r.S(1), "datagram");
    EXPECT_EQ(r.f[2], Addr(127, 0, 0, 1, pa));
    EXPECT_EQ(r.I(3), 16);
    EXPECT_EQ(r.I(4), 0);

    // 100 bytes into a 10-byte buffer: 10040, and the datagram is gone.
    h.SendTo(a, std::string(100, 'z'), Addr(127, 0, 0, 1, pb));
    r = h.Wait(h.RecvFrom(b, 10));
    EXPECT_EQ(r.I(0), -1);
    EXPECT_EQ(r.I(4), kWsaEMsgSize);
    h.Ioctl(b, kFionbio, 1);
    r = h.Wait(h.Send(kReqRecv, {LE(b), LE(100), LE(0)}));
    EXPECT_EQ(r.I(0), -1);
    EXPECT_EQ(r.I(2), kWsaEWouldBlock);
    // A too short address length is refused before anything is read.
    r = h.Wait(h.RecvFrom(b, 100, 8));
    EXPECT_EQ(r.I(4), kWsaEFault);
}

TEST(HostSockets, CloseSocketEndsAParkedRecvWith10004) {
    Harness h;
    int32_t s = h.Socket(2);
    h.Bind(s, Addr(0, 0, 0, 0, 0));
    uint32_t rid = h.Recv(s, 100);
    h.Drain(20);
    EXPECT_FALSE(h.Answered(rid));
    EXPECT_EQ(h.Close(s).I(0), 0);
    Rec r = h.Wait(rid);
    EXPECT_EQ(r.I(0), -1);
    EXPECT_EQ(r.I(2), kWsaEIntr);
    EXPECT_EQ(h.mHandler->Sockets().ParkedCount(), 0);
}

TEST(HostSockets, ReceiveTimeoutEndsAParkedRecvWith10060) {
    Harness h;
    int32_t s = h.Socket(2);
    h.Bind(s, Addr(0, 0, 0, 0, 0));
    EXPECT_EQ(h.SetOpt(s, kSol, 0x1006, LE(30)).I(0), 0);
    EXPECT_EQ(h.GetOpt(s, kSol, 0x1006).I(2), 30);
    Rec r = h.Wait(h.Recv(s, 100));
    EXPECT_EQ(r.I(0), -1);
    EXPECT_EQ(r.I(2), kWsaETimedOut);
}

TEST(HostSockets, BindToAnyGoesToTheConfiguredAddress) {
    {
        Harness h;
        int32_t s = h.Socket(1);
        h.Bind(s, Addr(0, 0, 0, 0, 0));
        Rec n = h.Name(s);
        EXPECT_EQ(n.I(0), 0);
        EXPECT_EQ(Bytes(n.f[1].begin() + 4, n.f[1].begin() + 8), (Bytes{127, 0, 0, 1}));
        // The session keeps the address as the engine sent it.
        EXPECT_EQ(h.mHandler->GetSession().Get(s).address[4], 0);
        EXPECT_TRUE(h.mHandler->GetSession().Get(s).bound);
    }
    HostSettings settings;
    settings.sockets.bindAddress = inet_addr("127.0.0.2");
    Harness h(settings);
    int32_t s = h.Socket(2);
    h.Bind(s, Addr(0, 0, 0, 0, 0));
    Rec n = h.Name(s);
    EXPECT_EQ(Bytes(n.f[1].begin() + 4, n.f[1].begin() + 8), (Bytes{127, 0, 0, 2}));
    // A name buffer shorter than an address is refused.
    Rec shortName = h.Call(kReqGetSockName, {LE(s), LE(8)});
    EXPECT_EQ(shortName.I(0), -1);
    EXPECT_EQ(shortName.I(3), kWsaEFault);
}

TEST(HostSockets, BroadcastGoesToTheLoopbackBroadcast) {
    // The receiver is a plain Linux socket on the loopback broadcast address.
    int rx = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = inet_addr("127.255.255.255");
    if (bind(rx, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) {
        close(rx);
        GTEST_SKIP() << "cannot bind the loopback broadcast address (errno " << errno << ")";
    }
    socklen_t len = sizeof in;
    getsockname(rx, reinterpret_cast<sockaddr*>(&in), &len);
    uint16_t port = ntohs(in.sin_port);
    Harness h;
    int32_t s = h.Socket(2);
    // Without SO_BROADCAST a broadcast is refused, as on WinSock.
    Rec r = h.SendTo(s, "all", Addr(255, 255, 255, 255, port));
    EXPECT_EQ(r.I(1), kWsaEAcces);
    EXPECT_EQ(h.SetOpt(s, kSol, 0x0020, LE(1)).I(0), 0);
    r = h.SendTo(s, "all", Addr(255, 255, 255, 255, port));
    EXPECT_EQ(r.I(0), 3);
    char buf[8] = {};
    pollfd p{rx, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_EQ(recv(rx, buf, sizeof buf, 0), 3);
    EXPECT_STREQ(buf, "all");
    close(rx);
}

// Options through the table: value layouts, read-only and unknown ones.
TEST(HostSockets, OptionAndIoctlTables) {
    Harness h;
    int32_t t = h.Socket(1), u = h.Socket(2);
    struct Case {
        int32_t s, level, name;
        Bytes set;
        int32_t setError;
        uint32_t expect; // what getsockopt answers afterwards (4 bytes)
    } cases[] = {
        {t, kSol, 0x0004, LE(1), 0, 1},                      // SO_REUSEADDR
        {t, kSol, 0x0008, LE(7), 0, 1},                      // SO_KEEPALIVE: any non-zero is true
        {t, 6, 0x0001, LE(1), 0, 1},                         // TCP_NODELAY
        {t, kSol, 0x0080, Bytes{1, 0, 5, 0}, 0, 0x00050001}, // SO_LINGER {on, 5 s}
        {t, kSol, int32_t(~0x80), LE(1), 0, 1},              // SO_DONTLINGER
        {u, kSol, 0x0020, LE(1), 0, 1},                      // SO_BROADCAST
        {u, 0, 7, LE(33), 0, 33},                            // IP_TTL
        {u, kSol, 0x1008, LE(1), kWsaENoProtoOpt, 2},        // SO_TYPE is read only
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rec set = h.SetOpt(c.s, c.level, c.name, c.set);
        EXPECT_EQ(set.I(1), c.setError);
        Rec get = h.GetOpt(c.s, c.level, c.name);
        EXPECT_EQ(get.I(0), 0);
        EXPECT_EQ(get.W(1), 4u);
        EXPECT_EQ(get.W(2), c.expect);
    }
    EXPECT_EQ(h.GetOpt(t, kSol, 0x1008).W(2), 1u); // SO_TYPE stream
    // Unknown options and ioctls: 10042.
    EXPECT_EQ(h.SetOpt(t, kSol, 0x0040, LE(1)).I(1), kWsaENoProtoOpt);
    EXPECT_EQ(h.GetOpt(t, kSol, 0x0040).I(3), kWsaENoProtoOpt);
    EXPECT_EQ(h.SetOpt(t, 99, 1, LE(1)).I(1), kWsaENoProtoOpt);
    Rec io = h.Ioctl(t, 0x12345678, 9);
    EXPECT_EQ(io.I(0), -1);
    EXPECT_EQ(io.I(2), kWsaENoProtoOpt);
    // Too short a buffer for an int option.
    EXPECT_EQ(h.GetOpt(t, kSol, 0x0004, 2).I(3), kWsaEFault);
    // The session keeps one record per option, the newest value.
    h.SetOpt(t, kSol, 0x0004, LE(0));
    SessionSocket rec = h.mHandler->GetSession().Get(t);
    int reuse = 0;
    for (const ReplayOption& o : rec.options)
        if (o.level == kSol && o.name == 4) {
            ++reuse;
            EXPECT_EQ(o.data, LE(0));
        }
    EXPECT_EQ(reuse, 1);
    // Requests on a socket number that is not open.
    EXPECT_EQ(h.GetOpt(200, kSol, 4).I(3), kWsaENotSock);
    EXPECT_EQ(h.Ioctl(200, kFionbio, 1).I(2), kWsaENotSock);
}

TEST(HostSockets, ErrnoTable) {
    const std::pair<int, int32_t> cases[] = {
        {0, 0},
        {EAGAIN, 10035},
        {EINPROGRESS, 10035},
        {EALREADY, 10037},
        {EBADF, 10038},
        {EMSGSIZE, 10040},
        {ENOPROTOOPT, 10042},
        {EAFNOSUPPORT, 10047},
        {EADDRINUSE, 10048},
        {EADDRNOTAVAIL, 10049},
        {ENETUNREACH, 10051},
        {ECONNABORTED, 10053},
        {ECONNRESET, 10054},
        {ENOBUFS, 10055},
        {EISCONN, 10056},
        {ENOTCONN, 10057},
        {ETIMEDOUT, 10060},
        {ECONNREFUSED, 10061},
        {EHOSTUNREACH, 10065},
        {EINTR, 10004},
        {EACCES, 10013},
        {EINVAL, 10022},
        {EMFILE, 10024},
        {EIO, 10107}, // no WinSock meaning
    };
    for (const auto& c : cases)
        EXPECT_EQ(WsaFromErrno(c.first), c.second) << "errno " << c.first;
    EXPECT_EQ(WsaFromGai(EAI_NONAME), 11001);
    EXPECT_EQ(WsaFromGai(EAI_AGAIN), 11002);
    EXPECT_EQ(WsaFromGai(EAI_FAIL), 11003);
}

TEST(HostSockets, AddressInUseAndBadArguments) {
    Harness h;
    uint16_t port = 0;
    int32_t l = ProxyListener(h, port);
    int32_t s = h.Socket(1);
    EXPECT_EQ(h.Bind(s, Addr(0, 0, 0, 0, port)).I(1), kWsaEAddrInUse);
    Bytes bad = Addr(0, 0, 0, 0, 0);
    bad[0] = 23; // not AF_INET
    EXPECT_EQ(h.Bind(s, bad).I(1), kWsaEAfNoSupport);
    EXPECT_EQ(h.Call(kReqBind, {LE(s), Addr(0, 0, 0, 0, 0), LE(8)}).I(1), kWsaEFault);
    EXPECT_EQ(h.Call(kReqSocket, {LE(23), LE(1), LE(0)}).I(1), kWsaEAfNoSupport);
    EXPECT_EQ(h.Call(kReqSocket, {LE(2), LE(5), LE(0)}).I(1), kWsaESockTNoSupport);
    EXPECT_EQ(h.Call(kReqShutdown, {LE(s), LE(7)}).I(1), kWsaEInval);
    EXPECT_EQ(h.Call(kReqShutdown, {LE(s), LE(1)}).I(1), kWsaENotConn);
    // Numbers are handed out lowest first: closing 0 makes it the next.
    h.Close(l);
    EXPECT_EQ(h.Socket(2), l);
}

// A listener closed while the I/O thread is busy with the connections that
// reach it frees its port at once: the port is bound again straight after
// every close (a wait of the I/O thread still holding the closed socket would
// make that bind fail), while a thread of its own keeps connecting to it and
// the request thread re-arms what the I/O thread watches.
class HostSocketsWatch : public testing::TestWithParam<bool> {
protected:
    static HostSettings Settings() {
        HostSettings settings;
        settings.sockets.epoll = GetParam();
        return settings;
    }
};

TEST_P(HostSocketsWatch, AClosedListenerFreesItsPortWhileTheIoThreadWatchesIt) {
    Harness h(Settings());
    uint16_t port = 0;
    int32_t l = ProxyListener(h, port);
    struct Peer {
        std::atomic<bool> stop{false};
        std::thread thread;
        ~Peer() {
            stop.store(true);
            if (thread.joinable()) thread.join();
        }
    } peer;
    std::atomic<int> attempts{0};
    peer.thread = std::thread([&] {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < 200000 && !peer.stop.load(); ++i) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            if (fd < 0) break;
            connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in);
            close(fd);
            attempts.fetch_add(1);
        }
    });
    for (int round = 0; round < 100; ++round) {
        EXPECT_EQ(h.Close(l).I(0), 0);
        l = h.Socket(1);
        ASSERT_GE(l, 0);
        ASSERT_EQ(h.Bind(l, Addr(0, 0, 0, 0, port)).I(0), 0) << "round " << round;
        ASSERT_EQ(h.Listen(l).I(0), 0) << "round " << round;
    }
    EXPECT_GT(attempts.load(), 0);
    // The last listener still takes a connection.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    peer.stop.store(true);
    peer.thread.join();
    // The peer's last connections may fill the listener's small backlog (on
    // a loaded machine it gets many in before it stops): a connect to a full
    // backlog has its handshake dropped and fails only after the kernel's
    // retries, minutes later. They are taken first.
    EXPECT_EQ(h.Ioctl(l, kFionbio, 1).I(0), 0);
    for (int i = 0; i < 256; ++i) {
        Rec left = h.Call(kReqAccept, {LE(l)});
        if (left.I(0) < 0) {
            EXPECT_EQ(left.I(3), kWsaEWouldBlock);
            break;
        }
        h.Close(left.I(0));
    }
    EXPECT_EQ(h.Ioctl(l, kFionbio, 0).I(0), 0);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
    Rec a = h.Call(kReqAccept, {LE(l)});
    EXPECT_GE(a.I(0), 0);
    close(fd);
}

// What the I/O thread watches follows every call, with epoll and with the
// polling fallback: a parked accept and a parked recv are answered when the
// peer connects and sends, a non-blocking socket turns readable when data
// comes after a call found none, and not readable once it is read.
TEST_P(HostSocketsWatch, ParkedCallsAndReadinessFollowThePeer) {
    Harness h(Settings());
    uint16_t port = 0;
    int32_t listener = ProxyListener(h, port);
    uint32_t acceptId = h.Send(kReqAccept, {LE(listener)});
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
    int32_t server = h.Wait(acceptId).I(0);
    ASSERT_GE(server, 0);
    uint32_t recvId = h.Recv(server, 16);
    ASSERT_EQ(write(fd, "ab", 2), 2);
    EXPECT_EQ(h.Wait(recvId).S(1), "ab");
    EXPECT_EQ(h.Ioctl(server, kFionbio, 1).I(0), 0);
    for (int round = 0; round < 3; ++round) {
        Rec r = h.Wait(h.Recv(server, 16));
        EXPECT_EQ(r.I(0), -1);
        EXPECT_EQ(r.I(2), kWsaEWouldBlock);
        ASSERT_EQ(write(fd, "c", 1), 1);
        ASSERT_TRUE(h.WaitState([&](const std::vector<uint32_t>* l) { return Harness::Has(l[0], server); }))
            << "round " << round;
        EXPECT_EQ(h.Wait(h.Recv(server, 16)).S(1), "c");
        ASSERT_TRUE(h.WaitState([&](const std::vector<uint32_t>* l) { return !Harness::Has(l[0], server); }));
    }
    close(fd);
    // The peer's close: readable (end of stream).
    ASSERT_TRUE(h.WaitState([&](const std::vector<uint32_t>* l) { return Harness::Has(l[0], server); }));
    EXPECT_EQ(h.Wait(h.Recv(server, 16)).I(0), 0);
}

// A connection closed with and without the engine's shutdown of its sending
// half first: the peer reads every byte sent and then the end of the stream
// (no reset), and the close answers success, with epoll and with the polling
// fallback.
TEST_P(HostSocketsWatch, AClosedConnectionEndsThePeersStreamAfterItsBytes) {
    Harness h(Settings());
    uint16_t port = 0;
    int32_t listener = ProxyListener(h, port);
    for (const bool shutFirst : {true, false}) {
        uint32_t acceptId = h.Send(kReqAccept, {LE(listener)});
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
        const int32_t server = h.Wait(acceptId).I(0);
        ASSERT_GE(server, 0);
        const std::string data(100000, shutFirst ? 's' : 'c');
        const uint32_t sendId = h.SendData(server, data);
        std::string got;
        char buf[65536];
        ssize_t n = 0;
        bool sent = false;
        for (int i = 0; i < 1000 && !sent; ++i) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10) > 0 && (n = recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, size_t(n));
            h.Drain(10);
            sent = h.Answered(sendId);
        }
        ASSERT_TRUE(sent) << shutFirst;
        EXPECT_EQ(h.Wait(sendId).I(0), int32_t(data.size())) << shutFirst;
        if (shutFirst) {
            EXPECT_EQ(h.Call(kReqShutdown, {LE(server), LE(1)}).I(0), 0);
        }
        EXPECT_EQ(h.Close(server).I(0), 0) << shutFirst;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
            got.append(buf, size_t(n));
        EXPECT_EQ(n, 0) << "errno " << errno << ", shut first: " << shutFirst;
        EXPECT_EQ(got, data) << shutFirst;
        close(fd);
    }
}

// The engine asks for accepts ahead, one at a time: a connection that comes
// while none is asked makes the listener readable and is taken by the next
// accept at once, exactly once (the accept after it waits, and the listener
// is no longer readable); connections that come together, fewer or more than
// the accepts asked ahead, are each accepted once.
TEST_P(HostSocketsWatch, ConnectionsBetweenAndAmongAcceptsAskedAheadAreEachAcceptedOnce) {
    Harness h(Settings());
    uint16_t port = 0;
    const int32_t listener = ProxyListener(h, port);
    std::vector<int> peers;
    std::vector<int32_t> accepted;
    uint32_t acceptId = h.Send(kReqAccept, {LE(listener)});
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        peers.push_back(ConnectTo(port));
        ASSERT_GE(peers.back(), 0);
        accepted.push_back(h.Wait(acceptId).I(0));
        ASSERT_GE(accepted.back(), 0);
        // Between two accepts: the next connection is reported.
        peers.push_back(ConnectTo(port));
        ASSERT_GE(peers.back(), 0);
        ASSERT_TRUE(h.WaitState([&](const std::vector<uint32_t>* l) { return Harness::Has(l[0], listener); }));
        acceptId = h.Send(kReqAccept, {LE(listener)});
        accepted.push_back(h.Wait(acceptId).I(0));
        ASSERT_GE(accepted.back(), 0);
        ASSERT_TRUE(h.WaitState([&](const std::vector<uint32_t>* l) { return !Harness::Has(l[0], listener); }));
        // Nothing more waits: the next accept asked ahead waits.
        acceptId = h.Send(kReqAccept, {LE(listener)});
        ASSERT_TRUE(h.WaitParked(1));
        h.Drain(50);
        EXPECT_FALSE(h.Answered(acceptId));
        EXPECT_EQ(h.mHandler->Sockets().ParkedCount(), 1);
    }
    // Eight at once against the one asked, then four asked ahead at once for
    // the seven left, then three more connections for the one still waiting
    // and two asked after them.
    for (int i = 0; i < 8; ++i) {
        peers.push_back(ConnectTo(port));
        ASSERT_GE(peers.back(), 0);
    }
    std::vector<uint32_t> ids{acceptId};
    for (int i = 0; i < 4; ++i)
        ids.push_back(h.Send(kReqAccept, {LE(listener)}));
    for (size_t i = 0; i < ids.size(); ++i)
        accepted.push_back(h.Wait(ids[i]).I(0));
    ids.clear();
    for (int i = 0; i < 3; ++i)
        ids.push_back(h.Send(kReqAccept, {LE(listener)}));
    for (uint32_t id : ids)
        accepted.push_back(h.Wait(id).I(0));
    ids.clear();
    ids.push_back(h.Send(kReqAccept, {LE(listener)}));
    for (int i = 0; i < 3; ++i) {
        peers.push_back(ConnectTo(port));
        ASSERT_GE(peers.back(), 0);
    }
    ids.push_back(h.Send(kReqAccept, {LE(listener)}));
    ids.push_back(h.Send(kReqAccept, {LE(listener)}));
    for (uint32_t id : ids)
        accepted.push_back(h.Wait(id).I(0));
    ASSERT_EQ(accepted.size(), peers.size());
    std::vector<int32_t> sorted = accepted;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a socket number handed out twice";
    EXPECT_GE(sorted.front(), 0);
    // Each accepted socket is its own peer's: a byte from each comes out of
    // one accepted socket each.
    std::vector<std::string> got;
    for (size_t i = 0; i < peers.size(); ++i)
        ASSERT_EQ(write(peers[i], std::string(1, char('A' + i)).data(), 1), 1);
    for (int32_t n : accepted)
        got.push_back(h.Wait(h.Recv(n, 16)).S(1));
    std::sort(got.begin(), got.end());
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i], std::string(1, char('A' + i)));
    // Nothing is left: no readable listener, the next accept waits.
    h.Drain(50);
    EXPECT_FALSE(Harness::Has(h.mLists[0], listener));
    acceptId = h.Send(kReqAccept, {LE(listener)});
    h.Drain(50);
    EXPECT_FALSE(h.Answered(acceptId));
    EXPECT_EQ(h.Close(listener).I(0), 0);
    EXPECT_EQ(h.Wait(acceptId).I(3), kWsaEIntr);
    for (int fd : peers)
        close(fd);
}

namespace {

// A connection accepted through the proxy from a socket of this process
// (*fd, -1 when it could not connect), made non-blocking: its socket, or -1.
int32_t AcceptNonBlocking(Harness& h, int* fd) {
    uint16_t port = 0;
    const int32_t listener = ProxyListener(h, port);
    const uint32_t acceptId = h.Send(kReqAccept, {LE(listener)});
    *fd = ConnectTo(port);
    if (*fd < 0) return -1;
    const int32_t server = h.Wait(acceptId).I(0);
    if (server >= 0) {
        EXPECT_EQ(h.Ioctl(server, kFionbio, 1).I(0), 0);
    }
    return server;
}

} // namespace

// Right after a receive that left bytes behind, or that the peer's next
// bytes follow at once, the socket is readable; after one that took all,
// it is not, and stays so while nothing comes (no readiness reported that is
// not there).
TEST_P(HostSocketsWatch, ASocketReadableAgainRightAfterARecvIsReported) {
    Harness h(Settings());
    int fd = -1;
    const int32_t server = AcceptNonBlocking(h, &fd);
    ASSERT_GE(fd, 0);
    ASSERT_GE(server, 0);
    auto readable = [&](bool want) {
        return h.WaitState([&](const std::vector<uint32_t>* l) { return Harness::Has(l[0], server) == want; });
    };
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(write(fd, "xyz", 3), 3);
        ASSERT_TRUE(readable(true));
        EXPECT_EQ(h.Wait(h.Recv(server, 1)).S(1), "x");
        h.Drain(20);
        EXPECT_TRUE(Harness::Has(h.mLists[0], server)); // "yz" left
        // The peer writes again as the receive is answered.
        const uint32_t recvId = h.Recv(server, 2);
        ASSERT_EQ(write(fd, "w", 1), 1);
        EXPECT_EQ(h.Wait(recvId).S(1), "yz");
        ASSERT_TRUE(readable(true));
        EXPECT_EQ(h.Wait(h.Recv(server, 16)).S(1), "w");
        ASSERT_TRUE(readable(false));
        h.Drain(30);
        EXPECT_FALSE(Harness::Has(h.mLists[0], server));
    }
    close(fd);
    ASSERT_TRUE(readable(true)); // end of stream
    EXPECT_EQ(h.Wait(h.Recv(server, 16)).I(0), 0);
}

// A connection shut for receiving is readable (its end) at once, and shut
// for sending it stays writable; the peer reads the end of the stream.
TEST_P(HostSocketsWatch, AShutdownMakesItsHalfReady) {
    Harness h(Settings());
    int fd = -1;
    const int32_t server = AcceptNonBlocking(h, &fd);
    ASSERT_GE(fd, 0);
    ASSERT_GE(server, 0);
    ASSERT_TRUE(h.WaitState([&](const std::vector<uint32_t>* l) { return Harness::Has(l[1], server); }));
    h.Drain(30);
    EXPECT_FALSE(Harness::Has(h.mLists[0], server));
    EXPECT_EQ(h.Call(kReqShutdown, {LE(server), LE(0)}).I(0), 0);
    ASSERT_TRUE(h.WaitState([&](const std::vector<uint32_t>* l) { return Harness::Has(l[0], server); }));
    EXPECT_EQ(h.Wait(h.Recv(server, 16)).I(0), 0);
    EXPECT_EQ(h.Call(kReqShutdown, {LE(server), LE(1)}).I(0), 0);
    h.Drain(30);
    EXPECT_TRUE(Harness::Has(h.mLists[0], server));
    EXPECT_TRUE(Harness::Has(h.mLists[1], server));
    char b[4];
    EXPECT_EQ(recv(fd, b, sizeof b, 0), 0);
    // A shutdown of an unconnected socket fails and changes nothing.
    const int32_t idle = h.Socket(1);
    EXPECT_EQ(h.Call(kReqShutdown, {LE(idle), LE(2)}).I(1), kWsaENotConn);
    h.Drain(30);
    EXPECT_FALSE(Harness::Has(h.mLists[0], idle));
    EXPECT_FALSE(Harness::Has(h.mLists[1], idle));
    close(fd);
}

// A listener closed while it is watched (an accept parked on it, or a
// connection waiting in its queue) answers the accept with 10004, and the
// socket number handed out again starts unready: the old listener's
// reports do not reach it, and it reports its own connection.
TEST_P(HostSocketsWatch, AListenerClosedWhileWatched) {
    Harness h(Settings());
    for (const bool queued : {false, true}) {
        SCOPED_TRACE(queued);
        uint16_t port = 0;
        const int32_t listener = ProxyListener(h, port);
        int fd = -1;
        uint32_t acceptId = 0;
        if (queued) {
            fd = ConnectTo(port);
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(h.WaitState([&](const std::vector<uint32_t>* l) { return Harness::Has(l[0], listener); }));
        } else {
            acceptId = h.Send(kReqAccept, {LE(listener)});
            h.Drain(20);
        }
        EXPECT_EQ(h.Close(listener).I(0), 0);
        if (!queued) {
            EXPECT_EQ(h.Wait(acceptId).I(3), kWsaEIntr);
        }
        if (fd >= 0) close(fd);
        EXPECT_LT(ConnectTo(port), 0); // nobody listens there any more
        uint16_t again = 0;
        const int32_t next = ProxyListener(h, again);
        EXPECT_EQ(next, listener);
        h.Drain(50);
        EXPECT_FALSE(Harness::Has(h.mLists[0], next));
        fd = ConnectTo(again);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(h.WaitState([&](const std::vector<uint32_t>* l) { return Harness::Has(l[0], next); }));
        const int32_t server = h.Call(kReqAccept, {LE(next)}).I(0);
        EXPECT_GE(server, 0);
        close(fd);
        EXPECT_EQ(h.Close(server).I(0), 0);
        EXPECT_EQ(h.Close(next).I(0), 0);
    }
    EXPECT_EQ(h.mHandler->Sockets().OpenCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Watch, HostSocketsWatch, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Epoll" : "Poll"; });

// After a reconnection the engine's replay brings back a listening socket
// the host had lost: the handler re-creates, binds and listens under the
// same number.
TEST(HostSockets, ReplayRecreatesAListeningSocket) {
    HostHandler handler;
    uint16_t port = ClosedPort();
    Replay replay;
    ReplaySocket r;
    r.number = 9;
    r.family = 2;
    r.type = 1;
    r.bound = true;
    Bytes addr = Addr(0, 0, 0, 0, port);
    memcpy(r.address, addr.data(), 16);
    r.listening = true;
    r.backlog = 4;
    r.options.push_back({kSol, 4, LE(1)});
    replay.sockets.push_back(r);
    handler.Reconcile(replay);
    EXPECT_EQ(handler.Sockets().OpenCount(), 1);
    EXPECT_EQ(handler.GetSession().Get(9).state, SocketState::kCreated);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
    close(fd);
    // A replay without it closes it.
    handler.Reconcile(Replay{});
    EXPECT_EQ(handler.Sockets().OpenCount(), 0);
}

// A new session (host restart or another engine) drops parked calls without
// answering them.
TEST(HostSockets, DropSessionAnswersNothing) {
    struct Sink : ReplySink {
        std::atomic<int> completes{0};
        void Complete(uint32_t, uint32_t, Reply) override { ++completes; }
        void NotifyStateChange() override {}
    } sink;
    HostHandler handler;
    handler.SetSink(&sink);
    Request sock;
    sock.type = kReqSocket;
    sock.fields.resize(3);
    sock.fields[0].word = 2;
    sock.fields[1].word = 2;
    Reply reply;
    ASSERT_TRUE(handler.Handle(sock, reply, sink));
    Request recv;
    recv.type = kReqRecv;
    recv.id = 5;
    recv.fields.resize(3);
    recv.fields[1].word = 10;
    Reply later;
    EXPECT_FALSE(handler.Handle(recv, later, sink));
    EXPECT_EQ(handler.Sockets().ParkedCount(), 1);
    handler.DropSession();
    EXPECT_EQ(handler.Sockets().ParkedCount(), 0);
    EXPECT_EQ(handler.Sockets().OpenCount(), 0);
    EXPECT_EQ(sink.completes.load(), 0);
    handler.SetSink(nullptr);
}

TEST(HostSockets, DatabaseCalls) {
    Harness h;
    Rec n = h.Call(kReqGetHostName, {LE(256)}, 256);
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(n.I(0), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(n.f[1].data()), host);
    EXPECT_EQ(n.f[1].size(), 256u);
    Rec tooShort = h.Call(kReqGetHostName, {LE(1)}, 1);
    EXPECT_EQ(tooShort.I(0), -1);
    EXPECT_EQ(tooShort.I(2), kWsaEFault);

    Rec hb = h.Call(kReqGetHostByName, {LE(9), Str("127.0.0.1")});
    ASSERT_TRUE(hb.present);
    // name, alias count, aliases..., type, length, address count, addresses, error
    size_t at = 2 + hb.W(1);
    EXPECT_EQ(hb.f[at], Half(2));
    EXPECT_EQ(hb.f[at + 1], Half(4));
    EXPECT_EQ(hb.W(at + 2), 1u);
    EXPECT_EQ(hb.f[at + 3], (Bytes{127, 0, 0, 1}));
    EXPECT_EQ(hb.I(at + 4), 0);

    Rec ba = h.Call(kReqGetHostByAddr, {LE(4), Bytes{127, 0, 0, 1}, LE(2)});
    if (ba.present) {
        EXPECT_FALSE(ba.S(0).empty());
    }
    Rec bad = h.Call(kReqGetHostByAddr, {LE(4), Bytes{127, 0, 0, 1}, LE(23)});
    EXPECT_FALSE(bad.present);
    EXPECT_EQ(bad.I(0), kWsaEAfNoSupport);

    Rec sn = h.Call(kReqGetServByName, {LE(4), Str("http"), LE(3), Str("tcp")});
    if (!getservbyname("http", "tcp")) GTEST_SKIP() << "no services database";
    ASSERT_TRUE(sn.present);
    EXPECT_EQ(sn.S(0), "http");
    size_t p = 2 + sn.W(1);
    EXPECT_EQ(sn.f[p], (Bytes{0, 80})); // network order, as WinSock stores it
    EXPECT_EQ(sn.S(p + 1), "tcp");
    Rec sp = h.Call(kReqGetServByPort, {LE(htons(80)), LE(3), Str("tcp")});
    ASSERT_TRUE(sp.present);
    EXPECT_EQ(sp.S(0), "http");
    Rec pn = h.Call(kReqGetProtoByName, {LE(3), Str("udp")});
    ASSERT_TRUE(pn.present);
    EXPECT_EQ(pn.f[2 + pn.W(1)], Half(17));
    Rec pb = h.Call(kReqGetProtoByNumber, {LE(6)});
    ASSERT_TRUE(pb.present);
    EXPECT_EQ(pb.S(0), "tcp");
    Rec none = h.Call(kReqGetProtoByName, {LE(7), Str("nothing")});
    EXPECT_FALSE(none.present);
    EXPECT_EQ(none.I(0), kWsaNoData);
}

TEST(HostSockets, SocketNumbersRunOutAt256) {
    Harness h;
    for (int32_t n = 0; n < 256; ++n)
        ASSERT_EQ(h.Socket(2), n);
    Rec r = h.Call(kReqSocket, {LE(2), LE(2), LE(0)});
    EXPECT_EQ(r.I(0), -1);
    EXPECT_EQ(r.I(1), kWsaEMFile);
    EXPECT_EQ(h.Close(77).I(0), 0);
    EXPECT_EQ(h.Socket(1), 77);
}

// A reset keeps the host's sockets: the engine replays its unconnected
// listener exactly as the session recorded it, and the same listening socket
// (same port, same descriptor) serves on.
TEST(HostSockets, ReconnectionKeepsAReplayedListener) {
    Harness h;
    uint16_t port = 0;
    int32_t l = ProxyListener(h, port);
    ASSERT_EQ(l, 0);
    Message replay;
    replay.Word(0);                                   // startup count
    replay.Word(uint32_t(l)).Word(2).Word(1).Word(0); // number, family, type, protocol
    replay.Word(0).Word(0);                           // no options, no ioctls
    replay.Word(1).Piece(Addr(0, 0, 0, 0, 0));        // bound, as the engine sent it
    replay.Word(1).Word(5);                           // listening, backlog
    replay.Word(0xFFFFFFFFu);
    uint64_t before = h.mHandler->Reconciled();
    ASSERT_TRUE(h.mClient.ConnectAndNegotiate(replay.Stream()));
    ASSERT_TRUE(h.mServer.WaitNegotiations(2, 5000));
    EXPECT_EQ(h.mHandler->Reconciled(), before + 1);
    EXPECT_EQ(h.mHandler->Sockets().OpenCount(), 1);
    EXPECT_EQ(PortOf(h.Name(l).f[1]), port);
    // A Linux client reaches it; the proxied accept takes the connection.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
    Rec a = h.Call(kReqAccept, {LE(l)});
    EXPECT_GE(a.I(0), 1);
    ASSERT_EQ(send(fd, "hi", 2, 0), 2);
    Rec r = h.Wait(h.Recv(a.I(0), 8));
    EXPECT_EQ(r.S(1), "hi");
    close(fd);
    // A replay without the listener (the engine closed it while down)
    // closes it on the host; the accepted, connected socket stays.
    Message empty;
    empty.Word(0).Word(0xFFFFFFFFu);
    ASSERT_TRUE(h.mClient.ConnectAndNegotiate(empty.Stream()));
    ASSERT_TRUE(h.mServer.WaitNegotiations(3, 5000));
    EXPECT_EQ(h.mHandler->Sockets().OpenCount(), 1);
    EXPECT_EQ(h.Close(l).I(1), kWsaENotSock);
}

// A replayed bind the host cannot make again (another socket took the port
// while the connection was down) leaves the socket failed, not unbound: its
// number stays the engine's, it is flagged exceptional, and every call on it
// fails with the bind's error instead of sending from a port the host chose;
// closesocket ends it. Both ways a replay binds: a socket the host lost
// (re-created) and one it kept unbound (updated).
TEST(HostSockets, AReplayedBindThatFailsLeavesTheSocketFailed) {
    Harness h;
    // A datagram socket of someone else's on the port the engine bound.
    int taken = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
    socklen_t len = sizeof in;
    ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&in), &len), 0);
    const uint16_t port = ntohs(in.sin_port);
    const int32_t kept = h.Socket(2); // the host holds it, unbound
    ASSERT_EQ(kept, 0);
    Message replay;
    replay.Word(0);
    for (uint32_t n : {0u, 1u}) { // 1: a socket the engine made while down
        replay.Word(n).Word(2).Word(2).Word(0);
        replay.Word(0).Word(0);
        replay.Word(1).Piece(Addr(0, 0, 0, 0, port));
        replay.Word(0);
    }
    replay.Word(0xFFFFFFFFu);
    ASSERT_TRUE(h.mClient.ConnectAndNegotiate(replay.Stream()));
    ASSERT_TRUE(h.mServer.WaitNegotiations(2, 5000));
    EXPECT_EQ(h.mHandler->Sockets().OpenCount(), 2);
    ASSERT_TRUE(h.WaitState([](const std::vector<uint32_t>* l) {
        return Harness::Has(l[2], 0) && Harness::Has(l[2], 1);
    })) << "the failed sockets are not flagged exceptional";
    for (int32_t s : {0, 1}) {
        SCOPED_TRACE(s);
        Rec r = h.SendTo(s, "from where?", Addr(127, 0, 0, 1, port));
        EXPECT_EQ(r.I(0), -1);
        EXPECT_EQ(r.I(1), kWsaEAddrInUse);
        Rec name = h.Name(s);
        EXPECT_EQ(name.I(0), -1);
        EXPECT_EQ(name.I(3), kWsaEAddrInUse);
        EXPECT_EQ(h.Bind(s, Addr(0, 0, 0, 0, 0)).I(1), kWsaEAddrInUse);
    }
    // Nothing left from another port of the host's choosing.
    char buf[32];
    EXPECT_EQ(recv(taken, buf, sizeof buf, MSG_DONTWAIT), -1);
    // The numbers stay taken until the engine closes them.
    EXPECT_EQ(h.Socket(2), 2);
    EXPECT_EQ(h.Close(0).I(0), 0);
    EXPECT_EQ(h.Close(1).I(0), 0);
    EXPECT_EQ(h.Socket(2), 0);
    close(taken);
}

// The in-process host side the engine starts serves sockets by default.
TEST(HostSockets, InProcessStartServesSockets) {
    TestWindow win;
    Options opts;
    opts.connectTimeoutMs = 300;
    ASSERT_EQ(hostproxy::Start(win.Name().c_str(), opts), kMgErrNone);
    TestClient client(win.Base());
    ASSERT_TRUE(client.ConnectAndNegotiate());
    Message m;
    m.Record(kReqSocket, 1, {LE(2), LE(2), LE(0)});
    ASSERT_TRUE(client.SendBatch(m, 1));
    ReplyBatch b;
    ASSERT_TRUE(client.ReadReplies(b, {{kReqSocket, {4, 4}}}));
    ASSERT_EQ(b.records.size(), 1u);
    EXPECT_EQ(b.records[0].type, kReqSocket); // answered with a payload
    EXPECT_EQ(FromLE(b.records[0].payload[0].data()), 0u);
    hostproxy::Stop();
}

#ifdef QX_HOSTPROXY_PROGRAM
// The qxhostproxy program serves sockets by default, with QXRT_BIND from its
// environment.
TEST(HostSockets, ProgramServesSocketsWithItsBindAddress) {
    TestWindow win;
    std::string name = win.Name();
    const char* argv[] = {QX_HOSTPROXY_PROGRAM, "--connect-timeout", "300", name.c_str(), nullptr};
    std::vector<std::string> envStore = {"QXRT_BIND=127.0.0.4"};
    for (char** e = environ; *e; ++e)
        if (strncmp(*e, "QXRT_", 5) != 0) envStore.push_back(*e);
    std::vector<char*> envp;
    for (auto& e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, QX_HOSTPROXY_PROGRAM, nullptr, nullptr, const_cast<char**>(argv), envp.data()), 0);
    TestClient client(win.Base());
    bool ok = client.ConnectAndNegotiate();
    EXPECT_TRUE(ok);
    if (ok) {
        Message m;
        m.Record(kReqSocket, 1, {LE(2), LE(2), LE(0)});
        m.Record(kReqBind, 2, {LE(0), Addr(0, 0, 0, 0, 0), LE(16)});
        m.Record(kReqGetSockName, 3, {LE(0), LE(16)});
        ASSERT_TRUE(client.SendBatch(m, 3));
        std::map<uint32_t, ReplyRecord> got;
        const std::map<uint32_t, std::vector<size_t>> shapes = {
            {kReqSocket, {4, 4}}, {kReqBind, {4, 4}}, {kReqGetSockName, {4, 16, 4, 4}}};
        for (int i = 0; i < 20 && got.size() < 3; ++i) {
            ReplyBatch b;
            if (!client.ReadBatch(b, shapes)) break;
            for (const ReplyRecord& r : b.records)
                got[r.id] = r;
        }
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(FromLE(got[1].payload[0].data()), 0u);
        EXPECT_EQ(FromLE(got[2].payload[0].data()), 0u);
        ASSERT_EQ(got[3].payload.size(), 4u);
        EXPECT_EQ(Bytes(got[3].payload[1].begin() + 4, got[3].payload[1].begin() + 8), (Bytes{127, 0, 0, 4}));
    }
    kill(pid, SIGTERM);
    int status = 0;
    EXPECT_TRUE(WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 10000));
}
#endif

namespace {

// The socket requests of a request thread of its own, on a HostHandler with
// a sink that keeps every answer: a blocking proxied socket connected to a
// plain Linux peer.
class SpinRig {
public:
    struct Sink : ReplySink {
        std::mutex lock;
        std::condition_variable cv;
        std::map<uint32_t, std::vector<std::string>> answers; // id -> each answer's bytes (a recv's data)
        std::map<uint32_t, uint32_t> results;                 // id -> the last answer's result word
        void Complete(uint32_t, uint32_t id, Reply reply) override {
            std::string data;
            const uint32_t result = reply.Pieces().empty() ? 0xDEADBEEFu : GetLE32(reply.Pieces()[0].Data());
            if (reply.Pieces().size() >= 2 && GetLE32(reply.Pieces()[0].Data()) != 0xFFFFFFFFu)
                data.assign(reply.Pieces()[1].Data(), reply.Pieces()[1].Data() + reply.Pieces()[1].Stored());
            std::lock_guard<std::mutex> hold(lock);
            answers[id].push_back(data);
            results[id] = result;
            cv.notify_all();
        }
        void NotifyStateChange() override {}
        // The answers to id once one came (bounded: wide enough for the 8 MiB
        // send below, which takes some 10 s under emulation on a loaded machine).
        std::vector<std::string> Await(uint32_t id) {
            std::unique_lock<std::mutex> hold(lock);
            cv.wait_for(hold, std::chrono::seconds(60), [&] { return answers.count(id) > 0; });
            return answers.count(id) ? answers[id] : std::vector<std::string>{};
        }
    };

    explicit SpinRig(const HostSettings& settings) : handler(settings) {
        handler.SetSink(&sink);
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
        EXPECT_EQ(listen(listener, 1), 0);
        socklen_t len = sizeof in;
        getsockname(listener, reinterpret_cast<sockaddr*>(&in), &len);
        Request sock = Make(kReqSocket, {2, 1, 0});
        Reply r;
        EXPECT_TRUE(handler.Handle(sock, r, sink));
        Request conn = Make(kReqConnect, {0, 0, 16});
        conn.fields[1].bytes = Addr(127, 0, 0, 1, ntohs(in.sin_port));
        conn.id = 1;
        Reply c;
        if (handler.Handle(conn, c, sink)) {
            EXPECT_EQ(GetLE32(c.Pieces()[0].Data()), 0u);
        } else {
            EXPECT_EQ(sink.Await(1).size(), 1u);
        }
        peer = accept(listener, nullptr, nullptr);
        EXPECT_GE(peer, 0);
    }
    ~SpinRig() {
        handler.DropSession();
        handler.SetSink(nullptr);
        close(peer);
        close(listener);
    }
    static Request Make(uint32_t type, std::vector<uint32_t> words) {
        Request req;
        req.type = type;
        for (uint32_t w : words) {
            RequestField f;
            f.word = w;
            req.fields.push_back(f);
        }
        return req;
    }
    // A recv of socket 0 for up to len bytes; true when answered at once.
    bool Recv(uint32_t id, int32_t len, std::string& now) {
        Request req = Make(kReqRecv, {0, uint32_t(len), 0});
        req.id = id;
        Reply r;
        if (!handler.Handle(req, r, sink)) return false;
        now.assign(r.Pieces()[1].Data(), r.Pieces()[1].Data() + r.Pieces()[1].Stored());
        return true;
    }

    Sink sink;
    HostHandler handler;
    int listener = -1, peer = -1;
};

} // namespace

// A receive parked by the request thread is answered by that thread's spin
// after its batch when the bytes come meanwhile, through the sink, once; a
// spin told that the next batch waits ends at once and leaves the receive to
// the I/O thread; with nothing parked the spin does not even look. The I/O
// thread is held back (its look at a report lags) so that the spin's part
// is seen.
TEST(HostSockets, TheRequestThreadsSpinAnswersItsParkedReceive) {
    HostSettings settings;
    settings.sockets.ioLagMs = 300;
    SpinRig rig(settings);
    SocketService& sockets = rig.handler.Sockets();
    // The spin learns per thread: a thread of its own starts afresh.
    std::thread([&] {
        int looks = 0;
        auto count = [&] { return ++looks > 1000000; }; // never a batch, but bounded
        sockets.SpinForParked(count);
        EXPECT_EQ(looks, 0) << "nothing parked: no spin";

        std::string now;
        ASSERT_FALSE(rig.Recv(10, 64, now));
        EXPECT_EQ(sockets.ParkedCount(), 1);
        ASSERT_EQ(write(rig.peer, "spun", 4), 4); // in the socket when write returns
        sockets.SpinForParked(count);
        EXPECT_EQ(sockets.SpinAnswered(), 1u);
        EXPECT_EQ(sockets.ParkedCount(), 0);
        EXPECT_EQ(rig.sink.Await(10), std::vector<std::string>{"spun"});

        // The next batch waits: the spin leaves at once, the I/O thread answers.
        ASSERT_FALSE(rig.Recv(11, 64, now));
        ASSERT_EQ(write(rig.peer, "later", 5), 5);
        sockets.SpinForParked([] { return true; });
        EXPECT_EQ(sockets.SpinAnswered(), 1u);
        EXPECT_EQ(rig.sink.Await(11), std::vector<std::string>{"later"});
        // Taken: the next spin has nothing to watch.
        looks = 0;
        sockets.SpinForParked(count);
        EXPECT_EQ(looks, 0);
    }).join();
}

// The race of the spin and the I/O thread: a peer thread echoes each byte a
// moment after the request thread parked its receive, so that either may
// answer it. Every receive is answered exactly once, with its own byte, in
// order, whoever answers.
TEST(HostSockets, SpinAndIoThreadAnswerEachReceiveOnce) {
    HostSettings settings;
    SpinRig rig(settings);
    SocketService& sockets = rig.handler.Sockets();
    constexpr int kRounds = 400;
    std::atomic<int> parked{-1};
    std::thread peer([&] {
        for (int i = 0; i < kRounds; ++i) {
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (parked.load() < i && std::chrono::steady_clock::now() < end)
                std::this_thread::yield();
            // A varying moment after the park: now inside the spin, now after it.
            std::atomic<int> burn{0};
            for (int spin = 0; spin < (i % 7) * (i % 5) * 200; ++spin)
                burn.fetch_add(1, std::memory_order_relaxed);
            char b = char('a' + i % 26);
            if (write(rig.peer, &b, 1) != 1) return;
        }
    });
    int immediate = 0;
    for (int i = 0; i < kRounds; ++i) {
        const uint32_t id = uint32_t(100 + i);
        std::string now;
        bool at = rig.Recv(id, 1, now);
        parked.store(i);
        if (at) {
            ++immediate;
            EXPECT_EQ(now, std::string(1, char('a' + i % 26)));
            continue;
        }
        sockets.SpinForParked([] { return false; });
        EXPECT_EQ(rig.sink.Await(id), std::vector<std::string>{std::string(1, char('a' + i % 26))}) << "round " << i;
    }
    peer.join();
    std::lock_guard<std::mutex> hold(rig.sink.lock);
    size_t later = 0;
    for (auto& [id, list] : rig.sink.answers) {
        EXPECT_EQ(list.size(), 1u) << "request " << id;
        later += id >= 100 ? 1 : 0;
    }
    EXPECT_EQ(later + size_t(immediate), size_t(kRounds));
    RecordProperty("answered_by_spin", std::to_string(sockets.SpinAnswered()));
    EXPECT_EQ(sockets.ParkedCount(), 0);
}

// A receive time-out still ends its call when many sockets are open and
// others' timed calls came and went: the I/O thread looks only at sockets
// with a timed call parked, and forgets them once they have none.
TEST(HostSockets, ReceiveTimeoutsAmongManySockets) {
    Harness h;
    std::vector<int32_t> udp;
    for (int i = 0; i < 40; ++i) {
        udp.push_back(h.Socket(2));
        ASSERT_EQ(h.Bind(udp.back(), Addr(0, 0, 0, 0, 0)).I(0), 0);
    }
    for (int32_t s : {udp[3], udp[39], udp[3]}) {
        EXPECT_EQ(h.SetOpt(s, kSol, 0x1006, LE(20)).I(0), 0);
        Rec r = h.Wait(h.Recv(s, 100));
        EXPECT_EQ(r.I(0), -1);
        EXPECT_EQ(r.I(2), kWsaETimedOut);
    }
    // A timed call answered by data leaves nothing behind to expire (its
    // time-out long enough that a loaded machine's send still comes first).
    EXPECT_EQ(h.SetOpt(udp[39], kSol, 0x1006, LE(30000)).I(0), 0);
    const uint16_t port = PortOf(h.Name(udp[39]).f[1]);
    uint32_t rid = h.Send(kReqRecv, {LE(udp[39]), LE(100), LE(0)});
    EXPECT_EQ(h.SendTo(udp[0], "x", Addr(127, 0, 0, 1, port)).I(0), 1);
    Rec got = h.Wait(rid);
    EXPECT_EQ(got.S(1), "x");
    EXPECT_EQ(h.mHandler->Sockets().ParkedCount(), 0);
}

// Readiness that changes while the reader runs a batch (the batch's own
// send makes the peer socket readable) is held only until the batch's
// answers went out: every round, the send's answer comes and the engine
// then learns that the other socket is readable, and that it is not once
// read, with epoll and with the polling fallback.
TEST_P(HostSocketsWatch, ReadinessChangedDuringABatchStillReachesTheEngine) {
    Harness h(Settings());
    uint16_t port = 0;
    int32_t listener = ProxyListener(h, port);
    uint32_t acceptId = h.Send(kReqAccept, {LE(listener)});
    int32_t client = h.Socket(1);
    EXPECT_EQ(h.Call(kReqConnect, {LE(client), Addr(127, 0, 0, 1, port), LE(16)}).I(0), 0);
    const int32_t server = h.Wait(acceptId).I(0);
    ASSERT_GE(server, 0);
    EXPECT_EQ(h.Ioctl(server, kFionbio, 1).I(0), 0);
    for (int round = 0; round < 60; ++round) {
        EXPECT_EQ(h.Wait(h.SendData(client, "r")).I(0), 1) << "round " << round;
        ASSERT_TRUE(h.WaitState([&](const std::vector<uint32_t>* l) { return Harness::Has(l[0], server); }))
            << "round " << round;
        EXPECT_EQ(h.Wait(h.Recv(server, 16)).S(1), "r");
        ASSERT_TRUE(h.WaitState([&](const std::vector<uint32_t>* l) { return !Harness::Has(l[0], server); }))
            << "round " << round;
    }
}

// A send too long for the socket's buffers parks; the request thread's spin
// and the I/O thread move it on while a peer thread reads, and it is
// answered once, whole, with every byte in order.
TEST(HostSockets, AParkedSendIsMovedOnBySpinAndIoThreadAlike) {
    HostSettings settings;
    SpinRig rig(settings);
    constexpr uint32_t kLen = 8u << 20;
    std::vector<uint8_t> data(kLen);
    for (uint32_t i = 0; i < kLen; ++i)
        data[i] = uint8_t(i * 7 + i / 4096);
    Request send = SpinRig::Make(kReqSend, {0, 0, kLen, 0});
    send.fields[3].bytes = data;
    send.fields[3].word = kLen;
    send.id = 50;
    Reply now;
    const bool at = rig.handler.Handle(send, now, rig.sink);
    std::atomic<bool> intact{true};
    std::atomic<uint32_t> got{0};
    std::thread peer([&] {
        std::vector<uint8_t> buf(1 << 16);
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (got.load() < kLen && std::chrono::steady_clock::now() < end) {
            ssize_t n = recv(rig.peer, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            for (ssize_t i = 0; i < n; ++i)
                if (buf[size_t(i)] != data[got.load() + uint32_t(i)]) intact.store(false);
            got.fetch_add(uint32_t(n));
        }
    });
    uint32_t sent = 0;
    if (at) {
        sent = GetLE32(now.Pieces()[0].Data());
    } else {
        rig.handler.Sockets().SpinForParked([] { return false; });
        std::vector<std::string> answers = rig.sink.Await(50);
        ASSERT_EQ(answers.size(), 1u);
        std::lock_guard<std::mutex> hold(rig.sink.lock);
        sent = rig.sink.results[50];
    }
    peer.join();
    EXPECT_EQ(sent, kLen);
    EXPECT_EQ(got.load(), kLen);
    EXPECT_TRUE(intact.load());
    EXPECT_EQ(rig.handler.Sockets().ParkedCount(), 0);
}

// A receive whose bytes come while its first try runs outside the table's
// lock, and whose arrival the I/O thread reports and looks at before the
// receive is parked (an edge-triggered report, taken with nothing parked, is
// not repeated): the receive is answered at once as it parks, not when some
// later call or arrival looks at the socket. The request thread is held
// between its first try and the parking until the I/O thread has published
// the socket readable; no spin runs. A stream recv and a datagram recvfrom,
// with epoll and with the polling fallback.
TEST(HostSockets, BytesThatComeBetweenAReceivesTryAndItsParkingAnswerIt) {
    for (const bool epoll : {true, false}) {
        for (const bool datagram : {false, true}) {
            SCOPED_TRACE(std::string(epoll ? "epoll" : "poll") + (datagram ? ", recvfrom" : ", recv"));
            std::function<void(int32_t)> during; // run once, at the held first try
            HostSettings settings;
            settings.sockets.epoll = epoll;
            settings.sockets.afterFirstTry = [&](int32_t number) {
                if (!during) return;
                auto run = std::move(during);
                during = nullptr;
                run(number);
            };
            SpinRig rig(settings); // socket 0: a stream connected to rig.peer
            int32_t number = 0;
            int udp = -1;
            sockaddr_in to{};
            if (datagram) {
                Reply r;
                ASSERT_TRUE(rig.handler.Handle(SpinRig::Make(kReqSocket, {2, 2, 0}), r, rig.sink));
                number = int32_t(GetLE32(r.Pieces()[0].Data()));
                ASSERT_EQ(number, 1);
                Request bind = SpinRig::Make(kReqBind, {uint32_t(number), 0, 16});
                bind.fields[1].bytes = Addr(127, 0, 0, 1, 0);
                ASSERT_TRUE(rig.handler.Handle(bind, r, rig.sink));
                ASSERT_EQ(GetLE32(r.Pieces()[0].Data()), 0u);
                ASSERT_TRUE(rig.handler.Handle(SpinRig::Make(kReqGetSockName, {uint32_t(number), 16}), r, rig.sink));
                to.sin_family = AF_INET;
                to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                to.sin_port = htons(PortOf(r.Pieces()[1].bytes));
                udp = socket(AF_INET, SOCK_DGRAM, 0);
                ASSERT_GE(udp, 0);
            }
            auto readable = [&] {
                std::vector<int32_t> l[3];
                rig.handler.StateLists(l[0], l[1], l[2]);
                return std::find(l[0].begin(), l[0].end(), number) != l[0].end();
            };
            ASSERT_FALSE(readable());
            bool published = false;
            during = [&](int32_t held) {
                EXPECT_EQ(held, number);
                const ssize_t n = datagram
                                      ? sendto(udp, "late", 4, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to)
                                      : write(rig.peer, "late", 4);
                EXPECT_EQ(n, 4);
                published = qxtest::WaitUntil(readable, 10000);
            };
            Request req = SpinRig::Make(datagram ? kReqRecvFrom : kReqRecv, {uint32_t(number), 64, 0, 16});
            req.id = 70;
            if (!datagram) req.fields.pop_back();
            Reply now;
            const bool answered = rig.handler.Handle(req, now, rig.sink);
            EXPECT_TRUE(published) << "the I/O thread never reported the bytes";
            if (answered) {
                EXPECT_EQ(std::string(now.Pieces()[1].Data(), now.Pieces()[1].Data() + now.Pieces()[1].Stored()),
                          "late");
            } else {
                EXPECT_EQ(rig.sink.Await(70), std::vector<std::string>{"late"}) << "the parked receive was not woken";
            }
            EXPECT_EQ(rig.handler.Sockets().ParkedCount(), 0);
            if (udp >= 0) close(udp);
        }
    }
}

// A request's own send and receive run outside the table's lock: a socket
// closed on another thread meanwhile (closesocket, the replay's close hook,
// a dropped session) must not lose, split or misdeliver a send or a
// receive, nor free the socket under the call. One thread sends numbered
// two-byte pieces on non-blocking socket 0 (a connection to peer) without
// pause, each followed by a small receive of what peer wrote; another closes
// the socket, takes number 0 again for a new connection (to a second peer,
// which writes nothing) and lets the caller go on there. Every send answered
// as sent arrives once, whole and in order, on the old connection up to some
// piece and on the new one after it; the bytes received are what peer wrote,
// in order; the rest found the number closed or not yet connected.
TEST(HostSockets, ACloseDuringAnotherThreadsCallsKeepsEachCallOnItsOwnSocket) {
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        HostSettings settings;
        SpinRig rig(settings);
        Reply r;
        ASSERT_TRUE(rig.handler.Handle(SpinRig::Make(kReqIoctlSocket, {0, kFionbio, 1}), r, rig.sink));
        int listener2 = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listener2, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
        ASSERT_EQ(listen(listener2, 1), 0);
        socklen_t len = sizeof in;
        getsockname(listener2, reinterpret_cast<sockaddr*>(&in), &len);

        std::vector<uint8_t> written(3000);
        for (size_t k = 0; k < written.size(); ++k)
            written[k] = uint8_t(k * 13 + k / 256);
        ASSERT_EQ(write(rig.peer, written.data(), written.size()), ssize_t(written.size()));

        std::atomic<uint32_t> calls{0};
        std::atomic<bool> stop{false};
        std::vector<uint16_t> sent;    // the caller's pieces answered as sent, in order
        std::vector<uint8_t> received; // what its receives answered
        std::thread sender([&] {
            for (uint16_t i = 1; i < 60000 && !stop.load(); ++i) {
                Request send = SpinRig::Make(kReqSend, {0, 0, 2, 2});
                send.fields[3].bytes = {uint8_t(i), uint8_t(i >> 8)};
                send.id = 1000u + i;
                Reply now;
                uint32_t result = 0;
                if (rig.handler.Handle(send, now, rig.sink)) {
                    result = GetLE32(now.Pieces()[0].Data());
                } else { // the new socket, blocking, still connecting
                    if (rig.sink.Await(send.id).empty()) break;
                    std::lock_guard<std::mutex> hold(rig.sink.lock);
                    result = rig.sink.results[send.id];
                }
                if (result == 2) sent.push_back(i);
                Request recv = SpinRig::Make(kReqRecv, {0, 3, 0});
                recv.id = 200000u + i;
                Reply got;
                if (rig.handler.Handle(recv, got, rig.sink)) {
                    if (GetLE32(got.Pieces()[0].Data()) != 0xFFFFFFFFu)
                        received.insert(received.end(), got.Pieces()[1].Data(),
                                        got.Pieces()[1].Data() + got.Pieces()[1].Stored());
                } else {
                    ADD_FAILURE() << "a receive parked on a non-blocking socket";
                    break;
                }
                calls.fetch_add(1);
            }
        });
        // Closes while the sender is busy, by each of the three ways in turn.
        const uint32_t after = 20u + uint32_t(round) * 37u;
        EXPECT_TRUE(qxtest::WaitUntil([&] { return calls.load() >= after; }, 10000));
        if (round % 3 == 0) {
            Reply closed;
            EXPECT_TRUE(rig.handler.Handle(SpinRig::Make(kReqCloseSocket, {0}), closed, rig.sink));
            EXPECT_EQ(GetLE32(closed.Pieces()[0].Data()), 0u);
        } else if (round % 3 == 1) {
            rig.handler.Sockets().Close(0); // as the replay's close hook does
        } else {
            rig.handler.DropSession();
        }
        Reply fresh;
        ASSERT_TRUE(rig.handler.Handle(SpinRig::Make(kReqSocket, {2, 1, 0}), fresh, rig.sink));
        EXPECT_EQ(GetLE32(fresh.Pieces()[0].Data()), 0u) << "the lowest free number again";
        ASSERT_TRUE(rig.handler.Handle(SpinRig::Make(kReqIoctlSocket, {0, kFionbio, 1}), r, rig.sink));
        Request conn = SpinRig::Make(kReqConnect, {0, 0, 16});
        conn.fields[1].bytes = Addr(127, 0, 0, 1, ntohs(in.sin_port));
        conn.id = 900000u + uint32_t(round);
        Reply c;
        EXPECT_TRUE(rig.handler.Handle(conn, c, rig.sink)); // non-blocking: connected or on its way
        int peer2 = accept(listener2, nullptr, nullptr);
        ASSERT_GE(peer2, 0);
        const uint32_t before = calls.load();
        EXPECT_TRUE(qxtest::WaitUntil([&] { return calls.load() >= before + 50; }, 10000));
        stop.store(true);
        sender.join();
        Reply closed;
        EXPECT_TRUE(rig.handler.Handle(SpinRig::Make(kReqCloseSocket, {0}), closed, rig.sink));

        // Everything each peer got, to its end of stream (bounded).
        auto drain = [](int fd) {
            std::vector<uint8_t> all;
            uint8_t buf[4096];
            for (int turn = 0; turn < 100000; ++turn) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 10000) <= 0) break;
                ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                all.insert(all.end(), buf, buf + n);
            }
            return all;
        };
        std::vector<uint8_t> bytes = drain(rig.peer);
        const size_t oldBytes = bytes.size();
        std::vector<uint8_t> second = drain(peer2);
        bytes.insert(bytes.end(), second.begin(), second.end());
        close(peer2);
        close(listener2);
        EXPECT_EQ(oldBytes % 2, 0u) << "a send split across the close";
        ASSERT_EQ(bytes.size(), sent.size() * 2);
        size_t wrong = 0;
        for (size_t k = 0; k < sent.size(); ++k)
            wrong += (bytes[2 * k] | bytes[2 * k + 1] << 8) != sent[k] ? 1 : 0;
        EXPECT_EQ(wrong, 0u);
        EXPECT_GT(oldBytes, 0u);
        EXPECT_GT(second.size(), 0u);
        ASSERT_LE(received.size(), written.size());
        EXPECT_TRUE(std::equal(received.begin(), received.end(), written.begin())) << "received out of order";
        EXPECT_GT(received.size(), 0u);
    }
}
