// VI run control: top-level runs (GoVI), run rights and reservation of the
// hierarchy, the end of a run (FinishVIRun), aborts and resets, per-element
// abort callbacks, and the requests that execution threads hand to the main
// thread as internal events.
#pragma once

#include <chrono>

#include "qxsource/exec/execrecords.h"
#include "qxsource/exec/vistate.h"
#include "qxtypes.h"

// Results of run control.
constexpr MgErr kExecErrNotNow = 1000;  // not allowed in the current state
constexpr MgErr kExecErrNoVIRef = 1026; // no VI reference
constexpr MgErr kExecErrAborting = 41;  // the element is already being aborted
// A waited reset whose run still goes on when the wait ends (the VI is still
// being aborted: not in a state that allows the operation).
constexpr MgErr kExecErrResetUnfinished = kExecErrNotNow;

MgErr ResetListCreate();
void ResetListDispose();
int32 ResetListCount();
void ResetDSRemove(QXDataSpaceHeader* ds);

// Starts a top-level run of the data space's VI; the entry point of target
// start-up and of the host's run command.
MgErr GoVI(QXDataSpaceHeader* ds);
// GoVI for a run through a VI reference: the data space keeps its panel.
MgErr GoVIByRef(QXDataSpaceHeader* ds);
void ScheduleVIStart(QXDataSpaceHeader* ds, int32 level);
void StartDataSpace(QXDataSpaceHeader* ds, int32 level, bool schedule);
// A proxy caller's asynchronous call: its VI runs and its data space starts
// at its own priority, without the run rights of a top-level run.
void StartProxyRun(QXDataSpaceHeader* ds);
// A panel (null: none) attaches to the data space: the DCOs take their
// update mode (active: the panel is shown here), the panel is recorded and
// the two panel-active bytes follow it. Without a panel the VI's main data
// space stays active while the VI is debugged, its panel is open, it has
// probes or remote observers want its updates.
void SetDSFrontPanel(QXDataSpaceHeader* ds, void* panel, bool active);
// The panel attached to the data space, null for none.
void* DSFrontPanel(QXDataSpaceHeader* ds);
// Moves a panel attachment from one data space to another.
void SwapFrontPanel(void* panel, QXDataSpaceHeader* from, QXDataSpaceHeader* to);
MgErr LocalGoRights(VIRec* vi, QXDataSpaceHeader* ds);
void DSReserveUnreserve(QXDataSpaceHeader* ds, bool reserve);
void PropagateVIExecSystem(VIRec* vi);
// Drops the reservation of the VI and of every subVI it holds (the end of a run).
void UnreserveVITree(VIRec* vi);
MgErr AbortVI(QXDataSpaceHeader* ds, bool wait);
// AbortVI(ds, true) in steps, for a caller that must not block while the
// reset runs (the main thread, which then goes on serving): AbortVIBegin
// starts the abort without waiting, LookAtReset makes one look of the wait
// each time it is called. A watch with a null ds has nothing to wait for.
struct QXResetWatch {
    QXDataSpaceHeader* ds = nullptr;
    bool ownElement = false;
    std::chrono::steady_clock::time_point deadline{};      // the reset wait bound
    std::chrono::steady_clock::time_point strandedSince{}; // see LookAtReset
};
// kExecErrNotNow (nothing started) when the VI's state does not allow the
// abort; otherwise 0, with *watch naming the data space while its reset goes
// on (a null ds when it ended at once or nothing was running).
MgErr AbortVIBegin(QXDataSpaceHeader* ds, QXResetWatch* watch);
// One look at the reset (the reset list processed): false while it goes on;
// true once it is over, with *result 0 when it ended, or
// kExecErrResetUnfinished when it is given up as the waited reset gives up
// (the bound passed, or stranded for a short while), with its warning. The
// caller keeps the data space alive between looks.
bool LookAtReset(QXResetWatch* watch, MgErr* result);
// Resets the data space's run (the elements of its VI's run, or of the
// retry); with wait, waits (up to the reset wait bound) for the end of this
// data space's reset, not the whole reset list's, and gives up after a short
// look on a reset that cannot end (stranded: see ResetVIForDisposal), with a
// warning either way. 0 when the reset ended or was not waited for, and
// kExecErrResetUnfinished when the wait gave up on it.
MgErr ResetVI(QXDataSpaceHeader* ds, bool wait);
// The reset of a VI that is to be disposed of (main thread): a running VI's
// main data space is reset, and the end of its reset and every thread's
// leaving the data space waited for. True when nothing runs in the VI then
// and it may go; false when its run still goes on (a reset that did not end
// in time, or one that cannot end: a clump that gave its thread up with
// nothing the abort wakes, given up on after a short look), a subVI call is
// still inside one of its data spaces (as the callee, or as a caller waiting
// on its callee), callers wait on its entry, an element of it is still
// queued, or a running caller holds it reserved.
bool ResetVIForDisposal(QXDataSpaceHeader* ds);
// A common bound for the waits of ResetVIForDisposal from now on: together
// they end within ms (the quit's disposal of every VI); -1 lifts it (each
// waits up to the reset wait bound again).
void SetDisposalResetBound(int32 ms);
uInt8 ClearAbortMarks(QXDataSpaceHeader* ds);
// The end of a proxy caller's call (runner, its element) in its target,
// before the call gives the target's entry up: a reset of the call marked
// the target's data space too (the call's run is the target's). The call
// has left the target's code, so no element of that run goes on, and the
// marks go with the data space's place on the reset list, leaving the
// target idle for its next caller. Marks the call did not set (the target
// in a run of its own, another caller inside its entry, or another call of
// a reentrant target under way) stay for their own run's end. Without marks
// it only looks at the resetting byte.
void EndTargetReset(QE* runner, QXDataSpaceHeader* target);
bool ProcessResetList();
MgErr SetQEAbortCallback(QE* qe, CleanupProc proc, int32 datum);
void FinishVIRun(QXDataSpaceHeader* ds);
void ResumeAfterReset(QXDataSpaceHeader* ds);
// Ask the code for the element to restart (retry or resume) and schedule it.
void RetryVI(QXDataSpaceHeader* ds);
void ResumeVI(QXDataSpaceHeader* ds);
// A suspended VI goes on: its state becomes resuming and, unless the host
// owns it, the suspended data space (the caller's, when the VI is suspended
// inside a call) is resumed.
void ResumeSuspendedVI(VIRec* vi);
// 1 (and the context count in *out) when no context has trace flags, else 0
// and the first such context's index.
int32 HasTracedContext(int32* out);
void ResetVIOnRequest(QXDataSpaceHeader* ds, uInt32 generation);
void PostDSUIRequest(QXDataSpaceHeader* ds, int32 a, int32 b);
// Requests from the run procedure to the main thread. Each logs the element
// as it leaves its thread (trace tool, profiler) and posts the internal
// event: suspend at entry (with openPanel), suspend at exit, resume after a
// reset, run done. PostSuspendAtEntry answers the new stop-at-entry byte:
// 0 when `unless` is set and node debugging is on, otherwise its bit of
// value 2, stored in the byte before the event is posted. PostSuspendAtExit answers 1 without posting when node
// debugging is off and nothing asks to suspend at exit, else 0 after posting.
uInt8 PostSuspendAtEntry(VIRec* vi, QE* qe, bool openPanel, bool unless);
int32 PostSuspendAtExit(VIRec* vi, QE* qe);
void PostResumeAfterReset(QXDataSpaceHeader* ds);
void PostRunDone(QXDataSpaceHeader* ds);
// The debugger hears that a subVI call entered (kDebugNoteEntered) or left
// (kDebugNoteLeft) the data space: the inside-a-call byte is set or cleared
// (a VI suspended inside a call is resumed and aborted through its caller's
// data space), and the VI's suspend state is brought up to date: at once on
// the main thread, through an internal event from an execution system's
// context.
enum : int32 {
    kDebugNoteLeft = 4,
    kDebugNoteEntered = 8,
};
void NoteDebugEntry(ExecContext* ctx, VIRec* vi, int32 kind, QXDataSpaceHeader* ds);
// The two halves of NoteDebugEntry, for an exit that settles the byte under
// the data space's dsRights and tells the main thread once it is released.
void SetInsideCall(QXDataSpaceHeader* ds, int32 kind);
void NoteSuspendStateChange(ExecContext* ctx, VIRec* vi, int32 kind, QXDataSpaceHeader* ds);
// The main thread's handlers of the debugger's requests: the host redraws
// the debug state of a call (the three values passed on as they are); a data
// space that stopped its element for the main thread (a debug stop) has the
// element put back on its context's run queue.
void SendVIDebugInvalidate(UHandle caller, UHandle callee, int32 value);
void ServiceDSRequest(QXDataSpaceHeader* ds, QE* qe);

extern "C" {
QX_CALLBACK int32 ResetDSInsert(QE* qe, VIEntry* entry) noexcept;
}

// Internal events for the main thread (sub-kinds 1, 2, 6 to 12).
enum : int32 {
    kIEvSuspendEntry = 1,
    kIEvSuspendExit = 2,
    kIEvFinishRun = 6,
    kIEvResumeAfterReset = 7,
    kIEvResetOnRequest = 8,
    kIEvSuspendState = 9,
    kIEvDebugInvalidate = 10,
    kIEvDSRequest = 11,
    kIEvFPUpdateQueue = 12, // the front panel's update queue of the data space
};
void ExecPostInternalEvent(int32 subKind, QXDataSpaceHeader* ds, QE* qe, int32 a, int32 b);
// Serves the pending internal events on the main thread; the count served.
int32 ExecServeInternalEvents(int32 max);
int32 ExecPendingInternalEvents();
void ExecDropInternalEvents();
// Drops the events of a data space that goes away.
void ExecDropInternalEventsFor(QXDataSpaceHeader* ds);
