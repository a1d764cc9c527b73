// Occurrence and main-loop latencies against bare baselines in the same run:
//
//   OccurWake:     lateness of a handler fired by OccurAtTime (timer thread,
//                  immediate handler) after the millisecond its time names,
//                  against clock_nanosleep(TIMER_ABSTIME) to the same instant.
//   EventDispatch: time from WPostProcEvent on a producer thread to the
//                  procedure running in the real main loop (which sleeps 1 ms
//                  before each pass), against a mutex and condition-variable
//                  hand-off to a waiting thread.
//
// Each reports p50 and p99 in microseconds and the ratios ours / baseline.

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/support/bench_util.h"
#include "mgsource/main/eventq.h"
#include "mgsource/main/window.h"
#include "mgsource/memory/memory.h"
#include "mgsource/threads/occurmgr.h"
#include "mgsource/threads/thread.h"
#include "mgsource/time/timemgr.h"
#include "platform/clock.h"
#include "tests/support/occur_settings.h"

namespace {

int64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double Percentile(std::vector<int64_t> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
    return double(v[i]) / 1000.0; // microseconds
}

void Report(benchmark::State& state, const std::vector<int64_t>& ours, const std::vector<int64_t>& base) {
    const double o50 = Percentile(ours, 0.50), o99 = Percentile(ours, 0.99);
    const double b50 = Percentile(base, 0.50), b99 = Percentile(base, 0.99);
    state.counters["p50_us"] = o50;
    state.counters["p99_us"] = o99;
    state.counters["base_p50_us"] = b50;
    state.counters["base_p99_us"] = b99;
    state.counters["ratio"] = qxbench::Ratio(o50, b50);
    state.counters["ratio_p99"] = qxbench::Ratio(o99, b99);
}

void Start() {
    MemInit();
    ThInit();
    WEventQueueInit(1);
    qxtest::InitOccurrencesWithoutSettings();
    WInitTimers();
    WInitWindows();
}

// ---- Occurrence wake-up ----------------------------------------------------------

struct Wake {
    int64_t at = 0;
    ThEvent done = nullptr;
};

void Woken(void* p) {
    auto* w = static_cast<Wake*>(p);
    w->at = NowNs();
    ThEventSignal(w->done);
}

void BM_OccurWake(benchmark::State& state) {
    Start();
    Wake wake;
    ThEventCreate(&wake.done, nullptr, 0);
    Occurrence occ = AllocOccur();
    OccurHdlr h = AllocOccurHdlrImmediate(occ, Woken, &wake, nullptr);
    std::vector<int64_t> ours, base;
    const int64_t offsetMs = pl::GetTickOffset();
    for (auto _ : state) {
        // The instant at which the tick reaches now + 2 ms.
        const uInt32 due = MilliSecs() + 2;
        const int64_t dueNs = (NowNs() / 1000000 + 2) * 1000000;
        OnOccurrence(h, 1);
        OccurAtTime(occ, due);
        if (!ThEventWaitTimeout(wake.done, 1000)) {
            state.SkipWithError("occurrence did not fire");
            break;
        }
        if (offsetMs == 0) ours.push_back(wake.at - dueNs);

        const int64_t target = (NowNs() / 1000000 + 2) * 1000000;
        timespec ts{time_t(target / 1000000000), long(target % 1000000000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
        }
        base.push_back(NowNs() - target);
    }
    Report(state, ours, base);
    DeallocOccurHdlr(h);
    DeallocOccur(occ);
    ThEventDestroy(wake.done);
}
BENCHMARK(BM_OccurWake)->Iterations(300)->Unit(benchmark::kMillisecond);

// ---- Event post to dispatch ----------------------------------------------------------

struct Dispatch {
    std::vector<int64_t> samples;
    ThEvent done = nullptr;
};
Dispatch* gDispatch = nullptr;

void Dispatched(int32 postedLo, int32 postedHi, int32, int32) {
    const int64_t posted = int64_t(uint32_t(postedLo)) | int64_t(postedHi) << 32;
    gDispatch->samples.push_back(NowNs() - posted);
    ThEventSignal(gDispatch->done);
}

void Quit(int32, int32, int32, int32) {
    WQuit();
}

void BM_EventDispatch(benchmark::State& state) {
    Start();
    const int n = int(state.range(0));
    Dispatch d;
    gDispatch = &d;
    ThEventCreate(&d.done, nullptr, 0);
    std::vector<int64_t> base;
    for (auto _ : state) {
        // The main loop runs here, on the engine's main thread; a producer
        // posts one procedure at a time and waits for it to run.
        std::thread producer([&] {
            for (int i = 0; i < n; ++i) {
                const int64_t t = NowNs();
                WPostProcEvent(Dispatched, 0, kWKeyFirst, int32(t), int32(t >> 32), 0, 0);
                if (!ThEventWaitTimeout(d.done, 1000)) break;
            }
            WPostProcEvent(Quit, 0, kWKeyFirst, 0, 0, 0, 0);
        });
        WMainLoop(1, 1);
        producer.join();
        // The quit flag belongs to a run: a fresh window start clears it.
        WEndWindows();
        WInitWindows();

        // Baseline: the same hand-off through a mutex and a condition variable.
        std::mutex m;
        std::condition_variable cv;
        std::vector<int64_t> queue;
        bool stop = false;
        ThEvent ack = nullptr;
        ThEventCreate(&ack, nullptr, 0);
        std::thread consumer([&] {
            std::unique_lock lock(m);
            for (;;) {
                cv.wait(lock, [&] { return stop || !queue.empty(); });
                if (queue.empty() && stop) return;
                int64_t t = queue.back();
                queue.pop_back();
                base.push_back(NowNs() - t);
                ThEventSignal(ack);
            }
        });
        for (int i = 0; i < n; ++i) {
            {
                std::lock_guard lock(m);
                queue.push_back(NowNs());
            }
            cv.notify_one();
            ThEventWaitTimeout(ack, 1000);
        }
        {
            std::lock_guard lock(m);
            stop = true;
        }
        cv.notify_one();
        consumer.join();
        ThEventDestroy(ack);
    }
    Report(state, d.samples, base);
    gDispatch = nullptr;
    ThEventDestroy(d.done);
}
BENCHMARK(BM_EventDispatch)->Arg(300)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
