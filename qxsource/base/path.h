// Special folders and path lists: the folder cache (library, temporary and
// default folders, folders named by configuration tokens, folders below the
// library folder), FGetSpecialDir by selector, symbolic folder prefixes such
// as "<vilib>", temporary file names, dialog VIs in the dialog archive, path
// lists, containment of a path in a folder, and LoadLibraryFunc.
#pragma once

#include <string>

#include "mgsource/files/pathmgr.h"
#include "mgsource/text/support2.h"
#include "qxapi/specialdirs.h"
#include "qxexport.h"
#include "qxtypes.h"

// What the application start-up provides before InitSpecialDirs (each may be
// null): the program's folder (default library folder), the system
// temporary folder (default temporary folder), defaults for the default
// folder and for token 363, and the extra path of selector 15. The paths are
// copied.
struct AppDefaultFolders {
    Path libDir = nullptr;
    Path tempDir = nullptr;
    Path defaultDir = nullptr;
    Path token363Dir = nullptr;
    Path extra = nullptr;
};
MgErr SetAppDefaultFolders(const AppDefaultFolders& folders);
// The folder of the VI being loaded (selector 6), kept up to date by the VI
// loader; null clears it.
MgErr SetLoaderVIFolder(Path folder);

MgErr InitSpecialDirs();
MgErr DisposeSpecialDirs();
// True between InitSpecialDirs and DisposeSpecialDirs.
bool SpecialDirsStarted();

MgErr FGetLibDir(Path p);
MgErr FGetTempDir(Path p);
MgErr FGetAppDir(Path p);
MgErr FGetDefaultDir(Path p);
Bool32 FResolveSymbolicPath(Path p);
Path FMakeTempPath(ConstCStr format, Path p);
MgErr FGetDialogRsrcPath(Path* var);
MgErr FGetDialogVIPath(Path* var, ConstPStr name);
MgErr FGetAppFolderPath(Path* var);
MgErr FGetVILibDir(Path p);
MgErr FPathListCopy(ObjListHandle dst, ObjListHandle src);
void FPathListClear(ObjListHandle list);
int16 FPathListCmp(ObjListHandle a, ObjListHandle b);
Bool32 FPathWithinDir(Path dir, ConstPStr name);
