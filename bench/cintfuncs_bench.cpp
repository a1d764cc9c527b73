// The VI Server's function table for external code: an application
// property read through the table (entry 15, property 55) from a thread of
// its own, which hands every request to the main thread and waits for it,
// against the same read made on the main thread, where the request runs at
// once. The ratio is the cost of the hand-over.

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "bench/support/bench_util.h"
#include "bench/support/exec_bench_vi.h"
#include "mgsource/thread.h"
#include "qxapi/cintfuncs.h"
#include "qxapi/events.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/exec/qxclient.h"
#include "qxsource/server/appprops.h"
#include "qxsource/server/vref.h"

namespace {

using PropFn = MgErr (*)(int32, int32, void*, char*);

void ServeMain() {
    WEventRec ev{};
    for (int32 i = 0; i < 1000 && WEventQueueGet(&ev); ++i)
        if (ev.kind == kWEvProc && ev.data[0])
            reinterpret_cast<WPostedProc>(uintptr_t(uInt32(ev.data[0])))(ev.data[1], ev.data[2], ev.data[3],
                                                                         ev.data[4]);
}

bool Start() {
    static bool started = false;
    if (started) return true;
    if (!qxbench::StartExecForBench()) return false;
    WEventQueueInit(1);
    VIServerInit(true);
    AppMembersInit();
    VIServerSetSettings({false, false, true, false});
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

void BM_GetAppPropertyFromAThread(benchmark::State& state) {
    if (!Start()) {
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
                bad.fetch_add(ReadVersion(calls));
                ReleaseThreadEC();
                done = true;
            });
            while (!done.load()) {
                ServeMain();
                ThEventWaitTimeout(ExecMainWakeEvent(), 1);
            }
            caller.join();
        });
        base += qxbench::Seconds([&] { bad.fetch_add(ReadVersion(calls)); });
    }
    if (bad.load()) state.SkipWithError("a read failed");
    const double n = double(state.iterations()) * calls;
    state.counters["ns_per_call"] = ours / n * 1e9;
    state.counters["base_ns"] = base / n * 1e9;
    state.counters["ratio"] = qxbench::Ratio(ours, base);
}
BENCHMARK(BM_GetAppPropertyFromAThread)->Arg(2000)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
