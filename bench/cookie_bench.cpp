// Cookie jar costs against the obvious alternative, an unordered_map from a
// counter to the record under a std::mutex: creating and disposing cookies,
// and looking records up (lock-free for 4-byte records), alone and with
// four threads reading at once. Each benchmark times both in the same
// iteration and reports "ratio" (ours over the baseline).

#include <benchmark/benchmark.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/support/bench_util.h"
#include "mgsource/memory/cookie.h"
#include "mgsource/memory/memory.h"
#include "mgsource/threads/thread.h"
#include "mgsource/time/timemgr.h"

namespace {

constexpr int kCookies = 100000;
constexpr int kLookups = 1000000; // per thread
constexpr int kReaders = 4;

// Runs each time a benchmark function is entered, and the library may enter one several times
// while it settles the iteration count, so these calls have to tolerate being repeated.
void Start() {
    MemInit();
    ThInit();
    TimeMgrInit();
    qxbench::LeaveSingleThreaded();
}

// The baseline: ids from a counter, records in a hash map under a mutex.
class MapJar {
public:
    uInt32 New(int32 v) {
        std::lock_guard<std::mutex> hold(mLock);
        // The counter is raised first, so ids run 1, 2, 3 and 0 is not handed out unless the
        // 32-bit counter wraps.
        uInt32 id = ++mNext;
        mMap.emplace(id, v);
        return id;
    }
    // On an unknown id this returns false and leaves *out as it was, so the caller must check the
    // result or set a value beforehand.
    bool Get(uInt32 id, int32* out) {
        std::lock_guard<std::mutex> hold(mLock);
        auto it = mMap.find(id);
        if (it == mMap.end()) return false;
        *out = it->second;
        return true;
    }
    bool Dispose(uInt32 id) {
        std::lock_guard<std::mutex> hold(mLock);
        return mMap.erase(id) != 0;
    }

private:
    // Guards both the map and the counter; each method holds it for its whole body.
    std::mutex mLock;
    std::unordered_map<uInt32, int32> mMap;
    uInt32 mNext = 0;
};

// The parameter hides the file's constant of the same name, so both the fixed and the growing
// benchmark can share this body. Both sides also share ids, so the jar's cookies must be disposed
// before the baseline overwrites them.
void CookieNewLookupDispose(benchmark::State& state, int32 kCookies) {
    Start();
    std::vector<uInt32> ids(static_cast<size_t>(kCookies));
    double ours = 0, base = 0;
    long sum = 0;
    for (auto _ : state) {
        MCCookieJar jar = MCNewJar();
        ours += qxbench::Seconds([&] {
            for (int32 i = 0; i < kCookies; ++i)
                ids[size_t(i)] = MCNewCookie(jar, &i);
            for (int r = 0; r < 4; ++r)
                for (int32 i = 0; i < kCookies; ++i) {
                    int32 v;
                    // v is uninitialised until a lookup succeeds, so it is added only then.
                    if (MCGetCookieInfo(jar, ids[size_t(i)], &v) == kMgErrNone) sum += v;
                }
            for (int32 i = 0; i < kCookies; ++i)
                MCDisposeCookie(jar, ids[size_t(i)], nullptr);
        });
        MCDisposeJar(jar);
        base += qxbench::Seconds([&] {
            MapJar map;
            for (int32 i = 0; i < kCookies; ++i)
                ids[size_t(i)] = map.New(i);
            for (int r = 0; r < 4; ++r)
                for (int32 i = 0; i < kCookies; ++i) {
                    int32 v;
                    if (map.Get(ids[size_t(i)], &v)) sum += v;
                }
            for (int32 i = 0; i < kCookies; ++i)
                map.Dispose(ids[size_t(i)]);
        });
    }
    // Using the sum keeps the compiler from dropping the lookups whose results feed it.
    benchmark::DoNotOptimize(sum);
    state.counters["ratio"] = qxbench::Ratio(ours, base);
    // One cookie here means one creation, four lookups and one disposal: 10 iterations of 100000
    // cookies taking 0.5 s give 500 ns.
    const double cookies = double(state.iterations()) * kCookies;
    state.counters["ns_per_cookie"] = ours * 1e9 / cookies;
    state.counters["base_ns_per_cookie"] = base * 1e9 / cookies;
}

void BM_CookieNewLookupDispose(benchmark::State& state) {
    CookieNewLookupDispose(state, kCookies);
}
BENCHMARK(BM_CookieNewLookupDispose)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same with 100 to 100,000 cookies in the jar.
void BM_GrowthCookieNewLookupDispose(benchmark::State& state) {
    CookieNewLookupDispose(state, int32(state.range(0)));
}
BENCHMARK(BM_GrowthCookieNewLookupDispose)
    ->RangeMultiplier(10)
    ->Range(100, 100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_CookieConcurrentLookups(benchmark::State& state) {
    Start();
    constexpr int kLive = 4096;
    MCCookieJar jar = MCNewJar();
    MapJar map;
    std::vector<MCCookie> cookies(kLive);
    std::vector<uInt32> ids(kLive);
    for (int32 i = 0; i < kLive; ++i) {
        cookies[size_t(i)] = MCNewCookie(jar, &i);
        ids[size_t(i)] = map.New(i);
    }
    // Starts the readers, waits for them and returns the wall time, thread start and join
    // included. The threads hold lookup by reference, so they must be joined before this returns.
    auto run = [](auto lookup) {
        return qxbench::Seconds([&] {
            std::vector<std::thread> threads;
            for (int t = 0; t < kReaders; ++t)
                threads.emplace_back([&, t] {
                    long sum = 0;
                    for (int i = 0; i < kLookups; ++i)
                        sum += lookup((i * 7 + t) % kLive);
                    benchmark::DoNotOptimize(sum);
                });
            for (auto& th : threads)
                th.join();
        });
    };
    double ours = 0, base = 0;
    for (auto _ : state) {
        ours += run([&](int k) {
            int32 v = 0;
            MCGetCookieInfo(jar, cookies[size_t(k)], &v);
            return v;
        });
        base += run([&](int k) {
            int32 v = 0;
            map.Get(ids[size_t(k)], &v);
            return v;
        });
    }
    // Every reader has been joined by now, so no lookup can still be using the jar.
    MCDisposeJar(jar);
    state.counters["ratio"] = qxbench::Ratio(ours, base);
}
// The work happens in threads the benchmark starts itself, so wall time is measured; the main
// thread's CPU time would miss it.
BENCHMARK(BM_CookieConcurrentLookups)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
