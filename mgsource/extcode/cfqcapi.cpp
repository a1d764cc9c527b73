// The data-acquisition configuration binding ("qxdaq.dll").
//
// Owns the remembered configuration folder and the bound library with its
// seven entry points. The library is an outside library loaded through the
// external-code loader: from the configuration folder when one was given,
// else by its bare name (the loader then searches the system folder and
// PATH). A library that lacks a required entry point is unloaded again and
// the next query tries anew; once bound it stays loaded until
// CfqUnloadDaqLib (manager exit and tests).
//
// Locking: one mutex guards the folder and the binding; it is held while the
// library is loaded but never while an entry point runs, so a query may come
// from any thread and the library may call back into the engine.
#include "mgsource/extcode/cfqcapi.h"

#include <mutex>

#include "mgsource/extcode/extcode.h"
#include "mgsource/memory/memory.h"

namespace {

// The library's file name, appended to the configuration folder.
constexpr const char kDaqLibName[] = "qxdaq.dll";
constexpr MgErr kNoLibrary = 1;
constexpr MgErr kNoEntryPoint = 2;

using Fn0 = MgErr (*)();
using Fn1 = MgErr (*)(void*);
using Fn3 = MgErr (*)(void*, void*, void*);
using Fn4 = MgErr (*)(void*, void*, void*, void*);
using Fn5 = MgErr (*)(void*, void*, void*, void*, void*);

struct DaqEntries {
    Fn3 remoteConfig = nullptr; // may be missing
    Fn1 currentConfig = nullptr;
    Fn0 configCurrent = nullptr;
    Fn3 u32Attrib = nullptr;
    Fn4 cstringAttrib = nullptr;
    Fn5 channelsEx = nullptr; // one of the two channel lists is required
    Fn4 channels = nullptr;
};

std::mutex& BindingLock() {
    static std::mutex sLock;
    return sLock;
}

Path gConfigFolder = nullptr;
pl::HMODULE gDaqLib = nullptr;
DaqEntries gDaq;

// Loads "<folder>\qxdaq.dll"; null when there is no folder or it fails.
pl::HMODULE LoadFromFolder() {
    if (!gConfigFolder) return nullptr;
    Path p = gConfigFolder;
    if (FPathToPath(&p) != kMgErrNone) return nullptr;
    pl::HMODULE lib = nullptr;
    const uChar name[] = "\011qxdaq.dll";
    if (FAppendName(p, name) == kMgErrNone) {
        if (UHandle text = PathToCString(p)) {
            if (LoadExternalLib(reinterpret_cast<const char*>(*text), &lib, nullptr) != kMgErrNone) lib = nullptr;
            AZDisposeHandle(text);
        }
    }
    FDestroyPath(&p);
    return lib;
}

template <class F> void Find(pl::HMODULE lib, const char* name, F* out) {
    void* proc = nullptr;
    *out = LoadExternalFunc(name, lib, &proc) == kMgErrNone ? reinterpret_cast<F>(proc) : nullptr;
}

MgErr LoadLocked() {
    if (gDaqLib) return kMgErrNone;
    pl::HMODULE lib = LoadFromFolder();
    if (!lib && LoadExternalLib(kDaqLibName, &lib, nullptr) != kMgErrNone) lib = nullptr;
    if (!lib) return kNoLibrary;
    DaqEntries e;
    Find(lib, "qxdaqCfqGetCurrentRemoteConfiguration", &e.remoteConfig);
    Find(lib, "qxdaqCfqGetCurrentConfiguration", &e.currentConfig);
    Find(lib, "qxdaqCfqIsCurrentConfigCurrent", &e.configCurrent);
    Find(lib, "qxdaqCfqGetU32Attrib", &e.u32Attrib);
    Find(lib, "qxdaqCfqGetCStringAttrib", &e.cstringAttrib);
    Find(lib, "qxdaqCfqGetAllVirtualChannelsEx", &e.channelsEx);
    if (!e.channelsEx) Find(lib, "qxdaqCfqGetAllVirtualChannels", &e.channels);
    if (!e.currentConfig || !e.configCurrent || !e.u32Attrib || !e.cstringAttrib || (!e.channelsEx && !e.channels)) {
        UnloadExternalLib(lib);
        return kNoEntryPoint;
    }
    gDaqLib = lib;
    gDaq = e;
    return kMgErrNone;
}

// Binds and returns a copy of the entry points; the copy stays valid while
// the library is loaded (it is unloaded only at exit).
MgErr Bound(DaqEntries* out) {
    std::lock_guard<std::mutex> hold(BindingLock());
    const MgErr err = LoadLocked();
    if (err == kMgErrNone) *out = gDaq;
    return err;
}

} // namespace

void CfqSetConfigPath(Path folder) {
    std::lock_guard<std::mutex> hold(BindingLock());
    if (gConfigFolder || !folder) return;
    Path copy = folder;
    if (FPathToPath(&copy) == kMgErrNone) gConfigFolder = copy;
}

void CfqDisposeConfigPath() {
    std::lock_guard<std::mutex> hold(BindingLock());
    if (gConfigFolder) FDestroyPath(&gConfigFolder);
    gConfigFolder = nullptr;
}

MgErr CfqLoadDaqLib() {
    std::lock_guard<std::mutex> hold(BindingLock());
    return LoadLocked();
}

void CfqUnloadDaqLib() {
    std::lock_guard<std::mutex> hold(BindingLock());
    if (gDaqLib) UnloadExternalLib(gDaqLib);
    gDaqLib = nullptr;
    gDaq = DaqEntries{};
}

MgErr CfqGetCurrentRemoteConfiguration(void* a, void* b, void* c) {
    DaqEntries e;
    if (MgErr err = Bound(&e)) return err;
    return e.remoteConfig ? e.remoteConfig(a, b, c) : kNoEntryPoint;
}
MgErr CfqGetCurrentConfiguration(void* a) {
    DaqEntries e;
    if (MgErr err = Bound(&e)) return err;
    return e.currentConfig(a);
}
MgErr CfqIsCurrentConfigCurrent() {
    DaqEntries e;
    if (MgErr err = Bound(&e)) return err;
    return e.configCurrent();
}
MgErr CfqGetU32Attrib(void* a, void* b, void* c) {
    DaqEntries e;
    if (MgErr err = Bound(&e)) return err;
    return e.u32Attrib(a, b, c);
}
MgErr CfqGetCStringAttrib(void* a, void* b, void* c, void* d) {
    DaqEntries e;
    if (MgErr err = Bound(&e)) return err;
    return e.cstringAttrib(a, b, c, d);
}
MgErr CfqGetAllVirtualChannels(void* a, void* b, void* c, void* d, void* e) {
    DaqEntries daq;
    if (MgErr err = Bound(&daq)) return err;
    if (daq.channelsEx) return daq.channelsEx(a, b, c, d, e);
    return daq.channels(a, b, d, e);
}
