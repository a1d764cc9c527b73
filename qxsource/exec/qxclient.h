// Clients of external code: the objects that start the engine, load the VIs a
// built library exports and wait until they are ready; and the exports such
// libraries call (WaitQXDLLReady, ReserveEPDS, CallVIFromDll, ReleaseEPDS,
// CopyDefForQXDLL, ReleaseThreadEC).
#pragma once

#include "qxapi/qxclient.h"
#include "qxexport.h"
#include "qxseams.h"
#include "qxtypes.h"

struct VIEntryPoint;

constexpr int32 kQXClientDLL = 1;
constexpr MgErr kQXClientErrArg = 1018;

// Start-up services the client needs of the application, installed by the
// composition root.
struct QXClientSeams {
    MgErr (*start)();              // start the manager and the application if needed
    int32 (*quitCode)();           // the recorded quit code, 0 when none
    void (*requestQuit)(bool ran); // the last client went
};
// least table: the manager alone (MGStart, no quit code, MGQuit(0))
extern QXSeam<QXClientSeams> gQXClientSeams;

// For checks: clients alive; the entry-point pool of a DLL client's VI.
int32 QXClientLiveCount();
VIEntryPoint* QXClientEntry(QXClient* client, int32 index);
