// Sessions of outside libraries and tagged data. Generic refnums: the saved
// forms of 10,000 refnums whose sessions the fake session library
// (tests/support/fakes/gensess.cpp, loaded by bare name along PATH) flattens,
// both writer passes, against both passes over 10,000 U32 values. Tags:
// TaggedDataFind of each of 1,000 names against std::unordered_map. Each
// reports "ratio" (ours over the baseline).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <unordered_map>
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
#include "qxsource/typeddata/builtintd.h"
#include "qxsource/typeddata/flatstream.h"
#include "qxsource/typeddata/omid.h"
#include "qxsource/typeddata/tdstandard.h"
#include "tests/support/target_root.h"

namespace {

constexpr int kRefnums = 10000;
constexpr int kTags = 1000;

void GenericRefnumSavedForms(benchmark::State& state, int kRefnums) {
    qxtest::TempTargetRoot root;
    pl::SetTargetRoot(root.Dir().c_str());
    pl::ResetEnvironment();
    std::filesystem::create_directories(root.Host("C/libs"));
    std::filesystem::create_directories(root.Host("C/temp"));
    std::filesystem::copy_file(QX_FAKE_GENSESS_V1, root.Host("C/libs/gensess1.dll"));
    pl::SetEnvironmentVariableA("PATH", "C:\\libs");
    pl::SetEnvironmentVariableA("TMPDIR", "C:\\temp");
    MemInit();
    FMInit();
    ExtCodeInit();
    OMInit();
    qxbench::LeaveSingleThreaded();
    TD* td = GenRefnumTypeFromNames("Bench", "T");
    std::vector<RefObj*> refs(kRefnums);
    bool ok = td && GenClassFromLibrary(TDGetOMId(td), "gensess1.dll", "FakeDescribe", 1) == kMgErrNone;
    for (int i = 0; ok && i < kRefnums; ++i)
        ok = UDRegisterSesn("", 1000 + i, "Bench", "T", &refs[size_t(i)], -1, "gensess1.dll", 1, "FakeOpen",
                            "FakeClose") == kMgErrNone;
    if (!ok) {
        state.SkipWithError("the fake session library did not load");
        return;
    }
    std::vector<uInt32> values(kRefnums);
    for (int i = 0; i < kRefnums; ++i)
        values[size_t(i)] = uInt32(i * 2654435761u);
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
            cw.WriteData(BuiltinTD(kTDU32), values.data(), kRefnums);
            StaticOutputBuf out(buf.data(), int32(buf.size()));
            QXDataWriter w(&out, version, BigEndianizer());
            w.WriteData(BuiltinTD(kTDU32), values.data(), kRefnums);
            bytes += out.GetSize() + counter.GetSize();
        });
    }
    benchmark::DoNotOptimize(bytes);
    state.counters["ratio"] = qxbench::Ratio(ours, base);
    const double saved = double(state.iterations()) * kRefnums;
    state.counters["ns_per_refnum"] = ours * 1e9 / saved;
    state.counters["base_ns_per_refnum"] = base * 1e9 / saved;
    for (RefObj*& r : refs)
        UDUnregisterSesn(&r);
    DSDisposePtr(reinterpret_cast<UPtr>(td));
    OMUninit();
    pl::ResetEnvironment();
    pl::SetTargetRoot(nullptr);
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

void BM_TaggedDataFind(benchmark::State& state) {
    MemInit();
    qxbench::LeaveSingleThreaded();
    const int tags = int(state.range(0));
    TaggedDataList list{};
    std::unordered_map<std::string, int32> map;
    std::vector<LStrHandle> names(size_t(tags), nullptr);
    std::vector<std::string> texts(static_cast<size_t>(tags));
    QxVariant* value = NewQxVariant();
    for (int i = 0; i < tags; ++i) {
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
