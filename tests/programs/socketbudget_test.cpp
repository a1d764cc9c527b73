// The engine's one budget of watched sockets, as clients on the same machine
// meet it: the real qxengine prepared as `make run` prepares it (the fixture
// "qxapp.rsc" in C:\kq-rt\system, default settings) with the HTTP server
// switched on, its three listeners (host protocol, TCP VI Server, HTTP) on a
// loopback address of the case's own, each on a port the system picks (read
// back from the engine's report). One server is flooded as a hostile client
// would flood it, from a thread of the test that keeps reconnecting what the
// engine closes; meanwhile a bystander on every other listener must still
// be served: a host logs in and is answered a ping, a TCP VI Server client
// is greeted and answered a ping, an HTTP client gets its page. The clients
// are those of tests/support, written from the protocols alone.
//
// Every wait is bounded and ends on what the engine sends or reports.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/engine_process.h"
#include "tests/support/hostclient.h"
#include "tests/support/target_root.h"
#include "tests/support/tcpstream.h"
#include "tests/support/tsrawclient.h"
#include "tools/vifixture/appres.h"

namespace {

namespace ts = qxtest::ts;
using Clock = std::chrono::steady_clock;

constexpr int kStartMs = 90000; // an emulated engine starts slowly on a loaded machine
constexpr int kExitMs = 60000;
constexpr int kReplyMs = 120000; // a bound: a flood on a loaded machine under emulation is slow
constexpr int kFloodMs = 120000; // a flood ends by then whatever the case does

// What the engine reports when a listener's share is full.
constexpr char kHttpShareFull[] = "NCAcceptConn: socket share of the HTTP server full (24 connections)";

uint32_t Addr(int a, int b, int c) {
    return 0x7F000000u | uint32_t(a) << 16 | uint32_t(b) << 8 | uint32_t(c);
}

// What one HTTP exchange saw.
struct Reply {
    std::string bytes;
    bool eof = false; // the server's end of the stream (or a reset)
};

void ReadToEnd(int fd, Reply* r, int ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (true) {
        char b[8192];
        const ssize_t n = recv(fd, b, sizeof b, 0);
        if (n > 0) {
            r->bytes.append(b, size_t(n));
            continue;
        }
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            r->eof = true;
            return;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, qxtest::tcp::RemainingMs(deadline)) != 1) return;
    }
}

Reply Exchange(uint32_t to, uint16_t port, const std::string& request, uint32_t from, int ms = kReplyMs) {
    Reply r;
    const int fd = qxtest::tcp::Connect(to, port, ms, from);
    if (fd < 0) return r;
    if (qxtest::tcp::SendAll(fd, request.data(), request.size(), ms)) ReadToEnd(fd, &r, ms);
    close(fd);
    return r;
}

std::string StatusLine(const std::string& reply) {
    return reply.substr(0, reply.find("\r\n"));
}

// Connections to one listener from a set of addresses, each sending the
// same bytes (none: idle) and then reading whatever comes. A connection the
// engine ends is held a while longer, as an idle client would hold it, then
// closed and connected again (a few a round), until Stop. It counts the
// remote-panel answers it holds at once.
class Flood {
public:
    Flood(uint32_t to, uint16_t port, const std::vector<uint32_t>& from, const std::string& request)
        : mTo(to), mPort(port), mRequest(request) {
        for (uint32_t a : from)
            mSlots.push_back(Slot{-1, a, {}, false});
    }
    ~Flood() { Stop(); }

    void Start() {
        mThread = std::thread([this] { Run(); });
    }
    void Stop() {
        mStop = true;
        if (mThread.joinable()) mThread.join();
        for (Slot& s : mSlots)
            if (s.fd >= 0) {
                close(s.fd);
                s.fd = -1;
            }
    }
    int MostFPPHeld() const { return mMostFPP; }
    // Waits until the flood has made n connections (false when it has not
    // within ms, or has ended).
    bool WaitConnects(int n, int ms) {
        std::unique_lock<std::mutex> g(mLock);
        return mChanged.wait_for(g, std::chrono::milliseconds(ms), [&] { return mConnects >= n || mEnded; }) &&
               mConnects >= n;
    }

private:
    struct Slot {
        int fd;
        uint32_t from;
        std::string got;
        bool fpp;           // answered "200 FPP_OK"
        bool ended = false; // the engine ended the stream
        Clock::time_point endedAt{};
    };
    // How long an ended connection is held before it is connected again:
    // longer than the server lingers after its answer.
    static constexpr int kHoldMs = 3000;

    void Run() {
        const auto deadline = Clock::now() + std::chrono::milliseconds(kFloodMs);
        while (!mStop && Clock::now() < deadline) {
            int opened = 0;
            for (Slot& s : mSlots) {
                if (s.ended && Clock::now() - s.endedAt >= std::chrono::milliseconds(kHoldMs)) {
                    close(s.fd);
                    s.fd = -1;
                    s.ended = false;
                }
                if (s.fd >= 0 || opened >= 8) continue;
                s.got.clear();
                s.fpp = false;
                s.fd = qxtest::tcp::Connect(mTo, mPort, 1000, s.from);
                if (s.fd < 0) continue;
                ++opened;
                {
                    std::lock_guard<std::mutex> g(mLock);
                    ++mConnects;
                }
                mChanged.notify_all();
                if (!mRequest.empty() && !qxtest::tcp::SendAll(s.fd, mRequest.data(), mRequest.size(), 1000)) {
                    close(s.fd);
                    s.fd = -1;
                }
            }
            std::vector<pollfd> fds;
            std::vector<Slot*> who;
            for (Slot& s : mSlots)
                if (s.fd >= 0 && !s.ended) {
                    fds.push_back(pollfd{s.fd, POLLIN, 0});
                    who.push_back(&s);
                }
            if (!fds.empty() && poll(fds.data(), fds.size(), 50) < 0 && errno != EINTR) break;
            if (fds.empty()) poll(nullptr, 0, 50);
            for (size_t i = 0; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                Slot& s = *who[i];
                char b[4096];
                const ssize_t n = recv(s.fd, b, sizeof b, MSG_DONTWAIT);
                if (n > 0) {
                    s.got.append(b, size_t(n));
                    s.fpp = s.got.compare(0, 20, "HTTP/1.0 200 FPP_OK\r") == 0;
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    s.ended = true;
                    s.endedAt = Clock::now();
                }
            }
            int held = 0;
            for (const Slot& s : mSlots)
                held += s.fd >= 0 && s.fpp && !s.ended;
            if (held > mMostFPP) mMostFPP = held;
        }
        std::lock_guard<std::mutex> g(mLock);
        mEnded = true;
        mChanged.notify_all();
    }

    uint32_t mTo;
    uint16_t mPort;
    std::string mRequest;
    std::vector<Slot> mSlots;
    std::thread mThread;
    std::atomic<bool> mStop{false};
    std::atomic<int> mMostFPP{0};
    std::mutex mLock;
    std::condition_variable mChanged;
    int mConnects = 0;
    bool mEnded = false;
};

class SocketBudgetEngine : public ::testing::Test {
protected:
    // The root as `make run` leaves it, a page to serve, the listeners on an
    // address of the case's own with ports the system picks; extra: the
    // case's own preference lines.
    void Start(const std::string& extra = "") {
        mAddr = qxtest::PickLoopbackAddress({}, 7);
        ASSERT_NE(mAddr, 0u);
        const std::string at = qxtest::DottedAddress(mAddr);
        std::filesystem::create_directories(mRoot.Host("C/kq-rt/system/www"));
        std::filesystem::copy_file(std::string(VI_FIXTURE_DIR) + "/qxapp.rsc", mRoot.Host("C/kq-rt/system/qxapp.rsc"));
        qxtest::WriteFile(mRoot.Host("C/kq-rt/system/www/index.html"), "<html><body>home</body></html>");
        qxtest::WriteFile(mRoot.Host("C/kq-rt.ini"),
                          "[qxrt]\r\ndebugging=True\r\nDPrintfLogging=True\r\n"
                          "WebServer.Enabled=True\r\nWebServer.Port=0\r\n"
                          "WebServer.ListenAddress=" +
                              at + "\r\nserver.tcp.port=0\r\nserver.tcp.ListenAddress=" + at +
                              "\r\nRT_FPProtocol.Port=0\r\nRT_FPProtocol.BindAddress=" + at + "\r\n" + extra);
        mEngine = std::make_unique<qxtest::EngineProcess>();
        mEngine->Spawn(QXENGINE_PATH, {"--root", mRoot.Dir()});
        ASSERT_TRUE(mEngine->Started());
        const std::string lines[] = {"Web Listener Created on Port ", "TSSetServerStatus: Listener Created on Port ",
                                     "FP Protocol Server started on Internet on port = "};
        for (const std::string& l : lines)
            ASSERT_TRUE(mEngine->WaitOutput(l, kStartMs)) << mEngine->Output();
        mWebPort = uint16_t(mEngine->NumberAfter(lines[0]));
        mTcpPort = uint16_t(mEngine->NumberAfter(lines[1]));
        mHostPort = uint16_t(mEngine->NumberAfter(lines[2]));
        ASSERT_TRUE(mWebPort && mTcpPort && mHostPort) << mEngine->Output();
    }
    void TearDown() override {
        if (!mEngine) return;
        const int status = mEngine->Stop(kExitMs);
        const std::string out = mEngine->Output();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << out;
        EXPECT_EQ(out.find("DAbort"), std::string::npos) << out;
    }

    // A host logs in, is answered a ping and leaves.
    void ExpectHostServed() {
        qxtest::HostClient h;
        ASSERT_TRUE(h.Connect(mAddr, mHostPort, kReplyMs)) << mEngine->Output();
        qxtest::TargetRecord r;
        ASSERT_TRUE(h.Login("", &r, kReplyMs)) << mEngine->Output();
        ASSERT_EQ(r.status, 0u) << mEngine->Output();
        EXPECT_TRUE(h.Ping(nullptr, kReplyMs)) << mEngine->Output();
        h.Send(11); // disconnect: the one host's place is free again
        EXPECT_TRUE(h.WaitClosed(kReplyMs));
    }
    // A TCP VI Server client is greeted and answered a ping.
    void ExpectTcpVIServed() {
        ts::RawClient c;
        ASSERT_TRUE(c.ConnectTo(mAddr, mTcpPort, kReplyMs)) << mEngine->Output();
        ASSERT_TRUE(c.Greet(kReplyMs)) << mEngine->Output();
        ASSERT_TRUE(c.Send(ts::Message(0, 32, 0x5150, {})));
        ts::Reply r;
        for (int i = 0; i < 8 && c.Read(&r, kReplyMs) && r.code != 33;)
            ++i;
        EXPECT_EQ(r.code, 33) << mEngine->Output();
        EXPECT_EQ(r.uniqueID, 0x5150);
    }
    // An HTTP client gets the page.
    void ExpectHttpServed(uint32_t from) {
        const Reply r = Exchange(mAddr, mWebPort, "GET / HTTP/1.0\r\n\r\n", from);
        EXPECT_EQ(StatusLine(r.bytes), "HTTP/1.0 200 OK") << mEngine->Output();
        EXPECT_TRUE(r.eof);
    }
    // Once the flood is over the HTTP server takes clients again: the last
    // connections of the flood may still be closing, so a try that is not
    // served waits for the server to close one more.
    void ExpectHttpServedAgain(uint32_t from) {
        std::string status;
        for (int i = 0; i < 50 && status != "HTTP/1.0 200 OK"; ++i) {
            const size_t closed = mEngine->Occurrences("WebServer Connection Closed");
            status = StatusLine(Exchange(mAddr, mWebPort, "GET / HTTP/1.0\r\n\r\n", from).bytes);
            if (status != "HTTP/1.0 200 OK") {
                mEngine->WaitOutput("WebServer Connection Closed", 2000, closed + 1);
            }
        }
        EXPECT_EQ(status, "HTTP/1.0 200 OK") << mEngine->Output();
    }

    qxtest::TempTargetRoot mRoot;
    std::unique_ptr<qxtest::EngineProcess> mEngine;
    uint32_t mAddr = 0;
    uint16_t mWebPort = 0, mTcpPort = 0, mHostPort = 0;
};

// One address asks for remote panels on 70 connections and stays idle: it
// holds no more than its bound per client, the rest is answered 503 or,
// once the HTTP server's share is full, closed as it arrives; the host and
// the TCP VI Server keep serving all the while.
TEST_F(SocketBudgetEngine, ARemotePanelFloodFillsOnlyTheHTTPServersShare) {
    ASSERT_NO_FATAL_FAILURE(Start());
    Flood flood(mAddr, mWebPort, std::vector<uint32_t>(70, Addr(0, 9, 1)), "FPP / HTTP/1.0\r\n\r\n");
    flood.Start();
    ASSERT_TRUE(flood.WaitConnects(140, kFloodMs)) << mEngine->Output();
    ExpectHostServed();
    ExpectTcpVIServed();
    ASSERT_TRUE(mEngine->WaitOutput(kHttpShareFull, kFloodMs)) << mEngine->Output();
    ExpectHostServed();
    ExpectTcpVIServed();
    flood.Stop();
    EXPECT_GT(flood.MostFPPHeld(), 0);
    EXPECT_LE(flood.MostFPPHeld(), 6); // WebServer.MaxConnectionsPerClient
    EXPECT_GT(mEngine->Occurrences("connections from 127.0.9.1): 503"), 0u);
    // Nothing that was answered "200 FPP_OK" is turned away afterwards.
    EXPECT_EQ(mEngine->Occurrences("remote-panel connections of 127.0.9.1 open; refused"), 0u);
    ExpectHttpServedAgain(Addr(0, 8, 1));
}

// Idle connections from thirteen addresses, a hundred at once: the HTTP
// server's share is full (its report says so) and nothing else is: the
// TCP VI Server and the host are served while the flood goes on.
TEST_F(SocketBudgetEngine, AnHTTPFloodLeavesTheOtherListenersTheirShares) {
    ASSERT_NO_FATAL_FAILURE(Start());
    std::vector<uint32_t> from;
    for (int i = 0; i < 100; ++i)
        from.push_back(Addr(0, 10, 1 + i % 13));
    Flood flood(mAddr, mWebPort, from, "");
    flood.Start();
    ASSERT_TRUE(flood.WaitConnects(100, kFloodMs)) << mEngine->Output();
    ExpectTcpVIServed();
    ExpectHostServed();
    ASSERT_TRUE(mEngine->WaitOutput(kHttpShareFull, kFloodMs)) << mEngine->Output();
    ExpectTcpVIServed();
    ExpectHostServed();
    flood.Stop();
    ExpectHttpServedAgain(Addr(0, 8, 2));
}

// The CGI bridge set up as the README says: every request IsCGI.vi claims
// goes to CGIBridge.vi, which answers, leaves its connection open and
// finishes; the server closes each one (the client reads the bridge's
// answer and the end of the stream), so that a hundred of them leave every
// listener serving.
TEST_F(SocketBudgetEngine, ConnectionsTheCGIBridgeAbandonsAreClosed) {
    for (const char* vi : {"HTTP Server", "IsCGI.vi", "CGIBridge.vi"}) {
        std::filesystem::create_directories(mRoot.Host("C/kq-rt/system"));
        std::filesystem::copy_file(std::string(VI_FIXTURE_DIR) + "/" + vi,
                                   mRoot.Host(std::string("C/kq-rt/system/") + vi));
    }
    const std::string enable = vifixture::DefaultTokenNames().at(357);
    ASSERT_NO_FATAL_FAILURE(Start(enable + "=True\r\nAutoLaunchVIs=\"C:\\kq-rt\\system\\HTTP Server\"\r\n"));
    ASSERT_TRUE(mEngine->WaitOutput("AutoLaunch VI C:\\kq-rt\\system\\HTTP Server loaded and started", kStartMs))
        << mEngine->Output();
    // Two clients: a client's next request may come before the server has
    // counted its last connection closed, and two such pairs stay within
    // the four CGI connections the server allows (a 503 is not this case).
    constexpr int kClients = 2, kEach = 50;
    const std::string answer = "HTTP/1.0 200 OK\r\nContent-type: text/plain\r\n\r\nanswered by CGIBridge.vi\n";
    const Reply first = Exchange(mAddr, mWebPort, "GET /cgi/run?x=0 HTTP/1.0\r\n\r\n", Addr(0, 11, 9));
    EXPECT_TRUE(first.eof && first.bytes == answer) << first.bytes;
    std::vector<std::future<int>> clients;
    std::mutex oddLock;
    std::string odd; // what a request that did not end with the bridge's answer got
    for (int t = 0; t < kClients; ++t)
        clients.push_back(std::async(std::launch::async, [&, t] {
            int answered = 0;
            for (int i = 0; i < kEach; ++i) {
                const std::string req = i % 2 ? "GET /cgi/run?x=1 HTTP/1.0\r\n\r\n"
                                              : "POST /cgi/run HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello";
                const Reply r = Exchange(mAddr, mWebPort, req, Addr(0, 11, 1 + t));
                if (r.eof && r.bytes == answer) {
                    ++answered;
                } else {
                    std::lock_guard<std::mutex> g(oddLock);
                    odd += "[" + std::to_string(t) + "/" + std::to_string(i) + (r.eof ? " eof " : " no eof ") +
                           r.bytes.substr(0, 120) + "]";
                }
            }
            return answered;
        }));
    int answered = 0;
    for (auto& f : clients)
        answered += f.get();
    EXPECT_EQ(answered, kClients * kEach) << odd << "\n" << mEngine->Output();
    EXPECT_TRUE(
        mEngine->WaitOutput("CGIBridge.vi finished and left the connection from", kReplyMs, kClients * kEach + 1));
    EXPECT_EQ(mEngine->Occurrences("handed to CGIBridge.vi"), size_t(kClients * kEach + 1));
    ExpectHttpServed(Addr(0, 8, 3));
    ExpectTcpVIServed();
    ExpectHostServed();
}

// Eight threads of one address, each with one request open at a time: a
// thread reads its whole reply and the end of the stream, then sends its
// next request before it closes the connection it is done with. The client
// never has more than its bound of eight requests open, so none is answered
// 503, however many answered connections it has not closed yet; the other
// listeners serve meanwhile.
TEST_F(SocketBudgetEngine, AnsweredConnectionsDoNotCountAgainstTheirClient) {
    ASSERT_NO_FATAL_FAILURE(Start("WebServer.MaxConnectionsPerClient=8\r\n"));
    constexpr int kThreads = 8, kEach = 40;
    const std::string get = "GET / HTTP/1.0\r\n\r\n";
    std::atomic<int> ok{0}, refused{0}, other{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            int done = -1; // answered, not closed yet
            for (int i = 0; i < kEach; ++i) {
                Reply r;
                const int fd = qxtest::tcp::Connect(mAddr, mWebPort, kReplyMs, Addr(0, 12, 1));
                if (fd >= 0 && qxtest::tcp::SendAll(fd, get.data(), get.size(), kReplyMs)) ReadToEnd(fd, &r, kReplyMs);
                if (done >= 0) close(done);
                done = fd;
                const std::string s = StatusLine(r.bytes);
                (s == "HTTP/1.0 200 OK" ? ok : s == "HTTP/1.0 503 Service Temporarily Overloaded" ? refused : other)++;
            }
            if (done >= 0) close(done);
        });
    ExpectTcpVIServed();
    ExpectHostServed();
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(ok.load(), kThreads * kEach);
}

} // namespace
