// TCP through the whole proxy (the engine's WinSock calls, the RT proxy
// transport and channel, the host side's HostHandler on real sockets)
// against the same exchange on direct Linux sockets, with one plain Linux
// peer thread serving both. Two loads: a 64-byte round trip (send, then
// receive the echo) and a 1 MiB stream (64 KiB sends, then a 1-byte
// acknowledgement). Each reports "ratio" = proxied time / direct time.
//
// The doorbells (qxdoorbell.h) wake each thread as soon as its turn comes,
// so the floor is the chain of hand-overs the transport prescribes. The
// caller writes its own request batch and reads its own reply batch when
// nobody else does, and the host's reader answers what it can at once, so
// a call wakes the host's reader (or its I/O thread for an answer that has
// to wait) and then the caller, against one or two wake-ups for a loopback
// round trip. The stream adds the CRC-32 of every byte on both sides and a
// ring turn per 15248 bytes; inside a message both sides spin briefly for
// the ring instead of sleeping, so a turn costs the copies rather than two
// wake-ups, and a reply that comes within the spin limit wakes nobody.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/support/bench_util.h"
#include "hostproxy/handlers.h"
#include "hostproxy/hostproxy.h"
#include "rtproxy/rtproxy.h"
#include "rtproxy/rtproxysock.h"
#include "tests/support/channel_client.h"

namespace {

constexpr size_t kSmall = 64;
constexpr size_t kStream = 1u << 20;
constexpr size_t kSendPiece = 64 * 1024;

bool ReadAll(int fd, char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = recv(fd, buf + got, n - got, 0);
        if (r <= 0) return false;
        got += size_t(r);
    }
    return true;
}

bool WriteAll(int fd, const char* buf, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t w = send(fd, buf + done, n - done, MSG_NOSIGNAL);
        if (w <= 0) return false;
        done += size_t(w);
    }
    return true;
}

// A Linux peer: each accepted connection starts with a mode byte; 'e'
// echoes 64-byte messages, 's' reads 1 MiB and answers one byte, repeatedly.
class Peer {
public:
    Peer() {
        mListen = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(mListen, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(mListen, 8);
        socklen_t len = sizeof a;
        getsockname(mListen, reinterpret_cast<sockaddr*>(&a), &len);
        mPort = ntohs(a.sin_port);
        mThread = std::thread([this] { Run(); });
    }
    ~Peer() {
        shutdown(mListen, SHUT_RDWR);
        close(mListen);
        mThread.join();
    }
    uint16_t Port() const { return mPort; }

private:
    void Run() {
        for (;;) {
            int c = accept(mListen, nullptr, nullptr);
            if (c < 0) return;
            std::thread([c] { Serve(c); }).detach();
        }
    }
    static void Serve(int c) {
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char mode = 0;
        std::vector<char> buf(kStream);
        if (ReadAll(c, &mode, 1)) {
            if (mode == 'e')
                while (ReadAll(c, buf.data(), kSmall) && WriteAll(c, buf.data(), kSmall)) {
                }
            else
                while (ReadAll(c, buf.data(), kStream) && WriteAll(c, "k", 1)) {
                }
        }
        close(c);
    }
    int mListen = -1;
    uint16_t mPort = 0;
    std::thread mThread;
};

// The two ways to talk to the peer.
struct Direct {
    int fd = -1;
    bool Open(uint16_t port, char mode) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && WriteAll(fd, &mode, 1);
    }
    bool Send(const char* p, size_t n) { return WriteAll(fd, p, n); }
    bool Recv(char* p, size_t n) { return ReadAll(fd, p, n); }
    ~Direct() {
        if (fd >= 0) close(fd);
    }
};

struct Proxied {
    QXSocket s = kQXInvalidSocket;
    bool Open(uint16_t port, char mode) {
        s = QXWS_socket(kQXAfInet, kQXSockStream, 0);
        int32 one = 1;
        QXWS_setsockopt(s, kQXIpProtoTcp, kQXTcpNoDelay, reinterpret_cast<const char*>(&one), 4);
        QXSockAddrIn a{};
        a.sin_family = int16(kQXAfInet);
        a.sin_port = QXWS_htons(port);
        a.sin_addr.s_addr = QXWS_inet_addr("127.0.0.1");
        return QXWS_connect(s, reinterpret_cast<const QXSockAddr*>(&a), sizeof a) == 0 && Send(&mode, 1);
    }
    bool Send(const char* p, size_t n) {
        size_t done = 0;
        while (done < n) {
            int32 w = QXWS_send(s, p + done, int32(std::min(n - done, kSendPiece)), 0);
            if (w <= 0) return false;
            done += size_t(w);
        }
        return true;
    }
    bool Recv(char* p, size_t n) {
        size_t got = 0;
        while (got < n) {
            int32 r = QXWS_recv(s, p + got, int32(n - got), 0);
            if (r <= 0) return false;
            got += size_t(r);
        }
        return true;
    }
    ~Proxied() {
        if (s != kQXInvalidSocket) QXWS_closesocket(s);
    }
};

// The in-process host side and the engine's transport over one window.
class ProxyUp {
public:
    bool Start() {
        hostproxy::Options opts;
        opts.connectTimeoutMs = 300;
        opts.handler = std::make_shared<hostproxy::HostHandler>();
        if (mServer.Start(mWin.Name(), opts) != kMgErrNone) return false;
        RTProxyConfig cfg;
        cfg.window = mWin.Base();
        cfg.connectTimeoutMs = 5000;
        if (!RTProxyStart(&cfg) || ProxyInit() != 1) return false;
        QXWSAData wsa;
        return QXWS_WSAStartup(kQXWinSockVersion, &wsa) == 0;
    }
    ~ProxyUp() {
        QXWS_WSACleanup();
        ProxyShutdown();
        mServer.Stop();
    }

private:
    qxpeer::TestWindow mWin;
    hostproxy::Server mServer;
};

void Compare(benchmark::State& state, char mode) {
    Peer peer;
    ProxyUp proxy;
    if (!proxy.Start()) {
        state.SkipWithError("the proxy did not start");
        return;
    }
    Direct direct;
    Proxied proxied;
    if (!direct.Open(peer.Port(), mode) || !proxied.Open(peer.Port(), mode)) {
        state.SkipWithError("no connection to the peer");
        return;
    }
    std::vector<char> out(mode == 'e' ? kSmall : kStream, 'q'), in(kSmall);
    size_t answer = mode == 'e' ? kSmall : 1;
    double ours = 0, base = 0;
    long switches = 0;
    for (auto _ : state) {
        rusage before{}, after{};
        getrusage(RUSAGE_SELF, &before);
        ours += qxbench::Seconds([&] {
            if (!proxied.Send(out.data(), out.size()) || !proxied.Recv(in.data(), answer))
                state.SkipWithError("proxied exchange failed");
        });
        getrusage(RUSAGE_SELF, &after);
        switches += after.ru_nvcsw - before.ru_nvcsw;
        base += qxbench::Seconds([&] {
            if (!direct.Send(out.data(), out.size()) || !direct.Recv(in.data(), answer))
                state.SkipWithError("direct exchange failed");
        });
    }
    state.counters["proxied_us"] = benchmark::Counter(ours * 1e6 / double(state.iterations()));
    state.counters["direct_us"] = benchmark::Counter(base * 1e6 / double(state.iterations()));
    state.counters["ratio"] = qxbench::Ratio(ours, base);
    // Threads of this process that gave up the processor to wait (every
    // thread hand-over costs about one): machine load does not change it.
    state.counters["proxied_waits"] = benchmark::Counter(double(switches) / double(state.iterations()));
}

void BM_TcpRoundTrip64(benchmark::State& state) {
    Compare(state, 'e');
}
void BM_TcpStream1MiB(benchmark::State& state) {
    Compare(state, 's');
}

} // namespace

BENCHMARK(BM_TcpRoundTrip64)->Iterations(200)->UseRealTime();
BENCHMARK(BM_TcpStream1MiB)->Iterations(20)->UseRealTime();
BENCHMARK_MAIN();
