// The HTTP server of the real qxengine, prepared as `make run` prepares it:
// the fixture application resource file "qxapp.rsc" in C:\kq-rt\system of a
// temporary target root, the server enabled in C:\kq-rt.ini on an ephemeral
// port (read back from the engine's report), its document root the
// application folder's "www". Clients on loopback speak HTTP/1.0 as raw
// bytes over real sockets, or are curl. Every wait is bounded and
// synchronised on the engine's output or on the sockets.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/engine_process.h"
#include "tests/support/hostclient.h"
#include "tests/support/rpclient.h"
#include "tests/support/target_root.h"
#include "tests/support/tcpstream.h"
#include "tools/vifixture/appres.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kStartMs = qxtest::kEngineStartMs;
constexpr int kExitMs = 30000;
constexpr int kReplyMs = 30000;
constexpr uint32_t kLoopback = 0x7F000001;
// What the fixture CGIBridge.vi writes on the connection it is given.
const std::string kBridgeAnswer = "HTTP/1.0 200 OK\r\nContent-type: text/plain\r\n\r\nanswered by CGIBridge.vi\n";

uint32_t Local(int n) {
    return 0x7F000000u | uint32_t(n);
}

using qxtest::EngineProcess;

// What a client saw: the bytes, and how the stream ended.
struct Reply {
    std::string bytes;
    bool eof = false;   // the server's end of the stream
    bool reset = false; // a reset (ECONNRESET) instead
    bool connected = false;
};

// Reads until the end of the stream, a reset or the time limit.
void ReadToEnd(int fd, Reply* r, int ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (true) {
        char b[8192];
        const ssize_t n = recv(fd, b, sizeof b, 0);
        if (n > 0) {
            r->bytes.append(b, size_t(n));
            continue;
        }
        if (n == 0) {
            r->eof = true;
            return;
        }
        if (errno == ECONNRESET) {
            r->reset = true;
            return;
        }
        if (errno != EAGAIN && errno != EINTR) return;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, qxtest::tcp::RemainingMs(deadline)) != 1) return;
    }
}

// One request from a loopback address: sends it whole, reads the reply.
Reply Exchange(uint16_t port, const std::string& request, uint32_t from = kLoopback) {
    Reply r;
    const int fd = qxtest::tcp::Connect(kLoopback, port, kReplyMs, from);
    if (fd < 0) return r;
    r.connected = true;
    if (qxtest::tcp::SendAll(fd, request.data(), request.size(), kReplyMs)) ReadToEnd(fd, &r, kReplyMs);
    close(fd);
    return r;
}

std::string StatusLine(const std::string& reply) {
    return reply.substr(0, reply.find("\r\n"));
}

std::string Body(const std::string& reply) {
    const size_t p = reply.find("\r\n\r\n");
    return p == std::string::npos ? std::string() : reply.substr(p + 4);
}

std::string RunCommand(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char b[4096];
        size_t n;
        while ((n = fread(b, 1, sizeof b, p)) > 0)
            out.append(b, n);
        pclose(p);
    }
    return out;
}

// The error page the server builds from the application's page texts
// ("LST#" 26010 of the fixture qxapp.rsc): the head with the status text,
// the body part of the status with its (escaped) text, the tail.
std::string ErrorPage(const std::string& statusText, int part, const std::string& text) {
    const std::vector<std::string> pages = vifixture::DefaultAppRes().longLists.at(26010);
    auto fill = [](std::string t, const std::string& with) {
        for (size_t at = t.find("%s"); at != std::string::npos; at = t.find("%s", at + with.size()))
            t.replace(at, 2, with);
        return t;
    };
    return fill(pages[0], statusText) + fill(pages[size_t(part) - 1], text) + pages[1];
}

class HttpEngine : public ::testing::Test {
protected:
    // Installs the application as `make run` does, the documents, and starts
    // the engine with the server on and the test's own settings.
    void Start(const std::string& settings) {
        std::filesystem::create_directories(mRoot.Host("C/kq-rt/system"));
        std::filesystem::copy_file(std::string(VI_FIXTURE_DIR) + "/qxapp.rsc", mRoot.Host("C/kq-rt/system/qxapp.rsc"));
        qxtest::WriteFile(Doc("index.html"), "<html><body>home</body></html>");
        qxtest::WriteFile(mRoot.Host("C/kq-rt.ini"), "[qxrt]\r\ndebugging=True\r\nDPrintfLogging=True\r\n"
                                                     "WebServer.Enabled=True\r\nWebServer.Port=0\r\n" +
                                                         settings);
        mEngine = std::make_unique<EngineProcess>();
        mEngine->Spawn(QXENGINE_PATH, {"--root", mRoot.Dir()});
        ASSERT_TRUE(mEngine->Started());
        const std::string created = "Web Listener Created on Port ";
        ASSERT_TRUE(mEngine->WaitOutput(created, kStartMs)) << mEngine->Output();
        const std::string out = mEngine->Output();
        mPort = uint16_t(std::atoi(out.c_str() + out.find(created) + created.size()));
        ASSERT_NE(mPort, 0) << out;
    }
    // Stops the engine: it quits in order, and nothing ended it early.
    void StopCleanly() {
        const int status = mEngine->Stop(kExitMs);
        const std::string out = mEngine->Output();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << out;
        EXPECT_EQ(out.find("DAbort"), std::string::npos) << out;
        EXPECT_NE(out.find("stopped (exit code 0)"), std::string::npos) << out;
    }
    // A document of the server's root (the application folder's "www").
    std::string Doc(const std::string& rel) const { return mRoot.Host("C/kq-rt/system/www/" + rel); }
    std::string Curl(const std::string& path) {
        return RunCommand("curl -s -i --max-time 20 'http://127.0.0.1:" + std::to_string(mPort) + path +
                          "' 2>/dev/null");
    }
    // Connections the server has taken so far (its report of each).
    bool WaitAccepted(size_t count) { return mEngine->WaitOutput("WebServer New connection", kReplyMs, count); }
    // Connections the server has closed so far (its report of each).
    bool WaitClosed(size_t count) { return mEngine->WaitOutput("WebServer Connection Closed", kReplyMs, count); }

    // The settings that put the host protocol on an ephemeral port of
    // 127.0.0.1 (read back by HostPort).
    static std::string HostProtocolOnLoopback() {
        return "RT_FPProtocol.Port=0\r\nRT_FPProtocol.BindAddress=127.0.0.1\r\n";
    }
    uint16_t HostPort() { return uint16_t(mEngine->NumberAfter("FP Protocol Server started on Internet on port = ")); }
    // The engine's memory in use as a host reads it (the memory statistics
    // of the host protocol: the allocated total, the fourth word).
    bool MemoryInUse(qxtest::HostClient* h, int64_t* bytes) {
        qxtest::HostPacket ack;
        if (!h->Call(50 /*memory statistics*/, 1175, &ack, 0, 0, {}, {}, kReplyMs) || ack.body.size() < 16)
            return false;
        int32_t v = 0;
        std::memcpy(&v, ack.body.data() + 12, 4);
        *bytes = v;
        return true;
    }
    // Installs the fixture CGI VIs ("HTTP Server" running, IsCGI.vi claiming
    // "/cgi/...", CGIBridge.vi) and starts the engine with the bridge on.
    void StartWithBridge(const std::string& settings) {
        std::filesystem::create_directories(mRoot.Host("C/kq-rt/system"));
        for (const char* vi : {"HTTP Server", "IsCGI.vi", "CGIBridge.vi"})
            std::filesystem::copy_file(std::string(VI_FIXTURE_DIR) + "/" + vi,
                                       mRoot.Host(std::string("C/kq-rt/system/") + vi));
        const std::string enable = vifixture::DefaultTokenNames().at(357);
        ASSERT_NO_FATAL_FAILURE(
            Start(enable + "=True\r\nAutoLaunchVIs=\"C:\\kq-rt\\system\\HTTP Server\"\r\n" + settings));
        ASSERT_TRUE(mEngine->WaitOutput("AutoLaunch VI C:\\kq-rt\\system\\HTTP Server loaded and started", kStartMs))
            << mEngine->Output();
    }

    qxtest::TempTargetRoot mRoot;
    std::unique_ptr<EngineProcess> mEngine;
    uint16_t mPort = 0;
};

// Every error status of the table is answered with a page built from the
// application's texts, and the engine goes on (a browser's /favicon.ico
// is one such request).
TEST_F(HttpEngine, ErrorStatusesAreAnsweredWithTheApplicationsPages) {
    ASSERT_NO_FATAL_FAILURE(Start("WebServer.TcpAccess=+127.0.0.1\r\nWebServer.MaxConnectionsPerClient=2\r\n"));
    const std::string longPiece(256, 'a');
    struct Case {
        std::string request;
        uint32_t from;
        const char* status;
        int part; // page part of the status
        std::string text;
    } cases[] = {
        {"GET /favicon.ico HTTP/1.0\r\n\r\n", kLoopback, "404 File Not Found", 7, "/favicon.ico"},
        {"GET /nope HTTP/1.0\r\n\r\n", kLoopback, "404 File Not Found", 7, "/nope"},
        {"GET / HTTX/1.0\r\n\r\n", kLoopback, "400 Bad Request", 3, ""},
        {"GET / HTTP/nan\r\n\r\n", kLoopback, "400 Bad Request", 3, ""},
        {"GET / HTTP/inf\r\n\r\n", kLoopback, "400 Bad Request", 3, ""},
        {"GET / HTTP/-1\r\n\r\n", kLoopback, "400 Bad Request", 3, ""},
        {"GET / HTTP/0x1p0\r\n\r\n", kLoopback, "400 Bad Request", 3, ""},
        {"GET / HTTP/1e0\r\n\r\n", kLoopback, "400 Bad Request", 3, ""},
        {"GET / HTTP/1.0\r\n\r\n", Local(2), "403 Forbidden", 5, "127.0.0.2"},
        {"GET /" + longPiece + " HTTP/1.0\r\n\r\n", kLoopback, "414 URI Too Long", 8, "/" + longPiece},
        {"DELETE / HTTP/1.0\r\n\r\n", kLoopback, "501 Method Not Implemented", 10, "DELETE / HTTP/1.0\r\n\r\n"},
        // Without the CGI bridge there is no POST.
        {"POST / HTTP/1.0\r\nContent-Length: 2\r\n\r\nab", kLoopback, "501 Method Not Implemented", 10,
         "POST / HTTP/1.0\r\nContent-Length: 2\r\n\r\n"},
    };
    for (const Case& c : cases) {
        const Reply r = Exchange(mPort, c.request, c.from);
        ASSERT_TRUE(r.connected) << mEngine->Output();
        EXPECT_EQ(StatusLine(r.bytes), std::string("HTTP/1.0 ") + c.status) << c.request.substr(0, 40);
        EXPECT_NE(r.bytes.find("\r\nContent-type: text/html\r\n"), std::string::npos) << r.bytes;
        const std::string statusText = std::string(c.status).substr(4);
        EXPECT_EQ(Body(r.bytes), ErrorPage(statusText, c.part, c.text)) << c.request.substr(0, 40);
        EXPECT_TRUE(r.eof) << c.request.substr(0, 40);
    }
    // 503: a client with two connections open asks on a third.
    const int a = qxtest::tcp::Connect(kLoopback, mPort, kReplyMs, Local(1));
    const int b = qxtest::tcp::Connect(kLoopback, mPort, kReplyMs, Local(1));
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_TRUE(WaitAccepted(std::size(cases) + 2)) << mEngine->Output();
    const Reply over = Exchange(mPort, "GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(StatusLine(over.bytes), "HTTP/1.0 503 Service Temporarily Overloaded") << mEngine->Output();
    EXPECT_EQ(Body(over.bytes), ErrorPage("Service Temporarily Overloaded", 3, ""));
    EXPECT_TRUE(over.eof);
    close(a);
    close(b);
    ASSERT_TRUE(WaitClosed(std::size(cases) + 3)) << mEngine->Output();
    // Still serving.
    EXPECT_EQ(StatusLine(Curl("/")), "HTTP/1.0 200 OK");
    StopCleanly();
}

// A URI of thousands of short pieces names nothing the drive could hold: it
// is answered as a shallow one with the same pieces would be (a piece that
// is refused or that asks for the remote-panel protocol counts wherever it
// stands), within the reply time, and the engine serves on.
TEST_F(HttpEngine, AURIOfThousandsOfPiecesIsAnsweredAtOnce) {
    ASSERT_NO_FATAL_FAILURE(Start(""));
    std::string deep;
    for (int i = 0; i < 8000; i++)
        deep += "/a";
    const std::string longPiece(256, 'b');
    struct Case {
        std::string uri;
        const char* status;
        int part; // page part of the status; 0: the remote-panel answer
        std::string text;
    } cases[] = {
        {deep, "404 File Not Found", 7, deep},
        {deep + "/", "404 File Not Found", 7, deep + "/"},
        {deep + "/../index.html", "404 File Not Found", 7, deep + "/../index.html"},
        {deep + "/" + longPiece, "414 URI Too Long", 8, deep + "/" + longPiece},
        {deep + "/%zz", "400 Bad Request", 3, ""},
        {deep + "/.QX_FrontPanelProtocol.rpvi7", "200 OK", 0, ""},
    };
    for (const Case& c : cases) {
        // The URI's end names the case (its page would fill the screen).
        const std::string which = "..." + c.uri.substr(c.uri.size() - 40);
        const Reply r = Exchange(mPort, "GET " + c.uri + " HTTP/1.0\r\n\r\n");
        ASSERT_TRUE(r.connected) << mEngine->Output();
        EXPECT_EQ(StatusLine(r.bytes), std::string("HTTP/1.0 ") + c.status) << which;
        const std::string statusText = std::string(c.status).substr(4);
        EXPECT_TRUE(Body(r.bytes) == (c.part ? ErrorPage(statusText, c.part, c.text) : ".Quorvex FPP")) << which;
        EXPECT_TRUE(r.eof) << which;
    }
    EXPECT_EQ(StatusLine(Curl("/")), "HTTP/1.0 200 OK");
    StopCleanly();
}

// Links in the document root are followed only while they stay in it: one
// that leads elsewhere on the drive (to the preference file, to the drive's
// top folder) finds nothing.
TEST_F(HttpEngine, LinksInTheDocumentRootStayInIt) {
    std::filesystem::create_directories(mRoot.Host("C/kq-rt/system/www/sub"));
    qxtest::WriteFile(Doc("sub/page.html"), "sub page");
    qxtest::WriteFile(mRoot.Host("C/secret.txt"), "do not serve");
    namespace fs = std::filesystem;
    fs::create_symlink("../../../kq-rt.ini", Doc("prefs.html"));
    fs::create_symlink("../../../secret.txt", Doc("secret.txt"));
    fs::create_symlink("../../..", Doc("top"));
    fs::create_symlink("sub/../../../../secret.txt", Doc("winding.txt"));
    fs::create_symlink("index.html", Doc("alias.html"));
    fs::create_symlink("sub", Doc("also"));
    ASSERT_NO_FATAL_FAILURE(Start(""));
    struct Case {
        const char* path;
        const char* status;
        const char* body;
    } cases[] = {
        {"/prefs.html", "HTTP/1.0 404 File Not Found", nullptr},
        {"/secret.txt", "HTTP/1.0 404 File Not Found", nullptr},
        {"/top/secret.txt", "HTTP/1.0 404 File Not Found", nullptr},
        {"/top/kq-rt.ini", "HTTP/1.0 404 File Not Found", nullptr},
        {"/winding.txt", "HTTP/1.0 404 File Not Found", nullptr},
        {"/alias.html", "HTTP/1.0 200 OK", "<html><body>home</body></html>"},
        {"/also/page.html", "HTTP/1.0 200 OK", "sub page"},
        {"/ALSO/PAGE.HTML", "HTTP/1.0 200 OK", "sub page"},
    };
    for (const Case& c : cases) {
        const std::string r = Curl(c.path);
        EXPECT_EQ(StatusLine(r), c.status) << c.path;
        EXPECT_EQ(r.find("do not serve"), std::string::npos) << c.path;
        EXPECT_EQ(r.find("WebServer.Enabled"), std::string::npos) << c.path;
        if (c.body) {
            EXPECT_EQ(Body(r), c.body) << c.path;
        }
    }
    StopCleanly();
}

// Each request finds its document as it is then: a file rewritten between
// two requests comes fresh (body, length and date), one removed is not
// found; a folder's index, a folder named without its "/", a missing name
// and a path that tries to leave the root are answered as always.
TEST_F(HttpEngine, EachRequestFindsTheDocumentAsItIsThen) {
    std::filesystem::create_directories(mRoot.Host("C/kq-rt/system/www/sub"));
    qxtest::WriteFile(Doc("sub/index.html"), "sub home");
    qxtest::WriteFile(mRoot.Host("C/secret.txt"), "do not serve");
    ASSERT_NO_FATAL_FAILURE(Start(""));
    const std::string file = Doc("news.txt");
    const struct Version {
        const char* body;
        time_t stamp;
        const char* date;
    } versions[] = {
        {"first", 784111777, "Sun, 6 Nov 1994 08:49:37 GMT"},
        {"second, longer", 784198177, "Mon, 7 Nov 1994 08:49:37 GMT"},
    };
    for (const Version& v : versions) {
        qxtest::WriteFile(file, v.body);
        const timeval stamp[2] = {{v.stamp, 0}, {v.stamp, 0}};
        ASSERT_EQ(utimes(file.c_str(), stamp), 0);
        const std::string r = Exchange(mPort, "GET /news.txt HTTP/1.0\r\n\r\n").bytes;
        EXPECT_EQ(StatusLine(r), "HTTP/1.0 200 OK");
        EXPECT_EQ(Body(r), v.body);
        EXPECT_NE(r.find("\r\nLast-modified: " + std::string(v.date) + "\r\nContent-type: text/plain\r\n" +
                         "Content-length: " + std::to_string(std::strlen(v.body)) + "\r\n\r\n"),
                  std::string::npos)
            << r;
    }
    ASSERT_EQ(unlink(file.c_str()), 0);
    struct Case {
        const char* path;
        const char* status;
        const char* body;
    } cases[] = {
        {"/news.txt", "HTTP/1.0 404 File Not Found", nullptr},
        {"/sub/", "HTTP/1.0 200 OK", "sub home"},
        {"/sub", "HTTP/1.0 404 File Not Found", nullptr},
        {"/", "HTTP/1.0 200 OK", "<html><body>home</body></html>"},
        {"/nothing/here.html", "HTTP/1.0 404 File Not Found", nullptr},
        {"/../../../secret.txt", "HTTP/1.0 404 File Not Found", nullptr},
        {"/sub/%2e%2e/%2e%2e/%2e%2e/%2e%2e/secret.txt", "HTTP/1.0 404 File Not Found", nullptr},
    };
    for (const Case& c : cases) {
        const std::string r = Exchange(mPort, std::string("GET ") + c.path + " HTTP/1.0\r\n\r\n").bytes;
        EXPECT_EQ(StatusLine(r), c.status) << c.path;
        EXPECT_EQ(r.find("do not serve"), std::string::npos) << c.path;
        if (c.body) {
            EXPECT_EQ(Body(r), c.body) << c.path;
        }
    }
    StopCleanly();
}

// Clients over the cap read their 503 and the end of the stream, never a
// reset, while the connections under the cap download whole.
TEST_F(HttpEngine, ClientsOverTheCapReadTheir503) {
    const std::string big(256 * 1024, 'z');
    ASSERT_NO_FATAL_FAILURE(Start(""));
    qxtest::WriteFile(Doc("big.bin"), big);
    // Idle connections fill the cap of 16 requests (four clients of four each).
    std::vector<int> idle;
    for (int i = 0; i < 16; i++) {
        idle.push_back(qxtest::tcp::Connect(kLoopback, mPort, kReplyMs, Local(10 + i / 4)));
        ASSERT_GE(idle.back(), 0);
    }
    ASSERT_TRUE(WaitAccepted(16)) << mEngine->Output();
    // Eight more at once, each sending its request whole before the server
    // has taken the connection: all answered 503, every answer readable.
    std::vector<std::future<Reply>> over;
    for (int i = 0; i < 8; i++)
        over.push_back(std::async(std::launch::async, [&, i] {
            return Exchange(mPort, "GET /big.bin HTTP/1.0\r\nUser-Agent: test\r\n\r\n", Local(30 + i));
        }));
    for (auto& f : over) {
        const Reply r = f.get();
        EXPECT_FALSE(r.reset) << r.bytes.size();
        EXPECT_TRUE(r.eof);
        EXPECT_EQ(StatusLine(r.bytes), "HTTP/1.0 503 Service Temporarily Overloaded");
        EXPECT_EQ(Body(r.bytes), ErrorPage("Service Temporarily Overloaded", 3, ""));
    }
    for (int fd : idle)
        close(fd);
    ASSERT_TRUE(WaitClosed(24)) << mEngine->Output();
    // Downloads at once, under the cap: whole, and ended without a reset.
    std::vector<std::future<Reply>> many;
    for (int i = 0; i < 12; i++)
        many.push_back(std::async(std::launch::async,
                                  [&, i] { return Exchange(mPort, "GET /big.bin HTTP/1.0\r\n\r\n", Local(40 + i)); }));
    for (auto& f : many) {
        const Reply r = f.get();
        EXPECT_FALSE(r.reset);
        EXPECT_TRUE(r.eof);
        EXPECT_EQ(StatusLine(r.bytes), "HTTP/1.0 200 OK");
        EXPECT_TRUE(Body(r.bytes) == big) << Body(r.bytes).size();
    }
    StopCleanly();
}

// A client that asks for a large file and reads none of it holds no one
// else: while its reply waits in the server's queues (and the socket's
// buffers are full), small requests on other connections are answered
// whole, and the slow client still gets its file once it reads.
TEST_F(HttpEngine, ASlowClientOfALargeFileHoldsNoOneElse) {
    const std::string big(1024 * 1024, 'b');
    const std::string small(1024, 's');
    ASSERT_NO_FATAL_FAILURE(Start(""));
    qxtest::WriteFile(Doc("big.bin"), big);
    qxtest::WriteFile(Doc("small.html"), small);
    const int slow = qxtest::tcp::Connect(kLoopback, mPort, kReplyMs, Local(60));
    ASSERT_GE(slow, 0);
    // A receive buffer far below the file, so that the reply fills it and
    // waits (big enough for full-sized segments: a window below one would
    // make TCP itself crawl once the client reads).
    const int buffer = 64 * 1024;
    setsockopt(slow, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    const std::string get = "GET /big.bin HTTP/1.0\r\n\r\n";
    ASSERT_TRUE(qxtest::tcp::SendAll(slow, get.data(), get.size(), kReplyMs));
    // The reply has begun: its first bytes are here.
    pollfd p{slow, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, kReplyMs), 1);
    for (int i = 0; i < 3; i++) {
        const Reply r = Exchange(mPort, "GET /small.html HTTP/1.0\r\n\r\n", Local(61 + i));
        EXPECT_TRUE(r.eof) << i;
        EXPECT_EQ(StatusLine(r.bytes), "HTTP/1.0 200 OK") << i;
        EXPECT_TRUE(Body(r.bytes) == small) << i << ": " << Body(r.bytes).size();
    }
    Reply whole;
    ReadToEnd(slow, &whole, kReplyMs);
    close(slow);
    EXPECT_TRUE(whole.eof);
    EXPECT_EQ(StatusLine(whole.bytes), "HTTP/1.0 200 OK");
    EXPECT_TRUE(Body(whole.bytes) == big) << Body(whole.bytes).size();
    StopCleanly();
}

// A client that sent its whole request and nothing more is let go as soon
// as its answer is on its way: the server closes its side without waiting
// for the client's end, and the client still reads every byte of the
// answer, then the end of the stream, never a reset. A client that sends
// more after its request is read to its end before the close instead,
// however long its answer takes: what it sent never meets a close, which
// would reset the connection under the answer.
TEST_F(HttpEngine, AnAnswerArrivesWholeBeforeTheEndOfTheStream) {
    const std::string small(1024, 's');
    const std::string big(1024 * 1024, 'b');
    ASSERT_NO_FATAL_FAILURE(Start("WebServer.MaxConnectionsPerClient=64\r\n"));
    qxtest::WriteFile(Doc("small.html"), small);
    qxtest::WriteFile(Doc("big.bin"), big);
    size_t closed = 0;
    // The server's close comes before the client reads anything.
    for (int i = 0; i < 3; ++i) {
        const int fd = qxtest::tcp::Connect(kLoopback, mPort, kReplyMs, Local(100 + i));
        ASSERT_GE(fd, 0);
        const std::string get = "GET /small.html HTTP/1.0\r\n\r\n";
        ASSERT_TRUE(qxtest::tcp::SendAll(fd, get.data(), get.size(), kReplyMs));
        EXPECT_TRUE(WaitClosed(++closed)) << i << "\n" << mEngine->Output();
        Reply r;
        ReadToEnd(fd, &r, kReplyMs);
        close(fd);
        EXPECT_TRUE(r.eof && !r.reset) << i;
        EXPECT_EQ(StatusLine(r.bytes), "HTTP/1.0 200 OK") << i;
        EXPECT_TRUE(Body(r.bytes) == small) << i << ": " << Body(r.bytes).size();
    }
    // A large answer, read as it comes.
    for (int i = 0; i < 2; ++i) {
        const Reply r = Exchange(mPort, "GET /big.bin HTTP/1.0\r\n\r\n", Local(110 + i));
        EXPECT_TRUE(r.eof && !r.reset) << i;
        EXPECT_EQ(StatusLine(r.bytes), "HTTP/1.0 200 OK") << i;
        EXPECT_TRUE(Body(r.bytes) == big) << i << ": " << Body(r.bytes).size();
    }
    EXPECT_TRUE(WaitClosed(closed += 2)) << mEngine->Output();
    // Bytes after the request: with it, and once the answer has begun. The
    // server keeps the connection until the client's end, which comes only
    // after the client has read the whole answer.
    for (int late = 0; late < 2; ++late) {
        const int fd = qxtest::tcp::Connect(kLoopback, mPort, kReplyMs, Local(120 + late));
        ASSERT_GE(fd, 0);
        const std::string get = std::string("GET /big.bin HTTP/1.0\r\n\r\n") + (late ? "" : "more bytes");
        ASSERT_TRUE(qxtest::tcp::SendAll(fd, get.data(), get.size(), kReplyMs));
        Reply r;
        if (late) {
            pollfd p{fd, POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, kReplyMs), 1);
            ASSERT_TRUE(qxtest::tcp::SendAll(fd, "more bytes", 10, kReplyMs));
        }
        ReadToEnd(fd, &r, kReplyMs);
        EXPECT_TRUE(r.eof && !r.reset) << late << (r.reset ? ": reset" : "");
        EXPECT_EQ(StatusLine(r.bytes), "HTTP/1.0 200 OK") << late;
        EXPECT_TRUE(Body(r.bytes) == big) << late << ": " << Body(r.bytes).size();
        close(fd);
        EXPECT_TRUE(WaitClosed(++closed)) << late << "\n" << mEngine->Output();
    }
    StopCleanly();
}

// Many clients at once, from threads of their own: some send their request
// in two pieces, some leave before asking anything, some before reading the
// reply. Every request is answered whole, and every connection the server
// took is closed again (the end of each stream reaches it), while it goes
// on serving.
TEST_F(HttpEngine, ManyClientsAtOnceAreEachAnsweredWhole) {
    constexpr int kClients = 12;
    constexpr int kRounds = 6;
    const std::string page(1500, 'p');
    ASSERT_NO_FATAL_FAILURE(Start("WebServer.MaxConnectionsPerClient=64\r\n"));
    qxtest::WriteFile(Doc("page.html"), page);
    std::atomic<int> answered{0}, connections{0};
    std::vector<std::string> failures(kClients);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&, c] {
            for (int round = 0; round < kRounds && failures[size_t(c)].empty(); ++round) {
                const int fd = qxtest::tcp::Connect(kLoopback, mPort, kReplyMs, Local(70 + c));
                if (fd < 0) {
                    failures[size_t(c)] = "no connection";
                    break;
                }
                connections++;
                const int kind = (c + round) % 4;
                if (kind == 0) { // leaves at once
                    close(fd);
                    continue;
                }
                const std::string get =
                    "GET /page.html HTTP/1.0\r\nUser-Agent: client " + std::to_string(c) + "\r\n\r\n";
                const size_t cut = kind == 1 ? 9 : get.size();
                bool sent = qxtest::tcp::SendAll(fd, get.data(), cut, kReplyMs);
                sent = sent &&
                       (cut == get.size() || qxtest::tcp::SendAll(fd, get.data() + cut, get.size() - cut, kReplyMs));
                if (kind == 3) { // leaves before reading the reply
                    close(fd);
                    continue;
                }
                Reply r;
                if (sent) ReadToEnd(fd, &r, kReplyMs);
                close(fd);
                if (!r.eof || StatusLine(r.bytes) != "HTTP/1.0 200 OK" || Body(r.bytes) != page) {
                    failures[size_t(c)] = "round " + std::to_string(round) + ": " + StatusLine(r.bytes) + " (" +
                                          std::to_string(r.bytes.size()) + " bytes)";
                    break;
                }
                answered++;
            }
        });
    for (std::thread& t : clients)
        t.join();
    for (int c = 0; c < kClients; ++c)
        EXPECT_EQ(failures[size_t(c)], "") << "client " << c;
    int asked = 0; // the rounds of kinds 1 and 2
    for (int c = 0; c < kClients; ++c)
        for (int round = 0; round < kRounds; ++round)
            asked += (c + round) % 4 == 1 || (c + round) % 4 == 2 ? 1 : 0;
    EXPECT_EQ(answered.load(), asked);
    EXPECT_TRUE(WaitClosed(size_t(connections.load()))) << mEngine->Output();
    const Reply after = Exchange(mPort, "GET /page.html HTTP/1.0\r\n\r\n");
    EXPECT_EQ(StatusLine(after.bytes), "HTTP/1.0 200 OK");
    StopCleanly();
}

// Clients that read their reply and close their end late (as loaded
// clients do) leave the connection lingering on the server's side. Three
// times the server's share of them in a row, each keeping its end open
// until the last is served: every one is answered whole, none is accepted
// only to be closed unread.
TEST_F(HttpEngine, ClientsThatCloseLateDoNotKeepNewOnesOut) {
    constexpr int kClients = 72; // the HTTP server's share of watched sockets is 24
    ASSERT_NO_FATAL_FAILURE(Start("WebServer.MaxConnectionsPerClient=64\r\n"));
    std::vector<int> held;
    int served = 0;
    for (int c = 0; c < kClients; ++c) {
        const int fd = qxtest::tcp::Connect(kLoopback, mPort, kReplyMs, Local(90));
        ASSERT_GE(fd, 0) << "client " << c;
        held.push_back(fd);
        const std::string get = "GET /index.html HTTP/1.0\r\n\r\n";
        Reply r;
        if (qxtest::tcp::SendAll(fd, get.data(), get.size(), kReplyMs)) ReadToEnd(fd, &r, kReplyMs);
        EXPECT_TRUE(r.eof && StatusLine(r.bytes) == "HTTP/1.0 200 OK" &&
                    Body(r.bytes) == "<html><body>home</body></html>")
            << "client " << c << ": " << StatusLine(r.bytes) << " (" << r.bytes.size() << " bytes"
            << (r.reset ? ", reset" : "") << ")";
        served += StatusLine(r.bytes) == "HTTP/1.0 200 OK" ? 1 : 0;
    }
    EXPECT_EQ(served, kClients);
    for (int fd : held)
        close(fd);
    EXPECT_TRUE(WaitClosed(size_t(kClients))) << mEngine->Output();
    EXPECT_EQ(StatusLine(Exchange(mPort, "GET /index.html HTTP/1.0\r\n\r\n").bytes), "HTTP/1.0 200 OK");
    StopCleanly();
}

// A client that sends its header a line at a time is cut off at the
// header's deadline, long before the request's, and one client gets no more
// connections than its share while another is still served.
TEST_F(HttpEngine, SlowHeadersAndGreedyClientsAreBounded) {
    ASSERT_NO_FATAL_FAILURE(Start("WebServer.HeaderTimeout=2\r\nWebServer.RequestTimeout=120\r\n"
                                  "WebServer.Timeout=60\r\nWebServer.MaxConnectionsPerClient=3\r\n"));
    // A header line every 100 ms: without its own deadline the header would
    // go on for 40 s, within every other bound.
    Reply drip;
    int sent = 0;
    {
        const int fd = qxtest::tcp::Connect(kLoopback, mPort, kReplyMs, Local(7));
        ASSERT_GE(fd, 0);
        std::string line = "GET / HTTP/1.0\r\n";
        for (; sent < 400; sent++) {
            if (!qxtest::tcp::SendAll(fd, line.data(), line.size(), kReplyMs)) break;
            line = "X-Drip: 1\r\n";
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) == 1) break; // the server answered or ended the stream
        }
        ReadToEnd(fd, &drip, kReplyMs);
        close(fd);
    }
    EXPECT_LT(sent, 400);
    EXPECT_TRUE(drip.eof || drip.reset);
    EXPECT_TRUE(drip.bytes.empty()) << drip.bytes;
    // Ended by the header's deadline, no other bound.
    EXPECT_TRUE(mEngine->WaitOutput("no complete request header from 127.0.0.7", kReplyMs)) << mEngine->Output();

    // Three open connections of one client; its fourth gets 503, another
    // client's request is served.
    std::vector<int> held;
    for (int i = 0; i < 3; i++) {
        held.push_back(qxtest::tcp::Connect(kLoopback, mPort, kReplyMs, Local(8)));
        ASSERT_GE(held.back(), 0);
    }
    ASSERT_TRUE(WaitAccepted(4)) << mEngine->Output();
    EXPECT_EQ(StatusLine(Exchange(mPort, "GET / HTTP/1.0\r\n\r\n", Local(8)).bytes),
              "HTTP/1.0 503 Service Temporarily Overloaded");
    EXPECT_EQ(StatusLine(Exchange(mPort, "GET / HTTP/1.0\r\n\r\n", Local(9)).bytes), "HTTP/1.0 200 OK");
    for (int fd : held)
        close(fd);
    StopCleanly();
}

// The CGI bridge: with "HTTP Server" running and POST enabled, IsCGI.vi of
// the application folder sees each file request; what it claims goes to
// CGIBridge.vi with its connection (closed by the server once the VI has
// finished), the rest is served as files.
TEST_F(HttpEngine, TheCGIBridgeVIsTakeTheRequestsTheyClaim) {
    std::filesystem::create_directories(mRoot.Host("C/kq-rt/system"));
    for (const char* vi : {"HTTP Server", "IsCGI.vi", "CGIBridge.vi"})
        std::filesystem::copy_file(std::string(VI_FIXTURE_DIR) + "/" + vi,
                                   mRoot.Host(std::string("C/kq-rt/system/") + vi));
    qxtest::WriteFile(Doc("cgi/run"), "the file, not the bridge");
    const std::string enable = vifixture::DefaultTokenNames().at(357);
    ASSERT_NO_FATAL_FAILURE(Start(enable + "=True\r\nAutoLaunchVIs=\"C:\\kq-rt\\system\\HTTP Server\"\r\n"));
    ASSERT_TRUE(mEngine->WaitOutput("AutoLaunch VI C:\\kq-rt\\system\\HTTP Server loaded and started", kStartMs))
        << mEngine->Output();

    // Not claimed: the file, for GET and POST alike.
    EXPECT_EQ(Body(Exchange(mPort, "GET /index.html HTTP/1.0\r\n\r\n").bytes), "<html><body>home</body></html>");
    EXPECT_EQ(Body(Exchange(mPort, "POST /index.html HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc").bytes),
              "<html><body>home</body></html>");
    EXPECT_EQ(mEngine->Occurrences("handed to CGIBridge.vi"), 0u) << mEngine->Output();

    // Claimed: the bridge owns the connection; nothing of the file comes.
    // The fixture's bridge writes its answer and leaves the connection open:
    // once it has finished, the server closes it.
    for (const std::string req :
         {"POST /cgi/run HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello", "GET /cgi/run?x=1 HTTP/1.0\r\n\r\n"}) {
        const size_t before = mEngine->Occurrences("handed to CGIBridge.vi");
        const int fd = qxtest::tcp::Connect(kLoopback, mPort, kReplyMs, kLoopback);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(qxtest::tcp::SendAll(fd, req.data(), req.size(), kReplyMs));
        ASSERT_TRUE(mEngine->WaitOutput("handed to CGIBridge.vi", kReplyMs, before + 1)) << mEngine->Output();
        Reply r;
        ReadToEnd(fd, &r, kReplyMs);
        EXPECT_EQ(r.bytes, kBridgeAnswer) << req;
        EXPECT_TRUE(r.eof) << req;
        close(fd);
    }
    EXPECT_EQ(mEngine->Output().find("could not be called"), std::string::npos) << mEngine->Output();
    StopCleanly();
    // A stop with the "HTTP Server" VI running is an orderly one.
    EXPECT_EQ(mEngine->Output().find("Internal Error"), std::string::npos) << mEngine->Output();
}

// With the CGI bridge on, a request costs the engine no memory once it is
// answered: what IsCGI.vi and CGIBridge.vi were given (the header, a POST's
// body) is given back after each call. The memory in use, read when the
// server is quiet, grows no more over 2N requests than over N.
TEST_F(HttpEngine, TheCGIBridgeKeepsNoMemoryPerRequest) {
    ASSERT_NO_FATAL_FAILURE(StartWithBridge(HostProtocolOnLoopback()));
    qxtest::HostClient h;
    ASSERT_TRUE(h.Connect(kLoopback, HostPort(), kReplyMs)) << mEngine->Output();
    qxtest::TargetRecord rec;
    ASSERT_TRUE(h.Login("", &rec, kReplyMs)) << mEngine->Output();
    const std::string pad = "X-Pad: " + std::string(5000, 'p') + "\r\n";
    const std::string body(20000, 'b');
    // A round: a file the bridge is asked about, a GET and a POST it claims.
    const auto round = [&] {
        const Reply file = Exchange(mPort, "GET /index.html HTTP/1.0\r\n" + pad + "\r\n");
        EXPECT_EQ(StatusLine(file.bytes), "HTTP/1.0 200 OK");
        for (const std::string& req : {"GET /cgi/run HTTP/1.0\r\n" + pad + "\r\n",
                                       "POST /cgi/run HTTP/1.0\r\nContent-Length: 20000\r\n" + pad + "\r\n" + body}) {
            const Reply r = Exchange(mPort, req);
            EXPECT_TRUE(r.eof && r.bytes == kBridgeAnswer) << r.bytes.substr(0, 80);
        }
    };
    constexpr int kN = 12;
    int done = 0;
    // Quiet: every connection taken so far is closed.
    const auto quietAfter = [&](int rounds) {
        for (int i = 0; i < rounds; i++)
            round();
        done += rounds;
        ASSERT_TRUE(WaitClosed(size_t(done) * 3)) << mEngine->Output();
    };
    ASSERT_NO_FATAL_FAILURE(quietAfter(3)); // the VIs loaded, the caches warm
    int64_t m0 = 0, m1 = 0, m2 = 0;
    ASSERT_TRUE(MemoryInUse(&h, &m0)) << mEngine->Output();
    ASSERT_NO_FATAL_FAILURE(quietAfter(kN));
    ASSERT_TRUE(MemoryInUse(&h, &m1));
    ASSERT_NO_FATAL_FAILURE(quietAfter(kN));
    ASSERT_TRUE(MemoryInUse(&h, &m2));
    // Kept per request, the second N rounds would add as much as the first:
    // at least the headers and bodies given to the VIs (~ 7 x 5 KB + 40 KB a
    // round). Slack of the heap does not grow with N.
    const int64_t perRoundKept = 5 * 5000 + 2 * 20000;
    EXPECT_LT(m2 - m1, kN * perRoundKept / 4) << m0 << " " << m1 << " " << m2;
    EXPECT_LT(m2 - m0, kN * perRoundKept / 2) << m0 << " " << m1 << " " << m2;
    EXPECT_EQ(mEngine->Output().find("could not be called"), std::string::npos) << mEngine->Output();
    StopCleanly();
}

// Requests that arrive together as the server's very first CGI traffic,
// while IsCGI.vi and CGIBridge.vi are still to be loaded, are each decided
// by IsCGI.vi and answered by the bridge: none is served as a file (404).
TEST_F(HttpEngine, TheFirstCGIRequestsArrivingTogetherAreAllAnsweredByTheBridge) {
    ASSERT_NO_FATAL_FAILURE(StartWithBridge(""));
    constexpr int kTogether = 4;
    std::vector<int> fds;
    for (int i = 0; i < kTogether; ++i) {
        const int fd = qxtest::tcp::Connect(kLoopback, mPort, kReplyMs, kLoopback);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
    }
    // Every request whole on its way before any reply is read.
    for (int i = 0; i < kTogether; ++i) {
        const std::string req = "GET /cgi/first?n=" + std::to_string(i) + " HTTP/1.0\r\n\r\n";
        ASSERT_TRUE(qxtest::tcp::SendAll(fds[size_t(i)], req.data(), req.size(), kReplyMs));
    }
    for (int i = 0; i < kTogether; ++i) {
        Reply r;
        ReadToEnd(fds[size_t(i)], &r, kReplyMs);
        close(fds[size_t(i)]);
        EXPECT_EQ(r.bytes, kBridgeAnswer) << i << "\n" << mEngine->Output();
        EXPECT_TRUE(r.eof) << i;
    }
    EXPECT_EQ(mEngine->Occurrences("handed to CGIBridge.vi"), size_t(kTogether)) << mEngine->Output();
    StopCleanly();
}

// A bridge call that waits for its client (a path under "/cgi/hold": the
// fixture CGIBridge.vi answers once the client has sent one more byte)
// holds no one else. CGIBridge.vi takes one call at a time: a second
// claimed request waits for its call, a third finds the two places
// WebServer.MaxCGIConnections allows taken and is answered 503, and files
// are served throughout. Once the first call has ended the second is made,
// and after it the bridge answers again.
TEST_F(HttpEngine, ASlowBridgeCallHoldsNoOtherClient) {
    ASSERT_NO_FATAL_FAILURE(StartWithBridge("WebServer.MaxCGIConnections=2\r\n"));
    // The VIs loaded first: one request answered by the bridge.
    EXPECT_EQ(Exchange(mPort, "GET /cgi/warm HTTP/1.0\r\n\r\n").bytes, kBridgeAnswer) << mEngine->Output();
    // IsCGI.vi has seen a request (its call has ended) once the engine says
    // so; the request is lent to the bridge right after. What the engine
    // said of the first request is all there once it has closed it.
    const auto claimed = [&](size_t count) { return mEngine->WaitOutput("Call Instrument Finished", kReplyMs, count); };
    ASSERT_TRUE(WaitClosed(1)) << mEngine->Output();
    const size_t seen = mEngine->Occurrences("Call Instrument Finished");
    const auto fileServed = [&] {
        const Reply file = Exchange(mPort, "GET /index.html HTTP/1.0\r\n\r\n");
        EXPECT_EQ(StatusLine(file.bytes), "HTTP/1.0 200 OK") << mEngine->Output();
        EXPECT_EQ(Body(file.bytes), "<html><body>home</body></html>");
    };
    int held[2];
    for (int i = 0; i < 2; ++i) {
        held[i] = qxtest::tcp::Connect(kLoopback, mPort, kReplyMs, kLoopback);
        ASSERT_GE(held[i], 0);
        const std::string req = "GET /cgi/hold" + std::to_string(i) + " HTTP/1.0\r\n\r\n";
        ASSERT_TRUE(qxtest::tcp::SendAll(held[i], req.data(), req.size(), kReplyMs));
        ASSERT_TRUE(claimed(seen + size_t(i) + 1)) << mEngine->Output();
        // The first call waits for its client, the second for the first.
        fileServed();
    }
    EXPECT_EQ(StatusLine(Exchange(mPort, "GET /cgi/third HTTP/1.0\r\n\r\n").bytes),
              "HTTP/1.0 503 Service Temporarily Overloaded")
        << mEngine->Output();
    // Nothing has come on the held connections.
    for (int fd : held) {
        char b;
        EXPECT_EQ(recv(fd, &b, 1, MSG_DONTWAIT), -1);
        EXPECT_EQ(errno, EAGAIN);
    }
    // The bytes the calls wait for: the first call ends, then the second
    // is made and finds its byte.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(send(held[i], "x", 1, MSG_NOSIGNAL), 1);
        Reply r;
        ReadToEnd(held[i], &r, kReplyMs);
        EXPECT_EQ(r.bytes, kBridgeAnswer) << i << "\n" << mEngine->Output();
        EXPECT_TRUE(r.eof) << i;
        close(held[i]);
    }
    // The server closed each connection once it had learnt of its call's
    // end (the fixture leaves it open): both places are free again.
    EXPECT_EQ(Exchange(mPort, "GET /cgi/another HTTP/1.0\r\n\r\n").bytes, kBridgeAnswer) << mEngine->Output();
    EXPECT_EQ(mEngine->Output().find("could not be called"), std::string::npos) << mEngine->Output();
    StopCleanly();
}

// A stop while a bridge call waits for its client is an orderly one: the
// connection is closed under the call, whose read ends with it, the call
// runs to its end and its reference is given up before the shutdown's
// clean-up disposes of the VI and its proxy callers, and the engine quits
// with exit code 0 and no internal error.
TEST_F(HttpEngine, AStopWhileABridgeCallWaitsIsOrderly) {
    ASSERT_NO_FATAL_FAILURE(StartWithBridge(""));
    const int fd = qxtest::tcp::Connect(kLoopback, mPort, kReplyMs, kLoopback);
    ASSERT_GE(fd, 0);
    const std::string req = "GET /cgi/hold HTTP/1.0\r\n\r\n";
    ASSERT_TRUE(qxtest::tcp::SendAll(fd, req.data(), req.size(), kReplyMs));
    ASSERT_TRUE(mEngine->WaitOutput("handed to CGIBridge.vi", kReplyMs)) << mEngine->Output();
    StopCleanly();
    Reply r;
    ReadToEnd(fd, &r, kReplyMs);
    EXPECT_TRUE(r.bytes.empty()) << r.bytes;
    EXPECT_TRUE(r.eof || r.reset);
    close(fd);
    EXPECT_EQ(mEngine->Output().find("AddressSanitizer"), std::string::npos) << mEngine->Output();
    EXPECT_EQ(mEngine->Output().find("Internal Error"), std::string::npos) << mEngine->Output();
}

// Error pages repeat the request header (500, 501) but never the client's
// credentials: "Authorization", "Proxy-Authorization" and "Cookie" lines
// are left out, whatever their case; the other lines are repeated.
TEST_F(HttpEngine, ErrorPagesLeaveOutTheClientsCredentials) {
    ASSERT_NO_FATAL_FAILURE(Start(""));
    const std::string req = "PUT / HTTP/1.0\r\nAuthorization: Basic c2VjcmV0\r\nX-Other: visible\r\n"
                            "cookie: session=s3cret\r\nProxy-Authorization: Basic cHJveHk=\r\n\r\n";
    const Reply r = Exchange(mPort, req);
    EXPECT_EQ(StatusLine(r.bytes), "HTTP/1.0 501 Method Not Implemented");
    EXPECT_EQ(Body(r.bytes), ErrorPage("Method Not Implemented", 10, "PUT / HTTP/1.0\r\nX-Other: visible\r\n\r\n"));
    for (const char* secret : {"c2VjcmV0", "s3cret", "cHJveHk"})
        EXPECT_EQ(r.bytes.find(secret), std::string::npos) << secret;
    StopCleanly();
}

// One access-log line holds at most 1 KiB of what the client sent, marked
// when cut: a long request line of bytes that are each logged as four
// cannot make the log grow faster than the requests come.
TEST_F(HttpEngine, TheAccessLogKeepsABoundedPartOfALongRequest) {
    const std::string logHost = mRoot.Host("C/kq-rt/system/access.log");
    ASSERT_NO_FATAL_FAILURE(
        Start("WebServer.LogEnabled=True\r\nWebServer.LogPath=\"C:\\kq-rt\\system\\access.log\"\r\n"));
    const std::string line = "GET /" + std::string(12000, '\x01') + " HTTP/1.0";
    constexpr int kRequests = 5;
    for (int i = 0; i < kRequests; i++)
        EXPECT_TRUE(Exchange(mPort, line + "\r\n\r\n").eof);
    EXPECT_EQ(StatusLine(Exchange(mPort, "GET /index.html HTTP/1.0\r\n\r\n").bytes), "HTTP/1.0 200 OK");
    std::string log;
    ASSERT_TRUE(qxtest::WaitUntil(
        [&] {
            log = qxtest::ReadFile(logHost);
            return log.find("\"GET /index.html HTTP/1.0\"") != std::string::npos;
        },
        kReplyMs))
        << log;
    size_t lines = 0, cut = 0;
    for (size_t at = 0; at < log.size();) {
        size_t e = log.find("\r\n", at);
        if (e == std::string::npos) e = log.size();
        const std::string l = log.substr(at, e - at);
        EXPECT_LE(l.size(), 1024u + 200u) << l.substr(0, 100);
        lines++;
        cut += l.find("\\x01\\x01") != std::string::npos && l.find("(cut: ") != std::string::npos;
        at = e + 2;
    }
    EXPECT_EQ(cut, size_t(kRequests)) << log.substr(0, 2000);
    EXPECT_LT(log.size(), size_t(kRequests + 1) * 1300) << lines;
    StopCleanly();
}

// Requests whose lines end in a bare LF (typed by hand, some scripts) are
// answered as those ending in CR LF, without waiting for a header time-out
// (here far beyond the test's own bound).
TEST_F(HttpEngine, RequestsWithBareLineFeedsAreAnswered) {
    ASSERT_NO_FATAL_FAILURE(Start("WebServer.HeaderTimeout=600\r\nWebServer.RequestTimeout=600\r\n"
                                  "WebServer.Timeout=600\r\n"));
    const std::string home = "<html><body>home</body></html>";
    for (const std::string req : {"GET /index.html HTTP/1.0\n\n", "GET /index.html HTTP/1.0\r\nAccept: */*\n\r\n",
                                  "GET /index.html HTTP/1.0\nUser-Agent: x\r\n\n"}) {
        const Reply r = Exchange(mPort, req);
        EXPECT_EQ(StatusLine(r.bytes), "HTTP/1.0 200 OK") << req;
        EXPECT_EQ(Body(r.bytes), home) << req;
        EXPECT_TRUE(r.eof) << req;
    }
    // A request line without a version, ended by a bare LF: the body alone.
    const Reply old = Exchange(mPort, "GET /index.html\n");
    EXPECT_EQ(old.bytes, home);
    EXPECT_TRUE(old.eof);
    StopCleanly();
}

// The sockets the engine process holds (its open descriptors that are
// sockets): the host side of the network runs in it.
size_t EngineSockets(pid_t pid) {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code lec;
        const std::string target = std::filesystem::read_symlink(e.path(), lec).string();
        n += target.rfind("socket:", 0) == 0;
    }
    return n;
}

// A client that keeps reading, slowly and steadily, gets the whole file:
// the write time-out counts from the client's last progress, not from the
// start of a write that waits for the system's send buffer to drain.
TEST_F(HttpEngine, ASteadilySlowReaderGetsTheWholeFile) {
    constexpr size_t kSize = 5 << 20;
    std::string file(kSize, 'f');
    for (size_t i = 0; i < kSize; i += 4096)
        file[i] = char('a' + (i / 4096) % 26);
    qxtest::WriteFile(Doc("big.bin"), file);
    ASSERT_NO_FATAL_FAILURE(Start("WebServer.Timeout=2\r\n"));
    const int fd = qxtest::tcp::Connect(kLoopback, mPort, kReplyMs, kLoopback);
    ASSERT_GE(fd, 0);
    const int small = 65536;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const std::string req = "GET /big.bin HTTP/1.0\r\n\r\n";
    ASSERT_TRUE(qxtest::tcp::SendAll(fd, req.data(), req.size(), kReplyMs));
    // 16 KiB every 40 ms (400 KB/s), steadily: each read waits for the
    // pace's next step, or for the bytes. (A write of the server that waited
    // for the system's send buffer to drain by a third timed out.)
    Reply r;
    const auto deadline = Clock::now() + std::chrono::milliseconds(4 * kReplyMs);
    auto next = Clock::now();
    while (Clock::now() < deadline) {
        pollfd p{fd, 0, 0};
        const int pace = int(std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count());
        if (pace > 0) {
            poll(&p, 1, pace); // nothing asked: the pace's wait
            continue;
        }
        char b[16384];
        const ssize_t n = recv(fd, b, sizeof b, 0);
        if (n > 0) {
            r.bytes.append(b, size_t(n));
            next = Clock::now() + std::chrono::milliseconds(40);
            continue;
        }
        if (n == 0) {
            r.eof = true;
            break;
        }
        if (errno == ECONNRESET) {
            r.reset = true;
            break;
        }
        p.events = POLLIN;
        poll(&p, 1, qxtest::tcp::RemainingMs(deadline));
    }
    close(fd);
    // Never a part of it followed by a clean end.
    const std::string body = Body(r.bytes);
    EXPECT_FALSE(r.eof && body.size() < kSize) << body.size() << " of " << kSize;
    EXPECT_TRUE(r.eof) << "reset " << r.reset << " after " << body.size() << "\n" << mEngine->Output().substr(0, 4000);
    EXPECT_EQ(body.size(), kSize);
    EXPECT_TRUE(body == file);
    StopCleanly();
}

// Clients that ask for a large file and never read: once the write time-out
// has passed without progress, each connection is reset (the client reads
// an error, never a clean end) and the engine holds no socket for it, while
// the clients still hold theirs. The engine serves on.
TEST_F(HttpEngine, ClientsThatNeverReadAreResetAndHoldNoSocket) {
    qxtest::WriteFile(Doc("big.bin"), std::string(5 << 20, 'g'));
    ASSERT_NO_FATAL_FAILURE(Start("WebServer.Timeout=2\r\n"));
    const pid_t pid = mEngine->SpawnedPid();
    EXPECT_EQ(StatusLine(Exchange(mPort, "GET /index.html HTTP/1.0\r\n\r\n").bytes), "HTTP/1.0 200 OK");
    ASSERT_TRUE(WaitClosed(1)) << mEngine->Output();
    const size_t baseline = EngineSockets(pid);
    constexpr int kClients = 4;
    std::vector<int> fds;
    for (int i = 0; i < kClients; i++) {
        const int fd = qxtest::tcp::Connect(kLoopback, mPort, kReplyMs, Local(10 + i));
        ASSERT_GE(fd, 0);
        const int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        const std::string req = "GET /big.bin HTTP/1.0\r\n\r\n";
        ASSERT_TRUE(qxtest::tcp::SendAll(fd, req.data(), req.size(), kReplyMs));
        fds.push_back(fd);
    }
    ASSERT_TRUE(mEngine->WaitOutput("cut short", kReplyMs * 2, kClients)) << mEngine->Output();
    // Given back while the clients still hold their ends.
    size_t held = 0;
    EXPECT_TRUE(qxtest::WaitUntil([&] { return (held = EngineSockets(pid)) <= baseline; }, kReplyMs))
        << held << " sockets, " << baseline << " before";
    for (int fd : fds) {
        Reply r;
        ReadToEnd(fd, &r, kReplyMs);
        EXPECT_TRUE(r.reset) << "eof " << r.eof << " after " << r.bytes.size();
        EXPECT_LT(Body(r.bytes).size(), size_t(5 << 20));
        close(fd);
    }
    EXPECT_EQ(StatusLine(Exchange(mPort, "GET /index.html HTTP/1.0\r\n\r\n").bytes), "HTTP/1.0 200 OK");
    StopCleanly();
}

// Remote panels that go silent after their handshake do not hold every
// place for good: when all places are taken, a newcomer's "FPP" takes the
// place of the session whose client has been silent longest, once that is
// WebServer.RemotePanelIdleYield seconds. Until then newcomers get 503.
TEST_F(HttpEngine, ASilentRemotePanelGivesItsPlaceToANewcomer) {
    ASSERT_NO_FATAL_FAILURE(
        Start("WebServer.MaxRemotePanels=2\r\nWebServer.RemotePanelIdleYield=1\r\n" + HostProtocolOnLoopback()));
    qxtest::RPClient silent[2];
    for (qxtest::RPClient& c : silent) {
        ASSERT_TRUE(c.Connect(kLoopback, mPort)) << mEngine->Output();
        ASSERT_TRUE(c.RequestFPP()) << mEngine->Output();
        qxtest::RPPacket reply;
        ASSERT_TRUE(c.Handshake(0x07006061, 0x07006061, 9, "silent", &reply)) << mEngine->Output();
        ASSERT_EQ(reply.Word(5), 0) << mEngine->Output();
    }
    // The newcomer asks until a place is given (503 meanwhile).
    qxtest::RPClient late;
    std::string answer;
    size_t refused = 0;
    ASSERT_TRUE(qxtest::WaitUntil(
        [&] {
            late.Close();
            if (!late.Connect(kLoopback, mPort)) return false;
            if (late.RequestFPP(&answer)) return true;
            refused += answer.rfind("HTTP/1.0 503", 0) == 0;
            return false;
        },
        kReplyMs))
        << answer << mEngine->Output();
    qxtest::RPPacket reply;
    ASSERT_TRUE(late.Handshake(0x07006061, 0x07006061, 9, "late", &reply)) << mEngine->Output();
    EXPECT_EQ(reply.Word(5), 0);
    // The first session, silent longest, gave its place.
    EXPECT_TRUE(silent[0].WaitClosed(kReplyMs));
    EXPECT_EQ(mEngine->Occurrences("gives its place to a newcomer"), 1u) << mEngine->Output();
    StopCleanly();
}

} // namespace
