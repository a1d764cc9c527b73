// The motion library's exported call against its own command path: 10,000
// kqmcSetCommutationMode calls on a motion ID of the loaded library (the
// lock, the handle's query, the part, the command object's checks, the
// packet, the link) against 10,000 of the same 488 packets built with
// CMotionPacket and sent through a board link, in the same run. "ratio" is
// ours over the baseline: what the export frame and the object model add.

#include <benchmark/benchmark.h>

#include <string>

#include "bench/support/bench_util.h"
#include "bench/support/motion_root.h"
#include "motion/boardcommands.h"
#include "motion/motionframe.h"
#include "motion/motionparts.h"
#include "motion/motionstatus.h"
#include "qxapi/loader.h"
#include "standins/board/motionemu.h"

namespace {

constexpr int kCalls = 10000;
constexpr uInt32 kBoard = 1;

using OpenFn = int32(QX_STDCALL*)(uInt32, uInt32, IMotionObject**);
using SetFn = int32(QX_STDCALL*)(IMotionObject*, uInt32);
using CloseFn = int32(QX_STDCALL*)(IMotionObject*);

void BM_MotionExportCall(benchmark::State& state) {
    qxbench::LeaveSingleThreaded();
    qxbench::MotionRoot root(QX_FAKE_KQMTNCOM, QX_KQMCDRV);
    if (!root.Made()) {
        state.SkipWithError("no temporary target root");
        return;
    }
    QXModule emu = LoadLibraryA("KQMtnCom.dll");
    QXModule lib = LoadLibraryA("kqmcdrv.dll");
    auto addBoard = emu ? reinterpret_cast<QXEmuAddBoardFn>(GetProcAddress(emu, "QXEmuAddBoard")) : nullptr;
    auto logClear = emu ? reinterpret_cast<QXEmuLogClearFn>(GetProcAddress(emu, "QXEmuLogClear")) : nullptr;
    auto open = lib ? reinterpret_cast<OpenFn>(GetProcAddress(lib, "kqmcOpenMotionID")) : nullptr;
    auto setAxis = lib ? reinterpret_cast<SetFn>(GetProcAddress(lib, "kqmcSetAxis")) : nullptr;
    auto setMode = lib ? reinterpret_cast<SetFn>(GetProcAddress(lib, "kqmcSetCommutationMode")) : nullptr;
    auto close = lib ? reinterpret_cast<CloseFn>(GetProcAddress(lib, "kqmcCloseMotionID")) : nullptr;
    IMotionObject* id = nullptr;
    if (!addBoard || !logClear || !open || !setAxis || !setMode || !close) {
        state.SkipWithError("library or emulator not loaded");
    } else if (addBoard(kBoard, 34), open(kBoard, 0, &id) != 0 || setAxis(id, 1) != 0) {
        state.SkipWithError("no motion ID");
    } else {
        CResourceCommands commands;
        commands.Attach(kBoard);
        CMotionPacket& packet = commands.Packet();
        double ours = 0, base = 0;
        int32 failures = 0;
        for (auto _ : state) {
            ours += qxbench::Seconds([&] {
                for (int i = 0; i < kCalls; i++)
                    failures += setMode(id, 1) != 0;
            });
            base += qxbench::Seconds([&] {
                for (int i = 0; i < kCalls; i++) {
                    packet.Begin(1, 488);
                    packet.Add16(1);
                    packet.Send();
                    failures += MotionStatus().Take() != 0;
                }
            });
            logClear();
        }
        if (failures) state.SkipWithError("a call failed");
        state.counters["ratio"] = qxbench::Ratio(ours, base);
        state.SetItemsProcessed(int64_t(state.iterations()) * kCalls);
    }
    if (id) close(id);
    if (lib) FreeLibrary(lib);
    if (emu) FreeLibrary(emu);
}
BENCHMARK(BM_MotionExportCall)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
