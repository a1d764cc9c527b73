// Access checks against hand-written baselines: a 64-entry address list
// (the last entry decides, so every check scans all of it) against a scan of
// a std::vector of (address, mask) pairs, and VI name patterns against
// fnmatch with case folding. "ratio" is our time over the baseline's.

#include <benchmark/benchmark.h>
#include <fnmatch.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bench/support/bench_util.h"
#include "mgsource/memory.h"
#include "mgsource/thread.h"
#include "qxsource/conn/access.h"
#include "tests/qxsource/conn/access_test_util.h"

namespace {

using qxtest::access::IP;

void Start() {
    MemInit();
    ThInit();
    qxbench::LeaveSingleThreaded();
}

void BM_AddressList64(benchmark::State& state) {
    Start();
    std::vector<std::string> entries{"+*"};
    std::vector<std::pair<uInt32, uInt32>> pairs{{0, 0}};
    for (uInt32 i = 1; i < 64; ++i) {
        entries.push_back("-10." + std::to_string(i) + ".*");
        pairs.push_back({IP(10, i, 0, 0), 0xFFFF0000u});
    }
    qxtest::access::HostTable t(entries);
    const uInt32 peers[4] = {IP(192, 168, 1, 1), IP(10, 70, 0, 1), IP(127, 0, 0, 1), IP(172, 16, 0, 9)};
    const int kChecks = 4096;
    double ours = 0, base = 0;
    for (auto _ : state) {
        int32 allowedOurs = 0, allowedBase = 0;
        ours += qxbench::Seconds([&] {
            for (int i = 0; i < kChecks; ++i)
                allowedOurs += QXSTcpAccessAllowed(t.table, peers[i & 3], 1);
        });
        base += qxbench::Seconds([&] {
            for (int i = 0; i < kChecks; ++i) {
                const uInt32 a = peers[i & 3];
                int32 yes = 0;
                for (size_t k = pairs.size(); k-- > 0;)
                    if ((a & pairs[k].second) == (pairs[k].first & pairs[k].second)) {
                        yes = k == 0;
                        break;
                    }
                allowedBase += yes;
            }
        });
        benchmark::DoNotOptimize(allowedOurs);
        benchmark::DoNotOptimize(allowedBase);
    }
    state.counters["ratio"] = qxbench::Ratio(ours, base);
    state.counters["ns_per_check"] = ours * 1e9 / (double(state.iterations()) * kChecks);
}

void BM_ViPatterns(benchmark::State& state) {
    Start();
    const std::vector<std::string> patterns{"Main*.vi", "*Test?.vi", "Lib*Util*.vi", "Secret*.vi"};
    std::vector<std::string> entries;
    for (const auto& p : patterns)
        entries.push_back("+" + p);
    qxtest::access::ViTable t(entries);
    const std::vector<std::string> names{"MainLoop.vi", "unitTest1.vi", "LIBstringUTILS.vi", "Other.vi"};
    std::vector<std::vector<uChar>> pnames;
    for (const auto& n : names) {
        std::vector<uChar> p(n.size() + 1);
        p[0] = uChar(n.size());
        std::memcpy(p.data() + 1, n.data(), n.size());
        pnames.push_back(p);
    }
    const int kChecks = 4096;
    double ours = 0, base = 0;
    for (auto _ : state) {
        int32 a = 0, b = 0;
        ours += qxbench::Seconds([&] {
            for (int i = 0; i < kChecks; ++i)
                a += QXSViAccessAllowed(t.table, pnames[size_t(i & 3)].data(), nullptr);
        });
        base += qxbench::Seconds([&] {
            for (int i = 0; i < kChecks; ++i) {
                const char* n = names[size_t(i & 3)].c_str();
                for (size_t k = patterns.size(); k-- > 0;)
                    if (fnmatch(patterns[k].c_str(), n, FNM_CASEFOLD | FNM_PATHNAME) == 0) {
                        ++b;
                        break;
                    }
            }
        });
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
    }
    state.counters["ratio"] = qxbench::Ratio(ours, base);
    state.counters["ns_per_check"] = ours * 1e9 / (double(state.iterations()) * kChecks);
}

BENCHMARK(BM_AddressList64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ViPatterns)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
