// What the execution system does for VI references: reserving, running and
// resetting data spaces, reentrant clones, proxy callers, cleanup
// procedures, and the connector-pane check of typed references. The VI
// Server, a floor above, calls them directly.
#pragma once

#include "qxsource/exec/vistate.h"
#include "qxtypes.h"

class VIRec;

// A cleanup procedure of a VI reference, run with the VI and its kind.
using VIRefExecCleanupProc = void (*)(VIRec* vi, int32 kind, void* data);
// The kinds VI references register: the run ended, the run was aborted.
constexpr int32 kVIRefExecCleanupEnded = kCleanTopEnd;
constexpr int32 kVIRefExecCleanupAborted = kCleanTopAbort;
// A typed reference whose VI's connector pane does not fit.
constexpr MgErr kVIRefExecTypeMismatch = 1031;

MgErr VIRefExecReserveDS(VIRec* vi, UHandle ds);
void VIRefExecUnreserveDS(VIRec* vi, UHandle ds);
MgErr VIRefExecRunDS(VIRec* vi, UHandle ds);
void VIRefExecResetDS(VIRec* vi, UHandle ds);
MgErr VIRefExecNewCloneDS(VIRec* vi, UHandle* out);
void VIRefExecDisposeCloneDS(VIRec* vi, UHandle ds);
MgErr VIRefExecPxCallerNew(VIRec* vi, void** client, UHandle* ds);
void VIRefExecPxCallerDispose(void* client, UHandle ds);
void* VIRefExecPxCallerParamTable(UHandle ds, uChar** entries, int32* count);
MgErr VIRefExecAddCleanup(VIRec* vi, int32 kind, VIRefExecCleanupProc proc, void* data);
bool VIRefExecRemoveCleanup(VIRec* vi, int32 kind, VIRefExecCleanupProc proc, void* data);
void VIRefExecRunCleanups(VIRec* vi, UHandle ds);
// 0 when the VI's connector pane is assignable to the function type
// typeTD, else kVIRefExecTypeMismatch.
MgErr VIRefExecCheckConPane(VIRec* vi, const void* typeTD);
