// Spreadsheet string to a 2-D DBL array: a 1000 x 100 table read with
// SpreadsheetStringToArray, against a plain strtod loop that fills a vector
// (the baseline cuts at tabs and line ends and converts each cell). "ratio"
// is our time over the baseline's.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/support/bench_util.h"
#include "mgsource/memory/memory.h"
#include "mgsource/text/fpu.h"
#include "qxsource/typeddata/arrays.h"
#include "qxsource/typeddata/strroutines.h"

namespace {

constexpr int kRows = 1000;
constexpr int kCols = 100;

struct Sheet {
    std::string text;
    std::vector<uChar> td; // 2-D array of DBL
    Sheet() {
        MemInit();
        std::mt19937 rng(5);
        char buf[64];
        for (int r = 0; r < kRows; ++r)
            for (int c = 0; c < kCols; ++c) {
                const double v = double(int32(rng() % 2000001) - 1000000) / 1000.0;
                text.append(buf, size_t(std::snprintf(buf, sizeof buf, "%.6f", v)));
                text += c + 1 < kCols ? "\t" : "\r\n";
            }
        td = {14, 0, kTDArray, 0, 2, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 4, 0, kTDDBL, 0};
        td[0] = uChar(td.size());
    }
};

const Sheet& S() {
    static const Sheet s;
    return s;
}

void BM_SpreadsheetToArray(benchmark::State& state) {
    InitFPState();
    qxbench::LeaveSingleThreaded();
    const Sheet& s = S();
    UHandle h = nullptr;
    std::vector<double> base;
    double tOurs = 0, tC = 0;
    for (auto _ : state) {
        tOurs += qxbench::Seconds([&] {
            SpreadsheetStringToArray(int32(s.text.size()), s.text.data(), 0, nullptr, TDAt(s.td.data()), &h, 0,
                                     nullptr);
            benchmark::DoNotOptimize(h);
        });
        tC += qxbench::Seconds([&] {
            base.clear();
            const char* p = s.text.c_str();
            while (*p) {
                char* e;
                base.push_back(std::strtod(p, &e));
                p = e;
                while (*p == '\t' || *p == '\r' || *p == '\n')
                    ++p;
            }
            benchmark::DoNotOptimize(base.data());
        });
    }
    if (h) DSDisposeHandle(h);
    state.counters["ratio"] = qxbench::Ratio(tOurs, tC);
}

BENCHMARK(BM_SpreadsheetToArray)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
