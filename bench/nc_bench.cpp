// A 64-byte TCP echo round trip through the NC layer (NCWrite2, then NCRead2
// completed through the select thread's readiness report and the poll
// occurrence, all over the engine's WinSock, the RT proxy and the in-process
// host side) against the same round trip with the proxied WinSock calls
// used directly (blocking send and recv) and with a Linux socket directly.
// All three talk to one Linux echo server on 127.0.0.1. The argument is
// "SelectCallInterval" in ms (the select thread's polling period, default 2).
// Reports "ratio_vs_winsock" and "ratio_vs_direct" (NC over each baseline).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "hostproxy/handlers.h"
#include "hostproxy/hostproxy.h"
#include "mgsource/connect.h"
#include "mgsource/eventq.h"
#include "mgsource/memory.h"
#include "mgsource/occurmgr.h"
#include "mgsource/thread.h"
#include "platform/drives.h"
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

// Echoes every connection's bytes back until the peer closes (three clients).
class EchoServer {
public:
    EchoServer() {
        mFd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(mFd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        listen(mFd, 3);
        socklen_t len = sizeof(a);
        getsockname(mFd, reinterpret_cast<sockaddr*>(&a), &len);
        mPort = ntohs(a.sin_port);
        timeval tv{10, 0};
        setsockopt(mFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)); // accept gives up
        for (int i = 0; i < 3; ++i)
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

std::atomic<int> gDone{0};
std::atomic<int> gErr{0};
void Done(NCEvt* evt, uInt32) {
    gErr = evt->err;
    gDone = 1;
}

// Runs this thread's occurrence handlers until a completion arrived (5 s bound).
bool PumpUntilDone() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!gDone.load()) {
        if (std::chrono::steady_clock::now() > end) return false;
        OccurRunPendingHere();
    }
    return true;
}

bool NCRoundTrip(uInt32 conn, uChar* out, uChar* in) {
    int32 len = kBytes;
    if (NCWrite2(conn, out, &len, 5000, Done, 0) != 0) return false;
    gDone = 0;
    len = kBytes;
    const MgErr err = NCRead2(conn, in, &len, 5000, Done, 0, kNCReadStandard);
    if (err == 0) return true;
    return err == kNCErrPending && PumpUntilDone() && gErr.load() == 0;
}

void BM_EchoRoundTrip64(benchmark::State& state) {
    // A target root of its own carries the select interval.
    const std::string root = std::filesystem::temp_directory_path() / ("qxncbench." + std::to_string(getpid()));
    std::filesystem::create_directories(root + "/C");
    std::ofstream(root + "/C/kq-rt.ini") << "[qxrt]\nSelectCallInterval=" << state.range(0) << "\n";
    pl::SetTargetRoot(root.c_str());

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
    MemInit();
    ThInit();
    WEventQueueInit(1);
    InitOccurrences();
    NCPollInit();
    bool ok = NCInit() == kMgErrNone;
    EchoServer echo;

    // The NC connection.
    NCAddr remote{};
    remote.family = kNCFamilyIP;
    remote.addr = 0x7F000001;
    NCAddrSetPort(&remote, echo.Port());
    uInt32 conn = 0;
    gDone = 0;
    MgErr err = ok ? NCConnect2(nullptr, &remote, Done, 0, 5000, &conn, 0) : kMgErrArg;
    ok = err == 0 || (err == kNCErrPending && PumpUntilDone() && gErr.load() == 0);
    int32 one = 1;
    if (ok) NCSetOption(conn, 0, &one);

    // The proxied WinSock connection.
    QXSocket s = QXWS_socket(kQXAfInet, kQXSockStream, kQXIpProtoTcp);
    QXSockAddrIn to{};
    to.sin_family = int16(kQXAfInet);
    to.sin_port = QXWS_htons(echo.Port());
    to.sin_addr.s_addr = QXWS_inet_addr("127.0.0.1");
    ok = ok && s != kQXInvalidSocket && QXWS_connect(s, reinterpret_cast<QXSockAddr*>(&to), 16) == 0;
    if (ok) QXWS_setsockopt(s, kQXIpProtoTcp, kQXTcpNoDelay, reinterpret_cast<char*>(&one), 4);

    // The direct Linux connection.
    int d = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in la{};
    la.sin_family = AF_INET;
    la.sin_port = htons(echo.Port());
    la.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok = ok && connect(d, reinterpret_cast<sockaddr*>(&la), sizeof(la)) == 0;
    setsockopt(d, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));

    uChar out[kBytes], in[kBytes];
    for (int i = 0; i < kBytes; ++i)
        out[i] = uChar(i);
    double nc = 0, winsock = 0, direct = 0;
    if (!ok) state.SkipWithError("no connection");
    for (auto _ : state) {
        if (!ok) break;
        nc += Seconds([&] { ok = NCRoundTrip(conn, out, in); });
        winsock += Seconds([&] {
            ok = ok && QXWS_send(s, reinterpret_cast<char*>(out), kBytes, 0) == kBytes &&
                 ProxiedRecvAll(s, reinterpret_cast<char*>(in), kBytes);
        });
        direct += Seconds(
            [&] { ok = ok && send(d, out, kBytes, 0) == kBytes && RecvAll(d, reinterpret_cast<char*>(in), kBytes); });
        if (!ok) state.SkipWithError("round trip failed");
    }
    if (conn) NCClose(conn);
    if (s != kQXInvalidSocket) QXWS_closesocket(s);
    close(d);
    NCExit();
    EndOccurrences();
    WEventQueueInit(0);
    ProxyShutdown();
    host.Stop();
    pl::PhysWindowClose(&window);
    pl::SetTargetRoot(nullptr);
    std::filesystem::remove_all(root);
    state.counters["ratio_vs_winsock"] = winsock > 0 ? nc / winsock : 0;
    state.counters["ratio_vs_direct"] = direct > 0 ? nc / direct : 0;
    state.counters["nc_us"] = state.iterations() ? nc * 1e6 / double(state.iterations()) : 0;
}
BENCHMARK(BM_EchoRoundTrip64)->Arg(2)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);

} // namespace

BENCHMARK_MAIN();
