// "*IDN?" to an instrument of the fake GPIB driver (tests/support/fakes/
// gpib.cpp over the instrument model, installed as "GPIB-32.DLL" beside
// "qxinstr.dll" in a temporary target root): a write and a read through the
// binding's wrappers, which resolve once and keep the status copy, against
// the same two calls through pointers to the driver's entries. Reports
// "ratio" (wrappers over direct calls).

#include <benchmark/benchmark.h>

#include <filesystem>

#include "bench/support/bench_util.h"
#include "mgsource/extcode/extcode.h"
#include "mgsource/memory/memory.h"
#include "platform/drives.h"
#include "platform/environ.h"
#include "qxapi/loader.h"
#include "qxsource/dio/gpibdrv.h"
#include "tests/support/target_root.h"

namespace {

constexpr int kQueries = 2000;

using WriteFn = int32(QX_STDCALL*)(int32, const void*, int32);
using ReadFn = int32(QX_STDCALL*)(int32, void*, int32);

void BM_GpibIdentificationQuery(benchmark::State& state) {
    qxtest::TempTargetRoot root;
    pl::SetTargetRoot(root.Dir().c_str());
    pl::ResetEnvironment();
    std::filesystem::create_directories(root.Host("C/kq-rt/system"));
    std::filesystem::copy_file(QX_FAKE_GPIB, root.Host("C/kq-rt/system/GPIB-32.DLL"));
    std::filesystem::copy_file(QX_FAKE_INSTRMODEL, root.Host("C/kq-rt/system/qxinstr.dll"));
    MemInit();
    ExtCodeInit();
    qxbench::LeaveSingleThreaded();

    const int32 ud = Gpibibdev(0, 5, 0, 13, 1, 0);
    void* lib = GpibDriverModule();
    if (!lib || ud <= 0) {
        state.SkipWithError("the fake driver did not load");
        return;
    }
    void* model = LoadLibraryA("qxinstr.dll"); // the one the driver loaded
    auto add = reinterpret_cast<int32 (*)(int32, int32, const char*)>(GetProcAddress(model, "QxInstr_Add"));
    if (model) FreeLibrary(model);
    auto write = reinterpret_cast<WriteFn>(GetProcAddress(lib, "ibwrt"));
    auto read = reinterpret_cast<ReadFn>(GetProcAddress(lib, "ibrd"));
    if (!add || !write || !read || add(0, 5, "QX,MODEL-7,0042,1.0") != 0) {
        state.SkipWithError("the fake driver lacks its entries");
        return;
    }
    char buf[64];
    double ours = 0, base = 0;
    long sum = 0;
    for (auto _ : state) {
        ours += qxbench::Seconds([&] {
            for (int i = 0; i < kQueries; ++i) {
                Gpibibwrt(ud, "*IDN?\n", 6);
                sum += Gpibibrd(ud, buf, int32(sizeof buf));
            }
        });
        base += qxbench::Seconds([&] {
            for (int i = 0; i < kQueries; ++i) {
                write(ud, "*IDN?\n", 6);
                sum += read(ud, buf, int32(sizeof buf));
            }
        });
    }
    benchmark::DoNotOptimize(sum);
    state.counters["ratio"] = qxbench::Ratio(ours, base);
    GpibDriverRelease();
    pl::ResetEnvironment();
    pl::SetTargetRoot(nullptr);
}
BENCHMARK(BM_GpibIdentificationQuery)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
