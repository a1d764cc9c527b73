// Format into string and scan from string against the C library: a table of
// 10,000 rows {I32, DBL, string} formatted with FormatIntoStream into one
// string, against snprintf appending to a std::string; and the same table
// scanned back row by row through the scan-from-string node's entry
// (ScanFromString, as a VI calls it: the format checked against the
// arguments, the row scanned, its unread tail stored in a remaining-string
// handle), against strtol/strtod and against sscanf on the same rows, each
// copying the unread tail into a string. "ratio" is our time over the
// baseline's.

#include <benchmark/benchmark.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/support/bench_util.h"
#include "mgsource/files/ByteStream.h"
#include "mgsource/memory/memory.h"
#include "mgsource/text/fpu.h"
#include "qxsource/typeddata/builtintd.h"
#include "qxsource/typeddata/formatstr.h"
#include "qxsource/typeddata/scanstr.h"

namespace {

constexpr int kRows = 10000;
constexpr char kFmt[] = "%d\t%.6f\t%s\n";

struct Table {
    std::vector<int32> ints;
    std::vector<double> dbls;
    std::vector<LStrHandle> strs;
    std::vector<std::string> cstrs;
    std::string text;              // the table as C formats it
    std::vector<std::string> rows; // its rows, each with its line end
    std::vector<LStrHandle> rowsH; // the same rows as string handles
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
            const int n = std::snprintf(buf, sizeof buf, "%d\t%.6f\t%s\n", ints[i], dbls[i], cstrs[i].c_str());
            text.append(buf, size_t(n));
            rows.emplace_back(buf, size_t(n));
            LStrHandle r = reinterpret_cast<LStrHandle>(DSNewHandle(n + 4));
            (*r)->cnt = n;
            std::memcpy((*r)->str, buf, size_t(n));
            rowsH.push_back(r);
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
    // The outputs live where a VI's data space would, below 2 GB (the node
    // takes an address with bit 31 set for a substring record).
    static int32 n = 0, offsetOut = 0;
    static double x = 0;
    static LStrHandle s = nullptr, rest = nullptr;
    static const char kScanFmt[] = "%d\t%f\t%s";
    LStrHandle fmt = reinterpret_cast<LStrHandle>(DSNewHandle(int32(sizeof kScanFmt) - 1 + 4));
    (*fmt)->cnt = int32(sizeof kScanFmt) - 1;
    std::memcpy((*fmt)->str, kScanFmt, sizeof kScanFmt - 1);
    std::string cRest;
    for (auto _ : state) {
        tOurs += qxbench::Seconds([&] {
            for (int i = 0; i < kRows; ++i) {
                int32 block[1 + 6] = {0};
                ArgPair args[3] = {{BuiltinTD(kTDI32), &n}, {BuiltinTD(kTDDBL), &x}, {BuiltinTD(kBTDString), &s}};
                std::memcpy(block + 1, args, sizeof args);
                if (ScanFromString(nullptr, &fmt, t.rowsH[size_t(i)], &rest, 0, &offsetOut, 3, nullptr, block) != 0)
                    std::abort();
            }
            benchmark::DoNotOptimize(n);
        });
        tC += qxbench::Seconds([&] {
            char word[64];
            for (int i = 0; i < kRows; ++i) {
                const std::string& row = t.rows[size_t(i)];
                const char* p = row.c_str();
                const char* end = p + row.size();
                if (kind == 0) {
                    char* e;
                    n = int32(std::strtol(p, &e, 10));
                    x = std::strtod(e, &e);
                    while (*e == '\t')
                        ++e;
                    const char* w = e;
                    while (e < end && !std::isspace(uChar(*e)))
                        ++e;
                    std::memcpy(word, w, size_t(e - w));
                    cRest.assign(static_cast<const char*>(e), end);
                } else {
                    int used = 0;
                    std::sscanf(p, "%d\t%lf\t%63s%n", &n, &x, word, &used);
                    cRest.assign(p + used, end);
                }
            }
            benchmark::DoNotOptimize(n);
            benchmark::DoNotOptimize(cRest.data());
        });
    }
    if (s) DSDisposeHandle(reinterpret_cast<UHandle>(s));
    if (rest) DSDisposeHandle(reinterpret_cast<UHandle>(rest));
    s = rest = nullptr;
    DSDisposeHandle(reinterpret_cast<UHandle>(fmt));
    state.counters["ratio"] = qxbench::Ratio(tOurs, tC);
}

BENCHMARK(BM_FormatTable)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanTable)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
