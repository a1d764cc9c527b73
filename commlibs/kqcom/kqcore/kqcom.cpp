// The component object core: creation by class index over the class table,
// the interface-map walk every object uses, the creator record of the
// objects the engine supplies, the module's exported entries, the assertion
// hook and the code conversion.
//
// Module state (set up by KQComInit, taken down by KQComUninit):
//   gModuleLock      guards the host creator record; creators are always
//                    called after it is released, so a creator may create
//                    further objects.
//   gRecord          {module, creator, lookup state, reserved, enabled}: the
//                    way to class 1 (the asynchronous socket): the installed
//                    creator, else the engine's export found once.
//   gInstalled       the creator KQSetQXClassCreator installed (all ids).
// The class table is constant data and needs no lock; the registry of
// classes added at run time (gRegistryHead) has its own lock, constant-
// initialised so that registrations from static objects find it ready.

#include <atomic>
#include <mutex>

#include "commlibs/kqcom/kqcore/kqcomobj.h"
#include "commlibs/kqcom/kqcore/kqcoreint.h"
#include "commlibs/kqcom/kqcore/kqservices.h"
#include "platform/sysinfo.h"
#include "qxapi/debug.h"
#include "qxapi/loader.h"

namespace {

// The engine's exported creator takes a second, unused argument.
using HostExportFn = void* (*)(int32 classId, void* arg);

enum LookupState : int32 {
    kLookupNotYet = 0,
    kLookupFound = 1,
    kLookupMissing = 2,
};

struct HostClassCreatorRecord {
    void* module;
    KQHostClassCreatorFn creator;
    int32 lookupState;
    int32 reserved;
    int32 enabled;
    HostExportFn exported; // what the look-up found
};

CKQMutex* gModuleLock = nullptr;
HostClassCreatorRecord gRecord{};
std::atomic<KQHostClassCreatorFn> gInstalled{nullptr};
std::atomic<bool> gInitialized{false};
std::mutex gRegistryLock;
KQComClassEntry* gRegistryHead = nullptr;

} // namespace

// ---- Interface maps ----

KQResult KQComMapQuery(void* object, const KQComMapRow* map, const KQGUID& iid, void** out) {
    if (!out) return kE_POINTER;
    *out = nullptr;
    KQ_ASSERT(map && map[0].kind == kKQComRowPlain); // the first row stands for the base interface
    auto answer = [out](IUnknown* itf) {
        itf->AddRef();
        *out = itf;
        return kS_OK;
    };
    if (iid == kIIDUnknown) return answer(map[0].cast(object));
    for (const KQComMapRow* row = map; row->kind != kKQComRowEnd; ++row) {
        if (row->iid && !(*row->iid == iid)) continue;
        if (row->kind == kKQComRowPlain) return answer(row->cast(object));
        const KQResult hr = row->func(object, iid, out, row->datum);
        if (hr == kS_OK) return hr;
        *out = nullptr;
        if (KQFailed(hr) && row->iid) return hr;
    }
    return kE_NOINTERFACE;
}

// ---- Creation by class ----

KQComClassEntry* KQComRegisterClass(KQComClassEntry* entry, KQComCreatorFn creator, uInt32 index) {
    if (!entry) return nullptr;
    std::lock_guard<std::mutex> hold(gRegistryLock);
    // An entry registered again leaves its old place first: linked in twice
    // it would close the list into a ring, which a look-up of an index
    // nobody registered would walk for ever.
    for (KQComClassEntry** link = &gRegistryHead; *link; link = &(*link)->next)
        if (*link == entry) {
            *link = entry->next;
            break;
        }
    entry->creator = creator;
    entry->index = index;
    entry->next = gRegistryHead;
    gRegistryHead = entry;
    return entry;
}

KQResult KQComFindClass(const KQGUID& clsid, const KQGUID& iid, void** out) {
    if (!out) return kE_POINTER;
    uInt32 index = 0;
    if (!KQComIsFrameworkId(clsid, &index)) return kE_FAIL;
    // The creator runs outside the lock: it may create further objects.
    KQComCreatorFn registered = nullptr;
    {
        std::lock_guard<std::mutex> hold(gRegistryLock);
        for (const KQComClassEntry* e = gRegistryHead; e; e = e->next)
            if (e->index == index) {
                registered = e->creator;
                break;
            }
    }
    if (registered) return registered(nullptr, iid, out);
    int32 count = 0;
    const KQClassTableEntry* table = KQComClassTable(&count);
    for (int32 i = 0; i < count; ++i) {
        if (table[i].index != index) continue;
        if (!table[i].creator) return kE_NOTIMPL;
        return table[i].creator(nullptr, iid, out);
    }
    return kE_FAIL;
}

KQResult KQComCreateInstance(uInt32 index, const KQGUID& iid, void** out) {
    if (!out) return kE_POINTER;
    KQ_ASSERT(*out == nullptr);
    if (index >= 1000) return kE_FAIL; // interface numbers, never classes
    return KQComFindClass(KQComMakeId(index), iid, out);
}

// ---- Objects the engine supplies ----

KQResult KQComCreateQXClass(int32 classId, void** out) {
    if (!out) return kE_POINTER;
    if (classId != kQXClassAsyncSocket) {
        KQHostClassCreatorFn creator = gInstalled.load(std::memory_order_acquire);
        if (!creator) return kKQNoHostCreator;
        *out = creator(classId);
        return *out ? kS_OK : kKQHostCreateFailed;
    }
    KQHostClassCreatorFn creator = nullptr;
    HostExportFn exported = nullptr;
    {
        CKQMutexLock hold(gModuleLock);
        if (gRecord.enabled && gRecord.creator) {
            creator = gRecord.creator;
        } else {
            if (gRecord.lookupState == kLookupNotYet) {
                if (void* module = pl::GetModuleHandleA(nullptr)) {
                    gRecord.module = module;
                    gRecord.exported = reinterpret_cast<HostExportFn>(GetProcAddress(module, kKQHostCreatorExport));
                    gRecord.lookupState = gRecord.exported ? kLookupFound : kLookupMissing;
                }
            }
            if (gRecord.enabled && gRecord.lookupState == kLookupFound) exported = gRecord.exported;
        }
    }
    if (creator)
        *out = creator(classId);
    else if (exported)
        *out = exported(classId, nullptr);
    else
        *out = nullptr;
    return *out ? kS_OK : kE_FAIL;
}

KQResult KQSetQXClassCreator(KQHostClassCreatorFn creator) {
    CKQMutexLock hold(gModuleLock);
    gInstalled.store(creator, std::memory_order_release);
    gRecord.creator = creator;
    return kS_OK;
}

KQResult KQGetModuleInfo(int32 selector, void*) {
    return selector == 1 ? kS_OK : kE_FAIL;
}

// ---- Codes and assertions ----

KQResult KQErrorToHResult(MgErr err) {
    if (err >= 0) return kS_OK;
    return KQResult(uInt32(kKQEngineErrorBase) | (0u - uInt32(err)));
}

bool KQAssertBreak(const char* file, int32 line) {
    // An internal failure report ends the process (exit code 1); with the
    // engine's internal debugging on it returns, and the caller traps.
    DBFail(file, line, "component core assertion failed");
    return true;
}

// ---- Module state ----

MgErr KQComInit() {
    if (gInitialized.load()) return kMgErrNone;
    if (!gModuleLock) {
        try {
            gModuleLock = new CKQMutex;
        } catch (const std::bad_alloc&) {
            return kMgErrMemFull;
        }
    }
    {
        CKQMutexLock hold(gModuleLock);
        gRecord = HostClassCreatorRecord{};
        gRecord.creator = gInstalled.load();
        gRecord.enabled = 1;
    }
    if (MgErr err = KQServicesInit()) return err;
    gInitialized.store(true);
    return kMgErrNone;
}

void KQComUninit() {
    // The services first: ending the engine's thread object may still
    // create nothing, but it must not find the record half cleared.
    KQServicesUninit();
    if (gModuleLock) {
        {
            CKQMutexLock hold(gModuleLock);
            gRecord = HostClassCreatorRecord{}; // enabled cleared
            gInstalled.store(nullptr);
        }
        delete gModuleLock;
        gModuleLock = nullptr;
    } else {
        gRecord = HostClassCreatorRecord{};
        gInstalled.store(nullptr);
    }
    gInitialized.store(false);
}

bool KQComIsInitialized() {
    return gInitialized.load();
}
