// Proxy callers: the diagram-less VIs (type 8) that call a target VI for call
// by reference and for external code. One proxy caller per target VI, named
// "<target>.ProxyCaller"; every caller gets a clone of its data space holding
// the parameter table and the connector-pane values.
#pragma once

#include "qxsource/exec/execrecords.h"
#include "qxtypes.h"

class VIRec;

// Finds or makes the proxy caller of target and a new clone data space of it.
// 1: null target, a target that needs compiling or a name too long; 2: memory.
MgErr PxCallerNew(VIRec* target, VIRec** pxVIOut, UHandle* dsOut);
// Disposes a clone; the proxy caller goes with its last clone. A clone whose
// started call is still in progress goes when that call ends.
MgErr DisposePxCallerClient(VIRec* pxVI, UHandle dsh);
// A call of the clone started without a waiter (the VI Server's): in
// progress until PxCallerCallDone; PxCallerCallNotStarted undoes it when
// the start failed.
void PxCallerCallStarted(UHandle dsh);
void PxCallerCallNotStarted(UHandle dsh);
void DisposePxCaller(VIRec* pxVI);
// The clean-up's disposal of a proxy caller at shutdown: waits, up to waitMs,
// for the calls of its clones in progress to end (their threads are inside
// them), then disposes of it and every clone. False when a call was still in
// progress at the end of the wait: the proxy caller stays.
bool DisposePxCallerAtCleanUp(VIRec* pxVI, int32 waitMs);
// The clean-up's disposal, before target goes, of the proxy callers whose
// calls run in target's data space: waits, up to waitMs in all, for their
// calls in progress to end. False when a call was still in progress at the
// end of the wait: that proxy caller stays, and target must stay too.
bool DisposePxCallersOfAtCleanUp(VIRec* target, int32 waitMs);
// The list of VIs ends: proxy callers still in memory (their threads still
// inside a call) are left to those threads for good; no release frees them.
void AbandonPxCallers();
// A synchronous run of a clone has left it (SynchGo's last step).
void PxCallerCallLeft();
// The bound of the clean-up's wait for a proxy caller's calls in progress.
constexpr int32 kCleanUpCallWaitMs = 5000;
// The disposal of a proxy VI (caller or callee) under its module's lock, for
// the VI objects: a callee by reference count (atCleanUp false) or at the
// clean-up, a caller at the clean-up only. True when it went.
bool DisposeProxyVI(VIRec* vi, bool atCleanUp);
// For the VI objects at the clean-up, before vi goes: the proxy callers that
// call it go first (DisposePxCallersOfAtCleanUp with the clean-up's bound).
// False when a call through a proxy VI still runs in vi: a proxy caller's
// run, or vi's own call of a proxy callee (PxCalleeCalledFrom).
bool EndProxyCallsOf(VIRec* vi);
// For the VI objects' purge: whether a proxy caller in memory calls vi (its
// clones point into vi's main data space, a call may be under way), or vi's
// own call of a proxy callee is under way. Such a VI is not purged.
bool ProxyCallsIn(VIRec* vi);
// For the VI objects as the list ends: every proxy VI still in memory is left
// to its thread for good (AbandonPxCallers, AbandonPxCallees).
void AbandonProxyVIs();
void ResetPxCaller(UHandle dsh);
// A call of the clone ended (aborted: stage 4, else 2).
void PxCallerCallDone(UHandle dsh, bool aborted);
// The clone's parameter table (entries and count when asked); null when dsh
// is not a proxy-caller clone.
ParamTable* PxCallerParamTable(UHandle dsh, uChar** entries, int32* count);
// The proxy caller of target in memory, or null.
VIRec* FindPxCaller(VIRec* target);
