// Sessions of outside libraries and tagged data. Generic refnums: the saved
// forms of 10,000 refnums whose sessions the fake session library
// (tests/support/fakes/gensess.cpp, loaded by bare name along PATH) flattens,
// both writer passes, against both passes over 10,000 U32 values; unnamed
// sessions registered and unregistered in both orders against a set. Tags:
// TaggedDataFind of each of 1,000 names against std::unordered_map. Each
// reports "ratio" (ours over the baseline).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bench/support/bench_util.h"
#include "mgsource/extcode/extcode.h"
#include "mgsource/files/Endianizer.h"
#include "mgsource/files/OutputBuf.h"
#include "mgsource/files/filemgr.h"
#include "mgsource/memory/memory.h"
#include "platform/drives.h"
#include "platform/environ.h"
#include "qxapi/memory.h"
#include "qxapi/strings.h"
#include "qxdata/objmgr.h"
#include "qxsource/dio/genericmgr.h"
#include "qxsource/dio/taggeddata.h"
#include "qxsource/server/refobj.h"
#include "qxsource/typeddata/builtintd.h"
#include "qxsource/typeddata/flatstream.h"
#include "qxsource/typeddata/omid.h"
#include "qxsource/typeddata/tdstandard.h"
#include "tests/support/target_root.h"

namespace {

// Only the fixed-size benchmark passes this constant. GenericRefnumSavedForms has a parameter of
// the same name that hides it, so inside that function kRefnums means the count of the current
// run.
constexpr int kRefnums = 10000;
constexpr int kTags = 1000;

// A target root with the fake session library on its PATH and the managers
// the generic refnums need; taken down again at the end.
class GenSessWorld {
public:
    // The root, PATH and TMPDIR are set before the managers start, and the managers run before the
    // type is made and its class loaded. Nothing is thrown or reported when the type or the
    // library fails; ok_ stays false and each benchmark has to ask Ok() before it registers
    // sessions.
    GenSessWorld() {
        pl::SetTargetRoot(root_.Dir().c_str());
        pl::ResetEnvironment();
        std::filesystem::create_directories(root_.Host("C/libs"));
        std::filesystem::create_directories(root_.Host("C/temp"));
        // The copy's name has to match the bare "gensess1.dll" passed to GenClassFromLibrary here
        // and to UDRegisterSesn in Register. C/libs under the root is the C:\libs that PATH names.
        std::filesystem::copy_file(QX_FAKE_GENSESS_V1, root_.Host("C/libs/gensess1.dll"));
        pl::SetEnvironmentVariableA("PATH", "C:\\libs");
        pl::SetEnvironmentVariableA("TMPDIR", "C:\\temp");
        MemInit();
        FMInit();
        ExtCodeInit();
        OMInit();
        qxbench::LeaveSingleThreaded();
        td_ = GenRefnumTypeFromNames("Bench", "T");
        // The && skips the library call when no type was made, so TDGetOMId never gets a null
        // type.
        ok_ = td_ && GenClassFromLibrary(TDGetOMId(td_), "gensess1.dll", "FakeDescribe", 1) == kMgErrNone;
    }
    // The type goes while the object manager is still up. The target root is reset before root_ is
    // destroyed, since members are destroyed after this body has run.
    ~GenSessWorld() {
        if (td_) DSDisposePtr(reinterpret_cast<UPtr>(td_));
        OMUninit();
        pl::ResetEnvironment();
        pl::SetTargetRoot(nullptr);
    }
    GenSessWorld(const GenSessWorld&) = delete;
    GenSessWorld& operator=(const GenSessWorld&) = delete;

    bool Ok() const { return ok_; }
    TD* Type() const { return td_; }
    // An unnamed session of the fake library.
    static bool Register(int i, RefObj** ref) {
        // The class and type names must be the pair the constructor used, "Bench" and "T", or the
        // session would not belong to Type(). Adding i gives each call its own session value:
        // 1000, 1001 and so on.
        return UDRegisterSesn("", 1000 + i, "Bench", "T", ref, -1, "gensess1.dll", 1, "FakeOpen", "FakeClose") ==
               kMgErrNone;
    }

private:
    qxtest::TempTargetRoot root_;
    TD* td_ = nullptr;
    bool ok_ = false;
};

// Times saving the same refnums twice per iteration, once into a plain OutputBuf for the size and
// once into real storage, and does the same with a U32 array as the baseline. Registering and
// unregistering stay outside the timed parts.
void GenericRefnumSavedForms(benchmark::State& state, int kRefnums) {
    GenSessWorld world;
    TD* td = world.Type();
    std::vector<RefObj*> refs(kRefnums);
    bool ok = world.Ok();
    for (int i = 0; ok && i < kRefnums; ++i)
        ok = GenSessWorld::Register(i, &refs[size_t(i)]);
    if (!ok) {
        state.SkipWithError("the fake session library did not load");
        return;
    }
    std::vector<uInt32> values(kRefnums);
    for (int i = 0; i < kRefnums; ++i)
        values[size_t(i)] = uInt32(i * 2654435761u);
    // Allows 64 bytes for each saved refnum, so 640,000 bytes for 10,000 of them. Both sides write
    // into this buffer in turn, and the baseline needs far less of it.
    std::vector<uChar> buf(size_t(kRefnums) * 64);
    const FlatVersion version = TDCurrentVersion();
    double ours = 0, base = 0;
    int64 bytes = 0;
    for (auto _ : state) {
        ours += qxbench::Seconds([&] {
            OutputBuf counter;
            QXDataWriter cw(&counter, version, BigEndianizer());
            for (RefObj* r : refs)
                GenRefnumSaveData(td, r, false, &cw);
            StaticOutputBuf out(buf.data(), int32(buf.size()));
            QXDataWriter w(&out, version, BigEndianizer());
            for (RefObj* r : refs)
                GenRefnumSaveData(td, r, true, &w);
            bytes += out.GetSize() + counter.GetSize();
        });
        base += qxbench::Seconds([&] {
            OutputBuf counter;
            QXDataWriter cw(&counter, version, BigEndianizer());
            // The whole array goes out in one call, while the refnums take one call each, so the
            // ratio includes that per-item call cost.
            cw.WriteData(BuiltinTD(kTDU32), values.data(), kRefnums);
            StaticOutputBuf out(buf.data(), int32(buf.size()));
            QXDataWriter w(&out, version, BigEndianizer());
            w.WriteData(BuiltinTD(kTDU32), values.data(), kRefnums);
            bytes += out.GetSize() + counter.GetSize();
        });
    }
    benchmark::DoNotOptimize(bytes);
    state.counters["ratio"] = qxbench::Ratio(ours, base);
    // A refnum counts once per iteration although both passes handle it, so ns_per_refnum is the
    // cost of the two passes together. One iteration of 5 ms over 10,000 refnums gives 500 ns.
    const double saved = double(state.iterations()) * kRefnums;
    state.counters["ns_per_refnum"] = ours * 1e9 / saved;
    state.counters["base_ns_per_refnum"] = base * 1e9 / saved;
    // The sessions must go before world is destroyed, because its destructor frees their type and
    // shuts the object manager down.
    for (RefObj*& r : refs)
        UDUnregisterSesn(&r);
}

void BM_GenericRefnumSavedForms(benchmark::State& state) {
    GenericRefnumSavedForms(state, kRefnums);
}
BENCHMARK(BM_GenericRefnumSavedForms)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same with 100 to 100,000 refnums registered.
void BM_GrowthGenericRefnumSavedForms(benchmark::State& state) {
    GenericRefnumSavedForms(state, int(state.range(0)));
}
BENCHMARK(BM_GrowthGenericRefnumSavedForms)
    ->RangeMultiplier(10)
    ->Range(100, 100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// 100 to 100,000 unnamed sessions registered, then unregistered, first in
// the order they were registered, then again in reverse, against the same
// count of inserts and erases in a std::unordered_set. An unnamed record
// always goes to the front of its list, so the two orders take records from
// the far end and from the front.
void BM_GrowthUnnamedSessionsDispose(benchmark::State& state) {
    const int n = int(state.range(0));
    GenSessWorld world;
    if (!world.Ok()) {
        state.SkipWithError("the fake session library did not load");
        return;
    }
    std::vector<RefObj*> refs(static_cast<size_t>(n), nullptr);
    std::unordered_set<const void*> set;
    std::vector<int32> keys(static_cast<size_t>(n));
    // The set holds the addresses of these elements, not their values, much as sessions are known
    // by pointer. The vector must therefore not be resized once the loop starts.
    for (int i = 0; i < n; ++i)
        keys[size_t(i)] = 1000 + i;
    double ours = 0, base = 0;
    // A failed registration leaves this false for all later iterations, which then register
    // nothing; the failure is reported after the loop.
    bool ok = true;
    for (auto _ : state) {
        ours += qxbench::Seconds([&] {
            for (int i = 0; ok && i < n; ++i)
                ok = GenSessWorld::Register(i, &refs[size_t(i)]);
            for (RefObj*& r : refs)
                UDUnregisterSesn(&r);
            for (int i = 0; ok && i < n; ++i)
                ok = GenSessWorld::Register(i, &refs[size_t(i)]);
            // Dereferencing the reverse iterator gives the element itself, so &*r is the address
            // of the slot in refs, as in the forward loop.
            for (auto r = refs.rbegin(); r != refs.rend(); ++r)
                UDUnregisterSesn(&*r);
        });
        base += qxbench::Seconds([&] {
            for (int pass = 0; pass < 2; ++pass) {
                for (const int32& k : keys)
                    set.insert(&k);
                if (pass == 0) {
                    for (const int32& k : keys)
                        set.erase(&k);
                } else {
                    for (auto k = keys.rbegin(); k != keys.rend(); ++k)
                        set.erase(&*k);
                }
            }
        });
    }
    // The count shows whether any session outlived its unregistering, which the timings alone
    // would not reveal.
    if (!ok || RefObjListCount(false) != 0) {
        state.SkipWithError("sessions were not registered and freed");
        return;
    }
    state.counters["ratio"] = qxbench::Ratio(ours, base);
    // Each iteration registers and unregisters all n sessions twice, hence the 2: 10 iterations
    // with n = 100 make 2,000 items, each one registration plus one unregistration.
    const double items = double(state.iterations()) * n * 2;
    state.counters["ns_per_session"] = ours * 1e9 / items;
    state.counters["base_ns_per_session"] = base * 1e9 / items;
}
BENCHMARK(BM_GrowthUnnamedSessionsDispose)
    ->RangeMultiplier(10)
    ->Range(100, 100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_TaggedDataFind(benchmark::State& state) {
    MemInit();
    qxbench::LeaveSingleThreaded();
    const int tags = int(state.range(0));
    TaggedDataList list{};
    std::unordered_map<std::string, int32> map;
    std::vector<LStrHandle> names(size_t(tags), nullptr);
    std::vector<std::string> texts(static_cast<size_t>(tags));
    // One value serves all tags, so they differ by name alone. It is destroyed once, after the
    // list has been cleared.
    QxVariant* value = NewQxVariant();
    for (int i = 0; i < tags; ++i) {
        // All names share the 11 characters "tag number " and differ only in the digits, so
        // comparing two of equal length from the start must get past that prefix.
        texts[size_t(i)] = "tag number " + std::to_string(i);
        LStrFromPtr(&names[size_t(i)], int32(texts[size_t(i)].size()), texts[size_t(i)].data());
        if (TaggedDataSet(&list, names[size_t(i)], nullptr, value, nullptr) != kMgErrNone) {
            state.SkipWithError("tags could not be set");
            return;
        }
        map.emplace(texts[size_t(i)], i);
    }
    double ours = 0, base = 0;
    int64 sum = 0;
    for (auto _ : state) {
        ours += qxbench::Seconds([&] {
            for (LStrHandle n : names)
                sum += TaggedDataFind(&list, n, nullptr);
        });
        base += qxbench::Seconds([&] {
            // Every text was put in the map during setup, so find never returns end() and its
            // result can be dereferenced unchecked. Both sides look up all names in insertion
            // order, and no lookup is for a missing name.
            for (const std::string& t : texts)
                sum += map.find(t)->second;
        });
    }
    benchmark::DoNotOptimize(sum);
    state.counters["ratio"] = qxbench::Ratio(ours, base);
    const double finds = double(state.iterations()) * tags;
    state.counters["ns_per_find"] = ours * 1e9 / finds;
    state.counters["base_ns_per_find"] = base * 1e9 / finds;
    TaggedDataListClear(&list);
    QxVariantDestroy(value);
    for (LStrHandle n : names)
        DSDisposeHandle(reinterpret_cast<UHandle>(n));
}
BENCHMARK(BM_TaggedDataFind)
    ->Arg(100)
    ->Arg(kTags)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
