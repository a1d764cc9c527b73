// The VI profiler: per-data-space statistics charged with thread CPU time
// while profiling is on, the run accounting at the end of each run, the
// snapshot and its serialised form for the host. See profiler.cpp for the
// locking rules.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "mgsource/threads/thread.h"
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
static_assert(sizeof(ProfStatsBlock) == 108);
static_assert(offsetof(ProfStatsBlock, shortest) == 64 && offsetof(ProfStatsBlock, mem) == 80);
static_assert(offsetof(ProfStatsBlock, count) == 104);

// A timer: charging adds the time since its start to acc; stamping sets start.
struct ProfTimer {
    uInt64 start;
    uInt64 acc;
};
static_assert(sizeof(ProfTimer) == 16);

// One subVI or call-by-reference call site of a diagram (compiled code lays
// the list out with the data space).
struct ProfNode {
    ProfStatsBlock* block; //  0 set while the data space has statistics
    VIRec* callee;         //  4 the fixed callee; null for a call by reference
    ProfNode* next;        //  8
    int32 nodeWord;        // 12 identifies a call-by-reference site
    int32 byRef;           // 16 non-zero: a call by reference
};
static_assert(sizeof(ProfNode) == 20 && offsetof(ProfNode, nodeWord) == 12);

// Running figures of the bytes a front-panel transfer moves.
struct ProfDataSizeStats {
    int32 count;
    uInt32 avg, min, max;    // bytes moved
    uInt32 avg2, min2, max2; // the second size measure
};
static_assert(sizeof(ProfDataSizeStats) == 28);

// One front-panel transfer site; compiled code passes it to the transfers,
// which hand it to ProfEnterItem and ProfLeaveItem.
struct ProfTransferItem {
    ProfTimer timer;         //  0
    uInt64 total;            // 16
    int32 calls;             // 24
    ProfDataSizeStats sizes; // 28
    ProfTransferItem* next;  // 56
};
static_assert(sizeof(ProfTransferItem) == 60 && offsetof(ProfTransferItem, calls) == 24);
static_assert(offsetof(ProfTransferItem, next) == 56);

// Where the data-space layout set-up finds the two lists: layout word 15
// holds the data-space offset of a block {int32 node count; int32 item
// count; the profile nodes; the transfer items} that compiled code leaves
// in the data (0: the data space has neither). The set-up links each list
// in order and hands both to the profiler, which keeps them by data space.
constexpr int32 kLayProfLists = 15;
struct ProfListsHeader {
    int32 nodeCount;
    int32 itemCount;
};
static_assert(sizeof(ProfListsHeader) == 8);
// A list longer than this is refused as corrupt.
constexpr int32 kProfMaxListEntries = 1 << 16;
// Whether the block at offset (0: none) lies whole before limit (the
// layout record) with counts in range.
bool ProfLayoutListsFit(QXDataSpaceHeader* ds, int32 offset, int32 limit);
// Links the lists of the block (checked by ProfLayoutListsFit) and hands
// them to the profiler; offset 0 forgets the data space's lists.
void ProfTakeLayoutLists(QXDataSpaceHeader* ds, int32 offset);

// Merges a into b (totals: the memory figures are added).
void ProfMergeBlock(const ProfStatsBlock& a, ProfStatsBlock* b, bool memory, bool totals);

// State.
constexpr int32 kProfOff = 0;
constexpr int32 kProfOn = 1;
MgErr SetVIProfileState(int32 newState);
int32 GetVIProfileState();
void SetVIProfileMemory(bool on);

extern "C" {
QX_CALLBACK MgErr ProfAllocStatsForDS(UHandle dsh) noexcept;
}
void ProfFreeStatsForDS(QXDataSpaceHeader* ds);
bool ProfHasStats(QXDataSpaceHeader* ds);

// Hooks of the clump scheduler and the transfers.
void ProfTimeSwitch(QE* qeLeft, QE* qeEntered);
int32 ProfEnterItem(QE* qe, ProfTransferItem* item);
void ProfLeaveItem(QE* qe, ProfTransferItem* item);
// With memory profiling on: one sample of the bytes a transfer moved.
void ProfUpdateDataSizeStats(ProfTransferItem* item, uInt32 bytes, uInt32 second);
// The profile-node list and transfer items of a data space, as its layout
// set-up finds them (either may be null); given before the statistics.
void ProfSetDSLists(QXDataSpaceHeader* ds, ProfNode* nodes, ProfTransferItem* items);
// A caller unlinks a callee: its subVI entries go.
void ProfUnlinkUpdate(VIRec* callerVI, VIRec* callee);
void ProfileVIExit(QXDataSpaceHeader* ds);
// The VI-level block of a data space (copied whole, under its lock).
bool ProfVIBlock(QXDataSpaceHeader* ds, ProfStatsBlock* out);
// Adds t to one of the data space's three timers (accumulators 1 to 3).
void ProfChargeTimer(QXDataSpaceHeader* ds, int32 which, uInt64 t);

// Snapshot.
MgErr GatherSnapshotData();
// Sizes the snapshot for count records (a negative count is refused).
MgErr AllocSnapshotData(int32 count);
int32 SnapshotCount();
// What one record of the snapshot holds (for checks and diagnostics).
struct SnapshotSubInfo {
    int16 kind; // 0 subVI, 1 call by reference, 2 global VI
    std::string name;
    int32 word;
    int32 count;
};
bool SnapshotRecordInfo(int32 index, std::string* name, std::vector<SnapshotSubInfo>* subs);
MgErr WriteSnapshot(BinDataWriter* w);
// An AZ handle (the caller frees it with AZDisposeHandle); bigEndian for a
// host whose processor is not little-endian.
MgErr WriteSnapshotToHandle(UHandle* out, bool bigEndian);

// Start-up and shutdown; the hook entry points execsys calls.
void ProfilerInit();
void ProfilerShutdown();
// Statistics blocks still waiting to be freed (for checks).
int32 ProfRetiredCount();
