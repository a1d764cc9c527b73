// The VI Server's function table for external code: an application
// property read through the table (entry 15, property 55) and a VI property
// read (entry 16, the VI's name, property 500) from a thread of its own,
// which hands every request to the main thread and waits for it, against
// the same reads made on the main thread, where the request runs at once.
// The ratio is the cost of the hand-over.

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "bench/support/bench_util.h"
#include "bench/support/exec_bench_vi.h"
#include "bench/support/serve_main.h"
#include "mgsource/threads/thread.h"
#include "qxapi/cintfuncs.h"
#include "qxapi/events.h"
#include "qxapi/memory.h"
#include "qxsource/conn/vref.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/exec/qxclient.h"
#include "qxsource/server/appprops.h"
#include "qxsource/server/viprops.h"

namespace {

using PropFn = MgErr (*)(int32, int32, void*, char*);

bool Start() {
    static bool started = false;
    if (started) return true;
    if (!qxbench::StartExecForBench()) return false;
    WEventQueueInit(1);
    VIServerInit(true);
    AppMembersInit();
    VIMembersInstall(true);
    VIServerSetSettings({false, true, true, false});
    started = true;
    return true;
}

// Reads property 55 `calls` times; the failures.
int32 ReadVersion(int32 calls) {
    auto get = reinterpret_cast<PropFn>(GetCIntVIServerFuncs()[kCIntGetAppProp]);
    int32 bad = 0;
    for (int32 k = 0; k < calls; ++k) {
        uInt32 v = 0;
        if (get(kThisAppRefnum, 55, &v, nullptr) != 0 || v != 0x07006061) ++bad;
    }
    return bad;
}

// A VI of the benchmark and a reference to it (made on the main thread).
int32 VIRefForBench() {
    static int32 ref = 0;
    if (!ref) OpenThisVIRef(qxbench::MakeExecBenchVI(255).vi, &ref);
    return ref;
}

// Reads the VI's name (property 500) `calls` times; the failures.
int32 ReadVIName(int32 calls) {
    auto get = reinterpret_cast<PropFn>(GetCIntVIServerFuncs()[kCIntGetVIProp]);
    const int32 ref = VIRefForBench();
    int32 bad = 0;
    LStrHandle name = nullptr;
    for (int32 k = 0; k < calls; ++k)
        if (get(ref, 500, &name, nullptr) != 0) ++bad;
    if (name) DSDisposeHandle(reinterpret_cast<UHandle>(name));
    return bad;
}

// The reads from a thread of their own (the main thread serving its
// requests) against the same reads on the main thread.
void FromAThread(benchmark::State& state, int32 (*read)(int32)) {
    if (!Start() || (read == &ReadVIName && !VIRefForBench())) {
        state.SkipWithError("the execution system did not start");
        return;
    }
    const int32 calls = int32(state.range(0));
    double ours = 0, base = 0;
    std::atomic<int32> bad{0};
    for (auto _ : state) {
        ours += qxbench::Seconds([&] {
            std::atomic<bool> done{false};
            std::thread caller([&] {
                bad.fetch_add(read(calls));
                ReleaseThreadEC();
                done = true;
            });
            while (!done.load()) {
                qxbench::ServeMain(1000);
                ThEventWaitTimeout(ExecMainWakeEvent(), 1);
            }
            caller.join();
        });
        base += qxbench::Seconds([&] { bad.fetch_add(read(calls)); });
    }
    if (bad.load()) state.SkipWithError("a read failed");
    const double n = double(state.iterations()) * calls;
    state.counters["ns_per_call"] = ours / n * 1e9;
    state.counters["base_ns"] = base / n * 1e9;
    state.counters["ratio"] = qxbench::Ratio(ours, base);
}

void BM_GetAppPropertyFromAThread(benchmark::State& state) {
    FromAThread(state, &ReadVersion);
}
BENCHMARK(BM_GetAppPropertyFromAThread)->Arg(2000)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_GetVIPropertyFromAThread(benchmark::State& state) {
    FromAThread(state, &ReadVIName);
}
BENCHMARK(BM_GetVIPropertyFromAThread)->Arg(2000)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
