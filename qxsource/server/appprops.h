// What the local application (ThisApp) answers for an application
// reference: its attribute vector (properties 0-99 of the application class)
// and its methods (2000-2059), the replacement of the four access lists by
// property, and the service-locator update.
//
//     AppMembersInit();     // after VIServerInit(true): ThisApp dispatches here
//     ...
//     AppMembersUninit();   // before VIServerInit(false)
//
// Values of the properties and method parameters, as the entry's data
// pointer addresses them: Booleans one byte (0 or 1); numbers int32 (the
// HTTP port uInt16, the version word uInt32); strings an LStrHandle
// variable; paths a Path variable; lists of strings an array handle
// variable (int32 count, then the LStrHandles); the workspace rectangle four
// int16; timestamps 16 bytes (AbsTime); a variant a QxVariant* variable.
//
// Everything runs on the user-interface thread (the VI Server's requests
// are executed there); the module's stored settings take no lock.
#pragma once

#include "qxapi/paths.h"
#include "qxsource/conn/vref.h"
#include "qxtypes.h"

class VIRec;

// Errors of application members.
constexpr MgErr kAppErrNotAProperty = 1028;
constexpr MgErr kAppErrAlreadyInMemory = 1051;
constexpr MgErr kAppErrOperatorUnfit = 1092;

// Start and stop: install and remove ThisApp's application members.
MgErr AppMembersInit();
void AppMembersUninit();
// True from AppMembersInit to AppMembersUninit: ThisApp's application
// members reach ThisApp_AppAttrVector and ThisApp_AppDoMethod (the
// composition root's member table, app/vrefseams_app.cpp).
bool AppMembersStarted();

// ThisApp's slots 5 and 8.
MgErr ThisApp_AppAttrVector(int32 count, QXAttrEntry* vec, uInt32 options, MgErr* err, AsyncRef** pending, PStr errText,
                            int32* failIndex);
MgErr ThisApp_AppDoMethod(int32 methodId, int32 count, QXAttrEntry* vec, PStr errText, AsyncRef** pending);

// One property.
MgErr AproGetAttribute(int32 propId, void* data);
MgErr ThisApp_SetAppAttribute(int32 propId, void* data);

// The four replaceable access lists: property 26, 27, 52 or 53.
// The current entries (an AZ handle of short strings, not copied; null when empty).
CPStrHandle AppAccessList(int32 propId);
// Replaces a list from an array of strings (see the module for the rules).
MgErr AppReplaceAccessList(int32 propId, UHandle strings);

// Runs "Update VI Server with SL.vi" of the service-locator library through
// the application event queue. How often it was posted (tests).
MgErr VIServerUpdateServiceLocator();
int32 AppServiceLocatorUpdates();

// The class callback registry's release of an operator's VI reference.
void AppOperatorRefRelease(uInt32 viRef);

// Value helpers shared with the methods module.
MgErr AppSetLStr(void* var, const void* bytes, int32 len);
MgErr AppSetCStrLStr(void* var, const char* text);
bool AppBool(const void* data);
void AppSetBool(void* data, bool v);
