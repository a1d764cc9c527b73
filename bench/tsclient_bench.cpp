// The TCP VI Server's client: a remote call of the adder fixture (x in,
// n in, y out) through a remote application reference to the engine's own
// TCP VI Server over loopback (the client's request, the RT proxy both
// ways, the server's parsing, its proxy caller, the reply and the client's
// reading of the outputs), against a local call by reference of the same VI
// through the same proxy caller. Reports "ratio_vs_local_call".
//
// Client and server share one engine thread, as in the engine itself.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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
#include "bench/support/proxied_echo.h"
#include "bench/support/viserver_up.h"
#include "mgsource/memory/memory.h"
#include "mgsource/settings/config.h"
#include "mgsource/threads/thread.h"
#include "mgsource/time/timemgr.h"
#include "platform/drives.h"
#include "qxapi/events.h"
#include "qxapi/memory.h"
#include "qxsource/conn/accesstables.h"
#include "qxsource/conn/asyncref.h"
#include "qxsource/conn/vref.h"
#include "qxsource/exec/execrecords.h"
#include "qxsource/server/tcpclient.h"
#include "qxsource/server/tcpclientseams.h"
#include "qxsource/server/tcpserver.h"
#include "qxsource/vi/linkername.h"
#include "qxsource/vi/viobj.h"

namespace {

// {in DBL x, in int32 n, out DBL y} in native form.
const std::vector<uChar> kAdderPane = {26, 0, 0xF0, 0,    3, 0, 0, 0, 0, 0, 0, 0,    0,
                                       1,  4, 0,    0x0A, 0, 4, 0, 3, 0, 4, 0, 0x0A, 0};

const uChar kLoopback[] = "\x09"
                          "127.0.0.1";
const uChar kAdderName[] = "\x06"
                           "Add.vi";
// The baseline's copy (a VI reserved for calls serves one caller).
const uChar kLocalAdderName[] = "\x0B"
                                "AddLocal.vi";

// The adder's run, on an execution thread: y = x + n.
void AddHook(ParamTable* pt) {
    const double x = *static_cast<const double*>(pt->entries[0].data);
    const int32 n = *static_cast<const int32*>(pt->entries[1].data);
    *static_cast<double*>(pt->entries[2].data) = x + n;
}

// What the benchmark thread waits for (set on the engine thread).
std::atomic<int32> gDone{0};
std::atomic<int32> gErr{0};
void Done(MgErr err) {
    gErr = err;
    gDone.fetch_add(1);
}

// The client side: the remote application, the local stand-in of the adder
// and its data space with the caller's parameters; the local reference of
// the baseline.
struct ClientSide {
    int32 app = 0;
    int32 remoteRef = 0;
    QXDataSpaceHeader* ds = nullptr;
    ParamTable* table = nullptr;
    ParamTable* saved = nullptr;
    double x = 1.5;
    int32 n = 2;
    double y = 0;
    int32 localRef = 0;
    ParamTable* localTable = nullptr; // the local reference's proxy caller's
} gClient;

void RemoteCallFinished(QXDataSpaceHeader*, MgErr err) {
    Done(err);
}
const TSClientSeams kWatchedCalls = {&RemoteCallFinished};

void OpenedVI(AsyncRef* r, uInt32) {
    if (!r->err) {
        VIRef* local = ResolveVIRef(gClient.remoteRef);
        if (!local || !local->cloneDS) {
            Done(kMgErrArg);
            return;
        }
        gClient.ds = DSHeader(local->cloneDS);
        gClient.table = static_cast<ParamTable*>(std::calloc(1, sizeof(ParamTable) + 2 * sizeof(ParamEntry)));
        gClient.table->count = 3;
        gClient.table->entries[0] = {&gClient.x, kParamInput};
        gClient.table->entries[1] = {&gClient.n, kParamInput};
        gClient.table->entries[2] = {&gClient.y, kParamOutput};
        gClient.saved = DSB(gClient.ds)->params;
        DSB(gClient.ds)->params = gClient.table;
    }
    Done(r->err);
}

void OpenedApp(AsyncRef* r, uInt32) {
    if (r->err) {
        Done(r->err);
        return;
    }
    AsyncRef* pending = nullptr;
    const MgErr err = OpenVIRefByName(gClient.app, kAdderName, kAdderPane.data(), kVIRefOptLocal, nullptr,
                                      &gClient.remoteRef, nullptr, &pending);
    if (err != 55 || !pending || !AsyncRefAttach(pending, OpenedVI, 0)) Done(err ? err : kMgErrArg);
}

// Opens both references (engine thread).
void OpenAll(int32 port, int32, int32, int32) {
    // The baseline's local reference, ready for calls.
    MgErr err = OpenVIRefByName(kThisAppRefnum, kLocalAdderName, kAdderPane.data(), kVIRefOptLocal, nullptr,
                                &gClient.localRef, nullptr, nullptr);
    void* pt = nullptr;
    UHandle pxDS = nullptr;
    if (!err) err = VIRefGetVIParamTable(gClient.localRef, &pt, &pxDS, true);
    gClient.localTable = static_cast<ParamTable*>(pt);
    if (!err && !gClient.localTable) err = kMgErrArg;
    AsyncRef* pending = nullptr;
    if (!err) err = TSOpenAppRefByTCP(kLoopback, port, 5000, &gClient.app, &pending);
    if (err != 55 || !pending || !AsyncRefAttach(pending, OpenedApp, 0)) Done(err ? err : kMgErrArg);
}

void RemoteCall(int32, int32, int32, int32) {
    void* started = nullptr;
    if (MgErr err = ProxyCalleeStartRemoteCall(gClient.ds, &started)) Done(err);
}

void LocalDone(AsyncRef* r, uInt32) {
    static_cast<ProxyCallerAsyncRef*>(r)->cbak = nullptr;
    Done(r->err);
}

void LocalCall(int32, int32, int32, int32) {
    VIRef* vr = ResolveVIRef(gClient.localRef);
    auto* px = vr ? static_cast<ProxyCallerAsyncRef*>(vr->pxAsync) : nullptr;
    if (!px) {
        Done(kMgErrArg);
        return;
    }
    *static_cast<double*>(gClient.localTable->entries[0].data) = gClient.x;
    *static_cast<int32*>(gClient.localTable->entries[1].data) = gClient.n;
    px->cbak = LocalDone;
    AsyncRef* started = nullptr;
    if (MgErr err = VIRefStartProxyCall(gClient.localRef, &started)) {
        px->cbak = nullptr;
        Done(err);
    }
}

class Engine : public qxbench::EngineThread {
public:
    ~Engine() override { Stop(); }

private:
    uint16_t Up() override {
        TimeMgrInit();
        MgErr err = qxbench::ExecUpForBench();
        if (!err) err = qxbench::VIServerUpForBench();
        qxbench::MakeHookedBenchVI("Add.vi", kAdderPane, &AddHook);
        qxbench::MakeHookedBenchVI("AddLocal.vi", kAdderPane, &AddHook);
        if (!err) err = TCPServerInit();
        if (!err) err = TCPClientInit();
        gTSClientSeams.Install(&kWatchedCalls);
        return err ? 0 : TCPServerGetPort();
    }
    void Down() override {
        if (gClient.ds) DSB(gClient.ds)->params = gClient.saved;
        std::free(gClient.table);
        gClient = ClientSide{};
        TCPClientUninit();
        gTSClientSeams.Remove();
        TCPServerStop();
        TCPServerUninit();
        qxbench::VIServerDownForBench();
        FinishExec();
    }
    // The main thread's share of the execution system (posted run ends).
    void EndOfPass() override { ExecWBackground(); }
};

// Posts proc to the engine thread and waits for its completion.
bool RunOnEngine(WPostedProc proc, int32 a) {
    const int32 before = gDone.load();
    if (WPostProcEvent(proc, 0, 0, a, 0, 0, 0) != kMgErrNone) return false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (gDone.load() == before) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return gErr.load() == 0;
}

struct Setup {
    qxbench::TSBenchRoot base{"qxtscbench"};
    Engine engine;
    const char* failed = base.failed;
    char mWhy[80] = {0};

    Setup() {
        if (failed) return;
        if (!engine.Start()) {
            failed = "the engine did not start";
            return;
        }
        if (!RunOnEngine(OpenAll, engine.Port())) {
            std::snprintf(mWhy, sizeof mWhy, "the references did not open (error %d)", int(gErr.load()));
            failed = mWhy;
        }
    }
    ~Setup() { engine.Stop(); }
};

void BM_RemoteAdderCall(benchmark::State& state) {
    Setup s;
    if (s.failed) {
        state.SkipWithError(s.failed);
        return;
    }
    double remote = 0, local = 0;
    bool ok = true;
    for (auto _ : state) {
        gClient.y = 0;
        remote += qxbench::Seconds([&] { ok = RunOnEngine(RemoteCall, 0); });
        ok = ok && gClient.y == gClient.x + gClient.n;
        local += qxbench::Seconds([&] { ok = ok && RunOnEngine(LocalCall, 0); });
        if (!ok) {
            state.SkipWithError("a call failed");
            break;
        }
    }
    state.counters["ratio_vs_local_call"] = qxbench::Ratio(remote, local);
    state.counters["remote_us"] = state.iterations() ? remote * 1e6 / double(state.iterations()) : 0;
    state.counters["local_us"] = state.iterations() ? local * 1e6 / double(state.iterations()) : 0;
}
BENCHMARK(BM_RemoteAdderCall)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);

} // namespace

BENCHMARK_MAIN();
