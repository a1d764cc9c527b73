// A 64-byte TCP round trip through the engine's WinSock calls (RT proxy to
// the in-process host side, which holds a real Linux socket; one send and one
// recv request, each batched by the transport's threads) against the
// same round trip on a Linux socket directly. Both talk to one Linux echo
// server on 127.0.0.1. Reports "ratio" (proxied over direct).

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench/support/bench_util.h"
#include "bench/support/proxied_echo.h"
#include "rtproxy/rtproxysock.h"

namespace {

constexpr int kBytes = 64;

void BM_TcpRoundTrip64(benchmark::State& state) {
    qxbench::ProxiedHost proxy;
    if (const char* failed = proxy.Start()) {
        state.SkipWithError(failed);
        return;
    }
    qxbench::EchoServer echo(2); // the proxied and the direct connection
    QXSocket s = qxbench::ConnectProxied(echo.Port());
    int d = qxbench::ConnectDirect(echo.Port());
    bool ok = s != kQXInvalidSocket && d >= 0;

    char out[kBytes], in[kBytes];
    for (int i = 0; i < kBytes; ++i)
        out[i] = char(i);
    double ours = 0, direct = 0;
    if (!ok) state.SkipWithError("no connection through the proxy");
    for (auto _ : state) {
        if (!ok) break;
        ours += qxbench::Seconds(
            [&] { ok = QXWS_send(s, out, kBytes, 0) == kBytes && qxbench::ProxiedRecvAll(s, in, kBytes); });
        direct +=
            qxbench::Seconds([&] { ok = ok && send(d, out, kBytes, 0) == kBytes && qxbench::RecvAll(d, in, kBytes); });
        if (!ok) state.SkipWithError("round trip failed");
    }
    if (s != kQXInvalidSocket) QXWS_closesocket(s);
    if (d >= 0) close(d);
    proxy.Stop();
    state.counters["ratio"] = qxbench::Ratio(ours, direct);
}
BENCHMARK(BM_TcpRoundTrip64)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);

} // namespace

BENCHMARK_MAIN();
