// The TCP VI Server's cost against baselines of the same run:
//  - BM_Property500: a raw client reads property 500 of a VI (the request
//    and reply through the engine's NC layer behind the RT proxy, the
//    parsing, the VI Server's property operation, the reply's two passes);
//    against a proxied echo of the same request and reply sizes (the
//    engine's WinSock to a Linux echo server), and against one echo of the
//    request over a direct Linux socket. Reports "ratio_vs_proxied_echo" and
//    "ratio" (against the direct echo: the goal's figure).
//    QX_BENCH_TRACE=file writes the hand-over trace of its property gets.
//  - BM_CallDblArray: a call by reference with a 100,000-element DBL array
//    in and out; against flattening and unflattening the same array twice
//    (once for the way in, once for the way out). Reports
//    "ratio_vs_flatten_twice".

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_util.h"
#include "bench/support/engine_thread.h"
#include "bench/support/hooked_bench_vi.h"
#include "bench/support/power_hold.h"
#include "bench/support/proxied_echo.h"
#include "bench/support/viserver_up.h"
#include "mgsource/main/eventq.h"
#include "mgsource/memory/memory.h"
#include "mgsource/network/connect.h"
#include "mgsource/settings/config.h"
#include "mgsource/threads/occurmgr.h"
#include "mgsource/threads/thread.h"
#include "mgsource/time/timemgr.h"
#include "platform/drives.h"
#include "qxapi/memory.h"
#include "qxdoorbell.h"
#include "qxsource/conn/accesstables.h"
#include "qxsource/conn/asyncref.h"
#include "qxsource/conn/tcpmsg.h"
#include "qxsource/conn/tcpvector.h"
#include "qxsource/conn/vimemberseams.h"
#include "qxsource/conn/vref.h"
#include "qxsource/exec/execrecords.h"
#include "qxsource/server/tcpserver.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/flatten.h"
#include "qxsource/typeddata/tdstandard.h"
#include "qxsource/vi/linkername.h"
#include "qxsource/vi/viobj.h"
#include "tests/support/tsrawclient.h"

QX_HOLD_POWER_STATE()

namespace {

constexpr int32 kElements = 100000;

// The connector pane {in [DBL] a, out [DBL] b} in native form: size 40,
// function code, two terminals (the second an output, 0x100), then two array
// descriptors (size 14, code 0x40, one dimension of -1, DBL elements).
std::vector<uChar> ArrayPane() {
    return {40,   0,    0xF0, 0, 2,    0, 0,    0, 0,    0, 0, 1, 0x0E, 0,    0x40, 0,    1, 0, 0xFF, 0xFF,
            0xFF, 0xFF, 4,    0, 0x0A, 0, 0x0E, 0, 0x40, 0, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 4, 0, 0x0A, 0};
}

// Copy.vi's run, on an execution thread: b = a.
void CopyHook(ParamTable* pt) {
    auto* in = static_cast<UHandle*>(pt->entries[0].data);
    auto* out = static_cast<UHandle*>(pt->entries[1].data);
    if (in && out) DSCopyHandle(out, *in);
}

// The engine's main thread: event queue, occurrences, NC layer, the
// execution system, VI Server with two fixture VIs (Copy.vi runs on the
// execution system), TCP VI Server; passes until stopped.
class TSEngine : public qxbench::EngineThread {
public:
    ~TSEngine() override { Stop(); }

private:
    uint16_t Up() override {
        TimeMgrInit();
        MgErr err = qxbench::ExecUpForBench();
        if (!err) err = qxbench::VIServerUpForBench();
        qxbench::MakeBenchVI("Prop.vi");
        qxbench::MakeHookedBenchVI("Copy.vi", ArrayPane(), &CopyHook);
        InstallOps();
        if (!err) err = TCPServerInit();
        return err ? 0 : TCPServerGetPort();
    }
    // The main thread's share of the execution system (posted run ends).
    void EndOfPass() override { ExecWBackground(); }
    void Down() override {
        TCPServerStop();
        TCPServerUninit();
        qxbench::VIServerDownForBench();
        FinishExec();
    }
    static void InstallOps() {
        static const std::vector<uChar> i32 = [] {
            std::vector<uChar> t = {0, 4, 0, 3};
            TDStandardize(TDAt(t.data()), 0);
            return t;
        }();
        static const TSTypeSeams types = [] {
            TSTypeSeams t = gTSTypeSeams.Now();
            t.propertyTD = [](int32, int32, const int32*) -> const TD* { return TDAt(i32.data()); };
            return t;
        }();
        gTSTypeSeams.Install(&types);
        static const VIServerMemberSeams ops = [] {
            VIServerMemberSeams t = kVIServerMemberSeamsLeast;
            t.viAttrVector = [](VIRef*, int32 count, QXAttrEntry* vec, uInt32, MgErr* err, int32* failIndex, PStr,
                                int32, AsyncRef**) -> MgErr {
                for (int32 i = 0; i < count; i++)
                    if ((vec[i].flags & 1) && vec[i].data) *static_cast<int32*>(vec[i].data) = 500;
                *err = 0;
                *failIndex = 0;
                return kMgErrNone;
            };
            return t;
        }();
        gVIServerMemberSeams.Install(&ops);
    }
};

using qxtest::ts::Bytes;

struct Setup {
    qxbench::TSBenchRoot base{"qxtsbench"};
    TSEngine engine;
    qxtest::ts::RawClient client;
    const char* failed = base.failed;

    Setup() {
        if (failed) return;
        if (!engine.Start() || !client.Connect(engine.Port()) || !client.Greet()) failed = "no connection";
    }
    ~Setup() {
        client.Close();
        engine.Stop();
    }
    int32 Open(const char* name, const Bytes& typeStd) {
        Bytes p(8, 0);
        p.push_back(uint8_t(std::strlen(name)));
        p.insert(p.end(), name, name + std::strlen(name));
        if (p.size() & 1) p.push_back(0);
        if (typeStd.empty()) p.insert(p.end(), {0, 0});
        p.insert(p.end(), typeStd.begin(), typeStd.end());
        qxtest::ts::PutLong(&p, 0);
        qxtest::ts::Reply r;
        if (!client.Send(qxtest::ts::Message(0, kTSGetVIRefSend, 1, p)) || !client.Read(&r) || r.error ||
            r.payload.size() != 8)
            return 0;
        return qxtest::ts::GetLong(r.payload.data());
    }
};

// QX_BENCH_TRACE=file: the hand-over trace (include/qxdoorbell.h) of the
// property gets, one step a line (nanoseconds, point, value, thread); marks
// 0 and 1 bracket each get.
void WriteTrace(const char* path) {
    uint32_t n = 0;
    const QxTraceEvent* ev = QxTraceStop(&n);
    FILE* f = ev ? std::fopen(path, "w") : nullptr;
    if (!f) return;
    for (uint32_t i = 0; i < n; ++i)
        std::fprintf(f, "%llu %u %u %d\n", static_cast<unsigned long long>(ev[i].ns), unsigned(ev[i].point),
                     unsigned(ev[i].value), int(ev[i].tid));
    std::fclose(f);
}

void BM_Property500(benchmark::State& state) {
    Setup s;
    if (s.failed) {
        state.SkipWithError(s.failed);
        return;
    }
    const int32 ref = s.Open("Prop.vi", {});
    Bytes req;
    for (int32 v : {ref, 1, 1, 500, 0, 0})
        qxtest::ts::PutLong(&req, v);
    const Bytes msg = qxtest::ts::Message(0, kTSVIAttrVectorSend, 7, req);
    qxbench::EchoServer echo(2);
    QXSocket sock = qxbench::ConnectProxied(echo.Port());
    const int direct = qxbench::ConnectDirect(echo.Port());
    bool ok = ref != 0 && sock != kQXInvalidSocket && direct >= 0;
    if (!ok) state.SkipWithError("no reference or echo");
    // The reply: header, count, erri, ierr, access, id, size, type, value.
    std::vector<char> echoBuf(16 + 4 * 6 + 8);
    double tsTime = 0, echoTime = 0, directTime = 0;
    const char* trace = getenv("QX_BENCH_TRACE");
    if (trace) QxTraceStart(1u << 20);
    for (auto _ : state) {
        if (!ok) break;
        qxtest::ts::Reply r;
        QxTrace(kQxTraceMark, 0);
        tsTime += qxbench::Seconds([&] { ok = s.client.Send(msg) && s.client.Read(&r) && r.error == 0; });
        QxTrace(kQxTraceMark, 1);
        echoTime += qxbench::Seconds([&] {
            ok =
                ok &&
                QXWS_send(sock, reinterpret_cast<const char*>(msg.data()), int32(msg.size()), 0) == int32(msg.size()) &&
                qxbench::ProxiedRecvAll(sock, echoBuf.data(), int(msg.size()));
            ok = ok && QXWS_send(sock, echoBuf.data(), int32(r.raw.size()), 0) == int32(r.raw.size()) &&
                 qxbench::ProxiedRecvAll(sock, echoBuf.data(), int(r.raw.size()));
        });
        directTime += qxbench::Seconds([&] {
            ok = ok && write(direct, msg.data(), msg.size()) == ssize_t(msg.size()) &&
                 qxbench::RecvAll(direct, echoBuf.data(), int(msg.size()));
        });
        if (!ok) state.SkipWithError("round trip failed");
    }
    if (direct >= 0) close(direct);
    if (sock != kQXInvalidSocket) QXWS_closesocket(sock);
    if (trace) WriteTrace(trace);
    state.counters["ratio_vs_proxied_echo"] = qxbench::Ratio(tsTime, echoTime);
    state.counters["ratio"] = qxbench::Ratio(tsTime, directTime);
    state.counters["property_us"] = state.iterations() ? tsTime * 1e6 / double(state.iterations()) : 0;
    state.counters["power_held"] = qxbench::ProgramPowerState().Held() ? 1 : 0;
}
BENCHMARK(BM_Property500)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);

void BM_CallDblArray(benchmark::State& state) {
    Setup s;
    if (s.failed) {
        state.SkipWithError(s.failed);
        return;
    }
    std::vector<uChar> pane = ArrayPane();
    std::vector<uChar> paneStd = pane;
    TDStandardize(TDAt(paneStd.data()), 1);
    const int32 ref = s.Open("Copy.vi", Bytes(paneStd.begin(), paneStd.end()));
    bool ok = ref != 0;
    if (!ok) state.SkipWithError("no reference");
    // The array type and value, flattened by hand: type, dims, elements.
    const TD* arrTD = TSTerminalTD(TDAt(pane.data()), 0);
    std::vector<uChar> arrStd(TDBytes(arrTD), TDBytes(arrTD) + TDSize(arrTD));
    TDStandardize(TDAt(arrStd.data()), 1);
    Bytes req;
    qxtest::ts::PutLong(&req, ref);
    qxtest::ts::PutLong(&req, int32(arrStd.size() + 4 + 8 * kElements));
    req.insert(req.end(), arrStd.begin(), arrStd.end());
    qxtest::ts::PutLong(&req, kElements);
    for (int32 i = 0; i < kElements; i++) {
        double d = i * 0.5;
        uint64_t u;
        std::memcpy(&u, &d, 8);
        for (int k = 7; k >= 0; k--)
            req.push_back(uint8_t(u >> (8 * k)));
    }
    qxtest::ts::PutLong(&req, 1); // b wanted
    const Bytes msg = qxtest::ts::Message(0, kTSCallSend, 9, req);
    // The baseline: the same array flattened and unflattened, twice.
    UHandle arr = DSNewHClr(8 + 8 * kElements);
    reinterpret_cast<int32*>(*arr)[0] = kElements;
    std::vector<uInt8> flat(size_t(FlatSize(arrTD, &arr)));
    double tsTime = 0, flatTime = 0;
    for (auto _ : state) {
        if (!ok) break;
        qxtest::ts::Reply r;
        tsTime +=
            qxbench::Seconds([&] { ok = s.client.Send(msg) && s.client.Read(&r) && r.error == 0 && r.code == 14; });
        flatTime += qxbench::Seconds([&] {
            for (int twice = 0; twice < 2; twice++) {
                UHandle back = nullptr;
                FlattenData(flat.data(), arrTD, &arr);
                UnflattenFromBuffer(flat.data(), 0, arrTD, &back, int32(flat.size()), 0);
                if (back) DSDisposeHandle(back);
            }
        });
        if (!ok) state.SkipWithError("call failed");
    }
    DSDisposeHandle(arr);
    state.counters["ratio_vs_flatten_twice"] = qxbench::Ratio(tsTime, flatTime);
    state.counters["call_us"] = state.iterations() ? tsTime * 1e6 / double(state.iterations()) : 0;
}
BENCHMARK(BM_CallDblArray)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);

} // namespace

BENCHMARK_MAIN();
