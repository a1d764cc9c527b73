// The clump loop and scheduling: ExecLoop, SynchGo, CondSchedClmp, the subVI
// entrance and exit (VIEntrance, VIExit, SubroutineEntrance, SubroutineExit),
// the data-space locks of the entry record and the main loop's run of the
// user-interface execution system. See clumploop.cpp for the locking rules.
#pragma once

#include "qxsource/exec/execrecords.h"
#include "qxtypes.h"

extern "C" {
// Enters compiled code (clumpentry.S): EBP = ebpValue, EAX = eaxValue, four
// stack arguments; returns the code's EAX.
uInt32 QXCodeCall(uInt32 code, void* ebpValue, void* eaxValue, uInt32 a0, uInt32 a1, uInt32 a2, uInt32 a3);
// Code address that runs slot 0 of the data space's code-proc table.
void RunProcTrampoline();

// Routines of the compiled-code callback table.
QX_CALLBACK int32 CondSchedClmp(QE* qe, int32 eSystemKind, int32 schedule, QE* thisQE) noexcept;
QX_CALLBACK int32 VIEntrance(QE* callerQE, VIEntry* entry) noexcept;
QX_CALLBACK uInt32 VIExit(VIEntry* entry) noexcept;
QX_CALLBACK int32 SubroutineEntrance(QE* callerQE, VIEntry* entry) noexcept;
QX_CALLBACK uInt32 SubroutineExit(VIEntry* entry) noexcept;
}

inline uInt32 RunProcTrampolineAddr() {
    return uInt32(reinterpret_cast<uintptr_t>(&RunProcTrampoline));
}

int32 ExecLoop(ExecContext* ctx, int32 wait);
int32 SynchGo(ExecContext* ctx, QXDataSpaceHeader* ds);

MgErr NewDSLocks(VIEntry* entry, bool withMessageLock, bool subroutine);
void DisposeDSLocks(VIEntry* entry);
// Prepares the execution fields of a new data space (InitDataSpace calls it):
// the entry record with its locks, the built-in elements and cleared
// execution fields. Once per data space; a second call does nothing.
MgErr ExecInitDataSpace(QXDataSpaceHeader* ds, bool subroutine);
void ExecDisposeDataSpace(QXDataSpaceHeader* ds);
// Element 1 (the data space's own) and the entry element (index 2, fire
// count 1) know their data space and index.
void PrepareBuiltInElements(QXDataSpaceHeader* ds);

void ProfileLock(bool acquire, bool onUIThread);

// The main loop's background step for execution: runs the user-interface
// system once without blocking; 2 when work remains, else 0.
int32 ExecBackgroundStep();
