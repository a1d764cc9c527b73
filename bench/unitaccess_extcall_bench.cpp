// Unit access and the library-call frame against bare baselines in the same
// run:
//
//   UnitHandOff: two clumps on two execution systems (two threads) take
//                turns holding one unit access record, each waiting in the
//                record's queue while the other holds it; per turn against
//                two threads passing the turn through a std::mutex.
//   ExtCallFrame: CallExternalFunction around a small function (element
//                parked, floating-point control loaded, fault guard, unit
//                reset after) against a direct call through a pointer; the
//                two in alternating runs of 2,000 calls, the median run of
//                each compared.
//
// Each reports nanoseconds per operation and the ratio ours / baseline.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/support/exec_bench_vi.h"
#include "qxsource/exec/extcall.h"
#include "qxsource/exec/unitaccess.h"

extern "C" void QXB2_Unit();

namespace {

struct BenchData {
    int32 count;
    void (*hook)(QE*);
    UnitAccessRec* rec;
};

ThEvent gDone = nullptr;
std::atomic<int32> gEnded{0};
void Ended(QE*) {
    if (++gEnded == 2) ThEventSignal(gDone);
}

struct BenchVI : qxbench::ExecBenchVI {
    BenchData* data() { return reinterpret_cast<BenchData*>(block()); }
};

BenchVI MakeVI() {
    BenchVI b{qxbench::MakeExecBenchVI(1)};
    b.data()->hook = Ended;
    return b;
}

void Start() {
    if (!qxbench::StartExecForBench()) return;
    ThEventCreate(&gDone, nullptr, false);
    StartESystemThreads(ESysIndexOf(1, 1));
    StartESystemThreads(ESysIndexOf(1, 2));
}

// Two threads passing the turn through a std::mutex (and a condition
// variable to wait for it), rounds turns in all.
double MutexTurns(int32 rounds) {
    std::mutex m;
    std::condition_variable cv;
    int32 turn = 0, left = rounds;
    auto player = [&](int32 me) {
        std::unique_lock hold(m);
        for (;;) {
            cv.wait(hold, [&] { return turn == me || left <= 0; });
            if (left <= 0) return;
            --left;
            turn = 1 - me;
            cv.notify_one();
        }
    };
    return qxbench::Seconds([&] {
        std::thread b(player, 1);
        player(0);
        {
            std::lock_guard hold(m);
            left = 0;
        }
        cv.notify_all();
        b.join();
    });
}

void BM_UnitHandOff(benchmark::State& state) {
    Start();
    BenchVI v = MakeVI();
    UnitAccessRec* rec = NewUnitAccess(-1);
    v.data()->rec = rec;
    QE* a = v.elem(0);
    QE* b = v.elem(1);
    const int32 rounds = int32(state.range(0));
    double ours = 0, base = 0;
    for (auto _ : state) {
        v.data()->count = rounds;
        gEnded = 0;
        a->codeAddr = b->codeAddr = uInt32(reinterpret_cast<uintptr_t>(&QXB2_Unit));
        a->ctx = b->ctx = nullptr;
        ours += qxbench::Seconds([&] {
            EnqPrRunQ(ESysIndexOf(1, 1), a);
            EnqPrRunQ(ESysIndexOf(1, 2), b);
            ThEventWaitTimeout(gDone, 60000);
        });
        base += MutexTurns(rounds);
    }
    DisposeUnitAccess(rec);
    const double n = double(state.iterations()) * rounds;
    state.counters["ns_per_turn"] = ours / n * 1e9;
    state.counters["base_ns"] = base / n * 1e9;
    state.counters["ratio"] = qxbench::Ratio(ours, base);
}
BENCHMARK(BM_UnitHandOff)->Arg(20000)->Iterations(3)->Unit(benchmark::kMillisecond);

int32 __attribute__((noinline)) Small(QXDataSpaceHeader* ds) {
    benchmark::DoNotOptimize(ds);
    return 1;
}

void BM_ExtCallFrame(benchmark::State& state) {
    Start();
    BenchVI v = MakeVI();
    ExecContext* c = CurExecContext();
    QE* qe = v.elem(0);
    qe->ctx = c;
    QE* saved = c->current;
    c->current = qe;
    const int32 off = int32(reinterpret_cast<uInt8*>(qe) - reinterpret_cast<uInt8*>(v.ds));
    const int32 calls = int32(state.range(0));
    ExtFuncProc volatile fp = Small;
    // Short runs of each side in turn, the medians of their times compared:
    // a baseline of about a nanosecond a call, timed in one block, took
    // whatever preemption fell into it (1.6 to 28 ns a call under load).
    constexpr int32 kRun = 2000;
    std::vector<double> ours, base;
    for (auto _ : state) {
        for (int32 done = 0; done < calls; done += kRun) {
            ours.push_back(qxbench::Seconds([&] {
                for (int32 i = 0; i < kRun; ++i)
                    benchmark::DoNotOptimize(CallExternalFunction(fp, v.ds, off));
            }));
            base.push_back(qxbench::Seconds([&] {
                for (int32 i = 0; i < kRun; ++i)
                    benchmark::DoNotOptimize(fp(v.ds));
            }));
        }
    }
    c->current = saved;
    auto median = [](std::vector<double>& t) {
        std::nth_element(t.begin(), t.begin() + std::ptrdiff_t(t.size() / 2), t.end());
        return t[t.size() / 2] / kRun;
    };
    const double oursCall = median(ours), baseCall = median(base);
    state.counters["ns_per_call"] = oursCall * 1e9;
    state.counters["base_ns"] = baseCall * 1e9;
    state.counters["ratio"] = qxbench::Ratio(oursCall, baseCall);
}
BENCHMARK(BM_ExtCallFrame)->Arg(200000)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
