// Special folders and library functions by name, as external code calls them.
//
// Special folders and path lists: the folder cache (library, temporary and
// default folders, folders named by configuration tokens, folders below the
// library folder), FGetSpecialDir by selector, symbolic folder prefixes such
// as "<vilib>", temporary file names, dialog VIs in the dialog archive, path
// lists, containment of a path in a folder, and LoadLibraryFunc.
#pragma once

#include "qxapi/paths.h"
#include "qxexport.h"
#include "qxtypes.h"

// FGetSpecialDir selectors.
enum SpecialDirSelector : int32 {
    kSpecMenus = 0,
    kSpecVILib = 1,
    kSpecControlLib = 2,
    kSpecHelp = 3,
    kSpecProject = 4,
    kSpecLibDir = 5,
    kSpecTopVI = 6,
    kSpecInstrLib = 7,
    kSpecUserLib = 8,
    kSpecRTMenus = 11,
    kSpecTools = 12,
    kSpecToken284 = 14,
    kSpecExtra = 15,
    kSpecObjMgr = 16,
    kSpecToken345 = 17,
    kSpecToken346 = 18,
    kSpecPlugInControls = 19,
    kSpecBuiltInVIs = 20,
    kSpecOSDataDir = 21,
};

extern "C" {

QX_EXPORT MgErr FGetSpecialDir(int32 selector, Path p);
QX_EXPORT MgErr LoadLibraryFunc(ConstCStr library, ConstCStr function, void** fn);

} // extern "C"
