// The distributed-I/O manager binding.
//
// Owns the library handle and the 15 entry points of "GPQXMgr.dll". Binding
// loads the library by its bare name through the external-code loader (whose
// own search rules then apply) and resolves all 15 names in order; a missing
// name unloads the library again so that the next call retries.
//
// Calls come from the distributed-I/O tag kind only (its enumeration on the
// tag-list thread, its destructor at shutdown); the binding still loads under
// a lock of its own, so two first calls never load it twice or free what the
// other uses. No lock is held while the library runs.
//
// The library fills three strings per item into buffers whose size it is not
// told: the engine hands it buffers of kDIOMgrTextSize bytes each, followed
// by a guard zone, and refuses an item whose string has no terminator inside
// its room (kDIOMgrItemTooLong). An item list that never ends is cut after
// kDIOMgrMaxItems items (kDIOMgrTooManyItems).
#include "qxsource/dio/diomgr.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "mgsource/extcode/extcode.h"
#include "mgsource/files/pathmgr.h"
#include "mgsource/memory/memory.h"

namespace {

constexpr const char kLibraryName[] = "GPQXMgr.dll";

// The entry names, in the order they are resolved.
constexpr const char* kEntryNames[] = {
    "qxgpInitServerList", "qxgpGetNextItemPath", "qxgpConfigUpdated",  "qxgpGetFPDefaults",
    "qxgpStartServer",    "qxgpImportServer",    "qxgpOpen",           "qxgpClose",
    "qxgpConfigPath",     "qxgpGetServerList",   "qxgpGetCommResList", "qxgpGetDeviceList",
    "qxgpGetServer",      "qxgpGetCommRes",      "qxgpGetDevice",
};
constexpr int kEntryCount = sizeof(kEntryNames) / sizeof(kEntryNames[0]);
static_assert(kEntryCount == 15);
enum : int { kInitServerList = 0, kGetNextItemPath = 1, kConfigUpdated = 2, kClose = 7 };

using InitServerListFn = int32 (*)(const char* serverName);
using GetNextItemPathFn = int32 (*)(char* path, char* first, char* second);
using ConfigUpdatedFn = uInt8 (*)();
using CloseFn = int32 (*)(int32 flags);

struct Binding {
    std::mutex lock; // loading and releasing
    std::atomic<pl::HMODULE> module{nullptr};
    void* entries[kEntryCount] = {};
    std::atomic<int32> items{0}; // items since the last server list
};

Binding gBinding;

// The library's name as the path manager gives it for a relative path
// holding only that name; null when it cannot.
UHandle LibraryPathText() {
    Path p = FEmptyPath(nullptr);
    if (!p) return nullptr;
    UHandle text = nullptr;
    uChar name[sizeof kLibraryName];
    name[0] = uChar(sizeof kLibraryName - 1);
    std::memcpy(name + 1, kLibraryName, sizeof kLibraryName - 1);
    if (FSetPathType(p, kPathRelative) == kMgErrNone && FAppendName(p, name) == kMgErrNone) text = PathToCString(p);
    FDestroyPath(&p);
    return text;
}

template <class Fn> Fn EntryAt(int index) {
    return reinterpret_cast<Fn>(gBinding.entries[index]);
}

} // namespace

int32 DIOMgrBind() {
    if (gBinding.module.load(std::memory_order_acquire)) return kDIOMgrBound;
    std::lock_guard<std::mutex> hold(gBinding.lock);
    if (gBinding.module.load(std::memory_order_relaxed)) return kDIOMgrBound;
    UHandle text = LibraryPathText();
    if (!text) return kDIOMgrNoLibrary;
    pl::HMODULE lib = nullptr;
    const MgErr err = LoadExternalLib(reinterpret_cast<const char*>(*text), &lib, nullptr);
    AZDisposeHandle(text);
    if (err != kMgErrNone || !lib) return kDIOMgrNoLibrary;
    void* found[kEntryCount] = {};
    for (int i = 0; i < kEntryCount; ++i) {
        if (LoadExternalFunc(kEntryNames[i], lib, &found[i]) != kMgErrNone || !found[i]) {
            UnloadExternalLib(lib);
            return kDIOMgrNoEntry;
        }
    }
    std::memcpy(gBinding.entries, found, sizeof found);
    // Published last: a reader that sees the handle sees every entry.
    gBinding.module.store(lib, std::memory_order_release);
    return kDIOMgrBound;
}

int32 DIOMgrInitServerList(const char* serverName) {
    if (DIOMgrBind() != kDIOMgrBound) return 0;
    gBinding.items.store(0);
    return EntryAt<InitServerListFn>(kInitServerList)(serverName ? serverName : "");
}

int32 DIOMgrGetNextItemPath(char* path, char* first, char* second) {
    char* outs[3] = {path, first, second};
    for (char* out : outs)
        if (out) out[0] = 0;
    const int32 bound = DIOMgrBind();
    if (bound != kDIOMgrBound) return bound;
    if (gBinding.items.fetch_add(1) >= kDIOMgrMaxItems) return kDIOMgrTooManyItems;
    // Each string gets its room and a guard zone the library may scribble on
    // without reaching anything else; a string that ends in the guard zone
    // (or not at all) is refused.
    constexpr int32 kGuard = 4096;
    struct Room {
        char text[kDIOMgrTextSize + kGuard];
    };
    auto rooms = std::make_unique<Room[]>(3);
    std::memset(rooms.get(), 0, sizeof(Room) * 3);
    const int32 result = EntryAt<GetNextItemPathFn>(kGetNextItemPath)(rooms[0].text, rooms[1].text, rooms[2].text);
    if (result != 0) return result;
    for (int i = 0; i < 3; ++i)
        if (!std::memchr(rooms[i].text, 0, kDIOMgrTextSize)) return kDIOMgrItemTooLong;
    for (int i = 0; i < 3; ++i)
        if (outs[i]) std::memcpy(outs[i], rooms[i].text, std::strlen(rooms[i].text) + 1);
    return 0;
}

bool DIOMgrConfigUpdated() {
    if (DIOMgrBind() != kDIOMgrBound) return false;
    return EntryAt<ConfigUpdatedFn>(kConfigUpdated)() != 0;
}

int32 DIOMgrClose(int32 flags) {
    const int32 bound = DIOMgrBind();
    if (bound != kDIOMgrBound) return bound;
    return EntryAt<CloseFn>(kClose)(flags);
}

void DIOMgrRelease() {
    std::lock_guard<std::mutex> hold(gBinding.lock);
    pl::HMODULE lib = gBinding.module.exchange(nullptr);
    std::memset(gBinding.entries, 0, sizeof gBinding.entries);
    if (lib) UnloadExternalLib(lib);
}
