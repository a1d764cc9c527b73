// I/O name tags against plain baselines measured in the same run:
// flattening a tag list of 1,000 VISA resources against FlattenData of the
// same names as a string array, and interning 10,000 names (then finding
// them again in other case) against a case-folding std::unordered_map.
// "ratio" is our time over the baseline's.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/support/bench_util.h"
#include "mgsource/memory/memory.h"
#include "mgsource/threads/thread.h"
#include "qxapi/memory.h"
#include "qxsource/dio/tagmgr.h"
#include "qxsource/typeddata/flatten.h"

namespace {

// Times the tag manager's work and a baseline one after the other in each iteration, adding up the
// seconds of each side separately. The time the benchmark library reports therefore covers both
// sides plus any untimed set-up within the loop, and the ratio counter is what compares them.
// Input names are built before the loop, so making them is not measured.
constexpr int32 kResources = 1000;
constexpr int32 kNames = 10000;

// Native descriptor [string].
const uChar kStrArray[] = {14, 0, 0x40, 0, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 4, 0, 0x30, 0};

std::string Resource(int32 i) {
    // Gives 31 addresses to each board: i = 32 becomes GPIB1::1::INSTR and i = 999 becomes
    // GPIB32::7::INSTR.
    char name[40];
    std::snprintf(name, sizeof name, "GPIB%d::%d::INSTR", int(i / 31), int(i % 31));
    return name;
}

// A kind holding a fixed list of resources.
class ResourceKind : public TagKind {
public:
    ResourceKind() : TagKind(TagFilter{kTagKindVisa, -1, kTagGroupVisaResource, -1, -1}, 1) {}
    int32 Enumerate(const TagFilter&) override {
        // Held through the refill and the sort, so other holders of the tag lock don't see a
        // half-built list.
        ThMutexLock hold(TagLock());
        mEntries.clear();
        for (int32 i = 0; i < kResources; ++i) {
            TagEntry e;
            e.name = Resource(i);
            e.flags = kTagGroupVisaResource | kTagAvailable;
            mEntries.push_back(e);
        }
        // Numeric order is not text order (GPIB10 sorts before GPIB2), so the entries are not
        // generated in name order.
        Sort();
        return 1;
    }
};

void BM_TagListFlatten1000Resources(benchmark::State& state) {
    qxbench::LeaveSingleThreaded();
    MemInit();
    TagMgrInit();
    ResourceKind kind;
    kind.Refresh(kind.Filter(), 1);
    // The same names as a string array.
    UHandle arr = DSNewHClr(4 + 4 * kResources);
    // The array block is an int32 count followed by 4-byte string handles, so element i lies at 4
    // + 4 * i; the last of 1,000 is at 4000 in a block of 4004 bytes.
    std::memcpy(*arr, &kResources, 4);
    for (int32 i = 0; i < kResources; ++i) {
        const std::string& s = kind.Entries()[size_t(i)].name;
        auto h = reinterpret_cast<LStrHandle>(DSNewHandle(int32(4 + s.size())));
        (*h)->cnt = int32(s.size());
        std::memcpy((*h)->str, s.data(), s.size());
        std::memcpy(*arr + 4 + 4 * i, &h, 4);
    }
    const TD* td = TDAt(kStrArray);
    // Sized once before the loop, so the baseline's timing includes no buffer allocation.
    std::vector<uInt8> flat(size_t(FlatSize(td, &arr)));
    std::vector<uChar> ours;
    ours.reserve(64 * 1024);
    double tOurs = 0, tBase = 0;
    for (auto _ : state) {
        tOurs += qxbench::Seconds([&] {
            // clear keeps the vector's capacity, so later iterations reuse the same storage.
            ours.clear();
            TagListFlatten(kind, &ours);
        });
        tBase += qxbench::Seconds([&] { FlattenData(flat.data(), td, &arr); });
    }
    benchmark::DoNotOptimize(ours.data());
    benchmark::DoNotOptimize(flat.data());
    state.counters["ratio"] = qxbench::Ratio(tOurs, tBase);
    // Each element is a handle of its own, so the strings are disposed of while the array still
    // holds their handles, and the array goes last.
    for (int32 i = 0; i < kResources; ++i) {
        UHandle h = nullptr;
        std::memcpy(&h, *arr + 4 + 4 * i, 4);
        DSDisposeHandle(h);
    }
    DSDisposeHandle(arr);
    TagMgrUninit();
}
BENCHMARK(BM_TagListFlatten1000Resources)->Unit(benchmark::kMicrosecond)->UseRealTime();

std::string Folded(const std::string& s) {
    std::string f = s;
    // Folds ASCII letters only; other bytes pass through unchanged.
    for (char& c : f)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return f;
}

void TagNameInterns(benchmark::State& state, int32 kNames) {
    qxbench::LeaveSingleThreaded();
    MemInit();
    std::vector<std::string> names, upper;
    for (int32 i = 0; i < kNames; ++i) {
        // The running number keeps every name distinct, while the device part repeats after 97: i
        // = 100 gives channel/dev3/ai100.
        names.push_back("channel/dev" + std::to_string(i % 97) + "/ai" + std::to_string(i));
        upper.push_back(Folded(names.back()));
    }
    double tOurs = 0, tBase = 0;
    long sum = 0;
    for (auto _ : state) {
        // A fresh manager for each iteration makes the first pass insert every name again;
        // starting and ending it stay outside the timed part.
        TagMgrInit();
        tOurs += qxbench::Seconds([&] {
            for (const std::string& n : names)
                sum += TagNameIntern(n);
            for (const std::string& n : upper)
                sum += TagNameIntern(n);
        });
        TagMgrUninit();
        tBase += qxbench::Seconds([&] {
            std::unordered_map<std::string, int32> map;
            std::vector<std::string> table;
            auto intern = [&](const std::string& n) {
                // The new index is the table's size before the push, so the first name gets 0. A
                // name already there in another case leaves made false and returns its old index.
                auto [it, made] = map.emplace(Folded(n), int32(table.size()));
                if (made) table.push_back(n);
                return it->second;
            };
            for (const std::string& n : names)
                sum += intern(n);
            for (const std::string& n : upper)
                sum += intern(n);
        });
    }
    benchmark::DoNotOptimize(sum);
    state.counters["ratio"] = qxbench::Ratio(tOurs, tBase);
    // Each iteration looks up every name twice, once as built and once in upper case: 10,000 names
    // make 20,000 interns.
    const double interns = double(state.iterations()) * 2 * kNames;
    state.counters["ns_per_name"] = tOurs * 1e9 / interns;
    state.counters["base_ns_per_name"] = tBase * 1e9 / interns;
}

void BM_TagNameIntern10000(benchmark::State& state) {
    TagNameInterns(state, kNames);
}
BENCHMARK(BM_TagNameIntern10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same with 100 to 100,000 names.
void BM_GrowthTagNameIntern(benchmark::State& state) {
    TagNameInterns(state, int32(state.range(0)));
}
// Runs with 100, 1,000, 10,000 and 100,000 names, so a per-name cost that climbs with the count
// shows up.
BENCHMARK(BM_GrowthTagNameIntern)
    ->RangeMultiplier(10)
    ->Range(100, 100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
