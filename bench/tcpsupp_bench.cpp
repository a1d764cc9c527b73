// The covers of compiled code against the layers under them, in one run:
//
// - a 64-byte TCP echo round trip through TCPWriteCover and TCPReadCover
//   (the read completing on the select thread into its parameter block)
//   against the same round trip through NCWrite2 and NCRead2 on a second
//   connection of the same kind, both over the engine's WinSock, the RT proxy
//   and the in-process host side to one Linux echo server on 127.0.0.1;
//   reports "ratio" (covers over the NC layer);
// - "*IDN?" to an instrument of the fake GPIB driver through GpibWrite and
//   GpibRead (board state, cached device descriptor, status Booleans)
//   against the same write and read through the binding's wrappers on a
//   device descriptor; reports "ratio" (primitives over wrappers).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>

#include "bench/support/bench_util.h"
#include "bench/support/proxied_echo.h"
#include "mgsource/connect.h"
#include "mgsource/eventq.h"
#include "mgsource/extcode.h"
#include "mgsource/memory.h"
#include "mgsource/occurmgr.h"
#include "mgsource/thread.h"
#include "platform/drives.h"
#include "platform/environ.h"
#include "qxapi/loader.h"
#include "qxapi/memory.h"
#include "qxapi/strings.h"
#include "qxsource/app/appseams.h"
#include "qxsource/dio/gpibdrv.h"
#include "qxsource/dio/gpibio.h"
#include "qxsource/dio/tcpsupp.h"
#include "tests/support/target_root.h"

namespace {

constexpr int32 kBytes = 64;
constexpr int kQueries = 500;

std::atomic<int> gDone{0};
std::atomic<int> gErr{0};
void Done(NCEvt* evt, uInt32) {
    gErr = evt->err;
    gDone = 1;
}

template <class Pred> bool SpinUntil(Pred pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
    }
    return true;
}

uInt32 Connect(uInt16 port) {
    NCAddr remote{};
    remote.family = kNCFamilyIP;
    remote.addr = 0x7F000001;
    NCAddrSetPort(&remote, port);
    uInt32 conn = 0;
    gDone = 0;
    const MgErr err = NCConnect2(nullptr, &remote, Done, 0, 5000, &conn, 1);
    if (err == kNCErrPending && (!SpinUntil([] { return gDone.load() != 0; }) || gErr.load())) return 0;
    if (err && err != kNCErrPending) return 0;
    int32 one = 1;
    NCSetOption(conn, 0, &one);
    return conn;
}

bool CoverRoundTrip(uInt32 conn, LStrHandle out, LStrHandle* in) {
    int32 count = 0;
    TCPWriteParams w{nullptr, -7, 0, &count};
    if (TCPWriteCover(conn, out, 5000, &w, 0) != kMgErrNone) return false;
    TCPReadParams r{nullptr, -7, 0, in};
    const MgErr err = TCPReadCover(conn, kBytes, 5000, &r, 0);
    if (err == kMgErrNone) return true;
    return err == kNCErrPending && SpinUntil([&] { return std::atomic_ref<MgErr>(r.status).load() != -7; }) &&
           r.status == 0;
}

bool NCRoundTrip(uInt32 conn, uChar* out, uChar* in) {
    int32 len = kBytes;
    if (NCWrite2(conn, out, &len, 5000, Done, 0) != 0) return false;
    gDone = 0;
    len = kBytes;
    const MgErr err = NCRead2(conn, in, &len, 5000, Done, 0, kNCReadStandard);
    if (err == 0) return true;
    return err == kNCErrPending && SpinUntil([] { return gDone.load() != 0; }) && gErr.load() == 0;
}

void BM_CoverEchoRoundTrip64(benchmark::State& state) {
    qxtest::TempTargetRoot root;
    pl::SetTargetRoot(root.Dir().c_str());
    qxbench::ProxiedHost proxy;
    if (const char* failed = proxy.Start()) {
        state.SkipWithError(failed);
        return;
    }
    MemInit();
    ThInit();
    WEventQueueInit(1);
    InitOccurrences();
    AppInstallSeams();
    NCPollInit();
    bool ok = NCInit() == kMgErrNone;
    qxbench::EchoServer echo(2);
    const uInt32 a = ok ? Connect(echo.Port()) : 0;
    const uInt32 b = ok ? Connect(echo.Port()) : 0;
    ok = a && b;
    uChar out[kBytes], in[kBytes];
    for (int32 i = 0; i < kBytes; ++i)
        out[i] = uChar(i);
    LStrHandle outStr = nullptr, inStr = nullptr;
    LStrFromPtr(&outStr, kBytes, out);
    double covers = 0, nc = 0;
    if (!ok) state.SkipWithError("no connection");
    for (auto _ : state) {
        if (!ok) break;
        covers += qxbench::Seconds([&] { ok = CoverRoundTrip(a, outStr, &inStr); });
        nc += qxbench::Seconds([&] { ok = ok && NCRoundTrip(b, out, in); });
        if (!ok) state.SkipWithError("round trip failed");
    }
    DSDisposeHandle(reinterpret_cast<UHandle>(outStr));
    DSDisposeHandle(reinterpret_cast<UHandle>(inStr));
    if (a) NCClose(a);
    if (b) NCClose(b);
    NCExit();
    EndOccurrences();
    WEventQueueInit(0);
    proxy.Stop();
    pl::SetTargetRoot(nullptr);
    state.counters["ratio"] = qxbench::Ratio(covers, nc);
}
BENCHMARK(BM_CoverEchoRoundTrip64)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);

void BM_GpibIdentificationThroughPrimitives(benchmark::State& state) {
    qxtest::TempTargetRoot root;
    pl::SetTargetRoot(root.Dir().c_str());
    pl::ResetEnvironment();
    std::filesystem::create_directories(root.Host("C/kq-rt/system"));
    std::filesystem::copy_file(QX_FAKE_GPIB, root.Host("C/kq-rt/system/GPIB-32.DLL"));
    std::filesystem::copy_file(QX_FAKE_INSTRMODEL, root.Host("C/kq-rt/system/qxinstr.dll"));
    MemInit();
    ThInit();
    ExtCodeInit();
    GPIBInit();
    qxbench::LeaveSingleThreaded();
    const int32 ud = Gpibibdev(0, 5, 0, 13, 1, 0);
    void* model = LoadLibraryA("qxinstr.dll"); // the one the driver loaded
    auto add =
        model ? reinterpret_cast<int32 (*)(int32, int32, const char*)>(GetProcAddress(model, "QxInstr_Add")) : nullptr;
    if (model) FreeLibrary(model);
    if (ud <= 0 || !add || add(0, 5, "QX,MODEL-7,0042,1.0") != 0) {
        state.SkipWithError("the fake driver did not load");
        return;
    }
    LStrHandle cmd = nullptr, answer = nullptr;
    LStrFromPtr(&cmd, 5, "*IDN?");
    UHandle bools = nullptr;
    char buf[64];
    double ours = 0, base = 0;
    long sum = 0;
    for (auto _ : state) {
        ours += qxbench::Seconds([&] {
            for (int i = 0; i < kQueries; ++i) {
                GPIBStatus s{};
                GpibWrite(0, 5, &cmd, -1, 2, &bools, &s);
                GpibRead(0, 5, &answer, -1, 2, 64, &bools, &s);
                sum += s.status;
            }
        });
        base += qxbench::Seconds([&] {
            for (int i = 0; i < kQueries; ++i) {
                Gpibibwrt(ud, "*IDN?\n", 6);
                sum += Gpibibrd(ud, buf, int32(sizeof buf));
            }
        });
    }
    benchmark::DoNotOptimize(sum);
    state.counters["ratio"] = qxbench::Ratio(ours, base);
    DSDisposeHandle(reinterpret_cast<UHandle>(cmd));
    DSDisposeHandle(reinterpret_cast<UHandle>(answer));
    DSDisposeHandle(bools);
    GPIBCleanup();
    GpibDriverRelease();
    pl::ResetEnvironment();
    pl::SetTargetRoot(nullptr);
}
BENCHMARK(BM_GpibIdentificationThroughPrimitives)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
