// Configuration settings, as external code calls them.
//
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

#include "qxexport.h"
#include "qxtypes.h"

enum CfgKind : int32 {
    kCfgColor = 0,
    kCfgRect = 1,
    kCfgPStr = 2,
    kCfgBool = 3,
    kCfgInt32 = 4,
    kCfgPath = 5,
    kCfgPathList = 6,
    kCfgFont = 7,
    kCfgStrList = 8,
    kCfgFloat = 9,
    kCfgIntList = 10,
    kCfgLStr = 11,
    kCfgPStrBuf = 12,
    kCfgKindCount = 13,
};

extern "C" {

// Formats the value of the kind and writes it under key; 19 for an unknown
// kind, 1 for a null key or value, 8 when the file refused access, 6 for
// other write failures, 2 when memory for the text is lacking.
QX_EXPORT MgErr CfgWrite(int32 kind, ConstPStr key, const void* value);
// Removes key (0 also when it was not there; 8 or 6 when the file could not
// be written).
QX_EXPORT MgErr CfgRemove(ConstPStr key);

} // extern "C"
