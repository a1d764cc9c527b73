// The engine's socket table and its calls nobody waits for while the host
// side is down and after it comes back: the real host side (hostproxy,
// in-process) is stopped and a new one, with no sockets of the last,
// started in its place, as when the host program restarts. Peers are real
// Linux sockets on 127.0.0.1.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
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
#include <utility>
#include <vector>

#include "hostproxy/handlers.h"
#include "hostproxy/hostproxy.h"
#include "rtproxy/rtproxy.h"
#include "rtproxy/rtproxysock.h"
#include "rtproxy/rtproxysocktable.h"
#include "tests/rtproxy/rtproxy_test_util.h"
#include "tests/rtproxy/rtproxysock_sockets.h"

namespace {

using qxtest::ListenAt;
using qxtest::Loopback;
using qxtest::TestWindow;
using qxtest::Ws;

// The host side with real sockets, recording the type and first word of
// every request it runs. A gate, when closed, holds the host side's reader
// inside the next gethostname (at most 20 s) until it opens: the host side
// then reads nothing more while the engine goes on.
class RecordingHost : public hostproxy::HostHandler {
public:
    bool Handle(const hostproxy::Request& req, hostproxy::Reply& reply, hostproxy::ReplySink& sink) override {
        {
            std::unique_lock<std::mutex> hold(mLock);
            mSeen.emplace_back(req.type, req.Word(0));
            if (req.type == kRTProxyReqGetHostName && mGateClosed) {
                mInGate = true;
                mChanged.notify_all();
                mChanged.wait_for(hold, std::chrono::seconds(20), [&] { return !mGateClosed; });
            }
        }
        return HostHandler::Handle(req, reply, sink);
    }
    std::vector<std::pair<uint32_t, uint32_t>> Seen() {
        std::lock_guard<std::mutex> hold(mLock);
        return mSeen;
    }
    void CloseGate() {
        std::lock_guard<std::mutex> hold(mLock);
        mGateClosed = true;
        mInGate = false;
    }
    bool WaitInGate() {
        std::unique_lock<std::mutex> hold(mLock);
        return mChanged.wait_for(hold, std::chrono::seconds(10), [&] { return mInGate; });
    }
    void OpenGate() {
        std::lock_guard<std::mutex> hold(mLock);
        mGateClosed = false;
        mChanged.notify_all();
    }

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    std::vector<std::pair<uint32_t, uint32_t>> mSeen;
    bool mGateClosed = false;
    bool mInGate = false;
};

// A Linux socket closed with its scope; receives give up after 10 s.
struct Peer {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    Peer() {
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    ~Peer() {
        if (fd >= 0) close(fd);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
};

// Whether the peer reads the end of the stream (any bytes before it are
// skipped); false after its receive limit.
bool ReadsEnd(const Peer& p) {
    char buf[64];
    for (int i = 0; i < 64; ++i) {
        const ssize_t n = recv(p.fd, buf, sizeof buf, 0);
        if (n == 0) return true;
        if (n < 0) return false;
    }
    return false;
}

// A port free now (the replay binds a listener's port again: a fixed one).
uint16_t FreePort() {
    Peer probe;
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof(a);
    if (bind(probe.fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        getsockname(probe.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return 0;
    return ntohs(a.sin_port);
}

// Which numbers the engine's socket table holds.
std::set<QXSocket> TableNumbers() {
    std::set<QXSocket> in;
    RTProxyClient* client = RTProxyGetClient();
    if (!client || !RTProxyLockSocketTable()) return in;
    for (int32 s = 0; s < kRTProxyMaxSockets; ++s)
        if (client->Table().IsValid(s)) in.insert(QXSocket(s));
    RTProxyUnlockSocketTable();
    return in;
}

// What a send that answers later hands over: the result (or -error).
struct SendAnswers {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<int32> got;
    static void Done(void* context, int32 result, int32 error) {
        auto* self = static_cast<SendAnswers*>(context);
        std::lock_guard<std::mutex> hold(self->lock);
        self->got.push_back(result == -1 ? -error : result);
        self->changed.notify_all();
    }
    bool WaitFor(size_t n) {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, std::chrono::seconds(10), [&] { return got.size() >= n; });
    }
};

class RTProxySockReset : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(StartHost());
        RTProxyConfig cfg;
        cfg.window = window.Base();
        cfg.connectTimeoutMs = 5000;
        cfg.heartbeatMs = 100;
        cfg.replayWritten = &ReplayWindow::Hook;
        cfg.serviceHookArg = &replayWindow;
        testing::internal::CaptureStdout();
        ASSERT_TRUE(RTProxyStart(&cfg));
        ASSERT_EQ(ProxyInit(), 1);
        QXWSAData wsa;
        ASSERT_EQ(QXWS_WSAStartup(0x0101, &wsa), 0);
    }
    void TearDown() override {
        replayWindow.leave = true;
        ProxyShutdown();
        if (server) server->Stop();
        std::string out = testing::internal::GetCapturedStdout();
        if (HasFailure()) printf("%s", out.c_str());
    }
    // A new host side with no sockets of the last one.
    bool StartHost() {
        host = std::make_shared<RecordingHost>();
        server = std::make_unique<hostproxy::Server>();
        hostproxy::Options opts;
        opts.connectTimeoutMs = 300;
        opts.handler = host;
        return server->Start(window.Name(), opts) == 0;
    }
    // Stops the host side and waits (bounded) until the engine's side has
    // taken the connection down for its reset.
    bool StopHost() {
        server->Stop();
        RTProxyClient* client = RTProxyGetClient();
        for (int i = 0; i < 10000; ++i) {
            if (client && !client->Channel()->IsUp()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    // The next host side, once the engine has negotiated with it.
    bool RestartHost() {
        const uInt32 resets = RTProxyGetClient()->Resets();
        if (!StartHost() || !server->WaitNegotiations(1, 20000)) return false;
        for (int i = 0; i < 10000; ++i) {
            if (RTProxyGetClient()->Resets() > resets) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    // Bounded: until done() holds.
    static bool WaitUntil(const std::function<bool()>& done) {
        for (int i = 0; i < 10000 && !done(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return done();
    }

    // A listener on a free loopback port (the replay binds it again); to:
    // its address.
    static void Listen(QXSocket* ls, sockaddr_in* to) {
        const uint16_t port = FreePort();
        ASSERT_NE(port, 0);
        *ls = ListenAt(port, "127.0.0.1");
        ASSERT_NE(*ls, kQXInvalidSocket);
        *to = Loopback(port);
    }
    // n connections through the listener ls at to: peers[i] is connected
    // to the engine's a[i].
    static void Accept(QXSocket ls, const sockaddr_in& to, Peer* peers, QXSocket* a, int n) {
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(connect(peers[i].fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)), 0);
            a[i] = QXWS_accept(ls, nullptr, nullptr);
            ASSERT_NE(a[i], kQXInvalidSocket) << QXWS_WSAGetLastError();
        }
    }
    // s is a stream socket the host side holds.
    static void ExpectStreamSocket(QXSocket s) {
        int32 type = 0, len = 4;
        EXPECT_EQ(QXWS_getsockopt(s, kQXSolSocket, kQXSoType, reinterpret_cast<char*>(&type), &len), 0)
            << QXWS_WSAGetLastError();
        EXPECT_EQ(type, kQXSockStream);
    }
    // Holds the host side's reader inside a gethostname made on the thread
    // returned (its result into named): what follows is written to the
    // host side but not read. WaitInGate tells when it is held.
    std::thread HoldHostReader(int32* named) {
        host->CloseGate();
        return std::thread([named] {
            char name[64];
            *named = QXWS_gethostname(name, sizeof name);
        });
    }
    // The reset: the host side raises its connect flag, as it does when a
    // write fails, or restarts. Every wait of the engine fails then. True
    // once the engine reconnects (and waits for the host side).
    bool ResetConnection(bool restart) {
        RTProxyClient* client = RTProxyGetClient();
        if (restart)
            server->InjectFault(hostproxy::Fault::kRestart);
        else
            window.SetWord(kRTProxyServerConnectOffset, 1);
        return WaitUntil([&] { return !client->Channel()->IsUp() && window.Word(kRTProxyClientConnectOffset) == 1; });
    }

    // While armed, holds the next negotiation (at most 10 s) once its replay
    // has gone to the host side, before the connection counts as up: calls
    // made meanwhile meet the moment between the two.
    struct ReplayWindow {
        std::atomic<bool> armed{false}, inside{false}, leave{false};
        static void Hook(void* arg) {
            auto* w = static_cast<ReplayWindow*>(arg);
            if (!w->armed.exchange(false)) return;
            w->inside = true;
            WaitUntil([w] { return w->leave.load(); });
        }
    };

    TestWindow window;
    std::shared_ptr<RecordingHost> host;
    std::unique_ptr<hostproxy::Server> server;
    ReplayWindow replayWindow;
};

// A Linux datagram socket on 127.0.0.1 at port (0: one of its own; port
// stays 0 when the bind fails); receives give up after 10 s.
struct UdpPeer {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    uint16_t port = 0;
    explicit UdpPeer(uint16_t at = 0) {
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        sockaddr_in a = Loopback(at);
        socklen_t len = sizeof(a);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~UdpPeer() {
        if (fd >= 0) close(fd);
    }
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;
    // The source port of the next datagram (0 when none came).
    uint16_t FromPort() const {
        char buf[64];
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        if (recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) < 0) return 0;
        return ntohs(from.sin_port);
    }
};

// A datagram port free now (bound, then closed).
uint16_t FreeUdpPort() {
    UdpPeer probe;
    return probe.port;
}

// An engine's datagram socket bound to 0.0.0.0:port (the host side's bind
// address, 127.0.0.1); the bind's result.
int32 BindAny(QXSocket s, uint16_t port) {
    const QXSockAddrIn at = Ws(port, "0.0.0.0");
    return QXWS_bind(s, reinterpret_cast<const QXSockAddr*>(&at), 16);
}

// One datagram from s to peer; the send's result.
int32 SendOne(QXSocket s, const UdpPeer& peer) {
    const QXSockAddrIn to = Ws(peer.port, "127.0.0.1");
    return QXWS_sendto(s, "hello", 5, 0, reinterpret_cast<const QXSockAddr*>(&to), 16);
}

// While the host side is down, sockets made meanwhile get local numbers and
// closes (waited for or not) free theirs: four threads open and close
// sockets at once, so a number freed a second time after being handed out
// again would be handed out twice, or missing from the table. The table
// holds exactly the sockets kept, before and after the next host side
// comes, which re-creates exactly those; every one closes afterwards.
TEST_F(RTProxySockReset, ClosesWhileTheHostSideIsDownFreeEachNumberOnce) {
    ASSERT_TRUE(StopHost());
    std::mutex lock;
    std::set<QXSocket> held;
    int twice = 0, failed = 0;
    auto work = [&](int id) {
        int kept = 0;
        for (int i = 0; i < 300; ++i) {
            const QXSocket s = QXWS_socket(kQXAfInet, kQXSockStream, kQXIpProtoTcp);
            if (s == kQXInvalidSocket) {
                std::lock_guard<std::mutex> hold(lock);
                ++failed;
                continue;
            }
            {
                std::lock_guard<std::mutex> hold(lock);
                if (!held.insert(s).second) ++twice;
                if (i % 3 == 0 && kept < 8) {
                    ++kept;
                    continue;
                }
                held.erase(s); // free for others from the close on
            }
            const int32 rc = (i + id) % 2 ? RTProxyCloseSocketNoWait(s) : QXWS_closesocket(s);
            if (rc != 0) {
                std::lock_guard<std::mutex> hold(lock);
                ++failed;
            }
        }
    };
    std::vector<std::thread> threads;
    for (int id = 0; id < 4; ++id)
        threads.emplace_back(work, id);
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(twice, 0);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(held.size(), 32u);
    EXPECT_EQ(TableNumbers(), held);

    ASSERT_TRUE(RestartHost());
    EXPECT_EQ(server->GetStats().replaySockets, uint32_t(held.size()));
    EXPECT_EQ(TableNumbers(), held);
    for (QXSocket s : held)
        EXPECT_EQ(QXWS_closesocket(s), 0) << s;
    EXPECT_TRUE(TableNumbers().empty());
}

// Calls nobody waits for that are made while a reset is still reconnecting
// name connections of the last host side: once the negotiation tells that
// the next host side started afresh, they are answered here as ended with
// their connection (a send with 10054; a shutdown and a close done) and
// none reaches the next host side. The listener, replayed, serves the next
// connection.
TEST_F(RTProxySockReset, CallsNobodyWaitsForMadeDuringAResetNeverReachTheNextHostSide) {
    const uint16_t port = FreePort();
    ASSERT_NE(port, 0);
    const QXSocket ls = ListenAt(port, "127.0.0.1");
    ASSERT_NE(ls, kQXInvalidSocket);
    sockaddr_in to = Loopback(port);
    Peer c1, c2;
    ASSERT_EQ(connect(c1.fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    const QXSocket a = QXWS_accept(ls, nullptr, nullptr);
    ASSERT_NE(a, kQXInvalidSocket) << QXWS_WSAGetLastError();
    ASSERT_EQ(connect(c2.fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    const QXSocket b = QXWS_accept(ls, nullptr, nullptr);
    ASSERT_NE(b, kQXInvalidSocket) << QXWS_WSAGetLastError();

    ASSERT_TRUE(StopHost());
    SendAnswers sends;
    ASSERT_EQ(RTProxyShutdownNoWait(a, kQXSdBoth), 0);
    ASSERT_EQ(RTProxySendAhead(a, "stale", 5, &SendAnswers::Done, &sends), kRTProxySendPending);
    ASSERT_EQ(RTProxyShutdownNoWait(b, kQXSdSend), 0);
    ASSERT_EQ(RTProxyCloseSocketNoWait(b), 0);

    // Answered once the negotiation has told that the host side did not
    // keep its session (one that kept it would have been sent them).
    ASSERT_TRUE(RestartHost());
    ASSERT_TRUE(sends.WaitFor(1));
    EXPECT_EQ(sends.got[0], -kQXWSAECONNRESET);
    // A new connection through the replayed listener works both ways; every
    // call made before it reached the host side first, in order.
    Peer c3;
    ASSERT_EQ(connect(c3.fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    QXFdSet rl{1, {ls}};
    QXTimeVal t{10, 0};
    ASSERT_EQ(QXWS_select(0, &rl, nullptr, nullptr, &t), 1);
    const QXSocket n = QXWS_accept(ls, nullptr, nullptr);
    ASSERT_NE(n, kQXInvalidSocket) << QXWS_WSAGetLastError();
    ASSERT_NO_FATAL_FAILURE(qxtest::ExpectBytesBothWays(n, c3.fd));

    // What the new host side ran before that accept (the new connection
    // may have an old number from it on).
    bool accepted = false;
    for (const auto& [type, first] : host->Seen()) {
        if (type == kRTProxyReqAccept) {
            accepted = true;
            break;
        }
        const bool named = first == uint32_t(a) || first == uint32_t(b);
        EXPECT_FALSE(named &&
                     (type == kRTProxyReqShutdown || type == kRTProxyReqCloseSocket || type == kRTProxyReqSend))
            << "request type 0x" << std::hex << type << " for socket " << std::dec << first;
    }
    EXPECT_TRUE(accepted);
    EXPECT_EQ(QXWS_closesocket(n), 0);
    if (a != n) QXWS_closesocket(a); // gone with the last host side: only its number is freed here
    EXPECT_EQ(QXWS_closesocket(ls), 0);
}

// A transport reset while closes and shutdowns nobody waits for are on
// their way (written but not read by the host side, whose reader is held)
// or made while the reset reconnects. A host side that keeps its session
// still holds those sockets: it gets the requests after the negotiation, so
// it holds none of the closed ones and every peer reads the end. A close
// whose number a socket made meanwhile (while the connection was down) has
// taken is not sent: that socket, replayed, stays usable. After a host-side
// restart nothing of them reaches the new host side (its sockets went with
// the restart, and the peers read the end all the same).
TEST_F(RTProxySockReset, ClosesNobodyWaitsForLostInAResetReachAHostSideThatKeptItsSession) {
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "host side restarted" : "host side kept its session");
        QXSocket ls = kQXInvalidSocket;
        sockaddr_in to{};
        ASSERT_NO_FATAL_FAILURE(Listen(&ls, &to));
        Peer peers[4];
        QXSocket a[4];
        ASSERT_NO_FATAL_FAILURE(Accept(ls, to, peers, a, 4));
        // a[1] is the lowest number free once it is closed: a socket made
        // while the connection is down takes it.
        ASSERT_LT(ls, a[1]);
        ASSERT_LT(a[0], a[1]);

        // The host side's reader is held; what follows is written to it
        // but not read.
        int32 named = -1;
        std::thread asker = HoldHostReader(&named);
        ASSERT_TRUE(host->WaitInGate());
        const uint32_t types[2] = {kRTProxyReqShutdown, kRTProxyReqCloseSocket};
        ASSERT_EQ(RTProxyShutdownNoWait(a[0], kQXSdSend), 0);
        ASSERT_EQ(RTProxyCloseSocketNoWait(a[1]), 0);

        RTProxyClient* client = RTProxyGetClient();
        ASSERT_TRUE(ResetConnection(restart));
        const uInt32 resets = client->Resets();
        ASSERT_EQ(RTProxyCloseSocketNoWait(a[2]), 0);
        ASSERT_EQ(RTProxyShutdownNoWait(a[3], kQXSdBoth), 0);
        const QXSocket made = QXWS_socket(kQXAfInet, kQXSockStream, kQXIpProtoTcp);
        ASSERT_EQ(made, a[1]) << "made while the connection is down: the lowest free number";
        const size_t seenBefore = host->Seen().size();

        host->OpenGate();
        asker.join();
        EXPECT_EQ(named, 0) << QXWS_WSAGetLastError();
        for (int i = 0; i < 20000 && client->Resets() == resets; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_GT(client->Resets(), resets);
        EXPECT_EQ(client->SessionKept(), !restart);

        // Every peer reads the end: of the requests (shutdowns, close),
        // of the replay re-creating the number taken meanwhile, or of the
        // restart.
        for (int i = 0; i < 4; ++i)
            EXPECT_TRUE(ReadsEnd(peers[i])) << "peer of socket " << a[i];
        if (!restart) {
            // Run by the host side that kept them; the closed one is gone.
            EXPECT_EQ(host->GetSession().Get(int32_t(a[2])).state, hostproxy::SocketState::kFree);
        }
        // The socket made meanwhile was replayed and no close ended it.
        ExpectStreamSocket(made);
        const auto seen = host->Seen();
        std::vector<std::pair<uint32_t, uint32_t>> after(seen.begin() + std::ptrdiff_t(seenBefore), seen.end());
        int reached = 0;
        for (const auto& [type, first] : after) {
            const bool ends = type == types[0] || type == types[1];
            EXPECT_FALSE(ends && first == uint32_t(a[1])) << "a close of a number taken since";
            if (ends && (first == uint32_t(a[0]) || first == uint32_t(a[2]) || first == uint32_t(a[3]))) ++reached;
        }
        EXPECT_EQ(reached, restart ? 0 : 3);

        EXPECT_EQ(QXWS_closesocket(made), 0);
        QXWS_closesocket(a[0]);
        QXWS_closesocket(a[3]);
        EXPECT_EQ(QXWS_closesocket(ls), 0);
        EXPECT_TRUE(TableNumbers().empty());
    }
}

// Closes their callers wait for, of connected sockets, lost in a transport
// reset: two on their way (written but not read by the host side, whose
// reader is held) when it starts, one made while it reconnects. Each caller
// is answered at once, done (0), as a call lost in a reset is. A host side
// that keeps its session still holds those sockets: the closes reach it
// after the negotiation, so it holds none of them and every peer reads the
// end. A close whose number a socket made meanwhile has taken is not sent:
// that socket, replayed, stays usable (and its replay ends the connection
// the host side held under the number). After a host-side restart none of
// them reaches the new host side.
TEST_F(RTProxySockReset, ClosesWaitedForLostInAResetReachAHostSideThatKeptItsSession) {
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "host side restarted" : "host side kept its session");
        QXSocket ls = kQXInvalidSocket;
        sockaddr_in to{};
        ASSERT_NO_FATAL_FAILURE(Listen(&ls, &to));
        Peer peers[3];
        QXSocket a[3];
        ASSERT_NO_FATAL_FAILURE(Accept(ls, to, peers, a, 3));
        // a[0] is the lowest number free once the closes freed theirs: a
        // socket made while the connection is down takes it.
        ASSERT_LT(ls, a[0]);
        ASSERT_LT(a[0], a[1]);
        ASSERT_LT(a[0], a[2]);
        RTProxyClient* client = RTProxyGetClient();
        ASSERT_NE(client, nullptr);

        int32 named = -1;
        int32 closed[3] = {-2, -2, -2}, errors[3] = {-2, -2, -2};
        std::vector<std::thread> threads;
        struct Release {
            std::function<void()> f;
            ~Release() { f(); }
        } release{[&] {
            host->OpenGate();
            for (std::thread& t : threads)
                if (t.joinable()) t.join();
        }};
        auto closeOn = [&](int i) {
            threads.emplace_back([&, i] {
                closed[i] = QXWS_closesocket(a[i]);
                errors[i] = QXWS_WSAGetLastError();
            });
        };

        // The host side's reader is held; the first two closes are written
        // to it but not read, or wait to be written.
        threads.push_back(HoldHostReader(&named));
        ASSERT_TRUE(host->WaitInGate());
        closeOn(0);
        closeOn(1);
        ASSERT_TRUE(WaitUntil([&] { return client->Outstanding() + client->Pending() == 3; }))
            << "the closes are not on their way";

        ASSERT_TRUE(ResetConnection(restart));
        const uInt32 resets = client->Resets();
        closeOn(2);
        // Every caller is answered while the host side is still held.
        for (size_t i = 1; i < threads.size(); ++i)
            threads[i].join();
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(closed[i], 0) << "socket " << a[i] << ": error " << errors[i];
            EXPECT_EQ(errors[i], 0) << "socket " << a[i];
        }
        const QXSocket made = QXWS_socket(kQXAfInet, kQXSockStream, kQXIpProtoTcp);
        ASSERT_EQ(made, a[0]) << "made while the connection is down: the lowest free number";
        const size_t seenBefore = host->Seen().size();

        host->OpenGate();
        threads[0].join();
        EXPECT_EQ(named, 0) << QXWS_WSAGetLastError();
        ASSERT_TRUE(WaitUntil([&] { return client->Resets() > resets; }));
        EXPECT_EQ(client->SessionKept(), !restart);

        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(ReadsEnd(peers[i])) << "peer of socket " << a[i];
        // A call after them: every request before it has reached the host
        // side by its answer.
        char name[64];
        EXPECT_EQ(QXWS_gethostname(name, sizeof name), 0);
        const auto seen = host->Seen();
        int reached = 0;
        for (size_t i = seenBefore; i < seen.size(); ++i) {
            const auto& [type, first] = seen[i];
            if (type != kRTProxyReqCloseSocket) continue;
            EXPECT_NE(first, uint32_t(a[0])) << "a close of a number taken since";
            if (first == uint32_t(a[1]) || first == uint32_t(a[2])) ++reached;
        }
        EXPECT_EQ(reached, restart ? 0 : 2);
        for (int i = 1; i < 3; ++i)
            EXPECT_EQ(host->GetSession().Get(int32_t(a[i])).state, hostproxy::SocketState::kFree) << a[i];
        // The socket made meanwhile was replayed and no close ended it.
        ExpectStreamSocket(made);

        EXPECT_EQ(QXWS_closesocket(made), 0);
        EXPECT_EQ(QXWS_closesocket(ls), 0);
        EXPECT_TRUE(TableNumbers().empty());
    }
}

} // namespace

// A socket made while the host side is down and bound just as the next
// negotiation has sent the socket table, before the connection is up: the
// replay went out without the bind, so the bind must reach the host side
// itself (it waits for the connection instead of being answered here) and
// the socket's first datagram leaves from the bound port, not from one the
// host side chose. A socket made in that moment is likewise made by the host
// side, not numbered here where no replay brings it to the host side.
TEST_F(RTProxySockReset, ABindMadeAsTheReplayGoesOutReachesTheHostSide) {
    const uint16_t p1 = FreeUdpPort(), p2 = FreeUdpPort();
    ASSERT_NE(p1, 0);
    ASSERT_NE(p2, 0);
    ASSERT_TRUE(StopHost());
    const QXSocket early = QXWS_socket(kQXAfInet, kQXSockDgram, kQXIpProtoUdp);
    ASSERT_NE(early, kQXInvalidSocket);
    replayWindow.armed = true;
    ASSERT_TRUE(StartHost());
    ASSERT_TRUE(WaitUntil([&] { return replayWindow.inside.load(); })) << "no negotiation";
    RTProxyClient* client = RTProxyGetClient();
    ASSERT_NE(client, nullptr);
    std::atomic<bool> bound{false}, made{false};
    int32 bindEarly = -2;
    QXSocket late = kQXInvalidSocket;
    std::thread binder([&] {
        bindEarly = BindAny(early, p1);
        bound = true;
    });
    std::thread maker([&] {
        late = QXWS_socket(kQXAfInet, kQXSockDgram, kQXIpProtoUdp);
        made = true;
    });
    // Until each call was answered here or waits for the connection.
    EXPECT_TRUE(WaitUntil([&] { return int32(bound) + int32(made) + client->Pending() >= 2; }));
    replayWindow.leave = true;
    binder.join();
    maker.join();
    EXPECT_EQ(bindEarly, 0);
    ASSERT_NE(late, kQXInvalidSocket);
    EXPECT_EQ(BindAny(late, p2), 0) << QXWS_WSAGetLastError();
    UdpPeer peer;
    ASSERT_NE(peer.port, 0);
    ASSERT_EQ(SendOne(early, peer), 5) << QXWS_WSAGetLastError();
    EXPECT_EQ(peer.FromPort(), p1);
    ASSERT_EQ(SendOne(late, peer), 5) << QXWS_WSAGetLastError();
    EXPECT_EQ(peer.FromPort(), p2);
    EXPECT_EQ(QXWS_closesocket(early), 0);
    EXPECT_EQ(QXWS_closesocket(late), 0);
}

// A bind made while the host side is down that the next host side cannot
// make again (another socket took the port meanwhile) is not dropped in
// silence: the socket's calls fail with the bind's error (10048) rather
// than send from a port the host side chose, and its number stays taken
// until the socket is closed.
TEST_F(RTProxySockReset, AReplayedBindThatFailsFailsTheSocketsCalls) {
    const uint16_t port = FreeUdpPort();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(StopHost());
    const QXSocket s = QXWS_socket(kQXAfInet, kQXSockDgram, kQXIpProtoUdp);
    ASSERT_NE(s, kQXInvalidSocket);
    ASSERT_EQ(BindAny(s, port), 0);
    UdpPeer thief(port); // takes the port from under the engine
    ASSERT_EQ(thief.port, port);
    ASSERT_TRUE(RestartHost());
    UdpPeer peer;
    ASSERT_NE(peer.port, 0);
    EXPECT_EQ(SendOne(s, peer), -1);
    EXPECT_EQ(QXWS_WSAGetLastError(), kQXWSAEADDRINUSE);
    const QXSocket other = QXWS_socket(kQXAfInet, kQXSockDgram, kQXIpProtoUdp);
    ASSERT_NE(other, kQXInvalidSocket);
    EXPECT_NE(other, s);
    EXPECT_EQ(QXWS_closesocket(s), 0);
    EXPECT_EQ(QXWS_closesocket(other), 0);
}

namespace {

// A gethostname that holds the wake pass which takes it (at most 20 s),
// with the transport's dispatch lock, until opened: requests submitted
// meanwhile wait in the submission ring, not yet answered here nor queued
// for the host side, while the connection comes back.
class HeldDispatch : public RTProxyRequest {
public:
    HeldDispatch() : RTProxyRequest(kRTProxyReqGetHostName) {}
    void Marshal(RTProxyStream& ch, int32* status, uInt32* counter, uInt8 measureOnly) override {
        ch.WriteU32(status, sizeof mName, counter, measureOnly);
    }
    void Unmarshal(RTProxyStream& ch, int32* status) override {
        mResult = int32(ch.ReadU32(status));
        ch.ReadFramed(status, mName, sizeof mName);
        ch.ReadU32(status);
    }
    uInt8 CarriedByReplay(const RTProxySocketTable&) override {
        if (mHeld.exchange(true)) return 0;
        mInside = true;
        for (int i = 0; i < 20000 && !mOpen; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 0;
    }
    std::atomic<bool> mInside{false}, mOpen{false};
    int32 mResult = -1;

private:
    std::atomic<bool> mHeld{false};
    char mName[64] = {};
};

} // namespace

// Closes whose numbers were freed before the reconnection's replay, taken
// by the wake pass only after it (held here), while the host side kept its
// session or after it restarted. The replay did not list the datagram
// sockets, so the host side closed them (or lost them with the restart):
// their closes, waited for or not, are done here and none reaches the host
// side, where the number could name another socket by then. The connected
// socket is kept by a host side that kept its session: its close goes
// there; a restarted host side lost it, so its close is done here. A
// socket whose connect failed here while the connection was down is no
// longer replayed, yet the host side held it unconnected, so it closed it:
// its close, sent, finds no socket there, which is done as well. Every
// waited close answers 0, and the connection's peer reads the end.
TEST_F(RTProxySockReset, ClosesFreedBeforeTheReplayAreSentAfterItOnlyForSocketsTheHostSideKept) {
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "host side restarted" : "host side kept its session");
        QXSocket ls = kQXInvalidSocket;
        sockaddr_in to{};
        ASSERT_NO_FATAL_FAILURE(Listen(&ls, &to));
        Peer peer;
        ASSERT_EQ(connect(peer.fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)), 0);
        const QXSocket c = QXWS_accept(ls, nullptr, nullptr);
        ASSERT_NE(c, kQXInvalidSocket) << QXWS_WSAGetLastError();
        QXSocket u[2];
        for (QXSocket& s : u) {
            s = QXWS_socket(kQXAfInet, kQXSockDgram, kQXIpProtoUdp);
            ASSERT_NE(s, kQXInvalidSocket);
            ASSERT_EQ(BindAny(s, 0), 0) << QXWS_WSAGetLastError();
        }
        const QXSocket t = QXWS_socket(kQXAfInet, kQXSockStream, kQXIpProtoTcp);
        ASSERT_NE(t, kQXInvalidSocket);
        RTProxyClient* client = RTProxyGetClient();
        ASSERT_NE(client, nullptr);

        HeldDispatch held;
        int32 named = -1;
        int32 closed[3] = {-2, -2, -2}, errors[3] = {-2, -2, -2};
        std::vector<std::thread> threads;
        // Whatever fails, nothing stays held and every thread ends.
        struct Release {
            std::function<void()> f;
            ~Release() { f(); }
        } release{[&] {
            held.mOpen = true;
            host->OpenGate();
            for (std::thread& t : threads)
                if (t.joinable()) t.join();
        }};

        // The host side's reader is held, then the connection reset: the
        // engine reconnects, and waits for the host side to answer.
        threads.push_back(HoldHostReader(&named));
        ASSERT_TRUE(host->WaitInGate());
        ASSERT_TRUE(ResetConnection(restart));
        const uInt32 connections = client->Connections();
        // A connect while the connection is down fails here: the socket is
        // no longer replayed, though the host side never saw it connect.
        const QXSockAddrIn at = Ws(ntohs(to.sin_port), "127.0.0.1");
        EXPECT_EQ(QXWS_connect(t, reinterpret_cast<const QXSockAddr*>(&at), 16), -1);
        EXPECT_EQ(QXWS_WSAGetLastError(), kQXWSAENETDOWN);

        // The wake pass is held; the closes free their numbers now.
        threads.emplace_back([&] { RTProxyCall(held); });
        ASSERT_TRUE(WaitUntil([&] { return held.mInside.load(); }));
        const QXSocket waited[3] = {u[0], c, t};
        for (int i = 0; i < 3; ++i)
            threads.emplace_back([&, i] {
                closed[i] = QXWS_closesocket(waited[i]);
                errors[i] = QXWS_WSAGetLastError();
            });
        ASSERT_EQ(RTProxyCloseSocketNoWait(u[1]), 0);
        ASSERT_TRUE(WaitUntil([&] { return TableNumbers() == std::set<QXSocket>{ls}; }));
        const size_t seenBefore = host->Seen().size();

        // The host side answers: the negotiation replays the table without
        // the freed numbers; then the wake pass goes on.
        host->OpenGate();
        EXPECT_TRUE(WaitUntil([&] { return client->Connections() > connections; })) << "no negotiation";
        held.mOpen = true;
        for (std::thread& t : threads)
            t.join();
        EXPECT_EQ(named, 0);
        EXPECT_EQ(held.mResult, 0);
        EXPECT_TRUE(WaitUntil([&] { return !client->Resetting(); }));
        EXPECT_EQ(client->SessionKept(), !restart);

        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(closed[i], 0) << "socket " << waited[i] << ": error " << errors[i];
            EXPECT_EQ(errors[i], 0) << "socket " << waited[i];
        }
        EXPECT_TRUE(ReadsEnd(peer));
        // A call after them: every request before it has reached the host
        // side by its answer.
        char name[64];
        EXPECT_EQ(QXWS_gethostname(name, sizeof name), 0);
        const auto seen = host->Seen();
        int connectedClosed = 0;
        for (size_t i = seenBefore; i < seen.size(); ++i) {
            const auto& [type, first] = seen[i];
            if (type != kRTProxyReqCloseSocket) continue;
            EXPECT_NE(first, uint32_t(u[0])) << "a close of a socket the replay did not list";
            EXPECT_NE(first, uint32_t(u[1])) << "a close nobody waits for of a socket the replay did not list";
            if (first == uint32_t(c)) ++connectedClosed;
        }
        EXPECT_EQ(connectedClosed, restart ? 0 : 1);
        for (QXSocket s : {u[0], u[1], c, t})
            EXPECT_EQ(host->GetSession().Get(int32_t(s)).state, hostproxy::SocketState::kFree) << s;

        EXPECT_EQ(QXWS_closesocket(ls), 0);
        EXPECT_TRUE(TableNumbers().empty());
    }
}
