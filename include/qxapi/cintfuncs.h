// The VI Server's function table for external code: one export that hands
// out 56 entry points. External code finds an entry by its index and calls
// it with the entry's own arguments; any thread may call.
//
//     typedef MgErr (*OpenAppRefFn)(const char* machine, int32 port, int32 timeoutMs, int32* appRef, char* errText);
//     void* const* t = GetCIntVIServerFuncs();
//     int32 app = 0;
//     ((OpenAppRefFn)t[kCIntOpenAppRef])(nullptr, 0, 0, &app, nullptr);   // app == -1: this application
//
// Requests made through the table are not local callers: the VI Server's
// settings and the members' remote-forbidden marks apply to them.
#pragma once

#include "qxexport.h"
#include "qxtypes.h"

// Indices of the entries external code calls most (the order is fixed).
enum : int32 {
    kCIntOpenAppRef = 3,
    kCIntOpenVIRef = 4,
    kCIntParamInfo = 5,
    kCIntReserve = 6,
    kCIntUnreserve = 7,
    kCIntCallVI = 8,
    kCIntCloseAppRef = 9,
    kCIntCloseVIRef = 10,
    kCIntAppPropType = 11,
    kCIntVIPropType = 12,
    kCIntAppMethodParamType = 13,
    kCIntVIMethodParamType = 14,
    kCIntGetAppProp = 15,
    kCIntGetVIProp = 16,
    kCIntSetAppProp = 17,
    kCIntSetVIProp = 18,
    kCIntAppMethod = 19,
    kCIntVIMethod = 20,
    kCIntErrorText = 36,
    kCIntEntryCount = 56,
};

// The most parameters entries 19 and 20 take in one call.
constexpr int32 kCIntMaxMethodParams = 64;

extern "C" {
QX_EXPORT void* const* GetCIntVIServerFuncs(void);
}
