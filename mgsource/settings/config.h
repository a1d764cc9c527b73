// Preference file access: typed settings in the engine's preference file
// "C:\kq-rt.ini", section "qxrt", through the profile functions.
//
//     int32 on = 0;
//     if (CfgRead(kCfgBool, "debugging", &on) == kMgErrNone) ...   // else keep the default
//     CfgWrite(kCfgInt32, "SelectCallInterval", &interval);
//     CfgWriteSetting(kCfgInt32, "thpri_high", &value, &kDefault); // removed when equal to the default
//
// Keys are short strings (PStr); overloads taking C strings are given for
// the engine's own callers. Every read goes to the file, which the INI
// library re-reads when it changed on disk; reads may come from any thread.
//
// The value pointer of each kind (handle kinds point at the variable that
// holds the handle; CfgRead creates the handle when the variable is null):
//   kCfgColor     uInt32*        0x1000000 means transparent
//   kCfgRect      Rect*
//   kCfgPStr      UHandle*       AZ handle holding a PStr (resized)
//   kCfgBool      int32*         0 or 1
//   kCfgInt32     int32*
//   kCfgPath      Path*
//   kCfgPathList  ObjListHandle* AZ object list of Path handles (owned)
//   kCfgFont      int32*         font number
//   kCfgStrList   CPStrHandle*   AZ handle
//   kCfgFloat     float32*
//   kCfgIntList   ObjListHandle* AZ object list of int32 values
//   kCfgLStr      LStrHandle*    DS handle
//   kCfgPStrBuf   uChar*         a 256-byte PStr buffer (not resized)
#pragma once

#include <string>

#include "mgsource/files/pathmgr.h"
#include "qxapi/config.h"
#include "qxexport.h"
#include "qxtypes.h"

// Preference errors under the names of this module.
enum : MgErr {
    kMgErrCfgKind = kMgErrPrefKind,        // 19: kind outside 0..12
    kMgErrCfgNotFound = kMgErrPrefMissing, // 20: no preference file, key missing or its value empty
    kMgErrCfgValue = kMgErrPrefParse,      // 21: text cannot be parsed, or too long
    kMgErrCfgStorage = kMgErrPrefMem,      // 22: no memory for the value
};

// The colour value meaning "transparent".
constexpr uInt32 kCfgColorTransparent = 0x1000000;

// The preference file and its section.
constexpr const char kCfgPrefFilePath[] = "C:\\kq-rt.ini";
constexpr const char kCfgPrefSection[] = "qxrt";

// Reads key into the value (see the table above). 19 unknown kind; 20 no
// file, missing key or empty value; 21 text that does not parse (the value
// is left as it was, except that lists are emptied first); 22 no memory.
MgErr CfgRead(int32 kind, ConstPStr key, void* value);

// Writes the value, or removes the key when the value is written exactly as
// the default would be (dflt may be null: always written).
MgErr CfgWriteSetting(int32 kind, ConstPStr key, const void* value, const void* dflt);

// C-string keys.
MgErr CfgRead(int32 kind, ConstCStr key, void* value);
MgErr CfgWrite(int32 kind, ConstCStr key, const void* value);
MgErr CfgRemove(ConstCStr key);
MgErr CfgWriteSetting(int32 kind, ConstCStr key, const void* value, const void* dflt);

// A boolean (kCfgBool) or 32-bit integer (kCfgInt32) setting; dflt when the
// key is missing or its text does not parse.
bool CfgReadBool(ConstCStr key, bool dflt);
int32 CfgReadInt(ConstCStr key, int32 dflt);

// The raw text of a key, one pair of outer quotes removed (20 when the file
// or key is missing or the text empty, 22 when memory is lacking).
MgErr CfgReadRaw(ConstPStr key, std::string* text);

// The preference file as a path (1 for a null out); the section name as a
// new DS long string (1 for a null out).
MgErr CfgGetPrefFilePath(Path* out);
MgErr CfgGetPrefSection(LStrHandle* out);

// Start and end: CfgInit reports the preference file in use; CfgFini has
// nothing left to free (reads keep no shared buffers). Both idempotent.
MgErr CfgInit();
void CfgFini();
