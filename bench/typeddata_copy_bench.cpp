// CopyData of an array of 10,000 clusters {DBL, string, I32 array} against
// copying a std::vector of the equivalent struct {double, std::string,
// std::vector<int>}, measured in the same run: a copy into an empty
// destination followed by freeing it, and a copy over a destination that
// already holds an equal-shaped value. Strings are 24 characters (beyond the
// short-string buffer, so both sides allocate). "ratio" is our time over
// the baseline's.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/support/bench_util.h"
#include "mgsource/memory/memory.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/tdimage.h"

namespace {

using namespace qxtd;

constexpr int32 kCount = 10000;
constexpr auto kArrayTD = TDImg(TDArrayOf(TDClusterOf(TDScalar(kTDDBL), TDStringOf(), TDArrayOf(TDScalar(kTDI32)))));
constexpr int32 kEltSize = 8 + 4 + 4;

struct Row {
    double d;
    std::string s;
    std::vector<int> v;
};

std::string Text(int i) {
    std::string t = "row-" + std::to_string(i);
    t.resize(24, '.');
    return t;
}

UHandle MakeSource() {
    MemInit();
    UHandle h = DSNewHClr(4 + kCount * kEltSize);
    TDPutI32(*h, kCount);
    for (int32 i = 0; i < kCount; ++i) {
        uChar* e = *h + 4 + i * kEltSize;
        const double d = i * 0.5;
        std::memcpy(e, &d, 8);
        const std::string t = Text(i);
        UHandle s = DSNewHandle(int32(t.size()) + 4);
        TDPutI32(*s, int32(t.size()));
        std::memcpy(*s + 4, t.data(), t.size());
        QxStoreHandle(e + 8, s);
        UHandle a = DSNewHandle(4 + 4 * 4);
        TDPutI32(*a, 4);
        for (int32 k = 0; k < 4; ++k)
            TDPutI32(*a + 4 + 4 * k, i + k);
        QxStoreHandle(e + 12, a);
    }
    return h;
}

std::vector<Row> MakeRows() {
    std::vector<Row> rows;
    rows.reserve(kCount);
    for (int i = 0; i < kCount; ++i)
        rows.push_back({i * 0.5, Text(i), {i, i + 1, i + 2, i + 3}});
    return rows;
}

void BM_CopyDataFresh(benchmark::State& state) {
    qxbench::LeaveSingleThreaded();
    UHandle src = MakeSource();
    const std::vector<Row> rows = MakeRows();
    const TD* td = &kArrayTD.head;
    double tOurs = 0, tBase = 0;
    for (auto _ : state) {
        tOurs += qxbench::Seconds([&] {
            UHandle dst = nullptr;
            CopyData(td, &src, &dst);
            benchmark::DoNotOptimize(dst);
            DeflateValue(td, &dst);
        });
        tBase += qxbench::Seconds([&] {
            std::vector<Row> copy(rows);
            benchmark::DoNotOptimize(copy.data());
        });
    }
    state.counters["ratio"] = qxbench::Ratio(tOurs, tBase);
    DeflateValue(td, &src);
}

void BM_CopyDataOver(benchmark::State& state) {
    qxbench::LeaveSingleThreaded();
    UHandle src = MakeSource();
    const std::vector<Row> rows = MakeRows();
    const TD* td = &kArrayTD.head;
    UHandle dst = nullptr;
    CopyData(td, &src, &dst);
    std::vector<Row> copy(rows);
    double tOurs = 0, tBase = 0;
    for (auto _ : state) {
        tOurs += qxbench::Seconds([&] { CopyData(td, &src, &dst); });
        tBase += qxbench::Seconds([&] { copy = rows; });
        benchmark::DoNotOptimize(*dst);
        benchmark::DoNotOptimize(copy.data());
    }
    state.counters["ratio"] = qxbench::Ratio(tOurs, tBase);
    DeflateValue(td, &dst);
    DeflateValue(td, &src);
}

BENCHMARK(BM_CopyDataFresh)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyDataOver)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
