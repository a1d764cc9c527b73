// The remote-panel handshake, the access-log lines of the remote-panel
// server, traffic counting and the load and status figures the VI Server's
// application properties read.
#pragma once

#include "qxexport.h"
#include "qxsource/conn/panelseams.h"
#include "qxsource/hostproto/fpconn.h"
#include "qxtypes.h"

constexpr int32 kFPProtocolVersion = 9;
constexpr uInt32 kFPServerVersion = 0x07006061;
constexpr uInt32 kFPPluginCompatVersion = 0x07006043;
constexpr char kFPServerVersionText[] = "7.0b61";

// Access-log events.
enum : int32 {
    kFPLogConnAllowed = 0,
    kFPLogConnDenied = 1,
    kFPLogConnClosed = 2,
    kFPLogVIReqAllowed = 3,
    kFPLogVIReqDenied = 4,
    kFPLogControlGranted = 5,
    kFPLogControlRegained = 6,
};

// Handshake result codes (reply word 5).
enum : int32 { kFPHsAccepted = 0, kFPHsHostDenied = 2, kFPHsProtocol = 3, kFPHsVersion = 4 };

void FPServerHandshake(FPServerConnection* conn);
// One access-log line (when the HTTP server's log is on and open). viName
// may be null; text may be null. Names from peers are escaped.
void FPPLogAccess(FPServerConnection* conn, ConstPStr viName, int32 event, int32 reason, const char* text);
int32 FPLogReasonIndex(int32 statusChar, int32 code);

void LogNetTraffic(FPServerConnection* conn, int32 opcode, int32 bytes, int32 received);
int32 FPNetLoadLoggingOn();
void FPSetNetLoadLogging(int32 on);

// records: DS handle {int32 count; 60-byte records}; resized here.
MgErr FPGetNetLoadData(uInt32 sinceTime, UHandle records, int32 kind);
// Appends the load record of one VI's remote observer on conn (the VI's
// name, peerName, conn's port, the observer's sent and received
// histograms); 2 when records has no room for it.
MgErr VIRemoteObserverGetNetLoad(void* vi, FPServerConnection* conn, uInt32 sinceTime, UHandle records,
                                 ConstPStr peerName);
// records: DS handle {int32 count; kFPStatusRecordSize-byte records}; resized here.
MgErr FPGetConnectionStatus(UHandle records, int32 kind);
// The status records of every remote observer of one VI (records resized to
// their number); controllerIndex gets the index of the record of the
// observer in control (status 2-4), or -1.
MgErr FPGetVIConnectionStatus(void* vi, UHandle records, int32* controllerIndex);

constexpr int32 kFPLoadRecordSize = 60;

extern "C" {
QX_EXPORT void GetPluginCompatVers(uInt32* version, uInt32* compatVersion);
QX_EXPORT MgErr NPGetRemotePanelErrorString(int32 code, int32 arg, char* text);
QX_EXPORT void FPBrowserPluginDrawForPrinting(void);
}
