// The printf engine against the C library's snprintf on the same values:
// integers, strings, fixed-point and exponential doubles. Each iteration
// formats a batch with both; "ratio" is our time over snprintf's.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "bench/support/bench_util.h"
#include "mgsource/text/fpu.h"
#include "mgsource/text/sprintf.h"

namespace {

// Both the length of the input vectors and the bound of the loops that index them; the two must
// agree.
constexpr int kBatch = 1000;

// The generator has a fixed seed, so each run formats the same values.
struct Inputs {
    std::vector<int32> ints;
    std::vector<double> doubles;
    Inputs() {
        std::mt19937 rng(3);
        // Draws the exponent, not the value, so that magnitudes spread evenly over the decades
        // from 0.0001 to 1,000,000.
        std::uniform_real_distribution<double> mag(-4, 6);
        for (int i = 0; i < kBatch; ++i) {
            // Takes the full 32 bits, so about half of the integers are negative.
            ints.push_back(int32(rng()));
            doubles.push_back(std::pow(10.0, mag(rng)) * ((rng() & 1) ? -1 : 1));
        }
    }
};

const Inputs& In() {
    // Built on the first call, which BM_SPrintf makes before its timed loop.
    static const Inputs inputs;
    return inputs;
}

// kind 0: "%d items, %5d|%x" ints; 1: strings; 2: "%.3f"; 3: "%e"-like with 7 digits.
void BM_SPrintf(benchmark::State& state) {
    // Set before either side formats, so both run under the same floating-point state.
    InitFPState();
    const int kind = int(state.range(0));
    const Inputs& in = In();
    char buf[256];
    double tOurs = 0, tC = 0;
    int64 bytes = 0;
    for (auto _ : state) {
        tOurs += qxbench::Seconds([&] {
            for (int i = 0; i < kBatch; ++i) {
                // The switch sits inside the loop on both sides, so its cost falls equally on
                // each.
                switch (kind) {
                case 0:
                    bytes += SNPrintf(buf, 256, "%d items, %5d|%x", in.ints[i], i, in.ints[i]);
                    break;
                case 1:
                    // The arguments are constants here, so each pass of the batch does identical
                    // work.
                    bytes += SNPrintf(buf, 256, "[%s] %-12s=%s", "name", "value", "some longer text");
                    break;
                case 2:
                    bytes += SNPrintf(buf, 256, "%.3f", in.doubles[i]);
                    break;
                default:
                    bytes += SNPrintf(buf, 256, "%.6e", in.doubles[i]);
                    break;
                }
                // Makes the buffer count as read, so the formatting cannot be optimized away.
                benchmark::DoNotOptimize(buf);
            }
        });
        tC += qxbench::Seconds([&] {
            for (int i = 0; i < kBatch; ++i) {
                switch (kind) {
                case 0:
                    bytes += std::snprintf(buf, 256, "%d items, %5d|%X", in.ints[i], i, in.ints[i]);
                    break;
                case 1:
                    bytes += std::snprintf(buf, 256, "[%s] %-12s=%s", "name", "value", "some longer text");
                    break;
                case 2:
                    bytes += std::snprintf(buf, 256, "%.3f", in.doubles[i]);
                    break;
                default:
                    bytes += std::snprintf(buf, 256, "%.6e", in.doubles[i]);
                    break;
                }
                benchmark::DoNotOptimize(buf);
            }
        });
    }
    // Both sides add their returned lengths to bytes, which keeps those results in use.
    benchmark::DoNotOptimize(bytes);
    state.counters["ratio"] = qxbench::Ratio(tOurs, tC);
    // Seconds to nanoseconds per call: 0.002 s over 10 iterations is 2,000,000 / (10 * 1000) = 200
    // ns.
    state.counters["ns_ours"] = tOurs * 1e9 / (double(state.iterations()) * kBatch);
    state.counters["ns_snprintf"] = tC * 1e9 / (double(state.iterations()) * kBatch);
}

BENCHMARK(BM_SPrintf)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
