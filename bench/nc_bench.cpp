// A 64-byte TCP echo round trip through the NC layer (NCWrite2, then NCRead2
// completed through the select thread's readiness report and the poll
// occurrence, all over the engine's WinSock, the RT proxy and the in-process
// host side) against the same round trip with the proxied WinSock calls
// used directly (blocking send and recv) and with a Linux socket directly.
// All three talk to one Linux echo server on 127.0.0.1. The argument is
// "SelectCallInterval" in ms (the select thread's polling period, default 2).
// Reports "ratio_vs_winsock" and "ratio_vs_direct" (NC over each baseline).

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/support/bench_util.h"
#include "bench/support/nc_up.h"
#include "bench/support/proxied_echo.h"
#include "mgsource/main/eventq.h"
#include "mgsource/memory/memory.h"
#include "mgsource/network/connect.h"
#include "mgsource/threads/occurmgr.h"
#include "mgsource/threads/thread.h"
#include "platform/drives.h"
#include "qxsource/app/appseams.h"
#include "rtproxy/rtproxysock.h"

namespace {

constexpr int kBytes = 64;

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

    qxbench::ProxiedHost proxy;
    if (const char* failed = qxbench::StartProxiedNC(proxy)) {
        state.SkipWithError(failed);
        return;
    }
    bool ok = NCInit() == kMgErrNone;
    qxbench::EchoServer echo(3); // the NC, the proxied and the direct connection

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

    // The proxied WinSock connection and the direct Linux one.
    QXSocket s = ok ? qxbench::ConnectProxied(echo.Port()) : kQXInvalidSocket;
    int d = qxbench::ConnectDirect(echo.Port());
    ok = ok && s != kQXInvalidSocket && d >= 0;

    uChar out[kBytes], in[kBytes];
    for (int i = 0; i < kBytes; ++i)
        out[i] = uChar(i);
    double nc = 0, winsock = 0, direct = 0;
    if (!ok) state.SkipWithError("no connection");
    for (auto _ : state) {
        if (!ok) break;
        nc += qxbench::Seconds([&] { ok = NCRoundTrip(conn, out, in); });
        winsock += qxbench::Seconds([&] {
            ok = ok && QXWS_send(s, reinterpret_cast<char*>(out), kBytes, 0) == kBytes &&
                 qxbench::ProxiedRecvAll(s, reinterpret_cast<char*>(in), kBytes);
        });
        direct += qxbench::Seconds([&] {
            ok = ok && send(d, out, kBytes, 0) == kBytes && qxbench::RecvAll(d, reinterpret_cast<char*>(in), kBytes);
        });
        if (!ok) state.SkipWithError("round trip failed");
    }
    if (conn) NCClose(conn);
    if (s != kQXInvalidSocket) QXWS_closesocket(s);
    if (d >= 0) close(d);
    NCExit();
    EndOccurrences();
    WEventQueueInit(0);
    proxy.Stop();
    pl::SetTargetRoot(nullptr);
    std::filesystem::remove_all(root);
    state.counters["ratio_vs_winsock"] = qxbench::Ratio(nc, winsock);
    state.counters["ratio_vs_direct"] = qxbench::Ratio(nc, direct);
    state.counters["nc_us"] = state.iterations() ? nc * 1e6 / double(state.iterations()) : 0;
}
BENCHMARK(BM_EchoRoundTrip64)->Arg(2)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);

} // namespace

BENCHMARK_MAIN();
