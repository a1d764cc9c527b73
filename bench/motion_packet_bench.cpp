// The motion library's command path against the board emulator's own
// exchange: 10,000 SendAndRead exchanges built with CMotionPacket (Begin,
// two Add16, SendAndRead, one Read16) through the board link and the
// communication object, against 10,000 direct calls of the emulator's
// exchange with one prebuilt packet, in the same run. "ratio" is ours over
// the baseline: the cost the packet builder, the error slot, the link and
// its result mapping add to the board's own work.

#include <benchmark/benchmark.h>

#include <string>

#include "bench/support/bench_util.h"
#include "bench/support/motion_root.h"
#include "motion/boardcommands.h"
#include "motion/motionframe.h"
#include "motion/motionstatus.h"
#include "qxapi/loader.h"
#include "standins/board/motionemu.h"

namespace {

constexpr int kExchanges = 10000;
constexpr uInt32 kBoard = 1;

void BM_MotionSendAndRead(benchmark::State& state) {
    qxbench::LeaveSingleThreaded();
    qxbench::MotionRoot root(QX_FAKE_KQMTNCOM);
    if (!root.Made()) {
        state.SkipWithError("no temporary target root");
        return;
    }
    QXModule emu = LoadLibraryA("KQMtnCom.dll");
    auto addBoard = emu ? reinterpret_cast<QXEmuAddBoardFn>(GetProcAddress(emu, "QXEmuAddBoard")) : nullptr;
    auto exchange = emu ? reinterpret_cast<QXEmuExchangeFn>(GetProcAddress(emu, "QXEmuExchange")) : nullptr;
    auto logClear = emu ? reinterpret_cast<QXEmuLogClearFn>(GetProcAddress(emu, "QXEmuLogClear")) : nullptr;
    if (!addBoard || !exchange || !logClear) {
        state.SkipWithError("emulator not loaded");
    } else {
        addBoard(kBoard, 34);
        CResourceCommands commands;
        commands.Attach(kBoard);
        CMotionPacket& packet = commands.Packet();
        uInt16 prebuilt[5] = {0x0501, 433, 3, 0, 0xFF0A};
        uInt16 reply[36];
        double ours = 0, base = 0;
        int32 failures = 0;
        for (auto _ : state) {
            ours += qxbench::Seconds([&] {
                for (int i = 0; i < kExchanges; i++) {
                    packet.Begin(1, 433);
                    packet.Add16(3);
                    packet.Add16(0);
                    packet.SendAndRead();
                    uInt16 v = 0;
                    packet.Read16(&v);
                    benchmark::DoNotOptimize(v);
                    failures += MotionStatus().Take() != 0;
                }
            });
            base += qxbench::Seconds([&] {
                for (int i = 0; i < kExchanges; i++) {
                    uint32_t received = 36;
                    failures += exchange(kBoard, prebuilt, 5, reply, 36, &received) != 0;
                    benchmark::DoNotOptimize(reply[3]);
                }
            });
            logClear();
        }
        if (failures) state.SkipWithError("an exchange failed");
        state.counters["ratio"] = qxbench::Ratio(ours, base);
        state.SetItemsProcessed(int64_t(state.iterations()) * kExchanges);
    }
    if (emu) FreeLibrary(emu);
}
BENCHMARK(BM_MotionSendAndRead)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
