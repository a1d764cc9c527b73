// The object manager: finding the class of built-in object identifiers
// (OMClassFromId over a table of 157 classes) against a std::unordered_map
// keyed by the identifier's bytes ("ratio_map"), and finding or creating
// refnum objects among 10,000 names (RefObjFindOrCreate) against a std::map
// with a case-folding comparison ("ratio_map").

#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/support/bench_util.h"
#include "mgsource/memory/memory.h"
#include "qxdata/objmgr.h"
#include "qxsource/server/omclasstable.h"
#include "qxsource/server/refobj.h"
#include "qxsource/typeddata/omid.h"

namespace {

using Bytes = std::vector<uChar>;

// Sizes the descriptors, the entries and the table's count, and divides ns_per_lookup, so a change
// here carries through all four.
constexpr int kClasses = 157;

// Refnum descriptors of kind 8 for object classes 1..157 (class 1 with its
// two bytes, the others with a void data type).
struct Table {
    // Builds in three passes: the descriptors, the entries, then the pointers from entries into
    // descriptors. The entries and gTable point into this object, so it must stay where it is for
    // as long as the table is installed.
    Table() {
        for (int c = 1; c <= kClasses; ++c) {
            // The class number goes low byte first: class 157 gives 157, 0. The first byte is a
            // placeholder for the length.
            Bytes td = {0, 0, uChar(kTDRefnum), 0, uChar(kRefQXObject), 0, uChar(c & 0xFF), uChar(c >> 8)};
            if (c == 1) {
                td.push_back(0);
                td.push_back(0);
            } else {
                for (uChar b : {4, 0, 0, 0})
                    td.push_back(b);
            }
            // The length counts the whole descriptor, itself included: 8 + 2 = 10 for class 1, 8 +
            // 4 = 12 for the others.
            td[0] = uChar(td.size());
            tds.push_back(td);
        }
        // Entry i holds class number i + 1, the number written in descriptor i, so the two vectors
        // run in parallel.
        for (int i = 0; i < kClasses; ++i)
            entries.push_back({int16(i + 1), int16(i == 0 ? -1 : 0), false, nullptr});
        // The addresses are taken only once tds has stopped growing.
        for (int i = 0; i < kClasses; ++i)
            entries[size_t(i)].refnumTD = reinterpret_cast<const TD*>(tds[size_t(i)].data());
        // The lambda captures nothing, so it reaches the entries through this static pointer; the
        // Table built last is the one it serves. An index outside 0..156 gives null.
        gTable = this;
        table = {kClasses, [](int32 i) -> const OMObjClassEntry* {
                     return i >= 0 && i < kClasses ? &gTable->entries[size_t(i)] : nullptr;
                 }};
    }
    std::vector<Bytes> tds;
    std::vector<OMObjClassEntry> entries;
    OMObjClassTable table{};
    static inline Table* gTable = nullptr;
};

void BM_OMClassFromId(benchmark::State& state) {
    MemInit();
    Table t;
    // The table goes in before OMInit and comes out after OMUninit, so the manager has it for its
    // whole run.
    OMSetObjClassTable(&t.table);
    OMInit();
    std::vector<const void*> ids;
    std::unordered_map<std::string, OMClass*> map;
    for (auto& td : t.tds) {
        const void* id = TDGetOMId(reinterpret_cast<const TD*>(td.data()));
        ids.push_back(id);
        // Looks each class up once before the clock starts, so any extra work in a first lookup
        // stays out of the timings.
        map.emplace(std::string(static_cast<const char*>(id), size_t(OMIdSize(id))), OMClassFromId(id));
    }
    std::vector<std::string> keys;
    // The string keys are made beforehand, so the map is not charged for building them.
    for (const void* id : ids)
        keys.emplace_back(static_cast<const char*>(id), size_t(OMIdSize(id)));
    double tOurs = 0, tMap = 0;
    int found = 0;
    for (auto _ : state) {
        tOurs += qxbench::Seconds([&] {
            for (const void* id : ids)
                found += OMClassFromId(id) != nullptr;
        });
        tMap += qxbench::Seconds([&] {
            for (auto& k : keys)
                found += map.find(k) != map.end();
        });
    }
    // Both loops add to found; using it here keeps the compiler from dropping the lookups.
    benchmark::DoNotOptimize(found);
    state.counters["ratio_map"] = qxbench::Ratio(tOurs, tMap);
    // Total seconds to nanoseconds per identifier: 0.00157 s over 100 iterations is 1,570,000 /
    // 100 / 157 = 100 ns.
    state.counters["ns_per_lookup"] = tOurs * 1e9 / double(state.iterations()) / kClasses;
    OMUninit();
    OMSetObjClassTable(nullptr);
}
BENCHMARK(BM_OMClassFromId)->Unit(benchmark::kMicrosecond);

// Orders by the first differing byte after lowering case; if one name is a prefix of the other,
// the shorter comes first. Names differing only in case count as equal.
struct CaseFoldLess {
    bool operator()(const std::string& a, const std::string& b) const {
        size_t n = std::min(a.size(), b.size());
        for (size_t i = 0; i < n; ++i) {
            // tolower is undefined for negative values other than EOF, hence the cast to unsigned
            // bytes.
            int ca = std::tolower(uChar(a[i])), cb = std::tolower(uChar(b[i]));
            if (ca != cb) return ca < cb;
        }
        return a.size() < b.size();
    }
};

void RefObjFindOrCreates(benchmark::State& state, int kNames) {
    MemInit();
    // Ten bytes in all, as the first byte says: six of header, then a type name as a count of 3
    // and its letters.
    const Bytes visa = {10, 0, uChar(kTDRefnum), 0, uChar(kRefVISA), 0, 3, 'a', 'b', 'c'};
    const TD* td = reinterpret_cast<const TD*>(visa.data());
    std::vector<Bytes> names;
    std::vector<std::string> keys;
    for (int i = 0; i < kNames; ++i) {
        // 100003 is prime, so the numbers differ for any i below it, and the multiplier keeps them
        // out of sorted order: i = 13 gives 102947 - 100003 = 2944.
        std::string n = "GPIB0::" + std::to_string(int64(i) * 7919 % 100003) + "::INSTR";
        Bytes p(n.size() + 1);
        // Length byte first, then the characters; the longest name has 20, well within one byte.
        p[0] = uChar(n.size());
        std::memcpy(p.data() + 1, n.data(), n.size());
        names.push_back(p);
        keys.push_back(n);
    }
    double tOurs = 0, tMap = 0;
    int found = 0;
    for (auto _ : state) {
        tOurs += qxbench::Seconds([&] {
            for (auto& n : names) {
                RefObj* o = nullptr;
                RefObjFindOrCreate(n.data(), &o, td);
                found += o != nullptr;
            }
        });
        // A new map for each iteration, made and destroyed outside the timed call, so each emplace
        // inserts.
        std::map<std::string, int, CaseFoldLess> map;
        tMap += qxbench::Seconds([&] {
            for (auto& k : keys)
                found += map.emplace(k, 1).first->second;
        });
        // Drops the objects outside the timing, so the next iteration creates them again instead
        // of finding them.
        RefObjDisposeAll();
    }
    benchmark::DoNotOptimize(found);
    state.counters["ratio_map"] = qxbench::Ratio(tOurs, tMap);
    state.counters["ns_per_call"] = tOurs * 1e9 / double(state.iterations()) / kNames;
    state.counters["base_ns_per_call"] = tMap * 1e9 / double(state.iterations()) / kNames;
}

void BM_RefObjFindOrCreate(benchmark::State& state) {
    RefObjFindOrCreates(state, 10000);
}
BENCHMARK(BM_RefObjFindOrCreate)->Unit(benchmark::kMillisecond);

// The same with 100 to 100,000 names.
void BM_GrowthRefObjFindOrCreate(benchmark::State& state) {
    RefObjFindOrCreates(state, int(state.range(0)));
}
// Runs 100, 1,000, 10,000 and 100,000 names; the largest is still below 100003, so the names stay
// distinct.
BENCHMARK(BM_GrowthRefObjFindOrCreate)->RangeMultiplier(10)->Range(100, 100000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
