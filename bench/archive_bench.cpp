// Unpacking a 10 MB archive member against two baselines on the same bytes:
// memcpy of the unpacked data (the floor) and zlib's uncompress of the data
// compressed with zlib (zlib is a benchmark peer only, never linked by the
// engine). Each iteration runs all three; "ratio_memcpy" and "ratio_zlib"
// are our time over theirs, "MB_per_s" our output throughput. Densities: the
// share of non-zero bytes (VI data is mostly zeros).

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <vector>

#include "bench/support/bench_util.h"
#include "mgsource/memory/memory.h"
#include "qxsource/vi/archive.h"

namespace {

constexpr size_t kMemberSize = 10u << 20;

void BM_ArchiveUnpack(benchmark::State& state) {
    MemInit();
    const double density = double(state.range(0)) / 100.0;
    std::vector<uChar> data(kMemberSize, 0);
    std::mt19937 rng(3);
    std::bernoulli_distribution present(density);
    for (auto& b : data)
        if (present(rng)) b = uChar(1 + rng() % 255);
    UHandle src = AZNewHandle(int32(kMemberSize)), packed = nullptr;
    std::memcpy(*src, data.data(), kMemberSize);
    if (CompressMem(src, &packed) != kMgErrNone) {
        state.SkipWithError("CompressMem failed");
        return;
    }
    uLongf zlen = compressBound(uLong(kMemberSize));
    std::vector<Bytef> zdata(zlen);
    if (compress2(zdata.data(), &zlen, data.data(), uLong(kMemberSize), Z_DEFAULT_COMPRESSION) != Z_OK) {
        state.SkipWithError("zlib compress2 failed");
        return;
    }
    std::vector<uChar> out(kMemberSize), copy(kMemberSize), zout(kMemberSize);
    const int32 packedSize = AZGetHandleSize(packed);
    double tOurs = 0, tCopy = 0, tZlib = 0;
    MgErr err = kMgErrNone;
    int zerr = Z_OK;
    for (auto _ : state) {
        tOurs += qxbench::Seconds([&] { err = ArchiveUnpackTo(*packed, packedSize, out.data(), int32(kMemberSize)); });
        tCopy += qxbench::Seconds([&] { std::memcpy(copy.data(), data.data(), kMemberSize); });
        tZlib += qxbench::Seconds([&] {
            uLongf n = uLongf(kMemberSize);
            zerr = uncompress(zout.data(), &n, zdata.data(), zlen);
        });
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(copy.data());
        benchmark::DoNotOptimize(zout.data());
    }
    if (err || zerr != Z_OK || out != data || zout != data) state.SkipWithError("unpacked bytes differ");
    state.counters["ratio_memcpy"] = qxbench::Ratio(tOurs, tCopy);
    state.counters["ratio_zlib"] = qxbench::Ratio(tOurs, tZlib);
    state.counters["MB_per_s"] = tOurs > 0 ? double(state.iterations()) * double(kMemberSize) / tOurs / 1e6 : 0;
    state.counters["packed_pct"] = 100.0 * packedSize / double(kMemberSize);
    state.counters["zlib_pct"] = 100.0 * double(zlen) / double(kMemberSize);
    AZDisposeHandle(src);
    AZDisposeHandle(packed);
}

BENCHMARK(BM_ArchiveUnpack)->Arg(10)->Arg(50)->Arg(90)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
