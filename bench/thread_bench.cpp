// Thread manager costs against the standard library: ThMutex against
// std::mutex (uncontended, and two threads contending), and a ThEvent
// ping-pong between two threads against a futex (std::atomic wait/notify).
// Each benchmark times both in the same iteration and reports "ratio" (ours
// over the baseline).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "bench/support/bench_util.h"
#include "mgsource/memory/memory.h"
#include "mgsource/threads/thread.h"

namespace {

constexpr int kLocks = 1000000;
constexpr int kContendedLocks = 200000; // per thread
constexpr int kRounds = 20000;

// Google Benchmark may call a benchmark function several times while it settles the iteration
// count, and each function starts with this. The three calls are therefore repeated within one
// process, and anything added here has to bear that too.
void Start() {
    MemInit();
    ThInit();
    qxbench::LeaveSingleThreaded();
}

void BM_MutexUncontended(benchmark::State& state) {
    Start();
    ThMutex m = nullptr;
    ThMutexCreate(&m, "bench");
    std::mutex sm;
    // The volatile counter makes each pass do a real load and store between lock and unlock, so
    // the compiler cannot fold the loop. All the timed loops share it, which puts the same extra
    // cost on each side.
    volatile int counter = 0;
    double ours = 0, base = 0;
    for (auto _ : state) {
        ours += qxbench::Seconds([&] {
            for (int i = 0; i < kLocks; ++i) {
                ThMutexAcquire(m);
                counter = counter + 1;
                ThMutexRelease(m);
            }
        });
        base += qxbench::Seconds([&] {
            for (int i = 0; i < kLocks; ++i) {
                sm.lock();
                counter = counter + 1;
                sm.unlock();
            }
        });
    }
    ThMutexDestroy(m);
    state.counters["ratio"] = qxbench::Ratio(ours, base);
}
BENCHMARK(BM_MutexUncontended)->Unit(benchmark::kMillisecond)->UseRealTime();

// The scoped lock, whose free-mutex step is inline in release builds, against
// std::lock_guard ("ratio") and against the out-of-line acquire and release
// ("ratio_calls").
void BM_MutexLockScoped(benchmark::State& state) {
    Start();
    ThMutex m = nullptr;
    ThMutexCreate(&m, "bench");
    std::mutex sm;
    volatile int counter = 0;
    double ours = 0, calls = 0, base = 0;
    for (auto _ : state) {
        ours += qxbench::Seconds([&] {
            for (int i = 0; i < kLocks; ++i) {
                // The lock lives for one loop body: it is released at the closing brace, before
                // the next pass takes it again. Declared outside the loop, it would be taken once
                // instead of a million times.
                ThMutexLock hold(m);
                counter = counter + 1;
            }
        });
        calls += qxbench::Seconds([&] {
            for (int i = 0; i < kLocks; ++i) {
                ThMutexAcquire(m);
                counter = counter + 1;
                ThMutexRelease(m);
            }
        });
        base += qxbench::Seconds([&] {
            for (int i = 0; i < kLocks; ++i) {
                std::lock_guard<std::mutex> hold(sm);
                counter = counter + 1;
            }
        });
    }
    ThMutexDestroy(m);
    state.counters["ratio"] = qxbench::Ratio(ours, base);
    state.counters["ratio_calls"] = qxbench::Ratio(ours, calls);
}
BENCHMARK(BM_MutexLockScoped)->Unit(benchmark::kMillisecond)->UseRealTime();

// Times two threads that each do kContendedLocks pairs, 400,000 in all. The counter is volatile
// but not atomic, so only the lock passed in keeps the increments from racing. The worker captures
// by reference, which holds because both threads are joined before the function returns. Creating
// and joining the threads is part of the time on both sides.
template <class Lock, class Unlock> double Contended(Lock lock, Unlock unlock) {
    volatile int counter = 0;
    auto worker = [&] {
        for (int i = 0; i < kContendedLocks; ++i) {
            lock();
            counter = counter + 1;
            unlock();
        }
    };
    return qxbench::Seconds([&] {
        std::thread a(worker), b(worker);
        a.join();
        b.join();
    });
}

void BM_MutexContended2(benchmark::State& state) {
    Start();
    ThMutex m = nullptr;
    ThMutexCreate(&m, "bench");
    std::mutex sm;
    double ours = 0, base = 0;
    for (auto _ : state) {
        // The ThMutex handle is captured by value, while std::mutex cannot be copied and has to go
        // in by reference.
        ours += Contended([m] { ThMutexAcquire(m); }, [m] { ThMutexRelease(m); });
        base += Contended([&sm] { sm.lock(); }, [&sm] { sm.unlock(); });
    }
    ThMutexDestroy(m);
    state.counters["ratio"] = qxbench::Ratio(ours, base);
}
BENCHMARK(BM_MutexContended2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The two threads strictly alternate: the peer answers a ping before the next one is sent, so
// neither event has more than one signal outstanding. One round is two hand-overs, so kRounds
// gives 40,000 of them.
double ThEventPingPong() {
    ThEvent ping = nullptr, pong = nullptr;
    ThEventCreate(&ping, nullptr, 0);
    ThEventCreate(&pong, nullptr, 0);
    double s = qxbench::Seconds([&] {
        std::thread peer([&] {
            for (int i = 0; i < kRounds; ++i) {
                ThEventWait(ping);
                ThEventSignal(pong);
            }
        });
        for (int i = 0; i < kRounds; ++i) {
            ThEventSignal(ping);
            ThEventWait(pong);
        }
        // The join has to come before the events are destroyed, since the peer uses them until its
        // last signal.
        peer.join();
    });
    ThEventDestroy(ping);
    ThEventDestroy(pong);
    return s;
}

// A binary signal on a futex: set, then wake one; the waiter sleeps while 0.
struct FutexSignal {
    std::atomic<int> flag{0};
    void Set() {
        // The flag is stored before the wake, so a waiter about to sleep sees 1 and does not
        // block. The release store pairs with the acquire exchange in Wait. Two calls to Set
        // without a Wait between them count as one.
        flag.store(1, std::memory_order_release);
        flag.notify_one();
    }
    void Wait() {
        for (;;) {
            // The exchange takes the signal and clears it in one step. The wait below only notices
            // that the flag left 0, so the loop must come back here to consume it.
            if (flag.exchange(0, std::memory_order_acquire) == 1) return;
            flag.wait(0, std::memory_order_acquire);
        }
    }
};

double FutexPingPong() {
    FutexSignal ping, pong;
    return qxbench::Seconds([&] {
        std::thread peer([&] {
            for (int i = 0; i < kRounds; ++i) {
                ping.Wait();
                pong.Set();
            }
        });
        for (int i = 0; i < kRounds; ++i) {
            ping.Set();
            pong.Wait();
        }
        peer.join();
    });
}

void BM_EventPingPong(benchmark::State& state) {
    Start();
    double ours = 0, base = 0;
    for (auto _ : state) {
        ours += ThEventPingPong();
        base += FutexPingPong();
    }
    state.counters["ratio"] = qxbench::Ratio(ours, base);
    // The time covers a full round, there and back. With one iteration of 0.2 s, this gives 0.2 *
    // 1e6 / 20000 = 10 us.
    state.counters["us_per_round"] = ours * 1e6 / (double(state.iterations()) * kRounds);
    state.counters["futex_us_per_round"] = base * 1e6 / (double(state.iterations()) * kRounds);
}
BENCHMARK(BM_EventPingPong)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
