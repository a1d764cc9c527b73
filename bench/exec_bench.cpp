// Execution-system costs against bare baselines in the same run:
//
//   ClumpHandOff: a clump on one execution system readies a clump on another
//                 (CondSchedClmp into the other run queue, whose thread wakes
//                 and runs it), back and forth; per hand-off against a futex
//                 ping-pong of two threads.
//   InlineSubVICall: a caller clump calls a subVI that shares its run queue
//                 (VIEntrance inline, the subVI's clump, VIExit back to the
//                 caller) through the clump loop; per call against an
//                 indirect call through a function pointer.
//
// Each reports nanoseconds per operation and the ratio ours / baseline.

#include <benchmark/benchmark.h>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "bench/support/bench_util.h"
#include "mgsource/memory.h"
#include "mgsource/occurmgr.h"
#include "mgsource/thread.h"
#include "mgsource/timemgr.h"
#include "qxsource/exec/clumploop.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/vi/linkername.h"
#include "qxsource/vi/viobj.h"

extern "C" {
void QXB_PingA();
void QXB_PingB();
void QXB_Call();
void QXB_SubStart();
}

namespace {

constexpr int32 kDataSize = 64 + 4 * 48;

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

struct BenchVI {
    VIRec* vi = nullptr;
    QXDataSpaceHeader* ds = nullptr;
    BenchData* data() { return reinterpret_cast<BenchData*>(reinterpret_cast<uInt8*>(ds) + 328); }
    QE* elem(int32 i) { return &DSB(ds)->elemTable[i]; }
};

BenchVI MakeVI(uInt32 choice) {
    BenchVI b;
    b.vi = new VIRec;
    b.vi->viType = kVITypeVI;
    b.vi->priority = 1;
    b.vi->eState = 1;
    InsertVIInList(b.vi);
    UHandle dsh = NewVIDataSpace(b.vi, nullptr, kDataSize, false);
    b.ds = DSHeader(dsh);
    std::memset(reinterpret_cast<uInt8*>(b.ds) + kQXDataSpaceHeaderSize, 0, kDataSize);
    ExecInitDataSpace(b.ds, false);
    DSB(b.ds)->esysChoice = uInt8(choice);
    DSB(b.ds)->elemTable = reinterpret_cast<QE*>(reinterpret_cast<uInt8*>(b.ds) + 328 + 64);
    DSB(b.ds)->elemCount = 4;
    for (int32 i = 0; i < 4; ++i) {
        QE* q = b.elem(i);
        q->ds = b.ds;
        q->index = uInt32(3 + i);
        q->fireCount = 1;
    }
    DSA(b.ds)->cachedESys = ESysIndexOf(1, choice == 255 ? -1 : int32(choice));
    b.data()->hook = Done;
    return b;
}

bool gStarted = false;
void Start() {
    if (gStarted) return;
    gStarted = true;
    qxbench::LeaveSingleThreaded();
    MemInit();
    ThInit();
    TimeMgrInit();
    InitOccurrences();
    LinkerNamesInit();
    VIObjInit();
    ExecParams p;
    p.countdown = false;
    ExecSetParams(p);
    InitExec();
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

void BM_InlineSubVICall(benchmark::State& state) {
    Start();
    BenchVI caller = MakeVI(0);
    BenchVI sub = MakeVI(255);
    DSB(sub.ds)->startCode = Code(QXB_SubStart);
    caller.data()->subEntry = DSEntry(sub.ds);
    QE* c = caller.elem(0);
    const int32 calls = int32(state.range(0));
    double ours = 0, base = 0;
    int32 (*volatile fp)(int32) = Callee;
    for (auto _ : state) {
        caller.data()->count = calls;
        c->codeAddr = Code(QXB_Call);
        ours += qxbench::Seconds([&] {
            EnqPrRunQ(0, c);
            ExecLoop(MainExecContext(), 0);
        });
        base += qxbench::Seconds([&] {
            int32 acc = 0;
            for (int32 i = 0; i < calls; ++i)
                acc = fp(acc);
            benchmark::DoNotOptimize(acc);
        });
    }
    const double n = double(state.iterations()) * calls;
    state.counters["ns_per_call"] = ours / n * 1e9;
    state.counters["base_ns"] = base / n * 1e9;
    state.counters["ratio"] = qxbench::Ratio(ours, base);
}
BENCHMARK(BM_InlineSubVICall)->Arg(200000)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
