// VI execution states (VIEState), reservation marks of running hierarchies,
// bad-state propagation and the table of cleanup procedures.
#pragma once

#include "qxsource/exec/execrecords.h"
#include "qxtypes.h"

// Flag word A bits (VIRec::viFlags) used by the walks.
constexpr uInt32 kVIFlagBadMark = 0x08;
constexpr uInt32 kVIFlagReserved = 0x10;
constexpr uInt32 kVIFlagVisited = 0x40000000;
// Exec flags.
constexpr uInt32 kExecFlagPaused = 0x40;
constexpr uInt32 kExecFlagStep = 0x80;
constexpr uInt32 kExecFlagDebugMode = 0x100;
constexpr uInt32 kExecFlagFreeRun = 0x400;
constexpr uInt32 kExecFlagOrMark = 0x2000;
constexpr uInt32 kExecFlagIdleOr = 0x40000;
constexpr uInt32 kExecFlagBlockRun = 0x400800;

// Atomic state access (low 4 bits).
uInt32 GetVIEState(VIRec* vi);
void SetVIEState(VIRec* vi, uInt32 state);
bool AVIIsRunning(); // the a-VI-is-running mark

void SetVIRunning(VIRec* vi);
void SetVIIdle(VIRec* vi);
void SetVISuspended(VIRec* vi);
void SetVIRetrying(VIRec* vi);
void SetVIResuming(VIRec* vi);
void SetVIBad(VIRec* vi);
void PropagateVIBad(VIRec* vi, bool bad);
// A caller's bad mark (flag 0x08) is cleared unless one of its subVIs still
// has a flag bit of 0x8041000F: true when it was cleared.
bool ClearVIBadMark(VIRec* caller);
// The host and the remote panels hear that the VI is bad.
void NotifyVIBad(VIRec* vi);
// The execution system's notices of a VI's state to its observers (the host,
// the remote panels): the state broadcast of a VI that starts running (its
// run-time menu set up first), a changed state, and a refreshed registration
// (registered or not; the menu is set up on register).
void BroadcastVIState(VIRec* vi);
void NotifyVIEStateChange(VIRec* vi, uInt32 state);
void RefreshVIRegistration(VIRec* vi, bool registered);
void UpdateVIReservation(VIRec* vi, bool unregister);
void UnreserveVI(VIRec* vi);
void ReserveCallers(VIRec* vi);
void UpdateReservedMarks(VIRec* vi);
// A caller stays reserved while one of its subVIs is reserved, running (and
// not reentrant) or blocked (exec flags 0x400800); otherwise its reserved
// mark is cleared and told, and it becomes idle unless its flags hold a bit
// of 0x8041001F. True when the mark was cleared (its callers are next).
bool UnreserveVIIfUnused(VIRec* caller);
int32 RTMarkVIHierarchy(VIRec* vi, bool topLevel);
void ClearVisitedMarks();
void NoteRunEnded();
void SetVIFreeRun(VIRec* vi);
void ClearVIFreeRun(VIRec* vi);
void OrVIExecFlags(VIRec* vi, uInt32 mask);
void SetVIPaused(VIRec* vi);
void RTClearVIActive(VIRec* vi);
// State (old & 7) | 8 when the data space or one of its callers asks to
// suspend on call (its suspend byte).
void MarkVISuspendOnCall(VIRec* vi);
// The main thread's answer to a call entered or left with debugging: the VI
// suspends on call when its call chain asks for it (MarkVISuspendOnCall),
// otherwise the suspension of its reservation ends.
void UpdateVISuspendState(VIRec* vi);
void RTDocModTrace(VIRec* vi, void* h, uInt32 modMask);
void DocModTraceSubVIs(VIRec* vi, uInt32 mask);

// Every change of the execution state is told through VIStateSeams
// (vistateseams.h; the host protocol's sender hears there).

// Further observers (the remote-panel server) hear what kind of change it
// was: the VI started running (its state is broadcast), another change of
// the execution state, the VI became bad, or its registration (reservation)
// was refreshed. They are called on the thread that changes the state, with
// no lock of this module held.
enum : int32 {
    kVINoteBroadcast = 18,    // arg: the new state
    kVINoteStateChange = 19,  // arg: the new state
    kVINoteBad = 33,          // arg: 0
    kVINoteRegistration = 34, // arg: 1 registered, 0 unregistered
};
using VIStateNoteObserver = void (*)(VIRec* vi, int32 kind, int32 arg, void* user);
constexpr int32 kVIStateNoteSlots = 4;
// Adds an observer (kMgErrArg for null, kMgErrMemFull when every slot is
// taken; adding one that is there already changes nothing).
MgErr AddVIStateNoteObserver(VIStateNoteObserver obs, void* user);
void RemoveVIStateNoteObserver(VIStateNoteObserver obs, void* user);

// Cleanup procedures.
using CleanupProc = int32 (*)(int32 datum);
enum : int32 {
    kCleanRemove = 0,
    kCleanDS = 1,
    kCleanTopEnd = 2,
    kCleanTopAbort = 3,
    kCleanTopEndNotSelf = 4,
    kCleanTopAbortNotSelf = 5,
    kCleanElement = 6,
    kCleanRunKept = 7,
};
extern "C" {
QX_EXPORT QX_CALLBACK int32 RTSetCleanupProc(CleanupProc proc, int32 datum, int32 mode) noexcept;
}
int32 RTCleanupTableOp(VIRec* vi, QXDataSpaceHeader* ds, CleanupProc proc, int32 datum, int32 mode, VIRec* keptVI);
int32 SetCleanupProcByVIName(ConstPStr name, CleanupProc proc, int32 datum, int32 mode);
void RTRunCleanupProcs(QXDataSpaceHeader* ds);
void RunAbortCleanupProcs(QXDataSpaceHeader* ds);
void DisposeCleanupTable();
int32 CleanupTableSize(); // entries allocated (for checks)
int32 CleanupTableUsed();
QXDataSpaceHeader* GetTopLevelDS(QXDataSpaceHeader* ds);
