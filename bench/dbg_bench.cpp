// Debug reports against the C library: the cost of a DBPrintf (and of a
// DPrintf site) with "debugging" off, which should be near nothing, and of a
// DBPrintf with "debugging" on, all against snprintf plus fputs to a file.
// Each iteration runs a batch of both; "ratio" is our time over the
// baseline's. The console goes to a temporary file while measuring.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "bench/support/bench_util.h"
#include "mgsource/debug/dbgtools.h"
#include "mgsource/threads/thread.h"

namespace {

constexpr int kBatch = 1000;

// Sends stdout to a temporary file while it lives.
class QuietConsole {
public:
    QuietConsole() {
        std::fflush(stdout);
        mSaved = dup(1);
        mSink = std::tmpfile();
        if (mSink) dup2(fileno(mSink), 1);
    }
    ~QuietConsole() {
        std::fflush(stdout);
        if (mSaved >= 0) {
            dup2(mSaved, 1);
            close(mSaved);
        }
        if (mSink) std::fclose(mSink);
    }
    QuietConsole(const QuietConsole&) = delete;
    QuietConsole& operator=(const QuietConsole&) = delete;

private:
    int mSaved = -1;
    std::FILE* mSink = nullptr;
};

// The baseline: the same text formatted by snprintf and written to a file.
double Baseline(std::FILE* f, int batch) {
    char buf[256];
    return qxbench::Seconds([&] {
        for (int i = 0; i < batch; ++i) {
            std::snprintf(buf, sizeof buf, "report %d from %s", i, "bench");
            std::fputs(buf, f);
            std::fputc('\n', f);
        }
        std::fflush(f);
    });
}

// mode 0: DBPrintf, debugging off; 1: DPrintf site, debugging off, nothing
// logged; 2: DBPrintf, debugging on (printed to the redirected console).
void BM_Report(benchmark::State& state) {
    const int mode = int(state.range(0));
    ThInit();
    DbgSetDebugging(mode == 2);
    QuietConsole quiet;
    std::FILE* file = std::tmpfile();
    double tOurs = 0, tBase = 0;
    for (auto _ : state) {
        tOurs += qxbench::Seconds([&] {
            for (int i = 0; i < kBatch; ++i) {
                if (mode == 1)
                    DPrintf("report %d from %s", i, "bench");
                else
                    benchmark::DoNotOptimize(DBPrintf("report %d from %s", i, "bench"));
            }
            std::fflush(stdout);
        });
        tBase += Baseline(file, kBatch);
    }
    DbgSetDebugging(false);
    std::fclose(file);
    state.counters["ns_per_report"] = tOurs * 1e9 / double(state.iterations() * kBatch);
    state.counters["ns_per_snprintf"] = tBase * 1e9 / double(state.iterations() * kBatch);
    state.counters["ratio"] = qxbench::Ratio(tOurs, tBase);
}
BENCHMARK(BM_Report)->Arg(0)->Arg(1)->Arg(2)->ArgNames({"mode"});

} // namespace

BENCHMARK_MAIN();
