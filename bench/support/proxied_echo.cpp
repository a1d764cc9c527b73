// The proxied-socket benchmark harness: a blocking Linux echo server, the
// host side with real sockets behind the RT proxy window, and the two kinds
// of client connection. Benchmarks run it on their own thread; nothing here
// is shared between benchmarks, so nothing locks.

#include "bench/support/proxied_echo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "hostproxy/handlers.h"
#include "rtproxy/rtproxy.h"

namespace qxbench {

// Lets a benchmark reach one echo server by two routes, through the engine's proxied sockets and
// straight through the kernel's. The server binds to port 0, so the kernel picks a free port, and
// getsockname reads it back for Port(). It listens before its threads start, so a client can
// connect once the constructor returns. ConnectProxied needs a started ProxiedHost, while
// ConnectDirect needs only the server.
EchoServer::EchoServer(int clients) {
    mFd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(mFd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(mFd, clients);
    socklen_t len = sizeof(a);
    getsockname(mFd, reinterpret_cast<sockaddr*>(&a), &len);
    mPort = ntohs(a.sin_port);
    timeval tv{10, 0};
    setsockopt(mFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)); // accept gives up
    for (int i = 0; i < clients; ++i)
        mThreads.emplace_back([this] { Serve(); });
}

// The shutdown wakes threads still blocked in accept. A thread already echoing goes on until its
// own connection ends, so clients should be closed before the join.
EchoServer::~EchoServer() {
    shutdown(mFd, SHUT_RDWR);
    close(mFd);
    for (std::thread& t : mThreads)
        t.join();
}

void EchoServer::Serve() {
    int c = accept(mFd, nullptr, nullptr);
    if (c < 0) return;
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    char buf[4096];
    for (;;) {
        ssize_t n = recv(c, buf, sizeof(buf), 0);
        // Zero means the peer closed and -1 an error; a short send also ends the connection,
        // because the rest of the buffer is not retried.
        if (n <= 0 || send(c, buf, size_t(n), 0) != n) break;
    }
    close(c);
}

const char* ProxiedHost::Start() {
    if (!pl::PhysWindowOpen(nullptr, &mWindow)) return "no window";
    mWindowOpen = true;
    hostproxy::Options opts;
    opts.connectTimeoutMs = 300;
    mHandler = std::make_shared<hostproxy::HostHandler>(); // real sockets
    opts.handler = mHandler;
    if (mHost.Start(mWindow.name, opts) != 0) {
        // mUp is still false here, so Stop closes the window and leaves the proxy transport, which
        // has not been started, alone.
        Stop();
        return "host side did not start";
    }
    mUp = true;
    RTProxyConfig cfg;
    cfg.window = mWindow.base;
    cfg.connectTimeoutMs = 5000;
    RTProxyStart(&cfg);
    ProxyInit();
    return nullptr;
}

// Takes things down in reverse order of Start: the transport first, then the host side, and last
// the window both work over.
void ProxiedHost::Stop() {
    if (mUp) {
        ProxyShutdown();
        mHost.Stop();
        mUp = false;
    }
    if (mWindowOpen) {
        pl::PhysWindowClose(&mWindow);
        mWindowOpen = false;
    }
}

bool RecvAll(int fd, char* p, int n) {
    // TCP keeps no message boundaries, so one recv may return only part of the n bytes; n = 0
    // succeeds without reading.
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

int ConnectDirect(uint16_t port) {
    int d = socket(AF_INET, SOCK_STREAM, 0);
    if (d < 0) return -1;
    sockaddr_in la{};
    la.sin_family = AF_INET;
    la.sin_port = htons(port);
    la.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(d, reinterpret_cast<sockaddr*>(&la), sizeof(la)) != 0) {
        close(d);
        return -1;
    }
    int one = 1;
    setsockopt(d, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return d;
}

QXSocket ConnectProxied(uint16_t port) {
    QXSocket s = QXWS_socket(kQXAfInet, kQXSockStream, kQXIpProtoTcp);
    if (s == kQXInvalidSocket) return s;
    QXSockAddrIn to{};
    to.sin_family = int16(kQXAfInet);
    to.sin_port = QXWS_htons(port);
    to.sin_addr.s_addr = QXWS_inet_addr("127.0.0.1");
    if (QXWS_connect(s, reinterpret_cast<QXSockAddr*>(&to), 16) != 0) {
        QXWS_closesocket(s);
        return kQXInvalidSocket;
    }
    int32 one = 1;
    QXWS_setsockopt(s, kQXIpProtoTcp, kQXTcpNoDelay, reinterpret_cast<char*>(&one), 4);
    return s;
}

} // namespace qxbench
