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

// The application class's property ids (properties 0 to 99 of the class
// table) that the gets and sets compare. The hidden stored settings without
// a meaning of their own here are named by their id.
enum QXAppPropId : int32 {
    kAppPropName = 0,
    kAppPropUserName = 1,
    kAppPropVersionText = 2,
    kAppPropKind = 3,
    kAppPropTargetOS = 4,
    kAppPropTargetCPU = 5,
    kAppPropOSName = 6,
    kAppPropOSVersion = 7,
    kAppPropExportedVIsInMemory = 8,
    kAppPropDirectory = 25,
    kAppPropServerVIAccessList = 26,
    kAppPropServerTCPAccessList = 27,
    kAppPropAllVIsInMemory = 28,
    kAppPropAllSystemVIsInMemory = 30,
    kAppPropServerTCPActive = 32,
    kAppPropPrimaryWorkspace = 33,
    kAppPropAllMonitors = 34,
    kAppPropServerLogEnabled = 39,
    kAppPropServerLogPath = 40,
    kAppPropWebServerActive = 46,
    kAppPropWebRootPath = 47,
    kAppPropWebPort = 48,
    kAppPropWebReadTimeout = 49,
    kAppPropWebLogEnabled = 50,
    kAppPropWebLogPath = 51,
    kAppPropWebHostAccessList = 52,
    kAppPropWebVIAccessList = 53,
    kAppPropVersionNumber = 55,
    kAppPropEmbeddedRootPath = 56,
    kAppPropPrefFilePath = 57,
    kAppPropPrefSection = 58,
    kAppPropDownloadedVIs = 62,
    kAppPropShowTipStrips = 63,
    kAppPropRemotePanelClientConnections = 65,
    kAppPropRemotePanelServerConnections = 66,
    kAppPropRemotePanelNetLoadMonitor = 67,
    kAppPropRemoteWebServerActive = 69,
    kAppPropSilentLoad = 77,   // hidden: the loader's silent-load switch
    kAppPropStoredPath78 = 78, // hidden
    kAppPropCommandLineArgs = 79,
    kAppPropProcessId = 80,
    kAppPropStoredBool82 = 82, // hidden
    kAppPropStoredBool83 = 83, // hidden
    kAppPropDefaultDataDir = 87,
    kAppPropEngineAppDir = 88, // hidden: the application directory the engine uses
    kAppPropReadsFalse89 = 89, // hidden
    kAppPropHostConnected = 90,
    kAppPropServerPort = 93,
    kAppPropRemotePanelSupported = 94,
    kAppPropPropertiesSetting = 95, // hidden
    kAppPropStoredBool96 = 96,      // hidden
    kAppPropStoredBool98 = 98,      // hidden, also written to the preference file
    kAppPropLanguage = 99,
};

// The application class's method ids (methods 2000 to 2059 of the class
// table) that the dispatch compares.
enum QXAppMethodId : int32 {
    kAppMethBringToFront = 2014,
    kAppMethConvertTypeAndData = 2018,
    kAppMethCallInternalCommand = 2022,
    kAppMethGetClassOperator = 2024,
    kAppMethSetClassOperator = 2025,
    kAppMethRemoveClassOperator = 2026,
    kAppMethRemoveAllOperators = 2027,
    kAppMethCompareTypes = 2028,
    kAppMethServerNetworkLoad = 2030,
    kAppMethClientNetworkLoad = 2034,
    kAppMethInstallVIImage = 2038, // hidden
    kAppMethCheckConnection = 2039,
    kAppMethConnectionInfo = 2040,
    kAppMethGetVIVersion = 2041,
    kAppMethResolveSymbolicPath = 2044,
    kAppMethSameObject = 2046, // hidden
    kAppMethCloseRemotePanelConnection = 2050,
    kAppMethVITitle = 2053,       // hidden
    kAppMethVIDescription = 2054, // hidden
    kAppMethIsVIFile = 2056,      // hidden
};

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
