// The remote-panel message set: what each received opcode does on the
// server, how each sent opcode is built, the senders the rest of the engine
// calls, opening and attaching panels and passing control between clients.
//
//     FPMessageSetInit();          // after InitFPServer: reset cancels, state notes
//     ...                          // main thread: packets arrive through fpconn.cpp
//     FPControlTimerFired();       // window timer 19 of the application window
//     FPMessageSetShutdown();      // before FPServerUninit
//
// Everything runs on the main thread except FPPSendDCOUpdate and the DCO
// value seam, which execution threads may reach: they only queue a message
// and post a write event.
//
// Opcodes 20 and 7 carry a DCO's value as the host's display update does:
// word 5 the DCO index, word 6 the flattened size, word 7 the chart count;
// the body the chart entries, the value in flattened standard form and the
// histories (opcode 20 is built from the data space when it is written).
// Opcodes 17, 42, 59 and 63 carry the panel description: the 308-byte fixed
// area taken from the VI description record, then its blobs.
//
// Packet layouts of this engine's own choice:
//   opcode 61/62: a tag list {int32 count; count short strings}, big-endian.
#pragma once

#include "qxsource/exec/execresetseams.h"
#include "qxsource/hostproto/fpasyncref.h"
#include "qxsource/hostproto/fpconn.h"
#include "qxsource/hostproto/fpobserver.h"
#include "qxtypes.h"

class VIRec;
class FPObserver;
struct QE;
struct QXDataSpaceHeader;

// Received opcodes with names.
enum : int32 {
    kFPOpOpen = 2,
    kFPClientDownloadVIAck = 3,
    kFPOpRun = 4,
    kFPOpRunContinuous = 5,
    kFPOpAbort = 6,
    kFPOpValues = 7,
    kFPOpPropCallDone = 8,
    kFPOpSetDefaults = 9,
    kFPOpRequestControl = 10,
    kFPOpControlClock = 11,
    kFPOpClosePanelKeep = 12,
    kFPOpActivity = 13,
    kFPOpGiveUpControl = 14,
    kFPOpPanelImage = 17,
    kFPOpVIState = 19,
    kFPOpDCOData = 20,
    kFPOpVIStatus = 22,
    kFPOpAttrCall = 23,
    kFPOpRefused = 24,
    kFPOpProtectedChart = 25,
    kFPOpControlReply = 26,
    kFPOpControlTaken = 28,
    kFPOpChartHistory = 30,
    kFPOpControlStatus = 35,
    kFPOpSubPanelClosed = 37,
    kFPOpPendingDone = 38,
    kFPOpAttachControlling = 39,
    kFPOpDialogDone = 40,
    kFPOpDialogButton = 41,
    kFPOpSubPanelOpened = 42,
    kFPOpDialog1 = 43,
    kFPOpDialog2 = 44,
    kFPOpMenu2 = 45,
    kFPOpMenu1 = 47,
    kFPOpMenu3 = 48,
    kFPOpMenu4 = 49,
    kFPOpMenuDone = 50,
    kFPOpTimedValues = 51,
    kFPOpTimedValues2 = 52,
    kFPOpValueData = 53,
    kFPClientSetTrackingObj = 57,
    kFPOpControlTime = 58,
    kFPOpAttachSubPanel = 60,
    kFPOpTagList = 61,
    kFPOpTagListReply = 62,
    kFPOpPanelOpened = 63,
    kFPOpPanelClosed = 64,
};

// Reasons of opcode 24.
enum : int32 {
    kFPRefuseNoName = 0,
    kFPRefuseAccess = 1,
    kFPRefuseBroken = 2,
    kFPRefuseWrongType = 3,
    kFPRefuseNotInMemory = 4,
};

constexpr int32 kFPPanelFixedArea = 308;
constexpr int32 kFPPanelBlobs = 6;
constexpr int32 kFPControlTimerId = 19;
constexpr MgErr kFPErrBadVIRef = 1026;

// Starts the message set (idempotent): execution resets cancel the pending
// dialogs, VI state changes reach the clients; the shutdown ends both.
MgErr FPMessageSetInit();
// The cancelling of pending dialogs on a reset, for the composition root to
// install; it cancels only from FPMessageSetInit to FPMessageSetShutdown. The
// end of a reset goes to the host's execution part (RQXResetDone).
extern const ExecResetSeams kFPExecResetSeams;
void FPMessageSetShutdown();

// The message set's remote-value sender of the DCO table (dco.h): an
// indicator changed (any thread, observer-list lock held), queue only.
void FPSendRemoteDCOValue(void* conn, QXDataSpaceHeader* ds, int32 dcoIndex);

// What the observers (fpobserver.h) send and ask over a remote panel's
// connection. Remote-panel message msg for panelTag and viRef; a connection
// other than the server's own takes it unsent (0).
MgErr FPObserverSend(ProtocolConnection* conn, int32 msg, int32 panelTag, int32 viRef);
// A flattened VI Server property request (FPPropertyRequest) over conn; 55
// with *pendingRef set for a client in control.
MgErr FPRequestPropertyOfClient(ProtocolConnection* conn, VIRec* vi, const void* params, int32 size, void** pendingRef);

// What the transport (fpconn.h, fpstats.h) asks of the message set.
// Releases a VI reference the connection held, its observers removed first;
// false when it does not resolve.
bool FPMsgReleaseVIRef(FPServerConnection* conn, int32 viRef);
// The VI's name (false without one).
bool FPMsgVIName(void* vi, uChar name[256]);
// The traffic ring of conn's remote observer of the VI for one direction:
// sent bytes in the first, received in the second (null without one).
FPTrafficRing* FPMsgObserverRing(void* vi, FPServerConnection* conn, int32 received);
// Remote VI events (sub-kind 36) for a VI still in memory: kind 18, 19, 33
// or 34.
bool FPMsgVIInMemory(void* vi);
void FPMsgRemoteVIEvent(int32 kind, void* vi, int32 arg);
// Status of conn's remote observer of the VI: false without one.
bool FPMsgObserverStatus(void* vi, FPServerConnection* conn, int32* status, uInt32* createdSecs, uInt32* changedSecs,
                         int32* deadlineSecs);

// Handlers (fpcommand.cpp).
int32 FPMsgCommand(FPServerConnection* conn);
int32 FPMsgBuild(FPServerConnection* conn, FPProtoMsg* msg, UHandle packet, int32* size);
void FPMsgRelease(FPProtoMsg* msg);

// The VI a reference names (null when it does not resolve).
VIRec* FPVIOfRef(int32 viRef);
QXDataSpaceHeader* FPMainDS(VIRec* vi);
// The reference of vi that conn holds (0: none).
int32 FPConnRefOfVI(FPServerConnection* conn, VIRec* vi);

// Senders.
MgErr FPPSendToObservers(VIRec* vi);
MgErr FPPSendVIEStateChange(VIRec* vi, int32 state);
MgErr FPPSendVIStateBroadcast(VIRec* vi);
MgErr FPPSendVIBad(VIRec* vi);
MgErr FPPSendVIRegistration(VIRec* vi, int32 arg);
MgErr FPPChartHistoryCleared(VIRec* vi, int32 chart, int32 value);
MgErr FPPSendDCOUpdate(VIRec* vi, int32 dcoIndex);
MgErr FPPSendAllDCOs(QXDataSpaceHeader* ds, FPServerConnection* conn, int32 viRef);
// One opcode 20 per object of the VI's panel to every client that shows it.
MgErr FPPSendPanelDCOs(VIRec* vi);
// 1 when some client shows the VI's panel on an open connection (0 for a
// VI that stands for a panel served elsewhere).
int32 VIObserversWantUpdates(VIRec* vi);
// Walks ds and its callers to the first VI with a remote observer that
// takes part in control (status 2-4); the observer (null: none) and its VI.
FPObserver* FindRemoteFPObserver(QXDataSpaceHeader* ds, VIRec** vi);
MgErr FPPSendDCOValueToWatchers(QXDataSpaceHeader* ds, int32 dcoIndex);
MgErr FPServerSendControlTime(FPObserver* observer, int32 secs);
// The remote-panel connection of an observer: only a remote-panel client's
// observer has one. Null for the host's observers (whose connection is a
// host connection) and the target's own.
FPServerConnection* FPServerConnOfObserver(FPObserver* observer);
// Dialogs on the client that controls vi: 43 (one button) or 44 (two or
// three). The call's pending flag clears and its occurrence fires when the
// client answers or the dialog is cancelled. 64 when no client controls vi.
MgErr FPPDialog(VIRec* vi, int32 arg1, int32 arg2, ConstPStr message, const char* longText, FPDialogCall* call);
MgErr FPPDialog2(VIRec* vi, int32 arg0, int32 arg1, int32 arg2, ConstPStr message, ConstPStr buttons,
                 const char* longText, FPDialogCall* call, bool nonBlocking);
// Wakes every pending reference of every connection whose waiter can be woken.
void FPPCancelPendingDialogs();
// The main loop's host step, each pass (main thread): the wake of a reset
// whose post could not be queued.
void FPPLookAtOwedCancel();
MgErr FPPDataBlock(FPServerConnection* conn, int32 viRef, int32 panelTag, int32 w5, int32 w6, int32 w7,
                   const void* data, int32 length);
// The pending property-call list: registers a completion under a sequence
// number (the call id the client returns in word 3 of opcode 8).
MgErr FPAddPendingCall(FPServerConnection* conn, uInt32 callId, FPAsyncRef* ref, VIRec* vi = nullptr);
// Ends conn's pending property calls on vi's panel (every one for a null
// vi) without a result: each is taken out first, then finished. The count.
int32 FPCancelPendingCalls(FPServerConnection* conn, VIRec* vi);
MgErr FinishDDOPropOrMethCallDone(FPServerConnection* conn);

// Run-time menu requests of a remote observer: 47 (words[0]), 45 (words
// 0-2 and the data), 48 (words 0-1 and the data), 49 (words[0]: four flag
// bytes in memory order, and the data). pending (may be null) is finished
// when the client answers with opcode 50 or the request is dropped or
// cancelled; it is taken over in every case.
MgErr FPPMenuRequest1(FPObserver* observer, const int32 words[3], FPAsyncRef* pending);
MgErr FPPMenuRequest2(FPObserver* observer, const int32 words[3], const void* data, int32 length, FPAsyncRef* pending);
MgErr FPPMenuRequest3(FPObserver* observer, const int32 words[3], const void* data, int32 length, FPAsyncRef* pending);
MgErr FPPMenuRequest4(FPObserver* observer, const int32 words[3], const void* data, int32 length, FPAsyncRef* pending);
// Values with time stamps (51, 52) and a value with data (53) for one
// connection's panel. words: 51/52 {w5 (51: its 16-bit value), w6, w7, w8,
// value A, value B, w11 (51)}; 53 {-, w6, w7, value, -, w10}.
MgErr FPPSendValueMessage(FPServerConnection* conn, int32 op, int32 viRef, int32 panelTag, const int32 words[7],
                          const void* data, int32 length);
// A chart's protected record was made or freed: opcode 25 {chart kind, DCO
// index, value} to every remote observer. chartId as the host protocol's:
// DCO index in the low 16 bits, the chart's slot in the high 16 bits. 1
// (logged, nothing sent) for a chart the panel does not have.
MgErr FPPInitDisposeProtectedStripChartRec(QXDataSpaceHeader* ds, int32 chartId, int32 value);
// A remote controller client's panel asks the server that serves it to set
// every control to its default (opcode 9, word 5 = arg), posted to the VI's
// observer connection: a server connection builds no client opcode, so this
// engine sends nothing. 1 (logged) for a VI that is no remote-client VI, 64
// without an observer connection.
MgErr FPPCodeSetAllDfltMsg(VIRec* vi, int32 arg);
// Brings chart `chart` of DCO dcoIndex up to date, empties its history and
// tells the host and the remote clients (opcode 30). 1 for an unknown chart.
MgErr GetChartAndClearHistory(UHandle dataSpace, int32 dcoIndex, int32 chart);

// A VI that stands for a panel served elsewhere (kVIFlag2RemotePanelClient).
int32 VIIsRemoteFPClient(VIRec* vi);
// The control state (2-4) of the remote observer in control of vi's panel,
// 0 when none is (always for a remote-client VI).
int32 FPRemoteControlState(VIRec* vi);
// The run controls of a client panel: run (continuous: run continuously),
// abort and the activity signal, posted to the connection of the observer
// in control (of a remote-client VI: its server's). A server connection
// builds no client opcode, so this engine sends nothing; 64 without such a
// connection (abort and activity log it).
MgErr FPPRunVIRemotely(VIRec* vi, bool continuous);
MgErr FPPAbortVIRemotely(VIRec* vi);
MgErr FPPSendSignalFPActivity(VIRec* vi);
// Fires the panel-activity occurrence of every data space of vi (the main
// one and its clones), as a controlling client's activity signal does.
// Main thread.
void FPFirePanelActivity(VIRec* vi);
// The first remote observer of vi that takes part in control and its
// connection (null, and *conn null, for none or a remote-client VI). Main
// thread.
FPObserver* FindControllingRemoteObserver(VIRec* vi, ProtocolConnection** conn);
// The top-level data space handle of the VI of a reference (null: none).
UHandle FPVIRefToDS(int32 viRef);

// A front-panel object property or method call for a client's panel
// (opcode 23): words 6 and 7, the call's data, five values and the call
// object's value (flattened after the data). The completion (may be null)
// waits for the client's opcode 8 when the client takes part in control and
// is finished at once otherwise; it is taken over in every case. 64 when
// the connection has recorded a failure or the observer has no connection.
struct FPAttrCallArgs {
    int32 w6 = 0;
    int32 w7 = 0;
    int32 values[5] = {};
    int32 callValue = 0;
    const void* data = nullptr;
    int32 length = 0;
};
MgErr SendAttrCall(FPObserver* observer, const FPAttrCallArgs& call, FPAsyncRef* completion);

// Previous chart x values per connection and panel (fpcharts.cpp): made
// when a panel's description is built for conn (charts of the VI only);
// the slots of one chart (its DCO index) and their count, null (logged) when
// absent; reset to 0 (slot -1: every slot of the chart). The chart-history
// hook of the data transfer calls FPServerClearChartExtraInfo (a history
// restarted: slot of chart on every client of vi).
MgErr FPInitPrevXValues(FPServerConnection* conn, int32 viRef, VIRec* vi);
// quiet: no report when absent (for callers that ask about any DCO).
int32* FPGetPrevXValues(FPServerConnection* conn, int32 viRef, int32 chart, int32* count, bool quiet = false);
void FPResetPrevXValues(FPServerConnection* conn, int32 viRef, int32 chart, int32 slot);
void FPServerClearChartExtraInfo(VIRec* vi, int32 chart, int32 slot);

// Object-reference mapping (fpobjrefs.cpp): the engine's global mapping
// (the host protocol's list) and each connection's own list.
// Copies every global entry whose object belongs to vi into conn's list
// (attaching a panel); entries that no longer resolve are logged and skipped.
void FPAddMappedObjRefsOfVI(FPServerConnection* conn, VIRec* vi);
// Drops from conn's list every entry that no longer resolves or whose
// object belongs to the VI of viRef (a panel closes).
void FPPCleanQXObjReferenceInfo(FPServerConnection* conn, int32 viRef);
// Adds an entry unless the list has one with the same reference (word 0).
MgErr FPAddObjRefEntry(FPServerConnection* conn, const int32 entry[9]);
// What the remote-panel proxy visitor asks of a connection (argument
// `conn` is the FPServerConnection).
struct ConnObjRefOps;
const ConnObjRefOps* FPConnObjRefOps();

// Panels (fpcontrol.cpp).
void ServerProcessClientVIRequest(uInt32 connId, const uChar* body, int32 bodyLen, int32 viRef, int32 seq);
// The last "/"-separated name of a short string; false when none fits.
bool FPParseVIName(const uChar* body, int32 bodyLen, PStr name);
MgErr FPBuildPanelImage(FPServerConnection* conn, UHandle packet, int32* size, VIRec* vi, int32 viRef);
void FPAttachPanel(FPServerConnection* conn, int32 op);
MgErr RemoveVIRefFromConnection(FPServerConnection* conn, int32 viRef);
void RemoveRemoteFPObservers(VIRec* vi, FPServerConnection* conn, int32 panelTag, int32 viRef, int32 passControl);

// Control.
void SrvrFPClientRequestControllerPriv(FPServerConnection* conn, VIRec* vi);
void FPGrantControl(FPServerConnection* conn, int32 panelTag, int32 viRef, VIRec* vi);
void ReleaseRemoteControl(VIRec* vi, int32 keepWithTarget, int32 notify);
FPObserver* FindNextControlRequester(VIRec* vi);
void FPGiveUpControl(FPServerConnection* conn, VIRec* vi);
void FPControlClock(FPServerConnection* conn, VIRec* vi);
void FPControlTimeout();
// Window timer 19 expired (the application event handler calls this). The
// timer runs while a controller's time is limited; it is due at the earliest
// limit or before it (an early expiry starts it again for what is left).
void FPControlTimerFired();
void FPFormatControlTime(int32 secs, PStr text);

// Sub-panels and disconnecting. A sub-panel question (42, 37) carries a
// pending reference that reschedules caller (may be null) when the client
// answers with opcode 38, or when the question is dropped.
void FPMsgSetPending(FPProtoMsg* msg, FPAsyncRef* ref);
MgErr FPPSubPanelOpened(VIRec* vi, FPServerConnection* conn, QE* caller, int32 dialogWait, MgErr* err);
MgErr FPPSendCloseSubVIMsgToController(VIRec* vi, QE* caller, int32* wait);
MgErr FPPSendPanelOpened(VIRec* vi, FPServerConnection* conn);
MgErr FPPSendPanelClosed(int32 viRef, FPServerConnection* conn);
MgErr FPPDisconnectClient(VIRec* vi, const char* addressText, int32 port);
// Main-loop procedure: the client whose connection holds VI reference refnum
// is told that the panel closed, when it controls the panel.
void FPTellControllingClientPanelClosed(int32 refnum, int32, int32, int32);
MgErr FPPDisconnectAllClients(VIRec* vi);
