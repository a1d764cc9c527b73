// What the watching tools cost the clump loop, all in the same run:
//
//   ClumpSwitch/off:     two clumps on two execution systems hand the work
//                        back and forth with profiling and tracing off (the
//                        baseline: the hooks cost one flag test)
//   ClumpSwitch/profile: the same with the profiler charging thread CPU time
//                        on every switch
//   ClumpSwitch/trace:   the same with the trace tool logging every element
//                        scheduled and run into the event log
//
// Each reports nanoseconds per hand-off and the ratio against the baseline
// measured in the same iteration.

#include <benchmark/benchmark.h>

#include "bench/support/exec_bench_vi.h"
#include "mgsource/debug/pheventlog.h"
#include "qxsource/exec/profiler.h"
#include "qxsource/exec/tracetool.h"

extern "C" {
void QXB_PingA();
void QXB_PingB();
}

namespace {

struct BenchData {
    int32 count;
    void (*hook)(QE*);
    VIEntry* subEntry;
};

uInt32 Code(void (*f)()) {
    return uInt32(reinterpret_cast<uintptr_t>(f));
}

ThEvent gDone = nullptr;
void Done(QE*) {
    ThEventSignal(gDone);
}

qxbench::ExecBenchVI gVI;

void Start() {
    if (!qxbench::StartExecForBench()) return;
    ThEventCreate(&gDone, nullptr, false);
    StartESystemThreads(2);
    StartESystemThreads(7);
    ProfilerInit();
    TraceToolInit();
    EventLoggingSetMeasureInterval(50);
    EventLoggingInit();
    gVI = qxbench::MakeExecBenchVI(1);
    reinterpret_cast<BenchData*>(gVI.block())->hook = Done;
}

// Seconds for `rounds` round trips between the two clumps.
double HandOffs(int32 rounds) {
    QE* a = gVI.elem(0);
    QE* b = gVI.elem(1);
    a->codeAddr = Code(QXB_PingA);
    b->codeAddr = Code(QXB_PingB);
    a->codeWord = uInt32(uintptr_t(b));
    b->codeWord = uInt32(uintptr_t(a));
    reinterpret_cast<BenchData*>(gVI.block())->count = rounds;
    return qxbench::Seconds([&] {
        EnqPrRunQ(2, a);
        ThEventWaitTimeout(gDone, 60000);
    });
}

enum Mode { kOff = 0, kProfile = 1, kTrace = 2 };

void BM_ClumpSwitch(benchmark::State& state) {
    Start();
    const Mode mode = Mode(state.range(0));
    const int32 rounds = int32(state.range(1));
    double ours = 0, base = 0;
    for (auto _ : state) {
        base += HandOffs(rounds);
        if (mode == kProfile) SetVIProfileState(kProfOn);
        if (mode == kTrace) TraceToolEnableLogging(1);
        ours += HandOffs(rounds);
        if (mode == kProfile) SetVIProfileState(kProfOff);
        if (mode == kTrace) {
            TraceToolEnableLogging(0);
            EventLoggingClearLog();
        }
    }
    const double n = double(state.iterations()) * rounds * 2;
    state.counters["ns_per_handoff"] = ours / n * 1e9;
    state.counters["base_ns"] = base / n * 1e9;
    state.counters["ratio"] = qxbench::Ratio(ours, base);
}
BENCHMARK(BM_ClumpSwitch)
    ->ArgNames({"mode", "rounds"})
    ->Args({kOff, 20000})
    ->Args({kProfile, 20000})
    ->Args({kTrace, 20000})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
