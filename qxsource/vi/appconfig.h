// The application's settings block: built-in defaults, the preference keys
// that override them (ReadDefaultConfig), the VI search paths, the
// write-back of three settings at shutdown and the disposal of what the
// settings hold.
//
// Written on the main thread by the start-up and read by the modules
// afterwards; nothing changes it while execution threads run, so it takes
// no lock.
#pragma once

#include "qxapi/paths.h"
#include "qxapi/support.h"
#include "qxtypes.h"

// The settings of the block, in table order. Kinds: Boolean and int32 keep
// their value in AppSettingInt; string lists and paths in their handles.
enum AppSettingId : int32 {
    kSetVisaSelectionIndex,
    kSetPromoteDWarnInternals, // token 23
    kSetDataSpaceDebug,        // token 65
    kSetTimeFormat114,
    kSetTimeFormat115,
    kSetPreallocateUI, // token 251
    kSetVIServerOn,    // token 252
    kSetAppProperties, // token 255
    kSetTcpEnabled,    // "server.tcp.enabled"
    kSetTcpPort,       // "server.tcp.port"
    kSetTcpParanoid,   // "server.tcp.paranoid"
    kSetTcpAccess,     // "server.tcp.access" (string list)
    kSetVIAccess,      // token 182 (string list)
    kSetVIServer183,
    kSetVIServer184,
    kSetVIServer185,
    kSetHttpAccess,  // token 240 (string list)
    kSetHttpRoot,    // token 242 (path)
    kSetHttpLogPath, // token 244 (path)
    kSetHttp243,
    kSetHttp245,
    kSetWriteBack335,
    kSetWriteBack344,
    kSetNewVIFlag350,
    kSetAppProperties352,
    kSetWriteBack354,
    kSetHttp357,
    kSetAutoPreallocate, // "autoPreallocate"
    kSetVIServer336,
    kSetVIServer337,
    kSetProbes398,
    kSetSearchPath,          // token 3 (path list; see AppSearchPath)
    kSetNumStatusItemsToLog, // "numStatusItemsToLog"
    kSetStatusLogPath,       // "statusLogPath" (path)
    kAppSettingCount
};

// One row of the settings table (for tests and the documentation of keys).
struct AppSettingRow {
    AppSettingId id;
    const char* key;     // null: named by token
    int32 token;         // 0: named by key
    int32 kind;          // kCfgBool, kCfgInt32, kCfgStrList, kCfgPath, kCfgPathList
    int32 defInt;        // Boolean and int32 default
    const char* defList; // string list default (one entry), null: none
};
const AppSettingRow* AppSettingsTable(int32* count);

// Resets the block to its built-in defaults (frees what it held).
void AppSettingsSetDefaults();
// Reads the preference file over the defaults, builds the search paths.
MgErr ReadDefaultConfig();
// Frees the lists, paths and search paths (the block keeps its defaults
// for integers). Idempotent.
void DisposeConfigGlobals();

int32 AppSettingInt(AppSettingId id);
void AppSettingSetInt(AppSettingId id, int32 value); // run-time changes (tests, application properties)
CPStrHandle AppSettingList(AppSettingId id);         // not copied; null when none
Path AppSettingPath(AppSettingId id);                // not copied; null when none

// VI search paths: the search path, the default search path, and the
// found-folders cache index and recursive marker.
ObjListHandle AppSearchPath();
ObjListHandle AppDefaultSearchPath();
int32 AppFoundDirsIndex();
bool AppFoundDirsRecursive();

// At the stop event after a successful start: tokens 354, 344 and 335 with
// compared values false, true, true.
void WriteBackSettings();
// Reads the stored Boolean (default `compared`); nothing when equal to
// current; otherwise removes the key when current equals compared, else
// writes current.
void WriteBackSetting(int32 token, int32 current, int32 compared);
