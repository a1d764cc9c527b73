// A 64-byte TCP round trip through the engine's WinSock calls (RT proxy to
// the in-process host side, which holds a real Linux socket; one send and one
// recv request, each batched by the transport's polling threads) against the
// same round trip on a Linux socket directly. Both talk to one Linux echo
// server on 127.0.0.1. Reports "ratio" (proxied over direct).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "hostproxy/handlers.h"
#include "hostproxy/hostproxy.h"
#include "platform/physmem.h"
#include "qxsource/rtproxy.h"
#include "qxsource/rtproxysock.h"

namespace {

constexpr int kBytes = 64;

template <class F> double Seconds(F&& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Echoes every connection's bytes back until the peer closes; at most two
// connections (the proxied and the direct one).
class EchoServer {
public:
    EchoServer() {
        mFd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(mFd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        listen(mFd, 2);
        socklen_t len = sizeof(a);
        getsockname(mFd, reinterpret_cast<sockaddr*>(&a), &len);
        mPort = ntohs(a.sin_port);
        timeval tv{10, 0};
        setsockopt(mFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)); // accept gives up
        for (int i = 0; i < 2; ++i)
            mThreads.emplace_back([this] { Serve(); });
    }
    ~EchoServer() {
        shutdown(mFd, SHUT_RDWR);
        close(mFd);
        for (std::thread& t : mThreads)
            t.join();
    }
    uint16_t Port() const { return mPort; }

private:
    void Serve() {
        int c = accept(mFd, nullptr, nullptr);
        if (c < 0) return;
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        char buf[4096];
        for (;;) {
            ssize_t n = recv(c, buf, sizeof(buf), 0);
            if (n <= 0 || send(c, buf, size_t(n), 0) != n) break;
        }
        close(c);
    }
    int mFd = -1;
    uint16_t mPort = 0;
    std::vector<std::thread> mThreads;
};

bool RecvAll(int fd, char* p, int n) {
    for (int got = 0; got < n;) {
        ssize_t r = recv(fd, p + got, size_t(n - got), 0);
        if (r <= 0) return false;
        got += int(r);
    }
    return true;
}

bool ProxiedRecvAll(QXSocket s, char* p, int n) {
    for (int got = 0; got < n;) {
        int32 r = QXWS_recv(s, p + got, n - got, 0);
        if (r <= 0) return false;
        got += r;
    }
    return true;
}

void BM_TcpRoundTrip64(benchmark::State& state) {
    pl::PhysWindow window;
    if (!pl::PhysWindowOpen(nullptr, &window)) {
        state.SkipWithError("no window");
        return;
    }
    hostproxy::Server host;
    hostproxy::Options opts;
    opts.connectTimeoutMs = 300;
    opts.handler = std::make_shared<hostproxy::HostHandler>(); // real sockets
    if (host.Start(window.name, opts) != 0) {
        state.SkipWithError("host side did not start");
        pl::PhysWindowClose(&window);
        return;
    }
    RTProxyConfig cfg;
    cfg.window = window.base;
    cfg.connectTimeoutMs = 5000;
    RTProxyStart(&cfg);
    ProxyInit();
    EchoServer echo;

    QXSocket s = QXWS_socket(kQXAfInet, kQXSockStream, kQXIpProtoTcp);
    QXSockAddrIn to{};
    to.sin_family = int16(kQXAfInet);
    to.sin_port = QXWS_htons(echo.Port());
    to.sin_addr.s_addr = QXWS_inet_addr("127.0.0.1");
    int32 one = 1;
    bool ok = s != kQXInvalidSocket && QXWS_connect(s, reinterpret_cast<QXSockAddr*>(&to), 16) == 0;
    if (ok) QXWS_setsockopt(s, kQXIpProtoTcp, kQXTcpNoDelay, reinterpret_cast<char*>(&one), 4);

    int d = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in la{};
    la.sin_family = AF_INET;
    la.sin_port = htons(echo.Port());
    la.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok = ok && connect(d, reinterpret_cast<sockaddr*>(&la), sizeof(la)) == 0;
    setsockopt(d, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));

    char out[kBytes], in[kBytes];
    for (int i = 0; i < kBytes; ++i)
        out[i] = char(i);
    double ours = 0, direct = 0;
    if (!ok) state.SkipWithError("no connection through the proxy");
    for (auto _ : state) {
        if (!ok) break;
        ours += Seconds([&] { ok = QXWS_send(s, out, kBytes, 0) == kBytes && ProxiedRecvAll(s, in, kBytes); });
        direct += Seconds([&] { ok = ok && send(d, out, kBytes, 0) == kBytes && RecvAll(d, in, kBytes); });
        if (!ok) state.SkipWithError("round trip failed");
    }
    if (s != kQXInvalidSocket) QXWS_closesocket(s);
    close(d);
    ProxyShutdown();
    host.Stop();
    pl::PhysWindowClose(&window);
    state.counters["ratio"] = direct > 0 ? ours / direct : 0;
}
BENCHMARK(BM_TcpRoundTrip64)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);

} // namespace

BENCHMARK_MAIN();
