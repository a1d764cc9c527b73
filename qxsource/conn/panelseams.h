// What the VI Server asks of the front-panel protocols (the remote-panel
// server and the host connection's panels): the values of a VI's controls
// through its data space's DCO table, the remote-panel clients of a VI, the
// traffic-logging switch and a VI's package for remote-panel clients.
//
//     const ConnPanelSeams& p = gConnPanelSeams.Now();
//     if (p.hasRemoteObservers(vi)) p.post...;
//
// The table is installed by the composition root from the host-protocol
// floor. Until then it answers as an engine without front-panel protocols:
// no DCO table (count 0), no remote-panel clients, logging off, no package.
#pragma once

#include "qxseams.h"
#include "qxsource/conn/dcoentry.h"
#include "qxsource/exec/execrecords.h"
#include "qxtypes.h"

class VIRec;

struct ConnPanelSeams {
    // The data space's DCO table: its entries, and one entry (null when out
    // of range).
    int32 (*dcoCount)(QXDataSpaceHeader* ds);
    QXDCOEntry* (*dcoEntryAt)(QXDataSpaceHeader* ds, int32 dcoIndex);
    // A control's value written from source (mode 1: as from the data space)
    // or read into destination (mode 2: the displayed value).
    MgErr (*writeDCO)(QXDataSpaceHeader* ds, int32 dcoIndex, const void* source, int32 mode);
    MgErr (*transferDCO)(QXDataSpaceHeader* ds, int32 dcoIndex, void* destination, int32 mode);
    // Whether remote-panel clients observe vi (any thread).
    int32 (*hasRemoteObservers)(VIRec* vi);
    // Main-loop procedure: the client holding VI reference refnum (word 1)
    // is told that the panel closed when it controls the panel.
    void (*tellPanelClosed)(int32 refnum, int32, int32, int32);
    // Connection-status records {int32 count; kFPStatusRecordSize-byte
    // records} of the remote-panel connections of kind; resized here.
    MgErr (*connectionStatus)(UHandle records, int32 kind);
    // Disconnects the client at addressText:port from vi (1: no such client).
    MgErr (*disconnectClient)(VIRec* vi, const char* addressText, int32 port);
    // The traffic log of the remote-panel connections.
    int32 (*netLoadLoggingOn)();
    void (*setNetLoadLogging)(int32 on);
    // The package of a VI for remote-panel clients (AZ handle or null).
    MgErr (*packageVI)(VIRec* vi, uInt32 options, UHandle* image);
};

extern QXSeam<ConnPanelSeams> gConnPanelSeams; // least table: no front-panel protocols

// Bytes of one remote-panel connection-status record.
constexpr int32 kFPStatusRecordSize = 68;

// A packed version as text ("7.0b61").
void FPVersionToText(uInt32 version, char text[32]);
