// The target execution behaviour: the one replaceable object through which
// run, free-run, abort and pause commands reach the execution system, its
// default, the dispatch between an installed override and the default, the
// run command (DoRunCommand) and the VI-hierarchy digest.
#pragma once

#include <cstddef>

#include "qxsource/exec/execrecords.h"
#include "qxtypes.h"

struct TargetExecBehavior;

// The behaviour's ten operations, in slot order. Outside components install
// behaviours, so the table is plain function pointers with a fixed layout
// (a C++ virtual table would give the destructor two slots).
extern "C" {
using TEBDestroyFn = void (*)(TargetExecBehavior* self);
using TEBInitFn = int32 (*)(TargetExecBehavior* self, int32 flag);
using TEBShutdownFn = int32 (*)(TargetExecBehavior* self);
using TEBTwoArgFn = int32 (*)(TargetExecBehavior* self, int32 a, int32 b);
using TEBRunFn = int32 (*)(TargetExecBehavior* self, QXDataSpaceHeader* ds, int32 flag, int32 mode);
using TEBVIFn = int32 (*)(TargetExecBehavior* self, VIRec* vi);
using TEBThreeArgFn = int32 (*)(TargetExecBehavior* self, int32 a, int32 b, int32 c);
using TEBOneArgFn = int32 (*)(TargetExecBehavior* self, int32 a);
}

struct TargetExecBehaviorOps {
    TEBDestroyFn destroy;   // 0 deleting destructor
    TEBInitFn init;         // 1
    TEBShutdownFn shutdown; // 2
    TEBTwoArgFn op3;        // 3
    TEBRunFn run;           // 4
    TEBVIFn freeRun;        // 5 toggle
    TEBVIFn abort;          // 6
    TEBVIFn pause;          // 7 toggle
    TEBThreeArgFn op8;      // 8
    TEBOneArgFn op9;        // 9
};
static_assert(offsetof(TargetExecBehaviorOps, destroy) == 0 && offsetof(TargetExecBehaviorOps, init) == 4);
static_assert(offsetof(TargetExecBehaviorOps, shutdown) == 8 && offsetof(TargetExecBehaviorOps, op3) == 12);
static_assert(offsetof(TargetExecBehaviorOps, run) == 16 && offsetof(TargetExecBehaviorOps, freeRun) == 20);
static_assert(offsetof(TargetExecBehaviorOps, abort) == 24 && offsetof(TargetExecBehaviorOps, pause) == 28);
static_assert(offsetof(TargetExecBehaviorOps, op8) == 32 && offsetof(TargetExecBehaviorOps, op9) == 36);
static_assert(sizeof(TargetExecBehaviorOps) == 40);

// A behaviour object: its operations table first; the rest is its own.
struct TargetExecBehavior {
    const TargetExecBehaviorOps* ops;
};

// Flag word B bits that keep a VI on the default behaviour.
constexpr uInt32 kVIFlag2KeepDefaultA = 0x4000000;
constexpr uInt32 kVIFlag2KeepDefaultB = 0x8000000;
constexpr uInt32 kVIFlag2KeepDefault = kVIFlag2KeepDefaultA | kVIFlag2KeepDefaultB;

// Results of the run command.
constexpr MgErr kRunErrBadVI = 1003;
constexpr MgErr kRunErrNotRunnable = 1035;

// Application start-up and shutdown.
MgErr TargetExecInit();
MgErr TargetExecShutdown();
// Deletes both behaviours (at exit).
void TargetExecExit();

// The engine installs no override: an outside component (and tests) may.
// The holder deletes it at exit; installing another deletes the previous.
void TargetExecSetOverride(TargetExecBehavior* behavior);
TargetExecBehavior* TargetExecOverride();
TargetExecBehavior* TargetExecDefault();

MgErr TargetExecRun(QXDataSpaceHeader* ds, int32 flag, int32 mode);
MgErr TargetExecFreeRun(VIRec* vi);
MgErr TargetExecAbort(VIRec* vi);
MgErr TargetExecPause(VIRec* vi);

MgErr DoRunCommand(QXDataSpaceHeader* ds, int32 flag, int32 mode);

// Digest of a VI hierarchy: 21-byte long string (length 16, the MD5 digest
// of the identifiers collected depth first, one spare byte) in *out.
constexpr int32 kDigestMaxBytes = 1 << 20; // collected identifiers, at most
MgErr BuildVIHierarchyDigest(VIRec* vi, LStrHandle* out, bool skipMarked, int32 ignored);
