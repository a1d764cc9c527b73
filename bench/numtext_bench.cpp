// Number text against the C library: NumToText of doubles (17 significant
// digits, and fixed with 6 fraction digits) against snprintf "%.16E" and
// "%.6f", and TextToNum against strtod on the same texts. "ratio" is our
// time over the C library's (goal: at most 1.5).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/support/bench_util.h"
#include "mgsource/text/fpu.h"
#include "mgsource/text/numtext.h"
#include "mgsource/text/numtypes.h"

namespace {

// Report divides by this count, so Values must return exactly this many numbers.
constexpr int kBatch = 1000;

std::vector<double> Values(bool wide) {
    // The constant seed makes each call with the same flag return the same numbers, so separate
    // runs and both benchmarks work on equal input.
    std::mt19937_64 rng(8);
    std::uniform_real_distribution<double> mag(-8, 8);
    std::vector<double> v;
    for (int i = 0; i < kBatch; ++i) {
        if (wide) {
            // Masking off the sign bit leaves non-negative values whose exponents spread over the
            // whole double range. An exponent of all ones would be an infinity or NaN; 1.0 takes
            // its place, which keeps the count at kBatch.
            uInt64 bits = rng() & 0x7FFFFFFFFFFFFFFFull;
            double d;
            std::memcpy(&d, &bits, 8);
            v.push_back(std::isfinite(d) ? d : 1.0);
        } else {
            // The exponent is what is drawn uniformly, so each decade from 1e-8 to 1e8 is equally
            // likely; a draw of 3 gives 1000 or -1000.
            v.push_back(std::pow(10.0, mag(rng)) * ((rng() & 1) ? -1 : 1));
        }
    }
    return v;
}

void Report(benchmark::State& state, double tOurs, double tC) {
    state.counters["ratio"] = qxbench::Ratio(tOurs, tC);
    // Seconds summed over all iterations become nanoseconds per number: 0.002 s in 2 iterations is
    // 2e6 ns / 2000 = 1000 ns.
    state.counters["ns_ours"] = tOurs * 1e9 / (double(state.iterations()) * kBatch);
    state.counters["ns_libc"] = tC * 1e9 / (double(state.iterations()) * kBatch);
}

// range(0): 0 everyday magnitudes, 1 any double. range(1): 0 17 significant digits, 1 fixed 6.
void BM_NumToText(benchmark::State& state) {
    InitFPState();
    const std::vector<double> v = Values(state.range(0) != 0);
    const bool fixed = state.range(1) != 0;
    char buf[512];
    double tOurs = 0, tC = 0;
    for (auto _ : state) {
        tOurs += qxbench::Seconds([&] {
            for (double d : v) {
                // A negative digit count asks for fixed notation, so -6 pairs with "%.6f"; 17
                // pairs with "%.16E", which prints one digit before the point and 16 after it.
                NumToText(&d, kNumDBL, fixed ? -6 : 17, buf, sizeof buf);
                benchmark::DoNotOptimize(buf);
            }
        });
        tC += qxbench::Seconds([&] {
            for (double d : v) {
                std::snprintf(buf, sizeof buf, fixed ? "%.6f" : "%.16E", d);
                benchmark::DoNotOptimize(buf);
            }
        });
    }
    Report(state, tOurs, tC);
}

void BM_TextToNum(benchmark::State& state) {
    InitFPState();
    const std::vector<double> v = Values(state.range(0) != 0);
    std::vector<std::string> texts;
    for (double d : v) {
        char buf[64];
        int32 n = NumToText(&d, kNumDBL, 17, buf, sizeof buf);
        // The std::string supplies the terminating zero that strtod relies on, while TextToNum is
        // given the length.
        texts.emplace_back(buf, size_t(n));
    }
    double tOurs = 0, tC = 0;
    for (auto _ : state) {
        tOurs += qxbench::Seconds([&] {
            for (const std::string& t : texts) {
                double out;
                TextToNum(reinterpret_cast<const uChar*>(t.data()), int32(t.size()), kNumDBL, &out, 17);
                benchmark::DoNotOptimize(out);
            }
        });
        tC += qxbench::Seconds([&] {
            for (const std::string& t : texts) {
                double out = std::strtod(t.c_str(), nullptr);
                benchmark::DoNotOptimize(out);
            }
        });
    }
    Report(state, tOurs, tC);
}

BENCHMARK(BM_NumToText)->Args({0, 0})->Args({0, 1})->Args({1, 0})->UseRealTime();
BENCHMARK(BM_TextToNum)->Arg(0)->Arg(1)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
