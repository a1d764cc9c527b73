// The covers of compiled code against the layers under them, in one run:
//
// - a 64-byte TCP echo round trip through TCPWriteCover and TCPReadCover
//   (the read completing on the select thread into its parameter block)
//   against the same round trip through NCWrite2 and NCRead2 on a second
//   connection of the same kind, both over the engine's WinSock, the RT proxy
//   and the in-process host side to one Linux echo server on 127.0.0.1;
//   reports "ratio" (covers over the NC layer);
// - the same echo driven by a clump on an execution thread: the read pends,
//   its completion hands the clump's element back to the run queue and the
//   woken clump starts the next round trip; against the NC layer's own echo
//   in the same run; reports "ratio" (woken clump over the NC layer);
// - "*IDN?" to an instrument of the fake GPIB driver through GpibWrite and
//   GpibRead (board state, cached device descriptor, status Booleans)
//   against the same write and read through the binding's wrappers on a
//   device descriptor; reports "ratio" (primitives over wrappers).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "bench/support/bench_util.h"
#include "bench/support/exec_bench_vi.h"
#include "bench/support/nc_up.h"
#include "bench/support/proxied_echo.h"
#include "mgsource/extcode/extcode.h"
#include "mgsource/main/eventq.h"
#include "mgsource/memory/memory.h"
#include "mgsource/network/connect.h"
#include "mgsource/threads/occurmgr.h"
#include "mgsource/threads/thread.h"
#include "platform/drives.h"
#include "platform/environ.h"
#include "qxapi/loader.h"
#include "qxapi/memory.h"
#include "qxapi/strings.h"
#include "qxsource/app/appseams.h"
#include "qxsource/dio/gpibdrv.h"
#include "qxsource/dio/gpibio.h"
#include "qxsource/dio/tcpsupp.h"
#include "qxsource/exec/execsys.h"
#include "tests/support/target_root.h"

extern "C" void QXB_MechStep();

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
    if (const char* failed = qxbench::StartProxiedNC(proxy)) {
        state.SkipWithError(failed);
        return;
    }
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

// ---- The echo driven by a woken clump ----

constexpr int32 kClumpRounds = 200;

// The clump's state, found through its element's code word. Before a cover
// that may pend the clump notes where it goes on; after 55 it touches
// nothing: the relaunched clump may already run on another thread.
struct EchoClump {
    uInt32 conn = 0;
    LStrHandle out = nullptr;
    LStrHandle in = nullptr;
    int32 rounds = 0;
    int32 count = 0;
    int32 stage = 0;
    int32 written = 0;
    TCPWriteParams w{};
    TCPReadParams r{};
    std::atomic<int32> failed{0};
};

ThEvent gClumpDone = nullptr;

uInt32 Finish(EchoClump& c, bool ok) {
    if (!ok) c.failed = 1;
    ThEventSignal(gClumpDone);
    return 0;
}

QX_CALLBACK uInt32 EchoStep(QXDataSpaceHeader*, QE* qe) noexcept {
    EchoClump& c = *reinterpret_cast<EchoClump*>(uintptr_t(qe->codeWord));
    for (;;) {
        switch (c.stage) {
        case 0: {
            c.stage = 1;
            c.w = TCPWriteParams{qe, -7, 0, &c.written};
            const MgErr err = TCPWriteCover(c.conn, c.out, 5000, &c.w, 0);
            if (err == kNCErrPending) return 0;
            c.w.status = err;
            [[fallthrough]];
        }
        case 1: {
            if (c.w.status != kMgErrNone) return Finish(c, false);
            c.stage = 2;
            c.r = TCPReadParams{qe, -7, 0, &c.in};
            const MgErr err = TCPReadCover(c.conn, kBytes, 5000, &c.r, 0);
            if (err == kNCErrPending) return 0;
            c.r.status = err;
            [[fallthrough]];
        }
        default:
            if (c.r.status != kMgErrNone) return Finish(c, false);
            c.stage = 0;
            if (++c.count >= c.rounds) return Finish(c, true);
        }
    }
}

void BM_CoverEchoWokenClump64(benchmark::State& state) {
    qxtest::TempTargetRoot root;
    pl::SetTargetRoot(root.Dir().c_str());
    qxbench::ProxiedHost proxy;
    if (const char* failed = proxy.Start()) {
        state.SkipWithError(failed);
        return;
    }
    if (qxbench::StartExecForBench()) {
        ThEventCreate(&gClumpDone, nullptr, false);
        StartESystemThreads(ESysIndexOf(1, 1));
    }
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
    EchoClump c;
    c.conn = a;
    LStrFromPtr(&c.out, kBytes, out);
    qxbench::ExecBenchVI vi = qxbench::MakeExecBenchVI(1);
    QE* qe = vi.elem(0);
    auto step = &EchoStep;
    std::memcpy(vi.block(), &step, sizeof step);
    qe->codeAddr = uInt32(uintptr_t(&QXB_MechStep));
    qe->codeWord = uInt32(uintptr_t(&c));
    double clump = 0, nc = 0;
    if (!ok) state.SkipWithError("no connection");
    for (auto _ : state) {
        if (!ok) break;
        c.rounds = kClumpRounds;
        c.count = c.stage = 0;
        clump += qxbench::Seconds([&] {
            qe->codeAddr = uInt32(uintptr_t(&QXB_MechStep));
            EnqPrRunQ(ESysIndexOf(1, 1), qe);
            ok = ThEventWaitTimeout(gClumpDone, 60000) && !c.failed.load() && c.count == c.rounds;
        });
        nc += qxbench::Seconds([&] {
            for (int32 i = 0; ok && i < kClumpRounds; ++i)
                ok = NCRoundTrip(b, out, in);
        });
        if (!ok) state.SkipWithError("round trip failed");
    }
    DSDisposeHandle(reinterpret_cast<UHandle>(c.out));
    if (c.in) DSDisposeHandle(reinterpret_cast<UHandle>(c.in));
    if (a) NCClose(a);
    if (b) NCClose(b);
    NCExit();
    proxy.Stop();
    pl::SetTargetRoot(nullptr);
    const double n = double(state.iterations()) * kClumpRounds;
    state.counters["us_per_round_trip"] = clump / n * 1e6;
    state.counters["base_us"] = nc / n * 1e6;
    state.counters["ratio"] = qxbench::Ratio(clump, nc);
}
BENCHMARK(BM_CoverEchoWokenClump64)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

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
