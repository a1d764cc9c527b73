// Memory manager costs against the C heap it is built on: DS and AZ handles
// and pointer blocks allocated in batches and disposed again, on one and on
// four threads, against malloc/free of the same sizes. Each benchmark times
// both in the same iteration and reports "ratio" (ours over malloc).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bench/support/bench_util.h"
#include "mgsource/memory/memory.h"
#include "mgsource/threads/thread.h"

namespace {

constexpr int kBatch = 256;
constexpr int kBatches = 400; // per thread and measurement

int32 SizeOf(int i) {
    return 16 + (i & 7) * 24;
}

enum class Kind { kDSHandle, kAZHandle, kPtr };

void OursLoop(Kind kind) {
    void* blocks[kBatch];
    for (int b = 0; b < kBatches; ++b) {
        switch (kind) {
        case Kind::kDSHandle:
            for (int i = 0; i < kBatch; ++i)
                blocks[i] = DSNewHandle(SizeOf(i));
            benchmark::DoNotOptimize(blocks);
            for (int i = 0; i < kBatch; ++i)
                DSDisposeHandle(static_cast<UHandle>(blocks[i]));
            break;
        case Kind::kAZHandle:
            for (int i = 0; i < kBatch; ++i)
                blocks[i] = AZNewHandle(SizeOf(i));
            benchmark::DoNotOptimize(blocks);
            for (int i = 0; i < kBatch; ++i)
                AZDisposeHandle(static_cast<UHandle>(blocks[i]));
            break;
        case Kind::kPtr:
            for (int i = 0; i < kBatch; ++i)
                blocks[i] = DSNewPtr(SizeOf(i));
            benchmark::DoNotOptimize(blocks);
            for (int i = 0; i < kBatch; ++i)
                DSDisposePtr(static_cast<UPtr>(blocks[i]));
            break;
        }
    }
}

void MallocLoop(int32 extra) {
    void* blocks[kBatch];
    for (int b = 0; b < kBatches; ++b) {
        for (int i = 0; i < kBatch; ++i)
            blocks[i] = std::malloc(size_t(SizeOf(i) + extra));
        benchmark::DoNotOptimize(blocks);
        for (int i = 0; i < kBatch; ++i)
            std::free(blocks[i]);
    }
}

template <class F> void OnThreads(int threads, F f) {
    if (threads == 1) {
        f();
        return;
    }
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back(f);
    for (auto& t : pool)
        t.join();
}

void BM_NewDispose(benchmark::State& state, Kind kind) {
    MemInit();
    ThInit();
    qxbench::LeaveSingleThreaded();
    int threads = int(state.range(0));
    // A handle block carries its header in front of the data; the second
    // baseline asks malloc for the same larger sizes, which separates the
    // heap's own cost of the header from the zone's bookkeeping.
    int32 header = kind == Kind::kDSHandle ? 12 : kind == Kind::kAZHandle ? 16 : 0;
    double ours = 0, base = 0, baseHeader = 0;
    for (auto _ : state) {
        ours += qxbench::Seconds([&] { OnThreads(threads, [kind] { OursLoop(kind); }); });
        base += qxbench::Seconds([&] { OnThreads(threads, [] { MallocLoop(0); }); });
        baseHeader += qxbench::Seconds([&] { OnThreads(threads, [header] { MallocLoop(header); }); });
    }
    state.counters["ratio"] = qxbench::Ratio(ours, base);
    state.counters["ratio_same_bytes"] = qxbench::Ratio(ours, baseHeader);
    state.counters["ns_per_op"] = ours * 1e9 / (double(state.iterations()) * kBatch * kBatches * threads);
    state.counters["malloc_ns_per_op"] = base * 1e9 / (double(state.iterations()) * kBatch * kBatches * threads);
}

BENCHMARK_CAPTURE(BM_NewDispose, DSHandle, Kind::kDSHandle)
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_NewDispose, AZHandle, Kind::kAZHandle)
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_NewDispose, Ptr, Kind::kPtr)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
