// Proxy callees: VIs of type 9 that stand, in this engine, for a VI on a
// remote VI Server. Calling one sends the call over the network (through the
// remote-call seam, pxcalleeseams.h) and holds the caller until the reply comes.
#pragma once

#include "qxsource/exec/execrecords.h"
#include "qxtypes.h"

class VIRec;
struct TD;

// Stages of a proxy callee's entry element.
constexpr uInt8 kPxCalleeStageStart = 3;
constexpr uInt8 kPxCalleeStageDone = 4;

// 1: a type that is not a function type, or a VI of that name that is not a
// proxy callee; 1031: a running callee asked for with another type; 2: memory.
// The callee comes protected once (SetPurgeability): the caller drops that
// once it holds the callee by a reference of its own.
MgErr PxCalleeNew(ConstPStr name, const TD* functionType, VIRec** pxVIOut);
MgErr SetupPxCalleeVI(VIRec* vi);
void MakePxCalleeReentrant(VIRec* vi);
MgErr NewPxCalleeDS(VIRec* vi, UHandle* dsOut);
MgErr DisposePxCalleeDS(VIRec* vi, UHandle dsh);
void DisposePxCallee(VIRec* vi);
// Disposes of a callee with no call under way: outside the clean-up
// (atCleanUp false) only one nobody holds (VICanBeDisposed). True when it went.
bool DisposePxCalleeIfUnused(VIRec* vi, bool atCleanUp);
// Whether a call from caller (an element of one of its data spaces) is
// inside a proxy callee's data space or waits for it: the caller must not
// go while the call's remote reply may still hand it back.
bool PxCalleeCalledFrom(const VIRec* caller);
// The list of VIs ends: a callee disposal under way is waited for; callees
// left in memory then stay with their threads (no disposal frees them).
void AbandonPxCallees();

// The code-proc table every proxy-callee data space uses.
const CodeProcTable* PxCalleeCodeProcs();
extern "C" {
QX_CALLBACK uInt32 PxCalleeRunProc(QXDataSpaceHeader* ds, QE* qe) noexcept;
QX_CALLBACK uInt32 PxCalleeResetProc(QXDataSpaceHeader* ds, QE* qe) noexcept;
}

// The remote side is the TCP VI Server's client (pxcalleeseams.h).
// The reply of a remote call arrived: the element runs its finishing stage.
void PxCalleeCallFinished(QXDataSpaceHeader* ds, MgErr err);
// The error of the last call of ds (0 when it succeeded).
MgErr PxCalleeLastError(QXDataSpaceHeader* ds);
