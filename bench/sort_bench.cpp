// QSort against the C++ library's std::sort and the C library's qsort on the
// same inputs: 4-byte integer keys and 16-byte records, random and already
// sorted. Each iteration times all three on fresh copies; "ratio_std" and
// "ratio_qsort" are our time over each baseline.
//
// The goal rows read "ratio_std": std::sort with its comparison inlined,
// which asks no call per comparison, while QSort calls the caller's routine
// through a pointer for every one (as qsort does). BM_CalledSortRec16, for
// reading beside it, times QSort against std::sort asking the same routine
// through a pointer: the same work per comparison. "cmp_per_elt" and
// "std_cmp_per_elt" count the comparisons each side asks (untimed).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "bench/support/bench_util.h"
#include "mgsource/text/support2.h"

namespace {

struct Rec16 {
    int32 key;
    uChar rest[12];
};

int32 CompareRec(const void* a, const void* b) {
    int32 x = static_cast<const Rec16*>(a)->key, y = static_cast<const Rec16*>(b)->key;
    return (x > y) - (x < y);
}

int QsortInt(const void* a, const void* b) {
    return CompareInt32(a, b);
}
int QsortRec(const void* a, const void* b) {
    return CompareRec(a, b);
}

template <class T> std::vector<T> MakeInput(int n, bool sorted) {
    std::mt19937 rng(42);
    std::vector<T> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        int32 key = sorted ? i : int32(rng());
        std::memcpy(&v[size_t(i)], &key, 4);
    }
    return v;
}

// Comparisons asked, counted in an untimed pass of each side after the timed
// ones: QSort through a routine that counts and calls the benchmark's own.
CompareProcPtr gCounted = nullptr;
int64 gComparisons = 0;
int32 CountingCompare(const void* a, const void* b) {
    ++gComparisons;
    return gCounted(a, b);
}

template <class T, class Less>
void Run(benchmark::State& state, CompareProcPtr ours, int (*libc)(const void*, const void*), Less less) {
    const int n = int(state.range(0));
    const bool sorted = state.range(1) != 0;
    const std::vector<T> input = MakeInput<T>(n, sorted);
    double tOurs = 0, tStd = 0, tQsort = 0;
    for (auto _ : state) {
        std::vector<T> a = input, b = input, c = input;
        tOurs += qxbench::Seconds([&] { QSort(a.data(), n, int32(sizeof(T)), ours); });
        tStd += qxbench::Seconds([&] { std::sort(b.begin(), b.end(), less); });
        tQsort += qxbench::Seconds([&] { std::qsort(c.data(), size_t(n), sizeof(T), libc); });
        benchmark::DoNotOptimize(a.data());
        benchmark::DoNotOptimize(b.data());
        benchmark::DoNotOptimize(c.data());
    }
    state.counters["ratio_std"] = qxbench::Ratio(tOurs, tStd);
    state.counters["ratio_qsort"] = qxbench::Ratio(tOurs, tQsort);
    {
        std::vector<T> a = input, b = input;
        gCounted = ours;
        gComparisons = 0;
        QSort(a.data(), n, int32(sizeof(T)), &CountingCompare);
        state.counters["cmp_per_elt"] = double(gComparisons) / n;
        int64 stdComparisons = 0;
        std::sort(b.begin(), b.end(), [&](const T& x, const T& y) {
            ++stdComparisons;
            return less(x, y);
        });
        state.counters["std_cmp_per_elt"] = double(stdComparisons) / n;
    }
    state.counters["ns_per_elt"] = tOurs * 1e9 / (double(state.iterations()) * n);
    state.counters["std_ns_per_elt"] = tStd * 1e9 / (double(state.iterations()) * n);
}

void BM_SortInt32(benchmark::State& state) {
    Run<int32>(state, &CompareInt32, &QsortInt, [](int32 x, int32 y) { return x < y; });
}

void BM_SortRec16(benchmark::State& state) {
    Run<Rec16>(state, &CompareRec, &QsortRec, [](const Rec16& x, const Rec16& y) { return x.key < y.key; });
}

void BM_CalledSortRec16(benchmark::State& state) {
    const int n = int(state.range(0));
    const std::vector<Rec16> input = MakeInput<Rec16>(n, state.range(1) != 0);
    CompareProcPtr volatile called = &CompareRec;
    double tOurs = 0, tCalled = 0;
    for (auto _ : state) {
        std::vector<Rec16> a = input, b = input;
        tOurs += qxbench::Seconds([&] { QSort(a.data(), n, int32(sizeof(Rec16)), &CompareRec); });
        tCalled += qxbench::Seconds([&] {
            const CompareProcPtr f = called;
            std::sort(b.begin(), b.end(), [f](const Rec16& x, const Rec16& y) { return f(&x, &y) < 0; });
        });
        benchmark::DoNotOptimize(a.data());
        benchmark::DoNotOptimize(b.data());
    }
    state.counters["ratio"] = qxbench::Ratio(tOurs, tCalled);
}

BENCHMARK(BM_SortInt32)->Args({100000, 0})->Args({100000, 1})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SortRec16)->Args({100000, 0})->Args({100000, 1})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CalledSortRec16)->Args({100000, 0})->Unit(benchmark::kMillisecond)->UseRealTime();

// Random records from 100 to 100,000: "ns_per_elt" over log2 of the count
// ("ns_per_elt_log") stays flat for both sides when neither grows faster
// than n log n.
void BM_GrowthSortRec16(benchmark::State& state) {
    BM_SortRec16(state);
    const double n = double(state.range(0));
    state.counters["ns_per_elt_log"] = state.counters["ns_per_elt"] / std::log2(n);
}
BENCHMARK(BM_GrowthSortRec16)
    ->Args({100, 0})
    ->Args({1000, 0})
    ->Args({10000, 0})
    ->Args({100000, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
