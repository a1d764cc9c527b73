// The networking library's value conversions and dictionary against their
// C library and standard library counterparts: formatting under code 0
// against snprintf("%G"), reading 100,000 number texts against strtod, and
// 10,000 dictionary sets and finds against a std::map with a case-folding
// comparator. Each benchmark times both in the same iteration and reports
// "ratio" (ours over the baseline).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench/support/bench_util.h"
#include "quillon/qnbase.h"
#include "quillon/valuetext.h"
#include "quillon/vardata.h"
#include "quillon/vardict.h"

namespace {

// A benchmark body can be entered several times while the iteration count settles, so these calls
// can run more than once in a process.
void Start() {
    QnBaseInit();
    qxbench::LeaveSingleThreaded();
}

// Fixed seed, so each run gets the same numbers. The first x is 3554416254, giving 416254 / 53, or
// about 7853.85; index 0 is a multiple of both 5 and 7, so it ends as about -7.85385e12.
std::vector<double> Values(size_t n) {
    std::vector<double> values;
    uint32_t x = 12345;
    for (size_t i = 0; i < n; ++i) {
        // Unsigned arithmetic wraps modulo 2^32, which the generator relies on.
        x = x * 1103515245u + 12345u;
        // The 1 + keeps the divisor between 1 and 97, so never zero.
        double v = double(x % 1000000) / double(1 + x % 97);
        // A non-zero value scaled here is above 1e7, which %G writes with an exponent.
        if (i % 5 == 0) v *= 1e9;
        if (i % 7 == 0) v = -v;
        values.push_back(v);
    }
    return values;
}

void BM_QnFormatCode0(benchmark::State& state) {
    Start();
    std::vector<double> values = Values(100000);
    double ours = 0, base = 0;
    for (auto _ : state) {
        ours += qxbench::Seconds([&] {
            char text[32];
            for (double v : values) {
                FormatVarData(v, 0, text, sizeof text);
                // Without this the compiler could drop the formatting, as nothing reads the text.
                benchmark::DoNotOptimize(text);
            }
        });
        base += qxbench::Seconds([&] {
            char text[32];
            for (double v : values) {
                std::snprintf(text, sizeof text, "%G", v);
                benchmark::DoNotOptimize(text);
            }
        });
    }
    state.counters["ratio"] = qxbench::Ratio(ours, base);
}
BENCHMARK(BM_QnFormatCode0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QnParseNumber(benchmark::State& state) {
    Start();
    std::vector<std::string> texts;
    for (double v : Values(100000)) {
        char text[32];
        // The size before the append is the index, so texts 0, 3, 6 and so on are in fixed
        // notation. The longest has a sign, 15 digits and ".000", 20 characters, which fits the
        // buffer.
        std::snprintf(text, sizeof text, texts.size() % 3 == 0 ? "%.3f" : "%G", v);
        texts.emplace_back(text);
    }
    double ours = 0, base = 0;
    for (auto _ : state) {
        ours += qxbench::Seconds([&] {
            for (const auto& t : texts) {
                double d = 0;
                benchmark::DoNotOptimize(ParseNumberA(t.c_str(), &d));
                benchmark::DoNotOptimize(d);
            }
        });
        base += qxbench::Seconds([&] {
            for (const auto& t : texts) {
                char* end = nullptr;
                double d = std::strtod(t.c_str(), &end);
                benchmark::DoNotOptimize(d);
                benchmark::DoNotOptimize(end);
            }
        });
    }
    state.counters["ratio"] = qxbench::Ratio(ours, base);
}
BENCHMARK(BM_QnParseNumber)->Unit(benchmark::kMillisecond)->UseRealTime();

// Names differing only in case are one key to the map, since neither sorts before the other.
struct FoldLess {
    bool operator()(const std::string& a, const std::string& b) const {
        return QnCompareNoCase(a.c_str(), b.c_str()) < 0;
    }
};

void DictionarySetFind(benchmark::State& state, int kKeys) {
    Start();
    std::vector<std::string> names;
    std::vector<VarData> keys;
    for (int i = 0; i < kKeys; ++i) {
        // 7919 is prime and divides none of the counts used, so each number below kKeys comes up
        // once, out of order: with 10,000 keys 0, 7919, 5838. At 100,000 keys the product stays
        // below 2^31; above about 271,000 it would overflow int.
        names.push_back("Point." + std::to_string(i * 7919 % kKeys));
        keys.emplace_back(names.back().c_str());
    }
    VarData value;
    value.SetDouble(1.5);
    double ours = 0, base = 0;
    for (auto _ : state) {
        ours += qxbench::Seconds([&] {
            IVarDataDictionary* dict = NewVarDataDictionary();
            for (const auto& k : keys)
                dict->Set(&k, &value);
            for (const auto& k : keys)
                benchmark::DoNotOptimize(dict->Get(&k));
            // Creation and release are timed, as the map's construction and destruction are below.
            dict->Release();
        });
        base += qxbench::Seconds([&] {
            std::map<std::string, double, FoldLess> map;
            for (const auto& n : names)
                map[n] = 1.5;
            for (const auto& n : names)
                benchmark::DoNotOptimize(map.find(n));
        });
    }
    state.counters["ratio"] = qxbench::Ratio(ours, base);
    // A key counts once though it is set and then found, so ns_per_key covers both: 0.02 s over 10
    // iterations of 10,000 keys is 200 ns.
    const double asked = double(state.iterations()) * kKeys;
    state.counters["ns_per_key"] = ours * 1e9 / asked;
    state.counters["base_ns_per_key"] = base * 1e9 / asked;
}

void BM_QnDictionarySetFind(benchmark::State& state) {
    DictionarySetFind(state, 10000);
}
BENCHMARK(BM_QnDictionarySetFind)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same with 100 to 100,000 keys.
void BM_GrowthQnDictionary(benchmark::State& state) {
    DictionarySetFind(state, int(state.range(0)));
}
BENCHMARK(BM_GrowthQnDictionary)->RangeMultiplier(10)->Range(100, 100000)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
