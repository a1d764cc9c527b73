// The host's commands on one VI: its state and flags words, its debugging
// bytes, its highlight list and paused elements, starting, free run, abort,
// resume and retry, and the front-panel transfers it asks for. Each answers
// the row of the message table (rtmsgtable.cpp) that names it: the VI named
// by the packet's channel must be valid (in memory, this its main data
// space), else the row's error (1026) or no answer.
//
// Handlers run on the main thread inside CommandAction; they answer 1 (keep
// reading). The reset (37) answers when the VI's reset is over, from the
// main loop's looks (RQXLookAtPendingResets), which read the connection
// meanwhile. Their part is the execution part (RQXPart::kExec).
#pragma once

#include "qxtypes.h"

class RTEmbConnection;

int32 RQXDSWindowStatus(RTEmbConnection* conn, UHandle dataSpace);       // 23
int32 RQXNodeFlag(RTEmbConnection* conn, UHandle dataSpace);             // 26
int32 RQXSetVIStateCmd(RTEmbConnection* conn, UHandle dataSpace);        // 27
int32 RQXSetDSNodeDbgFlagsCmd(RTEmbConnection* conn, UHandle dataSpace); // 28
int32 RQXUpdateStepDebugFlags(RTEmbConnection* conn, UHandle dataSpace); // 29
int32 RQXDelQEFromHiliteList(RTEmbConnection* conn, UHandle dataSpace);  // 32
int32 RQXCanGo(RTEmbConnection* conn, UHandle dataSpace);                // 33
int32 RQXCallGoProc(RTEmbConnection* conn, UHandle dataSpace);           // 34
int32 RQXSetFreeRunCmd(RTEmbConnection* conn, UHandle dataSpace);        // 35, 36
int32 RQXResetVICmd(RTEmbConnection* conn, UHandle dataSpace);           // 37
// A look at the host's resets still going on (main thread: each pass of
// the main loop, and the main thread's waits on the host): those that are
// over are answered. Returns at once while none is pending.
void RQXLookAtPendingResets();
int32 RQXResumeCmd(RTEmbConnection* conn, UHandle dataSpace);            // 38
int32 RQXEmptyHiliteList(RTEmbConnection* conn, UHandle dataSpace);      // 40
int32 RQXRetryCore(RTEmbConnection* conn, UHandle dataSpace);            // 42
int32 RQXSetOrClearVIFlagsCmd(RTEmbConnection* conn, UHandle dataSpace); // 46
int32 RQXEmptySSQAndEnQRunQ(RTEmbConnection* conn, UHandle dataSpace);   // 48
int32 RQXSetLoggingFlag(RTEmbConnection* conn, UHandle dataSpace);       // 51
int32 RQXSetSuspendFlag(RTEmbConnection* conn, UHandle dataSpace);       // 53
int32 RQXSetPriority(RTEmbConnection* conn, UHandle dataSpace);          // 55
int32 RQXFPHeapOpValueUpdate(RTEmbConnection* conn, UHandle dataSpace);  // 58
int32 RQXCodeSetAllDfltMsgCmd(RTEmbConnection* conn, UHandle dataSpace); // 66
int32 RQXSetPTabCallFlags(RTEmbConnection* conn, UHandle dataSpace);     // 67
int32 RQXClearChartHistory(RTEmbConnection* conn, UHandle dataSpace);    // 88
int32 RQXSignalFPActivity(RTEmbConnection* conn, UHandle dataSpace);     // 90
