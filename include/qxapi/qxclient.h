// Calling VIs from external code: the exports a library built from VIs calls
// to start the engine, wait until its VIs are loaded and call them from its
// own threads, several at once, each on a data-space clone.
//
//     const char* names[] = {"adder.vi", "C:\\lib\\vis"};   // VI names, folder last
//     struct { int32 n; const char* const* names; } list = {2, names};
//     QXClient* client;
//     InitQXClient(&client, 1, &list);
//     char text[256];
//     if (WaitQXDLLReady(client, text, sizeof text) == 0) {
//         DLLDataSpaceInfo info; int32 slot;
//         ReserveEPDS(0, client, &info, &slot);              // fill info.params
//         CallVIFromDll(0, client, &info);                    // read the outputs
//         ReleaseEPDS(0, client, &info, slot);
//     }
//     ReleaseThreadEC();                                      // a thread that is done
//     UninitQXClient(client);
#pragma once

#include "qxexport.h"
#include "qxtypes.h"

class QXClient;

// {connector-pane type, parameter slots ({value pointer, direction} per
// terminal), data space}, filled by ReserveEPDS.
struct DLLDataSpaceInfo {
    void* connPane;
    void* params;
    UHandle ds;
};
static_assert(sizeof(DLLDataSpaceInfo) == 12);

extern "C" {
// type 1: a DLL client (userArg: the VI list); 2 and 4 plain clients.
QX_EXPORT MgErr InitQXClient(QXClient** out, int32 type, void* userArg);
QX_EXPORT MgErr WaitQXClientReady(QXClient* client);
QX_EXPORT MgErr UninitQXClient(QXClient* client);
QX_EXPORT MgErr InitUIThreadClient(QXClient** out, const char* libraryPath);
QX_EXPORT Bool32 _CompatibleWithQuorvexVersion(uInt32 version, uInt32* currentOut);
QX_EXPORT MgErr WaitQXDLLReady(QXClient* client, char* errText, int32 errTextSize);
QX_EXPORT MgErr ReserveEPDS(int32 index, QXClient* client, DLLDataSpaceInfo* info, int32* slotOut);
QX_EXPORT MgErr CallVIFromDll(int32 index, QXClient* client, DLLDataSpaceInfo* info);
QX_EXPORT MgErr ReleaseEPDS(int32 index, QXClient* client, DLLDataSpaceInfo* info, int32 slot);
QX_EXPORT MgErr CopyDefForQXDLL(DLLDataSpaceInfo* info, int32 paramIndex);
QX_EXPORT void ReleaseThreadEC(void);
}
