// The linker: looking up a public among 10 to 100,000 by name and class
// (controls, whose made-up owners the linker only forgets at the end) against
// a std::unordered_map<std::string, ...> holding the same names ("ratio_map";
// each size looks up its names about 100,000 times a pass),
// and linking a hierarchy of 100 VIs whose data spaces call each other
// (seconds per hierarchy, publics and references included).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/support/bench_util.h"
#include "mgsource/memory/memory.h"
#include "qxapi/memory.h"
#include "qxsource/vi/linker.h"
#include "qxsource/vi/viobj.h"

namespace {

std::vector<uChar> PStrOf(const std::string& s) {
    std::vector<uChar> p(s.size() + 1);
    p[0] = uChar(s.size());
    std::memcpy(p.data() + 1, s.data(), s.size());
    return p;
}

void BM_LinkerLookup(benchmark::State& state) {
    MemInit();
    InitLinker();
    const int kPublics = int(state.range(0));
    const int passes = std::max(1, 100000 / kPublics);
    std::vector<std::vector<uChar>> names;
    std::unordered_map<std::string, void*> map;
    for (int i = 0; i < kPublics; ++i) {
        std::string n = "sub" + std::to_string(i * 7919) + ".vi";
        names.push_back(PStrOf(n));
        void* owner = reinterpret_cast<void*>(uintptr_t(i + 1) * 16);
        AddPublic(owner, names.back().data(), kLinkControl, nullptr, nullptr);
        map.emplace(n, owner);
    }
    std::vector<std::string> keys;
    for (auto& n : names)
        keys.emplace_back(reinterpret_cast<const char*>(n.data() + 1), n[0]);
    double tOurs = 0, tMap = 0;
    int found = 0;
    for (auto _ : state) {
        tOurs += qxbench::Seconds([&] {
            for (int r = 0; r < passes; ++r)
                for (auto& n : names)
                    found += FindLinkInfo(n.data(), kLinkControl, nullptr) != nullptr;
        });
        tMap += qxbench::Seconds([&] {
            for (int r = 0; r < passes; ++r)
                for (auto& k : keys)
                    found += map.find(k) != map.end();
        });
    }
    benchmark::DoNotOptimize(found);
    state.counters["ratio_map"] = qxbench::Ratio(tOurs, tMap);
    state.counters["ns_per_lookup"] = tOurs * 1e9 / double(state.iterations()) / kPublics / passes;
    LinkerUninit();
    RunLinkerNameSweep();
}
BENCHMARK(BM_LinkerLookup)
    ->Arg(10)
    ->Arg(100)
    ->Arg(3000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One VI of the hierarchy: a data space whose slot 328 calls the next VI.
void LoadOne(int i, int count) {
    std::string name = "h";
    name += std::to_string(i);
    name += ".vi";
    auto pname = PStrOf(name);
    auto* vi = new VIRec;
    LinkerNameFindOrCreate(pname.data(), &vi->linkerName);
    LinkerNameAddRef(vi->linkerName);
    vi->viType = kVITypeVI;
    vi->eState = kVIStateIdle;
    InsertVIInList(vi);
    NewVIDataSpace(vi, nullptr, 16, false);
    // Block: public "VIDS" name, one reference "VIDS" to the next VI at 328.
    std::vector<uChar> b;
    auto u16 = [&](int v) { b.push_back(uChar(v >> 8)), b.push_back(uChar(v)); };
    auto u32 = [&](uint32_t v) { u16(int(v >> 16)), u16(int(v & 0xFFFF)); };
    auto str = [&](const std::vector<uChar>& p) {
        b.insert(b.end(), p.begin(), p.end());
        if (p.size() & 1) b.push_back(0);
    };
    u16(1);
    b.insert(b.end(), {'V', 'I', 'D', 'S'});
    str(pname);
    u16(0);
    bool last = i + 1 == count;
    u32(last ? 0 : 1);
    if (!last) {
        u16(2);
        b.insert(b.end(), {'V', 'I', 'D', 'S'});
        std::string next = "h";
        next += std::to_string(i + 1);
        next += ".vi";
        str(PStrOf(next));
        u32(1);
        u32(328);
        u16(0);
        b.insert(b.end(), {'P', 'T', 'H', '0', 0, 0, 0, 0, 0, 0, 0, 0});
        b.insert(b.end(), 12, 0);
    }
    u16(3);
    u16(0);
    UHandle h = DSNewHClr(int32(b.size()));
    std::memcpy(*h, b.data(), b.size());
    AddLinkInfo(vi->mainDS, h, nullptr);
    DSDisposeHandle(h);
}

void LinkHierarchy(benchmark::State& state, int kVIs) {
    MemInit();
    double t = 0;
    for (auto _ : state) {
        VIObjInit();
        InitLinker();
        // Callers first: every reference waits, then resolves when its VI arrives.
        t += qxbench::Seconds([&] {
            for (int i = 0; i < kVIs; ++i)
                LoadOne(i, kVIs);
        });
        CleanUpTestSet(0);
        LinkerUninit();
        RunLinkerNameSweep();
    }
    state.counters["us_per_VI"] = t * 1e6 / double(state.iterations()) / kVIs;
}

void BM_LinkHierarchy(benchmark::State& state) {
    LinkHierarchy(state, 100);
}
BENCHMARK(BM_LinkHierarchy)->Unit(benchmark::kMillisecond)->UseRealTime();

// Chains of 100 to 100,000 VIs: "us_per_VI" stays flat when linking a VI
// does not depend on how many are loaded already.
void BM_GrowthLinkHierarchy(benchmark::State& state) {
    LinkHierarchy(state, int(state.range(0)));
}
BENCHMARK(BM_GrowthLinkHierarchy)
    ->RangeMultiplier(10)
    ->Range(100, 100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
