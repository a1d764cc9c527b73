// Calls on their way to the host side when the transport resets: the real
// host side (hostproxy, in-process, real sockets) fails a reply batch (a bad
// CRC, a wrong sequence number), drops the one answer of a batch, or
// restarts, and the engine's calls meet it on non-blocking sockets, ahead
// and waited for. A call the host side may have run is never answered here
// as if it had not been: a host side that kept its session answers it again
// from its reply cache; after a restart it ends with its connection. Peers
// are real Linux sockets on 127.0.0.1.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "hostproxy/handlers.h"
#include "hostproxy/hostproxy.h"
#include "hostproxy/session.h"
#include "rtproxy/rtproxy.h"
#include "rtproxy/rtproxysock.h"
#include "rtproxy/rtproxysocktable.h"
#include "tests/rtproxy/rtproxy_test_util.h"
#include "tests/rtproxy/rtproxysock_sockets.h"
#include "tests/support/wait_until.h"

namespace {

using hostproxy::Fault;
using qxtest::Loopback;
using qxtest::TestWindow;
using qxtest::Ws;

// A Linux socket closed with its scope; receives give up after 10 s.
struct Fd {
    int fd;
    explicit Fd(int type = SOCK_STREAM) : Fd(Adopt{socket(AF_INET, type, 0)}) {}
    struct Adopt {
        int fd;
    };
    explicit Fd(Adopt a) : fd(a.fd) {
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

uint16_t PortOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

// A port free now (bound, then closed).
uint16_t FreePort(int type = SOCK_STREAM) {
    Fd probe(type);
    sockaddr_in a = Loopback(0);
    if (bind(probe.fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return 0;
    return PortOf(probe.fd);
}

bool ConnectTo(int fd, uint16_t port) {
    sockaddr_in to = Loopback(port);
    return connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
}

// An engine listener at 127.0.0.1:port, non-blocking when asked; no
// address-reuse option of its own (a server on a fixed port as a VI makes
// one).
QXSocket Listener(uint16_t port, bool nonBlocking) {
    const QXSocket ls = QXWS_socket(kQXAfInet, kQXSockStream, kQXIpProtoTcp);
    if (ls == kQXInvalidSocket) return ls;
    const QXSockAddrIn at = Ws(port, "127.0.0.1");
    uInt32 on = 1;
    if (QXWS_bind(ls, reinterpret_cast<const QXSockAddr*>(&at), 16) != 0 || QXWS_listen(ls, 8) != 0 ||
        (nonBlocking && QXWS_ioctlsocket(ls, kQXFionbio, &on) != 0)) {
        QXWS_closesocket(ls);
        return kQXInvalidSocket;
    }
    return ls;
}

// s blocking again (for qxtest::ExpectBytesBothWays).
void Blocking(QXSocket s) {
    uInt32 off = 0;
    EXPECT_EQ(QXWS_ioctlsocket(s, kQXFionbio, &off), 0);
}

// Waits (bounded) for s readable (or its exception) or writable.
bool Ready(QXSocket s, bool write, int ms) {
    return qxtest::WaitUntil(
        [&] {
            QXFdSet set{1, {s}}, ex{1, {s}};
            QXTimeVal t{0, 100000};
            return QXWS_select(0, write ? nullptr : &set, write ? &set : nullptr, &ex, &t) > 0;
        },
        ms);
}

// The answers of calls made ahead.
template <class T> struct Answers {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<T> got;
    void Add(T v) {
        std::lock_guard<std::mutex> hold(lock);
        got.push_back(std::move(v));
        changed.notify_all();
    }
    bool WaitFor(size_t n, int ms = 30000) {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, std::chrono::milliseconds(ms), [&] { return got.size() >= n; });
    }
    T At(size_t i) {
        std::lock_guard<std::mutex> hold(lock);
        return got.at(i);
    }
};
struct RecvAnswers : Answers<std::pair<int32, std::string>> { // result (or -error), bytes
    static void Done(void* context, int32 result, int32 error, const uInt8* bytes) {
        static_cast<RecvAnswers*>(context)->Add(
            {result == -1 ? -error : result,
             result > 0 ? std::string(reinterpret_cast<const char*>(bytes), size_t(result)) : ""});
    }
};
struct SendAnswers : Answers<int32> { // result (or -error)
    static void Done(void* context, int32 result, int32 error) {
        static_cast<SendAnswers*>(context)->Add(result == -1 ? -error : result);
    }
};
struct AcceptAnswers : Answers<int32> { // socket (or -error)
    static void Done(void* context, int32 result, int32 error, const QXSockAddr*, int32) {
        static_cast<AcceptAnswers*>(context)->Add(result == -1 ? -error : result);
    }
};

class RTProxyFaults : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(StartHost());
        RTProxyConfig cfg;
        cfg.window = window.Base();
        cfg.connectTimeoutMs = 5000;
        cfg.heartbeatMs = 100;
        testing::internal::CaptureStdout();
        ASSERT_TRUE(RTProxyStart(&cfg));
        ASSERT_EQ(ProxyInit(), 1);
        client = RTProxyGetClient();
        ASSERT_NE(client, nullptr);
        QXWSAData wsa;
        ASSERT_EQ(QXWS_WSAStartup(0x0101, &wsa), 0);
    }
    void TearDown() override {
        ProxyShutdown();
        if (server) server->Stop();
        std::string out = testing::internal::GetCapturedStdout();
        if (HasFailure()) printf("%s", out.c_str());
    }
    // A host side with no sockets of the last one.
    bool StartHost() {
        if (server) server->Stop();
        host = std::make_shared<hostproxy::HostHandler>();
        server = std::make_unique<hostproxy::Server>();
        hostproxy::Options opts;
        opts.connectTimeoutMs = 300;
        opts.heartbeatMs = 50;
        opts.handler = host;
        return server->Start(window.Name(), opts) == 0;
    }
    // Arms a fault and waits (bounded) until it has fired.
    bool Fire(Fault f) {
        const uint64_t fired = server->GetStats().faultsFired;
        server->InjectFault(f);
        if (f == Fault::kRestart) return true;
        return server->WaitStats([&](const hostproxy::Stats& s) { return s.faultsFired > fired; }, 30000);
    }
    // The counts a reset is seen by, on both sides.
    struct Mark {
        uInt32 resets;
        uint64_t negotiations;
    };
    Mark MarkNow() { return {client->Resets(), server->GetStats().negotiations}; }
    // Waits (bounded) until a reset begun after the mark is over on both
    // sides: the host side has made its sockets follow the replay.
    bool ResetOver(const Mark& m) {
        return qxtest::WaitUntil([&] { return client->Resets() > m.resets && client->Channel()->IsUp(); }, 30000) &&
               server->WaitNegotiations(m.negotiations + 1, 30000);
    }
    // The answer of the call made on its own thread by call is dropped by
    // the host side, which has run it; then the transport resets (restart:
    // the host side restarts, else a bad CRC fails the next reply batch).
    // The call's result once it returned.
    template <class Call> bool LoseTheAnswerOf(Call&& call, bool restart) {
        const Mark resets = MarkNow();
        const uint64_t fired = server->GetStats().faultsFired;
        server->InjectFault(Fault::kDropReply);
        std::thread t(call);
        const bool dropped =
            server->WaitStats([&](const hostproxy::Stats& s) { return s.faultsFired >= fired + 1; }, 30000);
        const bool reset = dropped && Fire(restart ? Fault::kRestart : Fault::kCorruptCrc) && ResetOver(resets);
        if (!reset) Fire(Fault::kCorruptCrc); // the call is answered in any case before the join
        t.join();
        return reset;
    }
    // Which numbers the engine's socket table holds, and which the host side.
    std::set<int32> EngineNumbers() {
        std::set<int32> in;
        if (!RTProxyLockSocketTable()) return in;
        for (int32 s = 0; s < kRTProxyMaxSockets; ++s)
            if (client->Table().IsValid(s)) in.insert(s);
        RTProxyUnlockSocketTable();
        return in;
    }
    std::set<int32> HostNumbers() {
        std::set<int32> in;
        for (int32 s = 0; s < kRTProxyMaxSockets; ++s)
            if (host->GetSession().Get(s).state != hostproxy::SocketState::kFree) in.insert(s);
        return in;
    }

    TestWindow window;
    std::shared_ptr<hostproxy::HostHandler> host;
    std::unique_ptr<hostproxy::Server> server;
    RTProxyClient* client = nullptr;
};

// A non-blocking connection accepted through a listener, and its peer.
struct Connection {
    Fd peer;
    QXSocket s = kQXInvalidSocket;
    QXSocket ls = kQXInvalidSocket;
    uint16_t port = 0;
    void Make() {
        port = FreePort();
        ls = Listener(port, true);
        ASSERT_NE(ls, kQXInvalidSocket);
        ASSERT_TRUE(ConnectTo(peer.fd, port));
        ASSERT_TRUE(Ready(ls, false, 20000));
        s = QXWS_accept(ls, nullptr, nullptr);
        ASSERT_NE(s, kQXInvalidSocket) << QXWS_WSAGetLastError();
    }
    std::string PeerReads(size_t n) {
        std::string got;
        char buf[64];
        while (got.size() < n) {
            const ssize_t k = recv(peer.fd, buf, sizeof buf, 0);
            if (k <= 0) break;
            got.append(buf, size_t(k));
        }
        return got;
    }
};

// A receive, a send and an accept in flight on non-blocking sockets, each
// run by the host side, whose answer is lost with a failed batch: the host
// side kept its session, so each is sent again and answered from its reply
// cache: the bytes are the caller's, sent once, the connection accepted.
TEST_F(RTProxyFaults, CallsInFlightOnNonBlockingSocketsAreAnsweredFromTheReplyCacheAtAReset) {
    Connection c;
    ASSERT_NO_FATAL_FAILURE(c.Make());

    ASSERT_EQ(send(c.peer.fd, "ABCDEF", 6, 0), 6);
    ASSERT_TRUE(Ready(c.s, false, 20000));
    int32 got = -2, error = -2;
    char buf[64] = {};
    ASSERT_TRUE(LoseTheAnswerOf(
        [&] {
            got = QXWS_recv(c.s, buf, sizeof buf, 0);
            error = QXWS_WSAGetLastError();
        },
        false));
    EXPECT_TRUE(client->SessionKept());
    ASSERT_EQ(got, 6) << "error " << error;
    EXPECT_EQ(std::string(buf, 6), "ABCDEF");

    ASSERT_TRUE(LoseTheAnswerOf(
        [&] {
            got = QXWS_send(c.s, "XYZ", 3, 0);
            error = QXWS_WSAGetLastError();
        },
        false));
    EXPECT_EQ(got, 3) << "error " << error;
    ASSERT_EQ(QXWS_send(c.s, "!", 1, 0), 1) << QXWS_WSAGetLastError();
    EXPECT_EQ(c.PeerReads(4), "XYZ!");

    Fd second;
    ASSERT_TRUE(ConnectTo(second.fd, c.port));
    ASSERT_TRUE(Ready(c.ls, false, 20000));
    QXSocket a = kQXInvalidSocket;
    ASSERT_TRUE(LoseTheAnswerOf(
        [&] {
            a = QXWS_accept(c.ls, nullptr, nullptr);
            error = QXWS_WSAGetLastError();
        },
        false));
    ASSERT_NE(a, kQXInvalidSocket) << "error " << error;
    Blocking(a);
    ASSERT_NO_FATAL_FAILURE(qxtest::ExpectBytesBothWays(a, second.fd));
    EXPECT_EQ(QXWS_closesocket(a), 0);
    EXPECT_EQ(QXWS_closesocket(c.s), 0);
    EXPECT_EQ(QXWS_closesocket(c.ls), 0);
}

// The same calls when the host side restarts instead: their connection
// went with it, which is what they answer (10054), not "would block".
TEST_F(RTProxyFaults, CallsInFlightOnNonBlockingSocketsEndWithTheirConnectionAtARestart) {
    for (const bool isSend : {false, true}) {
        SCOPED_TRACE(isSend ? "send" : "recv");
        Connection c;
        ASSERT_NO_FATAL_FAILURE(c.Make());
        ASSERT_EQ(send(c.peer.fd, "ABCDEF", 6, 0), 6);
        ASSERT_TRUE(Ready(c.s, false, 20000));
        int32 got = -2, error = -2;
        char buf[64];
        ASSERT_TRUE(LoseTheAnswerOf(
            [&] {
                got = isSend ? QXWS_send(c.s, "XYZ", 3, 0) : QXWS_recv(c.s, buf, sizeof buf, 0);
                error = QXWS_WSAGetLastError();
            },
            true));
        EXPECT_FALSE(client->SessionKept());
        EXPECT_EQ(got, -1);
        EXPECT_EQ(error, kQXWSAECONNRESET);
        EXPECT_EQ(QXWS_closesocket(c.s), 0);
        EXPECT_EQ(QXWS_closesocket(c.ls), 0);
    }
}

// Calls made ahead whose answers a failed batch lost, the host side keeping
// its session: each is answered from the reply cache (the bytes received,
// the send done once, the accepted socket the caller's), the connection
// going on.
TEST_F(RTProxyFaults, CallsAheadLostInAResetThatKeepsTheSessionAreAnsweredFromTheReplyCache) {
    Connection c;
    ASSERT_NO_FATAL_FAILURE(c.Make());
    ASSERT_EQ(send(c.peer.fd, "ABCDEF", 6, 0), 6);
    ASSERT_TRUE(Ready(c.s, false, 20000));
    RecvAnswers recvs;
    SendAnswers sends;
    AcceptAnswers accepts;
    char buf[64];
    ASSERT_TRUE(LoseTheAnswerOf(
        [&] { EXPECT_EQ(RTProxyRecvAhead(c.s, buf, sizeof buf, &RecvAnswers::Done, &recvs), kRTProxyRecvPending); },
        false));
    ASSERT_TRUE(recvs.WaitFor(1));
    EXPECT_EQ(recvs.At(0), std::make_pair(int32(6), std::string("ABCDEF")));

    ASSERT_TRUE(LoseTheAnswerOf(
        [&] { EXPECT_EQ(RTProxySendAhead(c.s, "XYZ", 3, &SendAnswers::Done, &sends), kRTProxySendPending); }, false));
    ASSERT_TRUE(sends.WaitFor(1));
    EXPECT_EQ(sends.At(0), 3);
    ASSERT_EQ(QXWS_send(c.s, "!", 1, 0), 1) << QXWS_WSAGetLastError();
    EXPECT_EQ(c.PeerReads(4), "XYZ!");

    Fd second;
    ASSERT_TRUE(ConnectTo(second.fd, c.port));
    ASSERT_TRUE(Ready(c.ls, false, 20000));
    ASSERT_TRUE(LoseTheAnswerOf(
        [&] {
            EXPECT_EQ(RTProxyAcceptAhead(c.ls, nullptr, nullptr, &AcceptAnswers::Done, &accepts),
                      kRTProxyAcceptPending);
        },
        false));
    ASSERT_TRUE(accepts.WaitFor(1));
    const int32 a = accepts.At(0);
    ASSERT_GE(a, 0) << "error " << -a;
    Blocking(QXSocket(a));
    ASSERT_NO_FATAL_FAILURE(qxtest::ExpectBytesBothWays(QXSocket(a), second.fd));
    EXPECT_EQ(QXWS_closesocket(QXSocket(a)), 0);
    EXPECT_EQ(QXWS_closesocket(c.s), 0);
    EXPECT_EQ(QXWS_closesocket(c.ls), 0);
}

// A connect made while no host side is connected is answered here; its
// socket, made here too, stays one the next host side is told of: the next
// socket gets another number, and closing the first leaves it alone.
TEST_F(RTProxyFaults, AConnectAnsweredWhileNoHostSideIsConnectedLeavesItsNumberKnown) {
    server->Stop();
    ASSERT_TRUE(qxtest::WaitUntil([&] { return !client->Channel()->IsUp(); }, 30000));
    const QXSocket s = QXWS_socket(kQXAfInet, kQXSockStream, kQXIpProtoTcp);
    ASSERT_NE(s, kQXInvalidSocket);
    const QXSockAddrIn to = Ws(9, "127.0.0.1");
    EXPECT_EQ(QXWS_connect(s, reinterpret_cast<const QXSockAddr*>(&to), 16), -1);
    EXPECT_EQ(QXWS_WSAGetLastError(), kQXWSAENETDOWN);
    const uInt32 resets = client->Resets();
    ASSERT_TRUE(StartHost());
    ASSERT_TRUE(ResetOver({resets, 0}));
    const QXSocket next = QXWS_socket(kQXAfInet, kQXSockStream, kQXIpProtoTcp);
    ASSERT_NE(next, kQXInvalidSocket);
    EXPECT_NE(next, s);
    EXPECT_EQ(QXWS_closesocket(s), 0);
    const QXSockAddrIn any = Ws(0, "127.0.0.1");
    EXPECT_EQ(QXWS_bind(next, reinterpret_cast<const QXSockAddr*>(&any), 16), 0) << QXWS_WSAGetLastError();
    EXPECT_EQ(QXWS_closesocket(next), 0);
    EXPECT_TRUE(qxtest::WaitUntil([&] { return HostNumbers().empty(); }, 20000));
}

// A connect written just before a reset, its socket's host side keeping its
// session: whether the host side never read it (the batch that carried it
// was lost) or ran it and lost its answer, the connect sent again finds the
// socket there (not closed as one the engine no longer holds, not replaced
// by a fresh one), and the connection is made once: bytes go both ways, no
// second connection reaches the listener, the host side holds the number
// as connected.
TEST_F(RTProxyFaults, AConnectWrittenJustBeforeAResetReachesItsSocket) {
    const struct {
        const char* name;
        bool nonBlocking;
        bool hostRanIt;
    } cases[] = {
        {"blocking, never read", false, false},
        {"non-blocking, never read", true, false},
        {"blocking, its answer lost", false, true},
        {"non-blocking, its answer lost", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fd lfd;
        sockaddr_in la = Loopback(0);
        ASSERT_EQ(bind(lfd.fd, reinterpret_cast<sockaddr*>(&la), sizeof(la)), 0);
        ASSERT_EQ(listen(lfd.fd, 4), 0);
        const QXSocket s = QXWS_socket(kQXAfInet, kQXSockStream, kQXIpProtoTcp);
        ASSERT_NE(s, kQXInvalidSocket);
        if (c.nonBlocking) {
            uInt32 on = 1;
            ASSERT_EQ(QXWS_ioctlsocket(s, kQXFionbio, &on), 0);
        }
        const QXSockAddrIn to = Ws(PortOf(lfd.fd), "127.0.0.1");
        int32 rc = -2, error = -2;
        const auto connectCall = [&] {
            rc = QXWS_connect(s, reinterpret_cast<const QXSockAddr*>(&to), 16);
            error = QXWS_WSAGetLastError();
        };
        if (c.hostRanIt) {
            ASSERT_TRUE(LoseTheAnswerOf(connectCall, false));
        } else {
            const Mark resets = MarkNow();
            const uint64_t fired = server->GetStats().faultsFired;
            server->InjectFault(Fault::kLoseRequests);
            connectCall();
            EXPECT_GT(server->GetStats().faultsFired, fired) << "the connect's batch was read";
            ASSERT_TRUE(ResetOver(resets));
        }
        EXPECT_TRUE(client->SessionKept());
        if (c.nonBlocking) {
            ASSERT_TRUE(rc == 0 || (rc == -1 && error == kQXWSAEWOULDBLOCK)) << rc << ", error " << error;
            ASSERT_TRUE(Ready(s, true, 20000));
        } else {
            ASSERT_EQ(rc, 0) << "error " << error;
        }
        pollfd p{lfd.fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 20000), 1);
        Fd peer(Fd::Adopt{accept(lfd.fd, nullptr, nullptr)});
        ASSERT_GE(peer.fd, 0);
        if (c.nonBlocking) Blocking(s);
        ASSERT_NO_FATAL_FAILURE(qxtest::ExpectBytesBothWays(s, peer.fd));
        EXPECT_EQ(poll(&p, 1, 0), 0) << "a second connection reached the listener";
        EXPECT_EQ(host->GetSession().Get(int32(s)).state, hostproxy::SocketState::kConnected);
        EXPECT_EQ(QXWS_closesocket(s), 0);
        char end;
        EXPECT_EQ(recv(peer.fd, &end, 1, 0), 0);
        EXPECT_TRUE(qxtest::WaitUntil([&] { return HostNumbers().empty(); }, 20000));
    }
}

// A listener on a fixed port comes back after the host side restarts while
// a connection of its port lingers (the engine closed it first): clients
// connect again and are accepted.
TEST_F(RTProxyFaults, AListenerComesBackAfterARestartWhileItsPortsConnectionsLinger) {
    Connection c;
    ASSERT_NO_FATAL_FAILURE(c.Make());
    Blocking(c.s);
    ASSERT_NO_FATAL_FAILURE(qxtest::ExpectBytesBothWays(c.s, c.peer.fd));
    EXPECT_EQ(QXWS_closesocket(c.s), 0);
    EXPECT_EQ(c.PeerReads(1), ""); // the end: the host side's end of it lingers
    const Mark resets = MarkNow();
    ASSERT_TRUE(Fire(Fault::kRestart));
    ASSERT_TRUE(ResetOver(resets));
    EXPECT_FALSE(client->SessionKept());
    Fd next;
    ASSERT_TRUE(ConnectTo(next.fd, c.port)) << errno;
    ASSERT_TRUE(Ready(c.ls, false, 20000));
    const QXSocket a = QXWS_accept(c.ls, nullptr, nullptr);
    ASSERT_NE(a, kQXInvalidSocket) << QXWS_WSAGetLastError();
    Blocking(a);
    ASSERT_NO_FATAL_FAILURE(qxtest::ExpectBytesBothWays(a, next.fd));
    EXPECT_EQ(QXWS_closesocket(a), 0);
    EXPECT_EQ(QXWS_closesocket(c.ls), 0);
}

// ---- Streams, datagrams, accepts, connects and closes across faults ------------

// The byte at offset i of stream id.
uInt8 PatternByte(uint32_t id, size_t i) {
    return uInt8((i * 131 + id * 7 + (i >> 8)) & 0xFF);
}

std::string Pattern(uint32_t id, size_t n) {
    std::string p(n, '\0');
    for (size_t i = 0; i < n; ++i)
        p[i] = char(PatternByte(id, i));
    return p;
}

std::string Header(uint32_t id) {
    return std::string(reinterpret_cast<const char*>(&id), 4);
}

// How a round of a worker ended: done, its connection lost (an error the
// caller is told of), or retried (a connect answered while the connection
// was down, never made).
enum class Round { kDone, kLost, kRetry };

struct Stress {
    std::atomic<bool> stop{false};
    // Odd while a host-side restart is under way; a round that saw it change
    // may lose its connection, no other.
    std::atomic<uint32_t> restarts{0};
    std::atomic<int> done{0}, lost{0}, connectsLost{0};
    std::mutex lock;
    std::set<QXSocket> held;
    std::vector<std::string> errors;

    bool Failed() {
        std::lock_guard<std::mutex> hold(lock);
        return !errors.empty();
    }
    void Fail(const std::string& e) {
        std::lock_guard<std::mutex> hold(lock);
        if (errors.size() < 20) errors.push_back(e);
    }
    // A number the engine handed out is held by one holder at a time.
    void Claim(QXSocket s, const char* who) {
        std::lock_guard<std::mutex> hold(lock);
        if (!held.insert(s).second && errors.size() < 20)
            errors.push_back(std::string(who) + ": socket " + std::to_string(s) + " handed out while held");
    }
    void Close(QXSocket s) {
        {
            std::lock_guard<std::mutex> hold(lock);
            held.erase(s);
        }
        QXWS_closesocket(s);
    }
    uint32_t Epoch() {
        qxtest::WaitUntil([&] { return restarts.load() % 2 == 0 || stop.load(); }, 60000);
        return restarts.load();
    }
    // Counts a round; a lost one only when a restart came meanwhile.
    void Count(Round r, uint32_t epoch, const char* who, const std::string& why) {
        if (r == Round::kDone) ++done;
        if (r != Round::kLost) return;
        ++lost;
        if (restarts.load() == epoch && !stop.load())
            Fail(std::string(who) + ": connection lost without a restart: " + why);
    }
};

// Receives n bytes of stream id from s (non-blocking, or ahead), checking
// each as it comes. kLost with why on an error; a byte that differs fails.
Round RecvPattern(Stress& st, QXSocket s, uint32_t id, size_t n, bool ahead, std::string* why) {
    size_t got = 0;
    char buf[1024];
    while (got < n) {
        if (!Ready(s, false, 30000)) {
            *why = "no data";
            return Round::kLost;
        }
        int32 r = 0, err = 0;
        std::string bytes;
        if (ahead) {
            auto* a = new RecvAnswers; // the answer's own until it came
            r = RTProxyRecvAhead(s, buf, int32(sizeof buf), &RecvAnswers::Done, a);
            if (r == kRTProxyRecvPending) {
                if (!a->WaitFor(1, 60000)) {
                    st.Fail("a receive ahead was never answered");
                    *why = "no answer";
                    return Round::kLost;
                }
                std::tie(r, bytes) = a->At(0);
                if (r < 0) err = -r, r = -1;
            } else {
                err = QXWS_WSAGetLastError();
                if (r > 0) bytes.assign(buf, size_t(r));
            }
            delete a;
        } else {
            r = QXWS_recv(s, buf, int32(std::min(sizeof buf, n - got)), 0);
            err = QXWS_WSAGetLastError();
            if (r > 0) bytes.assign(buf, size_t(r));
        }
        if (r == -1 && err == kQXWSAEWOULDBLOCK) continue;
        if (r <= 0) {
            *why = "recv " + std::to_string(r) + ", error " + std::to_string(err) + " after " + std::to_string(got);
            return Round::kLost;
        }
        for (size_t k = 0; k < bytes.size(); ++k) {
            if (got + k >= n || uInt8(bytes[k]) != PatternByte(id, got + k)) {
                st.Fail("stream " + std::to_string(id) + ": byte " + std::to_string(got + k) + " differs (" +
                        std::to_string(got + bytes.size()) + " of " + std::to_string(n) + ")");
                *why = "corrupt";
                return Round::kLost;
            }
        }
        got += bytes.size();
    }
    return Round::kDone;
}

// Sends data on s (non-blocking, or ahead).
Round SendAll(Stress& st, QXSocket s, const std::string& data, bool ahead, std::string* why) {
    if (ahead) {
        auto* a = new SendAnswers;
        const int32 r = RTProxySendAhead(s, data.data(), int32(data.size()), &SendAnswers::Done, a);
        if (r == kRTProxySendPending) {
            if (!a->WaitFor(1, 60000)) {
                st.Fail("a send ahead was never answered");
                return Round::kLost;
            }
            const int32 got = a->At(0);
            delete a;
            if (got == int32(data.size())) return Round::kDone;
            *why = "send ahead " + std::to_string(got);
            return Round::kLost;
        }
        delete a; // refused: sent as usual
    }
    size_t sent = 0;
    while (sent < data.size()) {
        const int32 r = QXWS_send(s, data.data() + sent, int32(std::min<size_t>(1024, data.size() - sent)), 0);
        const int32 err = QXWS_WSAGetLastError();
        if (r > 0) {
            sent += size_t(r);
            continue;
        }
        if (r == -1 && err == kQXWSAEWOULDBLOCK && Ready(s, true, 30000)) continue;
        *why = "send " + std::to_string(r) + ", error " + std::to_string(err);
        return Round::kLost;
    }
    return Round::kDone;
}

// A Linux peer reads n bytes of stream id (false on a difference: failed).
bool PeerReadsPattern(Stress& st, int fd, uint32_t id, size_t n) {
    std::string got;
    char buf[2048];
    while (got.size() < n) {
        const ssize_t k = recv(fd, buf, sizeof buf, 0);
        if (k <= 0) return false;
        got.append(buf, size_t(k));
    }
    if (got != Pattern(id, n)) {
        st.Fail("peer of stream " + std::to_string(id) + " read other bytes");
        return false;
    }
    return true;
}

constexpr size_t kStreamBytes = 3000;

// Connections the engine accepts from Linux clients through listener ls.
void AcceptingWorker(Stress& st, QXSocket ls, uint16_t port) {
    for (uint32_t id = 1; !st.stop.load(); ++id) {
        const uint32_t epoch = st.Epoch();
        const bool ahead = id % 2 == 0;
        std::string why;
        Fd c;
        Round r = Round::kLost;
        QXSocket a = kQXInvalidSocket;
        if (!ConnectTo(c.fd, port) || send(c.fd, Header(id).data(), 4, 0) != 4) {
            why = "the client could not connect";
        } else {
            // Clients of lost rounds may still be queued: their headers say so.
            for (int tries = 0; tries < 8 && a == kQXInvalidSocket; ++tries) {
                if (!Ready(ls, false, 30000)) break;
                AcceptAnswers* an = ahead ? new AcceptAnswers : nullptr;
                int32 got = ahead ? RTProxyAcceptAhead(ls, nullptr, nullptr, &AcceptAnswers::Done, an)
                                  : int32(QXWS_accept(ls, nullptr, nullptr));
                int32 err = QXWS_WSAGetLastError();
                if (ahead && got == kRTProxyAcceptPending) {
                    if (!an->WaitFor(1, 60000)) {
                        st.Fail("an accept ahead was never answered");
                        break;
                    }
                    got = an->At(0);
                    if (got < 0) err = -got, got = -1;
                }
                delete an;
                if (got == -1) {
                    if (err == kQXWSAEWOULDBLOCK) continue;
                    why = "accept error " + std::to_string(err);
                    break;
                }
                st.Claim(QXSocket(got), "accept");
                char h[4];
                size_t have = 0;
                while (have < 4 && Ready(QXSocket(got), false, 30000)) {
                    const int32 k = QXWS_recv(QXSocket(got), h + have, int32(4 - have), 0);
                    if (k > 0)
                        have += size_t(k);
                    else if (!(k == -1 && QXWS_WSAGetLastError() == kQXWSAEWOULDBLOCK))
                        break;
                }
                if (have == 4 && std::string(h, 4) == Header(id)) {
                    a = QXSocket(got);
                    break;
                }
                st.Close(QXSocket(got)); // a lost round's client
            }
            if (a != kQXInvalidSocket) {
                const std::string back = Pattern(id + 100000, kStreamBytes);
                if (send(c.fd, Pattern(id, kStreamBytes).data(), kStreamBytes, 0) == ssize_t(kStreamBytes) &&
                    RecvPattern(st, a, id, kStreamBytes, ahead, &why) == Round::kDone &&
                    SendAll(st, a, back, ahead, &why) == Round::kDone) {
                    if (PeerReadsPattern(st, c.fd, id + 100000, kStreamBytes))
                        r = Round::kDone;
                    else
                        why = "the client's read ended";
                }
                st.Close(a);
                char end;
                if (r == Round::kDone && recv(c.fd, &end, 1, 0) != 0) {
                    r = Round::kLost;
                    why = "the client read no end";
                }
            } else if (why.empty()) {
                why = "nothing accepted";
            }
        }
        st.Count(r, epoch, "accepting", why);
    }
}

// Connections the engine makes to a Linux listener, non-blocking.
void ConnectingWorker(Stress& st, int lfd, uint16_t port) {
    for (uint32_t id = 1; !st.stop.load(); ++id) {
        const uint32_t epoch = st.Epoch();
        const uint32_t stream = id + 200000;
        std::string why;
        Round r = Round::kLost;
        const QXSocket s = QXWS_socket(kQXAfInet, kQXSockStream, kQXIpProtoTcp);
        if (s == kQXInvalidSocket) {
            // Answered as while the connection is down (a reset held an
            // accept whose socket's number is not known yet): retried.
            const int32 err = QXWS_WSAGetLastError();
            st.Count(err == kQXWSAENETDOWN ? Round::kRetry : Round::kLost, epoch, "connecting",
                     "socket " + std::to_string(err));
            continue;
        }
        st.Claim(s, "socket");
        bool closed = false;
        uInt32 on = 1;
        QXWS_ioctlsocket(s, kQXFionbio, &on);
        const QXSockAddrIn to = Ws(port, "127.0.0.1");
        const int32 rc = QXWS_connect(s, reinterpret_cast<const QXSockAddr*>(&to), 16);
        const int32 err = QXWS_WSAGetLastError();
        if (rc == -1 && err == kQXWSAENETDOWN) {
            r = Round::kRetry; // answered while the connection was down: never made
        } else if (rc == -1 && err == kQXWSAENOTSOCK) {
            // A connect written just before a reset whose socket the host
            // side no longer held: counted (none may be) and failed.
            ++st.connectsLost;
            st.Fail("connecting: connect answered 10038 for socket " + std::to_string(s));
            r = Round::kRetry;
        } else if (rc == -1 && err != kQXWSAEWOULDBLOCK) {
            why = "connect error " + std::to_string(err);
        } else if (!Ready(s, true, 30000)) {
            why = "not connected";
        } else if (SendAll(st, s, Header(id) + Pattern(stream, kStreamBytes), false, &why) == Round::kDone) {
            // The connection of this round: those of lost rounds say so.
            for (int tries = 0; tries < 8; ++tries) {
                pollfd p{lfd, POLLIN, 0};
                if (poll(&p, 1, 30000) != 1) break;
                Fd peer(Fd::Adopt{accept(lfd, nullptr, nullptr)});
                char h[4];
                if (recv(peer.fd, h, 4, MSG_WAITALL) != 4 || std::string(h, 4) != Header(id)) continue;
                if (!PeerReadsPattern(st, peer.fd, stream, kStreamBytes)) {
                    why = "the peer's read ended";
                    break;
                }
                const std::string back = Pattern(stream + 100000, kStreamBytes);
                if (send(peer.fd, back.data(), back.size(), 0) != ssize_t(back.size()) ||
                    RecvPattern(st, s, stream + 100000, kStreamBytes, false, &why) != Round::kDone)
                    break;
                st.Close(s);
                closed = true;
                char end;
                r = recv(peer.fd, &end, 1, 0) == 0 ? Round::kDone : Round::kLost;
                if (r == Round::kLost) why = "the peer read no end";
                break;
            }
        }
        if (!closed) st.Close(s);
        st.Count(r, epoch, "connecting", why);
    }
}

// Numbered datagrams both ways between the engine's socket u and a Linux
// peer: none doubled, none lost without a restart.
void DatagramWorker(Stress& st, QXSocket u, uint16_t uport, int pfd, uint16_t pport) {
    uint32_t lastOut = 0, lastIn = 0;
    for (uint32_t seq = 1; !st.stop.load(); ++seq) {
        const uint32_t epoch = st.Epoch();
        std::string why;
        const std::string out = Header(seq) + Pattern(seq, 60);
        const QXSockAddrIn to = Ws(pport, "127.0.0.1");
        int32 r = -1;
        for (int tries = 0; tries < 1000 && !st.stop.load(); ++tries) {
            r = QXWS_sendto(u, out.data(), int32(out.size()), 0, reinterpret_cast<const QXSockAddr*>(&to), 16);
            if (r != -1 || QXWS_WSAGetLastError() != kQXWSAEWOULDBLOCK) break;
            Ready(u, true, 1000);
        }
        bool ok = r == int32(out.size());
        if (!ok) why = "sendto error " + std::to_string(QXWS_WSAGetLastError());
        // What the peer reads: the datagrams sent so far, each once.
        for (char buf[128]; ok;) {
            pollfd p{pfd, POLLIN, 0};
            if (poll(&p, 1, 5000) != 1) {
                ok = false;
                why = "datagram " + std::to_string(seq) + " not received";
                break;
            }
            const ssize_t k = recv(pfd, buf, sizeof buf, 0);
            uint32_t n = 0;
            if (k >= 4) memcpy(&n, buf, 4);
            if (k != ssize_t(out.size()) || std::string(buf + 4, size_t(k) - 4) != Pattern(n, 60) || n <= lastOut) {
                st.Fail("the peer read datagram " + std::to_string(n) + " after " + std::to_string(lastOut));
                ok = false;
                break;
            }
            lastOut = n;
            if (n == seq) break;
        }
        if (ok) {
            sockaddr_in at = Loopback(uport);
            ok = sendto(pfd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&at), sizeof(at)) ==
                 ssize_t(out.size());
        }
        while (ok) {
            if (!Ready(u, false, 5000)) {
                ok = false;
                why = "datagram " + std::to_string(seq) + " not received by the engine";
                break;
            }
            char buf[128];
            const int32 k = QXWS_recvfrom(u, buf, sizeof buf, 0, nullptr, nullptr);
            const int32 err = QXWS_WSAGetLastError();
            if (k == -1 && err == kQXWSAEWOULDBLOCK) continue;
            if (k == -1) {
                ok = false;
                why = "recvfrom error " + std::to_string(err);
                break;
            }
            uint32_t n = 0;
            if (k >= 4) memcpy(&n, buf, 4);
            if (k != int32(out.size()) || std::string(buf + 4, size_t(k) - 4) != Pattern(n, 60) || n <= lastIn) {
                st.Fail("the engine read datagram " + std::to_string(n) + " (" + std::to_string(k) + " bytes) after " +
                        std::to_string(lastIn));
                ok = false;
                break;
            }
            lastIn = n;
            if (n == seq) break;
        }
        st.Count(ok ? Round::kDone : Round::kLost, epoch, "datagrams", why);
    }
}

// Stream connections made both ways (waited for and ahead), datagrams both
// ways, through non-blocking sockets, across more than a hundred faults of
// the host side: bad CRCs, wrong sequence numbers, answers dropped with a
// reset after them, request batches lost unread, restarts. Every byte of every stream that was not ended
// by a restart arrives once and in order, no datagram arrives twice, no
// number is handed out while another holder has it, the listener listens
// afterwards, and once everything is closed the host side holds no socket.
TEST_F(RTProxyFaults, StreamsAndDatagramsKeepEveryByteAndEveryNumberAcrossFaults) {
    Stress st;
    const uint16_t lport = FreePort();
    const QXSocket ls = Listener(lport, true);
    ASSERT_NE(ls, kQXInvalidSocket) << QXWS_WSAGetLastError();
    st.Claim(ls, "listener");

    Fd linuxListener;
    int one = 1;
    setsockopt(linuxListener.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in la = Loopback(0);
    ASSERT_EQ(bind(linuxListener.fd, reinterpret_cast<sockaddr*>(&la), sizeof(la)), 0);
    ASSERT_EQ(listen(linuxListener.fd, 16), 0);

    const uint16_t uport = FreePort(SOCK_DGRAM);
    const QXSocket u = QXWS_socket(kQXAfInet, kQXSockDgram, kQXIpProtoUdp);
    ASSERT_NE(u, kQXInvalidSocket);
    st.Claim(u, "datagram socket");
    const QXSockAddrIn uat = Ws(uport, "127.0.0.1");
    ASSERT_EQ(QXWS_bind(u, reinterpret_cast<const QXSockAddr*>(&uat), 16), 0) << QXWS_WSAGetLastError();
    uInt32 on = 1;
    ASSERT_EQ(QXWS_ioctlsocket(u, kQXFionbio, &on), 0);
    Fd peer(SOCK_DGRAM);
    ASSERT_EQ(bind(peer.fd, reinterpret_cast<sockaddr*>(&la), sizeof(la)), 0);

    std::vector<std::thread> workers;
    workers.emplace_back(AcceptingWorker, std::ref(st), ls, lport);
    workers.emplace_back(ConnectingWorker, std::ref(st), linuxListener.fd, PortOf(linuxListener.fd));
    workers.emplace_back(DatagramWorker, std::ref(st), u, uport, peer.fd, PortOf(peer.fd));

    // The faults, one after the other, each waited for to reset the
    // transport and the transport to be up again.
    constexpr int kFaults = 136;
    int fired = 0;
    for (int i = 0; i < kFaults && !st.Failed(); ++i) {
        const Mark resets = MarkNow();
        bool ok = false;
        if (i % 13 == 12) {
            ++st.restarts;
            ok = Fire(Fault::kRestart) && ResetOver(resets);
            ++st.restarts;
        } else {
            switch (i % 4) {
            case 0:
                ok = Fire(Fault::kCorruptCrc);
                break;
            case 1:
                ok = Fire(Fault::kWrongSequence);
                break;
            case 2:
                ok = Fire(Fault::kLoseRequests);
                break;
            default:
                ok = Fire(Fault::kDropReply) && Fire(Fault::kCorruptCrc);
                break;
            }
            ok = ok && ResetOver(resets);
        }
        ASSERT_TRUE(ok) << "fault " << i << " did not reset the transport";
        ++fired;
        // Some traffic between two faults.
        const int before = st.done.load();
        qxtest::WaitUntil([&] { return st.done.load() > before; }, 20000);
    }
    st.stop = true;
    for (std::thread& t : workers)
        t.join();
    EXPECT_EQ(fired, kFaults);
    for (const std::string& e : st.errors)
        ADD_FAILURE() << e;
    EXPECT_GT(st.done.load(), kFaults) << st.lost.load() << " rounds lost";
    EXPECT_EQ(st.connectsLost.load(), 0) << "connects that lost their socket";

    // The listener listens.
    Fd last;
    ASSERT_TRUE(ConnectTo(last.fd, lport));
    ASSERT_TRUE(Ready(ls, false, 20000));
    const QXSocket a = QXWS_accept(ls, nullptr, nullptr);
    ASSERT_NE(a, kQXInvalidSocket) << QXWS_WSAGetLastError();
    Blocking(a);
    ASSERT_NO_FATAL_FAILURE(qxtest::ExpectBytesBothWays(a, last.fd));
    EXPECT_EQ(QXWS_closesocket(a), 0);

    // Every number the engine holds is the host side's, and nothing else.
    EXPECT_TRUE(qxtest::WaitUntil([&] { return HostNumbers() == EngineNumbers(); }, 20000));
    EXPECT_EQ(EngineNumbers(), (std::set<int32>{int32(ls), int32(u)}));
    EXPECT_EQ(QXWS_closesocket(ls), 0);
    EXPECT_EQ(QXWS_closesocket(u), 0);
    EXPECT_TRUE(qxtest::WaitUntil([&] { return HostNumbers().empty(); }, 20000)) << HostNumbers().size();
}

} // namespace
