// The flattened standard form against plain baselines measured in the same
// run: flattening and unflattening a 1,000,000-element DBL array against a
// byte-swapping copy loop, and an array of 10,000 clusters {I32, DBL,
// string} against a hand-written big-endian writer of the same data.
// "ratio" is our time over the baseline's (aim: within 1.5 for numbers).

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/support/bench_util.h"
#include "bench/support/cluster_array.h"
#include "mgsource/files/Endianizer.h"
#include "mgsource/memory/memory.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/flatten.h"

namespace {

// Typed int32 because its four bytes are copied as they are into the array's count field, both in
// the native block and in the baseline's output.
constexpr int32 kDoubles = 1000000;
using qxbench::kClusters;

// Native descriptor [DBL] (the cluster array's is in support/cluster_array.h).
const uChar kDblArray[] = {14, 0, 0x40, 0, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 4, 0, 0x0A, 0};
using qxbench::kClusterArray;

// Builds the native array by hand: an int32 count, then the doubles packed from offset 4. The
// handle belongs to the caller, which must dispose it.
UHandle MakeDoubles() {
    MemInit();
    UHandle h = DSNewHClr(4 + kDoubles * 8);
    std::memcpy(*h, &kDoubles, 4);
    for (int32 i = 0; i < kDoubles; ++i) {
        const double v = i * 0.5;
        // Elements start at 4 + 8 * i, so element 1 lies at offset 12, which is not a multiple of
        // 8. Copying bytes avoids a misaligned double store.
        std::memcpy(*h + 4 + 8 * i, &v, 8);
    }
    return h;
}

// Both sides write into buffers allocated before the loop, so only the conversion is timed. An
// array's data is its handle, which is why the flatten calls get &h and not *h.
void BM_FlattenDBLArray(benchmark::State& state) {
    qxbench::LeaveSingleThreaded();
    UHandle h = MakeDoubles();
    const TD* td = TDAt(kDblArray);
    std::vector<uInt8> out(size_t(FlatSize(td, &h)));
    std::vector<uInt8> base(out.size());
    double tOurs = 0, tBase = 0;
    for (auto _ : state) {
        tOurs += qxbench::Seconds([&] { FlattenData(out.data(), td, &h); });
        tBase += qxbench::Seconds([&] {
            std::memcpy(base.data(), &kDoubles, 4);
            const uChar* src = *h + 4;
            for (int32 i = 0; i < kDoubles; ++i) {
                // The value is handled as a 64-bit integer, so the swap moves bits only and no
                // reversed pattern is ever loaded as a double.
                uInt64 v;
                std::memcpy(&v, src + 8 * i, 8);
                v = __builtin_bswap64(v);
                std::memcpy(base.data() + 4 + 8 * i, &v, 8);
            }
        });
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(base.data());
    }
    state.counters["ratio"] = qxbench::Ratio(tOurs, tBase);
    DSDisposeHandle(h);
}

// The flat input is made once by FlattenData, so both sides decode identical bytes and the
// flattening stays out of the times.
void BM_UnflattenDBLArray(benchmark::State& state) {
    qxbench::LeaveSingleThreaded();
    UHandle h = MakeDoubles();
    const TD* td = TDAt(kDblArray);
    std::vector<uInt8> flat(size_t(FlatSize(td, &h)));
    FlattenData(flat.data(), td, &h);
    // Lives across iterations: the first call starts from a null handle, and later ones get the
    // handle the call before left. A single disposal after the loop is therefore enough.
    UHandle dst = nullptr;
    std::vector<double> base(kDoubles);
    double tOurs = 0, tBase = 0;
    for (auto _ : state) {
        tOurs += qxbench::Seconds([&] { UnflattenFromBuffer(flat.data(), 0, td, &dst, int32(flat.size()), 0); });
        tBase += qxbench::Seconds([&] {
            for (int32 i = 0; i < kDoubles; ++i) {
                uInt64 v;
                std::memcpy(&v, flat.data() + 4 + 8 * i, 8);
                v = __builtin_bswap64(v);
                std::memcpy(&base[size_t(i)], &v, 8);
            }
        });
        benchmark::DoNotOptimize(*dst);
        benchmark::DoNotOptimize(base.data());
    }
    state.counters["ratio"] = qxbench::Ratio(tOurs, tBase);
    DSDisposeHandle(dst);
    DSDisposeHandle(h);
}

// Unlike the number array, each element here leads to a separate string block, so the baseline
// also has to follow one handle per cluster.
void BM_FlattenClusterArray(benchmark::State& state) {
    qxbench::LeaveSingleThreaded();
    MemInit();
    const TD* td = TDAt(kClusterArray);
    constexpr int32 kElt = qxbench::kClusterElt;
    UHandle h = qxbench::MakeClusterArray();
    std::vector<uInt8> out(size_t(FlatSize(td, &h)));
    // The hand-written loop checks no bounds. It relies on FlatSize covering the count plus 16 +
    // len bytes for each cluster.
    std::vector<uInt8> base(out.size());
    double tOurs = 0, tBase = 0;
    for (auto _ : state) {
        tOurs += qxbench::Seconds([&] { FlattenData(out.data(), td, &h); });
        tBase += qxbench::Seconds([&] {
            uInt8* p = base.data();
            PutBE32(p, uInt32(kClusters));
            p += 4;
            for (int32 i = 0; i < kClusters; ++i) {
                const uChar* e = *h + 4 + kElt * i;
                int32 n;
                std::memcpy(&n, e, 4);
                PutBE32(p, uInt32(n));
                uInt64 v;
                std::memcpy(&v, e + 4, 8);
                v = __builtin_bswap64(v);
                std::memcpy(p + 4, &v, 8);
                // The element holds only a handle at offset 12, after the I32 at 0 and the DBL at
                // 4. The block behind it starts with an int32 length, and the characters follow.
                UHandle s = QxLoadHandle(e + 12);
                int32 len;
                std::memcpy(&len, *s, 4);
                PutBE32(p + 12, uInt32(len));
                std::memcpy(p + 16, *s + 4, size_t(len));
                // Four bytes of I32, eight of DBL, four of length, then the text without padding:
                // a string of 5 characters moves p by 21.
                p += 16 + len;
            }
        });
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(base.data());
    }
    state.counters["ratio"] = qxbench::Ratio(tOurs, tBase);
    qxbench::FreeClusterArray(h);
}

// The library picks the iteration count and may call a benchmark function several times, so each
// function builds and frees its own data.
BENCHMARK(BM_FlattenDBLArray)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnflattenDBLArray)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlattenClusterArray)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
