// Example-finder libraries: a registry of outside libraries, loaded through
// the external-code loader by the names their callers give, and the calls
// that reach their entry points.
//
// The registry is made on first use: a count and an AZ handle of entry
// pointers, a cleared slot being null and reused by the next open. An entry
// owns a copy of the library name and the loaded library. A failed open
// leaves no entry behind, so that the next open of that name tries again
// instead of finding a dead entry for ever.
//
// Calls: the external-code loader (LoadExternalLib, LoadExternalFunc,
// UnloadExternalLib), the manager's start-up count, and the main loop for the
// pass that follows each unload at close-all. No lock: the registry is used
// from the main thread only. Close-all runs main-loop passes, whose handlers
// may open libraries again; it therefore takes each entry out of its slot
// before unloading and scans until no entry is left.
#include "qxsource/base/examplefinder.h"

#include <cstring>

#include "mgsource/extcode/extcode.h"
#include "mgsource/main/mginit.h"
#include "mgsource/main/window.h"
#include "mgsource/memory/memory.h"
#include "mgsource/text/ansi.h"

namespace {

constexpr int32 kMaxProcs = 4;
constexpr const char* kKindProcs[2][kMaxProcs] = {
    {"LaunchExample", "SoftwareName", "ExamplesPath", "ExampleDescription"},
    {"InstalledDevices", nullptr, nullptr, nullptr},
};
constexpr int32 kInstalledDevicesProc = 0;
// The answer when no kind-1 library of the name, or no entry point, is there.
constexpr MgErr kNoInstalledDevices = 2;

struct ExampleLibEntry {
    char* name;
    Bool8 flag; // the manager's start-up count changed while it loaded
    int32 kind;
    pl::HMODULE lib;
    void* procs[kMaxProcs];
};

struct ExampleRegistry {
    int32 count; // slots in use, live or cleared
    UHandle slots;
};

ExampleRegistry* gRegistry = nullptr;

ExampleLibEntry** Slots() {
    return reinterpret_cast<ExampleLibEntry**>(*gRegistry->slots);
}

ExampleRegistry* Registry() {
    if (gRegistry) return gRegistry;
    auto* r = reinterpret_cast<ExampleRegistry*>(AZNewPClr(sizeof(ExampleRegistry)));
    if (!r) return nullptr;
    r->slots = AZNewHClr(0);
    if (!r->slots) {
        AZDisposePtr(reinterpret_cast<UPtr>(r));
        return nullptr;
    }
    gRegistry = r;
    return r;
}

int32 FindIndex(ConstCStr name, int32 kind) {
    if (!gRegistry || !name) return -1;
    for (int32 i = 0; i < gRegistry->count; ++i) {
        ExampleLibEntry* e = Slots()[i];
        if (e && e->kind == kind && StrCmp(e->name, name) == 0) return i;
    }
    return -1;
}

// A slot for a new entry: a cleared one, else the handle grows by one.
MgErr TakeSlot(int32* index) {
    for (int32 i = 0; i < gRegistry->count; ++i)
        if (!Slots()[i]) {
            *index = i;
            return kMgErrNone;
        }
    const int32 n = gRegistry->count;
    if (MgErr err = AZSetHSzClr(gRegistry->slots, int32((n + 1) * sizeof(ExampleLibEntry*)))) return err;
    gRegistry->count = n + 1;
    *index = n;
    return kMgErrNone;
}

void FreeEntry(ExampleLibEntry* e) {
    if (e->name) AZDisposePtr(reinterpret_cast<UPtr>(e->name));
    AZDisposePtr(reinterpret_cast<UPtr>(e));
}

MgErr LoadEntry(ExampleLibEntry* e) {
    const int32 countBefore = MGInitCount();
    MgErr err = LoadExternalLib(e->name, &e->lib, nullptr);
    e->flag = MGInitCount() != countBefore;
    if (err) return err;
    for (int32 i = 0; i < kMaxProcs && kKindProcs[e->kind][i]; ++i)
        if ((err = LoadExternalFunc(kKindProcs[e->kind][i], e->lib, &e->procs[i]))) return err;
    return kMgErrNone;
}

// Unloads an entry's library and runs one nested main-loop pass, as a modal
// section so that only events meant for it are dispatched.
void UnloadWithPass(ExampleLibEntry* e) {
    if (!e->lib) return;
    UnloadExternalLib(e->lib);
    e->lib = nullptr;
    int32 savedDepth = 0, savedModal = 0;
    WModalEnterLeave(1, &savedDepth, &savedModal, nullptr);
    WMainLoop(0, 0);
    WModalEnterLeave(0, &savedDepth, &savedModal, nullptr);
}

} // namespace

extern "C" {

void QXOpenLibRefs(ConstCStr name, MgErr* error, int32 kind) {
    if (!error) return;
    if (!name || (kind != kExampleLibKindExamples && kind != kExampleLibKindDevices)) {
        *error = kMgErrArg;
        return;
    }
    *error = kMgErrNone;
    if (FindIndex(name, kind) >= 0) return;
    if (!Registry()) {
        *error = kMgErrMemFull;
        return;
    }
    int32 index = 0;
    if (MgErr err = TakeSlot(&index)) {
        *error = err;
        return;
    }
    auto* e = reinterpret_cast<ExampleLibEntry*>(AZNewPClr(sizeof(ExampleLibEntry)));
    const size_t len = std::strlen(name);
    if (!e || !(e->name = reinterpret_cast<char*>(AZNewPtr(int32(len + 1))))) {
        if (e) FreeEntry(e);
        *error = kMgErrMemFull;
        return;
    }
    std::memcpy(e->name, name, len + 1);
    e->kind = kind;
    if (MgErr err = LoadEntry(e)) {
        if (e->lib) UnloadExternalLib(e->lib);
        FreeEntry(e);
        *error = err;
        return;
    }
    Slots()[index] = e;
}

void QXCloseLibRefs(ConstCStr name, MgErr* error, Bool8* flag, int32 kind) {
    if (!name) {
        if (error) *error = kMgErrArg;
        return;
    }
    if (error) *error = kMgErrNone;
    const int32 i = FindIndex(name, kind);
    ExampleLibEntry* e = i >= 0 ? Slots()[i] : nullptr;
    if (flag) *flag = e ? e->flag : 0;
    if (!e || !e->flag) return;
    Slots()[i] = nullptr;
    if (e->lib) UnloadExternalLib(e->lib);
    FreeEntry(e);
}

void QXGetInstalledDevices(ConstCStr name, void* a, void* b, MgErr* error) {
    if (!error || *error) return;
    if (!name && !a && !b) {
        *error = kMgErrArg;
        return;
    }
    const int32 i = FindIndex(name, kExampleLibKindDevices);
    void* proc = i >= 0 ? Slots()[i]->procs[kInstalledDevicesProc] : nullptr;
    if (!proc) {
        *error = kNoInstalledDevices;
        return;
    }
    reinterpret_cast<ExampleInstalledDevicesProc>(proc)(a, b, error);
}

} // extern "C"

void ExampleLibsCloseAll() {
    if (!gRegistry) return;
    for (;;) {
        ExampleLibEntry* e = nullptr;
        for (int32 i = 0; i < gRegistry->count && !e; ++i)
            if ((e = Slots()[i])) Slots()[i] = nullptr;
        if (!e) break;
        UnloadWithPass(e);
        FreeEntry(e);
    }
    AZDisposeHandle(gRegistry->slots);
    AZDisposePtr(reinterpret_cast<UPtr>(gRegistry));
    gRegistry = nullptr;
}

int32 ExampleLibsCount() {
    int32 n = 0;
    for (int32 i = 0; gRegistry && i < gRegistry->count; ++i)
        if (Slots()[i]) n++;
    return n;
}

bool ExampleLibsHas(ConstCStr name, int32 kind) {
    return FindIndex(name, kind) >= 0;
}
