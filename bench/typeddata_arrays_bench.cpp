// Array operations and 128-bit timestamps against plain baselines measured
// in the same run: TransposeArray2D and ReverseArray of a 1000 x 1000 DBL
// array against a plain loop over std::vector<double>, and the timestamp
// addition and comparison routines against 64-bit-halves arithmetic on the
// same values (this 32-bit target has no __int128). "ratio" is our time
// over the baseline's.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "bench/support/bench_util.h"
#include "mgsource/memory/memory.h"
#include "qxdata/timestamp.h"
#include "qxsource/typeddata/arrays.h"

namespace {

// The array is square, so its two dimension sizes read the same before and after a transpose, and
// each iteration can work on the output of the one before.
constexpr int32 kSide = 1000;

// Builds the 2D array in one handle: two int32 dimension sizes in bytes 0 to 7, then the elements
// row by row, each holding its own flat index. Row 2, column 3 is element 2003, at byte 8 + 8 *
// 2003 = 16032. The caller disposes of the handle.
UHandle MakeArray() {
    MemInit();
    UHandle h = DSNewHClr(8 + kSide * kSide * 8);
    const int32 dims[2] = {kSide, kSide};
    std::memcpy(*h, dims, 8);
    for (int32 i = 0; i < kSide * kSide; ++i) {
        const double v = i;
        std::memcpy(*h + 8 + 8 * i, &v, 8);
    }
    return h;
}

void BM_TransposeDBL(benchmark::State& state) {
    qxbench::LeaveSingleThreaded();
    UHandle h = MakeArray();
    std::vector<double> a(size_t(kSide) * kSide), b(a.size());
    for (size_t i = 0; i < a.size(); ++i)
        a[i] = double(i);
    double tOurs = 0, tBase = 0;
    for (auto _ : state) {
        tOurs += qxbench::Seconds([&] { TransposeArray2D(&h, 8); });
        tBase += qxbench::Seconds([&] {
            // Element 1 (row 0, column 1) lands at b[1000]. The swap then makes the result the
            // next iteration's input without copying the data.
            for (int32 r = 0; r < kSide; ++r)
                for (int32 c = 0; c < kSide; ++c)
                    b[size_t(c) * kSide + r] = a[size_t(r) * kSide + c];
            a.swap(b);
        });
        benchmark::DoNotOptimize(*h);
        benchmark::DoNotOptimize(a.data());
    }
    state.counters["ratio"] = qxbench::Ratio(tOurs, tBase);
    DSDisposeHandle(h);
}

void BM_ReverseDBL(benchmark::State& state) {
    qxbench::LeaveSingleThreaded();
    UHandle h = MakeArray();
    std::vector<double> a(size_t(kSide) * kSide);
    for (size_t i = 0; i < a.size(); ++i)
        a[i] = double(i);
    double tOurs = 0, tBase = 0;
    for (auto _ : state) {
        // Skips the 8 bytes of dimension sizes and reverses the elements as one flat run of
        // 1,000,000, in place.
        tOurs += qxbench::Seconds([&] { ReverseArray(kSide * kSide, *h + 8, 8); });
        tBase += qxbench::Seconds([&] {
            for (size_t i = 0, j = a.size() - 1; i < j; ++i, --j)
                std::swap(a[i], a[j]);
        });
        benchmark::DoNotOptimize(*h);
        benchmark::DoNotOptimize(a.data());
    }
    state.counters["ratio"] = qxbench::Ratio(tOurs, tBase);
    DSDisposeHandle(h);
}

struct Halves {
    uInt64 hi, lo;
};

void BM_TimestampAddCompare(benchmark::State& state) {
    constexpr int kN = 4096;
    std::mt19937 rng(5);
    std::vector<AbsTime> t(kN);
    std::vector<Halves> r(kN);
    for (int i = 0; i < kN; ++i) {
        t[size_t(i)] = {uInt32(rng()), uInt32(rng()), uInt32(rng()), int32(rng() >> 2)};
        // The first 8 bytes of a timestamp are its low half and the next 8 its high half, the
        // opposite of the field order in Halves, so each half is copied by name.
        std::memcpy(&r[size_t(i)].lo, &t[size_t(i)], 8);
        std::memcpy(&r[size_t(i)].hi, reinterpret_cast<uChar*>(&t[size_t(i)]) + 8, 8);
    }
    double tOurs = 0, tBase = 0;
    int64 sink = 0;
    for (auto _ : state) {
        tOurs += qxbench::Seconds([&] {
            I128 acc{{0, 0, 0, 0}};
            for (int i = 0; i < kN; ++i) {
                const I128 v = AsI128(t[size_t(i)]);
                I128AddTo(&acc, &v);
                // Compares each value with its successor; the modulo pairs the last one, 4095,
                // with element 0.
                sink += CmpTime(0x54, &t[size_t(i)], 0x54, &t[size_t((i + 1) % kN)]);
            }
            sink += acc.w[0];
        });
        tBase += qxbench::Seconds([&] {
            Halves acc{0, 0};
            for (int i = 0; i < kN; ++i) {
                const Halves& v = r[size_t(i)];
                const uInt64 lo = acc.lo + v.lo;
                // An unsigned sum smaller than one of its operands has wrapped, which gives the
                // carry: all ones plus 2 leaves lo = 1. The test needs the old acc.lo, so that is
                // stored afterwards.
                acc.hi += v.hi + (lo < acc.lo);
                acc.lo = lo;
                const Halves& w = r[size_t((i + 1) % kN)];
                // The high halves decide first and compare as signed; the low halves carry no sign
                // and compare as unsigned.
                sink += v.hi != w.hi ? (int64(v.hi) < int64(w.hi) ? -1 : 1) : v.lo != w.lo ? (v.lo < w.lo ? -1 : 1) : 0;
            }
            sink += int64(acc.lo);
        });
        benchmark::DoNotOptimize(sink);
    }
    state.counters["ratio"] = qxbench::Ratio(tOurs, tBase);
}

BENCHMARK(BM_TransposeDBL)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReverseDBL)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TimestampAddCompare)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
