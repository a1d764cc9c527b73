// Clients of external code: the objects that start the engine, load the VIs a
// built library exports and wait until they are ready; and the exports such
// libraries call (WaitQXDLLReady, ReserveEPDS, CallVIFromDll, ReleaseEPDS,
// CopyDefForQXDLL, ReleaseThreadEC).
#pragma once

#include "qxapi/qxclient.h"
#include "qxexport.h"
#include "qxtypes.h"

struct VIEntryPoint;

constexpr int32 kQXClientDLL = 1;
constexpr MgErr kQXClientErrArg = 1018;

// For checks: clients alive; the entry-point pool of a DLL client's VI.
int32 QXClientLiveCount();
VIEntryPoint* QXClientEntry(QXClient* client, int32 index);
