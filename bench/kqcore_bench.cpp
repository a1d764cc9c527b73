// The component core against the standard library in the same run:
//   - an object made by its class creator, asked for a second interface
//     and released, against std::make_shared and std::dynamic_pointer_cast;
//   - nested CKQMutexLock guards against std::recursive_mutex;
//   - CKQStr::Format (the engine's printf, a doubling buffer) against
//     snprintf into a std::string.
// "ratio" is our time over the baseline's.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "bench/support/bench_util.h"
#include "commlibs/kqcom/kqcore/kqcomobj.h"
#include "commlibs/kqcom/kqcore/kqservices.h"
#include "commlibs/kqcom/kqcore/kqstr.h"

namespace {

// Inside one iteration, each benchmark times a batch of kBatch operations on our side and then the
// same batch on the standard side, so both meet much the same machine conditions. The seconds add
// up over the run and become a ratio and a cost per operation after the loop. The framework's own
// time covers both sides together, so the comparison is in the counters.
constexpr int kBatch = 1000;

struct IFirst : IUnknown {
    virtual int32 First() = 0;
};
struct ISecond : IUnknown {
    virtual int32 Second() = 0;
};
constexpr KQGUID kIIDFirst = KQComMakeId(1950);
constexpr KQGUID kIIDSecond = KQComMakeId(1951);

// IFirst and ISecond each bring their own IUnknown base, so one object has two interface
// addresses. A void pointer obtained for one id must be cast back to that interface and no other.
class CBoth : public CKQComObjectRootEx<CKQComMultiThreadModelNoCS>, public IFirst, public ISecond {
public:
    int32 First() override { return mValue; }
    int32 Second() override { return mValue + 1; }
    static const KQComMapRow* GetInterfaceMap() {
        // The map is returned as a bare pointer without a length, so the end row has to stay last.
        static constexpr KQComMapRow kMap[] = {KQComPlainRow<CBoth, IFirst>(&kIIDFirst),
                                               KQComPlainRow<CBoth, ISecond>(&kIIDSecond), KQComEndRow()};
        return kMap;
    }
    int32 mValue = 1;
};

// The same shape in plain C++.
struct PlainFirst {
    virtual ~PlainFirst() = default;
    virtual int32 First() = 0;
};
struct PlainSecond {
    virtual ~PlainSecond() = default;
    virtual int32 Second() = 0;
};
// The two bases are unrelated, so going from PlainFirst to PlainSecond is a sideways cast that
// needs run-time type information, the counterpart of the interface query.
struct PlainBoth final : PlainFirst, PlainSecond {
    int32 First() override { return mValue; }
    int32 Second() override { return mValue + 1; }
    int32 mValue = 1;
};

void BM_CreateQueryRelease(benchmark::State& state) {
    qxbench::LeaveSingleThreaded();
    double tOurs = 0, tStd = 0;
    int64 sum = 0;
    for (auto _ : state) {
        tOurs += qxbench::Seconds([&] {
            for (int i = 0; i < kBatch; ++i) {
                void* first = nullptr;
                if (KQComCreator<CBoth>(nullptr, kIIDFirst, &first) != kS_OK) continue;
                void* second = nullptr;
                if (static_cast<IFirst*>(first)->QueryInterface(kIIDSecond, &second) == kS_OK) {
                    sum += static_cast<ISecond*>(second)->Second();
                    static_cast<ISecond*>(second)->Release();
                }
                // Gives up the creator's reference; the query's own was released above. Doing it
                // inside the timed block charges destruction to our side, as the shared_ptr
                // leaving scope does to the baseline.
                static_cast<IFirst*>(first)->Release();
            }
        });
        tStd += qxbench::Seconds([&] {
            for (int i = 0; i < kBatch; ++i) {
                std::shared_ptr<PlainFirst> first = std::make_shared<PlainBoth>();
                // Lets the pointer escape, so the compiler cannot settle the cast below from the
                // known type.
                benchmark::DoNotOptimize(first.get());
                if (auto second = std::dynamic_pointer_cast<PlainSecond>(first)) sum += second->Second();
            }
        });
    }
    benchmark::DoNotOptimize(sum);
    state.counters["ratio"] = qxbench::Ratio(tOurs, tStd);
    // Seconds to nanoseconds per object: 0.002 s over 10 iterations is 2,000,000 ns / 10,000
    // objects = 200 ns.
    state.counters["ns_ours"] = tOurs * 1e9 / (double(state.iterations()) * kBatch);
    state.counters["ns_std"] = tStd * 1e9 / (double(state.iterations()) * kBatch);
}
BENCHMARK(BM_CreateQueryRelease)->UseRealTime();

// Three guards deep, as a publishing call that reaches its item and its
// connection under the one lock.
void BM_NestedMutexLock(benchmark::State& state) {
    qxbench::LeaveSingleThreaded();
    CKQMutex ours;
    std::recursive_mutex theirs;
    double tOurs = 0, tStd = 0;
    int64 count = 0;
    for (auto _ : state) {
        tOurs += qxbench::Seconds([&] {
            for (int i = 0; i < kBatch; ++i) {
                // The same thread takes one mutex three times, so it must allow re-entry or the
                // second guard would block forever. The guards unwind as c, b, a, and only the
                // last gives the mutex up.
                CKQMutexLock a(&ours);
                CKQMutexLock b(&ours);
                CKQMutexLock c(&ours);
                ++count;
                benchmark::ClobberMemory();
            }
        });
        tStd += qxbench::Seconds([&] {
            for (int i = 0; i < kBatch; ++i) {
                std::lock_guard<std::recursive_mutex> a(theirs);
                std::lock_guard<std::recursive_mutex> b(theirs);
                std::lock_guard<std::recursive_mutex> c(theirs);
                ++count;
                benchmark::ClobberMemory();
            }
        });
    }
    benchmark::DoNotOptimize(count);
    state.counters["ratio"] = qxbench::Ratio(tOurs, tStd);
    // Per pass, which is three locks and three unlocks, not one.
    state.counters["ns_ours"] = tOurs * 1e9 / (double(state.iterations()) * kBatch);
    state.counters["ns_std"] = tStd * 1e9 / (double(state.iterations()) * kBatch);
}
BENCHMARK(BM_NestedMutexLock)->UseRealTime();

// Arg 0: a short status text; arg 1: a text past the first buffer (grows).
void BM_Format(benchmark::State& state) {
    const bool longText = state.range(0) != 0;
    const std::string filler(longText ? 600 : 8, 'v');
    double tOurs = 0, tStd = 0;
    int64 bytes = 0;
    for (auto _ : state) {
        tOurs += qxbench::Seconds([&] {
            for (int i = 0; i < kBatch; ++i) {
                CKQStr s;
                s.Format("item %d of %s: %s", i, "tltp://host/x", filler.c_str());
                bytes += s.Length();
            }
        });
        tStd += qxbench::Seconds([&] {
            for (int i = 0; i < kBatch; ++i) {
                std::string s(256, '\0');
                int n = std::snprintf(s.data(), s.size(), "item %d of %s: %s", i, "tltp://host/x", filler.c_str());
                // snprintf returns the full length without the terminator, so 256 or more means
                // the text was cut. With i = 0 the fixed part is 25 characters: the short filler
                // gives 33 and fits, the long one gives 625, so the buffer grows to 626 and the
                // text is formatted again.
                if (n >= int(s.size())) {
                    s.resize(size_t(n) + 1);
                    n = std::snprintf(s.data(), s.size(), "item %d of %s: %s", i, "tltp://host/x", filler.c_str());
                }
                s.resize(size_t(n));
                bytes += int64(s.size());
            }
        });
    }
    benchmark::DoNotOptimize(bytes);
    state.counters["ratio"] = qxbench::Ratio(tOurs, tStd);
    state.counters["ns_ours"] = tOurs * 1e9 / (double(state.iterations()) * kBatch);
    state.counters["ns_snprintf"] = tStd * 1e9 / (double(state.iterations()) * kBatch);
}
BENCHMARK(BM_Format)->Arg(0)->Arg(1)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
