// Execution and debugging over the host connection: the run command, the
// remote VI events (reset, quit, reset without run), the run-queue and
// single-step commands, profiling (through a seam towards the profiler), the
// VI state information and hierarchy records, the chart table of the
// connection, and the senders that tell the host about VI state changes.
//
// Handlers and builders run on the main thread; senders may be called from
// any thread and only post.
#pragma once

#include "qxsource/exec/vistateseams.h"
#include "qxsource/hostproto/transport/rtcommand.h"
#include "qxtypes.h"

class RTEmbConnection;
class VIRec;
struct RTProtoMsg;
struct QE;
struct WEventRec;

// Sizes of the records (a hierarchy entry's, kRQXHierEntrySize, is the
// transport's: it converts the entries' words, rtcommand.h).
constexpr int32 kRQXStateInfoFixed = 296;

// The profiling option byte of the last kOpTurnProfileOn.
uInt8 RQXProfileOption();

// True when the packet's body is exactly a short string (a VI's name).
bool RQXBodyIsName(RTEmbConnection* conn);
// The name (PStr, 256 bytes readable) of a VI.
ConstPStr RQXVIName(VIRec* vi);

// The VI state information body (kOpVIStateInfo, kOpAttachAck) of the VI
// whose main data space this is, appended to handle; withSSQ adds the
// single-step queue's elements. Nothing is appended without a valid VI.
MgErr RQXAppendStateInfo(UHandle dataSpace, bool withSSQ, UHandle handle, int32* size);
// The hierarchy record (kOpQXHierInfo).
MgErr RQXAppendHierInfo(UHandle handle, int32* size);
// The record count of a profile request body of size bytes (0 for a body
// without records).
int32 RQXProfileRecordCount(int32 size);

// Handlers (answer 1 to keep reading; remote VI events answer 0).
int32 FinishDoRunCommand(RTEmbConnection* conn, UHandle dataSpace);
void HandleRemoteVIEvent(const int32* words); // {19, kind, ds, host channel, seq, resume, connection id}
int32 DoEnQRunQ(RTEmbConnection* conn, UHandle dataSpace);
int32 DoDeQSSQ(RTEmbConnection* conn, UHandle dataSpace);
int32 DoEnqPrEQ(RTEmbConnection* conn, UHandle dataSpace);
int32 RQXDeQNodeFlagEnQRunQ(RTEmbConnection* conn, UHandle dataSpace);
int32 GetVIFlagsAndSetProfOn(RTEmbConnection* conn, UHandle dataSpace);
int32 RQXProfileOff(RTEmbConnection* conn, UHandle dataSpace);
int32 RQXReqHiliteFlags(RTEmbConnection* conn, UHandle dataSpace);
int32 RQXProfileData(RTEmbConnection* conn, UHandle dataSpace);
int32 RQXReportHierInfo(RTEmbConnection* conn, UHandle dataSpace);
// Builders of the bodies of the execution messages (rtmsgtable.cpp).
MgErr RQXBuildRetHiliteFlags(RTEmbConnection* conn, RTProtoMsg* msg, UHandle dataSpace, UHandle handle, int32* size);
MgErr RQXBuildStateInfo(RTEmbConnection* conn, RTProtoMsg* msg, UHandle dataSpace, UHandle handle, int32* size);
MgErr RQXBuildAttachAck(RTEmbConnection* conn, RTProtoMsg* msg, UHandle dataSpace, UHandle handle, int32* size);
MgErr RQXBuildHierInfo(RTEmbConnection* conn, RTProtoMsg* msg, UHandle dataSpace, UHandle handle, int32* size);
MgErr RQXBuildProfileData(RTEmbConnection* conn, RTProtoMsg* msg, UHandle dataSpace, UHandle handle, int32* size);
MgErr RQXBuildSetVIState(RTEmbConnection* conn, RTProtoMsg* msg, UHandle dataSpace, UHandle handle, int32* size);
MgErr RQXBuildSetReservedCount(RTEmbConnection* conn, RTProtoMsg* msg, UHandle dataSpace, UHandle handle, int32* size);

// Senders.
MgErr RQXSendVIStateInfo(UHandle dataSpace);
// The state information of the data space's VI, or of every VI of its
// hierarchy that has a channel (after a reset). Any thread: the hierarchy is
// gathered under the VI list's hold and posted after it.
MgErr RQXSendVIStateInfoTree(UHandle dataSpace);
// The run control's word that a reset of the data space is over
// (ExecResetSeams): the hierarchy's state information, from RQXExecHostInit
// to RQXExecHostShutdown.
void RQXResetDone(UHandle dataSpace);
MgErr RQXSendHierInfo();
MgErr RQXSendInstrumentClosed(UHandle dataSpace);
// A clump asks the host to open or close a panel; with wait it stays parked
// until the host's kOpEnQRunQ (or the connection's close).
MgErr RQXSendExecOpenFP(UHandle dataSpace, int32 value, QE* qe, int32 wait);
MgErr RQXSendExecCloseFP(UHandle dataSpace, int32 value, QE* qe, int32 wait);

// The connection closes (called from RQXVIConnectionClosing before its
// channels go).
void RQXExecConnectionClosing(RTEmbConnection* conn);
// A main data space goes away: what the host was told of its VI is
// forgotten.
void RQXExecForgetDataSpace(UHandle dataSpace);

// Starts the execution part (its routines and builders answer their rows of
// the message table) and takes the remote VI events; ends both again.
void RQXExecHostInit();
void RQXExecHostShutdown();
// The execution part's hearing of state changes, for the composition root to
// install; it sends only from RQXExecHostInit to RQXExecHostShutdown.
extern const VIStateSeams kRQXVIStateSeams;
// A remote VI event (kind 1000, sub-kind 19) on the main thread: words
// {19, kind, data space, host channel, sequence, resume reading}. Until
// RQXExecHostInit runs (and after RQXExecHostShutdown) it is answered as for
// a VI that is not there: reset and reset-and-run with error 1, quit posts
// the application's quit request, and reading resumes where asked.
void RQXRemoteVIEvent(const WEventRec* ev);
