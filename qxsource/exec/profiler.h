// The VI profiler: per-data-space statistics charged with thread CPU time
// while profiling is on, the run accounting at the end of each run, the
// snapshot and its serialised form for the host. See profiler.cpp for the
// locking rules.
#pragma once

#include <cstddef>

#include "mgsource/thread.h"
#include "qxsource/exec/execrecords.h"
#include "qxtypes.h"

class BinDataWriter;

// Statistics block (laid out as compiled code and the snapshot see it).
struct ProfStatsBlock {
    uInt64 acc[8];   //  0 accumulated Time64 values (100-ns units)
    uInt64 shortest; // 64
    uInt64 longest;  // 72
    uInt32 mem[6];   // 80 average, minimum, maximum of each of the two memory measures
    int32 count;     // 104 runs
};
static_assert(sizeof(ProfStatsBlock) == 108 || sizeof(ProfStatsBlock) == 112);
static_assert(offsetof(ProfStatsBlock, shortest) == 64 && offsetof(ProfStatsBlock, mem) == 80);
static_assert(offsetof(ProfStatsBlock, count) == 104);

// A timer: charging adds the time since its start to acc; stamping sets start.
struct ProfTimer {
    uInt64 start;
    uInt64 acc;
};

// Merges a into b (totals: the memory figures are added).
void ProfMergeBlock(const ProfStatsBlock& a, ProfStatsBlock* b, bool memory, bool totals);

// State.
constexpr int32 kProfOff = 0;
constexpr int32 kProfOn = 1;
MgErr SetVIProfileState(int32 newState);
int32 GetVIProfileState();
void SetVIProfileMemory(bool on);

// The CPU clock (default ThThreadCPUTime) and the kernel's thread-time
// counting switch (default: always counted here, answers 0); tests inject.
using ProfClock = void (*)(Time64* out);
using ProfCountingProc = MgErr (*)(bool on);
void ProfSetClock(ProfClock clock);
void ProfSetCountingProc(ProfCountingProc proc);
// The data-size measure of a data space (two results; default the data
// space's own size and 0).
using ProfSizeProc = void (*)(QXDataSpaceHeader* ds, uInt32* size, uInt32* second);
void ProfSetSizeProc(ProfSizeProc proc);

extern "C" {
QX_CALLBACK MgErr ProfAllocStatsForDS(UHandle dsh) noexcept;
}
void ProfFreeStatsForDS(QXDataSpaceHeader* ds);
bool ProfHasStats(QXDataSpaceHeader* ds);

// Hooks of the clump scheduler and the transfers.
void ProfTimeSwitch(QE* qeLeft, QE* qeEntered);
int32 ProfEnterItem(QE* qe, ProfTimer* item);
void ProfLeaveItem(QE* qe, ProfTimer* item);
void ProfileVIExit(QXDataSpaceHeader* ds);
// The VI-level block of a data space (copied whole, under its lock).
bool ProfVIBlock(QXDataSpaceHeader* ds, ProfStatsBlock* out);
// Adds t to one of the data space's three timers (accumulators 1 to 3).
void ProfChargeTimer(QXDataSpaceHeader* ds, int32 which, uInt64 t);

// Snapshot.
MgErr GatherSnapshotData();
int32 SnapshotCount();
MgErr WriteSnapshot(BinDataWriter* w);
// An AZ handle (the caller frees it with AZDisposeHandle); bigEndian for a
// host whose processor is not little-endian.
MgErr WriteSnapshotToHandle(UHandle* out, bool bigEndian);
// Times of the snapshot (seconds since 1904); tests fix them.
void ProfSetTimes(uInt32 start, uInt32 snapshot);

// Start-up and shutdown; the hook entry points execsys calls.
void ProfilerInit();
void ProfilerShutdown();
// Statistics blocks still waiting to be freed (for checks).
int32 ProfRetiredCount();
