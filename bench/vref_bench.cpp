// VI references against standard baselines: opening and closing a reference
// by name through the nodes' procedures (what the main thread runs for the
// open and close nodes: find the VI, make the record and its cookie, list
// it, destroy it) against an insert and erase in a std::unordered_map; the native-call
// bracket of compiled code (begin and finish under gVIRefMutex) against a
// std::mutex lock and unlock; finding a VI in memory by name (what Open VI
// Reference by name, the call-by-name paths and the web server ask first)
// among 100 to 100,000 VIs against a std::unordered_map keyed by the
// case-folded name, the query folded on every call. "ratio" is our time over
// the baseline's.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/support/bench_util.h"
#include "bench/support/serve_main.h"
#include "mgsource/memory/memory.h"
#include "mgsource/threads/thread.h"
#include "qxapi/events.h"
#include "qxsource/conn/vref.h"
#include "qxsource/server/callbyref.h"
#include "qxsource/vi/linker.h"
#include "qxsource/vi/linkername.h"
#include "qxsource/vi/viobj.h"

namespace {

// Starts the managers, the event queue, the VI objects and the VI Server;
// makes a reentrant VI named "bench.vi" whose main data space is public, as
// the loader leaves it (calls run in the execution system's clones). The
// reference lock favours the thread that starts the VI Server, the
// user-interface thread that runs the open and close nodes: asUIThread
// starts it on this thread, else on another one (as an execution thread
// finds it).
VIRec* Start(bool asUIThread) {
    MemInit();
    ThInit();
    qxbench::LeaveSingleThreaded();
    WEventQueueInit(1);
    VIObjInit();
    if (asUIThread)
        VIServerInit(true);
    else
        std::thread([] { VIServerInit(true); }).join();
    static const uChar kName[] = "\x08"
                                 "bench.vi";
    auto* vi = new VIRec;
    LinkerNameFindOrCreate(kName, &vi->linkerName);
    LinkerNameAddRef(vi->linkerName);
    vi->viType = kVITypeVI;
    vi->viFlags = kVIFlagReentrant;
    vi->eState = kVIStateIdle;
    NewVIDataSpace(vi, nullptr, 16, false);
    DataSpacePublic(vi->mainDS);
    InsertVIInList(vi);
    return vi;
}

void Stop(VIRec* vi) {
    DisposeVIRefList(vi);
    qxbench::ServeMain(100000);
    VIServerInit(false);
    VIObjUninit();
    WEventQueueInit(0);
}

void BM_OpenCloseByName(benchmark::State& state) {
    VIRec* vi = Start(true);
    static const uChar kName[] = "\x08"
                                 "bench.vi";
    std::unordered_map<std::string, int32> map;
    // A reference kept open all along: closing the measured ones never
    // leaves the VI unreferenced, so it is not closed under the loop.
    int32 kept = 0;
    OpenVIRefByName(kThisAppRefnum, kName, nullptr, kVIRefOptLocal, nullptr, &kept, nullptr, nullptr);
    // The open node names its VI with a long string.
    auto name = reinterpret_cast<LStrHandle>(DSNewHandle(int32(sizeof(int32)) + kName[0]));
    (*name)->cnt = kName[0];
    std::memcpy((*name)->str, kName + 1, kName[0]);
    const int kOps = 512;
    double ours = 0, base = 0;
    int64_t opened = 0;
    for (auto _ : state) {
        int32 sum = 0;
        ours += qxbench::Seconds([&] {
            for (int i = 0; i < kOps; ++i) {
                OpenVIRefRequest open{};
                open.byName = 1;
                open.name = name;
                open.appRefnum = kThisAppRefnum;
                OpenVIRefProc(&open.hdr);
                CloseRefRequest close{};
                close.classId = kNodeClassVI;
                close.refnum = open.refnum;
                CloseRefProc(&close.hdr);
                sum += open.err == kMgErrNone && open.refnum != 0 && close.err == kMgErrNone;
            }
            qxbench::ServeMain(100000); // the destroys
        });
        opened += sum;
        base += qxbench::Seconds([&] {
            for (int i = 0; i < kOps; ++i) {
                auto it = map.emplace("bench.vi", i).first;
                sum += it->second >= 0;
                map.erase(it);
            }
        });
        benchmark::DoNotOptimize(sum);
    }
    state.counters["ratio"] = qxbench::Ratio(ours, base);
    state.counters["ns_per_open_close"] = ours * 1e9 / (double(state.iterations()) * kOps);
    if (!kept || opened != int64_t(state.iterations()) * kOps) state.SkipWithError("an open by name failed");
    ReleaseVIRef(kept);
    qxbench::ServeMain(100000); // the destroy it posted
    DSDisposeHandle(reinterpret_cast<UHandle>(name));
    Stop(vi);
}

// Compiled code brackets its native calls on execution threads.
void BM_NativeCallBracket(benchmark::State& state) {
    VIRec* vi = Start(false);
    static const uChar kName[] = "\x08"
                                 "bench.vi";
    int32 r = 0;
    OpenVIRefByName(kThisAppRefnum, kName, nullptr, kVIRefOptLocal | kVIRefOptReentrant | kVIRefFlagClone, nullptr, &r,
                    nullptr, nullptr);
    std::mutex m;
    int32 counter = 0;
    const int kCalls = 4096;
    double ours = 0, base = 0;
    for (auto _ : state) {
        ours += qxbench::Seconds([&] {
            for (int i = 0; i < kCalls; ++i) {
                UHandle ds = nullptr;
                VIRefBeginNativeCall(r, &ds);
                VIRefFinishNativeCall(r);
                benchmark::DoNotOptimize(ds);
            }
        });
        base += qxbench::Seconds([&] {
            for (int i = 0; i < kCalls; ++i) {
                m.lock();
                ++counter;
                m.unlock();
                m.lock();
                --counter;
                m.unlock();
            }
        });
        benchmark::DoNotOptimize(counter);
    }
    state.counters["ratio"] = qxbench::Ratio(ours, base);
    state.counters["ns_per_bracket"] = ours * 1e9 / (double(state.iterations()) * kCalls);
    ReleaseVIRef(r);
    Stop(vi);
}

// VIs named "Sub<n>.vi" on the list, looked up by their names 10,000 times a
// pass, spread over the list (the walk's cost depends on the place).
void BM_FindVIByName(benchmark::State& state) {
    MemInit();
    VIObjInit();
    const int kVIs = int(state.range(0));
    constexpr int kLookups = 10000;
    std::vector<VIRec*> vis;
    std::vector<std::vector<uChar>> names;
    std::unordered_map<std::string, VIRec*> map;
    for (int i = 0; i < kVIs; ++i) {
        const std::string n = "Sub" + std::to_string(i * 7919) + ".vi";
        std::vector<uChar> p(n.size() + 1);
        p[0] = uChar(n.size());
        std::memcpy(p.data() + 1, n.data(), n.size());
        auto* vi = new VIRec;
        LinkerNameFindOrCreate(p.data(), &vi->linkerName);
        LinkerNameAddRef(vi->linkerName);
        vi->viType = kVITypeVI;
        vi->eState = kVIStateIdle;
        InsertVIInList(vi);
        vis.push_back(vi);
        std::string folded = n;
        std::transform(folded.begin(), folded.end(), folded.begin(),
                       [](char c) { return char(std::tolower(uChar(c))); });
        map.emplace(folded, vi);
        names.push_back(std::move(p));
    }
    std::vector<const uChar*> queries;
    for (int k = 0; k < kLookups; ++k)
        queries.push_back(names[size_t((int64_t(k) * 7919) % kVIs)].data());
    double tOurs = 0, tMap = 0;
    int found = 0;
    std::string key;
    for (auto _ : state) {
        tOurs += qxbench::Seconds([&] {
            for (const uChar* q : queries)
                found += FindVIOnList(q) != nullptr;
        });
        tMap += qxbench::Seconds([&] {
            for (const uChar* q : queries) {
                key.assign(reinterpret_cast<const char*>(q + 1), q[0]);
                for (char& c : key)
                    c = char(std::tolower(uChar(c)));
                found += map.find(key) != map.end();
            }
        });
    }
    benchmark::DoNotOptimize(found);
    state.counters["ratio"] = qxbench::Ratio(tOurs, tMap);
    state.counters["ns_per_lookup"] = tOurs * 1e9 / double(state.iterations()) / kLookups;
    state.counters["ns_map"] = tMap * 1e9 / double(state.iterations()) / kLookups;
    for (VIRec* vi : vis) {
        RemoveVIFromList(vi);
        LinkerNameReleaseNow(vi->linkerName);
        delete vi;
    }
    VIObjUninit();
    LinkerNamesUninit();
}

BENCHMARK(BM_OpenCloseByName)->UseRealTime();
BENCHMARK(BM_NativeCallBracket)->UseRealTime();
BENCHMARK(BM_FindVIByName)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
