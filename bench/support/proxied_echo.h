// The harness of the proxied-socket benchmarks: a Linux echo server on
// 127.0.0.1, the in-process host side with real sockets behind the engine's
// RT proxy, and connections to the echo server both through the engine's
// WinSock and directly, so a benchmark can time the same round trip both ways.
#pragma once

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "hostproxy/handlers.h"
#include "hostproxy/hostproxy.h"
#include "platform/physmem.h"
#include "rtproxy/rtproxysock.h"

namespace qxbench {

// Echoes every connection's bytes back until the peer closes; serves at most
// `clients` connections, one thread each.
class EchoServer {
public:
    explicit EchoServer(int clients);
    ~EchoServer();
    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;
    uint16_t Port() const { return mPort; }

private:
    void Serve();
    int mFd = -1;
    uint16_t mPort = 0;
    std::vector<std::thread> mThreads;
};

// The RT proxy window, the in-process host side answering with real Linux
// sockets, and the engine's proxy transport on top of it.
class ProxiedHost {
public:
    ProxiedHost() = default;
    ~ProxiedHost() { Stop(); }
    ProxiedHost(const ProxiedHost&) = delete;
    ProxiedHost& operator=(const ProxiedHost&) = delete;
    // Null when all is up, else what failed (for SkipWithError).
    const char* Start();
    // Ends the transport, the host side and the window; idempotent.
    void Stop();
    // The host side's handler (its socket service takes fault hooks).
    hostproxy::HostHandler* Handler() const { return mHandler.get(); }

private:
    pl::PhysWindow mWindow;
    hostproxy::Server mHost;
    std::shared_ptr<hostproxy::HostHandler> mHandler;
    bool mWindowOpen = false;
    bool mUp = false;
};

// Reads exactly n bytes; false on error or end of stream.
bool RecvAll(int fd, char* p, int n);
bool ProxiedRecvAll(QXSocket s, char* p, int n);

// A TCP connection to 127.0.0.1:port with TCP_NODELAY; -1 on failure (the
// descriptor is closed then).
int ConnectDirect(uint16_t port);
// The same through the engine's WinSock; kQXInvalidSocket on failure.
QXSocket ConnectProxied(uint16_t port);

} // namespace qxbench
