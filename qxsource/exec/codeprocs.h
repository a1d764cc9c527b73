// Code procs of VIs: the engine's default code-proc procedures, the run
// procedure NormalVIRunProc with its stages, the data-space layout set-up
// (InitDSLayout) with the parameter table, the 17 copy procedures and the
// engine's calls into a data space's code-proc table.
#pragma once

#include "qxsource/exec/execrecords.h"
#include "qxtypes.h"

extern "C" {
QX_CALLBACK uInt32 NormalVIRunProc(QXDataSpaceHeader* ds, QE* qe) noexcept;
QX_CALLBACK MgErr InitDSLayout(QXDataSpaceHeader* ds) noexcept;
QX_CALLBACK void InstallDefaultCodeProcs(QXDataSpaceHeader* ds) noexcept;
QX_CALLBACK MgErr InitProxyCallerDS(QXDataSpaceHeader* ds) noexcept;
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
int32 NotifySkippedCallDS(QXDataSpaceHeader* ds, int32 node, MgErr err, VIRec* vi);

// The engine's messages into a data space's code procs (go, reset,
// reservation); 2 for a compile-bad VI, 1 when the slot is empty.
uInt32 ExecCodeGo(QXDataSpaceHeader* ds);
uInt32 ExecCodeReset(QXDataSpaceHeader* ds, QE* qe);
uInt32 ExecCodeReserve(QXDataSpaceHeader* ds);
// Retry and resume: the element to restart, or 0.
uInt32 ExecCodeRetry(QXDataSpaceHeader* ds);
uInt32 ExecCodeResume(QXDataSpaceHeader* ds);
// Sets every control of the data space's panel to its default (code-proc
// slot 12 with arg): 0 without a call when the host owns the panel, 2 for a
// compile-bad VI, 1 when the slot is empty.
uInt32 CodeSetAllDfltMsg(QXDataSpaceHeader* ds, int32 arg);
