// The engine's WinSock, host-file and print calls end to end: through the RT
// proxy to the real host side (hostproxy, in-process), whose sockets are real
// Linux sockets on 127.0.0.1 and whose files live under a temporary host
// root, with real Linux sockets as the peers here.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hostproxy/handlers.h"
#include "hostproxy/hostproxy.h"
#include "rtproxy/rtproxy.h"
#include "rtproxy/rtproxyfile.h"
#include "rtproxy/rtproxysock.h"
#include "tests/rtproxy/rtproxy_test_util.h"
#include "tests/rtproxy/rtproxysock_sockets.h"

namespace {

using qxtest::ListenAt;
using qxtest::Loopback;
using qxtest::TestWindow;
using qxtest::Ws;

// A Linux socket closed with its scope.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// Receives and accepts give up after 10 s, so that a failing test ends.
void Bounded(int fd) {
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

// The port a Linux socket is bound to.
uint16_t PortOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// A listening stream socket of the engine's side on a port the host picks,
// and that port; kQXInvalidSocket (a failure added) when any step fails.
QXSocket ListenOnAPickedPort(const char* addr, int32 backlog, uint16_t* port) {
    QXSocket ls = QXWS_socket(kQXAfInet, kQXSockStream, kQXIpProtoTcp);
    QXSockAddrIn any = Ws(0, addr);
    QXSockAddrIn bound{};
    int32 len = 16;
    if (ls == kQXInvalidSocket || QXWS_bind(ls, reinterpret_cast<QXSockAddr*>(&any), 16) != 0 ||
        QXWS_listen(ls, backlog) != 0 || QXWS_getsockname(ls, reinterpret_cast<QXSockAddr*>(&bound), &len) != 0) {
        ADD_FAILURE() << "no listener: " << QXWS_WSAGetLastError();
        if (ls != kQXInvalidSocket) QXWS_closesocket(ls);
        return kQXInvalidSocket;
    }
    *port = QXWS_ntohs(bound.sin_port);
    return ls;
}

class RTProxySockHost : public ::testing::Test {
protected:
    void SetUp() override {
        hostproxy::Options opts;
        opts.connectTimeoutMs = 300;
        char dir[] = "/tmp/qxhostroot.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root = dir;
        hostproxy::HostSettings settings = hostproxy::HostSettings::FromEnvironment();
        settings.files.root = root;
        settings.files.freadChunk = 1000;
        settings.print = [this](const std::string& text) {
            std::lock_guard<std::mutex> hold(printLock);
            printed += text;
        };
        opts.handler = std::make_shared<hostproxy::HostHandler>(settings); // real sockets and files
        ASSERT_EQ(server.Start(window.Name(), opts), 0);
        RTProxyConfig cfg;
        cfg.window = window.Base();
        cfg.connectTimeoutMs = 5000;
        cfg.heartbeatMs = 100;
        testing::internal::CaptureStdout();
        ASSERT_TRUE(RTProxyStart(&cfg));
        ASSERT_EQ(ProxyInit(), 1);
    }
    void TearDown() override {
        ProxyShutdown();
        server.Stop();
        if (!root.empty()) {
            std::string cmd = "rm -rf '" + root + "'";
            EXPECT_EQ(system(cmd.c_str()), 0);
        }
        std::string out = testing::internal::GetCapturedStdout();
        if (HasFailure()) printf("%s", out.c_str());
    }
    TestWindow window;
    hostproxy::Server server;
    std::string root;
    std::mutex printLock;
    std::string printed;
};

TEST_F(RTProxySockHost, WSAStartupAndCleanupReachTheHost) {
    QXWSAData wsa;
    memset(&wsa, 0xEE, sizeof(wsa));
    ASSERT_EQ(QXWS_WSAStartup(kQXWinSockVersion, &wsa), 0);
    EXPECT_EQ(QXWS_WSAGetLastError(), 0);
    EXPECT_EQ(wsa.wVersion, kQXWinSockVersion);
    EXPECT_STREQ(wsa.szDescription, "Kelquin RTProxy");
    EXPECT_EQ(QXWS_WSACleanup(), 0);
    EXPECT_GE(server.GetStats().requests, 2u);
}

TEST_F(RTProxySockHost, TcpRoundTripWithALinuxPeer) {
    QXSocket s = QXWS_socket(kQXAfInet, kQXSockStream, kQXIpProtoTcp);
    ASSERT_NE(s, kQXInvalidSocket) << QXWS_WSAGetLastError();
    Fd listener(socket(AF_INET, SOCK_STREAM, 0));
    Bounded(listener.fd);
    sockaddr_in la = Loopback(0);
    ASSERT_EQ(bind(listener.fd, reinterpret_cast<sockaddr*>(&la), sizeof(la)), 0);
    ASSERT_EQ(listen(listener.fd, 1), 0);
    uint16_t port = PortOf(listener.fd);
    auto peer = std::async(std::launch::async, [&] {
        Fd c(accept(listener.fd, nullptr, nullptr));
        Bounded(c.fd);
        char buf[64];
        size_t got = 0;
        while (got < sizeof(buf)) {
            ssize_t n = recv(c.fd, buf + got, sizeof(buf) - got, 0);
            if (n <= 0) break;
            got += size_t(n);
        }
        for (char& ch : buf)
            ch = char(ch ^ 0x20);
        return send(c.fd, buf, got, 0) == ssize_t(got) ? got : 0;
    });
    QXSockAddrIn to = Ws(port, "127.0.0.1");
    ASSERT_EQ(QXWS_connect(s, reinterpret_cast<QXSockAddr*>(&to), 16), 0) << QXWS_WSAGetLastError();
    QXSockAddrIn peerName{};
    int32 peerLen = 16;
    ASSERT_EQ(QXWS_getpeername(s, reinterpret_cast<QXSockAddr*>(&peerName), &peerLen), 0);
    EXPECT_EQ(QXWS_ntohs(peerName.sin_port), port);
    EXPECT_EQ(peerLen, 16);
    int32 type = 0;
    int32 typeLen = 4;
    ASSERT_EQ(QXWS_getsockopt(s, kQXSolSocket, kQXSoType, reinterpret_cast<char*>(&type), &typeLen), 0);
    EXPECT_EQ(type, kQXSockStream);
    EXPECT_EQ(typeLen, 4);
    char out[64];
    for (int i = 0; i < 64; ++i)
        out[i] = char('A' + i % 26);
    ASSERT_EQ(QXWS_send(s, out, 64, 0), 64);
    char in[64];
    int32 got = 0;
    for (int i = 0; i < 64 && got < 64; ++i) {
        int32 n = QXWS_recv(s, in + got, 64 - got, 0);
        ASSERT_GT(n, 0) << QXWS_WSAGetLastError();
        got += n;
    }
    ASSERT_EQ(peer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(peer.get(), 64u);
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(in[i], char(out[i] ^ 0x20)) << i;
    EXPECT_EQ(QXWS_shutdown(s, kQXSdBoth), 0);
    EXPECT_EQ(QXWS_closesocket(s), 0);
}

TEST_F(RTProxySockHost, ListenAcceptAndSelectWithALinuxClient) {
    uint16_t port = 0;
    QXSocket ls = ListenOnAPickedPort("0.0.0.0", 4, &port);
    ASSERT_NE(ls, kQXInvalidSocket);
    ASSERT_NE(port, 0);
    uInt32 on = 1;
    ASSERT_EQ(QXWS_ioctlsocket(ls, kQXFionbio, &on), 0);
    EXPECT_EQ(QXWS_accept(ls, nullptr, nullptr), kQXInvalidSocket);
    EXPECT_EQ(QXWS_WSAGetLastError(), kQXWSAEWOULDBLOCK);

    Fd c(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in to = Loopback(port);
    ASSERT_EQ(connect(c.fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    QXFdSet r{1, {ls}};
    QXTimeVal t{10, 0};
    ASSERT_EQ(QXWS_select(0, &r, nullptr, nullptr, &t), 1);
    QXSockAddrIn from{};
    int32 len = 16;
    QXSocket a = QXWS_accept(ls, reinterpret_cast<QXSockAddr*>(&from), &len);
    ASSERT_NE(a, kQXInvalidSocket) << QXWS_WSAGetLastError();
    EXPECT_EQ(from.sin_addr.s_addr, QXWS_inet_addr("127.0.0.1"));
    EXPECT_EQ(QXWS_ntohs(from.sin_port), PortOf(c.fd));
    ASSERT_EQ(send(c.fd, "ping", 4, 0), 4);
    // The accepted socket inherited the non-blocking mode: wait with select.
    QXFdSet ra{1, {a}};
    ASSERT_EQ(QXWS_select(0, &ra, nullptr, nullptr, &t), 1);
    char buf[8] = {};
    EXPECT_EQ(QXWS_recv(a, buf, 8, 0), 4);
    EXPECT_STREQ(buf, "ping");
    EXPECT_EQ(QXWS_closesocket(a), 0);
    EXPECT_EQ(QXWS_closesocket(ls), 0);
}

// A select waiting for readiness reads the batches that bring it itself,
// while other threads' calls go back and forth: every byte written by the
// Linux peers reaches the select's thread in order, every call gets its own
// answer, and some of the readiness arrived without the service thread.
TEST_F(RTProxySockHost, SelectReadsReadinessBesideConcurrentCalls) {
    constexpr int kSockets = 3;
    constexpr int kMessages = 60; // per socket
    Fd listener(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in any = Loopback(0);
    ASSERT_EQ(bind(listener.fd, reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
    ASSERT_EQ(listen(listener.fd, 8), 0);
    Bounded(listener.fd);
    uint16_t port = PortOf(listener.fd);
    QXSockAddrIn to = Ws(port, "127.0.0.1");
    QXSocket ours[kSockets];
    std::vector<std::unique_ptr<Fd>> peers;
    for (QXSocket& s : ours) {
        s = QXWS_socket(kQXAfInet, kQXSockStream, kQXIpProtoTcp);
        ASSERT_NE(s, kQXInvalidSocket);
        ASSERT_EQ(QXWS_connect(s, reinterpret_cast<QXSockAddr*>(&to), 16), 0) << QXWS_WSAGetLastError();
        peers.push_back(std::make_unique<Fd>(accept(listener.fd, nullptr, nullptr)));
        ASSERT_GE(peers.back()->fd, 0);
    }
    RTProxyClient* client = RTProxyGetClient();
    ASSERT_NE(client, nullptr);
    uInt32 selectReadsBefore = client->SelectReads();

    std::atomic<bool> done{false};
    std::atomic<int> callFailures{0};
    auto caller = [&](QXSocket s) {
        QXSockAddrIn expected{};
        int32 len = 16;
        if (QXWS_getpeername(s, reinterpret_cast<QXSockAddr*>(&expected), &len) != 0) ++callFailures;
        while (!done.load()) {
            QXSockAddrIn got{};
            len = 16;
            if (QXWS_getpeername(s, reinterpret_cast<QXSockAddr*>(&got), &len) != 0 ||
                got.sin_port != expected.sin_port)
                ++callFailures;
        }
    };
    std::thread c1(caller, ours[0]), c2(caller, ours[1]);

    // The peers write one byte after another, each the message's number, so
    // that the receiver can check order and completeness; each waits until
    // the one before it was received, so most arrive while select waits.
    std::mutex progressLock;
    std::condition_variable progressCv;
    int progress = 0;
    std::thread writer([&] {
        for (int i = 0; i < kMessages; ++i)
            for (int k = 0; k < kSockets; ++k) {
                {
                    std::unique_lock<std::mutex> hold(progressLock);
                    if (!progressCv.wait_for(hold, std::chrono::seconds(10),
                                             [&] { return progress >= i * kSockets + k; }))
                        return;
                }
                uint8_t b = uint8_t(i);
                if (send(peers[size_t(k)]->fd, &b, 1, 0) != 1) return;
            }
    });
    std::vector<std::string> received(kSockets);
    int total = 0;
    for (int rounds = 0; total < kSockets * kMessages && rounds < 10 * kSockets * kMessages; ++rounds) {
        QXFdSet r{kSockets, {}};
        for (int k = 0; k < kSockets; ++k)
            r.fd_array[k] = ours[k];
        QXTimeVal t{10, 0};
        int32 n = QXWS_select(0, &r, nullptr, nullptr, &t);
        ASSERT_GT(n, 0) << QXWS_WSAGetLastError();
        for (uInt32 j = 0; j < r.fd_count; ++j) {
            int k = int(std::find(ours, ours + kSockets, r.fd_array[j]) - ours);
            ASSERT_LT(k, kSockets);
            char buf[256];
            int32 got = QXWS_recv(ours[k], buf, sizeof(buf), 0);
            ASSERT_GT(got, 0) << QXWS_WSAGetLastError();
            received[size_t(k)].append(buf, size_t(got));
            total += got;
            std::lock_guard<std::mutex> hold(progressLock);
            progress = total;
            progressCv.notify_all();
        }
    }
    done.store(true);
    writer.join();
    c1.join();
    c2.join();
    EXPECT_EQ(total, kSockets * kMessages);
    for (const std::string& got : received) {
        ASSERT_EQ(got.size(), size_t(kMessages));
        for (int i = 0; i < kMessages; ++i)
            EXPECT_EQ(uint8_t(got[size_t(i)]), uint8_t(i));
    }
    EXPECT_EQ(callFailures.load(), 0);
    EXPECT_GT(client->SelectReads(), selectReadsBefore);
    for (QXSocket s : ours)
        EXPECT_EQ(QXWS_closesocket(s), 0);
}

// The answers of calls answered later, as their done routines hand them
// over on a proxy thread, and a wait for the first n of them.
template <class Answer> struct Answers {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Answer> got;
    void Add(Answer a) {
        std::lock_guard<std::mutex> hold(lock);
        got.push_back(std::move(a));
        changed.notify_all();
    }
    bool WaitFor(size_t n) {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, std::chrono::seconds(10), [&] { return got.size() >= n; });
    }
};

// What a recv that answers later hands over: result, error and bytes.
struct AheadAnswers : Answers<std::pair<int32, std::string>> { // result (or -error), bytes
    static void Done(void* context, int32 result, int32 error, const uInt8* bytes) {
        static_cast<AheadAnswers*>(context)->Add(
            {result == -1 ? -error : result,
             result > 0 ? std::string(reinterpret_cast<const char*>(bytes), size_t(result)) : ""});
    }
};

// The calls a caller does not wait for: a recv that answers later, and a
// shutdown and a closesocket that go on without their answers. Each reaches
// the host in the order issued: the peer reads the reply, then the end of
// the stream; the listener's port is free once its close has run.
TEST_F(RTProxySockHost, CallsNobodyWaitsForRunInOrderAndAnswerLater) {
    uint16_t port = 0;
    QXSocket ls = ListenOnAPickedPort("0.0.0.0", 4, &port);
    ASSERT_NE(ls, kQXInvalidSocket);
    uInt32 on = 1;
    ASSERT_EQ(QXWS_ioctlsocket(ls, kQXFionbio, &on), 0);
    Fd c(socket(AF_INET, SOCK_STREAM, 0));
    Bounded(c.fd);
    sockaddr_in to = Loopback(port);
    ASSERT_EQ(connect(c.fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    QXFdSet r{1, {ls}};
    QXTimeVal t{10, 0};
    ASSERT_EQ(QXWS_select(0, &r, nullptr, nullptr, &t), 1);
    QXSocket a = QXWS_accept(ls, nullptr, nullptr);
    ASSERT_NE(a, kQXInvalidSocket) << QXWS_WSAGetLastError();

    AheadAnswers answers;
    char buf[64];
    // Nothing reported yet: the ordinary local answer, and done never runs.
    EXPECT_EQ(RTProxyRecvAhead(a, buf, sizeof buf, &AheadAnswers::Done, &answers), -1);
    EXPECT_EQ(QXWS_WSAGetLastError(), kQXWSAEWOULDBLOCK);
    // Reported readable: the bytes come later, through done.
    ASSERT_EQ(send(c.fd, "request", 7, 0), 7);
    QXFdSet ra{1, {a}};
    ASSERT_EQ(QXWS_select(0, &ra, nullptr, nullptr, &t), 1);
    ASSERT_EQ(RTProxyRecvAhead(a, buf, sizeof buf, &AheadAnswers::Done, &answers), kRTProxyRecvPending);
    ASSERT_TRUE(answers.WaitFor(1));
    EXPECT_EQ(answers.got[0], std::make_pair(int32(7), std::string("request")));

    // The reply, then the sending side shut without waiting: the peer reads
    // the reply whole and then the end of the stream.
    ASSERT_EQ(QXWS_send(a, "reply", 5, 0), 5);
    EXPECT_EQ(RTProxyShutdownNoWait(a, kQXSdSend), 0);
    EXPECT_EQ(QXWS_WSAGetLastError(), 0);
    std::string seen;
    for (int i = 0; i < 16; ++i) {
        const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        if (n <= 0) {
            EXPECT_EQ(n, 0) << "no end of stream: " << strerror(errno);
            break;
        }
        seen.append(buf, size_t(n));
    }
    EXPECT_EQ(seen, "reply");

    // The peer's end arrives later too, and is the answer of the next recv.
    close(c.fd);
    c.fd = -1;
    ASSERT_EQ(QXWS_select(0, &ra, nullptr, nullptr, &t), 1);
    ASSERT_EQ(RTProxyRecvAhead(a, buf, sizeof buf, &AheadAnswers::Done, &answers), kRTProxyRecvPending);
    ASSERT_TRUE(answers.WaitFor(2));
    EXPECT_EQ(answers.got[1].first, 0);

    // Closed without waiting: the numbers are free here at once, and the
    // listener's port is free on the host once its close has run there.
    EXPECT_EQ(RTProxyCloseSocketNoWait(a), 0);
    EXPECT_EQ(RTProxyCloseSocketNoWait(ls), 0);
    EXPECT_EQ(QXWS_recv(a, buf, 1, 0), -1);
    EXPECT_EQ(QXWS_WSAGetLastError(), kQXWSAENOTSOCK);
    bool freed = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!freed && std::chrono::steady_clock::now() < end) {
        Fd probe(socket(AF_INET, SOCK_STREAM, 0));
        int yes = 1;
        setsockopt(probe.fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in at = Loopback(port);
        freed = bind(probe.fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && listen(probe.fd, 1) == 0;
        if (!freed) {
            // The close is on its way: a call that waits comes after it.
            QXSockAddrIn ignored{};
            int32 n = 16;
            QXWS_getsockname(ls, reinterpret_cast<QXSockAddr*>(&ignored), &n);
        }
    }
    EXPECT_TRUE(freed) << "the listener's port is still taken";
}

// What an accept that answers later hands over: the socket (or -error) and
// the peer's port.
struct AcceptAnswers : Answers<std::pair<int32, uint16_t>> {
    static void Done(void* context, int32 result, int32 error, const QXSockAddr* peer, int32 peerLen) {
        QXSockAddrIn in{};
        if (peer && peerLen >= int32(sizeof(in))) memcpy(&in, peer, sizeof(in));
        static_cast<AcceptAnswers*>(context)->Add({result == -1 ? -error : result, QXWS_ntohs(in.sin_port)});
    }
};

// Accepts answered later, several peers at once, each writing at once: no
// accept goes ahead before the host reports a connection (the ordinary
// local "would block", done never runs); each answer brings its own socket
// and peer, already in the socket table with the bytes its peer wrote
// reported readable (the report may come before the answer), and a
// listener closed with nothing waiting answers a later one locally.
TEST_F(RTProxySockHost, AcceptsAnsweredLaterBringTheirSocketsAndPeers) {
    uint16_t port = 0;
    QXSocket ls = ListenOnAPickedPort("127.0.0.1", 8, &port);
    ASSERT_NE(ls, kQXInvalidSocket);
    uInt32 on = 1;
    ASSERT_EQ(QXWS_ioctlsocket(ls, kQXFionbio, &on), 0);

    AcceptAnswers answers;
    QXSockAddrIn from{};
    int32 len = 16;
    EXPECT_EQ(RTProxyAcceptAhead(ls, reinterpret_cast<QXSockAddr*>(&from), &len, &AcceptAnswers::Done, &answers), -1);
    EXPECT_EQ(QXWS_WSAGetLastError(), kQXWSAEWOULDBLOCK);

    constexpr int kPeers = 4;
    std::vector<std::unique_ptr<Fd>> peers;
    for (int i = 0; i < kPeers; ++i) {
        peers.push_back(std::make_unique<Fd>(socket(AF_INET, SOCK_STREAM, 0)));
        Bounded(peers.back()->fd);
        sockaddr_in to = Loopback(port);
        ASSERT_EQ(connect(peers.back()->fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
        const std::string hello = "peer " + std::to_string(i);
        ASSERT_EQ(send(peers.back()->fd, hello.data(), hello.size(), 0), ssize_t(hello.size()));
    }
    // One accept ahead per report of the listener, until every peer came.
    QXTimeVal t{10, 0};
    size_t asked = 0;
    for (int tries = 0; tries < 200 && answers.got.size() < kPeers; ++tries) {
        QXFdSet r{1, {ls}};
        if (QXWS_select(0, &r, nullptr, nullptr, &t) != 1) break;
        len = 16;
        const int32 rc =
            RTProxyAcceptAhead(ls, reinterpret_cast<QXSockAddr*>(&from), &len, &AcceptAnswers::Done, &answers);
        if (rc == kRTProxyAcceptPending) {
            ++asked;
            ASSERT_TRUE(answers.WaitFor(asked));
        }
    }
    ASSERT_EQ(answers.got.size(), size_t(kPeers));
    std::vector<uint16_t> peerPorts;
    for (auto& p : peers)
        peerPorts.push_back(PortOf(p->fd));
    for (const auto& [sock, peerPort] : answers.got) {
        ASSERT_GE(sock, 0) << "error " << -sock;
        const auto at = std::find(peerPorts.begin(), peerPorts.end(), peerPort);
        ASSERT_NE(at, peerPorts.end()) << peerPort;
        const int i = int(at - peerPorts.begin());
        *at = 0; // each peer once
        QXFdSet ra{1, {QXSocket(sock)}};
        ASSERT_EQ(QXWS_select(0, &ra, nullptr, nullptr, &t), 1);
        char buf[32] = {};
        const std::string hello = "peer " + std::to_string(i);
        std::string seen;
        for (int k = 0; k < 16 && seen.size() < hello.size(); ++k) {
            const int32 n = QXWS_recv(QXSocket(sock), buf, int32(sizeof buf), 0);
            if (n > 0) {
                seen.append(buf, size_t(n));
                continue;
            }
            ASSERT_EQ(QXWS_WSAGetLastError(), kQXWSAEWOULDBLOCK);
            QXFdSet again{1, {QXSocket(sock)}};
            ASSERT_EQ(QXWS_select(0, &again, nullptr, nullptr, &t), 1);
        }
        EXPECT_EQ(seen, hello);
        EXPECT_EQ(QXWS_closesocket(QXSocket(sock)), 0);
    }
    EXPECT_EQ(QXWS_closesocket(ls), 0);
    len = 16;
    EXPECT_EQ(RTProxyAcceptAhead(ls, reinterpret_cast<QXSockAddr*>(&from), &len, &AcceptAnswers::Done, &answers), -1);
    EXPECT_EQ(QXWS_WSAGetLastError(), kQXWSAENOTSOCK);
    EXPECT_EQ(answers.got.size(), size_t(kPeers));
}

// A recv that answers later takes a whole piece of the stream whatever the
// caller's room: its bytes are handed to done, not written to the caller's
// buffer, so a reader that asks for a few bytes at a time does not cost a
// round trip per few bytes. Every byte arrives once, in order.
TEST_F(RTProxySockHost, ARecvAnsweredLaterTakesMoreThanTheCallersRoom) {
    uint16_t port = 0;
    QXSocket ls = ListenOnAPickedPort("0.0.0.0", 4, &port);
    ASSERT_NE(ls, kQXInvalidSocket);
    Fd c(socket(AF_INET, SOCK_STREAM, 0));
    Bounded(c.fd);
    sockaddr_in to = Loopback(port);
    ASSERT_EQ(connect(c.fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    QXSocket a = QXWS_accept(ls, nullptr, nullptr);
    ASSERT_NE(a, kQXInvalidSocket) << QXWS_WSAGetLastError();

    std::string sent(3000, '\0');
    for (size_t i = 0; i < sent.size(); ++i)
        sent[i] = char('a' + i % 26);
    ASSERT_EQ(send(c.fd, sent.data(), sent.size(), 0), ssize_t(sent.size()));

    AheadAnswers answers;
    char room[4];
    std::string got;
    QXTimeVal t{10, 0};
    for (size_t asked = 0; got.size() < sent.size() && asked < sent.size(); ++asked) {
        QXFdSet ra{1, {a}};
        ASSERT_EQ(QXWS_select(0, &ra, nullptr, nullptr, &t), 1);
        ASSERT_EQ(RTProxyRecvAhead(a, room, sizeof room, &AheadAnswers::Done, &answers), kRTProxyRecvPending);
        ASSERT_TRUE(answers.WaitFor(asked + 1));
        std::lock_guard<std::mutex> hold(answers.lock);
        ASSERT_GT(answers.got[asked].first, 0);
        got += answers.got[asked].second;
    }
    EXPECT_EQ(got, sent);
    std::lock_guard<std::mutex> hold(answers.lock);
    ASSERT_FALSE(answers.got.empty());
    EXPECT_GT(answers.got[0].first, int32(sizeof room)) << "the first answer holds no more than the caller's room";
    EXPECT_EQ(QXWS_closesocket(a), 0);
    EXPECT_EQ(QXWS_closesocket(ls), 0);
}

TEST_F(RTProxySockHost, UdpDatagramsBothWays) {
    QXSocket s = QXWS_socket(kQXAfInet, kQXSockDgram, kQXIpProtoUdp);
    ASSERT_NE(s, kQXInvalidSocket) << QXWS_WSAGetLastError();
    QXSockAddrIn any = Ws(0, "0.0.0.0");
    ASSERT_EQ(QXWS_bind(s, reinterpret_cast<QXSockAddr*>(&any), 16), 0);
    QXSockAddrIn bound{};
    int32 len = 16;
    ASSERT_EQ(QXWS_getsockname(s, reinterpret_cast<QXSockAddr*>(&bound), &len), 0);
    uint16_t port = QXWS_ntohs(bound.sin_port);

    Fd peer(socket(AF_INET, SOCK_DGRAM, 0));
    Bounded(peer.fd);
    sockaddr_in pa = Loopback(0);
    ASSERT_EQ(bind(peer.fd, reinterpret_cast<sockaddr*>(&pa), sizeof(pa)), 0);
    sockaddr_in to = Loopback(port);
    ASSERT_EQ(sendto(peer.fd, "datagram", 8, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 8);

    char buf[16] = {};
    QXSockAddrIn from{};
    len = 16;
    ASSERT_EQ(QXWS_recvfrom(s, buf, 16, 0, reinterpret_cast<QXSockAddr*>(&from), &len), 8) << QXWS_WSAGetLastError();
    EXPECT_STREQ(buf, "datagram");
    EXPECT_EQ(QXWS_ntohs(from.sin_port), PortOf(peer.fd));

    QXSockAddrIn back = Ws(PortOf(peer.fd), "127.0.0.1");
    ASSERT_EQ(QXWS_sendto(s, "reply", 5, 0, reinterpret_cast<QXSockAddr*>(&back), 16), 5);
    char got[8] = {};
    ASSERT_EQ(recv(peer.fd, got, sizeof(got), 0), 5);
    EXPECT_STREQ(got, "reply");
    EXPECT_EQ(QXWS_closesocket(s), 0);
}

// A listening socket outlives a restart of the host side: the socket table's
// replay re-creates it with its options, ioctls, bound address and backlog.
TEST_F(RTProxySockHost, ListenerSurvivesAHostRestart) {
    uint16_t port = 0;
    {
        Fd probe(socket(AF_INET, SOCK_STREAM, 0)); // a port that is free now
        sockaddr_in a = Loopback(0);
        ASSERT_EQ(bind(probe.fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        port = PortOf(probe.fd);
    }
    const QXSocket ls = ListenAt(port, "0.0.0.0");
    ASSERT_NE(ls, kQXInvalidSocket);
    uInt32 on = 1;
    ASSERT_EQ(QXWS_ioctlsocket(ls, kQXFionbio, &on), 0);

    uint64_t before = server.GetStats().negotiations;
    server.InjectFault(hostproxy::Fault::kRestart);
    ASSERT_TRUE(server.WaitNegotiations(before + 1, 10000));
    EXPECT_GE(server.GetStats().replaySockets, 1u);

    Fd c(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in to = Loopback(port);
    ASSERT_EQ(connect(c.fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    QXFdSet r{1, {ls}};
    QXTimeVal t{10, 0};
    ASSERT_EQ(QXWS_select(0, &r, nullptr, nullptr, &t), 1);
    QXSocket a = QXWS_accept(ls, nullptr, nullptr);
    ASSERT_NE(a, kQXInvalidSocket) << QXWS_WSAGetLastError();
    EXPECT_EQ(QXWS_closesocket(a), 0);
    EXPECT_EQ(QXWS_closesocket(ls), 0);
}

// What a send that answers later hands over: the result (or -error).
struct SendAnswers : Answers<int32> {
    static void Done(void* context, int32 result, int32 error) {
        static_cast<SendAnswers*>(context)->Add(result == -1 ? -error : result);
    }
};

// Calls nobody waits for that are still unanswered when the host side
// restarts are answered here as the loss of their connection, and none is
// sent to the new host side, which hands out the same socket numbers again:
// the new connection that gets the old number keeps its bytes and its ends,
// and the listener's next connection goes to the accept that asks for it.
TEST_F(RTProxySockHost, CallsNobodyWaitsForEndWithTheirConnectionAtAHostRestart) {
    // The replay binds the listener's port again, past its closed
    // connections: a fixed port, reused.
    uint16_t port = 0;
    {
        Fd probe(socket(AF_INET, SOCK_STREAM, 0)); // a port that is free now
        sockaddr_in any = Loopback(0);
        ASSERT_EQ(bind(probe.fd, reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
        port = PortOf(probe.fd);
    }
    const QXSocket ls = ListenAt(port, "127.0.0.1");
    ASSERT_NE(ls, kQXInvalidSocket);
    sockaddr_in to = Loopback(port);
    Fd c1(socket(AF_INET, SOCK_STREAM, 0));
    Bounded(c1.fd);
    ASSERT_EQ(connect(c1.fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    QXSocket a = QXWS_accept(ls, nullptr, nullptr);
    ASSERT_NE(a, kQXInvalidSocket) << QXWS_WSAGetLastError();

    // Each goes to the host side, which runs it but whose answer is lost.
    auto unanswered = [&](const std::function<void()>& issue) {
        const uint64_t fired = server.GetStats().faultsFired;
        server.InjectFault(hostproxy::Fault::kDropReply);
        issue();
        ASSERT_TRUE(server.WaitStats([&](const hostproxy::Stats& s) { return s.faultsFired > fired; }, 10000));
    };
    AheadAnswers recvs;
    SendAnswers sends;
    AcceptAnswers accepts;
    char buf[64];
    ASSERT_EQ(send(c1.fd, "old", 3, 0), 3);
    QXFdSet ra{1, {a}};
    QXTimeVal t{10, 0};
    ASSERT_EQ(QXWS_select(0, &ra, nullptr, nullptr, &t), 1);
    unanswered(
        [&] { ASSERT_EQ(RTProxyRecvAhead(a, buf, sizeof buf, &AheadAnswers::Done, &recvs), kRTProxyRecvPending); });
    unanswered([&] { ASSERT_EQ(RTProxySendAhead(a, "stale", 5, &SendAnswers::Done, &sends), kRTProxySendPending); });
    unanswered([&] { ASSERT_EQ(RTProxyShutdownNoWait(a, kQXSdBoth), 0); });
    Fd c2(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(connect(c2.fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    QXFdSet rl{1, {ls}};
    ASSERT_EQ(QXWS_select(0, &rl, nullptr, nullptr, &t), 1);
    unanswered([&] {
        ASSERT_EQ(RTProxyAcceptAhead(ls, nullptr, nullptr, &AcceptAnswers::Done, &accepts), kRTProxyAcceptPending);
    });

    const uint64_t before = server.GetStats().negotiations;
    server.InjectFault(hostproxy::Fault::kRestart);
    ASSERT_TRUE(server.WaitNegotiations(before + 1, 10000));
    ASSERT_TRUE(recvs.WaitFor(1));
    EXPECT_EQ(recvs.got[0], std::make_pair(int32(-kQXWSAECONNRESET), std::string()));
    ASSERT_TRUE(sends.WaitFor(1));
    EXPECT_EQ(sends.got[0], -kQXWSAECONNRESET);
    // Not fatal: an accept sent again would take the next connection, which
    // the steps below then miss (and a fatal failure here would leave it
    // waiting on the host side).
    if (accepts.WaitFor(1)) {
        std::lock_guard<std::mutex> hold(accepts.lock);
        EXPECT_EQ(accepts.got[0].first, -kQXWSAENETDOWN);
    } else {
        ADD_FAILURE() << "the accept ahead was not answered at the restart";
    }

    // A new connection through the replayed listener never takes the old
    // number, which the engine still holds (the replay gave the new host
    // side a socket in its place).
    Fd c3(socket(AF_INET, SOCK_STREAM, 0));
    Bounded(c3.fd);
    ASSERT_EQ(connect(c3.fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    ASSERT_EQ(QXWS_select(0, &rl, nullptr, nullptr, &t), 1);
    QXSocket b = QXWS_accept(ls, nullptr, nullptr);
    ASSERT_NE(b, kQXInvalidSocket) << QXWS_WSAGetLastError();
    EXPECT_NE(b, a);
    ASSERT_NO_FATAL_FAILURE(qxtest::ExpectBytesBothWays(b, c3.fd));
    EXPECT_EQ(QXWS_closesocket(b), 0);
    EXPECT_EQ(QXWS_closesocket(a), 0);
    EXPECT_EQ(QXWS_closesocket(ls), 0);
}

TEST_F(RTProxySockHost, HostFilesAndPrinting) {
    std::string data;
    for (int i = 0; i < 3000; ++i)
        data += char('a' + i % 26);
    {
        FILE* f = fopen((root + "/data.bin").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(data.data(), 1, data.size(), f);
        fclose(f);
        f = fopen((root + "/lines.txt").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fputs("first line\nsecond line\n", f);
        fclose(f);
    }
    RTProxyHostFile h = proxy_fopen("data.bin", "rb");
    ASSERT_NE(h, 0u);
    std::string got(3000, '#');
    EXPECT_EQ(proxy_fread(got.data(), 1, 3000, h), 3000); // three pieces of 1000
    EXPECT_EQ(got, data);
    EXPECT_EQ(proxy_ftell(h), 3000);
    EXPECT_EQ(proxy_fseek(h, 10, 0), 0);
    char ten[10];
    EXPECT_EQ(proxy_fread(ten, 5, 2, h), 2);
    EXPECT_EQ(std::string(ten, 10), data.substr(10, 10));
    EXPECT_EQ(proxy_fclose(h), 0);

    RTProxyHostFile l = proxy_fopen("lines.txt", "r");
    ASSERT_NE(l, 0u);
    char line[64];
    EXPECT_NE(proxy_freadline(line, sizeof(line), l), 0);
    EXPECT_STREQ(line, "first line\n");
    EXPECT_EQ(proxy_fclose(l), 0);

    EXPECT_EQ(proxy_fopen("missing.txt", "r"), 0u);
    EXPECT_EQ(proxy_fopen("../outside.txt", "r"), 0u); // confined under the host root
    EXPECT_EQ(proxy_unlink("data.bin"), 0);
    EXPECT_NE(access((root + "/data.bin").c_str(), F_OK), 0);

    proxy_printstring("printed on the host\n");
    std::lock_guard<std::mutex> hold(printLock);
    EXPECT_NE(printed.find("printed on the host"), std::string::npos);
}

TEST_F(RTProxySockHost, DatabaseCallsAndHostName) {
    char name[256] = {};
    ASSERT_EQ(QXWS_gethostname(name, sizeof(name)), 0) << QXWS_WSAGetLastError();
    EXPECT_GT(strlen(name), 0u);
    QXHostEnt* h = QXWS_gethostbyname("localhost");
    ASSERT_NE(h, nullptr) << QXWS_WSAGetLastError();
    EXPECT_EQ(h->h_addrtype, kQXAfInet);
    EXPECT_EQ(h->h_length, 4);
    ASSERT_NE(h->h_addr_list, nullptr);
    ASSERT_NE(h->h_addr_list[0], nullptr);
    EXPECT_EQ(uInt8(h->h_addr_list[0][0]), 127);
    QXProtoEnt* p = QXWS_getprotobyname("udp");
    if (p) { // when the host machine has a protocols table
        EXPECT_EQ(p->p_proto, 17);
    }
}

// The host side's own request parser against the engine's requests: a
// handler that records what hostproxy read and answers in each call's reply
// format.
class RecordingHandler : public hostproxy::RequestHandler {
public:
    bool Handle(const hostproxy::Request& req, hostproxy::Reply& r, hostproxy::ReplySink&) override {
        {
            std::lock_guard<std::mutex> hold(mLock);
            mSeen.push_back(req);
        }
        std::vector<uint8_t> addr(16, 0);
        switch (req.type) {
        case kRTProxyReqWSAStartup:
            r.Word(0).Bytes(nullptr, 400).Word(0);
            break;
        case kRTProxyReqSocket:
            r.Word(5).Word(0);
            break;
        case kRTProxyReqGetHostByAddr:
        case kRTProxyReqGetHostByName:
            r.Word(0).Word(kQXWSAHOST_NOT_FOUND);
            break;
        case kRTProxyReqGetServByPort:
        case kRTProxyReqGetServByName:
            r.Word(0).Word(0);
            break;
        case kRTProxyReqFOpen:
            r.Word(0x77);
            break;
        case kRTProxyReqFRead: {
            uint32_t total = req.Word(0);
            r.Word(total ? total : 1);
            if (total) r.Bytes(nullptr, total);
            r.Word(req.Word(2));
            break;
        }
        case kRTProxyReqPrintString:
            break;
        default:
            r.Word(0).Word(0);
            break;
        }
        return true;
    }
    std::vector<hostproxy::Request> Seen() {
        std::lock_guard<std::mutex> hold(mLock);
        return mSeen;
    }

private:
    std::mutex mLock;
    std::vector<hostproxy::Request> mSeen;
};

TEST(RTProxySockHostParser, TheHostSideReadsEveryFieldAsSent) {
    TestWindow window;
    auto handler = std::make_shared<RecordingHandler>();
    hostproxy::Server server;
    hostproxy::Options opts;
    opts.connectTimeoutMs = 300;
    opts.handler = handler;
    ASSERT_EQ(server.Start(window.Name(), opts), 0);
    RTProxyConfig cfg;
    cfg.window = window.Base();
    cfg.connectTimeoutMs = 5000;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(RTProxyStart(&cfg));
    ASSERT_EQ(ProxyInit(), 1);

    QXWSAData wsa;
    EXPECT_EQ(QXWS_WSAStartup(0x0101, &wsa), 0);
    QXSocket s = QXWS_socket(kQXAfInet, kQXSockDgram, kQXIpProtoUdp);
    EXPECT_EQ(s, 5u);
    QXSockAddrIn to = Ws(0x1234, "127.0.0.9");
    EXPECT_EQ(QXWS_sendto(s, "abc", 3, 1, reinterpret_cast<QXSockAddr*>(&to), 16), 0);
    int32 v = 0x01020304;
    EXPECT_EQ(QXWS_setsockopt(s, kQXSolSocket, kQXSoBroadcast, reinterpret_cast<char*>(&v), 4), 0);
    EXPECT_EQ(QXWS_gethostbyaddr("\x7f\x00\x00\x01", 4, kQXAfInet), nullptr);
    EXPECT_EQ(QXWS_getservbyport(QXWS_htons(21), "tcp"), nullptr);
    EXPECT_EQ(QXWS_WSACleanup(), 0);
    EXPECT_EQ(proxy_fopen("c:\\x.txt", "rb"), 0x77u);
    char buf[1536];
    EXPECT_EQ(proxy_fread(buf, 512, 3, 0x77), 3);
    proxy_printstring("hello host");

    std::vector<hostproxy::Request> seen;
    for (int i = 0; i < 5000; ++i) {
        seen = handler->Seen();
        if (seen.size() >= 10) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ProxyShutdown();
    server.Stop();
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(seen.size(), 10u) << out;
    EXPECT_EQ(seen[0].type, kRTProxyReqWSAStartup);
    EXPECT_EQ(seen[0].Word(0), 0x0101u);
    EXPECT_EQ(seen[1].Word(0), uint32_t(kQXAfInet));
    EXPECT_EQ(seen[1].Word(1), uint32_t(kQXSockDgram));
    EXPECT_EQ(seen[1].Word(2), uint32_t(kQXIpProtoUdp));
    EXPECT_EQ(seen[2].type, kRTProxyReqSendTo);
    EXPECT_EQ(seen[2].Word(0), 5u);
    EXPECT_EQ(seen[2].Word(1), 1u);
    EXPECT_EQ(seen[2].Word(2), 3u);
    EXPECT_EQ(seen[2].Text(3), "abc");
    EXPECT_EQ(seen[2].Bytes(4),
              std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&to), reinterpret_cast<uint8_t*>(&to) + 16));
    EXPECT_EQ(seen[2].Word(5), 16u);
    EXPECT_EQ(seen[3].Word(3), 4u);
    EXPECT_EQ(seen[3].Bytes(4), (std::vector<uint8_t>{4, 3, 2, 1}));
    EXPECT_EQ(seen[4].Word(0), 4u);
    EXPECT_EQ(seen[4].Bytes(1), (std::vector<uint8_t>{0x7f, 0, 0, 1}));
    EXPECT_EQ(seen[4].Word(2), uint32_t(kQXAfInet));
    EXPECT_EQ(seen[5].Word(0), uint32_t(QXWS_htons(21)));
    EXPECT_EQ(seen[5].Text(1), "tcp");
    EXPECT_EQ(seen[6].type, kRTProxyReqWSACleanup);
    EXPECT_EQ(seen[6].length, 0u);
    EXPECT_EQ(seen[7].Text(0), "c:\\x.txt");
    EXPECT_EQ(seen[7].Text(1), "rb");
    EXPECT_EQ(seen[8].Word(0), 1536u);
    EXPECT_EQ(seen[8].Word(1), 512u);
    EXPECT_EQ(seen[8].Word(2), 3u);
    EXPECT_EQ(seen[8].Word(3), 0x77u);
    EXPECT_EQ(seen[9].Text(0), "hello host");
}

} // namespace
