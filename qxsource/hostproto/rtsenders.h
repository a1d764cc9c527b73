// The host protocol's senders of execution and debugging news: what the
// execution system, the single-stepper, probes and the front-panel code tell
// the host about a VI. Each does nothing and answers 0 unless a host is
// connected without error and the VI (where one is named) has a channel;
// each only posts, so execution threads may call them.
#pragma once

#include "qxtypes.h"

class VIRec;
struct QXDataSpaceHeader;
struct QE;

MgErr RQXSendVIState(UHandle dataSpace, MgErr* err);
MgErr RQXSendEmptyHiliteList(UHandle dataSpace, MgErr* err);
MgErr RQXSendSetOrClearVIFlags(UHandle dataSpace, int32 set, int32 mask, MgErr* err);
MgErr RQXSendDelQEFromHiliteList(UHandle dataSpace, int32 qeIndex, MgErr* err);
MgErr RQXSendDeQNodeFlagEnQRunQ(UHandle dataSpace, QE* qe, int32 nodeIndex, MgErr* err);
MgErr RQXSendRetHiliteFlags(UHandle dataSpace);
MgErr RQXSendRetProfileData();
MgErr RQXSendDrawSetVIIdle(UHandle dataSpace, int32 state);
MgErr RQXSendAddHiliteVI(UHandle dataSpace);
MgErr RQXScheduleDCOUpdate(UHandle dataSpace, int32 dcoIndex);
MgErr RQXSendClearChartHistory(UHandle dataSpace, int32 dco, int32 chart);
MgErr RQXSendAutoProbeVal(UHandle dataSpace, int32 probeIndex);
MgErr RQXSendShowBreakObj(UHandle dataSpace, int32 soIndex, int32 isNode, int32 setToPause);
MgErr RQXSendDrawSetVIActive(VIRec* vi);
MgErr RQXSendDrawReservedVI(VIRec* vi, int32 running);
MgErr RQXSendSetReservedCount(VIRec* vi);
MgErr RQXSendVIDebugInvalidateService(UHandle caller, UHandle callee, int32 value);
MgErr RQXSendSetActiveFPWindowsToNonModal(int32 value);
MgErr RQXSendEmptySSQAndEnQRunQ(UHandle dataSpace);
MgErr RQXSendDrawSetVIPaused(VIRec* vi);
MgErr RQXSendDrawClearVIReserved(VIRec* vi);
MgErr RQXSendDrawSetOrClearedSStep(VIRec* vi);
// The VI's run state as its state changes tell it (header-only messages).
MgErr RQXSendSetVIRunning(VIRec* vi);
MgErr RQXSendSetVISuspended(VIRec* vi);
MgErr RQXSendSetVIRetryingAck(VIRec* vi);
MgErr RQXSendSetVIResumingAck(VIRec* vi);
MgErr RQXSendDrawSetVIBad(VIRec* vi);
// A multi-step report: when toHighlightList or toSingleStep is set, an
// application event takes it to the main thread, which sends the values of
// probeCount probes from firstProbe (with toHighlightList, when the data
// space has probes) and then kOpDoMultiDebugStep with the flags, the
// element's index and its current and last node indexes.
MgErr RQXPostMultiDebugStep(UHandle dataSpace, int32 firstProbe, int32 probeCount, int32 qeIndex, int32 currentNode,
                            int32 lastNode, int32 toHighlightList, int32 toSingleStep);
// The main thread's half of the report (event words {data space, first
// probe, probe count and flags, element index, current node, last node}).
void RQXFinishMultiDebugStep(const int32* words);

// The DCO code's host display (its entry of dco.h's table): 1114 only with a
// channel and the host-update byte.
void RQXHostDisplayDCO(QXDataSpaceHeader* ds, int32 dcoIndex);
