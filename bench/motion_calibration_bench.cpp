// A full self-calibration (type 0: the ADC ranges, then the DACs) of a
// type-34 board through kqmcSelfCalibrate of the loaded library, against
// as many raw exchanges (one prebuilt ADC read, command 480) through a
// board link as the calibration made, in the same run. The board is the
// emulator on its virtual clock, so the waits cost nothing. "ratio" is ours
// over the baseline: what the calibrators, the parts they call through
// and the averaging add to the packets themselves.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/support/bench_util.h"
#include "bench/support/motion_root.h"
#include "mgsource/extcode/extcode.h"
#include "motion/boardcommands.h"
#include "motion/boardlink.h"
#include "motion/motionparts.h"
#include "motion/motionstatus.h"
#include "qxapi/loader.h"
#include "standins/board/motionemu.h"

namespace {

constexpr uInt32 kBoard = 1;
constexpr uInt32 kAdc1 = 0x51;
constexpr double kCountsPerVolt[4] = {13107.0, 6553.6, 6553.5, 3276.8};

using OpenFn = int32(QX_STDCALL*)(uInt32, uInt32, IMotionObject**);
using CalibrateFn = int32(QX_STDCALL*)(IMotionObject*, uInt32);
using CloseFn = int32(QX_STDCALL*)(IMotionObject*);

QXModule gEmu = nullptr;

// The engine exports no clock of its own: the emulator's virtual clock
// answers the names the library binds.
void* ClockExports(const char* name) {
    if (!gEmu) return nullptr;
    if (!std::strcmp(name, "timeGetTime")) return GetProcAddress(gEmu, "timeGetTime");
    if (!std::strcmp(name, "Sleep")) return GetProcAddress(gEmu, "QXEmuSleep");
    if (!std::strcmp(name, "GetLocalTime")) return GetProcAddress(gEmu, "QXEmuGetLocalTime");
    return nullptr;
}

// Record 0 as a board leaves the factory: stored trims and the reference
// value of each range.
void SeedRecord0(QXEmuSetAreaFn setArea) {
    for (uInt16 r = 0; r < 4; r++) {
        const uInt16 stored = 300;
        setArea(kBoard, kAdc1, 0x4001, r, &stored, 1);
        setArea(kBoard, kAdc1, 0x4001, r | 0x8000, &stored, 1);
        double ref = double(int32_t(5.0 * kCountsPerVolt[r]));
        uint64_t bits;
        std::memcpy(&bits, &ref, 8);
        const uInt16 words[4] = {uInt16(bits >> 48), uInt16(bits >> 32), uInt16(bits >> 16), uInt16(bits)};
        setArea(kBoard, kAdc1, 0x4080, r, words, 4);
    }
    for (uInt32 dac : {0x31u, 0x32u})
        for (uInt16 index : {uInt16(0), uInt16(0x8000)}) {
            const uInt16 stored = 200;
            setArea(kBoard, dac, 0x4001, index, &stored, 1);
        }
}

void BM_MotionSelfCalibration(benchmark::State& state) {
    qxbench::LeaveSingleThreaded();
    qxbench::MotionRoot root(QX_FAKE_KQMTNCOM, QX_KQMCDRV);
    if (!root.Made()) {
        state.SkipWithError("no temporary target root");
        return;
    }
    gEmu = LoadLibraryA("KQMtnCom.dll");
    ExtCodeRegisterExportTable(&ClockExports);
    QXModule lib = LoadLibraryA("kqmcdrv.dll");
    auto addBoard = gEmu ? reinterpret_cast<QXEmuAddBoardFn>(GetProcAddress(gEmu, "QXEmuAddBoard")) : nullptr;
    auto logCount = gEmu ? reinterpret_cast<QXEmuLogCountFn>(GetProcAddress(gEmu, "QXEmuLogCount")) : nullptr;
    auto logClear = gEmu ? reinterpret_cast<QXEmuLogClearFn>(GetProcAddress(gEmu, "QXEmuLogClear")) : nullptr;
    auto setArea = gEmu ? reinterpret_cast<QXEmuSetAreaFn>(GetProcAddress(gEmu, "QXEmuSetArea")) : nullptr;
    auto open = lib ? reinterpret_cast<OpenFn>(GetProcAddress(lib, "kqmcOpenMotionID")) : nullptr;
    auto calibrate = lib ? reinterpret_cast<CalibrateFn>(GetProcAddress(lib, "kqmcSelfCalibrate")) : nullptr;
    auto close = lib ? reinterpret_cast<CloseFn>(GetProcAddress(lib, "kqmcCloseMotionID")) : nullptr;
    IMotionObject* id = nullptr;
    if (!addBoard || !logCount || !logClear || !setArea || !open || !calibrate || !close) {
        state.SkipWithError("library or emulator not loaded");
    } else if (addBoard(kBoard, 34), SeedRecord0(setArea), open(kBoard, 0, &id) != 0) {
        state.SkipWithError("no motion ID");
    } else {
        CBoardCommands commands;
        commands.Attach(kBoard);
        IMotionBoardLink* link = commands.Link();
        uInt16 words[3] = {uInt16(3 << 8 | kAdc1), 480, kQXMotionTerminator | kQXMotionNoVariable << 8};
        uInt16 reply[kQXMotionPacketWords];
        double ours = 0, base = 0;
        int32 failures = MotionStatus().Take() != 0 || !link;
        uint32_t exchanges = 0;
        for (auto _ : state) {
            if (failures) break;
            logClear();
            ours += qxbench::Seconds([&] { failures += calibrate(id, 0) != 0; });
            uint32_t n = logCount();
            exchanges += n;
            base += qxbench::Seconds([&] {
                for (uint32_t i = 0; i < n; i++) {
                    uInt32 received = kQXMotionPacketWords;
                    failures += link->SendRead(words, 3, reply, &received) != 0;
                }
            });
            logClear();
        }
        if (failures) state.SkipWithError("a calibration or an exchange failed");
        state.counters["ratio"] = qxbench::Ratio(ours, base);
        state.counters["exchanges"] = double(exchanges) / double(state.iterations() ? state.iterations() : 1);
        state.SetItemsProcessed(int64_t(exchanges));
    }
    if (id) close(id);
    if (lib) FreeLibrary(lib);
    ExtCodeUnregisterExportTable(&ClockExports);
    if (gEmu) FreeLibrary(gEmu);
    gEmu = nullptr;
}
BENCHMARK(BM_MotionSelfCalibration)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
