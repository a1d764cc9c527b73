// End to end: the engine's WinSock calls and host file calls through the RT
// proxy to the full host side (HostHandler, in-process), where both ends of
// every connection are the engine's own proxied sockets on 127.0.0.1: TCP
// echo with blocking calls on two threads, select on readiness the host
// reports, non-blocking calls, UDP with an oversized datagram, closesocket
// ending a blocked recv, the database calls, and host files, printing and
// configuration under a temporary host root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <string>

#include "hostproxy/handlers.h"
#include "hostproxy/hostproxy.h"
#include "rtproxy/rtproxy.h"
#include "rtproxy/rtproxyfile.h"
#include "rtproxy/rtproxysock.h"
#include "tests/rtproxy/rtproxy_test_util.h"

namespace {

using qxtest::TestWindow;

// Takes the port in host byte order and swaps it here; inet_addr already returns network order, so
// the address is stored as it is. Port 0 in a bind asks for a free port, which PortOf then reads
// back.
QXSockAddrIn Loopback(uInt16 port) {
    QXSockAddrIn a{};
    a.sin_family = int16(kQXAfInet);
    a.sin_port = QXWS_htons(port);
    a.sin_addr.s_addr = QXWS_inet_addr("127.0.0.1");
    return a;
}

const QXSockAddr* Sa(const QXSockAddrIn& a) {
    return reinterpret_cast<const QXSockAddr*>(&a);
}

// Asks the proxy for the socket's local address, which is how a test learns the port chosen by a
// bind to port 0. The EXPECT is non-fatal, so a failed call leaves the zeroed address and returns
// 0.
uInt16 PortOf(QXSocket s) {
    QXSockAddrIn a{};
    int32 len = sizeof a;
    EXPECT_EQ(QXWS_getsockname(s, reinterpret_cast<QXSockAddr*>(&a), &len), 0);
    return QXWS_ntohs(a.sin_port);
}

// Runs both ends in one process: the host server listens under the test window's name and the
// engine's proxy connects through the same window. Each test gets a fresh root directory, handler
// and WinSock session.
class WinSockEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qx-e2e.XXXXXX";
        // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
        // string literal.
        mRoot = mkdtemp(tmpl);
        hostproxy::HostSettings settings;
        settings.files.root = mRoot;
        settings.prefetchConfig = "prefetch.txt";
        // The callback runs when the host side prints, while the test thread may be reading
        // mPrinted, so both take mPrintLock.
        settings.print = [this](const std::string& s) {
            std::lock_guard<std::mutex> hold(mPrintLock);
            mPrinted += s;
        };
        hostproxy::Options opts;
        opts.connectTimeoutMs = 300;
        mHandler = std::make_shared<hostproxy::HostHandler>(settings);
        opts.handler = mHandler;
        // The server starts before RTProxyStart so that the proxy has something to connect to
        // within its 5000 ms.
        ASSERT_EQ(mServer.Start(mWindow.Name(), opts), 0);
        RTProxyConfig cfg;
        cfg.window = mWindow.Base();
        cfg.connectTimeoutMs = 5000;
        cfg.heartbeatMs = 100;
        testing::internal::CaptureStdout();
        ASSERT_TRUE(RTProxyStart(&cfg));
        ASSERT_EQ(ProxyInit(), 1);
        QXWSAData wsa;
        ASSERT_EQ(QXWS_WSAStartup(kQXWinSockVersion, &wsa), 0);
    }
    void TearDown() override {
        // Undoes SetUp from the engine side outward: the WinSock session first, then the proxy,
        // and the server last, so the earlier calls still have a host to talk to.
        QXWS_WSACleanup();
        ProxyShutdown();
        mServer.Stop();
        std::string out = testing::internal::GetCapturedStdout();
        // Captured output is replayed only for a failed test, which keeps passing runs quiet.
        if (HasFailure()) printf("%s", out.c_str());
        std::string cmd = "rm -rf '" + mRoot + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    // A listener on 127.0.0.1 (the host's bind address for 0.0.0.0).
    QXSocket Listener(uInt16& port) {
        QXSocket l = QXWS_socket(kQXAfInet, kQXSockStream, 0);
        EXPECT_NE(l, kQXInvalidSocket);
        QXSockAddrIn any = Loopback(0);
        any.sin_addr.s_addr = kQXInaddrAny;
        EXPECT_EQ(QXWS_bind(l, Sa(any), sizeof any), 0);
        EXPECT_EQ(QXWS_listen(l, 4), 0);
        port = PortOf(l);
        return l;
    }

    // Members are destroyed in reverse order, so the server goes before the handler it was given
    // and before the window it was started on.
    TestWindow mWindow;
    std::shared_ptr<hostproxy::HostHandler> mHandler;
    hostproxy::Server mServer;
    std::string mRoot;
    std::mutex mPrintLock;
    std::string mPrinted;
};

} // namespace

TEST_F(WinSockEndToEnd, TcpEchoWithBlockingCallsOnTwoThreads) {
    uInt16 port = 0;
    QXSocket l = Listener(port);
    ASSERT_NE(port, 0);
    // The server side: accept, then echo one message back (blocking calls,
    // each waits on the host until it can finish).
    auto server = std::async(std::launch::async, [l] {
        QXSockAddrIn peer{};
        int32 len = sizeof peer;
        QXSocket c = QXWS_accept(l, reinterpret_cast<QXSockAddr*>(&peer), &len);
        // Failures come back as text because the caller compares the returned string with "echo
        // me"; a mismatch then names the step that failed.
        if (c == kQXInvalidSocket) return std::string("accept failed");
        char buf[64] = {};
        int32 n = QXWS_recv(c, buf, sizeof buf, 0);
        if (n <= 0) return std::string("recv failed");
        QXWS_send(c, buf, n, 0);
        QXWS_closesocket(c);
        return std::string(buf, size_t(n));
    });
    QXSocket c = QXWS_socket(kQXAfInet, kQXSockStream, 0);
    QXSockAddrIn to = Loopback(port);
    ASSERT_EQ(QXWS_connect(c, Sa(to), sizeof to), 0);
    ASSERT_EQ(QXWS_send(c, "echo me", 7, 0), 7);
    char buf[64] = {};
    int32 got = 0;
    // TCP is a byte stream and may split the echo, say 3 bytes and then 4, so reads append at buf
    // + got until 7 have arrived. Eight rounds bound the loop.
    for (int i = 0; i < 8 && got < 7; ++i) {
        int32 n = QXWS_recv(c, buf + got, int32(sizeof buf) - got, 0);
        if (n <= 0) break;
        got += n;
    }
    EXPECT_EQ(std::string(buf, size_t(got)), "echo me");
    // Waiting for the server thread here also means its closesocket has run before the next recv
    // looks for end of stream.
    EXPECT_EQ(server.get(), "echo me");
    // The server closed: end of stream.
    EXPECT_EQ(QXWS_recv(c, buf, sizeof buf, 0), 0);
    EXPECT_EQ(QXWS_closesocket(c), 0);
    EXPECT_EQ(QXWS_closesocket(l), 0);
}

TEST_F(WinSockEndToEnd, NonBlockingCallsAndSelect) {
    uInt16 port = 0;
    QXSocket l = Listener(port);
    uInt32 on = 1;
    ASSERT_EQ(QXWS_ioctlsocket(l, kQXFionbio, &on), 0);
    EXPECT_EQ(QXWS_accept(l, nullptr, nullptr), kQXInvalidSocket);
    EXPECT_EQ(QXWS_WSAGetLastError(), kQXWSAEWOULDBLOCK);

    QXSocket c = QXWS_socket(kQXAfInet, kQXSockStream, 0);
    ASSERT_EQ(QXWS_ioctlsocket(c, kQXFionbio, &on), 0);
    QXSockAddrIn to = Loopback(port);
    // Both outcomes are valid: a non-blocking connect may finish at once or report WSAEWOULDBLOCK
    // and finish later. The select for writability below covers both.
    if (QXWS_connect(c, Sa(to), sizeof to) != 0) {
        EXPECT_EQ(QXWS_WSAGetLastError(), kQXWSAEWOULDBLOCK);
    }
    // select sees the listener readable (a connection waits) and the client
    // writable (connected), both from the host's state lists.
    QXFdSet rd{1, {l}}, wr{1, {c}};
    QXTimeVal tv{5, 0};
    // The result counts ready sockets, and the 5 seconds are only an upper limit. Waiting here
    // matters because the non-blocking accept below would fail if the connection had not arrived
    // yet.
    EXPECT_EQ(QXWS_select(0, &rd, nullptr, nullptr, &tv), 1);
    EXPECT_EQ(QXWS_select(0, nullptr, &wr, nullptr, &tv), 1);
    QXSocket a = QXWS_accept(l, nullptr, nullptr);
    ASSERT_NE(a, kQXInvalidSocket);
    char buf[16];
    EXPECT_EQ(QXWS_recv(a, buf, sizeof buf, 0), -1); // non-blocking like its listener
    EXPECT_EQ(QXWS_WSAGetLastError(), kQXWSAEWOULDBLOCK);
    EXPECT_EQ(QXWS_send(c, "ping", 4, 0), 4);
    QXFdSet ra{1, {a}};
    // The sent bytes may still be on their way, so select waits for them before the non-blocking
    // recv.
    EXPECT_EQ(QXWS_select(0, &ra, nullptr, nullptr, &tv), 1);
    EXPECT_EQ(QXWS_recv(a, buf, sizeof buf, 0), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    QXWS_closesocket(a);
    QXWS_closesocket(c);
    QXWS_closesocket(l);
}

TEST_F(WinSockEndToEnd, UdpBothWaysAndAnOversizedDatagram) {
    QXSocket a = QXWS_socket(kQXAfInet, kQXSockDgram, 0);
    QXSocket b = QXWS_socket(kQXAfInet, kQXSockDgram, 0);
    QXSockAddrIn any = Loopback(0);
    any.sin_addr.s_addr = kQXInaddrAny;
    ASSERT_EQ(QXWS_bind(a, Sa(any), sizeof any), 0);
    ASSERT_EQ(QXWS_bind(b, Sa(any), sizeof any), 0);
    QXSockAddrIn toB = Loopback(PortOf(b));
    ASSERT_EQ(QXWS_sendto(a, "datagram", 8, 0, Sa(toB), sizeof toB), 8);
    char buf[64] = {};
    QXSockAddrIn from{};
    int32 fromlen = sizeof from;
    ASSERT_EQ(QXWS_recvfrom(b, buf, sizeof buf, 0, reinterpret_cast<QXSockAddr*>(&from), &fromlen), 8);
    EXPECT_EQ(std::string(buf, 8), "datagram");
    // 16 is the size of an IPv4 socket address, written back through the length argument.
    EXPECT_EQ(fromlen, 16);
    EXPECT_EQ(QXWS_ntohs(from.sin_port), PortOf(a));
    // Answer to the sender's address.
    ASSERT_EQ(QXWS_sendto(b, "back", 4, 0, reinterpret_cast<QXSockAddr*>(&from), fromlen), 4);
    EXPECT_EQ(QXWS_recv(a, buf, sizeof buf, 0), 4);
    // 100 bytes into 10: WSAEMSGSIZE.
    std::string big(100, 'x');
    ASSERT_EQ(QXWS_sendto(a, big.data(), 100, 0, Sa(toB), sizeof toB), 100);
    // UDP keeps datagram boundaries, so a buffer that is too small gives an error and not a short
    // count of 10.
    EXPECT_EQ(QXWS_recv(b, buf, 10, 0), -1);
    EXPECT_EQ(QXWS_WSAGetLastError(), kQXWSAEMSGSIZE);
    QXWS_closesocket(a);
    QXWS_closesocket(b);
}

TEST_F(WinSockEndToEnd, ClosesocketEndsABlockedRecv) {
    QXSocket s = QXWS_socket(kQXAfInet, kQXSockDgram, 0);
    QXSockAddrIn any = Loopback(0);
    ASSERT_EQ(QXWS_bind(s, Sa(any), sizeof any), 0);
    auto blocked = std::async(std::launch::async, [s] {
        char buf[8];
        int32 n = QXWS_recv(s, buf, sizeof buf, 0);
        // The error is read on the thread that made the call, since WinSock keeps the last error
        // per thread.
        return std::make_pair(n, QXWS_WSAGetLastError());
    });
    // Close once the recv is parked on the host (bounded).
    for (int i = 0; i < 5000 && mHandler->Sockets().ParkedCount() < 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Tells a recv that really parked from a loop that ran out of its 5000 polls.
    EXPECT_EQ(mHandler->Sockets().ParkedCount(), 1);
    EXPECT_EQ(QXWS_closesocket(s), 0);
    auto [n, err] = blocked.get();
    EXPECT_EQ(n, -1);
    EXPECT_EQ(err, kQXWSAEINTR);
}

TEST_F(WinSockEndToEnd, DatabaseCalls) {
    char name[256] = {};
    ASSERT_EQ(QXWS_gethostname(name, sizeof name), 0);
    char mine[256] = {};
    gethostname(mine, sizeof mine - 1);
    EXPECT_STREQ(name, mine);
    QXHostEnt* e = QXWS_gethostbyname("127.0.0.1");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->h_addrtype, kQXAfInet);
    EXPECT_EQ(e->h_length, 4);
    ASSERT_NE(e->h_addr_list[0], nullptr);
    EXPECT_EQ(memcmp(e->h_addr_list[0], "\x7f\0\0\x01", 4), 0);
    QXProtoEnt* p = QXWS_getprotobynumber(17);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->p_name, "udp");
}

TEST_F(WinSockEndToEnd, HostFilesPrintAndConfiguration) {
    std::string data;
    // 1536 bytes are three blocks of 512. As 26 does not divide 512, the blocks start with
    // different letters ('a', 's', 'k'), so swapped or repeated blocks would show.
    for (int i = 0; i < 1536; ++i)
        data += char('a' + i % 26);
    // The temporary stream closes at the end of the statement, so the data is on disk before the
    // proxy opens the file.
    std::ofstream(mRoot + "/data.bin", std::ios::binary) << data;
    std::ofstream(mRoot + "/prefetch.txt") << "! a list\nS 1 abc.txt\n";

    char cfg[1024];
    EXPECT_NE(proxy_request_prefetchconfig(cfg, sizeof cfg), 0);
    EXPECT_STREQ(cfg, "prefetch.txt");
    // SetUp names only a prefetch configuration, so this request has nothing to return and gives
    // 0.
    EXPECT_EQ(proxy_request_kqdaqconfig(cfg, sizeof cfg), 0);

    RTProxyHostFile f = proxy_fopen("data.bin", "rb");
    ASSERT_NE(f, 0u);
    std::string buf(1536, '\0');
    // Like fread, the result counts whole items, here 3 of 512 bytes, while ftell below counts
    // bytes.
    EXPECT_EQ(proxy_fread(buf.data(), 512, 3, f), 3);
    EXPECT_EQ(buf, data);
    EXPECT_EQ(proxy_ftell(f), 1536);
    // Origin 0 is the start of the file, so the next read begins at data[10], the letter 'k'.
    EXPECT_EQ(proxy_fseek(f, 10, 0), 0);
    char ten[10];
    EXPECT_EQ(proxy_fread(ten, 1, 10, f), 10);
    EXPECT_EQ(std::string(ten, 10), data.substr(10, 10));
    EXPECT_EQ(proxy_fclose(f), 0);

    RTProxyHostFile list = proxy_fopen("prefetch.txt", "r");
    ASSERT_NE(list, 0u);
    char line[1024];
    EXPECT_NE(proxy_freadline(line, sizeof line, list), 0);
    EXPECT_STREQ(line, "! a list\n");
    EXPECT_NE(proxy_freadline(line, sizeof line, list), 0);
    EXPECT_STREQ(line, "S 1 abc.txt\n");
    // The third read finds no line left and returns 0; only after that is end of file checked.
    EXPECT_EQ(proxy_freadline(line, sizeof line, list), 0);
    EXPECT_NE(proxy_feof(list), 0);
    proxy_fclose(list);

    EXPECT_EQ(proxy_fopen("../outside", "r"), 0u);
    EXPECT_EQ(proxy_unlink("data.bin"), 0);
    // Looks at the real directory without the proxy, to prove the file is gone from disk.
    struct stat st {};
    EXPECT_NE(stat((mRoot + "/data.bin").c_str(), &st), 0);

    proxy_printstring("printed on the host\n");
    // Printing has no answer to wait for: wait (bounded) until it arrived.
    for (int i = 0; i < 5000; ++i) {
        {
            // The lock is held only for the check and released before the sleep, so the print
            // callback can get in between polls.
            std::lock_guard<std::mutex> hold(mPrintLock);
            if (!mPrinted.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard<std::mutex> hold(mPrintLock);
    EXPECT_EQ(mPrinted, "printed on the host\n");
}
