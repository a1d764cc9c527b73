// Format into string and scan from string against the C library: a table of
// 10,000 rows {I32, DBL, string} formatted with FormatIntoStream into one
// string, against snprintf appending to a std::string; and the same text
// scanned back with ScanFromStream, against strtol/strtod and against
// sscanf. "ratio" is our time over the baseline's.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/support/bench_util.h"
#include "mgsource/ByteStream.h"
#include "mgsource/fpu.h"
#include "mgsource/memory.h"
#include "qxdata/builtintd.h"
#include "qxdata/formatstr.h"
#include "qxdata/scanstr.h"

namespace {

constexpr int kRows = 10000;
constexpr char kFmt[] = "%d\t%.6f\t%s\n";

struct Table {
    std::vector<int32> ints;
    std::vector<double> dbls;
    std::vector<LStrHandle> strs;
    std::vector<std::string> cstrs;
    std::string text; // the table as C formats it
    Table() {
        MemInit();
        std::mt19937 rng(31);
        std::uniform_real_distribution<double> mag(-3, 6);
        char buf[128];
        for (int i = 0; i < kRows; ++i) {
            ints.push_back(int32(rng()));
            dbls.push_back(std::pow(10.0, mag(rng)) * ((rng() & 1) ? -1 : 1));
            cstrs.push_back("name" + std::to_string(rng() % 100000));
            LStrHandle h = reinterpret_cast<LStrHandle>(DSNewHandle(int32(cstrs.back().size()) + 4));
            (*h)->cnt = int32(cstrs.back().size());
            std::memcpy((*h)->str, cstrs.back().data(), cstrs.back().size());
            strs.push_back(h);
            text.append(buf,
                        size_t(std::snprintf(buf, sizeof buf, "%d\t%.6f\t%s\n", ints[i], dbls[i], cstrs[i].c_str())));
        }
    }
};

const Table& T() {
    static const Table t;
    return t;
}

void BM_FormatTable(benchmark::State& state) {
    InitFPState();
    qxbench::LeaveSingleThreaded();
    const Table& t = T();
    std::string ours(t.text.size() + 1024, '\0'), c;
    double tOurs = 0, tC = 0;
    for (auto _ : state) {
        tOurs += qxbench::Seconds([&] {
            MemByteStream s(ours.data(), int32(ours.size()));
            int32 err = 0;
            for (int i = 0; i < kRows; ++i) {
                ArgPair args[3] = {{BuiltinTD(kTDI32), const_cast<int32*>(&t.ints[i])},
                                   {BuiltinTD(kTDDBL), const_cast<double*>(&t.dbls[i])},
                                   {BuiltinTD(kBTDString), const_cast<LStrHandle*>(&t.strs[i])}};
                FormatIntoStream(nullptr, args, kFmt, int32(sizeof kFmt - 1), &s, 3, &err, 0);
            }
            benchmark::DoNotOptimize(ours.data());
        });
        tC += qxbench::Seconds([&] {
            c.clear();
            char buf[128];
            for (int i = 0; i < kRows; ++i)
                c.append(buf, size_t(std::snprintf(buf, sizeof buf, "%d\t%.6f\t%s\n", t.ints[i], t.dbls[i],
                                                   t.cstrs[i].c_str())));
            benchmark::DoNotOptimize(c.data());
        });
    }
    state.counters["ratio"] = qxbench::Ratio(tOurs, tC);
}

// kind 0: against strtol/strtod (hand-written field loop); 1: against sscanf.
void BM_ScanTable(benchmark::State& state) {
    InitFPState();
    qxbench::LeaveSingleThreaded();
    const Table& t = T();
    const int kind = int(state.range(0));
    double tOurs = 0, tC = 0;
    int32 n = 0;
    double x = 0;
    LStrHandle s = nullptr;
    for (auto _ : state) {
        tOurs += qxbench::Seconds([&] {
            MemByteStream in(const_cast<char*>(t.text.data()), int32(t.text.size()));
            for (int i = 0; i < kRows; ++i) {
                int32 block[1 + 6] = {0};
                ArgPair args[3] = {{BuiltinTD(kTDI32), &n}, {BuiltinTD(kTDDBL), &x}, {BuiltinTD(kBTDString), &s}};
                std::memcpy(block + 1, args, sizeof args);
                int32 err = 0;
                ScanFromStream(nullptr, "%d\t%f\t%s\n", 11, &in, nullptr, block, 3, &err, 0);
            }
            benchmark::DoNotOptimize(n);
        });
        tC += qxbench::Seconds([&] {
            const char* p = t.text.c_str();
            char word[64];
            for (int i = 0; i < kRows; ++i) {
                if (kind == 0) {
                    char* e;
                    n = int32(std::strtol(p, &e, 10));
                    x = std::strtod(e, &e);
                    while (*e == '\t')
                        ++e;
                    const char* w = e;
                    while (*e && *e != '\n')
                        ++e;
                    std::memcpy(word, w, size_t(e - w));
                    p = e + 1;
                } else {
                    int used = 0;
                    std::sscanf(p, "%d\t%lf\t%63s\n%n", &n, &x, word, &used);
                    p += used;
                }
            }
            benchmark::DoNotOptimize(n);
        });
    }
    if (s) DSDisposeHandle(reinterpret_cast<UHandle>(s));
    state.counters["ratio"] = qxbench::Ratio(tOurs, tC);
}

BENCHMARK(BM_FormatTable)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanTable)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
