// Clients of external code: the objects that start the engine, load the VIs a
// built library exports and wait until they are ready; and the exports such
// libraries call (WaitQXDLLReady, ReserveEPDS, CallVIFromDll, ReleaseEPDS,
// CopyDefForQXDLL, ReleaseThreadEC).
#pragma once

#include "qxexport.h"
#include "qxtypes.h"

struct VIEntryPoint;
class QXClient;

constexpr int32 kQXClientDLL = 1;
constexpr MgErr kQXClientErrArg = 1018;

// {connector-pane type, parameter slots of the parameter table, data space}.
struct DLLDataSpaceInfo {
    void* connPane;
    void* params;
    UHandle ds;
};
static_assert(sizeof(DLLDataSpaceInfo) == 12);

// Start-up services the client needs of the application (the defaults call
// MGStart and MGQuit); tests and application start-up replace them.
struct QXClientHooks {
    MgErr (*start)();              // start the manager and the application if needed
    int32 (*quitCode)();           // the recorded quit code, 0 when none
    void (*requestQuit)(bool ran); // the last client went
};
void QXClientSetHooks(const QXClientHooks* hooks); // null: defaults

// For checks: clients alive; the entry-point pool of a DLL client's VI.
int32 QXClientLiveCount();
VIEntryPoint* QXClientEntry(QXClient* client, int32 index);

extern "C" {
QX_EXPORT MgErr InitQXClient(QXClient** out, int32 type, void* userArg);
QX_EXPORT MgErr WaitQXClientReady(QXClient* client);
QX_EXPORT MgErr UninitQXClient(QXClient* client);
QX_EXPORT Bool32 _CompatibleWithQuorvexVersion(uInt32 version, uInt32* currentOut);
QX_EXPORT MgErr WaitQXDLLReady(QXClient* client, char* errText, int32 errTextSize);
QX_EXPORT MgErr ReserveEPDS(int32 index, QXClient* client, DLLDataSpaceInfo* info, int32* slotOut);
QX_EXPORT MgErr CallVIFromDll(int32 index, QXClient* client, DLLDataSpaceInfo* info);
QX_EXPORT MgErr ReleaseEPDS(int32 index, QXClient* client, DLLDataSpaceInfo* info, int32 slot);
QX_EXPORT void ReleaseThreadEC(void);
}
