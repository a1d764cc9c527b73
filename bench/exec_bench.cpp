// Execution-system costs against bare baselines in the same run:
//
//   ClumpHandOff: a clump on one execution system readies a clump on another
//                 (CondSchedClmp into the other run queue, whose thread wakes
//                 and runs it), back and forth; per hand-off against a futex
//                 ping-pong of two threads.
//   InlineSubVICall: a caller clump calls a subVI that shares its run queue
//                 (VIEntrance inline, the subVI's clump, VIExit back to the
//                 caller) through the clump loop, with a call record marked
//                 in progress as a subVI node's code makes it; per call against an
//                 indirect call through a function pointer, the two in
//                 alternating runs of 2,000 calls, the median run of each
//                 compared. On the main thread (the user-interface system,
//                 whose one thread takes the entry without locked
//                 instructions).
//   ThreadSubVICall: the same on an execution thread of the standard system,
//                 whose run queue several threads serve (every entrance
//                 and exit pays a locked instruction); each run of 2,000 also
//                 pays one wake-up of that thread.
//
// Each reports nanoseconds per operation and the ratio ours / baseline.

#include <benchmark/benchmark.h>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/support/exec_bench_vi.h"

extern "C" {
void QXB_PingA();
void QXB_PingB();
void QXB_Call();
void QXB_CallHook();
void QXB_SubStart();
}

namespace {

struct BenchData {
    int32 count;
    void (*hook)(QE*);
    VIEntry* subEntry;
    QXCallRecord call; // the caller's call record
};
static_assert(offsetof(BenchData, call) == 12 && sizeof(BenchData) <= 64);

uInt32 Code(void (*f)()) {
    return uInt32(reinterpret_cast<uintptr_t>(f));
}

ThEvent gDone = nullptr;
void Done(QE*) {
    ThEventSignal(gDone);
}

struct BenchVI : qxbench::ExecBenchVI {
    BenchData* data() const { return reinterpret_cast<BenchData*>(block()); }
};

BenchVI MakeVI(uInt32 choice) {
    BenchVI b{qxbench::MakeExecBenchVI(choice)};
    b.data()->hook = Done;
    return b;
}

void Start() {
    if (!qxbench::StartExecForBench()) return;
    // Time slicing as the engine runs it (the shared start-up leaves the
    // countdown service off): its tick paces the main thread's event check.
    StartTimeSlicing(true);
    ThEventCreate(&gDone, nullptr, false);
    StartESystemThreads(2);
    StartESystemThreads(7);
}

// ---- Futex ping-pong ----

long Futex(std::atomic<int32>* w, int op, int32 v) {
    return syscall(SYS_futex, reinterpret_cast<int32*>(w), op, v, nullptr, nullptr, 0);
}

double FutexPingPong(int32 rounds) {
    std::atomic<int32> turn{0};
    auto player = [&](int32 me, int32 other) {
        for (int32 i = 0; i < rounds; ++i) {
            int32 v;
            while ((v = turn.load(std::memory_order_acquire)) != me)
                Futex(&turn, FUTEX_WAIT_PRIVATE, v);
            turn.store(other, std::memory_order_release);
            Futex(&turn, FUTEX_WAKE_PRIVATE, 1);
        }
    };
    return qxbench::Seconds([&] {
        std::thread b([&] { player(1, 0); });
        player(0, 1);
        b.join();
    });
}

void BM_ClumpHandOff(benchmark::State& state) {
    Start();
    BenchVI v = MakeVI(1);
    QE* a = v.elem(0);
    QE* b = v.elem(1);
    a->codeAddr = Code(QXB_PingA);
    b->codeAddr = Code(QXB_PingB);
    a->codeWord = uInt32(uintptr_t(b));
    b->codeWord = uInt32(uintptr_t(a));
    const int32 rounds = int32(state.range(0));
    double ours = 0, base = 0;
    for (auto _ : state) {
        v.data()->count = rounds;
        ours += qxbench::Seconds([&] {
            EnqPrRunQ(2, a);
            ThEventWaitTimeout(gDone, 60000);
        });
        base += FutexPingPong(rounds);
    }
    const double n = double(state.iterations()) * rounds * 2; // two hand-offs a round
    state.counters["ns_per_handoff"] = ours / n * 1e9;
    state.counters["base_ns"] = base / n * 1e9;
    state.counters["ratio"] = qxbench::Ratio(ours, base);
}
BENCHMARK(BM_ClumpHandOff)->Arg(20000)->Iterations(3)->Unit(benchmark::kMillisecond);

int32 __attribute__((noinline)) Callee(int32 x) {
    benchmark::DoNotOptimize(x);
    return x + 1;
}

// The median per call of alternating short runs of each side: ours (one run
// of kRun calls, returning when the run ends) against kRun indirect calls.
constexpr int32 kRun = 2000;
template <class Ours> void TimeCalls(benchmark::State& state, Ours&& ours) {
    const int32 calls = int32(state.range(0));
    int32 (*volatile fp)(int32) = Callee;
    // Alternating short runs of each side, the medians compared: a baseline
    // of about a nanosecond a call, timed in one long block, took whatever
    // preemption fell into it.
    std::vector<double> oursRuns, base;
    for (auto _ : state) {
        for (int32 done = 0; done < calls; done += kRun) {
            oursRuns.push_back(qxbench::Seconds(ours));
            base.push_back(qxbench::Seconds([&] {
                int32 acc = 0;
                for (int32 i = 0; i < kRun; ++i)
                    acc = fp(acc);
                benchmark::DoNotOptimize(acc);
            }));
        }
    }
    auto median = [](std::vector<double>& t) {
        std::nth_element(t.begin(), t.begin() + std::ptrdiff_t(t.size() / 2), t.end());
        return t[t.size() / 2] / kRun;
    };
    const double oursCall = median(oursRuns), baseCall = median(base);
    state.counters["ns_per_call"] = oursCall * 1e9;
    state.counters["base_ns"] = baseCall * 1e9;
    state.counters["ratio"] = qxbench::Ratio(oursCall, baseCall);
}

// A caller on execution-system choice callerChoice whose clump (element 0)
// calls a subVI of choice 255 (same as caller) that returns at once.
struct CallPair {
    BenchVI caller, sub;
    QE* clump() const { return caller.elem(0); }
};
CallPair MakeCallPair(uInt32 callerChoice) {
    CallPair p{MakeVI(callerChoice), MakeVI(255)};
    DSB(p.sub.ds)->startCode = Code(QXB_SubStart);
    p.caller.data()->subEntry = DSEntry(p.sub.ds);
    return p;
}

void BM_InlineSubVICall(benchmark::State& state) {
    Start();
    const CallPair p = MakeCallPair(0);
    TimeCalls(state, [&] {
        p.caller.data()->count = kRun;
        p.clump()->codeAddr = Code(QXB_Call);
        EnqPrRunQ(0, p.clump());
        ExecLoop(MainExecContext(), 0);
    });
}
BENCHMARK(BM_InlineSubVICall)->Arg(200000)->Iterations(3)->Unit(benchmark::kMillisecond);

// The same calls made by a caller on the standard execution system at normal
// priority, whose run queue several threads serve (the callee runs inline on
// the caller's thread). Each run also pays one wake-up of that thread and
// the hook's signal back.
void BM_ThreadSubVICall(benchmark::State& state) {
    Start();
    const CallPair p = MakeCallPair(1);
    TimeCalls(state, [&] {
        p.caller.data()->count = kRun;
        p.clump()->codeAddr = Code(QXB_CallHook);
        EnqPrRunQ(2, p.clump());
        ThEventWaitTimeout(gDone, 60000);
    });
}
BENCHMARK(BM_ThreadSubVICall)->Arg(200000)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
