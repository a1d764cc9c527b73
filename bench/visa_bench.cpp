// "*IDN?" to an instrument of the fake VISA library (tests/support/fakes/
// visa.cpp over the instrument model, installed as "VISA32.DLL" beside
// "qxinstr.dll" in a temporary target root): a write and a read through the
// VISA primitives (refnum to session, synchronous step) against the same two
// calls straight to the library's viWrite and viRead on the same session.
// Reports "ratio" (primitives over direct calls).

#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>

#include "bench/support/bench_util.h"
#include "mgsource/extcode/extcode.h"
#include "mgsource/memory/memory.h"
#include "platform/drives.h"
#include "platform/environ.h"
#include "qxapi/memory.h"
#include "qxapi/timemgr.h"
#include "qxdata/td.h"
#include "qxsource/dio/visamgr.h"
#include "qxsource/dio/visaprims.h"
#include "qxsource/server/refobj.h"
#include "tests/support/target_root.h"

namespace {

constexpr int kQueries = 2000;

using WriteFn = int32(QX_STDCALL*)(uInt32, const uInt8*, uInt32, uInt32*);
using ReadFn = int32(QX_STDCALL*)(uInt32, uInt8*, uInt32, uInt32*);

void BM_VisaIdentificationQuery(benchmark::State& state) {
    qxtest::TempTargetRoot root;
    pl::SetTargetRoot(root.Dir().c_str());
    pl::ResetEnvironment();
    const std::string sys = root.Host("C/kq-rt/system/");
    std::filesystem::create_directories(sys);
    std::filesystem::copy_file(QX_FAKE_VISA, sys + "VISA32.DLL");
    std::filesystem::copy_file(QX_FAKE_INSTRMODEL, sys + "qxinstr.dll");
    MemInit();
    ExtCodeInit();
    (void)GetTickCount();
    qxbench::LeaveSingleThreaded();
    VisaMgrInit();

    pl::HMODULE model = nullptr;
    void* add = nullptr;
    if (LoadExternalLib("qxinstr.dll", &model, nullptr) != kMgErrNone ||
        LoadExternalFunc("QxInstr_Add", model, &add) != kMgErrNone ||
        reinterpret_cast<int32 (*)(int32, int32, const char*)>(add)(0, 5, "QX,MODEL-7,0042,1.0") != 0) {
        state.SkipWithError("the instrument model did not load");
        return;
    }
    // A VISA refnum descriptor of class "Instr": size, code, flags, kind, class name.
    alignas(4) static const uChar kTDBytes[12] = {12, 0, kTDRefnum, 0, kRefVISA, 0, 5, 'I', 'n', 's', 't', 'r'};
    const TD* td = reinterpret_cast<const TD*>(kTDBytes);
    RefObj* obj = nullptr;
    uChar name[32] = {15};
    std::memcpy(name + 1, "GPIB0::5::INSTR", 15);
    VisaSession* rec = nullptr;
    RefObj* ref = nullptr;
    if (RefObjFindOrCreate(name, &obj, td) != kMgErrNone ||
        (ref = obj, VisaRefnumToSession(&ref, td, &rec, true)) != 0 || !rec) {
        state.SkipWithError("the session did not open");
        return;
    }
    auto write = reinterpret_cast<WriteFn>(VisaEntryTable()[kViWrite].proc);
    auto read = reinterpret_cast<ReadFn>(VisaEntryTable()[kViRead].proc);
    const uInt32 vi = rec->session;
    auto cmd = reinterpret_cast<LStrHandle>(DSNewHandle(4 + 6));
    (*cmd)->cnt = 6;
    std::memcpy((*cmd)->str, "*IDN?\n", 6);
    LStrHandle answer = nullptr;
    uInt8 buf[64];
    double ours = 0, base = 0;
    long sum = 0;
    for (auto _ : state) {
        ours += qxbench::Seconds([&] {
            for (int i = 0; i < kQueries; ++i) {
                uInt32 n = 0;
                VisaWrite(&obj, &cmd, &n, nullptr, td);
                VisaRead(&obj, &answer, 64, &n, nullptr, td);
                sum += long(n);
            }
        });
        base += qxbench::Seconds([&] {
            for (int i = 0; i < kQueries; ++i) {
                uInt32 n = 0;
                write(vi, (*cmd)->str, 6, &n);
                read(vi, buf, 64, &n);
                sum += long(n);
            }
        });
    }
    benchmark::DoNotOptimize(sum);
    state.counters["ratio"] = qxbench::Ratio(ours, base);
    DSDisposeHandle(reinterpret_cast<UHandle>(cmd));
    if (answer) DSDisposeHandle(reinterpret_cast<UHandle>(answer));
    VisaMgrUninit();
    RefObjDisposeAll();
    UnloadExternalLib(model);
    pl::ResetEnvironment();
    pl::SetTargetRoot(nullptr);
}
BENCHMARK(BM_VisaIdentificationQuery)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
