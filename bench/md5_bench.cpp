// MD5 throughput against OpenSSL's on the same buffers (64 bytes, 4 KiB and
// 1 MiB). Each iteration digests with both; "ratio" is our time over
// OpenSSL's and "MB_per_s" our throughput.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "bench/support/bench_util.h"
#include "mgsource/text/md5.h"

namespace {

void BM_MD5(benchmark::State& state) {
    const size_t n = size_t(state.range(0));
    const int reps = int((8u << 20) / n); // about 8 MiB per measurement
    std::vector<uChar> data(n);
    std::mt19937 rng(5);
    for (auto& b : data)
        b = uChar(rng());
    const EVP_MD* md5 = EVP_md5();
    uChar ours[16], theirs[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    double tOurs = 0, tSsl = 0;
    for (auto _ : state) {
        tOurs += qxbench::Seconds([&] {
            for (int r = 0; r < reps; ++r)
                MD5Digest(data.data(), n, ours);
        });
        tSsl += qxbench::Seconds([&] {
            for (int r = 0; r < reps; ++r)
                EVP_Digest(data.data(), n, theirs, &len, md5, nullptr);
        });
        benchmark::DoNotOptimize(ours);
        benchmark::DoNotOptimize(theirs);
    }
    if (len != 16 || std::memcmp(ours, theirs, 16) != 0) state.SkipWithError("digests differ");
    double bytes = double(state.iterations()) * reps * double(n);
    state.counters["ratio"] = qxbench::Ratio(tOurs, tSsl);
    state.counters["MB_per_s"] = tOurs > 0 ? bytes / tOurs / 1e6 : 0;
    state.counters["openssl_MB_per_s"] = tSsl > 0 ? bytes / tSsl / 1e6 : 0;
}

BENCHMARK(BM_MD5)->Arg(64)->Arg(4096)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
