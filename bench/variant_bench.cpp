// Attribute lookup in a variant holding 1,000 attributes against
// std::map<std::string, int>::find over the same names. Each round looks up
// every name once (in a shuffled order). "ratio" is our time over the map's.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/support/bench_util.h"
#include "mgsource/memory/memory.h"
#include "qxsource/typeddata/builtintd.h"
#include "qxsource/typeddata/qxvariant.h"

namespace {

constexpr int kAttrs = 1000;

std::vector<std::string> Names() {
    std::vector<std::string> names;
    std::mt19937 rng(1000);
    // The trailing index keeps the names distinct even when two draws of rng() % 100000 agree, so
    // the variant and the map both end up with kAttrs entries.
    for (int i = 0; i < kAttrs; ++i)
        names.push_back("attribute." + std::to_string(rng() % 100000) + "." + std::to_string(i));
    std::shuffle(names.begin(), names.end(), rng);
    return names;
}

void BM_AttributeLookup(benchmark::State& state) {
    MemInit();
    InitQxVariants();
    qxbench::LeaveSingleThreaded();
    const std::vector<std::string> names = Names();
    QxVariant* v = NewQxVariant();
    std::map<std::string, int> model;
    for (int i = 0; i < kAttrs; ++i) {
        const std::string& n = names[size_t(i)];
        v->SetAttribute(reinterpret_cast<const uChar*>(n.data()), int32(n.size()), BuiltinTD(kTDI32), &i, nullptr);
        model[n] = i;
    }
    double tOurs = 0, tBase = 0;
    // Summing every result keeps the compiler from dropping the lookups. The map's side alone adds
    // 0 + 1 + ... + 999 = 499,500 a round, which would overflow 32 bits after about 4,300 rounds.
    int64_t sink = 0;
    for (auto _ : state) {
        tOurs += qxbench::Seconds([&] {
            for (const std::string& n : names)
                sink += v->GetAttributeIndex(reinterpret_cast<const uChar*>(n.data()), int32(n.size()));
        });
        // The result of find is dereferenced unchecked, which holds because the loop above put
        // every one of these names in the map.
        tBase += qxbench::Seconds([&] {
            for (const std::string& n : names)
                sink += model.find(n)->second;
        });
    }
    benchmark::DoNotOptimize(sink);
    state.counters["ratio"] = qxbench::Ratio(tOurs, tBase);
    // Seconds to nanoseconds per name: 0.001 s over 10 iterations is 1e6 / (10 * 1000) = 100 ns.
    state.counters["ns_per_lookup"] = tOurs * 1e9 / (double(state.iterations()) * kAttrs);
    QxVariantDestroy(v);
    UninitQxVariants();
}
// The time the library itself prints spans both sides of each round; only the counters separate
// them.
BENCHMARK(BM_AttributeLookup)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
