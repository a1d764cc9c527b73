// Code procs of VIs: the engine's default code-proc procedures, the run
// procedure NormalVIRunProc with its stages, the data-space layout set-up
// (InitDSLayout) with the parameter table, the 17 copy procedures and the
// engine's calls into a data space's code-proc table.
#pragma once

#include "qxsource/exec/execrecords.h"
#include "qxtypes.h"

// The stages of NormalVIRunProc: the stage byte of a data space's entry
// element (QE::stage) says where the run procedure takes up the element.
// Compiled code sets the debugger, probe and error stages (7 to 22) before
// it enters the run-procedure trampoline; the engine sets the others.
enum RunProcStage : int32 {
    kRunStageCall = 0,               // run the VI's code for its caller
    kRunStageCalling = 1,            // a call in progress (never served here)
    kRunStageRunTarget = 2,          // a proxy caller runs its target's code
    kRunStageRunning = 3,            // queued elsewhere as an entrance (never served here)
    kRunStageReturning = 4,          // continues at its recorded code address (never served here)
    kRunStageDone = 5,               // the run ended: log it
    kRunStageTargetDone = 6,         // the target ran: values back, waiter told
    kRunStageNodeDebug = 7,          // node-debug settings evaluated, then stage 8
    kRunStageWriteOutputs = 8,       // the checks before the entry stops
    kRunStageEntryChecks = 9,        // reset or stop at entry, else continue
    kRunStageSuspendedAtEntry = 10,  // taken up again after a stop at entry
    kRunStageExitChecks = 11,        // reset or stop at exit, else go on out
    kRunStageSuspendedAtExit = 12,   // taken up again after a stop at exit
    kRunStageTransferOut = 13,       // indicators out
    kRunStageTransferOutHilite = 14, // indicators out, then the hilite check
    kRunStageAfterHilite = 15,       // the hilite check is over
    kRunStageReset = 16,             // the element resets
    kRunStageProbe = 17,             // a node's outputs go to its probes
    kRunStageResumeNode = 18,        // continue after a node (or at its abort)
    kRunStageNodeError = 19,         // an error at a node
    kRunStageTopLevelOutputs = 20,   // as stage 8, then continue
    kRunStageAfterProbe = 21,        // a custom probe released the element
    kRunStageNodeStep = 22,          // single-node step
    kRunStageCallWithProbe = 23,     // run while a probe element waits
    kRunStageCallWithProbeDone = 24, // that run ended
    kRunStageLast = kRunStageCallWithProbeDone,
};

// What NormalVIRunProc answers when it does not answer a code address to
// continue at.
enum RunProcResult : uInt32 {
    kRunResultYield = 0,      // the element was handed elsewhere or waits: give up the thread
    kRunResultContinue = 1,   // the code goes on
    kRunResultReset = 2,      // the code resets (aborts) the run
    kRunResultLeave = 3,      // the exit checks are passed: the code leaves the VI
    kRunResultOutputsOut = 4, // the outputs are out: the code goes on after them
};

extern "C" {
QX_CALLBACK uInt32 NormalVIRunProc(QXDataSpaceHeader* ds, QE* qe) noexcept;
QX_CALLBACK MgErr InitDSLayout(QXDataSpaceHeader* ds) noexcept;
QX_CALLBACK void InstallDefaultCodeProcs(QXDataSpaceHeader* ds) noexcept;
QX_CALLBACK MgErr InitProxyCallerDS(QXDataSpaceHeader* ds) noexcept;
// Front-panel object n's value written to its DCO (default slot 14): value
// null takes the object's value slot (its connector's parameter slot, else
// its place in the data space) with kind 3 when its update byte is set, 2
// for an indicator not linked in place, else 0; a value given is written
// with kind 2. 1 for an object out of range.
QX_CALLBACK MgErr CProcWriteDCO(QXDataSpaceHeader* ds, int32 n, void* value) noexcept;
// Default slot 11: with all clear as CProcWriteDCO without a value. With all
// set the value would go into the callers' data spaces, which this engine
// does not reach: refused with kMgErrNotSupported, nothing written.
QX_CALLBACK MgErr CProcWriteDCOToCallers(QXDataSpaceHeader* ds, int32 n, int32 all) noexcept;
// Front-panel object n's DCO value transferred into the data space (default
// slot 15): value null takes the object's value slot, which for a control
// on the connector pane not linked in place is first pointed back at its
// place in the data space (an object off the pane: its place). The DCO's
// value is copied when one is pending for the data space. 1 for an object
// out of range.
QX_CALLBACK MgErr CProcTransferDCO(QXDataSpaceHeader* ds, int32 n, void* value) noexcept;
}

// The static code-proc table of proxy callers (VI kind 8).
const CodeProcTable* ProxyCallerCodeProcs();

// The layout record of a data space, or null when it is missing or lies
// outside the data space.
DSLayout* DSLayoutOf(QXDataSpaceHeader* ds);

// Copy procedure idx of the front-panel object (from, to: value addresses).
MgErr CopyProcCall(int32 idx, QXDataSpaceHeader* ds, const FPObjEntry* fpe, void* from, void* to);
MgErr CopyArrayOfLStrs(void* from, void* to);
MgErr CopyDefaultOutputs(QXDataSpaceHeader* callee, QXDataSpaceHeader* caller, QXCallRecord* call);
int32 NotifySkippedCall(QXDataSpaceHeader* ds, int32 node, MgErr err, VIRec* vi);

// The engine's messages into a data space's code procs (go, reset,
// reservation); 2 for a compile-bad VI, 1 when the slot is empty.
uInt32 CodeGoMsg(QXDataSpaceHeader* ds);
uInt32 CodeResetMsg(QXDataSpaceHeader* ds, QE* qe);
uInt32 CodeReserveMsg(QXDataSpaceHeader* ds);
// Retry and resume: the element to restart, or 0.
uInt32 CodeRetryMsg(QXDataSpaceHeader* ds);
uInt32 CodeResumeMsg(QXDataSpaceHeader* ds);
// Sets every control of the data space's panel to its default (code-proc
// slot 12 with arg): 0 without a call when the host owns the panel; a
// panel a remote controller client shows is left to the server that serves
// it (the request's result); 2 for a compile-bad VI, 1 when the slot is
// empty.
uInt32 CodeSetAllDfltMsg(QXDataSpaceHeader* ds, int32 arg);
