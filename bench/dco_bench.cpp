// Front-panel transfer costs against baselines in the same run:
//
//   IndicatorWrite: compiled code's indicator write (WriteDCOFromDataSpace,
//                   both directions, a panel attached) of an int32; per write
//                   against a mutex-guarded memcpy of the same value.
//   UpdatesProcessed: posting DCO updates and processing them on the main
//                   thread, with "FPUpdateRate" 10 (batch list, timer
//                   handler) against 0 (one internal event per queue); per
//                   update, the rate-0 run being the baseline.
//
// Each reports nanoseconds per operation and the ratio ours / baseline.
#include <benchmark/benchmark.h>

#include <cstring>
#include <mutex>

#include "bench/support/bench_util.h"
#include "bench/support/one_indicator_ds.h"
#include "mgsource/memory/memory.h"
#include "mgsource/threads/occurmgr.h"
#include "mgsource/threads/thread.h"
#include "mgsource/time/timemgr.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/exec/runctl.h"
#include "qxsource/hostproto/dco.h"
#include "qxsource/hostproto/updatequeue.h"
#include "qxsource/vi/viobj.h"

namespace {

int gPanel;

// A data space with one int32 indicator, its queue and a VI that owns it,
// shown on a panel.
struct BenchDS {
    VIRec vi;
    qxbench::OneIndicatorDS one{&vi};
    QXDataSpaceHeader* ds = one.ds;
    BenchDS() {
        FPSetPanelTarget(ds, &gPanel);
        DSB(ds)->panelActive1 = 1;
    }
    ~BenchDS() { FPDataSpaceDispose(ds, true); }
};

bool gStarted = false;
void Start() {
    if (gStarted) return;
    gStarted = true;
    qxbench::LeaveSingleThreaded();
    MemInit();
    ThInit();
    TimeMgrInit();
    InitOccurrences();
    VIObjInit();
    ExecParams p;
    p.countdown = false;
    ExecSetParams(p);
    InitExec();
}

void BM_IndicatorWrite(benchmark::State& state) {
    Start();
    BenchDS b;
    const int32 writes = int32(state.range(0));
    std::mutex m;
    alignas(4) uInt8 target[4];
    double ours = 0, base = 0;
    for (auto _ : state) {
        ours += qxbench::Seconds([&] {
            for (int32 i = 0; i < writes; ++i)
                WriteDCOFromDataSpace(b.ds, 0, &i, 2, nullptr, nullptr);
        });
        base += qxbench::Seconds([&] {
            for (int32 i = 0; i < writes; ++i) {
                std::lock_guard hold(m);
                std::memcpy(target, &i, 4);
                benchmark::DoNotOptimize(target);
            }
        });
        ExecServeInternalEvents(16);
    }
    const double n = double(state.iterations()) * writes;
    state.counters["ns_per_write"] = ours / n * 1e9;
    state.counters["base_ns"] = base / n * 1e9;
    state.counters["ratio"] = qxbench::Ratio(ours, base);
}
BENCHMARK(BM_IndicatorWrite)->Arg(200000)->Iterations(3)->Unit(benchmark::kMillisecond);

// One round: post 16 updates, then let the main thread process them.
double Rounds(BenchDS& b, int32 rate, int32 rounds) {
    FPUpdateSettings s;
    s.updateRate = rate;
    FPSetSettings(s);
    return qxbench::Seconds([&] {
        for (int32 r = 0; r < rounds; ++r) {
            for (int32 i = 0; i < 16; ++i)
                FPUpdateQueuePost(b.ds, 0, 0, kUQDCOUpdate);
            if (rate)
                FPProcessPendingUpdateQueues();
            else
                ExecServeInternalEvents(16);
        }
    });
}

void BM_UpdatesProcessed(benchmark::State& state) {
    Start();
    BenchDS b;
    const int32 rounds = int32(state.range(0));
    double ours = 0, base = 0;
    for (auto _ : state) {
        ours += Rounds(b, 10, rounds);
        base += Rounds(b, 0, rounds);
    }
    FPSetSettings(FPUpdateSettings{});
    const double n = double(state.iterations()) * rounds * 16;
    state.counters["ns_per_update"] = ours / n * 1e9;
    state.counters["base_ns"] = base / n * 1e9;
    state.counters["updates_per_s"] = ours > 0 ? n / ours : 0;
    state.counters["ratio"] = qxbench::Ratio(ours, base);
}
BENCHMARK(BM_UpdatesProcessed)->Arg(20000)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
