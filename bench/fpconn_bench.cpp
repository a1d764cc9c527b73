// The remote-panel transport's cost against a baseline of the same run:
//  - BM_FiveAndAck: a client (plain Linux TCP, taken over from the HTTP
//    server after "FPP") sends five header-only packets and reads the
//    server's acknowledgement (opcode 31). The packets are activity notices
//    for no panel: the message set drops them without an answer, so the
//    acknowledgement is the only packet that comes back (an open request
//    would be answered with a refusal). Timed: NC reads on the engine's main
//    thread through the RT proxy, the read events, the acknowledgement step,
//    the write; against a raw echo of the same 260 bytes through the same
//    proxy (the engine's WinSock to a Linux echo server). Reports
//    "ratio_vs_proxied_echo".

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench/support/bench_util.h"
#include "bench/support/fp_engine.h"
#include "bench/support/proxied_echo.h"
#include "mgsource/main/eventq.h"
#include "mgsource/memory/memory.h"
#include "mgsource/network/connect.h"
#include "mgsource/settings/config.h"
#include "mgsource/threads/occurmgr.h"
#include "mgsource/threads/thread.h"
#include "platform/drives.h"
#include "qxsource/hostproto/fpconn.h"
#include "qxsource/hostproto/fplog.h"
#include "qxsource/hostproto/fpmsgset.h"
#include "qxsource/server/webserver.h"
#include "tests/support/rpclient.h"

namespace {

using qxbench::FPEngine;

void BM_FiveAndAck(benchmark::State& state) {
    qxbench::LeaveSingleThreaded();
    qxbench::FPBenchRoot root("qxfpbench", "");
    qxbench::ProxiedHost proxy;
    if (const char* failed = proxy.Start()) {
        state.SkipWithError(failed);
        return;
    }
    qxbench::FPBenchRoot::StartManagers();
    FPEngine engine;
    bool ok = engine.Start();
    qxbench::EchoServer echo(1);
    QXSocket s = ok ? qxbench::ConnectProxied(echo.Port()) : kQXInvalidSocket;
    qxtest::RPClient c;
    c.SetAutoAck(false);
    qxtest::RPPacket reply;
    ok = ok && s != kQXInvalidSocket && c.Connect(0x7F000001, engine.Port()) && c.RequestFPP() &&
         c.Handshake(kFPServerVersion, kFPServerVersion, 9, "bench", &reply) && reply.Word(5) == 0;
    if (!ok) state.SkipWithError("no connection");
    std::vector<uint8_t> five;
    for (int i = 0; i < 5; i++) {
        qxtest::RPPacket p;
        p.w[2] = kFPOpActivity;
        const std::vector<uint8_t> b = qxtest::RPEncode(p);
        five.insert(five.end(), b.begin(), b.end());
    }
    std::vector<char> echoed(five.size());
    uint32_t seq = 1;
    double fpTime = 0, echoTime = 0;
    for (auto _ : state) {
        if (!ok) break;
        for (int i = 0; i < 5; i++) {
            const uint32_t v = seq++;
            const uint8_t be[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
            std::memcpy(&five[size_t(52 * i + 4)], be, 4);
        }
        fpTime += qxbench::Seconds([&] {
            qxtest::RPPacket ack;
            ok = c.SendBytes(five.data(), five.size()) && c.Read(&ack) && ack.Op() == 31;
        });
        echoTime += qxbench::Seconds([&] {
            ok =
                ok &&
                QXWS_send(s, reinterpret_cast<const char*>(five.data()), int32(five.size()), 0) == int32(five.size()) &&
                qxbench::ProxiedRecvAll(s, echoed.data(), int(echoed.size()));
        });
        if (!ok) state.SkipWithError("round trip failed");
    }
    c.Close();
    if (s != kQXInvalidSocket) QXWS_closesocket(s);
    engine.Stop();
    proxy.Stop();
    state.counters["ratio_vs_proxied_echo"] = qxbench::Ratio(fpTime, echoTime);
    state.counters["five_and_ack_us"] = state.iterations() ? fpTime * 1e6 / double(state.iterations()) : 0;
}
BENCHMARK(BM_FiveAndAck)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);

} // namespace

BENCHMARK_MAIN();
