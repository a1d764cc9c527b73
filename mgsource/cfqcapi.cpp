// The data-acquisition configuration binding ("qxdaq.dll").
//
// Owns the remembered configuration folder. The library itself is an
// outside library loaded through the external-code loader; this engine has
// no loader for it, so binding always finds no library and every query
// answers 1, exactly as on a controller without the data-acquisition
// software. The folder is kept so that callers see the same life cycle.
//
// Locking: the folder is set and freed by the I/O name tag manager's
// start-up and shut-down on one thread; a mutex guards it anyway, since the
// queries may come from any thread.
#include "mgsource/cfqcapi.h"

#include <mutex>

namespace {

// The library's file name, appended to the configuration folder.
constexpr const char kDaqLibName[] = "qxdaq.dll";
constexpr MgErr kNoLibrary = 1;

std::mutex& FolderLock() {
    static std::mutex sLock;
    return sLock;
}

Path gConfigFolder = nullptr;

} // namespace

void CfqSetConfigPath(Path folder) {
    std::lock_guard<std::mutex> hold(FolderLock());
    if (gConfigFolder || !folder) return;
    Path copy = folder;
    if (FPathToPath(&copy) == kMgErrNone) gConfigFolder = copy;
}

void CfqDisposeConfigPath() {
    std::lock_guard<std::mutex> hold(FolderLock());
    if (gConfigFolder) FDestroyPath(&gConfigFolder);
    gConfigFolder = nullptr;
}

MgErr CfqLoadDaqLib() {
    // Neither "<folder>\qxdaq.dll" nor a bare kDaqLibName can be loaded here.
    (void)kDaqLibName;
    return kNoLibrary;
}

MgErr CfqGetCurrentRemoteConfiguration(void*, void*, void*) {
    return CfqLoadDaqLib();
}
MgErr CfqGetCurrentConfiguration(void*) {
    return CfqLoadDaqLib();
}
MgErr CfqIsCurrentConfigCurrent() {
    return CfqLoadDaqLib();
}
MgErr CfqGetU32Attrib(void*, void*, void*) {
    return CfqLoadDaqLib();
}
MgErr CfqGetCStringAttrib(void*, void*, void*, void*) {
    return CfqLoadDaqLib();
}
MgErr CfqGetAllVirtualChannels(void*, void*, void*, void*, void*) {
    return CfqLoadDaqLib();
}
