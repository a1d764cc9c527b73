// The networking library's datagram transport against direct Linux UDP:
// a raw peer's probe round trip to a machine's transport socket (through
// the RT proxy and the host side) against the same round trip to a Linux
// UDP echo, and 10,000 sends of 1,000 bytes through the transport against
// 10,000 Linux sendto calls. Each benchmark times both in the same run and
// reports "ratio" (ours over the baseline). The machine binds 127.0.x.2 of
// a free loopback subnet; the peer is 127.0.x.3 and the echo 127.0.x.4.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>

#include "bench/support/bench_util.h"
#include "bench/support/proxied_echo.h"
#include "bench/support/quillon_sockets.h"
#include "quillon/qnbase.h"
#include "quillon/qnsockseams.h"
#include "quillon/realsocket.h"
#include "tests/support/qnraw.h"

namespace {

constexpr int kRoundTrips = 200;
constexpr int kSends = 10000;
constexpr uint32_t kSendSize = 1000;

using Owner = qxbench::QnBenchOwner;

// A machine with its transport socket, a raw peer and a Linux echo.
struct Machine {
    int x = 0;
    qxbench::ProxiedHost host;
    Owner owner;
    RealSocket* rs = nullptr;
    std::unique_ptr<qnraw::Peer> peer, echo;
    std::thread echoThread;
    std::atomic<bool> stop{false};

    const char* Start() {
        x = qnraw::PickSubnet();
        if (x == 0 || !qnraw::PortFree(qnraw::Address(x, 4), qnraw::kPort)) return "no free loopback subnet";
        setenv("QXRT_BIND", qnraw::Dotted(x, 2).c_str(), 1);
        if (const char* e = host.Start()) return e;
        QXWSAData wsa;
        if (QXWS_WSAStartup(kQXWinSockVersion, &wsa) != 0) return "no WinSock";
        QnBaseInit();
        gQnSocketSeams.Install(&qxbench::kQnEngineSockets);
        rs = new RealSocket(true);
        if (rs->Initialize(&owner, true) != 0) return "the transport socket did not start";
        peer = std::make_unique<qnraw::Peer>(qnraw::Address(x, 3), qnraw::kPort);
        echo = std::make_unique<qnraw::Peer>(qnraw::Address(x, 4), qnraw::kPort);
        if (!peer->Ok() || !echo->Ok()) return "no raw sockets";
        echoThread = std::thread([this] {
            qnraw::Datagram d;
            while (!stop.load())
                if (echo->Receive(d, 100)) echo->SendTo(d.from.sin_addr.s_addr, ntohs(d.from.sin_port), d.bytes);
        });
        return nullptr;
    }
    ~Machine() {
        stop = true;
        if (echoThread.joinable()) echoThread.join();
        if (rs != nullptr) {
            rs->Close();
            rs->Release();
            // Gone when its last reference let the owner go.
            for (int i = 0; i < 10000 && owner.Refs() > 1; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        gQnSocketSeams.Remove();
        QXWS_WSACleanup();
        host.Stop();
        unsetenv("QXRT_BIND");
    }
};

// Round trips of a 4-byte probe: answered by the transport's receive thread
// against a Linux echo of the same 4 bytes.
void BM_ProbeRoundTrip(benchmark::State& state) {
    qxbench::LeaveSingleThreaded();
    Machine m;
    if (const char* e = m.Start()) {
        state.SkipWithError(e);
        return;
    }
    double ours = 0, base = 0;
    for (auto _ : state) {
        ours += qxbench::Seconds([&] {
            for (int i = 0; i < kRoundTrips; ++i)
                if (!m.peer->Probe(qnraw::Address(m.x, 2), qnraw::kPort, uint16_t(i), 5000)) {
                    state.SkipWithError("a probe went unanswered");
                    return;
                }
        });
        base += qxbench::Seconds([&] {
            qnraw::Datagram d;
            for (int i = 0; i < kRoundTrips; ++i) {
                m.peer->SendTo(qnraw::Address(m.x, 4), qnraw::kPort, {253, 0, uint8_t(i), 0});
                if (!m.peer->Receive(d, 5000)) {
                    state.SkipWithError("the echo went unanswered");
                    return;
                }
            }
        });
    }
    state.counters["ratio"] = qxbench::Ratio(ours, base);
}
BENCHMARK(BM_ProbeRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(3);

// 10,000 datagrams of 1,000 bytes to the echo's address: the transport's
// SendPacketTo against Linux sendto.
void BM_Send1000Bytes(benchmark::State& state) {
    qxbench::LeaveSingleThreaded();
    Machine m;
    if (const char* e = m.Start()) {
        state.SkipWithError(e);
        return;
    }
    m.stop = true; // the echo only receives here
    m.echoThread.join();
    std::vector<uint8_t> data(kSendSize, 0x5A);
    QXSockAddrIn to{};
    to.sin_family = int16(kQXAfInet);
    to.sin_port = htons(qnraw::kPort);
    to.sin_addr.s_addr = qnraw::Address(m.x, 4);
    qnraw::Peer direct(qnraw::Address(m.x, 3), 0);
    double ours = 0, base = 0;
    for (auto _ : state) {
        ours += qxbench::Seconds([&] {
            for (int i = 0; i < kSends; ++i)
                m.rs->SendPacketTo(to, data.data(), kSendSize);
        });
        base += qxbench::Seconds([&] {
            for (int i = 0; i < kSends; ++i)
                direct.SendTo(qnraw::Address(m.x, 4), qnraw::kPort, data);
        });
    }
    state.counters["ratio"] = qxbench::Ratio(ours, base);
}
BENCHMARK(BM_Send1000Bytes)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace

BENCHMARK_MAIN();
