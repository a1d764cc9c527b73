// Kernel stand-in costs against the plain C++ primitives they are built on:
// an event ping-pong between two threads against std::binary_semaphore, and
// an uncontended critical section against std::recursive_mutex. Each
// benchmark times both in the same iteration and reports "ratio" (ours over
// the baseline).

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <semaphore>
#include <thread>

#include "bench/support/bench_util.h"
#include "platform/sync.h"
#include "platform/threads.h"

namespace {

constexpr int kRounds = 2000;
constexpr int kLocks = 200000;

void PlPingPong() {
    pl::HANDLE ping = pl::CreateEventA(nullptr, pl::FALSE, pl::FALSE, nullptr);
    pl::HANDLE pong = pl::CreateEventA(nullptr, pl::FALSE, pl::FALSE, nullptr);
    std::thread peer([&] {
        for (int i = 0; i < kRounds; i++) {
            pl::WaitForSingleObject(ping, pl::INFINITE);
            pl::SetEvent(pong);
        }
    });
    for (int i = 0; i < kRounds; i++) {
        pl::SetEvent(ping);
        pl::WaitForSingleObject(pong, pl::INFINITE);
    }
    peer.join();
    pl::CloseHandle(ping);
    pl::CloseHandle(pong);
}

void StdPingPong() {
    std::binary_semaphore ping(0), pong(0);
    std::thread peer([&] {
        for (int i = 0; i < kRounds; i++) {
            ping.acquire();
            pong.release();
        }
    });
    for (int i = 0; i < kRounds; i++) {
        ping.release();
        pong.acquire();
    }
    peer.join();
}

// A one-shot signal as a mutex and condition variable, the way our events
// block (no spinning).
struct CvSignal {
    std::mutex m;
    std::condition_variable cv;
    bool set = false;
    void Set() {
        std::lock_guard<std::mutex> hold(m);
        set = true;
        cv.notify_one();
    }
    void Wait() {
        std::unique_lock<std::mutex> hold(m);
        cv.wait(hold, [this] { return set; });
        set = false;
    }
};

void CvPingPong() {
    CvSignal ping, pong;
    std::thread peer([&] {
        for (int i = 0; i < kRounds; i++) {
            ping.Wait();
            pong.Set();
        }
    });
    for (int i = 0; i < kRounds; i++) {
        ping.Set();
        pong.Wait();
    }
    peer.join();
}

// Against std::binary_semaphore, which spins briefly before it sleeps.
void BM_EventPingPongVsSemaphore(benchmark::State& state) {
    double ours = 0, base = 0;
    for (auto _ : state) {
        ours += qxbench::Seconds(PlPingPong);
        base += qxbench::Seconds(StdPingPong);
    }
    state.counters["ratio"] = qxbench::Ratio(ours, base);
}
BENCHMARK(BM_EventPingPongVsSemaphore)->Unit(benchmark::kMillisecond);

// Against a condition variable, which blocks as our events do.
void BM_EventPingPongVsCondVar(benchmark::State& state) {
    double ours = 0, base = 0;
    for (auto _ : state) {
        ours += qxbench::Seconds(PlPingPong);
        base += qxbench::Seconds(CvPingPong);
    }
    state.counters["ratio"] = qxbench::Ratio(ours, base);
}
BENCHMARK(BM_EventPingPongVsCondVar)->Unit(benchmark::kMillisecond);

void BM_CriticalSection(benchmark::State& state) {
    pl::CRITICAL_SECTION cs;
    pl::InitializeCriticalSection(&cs);
    std::recursive_mutex m;
    double ours = 0, base = 0;
    for (auto _ : state) {
        ours += qxbench::Seconds([&] {
            for (int i = 0; i < kLocks; i++) {
                pl::EnterCriticalSection(&cs);
                pl::LeaveCriticalSection(&cs);
            }
        });
        base += qxbench::Seconds([&] {
            for (int i = 0; i < kLocks; i++) {
                m.lock();
                m.unlock();
            }
        });
    }
    pl::DeleteCriticalSection(&cs);
    state.counters["ratio"] = qxbench::Ratio(ours, base);
}
BENCHMARK(BM_CriticalSection)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
