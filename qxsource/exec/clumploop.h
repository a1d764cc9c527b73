// The clump loop and scheduling: ExecLoop, SynchGo, CondSchedClmp, the subVI
// entrance and exit (VIEntrance, VIExit, SubroutineEntrance, SubroutineExit),
// the data-space locks of the entry record and the main loop's run of the
// user-interface execution system. See clumploop.cpp for the locking rules.
#pragma once

#include <cstddef>

#include "qxsource/exec/execrecords.h"
#include "qxtypes.h"

extern "C" {
// Enters compiled code (clumpentry.S): EBP = ebpValue, EAX = eaxValue, four
// stack arguments; returns the code's EAX.
uInt32 QXCodeCall(uInt32 code, void* ebpValue, void* eaxValue, uInt32 a0, uInt32 a1, uInt32 a2, uInt32 a3);
// The words the clump loop looks at to tell whether its pass between two
// clumps would do nothing (see RunsAtOnce in clumploop.cpp), fixed for one
// run of the loop; every pointer points at a word that lives at least as long.
// The loop's event count (loopevents.h) stands for the ten words from
// wantedTrace on while it still reads quietAt, the count it read before it
// last found them quiet.
struct QXClumpChain {
    const uInt32* wantedTrace;                    //  0 the tools' global switches (0: none)
    const uInt32* restWord;                       //  4 the event check's hold-off (0: it looks)
    const uInt8* synchState;                      //  8 the synchronous element's state (0: its run ended)
    const int32* runCount;                        // 12 elements on the run queue
    const int32* deferredCount;                   // 16 elements on the deferred queue
    const int32* irqPending;                      // 20 interrupt-table firings pending (> 0)
    struct OccurHandlerRecord* const* occurQueue; // 24 occurrence handlers pending (non-null)
    const uInt32* events;                         // 28 the loops' event count
    uInt32 quietAt;                               // 32 its value when the words were last found quiet
};
// Runs qe's clump as the clump loop does: QXCodeCall(qe's code address,
// qe's data space, qe, context, dequeued, 0, qe), arguments in registers.
// With the loop's chain block, an element that a subVI's entrance or exit
// handed back (the thread's hand-back mark set, the context's current
// element) runs at once,
// in the same frame, while the loops' event count still reads the block's
// quietAt and the element asks for no pass; the result is that of the last
// clump run.
[[gnu::regparm(3)]] uInt32 QXClumpRun(ExecContext* ctx, uInt32 dequeued, QE* qe, const QXClumpChain* chain);
// Code address that runs slot 0 of the data space's code-proc table.
void RunProcTrampoline();

// Routines of the compiled-code callback table.
QX_CALLBACK int32 CondSchedClmp(QE* qe, int32 eSystemKind, int32 schedule, QE* thisQE) noexcept;
QX_CALLBACK int32 VIEntrance(QE* callerQE, VIEntry* entry) noexcept;
// VIExit answers the caller element that continues on this thread, 1 when
// nothing continues here, or 0 when the entry element stays current to serve
// the next waiting caller (the callee's code goes on at its start code).
QX_CALLBACK uInt32 VIExit(VIEntry* entry) noexcept;
QX_CALLBACK int32 SubroutineEntrance(QE* callerQE, VIEntry* entry) noexcept;
QX_CALLBACK uInt32 SubroutineExit(VIEntry* entry) noexcept;
}

inline uInt32 RunProcTrampolineAddr() {
    return uInt32(reinterpret_cast<uintptr_t>(&RunProcTrampoline));
}

// A proxy caller's run of its target data space (the target's entry routine,
// run on the proxy caller's own element) takes the target's entry as a subVI
// call would, so that two proxy callers of a VI that is not reentrant run it
// one at a time (a reentrant target is not held). EnterTargetRun answers 1
// when the run may start; 0 when another call is inside and runner now waits
// in the entry's queue (it gives up its thread; the end of the call inside
// requeues it, the entry already its own); -1 when a subroutine VI is busy
// (runner's state is 6: come back after a pause). LeaveTargetRun ends the
// run: the entry passes to the next waiting caller. Both take the target's
// dsRights, never while the runner's own is held.
int32 EnterTargetRun(QE* runner, QXDataSpaceHeader* target) noexcept;
void LeaveTargetRun(QE* runner, QXDataSpaceHeader* target) noexcept;
// A proxy caller's call is being reset (runner's abort mark is set): whether
// its target is to be reset as well, which is so unless another call holds
// the target's entry. A runner that waits in that entry's queue leaves it and
// goes back to its run queue to end its call.
bool ResetTargetRun(QE* runner, QXDataSpaceHeader* target) noexcept;
// Whether qe is a proxy caller's own element running (or waiting to run) ds
// as its target.
bool IsTargetRunner(const QE* qe, const QXDataSpaceHeader* ds);

int32 ExecLoop(ExecContext* ctx, int32 wait);
int32 SynchGo(ExecContext* ctx, QXDataSpaceHeader* ds);

MgErr NewDSLocks(VIEntry* entry, bool withMessageLock, bool subroutine);
void DisposeDSLocks(VIEntry* entry);
// Prepares the execution fields of a new data space (InitDataSpace calls it):
// the entry record with its locks, the built-in elements and cleared
// execution fields. Once per data space; a second call does nothing.
// kMgErrMemFull (reported) for a data space that lies above 2 GB, which
// compiled code cannot use.
MgErr ExecInitDataSpace(QXDataSpaceHeader* ds, bool subroutine);
// Whether [p, p + size), memory handed to compiled code (a data space, an
// execution thread's stack), lies below 2 GB, where bit 31 of an address
// marks a substring record only; reported when it does not.
bool ExecCheckCompiledCodeAddress(const void* p, size_t size, const char* what);
void ExecDisposeDataSpace(QXDataSpaceHeader* ds);
// Element 1 (the data space's own) and the entry element (index 2, fire
// count 1) know their data space and index.
void PrepareBuiltInElements(QXDataSpaceHeader* ds);

// "gProfileMutex": taken or released; on the user-interface thread through
// HoldProfileMutex, which counts nested holds and locks only on the first
// and unlocks only on the last.
void ProfileLock(bool acquire, bool onUIThread);
void HoldProfileMutex(bool hold);

// The main loop's background step for execution: runs the user-interface
// system once without blocking; 2 when work remains, else 0.
int32 ExecBackgroundStep();
