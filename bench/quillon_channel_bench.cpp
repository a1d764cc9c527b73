// The networking library's reliable channel against its baselines, each
// timed in the same run: a 64-byte request and reply between two connection
// ends (two transports of one machine, through the RT proxy and the host
// side) against a probe round trip of the raw proxied transport and against
// a direct TCP_NODELAY round trip; 10 MB in 900-byte messages at window 10
// against a TCP_NODELAY stream; and the p50/p99 of the round trip at 1 %
// injected loss against 0 % (a lone loss waits for the retry timer's 250 ms
// floor unless a later datagram reveals it). Ratios are ours over the
// baseline; the round trip also reports the median, 90th percentile and
// longest of our trips (a median well below the mean: a few trips waited).

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "bench/support/bench_util.h"
#include "bench/support/power_hold.h"
#include "bench/support/proxied_echo.h"
#include "bench/support/quillon_sockets.h"
#include "quillon/distributor.h"
#include "quillon/qnbase.h"
#include "quillon/qnsockseams.h"
#include "quillon/quillonsocket.h"
#include "quillon/realsocket.h"
#include "tests/support/qnraw.h"

QX_HOLD_POWER_STATE()

namespace {

// Trips per side and iteration; with the three iterations registered below, each side makes 600.
constexpr int kRoundTrips = 200;
constexpr uint32_t kSmall = 64;
// 10 << 20 is 10,485,760 bytes. Divided by 900 it gives 11,650 whole messages, so 10,485,000 bytes
// are really sent and the remaining 760 are dropped.
constexpr uint32_t kBulkBytes = 10u << 20;
constexpr uint32_t kBulkMessage = 900;

using Owner = qxbench::QnBenchOwner;

// The least that makes QuillonSocket concrete. Ends are made with new and given up with Release,
// not delete.
class End final : public QuillonSocket {
public:
    End() : QuillonSocket(0) {}
    void Reset(int32_t code) override { Disconnect(code); }
    const char16_t* GetName() override { return u"bench"; }
};

// Two transports of one machine with a channel each way and one end on
// each; the far end echoes every message (echo) or only takes it.
struct Machine {
    // The subnet number in 127.0.x.*; 0 means none was found.
    int x = 0;
    qxbench::ProxiedHost host;
    Owner ownerA, ownerB;
    // These pointers stay null until Start reaches them, and the destructor tests each one, so a
    // Start that stopped halfway can still be torn down.
    RealSocket* a = nullptr;
    RealSocket* b = nullptr;
    Distributor* ca = nullptr;
    Distributor* cb = nullptr;
    End* ea = nullptr;
    End* eb = nullptr;
    std::thread far;
    std::atomic<bool> stop{false};
    // Payload bytes the far end has received since Start. It is never reset, so a reader compares
    // it with a value it noted earlier.
    std::atomic<uint64_t> taken{0};
    std::unique_ptr<qnraw::Peer> peer;

    // Returns null on success, else the reason as text. On failure it undoes nothing itself:
    // whatever was built by then is left to the destructor.
    const char* Start(bool echo) {
        x = qnraw::PickSubnet();
        if (x == 0) return "no free loopback subnet";
        // Must be in the environment before the host starts and the transports open their sockets;
        // the destructor removes it again.
        setenv("QXRT_BIND", qnraw::Dotted(x, 2).c_str(), 1);
        if (const char* e = host.Start()) return e;
        QXWSAData wsa;
        if (QXWS_WSAStartup(kQXWinSockVersion, &wsa) != 0) return "no WinSock";
        QnBaseInit();
        // Installed before the first transport is made and removed only after both are closed, so
        // a transport sees the same socket functions for its whole life.
        gQnSocketSeams.Install(&qxbench::kQnEngineSockets);
        a = new RealSocket(true);
        if (a->Initialize(&ownerA, false) != 0) return "the first transport did not start";
        b = new RealSocket(false);
        if (b->Initialize(&ownerB, false) != 0) return "the second transport did not start";
        in_addr_t self = qnraw::Address(x, 2);
        // Both transports share one address and only the port tells them apart, so each asks for a
        // channel to the other's port. LocalPort() is in network byte order and is passed on as it
        // is; Faults has to convert it.
        ca = a->GetDistributor(self, b->LocalPort());
        cb = b->GetDistributor(self, a->LocalPort());
        if (ca == nullptr || cb == nullptr) return "no channel";
        // No connect message is exchanged between these ends. What a handshake would settle is set
        // by hand in both directions instead: channel ids, versions and socket ids. All of it is
        // in place before the ends attach to their channels and are marked connected.
        ca->SetPeerId(cb->Id());
        cb->SetPeerId(ca->Id());
        ca->SetPeerVersion(kQuillonVersionExtended);
        cb->SetPeerVersion(kQuillonVersionExtended);
        ea = new End;
        eb = new End;
        ea->SetPeerSocketId(eb->SocketId());
        eb->SetPeerSocketId(ea->SocketId());
        ea->AttachChannel(ca);
        eb->AttachChannel(cb);
        if (!ea->MarkConnected() || !eb->MarkConnected()) return "the ends did not connect";
        peer = std::make_unique<qnraw::Peer>(qnraw::Address(x, 3), qnraw::kPort);
        if (!peer->Ok()) return "no raw socket";
        // Started last, when eb is connected and nothing after it can fail, since the thread uses
        // eb at once.
        far = std::thread([this, echo] {
            for (int i = 0; i < 100000000 && !stop.load(); ++i) {
                Buffer m;
                // The short receive limit brings the thread back to the stop test regularly;
                // without it the join in the destructor could wait for a message that never comes.
                // A receive that fails or runs out of time just goes round again.
                if (eb->Receive(m, 100) != 0) continue;
                taken += m.Size();
                // The result is not looked at here: a lost echo shows up as a failed Receive at
                // the near end.
                if (echo) eb->Send(m, 10000);
            }
        });
        return nullptr;
    }
    // Sets the loss rate in thousandths for datagrams of both transports: 10 means 1 %. The second
    // fault gets a seed of its own.
    void Faults(uint32_t perMille) {
        hostproxy::UdpFault fa, fb;
        fa.port = ntohs(a->LocalPort());
        fb.port = ntohs(b->LocalPort());
        fa.dropPerMille = fb.dropPerMille = perMille;
        fb.seed = 2;
        // A rate of 0 installs an empty list, which takes away faults set earlier instead of
        // leaving two with rate 0 in place.
        host.Handler()->Sockets().SetUdpFaults(perMille == 0 ? std::vector<hostproxy::UdpFault>{}
                                                             : std::vector<hostproxy::UdpFault>{fa, fb});
    }
    ~Machine() {
        // The order matters. The far thread uses eb, so it is stopped and joined before the ends
        // are released; the ends go before the channels they are attached to, the channels before
        // their transports, and the socket functions, WinSock and the host last because the
        // transports run on them.
        stop = true;
        if (far.joinable()) far.join();
        if (ea != nullptr) ea->Release();
        if (eb != nullptr) eb->Release();
        if (ca != nullptr) ca->Release();
        if (cb != nullptr) cb->Release();
        for (auto [rs, owner] : {std::pair{a, &ownerA}, std::pair{b, &ownerB}}) {
            if (rs == nullptr) continue;
            rs->Close();
            rs->Release();
            // The owners are members and die with this object, so nothing else may still refer to
            // them when the destructor returns. The loop waits until one reference is left, in at
            // most 10,000 sleeps of 1 ms, about ten seconds or a little more.
            for (int i = 0; i < 10000 && owner->Refs() > 1; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        gQnSocketSeams.Remove();
        QXWS_WSACleanup();
        host.Stop();
        unsetenv("QXRT_BIND");
    }
};

// One request and its reply between the ends; false when either failed.
bool ChannelRoundTrip(Machine& m, const std::vector<uint8_t>& request) {
    if (m.ea->Send(request.data(), uint32_t(request.size()), 10000) != 0) return false;
    Buffer reply;
    // Only the size of the reply is compared, not its bytes.
    return m.ea->Receive(reply, 20000) == 0 && reply.Size() == request.size();
}

// A TCP_NODELAY listener on 127.0.0.1 and a connected pair of descriptors.
struct TcpPair {
    int client = -1;
    int server = -1;
    bool Open() {
        // The port in addr stays 0, so the system picks a free one; getsockname then writes it
        // back into addr, which is what connect uses below.
        int l = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (l < 0 || bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(l, 1) != 0 ||
            getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            if (l >= 0) close(l);
            return false;
        }
        client = socket(AF_INET, SOCK_STREAM, 0);
        // One thread can connect and then accept, because the system completes the handshake from
        // the listen backlog without waiting for accept.
        bool ok = client >= 0 && connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        server = ok ? accept(l, nullptr, nullptr) : -1;
        close(l);
        // Turns off the delay that holds back small segments, on both descriptors; with it the
        // 64-byte trips could measure waiting instead of transport.
        int one = 1;
        for (int fd : {client, server})
            if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // server is valid only if connect and accept both worked, so this covers client too. After
        // a failure the destructor closes whichever descriptor was opened.
        return server >= 0;
    }
    ~TcpPair() {
        for (int fd : {client, server})
            if (fd >= 0) close(fd);
    }
};

void BM_ChannelRoundTrip64(benchmark::State& state) {
    qxbench::LeaveSingleThreaded();
    Machine m;
    if (const char* e = m.Start(true)) {
        state.SkipWithError(e);
        return;
    }
    TcpPair tcp;
    if (!tcp.Open()) {
        state.SkipWithError("no TCP pair");
        return;
    }
    std::atomic<bool> tcpStop{false};
    std::thread tcpEcho([&] {
        // Echoes whole 64-byte blocks, which is enough because the client sends one block and
        // waits for it to come back.
        char buf[kSmall];
        while (!tcpStop.load() && qxbench::RecvAll(tcp.server, buf, kSmall))
            if (send(tcp.server, buf, kSmall, 0) != ssize_t(kSmall)) break;
    });
    std::vector<uint8_t> request(kSmall, 0x42);
    double ours = 0, raw = 0, direct = 0;
    std::vector<double> oursUs;
    // Room for 200 x 3 = 600 samples, matching Iterations(3) below, so push_back does not
    // reallocate inside the timed part.
    oursUs.reserve(size_t(kRoundTrips) * 3);
    // Shared by the three timed loops: after the first failure the remaining trips are skipped,
    // and the error is reported once the loop is over.
    bool ok = true;
    for (auto _ : state) {
        ours += qxbench::Seconds([&] {
            for (int i = 0; i < kRoundTrips && ok; ++i) {
                // Each trip is also timed alone for the percentiles. The clock reads fall inside
                // the outer timing, so ours includes their small cost.
                const auto t0 = std::chrono::steady_clock::now();
                ok = ChannelRoundTrip(m, request);
                oursUs.push_back(
                    std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
            }
        });
        raw += qxbench::Seconds([&] {
            for (int i = 0; i < kRoundTrips && ok; ++i)
                ok = m.peer->Probe(qnraw::Address(m.x, 2), qnraw::kPort, uint16_t(i), 5000);
        });
        direct += qxbench::Seconds([&] {
            char buf[kSmall];
            for (int i = 0; i < kRoundTrips && ok; ++i)
                ok = send(tcp.client, request.data(), kSmall, 0) == ssize_t(kSmall) &&
                     qxbench::RecvAll(tcp.client, buf, kSmall);
        });
    }
    // Must come before the join: the echo thread is normally blocked in a receive and would not
    // see tcpStop. The shutdown ends that receive.
    shutdown(tcp.client, SHUT_RDWR);
    tcpStop = true;
    tcpEcho.join();
    if (!ok) state.SkipWithError("a round trip failed");
    state.counters["ratio_raw_udp"] = qxbench::Ratio(ours, raw);
    state.counters["ratio_tcp"] = qxbench::Ratio(ours, direct);
    // Microseconds per round trip of each.
    const double trips = double(state.iterations()) * kRoundTrips;
    // Seconds to microseconds per trip: 0.06 s over 600 trips would be 100.
    state.counters["ours_us"] = ours * 1e6 / trips;
    state.counters["raw_udp_us"] = raw * 1e6 / trips;
    state.counters["tcp_us"] = direct * 1e6 / trips;
    // The spread of our round trips: a median far below the mean shows a few
    // trips that waited on an interval rather than an event.
    std::sort(oursUs.begin(), oursUs.end());
    if (!oursUs.empty()) {
        // Indexes into the sorted samples: with 600 of them the median is number 300 and the 90th
        // percentile number 540, counting from 0.
        state.counters["ours_p50_us"] = oursUs[oursUs.size() / 2];
        state.counters["ours_p90_us"] = oursUs[oursUs.size() * 9 / 10];
        state.counters["ours_max_us"] = oursUs.back();
    }
    state.counters["power_held"] = qxbench::ProgramPowerState().Held() ? 1 : 0;
}
BENCHMARK(BM_ChannelRoundTrip64)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Channel10MB(benchmark::State& state) {
    qxbench::LeaveSingleThreaded();
    Machine m;
    if (const char* e = m.Start(false)) {
        state.SkipWithError(e);
        return;
    }
    TcpPair tcp;
    if (!tcp.Open()) {
        state.SkipWithError("no TCP pair");
        return;
    }
    std::atomic<uint64_t> tcpTaken{0};
    std::thread sink([&] {
        std::vector<char> buf(65536);
        for (;;) {
            ssize_t n = recv(tcp.server, buf.data(), buf.size(), 0);
            // recv returns 0 once the client side is shut down, which is how this thread ends.
            if (n <= 0) break;
            tcpTaken += uint64_t(n);
        }
    });
    std::vector<uint8_t> message(kBulkMessage, 0x17);
    const uint32_t count = kBulkBytes / kBulkMessage;
    double ours = 0, direct = 0;
    bool ok = true;
    for (auto _ : state) {
        // taken keeps counting across iterations, so the target is this starting value plus the
        // bytes about to be sent.
        uint64_t start = m.taken.load();
        ours += qxbench::Seconds([&] {
            // Send returning does not mean the far end has the message, so the timed part goes on
            // until taken has grown by count x 900 bytes.
            for (uint32_t i = 0; i < count && ok; ++i)
                ok = m.ea->Send(message.data(), kBulkMessage, 20000) == 0;
            // Polls every 500 microseconds, so the measured time can run past the real arrival by
            // about that much; the stream below is polled the same way to keep the two comparable.
            for (int i = 0; i < 60000 && m.taken.load() < start + uint64_t(count) * kBulkMessage; ++i)
                std::this_thread::sleep_for(std::chrono::microseconds(500));
        });
        uint64_t tcpStart = tcpTaken.load();
        direct += qxbench::Seconds([&] {
            // The same 900-byte pieces as on the channel. A short send counts as a failure.
            for (uint32_t i = 0; i < count && ok; ++i)
                ok = send(tcp.client, message.data(), kBulkMessage, 0) == ssize_t(kBulkMessage);
            for (int i = 0; i < 60000 && tcpTaken.load() < tcpStart + uint64_t(count) * kBulkMessage; ++i)
                std::this_thread::sleep_for(std::chrono::microseconds(500));
        });
    }
    shutdown(tcp.client, SHUT_RDWR);
    sink.join();
    if (!ok) state.SkipWithError("a send failed");
    state.counters["ratio_tcp"] = qxbench::Ratio(ours, direct);
}
BENCHMARK(BM_Channel10MB)->Unit(benchmark::kMillisecond)->Iterations(1);

// Round-trip percentiles in ms at 0 % and 1 % loss on both transports.
void BM_ChannelRoundTripLoss(benchmark::State& state) {
    qxbench::LeaveSingleThreaded();
    Machine m;
    if (const char* e = m.Start(true)) {
        state.SkipWithError(e);
        return;
    }
    std::vector<uint8_t> request(kSmall, 0x42);
    // Runs 500 trips at the given loss rate and removes the faults before returning, so the next
    // call starts from a transport without loss.
    auto percentiles = [&](uint32_t perMille, double* p50, double* p99) {
        m.Faults(perMille);
        std::vector<double> ms;
        for (int i = 0; i < 500; ++i) {
            double s = qxbench::Seconds([&] { ChannelRoundTrip(m, request); });
            ms.push_back(s * 1000);
        }
        m.Faults(0);
        // With 500 samples the median is index 250 and the 99th percentile index 495, which leaves
        // four slower trips above it.
        std::sort(ms.begin(), ms.end());
        *p50 = ms[ms.size() / 2];
        *p99 = ms[ms.size() * 99 / 100];
    };
    double p50 = 0, p99 = 0, l50 = 0, l99 = 0;
    for (auto _ : state) {
        // The run without loss comes first and is the baseline of both ratios; 10 per mille in the
        // next call is the 1 %. Each iteration overwrites the four results, and one iteration is
        // registered.
        percentiles(0, &p50, &p99);
        percentiles(10, &l50, &l99);
    }
    state.counters["p50_ms"] = p50;
    state.counters["p99_ms"] = p99;
    state.counters["p50_ms_1pct_loss"] = l50;
    state.counters["p99_ms_1pct_loss"] = l99;
    state.counters["ratio_p50"] = qxbench::Ratio(l50, p50);
    state.counters["ratio_p99"] = qxbench::Ratio(l99, p99);
}
BENCHMARK(BM_ChannelRoundTripLoss)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
