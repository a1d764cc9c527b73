// The host protocol's costs against baselines of the same run:
//  - BM_PingRoundTrip: a host's kOpPing answered by kOpPingAck (a 92-byte
//    packet each way: NC read on the engine's main-loop thread, dispatch,
//    the acknowledgement's event, the write pump, all through the RT proxy and
//    its in-process host side) against a raw 92-byte TCP echo through the
//    same proxy (the engine's WinSock to a Linux echo server), and against
//    the same echo over a direct Linux socket. The argument is
//    "SelectCallInterval" in ms (the select thread's polling period that
//    announces the host's packet; default 2). Reports "ratio_vs_proxied_echo",
//    "ratio" (against the direct echo: the goal's figure) and "ping_waits"
//    (the process's voluntary context switches per ping).
//  - BM_Posts100k: 100,000 messages posted into a connection's write queue
//    (pooled elements, coalescing check, queue lock) and drained, against a
//    mutex-guarded std::deque of the same records. Reports "ratio_vs_deque".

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
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "bench/support/bench_util.h"
#include "bench/support/host_login.h"
#include "bench/support/proxied_echo.h"
#include "mgsource/main/eventq.h"
#include "mgsource/main/window.h"
#include "mgsource/memory/memory.h"
#include "mgsource/network/connect.h"
#include "mgsource/settings/config.h"
#include "mgsource/threads/occurmgr.h"
#include "mgsource/threads/thread.h"
#include "mgsource/time/timemgr.h"
#include "platform/drives.h"
#include "qxsource/conn/accesstables.h"
#include "qxsource/conn/connelems.h"
#include "qxsource/conn/rtopcodes.h"
#include "qxsource/hostproto/transport/rtconn.h"
#include "tests/qxsource/hostproto/engine_loop.h"

namespace {

constexpr int kPacket = 92;
constexpr uint32_t kBenchHost = 0x7F000001; // 127.0.0.1

bool RecvAll(int fd, uint8_t* p, int n) {
    return qxbench::RecvAll(fd, reinterpret_cast<char*>(p), n);
}

void BM_PingRoundTrip(benchmark::State& state) {
    qxbench::LeaveSingleThreaded();
    const std::string root = std::filesystem::temp_directory_path() / ("qxhostbench." + std::to_string(getpid()));
    std::filesystem::create_directories(root + "/C");
    std::ofstream(root + "/C/kq-rt.ini")
        << "[qxrt]\nRT_FPProtocol.BindAddress=127.0.0.1\nRT_FPProtocol.Port=0\nserver.tcp.enabled=False\n"
        << "SelectCallInterval=" << state.range(0) << "\n";
    pl::SetTargetRoot(root.c_str());
    qxbench::ProxiedHost proxy;
    if (const char* failed = proxy.Start()) {
        state.SkipWithError(failed);
        return;
    }
    MemInit();
    ThInit();
    CfgInit();
    qxtest::QxEngineLoop engine;
    bool ok = engine.Start(0, 30000) == kMgErrNone;
    qxbench::EchoServer echo(2);
    QXSocket s = ok ? qxbench::ConnectProxied(echo.Port()) : kQXInvalidSocket;
    const int direct = ok ? qxbench::ConnectDirect(echo.Port()) : -1;
    const int host = ok ? qxbench::ConnectHost(kBenchHost, engine.Port()) : -1;
    ok = ok && s != kQXInvalidSocket && direct >= 0 && host >= 0 && qxbench::HostLogin(host);
    if (!ok) state.SkipWithError("no connection");
    uint8_t ping[kPacket] = {}, ack[kPacket], echoed[kPacket];
    ping[4] = 2; // kOpPing
    uint32_t seq = 1;
    double hostTime = 0, echoTime = 0, directTime = 0;
    long hostWaits = 0;
    for (auto _ : state) {
        if (!ok) break;
        std::memcpy(ping, &seq, 4);
        ++seq;
        rusage before{}, after{};
        getrusage(RUSAGE_SELF, &before);
        hostTime +=
            qxbench::Seconds([&] { ok = qxbench::SendAll(host, ping, kPacket) && RecvAll(host, ack, kPacket); });
        getrusage(RUSAGE_SELF, &after);
        hostWaits += after.ru_nvcsw - before.ru_nvcsw;
        echoTime += qxbench::Seconds([&] {
            ok = ok && QXWS_send(s, reinterpret_cast<char*>(ping), kPacket, 0) == kPacket &&
                 qxbench::ProxiedRecvAll(s, reinterpret_cast<char*>(echoed), kPacket);
        });
        directTime += qxbench::Seconds(
            [&] { ok = ok && qxbench::SendAll(direct, ping, kPacket) && RecvAll(direct, echoed, kPacket); });
        if (!ok) state.SkipWithError("round trip failed");
    }
    if (direct >= 0) close(direct);
    if (host >= 0) close(host);
    if (s != kQXInvalidSocket) QXWS_closesocket(s);
    engine.Stop();
    proxy.Stop();
    pl::SetTargetRoot(nullptr);
    std::filesystem::remove_all(root);
    state.counters["ratio_vs_proxied_echo"] = qxbench::Ratio(hostTime, echoTime);
    state.counters["ratio"] = qxbench::Ratio(hostTime, directTime);
    state.counters["ping_us"] = state.iterations() ? hostTime * 1e6 / double(state.iterations()) : 0;
    // Threads of this process that gave up the processor to wait during a
    // ping (about one per thread hand-over; the polling threads' timed
    // passes add a few): machine load changes it little.
    state.counters["ping_waits"] = state.iterations() ? double(hostWaits) / double(state.iterations()) : 0;
}
BENCHMARK(BM_PingRoundTrip)->Arg(2)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);

void BM_Posts100k(benchmark::State& state) {
    qxbench::LeaveSingleThreaded();
    MemInit();
    ThInit();
    RTElemPoolCreate();
    constexpr int kPosts = 100000;
    RTProtoMsg msg{};
    msg.inUse = 1;
    msg.opcode = kOpSetVIState;
    double queueTime = 0, dequeTime = 0;
    ConnWriteQueue q;
    std::mutex lock;
    std::deque<RTProtoMsg> deque;
    for (auto _ : state) {
        queueTime += qxbench::Seconds([&] {
            for (int i = 0; i < kPosts; ++i) {
                msg.arg1 = i;
                q.Enqueue(new RTConnWriteQueElm(msg), 1, 0);
            }
            while (ConnWriteQueElm* e = q.PopFront())
                e->Release();
        });
        dequeTime += qxbench::Seconds([&] {
            for (int i = 0; i < kPosts; ++i) {
                msg.arg1 = i;
                std::lock_guard<std::mutex> hold(lock);
                deque.push_back(msg);
            }
            for (;;) {
                std::lock_guard<std::mutex> hold(lock);
                if (deque.empty()) break;
                benchmark::DoNotOptimize(deque.front());
                deque.pop_front();
            }
        });
    }
    state.counters["ratio_vs_deque"] = qxbench::Ratio(queueTime, dequeTime);
    state.counters["posts_ns"] = state.iterations() ? queueTime * 1e9 / double(state.iterations()) / double(kPosts) : 0;
}
BENCHMARK(BM_Posts100k)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

} // namespace

BENCHMARK_MAIN();
