// The application resource files: "qxapp.rsc" from the application folder
// (the first of at most six open application resource files, where the
// application's string lists and version records live) and the application
// file of a built application (configuration token 242), the version records
// read from the first, and the names of configuration tokens (string list
// 11400).
//
// Opened and closed by the application start-up and shutdown on the main
// thread; GetConfigTokenName may be called from any thread but shares one
// buffer, valid until the next call (as its callers expect).
#pragma once

#include "qxapi/cookie.h"
#include "qxapi/paths.h"
#include "qxtypes.h"
#include "qxversion.h" // the application's name and version text

constexpr uInt32 kAppEngineVersion = 0x7006061;
constexpr int32 kAppMaxResFiles = 6;
constexpr const char kAppResFileName[] = "qxapp.rsc";
constexpr int32 kAppTokenNameList = 11400;

// Opens "qxapp.rsc" from the application folder; 0, or the failure of that
// open (the start-up goes on without the file). With the file open, the path
// key of token 242 naming an existing plain file opens that file read-only as
// the application file (13, not a resource file, is ignored).
MgErr OpenAppResFiles();
// Closes every application resource file and the application file and
// forgets them. Idempotent.
void CloseAppResFiles();
// Closes the application file alone (the host releases a built application's
// file); the application resource files stay open. Idempotent.
void CloseAppFile();
// The application resource file and the application file (0 when none).
MCCookie AppResFile();
MCCookie AppFile();
// The path the application file was opened from (not copied; null when none).
Path AppFilePath();

// The version records of the application resource file.
struct AppVersions {
    uInt32 current = kAppEngineVersion;
    uChar systemText[256] = {};  // short string of vers 2
    uInt32 oldestLoadable = 0;   // vers 3
    uInt32 oldestCompatible = 0; // vers 4; 0: every version loads
    UHandle language = nullptr;  // vers 5, the whole record (AZ handle)
};
// Reads versions 1 to 5: 0; 1 after the alert "Executable version (%p)
// doesn't match resource file (%p).\nCheck your configuration."; 74 when
// record 1 is missing or too short ("nofile vers"). Records 2 to 5 that are
// missing are reported ("nosys vers", ...) and skipped.
MgErr ReadAppVersions();
const AppVersions& GetAppVersions();
void DisposeAppVersions();
// Reads "EXTL" 0 and 1 and hands them to the file manager (missing: none).
void ReadAppExtTables();

// The key name of configuration token n: item n of string list 11400 in one
// static short-string buffer; "token%ld" (after the report "Error(%ld)
// getting config token(%ld)") when the item cannot be read; empty without an
// application resource file.
ConstPStr GetConfigTokenName(int32 n);

// Bit 0 of the first byte of resource "FLAG" id of the application file;
// def when there is none.
int32 GetAppFlag(int32 id, int32 def);
